// USB hot-plug from injected device changes to rescans: when the rescans
// come (at once on removal, after the delay for every arrival and removal),
// which changes only log, and the host's list following the hardware.
//
// "Not yet" and "never" are told by timers of the test's own rather than by
// how long the test waited: Qt fires the timers of a thread that are due in
// the order of their deadlines, so a timer started before another with a
// shorter interval fires first, however late the machine lets this thread
// run.
#include "HostTestSupport.h"

#include "qelDeviceHotPlugger/qelDeviceHotPlugger.h"
#include "qelHost/qelHotPlugListener.h"

#include "platform/usbnotify/FakeUsbDeviceMonitor.h"
#include "platform/usbnotify/UdevUsbDeviceMonitor.h"

#include "TestSupport/EventWait.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QTimer>

#include <memory>

namespace hotPlugTest {

using namespace hostTest;

/// Counts the rescans it is asked for.
class RescanCounter : public qelDeviceCallback
{
public:
    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override {}
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override { ++rescans; }
    int rescans = 0;
};

/// Short enough for a test; "not yet" is told by timer order, not by it.
constexpr int kDelayMs = 150;

/// Runs the event loop until a timer of `ms` started now has fired: every
/// timer of this thread started before it with an interval no longer than
/// `ms` has fired by then. False when it never fired.
bool passTimersOf(int ms)
{
    QObject context; // takes the timer with it should the wait give up
    bool fired = false;
    QTimer::singleShot(ms, &context, [&fired] { fired = true; });
    return varnel::test::processEventsUntil([&fired] { return fired; });
}

/// Starts a timer of `ms` that notes the rescans `host` has had when it
/// fires; -1 until then.
class RescanMark
{
public:
    RescanMark(int ms, const RescanCounter& host)
    {
        QTimer::singleShot(ms, &m_context, [this, &host] { rescans = host.rescans; });
    }
    int rescans = -1;

private:
    QObject m_context;
};

class HotPlug : public ::testing::Test
{
protected:
    HotPlug() : monitor(new FakeUsbDeviceMonitor), listener(std::make_unique<qelHotPlugListener>(&host, monitor))
    {
        listener->notifier()->receiver()->setDelayedSignalInterval(kDelayMs);
    }
    RescanCounter host;
    FakeUsbDeviceMonitor* monitor; // owned by the listener's chain
    std::unique_ptr<qelHotPlugListener> listener;
};

TEST_F(HotPlug, AnArrivalRescansOnceAfterTheDelayOnly)
{
    // Due before the delayed rescan: started first, with half its interval.
    RescanMark halfTheDelay(kDelayMs / 2, host);
    monitor->inject(usbnotify::DeviceArrival);
    EXPECT_EQ(host.rescans, 0);
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return host.rescans == 1; }));
    EXPECT_EQ(halfTheDelay.rescans, 0) << "rescanned before half the delay";
    ASSERT_TRUE(passTimersOf(kDelayMs * 2));
    EXPECT_EQ(host.rescans, 1);
}

TEST_F(HotPlug, ARemovalRescansAtOnceAndAgainAfterTheDelay)
{
    RescanMark halfTheDelay(kDelayMs / 2, host);
    monitor->inject(usbnotify::DeviceRemoveComplete);
    EXPECT_EQ(host.rescans, 1);
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return host.rescans == 2; }));
    EXPECT_EQ(halfTheDelay.rescans, 1) << "rescanned again before half the delay";
    ASSERT_TRUE(passTimersOf(kDelayMs * 2));
    EXPECT_EQ(host.rescans, 2);
}

TEST_F(HotPlug, EveryEventGetsItsOwnDelayedRescan)
{
    // The second comes while the first one's delay runs: no event is
    // handled between them.
    monitor->inject(usbnotify::DeviceArrival);
    monitor->inject(usbnotify::DeviceArrival);
    EXPECT_EQ(host.rescans, 0);
    EXPECT_TRUE(varnel::test::processEventsUntil([this] { return host.rescans == 2; })) << host.rescans;
    ASSERT_TRUE(passTimersOf(kDelayMs * 2));
    EXPECT_EQ(host.rescans, 2);
}

TEST_F(HotPlug, QueriesPendingRemovalsAndOtherChangesOnlyLog)
{
    for (uint32_t code : std::initializer_list<uint32_t>{usbnotify::DeviceQueryRemove, usbnotify::DeviceQueryRemoveFailed,
                          usbnotify::DeviceRemovePending, usbnotify::DevNodesChanged, 0x1234u})
        EXPECT_TRUE(listener->notifier()->receiver()->handleDeviceChange(code));
    ASSERT_TRUE(passTimersOf(kDelayMs * 2));
    EXPECT_EQ(host.rescans, 0);
}

TEST_F(HotPlug, NoDelayedRescanOutlivesTheListener)
{
    monitor->inject(usbnotify::DeviceRemoveComplete);
    EXPECT_EQ(host.rescans, 1);
    listener.reset();
    ASSERT_TRUE(passTimersOf(kDelayMs * 2));
    EXPECT_EQ(host.rescans, 1);
}

TEST(HotPlugDefaults, TheDelayIsTwoSecondsAndTheSystemMonitorComesAndGoesCleanly)
{
    qelHotPlugListener listener(nullptr);
    EXPECT_EQ(listener.notifier()->receiver()->delayedSignalInterval(), 2000);
    // Without a host an event changes nothing.
    listener.notifier()->receiver()->handleDeviceChange(usbnotify::DeviceRemoveComplete);
    // udev may be out of reach here; either way the monitor is made and freed.
    UdevUsbDeviceMonitor udev;
    (void)udev.isActive();
}

TEST(HostHotPlug, AHostRescansItsDevicesWhenAUsbDeviceIsPulledOut)
{
    HostRig rig;
    qelDeviceHotPluggerPrivate* receiver = rig.host->hotPlugListener()->notifier()->receiver();
    receiver->setDelayedSignalInterval(kDelayMs);
    // Before the devices are made, a rescan does nothing.
    receiver->handleDeviceChange(usbnotify::DeviceRemoveComplete);
    DeviceSpec a;
    a.id = "Audio::ASIO::Card A";
    DeviceSpec b;
    b.id = "Audio::ASIO::Card B";
    rig.hw.devices = {a, b};
    rig.initDevices();
    ASSERT_EQ(rig.entries("/Host/AudioDevices").size(), 2u);
    rig.hw.devices = {a};
    receiver->handleDeviceChange(usbnotify::DeviceRemoveComplete);
    EXPECT_EQ(rig.entries("/Host/AudioDevices").size(), 1u);
    rig.hw.devices = {a, b};
    receiver->handleDeviceChange(usbnotify::DeviceArrival);
    EXPECT_EQ(rig.entries("/Host/AudioDevices").size(), 1u);
    EXPECT_TRUE(varnel::test::processEventsUntil([&rig] { return rig.entries("/Host/AudioDevices").size() == 2u; }))
        << "the delayed rescan found the card back";
}

} // namespace hotPlugTest
