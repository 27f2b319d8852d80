/*
 * Plays one drum hit: two sample layers, each with its own curves, filter and gain, mixed into an
 * interleaved stereo buffer. DrumVoice::start fixes the hold length and starts both layers;
 * DrumVoice::render counts the hold down, splits the block where it ends and gives the layers
 * their decay multiplier. A layer's render calls control() once per control interval for pitch,
 * filter and gain targets, and advance() twice per output frame to read the sample. Pad and layer
 * settings are read anew at each control step, so edits reach sounding voices. start must come
 * before render, as it sets the pad and layer pointers.
 */
#include "drums/DrumVoice.h"

#include "common/K7InstrumentPausePoint.h"
#include "common/VoiceControlLoop.h"

#include "K7Samples/Sample.h"

#include <algorithm>
#include <cmath>

namespace {

// ln 32000: the release's time constant runs from 1 ms (release 0) to 32 s.
constexpr float kLnReleaseSpan = 10.3735f;
// Multiplies the level once per control interval. From a level factor of 1 it takes about 270
// intervals to fall below kLayerStopLevel.
constexpr float kDrumStolenFade = 0.95f;
constexpr float kLayerStopLevel = 1e-6f;
// Filter states below this (both channels) end a layer whose reading has.
constexpr float kRingingFloat = 1e-5f;
// Filter states of 16-bit samples are in integer units: 0.3 / 32768 is about 1e-5, the same
// loudness as the float limit.
constexpr float kRingingInt16 = 0.3f;
constexpr float kInt16Scale = 1.0f / 32768.0f;
constexpr float kFadeInSeconds = 0.00025f;

// The index counts single values, not frames: frame times channels plus channel. 16-bit values
// come back unscaled; the layer's gain brings them to the float range.
float readSample(const void* data, bool is16, int index)
{
    return is16 ? float(static_cast<const int16_t*>(data)[index]) : static_cast<const float*>(data)[index];
}

} // namespace

// ---------------------------------------------------------------------------
// Layer

void DrumLayer::setView(double start, double end)
{
    // Both ends are packed into one 64-bit word, the end in the upper half, so that view() gets a
    // matching pair from a single read instead of a new start with an old end.
    viewStart = std::clamp(start, 0.0, 1.0);
    viewEnd = std::clamp(end, 0.0, 1.0);
    const auto fixed = [](double x) { return uint64_t(std::llround(x * ViewScale)); };
    m_view = fixed(viewEnd) << 32 | fixed(viewStart);
}

void DrumLayer::view(double& start, double& end) const
{
    const uint64_t v = m_view;
    start = double(uint32_t(v)) / ViewScale;
    end = double(uint32_t(v >> 32)) / ViewScale;
}

void DrumLayerVoice::start(const DrumNote& note, const DrumContext& c, DrumPad& pad, DrumLayer& layer)
{
    m_pad = &pad;
    m_layer = &layer;
    const float v = float(note.velocity) / 127.0f;

    // Pan, and what a note with values changes.
    float pan = (std::clamp(pad.pan.get() + layer.pan.get(), -1.0f, 1.0f) + 1.0f) / 2.0f;
    bool reverse = layer.reverse;
    m_eventCutoff = 0.0f;
    if (note.hasValues) {
        // The note's pan covers part of the remaining way to one side, so it can't overshoot. With
        // pan 0.8, a note pan of 0.75 gives d = 0.5 and 0.8 + 0.5 * 0.2 = 0.9.
        const float d = 2.0f * note.pan - 1.0f;
        pan = d > 0.0f ? pan + d * (1.0f - pan) : pan * (d + 1.0f);
        // An offset to the logarithmic cutoff: 1 leaves it alone, 0 lowers it by a factor of
        // e^7.6009, about 2000.
        m_eventCutoff = (note.cutoff - 1.0f) * 7.6009f;
        // The note can switch reverse on but can't turn a reversed layer forwards.
        if (note.reverse > 0.0f)
            reverse = true;
    }
    m_pan = std::clamp(pan, 0.0f, 1.0f);

    // Level by velocity; the centre is louder, as two sides together are.
    const float d = layer.levelVel;
    // Velocity sensitivity turns around 0.7. At d = 0.5 the factor runs from 0.35 at velocity 0 to
    // 0.85 at full velocity; at d = 0 it stays 0.7. A negative d makes hard hits quieter, down to
    // 0.
    const float lv = d > 0.0f ? d * (v * v - 0.7f) + 0.7f : std::max(0.0f, v * d + 0.7f);
    const float g = note.gain * lv;
    // At the centre this gives 1.4125 * g, so each side gets about 0.706, close to equal power; at
    // either edge the extra term is 0.
    m_levelFactor = g + (m_pan - m_pan * m_pan) * g * 1.65f;
    m_decay = 1.0f;

    // Scales the curve depth by velocity: with an amount of 0.5, half velocity leaves 0.75 of the
    // depth and full velocity all of it.
    m_pv = (v - 1.0f) * layer.pitchEnvVel + 1.0f;
    m_fv = (v - 1.0f) * layer.filtEnvVel + 1.0f;
    m_pitchCurve.attach(layer.pitchCurve);
    m_filterCurve.attach(layer.filterCurve);
    m_ampCurve.attach(layer.ampCurve);
    m_curvePosition = 0.0;
    m_curveStep = 3.2e7 / double(c.rate);
    m_fade = 1.0f;
    m_fadeStep = 0.0f;
    m_countdown = 0;
    m_phase = 0.0f;
    m_increment = 0.0f;
    m_previous[0] = m_previous[1] = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        m_y[ch] = m_yPrevious[ch] = m_band[ch] = m_low[ch] = 0.0f;
    m_loop = 0;
    m_16bit = false;
    m_data = nullptr;
    m_sampleItem = nullptr;
    // The layer counts as stopped until a playable range is found, so a missing sample, an
    // unsupported bit width or an empty range leaves it silent.
    m_stopped = true;

    SampleMap* map = layer.sample.current();
    qel::PauseHook<K7InstrumentPausePoint>::pass(K7InstrumentPausePoint::DrumSampleTaken, this);
    const Sample* s = map && map->isSample ? static_cast<const Sample*>(map) : nullptr;
    if (s && s->data && s->frames > 0 && s->channels > 0 && (s->bits == 16 || s->bits == 32)) {
        const int frames = s->frames;
        const int channels = s->channels;
        double viewStart;
        double viewEnd;
        layer.view(viewStart, viewEnd);
        const double length = viewEnd - viewStart;
        const double from = viewStart + length * double(std::clamp(layer.start.get(), 0.0f, 1.0f));
        const double to = viewStart + length * double(std::clamp(layer.end.get(), 0.0f, 1.0f));
        // Softer hits start later, full velocity at the set start. With a range of 0.5 to 0.8,
        // startVel 1 and v = 0.5, the shape is 0.25 and the offset 0.075.
        const double shape = layer.startRandom ? double(note.random) : double((1.0f - v) * (1.0f - v));
        const double offset = shape * (to - from) * double(layer.startVel.get());
        // An empty range (Start at End) plays nothing, not one frame.
        const bool empty = from + offset >= to;
        // A fade-in instead of a click, wherever playback starts (inside
        // the view, or on a first frame away from zero): over a control
        // interval, or a quarter of a millisecond where that is longer.
        m_fadeStep = 1.0f / std::max(kFadeInSeconds * c.rate, float(ControlInterval));
        m_fade = 0.0f;
        const double last = double(frames - 1);
        if (reverse) {
            // m_end is exclusive here too, one frame before the last one played. For 100 mono
            // frames played whole, m_index starts at 99 and m_end is -1. m_loop stays 0, so
            // reversed playback never loops.
            m_index = channels * int(last * (to - offset));
            m_end = channels * (int(last * from) - 1);
            m_step = -channels;
            m_stopped = empty || m_end >= m_index;
        } else {
            const int first = int(last * (from + offset));
            int lastFrame = int(last * to);
            if (s->loopLength > 0 && s->loopEnd > 0 && lastFrame >= s->loopEnd - 1 && s->loopEnd <= frames) {
                // The loop end is exclusive: its last frame is the one before.
                lastFrame = s->loopEnd - 1;
                // The distance to jump back. With loopEnd 80 and loopLength 30, m_end is frame 80
                // and playback returns to frame 50. The limit to loopEnd keeps the index from
                // going below 0.
                m_loop = std::min(s->loopLength, s->loopEnd) * channels;
            }
            m_index = channels * first;
            m_end = channels * (lastFrame + 1);
            m_step = channels;
            m_stopped = empty || m_index >= m_end;
        }
        if (!m_stopped) {
            m_sampleItem = s;
            m_data = s->data;
            m_16bit = s->bits == 16;
            m_channels = channels;
            m_frames = frames;
            // Pitch is summed as natural logarithms and turned into a step by one exp in
            // control(). The rate is halved because render() advances twice per output frame.
            m_basePitch = std::log(s->sampleRate / 2.0f) + note.pitch * Semitone;
        }
    }
    // Starts at the target, so a new hit doesn't glide in from another cutoff.
    m_smoothedCutoff = c.globalCutoff + pad.cutoff + layer.cutoff;

    // The gain starts at its full value for curve position 0; the click is prevented by m_fade,
    // not by a gain ramp.
    const float a0 = m_ampCurve.valueAt(0.0);
    float a = a0 * a0 * layer.level * m_levelFactor;
    if (m_16bit)
        a *= kInt16Scale;
    m_gain[1] = a * m_pan;
    m_gain[0] = a - a * m_pan;
    m_gainStep[0] = m_gainStep[1] = 0.0f;
}

// The position as a fraction of the whole sample, or -1 when nothing is read. The size of m_step
// is the channel count in both directions: index 500 in 1000 stereo frames gives 0.25.
float DrumLayerVoice::position() const
{
    if (m_stopped || !m_data || m_frames <= 0)
        return -1.0f;
    return float(m_index) / float(m_frames * std::abs(m_step));
}

// Computes the values that hold until the next control step. Pitch and filter curves are centred
// on 0.5, where they change nothing; the amplitude curve is squared.
void DrumLayerVoice::control(const DrumContext& c)
{
    const DrumPad& pad = *m_pad;
    const DrumLayer& layer = *m_layer;
    const double pos = m_curvePosition;
    const bool reading = m_data != nullptr;
    m_increment = reading ? std::exp((m_pitchCurve.valueAt(pos) - 0.5f) * (layer.pitchEnvDepth * m_pv)
                                     + c.globalPitch + m_basePitch + pad.pitch + layer.pitch + c.bend)
                          : 0.0f;
    const float cutoff = c.globalCutoff + pad.cutoff + layer.cutoff;
    m_smoothedCutoff += (cutoff - m_smoothedCutoff) * c.cutoffGlide;

    const float reso = pad.reso;
    float f;
    float o;
    if (layer.filterOn) {
        m_mode = DrumFilterMode(std::clamp(layer.filterMode.get(), 0, 3));
        const float t = std::exp((m_filterCurve.valueAt(pos) - 0.5f) * (layer.filtEnvDepth * m_fv) + m_eventCutoff
                                 + m_smoothedCutoff);
        // Bends the cutoff factor into the filter coefficient. Both branches give about 1.85 at t
        // = 2.5, so there is no jump.
        f = t < 2.5f ? t - 0.0416f * t * t * t : t - 0.65f;
        o = m_mode == DrumFilterMode::EQ ? 0.8f - 0.45f * reso : 1.0f - reso;
    } else {
        // A switched-off filter still runs, as a wide open low-pass. 3 is so far past the limit
        // below that k always ends at 0.74 and f at 1.308, whatever the resonance.
        f = 3.0f;
        m_mode = DrumFilterMode::LP;
        o = 1.0f - reso;
    }
    float k = 1.5f * o * o + 0.003f;
    const float u = 1.9f - 0.8f * k;
    float divide = 1.0f;
    if (f > u) {
        // Past its stable range the filter is damped instead; band- and
        // high-pass output also drop in level there.
        if (m_mode == DrumFilterMode::BP || m_mode == DrumFilterMode::HP)
            divide = f - u + 1.0f;
        k += std::min(f - u, 1.0f) * ((m_mode == DrumFilterMode::LP ? 0.74f : 0.48f) - k);
        // The limit is taken again with the new k, as more damping lowers the highest stable
        // coefficient.
        f = std::min(f, 1.9f - 0.8f * k);
    }
    m_f = f;
    m_k = k;
    m_h = 4.0f - 4.0f * std::min(f, 1.0f);
    // Coefficient of the smoothing ahead of the filter. While a sample is read it is also held to
    // twice the increment, so slowed-down samples are smoothed more: an increment of 0.25 allows
    // at most 0.5.
    m_p = m_mode == DrumFilterMode::HP || m_mode == DrumFilterMode::EQ ? 1.35f : 1.35f * std::min(f, 1.0f);
    if (reading)
        m_p = std::min(m_p, 2.0f * m_increment);

    // Hold and release differ only in m_decay: 1 keeps the level, less than 1 shrinks it at each
    // control step.
    m_levelFactor *= m_decay;
    const float ac = m_ampCurve.valueAt(pos);
    float g = ac * ac * layer.level * m_levelFactor / divide;
    if (m_16bit)
        g *= kInt16Scale;
    // Spreads the change over the interval, so the gain arrives at its target just as the next
    // control step is due.
    m_gainStep[0] = (g * (1.0f - m_pan) - m_gain[0]) / float(ControlInterval);
    m_gainStep[1] = (g * m_pan - m_gain[1]) / float(ControlInterval);
    m_curvePosition += m_curveStep;
}

// Moves half an output frame on. m_previous is the frame last passed and m_index the next, with
// m_phase between them: 0.75 + 0.5 passes one frame and leaves 0.25. The end is tested after every
// frame, so a large increment can't run beyond it. False means the sample has ended and m_data is
// null.
bool DrumLayerVoice::advance()
{
    m_phase += m_increment;
    while (m_phase > 1.0f) {
        m_previous[0] = readSample(m_data, m_16bit, m_index);
        m_previous[1] = m_channels > 1 ? readSample(m_data, m_16bit, m_index + 1) : m_previous[0];
        m_index += m_step;
        m_phase -= 1.0f;
        const bool atEnd = m_step > 0 ? m_index >= m_end : m_index <= m_end;
        if (atEnd) {
            if (m_loop > 0) {
                m_index -= m_loop;
            } else {
                m_data = nullptr;
                m_index = 0;
                m_phase = 0.0f;
                m_increment = 0.0f;
                m_previous[0] = m_previous[1] = 0.0f;
                return false;
            }
        }
    }
    return true;
}

// Adds the layer to the mix and returns its level factor, or 0 once it has stopped.
float DrumLayerVoice::render(float* mix, int frames, const DrumContext& c)
{
    if (m_stopped)
        return 0.0f;
    // Strength of the cubic limiting of the band state. It acts on the state's cube, so integer
    // units need it smaller by 32768 squared: 0.001 becomes about 1e-12.
    const float band3 = m_16bit ? 1e-12f : 0.001f;
    const auto tick = [&] { control(c); };
    k7voice::renderControlPeriods(m_countdown, ControlInterval, 0, frames, tick, [&](int from, int n) {
        for (int i = from; i < from + n; ++i) {
            float x[2] = {0.0f, 0.0f};
            if (m_data) {
                // Two half steps: the second interpolates at the advanced phase.
                for (int half = 0; half < 2 && m_data; ++half) {
                    if (!advance())
                        break;
                    const float a = readSample(m_data, m_16bit, m_index);
                    const float b = m_channels > 1 ? readSample(m_data, m_16bit, m_index + 1) : a;
                    x[0] += m_previous[0] + (a - m_previous[0]) * m_phase;
                    x[1] += m_previous[1] + (b - m_previous[1]) * m_phase;
                }
            }
            if (m_fade < 1.0f)
                m_fade = std::min(1.0f, m_fade + m_fadeStep);
            for (int ch = 0; ch < 2; ++ch) {
                float& y = m_y[ch];
                // The small constant keeps the state from decaying into denormal numbers, which
                // are slow to compute, when the input is silent.
                y += (x[ch] + 1e-8f - y) * m_p;
                const float hp = y + m_yPrevious[ch] - m_k * m_band[ch] - m_low[ch];
                float& band = m_band[ch];
                band += m_f * hp;
                m_low[ch] += m_f * band;
                band -= band3 * band * band * band;
                m_yPrevious[ch] = y;
                float out;
                switch (m_mode) {
                case DrumFilterMode::BP:
                    out = band;
                    break;
                case DrumFilterMode::HP:
                    out = hp + m_h * (y - x[ch]);
                    break;
                case DrumFilterMode::EQ:
                    out = 2.0f * y - band;
                    break;
                default:
                    out = m_low[ch];
                    break;
                }
                m_gain[ch] += m_gainStep[ch];
                mix[2 * i + ch] += out * m_gain[ch] * m_fade;
            }
        }
        return true;
    });
    // After the sample's end the filter may ring on, so the layer lives until its states have died
    // down. With the filter off it ends at once.
    if (!m_data) {
        const float ringing = std::fabs(m_low[0]) + std::fabs(m_band[0]) + std::fabs(m_low[1]) + std::fabs(m_band[1]);
        if (!m_layer->filterOn || ringing < (m_16bit ? kRingingInt16 : kRingingFloat))
            m_stopped = true;
    }
    if (m_levelFactor < kLayerStopLevel)
        m_stopped = true;
    if (m_stopped) {
        // Both pointers are cleared in the same call that stops the layer, so a finished layer no
        // longer refers to the sample.
        m_data = nullptr;
        m_sampleItem = nullptr;
        return 0.0f;
    }
    return m_levelFactor;
}

// ---------------------------------------------------------------------------
// Voice

void DrumVoice::start(const DrumNote& n, float levelFactor, const DrumContext& c, DrumPad& p)
{
    fading = false;
    velocityFactor = levelFactor;
    const float v = float(n.velocity) / 127.0f;
    const float e = p.envRateVel;
    // A positive amount shortens soft hits, a negative one hard hits: e = 1 at half velocity and e
    // = -0.5 at full velocity both give 0.5. Values within 0.01 of the centre do nothing.
    if (e > 0.01f)
        velocityFactor *= e * (v - 1.0f) + 1.0f;
    else if (e < -0.01f)
        velocityFactor *= e * v + 1.0f;
    const float length = c.lengthOn ? p.length.get() : 1.0f;
    const float k = c.globalDecay * length * velocityFactor;
    // The factor is squared: k = 0.5 leaves a quarter of the pad's hold.
    holdFrames = int32_t(k * k * p.hold);
    // One below: the first render computes the release.
    changesSeen = p.changes - 1;
    level = 0.0f;
    for (int l = 0; l < 2; ++l)
        layers[l].start(n, c, p, p.layers[l]);
}

// The level multiplier for one control interval. The settings multiply in the exponent, so the
// time constant grows exponentially: a product of 0.5 gives about 0.18 s, halfway between the
// extremes on a logarithmic scale.
float DrumVoice::releaseMultiplier(const DrumContext& c, const DrumPad& pad) const
{
    const float length = c.lengthOn ? pad.length.get() : 1.0f;
    return std::exp(c.releaseBase * std::exp(-kLnReleaseSpan * pad.release * length * c.globalDecay * velocityFactor));
}

bool DrumVoice::render(float* mix, int frames, const DrumContext& c, const DrumPad& pad)
{
    const int32_t changes = pad.changes;
    // The exponentials are computed again only when the pad's change counter has moved. During the
    // hold the multiplier is 1.
    if (!fading && changes != changesSeen) {
        changesSeen = changes;
        const float m = holdFrames > 0 ? 1.0f : releaseMultiplier(c, pad);
        layers[0].setDecay(m);
        layers[1].setDecay(m);
    }
    int done = 0;
    if (holdFrames > 0) {
        if (frames < holdFrames) {
            holdFrames -= frames;
        } else {
            // The hold ends inside this block or at its end, so the block is rendered in two
            // parts. With 100 frames held out of 256, the other 156 start at mix + 200 with the
            // release multiplier.
            const int held = holdFrames;
            layers[1].render(mix, held, c);
            layers[0].render(mix, held, c);
            holdFrames = 0;
            if (!fading) {
                const float r = releaseMultiplier(c, pad);
                layers[0].setDecay(r);
                layers[1].setDecay(r);
            }
            done = held;
            if (state > 1)
                state = 1;
        }
    }
    float* rest = mix + 2 * done;
    const float sum = layers[1].render(rest, frames - done, c) + layers[0].render(rest, frames - done, c);
    level = sum;
    // With equal priority and level, a held voice ranks above a released one (state 1), and that
    // above one fading fast (state 0).
    stealLevel = float(state) + priority + sum;
    return sum > 0.0f;
}

void DrumVoice::endHold()
{
    holdFrames = 0;
    // Makes the counter differ from the pad's, so the next render computes the release multiplier.
    --changesSeen;
    if (state > 1)
        state = 1;
}

// Ends the hold and replaces the release with the fast fade in both layers. The voice isn't cut
// here; it ends when render() finds both layers stopped.
void DrumVoice::fadeFast()
{
    holdFrames = 0;
    // The fade stays until the voice ends: no release is computed again.
    fading = true;
    layers[0].setDecay(kDrumStolenFade);
    layers[1].setDecay(kDrumStolenFade);
    state = 0;
}
