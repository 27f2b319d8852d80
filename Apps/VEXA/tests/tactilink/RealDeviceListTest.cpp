// A keyboard as the program meets it: a MIDI port named like a
// class-compliant USB keyboard appears on the machine, the host lists it,
// the repository's known-device list identifies it, the client asks the
// factory for its controller, and the personality's identity request
// reaches the port.
//
// The port is an ALSA sequencer port of the test's own where the machine
// has a sequencer (/dev/snd/seq); elsewhere the same path runs over the
// in-process ports, and the test says so.
#include "TactilinkRig.h"

#include "TestSupport/EventWait.h"

#include "VEXAClient.h"

#include "platform/midiports/FakeMidiPorts.h"
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"
#include "qelDeviceManager/qelDeviceManager.h"
#include "qelHost/qelHost.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <QDir>

#include <chrono>
#include <iostream>
#include <memory>

using namespace tactilinkTest;

namespace {

constexpr char kKeyboardName[] = "USB MIDI Keyboard";
const Bytes kIdentityRequest{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
constexpr auto kWait = std::chrono::seconds(5);

bool haveSequencer()
{
    return access("/dev/snd/seq", F_OK) == 0;
}

/// A sequencer client with one port in both directions, named like the
/// keyboard; it keeps the system-exclusive messages it receives.
class AlsaKeyboard
{
public:
    AlsaKeyboard()
    {
        if (snd_seq_open(&m_seq, "default", SND_SEQ_OPEN_DUPLEX, 0) < 0) {
            m_seq = nullptr;
            return;
        }
        snd_seq_set_client_name(m_seq, "Keyboard stand-in");
        m_port = snd_seq_create_simple_port(m_seq, kKeyboardName,
                                            SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                                | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE);
    }
    ~AlsaKeyboard()
    {
        if (m_seq)
            snd_seq_close(m_seq);
    }
    bool ok() const { return m_seq && m_port >= 0; }

    /// The first system-exclusive message that reaches the port in time;
    /// empty when none does. The program's events run meanwhile (what a
    /// personality sends comes through them).
    Bytes receiveSysEx()
    {
        const int count = snd_seq_poll_descriptors_count(m_seq, POLLIN);
        std::vector<pollfd> fds(size_t(std::max(count, 1)));
        snd_seq_poll_descriptors(m_seq, fds.data(), unsigned(fds.size()), POLLIN);
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        Bytes received;
        while (std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents();
            if (poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            snd_seq_event_t* event = nullptr;
            while (snd_seq_event_input(m_seq, &event) >= 0 && event) {
                if (event->type == SND_SEQ_EVENT_SYSEX) {
                    const auto* bytes = static_cast<const unsigned char*>(event->data.ext.ptr);
                    received.insert(received.end(), bytes, bytes + event->data.ext.len);
                    if (!received.empty() && received.back() == 0xF7)
                        return received;
                }
                if (snd_seq_event_input_pending(m_seq, 0) <= 0)
                    break;
            }
        }
        return received;
    }

private:
    snd_seq_t* m_seq = nullptr;
    int m_port = -1;
};

/// The host and the client as the program builds them, with the
/// repository's known devices and a personality folder of the test's own.
struct ProgramRig
{
    explicit ProgramRig(const qelDeviceBackends& backends)
    {
        registerQmlTypes();
        folder.writeFile("Personalities/USB/keyboard.qml",
                         personality(kKeyboardName, "onInitialized: midiOut.sendIdentityRequest()\n"));
        host = std::make_unique<qelHost>(std::map<std::string, std::string>{
            {"UserDataDir", folder.path().toStdString()},
            {"KnownDeviceList", VARNEL_SOURCE_CONTENT "/Devices/KnownDevices.xml"},
            {"KeyboardPersonalitiesPath", folder.filePath("Personalities").toStdString()},
        });
        client = std::make_unique<VEXAClient>(host.get(), nullptr, host->stateMap().get(), nullptr);
        client->initControlLayer();
        host->initDevices(backends);
    }
    ~ProgramRig()
    {
        // As the program ends: the host first, then the client.
        host.reset();
        client.reset();
    }

    /// The identified device of the keyboard model; null when none.
    qelIdentifiedDevice* keyboard() const
    {
        for (const auto& device : host->identifiedDevices())
            if (device->name() == kKeyboardName)
                return device.get();
        return nullptr;
    }

    varnel::test::TempDir folder;
    std::unique_ptr<qelHost> host;
    std::unique_ptr<VEXAClient> client;
};

/// The device the host identified for the keyboard gets a controller
/// running the test's personality.
void expectScriptedController(const ProgramRig& rig)
{
    qelIdentifiedDevice* device = rig.keyboard();
    ASSERT_TRUE(device) << "the known-device list identifies the port";
    const QString key = QString::fromStdString(device->displayName());
    // Made once its host has made the personality (one made while the
    // personalities still load gives way to it then).
    varnel::test::processEventsUntil(
        [&] { return qobject_cast<TactilinkScriptedController*>(rig.client->keyboardController(key)); });
    auto* controller = qobject_cast<TactilinkScriptedController*>(rig.client->keyboardController(key));
    ASSERT_TRUE(controller) << device->displayName();
    EXPECT_EQ(controller->deviceName(), device->displayName());
    EXPECT_EQ(controller->getScriptedProperty("tag"), kKeyboardName);
    EXPECT_EQ(controller->inputPorts().size(), 1u);
    EXPECT_EQ(controller->outputPorts().size(), 1u);
}

} // namespace

TEST(RealDeviceList, AUsbKeyboardPortGetsItsPersonalityAndHearsTheIdentityRequest)
{
    if (haveSequencer()) {
        std::cout << "[ INFO     ] over an ALSA sequencer port of the test's own" << std::endl;
        AlsaKeyboard port;
        ASSERT_TRUE(port.ok());
        qelDeviceBackends backends;
        backends.midi = [](qelDeviceManager* manager) { return midiDeviceEnumerator::createStandard(manager); };
        ProgramRig rig(backends);
        expectScriptedController(rig);
        EXPECT_EQ(port.receiveSysEx(), kIdentityRequest);
        return;
    }

    std::cout << "[ INFO     ] no ALSA sequencer (/dev/snd/seq) on this machine: over the in-process MIDI ports"
              << std::endl;
    auto ports = std::make_shared<platform::FakeMidiPorts>();
    ports->setInputs({{kKeyboardName, false, false}});
    ports->setOutputs({{kKeyboardName, false, false}});
    ports->setStreamClock(platform::FakeMidiStream::Clock::Immediate);
    qelDeviceBackends backends;
    backends.midi = [ports](qelDeviceManager* manager) { return new midiDeviceEnumerator(manager, ports); };
    ProgramRig rig(backends);
    expectScriptedController(rig);
    std::shared_ptr<platform::FakeMidiStream> stream = ports->stream(0);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return stream->playedCount() >= 1; },
                                                 int(std::chrono::milliseconds(kWait).count())));
    const std::vector<platform::FakeMidiStream::Played> played = stream->played();
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0].bytes, kIdentityRequest);
}
