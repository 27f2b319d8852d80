#pragma once
// In-process MIDI ports for tests. The test names the ports, then drives
// what the opened ones do:
// - an input delivers what the test feeds it, on the feeding thread (which
//   stands for the port's callback thread);
// - a stream plays on a simulated tick clock that only the test moves
//   (advance), or at once when a buffer is queued (Clock::Immediate). Played
//   events are recorded with their tick and their due time, so clock output
//   is checked without waiting in real time. The simulated stream keeps its
//   schedule while it runs dry, so what it records does not depend on when
//   another thread queued a buffer.

#include "platform/midiports/MidiPortCores.h"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class FakeMidiInPort : public InputPortCore
{
public:
    using InputPortCore::InputPortCore;

    /// A short message from its bytes (1 to 3).
    void feedShort(std::initializer_list<unsigned char> bytes);
    void feedPacked(uint32_t packed) { deliverShort(packed); }
    /// Long data as one piece; it fills as many buffers as it needs.
    void feedLong(const std::vector<unsigned char>& bytes) { deliverLong(bytes.data(), bytes.size()); }
    /// The next `count` unprepare and close calls answer StillPlaying
    /// whatever the queue holds.
    void answerStillPlaying(int count);
    bool isClosed() const;

    MidiResult unprepareHeader(MidiHeader* header) override;
    MidiResult close() override;

private:
    bool takeStillPlaying();
    mutable std::mutex m_fakeMutex;
    int m_stillPlaying = 0;
    bool m_isClosed = false;
};

class FakeMidiStream : public StreamCore
{
public:
    enum class Clock {
        /// Only advance() moves the clock.
        Manual,
        /// A queued buffer plays out at once, on the queueing thread.
        Immediate,
    };

    struct Played
    {
        std::vector<unsigned char> bytes;
        uint64_t tick;
        double micros;
    };

    FakeMidiStream(MidiOutProc proc, void* instance, Clock clock);

    /// Moves the simulated clock on by `micros` and plays what falls due.
    void advance(double micros);
    double now() const;
    std::vector<Played> played() const;
    size_t playedCount() const;
    /// Blocks until at least `count` events played or `limit` passes.
    bool waitForPlayed(size_t count, std::chrono::milliseconds limit) const;
    bool isClosed() const;

    MidiResult out(MidiHeader* header) override;
    MidiResult close() override;

protected:
    void playEvent(const unsigned char* bytes, size_t length, uint64_t tick, double micros) override;

private:
    const Clock m_clock;
    mutable std::mutex m_fakeMutex;
    mutable std::condition_variable m_playedChanged;
    std::vector<Played> m_played;
    double m_now = 0.0;
    bool m_isClosed = false;
};

class FakeMidiPorts : public MidiPorts
{
public:
    struct Port
    {
        std::string name;
        /// Reading its name fails: the port is left out of listings.
        bool nameFails = false;
        /// Opening it fails.
        bool openFails = false;
    };

    FakeMidiPorts();
    ~FakeMidiPorts() override;

    void setInputs(std::vector<Port> ports);
    void setOutputs(std::vector<Port> ports);
    /// How streams opened from now on play.
    void setStreamClock(FakeMidiStream::Clock clock);

    /// The port last opened at that index, or null.
    std::shared_ptr<FakeMidiInPort> input(uint32_t index) const;
    std::shared_ptr<FakeMidiStream> stream(uint32_t index) const;
    int openCount() const;

    uint32_t inputCount() override;
    MidiResult inputName(uint32_t index, std::string* name) override;
    uint32_t outputCount() override;
    MidiResult outputName(uint32_t index, std::string* name) override;
    MidiResult openInput(uint32_t index, MidiInProc proc, void* instance,
                         std::shared_ptr<MidiInPort>* port) override;
    MidiResult openStream(uint32_t index, MidiOutProc proc, void* instance,
                          std::shared_ptr<MidiStream>* stream) override;

private:
    mutable std::mutex m_mutex;
    std::vector<Port> m_inputs;
    std::vector<Port> m_outputs;
    FakeMidiStream::Clock m_clock = FakeMidiStream::Clock::Manual;
    std::vector<std::shared_ptr<FakeMidiInPort>> m_openInputs;
    std::vector<std::shared_ptr<FakeMidiStream>> m_openStreams;
    int m_opened = 0;
};

} // namespace platform
