// The piano roll's and the loop automator's hand-overs between the control
// thread and the audio thread: phrases, patterns and edits published while
// another thread plays them, and the answers other parts ask for read on the
// control thread meanwhile (run under the thread and address sanitizers);
// and the interleaving that matters forced with a pause point: an edit
// published while the audio thread is inside a block, after it took its
// requests, is played from that block on.
#include "PauseGate.h"
#include "PhraseTestSupport.h"

#include "automation/LoopAutomator.h"
#include "pianoroll/MonoPianoRoll.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace grooveslanesrollthreadstest {

using miditest::HeldBlock;
using miditest::MidiRig;
using phrasetest::code;

// Plays the piano roll and the loop automator on one thread while another sets phrases, edits
// lanes, reads answers and calls idle(). Two kinds of test are used: free-running ones, where both
// threads loop at full speed and start together on a flag, and held ones, where HeldBlock stops
// the audio thread inside a block so that an edit lands at a known moment. A held test arms the
// gate, starts the thread, waits until it is held, publishes, releases and joins. Only after the
// join does it look at the captured notes or the lane states.
constexpr int kBlock = 256;

// Four notes a quarter apart, each 0.2 long, with rising pitches, so that the last one ends at
// 0.95, inside the phrase end of 1. Pitch 0 sounds as key 48 in these tests, which lets a test
// tell from the keys heard which phrase was playing.
pianoroll::PianoRollPhrase phrase(int pitch)
{
    pianoroll::PianoRollPhrase p;
    p.end = 1.0f;
    p.count = 4;
    for (int i = 0; i < 4; ++i) {
        p.notes[i].start = 0.25f * float(i);
        p.notes[i].length = 0.2f;
        p.notes[i].pitch = pitch + i;
    }
    return p;
}

TEST(PianoRollThreads, PhrasesSetWhilePlayingAndAnswersReadMeanwhileStayWhole)
{
    MidiRig rig("MonoPianoRoll");
    qvDSP& m = rig.module();
    // Room is reserved up front so that the capture need not grow while the audio thread is adding
    // events to it.
    rig.capture().reserve(1 << 16);
    const pianoroll::PianoRollPhrase a = phrase(0);
    ASSERT_TRUE(m.setData(MonoPianoRoll::FirstPhraseRow, &a, a.usedBytes()));
    rig.noteOn(36);
    std::atomic<bool> done{false};
    std::atomic<bool> begun{false};
    std::thread audio([&] {
        // The audio thread waits for the flag so that its blocks do not run out before the control
        // loop has started.
        while (!begun.load())
            std::this_thread::yield();
        for (int b = 0; b < 400; ++b)
            rig.process(kBlock);
        done = true;
    });
    int sets = 0;
    begun = true;
    while (!done.load()) {
        // Even rounds publish pitch 12 and odd rounds pitch 0, so the phrase changes each time.
        // These sound as keys 60 to 63 and 48 to 51, the two ranges accepted at the end.
        const pianoroll::PianoRollPhrase p = phrase(sets % 2 ? 0 : 12);
        m.setData(MonoPianoRoll::FirstPhraseRow, &p, p.usedBytes());
        int length = 0;
        if (const void* curp = m.getData(code("curp"), length)) {
            float x = 0.0f;
            // The answer comes back as an untyped pointer, so its float is copied out instead of
            // being read through a cast. It is a position in a phrase of length 1, with a small
            // margin for rounding.
            std::memcpy(&x, curp, 4);
            EXPECT_GE(x, 0.0f);
            EXPECT_LT(x, 1.0f + 1e-4f);
        }
        m.getData(code("grve"), length);
        m.getData(code("tran"), length);
        m.idle();
        ++sets;
    }
    audio.join();
    EXPECT_GT(sets, 0);
    // Every note played came from one of the phrases set.
    for (const auto& start : phrasetest::noteStarts(rig)) {
        const int key = start.second;
        EXPECT_TRUE((key >= 48 && key < 52) || (key >= 60 && key < 64)) << key;
    }
}

// Recorded notes are gathered on the audio thread, but the phrase is changed by idle() on the
// control thread, so both have to keep running for the recording to arrive.
TEST(PianoRollThreads, NotesRecordedOnTheAudioThreadReachThePhraseThroughIdle)
{
    MidiRig rig("MonoPianoRoll");
    qvDSP& m = rig.module();
    rig.capture().reserve(1 << 16);
    pianoroll::PianoRollPhrase empty;
    empty.end = 4.0f;
    ASSERT_TRUE(m.setData(MonoPianoRoll::FirstPhraseRow, &empty, empty.usedBytes()));
    const uint8_t on = 1;
    ASSERT_TRUE(m.setData(MonoPianoRoll::RecordData, &on, 1));
    std::atomic<bool> done{false};
    std::atomic<bool> begun{false};
    std::thread audio([&] {
        while (!begun.load())
            std::this_thread::yield();
        for (int b = 0; b < 300; ++b) {
            // Each key is held for four blocks and followed by four of rest, climbing from 60 to
            // 71 and starting again. The last note-on, in block 296, gets no note-off, since the
            // loop ends before block 300.
            if (b % 8 == 0)
                rig.noteOn(60 + (b / 8) % 12);
            if (b % 8 == 4)
                rig.noteOff(60 + (b / 8) % 12);
            rig.process(kBlock);
        }
        done = true;
    });
    begun = true;
    while (!done.load()) {
        m.idle();
        int length = 0;
        m.getData(MonoPianoRoll::FirstPhraseRow, length);
        // Even a phrase without notes is reported with its header, so a shorter length would mean
        // a half-written answer.
        EXPECT_GE(length, pianoroll::PianoRollPhrase::HeaderBytes);
    }
    audio.join();
    // One more idle() after the join collects what was recorded since the loop's last call. With
    // the audio thread gone, the phrase can then be read directly.
    m.idle();
    EXPECT_GT(dynamic_cast<MonoPianoRoll&>(m).phrase(0).count, 0);
}

TEST(PianoRollThreads, APhraseSetInsideABlockPlaysFromThatBlock)
{
    MidiRig rig("MonoPianoRoll");
    qvDSP& m = rig.module();
    const pianoroll::PianoRollPhrase a = phrase(0);
    ASSERT_TRUE(m.setData(MonoPianoRoll::FirstPhraseRow, &a, a.usedBytes()));
    rig.noteOn(36);
    // An eighth of a beat is played first, so the old phrase is already running when the new one
    // arrives.
    rig.run(phrasetest::kBeat / 8, kBlock);
    HeldBlock held(&m);
    // Taken before the thread starts, so it marks the first frame of the block about to be held.
    // Notes from here on have to come from the new phrase.
    const int64_t from = rig.now();
    // The release is handed over along with the work because the thread cannot finish, and so
    // cannot be joined, while its block is held.
    varnel::test::JoinedThread audio([&] { held.release(); }, [&] { rig.run(phrasetest::kBeat, kBlock); });
    ASSERT_TRUE(held.waitUntilHeld());
    const pianoroll::PianoRollPhrase b = phrase(24);
    ASSERT_TRUE(m.setData(MonoPianoRoll::FirstPhraseRow, &b, b.usedBytes()));
    held.release();
    audio.join();
    const auto starts = phrasetest::noteStarts(rig, from);
    ASSERT_FALSE(starts.empty());
    for (const auto& s : starts)
        EXPECT_GE(s.second, 72) << "the old phrase at frame " << s.first;
}

TEST(PianoRollThreads, AuditionsAskedInsideABlockSoundAndEndInTheOrderAsked)
{
    // The editor's press and release (or release and next press) arrive
    // while the audio thread is inside a block: the next block plays them
    // in that order, and no key is left sounding.
    struct Case
    {
        const char* what;
        std::vector<std::array<int32_t, 2>> commands;
        std::vector<std::array<int, 2>> heard;  // status, key
    };
    const std::vector<Case> cases = {
        {"press, release", {{21, 12}, {22, 0}}, {{0x60, 60}, {0x80, 60}}},
        {"release, press", {{22, 0}, {21, 14}}, {{0x80, 60}, {0x60, 62}}},
        {"a press that never sounded is replaced", {{22, 0}, {21, 14}, {22, 0}, {21, 16}},
         {{0x80, 60}, {0x60, 64}}},
    };
    for (const Case& c : cases) {
        MidiRig rig("MonoPianoRoll");
        qvDSP& m = rig.module();
        // Command 21 presses the pitch that follows it and 22 releases. Index 12 sounds as key 60,
        // so each case begins with that key already sounding, and the capture is cleared so that
        // this first press is not counted.
        const int32_t press[5] = {21, 12, 0, 0, 0};
        ASSERT_TRUE(m.setData(MonoPianoRoll::EditCommandData, press, int(sizeof press)));
        rig.run(kBlock, kBlock);
        rig.capture().clear();
        HeldBlock held(&m);
        // Two blocks: the held one, during which the commands arrive, and the next one, which
        // plays them. In the third case index 14 is released before that block begins, so key 62
        // is never heard and only 16, key 64, follows the end of key 60.
        varnel::test::JoinedThread audio([&] { held.release(); }, [&] { rig.run(2 * kBlock, kBlock); });
        ASSERT_TRUE(held.waitUntilHeld());
        for (const auto& [command, index] : c.commands) {
            const int32_t record[5] = {command, index, 0, 0, 0};
            ASSERT_TRUE(m.setData(MonoPianoRoll::EditCommandData, record, int(sizeof record)));
        }
        held.release();
        audio.join();
        std::vector<std::array<int, 2>> heard;
        for (const miditest::Captured& e : rig.capture().events())
            heard.push_back({e.kind() & 0xF0, e.key()});
        EXPECT_EQ(heard, c.heard) << c.what;
    }
}

TEST(LoopAutomatorThreads, EditsWhilePlayingAndACommandInsideABlockActThere)
{
    MidiRig rig("LoopAutomator");
    auto& a = *rig.as<LoopAutomator>();
    automation::AutomationPattern p;
    for (int l = 0; l < automation::Lanes; ++l) {
        p.lanes[l].interpolate = l % 2;
        p.lanes[l].points[0] = {1, 20.0f};
        p.lanes[l].points[5] = {1, -40.0f};
        // Called after the points have been written, so that the count matches the lane's contents
        // when the pattern is handed over.
        p.lanes[l].countPoints();
    }
    ASSERT_TRUE(a.setData(LoopAutomator::PatternRow, &p, int(sizeof p)));
    rig.run(kBlock, kBlock);
    std::atomic<bool> done{false};
    std::atomic<bool> begun{false};
    std::thread audio([&] {
        while (!begun.load())
            std::this_thread::yield();
        for (int b = 0; b < 300; ++b)
            rig.process(kBlock);
        done = true;
    });
    int edits = 0;
    begun = true;
    while (!done.load()) {
        // Lane, step and value are derived from the round number, so the edits wander over four
        // lanes and 32 steps with values from -100 to 99; round 20, for example, sets lane 0, step
        // 20 to 140 - 100 = 40.
        const automation::LaneEditCommand set{13, edits % 4, edits % 32, (edits * 7) % 200 - 100, 0, 0, 0};
        a.setData(LoopAutomator::EditData, &set, int(sizeof set));
        const automation::LaneEditCommand length{17, edits % 4, 0, edits % 7, 0, 0, 0};
        a.setData(LoopAutomator::EditData, &length, int(sizeof length));
        int n = 0;
        a.getData(LoopAutomator::RunningFlags, n);
        a.getData(LoopAutomator::VisibleSteps, n);
        a.idle();
        ++edits;
    }
    audio.join();
    EXPECT_GT(edits, 0);

    // Held inside a block after it took its requests: lane 1 cleared then
    // stops in that very block.
    ASSERT_TRUE(a.laneRunning(0));
    HeldBlock held(&a);
    // Exactly one block is run, so a clear that took effect only in the following block would
    // leave the lane running and fail the test.
    varnel::test::JoinedThread block([&] { held.release(); }, [&] { rig.process(kBlock); });
    ASSERT_TRUE(held.waitUntilHeld());
    const automation::LaneEditCommand selectLane{33, 0, 0, 0, 0, 0, 0};
    const automation::LaneEditCommand clear{47, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(a.setData(LoopAutomator::EditData, &selectLane, int(sizeof selectLane)));
    ASSERT_TRUE(a.setData(LoopAutomator::EditData, &clear, int(sizeof clear)));
    held.release();
    block.join();
    EXPECT_FALSE(a.laneRunning(0));
    // Another lane still running shows that the clear stopped the selected lane alone and not the
    // whole automator.
    EXPECT_TRUE(a.laneRunning(1));
}

} // namespace grooveslanesrollthreadstest
