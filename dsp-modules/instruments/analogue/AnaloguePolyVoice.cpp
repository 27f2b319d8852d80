/*
 * Plays one note of the polysynth and adds it to the caller's stereo buffers. A note begins with
 * start, which resets the signal state and copies the module's current values; render then
 * produces sound sample by sample and calls controlTick about once per millisecond to turn
 * envelopes, LFOs and smoothed parameters into targets and per-sample steps. The signal runs from
 * the oscillators through mixer, drive, a four-stage lowpass, a resonance stage, amplitude and
 * shaper to the doubling delay and the panning. After release the envelopes die away, while stop
 * makes render only fade out the last output sample.
 */
#include "analogue/AnaloguePolyVoice.h"

#include "analogue/AnaloguePoly.h"

#include "K7Base/k7Random.h"
#include "K7Midi/K7MidiEvents.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kSemitone = 0.057762265f; // ln 2 / 12
constexpr float kTwoPi = 6.283185307f;
// A linear level of -120 dB, below which a signal counts as finished.
constexpr float kSilence = 1e-6f;
// Phase advance per sample, that is frequency divided by sample rate. The cap of 0.15 is 6615 Hz
// at 44100 Hz and holds however far the pitch modulation adds up.
constexpr float kLargestIncrement = 0.15f;
constexpr float kShapeLow = -1.0f;
constexpr float kShapeHigh = 1.99f;
// The shaper's cubic: slope 0 at the clip threshold 0.4 (1 / (3 x 0.16)).
constexpr float kShaperCubic = 2.0833333f;

float clampShape(float s)
{
    return s < kShapeLow ? kShapeLow : s > kShapeHigh ? kShapeHigh : s;
}

// The resonance stage's soft limit.
float saturate(float v)
{
    // Inside the limits the curve is c - c x c x c / 3. Its slope is 0 at 1, so it meets the flat
    // part without a corner, and the output stays within 2/3 on both sides.
    const float c = v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;
    return c - c * c * c * (1.0f / 3.0f);
}

// Moves a smoothed copy towards its value by c, snapping within 1e-6.
void follow(float& copy, float value, float c)
{
    if (std::fabs(value - copy) < 1e-6f)
        copy = value;
    else
        copy += (value - copy) * c;
}

// Smoothing by a fraction of the distance comes ever closer without a clean end. This finishes the
// approach once the rest is negligible.
void snapNear(float& copy, float value)
{
    if (std::fabs(value - copy) < 1e-6f)
        copy = value;
}

} // namespace

// ---------------------------------------------------------------------------
// Note events

void AnaloguePolyVoice::start(AnaloguePoly& module, const K7NoteHead& head, const AnalogueExpression& expression,
                              int glideFrom)
{
    const AnaloguePolyValues& v = module.values();
    const float fs = module.rate();

    // stop fades out from these two, so a leftover of the previous note must not remain.
    lastLeft = 0.0f;
    lastRight = 0.0f;
    pitchFactor = 1.0f;
    age = -1;
    key = head.key;
    note = head.key + AnaloguePoly::KeyOffset;
    firstTick = true;
    // One control tick in samples: 44 at 44100 Hz. At least 1, since the next line divides by it.
    samplesPerTick = std::max(1, int(fs * 0.001f));
    tickFactor = 1.0f / float(samplesPerTick);
    // render counts down before it tests, so a 1 makes the first tick run ahead of the first
    // sample.
    tickCountdown = 1;
    oscCountdown = 1;
    // Mixer levels cover a fifth of their remaining distance per tick.
    rampFactor = 0.2f * tickFactor;
    fastFade = module.fastFadeFactor();

    doubling = v.doubling;
    // An offset in log frequency: 1 leaves the cutoff alone, 0 lowers it by 3, a factor of about
    // 0.05.
    filterOffset = 3.0f * expression.filter - 3.0f;
    eventPan = expression.pan;
    // Per-tick factor of an extra decay. A decay of 1 or more switches it off; 0.5 gives about
    // 0.9953 per tick and 0 about 0.93.
    decayFactor = expression.decay < 1.0f ? std::exp(-0.0003f * std::exp(5.5f - 5.5f * expression.decay)) : 1.0f;
    decayMultiplier = 1.0f;

    // The smoothed copies begin at the present values, so a new note doesn't slide in from the
    // settings the voice last played with.
    osc1ShapeCopy = v.osc1Shape;
    osc2ShapeCopy = v.osc2Shape;
    osc1EnvShapeCopy = v.osc1EnvShape;
    osc2EnvShapeCopy = v.osc2EnvShape;
    osc1PitchCopy = v.osc1Pitch;
    osc2PitchCopy = v.osc2Pitch;
    lfo1DepthCopy = v.lfo1Depth;
    mod1DepthCopy = v.mod1Depth;
    mod2DepthCopy = v.mod2Depth;
    audioRateDepth = mod1DepthCopy * 0.125f;
    cutoffCopy = v.cutoff;
    filterEnvelopeCopy = v.filterEnvelope;
    keytrackCopy = v.keytrack;
    slopeCopy = v.slope;
    driveGainCopy = v.driveGain;
    driveOffsetCopy = v.driveOffset;
    ampShapeCopy = v.ampShape;
    widthCopy = v.width;
    osc1Quad = v.osc1Quad;
    osc2Quad = v.osc2Quad;
    osc2Low = v.osc2Low;

    osc1.reset();
    osc1x4.reset();
    osc2.reset();
    osc2x4.reset();
    for (int i = 0; i < 4; ++i) {
        tickIncrement1[i] = increment1[i] = 0.5f;
        tickIncrement2[i] = increment2[i] = 0.5f;
    }
    lastSource = 0.0f;
    previousSource = 0.0f;

    const float offset = doubling ? float(v.doublingOffset) : 0.0f;
    const float transposeAndTune = float(head.keyOffset) + head.pitchOffset;
    // Pitches are natural logs relative to note 60: twelve semitones above it give 12 x kSemitone
    // = 0.693, which is ln 2.
    targetPitch = (transposeAndTune + float(note) - 60.0f + offset) * kSemitone;
    // glideFrom is on the same scale as note, with KeyOffset already included. A negative value
    // means no glide, and the pitch starts on its target.
    currentPitch = glideFrom >= 0 ? (transposeAndTune + float(glideFrom) - 60.0f + offset) * kSemitone : targetPitch;

    drive.set(0.5f, 0.0f);
    bend = v.pitchOffset;
    level[0] = v.osc1Level;
    level[1] = v.osc2Level;
    level[2] = v.ringLevel;
    for (float& s : levelStep)
        s = 0.0f;
    mixLowpass = 0.0f;
    // One-pole factors are divided by the sample rate to keep their corner at the same frequency;
    // 3000 radians per second is about 477 Hz.
    mixFactor = 3000.0f / fs;
    for (float& s : stage)
        s = 0.0f;
    band = 0.0f;
    low = 0.0f;
    k = kTarget = kStep = 0.0f;
    c2 = c2Target = 1.0f;
    c2Step = 0.0f;
    shaper.set(0.4f, -0.1f);
    shaperLowpass = 0.0f;
    shaperFactor = 4398.23f / fs;
    dc = 0.0f;
    dcFactor = 100.0f / fs;
    amp = ampTarget = ampStep = 0.0f;

    // The attack aims at 1.5 although the peak is 1. An exponential approach would not arrive at
    // its own target, but it crosses 1 after about 1.1 time constants, where controlTick starts
    // the decay.
    for (Envelope& e : env) {
        e.value = 1e-6f;
        e.peak = 1.0f;
        e.target = 1.5f;
        e.stage = 0;
    }
    const float velocity = float(head.velocity);
    // Log-frequency offset for the filter: 0 at velocity 127, -5 at velocity 0.
    velocityOffset = 5.0f * velocity / 127.0f - 5.0f;
    // A curve that reaches 1 at full velocity: 127 gives u = 0.618 and 0.618 x 1.618 = 1. Velocity
    // 64 gives about 0.41.
    const float u = 0.0048664f * velocity;
    velocityCurve = u * (1.0f + u);

    const float startLevel = v.env3Start;
    env3 = startLevel * std::fabs(startLevel);
    env3Stage = v.env3StartTime > 0.0f ? 0 : 1;
    env3Phase = 0.0f;
    env3AtRelease = 0.0f;
    env3Destination = v.env3Destination;
    for (float& s : env3Slots)
        s = 0.0f;

    ring = nullptr;
    ringSlot = -1;
    if (doubling) {
        // A voice that finds no ring free plays undoubled.
        ring = module.borrowRing(ringSlot);
        doubling = ring != nullptr;
    }
    readRate = v.doublingRate;
    writeIndex = 0;
    readHead = 0.0f;
    secondHead = 0.0f;
    crossfading = false;
    fade = 0.0f;
    setDoublingWindow(module, head);

    // Needs velocityCurve, so it has to follow the velocity lines above.
    setAmpLevel(module);
    eventLevel = head.gain;
    for (float& s : slots)
        s = 0.0f;
    tickPan = eventPan;
    startLfo(module, 0);
    startLfo(module, 1);
}

void AnaloguePolyVoice::setAmpLevel(const AnaloguePoly& module)
{
    // velocityToAmp blends between a fixed level and the velocity curve. At 0.5 and velocity 64
    // the level is multiplied by 0.5 + 0.5 x 0.41 = 0.70.
    const float va = module.values().velocityToAmp;
    ampLevelCopy = module.values().ampLevel * (1.0f - va + va * velocityCurve);
}

// Chooses how far the delayed copy may lag before it jumps. The window starts as four periods of
// the note and is doubled or halved into its limits. A 440 Hz reference at 44100 Hz gives 401
// samples, below the lower limit of 500, so 802. The jump is half of that, four whole periods,
// which keeps both heads in phase during the crossfade.
void AnaloguePolyVoice::setDoublingWindow(const AnaloguePoly& module, const K7NoteHead& head)
{
    const float fs = module.rate();
    const float offset = float(module.values().doublingOffset);
    const float reference =
        27.5f * std::exp2((float(head.keyOffset) + float(note) - 9.0f + head.pitchOffset - offset) / 12.0f);
    // A reference of 0 or infinity would make w infinite or 0, and one of the two loops below
    // would then run forever.
    float w = reference > 0.0f && std::isfinite(reference) ? 4.0f * fs / reference : 1000.0f;
    const float shortest = 500.0f * fs / 44100.0f;
    // The window stays within half the ring at any rate.
    const float longest = std::min(4000.0f * fs / 44100.0f, 0.5f * float(RingLength));
    while (w < shortest)
        w *= 2.0f;
    // Runs last, so the upper limit wins if the two conflict.
    while (w > longest)
        w *= 0.5f;
    window = w;
    jump = 0.5f * w;
    // A crossfade takes a quarter of a second at any sample rate.
    fadeStep = 4.0f / fs;
}

void AnaloguePolyVoice::startLfo(const AnaloguePoly& module, int which)
{
    const AnaloguePolyValues::Lfo& values = module.values().lfo[which];
    const AnaloguePoly::LfoClock& clock = module.lfoClock(which);
    Lfo& l = lfo[which];
    l.synced = values.synced;
    l.drift = values.drift;
    // The module's clocks run from 0 to 2, the voice's phase from -1 to 1. A voice picks up the
    // running clock rather than starting its LFO at a fixed point; drift takes precedence over
    // sync.
    l.phase = (l.synced && !l.drift ? module.syncedPhase(which) : clock.phase) - 1.0f;
    l.output = 0.0f;
    l.driftLeft = clock.left;
    l.driftSteps = values.driftSteps;
    l.driftTarget = clock.target;
    l.driftPrevious = clock.previous;
    l.driftCounter = clock.counter;
    const float d = values.fade;
    // Above the middle the LFO fades in, over up to 20 seconds: 0.75 gives 10 seconds, so 0.0001
    // per tick.
    if (d > 0.505f) {
        l.fade = 0.0f;
        l.fadeTarget = 1.0f;
        l.fadeStep = std::min(1.0f, 0.001f / ((d - 0.5f) * 2.0f * 20.0f));
        l.fading = true;
    } else if (d < 0.495f) {
        // Below the middle the LFO fades out over 4 x d x d x time seconds: 0.25 gives 2.5 seconds
        // for the first LFO and 5 for the second. At d = 0 the division is avoided and one tick
        // ends the fade.
        l.fade = 1.0f;
        l.fadeTarget = 0.0f;
        const float time = which == 0 ? 10.0f : 20.0f;
        l.fadeStep = d > 0.0f ? std::max(-1.0f, -0.001f / (4.0f * d * d * time)) : -1.0f;
        l.fading = true;
    } else {
        // The narrow zone around 0.5 keeps the full depth, so a knob near its middle causes no
        // slow fade.
        l.fade = 1.0f;
        l.fadeTarget = 1.0f;
        l.fadeStep = 0.0f;
        l.fading = false;
    }
}

// Gives a sounding voice a new key without touching oscillators, filter or envelope values.
// currentPitch is left alone as well, so controlTick glides to the new target from wherever the
// pitch is.
void AnaloguePolyVoice::retrigger(AnaloguePoly& module, const K7NoteHead& head)
{
    const AnaloguePolyValues& v = module.values();
    key = head.key;
    note = head.key + AnaloguePoly::KeyOffset;
    age = 0;
    pitchFactor = 1.0f;
    samplesPerTick = std::max(1, int(module.rate() * 0.001f));
    tickFactor = 1.0f / float(samplesPerTick);
    tickCountdown = 1;
    oscCountdown = 1;
    rampFactor = 0.2f * tickFactor;
    const float offset = doubling ? float(v.doublingOffset) : 0.0f;
    targetPitch = (float(head.keyOffset) + head.pitchOffset + float(note) - 60.0f + offset) * kSemitone;
    bend = v.pitchOffset;
    const float velocity = float(head.velocity);
    velocityOffset = 5.0f * velocity / 127.0f - 2.5f;
    const float u = 0.0048664f * velocity;
    velocityCurve = u * (1.0f + u);
    if (doubling)
        setDoublingWindow(module, head);
    setAmpLevel(module);
    state = Playing;
}

void AnaloguePolyVoice::release()
{
    if (state <= Stopped)
        return;
    // Stage 2 selects the release factor. The target of 0 also tells render to stop refreshing the
    // sustain level.
    for (Envelope& e : env) {
        e.target = 0.0f;
        e.stage = 2;
    }
    // The second slope starts at phase 0, where its curve is 0, and is added to the level held
    // here, so env 3 continues without a step.
    env3Phase = 0.0f;
    env3AtRelease = env3;
    env3Stage = 2;
    state = Released;
}

// Leaves lastLeft and lastRight as they are, because render fades from them instead of cutting the
// sound off.
void AnaloguePolyVoice::stop(float fastFadeFactor)
{
    state = Stopped;
    age = 99999999;
    fastFade = fastFadeFactor;
}

// Moves only the LFOs that follow the tempo; free and drifting ones keep their own course.
void AnaloguePolyVoice::resyncLfos(const AnaloguePoly& module)
{
    for (int i = 0; i < 2; ++i) {
        if (lfo[i].synced && !lfo[i].drift)
            lfo[i].phase = module.syncedPhase(i) - 1.0f;
    }
}

// ---------------------------------------------------------------------------
// The control tick

void AnaloguePolyVoice::controlTick(AnaloguePoly& module)
{
    // The order of the steps matters: env 3 changes the LFO rates, the LFOs fill the modulation
    // slots, and the slots feed pitch, shape, filter and amplitude further down.
    const AnaloguePolyValues& v = module.values();
    // Serves twice: as smoothing fraction per tick, and as divisor for ramps that reach their
    // target after one tick's worth of samples.
    const float c = tickFactor;
    const float fs = module.rate();

    // 1. Depth fades.
    for (Lfo& l : lfo) {
        if (l.fading) {
            l.fade += l.fadeStep;
            // With less than one step left, the fade lands exactly on its target instead of
            // passing it.
            if (std::fabs(l.fade - l.fadeTarget) < std::fabs(l.fadeStep)) {
                l.fade = l.fadeTarget;
                l.fading = false;
            }
        } else {
            l.fade = l.fadeTarget;
        }
    }

    // 2. Envelopes 1 and 2.
    for (int i = 0; i < 2; ++i) {
        Envelope& e = env[i];
        e.value += (e.target - e.value) * module.envelopeFactor(i, e.stage);
        // End of the attack. The peak is raised out of reach so that this branch runs once, and
        // render recognises the later stages by a peak above 1.
        if (e.value > e.peak) {
            e.value = e.peak;
            e.stage = 1;
            e.peak = 999.9f;
            e.target = module.envelopeSustain(i);
        }
    }

    // 3. The note's own decay.
    decayMultiplier *= decayFactor;

    // 4. Env 3.
    if (env3Stage == 0) {
        const float t0 = v.env3StartTime;
        if (t0 > 0.0f) {
            env3Phase += 1.0f / t0;
            const float start = v.env3Start;
            // A tick is about a millisecond, so the phase reaches 1 after the start time. The two
            // halves meet at phase 0.5, where 1 / (1 + 5) and 0.5 / 3 are both 1/6, and the second
            // falls to 0 at phase 1.
            env3 = start * (env3Phase < 0.5f ? 1.0f / (1.0f + 10.0f * env3Phase) : (1.0f - env3Phase) / 3.0f);
        }
        // A start time turned to 0 mid-segment ends the segment at once.
        if (!(t0 > 0.0f) || env3Phase >= 1.0f) {
            env3Phase = 0.0f;
            env3Stage = 1;
        }
    } else if (env3Stage == 1) {
        const float t1 = v.env3Slope1Time;
        // Times from 30000 up mean no slope, and env 3 rests at 0.
        if (t1 < 30000.0f) {
            const float sign = v.env3Slope1Falling ? -1.0f : 1.0f;
            env3 = sign * 0.075f * (std::exp(env3Phase) - 1.0f);
            // Holding the phase near 20 keeps the exponential finite on long notes.
            if (std::fabs(env3Phase) < 20.0f)
                env3Phase += 1.0f / t1;
        } else {
            env3 = 0.0f;
        }
    } else {
        const float t2 = v.env3Slope2Time;
        // With a time of 10000 or more, env 3 stays at the level it had on release.
        if (t2 < 10000.0f) {
            const float sign = v.env3Slope2Falling ? -1.0f : 1.0f;
            env3 = sign * 0.075f * (std::exp(env3Phase) - 1.0f) + env3AtRelease;
            if (std::fabs(env3Phase) < 20.0f)
                env3Phase += 1.0f / t2;
        }
    }
    for (float& s : env3Slots)
        s = 0.0f;
    // The destination was read in start, so a change applies from the next start. The pitch cases
    // are in log units: env 3 at 0.173 gives 0.693, one octave.
    switch (env3Destination) {
    case 1:
        env3Slots[E3Pitch] = 4.0f * env3;
        break;
    case 2:
        env3Slots[E3Osc2Pitch] = 4.0f * env3;
        break;
    case 3:
        env3Slots[E3Lfo1Rate] = env3;
        break;
    case 4:
        env3Slots[E3Lfo2Rate] = env3;
        break;
    case 5:
        env3Slots[E3QuadDetune] = 2.0f * env3;
        break;
    case 6:
        env3Slots[E3Osc1Shape] = 2.0f * env3;
        break;
    case 7:
        env3Slots[E3Osc2Shape] = 2.0f * env3;
        break;
    case 8:
    case 9:
    case 10:
        // The mixer squares e + 1, which would grow again below -1, so the value stops there. The
        // three volume slots must follow one another for this index to work.
        env3Slots[E3Osc1Volume + env3Destination - 8] = std::max(env3, -1.0f);
        break;
    default:
        break;
    }

    // 5. LFOs.
    for (int i = 0; i < 2; ++i) {
        Lfo& l = lfo[i];
        // Env 3 can grow far beyond the knob's range, hence the clamp.
        const float r = std::clamp(float(v.lfo[i].rate) + env3Slots[E3Lfo1Rate + i], 0.0f, 1.0f);
        if (l.drift) {
            const float u = 1.0f - r;
            // Ticks per drift segment, on a cubic curve: at 44100 Hz 520 for r = 0, 82 for 0.5 and
            // 20 for 1. The constant 20 also keeps the division below away from 0.
            l.driftSteps = int(fs * 500.0f / 44100.0f * u * u * u + 20.0f);
            if (l.driftLeft <= 0) {
                l.driftLeft = l.driftSteps;
                // The old target becomes the new starting point, so the drift bends but doesn't
                // jump.
                l.driftPrevious = l.driftTarget;
                l.driftTarget = AnaloguePoly::driftTarget(l.driftCounter);
                l.driftCounter += 1.0f;
            }
            --l.driftLeft;
            const float steps = float(l.driftSteps);
            const float at = l.driftPrevious + (steps - float(l.driftLeft)) / steps * (l.driftTarget - l.driftPrevious);
            l.output = 2.0f * (at - 0.5f);
        } else {
            float increment;
            if (l.synced) {
                const float length = noteLengthAt(r);
                // A cycle spans 2 in phase, hence the factor 2. At 120 beats per minute and a
                // length of 1 beat this is 4 / fs, a cycle of half a second.
                increment = 2.0f * module.tempo() / (60.0f * length * fs);
            } else {
                increment = 2.0f * (0.01f + 19.99f * r * r) / fs;
            }
            // A parabola in place of a sine: 0 at phases -1, 0 and 1, with peaks of 1 at 0.5 and
            // -1 at -0.5.
            l.output = 4.0f * l.phase * (1.0f - std::fabs(l.phase));
            l.phase += float(samplesPerTick) * increment;
            if (l.phase > 1.0f)
                l.phase -= 2.0f;
        }
    }

    // 6. - 8. The modulation accumulator.
    lfo1DepthCopy += (v.lfo1Depth - lfo1DepthCopy) * c;
    for (float& s : slots)
        s = 0.0f;
    const int lfo1Destination = v.lfo1Destination;
    const float lfo1Scale = v.lfo1Scale;
    // When LFO 1 works on the level, the steady part shrinks as the depth rises, making room for
    // the LFO's swing added below.
    slots[SlotLevel] = lfo1Destination == SlotLevel ? (1.0f - lfo1DepthCopy) * eventLevel : eventLevel;
    if (lfo1Destination == SlotPan)
        tickPan = std::clamp(eventPan + 0.7f * lfo1Scale * lfo[0].output * lfo1DepthCopy, 0.0f, 1.0f);
    else
        tickPan = eventPan;
    // The clamps keep the index inside the array. Slot 0 takes the modulation that goes nowhere.
    slots[std::clamp(lfo1Destination, 0, SlotCount - 1)] += lfo1Scale * lfo[0].output * lfo1DepthCopy * lfo[0].fade;
    const int source = v.mod1Source;
    // Oscillator sources count as 0 here, since render applies them sample by sample.
    const float sourceValue = source == 1 ? env[0].value : source == 2 ? env[1].value : 0.0f;
    slots[std::clamp(int(v.mod1Destination), 0, SlotCount - 1)] += sourceValue * mod1DepthCopy;
    slots[std::clamp(int(v.mod2Destination), 0, SlotCount - 1)] += mod2DepthCopy * lfo[1].output * lfo[1].fade;
    mod1DepthCopy += (v.mod1Depth - mod1DepthCopy) * c;
    mod2DepthCopy += (v.mod2Depth - mod2DepthCopy) * c;
    audioRateDepth = mod1DepthCopy * 0.125f;

    // 9. Glide while held; the bend follows the module.
    if (state > Released)
        currentPitch += (targetPitch - currentPitch) * v.glide;
    bend += 2.0f * c * (v.pitchOffset - bend);

    // 10. Pitches.
    osc1PitchCopy += (v.osc1Pitch - osc1PitchCopy) * c;
    osc2PitchCopy += (v.osc2Pitch - osc2PitchCopy) * c;
    const float p1 = osc1PitchCopy + bend + slots[SlotPitch] + slots[SlotOsc1Pitch] + currentPitch + env3Slots[E3Pitch];
    // In its low range oscillator 2 leaves out the key's pitch but still follows bend and
    // modulation.
    const float p2 = osc2PitchCopy + bend + slots[SlotPitch] + slots[SlotOsc2Pitch] + env3Slots[E3Pitch]
                     + env3Slots[E3Osc2Pitch] + (v.osc2Low ? 0.0f : currentPitch);

    // 11. Increments, every second tick.
    if (--oscCountdown <= 0) {
        // Increments are renewed on every second tick, which halves the number of exponentials.
        oscCountdown = 2;
        const float pf = pitchFactor;
        auto increment = [pf](float pitch) { return std::min(kLargestIncrement, std::exp(pitch) * pf); };
        if (osc1Quad) {
            const float d = float(v.osc1QuadDetune) + env3Slots[E3QuadDetune] + slots[SlotQuadDetune];
            // Squaring makes the detune grow slowly at first and treats negative sums like
            // positive ones; d = 0.25 gives q = 1. The four offsets nearly cancel, so the chord of
            // oscillators stays centred on the note.
            const float q = std::clamp(8.0f * d * d + 0.5f, 0.5f, 8.5f);
            tickIncrement1[0] = increment(p1 + 0.00504f * q);
            tickIncrement1[1] = increment(p1 + 0.00752f * q);
            tickIncrement1[2] = increment(p1 - 0.00192f * q);
            tickIncrement1[3] = increment(p1 - 0.01088f * q);
        } else {
            tickIncrement1[0] = increment(p1);
        }
        const float noiseRate = v.osc2Low ? 4.0f * tickIncrement2[0] : 20000.0f / fs;
        if (osc2Quad) {
            const float q2 = std::clamp(float(v.osc2QuadDetune), 0.5f, 2.5f);
            tickIncrement2[0] = increment(p2 + 0.00604f * q2);
            tickIncrement2[1] = increment(p2 + 0.0069f * q2);
            tickIncrement2[2] = increment(p2 - 0.00127f * q2);
            tickIncrement2[3] = increment(p2 - 0.01188f * q2);
            osc2x4.setNoiseRate(noiseRate);
        } else {
            tickIncrement2[0] = increment(p2);
            osc2.setNoiseRate(noiseRate);
        }
    }

    // 12. Shapes.
    osc1ShapeCopy += (v.osc1Shape - osc1ShapeCopy) * c;
    osc2ShapeCopy += (v.osc2Shape - osc2ShapeCopy) * c;
    osc1EnvShapeCopy += (v.osc1EnvShape - osc1EnvShapeCopy) * c;
    osc2EnvShapeCopy += (v.osc2EnvShape - osc2EnvShapeCopy) * c;
    // Kept in a member because render adds audio-rate modulation on top of it for each sample.
    osc1TickShape = clampShape(osc1ShapeCopy + osc1EnvShapeCopy * env[0].value + slots[SlotOsc1Shape]
                               + env3Slots[E3Osc1Shape]);
    const float shape2 = clampShape(osc2ShapeCopy + osc2EnvShapeCopy * env[0].value + env3Slots[E3Osc2Shape]
                                    + slots[SlotOsc2Shape]);
    if (osc1Quad)
        osc1x4.shape(osc1TickShape);
    else
        osc1.shape(osc1TickShape);
    if (osc2Quad)
        osc2x4.shape(shape2);
    else
        osc2.shape(shape2);

    // 13. Mixer levels.
    const float mixerLevels[3] = {v.osc1Level, v.osc2Level, v.ringLevel};
    for (int i = 0; i < 3; ++i) {
        const float e = env3Slots[E3Osc1Volume + i];
        const float m = mixerLevels[i];
        // Positive env 3 adds its square to the knob's level, negative env 3 scales the level
        // down: m = 0.8 with e = -0.5 gives 0.8 x 0.25 = 0.2. Both forms give m at e = 0.
        const float target = std::clamp(e > 0.0f ? e * e + m + 1e-8f : m * (e + 1.0f) * (e + 1.0f) + 1e-8f, 0.0f, 2.0f);
        // The first tick sets the levels directly, so the note's onset isn't softened by a ramp.
        if (firstTick || std::fabs(target - level[i]) <= 0.0001f) {
            level[i] = target;
            levelStep[i] = 0.0f;
        } else {
            levelStep[i] = (target - level[i]) * rampFactor;
        }
    }

    // 14. Drive and filter copies.
    follow(driveGainCopy, v.driveGain, c);
    follow(driveOffsetCopy, v.driveOffset, c);
    widthCopy += (v.width - widthCopy) * c;
    cutoffCopy += (v.cutoff - cutoffCopy) * c;
    filterEnvelopeCopy += (v.filterEnvelope - filterEnvelopeCopy) * c;
    keytrackCopy += (v.keytrack - keytrackCopy) * c;

    // 15. Filter coefficients.
    const float logOmega = cutoffCopy + keytrackCopy * currentPitch + env[0].value * filterEnvelopeCopy
                           + slots[SlotFilter] + v.velocityToLpf * velocityOffset + filterOffset;
    const float g = std::exp(logOmega);
    // The two branches meet at g = 1.5, where 1.5 - 0.044 x 3.375 is 1.3515.
    kTarget = g <= 1.5f ? g - 0.044f * g * g * g : 1.3515f;
    resonance = v.resonance;
    inputGain = 0.5f * (v.resonanceInput - resonance);
    kLimit = 1.95f - 0.95f * resonance;
    kTarget = std::min(kTarget, kLimit);
    // Resonance changes without smoothing, so the running k must respect the new limit at once and
    // not only its target.
    k = std::min(k, kLimit);
    const float w = g * v.preFilter;
    // Close to 2 pi w for low cutoffs. Both branches give about 0.862 at w = 0.4, and the cap of 1
    // keeps the lowpass stages from overshooting their input.
    c2Target = std::min(1.0f, w <= 0.4f ? w * (kTwoPi + 17.2f * (w * w - w)) : 0.862f + 0.22f * (w - 0.4f));
    slopeCopy += (v.slope - slopeCopy) * c;

    // 16. Amplitude.
    const float va = v.velocityToAmp;
    ampLevelCopy += (v.ampLevel * (1.0f - va + va * velocityCurve) - ampLevelCopy) * c;
    // A strong LFO can push the level slot below 0, which would invert the signal, so it is cut
    // off there.
    ampTarget = ampLevelCopy * std::max(slots[SlotLevel], 0.0f) * env[1].value * decayMultiplier;
    if (ampTarget < kSilence) {
        amp = 0.0f;
        ampStep = 0.0f;
    } else {
        ampStep = (ampTarget - amp) * c;
        if (std::fabs(ampStep) < 1e-8f) {
            amp = ampTarget;
            ampStep = 0.0f;
        }
    }
    ampShapeCopy += 0.3f * c * (v.ampShape - ampShapeCopy);
    snapNear(ampShapeCopy, v.ampShape);
    setShaper();

    // 17. The first tick starts oscillator 2 and sets the filter at once.
    if (firstTick) {
        // Waits until the increments and shapes have been set above. Without the two filter lines
        // after it the note would begin with a sweep up from the reset coefficients.
        if (osc2Quad)
            osc2x4.start();
        else
            osc2.start(v.osc2Phase);
        k = kTarget;
        c2 = c2Target;
    }

    // 18. Ramps.
    kStep = (kTarget - k) * c;
    c2Step = (c2Target - c2) * c;
    for (int i = 0; i < 4; ++i) {
        increment1[i] = tickIncrement1[i];
        increment2[i] = tickIncrement2[i];
    }
    firstTick = false;
}

// Up to a shape of 0.5 the cubic has its full strength, then it falls linearly to 0 at 1; both
// branches agree at 0.5. shaperB cancels the shaper's -0.1 input bias: at silence, with s = -0.1,
// the terms 0.1 - 0.001 K + 0.001 K - 0.1 add up to 0.
void AnaloguePolyVoice::setShaper()
{
    if (ampShapeCopy > 0.5f) {
        shaperK = kShaperCubic * (2.0f - 2.0f * ampShapeCopy);
        shaperB = 0.1f - 0.001f * shaperK;
    } else {
        shaperK = kShaperCubic;
        shaperB = 0.1f - 0.0020833333f;
    }
}

float AnaloguePolyVoice::noteLengthAt(float r)
{
    // The factor 19.9 keeps r = 1 at index 19. r = 0.5 gives 9.95, so index 9 and 4/3 beats.
    return analoguepoly::noteLengths[std::clamp(int(19.9f * r), 0, 19)];
}

// ---------------------------------------------------------------------------
// Rendering

float AnaloguePolyVoice::delayed(float position) const
{
    // Linear interpolation between two neighbouring samples. Samples are stored one slot late, at
    // 1 + index, so position 0 reads the guard slot and sample 0. Callers must wrap the position
    // below RingLength first.
    const int i = int(position);
    const float f = position - float(i);
    // ring[0] is the guard slot: the copy of the last sample, read as
    // index -1.
    return (1.0f - f) * ring[i] + f * ring[i + 1];
}

// Lets the last output die away exponentially and returns false once both channels are silent.
bool AnaloguePolyVoice::renderStopped(float* left, float* right, int frames)
{
    for (int i = 0; i < frames; ++i) {
        lastLeft *= fastFade;
        lastRight *= fastFade;
        if (std::fabs(lastLeft) < kSilence && std::fabs(lastRight) < kSilence)
            return false;
        left[i] += lastLeft;
        right[i] += lastRight;
    }
    return !(std::fabs(lastLeft) < kSilence && std::fabs(lastRight) < kSilence);
}

bool AnaloguePolyVoice::render(AnaloguePoly& module, float* left, float* right, int frames)
{
    if (state == Stopped)
        return renderStopped(left, right, frames);

    const AnaloguePolyValues& v = module.values();
    ++age;
    if (std::fabs(bend) < 1e-6f)
        bend = 0.0f;
    snapNear(currentPitch, targetPitch);
    snapNear(osc1EnvShapeCopy, v.osc1EnvShape);
    snapNear(osc2EnvShapeCopy, v.osc2EnvShape);
    snapNear(osc1PitchCopy, v.osc1Pitch);
    snapNear(osc2PitchCopy, v.osc2Pitch);
    snapNear(filterEnvelopeCopy, v.filterEnvelope);
    snapNear(keytrackCopy, v.keytrack);
    snapNear(mod1DepthCopy, v.mod1Depth);
    snapNear(mod2DepthCopy, v.mod2Depth);
    snapNear(widthCopy, v.width);
    for (int i = 0; i < 2; ++i) {
        // A peak above 1 means the attack is over, a target above 0 that the note isn't released.
        // Only then does the envelope follow the sustain knob while sounding.
        if (env[i].peak > 1.0f && env[i].target > 0.0f)
            env[i].target = module.envelopeSustain(i);
    }
    setShaper();

    const bool sync = v.osc2Sync;
    // Audio-rate modulation from the previous samples of an oscillator,
    // unless its depth leaves it without effect.
    const int source = v.mod1Source;
    const int destination = v.mod1Destination;
    const bool audioRate = source >= 3 && std::fabs(v.mod1Depth) >= 0.005f;
    for (int i = 0; i < frames; ++i) {
        const float n = k7Random() - 0.5f;
        // Counting inside the sample loop makes the tick spacing independent of the block size.
        if (--tickCountdown <= 0) {
            controlTick(module);
            tickCountdown = samplesPerTick;
        }

        // Audio-rate modulation changes these local copies only, so it doesn't build up in the
        // ramped coefficients.
        float kNow = k;
        float c2Now = c2;
        if (audioRate) {
            // Starts again from the tick's increments; otherwise the factor e would multiply up
            // from sample to sample.
            for (int j = 0; j < 4; ++j) {
                increment1[j] = tickIncrement1[j];
                increment2[j] = tickIncrement2[j];
            }
            const float m = (lastSource + previousSource) * audioRateDepth;
            const float e = AnaloguePoly::tableExp(m);
            switch (destination) {
            case SlotPitch:
                for (int j = 0; j < 4; ++j) {
                    increment1[j] = std::min(kLargestIncrement, increment1[j] * e);
                    increment2[j] = std::min(kLargestIncrement, increment2[j] * e);
                }
                break;
            case SlotOsc1Pitch:
                for (float& d : increment1)
                    d = std::min(kLargestIncrement, d * e);
                break;
            case SlotOsc2Pitch:
                for (float& d : increment2)
                    d = std::min(kLargestIncrement, d * e);
                break;
            case SlotOsc1Shape:
                if (osc1Quad)
                    osc1x4.shape(clampShape(osc1TickShape + m));
                else
                    osc1.shape(clampShape(osc1TickShape + m));
                break;
            case SlotFilter:
                // The limits have to be applied again, because e can lift both coefficients above
                // them.
                kNow = std::min(k * e, kLimit);
                c2Now = std::min(c2 * e, 1.0f);
                break;
            default:
                break;
            }
        }

        // Oscillators.
        float wraps[4];
        float o1;
        if (osc1Quad) {
            o1 = osc1x4.tick(increment1, wraps);
        } else {
            float wrap;
            o1 = osc1.tick(increment1[0], wrap);
            // Oscillator 2 may run as four even when oscillator 1 is single, so the one wrap is
            // passed to all four.
            wraps[0] = wraps[1] = wraps[2] = wraps[3] = wrap;
        }
        if (!sync)
            wraps[0] = wraps[1] = wraps[2] = wraps[3] = -1.0f;
        const float o2 = osc2Quad ? osc2x4.tick(increment2, n, wraps) : osc2.tick(increment2[0], n, wraps[0]);
        previousSource = lastSource;
        lastSource = source == 4 ? o2 : o1;

        // Mixer and drive.
        level[0] += levelStep[0];
        level[1] += levelStep[1];
        level[2] += levelStep[2];
        // Expands to o2 x level 1 plus o1 x o2 x level 2, the second part being the ring
        // modulation.
        const float mix = o1 * level[0] + o2 * (level[1] + level[2] * o1);
        // The tiny constant keeps the filter state from fading into slow denormal numbers.
        mixLowpass += (mix + 1e-8f - mixLowpass) * mixFactor;
        const float d0 = mixLowpass * driveOffsetCopy;
        const float x =
            drive.process((10.0f * (mixLowpass * mixLowpass + d0) + mixLowpass) * driveGainCopy) - d0 + mix;

        // The cascade and its slope tap.
        stage[0] += (x - stage[0]) * c2Now;
        stage[1] += (stage[0] - stage[1]) * c2Now;
        stage[2] += (stage[1] - stage[2]) * c2Now;
        stage[3] += (stage[2] - stage[3]) * c2Now;
        const float taps[5] = {x, stage[0], stage[1], stage[2], stage[3]};
        // The slope picks a point between two taps: 2.5 lies halfway between stage[1] and
        // stage[2]. At 4 the index is held at 3 and f becomes 1, which yields stage[3] without
        // reading past the array.
        const int j = std::clamp(int(slopeCopy), 0, 3);
        const float f = slopeCopy - float(j);
        const float u = taps[j] + f * (taps[j + 1] - taps[j]) + 0.0001f * n;

        // The resonance stage, run twice.
        for (int pass = 0; pass < 2; ++pass) {
            const float h = u * inputGain - band * resonance - low;
            band = saturate(band + kNow * h);
            low += kNow * band;
        }
        const float filtered = 2.0f * (u + band);

        // Amplitude, shaper and DC blocker.
        amp += ampStep;
        const float y0 = filtered * amp;
        shaperLowpass += (y0 + 1e-8f - shaperLowpass) * shaperFactor;
        const float s = shaper.process(5.0f * shaperLowpass - 0.1f);
        // Adds the difference between shaped and lowpassed signal, so an amount of 0 passes y0
        // unchanged.
        const float w = y0 + (shaperB - shaperK * s * s * s + s - shaperLowpass) * ampShapeCopy;
        const float y = w - dc;
        // dc slowly follows the mean of the signal and is subtracted from it, which removes the
        // offset the shaping can cause.
        dc += y * dcFactor;

        // Doubling and the stereo output.
        float right0 = y;
        if (doubling) {
            ring[1 + writeIndex] = y;
            // Done after the write, since the last slot may be the one just written.
            ring[0] = ring[RingLength];
            if (++writeIndex >= RingLength)
                writeIndex = 0;
            float distance = float(writeIndex) - readHead;
            if (distance < 0.0f)
                distance += float(RingLength);
            // Once the read head lags by the whole window, a second head starts half a window
            // closer to the writer. The flag prevents a new jump while the fade is still running.
            if (!crossfading && distance >= window) {
                secondHead = std::fmod(readHead + jump, float(RingLength));
                fade = 0.0f;
                crossfading = true;
            }
            if (crossfading) {
                readHead += readRate;
                if (readHead >= float(RingLength))
                    readHead -= float(RingLength);
                secondHead += readRate;
                if (secondHead >= float(RingLength))
                    secondHead -= float(RingLength);
                right0 = (1.0f - fade) * delayed(readHead) + fade * delayed(secondHead);
                fade += fadeStep;
                if (fade >= 1.0f) {
                    // The second head takes over at its current place, so the change of heads
                    // isn't heard as a step.
                    readHead = secondHead;
                    crossfading = false;
                }
            } else {
                readHead += 0.995f;
                if (readHead >= float(RingLength))
                    readHead -= float(RingLength);
                right0 = delayed(readHead);
            }
        }
        // The direct signal goes left and the delayed one right. Width scales their difference: 0
        // gives mono, 1 leaves both channels as they are.
        const float lp = tickPan * y;
        const float rp = (1.0f - tickPan) * right0;
        const float mid = 0.5f * (lp + rp);
        const float side = 0.5f * (lp - rp) * widthCopy;
        lastLeft = mid + side;
        lastRight = mid - side;
        left[i] += lastLeft;
        right[i] += lastRight;

        k += kStep;
        c2 += c2Step;
    }

    if (std::fabs(dc) < 1e-8f)
        dc = 0.0f;
    module.raiseDisplayLevel((1.0f + 4.0f * module.storedAmpShape()) * amp);
    stealLevel = float(state) + priority + env[1].value;
    // The voice reports itself finished only when both the amplitude envelope and the remaining
    // offset are below silence.
    return std::fabs(dc) + env[1].value >= kSilence;
}
