/*
 * Adds recording and test control on top of the port cores, which do the buffer handling. Fed
 * bytes go through the input core to the callback on the calling thread. Stream time reaches the
 * core through advanceTo(), which comes back through playEvent() to record each event. Each fake
 * port guards its own state with m_fakeMutex and does not hold it while calling into the core,
 * because playEvent() and callbacks may need it. The port list keeps a reference to what it
 * opened, so a test can fetch the port and drive it.
 */
#include "platform/midiports/FakeMidiPorts.h"

namespace platform {

// ---------------------------------------------------------------------------
// FakeMidiInPort

void FakeMidiInPort::feedShort(std::initializer_list<unsigned char> bytes)
{
    // Packs the first byte lowest: {0xC0, 0x05} becomes 0x05C0.
    uint32_t packed = 0;
    int shift = 0;
    for (unsigned char b : bytes) {
        packed |= uint32_t(b) << shift;
        shift += 8;
    }
    deliverShort(packed);
}

// Replaces what is left of an earlier count instead of adding to it; 0 cancels it.
void FakeMidiInPort::answerStillPlaying(int count)
{
    std::lock_guard<std::mutex> lock(m_fakeMutex);
    m_stillPlaying = count;
}

// Unprepare and close draw on the same counter. Test and decrement share one lock, so two threads
// cannot both use up the last answer.
bool FakeMidiInPort::takeStillPlaying()
{
    std::lock_guard<std::mutex> lock(m_fakeMutex);
    if (m_stillPlaying <= 0)
        return false;
    --m_stillPlaying;
    return true;
}

bool FakeMidiInPort::isClosed() const
{
    std::lock_guard<std::mutex> lock(m_fakeMutex);
    return m_isClosed;
}

MidiResult FakeMidiInPort::unprepareHeader(MidiHeader* header)
{
    // Answered before the core sees the header, so a refused call leaves it unchanged.
    if (takeStillPlaying())
        return MidiResult::StillPlaying;
    return InputPortCore::unprepareHeader(header);
}

MidiResult FakeMidiInPort::close()
{
    if (takeStillPlaying())
        return MidiResult::StillPlaying;
    const MidiResult result = InputPortCore::close();
    // Only a close the core accepted counts. The lock is taken after the core returns, so a Close
    // callback may call isClosed(), which still answers false at that point.
    if (result == MidiResult::NoError) {
        std::lock_guard<std::mutex> lock(m_fakeMutex);
        m_isClosed = true;
    }
    return result;
}

// ---------------------------------------------------------------------------
// FakeMidiStream

FakeMidiStream::FakeMidiStream(MidiOutProc proc, void* instance, Clock clock)
    : StreamCore(proc, instance, IdleClock::KeepSchedule), m_clock(clock)
{
}

// `micros` is a step, while advanceTo() takes an absolute time: at 1000, advance(500) plays up to
// 1500. The lock ends before the call because playEvent() takes the same mutex.
void FakeMidiStream::advance(double micros)
{
    double target;
    {
        std::lock_guard<std::mutex> lock(m_fakeMutex);
        m_now += micros;
        target = m_now;
    }
    advanceTo(target);
}

double FakeMidiStream::now() const
{
    std::lock_guard<std::mutex> lock(m_fakeMutex);
    return m_now;
}

// With the Immediate clock, each round plays what is due next, until nextDue() is empty. On a
// stopped stream that is so at once, and the buffer stays queued.
MidiResult FakeMidiStream::out(MidiHeader* header)
{
    const MidiResult result = StreamCore::out(header);
    if (result != MidiResult::NoError || m_clock != Clock::Immediate)
        return result;
    // Play everything queued: the clock jumps to the last event's time.
    while (const std::optional<double> due = nextDue()) {
        {
            std::lock_guard<std::mutex> lock(m_fakeMutex);
            // The schedule may lag behind the clock after a dry spell, and now() must not go back:
            // with the clock at 5000 and an event due at 2000, it stays at 5000.
            m_now = std::max(m_now, *due);
        }
        advanceTo(*due);
    }
    return result;
}

MidiResult FakeMidiStream::close()
{
    const MidiResult result = StreamCore::close();
    if (result == MidiResult::NoError) {
        std::lock_guard<std::mutex> lock(m_fakeMutex);
        m_isClosed = true;
    }
    return result;
}

bool FakeMidiStream::isClosed() const
{
    std::lock_guard<std::mutex> lock(m_fakeMutex);
    return m_isClosed;
}

void FakeMidiStream::playEvent(const unsigned char* bytes, size_t length, uint64_t tick, double micros)
{
    {
        std::lock_guard<std::mutex> lock(m_fakeMutex);
        // The bytes are copied because the buffer goes back to its owner once played.
        m_played.push_back({std::vector<unsigned char>(bytes, bytes + length), tick, micros});
    }
    m_playedChanged.notify_all();
}

std::vector<FakeMidiStream::Played> FakeMidiStream::played() const
{
    std::lock_guard<std::mutex> lock(m_fakeMutex);
    return m_played;
}

size_t FakeMidiStream::playedCount() const
{
    std::lock_guard<std::mutex> lock(m_fakeMutex);
    return m_played.size();
}

// Returns true at once if enough events have already played, and false if the limit passes first.
// The count covers the stream's whole life, not just events since the call.
bool FakeMidiStream::waitForPlayed(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_fakeMutex);
    return m_playedChanged.wait_for(lock, limit, [&] { return m_played.size() >= count; });
}

// ---------------------------------------------------------------------------
// FakeMidiPorts

FakeMidiPorts::FakeMidiPorts() = default;
FakeMidiPorts::~FakeMidiPorts() = default;

// Also forgets the ports opened so far, keeping m_openInputs the same length as m_inputs;
// openInput relies on that when it stores by index. A port someone still holds lives on, and
// openCount() is not reset.
void FakeMidiPorts::setInputs(std::vector<Port> ports)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inputs = std::move(ports);
    m_openInputs.assign(m_inputs.size(), nullptr);
}

void FakeMidiPorts::setOutputs(std::vector<Port> ports)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outputs = std::move(ports);
    m_openStreams.assign(m_outputs.size(), nullptr);
}

// Streams already open keep the clock they were created with.
void FakeMidiPorts::setStreamClock(FakeMidiStream::Clock clock)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_clock = clock;
}

// Null for an index out of range or not opened since the last setInputs(). A closed port is still
// returned, so its state can be checked.
std::shared_ptr<FakeMidiInPort> FakeMidiPorts::input(uint32_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_openInputs.size() ? m_openInputs[index] : nullptr;
}

std::shared_ptr<FakeMidiStream> FakeMidiPorts::stream(uint32_t index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return index < m_openStreams.size() ? m_openStreams[index] : nullptr;
}

int FakeMidiPorts::openCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_opened;
}

// Ports whose name or opening fails are counted too, so the indexes match the list the test set.
uint32_t FakeMidiPorts::inputCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_inputs.size());
}

MidiResult FakeMidiPorts::inputName(uint32_t index, std::string* name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_inputs.size())
        return MidiResult::BadDeviceId;
    if (m_inputs[index].nameFails)
        return MidiResult::NoDevice;
    *name = m_inputs[index].name;
    return MidiResult::NoError;
}

uint32_t FakeMidiPorts::outputCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(m_outputs.size());
}

MidiResult FakeMidiPorts::outputName(uint32_t index, std::string* name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_outputs.size())
        return MidiResult::BadDeviceId;
    if (m_outputs[index].nameFails)
        return MidiResult::NoDevice;
    *name = m_outputs[index].name;
    return MidiResult::NoError;
}

MidiResult FakeMidiPorts::openInput(uint32_t index, MidiInProc proc, void* instance,
                                    std::shared_ptr<MidiInPort>* port)
{
    std::shared_ptr<FakeMidiInPort> opened;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (index >= m_inputs.size())
            return MidiResult::BadDeviceId;
        if (m_inputs[index].openFails)
            return MidiResult::NoDevice;
        opened = std::make_shared<FakeMidiInPort>(proc, instance);
        // Opening the same index again replaces the earlier port here. Only successful opens reach
        // this point and are counted.
        m_openInputs[index] = opened;
        ++m_opened;
    }
    *port = opened;
    // Outside the lock, so the Open callback can call back into this object, and input() already
    // finds the port.
    opened->announceOpen();
    return MidiResult::NoError;
}

MidiResult FakeMidiPorts::openStream(uint32_t index, MidiOutProc proc, void* instance,
                                     std::shared_ptr<MidiStream>* stream)
{
    // Held to the end, which is possible because no callback is made here.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index >= m_outputs.size())
        return MidiResult::BadDeviceId;
    if (m_outputs[index].openFails)
        return MidiResult::NoDevice;
    auto opened = std::make_shared<FakeMidiStream>(proc, instance, m_clock);
    m_openStreams[index] = opened;
    ++m_opened;
    *stream = opened;
    return MidiResult::NoError;
}

} // namespace platform
