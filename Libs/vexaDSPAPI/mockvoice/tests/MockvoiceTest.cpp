// The Mockvoice plug-in file as the program's loader meets it, its two test
// instruments on the contract of every DSP type, and their sound: RectDSP's
// noise sequence, TestDSP's pitch measured at several stream rates, its
// notes and the level state both share, changed by the program while the
// audio thread plays.
#include "vexaPluginTest/PluginRig.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using varnel::test::PluginRig;

const QStringList kMockvoiceTypes = {"RectDSP", "TestDSP"};

/// Two output channels of one block, filled with a value nothing writes.
struct Block
{
    static constexpr float kUntouched = 5.0f;

    explicit Block(int frames) : left(size_t(frames), kUntouched), right(size_t(frames), kUntouched) {}
    void render(vexaDSP* dsp)
    {
        float* out[2] = {left.data(), right.data()};
        unsigned flags = 0;
        dsp->process(0, nullptr, 2, out, int(left.size()), &flags, 0);
    }
    int untouched() const
    {
        return int(std::count(left.begin(), left.end(), kUntouched)
                   + std::count(right.begin(), right.end(), kUntouched));
    }

    std::vector<float> left;
    std::vector<float> right;
};

void sendMidi(vexaDSP* dsp, unsigned char status, unsigned char data1, unsigned char data2)
{
    const unsigned char message[3] = {status, data1, data2};
    EXPECT_TRUE(dsp->midi(message));
}

/// The frequency of a steady sine: rising zero crossings, placed between
/// frames by linear interpolation, counted over the whole buffer.
double measuredFrequency(const std::vector<float>& samples, double sampleRate)
{
    double first = -1.0;
    double last = -1.0;
    int cycles = -1;
    for (size_t i = 1; i < samples.size(); ++i) {
        const float a = samples[i - 1];
        const float b = samples[i];
        if (a < 0.0f && b >= 0.0f) {
            const double at = double(i - 1) + double(a) / double(a - b);
            if (first < 0.0)
                first = at;
            last = at;
            ++cycles;
        }
    }
    return cycles > 0 ? double(cycles) * sampleRate / (last - first) : 0.0;
}

class MockvoiceTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(rig.loaded); }

    NormalizedFloatTranslator* levelOf(vexaDSP* dsp)
    {
        levelState = rig.state(dsp->path() + "/DSP/Level");
        return qobject_cast<NormalizedFloatTranslator*>(levelState->translator());
    }

    PluginRig rig{MOCKVOICE_PLUGIN};
    qel::refptr<Property> levelState;
};

TEST_F(MockvoiceTest, ThePluginFileAnswersTheProgramsLoader)
{
    varnel::test::expectPluginAnswers(rig.file, "com.qelsoundlabs.varnel.mockvoice", "Mockvoice", kMockvoiceTypes);
    EXPECT_EQ(rig.factory->dspTypes(), kMockvoiceTypes);
    EXPECT_FALSE(rig.create("SineDSP"));
}

class MockvoiceType : public MockvoiceTest, public ::testing::WithParamInterface<QString>
{
};

TEST_P(MockvoiceType, KeepsTheContractOfEveryDSPType)
{
    varnel::test::expectDSPContract(rig, GetParam());
}

TEST_P(MockvoiceType, AnnouncesItselfAndHasALevelNamedAfterTheNode)
{
    varnel::test::MessageCapture log;
    qel::refptr<vexaDSP> dsp = rig.create(GetParam());
    ASSERT_TRUE(dsp);
    EXPECT_EQ(log.messages(QtDebugMsg), QStringList{GetParam() + "::" + GetParam()});
    NormalizedFloatTranslator* level = levelOf(dsp.get());
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(levelState->path(), "/Client/Instruments/Instrument1/DSP/DSP/Level");
    EXPECT_EQ(level->value(), 1.0f);
    EXPECT_EQ(level->defaultValue(), 1.0f);
    EXPECT_EQ(level->text(), "1.00");
    EXPECT_TRUE(dsp->childList()->hasChild("DSP/Level")) << "kept in sessions";
}

INSTANTIATE_TEST_SUITE_P(Table, MockvoiceType, ::testing::ValuesIn(kMockvoiceTypes),
                         [](const ::testing::TestParamInfo<QString>& info) { return info.param.toStdString(); });

TEST_F(MockvoiceTest, RectDSPPlaysItsNoiseSequenceFromEveryPrepare)
{
    qel::refptr<vexaDSP> dsp = rig.create("RectDSP");
    const float expected[4] = {-0.126536f, 0.940131f, 0.821928f, 0.024391f};
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(rig.prepare(dsp.get(), 44100.0f, 64));
        Block block(64);
        block.render(dsp.get());
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(block.left[size_t(i)], expected[i], 6e-7) << "run " << run << ", frame " << i;
            EXPECT_EQ(block.right[size_t(i)], block.left[size_t(i)]);
        }
        EXPECT_EQ(block.untouched(), 0);
        EXPECT_EQ(block.left, block.right);
    }

    // The program halves the level: the next block is half as loud.
    levelOf(dsp.get())->setValue(0.5f, 0, 0);
    ASSERT_TRUE(rig.prepare(dsp.get(), 44100.0f, 64));
    Block quieter(64);
    quieter.render(dsp.get());
    EXPECT_NEAR(quieter.left[1], 0.5f * expected[1], 6e-7);
}

TEST_F(MockvoiceTest, ARestoredLevelIsHeardFromTheFirstBlock)
{
    // A session put the level in place before the instrument's DSP is made.
    qel::refptr<Property> restored = rig.state("/Client/Instruments/Instrument1/DSP/DSP/Level");
    rig.map->setPropertyState(restored.get(), NormalizedFloatTranslator::createInitialState(
                                                  0.25f, 1.0f, 0.0f, 1.0f, 0.0f, "%.2f", NormalizedCurve::Linear));
    qel::refptr<vexaDSP> dsp = rig.create("RectDSP");
    ASSERT_TRUE(rig.prepare(dsp.get(), 44100.0f, 64));
    Block block(64);
    block.render(dsp.get());
    EXPECT_NEAR(block.left[1], 0.25f * 0.940131f, 6e-7);
}

struct PitchCase
{
    float sampleRate;
    unsigned char note;
    double hertz;
};

class TestDSPPitch : public MockvoiceTest, public ::testing::WithParamInterface<PitchCase>
{
};

TEST_P(TestDSPPitch, ANoteSoundsAtItsPitchWhateverTheStreamsRate)
{
    const PitchCase c = GetParam();
    qel::refptr<vexaDSP> dsp = rig.create("TestDSP");
    // A fifth of a second: about a hundred cycles.
    const int frames = int(c.sampleRate / 5.0f);
    ASSERT_TRUE(rig.prepare(dsp.get(), c.sampleRate, frames));
    sendMidi(dsp.get(), 0x90, c.note, 127);
    Block block(frames);
    block.render(dsp.get());
    EXPECT_EQ(block.left[0], 0.0f) << "sin(0) at the first frame after prepare";
    EXPECT_NEAR(measuredFrequency(block.left, c.sampleRate), c.hertz, 0.05);
    EXPECT_EQ(block.left, block.right);
    EXPECT_NEAR(*std::max_element(block.left.begin(), block.left.end()), 1.0f, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Rates, TestDSPPitch,
                         ::testing::Values(PitchCase{44100.0f, 60, 523.25}, PitchCase{48000.0f, 60, 523.25},
                                           PitchCase{96000.0f, 60, 523.25}, PitchCase{48000.0f, 69, 880.0}),
                         [](const ::testing::TestParamInfo<PitchCase>& info) {
                             return "rate" + std::to_string(int(info.param.sampleRate)) + "note"
                                    + std::to_string(int(info.param.note));
                         });

TEST_F(MockvoiceTest, TestDSPNotesStartFromTheRunningCountAndStopAtOnce)
{
    qel::refptr<vexaDSP> dsp = rig.create("TestDSP");
    constexpr float kRate = 48000.0f;
    constexpr int kFrames = 256;
    ASSERT_TRUE(rig.prepare(dsp.get(), kRate, kFrames));

    Block silent(kFrames);
    silent.render(dsp.get());
    EXPECT_EQ(silent.untouched(), 2 * kFrames) << "no note, nothing written";

    sendMidi(dsp.get(), 0x90, 60, 127);
    Block first(kFrames);
    first.render(dsp.get());
    // A second note continues the sine's count: frame n of the voice
    // follows sin(f * 6.28304 * n / rate) with n counted since prepare.
    sendMidi(dsp.get(), 0x90, 72, 64);
    Block second(kFrames);
    second.render(dsp.get());
    const double f72 = 27.5 * std::pow(2.0, (72 - 9) / 12.0);
    for (int j : {0, 1, 100}) {
        const double expected = 64 * 0.00787402 * std::sin(f72 * 6.28304 * double(kFrames + j) / kRate);
        EXPECT_NEAR(second.left[size_t(j)], expected, 1e-6) << "frame " << j;
    }

    // A note-on of velocity 0 keeps the voice on, silent.
    sendMidi(dsp.get(), 0x90, 72, 0);
    Block zero(kFrames);
    zero.render(dsp.get());
    EXPECT_EQ(std::count(zero.left.begin(), zero.left.end(), 0.0f), kFrames);

    // A note on another MIDI channel changes nothing; a note-off of any
    // note stops the voice at once.
    sendMidi(dsp.get(), 0x91, 60, 127);
    sendMidi(dsp.get(), 0x80, 1, 0);
    Block after(kFrames);
    after.render(dsp.get());
    EXPECT_EQ(after.untouched(), 2 * kFrames);
}

TEST_F(MockvoiceTest, TheProgramChangesTheLevelWhileTheAudioThreadPlays)
{
    qel::refptr<vexaDSP> dsp = rig.create("TestDSP");
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, 128));
    sendMidi(dsp.get(), 0x90, 69, 127);
    NormalizedFloatTranslator* level = levelOf(dsp.get());
    std::atomic<bool> stop{false};
    // Not 0 until a block has been rendered: a silent start would let the
    // wait below end before the audio thread stored its first block, which
    // may still carry a level from before the last change.
    std::atomic<float> loudest{-1.0f};
    std::thread audio([&] {
        Block block(128);
        while (!stop.load(std::memory_order_acquire)) {
            block.render(dsp.get());
            loudest.store(*std::max_element(block.left.begin(), block.left.end()), std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 500; ++i)
        level->setValue(i % 2 ? 0.25f : 0.75f, 0, 0);
    level->setValue(0.0f, 0, 0);
    // Once the last change has reached the audio thread, the voice is mute.
    QElapsedTimer waited;
    waited.start();
    while (loudest.load(std::memory_order_relaxed) != 0.0f && waited.elapsed() < 10000)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    audio.join();
    EXPECT_EQ(loudest.load(), 0.0f);
}

} // namespace
