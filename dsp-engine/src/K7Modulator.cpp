/*
 * Produces a control signal per voice by walking a shape of up to 33 points, looping part of it
 * while the note is held. ModulatorParams holds what voices share: settings, the shape, and the
 * rates and phases derived from them. A K7Modulator reads these in start(), moves on with each
 * tick() and leaves the loop in release(). Each change of the settings or shape raises a counter,
 * and update() compares it to let a sounding voice take over a new rate or on/off state. advance()
 * keeps the shared phases that new notes start from.
 */
#include "K7Engine/K7Modulator.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModulationTypes.h"
#include "K7Engine/qvStreamInfo.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Cycles per beat of the note values "8/4|6/4|5/4|4/4|3/4|1T|2|4D|2T|4|8D|4T|8|16D|8T|16".
constexpr double kCyclesPerBeat[] = {0.125, 1.0 / 6.0, 0.2, 0.25, 1.0 / 3.0, 0.375, 0.5, 2.0 / 3.0,
                                     0.75,  1.0,       4.0 / 3.0, 1.5, 2.0, 8.0 / 3.0, 3.0, 4.0};
constexpr int kNoteValues = int(sizeof(kCyclesPerBeat) / sizeof(kCyclesPerBeat[0]));

// ln(10) / 2: a full Random Rate spreads the rate by up to a factor of
// sqrt(10) either way.
constexpr float kRandomRateRange = 1.1513f;

// Samples per control tick.
constexpr double kTickSamples = 32.0;

// Ticks a held value lasts before the next look at the segment, in tick steps.
constexpr double kHoldSteps = 100.0;

// Rounding down rather than towards zero keeps the result from going negative: -0.25 gives 0.75.
double fraction(double x)
{
    return x - std::floor(x);
}

float finiteOr(float x, float fallback)
{
    return std::isfinite(x) ? x : fallback;
}

} // namespace

// ---------------------------------------------------------------------------
// ModulatorParams

ModulatorParams::ModulatorParams()
{
    m_raw[On] = 1.0f;
    m_raw[Rate] = 0.5f;
    setDefaultShape();
    applyRate();
    applyDelayAndFade();
}

// May be called again: a null streamInfo or an unusable control rate leaves the earlier one in
// force, while the phases begin again at 0.
void ModulatorParams::prepare(float controlRate, qvStreamInfo* streamInfo)
{
    if (streamInfo)
        m_streamInfo = streamInfo;
    if (controlRate > 0.0f && std::isfinite(controlRate))
        m_controlRate = controlRate;
    m_freePhase = 0.0;
    // advance() adds the increment of the call before it, so a zero here keeps the first call from
    // moving the free phase.
    m_increment = 0.0;
    m_lockedPhase = 0.0;
    applyRate();
    applyDelayAndFade();
    m_changes.increment();
}

void ModulatorParams::setParameter(int index, float value)
{
    // NaN has to be refused here, because the clamp below would quietly turn it into 0.
    if (index < 0 || index >= ParameterCount || std::isnan(value))
        return;
    value = std::min(1.0f, std::max(0.0f, value));
    m_raw[index] = value;
    switch (index) {
    case On:
        m_on = value >= 0.5f;
        break;
    case Mode:
        m_stepMode = value >= 0.5f;
        break;
    case Sync:
        m_sync = value >= 0.5f;
        applyRate();
        break;
    case Rate:
        applyRate();
        break;
    case KeyTrig:
        m_trigger = std::min(int(TriggerOn), k7types::modTrigger.toStep(value));
        break;
    case Delay:
    case Fade:
        applyDelayAndFade();
        break;
    case RandomRate:
        // Squaring gives finer control at the low end: 0.5 yields 0.25 * 1.1513 = 0.288, a rate
        // factor of at most about 1.33 either way.
        m_randomRate = value * value * kRandomRateRange;
        break;
    case RandomDepth:
        // The range reaches 2 so that the depth factor can go below zero and flip the shape; see
        // drawFactors().
        m_randomDepth = 2.0f * value;
        break;
    case RandomStart:
        m_randomStart = value;
        break;
    }
    m_changes.increment();
}

float ModulatorParams::parameter(int index) const
{
    return index >= 0 && index < ParameterCount ? m_raw[index].get() : 0.0f;
}

// Derives the rate in Hz and the cycles per control tick and per sample. It must run after a
// change of Rate, Sync, tempo or control rate.
void ModulatorParams::applyRate()
{
    // The note value is looked up even without sync, since advance() needs m_cyclesPerBeat for the
    // locked phase in either case.
    const int step = std::min(kNoteValues - 1, std::max(0, k7types::modSyncRate.toStep(m_raw[Rate])));
    m_cyclesPerBeat = kCyclesPerBeat[step];
    double hz;
    if (m_sync) {
        const qvStreamInfo* info = m_streamInfo;
        const double tempo = info ? info->getTempo() : 120.0;
        // At 120 beats per minute, one cycle per beat gives 120 * 1 / 60 = 2 Hz.
        hz = tempo * m_cyclesPerBeat / 60.0;
    } else {
        hz = k7types::lfoRate.toValue(m_raw[Rate]);
    }
    // An unusable tempo stops the modulator instead of spreading NaN into the phases.
    if (!std::isfinite(hz) || hz < 0.0)
        hz = 0.0;
    m_rateHz = hz;
    const double tick = hz / double(m_controlRate.get());
    m_tickStep = tick;
    m_sampleStep = tick / kTickSamples;
}

void ModulatorParams::applyDelayAndFade()
{
    const float controlRate = m_controlRate;
    m_delayTicks = k7types::lfoTime.toValue(m_raw[Delay]) * controlRate;
    // The added 1 avoids a division by zero and makes a fade of 0 s give exactly 1, which start()
    // takes as no fade. A fade of 99 ticks gives 0.01 per tick.
    m_fadeCoefficient = 1.0f / (k7types::lfoTime.toValue(m_raw[Fade]) * controlRate + 1.0f);
}

void ModulatorParams::streamInfoChanged(int flags)
{
    // A free rate does not depend on the tempo, so there is nothing to recompute without sync.
    if ((flags & 0x20) && m_sync) {
        applyRate();
        m_changes.increment();
    }
}

// Called once per block. The locked phase follows from the song position alone, so it survives
// jumps: at 0.25 cycles per beat, beat 5 gives 1.25 + 8 and thus phase 0.25.
void ModulatorParams::advance(int frames, double beatPosition)
{
    // + 8 keeps positions shortly before the bar origin (count-in) positive.
    m_lockedPhase = fraction(m_cyclesPerBeat * beatPosition + 8.0);
    // Adding the previous block's increment makes the free phase that of the start of the current
    // block.
    m_freePhase = fraction(m_freePhase + m_increment);
    m_increment = double(std::max(0, frames)) * m_sampleStep;
}

// The same raw Rate value reads as a note value or as Hz, so the type to display it with changes
// with Sync.
const qvParameterType* ModulatorParams::rateType() const
{
    if (m_sync)
        return &k7types::modSyncRate;
    return &k7types::lfoRate;
}

// Installs a triangle whose loop spans all four points, so it repeats until the voice ends. The
// spare slots get a valid end point as well.
void ModulatorParams::setDefaultShape()
{
    K7LfoShapeBlob shape;
    std::memset(&shape, 0, sizeof shape);
    shape.version = K7LfoShapeBlob::Version;
    shape.marker = 33;
    shape.count = 4;
    shape.loopStart = 0;
    shape.loopEnd = 3;
    const K7LfoShapeBlob::Point triangle[] = {{0.0f, 0.0f}, {0.25f, 1.0f}, {0.75f, -1.0f}, {1.0f, 0.0f}};
    for (int i = 0; i < K7LfoShapeBlob::MaxPoints; ++i)
        shape.points[i] = i < 4 ? triangle[i] : K7LfoShapeBlob::Point{1.0f, 0.0f};
    installShape(shape);
}

// Bad data does not keep the current shape: the default triangle replaces it and the result is
// false.
bool ModulatorParams::setData(const void* blob, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(blob);
    // Longer than 23 bytes and version 1; the count must fit the 33 slots and
    // the blob must hold every point it announces.
    const int count = bytes && length >= K7LfoShapeBlob::ShortestTaken ? bytes[3] : 0;
    if (!bytes || length < K7LfoShapeBlob::ShortestTaken || bytes[0] != K7LfoShapeBlob::Version || count < 1
        || count > K7LfoShapeBlob::MaxPoints
        || length < K7LfoShapeBlob::HeaderSize + K7LfoShapeBlob::PointSize * count) {
        setDefaultShape();
        return false;
    }
    // Only the header is copied whole. The points are read one by one because they may need their
    // bytes swapped and their values limited.
    K7LfoShapeBlob shape;
    std::memcpy(&shape, bytes, K7LfoShapeBlob::HeaderSize);
    const bool reversed = bytes[1] != 0;
    const uint8_t* p = bytes + K7LfoShapeBlob::HeaderSize;
    // Works on single bytes, so the blob needs no alignment.
    auto readFloat = [&](const uint8_t* at) {
        uint8_t b[4] = {at[0], at[1], at[2], at[3]};
        if (reversed)
            std::swap(b[0], b[3]), std::swap(b[1], b[2]);
        float v;
        std::memcpy(&v, b, 4);
        return v;
    };
    // Phases 0, 0.5, 0.3 become 0, 0.5, 0.5: the point that falls back yields a segment of zero
    // length, which nextSegment() skips. A phase that is not finite repeats the previous one.
    float previous = 0.0f;
    for (int i = 0; i < count; ++i) {
        // Phases are kept in 0..1 and never fall back, so every segment has
        // a length of 0 or more; values stay within -1..1.
        float phase = std::min(1.0f, std::max(previous, finiteOr(readFloat(p + 8 * i), previous)));
        float value = std::min(1.0f, std::max(-1.0f, finiteOr(readFloat(p + 8 * i + 4), 0.0f)));
        shape.points[i] = {phase, value};
        previous = phase;
    }
    for (int i = count; i < K7LfoShapeBlob::MaxPoints; ++i)
        shape.points[i] = {1.0f, 1.0f};
    shape.byteOrder = 0; // stored in host order from now on
    shape.count = uint8_t(count);
    // The loop end is limited first, because the loop start is then limited to it. With 4 points,
    // an end of 9 becomes 3 and a start of 5 also becomes 3.
    shape.loopEnd = uint8_t(std::min<int>(shape.loopEnd, count - 1));
    shape.loopStart = uint8_t(std::min<int>(shape.loopStart, shape.loopEnd));
    installShape(shape);
    return true;
}

// Needs a count of at least 1, which both callers ensure. m_blob is the copy that getData() hands
// out; voices read the separate fields.
void ModulatorParams::installShape(const K7LfoShapeBlob& shape)
{
    m_blob = shape;
    // All 33 slots always hold points of 0..1 and -1..1, so a voice reading
    // while they change meets valid points whatever count it read.
    const int count = shape.count;
    for (int i = 0; i < K7LfoShapeBlob::MaxPoints; ++i) {
        m_phases[i] = shape.points[i].phase;
        m_values[i] = shape.points[i].value;
    }
    m_loopEnd = std::min<int>(shape.loopEnd, count - 1);
    m_loopStart = std::min<int>(shape.loopStart, shape.loopEnd);
    m_steps = shape.steps;
    m_count = count;
    m_changes.increment();
}

// The pointer refers to the object's own blob, whose content changes with the next shape. The
// length is raised to the minimum setData() takes, so that even a one-point shape can be loaded
// back.
const void* ModulatorParams::getData(int& length) const
{
    length = std::max(K7LfoShapeBlob::ShortestTaken,
                      K7LfoShapeBlob::HeaderSize + K7LfoShapeBlob::PointSize * m_blob.count);
    return &m_blob;
}

// ---------------------------------------------------------------------------
// K7Modulator

float K7Modulator::start(ModulatorParams* params, bool firstNote)
{
    m_params = params;
    if (!params) {
        m_output = 0.0f;
        m_gain = 0.0f;
        m_gainStep = 0.0f;
        return 0.0f;
    }
    // Noted before any setting is read, so a change arriving during start() is still seen by the
    // next update().
    m_changesSeen = params->changeCounter();
    m_released = false;
    m_held = false;
    // The factors come first, since the tick step, enterSegment() and hold() use them.
    drawFactors();
    m_tickStep = params->tickStep() * m_rateFactor;

    double phase;
    const int trigger = params->trigger();
    // A loop start above 0 means there is a lead-in before the loop, which has to play from its
    // beginning for each note.
    if (trigger == ModulatorParams::TriggerOn || params->loopStart() != 0) {
        phase = 0.0;
    } else if (trigger == ModulatorParams::TriggerFirst) {
        if (firstNote)
            params->resetFreePhase();
        phase = params->freePhase();
    } else {
        phase = params->isSynced() ? params->lockedPhase() : params->freePhase();
    }
    const float spread = params->randomStartSpread();
    if (spread != 0.0f) {
        double offset = double(k7Random()) * spread;
        const int steps = params->shapeSteps();
        // In step mode the offset snaps to whole steps: 0.3 with 8 steps becomes floor(2.4) / 8 =
        // 0.25.
        if (params->stepMode() && steps > 1)
            offset = std::floor(offset * steps) / steps;
        phase = fraction(phase + offset);
    }

    const int count = params->pointCount();
    int i = 0;
    // Finds the segment holding the phase and stops at the last one, so that point i + 1 exists.
    // In the default triangle, phase 0.3 lies in segment 1, from 0.25 to 0.75.
    while (i + 2 < count && params->pointPhase(i + 1) <= phase)
        ++i;
    if (count < 2) {
        hold(0);
    } else {
        m_segment = i;
        enterSegment(i);
        const double length = double(params->pointPhase(i + 1)) - params->pointPhase(i);
        // Position is kept as the phase left to the segment's end. For phase 0.3 that is 0.45, and
        // with end -1 and slope 4 the output is -1 + 4 * 0.45 = 0.8.
        m_remaining = std::min(length, std::max(0.0, double(params->pointPhase(i + 1)) - phase));
        m_output = params->stepMode() ? m_output : float(m_end + m_slope * m_remaining);
    }

    if (!params->isOn()) {
        m_gain = 0.0f;
        m_gainStep = 0.0f;
    } else if (params->delayTicks() > 0.0f || params->fadeCoefficient() < 1.0f) {
        // Silent through the delay, then fading in.
        m_gain = -params->delayTicks() * params->fadeCoefficient();
        // The gain starts below zero and climbs by this step each tick: 300 delay ticks at 0.01
        // start at -3, reach 0 after 300 ticks and 1 after 100 more.
        m_gainStep = params->fadeCoefficient();
    } else {
        m_gain = 1.0f;
        m_gainStep = 0.0f;
    }
    return output();
}

// The exponential makes the rate spread symmetrical as a ratio. For depth, a draw of 0.75 at a
// spread of 2 gives 1 - 1.5 = -0.5, an inverted shape at half depth.
void K7Modulator::drawFactors()
{
    const float rateSpread = m_params->randomRateSpread();
    m_rateFactor = rateSpread != 0.0f ? std::exp(k7RandomBipolar() * rateSpread) : 1.0f;
    const float depthSpread = m_params->randomDepthSpread();
    m_depthFactor = depthSpread != 0.0f ? 1.0f - k7Random() * depthSpread : 1.0f;
}

float K7Modulator::valueAt(int point) const
{
    const int count = m_params->pointCount();
    point = std::min(std::max(point, 0), std::max(count - 1, 0));
    return m_params->pointValue(point);
}

// Sets the line for segment i but leaves m_remaining to the caller, which knows the position
// inside the segment.
void K7Modulator::enterSegment(int i)
{
    const float v0 = valueAt(i);
    const float v1 = valueAt(i + 1);
    const float length = m_params->pointPhase(i + 1) - m_params->pointPhase(i);
    m_held = false;
    if (m_params->stepMode()) {
        m_output = v0 * m_depthFactor;
        m_end = m_output;
        m_slope = 0.0f;
    } else {
        m_end = v1 * m_depthFactor;
        // The slope is negated because it multiplies the phase still left: a full length gives v0,
        // and 0 gives v1.
        m_slope = length > 0.0f ? -(v1 - v0) / length * m_depthFactor : 0.0f;
    }
}

void K7Modulator::hold(int point)
{
    m_segment = point;
    m_held = true;
    m_output = valueAt(point) * m_depthFactor;
    m_end = m_output;
    m_slope = 0.0f;
    // Refilled with 100 tick steps, so a held voice does not enter nextSegment() on every tick.
    m_remaining = kHoldSteps * m_tickStep;
}

void K7Modulator::nextSegment()
{
    if (!m_params)
        return;
    const int count = m_params->pointCount();
    // A held voice stays on its point; only release() or start() ends that.
    if (m_held) {
        m_remaining = kHoldSteps * m_tickStep;
        return;
    }
    // Every pass either enters a segment of non-zero length or holds; a shape
    // of zero-length segments only is walked once and then held.
    for (int guard = 0; guard <= K7LfoShapeBlob::MaxPoints; ++guard) {
        int next = m_segment + 1;
        const int loopEnd = m_params->loopEnd();
        if (next == loopEnd && !m_released) {
            const int loopStart = m_params->loopStart();
            // A loop without length acts as a sustain point.
            if (loopStart >= loopEnd) {
                hold(loopEnd);
                return;
            }
            next = loopStart;
            // Random factors are drawn anew on each pass of the loop, so the cycles of one note
            // differ.
            if (m_params->randomDepthSpread() != 0.0f || m_params->randomRateSpread() != 0.0f) {
                drawFactors();
                m_tickStep = m_params->tickStep() * m_rateFactor;
            }
        } else if (next >= count - 1 || m_released) {
            // The last point, or past the loop end after a release.
            hold(std::min(next, count - 1));
            return;
        }
        m_segment = next;
        const double length = double(m_params->pointPhase(next + 1)) - m_params->pointPhase(next);
        if (length <= 0.0)
            continue;
        enterSegment(next);
        // Adding rather than assigning carries the overshoot along, so the period does not drift:
        // -0.02 plus a length of 0.25 leaves 0.23. If the sum is still not positive, the next pass
        // skips ahead.
        m_remaining += length;
        if (m_remaining > 0.0)
            return;
    }
    hold(m_segment);
}

void K7Modulator::release()
{
    if (!m_params || m_released)
        return;
    const int loopEnd = m_params->loopEnd();
    // Without a point after the loop end there is nothing to release to, and the voice keeps
    // looping, as with the default triangle.
    if (loopEnd + 1 >= m_params->pointCount())
        return;
    m_released = true;
    // The held state must be cleared first, or nextSegment() would return without moving.
    m_held = false;
    m_segment = loopEnd;
    m_remaining = 0.0;
    nextSegment();
}

void K7Modulator::update()
{
    if (!m_params)
        return;
    const uint32_t changes = m_params->changeCounter();
    if (changes == m_changesSeen)
        return;
    m_changesSeen = changes;
    // The voice keeps the random factor it drew; only the shared rate is renewed.
    m_tickStep = m_params->tickStep() * m_rateFactor;
    if (!m_params->isOn()) {
        m_gain = 0.0f;
        // A delay or fade in progress is left to finish. Otherwise a modulator that is switched on
        // goes straight to full gain.
        m_gainStep = 0.0f;
    } else if (!(m_gainStep > 0.0f && m_gain < 1.0f)) {
        m_gain = 1.0f;
        m_gainStep = 0.0f;
    }
}

// rateFactor scales the speed of this one tick only. Switching the modulator on or off is not
// noticed here but in update().
float K7Modulator::tick(float rateFactor)
{
    if (!m_params)
        return 0.0f;
    m_remaining -= m_tickStep * rateFactor;
    if (m_remaining <= 0.0)
        nextSegment();
    // Step mode and held points keep the output that enterSegment() or hold() set.
    if (!m_held && !m_params->stepMode())
        m_output = float(m_end + m_slope * m_remaining);
    if (m_gainStep != 0.0f) {
        m_gain += m_gainStep;
        if (m_gain >= 1.0f) {
            m_gain = 1.0f;
            m_gainStep = 0.0f;
        }
    }
    return output();
}
