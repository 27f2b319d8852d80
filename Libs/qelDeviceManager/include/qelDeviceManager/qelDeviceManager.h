#pragma once
// The device manager: lists the devices of every backend, opens them by
// identifier and keeps them open, and runs the one audio device that drives
// the engine.
//
// Backends. The manager owns one enumerator per backend, in four slots built
// in this order: the fake file device, the endpoint backend (identifiers
// "Audio::WASAPI::", "Audio::In::WASAPI::", "Audio::Default"), the driver
// list ("Audio::ASIO::") and the MIDI ports ("Midi::"). A slot is filled by a
// factory; an empty factory leaves the slot empty, and an empty slot lists
// nothing and opens nothing. qelDeviceBackends::standard() holds what the
// program uses; tests pass enumerators of their own.
//
// Open devices. Every device opened through the manager stays in its table
// of open devices, keyed by identifier, until a listing no longer names it,
// releaseAllDevices() empties the table, or the manager goes. Opening an
// identifier that is in the table returns the same object and asks no
// backend. Pointers the create operations and currentAudioDevice() return are
// borrowed: a caller that keeps one past the next listing takes its own
// qel::refptr.
//
// Threads. Everything runs on the GUI thread, except currentAudioDevice(),
// which the device thread also reads once per block. The current device is
// replaced only after it has been stopped, and a stopped device calls back no
// more, so no device thread runs through a device the manager lets go.

#include "qelBase/Refcounted.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class DeviceEnumerator;
class EndpointEnumerator;
class qelAudioDevice;
class qelDevice;
class qelDeviceCallback;
class qelDeviceManager;
class qelDeviceManagerPrivate;
class qelMidiInDevice;
class qelMidiOutDevice;

/// What deviceInfo() tells about an identifier.
struct DeviceInfo
{
    /// The endpoint's short name.
    std::string displayName;
    /// The identifier asked for.
    std::string deviceId;
    /// Always empty.
    std::string detail;
};

/// How the manager fills its four backend slots. Each factory is called once,
/// by the manager's constructor, in the order of the fields; it returns a new
/// enumerator (the manager takes the first reference) or null.
struct qelDeviceBackends
{
    template <class E>
    using Factory = std::function<E*(qelDeviceManager* manager)>;

    Factory<DeviceEnumerator> fakeFile;
    /// Knows its endpoints' short names (deviceInfo()).
    Factory<EndpointEnumerator> wasapi;
    Factory<DeviceEnumerator> asio;
    Factory<DeviceEnumerator> midi;

    /// The backends of the program.
    static qelDeviceBackends standard();
};

class qelDeviceManager
{
public:
    /// Whether a listing asks the audio hardware backends (endpoint and
    /// driver list) as well as the fake file and MIDI backends.
    enum class Listing { WithAudioHardware, WithoutAudioHardware };

    /// `callback` (not owned, may be null) is what every start the manager
    /// issues passes to the device.
    explicit qelDeviceManager(qelDeviceCallback* callback);
    qelDeviceManager(qelDeviceCallback* callback, const qelDeviceBackends& backends);
    /// Stops the current device, closes the open devices while their
    /// enumerators still exist, destroys the enumerators (the reverse of
    /// their construction) and then lets the current device go.
    virtual ~qelDeviceManager();
    qelDeviceManager(const qelDeviceManager&) = delete;
    qelDeviceManager& operator=(const qelDeviceManager&) = delete;

    /// The identifiers on offer now: the fake file devices, with hardware the
    /// driver list's and then the endpoints', then the MIDI ports, each
    /// backend in its own order. Closes every open device the list does not
    /// name (the current device stays alive through its own reference).
    virtual std::vector<std::string> deviceIds(Listing listing);
    /// The "Audio::" identifiers of deviceIds(WithAudioHardware).
    virtual std::vector<std::string> audioDeviceIds();
    /// The "Midi::" identifiers of deviceIds(WithoutAudioHardware), which
    /// closes the open endpoint and driver-list devices that are not current.
    virtual std::vector<std::string> midiDeviceIds();

    /// The open device of that identifier, or the first audio device that
    /// the fake file, endpoint and driver-list backends (in that order) make
    /// of it; null when none does.
    virtual qelAudioDevice* createAudioDevice(const std::string& id);
    /// As createAudioDevice, with the MIDI backend alone.
    virtual qelMidiInDevice* createMidiInDevice(const std::string& id);
    virtual qelMidiOutDevice* createMidiOutDevice(const std::string& id);

    /// For an identifier that names "WASAPI" and whose endpoint has a short
    /// name: that name and the identifier. Otherwise three empty texts.
    virtual DeviceInfo deviceInfo(const std::string& id);
    /// What a user reads for an audio identifier when its backend words it
    /// itself (the file output: "File output: " and its file); empty
    /// otherwise.
    std::string describe(const std::string& id);
    /// Whether the identifier is an output only on offer (the file output
    /// nobody listed): opened when the user chooses it, never in place of a
    /// choice.
    bool waitsToBeChosen(const std::string& id);

    /// The current audio device, or null. Any thread; takes no reference.
    qelAudioDevice* currentAudioDevice() const { return m_current.load(std::memory_order_acquire); }
    /// Restarts the current device, or starts it with the manager's callback
    /// when it cannot restart. False without a current device.
    bool startCurrentAudioDevice();
    void stopCurrentAudioDevice();
    /// Stops the current device, makes `device` current (may be null) and
    /// starts it with the manager's callback. A device that does not start
    /// does not stay current. False for null. A device that starts and was
    /// opened through the manager is told to the file output's backend as
    /// chosen (DeviceEnumerator::chosen), which acts on its own only.
    bool setCurrentAudioDevice(qelAudioDevice* device);
    /// Stops every open "Midi::In::" port; outputs and audio devices run on.
    void stopMidiInputs();
    /// Closes every open device; the current device stays current.
    void releaseAllDevices();

private:
    /// The current device for the device thread, mirrored from the private
    /// part's reference on every change. Acquire/release: a thread that reads
    /// the pointer sees the device fully made.
    std::atomic<qelAudioDevice*> m_current{nullptr};
    qelDeviceCallback* m_callback;
    qelDeviceManagerPrivate* d;
    friend class qelDeviceManagerPrivate;
};
