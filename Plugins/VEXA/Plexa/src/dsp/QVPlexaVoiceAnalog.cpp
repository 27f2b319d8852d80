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
// leak takes away. A note starts as if its oscillators had always run at
// the first tick's pitch (startIntegrators), so that no such constant, nor
// any other offset, is left for the leak to drain while the note sounds.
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

// -- The start --------------------------------------------------------------------------------------
//
// Each integrator starts where the settled wave's integrator stands at the
// frame before the first, and each ring holds what the steps of just before
// the start still have to give (a step is heard over 16 frames, centred 8
// after its instant). Anything else is an offset that the leak drains over
// the note's first tenth of a second: a leaky square stands at
// h / (1 + L^N) after its rise, not h / 2, and a saw's slope runs 8 frames
// ahead of its steps.

// Steps of `height` every `period` frames, the newest `ago` frames before
// the frame next() gives next: 1 or more, before the note's first frame.
struct StepTrain
{
    double height;
    double ago;
    double period;
};

// A leak as the start reckons it: below 1, so that every sum converges,
// and above 0, so that two leaks can be told apart below it.
double startLeak(float leak)
{
    return std::clamp(double(leak), 1e-6, 1.0 - 1e-9);
}

// Writes into `ring` the taps of the train's steps that fall on the first
// frame and after, and adds to held[i] what the taps before it leave an
// integrator of leak leaks[i] at the frame before the first.
void startTrain(const StepTrain& train, BlepBuffer& ring, const double* leaks, double* held, int count)
{
    constexpr int taps = BlepBuffer::Taps;
    const double height = train.height * kAnalogStepScale;
    const double period = std::max(train.period, 1.0);
    for (double ago = train.ago;; ago += period) {
        if (ago >= double(taps)) {
            // This step and every earlier one given whole: the kernel's
            // phase 0 stands for every phase (band-limited, its samples sum
            // alike wherever they fall between frames).
            for (int i = 0; i < count; ++i) {
                const double leak = leaks[i];
                double kernel = 0.0;
                for (int k = 0; k < taps; ++k)
                    kernel = kernel * leak + BlepBuffer::oscillatorTap(k, 0);
                held[i] += height * kernel * std::pow(leak, ago - taps) / (1.0 - std::pow(leak, period));
            }
            return;
        }
        // Tap k of a step `ago` frames back falls on frame k - whole.
        const int whole = int(ago);
        BlepBuffer step;
        step.addStepAgo(float(ago - whole), 1.0f);
        float tap[taps];
        for (float& t : tap)
            t = step.next();
        for (int k = whole; k < taps; ++k)
            ring.ring[(ring.index + k - whole) & (taps - 1)] += float(height * tap[k]);
        for (int i = 0; i < count; ++i) {
            double weight = 1.0;
            for (int k = whole - 1; k >= 0; --k) {
                held[i] += height * tap[k] * weight;
                weight *= leaks[i];
            }
        }
    }
}

// The first tick's start of the oscillators, at their increments and
// leaks: the master just past the wrap that begins its period (the saw's
// and the square's rise), each free slave at its phase.
void startIntegrators(QVPlexaVoice& v, int slaves)
{
    PlexaAnalogState& a = v.analog;
    const double m = a.masterLatched;
    const double h = a.masterLevel;
    const double leak1 = startLeak(a.leak[1]);
    const bool triangle = a.masterWave == 2 && !(slaves == 2 && a.masterMuted);
    // The triangle's integral reckons with the two leaks apart (it is their
    // difference quotient); never less apart than the sums can tell.
    double leak0 = startLeak(a.leak[0]);
    if (triangle)
        leak0 = std::min(leak0, leak1 - 1e-8);
    const double leaks[2] = {leak0, leak1};

    // The master's steps: a saw's rise once a period, a square's rise and
    // its fall half a period before.
    const double period = 2.0 / m;
    const StepTrain steps[2] = {{h, 1.0, period}, {-h, 1.0 + 1.0 / m, period}};
    double master[2] = {0.0, 0.0};
    for (int t = 0; t < (a.masterWave == 0 ? 1 : 2); ++t)
        startTrain(steps[t], v.analogSteps[0], leaks, master, triangle ? 2 : 1);
    if (a.masterWave == 0)
        master[0] += -0.5 * h * m / (1.0 - leak0);
    a.integrator[0] = float(master[0]);

    // The triangle: the square's integrator, times the master's increment,
    // summed through the second leak.
    double second = triangle ? m * (leak1 * master[1] - leak0 * master[0]) / (leak1 - leak0) : 0.0;
    for (int i = 0; i < slaves; ++i) {
        PlexaAnalogSlave& s = a.slave[i];
        BlepBuffer& ring = v.analogSteps[1 + i];
        const double phase = s.phase;
        const double step = s.latched;
        double held = 0.0;
        switch (s.mode) {
        case SawSync:
            // Synced, the slave starts in step with the master, at the sync
            // that begins its period (its phase would hold until the next
            // sync only, and leave the mean of another wave): its wraps
            // before the sync, then the step back to phase 0.
            if (step > 0.0) {
                const double rise = step * period;
                const int wraps = int(std::ceil(rise)) - 1;
                for (int k = 1; k <= wraps; ++k)
                    startTrain({1.0, 1.0 + period - k / step, period}, ring, &leak1, &held, 1);
                startTrain({rise - wraps, 1.0, period}, ring, &leak1, &held, 1);
                held -= step / (1.0 - leak1);
                s.phase = 0.0f;
            }
            break;
        case SquareSync:
            // In step with the master too: its halves between syncs, and the
            // rise at the sync when it ends low.
            if (step > 0.0) {
                const double rate = step * s.shape;
                const int halves = int(std::ceil(2.0 * rate * period)) - 1;
                for (int k = 1; k <= halves; ++k)
                    startTrain({k % 2 ? -1.0 : 1.0, 1.0 + period - k / (2.0 * rate), period}, ring, &leak1, &held, 1);
                if (halves % 2)
                    startTrain({1.0, 1.0, period}, ring, &leak1, &held, 1);
                s.phase = 0.0f;
                s.high = true;
            }
            break;
        case SawPitch:
            if (step > 0.0) {
                startTrain({1.0, 1.0 + phase / step, 1.0 / step}, ring, &leak1, &held, 1);
                held -= step / (1.0 - leak1);
            }
            break;
        case SquarePwm:
        case SquarePitch:
            if (step > 0.0) {
                const double width = s.mode == SquarePwm ? s.shape : 0.5;
                s.high = phase < width;
                const double fall = phase >= width ? phase - width : phase + 1.0 - width;
                startTrain({1.0, 1.0 + phase / step, 1.0 / step}, ring, &leak1, &held, 1);
                startTrain({-1.0, 1.0 + fall / step, 1.0 / step}, ring, &leak1, &held, 1);
            }
            break;
        case SawUnison:
            for (int k = 0; k < 6; ++k) {
                const double sub = s.increment * (1.0 + kUnisonDetune[k] * s.shape);
                if (sub > 0.0) {
                    startTrain({kUnisonHeight, 1.0 + s.sub[k] / sub, 1.0 / sub}, ring, &leak1, &held, 1);
                    held -= kUnisonHeight * sub / (1.0 - leak1);
                }
            }
            break;
        default:
            break;
        }
        second += s.level * held;
    }
    a.integrator[1] = float(second);
}

template <int Slaves>
void analogTick(QVPlexaVoice& v)
{
    PlexaAnalogState& a = v.analog;
    const float master = v.increment;
    const bool first = a.masterLatched <= 0.0f;
    if (first) {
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
    if (first && master > 0.0f)
        startIntegrators(v, Slaves);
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
