// The render loop: blocks cut at arpeggiator events, output gains and their
// ramps, output pairs, idle blocks, blocks longer than prepared, bad rates,
// and voices leaving the list, measured on the audio a constant source
// makes through the engine.
#include "PlexaPlayRig.h"
#include "PlexaTestRig.h"

#include "QVPlexaElement.h"

#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using plexatest::ConstantSource;
using plexatest::EngineRig;

namespace {

constexpr float kGuard = 1e-8f;

bool allZero(const std::vector<float>& v, int frames)
{
    for (int i = 0; i < frames; ++i) {
        if (v[size_t(i)] != 0.0f)
            return false;
    }
    return true;
}

using PlexaRenderTest = plexatest::EngineTest;

TEST_F(PlexaRenderTest, AnArpeggiatorEventCutsTheBlockWhereItFalls)
{
    rig.startSource(source);
    const uint8_t note[3] = {0x90, 60, 100};
    ASSERT_TRUE(engine().arpeggiator().queueEvent(note, 10));
    rig.render(64);
    EXPECT_EQ(source.callList(), (std::vector<int>{10, 54}));

    // An event at the block start comes before any frame.
    source.callCount = 0;
    ASSERT_TRUE(engine().arpeggiator().queueEvent(note, 0));
    rig.render(64);
    EXPECT_EQ(source.callList(), (std::vector<int>{64}));

    // Zero frames render nothing.
    source.callCount = 0;
    rig.render(0);
    EXPECT_EQ(source.callCount, 0);
}

TEST_F(PlexaRenderTest, AGainChangeMovesAThousandthPerFrameInShortBlocksAndArrivesInLongOnes)
{
    rig.startSource(source);
    float before[2];
    plexatest::expectedGains(engine(), 1.0f, before);
    rig.render(2000);
    ASSERT_NEAR(rig.left[1999], before[0] + kGuard, 1e-6f);
    ASSERT_NEAR(rig.right[1999], before[1] + kGuard, 1e-6f);

    engine().setParameter(0, PlexaGlobal::Level, 0.3f);
    engine().setParameter(0, PlexaGlobal::Pan, 0.8f);
    float after[2];
    plexatest::expectedGains(engine(), 1.0f, after);
    rig.render(64);
    for (int c = 0; c < 2; ++c) {
        const std::vector<float>& out = c == 0 ? rig.left : rig.right;
        EXPECT_NEAR(out[63], before[c] + 0.064f * (after[c] - before[c]), 1e-5f) << "channel " << c;
        EXPECT_NEAR(out[0], before[c] + 0.001f * (after[c] - before[c]) + kGuard, 1e-5f) << "channel " << c;
    }

    rig.render(2000);
    EXPECT_NEAR(rig.left[1999], after[0], 1e-5f);
    EXPECT_NEAR(rig.right[1999], after[1], 1e-5f);
    EXPECT_FLOAT_EQ(engine().currentGain(0), after[0]);
}

TEST_F(PlexaRenderTest, ASegmentIsWrittenFromIndexZeroWhateverItsOffset)
{
    rig.startSource(source);
    rig.render(64, 0.0, 100);
    for (int i = 0; i < 64; ++i)
        ASSERT_GT(rig.left[size_t(i)], 0.0f) << "frame " << i;
    EXPECT_TRUE(allZero(std::vector<float>(rig.left.begin() + 64, rig.left.end()), 4000));
}

TEST_F(PlexaRenderTest, MainOutputZeroWritesNothingWhileTheVoicesStillRender)
{
    rig.startSource(source);
    engine().setParameter(0, PlexaGlobal::MainOutput, 0.0f);
    rig.fill(0.5f);
    rig.render(256);
    EXPECT_EQ(source.callCount, 1);
    EXPECT_TRUE(allZero(rig.left, 256));
    EXPECT_TRUE(allZero(rig.right, 256));
}

TEST_F(PlexaRenderTest, AnIdleEngineWritesSilenceOverWhatTheBuffersHeld)
{
    rig.render(64);
    ASSERT_TRUE(engine().isIdle());
    rig.fill(0.25f);
    rig.render(64);
    EXPECT_TRUE(allZero(rig.left, 64));
    EXPECT_TRUE(allZero(rig.right, 64));

    // A voice started by a note brings it back.
    rig.startSource(source);
    const uint8_t note[3] = {0x90, 60, 100};
    engine().midi(note, false);
    rig.render(64);
    EXPECT_FALSE(engine().isIdle());
    EXPECT_GT(rig.left[63], 0.0f);
}

TEST(PlexaRenderTailTest, AReverbRingsOnAfterTheLastVoiceEndsDownToMinus60Db)
{
    // Element 1 plays a saw into slot 1, an effect element with the Reverb
    // at its shortest time.
    plexatest::PlayRig rig(48000.0f, 256);
    rig.setKind(plexatest::ElementKind::Analog);
    rig.engine().setElementCount(2);
    rig.set(QVPlexaElement::Mute, 0.0f, 2);
    rig.set(QVPlexaElement::ElementType, 0.5f / 15.9f, 2);
    rig.set(QVPlexaElement::KindData, 0.5f / 128.9f, 2);
    rig.set(QVPlexaElement::FirstEffectParameter + 2, 0.0f, 2); // the shortest Time
    ASSERT_NE(rig.engine().element(1).effect(), nullptr);
    rig.noteOn(60);
    rig.seconds(0.3);
    rig.noteOff(60);
    // Block by block until the last voice has left the list.
    for (int b = 0; b < 400 && rig.engine().activeVoiceCount() > 0; ++b)
        rig.render(256);
    ASSERT_EQ(rig.engine().activeVoiceCount(), 0);
    const plexatest::Sound after = rig.seconds(8.0);
    // 20 ms windows: the tail falls from its level as the voice ended to
    // -60 dB before any window is silent.
    const int window = 960;
    const double start = plexatest::rms(after.left, 0, window);
    ASSERT_GT(start, 1e-4);
    int below = -1;
    for (int w = 0; w + window <= after.frames(); w += window) {
        const double level = plexatest::rms(after.left, w, w + window);
        if (level < start * 1e-3) {
            below = w;
            break;
        }
        ASSERT_GT(level, 0.0) << "cut at " << w / 48000.0 << " s";
    }
    ASSERT_GT(below, 0) << "still above -60 dB after 8 s";
    EXPECT_GT(below, 4 * window) << "the tail lasts";
    // Once the tail has died away the engine rests again.
    EXPECT_TRUE(rig.engine().isIdle());
}

TEST(PlexaRenderTailTest, AnEchoOnItsWayThroughAQuietStretchStillSoundsAndNothingStaleWakesWithTheEngine)
{
    // Element 1 plays a saw into slot 1, a Stereo Delay whose echo comes
    // 0.375 s after the sound and repeats at half its level. A 20 ms note:
    // between its end and its echo the output is silent, while the line
    // still carries the echo.
    plexatest::PlayRig rig(48000.0f, 256);
    rig.setKind(plexatest::ElementKind::Analog);
    rig.set(QVPlexaElement::Release, 0.0f);
    rig.engine().setElementCount(2);
    rig.set(QVPlexaElement::Mute, 0.0f, 2);
    rig.set(QVPlexaElement::ElementType, 0.5f / 15.9f, 2);
    rig.set(QVPlexaElement::KindData, 11.5f / 128.9f, 2);
    const float delay[] = {0.5f /* Mix */, 0.0f, 0.5f /* Delay */, 0.75f /* Feedback */, 0.5f, 1.0f};
    for (int i = 0; i < 6; ++i)
        rig.set(QVPlexaElement::FirstEffectParameter + i, delay[i], 2);
    ASSERT_NE(rig.engine().element(1).effect(), nullptr);
    rig.noteOn(60);
    const plexatest::Sound note = rig.render(960);
    rig.noteOff(60);
    // Until the engine rests, at most 30 s.
    plexatest::Sound after;
    for (int b = 0; b < 30 * 48000 / 256 && !rig.engine().isIdle(); ++b) {
        const plexatest::Sound s = rig.render(256);
        after.left.insert(after.left.end(), s.left.begin(), s.left.end());
    }
    ASSERT_TRUE(rig.engine().isIdle());
    const int echo = int(0.375 * 48000) - 960;
    EXPECT_GT(plexatest::rms(after.left, echo, echo + 960), 0.2 * plexatest::rms(note.left, 0, 960))
        << "the engine rested " << after.frames() << " frames after the note";

    // Messages that start nothing (the mod wheel moving) wake it block by
    // block: it sounds nothing, no echo kept from before it rested.
    for (int b = 0; b < 48000 / 256; ++b) {
        rig.controller(1, b % 128);
        const plexatest::Sound s = rig.render(256);
        ASSERT_EQ(plexatest::peak(s.left), 0.0f) << "block " << b;
        ASSERT_EQ(plexatest::peak(s.right), 0.0f) << "block " << b;
    }
}

TEST_F(PlexaRenderTest, TheSendBusesStayEmpty)
{
    rig.startSource(source);
    for (int send = PlexaGlobal::FirstSend; send <= PlexaGlobal::LastSend; ++send)
        engine().setParameter(0, send, 1.0f);
    rig.render(256);
    ASSERT_GT(rig.left[255], 0.0f);
    for (int bus = 1; bus <= 8; ++bus) {
        const float* b = rig.content.buffer(bus);
        for (int i = 0; i < 2 * 256; ++i)
            ASSERT_EQ(b[i], 0.0f) << "bus " << bus << " sample " << i;
    }
}

TEST_F(PlexaRenderTest, ABlockLongerThanPreparedRendersInPieces)
{
    EngineRig small(256);
    small.startSource(source);
    small.engine->setParameter(0, PlexaGlobal::Pan, 0.0f);
    small.render(1000);
    EXPECT_EQ(source.callList(), (std::vector<int>{256, 256, 256, 232}));
    for (int i = 0; i < 1000; ++i)
        ASSERT_GT(small.left[size_t(i)], 0.0f) << "frame " << i;
    EXPECT_EQ(small.left[1000], 0.0f);
}

TEST_F(PlexaRenderTest, ARateAtOrBelowZeroIsRefusedAndTheEngineStaysSilent)
{
    for (float rate : {0.0f, -44100.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EngineRig bad(1024, rate);
        EXPECT_FALSE(bad.prepared);
        bad.startSource(source);
        bad.fill(0.5f);
        bad.render(128);
        EXPECT_TRUE(allZero(bad.left, 128));
        EXPECT_TRUE(allZero(bad.right, 128));
    }
}

TEST_F(PlexaRenderTest, AnEffectSlotWithAuxOutSendsTheMixSoFarToItsPairAndEmptiesIt)
{
    // Slot 1 is an effect element on "Out +1": when a voice of slot 2 closes
    // it, the mix of the voices before it goes out at once, unscaled, and the
    // patch mix starts again from the voices after it.
    engine().setParameter(2, QVPlexaElement::ElementType, 0.0f);
    engine().setParameter(2, QVPlexaElement::AuxOut, 3.5f / 15.9f);
    engine().setParameter(0, PlexaGlobal::Pan, 0.0f);
    ConstantSource later;
    rig.startSource(source, 0);
    rig.startSource(later, 2);
    rig.render(64);
    // Pan hard left: the ramped patch mix adds nothing on the right.
    EXPECT_NEAR(rig.right[10], 1.0f, 1e-6f);
    EXPECT_GT(rig.left[10], 1.0f);

    // Without the aux out the slot passes the mix on.
    engine().setParameter(2, QVPlexaElement::AuxOut, 0.0f);
    rig.render(64);
    EXPECT_NEAR(rig.right[10], 0.0f, 1e-6f);
}

TEST_F(PlexaRenderTest, FinishedVoicesLeaveTheListAndFreeTheirRecord)
{
    ConstantSource a, b;
    QVPlexaVoice* first = rig.startSource(a, 3);
    QVPlexaVoice* second = rig.startSource(b, 1);
    ASSERT_EQ(engine().activeVoiceCount(), 2);
    EXPECT_EQ(engine().activeVoice(0).elementSlot, 1);
    EXPECT_EQ(engine().activeVoice(1).elementSlot, 3);

    // A released voice whose envelope has fallen below 0.0001 goes; so
    // does a sample voice whose source has stopped once its filter is
    // quiet.
    first->endFlag = QVPlexaVoice::Released;
    first->ampEnvelope.value = 0.00005f;
    second->renderCode = 2;
    second->sourceStep = 1;
    rig.render(64);
    EXPECT_EQ(engine().activeVoiceCount(), 1);
    second->sourceStep = 0;
    second->filter.chain[0].low = 0.001f;
    rig.render(64);
    EXPECT_EQ(engine().activeVoiceCount(), 1);
    second->filter.chain[0].low = 0.0f;
    rig.render(64);
    EXPECT_EQ(engine().activeVoiceCount(), 0);

    for (int i = 0; i < QVPlexa::VoiceCount; ++i)
        ASSERT_TRUE(rig.startSource(a, i % 4)) << "voice " << i;
    EXPECT_FALSE(rig.startSource(a, 0));
}

TEST_F(PlexaRenderTest, ProcessingAllocatesNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    rig.startSource(source);
    // Changes posted before the blocks are taken inside them.
    for (int i = 0; i < 200; ++i)
        engine().setParameter(0, i % QVPlexa::GlobalCount, 0.5f);
    const uint8_t cc[3] = {0xB0, 1, 64};
    varnel::test::CountAllocations count;
    for (int block = 0; block < 1000; ++block) {
        engine().midi(cc, false);
        engine().setTransport(120.0 + block % 3, 1.0 / 22050.0, 4.0, block * 0.01, 0.0, 1);
        rig.render(64 + block % 3);
    }
    EXPECT_EQ(count.count(), 0);
    EXPECT_EQ(count.frees(), 0);
}

} // namespace
