// The device configuration: what a run chose comes back after a restart
// (devices, formats, routing), states that describe only the running
// session start afresh, and a missing, foreign or broken file or a missing
// folder costs the saved choices but nothing else.
#include "HostTestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

namespace hostConfigurationTest {

using namespace hostTest;

const std::string kDevices = "/Host/AudioDevices";
const std::string kSizes = "/Host/AudioDeviceBufferSizes";
const std::string kRates = "/Host/AudioDeviceSampleRates";
const std::string kOut = "/Host/Routing/OutChannelRouting";
const std::string kIn = "/Host/Routing/InChannelRouting";
const std::string kStereo = "/Host/Routing/StereoInput";

DeviceSpec card(const std::string& id, int outputs)
{
    // Rates and sizes stay at the defaults of DeviceSpec; the tests below count on 44100 and 48000
    // being offered and on 44100 being the rate a card starts with.
    DeviceSpec d;
    d.id = id;
    d.outputs = outputs;
    return d;
}

TEST(HostConfiguration, ChoicesComeBackAfterARestartAndSessionStatesStartAfresh)
{
    HostRig rig;
    rig.hw.devices = {card("Audio::ASIO::Alpha", 2), card("Audio::ASIO::Beta", 6)};
    rig.initDevices();
    rig.select(kDevices, "Audio::ASIO::Beta");
    rig.select(kRates, "48000");
    rig.select(kSizes, "256");
    rig.select(kOut, "5/6");
    rig.setOn(kStereo, true);
    rig.property("/Host/TestProperty")->setState(TwoStateTranslator::createInitialState(false, true, "Off", "On"), true);
    // A text that must not survive: after the restart the warning is expected to be empty.
    rig.property("/Host/AudioInputWarning")->setState(StringTranslator::createInitialState("old warning", false), true);
    // Makes sure the third pair really was chosen; otherwise the checks after the restart would
    // prove nothing about restoring.
    ASSERT_EQ(rig.current(kOut), "5/6");

    rig.restart();
    EXPECT_TRUE(QFile::exists(rig.dir.filePath("DeviceConfiguration.xml")));
    // Restored before any device is opened.
    EXPECT_EQ(rig.current(kDevices), "Audio::ASIO::Beta");
    // The check comes before initDevices, so this choice can only stem from the file, not from a
    // list built for an open device.
    EXPECT_EQ(rig.current(kOut), "5/6");
    EXPECT_TRUE(rig.isOn(kStereo));
    EXPECT_TRUE(rig.isOn("/Host/ShowHomeDialogOnStartUp"));
    // What describes only the session that wrote the file starts afresh.
    EXPECT_TRUE(rig.isOn("/Host/TestProperty"));
    EXPECT_EQ(rig.text("/Host/AudioInputWarning"), "");
    EXPECT_EQ(rig.list("/Host/MidiInDevices")->numStrings(), 0);

    rig.hw.log = DeviceLog();
    rig.initDevices();
    ASSERT_NE(rig.current(), nullptr);
    EXPECT_EQ(rig.current()->name(), "Audio::ASIO::Beta");
    // A card starts at 44100 when nothing was chosen, so 48000 here shows that the stored rate was
    // applied to the device itself and not just shown in the list.
    EXPECT_EQ(rig.current()->sampleRate(), 48000);
    EXPECT_EQ(rig.current()->bufferSize(), 256);
    EXPECT_EQ(rig.current(kRates), "48000");
    EXPECT_EQ(rig.current(kSizes), "256");
    // Same device, same channel count: the routing choice holds.
    EXPECT_EQ(rig.entries(kOut), (std::vector<std::string>{"1/2", "3/4", "5/6"}));
    EXPECT_EQ(rig.current(kOut), "5/6");
    // The published index counts pairs from zero: "1/2" is 0, "3/4" is 1 and "5/6" is 2.
    EXPECT_EQ(rig.host->routing()->published().outIndex, 2);
}

TEST(HostConfiguration, ARestoredPairTheDeviceNoLongerHasFallsBackToTheFirst)
{
    HostRig rig;
    rig.hw.devices = {card("Audio::ASIO::Beta", 6)};
    rig.initDevices();
    rig.select(kOut, "5/6");
    rig.restart();
    // The card returns under the same name with four outputs instead of six. The restored "5/6" is
    // then missing from the rebuilt list, which ends at "3/4", and the first pair is taken rather
    // than the nearest one.
    rig.hw.devices = {card("Audio::ASIO::Beta", 4)};
    rig.initDevices();
    EXPECT_EQ(rig.entries(kOut), (std::vector<std::string>{"1/2", "3/4"}));
    EXPECT_EQ(rig.current(kOut), "1/2");
}

TEST(HostConfiguration, AStoredFormatTheDeviceDoesNotOfferLeavesTheDevicesOwn)
{
    HostRig rig;
    DeviceSpec wide = card("Audio::ASIO::Beta", 2);
    // 96000 is offered by this card only, so the choice stored below cannot be met by the default
    // card that replaces it.
    wide.rates = {44100, 96000};
    rig.hw.devices = {wide};
    rig.initDevices();
    rig.select(kRates, "96000");
    rig.restart();
    rig.hw.devices = {card("Audio::ASIO::Beta", 2)}; // now 44100 and 48000 only
    rig.initDevices();
    EXPECT_EQ(rig.current(kRates), "44100");
    EXPECT_EQ(rig.current()->sampleRate(), 44100);
}

struct BadFileCase
{
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    /// The file's bytes, made when the case runs; empty: no file at all.
    QByteArray (*contents)();
};

class HostConfigurationBadFile : public ::testing::TestWithParam<BadFileCase>
{
};

// Checks the state twice: right after construction, when only the file could have filled it, and
// after a start, which must still open a device.
TEST_P(HostConfigurationBadFile, RestoresNothingAndStartsFromTheInitialValues)
{
    varnel::test::TempDir folder;
    const QByteArray contents = GetParam().contents();
    // The file has to be in place before the rig is built, because the saved choices are read
    // during construction and not by initDevices.
    if (!contents.isEmpty())
        folder.writeFile("DeviceConfiguration.xml", contents);
    HostRig rig(folder.path());
    EXPECT_EQ(rig.list(kDevices)->numStrings(), 0);
    EXPECT_EQ(rig.list(kOut)->numStrings(), 0);
    EXPECT_FALSE(rig.isOn(kStereo));
    // The files made by savedFile store this switch as off, so finding it on shows that the
    // refused file had no influence.
    EXPECT_TRUE(rig.isOn("/Host/ShowHomeDialogOnStartUp"));
    rig.hw.devices = {card("Audio::ASIO::Alpha", 2)};
    rig.initDevices();
    EXPECT_EQ(rig.current(kDevices), "Audio::ASIO::Alpha");
}

// A file written by a run that chose "Audio::ASIO::Beta" and turned the home
// dialog off, under the revision given.
QByteArray savedFile(const char* rev)
{
    varnel::test::TempDir folder;
    {
        // The inner block ends the run before the file is read back: by the time the rig is
        // destroyed, the configuration has been written.
        HostRig rig(folder.path());
        rig.hw.devices = {card("Audio::ASIO::Alpha", 2), card("Audio::ASIO::Beta", 2)};
        rig.initDevices();
        rig.select(kDevices, "Audio::ASIO::Beta");
        rig.setOn("/Host/ShowHomeDialogOnStartUp", false);
    }
    QFile file(folder.filePath("DeviceConfiguration.xml"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll().replace("rev=\"1.4.1.0\"", QByteArray("rev=\"") + rev + "\"");
}

// Each file is wrong in one way. The two revision cases hold otherwise good contents, one older
// and one newer; NotXml breaks off inside a tag, and OtherRoot is well formed but has a different
// root element, both under the accepted revision.
INSTANTIATE_TEST_SUITE_P(
    Files, HostConfigurationBadFile,
    ::testing::Values(BadFileCase{"Missing", [] { return QByteArray(); }},
                      BadFileCase{"OlderRevision", [] { return savedFile("1.4.0.9"); }},
                      BadFileCase{"NewerRevision", [] { return savedFile("1.5.0.0"); }},
                      BadFileCase{"NotXml", [] { return QByteArray("<StateXML rev=\"1.4.1.0\"><subset name=\"Host\""); }},
                      BadFileCase{"OtherRoot", [] { return QByteArray("<Session rev=\"1.4.1.0\"/>"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostConfiguration, TheSameRevisionIsRestored)
{
    // The counterpart of the cases above: the file they alter is good.
    varnel::test::TempDir folder;
    // Replacing the revision by itself leaves the bytes as they were, so this goes through the
    // same helper as the refused files and differs from them only in the revision.
    folder.writeFile("DeviceConfiguration.xml", savedFile("1.4.1.0"));
    HostRig rig(folder.path());
    EXPECT_EQ(rig.current(kDevices), "Audio::ASIO::Beta");
    EXPECT_FALSE(rig.isOn("/Host/ShowHomeDialogOnStartUp"));
}

TEST(HostConfiguration, AMissingFolderIsReportedAndNothingIsWritten)
{
    varnel::test::TempDir parent;
    const QString missing = parent.filePath("gone");
    varnel::test::MessageCapture warnings;
    {
        // The rig lives in a block of its own so that the save at its end has happened before the
        // warnings are examined; the capture is declared outside to outlast it.
        HostRig rig(missing);
        rig.hw.devices = {card("Audio::ASIO::Alpha", 2)};
        rig.initDevices();
    }
    EXPECT_FALSE(QDir(missing).exists());
    // The source line is matched as any number, so edits to the host do not break the test. The
    // path is escaped because it may hold characters with a meaning in regular expressions.
    const QRegularExpression line("^qelHost \\( Line: \\d+ \\): Couldn't save configuration, folder \"" +
                                  QRegularExpression::escape(missing) + "\" does not exist!$");
    // Exactly one report is expected, so a second attempt to save that warns again would fail here
    // too.
    EXPECT_EQ(warnings.warnings().filter(line).size(), 1) << warnings.warnings().join("\n").toStdString();
}

TEST(HostConfiguration, SettingsAnswerWhatTheyWereGiven)
{
    qelHost host({{"UserDataDir", ""}, {"VexaContent", "/content"}});
    EXPECT_EQ(host.setting("VexaContent"), "/content");
    // A name that was not passed to the constructor answers with an empty text instead of failing.
    EXPECT_EQ(host.setting("KeyboardPersonalitiesPath"), "");
}

} // namespace hostConfigurationTest
