// The modulation effects: delay swings and notch positions measured from
// rendered sines, LFOs locked to the song at two tempos and keeping time
// through silence, rotor speed ramps and resting angles, the convolution
// rotary on an impulse set made here (and refusing broken ones), the
// Parts' edge cases, and the contract's checks on changes during silence
// and from the control thread with the modulation held still.
#include "EffectTestRig.h"

#include "K7DspTest/SineMeter.h"
#include "K7Engine/ParameterDescriptor.h"
#include "modulation/Chorus.h"
#include "modulation/ConvolutionLeslie.h"
#include "modulation/Ensemble.h"
#include "modulation/Flanger.h"
#include "modulation/ModulationParameterTypes.h"
#include "modulation/MultiChorus.h"
#include "modulation/Phaser.h"
#include "modulation/RotarySpeaker.h"
#include "modulation/VintageChorus.h"
#include "modulation/VintageFlanger.h"
#include "modulation/VintagePhaser.h"
#include "modulation/VintageTremolo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace modulationtest {

using effecttest::EffectRig;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

using Settings = std::vector<std::pair<int, float>>;

constexpr float kRate = 48000.0f;

template <class T>
T& moduleOf(EffectRig& rig)
{
    return dynamic_cast<T&>(rig.module());
}

void apply(EffectRig& rig, const Settings& settings)
{
    for (const auto& s : settings)
        rig.module().setParameter(s.first, s.second);
}

// A rig with the settings in place and every glide settled, as a patch load
// followed by prepare leaves a module.
void prepareWith(EffectRig& rig, const Settings& settings)
{
    apply(rig, settings);
    rig.module().setStreamInfo(&rig.info());
}

// The same sine on both channels.
Stereo sineBoth(int frames, double cyclesPerSample, double amplitude)
{
    Stereo s(frames);
    s.left = k7dsptest::sine(frames, cyclesPerSample, amplitude);
    s.right = s.left;
    return s;
}

// Renders s in blocks while the song plays: the stream position moves on
// by each block, as the conductor moves it.
void renderPlaying(EffectRig& rig, Stereo& s, int block, unsigned flags = 0)
{
    for (int done = 0; done < s.frames(); done += block) {
        const int n = std::min(block, s.frames() - done);
        rig.process(s, done, n, flags);
        rig.info().advance(n);
    }
}

// Silent blocks until the module reports silence (its tail spent).
void runOutTail(EffectRig& rig, int block, bool playing = false)
{
    for (int b = 0; b < 10000; ++b) {
        Stereo quiet(block);
        const unsigned flags = rig.process(quiet, 0, block, InputSilent);
        if (playing)
            rig.info().advance(block);
        if (flags & OutputSilent)
            return;
    }
    ADD_FAILURE() << "no silence reported";
}

double wrapPhase(double d)
{
    while (d > 1.0)
        d -= 2.0;
    while (d < -1.0)
        d += 2.0;
    return d;
}

// ---------------------------------------------------------------------------
// Delay swings measured from a rendered sine

// The delay, in samples, of the sine sin(2 pi i / period) as it appears in
// y, over windows of one period starting every `step` samples from
// `start`: one DFT bin per window gives the sine's phase, and the phase its
// delay (modulo the period, which the cases keep longer than any delay).
std::vector<double> sineDelays(const std::vector<float>& y, int period, int start, int step)
{
    std::vector<double> delays;
    const double w = 2.0 * M_PI / period;
    for (int k = start; k + period <= int(y.size()); k += step) {
        double re = 0.0, im = 0.0;
        for (int i = k; i < k + period; ++i) {
            re += y[std::size_t(i)] * std::sin(w * i);
            im += y[std::size_t(i)] * std::cos(w * i);
        }
        double d = std::atan2(-im, re) / w;
        if (d < 0.0)
            d += period;
        delays.push_back(d);
    }
    return delays;
}

TEST(ModulationDepth, DelaySwingOfARenderedSineIsTheDepth)
{
    struct Case
    {
        const char* what;
        const char* type;
        Settings settings;
        int period;         // of the test sine, longer than the longest delay
        double shortest;    // the pre-delay, in samples
        double swing;       // the depth, in samples
        double offset;      // what the reads add to the shortest delay
        double tolerance;   // samples
    };
    // Rate 0.1 is about 0.21 Hz: a slow sweep, so that a window of one sine
    // period sees a nearly constant delay.
    const Case cases[] = {
        // Chorus: 0.5 of 24 ms squared is 6 ms (288 samples) of pre-delay and
        // of depth; the written sample is read a frame later, half a sample
        // further by the second read, and the emphasis leads a little.
        {"Chorus, triangle", "Chorus",
         {{Chorus::Rate, 0.1f}, {Chorus::Depth, 0.5f}, {Chorus::PreDelay, 0.5f}, {Chorus::Feedback, 0.0f},
          {Chorus::LfoWave, 0.0f}, {Chorus::Mix, 1.0f}},
         1200, 288.0, 288.0, 1.0, 2.0},
        {"Chorus, sine", "Chorus",
         {{Chorus::Rate, 0.1f}, {Chorus::Depth, 0.5f}, {Chorus::PreDelay, 0.5f}, {Chorus::Feedback, 0.0f},
          {Chorus::LfoWave, 1.0f}, {Chorus::Mix, 1.0f}},
         1200, 288.0, 288.0, 1.0, 2.0},
        // Flanger: 0.5 of 12 ms squared is 3 ms (144 samples) each; the
        // 5 Hz high-pass on the way into the line leads a 100 Hz sine by
        // about 3.8 samples.
        {"Flanger", "Flanger",
         {{Flanger::Rate, 0.1f}, {Flanger::Depth, 0.5f}, {Flanger::PreDelay, 0.5f}, {Flanger::Mix, 1.0f}},
         480, 144.0, 144.0, -3.6, 2.0},
    };
    for (const Case& c : cases) {
        EffectRig rig(c.type);
        ASSERT_TRUE(rig.created()) << c.type;
        prepareWith(rig, c.settings);
        const int frames = int(6.0f * kRate);
        Stereo s = sineBoth(frames, 1.0 / c.period, 0.5);
        rig.render(s, 512);
        const std::vector<double> d = sineDelays(s.left, c.period, int(0.5f * kRate), 240);
        const auto range = std::minmax_element(d.begin(), d.end());
        EXPECT_NEAR(*range.first, c.shortest + c.offset, c.tolerance) << c.what;
        EXPECT_NEAR(*range.second - *range.first, c.swing, c.tolerance) << c.what;
    }
}

TEST(ModulationDepth, ChorusTapsShareOnePhaseAtZeroDegreesAndNotAtNinety)
{
    for (float phase : {0.5f, 0.75f}) {
        EffectRig rig("Chorus");
        prepareWith(rig, {{Chorus::LfoPhase, phase}, {Chorus::Feedback, 0.3f}});
        Stereo s = effecttest::noise(48000, 0.5f, 8);
        s.right = s.left;
        rig.render(s, 256);
        float worst = 0.0f;
        for (int i = 0; i < s.frames(); ++i)
            worst = std::max(worst, std::fabs(s.left[std::size_t(i)] - s.right[std::size_t(i)]));
        if (phase == 0.5f)
            EXPECT_EQ(worst, 0.0f) << "0 degrees: both taps the same";
        else
            EXPECT_GT(worst, 0.01f) << "90 degrees: the taps apart";
    }
}

// ---------------------------------------------------------------------------
// Phaser notches

// The frequencies (Hz) where n equal first-order allpass stages with
// coefficient a, added to the dry signal at the same level, cancel it: the
// chain's phase is an odd multiple of pi. Each stage is
// H(z) = (z^-1 - a) / (1 - a z^-1).
std::vector<double> allpassNotches(int stages, double a, double rate)
{
    auto chainPhase = [&](double hz) {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / rate);
        return -stages * std::arg((z1 - a) / (1.0 - a * z1)); // grows from 0 to n pi
    };
    std::vector<double> notches;
    for (int k = 0; 2 * k + 1 < stages; ++k) {
        const double target = (2 * k + 1) * M_PI;
        double lo = 1.0, hi = rate / 2 - 1.0;
        for (int i = 0; i < 100; ++i) {
            const double mid = 0.5 * (lo + hi);
            (chainPhase(mid) < target ? lo : hi) = mid;
        }
        notches.push_back(0.5 * (lo + hi));
    }
    return notches;
}

double phaserGainDb(const Settings& settings, double hz)
{
    EffectRig rig("Phaser");
    prepareWith(rig, settings);
    const int settle = 4800, n = 9600;
    Stereo s = sineBoth(settle + n, hz / kRate, 0.25);
    rig.render(s, 480);
    return k7dsptest::decibels(k7dsptest::sineAmplitude(s.left.data() + settle, n, hz / kRate) / 0.25);
}

TEST(ModulationDepth, PhaserNotchesSitWhereTheStagesTurnHalfACycle)
{
    // Depth 0 holds the sweep at Centre (100 x 100^Centre Hz); eight poles
    // at Mix 0.5 add the chain to the dry signal at equal levels (0.75
    // each), so each pair of poles cuts one notch.
    for (float centre : {0.25f, 0.5f, 0.75f}) {
        const Settings settings = {{Phaser::Depth, 0.0f}, {Phaser::Feedback, 0.0f}, {Phaser::Centre, centre},
                                   {Phaser::Poles, 1.0f}, {Phaser::Mix, 0.5f}};
        const double hz = 100.0 * std::pow(100.0, double(centre));
        const double a = 1.0 - 2.0 * M_PI * hz / kRate;
        const std::vector<double> notches = allpassNotches(8, a, kRate);
        ASSERT_EQ(notches.size(), 4u);
        double previous = 20.0;
        for (double f : notches) {
            if (f > 20000.0)
                continue;
            EXPECT_LT(phaserGainDb(settings, f), -24.0) << "notch at " << f << " Hz, centre " << hz;
            const double between = std::sqrt(previous * f);
            EXPECT_GT(phaserGainDb(settings, between), -6.0) << "between notches at " << between << " Hz";
            previous = f;
        }
    }
}

TEST(ModulationDepth, PhaserSweepSpansTwoDecadesAtFullDepth)
{
    // Depth 1: the allpass corner runs from 100 Hz to 10 kHz over an LFO
    // cycle, whatever the centre.
    EffectRig rig("Phaser");
    prepareWith(rig, {{Phaser::Depth, 1.0f}, {Phaser::Rate, 0.5f}, {Phaser::Centre, 0.2f}});
    Phaser& phaser = moduleOf<Phaser>(rig);
    double lowest = 1e9, highest = 0.0;
    const int block = phaser.updateInterval();
    Stereo s(block);
    for (int b = 0; b < int(kRate) / block; ++b) {
        rig.process(s, 0, block, 0);
        const double hz = (1.0 - phaser.coefficient(0)) * kRate / (2.0 * M_PI);
        lowest = std::min(lowest, hz);
        highest = std::max(highest, hz);
    }
    EXPECT_NEAR(lowest, 100.0, 2.0);
    EXPECT_NEAR(highest, 10000.0, 200.0);
}

} // namespace modulationtest

namespace modulationtest {

// ---------------------------------------------------------------------------
// LFOs locked to the song, and LFOs keeping time through silence

// "8": two cycles a beat (step 12 of the 16 note values).
constexpr float kEighth = 12.0f / 15.0f;

struct SyncedLfo
{
    const char* type;
    int sync;
    int rate;
    double (*phase)(EffectRig&);
    // The song phase (-1 ... 1) at the rig's position.
    double (*song)(EffectRig&);
};

double flangerPhase(EffectRig& rig) { return moduleOf<Flanger>(rig).lfoPhase(); }
double phaserPhase(EffectRig& rig) { return moduleOf<Phaser>(rig).lfoPhase(); }
// Two cycles a beat is a phase of 4 a beat; the Flanger starts the cycle at
// phase 0 (offset 1), the Phaser at its rate's normalised value times 2c.
double songPhase(EffectRig& rig, double offset)
{
    const qvStreamInfo& info = rig.info();
    return std::fmod((info.position() - info.beatOrigin()) * 4.0 + offset, 2.0) - 1.0;
}
double flangerSong(EffectRig& rig) { return songPhase(rig, 1.0); }
double phaserSong(EffectRig& rig) { return songPhase(rig, 4.0 * double(kEighth)); }

TEST(ModulationSync, SyncedLfosConvergeToTheSongPhaseAtTwoTempos)
{
    const SyncedLfo cases[] = {
        {"Flanger", Flanger::Sync, Flanger::Rate, flangerPhase, flangerSong},
        {"Phaser", Phaser::Sync, Phaser::Rate, phaserPhase, phaserSong},
    };
    for (const SyncedLfo& c : cases) {
        EffectRig rig(c.type);
        rig.info().setPosition(3.3); // mid-bar, out of phase with the LFO's start
        rig.info().setBeatOrigin(1.0);
        prepareWith(rig, {{c.sync, 1.0f}, {c.rate, kEighth}});
        for (double bpm : {120.0, 90.0}) {
            rig.info().setTempo(bpm);
            rig.module().streamInfoChanged(qelPlugin::TempoChanged, 0.0);
            Stereo s = effecttest::noise(int(3 * kRate), 0.5f, 4);
            renderPlaying(rig, s, 256);
            EXPECT_NEAR(wrapPhase(c.phase(rig) - c.song(rig)), 0.0, 1e-3) << c.type << " at " << bpm << " BPM";
        }
        // Silence while the song plays on: the LFO is where the song is as
        // soon as sound returns.
        runOutTail(rig, 256, true);
        Stereo quiet(int(1.37 * kRate));
        renderPlaying(rig, quiet, 256, InputSilent);
        EXPECT_NEAR(wrapPhase(c.phase(rig) - c.song(rig)), 0.0, 1e-9) << c.type << " after silence";
    }
}

TEST(ModulationSync, VintageTremoloTakesItsPhaseFromTheSongEachBlock)
{
    // "8" is two cycles a beat; Sync Phase 0.5 (0 degrees) offsets by a
    // whole cycle, which is none; -180 and +180 degrees both offset by half.
    const struct
    {
        float syncPhase;
        double offset;
    } cases[] = {{0.5f, 0.0}, {0.0f, 0.5}, {1.0f, 0.5}, {0.25f, 0.25}};
    for (const auto& c : cases) {
        for (double bpm : {120.0, 75.0}) {
            EffectRig rig("VintageTremolo");
            rig.info().setTempo(bpm);
            rig.info().setPosition(2.7);
            prepareWith(rig, {{VintageTremolo::Sync, 1.0f},
                              {VintageTremolo::Rate, kEighth},
                              {VintageTremolo::SyncPhase, c.syncPhase}});
            Stereo s = effecttest::noise(int(0.5 * kRate), 0.5f, 5);
            renderPlaying(rig, s, 300);
            const double expected = std::fmod(rig.info().position() * 2.0 + c.offset, 1.0);
            double d = moduleOf<VintageTremolo>(rig).lfoPhase() - expected;
            d -= std::round(d);
            EXPECT_NEAR(d, 0.0, 1e-6) << "sync phase " << c.syncPhase << " at " << bpm << " BPM";
        }
    }
}

// The LFO phase of each type, in its own units (period 2 or 1).
struct FreeLfo
{
    const char* type;
    int rate;
    double (*phase)(EffectRig&);
    double period;
    bool runsThroughSilence; // or stands still, as its Part has it
};

const FreeLfo kFreeLfos[] = {
    {"Flanger", Flanger::Rate, [](EffectRig& r) { return moduleOf<Flanger>(r).lfoPhase(); }, 2.0, true},
    {"Phaser", Phaser::Rate, [](EffectRig& r) { return moduleOf<Phaser>(r).lfoPhase(); }, 2.0, true},
    {"MultiChorus", MultiChorus::Rate, [](EffectRig& r) { return moduleOf<MultiChorus>(r).lfoPhase(); }, 2.0, true},
    {"VintageFlanger", VintageFlanger::Rate, [](EffectRig& r) { return moduleOf<VintageFlanger>(r).lfoPhase(); }, 1.0, true},
    {"VintageTremolo", VintageTremolo::Rate, [](EffectRig& r) { return moduleOf<VintageTremolo>(r).lfoPhase(); }, 1.0, true},
    {"VintageChorus", VintageChorus::Rate, [](EffectRig& r) { return moduleOf<VintageChorus>(r).lfoPhase(); }, 2.0, true},
    {"Chorus", Chorus::Rate, [](EffectRig& r) { return moduleOf<Chorus>(r).lfoPhase(); }, 2.0, false},
    {"Ensemble", Ensemble::Rate, [](EffectRig& r) { return moduleOf<Ensemble>(r).lfoPhase(); }, 2.0, false},
    {"VintagePhaser", VintagePhaser::Rate, [](EffectRig& r) { return moduleOf<VintagePhaser>(r).lfoPhase(0); }, 2.0, false},
};

TEST(ModulationSilence, FreeLfosKeepTimeThroughSilentBlocksOrStandStill)
{
    // Two modules with a fast LFO: one renders sound throughout, the other
    // falls silent after 0.2 s; after the same time both LFOs stand at the
    // same phase, unless the type's LFO stands still through silence.
    for (const FreeLfo& c : kFreeLfos) {
        EffectRig sounding(c.type);
        EffectRig silent(c.type);
        prepareWith(sounding, {{c.rate, 0.9f}});
        prepareWith(silent, {{c.rate, 0.9f}});
        const int block = 200; // not a multiple of any update interval
        Stereo a = effecttest::noise(int(2 * kRate), 0.5f, 6);
        sounding.render(a, block);
        Stereo b = effecttest::noise(int(0.2 * kRate), 0.5f, 6);
        silent.render(b, block);
        int frames = b.frames();
        bool reported = false;
        double before = 0.0;
        while (frames < a.frames()) {
            Stereo q(block);
            const unsigned flags = silent.process(q, 0, block, InputSilent);
            if ((flags & OutputSilent) && !reported) {
                reported = true;
                before = c.phase(silent);
            }
            frames += block;
        }
        ASSERT_TRUE(reported) << c.type;
        if (c.runsThroughSilence) {
            double d = (c.phase(silent) - c.phase(sounding)) / c.period;
            d -= std::round(d);
            EXPECT_NEAR(d, 0.0, 1e-6) << c.type;
        } else {
            // The first silent block already moved nothing.
            EXPECT_EQ(c.phase(silent), before) << c.type;
        }
    }
}

} // namespace modulationtest
