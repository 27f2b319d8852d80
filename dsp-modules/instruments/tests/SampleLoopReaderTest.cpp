// The sample players' loop reader: its arithmetic per output frame, loops,
// direction, fades and data formats.
#include "common/SampleLoopReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace sampleloopreadertest {

using Edges = SampleLoopReader::FadeEdges;

// A bumpy mono signal with no symmetry to hide an off-by-one.
std::vector<float> bumpy(int frames)
{
    std::vector<float> x(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i)
        x[std::size_t(i)] = float(0.5 * std::sin(0.37 * i) + 0.001 * i);
    return x;
}

// x(t): the data linearly interpolated.
double at(const std::vector<float>& x, double t)
{
    const int i = int(t);
    return x[std::size_t(i)] + (t - i) * (x[std::size_t(i + 1)] - x[std::size_t(i)]);
}

SampleLoopReader plainReader(const std::vector<float>& x, double start = 0.0, int channels = 1)
{
    SampleLoopReader r;
    r.attachFloat(x.data(), channels, int(x.size()) / channels);
    r.setFadeShape(0.0f, Edges::Straight);
    r.start(start, 0.0, 0.0f, 0.0f);
    return r;
}

TEST(SampleLoopReader, AtRateOneEachFrameAveragesHalfAFrameAndOneFrameOn)
{
    const std::vector<float> x = bumpy(200);
    for (double start : {0.0, 10.25}) {
        SampleLoopReader r = plainReader(x, start);
        std::vector<float> out(100);
        ASSERT_EQ(r.read(out.data(), nullptr, 100, 1.0f), 100);
        for (int n = 0; n < 100; ++n)
            ASSERT_NEAR(out[std::size_t(n)], 0.5 * (at(x, start + n + 0.5) + at(x, start + n + 1)), 1e-6) << n;
    }
    // Rate 0: the heads stand; every frame repeats the value at the start.
    SampleLoopReader still = plainReader(x, 3.5);
    std::vector<float> out(10);
    ASSERT_EQ(still.read(out.data(), nullptr, 10, 0.0f), 10);
    for (float v : out)
        EXPECT_NEAR(v, at(x, 3.5), 1e-6);
}

TEST(SampleLoopReader, WithoutALoopTheReadStopsWhereTheHeadMeetsTheLastFrame)
{
    const std::vector<float> x = bumpy(50);
    SampleLoopReader r = plainReader(x);
    std::vector<float> out(100);
    // Frame n leaves head A on frame n + 1: frame 48 would stand on the last
    // frame (49) and is not written.
    EXPECT_EQ(r.read(out.data(), nullptr, 100, 1.0f), 48);
    EXPECT_TRUE(r.finished);
}

TEST(SampleLoopReader, ALoopContinuesWithoutAJump)
{
    // A sine of period 20 frames looped over 60 frames: the jump lands on
    // the same phase, so the output stays the sine.
    const int frames = 200;
    std::vector<float> x(frames);
    for (int i = 0; i < frames; ++i)
        x[std::size_t(i)] = float(std::sin(2.0 * M_PI * i / 20.0));
    SampleLoopReader r = plainReader(x);
    r.loopLength = 60;
    std::vector<float> out(1000);
    ASSERT_EQ(r.read(out.data(), nullptr, 1000, 1.3f), 1000);
    EXPECT_FALSE(r.finished);
    for (int n = 0; n < 1000; ++n) {
        // The takes at 1.3 n + 0.65 and 1.3 (n + 1), folded into one period.
        const double t1 = std::fmod(1.3 * n + 0.65, 20.0) + 20.0;
        const double t2 = std::fmod(1.3 * (n + 1), 20.0) + 20.0;
        const double expected = 0.5 * (at(x, t1) + at(x, t2));
        ASSERT_NEAR(out[std::size_t(n)], expected, 1e-4) << n;
    }
}

TEST(SampleLoopReader, BackwardsReadsTowardsFrameZeroAndEndsThere)
{
    const std::vector<float> x = bumpy(100);
    SampleLoopReader r = plainReader(x, 60.0);
    r.stepCurrent = r.stepNext = -1;
    r.start(60.0, 60.0, 0.0f, 0.0f); // backwards every head must lie above frame 0
    std::vector<float> out(100);
    const int n = r.read(out.data(), nullptr, 100, 1.0f);
    // Frame n leaves the head on frame 59 - n, interpolating towards the
    // frame before it; the head meets frame 0 on frame 59.
    EXPECT_EQ(n, 59);
    EXPECT_TRUE(r.finished);
    EXPECT_NEAR(out[0], 0.5 * (at(x, 59.5) + x[59]), 1e-6);
    // Started on frame 0 it is finished at once.
    SampleLoopReader z = plainReader(x, 0.0);
    z.stepCurrent = z.stepNext = -1;
    z.start(0.0, 0.0, 0.0f, 0.0f);
    EXPECT_EQ(z.read(out.data(), nullptr, 10, 1.0f), 0);
    EXPECT_TRUE(z.finished);
}

TEST(SampleLoopReader, AStartOutsideTheDataFinishesTheReadAtOnce)
{
    const std::vector<float> x = bumpy(100);
    std::vector<float> out(10, 7.0f);
    for (double start : {99.0, 150.0, -5.0}) {
        SampleLoopReader r = plainReader(x, start);
        EXPECT_EQ(r.read(out.data(), nullptr, 10, 1.0f), 0) << start;
        EXPECT_TRUE(r.finished) << start;
    }
    // The other pair is checked too.
    SampleLoopReader r = plainReader(x, 10.0);
    r.start(10.0, 400.0, 0.5f, 0.0f);
    EXPECT_EQ(r.read(out.data(), nullptr, 10, 1.0f), 0);
    EXPECT_EQ(out[0], 7.0f);
    SampleLoopReader none;
    EXPECT_EQ(none.read(out.data(), nullptr, 10, 1.0f), 0);
}

// Heads A (current) on ones and C (next) on zeros: the output is twice the
// current pair's weight (two takes of 1).
std::vector<float> fadeOut(float shape, int frames, int& written, SampleLoopReader& r)
{
    static std::vector<float> data;
    data.assign(400, 0.0f);
    for (int i = 0; i < 200; ++i)
        data[std::size_t(i)] = 1.0f;
    r.attachFloat(data.data(), 1, 400);
    r.setFadeShape(shape, Edges::Straight);
    r.start(10.0, 0.0, 0.0f, 1.0f / frames);
    r.head[SampleLoopReader::C] = 250;
    std::vector<float> out(static_cast<std::size_t>(frames) + 10);
    written = r.read(out.data(), nullptr, frames + 10, 1.0f);
    return out;
}

TEST(SampleLoopReader, FadeWeightsAtMidFadeAreHalfOrNearConstantPower)
{
    const int n = 64;
    const struct
    {
        float shape;
        float mid;
    } rows[] = {{0.0f, 0.5f}, {1.0f, 0.7071f}};
    for (const auto& row : rows) {
        SampleLoopReader r;
        int written = 0;
        const std::vector<float> out = fadeOut(row.shape, n, written, r);
        // Phases -0.5 + k/64 for k = 1 ... 63; then the fade completes.
        ASSERT_EQ(written, n - 1) << row.shape;
        EXPECT_NEAR(out[n / 2 - 1], row.mid, 1e-4) << row.shape; // p = 0
        EXPECT_NEAR(out[0], 1.0f - (row.shape == 0.0f ? 1.0f / n : 0.0f), 0.02) << row.shape;
        EXPECT_NEAR(out[std::size_t(n - 2)], 0.0f, 0.05) << row.shape;
        // The next pair is now the current one.
        EXPECT_EQ(r.head[SampleLoopReader::A], r.head[SampleLoopReader::C]);
        EXPECT_LT(r.fadePhase, -0.5f);
    }
    // Smooth edges: the curve is flat at both ends.
    SampleLoopReader r;
    std::vector<float> data(400, 0.0f);
    for (int i = 0; i < 200; ++i)
        data[std::size_t(i)] = 1.0f;
    r.attachFloat(data.data(), 1, 400);
    r.setFadeShape(0.0f, Edges::Smooth);
    r.start(10.0, 0.0, 0.0f, 1.0f / n);
    r.head[SampleLoopReader::C] = 250;
    std::vector<float> out(n);
    EXPECT_EQ(r.read(out.data(), nullptr, n, 1.0f), n - 1);
    EXPECT_LT(out[0] - out[1], 0.2f * (out[n / 2 - 1] - out[n / 2]));
    EXPECT_NEAR(out[n / 2 - 1], 0.5f, 1e-4);
}

TEST(SampleLoopReader, TwoPairsWithoutAFadeSoundOnlyTheCurrentPair)
{
    std::vector<float> data(400, 0.0f);
    for (int i = 0; i < 100; ++i)
        data[std::size_t(i)] = 1.0f;
    for (int i = 100; i < 200; ++i)
        data[std::size_t(i)] = 0.5f;
    SampleLoopReader r;
    r.attachFloat(data.data(), 1, 400);
    r.setFadeShape(0.0f, Edges::Straight);
    r.start(10.0, 110.0, 0.25f, 0.0f); // A on 1 (gain 0.75), B on 0.5 (gain 0.25)
    r.head[SampleLoopReader::C] = r.head[SampleLoopReader::D] = 300;
    std::vector<float> out(20);
    ASSERT_EQ(r.read(out.data(), nullptr, 20, 1.0f), 20);
    for (float v : out)
        EXPECT_NEAR(v, 0.75f + 0.25f * 0.5f, 1e-6);
}

TEST(SampleLoopReader, LayoutsAndSixteenBitData)
{
    // Stereo: each channel to its buffer.
    std::vector<float> stereo(200);
    for (int i = 0; i < 100; ++i) {
        stereo[std::size_t(2 * i)] = 0.25f;
        stereo[std::size_t(2 * i + 1)] = -0.5f;
    }
    SampleLoopReader s = plainReader(stereo, 0.0, 2);
    std::vector<float> left(10), right(10);
    ASSERT_EQ(s.read(left.data(), right.data(), 10, 1.5f), 10);
    EXPECT_FLOAT_EQ(left[5], 0.25f);
    EXPECT_FLOAT_EQ(right[5], -0.5f);
    // Mono with two buffers, and three channels: channel 0 to the first
    // buffer only.
    for (int channels : {1, 3}) {
        std::vector<float> data(static_cast<std::size_t>(100 * channels), 9.0f);
        for (int i = 0; i < 100; ++i)
            data[std::size_t(i * channels)] = 0.125f;
        SampleLoopReader m = plainReader(data, 0.0, channels);
        std::vector<float> a(10), b(10, 3.0f);
        ASSERT_EQ(m.read(a.data(), b.data(), 10, 1.0f), 10) << channels;
        EXPECT_FLOAT_EQ(a[3], 0.125f) << channels;
        EXPECT_EQ(b[3], 3.0f) << channels;
    }
    // 16-bit full scale reads as 32767 / 32768.
    std::vector<int16_t> full(100, 32767);
    SampleLoopReader f;
    f.attachInt16(full.data(), 1, 100);
    f.setFadeShape(0.0f, Edges::Straight);
    f.start(0.0, 0.0, 0.0f, 0.0f);
    std::vector<float> out(10);
    ASSERT_EQ(f.read(out.data(), nullptr, 10, 1.0f), 10);
    EXPECT_NEAR(out[4], 32767.0f / 32768.0f, 1e-6f);
    EXPECT_FLOAT_EQ(f.scale, 1.0f / 65536.0f);
}

} // namespace sampleloopreadertest
