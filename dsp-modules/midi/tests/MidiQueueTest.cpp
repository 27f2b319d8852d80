// The event queue of the MIDI parts: events leave at their frame, cutting
// the nested parts' audio there, the same way whatever the block size; the
// queue keeps time order and arrival order within a frame, refuses rather
// than loses when full, and its controls cancel exactly what they name.
#include "MidiTestRig.h"

#include "K7Midi/K7MidiPartArp.h"

#include "K7Engine/K7ModuleRegistry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace midiqueuetest {

using miditest::MidiRig;
using miditest::TestQueuePart;

K7RawMidiEvent marked(int id, int due, uint8_t status = 0xB0, uint8_t data1 = 0)
{
    K7RawMidiEvent e;
    e.status = status;
    e.data1 = data1 ? data1 : uint8_t(id);
    e.due = due;
    e.id = id;
    return e;
}

// (data byte 1, frame) of what reached the capture.
std::vector<std::pair<int, int64_t>> timeline(const MidiRig& rig)
{
    std::vector<std::pair<int, int64_t>> out;
    for (const miditest::Captured& c : rig.capture().events())
        out.push_back({c.bytes[1], c.frame});
    return out;
}

TEST(K7MidiPartArp, EventsLeaveAtTheirFrameWhateverTheBlockSize)
{
    // Due at 0, 100, 100, 255, 256 and -5 (late), queued before the first
    // block; ids 1..6 in that order.
    const int dues[] = {0, 100, 100, 255, 256, -5};
    const std::vector<std::pair<int, int64_t>> expected = {{6, 0}, {1, 0}, {2, 100}, {3, 100}, {4, 255}, {5, 256}};
    for (int block : {64, 256, 1024}) {
        MidiRig rig("TestQueuePart");
        auto* part = rig.as<TestQueuePart>();
        for (int i = 0; i < 6; ++i)
            ASSERT_TRUE(part->queue(marked(i + 1, dues[i])));
        rig.capture().clear();
        rig.run(1024, block);
        EXPECT_EQ(timeline(rig), expected) << "blocks of " << block;

        // The nested part's audio is cut at the events' frames (100, 255,
        // 256) and at the block boundaries, nowhere else, with no empty
        // piece.
        std::vector<int64_t> expectedCuts;
        for (int64_t frame : {100, 255, 256}) {
            if (frame % block != 0)
                expectedCuts.push_back(frame);
        }
        std::vector<int64_t> cuts;
        int64_t at = 0;
        for (const miditest::Piece& piece : rig.capture().pieces()) {
            EXPECT_GT(piece.frames, 0);
            EXPECT_EQ(piece.offset, int(at % block)) << "pieces follow each other";
            at += piece.frames;
            if (at % block != 0)
                cuts.push_back(at);
        }
        EXPECT_EQ(at, 1024);
        EXPECT_EQ(cuts, expectedCuts) << "blocks of " << block;
    }
}

TEST(K7MidiPartArp, EqualTimesKeepTheirQueuingOrder)
{
    MidiRig rig("TestQueuePart");
    auto* part = rig.as<TestQueuePart>();
    // A note-off of key 60 and the re-struck note of the same key at one
    // frame, queued after a later event: the note-off still goes first.
    ASSERT_TRUE(part->queue(marked(9, 300)));
    ASSERT_TRUE(part->queue(marked(1, 200, 0x80, 60)));
    ASSERT_TRUE(part->queue(marked(2, 200, 0x90, 60)));
    ASSERT_TRUE(part->queue(marked(3, 100)));
    rig.capture().clear();
    rig.process(512);
    const auto& events = rig.capture().events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].bytes[1], 3);
    EXPECT_EQ(events[1].bytes[0], 0x80);
    EXPECT_EQ(events[2].bytes[0], 0x90);
    EXPECT_EQ(events[2].frame, 200);
    EXPECT_EQ(events[3].bytes[1], 9);
}

TEST(K7MidiPartArp, AFullQueueRefusesTheNewEventAndKeepsItsNoteOffs)
{
    MidiRig rig("TestQueuePart");
    auto* part = rig.as<TestQueuePart>();
    ASSERT_TRUE(part->queue(marked(1, 10, 0x80, 60)));
    for (int i = 1; i < K7MidiPartArp::QueueSlots; ++i)
        ASSERT_TRUE(part->queue(marked(2, 1000 + i)));
    EXPECT_EQ(part->queuedCount(), 512);
    EXPECT_FALSE(part->queue(marked(3, 5000)));
    EXPECT_FALSE(part->queue(marked(3, 5)));
    EXPECT_EQ(part->queuedCount(), 512);
    ASSERT_NE(part->queuedEvent(0), nullptr);
    EXPECT_EQ(part->queuedEvent(0)[1], 0x80) << "the note-off of key 60 is still first";
    rig.capture().clear();
    rig.process(64);
    ASSERT_FALSE(rig.capture().events().empty());
    EXPECT_EQ(rig.capture().events()[0].bytes[0], 0x80);
    EXPECT_EQ(rig.capture().events()[0].frame, 10);
}

TEST(K7MidiPartArp, QueueControlsCancelWhatTheyName)
{
    // A note of key 60 (id 1, due 100), a note of key 62 (id 2, 200), the
    // wrapped note-offs of 60 (id 1, 300) and 62 (id 3, 900), a wrapped
    // controller (id 1, 400), a pitch event (id 2, 500) and a marker
    // (id 1, 600).
    const auto fill = [](TestQueuePart& part) {
        K7NoteEvent a;
        a.note.key = 60;
        a.note.velocity = 100;
        a.due = 100;
        a.id = 1;
        K7NoteEvent b = a;
        b.note.key = 62;
        b.due = 200;
        b.id = 2;
        K7PitchEvent f;
        f.due = 500;
        f.id = 2;
        K7MarkerEvent g;
        g.due = 600;
        g.id = 1;
        part.queue(a);
        part.queue(b);
        part.queue(marked(1, 300, 0x80, 60));
        part.queue(marked(3, 900, 0x80, 62));
        part.queue(marked(1, 400, 0xB0, 7));
        part.queue(f);
        part.queue(g);
    };
    // Each queued event by a letter, with its due time.
    const auto survivors = [](const TestQueuePart& part) {
        std::string out;
        for (int i = 0; i < part.queuedCount(); ++i) {
            const uint8_t* e = part.queuedEvent(i);
            char letter = '?';
            switch (e[0]) {
            case 0x10: letter = e[1] == 60 ? 'A' : 'B'; break;
            case 0x80: letter = e[1] == 0xB0 ? 'E' : e[2] == 60 ? 'C' : 'D'; break;
            case 0x30: letter = 'F'; break;
            case 0xA0: letter = 'G'; break;
            }
            out += letter;
            out += std::to_string(k7DueTimeOf(e));
            out += ' ';
        }
        return out;
    };
    struct Case
    {
        int command;
        int argument;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, ""},
        {1, 1, "B200 F500 D900 "},
        {2, 0, "C300 D900 "},
        {3, 60, "A100 B200 E400 F500 G600 D900 "},
        {4, 0, "C0 D0 "},
        {6, 0, "C300 E400 D900 "},
        {7, 0, "C0 D0 E400 "},
        {8, 1, "A100 B200 F500 G600 D900 "},
        {9, 1, "A100 B200 C300 E400 F500 G600 D900 "},
    };
    for (const Case& c : cases) {
        MidiRig rig("TestQueuePart");
        auto* part = rig.as<TestQueuePart>();
        fill(*part);
        K7QueueControl control;
        control.command = uint8_t(c.command);
        control.argument = uint8_t(c.argument);
        // Through the queue's own entry, as a module gives it the record.
        ASSERT_TRUE(part->queue(control));
        EXPECT_EQ(survivors(*part), c.expected) << "sub-command " << c.command;
    }
}

TEST(K7MidiPartArp, NoteOffsAfterTheLastNoteAreCancelledByKey)
{
    MidiRig rig("TestQueuePart");
    auto* part = rig.as<TestQueuePart>();
    part->queue(marked(1, 700, 0x80, 60));
    part->queue(marked(1, 900, 0x80, 60));
    K7NoteEvent note;
    note.note.key = 64;
    note.note.velocity = 90;
    note.due = 800;
    part->queue(note);
    EXPECT_EQ(part->lastNoteTime(), 800);
    part->control(K7QueueCommand::CancelLaterNoteOffsForKey, 60);
    ASSERT_EQ(part->queuedCount(), 2);
    EXPECT_EQ(k7DueTimeOf(part->queuedEvent(0)), 700);
    EXPECT_EQ(part->queuedEvent(1)[0], 0x10);
}

TEST(K7MidiPartArp, NoteOffsReleasedNowLeaveAtTheNextFrameNotBehindCancelledEvents)
{
    MidiRig rig("TestQueuePart");
    auto* part = rig.as<TestQueuePart>();
    K7NoteEvent note;
    note.note.key = 62;
    note.note.velocity = 90;
    note.due = 900;
    part->queue(note);
    part->queue(marked(1, 1000, 0x80, 60));
    part->control(K7QueueCommand::ReleaseNoteOffsNow);
    rig.capture().clear();
    rig.process(256);
    ASSERT_EQ(rig.capture().events().size(), 1u);
    EXPECT_EQ(rig.capture().events()[0].bytes[0], 0x80);
    EXPECT_EQ(rig.capture().events()[0].frame, 0);
}

// A module whose emission step queues the next event at the frame it
// emits at, forever: the block still ends.
class Echo : public K7MidiPartArp
{
public:
    using K7MidiPartArp::K7MidiPartArp;
    void start() { enqueue(marked(1, 10)); }
    int emitted = 0;

protected:
    void emitDueEvent(const uint8_t* event, int position) override
    {
        ++emitted;
        K7RawMidiEvent again = marked(1, position);
        (void)event;
        enqueue(again);
    }
};

TEST(K7MidiPartArp, ABlockEndsEvenWhenEveryEmissionQueuesAnotherAtItsFrame)
{
    static const bool registered =
        registerModule("TestEchoPart", &k7CreateModule<Echo>, K7ModuleCategory::MidiProcessor);
    (void)registered;
    MidiRig rig("TestEchoPart");
    auto* echo = rig.as<Echo>();
    ASSERT_NE(echo, nullptr);
    echo->start();
    rig.process(256);
    EXPECT_EQ(echo->emitted, K7MidiPartArp::MaxEmissionsPerBlock);
    EXPECT_EQ(echo->queuedCount(), 1);
}

TEST(K7MidiPartArp, PrepareEmptiesTheQueue)
{
    MidiRig rig("TestQueuePart");
    auto* part = rig.as<TestQueuePart>();
    part->queue(marked(1, 100));
    rig.patch().prepare(&rig.info());
    EXPECT_EQ(part->queuedCount(), 0);
    EXPECT_EQ(part->lastNoteTime(), -1);
}

} // namespace midiqueuetest
