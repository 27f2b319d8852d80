/*
 * Runs a stereo echo in which both sides repeat together, or a ping-pong whose right side answers
 * at half the left's time. Parameter changes go through apply, which turns stored values into
 * m_target and then signals changed(). renderBlock compares the change count with m_applied and
 * has the StereoEcho crossfade to the new targets, while render decides what goes back into the
 * line and out to the channels. prepare has to size the line first; until it has, blocks copy
 * input to output.
 */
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
// Checks the count only: two swapped rows would still compile.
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
    StereoEcho::Block echo;
};

// The parameters must exist before prepare, whose apply calls read each of them back.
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

// The line is sized before the targets are derived, because applyTime bounds a synced time by its
// length. A null info returns early, leaving sizing, targets and input fade alone.
bool ValvetoneDelay::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_echo.clearFilters();
    if (!info)
        return true;
    // Two samples per frame, left and right interleaved: at 48 kHz, 384000 frames or 768000
    // samples.
    m_line.resize(2 * int(sampleRate * kValvetoneLineSeconds));
    m_fadeStep = smoothingStep;
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    snapToTargets();
    // Taken after the loop, since every apply signals a change; the first block then finds nothing
    // pending and starts without a crossfade.
    m_applied = m_changes.load(std::memory_order_acquire);
    m_echo.fadeInputIn();
    return true;
}

StereoEchoGains ValvetoneDelay::targetGains() const
{
    StereoEchoGains g;
    g.wet = m_target.wet;
    g.dry = m_target.dry;
    g.feedbackLeft = g.feedbackRight = m_target.feedback;
    g.crossMix = m_target.crossMix;
    return g;
}

void ValvetoneDelay::snapToTargets()
{
    m_echo.snapTo(m_target.left, m_target.right, targetGains());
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

// Only a synced time depends on tempo. Going through apply rather than applyTime also signals the
// change, so the new time is faded in.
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
    // An inverted square that rises fastest at the low end: 0.4 gives 0.98 x (1 - 0.36) = 0.627.
    // The factor keeps the gain below 1 even at full setting.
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
    // Comes last, so the targets are written before the change is signalled.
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
        // Halves an overlong note until it fits. At 48 kHz, 576000 frames need 1152000 samples
        // against 768000, so 288000 are used. An unsized line skips this, as the loop would shrink
        // e below one frame.
        while (m_line.length > 0 && 2.0 * std::floor(e) > double(m_line.length))
            e *= 0.5;
    } else {
        e = valvetoneTimeType.frames(getParameter(Time), double(sampleRate));
    }
    // Offsets count interleaved samples. With e = 36000, half is 18000: ping-pong gets 72000 left
    // and 35999 right, the plain mode 35999 for both.
    const int half = int(e * 0.5);
    if (m_target.pingPong) {
        m_target.left = 2 * int(e);
        m_target.right = 2 * half - 1;
    } else {
        m_target.left = 2 * half - 1;
        m_target.right = 2 * half - 1;
    }
}

void ValvetoneDelay::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (m_line.length == 0) {
        // Never prepared with a sample rate: nothing to echo into.
        for (int c = 0; c < 2; ++c) {
            if (out[c] != in[c])
                std::memmove(out[c] + offset, in[c] + offset, sizeof(float) * std::size_t(frames));
        }
        return;
    }

    const unsigned changes = m_changes.load(std::memory_order_acquire);
    // A pending change or unfinished crossfade bypasses the silence shortcut, so the fade advances
    // even on silent input.
    const bool fading = changes != m_applied || m_echo.crossfading();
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
    b.echo.inputStep = m_echo.inputStep(smoothingStep);
    b.echo.cH = m_target.highCut;
    b.echo.cL = m_target.lowCut;

    if (fading) {
        // A change arriving mid-fade stays pending, because m_applied moves only when a block
        // starts with no crossfade under way; that block then fades to the newest targets.
        if (!m_echo.crossfading())
            m_applied = changes;
        const StereoEchoGains target = targetGains();
        m_echo.beginCrossfade(frames, m_fadeStep, m_target.left, m_target.right, target, b.echo);
        // The right feedback is not ramped.
        b.echo.delta.feedbackRight = 0.0f;
        m_echo.gains().feedbackRight = target.feedbackRight;
        if (pingPong)
            render<true, true>(b);
        else
            render<false, true>(b);
        m_echo.endCrossfade(targetGains());
    } else {
        if (pingPong)
            render<true, false>(b);
        else
            render<false, false>(b);
    }

    // Restarts the tail while echoes still sound. At a feedback of 0.98 a repeat takes about 340
    // passes to fall by 60 dB, which a fixed tail could cut short.
    if ((f & qelPlugin::InputSilent) && !isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}

template <bool PingPong, bool Fading>
void ValvetoneDelay::render(Block& b)
{
    // Cross-coupled, the right chain reads the left sample one frame later
    // than the right offset names.
    const int rightShift = PingPong ? 0 : 1;
    m_echo.run<Fading>(m_line.buffer.data, m_line.length, m_line.write, rightShift, b.inL, b.inR, b.frames, b.echo,
                       [&](const StereoEcho::Frame& x) {
        const StereoEchoGains& k = x.gains;
        if (PingPong) {
            // Both slots get the same mono sum, so the bouncing comes purely from the unequal tap
            // distances. inputGain scales the feedback too, so at zero nothing but the guard
            // enters the line.
            const float s = x.inputGain * ((x.inL + x.inR) * 0.5f + k.feedbackLeft * x.longer) + k7DenormalGuard;
            x.write[0] = s;
            x.write[1] = s;
            // At a crossMix of 0.5 both sides carry the mean of the taps, at 0 each keeps its own.
            // Switching to ping-pong moves the target from 0.5 to 0, opening the image from the
            // centre.
            const float z = (x.yL - x.yR) * k.crossMix;
            b.outL[x.index] = (x.yL - z) * k.wet + x.inL * k.dry;
            b.outR[x.index] = (x.yR + z) * k.wet + x.inR * k.dry;
        } else {
            x.write[0] = x.inputGain * (x.inL + x.yL * k.feedbackLeft) + k7DenormalGuard;
            x.write[1] = x.inputGain * (x.inR + x.yR * k.feedbackRight) + k7DenormalGuard;
            b.outL[x.index] = x.inL * k.dry + x.yL * k.wet;
            b.outR[x.index] = x.inR * k.dry + x.yR * k.wet;
        }
    });
}
