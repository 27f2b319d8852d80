// The recorder's hand-overs between threads, each forced into its bad
// interleaving through the recorder's pause points: both producers held
// with half a call queued while the GUI drains, a start taken back while
// the audio thread is about to take it, and the delegate list replaced
// while the audio thread walks it.

#include "RecorderRig.h"

#include "AudioRecorder/VEXAAudioRecorderDelegate.h"
#include "Undo/UndoManager.h"

#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace {

using recordertest::RecorderRig;
using namespace controllers;
using Point = MidiRecorder::PausePoint;

using varnel::test::spinUntil;

/// A gate a held thread waits at until the test opens it (or the deadline
/// passed).
struct Gate
{
    std::atomic<bool> reached{false};
    std::atomic<bool> open{false};
    void hold()
    {
        reached.store(true);
        EXPECT_TRUE(spinUntil([this] { return open.load(); })) << "a thread held in the recorder was never let go";
    }
    [[nodiscard]] bool waitUntilReached() const
    {
        return spinUntil([this] { return reached.load(); });
    }
};

/// The recorder's process-wide hook holding at `*slot`'s gate while it
/// lives: a test that fails and returns leaves no hook behind that holds at
/// a gate that is gone.
class HookAt
{
public:
    HookAt(Gate*& slot, Gate& gate, MidiRecorder::Pause::Hook hook) : m_slot(slot)
    {
        m_slot = &gate;
        MidiRecorder::Pause::set(hook);
    }
    ~HookAt()
    {
        MidiRecorder::Pause::set(nullptr);
        m_slot = nullptr;
    }

private:
    Gate*& m_slot;
};

// -- Both producers while the GUI drains ---------------------------------------------

// The GUI's completed idle passes, and how often the producers were held.
std::atomic<long> g_idlePasses{0};
std::atomic<long> g_midiPasses{0};
std::atomic<long> g_audioPasses{0};
std::atomic<int> g_held{0};
std::atomic<bool> g_releaseAll{false};

/// Every 64th pass of a producer's point waits, with half its call
/// queued, until the GUI has drained and merged once more.
void holdForAnIdlePass(Point point, const void*)
{
    std::atomic<long>* passes = point == Point::MidiInputQueued         ? &g_midiPasses
                                : point == Point::ProcessedEventsQueued ? &g_audioPasses
                                                                        : nullptr;
    if (!passes || passes->fetch_add(1) % 64 != 0)
        return;
    g_held.fetch_add(1);
    const long seen = g_idlePasses.load();
    while (g_idlePasses.load() < seen + 2 && !g_releaseAll.load())
        std::this_thread::yield();
}

TEST(RecorderThreads, TwoProducersWhileTheGuiDrainsLoseAndDoubleNothing)
{
    RecorderRig r;
    r.setRecordMode(0);
    setOn(r.own("Quantize"), false);
    setOn(r.own("QuantizeLengths"), false);
    r.startAudio();
    r.record(true);
    // The first note ends the wait; the producers play from then on.
    r.block();
    r.idle();
    r.play(qelMidiMessage::noteOn(0, 100, 100));
    for (int i = 0; i < 10; ++i) {
        r.block();
        r.idle();
    }
    r.play(qelMidiMessage::noteOff(0, 100));
    for (int i = 0; i < 10; ++i) {
        r.block();
        r.idle();
    }
    ASSERT_EQ(r.notesOf().size(), 1u);

    // 2500 blocks: each carries one processor call (a note-off and the next
    // note-on) and is followed by one live call of the same shape: 10,000
    // events. Live calls alternate with blocks, so each has a time of its
    // own.
    constexpr int kBlocks = 2500;
    constexpr int kPitches = 24;
    std::atomic<int> blocksDone{0};
    std::atomic<int> liveSent{0};
    std::atomic<bool> audioDone{false};
    // Set when the run takes past the deadline: every thread leaves.
    std::atomic<bool> gaveUp{false};
    MidiRecorder::Pause::set(&holdForAnIdlePass);
    std::thread audio([&] {
        for (int b = 0; b < kBlocks && !gaveUp.load(); ++b) {
            while (liveSent.load() < b && !gaveUp.load())
                std::this_thread::yield();
            std::vector<SequencerEvent> events;
            if (b > 0)
                events.push_back(RecorderRig::processorNote(0, 60 + (b - 1) % kPitches, 0));
            events.push_back(RecorderRig::processorNote(10, 60 + b % kPitches, 100));
            r.block(RecorderRig::kBlock, events);
            blocksDone.store(b + 1);
        }
        audioDone.store(true);
    });
    std::thread midi([&] {
        for (int sent = 0; sent < kBlocks && !gaveUp.load(); ++sent) {
            while (blocksDone.load() <= sent && !gaveUp.load())
                std::this_thread::yield();
            qelMidiMessage call[2];
            int n = 0;
            if (sent > 0)
                call[n++] = qelMidiMessage::noteOff(0, 24 + (sent - 1) % kPitches);
            call[n++] = qelMidiMessage::noteOn(0, 24 + sent % kPitches, 100);
            r.recorder->receiveMidiInput(nullptr, n, call);
            liveSent.store(sent + 1);
        }
    });
    // However long a busy machine takes, short of a run that never ends.
    const auto deadline = std::chrono::steady_clock::now() + 10 * varnel::test::kHandOverLimit;
    while (!audioDone.load()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            gaveUp.store(true);
            break;
        }
        r.rig.conductor->runIdleQueue();
        r.recorder->idle();
        g_idlePasses.fetch_add(1);
    }
    g_releaseAll.store(true);
    audio.join();
    midi.join();
    MidiRecorder::Pause::set(nullptr);
    ASSERT_FALSE(gaveUp.load()) << blocksDone.load() << " of " << kBlocks << " blocks";
    EXPECT_GT(g_held.load(), 40);

    const QString take = r.editClip();
    r.idle();
    r.record(false);
    r.block();
    r.idle();
    EXPECT_EQ(r.recorder->droppedEvents(), 0);

    const std::vector<ClipEvent> notes = r.notesOf(take);
    // Per pitch: every start once.
    std::map<int, std::set<double>> starts;
    int live = 0;
    int processed = 0;
    for (const ClipEvent& e : notes) {
        EXPECT_TRUE(starts[e.note].insert(e.time).second) << "note " << e.note << " twice at " << e.time;
        EXPECT_GT(e.endTime, e.time);
        if (e.note < 60)
            ++live;
        else if (e.note < 100)
            ++processed;
    }
    EXPECT_EQ(live, kBlocks);
    EXPECT_EQ(processed, kBlocks);
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

// -- A start taken back ---------------------------------------------------------------

Gate* g_requestGate = nullptr;

void holdAtRequest(Point point, const void*)
{
    if (point == Point::RequestAboutToBeTaken && g_requestGate)
        g_requestGate->hold();
}

TEST(RecorderThreads, StartTakenBackBeforeTheAudioThreadTakesItRunsNothing)
{
    RecorderRig r;
    r.setRecordMode(2);
    r.startAudio();
    Gate gate;
    std::optional<HookAt> hook(std::in_place, g_requestGate, gate, &holdAtRequest);
    r.record(true);
    ASSERT_TRUE(r.recorder->isTakeActive());
    varnel::test::JoinedThread audio([&] { gate.open.store(true); }, [&] { r.block(); });
    ASSERT_TRUE(gate.waitUntilReached());
    // The GUI changes its mind while the audio thread is about to start.
    r.record(false);
    EXPECT_FALSE(r.recorder->isTakeActive());
    gate.open.store(true);
    audio.join();
    hook.reset();
    EXPECT_FALSE(r.recorder->isRecording());
    EXPECT_EQ(r.rig.conductor->recordCount(), 0);
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
    // The next take runs as usual.
    r.record(true);
    r.block();
    EXPECT_TRUE(r.recorder->isRecording());
    r.record(false);
    r.block();
    r.idle();
    EXPECT_FALSE(r.recorder->isTakeActive());
}

TEST(RecorderThreads, StopTakenBackWhenAudioStoppedRunsOnceOnly)
{
    RecorderRig r;
    r.setRecordMode(2);
    r.startAudio();
    r.record(true);
    r.block();
    r.idle();
    ASSERT_TRUE(r.recorder->isRecording());
    Gate gate;
    std::optional<HookAt> hook(std::in_place, g_requestGate, gate, &holdAtRequest);
    r.record(false);
    varnel::test::JoinedThread audio([&] { gate.open.store(true); }, [&] { r.block(); });
    ASSERT_TRUE(gate.waitUntilReached());
    // The host reports the device stopped while its last block is about to
    // take the stop: the GUI stops the take itself.
    r.recorder->audioStopped();
    r.idle();
    EXPECT_FALSE(r.recorder->isTakeActive());
    gate.open.store(true);
    audio.join();
    hook.reset();
    r.idle();
    EXPECT_FALSE(r.recorder->isRecording());
    EXPECT_EQ(r.rig.conductor->recordCount(), 0);
    EXPECT_TRUE(r.recorder->takeStopRequest());
    EXPECT_FALSE(r.recorder->takeStopRequest()) << "one stop, not two";
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

// -- The delegate list ----------------------------------------------------------------------

class CountingDelegate : public VEXAAudioRecorderDelegate
{
public:
    CountingDelegate(const QString& path, std::atomic<bool>& destroyed)
        : VEXAAudioRecorderDelegate(nullptr, path, 48000, 1), m_destroyed(destroyed)
    {
    }
    ~CountingDelegate() override { m_destroyed.store(true); }
    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override { blocks.fetch_add(1); }
    bool isRecordThresholdHit() const override { return false; }

    std::atomic<int> blocks{0};

private:
    std::atomic<bool>& m_destroyed;
};

Gate* g_walkGate = nullptr;

void holdInWalk(Point point, const void*)
{
    if (point == Point::WalkingDelegates && g_walkGate)
        g_walkGate->hold();
}

TEST(RecorderThreads, DelegateListReplacedDuringAWalkLivesUntilTheWalkEnds)
{
    varnel::test::TempDir dir;
    RecorderRig r;
    r.setRecordMode(2);
    std::atomic<bool> destroyed{false};
    {
        qel::refptr<CountingDelegate> delegate(new CountingDelegate(dir.filePath("take.wav"), destroyed));
        r.recorder->addRecordingDelegate(delegate.get());
    }
    r.startAudio();
    r.record(true);
    r.block();
    ASSERT_TRUE(r.recorder->isRecording());
    Gate gate;
    std::optional<HookAt> hook(std::in_place, g_walkGate, gate, &holdInWalk);
    varnel::test::JoinedThread audio([&] { gate.open.store(true); }, [&] { r.block(); });
    ASSERT_TRUE(gate.waitUntilReached());
    // The GUI empties the list and frees what it can, without waiting: its
    // calls return while the audio thread is still held in the walk.
    EXPECT_TRUE(varnel::test::returnsWhileHeld(
        [&] {
            r.recorder->clearRecordingDelegates();
            r.recorder->idle();
            EXPECT_FALSE(destroyed.load()) << "the audio thread still walks it";
        },
        [&] { gate.open.store(true); }))
        << "the GUI thread waited for the audio thread";
    gate.open.store(true);
    audio.join();
    hook.reset();
    r.block();
    r.idle();
    EXPECT_TRUE(destroyed.load());
    r.record(false);
    r.block();
    r.idle();
}

} // namespace
