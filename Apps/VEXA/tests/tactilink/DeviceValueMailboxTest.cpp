// The values of a device's controls on their way from the MIDI thread to
// the personality on the GUI thread: what waits coalesces by the control's
// kind (an absolute control's way shortened to its turning points, a
// relative one's steps added up, a button's every value in order, as many
// as there is room for), and
// the last value of every control arrives whichever way the two threads
// meet, each bad meeting forced with the mailbox's pause points.
#include "HeldThread.h"

#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceValueMailbox.h"

#include "TestSupport/EventWait.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

namespace devicevaluemailboxtest {

using qel::Tactilink::DeviceValueMailbox;
namespace Scripted = qel::Tactilink::Scripted;
using Kind = DeviceValueMailbox::Kind;
using Point = DeviceValueMailbox::Point;

/// Three controls that keep what they hear, a mailbox for them, and a
/// MIDI thread of the test's.
struct MailboxRig
{
    MailboxRig()
    {
        for (Scripted::Control* control : {&knob, &encoder, &button})
            QObject::connect(control, &Scripted::Control::valueChangedFromDevice,
                             [this, control](int value) { heard[control].push_back(value); });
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
            std::thread midi([&] {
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

} // namespace devicevaluemailboxtest
