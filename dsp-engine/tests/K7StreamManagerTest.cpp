// The engine's channel order on devices of 1 to 8 channels, the buses and
// their fold-downs, device channels of their own for output buses, and the
// mixing helpers the buses use.
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/K7Surround.h"

#include "K7Base/k7Mix.h"

#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kBlock = 64;
constexpr float kC = 0.7071f;
constexpr float kLfe = 0.1f;

/// Device buffers of `channels` channels, filled with a marker so that the
/// manager's clearing shows.
struct Device
{
    explicit Device(int channels) : data(std::size_t(channels), std::vector<float>(kBlock, 9.0f))
    {
        for (auto& channel : data)
            pointers.push_back(channel.data());
    }
    std::vector<std::vector<float>> data;
    std::vector<float*> pointers;
};

void add(float* buffer, int offset, int frames, float value)
{
    for (int i = 0; i < frames; ++i)
        buffer[offset + i] += value;
}

// ---------------------------------------------------------------------------

TEST(Surround, ChannelPointersPutALayoutIntoEngineOrder)
{
    float buffers[8][1];
    float spare[1];
    float* given[8];
    for (int i = 0; i < 8; ++i)
        given[i] = buffers[i];
    const int S = -2;
    const std::vector<std::vector<int>> table = {
        {0}, {0, 1}, {0, 2, S, S, 1}, {0, 1, 2, 3}, {0, 2, 3, 4, 1}, {0, 2, 3, 4, 1, 5},
        {0, 4, 5, 6, 2, S, 1, 3}, {0, 4, 5, 6, 2, 7, 1, 3},
    };
    K7Surround surround;
    for (int channels = 1; channels <= 8; ++channels) {
        surround.setLayout(channels);
        surround.setChannelBuffers(given, channels, spare);
        int count = -1;
        float** p = surround.channelPointers(count);
        const auto& row = table[std::size_t(channels - 1)];
        ASSERT_EQ(count, int(row.size())) << channels;
        for (int slot = 0; slot < count; ++slot)
            EXPECT_EQ(p[slot], row[std::size_t(slot)] == S ? spare : given[row[std::size_t(slot)]])
                << channels << " channels, slot " << slot;
    }
    // Fewer buffers than the layout names: the missing ones read the spare.
    surround.setLayout(6);
    surround.setChannelBuffers(given, 2, spare);
    int count = 0;
    float** p = surround.channelPointers(count);
    EXPECT_EQ(p[K7Surround::L], given[0]);
    EXPECT_EQ(p[K7Surround::R], spare);
    EXPECT_EQ(p[K7Surround::C], given[1]);
}

// One unit of signal on each engine channel of the main bus, read back from
// devices of 1 to 8 channels. Rows: engine channel L, R, Ls, Rs, C, LFE,
// extra 1, extra 2; columns: device channels.
TEST(StreamManager, FoldDownTableForOneToEightDeviceChannels)
{
    const float h = 0.5f; // one device channel takes the mean of both sides
    const std::vector<std::vector<std::vector<float>>> expected = {
        // 1 channel
        {{h}, {h}, {h}, {h}, {kC}, {kLfe}, {h}, {h}},
        // 2 channels
        {{1, 0}, {0, 1}, {1, 0}, {0, 1}, {kC, kC}, {kLfe, kLfe}, {1, 0}, {0, 1}},
        // 3 channels: L C R
        {{1, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {kLfe, 0, kLfe}, {1, 0, 0},
         {0, 0, 1}},
        // 4 channels: L R Ls Rs
        {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}, {kC, kC, 0, 0},
         {kLfe, kLfe, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}},
        // 5 channels: L C R Ls Rs
        {{1, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}, {0, 1, 0, 0, 0},
         {kLfe, 0, kLfe, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 1, 0, 0}},
        // 6 channels: L C R Ls Rs LFE
        {{1, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0},
         {0, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}},
        // 7 channels: L x1 C x2 R Ls Rs
        {{1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 1, 0},
         {0, 0, 0, 0, 0, 0, 1}, {0, 0, 1, 0, 0, 0, 0}, {kLfe, 0, 0, 0, kLfe, 0, 0},
         {0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0}},
        // 8 channels: L x1 C x2 R Ls Rs LFE
        {{1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 0, 0},
         {0, 0, 0, 0, 0, 0, 1, 0}, {0, 0, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 1},
         {0, 1, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0}},
    };
    const int offset = 16;
    const int frames = 32;
    for (int channels = 1; channels <= 8; ++channels) {
        K7StreamManager manager;
        manager.prepare(kBlock, channels, 0);
        EXPECT_EQ(manager.isSurround(), channels > 2);
        for (int engine = 0; engine < 8; ++engine) {
            Device device(channels);
            ASSERT_TRUE(manager.beginBlock(device.pointers.data(), frames, offset));
            float** bus = manager.outputBuffers(0, 8);
            ASSERT_EQ(bus, manager.mainBus());
            add(bus[engine], offset, frames, 1.0f);
            manager.endBlock(frames, offset);
            const auto& row = expected[std::size_t(channels - 1)][std::size_t(engine)];
            for (int d = 0; d < channels; ++d) {
                const auto& out = device.data[std::size_t(d)];
                EXPECT_NEAR(out[offset], row[std::size_t(d)], 1e-6f)
                    << channels << " device channels, engine channel " << engine << ", device "
                    << d;
                EXPECT_EQ(out[offset + frames - 1], out[offset]);
                EXPECT_EQ(out[offset - 1], 9.0f) << "frames before the offset are kept";
                EXPECT_EQ(out[offset + frames], 9.0f) << "frames after the block are kept";
            }
            // Folded buffers are empty for the next block.
            for (int slot = 0; slot < 8; ++slot) {
                bool onDevice = false;
                for (float* p : device.pointers)
                    onDevice = onDevice || p == bus[slot];
                if (!onDevice && (slot == K7Surround::C || slot == K7Surround::LFE)) {
                    EXPECT_EQ(bus[slot][offset], 0.0f) << channels << " slot " << slot;
                }
            }
        }
    }
}

TEST(StreamManager, AStereoDeviceFoldsOnlyTheChannelsThatWereAskedFor)
{
    K7StreamManager manager;
    manager.prepare(kBlock, 2, 0);
    Device device(2);
    ASSERT_TRUE(manager.beginBlock(device.pointers.data(), kBlock, 0));
    float** bus = manager.outputBuffers(0, 2);
    add(bus[K7Surround::C], 0, kBlock, 1.0f);
    manager.endBlock(kBlock, 0);
    EXPECT_EQ(device.data[0][0], 0.0f);

    // The next block starts with an empty centre: nothing leaks in later.
    ASSERT_TRUE(manager.beginBlock(device.pointers.data(), kBlock, 0));
    manager.outputBuffers(0, 4);
    manager.endBlock(kBlock, 0);
    EXPECT_EQ(device.data[0][0], 0.0f);
    EXPECT_EQ(device.data[1][0], 0.0f);
}

// 'auxo': device channels after the main ones for output buses; requests out
// of range are refused.
TEST(StreamManager, OutputBusesTakeDeviceChannelsOfTheirOwnOnlyWhereTheDeviceHasThem)
{
    K7StreamManager manager;
    EXPECT_FALSE(manager.setBusOwnBuffers(2, true)) << "before prepare the device has no channels";
    manager.prepare(kBlock, 7, 0, 2);
    EXPECT_EQ(manager.mainChannels(), 2);
    EXPECT_FALSE(manager.isSurround());
    struct Case
    {
        int channel;
        bool accepted;
        int bus;
    };
    const Case cases[] = {
        {-1, false, 0}, {0, false, 0}, {1, false, 0}, {2, true, 1}, {3, true, 1},
        {4, true, 2},   {6, true, 3},  {7, false, 0}, {100, false, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager.setBusOwnBuffers(c.channel, true), c.accepted) << c.channel;
        if (c.accepted) {
            EXPECT_TRUE(manager.busHasOwnBuffers(c.bus));
        }
    }
    EXPECT_FALSE(manager.busHasOwnBuffers(4));
    EXPECT_TRUE(manager.busHasOwnBuffers(0));

    K7StreamManager wide;
    wide.prepare(kBlock, 70, 0, 2);
    EXPECT_TRUE(wide.setBusOwnBuffers(63, true)) << "bus 31";
    EXPECT_FALSE(wide.setBusOwnBuffers(64, true)) << "bus 32 does not exist";

    // Bus 3 has one device channel (6): its right side has nowhere to go.
    Device device(7);
    ASSERT_TRUE(manager.beginBlock(device.pointers.data(), kBlock, 0));
    float** one = manager.outputBuffers(1, 2);
    EXPECT_EQ(one[0], device.pointers[2]);
    EXPECT_EQ(one[1], device.pointers[3]);
    float** three = manager.outputBuffers(3, 2);
    EXPECT_EQ(three[0], device.pointers[6]);
    add(one[0], 0, kBlock, 0.5f);
    add(one[K7Surround::C], 0, kBlock, 1.0f);
    manager.outputBuffers(1, 6);
    float** shared = manager.outputBuffers(4, 2);
    EXPECT_EQ(shared[0], manager.mainBus()[0]) << "a bus without channels feeds the main bus";
    add(shared[1], 0, kBlock, 0.25f);
    manager.endBlock(kBlock, 0);
    EXPECT_NEAR(device.data[2][5], 0.5f + kC, 1e-6f);
    EXPECT_NEAR(device.data[3][5], kC, 1e-6f);
    EXPECT_EQ(device.data[0][5], 0.0f);
    EXPECT_EQ(device.data[1][5], 0.25f);

    // Taking the channels back: bus 1 feeds the main bus again.
    EXPECT_TRUE(manager.setBusOwnBuffers(3, false));
    ASSERT_TRUE(manager.beginBlock(device.pointers.data(), kBlock, 0));
    EXPECT_EQ(manager.outputBuffers(1, 2)[0], device.pointers[0]);
    manager.endBlock(kBlock, 0);

    // A device that lost the channels: the bus falls back to the main bus.
    manager.prepare(kBlock, 2, 0);
    Device stereo(2);
    ASSERT_TRUE(manager.beginBlock(stereo.pointers.data(), kBlock, 0));
    EXPECT_EQ(manager.outputBuffers(2, 2)[0], stereo.pointers[0]);
    manager.endBlock(kBlock, 0);
}

TEST(StreamManager, TheMasterBusTakesOutputZeroWhileAnAuxPatchRendersIt)
{
    K7StreamManager manager;
    manager.prepare(kBlock, 2, 0);
    Device device(2);
    ASSERT_TRUE(manager.beginBlock(device.pointers.data(), kBlock, 0));
    manager.setMasterRendered(true);
    float** master = manager.outputBuffers(0, 2);
    EXPECT_NE(master, manager.mainBus());
    EXPECT_NE(master[0], device.pointers[0]);
    EXPECT_EQ(manager.masterChannels(), 2);
    EXPECT_EQ(manager.outputBuffers(-1, 2), manager.mainBus());
    EXPECT_EQ(manager.outputBuffers(99, 2), manager.mainBus());
    manager.setMasterRendered(false);
    EXPECT_EQ(manager.outputBuffers(0, 2), manager.mainBus());
    manager.endBlock(kBlock, 0);

    ASSERT_TRUE(manager.beginBlock(device.pointers.data(), kBlock, 0));
    EXPECT_EQ(manager.masterChannels(), 0);
    EXPECT_EQ(manager.mainBusChannels(), 0);
    manager.endBlock(kBlock, 0);
}

TEST(StreamManager, SendBusesScratchAndInputs)
{
    K7StreamManager manager;
    EXPECT_FALSE(manager.beginBlock(nullptr, 16, 0)) << "not prepared";
    manager.prepare(kBlock, 2, 2);
    Device device(2);
    Device inputs(2);
    EXPECT_FALSE(manager.beginBlock(device.pointers.data(), 32, 40)) << "past the block size";
    ASSERT_TRUE(manager.beginBlock(device.pointers.data(), kBlock, 0, inputs.pointers.data()));
    float** send = manager.bus(2, 2);
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(manager.bus(2, 6), send);
    EXPECT_EQ(manager.busChannels(2), 6);
    EXPECT_EQ(manager.bus(4, 2), nullptr);
    EXPECT_EQ(manager.bus(-1, 2), nullptr);
    EXPECT_NE(manager.scratch(0), manager.scratch(1));
    EXPECT_EQ(manager.scratch(2), nullptr);
    int count = 0;
    float** in = manager.channelPointers(count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(in[0], inputs.pointers[0]);
    EXPECT_EQ(in[1], inputs.pointers[1]);
    manager.endBlock(kBlock, 0);

    ASSERT_TRUE(manager.beginBlock(device.pointers.data(), kBlock, 0));
    EXPECT_EQ(manager.busChannels(2), 0);
    in = manager.channelPointers(count);
    EXPECT_EQ(in[0], manager.spare());
    EXPECT_EQ(in[0][0], 0.0f);
    manager.endBlock(kBlock, 0);
}

// The control thread gives and takes device channels and switches the
// master bus while the audio thread runs blocks. Each block, every output
// bus adds 0.125 to its left channel; what reaches the device must match
// where the bus's buffers pointed in that block: bus 0 on device channel 0
// (or on the master bus, which the device never sees), bus b on device
// channel 2b with channels of its own, else on the main bus.
TEST(StreamManager, ControlRequestsWhileBlocksRun)
{
    K7StreamManager manager;
    manager.prepare(kBlock, 8, 0, 2);
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> sawOwnBus{false};
    std::atomic<bool> sawMaster{false};
    varnel::test::WorkerFailures failures;
    std::thread audio([&] {
        Device device(8);
        while (!stop.load(std::memory_order_acquire)) {
            manager.beginBlock(device.pointers.data(), kBlock, 0);
            float expected[8] = {};
            for (int bus = 0; bus < 4; ++bus) {
                float* left = manager.outputBuffers(bus, 2)[0];
                add(left, 0, kBlock, 0.125f);
                int channel = -1;
                for (int c = 0; c < 8; ++c) {
                    if (left == device.pointers[std::size_t(c)])
                        channel = c;
                }
                if (bus == 0) {
                    // Off the device: the master bus.
                    VARNEL_WORKER_CHECK(failures, channel <= 0);
                    if (channel < 0)
                        sawMaster.store(true, std::memory_order_relaxed);
                } else {
                    VARNEL_WORKER_CHECK(failures, channel == 0 || channel == 2 * bus);
                    if (channel == 2 * bus)
                        sawOwnBus.store(true, std::memory_order_relaxed);
                }
                if (channel >= 0)
                    expected[channel] += 0.125f;
            }
            manager.endBlock(kBlock, 0);
            for (int c = 0; c < 8; ++c) {
                const std::vector<float>& samples = device.data[std::size_t(c)];
                const bool whole = std::all_of(samples.begin(), samples.end(),
                                               [&](float v) { return v == expected[c]; });
                VARNEL_WORKER_CHECK(failures, whole);
            }
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 2000 || blocks.load() < 50 || !sawOwnBus.load() || !sawMaster.load(); ++i) {
        manager.setBusOwnBuffers(2 + i % 6, (i & 1) != 0);
        manager.setMasterRendered((i & 2) != 0);
        if (i % 64 == 0)
            std::this_thread::yield();
    }
    stop.store(true, std::memory_order_release);
    audio.join();
    failures.report();
    EXPECT_GE(blocks.load(), 50);
}

TEST(Mix, ScaledAddsAndRamps)
{
    float dst[4] = {1, 1, 1, 1};
    const float src[4] = {2, 2, 2, 2};
    mixAdd(dst, src, 4, 0.5f);
    EXPECT_EQ(std::vector<float>(dst, dst + 4), (std::vector<float>{2, 2, 2, 2}));
    float ramped[4] = {0, 0, 0, 0};
    EXPECT_FLOAT_EQ(mixAddRamp(ramped, src, 4, 0.0f, 0.25f), 1.0f);
    EXPECT_EQ(std::vector<float>(ramped, ramped + 4), (std::vector<float>{0, 0.5f, 1, 1.5f}));
    float fade[3] = {4, 4, 4};
    const float target[3] = {0, 0, 0};
    EXPECT_FLOAT_EQ(crossfadeRamp(fade, target, 3, 0.0f, 0.5f), 1.5f);
    EXPECT_EQ(std::vector<float>(fade, fade + 3), (std::vector<float>{4, 2, 0}));
}

} // namespace
