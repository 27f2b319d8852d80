/*
 * Turns normalised settings into stage levels and durations and steps an envelope through them one
 * tick at a time. trigger fixes the velocity and key factors and enters the attack; tick advances
 * phase and enters the next stage when it falls below 0; release jumps to a release stage. The
 * stages before sustain start from the previous target, the releases from the current output.
 * update compares change counts and reshapes the running segment when the settings have moved.
 */
#include "EnvelopeGenerator.h"

#include "K7EnvelopeTime.h"

#include "qelBase/Clamp.h"

#include <algorithm>
#include <cmath>

namespace {

// ln 10^4: an exponential segment's curve spans up to 80 dB.
constexpr float kCurveRange = 9.2103405f;
// ln 10^-4.8: the velocity curve's depth at full sensitivity (96 dB).
constexpr float kVelocityRange = -11.0524f;
// Stage times are read on the longest curve.
constexpr float kLongestTime = 100.0f;

} // namespace

// ---------------------------------------------------------------------------
// EnvelopeParams

EnvelopeParams::EnvelopeParams()
{
    const float initial[StageCount][4] = {
        {0.0f, 0.0f, 0.5f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}, {0.5f, 0.0f, 0.0f, 0.5f},
        {0.0f, 0.0f, 0.0f, 0.0f}, {0.1f, 0.0f, 0.0f, 0.0f}, {0.05f, 0.0f, 0.0f, 0.0f},
    };
    for (int s = 0; s < StageCount; ++s) {
        stages[s].time = initial[s][0];
        stages[s].velocityToTime = initial[s][1];
        stages[s].curve = initial[s][2];
        stages[s].level = initial[s][3];
    }
    velocityFloor = std::exp(velocityDepth.get());
}

EnvelopeParams::~EnvelopeParams() = default;

void EnvelopeParams::setParameter(int index, float x)
{
    if (std::isnan(x)) {
        changed();
        return;
    }
    x = qel::clamp01(x);
    // Velocity and key amounts are bipolar: 0.5 is none.
    const float bipolar = 1.0f - 2.0f * x;
    switch (index) {
    case StartLevel: startLevel = x * x; break;
    case AttackTime: stages[Attack].time = x; break;
    case AttackVelocity: stages[Attack].velocityToTime = bipolar; break;
    case AttackCurve: stages[Attack].curve = x; break;
    case AttackLevel: stages[Attack].level = x * x; break;
    case HoldTime: stages[Hold].time = x; break;
    case HoldVelocity: stages[Hold].velocityToTime = bipolar; break;
    case HoldCurve: stages[Hold].curve = x; break;
    case HoldLevel: stages[Hold].level = x * x; break;
    case DecayTime: stages[Decay].time = x; break;
    case DecayVelocity: stages[Decay].velocityToTime = bipolar; break;
    case DecayCurve: stages[Decay].curve = x; break;
    // Stored unsquared, unlike the other levels, because stageTarget adds the velocity amount
    // before it squares.
    case SustainLevel: sustainLevel = x; break;
    case SustainVelocity: sustainVelocity = bipolar; break;
    case ReleaseTime: stages[Release].time = x; break;
    case ReleaseVelocity: stages[Release].velocityToTime = bipolar; break;
    case ReleaseCurve: stages[Release].curve = x; break;
    case ReleaseKeyToTime: releaseKeyToTime = bipolar; break;
    case KeyToTime: keyToTime = bipolar; break;
    case VelocitySensitivity: {
        // A sensitivity of 0.5 gives -11.0524 x 0.25 = -2.7631, a floor of about 0.0631. Depth and
        // floor must be stored as a pair.
        const float depth = kVelocityRange * x * x;
        velocityDepth = depth;
        velocityFloor = std::exp(depth);
        break;
    }
    case VelocityCurveIndex: velocityCurve = int32_t(5.9f * x); break;
    case TempoSync: tempoSync = x >= 0.5f; break;
    case FastReleaseTime: stages[FastRelease].time = 0.5f * x; break;
    default: break;
    }
    changed();
}

void EnvelopeParams::setSampleRate(float ticksPerSecond)
{
    if (ticksPerSecond > 0.0f && std::isfinite(ticksPerSecond))
        sampleRate = ticksPerSecond;
    changed();
}

void EnvelopeParams::setTempoFactor(float factor)
{
    if (factor > 0.0f && std::isfinite(factor))
        tempoFactor = factor;
    changed();
}

void EnvelopeParams::setMinimumTime(float x)
{
    minimumTime = std::isnan(x) ? 0.0f : x;
}

// ---------------------------------------------------------------------------
// EnvelopeGenerator

float EnvelopeGenerator::trigger(const EnvelopeParams* settings, float velocity, float key)
{
    params = settings;
    // The count is read before the settings, so a change that arrives during trigger still looks
    // new to the next update.
    seenChangeCount = settings->changeCount();
    const float v = qel::clamp01(velocity);
    velocityOffset = v - 1.0f;
    float c = 0.0f;
    switch (settings->velocityCurve.get()) {
    case EnvelopeParams::Inverse: c = 1.0f - v * v; break;
    case EnvelopeParams::Linear: c = v; break;
    case EnvelopeParams::Normal: c = v * (v + 1.0f) * 0.5f; break;
    case EnvelopeParams::Squared: c = v * v; break;
    case EnvelopeParams::Cubed: c = v * v * v; break;
    default: break;
    }
    if (settings->velocityCurve.get() == EnvelopeParams::Decibels)
        velocityLevel = std::exp((1.0f - v) * settings->velocityDepth.get());
    else
        velocityLevel = c + (1.0f - c) * settings->velocityFloor.get();
    oneShot = false;
    timeScale = std::exp(settings->keyToTime.get() * key);
    keyPosition = key;
    gate = 1.0f;
    // enterStage takes the segment's start from target, so the start level is put there first;
    // velocityLevel and timeScale must also be set by then.
    target = settings->startLevel.get() * velocityLevel;
    span = 0.0f;
    phase = 1.0f;
    enterStage(EnvelopeParams::Attack);
    return output();
}

float EnvelopeGenerator::duration(int s)
{
    const EnvelopeParams::StageSettings& st = params->stages[s];
    // velocityOffset is 0 or less, so a positive amount shortens the stage for soft notes: time
    // 0.5, amount 0.4 and velocity 0.5 give 0.5 - 0.2 = 0.3.
    float a = velocityOffset * st.velocityToTime.get() + st.time.get() + stageTimeOffset[s];
    // The lower bound applies to one computation only.
    a = std::max(a, params->minimumTime.exchange(0.0f));
    a = std::min(a, 1.0f);
    float d = K7EnvelopeTime::seconds(a, kLongestTime) * params->sampleRate.get() * timeScale;
    if (params->tempoSync.get())
        d *= params->tempoFactor.get();
    return std::isfinite(d) ? d : 1.0f;
}

float EnvelopeGenerator::stageTarget(int s) const
{
    float level;
    if (s == EnvelopeParams::Decay) {
        const float u = qel::clamp01(params->sustainLevel.get() + params->sustainVelocity.get() * velocityOffset);
        level = u * u;
    } else {
        level = params->stages[s].level.get();
    }
    return level * velocityLevel;
}

void EnvelopeGenerator::setSegment(float d, float curve)
{
    const float k = 2.0f * (0.5f - curve);
    // The straight band includes its ends (curve 0.475 and 0.525), which
    // float arithmetic puts a hair outside 0.05.
    if (std::fabs(k) <= 0.05f + 1e-6f) {
        multiplier = 1.0f;
        increment = -1.0f / d;
        return;
    }
    // phase runs from 1 to exactly 0 in d ticks: with m = e^(g/d) the
    // fixed point of phase' = m phase + inc is -1 / (e^-g - 1), and
    // m^d = e^g closes the gap.
    const float g = -kCurveRange * k;
    // Curve 0 over 100 ticks gives g = -9.21 and a multiplier of about 0.912, so the first tick
    // covers nearly 9% of the way where a straight segment covers 1%.
    multiplier = std::exp(g / d);
    increment = (multiplier - 1.0f) / (std::exp(-g) - 1.0f);
}

void EnvelopeGenerator::retime(int s)
{
    // phase is kept, so a changed time alters only the speed of what is left: half way through, a
    // straight segment set to 200 ticks needs about 100 more.
    setSegment(std::max(duration(s), 1.0f), params->stages[s].curve.get());
}

void EnvelopeGenerator::enterStage(int s)
{
    using P = EnvelopeParams;
    stage = s;
    if (s <= P::Decay) {
        if (s == P::Hold) {
            const P::StageSettings& hold = params->stages[P::Hold];
            // A hold without time is skipped altogether: target still has the attack level, and
            // the decay starts from there without visiting the hold level.
            if (velocityOffset * hold.velocityToTime.get() + hold.time.get() + stageTimeOffset[P::Hold] <= 0.0f)
                stage = s = P::Decay;
        }
        float start = target;
        const float end = stageTarget(s);
        target = end;
        float d = duration(s);
        if (d < 1.0f) {
            // A stage shorter than a tick ends at the next one; an attack
            // that short starts most of the way up already.
            if (s == P::Attack)
                start += (1.0f - d) * (1.0f - d) * (end - start);
            // Just under one tick, so that the next tick brings a straight phase to about -0.001
            // and ends the stage; with exactly 1 it would stop at 0 and last another tick.
            d = 0.999f;
        }
        span = start - end;
        phase = 1.0f;
        setSegment(d, params->stages[s].curve.get());
        return;
    }
    if (s == P::Sustain) {
        // A decay to 0 has nothing to hold, so the envelope can finish without waiting for a
        // note-off.
        if (oneShot || target <= 0.0f) {
            enterStage(P::Release);
            return;
        }
        span = 0.0f;
        phase = 1.0f;
        multiplier = 1.0f;
        increment = 0.0f;
        return;
    }
    if (s == P::Release || s == P::FastRelease) {
        gate = 0.0f;
        // Coming from tick, phase can be below 0; at 0 the output is exactly the old target.
        phase = std::max(phase, 0.0f);
        const float level = output();
        if (!(level > 0.0f)) {
            enterStage(P::Finished);
            return;
        }
        target = 0.0f;
        span = level;
        phase = 1.0f;
        // From here the release's own key scaling replaces keyToTime; it must be in place before
        // retime reads timeScale.
        timeScale = std::exp(params->releaseKeyToTime.get() * keyPosition);
        retime(s);
        return;
    }
    stage = P::Finished;
    target = 0.0f;
    span = 0.0f;
    phase = 1.0f;
    multiplier = 1.0f;
    increment = 0.0f;
}

float EnvelopeGenerator::tick()
{
    phase = multiplier * phase + increment;
    // An ended Release steps into FastRelease, which finds the output at 0 and goes straight on to
    // Finished.
    if (phase < 0.0f)
        enterStage(stage + 1);
    return output();
}

void EnvelopeGenerator::release(bool fast)
{
    if (!params || (oneShot && !fast))
        return;
    stageTimeOffset[EnvelopeParams::FastRelease] = 0.0f;
    enterStage(fast ? EnvelopeParams::FastRelease : EnvelopeParams::Release);
}

void EnvelopeGenerator::update()
{
    using P = EnvelopeParams;
    if (!params)
        return;
    const int32_t count = params->changeCount();
    if (count == seenChangeCount)
        return;
    seenChangeCount = count;
    switch (stage) {
    case P::Attack:
        retime(P::Attack);
        break;
    case P::Hold:
    case P::Decay: {
        const float end = stageTarget(stage);
        if (end != target) {
            // span is taken from the old output before target changes; with phase back at 1 the
            // output stays where it was, and the segment runs its full duration again to the new
            // level.
            span = output() - end;
            target = end;
            phase = 1.0f;
        }
        retime(stage);
        break;
    }
    case P::Sustain: {
        // A new sustain level is reached over the decay time.
        const float end = stageTarget(P::Decay);
        if (end == target)
            break;
        // Back in Decay, the segment's end leads through Sustain again, or on to the release if
        // the new level is 0.
        stage = P::Decay;
        span = output() - end;
        target = end;
        phase = 1.0f;
        retime(P::Decay);
        break;
    }
    case P::Release:
        retime(P::Release);
        break;
    default:
        break;
    }
}

void EnvelopeGenerator::forceUpdate()
{
    // Makes the counts differ even when no setting changed; update then stores the real count
    // again.
    --seenChangeCount;
    update();
}

void EnvelopeGenerator::reset()
{
    enterStage(EnvelopeParams::Finished);
    velocityLevel = 0.0f;
    timeScale = 0.0f;
    velocityOffset = 0.0f;
    seenChangeCount = 0;
}
