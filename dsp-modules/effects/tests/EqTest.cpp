// The fixed-band EQs: responses measured with sines against the designed
// curves, the band interactions, the kill switches and crossovers, and the
// display data of ThreeBandEQ.
#include "EffectTestRig.h"

#include "K7DspTest/SineMeter.h"
#include "common/EffectParameterTypes.h"
#include "eq/EqParameterTypes.h"
#include "eq/GraphicEQ.h"
#include "eq/KillEQ.h"
#include "eq/ThreeBandEQ.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <utility>
#include <vector>

namespace eqtest {

using effecttest::EffectRig;
using effecttest::Stereo;
using k7dsptest::decibels;

using Settings = std::vector<std::pair<int, float>>;

// Creates the module at `rate`, applies the settings with the glides
// settled (as a patch load followed by prepare does) and measures the gain
// of a sine at hz in dB.
double measuredDb(const char* type, const Settings& settings, double hz, float rate = 48000.0f)
{
    // The rig prepares the module at its default settings, so the parameters below are changes on
    // a running module. The type has to be a registered one, since module() dereferences what the
    // rig created.
    EffectRig rig(type, rate, 1024);
    for (const auto& s : settings)
        rig.module().setParameter(s.first, s.second);
    // Preparing again after the settings is what puts the glides at their targets. Without it the
    // start of the render would carry the move from the defaults.
    rig.module().setStreamInfo(&rig.info());
    // The filters still ring in after the sine starts, so the first 0.3 s (14400 frames at 48 kHz)
    // is rendered but left out of the measurement.
    const int settle = int(rate * 0.3f);
    const int n = 16384;
    const double p = hz / rate;
    Stereo s(settle + n);
    // An amplitude of 0.25 leaves headroom: at +15 dB the sine peaks near 1.4. The result is
    // divided by the same 0.25, so unity gain reads 0 dB.
    s.left = k7dsptest::sine(settle + n, p, 0.25);
    s.right = s.left;
    rig.render(s, 512);
    return decibels(k7dsptest::sineAmplitude(s.left.data() + settle, n, p) / 0.25);
}

// The gain a constant input settles to: the response at 0 Hz.
double dcGain(const char* type, const Settings& settings)
{
    EffectRig rig(type);
    for (const auto& s : settings)
        rig.module().setParameter(s.first, s.second);
    rig.module().setStreamInfo(&rig.info());
    Stereo s(48000);
    std::fill(s.left.begin(), s.left.end(), 0.25f);
    s.right = s.left;
    rig.render(s, 512);
    // The last sample stands for the settled value after one second. This is a linear gain with
    // its sign, unlike measuredDb, so callers convert it to decibels themselves.
    return s.left.back() / 0.25;
}

// ---------------------------------------------------------------------------
// GraphicEQ against its designed curve: the transfer function of the low
// path and the ten resonators, built from the design rules.

double graphicEqCurveDb(const float levels[11], double rate, double hz)
{
    // One row per correctionRow result. Columns 0 and 1 scale c and b from band 8 on, columns 2
    // and 3 scale them again at band 9, and column 4 scales the level of band 9 alone.
    static const double rows[6][5] = {
        {0.86, 1.27, 0.78, 0.91, 1.8}, {0.86, 1.27, 0.78, 0.91, 1.8}, {0.98, 0.96, 0.9, 0.93, 2.5},
        {0.98, 0.96, 0.9, 0.93, 2.5},  {1, 1, 1, 0.93, 2.5},          {1, 1, 1, 0.91, 2.5},
    };
    const double* k = rows[GraphicEQ::correctionRow(float(rate))];
    // Factor of band i (0 to 9) or of the output (10), with the pull of a cut neighbour included.
    // The lower neighbour counts, and only below 0.5; the output has none and keeps n at 0.5.
    auto level = [&](int i) {
        const float v = levels[i];
        float n = 0.5f;
        if (i == 0)
            n = std::min(0.5f, levels[1]);
        else if (i == 9)
            n = levels[8];
        else if (i < 10)
            n = std::min(levels[i - 1], levels[i + 1]);
        const float cut = n < 0.5f ? n - 0.5f : 0.0f;
        // Both branches give 0.7 at v = 0.5, so the pull has no step there. Example: a flat band
        // beside one at 0 has cut = -0.5 and e = -0.35, a factor of exp(-1.295), about 0.27. A
        // band already at 0 is pulled no further.
        const float e = (v - 0.5f) + cut * (v < 0.5f ? 1.4f * v : 1.0f - 0.6f * v);
        return std::exp((i == 10 ? 4.605 : 3.7) * e);
    };
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / rate); // z^-1
    // b is an angle in radians per sample and c sets the pole radius 1 - c. Both double from band
    // to band, so the bank is spaced in octaves.
    double b = 156.25 / rate;
    double c = b / 2;
    const double lowCoefficient = 0.2 * b;
    // The cap at 1 means that raising band 0 lifts its resonator but not the low path, while a cut
    // lowers both. The sign is opposite to that of the resonators.
    const double lowGain = -4.0 * std::min(level(0), 1.0);
    // A one-pole low-pass with unity gain at 0 Hz. The resonators all have a zero there, so at 0
    // Hz this path is the only one left.
    std::complex<double> h = lowCoefficient * lowGain / (1.0 - (1.0 - lowCoefficient) * z1);
    for (int j = 0; j < 10; ++j) {
        if (j == 8) {
            // The factors go into the running values, so band 9 inherits the correction of band 8
            // before it gets its own. At 48 kHz its b ends up at 1.27 x 0.91 times the plain
            // octave spacing.
            c *= k[0];
            b *= k[1];
        } else if (j == 9) {
            c *= k[2];
            b *= k[3];
        }
        const double a = -(1 - c) * (1 - c);
        const double bb = 4 * a * std::cos(b) / (a - 1);
        double norm = b * (1 - 0.33 * b);
        if (j == 9)
            norm *= k[4];
        // Bands 0 to 8 have zeros at 0 Hz and at Nyquist. The top band keeps only the one at 0 Hz,
        // so its response does not have to fall to nothing at Nyquist.
        const std::complex<double> input = j < 9 ? 1.0 - z1 * z1 : 1.0 - z1;
        // The terms are summed as complex numbers because neighbouring bands overlap with
        // different phases; adding magnitudes would give another curve.
        h += norm * level(j) * input / (1.0 - bb * z1 - a * z1 * z1);
        c *= 2;
        b *= 2;
    }
    return decibels(0.318 * level(10) * std::abs(h));
}

TEST(GraphicEQ, RenderedResponseFollowsTheDesignedCurve)
{
    struct Case
    {
        const char* what;
        Settings settings;
        float rate;
    };
    const Case cases[] = {
        {"flat", {}, 48000.0f},
        {"500 Hz up", {{GraphicEQ::Band500, 1.0f}}, 48000.0f},
        {"500 Hz down, pulling its neighbours", {{GraphicEQ::Band500, 0.0f}}, 48000.0f},
        {"31 Hz up", {{GraphicEQ::Band31, 1.0f}}, 48000.0f},
        {"16 kHz up", {{GraphicEQ::Band16k, 1.0f}}, 48000.0f},
        {"mixed", {{1, 0.2f}, {3, 0.9f}, {6, 0.3f}, {7, 0.1f}, {GraphicEQ::Output, 0.7f}}, 48000.0f},
        {"16 kHz up at 44.1 kHz", {{GraphicEQ::Band16k, 1.0f}}, 44100.0f},
        {"8 kHz down at 96 kHz", {{GraphicEQ::Band8k, 0.0f}}, 96000.0f},
    };
    const double frequencies[] = {31, 90, 250, 500, 1000, 2500, 6000, 12000, 16000};
    for (const Case& c : cases) {
        // The parameter number doubles as the index into levels, so the bands must be parameters 0
        // to 9 and the output 10. Whatever a case does not set stays at the flat 0.5.
        float levels[11];
        std::fill(levels, levels + 11, 0.5f);
        for (const auto& s : c.settings)
            levels[s.first] = s.second;
        for (double hz : frequencies) {
            // Each frequency gets a freshly created module, so no filter state carries over from
            // one measurement to the next.
            EXPECT_NEAR(measuredDb("GraphicEQ", c.settings, hz, c.rate),
                        graphicEqCurveDb(levels, c.rate, hz), 0.5)
                << c.what << " at " << hz << " Hz";
        }
    }
}

TEST(GraphicEQ, BoostsAndCutsCentreOnTheirBands)
{
    // Against the flat response, so the bank's own ripple drops out.
    struct Case
    {
        int band;
        double hz;
    };
    // The probes lie about a tenth below the frequencies in the band names, for example 450 Hz for
    // Band500.
    const Case cases[] = {{GraphicEQ::Band125, 112.0}, {GraphicEQ::Band500, 450.0},
                          {GraphicEQ::Band2k, 1800.0}};
    for (const Case& c : cases) {
        const double flat = measuredDb("GraphicEQ", {}, c.hz);
        // The band's own factor at 1 is exp(3.7 x 0.5), about 16 dB. The rest of the bank stays at
        // its flat level in the sum, so the measured rise is smaller.
        EXPECT_NEAR(measuredDb("GraphicEQ", {{c.band, 1.0f}}, c.hz) - flat, 12.0, 1.5) << c.band;
        EXPECT_NEAR(measuredDb("GraphicEQ", {{c.band, 0.0f}}, c.hz) - flat, -12.0, 1.5) << c.band;
    }
}

// The response test cannot tell rows 0 and 1 apart, nor rows 2 and 3, because their numbers are
// equal. Only these checks pin the exact row.
TEST(GraphicEQ, CorrectionRowFollowsTheRate)
{
    EXPECT_EQ(GraphicEQ::correctionRow(44100.0f), 0);
    EXPECT_EQ(GraphicEQ::correctionRow(48000.0f), 1);
    EXPECT_EQ(GraphicEQ::correctionRow(88200.0f), 2);
    EXPECT_EQ(GraphicEQ::correctionRow(96000.0f), 3);
    EXPECT_EQ(GraphicEQ::correctionRow(176400.0f), 4);
    EXPECT_EQ(GraphicEQ::correctionRow(192000.0f), 5);
}

TEST(GraphicEQ, ACutPullsItsNeighboursDownWithIt)
{
    EffectRig rig("GraphicEQ");
    auto* eq = dynamic_cast<GraphicEQ*>(&rig.module());
    ASSERT_NE(eq, nullptr);
    const float before3 = eq->targetGain(3);
    const float before5 = eq->targetGain(5);
    const float before7 = eq->targetGain(7);
    // Band500 is index 4, so 3 and 5 are its neighbours and 7 is out of reach. The targets are
    // read without rendering, as they follow the setting at once. By the design rule the
    // neighbours fall to about 0.27 of their flat gain, well under the half asked for.
    eq->setParameter(GraphicEQ::Band500, 0.0f);
    EXPECT_LT(eq->targetGain(3), 0.5f * before3);
    EXPECT_LT(eq->targetGain(5), 0.5f * before5);
    EXPECT_EQ(eq->targetGain(7), before7);
    // The pull is derived from the current settings, so putting the band back restores its
    // neighbours.
    eq->setParameter(GraphicEQ::Band500, 0.5f);
    EXPECT_FLOAT_EQ(eq->targetGain(3), before3);
}

// ---------------------------------------------------------------------------
// ThreeBandEQ

TEST(ThreeBandEQ, DefaultsPassTheSignalUnchanged)
{
    EffectRig rig("ThreeBandEQ");
    Stereo s = effecttest::noise(4096, 1.0f, 2);
    // render works in place, so the input has to be copied first. The comparison is exact: at the
    // defaults not even a rounding error may enter.
    const Stereo in = s;
    rig.render(s, 256);
    EXPECT_EQ(s.left, in.left);
    EXPECT_EQ(s.right, in.right);
}

TEST(ThreeBandEQ, BandsReachTheirRangeWhereTheCurveSaysSo)
{
    using P = ThreeBandEQ::Parameter;
    // The shelves' far ends: 0 Hz for the low shelf, just under Nyquist for
    // the high one; the mid band at its frequency (800 Hz by default).
    EXPECT_NEAR(decibels(dcGain("ThreeBandEQ", {{P::LowGain, 1.0f}})), 15.0, 0.1);
    EXPECT_NEAR(decibels(dcGain("ThreeBandEQ", {{P::LowGain, 0.0f}})), -15.0, 0.1);
    // The high shelf is measured 1 kHz below Nyquist instead of at its far end, hence a wider
    // tolerance than for the low shelf at 0 Hz.
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::HighGain, 1.0f}}, 23000.0), 15.0, 0.5);
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::HighGain, 0.0f}}, 23000.0), -15.0, 0.5);
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::MidGain, 1.0f}}, 800.0), 15.0, 0.5);
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::MidGain, 0.0f}}, 800.0), -15.0, 0.5);
    // Gains map 0 ... 1 to -15 ... +15 dB, so 0.8 is (0.8 - 0.5) x 30 = 9 dB.
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::MidGain, 0.8f}, {P::MidFreq, 0.25f}}, 178.9), 9.0,
                0.5); // 40 x 400^0.25 Hz
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::Output, 0.0f}}, 1000.0), -20.0, 0.05);
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::Output, 1.0f}}, 1000.0), 20.0, 0.05);
    // Each band leaves the others' regions alone.
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::LowGain, 1.0f}}, 12000.0), 0.0, 0.1);
    EXPECT_NEAR(measuredDb("ThreeBandEQ", {{P::HighGain, 1.0f}}, 40.0), 0.0, 0.1);
}

TEST(ThreeBandEQ, MidBandAtZeroDecibelsIsLeftOutAndACutDoublesTheDamping)
{
    using P = ThreeBandEQ::Parameter;
    // At 0 dB the mid frequency and Q change nothing at all.
    auto render = [](const Settings& settings) {
        EffectRig rig("ThreeBandEQ");
        for (const auto& s : settings)
            rig.module().setParameter(s.first, s.second);
        rig.module().setStreamInfo(&rig.info());
        Stereo s = effecttest::noise(2048, 1.0f, 8);
        rig.render(s, 512);
        return s.left;
    };
    // The low shelf is turned up so that the module has real work to do, and the noise has the
    // same seed in both renders. Any trace of the mid band would break the exact match.
    EXPECT_EQ(render({{P::LowGain, 0.7f}}), render({{P::LowGain, 0.7f}, {P::MidFreq, 0.9f}, {P::MidQ, 0.1f}}));

    EffectRig rig("ThreeBandEQ");
    auto* eq = dynamic_cast<ThreeBandEQ*>(&rig.module());
    ASSERT_NE(eq, nullptr);
    // 0.6 and 0.4 lie 3 dB either side of zero, so the damping can differ only through the sign of
    // the gain.
    eq->setParameter(P::MidGain, 0.6f);
    const float boost = eq->midDampingTarget();
    eq->setParameter(P::MidGain, 0.4f);
    EXPECT_FLOAT_EQ(eq->midDampingTarget(), 2.0f * boost);
}

TEST(ThreeBandEQ, DisplayPointsOutsideTheCurveBufferAreRefused)
{
    EffectRig rig("ThreeBandEQ");
    qvDSP& m = rig.module();
    int length = 0;
    auto points = [&] { return *static_cast<const int*>(m.getData(ThreeBandEQ::DisplayPoints, length)); };
    EXPECT_EQ(points(), 512);
    EXPECT_EQ(length, 4);
    // These are the values just outside 1 ... 512, a negative one, and 1 << 30, whose size in
    // bytes (times 4) wraps to 0 in 32 bits. A refused count must leave the old one in force.
    for (int bad : {0, -1, 513, 1 << 30}) {
        EXPECT_FALSE(m.setData(ThreeBandEQ::DisplayPoints, &bad, 4)) << bad;
        EXPECT_EQ(points(), 512);
    }
    // Two is a valid count, so the refusals below can come only from the short length, the null
    // pointer or the wrong id.
    const int two = 2;
    EXPECT_FALSE(m.setData(ThreeBandEQ::DisplayPoints, &two, 2)) << "short data";
    EXPECT_FALSE(m.setData(ThreeBandEQ::DisplayPoints, nullptr, 4));
    EXPECT_FALSE(m.setData(ThreeBandEQ::DisplayCurve, &two, 4)) << "only the count is set";
    for (int good : {1, 512, 129}) {
        EXPECT_TRUE(m.setData(ThreeBandEQ::DisplayPoints, &good, 4)) << good;
        EXPECT_EQ(points(), good);
        EXPECT_NE(m.getData(ThreeBandEQ::DisplayCurve, length), nullptr);
        // The curve holds one value fewer than the point count, in bytes: 129 points give 512. A
        // count of 1 gives length 0 but still a pointer that is not null.
        EXPECT_EQ(length, (good - 1) * 4);
    }
    // An unknown id must also reset the length, which still holds the size from the previous call.
    EXPECT_EQ(m.getData(12, length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(ThreeBandEQ, DisplayCurveSketchesTheSettings)
{
    using P = ThreeBandEQ::Parameter;
    EffectRig rig("ThreeBandEQ");
    qvDSP& m = rig.module();
    int length = 0;
    auto curve = [&] {
        const float* c = static_cast<const float*>(m.getData(ThreeBandEQ::DisplayCurve, length));
        // The values are copied out, so each curve stays as it was when later settings redraw it.
        // The length is in bytes, hence the division by 4.
        return std::vector<float>(c, c + length / 4);
    };
    for (float v : curve())
        ASSERT_EQ(v, 0.0f) << "flat settings draw a flat line";
    EXPECT_EQ(length, 511 * 4);

    m.setParameter(P::LowGain, 1.0f);
    std::vector<float> c = curve();
    EXPECT_FLOAT_EQ(c.front(), 15.0f) << "twice the half-range at the left end";
    EXPECT_FLOAT_EQ(c.back(), 0.0f);
    // The index is the corner's place across the 511 values, cut to a whole number: 0.38315 x 511
    // = 195.8 gives 195.
    EXPECT_FLOAT_EQ(c[std::size_t(511 * (0.5663f * 0.5f + 0.1f))], 7.5f) << "half at the corner";

    // Each band is put back to 0.5 before the next is turned, so that the curve shows one band at
    // a time.
    m.setParameter(P::LowGain, 0.5f);
    m.setParameter(P::HighGain, 0.0f);
    c = curve();
    EXPECT_FLOAT_EQ(c[std::size_t(511 * (0.3333f * 0.5f + 0.5667f))], -7.5f);
    EXPECT_LT(c.back(), -14.0f) << "towards twice the half-range at the right end";
    EXPECT_FLOAT_EQ(c.front(), 0.0f);

    m.setParameter(P::HighGain, 0.5f);
    m.setParameter(P::MidGain, 1.0f);
    c = curve();
    // (0.867 x 0.5 + 0.1) x 511 is 272.6, rounded to 273. The top of the bell is narrow enough to
    // need the nearest point, with a small tolerance for what is left.
    const int centre = int(std::lround((0.867 * 0.5 + 0.1) * 511));
    EXPECT_NEAR(c[std::size_t(centre)], 15.0f, 0.01f) << "the bell peaks at the mid frequency";
    EXPECT_LT(c.front(), 1.0f);

    const int* marks = static_cast<const int*>(m.getData(ThreeBandEQ::DisplayMarks, length));
    ASSERT_EQ(length, 24);
    // Six ints make the 24 bytes. They are positions on the same 0 ... 511 scale as the curve at
    // its default point count.
    const int expected[6] = {0, 289, 51, 494, 341, 511};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(marks[i], expected[i]) << i;
}

// ---------------------------------------------------------------------------
// KillEQ

TEST(KillEQ, KilledBandsDropMoreThanFortyDecibels)
{
    using P = KillEQ::Parameter;
    struct Case
    {
        int killSwitch;
        double hz; // within the band: the crossovers are at 200 Hz and 2 kHz
    };
    // Each probe keeps clear of the crossovers: 632 Hz is the geometric middle of 200 Hz and 2
    // kHz, and the other two lie one and two octaves outside them.
    const Case cases[] = {{P::Low, 100.0}, {P::Mid, 632.0}, {P::High, 8000.0}};
    for (const Case& c : cases) {
        EXPECT_LT(measuredDb("KillEQ", {{c.killSwitch, 1.0f}}, c.hz), -40.0) << c.killSwitch;
        // The kill wins over any level.
        const int level = c.killSwitch == P::Low ? P::LowGain : c.killSwitch == P::Mid ? P::MidGain : P::HighGain;
        EXPECT_LT(measuredDb("KillEQ", {{c.killSwitch, 1.0f}, {level, 1.0f}}, c.hz), -40.0);
        // The other bands pass.
        EXPECT_NEAR(measuredDb("KillEQ", {{c.killSwitch, 1.0f}}, c.hz < 1000 ? 8000.0 : 100.0), 0.0, 0.1);
    }
}

TEST(KillEQ, BandLevelsAreWhatTheirTextsSay)
{
    using P = KillEQ::Parameter;
    // The default levels add up to unity (about 1.0002) with ripple only
    // around the crossovers, where the two splits do not line up in phase.
    for (double hz : {50.0, 632.0, 8000.0})
        EXPECT_NEAR(measuredDb("KillEQ", {}, hz), 0.0, 0.05) << hz;
    // At and near the crossovers the bands overlap out of phase, so only a loose bound holds here.
    for (double hz : {200.0, 2000.0, 3000.0})
        EXPECT_NEAR(measuredDb("KillEQ", {}, hz), 0.0, 1.5) << hz;
    // The default level is covered above. 40 Hz and 12 kHz lie more than two octaves outside the
    // crossovers, so one band alone sets the measured gain.
    for (float x : {0.25f, 0.75f, 1.0f}) {
        const double text = eqKillGainType.toValue(x);
        EXPECT_NEAR(measuredDb("KillEQ", {{P::LowGain, x}}, 40.0), text, 0.1) << x;
        EXPECT_NEAR(measuredDb("KillEQ", {{P::HighGain, x}}, 12000.0), text, 0.1) << x;
        EXPECT_NEAR(measuredDb("KillEQ", {{P::Output, x}}, 40.0), k7OutputGainType.toValue(x), 0.1) << x;
    }
}

TEST(KillEQ, FrequencyOffsetShiftsBothCrossoversByUpToTwoSpans)
{
    using P = KillEQ::Parameter;
    struct Case
    {
        float offset;
        float low;  // normalised to Nyquist at 48 kHz
        float high;
    };
    // The factor is 256^(2 x offset - 1), applied to both crossovers before the cap. At 0.75 it is
    // 16: 200 Hz becomes 3200 Hz, while 2 kHz would become 32 kHz, above Nyquist, and stops at
    // 0.9.
    const Case cases[] = {
        {0.5f, 200.0f / 24000.0f, 2000.0f / 24000.0f},
        {1.0f, 0.9f, 0.9f},                // x256, then the 0.9 cap
        {0.75f, 3200.0f / 24000.0f, 0.9f}, // x16
        {0.0f, 200.0f / 256.0f / 24000.0f, 2000.0f / 256.0f / 24000.0f},
    };
    for (const Case& c : cases) {
        EffectRig rig("KillEQ");
        auto* eq = dynamic_cast<KillEQ*>(&rig.module());
        ASSERT_NE(eq, nullptr);
        eq->setParameter(P::FreqOffset, c.offset);
        // The absolute term matters for the lowest crossover, about 3.3e-5, where the relative
        // tolerance alone would be only 3.3e-9.
        EXPECT_NEAR(eq->lowCrossover(), c.low, 1e-4f * c.low + 1e-7f) << c.offset;
        EXPECT_NEAR(eq->highCrossover(), c.high, 1e-4f * c.high + 1e-7f) << c.offset;
    }
}

} // namespace eqtest
