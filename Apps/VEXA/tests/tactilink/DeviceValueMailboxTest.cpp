// The values of a device's controls on their way from the MIDI thread to
// the personality on the GUI thread: what waits coalesces by the control's
// kind (an absolute control's way shortened to its turning points, a
// relative one's steps added up, a button's every value in order, as many
// as there is room for), the last value of every control arrives whichever
// way the two threads meet, and no value reaches the personality before a
// note (a system-exclusive message, a transport or navigation button)
// played before it; each bad meeting forced with the mailbox's pause points.
#include "HearingRig.h"
#include "HeldThread.h"
#include "TactilinkRig.h"

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceValueMailbox.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/JoinedThread.h"

#include <QCoreApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace devicevaluemailboxtest {

using qel::Tactilink::DeviceValueMailbox;
namespace Scripted = qel::Tactilink::Scripted;
using Kind = DeviceValueMailbox::Kind;
using Point = DeviceValueMailbox::Point;

/// Stands for the controller's other calls to the personality (a note):
/// a plain posted event per call, heard in the same log as the values.
class Calls : public QObject
{
public:
    explicit Calls(std::vector<std::string>& log) : m_log(log) {}
    /// MIDI thread: a call queued, as emitting a note queues one.
    void queue() { QCoreApplication::postEvent(this, new QEvent(type())); }
    bool event(QEvent* event) override
    {
        if (event->type() != type())
            return QObject::event(event);
        if (before)
            before();
        m_log.push_back("note " + std::to_string(++m_heard));
        return true;
    }
    /// GUI thread, as each call is heard and before it: what the
    /// controller does first (hands on the values held for it).
    std::function<void()> before;

private:
    static QEvent::Type type()
    {
        static const auto registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
    std::vector<std::string>& m_log;
    int m_heard = 0;
};

/// Three controls that keep what they hear, a mailbox for them, and a
/// MIDI thread of the test's.
struct MailboxRig
{
    MailboxRig()
    {
        const std::map<Scripted::Control*, std::string> names{{&knob, "knob"}, {&encoder, "encoder"}, {&button, "button"}};
        for (Scripted::Control* control : {&knob, &encoder, &button})
            QObject::connect(control, &Scripted::Control::valueChangedFromDevice,
                             [this, control, name = names.at(control)](int value) {
                                 heard[control].push_back(value);
                                 order.push_back(name + ' ' + std::to_string(value));
                             });
    }
    /// MIDI thread: a note played, as the controller hands it on.
    void note()
    {
        calls.queue();
        mailbox.fence();
    }
    /// Until `count` things were heard, then whatever else comes at once.
    std::vector<std::string> heardInOrder(size_t count)
    {
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return order.size() >= count; }, 10000));
        QCoreApplication::processEvents();
        return order;
    }
    /// `post` run on a thread of its own, as the MIDI input thread would.
    template <class Post>
    void onMidiThread(Post post)
    {
        std::thread midi(post);
        midi.join();
    }
    /// Until the mailbox has nothing more to hand on.
    void deliver()
    {
        EXPECT_TRUE(varnel::test::processEventsUntil([this] { return !mailbox.isDeliveryRequested(); }, 10000));
    }

    Scripted::Control knob;
    Scripted::Control encoder;
    Scripted::Control button;
    DeviceValueMailbox mailbox;
    std::map<Scripted::Control*, std::vector<int>> heard;
    /// Every value and note heard, in order.
    std::vector<std::string> order;
    Calls calls{order};
};

TEST(DeviceValueMailbox, WaitingValuesCoalesceByTheKindOfControl)
{
    MailboxRig rig;
    rig.onMidiThread([&] {
        // Up from 64 to 100, down to 10, up to 90: its turning points.
        for (int value = 64; value <= 100; ++value)
            rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, uint8_t(value));
        for (int value = 100; value >= 10; --value)
            rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, uint8_t(value));
        for (int value = 10; value <= 90; ++value)
            rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, uint8_t(value));
        // 100 steps on, 3 back (125 is three steps back), then 30 more on.
        for (int i = 0; i < 100; ++i)
            rig.mailbox.post({&rig.encoder}, Kind::Relative, 21, 1);
        rig.mailbox.post({&rig.encoder}, Kind::Relative, 21, 125);
        rig.mailbox.post({&rig.encoder}, Kind::Relative, 21, 30);
        for (uint8_t value : {127, 0, 127, 0})
            rig.mailbox.post({&rig.button}, Kind::Button, 22, value);
    });
    EXPECT_TRUE(rig.heard.empty()) << "nothing reaches the controls on the MIDI thread";
    rig.deliver();
    EXPECT_EQ(rig.heard[&rig.knob], (std::vector<int>{64, 100, 10, 90})) << "the way it went, shortened";
    EXPECT_EQ(rig.heard[&rig.encoder], (std::vector<int>{63, 63, 1})) << "127 steps on, in steps of at most 63";
    EXPECT_EQ(rig.heard[&rig.button], (std::vector<int>{127, 0, 127, 0})) << "every press and release";

    // Backwards, and a sum held to a few turns' worth.
    rig.heard.clear();
    rig.onMidiThread([&] {
        for (int i = 0; i < 1000; ++i)
            rig.mailbox.post({&rig.encoder}, Kind::Relative, 21, 127);
    });
    rig.deliver();
    std::vector<int> back(DeviceValueMailbox::kMaxRelativeSum / 63, 128 - 63);
    EXPECT_EQ(rig.heard[&rig.encoder], back);

    // A value posted on the GUI thread goes at once.
    rig.heard.clear();
    rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, 7);
    EXPECT_EQ(rig.heard[&rig.knob], std::vector<int>{7});
}

TEST(DeviceValueMailbox, ButtonValuesBeyondTheRoomAreDroppedAndCounted)
{
    MailboxRig rig;
    constexpr int kSent = DeviceValueMailbox::kButtonRoom + 40;
    rig.onMidiThread([&] {
        for (int i = 0; i < kSent; ++i)
            rig.mailbox.post({&rig.button}, Kind::Button, 22, i % 2 ? 0 : 127);
    });
    rig.deliver();
    EXPECT_EQ(rig.heard[&rig.button].size(), size_t(DeviceValueMailbox::kButtonRoom));
    EXPECT_EQ(rig.mailbox.droppedButtonValues(), 40u);
    // Room again once they were handed on.
    rig.onMidiThread([&] { rig.mailbox.post({&rig.button}, Kind::Button, 22, 127); });
    rig.deliver();
    EXPECT_EQ(rig.heard[&rig.button].size(), size_t(DeviceValueMailbox::kButtonRoom) + 1);
}

// The three places where the threads meet, each held open while the other
// thread acts: whatever happens, the last value arrives, and nothing is
// left waiting.
TEST(DeviceValueMailbox, TheLastValueArrivesWhereverTheThreadsMeet)
{
    struct Case
    {
        const char* what;
        /// The side held: the MIDI thread at SlotWritten, else the GUI
        /// thread at the point.
        Point point;
        /// The knob's values the test expects, in order.
        std::vector<int> heard;
    };
    const Case cases[] = {
        // The value is in its slot, its entry not queued: the GUI thread
        // finds nothing yet; the entry, queued after, brings the value.
        {"the MIDI thread between the slot and the queue", Point::SlotWritten, {1, 2}},
        // The GUI thread has the entry, not yet the value: newer values
        // join the one it is about to take.
        {"the GUI thread between the entry and the value", Point::EntryPopped, {1, 3}},
        // The GUI thread has taken the value: newer ones wait anew.
        {"the GUI thread after taking the value", Point::ValueTaken, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        MailboxRig rig;
        tactilinkTest::HeldThread held;
        rig.mailbox.pause.set([&](Point point) {
            if (point == c.point)
                held.holdHere();
        });
        if (c.point == Point::SlotWritten) {
            varnel::test::JoinedThread midi([&] { held.release(); }, [&] {
                rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, 1);
                rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, 2);
            });
            ASSERT_TRUE(held.waitHeld()) << c.what;
            rig.mailbox.deliverWaiting();
            EXPECT_TRUE(rig.heard[&rig.knob].empty()) << c.what;
            held.release();
            midi.join();
        } else {
            rig.onMidiThread([&] { rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, 1); });
            std::thread midi([&] {
                EXPECT_TRUE(held.waitHeld());
                rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, 2);
                rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, 3);
                held.release();
            });
            rig.mailbox.deliverWaiting();
            midi.join();
        }
        rig.mailbox.pause.set({});
        rig.deliver();
        EXPECT_EQ(rig.heard[&rig.knob], c.heard) << c.what;
        EXPECT_FALSE(rig.mailbox.isDeliveryRequested()) << c.what;
    }
}

using tactilinkTest::Log;

// The hand-over held where a value played after a note could overtake it:
// the GUI thread in the middle of handing on the knob's values (the cell
// read, or its values taken) or inside the delivery that follows a note,
// the MIDI thread between writing a value and publishing it. A note and the
// knob's next value come meanwhile; the personality hears the value after
// the note.
TEST(DeviceValueMailbox, AValuePlayedAfterANoteArrivesAfterItWhereverTheThreadsMeet)
{
    struct Case
    {
        const char* what;
        Point point;
        /// The pass of the point that is held (1: the first).
        int pass;
        Log heard;
    };
    const Case cases[] = {
        {"the GUI thread has read the knob's cell", Point::EntryPopped, 1, {"knob 1", "note 1", "knob 2"}},
        {"the GUI thread has taken the knob's values", Point::ValueTaken, 1, {"knob 1", "note 1", "knob 2"}},
        {"the GUI thread hands on the values after a note", Point::EntryPopped, 2,
         {"knob 1", "note 1", "knob 2", "note 2", "knob 3"}},
        {"the MIDI thread writes the value after a note", Point::SlotWritten, 2, {"knob 1", "note 1", "knob 2"}},
    };
    for (const Case& c : cases) {
        MailboxRig rig;
        tactilinkTest::HeldThread held;
        std::atomic<int> passes{0};
        rig.mailbox.pause.set([&](Point point) {
            if (point == c.point && ++passes == c.pass)
                held.holdHere();
        });
        const auto knob = [&](uint8_t value) { rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, value); };
        if (c.point == Point::SlotWritten) {
            // The GUI thread delivers while the value after the note is
            // written and not yet seen: it hands on only what came before.
            varnel::test::JoinedThread midi([&] { held.release(); }, [&] {
                knob(1);
                rig.note();
                knob(2);
            });
            ASSERT_TRUE(held.waitHeld()) << c.what;
            rig.mailbox.deliverWaiting();
            EXPECT_EQ(rig.order, (Log{"knob 1"})) << c.what;
            held.release();
            midi.join();
        } else if (c.pass == 1) {
            rig.onMidiThread([&] { knob(1); });
            std::thread midi([&] {
                EXPECT_TRUE(held.waitHeld());
                rig.note();
                knob(2);
                held.release();
            });
            rig.mailbox.deliverWaiting();
            midi.join();
        } else {
            // Held in the delivery after the first note, on the knob's
            // second cell: another note and a value come.
            std::thread midi([&] {
                knob(1);
                rig.note();
                knob(2);
                EXPECT_TRUE(held.waitHeld());
                rig.note();
                knob(3);
                held.release();
            });
            rig.heardInOrder(c.heard.size());
            midi.join();
        }
        EXPECT_EQ(rig.heardInOrder(c.heard.size()), c.heard) << c.what;
        rig.mailbox.pause.set({});
    }
}

// Values held for the personality's answer, then a note and the knob's
// next value. The first value is handed on; the note after it is heard and
// the delivery after the note is skipped by the guard (the personality has
// not answered the value yet), so the mailbox holds what comes later. Held
// there, the MIDI thread plays a second note and a value after it, nothing
// written in between: the note's call hands on what is held before it, and
// the value played after the note must not be among what it hands on.
TEST(DeviceValueMailbox, AValueAfterANoteStaysBehindItWhileValuesAreHeld)
{
    // The personality has not answered the last delivery yet.
    std::atomic<bool> unanswered{false};
    std::atomic<int> skipped{0};
    MailboxRig rig;
    rig.mailbox.setDeliveryGuard([&](const std::function<void()>& deliver) {
        if (unanswered.load()) {
            ++skipped;
            return;
        }
        const size_t before = rig.order.size();
        deliver();
        if (rig.order.size() != before)
            unanswered.store(true);
    });
    // As the controller: before each call, what is held goes first.
    rig.calls.before = [&] {
        if (rig.mailbox.isHolding())
            rig.mailbox.deliverWaiting();
    };
    const auto knob = [&](uint8_t value) { rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, value); };
    tactilinkTest::HeldThread held;
    varnel::test::JoinedThread midi([&] { held.release(); }, [&] {
        knob(1);
        rig.note();
        held.holdHere();
        rig.note();
        knob(2);
    });
    ASSERT_TRUE(held.waitHeld());
    // The knob's value is handed on, the note heard, and the delivery
    // after the note skipped: the mailbox holds.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return skipped.load() > 0 && rig.order.size() == 2; }, 10000))
        << ::testing::PrintToString(rig.order);
    ASSERT_TRUE(rig.mailbox.isHolding());
    held.release();
    midi.join();
    // The second note's call comes first; then the personality answers.
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return rig.order.size() >= 3; }, 10000));
    unanswered.store(false);
    rig.mailbox.deliverWaiting();
    EXPECT_EQ(rig.heardInOrder(4), (Log{"knob 1", "note 1", "note 2", "knob 2"}));
}

// A knob turned between many notes while the GUI thread waits: each value
// waits behind its note while there is room (kLaterRoom cells); beyond
// that the values join the knob's newest cell, so what waits stays bounded
// and the last value still arrives, after the notes played before the room
// ran out. Every note is heard, in order.
TEST(DeviceValueMailbox, AKnobTurnedBetweenManyNotesKeepsItsRoom)
{
    MailboxRig rig;
    constexpr int kNotes = 4 * DeviceValueMailbox::kLaterRoom;
    rig.onMidiThread([&] {
        for (int i = 1; i <= kNotes; ++i) {
            rig.note();
            rig.mailbox.post({&rig.knob}, Kind::Absolute, 20, uint8_t(i % 128));
        }
    });
    const std::string lastNote = "note " + std::to_string(kNotes);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return std::find(rig.order.begin(), rig.order.end(), lastNote) != rig.order.end(); }, 10000));
    QCoreApplication::processEvents();
    int notes = 0;
    std::vector<int> knob;
    for (size_t i = 0; i < rig.order.size(); ++i) {
        const std::string& what = rig.order[i];
        if (what.rfind("note ", 0) == 0) {
            EXPECT_EQ(what, "note " + std::to_string(++notes));
            continue;
        }
        knob.push_back(std::stoi(what.substr(5)));
        // Within the room, each value follows its own note.
        if (knob.size() <= size_t(DeviceValueMailbox::kLaterRoom))
            EXPECT_EQ(rig.order.at(i - 1), "note " + std::to_string(knob.size())) << i;
    }
    EXPECT_EQ(notes, kNotes);
    ASSERT_FALSE(knob.empty());
    EXPECT_EQ(knob.back(), kNotes % 128) << "the last value arrives";
    EXPECT_LE(knob.size(), size_t(DeviceValueMailbox::kLaterRoom + 1 + 4))
        << "a value per cell of the room, then one cell's way, shortened";
}

/// A knob's values, one message each.
std::vector<tactilinkTest::Bytes> knobTurned(int from, int to)
{
    std::vector<tactilinkTest::Bytes> batch;
    for (int value = from; value <= to; ++value)
        batch.push_back({0xB0, 20, uint8_t(value)});
    return batch;
}

// What a personality hears of a device played in these orders, everything
// queued before the GUI thread runs (the worst case for the order): the
// same order as played, the waiting values coalesced between the calls.
TEST(DeviceValueMailbox, ThePersonalityHearsTheDeviceInTheOrderPlayed)
{
    using Batch = std::vector<tactilinkTest::Bytes>;
    const tactilinkTest::Bytes noteOn{0x90, 60, 100}, buttonDown{0xB0, 22, 127}, buttonUp{0xB0, 22, 0};
    const auto join = [](std::initializer_list<Batch> parts) {
        Batch all;
        for (const Batch& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case
    {
        const char* what;
        /// Played one after the other; the GUI thread catches up between
        /// two batches.
        std::vector<Batch> batches;
        Log heard;
    };
    const Case cases[] = {
        {"a button pressed after a note", {{{0xB0, 20, 10}, noteOn, buttonDown}}, {"knob 10", "note 60", "button 127"}},
        {"a button pressed before a note", {{buttonDown, noteOn, buttonUp}}, {"button 127", "note 60", "button 0"}},
        {"a knob turned around a note",
         {join({knobTurned(10, 20), {noteOn}, knobTurned(30, 40)})},
         {"knob 10", "knob 20", "note 60", "knob 30", "knob 40"}},
        {"a flood of a knob, then a note, then a button",
         {join({knobTurned(0, 127), knobTurned(0, 127), knobTurned(0, 64), {noteOn, buttonDown}})},
         {"knob 0", "knob 127", "knob 64", "note 60", "button 127"}},
        {"an encoder turned around a note",
         {{{0xB0, 21, 1}, {0xB0, 21, 1}, noteOn, {0xB0, 21, 127}}},
         {"encoder 2", "note 60", "encoder 127"}},
        {"a knob around a system-exclusive message",
         {{{0xB0, 20, 5}, {0xF0, 1, 2, 0xF7}, {0xB0, 20, 6}}},
         {"knob 5", "sysex", "knob 6"}},
        {"a button around the play button", {{buttonDown, {0xB0, 51, 127}, buttonUp}}, {"button 127", "play", "button 0"}},
        {"a knob around a navigation button", {{{0xB0, 20, 5}, {0xB0, 40, 127}, {0xB0, 20, 6}}}, {"knob 5", "left", "knob 6"}},
        {"two notes with nothing between, the GUI thread caught up after the first",
         {{{0xB0, 20, 5}, noteOn}, {{0x90, 62, 100}, {0xB0, 20, 6}}},
         {"knob 5", "note 60", "note 62", "knob 6"}},
        {"notes only", {{noteOn, {0x90, 62, 100}, {0x90, 64, 100}}}, {"note 60", "note 62", "note 64"}},
    };
    for (const Case& c : cases) {
        tactilinkTest::HearingRig rig;
        ASSERT_TRUE(rig.controller) << c.what;
        for (const std::vector<tactilinkTest::Bytes>& batch : c.batches)
            rig.play(batch);
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return rig.heard().size() >= c.heard.size(); }, 10000))
            << c.what;
        QCoreApplication::processEvents();
        EXPECT_EQ(rig.heard(), c.heard) << c.what;
    }
}

} // namespace devicevaluemailboxtest
