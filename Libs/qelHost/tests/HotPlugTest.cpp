// USB hot-plug from injected device changes to rescans: when the rescans
// come (at once on removal, after the delay for every arrival and removal),
// which changes only log, and the host's list following the hardware.
#include "HostTestSupport.h"

#include "qelDeviceHotPlugger/qelDeviceHotPlugger.h"
#include "qelHost/qelHotPlugListener.h"

#include "platform/usbnotify/FakeUsbDeviceMonitor.h"
#include "platform/usbnotify/UdevUsbDeviceMonitor.h"

#include <gtest/gtest.h>

#include <QTest>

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

/// Long enough that "not yet" is observable, short enough for a test.
constexpr int kDelayMs = 150;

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
    monitor->inject(usbnotify::DeviceArrival);
    EXPECT_EQ(host.rescans, 0);
    QTest::qWait(kDelayMs / 2);
    EXPECT_EQ(host.rescans, 0);
    QTest::qWait(kDelayMs * 2);
    EXPECT_EQ(host.rescans, 1);
}

TEST_F(HotPlug, ARemovalRescansAtOnceAndAgainAfterTheDelay)
{
    monitor->inject(usbnotify::DeviceRemoveComplete);
    EXPECT_EQ(host.rescans, 1);
    QTest::qWait(kDelayMs / 2);
    EXPECT_EQ(host.rescans, 1);
    QTest::qWait(kDelayMs * 2);
    EXPECT_EQ(host.rescans, 2);
}

TEST_F(HotPlug, EveryEventGetsItsOwnDelayedRescan)
{
    monitor->inject(usbnotify::DeviceArrival);
    QTest::qWait(kDelayMs / 3);
    monitor->inject(usbnotify::DeviceArrival);
    QTest::qWait(kDelayMs * 3);
    EXPECT_EQ(host.rescans, 2);
}

TEST_F(HotPlug, QueriesPendingRemovalsAndOtherChangesOnlyLog)
{
    for (uint32_t code : std::initializer_list<uint32_t>{usbnotify::DeviceQueryRemove, usbnotify::DeviceQueryRemoveFailed,
                          usbnotify::DeviceRemovePending, usbnotify::DevNodesChanged, 0x1234u})
        EXPECT_TRUE(listener->notifier()->receiver()->handleDeviceChange(code));
    QTest::qWait(kDelayMs * 2);
    EXPECT_EQ(host.rescans, 0);
}

TEST_F(HotPlug, NoDelayedRescanOutlivesTheListener)
{
    monitor->inject(usbnotify::DeviceRemoveComplete);
    EXPECT_EQ(host.rescans, 1);
    listener.reset();
    QTest::qWait(kDelayMs * 2);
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
    QTest::qWait(kDelayMs * 3);
    EXPECT_EQ(rig.entries("/Host/AudioDevices").size(), 2u);
}

} // namespace hotPlugTest
