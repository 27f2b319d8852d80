// The piano roll's editor beyond the notes: the instance's default velocity,
// applying the transposition to the stored pitches, auditioning a key, the
// content event, the records an export leaves for the import that restore
// what a MIDI file cannot hold, imports into every phrase, and a running
// phrase following an edit at once.
#include "MidoReader.h"
#include "PhraseTestSupport.h"

#include "pianoroll/MonoPianoRoll.h"

#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/MidiTrackReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace pianorollexchangetest {

using namespace pianoroll;
using miditest::MidiRig;
using phrasetest::kBeat;
using PR = MonoPianoRoll;

PianoRollNote note(float start, float length, int pitch)
{
    PianoRollNote n;
    n.start = start;
    n.length = length;
    n.pitch = pitch;
    return n;
}

// The count has to be set before usedBytes is called, because only the used part of the phrase is
// sent. The copy is unchecked, so callers must stay within MaxNotes.
bool setPhrase(qvDSP& m, int index, float end, const std::vector<PianoRollNote>& notes)
{
    PianoRollPhrase p;
    p.end = end;
    p.count = int(notes.size());
    std::copy(notes.begin(), notes.end(), p.notes);
    return m.setData(PR::FirstPhraseRow + index, &p, p.usedBytes());
}

// Sends one editor command as five 32-bit integers, the last of them 0 here. The result tells
// whether the module took it, which the tests also use to check refusals. What index and value
// mean depends on the command: for 0, drawing, they are a grid step and a pitch, while for 2 the
// index is a note's position in the phrase.
bool edit(qvDSP& m, int32_t command, int32_t index = 0, int32_t value = 0, int32_t flags = 0)
{
    const int32_t record[5] = {command, index, value, flags, 0};
    return m.setData(PR::EditCommandData, record, int(sizeof record));
}

TEST(PianoRollExchange, DrawnAndResetNotesTakeTheInstancesDefaultVelocity)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    // Drawn before the rig has any answer stored, so this covers the fallback.
    ASSERT_TRUE(edit(roll, 0, 0, 5));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[0].velocity, 1.0f) << "no answer: full";
    // Stores the raw bytes of a 32-bit integer as the instance's reply to the "dfvl" query. A new
    // reply counts from the next edit on, without a new rig.
    const auto answer = [&](int32_t v) {
        std::vector<uint8_t> bytes(4);
        std::memcpy(bytes.data(), &v, 4);
        rig.instance().answers[qvFourCC("dfvl")] = bytes;
    };
    answer(64);
    ASSERT_TRUE(edit(roll, 0, 4, 7));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[1].velocity, 64.0f / 127.0f);
    // Sets the velocity to something else first, so the value after the reset can only have come
    // from the default.
    ASSERT_TRUE(edit(roll, 7, 0, 30));
    // Flag 4 makes this a reset, so the value of 0 is not taken as a velocity.
    ASSERT_TRUE(edit(roll, 7, 0, 0, 4));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[0].velocity, 64.0f / 127.0f) << "a reset value is the default too";
    // A default of 0 is raised to 1, the lowest MIDI velocity that still means note-on.
    answer(0);
    ASSERT_TRUE(edit(roll, 0, 8, 9));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[2].velocity, 1.0f / 127.0f) << "a drawn note always sounds";
}

TEST(PianoRollExchange, ApplyingTheTranspositionStoresItAndThePhrasePlaysOnUnchanged)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    roll.setParameter(PR::NoteRange, 0.5f);
    ASSERT_TRUE(setPhrase(roll, 0, 2.0f, {note(0.0f, 0.5f, 0), note(1.0f, 0.5f, 70)}));
    // Key 36 starts the first phrase. Stored pitch 0 sounds as key 48, so with the second key's
    // shift of three it is heard as 51.
    rig.noteOn(36);
    rig.noteOn(63);  // three semitones up
    rig.run(kBeat / 2, 256);
    ASSERT_EQ(phrasetest::noteStarts(rig).back().second, 51);
    // Command 14 chooses its action by the index, and 3 stores the transposition.
    ASSERT_TRUE(edit(roll, 14, 3));
    EXPECT_EQ(roll.phrase(0).notes[0].pitch, 3);
    EXPECT_EQ(roll.phrase(0).notes[1].pitch, 73);
    // The next pass sounds where it did: the transposition went with it.
    const int64_t from = rig.now();
    // The position is half a beat into a phrase of two beats, so the note at beat 1 comes first,
    // as 73 + 48 = 121, and then the start of the next pass, as 3 + 48 = 51. Had the live shift
    // stayed on top of the stored one, these would be 124 and 54.
    rig.run(2 * kBeat, 256);
    const auto starts = phrasetest::noteStarts(rig, from);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[0].second, 121);
    EXPECT_EQ(starts[1].second, 51);

    // With a scale, the stored pitches are the scale's notes.
    MidiRig scaled("MonoPianoRoll");
    auto& other = static_cast<PR&>(scaled.module());
    other.setParameter(PR::Scale, 1.0f / 24.0f);  // C major
    // Pitches 1, 6 and 10 all lie outside C major, so each has to move. No key is held in this
    // rig, which leaves the scale as the only cause.
    ASSERT_TRUE(setPhrase(other, 0, 4.0f, {note(0.0f, 0.5f, 1), note(1.0f, 0.5f, 6), note(2.0f, 0.5f, 10)}));
    scaled.run(256, 256);
    ASSERT_TRUE(edit(other, 14, 3));
    for (int i = 0; i < 3; ++i) {
        // Pitch 0 is a C, so the remainder is the pitch class counted from C. Only membership of
        // the scale is checked, not which neighbour a note went to.
        const int pitchClass = other.phrase(0).notes[i].pitch % 12;
        EXPECT_TRUE(pitchClass == 0 || pitchClass == 2 || pitchClass == 4 || pitchClass == 5 || pitchClass == 7
                    || pitchClass == 9 || pitchClass == 11)
            << other.phrase(0).notes[i].pitch;
    }
}

TEST(PianoRollExchange, AnAuditionSoundsTheKeyWithTheLastNotesValuesUntilReleased)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    // Pan, filter and decay all differ from their defaults, so the audition shows which of them it
    // carries over.
    PianoRollNote played = note(0.0f, 0.5f, 4);
    played.pan = -1.0f;
    played.filter = 0.3f;
    played.decay = 0.4f;
    ASSERT_TRUE(setPhrase(roll, 0, 4.0f, {played}));
    rig.noteOn(36);
    rig.run(kBeat, 256);
    rig.noteOff(36);
    rig.run(256, 256);
    // Drops what the phrase itself played, so that the counts below cover the audition alone.
    rig.capture().clear();

    ASSERT_TRUE(edit(roll, 21, 12));
    // The two refusals leave the pending audition as it was: the next block still sounds pitch 12,
    // as key 60.
    EXPECT_FALSE(edit(roll, 21, 80)) << "past the last key";
    EXPECT_FALSE(edit(roll, 21, -1));
    EXPECT_TRUE(rig.capture().events().empty()) << "it sounds at the next block";
    rig.run(256, 256);
    ASSERT_EQ(rig.capture().events().size(), 1u);
    const miditest::Captured& on = rig.capture().events()[0];
    K7ParamNoteEvent heard;
    std::memcpy(&heard, on.bytes, sizeof heard);
    EXPECT_EQ(heard.note.kind, uint8_t(K7MidiKind::ParamNote));
    EXPECT_EQ(heard.note.key, 60);
    // The velocity is a fixed 100 and the pan is centred, although the note played had a pan of
    // -1. Filter and decay are the values taken from it.
    EXPECT_EQ(heard.note.velocity, 100);
    EXPECT_FLOAT_EQ(heard.pan, 0.0f);
    EXPECT_FLOAT_EQ(heard.filter, 0.3f);
    EXPECT_FLOAT_EQ(heard.decay, 0.4f);
    ASSERT_TRUE(edit(roll, 22));
    rig.run(256, 256);
    ASSERT_EQ(rig.capture().events().size(), 2u);
    const miditest::Captured& off = rig.capture().events()[1];
    // The release is a plain three-byte note-off for the same key, with the velocity 100 of the
    // note-on.
    EXPECT_EQ(off.bytes[0], 0x80);
    EXPECT_EQ(off.bytes[1], 60);
    EXPECT_EQ(off.bytes[2], 0x64);
}

// Counts only the module events whose index is the code "crev", so other notifications cannot
// disturb the expected numbers. The test resets the public count before each step.
class ContentEvents : public qvObserver
{
public:
    void notify(qvDSP*, int kind, int index, float, void*, int) override
    {
        if (kind == ModuleEvent && uint32_t(index) == qvFourCC("crev"))
            ++count;
    }
    void detachedFrom(qvDSP*) override {}
    int count = 0;
};

TEST(PianoRollExchange, EditsOfANoteTellTheObserverAtOnce)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    ContentEvents events;
    roll.setListener(&events);
    ASSERT_TRUE(setPhrase(roll, 0, 4.0f, {note(0.0f, 0.5f, 4), note(1.0f, 0.5f, 5), note(2.0f, 0.5f, 7)}));
    struct Step
    {
        int command, index, value, flags;
        int events;
    };
    // The last number of each row is how many events the command must cause. The rows run in order
    // on the same phrase, each on what the one before left. Command 7 appears with and without
    // flag 1: without it one event is sent, with it none.
    const std::vector<Step> steps = {
        {0, 12, 3, 0, 0},   {15, 0, 0, 0, 0},   {9, 0, 0, 0, 1},  {3, 0, 3, 0, 1}, {4, 0, 2, 9, 1},
        {8, 0, 0, 0, 0},    {5, 1, 0, 0, 1},    {6, 1, 50, 0, 1}, {7, 1, 40, 0, 1}, {7, 0, 40, 1, 0},
        {13, 0, 0, 0, 1},   {2, 0, 0, 0, 1},    {14, 1, 0, 0, 0},
    };
    for (const Step& s : steps) {
        events.count = 0;
        ASSERT_TRUE(edit(roll, s.command, s.index, s.value, s.flags)) << s.command;
        EXPECT_EQ(events.count, s.events) << "command " << s.command;
    }
    // The observer was declared after the rig and is destroyed before it, so the module must let
    // go of the pointer first.
    roll.setListener(nullptr);
}

TEST(PianoRollExchange, ExportRecordsRestoreWhatTheFileCannotHoldForOneImport)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    roll.setParameter(PR::Grid, 1.0f / 3.0f);  // 1/6 beat
    // The notes sit in the second bar, so an import that moves them to the first bar can be told
    // from one that restores their place.
    PianoRollNote a = note(4.5f, 0.5f, 12);
    a.pan = -0.5f;
    a.filter = 0.25f;
    a.decay = 0.75f;
    a.flags = PianoRollNote::Glide;
    PianoRollNote muted = note(5.0f, 0.5f, 9);
    muted.flags = PianoRollNote::Muted;
    PianoRollNote b = note(16.0f / 3.0f, 1.0f / 3.0f, 14);
    b.pan = 0.5f;
    b.filter = 0.5f;
    b.decay = 0.125f;
    ASSERT_TRUE(setPhrase(roll, 0, 8.0f, {a, muted, b}));
    rig.run(256, 256);

    int length = 0;
    // Copied into a vector straight away, so the imports below work from bytes the test owns.
    const auto* image = static_cast<const uint8_t*>(roll.getData(PR::ExportMidiData, length));
    ASSERT_NE(image, nullptr);
    const std::vector<uint8_t> file(image, image + length);
    // An independent parser reads the same notes: the muted one is left out.
    bool ran = false;
    const std::vector<std::string> lines = miditest::midoLines(file.data(), int(file.size()), ran);
    // The checks on the file depend on the outside reader having run, and are skipped when it has
    // not.
    if (ran) {
        EXPECT_EQ(lines.front(), "type 1 ticks 480 tracks 2");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "track PhraseSequencer exported MIDI"), lines.end());
        // At 480 ticks a beat, 4.5 beats are 2160 and 16/3 beats are 2560, with an off 160 ticks
        // later for a third of a beat. The muted note would have begun at tick 2400.
        EXPECT_EQ(miditest::midoEvents(lines),
                  (std::vector<std::string>{"2160 on 60 127", "2400 off 60", "2560 on 62 127", "2720 off 62"}));
    }
    const auto* records = static_cast<const float*>(roll.getData(PR::ExportRecordsData, length));
    // The length is in bytes: two records of 11 floats at 4 bytes each.
    ASSERT_EQ(length, 2 * 44) << "one record per note written";
    const std::vector<float> first(records, records + 11);
    // The note's decay, filter and pan can be recognised in the second, third and fifth floats,
    // and the ninth holds the grid step of 1/6.
    EXPECT_EQ(first, (std::vector<float>{0.0f, 0.75f, 0.25f, 1.0f, -0.5f, 0.0f, 0.0f, 0.0f, 1.0f / 6.0f, 1.0f, 0.0f}));
    const std::vector<uint8_t> kept(reinterpret_cast<const uint8_t*>(records),
                                    reinterpret_cast<const uint8_t*>(records) + length);

    // Into another phrase: without the records the notes move into the
    // first bar and lose their values; with them they come back whole.
    roll.setParameter(PR::ViewPhrase, 1.0f / 11.0f);
    // Reading the records out does not arm them: this import has none and moves 4.5 back by one
    // bar to 0.5.
    ASSERT_TRUE(roll.setData(PR::ImportImageData, file.data(), int(file.size())));
    ASSERT_EQ(roll.phrase(1).count, 2);
    EXPECT_FLOAT_EQ(roll.phrase(1).notes[0].start, 0.5f);
    EXPECT_FLOAT_EQ(roll.phrase(1).notes[0].pan, 0.0f);

    // The records have to be handed over before the file, since an import uses those already
    // waiting.
    ASSERT_TRUE(roll.setData(PR::ExportRecordsData, kept.data(), int(kept.size())));
    ASSERT_TRUE(roll.setData(PR::ImportImageData, file.data(), int(file.size())));
    const PianoRollPhrase& back = roll.phrase(1);
    ASSERT_EQ(back.count, 2);
    for (const auto& [got, sent] : {std::pair{back.notes[0], a}, std::pair{back.notes[1], b}}) {
        EXPECT_NEAR(got.start, sent.start, 1e-5f);
        EXPECT_NEAR(got.length, sent.length, 1e-5f);
        EXPECT_EQ(got.pitch, sent.pitch);
        EXPECT_FLOAT_EQ(got.pan, sent.pan);
        EXPECT_FLOAT_EQ(got.filter, sent.filter);
        EXPECT_FLOAT_EQ(got.decay, sent.decay);
        EXPECT_EQ(got.flags & PianoRollNote::Glide, sent.flags & PianoRollNote::Glide);
    }
    EXPECT_FLOAT_EQ(back.end, 8.0f);

    // Used once: the next import of the same file moves it again.
    ASSERT_TRUE(roll.setData(PR::ImportImageData, file.data(), int(file.size())));
    EXPECT_FLOAT_EQ(roll.phrase(1).notes[0].start, 0.5f);
    // Records of another count, or not numbers, restore nothing wrong.
    std::vector<uint8_t> one(kept.begin(), kept.begin() + 44);
    ASSERT_TRUE(roll.setData(PR::ExportRecordsData, one.data(), int(one.size())));
    ASSERT_TRUE(roll.setData(PR::ImportImageData, file.data(), int(file.size())));
    EXPECT_FLOAT_EQ(roll.phrase(1).notes[0].pan, 0.0f);
    std::vector<uint8_t> broken = kept;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Byte 16 is the fifth float, the pan, and byte 32 the ninth, the grid step. The bad pan falls
    // back to the centre, while the rest of the record still counts, as the start of 4.5 shows.
    std::memcpy(broken.data() + 16, &nan, 4);
    std::memcpy(broken.data() + 32, &nan, 4);
    ASSERT_TRUE(roll.setData(PR::ExportRecordsData, broken.data(), int(broken.size())));
    ASSERT_TRUE(roll.setData(PR::ImportImageData, file.data(), int(file.size())));
    EXPECT_FLOAT_EQ(roll.phrase(1).notes[0].pan, 0.0f);
    EXPECT_FLOAT_EQ(roll.phrase(1).notes[0].start, 4.5f);
}

TEST(PianoRollExchange, ImportsIntoEveryPhraseByEachOfTheirIds)
{
    miditest::SmfBuilder smf;
    // Format 0 with one track and 0x60 = 96 ticks to the beat. The track holds key 62 for 96
    // ticks, one beat, and then the end-of-track event.
    smf.header(0, 1, 0x00, 0x60);
    smf.track({0x00, 0x90, 62, 100, 0x60, 0x80, 62, 0, 0x00, 0xFF, 0x2F, 0x00});
    for (const uint32_t id : {uint32_t(PR::ImportImageToAllData), uint32_t(PR::ImportImageToAllAgainData),
                              qvFourCC("imai")}) {
        // A new rig for each id, so one import cannot hide the failure of the next.
        MidiRig rig("MonoPianoRoll");
        auto& roll = static_cast<PR&>(rig.module());
        ASSERT_TRUE(roll.setData(int(id), smf.bytes.data(), int(smf.bytes.size())));
        for (int n = 0; n < Phrases; ++n) {
            ASSERT_EQ(roll.phrase(n).count, 1) << id << " phrase " << n;
            EXPECT_EQ(roll.phrase(n).notes[0].pitch, 14);
        }
        // The backups too: reverting gives the import back.
        ASSERT_TRUE(edit(roll, 0, 8, 3));
        ASSERT_TRUE(edit(roll, 14, 0));
        EXPECT_EQ(roll.phrase(0).count, 1);
    }
}

TEST(PianoRollExchange, EveryMoveOfADragNamesTheNotesAsTheDragFoundThem)
{
    // The first move swallows the note at beat 1; the next still moves
    // note 2 of the phrase the drag began with.
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    ASSERT_TRUE(setPhrase(roll, 0, 4.0f, {note(0.0f, 0.5f, 1), note(1.0f, 0.5f, 2), note(2.0f, 0.5f, 3)}));
    // Command 9 opens the gesture and keeps the phrase as it is now. Command 8 closes it.
    ASSERT_TRUE(edit(roll, 9, 0));
    // Moves the first note to step 4, beat 1, onto the second note.
    ASSERT_TRUE(edit(roll, 4, 0, 4, 1));
    ASSERT_EQ(roll.phrase(0).count, 2);
    // Only two notes are left, yet index 2 is valid because it refers to the phrase kept at the
    // start. The move is worked out from that phrase, so the swallowed note returns and the count
    // is 3 again.
    ASSERT_TRUE(edit(roll, 4, 2, 12, 3));
    ASSERT_TRUE(edit(roll, 8));
    ASSERT_EQ(roll.phrase(0).count, 3);
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[1].start, 1.0f);
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[2].start, 3.0f);
    EXPECT_FALSE(edit(roll, 4, 3, 12, 3)) << "the gesture is over: three notes";
}

TEST(PianoRollExchange, ARunningPhrasePlaysAnEditAheadOfThePositionInThisPass)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    ASSERT_TRUE(setPhrase(roll, 0, 4.0f, {note(0.0f, 0.5f, 0), note(2.0f, 0.5f, 7)}));
    rig.noteOn(36);
    rig.run(kBeat / 2, 256);
    ASSERT_TRUE(edit(roll, 0, 4, 5));   // a note at beat 1
    // The note just drawn took index 1 and pushed the one at beat 2 to index 2, so the order of
    // these two edits matters.
    ASSERT_TRUE(edit(roll, 2, 2));      // the one at beat 2 goes
    // Ends at 3.5 beats, before the phrase of 4 repeats, so the starts all belong to one pass.
    rig.run(3 * kBeat, 256);
    const std::vector<std::pair<int64_t, int>> expected = {{0, 48}, {kBeat, 53}};
    EXPECT_EQ(phrasetest::noteStarts(rig), expected);
}

} // namespace pianorollexchangetest
