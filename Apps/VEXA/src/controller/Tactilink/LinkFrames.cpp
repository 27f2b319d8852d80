/*
 * Builds and takes apart the length-prefixed frames of the link. FrameWriter appends to one buffer
 * and fills in the length last, so callers chain the payload calls and then take frame(). On the
 * receiving side readFrame cuts a whole frame off the device, and FrameReader walks its payload
 * with a cursor that moves only through take(). One failed read marks the reader as failed for
 * good, so a caller may read several fields in a row and check once at the end.
 */
#include "controller/Tactilink/LinkFrames.h"

#include <QIODevice>

#include <cstring>

namespace qel::Tactilink::Link {

namespace {

// Shifts rather than a memory copy, so the byte order is the same on every machine: 258 goes out
// as 2, 1, 0, 0.
void appendLittleEndian(QByteArray& out, uint32_t value)
{
    const char bytes[4] = {char(value & 0xFF), char((value >> 8) & 0xFF), char((value >> 16) & 0xFF),
                           char((value >> 24) & 0xFF)};
    out.append(bytes, 4);
}

uint32_t littleEndian(const char* bytes)
{
    // Unsigned bytes, because a plain char of 0x80 or more could be sign-extended and spill ones
    // into the higher bytes.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

} // namespace

FrameWriter::FrameWriter(FrameType type)
{
    m_frame.reserve(64);
    // Holds the place of the length, which frame() writes once the size is known.
    appendLittleEndian(m_frame, 0);
    m_frame.append(char(type));
}

FrameWriter& FrameWriter::u8(uint8_t value)
{
    m_frame.append(char(value));
    return *this;
}

FrameWriter& FrameWriter::i32(int32_t value)
{
    appendLittleEndian(m_frame, uint32_t(value));
    return *this;
}

FrameWriter& FrameWriter::u32(uint32_t value)
{
    appendLittleEndian(m_frame, value);
    return *this;
}

FrameWriter& FrameWriter::text(const QString& value)
{
    return bytes(value.toUtf8());
}

FrameWriter& FrameWriter::bytes(const QByteArray& value)
{
    appendLittleEndian(m_frame, uint32_t(value.size()));
    m_frame.append(value);
    return *this;
}

FrameWriter& FrameWriter::ints(const std::vector<int32_t>& values)
{
    appendLittleEndian(m_frame, uint32_t(values.size()));
    for (int32_t value : values)
        appendLittleEndian(m_frame, uint32_t(value));
    return *this;
}

const QByteArray& FrameWriter::frame()
{
    // The length leaves out its own four bytes: a type byte and one u32 give 5 in a buffer of 9
    // bytes. It is worked out anew at each call.
    const uint32_t length = uint32_t(m_frame.size() - 4);
    char bytes[4] = {char(length & 0xFF), char((length >> 8) & 0xFF), char((length >> 16) & 0xFF),
                     char((length >> 24) & 0xFF)};
    std::memcpy(m_frame.data(), bytes, 4);
    return m_frame;
}

bool FrameReader::take(int count, const char** data)
{
    // Compares with what is left instead of adding to m_at, so a huge count cannot overflow the
    // sum. The pointer handed out points into m_payload and lives no longer than the reader.
    if (!m_ok || count < 0 || m_payload.size() - m_at < count) {
        m_ok = false;
        return false;
    }
    *data = m_payload.constData() + m_at;
    m_at += count;
    return true;
}

bool FrameReader::u8(uint8_t* value)
{
    const char* data = nullptr;
    if (!take(1, &data))
        return false;
    *value = uint8_t(*data);
    return true;
}

bool FrameReader::i32(int32_t* value)
{
    uint32_t raw = 0;
    if (!u32(&raw))
        return false;
    *value = int32_t(raw);
    return true;
}

bool FrameReader::u32(uint32_t* value)
{
    const char* data = nullptr;
    if (!take(4, &data))
        return false;
    *value = littleEndian(data);
    return true;
}

bool FrameReader::bytes(QByteArray* value)
{
    uint32_t length = 0;
    const char* data = nullptr;
    // The length is checked against what is left before anything is made.
    if (!u32(&length) || length > uint32_t(m_payload.size() - m_at) || !take(int(length), &data))
        return (m_ok = false);
    *value = QByteArray(data, int(length));
    return true;
}

bool FrameReader::text(QString* value)
{
    QByteArray utf8;
    if (!bytes(&utf8))
        return false;
    *value = QString::fromUtf8(utf8);
    return true;
}

bool FrameReader::ints(std::vector<int32_t>* values)
{
    uint32_t count = 0;
    // Dividing what is left by 4 keeps the check free of overflow and comes before the resize:
    // with 12 bytes left, a count of 4 is refused and no memory is taken for it.
    if (!u32(&count) || count > uint32_t(m_payload.size() - m_at) / 4)
        return (m_ok = false);
    values->resize(count);
    for (int32_t& value : *values)
        i32(&value);
    return m_ok;
}

ReadResult readFrame(QIODevice& device, uint32_t maxBytes, FrameType* type, QByteArray* payload)
{
    char head[5];
    // Peeking leaves the length in the device, so an incomplete frame can be tried again from its
    // start when more bytes arrive.
    if (device.peek(head, 4) < 4)
        return ReadResult::Incomplete;
    const uint32_t length = littleEndian(head);
    // Judged before waiting for the rest, so an oversized frame is refused at once and not
    // buffered first.
    if (length == 0 || length > maxBytes)
        return ReadResult::Malformed;
    if (device.bytesAvailable() < qint64(length) + 4)
        return ReadResult::Incomplete;
    device.read(head, 5);
    *type = FrameType(uint8_t(head[4]));
    *payload = device.read(qint64(length) - 1);
    return payload->size() == int(length) - 1 ? ReadResult::Frame : ReadResult::Malformed;
}

bool isHostFrame(uint8_t type)
{
    // A range test: it holds only while the host's types are numbered without gaps from Created to
    // Ready.
    return type >= uint8_t(FrameType::Created) && type <= uint8_t(FrameType::Ready);
}

} // namespace qel::Tactilink::Link
