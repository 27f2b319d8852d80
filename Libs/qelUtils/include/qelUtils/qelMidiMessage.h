#pragma once
// One MIDI message as it travels between the device layer, the controllers,
// the MIDI processors and the instruments: the complete bytes, status first.
//
// Accessors other than channel() read their byte without a length check:
// callers test the kind first and ask only for bytes that kind has.

#include <string>
#include <vector>

class qelMidiMessage
{
public:
    qelMidiMessage() = default;
    qelMidiMessage(const unsigned char* data, int length);
    explicit qelMidiMessage(unsigned char b0);
    qelMidiMessage(unsigned char b0, unsigned char b1);
    qelMidiMessage(unsigned char b0, unsigned char b1, unsigned char b2);
    virtual ~qelMidiMessage();

    // Builders; `channel` (0..15) is ORed into the status byte, the other
    // arguments are stored from their low 8 bits.
    /// Two bytes: note off carries no velocity byte.
    static qelMidiMessage noteOff(int channel, int note);
    static qelMidiMessage noteOn(int channel, int note, int velocity);
    static qelMidiMessage controlChange(int channel, int controller, int value);
    /// x in 0..1 maps to 0..16383, low 7 bits first.
    static qelMidiMessage pitchBend(int channel, float x);
    /// Controller 1 with x in 0..1 mapped to 0..127.
    static qelMidiMessage modulation(int channel, float x);

    // Kind tests; all false for an empty message.
    bool isSysEx() const;
    bool isSystemMessage() const;
    bool isNoteOff() const;
    /// Also true for velocity 0; reading that as a note off is the receiver's call.
    bool isNoteOn() const;
    bool isController() const;
    bool isPitchBend() const;
    bool isModulation() const;
    bool isSustain() const;

    /// Low nibble of the status byte; 0 for an empty message.
    int channel() const;
    int noteNumber() const { return bytes[1]; }
    int noteOffNumber() const { return bytes[1]; }
    int controllerNumber() const { return bytes[1]; }
    int noteVelocity() const { return bytes[2]; }
    int noteOffVelocity() const { return bytes[2]; }
    int controllerValue() const { return bytes[2]; }
    /// 0.0..1.0 from the 14-bit bend value.
    float pitchBendNormalized() const;
    /// 0.0..1.0 from the 7-bit controller value.
    float controllerValueNormalized() const;

    void clear() { bytes.clear(); }
    /// Used to assemble system-exclusive messages piece by piece.
    void appendBytes(const unsigned char* data, int length);
    /// "0x90 0x3c 0x7f " for those three bytes: every byte followed by a blank.
    std::string toHexString() const;

    /// Length in bytes of a message with this status byte. Only the low seven
    /// bits index the table, so a data byte answers as if its top bit were set.
    static int dataLength(unsigned char status);

    std::vector<unsigned char> bytes;
};
