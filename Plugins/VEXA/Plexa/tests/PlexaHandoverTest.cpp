// The hand-overs between the main thread and the audio thread: a render
// keeps what it took at its block start, a swap is freed only once the audio
// thread handed it back, changes keep their order past a full queue, and a
// content code is released only once no voice can play it, an element's
// replaced effect lives until the audio thread has let go of it. The bad
// interleavings are forced through the engine's pause points; a stress run
// gives the sanitizers both threads at full speed.
#include "PlexaPausePoints.h"
#include "PlexaTestContent.h"
#include "PlexaTestRig.h"

#include "PlexaBankWriter.h"
#include "QVPlexaElement.h"

#include "TestSupport/PointHold.h"
#include "TestSupport/TempDir.h"
#include "qelBase/ByteOrder.h"

#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using plexatest::ConstantSource;
using plexatest::EngineRig;
using PointHold = varnel::test::PointHold<PlexaPausePoint>;

namespace {

/// A swap that owns nothing but reports what happens to it.
struct ProbeSwap : PlexaHandover::Swap
{
    std::atomic<bool>* applied;
    std::atomic<bool>* destroyed;
    int* polyphonySeen = nullptr;

    ProbeSwap(std::atomic<bool>* a, std::atomic<bool>* d) : applied(a), destroyed(d) {}
    ~ProbeSwap() override { destroyed->store(true); }
    void apply(QVPlexa& engine) override
    {
        applied->store(true);
        if (polyphonySeen)
            *polyphonySeen = engine.globals().polyphony;
    }
};

using PlexaHandoverTest = plexatest::EngineTest;

TEST_F(PlexaHandoverTest, ARenderKeepsWhatItTookAtItsBlockStart)
{
    rig.startSource(source);
    rig.render(2000);
    ASSERT_GT(rig.left[1999], 0.0f);

    PointHold hold(PlexaPausePoint::RenderMixing);
    rig.fill(0.0f);
    std::thread audio([&] { rig.render(256); });
    EXPECT_TRUE(hold.waitHeld());
    // The main thread turns the output off while the block is half done.
    engine().setParameter(0, PlexaGlobal::MainOutput, 0.0f);
    engine().setParameter(0, PlexaGlobal::Level, 0.0f);
    hold.release();
    audio.join();

    // The held block still went to the output pair it started with, at its
    // gains; the change takes effect at the next block.
    EXPECT_GT(rig.left[255], 0.5f);
    EXPECT_EQ(engine().globals().mainOutput, 1);
    rig.render(256);
    EXPECT_EQ(engine().globals().mainOutput, 0);
    EXPECT_EQ(rig.left[255], 0.0f);
}

TEST_F(PlexaHandoverTest, ASwapIsFreedOnlyOnceTheAudioThreadHandedItBack)
{
    std::atomic<bool> applied{false};
    std::atomic<bool> destroyed{false};
    engine().publish(std::make_unique<ProbeSwap>(&applied, &destroyed));
    EXPECT_EQ(engine().handover().swapsOut(), 1);

    PointHold hold(PlexaPausePoint::SwapApplied);
    std::thread audio([&] { rig.render(64); });
    EXPECT_TRUE(hold.waitHeld());
    EXPECT_TRUE(applied.load());
    engine().idle();
    EXPECT_FALSE(destroyed.load()) << "freed while the audio thread still held it";
    hold.release();
    audio.join();

    engine().idle();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(engine().handover().swapsOut(), 0);
}

TEST_F(PlexaHandoverTest, ASwapNeverAppliedIsFreedWithTheEngine)
{
    std::atomic<bool> applied{false};
    std::atomic<bool> destroyed{false};
    engine().publish(std::make_unique<ProbeSwap>(&applied, &destroyed));
    rig.engine.reset();
    EXPECT_FALSE(applied.load());
    EXPECT_TRUE(destroyed.load());
}

TEST_F(PlexaHandoverTest, ChangesKeepTheirOrderPastAFullQueue)
{
    // More changes than the queue holds: the group is taken whole.
    for (int i = 0; i < 3000; ++i)
        engine().setParameter(0, PlexaGlobal::Polyphony, (i % 2) ? 1.0f : 0.0f);
    engine().setParameter(0, PlexaGlobal::Polyphony, 0.5f);
    rig.drain();
    EXPECT_EQ(engine().globals().polyphony, 1 + int(63.9f * 0.5f));

    // A swap behind a full queue waits, and the change after it waits
    // behind it.
    for (size_t i = 0; i < PlexaHandover::QueueCapacity; ++i)
        engine().setParameter(0, PlexaGlobal::Pan, 0.5f);
    std::atomic<bool> applied{false};
    std::atomic<bool> destroyed{false};
    int polyphonySeen = -1;
    auto swap = std::make_unique<ProbeSwap>(&applied, &destroyed);
    swap->polyphonySeen = &polyphonySeen;
    engine().publish(std::move(swap));
    engine().setParameter(0, PlexaGlobal::Polyphony, 1.0f);
    rig.drain();
    EXPECT_FALSE(applied.load());
    EXPECT_EQ(engine().globals().polyphony, 32);

    engine().idle();
    rig.drain();
    EXPECT_TRUE(applied.load());
    EXPECT_EQ(polyphonySeen, 32);
    EXPECT_EQ(engine().globals().polyphony, 64);
    engine().idle();
    EXPECT_TRUE(destroyed.load());
}

TEST_F(PlexaHandoverTest, ACodeIsReleasedOnlyOnceNoVoiceCanPlayIt)
{
    const uint32_t code = (2u << 24) | (5u << 8) | 7u;
    rig.startSource(source);
    rig.render(64);

    // The audio thread is in a block while the main thread switches the
    // element away from the code (a swap) and queues the code.
    std::atomic<bool> applied{false};
    std::atomic<bool> destroyed{false};
    PointHold hold(PlexaPausePoint::RenderMixing);
    ConstantSource late;
    std::thread audio([&] {
        rig.render(64);
        // A note between the blocks, before the switch is taken: the
        // element still hands out the old code.
        rig.startSource(late, 0, 61, code);
        rig.render(64);
    });
    EXPECT_TRUE(hold.waitHeld());
    engine().publish(std::make_unique<ProbeSwap>(&applied, &destroyed));
    engine().queueForUnload(code);
    engine().processUnloadQueue();
    EXPECT_EQ(engine().pendingUnloads(), 1) << "released before the switch reached the audio thread";
    hold.release();
    audio.join();

    // The switch is taken, but the late voice plays the code.
    engine().processUnloadQueue();
    EXPECT_EQ(engine().pendingUnloads(), 1) << "released while a voice plays it";

    for (int i = 0; i < engine().activeVoiceCount(); ++i) {
        QVPlexaVoice& voice = engine().voice(engine().activeVoice(i).voice);
        voice.endFlag = QVPlexaVoice::Released;
    }
    rig.render(64);
    engine().processUnloadQueue();
    EXPECT_EQ(engine().pendingUnloads(), 0);
    engine().idle();
    EXPECT_TRUE(destroyed.load());
}

TEST_F(PlexaHandoverTest, AReplacedEffectLivesUntilTheAudioThreadLetsGoOfIt)
{
    engine().setEffectFactory(&plexatest::TestEffect::create);
    engine().setParameter(2, QVPlexaElement::KindData, (7.5f / 128.9f));
    rig.drain();
    FX* first = engine().element(1).effect();
    ASSERT_NE(first, nullptr);
    const int alive = plexatest::TestEffect::alive().load();

    // The main thread picks another effect; the audio thread takes it at its
    // next block and is held with the old one in hand.
    engine().setParameter(2, QVPlexaElement::KindData, (8.5f / 128.9f));
    // Built on the main thread, with its display copy (the old copy goes).
    EXPECT_EQ(plexatest::TestEffect::alive().load(), alive + 1);
    PointHold hold(PlexaPausePoint::SwapApplied);
    std::thread audio([&] { rig.render(64); });
    EXPECT_TRUE(hold.waitHeld());
    engine().idle();
    for (int i = 0; i < 10; ++i)
        rig.content.service();
    EXPECT_EQ(rig.content.pendingDisposals(), 0);
    EXPECT_EQ(plexatest::TestEffect::alive().load(), alive + 1) << "freed while the audio thread held it";
    hold.release();
    audio.join();
    EXPECT_NE(engine().element(1).effect(), first);

    // Handed back: disposed of five service calls later.
    engine().idle();
    EXPECT_EQ(rig.content.pendingDisposals(), 1);
    for (int i = 0; i < 5; ++i)
        rig.content.service();
    EXPECT_EQ(plexatest::TestEffect::alive().load(), alive);
}

TEST_F(PlexaHandoverTest, OneCodeIsReleasedPerCall)
{
    engine().queueForUnload(0x02000101);
    engine().queueForUnload(0x02000102);
    engine().processUnloadQueue();
    EXPECT_EQ(engine().pendingUnloads(), 1);
    engine().processUnloadQueue();
    EXPECT_EQ(engine().pendingUnloads(), 0);
}

TEST_F(PlexaHandoverTest, BothThreadsAtFullSpeed)
{
    varnel::test::WorkerFailures failures;
    std::atomic<bool> audioDone{false};
    std::atomic<int> swapsApplied{0};
    struct CountingSwap : PlexaHandover::Swap
    {
        std::atomic<int>* count;
        explicit CountingSwap(std::atomic<int>* c) : count(c) {}
        void apply(QVPlexa&) override { count->fetch_add(1, std::memory_order_relaxed); }
    };

    std::thread audio([&] {
        ConstantSource sources[4];
        // A short note every 8 blocks (a few real voices at a time) and a
        // controller between them: every block takes MIDI.
        const uint8_t noteOn[3] = {0x90, 60, 100};
        const uint8_t noteOff[3] = {0x80, 60, 0};
        const uint8_t wheel[3] = {0xB0, 1, 64};
        for (int block = 0; block < 3000; ++block) {
            if (block % 7 == 0)
                rig.startSource(sources[block % 4], block % 5, 60, 0x02000100u | uint32_t(block % 3));
            if (block % 11 == 0 && engine().activeVoiceCount() > 0) {
                QVPlexaVoice& v = engine().voice(engine().activeVoice(0).voice);
                v.endFlag = QVPlexaVoice::Released;
            }
            engine().midi(block % 8 == 0 ? noteOn : block % 8 == 4 ? noteOff : wheel, false);
            rig.render(64);
            VARNEL_WORKER_CHECK(failures, std::isfinite(rig.left[63]));
        }
        audioDone.store(true);
    });

    // Elements build effects (and drop them) as their kinds and codes move.
    engine().setEffectFactory(&plexatest::TestEffect::create);
    int posted = 0;
    for (int i = 0; !audioDone.load(); ++i) {
        // The audio thread plays real voices: a main thread far ahead of it
        // would only grow its backlog, so it waits a little then.
        if (engine().handover().swapsOut() > 256)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        engine().setParameter(i % QVPlexa::GroupCount, (i * 7) % 252, float(i % 100) / 99.0f);
        if (i % 50 == 0) {
            engine().publish(std::make_unique<CountingSwap>(&swapsApplied));
            ++posted;
            engine().queueForUnload(0x02000100u | uint32_t(i % 3));
        }
        if (i % 20 == 0) {
            rig.content.service();
            engine().idle();
            engine().processUnloadQueue();
        }
    }
    audio.join();
    failures.report();
    // What waited behind a full queue follows, a queue's worth per block.
    for (int k = 0; k < 1000 && engine().handover().swapsOut() > 0; ++k) {
        engine().idle();
        rig.drain();
        engine().idle();
    }
    EXPECT_EQ(swapsApplied.load(), posted);
    EXPECT_EQ(engine().handover().swapsOut(), 0);
}

// -- Samples the content loads and frees -----------------------------------------------------------

/// A real content on disk (a sample bank whose entries 0 and 1 play user
/// samples 1 and 2, looped sines) under an engine whose element 1 plays it.
class PlexaSampleReleaseTest : public ::testing::Test
{
protected:
    static QByteArray sine(int period)
    {
        constexpr int frames = 4800;
        QByteArray b(16 + 2 * frames, '\0');
        qel::le::store<int32_t>(b.data() + 4, frames);
        qel::le::store<int32_t>(b.data() + 8, 48000);
        b[12] = 1;
        b[13] = 2;
        for (int n = 0; n < frames; ++n)
            qel::le::store<int16_t>(b.data() + 16 + 2 * n, int16_t(20000.0 * std::sin(6.2831853 * n / period)));
        return b;
    }
    static QByteArray zoneFor(int sample)
    {
        QByteArray z(64, '\0');
        qel::le::store<uint32_t>(z.data(), 0x7F7F0000u);
        qel::le::store<uint32_t>(z.data() + 4, 60);
        qel::le::store<uint32_t>(z.data() + 8, uint32_t(sample));
        qel::le::store<int32_t>(z.data() + 16, 4800);
        qel::le::store<float>(z.data() + 32, 1.0f);
        return z;
    }

    PlexaSampleReleaseTest()
    {
        dir.writeFile("Samples/020 Sines.bank", PlexaBankWriter(2)
                                                    .addEntry("Low", "Low", zoneFor(1))
                                                    .addEntry("High", "High", zoneFor(2))
                                                    .addUserSample(sine(100))
                                                    .addUserSample(sine(50))
                                                    .bytes());
        content.setLocation(dir.path().toStdString() + "/");
        content.prepareBuffers(64);
        engine = std::make_unique<QVPlexa>(&content, 1);
        engine->setSampleRate(48000.0f, 64);
        select(2.5f / 15.9f, QVPlexaElement::ElementType); // Sample
        select(20.5f / 128.9f, QVPlexaElement::KindBank);
        select(0.0f, QVPlexaElement::KindData);
        select(0.0f, QVPlexaElement::FilterType);
        idle(4);
    }
    void select(float value, int index) { engine->setParameter(1, index, value); }
    /// The DSP object's idle pass, `n` times.
    void idle(int n)
    {
        for (int i = 0; i < n; ++i) {
            content.service();
            engine->idle();
            engine->processUnloadQueue();
        }
    }
    void render(int blocks)
    {
        for (int b = 0; b < blocks; ++b) {
            float* out[2] = {left, right};
            engine->render(out, 64, 0.0, 0);
        }
    }
    void midi(uint8_t status, uint8_t key, uint8_t velocity)
    {
        const uint8_t m[3] = {status, key, velocity};
        engine->midi(m, false);
    }

    varnel::test::TempDir dir;
    QVPlexaContent content;
    std::unique_ptr<QVPlexa> engine;
    float left[64] = {};
    float right[64] = {};
};

TEST_F(PlexaSampleReleaseTest, ASampleIsFreedOnlyOnceNoBlockCanBeReadingIt)
{
    render(1);
    ASSERT_NE(content.userSample(QVPlexaContent::Kind::Samples, 20, 1), nullptr);
    midi(0x90, 60, 100);
    render(4);
    ASSERT_GT(engine->activeVoiceCount(), 0);
    // The element moves to the other entry while the voice plays the first:
    // nothing of the first goes while the voice sounds.
    select(1.5f / 128.9f, QVPlexaElement::KindData);
    render(1);
    idle(10);
    EXPECT_NE(content.userSample(QVPlexaContent::Kind::Samples, 20, 1), nullptr);
    midi(0x80, 60, 0);
    for (int i = 0; i < 400 && engine->activeVoiceCount() > 0; ++i)
        render(1);
    ASSERT_EQ(engine->activeVoiceCount(), 0);

    // A block is rendering while the main thread lets the first entry go:
    // what it may be reading stays until the block has ended.
    int before = content.pendingDisposals();
    {
        PointHold hold(PlexaPausePoint::RenderMixing);
        std::thread audio([&] { render(1); });
        EXPECT_TRUE(hold.waitHeld());
        idle(20);
        EXPECT_EQ(content.userSample(QVPlexaContent::Kind::Samples, 20, 1), nullptr) << "out of its slot";
        EXPECT_GT(content.pendingDisposals(), before) << "but not freed inside the block";
        before = content.pendingDisposals();
        hold.release();
        audio.join();
    }
    idle(30);
    EXPECT_EQ(content.pendingDisposals(), 0);
    EXPECT_EQ(content.memory(), 64 + 16 + 2 * 4800) << "the second entry and its sample";
}

TEST_F(PlexaSampleReleaseTest, TheEngineIsSettledOnceTheEntriesItAskedForAreLoaded)
{
    // Settled: a note of the next block plays the sample it selects. A
    // newly selected entry waits for the idle passes that load it, its zone
    // table first, then the user sample the table names (and that give the
    // entry it replaces back).
    EXPECT_TRUE(engine->isSettled());
    select(1.5f / 128.9f, QVPlexaElement::KindData);
    render(1);
    EXPECT_FALSE(engine->isSettled());
    EXPECT_EQ(content.userSample(QVPlexaContent::Kind::Samples, 20, 2), nullptr);
    int passes = 0;
    while (!engine->isSettled() && passes < 20) {
        idle(1);
        ++passes;
    }
    EXPECT_TRUE(engine->isSettled());
    EXPECT_GE(passes, 2) << "the table, then its sample";
    EXPECT_NE(content.userSample(QVPlexaContent::Kind::Samples, 20, 2), nullptr);
    midi(0x90, 60, 100);
    render(1);
    EXPECT_GT(std::fabs(left[63]) + std::fabs(left[40]), 0.0f) << "heard in the first block";
}

TEST_F(PlexaSampleReleaseTest, BothThreadsAtFullSpeed)
{
    varnel::test::WorkerFailures failures;
    std::atomic<bool> audioDone{false};
    std::thread audio([&] {
        for (int block = 0; block < 2000; ++block) {
            if (block % 8 == 0)
                midi(0x90, uint8_t(48 + block % 24), 100);
            if (block % 8 == 5)
                midi(0x80, uint8_t(48 + (block - 5) % 24), 0);
            render(1);
            VARNEL_WORKER_CHECK(failures, std::isfinite(left[63]) && std::fabs(left[63]) < 100.0f);
        }
        audioDone.store(true);
    });
    for (int i = 0; !audioDone.load(); ++i) {
        select(float(i % 2) + 0.5f, QVPlexaElement::KindData);
        select((float(i % 2) + 0.5f) / 128.9f, QVPlexaElement::KindData);
        idle(3);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    audio.join();
    failures.report();
    midi(0xB0, 120, 0);
    render(2);
    idle(60);
}

} // namespace
