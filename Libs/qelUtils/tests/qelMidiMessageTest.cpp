/*
 * Checks a MIDI message that is kept as a plain vector of bytes: builders that write it, tests and
 * accessors that read it back, hex text, and the length that goes with a status byte. Most checks
 * are tables run by a loop, and a failure names its row.
 */
#include "qelUtils/qelMidiMessage.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(qelMidiMessage, BuildersProduceTheListedBytes)
{
    struct Case { const char* name; qelMidiMessage message; Bytes bytes; };
    // The channel, 0 to 15, sits in the low four bits of the status byte: 0x90 with channel 9 is
    // 0x99. A pitch bend is 14 bits, low seven first: 8192 is 64 * 128, so 0x00 and then 0x40,
    // while 1.0 fills both bytes to 0x7F, which is 16383.
    const Case cases[] = {
        {"noteOff has no velocity byte", qelMidiMessage::noteOff(0, 60), {0x80, 0x3C}},
        {"noteOn on channel 9", qelMidiMessage::noteOn(9, 60, 100), {0x99, 0x3C, 0x64}},
        {"controlChange", qelMidiMessage::controlChange(15, 7, 127), {0xBF, 0x07, 0x7F}},
        {"pitchBend 0.5 is 8192", qelMidiMessage::pitchBend(2, 0.5f), {0xE2, 0x00, 0x40}},
        {"pitchBend 1.0", qelMidiMessage::pitchBend(0, 1.0f), {0xE0, 0x7F, 0x7F}},
        {"pitchBend 0.0", qelMidiMessage::pitchBend(0, 0.0f), {0xE0, 0x00, 0x00}},
        {"modulation 1.0", qelMidiMessage::modulation(3, 1.0f), {0xB3, 0x01, 0x7F}},
        {"modulation 0.5 rounds to 64", qelMidiMessage::modulation(0, 0.5f), {0xB0, 0x01, 0x40}},
        {"three-byte constructor", qelMidiMessage(0xA1, 0x10, 0x20), {0xA1, 0x10, 0x20}},
        {"one-byte constructor", qelMidiMessage(0xF8), {0xF8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.message.bytes, c.bytes) << c.name;
}

TEST(qelMidiMessage, KindTestsAndAccessors)
{
    using Test = bool (qelMidiMessage::*)() const;
    struct Kind { const char* name; Test test; };
    const Kind kinds[] = {
        {"sysex", &qelMidiMessage::isSysEx},         {"system", &qelMidiMessage::isSystemMessage},
        {"noteOff", &qelMidiMessage::isNoteOff},     {"noteOn", &qelMidiMessage::isNoteOn},
        {"controller", &qelMidiMessage::isController}, {"pitchBend", &qelMidiMessage::isPitchBend},
        {"modulation", &qelMidiMessage::isModulation}, {"sustain", &qelMidiMessage::isSustain},
    };
    // Expected answers per kind, in the order of `kinds`.
    struct Case { Bytes bytes; std::vector<bool> expected; };
    // Kinds overlap: a sysex is also a system message, and modulation (controller 1) and sustain
    // (controller 64, 0x40) are also controllers. The channel does not matter, as 0x85, 0xB4 and
    // 0xEF show. An empty message is of no kind.
    const Case cases[] = {
        {{}, {0, 0, 0, 0, 0, 0, 0, 0}},
        {{0xF0, 0x7E, 0xF7}, {1, 1, 0, 0, 0, 0, 0, 0}},
        {{0xF8}, {0, 1, 0, 0, 0, 0, 0, 0}},
        {{0x85, 0x3C}, {0, 0, 1, 0, 0, 0, 0, 0}},
        {{0x90, 0x3C, 0x00}, {0, 0, 0, 1, 0, 0, 0, 0}}, // velocity 0 stays a note on
        {{0xB4, 0x07, 0x10}, {0, 0, 0, 0, 1, 0, 0, 0}},
        {{0xB4, 0x01, 0x10}, {0, 0, 0, 0, 1, 0, 1, 0}},
        {{0xB4, 0x40, 0x7F}, {0, 0, 0, 0, 1, 0, 0, 1}},
        {{0xEF, 0x00, 0x40}, {0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        // For the empty row data() may be null, so the constructor has to cope with that when the
        // length is 0.
        qelMidiMessage m(c.bytes.data(), int(c.bytes.size()));
        for (size_t k = 0; k < std::size(kinds); ++k)
            EXPECT_EQ((m.*kinds[k].test)(), bool(c.expected[k]))
                << kinds[k].name << " of " << m.toHexString();
    }

    // An empty message has no status byte to read, and its channel is 0.
    EXPECT_EQ(qelMidiMessage().channel(), 0);
    const qelMidiMessage cc(0xB5, 0x0A, 0x7F);
    EXPECT_EQ(cc.channel(), 5);
    EXPECT_EQ(cc.controllerNumber(), 10);
    EXPECT_EQ(cc.controllerValue(), 127);
    EXPECT_FLOAT_EQ(cc.controllerValueNormalized(), 1.0f);
    EXPECT_FLOAT_EQ(qelMidiMessage(0xE0, 0x7F, 0x7F).pitchBendNormalized(), 1.0f);
    // The middle value is slightly above one half, because the range ends at 16383 and not at
    // 16384.
    EXPECT_FLOAT_EQ(qelMidiMessage(0xE0, 0x00, 0x40).pitchBendNormalized(), 8192.0f / 16383.0f);
    const qelMidiMessage on(0x93, 0x3C, 0x64);
    EXPECT_EQ(on.noteNumber(), 60);
    EXPECT_EQ(on.noteVelocity(), 100);
}

TEST(qelMidiMessage, HexTextAndAppending)
{
    // Each byte is "0x", two lower-case digits and a space, the last byte included; 0x05 keeps its
    // leading zero.
    EXPECT_EQ(qelMidiMessage(0x90, 0x3C, 0x7F).toHexString(), "0x90 0x3c 0x7f ");
    EXPECT_EQ(qelMidiMessage(0x05).toHexString(), "0x05 ");
    EXPECT_EQ(qelMidiMessage().toHexString(), "");

    // A sysex may arrive in pieces: appended bytes go to the end in order, and the first byte
    // alone decides the kind, so after clear() it is no sysex.
    qelMidiMessage sysex(0xF0);
    const unsigned char part1[] = {0x43, 0x10};
    const unsigned char part2[] = {0x4C, 0xF7};
    sysex.appendBytes(part1, 2);
    sysex.appendBytes(part2, 2);
    EXPECT_EQ(sysex.bytes, (Bytes{0xF0, 0x43, 0x10, 0x4C, 0xF7}));
    sysex.clear();
    EXPECT_TRUE(sysex.bytes.empty());
    EXPECT_FALSE(sysex.isSysEx());
}

TEST(qelMidiMessage, DataLengthOfEveryStatusByte)
{
    // The published table, by status byte range.
    auto expected = [](int status) {
        // Lengths include the status byte: a control change is 3, a program change (0xC0 to 0xCF)
        // is 2.
        if (status >= 0x80 && status <= 0xBF) return 3;
        if (status >= 0xC0 && status <= 0xDF) return 2;
        if (status >= 0xE0 && status <= 0xEF) return 3;
        switch (status) {
        case 0xF0: return 1;
        case 0xF1: return 2;
        case 0xF2: return 3;
        case 0xF3: return 2;
        }
        return 1; // 0xF4..0xFF
    };
    for (int status = 0; status < 256; ++status) {
        // Data bytes answer as their top-bit-set twin.
        const int lookedUp = status < 0x80 ? status | 0x80 : status;
        // Takes in all 256 values. For a data byte such as 0x40 the expected length is that of
        // 0xC0, which is 2.
        EXPECT_EQ(qelMidiMessage::dataLength(static_cast<unsigned char>(status)), expected(lookedUp))
            << "status 0x" << std::hex << status;
    }
    // Written-out numbers, which hold without the lambda above and so would also show a mistake
    // made in it.
    EXPECT_EQ(qelMidiMessage::dataLength(0xF8), 1);
    EXPECT_EQ(qelMidiMessage::dataLength(0xC5), 2);
    EXPECT_EQ(qelMidiMessage::dataLength(0xF2), 3);
    EXPECT_EQ(qelMidiMessage::dataLength(0x40), 2);
}

} // namespace
