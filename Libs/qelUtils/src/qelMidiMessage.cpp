/*
 * Builds, classifies and decodes MIDI messages kept as raw bytes. The builders join kind and
 * channel through `statusByte`, and most kind tests mask the channel off again. Those tests cope
 * with an empty message, but the normalizing accessors index `bytes` directly, so a message must
 * be known to be long enough before they are called. `dataLength` needs no message, just a status
 * byte and the table.
 */
#include "qelUtils/qelMidiMessage.h"

namespace {

// `channel` must be 0..15, as it is not masked: 16 would turn a note off, 0x80, into a note on,
// 0x90.
unsigned char statusByte(int kind, int channel)
{
    return static_cast<unsigned char>(kind | channel);
}

// Indexed by status & 0x7F: 0x00-0x3F stand for 0x80-0xBF (note off, note on,
// poly pressure, control change), 0x40-0x5F for 0xC0-0xDF (program change,
// channel pressure), 0x60-0x6F for pitch bend, 0x70-0x7F for system messages.
constexpr unsigned char kLengths[128] = {
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, // 0x80
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, // 0x90
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, // 0xA0
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, // 0xB0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, // 0xC0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, // 0xD0
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, // 0xE0
    // 0xF0 sysex start, 0xF1 quarter frame, 0xF2 song position, 0xF3 song
    // select, then undefined, tune request, end of exclusive and real-time.
    1, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

} // namespace

// A length of zero or less gives an empty message.
qelMidiMessage::qelMidiMessage(const unsigned char* data, int length)
    : bytes(data, data + (length > 0 ? length : 0))
{
}

qelMidiMessage::qelMidiMessage(unsigned char b0) : bytes{b0} {}

qelMidiMessage::qelMidiMessage(unsigned char b0, unsigned char b1) : bytes{b0, b1} {}

qelMidiMessage::qelMidiMessage(unsigned char b0, unsigned char b1, unsigned char b2)
    : bytes{b0, b1, b2}
{
}

qelMidiMessage::~qelMidiMessage() = default;

qelMidiMessage qelMidiMessage::noteOff(int channel, int note)
{
    return qelMidiMessage(statusByte(0x80, channel), static_cast<unsigned char>(note));
}

qelMidiMessage qelMidiMessage::noteOn(int channel, int note, int velocity)
{
    return qelMidiMessage(statusByte(0x90, channel), static_cast<unsigned char>(note),
                          static_cast<unsigned char>(velocity));
}

qelMidiMessage qelMidiMessage::controlChange(int channel, int controller, int value)
{
    return qelMidiMessage(statusByte(0xB0, channel), static_cast<unsigned char>(controller),
                          static_cast<unsigned char>(value));
}

qelMidiMessage qelMidiMessage::pitchBend(int channel, float x)
{
    // Adding 0.5 rounds to the nearest step: x = 0.5 gives 8192, stored as 0x00 and 0x40. Nothing
    // clamps x, and bits above the fourteenth are dropped, so a value past 16383 wraps round to a
    // low bend.
    const int v = static_cast<int>(x * 16383.0f + 0.5f);
    return qelMidiMessage(statusByte(0xE0, channel), static_cast<unsigned char>(v & 0x7F),
                          static_cast<unsigned char>((v >> 7) & 0x7F));
}

qelMidiMessage qelMidiMessage::modulation(int channel, float x)
{
    // Rounded the same way: x = 0.5 gives 64. The caller keeps x in 0..1.
    const int w = static_cast<int>(x * 127.0f + 0.5f);
    return controlChange(channel, 1, w & 0xFF);
}

bool qelMidiMessage::isSysEx() const
{
    return !bytes.empty() && bytes[0] == 0xF0;
}

bool qelMidiMessage::isSystemMessage() const
{
    // No nibble mask here: from 0xF0 up the low nibble selects the system message and is not a
    // channel. Sysex counts as well.
    return !bytes.empty() && bytes[0] >= 0xF0;
}

bool qelMidiMessage::isNoteOff() const
{
    return !bytes.empty() && (bytes[0] & 0xF0) == 0x80;
}

bool qelMidiMessage::isNoteOn() const
{
    return !bytes.empty() && (bytes[0] & 0xF0) == 0x90;
}

bool qelMidiMessage::isController() const
{
    return !bytes.empty() && (bytes[0] & 0xF0) == 0xB0;
}

bool qelMidiMessage::isPitchBend() const
{
    return !bytes.empty() && (bytes[0] & 0xF0) == 0xE0;
}

bool qelMidiMessage::isModulation() const
{
    // Two bytes suffice because only the controller number is read; a true answer does not promise
    // a value byte.
    return bytes.size() >= 2 && (bytes[0] & 0xF0) == 0xB0 && bytes[1] == 1;
}

bool qelMidiMessage::isSustain() const
{
    // Controller 64 is the sustain pedal; whether it is up or down lies in the value byte, which
    // is not looked at.
    return bytes.size() >= 2 && (bytes[0] & 0xF0) == 0xB0 && bytes[1] == 64;
}

int qelMidiMessage::channel() const
{
    return bytes.empty() ? 0 : (bytes[0] & 0x0F);
}

float qelMidiMessage::pitchBendNormalized() const
{
    // Undoes `pitchBend` and needs all three bytes. Data bytes 0x00 and 0x40 give 8192, or about
    // 0.50003, so the centre does not come back as exactly 0.5.
    const int v = ((bytes[2] & 0x7F) << 7) | (bytes[1] & 0x7F);
    return static_cast<float>(v) / 16383.0f;
}

float qelMidiMessage::controllerValueNormalized() const
{
    // The mask keeps the result within 1.0 even if the stored byte has its top bit set.
    return static_cast<float>(bytes[2] & 0x7F) / 127.0f;
}

void qelMidiMessage::appendBytes(const unsigned char* data, int length)
{
    // `data` must not point into this message's own `bytes`: vector::insert does not allow a range
    // taken from itself.
    if (length > 0)
        bytes.insert(bytes.end(), data, data + length);
}

std::string qelMidiMessage::toHexString() const
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Five characters per byte: "0x", two digits and the blank.
    text.reserve(bytes.size() * 5);
    for (unsigned char b : bytes) {
        text += "0x";
        text += digits[b >> 4];
        text += digits[b & 0x0F];
        text += ' ';
    }
    return text;
}

int qelMidiMessage::dataLength(unsigned char status)
{
    // 0x93 becomes index 0x13, in the second row, and gives 3. The 1 for 0xF0 covers the start
    // byte alone, since a sysex has no fixed length.
    return kLengths[status & 0x7F];
}
