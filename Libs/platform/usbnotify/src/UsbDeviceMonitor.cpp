/*
 * Turns udev's USB add and remove events into deviceChange codes. The constructor builds context,
 * monitor and notifier in turn and stops at the first failure, which leaves m_notifier null and
 * isActive() false. Afterwards the event loop calls readEvents() whenever the socket turns
 * readable.
 */
#include "platform/usbnotify/UsbDeviceMonitor.h"

#include "platform/usbnotify/FakeUsbDeviceMonitor.h"
#include "platform/usbnotify/UdevUsbDeviceMonitor.h"

#include <QSocketNotifier>

#include <libudev.h>

#include <cstring>

UsbDeviceMonitor::~UsbDeviceMonitor() = default;

UsbDeviceMonitor* createSystemUsbDeviceMonitor()
{
    return new UdevUsbDeviceMonitor;
}

UdevUsbDeviceMonitor::UdevUsbDeviceMonitor()
{
    m_udev = udev_new();
    if (!m_udev)
        return;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor)
        return;
    // The filter is set before receiving starts, so no unfiltered event gets queued.
    if (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0)
        return;
    const int fd = udev_monitor_get_fd(m_monitor);
    if (fd < 0)
        return;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UdevUsbDeviceMonitor::readEvents);
}

UdevUsbDeviceMonitor::~UdevUsbDeviceMonitor()
{
    // Deleted here rather than by QObject's child cleanup, which runs only after the unref below
    // has closed the watched socket.
    delete m_notifier;
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
}

void UdevUsbDeviceMonitor::readEvents()
{
    // The socket is non-blocking: drain what is queued.
    while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
        const char* action = udev_device_get_action(device);
        if (action && std::strcmp(action, "add") == 0)
            emit deviceChange(usbnotify::DeviceArrival);
        else if (action && std::strcmp(action, "remove") == 0)
            emit deviceChange(usbnotify::DeviceRemoveComplete);
        // Each received device is a reference to release, also for actions that emit nothing.
        udev_device_unref(device);
    }
}
