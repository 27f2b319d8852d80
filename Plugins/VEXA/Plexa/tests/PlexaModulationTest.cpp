// The control-rate building blocks: the LFO, the route operations and their
// compilation from a row, the binding of rows to a voice's and the engine's
// words, the voice's modulation tick, the three envelopes measured as they
// run, the patch LFOs in the control buffer, the engine's own random numbers
// and the value functions.
#include "PlexaTestRig.h"

#include "PlexaModRoute.h"
#include "PlexaValues.h"
#include "QVPlexaElement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using plexatest::ConstantSource;
using plexatest::EngineRig;

namespace {

constexpr float kPi = 3.14159265f;

// Gives a setting in the middle of step n where the reader takes int(k x), so rounding cannot tip
// it into a neighbour. With n = 2 and k = 15.9 it is 2.5 / 15.9 = 0.157, and int(15.9 × 0.157) is
// 2 again. The top code 71 on 71.9 gives 0.994, still inside 0..1.
float routeSetting(int n, float k)
{
    return (float(n) + 0.5f) / k;
}

// -- LFO ----------------------------------------------------------------------------------------------

TEST(PlexaLfoTest, ADelayOf100SamplesGivesFourSilentTicksThenTheStartPhase)
{
    // The delay counts down in ticks of 32 samples: 100 / 32 = 3.125, so a fourth tick is still
    // silent. The start phase 0.25 is in whole cycles, but the running phase counts half cycles:
    // it stands at 0.5, and the first sounding tick adds 0.01 to reach the 0.51 checked below.
    K7Rand15 random(1);
    PlexaLfo lfo;
    EXPECT_FLOAT_EQ(lfo.start(0.25f, int(PlexaLfo::Wave::Sine), 100.0f, random), 1.0f);
    for (int tick = 0; tick < 4; ++tick)
        EXPECT_EQ(lfo.tick(0.01f, random), 0.0f) << "tick " << tick;
    // The phase has not moved while it waited: it goes on from the peak.
    EXPECT_NEAR(lfo.tick(0.01f, random), std::sin(kPi * 0.51f), 1e-6f);
}

TEST(PlexaLfoTest, EachShapeStartsWhereItsPhasePutsIt)
{
    // The phase here is a fraction of a whole cycle. Wave 4 falls in a straight line, 1 - 2 ×
    // phase, so 0.25 gives 0.5 and 0.75 gives -0.5. Codes outside the known shapes, here 12 and
    // -1, give 0 just as wave 0 does.
    struct Row
    {
        int wave;
        float phase;
        float value;
    };
    const Row rows[] = {
        {0, 0.3f, 0.0f},   {1, 0.3f, 1.0f},    {2, 0.25f, 1.0f}, {2, 0.75f, -1.0f}, {2, 0.5f, 0.0f},
        {3, 0.0f, 0.0f},   {3, 0.25f, 1.0f},   {3, 0.75f, -1.0f}, {4, 0.0f, 1.0f},  {4, 0.25f, 0.5f},
        {4, 0.75f, -0.5f}, {5, 0.25f, 1.0f},   {5, 0.6f, -1.0f}, {7, 0.6f, -1.0f},  {12, 0.3f, 0.0f},
        {-1, 0.3f, 0.0f},
    };
    K7Rand15 random(1);
    for (const Row& row : rows) {
        PlexaLfo lfo;
        EXPECT_NEAR(lfo.start(row.phase, row.wave, 0.0f, random), row.value, 1e-6f)
            << "wave " << row.wave << " phase " << row.phase;
    }
}

// A whole cycle is 2 of running phase, so 400 ticks of 0.05 add up to 20, ten full cycles, and a
// periodic shape must end where it started. The other shapes are only held to the range -1..1.
TEST(PlexaLfoTest, ACycleTakesTwoOfPhaseAndStaysInRange)
{
    K7Rand15 random(7);
    for (int wave = 1; wave <= 9; ++wave) {
        PlexaLfo lfo;
        const float first = lfo.start(0.1f, wave, 0.0f, random);
        // The start value counts towards the extremes too, since a shape may be at its highest
        // before the first tick.
        float low = first;
        float high = first;
        for (int tick = 0; tick < 400; ++tick) {
            const float v = lfo.tick(0.05f, random);
            low = std::min(low, v);
            high = std::max(high, v);
        }
        EXPECT_GE(low, -1.0001f) << "wave " << wave;
        EXPECT_LE(high, 1.0001f) << "wave " << wave;
        if (wave >= 2 && wave <= 5) {
            // 40 ticks of 0.05 are one cycle: the periodic shapes are back.
            EXPECT_NEAR(lfo.value(), first, 1e-3f) << "wave " << wave;
            // A tick can step over the exact extreme. The falling wave 4 moves 0.05 per tick, so
            // its sampled span may be 1.95 instead of 2; the 0.11 leaves room for about two such
            // steps.
            EXPECT_NEAR(high - low, 2.0f, 0.11f) << "wave " << wave;
        }
    }
}

// -- Route operations -------------------------------------------------------------------------------

struct OperationRow
{
    // One tick of one operation: the first five fields are what the route holds before it runs,
    // the last three what it must hold or have written afterwards.
    int operation;
    float x;
    float p;
    // The memory before the tick: a phase, a fade position, a countdown or the previous input,
    // depending on the operation.
    float state;
    float output;     // before: the memory of stateful operations
    float expected;   // output after one tick
    float destination; // the destination after one tick, from 0 (2 for the gain forms)
    float stateAfter;
};

// Many stateful rows come in pairs, one in mid-course and one at the limit. Operation 15 counts
// its state down by p: 0.1 - 0.25 falls below zero, so it wraps to 0.85 and takes the new x, while
// 0.6 only drops to 0.35 and the old output 0.3 stays. Operation 27 follows a rise at once but
// falls by the factor p: 0.5 × 0.5 = 0.25 wins over an x of 0.2.
const OperationRow kOperations[] = {
    {1, 0.3f, 0.2f, 0, 0, 0.5f, 0.5f, 0},
    {2, 0.5f, 0.4f, 0, 0, 0.2f, 0.2f, 0},
    {3, 0.8f, 2.0f, 0, 0, 1.0f, 1.0f, 0},
    {3, -0.8f, 2.0f, 0, 0, -1.0f, -1.0f, 0},
    {4, 0.7f, 0.5f, 0, 0, 0.5f, 0.5f, 0},
    {5, 0.2f, 0.5f, 0, 0, 0.5f, 0.5f, 0},
    {6, 0.8f, 0.5f, 0, 0, 0.2f, 0.2f, 0},
    {6, 0.3f, 0.5f, 0, 0, 0.3f, 0.3f, 0},
    {7, 0.2f, 0.5f, 0, 0, 0.8f, 0.8f, 0},
    {8, 0.5f, 0.5f, 0, 0, 0.3125f, 0.3125f, 0},
    {9, 0.5f, kPi, 0, 0, 1.0f, 1.0f, 0},
    {10, 1.0f, 2.0f, 0, 0, 7.389056f, 7.389056f, 0},
    {11, 0.5f, 0.5f, 0, 0, 0.0f, 0.0f, 0},
    // At or below 0.0000454 the logarithm is -10.
    {11, -0.5f, 0.5f, 0, 0, -10.0f, -10.0f, 0},
    {12, 0.6f, 0.5f, 0, 0, 1.0f, 1.0f, 0},
    {12, 0.4f, 0.5f, 0, 0, 0.0f, 0.0f, 0},
    {13, 0.26f, 2.0f, 0.5f, 0, 0.5f, 0.5f, 0.5f},
    {14, 0.26f, 2.0f, 0.5f, 0, 0.25f, 0.25f, 0.5f},
    {15, 0.7f, 0.25f, 0.1f, 0.3f, 0.7f, 0.7f, 0.85f},
    {15, 0.7f, 0.25f, 0.6f, 0.3f, 0.3f, 0.3f, 0.35f},
    // Drift: the output steps towards the target (the state); the
    // destination takes x × output.
    {16, 0.5f, 0.1f, 0.5f, 0.0f, 0.1f, 0.05f, 0.5f},
    {17, 0.5f, 0.1f, kPi / 2, 0, 0.5f, 0.5f, kPi / 2 + 0.1f},
    {18, 0.0f, 0.1f, kPi / 2, 0, 1.0f, 1.0f, kPi / 2 + 0.1f},
    {19, 2.0f, 0.25f, 0.5f, 0, 1.0f, 1.0f, 0.75f},
    {19, 2.0f, 0.25f, 1.0f, 0, 2.0f, 2.0f, 1.0f},
    {20, 2.0f, 0.25f, 0.4f, 0, 0.0f, 0.0f, 0.65f},
    {20, 2.0f, 0.25f, 0.75f, 0, 1.0f, 1.0f, 1.0f},
    {21, 2.0f, 0.5f, 0.0f, 0, 1.0f, 1.0f, 0.5f},
    {22, 1.0f, 2.0f, 0.25f, 0, 0.25f, 0.25f, 0.5f},
    {23, 1.0f, 0.25f, 0.25f, 0, 0.5f, 0.5f, 0.5f},
    {23, 1.0f, 0.25f, 0.75f, 0, 0.5f, 0.5f, 1.0f},
    {23, 1.0f, 0.25f, 1.0f, 0.1f, 0.1f, 0.1f, 1.0f},
    {24, 1.0f, 0.25f, 0.5f, 0, 1.0f, 1.0f, 0.75f},
    {24, 1.0f, 0.25f, 1.0f, 0, 0.0f, 0.0f, 1.0f},
    {25, 1.0f, 0.25f, 0, 0.0f, 0.25f, 0.25f, 0},
    {26, 1.0f, 0.1f, 0, 0.0f, 0.1f, 0.1f, 0},
    {26, 0.05f, 0.1f, 0, 0.0f, 0.05f, 0.05f, 0},
    {27, 0.8f, 0.5f, 0, 0.5f, 0.8f, 0.8f, 0},
    {27, 0.2f, 0.5f, 0, 0.5f, 0.25f, 0.25f, 0},
    {28, 0.5f, 0.0f, 0.2f, 0.0f, 0.3f, 0.3f, 0.5f},
    {29, 0.5f, 0.25f, 0, 0, -0.5f, -0.5f, 0},
    {97, 0.2f, 0.5f, 0, 0, -0.3f, -0.3f, 0},
    {97, 0.8f, 0.5f, 0, 0, 0.0f, 0.0f, 0},
    {98, 0.8f, 0.5f, 0, 0, 0.3f, 0.3f, 0},
    {98, 0.2f, 0.5f, 0, 0, 0.0f, 0.0f, 0},
    // The gain forms multiply the destination (here 2) by 1 + output.
    {99, 0.5f, 0.25f, 0, 0, 0.25f, 2.5f, 0},
    {100, 1.0f, 0.5f, 0, 0, 0.5f, 3.0f, 0},
    {100, 0.0f, 0.5f, 0, 0, -0.5f, 1.0f, 0},
    // The fading-out forms.
    {119, 2.0f, 0.25f, 0.5f, 0, 1.0f, 1.0f, 0.75f},
    {119, 2.0f, 0.25f, 1.0f, 0, 0.0f, 0.0f, 1.0f},
    {120, 2.0f, 0.25f, 0.4f, 0, 2.0f, 2.0f, 0.65f},
    {121, 2.0f, 0.5f, 0.0f, 0, 1.0f, 1.0f, 0.5f},
    {122, 1.0f, 2.0f, 0.25f, 0, 0.75f, 0.75f, 0.5f},
    {123, 1.0f, 0.25f, 0.25f, 0, 0.5f, 0.5f, 0.5f},
    {124, 1.0f, 0.25f, 0.5f, 0, 0.0f, 0.0f, 0.75f},
    {124, 1.0f, 0.25f, 1.0f, 0, 1.0f, 1.0f, 1.0f},
    // No operation adds nothing.
    {30, 1.0f, 1.0f, 0, 0, 0.0f, 0.0f, 0},
};

// Each row runs on a fresh route for exactly one tick, so no row depends on the one before it.
// Output, destination and state are checked apart because they can differ: in operation 16 the
// output becomes 0.1 while the destination receives 0.5 × 0.1 = 0.05.
TEST(PlexaRouteTest, EachOperationGivesItsOutput)
{
    K7Rand15 random(3);
    for (const OperationRow& row : kOperations) {
        SCOPED_TRACE("operation " + std::to_string(row.operation) + " x " + std::to_string(row.x));
        const float x = row.x;
        // The non-gain rows expect results without this 0.5 in them, so an operation that wrongly
        // applied the second source would fail.
        const float scale = 0.5f;
        // The gain forms start from 2, since multiplying a destination of 0 would hide their
        // effect. Operation 99 shows the sum: the gain is p + amount × scale = 0.25 + 0.5 × 0.5 =
        // 0.5, the output 0.5 × 0.5 = 0.25, and the destination 2 × 1.25 = 2.5.
        const bool gain = row.operation == 99 || row.operation == 100;
        float destination = gain ? 2.0f : 0.0f;
        ModRoute route;
        // The route holds pointers to its source, scale and destination and reads or writes
        // through them when it runs, so these locals have to live as long as the route.
        route.source = &x;
        route.scale = &scale;
        route.destination = &destination;
        route.p = row.p;
        route.amount = gain ? 0.5f : 1.0f;
        route.state = row.state;
        // Both memories are filled in before the run: slewing, holding and following operations
        // start from the previous output, not from zero.
        route.output = row.output;
        route.operation = row.operation;
        route.run(random);
        EXPECT_NEAR(route.output, row.expected, 1e-5f);
        EXPECT_NEAR(destination, row.destination, 1e-5f);
        EXPECT_NEAR(route.state, row.stateAfter, 1e-5f);
    }
}

TEST(PlexaRouteTest, APlainRouteIsScaledByItsSecondSource)
{
    K7Rand15 random(3);
    const float x = 2.0f;
    const float scale = 1.0f;
    float destination = 0.25f;
    ModRoute route;
    route.source = &x;
    route.scale = &scale;
    route.destination = &destination;
    route.p = 0.25f;
    route.amount = 0.5f;
    route.state = 0.0f;
    route.output = 0.0f;
    route.operation = PlexaRoute::Plain;
    route.run(random);
    EXPECT_FLOAT_EQ(route.output, 1.5f);
    EXPECT_FLOAT_EQ(destination, 1.75f);
}

TEST(PlexaRouteTest, ARowCompilesIntoItsOperation)
{
    // The length of a control tick in seconds, 32 samples at 44.1 kHz. Timed operations turn their
    // times into a step per tick with it, so a route compiled for one rate is wrong at another.
    const float tick = 32.0f / 44100.0f;
    // The first five fields are the row as it is set, the last four what compile() must derive
    // from it: the operation code, its p, the amount and the starting state.
    struct Row
    {
        int source, mod;
        float a;
        int destination;
        float depth;
        int operation;
        float p, amount, state;
    };
    // In a plain row the sign of a decides how the depth is split. At a = 0.5 half of it is fixed
    // and half follows the second source (p 0.5, amount 0.5); at -0.5 it is full and the second
    // source takes up to half away (p 1, amount -0.5). For several functions the sign picks the
    // operation instead, as with 47: 19 for a positive a, 119 for a negative one. The exponential
    // fade 22 starts at 0.001 and grows by ln 1000 per second, reaching 1 in one.
    const Row rows[] = {
        // Plain routes: the depth, scaled by the Mod column's source.
        {3, 0, 0.0f, 1, 0.5f, 0, 0.5f, 0.0f, 0},
        {3, 6, 0.5f, 1, 1.0f, 0, 0.5f, 0.5f, 0},
        {3, 6, -0.5f, 1, 1.0f, 0, 1.0f, -0.5f, 0},
        // Routes to "Amp" multiply; the controllers swing around 1.
        {3, 0, 0.0f, 5, 0.5f, 99, 0.5f, 0.0f, 0},
        {6, 0, 0.0f, 5, 0.5f, 100, 0.5f, 0.0f, 0},
        {8, 0, 0.0f, 5, 0.5f, 99, 0.5f, 0.0f, 0},
        // Functions.
        {3, 29, 0.5f, 1, 0.75f, 1, 1.25f, 0.75f, 0},
        {3, 32, -0.5f, 1, 1.0f, 97, -0.5f, 1.0f, 0},
        {3, 32, 0.5f, 1, 1.0f, 4, 0.5f, 1.0f, 0},
        {3, 33, 0.5f, 1, 1.0f, 98, 0.5f, 1.0f, 0},
        {3, 33, -0.5f, 1, 1.0f, 5, -0.5f, 1.0f, 0},
        {3, 36, -0.5f, 1, 1.0f, 8, -0.29235f, 1.0f, 0},
        {3, 36, 0.5f, 1, 1.0f, 8, 0.5f, 1.0f, 0},
        {3, 37, 0.5f, 1, 1.0f, 9, 4.0f * kPi, 1.0f, 0},
        {3, 38, -0.5f, 1, 1.0f, 10, -2.5f, 1.0f, 0},
        // 32 steps across -1..1.
        {3, 41, 1.0f, 1, 1.0f, 13, 16.0f, 1.0f, 1.0f / 16.0f},
        {3, 42, -1.0f, 1, 1.0f, 14, 1.0f, 1.0f, 1.0f},
        // Times: the Param column on the time curve ("1.00 s" in the middle).
        {3, 43, 0.0f, 1, 1.0f, 15, tick, 1.0f, 0},
        {3, 45, 0.0f, 1, 1.0f, 17, 2.0f * kPi * tick, 1.0f, 0},
        {3, 47, 0.5f, 1, 1.0f, 19, tick, 1.0f, 0},
        {3, 47, -0.5f, 1, 1.0f, 119, tick, 1.0f, 0},
        {3, 49, 0.5f, 1, 1.0f, 21, 1.0f - std::exp(-3.45f * tick), 1.0f, 0},
        {3, 50, 0.5f, 1, 1.0f, 22, std::exp(6.9077553f * tick), 1.0f, 0.001f},
        {3, 53, 0.0f, 1, 1.0f, 25, 1.0f - std::exp(-3.45f * tick), 1.0f, 0},
        {3, 54, 0.0f, 1, 1.0f, 26, tick, 1.0f, 0},
        {3, 57, 0.25f, 1, 1.0f, 29, 0.25f, 1.0f, 0},
        // Code 58 names no function: the route does nothing.
        {3, 58, 0.25f, 1, 1.0f, 30, 0.25f, 1.0f, 0},
    };
    for (const Row& r : rows) {
        PlexaRouteRow row;
        row.source = r.source;
        row.mod = r.mod;
        row.a = r.a;
        row.destination = r.destination;
        row.depth = r.depth;
        row.compile(tick);
        SCOPED_TRACE("mod " + std::to_string(r.mod) + " a " + std::to_string(r.a) + " dest "
                     + std::to_string(r.destination));
        EXPECT_EQ(row.operation, r.operation);
        // The tolerance grows with the value, because p ranges from a tick of about 0.0007 to the
        // 16 of the step operation.
        EXPECT_NEAR(row.p, r.p, 1e-5f * (1.0f + std::fabs(r.p)));
        EXPECT_NEAR(row.amount, r.amount, 1e-6f);
        EXPECT_NEAR(row.state, r.state, 1e-6f);
    }
}

// -- Binding and the modulation tick ------------------------------------------------------------------

/// An engine whose element slot 1 is under test, and a voice on it.
class VoiceTest : public ::testing::Test
{
protected:
    VoiceTest()
    {
        rig.startSource(source, 1, 60);
        // An active list entry holds the voice's index in the pool, not the voice itself, so the
        // pointer is fetched through the engine. It needs the note started on the line above, or
        // there would be no entry 0.
        voice = &engine().voice(engine().activeVoice(0).voice);
        voice->element = &element();
    }

    QVPlexa& engine() { return *rig.engine; }
    QVPlexaElement& element() { return engine().element(1); }
    // Rows count from 0 here, so row 0 is the first row of the patch. Each row takes five
    // consecutive parameters. Address 2 is element slot 1, since address 0 holds the global
    // parameters. The drain comes before anything is bound, so that bindRoutes() sees the new
    // setting.
    void setRoute(int row, int column, float value)
    {
        engine().setParameter(2, QVPlexaElement::FirstRouteParameter + 5 * row + column, value);
        rig.drain();
    }

    EngineRig rig;
    ConstantSource source;
    QVPlexaVoice* voice = nullptr;
};

TEST_F(VoiceTest, RowsBindToTheWordsTheirCodesName)
{
    using namespace PlexaRoute;
    QVPlexaVoice& v = *voice;
    struct Source
    {
        int code;
        const float* word;
    };
    // Codes that name nothing, negative and oversized ones included, are bound to the voice's zero
    // word. A route therefore has a readable address whatever the patch holds, and such a row adds
    // nothing.
    const Source sources[] = {
        {None, &v.zero},           {Constant, &v.one},           {Random, &v.random},
        {Velocity, &v.velocity},   {Key, &v.key},                {Pitch, &v.lastPitch},
        {SustainPedal, &v.sustainPedal}, {Scale2, &v.scale2},    {Lfo1, &v.globalLfo[0]},
        {Lfo3, &v.lfo3Output},     {ModEnvelope, &v.modEnvelope.value},
        {AmpEnvelope, &v.ampEnvelope.value}, {FirstRow, &v.routes[0].output},
        {LastRow, &v.routes[14].output}, {Row16, &v.zero},       {45, &v.zero},
        {58, &v.zero},             {NoteOnBend, &v.noteOnBend},  {NoteOnKnob6, &v.noteOnKnob6},
        {62, &v.zero},             {71, &v.zero},                {-5, &v.zero},
        {500, &v.zero},
    };
    for (const Source& s : sources)
        EXPECT_EQ(engine().routeSource(s.code, v), s.word) << "source " << s.code;
    // Engine words are the engine's, whatever the voice.
    EXPECT_NE(engine().routeSource(ModWheel, v), &v.zero);
    // Asking on behalf of two different voices must give the same address: a knob is shared, not
    // copied into each voice.
    EXPECT_EQ(engine().routeSource(Knob1 + 2, v), engine().routeSource(Knob1 + 2, engine().voice(5)));
    for (int code = 0; code < 20; ++code) {
        // A destination code outside the named range writes to the scratch word, so run() needs no
        // check of its own and a bad code cannot disturb another word.
        float* expected = code >= DestPitch && code <= Lfo3Depth ? &v.modulation[code] : &v.modulation[Scratch];
        EXPECT_EQ(engine().routeDestination(code, v), expected) << "destination " << code;
    }

    // Row 2: velocity, scaled by the mod wheel at note-on, to the cutoff.
    setRoute(1, QVPlexaElement::RouteSource, routeSetting(Velocity, 71.9f));
    setRoute(1, QVPlexaElement::RouteMod, routeSetting(NoteOnModWheel, 71.9f));
    setRoute(1, QVPlexaElement::RouteDest, routeSetting(Cutoff, 15.9f));
    engine().bindRoutes(v, element());
    // The count reaches up to the last row in use, not the number of rows in use: row 1 is empty
    // but still counted, and it reads the zero word.
    EXPECT_EQ(v.routeCount, 2);
    EXPECT_EQ(v.routes[1].source, &v.velocity);
    EXPECT_EQ(v.routes[1].scale, &v.noteOnModWheel);
    EXPECT_EQ(v.routes[1].destination, &v.modulation[Cutoff]);
    EXPECT_EQ(v.routes[0].source, &v.zero);
}

TEST_F(VoiceTest, ARowChangedWhileTheVoiceSoundsIsBoundAgain)
{
    using namespace PlexaRoute;
    QVPlexaVoice& v = *voice;
    setRoute(0, QVPlexaElement::RouteSource, routeSetting(Key, 71.9f));
    setRoute(0, QVPlexaElement::RouteDest, routeSetting(DestPitch, 15.9f));
    engine().bindRoutes(v, element());
    // A marker value that is read back exactly below: a rebinding that rebuilt the untouched row
    // from scratch would lose it.
    v.routes[0].output = 0.7f;
    // A change of row 3 at the next block: row 1 keeps its memory.
    setRoute(2, QVPlexaElement::RouteSource, routeSetting(Velocity, 71.9f));
    setRoute(2, QVPlexaElement::RouteDest, routeSetting(Pan, 15.9f));
    // No bindRoutes() call here: rendering a block has to notice the change by itself.
    rig.render(64);
    EXPECT_EQ(v.routeCount, 3);
    EXPECT_EQ(v.routes[2].source, &v.velocity);
    EXPECT_EQ(v.routes[2].destination, &v.modulation[Pan]);
    EXPECT_EQ(v.routes[0].output, 0.7f);
    // The voice keeps the element's change count it was last bound at. Equal counts mean that its
    // routes match the rows again.
    EXPECT_EQ(v.routingSeen, element().routingChanges());
}

// The rows run in order within one tick, so row 2 already sees the output row 1 has just produced.
// If they ran in another order or on last tick's values, the pan would miss the 0.5.
TEST_F(VoiceTest, TheTickSetsTheBasesAndRunsTheRoutes)
{
    using namespace PlexaRoute;
    QVPlexaVoice& v = *voice;
    // Row 1: velocity to pitch at full depth (+1 per unit); row 2: the
    // output of row 1, plus 0.25 ("Add" at 10 a³), to the pan at depth 1.
    setRoute(0, QVPlexaElement::RouteSource, routeSetting(Velocity, 71.9f));
    setRoute(0, QVPlexaElement::RouteDest, routeSetting(DestPitch, 15.9f));
    setRoute(0, QVPlexaElement::RouteDepth, 1.0f);
    setRoute(1, QVPlexaElement::RouteSource, routeSetting(FirstRow, 71.9f));
    setRoute(1, QVPlexaElement::RouteMod, routeSetting(Add, 71.9f));
    // A setting x stands for a = 2x - 1. Here a is the cube root of 0.025, about 0.292, and 10 a³
    // gives the 0.25 that is added.
    setRoute(1, QVPlexaElement::RouteParam, 0.5f + 0.5f * std::cbrt(0.025f));
    setRoute(1, QVPlexaElement::RouteDest, routeSetting(Pan, 15.9f));
    setRoute(1, QVPlexaElement::RouteDepth, 1.0f);
    engine().bindRoutes(v, element());
    v.velocity = 0.5f;
    // Glide and target are equal, so the glide has nothing to move and the pitch base stays at
    // 0.1.
    v.glidePitch = 0.1f;
    v.glideTarget = 0.1f;
    v.pitchOffset = 0.2f;
    v.panBase = 0.3f;
    v.updateModulation(engine().random());
    EXPECT_NEAR(v.modulation[DestPitch], 0.1f + 0.2f + 0.5f, 1e-6f);
    // The finished pitch, routes included, is kept as the source that other rows can read.
    EXPECT_NEAR(v.lastPitch, 0.8f, 1e-6f);
    // The sum is 1.05: the word may go past 1, as the tick does not limit it.
    EXPECT_NEAR(v.modulation[Pan], 0.3f + 0.5f + 0.25f, 1e-5f);
    EXPECT_EQ(v.modulation[Amplitude], 1.0f);
    EXPECT_EQ(v.modulation[Lfo3Rate], 1.0f);

    // The note-on value runs the routes once and leaves them as they were.
    v.routes[1].output = 0.0f;
    setRoute(2, QVPlexaElement::RouteSource, routeSetting(Constant, 71.9f));
    setRoute(2, QVPlexaElement::RouteDest, routeSetting(OscillatorA, 15.9f));
    setRoute(2, QVPlexaElement::RouteDepth, 1.0f);
    // The render binds the new third row, as a row changed on a sounding voice is picked up at the
    // next block.
    rig.render(64);
    const float pan = v.modulation[Pan];
    // The base 0.25 plus the constant 1 that row 3 sends gives 1.25. Row 2's output and the pan
    // are compared afterwards, because this trial run must not leave its results behind for the
    // first real tick.
    EXPECT_NEAR(v.noteOnValue(0.25f, engine().random()), 1.25f, 1e-6f);
    EXPECT_EQ(v.routes[1].output, 0.0f);
    EXPECT_EQ(v.modulation[Pan], pan);
    EXPECT_NEAR(v.noteOnLevel(engine().random()), 1.0f, 1e-6f);
}

TEST_F(VoiceTest, LfoThreeFollowsItsRateAndDepthWords)
{
    QVPlexaVoice& v = *voice;
    K7Rand15& random = engine().random();
    // The triangle starts at 0 and rises by twice the running phase, so a rate of 0.1 brings it to
    // 0.2 after one tick.
    v.lfo3.start(0.0f, int(PlexaLfo::Wave::Triangle), 0.0f, random);
    v.lfo3Rate = 0.1f;
    v.lfoDepthBase = 0.5f;
    // LFO 3 uses the rate and depth words as the previous tick left them, so a change acts one
    // tick later. The depth base of 0.5 does not show yet, and the output is the full 0.2.
    v.updateModulation(random);
    // The first tick moves at the neutral rate and depth.
    EXPECT_NEAR(v.lfo3Output, 0.2f, 1e-6f);
    v.modulation[PlexaRoute::Lfo3Rate] = -3.0f;
    // The phase stays at 0.1 and the triangle at 0.2; only the depth of 0.5, now in its word,
    // halves it.
    v.updateModulation(random);
    EXPECT_NEAR(v.lfo3Output, 0.1f, 1e-6f) << "a negative rate factor stops the LFO, at half depth";
    // A factor of 50 is taken as 10: a whole half cycle, to the falling
    // segment's 0.6.
    v.modulation[PlexaRoute::Lfo3Rate] = 50.0f;
    v.updateModulation(random);
    // The phase goes from 0.1 by 0.1 × 10 to 1.1. The triangle peaks at 0.5 and falls by 2 per
    // unit, so it is at 1 - 2 × 0.6 = -0.2, and the depth halves that.
    EXPECT_NEAR(v.lfo3Output, 0.5f * -0.2f, 1e-5f);
}

// -- Envelopes --------------------------------------------------------------------------------------

/// Ticks until the envelope's stage number changes, and the seconds they
/// take.
template <class Envelope>
int ticksInStage(QVPlexaVoice& voice, const Envelope& envelope, K7Rand15& random, int limit = 200000)
{
    // The stage number is taken once at the start, and the tick that changes it is counted too. If
    // the stage never ends, the limit is returned, about 145 s at 44.1 kHz, and the caller's time
    // check fails instead of the test hanging.
    const int stage = envelope.stage;
    int ticks = 0;
    while (envelope.stage == stage && ticks < limit) {
        voice.updateModulation(random);
        ++ticks;
    }
    return ticks;
}

// The parameter is the sample rate. A tick is always 32 samples, so its length in seconds differs
// between the rates, while the stages must still take the same time.
class EnvelopeTest : public ::testing::TestWithParam<float>
{
protected:
    EnvelopeTest() : rig(1024, GetParam())
    {
        rig.startSource(source, 1, 60);
        voice = &engine().voice(engine().activeVoice(0).voice);
        voice->element = &engine().element(1);
        tick = 32.0f / GetParam();
    }
    QVPlexa& engine() { return *rig.engine; }
    void set(int index, float value)
    {
        engine().setParameter(2, index, value);
        rig.drain();
    }
    /// Whether `measured` seconds are within 1 % and one tick of `expected`.
    void expectTime(float measured, float expected, const char* what)
    {
        // Time is counted in whole ticks, so even an exact stage can be off by one, about 0.7 ms.
        // For short times that part outweighs the 1 %: 40 ms allows only 0.4 ms by percentage.
        EXPECT_NEAR(measured, expected, 0.01f * expected + tick) << what << " at " << GetParam() << " Hz";
    }

    EngineRig rig;
    ConstantSource source;
    QVPlexaVoice* voice = nullptr;
    float tick = 0.0f;
};

TEST_P(EnvelopeTest, TheAmplitudeStagesTakeTheirTimes)
{
    QVPlexaVoice& v = *voice;
    K7Rand15& random = engine().random();
    set(QVPlexaElement::Attack, 0.4f);    // 0.64 s
    set(QVPlexaElement::Decay, 0.55f);    // 1.61 s
    set(131, 0.6f);                       // a decay curve of e^-1.6
    set(QVPlexaElement::Sustain, 0.5f);
    set(QVPlexaElement::Release, 0.3f);   // 0.36 s
    // The attack rises to the peak, and the sustain is a share of it. With a peak of 1 the levels
    // below can be read directly as settings.
    v.ampEnvelope.peak = 1.0f;
    v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Attack);

    const int attack = ticksInStage(v, v.ampEnvelope, random);
    expectTime(float(attack) * tick, plexa::timeCurve(0.4f), "attack");
    // The stage field holds the running stage plus one, hence the + 1 in these checks.
    EXPECT_EQ(v.ampEnvelope.stage, QVPlexaVoice::Decay + 1);
    EXPECT_EQ(v.ampEnvelope.value, 1.0f);

    const int decay = ticksInStage(v, v.ampEnvelope, random);
    expectTime(float(decay) * tick, plexa::timeCurve(0.55f), "decay");
    EXPECT_EQ(v.ampEnvelope.stage, QVPlexaVoice::Sustain + 1);
    EXPECT_FLOAT_EQ(v.ampEnvelope.value, 0.5f);
    for (int i = 0; i < 100; ++i)
        v.updateModulation(random);
    EXPECT_FLOAT_EQ(v.ampEnvelope.value, 0.5f) << "the sustain holds";

    // The release falls to e^-3.45 of its start in its time.
    v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Release);
    EXPECT_EQ(v.endFlag, QVPlexaVoice::Released);
    int release = 0;
    // An exponential fall has no clear end, so the release time is measured to a threshold: 0.5 ×
    // e^-3.45 is about 0.016, some 3 % of where it began.
    while (v.ampEnvelope.value > 0.5f * std::exp(-3.45f) && release < 100000) {
        v.updateModulation(random);
        ++release;
    }
    expectTime(float(release) * tick, plexa::timeCurve(0.3f), "release");
}

// Times and levels alternate in the parameters: levels at 89, 91, 93 and 95, times at 90, 92 and
// 94. A level setting x stands for 2x - 1, so 0.25 means -0.5. Each time belongs to the segment
// that leads to the following level.
TEST_P(EnvelopeTest, TheModEnvelopeRunsThroughItsLevelsInItsTimes)
{
    QVPlexaVoice& v = *voice;
    K7Rand15& random = engine().random();
    const float times[3] = {0.3f, 0.5f, 0.45f};
    for (int i = 0; i < 3; ++i)
        set(90 + 2 * i, times[i]);
    set(89, 0.5f);   // level 1: 0
    set(91, 1.0f);   // level 2: +1
    set(93, 0.25f);  // level 3: -0.5
    set(95, 0.75f);  // sustain: +0.5
    // The first segment starts at level 1, which is 0 here.
    v.modEnvelope.value = 0.0f;
    v.envelopeStage(QVPlexaVoice::ModEnvelope, 0);
    const float levels[3] = {1.0f, -0.5f, 0.5f};
    for (int stage = 0; stage < 3; ++stage) {
        const int ticks = ticksInStage(v, v.modEnvelope, random);
        expectTime(float(ticks) * tick, plexa::timeCurve(times[stage]), "segment");
        EXPECT_FLOAT_EQ(v.modEnvelope.value, levels[stage]) << "stage " << stage;
    }
    // Stage 0 was entered as 1, and three finished segments bring the field to 4.
    EXPECT_EQ(v.modEnvelope.stage, 4) << "holding the sustain";
}

TEST_P(EnvelopeTest, ASustainOf099SkipsTheDecay)
{
    QVPlexaVoice& v = *voice;
    K7Rand15& random = engine().random();
    set(QVPlexaElement::Attack, 0.1f);
    set(QVPlexaElement::Sustain, 1.0f);
    v.ampEnvelope.peak = 0.8f;
    v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Attack);
    ticksInStage(v, v.ampEnvelope, random);
    EXPECT_EQ(v.ampEnvelope.stage, QVPlexaVoice::Sustain + 1);
    // A full setting acts as 0.99, and it scales the peak: 0.8 × 0.99 = 0.792. The attack goes
    // straight to this value without a decay stage between.
    EXPECT_FLOAT_EQ(v.ampEnvelope.value, 0.8f * 0.99f);
}

TEST_P(EnvelopeTest, AReleaseUnderAMicrosecondLandsInOneTick)
{
    QVPlexaVoice& v = *voice;
    K7Rand15& random = engine().random();
    set(QVPlexaElement::Release, 0.0f);
    set(QVPlexaElement::FilterRelease, 0.0f);
    v.ampEnvelope.value = 0.7f;
    v.filterEnvelope.value = 0.4f;
    v.envelopeStage(QVPlexaVoice::AmpEnvelope, QVPlexaVoice::Release);
    v.envelopeStage(QVPlexaVoice::FilterEnvelope, QVPlexaVoice::Release);
    v.updateModulation(random);
    // The fall ends on a floor of 1e-10, not on zero, and in one tick it is reached exactly,
    // whatever level the release began at.
    EXPECT_EQ(v.ampEnvelope.value, 1e-10f);
    EXPECT_EQ(v.filterEnvelope.value, 1e-10f);
}

TEST_P(EnvelopeTest, AMutedVoiceFadesInItsMuteTime)
{
    QVPlexaVoice& v = *voice;
    K7Rand15& random = engine().random();
    set(124, 0.2f);  // 40 ms
    v.ampEnvelope.value = 1.0f;
    v.muteFade();
    EXPECT_EQ(v.endFlag, QVPlexaVoice::Faded);
    int ticks = 0;
    // As with the release, the fade time runs to e^-3.45 of the start, about 0.032. At 44.1 kHz
    // the 40 ms are about 55 ticks.
    while (v.ampEnvelope.value > std::exp(-3.45f) && ticks < 10000) {
        v.updateModulation(random);
        ++ticks;
    }
    expectTime(float(ticks) * tick, 0.04f, "mute fade");
}

INSTANTIATE_TEST_SUITE_P(Rates, EnvelopeTest, ::testing::Values(44100.0f, 48000.0f));

// -- The patch LFOs and the engine's random numbers ---------------------------------------------------

std::vector<float> controlBufferAfterBlocks(uint32_t seed)
{
    EngineRig rig;
    // The seed is set before the note starts, so that random numbers drawn at the start follow it
    // as well.
    rig.engine->seedRandom(seed);
    ConstantSource source;
    rig.startSource(source);
    // LFO 1 samples and holds random values at a fast rate.
    rig.engine->setParameter(0, PlexaGlobal::Lfo1Wave, routeSetting(6, 15.9f));
    rig.engine->setParameter(0, PlexaGlobal::Lfo1Rate, 1.0f);
    std::vector<float> values;
    for (int block = 0; block < 40; ++block) {
        rig.render(256);
        const float* buffer = rig.engine->controlBuffer();
        // 256 frames are 8 ticks, and the buffer holds one pair more, so each block gives 18
        // floats and 40 blocks 720. Each pair is LFO 1, then LFO 2.
        values.insert(values.end(), buffer, buffer + 2 * (256 / 32 + 1));
    }
    return values;
}

TEST(PlexaRandomTest, EnginesSeededAlikeDrawAlike)
{
    const std::vector<float> first = controlBufferAfterBlocks(1234);
    EXPECT_EQ(controlBufferAfterBlocks(1234), first);
    EXPECT_NE(controlBufferAfterBlocks(99), first);
    // The values are held, sampled anew each half cycle, within -1..1.
    float low = 0.0f, high = 0.0f;
    // Steps of two pick LFO 1 out of the pairs.
    for (size_t i = 0; i < first.size(); i += 2) {
        low = std::min(low, first[i]);
        high = std::max(high, first[i]);
    }
    // Extremes starting at 0 would also satisfy the range check if the LFO were silent; these two
    // show that it really swings both ways.
    EXPECT_LT(low, -0.1f);
    EXPECT_GT(high, 0.1f);
    EXPECT_GE(low, -1.0f);
    EXPECT_LE(high, 1.0f);
}

TEST(PlexaRandomTest, ThePatchLfosFillOnePairPerTickAndOneMore)
{
    EngineRig rig;
    ConstantSource source;
    rig.startSource(source);
    // LFO 1 a sine at a quarter cycle per tick, LFO 2 off.
    QVPlexa& engine = *rig.engine;
    engine.setParameter(0, PlexaGlobal::Lfo1Wave, routeSetting(2, 15.9f));
    // The expected sines below are unscaled although this depth is 0, so the buffer carries the
    // LFO before any depth.
    engine.setParameter(0, PlexaGlobal::Lfo1Depth, 0.0f);
    engine.setParameter(0, PlexaGlobal::Lfo2Wave, 0.0f);
    // 64 frames are two ticks: pairs at 0 and 2, and the extra one at 4.
    rig.render(64);
    const float* buffer = engine.controlBuffer();
    const float rate = engine.globals().lfo[0].rate;
    // The rate is in half cycles per tick, so the phase after the first tick is the rate itself.
    EXPECT_NEAR(buffer[0], std::sin(kPi * rate), 1e-5f);
    EXPECT_NEAR(buffer[2], std::sin(2.0f * kPi * rate), 1e-5f);
    EXPECT_EQ(buffer[4], buffer[2]) << "the last pair once more";
    EXPECT_EQ(buffer[1], 0.0f);
}

// A draw n from 0 to 32767 becomes n / 32768 or n / 16384 - 1, so 0 and -1 can occur but 1 cannot.
// With 200000 draws for each form, a value comes up about six times on average, enough to meet
// both ends, and the fixed seed makes the outcome repeatable.
TEST(PlexaRandomTest, TheDrawsAreFifteenBitOnes)
{
    K7Rand15 random(5);
    float low01 = 1.0f, high01 = 0.0f, low = 1.0f, high = -1.0f;
    for (int i = 0; i < 200000; ++i) {
        const float u = plexa::random01(random);
        const float b = plexa::randomBipolar(random);
        low01 = std::min(low01, u);
        high01 = std::max(high01, u);
        low = std::min(low, b);
        high = std::max(high, b);
    }
    EXPECT_EQ(low01, 0.0f);
    EXPECT_EQ(high01, 32767.0f / 32768.0f);
    EXPECT_EQ(low, -1.0f);
    EXPECT_EQ(high, 32767.0f / 16384.0f - 1.0f);
}

// -- Value functions ----------------------------------------------------------------------------------

TEST(PlexaValuesTest, TheCoefficientsAndCountsMatchTheirDefinitions)
{
    EXPECT_FLOAT_EQ(plexa::onePoleCoefficient(1.0f, 0.01f), 1.0f - std::exp(-0.0345f));
    // Times below a microsecond, zero and NaN all give a coefficient of 1, a full step in one
    // tick, so no infinite or NaN value can get into a filter's memory.
    EXPECT_EQ(plexa::onePoleCoefficient(1e-7f, 0.01f), 1.0f);
    EXPECT_EQ(plexa::onePoleCoefficient(0.0f, 0.01f), 1.0f);
    EXPECT_EQ(plexa::onePoleCoefficient(std::nanf(""), 0.01f), 1.0f);
    EXPECT_EQ(plexa::halfStepCount(0.0f), 0.0f);
    EXPECT_EQ(plexa::halfStepCount(0.25f), 3.0f);
    EXPECT_EQ(plexa::halfStepCount(0.5f), 6.0f);
    EXPECT_EQ(plexa::halfStepCount(1.0f), 32.0f);
    EXPECT_EQ(plexa::beatLength(1.0f), 16.0f);

    char text[plexa::TextSize];
    plexa::levelText(0.005f, text, sizeof text);
    EXPECT_STREQ(text, "-oo");
    plexa::levelText(1.0f, text, sizeof text);
    EXPECT_STREQ(text, "+12.0 dB");
    // The same setting is shown as a time or a note length depending on the second argument: 0
    // gives seconds, 4 a fraction of a bar.
    plexa::lfoRateText(0.25f, 0, text, sizeof text);
    EXPECT_STREQ(text, "5.48 sec");
    plexa::lfoRateText(1.0f, 4, text, sizeof text);
    EXPECT_STREQ(text, "1/64");
}

} // namespace
