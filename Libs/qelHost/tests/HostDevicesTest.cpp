// Device changes as the user and the hardware make them: a rescan keeps the
// chosen device while it is there and falls back to the default, then the
// first entry, when it is gone; the lists of formats and inputs and the input
// warning follow the device that is open. Outputs are named in words, a
// computer without a sound card says so, and the file output on offer is
// opened only once the user chooses it.
#include "HostTestSupport.h"

#include "qelHost/DeviceNames.h"

#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDeviceEnumerator.h"

#include "TestSupport/OwnHomeFolder.h"
#include "TestSupport/TempDir.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include "qelUtils/qelMidiMessage.h"

#include <gtest/gtest.h>

#include <thread>

namespace hostDevicesTest {

using namespace hostTest;

const std::string kDevices = "/Host/AudioDevices";
const std::string kInputs = "/Host/AudioInputChannel";
const std::string kSizes = "/Host/AudioDeviceBufferSizes";
const std::string kRates = "/Host/AudioDeviceSampleRates";
const std::string kWarning = "/Host/AudioInputWarning";
const std::string kNames = "/Host/AudioDeviceNames";
const std::string kNotice = "/Host/AudioOutputNotice";

DeviceSpec device(const std::string& id)
{
    DeviceSpec d;
    d.id = id;
    return d;
}

std::vector<DeviceSpec> devices(const std::vector<std::string>& ids)
{
    std::vector<DeviceSpec> result;
    for (const std::string& id : ids)
        result.push_back(device(id));
    return result;
}

// One rescan: what is plugged in before, the entry the user picks, and what is plugged in
// afterwards. Both device lists are in the order the hardware reports them, while expectedList is
// in the order the host shows them: the default first, the others in byte order.
struct RescanCase
{
    const char* name;
    std::vector<std::string> before;
    std::string chosen;
    std::vector<std::string> after;
    std::vector<std::string> expectedList;
    std::string expectedCurrent; // "" with the list empty: no device open
};

class HostRescan : public ::testing::TestWithParam<RescanCase>
{
};

TEST_P(HostRescan, KeepsTheChoiceWhileItIsThereAndFallsBackWhenItIsGone)
{
    const RescanCase& c = GetParam();
    HostRig rig;
    rig.hw.devices = devices(c.before);
    rig.initDevices();
    // In NoDeviceLeft the only device is already selected after the start, so this choice changes
    // nothing there; the check below holds either way.
    rig.select(kDevices, c.chosen);
    ASSERT_EQ(rig.current()->name(), c.chosen);
    // Format lists left by the device before the rescan.
    const std::vector<std::string> sizesBefore = rig.entries(kSizes);

    rig.hw.devices = devices(c.after);
    // Clears what the start and the choice above recorded, so that the log holds only what the
    // rescan does.
    rig.hw.log = DeviceLog();
    rig.host->updateDevices();

    EXPECT_EQ(rig.entries(kDevices), c.expectedList);
    if (c.expectedCurrent.empty()) {
        EXPECT_EQ(rig.current(), nullptr);
        EXPECT_TRUE(rig.hw.log.started.empty());
        // Nothing was opened, so nothing rebuilt them.
        EXPECT_EQ(rig.entries(kSizes), sizesBefore);
    } else {
        EXPECT_EQ(rig.current(kDevices), c.expectedCurrent);
        ASSERT_NE(rig.current(), nullptr);
        EXPECT_EQ(rig.current()->name(), c.expectedCurrent);
        EXPECT_TRUE(rig.current()->running);
        // Reopened even when the index did not change.
        EXPECT_EQ(rig.hw.log.started, std::vector<std::string>{c.expectedCurrent});
    }
    // The test scans twice, in initDevices and in updateDevices, and the client is expected to
    // have heard of two removals, even when the second scan finds nothing.
    EXPECT_EQ(rig.client->controllerRemovals, 2);
}

// In the second case Beta sits at index 1 of Alpha, Beta, Gamma. Afterwards index 1 is Gamma, so
// expecting Alpha shows that the fallback takes the first entry and not the old position. In the
// third case beta moves from index 1 to 2, so the choice has to be followed by name.
INSTANTIATE_TEST_SUITE_P(
    Changes, HostRescan,
    ::testing::Values(
        RescanCase{"DeviceVanishedDefaultTakesOver",
                   {"Audio::ASIO::Beta", "Audio::Default", "Audio::ASIO::Alpha"},
                   "Audio::ASIO::Beta",
                   {"Audio::ASIO::Alpha", "Audio::Default"},
                   {"Audio::Default", "Audio::ASIO::Alpha"},
                   "Audio::Default"},
        RescanCase{"DeviceVanishedFirstEntryTakesOver",
                   {"Audio::ASIO::Gamma", "Audio::ASIO::Beta", "Audio::ASIO::Alpha"},
                   "Audio::ASIO::Beta",
                   {"Audio::ASIO::Gamma", "Audio::ASIO::Alpha"},
                   {"Audio::ASIO::Alpha", "Audio::ASIO::Gamma"},
                   "Audio::ASIO::Alpha"},
        RescanCase{"NewDeviceKeepsTheChoice",
                   {"Audio::Default", "Audio::ASIO::beta"},
                   "Audio::ASIO::beta",
                   {"Audio::ASIO::beta", "Audio::ASIO::Zeta", "Audio::Default"},
                   // Byte order: upper case before lower case.
                   {"Audio::Default", "Audio::ASIO::Zeta", "Audio::ASIO::beta"},
                   "Audio::ASIO::beta"},
        RescanCase{"SameDevicesReopenTheChoice",
                   {"Audio::Default", "Audio::ASIO::Beta"},
                   "Audio::ASIO::Beta",
                   {"Audio::Default", "Audio::ASIO::Beta"},
                   {"Audio::Default", "Audio::ASIO::Beta"},
                   "Audio::ASIO::Beta"},
        RescanCase{"NoDeviceLeft", {"Audio::ASIO::Beta"}, "Audio::ASIO::Beta", {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostDevices, WithoutASoundCardTheFileOutputIsOfferedInWordsAndOpenedOnlyWhenChosen)
{
    varnel::test::TempDir home;
    // Declared before the rig, so the home folder stays redirected until the rig and its file
    // output are gone.
    const varnel::test::OwnHomeFolder own(home.path());
    // Removes the remembered files first, so that an entry left by an earlier run cannot change
    // which file is offered.
    QSettings("Qel Sound Labs", "Varnel").remove("FakeAudioFiles");
    const std::string fileOutput = "Audio::Fake::ToFile - Varnel Output.wav";
    // The identifier carries only the file name, while the words shown to the user carry the full
    // path.
    const std::string words = ("File output: " + home.filePath("Varnel Output.wav")).toStdString();
    HostRig rig;
    // Uses the scripted backends except for the file output, which comes from the real enumerator.
    // The lambda reads rig.host at each call, so it serves the host that exists after a restart as
    // well.
    const auto start = [&rig] {
        qelDeviceBackends backends = scriptedBackends(rig.hw);
        backends.fakeFile = [](qelDeviceManager* m) { return new FakeDeviceEnumerator(m); };
        rig.host->initDevices(backends);
    };
    start();
    EXPECT_EQ(rig.entries(kDevices), std::vector<std::string>{fileOutput});
    // The list has one entry but no selection. This differs from a start with a sound card, where
    // an entry is selected and opened without being asked for.
    EXPECT_EQ(rig.list(kDevices)->currentIdx(), -1) << "nothing chosen";
    EXPECT_EQ(rig.host->currentAudioDevice(), nullptr) << "no file is written where the user did not ask";
    EXPECT_EQ(rig.entries(kNames), std::vector<std::string>{words});
    EXPECT_EQ(rig.text(kNotice),
              "No sound card was found on this computer. Choose the file output to play into a file: it is written "
              "while the song plays or records.");

    rig.select(kDevices, fileOutput);
    // The cast checks that the real file device was opened, and gives access to its path.
    auto* file = dynamic_cast<FakeAudioToFileDevice*>(rig.host->currentAudioDevice());
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->isRunning());
    EXPECT_EQ(file->filePath(), home.filePath("Varnel Output.wav"));

    // Chosen once, it is the user's output at the next start too. (The
    // file output's thread calls the client: it stops before the client
    // goes.)
    rig.host->stopAudio();
    rig.restart();
    // Nothing is selected after this start: the device can be open only because the stored choice
    // names it, which lifts the rule that the file output waits for the user.
    start();
    EXPECT_NE(dynamic_cast<FakeAudioToFileDevice*>(rig.host->currentAudioDevice()), nullptr);
    EXPECT_EQ(rig.current(kDevices), fileOutput);

    // A sound card plugged in: no notice, each output in words; the user's
    // choice stays.
    rig.hw.devices = devices({"Audio::Default", "Audio::ASIO::Beta"});
    rig.host->updateDevices();
    EXPECT_EQ(rig.text(kNotice), "");
    // The names stand in the same order as the identifiers in the device list: the default, then
    // "Audio::ASIO::Beta", then "Audio::Fake::...", since A sorts before F. Code that pairs the
    // two lists by index depends on this.
    EXPECT_EQ(rig.entries(kNames), (std::vector<std::string>{"System default output", "Beta", words}));
    EXPECT_EQ(rig.current(kDevices), fileOutput);
    EXPECT_EQ(rig.current(kNames), words);
    // The test ends here and takes the client with it, so the writing thread has to be stopped
    // first once more.
    rig.host->stopAudio();
}

// Two starts in a fresh home with the file output chosen at the first, a
// music folder made between them: both runs play into one file, in one
// place, the one the user chose.
TEST(HostDevices, TheFileOutputChosenInAFreshHomeStaysInItsPlaceWhenAMusicFolderAppears)
{
    varnel::test::TempDir home;
    const varnel::test::OwnHomeFolder own(home.path());
    QSettings("Qel Sound Labs", "Varnel").remove("FakeAudioFiles");
    const std::string fileOutput = "Audio::Fake::ToFile - Varnel Output.wav";
    const QString chosen = home.filePath("Varnel Output.wav");
    const QString elsewhere = home.filePath("Music/Varnel Output.wav");
    // The folder for the configuration has to exist beforehand: the host does not create a missing
    // one and would then save nothing, so the choice would be lost at the restart.
    QDir(home.path()).mkpath("user");
    HostRig rig(home.filePath("user"));
    const auto start = [&rig] {
        qelDeviceBackends backends = scriptedBackends(rig.hw);
        backends.fakeFile = [](qelDeviceManager* m) { return new FakeDeviceEnumerator(m); };
        rig.host->initDevices(backends);
    };
    // Every block the test client renders is kept: the file grows while the
    // device runs.
    const auto plays = [&](qint64 beyond) {
        // Polls for at most 2000 times 10 ms, about 20 seconds, and stops as soon as the file has
        // grown. A new QFileInfo is made each time because an existing one may answer with the
        // size it has cached.
        for (int i = 0; i < 2000 && QFileInfo(chosen).size() <= beyond; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return QFileInfo(chosen).size() > beyond;
    };

    start();
    rig.select(kDevices, fileOutput);
    ASSERT_TRUE(plays(58)) << "the first run plays into " << chosen.toStdString();
    // Ends the first recording before the restart, so that no thread still writes to the file when
    // the second run begins.
    rig.host->stopAudio();

    // The folder appears only now, so the first run could not have used it. The second run could,
    // if it picked the place afresh instead of keeping the stored one.
    QDir(home.path()).mkpath("Music");
    rig.restart();
    start();
    auto* file = dynamic_cast<FakeAudioToFileDevice*>(rig.host->currentAudioDevice());
    ASSERT_NE(file, nullptr) << "the choice holds at the next start";
    EXPECT_EQ(file->filePath(), chosen);
    EXPECT_EQ(rig.entries(kNames), std::vector<std::string>{("File output: " + chosen).toStdString()});
    // The second run begins a new recording in the same file.
    const QDateTime firstRun = QFileInfo(chosen).lastModified();
    // The size alone cannot show that the second run writes, because the first run already left
    // more than 58 bytes. A changed modification time does, so this waits for it, again for about
    // 20 seconds at most, before the size is checked.
    for (int i = 0; i < 2000 && QFileInfo(chosen).lastModified() == firstRun; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(plays(58));
    rig.host->stopAudio();
    EXPECT_FALSE(QFileInfo::exists(elsewhere)) << "a second file where the user would not look";
}

TEST(HostDevices, OutputWordsNameTheDefaultsEndpointAndDropTheIdentifiersPrefix)
{
    // For the default device the words are fixed, and the name of the endpoint behind it follows
    // in parentheses.
    EXPECT_EQ(qelDeviceNames::outputWords("Audio::Default", "Audio::Default", "Speakers (USB Audio)", ""),
              "System default output (Speakers (USB Audio))");
    // For any other device the words are what follows the prefix of the first argument:
    // "Audio::WASAPI::Quillbox" gives "Quillbox". The long identifier in the other two arguments
    // must not show up.
    EXPECT_EQ(qelDeviceNames::outputWords("Audio::WASAPI::Quillbox", "Audio::WASAPI::K-Sonic&DEVICEID&USB&1234:5678",
                                          "Audio::WASAPI::K-Sonic&DEVICEID&USB&1234:5678", ""),
              "Quillbox");
    // Words supplied for the file output are used as they are, in place of anything derived from
    // the identifier.
    EXPECT_EQ(qelDeviceNames::outputWords("Audio::Fake::ToFile - a.wav", "Audio::Fake::ToFile - a.wav", "",
                                          "File output: /a.wav"),
              "File output: /a.wav");
}

TEST(HostDevices, TheSameDeviceBackAfterARestartIsChosenAgain)
{
    HostRig rig;
    rig.hw.devices = devices({"Audio::Default", "Audio::ASIO::Beta"});
    rig.initDevices();
    rig.select(kDevices, "Audio::ASIO::Beta");
    rig.restart();
    // Started while the device was unplugged: the default plays, and the
    // choice is the default from now on.
    rig.hw.devices = devices({"Audio::Default"});
    rig.initDevices();
    EXPECT_EQ(rig.current()->name(), "Audio::Default");
    rig.restart();
    // Beta is back, but the run without it ended with the default selected and saved that. The
    // earlier choice is not remembered beyond this, so the default is expected to stay.
    rig.hw.devices = devices({"Audio::Default", "Audio::ASIO::Beta"});
    rig.initDevices();
    EXPECT_EQ(rig.current()->name(), "Audio::Default");
    rig.select(kDevices, "Audio::ASIO::Beta");
    rig.restart();
    // The same two devices are still plugged in; only the choice made just before the restart
    // differs from the previous start, and this time Beta comes back.
    rig.initDevices();
    EXPECT_EQ(rig.current()->name(), "Audio::ASIO::Beta");
}

TEST(HostDevices, ChoosingTheSelectedEntryAgainOpensNothing)
{
    HostRig rig;
    rig.hw.devices = devices({"Audio::Default", "Audio::ASIO::Beta"});
    rig.initDevices();
    // The start itself opens the default, so the log is cleared to leave only what the repeated
    // choice does.
    rig.hw.log = DeviceLog();
    rig.select(kDevices, "Audio::Default");
    EXPECT_TRUE(rig.hw.log.opened.empty());
    EXPECT_TRUE(rig.hw.log.started.empty());
}

TEST(HostDevices, FormatListsFollowTheDeviceAndApplyTheUsersChoice)
{
    HostRig rig;
    DeviceSpec d = device("Audio::ASIO::Beta");
    d.rates = {44100, 48000, 96000};
    d.sizes = {128, 512, 2048};
    rig.hw.devices = {d};
    rig.initDevices();
    EXPECT_EQ(rig.entries(kRates), (std::vector<std::string>{"44100", "48000", "96000"}));
    EXPECT_EQ(rig.entries(kSizes), (std::vector<std::string>{"128", "512", "2048"}));
    EXPECT_EQ(rig.current(kRates), "44100");
    // The device's own size is selected, not the first of the list: 512 is the second of three
    // entries.
    EXPECT_EQ(rig.current(kSizes), "512");

    rig.hw.log = DeviceLog();
    rig.select(kSizes, "512"); // the device's own size: still set
    rig.select(kRates, "44100"); // the device's own rate: left alone
    // The two lists differ here: choosing the current size reaches the device once, while choosing
    // the current rate does not reach it at all.
    EXPECT_EQ(rig.hw.log.bufferSizesSet, std::vector<int>{512});
    EXPECT_TRUE(rig.hw.log.sampleRatesSet.empty());
    rig.select(kRates, "96000");
    rig.select(kSizes, "2048");
    EXPECT_EQ(rig.current()->sampleRate(), 96000);
    EXPECT_EQ(rig.current()->bufferSize(), 2048);

    // A format change the device reports is read back at the next poll.
    rig.current()->formatChanged = true;
    // Changes the rate on the device behind the host's back, so the list still stands at 96000
    // until the poll reads the device again.
    rig.current()->setSampleRate(48000);
    rig.host->pollDeviceChanges();
    EXPECT_EQ(rig.current(kRates), "48000");
}

TEST(HostDevices, ADeviceThatCannotBeOpenedLeavesEmptyListsAndNoDevice)
{
    HostRig rig;
    rig.hw.devices = devices({"Audio::ASIO::Beta", "Audio::ASIO::Broken"});
    // The index refers to the hardware's order set in the line above, where the second device is
    // Broken. Beta sorts first and still opens, so the start succeeds and the failure comes only
    // from the choice below.
    rig.hw.devices[1].opens = false;
    rig.initDevices();
    ASSERT_NE(rig.current(), nullptr);
    rig.select(kDevices, "Audio::ASIO::Broken");
    // The host does not return to Beta, which was running before: a failed choice leaves no device
    // open.
    EXPECT_EQ(rig.current(), nullptr);
    // Unlike a rescan that finds no devices, which leaves the format lists as they were, a failed
    // opening empties them.
    EXPECT_EQ(rig.list(kRates)->numStrings(), 0);
    EXPECT_EQ(rig.list(kSizes)->numStrings(), 0);
    EXPECT_EQ(rig.list(kInputs)->numStrings(), 0);
}

// Whatever stops the audio and leaves no device running (the host's stop,
// a rescan, a chosen device that will not open) tells the client, whose
// engines then stop waiting for blocks; a device that takes over from
// another does not.
TEST(HostDevices, TheClientHearsOfEveryStopThatLeavesNoDeviceRunning)
{
    HostRig rig;
    rig.hw.devices = devices({"Audio::ASIO::Beta", "Audio::ASIO::Gamma", "Audio::ASIO::Broken"});
    rig.hw.devices[2].opens = false;
    rig.initDevices();
    // The checks count from here, so stops reported during the start itself do not matter.
    const int afterStart = rig.client->audioStops;
    rig.select(kDevices, "Audio::ASIO::Gamma");
    EXPECT_EQ(rig.client->audioStops, afterStart) << "another device took over";
    rig.host->stopAudio();
    EXPECT_EQ(rig.client->audioStops, afterStart + 1);
    ASSERT_TRUE(rig.host->startAudio());
    // Gamma is still plugged in and is opened again, yet the stop counts, because for a moment no
    // device was running.
    rig.host->updateDevices();
    EXPECT_EQ(rig.client->audioStops, afterStart + 2) << "the rescan stopped the device before it opened it again";
    rig.select(kDevices, "Audio::ASIO::Broken");
    EXPECT_EQ(rig.current(), nullptr);
    // Going from Gamma to a device that will not open adds one stop, not two: after stopAudio and
    // the rescan this is the third since the baseline.
    EXPECT_EQ(rig.client->audioStops, afterStart + 3);
}

struct WarningCase
{
    const char* name;
    std::string output;
    std::vector<std::string> inputs;
    std::string inputError;
    std::string expected; // a prefix of the warning; "" for none
};

class HostInputWarning : public ::testing::TestWithParam<WarningCase>
{
};

TEST_P(HostInputWarning, TellsWhetherInputAndOutputBelongTogether)
{
    const WarningCase& c = GetParam();
    HostRig rig;
    DeviceSpec d = device(c.output);
    // The device has input channels in every case, so NoInputs differs from the others by its
    // empty list of input names.
    d.inputs = 2;
    d.inputNames = c.inputs;
    d.inputError = c.inputError;
    rig.hw.devices = {d};
    rig.initDevices();
    const std::string warning = rig.text(kWarning);
    if (c.expected.empty())
        EXPECT_EQ(warning, "");
    else
        EXPECT_EQ(warning.substr(0, c.expected.size()), c.expected) << warning;
    // Without input names nothing needs to have been set, and back() on an empty log would be
    // undefined.
    if (!c.inputs.empty()) {
        EXPECT_EQ(rig.entries(kInputs), c.inputs);
        EXPECT_EQ(rig.hw.log.inputsSet.back(), c.inputs.front());
    }
}

// The first two cases share the input and differ only in the output's parentheses, so the names
// alone decide. The two with an error text use matching names, so their warnings must come from
// the error the device reports, and each error leads to its own text.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostInputWarning,
    ::testing::Values(
        WarningCase{"SameDevice", "Audio::ASIO::Speakers (USB Audio Device)",
                    {"Audio::In::ASIO::Microphone (USB Audio Device)"}, "", ""},
        WarningCase{"OtherDevice", "Audio::ASIO::Speakers (HD Audio)",
                    {"Audio::In::ASIO::Microphone (USB Audio Device)"}, "",
                    "Choosing different audio devices for input and output might cause problems"},
        WarningCase{"BufferSizesDiffer", "Audio::ASIO::Speakers (USB Audio Device)",
                    {"Audio::In::ASIO::Microphone (USB Audio Device)"},
                    "Unable to set required buffer size for input channel.",
                    "Audio input disabled.<BR>The selected input and output devices are incompatible."},
        WarningCase{"FormatsDiffer", "Audio::ASIO::Speakers (USB Audio Device)",
                    {"Audio::In::ASIO::Microphone (USB Audio Device)"}, "Unsupported format",
                    "Audio input disabled.<BR>Your system is using different bit depth or sample rates"},
        WarningCase{"NoInputs", "Audio::ASIO::Speakers (USB Audio Device)", {}, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostDevices, TheInputListKeepsTheChoiceAndPutsTheDefaultFirst)
{
    HostRig rig;
    DeviceSpec d = device("Audio::ASIO::Card");
    d.inputs = 2;
    // The order is deliberately unsorted: the expected list puts "Default" first and then "Line"
    // before "Mic".
    d.inputNames = {"Mic", "Default", "Line"};
    rig.hw.devices = {d};
    rig.initDevices();
    EXPECT_EQ(rig.entries(kInputs), (std::vector<std::string>{"Default", "Line", "Mic"}));
    rig.select(kInputs, "Mic");
    EXPECT_EQ(rig.hw.log.inputsSet.back(), "Mic");
    rig.host->updateDevices();
    EXPECT_EQ(rig.current(kInputs), "Mic");
    // The reopened device must be given the chosen input again. Had the rescan gone back to the
    // first entry, the last input set would be "Default".
    EXPECT_EQ(rig.hw.log.inputsSet.back(), "Mic");
}

struct SameDeviceCase
{
    const char* output;
    const char* input;
    bool same;
};

TEST(HostDevices, SameDeviceTest)
{
    // A text in parentheses on both sides is compared, so the two "USB Audio Device" names match.
    // With "&" the part after it counts, and mixing the two forms never matches here. Names
    // without either must be equal as a whole. The group "realname" does not identify a device:
    // there the text before it has to agree, so "Card" and "Other" differ.
    const SameDeviceCase cases[] = {
        {"Speakers (USB Audio Device)", "Microphone (USB Audio Device)", true},
        {"Speakers (HD Audio)", "Microphone (USB Audio Device)", false},
        {"Line 1 & Card", "Mic & Card", true},
        {"Line 1 & Card", "Mic & Other", false},
        {"Line 1 & Card", "Mic (Card)", false},
        {"Speakers", "Speakers", true},
        {"Speakers", "Microphone", false},
        {"Card (realname)", "Card (realname)", true},
        {"Card (realname)", "Other (realname)", false},
        {"Card (realname)", "Card (other)", false},
        {"Card (open", "Card (shut", true},   // no ")": the texts before "(" decide
        {"Card )x(", "Card )x(y", true},      // ")" before "(": no group either
        {"Speakers (USB)", "Speakers", false},
    };
    for (const SameDeviceCase& c : cases)
        EXPECT_EQ(qelDeviceNames::isSameDevice(c.output, c.input), c.same) << c.output << " / " << c.input;
}

TEST(HostDevices, DefaultFirstOrder)
{
    std::vector<std::string> names{"b", "Default", "B", "Audio::Default", "a", "A"};
    std::sort(names.begin(), names.end(), &qelDeviceNames::defaultFirstLess);
    ASSERT_EQ(names.size(), 6u);
    // Both spellings count as the default and neither has to come first; std::sort keeps no order
    // among equal elements, so either result is accepted.
    EXPECT_TRUE((names[0] == "Default" || names[0] == "Audio::Default"));
    EXPECT_TRUE((names[1] == "Default" || names[1] == "Audio::Default"));
    // The remaining names are in byte order, with upper case before lower case: A, B, a, b rather
    // than A, a, B, b.
    EXPECT_EQ((std::vector<std::string>(names.begin() + 2, names.end())),
              (std::vector<std::string>{"A", "B", "a", "b"}));
}

TEST(HostDevices, DeviceQueriesReachTheClientAndTheIdentification)
{
    HostRig rig;
    rig.hw.devices = devices({"Audio::ASIO::Beta"});
    rig.initDevices();
    // The answer joins both arguments, which shows that the device and the property name arrive at
    // the client unchanged and in order.
    EXPECT_EQ(rig.host->scriptedDeviceProperty("Pad", "Layout"), "Pad/Layout");
    EXPECT_EQ(rig.client->controllersCreatedFor, 1u);
    // Not in the known-device list: no properties.
    EXPECT_EQ(rig.host->identifiedDeviceProperty("Audio::ASIO::Beta", "Icon", true), "");
    EXPECT_EQ(rig.host->identifiedDeviceProperty("Nothing", "Icon", false), "");
}

TEST(HostDevices, MidiPortsAreListedStartedAndPassedToTheClient)
{
    HostRig rig;
    rig.hw.devices = devices({"Audio::ASIO::Beta"});
    rig.hw.ports = {"Midi::In::Pad Box", "Midi::Out::Pad Box"};
    qel::refptr<Property> controller = rig.property("/Client/KeyboardControllerName");
    // Names the port that is about to be listed, so that the later "Default" shows the start has
    // reset the text even though a port of that name exists.
    controller->setState(StringTranslator::createInitialState("Pad Box", false), true);
    rig.initDevices();
    // Only the input port is listed, without its "Midi::In::" prefix; the output port of the same
    // name does not appear.
    EXPECT_EQ(rig.entries("/Host/MidiInDevices"), std::vector<std::string>{"Pad Box"});
    EXPECT_EQ(rig.text("/Client/KeyboardControllerName"), "Default");
    ASSERT_FALSE(rig.hw.midiInputs.empty());
    // Holds its own reference, so the port can still be asked for its state after the rescan has
    // dropped it from the host.
    qel::refptr<ScriptedMidiIn> port = rig.hw.midiInputs.back();
    EXPECT_TRUE(port->running);
    ASSERT_EQ(port->callback, static_cast<qelDeviceCallback*>(rig.host.get()));
    // Delivers the message from a second thread, since input need not arrive on the thread that
    // set up the host. The join makes sure the client has been called before its record is read.
    std::thread input([&] { port->callback->midiReceived(port.get(), 1, qelMidiMessage(0x90, 60, 100)); });
    input.join();
    EXPECT_EQ(rig.client->lastMidiDevice.load(), port.get());

    // A rescan stops the old ports before it lists the new ones.
    rig.hw.ports.clear();
    rig.host->updateDevices();
    EXPECT_FALSE(port->running);
    EXPECT_EQ(rig.list("/Host/MidiInDevices")->numStrings(), 0);
}

} // namespace hostDevicesTest
