// The resonance layers of a sampled piano (sustain and sympathetic
// resonance), and the two plain processors: the mirror (TestArp) and Thru
// with its activity light.
#include "ProcessorTestSupport.h"

#include "processors/SustainResonance.h"
#include "processors/SympatheticResonance.h"
#include "processors/Thru.h"

#include <cmath>

namespace resonancetest {

using namespace proctest;

// Each TEST_P in this fixture runs once per entry of blockSizes(), at 64 and at 1024 frames, so
// results must not depend on how time is cut into blocks.
class ResonanceTable : public ::testing::TestWithParam<int>
{
protected:
    int block() const { return GetParam(); }
};

TEST_P(ResonanceTable, ThePedalResonatesTheHeldKeysWeakerTheLongerAgoTheyWereStruck)
{
    struct Row
    {
        const char* name;
        int key;
        double secondsBefore;
        int velocity;
        double gain;
    };
    // Defaults: level rate -0.1142 a second, a velocity step a second, time
    // runs slower (x 0.25) after 2.5 s.
    const double levelRate = -std::exp(9.22 * 0.5 - 6.78);
    // Velocity falls by real seconds, gain by slowed ones. Ten seconds take 100 down to 90, but
    // count as 2.5 + 7.5 * 0.25 = 4.375 s for the gain, about 0.607. After 120 s the velocity
    // would be below zero, so no note is expected and that row's gain is not compared.
    const Row rows[] = {
        {"struck 2 s before", 60, 2.0, 98, std::exp(levelRate * 2.0)},
        {"struck 10 s before", 60, 10.0, 90, std::exp(levelRate * (2.5 + 7.5 * 0.25))},
        {"struck 120 s before: silent", 60, 120.0, 0, 0.0},
    };
    for (const Row& r : rows) {
        MidiRig rig("SustainResonance");
        rig.noteOn(r.key, 100);
        EXPECT_TRUE(rig.capture().events().empty()) << r.name << ": nothing sounds with the pedal up";
        rig.run(int64_t(r.secondsBefore * 44100.0), block());
        rig.midi(0xB0, 64, 127);
        const std::vector<K7NoteHead> notes = notesOf(rig.capture());
        if (r.velocity == 0) {
            EXPECT_TRUE(notes.empty()) << r.name;
            continue;
        }
        ASSERT_EQ(notes.size(), 1u) << r.name;
        EXPECT_EQ(notes[0].key, r.key);
        EXPECT_EQ(notes[0].velocity, r.velocity) << r.name;
        EXPECT_NEAR(notes[0].gain, r.gain, 1e-4) << r.name;
    }
    // Checks the test's own formula against a fixed number, since the rows above are computed from
    // the same levelRate.
    EXPECT_NEAR(std::exp(levelRate * 2.0), 0.796, 0.001);
}

TEST_P(ResonanceTable, NotesSoundOnlyWhileThePedalIsDownAndLiftingItSilencesTheLayer)
{
    MidiRig rig("SustainResonance");
    rig.noteOn(60);
    rig.noteOff(60);
    rig.noteOn(64);
    rig.run(block(), block());
    EXPECT_TRUE(notesOf(rig.capture()).empty());
    // Key 60 was released before the pedal went down and has left the held keys, so pressing the
    // pedal sounds 64 alone.
    rig.midi(0xB0, 64, 127);
    ASSERT_EQ(notesOf(rig.capture()).size(), 1u) << "only the key still held";
    EXPECT_EQ(notesOf(rig.capture())[0].key, 64);
    rig.noteOn(67);
    EXPECT_EQ(notesOf(rig.capture()).size(), 2u) << "a note struck with the pedal down sounds";
    rig.noteOff(67);
    EXPECT_TRUE(rig.capture().events().back().isNoteOn()) << "releases stay in the layer";
    rig.capture().clear();
    // Lifting the pedal sends two events in a fixed order: first the all-notes-off that silences
    // the layer, then the pedal message itself.
    rig.midi(0xB0, 64, 0);
    ASSERT_EQ(rig.capture().events().size(), 2u);
    EXPECT_TRUE(rig.capture().events()[0].isAllNotesOff());
    EXPECT_EQ(rig.capture().events()[1].bytes[1], 64) << "the pedal passes on";
}

// The note that sounds is the held key 60, shifted by keyOffset to a partial both strings share,
// with the new note's velocity. For F3, 53 + 19 and 60 + 12 both reach 72: its twelfth meets C4's
// octave.
TEST_P(ResonanceTable, HeldStringsRingAtThePartialsANewNoteMeets)
{
    struct Row
    {
        int newKey;
        int keyOffset;
        float gain;
    };
    // C4 held.
    const Row rows[] = {
        {48, 0, 1.0f},                                   // C3: interval -12, the fundamental
        {53, 12, 0.57f * 0.57f},                         // F3: -7, the octave
        {72, 12, 1.0f},                                  // C5: +12, the octave
        {79, 19, 0.82f * 0.82f},                         // G5: +19, the twelfth
    };
    for (const Row& r : rows) {
        MidiRig rig("SympatheticResonance");
        rig.run(block(), block());
        rig.noteOn(60);
        EXPECT_TRUE(rig.capture().events().empty()) << "a note of its own makes no sound";
        rig.noteOn(r.newKey, 77);
        const std::vector<K7NoteHead> notes = notesOf(rig.capture());
        ASSERT_EQ(notes.size(), 1u) << r.newKey;
        EXPECT_EQ(notes[0].key, 60);
        EXPECT_EQ(notes[0].keyOffset, r.keyOffset) << r.newKey;
        EXPECT_NEAR(notes[0].gain, r.gain, 1e-6) << r.newKey;
        EXPECT_EQ(notes[0].velocity, 77);
    }
}

TEST_P(ResonanceTable, HighStringsAndOtherIntervalsDoNotRing)
{
    MidiRig rig("SympatheticResonance");
    rig.run(block(), block());
    rig.noteOn(91);
    // The order of these notes matters: 79 is struck before 60 is held, because striking it over a
    // held 60 would ring at the twelfth, as in the table of the previous test.
    rig.noteOn(79); // an octave below a key that has no resonating partials
    rig.noteOn(60);
    rig.noteOn(62); // two semitones from C4, a tone from nothing
    EXPECT_TRUE(notesOf(rig.capture()).empty());
    rig.noteOff(60);
    EXPECT_EQ(rig.capture().events().size(), 1u) << "note-offs pass";
    // With 60 still held this note would ring it at full gain, so silence shows that the note-off
    // removed the key.
    rig.noteOn(48);
    EXPECT_TRUE(notesOf(rig.capture()).empty()) << "C4 was let go";
}

TEST_P(ResonanceTable, TestArpMirrorsTheKeys)
{
    MidiRig rig("TestArp");
    rig.run(block(), block());
    rig.noteOn(60);
    rig.noteOff(60);
    // The controller's value is 60, the same number as the key, so a mirror applied to the wrong
    // messages would show up as 67. The key itself becomes 127 - 60 = 67, for the note-off as well
    // as the note-on.
    rig.midi(0xB0, 1, 60);
    const std::vector<Captured>& events = rig.capture().events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(noteOf(events[0]).key, 67);
    EXPECT_EQ(events[1].bytes[0], 0x80);
    EXPECT_EQ(events[1].bytes[1], 67);
    EXPECT_EQ(events[2].bytes[2], 60) << "a controller passes as it came";
}

INSTANTIATE_TEST_SUITE_P(Blocks, ResonanceTable, ::testing::ValuesIn(blockSizes()));

TEST(ThruLight, StaysOnForThirtyPollsAfterAMessage)
{
    MidiRig rig("Thru");
    // Reading is what moves the light on: each call returns the next count, from 1 to 30 after a
    // message and then 0. The value is copied out at once, so later polls cannot change a result
    // already taken.
    const auto poll = [&] {
        int length = 0;
        const auto* count = static_cast<const int32_t*>(rig.module().getData(int(qvFourCC("CADs")), length));
        EXPECT_EQ(length, 4);
        return *count;
    };
    // The patch's first block brought the pitch state: the light is on.
    for (int i = 0; i < 31; ++i)
        poll();
    EXPECT_EQ(poll(), 0);
    rig.capture().clear();
    rig.noteOn(60);
    std::vector<int> polls;
    for (int i = 0; i < 32; ++i)
        polls.push_back(poll());
    std::vector<int> expected;
    for (int i = 1; i <= 30; ++i)
        expected.push_back(i);
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(polls, expected);
    EXPECT_EQ(rig.capture().events().size(), 1u);

    // A new message starts the count again at 1, which gives the all-sound-off below a light to
    // put out.
    rig.noteOn(62);
    EXPECT_EQ(poll(), 1);
    rig.midi(0xB0, 120, 0);
    EXPECT_EQ(poll(), 0) << "all sound off puts the light out";

    int length = 0;
    const auto* info = static_cast<const int32_t*>(rig.module().getData(int(qvFourCC("CADi")), length));
    ASSERT_EQ(length, 20);
    EXPECT_EQ(std::vector<int32_t>(info, info + 5), (std::vector<int32_t>{0, 0, 1, 1, 3}));
}

} // namespace resonancetest
