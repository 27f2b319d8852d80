#pragma once
// The known-device identification: turns the device manager's technical
// identifiers into the devices the user sees. Audio identifiers get readable
// display forms (endpoint short names, real names of known USB hardware),
// MIDI ports are grouped into devices (midiDeviceIdentifier), a MIDI device
// and an audio device with the same name become one, and every identified
// device carries the properties the known-device list records for it.
//
// The list ("vfs:/Devices/KnownDevices.xml" in the program) is read once, by
// the constructor. A missing, empty or malformed list is reported with
// warnings and identification goes on without known devices.
//
// GUI thread only: the host creates the identifier after the device manager
// and deletes it before the manager, and calls it within its device updates.

#include "qelBase/Refcounted.h"

#include <string>
#include <vector>

class qelDeviceIdentifierPrivate;
class qelDeviceManager;
class qelIdentifiedDevice;

class qelDeviceIdentifier
{
public:
    /// `manager` (not owned, may be null) lists and opens the devices;
    /// `knownDeviceListPath` is UTF-8, a file or "vfs:" name.
    qelDeviceIdentifier(qelDeviceManager* manager, const std::string& knownDeviceListPath);
    virtual ~qelDeviceIdentifier();
    qelDeviceIdentifier(const qelDeviceIdentifier&) = delete;
    qelDeviceIdentifier& operator=(const qelDeviceIdentifier&) = delete;

    /// Every device present now, identified afresh: the MIDI devices (with
    /// the audio part of the audio device of the same name, if any), then
    /// the remaining audio devices. Opens every listed device in the manager.
    std::vector<qel::refptr<qelIdentifiedDevice>> devices();
    /// One identified device per audio identifier, in the given order.
    std::vector<qel::refptr<qelIdentifiedDevice>> identifyAudioDevices(const std::vector<std::string>& ids);
    /// The identifier whose display form is `name`; `name` itself when no
    /// identification so far made that display form.
    std::string deviceIdForName(const std::string& name) const;

private:
    qelDeviceIdentifierPrivate* d;
    qelDeviceManager* m_manager;
};
