#pragma once
// Notice of USB devices coming and going: a source of device-change codes,
// shaped like the desktop's device-change messages that the hot-plug logic
// dispatches on. The Linux backend (UdevUsbDeviceMonitor) watches udev for
// USB devices of every kind; tests inject codes through FakeUsbDeviceMonitor.
//
// GUI thread: a monitor emits on the thread it was made on.

#include <QObject>

#include <cstdint>

namespace usbnotify {

/// The device-change codes; only arrival and complete removal come from udev.
enum DeviceChange : uint32_t {
    DevNodesChanged = 0x0007,
    DeviceArrival = 0x8000,
    DeviceQueryRemove = 0x8001,
    DeviceQueryRemoveFailed = 0x8002,
    DeviceRemovePending = 0x8003,
    DeviceRemoveComplete = 0x8004,
};

} // namespace usbnotify

class UsbDeviceMonitor : public QObject
{
    Q_OBJECT
public:
    ~UsbDeviceMonitor() override;

    /// False when the backend could not register; it then reports nothing.
    virtual bool isActive() const = 0;

signals:
    /// One usbnotify::DeviceChange code.
    void deviceChange(quint32 code);
};

/// The monitor of this system: udev, or an inactive one without it.
UsbDeviceMonitor* createSystemUsbDeviceMonitor();
