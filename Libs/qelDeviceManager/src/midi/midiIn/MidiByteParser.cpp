#include "MidiByteParser.h"

namespace {

constexpr unsigned char kStartOfExclusive = 0xF0;
constexpr unsigned char kEndOfExclusive = 0xF7;
constexpr unsigned char kFirstRealTime = 0xF8;
constexpr unsigned char kActiveSensing = 0xFE;

bool isStatus(unsigned char byte)
{
    return byte >= 0x80;
}

bool isChannelStatus(unsigned char status)
{
    return status >= 0x80 && status < 0xF0;
}

/// Real-time bytes nobody defined, and active sensing, which only says the
/// line is alive.
bool isDroppedRealTime(unsigned char status)
{
    return status == 0xF9 || status == 0xFD || status == kActiveSensing;
}

/// The undefined system common bytes.
bool isUndefinedCommon(unsigned char status)
{
    return status == 0xF4 || status == 0xF5;
}

} // namespace

MidiByteParser::MidiByteParser(size_t maxSysExBytes) : m_maxSysExBytes(maxSysExBytes) {}

void MidiByteParser::reset()
{
    m_runningStatus = 0;
    m_length = 0;
    m_needed = 0;
    m_inSysEx = false;
    m_skippingSysEx = false;
    m_sysEx.clear();
}

void MidiByteParser::feed(const unsigned char* bytes, size_t length, Receiver& receiver)
{
    for (size_t i = 0; i < length; ++i)
        feed(bytes[i], receiver);
}

void MidiByteParser::feed(unsigned char byte, Receiver& receiver)
{
    if (byte >= kFirstRealTime) {
        // Between any two bytes, touching nothing else.
        if (!isDroppedRealTime(byte)) {
            qelMidiMessage realTime(byte);
            receiver.message(realTime);
        }
        return;
    }
    if (m_inSysEx) {
        sysExByte(byte, receiver);
        return;
    }
    if (isStatus(byte))
        beginStatus(byte, receiver);
    else
        dataByte(byte, receiver);
}

void MidiByteParser::beginStatus(unsigned char status, Receiver& receiver)
{
    // A message still waiting for its data is abandoned.
    m_length = 0;
    m_needed = 0;
    if (isChannelStatus(status)) {
        m_runningStatus = status;
    } else {
        // System exclusive and system common end running status.
        m_runningStatus = 0;
        if (status == kStartOfExclusive) {
            m_inSysEx = true;
            m_skippingSysEx = false;
            m_sysEx.clear();
            m_sysEx.bytes.push_back(status);
            return;
        }
        // An end of exclusive outside a message, or an undefined byte.
        if (status == kEndOfExclusive || isUndefinedCommon(status))
            return;
    }
    m_message[0] = status;
    m_length = 1;
    m_needed = qelMidiMessage::dataLength(status) - 1;
    if (m_needed == 0) {
        // Tune request: complete as it is.
        qelMidiMessage whole(m_message, m_length);
        m_length = 0;
        receiver.message(whole);
    }
}

void MidiByteParser::dataByte(unsigned char byte, Receiver& receiver)
{
    if (m_needed == 0) {
        // A new message under running status, or a stray byte.
        if (m_runningStatus == 0)
            return;
        m_message[0] = m_runningStatus;
        m_length = 1;
        m_needed = qelMidiMessage::dataLength(m_runningStatus) - 1;
    }
    m_message[m_length++] = byte;
    if (--m_needed > 0)
        return;
    qelMidiMessage whole(m_message, m_length);
    m_length = 0;
    receiver.message(whole);
}

void MidiByteParser::sysExByte(unsigned char byte, Receiver& receiver)
{
    if (byte == kEndOfExclusive) {
        m_inSysEx = false;
        if (m_skippingSysEx) {
            m_skippingSysEx = false;
            return;
        }
        m_sysEx.bytes.push_back(byte);
        receiver.message(m_sysEx);
        m_sysEx.clear();
        return;
    }
    if (isStatus(byte)) {
        // Any other status ends the message before its end byte.
        dropSysEx(receiver);
        beginStatus(byte, receiver);
        return;
    }
    if (m_skippingSysEx)
        return;
    if (m_sysEx.bytes.size() + 1 >= m_maxSysExBytes) {
        // Room is kept for the end byte; beyond the limit the message goes.
        m_skippingSysEx = true;
        m_sysEx.clear();
        receiver.overlongSysExDropped(m_maxSysExBytes);
        return;
    }
    m_sysEx.bytes.push_back(byte);
}

void MidiByteParser::dropSysEx(Receiver& receiver)
{
    const size_t length = m_sysEx.bytes.size();
    const bool reported = m_skippingSysEx;
    m_inSysEx = false;
    m_skippingSysEx = false;
    m_sysEx.clear();
    if (!reported)
        receiver.unfinishedSysExDropped(length);
}
