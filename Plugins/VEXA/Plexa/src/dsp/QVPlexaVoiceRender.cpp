// The voice's render dispatch and control tick, and the drawbar, wavetable
// and FM renderers. Audio thread.
#include "QVPlexaVoice.h"

#include "PlexaValues.h"
#include "PlexaVoiceFrame.h"

#include <algorithm>
#include <cmath>
#include <iterator>

using plexaframe::noiseValue;
using plexaframe::renderVoice;
using plexaframe::stepNoise;

namespace {

// The most a cutoff coefficient may become before the limits apply: far
// past any stable one, and finite.
constexpr float kCutoffCeiling = 1e4f;
// The ladder's cutoff coefficient stays below this.
constexpr float kLadderCeiling = 3.25f;
// The limiter's damping floor rises with the energy of the first stage.
constexpr float kEnergyWeight = 0.005f;
constexpr float kEnergySmoothing = 0.05f;
// Keeps the band words out of the denormal range.
constexpr float kDenormalGuard = 1e-8f;
// Ticks in which a sounding voice's cutoff glides to a changed element's.
constexpr int kElementGlideTicks = 100;

// -- Drawbar --------------------------------------------------------------------------------------

struct DrawbarSource
{
    explicit DrawbarSource(QVPlexaVoice&) {}
    void store(QVPlexaVoice&) {}

    static void tick(QVPlexaVoice& v)
    {
        v.drawbarTick();
        PlexaDrawbarState& d = v.drawbar;
        // Frames per sample as 16.16; the increment is at most 4.
        d.step = uint32_t(v.increment * 65536.0f);
        if (d.clickCounter > 0) {
            v.noise += 1;
            d.clickCounter -= 32;
            if (d.clickCounter <= 0)
                d.clickDepth = 0.0f;
        }
        d.percussion *= d.percussionDecay;
    }

    float next(QVPlexaVoice& v, PlexaVoiceFilter&)
    {
        PlexaDrawbarState& d = v.drawbar;
        d.fraction += d.step;
        if (d.fraction > 0xFFFF) {
            const int32_t advance = int32_t(d.fraction >> 16) * PlexaDrawbarState::Lanes;
            for (int p = 0; p < 3; ++p) {
                d.position[p] += advance;
                if (d.position[p] > d.end[p])
                    d.position[p] -= d.length[p];
            }
            d.fraction &= 0xFFFF;
        }
        const float fraction = float(d.fraction) * (1.0f / 65536.0f);
        const int percussionLane = d.percussionHarmonic ? 6 : 2;
        float sum = 0.0f;
        for (int j = 0; j < 9; ++j) {
            float weight = float(d.weight[j]);
            if (j == percussionLane)
                weight += d.percussion;
            // Most registrations leave drawbars in.
            if (weight == 0.0f)
                continue;
            const int32_t at = d.position[d.source[j]] + d.lane[j];
            const auto a = float(plexaframe::sample16(d.samples, at));
            const auto b = float(plexaframe::sample16(d.samples, at + PlexaDrawbarState::Lanes));
            sum += weight * (a + (b - a) * fraction);
        }
        // A changed drawbar moves one unit per frame, one drawbar at a time.
        int32_t& w = d.weight[d.glide];
        const int32_t t = d.target[d.glide];
        if (w < t)
            ++w;
        else if (w > t)
            --w;
        else
            d.glide = d.glide == 8 ? 0 : d.glide + 1;

        float out = sum * d.gain;
        if (d.clickCounter > 0) {
            v.noise = stepNoise(v.noise);
            d.click += (noiseValue(v.noise) - 128.0f - d.click) * d.clickCoefficient;
            out -= d.clickDepth * out * d.click;
        }
        return out;
    }
};

// -- Wavetable ------------------------------------------------------------------------------------

struct WavetableSource
{
    PlexaWavetableState w;
    explicit WavetableSource(QVPlexaVoice& v) : w(v.wavetable) {}
    void store(QVPlexaVoice& v) { v.wavetable = w; }

    static void tick(QVPlexaVoice& v)
    {
        PlexaWavetableState& w = v.wavetable;
        const float cycles = std::exp(v.modulation[PlexaRoute::OscillatorB]) * v.increment * w.ratio;
        w.increment = plexaframe::waveIncrement(w, cycles);
        v.noise += 1;
    }

    float next(QVPlexaVoice& v, PlexaVoiceFilter&)
    {
        const float table = plexaframe::readWave(w, v.modulation[PlexaRoute::OscillatorA]);

        // The second oscillator: a phase across -0.5..0.5 whose sign flips at
        // each wrap; in the frame of a wrap, c is the part of the frame
        // before the wrap, which rounds the edge.
        const float step = v.increment;
        w.phase2 += step;
        float c = 0.0f;
        if (w.phase2 > 0.5f) {
            c = step > 0.0f ? (0.5f - w.phase2) / step + 1.0f : 0.0f;
            if (w.mode == 1)
                c *= 2.0f * w.sign2;
            w.phase2 -= 1.0f;
            w.sign2 = -w.sign2;
        }
        float second;
        switch (w.mode) {
        case 0: // Saw
            second = -c - w.phase2;
            break;
        case 1: // Square
            second = c + w.sign2;
            break;
        case 2: // Tri
            second = w.phase2 * w.sign2;
            break;
        case 3: // Saw + Tri
            second = -c - w.phase2 + w.phase2 * w.sign2;
            break;
        case 4: // Noise
            v.noise = stepNoise(v.noise);
            second = noiseValue(v.noise) - 64.25f;
            break;
        case 5: // Table × noise
            v.noise = stepNoise(v.noise);
            second = (noiseValue(v.noise) - 128.5f) * table;
            break;
        default: // Table × tri
            second = w.sign2 * table * w.phase2;
            break;
        }
        return table + (second * w.modeGain - table) * w.mix;
    }
};

// -- FM -----------------------------------------------------------------------------------------------

struct FmSource
{
    PlexaFmState f;
    // Constant through a run: the carrier's step and the depths times the
    // index.
    float step;
    float depth0;
    float depth1;
    explicit FmSource(QVPlexaVoice& v)
        : f(v.fm),
          step(f.fixedIncrement > 0.0f ? f.fixedIncrement : v.increment),
          depth0(f.depth[0] * f.index),
          depth1(f.depth[1] * f.index)
    {
    }
    void store(QVPlexaVoice& v) { v.fm = f; }

    static void tick(QVPlexaVoice& v)
    {
        PlexaFmState& f = v.fm;
        const float b = std::min(v.modulation[PlexaRoute::OscillatorB], 1.0f);
        f.index = std::exp(3.0f * (b - 1.0f));
        if (!(f.index >= 0.0f))
            f.index = 0.0f;
        for (int op = 0; op < 2; ++op) {
            const float step = f.factor[op] * v.increment;
            f.increment[op] = step > 0.0f && step < 8388608.0f ? int32_t(step) : 0;
        }
        f.depth[1] += (f.depthTarget - f.depth[1]) * f.smoothing;
    }

    /// A 23-bit phase as -1..1, shaped x - x³.
    static float op(uint32_t phase)
    {
        const float x = float(phase) * (1.0f / 4194304.0f) - 1.0f;
        return x - x * x * x;
    }

    float next(QVPlexaVoice&, PlexaVoiceFilter&)
    {
        const float m1 = op(f.phase[0]);
        const float m2 = op(f.phase[1]);
        f.phase[0] = (f.phase[0] + uint32_t(f.increment[0])) & 0x7FFFFF;
        f.phase[1] = (f.phase[1] + uint32_t(f.increment[1])) & 0x7FFFFF;
        float y = f.carrier + (step + (m1 * depth0 + m2 * depth1));
        // Back into -1..1 by whole cycles (2 of phase); a step is at most a
        // few cycles.
        if (!(std::fabs(y) < 64.0f))
            y = 0.0f;
        while (y >= 1.0f)
            y -= 2.0f;
        while (y < -1.0f)
            y += 2.0f;
        f.carrier = y;
        // A sine-like cycle over -1..1: y - 1.5 y³ + 0.5 y⁵.
        return m1 * f.feedback + y + y * y * y * (0.5f * y * y - 1.5f);
    }
};

} // namespace

// -- Dispatch -----------------------------------------------------------------------------------------

QVPlexaVoice::Render QVPlexaVoice::renderRoutine(int renderCode)
{
    // Indexed by render code + 4; codes outside -4..24 render nothing, and
    // so do those of Effect and Model elements and free voices.
    static const Render kTable[LastRenderCode - FirstRenderCode + 1] = {
        &renderAnalogFullLadder, // -4
        &renderAnalogFull,       // -3
        &renderAnalogLadder,     // -2
        nullptr,                 // -1
        nullptr,                 // 0
        &renderDrawbar,          // 1
        &renderSampleAdpcm,      // 2
        &renderWavetable,        // 3
        &renderFm,               // 4
        &renderAnalog,           // 5
        nullptr,                 // 6
        nullptr,                 // 7
        nullptr,                 // 8
        nullptr,                 // 9
        nullptr,                 // 10
        nullptr,                 // 11
        nullptr,                 // 12
        nullptr,                 // 13
        nullptr,                 // 14
        nullptr,                 // 15
        // The frame leaves out the filter's second stage by the filter type,
        // so the "first stage only" codes share their format's routine.
        &renderSampleAdpcm,       // 16
        &renderSamplePcm16,       // 17
        &renderSampleFloat,       // 18
        &renderSampleAdpcmStereo, // 19
        &renderSampleAdpcmStereo, // 20
        &renderSamplePcm16Stereo, // 21
        &renderSamplePcm16Stereo, // 22
        &renderSampleFloatStereo, // 23
        &renderSampleLooped,      // 24
    };
    if (renderCode < FirstRenderCode || renderCode > LastRenderCode)
        return nullptr;
    return kTable[renderCode - FirstRenderCode];
}

void QVPlexaVoice::renderDrawbar(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    if (voice.drawbar.samples)
        plexaframe::renderThroughStateVariable<DrawbarSource>(voice, mix, frames);
}

void QVPlexaVoice::renderWavetable(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    plexaframe::renderThroughStateVariable<WavetableSource>(voice, mix, frames);
}

void QVPlexaVoice::renderFm(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    plexaframe::renderThroughStateVariable<FmSource>(voice, mix, frames);
}

// -- Filter types -------------------------------------------------------------------------------------

void QVPlexaVoice::selectFilter(int filterType, bool ladder)
{
    enum Tap : int { Low, Band, High, Low2, Band2, None };
    PlexaVoiceFilter& f = filter;
    std::fill(std::begin(f.tapWeight), std::end(f.tapWeight), 0.0f);
    f.dryWeight = 0.0f;
    f.limitTarget = 0.77f;
    f.bandFollowsCutoff = filterType != Damper;
    if (ladder) {
        // Stage 1 for "Damper", 2 for "Low 12", 4 for everything else.
        f.ladderStage = filterType == Damper ? 0 : filterType == Low12 ? 1 : 3;
        f.invert = false;
        return;
    }
    int tap = None;
    bool invert = false;
    switch (filterType) {
    case Low24:
        tap = Low2;
        break;
    case Low12:
    case Damper:
        tap = Low;
        break;
    case Band18:
        tap = Band2;
        break;
    case Band12:
        tap = Band;
        break;
    case High12:
        tap = High;
        f.limitTarget = 0.3f;
        break;
    case PeakEq:
        tap = Band;
        invert = true;
        f.limitTarget = 0.5f;
        break;
    case Presence:
        tap = High;
        invert = true;
        f.limitTarget = 0.5f;
        break;
    default:
        // "Off" and the types past "Damper": twice the input.
        invert = true;
        break;
    }
    f.invert = invert;
    if (invert)
        f.dryWeight = 2.0f;
    if (tap != None)
        f.tapWeight[tap] = invert ? -1.0f : 1.0f;
    f.secondStage = tap == Low2 || tap == Band2;
}

// -- Refresh and tick ---------------------------------------------------------------------------------

void QVPlexaVoice::refreshFromElement()
{
    const PlexaElementValues& e = element->values();
    elementChangesSeen = e.changes;
    pitchOffset = e.pitchOffset;
    oscillatorABase = e.oscillatorA + oscillatorAOffset;
    oscillatorBBase = e.oscillatorB;
    resonanceBase = e.resonance + resonanceOffset;
    cutoffKeytrack = e.cutoffKeytrack;
    level = element->effectiveLevel() * levelFactor;
    panBase = e.pan + panOffset;
    glideCoefficient = e.glideCoefficient;
    lfoDepthBase = e.lfoDepth;
    lfo3Rate = e.lfoSync > 2 ? element->tempo() * e.lfoTempoFactor : e.lfoFreeRate;

    // The oscillators' words that follow the element; the shapes a note
    // chose at its start stay.
    const auto xorWord = uint16_t(e.oscillator.aliasingLimit);
    wavetable.xorWord = xorWord;
    wavetable.mix = e.oscillator.extraMix;
    wavetable.ratio = e.oscillator.ratio;
    PlexaAnalogState& a = analog;
    a.table.xorWord = xorWord;
    a.masterLevel = e.analog.sub + e.oscillator.extraMix;
    a.slave[0].level = e.analog.osc1Mix;
    a.slave[0].ratio = e.oscillator.ratio;
    a.slave[1].level = e.analog.osc2Mix;
    a.slave[1].ratio = e.analog.osc2Ratio;
    a.noise = e.analog.noise;
    a.filterModulation = e.filterType == FilterOff ? 0.0f : e.analog.osc3FilterModulation;
    a.filterDistortion = e.analog.filterDistortion;

    elementGlide = kElementGlideTicks;
}

void QVPlexaVoice::controlTick()
{
    updateModulation(*generator);
    const float pitch = modulation[PlexaRoute::DestPitch];
    const float step = std::exp(baseLogFrequency + pitch);
    increment = step <= maxIncrement ? step : maxIncrement;
    if (!(increment >= 0.0f))
        increment = 0.0f;
    updateFilter(pitch);
    updateGains();
}

void QVPlexaVoice::updateFilter(float pitch)
{
    PlexaVoiceFilter& flt = filter;
    float f = std::exp(pitch * cutoffKeytrack + modulation[PlexaRoute::Cutoff]);
    if (!(f < kCutoffCeiling))
        f = kCutoffCeiling;
    flt.g = std::min(1.0f, flt.stageRatio * f);
    for (PlexaFilterChain& c : flt.chain) {
        c.band += kDenormalGuard;
        c.band2 += kDenormalGuard;
    }

    // Damping from the resonance; near self-oscillation the first stage's
    // energy raises it again, so the ringing settles at a level.
    const float resonance = modulation[PlexaRoute::Resonance];
    float d = 0.95f - resonance;
    if (!(d > -1e6f))
        d = 1.0f;
    if (d < 0.15f) {
        const float floor = f <= 1.0f ? (f - 1.0f) * 0.05f : 0.0f;
        d = std::max(d, floor);
        const PlexaFilterChain& l = flt.chain[0];
        float energy = kEnergyWeight * (l.low * l.low + l.band * l.band);
        if (renderCode >= 19) {
            const PlexaFilterChain& r = flt.chain[1];
            energy = std::max(energy, kEnergyWeight * (r.low * r.low + r.band * r.band));
        }
        if (!(energy < 1e6f))
            energy = 1e6f;
        flt.energy += (energy - flt.energy) * kEnergySmoothing;
        d += flt.energy;
    }
    d = std::min(d, 1.0f);

    if (renderCode == AnalogLadder || renderCode == AnalogFullLadder) {
        flt.f1 = kLadderCeiling;
        f = std::min(f, kLadderCeiling);
        flt.limit = kLadderCeiling;
        // One-pole stages stay stable at any cutoff as f / (1 + f).
        flt.ladderCoefficient = f / (1.0f + f);
        flt.ladderKeep = 1.0f - 2.0f * flt.ladderCoefficient;
        flt.ladderResonance = 4.0f * std::max(resonance, 0.0f);
        if (!(flt.ladderResonance < 8.0f))
            flt.ladderResonance = 8.0f;
    } else {
        // Past 1.92 - 0.85 d the filter would run away: the damping moves
        // towards the type's target and both coefficients stay at the limit.
        float limit = 1.92f - 0.85f * d;
        flt.f1 = limit;
        if (f > limit) {
            d += (flt.limitTarget - d) * std::min(1.0f, f - limit);
            limit = 1.92f - 0.85f * d;
            flt.f1 = limit;
            f = std::min(f, limit);
        } else if (flt.bandFollowsCutoff) {
            flt.f1 = f;
        }
        flt.limit = limit;
    }
    flt.d = d;
    flt.f = f;
    flt.baseF = f;
}

void QVPlexaVoice::updateGains()
{
    float a = std::max(0.0f, modulation[PlexaRoute::Amplitude]) * level * ampEnvelope.value;
    if (!(std::fabs(a) < 1e6f))
        a = 0.0f;
    amplitude = a;
    float pan = modulation[PlexaRoute::Pan];
    pan = pan > 0.0f ? std::min(pan, 1.0f) : 0.0f;
    const float right = a * pan;
    const float targets[2] = {a - right, right};
    // The gains ramp to their targets over the tick's 32 frames.
    for (int c = 0; c < 2; ++c)
        outputSlope[c] = (targets[c] - outputGain[c]) * (1.0f / 32.0f);
}

void QVPlexaVoice::drawbarTick()
{
    const PlexaDrawbarValues& values = element->values().drawbar;
    for (int j = 0; j < 9; ++j)
        drawbar.target[j] = int32_t(values.weight[j]);
    if (drawbar.clickCounter > 0)
        drawbar.clickDepth = values.keyClick;
}
