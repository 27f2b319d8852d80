#pragma once
// The frames a personality's host and the program exchange over the socket
// between them (see PersonalityLink.h for the conversation).
//
// A frame is its length (4 bytes, little-endian: the bytes after it), one
// byte of type and the payload: integers little-endian (1 or 4 bytes),
// texts as UTF-8 with a 4-byte length, byte strings the same, integer lists
// as a 4-byte count and 4 bytes each. A frame is at most kMaxFrameBytes
// long after its length; only Load may carry a document of up to
// kMaxDocumentBytes.
//
// The program trusts nothing the host sends: a frame that is too long, of
// an unknown type, or whose payload does not read to its end is malformed,
// and a host that sends one is ended (FrameReader answers false and stays
// failed; readFrame says Malformed). The host trusts the program.
//
// No thread of its own: whoever owns the socket reads and writes.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

class QIODevice;

namespace qel::Tactilink::Link {

constexpr uint32_t kMaxFrameBytes = 1u << 20;
constexpr uint32_t kMaxDocumentBytes = 8u << 20;
/// What Created lists at most: parts (a personality with more is not
/// made), and the root's properties (those after are not told) with texts
/// of at most so many bytes of UTF-8 (a text is cut at a character's
/// start). Created never passes kMaxFrameBytes: a property that would not
/// fit is not told, and a personality whose parts alone do not fit is not
/// made.
constexpr uint32_t kMaxParts = 4096;
constexpr uint32_t kMaxRootProperties = 200;
constexpr int kMaxPropertyText = 2048;

enum class FrameType : uint8_t {
    // Program to host.
    /// The document: its path (for messages), its bytes.
    Load = 1,
    /// The device: sequence, name, input and output port names.
    Wire = 2,
    /// A signal for the personality: sequence, part, Signal, its arguments.
    Emit = 3,
    /// A value the program keeps in the personality's objects: sequence,
    /// part, Field, Value.
    Set = 4,
    /// The answer to a Request: its number, Value.
    Reply = 5,
    /// Nothing to do but answer: sequence.
    Ping = 6,
    /// The end: sequence. The host lets its objects go, answers and ends.
    Quit = 7,

    // Host to program.
    /// The document is made: its parts (PartKind, then every field of
    /// PartFields::personalityFields), then the root's properties as texts.
    Created = 64,
    /// The document is not made: why.
    Failed = 65,
    /// Everything up to this sequence is handled.
    Done = 66,
    /// The personality wrote a value the program keeps a copy of: part,
    /// Field, Value.
    Changed = 67,
    /// A property of the root, as text: name, text.
    RootProperty = 68,
    /// One of the program's operations: Operation, its arguments.
    Operation = 69,
    /// One of the program's getters: its number, Query, its arguments; the
    /// host waits for the Reply.
    Request = 70,
    /// Bytes for an output port of the device: port, bytes.
    MidiOut = 71,
    /// A message of the host's: level (QtMsgType), text.
    Log = 72,
    /// The host has started and takes the document now.
    Ready = 73,
};

/// Builds one frame.
class FrameWriter
{
public:
    explicit FrameWriter(FrameType type);

    FrameWriter& u8(uint8_t value);
    FrameWriter& i32(int32_t value);
    FrameWriter& u32(uint32_t value);
    FrameWriter& text(const QString& value);
    FrameWriter& bytes(const QByteArray& value);
    FrameWriter& ints(const std::vector<int32_t>& values);

    /// The frame with its length in front.
    const QByteArray& frame();
    /// The frame's length so far, as its length field counts it (the bytes
    /// after that field).
    qint64 length() const { return m_frame.size() - 4; }

private:
    QByteArray m_frame;
};

/// Reads one frame's payload. Every read answers false, and every later
/// one too, when the payload has too few bytes left.
class FrameReader
{
public:
    explicit FrameReader(QByteArray payload) : m_payload(std::move(payload)) {}

    bool u8(uint8_t* value);
    bool i32(int32_t* value);
    bool u32(uint32_t* value);
    bool text(QString* value);
    bool bytes(QByteArray* value);
    bool ints(std::vector<int32_t>* values);

    /// Every byte read and nothing failed.
    bool finished() const { return m_ok && m_at == m_payload.size(); }
    bool ok() const { return m_ok; }

private:
    bool take(int count, const char** data);

    QByteArray m_payload;
    int m_at = 0;
    bool m_ok = true;
};

enum class ReadResult { Incomplete, Frame, Malformed };

/// Takes the next whole frame from `device` when one is there (its type in
/// `type`, its payload in `payload`); Incomplete leaves the device's bytes
/// as they are. Malformed: a length above `maxBytes`, an empty frame.
ReadResult readFrame(QIODevice& device, uint32_t maxBytes, FrameType* type, QByteArray* payload);

/// Whether `type` is one the host sends.
bool isHostFrame(uint8_t type);

} // namespace qel::Tactilink::Link
