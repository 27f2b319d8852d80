// The pads' insert effects, measured on sines and on their own edge cases.
#include "common/PerVoiceFx.h"

#include "K7DspTest/SineMeter.h"
#include "K7Engine/qvParameterType.h"
#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace pervoicefxtest {

// Runs the effects over generated stereo signals and checks the output against levels worked out
// by hand. A Slot ties together what a test needs: values feed the parameter block, the block
// feeds the state, and the state processes interleaved audio in place. The type has to be chosen
// before the parameters are set, because coefficients are derived for the type current at that
// moment. Sine tests measure the left channel once the start has been skipped, while the others
// look at single samples, allocation counts or the row descriptions.
constexpr float kRate = 44100.0f;
constexpr int kBlock = 256;

// One slot as a module holds it: six values, the parameter block, a state.
struct Slot
{
    // Declared ahead of params and state, which are given pointers to their predecessors, so
    // members are destroyed in the reverse order of that dependence.
    std::atomic<float> values[PerVoiceFxParams::ValueCount];
    PerVoiceFxParams params;
    PerVoiceFxState state;

    // Values in p replace the type's defaults from index 0 on, and the rest keep their defaults.
    // The list must not exceed ValueCount, as nothing checks its length.
    explicit Slot(PerVoiceFxType type, std::initializer_list<float> p = {})
    {
        for (int i = 0; i < PerVoiceFxParams::ValueCount; ++i)
            values[i] = PerVoiceFxParams::parameterInfo(type, i).defaultValue;
        int i = 0;
        for (float v : p)
            values[i++] = v;
        // A freshly prepared block has type None, under which setParameter derives nothing. Hence
        // prepare, then setType, then every parameter, and only then the state's reset.
        params.prepare(1.0f / kRate, kBlock, values);
        params.setType(type);
        for (int k = 0; k < PerVoiceFxParams::ValueCount; ++k)
            params.setParameter(k, values[k]);
        state.reset(&params);
    }

    /// Stereo in place, block by block.
    void run(std::vector<float>& interleaved)
    {
        // Frames, not samples: 1000 frames run as three blocks of 256 and a last one of 232, so no
        // call exceeds the size given to prepare.
        const int frames = int(interleaved.size() / 2);
        for (int at = 0; at < frames; at += kBlock)
            state.process(interleaved.data() + 2 * at, std::min(kBlock, frames - at));
    }
};

std::vector<float> stereoSine(double hz, int frames, double amplitude)
{
    const std::vector<float> mono = k7dsptest::sine(frames, hz / kRate, amplitude);
    std::vector<float> x(static_cast<std::size_t>(2 * frames));
    for (int i = 0; i < frames; ++i)
        x[std::size_t(2 * i)] = x[std::size_t(2 * i + 1)] = mono[std::size_t(i)];
    return x;
}

// skip counts frames, so reading starts at sample 2 * skip, and the step of 2 stays on the left
// channel. It keeps the effect's settling out of the measurement.
double leftAmplitude(const std::vector<float>& x, double hz, int skip)
{
    std::vector<float> left;
    for (std::size_t i = 2 * std::size_t(skip); i < x.size(); i += 2)
        left.push_back(x[i]);
    return k7dsptest::sineAmplitude(left.data(), int(left.size()), hz / kRate);
}

TEST(PerVoiceFx, APreparedSlotIsNoneAndLeavesTheAudioAlone)
{
    std::atomic<float> values[6] = {0.3f, 0.9f, 0.1f, 0.7f, 0.5f, 0.5f};
    PerVoiceFxParams params;
    params.prepare(1.0f / kRate, kBlock, values);
    EXPECT_EQ(params.type(), PerVoiceFxType::None);
    PerVoiceFxState state;
    state.reset(&params);
    std::vector<float> x = stereoSine(440.0, 1000, 0.5);
    const std::vector<float> before = x;
    state.process(x.data(), 1000);
    EXPECT_EQ(x, before);
}

TEST(PerVoiceFx, AnEqAtItsMiddleAddsOnlyTheDenormalGuard)
{
    // No values are passed, so this is the EQ at its defaults. Comparing sample by sample also
    // catches a phase shift, which an amplitude measurement would miss.
    Slot eq(PerVoiceFxType::EQ);
    std::vector<float> x = stereoSine(1000.0, 2000, 0.5);
    const std::vector<float> before = x;
    eq.run(x);
    for (std::size_t i = 0; i < x.size(); ++i)
        ASSERT_NEAR(x[i], before[i] + 1e-8f, 1e-7f) << i;
}

TEST(PerVoiceFx, FilterSlopeSweepsLowBandAndHighPass)
{
    // Freq 0.5: 20 x 1000^0.5 = 632 Hz.
    const double low = 80.0, mid = 632.0, high = 8000.0;
    const struct
    {
        float slope;
        const char* name;
        double passes;
        // The band-pass is checked on both sides, at 40 Hz and 8000 Hz; the other two have one
        // stop side, so their entry is repeated.
        double stops[2];
    } rows[] = {{0.0f, "low-pass", low, {high, high}},
                {0.5f, "band-pass", mid, {low / 2, high}},
                {1.0f, "high-pass", high, {low, low}}};
    for (const auto& row : rows) {
        auto gainAt = [&](double hz) {
            // A new slot for each tone, so no filter memory carries over from the previous one.
            Slot f(PerVoiceFxType::Filter, {0.5f, 0.5f, row.slope, 0.5f});
            std::vector<float> x = stereoSine(hz, 16384, 0.1);
            f.run(x);
            return leftAmplitude(x, hz, 8192) / 0.1;
        };
        const double pass = gainAt(row.passes);
        EXPECT_GT(pass, 0.5) << row.name;
        // Relative to the pass gain, about 14 dB down, so the filter's overall level does not
        // matter.
        for (double stop : row.stops)
            EXPECT_LT(gainAt(stop), 0.2 * pass) << row.name << " at " << stop;
    }
}

TEST(PerVoiceFx, GateClosesToItsRangeOrNotAtAll)
{
    const struct
    {
        float range;
        // In float the difference is 8 steps of 2^-23, about 9.54e-7. That is nearly 5 % below
        // 1e-6, more than the 1 % tolerance allows, so the subtraction must stay as written.
        float closedGain;
    } rows[] = {{1.0f, 1.000001f - 1.0f}, {0.5f, 1.0f}}; // 1e-6 as the gate computes it
    for (const auto& row : rows) {
        // Threshold 0.5: exp(-3.45) = 0.032; a quiet signal far below it.
        Slot g(PerVoiceFxType::Gate, {0.5f, row.range, 0.01f, 0.0f});
        // One second of a constant level, some 30 dB under the threshold, so the last sample
        // divided by the input is the settled gain.
        std::vector<float> x(2 * 44100, 0.001f);
        g.run(x);
        EXPECT_NEAR(x[x.size() - 1] / 0.001f, row.closedGain, 0.01f * row.closedGain) << row.range;
    }
    // Below 0.5 the range ducks loud passages instead.
    Slot duck(PerVoiceFxType::Gate, {0.5f, 0.0f, 0.01f, 0.0f});
    std::vector<float> loud(2 * 4410, 0.5f);
    duck.run(loud);
    EXPECT_LT(loud.back(), 0.5f * 0.01f);
}

TEST(PerVoiceFx, CrushAboveRateNinetyNineHoldsANewValueEveryFrame)
{
    // A ramp rising 0.01 per frame, 148 levels (Bits 0.5): a new held value
    // jumps by about 0.01, while between holds only the slow DC tracking
    // moves the output.
    auto jumps = [](float rate) {
        Slot c(PerVoiceFxType::Crush, {rate, 0.0f, 0.5f, 1.0f});
        std::vector<float> x(2 * 64);
        for (int i = 0; i < 64; ++i)
            x[std::size_t(2 * i)] = x[std::size_t(2 * i + 1)] = 0.01f * i;
        c.run(x);
        int n = 0;
        // Half the ramp's step separates a new held value from slow drift. 64 frames give 63
        // comparisons.
        for (int i = 1; i < 64; ++i)
            n += std::fabs(x[std::size_t(2 * i)] - x[std::size_t(2 * i - 2)]) > 0.005f;
        return n;
    };
    EXPECT_GE(jumps(1.0f), 55);
    // Rate 0.5: 1414 Hz, a new value every 31 frames.
    EXPECT_LE(jumps(0.5f), 3);
}

TEST(PerVoiceFx, AfterATypeChangeTheLastCoefficientsOfThatTypeApply)
{
    Slot s(PerVoiceFxType::Limiter, {1.0f, 1.0f, 0.0f, 0.5f});
    // Drive at its top: exp(4) = 54.6 into a limiter at level 1.
    s.params.setType(PerVoiceFxType::None);
    s.params.setParameter(0, 0.0f); // None: nothing is derived
    s.params.setType(PerVoiceFxType::Limiter);
    std::vector<float> x = stereoSine(200.0, 4096, 0.01);
    s.run(x);
    // 0.01 x 54.6 = 0.546 stays under the limiter's level, so the drive shows unreduced. Had the 0
    // set under None taken effect, the result would miss this range.
    EXPECT_NEAR(leftAmplitude(x, 200.0, 2048), 0.01 * std::exp(4.0), 0.1);
    EXPECT_EQ(s.state.type(), PerVoiceFxType::Limiter);
}

TEST(PerVoiceFx, EveryTypeStaysFiniteAndAllocatesNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    const float settings[][4] = {{0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, {0.3f, 0.8f, 0.6f, 0.2f}};
    for (int t = 0; t < PerVoiceFxParams::TypeCount; ++t) {
        for (const auto& p : settings) {
            Slot s(PerVoiceFxType(t), {p[0], p[1], p[2], p[3]});
            std::vector<float> x = stereoSine(300.0, 4096, 0.9);
            // The odd step lands on left and right samples in turn.
            for (std::size_t i = 0; i < x.size(); i += 7)
                x[i] += 0.5f; // some steps for the envelopes
            long allocations = 0;
            {
                varnel::test::CountAllocations counting;
                s.run(x);
                // Parameter changes are counted too, so deriving coefficients must not allocate
                // either.
                for (int k = 0; k < 4; ++k)
                    s.params.setParameter(k, p[k]);
                allocations = counting.count();
            }
            EXPECT_EQ(allocations, 0) << "type " << t;
            for (float v : x)
                ASSERT_TRUE(std::isfinite(v)) << "type " << t;
        }
    }
}

TEST(PerVoiceFx, RowsFollowTheType)
{
    EXPECT_STREQ(PerVoiceFxParams::TypeList,
                 "None|EQ|Para EQ|Filter|Limiter|Comp|Gate|Autopan|Phaser|Clip|Tube|Crush|Ring Mod");
    PerVoiceFxParams p;
    // No prepare is needed to describe rows: the one-argument parameterInfo follows the block's
    // current type, the static one takes the type as an argument.
    p.setType(PerVoiceFxType::Filter);
    EXPECT_STREQ(p.parameterInfo(2).label, "Slope");
    EXPECT_EQ(p.parameterInfo(2).defaultValue, 0.0f);
    char text[64];
    p.parameterInfo(2).type->format(text, 1.0f);
    EXPECT_STREQ(text, "+12.0");
    // Rows a type does not read, and every row of None, are blank.
    for (auto [type, index] : {std::pair<PerVoiceFxType, int>{PerVoiceFxType::ParaEQ, 3},
                               {PerVoiceFxType::Filter, 4}, {PerVoiceFxType::None, 0}}) {
        const auto info = PerVoiceFxParams::parameterInfo(type, index);
        EXPECT_STREQ(info.label, "");
        EXPECT_EQ(info.defaultValue, 0.5f);
        info.type->format(text, 0.3f);
        // A blank row still formats to a single space, whatever its value.
        EXPECT_STREQ(text, " ");
    }
    EXPECT_STREQ(PerVoiceFxParams::parameterInfo(PerVoiceFxType::Crush, 0).label, "Rate");
    EXPECT_EQ(PerVoiceFxParams::parameterInfo(PerVoiceFxType::Crush, 0).defaultValue, 0.75f);
}

} // namespace pervoicefxtest
