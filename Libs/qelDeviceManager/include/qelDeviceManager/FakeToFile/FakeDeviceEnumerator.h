#pragma once
// The backend of the fake file devices: one audio output per path listed in
// the user setting "FakeAudioFiles" (organisation "Qel Sound Labs",
// application "Varnel"), identified as "Audio::Fake::ToFile - " followed by
// the path's file name. Nothing in the program writes the setting: it is
// prepared by hand or by a test. It is read anew on every call, so a change
// shows at the next listing.
//
// Two listed paths with the same file name in different folders give the
// same identifier twice; opening it opens the first of them.

#include "qelDeviceManager/DeviceEnumerator.h"

class FakeDeviceEnumerator : public DeviceEnumerator
{
public:
    using DeviceEnumerator::DeviceEnumerator;
    ~FakeDeviceEnumerator() override;

    /// One identifier per listed path, in the setting's order.
    std::vector<std::string> deviceIds() override;
    /// A new FakeAudioToFileDevice on the absolute form of the first listed
    /// path whose file name the identifier names; null for an identifier of
    /// another backend or a file no longer listed. The file is not touched.
    qelDevice* createDevice(const std::string& id) override;
};
