// The identification as the host uses it, against a known-device list the
// test writes: display forms of audio identifiers and the way back to the
// identifier, properties of known hardware, the audio part, and joining a
// MIDI device with the audio device of the same name.
#include "IdentifierTestBackends.h"

#include "qelDeviceIdentifier/qelDeviceIdentifier.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"

#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include "ContainerBuilder.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>

namespace deviceIdentifierTest {

using identifierTest::TestHardware;

// Each entry is found in its own way: "Studio Box" by its USB ids, "Keys" by its driver name
// pattern, and "Combo" by a pattern too, but with a realName that is a whole display form. That
// gives the MIDI device the same name as the audio endpoint, which joining needs.
const QByteArray kKnownDevices = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE KnownDevices>
<KnownDevices>
  <Device vendorId="0x1234" deviceId="0x5678" type="usb" realName="Studio Box">
    <class name="audio"><property name="Inputs" value="4"/></class>
    <info><property name="Maker" value="Acme"/></info>
  </Device>
  <Device realName="Keys" type="usb">
    <class name="midi"><property name="driverNamePattern" value="Keys"/></class>
  </Device>
  <Device realName="Audio::WASAPI::Combo" type="usb">
    <class name="midi"><property name="driverNamePattern" value="Combo"/></class>
    <class name="audio"><property name="Outputs" value="6"/></class>
  </Device>
</KnownDevices>
)";

// Each test gets a fresh fixture, so a test may change `hw` freely. The backends hold references
// into it, and changes made after SetUp still reach the manager.
class DeviceIdentifierTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        listPath = dir.writeFile("KnownDevices.xml", kKnownDevices).toStdString();
        // The second text is the short name, "" for none. The identifiers cover the shapes that
        // naming tells apart: one part, four parts with "USB" third, two parts, and four parts
        // without "USB".
        hw.endpoints = {{"Audio::Default", ""},
                        {"Audio::WASAPI::Speakers (Realtek HD)", "Speakers"},
                        {"Audio::WASAPI::Line (Box)&DEVICEID&USB&1234:5678", ""},
                        {"Audio::WASAPI::Line (Other)&DEVICEID&USB&abcd:0001", ""},
                        {"Audio::WASAPI::A&B", ""},
                        {"Audio::WASAPI::C&D", ""},
                        {"Audio::WASAPI::A&B&NOTUSB&1234:5678", ""}};
        hw.drivers = {"Audio::ASIO::K-Sonic USB ASIO", "Audio::ASIO::Other Driver"};
        manager = identifierTest::makeTestManager(hw);
    }

    varnel::test::TempDir dir;
    std::string listPath;
    // Declared before the manager, because members are destroyed in reverse order and the
    // manager's backends refer to `hw`.
    TestHardware hw;
    std::unique_ptr<qelDeviceManager> manager;
};

TEST_F(DeviceIdentifierTest, AudioIdentifiersGetDisplayFormsThatLeadBackToThem)
{
    qelDeviceIdentifier identifier(manager.get(), listPath);
    const struct
    {
        const char* id;
        const char* displayForm;
    } cases[] = {
        {"Audio::WASAPI::Speakers (Realtek HD)", "Audio::WASAPI::Speakers"},
        {"Audio::WASAPI::Line (Box)&DEVICEID&USB&1234:5678", "Audio::WASAPI::Studio Box"},
        {"Audio::WASAPI::Line (Other)&DEVICEID&USB&abcd:0001", "Audio::WASAPI::Line (Other)"},
        {"Audio::ASIO::K-Sonic USB ASIO", "Audio::ASIO::Quillbox"},
        {"Audio::ASIO::Other Driver", "Audio::ASIO::Other Driver"},
        // Other shapes keep their own text, so that they stay distinct.
        {"Audio::WASAPI::A&B", "Audio::WASAPI::A&B"},
        {"Audio::WASAPI::C&D", "Audio::WASAPI::C&D"},
        {"Audio::WASAPI::A&B&NOTUSB&1234:5678", "Audio::WASAPI::A&B&NOTUSB&1234:5678"},
    };
    // Built in the order of `cases`, so that index i means the same device in both lists below.
    std::vector<std::string> ids;
    for (const auto& c : cases)
        ids.push_back(c.id);
    const auto devices = identifier.identifyAudioDevices(ids);
    // An assertion that stops the test, since the loop indexes `devices` by the size of `ids`.
    ASSERT_EQ(devices.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(devices[i]->name(), cases[i].displayForm) << cases[i].id;
        // None of these is the default output, so the display name is the identifier itself, while
        // name() carries the display form.
        EXPECT_EQ(devices[i]->displayName(), cases[i].id);
        EXPECT_EQ(identifier.deviceIdForName(cases[i].displayForm), cases[i].id);
    }
    // Names that no identification has made come back as they are, the empty one included.
    EXPECT_EQ(identifier.deviceIdForName(""), "");
    EXPECT_EQ(identifier.deviceIdForName("never made"), "never made");
}

TEST_F(DeviceIdentifierTest, KnownUsbHardwareGetsItsPropertiesAndTheAudioPartDescribesTheOpenedDevice)
{
    qelDeviceIdentifier identifier(manager.get(), listPath);
    const auto devices = identifier.identifyAudioDevices(
        {"Audio::WASAPI::Line (Box)&DEVICEID&USB&1234:5678", "Audio::WASAPI::Speakers (Realtek HD)"});
    ASSERT_EQ(devices.size(), 2u);
    // The link runs from the ids 1234:5678 to the realName "Studio Box", then from the display
    // form's last section back to the same list entry, which supplies the properties.
    EXPECT_EQ(devices[0]->classProperties(qelDeviceDescription::Audio),
              (qelDeviceDescription::PropertySet{{"Inputs", "4"}}));
    EXPECT_EQ(devices[0]->info(), (qelDeviceDescription::PropertySet{{"Maker", "Acme"}}));
    // "Speakers" matches no realName in the list, so this device stays without properties.
    EXPECT_TRUE(devices[1]->classProperties(qelDeviceDescription::Audio).empty());

    qelIdentifiedAudioDevice* part = devices[0]->audioPart();
    ASSERT_NE(part, nullptr);
    // Asking the manager again for the same identifier has to return the device that
    // identification opened. The cast holds because the test endpoints create TestAudio objects.
    auto* opened = static_cast<identifierTest::TestAudio*>(
        manager->createAudioDevice("Audio::WASAPI::Line (Box)&DEVICEID&USB&1234:5678"));
    EXPECT_EQ(part->device(), opened) << "the identification opened it in the manager";
    EXPECT_EQ(part->deviceIdentifier(), "Audio::WASAPI::Line (Box)&DEVICEID&USB&1234:5678");
    EXPECT_EQ(part->sampleRates(), (std::vector<int>{44100, 48000}));
    // TestAudio accepts 48000 and nothing else, so true shows that the rate reached the device.
    EXPECT_TRUE(part->setSampleRate(48000));
    EXPECT_EQ(part->inputChannelNames(), (std::vector<std::string>{"Line 1"}));
    EXPECT_TRUE(part->setInputChannel(0));
    EXPECT_FALSE(part->setInputChannel(std::string("Line 1")));
    EXPECT_TRUE(part->takeFormatChanged());
    // Only the device manager runs devices.
    EXPECT_FALSE(part->start(nullptr));
    EXPECT_FALSE(part->restart());
    // Looks at the device itself, as a false result from start would not prove that it was left
    // alone.
    EXPECT_FALSE(opened->running);
}

TEST_F(DeviceIdentifierTest, TheDefaultOutputShowsTheEndpointItOpens)
{
    qelDeviceIdentifier identifier(manager.get(), listPath);
    const auto devices = identifier.identifyAudioDevices({"Audio::Default"});
    ASSERT_EQ(devices.size(), 1u);
    // "Audio::Default" contains no "WASAPI", so its short name is not looked up and the identifier
    // is its own display form.
    EXPECT_EQ(devices[0]->name(), "Audio::Default");
    // Comes from the opened device's name(), which the test endpoints take from
    // hw.defaultEndpoint.
    EXPECT_EQ(devices[0]->displayName(), "Audio::WASAPI::Speakers");
    // The part keeps the identifier that was asked for, not the endpoint now behind it.
    EXPECT_EQ(devices[0]->audioPart()->deviceIdentifier(), "Audio::Default");
}

TEST_F(DeviceIdentifierTest, ADeviceThatCannotBeOpenedGetsAnAudioPartThatAnswersNothing)
{
    // The endpoint stays listed but createDevice returns null for it, which is the case under
    // test. The manager already exists and sees the change through its reference.
    hw.broken = {"Audio::Default"};
    qelDeviceIdentifier identifier(manager.get(), listPath);
    const auto devices = identifier.identifyAudioDevices({"Audio::Default"});
    ASSERT_EQ(devices.size(), 1u);
    // With no device to ask for a name, the listed identifier is shown.
    EXPECT_EQ(devices[0]->displayName(), "Audio::Default");
    qelIdentifiedAudioDevice* part = devices[0]->audioPart();
    EXPECT_EQ(part->name(), "");
    EXPECT_EQ(part->deviceIdentifier(), "");
    EXPECT_EQ(part->sampleRate(), 0);
    EXPECT_TRUE(part->bufferSizes().empty());
    EXPECT_FALSE(part->setBufferSize(512));
    // TestAudio reports a format change on each call, so false here can come from the part alone.
    EXPECT_FALSE(part->takeFormatChanged());
}

TEST_F(DeviceIdentifierTest, AllDevicesAreTheMidiDevicesWithTheirAudioPartsThenTheOtherAudioDevices)
{
    // The short name "Combo" makes the display form "Audio::WASAPI::Combo", equal to the realName
    // in the list, so the endpoint and the MIDI port meet under one name.
    hw.endpoints = {{"Audio::WASAPI::Combo (USB)", "Combo"}, {"Audio::WASAPI::Speakers (Realtek HD)", "Speakers"}};
    hw.ports = {"Midi::In::Keys", "Midi::In::Combo", "Midi::Out::Keys"};
    // Without this the ASIO drivers from SetUp would be listed as further audio devices.
    hw.drivers.clear();
    qelDeviceIdentifier identifier(manager.get(), listPath);
    const auto devices = identifier.devices();
    std::vector<std::string> names;
    for (const auto& device : devices)
        names.push_back(device->name() + " / " + device->displayName());
    // Two MIDI devices come first, then the one endpoint left after "Combo" was joined, which
    // makes three. Comparing the whole list checks order and joining at once.
    EXPECT_EQ(names, (std::vector<std::string>{"Keys / Keys", "Audio::WASAPI::Combo / Audio::WASAPI::Combo",
                                               "Audio::WASAPI::Speakers / Audio::WASAPI::Speakers (Realtek HD)"}));
    ASSERT_EQ(devices.size(), 3u);
    // No endpoint is called "Keys", so the MIDI device is left without an audio part.
    EXPECT_EQ(devices[0]->audioPart(), nullptr);
    ASSERT_NE(devices[1]->audioPart(), nullptr) << "joined with the endpoint of the same name";
    EXPECT_EQ(devices[1]->audioPart()->deviceIdentifier(), "Audio::WASAPI::Combo (USB)");
    EXPECT_EQ(devices[1]->midiInPorts().size(), 1u);
    // The value comes from the MIDI side. The endpoint's own lookup compares the bare "Combo" with
    // the realName "Audio::WASAPI::Combo" and finds nothing.
    EXPECT_EQ(devices[1]->classProperties(qelDeviceDescription::Audio).at("Outputs"), "6");
}

TEST_F(DeviceIdentifierTest, WithoutAListIdentificationGoesOnWithoutKnownDevices)
{
    hw.ports = {"Midi::In::Keys", "Midi::Out::Keys"};
    // Has to exist before the identifier, whose constructor reads the list and so raises the
    // warning.
    identifierTest::WarningCapture capture;
    qelDeviceIdentifier identifier(manager.get(), dir.filePath("missing.xml").toStdString());
    EXPECT_FALSE(capture.warnings().isEmpty());
    const auto audio = identifier.identifyAudioDevices({"Audio::WASAPI::Speakers (Realtek HD)",
                                                        "Audio::WASAPI::Line (Box)&DEVICEID&USB&1234:5678",
                                                        "Audio::ASIO::K-Sonic USB ASIO"});
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0]->name(), "Audio::WASAPI::Speakers");
    // With no entry for 1234:5678 the name falls back to the text before the first "&".
    EXPECT_EQ(audio[1]->name(), "Audio::WASAPI::Line (Box)");
    EXPECT_TRUE(audio[1]->info().empty());
    // This name is fixed in the naming code and does not depend on the list.
    EXPECT_EQ(audio[2]->name(), "Audio::ASIO::Quillbox");
    const auto all = identifier.devices();
    ASSERT_FALSE(all.empty());
    // MIDI devices lead the listing, so the device made from the two "Keys" ports is first even
    // though the endpoints from SetUp are listed as well.
    EXPECT_EQ(all[0]->name(), "Keys") << "guessed from its ports";
}

TEST_F(DeviceIdentifierTest, TheListIsReadFromTheMountedContent)
{
    ASSERT_TRUE(vfstest::ContainerBuilder()
                    .add("Devices/KnownDevices.xml", kKnownDevices)
                    .write(dir.filePath("Content.vfsb")));
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addContainer(dir.filePath("Content.vfsb")));
    // Must be in place before the identifier is built, because the "vfs:" path is opened in its
    // constructor. The handler is given a plain pointer, so `vfs` is declared first and outlives
    // it.
    qelVfsFileEngineHandler handler(vfs.get());
    qelDeviceIdentifier identifier(manager.get(), "vfs:/Devices/KnownDevices.xml");
    const auto devices = identifier.identifyAudioDevices({"Audio::WASAPI::Line (Box)&DEVICEID&USB&1234:5678"});
    ASSERT_EQ(devices.size(), 1u);
    // The name "Studio Box" can come from the list alone, so it proves that the mounted file was
    // read.
    EXPECT_EQ(devices[0]->name(), "Audio::WASAPI::Studio Box");
}

TEST_F(DeviceIdentifierTest, TheShippedListReadsCleanlyAndKnowsGenericHardware)
{
    QFile shipped(VARNEL_SHIPPED_KNOWN_DEVICES);
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly)) << VARNEL_SHIPPED_KNOWN_DEVICES;
    // The shipped file is packed into a container and read through the "vfs:" path, as in the test
    // above, rather than opened directly.
    ASSERT_TRUE(vfstest::ContainerBuilder()
                    .add("Devices/KnownDevices.xml", shipped.readAll())
                    .write(dir.filePath("Content.vfsb")));
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addContainer(dir.filePath("Content.vfsb")));
    qelVfsFileEngineHandler handler(vfs.get());

    // The first endpoint has neither USB ids nor a short name; it can be described just because
    // its last section, "USB Audio Device", equals a realName in the list.
    hw.endpoints = {{"Audio::WASAPI::USB Audio Device", ""}, {"Audio::WASAPI::Speakers (Realtek HD)", "Speakers"}};
    hw.drivers.clear();
    hw.ports = {"Midi::In::USB MIDI Keyboard MIDI 1", "Midi::Out::USB MIDI Keyboard MIDI 1"};
    // Started before the identifier so that warnings from reading the list are caught, along with
    // those from the listing.
    identifierTest::WarningCapture capture;
    qelDeviceIdentifier identifier(manager.get(), "vfs:/Devices/KnownDevices.xml");
    const auto devices = identifier.devices();
    EXPECT_TRUE(capture.warnings().isEmpty()) << capture.warnings().join("\n").toStdString();

    // The input and output port form one MIDI device, and the two endpoints follow it, which gives
    // three.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->name(), "USB MIDI Keyboard");
    EXPECT_EQ(devices[0]->midiInPorts().size(), 1u);
    EXPECT_EQ(devices[0]->midiOutPorts().size(), 1u);
    EXPECT_EQ(devices[0]->classProperties(qelDeviceDescription::Midi).at("driverNamePattern"), "USB MIDI Keyboard");
    EXPECT_EQ(devices[1]->name(), "Audio::WASAPI::USB Audio Device");
    EXPECT_EQ(devices[1]->info().at("Description"), "Class-compliant USB audio device");
    EXPECT_FALSE(devices[1]->classProperties(qelDeviceDescription::Audio).empty());
    // "Speakers" shows the opposite case: an endpoint without a list entry is still returned, with
    // empty info.
    EXPECT_TRUE(devices[2]->info().empty()) << "hardware the list does not describe";
}

} // namespace deviceIdentifierTest
