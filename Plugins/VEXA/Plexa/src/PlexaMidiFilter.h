#pragma once
// What of the host's MIDI reaches the Plexa engine. Only channel 1 has rules
// of its own: its note-ons must lie in the note range, its controllers are
// limited to those the engine plays (the rest, program changes included, are
// dropped), and RPN 0 sets the bend range through data entry instead of
// reaching the engine. Every other channel passes unchanged.
//
// Messages are the interface's three bytes. A message whose data bytes have
// bit 7 set is malformed and dropped (the engine keeps that range for its own
// release notes), and so is a SysEx, whose length three bytes cannot carry;
// the scale-tuning SysEx is handled by applyScaleTuning for callers that
// have the whole message.
//
// Audio thread, except the read-outs, which any thread may call.

#include <atomic>
#include <cstddef>
#include <cstdint>

class PlexaMidiFilter
{
public:
    /// What becomes of a message.
    struct Verdict
    {
        enum Kind {
            Drop,
            Pass,
            /// Not passed; both bend ranges become `bendRange`.
            SetBendRange,
        };
        Kind kind = Drop;
        float bendRange = 0.0f;
    };

    PlexaMidiFilter();

    /// Judges one message (and follows the RPN and expression controllers
    /// it carries).
    Verdict filter(const uint8_t* message);
    /// A MIDI Tuning Standard scale/octave tuning, 1-byte or 2-byte form, as
    /// one whole F0 .. F7 message of `length` bytes. True when it addresses
    /// channel 1: the twelve offsets are stored (scaleTuning). False, with
    /// nothing changed, for a message that does not, any other message, or
    /// one too short for its form.
    bool applyScaleTuning(const uint8_t* sysex, size_t length);

    /// The note-ons channel 1 accepts: 0 to 127 at first.
    void setNoteRange(int lowest, int highest)
    {
        m_lowestNote = lowest;
        m_highestNote = highest;
    }

    /// The last CC 11 passed to the engine (127 at first).
    uint8_t expression() const { return m_expression.load(std::memory_order_relaxed); }
    /// The cents offset of pitch class 0..11 last received.
    float scaleTuning(int pitchClass) const { return m_scaleTuning[pitchClass].load(std::memory_order_relaxed); }

private:
    Verdict controlChange(const uint8_t* message);

    int m_lowestNote = 0;
    int m_highestNote = 127;
    /// The registered parameter selected by CC 101/100 (MSB × 128 + LSB);
    /// 0x3FFF is none.
    int m_rpn = 0x3FFF;
    std::atomic<uint8_t> m_expression{127};
    std::atomic<float> m_scaleTuning[12];
};
