// The file output on a disk that fills, both ways (varnel::test::FullDisk:
// a small file system of the test's own, "No space left on device", and
// the file-size limit, "File too large"), driven by the host: the write
// that fails ends the recording, and the host's idle poll hands the
// device's sentence, with the file and the reason, to the client once, for
// the user; the file left reads as a WAV of what fitted.
#include "HostTestSupport.h"

#include "TestSupport/SmallFileSystem.h"
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include <chrono>
#include <thread>

namespace hostFileOutputFailureTest {

using deviceTestSupport::GatedPacer;
using deviceTestSupport::soxInfo;

/// Renders silence and keeps what the host told it of the device.
class TellingClient : public qelClient
{
public:
    using qelClient::qelClient;

    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override {}
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>>) override {}
    void removeKeyboardControllers() override {}
    std::string scriptedDeviceProperty(std::string, std::string) override { return {}; }
    void audioDeviceFailed(const std::string& message) override { told.push_back(message); }

    std::vector<std::string> told;
};

class HostFileOutput : public ::testing::TestWithParam<varnel::test::FullDiskWay>
{
};

TEST_P(HostFileOutput, AWriteThatFailsIsToldToTheClientOnceWithTheFileAndTheReason)
{
    varnel::test::FullDisk disk(GetParam());
    if (!disk.isValid())
        GTEST_SKIP() << disk.whyNot().toStdString();
    varnel::test::TempDir dir; // holds the settings
    const QString wav = disk.filePath("out.wav");
    QSettings("Qel Sound Labs", "Varnel").setValue("FakeAudioFiles", QStringList{wav});
    qelHost host({{"UserDataDir", dir.path().toStdString()}});
    TellingClient client(&host);
    host.initDevices();
    auto* device = dynamic_cast<FakeAudioToFileDevice*>(host.currentAudioDevice());
    ASSERT_NE(device, nullptr);
    // Off the clock: the blocks the test grants, 512 frames (4096 bytes)
    // each, room for two of them, the 58-byte header and a part of a third
    // (12 KiB: whole blocks of a disk that keeps files in 4 KiB blocks).
    host.stopAudio();
    // What the host's own start wrote goes first: on the small disk its
    // blocks would come free again when the restart empties the file.
    ASSERT_TRUE(!QFile::exists(wav) || QFile::remove(wav));
    auto pacer = std::make_unique<GatedPacer>();
    GatedPacer* gate = pacer.get();
    ASSERT_TRUE(device->setPacer(std::move(pacer)));
    {
        const auto full = disk.fill(3 * 4096);
        ASSERT_TRUE(full);
        ASSERT_TRUE(host.startAudio());
        gate->grant(6);
        // The idle timer's polls, for as long as a user would wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (client.told.empty() && std::chrono::steady_clock::now() < deadline) {
            host.pollDeviceChanges();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (int i = 0; i < 5; ++i)
            host.pollDeviceChanges();
        host.stopAudio();
    }
    ASSERT_EQ(client.told.size(), 1u);
    EXPECT_EQ(client.told[0], "The file output could not write " + wav.toStdString() + ": " +
                                  disk.reason().toStdString() + ". The recording ended there.");
    EXPECT_EQ(soxInfo("-s", wav), QString::number(2 * 512));
}

INSTANTIATE_TEST_SUITE_P(Ways, HostFileOutput,
                         ::testing::Values(varnel::test::FullDiskWay::FileSizeLimit,
                                           varnel::test::FullDiskWay::NoSpace),
                         [](const auto& info) { return std::string(varnel::test::FullDisk::nameOf(info.param)); });

} // namespace hostFileOutputFailureTest
