#pragma once
// What devices call: the audio stream, received MIDI and device-set changes.
// The host is the one implementation.

#include <cstdint>

class qelAudioDevice;
class qelMidiInDevice;
class qelMidiMessage;

class qelDeviceCallback
{
public:
    virtual ~qelDeviceCallback();

    /// Device thread: renders `frames` frames. Buffers are non-interleaved
    /// 32-bit float, one pointer per channel.
    virtual void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                         float** outputs, int32_t frames) = 0;
    /// MIDI input thread: one received message.
    virtual void midiReceived(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message) = 0;
    /// The set of devices may have changed.
    virtual void updateDevices() = 0;

    // Two notifications kept for the order of the operations; no device
    // sends them and nothing relies on them.
    virtual void reservedNotification();
    virtual void reservedNotification(int32_t value);
};
