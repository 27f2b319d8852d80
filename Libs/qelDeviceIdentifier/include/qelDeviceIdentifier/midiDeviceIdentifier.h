#pragma once
// Groups the device manager's MIDI ports into identified devices: the input
// and output of one keyboard, its further "MIDIIN"/"MIDIOUT" ports, and a
// device of its own for each further numbered unit ("2- Keys").
//
// Three passes over the port list, each on what the passes before left:
// 1. known devices: a port belongs to the first description whose "midi"
//    class property "driverNamePattern" occurs in the port's name;
// 2. unknown devices among the inputs: device names are guessed from what
//    pairs of input names have in common, and ports containing a guessed
//    name form that device;
// 3. the same over inputs and outputs together (a device with one input and
//    one output).
// Ports join a device by display name. A port that no pass claims belongs to
// no device.
//
// GUI thread; owned by the known-device identification.

#include "qelDeviceIdentifier/qelDeviceDescription.h"

#include <string>
#include <vector>

class qelDeviceManager;
class qelIdentifiedDevice;

class midiDeviceIdentifier
{
public:
    using Descriptions = std::vector<qel::refptr<qelDeviceDescription>>;
    using Devices = std::vector<qel::refptr<qelIdentifiedDevice>>;
    using Names = std::vector<std::string>;
    /// Which ports guessing looks at.
    enum class Ports { InputsOnly, All };

    /// `manager` (may be null) lists and opens the ports; `descriptions` are
    /// the known devices with a "midi" class, in list order.
    midiDeviceIdentifier(qelDeviceManager* manager, Descriptions descriptions);

    /// The devices present now, each call with new objects: the known
    /// devices in the order their first port was met, then the guessed ones.
    Devices devices();

    /// Adds each port that a description's pattern matches to the device of
    /// its display name (made on first use) and returns the ports used.
    Names detectDevices(const Names& portNames, const Descriptions& descriptions, Devices& devices);
    /// Device names guessed from the common leading part of each pair of
    /// port names, sorted, each once.
    static Names candidateDeviceNames(const Names& portNames, Ports ports);
    /// Of the guessed names, only the most specific: "Keys" is dropped when
    /// "Keys Pro" is guessed as well.
    static Names groupDeviceNames(const Names& portNames, Ports ports);
    /// detectDevices with a description made on the fly for each name.
    Names detectUnknownDevices(const Names& portNames, const Names& deviceNames, Devices& devices);
    /// Trims a guessed name and cuts a unit number ("2- ") and trailing
    /// "IN", "OUT", "MIDI", "USB" (in that order, each once, any case).
    static void cleanDeviceName(std::string& name);

private:
    qelDeviceManager* m_manager;
    const Descriptions m_descriptions;
};
