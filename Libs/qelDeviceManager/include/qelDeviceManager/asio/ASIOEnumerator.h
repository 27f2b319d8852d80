#pragma once
// The driver-list backend ("Audio::ASIO::<driver name>"): lists the drivers
// of the driver list that pass the out-of-process check (AsioDriverCheck.h)
// and creates an ASIODevice for an identifier. The list is read once, when
// the enumerator is built; drivers installed later appear after a restart.
// Owned by the device manager; GUI thread.

#include "qelDeviceManager/DeviceEnumerator.h"

#include <memory>

class AsioDriverList;

class ASIOEnumerator : public DeviceEnumerator
{
public:
    /// Reads the default driver list.
    explicit ASIOEnumerator(qelDeviceManager* manager);
    ASIOEnumerator(qelDeviceManager* manager, std::shared_ptr<AsioDriverList> list);
    ~ASIOEnumerator() override;

    /// The listed drivers that pass the check, in list order; each check
    /// runs the probe once (up to its time-out).
    std::vector<std::string> deviceIds() override;
    /// A new device for any identifier longer than "Audio::ASIO::"; no check
    /// here (the device checks at start).
    qelDevice* createDevice(const std::string& id) override;

private:
    std::shared_ptr<AsioDriverList> m_list;
};
