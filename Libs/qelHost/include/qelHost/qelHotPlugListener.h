#pragma once
// The host's end of USB hot-plug: rescans the devices when a USB device is
// pulled out (at once and again after the notifier's delay) and after the
// delay when one is plugged in (at once it may not be usable yet). The host
// creates it in its constructor and deletes it in its destructor; a rescan
// asked for before the host made its device manager does nothing. GUI
// thread only.

#include <QObject>

class qelDeviceCallback;
class qelDeviceHotPlugger;
class UsbDeviceMonitor;

class qelHotPlugListener : public QObject
{
    Q_OBJECT
public:
    /// `host` (not owned, may be null) is rescanned through
    /// qelDeviceCallback::updateDevices. Takes `monitor`; null watches the
    /// system's USB devices.
    explicit qelHotPlugListener(qelDeviceCallback* host, UsbDeviceMonitor* monitor = nullptr);
    ~qelHotPlugListener() override;

    qelDeviceHotPlugger* notifier() const { return m_notifier; }

public slots:
    void usbDeviceConnected();
    void usbDeviceConnectedDelayed();
    void usbDeviceDisconnected();
    void usbDeviceDisconnectedDelayed();

private:
    void rescan();

    qelDeviceCallback* m_host;
    qelDeviceHotPlugger* m_notifier;
};
