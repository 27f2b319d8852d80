/*
 * Keeps the buffer queues of MIDI input ports and output streams and works out when queued output
 * is due. A buffer is prepared, queued with addBuffer() or out(), and handed back marked Done
 * through the callback, after which it can be queued again. Input comes in through deliverShort()
 * and deliverLong(); output moves when advanceTo() is called, with nextDue() giving the time of
 * the next event. m_mutex guards the queues and clock fields and is released before a callback
 * runs, so a callback can queue buffers itself. StreamCore adds m_playMutex, which keeps stop()
 * and advanceTo() apart.
 */
#include "platform/midiports/MidiPortCores.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// The steady clock never runs backwards, so changing the system time cannot upset message times.
// Only differences between two readings mean anything.
int64_t midiCoreSteadyMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool midiCoreHasFlag(const MidiHeader* header, uint32_t flag)
{
    // Acquire pairs with the release stores in both giveBack() methods: a thread that sees Done
    // here also sees the data and byte count written before it.
    return (header->flags.load(std::memory_order_acquire) & flag) != 0;
}

// Input ports and output streams prepare their buffers alike.
MidiResult midiCorePrepareHeader(MidiHeader* header)
{
    if (!header || !header->data)
        return MidiResult::InvalidParameter;
    header->flags.fetch_or(MidiHeaderPrepared, std::memory_order_acq_rel);
    return MidiResult::NoError;
}

MidiResult midiCoreUnprepareHeader(MidiHeader* header)
{
    if (!header)
        return MidiResult::InvalidParameter;
    // The queue holds a bare pointer to the header, so a caller that freed a buffer still queued
    // would leave the port using dead memory.
    if (midiCoreHasFlag(header, MidiHeaderInQueue))
        return MidiResult::StillPlaying;
    header->flags.fetch_and(~uint32_t(MidiHeaderPrepared), std::memory_order_acq_rel);
    return MidiResult::NoError;
}

} // namespace

MidiInPort::~MidiInPort() = default;
MidiStream::~MidiStream() = default;
MidiPorts::~MidiPorts() = default;

std::string MidiPorts::errorText(MidiResult result) const
{
    // NoError gives an empty text, and so does a value outside the enumeration. Without a default
    // label, compilers can warn when a new result has no text here.
    switch (result) {
    case MidiResult::NoError: return {};
    case MidiResult::Error: return "Unspecified error.";
    case MidiResult::BadDeviceId: return "The port number is out of range.";
    case MidiResult::InvalidHandle: return "The port is not open.";
    case MidiResult::NoMemory: return "Out of memory.";
    case MidiResult::InvalidParameter: return "An invalid parameter was passed.";
    case MidiResult::Unprepared: return "The buffer has not been prepared.";
    case MidiResult::StillPlaying: return "Buffers are still queued.";
    case MidiResult::NoDevice: return "The port is gone.";
    }
    return {};
}

// Total length in bytes, status included. The channel nibble is masked off first, so 0xC5 counts
// as 0xC0 and gives 2, while 0x93 gives 3. Values below 0x80 are not told apart and also give 3.
int midiShortMessageLength(unsigned char status)
{
    if (status < 0xF0) {
        const unsigned kind = status & 0xF0u;
        return (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
    }
    switch (status) {
    case 0xF1:
    case 0xF3: return 2;
    case 0xF2: return 3;
    default: return 1;
    }
}

// ---------------------------------------------------------------------------
// InputPortCore

InputPortCore::InputPortCore(MidiInProc proc, void* instance) : m_proc(proc), m_instance(instance) {}

InputPortCore::~InputPortCore() = default;

// The meaning of the parameters depends on the message: Data carries the packed bytes and
// milliseconds since start(), LongData the header's address. Without a callback the message is
// dropped, but buffers still change state.
void InputPortCore::call(MidiInMessage message, uintptr_t param1, uintptr_t param2)
{
    if (m_proc)
        m_proc(this, message, m_instance, param1, param2);
}

void InputPortCore::announceOpen()
{
    call(MidiInMessage::Open, 0, 0);
}

MidiResult InputPortCore::prepareHeader(MidiHeader* header)
{
    return midiCorePrepareHeader(header);
}

MidiResult InputPortCore::unprepareHeader(MidiHeader* header)
{
    return midiCoreUnprepareHeader(header);
}

MidiResult InputPortCore::addBuffer(MidiHeader* header)
{
    // A zero-length buffer would take no bytes in deliverLong(), which relies on each buffer
    // shortening the message.
    if (!header || header->bufferLength == 0)
        return MidiResult::InvalidParameter;
    if (!midiCoreHasFlag(header, MidiHeaderPrepared))
        return MidiResult::Unprepared;
    if (m_closed.load(std::memory_order_acquire))
        return MidiResult::InvalidHandle;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested under the lock so that two threads cannot both queue the same header. The flag stays
    // set while deliverLong() fills a buffer it has already taken off the queue, so that buffer is
    // refused too.
    if (midiCoreHasFlag(header, MidiHeaderInQueue))
        return MidiResult::StillPlaying;
    header->bytesRecorded = 0;
    // A plain store instead of setting one bit: it also clears Done from the buffer's previous
    // round.
    header->flags.store(MidiHeaderPrepared | MidiHeaderInQueue, std::memory_order_release);
    m_queue.push_back(header);
    return MidiResult::NoError;
}

MidiResult InputPortCore::start()
{
    if (m_closed.load(std::memory_order_acquire))
        return MidiResult::InvalidHandle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set before m_started becomes true, so a message let through by the new state is timed
        // from the new start. Calling start() again sets the time back to zero.
        m_startMicros = midiCoreSteadyMicros();
    }
    m_started.store(true, std::memory_order_release);
    return MidiResult::NoError;
}

MidiResult InputPortCore::stop()
{
    // Queued buffers stay queued and are used after the next start(); reset() is the call that
    // returns them.
    m_started.store(false, std::memory_order_release);
    return MidiResult::NoError;
}

void InputPortCore::giveBack(MidiHeader* header, uint32_t bytesRecorded)
{
    header->bytesRecorded = bytesRecorded;
    // The count is written before this release store, so whoever sees Done can read it. InQueue is
    // cleared before the callback runs, which lets the callback pass the same header to
    // addBuffer().
    header->flags.store(MidiHeaderPrepared | MidiHeaderDone, std::memory_order_release);
    call(MidiInMessage::LongData, reinterpret_cast<uintptr_t>(header), 0);
}

MidiResult InputPortCore::reset()
{
    m_started.store(false, std::memory_order_release);
    std::deque<MidiHeader*> returning;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the whole queue in one swap leaves m_mutex free for the callbacks. A buffer
        // queued again from a callback lands in the new m_queue, so the loop below still ends.
        returning.swap(m_queue);
    }
    for (MidiHeader* header : returning)
        giveBack(header, 0);
    return MidiResult::NoError;
}

MidiResult InputPortCore::close()
{
    if (m_closed.load(std::memory_order_acquire))
        return MidiResult::InvalidHandle;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The port does not return buffers by itself here; the caller has to empty the queue
        // first, for example with reset().
        if (!m_queue.empty())
            return MidiResult::StillPlaying;
    }
    m_started.store(false, std::memory_order_release);
    shutdown();
    m_closed.store(true, std::memory_order_release);
    call(MidiInMessage::Close, 0, 0);
    return MidiResult::NoError;
}

void InputPortCore::deliverShort(uint32_t packed)
{
    if (!isStarted())
        return;
    int64_t start;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        start = m_startMicros;
    }
    // Whole milliseconds, rounded down: 1,999 microseconds after start() is reported as 1.
    const auto millis = static_cast<uintptr_t>((midiCoreSteadyMicros() - start) / 1000);
    call(MidiInMessage::Data, packed, millis);
}

// Splits a long message over as many queued buffers as it needs. With 10 bytes and two buffers of
// 4, the callback gets 4 and 4, and the last 2 are added to m_dropped. If the port is stopped
// between pieces, the loop ends and the remainder is not counted.
void InputPortCore::deliverLong(const unsigned char* bytes, size_t length)
{
    while (length > 0 && isStarted()) {
        MidiHeader* header = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queue.empty()) {
                m_dropped += length;
                return;
            }
            header = m_queue.front();
            m_queue.pop_front();
        }
        const auto n = static_cast<uint32_t>(std::min<size_t>(length, header->bufferLength));
        std::memcpy(header->data, bytes, n);
        bytes += n;
        length -= n;
        // The callback may queue the buffer again before the next piece.
        giveBack(header, n);
    }
}

size_t InputPortCore::queuedBuffers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

uint64_t InputPortCore::droppedLongBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

// ---------------------------------------------------------------------------
// StreamCore

StreamCore::StreamCore(MidiOutProc proc, void* instance, IdleClock idle)
    : m_proc(proc), m_instance(instance), m_idle(idle)
{
}

StreamCore::~StreamCore() = default;

// Length of one tick in microseconds: a tempo of 500,000 with 480 ticks per quarter gives about
// 1,041.7. It takes no lock, so the caller must hold m_mutex. The setters refuse zero, which would
// stall time or divide by zero.
double StreamCore::tickMicros() const
{
    return static_cast<double>(m_tempo) / static_cast<double>(m_division);
}

MidiResult StreamCore::setTimeDivision(uint32_t ticksPerQuarter)
{
    if (ticksPerQuarter == 0)
        return MidiResult::InvalidParameter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_division = ticksPerQuarter;
    }
    changed();
    return MidiResult::NoError;
}

MidiResult StreamCore::setTempo(uint32_t microsecondsPerQuarter)
{
    if (microsecondsPerQuarter == 0)
        return MidiResult::InvalidParameter;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tempo = microsecondsPerQuarter;
    }
    // Called with m_mutex released, so changed() can use nextDue() or the getters, which take that
    // lock. The new tempo applies to the full delta of the waiting event, counted from
    // m_lastMicros.
    changed();
    return MidiResult::NoError;
}

void StreamCore::giveBack(MidiHeader* header)
{
    header->flags.store(MidiHeaderPrepared | MidiHeaderDone, std::memory_order_release);
    if (m_proc)
        m_proc(this, MidiOutMessage::Done, m_instance, reinterpret_cast<uintptr_t>(header), 0);
}

MidiResult StreamCore::stop()
{
    // Waits for a running advanceTo() to finish, so no event plays once stop() has returned. The
    // lock is held through the callbacks below: a Done callback may call out(), but calling stop()
    // or advanceTo() on this stream would deadlock.
    std::lock_guard<std::mutex> play(m_playMutex);
    std::deque<Queued> returning;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        returning.swap(m_queue);
    }
    m_queueChanged.notify_all();
    for (const Queued& q : returning)
        giveBack(q.header);
    changed();
    return MidiResult::NoError;
}

MidiResult StreamCore::restart()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_running) {
            m_running = true;
            // With CatchUp the time spent stopped is skipped. If the last event was at 1,000, the
            // clock is at 5,000 and the next delta lasts 2,000, the event is due at 7,000 and not
            // at 3,000.
            if (m_idle == IdleClock::CatchUp)
                m_lastMicros = std::max(m_lastMicros, m_now);
        }
    }
    changed();
    return MidiResult::NoError;
}

MidiResult StreamCore::prepareHeader(MidiHeader* header)
{
    return midiCorePrepareHeader(header);
}

MidiResult StreamCore::unprepareHeader(MidiHeader* header)
{
    return midiCoreUnprepareHeader(header);
}

MidiResult StreamCore::out(MidiHeader* header)
{
    // For output, bytesRecorded is the amount of event data the caller filled in. It must hold at
    // least one record header and stay within the buffer.
    if (!header || header->bytesRecorded < sizeof(MidiStreamEvent) || header->bytesRecorded > header->bufferLength)
        return MidiResult::InvalidParameter;
    if (!midiCoreHasFlag(header, MidiHeaderPrepared))
        return MidiResult::Unprepared;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return MidiResult::InvalidHandle;
        if (midiCoreHasFlag(header, MidiHeaderInQueue))
            return MidiResult::StillPlaying;
        // The same skip as in restart(), here for time that passed with nothing queued. When
        // buffers are still waiting, the new one simply continues from their last event.
        if (m_queue.empty() && m_idle == IdleClock::CatchUp)
            m_lastMicros = std::max(m_lastMicros, m_now);
        header->flags.store(MidiHeaderPrepared | MidiHeaderInQueue, std::memory_order_release);
        m_queue.push_back({header, 0});
    }
    m_queueChanged.notify_all();
    changed();
    return MidiResult::NoError;
}

MidiResult StreamCore::close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed)
            return MidiResult::InvalidHandle;
        // Buffers must have been played or returned by stop() first.
        if (!m_queue.empty())
            return MidiResult::StillPlaying;
        m_closed = true;
        m_running = false;
    }
    changed();
    if (m_proc)
        m_proc(this, MidiOutMessage::Close, m_instance, 0, 0);
    return MidiResult::NoError;
}

uint32_t StreamCore::timeDivision() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_division;
}

uint32_t StreamCore::tempo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tempo;
}

bool StreamCore::isRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

size_t StreamCore::queuedBuffers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

bool StreamCore::waitForQueued(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked again at each wake-up, so false means the limit passed with fewer
    // than count buffers queued.
    return m_queueChanged.wait_for(lock, limit, [&] { return m_queue.size() >= count; });
}

// Decodes the front record without consuming it. The caller holds m_mutex and has checked that the
// queue is not empty. *bytes points into the queued buffer or into the caller's packed array, so
// it must be copied before the lock is released. False means the rest of the buffer holds no whole
// record.
bool StreamCore::peekEvent(uint32_t* delta, const unsigned char** bytes, size_t* length, uint32_t* recordSize,
                           unsigned char packed[4]) const
{
    const Queued& q = m_queue.front();
    const MidiHeader* header = q.header;
    if (q.offset + sizeof(MidiStreamEvent) > header->bytesRecorded)
        return false;
    MidiStreamEvent record;
    // Copied out because the offset into the byte buffer need not be aligned for the struct.
    std::memcpy(&record, header->data + q.offset, sizeof record);
    *delta = record.deltaTime;
    if (record.event & kStreamEventLong) {
        const uint32_t n = record.event & kStreamEventLengthMask;
        // Long data is padded to a multiple of four: 5 bytes occupy 8, yet *length stays 5 so the
        // padding is not played.
        const uint32_t padded = (n + 3u) & ~3u;
        if (q.offset + sizeof record + padded > header->bytesRecorded)
            return false;
        *bytes = header->data + q.offset + sizeof record;
        *length = n;
        *recordSize = static_cast<uint32_t>(sizeof record) + padded;
    } else {
        for (int i = 0; i < 4; ++i)
            packed[i] = static_cast<unsigned char>(record.event >> (8 * i));
        *bytes = packed;
        *length = static_cast<size_t>(midiShortMessageLength(packed[0]));
        *recordSize = sizeof record;
    }
    return true;
}

// No value while stopped or with an empty queue, when there is nothing to wait for.
std::optional<double> StreamCore::nextDue() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running || m_queue.empty())
        return std::nullopt;
    uint32_t delta = 0;
    const unsigned char* bytes = nullptr;
    size_t length = 0;
    uint32_t size = 0;
    unsigned char packed[4];
    if (!peekEvent(&delta, &bytes, &length, &size, packed))
        return m_lastMicros; // a broken record: give the buffer back at once
    return m_lastMicros + delta * tickMicros();
}

// Plays each event due up to micros, in order, one per round. Each round takes m_mutex afresh, so
// buffers added by a callback are picked up in the same call.
void StreamCore::advanceTo(double micros)
{
    std::lock_guard<std::mutex> play(m_playMutex);
    std::vector<unsigned char> copy;
    for (;;) {
        MidiHeader* finished = nullptr;
        uint64_t tick = 0;
        double due = 0.0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_now = std::max(m_now, micros);
            if (!m_running || m_queue.empty())
                return;
            uint32_t delta = 0;
            const unsigned char* bytes = nullptr;
            size_t length = 0;
            uint32_t size = 0;
            unsigned char packed[4];
            if (peekEvent(&delta, &bytes, &length, &size, packed)) {
                due = m_lastMicros + delta * tickMicros();
                if (due > micros)
                    return;
                // The clock moves to the event's due time and not to micros, so a late call does
                // not shift the events after it.
                m_lastMicros = due;
                m_lastTick += delta;
                tick = m_lastTick;
                // Once m_mutex is released the bytes must not depend on the queue or on packed,
                // which ends with this block.
                copy.assign(bytes, bytes + length);
                m_queue.front().offset += size;
            } else {
                // What is left of the buffer holds no whole record.
                m_queue.front().offset = m_queue.front().header->bytesRecorded;
                copy.clear();
            }
            Queued& front = m_queue.front();
            if (front.offset >= front.header->bytesRecorded) {
                finished = front.header;
                m_queue.pop_front();
            }
        }
        // A long event of length zero plays nothing but has still moved time and tick forward, so
        // it can serve as a pause.
        if (!copy.empty())
            playEvent(copy.data(), copy.size(), tick, due);
        if (finished) {
            m_queueChanged.notify_all();
            // Comes after playEvent(), so the buffer's last event has been passed on before its
            // owner hears Done.
            giveBack(finished);
        }
    }
}

} // namespace platform
