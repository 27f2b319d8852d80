#pragma once
// One open MIDI output stream. Messages queued by any thread leave through
// the device's send thread; a tempo-sync thread keeps two buffers of 100
// clock events each on the stream, which runs at 24 ticks per quarter note,
// so the stream's own tick clock times 24 clocks per quarter note at the
// tempo set. Both threads share one stream: a message plays after the
// buffers queued before it, one tick after the event before it.
//
// What waits for the send thread is bounded (MidiMessageQueue): a port
// slower than its senders drops what is beyond, with one warning a flood,
// but never the end of a note or a pedal it let through.
//
// Threads and lifetime: the public operations may be called from any
// thread. What the two threads and the stream's callback use lives in a
// shared part they hold a reference to, so a thread that does not end in
// time can be let go without freeing what it still reads; the stream closes
// when the last holder lets go.

#include "../MidiSignals.h"
#include "qelDeviceManager/qelDevice.h"

#include <memory>
#include <thread>

namespace platform {
class MidiPorts;
}

class midiOutStreamDevice : public qelMidiOutDevice
{
public:
    /// The stream's time division.
    static constexpr uint32_t kTicksPerQuarter = 24;
    /// Clock events per clock buffer.
    static constexpr int kClocksPerBuffer = 100;

    /// Opens the stream at 120 beats per minute and starts both threads, the
    /// tempo sync paused; isValid() tells whether the stream opened.
    midiOutStreamDevice(std::shared_ptr<platform::MidiPorts> ports, uint32_t deviceIndex, std::string name);
    /// Stops both threads (each gets 10 s to end) and lets the stream go.
    ~midiOutStreamDevice() override;

    bool isValid() const { return m_valid; }

    std::string name() const override;
    void send(const qelMidiMessage& message) override;
    void startTempoSync(double bpm) override;
    void pauseTempoSync() override;
    void resumeTempoSync() override;

    struct Shared;

private:
    /// Signals the thread's exit and waits up to 10 s for it to end; a thread
    /// that does not is let go with a warning.
    void stopThread(std::thread& thread, MidiSignals::Signal exitSignal, bool Shared::*ended);

    bool m_valid = false;
    const std::string m_name;
    std::shared_ptr<Shared> m_shared;
    std::thread m_syncThread;
    std::thread m_sendThread;
};
