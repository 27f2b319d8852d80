// The repository's keyboard personality as the program meets a keyboard:
// a port named "USB MIDI Keyboard" appears, the host lists it, the known
// devices identify it, the client gives it a controller running the
// content's personality, and what the keyboard plays arrives on the MIDI
// input thread: play reaches the personality's handler (on the GUI
// thread), a pad's note reaches what comes after the controllers (the MIDI
// processors, then the instrument) remapped to the kit's note, and a
// cursor button presses the personality's Navigation.
//
// The ports are the in-process ones: the machine's sequencer would need a
// second client that sends, and the device path above the port list is the
// same either way (the device-list test covers the sequencer's ports).
#include "TactilinkRig.h"

#include "VEXAClient.h"
#include "client/ClientBlockParticipants.h"

#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "TestSupport/EventWait.h"
#include "platform/midiports/FakeMidiPorts.h"
#include "qelDeviceManager/midi/midiDeviceEnumerator.h"
#include "qelDeviceManager/qelDeviceManager.h"
#include "qelHost/qelHost.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

using namespace tactilinkTest;

namespace keyboardendtoendtest {

constexpr char kKeyboard[] = "USB MIDI Keyboard";

/// Stands where the MIDI processors are: keeps every message the client
/// passes on after the keyboard controllers.
class ProcessorTap : public ClientMidiProcessingRole
{
public:
    bool processAudio(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override { return false; }
    void processEvents(ClientRecorderRole*) override {}
    void clearActiveCollectedEvents() override {}
    int32_t processMidiInput(qelMidiInDevice*, int32_t count, qelMidiMessage* messages) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int32_t i = 0; i < count; ++i)
            m_received.push_back(messages[i].bytes);
        return count;
    }
    std::vector<Bytes> received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_received;
};

TEST(KeyboardEndToEnd, TheKeyboardsPlayPadsAndCursorReachTheProgram)
{
    std::cout << "[ INFO     ] over the in-process MIDI ports" << std::endl;
    registerQmlTypes();
    varnel::test::TempDir user;
    auto ports = std::make_shared<platform::FakeMidiPorts>();
    ports->setInputs({{kKeyboard, false, false}});
    ports->setOutputs({{kKeyboard, false, false}});
    ports->setStreamClock(platform::FakeMidiStream::Clock::Immediate);
    qelDeviceBackends backends;
    backends.midi = [ports](qelDeviceManager* manager) { return new midiDeviceEnumerator(manager, ports); };

    auto host = std::make_unique<qelHost>(std::map<std::string, std::string>{
        {"UserDataDir", user.path().toStdString()},
        {"KnownDeviceList", VARNEL_SOURCE_CONTENT "/Devices/KnownDevices.xml"},
        {"KeyboardPersonalitiesPath", VARNEL_SOURCE_CONTENT "/Devices/Personalities"},
    });
    auto client = std::make_unique<VEXAClient>(host.get(), nullptr, host->stateMap().get(), nullptr);
    client->initControlLayer();
    // The window's switch of pad remapping (on by default).
    const qel::refptr<Property> drumPads = host->stateMap()->createProperty(
        "/Client/GUI/AutomaticDrumPadMapping", TwoStateTranslator::createInitialState(true, false, "Off", "On"), true);
    ProcessorTap tap;
    client->setParticipants({nullptr, nullptr, &tap, nullptr});
    host->initDevices(backends);

    qelIdentifiedDevice* keyboard = nullptr;
    for (const auto& device : host->identifiedDevices())
        if (device->name() == kKeyboard)
            keyboard = device.get();
    ASSERT_TRUE(keyboard) << "the known-device list identifies the port";
    const QString key = QString::fromStdString(keyboard->displayName());
    // Made once its host has made the personality (one made while the
    // personalities still load gives way to it then).
    varnel::test::processEventsUntil(
        [&] { return qobject_cast<TactilinkScriptedController*>(client->keyboardController(key)); });
    auto* controller = qobject_cast<TactilinkScriptedController*>(client->keyboardController(key));
    ASSERT_TRUE(controller) << "the content's personality runs the keyboard";
    controller->activate(); // as the window does when the user picks it
    std::shared_ptr<platform::FakeMidiInPort> port = ports->input(0);
    ASSERT_TRUE(port) << "the host listens to the keyboard";

    std::thread midi([&] {
        port->feedShort({0xB0, 118, 127}); // play
        port->feedShort({0xB0, 118, 0});
        port->feedShort({0x99, 37, 100}); // the second pad
        port->feedShort({0x89, 37, 0});
        port->feedShort({0x90, 37, 90}); // a key
        port->feedShort({0xB0, 103, 127}); // right
    });
    midi.join();

    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return controller->getScriptedProperty("lastTransport") == "Play"; }, 10000))
        << "the personality's handler heard play";
    EXPECT_TRUE(controller->navigation()->isPressed(Scripted::Navigation::Right));
    const std::vector<Bytes> received = tap.received();
    const std::vector<Bytes> notes{{0x99, 38, 100}, {0x89, 38, 0}, {0x90, 37, 90}};
    std::vector<Bytes> receivedNotes;
    for (const Bytes& bytes : received)
        if (!bytes.empty() && ((bytes[0] & 0xF0) == 0x90 || (bytes[0] & 0xF0) == 0x80))
            receivedNotes.push_back(bytes);
    EXPECT_EQ(receivedNotes, notes) << "pads remapped, keys as played";

    client->setParticipants({});
    host.reset();
    client.reset();
}

} // namespace keyboardendtoendtest
