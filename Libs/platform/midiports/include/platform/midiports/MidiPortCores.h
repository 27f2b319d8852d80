#pragma once
// What the backends share: the buffer bookkeeping of an input port and the
// tick-clock player of an output stream. A backend derives from these and
// only says where bytes come from (deliverShort, deliverLong) or go to
// (playEvent), and when the clock moves (advanceTo).

#include "platform/midiports/MidiPorts.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace platform {

/// The bookkeeping of an open input: start/stop/reset/close and the queue of
/// lent buffers. Deliveries come from one thread at a time (the backend's).
class InputPortCore : public MidiInPort
{
public:
    InputPortCore(MidiInProc proc, void* instance);
    ~InputPortCore() override;

    MidiResult prepareHeader(MidiHeader* header) override;
    MidiResult unprepareHeader(MidiHeader* header) override;
    MidiResult addBuffer(MidiHeader* header) override;
    MidiResult start() override;
    MidiResult stop() override;
    MidiResult reset() override;
    MidiResult close() override;

    /// Calls back Open; backends call it once the port is usable.
    void announceOpen();
    /// One short message, packed first byte lowest. Dropped unless started.
    void deliverShort(uint32_t packed);
    /// Long data, spread over as many queued buffers as it needs. Bytes for
    /// which no buffer is queued are dropped and counted. Dropped unless
    /// started.
    void deliverLong(const unsigned char* bytes, size_t length);

    bool isStarted() const { return m_started.load(std::memory_order_acquire); }
    size_t queuedBuffers() const;
    /// Long-data bytes dropped because no buffer was queued.
    uint64_t droppedLongBytes() const;

protected:
    /// Called by close() before the Close callback: the backend stops its
    /// thread here, so that nothing is delivered afterwards.
    virtual void shutdown() {}

private:
    void giveBack(MidiHeader* header, uint32_t bytesRecorded);
    void call(MidiInMessage message, uintptr_t param1, uintptr_t param2);

    const MidiInProc m_proc;
    void* const m_instance;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_closed{false};
    mutable std::mutex m_mutex;
    std::deque<MidiHeader*> m_queue;
    uint64_t m_dropped = 0;
    /// Start time of the timestamps of Data messages.
    int64_t m_startMicros = 0;
};

/// An output stream: queued buffers play on a tick clock. Time is in
/// microseconds of the backend's clock; the backend moves it with
/// advanceTo().
class StreamCore : public MidiStream
{
public:
    /// What the stream's position does while its queue is empty.
    enum class IdleClock {
        /// Buffers queued later play as if the stream had never run dry: a
        /// simulated clock, so that results do not depend on when another
        /// thread queued them.
        KeepSchedule,
        /// A buffer queued into an empty stream starts from now.
        CatchUp,
    };

    StreamCore(MidiOutProc proc, void* instance, IdleClock idle);
    ~StreamCore() override;

    MidiResult setTimeDivision(uint32_t ticksPerQuarter) override;
    MidiResult setTempo(uint32_t microsecondsPerQuarter) override;
    MidiResult stop() override;
    MidiResult restart() override;
    MidiResult prepareHeader(MidiHeader* header) override;
    MidiResult unprepareHeader(MidiHeader* header) override;
    MidiResult out(MidiHeader* header) override;
    MidiResult close() override;

    uint32_t timeDivision() const;
    uint32_t tempo() const;
    bool isRunning() const;
    size_t queuedBuffers() const;
    /// Blocks until at least `count` buffers are queued or `limit` passes.
    bool waitForQueued(size_t count, std::chrono::milliseconds limit) const;

    /// Plays every event due by `micros` (playEvent, then Done for each buffer
    /// played out). One caller at a time.
    void advanceTo(double micros);
    /// When the next event is due; empty when the stream is stopped or has
    /// nothing queued.
    std::optional<double> nextDue() const;

protected:
    /// One event leaves the stream. `tick` counts stream ticks since the
    /// stream opened, `micros` is the time it was due.
    virtual void playEvent(const unsigned char* bytes, size_t length, uint64_t tick, double micros) = 0;
    /// The queue or the clock changed (a backend with a thread wakes it).
    virtual void changed() {}

private:
    struct Queued
    {
        MidiHeader* header;
        uint32_t offset;
    };

    double tickMicros() const;
    /// Under the lock: the first event not yet played, with its bytes.
    bool peekEvent(uint32_t* delta, const unsigned char** bytes, size_t* length, uint32_t* recordSize,
                   unsigned char packed[4]) const;
    void giveBack(MidiHeader* header);

    const MidiOutProc m_proc;
    void* const m_instance;
    const IdleClock m_idle;
    /// Serialises players (advanceTo) and stop(), which both give buffers back.
    std::mutex m_playMutex;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_queueChanged;
    std::deque<Queued> m_queue;
    uint32_t m_division = 96;
    uint32_t m_tempo = 500000;
    bool m_running = true;
    bool m_closed = false;
    /// The clock as far as advanceTo moved it.
    double m_now = 0.0;
    /// When the last event played, and its tick.
    double m_lastMicros = 0.0;
    uint64_t m_lastTick = 0;
};

} // namespace platform
