#pragma once
// USB hot-plug notice for the host. The receiver (qelDeviceHotPluggerPrivate)
// takes device-change codes from a USB device monitor (udev by default) and
// turns them into signals: at once for an arrival or a complete removal, and
// again, through the public notifier (qelDeviceHotPlugger), a fixed time
// after each of them, so that a device which needs a moment to become usable
// is found by the later rescan. Every event starts its own delayed signal; a
// delayed signal whose notifier is gone does not fire.
//
// Ownership: the notifier owns the receiver, which owns its monitor. No Qt
// parents; owners delete explicitly. GUI thread only.

#include "qelBase/Refcounted.h"

#include <QObject>

#include <cstdint>

class qelDeviceHotPlugger;
class UsbDeviceMonitor;

class qelDeviceHotPluggerPrivate : public QObject
{
    Q_OBJECT
public:
    /// How long after an event its delayed signal comes.
    static constexpr int DelayedSignalMs = 2000;

    /// `owner` (may be null: then no delayed signal) receives the delayed
    /// calls. Takes `monitor`; null watches the system's USB devices.
    qelDeviceHotPluggerPrivate(qelDeviceHotPlugger* owner, UsbDeviceMonitor* monitor);
    ~qelDeviceHotPluggerPrivate() override;

    /// One device-change code (usbnotify::DeviceChange); returns true, the
    /// code being handled whatever it is.
    bool handleDeviceChange(uint32_t code);

    /// Tests: a shorter delay, so the delayed signals come within a test.
    void setDelayedSignalInterval(int ms) { m_delayMs = ms; }
    int delayedSignalInterval() const { return m_delayMs; }
    /// False when the monitor could not register (nothing is then reported).
    bool isRegistered() const;

signals:
    void usbNewDeviceAdded();
    void usbNewDeviceRemoved();
    // Declared and connected for the notifier; never emitted here.
    void usbNewDeviceAddedDelayed();
    void usbNewDeviceRemovedDelayed();

private:
    qelDeviceHotPlugger* m_owner;
    UsbDeviceMonitor* m_monitor;
    int m_delayMs = DelayedSignalMs;
};

class qelDeviceHotPlugger : public QObject, public virtual qel::refcounted
{
    Q_OBJECT
public:
    /// Takes `monitor`; null watches the system's USB devices.
    explicit qelDeviceHotPlugger(UsbDeviceMonitor* monitor = nullptr);
    ~qelDeviceHotPlugger() override;

    qelDeviceHotPluggerPrivate* receiver() const { return m_window; }

signals:
    void usbDeviceAdded();
    void usbDeviceRemoved();
    void usbDeviceAddedDelayed();
    void usbDeviceRemovedDelayed();

public slots:
    void usbDeviceAddedSlot();
    void usbDeviceRemovedSlot();
    void usbDeviceAddedSlotDelayed();
    void usbDeviceRemovedSlotDelayed();

private:
    qelDeviceHotPluggerPrivate* m_window;
};
