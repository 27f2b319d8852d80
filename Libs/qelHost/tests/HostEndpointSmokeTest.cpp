// The endpoint backend on ALSA through the whole host: the host lists ALSA's
// "null" PCM among its endpoints, the user chooses it, the endpoint audio
// thread drives the host and the host drives the client for a second of
// audio. "null" swallows frames as fast as they come, so the second renders
// in far less than a second.
#include "HostTestSupport.h"

#include "qelDeviceManager/WASAPI/WASAPIDevice.h"
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"

#include "platform/endpointaudio/AlsaEndpointApi.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <condition_variable>
#include <mutex>

namespace hostEndpointSmokeTest {

using namespace hostTest;

/// Counts the frames it renders (a quiet tone) and the largest block.
class CountingClient : public qelClient
{
public:
    using qelClient::qelClient;

    void process(qelAudioDevice*, int32_t, float**, int32_t numOutputs, float** outputs, int32_t frames) override
    {
        for (int32_t ch = 0; ch < numOutputs; ++ch)
            for (int32_t i = 0; i < frames; ++i)
                outputs[ch][i] = (i % 64) < 32 ? 0.1f : -0.1f;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames += frames;
        m_changed.notify_all();
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>>) override {}
    void removeKeyboardControllers() override {}
    std::string scriptedDeviceProperty(std::string, std::string) override { return {}; }

    bool waitForFrames(int64_t frames)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_frames >= frames; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_frames = 0;
};

TEST(HostEndpointSmoke, ASecondOfAudioThroughTheNullPcm)
{
    using namespace endpointaudio;
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    AlsaEndpointApi({"null"}).enumerate(endpoints);
    ASSERT_FALSE(endpoints.empty());
    Result activated = Result::Unexpected;
    MixFormat format;
    auto probe = endpoints.back()->activate(activated);
    if (!probe || !succeeded(probe->getMixFormat(format)))
        GTEST_SKIP() << "ALSA's null PCM cannot be opened here";
    probe.reset();
    const std::string nullId = std::string("Audio::WASAPI::") + endpoints.back()->friendlyName();

    varnel::test::TempDir dir; // also holds the settings
    QSettings("Qel Sound Labs", "Varnel").setValue("FakeAudioFiles", QStringList{});
    qelHost host({{"UserDataDir", dir.path().toStdString()}});
    CountingClient client(&host);
    qelDeviceBackends backends;
    backends.wasapi = [](qelDeviceManager* manager) {
        return new WASAPIEnumerator(manager, std::make_shared<AlsaEndpointApi>(std::vector<std::string>{"null"}));
    };
    host.initDevices(backends);

    auto* devices =
        qobject_cast<StringListTranslator*>(host.stateMap()->property("/Host/AudioDevices")->translator());
    const int index = devices->indexOf(nullId.c_str());
    ASSERT_GE(index, 0) << nullId;
    devices->setCurrentIdx(index);
    auto* device = dynamic_cast<WASAPIAudioOutDevice*>(host.currentAudioDevice());
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(device->isRunning());
    EXPECT_TRUE(client.waitForFrames(device->sampleRate()));
    host.stopAudio();
    EXPECT_FALSE(device->isRunning());
}

} // namespace hostEndpointSmokeTest
