// The contract every effect of the synth keeps, run over every code createFX
// makes (an effect joins by its table row and its facts row): noise then
// silence over four settings and two rates gives finite, bounded output and
// passes silence as the effect's tail pattern says; parameters jumping
// while it plays stay finite; process and setParam allocate nothing; an
// effect not prepared changes nothing; preparing twice keeps the buffers and
// clears them; texts are UTF-8 in the C locale; bad input is refused or
// limited.
#include "PlexaEffectFacts.h"
#include "PlexaEffectRig.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/CommaLocale.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>

namespace plexaeffectcontracttest {

using namespace plexafxtest;

enum class Setting { Defaults, AllZero, AllOne, Random };

const char* settingName(Setting s)
{
    switch (s) {
    case Setting::Defaults:
        return "Defaults";
    case Setting::AllZero:
        return "AllZero";
    case Setting::AllOne:
        return "AllOne";
    default:
        return "Random";
    }
}

/// An effect as an Effect element makes it: tempo (120 BPM), rate, then
/// its twelve values as `setting` has them.
std::unique_ptr<FX> preparedEffect(int code, float rate, Setting setting, uint32_t seed = 1)
{
    std::unique_ptr<FX> fx(createFX(code));
    if (!fx)
        return fx;
    fx->setTempo(120.0f, 2.0f / rate);
    fx->setSampleRate(rate);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (int i = 0; i < FX::ParameterCount; ++i) {
        if (setting == Setting::AllZero)
            fx->setParam(i, 0.0f);
        else if (setting == Setting::AllOne)
            fx->setParam(i, 1.0f);
        else if (setting == Setting::Random)
            fx->setParam(i, value(rng));
    }
    return fx;
}

/// Whether `text` is well-formed UTF-8.
bool isUtf8(const char* text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s) {
        int follow = 0;
        if (*s < 0x80)
            follow = 0;
        else if ((*s & 0xE0) == 0xC0 && *s >= 0xC2)
            follow = 1;
        else if ((*s & 0xF0) == 0xE0)
            follow = 2;
        else if ((*s & 0xF8) == 0xF0 && *s <= 0xF4)
            follow = 3;
        else
            return false;
        ++s;
        for (int i = 0; i < follow; ++i, ++s) {
            if ((*s & 0xC0) != 0x80)
                return false;
        }
    }
    return true;
}

/// Whether `text` holds a decimal comma (a comma between digits): a label
/// such as "L>L, L>R" may hold a comma of its own.
bool hasDecimalComma(const char* text)
{
    for (const char* c = std::strchr(text, ','); c; c = std::strchr(c + 1, ',')) {
        if (c > text && std::isdigit(static_cast<unsigned char>(c[-1])) && std::isdigit(static_cast<unsigned char>(c[1])))
            return true;
    }
    return false;
}

/// What one pass over a block finds: whether every sample is finite, the
/// largest magnitude, whether any is subnormal (a state left unflushed) and
/// whether any frame is sound to the output check.
struct Scan
{
    bool finite = true;
    float peak = 0.0f;
    bool subnormal = false;
    bool sound = false;
};

Scan scan(const Frames& f)
{
    Scan s;
    const float* x = f.data();
    const size_t n = f.size();
    for (size_t i = 0; i + 1 < n; i += 2) {
        const float l = std::fabs(x[i]);
        const float r = std::fabs(x[i + 1]);
        s.finite = s.finite && std::isfinite(l) && std::isfinite(r);
        s.peak = std::max(s.peak, std::max(l, r));
        s.subnormal = s.subnormal || (l != 0.0f && l < std::numeric_limits<float>::min())
                      || (r != 0.0f && r < std::numeric_limits<float>::min());
        s.sound = s.sound || l + r > FX::SoundThreshold;
    }
    return s;
}

/// Output far beyond anything a sane effect makes of noise at -6 dBFS.
constexpr float kBound = 1000.0f;

// -- Per effect -------------------------------------------------------------------------------

class PlexaEffectContract : public ::testing::TestWithParam<int>
{
protected:
    int code() const { return GetParam(); }
    const EffectFacts* facts() const { return effectFacts(code()); }
};

TEST_P(PlexaEffectContract, HasItsFactsRowTitleAndTailPattern)
{
    const EffectFacts* f = facts();
    ASSERT_NE(f, nullptr) << "code " << code() << " needs its row in PlexaEffectFacts.cpp";
    EffectRig rig(code());
    EXPECT_EQ(rig.name(-1), f->title);
    EXPECT_EQ(rig.fx->tailPattern(), f->pattern);
    for (float rate : {44100.0f, 48000.0f}) {
        rig.fx->setSampleRate(rate);
        EXPECT_EQ(rig.fx->tailLength(), f->tail(rate, *rig.fx)) << rate;
    }
}

TEST_P(PlexaEffectContract, ProcessBeforeSetSampleRateChangesNothing)
{
    std::unique_ptr<FX> fx(createFX(code()));
    fx->setTempo(120.0f, 2.0f / 44100.0f);
    for (int i = 0; i < FX::ParameterCount; ++i)
        fx->setParam(i, 0.7f);
    const Frames input = noise(256, 0.5f, 3);
    for (uint8_t flag : {uint8_t(0), uint8_t(1)}) {
        Frames f = input;
        uint8_t silent = flag;
        fx->process(f.data(), 256, 0.0, &silent);
        EXPECT_EQ(f, input);
        EXPECT_EQ(silent, flag);
    }
    EXPECT_FALSE(fx->isPrepared());
}

TEST_P(PlexaEffectContract, SetSampleRateTwiceKeepsTheBuffersAndClearsThem)
{
    const float rate = 44100.0f;
    auto played = preparedEffect(code(), rate, Setting::Defaults);
    Frames f = noise(int(0.5f * rate), 0.5f, 5);
    for (int done = 0; done + 512 <= int(f.size()) / 2; done += 512) {
        uint8_t silent = 0;
        played->process(f.data() + 2 * done, 512, 0.0, &silent);
    }
    long allocations = 0, frees = 0;
    {
        varnel::test::CountAllocations counting;
        played->setSampleRate(rate);
        allocations = counting.count();
        frees = counting.frees();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(frees, 0);

    // Cleared: it now sounds as an effect prepared once, through a quiet
    // stretch too (the tail it ran before is over).
    auto fresh = preparedEffect(code(), rate, Setting::Defaults);
    Frames a(size_t(2 * 4 * 512), 0.0f);
    const Frames sound = noise(16 * 512, 0.5f, 6);
    a.insert(a.end(), sound.begin(), sound.end());
    Frames b = a;
    for (int done = 0; done < int(a.size()) / 2; done += 512) {
        const uint8_t quiet = done < 4 * 512 ? 1 : 0;
        uint8_t s1 = quiet, s2 = quiet;
        played->process(a.data() + 2 * done, 512, 0.0, &s1);
        fresh->process(b.data() + 2 * done, 512, 0.0, &s2);
    }
    EXPECT_EQ(a, b);
}

TEST_P(PlexaEffectContract, OnceItsTailIsOverItSoundsAsANewOne)
{
    // What an effect holds below hearing when its tail runs out must not
    // come back with the next sound: an owner that stopped calling it in
    // between would let it out at a time nobody played it.
    const float rate = 44100.0f;
    const int block = 512;
    auto played = preparedEffect(code(), rate, Setting::Defaults);
    Frames f = noise(int(0.25f * rate), 0.5f, 5);
    for (int done = 0; done + block <= int(f.size()) / 2; done += block) {
        uint8_t silent = 0;
        played->process(f.data() + 2 * done, block, 0.0, &silent);
    }
    Frames quiet(size_t(2 * block));
    int frames = 0;
    long allocations = 0;
    {
        // The clearing at the tail's end runs on the audio thread.
        varnel::test::CountAllocations counting;
        for (; played->ringing() && frames < int(60.0f * rate); frames += block) {
            std::fill(quiet.begin(), quiet.end(), 0.0f);
            uint8_t silent = 1;
            played->process(quiet.data(), block, 0.0, &silent);
        }
        allocations = counting.count() + counting.frees();
    }
    ASSERT_FALSE(played->ringing()) << "still in its tail after " << frames / rate << " s";
    EXPECT_EQ(allocations, 0);

    auto fresh = preparedEffect(code(), rate, Setting::Defaults);
    Frames a = noise(8 * block, 0.5f, 6);
    Frames b = a;
    for (int done = 0; done < int(a.size()) / 2; done += block) {
        uint8_t s1 = 0, s2 = 0;
        played->process(a.data() + 2 * done, block, 0.0, &s1);
        fresh->process(b.data() + 2 * done, block, 0.0, &s2);
    }
    EXPECT_EQ(a, b);
}

TEST_P(PlexaEffectContract, ParametersJumpingWhileItPlaysStayFinite)
{
    const float rate = 48000.0f;
    auto fx = preparedEffect(code(), rate, Setting::Defaults);
    // 2 s of noise at +6 dB; before each 256-frame block one value jumps,
    // now and then to an end of its range, and the tempo moves.
    Frames f = noise(int(2 * rate), 2.0f, 11);
    std::mt19937 rng(code() + 5);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (int done = 0, b = 0; done < int(f.size()) / 2; done += 256, ++b) {
        const float x = value(rng);
        fx->setParam(int(rng() % FX::ParameterCount), x < 0.1f ? 0.0f : x > 0.9f ? 1.0f : x);
        if (b % 50 == 49)
            fx->setTempo(60.0f + 120.0f * value(rng), (1.0f + 2.0f * value(rng)) / rate);
        uint8_t silent = 0;
        fx->process(f.data() + 2 * done, 256, 0.0, &silent);
    }
    const Scan heard = scan(f);
    EXPECT_TRUE(heard.finite);
    EXPECT_LT(heard.peak, kBound);
}

TEST_P(PlexaEffectContract, ProcessSetParamAndSetTempoAllocateNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    auto fx = preparedEffect(code(), 44100.0f, Setting::Defaults);
    const int block = 512;
    Frames sound = noise(64 * block, 0.5f, 9);
    Frames quiet(size_t(2 * block), 0.0f);
    long allocations = 0;
    {
        varnel::test::CountAllocations counting;
        for (int b = 0; b < 64; ++b) {
            fx->setParam(b % FX::ParameterCount, float(b % 5) * 0.25f);
            if (b % 16 == 0)
                fx->setTempo(100.0f + float(b), (100.0f + float(b)) / 60.0f / 44100.0f);
            uint8_t silent = 0;
            fx->process(sound.data() + 2 * b * block, block, 0.0, &silent);
        }
        for (int b = 0; b < 200; ++b) {
            uint8_t silent = 1;
            fx->process(quiet.data(), block, 0.0, &silent);
        }
        allocations = counting.count() + counting.frees();
    }
    EXPECT_EQ(allocations, 0);
}

TEST_P(PlexaEffectContract, TextsAreUtf8InTheCLocaleAndCutToTheirBuffer)
{
    varnel::test::CommaLocale comma;
    VARNEL_REQUIRE_COMMA_LOCALE(comma);
    auto fx = preparedEffect(code(), 44100.0f, Setting::Defaults);
    float shared[2] = {-10.0f, 0.0f};
    for (bool withShared : {false, true}) {
        if (withShared)
            fx->setSharedValues(shared);
        for (int index = -1; index < FX::ParameterCount; ++index) {
            char text[64];
            fx->paramName(index, text, sizeof text);
            EXPECT_TRUE(isUtf8(text)) << index;
            EXPECT_EQ(std::strchr(text, ','), nullptr) << text;
            if (index < 0)
                continue;
            const float kept = fx->getParam(index);
            for (float x : {0.0f, 0.005f, 0.25f, 0.5f, 0.75f, 0.999f, 1.0f}) {
                fx->setParam(index, x);
                fx->paramText(index, text, sizeof text);
                EXPECT_TRUE(isUtf8(text)) << index << " at " << x;
                EXPECT_FALSE(hasDecimalComma(text)) << index << ": " << text;
                EXPECT_LT(std::strlen(text), 24u) << text;
                // A short buffer gets the text's start, terminated.
                char cut[5];
                std::memset(cut, 'x', sizeof cut);
                fx->paramText(index, cut, sizeof cut);
                EXPECT_EQ(std::strncmp(cut, text, 4), 0);
                EXPECT_EQ(std::memchr(cut, 0, sizeof cut) != nullptr, true);
            }
            fx->setParam(index, kept);
        }
    }
    for (int index : {-2, 12, 1000}) {
        char text[8] = "?";
        fx->paramName(index, text, sizeof text);
        EXPECT_STREQ(text, "") << index;
        fx->paramText(index, text, sizeof text);
        EXPECT_STREQ(text, "") << index;
    }
}

TEST_P(PlexaEffectContract, BadInputIsLimitedOrRefused)
{
    auto fx = preparedEffect(code(), 44100.0f, Setting::Defaults);
    // Values outside 0..1 are limited, indexes outside 0..11 ignored.
    for (int i = 0; i < FX::ParameterCount; ++i) {
        fx->setParam(i, -0.5f);
        EXPECT_EQ(fx->getParam(i), 0.0f);
        fx->setParam(i, 7.0f);
        EXPECT_EQ(fx->getParam(i), 1.0f);
        fx->setParam(i, std::numeric_limits<float>::quiet_NaN());
        EXPECT_EQ(fx->getParam(i), 0.0f);
        fx->setParam(i, 0.5f);
    }
    fx->setParam(12, 0.3f);
    fx->setParam(-1, 0.3f);
    EXPECT_EQ(fx->getParam(12), 0.0f);

    // Blocks of no frames change nothing.
    Frames f = noise(64, 0.5f, 2);
    const Frames input = f;
    for (int count : {0, -5}) {
        uint8_t silent = 0;
        fx->process(f.data(), count, 0.0, &silent);
        EXPECT_EQ(f, input);
    }
    uint8_t silent = 0;
    fx->process(nullptr, 64, 0.0, &silent);

    // Rates from 8 to 192 kHz work; none, a negative one or NaN change
    // nothing.
    for (float rate : {8000.0f, 192000.0f}) {
        fx->setSampleRate(rate);
        EXPECT_EQ(fx->sampleRate(), rate);
        Frames sound = noise(int(0.1f * rate), 0.5f, 4);
        const int frames = int(sound.size()) / 2;
        for (int done = 0; done < frames; done += 500) {
            uint8_t flag = 0;
            fx->process(sound.data() + 2 * done, std::min(500, frames - done), 0.0, &flag);
        }
        const Scan heard = scan(sound);
        EXPECT_TRUE(heard.finite) << rate;
        EXPECT_LT(heard.peak, kBound) << rate;
    }
    for (float rate : {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN()}) {
        fx->setSampleRate(rate);
        EXPECT_EQ(fx->sampleRate(), 192000.0f);
    }

    // A synced effect with no tempo given yet, a tempo of 0 and one of
    // almost no beats per sample: lengths stay finite and it plays on.
    const int sync = facts() ? facts()->syncIndex : -1;
    if (sync < 0)
        return;
    std::unique_ptr<FX> untimed(createFX(code()));
    untimed->setSampleRate(44100.0f);
    for (int i = 0; i < FX::ParameterCount; ++i)
        untimed->setParam(i, 1.0f);
    Frames sound = noise(4410, 0.5f, 8);
    for (float beatsPerSample : {-1.0f, 0.0f, 1e-30f, 1.0f}) {
        if (beatsPerSample >= 0.0f)
            untimed->setTempo(beatsPerSample * 44100.0f * 60.0f, beatsPerSample);
        uint8_t flag = 0;
        untimed->process(sound.data(), 4410, 0.0, &flag);
        EXPECT_TRUE(scan(sound).finite) << beatsPerSample;
    }
}

INSTANTIATE_TEST_SUITE_P(AllEffects, PlexaEffectContract, ::testing::ValuesIn(madeCodes()),
                         [](const ::testing::TestParamInfo<int>& info) { return "code" + std::to_string(info.param); });

// -- Noise then silence, per effect, setting and rate -----------------------------------------

using TailCase = std::tuple<int, Setting, float>;

class PlexaEffectTail : public ::testing::TestWithParam<TailCase>
{
};

TEST_P(PlexaEffectTail, NoiseThenSilencePassesAsItsTailPatternSays)
{
    const int code = std::get<0>(GetParam());
    const Setting setting = std::get<1>(GetParam());
    const float rate = std::get<2>(GetParam());
    const EffectFacts* facts = effectFacts(code);
    ASSERT_NE(facts, nullptr);
    auto fx = preparedEffect(code, rate, setting, uint32_t(code * 7919) + (rate > 45000.0f ? 1u : 0u));
    const int block = 1024;

    // 1 s of noise: sound in, sound out.
    Frames sound = noise(int(rate), 0.5f, 7);
    const int soundFrames = int(sound.size()) / 2 / block * block;
    for (int done = 0; done < soundFrames; done += block) {
        uint8_t silent = 0;
        fx->process(sound.data() + 2 * done, block, 0.0, &silent);
        ASSERT_EQ(silent, 0);
    }
    const Scan heard = scan(Frames(sound.begin(), sound.begin() + 2 * soundFrames));
    EXPECT_TRUE(heard.finite);
    EXPECT_LT(heard.peak, kBound);

    // Then silence, block by block against a model of the tail counter:
    // loaded by the last block of sound (and, with the output check, by
    // every block whose output still held sound), counted down by each
    // silent block, and once below 0 the blocks pass untouched.
    const int reload = facts->tail(rate, *fx);
    int counter = reload;
    bool ended = false;
    Frames quiet(size_t(2 * block));
    // Long enough for every effect at 0 to fall silent (a Long Delay's 4 s
    // line and the base tail); at the other settings echoes may ring on for
    // minutes, and 3 s shows that the flags follow the output.
    const bool toTheEnd = setting == Setting::AllZero;
    // An effect idle without Mix passes every block untouched at once.
    const bool idle = facts->idleWithoutMix && fx->getParam(0) == 0.0f;
    for (int done = 0; done < int((toTheEnd ? 10.0f : 3.0f) * rate); done += block) {
        uint8_t silent = 1;
        if (counter < 0 || idle) {
            Frames marker(size_t(2 * block), 7.0f);
            fx->process(marker.data(), block, 0.0, &silent);
            EXPECT_EQ(marker, Frames(size_t(2 * block), 7.0f)) << "touched after " << done << " frames";
            EXPECT_EQ(silent, 1);
            ended = true;
            break;
        }
        counter -= block;
        std::fill(quiet.begin(), quiet.end(), 0.0f);
        fx->process(quiet.data(), block, 0.0, &silent);
        const Scan out = scan(quiet);
        ASSERT_TRUE(out.finite) << done;
        ASSERT_LT(out.peak, kBound) << done;
        ASSERT_FALSE(out.subnormal) << "a state was not flushed, " << done << " frames into the silence";
        const bool loud = out.sound;
        if (facts->pattern == FX::TailPattern::OutputCheck) {
            ASSERT_EQ(silent, loud ? 0 : 1) << done;
            if (loud)
                counter = reload;
        } else {
            ASSERT_EQ(silent, 0) << done;
        }
    }
    if (toTheEnd) {
        EXPECT_TRUE(ended) << "still running after 10 s of silence";
    }
}

INSTANTIATE_TEST_SUITE_P(
    AllEffects, PlexaEffectTail,
    ::testing::Combine(::testing::ValuesIn(madeCodes()),
                       ::testing::Values(Setting::Defaults, Setting::AllZero, Setting::AllOne, Setting::Random),
                       ::testing::Values(44100.0f, 48000.0f)),
    [](const ::testing::TestParamInfo<TailCase>& info) {
        return "code" + std::to_string(std::get<0>(info.param)) + "_" + settingName(std::get<1>(info.param)) + "_"
               + std::to_string(int(std::get<2>(info.param)));
    });

} // namespace plexaeffectcontracttest
