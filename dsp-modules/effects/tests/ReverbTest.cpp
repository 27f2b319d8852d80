// The reverbs: impulse responses against their tables (reflection
// positions, tail delays), decay times measured from the tail, the fades
// and mutes of structural changes, the gate and reverse shapes, the
// spring's FIR, the surround channels, and 'TRCC' through a patch save and
// load.
#include "EffectSignals.h"

#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"
#include "reverb/EconomyReverb.h"
#include "reverb/NonLinearReverb.h"
#include "reverb/ReverbParameterTypes.h"
#include "reverb/SpringReverb.h"
#include "reverb/SpringTables.h"
#include "reverb/StereoReverb.h"
#include "reverb/SurroundReverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace reverbtest {

using effecttest::EffectRig;
using effecttest::rms;
using effecttest::Stereo;
using Settings = std::vector<std::pair<int, float>>;

constexpr float kRate = 48000.0f;

// A rig at 48 kHz whose settings apply at once (set, then prepared again,
// as a patch load does).
struct PreparedRig : EffectRig
{
    PreparedRig(const char* type, const Settings& settings, float rate = kRate, int block = 512)
        : EffectRig(type, rate, block)
    {
        for (const auto& s : settings)
            module().setParameter(s.first, s.second);
        module().setStreamInfo(&info());
    }
};

// The response of `frames` samples to a unit impulse on the left input.
Stereo impulseResponse(EffectRig& rig, int frames, int block = 512)
{
    Stereo s(frames);
    s.left[0] = 1.0f;
    rig.render(s, block);
    return s;
}

// Frames [from, to) of s in blocks of `block` (the last one shorter);
// answers `to`.
int renderSpan(EffectRig& rig, Stereo& s, int from, int to, int block)
{
    for (int at = from; at < to; at += block)
        rig.process(s, at, std::min(block, to - at), 0);
    return to;
}

// Positions of the `count` largest magnitudes, in time order; each peak
// keeps its neighbours within `guard` samples out of the search.
std::vector<int> largestPeaks(const std::vector<float>& x, int count, int guard = 3)
{
    std::vector<int> order(x.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return std::fabs(x[std::size_t(a)]) > std::fabs(x[std::size_t(b)]); });
    std::vector<int> peaks;
    for (int i : order) {
        if (int(peaks.size()) == count)
            break;
        if (std::none_of(peaks.begin(), peaks.end(), [&](int p) { return std::abs(p - i) <= guard; }))
            peaks.push_back(i);
    }
    std::sort(peaks.begin(), peaks.end());
    return peaks;
}

// ---------------------------------------------------------------------------
// StereoReverb

// Wet only, reflections only, high cut wide open.
Settings reflectionsOnly(int type, float length, float preDelay)
{
    return {{StereoReverb::Mix, 1.0f},        {StereoReverb::ErTailMix, 0.0f},
            {StereoReverb::HighCut, 1.0f},    {StereoReverb::ErType, float(type) / 15.0f},
            {StereoReverb::ErLength, length}, {StereoReverb::PreDelay, preDelay}};
}

struct ReflectionCase
{
    const char* room;
    int type;
    float length;
    float preDelay;
    std::vector<int> left; // sample positions at 48 kHz
};

TEST(StereoReverb, EarlyReflectionsLandWhereTheRoomTablesPutThem)
{
    // Positions: trunc(time x 48000 x (length x 0.99 + 0.01)) plus the
    // pre-delay trunc(48000 x 0.249 x v^2).
    const ReflectionCase cases[] = {
        {"Booth", 1, 1.0f, 0.0f, {560, 580, 681, 796, 949, 1101, 1178, 1632}},
        {"Opera House", 13, 1.0f, 0.0f, {964, 1494, 2109, 2204, 2959, 3942, 4395, 5264}},
        // Half the length: x 0.505.
        {"Booth, half length", 1, 0.5f, 0.0f, {282, 293, 343, 402, 479, 556, 594, 824}},
        // Pre-delay at half travel: 2988 samples.
        {"Club, pre-delayed", 2, 1.0f, 0.5f, {3724, 3804, 3841, 3906, 4095, 4124, 4351, 4730}},
    };
    for (const ReflectionCase& c : cases) {
        PreparedRig rig("StereoReverb", reflectionsOnly(c.type, c.length, c.preDelay));
        const Stereo s = impulseResponse(rig, 8192);
        EXPECT_EQ(largestPeaks(s.left, 8), c.left) << c.room;
    }
}

TEST(StereoReverb, VintageRoomsHaveFiveReflectionsWithTheirGains)
{
    PreparedRig rig("StereoReverb", reflectionsOnly(15, 1.0f, 0.0f));
    const Stereo s = impulseResponse(rig, 12000);
    const std::vector<int> peaks = largestPeaks(s.left, 5);
    EXPECT_EQ(peaks, (std::vector<int>{4800, 6240, 7776, 8352, 8832}));
    // Gains 0.282506 then four of 0.22600478, through the same near-unity
    // widths and high cut.
    const float first = s.left[std::size_t(peaks[0])];
    for (int k = 1; k < 5; ++k)
        EXPECT_NEAR(s.left[std::size_t(peaks[std::size_t(k)])] / first, 0.22600478 / 0.282506, 1e-3) << k;
    // Nothing else stands out: the sixth largest is far below.
    std::vector<float> rest = s.left;
    // (The high cut rings for a few samples after each reflection.)
    for (int p : peaks)
        for (int i = p - 3; i <= p + 10; ++i)
            rest[std::size_t(i)] = 0.0f;
    EXPECT_LT(*std::max_element(rest.begin(), rest.end()), 0.01f * std::fabs(first));
}

struct TailCase
{
    const char* what;
    float room;
    float ambience;
    std::vector<int> left; // the two chains that feed the left output
};

TEST(StereoReverb, AtDensityZeroEachChainIsAPureDelayOfItsStages)
{
    // No feedback (Rev Time 0, bands neutral), no reflections, tail only.
    // Ambience 0 gives the mid-chain outputs (stages 1..3), 100 % the chain
    // ends one sample late (the previous outputs).
    const TailCase cases[] = {
        {"mid, full room", 1.0f, 0.0f, {487 + 719 + 1069, 659 + 971 + 1433}},
        {"ends, full room", 1.0f, 1.0f, {9558 + 1, 12898 + 1}},
        // Room 50 %: each delay 1 + trunc(0.505 x table).
        {"mid, half room", 0.5f, 0.0f, {246 + 364 + 540, 333 + 491 + 724}},
    };
    for (const TailCase& c : cases) {
        PreparedRig rig("StereoReverb", {{StereoReverb::Mix, 1.0f},
                                         {StereoReverb::ErTailMix, 1.0f},
                                         {StereoReverb::HighCut, 1.0f},
                                         {StereoReverb::Density, 0.0f},
                                         {StereoReverb::RevTime, 0.0f},
                                         {StereoReverb::RoomSize, c.room},
                                         {StereoReverb::Ambience, c.ambience}});
        const Stereo s = impulseResponse(rig, 16384);
        EXPECT_EQ(largestPeaks(s.left, 2), c.left) << c.what;
    }
}

// RT60 of the wet tail by Schroeder's backward integration: the time the
// energy decay curve takes from -5 dB to -35 dB, doubled.
double measuredRt60(const std::vector<float>& x)
{
    std::vector<double> energy(x.size() + 1, 0.0);
    for (std::size_t i = x.size(); i-- > 0;)
        energy[i] = energy[i + 1] + double(x[i]) * double(x[i]);
    auto at = [&](double dB) {
        const double level = energy[0] * std::pow(10.0, dB / 10.0);
        std::size_t i = 0;
        while (i < x.size() && energy[i] > level)
            ++i;
        return double(i) / kRate;
    };
    return 2.0 * (at(-35.0) - at(-5.0));
}

TEST(StereoReverb, DecayTimeFollowsRevTimeAndItsBands)
{
    // The full-band loop gain per pass is 0.99 x Rev Time (0.7 x sqrt 2),
    // and one pass through a chain takes 0.2 ... 0.3 s at 100 % room: the
    // decay lands near the value shown, a little longer.
    struct Case
    {
        float revTime;
        double shown; // seconds: (v + 0.45) / (1 - v)
    };
    const Case cases[] = {{0.25f, 0.93}, {0.5f, 1.9}, {0.75f, 4.8}};
    double previous = 0.0;
    for (const Case& c : cases) {
        PreparedRig rig("StereoReverb", {{StereoReverb::Mix, 1.0f},
                                         {StereoReverb::ErTailMix, 1.0f},
                                         {StereoReverb::HighCut, 1.0f},
                                         {StereoReverb::RevTime, c.revTime}});
        const Stereo s = impulseResponse(rig, int(4.0 * c.shown * kRate) + 48000);
        const double rt = measuredRt60(s.left);
        EXPECT_GT(rt, c.shown) << c.revTime;
        EXPECT_LT(rt, 1.4 * c.shown) << c.revTime;
        EXPECT_GT(rt, previous);
        previous = rt;
    }

    // Rev Time Low at +100 % gives the band under Rev Freq Low (200 Hz by
    // default) the largest loop gain whatever Rev Time is; at -100 % it
    // takes the band's recirculation away.
    auto toneDecay = [](float revTimeLow, double hz) {
        PreparedRig rig("StereoReverb", {{StereoReverb::Mix, 1.0f},
                                         {StereoReverb::ErTailMix, 1.0f},
                                         {StereoReverb::HighCut, 1.0f},
                                         {StereoReverb::RevTimeLow, revTimeLow}});
        Stereo s(int(1.5 * kRate));
        for (int i = 0; i < int(0.5 * kRate); ++i)
            s.left[std::size_t(i)] = float(std::sin(2.0 * M_PI * hz * i / kRate));
        rig.render(s, 512);
        // Level 1 s after the tone stopped.
        return rms(s.left, int(1.4 * kRate), 4800);
    };
    const double sustained = toneDecay(1.0f, 60.0);
    EXPECT_GT(sustained, 10.0 * toneDecay(0.5f, 60.0));
    EXPECT_GT(toneDecay(0.5f, 60.0), 10.0 * toneDecay(0.0f, 60.0));
    // Above the split the band setting does not matter.
    EXPECT_NEAR(toneDecay(1.0f, 3000.0), toneDecay(0.0f, 3000.0), 0.3 * toneDecay(0.5f, 3000.0));
}

TEST(StereoReverb, SafeRangeCommandShortensAFrozenTailButNotTheShownValue)
{
    auto lateLevel = [](bool tame) {
        PreparedRig rig("StereoReverb", {{StereoReverb::Mix, 1.0f},
                                         {StereoReverb::ErTailMix, 1.0f},
                                         {StereoReverb::RevTime, 1.0f},
                                         {StereoReverb::RevTimeLow, 1.0f}});
        if (tame) {
            EXPECT_TRUE(rig.module().setData(int(qvFourCC("K7zz")), nullptr, 0));
        }
        EXPECT_EQ(rig.module().getParameter(StereoReverb::RevTime), 1.0f);
        const Stereo s = impulseResponse(rig, int(4.0 * kRate));
        return rms(s.left, int(3.5 * kRate), 4800);
    };
    const double frozen = lateLevel(false);
    EXPECT_GT(frozen, 1e-3);
    EXPECT_LT(lateLevel(true), 0.03 * frozen);
}

TEST(StereoReverb, DefaultsAndRevTimeTexts)
{
    // At the defaults dry and wet are both scaled by 0.70625: the output is
    // 0.70625 x input + 0.70625 x the fully wet output.
    EffectRig rig("StereoReverb");
    PreparedRig wet("StereoReverb", {{StereoReverb::Mix, 1.0f}});
    const Stereo input = effecttest::noise(4096, 0.5f, 8);
    Stereo s = input;
    Stereo w = input;
    rig.render(s, 512);
    wet.render(w, 512);
    for (int i = 0; i < 4096; i += 61)
        ASSERT_NEAR(s.left[std::size_t(i)], 0.70625f * (input.left[std::size_t(i)] + w.left[std::size_t(i)]), 1e-6f)
            << i;

    const ParameterDescriptor* d = rig.module().getParameterDescriptor(StereoReverb::RevTime);
    ASSERT_NE(d, nullptr);
    char text[qvParameterType::TextSize];
    const std::pair<float, const char*> shown[] = {
        {0.0f, "0.5"}, {0.5f, "1.9"}, {0.99f, "144.0"}, {0.995f, "+inf"}, {1.0f, "+inf"}};
    for (const auto& v : shown) {
        d->type->format(text, v.first);
        EXPECT_STREQ(text, v.second) << v.first;
    }
    EXPECT_EQ(d->type->parse("200", 0.5f), 1.0f);
    EXPECT_EQ(d->type->parse("0.3", 0.5f), 0.0f);
    EXPECT_EQ(d->type->parse("long", 0.25f), 0.25f);
    const ParameterDescriptor* room = rig.module().getParameterDescriptor(StereoReverb::ErType);
    room->type->format(text, 13.0f / 15.0f);
    EXPECT_STREQ(text, "Opera House");
}

// Per 5 ms window: the RMS of the left output.
std::vector<double> windowLevels(const std::vector<float>& x, int from, int windows)
{
    std::vector<double> levels;
    for (int w = 0; w < windows; ++w)
        levels.push_back(rms(x, from + w * 240, 240));
    return levels;
}

TEST(StereoReverb, StructuralChangesFadeOutSwitchAndFadeBackInOverAbout20Ms)
{
    struct Case
    {
        const char* what;
        float erTailMix; // 0: reflections only, 1: tail only
        int parameter;
        float to;
        double back; // seconds after the change: the level is back
    };
    // The reflections come back with the fade-in; the tail has to fill its
    // chains again, which takes about one pass.
    const Case cases[] = {
        {"ER Type", 0.0f, StereoReverb::ErType, 2.0f / 15.0f, 0.06},
        {"Pre-Delay", 0.0f, StereoReverb::PreDelay, 0.1f, 0.06},
        {"Room Size", 1.0f, StereoReverb::RoomSize, 0.6f, 0.4},
        {"Density", 1.0f, StereoReverb::Density, 0.5f, 0.4},
    };
    for (const Case& c : cases) {
        PreparedRig rig("StereoReverb", {{StereoReverb::Mix, 1.0f},
                                         {StereoReverb::ErTailMix, c.erTailMix},
                                         {StereoReverb::ErType, 1.0f / 15.0f}},
                        kRate, 240);
        // Steady noise until the reverb is full, then the change at a block
        // start; the fade starts at the end of that block.
        const int settle = int(1.0 * kRate);
        const int after = int(0.5 * kRate);
        Stereo s = effecttest::noise(settle + after, 0.5f, 7);
        int done = 0;
        done = renderSpan(rig, s, done, settle, 240);
        rig.module().setParameter(c.parameter, c.to);
        done = renderSpan(rig, s, done, settle + after, 240);
        const std::vector<double> level = windowLevels(s.left, settle, 20);
        const double before = rms(s.left, settle - 4800, 4800);
        // Window 0 is the block of the change; the fade-out ends near 25 ms
        // (window 4), the fade-in near 45 ms.
        const auto quietest = std::min_element(level.begin(), level.end()) - level.begin();
        EXPECT_GE(quietest, 3) << c.what;
        EXPECT_LE(quietest, 5) << c.what;
        EXPECT_LT(level[std::size_t(quietest)], 0.1 * before) << c.what;
        EXPECT_GT(level[1], 0.5 * before) << c.what << ": not yet faded";
        EXPECT_GT(rms(s.left, settle + int(c.back * kRate), 2400), 0.3 * before) << c.what << ": back";
    }
}

TEST(StereoReverb, ARoomChangeHalfWrittenWhenTheFadeReachesItsMidpointWaitsForTheSetter)
{
    // Reflections only; a first change (Club) starts the fade. The second
    // (Opera House) pauses right after writing its pending taps, with the
    // hold flag raised, while the audio side renders 100 ms: the fade
    // reaches its midpoint and must neither switch to a half-written room
    // nor fade back in. Once the setter has finished, the next block end
    // switches to the complete Opera House set.
    PreparedRig rig("StereoReverb", reflectionsOnly(1, 1.0f, 0.0f), kRate, 256);
    auto& reverb = dynamic_cast<StereoReverb&>(rig.module());
    Stereo warm = effecttest::noise(int(0.5 * kRate), 0.5f, 21);
    rig.render(warm, 256);
    const int boothFirst = reverb.reflections().line(0).reads[1];
    EXPECT_EQ(boothFirst, 560);

    bool armed = false;
    int blocks = 0;
    float lastPeak = 1.0f;
    int readsDuring = 0;
    bool busyDuring = false;
    reverb.reflections().pausePoints().set([&](ReverbPausePoint) {
        if (!armed)
            return;
        for (; blocks < int(0.1 * kRate) / 256; ++blocks) {
            Stereo s = effecttest::noise(256, 0.5f, uint32_t(100 + blocks));
            rig.process(s, 0, 256, 0);
            lastPeak = *std::max_element(s.left.begin(), s.left.end());
        }
        readsDuring = reverb.reflections().line(0).reads[1];
        busyDuring = reverb.reflections().busy();
    });
    rig.module().setParameter(StereoReverb::ErType, 2.0f / 15.0f); // Club
    Stereo one = effecttest::noise(256, 0.5f, 22);
    rig.process(one, 0, 256, 0); // its fade-out starts at this block's end
    armed = true;
    rig.module().setParameter(StereoReverb::ErType, 13.0f / 15.0f); // Opera House, paused
    reverb.reflections().pausePoints().set(nullptr);

    EXPECT_GT(blocks, 0);
    EXPECT_TRUE(busyDuring);
    EXPECT_EQ(readsDuring, boothFirst) << "switched while a setter held the taps";
    EXPECT_LT(lastPeak, 1e-6f) << "faded back in while held";

    for (int b = 0; b < 40; ++b) {
        Stereo s = effecttest::noise(256, 0.5f, uint32_t(500 + b));
        rig.process(s, 0, 256, 0);
    }
    EXPECT_FALSE(reverb.reflections().busy());
    EXPECT_EQ(reverb.reflections().line(0).reads[1], 964); // Opera House, tap 1
}

TEST(StereoReverb, ARoomChangeMadeAtTheTailsSwitchGetsASwitchOfItsOwn)
{
    // A Room Size change (60 %) fades the tail out; at the midpoint, after
    // the audio side has read the pending count and before it reads the
    // values, the control side changes Room Size again (30 %). The tail
    // must end at 30 % with nothing waiting: recording the count read after
    // the values would mark the second change as applied and keep 60 %.
    PreparedRig rig("StereoReverb", {}, kRate, 256);
    auto& reverb = dynamic_cast<StereoReverb&>(rig.module());
    PreparedRig reference("StereoReverb", {{StereoReverb::RoomSize, 0.3f}});
    const auto& expected = dynamic_cast<StereoReverb&>(reference.module()).tail();

    int calls = 0;
    reverb.tail().pausePoints().set([&](ReverbPausePoint) {
        if (calls++ == 0)
            rig.module().setParameter(StereoReverb::RoomSize, 0.3f);
    });
    rig.module().setParameter(StereoReverb::RoomSize, 0.6f);
    for (int b = 0; b < 60; ++b) {
        Stereo s = effecttest::noise(256, 0.5f, uint32_t(40 + b));
        rig.process(s, 0, 256, 0);
    }
    reverb.tail().pausePoints().set(nullptr);

    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(reverb.tail().busy());
    for (int c = 0; c < 4; ++c) {
        const ReverbAllpassChain& got = reverb.tail().chain(c);
        const ReverbAllpassChain& want = expected.chain(c);
        EXPECT_TRUE(std::equal(got.delays, got.delays + 6, want.delays)) << "chain " << c;
    }
}

TEST(StereoReverb, APendingFadeKeepsTheModuleRunningThroughSilence)
{
    EffectRig rig("StereoReverb");
    Stereo quiet(256);
    unsigned flags = 0;
    for (int b = 0; b < 2000 && !(flags & qelPlugin::OutputSilent); ++b)
        flags = rig.process(quiet, 0, 256, qelPlugin::InputSilent);
    ASSERT_TRUE(flags & qelPlugin::OutputSilent);
    auto& reverb = dynamic_cast<StereoReverb&>(rig.module());
    rig.module().setParameter(StereoReverb::RoomSize, 0.3f);
    EXPECT_TRUE(reverb.tail().busy());
    // Silence is reported again only once the fade has switched and ended.
    int blocks = 0;
    while (!(rig.process(quiet, 0, 256, qelPlugin::InputSilent) & qelPlugin::OutputSilent))
        ++blocks;
    EXPECT_GE(blocks, 6); // two phases of about 20 ms in 5.3 ms blocks
    EXPECT_LE(blocks, 12);
    EXPECT_FALSE(reverb.tail().busy());
}

TEST(StereoReverb, LongBlocksArePlayedInPreparedPieces)
{
    // Prepared for 256-frame blocks, given 1024: the same output as four
    // calls of 256, where the rule would otherwise have been silence.
    EffectRig a("StereoReverb", kRate, 256);
    EffectRig b("StereoReverb", kRate, 256);
    Stereo x = effecttest::noise(1024, 0.5f, 3);
    Stereo y = x;
    a.process(x, 0, 1024, 0);
    b.render(y, 256);
    EXPECT_EQ(x.left, y.left);
    EXPECT_EQ(x.right, y.right);
}

TEST(StereoReverb, TwentyTwoKilohertzUsesTheDelayLengthsOf32)
{
    // The tail's delays are counted at 32 kHz or more: at 22.05 kHz a chain
    // is as many samples long as at 32 kHz.
    auto firstPeak = [](float rate) {
        PreparedRig rig("StereoReverb", {{StereoReverb::Mix, 1.0f},
                                         {StereoReverb::ErTailMix, 1.0f},
                                         {StereoReverb::HighCut, 1.0f},
                                         {StereoReverb::Density, 0.0f},
                                         {StereoReverb::RevTime, 0.0f}},
                        rate);
        return largestPeaks(impulseResponse(rig, 8192).left, 2);
    };
    EXPECT_EQ(firstPeak(22050.0f), firstPeak(32000.0f));
    EXPECT_NE(firstPeak(44100.0f), firstPeak(32000.0f));
}

// ---------------------------------------------------------------------------
// 'TRCC' and saved patches

struct PatchHost
{
    PatchHost()
    {
        k7RegisterEffectModules();
        info.setSampleRate(kRate);
        info.setBlockSize(256);
        streams.prepare(256, 2, 0);
        patch = std::make_unique<K7Patch>(nullptr, &info, nullptr, nullptr, &streams);
        patch->prepare(&info);
    }
    // Inserts a part and runs one block, in which the audio side takes the
    // new part list.
    bool add(const std::string& doc)
    {
        if (!patch->insertPart(patch->partCount(), doc.c_str(), int(doc.size()), K7PartAssignments::Keep))
            return false;
        std::vector<float> work[8];
        float* pointers[8];
        for (int c = 0; c < 8; ++c) {
            work[c].assign(256, 0.0f);
            pointers[c] = work[c].data();
        }
        float* device[2] = {work[6].data(), work[7].data()};
        streams.beginBlock(device, 256, 0);
        unsigned flags = 0;
        patch->process(pointers, pointers, 256, &flags, 0);
        streams.endBlock(256, 0);
        return true;
    }
    std::string saved(int index)
    {
        int length = 0;
        const char* text = patch->getPartState(index, &length, K7SavedValues::Changed);
        return text ? std::string(text, std::size_t(length)) : std::string();
    }

    qvStreamInfo info;
    K7StreamManager streams;
    std::unique_ptr<K7Patch> patch;
};

std::string emptyPart(const char* type)
{
    return std::string("<K7Part Version=\"1.0\" Type=\"") + type + "\">\r\n</K7Part>\r\n";
}

TEST(ReverbWetSwitch, ASavedPatchKeepsItsMixAndOtherInstancesKeepTheirDefaults)
{
    struct Case
    {
        const char* type;
        int mix;
    };
    const Case cases[] = {{"StereoReverb", StereoReverb::Mix},
                          {"NonLinearReverb", NonLinearReverb::Mix},
                          {"SpringReverb", SpringReverb::Mix}};
    for (const Case& c : cases) {
        PatchHost first;
        ASSERT_TRUE(first.add(emptyPart(c.type))) << c.type;
        qvDSP* module = first.patch->partModule(0);
        const float builtIn = module->getParameterDescriptor(c.mix)->defaultValue;
        EXPECT_EQ(builtIn, 0.5f);
        EXPECT_TRUE(module->setData(int(qvFourCC("TRCC")), nullptr, 0)) << c.type;
        EXPECT_EQ(module->getParameter(c.mix), 1.0f) << c.type;

        // The table is untouched: a new instance starts at the built-in Mix.
        ASSERT_TRUE(first.add(emptyPart(c.type)));
        EXPECT_EQ(first.patch->partModule(1)->getParameter(c.mix), 0.5f) << c.type;
        EXPECT_EQ(module->getParameterDescriptor(c.mix)->defaultValue, 0.5f) << c.type;

        // The fully wet Mix is saved, and a run without 'TRCC' reads it back.
        const std::string doc = first.saved(0);
        EXPECT_NE(doc.find("<Mix>1.0</Mix>"), std::string::npos) << c.type << "\n" << doc;
        PatchHost second;
        ASSERT_TRUE(second.add(doc));
        EXPECT_EQ(second.patch->partModule(0)->getParameter(c.mix), 1.0f) << c.type;

        // The switched instance itself resets to fully wet.
        module->setParameter(c.mix, 0.2f);
        module->resetToDefaults();
        EXPECT_EQ(module->getParameter(c.mix), 1.0f) << c.type;
    }
}

TEST(ReverbWetSwitch, SurroundReverbAndEconomyReverbRefuseIt)
{
    for (const char* type : {"SurroundReverb", "EconomyReverb"}) {
        EffectRig rig(type);
        const float mix = rig.module().getParameter(SurroundReverb::Mix);
        EXPECT_FALSE(rig.module().setData(int(qvFourCC("TRCC")), nullptr, 0)) << type;
        EXPECT_EQ(rig.module().getParameter(SurroundReverb::Mix), mix) << type;
    }
}

// ---------------------------------------------------------------------------
// SurroundReverb

// Five engine-order channels (L, R, Ls, Rs, C) plus an LFE that must stay
// untouched.
struct SurroundBlock
{
    explicit SurroundBlock(int frames) : channels(6, std::vector<float>(std::size_t(frames), 0.0f)) {}
    std::vector<std::vector<float>> channels;
    float* pointers[8] = {};
    float** get()
    {
        for (std::size_t c = 0; c < channels.size(); ++c)
            pointers[c] = channels[c].data();
        return pointers;
    }
};

TEST(SurroundReverb, ACentreImpulseReachesAllFiveOutputsAndTheLfeIsLeftAlone)
{
    PreparedRig rig("SurroundReverb", {{SurroundReverb::Mix, 1.0f}, {SurroundReverb::ErTailMix, 1.0f}});
    const int frames = 24000;
    SurroundBlock block(frames);
    block.channels[4][0] = 1.0f; // C
    std::fill(block.channels[5].begin(), block.channels[5].end(), 3.0f);
    float** io = block.get();
    for (int done = 0; done < frames; done += 512) {
        unsigned flags = qelPlugin::Layout4 | qelPlugin::Layout5 | qelPlugin::Layout6;
        rig.module().process(io, io, std::min(512, frames - done), &flags, done);
        EXPECT_TRUE(flags & qelPlugin::Layout5);
        EXPECT_FALSE(flags & qelPlugin::OutputSilent);
    }
    for (int c = 0; c < 5; ++c)
        EXPECT_GT(rms(block.channels[std::size_t(c)], 0, frames), 1e-3) << "channel " << c;
    EXPECT_TRUE(std::all_of(block.channels[5].begin(), block.channels[5].end(), [](float v) { return v == 3.0f; }));
}

TEST(SurroundReverb, EveryRoomTypeHasEightReflectionsPerChannelWithinTheTableBounds)
{
    // At 48 kHz and full length a reflection of t ms sits at trunc(48 t):
    // the table's 7.833 ... 109.771 ms are samples 375 ... 5269.
    PreparedRig rig("SurroundReverb", {});
    auto& reverb = dynamic_cast<SurroundReverb&>(rig.module());
    int shortest = 1 << 30, longest = 0;
    float lowest = 0.0f, highest = 0.0f;
    EXPECT_FALSE(reverb.reflections().active()) << "Off by default";
    for (int type = 1; type <= 15; ++type) {
        rig.module().setParameter(SurroundReverb::ErType, float(type) / 15.0f);
        rig.module().setStreamInfo(&rig.info());
        for (int line = 0; line < 5; ++line) {
            const ReverbTapLine& l = reverb.reflections().line(line);
            EXPECT_TRUE(l.active) << type;
            for (int k = 0; k < 8; ++k) {
                EXPECT_NE(l.gains[k], 0.0f) << type << " " << line << " " << k;
                shortest = std::min(shortest, l.reads[k + 1]);
                longest = std::max(longest, l.reads[k + 1]);
                lowest = std::min(lowest, l.gains[k]);
                highest = std::max(highest, l.gains[k]);
            }
        }
    }
    EXPECT_EQ(shortest, 375);
    EXPECT_EQ(longest, 5269);
    EXPECT_EQ(lowest, -0.753963f);
    EXPECT_EQ(highest, 1.387901f);

    // The reference rows: Booth's centre and Opera's rear right line.
    PreparedRig booth("SurroundReverb", {{SurroundReverb::ErType, 1.0f / 15.0f}});
    const ReverbTapLine& centre = dynamic_cast<SurroundReverb&>(booth.module()).reflections().line(SurroundReverb::C);
    EXPECT_EQ(centre.reads[1], 453); // 9.458 ms
    EXPECT_EQ(centre.gains[0], 0.46819583f);
    PreparedRig opera("SurroundReverb", {{SurroundReverb::ErType, 13.0f / 15.0f}});
    const ReverbTapLine& rear = dynamic_cast<SurroundReverb&>(opera.module()).reflections().line(SurroundReverb::Rs);
    EXPECT_EQ(rear.reads[8], 5188); // 108.104 ms
    EXPECT_EQ(rear.gains[7], -0.71298796f);
}

TEST(SurroundReverb, TheCentreOutputCarriesNoWidthOrLevel)
{
    // Output width at 0 % folds left and right together; the centre is
    // outside the width matrix, so its output does not change with it.
    auto centre = [](float width) {
        PreparedRig rig("SurroundReverb", {{SurroundReverb::Mix, 1.0f},
                                           {SurroundReverb::ErTailMix, 1.0f},
                                           {SurroundReverb::OutputWidth, width}});
        SurroundBlock block(4096);
        block.channels[4][0] = 1.0f;
        float** io = block.get();
        unsigned flags = qelPlugin::Layout4 | qelPlugin::Layout5;
        rig.module().process(io, io, 4096, &flags, 0);
        return block.channels;
    };
    const auto narrow = centre(0.0f);
    const auto wide = centre(1.0f);
    EXPECT_EQ(narrow[4], wide[4]);
    EXPECT_NE(narrow[0], wide[0]);
}

// The five outputs of a fully wet SurroundReverb for an impulse on one
// engine-order input channel.
std::vector<std::vector<float>> surroundImpulse(float inputWidth, int channel)
{
    PreparedRig rig("SurroundReverb", {{SurroundReverb::Mix, 1.0f},
                                       {SurroundReverb::ErType, 1.0f / 15.0f},
                                       {SurroundReverb::InputWidth, inputWidth}});
    SurroundBlock block(4096);
    block.channels[std::size_t(channel)][0] = 1.0f;
    float** io = block.get();
    for (int done = 0; done < 4096; done += 512) {
        unsigned flags = qelPlugin::Layout4 | qelPlugin::Layout5;
        rig.module().process(io, io, 512, &flags, done);
    }
    block.channels.resize(5);
    return block.channels;
}

TEST(SurroundReverb, InputWidthAtItsNarrowestFeedsEveryChannelTheSum)
{
    // At -100 % every feed is 0.6 x the sum of the inputs, so which input
    // carries the impulse no longer matters (but for the dry gain at Mix
    // 100 %, which the crossfade curve leaves at about 3e-8); at 0 % each
    // feed keeps half of its own input.
    auto largestDifference = [](const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
        double largest = 0.0;
        for (std::size_t c = 0; c < a.size(); ++c)
            for (std::size_t i = 0; i < a[c].size(); ++i)
                largest = std::max(largest, double(std::fabs(a[c][i] - b[c][i])));
        return largest;
    };
    const auto left = surroundImpulse(0.0f, 0);
    EXPECT_LT(largestDifference(left, surroundImpulse(0.0f, 3)), 1e-6); // Rs
    EXPECT_LT(largestDifference(left, surroundImpulse(0.0f, 4)), 1e-6); // C
    EXPECT_GT(largestDifference(surroundImpulse(0.5f, 0), surroundImpulse(0.5f, 3)), 1e-2);
}

TEST(SurroundReverb, AStereoStreamGetsOnlyItsTwoChannelsWritten)
{
    EffectRig rig("SurroundReverb");
    Stereo s = effecttest::noise(2048, 0.5f, 5);
    const unsigned flags = rig.process(s, 0, 2048, 0);
    EXPECT_FALSE(flags & (qelPlugin::Layout4 | qelPlugin::Layout5));
    EXPECT_GT(rms(s.left, 1024, 1024), 0.0);
}

TEST(SurroundReverb, SilenceFollowsTheFrontPairOnly)
{
    // Reflections only, on the rear left line: with the front silent the
    // module stops after its 0.2 s tail although Ls still rings.
    PreparedRig rig("SurroundReverb", {{SurroundReverb::Mix, 1.0f},
                                       {SurroundReverb::ErTailMix, 0.0f},
                                       {SurroundReverb::InputWidth, 1.0f}});
    const int block = 512;
    SurroundBlock sound(block);
    float** io = sound.get();
    unsigned flags = qelPlugin::Layout4 | qelPlugin::Layout5;
    rig.module().process(io, io, block, &flags, 0);
    int silentBlocks = 0;
    for (; silentBlocks < 400; ++silentBlocks) {
        SurroundBlock quiet(block);
        float** q = quiet.get();
        unsigned f = qelPlugin::InputSilent | qelPlugin::Layout4 | qelPlugin::Layout5;
        rig.module().process(q, q, block, &f, 0);
        if (f & qelPlugin::OutputSilent)
            break;
    }
    EXPECT_LE(silentBlocks * block, int(0.2 * kRate) + block);
}

// ---------------------------------------------------------------------------
// EconomyReverb

TEST(EconomyReverb, ASizeChangeMutesTheWetSignalWhileTheLayoutIsRebuilt)
{
    struct Case
    {
        int parameter;
        float to;
        double muted; // seconds from the change
    };
    for (const Case& c : {Case{EconomyReverb::Size, 0.4f, 0.5}, Case{EconomyReverb::PreDelay, 0.3f, 0.2}}) {
        PreparedRig rig("EconomyReverb", {{EconomyReverb::Mix, 1.0f}}, kRate, 256);
        auto& reverb = dynamic_cast<EconomyReverb&>(rig.module());
        const int settle = int(1.0 * kRate);
        const int after = int(1.0 * kRate);
        Stereo s = effecttest::noise(settle + after, 0.5f, 9);
        int done = 0;
        done = renderSpan(rig, s, done, settle, 256);
        const float base = reverb.baseLength();
        const int offset = reverb.layout()[7];
        rig.module().setParameter(c.parameter, c.to);
        EXPECT_TRUE(reverb.rebuildPending());
        done = renderSpan(rig, s, done, settle + after, 256);
        EXPECT_FALSE(reverb.rebuildPending());
        if (c.parameter == EconomyReverb::Size)
            EXPECT_LT(reverb.baseLength(), base);
        else
            EXPECT_GT(reverb.layout()[7], offset);
        const double before = rms(s.left, settle - 4800, 4800);
        const int mutedUntil = settle + int(c.muted * kRate);
        // Faded about 40 dB down within 0.15 s, quiet until the mute ends,
        // back after the fade-in.
        EXPECT_LT(rms(s.left, settle + 7200, mutedUntil - settle - 7200), 0.02 * before);
        EXPECT_GT(rms(s.left, mutedUntil + 9600, 4800), 0.3 * before);
    }
}

TEST(EconomyReverb, ASizeChangeMadeAsTheAudioSideTakesTheLastOneIsNotLost)
{
    // As the audio side takes a Size request (40 %), the control side
    // changes Size again (20 %) right before the request is cleared. The
    // layout must end at 20 %, with nothing left waiting and the wet signal
    // back: a rebuild that read the stored Size before clearing the request
    // would keep 40 % and drop the second change.
    PreparedRig rig("EconomyReverb", {{EconomyReverb::Mix, 1.0f}}, kRate, 256);
    auto& reverb = dynamic_cast<EconomyReverb&>(rig.module());
    PreparedRig reference("EconomyReverb", {{EconomyReverb::Mix, 1.0f}, {EconomyReverb::Size, 0.2f}});
    const auto& expected = dynamic_cast<EconomyReverb&>(reference.module());

    const int settle = int(0.5 * kRate);
    const int after = int(1.5 * kRate);
    Stereo s = effecttest::noise(settle + after, 0.5f, 31);
    int done = renderSpan(rig, s, 0, settle, 256);
    int calls = 0;
    reverb.rebuildRequest().pausePoints().set([&](ReverbPausePoint) {
        if (calls++ == 0)
            rig.module().setParameter(EconomyReverb::Size, 0.2f);
    });
    rig.module().setParameter(EconomyReverb::Size, 0.4f);
    done = renderSpan(rig, s, done, settle + after, 256);
    reverb.rebuildRequest().pausePoints().set(nullptr);

    EXPECT_GE(calls, 1);
    EXPECT_FALSE(reverb.rebuildPending());
    EXPECT_EQ(reverb.baseLength(), expected.baseLength());
    EXPECT_TRUE(std::equal(reverb.layout(), reverb.layout() + 8, expected.layout()));
    const double before = rms(s.left, settle - 4800, 4800);
    EXPECT_GT(rms(s.left, done - 9600, 9600), 0.3 * before);
}

TEST(EconomyReverb, WidthZeroGivesEqualOutputsAndTimeZeroNoRecirculation)
{
    PreparedRig mono("EconomyReverb", {{EconomyReverb::Width, 0.0f}});
    Stereo s = effecttest::noise(4800, 0.5f, 2);
    std::copy(s.left.begin(), s.left.end(), s.right.begin()); // same dry signal on both
    mono.render(s, 512);
    for (int i = 0; i < s.frames(); ++i)
        ASSERT_NEAR(s.left[std::size_t(i)], s.right[std::size_t(i)], 1e-6f) << i;

    // Time 0: one pass through the network, nothing comes back.
    PreparedRig dead("EconomyReverb", {{EconomyReverb::RevTime, 0.0f}, {EconomyReverb::Mix, 1.0f}});
    const Stereo r = impulseResponse(dead, int(1.0 * kRate));
    EXPECT_LT(rms(r.left, int(0.5 * kRate), int(0.5 * kRate)), 1e-6);
    EXPECT_GT(rms(r.left, 0, int(0.25 * kRate)), 1e-3);
}

// ---------------------------------------------------------------------------
// NonLinearReverb

// The Time value whose gate base is g samples at 48 kHz: g = 0.716 T^2 rate.
float gateTime(double g)
{
    return float(std::sqrt(g / (0.716 * kRate)));
}

TEST(NonLinearReverb, GateLengthsComeFromTheRowTable)
{
    const std::pair<double, int> cases[] = {
        {1000.5, 1512}, {1099.5, 1512}, {1100.5, 1680}, {2500.5, 2520}, {3500.5, 3465},
        {4500.5, 5040}, {6000.5, 6930}, {7000.5, 7560}, {20000.5, 2520 * 7},
    };
    for (const auto& c : cases) {
        PreparedRig rig("NonLinearReverb", {{NonLinearReverb::RevTime, gateTime(c.first)}});
        EXPECT_EQ(dynamic_cast<NonLinearReverb&>(rig.module()).gateLength(), c.second) << c.first;
    }
}

TEST(NonLinearReverb, TheGateClosesAtItsTime)
{
    // A gate of 5040 samples (105 ms): the echo train holds its level up to
    // the gate time after the diffusion has built up, then stops.
    PreparedRig rig("NonLinearReverb", {{NonLinearReverb::Mix, 1.0f},
                                        {NonLinearReverb::RevTime, gateTime(4500.5)},
                                        {NonLinearReverb::LowCut, 0.0f},
                                        {NonLinearReverb::HighCut, 1.0f}});
    const Stereo s = impulseResponse(rig, int(0.5 * kRate));
    const int gate = 5040;
    // The diffusion stages spread the impulse over about 0.1 x m x 12898
    // samples at 48 kHz (m = 2 here).
    const int spread = 2580;
    const double during = rms(s.left, spread, gate - spread);
    // The train still at full level right before the gate ends; 40 dB down
    // once the last diffused echoes have died away.
    EXPECT_GT(during, 1e-3);
    EXPECT_GT(rms(s.left, gate - 960, 960), 0.5 * during);
    EXPECT_LT(rms(s.left, gate + spread + 2400, 2400), 0.01 * during);
    // And the train is even while the gate is open: its second half as loud
    // as its first, within 6 dB.
    const double firstHalf = rms(s.left, spread, (gate - spread) / 2);
    const double secondHalf = rms(s.left, spread + (gate - spread) / 2, (gate - spread) / 2);
    EXPECT_GT(secondHalf, 0.5 * firstHalf);
    EXPECT_LT(secondHalf, 2.0 * firstHalf);
}

TEST(NonLinearReverb, TheReverseShapeSwellsInsteadOfDecaying)
{
    PreparedRig rig("NonLinearReverb", {{NonLinearReverb::Mix, 1.0f},
                                        {NonLinearReverb::Shape, 1.0f},
                                        {NonLinearReverb::RevTime, 0.5f},
                                        {NonLinearReverb::LowCut, 0.0f}});
    EXPECT_EQ(dynamic_cast<NonLinearReverb&>(rig.module()).mode(), NonLinearReverb::Mode::Reverse);
    const Stereo s = impulseResponse(rig, int(0.6 * kRate));
    // At Time 50 % the stages span 2.5 x 0.25 x 29131 samples (about 0.38 s).
    const int span = int(0.38 * kRate);
    const double early = rms(s.left, 0, span / 3);
    const double late = rms(s.left, 2 * span / 3, span / 3);
    EXPECT_GT(late, 2.0 * early);
}

TEST(NonLinearReverb, ARebuiltGateStaysSilentUntilItsCombsAreFlushed)
{
    PreparedRig rig("NonLinearReverb", {{NonLinearReverb::Mix, 1.0f}}, kRate, 256);
    auto& reverb = dynamic_cast<NonLinearReverb&>(rig.module());
    Stereo s = effecttest::noise(int(0.5 * kRate), 0.5f, 4);
    rig.render(s, 256);
    EXPECT_TRUE(reverb.gateRunning());
    rig.module().setParameter(NonLinearReverb::RevTime, gateTime(2500.5));
    // Once the wet signal has faded the layout is rebuilt; the gate then
    // waits for its comb segments to pass.
    bool sawWaiting = false;
    for (int b = 0; b < 200 && !sawWaiting; ++b) {
        Stereo more = effecttest::noise(256, 0.5f, uint32_t(10 + b));
        rig.process(more, 0, 256, 0);
        sawWaiting = !reverb.gateRunning();
    }
    EXPECT_TRUE(sawWaiting);
    EXPECT_EQ(reverb.gateLength(), 2520);
    for (int b = 0; b < 200 && !reverb.gateRunning(); ++b) {
        Stereo more = effecttest::noise(256, 0.5f, uint32_t(300 + b));
        rig.process(more, 0, 256, 0);
    }
    EXPECT_TRUE(reverb.gateRunning());
}

TEST(NonLinearReverb, ADryDelayChangeFadesTheDrySignalAroundTheSwitch)
{
    PreparedRig rig("NonLinearReverb", {{NonLinearReverb::Mix, 0.0f}}, kRate, 256);
    Stereo s(int(0.5 * kRate));
    std::fill(s.left.begin(), s.left.end(), 0.25f);
    int done = 0;
    done = renderSpan(rig, s, done, 4800, 256);
    EXPECT_FLOAT_EQ(s.left[std::size_t(done - 1)], 0.25f); // dry, undelayed
    // 100 ms of dry delay: the dry signal fades out, then the delayed one
    // (still the constant) fades back in.
    rig.module().setParameter(NonLinearReverb::DryDelay, std::sqrt(0.1f / 1.5f));
    const int change = done;
    done = renderSpan(rig, s, done, s.frames(), 256);
    const auto low = std::min_element(s.left.begin() + change, s.left.end());
    EXPECT_LT(*low, 0.0025f);
    EXPECT_NEAR(s.left.back(), 0.25f, 1e-3f);
}

// ---------------------------------------------------------------------------
// SpringReverb

struct SpringTableCase
{
    const float* table;
    int taps;
    std::vector<float> opening;
    int deepest;
    float low, high, sum;
};

TEST(SpringReverb, TheSpringTablesKeepTheirStatedShape)
{
    const SpringTableCase cases[] = {
        {kSpringResponse266,
         266,
         {-0.0375366f, -0.0834656f, -0.113251f, -0.0956726f, -0.0178223f, 0.105591f, 0.244446f, 0.366943f},
         18,
         -0.94519f,
         0.51474f,
         0.131f},
        {kSpringResponse244,
         244,
         {-0.0526733f, -0.0997314f, -0.111847f, -0.0559692f, 0.0633240f, 0.213440f, 0.351898f, 0.447601f},
         16,
         -0.950439f,
         0.511902f,
         0.126f},
    };
    for (const SpringTableCase& c : cases) {
        const std::vector<float> t(c.table, c.table + c.taps);
        EXPECT_EQ(std::vector<float>(t.begin(), t.begin() + 8), c.opening) << c.taps;
        const auto lowest = std::min_element(t.begin(), t.end());
        EXPECT_EQ(lowest - t.begin(), c.deepest) << c.taps;
        EXPECT_EQ(*lowest, c.low) << c.taps;
        EXPECT_EQ(*std::max_element(t.begin(), t.end()), c.high) << c.taps;
        EXPECT_NEAR(std::accumulate(t.begin(), t.end(), 0.0), c.sum, 5e-4) << c.taps;
        // Both describe about 16.6 ms of the spring.
        EXPECT_NEAR(c.taps / (c.taps == 266 ? 16000.0 : 14700.0), 0.0166, 2e-4);
    }
}

TEST(SpringReverb, TheFirRunsAtAThirdOf48Or44_1Kilohertz)
{
    const std::pair<float, std::pair<int, int>> cases[] = {
        {44100.0f, {3, 244}}, {48000.0f, {3, 266}},  {88200.0f, {6, 244}},
        {96000.0f, {6, 266}}, {176400.0f, {12, 244}}, {192000.0f, {12, 266}},
    };
    for (const auto& c : cases) {
        EffectRig rig("SpringReverb", c.first);
        auto& spring = dynamic_cast<SpringReverb&>(rig.module());
        EXPECT_EQ(spring.decimation(), c.second.first) << c.first;
        EXPECT_EQ(spring.taps(), c.second.second) << c.first;
    }
}

TEST(SpringReverb, APreDelayChangeMutesTheWetSignalForATenthOfASecond)
{
    PreparedRig rig("SpringReverb", {{SpringReverb::Mix, 1.0f}}, kRate, 256);
    auto& spring = dynamic_cast<SpringReverb&>(rig.module());
    EXPECT_EQ(spring.preDelay(), int(0.01f * 250.0f * 0.001f * kRate)); // 2.5 ms at 0.1
    const int settle = int(1.0 * kRate);
    Stereo s = effecttest::noise(settle + int(0.6 * kRate), 0.5f, 12);
    int done = 0;
    done = renderSpan(rig, s, done, settle, 256);
    rig.module().setParameter(SpringReverb::PreDelay, 0.5f);
    done = renderSpan(rig, s, done, s.frames(), 256);
    EXPECT_EQ(spring.preDelay(), int(62.5f * 0.001f * kRate));
    // The wet signal glides out (17 % of the way per 256 frames here) until
    // its glide snaps to 0, the delay switches, and the wet signal glides
    // back: a gap of about 0.1 s, 40 dB down at its quietest.
    const double before = rms(s.left, settle - 4800, 4800);
    std::vector<double> level;
    for (int w = 0; w < int(0.3 * kRate); w += 480)
        level.push_back(rms(s.left, settle + w, 480));
    const auto quietest = std::min_element(level.begin(), level.end()) - level.begin();
    EXPECT_LT(level[std::size_t(quietest)], 0.01 * before);
    EXPECT_GE(quietest * 480, int(0.05 * kRate));
    EXPECT_LE(quietest * 480, int(0.2 * kRate));
    EXPECT_GT(rms(s.left, settle + int(0.3 * kRate), 4800), 0.3 * before);
}

TEST(SpringReverb, LowCutRaisesFlattensOrRemovesTheLowBand)
{
    // Fully wet level of a steady tone at Low Cut 0 (shelf +3 under about
    // 100 Hz), 50 % (flat) and 100 % (the tone minus its 1100 Hz low-pass).
    auto level = [](float lowCut, double hz) {
        PreparedRig rig("SpringReverb", {{SpringReverb::Mix, 1.0f}, {SpringReverb::LowCut, lowCut}});
        Stereo s(int(0.6 * kRate));
        for (int i = 0; i < s.frames(); ++i)
            s.left[std::size_t(i)] = s.right[std::size_t(i)] = float(0.25 * std::sin(2.0 * M_PI * hz * i / kRate));
        rig.render(s, 512);
        return rms(s.left, int(0.4 * kRate), int(0.2 * kRate));
    };
    const double flat = level(0.5f, 40.0);
    EXPECT_GT(level(0.0f, 40.0), 3.0 * flat);
    EXPECT_LT(level(1.0f, 40.0), 0.2 * flat);
    // High above every corner the setting hardly matters.
    const double flatHigh = level(0.5f, 3000.0);
    EXPECT_NEAR(level(0.0f, 3000.0), flatHigh, 0.2 * flatHigh);
    EXPECT_NEAR(level(1.0f, 3000.0), flatHigh, 0.2 * flatHigh);
}

TEST(SpringReverb, WidthZeroGivesEqualWetOutputs)
{
    PreparedRig rig("SpringReverb", {{SpringReverb::Mix, 1.0f}});
    Stereo s = effecttest::noise(int(0.5 * kRate), 0.5f, 13);
    rig.render(s, 512);
    // Mix 100 %: no dry at all, and at Width 0 % both sides are
    // z + 0.5 (b1 + b2) x wet.
    for (int i = 0; i < s.frames(); ++i)
        ASSERT_NEAR(s.left[std::size_t(i)], s.right[std::size_t(i)], 1e-6f) << i;
    EXPECT_GT(rms(s.left, s.frames() / 2, s.frames() / 2), 1e-3);
}

} // namespace reverbtest
