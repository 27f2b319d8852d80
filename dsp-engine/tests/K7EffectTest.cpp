// The effect base: rate fields, smoothing step and tail from the stream, the
// silence test, the coefficient curve, the float buffer and the two effect
// parameter types.
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/K7FloatBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Records what process passes on to renderBlock, so a test can tell a rendered block from a
// refused one. It inherits the base constructors and so takes the stream and channel mode
// directly.
class PlainEffect : public K7Effect
{
public:
    using K7Effect::K7Effect;

    /// What the last renderBlock call was given; calls counts them.
    int calls = 0;
    // The flags as they arrived, stored before renderBlock adds OutputSilent to the same word.
    unsigned flagsSeen = 0;
    int framesSeen = 0;
    int offsetSeen = 0;

protected:
    void renderBlock(float**, float**, int frames, unsigned& flags, int offset) override
    {
        ++calls;
        flagsSeen = flags;
        framesSeen = frames;
        offsetSeen = offset;
        // Written through the reference so that the test can see the change arrive in the caller's
        // flags word.
        flags |= qelPlugin::OutputSilent;
    }
};

// Fills the caller's object and returns its address, so it can be used inside a constructor call.
// The effect keeps that pointer, so info must be declared before the effect and outlive it.
qvStreamInfo* streamOf(qvStreamInfo& info, float rate, int block)
{
    info.setSampleRate(rate);
    info.setBlockSize(block);
    return &info;
}

TEST(K7Effect, PrepareDerivesTheRateFieldsStepAndTail)
{
    struct Case
    {
        float rate;
        int block;
        float step;
        int tail;
    };
    // The step is the smaller of 32 / rate and 1 / block. With blocks of 1024, 32 * 1024 = 32768
    // stays below 44100 and 48000 but not below 8000, so only that case uses 1 / block. The tail
    // is a fifth of the rate: 44100 / 5 = 8820.
    const Case cases[] = {
        {44100.0f, 1024, 32.0f / 44100.0f, 8820},
        {8000.0f, 1024, 1.0f / 1024.0f, 1600}, // 32 / 8000 would span 4.1 blocks
        {48000.0f, 1024, 32.0f / 48000.0f, 9600},
        {32000.0f, 1000, 32.0f / 32000.0f, 6400}, // exactly one block keeps 32 / rate
    };
    for (const Case& c : cases) {
        qvStreamInfo info;
        PlainEffect effect(nullptr, streamOf(info, c.rate, c.block));
        EXPECT_EQ(effect.sampleRate, c.rate);
        EXPECT_FLOAT_EQ(effect.sampleRateReciprocal, 1.0f / c.rate);
        EXPECT_FLOAT_EQ(effect.smoothingStep, c.step) << c.rate;
        EXPECT_EQ(effect.tailLength, c.tail) << c.rate;
        EXPECT_EQ(effect.tailCountdown, 0);
        EXPECT_EQ(effect.streamInfo(), &info);
    }
}

TEST(K7Effect, PrepareWithoutUsableInformationOnlyRestartsTheTail)
{
    // Never given a usable rate, the fields hold a default stream's values.
    PlainEffect bare(nullptr, nullptr);
    EXPECT_EQ(bare.sampleRate, 44100.0f);
    EXPECT_FLOAT_EQ(bare.sampleRateReciprocal, 1.0f / 44100.0f);
    EXPECT_FLOAT_EQ(bare.smoothingStep, 32.0f / 44100.0f);
    EXPECT_EQ(bare.tailLength, 8820);

    qvStreamInfo info;
    PlainEffect effect(nullptr, streamOf(info, 44100.0f, 512));
    // A nonzero count makes the restart visible. prepare(nullptr) sets it to 0 and still returns
    // true, while the rate and the stream pointer stay as they were.
    effect.tailCountdown = 300;
    EXPECT_TRUE(effect.prepare(nullptr));
    EXPECT_EQ(effect.tailCountdown, 0);
    EXPECT_EQ(effect.sampleRate, 44100.0f);
    EXPECT_EQ(effect.streamInfo(), &info);

    qvStreamInfo broken;
    // Taking over a rate of 0 would make the reciprocal infinite, so the effect has to keep its
    // last usable rate of 44100.
    broken.setSampleRate(0.0f);
    effect.tailCountdown = 5;
    EXPECT_TRUE(effect.setStreamInfo(&broken));
    EXPECT_EQ(effect.sampleRate, 44100.0f);
    EXPECT_TRUE(std::isfinite(effect.sampleRateReciprocal));
    EXPECT_EQ(effect.tailCountdown, 0);
}

TEST(K7Effect, ProcessRendersOnlyABlockOfTheShapeTheModuleAskedFor)
{
    float left[4] = {}, right[4] = {};
    float* pair[2] = {left, right};
    float* leftOnly[2] = {left, nullptr};
    float* rightOnly[2] = {nullptr, right};
    struct Case
    {
        const char* what;
        float** in;
        float** out;
        int frames;
        bool rendersStereo;
        bool rendersLayout;
    };
    // Both modes refuse a missing channel array and a frame count of 0 or less. Only the default
    // mode also needs both pointers within each array; Layout passes a missing channel through, so
    // its renderBlock must cope with null.
    const Case cases[] = {
        {"a full pair", pair, pair, 4, true, true},
        {"no inputs", nullptr, pair, 4, false, false},
        {"no outputs", pair, nullptr, 4, false, false},
        {"no frames", pair, pair, 0, false, false},
        {"negative frames", pair, pair, -3, false, false},
        {"no right input", leftOnly, pair, 4, false, true},
        {"no left output", pair, rightOnly, 4, false, true},
    };
    for (const Case& c : cases) {
        PlainEffect stereo(nullptr, nullptr);
        PlainEffect layout(nullptr, nullptr, K7EffectChannels::Layout);
        // Each effect gets its own word, because a rendered block writes OutputSilent into it.
        unsigned stereoFlags = qelPlugin::InputSilent;
        unsigned layoutFlags = qelPlugin::InputSilent;
        stereo.process(c.in, c.out, c.frames, &stereoFlags, 2);
        layout.process(c.in, c.out, c.frames, &layoutFlags, 2);
        EXPECT_EQ(stereo.calls, c.rendersStereo ? 1 : 0) << c.what;
        EXPECT_EQ(layout.calls, c.rendersLayout ? 1 : 0) << c.what;
        // A call left alone leaves the flags alone too.
        EXPECT_EQ(stereoFlags, c.rendersStereo ? qelPlugin::InputSilent | qelPlugin::OutputSilent
                                               : unsigned(qelPlugin::InputSilent))
            << c.what;
        // After a refused call the recorded fields still hold their initial 0, so they are
        // compared only when a block was rendered.
        if (c.rendersStereo) {
            EXPECT_EQ(stereo.flagsSeen, unsigned(qelPlugin::InputSilent));
            EXPECT_EQ(stereo.framesSeen, c.frames);
            EXPECT_EQ(stereo.offsetSeen, 2);
        }
    }

    // No flags word reads as no flags.
    PlainEffect effect(nullptr, nullptr);
    // renderBlock takes the flags by reference, so process has to supply a word of its own,
    // starting at 0, when the caller gives none.
    effect.process(pair, pair, 4, nullptr, 0);
    EXPECT_EQ(effect.calls, 1);
    EXPECT_EQ(effect.flagsSeen, 0u);
}

TEST(K7Effect, IsSilentAtAMillionthAndBelow)
{
    std::vector<float> left(64, 0.0f), right(64, 0.0f);
    float* channels[2] = {left.data(), right.data()};
    // The limit is inclusive and applies to the magnitude: 1e-6 and -1e-6 both pass as silence,
    // 1.5e-6 does not.
    right[40] = 1e-6f;
    left[10] = -1e-6f;
    EXPECT_TRUE(K7Effect::isSilent(channels, 64, 0, 2));
    right[40] = 1.5e-6f;
    EXPECT_FALSE(K7Effect::isSilent(channels, 64, 0, 2));
    // The last argument is the channel count, so with 1 the loud sample in the right channel is
    // not looked at.
    EXPECT_TRUE(K7Effect::isSilent(channels, 64, 0, 1));
    EXPECT_TRUE(K7Effect::isSilent(channels, 40, 0, 2)) << "before the sound";
    // The arguments are frames, then offset: 10 frames from 35 cover samples 35 to 44 and include
    // the one at 40, while 40 frames from 0 stop at 39.
    EXPECT_FALSE(K7Effect::isSilent(channels, 10, 35, 2));
    // Comparisons with NaN are false, so a test that only looks for samples above the limit would
    // let it through as silence.
    right[40] = std::nanf("");
    EXPECT_FALSE(K7Effect::isSilent(channels, 64, 0, 2)) << "a NaN is not silence";
}

TEST(K7Effect, ShapeParameterCurve)
{
    EXPECT_EQ(k7ShapeParameter(0.0f), 0.0f);
    EXPECT_NEAR(k7ShapeParameter(0.5f), 0.929, 1e-3);
    EXPECT_EQ(k7ShapeParameter(1.0f), 6.2831855f);
    // Only two of the three values are cleared; the third shows that the count is respected.
    float zeros[3] = {1, 2, 3};
    k7ZeroFloats(zeros, 2);
    EXPECT_EQ(zeros[0] + zeros[1], 0.0f);
    EXPECT_EQ(zeros[2], 3.0f);
}

TEST(K7FloatBuffer, ResizeKeepsTheBlockForTheSameTotal)
{
    K7FloatBuffer buffer;
    EXPECT_EQ(buffer.data, nullptr);
    buffer.resize(100, 4);
    float* block = buffer.data;
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(buffer.size, 100);
    EXPECT_EQ(buffer.spare, 4);
    // The block holds size plus spare, 104 floats, so 103 is the last spare one. Resizing to the
    // same total keeps the allocation but clears the spare part as well and resets flag.
    block[103] = 7.0f;
    buffer.flag = 1;
    buffer.resize(100, 4);
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(block[103], 0.0f);
    EXPECT_EQ(buffer.flag, 0);

    block[5] = 3.0f;
    buffer.resize(0, 0);
    EXPECT_EQ(buffer.data, block);
    EXPECT_EQ(block[5], 3.0f) << "a total of 0 leaves the block untouched";

    buffer.resize(200, 0);
    EXPECT_EQ(buffer.size, 200);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(buffer.data[i], 0.0f);

    // The move takes over the block and leaves the source with a null pointer, so the two
    // destructors cannot both free it.
    K7FloatBuffer moved(std::move(buffer));
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(moved.size, 200);
}

TEST(EffectParameterTypes, DelayRatio)
{
    const qvParameterTypeDelayRatio type;
    char text[qvParameterType::TextSize];
    // Up to 0.5 the left number is 50 + 100x and the right stays at 100; above that the left stays
    // at 100 and the right is 150 - 100x. So 0.25 gives 75:100 and 1.0 gives 100:50.
    const std::vector<std::pair<float, std::string>> shown = {
        {0.0f, "50:100"}, {0.25f, "75:100"}, {0.5f, "100:100"}, {1.0f, "100:50"}};
    for (const auto& [x, expected] : shown) {
        type.format(text, x);
        EXPECT_EQ(std::string(text), expected) << x;
    }
    EXPECT_FLOAT_EQ(type.parse("100:75", 0.1f), 0.75f);
    // A single number is read as the left side against 100: (80 - 50) / 100 = 0.3. Text without a
    // number returns the second argument, and results outside 0 to 1 are clamped, as 100:10 would
    // give 1.4.
    EXPECT_FLOAT_EQ(type.parse("80", 0.1f), 0.3f);
    EXPECT_FLOAT_EQ(type.parse("0:0", 0.1f), 0.0f);
    EXPECT_FLOAT_EQ(type.parse("50:100", 0.1f), 0.0f);
    EXPECT_FLOAT_EQ(type.parse("fast", 0.4f), 0.4f);
    EXPECT_FLOAT_EQ(type.parse("100:10", 0.4f), 1.0f);
}

TEST(EffectParameterTypes, LfoRate)
{
    const qvParameterTypeLfoRate type(0.01f, 10.0f, "Hz");
    // With d = x - 0.5 the rate is 1 + k1 * d, plus k3 * d^3 in the upper half. The minimum fixes
    // k1 = (1 - 0.01) / 0.5 = 1.98, and the maximum fixes k3 = (10 - 1 - 0.99) / 0.125 = 64.08.
    EXPECT_FLOAT_EQ(type.k1(), 1.98f);
    EXPECT_FLOAT_EQ(type.k3(), 64.08f);
    EXPECT_NEAR(type.toValue(0.0f), 0.01f, 1e-6);
    EXPECT_NEAR(type.toValue(0.25f), 0.505f, 1e-6);
    EXPECT_FLOAT_EQ(type.toValue(0.5f), 1.0f);
    EXPECT_NEAR(type.toValue(1.0f), 10.0f, 1e-5);

    char text[qvParameterType::TextSize];
    // The x that shows 9.9 Hz, by bisection.
    float lo = 0.5f, hi = 1.0f;
    // The curve rises, so lo stays below 9.9 Hz and hi at or above it while each pass halves the
    // gap. The conditional picks which of the two variables is assigned the midpoint. hi then
    // shows two decimals, against one decimal at 10 Hz.
    for (int i = 0; i < 40; ++i)
        (type.toValue(0.5f * (lo + hi)) < 9.9f ? lo : hi) = 0.5f * (lo + hi);
    type.format(text, hi);
    EXPECT_STREQ(text, "9.90");
    type.format(text, 1.0f);
    EXPECT_STREQ(text, "10.0");
    type.unit(text, 1.0f);
    EXPECT_STREQ(text, "Hz");

    // Below 1 Hz the inverse is linear: (0.5 - 1) / 1.98 + 0.5 = 0.2475. A rate above the maximum,
    // such as 20, is clamped to x = 1.
    EXPECT_NEAR(type.parse("0.5", 0.9f), 0.2475f, 1e-4);
    EXPECT_FLOAT_EQ(type.parse("20", 0.1f), 1.0f);
    EXPECT_NEAR(type.toValue(type.parse("5", 0.0f)), 5.0f, 0.01f);
    // The texts of the middle and the top read back to them, also where the
    // cubic is steep (up to 20 Hz).
    const qvParameterTypeLfoRate wide(0.01f, 20.0f, "Hz");
    // Texts are compared instead of x because format rounds, so the parsed x may differ slightly
    // from the one it started from.
    for (const qvParameterTypeLfoRate* t : {&type, &wide}) {
        for (float x : {0.5f, 0.75f, 1.0f}) {
            char shown[qvParameterType::TextSize];
            char back[qvParameterType::TextSize];
            t->format(shown, x);
            t->format(back, t->parse(shown, 0.0f));
            EXPECT_STREQ(back, shown) << x;
        }
    }
    // Unlike the delay ratio, the fallback is not returned as x: 0.3 is taken as 0.3 Hz and
    // converted, which gives about 0.146.
    EXPECT_NEAR(type.parse("nothing", 0.3f), (0.3f - 1.0f) / 1.98f + 0.5f, 1e-6)
        << "text without a number reads the current value as a rate";
}

} // namespace
