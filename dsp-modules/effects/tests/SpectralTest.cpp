// The spectral and granular effects: the frequency shifter's sidebands
// measured by FFT, its mode change and standing oscillator; the spectral
// gate's band, gate, ceiling and dissolve; the grain cloud's triggers,
// grain limit and pitch quantisation; the beat cutter's decisions at step
// boundaries.
#include "EffectTestRig.h"

#include "K7Dsp/FourierTransform.h"
#include "K7DspTest/SineMeter.h"
#include "spectral/FrequencyShifter.h"
#include "spectral/GrainCloud.h"
#include "spectral/Spectral.h"
#include "spectral/SpectralParameterTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace spectraltest {

using effecttest::EffectRig;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

constexpr float kRate = 48000.0f;

template <class T>
T& moduleOf(EffectRig& rig)
{
    return dynamic_cast<T&>(rig.module());
}

// The normalised value of an exponential parameter showing `value`.
float expValue(const qvParameterTypeExp& type, float value)
{
    return std::log(value / type.minimum()) / std::log(type.maximum() / type.minimum());
}

float stepValue(const qvParameterType& type, int step)
{
    return type.fromStep(step + type.stepOffset());
}

Stereo sinePair(int frames, double hz, double amplitude)
{
    Stereo s(frames);
    s.left = k7dsptest::sine(frames, hz / kRate, amplitude);
    s.right = s.left;
    return s;
}

// Magnitudes of the n / 2 bins of a Hann-windowed FFT of x[0..n).
std::vector<double> spectrumOf(const float* x, int n)
{
    std::vector<float> data(std::size_t(2 * n));
    for (int i = 0; i < n; ++i)
        data[std::size_t(2 * i)] = float(x[i] * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / n)));
    fourierTransform(data.data(), n, 0);
    std::vector<double> m(std::size_t(n / 2));
    for (int k = 0; k < n / 2; ++k)
        m[std::size_t(k)] = std::hypot(data[std::size_t(2 * k)], data[std::size_t(2 * k + 1)]);
    return m;
}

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
            // A parabola through the peak and its neighbours.
            const double a = m[std::size_t(k - 1)], c = m[std::size_t(k + 1)];
            const double shift = 0.5 * (a - c) / (a - 2.0 * v + c);
            found.emplace_back(v, (k + shift) * kRate / n);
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
        Stereo s = sinePair(n + 4096, 1000.0, 0.5);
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
    Stereo s = sinePair(n + 4096, 1000.0, 0.5);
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
    Stereo s = sinePair(block * 400, 1000.0, 0.5);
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
        Stereo s = sinePair(Spectral::FrameSize * 12, c.lowHz, 0.03);
        const Stereo high = sinePair(Spectral::FrameSize * 12, c.highHz, 0.03);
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
        Stereo s = sinePair(Spectral::FrameSize * 10, 1000.0, c.amplitude);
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
    Stereo s = sinePair(Spectral::FrameSize * 10, 1000.0, 0.5);
    renderSpectral(rig, s);
    // Bin power 64 against a ceiling of 1: the strongest bins are scaled by
    // 1/64, their weaker neighbours less.
    EXPECT_LT(amplitudeAfter(s, 1000.0), 0.5 / 8.0);
}

TEST(Spectral, DissolvingMutesMostBins)
{
    EffectRig rig("Spectral");
    rig.module().setParameter(Spectral::Dissolve, 1.0f);
    Stereo s = sinePair(Spectral::FrameSize * 10, 1000.0, 0.03);
    renderSpectral(rig, s);
    EXPECT_LT(amplitudeAfter(s, 1000.0), 0.003);
}

// ---------------------------------------------------------------------------
// GrainCloud

TEST(GrainCloud, WithoutProbabilityNoGrainStarts)
{
    EffectRig rig("GrainCloud");
    rig.module().setParameter(GrainCloud::Probability, 0.0f);
    Stereo s = sinePair(int(kRate), 300.0, 0.5);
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
    Stereo s = sinePair(64, 300.0, 0.5);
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
    Stereo s = sinePair(int(kRate), 440.0, 0.25);
    rig.render(s, 256);
    const std::vector<double> peaks = peaksOf(s.left.data() + 16384, 16384);
    ASSERT_FALSE(peaks.empty());
    EXPECT_NEAR(peaks[0], 440.0, 3.0);
}

} // namespace spectraltest
