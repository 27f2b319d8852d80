#pragma once
// A monitor for tests: reports the codes the test injects.

#include "platform/usbnotify/UsbDeviceMonitor.h"

class FakeUsbDeviceMonitor : public UsbDeviceMonitor
{
    Q_OBJECT
public:
    bool isActive() const override { return true; }
    /// Reports `code` at once, as the system would.
    void inject(quint32 code) { emit deviceChange(code); }
};
