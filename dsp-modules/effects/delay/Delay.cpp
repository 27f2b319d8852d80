/*
 * Turns the normalised parameters of a stereo echo into audio-ready targets and renders the echo
 * from them. On the control side, setParameter stores a value, apply derives the targets that
 * depend on it, and a change count is raised last. On the audio side, renderBlock compares that
 * count with the one it last took up, chooses a steady or crossfading block, and runs one of four
 * instantiations of render. Both module types share all of this: a Layout supplies the rows, the
 * time type and the Mix index, and switches on the envelope follower.
 */
#include "delay/Delay.h"

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/ParameterDescriptor.h"
#include "delay/DelayParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

// The order of the names must match the Routing enum, because apply stores the step number
// directly as the routing.
const qvParameterTypeString delayModeType("Mono|Stereo|Cross");
const qvParameterTypeDelayTime delayTimeType(4000.0f);
const qvParameterTypeDelayTime dynamicDelayTimeType(4000.0f);
const qvParameterTypeDelayRatio delayRatioType;
const qvParameterTypeExp delayEnvRateType(0.01f, 1.0f, "s", nullptr);

constexpr const char* kDelayRatioTip = "Balance of left and right delay times";
// Note "4" at the default tempo; 500 ms unsynced.
constexpr float kDelayDefaultTime = 0.3532f;

const ParameterDescriptor kDelayRows[] = {
    {0, "Mode", 0, 0.0f, "Mode", &delayModeType, nullptr, ParameterDescriptor::StructureFlags},
    {1, "Sync", 0, 1.0f, "Sync", &delayOnOffType, nullptr, 0},
    {2, "Time", 0, kDelayDefaultTime, "Delay", &delayTimeType, nullptr, 0},
    {3, "Feedback", 0, 0.5f, "Feedback", &delayPercentType, nullptr, 0},
    {4, "Ratio", 0, 0.5f, "L/R Ratio", &delayRatioType, kDelayRatioTip, 0},
    {5, "Width", 0, 1.0f, "Width", &delayPercentType, nullptr, 0},
    {6, "LowCut", 0, 0.0f, "Low Cut", &delayLowCut1kType, nullptr, 0},
    {7, "HighCut", 0, 1.0f, "High Cut", &delayHighCut20kType, nullptr, 0},
    {8, "Mix", 0, 0.5f, "Mix", &delayPercentType, nullptr, 0},
};
static_assert(sizeof(kDelayRows) / sizeof(kDelayRows[0]) == Delay::ParameterCount, "one row per parameter");
// Same index, key and default as the plain Time row; only the value type differs, so switching
// Sync reinterprets the stored value without changing it.
const ParameterDescriptor kDelaySyncedTime = {2, "Time", 0, kDelayDefaultTime, "Delay", &delayNoteListType, nullptr, 0};

const ParameterDescriptor kDynamicDelayRows[] = {
    {0, "Mode", 0, 0.0f, "Mode", &delayModeType, nullptr, 0},
    {1, "Sync", 0, 1.0f, "Sync", &delayOnOffType, nullptr, 0},
    {2, "Time", 0, kDelayDefaultTime, "Delay", &dynamicDelayTimeType, nullptr, 0},
    {3, "Feedback", 0, 0.5f, "Feedback", &delayPercentType, nullptr, 0},
    {4, "Ratio", 0, 0.5f, "Ratio", &delayRatioType, kDelayRatioTip, 0},
    {5, "Width", 0, 1.0f, "Width", &delayPercentType, nullptr, 0},
    {6, "LowCut", 0, 0.0f, "Low Cut", &delayLowCut1kType, nullptr, 0},
    {7, "HighCut", 0, 1.0f, "High Cut", &delayHighCut20kType, nullptr, 0},
    {8, "EnvFbk", 0, 0.25f, "Env > Fbk", &delayBiPercentType, nullptr, 0},
    {9, "EnvMix", 0, 0.0f, "Env > Mix", &delayBiPercentType, nullptr, 0},
    {10, "EnvRate", 0, 0.5f, "Env Rate", &delayEnvRateType, nullptr, 0},
    {11, "Mix", 0, 0.5f, "Mix", &delayPercentType, nullptr, 0},
};
// ParameterCount is DynamicDelay's own here: it follows Mix = 11, so 12 rows are required.
static_assert(sizeof(kDynamicDelayRows) / sizeof(kDynamicDelayRows[0]) == DynamicDelay::ParameterCount,
              "one row per parameter");
const ParameterDescriptor kDynamicDelaySyncedTime = {2, "Time", 0, kDelayDefaultTime, "Delay", &delayNoteListType,
                                                     nullptr, 0};

// The line holds 4 s of frames.
constexpr float kDelayLineSeconds = 4.0f;
// Feedback tops out under 1 so that the loop always decays.
constexpr float kDelayMostFeedback = 0.95f;
// The ratio's dead zone around the middle, and the scale that makes the
// ranges outside it reach 0 and 1 again.
constexpr float kRatioZoneLow = 0.495f;
constexpr float kRatioZoneHigh = 0.505f;
constexpr float kRatioStretch = 1.010101f; // 1 / 0.99

} // namespace

// The block-wide values the render loop works with.
struct Delay::Block
{
    const float* inL;
    const float* inR;
    float* outL;
    float* outR;
    int frames;
    float crossAmount;
    int routing;
    StereoEcho::Block echo;
};

Delay::Delay(qel::INode* parent, qvStreamInfo* streamInfo)
    : Delay(parent, streamInfo,
            Layout{kDelayRows, &kDelaySyncedTime, &delayTimeType, ParameterCount, Mix, false})
{
}

Delay::Delay(qel::INode* parent, qvStreamInfo* streamInfo, const Layout& layout)
    : K7Effect(parent, streamInfo), m_layout(layout)
{
    // The stored values must exist before prepare, which reads each of them through apply.
    initParameters(layout.rows, layout.count, layout.count);
    Delay::prepare(streamInfo);
}

Delay::~Delay() = default;

const ParameterDescriptor* Delay::getParameterDescriptor(int index) const
{
    if (index == Time && m_sync.get())
        return m_layout.syncedTimeRow;
    return qvDSP::getParameterDescriptor(index);
}

bool Delay::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    // Two slots per frame, left and right interleaved: at 48 kHz this asks for 2 * 192000 = 384000
    // slots.
    m_line.resize(2 * int(sampleRate * kDelayLineSeconds));
    // A long tail: the countdown only restarts on audible output, and
    // echoes up to the line's length may still be due.
    tailLength = m_line.length;
    m_line.write = 0;
    m_echo.clearFilters();
    m_envelope.peak = m_envelope.level = 0.0f;
    // The times, the cut coefficients and the envelope rate depend on the sample rate, so each
    // target is derived again.
    for (int i = 0; i < m_layout.count; ++i)
        apply(i);
    // Snapping and then taking over the count keeps the changes just raised by the loop from
    // starting a crossfade in the first block.
    snapToTargets();
    m_applied = m_changes.load(std::memory_order_acquire);
    m_echo.fadeInputIn();
    return true;
}

// Gathers only the gains handed to the crossfade; routing, crossAmount and the two cut
// coefficients are read directly by renderBlock.
StereoEchoGains Delay::targetGains() const
{
    StereoEchoGains g;
    g.wet = m_target.wet;
    g.dry = m_target.dry;
    g.feedbackLeft = m_target.feedbackLeft;
    g.feedbackRight = m_target.feedbackRight;
    g.crossMix = m_target.crossMix;
    return g;
}

void Delay::snapToTargets()
{
    m_echo.snapTo(m_target.left, m_target.right, targetGains());
}

void Delay::setParameter(int index, float value)
{
    // The value is stored first because apply reads it back with getParameter.
    qvDSP::setParameter(index, value);
    if (!isValidIndex(index))
        return;
    apply(index);
    // Sync swaps the descriptor of Time, so observers must refresh its text although its value
    // stays the same.
    if (index == Sync)
        notify(qvObserver::ParameterChanged, Time, getParameter(Time));
}

void Delay::streamInfoChanged(int, double)
{
    // The stored value is unchanged, so no notice: only the time in frames
    // follows the tempo.
    if (m_sync.get())
        apply(Time);
}

void Delay::apply(int index)
{
    const float v = getParameter(index);
    // Mix is tested first by its layout index because the numbers overlap: index 8 is Mix in Delay
    // but EnvFbk in DynamicDelay.
    if (index == m_layout.mixIndex) {
        // Both gains stay high around the middle: v = 0.5 gives dry 0.75 and wet 0.75, while the
        // ends give exactly 1 and 0 or 0 and 1.
        m_target.dry = 1.0f - v * v;
        m_target.wet = 2.0f * v - v * v;
    } else if (m_layout.dynamic && index >= EnvFbk && index <= EnvRate) {
        applyEnvelope(index);
    } else {
        switch (index) {
        case Mode:
            // The routing must be stored before applyFeedback, which reads it from the targets.
            m_target.routing = delayModeType.toStep(v);
            applyFeedback();
            break;
        case Sync:
            m_sync = v >= 0.5f;
            applyTime();
            break;
        case Ratio:
            // Ratio sets the side lengths and, in Stereo, also the feedback exponent, so both are
            // derived again.
            applyFeedback();
            applyTime();
            break;
        case Time: applyTime(); break;
        case Feedback: applyFeedback(); break;
        // Full width gives 0 and leaves the sides apart; zero width gives 0.5, which makes render
        // output the average of both echoes on each side.
        case Width: m_target.crossMix = 0.5f * (1.0f - v * v); break;
        case LowCut:
            m_target.lowCut = k7ShapeParameter(delayLowCut1kType.toValue(v) * sampleRateReciprocal);
            break;
        case HighCut:
            m_target.highCut = v > kEchoHighCutOpenAbove
                                   ? 1.0f
                                   : k7ShapeParameter(delayHighCut20kType.toValue(v) * sampleRateReciprocal);
            break;
        default: break;
        }
    }
    // Must stay after the target writes: the release here pairs with the acquire in renderBlock,
    // so a block that sees the new count also sees the targets behind it.
    changed();
}

void Delay::applyTime()
{
    double d;
    if (m_sync.get()) {
        const int step = delayNoteListType.toStep(getParameter(Time));
        // Without stream info the time is 0 frames, which ends as left 0 and right -1, the same
        // values the targets start with.
        const double samplesPerBeat = m_streamInfo ? m_streamInfo->getSamplesPerBeat() : 0.0;
        d = samplesPerBeat * double(kDelayNoteBeats[step]);
        // A note longer than the line is halved until it fits.
        if (!std::isfinite(d) || d < 0.0)
            d = 0.5 * double(m_line.length);
        // The finite check has to come first, since halving infinity would never end this loop.
        // With 384000 slots, 8 beats of 48000 samples need 768000 slots, so one halving brings
        // them to 192000 frames, which fits exactly.
        while (m_line.length > 0 && 2.0 * std::floor(d) > double(m_line.length))
            d *= 0.5;
    } else {
        d = m_layout.timeType->frames(getParameter(Time), double(sampleRate));
    }
    // The ratio shortens one side; a dead zone around the middle keeps both
    // equal.
    const float r = getParameter(Ratio);
    // The stretch keeps the curve continuous at the zone's edges: 0.495 * 1.010101 is 0.5.
    float rr;
    if (r < kRatioZoneLow)
        rr = r * kRatioStretch;
    else if (r < kRatioZoneHigh)
        rr = 0.5f;
    else
        rr = 1.0f - (1.0f - r) * kRatioStretch;
    // Offsets count slots, even for left and odd for right. With d = 1000 and r = 0.25, rr is
    // about 0.2525: left gets 752 frames, offset 1504, and right keeps 1000 frames, offset 1999.
    // The longer side always has the full time.
    m_target.left = 2 * int(d * double(std::min(1.0f, rr + 0.5f)));
    m_target.right = 2 * int(d * double(std::min(1.0f, 1.5f - rr))) - 1;
}

void Delay::applyFeedback()
{
    const float v = getParameter(Feedback);
    const float f = kDelayMostFeedback * v;
    const int routing = m_target.routing;
    float left = f;
    float right = f;
    // In Stereo the shorter echo repeats more often; a smaller exponent
    // makes both trains decay at about the same rate per second.
    if (routing == Stereo && v > 0.05f) {
        const float r = getParameter(Ratio);
        // With v = 0.5 and r = 0.25, f is 0.475 and the exponent 0.75, so the left side gets about
        // 0.572 while the right keeps 0.475. Since the exponent never falls below 0.5, the result
        // stays under 1.
        const float shorter = std::pow(f, 1.0f - std::fabs(r - 0.5f));
        (r < 0.5f ? left : right) = shorter;
    }
    m_target.feedbackLeft = left;
    m_target.feedbackRight = right;
    m_target.crossAmount = routing == Cross ? 1.0f : 0.0f;
}

void Delay::applyEnvelope(int index)
{
    const float v = getParameter(index);
    // The coefficient is a per-sample step, computed from the rate per second so that the follower
    // moves equally fast at any sample rate.
    if (index == EnvRate) {
        // e^5 per second at 0 down to e^1 at 1.
        m_envelope.coefficient = 1.0f - std::exp(-std::exp(5.0f - 4.0f * v) / sampleRate);
        return;
    }
    // The middle of the travel is neutral: scale 0 and base 1. Below it the multiplier falls with
    // level: v = 0.25 gives scale -2.5, so level 0.4 reaches 0. Above it the multiplier rises with
    // level: v = 1 gives scale 10 and base -0.1, so silence mutes and level 0.11 restores full
    // gain.
    const float d = v - 0.5f;
    const float scale = 40.0f * d * std::fabs(d);
    const float base = d > 0.0f ? 1.0f - 2.2f * d : 1.0f;
    if (index == EnvFbk) {
        m_envelope.feedbackScale = scale;
        m_envelope.feedbackBase = base;
    } else {
        m_envelope.mixScale = scale;
        m_envelope.mixBase = base;
    }
}

void Delay::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (m_line.length == 0)
        return;

    // Loaded once, so that the count recorded below is the one this block decided on; a change
    // arriving later still differs and is picked up by a later block.
    const unsigned changes = m_changes.load(std::memory_order_acquire);
    const bool fading = changes != m_applied || m_echo.crossfading();
    if (!fading) {
        if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
            m_echo.openInput();
            // Skipped frames do not run the follower, so it restarts from zero rather than from a
            // stale level.
            m_envelope.peak = m_envelope.level = 0.0f;
            return;
        }
    } else {
        // The countdown is neither tested nor advanced while crossfading.
        f &= ~unsigned(qelPlugin::OutputSilent);
    }

    Block b;
    // The pointers already include the offset, so render indexes from 0 to frames - 1. Two
    // channels are required in both directions.
    b.inL = in[0] + offset;
    b.inR = in[1] + offset;
    b.outL = out[0] + offset;
    b.outR = out[1] + offset;
    b.frames = frames;
    b.echo.inputStep = m_echo.inputStep(smoothingStep);
    b.echo.cH = m_target.highCut;
    b.echo.cL = m_target.lowCut;
    b.crossAmount = m_target.crossAmount;
    b.routing = m_target.routing;

    if (fading) {
        // A count that moves during a running crossfade is not marked as applied, so it still
        // differs once that crossfade has ended and starts the next one.
        if (!m_echo.crossfading())
            m_applied = changes;
        m_echo.beginCrossfade(frames, smoothingStep, m_target.left, m_target.right, targetGains(), b.echo);
        // In Mono the right feedback is not heard; it jumps at the end.
        if (b.routing == Mono)
            b.echo.delta.feedbackRight = 0.0f;
        if (m_layout.dynamic)
            render<true, true>(b);
        else
            render<false, true>(b);
        if (b.routing == Mono)
            m_echo.gains().feedbackRight = m_target.feedbackRight;
        m_echo.endCrossfade(targetGains());
    } else if (m_layout.dynamic) {
        render<true, false>(b);
    } else {
        render<false, false>(b);
    }

    if ((f & qelPlugin::InputSilent) && !isSilent(out, frames, offset, 2))
        tailCountdown = tailLength;
}

template <bool Dynamic, bool Fading>
void Delay::render(Block& b)
{
    float peak = m_envelope.peak;
    float level = m_envelope.level;
    // Without the follower these constants are neutral, and the multipliers in the loop stay at 1.
    const float e = Dynamic ? m_envelope.coefficient.get() : 0.0f;
    const float fbScale = Dynamic ? m_envelope.feedbackScale.get() : 0.0f;
    const float fbBase = Dynamic ? m_envelope.feedbackBase.get() : 1.0f;
    const float mixScale = Dynamic ? m_envelope.mixScale.get() : 0.0f;
    const float mixBase = Dynamic ? m_envelope.mixBase.get() : 1.0f;

    m_echo.run<Fading>(m_line.buffer.data, m_line.length, m_line.write, 0, b.inL, b.inR, b.frames, b.echo,
                       [&](const StereoEcho::Frame& x) {
        float mf = 1.0f;
        float mm = 1.0f;
        if (Dynamic) {
            // The guard keeps the detector input above zero, so a falling peak does not sink into
            // denormals during silence; one side is enough because the larger value wins.
            const float v = std::max(std::fabs(x.inL) + k7DenormalGuard, std::fabs(x.inR));
            // The peak jumps up at once and falls by the fraction e per frame; level then follows
            // the peak with the same e, which smooths both directions.
            if (v > peak)
                peak = v;
            else
                peak += (v - peak) * e;
            level += e * (peak - level);
            // Clamped to 0 ... 1, so the follower can only reduce the feedback and the wet gain
            // that were set, never raise them.
            mf = std::min(1.0f, std::max(0.0f, fbScale * level + fbBase));
            mm = std::min(1.0f, std::max(0.0f, mixScale * level + mixBase));
        }

        const StereoEchoGains& k = x.gains;
        if (b.routing == Mono) {
            // The longer echo feeds back.
            const float s = x.inputGain * ((x.inL + x.inR) * 0.5f + mf * k.feedbackLeft * x.longer) + k7DenormalGuard;
            // Both slots get the same sample, so in Mono the sides differ only by their read
            // times.
            x.write[0] = s;
            x.write[1] = s;
        } else {
            const float pL = x.inL + (x.yL * (mf * k.feedbackLeft) + k7DenormalGuard);
            const float pR = x.inR + (x.yR * (mf * k.feedbackRight) + k7DenormalGuard);
            // With crossAmount 1 the two sums swap: pL = 0.8 and pR = 0.2 give c = 0.6, so 0.2
            // goes to the left slot and 0.8 to the right. With 0 each side keeps its own.
            const float c = (pL - pR) * b.crossAmount;
            x.write[0] = x.inputGain * (pL - c);
            x.write[1] = x.inputGain * (pR + c);
        }

        // At crossMix 0.5, echoes of 1 and 0 give z = 0.5 and both sides hear 0.5. This shapes the
        // output only; what is written back to the line is not narrowed.
        const float z = (x.yL - x.yR) * k.crossMix;
        b.outL[x.index] = mm * k.wet * (x.yL - z) + x.inL * k.dry;
        b.outR[x.index] = mm * k.wet * (x.yR + z) + x.inR * k.dry;
    });

    // The loop worked on local copies, so the state is stored here for the next block to continue
    // from.
    if (Dynamic) {
        m_envelope.peak = peak;
        m_envelope.level = level;
    }
}

// ---------------------------------------------------------------------------
// DynamicDelay

DynamicDelay::DynamicDelay(qel::INode* parent, qvStreamInfo* streamInfo)
    : Delay(parent, streamInfo,
            Layout{kDynamicDelayRows, &kDynamicDelaySyncedTime, &dynamicDelayTimeType, ParameterCount, Mix, true})
{
}

DynamicDelay::~DynamicDelay() = default;

bool DynamicDelay::setData(int id, const void* data, int length)
{
    // Acts only when the code comes without data. Going through setParameter also derives the time
    // again and notifies observers of Time; anything else is left to the base class.
    if (uint32_t(id) == qvFourCC("TRCC") && !data) {
        setParameter(Sync, 0.0f);
        return true;
    }
    return Delay::setData(id, data, length);
}
