// The mixer and its channels, end to end from a tone instrument through the
// standard routes into the device outputs: levels by gain, pan and routing;
// gain ramps; bypass crossfades; the silent-block flag; peaks; slots and
// routes edited with good and bad arguments; and channels added and removed
// on the GUI thread while another thread renders blocks, with the audio
// thread held inside a pass where the hand-over matters.
#include "PlaybackTestRig.h"
#include "VEXAPlaybackTest/MixerRig.h"

#include "dsp/Buffer.h"
#include "dsp/ChannelDelegate.h"
#include "dsp/Mixer.h"
#include "dsp/MixerChannel.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "TestSupport/Gate.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mixertestcases {

using mixertest::InsertDSP;
using mixertest::MixerRig;
using mixertest::ToneDSP;
using playbacktest::ConductorRig;
using playbacktest::MessageCapture;

constexpr int kBlock = 512;
constexpr unsigned kSilentBlock = qelPlugin::InputSilent;

/// Sets a route's two gains directly.
void setRouteGains(ChannelDelegate* route, float gain)
{
    route->setGain(0, gain);
    route->setGain(1, gain);
}

/// A conductor and a mixer with the fixed channels, driven block by block on
/// the calling thread. Without AUX channels unless asked: a new channel's
/// sends start at gain 1 and ramp to their level of 0 over the first blocks
/// (as a new route does), which would blur the levels the tests read. The
/// Master's and the AUX channels' routes are at exactly 1, so that the device
/// outputs show the instrument channels' levels unchanged.
struct MixerBench
{
    explicit MixerBench(int sampleRate = 48000, int auxCount = 0)
        : conductor(sampleRate), rig(conductor.conductor.get(), auxCount)
    {
        for (auto type : {MixerChannelType::Master, MixerChannelType::Aux})
            for (MixerRig::Strip* strip : rig.ofType(type))
                setRouteGains(strip->main.get(), 1.0f);
    }

    /// One block; answers the mixer's flag word.
    unsigned block(int frames = kBlock, int numInputs = 0)
    {
        unsigned flags = 0;
        conductor.block(unsigned(frames), [&](int f) { flags = rig.renderInBlock(f, numInputs); });
        return flags;
    }
    void blocks(int count)
    {
        for (int i = 0; i < count; ++i)
            block();
    }

    /// An instrument channel of `slotCount` slots with `tone` in its first slot.
    MixerRig::Strip& addInstrument(const std::string& name, ToneDSP* tone, int slotCount = 3,
                                   MixerChannel* channel = nullptr)
    {
        MixerRig::Strip& strip = rig.add(name, MixerChannelType::Instrument, slotCount, channel);
        rig.putDSP(name, tone, 0);
        return strip;
    }

    float left(int frame) const { return rig.deviceOut[0][size_t(frame)]; }
    float right(int frame) const { return rig.deviceOut[1][size_t(frame)]; }
    /// The largest distance of the last block's left output from `level`.
    float leftDeviation(float level, int frames = kBlock) const
    {
        float worst = 0.0f;
        for (int i = 0; i < frames; ++i)
            worst = std::max(worst, std::fabs(left(i) - level));
        return worst;
    }
    float rightDeviation(float level, int frames = kBlock) const
    {
        float worst = 0.0f;
        for (int i = 0; i < frames; ++i)
            worst = std::max(worst, std::fabs(right(i) - level));
        return worst;
    }

    ConductorRig conductor;
    MixerRig rig;
};

/// A channel that records where and whether it was destroyed.
struct ChannelTrace
{
    std::atomic<bool> destroyed{false};
    std::thread::id destroyedOn;
};

class TracedChannel : public MixerChannel
{
public:
    TracedChannel(MixerChannelType type, int slotCount, VEXAConductor* conductor, ChannelTrace* trace)
        : MixerChannel(type, slotCount, conductor), m_trace(trace)
    {
    }
    ~TracedChannel() override
    {
        m_trace->destroyedOn = std::this_thread::get_id();
        m_trace->destroyed.store(true, std::memory_order_release);
    }

private:
    ChannelTrace* m_trace;
};

// -- Levels -----------------------------------------------------------------------

enum class Routing {
    Standard,
    /// The instrument's main route leaves the Master (only its sends sound).
    MainRouteRemoved,
    /// The AUX channel's route into the Master is at gain 0.
    AuxRouteMuted,
};

struct LevelCase
{
    const char* what;
    float volume;
    float pan;
    bool muted;
    /// Level of the instrument's first send into AUX1.
    float send;
    /// Gain of the Master's route into Out1.
    float master;
    Routing routing;
    /// Expected device outputs for a constant tone of 0.5.
    float left;
    float right;
};

// The expected levels are the pan law worked by hand in single precision:
// centre 1.4142137 x 0.7071 = 0.9999905; pan 0.25: lift 0.1875 x 0.8284 =
// 0.155325, left 1.4142137 x 0.905325, right 1.4142137 x 0.405325.
const LevelCase kLevelCases[] = {
    {"centre", 1.0f, 0.5f, false, 0.0f, 1.0f, Routing::Standard, 0.4999953f, 0.4999953f},
    {"half volume", 0.5f, 0.5f, false, 0.0f, 1.0f, Routing::Standard, 0.2499976f, 0.2499976f},
    {"hard left", 1.0f, 0.0f, false, 0.0f, 1.0f, Routing::Standard, 0.7071068f, 0.0f},
    {"hard right", 1.0f, 1.0f, false, 0.0f, 1.0f, Routing::Standard, 0.0f, 0.7071068f},
    {"a quarter left", 1.0f, 0.25f, false, 0.0f, 1.0f, Routing::Standard, 0.6401615f, 0.2866081f},
    {"muted, the send falls silent too", 1.0f, 0.5f, true, 0.5f, 1.0f, Routing::Standard, 0.0f, 0.0f},
    {"main plus a send at 50 %", 1.0f, 0.5f, false, 0.5f, 1.0f, Routing::Standard, 0.7499929f, 0.7499929f},
    {"Master route at half", 1.0f, 0.5f, false, 0.0f, 0.5f, Routing::Standard, 0.2499976f, 0.2499976f},
    {"only the send, through AUX", 1.0f, 0.5f, false, 1.0f, 1.0f, Routing::MainRouteRemoved, 0.4999953f,
     0.4999953f},
    {"the AUX route at 0 drops the send", 1.0f, 0.5f, false, 1.0f, 1.0f, Routing::AuxRouteMuted, 0.4999953f,
     0.4999953f},
};

TEST(Mixer, OutputLevelsFollowGainPanAndRouting)
{
    for (const LevelCase& c : kLevelCases) {
        SCOPED_TRACE(c.what);
        MixerBench bench(48000, 1);
        qel::refptr<ToneDSP> tone(new ToneDSP(0.5f));
        MixerRig::Strip& strip = bench.addInstrument("Piano", tone.get());
        strip.volume = c.volume;
        strip.pan = c.pan;
        strip.muted = c.muted;
        strip.sendLevels[0] = c.send;
        MixerRig::updateGains(strip);
        setRouteGains(bench.rig.strip("Master").main.get(), c.master);
        if (c.routing == Routing::MainRouteRemoved)
            bench.rig.mixer->removeInput(strip.main.get());
        if (c.routing == Routing::AuxRouteMuted)
            setRouteGains(bench.rig.strip("AUX1").main.get(), 0.0f);

        // Long enough for every ramp from the initial gains of 1 to land.
        bench.blocks(40);
        EXPECT_LT(bench.leftDeviation(c.left), 1e-5f) << "left " << bench.left(0);
        EXPECT_LT(bench.rightDeviation(c.right), 1e-5f) << "right " << bench.right(0);
    }
}

// -- Gain ramps -------------------------------------------------------------------

struct RampCase
{
    int sampleRate;
    int frames;
    /// 32 / rate, or 1 / frames when a block would cover more than the
    /// whole distance.
    float rampFactor;
    /// Blocks until the remaining distance (1 - frames x factor)^n is below
    /// 0.0001 and the gain lands on the target.
    int blocksToLand;
};

/// One float step at a gain just below 1: twice the rounding of a gain there.
constexpr float kGainRounding = std::numeric_limits<float>::epsilon();

const RampCase kRampCases[] = {
    // 37 % of the remaining distance per block: 0.6285^20 < 1e-4 < 0.6285^19.
    {44100, 512, 1.0f / 1378.125f, 20},
    // 34 %: 0.6587^23 < 1e-4 < 0.6587^22.
    {48000, 512, 1.0f / 1500.0f, 23},
    // 32 / 44100 x 2048 > 1: the whole change within one block.
    {44100, 2048, 1.0f / 2048.0f, 1},
};

TEST(Mixer, AGainChangeRampsInBoundedStepsAndLandsOnItsTarget)
{
    for (const RampCase& c : kRampCases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.frames) + " frames");
        MixerBench bench(c.sampleRate);
        qel::refptr<ToneDSP> tone(new ToneDSP(1.0f));
        ChannelDelegate* route = bench.addInstrument("Piano", tone.get()).main.get();
        setRouteGains(route, 1.0f);
        bench.block(c.frames);
        ASSERT_EQ(bench.leftDeviation(1.0f, c.frames), 0.0f);

        setRouteGains(route, 0.0f);
        float previous = 1.0f;
        float largestStep = 0.0f;
        int blocks = 0;
        while (route->currentGain(0) != 0.0f && blocks < 100) {
            bench.block(c.frames);
            ++blocks;
            for (int i = 0; i < c.frames; ++i) {
                largestStep = std::max(largestStep, std::fabs(bench.left(i) - previous));
                previous = bench.left(i);
            }
            if (blocks == 1) {
                // The first sample still has the old gain.
                EXPECT_EQ(bench.left(0), 1.0f);
                EXPECT_NEAR(1.0f - route->currentGain(0), std::min(1.0f, c.frames * c.rampFactor), 1e-4f);
            }
        }
        EXPECT_EQ(blocks, c.blocksToLand);
        // The step of the first ramp block is the largest: the whole distance
        // times the factor, give or take the rounding of the two gains it
        // lies between (half a float step each at a gain near 1).
        EXPECT_LE(largestStep, c.rampFactor + kGainRounding);
        EXPECT_GT(largestStep, c.rampFactor * 0.99f);
        bench.block(c.frames);
        EXPECT_EQ(bench.leftDeviation(0.0f, c.frames), 0.0f);
    }
}

TEST(Mixer, ARampingGainFollowsTheStraightLineFromItsStartFrameByFrame)
{
    // A ramp's gain at frame i of a block is its start plus i steps: at
    // every frame of every block, within the rounding of one gain, and the
    // remaining distance shrinks by exactly frames x factor per block (a gain
    // summed frame by frame drifts off that line, by up to 100 float steps
    // over a 512-frame block at 48 kHz).
    for (const RampCase& c : kRampCases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.frames) + " frames");
        MixerBench bench(c.sampleRate);
        qel::refptr<ToneDSP> tone(new ToneDSP(1.0f));
        ChannelDelegate* route = bench.addInstrument("Piano", tone.get()).main.get();
        setRouteGains(route, 1.0f);
        bench.block(c.frames);
        setRouteGains(route, 0.0f);
        for (int block = 0; block < 3 && route->currentGain(0) != 0.0f; ++block) {
            const float start = route->currentGain(0);
            const float step = (0.0f - start) * c.rampFactor;
            bench.block(c.frames);
            float worst = 0.0f;
            for (int i = 0; i < c.frames; ++i)
                worst = std::max(worst, std::fabs(bench.left(i) - float(double(start) + double(step) * i)));
            EXPECT_LE(worst, kGainRounding) << "block " << block;
            if (route->currentGain(0) != 0.0f)
                EXPECT_NEAR(route->currentGain(0), double(start) + double(step) * c.frames, kGainRounding)
                    << "block " << block;
        }
    }
}

TEST(Mixer, APrepareStartsEveryRouteAtItsSetGain)
{
    // A render that starts anew (a bounce's first block prepares the mixer)
    // plays the gains as the controllers last set them from its first frame:
    // no ramp from what the previous render left.
    MixerBench bench;
    qel::refptr<ToneDSP> tone(new ToneDSP(1.0f));
    ChannelDelegate* route = bench.addInstrument("Piano", tone.get()).main.get();
    setRouteGains(route, 1.0f);
    bench.block();
    ASSERT_EQ(bench.leftDeviation(1.0f), 0.0f);
    setRouteGains(route, 0.0f);
    bench.rig.mixer->prepare(bench.rig.conductor->getStreamInfo());
    bench.block();
    EXPECT_EQ(bench.leftDeviation(0.0f), 0.0f);
    setRouteGains(route, 0.5f);
    bench.rig.mixer->prepare(bench.rig.conductor->getStreamInfo());
    bench.block();
    EXPECT_EQ(bench.leftDeviation(0.5f), 0.0f);
}

// -- Bypass -----------------------------------------------------------------------

struct BypassFixture
{
    BypassFixture()
    {
        MixerRig::Strip& strip = bench.addInstrument("Piano", tone.get());
        setRouteGains(strip.main.get(), 1.0f);
        channel = strip.channel.get();
        channel->setSlotProcessor(mixertest::processorFor(insert.get(), bench.rig.conductor).get(), 1);
    }
    MixerBench bench;
    qel::refptr<ToneDSP> tone{new ToneDSP(1.0f)};
    qel::refptr<InsertDSP> insert{new InsertDSP(0.25f, 0.0f)};
    MixerChannel* channel = nullptr;
};

TEST(Mixer, BypassCrossfadesFromWhatWasHeardToWhatIsHeardAfter)
{
    BypassFixture f;
    f.bench.blocks(2);
    ASSERT_EQ(f.bench.leftDeviation(0.25f), 0.0f);

    // On: from the insert's 0.25 to the dry 1.0 over the first block.
    f.channel->setSlotBypass(true, 1);
    f.bench.block();
    float worst = 0.0f;
    for (int i = 0; i < kBlock; ++i)
        worst = std::max(worst, std::fabs(f.bench.left(i) - (0.25f + 0.75f * float(i) / kBlock)));
    EXPECT_LT(worst, 1e-5f);
    const int processes = f.insert->processes.load();
    f.bench.block();
    EXPECT_EQ(f.bench.leftDeviation(1.0f), 0.0f);
    EXPECT_EQ(f.bench.rightDeviation(1.0f), 0.0f);
    EXPECT_EQ(f.insert->processes.load(), processes + 1) << "a bypassed insert keeps running";

    // Off: back from 1.0 to 0.25.
    f.channel->setSlotBypass(false, 1);
    f.bench.block();
    worst = 0.0f;
    for (int i = 0; i < kBlock; ++i)
        worst = std::max(worst, std::fabs(f.bench.left(i) - (1.0f - 0.75f * float(i) / kBlock)));
    EXPECT_LT(worst, 1e-5f);
    f.bench.block();
    EXPECT_EQ(f.bench.leftDeviation(0.25f), 0.0f);
}

TEST(Mixer, EditingOneSlotLeavesTheOthersAsTheyAre)
{
    BypassFixture f;
    f.channel->setSlotBypass(true, 1);
    f.bench.blocks(3);
    ASSERT_EQ(f.bench.leftDeviation(1.0f), 0.0f);
    const int tonePrepares = f.tone->counts.prepares.load();
    const int insertPrepares = f.insert->prepares.load();

    // A new processor in slot 2: the bypassed slot does not crossfade again
    // and neither other processor is prepared again.
    qel::refptr<InsertDSP> third(new InsertDSP(1.0f, 0.0f));
    f.channel->setSlotProcessor(mixertest::processorFor(third.get(), f.bench.rig.conductor).get(), 2);
    f.bench.block();
    EXPECT_EQ(f.bench.leftDeviation(1.0f), 0.0f);
    EXPECT_EQ(f.tone->counts.prepares.load(), tonePrepares);
    EXPECT_EQ(f.insert->prepares.load(), insertPrepares);
    EXPECT_EQ(third->prepares.load(), 1);

    // The same processor again publishes nothing and prepares nothing.
    f.channel->setSlotProcessor(f.channel->slotProcessor(2), 2);
    f.bench.block();
    EXPECT_EQ(third->prepares.load(), 1);
}

TEST(Mixer, MovingAProcessorReordersTheRowWithoutPreparingAgain)
{
    MixerBench bench;
    qel::refptr<ToneDSP> tone(new ToneDSP(1.0f));
    MixerRig::Strip& strip = bench.addInstrument("Piano", tone.get());
    setRouteGains(strip.main.get(), 1.0f);
    qel::refptr<InsertDSP> plusOne(new InsertDSP(1.0f, 1.0f));
    qel::refptr<InsertDSP> twice(new InsertDSP(2.0f, 0.0f));
    qel::refptr<AudioEventProcessor> twiceProcessor = mixertest::processorFor(twice.get(), bench.rig.conductor);
    strip.channel->setSlotProcessor(mixertest::processorFor(plusOne.get(), bench.rig.conductor).get(), 1);
    strip.channel->setSlotProcessor(twiceProcessor.get(), 2);
    bench.block();
    ASSERT_EQ(bench.leftDeviation((1.0f + 1.0f) * 2.0f), 0.0f);

    strip.channel->moveProcessor(twiceProcessor.get(), 1);
    EXPECT_EQ(strip.channel->slotProcessor(1), twiceProcessor.get());
    bench.block();
    EXPECT_EQ(bench.leftDeviation(1.0f * 2.0f + 1.0f), 0.0f);
    EXPECT_EQ(plusOne->prepares.load(), 1);
    EXPECT_EQ(twice->prepares.load(), 1);
}

// -- Silence, peaks and the device input --------------------------------------------

struct SilenceCase
{
    float amplitude;
    bool silentBlock;
};

TEST(Mixer, ABlockIsSilentWhenNoChannelPeaksAboveTheAudibleLevel)
{
    const SilenceCase cases[] = {
        {0.0f, true},
        // Exactly at the level is not above it.
        {MixerChannel::AudibleLevel, true},
        {0.0000251f, false},
    };
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.amplitude);
        MixerBench bench;
        qel::refptr<ToneDSP> tone(new ToneDSP(c.amplitude));
        MixerRig::Strip& strip = bench.addInstrument("Piano", tone.get());
        bench.blocks(2);
        // The Master's route from the instrument gets a new target: a silent
        // block snaps it there instead of mixing a ramp.
        setRouteGains(strip.main.get(), 0.3f);
        const unsigned flags = bench.block();
        EXPECT_EQ((flags & kSilentBlock) != 0, c.silentBlock);
        if (c.silentBlock) {
            EXPECT_EQ(strip.main->currentGain(0), 0.3f) << "snapped, not mixed";
            EXPECT_EQ(bench.leftDeviation(0.0f), 0.0f);
        } else {
            EXPECT_GT(strip.main->currentGain(0), 0.3f) << "ramping";
            EXPECT_GT(bench.left(0), 0.0f);
        }
        EXPECT_EQ(strip.channel->takePeak(0), c.amplitude);
    }
}

TEST(Mixer, AChannelReachedByNothingAudibleIsMeteredOnlyWhenItsProcessorSounds)
{
    MixerBench bench(48000, 1);
    MixerRig::Strip& aux = bench.rig.strip("AUX1");
    setRouteGains(aux.main.get(), 1.0f);

    // An effect that does not report sound: the AUX channel stays silent to
    // the meter and to the Master.
    qel::refptr<InsertDSP> quietEffect(new InsertDSP(1.0f, 0.5f));
    aux.channel->setSlotProcessor(mixertest::processorFor(quietEffect.get(), bench.rig.conductor).get(), 0);
    EXPECT_EQ(bench.block() & kSilentBlock, kSilentBlock);
    EXPECT_EQ(aux.channel->takePeak(0), 0.0f);
    EXPECT_EQ(bench.leftDeviation(0.0f), 0.0f);

    // A processor that sounds clears the mark: metered, summed downstream.
    qel::refptr<ToneDSP> sounding(new ToneDSP(0.5f));
    aux.channel->setSlotProcessor(mixertest::processorFor(sounding.get(), bench.rig.conductor).get(), 0);
    EXPECT_EQ(bench.block() & kSilentBlock, 0u);
    EXPECT_EQ(aux.channel->takePeak(0), 0.5f);
    EXPECT_EQ(bench.leftDeviation(0.5f), 0.0f);
}

TEST(Mixer, TakePeakAnswersTheLargestPeakSinceTheLastCall)
{
    MixerBench bench;
    qel::refptr<ToneDSP> tone(new ToneDSP(0.8f, 1000.0f));
    MixerChannel* channel = bench.addInstrument("Piano", tone.get()).channel.get();
    bench.block();
    tone->setAmplitude(0.3f);
    bench.block();
    // A 1 kHz cosine at 48 kHz reaches its amplitude at frame 0 of each
    // 48-frame period.
    EXPECT_NEAR(channel->takePeak(0), 0.8f, 1e-5f);
    EXPECT_NEAR(channel->takePeak(1), 0.8f, 1e-5f);
    EXPECT_EQ(channel->takePeak(0), 0.0f);
    bench.block();
    EXPECT_NEAR(channel->takePeak(0), 0.3f, 1e-5f);
    EXPECT_EQ(channel->takePeak(2), 0.0f) << "no such channel";
}

struct InputCase
{
    int numInputs;
    float left;
    float right;
    bool firstSlotRuns;
};

TEST(Mixer, AnInstrumentChannelsFirstSlotTakesTheDeviceInput)
{
    // Slot 0 halves what it gets, slot 1 adds 0.1 to the working buffer; the
    // device input is 0.3 left and 0.6 right.
    const InputCase cases[] = {
        {1, 0.5f * 0.3f + 0.1f, 0.5f * 0.3f + 0.1f, true},
        {2, 0.5f * 0.3f + 0.1f, 0.5f * 0.6f + 0.1f, true},
        {0, 0.1f, 0.1f, true},
        {3, 0.1f, 0.1f, false},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.numInputs);
        MixerBench bench;
        MixerRig::Strip& strip = bench.rig.add("Mic", MixerChannelType::Instrument, 2);
        setRouteGains(strip.main.get(), 1.0f);
        qel::refptr<InsertDSP> half(new InsertDSP(0.5f, 0.0f));
        qel::refptr<InsertDSP> lift(new InsertDSP(1.0f, 0.1f));
        strip.channel->setSlotProcessor(mixertest::processorFor(half.get(), bench.rig.conductor).get(), 0);
        strip.channel->setSlotProcessor(mixertest::processorFor(lift.get(), bench.rig.conductor).get(), 1);
        std::fill(bench.rig.deviceIn[0].begin(), bench.rig.deviceIn[0].end(), 0.3f);
        std::fill(bench.rig.deviceIn[1].begin(), bench.rig.deviceIn[1].end(), 0.6f);
        bench.block(kBlock, c.numInputs);
        EXPECT_LT(bench.leftDeviation(c.left), 1e-6f);
        EXPECT_LT(bench.rightDeviation(c.right), 1e-6f);
        EXPECT_EQ(half->processes.load() == 1, c.firstSlotRuns);
        EXPECT_EQ(lift->processes.load(), 1);
    }
}

/// An instrument that monitors: it renders its own level, then adds what
/// it is given as input.
class MonitoringDSP : public vexaDSP
{
public:
    MonitoringDSP() : vexaDSP(nullptr, "DSP", nullptr, "Monitoring", nullptr) {}
    bool prepare(qvStreamInfo*) override { return true; }
    void streamInfoChanged(int, double) override {}
    void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames, unsigned*, int) override
    {
        for (int c = 0; c < std::min(numOutputs, 2); ++c) {
            std::fill(outputs[c], outputs[c] + frames, 0.25f);
            if (c < numInputs && inputs && inputs[c])
                for (int i = 0; i < frames; ++i)
                    outputs[c][i] += inputs[c][i];
        }
    }
    bool midi(const unsigned char*) override { return true; }
};

TEST(Mixer, AMonitoringInstrumentAddsTheDeviceInputAndNothingWithoutOne)
{
    // Without a device input the first slot is given none: not the buffer
    // it writes, which it would add to itself.
    const InputCase cases[] = {
        {0, 0.25f, 0.25f, true},
        {1, 0.25f + 0.3f, 0.25f + 0.3f, true},
        {2, 0.25f + 0.3f, 0.25f + 0.6f, true},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.numInputs);
        MixerBench bench;
        MixerRig::Strip& strip = bench.rig.add("Mic", MixerChannelType::Instrument, 1);
        setRouteGains(strip.main.get(), 1.0f);
        qel::refptr<MonitoringDSP> monitor(new MonitoringDSP);
        strip.channel->setSlotProcessor(mixertest::processorFor(monitor.get(), bench.rig.conductor).get(), 0);
        std::fill(bench.rig.deviceIn[0].begin(), bench.rig.deviceIn[0].end(), 0.3f);
        std::fill(bench.rig.deviceIn[1].begin(), bench.rig.deviceIn[1].end(), 0.6f);
        bench.block(kBlock, c.numInputs);
        EXPECT_LT(bench.leftDeviation(c.left), 1e-6f);
        EXPECT_LT(bench.rightDeviation(c.right), 1e-6f);
    }
}

// -- Requests, order and idle -------------------------------------------------------

TEST(Mixer, AllNotesOffReachesTheFirstSlotWithAProcessorOnce)
{
    MixerBench bench;
    MixerRig::Strip& strip = bench.rig.add("Layers", MixerChannelType::Instrument, 3);
    qel::refptr<ToneDSP> first(new ToneDSP(0.0f));
    qel::refptr<ToneDSP> second(new ToneDSP(0.0f));
    bench.rig.putDSP("Layers", first.get(), 1);
    bench.rig.putDSP("Layers", second.get(), 2);
    bench.block();

    strip.channel->requestAllNotesOff();
    bench.block();
    ASSERT_EQ(first->messages.size(), 1u);
    EXPECT_EQ(first->messages[0].status, 0xB0);
    EXPECT_EQ(first->messages[0].data1, 123);
    EXPECT_EQ(first->messages[0].data2, 0);
    EXPECT_TRUE(second->messages.empty());
    bench.block();
    EXPECT_EQ(first->messages.size(), 1u);
}

TEST(Mixer, PrepareAndTransportChangesReachTheListsInTypeOrder)
{
    MixerBench bench(48000, 1);
    std::vector<int> log;
    log.reserve(64);
    // Added in the reverse of the processing order.
    const char* channels[] = {"Out1", "Master", "AUX1", "Preview"};
    std::vector<qel::refptr<ToneDSP>> tones;
    for (int i = 0; i < 4; ++i) {
        tones.emplace_back(new ToneDSP(0.0f));
        tones.back()->logTo(&log, 3 - i);
        bench.rig.putDSP(channels[i], tones.back().get(), 0);
    }
    bench.blocks(2);
    log.clear();

    bench.conductor.conductor->requestPrepare();
    bench.conductor.conductor->startPlayback(0.0f);
    bench.block();
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3}));
    bench.conductor.conductor->stopPlayback();
}

TEST(Mixer, IdleReachesEveryDsp)
{
    MixerBench bench(48000, 1);
    const char* channels[] = {"Out1", "Master", "AUX1", "Metronome", "Preview"};
    std::vector<qel::refptr<ToneDSP>> tones;
    for (const char* name : channels) {
        tones.emplace_back(new ToneDSP(0.0f));
        bench.rig.putDSP(name, tones.back().get(), 0);
    }
    bench.block();
    bench.rig.mixer->idle();
    for (const auto& tone : tones)
        EXPECT_EQ(tone->counts.idles.load(), 1);
}

// -- Bad input --------------------------------------------------------------------

TEST(Mixer, AChannelOfAnUnknownTypeIsRefused)
{
    struct TypeCase
    {
        int32_t type;
        const char* warningEnd;
    };
    const TypeCase cases[] = {{4, "Type: 4"}, {-1, "Type: 4294967295"}};
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.type);
        MixerBench bench;
        qel::refptr<ToneDSP> tone(new ToneDSP(0.5f));
        qel::refptr<MixerChannel> channel(new MixerChannel(MixerChannelType(c.type), 1, bench.conductor.conductor.get()));
        channel->setSlotProcessor(mixertest::processorFor(tone.get(), bench.rig.conductor).get(), 0);
        MessageCapture warnings;
        bench.rig.mixer->addChannel(channel.get());
        ASSERT_EQ(warnings.warnings().size(), 1);
        EXPECT_TRUE(warnings.warnings()[0].startsWith("Channel without a type was added to the mixer."));
        EXPECT_TRUE(warnings.warnings()[0].endsWith(c.warningEnd)) << warnings.warnings()[0].toStdString();
        EXPECT_EQ(bench.block() & kSilentBlock, kSilentBlock);
        EXPECT_EQ(tone->counts.processes.load(), 0);
    }
}

TEST(Mixer, OutOfRangeSlotsAndUnknownRoutesChangeNothing)
{
    MixerBench bench;
    qel::refptr<ToneDSP> tone(new ToneDSP(1.0f));
    MixerRig::Strip& strip = bench.addInstrument("Piano", tone.get(), 2);
    setRouteGains(strip.main.get(), 1.0f);
    qel::refptr<InsertDSP> insert(new InsertDSP(0.5f, 0.0f));
    qel::refptr<AudioEventProcessor> insertProcessor = mixertest::processorFor(insert.get(), bench.rig.conductor);
    strip.channel->setSlotProcessor(insertProcessor.get(), 1);
    bench.block();
    ASSERT_EQ(bench.leftDeviation(0.5f), 0.0f);

    qel::refptr<InsertDSP> stray(new InsertDSP(0.0f, 0.0f));
    qel::refptr<AudioEventProcessor> strayProcessor = mixertest::processorFor(stray.get(), bench.rig.conductor);
    qel::refptr<Buffer> elsewhere(new Buffer);
    qel::refptr<ChannelDelegate> unknownRoute(new ChannelDelegate(elsewhere.get()));
    qel::refptr<MixerChannel> outsider(new MixerChannel(MixerChannelType::Aux, 1, bench.conductor.conductor.get()));

    strip.channel->setSlotProcessor(strayProcessor.get(), 2);
    strip.channel->setSlotBypass(true, 2);
    strip.channel->setSlotBypass(true, 1000);
    strip.channel->moveProcessor(strayProcessor.get(), 0);
    strip.channel->moveProcessor(insertProcessor.get(), 2);
    strip.channel->removeInput(unknownRoute.get());
    bench.rig.strip("Master").channel->removeInput(unknownRoute.get());
    bench.rig.mixer->removeInput(unknownRoute.get());
    bench.rig.mixer->removeChannel(outsider.get());
    bench.blocks(2);

    EXPECT_EQ(bench.leftDeviation(0.5f), 0.0f);
    EXPECT_EQ(strip.channel->slotProcessor(1), insertProcessor.get());
    EXPECT_EQ(stray->prepares.load() + stray->processes.load(), 0);
    EXPECT_TRUE(bench.rig.strip("Master").channel->hasInput(strip.main.get()));
}

// -- Channels coming and going ------------------------------------------------------

TEST(Mixer, AChannelPlaysFromTheNextBlockAndIsReleasedOnTheGuiThreadAfterRemoval)
{
    ChannelTrace trace;
    MixerBench bench;
    bench.blocks(2);
    ASSERT_EQ(bench.leftDeviation(0.0f), 0.0f);

    qel::refptr<ToneDSP> tone(new ToneDSP(0.5f));
    bench.addInstrument("Piano", tone.get(), 3,
                        new TracedChannel(MixerChannelType::Instrument, 3, bench.conductor.conductor.get(), &trace));
    bench.block();
    EXPECT_LT(bench.leftDeviation(0.5f), 1e-4f);
    EXPECT_EQ(tone->counts.prepares.load(), 1) << "prepared before its first block";
    EXPECT_EQ(tone->counts.processes.load(), 1);

    bench.rig.remove("Piano");
    EXPECT_FALSE(trace.destroyed.load()) << "the audio thread may still walk it";
    bench.block();
    EXPECT_EQ(bench.leftDeviation(0.0f), 0.0f);
    EXPECT_EQ(tone->counts.processes.load(), 1);
    bench.rig.mixer->idle();
    EXPECT_TRUE(trace.destroyed.load());
    EXPECT_EQ(trace.destroyedOn, std::this_thread::get_id());
}

// The GUI thread adds, edits and removes instrument channels while another
// thread renders blocks without pause: each removed channel is destroyed on
// the GUI thread, and the audio thread allocates and frees nothing, also in
// the blocks that take a new channel in (its first prepare included).
TEST(Mixer, ChannelsComeAndGoWhileAnotherThreadRenders)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    constexpr int kChannels = 40;
    constexpr int kBlocksPerEdit = 8;
    constexpr int kBlocks = (kChannels + 4) * kBlocksPerEdit;
    constexpr int kAlive = 4;
    // Before the bench: the channels left at the end go with it.
    std::vector<std::unique_ptr<ChannelTrace>> traces;
    for (int i = 0; i < kChannels; ++i)
        traces.push_back(std::make_unique<ChannelTrace>());
    MixerBench bench(48000, 1);
    // The conductor's first blocks run the closures it posted at its start.
    bench.blocks(2);
    std::atomic<int> blocksDone{0};
    long allocations = -1, frees = -1;
    std::thread audio([&] {
        varnel::test::CountAllocations count;
        for (int i = 0; i < kBlocks; ++i) {
            bench.block();
            blocksDone.store(i + 1, std::memory_order_release);
        }
        allocations = count.count();
        frees = count.frees();
    });

    const auto waitForBlock = [&](int block) {
        EXPECT_TRUE(varnel::test::spinUntil([&] { return blocksDone.load(std::memory_order_acquire) >= block; }))
            << "block " << block << " never came";
    };
    for (int i = 0; i < kChannels; ++i) {
        waitForBlock(i * kBlocksPerEdit);
        const std::string name = "Instrument" + std::to_string(i);
        qel::refptr<ToneDSP> tone(new ToneDSP(0.1f, 440.0f));
        MixerRig::Strip& strip = bench.addInstrument(
            name, tone.get(), 2,
            new TracedChannel(MixerChannelType::Instrument, 2, bench.conductor.conductor.get(), traces[size_t(i)].get()));
        strip.pan = float(i % 5) / 4.0f;
        strip.sendLevels[0] = 0.3f;
        MixerRig::updateGains(strip);
        qel::refptr<InsertDSP> insert(new InsertDSP(0.5f, 0.0f));
        strip.channel->setSlotProcessor(mixertest::processorFor(insert.get(), bench.rig.conductor).get(), 1);
        strip.channel->setSlotBypass(i % 2 == 0, 1);
        strip.channel->requestAllNotesOff();
        if (i >= kAlive)
            bench.rig.remove("Instrument" + std::to_string(i - kAlive));
        bench.rig.mixer->idle();
    }
    audio.join();
    // On a loaded machine the audio thread may have run all its blocks
    // before the last removals: a removed channel is released only once a
    // block has taken the list without it.
    bench.blocks(2);
    bench.rig.mixer->idle();

    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);
    for (int i = 0; i < kChannels; ++i) {
        SCOPED_TRACE(i);
        const ChannelTrace& trace = *traces[size_t(i)];
        EXPECT_EQ(trace.destroyed.load(), i < kChannels - kAlive);
        if (trace.destroyed.load()) {
            EXPECT_EQ(trace.destroyedOn, std::this_thread::get_id());
        }
    }
}

// The audio thread held inside the instrument's process, in the mixer's pass
// over the instrument list: the GUI thread removes that channel, adds and
// removes another (two more publishes of the list) and runs the idle pass.
// None of it waits for the audio thread, and the channel being walked lives
// until the audio thread has taken a later list.
TEST(Mixer, AChannelRemovedDuringAPassOverItLivesUntilThePassHasEnded)
{
    ChannelTrace walked, passing;
    MixerBench bench;
    qel::refptr<ToneDSP> tone(new ToneDSP(0.5f));
    bench.addInstrument("Walked", tone.get(), 1,
                        new TracedChannel(MixerChannelType::Instrument, 1, bench.conductor.conductor.get(), &walked));
    bench.block();

    tone->pause.arm();
    varnel::test::JoinedThread audio([&] { tone->pause.resume(); }, [&] { bench.block(); });
    ASSERT_TRUE(tone->pause.waitUntilPaused());

    bench.rig.remove("Walked");
    qel::refptr<ToneDSP> other(new ToneDSP(0.5f));
    bench.addInstrument("Passing", other.get(), 1,
                        new TracedChannel(MixerChannelType::Instrument, 1, bench.conductor.conductor.get(), &passing));
    bench.rig.remove("Passing");
    bench.rig.mixer->idle();
    EXPECT_FALSE(walked.destroyed.load());
    // The audio thread never took the list holding it.
    EXPECT_TRUE(passing.destroyed.load());

    tone->pause.resume();
    audio.join();
    EXPECT_EQ(tone->counts.processes.load(), 2);
    EXPECT_FALSE(walked.destroyed.load()) << "released by the GUI thread's next edit or idle pass only";
    bench.block();
    EXPECT_EQ(tone->counts.processes.load(), 2) << "no longer processed";
    bench.rig.mixer->idle();
    EXPECT_TRUE(walked.destroyed.load());
    EXPECT_EQ(walked.destroyedOn, std::this_thread::get_id());
    EXPECT_EQ(other->counts.processes.load(), 0);
}

// The audio thread held inside a slot's processor while the GUI thread puts
// another processor into that slot and runs the idle pass: the old processor
// and its DSP live until its process has returned and the audio thread has
// taken the new row, and then go on the GUI thread.
TEST(Mixer, AProcessorReplacedDuringItsProcessLivesUntilItHasReturned)
{
    MixerBench bench;
    ToneDSP::Counts oldCounts;
    ToneDSP* old = nullptr;
    MixerChannel* channel = nullptr;
    {
        qel::refptr<ToneDSP> dsp(new ToneDSP(0.5f));
        dsp->watch(&oldCounts);
        old = dsp.get();
        channel = bench.addInstrument("Piano", dsp.get(), 1).channel.get();
    }
    bench.block();
    old->pause.arm();
    varnel::test::JoinedThread audio([&] { old->pause.resume(); }, [&] { bench.block(); });
    ASSERT_TRUE(old->pause.waitUntilPaused());

    // The slot's row is the only holder of the old processor and its DSP.
    qel::refptr<ToneDSP> replacement(new ToneDSP(0.25f));
    channel->setSlotProcessor(mixertest::processorFor(replacement.get(), bench.rig.conductor).get(), 0);
    bench.rig.mixer->idle();
    EXPECT_EQ(oldCounts.destroyed.load(), 0);

    old->pause.resume();
    audio.join();
    EXPECT_EQ(oldCounts.destroyed.load(), 0);
    EXPECT_LT(bench.leftDeviation(0.5f), 1e-4f) << "the block ended with the row it began with";
    bench.block();
    EXPECT_EQ(replacement->counts.processes.load(), 1);
    EXPECT_EQ(oldCounts.processes.load(), 2);
    bench.rig.mixer->idle();
    EXPECT_EQ(oldCounts.destroyed.load(), 1);
    EXPECT_EQ(oldCounts.destroyedOn, std::this_thread::get_id());
}

} // namespace mixertestcases
