// The audio-thread paths allocate nothing: the LFOs, the modulation rows,
// the send/output stage, the observer chain, the patch's processing and MIDI
// (also while another thread edits its parts, and while parts are reset at
// idle and come back) and the voice pool.
// Allocations are counted on the processing thread only (malloc, realloc and
// every operator new; see TestSupport/AllocationCounter.h).

#include "K7Engine/K7ModMatrix.h"
#include "K7Engine/K7Modulator.h"
#include "K7Engine/K7ObserverChain.h"
#include "K7Engine/K7SendAndOutput.h"
#include "K7Engine/K7StreamManager.h"
#include "K7Engine/K7VoiceManager.h"
#include "K7Engine/K7VoiceUser.h"
#include "K7Engine/qvStreamInfo.h"

#include "K7EngineTest/K7PatchRig.h"
#include "K7ModuleFixtures.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using varnel::test::CountAllocations;

TEST(RealTime, TheAllocationCounterSeesEveryKind)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "")
        << "counted by " << varnel::test::allocationCounterMethod();
}

using namespace k7test;

TEST(RealTime, AudioThreadPathsAllocateNothing)
{
    constexpr int block = 64;
    qvStreamInfo info;
    ModulatorParams lfo;
    lfo.prepare(44100.0f / 32.0f, &info);
    lfo.setParameter(ModulatorParams::Sync, 1.0f);
    lfo.setParameter(ModulatorParams::RandomRate, 0.5f);
    lfo.setParameter(ModulatorParams::RandomDepth, 0.5f);

    K7StreamManager streams;
    streams.prepare(block, 2, 0);
    std::vector<float> device[2] = {std::vector<float>(block), std::vector<float>(block)};
    float* devicePointers[2] = {device[0].data(), device[1].data()};
    std::vector<float> input(block, 0.5f);
    float* in[2] = {input.data(), input.data()};
    K7SendAndOutput stage;
    stage.setParameter(K7SendAndOutput::OutputBus, 1.0f / 32.0f);
    stage.setParameter(K7SendAndOutput::Send1On, 1.0f);
    stage.setParameter(K7SendAndOutput::Send1On + 2, 0.7f);
    stage.prepare(&streams, 1.0f / 1024.0f, nullptr);

    TestModule module;
    RecordingObserver target; // a main-thread observer: the chain keeps its notices
    qvDSPProxy proxy(&module, &target);

    long allocations = -1;
    std::thread audio([&] {
        K7Modulator voice;
        float s = 0.3f, t = 1.0f;
        std::vector<K7ModRow> rows;
        for (int via = K7ModMatrix::Switch; via < K7ModMatrix::ViaCount; ++via) {
            for (K7ModForm form : {K7ModForm::Additive, K7ModForm::Scaling}) {
                K7ModRow row;
                row.evaluator = k7ModRowEvaluator(via, form);
                row.s = &s;
                row.v = &s;
                row.t = &t;
                row.k = 0.1f;
                row.g = 0.5f;
                rows.push_back(row);
            }
        }
        CountAllocations counted;
        voice.start(&lfo, true);
        for (int b = 0; b < 200; ++b) {
            lfo.advance(block, b * 0.05);
            voice.update();
            for (int tick = 0; tick < block / 32; ++tick)
                voice.tick(1.1f);
            for (K7ModRow& row : rows)
                row.evaluate();
            stage.setParameter(K7SendAndOutput::Level, float(b % 7) / 7.0f);
            streams.beginBlock(devicePointers, block, 0);
            stage.process(in, block, 0, 2, nullptr);
            module.setParameter(b % 5, float(b % 10) / 10.0f);
            module.raise(qvObserver::ParameterChanged, b % 5);
            module.raise(qvObserver::ModuleEvent, kInfo);
        }
        voice.release();
        allocations = counted.count();
    });
    audio.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(target.notices().empty());
    module.idle();
    EXPECT_FALSE(target.notices().empty());
}

// ---------------------------------------------------------------------------
// The patch and the voice pool

namespace {

constexpr int kPatchBlock = 64;

/// The MIDI a block of the tests below brings: notes, controllers the patch
/// answers itself (registered parameters, reset, all notes off, mono/poly),
/// pitch bend, pressure, a program change, and a note on another bus.
void playBlockOfMidi(k7test::PatchRig& rig, int b)
{
    const uint8_t note = uint8_t(48 + b % 24);
    rig.midi(0x90, note, 100);
    rig.midi(0xB0, 7, uint8_t(b % 128));
    rig.midi(0xE0, 0, uint8_t(b % 128));
    rig.midi(0xD0, uint8_t(b % 128), 0);
    rig.midi(0xA0, note, 30);
    switch (b % 8) {
    case 0: // bend range through the registered parameter
        rig.midi(0xB0, 101, 0);
        rig.midi(0xB0, 100, 0);
        rig.midi(0xB0, 6, uint8_t(2 + b % 12));
        rig.midi(0xB0, 96, 0);
        break;
    case 1:
        rig.midi(0xB0, 121, 0);
        break;
    case 2:
        rig.midi(0xB0, 123, 0);
        break;
    case 3:
        rig.midi(0xB0, uint8_t(b % 16 == 3 ? 126 : 127), 0);
        break;
    case 4:
        rig.midi(0xC0, uint8_t(b % 128), 0);
        break;
    default:
        break;
    }
    const uint8_t otherBus[3] = {0x90, note, 90};
    rig.patch->receiveMidiOnBus(otherBus, 1, true);
    rig.midi(0x80, note, 0);
}

} // namespace

TEST(RealTime, PatchProcessAndMidiAllocateNothing)
{
    // Tone; Midi { Tone, Gain, Filter }; Group(1) { Tone }; Gain.
    k7test::PatchRig rig(44100.0f, kPatchBlock);
    for (const char* type : {"TestTone", "TestMidi", "TestTone", "TestGain", "TestFilter"})
        ASSERT_TRUE(rig.add(type));
    ASSERT_TRUE(rig.add("TestGroup", 1));
    ASSERT_TRUE(rig.add("TestTone", 2));
    rig.patch->setPartChildren(1, 1);
    ASSERT_TRUE(rig.add("TestGain"));
    rig.settle();
    rig.patch->idle();

    long allocations = -1;
    std::thread audio([&] {
        varnel::test::CountAllocations counted;
        for (int b = 0; b < 400; ++b) {
            playBlockOfMidi(rig, b);
            if (b % 40 == 0) {
                // Fades: a part muted and soloed from the audio thread (as
                // assignments do), and control events through the queue.
                const int part = b / 40 % rig.patch->partCount();
                rig.patch->setPartParameterAt(part, int(K7Patch::MuteCode), float(b / 40 % 2));
                rig.patch->setPartParameterAt(0, int(K7Patch::SoloCode), float(b / 80 % 2));
                const uint8_t event[3] = {uint8_t(part), 64, 100};
                rig.patch->setData(K7Patch::QueueEvent, event, 3);
            }
            rig.patch->setParameter(K7PatchParameter::Pan, float(b % 10) / 10.0f);
            rig.process();
            rig.patch->streamInfoChanged(qelPlugin::TempoChanged, 120.0 + b % 3);
        }
        allocations = counted.count();
    });
    audio.join();
    EXPECT_EQ(allocations, 0);
    EXPECT_GT(rig.patch->heldNotes().changeCounter, 0);
}

TEST(RealTime, VoicePoolAllocatesNothing)
{
    // Starting, stealing (pool, patch, user and mute-group limits), load
    // shedding, releasing, and serving a user retired by the control thread.
    K7VoiceManager manager;
    manager.setPolyphonyLimit(24);
    K7PatchVoices patch(&manager);
    patch.setMaxPolyphony(16);
    patch.setMuteGroupLimit(3, 2);
    K7VoiceUser withStorage;
    ASSERT_TRUE(withStorage.reserveVoiceStorage(256, 12));
    withStorage.init(&patch);
    K7VoiceUser limited;
    limited.setPolyphony(4);
    limited.init(&patch);
    auto retired = std::make_unique<K7VoiceUser>();
    retired->init(&patch);
    manager.setAudioRunning(true);

    std::atomic<bool> retiredStarted{false};
    std::atomic<bool> retirementServed{false};
    long allocations = -1;
    std::thread audio([&] {
        varnel::test::CountAllocations counted;
        float level = 0.0f;
        for (int b = 0; b < 300 || !retirementServed.load(std::memory_order_acquire); ++b) {
            manager.beginBlock();
            if (b == 0) {
                for (int i = 0; i < 6; ++i)
                    retired->startVoice(0, nullptr);
                retiredStarted.store(true, std::memory_order_release);
            }
            for (int i = 0; i < 4; ++i) {
                if (K7Voice* v = withStorage.startVoice(i == 0 ? 3 : 0, nullptr))
                    v->stealLevel = level += 0.25f;
                if (K7Voice* v = limited.startVoice(0, nullptr))
                    v->stealLevel = level += 0.25f;
            }
            if (b % 7 == 0)
                manager.loadLimit(b % 14 == 0 ? K7VoiceManager::Load::Over : K7VoiceManager::Load::Moderate);
            else
                manager.loadLimit(K7VoiceManager::Load::Within);
            if (withStorage.voices())
                withStorage.stealVoice(withStorage.voices(), nullptr);
            if (b % 10 == 9)
                limited.releaseAll();
            std::this_thread::yield();
        }
        allocations = counted.count();
    });
    while (!retiredStarted.load(std::memory_order_acquire))
        std::this_thread::yield();
    retired.reset(); // waits for the audio thread to serve the retirement
    retirementServed.store(true, std::memory_order_release);
    audio.join();
    manager.setAudioRunning(false);
    EXPECT_EQ(allocations, 0);
    EXPECT_LE(manager.activeCount(), 24);
}

// The control thread inserts, replaces and removes parts (and reclaims)
// while the audio thread renders a thousand blocks with notes; every tenth
// block waits for the next edit, so the edits are spread over the run.
TEST(RealTime, AThousandBlocksAllocateNothingWhileAnotherThreadEditsTheParts)
{
    k7test::PatchRig rig(44100.0f, kPatchBlock);
    ASSERT_TRUE(rig.add("TestTone"));
    ASSERT_TRUE(rig.add("TestGain"));
    rig.settle();

    constexpr int kBlocks = 1000;
    std::atomic<int> edits{0};
    std::atomic<bool> done{false};
    varnel::test::WorkerFailures failures;
    long allocations = -1;
    std::thread audio([&] {
        varnel::test::CountAllocations counted;
        for (int b = 0; b < kBlocks; ++b) {
            if (b % 10 == 0) {
                while (edits.load(std::memory_order_acquire) < b / 10)
                    std::this_thread::yield();
            }
            rig.midi(0x90, uint8_t(48 + b % 24), 100);
            rig.process();
            rig.midi(0x80, uint8_t(48 + b % 24), 0);
            rig.patch->streamInfoChanged(0, 0.0);
            VARNEL_WORKER_CHECK(failures, std::isfinite(rig.device[0][kPatchBlock - 1]));
        }
        allocations = counted.count();
        done.store(true, std::memory_order_release);
    });

    const char* types[] = {"TestTone", "TestGain", "TestMidi", "TestGroup", "TestFilter"};
    K7Patch& p = *rig.patch;
    for (int i = 0; !done.load(std::memory_order_acquire); ++i) {
        const std::string doc = k7test::partDocument(types[i % 5]);
        const int n = p.partCount();
        bool edited = false;
        switch (i % 3) {
        case 0:
            edited = n < 8 && p.insertPart(i % (n + 1), doc.c_str(), int(doc.size()), K7PartAssignments::Keep);
            break;
        case 1:
            edited = n > 0 && p.replacePart(i % n, doc.c_str(), int(doc.size()), K7PartAssignments::Keep, {});
            break;
        default:
            edited = n > 1 && p.removePart(i % n);
            break;
        }
        p.idle();
        if (edited)
            edits.fetch_add(1, std::memory_order_release);
    }
    audio.join();
    failures.report();
    EXPECT_EQ(allocations, 0);
    EXPECT_GE(edits.load(), kBlocks / 10);
}

// Parts fade out of bypass and back while the control thread resets them at
// idle and copies out the held notes and the last controller: taking a
// reset part back (what it missed, the pitch state) and publishing those
// copies allocate nothing on the audio thread.
TEST(RealTime, PartsResetAtIdleComeBackWithoutAllocating)
{
    k7test::PatchRig rig(44100.0f, kPatchBlock);
    for (const char* type : {"TestTone", "TestGain", "TestFilter"})
        ASSERT_TRUE(rig.add(type));
    rig.settle();

    constexpr int kBlocks = 600;
    std::atomic<int> idles{0};
    std::atomic<bool> done{false};
    long allocations = -1;
    std::thread audio([&] {
        CountAllocations counted;
        int idlesAfterFade = 0;
        for (int b = 0; b < kBlocks; ++b) {
            // Every 30 blocks one part goes off or on. A fade lasts 22
            // blocks: two control passes after block 25 of each period see
            // the part that went off bypassed, and reset it.
            if (b % 30 == 25)
                idlesAfterFade = idles.load(std::memory_order_acquire) + 2;
            if (b % 30 == 0) {
                while (idles.load(std::memory_order_acquire) < idlesAfterFade)
                    std::this_thread::yield();
                const int part = 1 + b / 30 % 2;
                rig.patch->setPartParameterAt(part, int(K7Patch::MuteCode), b / 60 % 2 == 0 ? 1.0f : 0.0f);
            }
            rig.midi(0x90, uint8_t(48 + b % 24), 100);
            rig.midi(0xB0, uint8_t(20 + b % 10), uint8_t(b % 128));
            rig.midi(0xE0, 0, uint8_t(b % 128));
            rig.process();
            rig.midi(0x80, uint8_t(48 + b % 24), 0);
            rig.patch->streamInfoChanged(qelPlugin::TempoChanged, 120.0);
        }
        allocations = counted.count();
        done.store(true, std::memory_order_release);
    });
    while (!done.load(std::memory_order_acquire)) {
        rig.patch->idle();
        int length = 0;
        rig.patch->getData(K7Patch::HeldNotesData, length);
        rig.patch->getData(K7Patch::LastController, length);
        idles.fetch_add(1, std::memory_order_release);
        std::this_thread::yield();
    }
    audio.join();
    EXPECT_EQ(allocations, 0);
    // Each of the two parts was off five times, and reset at idle each time
    // (its first prepare came with its creation).
    EXPECT_EQ(rig.part(1)->prepares(), 6);
    EXPECT_EQ(rig.part(2)->prepares(), 6);
}
