#pragma once
// What the host drives: the application's client renders every audio block
// and receives MIDI input. In the program this is the application client;
// tests supply their own.
//
// Threads: process runs on the device thread (the host calls it in pieces of
// at most the maximum block size), midiReceived on a MIDI input thread,
// possibly at the same time; the other operations on the GUI thread, inside
// the host's device updates.

#include "qelBase/Refcounted.h"

#include <cstdint>
#include <string>
#include <vector>

class qelAudioDevice;
class qelHost;
class qelIdentifiedDevice;
class qelMidiInDevice;
class qelMidiMessage;

class qelClient
{
public:
    /// Registers with `host` (qelHost::setClient), so the client constructed
    /// last is the one the host calls.
    explicit qelClient(qelHost* host);
    /// Does not unregister: the owner destroys the host first, or stops the
    /// devices before it lets the client go.
    virtual ~qelClient();
    qelClient(const qelClient&) = delete;
    qelClient& operator=(const qelClient&) = delete;

    /// Device thread: renders one block. Buffers are non-interleaved 32-bit
    /// float, one pointer per channel; outputs arrive zeroed.
    virtual void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                         float** outputs, int32_t frames) = 0;
    /// MIDI input thread: one received message.
    virtual void midiReceived(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message) = 0;
    /// GUI thread: creates the keyboard controllers for the devices found.
    virtual void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>> devices) = 0;
    /// GUI thread: drops every keyboard controller except "Default".
    virtual void removeKeyboardControllers() = 0;
    /// A property of the scripted controller bound to the device; empty when
    /// there is none.
    virtual std::string scriptedDeviceProperty(std::string deviceName, std::string classPropertyName) = 0;
    /// GUI thread: the host's audio device has stopped, and no block runs
    /// until a device starts again (work that waits for the next block must
    /// not). Nothing by default.
    virtual void audioStopped();
    /// GUI thread: the host's audio device stopped part of its work (a file
    /// output that could not write its file); `message` names the file and
    /// the reason, for the user. Nothing by default (the device logs it).
    virtual void audioDeviceFailed(const std::string& message);

    qelHost* host() const { return m_host; }

protected:
    qelHost* const m_host;
};
