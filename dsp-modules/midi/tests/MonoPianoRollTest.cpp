// The mono piano roll: phrases to the frame at two tempos and any block size
// (glide overlaps, early note-offs), late notes and the retrigger guard,
// transposition, the phrase key's release, what it answers for its patch,
// the view following the position, its rows and what it refuses, and host
// requests acting at the next block.
#include "PhraseTestSupport.h"

#include "pianoroll/MonoPianoRoll.h"
#include "pianoroll/MonoPianoRollPatternModel.h"

#include "K7Midi/MidiTrackReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace monopianorolltest {

using namespace pianoroll;
using miditest::MidiRig;
using phrasetest::code;
using phrasetest::timeline;
using PR = MonoPianoRoll;

// Start and length are in beats. Pitch counts from key 48, so pitch 0 sounds as key 48 and pitch
// 12 as key 60.
PianoRollNote note(float start, float length, int pitch, int flags = 0, float velocity = 1.0f)
{
    PianoRollNote n;
    n.start = start;
    n.length = length;
    n.pitch = pitch;
    n.flags = flags;
    n.velocity = velocity;
    return n;
}

// Replaces a whole phrase through its data row, sending only the bytes its notes use. The phrase
// holds its notes in a fixed array of 64, and the copy does not check the count, so callers must
// stay within that. The result is the module's own answer; tests assert it so that they do not go
// on with an old phrase.
bool setPhrase(qvDSP& m, int index, float start, float end, const std::vector<PianoRollNote>& notes)
{
    PianoRollPhrase p;
    p.start = start;
    p.end = end;
    p.count = int(notes.size());
    std::copy(notes.begin(), notes.end(), p.notes);
    return m.setData(PR::FirstPhraseRow + index, &p, p.usedBytes());
}

// Builds a line in the format of timeline(), so that expected and captured events can be compared
// as text. The frame comes first.
std::string at(int64_t frame, const char* what, int key)
{
    return std::to_string(frame) + " " + what + " " + std::to_string(key);
}

// The expected frames are worked out from the tempo alone, and both block sizes are held to the
// same list. An event moved to a block boundary would therefore fail at one size or the other.
TEST(MonoPianoRoll, NotesPlayToTheFrameAtTwoTemposAndAnyBlockSize)
{
    // At 120 BPM a beat is a whole 22050 frames. At 97 BPM it is about 27278.35, so the rounding
    // of fractional frames is tested too.
    for (double tempo : {120.0, 97.0}) {
        std::vector<std::vector<std::string>> lines;
        for (int block : {64, 1024}) {
            MidiRig rig("MonoPianoRoll");
            // The tempo is set before the patch is told of the change, so that the module finds
            // the new value when it is notified.
            rig.info().setTempo(tempo);
            rig.patch().streamInfoChanged(0x20, 0.0);
            // A note, one gliding from it with no gap, one after a gap.
            ASSERT_TRUE(setPhrase(rig.module(), 0, 0.0f, 4.0f,
                                  {note(0.0f, 0.5f, 0), note(0.5f, 0.5f, 4, PianoRollNote::Glide), note(2.0f, 1.0f, 7)}));
            // Key 36 plays phrase 0, and each key above it the next phrase. It is pressed before
            // the first block, so the phrase begins at frame 0.
            rig.noteOn(36);
            // Three and a half beats take in the last note-off near beat 3 but stop short of beat
            // 4, where the phrase would start over and add events.
            rig.run(int64_t(3.5 * 60.0 / tempo * 44100.0), block);
            lines.push_back(timeline(rig));
        }
        const double spb = 44100.0 * 60.0 / tempo;
        // Frames are rounded down. The small addition keeps a product that should be whole, but
        // comes out a hair below it, from losing a frame.
        const auto frame = [&](double beats) { return int64_t(std::floor(beats * spb + 1e-6)); };
        // A key gets a note-off just before its note-on, in the same frame. Into a glide the old
        // note is held 10 frames past the new start so that the two overlap; otherwise a note ends
        // 5 frames early. At 120 BPM the glide is at 11025, the old note's off at 11035 and the
        // second note's off at 22045. The glide line has no key, so the substr keeps just the
        // frame and the six characters of " glide".
        const std::vector<std::string> expected = {
            at(0, "off", 48),  at(0, "on", 48),
            at(frame(0.5), "glide", 0).substr(0, std::to_string(frame(0.5)).size() + 6),
            at(frame(0.5), "off", 52), at(frame(0.5), "on", 52),
            at(frame(0.5) + 10, "off", 48),
            at(frame(1.0) - 5, "off", 52),
            at(frame(2.0), "off", 55), at(frame(2.0), "on", 55),
            at(frame(3.0) - 5, "off", 55),
        };
        EXPECT_EQ(lines[0], expected) << tempo << " BPM, blocks of 64";
        EXPECT_EQ(lines[1], expected) << tempo << " BPM, blocks of 1024";
    }
}

// Keys end at 127. The middle note is pushed above that in two ways, and in both the phrase must
// lose that note alone.
TEST(MonoPianoRoll, ANoteTransposedOrDrawnAboveTheTopKeyIsDroppedAndThePhrasePlaysOn)
{
    struct Case
    {
        const char* what;
        int transposeKey; // 0: none
        int highPitch;
        // Pitch 0 is key 48, and with transposition key 61 it becomes 49. The expected lines are
        // built from this key.
        int low;          // the key the first note sounds on
    };
    // Pitch 85 is key 133; pitch 79 is key 127, and key 61 moves it up one.
    const Case cases[] = {{"drawn above", 0, 85, 48}, {"transposed above", 61, 79, 49}};
    for (const Case& c : cases) {
        MidiRig rig("MonoPianoRoll");
        if (c.transposeKey)
            rig.module().setParameter(PR::NoteRange, 0.5f);
        ASSERT_TRUE(setPhrase(rig.module(), 0, 0.0f, 4.0f,
                              {note(0.0f, 0.5f, 0), note(1.0f, 0.5f, c.highPitch), note(2.0f, 0.5f, 2)}));
        // The transposition first: the phrase starts transposed.
        if (c.transposeKey)
            rig.noteOn(c.transposeKey);
        rig.noteOn(36);
        // Five beats of a four-beat phrase include its repeat, which shows that the dropped note
        // does not stop the loop either.
        rig.run(5 * phrasetest::kBeat, 256);
        const int64_t beat = phrasetest::kBeat;
        // Beat 1 has no entry at all, not even a note-off, because the note there is dropped. The
        // third row is the first note again, after the phrase has wrapped at beat 4.
        const std::vector<std::string> expected = {
            at(0, "off", c.low),            at(0, "on", c.low),            at(beat / 2 - 5, "off", c.low),
            at(2 * beat, "off", c.low + 2), at(2 * beat, "on", c.low + 2), at(5 * beat / 2 - 5, "off", c.low + 2),
            at(4 * beat, "off", c.low),     at(4 * beat, "on", c.low),     at(9 * beat / 2 - 5, "off", c.low),
        };
        EXPECT_EQ(timeline(rig), expected) << c.what;
    }
}

// Reads the float at byte 44 of a captured phrase note: how far its start lies from the moment it
// is struck, in beats, negative when it is late. The bytes are copied out because the buffer is
// raw bytes and need not be aligned for a float.
float latenessOf(const miditest::Captured& c)
{
    float v = 0.0f;
    std::memcpy(&v, c.bytes + 44, 4);
    return v;
}

TEST(MonoPianoRoll, ALateNoteSoundsAtOnceAndCountsAsAnotherTrigger)
{
    // One long note: relocated past its start, it is struck again at once,
    // two beats late, 441 frames after it was struck on time. The guard
    // does not take it for a double trigger.
    MidiRig rig("MonoPianoRoll");
    ASSERT_TRUE(setPhrase(rig.module(), 0, 0.0f, 8.0f, {note(0.0f, 6.0f, 0)}));
    rig.noteOn(36);
    // 441 frames are 10 ms at 44100, well within the guard's window of 50 ms. Only the different
    // lateness keeps the second strike from being taken for a repeat.
    rig.run(441, 441);
    // The position is moved first and the change is announced after it, so the module reads the
    // new place when it is told.
    rig.info().setPosition(2.0);
    rig.patch().streamInfoChanged(8, 2.0);
    rig.run(256, 256);
    // Pointers into the captured list are gathered after the last run, so no later event can move
    // what they point to.
    std::vector<const miditest::Captured*> starts;
    for (const miditest::Captured& c : rig.capture().events())
        if (c.kind() == 0x60)
            starts.push_back(&c);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]->frame, 0);
    EXPECT_FLOAT_EQ(latenessOf(*starts[0]), 0.0f);
    EXPECT_EQ(starts[1]->frame, 441);
    // The note starts at beat 0 and the song now stands at 2, which gives 0 - 2 = -2.
    EXPECT_NEAR(latenessOf(*starts[1]), -2.0f, 1e-4);
}

TEST(MonoPianoRoll, TheSameNoteTwiceWithinTheWindowIsBlocked)
{
    // Struck on time twice within 50 ms (the phrase key again, relocated
    // to the note's start): the second is dropped.
    MidiRig rig("MonoPianoRoll");
    ASSERT_TRUE(setPhrase(rig.module(), 0, 0.0f, 4.0f, {note(0.0f, 0.5f, 0), note(1.0f, 0.5f, 2)}));
    rig.noteOn(36);
    // These 256 frames are about 6 ms, so the second strike falls inside the guard's window.
    rig.run(256, 256);
    rig.info().setPosition(0.0);
    // The jump goes back over the 256 frames just played: 256 / 22050 is 0.0116 beats. The
    // position is then exactly the note's start, so the note is on time again and not late as in
    // the test above.
    rig.patch().streamInfoChanged(8, -0.0116);
    rig.run(256, 256);
    EXPECT_EQ(phrasetest::noteStarts(rig).size(), 1u);
}

// Key 60 is the neutral transposition key, and others move the phrase by their distance from it.
// Short notes take the change when they next start, while a note that is already sounding is bent
// to the new pitch without a new note-on.
TEST(MonoPianoRoll, TranspositionKeysMoveThePhraseAndALongNoteIsTransposedInPlace)
{
    MidiRig rig("MonoPianoRoll");
    // With this setting the keys from 60 up act as transposition keys. The tests that send key 60,
    // 62 or 65 to transpose all set it first.
    rig.module().setParameter(PR::NoteRange, 0.5f);
    ASSERT_TRUE(setPhrase(rig.module(), 0, 0.0f, 1.0f, {note(0.0f, 0.25f, 0), note(0.5f, 0.25f, 2)}));
    rig.noteOn(36);
    rig.noteOn(62);
    // The phrase is one beat long, so this run plays both its notes once, at 0 and 0.5, and ends
    // where it starts over.
    rig.run(phrasetest::kBeat, 256);
    auto starts = phrasetest::noteStarts(rig);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].second, 50) << "key 62 transposes by a whole tone";
    EXPECT_EQ(starts[1].second, 52);
    // The same transposition key again changes nothing: the phrase plays
    // on as it was.
    const int64_t from = rig.now();
    rig.noteOn(62);
    // A quarter beat and one block reach past the repeat at beat 1 but not as far as the note at
    // 1.5. A phrase restarted by the key would show a different start frame.
    rig.run(phrasetest::kBeat / 4 + 256, 256);
    starts = phrasetest::noteStarts(rig, from);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0], std::make_pair(int64_t(phrasetest::kBeat), 50));
    // Key 60 plays the phrase as drawn, from its next note on.
    const int64_t later = rig.now();
    rig.noteOn(60);
    rig.run(phrasetest::kBeat, 256);
    starts = phrasetest::noteStarts(rig, later);
    ASSERT_FALSE(starts.empty());
    // The note at 1.5 is the one drawn at pitch 2. Key 50 is 48 + 2 without transposition; had key
    // 62 still counted, it would be 52.
    EXPECT_EQ(starts[0], std::make_pair(int64_t(phrasetest::kBeat * 3 / 2), 50));
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1], std::make_pair(int64_t(2 * phrasetest::kBeat), 48));

    // A long single note is moved by a transposition event instead.
    MidiRig held("MonoPianoRoll");
    held.module().setParameter(PR::NoteRange, 0.5f);
    ASSERT_TRUE(setPhrase(held.module(), 0, 0.0f, 8.0f, {note(0.0f, 6.0f, 0)}));
    // Key 60 after the phrase key leaves the pitch as drawn, which gives the later key 65 a known
    // starting point.
    held.noteOn(36);
    held.noteOn(60);
    held.run(1024, 256);
    held.noteOn(65);
    held.run(1024, 256);
    const std::vector<std::string> lines = timeline(held);
    ASSERT_FALSE(lines.empty());
    // The bend is 65 - 60 = 5 semitones, at frame 1024, the first frame after the key. A single
    // note start shows that the note was moved and not struck again.
    EXPECT_EQ(lines.back(), "1024 bend 5");
    EXPECT_EQ(phrasetest::noteStarts(held).size(), 1u);
}

TEST(MonoPianoRoll, ReleasingAPhraseKeyEndsTheNotesItsPhraseStarted)
{
    // Key 36's phrase holds a note for four beats; key 37 takes over at
    // beat 1. When 36 is let go at beat 2 its note ends then, while 37
    // keeps its phrase running.
    MidiRig rig("MonoPianoRoll");
    ASSERT_TRUE(setPhrase(rig.module(), 0, 0.0f, 4.0f, {note(0.0f, 4.0f, 0)}));
    // The second phrase uses keys 60 and 62, apart from the held 48, so the first note-off can be
    // assigned to key 36's phrase without doubt.
    ASSERT_TRUE(setPhrase(rig.module(), 1, 0.0f, 4.0f, {note(0.0f, 0.25f, 12), note(3.0f, 0.25f, 14)}));
    rig.noteOn(36);
    rig.run(phrasetest::kBeat, 256);
    rig.noteOn(37);
    rig.run(phrasetest::kBeat, 256);
    rig.noteOff(36);
    rig.run(256, 256);
    // Only events from beat 2 on are looked at, so the release must be the first thing to happen
    // there, at the very frame the key is let go.
    const std::vector<std::string> lines = timeline(rig, 2 * phrasetest::kBeat);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], at(2 * phrasetest::kBeat, "off", 48));
    rig.run(2 * phrasetest::kBeat, 256);
    EXPECT_FALSE(phrasetest::noteStarts(rig, 2 * phrasetest::kBeat).empty()) << "key 37's phrase runs on";
}

TEST(MonoPianoRoll, ItAnswersItsPositionTheSamplesToItsEndAndItsGrooveForThePatch)
{
    MidiRig rig("MonoPianoRoll");
    // The parameter runs from 0 to 1 over eight choices, so choice 2 is 2 / 7.
    rig.module().setParameter(PR::GrooveMode, 2.0f / 7.0f);  // 1/16 swing
    ASSERT_TRUE(setPhrase(rig.module(), 0, 1.0f, 3.0f, {note(1.0f, 0.5f, 0)}));
    int length = -1;
    // No phrase has been started yet, so there is no position to answer and the result is null.
    EXPECT_EQ(rig.patch().getData(code("curp"), length), nullptr);
    rig.module().setParameter(PR::Sync, 1.0f);  // off: starts at the phrase start
    // This block lets the new sync setting take effect before the key is pressed. It also puts the
    // key at frame 256, which the calculation below takes off again.
    rig.process(256);
    rig.noteOn(36);
    rig.run(phrasetest::kBeat / 2, 256);
    // The phrase starts at beat 1, so its position is 1 plus the beats since the key was pressed.
    const double x = 1.0 + double(rig.now() - 256) / phrasetest::kBeat;
    // The position is answered relative to the phrase start, hence x - 1. The second answer is the
    // time left to the phrase end at beat 3, in frames, and may be off by one through rounding.
    EXPECT_NEAR(phrasetest::answer<float>(rig.patch(), code("curp")), x - 1.0, 1e-4);
    EXPECT_NEAR(double(phrasetest::answer<int32_t>(rig.patch(), code("lpfr"))), (3.0 - x) * phrasetest::kBeat, 1.0);
    float table[16];
    const void* groove = rig.patch().getData(code("grve"), length);
    // 64 bytes are sixteen floats, one offset for each sixteenth of the bar. The size is checked
    // before the copy, which reads exactly that many bytes.
    ASSERT_EQ(length, 64);
    std::memcpy(table, groove, 64);
    EXPECT_NEAR(table[0], 0.0f, 1e-6);
    EXPECT_NEAR(table[1], 0.25f / 3.0f, 1e-5);
}

// The view changes to bars 3 and 4 only past beat 8.25 and returns only below 7.75. Between the
// two it stays where it is, so a position hovering about beat 8 does not make it flip to and fro.
TEST(MonoPianoRoll, TheViewFollowsThePositionAcrossBarThreeWithHysteresis)
{
    MidiRig rig("MonoPianoRoll");
    ASSERT_TRUE(setPhrase(rig.module(), 0, 0.0f, 16.0f, {note(0.0f, 0.5f, 0)}));
    rig.noteOn(36);
    // A block of 64 frames is about 0.003 beats, small enough to stop at 8.24 without running over
    // the limit at 8.25.
    const int block = 64;
    rig.run(int64_t(8.24 * phrasetest::kBeat), block);
    EXPECT_EQ(rig.module().getParameter(PR::ViewBar), 0.0f) << "within the band";
    rig.run(int64_t(0.03 * phrasetest::kBeat), block);
    // The run above ends near beat 8.27. One more block lets the module act on that position
    // before the parameter is read.
    rig.run(block, block);
    EXPECT_EQ(rig.module().getParameter(PR::ViewBar), 1.0f) << "past 8.25 beats";
    // Relocated back into the band: it stays; below 7.75 it goes back.
    for (const auto& c : {std::pair<double, float>{8.0, 1.0f}, {7.7, 0.0f}}) {
        // The order of the two positions matters. Beat 8.0 is inside the band and must keep the 1
        // reached above; 7.7 is below it and brings the view back to 0.
        rig.info().setPosition(c.first);
        rig.patch().streamInfoChanged(8, -0.5);
        rig.run(2 * block, block);
        EXPECT_EQ(rig.module().getParameter(PR::ViewBar), c.second) << c.first;
    }
}

// A row is checked in full before it is taken, so a refused one leaves the stored phrase as it
// was, byte for byte.
TEST(MonoPianoRoll, RowsAndNamesOutsideTheirSizesAreRefused)
{
    MidiRig rig("MonoPianoRoll");
    qvDSP& m = rig.module();
    ASSERT_TRUE(setPhrase(m, 2, 0.0f, 2.0f, {note(0.0f, 0.5f, 3)}));
    // Taken before the three refused writes, each of which breaks a different rule, and compared
    // once after them.
    const std::vector<uint8_t> kept = miditest::dataOf(m, PR::FirstPhraseRow + 2);
    PianoRollPhrase p;
    p.end = 2.0f;
    p.count = 65;
    EXPECT_FALSE(m.setData(PR::FirstPhraseRow + 2, &p, int(sizeof p))) << "65 notes";
    std::vector<uint8_t> tooLong(sizeof(PianoRollPhrase) + 1, 0);
    EXPECT_FALSE(m.setData(PR::FirstPhraseRow + 2, tooLong.data(), int(tooLong.size()))) << "2,317 bytes";
    // The count says two notes, but the size covers the header and 36 bytes, one note. Taking it
    // would mean reading past the caller's data.
    p.count = 2;
    EXPECT_FALSE(m.setData(PR::FirstPhraseRow + 2, &p, PianoRollPhrase::HeaderBytes + 36)) << "short of its notes";
    EXPECT_EQ(miditest::dataOf(m, PR::FirstPhraseRow + 2), kept);

    // With its terminator this name fills 126 bytes, the most that is accepted. One more character
    // is refused and the earlier name stays, as the last line checks.
    const std::string longest(125, 'n');
    EXPECT_TRUE(m.setData(PR::FirstNameRow, longest.c_str(), int(longest.size()) + 1));
    const std::string tooLongName(126, 'n');
    EXPECT_FALSE(m.setData(PR::FirstNameRow, tooLongName.c_str(), int(tooLongName.size()) + 1));
    // Measured within the bytes given: no terminator needed.
    EXPECT_TRUE(m.setData(PR::FirstNameRow + 1, "Lead", 4));
    int length = 0;
    EXPECT_STREQ(static_cast<const char*>(m.getData(PR::FirstNameRow + 1, length)), "Lead");
    EXPECT_EQ(std::string(static_cast<const char*>(m.getData(PR::FirstNameRow, length))), longest);
}

TEST(MonoPianoRoll, ResettingAllPhrasesLeavesOneNoteOfWholeBars)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    ASSERT_TRUE(setPhrase(roll, 5, 0.0f, 2.0f, {note(0.0f, 0.5f, 3), note(1.0f, 0.5f, 7)}));
    // The length is rounded up to whole bars of four beats, so 4.6 becomes 8. Phrase 5 is filled
    // first to show that existing notes go too.
    const float beats = 4.6f;
    ASSERT_TRUE(roll.setData(PR::ResetAllData, &beats, 4));
    for (int p = 0; p < Phrases; ++p) {
        ASSERT_EQ(roll.phrase(p).count, 1) << p;
        EXPECT_FLOAT_EQ(roll.phrase(p).end, 8.0f) << p;
        EXPECT_FLOAT_EQ(roll.phrase(p).notes[0].length, 8.0f) << p;
        EXPECT_EQ(roll.phrase(p).notes[0].pitch + PitchToKey, 60) << p;
    }
    // A value that is not a number fails every comparison, so a plain range check could let it
    // through. It must be refused and leave the phrases at 8 beats.
    const float bad = std::nanf("");
    EXPECT_FALSE(roll.setData(PR::ResetAllData, &bad, 4));
    EXPECT_FLOAT_EQ(roll.phrase(0).end, 8.0f);
}

// The reset is only noted when it is asked for and carried out in the next block. Both the
// captured events and the queue length must be unchanged in between, as the audio thread alone
// works on them.
TEST(MonoPianoRoll, PendingActionsAskedFromTheControlThreadActAtTheNextBlock)
{
    MidiRig rig("MonoPianoRoll");
    ASSERT_TRUE(setPhrase(rig.module(), 0, 0.0f, 4.0f, {note(0.0f, 3.0f, 0)}));
    rig.noteOn(36);
    rig.run(1024, 256);
    const std::size_t before = rig.capture().events().size();
    const int queued = rig.as<PR>()->queuedCount();
    const uint8_t reset = 1;
    ASSERT_TRUE(rig.module().setData(code("prer"), &reset, 1));
    EXPECT_EQ(rig.capture().events().size(), before) << "nothing sent from the control thread";
    EXPECT_EQ(rig.as<PR>()->queuedCount(), queued) << "the queue is the audio thread's";
    rig.process(256);
    ASSERT_EQ(rig.allNotesOff().size(), 1u);
    // Four blocks of 256 frames were played, so frame 1024 is the first frame of the block after
    // the request.
    EXPECT_EQ(rig.allNotesOff()[0], 1024);
}

TEST(MonoPianoRoll, TheViewShowsTheEditPhraseWithItsSoundingPitches)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = *rig.as<PR>();
    roll.setParameter(PR::Scale, 1.0f / 24.0f);  // C major
    roll.setParameter(PR::ViewPage, 0.75f);        // pan
    PianoRollNote sharp = note(0.5f, 0.25f, 1);
    sharp.pan = 0.5f;
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 2.0f, {note(0.0f, 0.5f, 0), sharp}));
    // The view is read after a processed block and a call of idle(), in that order, so that the
    // changes above have reached it.
    rig.process(256);
    roll.idle();
    int length = 0;
    const auto* view = static_cast<const uint8_t*>(roll.getData(PR::ViewData, length));
    ASSERT_EQ(length, 98332);
    int32_t count = 0;
    float end = 0.0f;
    std::memcpy(&count, view + 4, 4);
    std::memcpy(&end, view + 8, 4);
    EXPECT_EQ(count, 2);
    EXPECT_FLOAT_EQ(end, 2.0f);
    // Behind 28 bytes of header the view holds arrays of ViewEntries words of four bytes each.
    // Entry 1 of array 2 therefore begins at 28 + (2 * ViewEntries + 1) * 4. It is copied out
    // because the view is handed over as plain bytes.
    const auto word = [&](int array, int i) {
        int32_t w = 0;
        std::memcpy(&w, view + 28 + (array * PR::ViewEntries + i) * 4, 4);
        return w;
    };
    // Array 2 keeps the pitch as drawn and array 3 the pitch as it sounds, so the scale changes
    // what is heard without altering the phrase.
    EXPECT_EQ(word(2, 1), 1);
    EXPECT_EQ(word(3, 1), 2) << "C# sounds as D in C major";
    EXPECT_EQ(word(4, 1), 75) << "pan 0.5 on the pan page";
}

// Lists the starts in stored order, so a comparison also checks that the notes are kept sorted by
// time.
std::vector<float> starts(const PianoRollPhrase& p)
{
    std::vector<float> out;
    for (int i = 0; i < p.count; ++i)
        out.push_back(p.notes[i].start);
    return out;
}

TEST(MonoPianoRoll, RecordedKeysBecomeNotesOnTheGridAndPassThrough)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = *rig.as<PR>();
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, {}));
    const uint8_t on = 1;
    ASSERT_TRUE(roll.setData(code("reco"), &on, 1));
    // The recording request takes effect in a block, so one is run before the key. The key then
    // falls at frame 256, slightly off the grid, which gives the rounding to 0.0 something to do.
    rig.process(256);
    // Recording starts the phrase at the grid line before the key.
    const int64_t pressed = rig.now();
    rig.noteOn(60, 127);
    rig.run(phrasetest::kBeat, 256);
    rig.noteOff(60);
    rig.run(256, 256);
    // The phrase is read only after idle() has run, as recording takes place while blocks are
    // processed and the result is looked at from outside them.
    roll.idle();
    const PianoRollPhrase& p = roll.phrase(0);
    ASSERT_EQ(p.count, 1);
    EXPECT_FLOAT_EQ(p.notes[0].start, 0.0f);
    EXPECT_FLOAT_EQ(p.notes[0].length, 1.0f);
    // Key 60 is stored as 60 - 48 = 12, and the full key velocity of 127 as 1.0.
    EXPECT_EQ(p.notes[0].pitch, 12);
    EXPECT_FLOAT_EQ(p.notes[0].velocity, 1.0f);
    EXPECT_EQ(p.notes[0].flags, 0);
    // The key itself went through as played.
    bool through = false;
    // Kind 0x60 marks a note made by a phrase. Leaving it out makes sure that what is found is the
    // played key itself, at the frame it was pressed and not on the grid.
    for (const miditest::Captured& c : rig.capture().events())
        through = through || (c.isNoteOn() && c.kind() != 0x60 && c.key() == 60 && c.frame <= pressed);
    EXPECT_TRUE(through);
    int length = 0;
    const auto* transport = static_cast<const PR::Transport*>(roll.getData(code("tran"), length));
    ASSERT_EQ(length, 28);
    EXPECT_EQ(transport->recording, 1);
}

TEST(MonoPianoRoll, RecordingOverNotesReplacesThem)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = *rig.as<PR>();
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f,
                          {note(0.0f, 0.25f, 0), note(1.0f, 0.25f, 0), note(2.0f, 0.25f, 0), note(3.0f, 0.25f, 0)}));
    rig.noteOn(36);
    rig.process(256);
    const uint8_t on = 1;
    ASSERT_TRUE(roll.setData(PR::RecordData, &on, 1));
    // The frames already played are taken off, so the key goes down exactly at beat 1.5 however
    // long the first block was.
    rig.run(int64_t(1.5 * phrasetest::kBeat) - rig.now(), 256);
    rig.noteOn(62);
    rig.run(int64_t(2.6 * phrasetest::kBeat) - rig.now(), 256);
    rig.noteOff(62);
    rig.run(256, 256);
    roll.idle();
    // The key is held from 1.5 to 2.6. On the sixteenth grid its length of 1.1 beats becomes 1.0,
    // so the new note covers 1.5 to 2.5 and replaces the one at 2. The notes at 1 and 3 lie
    // outside it and stay.
    EXPECT_EQ(starts(roll.phrase(0)), (std::vector<float>{0.0f, 1.0f, 1.5f, 3.0f}));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[2].length, 1.0f);
    EXPECT_EQ(roll.phrase(0).notes[2].pitch, 14);
    // The replaced note never sounded.
    for (const auto& s : phrasetest::noteStarts(rig))
        EXPECT_NE(s.first, 2 * phrasetest::kBeat);
}

TEST(MonoPianoRoll, EditorCommandsChangeTheEditPhrase)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, {note(0.0f, 2.0f, 0)}));
    // An edit command is a record of five 32-bit integers: command, index, value, flags and one
    // more. For drawing, the index is a grid step and the value a pitch; for the other commands
    // used here the index mostly names a note.
    const auto edit = [&](int32_t command, int32_t index, int32_t value) {
        const int32_t record[5] = {command, index, value, 0, 0};
        return roll.setData(PR::EditCommandData, record, int(sizeof record));
    };
    // The grid is a sixteenth: drawing at step 4 cuts the long note at 1.
    ASSERT_TRUE(edit(0, 4, 7));
    EXPECT_EQ(starts(roll.phrase(0)), (std::vector<float>{0.0f, 1.0f}));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[0].length, 1.0f);
    // The value is the step where the note should end. Step 100 would be beat 25, but the limit is
    // beat 16, and from a start at 1 that leaves a length of 15.
    ASSERT_TRUE(edit(3, 1, 100));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[1].length, 15.0f) << "a resize stops at 16 beats";
    ASSERT_TRUE(edit(6, 0, 3));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[0].velocity, 0.08f);
    ASSERT_TRUE(edit(5, 0, 0));
    EXPECT_TRUE(roll.phrase(0).notes[0].flags & PianoRollNote::Muted);
    // Command 14 with index 1 moves up an octave, so the drawn pitch 7 becomes 19.
    ASSERT_TRUE(edit(14, 1, 0));
    EXPECT_EQ(roll.phrase(0).notes[1].pitch, 19);

    // Note indexes and steps outside the phrase change nothing, the
    // selected note included; a note index is refused.
    const std::vector<uint8_t> kept = miditest::dataOf(roll, PR::FirstPhraseRow);
    const auto selected = [&] {
        int n = 0;
        return *static_cast<const int32_t*>(roll.getData(PR::SelectedNoteData, n));
    };
    // The selection is checked separately, because it is not part of the phrase's bytes and a
    // rejected command could still move it.
    const int selectedBefore = selected();
    // The phrase has two notes, so valid indexes are 0 and 1. Each pair names a note below or
    // above that range.
    for (const auto& [command, index] :
         std::vector<std::pair<int, int>>{{2, 2}, {2, -1}, {3, 9}, {4, 2}, {5, 64}, {6, -3}, {7, 5}})
        EXPECT_FALSE(edit(command, index, 4)) << command << " " << index;
    // Drawing outside the grid is answered with true but has no effect. Sixteen beats have 64
    // sixteenth steps, 0 to 63, so 64 is the first one beyond.
    for (const auto& [command, index] : std::vector<std::pair<int, int>>{{0, -1}, {0, 64}})
        EXPECT_TRUE(edit(command, index, 4));
    EXPECT_EQ(miditest::dataOf(roll, PR::FirstPhraseRow), kept);
    EXPECT_EQ(selected(), selectedBefore);
    ASSERT_TRUE(edit(2, 0, 0));
    EXPECT_EQ(roll.phrase(0).count, 1);
    // Four integers are 16 bytes, not the 20 of a full record, and must be refused even though the
    // command in them is valid.
    const int32_t shortRecord[4] = {};
    EXPECT_FALSE(roll.setData(PR::EditCommandData, shortRecord, int(sizeof shortRecord)));
}

TEST(MonoPianoRoll, TheClipboardCopiesAPhraseIntoAnotherAndAnEmptyOneChangesNothing)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, {note(0.0f, 1.0f, 3), note(2.0f, 0.5f, 5)}));
    const auto command = [&](int32_t c) {
        const int32_t record[5] = {c, 0, 0, 0, 0};
        return roll.setData(PR::EditCommandData, record, int(sizeof record));
    };
    const std::vector<uint8_t> first = miditest::dataOf(roll, PR::FirstPhraseRow);
    // Command 15 copies, 16 empties the phrase and 17 pastes. This first paste finds nothing on
    // the clipboard; it is accepted and changes nothing.
    ASSERT_TRUE(command(17));
    EXPECT_EQ(miditest::dataOf(roll, PR::FirstPhraseRow), first) << "nothing copied yet";
    ASSERT_TRUE(command(15));
    ASSERT_TRUE(command(16));
    // Emptying removes the notes but keeps the phrase's length. The paste that follows must bring
    // back the identical bytes.
    EXPECT_EQ(roll.phrase(0).count, 0);
    EXPECT_FLOAT_EQ(roll.phrase(0).end, 4.0f);
    ASSERT_TRUE(command(17));
    EXPECT_EQ(miditest::dataOf(roll, PR::FirstPhraseRow), first);
}

// The time the undo history sees. The tests that use it share this variable and only move it
// forward, so it never runs backwards from one to the next.
double g_undoNow = 1000.0;
double undoClock()
{
    return g_undoNow;
}

TEST(MonoPianoRoll, EditsUndoAndRedoPerPhraseThroughThePatternModel)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    roll.setUndoClock(&undoClock);
    int length = 0;
    // The module hands out its pattern model through the general data call, so the pointer needs
    // two casts. The test uses it without owning it and must not delete it.
    auto* model = static_cast<MonoPianoRollPatternModel*>(const_cast<void*>(roll.getData(PR::PatternModelData, length)));
    ASSERT_NE(model, nullptr);
    const auto edit = [&](int32_t command, int32_t index, int32_t value) {
        const int32_t record[5] = {command, index, value, 0, 0};
        g_undoNow += 10.0;  // each edit far from the last: its own entry
        return roll.setData(PR::EditCommandData, record, int(sizeof record));
    };
    const auto row = [&] { return miditest::dataOf(roll, PR::FirstPhraseRow); };
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, {note(0.0f, 1.0f, 3)}));
    const std::vector<uint8_t> original = row();
    // Setting a phrase through its data row is not an edit, so the history is still empty here.
    EXPECT_FALSE(model->canUndo());
    model->undo();
    EXPECT_EQ(row(), original) << "an empty history changes nothing";

    // Step 8 is beat 2, clear of the existing note from 0 to 1, so this edit adds a note without
    // shortening another.
    ASSERT_TRUE(edit(0, 8, 5));
    const std::vector<uint8_t> oneNoteMore = row();
    ASSERT_TRUE(edit(14, 1, 0));
    const std::vector<uint8_t> octaveUp = row();
    // Copy and paste leave no undo step.
    ASSERT_TRUE(edit(15, 0, 0));
    ASSERT_TRUE(edit(17, 0, 0));
    ASSERT_TRUE(model->canUndo());
    EXPECT_FALSE(model->canRedo());

    // Two undos lead back to the original although four commands were given, which shows that the
    // copy and the paste added no steps.
    model->undo();
    EXPECT_EQ(row(), oneNoteMore);
    model->undo();
    EXPECT_EQ(row(), original);
    EXPECT_FALSE(model->canUndo());
    ASSERT_TRUE(model->canRedo());
    model->redo();
    model->redo();
    EXPECT_EQ(row(), octaveUp);
    EXPECT_FALSE(model->canRedo());
    model->redo();
    EXPECT_EQ(row(), octaveUp);

    // Another phrase keeps its own history.
    roll.setParameter(PR::ViewPhrase, 1.0f / 11.0f);
    // The parameter value 1 / 11 selects phrase 1. Its history is empty although phrase 0 has
    // steps to undo.
    EXPECT_FALSE(model->canUndo());
    ASSERT_TRUE(edit(0, 0, 2));
    model->undo();
    EXPECT_EQ(roll.phrase(1).count, 0);
    // The undo on phrase 1 must not touch phrase 0, which still has the result of its own last
    // redo.
    EXPECT_EQ(row(), octaveUp);
}

TEST(MonoPianoRoll, AMidiFileBecomesTheEditPhraseOrEveryPhraseAndABrokenOneChangesNothing)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, {note(0.0f, 1.0f, 3)}));
    miditest::SmfBuilder smf;
    smf.header(0, 1, 0x00, 0x60);  // 96 ticks a beat
    // The times are deltas: 0x60 is one beat of 96 ticks and 0x30 half a beat. They add up to 0,
    // 1, 1.5 and 2 beats.
    smf.track({0x00, 0x90, 60, 127, 0x60, 0x80, 60, 0,  // beat 0..1, key 60
               0x30, 0x90, 64, 127, 0x30, 0x80, 64, 0,  // beat 1.5..2, key 64
               0x00, 0xFF, 0x2F, 0x00});
    const std::vector<uint8_t> kept = miditest::dataOf(roll, PR::FirstPhraseRow);
    // Cutting six bytes takes the end of track and part of the last note-off. The chunk length now
    // points past the data, so the file is refused and the phrase is kept.
    const std::vector<uint8_t> broken(smf.bytes.begin(), smf.bytes.end() - 6);
    EXPECT_FALSE(roll.setData(PR::ImportImageData, broken.data(), int(broken.size())));
    EXPECT_EQ(miditest::dataOf(roll, PR::FirstPhraseRow), kept);

    ASSERT_TRUE(roll.setData(PR::ImportImageData, smf.bytes.data(), int(smf.bytes.size())));
    EXPECT_EQ(starts(roll.phrase(0)), (std::vector<float>{0.0f, 1.5f}));
    // Key 64 is stored as 64 - 48 = 16.
    EXPECT_EQ(roll.phrase(0).notes[1].pitch, 16);
    EXPECT_EQ(roll.phrase(5).count, 0) << "only the edit phrase";
    ASSERT_TRUE(roll.setData(PR::ImportImageToAllData, smf.bytes.data(), int(smf.bytes.size())));
    for (int n = 0; n < Phrases; ++n)
        EXPECT_EQ(roll.phrase(n).count, 2) << n;
}

TEST(MonoPianoRoll, ThePlayingPhraseExportsItsSoundingNotesAsAFileThatImportsBack)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    int length = -1;
    // An empty phrase must answer null and also set the length to 0. The length starts at -1 so
    // that leaving it untouched would be noticed.
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, {}));
    EXPECT_EQ(roll.getData(PR::ExportMidiData, length), nullptr);
    EXPECT_EQ(length, 0) << "no notes, no file";

    PianoRollNote muted = note(1.0f, 0.5f, 9);
    muted.flags = PianoRollNote::Muted;
    PianoRollNote quiet = note(2.0f, 1.5f, 14);
    // 0.001 of 127 rounds to 0, and a note-on with velocity 0 means note-off in MIDI. The export
    // must therefore write at least 1.
    quiet.velocity = 0.001f;
    // The last note begins at beat 4, exactly the phrase's end. The end is exclusive, so this note
    // is not exported.
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, {note(0.5f, 0.5f, 12), muted, quiet, note(4.0f, 1.0f, 3)}));
    const auto* image = static_cast<const uint8_t*>(roll.getData(PR::ExportMidiData, length));
    ASSERT_NE(image, nullptr);
    MidiTrackReader file(image, length);
    ASSERT_EQ(file.trackCount(), 2);
    EXPECT_GT(file.tempo(), 0.0f);
    file.mergeTracks();
    std::vector<std::vector<double>> notes;  // time, status, key, velocity
    for (int i = 0; i < file.eventCount(0); ++i) {
        const MidiFileEvent& e = file.events(0)[i];
        // The mask keeps note-offs and note-ons of any channel, 0x80 to 0x9F, and drops the tempo,
        // the names and the end of track.
        if ((e.status & 0xE0) == 0x80)
            notes.push_back({e.time, double(e.status), double(e.data1), double(e.data2)});
    }
    const std::vector<std::vector<double>> expected = {
        {0.5, 0x90, 60, 127}, {1.0, 0x80, 60, 0}, {2.0, 0x90, 62, 1}, {3.5, 0x80, 62, 0}};
    EXPECT_EQ(notes, expected) << "muted and outside notes stay out; a faint note is not a note-off";
}

TEST(MonoPianoRoll, ADragOfManyMovesIsOneUndoStepAndNeverCarriesAnotherPhrase)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    roll.setUndoClock(&undoClock);
    int length = 0;
    auto* model = static_cast<MonoPianoRollPatternModel*>(const_cast<void*>(roll.getData(PR::PatternModelData, length)));
    const auto edit = [&](int32_t command, int32_t index, int32_t value, int32_t flags = 0) {
        const int32_t record[5] = {command, index, value, flags, 0};
        g_undoNow += 10.0;
        return roll.setData(PR::EditCommandData, record, int(sizeof record));
    };
    // Reads an integer answer, or -100 when the module answers null, a value that cannot be
    // mistaken for a note index.
    const auto intOf = [&](int id) {
        int n = 0;
        const void* answer = roll.getData(id, n);
        return answer ? *static_cast<const int32_t*>(answer) : -100;
    };
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, {note(0.0f, 0.25f, 3), note(2.0f, 0.25f, 9)}));
    ASSERT_TRUE(setPhrase(roll, 1, 0.0f, 4.0f, {note(1.0f, 0.5f, 20)}));
    const std::vector<uint8_t> original = miditest::dataOf(roll, PR::FirstPhraseRow);

    // Every move of the drag starts from the phrase as the drag found it.
    ASSERT_TRUE(edit(9, 0, 0));
    // Command 9 opens the drag, 4 moves a note to a step and a pitch, and 8 closes it. The second
    // move still says index 0 for the dragged note, because it too starts from the phrase as it
    // was before the drag.
    ASSERT_TRUE(edit(4, 0, 4, 5));
    ASSERT_TRUE(edit(4, 0, 12, 7));
    ASSERT_TRUE(edit(8, 0, 0));
    // Step 12 is beat 3, behind the other note at 2. The notes are sorted by time, so the dragged
    // one now has index 1, and the selection has gone with it.
    EXPECT_EQ(starts(roll.phrase(0)), (std::vector<float>{2.0f, 3.0f}));
    EXPECT_EQ(roll.phrase(0).notes[1].pitch, 7);
    EXPECT_EQ(intOf(PR::SelectedNoteData), 1);
    EXPECT_EQ(intOf(PR::LastInsertedData), -100) << "nothing inserted";
    ASSERT_TRUE(edit(13, 0, 0));
    EXPECT_TRUE(roll.phrase(0).notes[1].flags & PianoRollNote::Glide);
    // One undo takes back the glide and the other the whole drag with both its moves, although the
    // clock advanced far enough between them to part ordinary edits.
    model->undo();
    model->undo();
    EXPECT_EQ(miditest::dataOf(roll, PR::FirstPhraseRow), original);

    // A resize on another phrase after the gesture ended keeps that phrase's notes.
    roll.setParameter(PR::ViewPhrase, 1.0f / 11.0f);
    // Step 8 is beat 2, so the note that starts at 1 becomes one beat long. Had the drag's saved
    // phrase still been in use, phrase 0's notes would have been written here.
    ASSERT_TRUE(edit(3, 0, 8));
    ASSERT_EQ(roll.phrase(1).count, 1);
    EXPECT_EQ(roll.phrase(1).notes[0].pitch, 20);
    EXPECT_FLOAT_EQ(roll.phrase(1).notes[0].length, 1.0f);
    ASSERT_TRUE(edit(0, 12, 4));
    EXPECT_EQ(intOf(PR::LastInsertedData), 1);
}

TEST(MonoPianoRoll, DrawingValuesTheVisibleBarsAndRevertingToTheStoredPhrase)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    const auto edit = [&](int32_t command, int32_t index, int32_t value, int32_t flags = 0) {
        const int32_t record[5] = {command, index, value, flags, 0};
        return roll.setData(PR::EditCommandData, record, int(sizeof record));
    };
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 16.0f, {note(0.0f, 1.0f, 3), note(2.0f, 1.0f, 5), note(9.0f, 1.0f, 7)}));
    const std::vector<uint8_t> stored = miditest::dataOf(roll, PR::FirstPhraseRow);

    // Velocity page: note 1 drawn to 40 %, then every note two relative steps down.
    ASSERT_TRUE(edit(7, 1, 40));
    EXPECT_NEAR(roll.phrase(0).notes[1].velocity, 0.4f, 1e-5f);
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[0].velocity, 1.0f);
    // Flag 1 applies the change to all notes and flag 2 makes it relative. The second call has the
    // lower value, and the two together bring each velocity down by 0.02: 1.0 to 0.98 and 0.4 to
    // 0.38, so the difference between the notes is kept.
    ASSERT_TRUE(edit(7, 0, 30, 1 | 2));
    ASSERT_TRUE(edit(7, 0, 20, 1 | 2));
    EXPECT_NEAR(roll.phrase(0).notes[0].velocity, 0.98f, 1e-5f);
    EXPECT_NEAR(roll.phrase(0).notes[1].velocity, 0.38f, 1e-5f);
    ASSERT_TRUE(edit(7, 1, 0, 4));
    EXPECT_FLOAT_EQ(roll.phrase(0).notes[1].velocity, 1.0f) << "reset";
    ASSERT_TRUE(edit(8, 0, 0));

    // Bars 1+2 copied, pasted over bars 3+4.
    ASSERT_TRUE(edit(14, 6, 0));
    // The view now shows beats 8 to 16, and the paste goes to the bars in view. The copied notes
    // at 0 and 2 arrive at 8 and 10, and the old note at 9 is gone because the paste replaces what
    // was there.
    roll.setParameter(PR::ViewBar, 1.0f);
    ASSERT_TRUE(edit(14, 7, 0));
    EXPECT_EQ(starts(roll.phrase(0)), (std::vector<float>{0.0f, 2.0f, 8.0f, 10.0f}));
    // Command 14 with index 0 returns to the phrase as it was last set through its data row, so
    // the velocity changes and the paste disappear together.
    ASSERT_TRUE(edit(14, 0, 0));
    EXPECT_EQ(miditest::dataOf(roll, PR::FirstPhraseRow), stored);
}

TEST(MonoPianoRoll, RandomisedValuesStartFromThePhraseBeforeTheRunAndStepBackAndForth)
{
    MidiRig rig("MonoPianoRoll");
    auto& roll = static_cast<PR&>(rig.module());
    roll.setUndoClock(&undoClock);
    int length = 0;
    auto* model = static_cast<MonoPianoRollPatternModel*>(const_cast<void*>(roll.getData(PR::PatternModelData, length)));
    const auto edit = [&](int32_t command, int32_t index = 0, int32_t value = 0) {
        const int32_t record[5] = {command, index, value, 0, 0};
        g_undoNow += 10.0;
        return roll.setData(PR::EditCommandData, record, int(sizeof record));
    };
    const auto row = [&] { return miditest::dataOf(roll, PR::FirstPhraseRow); };
    std::vector<PianoRollNote> notes;
    // The sixteen notes have different pitches, so the check below can tell that none was moved or
    // exchanged. The velocity of 0.5 leaves equal room on both sides.
    for (int i = 0; i < 16; ++i) {
        notes.push_back(note(0.25f * i, 0.25f, i));
        notes.back().velocity = 0.5f;
    }
    ASSERT_TRUE(setPhrase(roll, 0, 0.0f, 4.0f, notes));
    const std::vector<uint8_t> original = row();
    roll.setParameter(PR::VeldoPhrase, 0.0f);
    roll.setParameter(PR::VeldoLevel, 1.0f);
    roll.setParameter(PR::VeldoDepth, 0.5f);

    // Command 18 randomises, 19 steps back to the previous result and 20 forward again.
    ASSERT_TRUE(edit(18));
    const std::vector<uint8_t> first = row();
    ASSERT_TRUE(edit(18));
    const std::vector<uint8_t> second = row();
    ASSERT_NE(first, original);
    ASSERT_NE(second, first);
    // Each run stays within half the distance to the ends: from 0.5, 0.25..0.75.
    for (int i = 0; i < roll.phrase(0).count; ++i) {
        EXPECT_GE(roll.phrase(0).notes[i].velocity, 0.25f - 1e-5f);
        EXPECT_LE(roll.phrase(0).notes[i].velocity, 0.75f + 1e-5f);
        EXPECT_EQ(roll.phrase(0).notes[i].pitch, i) << "only the level moves";
    }
    ASSERT_TRUE(edit(19));
    EXPECT_EQ(row(), first);
    ASSERT_TRUE(edit(20));
    EXPECT_EQ(row(), second);
    ASSERT_TRUE(edit(20));
    EXPECT_EQ(row(), second) << "nothing ahead";
    // Two undos reach the original after two runs and three steps back and forth, so those steps
    // leave nothing further to undo.
    model->undo();
    model->undo();
    EXPECT_EQ(row(), original);
}

} // namespace monopianorolltest
