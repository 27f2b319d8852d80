#include "midiOutStreamDevice.h"

#include "../MidiMessageQueue.h"
#include "../MidiPortUtils.h"
#include "../MidiSignals.h"

#include "platform/midiports/MidiPorts.h"

#include <QString>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

using platform::MidiHeader;
using platform::MidiOutMessage;
using platform::MidiResult;
using platform::MidiStream;
using platform::MidiStreamEvent;

namespace {

/// What a buffer is, in its header's user tag; the stream callback acts on it.
enum MidiOutTag : uintptr_t {
    TagShortMessage = 16,
    TagLongMessage = 32,
    TagClock0 = 128,
    TagClock1 = 129,
    /// Clock buffer 0 while its first event is MIDI Start.
    TagClock0WithStart = 378,
};

constexpr uint32_t kClock = 0xF8;
constexpr uint32_t kStart = 0xFA;
constexpr uint32_t kDefaultTempo = 500000; // 120 beats per minute
constexpr auto kSendIdle = std::chrono::milliseconds(50);
constexpr auto kSendDoneLimit = std::chrono::milliseconds(2000);
constexpr auto kThreadEndLimit = std::chrono::milliseconds(10000);

/// Each clock follows the event before it by one tick.
constexpr MidiStreamEvent kClockEvent = {1, 0, kClock};

enum SyncResult { SyncNoDevice = 0, SyncQueueFailed = 1, SyncExited = 2 };

} // namespace

struct midiOutStreamDevice::Shared
{
    ~Shared()
    {
        if (!stream)
            return;
        MIDI_CHECK_ERROR(stream->stop(), *ports);
        MIDI_WAIT_FOR_CLOSE([this] { return stream->close(); }, MidiPortUtils::kDefaultRetries);
    }

    std::string name;
    /// The device, for pause points only: never dereferenced.
    const void* owner = nullptr;
    std::shared_ptr<platform::MidiPorts> ports;
    std::shared_ptr<MidiStream> stream;
    MidiMessageQueue queue;
    MidiSignals flags;
    /// Guards the first event and the tag of clock buffer 0, which the sync
    /// thread sets to MIDI Start and the stream callback sets back.
    std::mutex clockMutex;
    std::array<std::array<MidiStreamEvent, kClocksPerBuffer>, 2> clockBuffers;
    std::array<MidiHeader, 2> clockHeaders;
    /// Set by each thread as its last step; the destructor waits on them.
    std::mutex endMutex;
    std::condition_variable endChanged;
    bool syncEnded = false;
    bool sendEnded = false;
};

namespace {

using Shared = midiOutStreamDevice::Shared;

void midiOutProc(MidiStream*, MidiOutMessage message, void* instance, uintptr_t param1, uintptr_t)
{
    auto* shared = static_cast<Shared*>(instance);
    auto* header = reinterpret_cast<MidiHeader*>(param1);
    if (message != MidiOutMessage::Done || !shared || !header)
        return;
    switch (header->user) {
    case TagShortMessage:
    case TagLongMessage:
        // The send thread owns the buffer and frees it once it has the
        // header back, also when the buffer never played.
        shared->flags.set(MidiSignals::SendDone);
        break;
    case TagClock0: shared->flags.set(MidiSignals::ClockDone0); break;
    case TagClock1: shared->flags.set(MidiSignals::ClockDone1); break;
    case TagClock0WithStart: {
        std::lock_guard<std::mutex> lock(shared->clockMutex);
        // Back to an ordinary clock one tick after the event before it: a
        // delta of 0 would put two clocks on one tick once per turn of the
        // two buffers and run the clock fast.
        shared->clockBuffers[0][0] = kClockEvent;
        header->user = TagClock0;
        shared->flags.set(MidiSignals::ClockDone0);
        break;
    }
    default: break;
    }
}

void markEnded(Shared& shared, bool Shared::*ended)
{
    {
        std::lock_guard<std::mutex> lock(shared.endMutex);
        shared.*ended = true;
    }
    shared.endChanged.notify_all();
}

MidiSignals::Signal clockDoneSignal(int k)
{
    return k == 0 ? MidiSignals::ClockDone0 : MidiSignals::ClockDone1;
}

/// Queues clock buffer k, with MIDI Start first when asked; false when the
/// stream refused it.
bool queueClockBuffer(Shared& s, int k, bool withStart)
{
    MidiHeader& header = s.clockHeaders[k];
    if (withStart) {
        std::lock_guard<std::mutex> lock(s.clockMutex);
        s.clockBuffers[0][0] = {0, 0, kStart};
        header.user = TagClock0WithStart;
    }
    s.flags.reset(clockDoneSignal(k));
    return MIDI_WAIT_FOR_FUNCTION([&] { return s.stream->out(&header); }, MidiPortUtils::kDefaultRetries);
}

int syncLoop(Shared& s)
{
    for (int k = 0; k < 2; ++k) {
        MidiHeader& header = s.clockHeaders[k];
        header.data = reinterpret_cast<unsigned char*>(s.clockBuffers[k].data());
        header.bufferLength = header.bytesRecorded = sizeof(MidiStreamEvent) * midiOutStreamDevice::kClocksPerBuffer;
        header.flags.store(0, std::memory_order_relaxed);
        header.user = k == 0 ? TagClock0 : TagClock1;
        MIDI_WAIT_FOR_FUNCTION([&] { return s.stream->prepareHeader(&header); }, MidiPortUtils::kDefaultRetries);
    }
    MIDI_CHECK_ERROR(s.stream->restart(), *s.ports);
    qDebug() << "Starting Tempo Sync Main Loop...";

    // MIDI Start leads the first run and every run after a pause.
    bool startRun = true;
    int result = SyncExited;
    // Whether the thread has a clock buffer on the stream. A buffer counts as
    // back only once its done signal has been taken: the callback has then
    // finished with it (set MIDI Start back to a clock), so setting Start
    // again cannot cross the callback's write.
    bool onStream[2] = {false, false};
    for (;;) {
        if (s.flags.tryTake(MidiSignals::Pause)) {
            qDebug() << "Tempo Sync: pause";
            const auto woken = s.flags.waitAny({MidiSignals::SyncExit, MidiSignals::Resume});
            if (woken != MidiSignals::Resume) {
                qDebug() << "Tempo Sync: exit from pause";
                result = SyncExited;
                break;
            }
            qDebug() << "Tempo Sync: resume";
            startRun = true;
        }
        for (int k = 0; k < 2; ++k) {
            if (onStream[k] && s.flags.tryTake(clockDoneSignal(k)))
                onStream[k] = false;
        }
        bool queued = true;
        for (int k = 0; k < 2 && queued; ++k) {
            // Every buffer that is back goes on again: the one that woke the
            // thread, and one whose signal the sweep above took.
            if (onStream[k])
                continue;
            // Start goes first only when buffer 0 begins the run.
            queued = queueClockBuffer(s, k, startRun && k == 0);
            onStream[k] = queued;
        }
        if (!queued) {
            result = SyncQueueFailed;
            break;
        }
        startRun = false;
        const auto woken = s.flags.waitAny({MidiSignals::SyncExit, MidiSignals::ClockDone0, MidiSignals::ClockDone1});
        if (woken != MidiSignals::ClockDone0 && woken != MidiSignals::ClockDone1) {
            result = SyncExited;
            break;
        }
        onStream[woken == MidiSignals::ClockDone0 ? 0 : 1] = false;
    }
    s.stream->stop();
    for (MidiHeader& header : s.clockHeaders)
        MIDI_WAIT_FOR_FUNCTION([&] { return s.stream->unprepareHeader(&header); }, MidiPortUtils::kDefaultRetries);
    return result;
}

/// Sends one message and waits until the stream has played it, the wait
/// runs out or the device goes.
void sendOne(Shared& s, const qelMidiMessage& message)
{
    MidiHeader header;
    MidiStreamEvent shortEvent{};
    std::vector<uint32_t> longBuffer;
    const size_t length = message.bytes.size();
    if (length <= 3) {
        uint32_t packed = 0;
        for (size_t i = 0; i < length; ++i)
            packed |= uint32_t(message.bytes[i]) << (8 * i);
        shortEvent = {1, 0, packed & 0x00FFFFFFu};
        header.data = reinterpret_cast<unsigned char*>(&shortEvent);
        header.bufferLength = header.bytesRecorded = sizeof shortEvent;
        header.user = TagShortMessage;
    } else {
        longBuffer.assign((length + sizeof(MidiStreamEvent) + 3) / 4, 0);
        longBuffer[0] = 1;
        longBuffer[1] = 0;
        longBuffer[2] = platform::kStreamEventLong | static_cast<uint32_t>(length);
        std::memcpy(longBuffer.data() + 3, message.bytes.data(), length);
        header.data = reinterpret_cast<unsigned char*>(longBuffer.data());
        header.bufferLength = header.bytesRecorded = static_cast<uint32_t>(longBuffer.size() * 4);
        header.user = TagLongMessage;
    }
    if (!MIDI_WAIT_FOR_FUNCTION([&] { return s.stream->prepareHeader(&header); }, MidiPortUtils::kDefaultRetries)) {
        qWarning() << "MidiSendThread: Error: Couldn't prepare midi header";
        return;
    }
    s.flags.reset(MidiSignals::SendDone);
    if (!MIDI_WAIT_FOR_FUNCTION([&] { return s.stream->out(&header); }, MidiPortUtils::kDefaultRetries)) {
        qWarning() << "MidiSendThread: Error: Couldn't enqueue message buffer";
    } else {
        const auto woken = s.flags.waitAny({MidiSignals::SendDone, MidiSignals::SendExit}, kSendDoneLimit);
        if (woken != MidiSignals::SendDone) {
            if (!woken)
                qWarning() << "MidiSendThread: Error: Message wasn't sent";
            // Stopping gives every queued buffer back, this one included.
            s.stream->stop();
            s.stream->restart();
        }
    }
    MIDI_WAIT_FOR_FUNCTION([&] { return s.stream->unprepareHeader(&header); }, MidiPortUtils::kDefaultRetries);
}

void sendLoop(Shared& s)
{
    if (s.flags.tryTake(MidiSignals::SendExit))
        return;
    do {
        qelMidiMessage message;
        if (!s.queue.pop(&message, s.owner) || message.bytes.empty()) {
            // Idle: the exit signal ends the pause early.
            if (s.flags.waitAny({MidiSignals::SendExit}, kSendIdle))
                break;
            continue;
        }
        sendOne(s, message);
    } while (!s.flags.tryTake(MidiSignals::SendExit));
}

} // namespace

midiOutStreamDevice::midiOutStreamDevice(std::shared_ptr<platform::MidiPorts> ports, uint32_t deviceIndex,
                                         std::string name)
    : m_name(std::move(name)), m_shared(std::make_shared<Shared>())
{
    Shared& s = *m_shared;
    s.name = m_name;
    s.owner = this;
    s.ports = std::move(ports);
    for (auto& buffer : s.clockBuffers)
        buffer.fill(kClockEvent);

    if (!MIDI_CHECK_ERROR(s.ports->openStream(deviceIndex, midiOutProc, &s, &s.stream), *s.ports)) {
        s.stream.reset();
        return;
    }
    MIDI_CHECK_ERROR(s.stream->setTimeDivision(kTicksPerQuarter), *s.ports);
    MIDI_CHECK_ERROR(s.stream->stop(), *s.ports);
    MIDI_CHECK_ERROR(s.stream->restart(), *s.ports);
    MIDI_CHECK_ERROR(s.stream->setTempo(kDefaultTempo), *s.ports);
    MIDI_CHECK_ERROR(s.stream->stop(), *s.ports);
    MIDI_CHECK_ERROR(s.stream->restart(), *s.ports);

    m_valid = true;
    s.flags.set(MidiSignals::Pause); // the clock starts paused
    m_syncThread = std::thread([shared = m_shared] {
        syncLoop(*shared);
        markEnded(*shared, &Shared::syncEnded);
    });
    m_sendThread = std::thread([shared = m_shared] {
        sendLoop(*shared);
        markEnded(*shared, &Shared::sendEnded);
    });
}

midiOutStreamDevice::~midiOutStreamDevice()
{
    m_valid = false;
    stopThread(m_syncThread, MidiSignals::SyncExit, &Shared::syncEnded);
    stopThread(m_sendThread, MidiSignals::SendExit, &Shared::sendEnded);
    // The stream closes with the last holder of the shared part: here,
    // unless a thread had to be let go.
    m_shared.reset();
}

void midiOutStreamDevice::stopThread(std::thread& thread, MidiSignals::Signal exitSignal, bool Shared::*ended)
{
    if (!thread.joinable())
        return;
    Shared& s = *m_shared;
    s.flags.set(exitSignal);
    bool finished;
    {
        std::unique_lock<std::mutex> lock(s.endMutex);
        finished = s.endChanged.wait_for(lock, kThreadEndLimit, [&s, ended] { return s.*ended; });
    }
    if (finished) {
        thread.join();
        return;
    }
    // No thread can be ended safely from outside: let it go; it keeps the
    // shared part alive until it ends by itself.
    qWarning().noquote() << QStringLiteral("%1(%2): Have to terminate Sync thread because of timeout")
                                .arg(QString::fromUtf8(__FILE__))
                                .arg(__LINE__);
    thread.detach();
}

std::string midiOutStreamDevice::name() const
{
    return m_name;
}

void midiOutStreamDevice::send(const qelMidiMessage& message)
{
    // A port that takes messages slower than they come keeps at most the
    // queue's bound waiting; the rest is dropped, said once a flood.
    if (m_shared->queue.push(message) == MidiMessageQueue::Pushed::FirstDropped)
        qWarning().noquote() << QStringLiteral("MIDI output %1 takes messages slower than they are sent: with %2 "
                                               "messages or %3 KiB waiting, more are dropped until it has caught up")
                                    .arg(QString::fromStdString(m_name),
                                         QString::number(MidiMessageQueue::kMaxMessages),
                                         QString::number(MidiMessageQueue::kMaxBytes / 1024));
}

void midiOutStreamDevice::startTempoSync(double bpm)
{
    Shared& s = *m_shared;
    if (!s.stream)
        return;
    qDebug().noquote() << "Starting Tempo Sync for " + QString::fromStdString(m_name);
    // Below 1 beat per minute (and for a value that is no number) the clock
    // runs at 1.
    const double beats = bpm >= 1.0 ? bpm : 1.0;
    const double micros = std::min(60000000.0 / beats, 4294967295.0);
    MIDI_CHECK_ERROR(s.stream->setTempo(static_cast<uint32_t>(micros)), *s.ports);
    // Stopping gives the queued clock buffers back, which wakes the sync thread.
    for (int i = 0; i < 2; ++i) {
        MIDI_CHECK_ERROR(s.stream->stop(), *s.ports);
        MIDI_CHECK_ERROR(s.stream->restart(), *s.ports);
    }
    s.flags.reset(MidiSignals::Pause);
    s.flags.set(MidiSignals::Resume);
}

void midiOutStreamDevice::pauseTempoSync()
{
    Shared& s = *m_shared;
    s.flags.reset(MidiSignals::Resume);
    s.flags.set(MidiSignals::Pause);
}

void midiOutStreamDevice::resumeTempoSync()
{
    Shared& s = *m_shared;
    s.flags.reset(MidiSignals::Pause);
    s.flags.set(MidiSignals::Resume);
}
