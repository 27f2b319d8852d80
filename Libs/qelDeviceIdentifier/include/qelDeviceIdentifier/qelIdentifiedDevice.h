#pragma once
// A device as the user sees it, made by the known-device identification:
// a name, a display name, the MIDI ports that belong to it, its audio part
// and the properties the known-device list records for it.
//
// The audio part describes an audio device opened by the device manager but
// never runs it: the host starts devices through the manager, with the
// identifier the part reports (deviceIdentifier()).
//
// Made and read on the GUI thread; the caller of the identification owns the
// objects. An identified device holds references on its ports and its audio
// part, and the part on its device, so a device stays alive while an
// identified device that lists it is held.

#include "qelDeviceIdentifier/qelDeviceDescription.h"
#include "qelDeviceManager/qelDevice.h"

#include <string>
#include <vector>

class qelIdentifiedAudioDevice;

class qelIdentifiedDevice : public qelDevice
{
public:
    qelIdentifiedDevice(std::string name, std::string displayName);
    ~qelIdentifiedDevice() override;

    /// What the host calls the device's identifier.
    std::string name() const override { return m_name; }
    const std::string& displayName() const { return m_displayName; }

    /// The ports in the order they were added; the MIDI identification
    /// appends to them.
    std::vector<qel::refptr<qelMidiInDevice>>& midiInPorts() { return m_midiInPorts; }
    std::vector<qel::refptr<qelMidiOutDevice>>& midiOutPorts() { return m_midiOutPorts; }
    const std::vector<qel::refptr<qelMidiInDevice>>& midiInPorts() const { return m_midiInPorts; }
    const std::vector<qel::refptr<qelMidiOutDevice>>& midiOutPorts() const { return m_midiOutPorts; }

    /// Null when the device has no audio part.
    qelIdentifiedAudioDevice* audioPart() const;
    void setAudioPart(const qel::refptr<qelIdentifiedAudioDevice>& part);

    const qelDeviceDescription::PropertySet& info() const { return m_info; }
    void setInfo(const qelDeviceDescription::PropertySet& info) { m_info = info; }
    void setClassProperties(const qelDeviceDescription::ClassPropertySets& sets) { m_classProperties = sets; }
    /// A copy of the set of one class kind (qelDeviceDescription::ClassKind);
    /// empty when the device has none.
    qelDeviceDescription::PropertySet classProperties(uint32_t kind) const;

private:
    const std::string m_name;
    const std::string m_displayName;
    std::vector<qel::refptr<qelMidiInDevice>> m_midiInPorts;
    std::vector<qel::refptr<qelMidiOutDevice>> m_midiOutPorts;
    qel::refptr<qelIdentifiedAudioDevice> m_audioPart;
    qelDeviceDescription::PropertySet m_info;
    qelDeviceDescription::ClassPropertySets m_classProperties;
};

/// Describes the audio device listed under deviceIdentifier(): the format
/// queries, the input channels and the format flag reach the device; start,
/// restart and stop do nothing, so that only the device manager runs it.
/// Without a device (the manager could not open it) every query answers
/// nothing, zero or false.
class qelIdentifiedAudioDevice : public qelAudioDevice
{
public:
    /// `device` may be null.
    qelIdentifiedAudioDevice(qelAudioDevice* device, std::string deviceIdentifier);
    ~qelIdentifiedAudioDevice() override;

    std::string name() const override;
    int numInputChannels() const override;
    int numOutputChannels() const override;
    std::vector<int> sampleRates() const override;
    std::vector<int> bufferSizes() const override;
    bool setSampleRate(int rate) override;
    bool setBufferSize(int frames) override;
    int sampleRate() const override;
    int bufferSize() const override;
    std::vector<std::string> inputChannelNames() const override;
    /// By index only: the name form keeps the base answer (false), since the
    /// host turns names into indices itself.
    bool setInputChannel(int index) override;
    using qelAudioDevice::setInputChannel;
    bool takeFormatChanged() override;
    /// False: the wrapped device is not started.
    bool start(qelDeviceCallback* callback) override;
    bool restart() override;
    void stop() override;

    /// The identifier the device was listed and created under; empty
    /// without a device.
    std::string deviceIdentifier() const;
    qelAudioDevice* device() const { return m_device.get(); }

private:
    const qel::refptr<qelAudioDevice> m_device;
    const std::string m_deviceIdentifier;
};
