// The ramp and its pending flag: the orders in which a control thread's
// change and an audio thread's block start can meet, played out one by one.
#include "common/EffectContract.h"

#include <gtest/gtest.h>

namespace effectramptest {

constexpr float kStep = 32.0f / 48000.0f;

// What the audio thread does at a block start, and the block itself.
bool blockStart(K7RampFlag& flag, K7Ramp& ramp)
{
    if (!flag.take())
        return false;
    if (ramp.begin(kStep))
        flag.raise();
    return true;
}

void runBlock(K7Ramp& ramp, int frames)
{
    for (int i = 0; i < frames; ++i)
        ramp.current += ramp.increment;
}

// Runs blocks until the flag stays down; answers how many.
int settle(K7RampFlag& flag, K7Ramp& ramp)
{
    int blocks = 0;
    while (blockStart(flag, ramp) && blocks < 10000) {
        runBlock(ramp, 512);
        ++blocks;
    }
    return blocks;
}

TEST(K7Ramp, MovesLinearlyWithinABlockAndSnapsAtTheEnd)
{
    K7Ramp ramp;
    ramp.target = 1.0f;
    ASSERT_TRUE(ramp.begin(kStep));
    EXPECT_FLOAT_EQ(ramp.increment, kStep);
    runBlock(ramp, 512);
    EXPECT_NEAR(ramp.current, 512 * kStep, 1e-5f);
    EXPECT_LE(ramp.current, 1.0f) << "never past the target";

    ramp.current = 1.0f - 1e-5f; // the next increment would be under 1e-6
    EXPECT_FALSE(ramp.begin(kStep));
    EXPECT_EQ(ramp.current, 1.0f);
    EXPECT_EQ(ramp.increment, 0.0f);
}

TEST(K7Ramp, AChangeMadeBetweenTheTakeAndTheReadIsNotLost)
{
    K7RampFlag flag;
    K7Ramp ramp;
    ramp.target = 0.5f;
    flag.raise();
    settle(flag, ramp);
    ASSERT_EQ(ramp.current, 0.5f);

    // A change is pending; the audio thread takes the flag...
    ramp.target = 0.7f;
    flag.raise();
    ASSERT_TRUE(flag.take());
    // ...the control thread writes another target and raises the flag...
    ramp.target = 0.9f;
    flag.raise();
    // ...and the audio thread goes on with whichever target it reads.
    if (ramp.begin(kStep))
        flag.raise();
    runBlock(ramp, 512);
    EXPECT_GT(settle(flag, ramp), 0);
    EXPECT_EQ(ramp.current, 0.9f);
}

TEST(K7Ramp, AChangeWrittenBeforeItsRaiseReachesTheNextBlock)
{
    K7RampFlag flag;
    K7Ramp ramp;
    // The control thread has written the target but not yet raised the
    // flag when the block starts: that block sees nothing pending...
    ramp.target = 0.3f;
    EXPECT_FALSE(blockStart(flag, ramp));
    EXPECT_EQ(ramp.current, 0.0f);
    // ...the raise then carries it to the next one.
    flag.raise();
    settle(flag, ramp);
    EXPECT_EQ(ramp.current, 0.3f);
}

} // namespace effectramptest
