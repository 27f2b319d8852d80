/*
 * Lists the MIDI ports under string identifiers and opens a device from such an identifier. Both
 * directions share one listing helper, which gives each readable port a unique identifier paired
 * with its index. Opening lists the ports afresh and searches that list, so it goes by the ports
 * present at that moment and not by an earlier listing. Devices share ownership of the port layer
 * with the enumerator.
 */
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"

#include "midiIn/midiInDevice.h"
#include "midiOut/midiOutStreamDevice.h"
#include "qelDeviceManager/DeviceIds.h"

#include "platform/midiports/MidiPorts.h"

#include <algorithm>

namespace {

bool midiEnumeratorBeginsWith(const std::string& text, const char* prefix)
{
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // never scanned.
    return text.rfind(prefix, 0) == 0;
}

using NameReader = platform::MidiResult (platform::MidiPorts::*)(uint32_t, std::string*);

std::vector<midiDeviceEnumerator::Port> midiEnumeratorList(platform::MidiPorts& ports, uint32_t count,
                                                           NameReader readName, const char* prefix)
{
    std::vector<midiDeviceEnumerator::Port> list;
    const auto listed = [&list](const std::string& id) {
        return std::any_of(list.begin(), list.end(), [&id](const midiDeviceEnumerator::Port& p) { return p.id == id; });
    };
    for (uint32_t index = 0; index < count; ++index) {
        std::string name;
        // A port whose name cannot be read is left out.
        if ((ports.*readName)(index, &name) != platform::MidiResult::NoError)
            continue;
        std::string candidate = prefix + name;
        // Suffixes pile up on the candidate: three ports named "X" get the prefix plus "X", "X 1"
        // and "X 1 2", because the third finds both "X" and "X 1" taken. An identifier therefore
        // depends on the port order.
        for (int counter = 1; listed(candidate); ++counter)
            candidate += " " + std::to_string(counter);
        // The index is the port's own, not the position in this list; the two differ once an
        // unreadable port has been skipped.
        list.push_back({std::move(candidate), index});
    }
    return list;
}

} // namespace

midiDeviceEnumerator::midiDeviceEnumerator(qelDeviceManager* manager, std::shared_ptr<platform::MidiPorts> ports)
    : DeviceEnumerator(manager), m_ports(std::move(ports))
{
}

midiDeviceEnumerator::~midiDeviceEnumerator() = default;

midiDeviceEnumerator* midiDeviceEnumerator::createStandard(qelDeviceManager* manager)
{
    return new midiDeviceEnumerator(manager, platform::createAlsaMidiPorts());
}

std::vector<midiDeviceEnumerator::Port> midiDeviceEnumerator::inputPorts()
{
    return midiEnumeratorList(*m_ports, m_ports->inputCount(), &platform::MidiPorts::inputName,
                              qelDeviceIds::MidiIn);
}

std::vector<midiDeviceEnumerator::Port> midiDeviceEnumerator::outputPorts()
{
    return midiEnumeratorList(*m_ports, m_ports->outputCount(), &platform::MidiPorts::outputName,
                              qelDeviceIds::MidiOut);
}

std::vector<std::string> midiDeviceEnumerator::deviceIds()
{
    std::vector<std::string> ids;
    for (Port& port : inputPorts())
        ids.push_back(std::move(port.id));
    for (Port& port : outputPorts())
        ids.push_back(std::move(port.id));
    return ids;
}

qelDevice* midiDeviceEnumerator::createDevice(const std::string& id)
{
    if (!midiEnumeratorBeginsWith(id, qelDeviceIds::Midi))
        return nullptr;
    // An identifier with the general MIDI prefix but not the input one is looked up among the
    // outputs.
    const bool input = midiEnumeratorBeginsWith(id, qelDeviceIds::MidiIn);
    const std::vector<Port> ports = input ? inputPorts() : outputPorts();
    const auto hit = std::find_if(ports.begin(), ports.end(), [&id](const Port& p) { return p.id == id; });
    // An identifier no port has opens nothing.
    if (hit == ports.end())
        return nullptr;
    if (input) {
        // The constructor opens the port, so failure shows only in isValid(). The enumerator keeps
        // no pointer to a device it returns.
        auto* device = new midiInDevice(m_ports, hit->index, id);
        if (device->isValid())
            return device;
        delete device;
        return nullptr;
    }
    auto* device = new midiOutStreamDevice(m_ports, hit->index, id);
    if (device->isValid())
        return device;
    delete device;
    return nullptr;
}
