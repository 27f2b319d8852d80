// The event the audio thread sleeps on, and the ALSA backend on what every
// machine has: its device listing (possibly empty) and ALSA's "null" PCM,
// which swallows whatever it is given as fast as it is given.
#include "platform/endpointaudio/AlsaEndpointApi.h"

#include <gtest/gtest.h>

#include <thread>

namespace endpointAudioTest {

using namespace endpointaudio;
using namespace std::chrono_literals;

// Covers both sides of the event: a set made before the wait is kept, and one made during the wait
// ends it.
TEST(EndpointEvent, RemembersOneSetAndResetsOnWake)
{
    EndpointEvent event;
    // A zero timeout only polls, so this checks that a new event starts unset without slowing the
    // test.
    EXPECT_FALSE(event.wait(0ms));
    event.set();
    event.set();
    EXPECT_TRUE(event.wait(0ms));
    EXPECT_FALSE(event.wait(1ms)) << "auto-reset: two sets wake one wait";
    std::thread setter([&] { event.set(); });
    // The long timeout is only an upper bound for a busy machine; the wait returns as soon as the
    // other thread sets the event, or at once if it already has.
    EXPECT_TRUE(event.wait(5000ms));
    setter.join();
}

TEST(AlsaEndpointApi, ListsOnlyEndpointsItCanNameAndTheExtraOnesLast)
{
    AlsaEndpointApi api({"null"});
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    ASSERT_EQ(api.enumerate(endpoints), Result::Ok);
    ASSERT_FALSE(endpoints.empty());
    // The PCM named in the constructor is expected last, after whatever the machine lists, which
    // is why the tests below take back().
    EXPECT_EQ(endpoints.back()->flow(), DataFlow::Render);
    for (const auto& e : endpoints)
        EXPECT_FALSE(e->friendlyName().empty());
    std::shared_ptr<Endpoint> fallback;
    EXPECT_EQ(api.defaultRenderEndpoint(fallback), Result::Ok);
}

TEST(AlsaEndpointApi, PlaysPeriodsIntoTheNullDevice)
{
    AlsaEndpointApi api({"null"});
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    api.enumerate(endpoints);
    // Starts from a failure value, so the Ok expected below must have been written by activate().
    Result r = Result::Unexpected;
    std::unique_ptr<AudioClient> client = endpoints.back()->activate(r);
    ASSERT_EQ(r, Result::Ok);
    MixFormat format;
    if (!succeeded(client->getMixFormat(format)))
        GTEST_SKIP() << "ALSA's null PCM cannot be opened here";
    EXPECT_GT(format.channels, 0);
    EXPECT_GT(format.sampleRate, 0);
    int64_t defaultPeriod = 0, minimumPeriod = 0;
    ASSERT_EQ(client->getDevicePeriod(defaultPeriod, minimumPeriod), Result::Ok);
    EXPECT_GE(defaultPeriod, minimumPeriod);
    ASSERT_EQ(client->initialize(ShareMode::Shared, defaultPeriod, defaultPeriod, format), Result::Ok);
    // A second initialize must be refused and leave the first one in force, as the rest of the
    // test plays on it.
    EXPECT_EQ(client->initialize(ShareMode::Shared, defaultPeriod, defaultPeriod, format), Result::AlreadyInitialized);
    EndpointEvent event;
    ASSERT_EQ(client->setEventHandle(&event), Result::Ok);
    ASSERT_EQ(client->getService(DataFlow::Render), Result::Ok);
    EXPECT_EQ(client->getService(DataFlow::Capture), Result::WrongEndpointType);
    ASSERT_EQ(client->start(), Result::Ok);

    uint32_t bufferFrames = 0;
    ASSERT_EQ(client->getBufferSize(bufferFrames), Result::Ok);
    int64_t written = 0;
    // Aims at one second of audio, with a cap on cycles so that a stalled device fails the test
    // instead of hanging it. At 48000 Hz and 480 frames a cycle, 100 cycles are enough.
    for (int cycle = 0; cycle < 200 && written < format.sampleRate; ++cycle) {
        // A time-out is tolerated, since the padding read next decides whether there is room; only
        // Failed ends the test.
        ASSERT_NE(client->waitForPeriod(event, 1000ms), WaitOutcome::Failed);
        uint32_t padding = 0;
        ASSERT_EQ(client->getCurrentPadding(padding), Result::Ok);
        // Fills all the free space: a 960-frame buffer with 480 still queued takes 480 more.
        const uint32_t frames = bufferFrames - padding;
        if (frames == 0)
            continue;
        float* data = nullptr;
        ASSERT_EQ(client->getRenderBuffer(frames, &data), Result::Ok);
        std::fill(data, data + frames * uint32_t(format.channels), 0.25f);
        ASSERT_EQ(client->releaseRenderBuffer(frames), Result::Ok);
        written += frames;
    }
    EXPECT_GE(written, format.sampleRate);
    EXPECT_EQ(client->stop(), Result::Ok);
}

// The client is used without a look at r, so activate() has to return an object even for a name
// ALSA does not know. The failure is expected from the calls that need the device, and start()
// then reports that initialize never succeeded.
TEST(AlsaEndpointApi, AnUnknownPcmFailsToActivateCleanly)
{
    AlsaEndpointApi api({"no_such_pcm_here"});
    std::vector<std::shared_ptr<Endpoint>> endpoints;
    api.enumerate(endpoints);
    Result r = Result::Unexpected;
    std::unique_ptr<AudioClient> client = endpoints.back()->activate(r);
    MixFormat format;
    EXPECT_FALSE(succeeded(client->getMixFormat(format)));
    EXPECT_FALSE(succeeded(client->initialize(ShareMode::Shared, 100000, 100000, MixFormat{2, 48000})));
    EXPECT_EQ(client->start(), Result::NotInitialized);
}

} // namespace endpointAudioTest
