// SuperAnalog: its impulse table, what "Shape" and "Sub" leave in the
// sound, and how little its band-limited steps alias against a naive saw.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include "synths/SuperAnalog.h"

#include "K7Base/k7Random.h"
#include "K7Engine/K7Modulator.h"

#include "K7DspTest/SpectrumMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace superanalogtest {

using namespace moduletest;

TEST(SuperAnalog, TheImpulseRisesOverThreeSamplesRingsOutAndSumsToOnePerPhase)
{
    const float* table = SuperAnalog::impulseTable();
    const int taps = SuperAnalog::Taps;
    const int phases = SuperAnalog::Phases;
    const float phaseZero[9] = {0.0f, 0.00820f, 0.23829f, 0.79531f, 0.10843f, -0.31164f, 0.29289f, -0.23055f, 0.17160f};
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(table[k * phases], phaseZero[k], 0.02f) << "tap " << k;
    int peak = 0;
    for (int i = 0; i < taps * phases; ++i) {
        if (table[i] > table[peak])
            peak = i;
    }
    EXPECT_EQ(peak / phases, 3);
    EXPECT_NEAR(peak % phases, 7, 2);
    EXPECT_NEAR(table[peak], 0.80683f, 0.02f);
    for (int p = 0; p < phases; ++p) {
        double sum = 0.0;
        for (int k = 0; k < taps; ++k)
            sum += table[k * phases + p];
        EXPECT_NEAR(sum, 1.0, 1e-5) << "phase " << p;
        EXPECT_LT(std::fabs(table[(taps - 1) * phases + p]), 1e-3f) << "phase " << p;
    }
    EXPECT_EQ(table[taps * phases], 0.0f);
}

/// Note 60 held for 0.5 s without detune; the amplitudes of its square's
/// fundamental (middle C), of the saw an octave up and of the sub an
/// octave down.
struct Partials
{
    double fundamental, octaveUp, octaveDown;
};

Partials partials(float shape, float sub)
{
    const float rate = 48000.0f;
    InstrumentRig rig("SuperAnalog", rate);
    set(rig, "Detune", 0.0f);
    set(rig, "Shape", shape);
    set(rig, "Sub", sub);
    // The oscillators start at random points of their cycles: the same ones
    // for every case.
    k7SeedRandom(3);
    rig.noteOn(60, 100);
    const Stereo s = rig.render(int(0.5 * rate));
    const int from = int(0.2 * rate);
    const float* y = s.left.data() + from;
    const int n = s.frames() - from;
    const double c4 = 261.6256 / rate;
    return {k7dsptest::sineAmplitude(y, n, c4), k7dsptest::sineAmplitude(y, n, 2.0 * c4),
            k7dsptest::sineAmplitude(y, n, 0.5 * c4)};
}

TEST(SuperAnalog, ShapeOneLeavesNoSawStepsAndSubZeroNoSubSteps)
{
    const Partials saw = partials(0.0f, 0.0f);
    const Partials square = partials(1.0f, 0.0f);
    const Partials withSub = partials(1.0f, 1.0f);
    // The saw an octave above the square is strong at Shape 0 and gone at 1.
    EXPECT_GT(saw.octaveUp, 0.3 * saw.fundamental);
    EXPECT_LT(square.octaveUp, 0.01 * square.fundamental);
    EXPECT_LT(square.octaveDown, 0.01 * square.fundamental);
    EXPECT_GT(withSub.octaveDown, 0.3 * withSub.fundamental);
}

TEST(SuperAnalog, AtShapeOneItsStepsAliasThirtyDecibelsLessThanANaiveSaw)
{
    const double rate = 44100.0;
    const int n = 1 << 15;
    const int note = 84; // C6: the squares' fundamental at 1047 Hz
    const double f0 = 261.6256 * std::exp2((note - 60) / 12.0);
    // The steps' impulse passes everything up to the Nyquist frequency, so
    // the few harmonics just above it fold back into the top band; how much
    // of them is left depends on how the six oscillators' random start
    // points cancel them, so that band would make the figure a matter of
    // the seed. Below it the aliases come from the impulse's stop band.
    const double measuredBelowHz = 16000.0;
    // Each compared by the share of its energy that lies between the
    // harmonics: the naive saw's aliases fold back at full strength.
    std::vector<float> naive(static_cast<std::size_t>(n));
    double phase = 0.0;
    for (int i = 0; i < n; ++i) {
        naive[std::size_t(i)] = float(2.0 * phase - 1.0);
        phase += f0 / rate;
        phase -= std::floor(phase);
    }
    double naiveTotal = 0.0;
    const double naiveAliases = k7dsptest::energyBetweenHarmonics(naive, f0, rate, &naiveTotal, measuredBelowHz);
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
        InstrumentRig rig("SuperAnalog", float(rate));
        set(rig, "Detune", 0.0f);
        set(rig, "Shape", 1.0f);
        k7SeedRandom(seed);
        rig.noteOn(note, 100);
        const Stereo s = rig.render(n + 8192);
        const std::vector<float> played(s.left.end() - n, s.left.end());
        double playedTotal = 0.0;
        const double playedAliases =
            k7dsptest::energyBetweenHarmonics(played, f0, rate, &playedTotal, measuredBelowHz);
        const double relative =
            10.0 * std::log10((playedAliases / playedTotal) / (naiveAliases / naiveTotal));
        EXPECT_LT(relative, -30.0) << "start points from seed " << seed;
    }
}

// Both LFO shapes come back from a saved part as they were set.
TEST(SuperAnalog, BothLfoShapesComeBackFromTheSavedPart)
{
    k7instrumenttest::PartPatch synth("SuperAnalog");
    ASSERT_NE(synth.module(), nullptr);
    qvDSP& module = *synth.module();
    const char* const rows[] = {"Mod3Data", "Mod4Data"};
    std::vector<std::vector<uint8_t>> shapes;
    for (int lfo = 0; lfo < 2; ++lfo) {
        K7LfoShapeBlob shape{};
        shape.version = K7LfoShapeBlob::Version;
        shape.count = uint8_t(3 + lfo);
        shape.loopEnd = uint8_t(shape.count - 1);
        for (int i = 0; i < shape.count; ++i)
            shape.points[i] = {float(i) / float(shape.count - 1), lfo == 0 ? 0.5f : -0.25f * float(i % 2)};
        const int length = K7LfoShapeBlob::HeaderSize + K7LfoShapeBlob::PointSize * shape.count;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&shape);
        shapes.emplace_back(bytes, bytes + length);
        const int id = module.findParameter(rows[lfo]);
        ASSERT_GE(id, 0) << rows[lfo];
        ASSERT_TRUE(module.setData(id, shapes.back().data(), length)) << rows[lfo];
    }
    const std::string doc = synth.saved();
    k7instrumenttest::PartPatch reloaded("SuperAnalog");
    ASSERT_TRUE(reloaded.load(doc));
    qvDSP& other = *reloaded.module();
    for (int lfo = 0; lfo < 2; ++lfo) {
        SCOPED_TRACE(rows[lfo]);
        int n = 0;
        const auto* data = static_cast<const uint8_t*>(other.getData(other.findParameter(rows[lfo]), n));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(data, data + n), shapes[size_t(lfo)]) << doc;
    }
    EXPECT_EQ(reloaded.saved(), doc) << "saved = reloaded";
}

// A shape of one point (a flat LFO) is taken from the shortest blob the row
// reads, and the saved part gives it back, not the default triangle.
TEST(SuperAnalog, AOnePointLfoShapeComesBackFromTheSavedPart)
{
    k7instrumenttest::PartPatch synth("SuperAnalog");
    ASSERT_NE(synth.module(), nullptr);
    qvDSP& module = *synth.module();
    const int id = module.findParameter("Mod4Data");
    ASSERT_GE(id, 0);
    K7LfoShapeBlob shape{};
    shape.version = K7LfoShapeBlob::Version;
    shape.count = 1;
    shape.points[0] = {0.0f, 0.5f};
    shape.points[1] = {1.0f, 1.0f};
    ASSERT_TRUE(module.setData(id, &shape, K7LfoShapeBlob::ShortestTaken));
    auto bytesOf = [&](qvDSP& dsp) {
        int n = 0;
        const auto* data = static_cast<const uint8_t*>(dsp.getData(id, n));
        return data ? std::vector<uint8_t>(data, data + n) : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> set = bytesOf(module);
    ASSERT_GE(set.size(), std::size_t(K7LfoShapeBlob::HeaderSize + K7LfoShapeBlob::PointSize));
    EXPECT_EQ(set[3], 1) << "one point";

    const std::string doc = synth.saved();
    k7instrumenttest::PartPatch reloaded("SuperAnalog");
    ASSERT_TRUE(reloaded.load(doc));
    const std::vector<uint8_t> back = bytesOf(*reloaded.module());
    ASSERT_GE(back.size(), 4u);
    EXPECT_EQ(back[3], 1) << "the default shape has 4 points\n" << doc;
    EXPECT_EQ(back, set);
    EXPECT_EQ(reloaded.saved(), doc) << "saved = reloaded";
}

// An empty LFO name (bytes that begin with a NUL) is saved as an empty row,
// and the part saved with every row reads back as it was saved.
TEST(SuperAnalog, AnEmptyLfoNameReadsBackAsSaved)
{
    const auto saved = [](k7instrumenttest::PartPatch& part) {
        int length = 0;
        const char* text = part.patch().getPartState(0, &length, K7SavedValues::All);
        return text ? std::string(text, std::size_t(length)) : std::string();
    };
    k7instrumenttest::PartPatch synth("SuperAnalog");
    ASSERT_NE(synth.module(), nullptr);
    const int id = synth.module()->findParameter("Mod3Name");
    ASSERT_GE(id, 0);
    const char bytes[] = {'\0', 'x', '\0'};
    ASSERT_TRUE(synth.module()->setData(id, bytes, int(sizeof bytes)));
    const std::string doc = saved(synth);
    k7instrumenttest::PartPatch reloaded("SuperAnalog");
    ASSERT_TRUE(reloaded.load(doc));
    EXPECT_EQ(saved(reloaded), doc) << "saved = reloaded";
}

} // namespace superanalogtest
