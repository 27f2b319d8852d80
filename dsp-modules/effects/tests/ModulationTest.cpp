// The modulation effects: delay swings and notch positions measured from
// rendered sines, LFOs locked to the song at two tempos and keeping time
// through silence, rotor speed ramps and resting angles, the convolution
// rotary on an impulse set made here (and refusing broken ones), the
// edge cases of each type, and the contract's checks on changes during silence
// and from the control thread with the modulation held still.
#include "EffectSignals.h"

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

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace modulationtest {

using effecttest::EffectRig;
using effecttest::moduleOf;
using effecttest::sineBoth;
using effecttest::slowSine;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

using Settings = std::vector<std::pair<int, float>>;

constexpr float kRate = 48000.0f;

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

TEST(ModulationSync, PhaserPulledBackByAStoppedSongSweepsOnlyItsRange)
{
    // "8/4" at 60 BPM with the song stopped: the LFO comes to rest just
    // ahead of the song's phase. Locating the song a fifth of a cycle past
    // the LFO's half-way mark puts it behind the LFO, so the LFO is pulled
    // back a long way, while the right channel's offset is turned. At
    // Depth 1 each channel's allpass corner must stay within 100 Hz ... 10 kHz.
    EffectRig rig("Phaser");
    rig.info().setTempo(60.0);
    prepareWith(rig, {{Phaser::Sync, 1.0f},
                      {Phaser::Rate, effecttest::stepValue(modNoteValueType, 0)},
                      {Phaser::Depth, 1.0f},
                      {Phaser::LfoWave, 0.0f}});
    Phaser& phaser = moduleOf<Phaser>(rig);
    const int block = phaser.updateInterval();
    Stereo s(block);
    for (int b = 0; b < int(kRate) / block; ++b)
        rig.process(s, 0, block, 0);

    rig.info().setPosition(4.8); // the song's phase at 0.2, the LFO's near -0.94
    rig.module().setParameter(Phaser::Offset, 0.9f);
    double lowest = 1e9, highest = 0.0;
    for (int b = 0; b < int(1.5 * kRate) / block; ++b) {
        rig.process(s, 0, block, 0);
        for (int c = 0; c < 2; ++c) {
            const double hz = (1.0 - phaser.coefficient(c)) * kRate / (2.0 * M_PI);
            lowest = std::min(lowest, hz);
            highest = std::isfinite(hz) ? std::max(highest, hz) : INFINITY;
        }
    }
    EXPECT_GT(lowest, 98.0);
    EXPECT_LT(highest, 10200.0);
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

namespace modulationtest {

// ---------------------------------------------------------------------------
// Rotary speaker

TEST(RotarySpeaker, RotorsChangeSpeedInTheirOwnTimeAtAnyRate)
{
    // Slow to fast with the default speeds: the horn needs about 1.06 s and
    // the drum about 3.7 s, whatever the sample rate.
    for (float rate : {44100.0f, 96000.0f}) {
        EffectRig rig("RotarySpeaker", rate);
        prepareWith(rig, {{RotarySpeaker::Speed, 0.0f}});
        RotarySpeaker& rotary = moduleOf<RotarySpeaker>(rig);
        Stereo warm = effecttest::noise(int(0.1f * rate), 0.1f, 2);
        rig.render(warm, 256);
        EXPECT_NEAR(rotary.hornTurnsPerSecond(), 0.85, 0.01) << "slow, started at speed";
        EXPECT_NEAR(rotary.drumTurnsPerSecond(), 1.42, 0.01);

        rig.module().setParameter(RotarySpeaker::Speed, 1.0f);
        EXPECT_NEAR(rotary.hornTargetTurnsPerSecond(), 6.52, 0.01);
        EXPECT_NEAR(rotary.drumTargetTurnsPerSecond(), 5.77, 0.01);
        double hornTime = -1.0, drumTime = -1.0;
        const int block = 64;
        Stereo s(block);
        for (int b = 0; b * block < int(5.0f * rate); ++b) {
            rig.process(s, 0, block, 0);
            const double t = double((b + 1) * block) / rate;
            if (hornTime < 0.0 && rotary.hornTurnsPerSecond() >= 0.999 * rotary.hornTargetTurnsPerSecond())
                hornTime = t;
            if (drumTime < 0.0 && rotary.drumTurnsPerSecond() >= 0.999 * rotary.drumTargetTurnsPerSecond())
                drumTime = t;
        }
        EXPECT_NEAR(hornTime, 1.06, 0.02) << rate;
        EXPECT_NEAR(drumTime, 3.71, 0.03) << rate;
    }
}

TEST(RotarySpeaker, StoppedRotorsSettleAtTheirRestingAngles)
{
    const float hornRest = RotarySpeaker::HornRest / RotarySpeaker::HornTurn;
    {
        // Prepared stopped: they start there.
        EffectRig rig("RotarySpeaker");
        prepareWith(rig, {{RotarySpeaker::Speed, 0.5f}});
        Stereo s = effecttest::noise(256, 0.1f, 3);
        rig.render(s, 256);
        EXPECT_NEAR(moduleOf<RotarySpeaker>(rig).hornAngle(), hornRest, 1e-3);
        EXPECT_NEAR(moduleOf<RotarySpeaker>(rig).drumAngle(), RotarySpeaker::DrumRest, 1e-3);
    }
    // Stopped while turning fast: they slow to a standstill and come to
    // rest there.
    EffectRig rig("RotarySpeaker", 44100.0f);
    prepareWith(rig, {});
    Stereo fast = effecttest::noise(44100, 0.1f, 4);
    rig.render(fast, 512);
    rig.module().setParameter(RotarySpeaker::Speed, 0.5f);
    Stereo stopping = effecttest::noise(44100 * 14, 0.1f, 5);
    rig.render(stopping, 512);
    RotarySpeaker& rotary = moduleOf<RotarySpeaker>(rig);
    EXPECT_EQ(rotary.hornTurnsPerSecond(), 0.0);
    EXPECT_EQ(rotary.drumTurnsPerSecond(), 0.0);
    EXPECT_NEAR(rotary.hornAngle(), hornRest, 2e-3);
    EXPECT_NEAR(rotary.drumAngle(), RotarySpeaker::DrumRest, 5e-3);
}

TEST(RotarySpeaker, MixAndWidthEdges)
{
    const Stereo input = effecttest::noise(9600, 0.5f, 7);
    {
        // Mix 0 returns the input.
        EffectRig rig("RotarySpeaker");
        prepareWith(rig, {{RotarySpeaker::Mix, 0.0f}});
        Stereo s = input;
        rig.render(s, 256);
        EXPECT_EQ(s.left, input.left);
        EXPECT_EQ(s.right, input.right);
    }
    {
        // Width 0: both sides get (L + R) / 2.
        EffectRig rig("RotarySpeaker");
        prepareWith(rig, {{RotarySpeaker::Width, 0.0f}});
        Stereo s = input;
        rig.render(s, 256);
        float worst = 0.0f, level = 0.0f;
        for (int i = 0; i < s.frames(); ++i) {
            worst = std::max(worst, std::fabs(s.left[std::size_t(i)] - s.right[std::size_t(i)]));
            level = std::max(level, std::fabs(s.left[std::size_t(i)]));
        }
        EXPECT_LT(worst, 1e-6f);
        EXPECT_GT(level, 0.01f);
    }
}

TEST(RotarySpeaker, HornModelBRunsTheLatticeOverItsStateSets)
{
    // Model B colours the horn with a 20th-order lattice that takes three
    // state sets in turn per halving of the rate above 64 kHz; both models
    // stay bounded on loud noise at any rate.
    for (float rate : {44100.0f, 96000.0f, 192000.0f}) {
        for (float model : {0.0f, 1.0f}) {
            EffectRig rig("RotarySpeaker", rate);
            prepareWith(rig, {{RotarySpeaker::Model, model}, {RotarySpeaker::Drive, 1.0f}});
            Stereo s = effecttest::noise(int(rate), 2.0f, 9);
            rig.render(s, 512);
            float peak = 0.0f;
            for (int i = 0; i < s.frames(); ++i)
                peak = std::max(peak, std::fabs(s.left[std::size_t(i)]));
            EXPECT_TRUE(std::isfinite(peak)) << rate << " model " << model;
            EXPECT_LT(peak, 100.0f) << rate << " model " << model;
            EXPECT_GT(peak, 0.1f) << rate << " model " << model;
        }
    }
}

// ---------------------------------------------------------------------------
// ConvolutionLeslie on an impulse set made here

// An impulse source serving one set from memory, counting what it hands out.
class TestImpulses : public K7ImpulseSource
{
public:
    void* acquire(const char* path, K7ImpulseSet& out) override
    {
        requested = path ? path : "";
        ++acquired;
        if (!answers)
            return nullptr;
        out = set;
        return &set;
    }
    void release(void* handle) override
    {
        if (handle == &set)
            ++released;
    }

    std::vector<float> data;
    K7ImpulseSet set;
    bool answers = true;
    std::string requested;
    int acquired = 0;
    int released = 0;
};

class ConvolutionLeslieTest : public ::testing::Test
{
protected:
    void SetUp() override { m_previous = k7SetImpulseSource(&source); }
    void TearDown() override { k7SetImpulseSource(m_previous); }

    // count impulses of `length` frames; impulse k delays the mono sum by
    // 10 k samples. The module meets value j of an impulse with the input
    // j - 1 samples back (value 0 with the oldest), so each tap sits at 10 k + 1.
    void makeSet(int count, int length)
    {
        source.data.assign(std::size_t(count * length), 0.0f);
        for (int k = 0; k < count; ++k)
            source.data[std::size_t(k * length + 10 * k + 1)] = 1.0f;
        source.set = K7ImpulseSet{source.data.data(), count * length, 1, 32, length};
    }

    TestImpulses source;

private:
    K7ImpulseSource* m_previous = nullptr;
};

TEST_F(ConvolutionLeslieTest, PlaysTheImpulseOfTheRotorAngle)
{
    makeSet(4, 64);
    {
        EffectRig rig("ConvolutionLeslie");
        ConvolutionLeslie& leslie = moduleOf<ConvolutionLeslie>(rig);
        ASSERT_TRUE(leslie.loaded());
        EXPECT_EQ(source.requested, "tonewheels/leslie760.wav");
        EXPECT_EQ(leslie.impulseCount(), 4);
        EXPECT_EQ(leslie.impulseLength(), 64);

        // Speed 0.1: 10 x 0.01 x (4 + 1) / 4 = 0.125 turns, half an impulse a
        // second. Clicks on the left every 50 ms; the right output carries
        // only the convolved sum (0.1 of the click, over a dither of at most
        // 0.033), at the delay of the impulse then in use.
        prepareWith(rig, {{ConvolutionLeslie::Speed, 0.1f}});
        const int spacing = 2400;
        Stereo s(int(9 * kRate));
        for (int at = 0; at < s.frames(); at += spacing)
            s.left[std::size_t(at)] = 1.0f;
        rig.render(s, 256);
        int checked = 0;
        for (int at = 0; at + 64 < s.frames(); at += spacing) {
            const double angle = std::fmod(0.5 * double(at) / kRate, 4.0);
            if (std::fabs(angle - std::round(angle)) < 0.02)
                continue; // an impulse boundary
            int peak = 0;
            for (int d = 1; d < 64; ++d) {
                if (s.right[std::size_t(at + d)] > s.right[std::size_t(at + peak)])
                    peak = d;
            }
            EXPECT_EQ(peak, 10 * int(angle)) << "click at " << at;
            EXPECT_NEAR(s.right[std::size_t(at + peak)], 0.1f, 0.035f);
            // The sum is added to both sides: the dry click stays on the left.
            EXPECT_NEAR(s.left[std::size_t(at)] - s.right[std::size_t(at)], 1.0f, 1e-6f);
            ++checked;
        }
        EXPECT_GT(checked, 150);
    }
    EXPECT_EQ(source.released, source.acquired) << "the content is given back";
}

TEST_F(ConvolutionLeslieTest, RefusesImpulseFilesItCannotPlayAndPassesItsInput)
{
    struct Case
    {
        const char* what;
        int frames;
        int channels;
        int bits;
        int loop;
        bool data;
    };
    const Case cases[] = {
        {"16-bit samples", 256, 1, 16, 64, true},
        {"two channels", 256, 2, 32, 64, true},
        {"no loop", 256, 1, 32, 0, true},
        {"a loop longer than the history", 2050, 1, 32, 1025, true},
        {"frames not a whole number of loops", 259, 1, 32, 64, true},
        {"fewer frames than one loop", 32, 1, 32, 64, true},
        {"no data", 256, 1, 32, 64, false},
    };
    const Stereo input = effecttest::noise(4096, 0.5f, 12);
    auto expectPassing = [&](const char* what) {
        EffectRig rig("ConvolutionLeslie");
        EXPECT_FALSE(moduleOf<ConvolutionLeslie>(rig).loaded()) << what;
        Stereo s = input;
        unsigned flags = OutputSilent;
        float* channels[2] = {s.left.data(), s.right.data()};
        rig.module().process(channels, channels, s.frames(), &flags, 0);
        EXPECT_EQ(s.left, input.left) << what;
        EXPECT_EQ(s.right, input.right) << what;
        EXPECT_EQ(flags, 0u) << what << ": sound passes as sound";
        // Out of place the input is copied over.
        Stereo out(4096);
        float* ins[2] = {const_cast<float*>(input.left.data()), const_cast<float*>(input.right.data())};
        float* outs[2] = {out.left.data(), out.right.data()};
        rig.module().process(ins, outs, out.frames(), &flags, 0);
        EXPECT_EQ(out.left, input.left) << what;
    };
    source.data.assign(4096, 0.25f);
    for (const Case& c : cases) {
        source.set = K7ImpulseSet{c.data ? source.data.data() : nullptr, c.frames, c.channels, c.bits, c.loop};
        expectPassing(c.what);
    }
    source.answers = false;
    expectPassing("no file");
    EXPECT_EQ(source.released, 7) << "every handle given back";
    k7SetImpulseSource(nullptr);
    expectPassing("no content source");
}

TEST_F(ConvolutionLeslieTest, GivesItsContentBackToTheSourceThatHandedItOut)
{
    makeSet(4, 64);
    TestImpulses later;
    {
        EffectRig rig("ConvolutionLeslie");
        ASSERT_TRUE(moduleOf<ConvolutionLeslie>(rig).loaded());
        // The program replaces its source while the module lives.
        k7SetImpulseSource(&later);
    }
    EXPECT_EQ(source.released, 1);
    EXPECT_EQ(later.released, 0);
    EXPECT_EQ(later.acquired, 0);
}

// ---------------------------------------------------------------------------
// Edge cases

// The largest difference between two channels' samples.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

TEST(ModulationEdges, MixZeroPassesTheInput)
{
    const struct
    {
        const char* type;
        int mix;
        float tolerance; // the denormal guard reaches the output through the taps
    } cases[] = {
        {"Chorus", Chorus::Mix, 1e-6f},
        {"Flanger", Flanger::Mix, 0.0f},
        {"VintageChorus", VintageChorus::Mix, 0.0f},
        {"VintageFlanger", VintageFlanger::Mix, 0.0f},
        {"RotarySpeaker", RotarySpeaker::Mix, 0.0f},
    };
    const Stereo input = effecttest::noise(9600, 0.5f, 13);
    for (const auto& c : cases) {
        EffectRig rig(c.type);
        prepareWith(rig, {{c.mix, 0.0f}});
        Stereo s = input;
        rig.render(s, 256);
        EXPECT_LE(largestDifference(s.left, input.left), c.tolerance) << c.type;
        EXPECT_LE(largestDifference(s.right, input.right), c.tolerance) << c.type;
    }
}

TEST(ModulationEdges, FlangerFeedbackInvertAndTrigger)
{
    EffectRig rig("Flanger");
    Flanger& flanger = moduleOf<Flanger>(rig);
    flanger.setParameter(Flanger::Feedback, 0.5f);
    EXPECT_EQ(flanger.feedbackTarget(), 0.0f);
    flanger.setParameter(Flanger::Feedback, 1.0f);
    EXPECT_FLOAT_EQ(flanger.feedbackTarget(), 4.05f);
    EXPECT_TRUE(flanger.setData(int(qvFourCC("K7zz")), nullptr, 0));
    EXPECT_FLOAT_EQ(flanger.feedbackTarget(), 3.0f);

    // Invert turns the wet path over: at Mix 1 (no dry) the output is negated.
    const Stereo input = effecttest::noise(9600, 0.5f, 14);
    Stereo plain = input, inverted = input;
    EffectRig a("Flanger"), b("Flanger");
    prepareWith(a, {{Flanger::Mix, 1.0f}});
    prepareWith(b, {{Flanger::Mix, 1.0f}, {Flanger::Invert, 1.0f}});
    a.render(plain, 256);
    b.render(inverted, 256);
    for (int i = 0; i < input.frames(); ++i)
        ASSERT_EQ(plain.left[std::size_t(i)], -inverted.left[std::size_t(i)]) << i;

    // Trigger at Mix 0: the sweep restarts at phase 0 at a mix of a half;
    // released, the mix glides back to 0 within two beats (1 s at 120 BPM).
    EffectRig t("Flanger");
    prepareWith(t, {{Flanger::Mix, 0.0f}});
    Flanger& f = moduleOf<Flanger>(t);
    Stereo warm = effecttest::noise(9600, 0.5f, 15);
    t.render(warm, 256);
    f.setParameter(Flanger::Trigger, 1.0f);
    Stereo pressed = effecttest::noise(256, 0.5f, 16);
    const Stereo pressedIn = pressed;
    t.process(pressed, 0, 256, 0);
    EXPECT_NEAR(f.lfoPhase(), 256 * 2.0 / kRate, 1e-9) << "restarted at 0";
    EXPECT_GT(largestDifference(pressed.left, pressedIn.left), 1e-3f);
    f.setParameter(Flanger::Trigger, 0.0f);
    Stereo released = effecttest::noise(int(1.3 * kRate), 0.5f, 17);
    const Stereo releasedIn = released;
    t.render(released, 256);
    const std::size_t end = released.left.size();
    float tail = 0.0f;
    for (std::size_t i = end - 256; i < end; ++i)
        tail = std::max(tail, std::fabs(released.left[i] - releasedIn.left[i]));
    EXPECT_LT(tail, 1e-4f) << "back at Mix 0";
}

TEST(ModulationEdges, VintageUnitsAtTheirLimits)
{
    {
        // VintageChorus at Mix 1 without feedback: the left side is the dry
        // signal alone, the right side the chorus alone.
        EffectRig rig("VintageChorus");
        prepareWith(rig, {{VintageChorus::Mix, 1.0f}, {VintageChorus::Feedback, 0.0f}});
        Stereo s(4800);
        s.left[1000] = s.right[1000] = 1.0f;
        const Stereo in = s;
        rig.render(s, 256);
        EXPECT_EQ(s.left, in.left);
        EXPECT_LT(std::fabs(s.right[1000]), 1e-6f) << "no dry part";
        float later = 0.0f;
        for (int i = 1001; i < 1700; ++i)
            later = std::max(later, std::fabs(s.right[std::size_t(i)]));
        EXPECT_GT(later, 0.01f) << "the chorus arrives after 1.75 ms";
    }
    {
        // VintageFlanger: feedback gain up to 1.135, 'K7zz' caps it at 0.85.
        EffectRig rig("VintageFlanger");
        VintageFlanger& flanger = moduleOf<VintageFlanger>(rig);
        flanger.setParameter(VintageFlanger::Feedback, 1.0f);
        EXPECT_FLOAT_EQ(flanger.feedbackGain(), 1.135f);
        EXPECT_TRUE(flanger.setData(int(qvFourCC("K7zz")), nullptr, 0));
        EXPECT_FLOAT_EQ(flanger.feedbackGain(), 0.85f);
    }
    {
        // VintageTremolo Depth 0, square: the gains stay at 1.
        EffectRig rig("VintageTremolo");
        prepareWith(rig, {{VintageTremolo::Depth, 0.0f}, {VintageTremolo::Shape, 1.0f}});
        const Stereo input = effecttest::noise(9600, 0.5f, 18);
        Stereo s = input;
        rig.render(s, 256);
        EXPECT_EQ(s.left, input.left);
    }
}

TEST(ModulationEdges, VintagePhaserModelsPlaceTheirSecondStages)
{
    // Stone: four identical stages; Vibe: stages 2 and 4 at 3 % of the
    // sweep frequency; Ninety at 39 %. A coefficient is 2 pi f / rate - 1.
    const struct
    {
        float model;
        float share;
    } cases[] = {{0.0f, 0.03f}, {1.0f / 3.0f, 1.0f}, {2.0f / 3.0f, 0.39f}};
    for (const auto& c : cases) {
        EffectRig rig("VintagePhaser");
        prepareWith(rig, {{VintagePhaser::Model, c.model}});
        Stereo s(64 * 20);
        rig.render(s, 64);
        const VintagePhaser& phaser = moduleOf<VintagePhaser>(rig);
        EXPECT_NEAR((phaser.coefficientW(0) + 1.0f) / (phaser.coefficientV(0) + 1.0f), c.share, 1e-4f)
            << "model " << c.model;
    }
    // Offset Type "Rate" at 0.5 runs the right LFO at 100 % of the left's:
    // their distance stays.
    EffectRig rig("VintagePhaser");
    prepareWith(rig, {{VintagePhaser::OffsetType, 1.0f}, {VintagePhaser::Offset, 0.5f}, {VintagePhaser::Rate, 0.8f}});
    const VintagePhaser& phaser = moduleOf<VintagePhaser>(rig);
    Stereo s(64 * 100);
    rig.render(s, 64);
    const double first = wrapPhase(phaser.lfoPhase(1) - phaser.lfoPhase(0));
    rig.render(s, 64);
    EXPECT_NEAR(wrapPhase(phaser.lfoPhase(1) - phaser.lfoPhase(0)), first, 1e-4);
}

TEST(ModulationEdges, ChorusFamilyHeadsAndWidth)
{
    {
        // Ensemble at Depth 0: each head glides to its share of the delay
        // (1, 0.9 and 1.1 x 6 ms plus a thousandth of a sample) and holds.
        EffectRig rig("Ensemble");
        prepareWith(rig, {{Ensemble::Depth, 0.0f}, {Ensemble::Delay, 0.5f}});
        Stereo s = effecttest::noise(4800, 0.5f, 19);
        rig.render(s, 256);
        const Ensemble& e = moduleOf<Ensemble>(rig);
        EXPECT_NEAR(e.headDelay(0), 288.001f, 1e-2f);
        EXPECT_NEAR(e.headDelay(1), 0.9f * 288.0f + 0.0009f, 1e-2f);
        EXPECT_NEAR(e.headDelay(2), 1.1f * 288.0f + 0.0011f, 1e-2f);
    }
    {
        // MultiChorus Width 0: both sides get the average of the voices.
        EffectRig rig("MultiChorus");
        prepareWith(rig, {{MultiChorus::Width, 0.0f}});
        Stereo s = effecttest::noise(9600, 0.5f, 20);
        s.right = s.left;
        rig.render(s, 256);
        EXPECT_LT(largestDifference(s.left, s.right), 1e-6f);
    }
    // MultiChorus Low Cut keeps the band under it dry: at 1 kHz (the filter
    // at 2 kHz) a 50 Hz sine passes almost untouched even at Mix 1, while at
    // 5 Hz it goes through the voices.
    for (float lowCut : {1.0f, 0.0f}) {
        EffectRig rig("MultiChorus");
        prepareWith(rig, {{MultiChorus::LowCut, lowCut}, {MultiChorus::Mix, 1.0f}});
        Stereo s = sineBoth(24000, 50.0 / kRate, 0.5);
        const Stereo in = s;
        rig.render(s, 256);
        const float difference = largestDifference(std::vector<float>(s.left.begin() + 12000, s.left.end()),
                                                   std::vector<float>(in.left.begin() + 12000, in.left.end()));
        if (lowCut == 1.0f)
            EXPECT_LT(difference, 0.05f);
        else
            EXPECT_GT(difference, 0.2f);
    }
}

TEST(ModulationEdges, PhaserUpdateIntervalFollowsTheRate)
{
    EXPECT_EQ(moduleOf<Phaser>(*std::make_unique<EffectRig>("Phaser", 44100.0f)).updateInterval(), 16);
    EXPECT_EQ(moduleOf<Phaser>(*std::make_unique<EffectRig>("Phaser", 48000.0f)).updateInterval(), 17);
}

TEST(ModulationEdges, ChorusLfoLightFollowsTheLeftTap)
{
    EffectRig rig("Chorus");
    prepareWith(rig, {{Chorus::Rate, 1.0f}});
    int length = 0;
    bool lit = false, dark = false;
    Stereo s(240);
    for (int b = 0; b < 40; ++b) {
        rig.process(s, 0, 240, 0);
        const float* light = static_cast<const float*>(rig.module().getData(int(qvFourCC("lfo ")), length));
        ASSERT_EQ(length, 4);
        lit |= *light == 1.0f;
        dark |= *light == 0.0f;
    }
    EXPECT_TRUE(lit && dark) << "on for half of each 0.1 s cycle";
}

// ---------------------------------------------------------------------------
// Extreme settings: the feedback effects ring loudly but never run away

struct ExtremeSetting
{
    const char* what;
    const char* type;
    float rate;
    // Turned after prepare, as a user turns knobs on a running module.
    Settings settings;
};

const ExtremeSetting kExtremeSettings[] = {
    // Synced with the song stopped, the LFO is pulled back toward the song's
    // phase; the right channel's offset, turned meanwhile, must still glide
    // toward its setting.
    {"synced, offset turned, song stopped",
     "Phaser",
     48000.0f,
     {{Phaser::Sync, 1.0f},
      {Phaser::Rate, effecttest::stepValue(modNoteValueType, 4)},
      {Phaser::Depth, 0.18f},
      {Phaser::Feedback, 0.07f},
      {Phaser::LowCut, 0.82f},
      {Phaser::Centre, 0.43f},
      {Phaser::Poles, effecttest::stepValue(modPolesType, Phaser::SixPoles)},
      {Phaser::LfoWave, 0.98f},
      {Phaser::Offset, 0.9f},
      {Phaser::Mix, 0.37f}}},
    // The top of the sweep (10 kHz) lies above a sixth of the rate.
    {"sweep top near Nyquist",
     "Phaser",
     22050.0f,
     {{Phaser::Depth, 1.0f}, {Phaser::Centre, 1.0f}, {Phaser::Feedback, 1.0f}, {Phaser::Rate, 1.0f}}},
    // Full feedback through the highest low cut.
    {"full feedback, highest low cut",
     "Phaser",
     32000.0f,
     {{Phaser::Depth, 1.0f},
      {Phaser::Centre, 0.5f},
      {Phaser::Feedback, 1.0f},
      {Phaser::LowCut, 1.0f},
      {Phaser::Poles, effecttest::stepValue(modPolesType, Phaser::EightPoles)},
      {Phaser::Mix, 1.0f}}},
    {"Vibe at full depth",
     "VintagePhaser",
     22050.0f,
     {{VintagePhaser::Model, effecttest::stepValue(modPhaserModelType, VintagePhaser::Vibe)},
      {VintagePhaser::Depth, 1.0f},
      {VintagePhaser::Feedback, 1.0f}}},
    // The feedback's band-pass sits near the Nyquist frequency at low rates.
    {"half feedback, short delays, most headroom",
     "VintageFlanger",
     22050.0f,
     {{VintageFlanger::Rate, 0.27f},
      {VintageFlanger::Depth, 0.3f},
      {VintageFlanger::Feedback, 0.5f},
      {VintageFlanger::Headroom, 1.0f}}},
    {"full feedback", "VintageFlanger", 32000.0f, {{VintageFlanger::Feedback, 1.0f}}},
};

TEST(ModulationExtremes, FeedbackEffectsStayFiniteAndBelowPlus24DbAtExtremeSettings)
{
    const float limit = std::pow(10.0f, 24.0f / 20.0f);
    for (const ExtremeSetting& c : kExtremeSettings) {
        EffectRig rig(c.type, c.rate);
        apply(rig, c.settings);
        Stereo s = effecttest::noise(int(3 * c.rate), 0.5f, 9);
        rig.render(s, 256);
        float peak = 0.0f;
        for (const std::vector<float>* channel : {&s.left, &s.right}) {
            for (float v : *channel)
                peak = std::isfinite(v) ? std::max(peak, std::fabs(v)) : INFINITY;
        }
        EXPECT_LT(peak, limit) << c.type << ", " << c.what << " at " << c.rate << " Hz";
    }
}

} // namespace modulationtest

namespace modulationtest {

// ---------------------------------------------------------------------------
// The contract's checks on changes during silence and from the control
// thread, with the modulation held still: these modules' LFOs keep their own
// time, so only with the LFO unheard can a module that lived through the
// changes be compared with a freshly prepared one.

struct HeldStill
{
    const char* type;
    // Values that take the LFO out of the sound (depth 0, or no wet path
    // where depth alone cannot), and keep sync and trigger off.
    Settings pins;
    // How close the settled module comes to a fresh one: delay times that
    // stop gliding within a tenth of a sample of their setting (Chorus,
    // Flanger) or glide on with a 0.2 s time constant (Ensemble) leave a
    // trace on the 100 Hz sine.
    float tolerance;
};

const HeldStill kHeldStill[] = {
    {"Chorus", {{Chorus::Depth, 0.0f}}, 2e-3f},
    {"Ensemble", {{Ensemble::Depth, 0.0f}}, 1e-3f},
    {"MultiChorus", {{MultiChorus::Depth, 0.0f}}, 1e-4f},
    {"Flanger", {{Flanger::Trigger, 0.0f}, {Flanger::Sync, 0.0f}, {Flanger::Depth, 0.0f}}, 1e-3f},
    {"Phaser", {{Phaser::Sync, 0.0f}, {Phaser::Depth, 0.0f}}, 1e-4f},
    {"RotarySpeaker", {{RotarySpeaker::Mix, 0.0f}}, 1e-4f},
    {"VintageChorus", {{VintageChorus::Mix, 0.0f}}, 1e-4f},
    {"VintageFlanger", {{VintageFlanger::Mix, 0.0f}}, 1e-4f},
    {"VintagePhaser", {{VintagePhaser::Depth, 0.0f}}, 1e-4f},
    {"VintageTremolo", {{VintageTremolo::Sync, 0.0f}, {VintageTremolo::Depth, 0.0f}}, 1e-4f},
};

bool isPinned(const HeldStill& c, int p)
{
    for (const auto& pin : c.pins) {
        if (pin.first == p)
            return true;
    }
    return false;
}

float differenceFrom(const Stereo& a, const Stereo& b, int from)
{
    float worst = 0.0f;
    for (int i = from; i < a.frames(); ++i) {
        worst = std::max(worst, std::fabs(a.left[std::size_t(i)] - b.left[std::size_t(i)]));
        worst = std::max(worst, std::fabs(a.right[std::size_t(i)] - b.right[std::size_t(i)]));
    }
    return worst;
}

TEST(ModulationHeldStill, ChangesMadeDuringSilenceAreInPlaceWhenSoundReturns)
{
    const int block = 256;
    for (const HeldStill& c : kHeldStill) {
        auto settings = [&](qvDSP& m) {
            for (int p = 0; p < m.getParameterCount(false); ++p)
                m.setParameter(p, p % 2 ? 0.3f : 0.8f);
            for (const auto& pin : c.pins)
                m.setParameter(pin.first, pin.second);
        };
        EffectRig rig(c.type);
        Stereo sound = effecttest::noise(block * 8, 1.0f, 6);
        rig.render(sound, block);
        runOutTail(rig, block);
        settings(rig.module());
        runOutTail(rig, block);

        EffectRig fresh(c.type);
        settings(fresh.module());
        fresh.module().setStreamInfo(&fresh.info());
        // One block of zeros flagged as sound first: the phasers' sweeps
        // start from rest after prepare and take an update to arrive. A
        // glide left unfinished by the silence would still be most of its
        // way off after it.
        Stereo zeros(block);
        rig.process(zeros, 0, block, 0);
        fresh.process(zeros, 0, block, 0);
        Stereo a = slowSine(block, 0, kRate);
        Stereo b = a;
        rig.process(a, 0, block, 0);
        fresh.process(b, 0, block, 0);
        EXPECT_LT(differenceFrom(a, b, 0), 1e-3f) << c.type;
    }
}

TEST(ModulationHeldStill, ChangesFromTheControlThreadWhileProcessingAreNotLost)
{
    // As the contract's check: the control thread changes parameters while
    // the audio thread renders, then the module settles on the last values
    // (under the thread sanitizer, also without a data race).
    const int block = 128;
    for (const HeldStill& c : kHeldStill) {
        EffectRig rig(c.type);
        qvDSP& m = rig.module();
        const int count = m.getParameterCount(false);
        auto finalValue = [](int p) { return p % 3 == 0 ? 0.2f : 0.65f; };
        for (const auto& pin : c.pins)
            m.setParameter(pin.first, pin.second);
        std::atomic<bool> writing{true};
        std::thread control([&] {
            std::mt19937 rng(17);
            std::uniform_real_distribution<float> value(0.0f, 1.0f);
            for (int round = 0; round < 200; ++round) {
                for (int p = 0; p < count; ++p) {
                    if (!isPinned(c, p))
                        m.setParameter(p, value(rng));
                }
                // As in the contract suite: a few yields, not one a round.
                if (round % 20 == 19)
                    std::this_thread::yield();
            }
            for (int p = 0; p < count; ++p) {
                if (!isPinned(c, p))
                    m.setParameter(p, finalValue(p));
            }
            writing.store(false, std::memory_order_release);
        });
        int at = 0;
        while (writing.load(std::memory_order_acquire)) {
            Stereo s = slowSine(block, at, kRate);
            rig.process(s, 0, block, 0);
            at += block;
        }
        control.join();
        for (int b = 0; b < int(2 * kRate) / block; ++b) {
            Stereo s = slowSine(block, at, kRate);
            rig.process(s, 0, block, 0);
            at += block;
        }

        EffectRig fresh(c.type);
        for (int p = 0; p < count; ++p)
            fresh.module().setParameter(p, isPinned(c, p) ? rig.module().getParameter(p) : finalValue(p));
        fresh.module().setStreamInfo(&fresh.info());
        Stereo warm = slowSine(int(2 * kRate), at - int(2 * kRate), kRate);
        fresh.render(warm, block);
        Stereo a = slowSine(block, at, kRate);
        Stereo b = a;
        rig.process(a, 0, block, 0);
        fresh.process(b, 0, block, 0);
        EXPECT_LT(differenceFrom(a, b, 0), c.tolerance) << c.type;
    }
}

// ---------------------------------------------------------------------------
// Rate and offset types that follow another parameter of the same instance

class KindTwoListener : public qvObserver
{
public:
    void notify(qvDSP*, int kind, int index, float, void*, int) override
    {
        if (kind == ParameterChanged)
            changed.push_back(index);
    }
    std::vector<int> changed;
};

TEST(ModulationDescriptors, SwappedTypesFollowTheirInstancesSwitch)
{
    const struct
    {
        const char* type;
        int deciding;
        int shown;
        const qvParameterType* on;
        const qvParameterType* off;
    } cases[] = {
        {"Flanger", Flanger::Sync, Flanger::Rate, &modNoteValueType, &modLfoRateType},
        {"Phaser", Phaser::Sync, Phaser::Rate, &modNoteValueType, &modLfoRateType},
        {"VintageTremolo", VintageTremolo::Sync, VintageTremolo::Rate, &modNoteValueType, &modTremoloRateType},
        {"VintagePhaser", VintagePhaser::OffsetType, VintagePhaser::Offset, &modRateOffsetType, &modDegreeType},
    };
    for (const auto& c : cases) {
        EffectRig switched(c.type);
        EffectRig other(c.type);
        auto* listener = new KindTwoListener;
        switched.module().setListener(listener);
        switched.module().setParameter(c.deciding, 1.0f);
        EXPECT_EQ(switched.module().getParameterDescriptor(c.shown)->type, c.on) << c.type;
        EXPECT_EQ(switched.module().getParameterDescriptor(c.shown)->index, c.shown) << c.type;
        EXPECT_EQ(other.module().getParameterDescriptor(c.shown)->type, c.off) << c.type << ": per instance";
        EXPECT_EQ(listener->changed, std::vector<int>{c.shown}) << c.type;
        switched.module().setParameter(c.deciding, 0.0f);
        EXPECT_EQ(switched.module().getParameterDescriptor(c.shown)->type, c.off) << c.type;
    }
}

} // namespace modulationtest
