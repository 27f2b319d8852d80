#pragma once
// Turns the bytes an input port receives into whole MIDI messages, as the
// MIDI standard says a receiver reads its line:
//
// - Running status: a data byte where a status byte is due repeats the last
//   channel status (0x80..0xEF), so a keyboard may send "90 3C 64 3E 64"
//   for two notes. System exclusive and system common messages (0xF0..0xF7)
//   end it; real-time bytes do not.
// - Real-time bytes (0xF8..0xFF) may come anywhere, also between the bytes
//   of another message or inside a system exclusive one; each is a message
//   of its own at once and leaves the message it interrupted as it was.
//   Active sensing (0xFE) and the undefined 0xF9 and 0xFD are dropped.
// - A status byte that comes before a message is complete ends that
//   message unheard. A system exclusive message ends with 0xF7; any other
//   status byte but a real-time one ends it too, and then it is dropped as
//   unfinished.
// - A system exclusive message longer than the limit is dropped, and what
//   follows of it up to its end is skipped; the receiver hears of it once.
// - Data bytes without a status to belong to, and the undefined 0xF4 and
//   0xF5, are dropped.
//
// One thread at a time (the port's callback thread); no locks. A message is
// handed to the receiver as soon as its last byte arrives.

#include "qelUtils/qelMidiMessage.h"

#include <cstddef>
#include <cstdint>

class MidiByteParser
{
public:
    /// What the parser hands on. Messages arrive in the order their last
    /// byte did; the receiver may rewrite them (the parser keeps no copy).
    class Receiver
    {
    public:
        virtual ~Receiver() = default;
        virtual void message(qelMidiMessage& message) = 0;
        /// A system exclusive message was dropped: `length` bytes came of
        /// it before a status byte other than 0xF7 cut it short.
        virtual void unfinishedSysExDropped(size_t length) = 0;
        /// A system exclusive message grew past the limit and was dropped;
        /// the rest of it is skipped silently.
        virtual void overlongSysExDropped(size_t limit) = 0;
    };

    explicit MidiByteParser(size_t maxSysExBytes);

    /// One byte of the line.
    void feed(unsigned char byte, Receiver& receiver);
    /// Bytes of the line, in order.
    void feed(const unsigned char* bytes, size_t length, Receiver& receiver);
    /// Whether a channel or system common message has begun and waits for
    /// data bytes.
    bool isInsideMessage() const { return m_needed > 0; }
    /// Forgets everything: no running status, nothing begun.
    void reset();

private:
    void beginStatus(unsigned char status, Receiver& receiver);
    void dataByte(unsigned char byte, Receiver& receiver);
    void sysExByte(unsigned char byte, Receiver& receiver);
    /// Ends an unfinished system exclusive message, reporting it.
    void dropSysEx(Receiver& receiver);

    const size_t m_maxSysExBytes;
    /// The channel status data bytes repeat; 0: none.
    unsigned char m_runningStatus = 0;
    /// The message being assembled (status and the data bytes so far).
    unsigned char m_message[3] = {0, 0, 0};
    int m_length = 0;
    /// Data bytes the message still waits for.
    int m_needed = 0;
    /// Inside a system exclusive message (also while its rest is skipped).
    bool m_inSysEx = false;
    bool m_skippingSysEx = false;
    qelMidiMessage m_sysEx;
};
