// Grouping MIDI ports into devices: known devices by their pattern, further
// units and ports, the software synthesizer left out, and unknown devices
// guessed from what their port names share.
#include "IdentifierTestBackends.h"

#include "qelDeviceIdentifier/midiDeviceIdentifier.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"

#include <gtest/gtest.h>

namespace midiIdentifierTest {

using identifierTest::TestHardware;

/// "name / display: in[short, ...] out[short, ...]"
std::string summary(const qelIdentifiedDevice& device)
{
    // The brackets are written even when there are no ports, so a missing direction shows up as
    // in[] or out[] in the comparison.
    std::string text = device.name() + " / " + device.displayName() + ": in[";
    for (size_t i = 0; i < device.midiInPorts().size(); ++i)
        text += (i ? ", " : "") + device.midiInPorts()[i]->name();
    text += "] out[";
    for (size_t i = 0; i < device.midiOutPorts().size(); ++i)
        text += (i ? ", " : "") + device.midiOutPorts()[i]->name();
    return text + "]";
}

qel::refptr<qelDeviceDescription> known(const std::string& realName, const std::string& pattern)
{
    // Both numbers are 0, leaving the name and the pattern as what tells these descriptions apart.
    // The Maker entry is there for the test that reads info() back from an identified device.
    return qel::refptr<qelDeviceDescription>(
        new qelDeviceDescription(0, 0, qelDeviceDescription::Midi, qelDeviceDescription::Usb, realName, true,
                                 {{"Maker", "Acme"}},
                                 {{qelDeviceDescription::Midi, {{"driverNamePattern", pattern}}}}));
}

// One row of the grouping table. The expected entries are summary() lines in the order in which
// devices() returns the devices.
struct GroupingCase
{
    const char* what;
    std::vector<std::pair<std::string, std::string>> known; // realName, pattern
    std::vector<std::string> ports;
    // Full identifiers, prefix included, of ports that are listed but fail to open.
    std::set<std::string> broken;
    std::vector<std::string> expected;
};

// Adds nothing to the base class; it exists to give the parameterised test its name and parameter
// type.
class PortGrouping : public ::testing::TestWithParam<GroupingCase>
{
};

TEST_P(PortGrouping, GroupsPortsIntoDevices)
{
    const GroupingCase& c = GetParam();
    TestHardware hw;
    hw.ports = c.ports;
    hw.broken = c.broken;
    const auto manager = identifierTest::makeTestManager(hw);
    midiDeviceIdentifier::Descriptions descriptions;
    for (const auto& [realName, pattern] : c.known)
        descriptions.push_back(known(realName, pattern));
    // The identifier is given a bare pointer, so the manager is declared first and is destroyed
    // after it.
    midiDeviceIdentifier identifier(manager.get(), descriptions);
    std::vector<std::string> found;
    for (const auto& device : identifier.devices())
        found.push_back(summary(*device));
    // Compares whole vectors, so an extra device, a missing one or a changed order fails as well
    // as a wrong port.
    EXPECT_EQ(found, c.expected) << c.what;
}

// In the expected lines a unit number such as "2- " shows only in the display name; the port
// itself reads "Keys". A known device takes all matching ports of its unit, so "0- Keys" lands
// beside "Keys" while "2- Keys" starts a second device. For unknown ports a device needs a shared
// name: Zither shares none and gives no device. Synth Pro A and B share "Synth Pro", which
// displaces the shorter "Synth", so Synth X is left without a device.
INSTANTIATE_TEST_SUITE_P(
    MidiDeviceIdentifier, PortGrouping,
    ::testing::Values(
        GroupingCase{"a known device's input and output form one device",
                     {{"Keys", "Keys"}},
                     {"Midi::In::Keys", "Midi::Out::Keys"},
                     {},
                     {"Keys / Keys: in[Keys] out[Keys]"}},
        GroupingCase{"a second unit is a device of its own; unit 0 joins the first",
                     {{"Keys", "Keys"}},
                     {"Midi::In::Keys", "Midi::In::2- Keys", "Midi::In::0- Keys", "Midi::Out::Keys",
                      "Midi::Out::2- Keys"},
                     {},
                     {"Keys / Keys: in[Keys, Keys] out[Keys]", "Keys / 2- Keys: in[Keys] out[Keys]"}},
        GroupingCase{"a further MIDIIN port joins the device in its parentheses",
                     {{"Keys", "Keys"}},
                     {"Midi::In::Keys", "Midi::In::MIDIIN2 (Keys)", "Midi::Out::Keys"},
                     {},
                     {"Keys / Keys: in[Keys, MIDIIN2 (Keys)] out[Keys]"}},
        GroupingCase{"only the first software synthesizer is left out",
                     {{"Wavetable", "Wavetable"}},
                     {"Midi::Out::Microsoft GS Wavetable Synth", "Midi::Out::Microsoft GS Wavetable Synth (2)"},
                     {},
                     {"Wavetable / Wavetable: in[] out[Wavetable Synth (2)]"}},
        GroupingCase{"an unknown input and output pair up; a port sharing nothing stays alone",
                     {},
                     {"Midi::In::Pad Box", "Midi::In::Zither", "Midi::Out::Pad Box"},
                     {},
                     {"Pad Box / Pad Box: in[Pad Box] out[Pad Box]"}},
        GroupingCase{"a guessed name loses the words MIDI and IN",
                     {},
                     {"Midi::In::Pad Box MIDI IN", "Midi::Out::Pad Box MIDI OUT"},
                     {},
                     {"Pad Box / Pad Box: in[Pad Box MIDI IN] out[Pad Box MIDI OUT]"}},
        GroupingCase{"two key counts are two keyboards, each with its output",
                     {},
                     {"Midi::In::Keyboard 49", "Midi::In::Keyboard 61", "Midi::Out::Keyboard 49",
                      "Midi::Out::Keyboard 61"},
                     {},
                     {"Keyboard 49 / Keyboard 49: in[Keyboard 49] out[Keyboard 49]",
                      "Keyboard 61 / Keyboard 61: in[Keyboard 61] out[Keyboard 61]"}},
        GroupingCase{"of a guessed name and a longer one only the longer is matched",
                     {},
                     {"Midi::In::Synth Pro A", "Midi::In::Synth Pro B", "Midi::In::Synth X"},
                     {},
                     {"Synth Pro / Synth Pro: in[Synth Pro A, Synth Pro B] out[]"}},
        GroupingCase{"ports that cannot be opened are used up without a device",
                     {{"Keys", "Keys"}},
                     {"Midi::In::Keys", "Midi::Out::Keys"},
                     {"Midi::In::Keys", "Midi::Out::Keys"},
                     {}},
        GroupingCase{"a known device keeps the ports it can open",
                     {{"Keys", "Keys"}},
                     {"Midi::In::Keys", "Midi::Out::Keys"},
                     {"Midi::In::Keys"},
                     {"Keys / Keys: in[] out[Keys]"}}));

TEST(MidiDeviceIdentifier, AKnownDeviceCarriesItsDescriptionsPropertiesAndPortsForwardToTheOpenedPorts)
{
    TestHardware hw;
    hw.ports = {"Midi::In::Keys", "Midi::Out::Keys"};
    const auto manager = identifierTest::makeTestManager(hw);
    midiDeviceIdentifier identifier(manager.get(), {known("Keys", "Keys")});
    const auto devices = identifier.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->info(), (qelDeviceDescription::PropertySet{{"Maker", "Acme"}}));
    // The properties are looked up by class kind, and at() throws if the pattern did not reach the
    // device, which fails the test too.
    EXPECT_EQ(devices[0]->classProperties(qelDeviceDescription::Midi).at("driverNamePattern"), "Keys");

    // Asking the manager again for the same identifier is expected to return the input already
    // opened for the device, not a second one. That makes the running flag below a view of the
    // object behind the identified port.
    auto* opened = static_cast<identifierTest::TestMidiIn*>(manager->createMidiInDevice("Midi::In::Keys"));
    ASSERT_NE(opened, nullptr);
    // The identified port is a wrapper: start and stop must reach the opened input, which the flag
    // shows after each call. A null callback is enough because no MIDI data is sent.
    EXPECT_TRUE(devices[0]->midiInPorts()[0]->start(nullptr));
    EXPECT_TRUE(opened->running);
    EXPECT_TRUE(devices[0]->midiInPorts()[0]->feedsMidiProcessors());
    EXPECT_TRUE(devices[0]->midiInPorts()[0]->stop());
    EXPECT_FALSE(opened->running);
}

TEST(MidiDeviceIdentifier, WarningsTellWhichPassFoundNothingSoFar)
{
    TestHardware hw;
    hw.ports = {"Midi::In::Pad Box", "Midi::Out::Pad Box"};
    const auto manager = identifierTest::makeTestManager(hw);
    midiDeviceIdentifier identifier(manager.get(), {});
    // Created after the identifier, so what is captured comes from the devices() call.
    identifierTest::WarningCapture capture;
    EXPECT_EQ(identifier.devices().size(), 1u);
    // Both warnings are expected although one device is found. With a single input, comparing
    // inputs alone yields no shared name, as the guessing test below shows for these same two
    // ports; the name is shared only between input and output. The second text therefore reports
    // on a pass, not on the final result.
    EXPECT_EQ(capture.warnings(), (QStringList{"MIDI Device Identifier: No known devices were found!",
                                          "MIDI Device Identifier: No unknown devices that could be used were found!"}));

    // Without a manager there are no ports to ask for, so even a known description must give an
    // empty list and no crash.
    midiDeviceIdentifier withoutManager(nullptr, {known("Keys", "Keys")});
    EXPECT_TRUE(withoutManager.devices().empty());

    // Nothing plugged in (the system's synthesizer is no device): nothing
    // to identify and nothing to warn of.
    for (const std::vector<std::string>& ports :
         {std::vector<std::string>{}, std::vector<std::string>{"Midi::Out::Microsoft GS Wavetable Synth"}}) {
        TestHardware none;
        none.ports = ports;
        const auto empty = identifierTest::makeTestManager(none);
        // A known description is supplied on purpose: it matches no port here, and the identifier
        // must still stay quiet because there is nothing to identify.
        midiDeviceIdentifier nothing(empty.get(), {known("Keys", "Keys")});
        identifierTest::WarningCapture quiet;
        EXPECT_TRUE(nothing.devices().empty());
        EXPECT_TRUE(quiet.warnings().isEmpty()) << quiet.warnings().join(", ").toStdString();
    }
}

struct CleaningCase
{
    const char* name;
    const char* cleaned;
};

TEST(MidiDeviceIdentifier, CleaningAGuessedName)
{
    // Trailing words are cut without regard to case, and a leading "MIDI" stays. The cut does not
    // look for a word boundary, so DOMAIN loses its last two letters. "Pad USB MIDI" loses two
    // endings in a row, while "Pad in out" loses only "out" and keeps "in". A unit prefix goes
    // together with its hyphen and space, as in "2- Pad In"; with no space after the hyphen,
    // "2-Pad" comes back empty.
    const CleaningCase cases[] = {
        {"  Pad IN ", "Pad"},     {"Pad USB MIDI", "Pad"}, {"MIDI Pad", "MIDI Pad"}, {"DOMAIN", "DOMA"},
        {"2-Pad", ""},            {"2- Pad In", "Pad"},    {"- Pad", "Pad"},         {"Pad Midi Out", "Pad"},
        {"Pad in out", "Pad in"}, {"", ""},
    };
    for (const CleaningCase& c : cases) {
        // cleanDeviceName changes its argument in place, so each case needs a string of its own;
        // the table keeps the original for the message.
        std::string name = c.name;
        midiDeviceIdentifier::cleanDeviceName(name);
        // The quotes in the message make leading and trailing blanks of the input visible.
        EXPECT_EQ(name, c.cleaned) << '"' << c.name << '"';
    }
}

TEST(MidiDeviceIdentifier, GuessingLooksAtInputsOnlyWhenAskedAndKeepsTheMostSpecificNames)
{
    const midiDeviceIdentifier::Names ports = {"Midi::In::Pad Box", "Midi::Out::Pad Box", "Midi::In::2- Pad Box 2"};
    // Of the three ports only the two inputs are compared. "Pad Box" and "2- Pad Box 2" share "Pad
    // Box" once the unit number and the trailing 2 are set aside.
    EXPECT_EQ(midiDeviceIdentifier::candidateDeviceNames(ports, midiDeviceIdentifier::Ports::InputsOnly),
              (midiDeviceIdentifier::Names{"Pad Box"}));
    // One input has no other input to share a name with, and the output of the same name must not
    // count here, so no candidate is found.
    EXPECT_EQ(midiDeviceIdentifier::candidateDeviceNames({"Midi::In::Pad Box", "Midi::Out::Pad Box"},
                                                         midiDeviceIdentifier::Ports::InputsOnly),
              midiDeviceIdentifier::Names{});
    // Synth Pro A and B share "Synth Pro", while Synth X shares only "Synth" with them. The
    // shorter name is dropped because the longer one contains it. Drum has no longer rival and
    // stays.
    EXPECT_EQ(midiDeviceIdentifier::groupDeviceNames({"Midi::In::Synth Pro A", "Midi::In::Synth Pro B",
                                                      "Midi::In::Synth X", "Midi::In::Drum Y", "Midi::In::Drum Z"},
                                                     midiDeviceIdentifier::Ports::All),
              (midiDeviceIdentifier::Names{"Drum", "Synth Pro"}));
}

} // namespace midiIdentifierTest
