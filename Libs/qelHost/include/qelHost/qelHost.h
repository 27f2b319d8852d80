#pragma once
// The root of the audio side: the state node "Host", the application's one
// state map, the device configuration file, and the one callback of every
// device.
//
// Configuration. The host publishes the device choices as states under
// "/Host/" that the user interface edits: "AudioDevices" (identifiers,
// default first; the current entry is the device to open; none is current
// while nothing was chosen and only outputs on offer are found),
// "AudioDeviceNames" (what a user reads for each, in the same order),
// "AudioOutputNotice" (a sentence when no sound card was found, else empty),
// "AudioInputChannel", "AudioDeviceBufferSizes", "AudioDeviceSampleRates",
// "MidiInDevices" (display names), "AudioInputWarning" (rich text),
// "ShowHomeDialogOnStartUp" and "TestProperty". The "/Host/" subtree,
// routing included, is restored from "DeviceConfiguration.xml" (StateXML,
// revision "1.4.1.0") in the folder of the setting "UserDataDir" when the
// host is built, and saved there when it goes. A missing file or another
// revision restores nothing; a missing folder saves nothing, with a warning.
// "MidiInDevices", "AudioInputWarning", "AudioDeviceNames",
// "AudioOutputNotice" and "TestProperty" always start from their initial
// values.
//
// Devices. initDevices() makes the device manager and the known-device
// identification and runs the first rescan; updateDevices() rescans (at
// start-up and after every hot-plug event): it stops the running device
// (the client hears of every stop that leaves no device running),
// lists the identified devices, keeps the user's previous choice when that
// device is back, else takes "Audio::Default", else the first entry that is
// not only on offer (the file output nobody listed: a file is written only
// where the user asked for it), and reopens it. Writing a "/Host/" choice
// applies it at once.
//
// Audio. Every audio device calls process() on its own thread: the host
// clears the outputs, routes the channels (qelHostRouting) and calls the
// client in pieces of at most the maximum block size (1024 frames unless the
// client sets another), advancing only the channel pointers between pieces.
//
// Threads and hand-overs. Everything but process() and midiReceived() runs
// on the GUI thread (the state map's owner thread). The device thread reads
// three things the GUI thread writes, never a state of the map:
// - the client pointer and the maximum block size: atomics, stored with
//   release before the devices start and loaded with acquire once per
//   device buffer, so a buffer is cut with one size throughout;
// - the routing choice: the atomic copy qelHostRouting publishes.
// The device thread owns the block cutter, whose pointer arrays are fixed in
// size, so it never allocates, locks or waits.

#include "qelHost/BlockCutter.h"
#include "qelHost/HostPausePoint.h"

#include "StateMap/StateNode.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class qelAudioDevice;
class qelClient;
class qelDeviceIdentifier;
class qelDeviceManager;
class qelHostRouting;
class qelHotPlugListener;
class qelIdentifiedDevice;
class TranslatorFactory;
struct qelDeviceBackends;

class qelHost : public StateNode, public qelDeviceCallback
{
public:
    using PausePoint = HostPausePoint;

    static constexpr int DefaultMaxBlockSize = 1024;

    /// Builds the node, the state map and the states and restores the saved
    /// configuration. Opens no device. `settings` is kept; the host reads
    /// "UserDataDir" and "KnownDeviceList".
    explicit qelHost(std::map<std::string, std::string> settings);
    /// Saves the configuration, stops the MIDI inputs and the audio device,
    /// and deletes what the host owns. Neither calls nor unregisters the
    /// client.
    ~qelHost() override;

    /// Creates the device manager with the program's backends and the
    /// identification, and runs the first rescan. Once, after the client
    /// registered.
    void initDevices();
    /// The same with the given backends (tests, headless runs).
    void initDevices(const qelDeviceBackends& backends);
    /// Called by the qelClient constructor; before any device starts.
    void setClient(qelClient* client);
    /// Frames handed to the client in one call at most; values below 1 are
    /// ignored. Before any device starts (a running device picks the new
    /// size up with its next buffer).
    void setMaxBlockSize(int32_t frames);
    int32_t maxBlockSize() const { return m_maxBlockSize.load(std::memory_order_acquire); }

    /// The map, with a reference.
    qel::refptr<StateMap> stateMap() const;
    /// The value stored for `key`; empty when absent.
    std::string setting(const std::string& key) const;
    /// The device manager's current audio device; null without one.
    virtual qelAudioDevice* currentAudioDevice() const;
    /// The client's answer (qelClient::scriptedDeviceProperty); empty without
    /// a client.
    std::string scriptedDeviceProperty(std::string deviceName, std::string classPropertyName);
    /// A property of a device from the known-device list: of the first
    /// identified device (then identified input) whose identifier
    /// (`checkForAudioDevice`) or display name equals `deviceName`, from its
    /// "audio" or "midi" class set. Empty when none matches.
    std::string identifiedDeviceProperty(const std::string& deviceName, const std::string& classPropertyName,
                                         bool checkForAudioDevice);

    /// Restarts (or starts) the current device; false without one.
    bool startAudio();
    /// Stops the current device and tells the client (audioStopped).
    void stopAudio();
    /// Rebuilds the format lists when the current device reports a format
    /// change, and passes a failure it reports to the client
    /// (qelClient::audioDeviceFailed). The idle timer calls it.
    void pollDeviceChanges();
    /// Rebuilds "AudioDeviceSampleRates" and "AudioDeviceBufferSizes" from the
    /// current device; empty lists without one.
    void updateDeviceFormatLists();

    /// The absolute path of "DeviceConfiguration.xml".
    std::string configurationFile() const;
    /// The devices the last rescan identified.
    const std::vector<qel::refptr<qelIdentifiedDevice>>& identifiedDevices() const { return m_identifiedDevices; }
    qelHostRouting* routing() const { return m_routing; }
    /// Rescans on USB hot-plug; made with the host, gone with it.
    qelHotPlugListener* hotPlugListener() const { return m_hotPlugListener; }
    /// Tests: the hook called at each pause point on the device thread. Set
    /// while no device runs.
    HostPauseSlot& pausePoints() { return m_pause; }

    // qelDeviceCallback
    void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs, float** outputs,
                 int32_t frames) override
    {
        processAudio(device, numInputs, inputs, numOutputs, outputs, frames);
    }
    void midiReceived(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message) override
    {
        processMidiInput(device, count, message);
    }
    /// The rescan.
    void updateDevices() override;

    /// Device thread: one device buffer.
    void processAudio(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                      float** outputs, int32_t frames);
    /// MIDI input thread: passes the message to the client, if any.
    void processMidiInput(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message);

    /// GUI thread: applies a change of one of the host's own states.
    void stateChanged(Property* property) override;

    /// True when the program's arguments hold "-m" (a metered state map).
    static bool useMeteredStateMap();

private:
    /// The client hears that no block runs any more.
    void tellAudioStopped();
    void saveConfiguration();
    void audioDeviceChosen();
    void inputChannelChosen();
    void updateInputChannelList();
    void updateInputWarning();
    std::string displayNameOf(const std::string& id) const;

    qelHostRouting* m_routing = nullptr;
    std::unique_ptr<qelDeviceManager> m_deviceManager;
    std::atomic<qelClient*> m_client{nullptr};
    const std::map<std::string, std::string> m_settings;
    qel::refptr<StateMap> m_stateMap;
    qel::refptr<TranslatorFactory> m_translatorFactory;
    qel::refptr<Property> m_audioDevices;
    qel::refptr<Property> m_audioInputChannel;
    qel::refptr<Property> m_midiInDevices;
    qel::refptr<Property> m_audioDeviceBufferSizes;
    qel::refptr<Property> m_audioDeviceSampleRates;
    qel::refptr<Property> m_audioInputWarning;
    qel::refptr<Property> m_audioDeviceNames;
    qel::refptr<Property> m_audioOutputNotice;
    qel::refptr<Property> m_testProperty;
    /// The "AudioDevices" index last opened; -1 forces the next choice open.
    int32_t m_selectedAudioIndex = -1;
    std::atomic<int32_t> m_maxBlockSize{DefaultMaxBlockSize};
    // Device thread only.
    BlockCutter m_cutter;
    std::unique_ptr<qelDeviceIdentifier> m_deviceIdentifier;
    std::vector<qel::refptr<qelIdentifiedDevice>> m_identifiedDevices;
    /// The current device's selectable inputs, default first.
    std::vector<qel::refptr<qelIdentifiedDevice>> m_identifiedInputs;
    HostPauseSlot m_pause;
    qelHotPlugListener* m_hotPlugListener = nullptr;
};
