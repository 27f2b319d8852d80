// The GUI's MIDI senders: the bytes each call hands to the host's MIDI
// input, values clamped to data bytes, the device they name, and both
// senders as the main window publishes them.

#include "gui/Components/PianoRoll/PianoRollMidiSender.h"

#include "qelDeviceManager/qelDeviceCallback.h"
#include "qelUtils/qelMidiMessage.h"

#include <gtest/gtest.h>

#include <QMetaObject>

#include <functional>
#include <vector>

namespace {

/// The host's side: what arrived, from which device.
struct RecordingCallback : qelDeviceCallback
{
    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override {}
    // Appends the device, count and bytes in the same call, so one index across the three vectors
    // describes one message in order of arrival.
    void midiReceived(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message) override
    {
        devices.push_back(device);
        counts.push_back(count);
        bytes.push_back(message.bytes);
    }
    void updateDevices() override {}

    std::vector<qelMidiInDevice*> devices;
    std::vector<int> counts;
    std::vector<std::vector<unsigned char>> bytes;
};

// One row of the table: the call to make, the exact bytes it must produce, and a label that names
// the row when a check fails.
struct SendCase
{
    const char* what;
    std::function<void(PianoRollMidiSender&)> send;
    std::vector<unsigned char> expected;
};

TEST(PianoRollMidiSender, EachCallSendsOneMessageOfDataBytes)
{
    // Out-of-range values are held at the nearest end of 0 to 127: pitch 200 becomes 0x7F, pitch
    // -3 becomes 0x00 and velocity 300 becomes 0x7F. Pitch bend sends its low seven bits first, so
    // 0.5 is 0x00 0x40, which is 0x40 * 128 = 8192 of 16383. Note-off is two bytes long, without a
    // velocity.
    const SendCase cases[] = {
        {"noteOn(60, 100)", [](PianoRollMidiSender& s) { s.noteOn(60, 100); }, {0x90, 0x3C, 0x64}},
        {"noteOn(60, 0)", [](PianoRollMidiSender& s) { s.noteOn(60, 0); }, {0x90, 0x3C, 0x00}},
        {"noteOn(200, 100)", [](PianoRollMidiSender& s) { s.noteOn(200, 100); }, {0x90, 0x7F, 0x64}},
        {"noteOn(-3, 300)", [](PianoRollMidiSender& s) { s.noteOn(-3, 300); }, {0x90, 0x00, 0x7F}},
        {"noteOn(64, 128)", [](PianoRollMidiSender& s) { s.noteOn(64, 128); }, {0x90, 0x40, 0x7F}},
        {"noteOff(64)", [](PianoRollMidiSender& s) { s.noteOff(64); }, {0x80, 0x40}},
        {"noteOff(400)", [](PianoRollMidiSender& s) { s.noteOff(400); }, {0x80, 0x7F}},
        {"pitchBend(0)", [](PianoRollMidiSender& s) { s.pitchBend(0.0f); }, {0xE0, 0x00, 0x00}},
        {"pitchBend(0.5)", [](PianoRollMidiSender& s) { s.pitchBend(0.5f); }, {0xE0, 0x00, 0x40}},
        {"pitchBend(1)", [](PianoRollMidiSender& s) { s.pitchBend(1.0f); }, {0xE0, 0x7F, 0x7F}},
        {"pitchBend(2)", [](PianoRollMidiSender& s) { s.pitchBend(2.0f); }, {0xE0, 0x7F, 0x7F}},
        {"pitchBend(-1)", [](PianoRollMidiSender& s) { s.pitchBend(-1.0f); }, {0xE0, 0x00, 0x00}},
        {"modulation(0.25)", [](PianoRollMidiSender& s) { s.modulation(0.25f); }, {0xB0, 0x01, 0x20}},
        {"modulation(1)", [](PianoRollMidiSender& s) { s.modulation(1.0f); }, {0xB0, 0x01, 0x7F}},
        {"modulation(1.5)", [](PianoRollMidiSender& s) { s.modulation(1.5f); }, {0xB0, 0x01, 0x7F}},
    };
    for (const SendCase& c : cases) {
        // A new host and sender for each row, so index 0 below can only be the message of this
        // row.
        RecordingCallback host;
        PianoRollMidiSender sender(&host, false);
        c.send(sender);
        // This has to be an assertion: the next lines read index 0, which does not exist when
        // nothing arrived.
        ASSERT_EQ(host.bytes.size(), 1u) << c.what;
        EXPECT_EQ(host.bytes[0], c.expected) << c.what;
        EXPECT_EQ(host.counts[0], 1) << c.what;
        EXPECT_EQ(host.devices[0], sender.device()) << c.what;
    }
}

// The two devices share one name, so the flag and the pointer are what tell them apart.
TEST(PianoRollMidiSender, BothSendersNameOneDeviceAndDifferOnlyInFeedingTheProcessors)
{
    RecordingCallback host;
    PianoRollMidiSender gui(&host, true);
    PianoRollMidiSender pianoRoll(&host, false);
    EXPECT_EQ(gui.device()->name(), "PianoRollMidiSenderDevice");
    EXPECT_EQ(pianoRoll.device()->name(), "PianoRollMidiSenderDevice");
    EXPECT_TRUE(gui.device()->feedsMidiProcessors());
    EXPECT_FALSE(pianoRoll.device()->feedsMidiProcessors());
    EXPECT_FALSE(gui.device()->start(&host)) << "the device never runs";
    EXPECT_FALSE(gui.device()->stop());

    // QML reaches the methods through the meta-object.
    ASSERT_TRUE(QMetaObject::invokeMethod(&gui, "noteOn", Q_ARG(int, 62), Q_ARG(int, 90)));
    // The sender lives in the calling thread, so Qt runs the method directly and the message is
    // here without an event loop. 62 is 0x3E and 90 is 0x5A.
    ASSERT_EQ(host.bytes.size(), 1u);
    EXPECT_EQ(host.bytes[0], (std::vector<unsigned char>{0x90, 0x3E, 0x5A}));
    EXPECT_EQ(host.devices[0], gui.device());
}

TEST(PianoRollMidiSender, WithoutATargetNothingIsSent)
{
    // With a null target there is no host to inspect; the test passes when the four calls return
    // without crashing.
    PianoRollMidiSender sender(nullptr, true);
    sender.noteOn(60, 100);
    sender.noteOff(60);
    sender.pitchBend(0.5f);
    sender.modulation(0.5f);
    SUCCEED();
}

} // namespace
