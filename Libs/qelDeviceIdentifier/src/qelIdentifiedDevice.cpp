/*
 * Holds the results of identification: a description of known hardware, an identified device with
 * its optional audio part, and wrappers around the opened audio device and MIDI ports. The
 * wrappers forward each call when they have a device or port behind them and otherwise answer with
 * zero, false or an empty value, so callers need no null check of their own. Starting and stopping
 * differ between them: MIDI input ports pass these calls on, while the audio wrapper does not run
 * its device.
 */
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"

#include "qelDeviceIdentifier/qelIdentifiedMidiPorts.h"

// The strings and property sets are taken by value and moved into the members, so a caller handing
// over temporaries pays for no copy.
qelDeviceDescription::qelDeviceDescription(uint32_t vendorId, uint32_t deviceId, uint32_t classes, Type type,
                                           std::string realName, bool hasMidiKeyboard, PropertySet info,
                                           ClassPropertySets classProperties)
    : m_vendorId(vendorId),
      m_deviceId(deviceId),
      m_classes(classes),
      m_type(type),
      m_realName(std::move(realName)),
      m_hasMidiKeyboard(hasMidiKeyboard),
      m_info(std::move(info)),
      m_classProperties(std::move(classProperties))
{
}

qelDeviceDescription::~qelDeviceDescription() = default;

qelIdentifiedDevice::qelIdentifiedDevice(std::string name, std::string displayName)
    : m_name(std::move(name)), m_displayName(std::move(displayName))
{
}

qelIdentifiedDevice::~qelIdentifiedDevice() = default;

// Null until setAudioPart has been given a part, as for a MIDI device with no matching audio
// device. The pointer is borrowed: replacing the part may end its life.
qelIdentifiedAudioDevice* qelIdentifiedDevice::audioPart() const
{
    return m_audioPart.get();
}

void qelIdentifiedDevice::setAudioPart(const qel::refptr<qelIdentifiedAudioDevice>& part)
{
    m_audioPart = part;
}

// A kind without properties gives an empty set, so asking for a missing class is not an error. The
// result is returned by value and does not follow later changes.
qelDeviceDescription::PropertySet qelIdentifiedDevice::classProperties(uint32_t kind) const
{
    const auto found = m_classProperties.find(kind);
    return found != m_classProperties.end() ? found->second : qelDeviceDescription::PropertySet();
}

qelIdentifiedAudioDevice::qelIdentifiedAudioDevice(qelAudioDevice* device, std::string deviceIdentifier)
    : m_device(device), m_deviceIdentifier(std::move(deviceIdentifier))
{
}

qelIdentifiedAudioDevice::~qelIdentifiedAudioDevice() = default;

std::string qelIdentifiedAudioDevice::name() const
{
    return m_device ? m_device->name() : std::string();
}

int qelIdentifiedAudioDevice::numInputChannels() const
{
    return m_device ? m_device->numInputChannels() : 0;
}

int qelIdentifiedAudioDevice::numOutputChannels() const
{
    return m_device ? m_device->numOutputChannels() : 0;
}

std::vector<int> qelIdentifiedAudioDevice::sampleRates() const
{
    return m_device ? m_device->sampleRates() : std::vector<int>();
}

std::vector<int> qelIdentifiedAudioDevice::bufferSizes() const
{
    return m_device ? m_device->bufferSizes() : std::vector<int>();
}

// False has two causes that the caller cannot tell apart here: no device, or a device that refused
// the rate.
bool qelIdentifiedAudioDevice::setSampleRate(int rate)
{
    return m_device && m_device->setSampleRate(rate);
}

bool qelIdentifiedAudioDevice::setBufferSize(int frames)
{
    return m_device && m_device->setBufferSize(frames);
}

int qelIdentifiedAudioDevice::sampleRate() const
{
    return m_device ? m_device->sampleRate() : 0;
}

int qelIdentifiedAudioDevice::bufferSize() const
{
    return m_device ? m_device->bufferSize() : 0;
}

std::vector<std::string> qelIdentifiedAudioDevice::inputChannelNames() const
{
    return m_device ? m_device->inputChannelNames() : std::vector<std::string>();
}

bool qelIdentifiedAudioDevice::setInputChannel(int index)
{
    return m_device && m_device->setInputChannel(index);
}

bool qelIdentifiedAudioDevice::takeFormatChanged()
{
    return m_device && m_device->takeFormatChanged();
}

// Refuses without touching the device, and the callback is ignored, so an opened device is not set
// running through this wrapper. restart and stop leave it alone in the same way.
bool qelIdentifiedAudioDevice::start(qelDeviceCallback*)
{
    return false;
}

bool qelIdentifiedAudioDevice::restart()
{
    return false;
}

void qelIdentifiedAudioDevice::stop() {}

std::string qelIdentifiedAudioDevice::deviceIdentifier() const
{
    // The stored identifier is given out just while a device is behind it; an empty answer
    // therefore marks a device that could not be opened, even though the identifier was passed in.
    return m_device ? m_deviceIdentifier : std::string();
}

qelIdentifiedMidiInPort::qelIdentifiedMidiInPort(std::string name, qelMidiInDevice* port)
    : m_name(std::move(name)), m_port(port)
{
}

qelIdentifiedMidiInPort::~qelIdentifiedMidiInPort() = default;

// The result is that of the port itself; a missing port counts as a failed start, and stop follows
// the same rule.
bool qelIdentifiedMidiInPort::start(qelDeviceCallback* callback)
{
    return m_port && m_port->start(callback);
}

bool qelIdentifiedMidiInPort::stop()
{
    return m_port && m_port->stop();
}

bool qelIdentifiedMidiInPort::feedsMidiProcessors() const
{
    return m_port && m_port->feedsMidiProcessors();
}

qelIdentifiedMidiOutPort::qelIdentifiedMidiOutPort(std::string name, qelMidiOutDevice* port)
    : m_name(std::move(name)), m_port(port)
{
}

qelIdentifiedMidiOutPort::~qelIdentifiedMidiOutPort() = default;

// Without a port the message is dropped silently, since there is no result to report it with. The
// tempo sync calls below behave alike.
void qelIdentifiedMidiOutPort::send(const qelMidiMessage& message)
{
    if (m_port)
        m_port->send(message);
}

void qelIdentifiedMidiOutPort::startTempoSync(double bpm)
{
    if (m_port)
        m_port->startTempoSync(bpm);
}

void qelIdentifiedMidiOutPort::pauseTempoSync()
{
    if (m_port)
        m_port->pauseTempoSync();
}

void qelIdentifiedMidiOutPort::resumeTempoSync()
{
    if (m_port)
        m_port->resumeTempoSync();
}
