// The phrase sequencer's hand-overs between the control thread and the audio
// thread: patterns edited while another thread plays them (run under the
// thread and address sanitizers), and the interleavings that matter forced
// with pause points: an edit published and reclaimed while the audio thread
// holds the image it took; a recorded note applied while the audio thread is
// still inside the input that recorded it; requests raised inside a block,
// which act at the next one.
#include "PauseGate.h"
#include "PhraseTestSupport.h"

#include "K7Midi/K7MidiPausePoint.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace phrasethreadstest {

using namespace phrasetest;
using miditest::MidiRig;
using miditest::PauseGate;
using S = PolyPhraseSeq;

constexpr int kBlock = 256;

std::vector<Event> everySixteenth(int pitch)
{
    std::vector<Event> events;
    for (int i = 0; i < 16; ++i)
        events.push_back({0.25f * i, 0.2f, pitch});
    return events;
}

TEST(PhraseThreads, PatternsEditedWhileAnotherThreadPlaysThem)
{
    MidiRig rig("PolyPhraseSeq");
    rig.capture().reserve(1 << 17);
    PolyPhraseSeq& seq = sequencer(rig);
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, everySixteenth(12)));
    rig.module().setParameter(S::Latch, 1.0f);
    rig.noteOn(36);
    rig.process(kBlock);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    varnel::test::JoinedThread audio([&] { stop.store(true); }, [&] {
        while (!stop.load()) {
            rig.process(kBlock);
            ++blocks;
        }
    });
    PhrasePatternBank& bank = seq.bank();
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, everySixteenth(12 + i % 12)));
        bank.insertEvent(0, 0.125f, 40, 0.5f, PhraseOverlaps::ResolveNow, 0.1f);
        bank.setValue(0, 3, PhraseValue::Velocity, 0.3f);
        bank.deleteEvent(0, 5);
        if (i % 20 == 0) {
            int length = 0;
            const uint8_t* image = bank.exportMidi(0, length);
            if (image)
                bank.importMidi(1, image, length);
            bank.performMacro(0, PhraseMacro::OctaveUp);
        }
        rig.module().setData(S::FirstNameRow, "Verse", 6);
        rig.module().setParameter(S::Intensity, float(i % 10) / 10.0f);
        int length = 0;
        rig.module().getData(S::TransportData, length);
        rig.module().getData(S::PatternNameText, length);
        rig.module().getData(code("curp"), length);
        rig.module().idle();
        // Edits and blocks interleave: the audio thread keeps up.
        while (blocks.load() < i)
            std::this_thread::yield();
    }
    // Seven beats of blocks in all, the last edit taken.
    while (blocks.load() < 600)
        std::this_thread::yield();
    stop = true;
    audio.join();
    rig.module().idle();
    EXPECT_TRUE(seq.running());
    EXPECT_GT(noteStarts(rig).size(), 10u);
    EXPECT_EQ(bank.pattern(0).count, 16);
}

TEST(PhraseThreads, AnImageTheAudioThreadHoldsOutlivesNewerEditsAndTheirReclaiming)
{
    MidiRig rig("PolyPhraseSeq", 8192);
    PolyPhraseSeq& seq = sequencer(rig);
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, everySixteenth(12)));
    rig.module().setParameter(S::Latch, 1.0f);
    rig.noteOn(36);
    rig.process(kBlock);

    PhrasePause::set(&PauseGate::pass<PhrasePausePoint>);
    PauseGate::arm(PhrasePausePoint::PatternsTaken, &seq);
    const int64_t heldBlock = rig.now();
    varnel::test::JoinedThread audio([&] { PauseGate::release(); }, [&] { rig.process(8192); });
    ASSERT_TRUE(PauseGate::waitHeld());
    // The audio thread has taken pattern 0's image and not read it yet; the
    // control thread replaces the pattern three times and frees what it may.
    for (int pitch : {20, 21, 22}) {
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, everySixteenth(pitch)));
        rig.module().idle();
    }
    PauseGate::release();
    audio.join();
    PhrasePause::set(nullptr);

    // The held block played the image it took; the next plays the newest.
    const int64_t nextBlock = rig.now();
    rig.process(8192);
    std::vector<int> heldKeys;
    std::vector<int> nextKeys;
    for (const auto& [frame, key] : noteStarts(rig, heldBlock))
        (frame < nextBlock ? heldKeys : nextKeys).push_back(key);
    ASSERT_FALSE(heldKeys.empty());
    ASSERT_FALSE(nextKeys.empty());
    for (int key : heldKeys)
        EXPECT_EQ(key, 60);
    for (int key : nextKeys)
        EXPECT_EQ(key, 70);
}

TEST(PhraseThreads, ARecordedNoteIsAppliedWhileTheInputThatRecordedItIsStillRunning)
{
    MidiRig rig("PolyPhraseSeq");
    PolyPhraseSeq& seq = sequencer(rig);
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {}));
    const uint8_t on = 1;
    ASSERT_TRUE(rig.module().setData(S::RecordData, &on, 1));
    rig.process(kBlock);

    PhrasePause::set(&PauseGate::pass<PhrasePausePoint>);
    PauseGate::arm(PhrasePausePoint::RecordingQueued, &seq);
    std::thread audio([&] { rig.noteOn(64, 100); });
    EXPECT_TRUE(PauseGate::waitHeld());
    // The note is queued; the sequencer has not started yet. The control
    // thread applies it and publishes the pattern with it.
    rig.module().idle();
    EXPECT_EQ(seq.bank().pattern(0).count, 1);
    PauseGate::release();
    audio.join();
    PhrasePause::set(nullptr);

    EXPECT_TRUE(seq.running());
    for (int b = 0; b < 8; ++b) {
        rig.process(kBlock);
        rig.module().idle();
    }
    rig.noteOff(64);
    rig.process(kBlock);
    rig.module().idle();
    const PhrasePattern& p = seq.bank().pattern(0);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.events[0].pitch, 16);
    EXPECT_EQ(p.events[0].flags, 0);
    EXPECT_NEAR(p.events[0].length, 9.0 * kBlock / kBeat, 0.03);
}

TEST(PhraseThreads, RequestsRaisedInsideABlockActAtTheNextOne)
{
    struct Case
    {
        const char* what;
        int id;
        uint8_t byte;
    };
    const Case cases[] = {
        {"pending actions with a reset", code("prer"), 1},
        {"the host's stop", code("stop"), 0},
        {"the engine's reset", code("K7zz"), 0},
    };
    for (const Case& c : cases) {
        MidiRig rig("PolyPhraseSeq");
        PolyPhraseSeq& seq = sequencer(rig);
        rig.noteOn(36);
        rig.process(kBlock);

        K7MidiPause::set(&PauseGate::pass<K7MidiPausePoint>);
        PauseGate::arm(K7MidiPausePoint::BlockTookRequests, &seq);
        std::thread audio([&] { rig.process(kBlock); });
        EXPECT_TRUE(PauseGate::waitHeld());
        EXPECT_TRUE(rig.module().setData(c.id, &c.byte, 1)) << c.what;
        PauseGate::release();
        audio.join();
        K7MidiPause::set(nullptr);

        EXPECT_TRUE(seq.running()) << c.what << ": acted inside the block that was running";
        std::thread next([&] { rig.process(kBlock); });
        next.join();
        EXPECT_FALSE(seq.running()) << c.what;
    }
}

} // namespace phrasethreadstest
