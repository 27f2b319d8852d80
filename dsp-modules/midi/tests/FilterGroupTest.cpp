// The filter group: conditions with soft edges, the four trigger moments,
// release notes that decay with the time a key was held, transposition,
// the output stage, the import of a patch's zones, and the edges of its
// bands (fades of no width).
#include "ProcessorTestSupport.h"

#include "processors/FilterGroup.h"

#include "K7EngineTest/K7PatchTestParts.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7PatchParameters.h"

#include <cmath>
#include <thread>

namespace filtergrouptest {

using namespace proctest;
using FG = FilterGroup;

// Runs a FilterGroup module inside a MidiRig and judges it by the notes it sends on, the levels it
// reports and the audio it puts out. The note tests share the Group helper and repeat for several
// block sizes: they set conditions, run a block, send MIDI and read the capture, which keeps
// growing until a test clears it. ToneGroup nests a part with a constant tone so that output gain
// and routing can be measured. The import tests hand over a second rig's patch by pointer and read
// the resulting parameters after later blocks.
constexpr int kA = 0;
constexpr int kB = 1;
constexpr int kC = 2;

// Turns a condition index and a row of that condition into the flat parameter number that
// setParameter and getParameter take.
int row(int condition, FG::ConditionRow r)
{
    return FG::conditionParameter(condition, r);
}

// A group with filtering on and the given trigger; conditions B and C off
// unless a test sets them.
struct Group
{
    // Condition A is left as the module starts it, so a test that filters by another condition has
    // to switch A off itself. The rig is built by its member initializer before this body runs,
    // which is why m() can be used here.
    explicit Group(int block, FG::Trigger trigger = FG::Trigger::NoteOn) : block(block)
    {
        // A new module starts with filtering off and would otherwise let engine notes through
        // without asking the conditions.
        m().setParameter(FG::Filtering, 1.0f);
        setStep(m(), FG::SendNoteOn, int(trigger));
        m().setParameter(row(kB, FG::Active), 0.0f);
        m().setParameter(row(kC, FG::Active), 0.0f);
    }
    qvDSP& m() { return rig.module(); }
    FG& group() { return *rig.as<FG>(); }
    // Bounds and fades are fractions of the quantity's full range, so key 60 is written 60/127. A
    // fade is a width measured inwards from its bound: a high bound of 1.0 with a fade of 0.5
    // starts to fall at the middle. With the default width of 0 the edge is a step.
    void condition(int c, filtergroup::Quantity q, float low, float high, float fadeLow = 0.0f, float fadeHigh = 0.0f)
    {
        setStep(m(), row(c, FG::Type), int(q));
        m().setParameter(row(c, FG::Active), 1.0f);
        m().setParameter(row(c, FG::RangeLow), low);
        m().setParameter(row(c, FG::RangeHigh), high);
        m().setParameter(row(c, FG::FadeLow), fadeLow);
        m().setParameter(row(c, FG::FadeHigh), fadeHigh);
    }
    void play(int frames) { rig.run(frames, block); }
    // Reading does not consume the capture, so repeated calls return the same notes plus newer
    // ones. Tests that need only the latest notes clear the capture first.
    std::vector<K7NoteHead> notes() const { return notesOf(rig.capture()); }

    int block;
    MidiRig rig{"FilterGroup"};
};

// The parameter is the block size, so that results which depend on block boundaries are checked at
// more than one size.
class FilterGroupTable : public ::testing::TestWithParam<int>
{
};

TEST_P(FilterGroupTable, AKeyBandPassesItsKeysAtFullGainAndBlocksTheRest)
{
    Group g(GetParam());
    g.condition(kA, filtergroup::Quantity::Key, 60.0f / 127.0f, 72.0f / 127.0f);
    g.play(g.block);
    // Keys 59 and 73 lie one step outside the band and 60 and 72 exactly on its bounds, which
    // shows that both bounds belong to it.
    for (int key : {59, 60, 66, 72, 73})
        g.rig.noteOn(key, 100);
    const std::vector<K7NoteHead> notes = g.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].key, 60);
    EXPECT_EQ(notes[1].key, 66);
    EXPECT_EQ(notes[2].key, 72);
    for (const K7NoteHead& n : notes) {
        EXPECT_FLOAT_EQ(n.gain, 1.0f);
        EXPECT_EQ(n.velocity, 100);
        // Zero here marks an ordinary note that its key's note-off ends, in contrast to the
        // release notes tested further down.
        EXPECT_EQ(n.oneShot, 0);
    }
}

TEST_P(FilterGroupTable, AVelocityFadeScalesTheGainOfLoudNotes)
{
    // Falling-fade start 64: velocity 100 is 27/63 of the way back down.
    Group g(GetParam());
    g.m().setParameter(row(kA, FG::Active), 0.0f);
    // The fall runs from 1.0 - 0.5 of the range, velocity 64, to 127, so velocity 100 gets (127 -
    // 100) / (127 - 64) = 0.43, while 64 still has full gain.
    g.condition(kB, filtergroup::Quantity::Velocity, 0.0f, 1.0f, 0.0f, 0.5f);
    g.play(g.block);
    g.rig.noteOn(60, 100);
    g.rig.noteOn(62, 64);
    const std::vector<K7NoteHead> notes = g.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NEAR(notes[0].gain, 27.0f / 63.0f, 1e-6);
    EXPECT_NEAR(notes[0].gain, 0.43f, 0.005f);
    EXPECT_FLOAT_EQ(notes[1].gain, 1.0f);
}

// A low bound above the high one turns the band inside out. 0.6 x 127 rounds to 76 and 0.4 x 127
// to 51; keys 52 to 75 are blocked, and the two bounds themselves still pass.
TEST_P(FilterGroupTable, AnInvertedBandExcludesWhatLiesBetweenItsBounds)
{
    Group g(GetParam());
    g.condition(kA, filtergroup::Quantity::Key, 0.6f, 0.4f); // keys 76 and 51
    g.play(g.block);
    for (int key : {50, 51, 52, 63, 75, 76, 90})
        g.rig.noteOn(key);
    std::vector<int> passed;
    for (const K7NoteHead& n : g.notes())
        passed.push_back(n.key);
    EXPECT_EQ(passed, (std::vector<int>{50, 51, 76, 90}));
}

TEST_P(FilterGroupTable, FadesOfNoWidthAreStepsAndGiveNoNaN)
{
    // Velocity band 64..76 whose fall begins at 6: the fades overlap, and
    // at velocity 64 the rising fade has no width (0, or 1e-9 which no
    // velocity step can resolve).
    for (float fadeLow : {0.0f, 1e-9f}) {
        Group g(GetParam());
        g.m().setParameter(row(kA, FG::Active), 0.0f);
        // The bounds are 0.5 and 0.6 of 127, rounded to 64 and 76, and the fall begins at 0.6 -
        // 0.55 = 0.05, or 6, below the low bound. A fade of no width would divide by zero if its
        // level were worked out as a plain slope.
        g.condition(kB, filtergroup::Quantity::Velocity, 0.5f, 0.6f, fadeLow, 0.55f);
        g.play(g.block);
        g.rig.noteOn(60, 64);
        g.rig.noteOn(61, 70);
        // Velocity 90 is above the band, so only two of the three strikes may come through.
        g.rig.noteOn(62, 90);
        const std::vector<K7NoteHead> notes = g.notes();
        ASSERT_EQ(notes.size(), 2u) << "fade " << fadeLow;
        EXPECT_EQ(notes[0].key, 60);
        EXPECT_EQ(notes[0].gain, 1.0f) << "the edge of a step belongs to the band";
        EXPECT_EQ(notes[1].key, 61);
        // The gain of velocity 70, inside the overlap, is not pinned to a value; it only has to be
        // finite, above 0 and at most 1.
        for (const K7NoteHead& n : notes)
            EXPECT_TRUE(std::isfinite(n.gain) && n.gain > 0.0f && n.gain <= 1.0f) << n.gain;
        EXPECT_TRUE(std::isfinite(g.group().conditionLevel(kB)));
    }
}

struct ReleaseRow
{
    const char* name;
    float keytrack;
    int key;
    float gain;
    int velocity;
};

// The hold equals the level decay, which leaves a gain of 0.2, and is half the velocity decay,
// which leaves 100 x (1 - 2/4) = 50. With full keytrack, key 72 is an octave above 60 and ages
// twice as fast: 0.2 x 0.2 = 0.04 and 100 x (1 - 4/4) = 0. Key 60 is the centre of the tracking,
// so its row does not change.
TEST_P(FilterGroupTable, ReleaseNotesDecayWithTheTimeTheKeyWasHeld)
{
    // Level decay 2 s, velocity decay 4 s, a key of velocity 100 held 2 s.
    const ReleaseRow rows[] = {
        {"no keytrack", 0.0f, 60, 0.2f, 50},
        {"full keytrack, key 60", 1.0f, 60, 0.2f, 50},
        {"full keytrack, key 72 decays twice as fast", 1.0f, 72, 0.04f, 0},
    };
    for (const ReleaseRow& r : rows) {
        Group g(GetParam(), FG::Trigger::NoteOff);
        // The full key range lets any key through, so that only the hold time shapes the result.
        g.condition(kA, filtergroup::Quantity::Key, 0.0f, 1.0f);
        g.m().setParameter(FG::HoldTimeToLevel, float(std::log(200.0) / std::log(10000.0)));
        g.m().setParameter(FG::HoldTimeToVelocity, float(std::log(400.0) / std::log(10000.0)));
        g.m().setParameter(FG::HoldTimeKeytrack, r.keytrack);
        g.play(g.block);
        g.rig.noteOn(r.key, 100);
        EXPECT_TRUE(g.notes().empty()) << r.name << ": Note Off mode plays nothing at the strike";
        // Two seconds at 44100 Hz, counted in frames so that the hold is the same for any block
        // size.
        g.play(2 * 44100);
        g.rig.noteOff(r.key);
        const std::vector<K7NoteHead> notes = g.notes();
        ASSERT_EQ(notes.size(), 1u) << r.name;
        EXPECT_EQ(notes[0].key, r.key) << r.name;
        EXPECT_NEAR(notes[0].gain, r.gain, 1e-4) << r.name;
        EXPECT_EQ(notes[0].velocity, r.velocity) << r.name;
        EXPECT_EQ(notes[0].oneShot, 1) << r.name << ": a release note has no note-off";
    }
}

TEST_P(FilterGroupTable, ReleasesWaitForThePedalAndComeMostRecentFirst)
{
    Group g(GetParam(), FG::Trigger::NoteOff);
    g.condition(kA, filtergroup::Quantity::Key, 0.0f, 1.0f);
    g.play(g.block);
    for (int key : {60, 64, 67})
        g.rig.noteOn(key);
    // Controller 64 is the sustain pedal. While it is down the note-offs are only remembered;
    // lifting it makes the release notes at once, in the reverse of the order in which the keys
    // were struck and let go.
    g.rig.midi(0xB0, 64, 127);
    for (int key : {60, 64, 67})
        g.rig.noteOff(key);
    g.play(g.block);
    EXPECT_TRUE(g.notes().empty());
    g.rig.midi(0xB0, 64, 0);
    std::vector<int> keys;
    for (const K7NoteHead& n : g.notes())
        keys.push_back(n.key);
    EXPECT_EQ(keys, (std::vector<int>{67, 64, 60}));
}

TEST_P(FilterGroupTable, AKeyTheGroupNeverStruckMakesNoReleaseNote)
{
    // A soft note is kept out by the velocity band; a loud one after it
    // opens the band again, but the soft key's release is not the group's.
    Group g(GetParam(), FG::Trigger::NoteOff);
    g.m().setParameter(row(kA, FG::Active), 0.0f);
    // The band starts at 0.5 x 127, rounded to 64, so velocity 30 is kept out and 100 gets in.
    g.condition(kB, filtergroup::Quantity::Velocity, 0.5f, 1.0f);
    g.play(g.block);
    g.rig.noteOn(62, 30);
    g.rig.noteOn(64, 100);
    g.play(g.block);
    g.rig.noteOff(62);
    EXPECT_TRUE(g.notes().empty());
    g.rig.noteOff(64);
    ASSERT_EQ(g.notes().size(), 1u);
    EXPECT_EQ(g.notes()[0].key, 64);
    // The velocity has already lost a little over the block the key was held, and the loss depends
    // on the block size, hence a lower limit instead of an exact value.
    EXPECT_GE(g.notes()[0].velocity, 95) << "its own velocity, decayed for a block";
}

TEST_P(FilterGroupTable, KeyUpModeDropsReleasesOfKeysItNeverStruck)
{
    Group g(GetParam(), FG::Trigger::KeyUp);
    g.condition(kA, filtergroup::Quantity::Key, 60.0f / 127.0f, 1.0f);
    g.play(g.block);
    g.rig.noteOn(50);
    g.rig.noteOn(70);
    const K7EngineEvent off50(0x80, 50, 0);
    const K7EngineEvent off70(0x80, 70, 0);
    // The return value tells the two releases apart: the band starts at key 60, so key 50 was
    // never struck by the group and its note-off is refused, while that of key 70 is taken.
    EXPECT_FALSE(g.m().receiveMidi(off50.bytes));
    EXPECT_TRUE(g.m().receiveMidi(off70.bytes));
    const std::vector<K7NoteHead> notes = g.notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].key, 70);
}

// The trigger is the change of condition A from false to true, not its state. Keys struck while
// the wheel is below the band stay silent but remembered, and each entry strikes them again in the
// order they were played.
TEST_P(FilterGroupTable, ConditionATrueStrikesTheHeldNotesOncePerEntryIntoTheBand)
{
    Group g(GetParam(), FG::Trigger::ConditionATrue);
    g.condition(kA, filtergroup::Quantity::ModWheel, 0.5f, 1.0f);
    g.play(g.block);
    // The band starts at 64, so a wheel at 40 keeps condition A false while the two keys go down.
    g.rig.midi(0xB0, 1, 40);
    g.rig.noteOn(60);
    g.rig.noteOn(64);
    EXPECT_TRUE(g.notes().empty());
    const auto strikesAfter = [&](int wheel) {
        // Clearing first makes each answer hold only the strikes caused by this wheel move.
        g.rig.capture().clear();
        g.rig.midi(0xB0, 1, uint8_t(wheel));
        g.play(g.block);
        std::vector<int> keys;
        for (const K7NoteHead& n : g.notes())
            keys.push_back(n.key);
        return keys;
    };
    EXPECT_EQ(strikesAfter(100), (std::vector<int>{60, 64}));
    EXPECT_EQ(strikesAfter(110), std::vector<int>{}) << "still in the band";
    EXPECT_EQ(strikesAfter(20), std::vector<int>{});
    EXPECT_EQ(strikesAfter(90), (std::vector<int>{60, 64})) << "entered again";
}

TEST_P(FilterGroupTable, OctaveAndSemiTransposeWhatTheGroupMakesAndPassesOn)
{
    Group g(GetParam());
    g.m().setParameter(row(kA, FG::Active), 0.0f);
    setStep(g.m(), FG::Octave, 2);
    setStep(g.m(), FG::Transpose, -3);
    g.play(g.block);
    g.rig.noteOn(60);
    ASSERT_EQ(g.notes().size(), 1u);
    // Two octaves up and three semitones down: 2 x 12 - 3 = 21. No condition is active here, and
    // the note still passes.
    EXPECT_EQ(g.notes()[0].keyOffset, 21);

    // Filtering off: engine notes pass with the transposition, raw note-ons
    // as they came.
    g.rig.capture().clear();
    g.m().setParameter(FG::Filtering, 0.0f);
    // The engine note already carries an offset of 5, and the group's 21 is added to it, not put
    // in its place: 5 + 21 = 26. No block runs after filtering is switched off, so the change has
    // to act on the very next event.
    const K7EngineEvent note = engineNote(62, 90, 5);
    EXPECT_TRUE(g.m().receiveMidi(note.bytes));
    const K7EngineEvent raw(0x90, 64, 90);
    EXPECT_TRUE(g.m().receiveMidi(raw.bytes));
    const std::vector<Captured>& events = g.rig.capture().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(noteOf(events[0]).keyOffset, 26);
    EXPECT_EQ(std::vector<uint8_t>(events[1].bytes, events[1].bytes + 3), (std::vector<uint8_t>{0x90, 64, 90}));
}

TEST_P(FilterGroupTable, AllNotesOffForgetsTheNotesItWouldRelease)
{
    Group g(GetParam(), FG::Trigger::NoteOff);
    g.condition(kA, filtergroup::Quantity::Key, 0.0f, 1.0f);
    g.play(g.block);
    g.rig.noteOn(60);
    g.rig.noteOn(64);
    EXPECT_EQ(g.group().trackedCount(), 2);
    // Controller 123 is all notes off. The tracked notes must go with it, or the later note-off of
    // key 60 would sound a release for a note that has already ended.
    g.rig.midi(0xB0, 123, 0);
    EXPECT_EQ(g.group().trackedCount(), 0);
    g.rig.noteOff(60);
    EXPECT_TRUE(g.notes().empty()) << "no release note for a note all notes off ended";
}

TEST_P(FilterGroupTable, AKeyswitchConditionFollowsThePatchsKeyswitch)
{
    Group g(GetParam());
    g.condition(kA, filtergroup::Quantity::Keyswitch, 0.5f, 1.0f); // 16..32
    // The keyswitch is written straight into the patch's state, without a MIDI event, so the group
    // can only notice it while running a block.
    K7PatchState& state = *g.rig.patch().patchState();
    state.currentKeyswitch = 20;
    g.play(g.block);
    EXPECT_FLOAT_EQ(g.group().conditionLevel(kA), 1.0f);
    state.currentKeyswitch = 5;
    g.play(g.block);
    EXPECT_FLOAT_EQ(g.group().conditionLevel(kA), 0.0f);
    // No keyswitch: no event, so the level stays until the next one.
    state.currentKeyswitch = -1;
    g.play(g.block);
    EXPECT_FLOAT_EQ(g.group().conditionLevel(kA), 0.0f);
    // A playing-speed condition asks every block: no keyswitch is level 1.
    g.condition(kB, filtergroup::Quantity::PlayingSpeed, 0.0f, 1.0f);
    g.play(g.block);
    EXPECT_FLOAT_EQ(g.group().conditionLevel(kA), 1.0f);
}

// The data is three floats, 12 bytes, one for each condition. A value of -1 means that nothing has
// been measured yet, which stays true for the inactive condition C. Key 127 and velocity 127 both
// report 127/127 = 1.
TEST_P(FilterGroupTable, TheCurrentValuesAreReportedPerCondition)
{
    Group g(GetParam());
    g.condition(kA, filtergroup::Quantity::Key, 0.0f, 1.0f);
    g.condition(kB, filtergroup::Quantity::Velocity, 0.0f, 1.0f);
    int length = 0;
    const auto* values = static_cast<const float*>(g.m().getData(FG::CurrentValuesData, length));
    ASSERT_EQ(length, 12);
    EXPECT_FLOAT_EQ(values[0], -1.0f);
    g.play(g.block);
    g.rig.noteOn(127, 127);
    values = static_cast<const float*>(g.m().getData(FG::CurrentValuesData, length));
    EXPECT_FLOAT_EQ(values[0], 1.0f);
    EXPECT_FLOAT_EQ(values[1], 1.0f);
    EXPECT_FLOAT_EQ(values[2], -1.0f);
}

// Without this line the TEST_P cases above would not run at all; it repeats each of them for the
// sizes that blockSizes() returns.
INSTANTIATE_TEST_SUITE_P(Blocks, FilterGroupTable, ::testing::ValuesIn(blockSizes()));

// ---------------------------------------------------------------------------
// Audio: the output stage over a tone part.

struct ToneGroup
{
    ToneGroup()
    {
        // The test part types have to be registered before nestMore can create a TestTone by name.
        k7test::registerTestParts();
        nestMore(rig, {"TestTone"});
        // The new parts fade in first.
        rig.run(44100, 1024);
    }
    MidiRig rig{"FilterGroup"};
    /// The tone part adds its Level (0.5 by default) to both channels.
    float tone() const { return rig.patch().partModule(2)->getParameter(0); }
};

TEST(FilterGroupOutput, LevelScalesTheNestedPartsAudioFourfoldAtTheTop)
{
    // The patch's own level is unity within 0.03 %.
    for (float level : {0.5f, 1.0f}) {
        ToneGroup g;
        g.rig.module().setParameter(FG::Level, level);
        g.rig.process(64);
        // The gain is four times the square of the level: 0.5 gives 1 and 1.0 gives 4, so with the
        // tone at its default of 0.5 the output settles at 0.5 and 2.0.
        const float expected = 4.0f * level * level;
        // The target is set after a single block, while the audible gain is still moving. The
        // target is therefore checked here and the samples only after another half second.
        EXPECT_FLOAT_EQ(g.rig.as<FG>()->sendAndOutput().targetOutputGain(K7SendAndOutput::Centre), expected);
        // The gain glides there within a few 1/32 s.
        g.rig.run(22050, 64);
        EXPECT_NEAR(g.rig.output(0)[10], expected * g.tone(), 1e-3 * expected) << "level " << level;
        EXPECT_NEAR(g.rig.output(1)[63], expected * g.tone(), 1e-3 * expected) << "level " << level;
    }
}

TEST(FilterGroupOutput, ThePatchOutputClearsTheCallersSilentFlagAnOutputBusDoesNot)
{
    for (int bus : {0, 1}) {
        ToneGroup g;
        setStep(g.rig.module(), FG::OutputBus, bus);
        g.rig.process(64);
        std::vector<float> left(64, 0.0f), right(64, 0.0f);
        float* buffers[8] = {left.data(), right.data()};
        // The caller claims silence both ways. A group that writes into the caller's buffers has
        // to take back the output claim, or its sound could be skipped as silent.
        unsigned flags = qelPlugin::InputSilent | qelPlugin::OutputSilent;
        float* device[2] = {left.data(), right.data()};
        std::vector<float> out0(64, 0.0f), out1(64, 0.0f);
        device[0] = out0.data();
        device[1] = out1.data();
        // The module is processed directly, not through the rig, so the test itself has to open
        // and close the stream block around it. The device buffers given here are where output bus
        // 1 ends up.
        g.rig.streams().beginBlock(device, 64, 0);
        g.rig.module().process(buffers, buffers, 64, &flags, 0);
        g.rig.streams().endBlock(64, 0);
        const float sound = g.tone();
        if (bus == 0) {
            EXPECT_FALSE(flags & qelPlugin::OutputSilent) << "\"Patch\": the caller's buffers hold the sound";
            EXPECT_NEAR(left[20], sound, 1e-6);
            EXPECT_NEAR(out0[20], 0.0f, 1e-6);
        } else {
            EXPECT_TRUE(flags & qelPlugin::OutputSilent) << "\"Out 1\": the caller's flags stay";
            EXPECT_NEAR(left[20], 0.0f, 1e-6);
            EXPECT_NEAR(out0[20], sound, 1e-3);
        }
    }
}

// ---------------------------------------------------------------------------
// Import of a patch's settings, and the rows per instance.

TEST(FilterGroupImport, APatchsZonesBecomeConditionsAtTheNextBlock)
{
    MidiRig rig("FilterGroup");
    MidiRig source("TestMidiPart");
    using namespace K7PatchParameter;
    source.patch().setParameter(KeyLow, 0.25f);
    source.patch().setParameter(KeyLowFade, 0.05f);
    source.patch().setParameter(KeyHigh, 0.75f);
    source.patch().setParameter(KeyHighFade, 0.1f);
    const FG::ImportSource message{&source.patch()};
    ASSERT_TRUE(rig.module().setData(FG::ImportData, &message, int(sizeof message)));
    // setData only accepts the request. The parameters are read after two blocks, because what an
    // import sets reaches the module with a following block.
    rig.process(64);
    rig.process(64);
    qvDSP& m = rig.module();
    EXPECT_EQ(m.getParameter(FG::Filtering), 1.0f);
    EXPECT_EQ(m.getParameter(row(kA, FG::Active)), 1.0f);
    EXPECT_EQ(m.getParameter(row(kA, FG::Type)), 0.0f);
    EXPECT_FLOAT_EQ(m.getParameter(row(kA, FG::RangeLow)), 0.25f);
    EXPECT_FLOAT_EQ(m.getParameter(row(kA, FG::FadeLow)), 0.05f);
    EXPECT_FLOAT_EQ(m.getParameter(row(kA, FG::RangeHigh)), 0.75f);
    EXPECT_FLOAT_EQ(m.getParameter(row(kA, FG::FadeHigh)), 0.1f);
    EXPECT_EQ(m.getParameter(row(kB, FG::Active)), 0.0f) << "the whole velocity range: no condition";
    EXPECT_EQ(m.getParameter(FG::OutputBus), 0.0f) << "the group's audio goes to its patch";
    EXPECT_FLOAT_EQ(m.getParameter(FG::Level), source.patch().getParameter(Level));
}

TEST(FilterGroupImport, OnlyAPatchHandedOverInProcessIsTaken)
{
    MidiRig rig("FilterGroup");
    MidiRig other("TestMidiPart");
    // Another kind of module, row bytes, a message of another length.
    const FG::ImportSource notAPatch{&other.module()};
    EXPECT_FALSE(rig.module().setData(FG::ImportData, &notAPatch, int(sizeof notAPatch)));
    const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_FALSE(rig.module().setData(FG::ImportData, bytes, int(sizeof bytes)));
    EXPECT_FALSE(rig.module().setData(int(qvFourCC("reci")), bytes, 4));
    EXPECT_FALSE(rig.module().setData(FG::ImportData, nullptr, int(sizeof(FG::ImportSource))));
    // A block runs before the check so that a request wrongly kept by one of the refused calls
    // would have had its chance to act.
    rig.process(64);
    EXPECT_EQ(rig.module().getParameter(FG::Filtering), 0.0f);
}

TEST(FilterGroupImport, ImportsMadeWhileABlockRunsArriveWholeTheNewestFirst)
{
    MidiRig rig("FilterGroup");
    rig.process(64);
    MidiRig first("TestMidiPart");
    MidiRig second("TestMidiPart");
    using namespace K7PatchParameter;
    first.patch().setParameter(KeyLow, 0.1f);
    second.patch().setParameter(KeyLow, 0.3f);
    second.patch().setParameter(VelLow, 0.2f);
    // Both imports are made while one block is held, so they wait together. The low key bound of
    // 0.3 and the low velocity bound of 0.2 both belong to the second patch; 0.1 would mean that
    // the older import had won.
    whileABlockIsHeld(rig, 64, [&] {
        for (MidiRig* source : {&first, &second}) {
            const FG::ImportSource message{&source->patch()};
            ASSERT_TRUE(rig.module().setData(FG::ImportData, &message, int(sizeof message)));
        }
    });
    // The parameters the import set reach the module with the next block.
    std::thread audio([&] { rig.process(64); });
    audio.join();
    EXPECT_FLOAT_EQ(rig.module().getParameter(row(kA, FG::RangeLow)), 0.3f);
    EXPECT_FLOAT_EQ(rig.module().getParameter(row(kB, FG::RangeLow)), 0.2f);
    EXPECT_EQ(rig.module().getParameter(row(kB, FG::Active)), 1.0f);
}

TEST(FilterGroupRows, EachGroupShowsItsOwnConditionsBounds)
{
    MidiRig first("FilterGroup");
    MidiRig second("FilterGroup");
    // Only the first group's condition A changes its quantity. If the two modules shared one set
    // of rows, the second would then show its key bound as seconds.
    setStep(first.module(), row(kA, FG::Type), int(filtergroup::Quantity::PlayingSpeed));
    const ParameterDescriptor* a = first.module().getParameterDescriptor(row(kA, FG::RangeLow));
    const ParameterDescriptor* b = second.module().getParameterDescriptor(row(kA, FG::RangeLow));
    ASSERT_NE(a, b);
    char text[qvParameterType::TextSize];
    a->type->formatWithUnit(text, 0.5f);
    EXPECT_STREQ(text, "1.00 s");
    b->type->format(text, 60.0f / 127.0f);
    EXPECT_STREQ(text, "C3") << "condition A of the other group is still a key";
    // Reading the first group's rows again does not touch the second's.
    first.module().getParameterDescriptor(row(kA, FG::RangeHigh));
    second.module().getParameterDescriptor(row(kA, FG::RangeLow))->type->format(text, 60.0f / 127.0f);
    EXPECT_STREQ(text, "C3");
}

} // namespace filtergrouptest
