// MIDI ports through the device layer, over the fake ports: listing and
// opening, what inputs pass on (the short-message filter, System Exclusive
// assembly, stop and start), what outputs send from several threads, and
// the tempo-sync clock on the fake stream's simulated tick clock.

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/midi/MidiPausePoint.h"
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceCallback.h"
#include "qelDeviceManager/qelDeviceManager.h"
#include "qelUtils/qelMidiMessage.h"

#include "platform/midiports/FakeMidiPorts.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/Gate.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace midiDevicesTest {

using platform::FakeMidiInPort;
using platform::FakeMidiPorts;
using platform::FakeMidiStream;
using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

/// Long enough for another thread's step; never reached when all is well.
using varnel::test::kHandOverLimit;

/// Records what an input delivers.
class Recorder : public qelDeviceCallback
{
public:
    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override {}
    void updateDevices() override {}
    void midiReceived(qelMidiInDevice*, int32_t count, const qelMidiMessage& message) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        counts.push_back(count);
        messages.push_back(message.bytes);
    }
    std::vector<Bytes> received() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    mutable std::mutex mutex;
    std::vector<int32_t> counts;
    std::vector<Bytes> messages;
};

std::vector<FakeMidiPorts::Port> named(std::initializer_list<const char*> names)
{
    std::vector<FakeMidiPorts::Port> ports;
    for (const char* name : names)
        ports.push_back({name, false, false});
    return ports;
}

struct Rig
{
    explicit Rig(std::vector<FakeMidiPorts::Port> inputs = named({"Keys"}),
                 std::vector<FakeMidiPorts::Port> outputs = named({"Synth"}))
        : ports(std::make_shared<FakeMidiPorts>()), enumerator(new midiDeviceEnumerator(nullptr, ports))
    {
        ports->setInputs(std::move(inputs));
        ports->setOutputs(std::move(outputs));
    }

    qel::refptr<qelMidiInDevice> input(const std::string& id)
    {
        return qel::refptr<qelMidiInDevice>(dynamic_cast<qelMidiInDevice*>(enumerator->createDevice(id)));
    }
    qel::refptr<qelMidiOutDevice> output(const std::string& id)
    {
        return qel::refptr<qelMidiOutDevice>(dynamic_cast<qelMidiOutDevice*>(enumerator->createDevice(id)));
    }

    std::shared_ptr<FakeMidiPorts> ports;
    qel::refptr<midiDeviceEnumerator> enumerator;
};

Bytes sysEx(size_t length, unsigned char fill = 0x11)
{
    Bytes bytes(length, fill);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

// ---------------------------------------------------------------------------
// Listing and opening

TEST(MidiDeviceEnumerator, ListsInputsThenOutputsWithUniqueIdentifiers)
{
    struct Case
    {
        const char* what;
        std::vector<FakeMidiPorts::Port> inputs;
        std::vector<FakeMidiPorts::Port> outputs;
        std::vector<std::string> ids;
    };
    const std::vector<Case> cases = {
        {"no ports", {}, {}, {}},
        {"three inputs of one name",
         named({"N", "N", "N"}),
         {},
         {"Midi::In::N", "Midi::In::N 1", "Midi::In::N 1 2"}},
        {"inputs before outputs; each direction on its own",
         named({"Keys"}),
         named({"Keys", "Keys"}),
         {"Midi::In::Keys", "Midi::Out::Keys", "Midi::Out::Keys 1"}},
        {"a port whose name cannot be read is left out",
         {{"A", false, false}, {"B", true, false}, {"A", false, false}},
         {},
         {"Midi::In::A", "Midi::In::A 1"}},
        {"a suffix that is itself a name",
         named({"X 1", "X", "X"}),
         {},
         {"Midi::In::X 1", "Midi::In::X", "Midi::In::X 1 2"}},
    };
    for (const Case& c : cases) {
        Rig rig(c.inputs, c.outputs);
        EXPECT_EQ(rig.enumerator->deviceIds(), c.ids) << c.what;
    }
}

TEST(MidiDeviceEnumerator, OpensThePortTheIdentifierNames)
{
    Rig rig({{"Keys", false, false}, {"Keys", false, false}, {"Broken", false, true}},
            {{"Synth", false, false}, {"Broken", false, true}});

    EXPECT_TRUE(rig.input("Midi::In::Keys 1"));
    EXPECT_TRUE(rig.ports->input(1)) << "the second port of that name";
    EXPECT_FALSE(rig.ports->input(0));
    EXPECT_TRUE(rig.output("Midi::Out::Synth"));
    EXPECT_TRUE(rig.ports->stream(0));

    const int opened = rig.ports->openCount();
    for (const char* id : {"Midi::Thru::Synth", "Midi::In::Nope", "Audio::Default", "Midi::", ""})
        EXPECT_EQ(rig.enumerator->createDevice(id), nullptr) << id;
    EXPECT_EQ(rig.ports->openCount(), opened) << "no port is opened for an identifier no port has";
    EXPECT_EQ(rig.enumerator->createDevice("Midi::In::Broken"), nullptr);
    EXPECT_EQ(rig.enumerator->createDevice("Midi::Out::Broken"), nullptr);
}

TEST(MidiDeviceEnumerator, FillsTheDeviceManagersMidiSlot)
{
    auto ports = std::make_shared<FakeMidiPorts>();
    ports->setInputs(named({"Keys"}));
    ports->setOutputs(named({"Synth"}));
    qelDeviceBackends backends;
    backends.midi = [ports](qelDeviceManager* manager) { return new midiDeviceEnumerator(manager, ports); };
    qelDeviceManager manager(nullptr, backends);

    EXPECT_EQ(manager.midiDeviceIds(), (std::vector<std::string>{"Midi::In::Keys", "Midi::Out::Synth"}));
    qelMidiInDevice* input = manager.createMidiInDevice("Midi::In::Keys");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(manager.createMidiInDevice("Midi::In::Keys"), input);
    EXPECT_EQ(input->name(), "Midi::In::Keys");
    EXPECT_TRUE(input->feedsMidiProcessors());
    EXPECT_NE(manager.createMidiOutDevice("Midi::Out::Synth"), nullptr);
    EXPECT_EQ(manager.createMidiOutDevice("Midi::In::Keys"), nullptr);
}

// ---------------------------------------------------------------------------
// Inputs

TEST(MidiInDevice, PassesShortMessagesThroughItsFilter)
{
    struct Case
    {
        uint32_t packed;
        std::optional<Bytes> delivered;
    };
    const std::vector<Case> cases = {
        {0x7F3C90, Bytes{0x90, 0x3C, 0x7F}}, // note on: three bytes
        {0x004080, Bytes{0x80, 0x40, 0x00}}, // note off
        {0x0710B3, Bytes{0xB3, 0x10, 0x07}}, // control change
        {0x0010C5, Bytes{0xC5, 0x10}},       // program change: two bytes
        {0x0040D0, Bytes{0xD0, 0x40}},       // channel pressure
        {0x402000E0, Bytes{0xE0, 0x00, 0x20}}, // pitch bend; a fourth byte is not part of it
        {0x0000F8, Bytes{0xF8}},             // clock
        {0x0005F1, Bytes{0xF1, 0x05}},       // quarter frame
        {0x0201F2, Bytes{0xF2, 0x01, 0x02}}, // song position
        {0x0000FE, std::nullopt},            // active sensing
        {0x00403C, std::nullopt},            // data without status
        {0x000000, std::nullopt},
    };
    Rig rig;
    Recorder recorder;
    auto input = rig.input("Midi::In::Keys");
    ASSERT_TRUE(input);
    auto port = rig.ports->input(0);
    port->feedPacked(0x7F3C90);
    EXPECT_TRUE(recorder.received().empty()) << "nothing before start";
    ASSERT_TRUE(input->start(&recorder));
    for (const Case& c : cases) {
        const size_t before = recorder.received().size();
        port->feedPacked(c.packed);
        const std::vector<Bytes> got = recorder.received();
        if (c.delivered) {
            ASSERT_EQ(got.size(), before + 1) << std::hex << c.packed;
            EXPECT_EQ(got.back(), *c.delivered) << std::hex << c.packed;
        } else {
            EXPECT_EQ(got.size(), before) << std::hex << c.packed;
        }
    }
    for (int32_t count : recorder.counts)
        EXPECT_EQ(count, 1);
}

TEST(MidiInDevice, AssemblesSysExAcrossBuffers)
{
    Rig rig;
    Recorder recorder;
    auto input = rig.input("Midi::In::Keys");
    ASSERT_TRUE(input && input->start(&recorder));
    auto port = rig.ports->input(0);

    // 600 bytes fill three buffers of 256: one delivery of all of them.
    const Bytes dump = sysEx(600);
    port->feedLong(Bytes(dump.begin(), dump.begin() + 256));
    port->feedLong(Bytes(dump.begin() + 256, dump.begin() + 512));
    EXPECT_TRUE(recorder.received().empty()) << "parts wait for the rest";
    port->feedLong(Bytes(dump.begin() + 512, dump.end()));
    ASSERT_EQ(recorder.received().size(), 1u);
    EXPECT_EQ(recorder.received()[0], dump);

    // The same as one piece spread by the port.
    port->feedLong(dump);
    ASSERT_EQ(recorder.received().size(), 2u);
    EXPECT_EQ(recorder.received()[1], dump);
    EXPECT_EQ(port->droppedLongBytes(), 0u) << "every buffer was lent again";
}

/// One piece of what a port hands the device: a short-message word (its
/// bytes, first lowest) or a buffer of long data.
struct Chunk
{
    enum Kind { Short, Long } kind;
    Bytes bytes;
};
Chunk word(Bytes bytes)
{
    return {Chunk::Short, std::move(bytes)};
}
Chunk buffer(Bytes bytes)
{
    return {Chunk::Long, std::move(bytes)};
}

/// What reaches the device's callback from what a device may send, read as
/// the MIDI standard says, each case on a fresh input.
TEST(MidiInDevice, ReadsTheByteStreamAsTheMidiStandardSays)
{
    struct Case
    {
        const char* what;
        std::vector<Chunk> sent;
        std::vector<Bytes> delivered;
        int warnings;
    };
    Bytes overlong(70 * 1024, 0x22);
    overlong.front() = 0xF0;
    overlong.back() = 0xF7;
    const std::vector<Case> cases = {
        {"running status: a keyboard's notes",
         {word({0x90, 0x3C, 0x64}), word({0x3E, 0x64}), word({0x40, 0x00})},
         {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0x90, 0x40, 0x00}},
         0},
        {"running status of a two-byte message",
         {word({0xC2, 0x05}), word({0x07})},
         {{0xC2, 0x05}, {0xC2, 0x07}},
         0},
        {"a clock inside a note",
         {word({0x90, 0xF8, 0x3C, 0x64})},
         {{0xF8}, {0x90, 0x3C, 0x64}},
         0},
        {"real-time bytes keep running status; active sensing is dropped",
         {word({0x90, 0x3C, 0x64}), word({0xF8}), word({0xFE}), word({0x3E, 0x64})},
         {{0x90, 0x3C, 0x64}, {0xF8}, {0x90, 0x3E, 0x64}},
         0},
        {"a system common message ends running status",
         {word({0xB0, 0x07, 0x64}), word({0xF6}), word({0x07, 0x10})},
         {{0xB0, 0x07, 0x64}, {0xF6}},
         0},
        {"a stream of long data: running status and a clock between messages",
         {buffer({0x90, 0x3C, 0x64, 0x3E, 0x64, 0xF8, 0x40, 0x00})},
         {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}, {0xF8}, {0x90, 0x40, 0x00}},
         0},
        {"a clock inside a SysEx arrives first and stays out of it",
         {buffer({0xF0, 0x7D, 0x01, 0xF8, 0x02, 0xF7})},
         {{0xF8}, {0xF0, 0x7D, 0x01, 0x02, 0xF7}},
         0},
        {"a SysEx without its end byte is dropped at the next one",
         {buffer({0xF0, 0x7D, 0x01}), buffer({0xF0, 0x7D, 0x02, 0xF7})},
         {{0xF0, 0x7D, 0x02, 0xF7}},
         1},
        {"a SysEx without its end byte is dropped at a note; the late end ends nothing",
         {buffer({0xF0, 0x7D, 0x01}), word({0x90, 0x3C, 0x64}), buffer({0x04, 0xF7})},
         {{0x90, 0x3C, 0x64}},
         1},
        {"data without a status is dropped, and so is an end byte alone",
         {buffer({0x10, 0x11}), buffer({0x12, 0xF7}), word({0x3C, 0x40})},
         {},
         0},
        {"an over-long SysEx is cut with one warning; the next one arrives",
         {buffer(overlong), buffer({0xF0, 0x33, 0xF7})},
         {{0xF0, 0x33, 0xF7}},
         1},
    };
    for (const Case& c : cases) {
        Rig rig;
        Recorder recorder;
        auto input = rig.input("Midi::In::Keys");
        ASSERT_TRUE(input && input->start(&recorder)) << c.what;
        auto port = rig.ports->input(0);
        varnel::test::MessageCapture log;
        for (const Chunk& chunk : c.sent) {
            if (chunk.kind == Chunk::Short) {
                uint32_t packed = 0;
                for (size_t i = 0; i < chunk.bytes.size(); ++i)
                    packed |= uint32_t(chunk.bytes[i]) << (8 * i);
                port->feedPacked(packed);
            } else {
                port->feedLong(chunk.bytes);
            }
        }
        EXPECT_EQ(recorder.received(), c.delivered) << c.what;
        EXPECT_EQ(log.warnings().size(), c.warnings) << c.what << ": " << log.warnings().join(" | ").toStdString();
        EXPECT_EQ(port->droppedLongBytes(), 0u) << c.what;
    }
}

// Running status and an unfinished SysEx do not outlive a stop: after the
// next start, data bytes without a status and a late end byte are dropped,
// as at the port's first start.
TEST(MidiInDevice, AStartBeginsTheLineAfresh)
{
    Rig rig;
    Recorder recorder;
    auto input = rig.input("Midi::In::Keys");
    ASSERT_TRUE(input && input->start(&recorder));
    auto port = rig.ports->input(0);
    port->feedShort({0x90, 0x3C, 0x64});
    port->feedLong({0xF0, 0x7D, 0x01});
    ASSERT_TRUE(input->stop());
    ASSERT_TRUE(input->start(&recorder));
    port->feedShort({0x3E, 0x64});
    port->feedLong({0x02, 0xF7});
    port->feedShort({0x90, 0x40, 0x64});
    EXPECT_EQ(recorder.received(), (std::vector<Bytes>{{0x90, 0x3C, 0x64}, {0x90, 0x40, 0x64}}));
}

TEST(MidiInDevice, KeepsReceivingSysExAfterStopAndStart)
{
    Rig rig;
    Recorder recorder;
    auto input = rig.input("Midi::In::Keys");
    ASSERT_TRUE(input);
    auto port = rig.ports->input(0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(input->start(&recorder)) << round;
        port->feedLong(sysEx(300));
        port->feedShort({0x90, 0x40, 0x50});
        EXPECT_TRUE(input->stop());
        port->feedShort({0x90, 0x41, 0x50});
    }
    const std::vector<Bytes> got = recorder.received();
    ASSERT_EQ(got.size(), 6u);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(got[2 * round], sysEx(300)) << round;
        EXPECT_EQ(got[2 * round + 1], (Bytes{0x90, 0x40, 0x50})) << round;
    }
    EXPECT_EQ(port->droppedLongBytes(), 0u);
}

TEST(MidiInDevice, DropsARunawaySysExAndRecovers)
{
    Rig rig;
    Recorder recorder;
    auto input = rig.input("Midi::In::Keys");
    ASSERT_TRUE(input && input->start(&recorder));
    auto port = rig.ports->input(0);

    // A message that never ends, far beyond the cap, then its late end.
    Bytes endless(80 * 1024, 0x22);
    endless.front() = 0xF0;
    port->feedLong(endless);
    port->feedLong({0x23, 0xF7});
    EXPECT_TRUE(recorder.received().empty());

    // Messages after it arrive whole, also one that begins while the rest of
    // an over-long one is being skipped.
    port->feedLong(sysEx(40));
    port->feedLong(endless);
    port->feedLong(sysEx(20, 0x33));
    const std::vector<Bytes> got = recorder.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], sysEx(40));
    EXPECT_EQ(got[1], sysEx(20, 0x33));
}

TEST(MidiInDevice, StartAndStopRules)
{
    Rig rig;
    Recorder recorder;
    auto input = rig.input("Midi::In::Keys");
    ASSERT_TRUE(input);
    EXPECT_FALSE(input->start(nullptr));
    EXPECT_TRUE(input->stop()) << "stop of a stopped input";
    ASSERT_TRUE(input->start(&recorder));
    EXPECT_FALSE(input->start(&recorder)) << "already started";
    EXPECT_TRUE(input->stop());
    EXPECT_TRUE(input->stop());
    rig.ports->input(0)->feedShort({0x90, 0x40, 0x50});
    EXPECT_TRUE(recorder.received().empty());
}

TEST(MidiInDevice, ClosesItsPortWhenGoneStartedOrNot)
{
    Rig rig({{"A", false, false}, {"B", false, false}, {"C", false, false}});
    Recorder recorder;
    {
        // Never started: the buffers lent at opening still have to come back.
        auto input = rig.input("Midi::In::A");
        ASSERT_TRUE(input);
    }
    {
        auto input = rig.input("Midi::In::B");
        ASSERT_TRUE(input && input->start(&recorder));
    }
    {
        // The port answers "still playing" a few times; the retries ride it out.
        auto input = rig.input("Midi::In::C");
        ASSERT_TRUE(input && input->start(&recorder));
        rig.ports->input(2)->answerStillPlaying(3);
    }
    for (uint32_t index = 0; index < 3; ++index) {
        EXPECT_TRUE(rig.ports->input(index)->isClosed()) << index;
        EXPECT_EQ(rig.ports->input(index)->queuedBuffers(), 0u) << index;
    }
}

TEST(MidiInDevice, StopAndStartRaceTheCallbackThread)
{
    Rig rig;
    Recorder recorder;
    auto input = rig.input("Midi::In::Keys");
    ASSERT_TRUE(input);
    auto port = rig.ports->input(0);
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        for (int i = 0; !done.load(); ++i) {
            port->feedShort({0x90, static_cast<unsigned char>(i & 0x7F), 0x40});
            if (i % 8 == 0)
                port->feedLong(sysEx(300));
        }
    });
    for (int round = 0; round < 300; ++round) {
        input->start(&recorder);
        input->stop();
    }
    done = true;
    feeder.join();
    for (const Bytes& message : recorder.received())
        EXPECT_TRUE(message.size() == 3 || message.front() == 0xF0 || message.back() == 0xF7);
}

// ---------------------------------------------------------------------------
// Outputs

/// Plays the stream until at least `count` events have played.
void playUntil(FakeMidiStream& stream, size_t count)
{
    for (int step = 0; step < 1000 && stream.playedCount() < count; ++step) {
        stream.waitForQueued(1, kHandOverLimit);
        // The simulated clock keeps its schedule, so how far one step goes
        // changes nothing in what is recorded.
        stream.advance(1e12);
    }
    ASSERT_GE(stream.playedCount(), count);
}

TEST(MidiOutStreamDevice, OpensTheStreamAt24TicksPerQuarterAnd120Bpm)
{
    Rig rig;
    auto output = rig.output("Midi::Out::Synth");
    ASSERT_TRUE(output);
    auto stream = rig.ports->stream(0);
    EXPECT_EQ(stream->timeDivision(), 24u);
    EXPECT_EQ(stream->tempo(), 500000u);
    EXPECT_TRUE(stream->isRunning());
    EXPECT_FALSE(stream->waitForQueued(1, 20ms)) << "the clock starts paused";
}

TEST(MidiOutStreamDevice, TempoSyncSetsTheStreamTempo)
{
    const struct
    {
        double bpm;
        uint32_t tempo;
    } cases[] = {
        {120.0, 500000u},
        {90.0, 666666u},
        {1.0, 60000000u},
        {0.0, 60000000u},
        {-5.0, 60000000u},
        {std::numeric_limits<double>::quiet_NaN(), 60000000u},
    };
    Rig rig;
    auto output = rig.output("Midi::Out::Synth");
    ASSERT_TRUE(output);
    auto stream = rig.ports->stream(0);
    for (const auto& c : cases) {
        output->startTempoSync(c.bpm);
        EXPECT_EQ(stream->tempo(), c.tempo) << c.bpm;
    }
}

TEST(MidiOutStreamDevice, TempoSyncSendsStartThen24ClocksPerQuarter)
{
    for (const double bpm : {120.0, 90.0, 1.0}) {
        Rig rig;
        auto output = rig.output("Midi::Out::Synth");
        ASSERT_TRUE(output);
        auto stream = rig.ports->stream(0);
        output->startTempoSync(bpm);
        // Three turns of buffer 0, so that it plays again after its Start.
        playUntil(*stream, 250);

        const std::vector<FakeMidiStream::Played> played = stream->played();
        const double quarter = 60000000.0 / bpm;
        const double tick = static_cast<double>(static_cast<uint32_t>(quarter)) / 24.0;
        ASSERT_EQ(played[0].bytes, Bytes{0xFA}) << bpm;
        for (size_t i = 1; i < 250; ++i) {
            ASSERT_EQ(played[i].bytes, Bytes{0xF8}) << bpm << " event " << i;
            EXPECT_EQ(played[i].tick - played[0].tick, i) << bpm << " event " << i;
            EXPECT_NEAR(played[i].micros - played[0].micros, static_cast<double>(i) * tick, 1e-3 * tick)
                << bpm << " event " << i;
        }
        // 24 clocks per quarter note.
        EXPECT_NEAR(played[224].micros - played[200].micros, 24 * tick, 1e-6 * quarter) << bpm;
    }
}

TEST(MidiOutStreamDevice, PauseLetsQueuedClocksPlayOutAndResumeStartsAgain)
{
    Rig rig;
    auto output = rig.output("Midi::Out::Synth");
    ASSERT_TRUE(output);
    auto stream = rig.ports->stream(0);
    output->startTempoSync(120.0);
    ASSERT_TRUE(stream->waitForQueued(2, kHandOverLimit));
    output->pauseTempoSync();

    // Both buffers play out: Start and 199 clocks; then nothing more comes.
    playUntil(*stream, 200);
    EXPECT_FALSE(stream->waitForQueued(1, 50ms));
    stream->advance(1e12);
    std::vector<FakeMidiStream::Played> played = stream->played();
    ASSERT_EQ(played.size(), 200u);
    EXPECT_EQ(played[0].bytes, Bytes{0xFA});
    for (size_t i = 1; i < played.size(); ++i)
        ASSERT_EQ(played[i].bytes, Bytes{0xF8}) << i << ": no MIDI Stop, only clocks";

    // Resuming with both buffers idle: MIDI Start first, then clocks.
    output->resumeTempoSync();
    playUntil(*stream, 260);
    played = stream->played();
    EXPECT_EQ(played[200].bytes, Bytes{0xFA});
    for (size_t i = 201; i < 260; ++i)
        ASSERT_EQ(played[i].bytes, Bytes{0xF8}) << i;
}

TEST(MidiOutStreamDevice, ANewTempoKeepsTheClockRunningWithoutAnotherStart)
{
    Rig rig;
    auto output = rig.output("Midi::Out::Synth");
    ASSERT_TRUE(output);
    auto stream = rig.ports->stream(0);
    output->startTempoSync(120.0);
    playUntil(*stream, 150);
    const size_t before = stream->playedCount();

    // The stream gives both buffers back; both go on again, as clocks.
    output->startTempoSync(100.0);
    EXPECT_EQ(stream->tempo(), 600000u);
    ASSERT_TRUE(stream->waitForQueued(2, kHandOverLimit));
    playUntil(*stream, before + 300);
    const std::vector<FakeMidiStream::Played> played = stream->played();
    for (size_t i = before; i < played.size(); ++i)
        ASSERT_EQ(played[i].bytes, Bytes{0xF8}) << i;
}

TEST(MidiOutStreamDevice, SendsShortAndLongMessagesFromAnyThread)
{
    Rig rig;
    rig.ports->setStreamClock(FakeMidiStream::Clock::Immediate);
    auto output = rig.output("Midi::Out::Synth");
    ASSERT_TRUE(output);
    auto stream = rig.ports->stream(0);

    output->send(qelMidiMessage()); // nothing goes out for an empty message
    constexpr int kThreads = 4;
    constexpr int kEach = 60;
    const auto messageOf = [](int thread, int i) {
        if (i % 10 == 9) // four bytes or more leave as a long message
            return qelMidiMessage(Bytes{0xF0, 0x7D, static_cast<unsigned char>(thread), static_cast<unsigned char>(i),
                                        0xF7}
                                      .data(),
                                  i % 20 == 9 ? 4 : 5);
        return qelMidiMessage(static_cast<unsigned char>(0x90 | thread), static_cast<unsigned char>(i), 0x40);
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                output->send(messageOf(t, i));
        });
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(stream->waitForPlayed(kThreads * kEach, 10s));

    const std::vector<FakeMidiStream::Played> played = stream->played();
    ASSERT_EQ(played.size(), size_t(kThreads * kEach));
    int next[kThreads] = {};
    for (const FakeMidiStream::Played& p : played) {
        const int thread = p.bytes[0] == 0xF0 ? p.bytes[2] : (p.bytes[0] & 0x0F);
        ASSERT_LT(thread, kThreads);
        const qelMidiMessage expected = messageOf(thread, next[thread]++);
        EXPECT_EQ(p.bytes, expected.bytes) << "each thread's messages in its order, whole";
    }
    // Every message follows the one before it by one tick.
    for (size_t i = 1; i < played.size(); ++i)
        EXPECT_EQ(played[i].tick - played[i - 1].tick, 1u);
}

/// Holds the send thread at its first pass of the pause point until released.
struct SendThreadGate
{
    /// The gate, shut and not yet passed; set its hook after this, while no
    /// send thread runs.
    static SendThreadGate& armed()
    {
        SendThreadGate& gate = one();
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.passed = 0;
        gate.held = false;
        gate.released = false;
        return gate;
    }
    static void hook(MidiPausePoint point, const void*)
    {
        if (point != MidiPausePoint::MessageFound)
            return;
        SendThreadGate& gate = one();
        std::unique_lock<std::mutex> lock(gate.mutex);
        if (gate.passed++ != 0)
            return;
        gate.held = true;
        gate.changed.notify_all();
        EXPECT_TRUE(gate.changed.wait_for(lock, kHandOverLimit, [&gate] { return gate.released; }))
            << "the send thread was never let go";
    }
    /// Until the send thread is held (true), or false at the limit.
    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kHandOverLimit, [this] { return held; });
    }
    /// Lets the held send thread go.
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int passed = 0;
    bool held = false;
    bool released = false;

private:
    static SendThreadGate& one()
    {
        static SendThreadGate gate;
        return gate;
    }
};

TEST(MidiOutStreamDevice, ProducersFreeOnlyWhatTheSendThreadHasFinished)
{
    Rig rig;
    rig.ports->setStreamClock(FakeMidiStream::Clock::Immediate);
    SendThreadGate& gate = SendThreadGate::armed();
    MidiPause::set(&SendThreadGate::hook);
    {
        auto output = rig.output("Midi::Out::Synth");
        ASSERT_TRUE(output);
        // A check that fails returns with the send thread held: it is let
        // go before the output, which joins it, goes.
        const auto letGo = qScopeGuard([&gate] { gate.release(); });
        auto stream = rig.ports->stream(0);
        output->send(qelMidiMessage(0x90, 0, 0x40));
        {
            std::unique_lock<std::mutex> lock(gate.mutex);
            ASSERT_TRUE(gate.changed.wait_for(lock, kHandOverLimit, [&gate] { return gate.held; }));
        }
        // The send thread holds the node it is about to copy; producers now
        // append and free the consumed part many times over.
        std::thread other([&] {
            for (int i = 1; i < 200; i += 2)
                output->send(qelMidiMessage(0x91, static_cast<unsigned char>(i), 0x40));
        });
        for (int i = 2; i < 200; i += 2)
            output->send(qelMidiMessage(0x92, static_cast<unsigned char>(i), 0x40));
        other.join();
        gate.release();
        ASSERT_TRUE(stream->waitForPlayed(200, 10s));
        const std::vector<FakeMidiStream::Played> played = stream->played();
        EXPECT_EQ(played[0].bytes, (Bytes{0x90, 0, 0x40})) << "the held message, whole";
        int last[3] = {-1, -1, -1};
        for (const FakeMidiStream::Played& p : played) {
            const int source = p.bytes[0] & 0x0F;
            EXPECT_GT(int(p.bytes[1]), last[source]) << "each sender's order kept";
            last[source] = p.bytes[1];
        }
    }
    MidiPause::set(nullptr);
}

// A sender far faster than its port: the stream's clock never moves, so the
// send thread holds its first message for ever. What waits stays bounded
// (each waiting message holds two blocks, its node and its bytes, made on
// the sending thread), the rest is dropped with one warning, and a second
// flood holds nothing more. The warning names the port as the device
// names itself, markers and all.
TEST(MidiOutStreamDevice, AFloodToAPortThatNeverTakesStaysBoundedWithOneWarning)
{
    Rig rig(named({"Keys"}), named({"Synth %1"}));
    varnel::test::MessageCapture log;
    auto output = rig.output("Midi::Out::Synth %1");
    ASSERT_TRUE(output);
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    constexpr long kFlood = 50000;
    const auto flood = [&] {
        varnel::test::CountAllocations allocations;
        for (long i = 0; i < kFlood; ++i)
            output->send(qelMidiMessage(0x90, static_cast<unsigned char>(i % 128), 0x40));
        return allocations.count() - allocations.frees();
    };
    const long first = flood();
    EXPECT_LT(first, kFlood / 2) << "blocks still held after the first flood";
    const long second = flood();
    EXPECT_LE(second, 16) << "blocks still held after the second flood";
    EXPECT_EQ(log.matching({"MIDI output Midi::Out::Synth %1 takes", "dropped"}).size(), 1)
        << log.messages().join('\n').toStdString();
}

/// Until the port has played `last` as its latest message, so that all sent
/// before it has gone out; false at the hand-over deadline.
bool playedUpTo(const FakeMidiStream& stream, const Bytes& last)
{
    const auto until = std::chrono::steady_clock::now() + kHandOverLimit;
    for (;;) {
        const std::vector<FakeMidiStream::Played> played = stream.played();
        if (!played.empty() && played.back().bytes == last)
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        stream.waitForPlayed(played.size() + 1, 100ms);
    }
}

// A flood ends once the port has caught up and nothing waits: the next one
// is a flood of its own and is said again (one warning each, however much
// each drops). The send thread is held at the first message of each flood
// while the rest is sent, and let go between them; a note-off of the
// flood's first note (an end, never dropped) goes last, and once it has
// played the queue has run empty.
TEST(MidiOutStreamDevice, AFloodAfterThePortHasCaughtUpIsSaidAgain)
{
    Rig rig;
    rig.ports->setStreamClock(FakeMidiStream::Clock::Immediate);
    varnel::test::MessageCapture log;
    MidiPause::set(&SendThreadGate::hook);
    const auto unhook = qScopeGuard([] { MidiPause::set(nullptr); });
    auto output = rig.output("Midi::Out::Synth");
    ASSERT_TRUE(output);
    auto stream = rig.ports->stream(0);
    constexpr int kFlood = 20000;
    const Bytes caughtUp{0x80, 0, 0};
    for (int flood = 1; flood <= 2; ++flood) {
        SCOPED_TRACE(flood);
        SendThreadGate& gate = SendThreadGate::armed();
        // A check that fails returns with the send thread held: it is let
        // go before the output, which joins it, goes.
        const auto letGo = qScopeGuard([&gate] { gate.release(); });
        for (int i = 0; i < kFlood; ++i)
            output->send(qelMidiMessage(0x90, static_cast<unsigned char>(i % 128), 0x40));
        ASSERT_TRUE(gate.waitHeld()) << "the send thread never took the first message";
        EXPECT_EQ(log.matching({"Synth", "dropped"}).size(), size_t(flood)) << log.messages().join('\n').toStdString();
        gate.release();
        output->send(qelMidiMessage(caughtUp[0], caughtUp[1], caughtUp[2]));
        ASSERT_TRUE(playedUpTo(*stream, caughtUp)) << "the port never caught up";
    }
}

/// What a synth does with what it plays: the notes and the pedals (sustain
/// and sostenuto) that sound on each channel.
class SoundingOnASynth
{
public:
    void play(const Bytes& b)
    {
        const int status = b[0] & 0xF0;
        const int channel = b[0] & 0x0F;
        if (status == 0x90 && b[2] > 0)
            m_notes.insert({channel, b[1]});
        else if (status == 0x80 || status == 0x90)
            m_notes.erase({channel, b[1]});
        else if (status == 0xB0 && (b[1] == 64 || b[1] == 66) && b[2] >= 64)
            m_pedals.insert({channel, b[1]});
        else if (status == 0xB0 && (b[1] == 64 || b[1] == 66))
            m_pedals.erase({channel, b[1]});
        else if (status == 0xB0 && (b[1] == 120 || b[1] >= 123))
            eraseChannel(m_notes, channel);
        else if (status == 0xB0 && b[1] == 121)
            eraseChannel(m_pedals, channel);
    }
    /// "channel/note" of each note, "channel/pedal P" of each pedal.
    std::vector<std::string> left() const
    {
        std::vector<std::string> names;
        for (const auto& [channel, note] : m_notes)
            names.push_back(std::to_string(channel) + "/" + std::to_string(note));
        for (const auto& [channel, pedal] : m_pedals)
            names.push_back(std::to_string(channel) + "/pedal " + std::to_string(pedal));
        return names;
    }

private:
    using Keys = std::set<std::pair<int, int>>;
    static void eraseChannel(Keys& keys, int channel)
    {
        keys.erase(keys.lower_bound({channel, 0}), keys.lower_bound({channel + 1, 0}));
    }
    Keys m_notes;
    Keys m_pedals;
};

// A sequencer gone wild while a chord is held and pedals are down: the port
// cannot keep up, the queue fills and the flood is dropped, but never what
// ends a note or a pedal the port was told to start (note-off, note-on at
// velocity 0, pedal up, all notes off, all sound off, reset all
// controllers), so nothing is left sounding. An end of something the port
// never started is dropped like the rest, and what waits stays bounded.
// The send thread is held at its first message until everything is sent.
TEST(MidiOutStreamDevice, AFloodNeverDropsTheEndOfANoteOrAPedalThePortWasToldToStart)
{
    Rig rig;
    rig.ports->setStreamClock(FakeMidiStream::Clock::Immediate);
    SendThreadGate& gate = SendThreadGate::armed();
    MidiPause::set(&SendThreadGate::hook);
    const auto unhook = qScopeGuard([] { MidiPause::set(nullptr); });
    auto output = rig.output("Midi::Out::Synth");
    ASSERT_TRUE(output);
    auto stream = rig.ports->stream(0);
    // A check that fails returns with the send thread held: it is let go
    // before the output, which joins it, goes.
    const auto letGo = qScopeGuard([&gate] { gate.release(); });
    const auto send = [&](std::initializer_list<unsigned char> bytes) {
        output->send(qelMidiMessage(Bytes(bytes).data(), int(bytes.size())));
    };

    // Held: a chord, a bass note, a sustained note, notes under sostenuto,
    // a pad, a pedal down on its own, and the note whose end comes last.
    for (const Bytes& start : std::vector<Bytes>{{0x90, 60, 100}, {0x90, 64, 100}, {0x90, 67, 100}, {0x91, 40, 90},
                                                 {0xB2, 64, 127}, {0x92, 72, 80}, {0x93, 50, 70}, {0x93, 52, 70},
                                                 {0xB3, 66, 127}, {0x94, 30, 60}, {0xB5, 64, 100}, {0x9F, 0, 1}})
        send({start[0], start[1], start[2]});
    ASSERT_TRUE(gate.waitHeld()) << "the send thread never took the first message";

    // The flood: drum hits on channel 10, each struck and let go.
    constexpr int kFlood = 20000;
    for (int i = 0; i < kFlood; ++i) {
        const auto note = static_cast<unsigned char>(i / 2 % 128);
        if (i % 2 == 0)
            send({0x99, note, 100});
        else
            send({0x89, note, 0});
    }
    // A note begun while the queue is full is dropped, and so its end.
    send({0x9A, 20, 100});
    // The ends of the held ones, in each form; a note-off without its
    // velocity, as the builder makes it.
    output->send(qelMidiMessage::noteOff(0, 60));
    send({0x90, 64, 0});
    send({0x80, 67, 64});
    send({0x81, 40, 0});
    send({0x82, 72, 0});
    send({0xB2, 64, 0});
    send({0xB3, 123, 0});
    send({0xB3, 66, 0});
    send({0xB4, 120, 0});
    send({0xB5, 121, 0});
    // Ends of what does not sound (the pedal on channel 3 is up already).
    const std::vector<Bytes> strays = {{0x8A, 20, 0}, {0x87, 10, 0}, {0xB8, 64, 0}};
    for (const Bytes& stray : strays)
        send({stray[0], stray[1], stray[2]});
    send({0xB2, 64, 0});
    const Bytes last = {0x8F, 0, 0};
    send({last[0], last[1], last[2]});
    gate.release();

    // Every queued message plays: at least the bound's worth, then up to
    // the last end.
    constexpr size_t kBound = 8192;
    ASSERT_TRUE(stream->waitForPlayed(kBound, kHandOverLimit));
    size_t seen = 0;
    ASSERT_TRUE(varnel::test::spinUntil([&] {
        const size_t count = stream->playedCount();
        if (count == seen)
            return false;
        seen = count;
        return stream->played().back().bytes == last;
    })) << "the end of the note held on channel 16, sent last, never played";

    SoundingOnASynth synth;
    const std::vector<FakeMidiStream::Played> played = stream->played();
    for (const FakeMidiStream::Played& p : played) {
        ASSERT_EQ(p.bytes.size(), 3u);
        synth.play(p.bytes);
        for (const Bytes& stray : strays)
            EXPECT_NE(p.bytes, stray) << "an end of what does not sound played";
        EXPECT_NE(p.bytes, (Bytes{0x9A, 20, 100})) << "a note begun in the flood played";
    }
    EXPECT_EQ(synth.left(), std::vector<std::string>()) << "left sounding on the port";
    const auto pedalUps = std::count_if(played.begin(), played.end(),
                                        [](const FakeMidiStream::Played& p) { return p.bytes == Bytes{0xB2, 64, 0}; });
    EXPECT_EQ(pedalUps, 1) << "a second pedal up ends nothing";
    // The bound, and one end for each note and pedal of every channel.
    EXPECT_LE(played.size(), kBound + 16 * (128 + 2));
}

// Long System Exclusive messages (a sound bank sent to a synth that takes
// it slowly) meet the bound on bytes long before the bound on messages:
// 1 MiB of them waits, the rest is dropped. The send thread is held at the
// first until all are sent.
TEST(MidiOutStreamDevice, LongSystemExclusiveMessagesMeetTheBoundOnBytes)
{
    Rig rig;
    rig.ports->setStreamClock(FakeMidiStream::Clock::Immediate);
    SendThreadGate& gate = SendThreadGate::armed();
    MidiPause::set(&SendThreadGate::hook);
    const auto unhook = qScopeGuard([] { MidiPause::set(nullptr); });
    auto output = rig.output("Midi::Out::Synth");
    ASSERT_TRUE(output);
    auto stream = rig.ports->stream(0);
    const auto letGo = qScopeGuard([&gate] { gate.release(); });

    constexpr size_t kLength = 4096;
    constexpr size_t kFit = (size_t(1) << 20) / kLength;
    constexpr int kSent = 1000;
    const auto bank = [](int index) {
        Bytes bytes = sysEx(kLength);
        bytes[1] = static_cast<unsigned char>(index & 0x7F);
        bytes[2] = static_cast<unsigned char>(index >> 7);
        return bytes;
    };
    output->send(qelMidiMessage(bank(0).data(), int(kLength)));
    ASSERT_TRUE(gate.waitHeld()) << "the send thread never took the first message";
    for (int i = 1; i < kSent; ++i)
        output->send(qelMidiMessage(bank(i).data(), int(kLength)));
    gate.release();

    // Once what waited has played, a short message goes next.
    ASSERT_TRUE(stream->waitForPlayed(kFit, kHandOverLimit));
    const Bytes next = {0x90, 60, 100};
    output->send(qelMidiMessage(next[0], next[1], next[2]));
    ASSERT_TRUE(stream->waitForPlayed(kFit + 1, kHandOverLimit));
    const std::vector<FakeMidiStream::Played> played = stream->played();
    for (size_t i = 0; i < kFit; ++i)
        ASSERT_EQ(played[i].bytes, bank(int(i))) << "the first messages, whole and in order";
    EXPECT_TRUE(played[kFit].bytes == next)
        << "more than 1 MiB waited: " << played[kFit].bytes.size() << " bytes played after the first " << kFit;
}

TEST(MidiOutStreamDevice, GoesPromptlyWhateverItsThreadsAreDoing)
{
    Rig rig({}, named({"Running", "Paused", "Sending"}));
    {
        auto output = rig.output("Midi::Out::Running");
        ASSERT_TRUE(output);
        output->startTempoSync(120.0);
        ASSERT_TRUE(rig.ports->stream(0)->waitForQueued(2, kHandOverLimit));
    }
    {
        auto output = rig.output("Midi::Out::Paused");
        ASSERT_TRUE(output);
        output->startTempoSync(120.0);
        output->pauseTempoSync();
    }
    {
        // A message waits on a stream whose clock nobody moves.
        auto output = rig.output("Midi::Out::Sending");
        ASSERT_TRUE(output);
        for (int i = 0; i < 5; ++i)
            output->send(qelMidiMessage(0x90, 0x40, 0x40));
        ASSERT_TRUE(rig.ports->stream(2)->waitForQueued(1, kHandOverLimit));
    }
    for (uint32_t index = 0; index < 3; ++index) {
        EXPECT_TRUE(rig.ports->stream(index)->isClosed()) << index;
        EXPECT_EQ(rig.ports->stream(index)->queuedBuffers(), 0u) << index;
    }
}

} // namespace midiDevicesTest
