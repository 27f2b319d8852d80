/*
 * Turns the codes of a USB device monitor into Qt signals. A code enters handleDeviceChange, which
 * emits the receiver's own signal at once and, when there is a notifier, starts a single-shot
 * timer. The immediate signal passes through a notifier slot that re-emits it publicly, while the
 * timer calls the notifier's delayed slot directly, without a receiver signal in between.
 */
#include "qelDeviceHotPlugger/qelDeviceHotPlugger.h"

#include "qelDeviceManager/DeviceLog.h"
#include "platform/usbnotify/UsbDeviceMonitor.h"

#include <QDateTime>
#include <QTimer>

qelDeviceHotPluggerPrivate::qelDeviceHotPluggerPrivate(qelDeviceHotPlugger* owner, UsbDeviceMonitor* monitor)
    : m_owner(owner), m_monitor(monitor ? monitor : createSystemUsbDeviceMonitor())
{
    connect(m_monitor, &UsbDeviceMonitor::deviceChange, this,
            [this](quint32 code) { handleDeviceChange(code); });
}

// Deleting the monitor in the body ends its reports while the receiver is still a complete object.
qelDeviceHotPluggerPrivate::~qelDeviceHotPluggerPrivate()
{
    delete m_monitor;
}

bool qelDeviceHotPluggerPrivate::isRegistered() const
{
    return m_monitor->isActive();
}

bool qelDeviceHotPluggerPrivate::handleDeviceChange(uint32_t code)
{
    switch (code) {
    case usbnotify::DeviceArrival:
        QEL_DEVICE_LOG(qDebug(), "HotPlugger:") << "USB device connected";
        emit usbNewDeviceAdded();
        // The delay is read when the event comes, so a later change of the interval leaves running
        // timers alone. Two arrivals 500 ms apart give delayed signals 2000 and 2500 ms after the
        // first.
        if (m_owner)
            QTimer::singleShot(m_delayMs, m_owner, &qelDeviceHotPlugger::usbDeviceAddedSlotDelayed);
        break;
    case usbnotify::DeviceQueryRemove:
        qDebug() << "HotPlugger: USB device disconnect query" << QDateTime::currentMSecsSinceEpoch();
        break;
    case usbnotify::DeviceRemovePending:
        qDebug() << "HotPlugger: USB device disconnecting" << QDateTime::currentMSecsSinceEpoch();
        break;
    case usbnotify::DeviceRemoveComplete:
        emit usbNewDeviceRemoved();
        if (m_owner)
            QTimer::singleShot(m_delayMs, m_owner, &qelDeviceHotPlugger::usbDeviceRemovedSlotDelayed);
        QEL_DEVICE_LOG(qDebug(), "HotPlugger:") << "USB device disconnected" << QDateTime::currentMSecsSinceEpoch();
        break;
    default:
        break;
    }
    return true;
}

qelDeviceHotPlugger::qelDeviceHotPlugger(UsbDeviceMonitor* monitor)
    : m_window(new qelDeviceHotPluggerPrivate(this, monitor))
{
    connect(m_window, &qelDeviceHotPluggerPrivate::usbNewDeviceAdded, this, &qelDeviceHotPlugger::usbDeviceAddedSlot);
    connect(m_window, &qelDeviceHotPluggerPrivate::usbNewDeviceRemoved, this,
            &qelDeviceHotPlugger::usbDeviceRemovedSlot);
    connect(m_window, &qelDeviceHotPluggerPrivate::usbNewDeviceAddedDelayed, this,
            &qelDeviceHotPlugger::usbDeviceAddedSlotDelayed);
    connect(m_window, &qelDeviceHotPluggerPrivate::usbNewDeviceRemovedDelayed, this,
            &qelDeviceHotPlugger::usbDeviceRemovedSlotDelayed);
}

qelDeviceHotPlugger::~qelDeviceHotPlugger()
{
    // Cut first, so that nothing the receiver might emit while it is being deleted reaches a
    // notifier already in its destructor.
    disconnect(m_window, nullptr, this, nullptr);
    delete m_window;
}

void qelDeviceHotPlugger::usbDeviceAddedSlot() { emit usbDeviceAdded(); }
void qelDeviceHotPlugger::usbDeviceRemovedSlot() { emit usbDeviceRemoved(); }
void qelDeviceHotPlugger::usbDeviceAddedSlotDelayed() { emit usbDeviceAddedDelayed(); }
void qelDeviceHotPlugger::usbDeviceRemovedSlotDelayed() { emit usbDeviceRemovedDelayed(); }
