// The whole road without audio hardware: the host opens the fake file device
// the settings list, the device's thread drives the host, the host cuts each
// 4096-frame buffer into blocks for a client that renders a tone, and the WAV
// file the device wrote holds that tone, sample for sample, at the right
// length and level.
#include "HostTestSupport.h"

#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace hostEndToEndTest {

using namespace hostTest;
using deviceTestSupport::GatedPacer;
using deviceTestSupport::soxInfo;
using deviceTestSupport::soxSamples;

constexpr double kPi = 3.14159265358979323846;
constexpr double kToneHz = 1000.0;
constexpr double kLevel = 0.5;
constexpr int kRate = 44100;

/// A sine on both channels, continuous across blocks.
class ToneClient : public qelClient
{
public:
    using qelClient::qelClient;

    void process(qelAudioDevice*, int32_t, float**, int32_t numOutputs, float** outputs, int32_t frames) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (int32_t i = 0; i < frames; ++i) {
            const float v = float(kLevel * std::sin(2.0 * kPi * kToneHz * double(m_frame + i) / kRate));
            for (int32_t ch = 0; ch < numOutputs; ++ch)
                outputs[ch][i] = v;
        }
        m_frame += frames;
        m_largestBlock = std::max(m_largestBlock, frames);
        m_changed.notify_all();
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>>) override {}
    void removeKeyboardControllers() override {}
    std::string scriptedDeviceProperty(std::string, std::string) override { return {}; }

    /// While no device runs.
    void restart()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frame = 0;
        m_largestBlock = 0;
    }
    /// Whether `frames` were rendered within the hand-over deadline.
    [[nodiscard]] bool waitForFrames(int64_t frames)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return varnel::test::waitAtHandOver(m_changed, lock, [&] { return m_frame >= frames; });
    }
    int32_t largestBlock()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_largestBlock;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_frame = 0;
    int32_t m_largestBlock = 0;
};

TEST(HostEndToEnd, AToneRenderedThroughTheFakeDeviceLandsInItsFile)
{
    varnel::test::TempDir dir; // also holds the settings
    const QString wav = dir.filePath("out.wav");
    QSettings("Qel Sound Labs", "Varnel").setValue("FakeAudioFiles", QStringList{wav});
    constexpr int kBlocks = 3;
    constexpr int kBufferSize = 4096;
    {
        qelHost host({{"UserDataDir", dir.path().toStdString()}});
        ToneClient client(&host);
        host.initDevices();
        ASSERT_EQ(host.stateMap()->property("/Host/AudioDevices")->translator()->string(),
                  "Audio::Fake::ToFile - out.wav");
        auto* device = dynamic_cast<FakeAudioToFileDevice*>(host.currentAudioDevice());
        ASSERT_NE(device, nullptr);
        ASSERT_TRUE(device->isRunning());

        // Take the device off the clock, then choose its largest buffer: the
        // device starts a new recording in that size.
        host.stopAudio();
        auto pacer = std::make_unique<GatedPacer>();
        GatedPacer* gate = pacer.get();
        ASSERT_TRUE(device->setPacer(std::move(pacer)));
        client.restart();
        auto* sizes = qobject_cast<StringListTranslator*>(
            host.stateMap()->property("/Host/AudioDeviceBufferSizes")->translator());
        sizes->setCurrentIdx(sizes->indexOf("4096"));
        ASSERT_EQ(device->bufferSize(), kBufferSize);
        ASSERT_TRUE(device->isRunning());

        gate->grant(kBlocks);
        const bool rendered = client.waitForFrames(kBlocks * kBufferSize);
        host.stopAudio();
        ASSERT_TRUE(rendered);
        EXPECT_EQ(client.largestBlock(), 1024);
    }
    EXPECT_TRUE(QFile::exists(dir.filePath("DeviceConfiguration.xml")));

    EXPECT_EQ(soxInfo("-r", wav), "44100");
    EXPECT_EQ(soxInfo("-c", wav), "2");
    EXPECT_EQ(soxInfo("-s", wav), QString::number(kBlocks * kBufferSize));
    const std::vector<float> samples = soxSamples(wav);
    ASSERT_EQ(samples.size(), size_t(2 * kBlocks * kBufferSize));
    double peak = 0.0;
    for (size_t frame = 0; frame < samples.size() / 2; ++frame) {
        const double expected = kLevel * std::sin(2.0 * kPi * kToneHz * double(frame) / kRate);
        ASSERT_NEAR(samples[2 * frame], expected, 1e-6) << "frame " << frame;
        ASSERT_NEAR(samples[2 * frame + 1], expected, 1e-6) << "frame " << frame;
        peak = std::max(peak, std::fabs(double(samples[2 * frame])));
    }
    EXPECT_NEAR(peak, kLevel, 1e-3);
}

} // namespace hostEndToEndTest
