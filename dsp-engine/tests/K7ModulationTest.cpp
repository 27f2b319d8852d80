// LFO blocks, the modulation matrix, the row evaluators, the envelope curve
// and the two parameter types of the modulation blocks.

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7ModulationTypes.h"
#include "K7Engine/K7Modulator.h"
#include "K7Engine/k7Envelope.h"
#include "K7Engine/qvStreamInfo.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Audio frames per second for the fixtures below; block lengths given to advance are measured
// against it, so 441 frames last 0.01 s.
constexpr float kRate = 44100.0f;
// One control tick covers 32 frames, which makes 1378.125 ticks per second. The value is not
// whole, so int(kControlRate) gives 1378 ticks, slightly less than a second.
constexpr float kControlRate = kRate / 32.0f;

/// Normalised value of an entry of the note-value list (16 entries).
float noteValue(const char* name)
{
    // items() reports the list length through n, so n has to be read after the call and not
    // before.
    int n = 0;
    const char* const* items = k7types::modSyncRate.items(n);
    for (int i = 0; i < n; ++i) {
        // The position is spread evenly over 0 to 1: with 16 entries the first maps to 0, the
        // second to 1/15 and the last to 1.
        if (std::strcmp(items[i], name) == 0)
            return float(i) / float(n - 1);
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so a misspelt name goes on with
    // the value of the first list entry and may cause further failures after this one.
    ADD_FAILURE() << "no note value " << name;
    return 0.0f;
}

// A modulation block together with the stream info it reads tempo and sample rate from. params is
// handed the address of info, so info is declared first: it is built before params and destroyed
// after it.
struct Lfo
{
    // The sample rate goes into info before prepare, so the block is prepared against a complete
    // stream description.
    Lfo()
    {
        info.setSampleRate(kRate);
        params.prepare(kControlRate, &info);
    }
    qvStreamInfo info;
    ModulatorParams params;
};

/// Zero crossings of a started modulator over `seconds` of control ticks.
int zeroCrossings(ModulatorParams& params, double seconds)
{
    // A fresh voice is started as a first note, so the count does not depend on voices that ran
    // earlier on the same params.
    K7Modulator lfo;
    float previous = lfo.start(&params, true);
    int crossings = 0;
    // The tick count is cut to a whole number: 2 s give 2756 ticks rather than 2756.25. Together
    // with the uncounted start this is why the callers allow a difference of one crossing.
    const int ticks = int(seconds * kControlRate);
    for (int i = 0; i < ticks; ++i) {
        const float v = lfo.tick();
        // An exact zero has no sign. Skipping it while keeping the last non-zero value makes a
        // passage such as 0.1, 0, -0.1 count as one crossing.
        if (v == 0.0f)
            continue;
        // The triangle starts at exactly 0, and without the first test a start that goes negative
        // would count as a crossing. After that a crossing is a change of sign between two
        // non-zero values.
        if (previous != 0.0f && (previous < 0.0f) != (v < 0.0f))
            ++crossings;
        previous = v;
    }
    return crossings;
}

// Builds the bytes that setData takes: an 8-byte header with version, byte-order flag, point count
// and loop points, then a phase and a value of 4 bytes each per point. The count is written as
// given and not taken from points, so that a test can announce more or fewer points than follow.
// It must fit in a byte.
std::vector<uint8_t> shapeBlob(int count, int loopStart, int loopEnd,
                               const std::vector<std::pair<float, float>>& points,
                               bool reversed = false, int version = 1)
{
    std::vector<uint8_t> blob = {uint8_t(version), uint8_t(reversed ? 1 : 0), 33, uint8_t(count),
                                 uint8_t(loopStart), uint8_t(loopEnd), 0, 0};
    // Appends one float in host order, or with its four bytes mirrored when the blob is flagged as
    // reversed. memcpy gives access to the bytes without breaking the aliasing rules.
    auto put = [&](float f) {
        uint8_t b[4];
        std::memcpy(b, &f, 4);
        // The comma joins both swaps into a single statement, so the one condition governs the
        // pair: bytes 0 1 2 3 become 3 2 1 0.
        if (reversed)
            std::swap(b[0], b[3]), std::swap(b[1], b[2]);
        blob.insert(blob.end(), b, b + 4);
    };
    for (const auto& p : points) {
        put(p.first);
        put(p.second);
    }
    return blob;
}

// Recognises the default triangle both through the accessors and in the bytes that getData
// returns, so a block that shows the right points but still hands out the refused blob does not
// pass.
bool isDefaultShape(const ModulatorParams& params)
{
    // These phases and values are exact in binary floating point, which is why they can be
    // compared with != and without a tolerance.
    const std::pair<float, float> expected[] = {{0.0f, 0.0f}, {0.25f, 1.0f}, {0.75f, -1.0f}, {1.0f, 0.0f}};
    if (params.pointCount() != 4 || params.loopStart() != 0 || params.loopEnd() != 3)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (params.pointPhase(i) != expected[i].first || params.pointValue(i) != expected[i].second)
            return false;
    }
    int length = 0;
    const auto* bytes = static_cast<const uint8_t*>(params.getData(length));
    // A header of 8 bytes and four points of 8 bytes make 40 bytes in all.
    return length == 8 + 8 * 4 && bytes[0] == 1 && bytes[2] == 33 && bytes[3] == 4;
}

} // namespace

// ---------------------------------------------------------------------------
// LFO blocks

TEST(ModulatorParams, SyncedRateFollowsNoteValueAndTempo)
{
    // The frequency is beats per second divided by the note's length in quarter notes. At 120 BPM
    // there are 2 beats per second: "8/4" lasts 8 beats and gives 0.25 Hz, while "1T" lasts 8/3
    // beats and gives 0.75 Hz. At 90 BPM, "16" lasts a quarter beat, so 1.5 times 4 gives 6 Hz.
    struct Row { const char* note; double tempo; double hz; };
    const Row rows[] = {{"4", 120.0, 2.0}, {"8/4", 120.0, 0.25}, {"16", 90.0, 6.0}, {"1T", 120.0, 0.75}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.note);
        Lfo lfo;
        // The tempo is set ahead of the parameters because no streamInfoChanged call follows here;
        // the parameter changes are what bring the new tempo into the rate.
        lfo.info.setTempo(row.tempo);
        lfo.params.setParameter(ModulatorParams::Sync, 1.0f);
        lfo.params.setParameter(ModulatorParams::Rate, noteValue(row.note));
        EXPECT_NEAR(lfo.params.rateHz(), row.hz, 1e-9);
        // The same rate is held as cycles per control tick and as cycles per sample. The first is
        // 32 times the second: 2 Hz gives about 0.00145 per tick and 0.0000454 per sample.
        EXPECT_NEAR(lfo.params.tickStep(), row.hz / kControlRate, 1e-12);
        EXPECT_NEAR(lfo.params.sampleStep(), row.hz / kRate, 1e-12);
        // The type is compared by address, as the parameter types are shared objects. Switching
        // Sync on exchanges the free rate type for the note list.
        EXPECT_EQ(lfo.params.rateType(), &k7types::modSyncRate);
    }
}

TEST(ModulatorParams, SyncedLfoCyclesAtTheTempoAndFollowsATempoChange)
{
    Lfo lfo;
    lfo.params.setParameter(ModulatorParams::Sync, 1.0f);
    lfo.params.setParameter(ModulatorParams::Rate, noteValue("4"));
    // 2 Hz at 120 BPM: the triangle crosses zero twice per cycle, 8 times in 2 s.
    EXPECT_NEAR(zeroCrossings(lfo.params, 2.0), 8, 1);

    lfo.info.setTempo(60.0);
    // The tempo was changed in info alone; this call tells the block about it, and the rate is
    // read after both steps.
    lfo.params.streamInfoChanged(0x20);
    EXPECT_NEAR(lfo.params.rateHz(), 1.0, 1e-9);
    // At 1 Hz, 2 s hold two cycles with two crossings each.
    EXPECT_NEAR(zeroCrossings(lfo.params, 2.0), 4, 1);

    // A tempo change of a free LFO leaves its rate alone.
    lfo.params.setParameter(ModulatorParams::Sync, 0.0f);
    // Taken after Sync went off, so it is the free rate for the same knob position and no longer
    // the 1 Hz of the synced state. The exact comparison below requires that the tempo change
    // leaves it untouched to the last bit.
    const double free = lfo.params.rateHz();
    lfo.info.setTempo(180.0);
    lfo.params.streamInfoChanged(0x20);
    EXPECT_EQ(lfo.params.rateHz(), free);
    EXPECT_EQ(lfo.params.rateType(), &k7types::lfoRate);
}

TEST(ModulatorParams, FreeRateComesFromTheLfoRateType)
{
    struct Row { float x; double hz; };
    // The two ends and the middle of the range. The middle gives 1 Hz, far from the arithmetic
    // mean of about 10 Hz, so the knob is not linear in frequency.
    const Row rows[] = {{0.5f, 1.0}, {0.0f, 0.01}, {1.0f, 20.0}};
    for (const Row& row : rows) {
        Lfo lfo;
        lfo.params.setParameter(ModulatorParams::Rate, row.x);
        EXPECT_NEAR(lfo.params.rateHz(), row.hz, 1e-5);
        // 2 crossings per cycle over 4 s.
        if (row.hz >= 1.0) {
            // The slowest row is left out because 0.01 Hz completes just 0.04 of a cycle in 4 s.
            // At 20 Hz the expected count is 160.
            EXPECT_NEAR(zeroCrossings(lfo.params, 4.0), 8 * row.hz, 1);
        }
    }
}

TEST(K7Modulator, StartsFromTheSongPositionWhenSynced)
{
    // The default triangle: 0 at phase 0, +1 at 0.25, -1 at 0.75, 0 at 1.
    struct Row { const char* note; double beat; float expected; };
    // The phase is the fractional part of beat times cycles per beat. Beat 2.375 of a quarter-note
    // LFO gives 0.375, a quarter of the way from +1 at 0.25 down to -1 at 0.75, so 0.5. Beat -0.25
    // wraps to 0.75 and gives -1.
    const Row rows[] = {
        {"4", 2.25, 1.0f},    {"4", 2.375, 0.5f}, {"4", 3.0, 0.0f},
        {"8/4", 6.0, -1.0f},  // an eighth of a cycle per beat: phase 0.75
        {"4", -0.25, -1.0f},  // a count-in before the bar origin
        {"2", 1.5, -1.0f},    // half a cycle per beat: phase 0.75
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.note) + " at beat " + std::to_string(row.beat));
        Lfo lfo;
        lfo.params.setParameter(ModulatorParams::Sync, 1.0f);
        lfo.params.setParameter(ModulatorParams::Rate, noteValue(row.note));
        // advance has to run before start, since it places the shared phase at the song position.
        // The 64 frames do not show in that phase: it belongs to the given beat itself.
        lfo.params.advance(64, row.beat);
        K7Modulator voice;
        // fmod keeps the sign of its first argument, so whole cycles are added first: -0.25
        // becomes 7.75 and then 0.75. Without them the count-in row would expect -0.25.
        const double expectedPhase = std::fmod(lfo.params.cyclesPerBeat() * row.beat + 8.0, 1.0);
        EXPECT_NEAR(lfo.params.lockedPhase(), expectedPhase, 1e-12);
        EXPECT_NEAR(voice.start(&lfo.params, false), row.expected, 1e-5);
    }
}

TEST(K7Modulator, TriggerModesPickTheStartPhase)
{
    Lfo lfo;
    lfo.params.setParameter(ModulatorParams::Rate, 0.5f); // 1 Hz free
    // Run the free phase a quarter cycle on: blocks of 441 frames, 25 blocks.
    for (int i = 0; i <= 25; ++i)
        lfo.params.advance(441, 0.0);
    // The loop above makes 26 calls, yet the phase stands at 25 blocks: 25 times 441 over 44100 is
    // 0.25. The phase therefore belongs to the start of the latest block and not to its end.
    ASSERT_NEAR(lfo.params.freePhase(), 0.25, 1e-6);

    // One voice is restarted for every mode. The order of the checks matters, because the last
    // start resets the free phase that the earlier ones rely on.
    K7Modulator voice;
    lfo.params.setParameter(ModulatorParams::KeyTrig, 0.0f); // Off: the free phase
    EXPECT_NEAR(voice.start(&lfo.params, false), 1.0f, 1e-4);
    lfo.params.setParameter(ModulatorParams::KeyTrig, 1.0f); // On: from 0
    EXPECT_NEAR(voice.start(&lfo.params, false), 0.0f, 1e-6);
    lfo.params.setParameter(ModulatorParams::KeyTrig, 0.5f); // 1st: free phase...
    EXPECT_NEAR(voice.start(&lfo.params, false), 1.0f, 1e-4);
    EXPECT_NEAR(voice.start(&lfo.params, true), 0.0f, 1e-6); // ...reset by a first note
    // The reset reaches the block and not just the voice, so voices started afterwards in the free
    // modes begin from the same new origin.
    EXPECT_EQ(lfo.params.freePhase(), 0.0);
}

TEST(K7Modulator, DelayKeepsSilentThenFadesIn)
{
    Lfo lfo;
    lfo.params.setParameter(ModulatorParams::Delay, 0.5f); // 1 s
    lfo.params.setParameter(ModulatorParams::Fade, 0.5f);  // 1 s
    // If the delay were not one second, the sample points in the loop below would fall into the
    // wrong stage, so the test stops here.
    ASSERT_NEAR(lfo.params.delayTicks(), kControlRate, 1e-2);
    K7Modulator voice;
    voice.start(&lfo.params, true);
    const int second = int(kControlRate);
    // -1 is not among the expected gains, so a sample point that the loop missed would show up as
    // a failure.
    float gainAtHalfDelay = -1.0f, gainAtHalfFade = -1.0f, gainAfter = -1.0f;
    // Counting from 1 makes i the number of ticks already done when the gain is read. The reading
    // at tick 2067 lies 689 ticks into a fade of about 1378, hence a gain near 0.5.
    for (int i = 1; i <= 3 * second; ++i) {
        voice.tick();
        if (i == second / 2)
            gainAtHalfDelay = voice.gain();
        if (i == second + second / 2)
            gainAtHalfFade = voice.gain();
        if (i == 3 * second)
            gainAfter = voice.gain();
    }
    EXPECT_EQ(gainAtHalfDelay, 0.0f);
    EXPECT_NEAR(gainAtHalfFade, 0.5f, 0.01f);
    // The fade ends after about two of the three seconds; the exact comparison requires the gain
    // to stop at 1 and not to run past it.
    EXPECT_EQ(gainAfter, 1.0f);

    // Switched off while playing: the next update silences the voice.
    lfo.params.setParameter(ModulatorParams::On, 0.0f);
    // The gain was at 1 before this, so the zero from the next tick comes from the block being off
    // and not from the delay.
    voice.update();
    EXPECT_EQ(voice.tick(), 0.0f);
}

TEST(K7Modulator, StepModeHoldsEachPointAndReleaseHoldsThePointAfterTheLoop)
{
    // 0.5 for the first half, -0.5 for the second; loop over points 0..2,
    // then a release point at 0.8.
    Lfo lfo;
    // Point 2 marks the end of the loop at phase 1, and its value 0 must not be heard: a 0 among
    // the values collected below would mean that the end point was played as a step of its own.
    const auto blob = shapeBlob(4, 0, 2, {{0.0f, 0.5f}, {0.5f, -0.5f}, {1.0f, 0.0f}, {1.0f, 0.8f}});
    ASSERT_TRUE(lfo.params.setData(blob.data(), int(blob.size())));
    lfo.params.setParameter(ModulatorParams::Mode, 1.0f);
    lfo.params.setParameter(ModulatorParams::KeyTrig, 1.0f);
    lfo.params.setParameter(ModulatorParams::Rate, 0.5f); // 1 Hz

    K7Modulator voice;
    // Held steps come out exactly as stored, so this test compares without a tolerance where the
    // triangle tests need one.
    EXPECT_EQ(voice.start(&lfo.params, true), 0.5f);
    std::vector<float> seen;
    const int cycle = int(kControlRate);
    // Two times 1378 ticks is just short of two full cycles, 2756.25 ticks. Rounding up instead
    // would begin a third cycle and add a fifth value to the list.
    for (int i = 0; i < 2 * cycle; ++i) {
        const float v = voice.tick();
        // Runs of equal values are folded into one entry, so the list shows the order of the steps
        // regardless of how many ticks each lasts.
        if (seen.empty() || seen.back() != v)
            seen.push_back(v);
    }
    // Only the two step values, in turn: 0.5 -0.5 0.5 -0.5.
    EXPECT_EQ(seen, (std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}));
    // From the first tick after the release the voice leaves the loop for point 3, the one
    // following loop end 2, and stays there for a whole cycle's worth of ticks.
    voice.release();
    for (int i = 0; i < cycle; ++i)
        EXPECT_EQ(voice.tick(), 0.8f);
}

TEST(ModulatorParams, ShapeBlobsRoundTripAndMalformedOnesInstallTheDefault)
{
    const std::vector<std::pair<float, float>> points = {{0.0f, -1.0f}, {0.5f, 1.0f}, {1.0f, -1.0f}};
    // Both byte orders have to give the same points and the same saved bytes: getData writes host
    // order whichever order came in.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "byte-reversed" : "host order");
        Lfo lfo;
        const auto blob = shapeBlob(3, 0, 2, points, reversed);
        ASSERT_TRUE(lfo.params.setData(blob.data(), int(blob.size())));
        EXPECT_EQ(lfo.params.pointCount(), 3);
        EXPECT_EQ(lfo.params.pointValue(1), 1.0f);
        EXPECT_EQ(lfo.params.pointPhase(1), 0.5f);
        int length = 0;
        const auto* back = static_cast<const uint8_t*>(lfo.params.getData(length));
        ASSERT_EQ(length, 8 + 8 * 3);
        EXPECT_EQ(back[3], 3);
        float v;
        // Skips the 8-byte header, the 8 bytes of point 0 and the 4-byte phase of point 1, which
        // leads to offset 20.
        std::memcpy(&v, back + 8 + 8 + 4, 4); // point 1's value, host order
        EXPECT_EQ(v, 1.0f);
    }

    struct Bad { const char* what; std::vector<uint8_t> blob; };
    std::vector<uint8_t> shortBlob = shapeBlob(3, 0, 2, points);
    // The header and two points would need 24 bytes, so this blob ends one byte before even its
    // second point is complete.
    shortBlob.resize(23);
    std::vector<uint8_t> truncated = shapeBlob(3, 0, 2, points);
    // One byte short of the 32 that three points need, so the last value is incomplete although
    // the header is valid.
    truncated.resize(8 + 8 * 3 - 1);
    // All 200 points are really supplied, so the blob is long enough for its announced count and
    // has to be refused because of the count itself.
    std::vector<std::pair<float, float>> many(200, {0.5f, 0.5f});
    const Bad bad[] = {
        {"23 bytes", shortBlob},
        {"version 2", shapeBlob(3, 0, 2, points, false, 2)},
        {"count 0", shapeBlob(0, 0, 0, points)},
        {"count 34", shapeBlob(34, 0, 2, std::vector<std::pair<float, float>>(34, {0.5f, 0.5f}))},
        {"count 200 with all its points", shapeBlob(200, 0, 2, many)},
        {"fewer points than announced", truncated},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        Lfo lfo;
        // A valid shape is loaded first. Without it the default shape found afterwards could
        // simply be left over from construction, and a refusal that changes nothing would pass.
        const auto good = shapeBlob(3, 0, 2, points);
        ASSERT_TRUE(lfo.params.setData(good.data(), int(good.size())));
        EXPECT_FALSE(lfo.params.setData(b.blob.data(), int(b.blob.size())));
        EXPECT_TRUE(isDefaultShape(lfo.params));
    }
    Lfo lfo;
    // A null pointer must be refused even though the length claims enough bytes for a header and
    // several points.
    EXPECT_FALSE(lfo.params.setData(nullptr, 100));
    EXPECT_TRUE(isDefaultShape(lfo.params));
}

TEST(K7Modulator, ShapeWithLoopPointsBeyondItsPointsStaysInside)
{
    // Loop end 30 on a 3-point shape, and phases that fall back: the shape is
    // limited to its points and the voice keeps cycling without running away.
    Lfo lfo;
    // Both loop points lie past the last index, 2, and the phase drops from 0.6 to 0.3 at the last
    // point.
    const auto blob = shapeBlob(3, 20, 30, {{0.0f, 0.0f}, {0.6f, 1.0f}, {0.3f, -1.0f}});
    // Such a blob is accepted and corrected, unlike the malformed ones, which are replaced by the
    // default.
    ASSERT_TRUE(lfo.params.setData(blob.data(), int(blob.size())));
    EXPECT_EQ(lfo.params.loopEnd(), 2);
    EXPECT_LE(lfo.params.loopStart(), 2);
    // Phases may repeat but not decrease. The 0.3 that followed 0.6 must have been brought into
    // order when the shape was loaded.
    EXPECT_GE(lfo.params.pointPhase(2), lfo.params.pointPhase(1));
    K7Modulator voice;
    voice.start(&lfo.params, true);
    for (int i = 0; i < 5000; ++i) {
        const float v = voice.tick();
        // Written as a range test that has to be true, so a NaN fails as well: every ordered
        // comparison with NaN is false.
        ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
    }
}

// ---------------------------------------------------------------------------
// Modulation matrix

TEST(K7ModMatrix, DepthIsScaledToTheDestination)
{
    // The raw value 0 to 1 is first centred as a = 2 raw - 1 and then shaped by the destination.
    // Pitch squares it and keeps the sign: 0.75 gives a = 0.5, and ln 2 times 0.25 is 0.1732868.
    // Cutoff uses 3.80045 times (|a| + a^4), negative below the centre: 0.5625 gives -2.1377531.
    // The amp destination is linear, so 0.75 gives 0.5.
    struct Row { int destination; float raw; float depth; };
    const Row rows[] = {
        {K7ModMatrix::PitchDestination, 1.0f, 0.6931472f},   // an octave up: ln 2
        {K7ModMatrix::PitchDestination, 0.0f, -0.6931472f},
        {K7ModMatrix::PitchDestination, 0.75f, 0.1732868f},
        {K7ModMatrix::CutoffDestination, 1.0f, 7.6009f},
        {K7ModMatrix::CutoffDestination, 0.25f, -2.1377531f}, // a = -0.5: -(0.5 + 0.0625)
        {K7ModMatrix::Lfo3Rate, 1.0f, 2.302585f},             // ten times the rate
        {K7ModMatrix::AmpDestination, 0.75f, 0.5f},
        {K7ModMatrix::BusBDestination, 0.0f, -1.0f},
    };
    for (const Row& row : rows) {
        K7ModMatrix matrix;
        // A parameter index is row times 5 plus field, so this addresses row 4. The depth goes in
        // before the destination on purpose: the row must rescale its kept raw depth when the
        // destination arrives.
        matrix.setParameter(4 * 5 + K7ModMatrix::DepthField, row.raw, 0);
        matrix.setParameter(4 * 5 + K7ModMatrix::DestinationField, 0.0f, row.destination);
        EXPECT_NEAR(matrix.row(4).depth, row.depth, 1e-5) << row.destination << " " << row.raw;
        EXPECT_EQ(matrix.row(4).rawDepth, row.raw);
    }
}

TEST(K7ModMatrix, RowsInUseAndCodes)
{
    K7ModMatrix matrix;
    EXPECT_EQ(matrix.rowsInUse(), 0);
    const uint32_t before = matrix.changeCounter();
    matrix.setParameter(5 * 5 + K7ModMatrix::DestinationField, 0.0f, K7ModMatrix::PanDestination);
    matrix.setParameter(2 * 5 + K7ModMatrix::DestinationField, 0.0f, K7ModMatrix::PitchDestination);
    // The count is the highest row with a destination plus one, not the number of such rows: rows
    // 5 and 2 are set and give 6. Clearing row 5 brings it down to 3, with the empty rows 0 and 1
    // still included.
    EXPECT_EQ(matrix.rowsInUse(), 6);
    matrix.setParameter(5 * 5 + K7ModMatrix::DestinationField, 0.0f, K7ModMatrix::NoDestination);
    EXPECT_EQ(matrix.rowsInUse(), 3);
    // Each of the three changes above moves the counter by one, including the one that clears a
    // destination.
    EXPECT_EQ(matrix.changeCounter(), before + 3);
    // Sixteen rows of five fields make 0 to 79 the valid indexes; 80 and -1 are the nearest ones
    // outside and return 0.
    EXPECT_EQ(matrix.setParameter(80, 0.5f, 1), 0);
    EXPECT_EQ(matrix.setParameter(-1, 0.5f, 1), 0);

    struct Row { int source; int via; int destination; int code; };
    // In these rows a function as via gives its own number as code. For the amp destination 512 is
    // added when the source is an LFO and 256 when it is the mod wheel. Amp rows without a
    // function give 1 if an LFO is source or via, 2 if the mod wheel is, and 0 for the key alone.
    // The pitch row stays at 0 although an LFO and the mod wheel take part.
    const Row rows[] = {
        {K7ModMatrix::ModWheel, K7ModMatrix::XFade, K7ModMatrix::CutoffDestination, K7ModMatrix::XFade},
        {K7ModMatrix::Lfo1, K7ModMatrix::ModWheel, K7ModMatrix::PitchDestination, 0},
        {K7ModMatrix::Lfo1, K7ModMatrix::Drive, K7ModMatrix::AmpDestination, K7ModMatrix::Drive + 512},
        {K7ModMatrix::ModWheel, K7ModMatrix::Scale, K7ModMatrix::AmpDestination, K7ModMatrix::Scale + 256},
        {K7ModMatrix::Lfo2, K7ModMatrix::NoSource, K7ModMatrix::AmpDestination, 1},
        {K7ModMatrix::Velocity, K7ModMatrix::ModWheel, K7ModMatrix::AmpDestination, 2},
        {K7ModMatrix::Key, K7ModMatrix::NoSource, K7ModMatrix::AmpDestination, 0},
        {K7ModMatrix::Key, K7ModMatrix::Lfo3, K7ModMatrix::AmpDestination, 1},
    };
    for (const Row& row : rows) {
        // A new matrix for each case, so no code is carried over from the case before; the field
        // numbers serve directly as indexes because row 0 is used.
        K7ModMatrix m;
        m.setParameter(K7ModMatrix::SourceField, 0.0f, row.source);
        m.setParameter(K7ModMatrix::ViaField, 0.0f, row.via);
        m.setParameter(K7ModMatrix::DestinationField, 0.0f, row.destination);
        EXPECT_EQ(m.row(0).code, row.code) << row.source << " " << row.via << " " << row.destination;
    }
}

TEST(K7ModMatrix, ParameterTypesFollowTheRow)
{
    K7ModMatrix matrix;
    // Indexes 0 to 4 are the fields of row 0. Three of them have a fixed kind of content, while
    // the two amounts begin with the plain amount type and change with the via and the
    // destination, as checked below.
    EXPECT_EQ(matrix.parameterType(0), &k7types::modSource);
    EXPECT_EQ(matrix.parameterType(1), &k7types::modModifier);
    EXPECT_EQ(matrix.parameterType(3), &k7types::modMatrixDestination);
    EXPECT_EQ(matrix.parameterType(2), &k7types::modAmount);
    EXPECT_EQ(matrix.parameterType(4), &k7types::modAmount);
    EXPECT_EQ(matrix.parameterType(80), nullptr);

    struct Row { int via; const qvParameterType* type; };
    const Row rows[] = {{K7ModMatrix::Scale, &k7types::modFactor},   {K7ModMatrix::Drive, &k7types::modFactor},
                        {K7ModMatrix::Wrap, &k7types::modFactor},    {K7ModMatrix::XFade, &k7types::modifierSetting},
                        {K7ModMatrix::Quantize, &k7types::modSteps}, {K7ModMatrix::SampleAndHold, &k7types::modTime},
                        {K7ModMatrix::PeakHold, &k7types::modTime},  {K7ModMatrix::Curve, &k7types::modAmount},
                        {K7ModMatrix::Lfo2, &k7types::modAmount}};
    // The same row takes one via after another, so each type has to replace the previous one; the
    // last entry returns from a time to the plain amount.
    for (const Row& row : rows) {
        matrix.setParameter(7 * 5 + K7ModMatrix::ViaField, 0.0f, row.via);
        EXPECT_EQ(matrix.parameterType(7 * 5 + K7ModMatrix::AmountField), row.type) << row.via;
    }
    // The destination decides the type of the depth field independently of the via, which is still
    // an LFO here.
    matrix.setParameter(7 * 5 + K7ModMatrix::DestinationField, 0.0f, K7ModMatrix::PitchDestination);
    EXPECT_EQ(matrix.parameterType(7 * 5 + K7ModMatrix::DepthField), &k7types::pitchAmount);
}

// ---------------------------------------------------------------------------
// Row evaluators

TEST(K7ModRow, EvaluatorsGiveTheTabulatedResults)
{
    using F = K7ModForm;
    constexpr float ln2 = 0.69314718f;
    constexpr float keep = -99.0f; // the state is not checked
    // One evaluator call: the inputs and the state before it, then the target and the state
    // expected after it. The initialisers are positional, so a new member in the middle would
    // shift the numbers of every case.
    struct Case {
        const char* what;
        int via;
        F form;
        float s, v, k, g, c, z, w, t;
        float expectT, expectZ, expectW;
    };
    // Additive rows add their result to the target, scaling rows multiply the target by it.
    // Offset: (0.2 + 0.3) times 2 added to 1 gives 2; scaled with a constant of 0.5, 2 times 1.5
    // gives 3. Exp subtracts 1 in its additive form, so (2 - 1) times 3 gives 3. Fades use the
    // square of their progress: 0.5 + 0.25 is 0.75, squared 0.5625. Peak Hold falls towards the
    // source: 0.2 + 0.5 times 0.6 is 0.5.
    const Case cases[] = {
        // via LFO forms (scaling only)
        {"LFO 1: 1 - |D| + D s", K7ModMatrix::Lfo1, F::Scaling, 0.6f, 0.5f, 0.4f, 0.3f, 0, 0, 0, 2.0f, 1.6f, keep, keep},
        {"LFO 2: D s + 1", K7ModMatrix::Lfo2, F::ScalingCentred, -0.6f, 0.5f, 0.4f, 0.3f, 0, 0, 0, 2.0f, 1.4f, keep, keep},
        {"LFO 1: negative factor gives 0", K7ModMatrix::Lfo1, F::Scaling, 1.0f, 1.0f, -2.0f, 0.0f, 0, 0, 0, 2.0f, 0.0f, keep, keep},
        {"LFO 3", K7ModMatrix::Lfo3, F::Scaling, 2.0f, 0.4f, 0.5f, 0.1f, 0.5f, 0, 0.25f, 1.0f, 1.2f, keep, keep},
        {"LFO 4", K7ModMatrix::Lfo4, F::Scaling, 0.5f, 2.0f, 0.3f, 0.4f, 0.6f, 0.2f, 0, 2.0f, 2.3f, keep, keep},
        // functions, additive then scaling
        {"Switch on", K7ModMatrix::Switch, F::Additive, 0.7f, 0, 0.5f, 0.25f, 0, 0, 0, 1.0f, 1.25f, keep, keep},
        {"Switch off", K7ModMatrix::Switch, F::Additive, 0.3f, 0, 0.5f, 0.25f, 0, 0, 0, 1.0f, 1.0f, keep, keep},
        {"Switch scaling on", K7ModMatrix::Switch, F::Scaling, 0.7f, 0, 0.5f, 0.25f, 0.5f, 0, 0, 2.0f, 1.5f, keep, keep},
        {"Switch scaling off", K7ModMatrix::Switch, F::Scaling, 0.3f, 0, 0.5f, 0.25f, 0.5f, 0, 0, 2.0f, 1.0f, keep, keep},
        {"Offset", K7ModMatrix::Offset, F::Additive, 0.2f, 0, 0.3f, 2.0f, 0, 0, 0, 1.0f, 2.0f, keep, keep},
        {"Offset scaling", K7ModMatrix::Offset, F::Scaling, 0.2f, 0, 0.3f, 2.0f, 0.5f, 0, 0, 2.0f, 3.0f, keep, keep},
        {"Scale", K7ModMatrix::Scale, F::Additive, 0.5f, 0, 3.0f, 2.0f, 0, 0, 0, 1.0f, 4.0f, keep, keep},
        {"Scale scaling", K7ModMatrix::Scale, F::Scaling, 0.5f, 0, 3.0f, 2.0f, -2.0f, 0, 0, 2.0f, 2.0f, keep, keep},
        {"Clip +", K7ModMatrix::ClipPlus, F::Additive, 0.9f, 0, 0.5f, 2.0f, 0, 0, 0, 0.0f, 1.0f, keep, keep},
        {"Clip + scaling", K7ModMatrix::ClipPlus, F::Scaling, 0.9f, 0, 0.5f, 2.0f, 0.5f, 0, 0, 2.0f, 3.0f, keep, keep},
        {"Clip -", K7ModMatrix::ClipMinus, F::Additive, -0.9f, 0, -0.5f, 2.0f, 0, 0, 0, 0.0f, -1.0f, keep, keep},
        {"Clip - scaling", K7ModMatrix::ClipMinus, F::Scaling, -0.9f, 0, -0.5f, 2.0f, 1.5f, 0, 0, 2.0f, 1.0f, keep, keep},
        {"Drive limits to 1", K7ModMatrix::Drive, F::Additive, 0.5f, 0, 4.0f, 0.5f, 0, 0, 0, 0.0f, 0.5f, keep, keep},
        {"Drive scaling", K7ModMatrix::Drive, F::Scaling, -0.1f, 0, 4.0f, 0.5f, 0.25f, 0, 0, 2.0f, 0.1f, keep, keep},
        {"Wrap rising", K7ModMatrix::Wrap, F::Additive, 0.3f, 0, 2.0f, 0.5f, 0, 0, 0, 0.0f, 0.3f, keep, keep},
        {"Wrap falling", K7ModMatrix::Wrap, F::Additive, 1.0f, 0, 2.0f, 0.5f, 0, 0, 0, 0.0f, 0.0f, keep, keep},
        {"Wrap scaling below 1", K7ModMatrix::Wrap, F::Scaling, 0.3f, 0, 2.0f, 0.5f, 0.5f, 0, 0, 2.0f, 1.6f, keep, keep},
        {"Wrap scaling of 1 or more leaves t", K7ModMatrix::Wrap, F::Scaling, 0.3f, 0, 2.0f, 0.5f, 1.0f, 0, 0, 2.0f, 2.0f, keep, keep},
        {"X-Fade inside", K7ModMatrix::XFade, F::Additive, 0.5f, 0, 2.0f, 2.0f, 0, 0.25f, 0, 0.0f, 0.5f, keep, keep},
        {"X-Fade outside", K7ModMatrix::XFade, F::Additive, 1.0f, 0, 1.0f, 2.0f, 0, 0.0f, 0, 0.0f, 0.0f, keep, keep},
        {"X-Fade scaling outside", K7ModMatrix::XFade, F::Scaling, 1.0f, 0, 1.0f, 2.0f, 0.5f, 0.0f, 0, 2.0f, 1.0f, keep, keep},
        {"Curve without sign", K7ModMatrix::Curve, F::Additive, 0.5f, 0, 1.0f, 2.0f, 0, 0.0f, 0, 0.0f, 0.25f, keep, keep},
        {"Curve towards the sign", K7ModMatrix::Curve, F::Additive, 0.5f, 0, 1.0f, 1.0f, 0, 1.0f, 0, 0.0f, 0.875f, keep, keep},
        {"Curve scaling", K7ModMatrix::Curve, F::Scaling, 0.5f, 0, 1.0f, 1.0f, 0.5f, 1.0f, 0, 2.0f, 2.75f, keep, keep},
        {"Exp", K7ModMatrix::Exp, F::Additive, 1.0f, 0, ln2, 3.0f, 0, 0, 0, 0.0f, 3.0f, keep, keep},
        {"Exp scaling", K7ModMatrix::Exp, F::Scaling, -1.0f, 0, ln2, 1.0f, 0, 0, 0, 2.0f, 1.0f, keep, keep},
        {"Quantize", K7ModMatrix::Quantize, F::Additive, 0.3f, 0, 4.0f, 2.0f, 0, 0.25f, 0, 0.0f, 2.5f, keep, keep},
        {"Quantize scaling", K7ModMatrix::Quantize, F::Scaling, 0.3f, 0, 4.0f, 2.0f, -2.0f, 0.25f, 0, 2.0f, 1.0f, keep, keep},
        {"S&H takes a sample", K7ModMatrix::SampleAndHold, F::Additive, 0.6f, 0, 0.25f, 2.0f, 0, 0.1f, 0.4f, 0.0f, 1.2f, 0.85f, 0.6f},
        {"S&H holds", K7ModMatrix::SampleAndHold, F::Additive, 0.6f, 0, 0.25f, 1.0f, 0, 0.5f, 0.4f, 0.0f, 0.4f, 0.25f, 0.4f},
        {"S&H scaling", K7ModMatrix::SampleAndHold, F::Scaling, 0.6f, 0, 0.25f, 2.0f, 0.5f, 0.1f, 0.4f, 1.0f, 1.7f, 0.85f, 0.6f},
        {"Drift moves", K7ModMatrix::Drift, F::Additive, 0.8f, 0, 0.5f, 2.0f, 0, 1.0f, 0.0f, 0.0f, 0.8f, 1.0f, 0.5f},
        {"Drift scaling", K7ModMatrix::Drift, F::Scaling, 0.8f, 0, 0.5f, 2.0f, 0.2f, 1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.5f},
        {"Fade In", K7ModMatrix::FadeIn, F::Additive, 0.5f, 0, 0.25f, 2.0f, 0, 0.5f, 0, 0.0f, 0.5625f, 0.75f, keep},
        {"Fade In stops at 1", K7ModMatrix::FadeIn, F::Additive, 0.5f, 0, 0.25f, 2.0f, 0, 0.9f, 0, 0.0f, 1.0f, 1.0f, keep},
        {"Fade In scaling", K7ModMatrix::FadeIn, F::Scaling, 0.5f, 0, 0.25f, 2.0f, 0.5f, 0.5f, 0, 2.0f, 2.5625f, 0.75f, keep},
        {"Fade Out", K7ModMatrix::FadeOut, F::Additive, 0.5f, 0, 0.25f, 2.0f, 0, 0.5f, 0, 0.0f, 0.0625f, 0.25f, keep},
        {"Fade Out stops at 0", K7ModMatrix::FadeOut, F::Additive, 0.5f, 0, 0.25f, 2.0f, 0, 0.1f, 0, 1.0f, 1.0f, 0.0f, keep},
        {"Fade Out scaling at 0", K7ModMatrix::FadeOut, F::Scaling, 0.5f, 0, 0.25f, 2.0f, 0.5f, 0.1f, 0, 2.0f, 2.0f, 0.0f, keep},
        {"Lag step", K7ModMatrix::Lag, F::Additive, 1.0f, 0, 0.25f, 2.0f, 0, 0.0f, 0, 0.0f, 0.5f, 0.25f, keep},
        {"Lag arrives", K7ModMatrix::Lag, F::Additive, 1.0f, 0, 0.25f, 2.0f, 0, 0.9f, 0, 0.0f, 2.0f, 1.0f, keep},
        {"Lag falling", K7ModMatrix::Lag, F::Additive, -1.0f, 0, 0.25f, 1.0f, 0, 0.0f, 0, 0.0f, -0.25f, -0.25f, keep},
        {"Lag scaling", K7ModMatrix::Lag, F::Scaling, 1.0f, 0, 0.25f, 2.0f, 0.0f, 0.0f, 0, 2.0f, 1.0f, 0.25f, keep},
        {"Smooth", K7ModMatrix::Smooth, F::Additive, 1.0f, 0, 0.5f, 2.0f, 0, 0.0f, 0, 0.0f, 1.0f, 0.5f, keep},
        {"Smooth scaling", K7ModMatrix::Smooth, F::Scaling, 1.0f, 0, 0.5f, 2.0f, 0.5f, 0.0f, 0, 1.0f, 1.5f, 0.5f, keep},
        {"Peak Hold rises at once", K7ModMatrix::PeakHold, F::Additive, 0.8f, 0, 0.5f, 1.0f, 0, 0.5f, 0, 0.0f, 0.8f, 0.8f, keep},
        {"Peak Hold decays", K7ModMatrix::PeakHold, F::Additive, 0.2f, 0, 0.5f, 1.0f, 0, 0.8f, 0, 0.0f, 0.5f, 0.5f, keep},
        {"Peak Hold scaling", K7ModMatrix::PeakHold, F::Scaling, 0.2f, 0, 0.5f, 1.0f, 0.5f, 0.8f, 0, 2.0f, 2.0f, 0.5f, keep},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        K7ModRow row;
        row.evaluator = k7ModRowEvaluator(c.via, c.form);
        // evaluate does nothing on a row without an evaluator, so a missing one would otherwise
        // surface as a confusing difference in the results.
        ASSERT_NE(row.evaluator, nullptr);
        // Fresh copies for each case: the row works through pointers to them, and the call changes
        // the target in place.
        float s = c.s, v = c.v, t = c.t;
        row.s = &s;
        row.v = &v;
        row.t = &t;
        row.k = c.k;
        row.g = c.g;
        row.c = c.c;
        row.z = c.z;
        row.w = c.w;
        row.evaluate();
        EXPECT_NEAR(t, c.expectT, 1e-5);
        // The marker is stored and compared unchanged, so the exact comparison is reliable.
        // Evaluators with state have the state checked too, because it is what the next tick
        // starts from.
        if (c.expectZ != keep) {
            EXPECT_NEAR(row.z, c.expectZ, 1e-5);
        }
        if (c.expectW != keep) {
            EXPECT_NEAR(row.w, c.expectW, 1e-5);
        }
    }
}

TEST(K7ModRow, DriftDrawsANewGoalWhenItArrivesAndViaLfosHaveNoAdditiveForm)
{
    // A fixed seed makes the random goal the same on every run, so the check that it differs from
    // the old one cannot fail by chance.
    k7SeedRandom(7);
    K7ModRow row;
    row.evaluator = k7ModRowEvaluator(K7ModMatrix::Drift, K7ModForm::Additive);
    float s = 1.0f, t = 0.0f;
    row.s = &s;
    row.t = &t;
    row.k = 0.5f;
    row.g = 1.0f;
    row.z = 0.5f;
    row.w = 0.45f;
    row.evaluate();
    // Half of the distance from 0.45 to the goal 0.5 is covered: 0.45 + 0.5 times 0.05 is 0.475.
    // That is close enough to count as arrival, so a new goal is drawn in the same call.
    EXPECT_NEAR(row.w, 0.475f, 1e-6);
    EXPECT_NE(row.z, 0.5f);
    EXPECT_LE(std::fabs(row.z), 1.0f);
    // The output uses the position just reached; the newly drawn goal has no influence until the
    // next tick.
    EXPECT_NEAR(t, 0.475f, 1e-6);

    for (int via : {K7ModMatrix::Lfo1, K7ModMatrix::Lfo2, K7ModMatrix::Lfo3, K7ModMatrix::Lfo4})
        EXPECT_EQ(k7ModRowEvaluator(via, K7ModForm::Additive), nullptr);
    // A plain source used as via and a number without an evaluator both give null, so callers must
    // expect it; the empty row below shows that evaluating such a row is harmless.
    EXPECT_EQ(k7ModRowEvaluator(K7ModMatrix::ModWheel, K7ModForm::Scaling), nullptr);
    EXPECT_EQ(k7ModRowEvaluator(51, K7ModForm::Additive), nullptr);
    K7ModRow empty;
    empty.evaluate(); // no evaluator: nothing happens
}

// ---------------------------------------------------------------------------
// Envelope curve and parameter types

TEST(Envelope, CoefficientIsThePerTickStepOfTheStageTime)
{
    // The envelope rate is set by a free function and holds for the whole process, so it affects
    // the coefficients asked for anywhere until it is set again.
    k7SetEnvelopeRate(1000.0f);
    // The step is 0.1 times 10^(-4x) at this rate, and 0 at x = 0.995, a stage that does not move.
    // The low variant is larger at short times, 1 against 0.1 at x = 0, and equals the step in the
    // rows from 0.5 upwards.
    struct Row { float x; float step; float low; };
    // 0.01 s at 1000 ticks/s is 10 ticks: 0.1 per tick; x = 0.5 is 1 s.
    const Row rows[] = {{0.0f, 0.1f, 1.0f}, {0.125f, 0.1f * std::pow(10.0f, -0.5f), 0.1f},
                        {0.5f, 0.001f, 0.001f}, {0.99f, 0.1f * std::pow(10.0f, -3.96f), 0.1f * std::pow(10.0f, -3.96f)},
                        {0.995f, 0.0f, 0.0f}};
    for (const Row& row : rows) {
        // The tolerance follows the size of the expected value, since the steps span several
        // powers of ten; the small constant keeps it above zero where 0 is expected.
        EXPECT_NEAR(k7EnvelopeCoefficient(row.x), row.step, row.step * 1e-4 + 1e-12) << row.x;
        EXPECT_NEAR(k7EnvelopeCoefficientLow(row.x), row.low, row.low * 1e-4 + 1e-12) << row.x;
    }
    // Puts the shared rate back to the control rate of this file for tests that run later. The
    // checks above do not abort, so this line is reached even when they fail.
    k7SetEnvelopeRate(kControlRate);
}

TEST(ModulationTypes, LinearDbAndInfiniteTime)
{
    char text[qvParameterType::TextSize];
    char unit[qvParameterType::TextSize];
    struct Row { float x; const char* text; };
    // The text is 20 log10(x) with one decimal: 0.5 gives -6.02 and prints as -6.0. At 1e-6 the
    // level is -120 dB and already prints as -Inf, as 0 does, whose logarithm has no finite value.
    const Row rows[] = {{1.0f, "0.0"}, {0.5f, "-6.0"}, {0.1f, "-20.0"}, {1e-6f, "-Inf"}, {0.0f, "-Inf"}};
    for (const Row& row : rows) {
        k7types::sendLevel.format(text, row.x);
        EXPECT_STREQ(text, row.text) << row.x;
    }
    // The second argument is returned for text that is no number, as with "loud". 0.3 differs from
    // the other expected results, so a wrong fallback would be noticed. Numbers out of range are
    // limited instead: -150 gives 0 and +3 gives 1.
    EXPECT_NEAR(k7types::sendLevel.parse("-6.0206", 0.3f), 0.5f, 1e-5);
    EXPECT_EQ(k7types::sendLevel.parse("-150", 0.3f), 0.0f);
    EXPECT_EQ(k7types::sendLevel.parse("+3", 0.3f), 1.0f);
    EXPECT_EQ(k7types::sendLevel.parse("loud", 0.3f), 0.3f);

    k7types::modTime.format(text, 1.0f);
    k7types::modTime.unit(unit, 1.0f);
    EXPECT_STREQ(text, "inf");
    // An infinite time has no unit, so the unit text must be emptied and not left with what the
    // buffer held before.
    EXPECT_STREQ(unit, "");
    // The infinite range begins below the top of the knob: 0.99 already prints as inf, while 0.25
    // further down prints a finite time.
    k7types::modTime.format(text, 0.99f);
    EXPECT_STREQ(text, "inf");
    k7types::modTime.unit(unit, 0.5f); // 1 s in the middle
    EXPECT_STREQ(unit, "s");
    EXPECT_NEAR(k7types::modTime.toValue(0.5f), 1.0f, 1e-5);
    k7types::modTime.format(text, 0.25f);
    EXPECT_STRNE(text, "inf");
}
