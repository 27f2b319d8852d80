#pragma once
// USB devices through a udev monitor: "add" and "remove" of devices of the
// "usb" subsystem with type "usb_device" (any USB device, audio or not),
// read when the monitor's socket becomes readable.

#include "platform/usbnotify/UsbDeviceMonitor.h"

struct udev;
struct udev_monitor;
class QSocketNotifier;

class UdevUsbDeviceMonitor : public UsbDeviceMonitor
{
    Q_OBJECT
public:
    UdevUsbDeviceMonitor();
    ~UdevUsbDeviceMonitor() override;

    bool isActive() const override { return m_notifier != nullptr; }

private:
    void readEvents();

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    QSocketNotifier* m_notifier = nullptr;
};
