#pragma once
// MIDI ports as the device layer calls them: numbered input and output ports
// with a product name each; an open input hands received short messages to a
// callback and fills buffers the caller lends it with long (System Exclusive)
// data; an open output is a stream that plays buffers of timed events on a
// tick clock (ticks per quarter note and a tempo) and hands each buffer back
// once played.
//
// The contract the device layer relies on:
// - Buffers (MidiHeader) belong to the caller. A buffer is prepared, then
//   queued; while queued (MidiHeaderInQueue) the port owns it, and
//   unpreparing it answers StillPlaying. The port gives it back through the
//   callback: an input as LongData (bytesRecorded may be 0 after a reset), a
//   stream as Done.
// - Input: nothing is delivered before start(); stop() ends delivery and
//   leaves the buffers queued; reset() ends delivery and gives every queued
//   buffer back; close() answers StillPlaying while buffers are queued, and
//   after a successful close the port calls back no more (Close was its last
//   callback).
// - Stream: events are {delta ticks, stream id, event word}; a short event
//   carries up to three bytes packed first byte lowest; a long one
//   (kStreamEventLong) is followed by its bytes, padded to four. Queued
//   buffers play in order, each event delta ticks after the one before.
//   stop() halts the stream and gives every queued buffer back; restart()
//   lets it run again.
//
// Threads. Callbacks run on a thread of the port's own (or, in the fake, on
// the thread that drives it). Every operation may be called from any thread,
// also from inside a callback, except close() from inside the callback.
//
// Backends: the ALSA sequencer (createAlsaMidiPorts) and an in-process fake
// with a simulated tick clock (FakeMidiPorts.h). The device layer is handed
// one of them; nothing here is global.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

/// Results of the port calls. StillPlaying keeps the value callers retry on.
enum class MidiResult : uint32_t {
    NoError = 0,
    Error = 1,
    BadDeviceId = 2,
    InvalidHandle = 5,
    NoMemory = 7,
    InvalidParameter = 11,
    Unprepared = 64,
    StillPlaying = 65,
    NoDevice = 68,
};

/// Bits of MidiHeader::flags.
enum MidiHeaderFlag : uint32_t {
    MidiHeaderDone = 1,
    MidiHeaderPrepared = 2,
    MidiHeaderInQueue = 4,
};

/// A buffer lent to a port. flags is atomic: the caller tests
/// MidiHeaderInQueue while the port's thread clears it.
struct MidiHeader
{
    unsigned char* data = nullptr;
    uint32_t bufferLength = 0;
    uint32_t bytesRecorded = 0;
    /// The caller's tag; the port never reads it.
    uintptr_t user = 0;
    std::atomic<uint32_t> flags{0};
};

/// One record of a stream buffer.
struct MidiStreamEvent
{
    uint32_t deltaTime;
    uint32_t streamId;
    uint32_t event;
};
static_assert(sizeof(MidiStreamEvent) == 12, "stream buffers are laid out in 12-byte records");

/// Event-word flag: the low 24 bits are the length of the bytes that follow.
constexpr uint32_t kStreamEventLong = 0x80000000u;
constexpr uint32_t kStreamEventLengthMask = 0x00FFFFFFu;

enum class MidiInMessage : uint32_t {
    Open,
    Close,
    /// param1: the bytes packed first byte lowest; param2: milliseconds since start.
    Data,
    /// param1: the MidiHeader given back.
    LongData,
    Error,
    /// param1: the MidiHeader given back; its content is broken.
    LongError,
    MoreData,
};

enum class MidiOutMessage : uint32_t {
    Open,
    Close,
    /// param1: the MidiHeader played (or given back by stop).
    Done,
};

class MidiInPort;
class MidiStream;

using MidiInProc = void (*)(MidiInPort* port, MidiInMessage message, void* instance, uintptr_t param1,
                            uintptr_t param2);
using MidiOutProc = void (*)(MidiStream* stream, MidiOutMessage message, void* instance, uintptr_t param1,
                             uintptr_t param2);

/// An open input port.
class MidiInPort
{
public:
    virtual ~MidiInPort();
    virtual MidiResult prepareHeader(MidiHeader* header) = 0;
    virtual MidiResult unprepareHeader(MidiHeader* header) = 0;
    virtual MidiResult addBuffer(MidiHeader* header) = 0;
    virtual MidiResult start() = 0;
    virtual MidiResult stop() = 0;
    virtual MidiResult reset() = 0;
    virtual MidiResult close() = 0;
};

/// An open output stream.
class MidiStream
{
public:
    virtual ~MidiStream();
    virtual MidiResult setTimeDivision(uint32_t ticksPerQuarter) = 0;
    virtual MidiResult setTempo(uint32_t microsecondsPerQuarter) = 0;
    virtual MidiResult stop() = 0;
    virtual MidiResult restart() = 0;
    virtual MidiResult prepareHeader(MidiHeader* header) = 0;
    virtual MidiResult unprepareHeader(MidiHeader* header) = 0;
    /// Queues a prepared buffer of bytesRecorded bytes of events.
    virtual MidiResult out(MidiHeader* header) = 0;
    virtual MidiResult close() = 0;
};

/// The ports of the machine.
class MidiPorts
{
public:
    virtual ~MidiPorts();
    /// The input ports now; also fixes the order inputName and openInput use.
    virtual uint32_t inputCount() = 0;
    virtual MidiResult inputName(uint32_t index, std::string* name) = 0;
    virtual uint32_t outputCount() = 0;
    virtual MidiResult outputName(uint32_t index, std::string* name) = 0;
    virtual MidiResult openInput(uint32_t index, MidiInProc proc, void* instance,
                                 std::shared_ptr<MidiInPort>* port) = 0;
    virtual MidiResult openStream(uint32_t index, MidiOutProc proc, void* instance,
                                  std::shared_ptr<MidiStream>* stream) = 0;
    /// A readable text for an error result; empty when there is none.
    virtual std::string errorText(MidiResult result) const;
};

/// The machine's ALSA sequencer. Without one (no sequencer device) it lists
/// no ports.
std::shared_ptr<MidiPorts> createAlsaMidiPorts();

/// Length in bytes of a short message with this status byte (1 to 3).
int midiShortMessageLength(unsigned char status);

} // namespace platform
