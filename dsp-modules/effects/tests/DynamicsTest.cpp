// The dynamics modules: static gain curves measured with steady input,
// attack and release times measured from a step, the ceilings of the
// limiters over hard signals, the meters' read protocol (with a read forced
// into the middle of a block's update), and each module's worked examples.
#include "EffectTestRig.h"

#include "K7Dsp/AllpassCrossover.h"
#include "K7DspTest/SineMeter.h"
#include "K7Engine/ParameterDescriptor.h"
#include "dynamics/Compressor.h"
#include "dynamics/DeEsser.h"
#include "dynamics/DynamicsMeters.h"
#include "dynamics/DynamicsParameterTypes.h"
#include "dynamics/Gate.h"
#include "dynamics/Maximizer.h"
#include "dynamics/SafetyLimiter.h"
#include "dynamics/ZaxoCompressor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dynamicstest {

using effecttest::EffectRig;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

constexpr float kRate = 48000.0f;
using Settings = std::vector<std::pair<int, float>>;

// The settings applied, then prepare, as a patch load does: ramps and
// glides start at their targets.
void applySettings(EffectRig& rig, const Settings& settings)
{
    for (const auto& s : settings)
        rig.module().setParameter(s.first, s.second);
    rig.module().setStreamInfo(&rig.info());
}

Stereo constant(int frames, float level)
{
    Stereo s(frames);
    std::fill(s.left.begin(), s.left.end(), level);
    std::fill(s.right.begin(), s.right.end(), level);
    return s;
}

float readFloat(qvDSP& module, int code)
{
    int length = 0;
    const void* data = module.getData(code, length);
    EXPECT_EQ(length, int(sizeof(float))) << code;
    return data ? *static_cast<const float*>(data) : -1.0f;
}

double decibels(double gain)
{
    return 20.0 * std::log10(gain);
}

// ---------------------------------------------------------------------------
// Static curves

// Detector power of the Compressor's first gain-table point at Threshold
// 0.5: the threshold factor is 2 x 10^(4 (1.45 - 0.5)), and X = 2 is the
// first point, 18 dB under the shown threshold; each further point is a
// doubling of X (3 dB).
double compressorPointPower(int point)
{
    return std::pow(2.0, point + 1) / (2.0 * std::pow(10.0, 3.8));
}

struct CompressorCurveRow
{
    Compressor::DetectorMode mode;
    float knee;
    float ratio;
    int point;       // curve point: input -18 + 3 point dB around the threshold
    float curveDb;   // the knee table's output level there (after the ratio)
};

// Knee 0 is the knee table's row 0 itself; Ratio 1 keeps its levels as
// they stand. Knee 0.5 is (all but) the hard knee, Ratio 0.505 is 2:1.
const CompressorCurveRow kCompressorCurves[] = {
    {Compressor::PeakMode, 0.0f, 1.0f, 0, -18.0f},
    {Compressor::PeakMode, 0.0f, 1.0f, 2, -13.1f},
    {Compressor::PeakMode, 0.0f, 1.0f, 6, -5.6f},
    {Compressor::PeakMode, 0.0f, 1.0f, 10, -1.3f},
    {Compressor::PeakMode, 0.0f, 1.0f, 16, 0.0f},
    {Compressor::PeakMode, 0.5f, 0.505f, 4, -6.0f},
    {Compressor::PeakMode, 0.5f, 0.505f, 10, 5.94f},
    {Compressor::PeakMode, 0.5f, 0.505f, 16, 14.85f},
    {Compressor::RmsMode, 0.0f, 1.0f, 2, -13.1f},
    {Compressor::RmsMode, 0.0f, 1.0f, 6, -5.6f},
    {Compressor::RmsMode, 0.0f, 1.0f, 12, -0.4f},
    {Compressor::RmsMode, 0.5f, 0.505f, 10, 5.94f},
    {Compressor::OptoMode, 0.0f, 1.0f, 2, -13.1f},
    {Compressor::OptoMode, 0.0f, 1.0f, 6, -5.6f},
    {Compressor::OptoMode, 0.0f, 1.0f, 12, -0.4f},
    {Compressor::OptoMode, 0.5f, 0.505f, 10, 5.94f},
};

TEST(Compressor, StaticCurvesFollowTheKneeTableInEveryDetectorMode)
{
    for (const CompressorCurveRow& row : kCompressorCurves) {
        const float h = -18.0f + 3.0f * float(row.point);
        // The table's dB are 6 per doubling of the gain.
        const double gain = std::pow(2.0, (row.curveDb - h) / 6.0);
        // The opto detector sees its own gain and sits 3 dB lower: the input
        // that settles on the point is lower by the gain and by 3 dB.
        double power = compressorPointPower(row.point);
        if (row.mode == Compressor::OptoMode)
            power /= 2.0 * gain;
        const float input = float(std::sqrt(power));

        EffectRig rig("Compressor");
        // Mode first: it sets Punch and Adapt for the mode.
        rig.module().setParameter(Compressor::Mode, float(row.mode) / 2.0f);
        applySettings(rig, {{Compressor::Knee, row.knee}, {Compressor::Ratio, row.ratio}});
        Stereo s = constant(int(0.5f * kRate), input);
        rig.render(s, 256);
        const double measured = decibels(s.left.back() / input);
        EXPECT_NEAR(measured, decibels(gain), 0.03)
            << "mode " << row.mode << " knee " << row.knee << " point " << row.point << " input "
            << decibels(input) << " dB";
    }
}

TEST(Compressor, KneeRowsAndRatioTextsAreTheWorkedValues)
{
    static const float kRows[5][Compressor::CurvePoints] = {
        {-18, -15.5f, -13.1f, -11.1f, -9, -7.3f, -5.6f, -4.2f, -3, -2, -1.3f, -0.7f, -0.4f, -0.2f, 0, 0, 0},
        {-18, -15, -12, -9, -6.3f, -4.2f, -2.7f, -1.4f, -0.6f, -0.2f, 0, 0, 0, 0, 0, 0, 0},
        {-18, -15, -12, -9, -6, -3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {-18, -15, -12, -9, -6, -3, 0, 2.2f, 3.2f, 3, 2.1f, 1.2f, 0.7f, 0.3f, 0.2f, 0, 0},
        {-18, -15, -12, -9, -6, -3, 0, 1.8f, 2.5f, 2.5f, 2.2f, 2.8f, 4.1f, 6.3f, 9, 12, 15},
    };
    // Knee 0 is row 0; 0.5 is row 1 most of the way to row 2; 1 is row 3
    // almost all the way to row 4.
    const struct { float knee; int row; float toNext; } cases[] = {
        {0.0f, 0, 0.0f}, {0.5f, 1, 0.9995f}, {1.0f, 3, 0.999f}};
    for (const auto& c : cases) {
        EffectRig rig("Compressor");
        applySettings(rig, {{Compressor::Knee, c.knee}, {Compressor::Ratio, 1.0f}});
        int length = 0;
        const float* curve = static_cast<const float*>(rig.module().getData(Compressor::CurveData, length));
        ASSERT_EQ(length, 68);
        int byNumber = 0;
        EXPECT_EQ(rig.module().getData(Compressor::CurveDataNumber, byNumber), curve);
        EXPECT_EQ(byNumber, 68);
        for (int i = 0; i < Compressor::CurvePoints; ++i) {
            const float next = c.row < 4 ? kRows[c.row + 1][i] : kRows[c.row][i];
            EXPECT_NEAR(curve[i], kRows[c.row][i] + c.toNext * (next - kRows[c.row][i]), 1e-4f)
                << "knee " << c.knee << " point " << i;
        }
    }

    char text[qvParameterType::TextSize];
    const struct { float x; const char* text; } ratios[] = {
        {0.0f, "1.0:1"}, {0.505f, "2.0:1"}, {0.9f, "9.2:1"}, {0.95f, "17:1"}, {1.0f, "100:1"}};
    for (const auto& r : ratios) {
        dynCompressorRatioType.format(text, r.x);
        EXPECT_STREQ(text, r.text) << r.x;
    }
    EXPECT_NEAR(dynCompressorRatioType.parse("4:1", 0.5f), 0.7575758f, 1e-6f);
    EXPECT_EQ(dynCompressorRatioType.parse("0.5", 0.5f), 0.0f);
    EXPECT_EQ(dynCompressorRatioType.parse("250", 0.5f), 1.0f);
    EXPECT_EQ(dynCompressorRatioType.parse("fast", 0.3f), 0.3f);
    dynZaxoRatioType.format(text, 1.0f);
    EXPECT_STREQ(text, "100.0:1");
}

TEST(Compressor, RatioZeroLeavesOnlyTheOutputGain)
{
    EffectRig rig("Compressor");
    // Output 0.75: +10 dB.
    applySettings(rig, {{Compressor::Ratio, 0.0f}, {Compressor::Output, 0.75f}});
    const Stereo input = effecttest::noise(24000, 1.0f, 8);
    Stereo s = input;
    rig.render(s, 256);
    for (int i = 0; i < s.frames(); i += 97)
        ASSERT_NEAR(s.left[std::size_t(i)], input.left[std::size_t(i)] * 3.1622777f, 1e-5f) << i;
}

TEST(Compressor, AnAttackUnderOnePercentFollowsTheTargetAtOnce)
{
    EffectRig rig("Compressor");
    applySettings(rig, {{Compressor::Attack, 0.005f}});
    Stereo s = constant(2000, 0.001f);
    std::fill(s.left.begin() + 1000, s.left.end(), 0.5f);
    std::fill(s.right.begin() + 1000, s.right.end(), 0.5f);
    rig.render(s, 256);
    const float first = s.left[1000] / 0.5f;
    EXPECT_LT(first, 0.5f) << "compressed from the first loud sample";
    EXPECT_NEAR(s.left[1999] / 0.5f, first, 1e-6f);
}

// Records what the module tells its listener.
class RecordingListener : public qvObserver
{
public:
    explicit RecordingListener(std::vector<std::pair<int, float>>* seen) : m_seen(seen) {}
    void notify(qvDSP*, int kind, int index, float value, void*, int) override
    {
        if (kind == ParameterSet)
            m_seen->emplace_back(index, value);
    }
    bool acceptsAnyThread() const override { return true; }

private:
    std::vector<std::pair<int, float>>* m_seen;
};

TEST(Compressor, ModeSetsPunchAndAdaptAndTheListenerHearsOfBoth)
{
    EffectRig rig("Compressor");
    qvDSP& m = rig.module();
    std::vector<std::pair<int, float>> seen;
    m.setListener(new RecordingListener(&seen));
    m.setParameter(Compressor::Mode, 0.5f); // RMS
    EXPECT_FLOAT_EQ(m.getParameter(Compressor::Punch), 0.4f);
    EXPECT_FLOAT_EQ(m.getParameter(Compressor::Adapt), 0.0f);
    const std::vector<std::pair<int, float>> expected = {
        {Compressor::Mode, 0.5f}, {Compressor::Punch, 0.4f}, {Compressor::Adapt, 0.0f}};
    EXPECT_EQ(seen, expected);

    // A format change keeps what the user made of them afterwards.
    m.setParameter(Compressor::Punch, 0.8f);
    m.setStreamInfo(&rig.info());
    EXPECT_FLOAT_EQ(m.getParameter(Compressor::Punch), 0.8f);
    EXPECT_FLOAT_EQ(m.getParameter(Compressor::Adapt), 0.0f);
}

TEST(Compressor, GainRecoversThroughSilenceAtTheReleaseTime)
{
    // Ratio 0.0867 at the second curve point: a gain of 0.995.
    {
        EffectRig rig("Compressor");
        applySettings(rig, {{Compressor::Knee, 0.0f}, {Compressor::Ratio, 0.0867f}});
        Stereo s = constant(24000, float(std::sqrt(compressorPointPower(1))));
        rig.render(s, 256);
        auto& c = static_cast<Compressor&>(rig.module());
        ASSERT_GT(c.currentGain(), 0.99f);
        ASSERT_LT(c.currentGain(), 0.999f);
        Stereo quiet(256);
        rig.process(quiet, 0, 256, 0); // the tail starts
        while (!(rig.process(quiet, 0, 256, InputSilent) & OutputSilent)) {
        }
        EXPECT_EQ(c.currentGain(), 1.0f) << "over 0.99 it is 1 at the next silent block";
    }
    // Deeper: the remaining reduction shrinks by e^(-t / 0.3166 s) (Release
    // 0.5) over each silent block.
    EffectRig rig("Compressor");
    auto& c = static_cast<Compressor&>(rig.module());
    qvDSP& m = rig.module();
    Stereo loud = constant(24000, 0.5f);
    rig.render(loud, 256);
    // Straight into silence with the tail spent: a tail of 0 frames.
    c.tailCountdown = 0;
    const float before = c.currentGain();
    ASSERT_LT(before, 0.5f);
    Stereo quiet(4800);
    EXPECT_TRUE(rig.process(quiet, 0, 4800, InputSilent) & OutputSilent);
    const float after = readFloat(m, Compressor::MeterData);
    EXPECT_NEAR((1.0f - after) / (1.0f - before), std::exp(-4800.0 / (0.3166 * kRate)), 1e-3);
    EXPECT_EQ(c.currentGain(), after) << "the meter shows the recovered gain";
}

TEST(ZaxoCompressor, StaticCurveIsFlatBelowTheThresholdAndTheRatioAboveIt)
{
    struct Row
    {
        float knee, output;
        float inputDb, gainDb;
    };
    // Threshold 0.5 (-30 dB), Ratio 0.5 (1.98:1, 0.495 dB less per dB over).
    // Output 0: 0.0018 log2 units of make-up (+0.011 dB); 0.5: 2.705 units.
    const Row rows[] = {
        {0.0f, 0.0f, -40.0f, 0.011f},
        {0.0f, 0.0f, -30.5f, 0.011f},
        {0.0f, 0.0f, -20.0f, 0.011f - 4.95f},
        {0.0f, 0.0f, -6.0f, 0.011f - 11.88f},
        {0.0f, 0.5f, -40.0f, 16.29f},
        {0.0f, 0.5f, -10.0f, 16.29f - 9.9f},
        // A 30 dB knee: (1 - 1/R) K / 8 at the threshold, nothing at its start.
        {1.0f, 0.0f, -30.0f, 0.011f - 1.856f},
        {1.0f, 0.0f, -45.5f, 0.011f},
        // Above full scale the level keeps counting octaves.
        {0.0f, 0.0f, 12.0f, 0.011f - 20.79f},
    };
    for (const Row& r : rows) {
        EffectRig rig("ZaxoCompressor");
        applySettings(rig, {{ZaxoCompressor::Threshold, 0.5f},
                            {ZaxoCompressor::Ratio, 0.5f},
                            {ZaxoCompressor::Knee, r.knee},
                            {ZaxoCompressor::Output, r.output}});
        const float input = float(std::pow(10.0, r.inputDb / 20.0));
        Stereo s = constant(int(kRate), input);
        rig.render(s, 256);
        EXPECT_NEAR(decibels(s.left.back() / input), r.gainDb, 0.03)
            << "knee " << r.knee << " output " << r.output << " input " << r.inputDb;
    }
}

// ---------------------------------------------------------------------------
// Attack and release from a step

enum class Measure {
    Gain,     // the fraction of the change in linear gain
    Decibels, // the fraction of the change in dB
};

struct StepRow
{
    const char* type;
    Settings settings;
    float from, to;   // input level before and after the step
    int delay;        // samples between input and output
    Measure measure;
    double fraction;  // of the change that the time is measured to
    double seconds;
};

// Frames from the step until the output gain has made `fraction` of its
// change.
double stepTime(const StepRow& row)
{
    EffectRig rig(row.type);
    applySettings(rig, row.settings);
    const int settle = int(kRate);
    const int after = int(2 * kRate);
    Stereo s = constant(settle + after, row.from);
    std::fill(s.left.begin() + settle, s.left.end(), row.to);
    std::fill(s.right.begin() + settle, s.right.end(), row.to);
    const Stereo in = s;
    rig.render(s, 256);
    auto gain = [&](int i) {
        const double g = s.left[std::size_t(i)] / in.left[std::size_t(i - row.delay)];
        return row.measure == Measure::Decibels ? decibels(g) : g;
    };
    const int step = settle + row.delay;
    const double g0 = gain(step - 1);
    const double g1 = gain(settle + after - 1);
    for (int i = step; i < settle + after; ++i) {
        if ((gain(i) - g0) / (g1 - g0) >= row.fraction)
            return double(i - step) / kRate;
    }
    return -1.0;
}

TEST(Dynamics, AttackAndReleaseTimesMeasuredFromAStep)
{
    const float loud = 0.5f;
    const float quiet = 0.001f;
    const double e = 1.0 - std::exp(-1.0); // one time constant
    const StepRow rows[] = {
        // Compressor, Peak: e^(10 x - 12) s attack and e^(6.7 x - 4.5) s
        // release at 0.5.
        {"Compressor", {{Compressor::Mode, 0.0f}}, quiet, loud, 0, Measure::Gain, e, 0.000912},
        {"Compressor", {{Compressor::Mode, 0.0f}}, loud, quiet, 0, Measure::Gain, e, 0.3166},
        // Gate: the Exp times themselves (3.16 ms, and 0.1 s after the 1 ms
        // hold at Hold 0).
        {"Gate", {{Gate::Attack, 0.5f}}, quiet, loud, 0, Measure::Gain, e, 0.003162},
        {"Gate", {{Gate::Hold, 0.0f}, {Gate::Release, 0.5f}}, loud, quiet, 0, Measure::Gain, e, 0.101},
        // ZaxoCompressor: 90 % of a (small) step in the attack time (1.73 ms
        // at 0.5), and 20 dB of fall in the release time (0.141 s).
        {"ZaxoCompressor", {{ZaxoCompressor::Knee, 0.0f}}, loud, 0.55f, 0, Measure::Decibels, 0.9, 0.001732},
        {"ZaxoCompressor", {{ZaxoCompressor::Knee, 0.0f}}, loud, 0.05f, 0, Measure::Decibels, 0.99, 0.99 * 0.1414},
        // Maximizer at 0 dB in: e^(4.5 x - 4.5) s (0.105 s) from a gain of
        // 0.5 back to 1, behind the 8-sample line.
        {"Maximizer", {{Maximizer::Threshold, 1.0f}}, 1.0f, 0.05f, 8, Measure::Gain, e, 0.1054},
    };
    for (const StepRow& row : rows) {
        const double t = stepTime(row);
        EXPECT_NEAR(t, row.seconds, 0.04 * row.seconds + 2.0 / kRate)
            << row.type << " from " << row.from << " to " << row.to;
    }
}

TEST(SafetyLimiter, APeakLowersTheGainBeforeItAtTheAttackTime)
{
    EffectRig rig("SafetyLimiter");
    // Attack 0.5: a hold that falls by e every 3.162 ms going backward.
    Stereo s = constant(1024, 0.5f);
    s.right[900] = 2.0f;
    const Stereo in = s;
    rig.process(s, 0, 1024, 0);
    EXPECT_NEAR(s.right[900], 1.0f, 1e-6f);
    for (int k : {0, 20, 100, 151, 300, 480}) {
        const double held = 2.0 * std::exp(-k / (0.003162 * kRate));
        const double expected = held > 1.0 ? in.left[std::size_t(900 - k)] / held : 0.5;
        EXPECT_NEAR(s.left[std::size_t(900 - k)], expected, 2e-4) << k << " before the peak";
    }
    EXPECT_EQ(s.left[100], 0.5f) << "untouched far enough before it";

    // After it the envelope falls toward 0.99 at the release time (Release
    // 0.5: 0.1 s): one time constant after the peak, 1 / gain = 0.99 +
    // 1.01 / e.
    EffectRig released("SafetyLimiter");
    applySettings(released, {{SafetyLimiter::Release, 0.5f}});
    Stereo r = constant(int(kRate), 0.5f);
    r.right[0] = 2.0f;
    released.render(r, 512);
    const int tau = int(0.1 * kRate);
    EXPECT_NEAR(0.5 / r.left[std::size_t(tau)], 0.99 + 1.01 / std::exp(1.0), 2e-3);
}

// ---------------------------------------------------------------------------
// Limiter ceilings

enum class Signal { Square, Impulses, LoudNoise, Sine20Hz };

Stereo limiterSignal(Signal signal, int frames)
{
    Stereo s(frames);
    switch (signal) {
    case Signal::Square:
        for (int i = 0; i < frames; ++i)
            s.left[std::size_t(i)] = s.right[std::size_t(i)] = (i / 240) % 2 ? -1.0f : 1.0f;
        break;
    case Signal::Impulses:
        // Lone full-scale samples on silence, one channel or both, at every
        // distance from a block edge.
        for (int i = 37, n = 0; i < frames; i += 1001, ++n) {
            s.left[std::size_t(i)] = n % 3 == 1 ? 0.0f : 1.0f;
            s.right[std::size_t(i)] = n % 3 == 2 ? 0.0f : (n % 2 ? -1.0f : 1.0f);
        }
        break;
    case Signal::LoudNoise: s = effecttest::noise(frames, 4.0f, 31); break;
    case Signal::Sine20Hz:
        for (int i = 0; i < frames; ++i) {
            s.left[std::size_t(i)] = float(std::sin(2.0 * M_PI * 20.0 * i / kRate));
            s.right[std::size_t(i)] = float(std::sin(2.0 * M_PI * 20.0 * i / kRate + 1.0));
        }
        break;
    }
    return s;
}

struct CeilingRow
{
    const char* type;
    Settings settings;
    const char* what;
};

// The Maximizer's ceiling, 0.99 x 10^(dB / 20) with the text's dB;
// SafetyLimiter's is full scale.
float ceilingOf(const CeilingRow& row)
{
    if (std::strcmp(row.type, "Maximizer") != 0)
        return 1.0f;
    float x = 0.75f;
    for (const auto& s : row.settings) {
        if (s.first == Maximizer::Ceiling)
            x = s.second;
    }
    return 0.99f * std::pow(10.0f, dynCeilingType.toValue(x) / 20.0f);
}

TEST(Limiters, NeverPassTheirCeilingOnAnyInput)
{
    const CeilingRow rows[] = {
        {"Maximizer", {}, "defaults: low latency, hard knee, +20 dB in"},
        {"Maximizer", {{Maximizer::Threshold, 0.0f}, {Maximizer::Ceiling, 1.0f}}, "+40 dB in, ceiling 0 dB"},
        {"Maximizer", {{Maximizer::LookAhead, 0.5f}}, "look-ahead, 5 ms"},
        {"Maximizer", {{Maximizer::LookAhead, 1.0f}, {Maximizer::Threshold, 0.0f}}, "look-ahead, 20 ms, +40 dB"},
        {"Maximizer", {{Maximizer::LookAhead, 0.3f}, {Maximizer::Release, 0.0f}}, "look-ahead, fastest release"},
        {"Maximizer", {{Maximizer::Knee, 1.0f}, {Maximizer::Ceiling, 0.0f}}, "soft knee, ceiling -20 dB"},
        {"Maximizer", {{Maximizer::LowMono, 1.0f}, {Maximizer::LookAhead, 0.7f}}, "LF mono at 1 kHz"},
        {"SafetyLimiter", {}, "defaults"},
        {"SafetyLimiter", {{SafetyLimiter::Attack, 0.0f}, {SafetyLimiter::Release, 0.0f}}, "no hold, 1 ms release"},
    };
    const Signal signals[] = {Signal::Square, Signal::Impulses, Signal::LoudNoise, Signal::Sine20Hz};
    const char* signalNames[] = {"full-scale square", "impulses", "noise at +12 dB", "20 Hz sine"};
    // Blocks of the prepared size, of random sizes, and longer than prepared.
    const int blockings[] = {512, -1, 3000};
    for (const CeilingRow& row : rows) {
        const float ceiling = ceilingOf(row);
        for (int si = 0; si < 4; ++si) {
            for (int blocking : blockings) {
                EffectRig rig(row.type, kRate, 1024);
                applySettings(rig, row.settings);
                // Half a second holds ten periods of the slowest signal and
                // two dozen impulses at different distances from a block edge.
                Stereo s = limiterSignal(signals[si], int(0.5f * kRate));
                std::mt19937 rng(unsigned(si * 7 + blocking));
                for (int done = 0; done < s.frames();) {
                    const int block = blocking > 0 ? blocking : 1 + int(rng() % 1024u);
                    const int n = std::min(block, s.frames() - done);
                    rig.process(s, done, n, 0);
                    done += n;
                }
                float peak = 0.0f;
                for (int i = 0; i < s.frames(); ++i)
                    peak = std::max({peak, std::fabs(s.left[std::size_t(i)]), std::fabs(s.right[std::size_t(i)])});
                EXPECT_LE(peak, ceiling * 1.000001f)
                    << row.type << " (" << row.what << "), " << signalNames[si] << ", blocks " << blocking;
                // It limits rather than mutes.
                EXPECT_GT(peak, 0.5f * ceiling)
                    << row.type << " (" << row.what << "), " << signalNames[si] << ", blocks " << blocking;
            }
        }
    }
}

TEST(Maximizer, ACeilingHoldsWhileALatencyChangeFadesBetweenDelays)
{
    EffectRig rig("Maximizer", kRate, 256);
    applySettings(rig, {{Maximizer::Threshold, 0.1f}});
    qvDSP& m = rig.module();
    Stereo s = limiterSignal(Signal::LoudNoise, int(2 * kRate));
    const float ceiling = 0.99f * std::pow(10.0f, dynCeilingType.toValue(0.75f) / 20.0f);
    float peak = 0.0f;
    for (int done = 0, b = 0; done < s.frames(); done += 256, ++b) {
        if (b % 37 == 0)
            m.setParameter(Maximizer::LookAhead, b % 2 ? 0.95f : (b % 3 ? 0.3f : 0.05f));
        rig.process(s, done, 256, 0);
        for (int i = done; i < done + 256; ++i)
            peak = std::max({peak, std::fabs(s.left[std::size_t(i)]), std::fabs(s.right[std::size_t(i)])});
    }
    EXPECT_LE(peak, ceiling * 1.000001f);
}

TEST(Maximizer, DelayIsEightSegmentsAndEachChannelTwiceTheGainedInput)
{
    // An impulse too small to limit comes out 8 segments later at
    // 2 x ceiling x its level (mid + side is twice the input).
    const struct { float latency; int delay; } cases[] = {{0.0f, 8}, {1.0f, 960}};
    for (const auto& c : cases) {
        EffectRig rig("Maximizer");
        applySettings(rig, {{Maximizer::Threshold, 1.0f}, {Maximizer::LookAhead, c.latency}});
        EXPECT_EQ(static_cast<Maximizer&>(rig.module()).delay(), c.delay);
        Stereo s(2048);
        s.left[100] = 0.01f;
        s.right[100] = 0.01f;
        rig.render(s, 512);
        const float ceiling = 0.99f * std::pow(10.0f, -0.25f);
        for (int i = 0; i < 2048; ++i) {
            const float expected = i == 100 + c.delay ? 2.0f * ceiling * 0.01f : 0.0f;
            ASSERT_NEAR(s.left[std::size_t(i)], expected, 1e-6f) << "latency " << c.latency << " at " << i;
        }
    }
}

TEST(Maximizer, KneesSettleWhereThePartSays)
{
    const float ceiling = 0.99f * std::pow(10.0f, -0.25f);
    // Soft: 1 / (1 + level) everywhere, also under full scale (a line level
    // of 2 x 0.25).
    {
        EffectRig rig("Maximizer");
        applySettings(rig, {{Maximizer::Threshold, 1.0f}, {Maximizer::Knee, 1.0f}});
        Stereo s = constant(int(kRate), 0.25f);
        rig.render(s, 512);
        EXPECT_NEAR(s.left.back(), ceiling * 0.5f / 1.5f, 1e-5f);
    }
    // Hard: a steady tone over full scale comes out with its peaks at the
    // ceiling, in both gain computers.
    for (float latency : {0.0f, 0.5f}) {
        EffectRig rig("Maximizer");
        applySettings(rig, {{Maximizer::LookAhead, latency}});
        Stereo s(int(2 * kRate));
        s.left = k7dsptest::sine(s.frames(), 100.0 / kRate, 0.5);
        s.right = s.left;
        rig.render(s, 512);
        float peak = 0.0f;
        for (int i = s.frames() - int(0.1f * kRate); i < s.frames(); ++i)
            peak = std::max(peak, std::fabs(s.left[std::size_t(i)]));
        EXPECT_LE(peak, ceiling * 1.000001f) << latency;
        EXPECT_GT(peak, ceiling * 0.97f) << latency;
    }
}

TEST(Maximizer, MetersAnswerThePeakAndTheReduction)
{
    EffectRig rig("Maximizer");
    qvDSP& m = rig.module();
    EXPECT_EQ(readFloat(m, Maximizer::ReductionMeterData), 1.0f);
    Stereo quiet = constant(4800, 0.001f);
    rig.render(quiet, 512);
    EXPECT_EQ(readFloat(m, Maximizer::ReductionMeterData), 1.0f) << "no reduction since the last read";

    // +20 dB on a line level of 10: 20 dB of reduction reads 1 - 20 / 40.
    Stereo loud = constant(4800, 0.5f);
    rig.render(loud, 512);
    EXPECT_NEAR(readFloat(m, Maximizer::ReductionMeterData), 0.5f, 0.01f);
    EXPECT_EQ(readFloat(m, Maximizer::ReductionMeterData), 1.0f) << "a read starts over";

    Stereo peak = constant(512, 0.5f);
    peak.left[10] = 0.8f;
    rig.render(peak, 512);
    EXPECT_FLOAT_EQ(readFloat(m, Maximizer::InputMeterData), 0.8f);
    EXPECT_FLOAT_EQ(readFloat(m, Maximizer::InputMeterData), 0.8f + (1e-8f - 0.8f) * 0.1f);
    EXPECT_FLOAT_EQ(readFloat(m, Maximizer::InputMeterData), 0.8f * 0.81f + 1e-8f * 0.19f);

    applySettings(rig, {{Maximizer::Threshold, 0.0f}});
    Stereo louder = constant(4800, 1.0f);
    rig.render(louder, 512);
    EXPECT_EQ(readFloat(m, Maximizer::ReductionMeterData), 0.0f) << "a gain of 0.005 is past the scale";
}

TEST(SafetyLimiter, PassesSignalsUnderFullScaleUnchanged)
{
    EffectRig rig("SafetyLimiter");
    const Stereo input = effecttest::noise(int(kRate), 0.98f, 12);
    Stereo s = input;
    rig.render(s, 333);
    EXPECT_EQ(s.left, input.left);
    EXPECT_EQ(s.right, input.right);
}

TEST(Limiters, ABlockLongerThanPreparedIsTheOutputOfPreparedSizeBlocks)
{
    for (const char* type : {"Maximizer", "SafetyLimiter"}) {
        const Stereo input = limiterSignal(Signal::LoudNoise, 5000);
        EffectRig prepared(type, kRate, 64);
        Stereo pieces = input;
        prepared.render(pieces, 64);
        EffectRig longer(type, kRate, 64);
        Stereo whole = input;
        longer.process(whole, 0, 5000, 0);
        EXPECT_EQ(whole.left, pieces.left) << type;
        EXPECT_EQ(whole.right, pieces.right) << type;
    }
}

// ---------------------------------------------------------------------------
// Gate

TEST(Gate, RangeSetsTheOpenAndClosedLevels)
{
    const Stereo input = effecttest::noise(9600, 0.5f, 4);
    // At the middle both levels are 1: no effect at all.
    {
        EffectRig rig("Gate");
        applySettings(rig, {{Gate::Range, 0.5f}});
        Stereo s = input;
        rig.render(s, 256);
        EXPECT_EQ(s.left, input.left);
    }
    // At 0 a key above the threshold ducks to 1e-8 at once (Attack 0).
    {
        EffectRig rig("Gate");
        applySettings(rig, {{Gate::Range, 0.0f}});
        Stereo s = constant(960, 0.5f);
        rig.render(s, 256);
        EXPECT_NEAR(s.left[0] / 0.5f, 1e-8f, 1e-12f);
        EXPECT_NEAR(s.left[959] / 0.5f, 1e-8f, 1e-12f);
    }
}

TEST(Gate, OpensOnTheFirstSampleAboveTheThresholdAndReportsItsState)
{
    EffectRig rig("Gate");
    // Threshold -30 dB, Hold 0.5 (0.1 s).
    applySettings(rig, {{Gate::Hold, 0.5f}});
    qvDSP& m = rig.module();
    auto state = [&] {
        int length = 0;
        const void* data = m.getData(Gate::StateData, length);
        EXPECT_EQ(length, int(sizeof(int)));
        return data ? *static_cast<const int*>(data) : -1;
    };
    EXPECT_EQ(state(), Gate::Closed);
    Stereo s = constant(512, 0.01f);
    s.left[300] = s.right[300] = 0.1f;
    rig.process(s, 0, 512, 0);
    EXPECT_NEAR(s.left[299], 0.01f * 1e-8f, 1e-12f) << "closed under the threshold";
    EXPECT_EQ(s.left[300], 0.1f) << "open at once";
    EXPECT_EQ(state(), Gate::Triggered);
    Stereo quiet = constant(2400, 0.01f);
    rig.process(quiet, 0, 2400, 0);
    EXPECT_EQ(quiet.left[2399], 0.01f) << "held open";
    EXPECT_EQ(state(), Gate::Holding);
    Stereo more = constant(4800, 0.01f);
    rig.process(more, 0, 4800, 0);
    EXPECT_EQ(state(), Gate::Closed);
    EXPECT_LT(more.left[4799], 0.01f * 0.01f);
}

TEST(Gate, KeyWithTheLowpassOpenIsTheCrossoversHighBand)
{
    EffectRig rig("Gate");
    // Highpass 0.3: 20 Hz x 1000^0.3 = 158 Hz.
    applySettings(rig, {{Gate::KeyFilter, 1.0f}, {Gate::Highpass, 0.3f}, {Gate::Lowpass, 1.0f}});
    const Stereo input = effecttest::noise(4096, 0.5f, 5);
    Stereo s = input;
    rig.render(s, 256);
    AllpassCrossover expected;
    expected.setFrequency(2.0f * dynGateHighpassType.toValue(0.3f) / kRate);
    for (int i = 0; i < 4096; ++i) {
        const float high = float(expected.step(double(input.left[std::size_t(i)] + 1e-8f)).high);
        ASSERT_NEAR(s.left[std::size_t(i)], high, 1e-6f) << i;
    }
}

// ---------------------------------------------------------------------------
// DeEsser

TEST(DeEsser, BandsAddBackUpUnderTheThresholdAndTheHighBandIsLimitedAboveIt)
{
    // Tune 0.5: 4 kHz, split at 3 kHz.
    const float split = 1.5f * dynDeEsserTuneType.toValue(0.5f) / kRate;
    {
        EffectRig rig("DeEsser");
        const Stereo input = effecttest::noise(4096, 0.01f, 6); // under -30 dB
        Stereo s = input;
        rig.render(s, 256);
        AllpassCrossover expected;
        expected.setFrequency(split);
        for (int i = 0; i < 4096; ++i) {
            const AllpassCrossover::Bands b = expected.step(double(input.left[std::size_t(i)] + 1e-8f));
            ASSERT_NEAR(s.left[std::size_t(i)], float(b.low + b.high), 1e-6f) << i;
        }
    }
    // A 10 kHz tone: at -6 dB it comes out at the threshold (-30 dB); at
    // -50 dB with 10 dB of pressure it is raised by 10 dB.
    const struct { float level, pressure, outDb; } tones[] = {{0.5f, 0.0f, -30.0f}, {0.00316f, 0.5f, -40.0f}};
    for (const auto& t : tones) {
        EffectRig rig("DeEsser");
        applySettings(rig, {{DeEsser::Pressure, t.pressure}});
        Stereo s(static_cast<int>(kRate));
        s.left = k7dsptest::sine(s.frames(), 10000.0 / kRate, t.level);
        s.right = s.left;
        rig.render(s, 256);
        const int n = 8192;
        const double amplitude = k7dsptest::sineAmplitude(s.left.data() + s.frames() - n, n, 10000.0 / kRate);
        EXPECT_NEAR(decibels(amplitude), t.outDb, 1.0) << t.level;
    }
}

// ---------------------------------------------------------------------------
// Meters

struct MeterRow
{
    const char* type;
    int code;
    float loud; // a level that brings the gain down
};

TEST(Dynamics, GainMetersAnswerTheSmallestGainSinceTheLastRead)
{
    const MeterRow rows[] = {
        {"Compressor", Compressor::MeterData, 0.5f},
        {"ZaxoCompressor", ZaxoCompressor::MeterData, 0.5f},
        {"DeEsser", DeEsser::MeterData, 0.5f},
    };
    for (const MeterRow& row : rows) {
        EffectRig rig(row.type);
        qvDSP& m = rig.module();
        EXPECT_EQ(readFloat(m, row.code), 1.0f) << row.type << ": 1 after prepare";
        // DeEsser's detector only hears the high band: a 10 kHz tone.
        Stereo loud(4800);
        loud.left = k7dsptest::sine(4800, 10000.0 / kRate, row.loud);
        loud.right = loud.left;
        rig.render(loud, 256);
        const float first = readFloat(m, row.code);
        EXPECT_LT(first, 0.9f) << row.type;
        EXPECT_GE(first, 0.0f) << row.type;
        EXPECT_EQ(readFloat(m, row.code), first) << row.type << ": no block since, the same value";
        // Silence: the module rests without reduction.
        Stereo quiet(256);
        unsigned flags = 0;
        for (int b = 0; b < 2000 && !(flags & OutputSilent); ++b)
            flags = rig.process(quiet, 0, 256, InputSilent);
        ASSERT_TRUE(flags & OutputSilent) << row.type;
        EXPECT_GT(readFloat(m, row.code), first) << row.type << ": a new period";
    }
}

TEST(DynGainMeter, AReadBetweenABlocksLoadAndItsUpdateLosesNothing)
{
    DynGainMeter meter;
    meter.reset(DynGainMeter::Unread, 1.0f);
    // The block's update loads Unread, then a read takes the meter (nothing
    // new: it answers the last value), then the update lands.
    float during = -1.0f;
    meter.lower(0.5f, [&] { during = *meter.read(); });
    EXPECT_EQ(during, 1.0f);
    EXPECT_EQ(*meter.read(), 0.5f) << "the block's gain waits for the next read";
    EXPECT_EQ(*meter.read(), 0.5f);

    // A block's smaller gain loaded, then the read takes it, then the
    // update of a second block with a larger gain lands: it starts the new
    // period instead of being dropped behind the stale load.
    meter.lower(0.3f);
    meter.lower(0.7f, [&] { during = *meter.read(); });
    EXPECT_EQ(during, 0.3f);
    EXPECT_EQ(*meter.read(), 0.7f);

    // A peak meter raised while a read makes it fall.
    std::atomic<float> peak{0.4f};
    float answered = -1.0f;
    dynRaiseMeter(peak, 0.6f, [&] { answered = dynDecayMeter(peak, 0.0f, 0.1f); });
    EXPECT_EQ(answered, 0.4f);
    EXPECT_EQ(peak.load(), 0.6f);
    dynRaiseMeter(peak, 0.5f, [&] { answered = dynDecayMeter(peak, 0.0f, 0.5f); });
    EXPECT_EQ(answered, 0.6f);
    EXPECT_EQ(peak.load(), 0.5f) << "the block's peak is above the fallen meter";
}

TEST(Dynamics, MetersReadWhileTheAudioThreadRuns)
{
    // Under the thread sanitizer: the reads and the blocks share only the
    // meters' atomics.
    for (const MeterRow& row : {MeterRow{"Compressor", Compressor::MeterData, 0.5f},
                                MeterRow{"Maximizer", Maximizer::InputMeterData, 0.5f},
                                MeterRow{"Maximizer", Maximizer::ReductionMeterData, 0.5f},
                                MeterRow{"Gate", Gate::StateData, 0.5f}}) {
        EffectRig rig(row.type);
        qvDSP& m = rig.module();
        std::atomic<bool> running{true};
        std::thread reader([&] {
            int length = 0;
            while (running.load(std::memory_order_acquire))
                m.getData(row.code, length);
        });
        Stereo s = effecttest::noise(256, row.loud, 2);
        for (int b = 0; b < 2000; ++b) {
            Stereo block = s;
            rig.process(block, 0, 256, 0);
        }
        running.store(false, std::memory_order_release);
        reader.join();
    }
}

} // namespace dynamicstest
