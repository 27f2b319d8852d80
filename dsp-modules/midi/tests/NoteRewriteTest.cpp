// The processors that rewrite the notes and controllers passing: MIDI
// chord, MIDI transformer, controller-to-note; and the rule they all keep:
// what they pass on changed is a copy, the caller's event stays as it came.
#include "ProcessorTestSupport.h"

#include "processors/ControllerToNote.h"
#include "processors/FilterGroup.h"
#include "processors/MidiChord.h"
#include "processors/MidiTransformer.h"
#include "tuning/TuningScales.h"

#include "K7Engine/K7ModuleRegistry.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace noterewritetest {

using namespace proctest;
using MT = MidiTransformer;
using CTN = ControllerToNote;

// Drives MIDI processors through a MidiRig and reads what they send on from the rig's capture. The
// NoteRewriteTable tests run once for each block size: they set up a module, run some frames, then
// send notes or raw controller bytes and compare what was captured. The capture grows until a test
// clears it, so indexes and counts start at the last clear. The closing test nests CallerWatch
// inside several modules and uses its static fields to see whether the event handed in changes on
// the way.
class NoteRewriteTable : public ::testing::TestWithParam<int>
{
protected:
    int block() const { return GetParam(); }
};

// ---------------------------------------------------------------------------
// MIDI chord

TEST_P(NoteRewriteTable, TheDefaultChordIsAMinorTriadEndedByOneNoteOff)
{
    MidiRig rig("MidiChord");
    rig.run(block(), block());
    rig.noteOn(60, 90);
    const std::vector<K7NoteHead> notes = notesOf(rig.capture());
    ASSERT_EQ(notes.size(), 3u);
    // All three notes keep key 60 and carry their interval in keyOffset, so they sound at 60, 63
    // and 67. Because the key is shared, the single note-off for 60 further down covers the whole
    // chord.
    const int offsets[] = {0, 3, 7};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(notes[std::size_t(i)].key, 60);
        EXPECT_EQ(notes[std::size_t(i)].keyOffset, offsets[i]);
        EXPECT_EQ(notes[std::size_t(i)].velocity, 90);
    }
    rig.capture().clear();
    rig.noteOff(60);
    ASSERT_EQ(rig.capture().events().size(), 1u) << "one note-off for the key ends all three";
    EXPECT_TRUE(rig.capture().events()[0].isNoteOff());
}

TEST_P(NoteRewriteTable, ChordVelocitiesStayWithinOneTo127AndCentsBendThePitch)
{
    MidiRig rig("MidiChord");
    qvDSP& m = rig.module();
    // Chord voices count from 0. Voice 1 turns 40 into 40 - 64 = -24, held at 1, and voice 2 turns
    // 100 into 100 + 64 = 164, held at 127. The lower limit matters because a MIDI note-on with
    // velocity 0 means note-off.
    m.setParameter(MidiChord::parameterOf(1, MidiChord::Vel), 0.0f);  // -64
    m.setParameter(MidiChord::parameterOf(2, MidiChord::Vel), 1.0f);  // +64
    m.setParameter(MidiChord::parameterOf(2, MidiChord::Cent), 0.75f); // +50 cents
    rig.run(block(), block());
    rig.noteOn(60, 40);
    rig.noteOn(62, 100);
    const std::vector<K7NoteHead> notes = notesOf(rig.capture());
    ASSERT_EQ(notes.size(), 6u);
    EXPECT_EQ(notes[1].velocity, 1);
    EXPECT_EQ(notes[5].velocity, 127);
    EXPECT_FLOAT_EQ(notes[5].pitchOffset, 0.5f);
    EXPECT_EQ(notes[0].velocity, 40);
}

// ---------------------------------------------------------------------------
// MIDI transformer

TEST_P(NoteRewriteTable, TheDefaultCurveKeepsVelocitiesAndItsEndsDropNotes)
{
    MidiRig rig("MidiTransformer");
    rig.run(block(), block());
    rig.noteOn(60, 127);
    rig.noteOn(61, 64);
    ASSERT_EQ(notesOf(rig.capture()).size(), 2u);
    EXPECT_EQ(notesOf(rig.capture())[0].velocity, 127);
    EXPECT_EQ(notesOf(rig.capture())[1].velocity, 64);

    // The expected results fit a velocity scale of (velocity - 1) / 126. Velocity 26 gives 0.198,
    // below X0 = 0.2, and is dropped; 27 gives 0.206 and passes. With 0.2 to 1 stretched over the
    // full output range, 27 becomes about 0.008, which is velocity 1 + 126 x 0.008 = 2.
    rig.module().setParameter(MT::X0, 0.2f);
    rig.run(block(), block());
    rig.capture().clear();
    for (int velocity : {26, 27})
        rig.noteOn(60 + velocity, velocity);
    ASSERT_EQ(notesOf(rig.capture()).size(), 1u) << "velocity 26 or less lies below X0";
    EXPECT_EQ(notesOf(rig.capture())[0].key, 87);
    EXPECT_EQ(notesOf(rig.capture())[0].velocity, 2) << "just above X0 the curve starts at Y0";
}

TEST_P(NoteRewriteTable, ConvertOnTurnsTheModWheelIntoOneShotNotes)
{
    MidiRig rig("MidiTransformer");
    setStep(rig.module(), MT::Input, 4); // Mod Wheel
    setStep(rig.module(), MT::Convert, 1);
    setStep(rig.module(), MT::Output, 0); // Note Pitch
    rig.run(block(), block());
    for (int wheel : {0, 64, 127})
        rig.midi(0xB0, 1, uint8_t(wheel));
    const std::vector<K7NoteHead> notes = notesOf(rig.capture());
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].key, 0);
    EXPECT_EQ(notes[1].key, 64);
    EXPECT_EQ(notes[2].key, 127);
    // The wheel position sets only the key; the velocity is 80 for all three. A wheel sends no
    // note-off, hence the one-shot notes.
    for (const K7NoteHead& n : notes) {
        EXPECT_EQ(n.oneShot, 1);
        EXPECT_EQ(n.velocity, 80);
    }
    EXPECT_TRUE(messagesOf(rig.capture(), 0xB0).empty()) << "the wheel itself is consumed";
}

TEST_P(NoteRewriteTable, ConvertOffsetMovesEveryVelocityWithTheWheel)
{
    MidiRig rig("MidiTransformer");
    setStep(rig.module(), MT::Input, 4);
    setStep(rig.module(), MT::Convert, 3);
    setStep(rig.module(), MT::Output, 1); // Note Vel
    rig.run(block(), block());
    // The wheel's last value is kept and shifts the notes that follow. At 127 it lifts 30 and 100
    // to the top; at 0 it pulls 30 and 127 down to 0, and these are still passed on as notes.
    rig.midi(0xB0, 1, 127);
    rig.noteOn(60, 30);
    rig.noteOn(61, 100);
    rig.midi(0xB0, 1, 0);
    rig.noteOn(62, 30);
    rig.noteOn(63, 127);
    std::vector<int> velocities;
    for (const K7NoteHead& n : notesOf(rig.capture()))
        velocities.push_back(n.velocity);
    EXPECT_EQ(velocities, (std::vector<int>{127, 127, 0, 0}));
}

TEST_P(NoteRewriteTable, SmoothingMovesTheValueAStepPerBlockAndTheControllersFollowIt)
{
    MidiRig rig("MidiTransformer");
    setStep(rig.module(), MT::Input, 4);
    rig.module().setParameter(MT::Smooth, 0.1f); // 1 s
    rig.run(block(), block());
    rig.midi(0xB0, 1, 127);
    EXPECT_FLOAT_EQ(rig.as<MT>()->targetValue(), 1.0f);
    const int blocks = 20;
    for (int b = 1; b <= blocks; ++b) {
        rig.process(block());
        // The value climbs evenly over about one second of frames. With 64-frame blocks, 20 of
        // them give 1280 / 44101 = 0.029, sent as int(0.029 x 127 + 0.5) = 4. The formula has no
        // ceiling at 1, so 20 blocks must stay within 44101 frames, that is block sizes up to
        // 2205.
        EXPECT_NEAR(rig.as<MT>()->currentValue(), float(b * block()) / 44101.0f, 1e-4) << "block " << b;
    }
    const std::vector<Captured> wheel = messagesOf(rig.capture(), 0xB0);
    ASSERT_GE(wheel.size(), std::size_t(blocks));
    EXPECT_EQ(wheel.back().bytes[2], int(float(blocks * block()) / 44101.0f * 127.0f + 0.5f));
}

TEST_P(NoteRewriteTable, TheLastEventIsDescribed)
{
    MidiRig rig("MidiTransformer");
    rig.run(block(), block());
    struct Case
    {
        uint8_t status, d1, d2;
        const char* text;
    };
    const Case cases[] = {
        {0x90, 60, 100, "Note 60, vel = 100"}, {0x80, 60, 0, "Note Off 60"},
        {0xB0, 1, 33, "Controller 1 = 33"},    {0xD0, 90, 0, "Aftertouch = 90"},
    };
    for (const Case& c : cases) {
        const K7EngineEvent e(c.status, c.d1, c.d2);
        rig.module().receiveMidi(e.bytes);
        int length = 0;
        const char* text = static_cast<const char*>(rig.module().getData(MT::LastEventData, length));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(length, int(std::strlen(c.text)) + 1);
    }
    rig.noteOn(64, 127); // an engine note: input and output values
    int length = 0;
    const auto* values = static_cast<const float*>(rig.module().getData(MT::ValuesData, length));
    // Eight bytes are two floats, input then output; full velocity reads as 1.0 and the default
    // curve leaves it there.
    ASSERT_EQ(length, 8);
    EXPECT_FLOAT_EQ(values[0], 1.0f);
    EXPECT_FLOAT_EQ(values[1], 1.0f);
}

// ---------------------------------------------------------------------------
// Controller to note

TEST_P(NoteRewriteTable, ThePedalPlaysItsNotesWhenItCrossesTheMiddle)
{
    MidiRig rig("ControllerToNote");
    setStep(rig.module(), CTN::SusUp, 36);
    rig.run(block(), block());
    rig.capture().clear();
    rig.midi(0xB0, 64, 0);
    rig.run(block(), block());
    rig.midi(0xB0, 64, 100);
    std::vector<K7NoteHead> notes = notesOf(rig.capture());
    ASSERT_EQ(notes.size(), 1u);
    // Key 35 is the down note at its default setting; SusUp comes into play when the pedal goes
    // back up. From position 0 the velocity is 64 at each block size, not derived from the speed
    // as in AFastPedalPlaysLouder.
    EXPECT_EQ(notes[0].key, 35);
    EXPECT_EQ(notes[0].velocity, 64) << "from the rest position";
    EXPECT_EQ(notes[0].oneShot, 0);

    rig.capture().clear();
    rig.run(block(), block());
    rig.midi(0xB0, 64, 80);
    EXPECT_TRUE(notesOf(rig.capture()).empty()) << "100 -> 80 crosses nothing";
    rig.run(block(), block());
    rig.midi(0xB0, 64, 10);
    // The held note ends as a note-on with velocity 0, which is why it is looked up under 0x90,
    // while the up note appears among the engine notes.
    const std::vector<Captured> ends = messagesOf(rig.capture(), 0x90);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].bytes[1], 35);
    EXPECT_EQ(ends[0].bytes[2], 0);
    notes = notesOf(rig.capture());
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].key, 36);
    EXPECT_EQ(notes[0].oneShot, 1) << "the up note has no end";
    EXPECT_EQ(messagesOf(rig.capture(), 0xB0).size(), 2u) << "every pedal message passes on";
}

TEST_P(NoteRewriteTable, AFastPedalPlaysLouder)
{
    struct Row
    {
        int frames;
        int velocity;
    };
    // 70 steps: |30 - 100| x 0.1 x 44100 / frames.
    for (const Row& r : {Row{100, 127}, Row{44100, 7}, Row{4410, 70}}) {
        MidiRig rig("ControllerToNote");
        rig.run(block(), block());
        rig.midi(0xB0, 64, 30);
        // The frames run here are the time between the two pedal positions. 100 frames give 3087,
        // held at 127; 4410 give 70; 44100 give 7.
        rig.run(r.frames, block());
        rig.capture().clear();
        rig.midi(0xB0, 64, 100);
        ASSERT_EQ(notesOf(rig.capture()).size(), 1u);
        EXPECT_EQ(notesOf(rig.capture())[0].velocity, r.velocity) << r.frames << " frames";
    }
}

TEST_P(NoteRewriteTable, AChangedSettingEndsEveryNoteAtTheNextBlock)
{
    MidiRig rig("ControllerToNote");
    rig.run(block(), block());
    rig.capture().clear();
    setStep(rig.module(), CTN::SusDown, 40);
    // The change by itself sends nothing; the next processed block does, and the block after it
    // adds no second event.
    EXPECT_TRUE(rig.capture().events().empty());
    rig.process(block());
    ASSERT_EQ(rig.capture().events().size(), 1u);
    const Captured& c = rig.capture().events()[0];
    EXPECT_TRUE(c.isAllNotesOff());
    EXPECT_EQ(c.bytes[1], 123);
    EXPECT_EQ(c.call, 1) << "in the block right after the change";
    rig.process(block());
    EXPECT_EQ(rig.capture().events().size(), 1u) << "once";
    // The trigger button plays instead.
    rig.module().setParameter(CTN::UserTrigger, 1.0f);
    rig.process(block());
    ASSERT_EQ(notesOf(rig.capture()).size(), 1u);
    EXPECT_EQ(notesOf(rig.capture())[0].key, 60);
    // The capture was not cleared, so the two events are the earlier all-notes-off and the
    // trigger's note.
    EXPECT_EQ(rig.capture().events().size(), 2u) << "no all notes off for the trigger";
}

INSTANTIATE_TEST_SUITE_P(Blocks, NoteRewriteTable, ::testing::ValuesIn(blockSizes()));

// ---------------------------------------------------------------------------

// A part that, whenever an event reaches it, compares the record the test
// handed to the module under test with what it held before the call.
class CallerWatch : public qvDSP
{
public:
    CallerWatch(qel::INode* parent, qvStreamInfo* info) : qvDSP(parent, info) {}
    bool setData(int id, const void*, int) override { return uint32_t(id) == qvFourCC("K7pc"); }
    bool receiveMidi(const uint8_t*) override
    {
        // The event passed in is ignored; what counts is the state of the caller's record at this
        // moment, while the module under test is still inside its receiveMidi.
        ++s_received;
        if (s_watched && std::memcmp(s_watched, s_original, 32) != 0)
            ++s_changedDuringCall;
        return true;
    }
    // The rig creates this part by its type name, so the test shares these statics with it instead
    // of holding a pointer. s_watched is borrowed from a local event of the test; null means count
    // only.
    static const uint8_t* s_watched;
    static uint8_t s_original[32];
    static int s_received;
    static int s_changedDuringCall;
};
const uint8_t* CallerWatch::s_watched = nullptr;
uint8_t CallerWatch::s_original[32] = {};
int CallerWatch::s_received = 0;
int CallerWatch::s_changedDuringCall = 0;

TEST(PassedOnEvents, AreChangedInCopiesNeverInTheCallers)
{
    // The type has to be registered before nestMore asks for it by name; the static local does
    // this once even if the body runs again.
    static const bool registered =
        registerModule("TestCallerWatch", &k7CreateModule<CallerWatch>, K7ModuleCategory::Instrument);
    (void)registered;
    struct Row
    {
        const char* type;
        std::function<void(qvDSP&)> setup;
    };
    // The closing check needs each module to alter the note. FilterGroup and MidiTransformer get a
    // setting for this, since the transformer's default curve would keep the velocity; the others
    // run with their defaults.
    const Row rows[] = {
        {"FilterGroup", [](qvDSP& m) { setStep(m, FilterGroup::Octave, 1); }},
        {"AlternationControl", [](qvDSP&) {}},
        {"MidiChord", [](qvDSP&) {}},
        {"MidiTransformer", [](qvDSP& m) { m.setParameter(MT::Y1, 0.9f); }},
        {"TestArp", [](qvDSP&) {}},
        {"TuningScales", [](qvDSP&) {}},
    };
    for (const Row& r : rows) {
        MidiRig rig(r.type);
        nestMore(rig, {"TestCallerWatch"});
        r.setup(rig.module());
        rig.process(64);
        K7EngineEvent note = engineNote(61, 64, 2);
        const K7EngineEvent before = note;
        CallerWatch::s_watched = note.bytes;
        std::memcpy(CallerWatch::s_original, before.bytes, 32);
        CallerWatch::s_received = 0;
        CallerWatch::s_changedDuringCall = 0;
        ASSERT_TRUE(rig.module().receiveMidi(note.bytes)) << r.type;
        CallerWatch::s_watched = nullptr;
        // Without this, a module that swallowed the note would pass the next check with nothing
        // compared.
        EXPECT_GT(CallerWatch::s_received, 0) << r.type;
        EXPECT_EQ(CallerWatch::s_changedDuringCall, 0) << r.type << " changed the caller's event while passing it on";
        // The watch notices a change present during the call even if it is undone later; this
        // comparison finds one made after the note was passed on.
        EXPECT_EQ(std::memcmp(note.bytes, before.bytes, sizeof note.bytes), 0) << r.type << " left the caller's event changed";
        bool changed = false;
        for (const Captured& c : rig.capture().events())
            changed = changed || std::memcmp(c.bytes, before.bytes, 32) != 0;
        EXPECT_TRUE(changed) << r.type << " passed the note on unchanged";
    }
}

} // namespace noterewritetest
