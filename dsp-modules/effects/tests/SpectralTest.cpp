// The spectral and granular effects: the frequency shifter's sidebands
// measured by FFT, its mode change and standing oscillator; the spectral
// gate's band, gate, ceiling and dissolve; the grain cloud's triggers,
// grain limit and pitch quantisation; the beat cutter's decisions at step
// boundaries.
#include "EffectSignals.h"

#include "K7DspTest/SineMeter.h"
#include "spectral/BeatCutter.h"
#include "spectral/FrequencyShifter.h"
#include "spectral/GrainCloud.h"
#include "spectral/GrooveSlot.h"
#include "spectral/Spectral.h"
#include "spectral/SpectralParameterTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <thread>
#include <vector>

namespace spectraltest {

using effecttest::EffectRig;
using effecttest::expValue;
using effecttest::moduleOf;
using effecttest::peakBin;
using effecttest::sineBoth;
using effecttest::spectrumOf;
using effecttest::stepValue;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

constexpr float kRate = 48000.0f;

// The frequencies (Hz) of the spectral peaks that reach within 20 dB of the
// strongest, strongest first.
std::vector<double> peaksOf(const float* x, int n)
{
    const std::vector<double> m = spectrumOf(x, n);
    const double top = *std::max_element(m.begin(), m.end());
    std::vector<std::pair<double, double>> found;
    for (int k = 1; k + 1 < n / 2; ++k) {
        const double v = m[std::size_t(k)];
        if (v >= 0.1 * top && v > m[std::size_t(k - 1)] && v >= m[std::size_t(k + 1)]) {
            found.emplace_back(v, peakBin(m, k) * kRate / n);
        }
    }
    std::sort(found.begin(), found.end(), [](auto& p, auto& q) { return p.first > q.first; });
    std::vector<double> hz;
    for (auto& p : found)
        hz.push_back(p.second);
    return hz;
}

// ---------------------------------------------------------------------------
// FrequencyShifter

struct ShiftCase
{
    FrequencyShifter::ShiftMode mode;
    std::vector<double> left; // expected peaks, strongest first (any order for equal ones)
    std::vector<double> right;
};

TEST(FrequencyShifter, MovesASineByTheSetAmount)
{
    // 1 kHz in, shifted by 150 Hz.
    const ShiftCase cases[] = {
        {FrequencyShifter::ShiftMode::Up, {1150.0}, {1150.0}},
        {FrequencyShifter::ShiftMode::Down, {850.0}, {850.0}},
        {FrequencyShifter::ShiftMode::Stereo, {850.0}, {1150.0}},
        {FrequencyShifter::ShiftMode::UpAndDown, {850.0, 1150.0}, {850.0, 1150.0}},
    };
    for (const ShiftCase& c : cases) {
        EffectRig rig("FrequencyShifter");
        rig.module().setParameter(FrequencyShifter::Mode, stepValue(spcShiftModeType, int(c.mode)));
        rig.module().setParameter(FrequencyShifter::Freq, expValue(spcShiftFreqType, 150.0f));
        rig.module().setStreamInfo(&rig.info());
        const int n = 16384;
        Stereo s = sineBoth(n + 4096, 1000.0 / kRate, 0.5);
        rig.render(s, 256);
        for (int side = 0; side < 2; ++side) {
            const float* out = (side ? s.right.data() : s.left.data()) + 4096;
            std::vector<double> peaks = peaksOf(out, n);
            const std::vector<double>& expected = side ? c.right : c.left;
            ASSERT_EQ(peaks.size(), expected.size()) << "mode " << int(c.mode) << " side " << side;
            std::sort(peaks.begin(), peaks.end());
            for (std::size_t i = 0; i < peaks.size(); ++i)
                EXPECT_NEAR(peaks[i], expected[i], 2.0) << "mode " << int(c.mode) << " side " << side;
        }
    }
}


TEST(FrequencyShifter, AStandingOscillatorLeavesTheNetworkOutputAtFullLevel)
{
    // 0.01 Hz is under 1e-6 x rate: the oscillator stands at phase 0 and the
    // output is the quadrature network's, an allpass: the same sine.
    EffectRig rig("FrequencyShifter");
    rig.module().setParameter(FrequencyShifter::Freq, 0.0f);
    rig.module().setStreamInfo(&rig.info());
    const int n = 16384;
    Stereo s = sineBoth(n + 4096, 1000.0 / kRate, 0.5);
    rig.render(s, 512);
    const float* out = s.left.data() + 4096;
    EXPECT_NEAR(k7dsptest::sineAmplitude(out, n, 1000.0 / kRate), 0.5, 0.01);
    const std::vector<double> peaks = peaksOf(out, n);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_NEAR(peaks[0], 1000.0, 2.0);
}

TEST(FrequencyShifter, AModeChangeFadesOutSwitchesAndFadesBackIn)
{
    EffectRig rig("FrequencyShifter");
    rig.module().setParameter(FrequencyShifter::Freq, expValue(spcShiftFreqType, 150.0f));
    rig.module().setStreamInfo(&rig.info());
    FrequencyShifter& shifter = moduleOf<FrequencyShifter>(rig);
    const int block = 256;
    Stereo s = sineBoth(block * 400, 1000.0 / kRate, 0.5);
    const Stereo dry = s;
    for (int b = 0; b < 100; ++b)
        rig.process(s, b * block, block, 0);
    rig.module().setParameter(FrequencyShifter::Mode, stepValue(spcShiftModeType, 1));
    rig.process(s, 100 * block, block, 0);
    EXPECT_EQ(shifter.modeInUse(), FrequencyShifter::ShiftMode::Up) << "the old mode fades out first";
    int switchedAt = -1;
    for (int b = 101; b < 400; ++b) {
        rig.process(s, b * block, block, 0);
        if (switchedAt < 0 && shifter.modeInUse() == FrequencyShifter::ShiftMode::Down)
            switchedAt = b;
    }
    ASSERT_GT(switchedAt, 101);
    // Just before the switch the output is the dry input (under 1 % wet).
    const int at = (switchedAt - 1) * block;
    float worst = 0.0f;
    for (int i = at; i < at + block; ++i)
        worst = std::max(worst, std::fabs(s.left[std::size_t(i)] - dry.left[std::size_t(i)]));
    EXPECT_LT(worst, 0.02f);
    const std::vector<double> peaks = peaksOf(s.left.data() + 300 * block, 16384);
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_NEAR(peaks[0], 850.0, 2.0);
}

// ---------------------------------------------------------------------------
// Spectral

// The amplitudes of two sines (one quiet enough to stay under the default
// ceiling) after the module, measured once its frames overlap fully.
struct BandCase
{
    const char* what;
    float minHz, maxHz;
    double lowHz, highHz;
    bool lowPasses, highPasses;
};

void renderSpectral(EffectRig& rig, Stereo& s)
{
    rig.module().setStreamInfo(&rig.info());
    rig.render(s, 300);
}

double amplitudeAfter(const Stereo& s, double hz)
{
    const int from = 3 * Spectral::FrameSize;
    return k7dsptest::sineAmplitude(s.left.data() + from, s.frames() - from, hz / kRate);
}

TEST(Spectral, PassesTheBandOrTheTwoOuterPartsWhenTheLimitsCross)
{
    const BandCase cases[] = {
        {"band", 500.0f, 2000.0f, 1000.0, 5000.0, true, false},
        {"outer parts", 2000.0f, 500.0f, 1000.0, 5000.0, false, true},
        {"outer parts, low side", 2000.0f, 500.0f, 200.0, 1000.0, true, false},
        {"everything", 20.0f, 20000.0f, 200.0, 5000.0, true, true},
    };
    for (const BandCase& c : cases) {
        EffectRig rig("Spectral");
        rig.module().setParameter(Spectral::MinFreq, expValue(spcBandType, c.minHz));
        rig.module().setParameter(Spectral::MaxFreq, expValue(spcBandType, c.maxHz));
        Stereo s = sineBoth(Spectral::FrameSize * 12, c.lowHz / kRate, 0.03);
        const Stereo high = sineBoth(Spectral::FrameSize * 12, c.highHz / kRate, 0.03);
        for (std::size_t i = 0; i < s.left.size(); ++i)
            s.left[i] = s.right[i] = s.left[i] + high.left[i];
        renderSpectral(rig, s);
        EXPECT_EQ(s.left, s.right) << c.what;
        const double low = amplitudeAfter(s, c.lowHz);
        const double hi = amplitudeAfter(s, c.highHz);
        if (c.lowPasses)
            EXPECT_NEAR(low, 0.03, 0.003) << c.what;
        else
            EXPECT_LT(low, 0.0015) << c.what;
        if (c.highPasses)
            EXPECT_NEAR(hi, 0.03, 0.003) << c.what;
        else
            EXPECT_LT(hi, 0.0015) << c.what;
    }
}

TEST(Spectral, TheGateClosesOnQuietBinsAndIsOffAtItsLowest)
{
    struct Case
    {
        float minLev;
        double amplitude;
        bool passes;
    };
    // -40 dB of bin power: a 0.03 sine (about -12 dB) passes, a 0.0003 one
    // (about -52 dB) is gated; with Min Level at its lowest nothing is.
    const Case cases[] = {{0.6f, 0.03, true}, {0.6f, 0.0003, false}, {0.005f, 0.0003, true}};
    for (const Case& c : cases) {
        EffectRig rig("Spectral");
        rig.module().setParameter(Spectral::MinLev, c.minLev);
        Stereo s = sineBoth(Spectral::FrameSize * 10, 1000.0 / kRate, c.amplitude);
        renderSpectral(rig, s);
        const double a = amplitudeAfter(s, 1000.0);
        if (c.passes)
            EXPECT_NEAR(a, c.amplitude, 0.1 * c.amplitude) << c.minLev << " " << c.amplitude;
        else
            EXPECT_LT(a, 0.05 * c.amplitude) << c.minLev << " " << c.amplitude;
    }
}

TEST(Spectral, TheCeilingHoldsLoudBinsDown)
{
    EffectRig rig("Spectral");
    Stereo s = sineBoth(Spectral::FrameSize * 10, 1000.0 / kRate, 0.5);
    renderSpectral(rig, s);
    // Bin power 64 against a ceiling of 1: the strongest bins are scaled by
    // 1/64, their weaker neighbours less.
    EXPECT_LT(amplitudeAfter(s, 1000.0), 0.5 / 8.0);
}

TEST(Spectral, DissolvingMutesMostBins)
{
    EffectRig rig("Spectral");
    rig.module().setParameter(Spectral::Dissolve, 1.0f);
    Stereo s = sineBoth(Spectral::FrameSize * 10, 1000.0 / kRate, 0.03);
    renderSpectral(rig, s);
    EXPECT_LT(amplitudeAfter(s, 1000.0), 0.003);
}

// ---------------------------------------------------------------------------
// GrainCloud

TEST(GrainCloud, WithoutProbabilityNoGrainStarts)
{
    EffectRig rig("GrainCloud");
    rig.module().setParameter(GrainCloud::Probability, 0.0f);
    Stereo s = sineBoth(int(kRate), 300.0 / kRate, 0.5);
    rig.render(s, 256);
    GrainCloud& cloud = moduleOf<GrainCloud>(rig);
    EXPECT_EQ(cloud.grainsStarted(), 0);
    float peak = 0.0f;
    for (float v : s.left)
        peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, 1e-3f) << "all wet, and nothing plays";
}

TEST(GrainCloud, EveryTriggerStartsAGrainAndAtMostEightOverlap)
{
    // 100 Hz triggers with grains of 800 % of the period: eight overlap,
    // each ending just as its slot's next trigger comes.
    EffectRig rig("GrainCloud");
    rig.module().setParameter(GrainCloud::Rate, 1.0f);
    rig.module().setParameter(GrainCloud::Length, 1.0f);
    rig.module().setParameter(GrainCloud::Probability, 1.0f);
    rig.module().setStreamInfo(&rig.info());
    GrainCloud& cloud = moduleOf<GrainCloud>(rig);
    Stereo s = sineBoth(64, 300.0 / kRate, 0.5);
    int most = 0;
    for (int b = 0; b < 1500; ++b) {
        rig.process(s, 0, 64, 0);
        most = std::max(most, cloud.runningGrains());
    }
    EXPECT_EQ(most, GrainCloud::MaxGrains);
    // 1500 x 64 frames hold 200 triggers after the one at the first frame.
    EXPECT_EQ(cloud.grainsStarted(), 201);
}

TEST(GrainCloud, QuantisesPitchByTheRowsTable)
{
    struct Case
    {
        int row;
        float in;
        float out;
    };
    const Case cases[] = {
        {0, 3.3f, 3.3f},   {1, 3.3f, 3.0f},  {2, -11.0f, -10.0f}, {3, 6.0f, 5.0f}, {4, 4.0f, 3.0f},
        {5, 4.0f, 7.0f},   {5, -4.0f, -5.0f}, {6, 4.6f, 12.0f},   {6, -4.6f, -12.0f}, {6, 12.0f, 12.0f},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GrainCloud::quantisePitch(c.row, c.in), c.out) << c.row << " " << c.in;
}

TEST(GrainCloud, AGrainAtPitchZeroPlaysTheInputAtItsPitch)
{
    // Forwards at pitch 0 a grain reads the history at the input's speed.
    EffectRig rig("GrainCloud");
    Stereo s = sineBoth(int(kRate), 440.0 / kRate, 0.25);
    rig.render(s, 256);
    const std::vector<double> peaks = peaksOf(s.left.data() + 16384, 16384);
    ASSERT_FALSE(peaks.empty());
    EXPECT_NEAR(peaks[0], 440.0, 3.0);
}


// ---------------------------------------------------------------------------
// BeatCutter

// Renders s through the module in blocks of `block` frames with the song
// position moving on from `start` beats at 120 bpm; answers the beat
// position of every decision.
std::vector<double> renderCutter(EffectRig& rig, Stereo& s, int block, double start = 0.0)
{
    BeatCutter& cutter = moduleOf<BeatCutter>(rig);
    std::vector<double> decisions;
    double position = start;
    for (int done = 0; done < s.frames(); done += block) {
        const int n = std::min(block, s.frames() - done);
        rig.info().setPosition(position);
        const long before = cutter.decisionCount();
        rig.process(s, done, n, 0);
        if (cutter.decisionCount() != before)
            decisions.push_back(cutter.lastDecision());
        position += n * rig.info().beatsPerSample();
    }
    return decisions;
}

TEST(BeatCutter, DecisionsLandOnStepBoundaries)
{
    struct Case
    {
        int speed;
        double stepBeats;
    };
    const Case cases[] = {{0, 0.5}, {1, 0.25}, {2, 2.0 / 3.0}, {3, 1.0 / 3.0}};
    for (const Case& c : cases) {
        EffectRig rig("BeatCutter");
        rig.module().setParameter(BeatCutter::Speed, stepValue(spcCutSpeedType, c.speed));
        Stereo s = sineBoth(int(4 * kRate), 440.0 / kRate, 0.5); // 8 beats
        // Blocks of 100 frames: boundaries fall inside blocks.
        const std::vector<double> decisions = renderCutter(rig, s, 100);
        const double bps = rig.info().beatsPerSample();
        // Decisions come 1 ms before each boundary, to within a frame.
        const double early = int(0.001 * kRate) * bps;
        // The first comes at once, then one before each boundary up to 8.
        ASSERT_EQ(int(decisions.size()), int(8.0 / c.stepBeats + 0.5) + 1) << c.speed;
        for (std::size_t i = 0; i < decisions.size(); ++i) {
            const double steps = (decisions[i] + early) / c.stepBeats;
            if (i == 0)
                EXPECT_EQ(decisions[i], 0.0) << "the first block decides at once";
            else
                EXPECT_NEAR(steps, std::round(steps), 1.5 * bps / c.stepBeats) << c.speed << " decision " << i;
        }
    }
}

TEST(BeatCutter, WithNothingToDoThePlayersPassTheInputStraightThrough)
{
    EffectRig rig("BeatCutter");
    Stereo s = sineBoth(int(2 * kRate), 1000.0 / kRate, 0.5);
    const Stereo dry = s;
    renderCutter(rig, s, 128);
    float worst = 0.0f;
    for (int i = 2400; i < s.frames(); ++i)
        worst = std::max(worst, std::fabs(s.left[std::size_t(i)] - dry.left[std::size_t(i)]));
    // The DC tracker's high-pass (16 Hz) turns a 1 kHz sine by 1 degree.
    EXPECT_LT(worst, 0.02f);
    EXPECT_EQ(s.left, s.right);
}

// The share of frames of s (after the first step) whose magnitude stays
// under 1e-3 in a window of 64.
double silentShare(const Stereo& s)
{
    int silent = 0, total = 0;
    for (int i = 6000; i + 64 <= s.frames(); i += 64, ++total) {
        float peak = 0.0f;
        for (int j = i; j < i + 64; ++j)
            peak = std::max(peak, std::fabs(s.left[std::size_t(j)]) + std::fabs(s.right[std::size_t(j)]));
        silent += peak < 1e-3f ? 1 : 0;
    }
    return double(silent) / total;
}

TEST(BeatCutter, StepWeightsGateRandomEventsAndTheButtonsActRegardless)
{
    struct Case
    {
        const char* what;
        uint8_t weight;
        float gateProbability;
        bool gateButton;
        bool gated;
    };
    const Case cases[] = {
        {"weights 240, gate at 100 %", 240, 1.0f, false, true},
        {"weights 0, gate at 100 %", 0, 1.0f, false, false},
        {"weights 0, gate button", 0, 0.0f, true, true},
        {"weights 240, no gate", 240, 0.0f, false, false},
    };
    for (const Case& c : cases) {
        EffectRig rig("BeatCutter");
        uint8_t weights[BeatCutter::StepCount];
        std::fill(std::begin(weights), std::end(weights), c.weight);
        ASSERT_TRUE(rig.module().setData(BeatCutter::StepWeightsData, weights, BeatCutter::StepCount));
        rig.module().setParameter(BeatCutter::Gate, c.gateProbability);
        rig.module().setParameter(BeatCutter::GateNow, c.gateButton ? 1.0f : 0.0f);
        rig.module().setParameter(BeatCutter::AutoPan, 0.0f);
        Stereo s = sineBoth(int(2 * kRate), 1000.0 / kRate, 0.5);
        renderCutter(rig, s, 256);
        // Gated steps sound for a third of the step (Gate Time 33 %).
        if (c.gated)
            EXPECT_NEAR(silentShare(s), 0.66, 0.05) << c.what;
        else
            EXPECT_LT(silentShare(s), 0.01) << c.what;
    }
}

TEST(BeatCutter, KeepsItsStepWeightsAndTellsTheStepBeingPlayed)
{
    EffectRig rig("BeatCutter");
    int length = 0;
    const auto* initial = static_cast<const uint8_t*>(rig.module().getData(BeatCutter::StepWeightsData, length));
    ASSERT_EQ(length, BeatCutter::StepCount);
    for (int i = 0; i < BeatCutter::StepCount; ++i)
        EXPECT_EQ(initial[i], BeatCutter::MaxWeight);
    uint8_t weights[BeatCutter::StepCount];
    for (int i = 0; i < BeatCutter::StepCount; ++i)
        weights[i] = uint8_t(i * 15);
    EXPECT_FALSE(rig.module().setData(BeatCutter::StepWeightsData, weights, 15)) << "16 bytes or nothing";
    ASSERT_TRUE(rig.module().setData(BeatCutter::StepWeightsData, weights, BeatCutter::StepCount));
    const auto* back = static_cast<const uint8_t*>(rig.module().getData(BeatCutter::StepWeightsData, length));
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), std::vector<uint8_t>(weights, weights + 16));

    // Straight through, the step heard is the step playing: 3 after 3.5
    // steps of 1/16 at 120 bpm.
    Stereo s = sineBoth(int(3.5 * 6000), 440.0 / kRate, 0.5);
    renderCutter(rig, s, 200);
    const void* step = rig.module().getData(BeatCutter::PlayingStepData, length);
    ASSERT_EQ(length, 4);
    int value = -1;
    std::memcpy(&value, step, 4);
    EXPECT_EQ(value, 3);
}

TEST(BeatCutter, DecisionsComeAtLeastAFifteenthOfABeatApart)
{
    // Moved to 0.03 beats before a boundary, the module decides at once;
    // the boundary is nearer than 0.05 beats, so the next decision waits.
    EffectRig rig("BeatCutter");
    BeatCutter& cutter = moduleOf<BeatCutter>(rig);
    const double early = int(0.001 * kRate) * rig.info().beatsPerSample();
    const double at = 1.0 - early - 0.03;
    rig.info().setPosition(at);
    rig.module().streamInfoChanged(qelPlugin::PositionJumped, 0.0);
    Stereo s = sineBoth(16, 440.0 / kRate, 0.5);
    rig.process(s, 0, 16, 0);
    EXPECT_EQ(cutter.lastDecision(), at);
    EXPECT_NEAR(cutter.nextDecision(), at + 0.05, 1e-12);
}


TEST(BeatCutter, TheRepeatButtonPlaysThePreviousStepAgainOnOddSteps)
{
    EffectRig rig("BeatCutter");
    rig.module().setParameter(BeatCutter::RepeatNow, 1.0f);
    struct Case
    {
        double steps;
        int heard;
    };
    // Odd steps repeat the step before; a repeat never follows a repeat.
    const Case cases[] = {{2.5, 2}, {3.5, 2}, {4.5, 4}, {5.5, 4}, {6.5, 6}};
    double at = 0.0;
    for (const Case& c : cases) {
        Stereo s = sineBoth(int((c.steps - at) * 6000), 440.0 / kRate, 0.5);
        renderCutter(rig, s, 200, at * 0.25);
        at = c.steps;
        int length = 0;
        int heard = -1;
        std::memcpy(&heard, rig.module().getData(BeatCutter::PlayingStepData, length), 4);
        EXPECT_EQ(heard, c.heard) << "at step " << c.steps;
    }
}


// The groove's hand-over, with the audio thread held between finding a
// pattern and copying it while the control thread offers another.
struct GrooveSlotPause
{
    std::atomic<int> stage{0}; // 1: audio thread inside take; 2: go on
};

void grooveSlotHold(void* object)
{
    auto* pause = static_cast<GrooveSlotPause*>(object);
    pause->stage.store(1, std::memory_order_release);
    while (pause->stage.load(std::memory_order_acquire) != 2)
        std::this_thread::yield();
}

TEST(GrooveSlot, APatternOfferedWhileOneIsBeingTakenIsRefusedAndNeverTorn)
{
    GrooveSlot slot;
    GrooveSlotPause pause;
    float first[GrooveOffset::Steps];
    float second[GrooveOffset::Steps];
    for (int i = 0; i < GrooveOffset::Steps; ++i) {
        first[i] = 0.01f * float(i);
        second[i] = -0.02f * float(i);
    }
    ASSERT_TRUE(slot.offer(first));
    slot.pauseInTake = &grooveSlotHold;
    slot.pauseObject = &pause;
    GrooveOffset groove;
    std::thread audio([&] { EXPECT_TRUE(slot.take(groove)); });
    while (pause.stage.load(std::memory_order_acquire) != 1)
        std::this_thread::yield();
    EXPECT_FALSE(slot.offer(second)) << "the slot is still full";
    pause.stage.store(2, std::memory_order_release);
    audio.join();
    for (int i = 0; i < GrooveOffset::Steps; ++i)
        EXPECT_EQ(groove.offsets()[i], first[i]) << i;
    slot.pauseInTake = nullptr;
    // Emptied, it takes the next pattern, once.
    ASSERT_TRUE(slot.offer(second));
    EXPECT_TRUE(slot.take(groove));
    EXPECT_FALSE(slot.take(groove));
    EXPECT_EQ(groove.offsets()[5], second[5]);
}

} // namespace spectraltest
