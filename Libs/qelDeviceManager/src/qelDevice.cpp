/*
 * Supplies the destructors of the device and callback types, and the neutral answers of
 * qelAudioDevice: no input channels or error text, each channel choice refused, no format change
 * and no failure to report. The notifications and markBlock do nothing.
 */
#include "qelDeviceManager/qelDevice.h"

#include "qelDeviceManager/qelDeviceCallback.h"

qelDevice::~qelDevice() = default;

qelAudioDevice::~qelAudioDevice() = default;

std::vector<std::string> qelAudioDevice::inputChannelNames() const
{
    return {};
}

bool qelAudioDevice::setInputChannel(const std::string&)
{
    return false;
}

bool qelAudioDevice::setInputChannel(int)
{
    return false;
}

std::string qelAudioDevice::inputChannelError() const
{
    return {};
}

bool qelAudioDevice::takeFormatChanged()
{
    return false;
}

void qelAudioDevice::markBlock(BlockUse) {}

std::string qelAudioDevice::takeFailure()
{
    // An empty string means there is no failure to report.
    return std::string();
}

qelMidiDevice::~qelMidiDevice() = default;

qelMidiInDevice::~qelMidiInDevice() = default;

qelMidiOutDevice::~qelMidiOutDevice() = default;

qelDeviceCallback::~qelDeviceCallback() = default;

void qelDeviceCallback::reservedNotification() {}

void qelDeviceCallback::reservedNotification(int32_t) {}
