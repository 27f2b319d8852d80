// The contract every effect module keeps, run over every effect type the
// registry can create: finite output, silence within the tail, click-free
// parameter sweeps, no allocation on the audio path, block-size
// independence and parameter texts that read back.
#include "EffectFacts.h"
#include "EffectSignals.h"
#include "EffectTestRig.h"

#include "K7Effects/K7EffectModules.h"
#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"
#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace effectcontracttest {

using effecttest::BlockSizes;
using effecttest::EffectFacts;
using effecttest::EffectRig;
using effecttest::slowSine;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

constexpr float kRate = 48000.0f;

std::vector<std::string> effectTypeNames()
{
    int count = 0;
    const K7EffectModuleType* types = k7EffectModuleTypes(count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.emplace_back(types[i].name);
    return names;
}

struct OutputWatch
{
    float previous[2][2] = {}; // the two samples before, per channel
    int seen = 0;
    float largestSecondDifference = 0.0f;
    float largestMagnitude = 0.0f;
    bool finite = true;

    void add(const Stereo& s, int offset, int frames)
    {
        for (int i = offset; i < offset + frames; ++i) {
            const float v[2] = {s.left[std::size_t(i)], s.right[std::size_t(i)]};
            for (int c = 0; c < 2; ++c) {
                finite = finite && std::isfinite(v[c]);
                largestMagnitude = std::max(largestMagnitude, std::fabs(v[c]));
                if (seen >= 2) {
                    const float d2 = v[c] - 2.0f * previous[c][1] + previous[c][0];
                    largestSecondDifference = std::max(largestSecondDifference, std::fabs(d2));
                }
                previous[c][0] = previous[c][1];
                previous[c][1] = v[c];
            }
            ++seen;
        }
    }
};

class EffectContract : public ::testing::TestWithParam<std::string>
{
protected:
    const char* type() const { return GetParam().c_str(); }
    const EffectFacts& facts() const { return effecttest::effectFacts(type()); }
};

TEST_P(EffectContract, IsCreatedByTypeNameAsAnEffect)
{
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    EXPECT_NE(rig.effect(), nullptr);
    if (facts().filedAsInstrument)
        EXPECT_EQ(rig.category(), K7ModuleCategory::Instrument);
    else
        EXPECT_TRUE(rig.category() == K7ModuleCategory::Effect
                    || rig.category() == K7ModuleCategory::MidiEffect);
}

TEST_P(EffectContract, DescriptorsAreIndexedUniqueAndTyped)
{
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    std::set<std::string> ids;
    for (int i = 0; i < m.getParameterCount(true); ++i) {
        const ParameterDescriptor* d = m.getParameterDescriptor(i);
        ASSERT_NE(d, nullptr) << i;
        EXPECT_EQ(d->index, i);
        ASSERT_NE(d->identifier, nullptr) << i;
        EXPECT_TRUE(ids.insert(d->identifier).second) << d->identifier;
        if (d->kind != ParameterDescriptor::Text) {
            EXPECT_NE(d->type, nullptr) << d->identifier;
            EXPECT_EQ(m.getParameter(i), d->defaultValue) << d->identifier;
        }
    }
}

TEST_P(EffectContract, AnswersTheSafeRangeCommandOnlyWithFeedbackState)
{
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    EXPECT_EQ(rig.module().setData(int(qvFourCC("K7zz")), nullptr, 0), facts().answersSafeRange);
    int length = -1;
    EXPECT_EQ(rig.module().getData(int(qvFourCC("none")), length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST_P(EffectContract, ACallWithNothingToWorkOnChangesNothing)
{
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    const int frames = 64;
    const float mark = 0.25f;
    std::vector<float> buffers[K7Surround::MaxChannels];
    float* channels[K7Surround::MaxChannels];
    for (int c = 0; c < K7Surround::MaxChannels; ++c) {
        buffers[c].assign(std::size_t(frames), mark);
        channels[c] = buffers[c].data();
    }
    struct Case { const char* what; float** in; float** out; int frames; };
    const Case cases[] = {
        {"no inputs or outputs", nullptr, nullptr, frames},
        {"no outputs", channels, nullptr, frames},
        {"no inputs", nullptr, channels, frames},
        {"no frames", channels, channels, 0},
        {"negative frames", channels, channels, -1},
    };
    for (const Case& c : cases) {
        unsigned flags = 0;
        rig.module().process(c.in, c.out, c.frames, &flags, 0);
        for (int ch = 0; ch < K7Surround::MaxChannels; ++ch) {
            const auto kept = std::count(buffers[ch].begin(), buffers[ch].end(), mark);
            EXPECT_EQ(kept, frames) << c.what << ", channel " << ch;
        }
    }
    // No flags word reads as none: a block of sound, rendered.
    const Stereo sound = effecttest::noise(frames, 0.5f, 9);
    std::copy(sound.left.begin(), sound.left.end(), buffers[0].begin());
    std::copy(sound.right.begin(), sound.right.end(), buffers[1].begin());
    rig.module().process(channels, channels, frames, nullptr, 0);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_TRUE(std::all_of(buffers[ch].begin(), buffers[ch].end(), [](float v) { return std::isfinite(v); }));
}

TEST_P(EffectContract, LoudNoiseWithParametersChangingEveryBlockStaysFinite)
{
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    // 2 s of noise at +12 dB; before each 256-frame block one parameter
    // jumps to a random value (375 jumps: each parameter of the largest
    // table lands about ten times).
    const int block = 256;
    Stereo s = effecttest::noise(int(2 * kRate), 4.0f, 11);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    const int count = m.getParameterCount(false);
    OutputWatch watch;
    for (int done = 0; done < s.frames(); done += block) {
        const int n = std::min(block, s.frames() - done);
        if (count > 0) {
            // The parameter, then its value: as two arguments of one call
            // their order would be the compiler's choice.
            const int index = int(rng() % unsigned(count));
            m.setParameter(index, value(rng));
        }
        rig.process(s, done, n, 0);
        watch.add(s, done, n);
    }
    EXPECT_TRUE(watch.finite);
    EXPECT_LT(watch.largestMagnitude, 1e4f);
}

TEST_P(EffectContract, SilenceAfterSoundIsReachedWithinTheTailAndLeftAlone)
{
    if (facts().silence != effecttest::Silence::Tail)
        GTEST_SKIP() << "does not flag silence by the tail rule; its family tests cover it";
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    const int block = 256;
    Stereo sound = effecttest::noise(int(0.5 * kRate), 1.0f, 3);
    rig.render(sound, block);

    const int tail = int(facts().tailSeconds * kRate);
    int silentFrames = 0;
    float lastPeak = 0.0f;
    unsigned flags = 0;
    Stereo quiet(block);
    while (silentFrames <= tail + block) {
        std::fill(quiet.left.begin(), quiet.left.end(), 0.0f);
        std::fill(quiet.right.begin(), quiet.right.end(), 0.0f);
        flags = rig.process(quiet, 0, block, InputSilent);
        if (flags & OutputSilent)
            break;
        lastPeak = 0.0f;
        for (int i = 0; i < block; ++i)
            lastPeak = std::max({lastPeak, std::fabs(quiet.left[std::size_t(i)]),
                                 std::fabs(quiet.right[std::size_t(i)])});
        silentFrames += block;
    }
    ASSERT_TRUE(flags & OutputSilent) << "still sounding after " << silentFrames << " frames";
    // What rang on has died away before the module stops writing: -80 dB.
    EXPECT_LT(lastPeak, 1e-4f);

    // From then on the outputs are not touched.
    Stereo in(block);
    Stereo out(block);
    std::fill(out.left.begin(), out.left.end(), 7.0f);
    std::fill(out.right.begin(), out.right.end(), 7.0f);
    float* ins[2] = {in.left.data(), in.right.data()};
    float* outs[2] = {out.left.data(), out.right.data()};
    unsigned again = InputSilent;
    rig.module().process(ins, outs, block, &again, 0);
    EXPECT_TRUE(again & OutputSilent);
    for (int i = 0; i < block; ++i)
        ASSERT_EQ(out.left[std::size_t(i)] + out.right[std::size_t(i)], 14.0f) << i;

    // Sound again: the output-silent flag is cleared.
    Stereo more = effecttest::noise(block, 1.0f, 4);
    EXPECT_FALSE(rig.process(more, 0, block, 0) & OutputSilent);
}

TEST_P(EffectContract, ChangesMadeDuringSilenceAreInPlaceWhenSoundReturns)
{
    if (facts().lfoKeepsTime)
        GTEST_SKIP() << "its LFO stands elsewhere than a fresh module's; its family tests cover this";
    if (facts().silence != effecttest::Silence::Tail)
        GTEST_SKIP() << "does not flag silence by the tail rule; its family tests cover it";
    const int block = 256;
    // Every automatable value moved while the module sits in silence...
    auto settings = [](qvDSP& m) {
        for (int p = 0; p < m.getParameterCount(false); ++p)
            m.setParameter(p, p % 2 ? 0.3f : 0.8f);
    };
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    Stereo sound = effecttest::noise(block * 8, 1.0f, 6);
    rig.render(sound, block);
    Stereo quiet(block);
    auto silentBlock = [&] {
        std::fill(quiet.left.begin(), quiet.left.end(), 0.0f);
        std::fill(quiet.right.begin(), quiet.right.end(), 0.0f);
        return rig.process(quiet, 0, block, InputSilent);
    };
    int blocks = 0;
    while (!(silentBlock() & OutputSilent) && blocks < 10000)
        ++blocks;
    settings(rig.module());
    blocks = 0;
    while (!(silentBlock() & OutputSilent) && blocks < 10000)
        ++blocks;
    ASSERT_LT(blocks, 10000) << "silence reported again";
    // A module that keeps what it played in its state (a compressor's gain,
    // which recovers at its release rate through silence) has let it go
    // once the silence has lasted its memory.
    for (int b = 0; b < int(facts().memorySeconds * kRate) / block; ++b)
        silentBlock();

    // ...sounds, once the input returns, as a module prepared with them.
    EffectRig fresh(type());
    settings(fresh.module());
    fresh.module().setStreamInfo(&fresh.info());
    Stereo a = slowSine(block, 0, kRate);
    Stereo b = a;
    rig.process(a, 0, block, 0);
    fresh.process(b, 0, block, 0);
    float worst = 0.0f;
    for (int i = 0; i < block; ++i)
        worst = std::max(worst, std::fabs(a.left[std::size_t(i)] - b.left[std::size_t(i)]));
    EXPECT_LT(worst, 1e-3f);
}

TEST_P(EffectContract, ChangesFromTheControlThreadWhileProcessingAreNotLost)
{
    // The control thread changes parameters while the audio thread renders;
    // once it stops, the module settles on its last values, as a module
    // prepared with them. Under the thread sanitizer this also checks that
    // the values cross without a data race.
    const int block = 128;
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    const int count = m.getParameterCount(false);
    auto finalValue = [](int p) { return p % 3 == 0 ? 0.2f : 0.65f; };
    std::atomic<bool> writing{true};
    std::thread control([&] {
        std::mt19937 rng(17);
        std::uniform_real_distribution<float> value(0.0f, 1.0f);
        for (int round = 0; round < 300; ++round) {
            for (int p = 0; p < count; ++p)
                m.setParameter(p, value(rng));
            // A few yields let the audio thread in on one core; one per
            // round would make the rounds last a time slice each when the
            // cores are busy, while the audio loop renders on.
            if (round % 30 == 29)
                std::this_thread::yield();
        }
        for (int p = 0; p < count; ++p)
            m.setParameter(p, finalValue(p));
        writing.store(false, std::memory_order_release);
    });
    int at = 0;
    while (writing.load(std::memory_order_acquire)) {
        Stereo s = slowSine(block, at, kRate);
        rig.process(s, 0, block, 0);
        at += block;
    }
    control.join();
    // A module whose modulation runs on its own time cannot be compared
    // with a fresh one sample by sample: its stored values must still hold.
    if (facts().freeRunning || facts().lfoKeepsTime) {
        for (int p = 0; p < count; ++p)
            EXPECT_EQ(m.getParameter(p), finalValue(p)) << p;
        return;
    }
    // The two modules' states converge as what the module remembers dies
    // away: a compressor's gain, echoes, a reverb's tail of several seconds.
    const double settleSeconds = std::max(facts().memorySeconds, facts().tailSeconds);
    const int memory = int(settleSeconds * kRate) / block * block;
    for (int b = 0; b < memory / block; ++b) {
        Stereo s = slowSine(block, at, kRate);
        rig.process(s, 0, block, 0);
        at += block;
    }

    EffectRig fresh(type());
    for (int p = 0; p < count; ++p)
        fresh.module().setParameter(p, finalValue(p));
    fresh.module().setStreamInfo(&fresh.info());
    Stereo warm = slowSine(memory, at - memory, kRate);
    fresh.render(warm, block);
    Stereo a = slowSine(block, at, kRate);
    Stereo b = a;
    rig.process(a, 0, block, 0);
    fresh.process(b, 0, block, 0);
    float worst = 0.0f;
    for (int i = 0; i < block; ++i)
        worst = std::max(worst, std::fabs(a.left[std::size_t(i)] - b.left[std::size_t(i)]));
    EXPECT_LT(worst, 1e-4f);
}

TEST_P(EffectContract, ControlThreadChangesReadTheStreamBesideItsBlockWrites)
{
    // The audio thread writes the stream information at every block, as the
    // conductor does (a tempo change now and then, the position always),
    // and tells the module of a tempo change; the control thread meanwhile
    // sets every parameter, which makes the tempo-synced delays derive their
    // times from the stream. Under the thread sanitizer this checks that
    // such a read is never a data race with the block's writes.
    const int block = 128;
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    const int count = m.getParameterCount(false);
    std::atomic<bool> writing{true};
    std::thread control([&] {
        for (int round = 0; round < 60; ++round) {
            for (int p = 0; p < count; ++p)
                m.setParameter(p, round % 2 == 0 ? 1.0f : 0.3f);
            if (round % 10 == 9)
                std::this_thread::yield();
        }
        writing.store(false, std::memory_order_release);
    });
    int at = 0;
    for (int b = 0; writing.load(std::memory_order_acquire); ++b) {
        qvStreamInfo& info = rig.info();
        if (info.setTempo(b % 8 < 4 ? 120.0 : 97.0))
            m.streamInfoChanged(0x20, 0.0);
        Stereo s = slowSine(block, at, kRate);
        rig.process(s, 0, block, 0);
        info.advance(block);
        at += block;
    }
    control.join();
    Stereo s = slowSine(block, at, kRate);
    rig.process(s, 0, block, 0);
    for (int i = 0; i < block; ++i)
        ASSERT_TRUE(std::isfinite(s.left[std::size_t(i)]) && std::isfinite(s.right[std::size_t(i)]));
}

TEST_P(EffectContract, SweepingEachParameterGivesNoClick)
{
    const int block = 64;
    const int settle = int(0.1 * kRate);
    EffectRig probe(type());
    ASSERT_TRUE(probe.created());
    const int count = probe.module().getParameterCount(false);
    for (int p = 0; p < count; ++p) {
        EffectRig rig(type());
        qvDSP& m = rig.module();
        const ParameterDescriptor* d = m.getParameterDescriptor(p);
        if (d && d->kind == ParameterDescriptor::Text)
            continue;
        // Settle on the sine at the defaults, jump to 0, sweep to 1 in 16
        // steps (one every 4 blocks), then hold.
        int at = 0;
        Stereo start = slowSine(settle, at, kRate);
        rig.render(start, block);
        at += settle;
        OutputWatch watch;
        auto run = [&](int blocks) {
            for (int b = 0; b < blocks; ++b) {
                Stereo s = slowSine(block, at, kRate);
                rig.process(s, 0, block, 0);
                watch.add(s, 0, block);
                at += block;
            }
        };
        m.setParameter(p, 0.0f);
        run(8);
        for (int step = 1; step <= 16; ++step) {
            m.setParameter(p, float(step) / 16.0f);
            run(4);
        }
        run(16);
        const char* id = d && d->identifier ? d->identifier : "?";
        EXPECT_TRUE(watch.finite) << id;
        EXPECT_LE(watch.largestSecondDifference, facts().clickBound) << id;
    }
}

TEST_P(EffectContract, ProcessAndParameterChangesAllocateNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    const int block = 512;
    Stereo sound = effecttest::noise(64 * block, 1.0f, 9);
    Stereo quiet(block);
    const int count = m.getParameterCount(false);
    long allocations = 0;
    {
        varnel::test::CountAllocations counting;
        for (int b = 0; b < 64; ++b) {
            if (count > 0)
                m.setParameter(b % count, float(b % 5) * 0.25f);
            rig.process(sound, b * block, block, 0);
        }
        for (int b = 0; b < 200; ++b)
            rig.process(quiet, 0, block, InputSilent);
        allocations = counting.count();
    }
    EXPECT_EQ(allocations, 0);
}

TEST_P(EffectContract, BlockSizesGiveTheOutputOfOneLongCall)
{
    if (facts().blockSizes == BlockSizes::Free)
        GTEST_SKIP() << "works in whole blocks by design";
    const int frames = 4096;
    const Stereo input = effecttest::noise(frames, 1.0f, 21);
    auto renderIn = [&](int block) {
        EffectRig rig(type(), kRate, frames);
        Stereo s = input;
        rig.render(s, block);
        return s;
    };
    const Stereo whole = renderIn(frames);
    const float tolerance = facts().blockSizes == BlockSizes::Identical ? 0.0f : facts().blockTolerance;
    for (int block : {1, 64, 1024}) {
        const Stereo parts = renderIn(block);
        float worst = 0.0f;
        for (int i = 0; i < frames; ++i) {
            worst = std::max(worst, std::fabs(parts.left[std::size_t(i)] - whole.left[std::size_t(i)]));
            worst = std::max(worst, std::fabs(parts.right[std::size_t(i)] - whole.right[std::size_t(i)]));
        }
        EXPECT_LE(worst, tolerance) << "blocks of " << block;
    }
}

TEST_P(EffectContract, ParameterTextsReadBackToTheSameValue)
{
    EffectRig rig(type());
    ASSERT_TRUE(rig.created());
    qvDSP& m = rig.module();
    char text[qvParameterType::TextSize];
    char back[qvParameterType::TextSize];
    for (int p = 0; p < m.getParameterCount(true); ++p) {
        const ParameterDescriptor* d = m.getParameterDescriptor(p);
        if (!d || !d->type)
            continue;
        std::vector<float> values = {d->defaultValue};
        for (int i = 0; i <= 20; ++i)
            values.push_back(float(i) / 20.0f);
        for (float x : values) {
            d->type->formatWithUnit(text, x);
            // A text that does not read keeps `current`, whose own text differs.
            const float current = x < 0.5f ? 1.0f : 0.0f;
            const float read = d->type->parse(text, current);
            d->type->formatWithUnit(back, read);
            EXPECT_STREQ(back, text) << d->identifier << " at " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllEffects, EffectContract, ::testing::ValuesIn(effectTypeNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

} // namespace effectcontracttest
