// The phrase slots on their own: what a file becomes (events, their
// records, the phrase's whole bars), the swing, the names, the bytes kept as
// given, and the playhead's looping.
#include "MidiTestRig.h"
#include "PhraseFiles.h"

#include "players/PhraseSlots.h"

#include "K7Midi/K7MidiEvents.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace phraseslotstest {

using miditest::messageFile;
using miditest::phraseFile;
using miditest::PhraseNote;
using miditest::TimedMessage;
using players::PhraseContent;
using players::PhrasePlayhead;
using players::PhraseSlots;
using players::PhraseTiming;
using players::SlotPhrase;

std::unique_ptr<SlotPhrase> convert(const std::vector<uint8_t>& file, PhraseContent content, double bar = 4.0)
{
    return players::convertPhrase(file.data(), int(file.size()), content, bar);
}

TEST(PhraseSlots, APhraseLastsTheWholeBarsUpToItsLastEvent)
{
    struct Row
    {
        const char* what;
        double lastEvent;
        double bar;
        double beats;
    };
    const Row rows[] = {
        {"3.5 in 4/4", 3.5, 4.0, 4.0},
        {"exactly 4 in 4/4", 4.0, 4.0, 8.0},
        {"3.5 in 3/4", 3.5, 3.0, 6.0},
        {"exactly 8 in 4/4", 8.0, 4.0, 12.0},
        {"0.25 in 7/4", 0.25, 7.0, 7.0},
    };
    for (const Row& row : rows) {
        const std::vector<uint8_t> file = phraseFile({{0.0, 60, row.lastEvent}});
        EXPECT_DOUBLE_EQ(convert(file, PhraseContent::Notes, row.bar)->length, row.beats) << row.what;
    }
    // Without notes, or unreadable: no events, one bar.
    const std::vector<uint8_t> controllersOnly = messageFile(std::vector<TimedMessage>{{6.0, 0xB0, 7, 100}});
    const std::unique_ptr<SlotPhrase> none = convert(controllersOnly, PhraseContent::Notes, 3.0);
    EXPECT_EQ(none->count(), 0);
    EXPECT_DOUBLE_EQ(none->length, 3.0);
    const std::vector<uint8_t> broken(controllersOnly.begin(), controllersOnly.end() - 3);
    EXPECT_EQ(convert(broken, PhraseContent::NotesControllersBends)->count(), 0);
    EXPECT_DOUBLE_EQ(convert(broken, PhraseContent::NotesControllersBends)->length, 4.0);
}

TEST(PhraseSlots, EventsBecomeTheRecordsTheyAreQueuedAsWithTheirTimes)
{
    // Channels are not kept; a note-on of velocity 0 is a note-off; the
    // phrase player keeps controllers and bends, the others notes only.
    const std::vector<uint8_t> file = messageFile(std::vector<TimedMessage>{
        {0.0, 0x93, 60, 90},
        {0.5, 0x93, 60, 0},
        {0.75, 0xB2, 74, 33},
        {1.0, 0xE0, 0x7F, 0x7F},
        {1.25, 0xE0, 0x00, 0x40},
        {1.5, 0xE0, 0x00, 0x00},
        {1.75, 0xE0, 32, 111},
        {2.0, 0x84, 61, 40},
        {2.5, 0xC0, 5},
    });
    const std::unique_ptr<SlotPhrase> notes = convert(file, PhraseContent::Notes);
    ASSERT_EQ(notes->count(), 3);
    K7NoteHead head;
    std::memcpy(&head, notes->events[0].record, sizeof head);
    EXPECT_EQ(head.kind, uint8_t(K7MidiKind::Note));
    EXPECT_EQ(head.key, 60);
    EXPECT_EQ(head.velocity, 90);
    EXPECT_EQ(head.keyOffset, 0);
    EXPECT_EQ(head.gain, 1.0f);
    EXPECT_EQ(head.moduleWord2, 0);
    const uint8_t off[] = {0x80, 60, 0, 0};
    EXPECT_EQ(std::memcmp(notes->events[1].record, off, 4), 0);
    EXPECT_FLOAT_EQ(notes->events[1].time, 0.5f);
    const uint8_t lastOff[] = {0x80, 61, 40, 0};
    EXPECT_EQ(std::memcmp(notes->events[2].record, lastOff, 4), 0);
    EXPECT_FLOAT_EQ(notes->events[2].time, 2.0f);

    const std::unique_ptr<SlotPhrase> all = convert(file, PhraseContent::NotesControllersBends);
    ASSERT_EQ(all->count(), 8);
    const uint8_t controller[] = {0xB0, 74, 33, 0};
    EXPECT_EQ(std::memcmp(all->events[2].record, controller, 4), 0);
    // Bends: +8191 is a full bend, 8064 steps up already; centre 0; down
    // by 8192 steps to -1.
    const float bends[] = {1.0f, 0.0f, -1.0f, 0.75f};
    for (int i = 0; i < 4; ++i) {
        K7PitchEvent pitch;
        std::memcpy(static_cast<void*>(&pitch), all->events[3 + i].record, 12);
        EXPECT_EQ(pitch.kind, uint8_t(K7MidiKind::Pitch));
        EXPECT_EQ(pitch.rangeUp, 12);
        EXPECT_EQ(pitch.rangeDown, 12);
        EXPECT_FLOAT_EQ(pitch.bend, bends[i]) << i;
    }
}

TEST(PhraseSlots, SwingDelaysTheOddStepsOfItsGrid)
{
    PhraseTiming t;
    t.swingPeriod = 0.25; // "1/16/"
    t.swingDepth = 1.0;
    EXPECT_NEAR(players::swungTime(0.25, t), 1.0 / 3.0, 1e-4);
    EXPECT_NEAR(players::swungTime(0.125, t), 1.0 / 6.0, 1e-4);
    EXPECT_NEAR(players::swungTime(0.0, t), 0.0, 1e-6);
    EXPECT_NEAR(players::swungTime(0.5, t), 0.5, 1e-6);
    t.swingDepth = 0.5;
    EXPECT_NEAR(players::swungTime(0.25, t), 0.25 + 1.0 / 24.0, 1e-4);
}

TEST(PhraseSlots, TheBytesAreKeptAsGivenAndTheCallersAreNotWritten)
{
    // A track whose text ends the file, and a system-exclusive message:
    // what an in-place parse would write into.
    std::vector<uint8_t> track = {0x00, 0xF0, 0x03, 0x43, 0x12, 0xF7, 0x00, 0x90, 60, 100,
                                  0x60, 0x80, 60, 0,    0x00, 0xFF, 0x01, 0x03, 'e', 'n', 'd'};
    miditest::SmfBuilder builder;
    builder.header(0, 1, 0x01, 0xE0).track(track);
    const std::vector<uint8_t> given = builder.bytes;
    std::vector<uint8_t> callers = given;
    PhraseSlots slots(PhraseContent::Notes);
    slots.setFile(3, callers.data(), int(callers.size()), 4.0);
    EXPECT_EQ(callers, given);
    // The slot keeps its own copy: the caller may reuse its buffer.
    std::fill(callers.begin(), callers.end(), uint8_t(0xEE));
    int length = 0;
    const uint8_t* kept = slots.file(3, length);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(kept, kept + length), given);
    EXPECT_EQ(slots.latest(3).count(), 2);
    // No bytes: no file.
    slots.setFile(3, nullptr, 0, 4.0);
    EXPECT_EQ(slots.file(3, length), nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(slots.latest(3).count(), 0);
}

TEST(PhraseSlots, NamesUpTo125CharactersFillTheir128ByteField)
{
    PhraseSlots slots(PhraseContent::Notes);
    const std::string longest(125, 'n');
    EXPECT_TRUE(slots.setName(0, longest.c_str(), int(longest.size()) + 1));
    EXPECT_EQ(std::string(slots.nameField(0)), longest);
    const std::string tooLong(126, 'x');
    EXPECT_FALSE(slots.setName(0, tooLong.c_str(), int(tooLong.size()) + 1));
    EXPECT_FALSE(slots.setName(0, tooLong.c_str(), int(tooLong.size())));
    EXPECT_EQ(std::string(slots.nameField(0)), longest) << "the old name stays";
    // A whole field, as the patch saves it, reads back as its name: the
    // field is the same byte for byte.
    std::vector<char> field(slots.nameField(0), slots.nameField(0) + players::NameFieldBytes);
    EXPECT_TRUE(slots.setName(1, field.data(), int(field.size())));
    EXPECT_EQ(std::memcmp(slots.nameField(1), field.data(), field.size()), 0);
    // A text without its terminator ends with the data; the rest is zeros.
    EXPECT_TRUE(slots.setName(2, "Groove!!", 6));
    EXPECT_STREQ(slots.nameField(2), "Groove");
    for (int i = 6; i < players::NameFieldBytes; ++i)
        EXPECT_EQ(slots.nameField(2)[i], 0);
    EXPECT_FALSE(slots.setName(2, nullptr, 0));
    EXPECT_FALSE(slots.setName(12, "x", 2));
}

TEST(PhrasePlayhead, APhraseWhoseEventsShareOneTimeLoopsOncePerLength)
{
    // One note-on at beat 0 and nothing else, in a one-bar phrase: each
    // pass is due a bar after the last, never at the same frame again.
    const std::unique_ptr<SlotPhrase> phrase =
        convert(messageFile(std::vector<TimedMessage>{{0.0, 0x90, 60, 100}}), PhraseContent::Notes);
    ASSERT_EQ(phrase->count(), 1);
    PhraseTiming timing;
    PhrasePlayhead head;
    head.restart();
    head.beginBlock();
    int due = head.next(*phrase, 0, timing).frame;
    EXPECT_EQ(due, 0);
    for (int pass = 1; pass <= 3; ++pass) {
        head.beginBlock();
        const PhrasePlayhead::Due next = head.next(*phrase, due, timing);
        ASSERT_NE(next.event, nullptr);
        EXPECT_EQ(next.frame, pass * 4 * 22050);
        due = next.frame;
    }
}

TEST(PhrasePlayhead, AtMostOnePassAndOneEventMoreGoOutInABlock)
{
    // At a tempo where a two-event phrase passes many times within one
    // block, the playhead parks, and takes up again at the next block.
    const std::unique_ptr<SlotPhrase> phrase = convert(phraseFile({{0.0, 60, 0.5}}), PhraseContent::Notes);
    PhraseTiming fast;
    fast.beatsPerSample = 0.05;
    fast.samplesPerBeat = 20.0;
    PhrasePlayhead head;
    head.restart();
    head.beginBlock();
    int scheduled = 0;
    int frame = 0;
    for (PhrasePlayhead::Due d = head.next(*phrase, 0, fast); d.event; d = head.next(*phrase, frame, fast)) {
        frame = std::max(frame, d.frame);
        ++scheduled;
    }
    EXPECT_EQ(scheduled, phrase->count() + 1);
    EXPECT_TRUE(head.beginBlock()) << "parked until the next block";
    EXPECT_FALSE(head.beginBlock());
}

TEST(PhrasePlayhead, LocatingFindsTheFirstEventAheadInTheCurrentPass)
{
    const std::unique_ptr<SlotPhrase> phrase =
        convert(phraseFile({{0.0, 60, 0.5}, {1.0, 62, 0.5}, {2.0, 64, 0.5}}), PhraseContent::Notes);
    ASSERT_DOUBLE_EQ(phrase->length, 4.0);
    PhraseTiming timing;
    struct Row
    {
        double at;
        int cursor;
        int dueFrames;
    };
    // Positions beyond the phrase fold into it; an event a hair behind still
    // counts; after the last event the first of the next pass is next.
    const Row rows[] = {{0.0, 0, 0}, {0.9, 2, 2205}, {9.0, 2, 0}, {0.9995, 2, 0}, {3.0, 0, 22050}, {-3.0, 2, 0}};
    for (const Row& row : rows) {
        PhrasePlayhead head;
        head.locate(*phrase, row.at);
        head.beginBlock();
        EXPECT_EQ(head.cursor(), row.cursor) << row.at;
        EXPECT_NEAR(head.next(*phrase, 0, timing).frame, row.dueFrames, 12) << row.at;
    }
}

} // namespace phraseslotstest
