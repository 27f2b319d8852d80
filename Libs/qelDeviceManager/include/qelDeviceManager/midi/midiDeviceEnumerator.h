#pragma once
// The enumerator of the MIDI ports: every input port as "Midi::In::" and
// every output port as "Midi::Out::" followed by the port's product name,
// inputs first, each direction in the ports' own order. A name already in
// the list being built gets " 1", then " 2" and so on appended to the
// candidate until it is unique, so a third port named X becomes "X 1 2".
//
// Port numbers are not kept: they are looked up in a fresh listing whenever
// a device is opened. Owned by the device manager; GUI thread.

#include "qelDeviceManager/DeviceEnumerator.h"

#include <cstdint>
#include <memory>

namespace platform {
class MidiPorts;
}

class midiDeviceEnumerator : public DeviceEnumerator
{
public:
    /// One listed port: its identifier and the port number it was read from.
    struct Port
    {
        std::string id;
        uint32_t index;
    };

    midiDeviceEnumerator(qelDeviceManager* manager, std::shared_ptr<platform::MidiPorts> ports);
    ~midiDeviceEnumerator() override;

    std::vector<std::string> deviceIds() override;
    /// A midiInDevice for a "Midi::In::" identifier, a midiOutStreamDevice for
    /// any other "Midi::" one; null for an identifier no port has, a port
    /// that does not open, or an identifier that does not begin with "Midi::".
    qelDevice* createDevice(const std::string& id) override;

    std::vector<Port> inputPorts();
    std::vector<Port> outputPorts();

    /// The enumerator of the program: the machine's ALSA sequencer.
    static midiDeviceEnumerator* createStandard(qelDeviceManager* manager);

private:
    std::shared_ptr<platform::MidiPorts> m_ports;
};
