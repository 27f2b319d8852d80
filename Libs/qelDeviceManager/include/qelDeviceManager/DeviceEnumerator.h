#pragma once
// The base of the backend enumerators (fake device, WASAPI, ASIO, MIDI): it
// lists the identifiers its backend offers now and opens devices by
// identifier. The device manager owns the enumerators and is their one
// caller, on the GUI thread.

#include "qelBase/Refcounted.h"

#include <string>
#include <vector>

class qelDevice;
class qelDeviceManager;

class DeviceEnumerator : public qel::refcounted
{
public:
    /// `manager` owns the enumerator and outlives it.
    explicit DeviceEnumerator(qelDeviceManager* manager);
    ~DeviceEnumerator() override;

    /// The identifiers of the devices this backend offers now.
    virtual std::vector<std::string> deviceIds() = 0;
    /// The device for one of this backend's identifiers, or null when the
    /// identifier is another backend's or cannot be opened. A new device
    /// comes back with no reference taken: the caller takes the first. A
    /// backend may hand back a device it opened earlier.
    virtual qelDevice* createDevice(const std::string& id) = 0;
    /// What a user reads for one of this backend's identifiers, when the
    /// backend words it itself; empty otherwise (the default).
    virtual std::string describe(const std::string& id);
    /// Whether one of this backend's identifiers is only on offer: opened
    /// when the user chooses it, never in place of a choice. False by
    /// default.
    virtual bool waitsToBeChosen(const std::string& id);
    /// The device of one of this backend's identifiers became the current
    /// output and started: the user chose it, now or in an earlier run. A
    /// backend whose offer may change by itself keeps it as chosen here.
    /// Nothing by default.
    virtual void chosen(const std::string& id);

    qelDeviceManager* manager() const { return m_manager; }

private:
    qelDeviceManager* m_manager;
};
