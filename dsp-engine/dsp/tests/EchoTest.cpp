// The shared echo pieces: a crossfade that lands on its end, and a stereo
// echo whose read heads move to new offsets through it.
#include "K7Dsp/EchoPath.h"
#include "K7Dsp/FloatQuad.h"
#include "K7Dsp/StereoEcho.h"

#include <gtest/gtest.h>

#include <vector>

namespace k7echotest {

TEST(EchoPath, ACrossfadeStepLandsOnOneInItsLastBlock)
{
    // 1/32 per frame over blocks of 20: full steps until the one that would
    // overshoot, which takes what is left.
    float position = 0.0f;
    int blocks = 0;
    while (position < 1.0f && blocks < 10) {
        const float step = k7CrossfadeStep(position, 20, 1.0f / 32.0f);
        EXPECT_LE(step, 1.0f / 32.0f);
        position += 20.0f * step;
        ++blocks;
    }
    EXPECT_EQ(blocks, 2);
    EXPECT_FLOAT_EQ(position, 1.0f);
}

TEST(FloatQuad, LoadsAndStoresFourFloatsAtAnyFloatAddress)
{
    float data[6] = {1, 2, 3, 4, 5, 6};
    const K7FloatQuad v = k7LoadFloatQuad(data + 1);
    EXPECT_EQ(v[0], 2.0f);
    EXPECT_EQ(v[3], 5.0f);
    k7StoreFloatQuad(data + 2, v * 2.0f);
    EXPECT_EQ(data[1], 2.0f);
    EXPECT_EQ(data[2], 4.0f);
    EXPECT_EQ(data[5], 10.0f);
}

// A line of `frames` frames; one frame of input per call, the echo written
// back as the module's frame function would (input only, no feedback), the
// left echo returned.
struct EchoRig
{
    explicit EchoRig(int frames) : line(std::size_t(2 * frames), 0.0f) {}

    template <bool Fading>
    float step(StereoEcho& echo, const StereoEcho::Block& b, float in)
    {
        float outL = 0.0f;
        echo.run<Fading>(line.data(), int(line.size()), write, 0, &in, &in, 1, b, [&](const StereoEcho::Frame& x) {
            x.write[0] = x.inL;
            x.write[1] = x.inR;
            outL = x.yL * x.gains.wet;
        });
        return outL;
    }

    std::vector<float> line;
    int write = 0;
};

TEST(StereoEcho, ACrossfadeMovesTheHeadsAndTheGainsToTheirTargets)
{
    EchoRig rig(64);
    StereoEcho echo;
    StereoEchoGains gains;
    gains.wet = 1.0f;
    echo.snapTo(2 * 10, 2 * 10 - 1, gains); // 10 frames back on both sides
    echo.openInput();
    StereoEcho::Block b; // filters open, no input fade

    // A click, then its echo ten frames on.
    std::vector<float> heard;
    for (int i = 0; i < 12; ++i)
        heard.push_back(rig.step<false>(echo, b, i == 0 ? 1.0f : 0.0f));
    EXPECT_EQ(heard[10], 1.0f);

    // From frame 12: to 20 frames back and half the level, over four
    // frames.
    StereoEchoGains target = gains;
    target.wet = 0.5f;
    for (int i = 0; i < 4; ++i) {
        echo.beginCrossfade(1, 0.25f, 2 * 20, 2 * 20 - 1, target, b);
        rig.step<true>(echo, b, i == 0 ? 1.0f : 0.0f);
        echo.endCrossfade(target);
    }
    EXPECT_FALSE(echo.crossfading());
    EXPECT_EQ(echo.leftOffset(), 40);
    EXPECT_EQ(echo.rightOffset(), 39);
    EXPECT_EQ(echo.gains().wet, 0.5f);

    // Both clicks (frames 0 and 12) come back 20 frames on, at the new
    // level, and nothing else sounds.
    b = StereoEcho::Block();
    for (int frame = 16; frame < 40; ++frame) {
        const float y = rig.step<false>(echo, b, 0.0f);
        EXPECT_EQ(y, frame == 20 || frame == 32 ? 0.5f : 0.0f) << frame;
    }
}

} // namespace k7echotest
