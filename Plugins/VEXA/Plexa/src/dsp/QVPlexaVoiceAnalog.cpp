// The analog renderers: a master oscillator and one slave (the basic set),
// or two slaves with the wavetable and the master's filter modulation (the
// full set), through the state-variable filter or the ladder.
//
// Every wave is built from band-limited steps (BlepBuffer's oscillator
// kernel, written ahead into a ring and read back one slot per frame) and a
// per-frame slope, summed by a leaky integrator: a saw is a falling slope
// with a step up once per cycle, a square a step up and a step down. The
// steps sound 8 frames after their instant, the slopes at once; a slope that
// holds still is the same line 8 frames later, up to a constant that the
// leak takes away.
//
// The master runs at twice the note's frequency (its increment is the
// voice's), flipping a half flag at each wrap: the saw steps every second
// wrap, the square at every wrap with alternating signs, the triangle is
// that square integrated once more (into the slaves' integrator). The master
// period (every second wrap) restarts the sync slaves. The slaves run at the
// note's frequency times their ratio. Audio thread.
#include "QVPlexaVoice.h"

#include "PlexaVoiceFrame.h"

#include <algorithm>
#include <cmath>

using plexaframe::noiseValue;
using plexaframe::renderThroughLadder;
using plexaframe::renderVoice;
using plexaframe::stepNoise;

namespace {

// The kernel's taps of a phase sum to 0.975: a step is entered that much
// larger, so the integrated wave lands on its height.
constexpr float kAnalogStepScale = 1.0f / BlepBuffer::OscillatorKernelSum;
// Saw Unison: the sub-phases' detune (times the shaped parameter A) and the
// height of each one's step (six saws of a third make the level of two).
constexpr float kUnisonDetune[6] = {-3.0f * 0.0925f, 0.9f * 0.0925f,  2.07f * 0.0925f,
                                    -1.1f * 0.0925f, 3.0f * 0.0925f, -1.93f * 0.0925f};
constexpr float kUnisonHeight = 1.0f / 3.0f;
// Sqr Sync: A = 7 A² + 1, up to eight times the slave's frequency.
constexpr float kSyncRatioSpan = 7.0f;
// Integrators are kept at least this far from 0 (no denormal numbers).
constexpr float kIntegratorFloor = 1e-8f;
// A semitone as a natural-log ratio.
constexpr float kSemitone = 0.057762265f;

enum SlaveMode : int { SawSync = 0, SquareSync = 1, SquarePwm = 2, SawPitch = 3, SquarePitch = 4, SawUnison = 5,
                       WaveTable = 6 };

void addStep(BlepBuffer& steps, float ago, float height)
{
    steps.addStepAgo(ago, height * kAnalogStepScale);
}

float floorIntegrator(float x)
{
    return std::fabs(x) < kIntegratorFloor ? (x < 0.0f ? -kIntegratorFloor : kIntegratorFloor) : x;
}

// The master's wrap in a frame: whether it began a new period (the sync
// instant of the slaves) and how long before the frame's end.
struct MasterEdge
{
    bool sync = false;
    float ago = 0.0f;
};

// Per frame: inlined into the render loops.
#define PLEXA_PER_FRAME [[gnu::always_inline]] inline

PLEXA_PER_FRAME MasterEdge stepMaster(PlexaAnalogState& a, BlepBuffer& steps, float increment)
{
    MasterEdge edge;
    a.masterPhase += a.masterLatched;
    if (a.masterPhase >= 1.0f) {
        a.masterPhase -= 1.0f;
        const float ago = a.masterLatched > 0.0f ? std::min(a.masterPhase / a.masterLatched, 1.0f) : 0.0f;
        a.masterHalf ^= 1;
        const float height = a.masterLevel;
        if (a.masterWave == 0) {
            if (a.masterHalf == 0)
                addStep(steps, ago, height);
        } else {
            addStep(steps, ago, a.masterHalf == 0 ? height : -height);
        }
        a.masterLatched = increment;
        // A saw of height h falls by h over a period of two wraps.
        a.masterSlope = a.masterWave == 0 ? -0.5f * height * increment : 0.0f;
        edge.sync = a.masterHalf == 0;
        edge.ago = ago;
    }
    a.integrator[0] = a.leak[0] * a.integrator[0] + (steps.next() + a.masterSlope);
    return edge;
}

// A saw's wrap at phase 1, and the sync restart: the saw stands at c - phase,
// so a restart from phase p steps up by p.
PLEXA_PER_FRAME void stepSaw(PlexaAnalogSlave& s, BlepBuffer& steps, const MasterEdge& master, bool synced)
{
    const float step = s.latched;
    s.phase += step;
    if (synced && master.sync) {
        float at = s.phase - step * master.ago;
        if (at >= 1.0f) {
            addStep(steps, step > 0.0f ? (s.phase - 1.0f) / step : 0.0f, 1.0f);
            at -= 1.0f;
        }
        addStep(steps, master.ago, at);
        s.latched = s.increment;
        s.phase = s.latched * master.ago;
    } else if (s.phase >= 1.0f) {
        s.phase -= 1.0f;
        addStep(steps, step > 0.0f ? std::min(s.phase / step, 1.0f) : 0.0f, 1.0f);
        s.latched = s.increment;
    }
    s.slope = -s.latched;
}

// A square: down at the width, up at the wrap; a sync restart lifts it.
PLEXA_PER_FRAME void stepSquare(PlexaAnalogSlave& s, BlepBuffer& steps, const MasterEdge& master, float width, float rate,
                                bool synced)
{
    const float step = s.latched * rate;
    s.phase += step;
    auto agoOf = [step](float phase) { return step > 0.0f ? std::min(phase / step, 1.0f) : 0.0f; };
    const bool restart = synced && master.sync;
    const float until = restart ? master.ago : 0.0f;
    if (s.high && s.phase >= width && agoOf(s.phase - width) > until) {
        addStep(steps, agoOf(s.phase - width), -1.0f);
        s.high = false;
    }
    if (s.phase >= 1.0f && agoOf(s.phase - 1.0f) > until) {
        s.phase -= 1.0f;
        addStep(steps, agoOf(s.phase), 1.0f);
        s.high = true;
        s.latched = s.increment;
        if (!restart && s.phase >= width) {
            addStep(steps, agoOf(s.phase - width), -1.0f);
            s.high = false;
        }
    }
    if (restart) {
        if (!s.high)
            addStep(steps, master.ago, 1.0f);
        s.high = true;
        s.latched = s.increment;
        s.phase = s.latched * rate * master.ago;
    }
    s.slope = 0.0f;
}

PLEXA_PER_FRAME void stepUnison(PlexaAnalogSlave& s, BlepBuffer& steps)
{
    float slope = 0.0f;
    for (int k = 0; k < 6; ++k) {
        const float step = s.increment * (1.0f + kUnisonDetune[k] * s.shape);
        s.sub[k] += step;
        if (s.sub[k] >= 1.0f) {
            s.sub[k] -= 1.0f;
            addStep(steps, step > 0.0f ? std::min(s.sub[k] / step, 1.0f) : 0.0f, kUnisonHeight);
        }
        slope -= kUnisonHeight * step;
    }
    s.slope = slope;
}

// One slave's frame: its steps and slope go to the integrator; what it
// returns (the wavetable's sample) is heard as it is.
PLEXA_PER_FRAME float stepSlave(PlexaAnalogState& a, PlexaAnalogSlave& s, BlepBuffer& steps, const MasterEdge& master,
                                float selector)
{
    switch (s.mode) {
    case SawSync:
    case SawPitch:
        stepSaw(s, steps, master, s.mode == SawSync);
        return 0.0f;
    case SquareSync:
        stepSquare(s, steps, master, 0.5f, s.shape, true);
        return 0.0f;
    case SquarePwm:
        stepSquare(s, steps, master, s.shape, 1.0f, false);
        return 0.0f;
    case SquarePitch:
        stepSquare(s, steps, master, 0.5f, 1.0f, false);
        return 0.0f;
    case SawUnison:
        stepUnison(s, steps);
        return 0.0f;
    default:
        s.slope = 0.0f;
        return plexaframe::readWave(a.table, selector);
    }
}

template <int Slaves>
void analogTick(QVPlexaVoice& v)
{
    PlexaAnalogState& a = v.analog;
    const float master = v.increment;
    if (a.masterLatched <= 0.0f) {
        // The first tick of the note: the oscillators take their pitch.
        a.masterLatched = master;
        a.masterSlope = a.masterWave == 0 ? -0.5f * a.masterLevel * master : 0.0f;
    }
    for (int i = 0; i < Slaves; ++i) {
        PlexaAnalogSlave& s = a.slave[i];
        float step = std::min(s.ratio * 0.5f * master, v.maxIncrement);
        const float p = i == 0 ? v.modulation[PlexaRoute::OscillatorA] : v.modulation[PlexaRoute::OscillatorB];
        switch (s.mode) {
        case SquareSync: {
            float ratio = p >= 0.0f ? kSyncRatioSpan * p * p + 1.0f : 1.0f;
            if (!(ratio * step < v.maxIncrement))
                ratio = step > 0.0f ? 0.999f * v.maxIncrement / step : 1.0f;
            s.shape = ratio;
            break;
        }
        case SquarePwm: {
            const float k = a.minimumPulseWidth;
            s.shape = p > k ? std::min(p, 1.0f - k) : k;
            break;
        }
        case SawPitch:
        case SquarePitch:
            // A semitone of detune across the parameter's range.
            step = std::min(step * std::exp((p - 0.5f) * kSemitone), v.maxIncrement);
            break;
        case SawUnison: {
            const float q = p > 0.0f ? std::min(p, 1.0f) : 0.0f;
            s.shape = q * q;
            break;
        }
        case WaveTable:
            a.table.increment = plexaframe::waveIncrement(a.table, step);
            break;
        default:
            break;
        }
        if (!(step >= 0.0f))
            step = 0.0f;
        s.increment = step;
        if (s.latched <= 0.0f)
            s.latched = step;
    }
    a.leak[0] = a.masterWave == 2 ? std::min(1.0f - master, a.highpass) : a.highpass;
    a.leak[1] = a.highpass;
    a.integrator[0] = floorIntegrator(a.integrator[0]);
    a.integrator[1] = floorIntegrator(a.integrator[1]);
    v.noise += 1;
}

template <int Slaves, bool Full>
PLEXA_PER_FRAME float analogNext(QVPlexaVoice& v, PlexaAnalogState& a, PlexaVoiceFilter& filter)
{
    const MasterEdge edge = stepMaster(a, v.analogSteps[0], v.increment);
    float heard = 0.0f;
    float input = 0.0f;
    for (int i = 0; i < Slaves; ++i) {
        PlexaAnalogSlave& s = a.slave[i];
        const float selector = i == 0 ? v.modulation[PlexaRoute::OscillatorA] : v.modulation[PlexaRoute::OscillatorB];
        BlepBuffer& steps = v.analogSteps[1 + i];
        heard += stepSlave(a, s, steps, edge, selector) * s.level;
        input += (steps.next() + s.slope) * s.level;
    }
    const bool masterHeard = !(Full && a.masterMuted);
    // The triangle: the master's square integrated again.
    if (a.masterWave == 2 && masterHeard)
        input += a.masterLatched * a.integrator[0];
    a.integrator[1] = a.leak[1] * a.integrator[1] + input;
    float out = a.integrator[1] + heard;
    if (a.masterWave != 2 && masterHeard)
        out += a.integrator[0];
    if (a.noise > 0.0f) {
        v.noise = stepNoise(v.noise);
        out += a.noise * (noiseValue(v.noise) - 128.5f);
    }
    if (Full) {
        if (a.filterModulation > 0.0f) {
            // The master moves the cutoff at audio rate, within the filter's
            // stable range.
            PlexaVoiceFilter& f = filter;
            const float moved = f.baseF * (1.0f + 2.0f * a.filterModulation * a.integrator[0]);
            f.f = moved > 0.0f ? std::min(moved, f.limit) : 0.0f;
            f.ladderCoefficient = f.f / (1.0f + f.f);
            f.ladderKeep = 1.0f - 2.0f * f.ladderCoefficient;
        }
        if (a.filterDistortion > 0.0f)
            out += a.filterDistortion * (out / (1.0f + std::fabs(out)) - out);
    }
    return out;
}

// A run of frames works on a copy of the oscillators, kept in registers
// where the compiler can.
template <int Slaves, bool Full>
struct AnalogSource
{
    PlexaAnalogState a;
    explicit AnalogSource(QVPlexaVoice& v) : a(v.analog) {}
    void store(QVPlexaVoice& v) { v.analog = a; }
    static void tick(QVPlexaVoice& v) { analogTick<Slaves>(v); }
    PLEXA_PER_FRAME float next(QVPlexaVoice& v, PlexaVoiceFilter& filter)
    {
        return analogNext<Slaves, Full>(v, a, filter);
    }
};

#undef PLEXA_PER_FRAME

} // namespace

void QVPlexaVoice::renderAnalog(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    plexaframe::renderThroughStateVariable<AnalogSource<1, false>>(voice, mix, frames);
}

void QVPlexaVoice::renderAnalogLadder(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderThroughLadder<AnalogSource<1, false>>(voice, mix, frames);
}

void QVPlexaVoice::renderAnalogFull(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    plexaframe::renderThroughStateVariable<AnalogSource<2, true>>(voice, mix, frames);
}

void QVPlexaVoice::renderAnalogFullLadder(QVPlexaVoice& voice, float* mix, int frames, void*)
{
    renderThroughLadder<AnalogSource<2, true>>(voice, mix, frames);
}
