#pragma once
// The enumerator of the endpoint backend (identifiers "Audio::WASAPI::",
// "Audio::In::WASAPI::" and "Audio::Default"): besides listing and opening,
// it knows the short name each of its endpoints shows to the user, which the
// device manager's deviceInfo() and the known-device identification use for
// display forms. Owned by the device manager; GUI thread.

#include "qelDeviceManager/DeviceEnumerator.h"

class EndpointEnumerator : public DeviceEnumerator
{
public:
    using DeviceEnumerator::DeviceEnumerator;
    ~EndpointEnumerator() override;

    /// The short name of the endpoint behind one of this backend's
    /// identifiers; empty when the backend does not list it.
    virtual std::string deviceDisplayName(const std::string& id) = 0;
};
