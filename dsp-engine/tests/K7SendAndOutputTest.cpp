// The send/output stage mixing into the stream manager's buses: pan law,
// send and output gain targets, ramps that snap, bus routing.

#include "K7Engine/K7SendAndOutput.h"
#include "K7Engine/K7StreamManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// The tests build a stream manager with a stereo device behind it, set parameters on a send/output
// stage, and then call prepare, which puts the current gains straight on their targets. Running a
// block opens it on the manager, empties the send buses and lets the stage mix constant input, so
// a sample read back equals the gain applied at that frame. Later parameter changes move the
// targets, and the current gains ramp after them at the factor given to prepare. A factor of
// 1/kBlock closes the whole gap in one block, which makes each frame of a ramp predictable.
constexpr int kBlock = 64;
constexpr float kSqrt2 = 1.41421356f;

/// A value for the output-bus list "None"/"Patch", "Out 1" .. "Out 32".
float busValue(int step)
{
    // The list has 33 entries, steps 0 to 32, spread over 0 to 1: step 1 becomes 0.03125 and step
    // 32 becomes 1. Dividing by a power of two is exact in float, so no rounding can push a step
    // onto its neighbour.
    return float(step) / 32.0f;
}

/// A stereo device, a stream manager and an input signal.
struct Rig
{
    // The pointer arrays refer to the vectors of this same object, so a copied Rig would still
    // point at the buffers of its source. The buffers must also keep their size after this, since
    // a reallocation would leave the pointers dangling.
    explicit Rig(int channels = 2) : channels(channels)
    {
        streams.prepare(kBlock, 2, 0);
        for (auto& d : device)
            d.assign(kBlock, 0.0f);
        for (int c = 0; c < 2; ++c)
            devicePointers[c] = device[c].data();
        // Eight input channels exist whatever the rig's channel count is; the count decides how
        // many are filled and handed to the stage.
        for (int c = 0; c < 8; ++c) {
            input[c].assign(kBlock, 0.0f);
            in[c] = input[c].data();
        }
    }
    void setInput(float v)
    {
        for (int c = 0; c < channels; ++c)
            std::fill(input[c].begin(), input[c].end(), v);
    }
    /// One block through the stage; the send buses are emptied first.
    void run(K7SendAndOutput& stage, float** outputs = nullptr)
    {
        // There is no matching endBlock, so no fold-down runs. The tests can still read the device
        // vectors, because the left and right buffers of the main bus are the device's own.
        ASSERT_TRUE(streams.beginBlock(devicePointers, kBlock, 0));
        for (int s = 0; s < K7StreamManager::SendBuses; ++s) {
            // The stage adds to what a bus holds, so a previous block left in place would be
            // summed into the gains the tests read.
            float** bus = streams.bus(s, 0);
            for (int c = 0; c < 8; ++c)
                std::fill(bus[c], bus[c] + kBlock, 0.0f);
        }
        stage.process(in, kBlock, 0, channels, outputs);
    }
    float* send(int s, int c) { return streams.bus(s, 0)[c]; }

    int channels;
    K7StreamManager streams;
    std::vector<float> device[2];
    float* devicePointers[2];
    std::vector<float> input[8];
    float* in[8];
};

} // namespace

TEST(K7SendAndOutput, PanLawGivesThreeDecibelsMoreAtTheSide)
{
    // Left and right are the gains expected for an input of 1. The squares of the two sides add up
    // to 2 at full level: 1 + 1 at the centre, 2 + 0 at a side.
    struct Row { float pan; float level; float left; float right; };
    const Row rows[] = {
        {0.0f, 1.0f, kSqrt2, 0.0f}, {0.5f, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 0.0f, kSqrt2},
        {0.5f, 0.5f, 0.5f, 0.5f},   {0.0f, 0.25f, 0.25f * kSqrt2, 0.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "pan " << row.pan << " level " << row.level);
        Rig rig;
        K7SendAndOutput stage;
        stage.setParameter(K7SendAndOutput::OutputBus, busValue(1));
        stage.setParameter(K7SendAndOutput::Pan, row.pan);
        stage.setParameter(K7SendAndOutput::Level, row.level);
        stage.prepare(&rig.streams, 1.0f / kBlock, nullptr);
        rig.setInput(1.0f);
        rig.run(stage);
        // The first and last frame agree because prepare has already put the gains on their
        // targets, so no ramp runs in this block.
        for (int i : {0, kBlock - 1}) {
            EXPECT_NEAR(rig.device[0][i], row.left, 1e-4);
            EXPECT_NEAR(rig.device[1][i], row.right, 1e-4);
        }
        // The centre gain follows the level alone: with pan 0 and level 0.25 it is 0.25, while the
        // left side gets 0.3536.
        EXPECT_NEAR(stage.targetOutputGain(K7SendAndOutput::Centre), row.level, 1e-6);
    }
}

TEST(K7SendAndOutput, TargetGainsOfSendsAndOutputs)
{
    // Worked from the values below: a part's post-fader send is 0.8 x 0.5 x 0.5 = 0.2, and
    // pre-fader drops the level but keeps the part-level gain, giving 0.4. A part on Out 3 gets
    // 0.5 x 0.5 x 4 = 1, on Out 1 the master gain is left out (0.25), and on Patch just the level
    // remains (0.5).
    struct Row {
        const char* what;
        bool part, pre, sendOn, sendsEnabled, outputsEnabled, masterRendered;
        int bus;
        float send, output;
    };
    // level 0.5, send level 0.8, part-level gain 0.5, master gain 4; output
    // is the centre gain f.
    const Row rows[] = {
        {"patch, post-fader send", false, false, true, true, true, false, 3, 0.4f, 1.0f},
        {"patch, pre-fader send", false, true, true, true, true, false, 3, 0.8f, 1.0f},
        {"part, post-fader send", true, false, true, true, true, false, 3, 0.2f, 1.0f},
        {"part, pre-fader send", true, true, true, true, true, false, 3, 0.4f, 1.0f},
        {"send off", false, false, false, true, true, false, 3, 0.0f, 1.0f},
        {"sends disabled", true, false, true, false, true, false, 3, 0.0f, 1.0f},
        {"outputs disabled", false, false, true, true, false, false, 3, 0.4f, 0.0f},
        {"patch on None", false, false, true, true, true, false, 0, 0.4f, 0.5f},
        {"patch on Out 1", false, false, true, true, true, false, 1, 0.4f, 1.0f},
        {"patch on Out 1 under a Master aux patch", false, false, true, true, true, true, 1, 0.4f, 0.5f},
        {"patch on Out 2 under a Master aux patch", false, false, true, true, true, true, 2, 0.4f, 1.0f},
        {"part on Patch", true, false, true, true, true, false, 0, 0.2f, 0.5f},
        {"part on Out 1", true, false, true, true, true, false, 1, 0.2f, 0.25f},
        {"part on Out 1 under a Master aux patch", true, false, true, true, true, true, 1, 0.2f, 0.25f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Rig rig;
        // This must be set before prepare, which works out the targets. It matters to a patch on
        // Out 1, whose gain falls from 1.0 to 0.5, and not to one on Out 2.
        rig.streams.setMasterRendered(row.masterRendered);
        int32_t used = 0;
        K7SendAndOutput stage;
        stage.setParameter(K7SendAndOutput::Level, 0.5f);
        stage.setParameter(K7SendAndOutput::OutputBus, busValue(row.bus));
        stage.setParameter(K7SendAndOutput::PartLevelGain, 0.5f);
        stage.setParameter(K7SendAndOutput::MasterGain, 4.0f);
        stage.setParameter(K7SendAndOutput::SendsEnabled, row.sendsEnabled ? 1.0f : 0.0f);
        stage.setParameter(K7SendAndOutput::OutputsEnabled, row.outputsEnabled ? 1.0f : 0.0f);
        // Each send takes three consecutive parameters: on, pre-fader and level. Send 2 therefore
        // starts at offset 3, and its gains are read back with the zero-based index 1.
        stage.setParameter(K7SendAndOutput::Send1On + 3, row.sendOn ? 1.0f : 0.0f);     // send 2
        stage.setParameter(K7SendAndOutput::Send1On + 4, row.pre ? 1.0f : 0.0f);
        stage.setParameter(K7SendAndOutput::Send1On + 5, 0.8f);
        // The pointer decides the role: with a flag to write to, the stage acts as a part, and
        // with null as a patch.
        stage.prepare(&rig.streams, 1.0f / kBlock, row.part ? &used : nullptr);
        EXPECT_NEAR(stage.targetSendGain(1), row.send, 1e-6);
        // Send 1 was never switched on, so its target stays 0 whatever send 2 does.
        EXPECT_EQ(stage.targetSendGain(0), 0.0f);
        // At the centre the side gains equal the centre gain f.
        const float f = row.output;
        EXPECT_NEAR(stage.targetOutputGain(K7SendAndOutput::Centre), f, 1e-6);
        EXPECT_NEAR(stage.targetOutputGain(K7SendAndOutput::Left), f, 1e-6);
        // prepare makes every gain jump to its target.
        EXPECT_EQ(stage.currentSendGain(1), stage.targetSendGain(1));
        EXPECT_EQ(stage.currentOutputGain(K7SendAndOutput::Right), stage.targetOutputGain(K7SendAndOutput::Right));
    }
}

TEST(K7SendAndOutput, LevelChangeRampsWithinTheBlockAndSendsFollowTheFader)
{
    Rig rig;
    K7SendAndOutput stage;
    stage.setParameter(K7SendAndOutput::OutputBus, busValue(1));
    stage.setParameter(K7SendAndOutput::Send1On, 1.0f);
    stage.setParameter(K7SendAndOutput::Send1On + 2, 1.0f);
    stage.prepare(&rig.streams, 1.0f / kBlock, nullptr);
    rig.setInput(1.0f);
    rig.run(stage);
    EXPECT_EQ(rig.send(0, 0)[10], 1.0f);

    stage.setParameter(K7SendAndOutput::Level, 0.0f);
    rig.run(stage);
    for (int i = 0; i < kBlock; ++i) {
        // Frame 0 still has the old gain of 1 and the last frame has 1/64. Zero is reached after
        // the last frame, so it shows in the current gains and not in the samples.
        const float g = 1.0f - float(i) / kBlock;
        ASSERT_NEAR(rig.device[0][i], g, 1e-5) << i;
        ASSERT_NEAR(rig.send(0, 1)[i], g, 1e-5) << i; // a post-fader send follows the level
    }
    EXPECT_EQ(stage.currentOutputGain(K7SendAndOutput::Left), 0.0f);
    EXPECT_EQ(stage.currentSendGain(0), 0.0f);
}

TEST(K7SendAndOutput, SendSwitchedOffRampsToZeroThenStopsMixing)
{
    Rig rig;
    K7SendAndOutput stage; // a patch on "None": no output at all
    // Send 4 starts at 3 x 3 = 9, so its level is at offset 11.
    stage.setParameter(K7SendAndOutput::Send1On + 9, 1.0f); // send 4
    stage.setParameter(K7SendAndOutput::Send1On + 11, 1.0f);
    stage.prepare(&rig.streams, 1.0f / kBlock, nullptr);
    rig.setInput(1.0f);
    rig.run(stage);
    EXPECT_EQ(rig.send(3, 0)[0], 1.0f);
    EXPECT_EQ(rig.device[0][0], 0.0f);

    stage.setParameter(K7SendAndOutput::Send1On + 9, 0.0f);
    rig.run(stage);
    // Switching off moves the target and does not cut the sound: the gain is 1 at frame 0, 0.5 at
    // frame 32 and 1/64 at frame 63.
    EXPECT_EQ(rig.send(3, 0)[0], 1.0f);
    EXPECT_NEAR(rig.send(3, 0)[kBlock / 2], 0.5f, 1e-5);
    EXPECT_NEAR(rig.send(3, 1)[kBlock - 1], 1.0f / kBlock, 1e-5);
    EXPECT_EQ(stage.currentSendGain(3), 0.0f);

    // Nothing is mixed any more: a NaN input leaves the bus untouched.
    rig.setInput(std::numeric_limits<float>::quiet_NaN());
    // A gain of zero would not be enough to pass, since NaN times zero is NaN. The bus stays at 0
    // because the stage skips a send whose gain has come to rest at zero.
    rig.run(stage);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBlock; ++i)
            ASSERT_EQ(rig.send(3, c)[i], 0.0f);
}

TEST(K7SendAndOutput, SlowRampsSnapOnceWithinATenThousandth)
{
    Rig rig;
    K7SendAndOutput stage;
    stage.setParameter(K7SendAndOutput::Send1On, 1.0f);
    stage.setParameter(K7SendAndOutput::Send1On + 2, 1.0f);
    stage.setParameter(K7SendAndOutput::OutputBus, busValue(1));
    // A ramp factor of 1/1024 on blocks of 64: each block closes 1/16 of the gap.
    stage.prepare(&rig.streams, 1.0f / 1024.0f, nullptr);
    // With the level also halved, the post-fader send heads for 0.5 x 0.5 = 0.25, a gap of 0.75.
    // The first block brings it from 1 to 0.953125.
    stage.setParameter(K7SendAndOutput::Send1On + 2, 0.5f);
    stage.setParameter(K7SendAndOutput::Level, 0.5f);
    rig.setInput(1.0f);
    int blocks = 0;
    float previous = stage.currentSendGain(0);
    // The exact comparison works because the snap assigns the target itself. The limit of 1000
    // blocks ends the loop if the gain never gets there.
    while (stage.currentSendGain(0) != 0.25f && blocks < 1000) {
        rig.run(stage);
        ++blocks;
        // Every block starts where the last one ended.
        ASSERT_NEAR(rig.send(0, 0)[0], previous, 1e-6);
        const float now = stage.currentSendGain(0);
        // Between blocks the gain is either on the target or at least the snap distance away; a
        // value resting in between would mean that the snap was missed.
        ASSERT_TRUE(now == 0.25f || std::fabs(now - 0.25f) >= K7SendAndOutput::SnapDistance) << now;
        ASSERT_LT(now, previous);
        previous = now;
    }
    EXPECT_EQ(stage.currentSendGain(0), 0.25f);
    // The output gain has the smaller gap, 0.5, and closes it after about 132 blocks, so it has
    // already snapped when the send arrives.
    EXPECT_EQ(stage.currentOutputGain(K7SendAndOutput::Centre), 0.5f);
    // ln(0.75 / 0.0001) / -ln(15/16): about 138 blocks.
    EXPECT_NEAR(blocks, 138, 3);
    // One more block starts and ends on the snapped gains, so even its last frame carries the
    // target.
    rig.run(stage);
    EXPECT_EQ(rig.send(0, 1)[kBlock - 1], 0.25f);
    EXPECT_NEAR(rig.device[1][kBlock - 1], 0.5f, 1e-6);
}

TEST(K7SendAndOutput, BusChangeMakesTheOutputGainsJump)
{
    Rig rig;
    K7SendAndOutput stage;
    stage.setParameter(K7SendAndOutput::OutputBus, busValue(1));
    stage.prepare(&rig.streams, 1.0f / kBlock, nullptr);
    rig.setInput(1.0f);
    rig.run(stage);
    // Level and bus change before the same block. The level alone would ramp from 1 and leave
    // frame 0 at 1.0; the bus change makes that frame 0.5 already.
    stage.setParameter(K7SendAndOutput::Level, 0.5f);
    stage.setParameter(K7SendAndOutput::OutputBus, busValue(2)); // Out 2 shares the main bus here
    rig.run(stage);
    EXPECT_NEAR(rig.device[0][0], 0.5f, 1e-6);
    EXPECT_NEAR(rig.device[1][kBlock - 1], 0.5f, 1e-6);

    // A "Master" aux-effect patch stays on its bus.
    stage.fixOutputToMain();
    stage.setParameter(K7SendAndOutput::OutputBus, busValue(1));
    // Once fixed, the stage ignores the request for Out 1 and reports step 0. For a patch that
    // step means no output of its own, so the device stays silent.
    EXPECT_EQ(stage.outputBusStep(), 0);
    rig.run(stage);
    EXPECT_EQ(rig.device[0][0], 0.0f);
}

TEST(K7SendAndOutput, PartOnPatchWritesIntoItsPatchAndSaysSo)
{
    // Six input channels reach the stage although the device has two, since the mix goes to the
    // patch's buffers.
    Rig rig(6);
    int32_t used = 0;
    K7SendAndOutput stage;
    stage.setParameter(K7SendAndOutput::Pan, 0.0f);
    // The output bus is left at its default, step 0, which means "Patch" for a part.
    stage.prepare(&rig.streams, 1.0f / kBlock, &used);
    std::vector<float> patch[6];
    float* patchBuffers[6];
    for (int c = 0; c < 6; ++c) {
        patch[c].assign(kBlock, 0.0f);
        patchBuffers[c] = patch[c].data();
    }
    rig.setInput(1.0f);
    rig.run(stage, patchBuffers);
    EXPECT_EQ(used, 1);
    // L, R, Ls, Rs, C, LFE: left gain on 0 and 2, right on 1 and 3, centre on 4 and 5.
    const float expected[6] = {kSqrt2, 0.0f, kSqrt2, 0.0f, 1.0f, 1.0f};
    for (int c = 0; c < 6; ++c)
        EXPECT_NEAR(patch[c][5], expected[c], 1e-5) << c;
    // The signal went into the patch's buffers instead of the device, not in addition to it.
    EXPECT_EQ(rig.device[0][5], 0.0f);

    // Without buffers of its patch: the stream manager's main output.
    used = 0;
    // The flag was reset to 0 above, so finding 1 again proves that this second stage wrote it.
    // Pan and level keep their defaults, centre and full, and the input of 0.25 arrives unchanged.
    Rig stereo;
    K7SendAndOutput part;
    part.prepare(&stereo.streams, 1.0f / kBlock, &used);
    stereo.setInput(0.25f);
    stereo.run(part);
    EXPECT_EQ(used, 1);
    EXPECT_NEAR(stereo.device[0][0], 0.25f, 1e-6);
}
