/*
 * Multiplies both channels by one gain that dips on a song-locked grid or on request. For each
 * sample renderBlock checks the countdown to the next grid point, calls trigger when it is due,
 * takes the gain from shape and lets advance move the envelope through attack, hold, release and
 * rest. samplesToGrid sets the countdown in prepare and after a transport change or a write to the
 * auto switch; otherwise the render loop works out the next one at each grid trigger. Parameter
 * writes go through apply, which turns them into the rates and targets the audio side reads.
 */
#include "colour/Pumper.h"

#include "colour/ColourParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kPumperParameters[] = {
    {0, "Depth", 0, 0.8f, "Depth", &colPercentType, nullptr, 0},
    {1, "AttackTime", 0, 0.05f, "Attack Time", &colPercentType, nullptr, 0},
    {2, "HoldTime", 0, 0.1f, "Hold Time", &colPercentType, nullptr, 0},
    {3, "ReleaseTime", 0, 0.6f, "Release Time", &colPercentType, nullptr, 0},
    {4, "ReleaseShape", 0, 0.1f, "Release Shape", &colPercentType, nullptr, 0},
    {5, "AutoOn", 0, 1.0f, "Auto Trigger", &colOnOffType, nullptr, 0},
    {6, "Shift", 0, 0.5f, "Trigger Offset", &colTriggerOffsetType, nullptr, 0},
    {7, "Speed", 0, 0.3f, "Speed", &colPumperSpeedType, nullptr, ParameterDescriptor::StructureFlags},
    {8, "Trigger", ParameterDescriptor::Button, 0.0f, "Manual Trigger", &colOnOffType, nullptr, 0},
};
static_assert(sizeof(kPumperParameters) / sizeof(kPumperParameters[0]) == Pumper::ParameterCount,
              "one row per parameter");

// The attack falls to this share of the span, the hold stays there and the
// release rises from it.
constexpr double kPumperLow = 0.01;
// The release curve is evaluated this many samples ahead and interpolated.
constexpr int kPumperReleaseStride = 20;
// A grid point this close behind (in beats) counts as now.
constexpr double kPumperJustPassed = 0.01;

} // namespace

Pumper::Pumper(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    // The table has to be registered first, because prepare reads the parameters back through
    // apply.
    initParameters(kPumperParameters, ParameterCount, ParameterCount);
    Pumper::prepare(streamInfo);
}

Pumper::~Pumper() = default;

double Pumper::beatsPerSample() const
{
    return m_samplesPerBeat > 0.0 ? 1.0 / m_samplesPerBeat : 0.0;
}

bool Pumper::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const qvStreamInfo* s = streamInfo();
    m_samplesPerBeat = s && s->tempo() > 0.0 ? double(sampleRate) * 60.0 / s->tempo() : double(sampleRate) * 0.5;
    // Rates depend on the sample rate, so all parameters are converted again here. This comes
    // before samplesToGrid, which reads the auto switch, speed and offset, and before m_recount is
    // cleared, because applying AutoOn raises that flag.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i, false);
    m_floor = m_floorTarget;
    m_gain = 1.0f;
    m_stage = Done;
    m_position = 0.0;
    m_span = 1.0f - m_floor;
    m_recount = false;
    m_manual = false;
    m_beat = s ? s->position() : 0.0;
    m_countdown = samplesToGrid(m_beat);
    return true;
}

void Pumper::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index, true);
}

// With the defaults, depth 0.8 gives a floor of 0.2 x 0.2 = 0.04, attack 0.05 lasts 0.06 x 0.1 s =
// 6 ms and release 0.6 lasts 0.37 s. The small added constants keep each stage longer than zero,
// so no rate divides by zero. Cases that return early do not alter the curve and skip the change
// counter.
void Pumper::apply(int index, bool fromHost)
{
    const double fs = sampleRate;
    const double x = getParameter(index);
    switch (index) {
    case Depth: m_floorTarget = float((1.0 - x) * (1.0 - x)); break;
    case AttackTime: m_attackRate = 1.0 / ((x + 0.01) * 0.1 * fs); break;
    case HoldTime: m_holdRate = 1.0 / ((x * x + 0.001) * 0.5 * fs); break;
    case ReleaseTime: m_releaseRate = 1.0 / ((x * x + 0.01) * fs); break;
    case ReleaseShape: m_releaseExponent = std::pow(100.0, x); break;
    case AutoOn:
        m_auto = x > 0.5;
        m_recount = true;
        return;
    // Shift and Speed leave a running countdown alone and take effect when the next one is set.
    case Shift: m_offsetMs = colTriggerOffsetType.toValue(float(x)); return;
    case Speed: m_triggersPerBeat = colPumperTriggersPerBeat(colourStep(colPumperSpeedType, float(x))); return;
    case Trigger:
        if (fromHost && x > 0.0)
            m_manual = true;
        return;
    default: return;
    }
    m_changes.increment();
}

int Pumper::samplesToGrid(double position) const
{
    if (!m_auto.get())
        return -1;
    const qvStreamInfo* s = streamInfo();
    const double bar = s && s->barLength() > 0.0 ? s->barLength() : 4.0;
    double a = position - (s ? s->beatOrigin() : 0.0);
    // Positions before the origin are lifted by whole bars, since fmod of a negative number is not
    // positive. The fallback of 4 beats keeps bar above zero, without which this loop would not
    // end.
    while (a < 0.0)
        a += bar;
    // With four triggers per beat, 22050 samples per beat and position 1.1, fmod leaves 0.1, so c
    // is 0.15 beats or about 3307 samples. At 1.005 c starts as 0.245, above 0.24, and becomes
    // -0.005, so the point just passed still fires.
    const double period = 1.0 / m_triggersPerBeat.get();
    double c = period - std::fmod(a, period);
    if (c > period - kPumperJustPassed)
        c -= period;
    const int n = int(c * m_samplesPerBeat) + int(m_offsetMs.get() * double(sampleRate) * 0.001);
    // A negative countdown means that no trigger is due, so a late point is raised to 1 instead of
    // stopping the grid.
    return std::max(n, 1);
}

void Pumper::streamInfoChanged(int flags, double value)
{
    const qvStreamInfo* s = streamInfo();
    if (!s)
        return;
    if (s->tempo() > 0.0)
        m_samplesPerBeat = double(sampleRate) * 60.0 / s->tempo();
    if (flags & (2 | 4 | 8))
        m_beat = s->position();
    if ((flags & (2 | 4)) || ((flags & 8) && std::fabs(value) > 0.01))
        m_countdown = samplesToGrid(m_beat);
}

void Pumper::trigger()
{
    // A depth change waits for the next trigger, so the floor does not move within a cycle.
    m_floor = m_floorTarget;
    // The attack starts from the gain reached so far, which avoids a jump on a retrigger. If the
    // new floor lies above that gain, the gain is lifted to it and the span is 0, not negative.
    m_gain = std::max(m_gain, m_floor);
    m_stage = Attack;
    m_span = m_gain - m_floor;
    m_position = 0.0;
    m_sinceTrigger = 0.0f;
}

// Rises from 0.01 at x = 0 to 1 at x = 1. Halfway, exponent 1 gives 0.1 and exponent 2 gives about
// 0.32, so a larger exponent recovers sooner. The look-ahead can pass 1, and the clamp keeps a
// negative base out of pow, which gives NaN for a fractional exponent.
double Pumper::releaseCurve(double x) const
{
    return std::pow(kPumperLow, std::pow(std::max(0.0, 1.0 - x), m_releaseExponent.get()));
}

float Pumper::shape()
{
    switch (m_stage) {
    case Attack: return float(std::min(1.0, std::pow(kPumperLow, m_position)));
    case Hold: return float(kPumperLow);
    case Release: {
        const double v = m_releaseStart + m_releaseFraction * (m_releaseEnd - m_releaseStart);
        m_releaseFraction += 1.0 / kPumperReleaseStride;
        // Twenty additions of 0.05 need not sum to exactly 1, hence the tolerance.
        if (m_releaseFraction >= 1.0 - 1e-9) {
            m_releaseStart = m_releaseEnd;
            m_releaseEnd = releaseCurve(m_position + kPumperReleaseStride * m_releaseRate.get());
            m_releaseFraction = 0.0;
        }
        return float(v);
    }
    default: return 1.0f;
    }
}

// A stage ends after a sample was rendered with its position at 1 or more. Done adds nothing to
// the position, so it lasts until a trigger.
void Pumper::advance()
{
    if (m_position >= 1.0) {
        switch (m_stage) {
        case Attack:
            m_stage = Hold;
            m_span = 1.0f - m_gain;
            break;
        case Hold:
            m_stage = Release;
            m_span = 1.0f - m_floor;
            m_releaseStart = kPumperLow;
            m_releaseEnd = releaseCurve(kPumperReleaseStride * m_releaseRate.get());
            m_releaseFraction = 0.0;
            break;
        default:
            m_stage = Done;
            m_span = 1.0f - m_floor;
            break;
        }
        m_position = 0.0;
        return;
    }
    switch (m_stage) {
    case Attack: m_position += m_attackRate.get(); break;
    case Hold: m_position += m_holdRate.get(); break;
    case Release: m_position += m_releaseRate.get(); break;
    default: break;
    }
}

void Pumper::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    const bool silent = (f & qelPlugin::InputSilent) != 0;
    if (silent)
        f |= qelPlugin::OutputSilent;
    else
        f &= ~unsigned(qelPlugin::OutputSilent);
    const qvStreamInfo* s = streamInfo();
    const double position = m_beat;
    const double bps = beatsPerSample();
    if (m_recount.exchange(false))
        m_countdown = samplesToGrid(position);
    if (m_manual.exchange(false))
        trigger();

    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    for (int i = 0; i < frames; ++i) {
        if (m_countdown == 0) {
            // The next grid point after the one this trigger belongs to.
            m_countdown = -1;
            if (m_auto.get()) {
                const double period = 1.0 / m_triggersPerBeat.get();
                const double origin = s ? s->beatOrigin() : 0.0;
                const double offsetBeats = m_offsetMs.get() * 0.001 * double(sampleRate) * bps;
                const double a = position + double(i) * bps - offsetBeats - origin;
                // Rounding to the nearest point finds the one that fired even if this sample lies
                // slightly before it. With period 0.25 and a = 0.9999, the nearest index is 4,
                // next is 1.25 and the countdown is 5515 at 22050 samples per beat; a plain floor
                // would pick 1.0 again.
                const double next = (std::floor(a / period + 0.5) + 1.0) * period;
                m_countdown = std::max(1, int((next - a) * m_samplesPerBeat + 0.5));
            }
            trigger();
        }
        m_gain = shape() * m_span + m_floor;
        if (!silent) {
            outL[i] = m_gain * inL[i];
            outR[i] = m_gain * inR[i];
        }
        advance();
        if (m_countdown > 0)
            --m_countdown;
    }
    m_beat = position + double(frames) * bps;
    m_sinceTrigger += float(frames) * sampleRateReciprocal;
    m_sincePublished = m_sinceTrigger;
}

const void* Pumper::getData(int id, int& length)
{
    // Answers are copied into members so that the returned pointer outlives the call; a later
    // request for the same code overwrites them.
    switch (id) {
    case ChangeCounter:
        m_changesOut = m_changes.get();
        length = int(sizeof(int));
        return &m_changesOut;
    case SinceTrigger:
        m_sinceOut = m_sincePublished;
        length = int(sizeof(float));
        return &m_sinceOut;
    default: length = 0; return nullptr;
    }
}
