// The endpoint devices and their enumerator over scripted endpoints: the
// identifiers, the formats a device reads and offers, the rate fallbacks and
// their texts, the input an output imposes its format on, the audio thread's
// cycle (which output it serves, how input reaches the callback, how it
// recovers) and how the thread lets go of devices and ends.
#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/WASAPI/WASAPIDevice.h"
#include "qelDeviceManager/WASAPI/WASAPIEnumerator.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include "platform/endpointaudio/FakeEndpointApi.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/Gate.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QScopeGuard>
#include <QString>
#include <QtGlobal>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace wasapiDeviceTest {

using namespace endpointaudio;
using namespace std::chrono_literals;

/// One callback as the audio thread made it.
struct Block
{
    int frames = 0;
    int numInputs = 0;
    int numOutputs = 0;
    std::vector<std::vector<float>> inputs;
    /// The enumerator's completed cycles when the block was made.
    uint64_t cycle = 0;
};

/// Writes sample i of a block as (block number * 10000 + i) on channel 0
/// and its negative on channel 1, and records what it was given. `gate`, when
/// set, holds the audio thread inside the callback until opened.
class RecordingCallback : public qelDeviceCallback
{
public:
    void process(qelAudioDevice*, int32_t numInputs, float** inputs, int32_t numOutputs, float** outputs,
                 int32_t frames) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Block b;
        b.frames = frames;
        b.numInputs = numInputs;
        b.numOutputs = numOutputs;
        if (m_cycleSource)
            b.cycle = m_cycleSource->cycles();
        for (int ch = 0; ch < numInputs; ++ch)
            b.inputs.emplace_back(inputs[ch], inputs[ch] + frames);
        const float base = float(m_blocks.size()) * 10000.0f;
        for (int i = 0; i < frames; ++i) {
            outputs[0][i] = base + float(i);
            if (numOutputs > 1)
                outputs[1][i] = -(base + float(i));
        }
        m_blocks.push_back(std::move(b));
        m_inside = true;
        m_changed.notify_all();
        EXPECT_TRUE(varnel::test::waitAtHandOver(m_changed, lock, [this] { return !m_gateClosed; }))
            << "the audio thread was never let go";
        m_inside = false;
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}

    bool waitForBlocks(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_blocks.size() >= n; });
    }
    std::vector<Block> blocks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks.size();
    }
    void setCycleSource(const WASAPIEnumerator* enumerator)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cycleSource = enumerator;
    }
    void closeGate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateClosed = true;
    }
    void openGate()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateClosed = false;
        m_changed.notify_all();
    }
    bool inside()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_inside;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Block> m_blocks;
    bool m_gateClosed = false;
    bool m_inside = false;
    const WASAPIEnumerator* m_cycleSource = nullptr;
};

FakeEndpointSpec renderSpec(const std::string& name)
{
    FakeEndpointSpec s;
    s.friendlyName = name;
    s.flow = DataFlow::Render;
    return s;
}

FakeEndpointSpec captureSpec(const std::string& name)
{
    FakeEndpointSpec s = renderSpec(name);
    s.flow = DataFlow::Capture;
    return s;
}

class WASAPIFixture : public ::testing::Test
{
protected:
    qel::refptr<WASAPIEnumerator> makeEnumerator(std::chrono::milliseconds timeout = 60s)
    {
        qel::refptr<WASAPIEnumerator> e(new WASAPIEnumerator(nullptr, api, timeout));
        m_enumerator = e.get();
        return e;
    }
    template <class D>
    qel::refptr<D> open(WASAPIEnumerator& e, const std::string& id)
    {
        return qel::refptr<D>(dynamic_cast<D*>(e.createDevice(id)));
    }
    /// One period, then waits until the callback has seen `blocks` blocks
    /// and the audio thread has finished the cycle of the last (written the
    /// block), so that the next period finds that block played.
    bool tickUntil(RecordingCallback& cb, size_t blocks)
    {
        cb.setCycleSource(m_enumerator);
        api->tick();
        if (!cb.waitForBlocks(blocks))
            return false;
        const uint64_t cycle = cb.blocks().back().cycle;
        const auto deadline = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
        while (m_enumerator->cycles() <= cycle) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::shared_ptr<FakeEndpointApi> api = std::make_shared<FakeEndpointApi>();
    WASAPIEnumerator* m_enumerator = nullptr; // the last made
};

TEST(WASAPIIdentifiers, UsbSuffixFromTheAdapterIdentifier)
{
    struct Case
    {
        const char* adapterId;
        const char* suffix;
    };
    const Case cases[] = {
        {"\\\\?\\usb#vid_12ab&pid_0034&mi_00", "&DEVICEID&USB&12ab:0034"},
        {"usb#vid_0000&pid_0034", ""},       // no vendor
        {"USB#VID_12AB&PID_0034", ""},       // upper case is not recognised
        {"pci#ven_8086&dev_a348", ""},       // not USB
        {"usb#vid_12ab&pid_zz34", ""},       // unreadable product
        {"usb#vid_12AB&pid_00fF", "&DEVICEID&USB&12ab:00ff"},
        {"usb#vid_12", ""},                  // cut short
    };
    for (const Case& c : cases)
        EXPECT_EQ(WASAPIEnumerator::usbSuffix(c.adapterId), c.suffix) << c.adapterId;
}

TEST(WASAPIIdentifiers, ShortNameDropsTheAdapterInParentheses)
{
    EXPECT_EQ(WASAPIEnumerator::shortName("Speakers (USB Audio Device)", "USB Audio Device"), "Speakers");
    EXPECT_EQ(WASAPIEnumerator::shortName("USB Audio Device", "USB Audio Device"), "USB Audio Device");
    EXPECT_EQ(WASAPIEnumerator::shortName("Speakers", ""), "Speakers");
    EXPECT_EQ(WASAPIEnumerator::shortName("Speakers (Other)", "USB Audio Device"), "Speakers (Other)");
}

TEST_F(WASAPIFixture, ListsRenderEndpointsUnderTheDefaultAndCaptureEndpointsApart)
{
    FakeEndpointSpec usb = renderSpec("Speakers (USB Audio Device)");
    usb.adapterName = "USB Audio Device";
    usb.adapterId = "usb#vid_12ab&pid_0034";
    api->add(usb);
    FakeEndpointSpec mic = captureSpec("Mic (USB Audio Device)");
    mic.adapterId = "usb#vid_12ab&pid_0034";
    api->add(mic);
    FakeEndpointSpec broken = renderSpec("HDMI");
    broken.adapterIdResult = Result::NotFound; // only the suffix is lost
    api->add(broken);
    FakeEndpointSpec twin = renderSpec("Twin");
    twin.mixFormat.sampleRate = 44100;
    api->add(twin);
    twin.mixFormat.sampleRate = 96000;
    api->add(twin); // the later namesake wins

    auto e = makeEnumerator();
    const std::string usbId = "Audio::WASAPI::Speakers (USB Audio Device)&DEVICEID&USB&12ab:0034";
    EXPECT_EQ(e->deviceIds(),
              (std::vector<std::string>{"Audio::Default", "Audio::WASAPI::HDMI", usbId, "Audio::WASAPI::Twin"}));
    EXPECT_EQ(e->inputDeviceIds(),
              (std::vector<std::string>{"Audio::In::WASAPI::Mic (USB Audio Device)&DEVICEID&USB&12ab:0034"}));
    EXPECT_EQ(e->deviceDisplayName(usbId), "Speakers");
    EXPECT_EQ(e->deviceDisplayName("Audio::WASAPI::Gone"), "");
    auto twinDevice = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Twin");
    ASSERT_TRUE(twinDevice);
    EXPECT_EQ(twinDevice->sampleRate(), 96000);

    api->remove("Speakers (USB Audio Device)");
    api->remove("HDMI");
    api->remove("Twin");
    api->remove("Twin");
    EXPECT_TRUE(e->deviceIds().empty()) << "a capture endpoint alone offers no output, not even the default";
}

TEST_F(WASAPIFixture, OpensByIdentifierAndResolvesTheDefault)
{
    api->add(renderSpec("Speakers"));
    api->add(captureSpec("Mic"));
    auto e = makeEnumerator();
    EXPECT_EQ(e->createDevice("Audio::Default"), nullptr) << "no default endpoint";

    api->setDefault("Speakers");
    auto first = open<WASAPIAudioOutDevice>(*e, "Audio::Default");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name(), "Audio::WASAPI::Speakers");
    EXPECT_EQ(e->createDevice("Audio::Default"), first.get());
    EXPECT_EQ(e->createDevice("Audio::WASAPI::Speakers"), first.get());
    EXPECT_TRUE(open<WASAPIAudioInDevice>(*e, "Audio::In::WASAPI::Mic"));
    EXPECT_EQ(e->createDevice("Audio::ASIO::Speakers"), nullptr);
    EXPECT_EQ(e->createDevice("Audio::WASAPI::Unlisted"), nullptr);
    EXPECT_EQ(e->createDevice("Audio::Default2"), nullptr);
}

TEST_F(WASAPIFixture, ReadsFormatsAndOffersTheSizesTheEndpointAllows)
{
    FakeEndpointSpec out = renderSpec("Out"); // 48 kHz, periods 10 ms / 3 ms
    api->add(out);
    FakeEndpointSpec slow = renderSpec("Slow");
    slow.minimumPeriod = 500000; // 50 ms: more than 2048 frames at 48 kHz
    slow.defaultPeriod = 500000;
    api->add(slow);
    FakeEndpointSpec in = captureSpec("In");
    in.mixFormat = {1, 48000};
    in.exclusiveRates = {44100, 48000};
    in.sharedRates = {48000, 96000};
    api->add(in);

    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    EXPECT_EQ(o->name(), "Out");
    EXPECT_EQ(o->numOutputChannels(), 2);
    EXPECT_EQ(o->numInputChannels(), 0);
    EXPECT_EQ(o->sampleRates(), std::vector<int>{48000});
    EXPECT_EQ(o->bufferSizes(), (std::vector<int>{256, 480, 512, 1024, 2048}));
    EXPECT_EQ(o->bufferSize(), 480);
    EXPECT_EQ(open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Slow")->bufferSizes(), std::vector<int>{2400});

    auto i = open<WASAPIAudioInDevice>(*e, "Audio::In::WASAPI::In");
    EXPECT_EQ(i->numInputChannels(), 1);
    EXPECT_EQ(i->numOutputChannels(), 0);
    // Exclusive 44.1k and 48k, shared 96k; every other rate comes back as
    // the shared closest match, the mix rate.
    EXPECT_EQ(i->sampleRates(), (std::vector<int>{44100, 48000, 96000}));

    EXPECT_TRUE(o->setSampleRate(48000));
    EXPECT_FALSE(o->setSampleRate(44100));
    EXPECT_EQ(o->sampleRate(), 48000);
    EXPECT_FALSE(o->setBufferSize(100));
    EXPECT_TRUE(o->setBufferSize(1024));
    EXPECT_EQ(o->bufferSize(), 1024);
}

TEST_F(WASAPIFixture, RendersTheCallbackInterleavedIntoTheFirstRunningOutput)
{
    api->add(renderSpec("A"));
    api->add(renderSpec("B"));
    auto e = makeEnumerator();
    auto a = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::A");
    auto b = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::B");
    RecordingCallback cbA, cbB;
    ASSERT_TRUE(b->start(&cbB));
    ASSERT_TRUE(a->start(&cbA));
    EXPECT_TRUE(a->isRunning());
    EXPECT_TRUE(api->initializedExclusive("A"));
    ASSERT_TRUE(tickUntil(cbA, 1));
    ASSERT_TRUE(tickUntil(cbA, 2));
    b->stop(); // first: stopping A first would hand the thread to B
    a->stop();

    EXPECT_EQ(cbB.count(), 0u) << "only the first running output in identifier order is served";
    const std::vector<Block> blocks = cbA.blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].frames, 480);
    EXPECT_EQ(blocks[0].numOutputs, 2);
    EXPECT_EQ(blocks[0].numInputs, 0);
    const std::vector<float> rendered = api->rendered("A");
    ASSERT_EQ(rendered.size(), 2u * 2u * 480u);
    for (size_t frame = 0; frame < 960; ++frame) {
        const float expected = float(frame / 480) * 10000.0f + float(frame % 480);
        ASSERT_EQ(rendered[2 * frame], expected) << frame;
        ASSERT_EQ(rendered[2 * frame + 1], -expected) << frame;
    }
    EXPECT_TRUE(api->rendered("B").empty());
    EXPECT_EQ(api->runningClients("A"), 0);
}

TEST_F(WASAPIFixture, RateFallsBackFromExclusiveToSharedToTheMixRate)
{
    FakeEndpointSpec s = renderSpec("Out");
    s.exclusiveRates = {48000};
    s.sharedRates = {48000};
    api->add(s);
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;

    // Exclusive initialisation refused: shared takes over.
    api->update("Out", [](FakeEndpointSpec& spec) { spec.exclusiveInitialize = Result::ExclusiveModeNotAllowed; });
    ASSERT_TRUE(o->start(&cb));
    EXPECT_FALSE(api->initializedExclusive("Out"));
    o->stop();

    // The endpoint's mix rate moved to 44.1 kHz and it takes nothing else:
    // the device follows the mix rate and offers only that.
    api->update("Out", [](FakeEndpointSpec& spec) {
        spec.mixFormat.sampleRate = 44100;
        spec.exclusiveRates.clear();
        spec.sharedRates.clear();
    });
    ASSERT_TRUE(o->start(&cb));
    EXPECT_EQ(o->sampleRate(), 44100);
    EXPECT_EQ(o->sampleRates(), std::vector<int>{44100});
    EXPECT_EQ(api->initializedFormat("Out").sampleRate, 44100);
    o->stop();

    // Neither mode initialises: the start fails with the warning.
    varnel::test::MessageCapture log;
    api->update("Out", [](FakeEndpointSpec& spec) { spec.sharedInitialize = Result::DeviceInUse; });
    EXPECT_FALSE(o->start(&cb));
    EXPECT_FALSE(o->isRunning());
    EXPECT_TRUE(log.saw("AudioOut->start() _audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED) FAILED."));
    EXPECT_TRUE(log.saw("Error: AUDCLNT_E_DEVICE_IN_USE"));

    // No mix format: the start fails instead of using an unset format.
    api->update("Out", [](FakeEndpointSpec& spec) {
        spec.sharedInitialize = Result::Ok;
        spec.mixFormatFails = true;
    });
    EXPECT_FALSE(o->start(&cb));
}

TEST_F(WASAPIFixture, AnInputThatRefusesTheOutputsFormatIsDetachedWithTheReason)
{
    api->add(renderSpec("Out"));
    FakeEndpointSpec only44 = captureSpec("Mic44");
    only44.mixFormat.sampleRate = 44100;
    only44.exclusiveRates = {44100};
    only44.sharedRates = {44100};
    only44.sharedOffersClosest = false;
    api->add(only44);
    FakeEndpointSpec slow = captureSpec("SlowMic");
    slow.defaultPeriod = 200000; // 960 frames; 480 is not offered
    api->add(slow);
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;

    ASSERT_TRUE(o->setInputChannel("Audio::In::WASAPI::Mic44"));
    EXPECT_EQ(o->numInputChannels(), 2);
    ASSERT_TRUE(o->start(&cb));
    EXPECT_TRUE(o->isRunning());
    EXPECT_EQ(o->inputChannelError(), "Unable to set required sample rate for input channel.");
    EXPECT_EQ(o->numInputChannels(), 0);
    o->stop();

    ASSERT_TRUE(o->setInputChannel("Audio::In::WASAPI::SlowMic"));
    ASSERT_TRUE(o->start(&cb));
    EXPECT_EQ(o->inputChannelError(), "Unable to set required buffer size for input channel.");
    EXPECT_EQ(o->numInputChannels(), 0);
    o->stop();

    // An input that cannot start leaves the output running alone.
    ASSERT_TRUE(o->setInputChannel(1)); // SlowMic, in identifier order after Mic44
    ASSERT_TRUE(o->setBufferSize(1024));
    api->update("SlowMic", [](FakeEndpointSpec& spec) { spec.activationFails = true; });
    varnel::test::MessageCapture log;
    ASSERT_TRUE(o->start(&cb));
    EXPECT_EQ(o->inputChannelError(), "Failed to start device.");
    EXPECT_EQ(o->numInputChannels(), 0);
    EXPECT_TRUE(log.saw("AudioOut->start() _inputChannel->start() FAILED"));
    o->stop();
}

TEST_F(WASAPIFixture, InputStartFailuresNameWhereTheyFailed)
{
    struct Case
    {
        const char* what;
        std::function<void(FakeEndpointSpec&)> script;
        const char* warning;
    };
    const Case cases[] = {
        {"the shared closest match has another rate",
         [](FakeEndpointSpec& s) {
             s.exclusiveRates = {96000};
             s.exclusiveInitialize = Result::ExclusiveModeNotAllowed;
         },
         "AudioIn->start() sample rates do not match - exiting..."},
        {"shared initialisation refused",
         [](FakeEndpointSpec& s) {
             s.exclusiveRates = {96000};
             s.sharedRates = {96000};
             s.exclusiveInitialize = Result::ExclusiveModeNotAllowed;
             s.sharedInitialize = Result::DeviceInUse;
         },
         "AudioIn->start() _audioClient->Initialize(AUDCLNT_SHAREMODE_SHARED) FAILED."},
    };
    for (const Case& c : cases) {
        FakeEndpointSpec mic = captureSpec(c.what);
        c.script(mic);
        api->add(mic);
        auto e = makeEnumerator();
        auto i = open<WASAPIAudioInDevice>(*e, std::string("Audio::In::WASAPI::") + c.what);
        ASSERT_TRUE(i->setSampleRate(96000)) << c.what;
        RecordingCallback cb;
        varnel::test::MessageCapture log;
        EXPECT_FALSE(i->start(&cb)) << c.what;
        EXPECT_FALSE(i->isRunning()) << c.what;
        EXPECT_TRUE(log.saw(c.warning)) << c.what;
    }
}

TEST_F(WASAPIFixture, ARecoveryThatChangesTheAttachedInputsRateDoesNotBlockTheAudioThread)
{
    // A default period of 512 frames at 44.1 kHz (557 at 48 kHz) on both,
    // so that the input offers the output's size before and after.
    FakeEndpointSpec out = renderSpec("Out");
    out.defaultPeriod = 116100;
    api->add(out);
    FakeEndpointSpec mic = captureSpec("Mic");
    mic.defaultPeriod = 116100;
    mic.exclusiveRates = {44100, 48000};
    api->add(mic);
    // The test, not the clock, says when the wait for a period is overdue: a
    // late test thread cannot let a recovery at the old rate come first.
    api->setManualTimeOuts(true);
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;
    ASSERT_TRUE(o->setInputChannel("Audio::In::WASAPI::Mic"));
    ASSERT_TRUE(o->start(&cb));
    ASSERT_EQ(o->numInputChannels(), 2);
    // The output's endpoint moves to 44.1 kHz; the recovery on the audio
    // thread imposes that on the running input, which stops and starts it
    // there.
    api->update("Out", [](FakeEndpointSpec& s) { s.mixFormat.sampleRate = 44100; });
    api->timeOut("Out");
    const auto deadline = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
    bool changed = false;
    while (!changed && std::chrono::steady_clock::now() < deadline) {
        changed = o->takeFormatChanged();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(changed);
    o->stop();
    EXPECT_EQ(o->sampleRate(), 44100);
    EXPECT_EQ(o->bufferSize(), 512);
    EXPECT_EQ(o->inputChannelError(), "");
    ASSERT_EQ(o->numInputChannels(), 2);
    EXPECT_EQ(api->initializedFormat("Mic").sampleRate, 44100);
    EXPECT_EQ(api->runningClients("Mic"), 0);
}

TEST_F(WASAPIFixture, SetInputChannelByIndexKeepsOrDropsAtTheEnd)
{
    api->add(renderSpec("Out"));
    api->add(captureSpec("Mic"));
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    EXPECT_EQ(o->inputChannelNames(), std::vector<std::string>{"Audio::In::WASAPI::Mic"});
    ASSERT_TRUE(o->setInputChannel(0));
    EXPECT_FALSE(o->setInputChannel(1));
    EXPECT_EQ(o->numInputChannels(), 2) << "one past the end keeps the input";
    EXPECT_FALSE(o->setInputChannel(2));
    EXPECT_EQ(o->numInputChannels(), 0) << "further drops it";
    EXPECT_FALSE(o->setInputChannel("Audio::WASAPI::Out")) << "not an input";
    api->add(renderSpec("Other"));
    e->deviceIds();
    EXPECT_FALSE(o->setInputChannel("Audio::WASAPI::Other")) << "an output made for the question is let go";
}

TEST_F(WASAPIFixture, InputPacketsOfAnySizeReachTheCallbackInOrderWithoutLoss)
{
    api->add(renderSpec("Out"));
    FakeEndpointSpec mic = captureSpec("Mic");
    mic.packetFrames = 100; // the output asks for 480 per period
    api->add(mic);
    api->setSignalling("Mic", false); // the output must not wait for it
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;
    ASSERT_TRUE(o->setInputChannel("Audio::In::WASAPI::Mic"));
    ASSERT_TRUE(o->start(&cb));
    EXPECT_EQ(o->inputChannelError(), "");
    for (size_t n = 1; n <= 10; ++n)
        ASSERT_TRUE(tickUntil(cb, n));
    o->stop();
    EXPECT_FALSE(o->takeFormatChanged()) << "a silent input does not make the output recover";

    // 100 frames per tick: blocks 5 and 10 (from 1) find 480 frames waiting.
    const std::vector<Block> blocks = cb.blocks();
    std::vector<const Block*> withInput;
    for (const Block& b : blocks)
        if (b.numInputs > 0)
            withInput.push_back(&b);
    ASSERT_EQ(withInput.size(), 2u);
    EXPECT_EQ(blocks[4].numInputs, 2);
    EXPECT_EQ(blocks[9].numInputs, 2);
    // The capture stream counts samples, interleaved: frame k is (2k, 2k+1).
    for (size_t block = 0; block < 2; ++block)
        for (size_t i = 0; i < 480; ++i) {
            const float frame = float(block * 480 + i);
            ASSERT_EQ(withInput[block]->inputs[0][i], 2 * frame) << block << " " << i;
            ASSERT_EQ(withInput[block]->inputs[1][i], 2 * frame + 1) << block << " " << i;
        }
}

TEST_F(WASAPIFixture, AnInputWhoseStreamBreaksIsRestartedAloneAndTheOutputPlaysOn)
{
    api->add(renderSpec("Out"));
    api->add(captureSpec("Mic"));
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;
    ASSERT_TRUE(o->setInputChannel("Audio::In::WASAPI::Mic"));
    ASSERT_TRUE(o->start(&cb));
    ASSERT_TRUE(tickUntil(cb, 1));
    const int outStarts = api->startsSoFar("Out");
    const int micStarts = api->startsSoFar("Mic");
    api->failNextReads("Mic", 1);
    ASSERT_TRUE(tickUntil(cb, 2));
    ASSERT_TRUE(tickUntil(cb, 3));
    o->stop();

    EXPECT_EQ(api->startsSoFar("Mic"), micStarts + 1) << "the input's stream was started anew";
    EXPECT_EQ(api->startsSoFar("Out"), outStarts) << "the output was left alone";
    EXPECT_FALSE(o->takeFormatChanged());
    const std::vector<Block> blocks = cb.blocks();
    EXPECT_EQ(blocks[0].numInputs, 2);
    EXPECT_EQ(blocks[1].numInputs, 0) << "no input while it broke";
    EXPECT_EQ(blocks[2].numInputs, 2) << "input again after the restart";
}

TEST_F(WASAPIFixture, SilentPacketsArriveAsZeros)
{
    api->add(renderSpec("Out"));
    FakeEndpointSpec mic = captureSpec("Mic");
    mic.silentPackets = true;
    api->add(mic);
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;
    ASSERT_TRUE(o->setInputChannel("Audio::In::WASAPI::Mic"));
    ASSERT_TRUE(o->start(&cb));
    ASSERT_TRUE(tickUntil(cb, 1));
    o->stop();
    const Block b = cb.blocks().at(0);
    ASSERT_EQ(b.numInputs, 2);
    for (const auto& channel : b.inputs)
        for (float v : channel)
            ASSERT_EQ(v, 0.0f);
}

TEST_F(WASAPIFixture, AMisalignedExclusiveInputAdoptsTheAlignedSize)
{
    FakeEndpointSpec mic = captureSpec("Mic");
    mic.alignedFrames = 512;
    api->add(mic);
    auto e = makeEnumerator();
    auto i = open<WASAPIAudioInDevice>(*e, "Audio::In::WASAPI::Mic");
    RecordingCallback cb;
    ASSERT_TRUE(i->start(&cb));
    EXPECT_EQ(i->bufferSize(), 512);
    EXPECT_EQ(api->initializedFrames("Mic"), 512u);
    EXPECT_TRUE(api->initializedExclusive("Mic"));
    // An input alone is never served: no callback however many periods pass.
    api->tick();
    api->tick();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cb.count(), 0u);
    i->stop();
}

TEST_F(WASAPIFixture, ASilentOutputIsRecoveredAndReportsAFormatChange)
{
    // A card that serves one stream at a time: the recovery must let go of
    // its stream before it asks the card for its formats again.
    FakeEndpointSpec out = renderSpec("Out");
    out.oneStreamAtATime = true;
    api->add(out);
    // The test says when the wait is overdue, once: time-outs by the clock
    // would recover the output again and again while the test looks at it
    // and ticks.
    api->setManualTimeOuts(true);
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    ASSERT_TRUE(o->setBufferSize(1024));
    RecordingCallback cb;
    ASSERT_TRUE(o->start(&cb));
    // No period passes: the wait times out and the output is re-initialised
    // from the endpoint, back at its default size.
    api->timeOut("Out");
    const auto deadline = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
    bool changed = false;
    while (!changed && std::chrono::steady_clock::now() < deadline) {
        changed = o->takeFormatChanged();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(changed);
    EXPECT_TRUE(o->isRunning());
    EXPECT_EQ(o->bufferSize(), 480);
    EXPECT_EQ(api->runningClients("Out"), 1);
    ASSERT_TRUE(tickUntil(cb, 1)) << "it plays on after the recovery";
    o->stop();
    EXPECT_EQ(api->runningClients("Out"), 0);
}

TEST_F(WASAPIFixture, AnOutputThatVanishesWhilePlayingIsRetriedAndStopsCleanly)
{
    api->add(renderSpec("Out"));
    // The test, not the clock, says when a wait for a period is overdue: a
    // late test thread cannot let a time-out recover the output before it
    // vanished. Once its client is gone, the retries come every 20 ms.
    api->setManualTimeOuts(true);
    auto e = makeEnumerator(20ms);
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;
    ASSERT_TRUE(o->start(&cb));
    ASSERT_TRUE(tickUntil(cb, 1));
    varnel::test::MessageCapture log;
    api->remove("Out");
    api->timeOut("Out");
    const auto deadline = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
    while (log.matching({"AUDCLNT_E_DEVICE_INVALIDATED"}).size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_GE(log.matching({"Error: AUDCLNT_E_DEVICE_INVALIDATED"}).size(), 2) << "tried again after the first failure";
    EXPECT_FALSE(o->takeFormatChanged()) << "a failed re-initialisation reports no new format";
    o->stop();
    EXPECT_FALSE(o->isRunning());
    EXPECT_EQ(cb.count(), 1u);
    EXPECT_TRUE(e->deviceIds().empty());
}

/// Counts the allocations the audio thread makes between one callback and
/// the next, from its first callback on, into fixed storage.
class AllocationWindows : public qelDeviceCallback
{
public:
    static constexpr int MaxBlocks = 16;

    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override
    {
        const int n = m_blocks.load(std::memory_order_relaxed);
        if (m_counter && n < MaxBlocks)
            m_windows[size_t(n)] = m_counter->count() + m_counter->frees();
        m_counter.reset(); // on this thread, where it counts
        if (!m_finish.load(std::memory_order_acquire))
            m_counter.emplace();
        m_blocks.store(n + 1, std::memory_order_release);
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}

    int blocks() const { return m_blocks.load(std::memory_order_acquire); }
    /// Allocations and frees between callback `block` - 1 and `block`.
    long window(int block) const { return m_windows[size_t(block)]; }
    /// The next callback ends the count.
    void finish() { m_finish.store(true, std::memory_order_release); }

private:
    std::optional<varnel::test::CountAllocations> m_counter;
    std::array<long, MaxBlocks> m_windows{};
    std::atomic<int> m_blocks{0};
    std::atomic<bool> m_finish{false};
};

// The enumerator's audio thread allocates and logs when it re-initialises
// an output whose wait timed out (a recovery reads the endpoint anew). That
// happens only in a cycle that renders nothing, the stream being broken
// then; the cycles that render blocks, before and after it, allocate
// nothing.
TEST_F(WASAPIFixture, OnlyARecoveryCycleAllocatesAndItRendersNoBlock)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    FakeEndpointSpec out = renderSpec("Out");
    out.renderReserve = 1 << 16;
    api->add(out);
    api->setManualTimeOuts(true);
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    AllocationWindows cb;
    ASSERT_TRUE(o->start(&cb));
    const auto tickUntilBlocks = [&](int n) {
        const auto deadline = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
        while (cb.blocks() < n && std::chrono::steady_clock::now() < deadline) {
            api->tick();
            std::this_thread::sleep_for(1ms);
        }
        return cb.blocks() >= n;
    };
    ASSERT_TRUE(tickUntilBlocks(4));
    const int beforeRecovery = cb.blocks();
    varnel::test::MessageCapture quiet;
    api->timeOut("Out");
    const auto deadline = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
    while (!o->takeFormatChanged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(cb.blocks(), beforeRecovery) << "the recovery cycle rendered a block";
    ASSERT_TRUE(tickUntilBlocks(beforeRecovery + 3));
    cb.finish();
    ASSERT_TRUE(tickUntilBlocks(beforeRecovery + 4));
    o->stop();

    // Block 1 grew the buffers. Between blocks 2 and 3, and from the second
    // block after the recovery on, nothing; the window with the recovery
    // in it allocated.
    for (int b = 2; b < beforeRecovery; ++b)
        EXPECT_EQ(cb.window(b), 0) << "before the recovery, window " << b;
    EXPECT_GT(cb.window(beforeRecovery), 0) << "the recovery";
    for (int b = beforeRecovery + 1; b < beforeRecovery + 3; ++b)
        EXPECT_EQ(cb.window(b), 0) << "after the recovery, window " << b;
}

TEST_F(WASAPIFixture, StopWaitsForTheCallbackUnderWayAndNoneFollows)
{
    api->add(renderSpec("Out"));
    auto e = makeEnumerator();
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;
    ASSERT_TRUE(o->start(&cb));
    cb.closeGate();
    // A check that fails lets the audio thread go and stops the output.
    const auto letGo = qScopeGuard([&] {
        cb.openGate();
        o->stop();
    });
    api->tick();
    ASSERT_TRUE(cb.waitForBlocks(1)); // the audio thread is now held inside the callback
    ASSERT_TRUE(cb.inside());

    auto stopped = std::async(std::launch::async, [&] { o->stop(); });
    // The block is let go only once the stop has begun (the output says it
    // no longer runs): before that, nothing tells it not to play the block.
    EXPECT_TRUE(varnel::test::spinUntil([&] { return !o->isRunning(); })) << "the stop never began";
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "stop returned under a running callback";
    cb.openGate();
    ASSERT_EQ(stopped.wait_for(varnel::test::kHandOverLimit), std::future_status::ready);
    EXPECT_FALSE(cb.inside());
    api->tick();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cb.count(), 1u);
    EXPECT_TRUE(api->rendered("Out").empty()) << "a stopped output takes no block, not even the one under way";
}

TEST_F(WASAPIFixture, DestructionEndsTheThreadWithinTheCycleAndDetachesDevices)
{
    api->add(renderSpec("Out"));
    auto e = makeEnumerator(60s); // a cycle that waited out its time would hang the test
    auto o = open<WASAPIAudioOutDevice>(*e, "Audio::WASAPI::Out");
    RecordingCallback cb;
    ASSERT_TRUE(o->start(&cb));
    ASSERT_TRUE(tickUntil(cb, 1));
    const auto deadline = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
    while (e->scheduling() == WASAPIEnumerator::Scheduling::NotAsked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_NE(e->scheduling(), WASAPIEnumerator::Scheduling::NotAsked) << "real-time asked for, granted or not";

    // Its thread waits out no cycle: the destruction returns long before
    // the minute is up (should it wait, the test fails at the hand-over
    // deadline and the minute then ends the wait).
    EXPECT_TRUE(varnel::test::returnsWhileHeld([&] { e.reset(); }, [] {})) << "the destruction waited out the cycle";
    EXPECT_TRUE(o->inputChannelNames().empty());
    EXPECT_FALSE(o->setInputChannel(0));
    o->stop(); // no enumerator to wait for
    EXPECT_FALSE(o->isRunning());
}

} // namespace wasapiDeviceTest
