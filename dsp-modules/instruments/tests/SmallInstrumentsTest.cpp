// FMSynth, PhysicalModel with its delay-line cache, and TestSynth.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include "simple/PhysicalModel.h"
#include "simple/RealtimeBufferCache.h"
#include "simple/TestSynth.h"

#include "qelBase/Denormals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace smallinstrumentstest {

using namespace moduletest;

// Plays notes through a rig that hosts one instrument, measures the rendered left channel, and
// also drives the delay-line cache directly. The FM tests compare whole renders with each other,
// and the pitch tests compare a measured fundamental with the equal-tempered one. The cache tests
// keep an account: a line is either free or held, so the two counts must add up to the lines
// created. Each test builds its own rig or cache, so no voice or line carries over to the next.
constexpr float kRate = 48000.0f;

TEST(FMSynth, ARatioOfZeroFreezesItsModulatorWhateverItsDepth)
{
    auto render = [](float depth) {
        InstrumentRig rig("FMSynth", kRate);
        set(rig, "M1Ratio", 0.0f);
        set(rig, "M1Depth", depth);
        set(rig, "M2Depth", 0.0f);
        // The parameters are set before the note starts, so the two renders differ in M1Depth from
        // their first sample.
        rig.noteOn(69, 100);
        return rig.render(4800);
    };
    const Stereo still = render(1.0f);
    const Stereo plain = render(0.0f);
    float largest = 0.0f;
    for (int i = 0; i < still.frames(); ++i)
        largest = std::max(largest, std::fabs(still.left[std::size_t(i)] - plain.left[std::size_t(i)]));
    EXPECT_LT(largest, 1e-6f);
    // Two silent renders would also agree, so the reference has to be audible.
    EXPECT_GT(instrumenttest::peak(plain.left), 0.1f);
    // A moving modulator does change the sound.
    InstrumentRig moving("FMSynth", kRate);
    set(moving, "M1Depth", 1.0f);
    set(moving, "M2Depth", 0.0f);
    moving.noteOn(69, 100);
    // The length must match that of the reference, as the loop indexes both by this one's frame
    // count.
    const Stereo modulated = moving.render(4800);
    float difference = 0.0f;
    for (int i = 0; i < modulated.frames(); ++i)
        difference = std::max(difference, std::fabs(modulated.left[std::size_t(i)] - plain.left[std::size_t(i)]));
    EXPECT_GT(difference, 0.05f);
}

TEST(FMSynth, SixteenNotesHeldTenSecondsNeverComputeWithADenormal)
{
    // The second modulator's depth decays by 0.999 a sample: on its own it
    // would round down into denormals after about two seconds and stay
    // there, each of them the processor's slow path (the test thread
    // computes with denormals, as a module may be run).
    InstrumentRig rig("FMSynth", kRate);
    // 7 and 36 share no factor, so the sixteen keys all differ: 48, 55, 62, 69, 76, 83, then 54
    // and so on, within 48 to 83.
    for (int v = 0; v < 16; ++v)
        rig.noteOn(48 + (v * 7) % 36, 100);
    constexpr int kBlock = 512;
    // The division rounds down: 480000 / 512 gives 937 blocks, just under ten seconds.
    const int blocks = int(10.0f * kRate) / kBlock;
    int slow = 0;
    int firstSlow = -1;
    Stereo last;
    for (int b = 0; b < blocks; ++b) {
        // The watch lives for one block, which lets a failure name the time: block 187 would read
        // about 1.99 s.
        qel::DenormalWatch watch;
        last = rig.render(kBlock, kBlock);
        if (watch.seen()) {
            ++slow;
            if (firstSlow < 0)
                firstSlow = b;
        }
    }
    EXPECT_EQ(slow, 0) << "the first at " << firstSlow * kBlock / kRate << " s";
    EXPECT_GT(instrumenttest::peak(last.left), 0.1f) << "the notes still sound";
}

TEST(PhysicalModel, PlaysAtItsNotesPitch)
{
    for (int note : {45, 57, 69, 81}) {
        InstrumentRig rig("PhysicalModel", kRate);
        ASSERT_TRUE(rig.created());
        rig.noteOn(note, 100);
        const Stereo s = rig.render(int(0.5 * kRate));
        const double hz = 440.0 * std::exp2((note - 69) / 12.0);
        // Measuring starts 0.1 s in, past the attack. The tolerance of 0.3 % is about 5 cents, or
        // 1.3 Hz at 440 Hz.
        EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, hz, int(0.1 * kRate)), hz, hz * 0.003) << note;
    }
}

TEST(PhysicalModel, EveryWayAVoiceEndsGivesItsDelayLineBack)
{
    InstrumentRig rig("PhysicalModel", kRate);
    auto& model = dynamic_cast<PhysicalModel&>(rig.module());
    RealtimeBufferCache& cache = model.cache();
    const int made = cache.created();
    ASSERT_EQ(made, PhysicalModel::FirstLines);
    // Each voice in use counts for one line, so this sum stays at the number made unless a line is
    // lost or given back twice.
    auto lines = [&] { return cache.freeCount() + rig.voicesInUse(); };

    // Voices freed by a prepare.
    for (int n = 0; n < 4; ++n)
        rig.noteOn(60 + n, 100);
    rig.render(512);
    EXPECT_EQ(cache.freeCount(), made - 4);
    model.prepare(&rig.info());
    EXPECT_EQ(rig.voicesInUse(), 0);
    EXPECT_EQ(cache.freeCount(), made) << "a prepare frees the voices and their lines";

    // A voice the pool takes away for a newer one.
    rig.voicePool().setPolyphonyLimit(2);
    for (int n = 0; n < 3; ++n) {
        rig.noteOn(60 + n, 100);
        rig.render(512);
    }
    EXPECT_EQ(rig.voicesInUse(), 2);
    // With two voices left, made - 2 lines must be free. Had the displaced voice kept its line,
    // the sum would be made - 1.
    EXPECT_EQ(lines(), made);

    // Voices that end after their release.
    rig.controller(123, 0);
    // The release needs rendered time to run out before the voices are counted.
    rig.render(int(0.4 * kRate));
    EXPECT_EQ(rig.voicesInUse(), 0);
    EXPECT_EQ(cache.freeCount(), made);
}

TEST(RealtimeBufferCache, KeepsEightSpareLinesByRaisingItsTargetForTheNextRefill)
{
    RealtimeBufferCache cache;
    cache.configure(64, 8);
    EXPECT_EQ(cache.created(), 8);
    RealtimeBufferCache::Buffer* out[12] = {};
    // Twelve pops against eight lines: the last four must come back null until a refill.
    for (auto& b : out)
        b = cache.pop();
    EXPECT_TRUE(std::all_of(out, out + 8, [](auto* b) { return b && b->length == 64 && b->data; }));
    EXPECT_EQ(out[8], nullptr) << "none is made on the audio thread";
    cache.refill();
    for (int i = 8; i < 12; ++i) {
        out[i] = cache.pop();
        EXPECT_NE(out[i], nullptr) << i;
    }
    // Eight spares after the refill, less the four just taken, leave at least four.
    EXPECT_GE(cache.freeCount(), 4);
    for (auto* b : out)
        cache.push(b);
    EXPECT_EQ(cache.freeCount(), cache.created());
    // A new length replaces the free lines.
    cache.configure(32, 8);
    RealtimeBufferCache::Buffer* b = cache.pop();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 32);
    cache.push(b);
}

TEST(RealtimeBufferCache, AChainPublishedWhileTheAudioThreadLooksForOneArrivesWhole)
{
    RealtimeBufferCache cache;
    cache.configure(256, 2);
    // Both lines are taken so that the next pop finds the list empty and has to look for a chain.
    RealtimeBufferCache::Buffer* taken[2] = {cache.pop(), cache.pop()};
    ASSERT_TRUE(taken[0] && taken[1]);
    RealtimeBufferCache::Buffer* late = nullptr;
    {
        // The audio thread finds its list empty and is held before it looks
        // for a waiting chain; the control thread makes one meanwhile.
        varnel::test::PointHold gate(K7InstrumentPausePoint::BufferChainTake);
        std::thread audio([&] { late = cache.pop(); });
        // Without this wait the refill could finish before the other thread reached the pause
        // point, and the race would go untested.
        EXPECT_TRUE(gate.waitHeld());
        cache.refill();
        EXPECT_TRUE(cache.chainWaiting());
        cache.refill(); // a chain waits: nothing more
        // The release has to come before the join, which would otherwise wait for a thread still
        // held. After the join, late can be read here.
        gate.release();
        audio.join();
    }
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->length, 256);
    // Writing the last element checks that the storage is as long as the length says.
    late->data[255] = 1.0f;
    EXPECT_FALSE(cache.chainWaiting());
    cache.push(late);
    cache.push(taken[0]);
    cache.push(taken[1]);
    EXPECT_EQ(cache.freeCount(), cache.created());
}

TEST(TestSynth, APlainNoteOnStartsItsNoteAndEveryBlockIsCounted)
{
    InstrumentRig rig("TestSynth", kRate);
    auto& synth = dynamic_cast<TestSynth&>(rig.module());
    EXPECT_TRUE(rig.noteOn(69, 100));
    EXPECT_EQ(rig.voicesInUse(), 1);
    const Stereo s = rig.render(int(0.2 * kRate), 256);
    EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 440.0, 2048), 440.0, 0.5);
    int length = 0;
    const void* count = synth.getData(int(qvFourCC("nRen")), length);
    ASSERT_EQ(length, 4);
    // 9600 frames in blocks of 256 make 37 full blocks and one of 128, so 38.
    EXPECT_EQ(*static_cast<const int32_t*>(count), int(0.2 * kRate) / 256 + 1);
    // Velocity 0 is a note-off.
    EXPECT_TRUE(rig.noteOn(69, 0));
    rig.render(int(0.05 * kRate));
    EXPECT_EQ(rig.voicesInUse(), 0);
}

} // namespace smallinstrumentstest
