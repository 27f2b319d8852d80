#include "delay/ValvetoneDelay.h"

#include "K7Engine/ParameterDescriptor.h"
#include "delay/DelayParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

const ParameterInfoDelayTime valvetoneTimeType;

// Note "8D" (1.5 beats stored, 0.75 heard); 775 ms unsynced.
constexpr float kValvetoneDefaultTime = 0.44f;

const ParameterDescriptor kValvetoneRows[] = {
    {0, "Mode", 0, 1.0f, "Delay Ping-Pong", &delayOnOffType, "", 0},
    {1, "Sync", 0, 1.0f, "Delay Sync", &delayOnOffType, "", 0},
    {2, "Time", 0, kValvetoneDefaultTime, "Delay Time", &valvetoneTimeType, "", 0},
    {3, "Feedback", 0, 0.4f, "Delay Feedback", &delayPercentType, "", 0},
    {4, "LowCut", 0, 0.1f, "Delay Low Cut", &delayPercentType, "", 0},
    {5, "HighCut", 0, 0.7f, "Delay High Cut", &delayPercentType, "", 0},
    {6, "Mix", 0, 0.4f, "Delay Mix", &delayPercentType, "", 0},
};
static_assert(sizeof(kValvetoneRows) / sizeof(kValvetoneRows[0]) == ValvetoneDelay::ParameterCount,
              "one row per parameter");
const ParameterDescriptor kValvetoneSyncedTime = {2, "Time", 0, kValvetoneDefaultTime, "Delay Time",
                                                  &valvetoneNoteListType, "", 0};

constexpr float kValvetoneLineSeconds = 8.0f;
constexpr float kValvetoneMostFeedback = 0.98f;
// Controller 120 ("all sound off") on MIDI channel 1.
constexpr uint8_t kControlChangeChannel1 = 176;
constexpr uint8_t kAllSoundOff = 120;

} // namespace

struct ValvetoneDelay::Block
{
    const float* inL;
    const float* inR;
    float* outL;
    float* outR;
    int frames;
    float fadeStep;
    float step;
    float cH, cL;
    float feedbackRight;
    float dWet, dDry, dFeedbackLeft, dCrossMix;
};

ValvetoneDelay::ValvetoneDelay(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kValvetoneRows, ParameterCount, ParameterCount);
    ValvetoneDelay::prepare(streamInfo);
}

ValvetoneDelay::~ValvetoneDelay() = default;

const ParameterDescriptor* ValvetoneDelay::getParameterDescriptor(int index) const
{
    if (index == Time && m_sync.get())
        return &kValvetoneSyncedTime;
    return qvDSP::getParameterDescriptor(index);
}

bool ValvetoneDelay::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    for (EchoFilter& f : m_filters)
        f.clear();
    if (!info || !(sampleRate > 0.0f))
        return true;
    m_line.resize(2 * int(sampleRate * kValvetoneLineSeconds));
    m_fadeStep = smoothingStep;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    snapToTargets();
    m_applied = m_changes.load(std::memory_order_acquire);
    m_fade = 0.0f;
    m_inputFade.gain = 0.0f;
    return true;
}

void ValvetoneDelay::snapToTargets()
{
    m_current.left = m_current.newLeft = m_target.left;
    m_current.right = m_current.newRight = m_target.right;
    m_current.wet = m_target.wet;
    m_current.dry = m_target.dry;
    m_current.feedbackLeft = m_current.feedbackRight = m_target.feedback;
    m_current.crossMix = m_target.crossMix;
}

bool ValvetoneDelay::receiveMidi(const uint8_t* event)
{
    if (event && event[0] == kControlChangeChannel1 && event[1] == kAllSoundOff)
        prepare(nullptr);
    return true;
}

void ValvetoneDelay::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    if (isValidIndex(index))
        apply(index);
}

void ValvetoneDelay::streamInfoChanged(int, double)
{
    if (m_sync.get())
        apply(Time);
}

void ValvetoneDelay::apply(int index)
{
    const float v = getParameter(index);
    switch (index) {
    case Mode:
        m_target.pingPong = v > 0.5f;
        m_target.crossMix = v > 0.5f ? 0.0f : 0.5f;
        applyTime();
        break;
    case Sync:
        m_sync = v >= 0.5f;
        applyTime();
        break;
    case Time: applyTime(); break;
    case Feedback: m_target.feedback = kValvetoneMostFeedback * (1.0f - (1.0f - v) * (1.0f - v)); break;
    case LowCut:
        // 20 ... 1000 Hz, shown as 0 ... 100 %.
        m_target.lowCut = k7ShapeParameter(20.0f * std::pow(50.0f, v) * sampleRateReciprocal);
        break;
    case HighCut:
        // 1000 ... 20000 Hz; the top passes everything.
        m_target.highCut = v > kEchoHighCutOpenAbove ? 1.0f
                                                 : k7ShapeParameter(1000.0f * std::pow(20.0f, v) * sampleRateReciprocal);
        break;
    case Mix:
        m_target.wet = v * v;
        m_target.dry = 1.0f - v * v;
        break;
    default: break;
    }
    changed();
}

void ValvetoneDelay::applyTime()
{
    // e: the stored time in frames, of which the right side hears half.
    double e;
    if (m_sync.get()) {
        const int step = valvetoneNoteListType.toStep(getParameter(Time));
        const double samplesPerBeat = m_streamInfo ? m_streamInfo->getSamplesPerBeat() : 0.0;
        e = samplesPerBeat * double(kValvetoneNoteBeats[step]);
        if (!std::isfinite(e) || e < 0.0)
            e = 0.5 * double(m_line.length);
        while (m_line.length > 0 && 2.0 * std::floor(e) > double(m_line.length))
            e *= 0.5;
    } else {
        e = valvetoneTimeType.frames(getParameter(Time), double(sampleRate));
    }
    const int half = int(e * 0.5);
    if (m_target.pingPong) {
        m_target.left = 2 * int(e);
        m_target.right = 2 * half - 1;
    } else {
        m_target.left = 2 * half - 1;
        m_target.right = 2 * half - 1;
    }
}

void ValvetoneDelay::process(float** in, float** out, int frames, unsigned* flags, int offset)
{
    unsigned none = 0;
    unsigned& f = flags ? *flags : none;
    if (!k7StereoBlockUsable(in, out, frames))
        return;
    if (m_line.length == 0) {
        // Never prepared with a sample rate: nothing to echo into.
        for (int c = 0; c < 2; ++c) {
            if (out[c] != in[c])
                std::memmove(out[c] + offset, in[c] + offset, sizeof(float) * std::size_t(frames));
        }
        return;
    }

    const unsigned changes = m_changes.load(std::memory_order_acquire);
    const bool fading = changes != m_applied || m_fade > 0.0f;
    if (!fading) {
        if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent)
            return;
    } else {
        f &= ~unsigned(qelPlugin::OutputSilent);
    }

    const bool pingPong = m_target.pingPong;
    Block b;
    b.inL = in[0] + offset;
    b.inR = in[1] + offset;
    b.outL = out[0] + offset;
    b.outR = out[1] + offset;
    b.frames = frames;
    b.fadeStep = m_inputFade.begin(smoothingStep);
    b.cH = m_target.highCut;
    b.cL = m_target.lowCut;
    b.step = 0.0f;
    b.dWet = b.dDry = b.dFeedbackLeft = b.dCrossMix = 0.0f;

    if (fading) {
        float s = m_fadeStep;
        if (m_fade + float(frames) * s > 1.0f)
            s = (1.0f - m_fade) / float(frames);
        if (m_fade == 0.0f) {
            m_applied = changes;
            m_current.newLeft = m_target.left;
            m_current.newRight = m_target.right;
        }
        const float k = s / (1.0f - m_fade);
        b.step = s;
        b.dWet = k * (m_target.wet - m_current.wet);
        b.dDry = k * (m_target.dry - m_current.dry);
        b.dFeedbackLeft = k * (m_target.feedback - m_current.feedbackLeft);
        b.dCrossMix = k * (m_target.crossMix - m_current.crossMix);
        // The right feedback is not ramped.
        m_current.feedbackRight = m_target.feedback;
        b.feedbackRight = m_current.feedbackRight;
        if (pingPong)
            render<true, true>(b);
        else
            render<false, true>(b);
        if (m_fade > 0.99f) {
            m_current.left = m_current.newLeft;
            m_current.right = m_current.newRight;
            m_current.wet = m_target.wet;
            m_current.dry = m_target.dry;
            m_current.feedbackLeft = m_target.feedback;
            m_current.crossMix = m_target.crossMix;
            m_fade = 0.0f;
        }
    } else {
        b.feedbackRight = m_current.feedbackRight;
        if (pingPong)
            render<true, false>(b);
        else
            render<false, false>(b);
    }

    if ((f & qelPlugin::InputSilent) && !isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}

template <bool PingPong, bool Fading>
void ValvetoneDelay::render(Block& b)
{
    float* line = m_line.buffer.data;
    const int length = m_line.length;
    int w = m_line.write;
    // Cross-coupled, the right chain reads the left sample one frame later
    // than the right offset names.
    const int rightShift = PingPong ? 0 : 1;
    int oldL = m_line.readIndex(m_current.left);
    int oldR = m_line.readIndex(m_current.right - rightShift);
    int newL = Fading ? m_line.readIndex(m_current.newLeft) : 0;
    int newR = Fading ? m_line.readIndex(m_current.newRight - rightShift) : 0;
    const bool oldRightShorter = m_current.right < m_current.left;
    const bool newRightShorter = m_current.newRight < m_current.newLeft;

    float g = m_inputFade.gain;
    float p = m_fade;
    float wet = m_current.wet, dry = m_current.dry;
    float fbL = m_current.feedbackLeft;
    const float fbR = b.feedbackRight;
    float crossMix = m_current.crossMix;
    EchoFilter fl = m_filters[0];
    EchoFilter fr = m_filters[1];
    auto advance = [length](int i) {
        i += 2;
        return i >= length ? i - length : i;
    };

    for (int i = 0; i < b.frames; ++i) {
        const float inL = b.inL[i];
        const float inR = b.inR[i];
        g += b.fadeStep;
        float aL = line[oldL];
        float aR = line[oldR];
        if (Fading) {
            p += b.step;
            aL += p * (line[newL] - aL);
            aR += p * (line[newR] - aR);
            wet += b.dWet;
            dry += b.dDry;
            fbL += b.dFeedbackLeft;
            crossMix += b.dCrossMix;
        }
        const float yL = fl.step(aL, b.cH, b.cL);
        const float yR = fr.step(aR, b.cH, b.cL);
        if (PingPong) {
            float sel = oldRightShorter ? yL : yR;
            if (Fading) {
                const float selNew = newRightShorter ? yL : yR;
                sel += p * (selNew - sel);
            }
            const float s = g * ((inL + inR) * 0.5f + fbL * sel) + k7DenormalGuard;
            line[w] = s;
            line[w + 1] = s;
            const float z = (yL - yR) * crossMix;
            b.outL[i] = (yL - z) * wet + inL * dry;
            b.outR[i] = (yR + z) * wet + inR * dry;
        } else {
            line[w] = g * (inL + yL * fbL) + k7DenormalGuard;
            line[w + 1] = g * (inR + yR * fbR) + k7DenormalGuard;
            b.outL[i] = inL * dry + yL * wet;
            b.outR[i] = inR * dry + yR * wet;
        }
        w = advance(w);
        oldL = advance(oldL);
        oldR = advance(oldR);
        if (Fading) {
            newL = advance(newL);
            newR = advance(newR);
        }
    }

    m_line.write = w;
    m_inputFade.gain = g;
    m_filters[0] = fl;
    m_filters[1] = fr;
    if (Fading) {
        m_fade = p;
        m_current.wet = wet;
        m_current.dry = dry;
        m_current.feedbackLeft = fbL;
        m_current.crossMix = crossMix;
    }
}
