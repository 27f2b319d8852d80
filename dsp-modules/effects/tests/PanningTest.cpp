// The channel-handling modules: router, pan trim, stereo width, the two
// surround panners, downmix and the surround tester. Pan laws and downmix
// matrices are checked as tables of channel gains.
#include "EffectSignals.h"

#include "K7Engine/K7Surround.h"
#include "K7Engine/ParameterDescriptor.h"
#include "panning/ChannelRouter.h"
#include "panning/PanningParameterTypes.h"
#include "panning/StereoSurroundPan.h"
#include "panning/StereoWidth.h"
#include "panning/SurroundDownmix.h"
#include "panning/SurroundPan.h"
#include "panning/SurroundTester.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <vector>

namespace panningtest {

using effecttest::crossingRate;
using effecttest::EffectRig;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;
using S = K7Surround;

// Selects bits 20 to 23 of the flag word, so the comparisons below ignore the rest of it. In the
// tables, 0x200000 (bit 21 alone) is expected when the centre is the only extra channel left, and
// 0x700000 when surrounds, centre and LFE all remain.
constexpr unsigned kPresence = 0xf00000u;

// The engine's eight channels of one block.
struct Channels
{
    explicit Channels(int frames) : data(S::MaxChannels, std::vector<float>(std::size_t(frames), 0.0f)) {}
    float** pointers()
    {
        // The pointers are taken again on every call because a copied Channels also copies p,
        // which could still point into the source object's buffers.
        for (int c = 0; c < S::MaxChannels; ++c)
            p[c] = data[std::size_t(c)].data();
        return p;
    }
    float& at(int c, int i) { return data[std::size_t(c)][std::size_t(i)]; }
    std::vector<std::vector<float>> data;
    float* p[S::MaxChannels] = {};
};

// Settings as (parameter index, normalised value).
using Settings = std::vector<std::pair<int, float>>;

// Settings are applied in list order, so a later entry for the same index would win over an
// earlier one.
void applySettings(qvDSP& m, const Settings& settings)
{
    for (const auto& s : settings)
        m.setParameter(s.first, s.second);
}

// The gain from every input channel to every output channel (first six),
// measured by feeding one channel at a time at 1 into a prepared module.
using Matrix = std::vector<std::vector<float>>; // [output][input]

// Works one column at a time: with a single input at 1 and the others at 0, the value on each
// output is the gain from that input. This describes the module fully only if it mixes linearly
// and without memory.
Matrix measureMatrix(const char* type, const Settings& settings, unsigned flags = 0)
{
    Matrix m(6, std::vector<float>(6, 0.0f));
    for (int input = 0; input < 6; ++input) {
        // A new rig for each input keeps gains and state left by the previous column out of this
        // one.
        EffectRig rig(type);
        applySettings(rig.module(), settings);
        // Preparing after the settings matters because only eight frames are rendered; a gain
        // still moving to its target would be read on the way there.
        rig.module().setStreamInfo(&rig.info()); // prepared with the settings
        const int frames = 8;
        Channels ch(frames);
        for (int i = 0; i < frames; ++i)
            ch.at(input, i) = 1.0f;
        // process() writes to the flag word, so each input starts from its own copy of the
        // caller's flags.
        unsigned f = flags;
        rig.module().process(ch.pointers(), ch.pointers(), frames, &f, 0);
        // The last frame is read, which gives the module the whole block to settle. Since
        // processing is in place, the input channel's own buffer now holds output as well.
        for (int o = 0; o < 6; ++o)
            m[std::size_t(o)][std::size_t(input)] = ch.at(o, frames - 1);
    }
    return m;
}

// Loops over the size of the expected matrix, so the actual one must be at least as large;
// measureMatrix() always gives 6 x 6. EXPECT rather than ASSERT lets one run report every wrong
// gain of a row.
void expectMatrix(const Matrix& actual, const Matrix& expected, float tolerance, const char* what)
{
    for (std::size_t o = 0; o < expected.size(); ++o) {
        for (std::size_t i = 0; i < expected[o].size(); ++i)
            EXPECT_NEAR(actual[o][i], expected[o][i], tolerance) << what << ": output " << o << " from " << i;
    }
}

// ---------------------------------------------------------------------------
// ChannelRouter

float routerStep(int source) { return float(source) / 6.0f; }

// Source values are sixths: 0 switches an output off and 1/6 picks input channel 0, so
// routerStep(2) = 2/6 on OutL brings channel 1 to the left output. The samples and the layout bits
// are checked separately, as a stereo stream still has its upper buffers copied but reports no
// bits for them.
TEST(ChannelRouter, RoutesLayoutBitsAndSilence)
{
    struct Row
    {
        const char* what;
        Settings settings;
        unsigned flagsIn;
        std::vector<int> sourceOf; // per output: input channel, or -1 for silence
        unsigned presenceOut;
    };
    // An output's layout bit follows its source, not its position. Left sent to the centre raises
    // 0x200000 although the stream came in with 0, while switching every output off clears even an
    // incoming 0xf00000.
    const Row rows[] = {
        {"defaults copy every channel to itself", {}, 0x700000u, {0, 1, 2, 3, 4, 5}, 0x700000u},
        {"stereo stream keeps no surround bits", {}, 0u, {0, 1, 2, 3, 4, 5}, 0u},
        {"left and right exchanged", {{ChannelRouter::OutL, routerStep(2)}, {ChannelRouter::OutR, routerStep(1)}},
         0u, {1, 0, 2, 3, 4, 5}, 0u},
        {"left into the centre of a stereo stream", {{ChannelRouter::OutC, routerStep(1)}}, 0u,
         {0, 1, 2, 3, 0, 5}, 0x200000u},
        {"all off",
         {{0, 0.0f}, {1, 0.0f}, {2, 0.0f}, {3, 0.0f}, {4, 0.0f}, {5, 0.0f}}, 0xf00000u,
         {-1, -1, -1, -1, -1, -1}, 0u},
    };
    for (const Row& row : rows) {
        EffectRig rig("ChannelRouter");
        applySettings(rig.module(), row.settings);
        const int frames = 16;
        Channels ch(frames);
        // Each channel gets its own range of values and each frame its own step, so a wrong source
        // or a shifted frame cannot match by chance: channel 2 at frame 5 holds 3.005, and no
        // channel reaches the next one's range.
        for (int c = 0; c < 6; ++c) {
            for (int i = 0; i < frames; ++i)
                ch.at(c, i) = float(c + 1) + 0.001f * float(i);
        }
        // The input has to be kept, since the call below overwrites it. Exchanging left and right
        // in place would go wrong if the router wrote one output before it had read the other's
        // source.
        const Channels before = ch;
        unsigned f = row.flagsIn;
        rig.module().process(ch.pointers(), ch.pointers(), frames, &f, 0); // in place
        EXPECT_EQ(f & kPresence, row.presenceOut) << row.what;
        for (int o = 0; o < 6; ++o) {
            const int s = row.sourceOf[std::size_t(o)];
            for (int i = 0; i < frames; ++i) {
                const float expected = s < 0 ? 0.0f : before.data[std::size_t(s)][std::size_t(i)];
                // Equality is exact because routing copies samples without any gain. ASSERT leaves
                // the whole test at the first mismatch, so later rows are then not run.
                ASSERT_EQ(ch.at(o, i), expected) << row.what << " output " << o;
            }
        }
    }
}

// The output buffers are filled with 7 as a marker. The very first silent block must raise
// OutputSilent, with no tail, and the marker must survive, so a caller has to rely on the flag and
// not on the buffer being zeroed.
TEST(ChannelRouter, SilentInputIsFlaggedAtOnceAndLeftAlone)
{
    EffectRig rig("ChannelRouter");
    Channels in(4), out(4);
    for (auto& c : out.data)
        std::fill(c.begin(), c.end(), 7.0f);
    unsigned f = InputSilent | 0x700000u;
    rig.module().process(in.pointers(), out.pointers(), 4, &f, 0);
    EXPECT_TRUE(f & OutputSilent);
    EXPECT_EQ(out.at(S::C, 3), 7.0f);
}

// ---------------------------------------------------------------------------
// StereoPanTrim: the 2 x 2 matrix (rows out L, out R; columns in L, in R).

TEST(StereoPanTrim, GainsFollowLevelPanAndPhase)
{
    struct Row
    {
        const char* what;
        Settings settings;
        float gains[2][2];
    };
    // Parameters are given by raw index, so reordering them in the module breaks this table. The
    // top of the level range is expected to be exactly 4, not 10^(12/20) = 3.98, which the 1e-6
    // tolerance would reject. In the last row the right input moves wholly to the left output and
    // is negated there, giving -1 in the top right cell.
    const Row rows[] = {
        {"defaults pass through", {}, {{1, 0}, {0, 1}}},
        {"left pan 50 % feeds both outputs at 0.5", {{1, 0.5f}}, {{0.5f, 0}, {0.5f, 1}}},
        {"a minus phase negates that path only", {{1, 0.5f}, {3, 1.0f}}, {{0.5f, 0}, {-0.5f, 1}}},
        {"right level +12 dB", {{4, 1.0f}}, {{1, 0}, {0, 4}}},
        {"right level -Inf", {{4, 0.0f}}, {{1, 0}, {0, 0}}},
        {"right pan hard left, phase minus", {{5, 0.0f}, {6, 1.0f}}, {{1, -1}, {0, 0}}},
    };
    for (const Row& row : rows) {
        // The helper measures six by six channels, but only the top left 2 x 2 corner is compared.
        const Matrix m = measureMatrix("StereoPanTrim", row.settings);
        for (int o = 0; o < 2; ++o) {
            for (int i = 0; i < 2; ++i)
                EXPECT_NEAR(m[std::size_t(o)][std::size_t(i)], row.gains[o][i], 1e-6f) << row.what;
        }
    }
}

// ---------------------------------------------------------------------------
// StereoWidth

effecttest::Stereo widthInput(int frames)
{
    effecttest::Stereo s = effecttest::noise(frames, 0.5f, 31);
    return s;
}

TEST(StereoWidth, DefaultsPassAndWidthZeroGivesMono)
{
    const int frames = 4096;
    // Rendering overwrites its buffer, so each part below works on a copy and compares it with
    // this untouched signal.
    const effecttest::Stereo input = widthInput(frames);
    {
        EffectRig rig("StereoWidth");
        effecttest::Stereo s = input;
        rig.render(s, 256);
        for (int i = 0; i < frames; ++i) {
            ASSERT_NEAR(s.left[std::size_t(i)], input.left[std::size_t(i)], 1e-5f) << i;
            ASSERT_NEAR(s.right[std::size_t(i)], input.right[std::size_t(i)], 1e-5f) << i;
        }
    }
    {
        EffectRig rig("StereoWidth");
        rig.module().setParameter(StereoWidth::Width, 0.0f);
        // The comparison starts at frame 0, so the width must already be at 0 before the first
        // sample; preparing again after the change sees to that.
        rig.module().setStreamInfo(&rig.info());
        effecttest::Stereo s = input;
        rig.render(s, 256);
        for (int i = 0; i < frames; ++i) {
            // Width 0 leaves the average of both sides: inputs of 0.4 and 0.2 give 0.3 on each
            // output.
            const float mono = 0.5f * (input.left[std::size_t(i)] + input.right[std::size_t(i)]);
            ASSERT_NEAR(s.left[std::size_t(i)], mono, 1e-5f) << i;
            ASSERT_NEAR(s.right[std::size_t(i)], mono, 1e-5f) << i;
        }
    }
}

// Checks targets and descriptors without rendering any audio, so they must follow setParameter()
// at once and not wait for the next block.
TEST(StereoWidth, CombDelayPhaseSectionsAndDisplayTypes)
{
    for (float rate : {44100.0f, 48000.0f}) {
        EffectRig rig("StereoWidth", rate);
        auto& w = dynamic_cast<StereoWidth&>(rig.module());
        w.setParameter(StereoWidth::Mode, 0.5f); // Comb, Delay still 0
        // With Delay at 0 the target is 2 at both rates, so this lower end does not scale with the
        // sample rate.
        EXPECT_EQ(w.delayTarget(), 2.0f) << rate;
    }
    EffectRig rig("StereoWidth");
    auto& w = dynamic_cast<StereoWidth&>(rig.module());
    // The display type of Low and High depends on the current Mode, so the descriptor is fetched
    // again after each change; one read before the change would not show the new type.
    EXPECT_EQ(w.getParameterDescriptor(StereoWidth::Low)->type, &panWidthType);
    w.setParameter(StereoWidth::Mode, 1.0f); // Phase
    EXPECT_EQ(w.getParameterDescriptor(StereoWidth::Low)->type, &panAllpassLowType);
    EXPECT_EQ(w.getParameterDescriptor(StereoWidth::High)->type, &panAllpassType);
    // Mid at its top takes the entries with second index 1 to -0.999 for both first indices, while
    // entry (0, 0) has to stay above that value.
    w.setParameter(StereoWidth::Mid, 1.0f);
    EXPECT_EQ(w.allpassTarget(0, 1), -0.999f);
    EXPECT_EQ(w.allpassTarget(1, 1), -0.999f);
    EXPECT_GT(w.allpassTarget(0, 0), -0.999f);
    char text[qvParameterType::TextSize];
    panAllpassType.formatWithUnit(text, 1.0f);
    // The whole string is compared, including the leading space.
    EXPECT_STREQ(text, " Off");
}

// Mode and modeInUse() differ for a while: the parameter changes at once, the mode being played
// only after the output has faded. The loop records the lowest level up to and including the block
// in which the switch shows.
TEST(StereoWidth, AModeChangeFadesOutBeforeTheSwitch)
{
    EffectRig rig("StereoWidth");
    auto& w = dynamic_cast<StereoWidth&>(rig.module());
    const int block = 64;
    effecttest::Stereo s(block);
    // Refills the block on each call because processing overwrites it, and answers the magnitude
    // of its last left sample. A constant input makes that single sample a direct reading of the
    // fade gain.
    auto run = [&] {
        for (int i = 0; i < block; ++i)
            s.left[std::size_t(i)] = s.right[std::size_t(i)] = 0.5f;
        rig.process(s, 0, block, 0);
        return std::fabs(s.left[block - 1]);
    };
    run();
    w.setParameter(StereoWidth::Mode, 0.5f);
    float quietest = 1.0f;
    int blocks = 0;
    // The limit of 1000 blocks ends the loop if the switch never comes; the ASSERT after it then
    // fails instead of the test hanging.
    while (w.modeInUse() != StereoWidth::Comb && blocks < 1000) {
        quietest = std::min(quietest, run());
        ++blocks;
    }
    ASSERT_EQ(w.modeInUse(), StereoWidth::Comb);
    // The bound works out at 0.011, about 2 % of the 0.5 input, or some 33 dB down.
    EXPECT_LT(quietest, 0.011f * 0.5f * 2.0f);
    // 200 blocks of 64 are 12800 frames, about 0.27 s at 48 kHz, which leaves time for the
    // fade-in.
    for (int b = 0; b < 200; ++b)
        run();
    EXPECT_GT(run(), 0.1f); // faded in again
}

// ---------------------------------------------------------------------------
// Surround panners: the designed gains (plus 1e-15 per gain).

const float* pannerGains(EffectRig& rig)
{
    // The cast to a reference throws std::bad_cast if the rig holds a module that is not a
    // SurroundPanner, so a wrong type name cannot pass unnoticed.
    return dynamic_cast<SurroundPanner&>(rig.module()).gains();
}

float percentValue(float percent) { return percent / 100.0f; }
// Maps -100 ... +100 % to 0 ... 1: -100 gives 0, 0 gives 0.5 and +20 gives 120 / 200 = 0.6.
float biPercentValue(float percent) { return (percent + 100.0f) / 200.0f; }

// Reads the gains straight after preparing, without processing a block, so the table checks the
// pan law apart from the mixing. The test after it covers the audio path.
TEST(StereoSurroundPan, PlacementTable)
{
    using P = StereoSurroundPan;
    // The base for most rows: at full input width and fully to the front, each image sits on
    // exactly one speaker, so any further setting shows as a clear move away from 1 and 0.
    const Settings wideFront = {{P::InputWidth, 1.0f}, {P::FrontRear, biPercentValue(100)}};
    // Gains 0 to 4 belong to the left image, 5 to 9 to the right image and 10 to the LFE. In the
    // rotated row, index 4 is left to C, and index 8 is 5 + 3, right to Rs.
    struct Row
    {
        const char* what;
        Settings settings;
        // Left image and right image in engine order L, R, Ls, Rs, C, then LFE.
        float gains[11];
    };
    const auto with = [&](Settings extra) {
        Settings s = wideFront;
        s.insert(s.end(), extra.begin(), extra.end());
        return s;
    };
    // The speakers are a fifth of a turn apart, so +20 % rotation moves an image exactly one place
    // and the gains remain whole. Other angles would share an image between speakers and need
    // fractional values here.
    const Row rows[] = {
        {"front: left to left, right to right", wideFront, {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"rear: to the surround pair",
         {{P::InputWidth, 1.0f}, {P::FrontRear, biPercentValue(-100)}},
         {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0}},
        {"rotated a fifth: left to centre, right to right surround", with({{P::Rotate, biPercentValue(20)}}),
         {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}},
        {"rear order RL exchanges the surround pair",
         {{P::InputWidth, 1.0f}, {P::FrontRear, biPercentValue(-100)}, {P::RearOrder, 1.0f}},
         {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}},
        {"divergence 0 spreads evenly", with({{P::Divergence, 0.0f}}),
         {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0}},
        {"LFE at 0 dB takes half the sum", with({{P::LFELevel, 0.5f}}), {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0.5f}},
    };
    for (const Row& row : rows) {
        EffectRig rig("StereoSurroundPan");
        applySettings(rig.module(), row.settings);
        rig.module().setStreamInfo(&rig.info());
        const float* g = pannerGains(rig);
        for (int k = 0; k < 11; ++k)
            EXPECT_NEAR(g[k], row.gains[k], 1e-5f) << row.what << " gain " << k;
    }
}

TEST(StereoSurroundPan, MixesImagesIntoTheFiveOneField)
{
    using P = StereoSurroundPan;
    // Only the L and R columns are panned. The LFE row adds 0.5 of each to the incoming LFE, which
    // itself passes at 1.
    const Matrix m = measureMatrix("StereoSurroundPan",
                                   {{P::InputWidth, 1.0f}, {P::FrontRear, biPercentValue(100)}, {P::LFELevel, 0.5f}});
    // Outputs (rows) from inputs (columns) L, R, Ls, Rs, C, LFE: the images,
    // the surround and centre inputs passed through, the LFE with half the sum.
    const Matrix expected = {
        {1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0},
        {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0}, {0.5f, 0.5f, 0, 0, 0, 1},
    };
    expectMatrix(m, expected, 1e-5f, "StereoSurroundPan");
}

// Unlike the stereo panner, all five main inputs are placed here, while the LFE input goes to the
// LFE output alone in every row, even with the field rotated or spread.
TEST(SurroundPan, MatrixTable)
{
    using P = SurroundPan;
    struct Row
    {
        const char* what;
        Settings settings;
        Matrix expected; // outputs L, R, Ls, Rs, C, LFE from the same inputs
    };
    // A fifth: with no divergence each input is shared equally among the five main speakers, and
    // their gains add up to 1.
    const float q = 0.2f;
    // Read a column to see where one input goes. For the rotated field, column 0 (L) has its 1 in
    // row 4 (C), and column 4 (C) has its 1 in row 1 (R).
    const Row rows[] = {
        {"defaults pass the five channels",
         {},
         {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0},
          {0, 0, 0, 0, 0, 1}}},
        {"rotate +20 moves each channel one place clockwise",
         {{P::Rotate, biPercentValue(20)}},
         // L->C, C->R, R->Rs, Rs->Ls, Ls->L
         {{0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, 1, 0, 0}, {0, 1, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0},
          {0, 0, 0, 0, 0, 1}}},
        {"LRC mix 0 sends left and right into the centre at half",
         {{P::LRCmix, 0.0f}},
         {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0.5f, 0.5f, 0, 0, 1, 0},
          {0, 0, 0, 0, 0, 1}}},
        {"master divergence 0 spreads everything at 0.2",
         {{P::MasterDivergence, 0.0f}},
         {{q, q, q, q, q, 0}, {q, q, q, q, q, 0}, {q, q, q, q, q, 0}, {q, q, q, q, q, 0}, {q, q, q, q, q, 0},
          {0, 0, 0, 0, 0, 1}}},
        {"centre level 0 folds the centre into left and right at -3 dB",
         {{P::Center, 0.0f}},
         {{1, 0, 0, 0, 0.7071f, 0}, {0, 1, 0, 0, 0.7071f, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0},
          {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1}}},
        {"LFE level 0 dB adds half of left and right",
         {{P::LFELevel, 0.5f}},
         {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 1, 0},
          {0.5f, 0.5f, 0, 0, 0, 1}}},
    };
    for (const Row& row : rows)
        expectMatrix(measureMatrix("SurroundPan", row.settings), row.expected, 2e-3f, row.what);
}

TEST(SurroundPan, SetsTheFiveOneBitsAndKeepsTimeThroughSilence)
{
    EffectRig rig("SurroundPan");
    auto& panner = dynamic_cast<SurroundPanner&>(rig.module());
    // 0.00145 x 48000 = 69.6, cut to whole frames.
    EXPECT_EQ(panner.updatePeriod(), 69); // 1.45 ms at 48 kHz
    Channels ch(64);
    // The stream enters with no layout bits, so the 0x700000 expected below must come from the
    // panner itself.
    unsigned f = 0;
    rig.module().process(ch.pointers(), ch.pointers(), 64, &f, 0);
    EXPECT_EQ(f & kPresence, 0x700000u);
    // Auto rotation at 1 Hz: silence moves the field on as sound would.
    rig.module().setParameter(SurroundPan::Auto, 1.0f);
    // The flags are copied for each block, since process() may change them and InputSilent must be
    // present again in the next one.
    auto rotateFor = [&](int blocks, unsigned flags) {
        for (int b = 0; b < blocks; ++b) {
            unsigned g = flags;
            rig.module().process(ch.pointers(), ch.pointers(), 64, &g, 0);
        }
    };
    // 300 blocks of 64 frames are 0.4 s, or 0.4 of a turn at 1 Hz. If rotation stopped during
    // silence, the field would still be near its start and the gain would differ from the twin's.
    rotateFor(300, InputSilent); // tail, then silence
    // One block without InputSilent makes the panner run normally again, so that the gains read
    // next reflect the position reached during silence.
    rotateFor(1, 0);
    const float afterSilence = panner.gains()[0];
    EffectRig twin("SurroundPan");
    twin.module().setParameter(SurroundPan::Auto, 1.0f);
    Channels tc(64);
    unsigned g0 = 0;
    twin.module().process(tc.pointers(), tc.pointers(), 64, &g0, 0);
    // The twin has rotated for 302 blocks against 301 here, as it had Auto on from its first
    // block. The 64 extra frames are about 0.0013 of a turn, well within the 0.05 tolerance.
    for (int b = 0; b < 301; ++b) {
        unsigned g = 0;
        twin.module().process(tc.pointers(), tc.pointers(), 64, &g, 0);
    }
    EXPECT_NEAR(afterSilence, dynamic_cast<SurroundPanner&>(twin.module()).gains()[0], 0.05f);
}

// ---------------------------------------------------------------------------
// SurroundDownmix

TEST(SurroundDownmix, FoldDownTable)
{
    struct Row
    {
        const char* what;
        Settings settings;
        Matrix expected;
        unsigned presenceOut;
    };
    // The same c and e appear whether a channel is folded or kept, so they are the channels' own
    // default levels: 0.708 squared is 0.501, about -6 dB, and 0.316 squared is 0.0999, about -20
    // dB.
    const float c = 0.708f * 0.708f, e = 0.316f * 0.316f;
    // Front width scales the difference of left and right around their average: 0.5 (L + R) + w x
    // 0.5 (L - R), which is 1.5 L - 0.5 R at w = 2 and the plain average at w = 0. A folded
    // channel loses its layout bit; with only the centre kept, 0x200000 remains.
    const Row rows[] = {
        {"defaults fold everything into left and right",
         {},
         {{1, 0, 1, 0, c, e}, {0, 1, 0, 1, c, e}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
          {0, 0, 0, 0, 0, 0}},
         0u},
        {"nothing folded keeps the channels at their levels",
         {{SurroundDownmix::DownmixLsRs, 0.0f}, {SurroundDownmix::DownmixC, 0.0f}, {SurroundDownmix::DownmixLFE, 0.0f}},
         {{1, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, c, 0},
          {0, 0, 0, 0, 0, e}},
         0x700000u},
        {"front width 0 % gives each side the average",
         {{SurroundDownmix::WidthLR, 0.0f}},
         {{0.5f, 0.5f, 1, 0, c, e}, {0.5f, 0.5f, 0, 1, c, e}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
          {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
         0u},
        {"front width 200 % gives 1.5 L - 0.5 R",
         {{SurroundDownmix::WidthLR, 1.0f}},
         {{1.5f, -0.5f, 1, 0, c, e}, {-0.5f, 1.5f, 0, 1, c, e}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
          {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
         0u},
        {"output +20 dB scales every path",
         {{SurroundDownmix::Output, 1.0f}, {SurroundDownmix::DownmixC, 0.0f}},
         {{10, 0, 10, 0, 0, 10 * e}, {0, 10, 0, 10, 0, 10 * e}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0},
          {0, 0, 0, 0, 10 * c, 0}, {0, 0, 0, 0, 0, 0}},
         0x200000u},
    };
    for (const Row& row : rows) {
        expectMatrix(measureMatrix("SurroundDownmix", row.settings, 0x700000u), row.expected, 2e-3f, row.what);
        // measureMatrix() does not return the flags, so a second rig with the same settings runs
        // one block just for them.
        EffectRig rig("SurroundDownmix");
        applySettings(rig.module(), row.settings);
        rig.module().setStreamInfo(&rig.info());
        Channels ch(8);
        unsigned f = 0x700000u;
        rig.module().process(ch.pointers(), ch.pointers(), 8, &f, 0);
        EXPECT_EQ(f & kPresence, row.presenceOut) << row.what;
    }
}

// ---------------------------------------------------------------------------
// SurroundTester

TEST(SurroundTester, StepsThroughTheChannelsOncePerSecondThenRests)
{
    const float rate = 44100.0f;
    // The rig is prepared for the full 4410 frames that each call below passes.
    EffectRig rig("SurroundTester", rate, 4410);
    auto& tester = dynamic_cast<SurroundTester&>(rig.module());
    const int block = 4410; // ten blocks per second
    Channels ch(block);
    int blocks = 0;
    for (int second = 0; second < 10; ++second) {
        // The counter passes 44100 frames in the block that takes it to
        // 44100 + 4410: step changes at the 11th block of each second.
        for (int b = 0; b < 10; ++b) {
            // Clearing the buffers first means that a non-zero sample found later was written by
            // this very call.
            for (auto& c : ch.data)
                std::fill(c.begin(), c.end(), 0.0f);
            // Both silence flags are raised on entry: the tester makes its own sound, so it must
            // clear OutputSilent even for a silent input, and in the silent step as well.
            unsigned f = InputSilent | OutputSilent;
            rig.module().process(ch.pointers(), ch.pointers(), block, &f, 0);
            ++blocks;
            EXPECT_FALSE(f & OutputSilent);
            EXPECT_EQ(f & kPresence, kPresence);
            const int step = tester.step();
            // The sixth block is used because the step changes in the first block of a second; by
            // then the whole block belongs to one step.
            if (b == 5 && step < 8) {
                // The step number is also the channel number, and each channel has its own pitch:
                // 250 Hz for step 0, 2000 Hz for step 7. The 30 Hz tolerance is far below the 250
                // Hz spacing, so neighbouring steps cannot be confused.
                EXPECT_NEAR(crossingRate(ch.data[std::size_t(step)].data(), int(ch.data[std::size_t(step)].size()), rate), 250.0 * (step + 1), 30.0)
                    << "step " << step;
                for (int other = 0; other < S::MaxChannels; ++other) {
                    if (other != step) {
                        EXPECT_EQ(ch.at(other, 100), 0.0f) << step << " on " << other;
                    }
                }
            }
            // Step 8 has no channel and is the rest before the cycle starts over, so the tenth
            // second plays step 0 again.
            if (b == 5 && step == 8) {
                for (int c = 0; c < S::MaxChannels; ++c)
                    EXPECT_EQ(ch.at(c, 100), 0.0f) << "silent second, channel " << c;
            }
        }
    }
    // 100 blocks: the steps changed in blocks 11, 21, ... 91: nine changes,
    // 9 becomes 0 again.
    EXPECT_EQ(tester.step(), 0);
}

} // namespace panningtest
