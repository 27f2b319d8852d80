/*
 * Turns USB plug and unplug signals from the notifier it owns into device rescans at the host. An
 * arrival rescans only on the delayed signal, a removal on both the immediate and the delayed one.
 */
#include "qelHost/qelHotPlugListener.h"

#include "qelDeviceHotPlugger/qelDeviceHotPlugger.h"
#include "qelDeviceManager/qelDeviceCallback.h"

qelHotPlugListener::qelHotPlugListener(qelDeviceCallback* host, UsbDeviceMonitor* monitor)
    : m_host(host), m_notifier(new qelDeviceHotPlugger(monitor))
{
    connect(m_notifier, &qelDeviceHotPlugger::usbDeviceAdded, this, &qelHotPlugListener::usbDeviceConnected);
    connect(m_notifier, &qelDeviceHotPlugger::usbDeviceRemoved, this, &qelHotPlugListener::usbDeviceDisconnected);
    connect(m_notifier, &qelDeviceHotPlugger::usbDeviceAddedDelayed, this,
            &qelHotPlugListener::usbDeviceConnectedDelayed);
    connect(m_notifier, &qelDeviceHotPlugger::usbDeviceRemovedDelayed, this,
            &qelHotPlugListener::usbDeviceDisconnectedDelayed);
}

qelHotPlugListener::~qelHotPlugListener()
{
    // Cuts the notifier's connections to this object before deleting it, so no signal can reach a
    // slot during the teardown.
    disconnect(m_notifier, nullptr, this, nullptr);
    delete m_notifier;
}

// A device just plugged in may not be ready: only the delayed signal rescans.
void qelHotPlugListener::usbDeviceConnected() {}

void qelHotPlugListener::usbDeviceConnectedDelayed()
{
    rescan();
}

void qelHotPlugListener::usbDeviceDisconnected()
{
    rescan();
}

void qelHotPlugListener::usbDeviceDisconnectedDelayed()
{
    rescan();
}

void qelHotPlugListener::rescan()
{
    // A null host is accepted: the signals then have no effect.
    if (m_host)
        m_host->updateDevices();
}
