// "AudioPlayback" made by the loaded plug-in and driven as the program
// drives it: clip audio collected by frame and played through blocks that
// the event sequencer splits, the prepared capacity, input monitoring of
// the edited instrument (the arranger's states written here as the arranger
// writes them), the recording threshold, and the GUI thread's state writes
// against a playing audio thread.
#include "vexaPluginTest/PluginRig.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using varnel::test::PluginRig;

// Most tests prepare this many frames, so it is also the buffers' capacity: the literal 511 and
// 512 in the expectations are its last frame and the first one past it.
constexpr int kBlock = 512;
// An instrument's id comes from the song: it may hold a marker of its own.
const char* const kPlaybackInstrument = "Audio %1";
const char* const kOtherInstrument = "Audio2";

/// One stereo output (or input) buffer.
struct Stereo
{
    explicit Stereo(int frames, float value = 0.0f) : left(size_t(frames), value), right(size_t(frames), value) {}
    /// Channel pointers at `frame`, as the event sequencer advances them.
    float** at(int frame)
    {
        // The array is a member that each call aims anew: a pointer returned earlier then shows
        // the later frame, and it must not outlive the buffer. A copied Stereo is usable as soon
        // as at is called on it.
        pointers[0] = left.data() + frame;
        pointers[1] = right.data() + frame;
        return pointers;
    }
    void fill(float value)
    {
        std::fill(left.begin(), left.end(), value);
        std::fill(right.begin(), right.end(), value);
    }

    std::vector<float> left;
    std::vector<float> right;
    float* pointers[2] = {nullptr, nullptr};
};

/// A clip's audio whose every sample tells its frame in the block: left
/// i, right -i.
Stereo staircase(int frames)
{
    Stereo s(frames);
    for (int i = 0; i < frames; ++i) {
        // Block-sized integers are exact in a float, so tests may compare with ==. Frame 0 is the
        // one frame that looks like silence: right holds -0.0f there, which equals 0.0f.
        s.left[size_t(i)] = float(i);
        s.right[size_t(i)] = -float(i);
    }
    return s;
}

// One AudioPlayback DSP in a freshly loaded plug-in for each test, with helpers for both sides:
// those that write the monitoring, clip and record states stand for the GUI thread, add and play
// for the audio thread. A test prepares the DSP itself, since some check what happens before that.
class AudioPlaybackTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests use dsp without
        // checking it.
        ASSERT_TRUE(rig.loaded);
        dsp = rig.create("AudioPlayback", kPlaybackInstrument);
        ASSERT_TRUE(dsp);
    }
    // Drops the fixture's reference to the DSP while the state references and the rig still exist.
    void TearDown() override { dsp.reset(); }

    std::string statePath(const char* name) const { return dsp->path() + "/" + name; }
    void setOn(Property* property, bool on)
    {
        rig.map->setPropertyState(property, TwoStateTranslator::createInitialState(on, false, "Off", "On"));
    }
    void setText(Property* property, const char* text)
    {
        rig.map->setPropertyState(property, StringTranslator::createInitialState(text, false));
    }
    /// The arranger's clip `clip` belongs to `instrument`.
    void clipOf(const char* clip, const char* instrument)
    {
        qel::refptr<Property> id = rig.state(std::string("/Client/Arranger/Clips/") + clip + "/InstrumentId");
        setText(id.get(), instrument);
        // Kept so that a test can move the clip it named last to another instrument through
        // back().
        clipInstruments.push_back(id);
    }
    void setMonitoring(bool on) { setOn(rig.state(statePath("InputMonitoring")).get(), on); }
    void editClip(const char* clip) { setText(editClipState.get(), clip); }
    /// Monitoring on, and the edit clip a clip of this instrument.
    void monitorThisInstrument()
    {
        clipOf("Clip1", kPlaybackInstrument);
        editClip("Clip1");
        setMonitoring(true);
    }

    void add(Stereo& audio, int frames, int offset)
    {
        int flags = 0;
        // Hands over the clip from its own first sample; offset is only the place in the block.
        // With a staircase, sample i is therefore expected at frame offset + i.
        dsp->addAudio(2, audio.at(0), frames, &flags, offset);
    }
    /// One segment [begin, end) of the block, pointers advanced to its start.
    void play(Stereo& out, int begin, int end, int nIn = 0, Stereo* in = nullptr)
    {
        unsigned flags = 0;
        // begin counts twice, as the pointers' advance and as the offset: play(out, 100, 300) asks
        // for 200 frames, written from out's frame 100, at offset 100. A null in reaches the DSP
        // as no input at all, whatever nIn says.
        dsp->process(nIn, in ? in->at(begin) : nullptr, 2, out.at(begin), end - begin, &flags, begin);
    }

    // Must stay the first member: the state members below are initialised from it in declaration
    // order, and everything taken from it is released before it.
    PluginRig rig{ZADARUDOVO_PLUGIN};
    qel::refptr<vexaDSP> dsp;
    qel::refptr<Property> editClipState = rig.state("/Client/Arranger/EditClip");
    qel::refptr<Property> recordState = rig.state("/Client/Arranger/Record");
    std::vector<qel::refptr<Property>> clipInstruments;
};

TEST_F(AudioPlaybackTest, RecordingThresholdReadsInDecibelsAndIsLockedWhileRecording)
{
    qel::refptr<Property> threshold = rig.state(statePath("RecordingThreshold"));
    auto* level = qobject_cast<NormalizedFloatTranslator*>(threshold->translator());
    ASSERT_NE(level, nullptr);
    EXPECT_FLOAT_EQ(level->value(), 0.3f);
    EXPECT_FLOAT_EQ(level->defaultValue(), 0.3f);
    // 20 * log10(0.3) is -10.457, shown with two decimals.
    EXPECT_EQ(level->text(), "-10.46 DB");
    EXPECT_TRUE(level->editable());

    auto* monitoring = qobject_cast<TwoStateTranslator*>(rig.state(statePath("InputMonitoring"))->translator());
    ASSERT_NE(monitoring, nullptr);
    EXPECT_FALSE(monitoring->state());
    EXPECT_EQ(monitoring->entries(), (QStringList{"Off", "On"}));
    // Both are kept in sessions.
    EXPECT_TRUE(dsp->childList()->hasChild("RecordingThreshold"));
    EXPECT_TRUE(dsp->childList()->hasChild("InputMonitoring"));

    setOn(recordState.get(), true);
    // Checked with no idle call in between: the lock has to follow the record state at once.
    EXPECT_FALSE(level->editable());
    setOn(recordState.get(), false);
    EXPECT_TRUE(level->editable());

    // A DSP made while the arranger records starts locked.
    setOn(recordState.get(), true);
    // The other instrument gives this DSP a path of its own, so the lookup below finds its
    // threshold and not the first DSP's.
    qel::refptr<vexaDSP> second = rig.create("AudioPlayback", kOtherInstrument);
    auto* secondLevel =
        qobject_cast<NormalizedFloatTranslator*>(rig.state(second->path() + "/RecordingThreshold")->translator());
    ASSERT_NE(secondLevel, nullptr);
    EXPECT_FALSE(secondLevel->editable());
}

// A span given to addAudio and whether it is kept. It is all or nothing: a span that does not fit
// is dropped whole, not cut.
struct CapacityCase
{
    int frames;
    int offset;
    bool kept;
};

class AudioPlaybackCapacity : public AudioPlaybackTest, public ::testing::WithParamInterface<CapacityCase>
{
};

TEST_P(AudioPlaybackCapacity, ASpanIsKeptOnlyWithinThePreparedFrames)
{
    const CapacityCase c = GetParam();
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    // Longer than the longest span in the table (600 frames), so no case reads past the clip.
    Stereo clip(700, 1.0f);
    add(clip, c.frames, c.offset);
    Stereo out(kBlock);
    play(out, 0, kBlock);
    for (int i = 0; i < kBlock; ++i) {
        const bool inSpan = c.kept && i >= c.offset && i < c.offset + c.frames;
        ASSERT_EQ(out.left[size_t(i)], inSpan ? 1.0f : 0.0f) << "frame " << i;
        ASSERT_EQ(out.right[size_t(i)], inSpan ? 1.0f : 0.0f) << "frame " << i;
    }
}

// 12 frames at 500 end exactly at 512 and fit; 13 would end at 513 and are dropped. An empty span,
// a negative length and a negative offset leave the block silent as well.
INSTANTIATE_TEST_SUITE_P(Spans, AudioPlaybackCapacity,
                         ::testing::Values(CapacityCase{600, 0, false}, CapacityCase{12, 500, true},
                                           CapacityCase{13, 500, false}, CapacityCase{512, 0, true},
                                           CapacityCase{-1, 0, false}, CapacityCase{10, -1, false},
                                           CapacityCase{0, 0, false}));

TEST_F(AudioPlaybackTest, SpansAddUpAndASmallerPrepareKeepsTheBuffers)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    Stereo quarter(kBlock, 0.25f), half(kBlock, 0.5f);
    add(quarter, kBlock, 0);
    add(half, 100, 100);
    Stereo out(kBlock);
    play(out, 0, kBlock);
    // Frames 100 to 199 hold both spans, 0.25 + 0.5 = 0.75. Frames 99 and 200 are the neighbours
    // that show neither end is off by one.
    EXPECT_EQ(out.left[99], 0.25f);
    EXPECT_EQ(out.left[100], 0.75f);
    EXPECT_EQ(out.right[199], 0.75f);
    EXPECT_EQ(out.right[200], 0.25f);

    // Asks for less than before. The span added next covers frames 500 to 511, wholly past 256, so
    // it is heard only if the capacity stayed at 512.
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, 256));
    out.fill(0.0f);
    add(half, 12, 500);
    play(out, 0, kBlock);
    EXPECT_EQ(out.left[511], 0.5f) << "still 512 frames";
    EXPECT_EQ(out.left[499], 0.0f);
}

TEST_F(AudioPlaybackTest, BeforeTheFirstPrepareNothingIsTakenOrWritten)
{
    monitorThisInstrument();
    // 3.0 is neither the clip, the input, their sum nor silence, so any write to the output shows,
    // a clear to zero included.
    Stereo clip(kBlock, 1.0f), in(kBlock, 0.5f), out(kBlock, 3.0f);
    add(clip, 1, 0);
    play(out, 0, kBlock, 2, &in);
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 3.0f), kBlock);
    EXPECT_EQ(std::count(out.right.begin(), out.right.end(), 3.0f), kBlock);

    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    // With monitoring off and no input passed, only the span added before the prepare could still
    // make a sound.
    setMonitoring(false);
    out.fill(0.0f);
    play(out, 0, kBlock);
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 0.0f), kBlock) << "the dropped span stays dropped";
}

// One row of the monitoring table: who is edited, what the host passes as input, and the constant
// level expected on each output. nIn and rightInput vary separately, because a host may count two
// channels and still pass a null right one.
struct MonitoringCase
{
    bool monitoring;
    const char* editedInstrument;
    int nIn;
    bool rightInput;
    float left;
    float right;
};

class AudioPlaybackMonitoring : public AudioPlaybackTest, public ::testing::WithParamInterface<MonitoringCase>
{
};

TEST_P(AudioPlaybackMonitoring, TheInputIsHeardOnlyWhileMonitoringTheEditedInstrument)
{
    const MonitoringCase c = GetParam();
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    clipOf("Clip1", c.editedInstrument);
    editClip("Clip1");
    setMonitoring(c.monitoring);

    Stereo in(kBlock);
    std::fill(in.left.begin(), in.left.end(), 0.25f);
    std::fill(in.right.begin(), in.right.end(), 0.5f);
    // Three pointers, so that the case with nIn 3 has one for each channel it claims. The levels
    // 0.25 and 0.5 tell which input reached which output.
    float* inputs[3] = {in.left.data(), c.rightInput ? in.right.data() : nullptr, in.right.data()};
    Stereo out(kBlock);
    unsigned flags = 0;
    dsp->process(c.nIn, inputs, 2, out.at(0), kBlock, &flags, 0);
    EXPECT_EQ(out.left.front(), c.left);
    EXPECT_EQ(out.left.back(), c.left);
    EXPECT_EQ(out.right.front(), c.right);
    EXPECT_EQ(out.right.back(), c.right);
}

// One input, or two with a null right one, is heard on both sides at 0.25. No input or three
// inputs give silence although monitoring is on, and so does switching monitoring off or editing
// the other instrument's clip.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioPlaybackMonitoring,
    ::testing::Values(MonitoringCase{true, kPlaybackInstrument, 1, true, 0.25f, 0.25f},
                      MonitoringCase{true, kPlaybackInstrument, 2, true, 0.25f, 0.5f},
                      MonitoringCase{true, kPlaybackInstrument, 2, false, 0.25f, 0.25f},
                      MonitoringCase{true, kPlaybackInstrument, 0, true, 0.0f, 0.0f},
                      MonitoringCase{true, kPlaybackInstrument, 3, true, 0.0f, 0.0f},
                      MonitoringCase{false, kPlaybackInstrument, 2, true, 0.0f, 0.0f},
                      MonitoringCase{true, kOtherInstrument, 1, true, 0.0f, 0.0f},
                      MonitoringCase{true, kOtherInstrument, 2, true, 0.0f, 0.0f},
                      MonitoringCase{false, kOtherInstrument, 2, true, 0.0f, 0.0f}));

/// The program's side of a state: counts what it is told.
class CountingObserver : public Property::Observer
{
public:
    void stateChanged(Property*) override { ++changes; }
    int changes = 0;
};

TEST_F(AudioPlaybackTest, MonitoringFollowsTheEditClipFromBlockToBlock)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    Stereo in(kBlock, 0.25f), out(kBlock);
    // Nothing is collected in this test and the output is cleared first, so 0.25 can only be the
    // input. Looking at the left's first and the right's last frame covers both channels and both
    // ends of the block.
    const auto heard = [&] {
        out.fill(0.0f);
        play(out, 0, kBlock, 2, &in);
        return out.left[0] == 0.25f && out.right[kBlock - 1] == 0.25f;
    };

    // The program switches monitoring through the state's translator and
    // sees the change it made.
    qel::refptr<Property> monitoring = rig.state(statePath("InputMonitoring"));
    CountingObserver program;
    monitoring->addObserver(&program, false);
    qobject_cast<TwoStateTranslator*>(monitoring->translator())->setState(true);
    // Exactly one: the DSP follows this state and must not write it again in answer.
    EXPECT_EQ(program.changes, 1);

    clipOf("Clip1", kOtherInstrument);
    clipOf("Clip2", kPlaybackInstrument);
    editClip("Clip1");
    EXPECT_FALSE(heard()) << "another instrument's clip is edited";
    editClip("Clip2");
    EXPECT_TRUE(heard()) << "from the next block on";
    // The edit clip stays Clip2 and only its instrument changes, so the DSP has to follow both
    // states, not just the edit clip.
    setText(clipInstruments.back().get(), kOtherInstrument);
    EXPECT_FALSE(heard()) << "the edited clip moved to another instrument";
    setText(clipInstruments.back().get(), kPlaybackInstrument);
    EXPECT_TRUE(heard());
    editClip("");
    EXPECT_FALSE(heard()) << "no clip edited: no instrument monitored";
    editClip("Clip2");
    EXPECT_TRUE(heard());
    editClip("Clip3");
    EXPECT_FALSE(heard()) << "a clip that names no instrument";
    // The observer is a local that is destroyed before the property reference above it, so it has
    // to be detached while it still exists.
    monitoring->removeObserver(&program);
}

TEST_F(AudioPlaybackTest, ASessionThatMonitorsIsHeardFromTheFirstBlock)
{
    // The restored state is there before the instrument's DSP is made.
    qel::refptr<Property> restored = rig.state("/Client/Instruments/Audio3/DSP/InputMonitoring");
    setOn(restored.get(), true);
    clipOf("Clip1", "Audio3");
    editClip("Clip1");
    // Made only after all three states are written: no change arrives later, so the DSP must read
    // the values it finds at construction.
    qel::refptr<vexaDSP> restoredDSP = rig.create("AudioPlayback", "Audio3");
    ASSERT_TRUE(rig.prepare(restoredDSP.get(), 48000.0f, kBlock));
    Stereo in(kBlock, 0.25f), out(kBlock);
    unsigned flags = 0;
    restoredDSP->process(1, in.at(0), 2, out.at(0), kBlock, &flags, 0);
    EXPECT_EQ(out.right[0], 0.25f);
}

TEST_F(AudioPlaybackTest, AStaircaseThroughASplitBlockPlaysEachFrameOnceInItsPlace)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    Stereo clip = staircase(kBlock);
    Stereo out(kBlock);
    add(clip, kBlock, 0);
    // Events at frames 100 and 300 split the block into three segments.
    play(out, 0, 100);
    // Frame 100 must hold 100 here. A DSP that ignored the offset and read its buffer from the
    // start again would give 0.
    play(out, 100, 300);
    play(out, 300, kBlock);
    for (int i = 0; i < kBlock; ++i) {
        ASSERT_EQ(out.left[size_t(i)], float(i)) << "frame " << i;
        ASSERT_EQ(out.right[size_t(i)], -float(i)) << "frame " << i;
    }

    // The next block, with nothing collected, is silent.
    out.fill(0.0f);
    play(out, 0, 100);
    play(out, 100, kBlock);
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 0.0f), kBlock);
    EXPECT_EQ(std::count(out.right.begin(), out.right.end(), 0.0f), kBlock);

    // A span that starts in the block's middle and crosses a split.
    out.fill(0.0f);
    add(clip, 150, 250);
    play(out, 0, 300);
    play(out, 300, kBlock);
    for (int i = 0; i < kBlock; ++i) {
        // The clip's sample 0 lands at 250, so frame 300, the first after the split, expects 50,
        // and the span ends before 250 + 150 = 400.
        const float expected = i >= 250 && i < 400 ? float(i - 250) : 0.0f;
        ASSERT_EQ(out.left[size_t(i)], expected) << "frame " << i;
    }
}

TEST_F(AudioPlaybackTest, WhatABlockLeftUnplayedDoesNotReachTheNext)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    Stereo clip = staircase(kBlock), ones(kBlock, 1.0f), out(kBlock);
    add(clip, kBlock, 0);
    play(out, 0, 100);
    play(out, 300, kBlock); // frames 100..299 were never played

    out.fill(0.0f);
    add(ones, kBlock, 0);
    play(out, 0, kBlock);
    // A leftover would add to the ones: frame 150 would read 151 instead of 1.
    EXPECT_EQ(std::count(out.left.begin(), out.left.end(), 1.0f), kBlock);
    EXPECT_EQ(std::count(out.right.begin(), out.right.end(), 1.0f), kBlock);
}

TEST_F(AudioPlaybackTest, ASegmentPastThePreparedFramesIsCutAndReportedOnce)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    monitorThisInstrument();
    Stereo clip(kBlock, 0.5f), in(600, 1.0f), out(600);
    add(clip, kBlock, 0);
    varnel::test::MessageCapture log;
    play(out, 0, 600, 2, &in);
    // The clip's 0.5 plus the monitored 1.0, at the first and the last prepared frame. Past them
    // not even the input is passed on, although it has 600 frames.
    for (int i : {0, kBlock - 1})
        EXPECT_EQ(out.left[size_t(i)], 1.5f) << "frame " << i;
    for (int i : {kBlock, 599})
        EXPECT_EQ(out.left[size_t(i)], 0.0f) << "frame " << i << " lies past the buffers";

    out.fill(0.0f);
    // Starts inside the prepared frames and ends outside, so 62 frames (450 to 511) are played.
    // The clip was used up by the call before, which leaves the input's 1.0 alone.
    play(out, 450, 600, 2, &in);
    EXPECT_EQ(out.right[450], 1.0f);
    EXPECT_EQ(out.right[511], 1.0f);
    EXPECT_EQ(out.right[512], 0.0f);
    EXPECT_TRUE(log.messages().isEmpty()) << "never a word from the audio thread";

    // Two calls ran over and two idle passes follow, yet one warning is expected: the report waits
    // for idle and is not repeated.
    dsp->idle();
    dsp->idle();
    ASSERT_EQ(log.warnings().size(), 1);
    EXPECT_TRUE(log.warnings()[0].contains(QString::fromStdString(dsp->path()) +
                                           ": asked to play past its 512 prepared frames"))
        << log.warnings()[0].toStdString();
}

TEST_F(AudioPlaybackTest, CollectingAndPlayingAllocateNothing)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    monitorThisInstrument();
    Stereo first = staircase(kBlock), second(kBlock, 0.5f), in(kBlock, 0.25f), out(kBlock);
    // An allocation kind the counter cannot see would make the zeros below meaningless.
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    // Created after the buffers, whose own allocations must not count.
    varnel::test::CountAllocations audioThread;
    for (int block = 0; block < 16; ++block) {
        add(first, kBlock, 0);
        // 312 + 200 is exactly 512, so the span is kept and each block mixes two spans and the
        // input.
        add(second, 200, 312);
        play(out, 0, 100, 2, &in);
        play(out, 100, kBlock, 2, &in);
    }
    EXPECT_EQ(audioThread.count(), 0);
    EXPECT_EQ(audioThread.frees(), 0);
}

TEST_F(AudioPlaybackTest, TheGuiThreadSwitchesMonitoringWhileTheAudioThreadPlays)
{
    ASSERT_TRUE(rig.prepare(dsp.get(), 48000.0f, kBlock));
    clipOf("Clip1", kPlaybackInstrument);
    clipOf("Clip2", kOtherInstrument);
    std::atomic<bool> stop{false};
    // Relaxed counting is enough for both counters: the final reads come after join, which orders
    // them behind the thread's last write.
    std::atomic<int> heardBlocks{0};
    std::atomic<int> badBlocks{0};
    std::thread audio([&] {
        // The thread owns its buffers and shares only the DSP and the three atomics with the
        // test's thread.
        Stereo clip(kBlock, 0.5f), in(kBlock, 0.25f), out(kBlock);
        while (!stop.load(std::memory_order_acquire)) {
            out.fill(0.0f);
            add(clip, kBlock, 0);
            play(out, 0, 200, 2, &in);
            play(out, 200, kBlock, 2, &in);
            // Each frame holds the clip, plus the input while monitored.
            const float first = out.left[0];
            // 0.5 is the clip alone, 0.75 the clip with the input; anything else is a lost clip or
            // a wrong mix. Only frame 0 is judged, so a switch between the two segments is not
            // tested here.
            if (first != 0.5f && first != 0.75f)
                badBlocks.fetch_add(1, std::memory_order_relaxed);
            if (first == 0.75f)
                heardBlocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    for (int i = 0; i < 500; ++i) {
        // The steps of two and three run through every pairing of monitoring on or off with either
        // clip within the first four rounds.
        setMonitoring(i % 2 == 0);
        editClip(i % 3 == 0 ? "Clip2" : "Clip1");
    }
    // Ends in a monitored state, since the loop may be over before the audio thread has played a
    // single block.
    editClip("Clip1");
    setMonitoring(true);
    QElapsedTimer waited;
    waited.start();
    // Limited to ten seconds, so a DSP that is never heard fails the check below instead of
    // hanging the run.
    while (heardBlocks.load(std::memory_order_relaxed) == 0 && waited.elapsed() < 10000)
        std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    // Nothing between the thread's start and this join may return early, as a fatal assertion
    // would: destroying a joinable std::thread ends the program.
    audio.join();
    EXPECT_GT(heardBlocks.load(), 0);
    EXPECT_EQ(badBlocks.load(), 0);
}

} // namespace
