// The master limiter: its signal path driven directly (look-ahead, hold and
// tail for the rate, the level a loud mix leaves at, bypass, silence after
// the tail, bad samples), and the "Limiter" DSP as the program drives it
// (its states, the meter, and which thread applies what).
#include "LimiterDSP.h"
#include "MasterLimiterAlgo.h"

#include "vexaPluginTest/PluginRig.h"

#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

namespace {

using varnel::test::PluginRig;

constexpr int kLimiterBlock = 512;
constexpr double kTwoPi = 6.283185307179586;

/// A stereo signal in two buffers.
struct LimiterSignal
{
    explicit LimiterSignal(int frames, float value = 0.0f) : left(size_t(frames), value), right(size_t(frames), value)
    {
    }
    float** at(int frame)
    {
        pointers[0] = left.data() + frame;
        pointers[1] = right.data() + frame;
        return pointers;
    }
    int frames() const { return int(left.size()); }

    std::vector<float> left;
    std::vector<float> right;
    float* pointers[2] = {nullptr, nullptr};
};

/// A sine of `amplitude` at `hz` on both channels.
LimiterSignal limiterSine(int frames, double amplitude, double hz, double rate)
{
    LimiterSignal s(frames);
    for (int i = 0; i < frames; ++i)
        s.left[size_t(i)] = s.right[size_t(i)] = float(amplitude * std::sin(kTwoPi * hz * i / rate));
    return s;
}

double dbOf(double level)
{
    return 20.0 * std::log10(level);
}

/// The largest magnitude of frames [from, to) of both channels.
double peakOf(const LimiterSignal& s, int from, int to)
{
    double peak = 0.0;
    for (int i = from; i < to; ++i)
        peak = std::max({peak, double(std::fabs(s.left[size_t(i)])), double(std::fabs(s.right[size_t(i)]))});
    return peak;
}

/// The limiter's algorithm on a stream of its own.
struct LimiterBench
{
    explicit LimiterBench(float rate, int block = kLimiterBlock)
    {
        info.setSampleRate(rate);
        info.setBlockSize(block);
        algo.prepare(&info);
    }
    /// `in` through the limiter in blocks, into `out`.
    void run(LimiterSignal& in, LimiterSignal& out, unsigned flags = 0)
    {
        for (int done = 0; done < in.frames(); done += kLimiterBlock) {
            const int n = std::min(kLimiterBlock, in.frames() - done);
            unsigned f = flags;
            algo.process(in.at(done), out.at(done), n, f);
        }
    }

    qvStreamInfo info;
    MasterLimiterAlgo algo{nullptr, MasterLimiterAlgo::Settings()};
};

TEST(MasterLimiter, SizesItsLookAheadHoldAndTailForTheRate)
{
    struct Row
    {
        float rate;
        int delay, hold, holdBits, holdStart, tail;
    };
    const Row rows[] = {
        {44100.0f, 61, 1323, 11, 725, 8820},
        {48000.0f, 67, 1440, 11, 608, 9600},
        {96000.0f, 134, 2880, 12, 1216, 19200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        LimiterBench bench(row.rate);
        EXPECT_EQ(bench.algo.delayLength(), row.delay);
        EXPECT_EQ(bench.algo.holdSamples(), row.hold);
        EXPECT_EQ(bench.algo.holdBits(), row.holdBits);
        EXPECT_EQ(bench.algo.holdStart(), row.holdStart);
        EXPECT_EQ(bench.algo.tailLength, row.tail);

        // A click below the threshold leaves one frame less than the
        // look-ahead later, unchanged.
        LimiterSignal in(1024), out(1024);
        in.left[0] = 0.25f;
        in.right[0] = -0.25f;
        bench.run(in, out);
        const auto loudest = std::max_element(out.left.begin(), out.left.end()) - out.left.begin();
        EXPECT_EQ(loudest, row.delay - 1);
        EXPECT_FLOAT_EQ(out.left[size_t(loudest)], 0.25f);
        EXPECT_FLOAT_EQ(out.right[size_t(loudest)], -0.25f);
    }
}

TEST(MasterLimiter, ALoudMixLeavesAtThresholdPlusMakeUp)
{
    struct Row
    {
        float threshold, makeup, knee;
    };
    const Row rows[] = {{-1.5f, 0.0f, 0.84f}, {-12.0f, 6.0f, 3.0f}, {-30.0f, 20.0f, 10.0f}};
    constexpr float kRate = 48000.0f;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.threshold << " dB + " << row.makeup << " dB");
        LimiterBench bench(kRate);
        bench.algo.setThreshold(row.threshold);
        bench.algo.setMakeup(row.makeup);
        bench.algo.setKnee(row.knee);
        // +6 dBFS for a second: the ramps have long arrived.
        LimiterSignal in = limiterSine(int(kRate), 2.0, 1000.0, kRate), out(static_cast<int>(kRate));
        bench.run(in, out);
        EXPECT_NEAR(dbOf(peakOf(out, out.frames() - 4800, out.frames())), row.threshold + row.makeup, 0.1);
    }
}

TEST(MasterLimiter, BypassClipsToTheCeilingBehindTheLookAhead)
{
    LimiterBench bench(44100.0f);
    bench.algo.setActive(false);
    LimiterSignal in(200), out(200, 7.0f);
    std::fill(in.left.begin(), in.left.end(), 1.5f);
    std::fill(in.right.begin(), in.right.end(), -2.0f);
    bench.run(in, out);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(out.left[size_t(i)], i < 60 ? 0.0f : 1.0f);
        ASSERT_EQ(out.right[size_t(i)], i < 60 ? 0.0f : -1.0f);
    }
}

TEST(MasterLimiter, ASilentInputCostsNothingOnceTheTailHasRunOut)
{
    LimiterBench bench(44100.0f);
    LimiterSignal sound = limiterSine(kLimiterBlock, 0.5, 440.0, 44100.0), out(kLimiterBlock);
    bench.run(sound, out);

    // Silent blocks render the tail (8820 frames: 18 blocks), then leave
    // the outputs as they are and flag them silent.
    constexpr float kUntouched = 7.0f;
    LimiterSignal silence(kLimiterBlock);
    int rendered = 0;
    for (int block = 0; block < 24; ++block) {
        std::fill(out.left.begin(), out.left.end(), kUntouched);
        std::fill(out.right.begin(), out.right.end(), kUntouched);
        unsigned flags = qelPlugin::InputSilent;
        bench.algo.process(silence.at(0), out.at(0), kLimiterBlock, flags);
        const bool untouched = std::count(out.left.begin(), out.left.end(), kUntouched) == kLimiterBlock
                               && std::count(out.right.begin(), out.right.end(), kUntouched) == kLimiterBlock;
        EXPECT_EQ(untouched, (flags & qelPlugin::OutputSilent) != 0) << "block " << block;
        rendered += untouched ? 0 : 1;
    }
    EXPECT_EQ(rendered, (8820 + kLimiterBlock - 1) / kLimiterBlock);

    // A parameter change still runs its block.
    bench.algo.setThreshold(-6.0f);
    std::fill(out.left.begin(), out.left.end(), kUntouched);
    unsigned flags = qelPlugin::InputSilent;
    bench.algo.process(silence.at(0), out.at(0), kLimiterBlock, flags);
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 0.0f), kLimiterBlock);
}

// A broken sample upstream (a NaN, an infinity, an absurd level) passes
// through the look-ahead like any other, but leaves nothing behind in the
// detector: the limiter is back to what a clean signal gives.
TEST(MasterLimiter, ABrokenSampleDoesNotStickInTheEnvelope)
{
    constexpr float kRate = 44100.0f;
    const float broken[] = {std::nanf(""), INFINITY, -INFINITY, 1e30f};
    for (float sample : broken) {
        SCOPED_TRACE(sample);
        LimiterBench clean(kRate), hit(kRate);
        const int frames = int(kRate);
        LimiterSignal in = limiterSine(frames, 0.5, 440.0, kRate), cleanOut(frames), hitOut(frames);
        clean.run(in, cleanOut);
        in.left[1000] = sample;
        hit.run(in, hitOut);
        const int settled = std::isnan(sample) ? 1100 : frames - 4410;
        for (int i = settled; i < frames; ++i)
            ASSERT_NEAR(hitOut.left[size_t(i)], cleanOut.left[size_t(i)], 1e-4) << "frame " << i;
    }
}

TEST(MasterLimiter, LookUpsStayInsideTheirTables)
{
    struct Row
    {
        float in;
        float db;
    };
    const Row toDb[] = {{1.0f, 0.0f}, {0.5f, -6.0206f}, {0.0f, -61.0f}, {-1.0f, -61.0f},
                        {std::nanf(""), -61.0f}, {1e9f, 21.0f}, {INFINITY, 21.0f}};
    for (const Row& row : toDb)
        EXPECT_NEAR(MasterLimiterAlgo::toDb(row.in), row.db, 0.01) << row.in;
    const Row toLin[] = {{0.0f, 1.0f}, {-6.0206f, 0.5f}, {-1000.0f, 1e-5f}, {1000.0f, 1e5f}, {std::nanf(""), 1e-5f}};
    for (const Row& row : toLin)
        EXPECT_NEAR(MasterLimiterAlgo::toLin(row.in) / row.db, 1.0, 1e-3) << row.in;
}

// ---------------------------------------------------------------- the DSP

class LimiterDSPTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.loaded);
        dsp = rig.create("Limiter", "Out1");
        ASSERT_TRUE(dsp);
    }
    void TearDown() override { dsp.reset(); }

    qel::refptr<Property> state(const char* name) { return rig.state(dsp->path() + "/" + name); }
    void setLevel(const char* name, float value)
    {
        qel::refptr<Property> p = state(name);
        auto* t = qobject_cast<NormalizedFloatTranslator*>(p->translator());
        ASSERT_NE(t, nullptr) << name;
        t->setValue(value, 0, 0);
    }
    /// `in` through the DSP in place, in blocks.
    void play(LimiterSignal& signal)
    {
        for (int done = 0; done < signal.frames(); done += kLimiterBlock) {
            unsigned flags = 0;
            float** io = signal.at(done);
            dsp->process(2, io, 2, io, std::min(kLimiterBlock, signal.frames() - done), &flags, done);
        }
    }
    double settledPeakDb(float rate)
    {
        LimiterSignal s = limiterSine(int(rate / 2), 2.0, 1000.0, rate);
        play(s);
        return dbOf(peakOf(s, s.frames() - 2400, s.frames()));
    }

    PluginRig rig{ZADARUDOVO_PLUGIN};
    qel::refptr<vexaDSP> dsp;
};

TEST_F(LimiterDSPTest, PublishesItsParametersAsStates)
{
    struct Row
    {
        const char* name;
        const char* text;
        bool listed;
    };
    const Row rows[] = {
        {"IsCloning", "", true},        {"Patch", "", true},        {"Threshold", "-1.5 dB", true},
        {"SoftKnee", "0.8 dB", true},   {"MakeUpGain", "0.0 dB", true}, {"Release", "30 ms", true},
        {"Activation", "On", true},     {"GainReduction", "", false},
    };
    const std::vector<qel::refptr<Property>> states = dsp->states();
    ASSERT_EQ(states.size(), std::size(rows));
    ChildListTranslator* children = dsp->childList();
    for (size_t i = 0; i < states.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(states[i]->path(), dsp->path() + "/" + row.name);
        EXPECT_EQ(children->hasChild(row.name), row.listed);
        if (*row.text) {
            auto* controller = qobject_cast<ExternalControllerTranslator*>(states[i]->translator());
            ASSERT_NE(controller, nullptr);
            EXPECT_EQ(controller->text().toStdString(), row.text);
        }
    }
    EXPECT_NE(qobject_cast<MeterTranslator*>(states.back()->translator()), nullptr);
}

TEST_F(LimiterDSPTest, TheMeterShowsTheGainReductionFromIdle)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kLimiterBlock));
    auto* meter = qobject_cast<MeterTranslator*>(state("GainReduction")->translator());
    ASSERT_NE(meter, nullptr);
    dsp->idle();
    EXPECT_EQ(meter->value(), 0.0f) << "no reduction yet";

    // +6 dBFS into -1.5 dB: 7.5 dB of reduction, of 8 dB full scale.
    LimiterSignal loud = limiterSine(24000, 2.0, 1000.0, 48000.0);
    play(loud);
    dsp->idle();
    EXPECT_NEAR(meter->value(), 7.5 / 8.0, 0.02);

    // Quiet again: the reading falls by 0.08 per idle pass.
    LimiterSignal quiet(24000);
    play(quiet);
    const float before = meter->value();
    dsp->idle();
    EXPECT_NEAR(meter->value(), before - 0.08f, 1.0f / 255.0f);
    for (int i = 0; i < 20; ++i)
        dsp->idle();
    EXPECT_EQ(meter->value(), 0.0f);
}

// prepare runs on the audio thread: it applies the values stateChanged
// handed over, and reads nothing of the state tree (which the GUI thread
// may be changing meanwhile).
TEST_F(LimiterDSPTest, PrepareAppliesOnlyWhatItWasHandedAndReadsNoState)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kLimiterBlock));
    // A value stored without telling the DSP.
    qel::refptr<Property> threshold = state("Threshold");
    threshold->assignState(NormalizedFloatTranslator::createInitialState(0.5f, 0.9625f, -40.0f, 0.0f, 0.0f, "%.1f dB",
                                                                         NormalizedCurve::Linear),
                           false);
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kLimiterBlock));
    EXPECT_NEAR(settledPeakDb(48000.0f), -1.5, 0.1);
    // Told, it applies.
    threshold->notifyObservers();
    EXPECT_NEAR(settledPeakDb(48000.0f), -20.0, 0.1);
}

TEST_F(LimiterDSPTest, MakeUpAndThresholdStatesSetTheOutputLevel)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kLimiterBlock));
    setLevel("Threshold", 0.75f); // -10 dB
    setLevel("MakeUpGain", 0.1f); // +4 dB
    EXPECT_NEAR(settledPeakDb(48000.0f), -6.0, 0.1);
}

TEST_F(LimiterDSPTest, WithoutAUsablePrepareTheOutputIsClampedToTheCeiling)
{
    // +6 dBFS (and a broken sample) into a limiter that could not prepare:
    // never before, and after a good prepare a failed one.
    const auto loudPeak = [this] {
        LimiterSignal s = limiterSine(4800, 2.0, 1000.0, 48000.0);
        s.left[100] = std::nanf("");
        play(s);
        EXPECT_FALSE(std::isnan(s.left[100]));
        return peakOf(s, 0, s.frames());
    };
    EXPECT_FALSE(rig.prepare(dsp.get(), 0.0f, kLimiterBlock));
    EXPECT_LE(loudPeak(), 1.0);
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kLimiterBlock));
    EXPECT_LT(loudPeak(), 1.0) << "limited";
    EXPECT_FALSE(rig.prepare(dsp.get(), std::nanf(""), kLimiterBlock));
    const double peak = loudPeak();
    EXPECT_LE(peak, 1.0);
    EXPECT_GT(peak, 0.99) << "clamped, not silenced";
}

// ---------------------------------------------------- activation's restart

/// Holds the audio thread at its first pass of the pause point until the
/// test lets it go.
struct LimiterGate
{
    static std::promise<void>* reached;
    static std::shared_future<void> release;
    static std::atomic<bool> armed;

    static void hook(LimiterPausePoint, const void*)
    {
        if (!armed.exchange(false))
            return;
        reached->set_value();
        release.wait();
    }
};
std::promise<void>* LimiterGate::reached = nullptr;
std::shared_future<void> LimiterGate::release;
std::atomic<bool> LimiterGate::armed{false};

/// How many samples of frames [from, end) sit at exactly +-1: a clipped
/// sine (bypass) has many, a limited one none.
int clippedSamples(const LimiterSignal& s, int from)
{
    return int(std::count_if(s.left.begin() + from, s.left.end(), [](float v) { return std::fabs(v) == 1.0f; }));
}

// Switching "Activation" back on while the audio thread is inside a block
// changes nothing of that block: the audio thread restarts the detector and
// the ramps itself, at its next block.
TEST(LimiterActivation, IsCarriedOutByTheAudioThreadAtItsNextBlock)
{
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    StateNode out1(nullptr, "Out1", map.get(), false);
    qvStreamInfo info;
    info.setSampleRate(48000.0f);
    info.setBlockSize(kLimiterBlock);
    qel::refptr<vexaDSP> limiter(new LimiterDSP(&out1, "DSP", map.get(), "Limiter", &info));
    ASSERT_TRUE(limiter->prepare(&info));
    qel::refptr<Property> activation = map->getProperty("/Out1/DSP/Activation");
    auto setActive = [&](bool on) {
        map->setPropertyState(activation.get(), TwoStateTranslator::createInitialState(on, true, "Off", "On"));
    };
    auto block = [&](LimiterSignal& s) {
        unsigned flags = 0;
        float** io = s.at(0);
        limiter->process(2, io, 2, io, kLimiterBlock, &flags, 0);
    };
    LimiterSignal settle = limiterSine(24000, 2.0, 1000.0, 48000.0);
    for (int done = 0; done + kLimiterBlock <= settle.frames(); done += kLimiterBlock) {
        unsigned flags = 0;
        float** io = settle.at(done);
        limiter->process(2, io, 2, io, kLimiterBlock, &flags, 0);
    }
    // Bypassed: the gain ramps back to 1 (within a second), the clipped
    // signal passes.
    setActive(false);
    for (int i = 0; i < 96; ++i) {
        LimiterSignal s = limiterSine(kLimiterBlock, 2.0, 1000.0, 48000.0);
        block(s);
    }

    std::promise<void> reached, release;
    LimiterGate::reached = &reached;
    LimiterGate::release = release.get_future().share();
    LimiterGate::armed = true;
    LimiterDSP::Pause::set(&LimiterGate::hook);
    LimiterSignal held = limiterSine(kLimiterBlock, 2.0, 1000.0, 48000.0);
    std::thread audio([&] { block(held); });
    reached.get_future().wait();
    setActive(true);
    release.set_value();
    audio.join();
    LimiterDSP::Pause::set(nullptr);

    EXPECT_GT(clippedSamples(held, 0), kLimiterBlock / 2) << "the block under way stays in bypass";
    // The next block limits from where its own samples leave the look-ahead
    // (67 frames at 48 kHz), with a threshold on its way down from 0 dB.
    LimiterSignal next = limiterSine(kLimiterBlock, 2.0, 1000.0, 48000.0);
    block(next);
    EXPECT_EQ(clippedSamples(next, 67), 0) << "the next block limits";
    EXPECT_GT(dbOf(peakOf(next, 256, kLimiterBlock)), -1.0) << "restarted from 0 dB";
    limiter.reset();
}

} // namespace
