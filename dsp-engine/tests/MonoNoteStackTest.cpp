// Which held note a monophonic instrument plays, by mode: what a push says
// and what a release hands back.
#include "K7Engine/MonoNoteStack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mononotestacktest {

struct Event
{
    uint8_t bytes[MonoNoteStack::EventSize] = {};
    Event(int note, int velocity)
    {
        bytes[0] = 0x10;
        bytes[1] = uint8_t(note);
        bytes[2] = uint8_t(velocity);
    }
};

int noteOf(const uint8_t* event)
{
    return event ? event[1] : -1;
}

// One row: the notes pressed in order (answers of push), then the notes
// released in order (the note each release hands back, -1 for none).
struct Row
{
    int mode;
    std::vector<int> pressed;
    std::vector<bool> sounds;
    std::vector<int> released;
    std::vector<int> next;
};

TEST(MonoNoteStack, ModesPickTheNoteThatSounds)
{
    const Row rows[] = {
        {MonoNoteStack::Last, {60, 64, 62}, {true, true, true}, {62, 64, 60}, {64, 60, -1}},
        {MonoNoteStack::Last, {60, 64, 62}, {true, true, true}, {64, 62, 60}, {62, 60, -1}},
        // A second held note never sounds on push; its release hands back
        // the oldest note left.
        {MonoNoteStack::First, {60, 64, 62}, {true, false, false}, {60, 64, 62}, {64, 62, -1}},
        {MonoNoteStack::Lowest, {64, 60, 62}, {true, true, false}, {60, 64, 62}, {62, 62, -1}},
        {MonoNoteStack::Highest, {60, 64, 62}, {true, true, false}, {64, 62, 60}, {62, 60, -1}},
        // Unknown modes behave like Last.
        {7, {60, 48}, {true, true}, {48, 60}, {60, -1}},
    };
    for (const Row& row : rows) {
        MonoNoteStack stack;
        stack.setMode(row.mode);
        const std::string what = "mode " + std::to_string(row.mode);
        for (std::size_t i = 0; i < row.pressed.size(); ++i) {
            const Event e(row.pressed[i], 100);
            EXPECT_EQ(stack.push(e.bytes), row.sounds[i]) << what << ", press " << row.pressed[i];
        }
        for (std::size_t i = 0; i < row.released.size(); ++i)
            EXPECT_EQ(noteOf(stack.release(row.released[i])), row.next[i]) << what << ", release " << row.released[i];
        EXPECT_EQ(stack.count(), 0) << what;
    }
}

TEST(MonoNoteStack, KeepsWholeEventsAndAtMostSixteenNotes)
{
    MonoNoteStack stack;
    // Pushing a held note again moves it to the newest place with its new event.
    stack.push(Event(60, 10).bytes);
    stack.push(Event(62, 20).bytes);
    stack.push(Event(60, 30).bytes);
    ASSERT_EQ(stack.count(), 2);
    EXPECT_EQ(noteOf(stack.entry(1)), 60);
    EXPECT_EQ(stack.entry(1)[2], 30);
    const uint8_t* next = stack.release(62);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next[2], 30) << "the event as it was played";
    stack.clear();

    // A 17th note drops the oldest.
    for (int n = 0; n < 17; ++n)
        stack.push(Event(40 + n, 100).bytes);
    EXPECT_EQ(stack.count(), MonoNoteStack::Capacity);
    EXPECT_EQ(noteOf(stack.entry(0)), 41);
    EXPECT_EQ(noteOf(stack.entry(15)), 56);
    // Releasing a note that is not held hands back what sounds anyway.
    EXPECT_EQ(noteOf(stack.release(40)), 56);
    EXPECT_EQ(stack.count(), MonoNoteStack::Capacity);
    // The mode changes which note a release hands back; held notes stay.
    stack.setMode(MonoNoteStack::Lowest);
    EXPECT_EQ(noteOf(stack.release(56)), 41);
}

} // namespace mononotestacktest
