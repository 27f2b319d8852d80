// The reverbs, measured from what they return: where a click arrives (the
// diffusers' sections, the lines, the pre-delays), how long a hall rings,
// where the gated reverb's echoes fall and end, the reverse reverb's length
// and its pace of change, the resonators' pitch and pan, and Mix 0.
#include "PlexaEffectRig.h"

#include "effects/FXNetworkReverbs.h"
#include "effects/FXRoomReverbs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <set>
#include <vector>

namespace plexareverbtest {

using namespace plexafxtest;

/// Every sum of the lengths (each any number of times) below `limit`: where
/// a click arrives through all-pass sections of these lengths in series.
/// Arrivals within 5 frames of an earlier one are left out: they do not
/// rise from quiet.
std::set<int> arrivals(const std::vector<int>& lengths, int limit)
{
    std::set<int> sums = {0};
    for (int length : lengths) {
        std::set<int> more = sums;
        for (int s : sums) {
            for (int t = s + length; t < limit; t += length)
                more.insert(t);
        }
        sums = more;
    }
    std::set<int> first;
    for (int t : sums) {
        if (sums.lower_bound(t - 5) == sums.find(t))
            first.insert(t);
    }
    return first;
}

/// The frames in [from, to) where x rises from quiet (below 1e-7) to above
/// 1e-5: where something arrives.
std::set<int> onsets(const std::vector<float>& x, int from, int to)
{
    std::set<int> found;
    for (int t = std::max(from, 1); t < to; ++t) {
        if (std::fabs(x[size_t(t)]) > 1e-5f && std::fabs(x[size_t(t - 1)]) < 1e-7f)
            found.insert(t);
    }
    if (from == 0 && std::fabs(x[0]) > 1e-5f)
        found.insert(0);
    return found;
}

TEST(PlexaReverbTest, ReverbReadsItsSectionsAndLinesAtTheirLengths)
{
    // All wet, the input low-pass as open as it goes, no high-pass.
    EffectRig rig(0, 44100.0f, {{0, 1.0f}, {3, 0.0f}, {4, 1.0f}});
    auto& reverb = rig.as<FX_Reverb>();
    const int sections[4] = {2297, 1807, 1422, 1119};
    const int lines[4] = {6760, 5340, 4218, 3332};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(reverb.diffuserLength(i), sections[i]) << i;
        EXPECT_EQ(reverb.lineLength(i), lines[i]) << i;
    }
    const Frames response = rig.clickResponse(5000);
    // Until the lines return, the left output is the diffuser's.
    const std::vector<float> left = channel(response, 0);
    EXPECT_EQ(onsets(left, 0, 3300), arrivals({2297, 1807, 1422, 1119}, 3300));
    // The diffuser's share cancels in left + right; the third line (4218)
    // returns first.
    std::vector<float> sum(left.size());
    for (size_t i = 0; i < sum.size(); ++i)
        sum[i] = response[2 * i] + response[2 * i + 1];
    EXPECT_EQ(firstAbove(sum, 1e-5f), 4218);
}

TEST(PlexaReverbTest, PlateSectionsKeepTheirLengthsInTheirBuffer)
{
    // The six sections reach 5148 samples back, beyond the 4410 the other
    // buffers have: the last one must still hear its own 1547.
    EffectRig rig(2, 44100.0f, {{0, 1.0f}, {3, 0.0f}, {5, 0.0f}, {6, 1.0f}});
    const std::vector<int> sections = {580, 436, 1131, 232, 1222, 1547};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(rig.as<FX_PlateRev>().diffuserLength(i), sections[size_t(i)]) << i;
    const std::vector<float> left = channel(rig.clickResponse(2000), 0);
    EXPECT_EQ(onsets(left, 0, 1600), arrivals(sections, 1600));
}

TEST(PlexaReverbTest, HallAndPlateDelayTheirInputByPreDel)
{
    // 0 reads the sample just written; 0.5 is int(0.25 x 44100 x 0.399).
    for (int code : {1, 2}) {
        for (const auto& [value, frames] : {std::pair<float, int>{0.0f, 0}, {0.5f, 4398}}) {
            EffectRig rig(code, 44100.0f, {{0, 1.0f}, {3, value}});
            EXPECT_EQ(firstAbove(channel(rig.clickResponse(5000), 0), 1e-6f), frames) << code << " at " << value;
        }
    }
}

TEST(PlexaReverbTest, MixZeroPassesTheInputUnchanged)
{
    for (int code : {0, 1, 2, 3, 5, 6, 7, 8, 9}) {
        EffectRig rig(code, 44100.0f, {{0, 0.0f}});
        const Frames input = noise(4096, 0.5f, 21);
        Frames f = input;
        EXPECT_EQ(rig.run(f), input) << code;
    }
}

/// Seconds to fall 60 dB, from the energy of two stretches of a click
/// response (0.2..0.4 s and 1.0..1.2 s).
double decayTime(const std::vector<float>& x, float rate)
{
    const auto window = [&](double from) { return energy(x, int(from * rate), int((from + 0.2) * rate)); };
    const double drop = 10.0 * std::log10(window(0.2) / window(1.0));
    return 60.0 * 0.8 / drop;
}

/// Seconds to fall 60 dB below 1 kHz: the response through a one-pole
/// low-pass, its backward-summed energy timed from -5 to -35 dB, doubled.
double decayBelowOneKilohertz(const std::vector<float>& x, float rate)
{
    std::vector<double> energyFrom(x.size() + 1, 0.0);
    const double k = 1.0 - std::exp(-2.0 * M_PI * 1000.0 / rate);
    double low = 0.0;
    std::vector<double> square(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        low += k * (double(x[i]) - low);
        square[i] = low * low;
    }
    for (size_t i = x.size(); i-- > 0;)
        energyFrom[i] = energyFrom[i + 1] + square[i];
    int top = -1;
    for (size_t i = 0; i < x.size(); ++i) {
        const double db = 10.0 * std::log10(energyFrom[i] / energyFrom[0] + 1e-300);
        if (top < 0 && db < -5.0)
            top = int(i);
        if (db < -35.0)
            return top >= 0 ? 2.0 * double(int(i) - top) / rate : -1.0;
    }
    return -1.0;
}

TEST(PlexaReverbTest, EveryReverbDecaysInTheTimeItsTextShows)
{
    // All wet; Chorus + Reverb all reverb. A click's response, long enough
    // to fall well past -35 dB.
    struct Case
    {
        int code;
        int time;
        std::vector<std::pair<int, float>> values;
    };
    const Case cases[] = {
        {0, 2, {}}, {9, 2, {}}, {1, 2, {}}, {2, 2, {}}, {3, 2, {}}, {19, 5, {{4, 1.0f}}},
    };
    for (const Case& c : cases) {
        for (float x : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
            auto values = c.values;
            values.push_back({0, 1.0f});
            values.push_back({c.time, x});
            EffectRig rig(c.code, 48000.0f, values);
            const std::string text = rig.text(c.time);
            const double shown = std::atof(text.c_str());
            ASSERT_GT(shown, 0.0) << text;
            const int frames = int((1.3 * shown + 0.3) * 48000.0);
            const double measured = decayBelowOneKilohertz(channel(rig.clickResponse(frames), 0), 48000.0f);
            EXPECT_NEAR(measured, shown, 0.15 * shown) << rig.name(-1) << " at Time " << x << " shows " << text;
        }
    }
}

TEST(PlexaReverbTest, HallTimeOneRingsLongerThanTimeZero)
{
    double rt[2];
    for (int i = 0; i < 2; ++i) {
        EffectRig rig(1, 44100.0f, {{0, 1.0f}, {2, float(i)}});
        rt[i] = decayTime(channel(rig.clickResponse(int(1.2 * 44100)), 0), 44100.0f);
    }
    EXPECT_GT(rt[1], 4.0 * rt[0]) << "Time 0: " << rt[0] << " s, Time 1: " << rt[1] << " s";
}

/// How much of x[0, 1000) comes back `lag` frames later: the two stretches'
/// correlation over the first's energy (1 for an exact echo).
double echoAt(const std::vector<float>& x, int lag)
{
    double product = 0.0, power = 0.0;
    for (int t = 0; t < 1000; ++t) {
        product += double(x[size_t(t)]) * double(x[size_t(t + lag)]);
        power += double(x[size_t(t)]) * double(x[size_t(t)]);
    }
    return product / power;
}

TEST(PlexaReverbTest, NonLinearReverbEchoesAtItsPeriodAndStopsAfterItsGate)
{
    // Time 0.5 at 44.1 kHz: a unit of 4, the first line 10080 frames, the
    // second line's period 2016: the diffused click comes back every 2016
    // frames, the fifth time at 10080, where the gate closes.
    EffectRig half(5, 44100.0f, {{0, 1.0f}, {3, 0.0f}, {4, 1.0f}});
    const std::vector<float> left = channel(half.clickResponse(20000), 0);
    for (int k = 1; k <= 5; ++k) {
        EXPECT_GT(echoAt(left, 2016 * k), 0.8) << k;
        EXPECT_LT(std::fabs(echoAt(left, 2016 * k + 300)), 0.3) << k;
    }
    for (int k = 6; k <= 8; ++k)
        EXPECT_LT(std::fabs(echoAt(left, 2016 * k)), 0.1) << "an echo past the gate: " << k;
    // What still sounds is the diffuser's own smear.
    EXPECT_LT(energy(left, 13000, 20000), 0.05 * energy(left, 0, 10080));

    // Time 1: a unit of 8 (even), the first line 20160 frames; the others
    // run at v = 4, so the second line still repeats every 2016 frames, now
    // up to 20160.
    EffectRig full(5, 44100.0f, {{0, 1.0f}, {2, 1.0f}, {3, 0.0f}, {4, 1.0f}});
    const std::vector<float> longer = channel(full.clickResponse(20000), 0);
    for (int k = 6; k <= 8; ++k)
        EXPECT_GT(echoAt(longer, 2016 * k), 0.8) << k;
    EXPECT_GT(energy(longer, 13000, 20000), 0.5 * energy(longer, 0, 10080));
}

TEST(PlexaReverbTest, ReverseReverbReturnsTheDryInputAfterItsLength)
{
    // Time 0.5 unsynced: (0.98 x 0.5 + 0.02) x 44100 = 22491 samples; the
    // delayed dry is read int(L) - 1 back.
    EffectRig rig(4, 44100.0f, {{0, 1.0f}, {4, 0.0f}, {5, 1.0f}});
    const std::vector<float> left = channel(rig.clickResponse(23000), 0);
    EXPECT_EQ(rig.as<FX_ReverseVerb>().length(), 22491);
    EXPECT_EQ(rig.fx->tailLength(), 22491);
    EXPECT_EQ(firstAbove(left, 1e-3f), 22490);
    EXPECT_NEAR(left[22490], 1.0f, 1e-6f);
}

TEST(PlexaReverbTest, ReverseReverbTakesANewLengthAtMostFourTimesASecond)
{
    EffectRig rig(4, 44100.0f, {{2, 0.5f}});
    auto& reverse = rig.as<FX_ReverseVerb>();
    Frames block(1024, 0.0f); // 512 frames
    rig.run(block);
    EXPECT_EQ(reverse.length(), 22491);
    // A change is taken at the next block...
    rig.fx->setParam(2, 0.2f);
    rig.run(block);
    EXPECT_EQ(reverse.length(), 9525);
    // ...the next one only once a quarter second has passed since.
    rig.fx->setParam(2, 0.3f);
    int waited = 0;
    while (reverse.length() == 9525 && waited < 44100) {
        rig.run(block);
        waited += 512;
    }
    EXPECT_EQ(reverse.length(), 13847);
    EXPECT_GE(waited, 44100 / 4 - 512);
    EXPECT_LE(waited, 44100 / 4 + 512);
}

TEST(PlexaReverbTest, TunedResonatorsSpreadTheirBandsAndRingAtTheRoot)
{
    // Bands 0.5: 1 + int(3.45) = 4 resonators; Width 1 spreads them from
    // left to right.
    EffectRig spread(7, 44100.0f, {{2, 0.5f}, {9, 1.0f}});
    auto& bank = spread.as<FX_Resonators>();
    ASSERT_EQ(bank.bands(), 4);
    const float weights[4] = {0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f};
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(bank.leftWeight(j), weights[j], 1e-6f) << j;

    // One resonator on note 69 with no detune (Detune 0.5), barely
    // decaying: a click rings with a period of int(44100 / 440 + 0.5) = 100.
    EffectRig a4(7, 44100.0f, {{0, 1.0f}, {2, 0.0f}, {3, 45.5f / 72.9f}, {4, 0.5f}, {6, 1.0f}, {8, 1.0f}});
    EXPECT_NEAR(a4.as<FX_Resonators>().period(0), 44100.0f / 440.0f, 0.01f);
    const std::vector<float> left = channel(a4.clickResponse(8192), 0);
    int best = 0;
    double bestCorrelation = -1.0;
    for (int lag = 50; lag < 200; ++lag) {
        double c = 0.0;
        for (int t = 1000; t < 7000; ++t)
            c += double(left[size_t(t)]) * double(left[size_t(t + lag)]);
        if (c > bestCorrelation) {
            bestCorrelation = c;
            best = lag;
        }
    }
    EXPECT_EQ(best, 100);

    // "Key/Rel" follows the held key, so it is named only with the engine's
    // shared values.
    EXPECT_EQ(a4.name(10), "");
    float shared[2] = {-10.0f, 0.0f};
    a4.fx->setSharedValues(shared);
    EXPECT_EQ(a4.name(10), "Key/Rel");
}

} // namespace plexareverbtest
