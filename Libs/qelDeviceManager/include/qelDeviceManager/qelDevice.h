#pragma once
// The devices every backend implements: audio devices (sound cards, the
// fake device that writes a file, the bounce renderer) and MIDI input and
// output ports. Devices are reference counted; the device manager and the
// host hold them through qel::refptr.
//
// Threads: the host configures, starts and stops devices on the GUI thread.
// A started audio device calls its qelDeviceCallback from its own device
// thread, a MIDI input from its input thread. sampleRate() is also read on
// the device thread (the conductor asks once per block), so it must not lock
// or allocate.
//
// The order of the virtual operations is the one every backend shares; add
// new ones after the last, never between.

#include "qelBase/Refcounted.h"

#include <string>
#include <vector>

class qelDeviceCallback;
class qelMidiMessage;

/// Any device: one name.
class qelDevice : public virtual qel::refcounted
{
public:
    ~qelDevice() override;
    /// The display or identifier text the backend gives the device.
    virtual std::string name() const = 0;
};

/// An audio device: its formats, an optional attached input, and the stream.
/// Operations with a body here answer "not supported"; backends override
/// what they offer.
class qelAudioDevice : public qelDevice
{
public:
    ~qelAudioDevice() override;

    virtual int numInputChannels() const = 0;
    virtual int numOutputChannels() const = 0;
    /// The rates the device offers, ascending.
    virtual std::vector<int> sampleRates() const = 0;
    /// The buffer sizes in frames the device offers, ascending.
    virtual std::vector<int> bufferSizes() const = 0;
    /// False when the rate is not offered.
    virtual bool setSampleRate(int rate) = 0;
    /// False when the size is not offered.
    virtual bool setBufferSize(int frames) = 0;
    /// The current rate in Hz. Any thread, the device thread included.
    virtual int sampleRate() const = 0;
    /// The current buffer size in frames.
    virtual int bufferSize() const = 0;

    /// Input channels that can be attached to this output; none by default.
    virtual std::vector<std::string> inputChannelNames() const;
    /// Attaches an input by name; false by default.
    virtual bool setInputChannel(const std::string& name);
    /// Attaches an input by index; false by default.
    virtual bool setInputChannel(int index);
    /// Why the attached input is unusable; empty when it is usable (and by
    /// default).
    virtual std::string inputChannelError() const;
    /// The device's format-changed flag, cleared by the call; false by default.
    virtual bool takeFormatChanged();

    /// Starts the stream; the device calls `callback` from its thread until
    /// stop().
    virtual bool start(qelDeviceCallback* callback) = 0;
    /// Starts again with the callback given to the last start().
    virtual bool restart() = 0;
    virtual void stop() = 0;

    /// What the block being rendered is for.
    enum class BlockUse {
        /// The song playing or being recorded.
        Performance,
        /// The program between performances (what sounds then is live
        /// playing or an audition).
        Idle,
    };
    /// Device thread, from inside the callback's process: what the block it
    /// renders is for. A device that records what it plays keeps only the
    /// performance; the others ignore it (the default). A client that never
    /// says leaves every block kept.
    virtual void markBlock(BlockUse use);
    /// GUI thread: why the device stopped part of its work since the last
    /// call (a file output whose file could not be written: the recording
    /// ended there), in words that name the file and the reason; cleared by
    /// the call. Empty when nothing failed (and by default).
    virtual std::string takeFailure();
};

/// A MIDI port of either direction.
class qelMidiDevice : public qelDevice
{
public:
    ~qelMidiDevice() override;
};

/// A MIDI input: delivers each message to its callback's midiReceived.
class qelMidiInDevice : public qelMidiDevice
{
public:
    ~qelMidiInDevice() override;
    virtual bool start(qelDeviceCallback* callback) = 0;
    virtual bool stop() = 0;
    /// Whether the application passes this port's messages through its MIDI
    /// processors (a hardware port does; an on-screen note sender may not).
    virtual bool feedsMidiProcessors() const = 0;
};

/// A MIDI output, with a MIDI clock that follows the song's tempo.
class qelMidiOutDevice : public qelMidiDevice
{
public:
    ~qelMidiOutDevice() override;
    /// Any thread: queues a copy of the message.
    virtual void send(const qelMidiMessage& message) = 0;
    /// Starts sending MIDI clock at `bpm` beats per minute.
    virtual void startTempoSync(double bpm) = 0;
    virtual void pauseTempoSync() = 0;
    virtual void resumeTempoSync() = 0;
};
