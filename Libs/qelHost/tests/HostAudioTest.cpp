// The audio callback: buffers longer than the maximum block size reach the
// client in pieces with only the channel pointers advanced, the routing hands
// the client the chosen channels and silences the rest, and what the GUI
// thread changes while a buffer is under way takes effect with the next
// buffer, never half-way and never through a state the GUI thread replaces.
#include "HostTestSupport.h"

#include "StateMap/IdleStateMap.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace hostAudioTest {

using namespace hostTest;

const std::string kDevices = "/Host/AudioDevices";
const std::string kOut = "/Host/Routing/OutChannelRouting";
const std::string kIn = "/Host/Routing/InChannelRouting";
const std::string kStereo = "/Host/Routing/StereoInput";

/// Channel buffers of one device buffer, filled with a value the host must
/// overwrite (outputs) or leave alone (inputs).
struct Buffers
{
    Buffers(int inputs, int outputs, int frames)
        : in(size_t(inputs), std::vector<float>(size_t(frames), 0.25f)),
          out(size_t(outputs), std::vector<float>(size_t(frames), 0.5f))
    {
        for (auto& c : in)
            inPtrs.push_back(c.data());
        for (auto& c : out)
            outPtrs.push_back(c.data());
    }
    std::vector<std::vector<float>> in;
    std::vector<std::vector<float>> out;
    std::vector<float*> inPtrs;
    std::vector<float*> outPtrs;
    int32_t numIn() const { return int32_t(inPtrs.size()); }
    int32_t numOut() const { return int32_t(outPtrs.size()); }
    int32_t frames() const { return out.empty() ? 0 : int32_t(out[0].size()); }
};

/// Runs one device buffer through the host on a thread of its own, counting
/// that thread's allocations.
long runDeviceBuffer(qelHost& host, Buffers& b)
{
    long allocations = -1;
    std::thread device([&] {
        varnel::test::CountAllocations count;
        host.process(nullptr, b.numIn(), b.inPtrs.data(), b.numOut(), b.outPtrs.data(), b.frames());
        allocations = count.count() + count.frees();
    });
    device.join();
    return allocations;
}

struct SplitCase
{
    int32_t frames;
    std::vector<int32_t> pieces;
};

TEST(HostAudio, BuffersAreCutAtTheMaximumBlockSizeWithOnlyThePointersAdvanced)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "") << varnel::test::allocationCounterMethod();
    const SplitCase cases[] = {
        {1, {1}},
        {1023, {1023}},
        {1024, {1024}},
        {1025, {1024, 1}},
        {4096, {1024, 1024, 1024, 1024}},
    };
    // No device opened yet: no routing, the client sees every channel.
    HostRig rig;
    ASSERT_EQ(rig.host->maxBlockSize(), 1024);
    // A size that would cut a buffer into nothing forever is refused.
    rig.host->setMaxBlockSize(0);
    rig.host->setMaxBlockSize(-5);
    ASSERT_EQ(rig.host->maxBlockSize(), 1024);
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.frames);
        Buffers b(2, 3, c.frames);
        rig.client->clear();
        EXPECT_EQ(runDeviceBuffer(*rig.host, b), 0);
        const std::vector<Call> calls = rig.client->calls();
        ASSERT_EQ(calls.size(), c.pieces.size());
        int32_t delivered = 0;
        for (size_t k = 0; k < calls.size(); ++k) {
            EXPECT_EQ(calls[k].frames, c.pieces[k]);
            EXPECT_EQ(calls[k].numInputs, 2);
            EXPECT_EQ(calls[k].numOutputs, 3);
            EXPECT_EQ(calls[k].input0, b.inPtrs[0] + delivered);
            EXPECT_EQ(calls[k].input1, b.inPtrs[1] + delivered);
            EXPECT_EQ(calls[k].output0, b.outPtrs[0] + delivered);
            EXPECT_EQ(calls[k].output1, b.outPtrs[1] + delivered);
            delivered += calls[k].frames;
        }
        EXPECT_EQ(delivered, c.frames);
        // Every output frame was handed to the client once; the inputs are
        // untouched.
        for (const auto& channel : b.out)
            EXPECT_EQ(std::count(channel.begin(), channel.end(), 1.0f), c.frames);
        for (const auto& channel : b.in)
            EXPECT_EQ(std::count(channel.begin(), channel.end(), 0.25f), c.frames);
    }
}

TEST(HostAudio, WithoutAClientTheBuffersAreLeftAlone)
{
    HostRig rig;
    rig.client.reset();
    rig.host->setClient(nullptr);
    Buffers b(0, 2, 64);
    runDeviceBuffer(*rig.host, b);
    EXPECT_EQ(std::count(b.out[0].begin(), b.out[0].end(), 0.5f), 64);
}

class HostRouting : public ::testing::Test
{
protected:
    void open(int outputs, int inputs)
    {
        DeviceSpec d;
        d.id = "Audio::ASIO::Card";
        d.outputs = outputs;
        d.inputs = inputs;
        d.inputNames = {"Audio::In::ASIO::Card"};
        rig.hw.devices = {d};
        rig.initDevices();
    }
    HostRig rig;
};

TEST_F(HostRouting, TheClientPlaysToTheChosenPairAndTheOtherOutputsStaySilent)
{
    open(8, 3);
    rig.select(kOut, "3/4");
    Buffers b(3, 8, 256);
    EXPECT_EQ(runDeviceBuffer(*rig.host, b), 0);
    const std::vector<Call> calls = rig.client->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].numOutputs, 2);
    EXPECT_EQ(calls[0].output0, b.outPtrs[2]);
    EXPECT_EQ(calls[0].output1, b.outPtrs[3]);
    for (int ch = 0; ch < 8; ++ch)
        EXPECT_EQ(std::count(b.out[size_t(ch)].begin(), b.out[size_t(ch)].end(), ch == 2 || ch == 3 ? 1.0f : 0.0f),
                  256)
            << "channel " << ch + 1;
    // Mono input by default: the first channel.
    EXPECT_EQ(calls[0].numInputs, 1);
    EXPECT_EQ(calls[0].input0, b.inPtrs[0]);
}

TEST_F(HostRouting, ListsOfferWholePairsAndChannels)
{
    struct Case
    {
        int outputs;
        int inputs;
        bool stereo;
        std::vector<std::string> outEntries;
        std::vector<std::string> inEntries;
    };
    const Case cases[] = {
        {6, 3, false, {"1/2", "3/4", "5/6"}, {"1", "2", "3"}},
        {5, 3, true, {"1/2", "3/4"}, {"1/2"}},
        {1, 0, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputs);
        HostRig local;
        DeviceSpec d;
        d.id = "Audio::ASIO::Card";
        d.outputs = c.outputs;
        d.inputs = c.inputs;
        d.inputNames = {"Audio::In::ASIO::Card"};
        local.hw.devices = {d};
        local.initDevices();
        local.setOn(kStereo, c.stereo);
        EXPECT_EQ(local.entries(kOut), c.outEntries);
        EXPECT_EQ(local.entries(kIn), c.inEntries);
    }
}

TEST_F(HostRouting, AMonoStereoSwitchSelectsTheFirstInputEntry)
{
    open(2, 4);
    rig.select(kIn, "3");
    ASSERT_EQ(rig.host->routing()->published().inIndex, 2);
    rig.setOn(kStereo, true);
    EXPECT_EQ(rig.entries(kIn), (std::vector<std::string>{"1/2", "3/4"}));
    EXPECT_EQ(rig.current(kIn), "1/2");
    rig.select(kIn, "3/4");
    Buffers b(4, 2, 16);
    runDeviceBuffer(*rig.host, b);
    ASSERT_EQ(rig.client->calls().size(), 1u);
    EXPECT_EQ(rig.client->calls()[0].numInputs, 2);
    EXPECT_EQ(rig.client->calls()[0].input0, b.inPtrs[2]);
    EXPECT_EQ(rig.client->calls()[0].input1, b.inPtrs[3]);
}

TEST_F(HostRouting, AChoiceBeyondTheBuffersChannelsGetsTheFirstPair)
{
    open(6, 2);
    rig.select(kOut, "5/6");
    rig.select(kIn, "2");
    // The device thread meets a smaller device before the lists are rebuilt,
    // and one whose last pair is incomplete.
    for (int outputs : {4, 5}) {
        Buffers b(1, outputs, 16);
        rig.client->clear();
        runDeviceBuffer(*rig.host, b);
        ASSERT_EQ(rig.client->calls().size(), 1u);
        EXPECT_EQ(rig.client->calls()[0].output0, b.outPtrs[0]);
        EXPECT_EQ(rig.client->calls()[0].numOutputs, 2);
        EXPECT_EQ(rig.client->calls()[0].input0, b.inPtrs[0]);
        EXPECT_EQ(rig.client->calls()[0].numInputs, 1);
    }
}

TEST(HostRoutingChoice, CountsTheDeviceLacksAreNotInvented)
{
    qelHostRouting::Choice choice;
    choice.outActive = choice.inActive = true;
    float a = 0, b = 0;
    float* one[] = {&a};
    float* two[] = {&a, &b};

    float** outputs = one;
    int32_t count = 1;
    qelHostRouting::applyOutputs(choice, outputs, count); // one output: as it is
    EXPECT_EQ(count, 1);
    EXPECT_EQ(outputs, one);

    choice.stereo = true;
    float** inputs = one;
    count = 1;
    qelHostRouting::applyInputs(choice, inputs, count); // stereo on one input: that input
    EXPECT_EQ(count, 1);
    EXPECT_EQ(inputs, one);

    choice.outIndex = -1; // an empty list
    outputs = two;
    count = 2;
    qelHostRouting::applyOutputs(choice, outputs, count);
    EXPECT_EQ(outputs, two);
    EXPECT_EQ(count, 2);

    inputs = nullptr;
    count = 0;
    qelHostRouting::applyInputs(choice, inputs, count); // no inputs: nothing
    EXPECT_EQ(inputs, nullptr);
    EXPECT_EQ(count, 0);
}

/// Holds the device thread at one pause point until the test lets it go
/// (or the hand-over deadline passed: TestSupport/Gate.h). The host's hook
/// is its own while it lives: declared before the device thread, it goes
/// once that thread was joined.
class PauseGate
{
public:
    PauseGate(qelHost& host, qelHost::PausePoint point) : m_host(host)
    {
        host.pausePoints().set([this, point](qelHost::PausePoint reached) {
            if (reached != point)
                return;
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_passed++ > 0)
                return; // hold only the first time
            m_held = true;
            m_changed.notify_all();
            EXPECT_TRUE(varnel::test::waitAtHandOver(m_changed, lock, [this] { return m_released; }))
                << "the device thread was never let go";
        });
    }
    ~PauseGate() { m_host.pausePoints().set(nullptr); }
    PauseGate(const PauseGate&) = delete;
    PauseGate& operator=(const PauseGate&) = delete;
    /// Whether the device thread got held.
    [[nodiscard]] bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return varnel::test::waitAtHandOver(m_changed, lock, [this] { return m_held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    qelHost& m_host;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_passed = 0;
    bool m_held = false;
    bool m_released = false;
};

TEST_F(HostRouting, ARoutingChangeDuringABufferTakesEffectWithTheNext)
{
    open(8, 0);
    Buffers b(0, 8, 64);
    PauseGate gate(*rig.host, qelHost::PausePoint::RoutingTaken);
    varnel::test::JoinedThread device([&] { gate.release(); }, [&] {
        rig.host->process(nullptr, 0, nullptr, b.numOut(), b.outPtrs.data(), b.frames());
    });
    ASSERT_TRUE(gate.waitUntilHeld());
    // The GUI thread replaces the routing states (and frees what they held)
    // while the device thread is between taking its choice and using it.
    rig.select(kOut, "7/8");
    rig.select(kOut, "5/6");
    static_cast<IdleStateMap*>(rig.host->stateMap().get())->processIdle();
    gate.release();
    device.join();
    runDeviceBuffer(*rig.host, b);
    const std::vector<Call> calls = rig.client->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].output0, b.outPtrs[0]);
    EXPECT_EQ(calls[1].output0, b.outPtrs[4]);
    rig.host->pausePoints().set(nullptr);
}

TEST(HostAudio, AClientRegisteredDuringABufferGetsTheNext)
{
    HostRig rig;
    Buffers b(0, 2, 2048);
    PauseGate gate(*rig.host, qelHost::PausePoint::PieceDelivered);
    varnel::test::JoinedThread device([&] { gate.release(); },
                                      [&] { rig.host->process(nullptr, 0, nullptr, b.numOut(), b.outPtrs.data(), b.frames()); });
    ASSERT_TRUE(gate.waitUntilHeld());
    RecordingClient second(rig.host.get());
    gate.release();
    device.join();
    // The buffer under way finished with the client it began with.
    EXPECT_EQ(rig.client->calls().size(), 2u);
    EXPECT_TRUE(second.calls().empty());
    runDeviceBuffer(*rig.host, b);
    EXPECT_EQ(second.calls().size(), 2u);
    EXPECT_EQ(rig.client->calls().size(), 2u);
    rig.host->pausePoints().set(nullptr);
}

TEST(HostAudio, ABlockSizeChangeDuringABufferTakesEffectWithTheNext)
{
    HostRig rig;
    Buffers b(1, 2, 4096);
    PauseGate gate(*rig.host, qelHost::PausePoint::PieceDelivered);
    varnel::test::JoinedThread device([&] { gate.release(); }, [&] {
        rig.host->process(nullptr, b.numIn(), b.inPtrs.data(), b.numOut(), b.outPtrs.data(), b.frames());
    });
    ASSERT_TRUE(gate.waitUntilHeld());
    rig.host->setMaxBlockSize(256);
    gate.release();
    device.join();
    std::vector<Call> calls = rig.client->calls();
    ASSERT_EQ(calls.size(), 4u);
    for (const Call& c : calls)
        EXPECT_EQ(c.frames, 1024);

    rig.client->clear();
    runDeviceBuffer(*rig.host, b);
    calls = rig.client->calls();
    ASSERT_EQ(calls.size(), 16u);
    EXPECT_EQ(calls.back().frames, 256);
    EXPECT_EQ(calls.back().output0, b.outPtrs[0] + 15 * 256);
    rig.host->pausePoints().set(nullptr);
}

} // namespace hostAudioTest
