// The processor control: the switch across the GUI and audio threads (with
// a running device, a stopped one and none), the hand-over of the output,
// "StopAll", the recorder's share, and three threads switching at once.

#include "ProcessorRig.h"

#include "K7Engine/K7VoiceManager.h"
#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"

#include <QScopeGuard>

#include <chrono>
#include <condition_variable>
#include <thread>

using namespace processortest;

namespace {

class ProcessorControlTest : public ::testing::Test
{
protected:
    ProcessorControlTest()
    {
        rig.makeControl();
        rig.control->setOutput(output.get());
    }
    QString activeName() const
    {
        MIDIProcessor* p = rig.control->activeProcessor();
        return p ? QString::fromStdString(p->name()) : QString();
    }

    ProcessorRig rig;
    ScriptedModules scripted;
    qel::refptr<RecordingOutput> output{new RecordingOutput};
};

} // namespace

TEST_F(ProcessorControlTest, WithoutAudioTheFirstProcessorIsThereAtOnce)
{
    EXPECT_EQ(activeName(), "Player");
    EXPECT_EQ(rig.control->switchStatus(), 0);
    EXPECT_TRUE(rig.client.hasChild("MIDIProcessor"));
    EXPECT_TRUE(rig.control->hasChild("Player"));
    EXPECT_TRUE(rig.control->hasChild("mapper"));
}

TEST_F(ProcessorControlTest, ASteppedPumpSwitchesOnBlockThree)
{
    rig.setOn(true);
    EXPECT_TRUE(rig.block()) << "the phrase player runs";
    rig.play({qelMidiMessage::noteOn(0, 60, 100)});
    rig.block();
    output->taken();
    const int stopsBefore = script().stops.load();
    rig.selectProcessor("Arp");
    EXPECT_EQ(rig.control->switchStatus(), 1);
    // Block 1: the old processor ends its notes and plays a last block.
    EXPECT_TRUE(rig.block());
    const std::vector<SequencerEvent> last = output->taken();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].status, uint8_t(MidiStatus::NoteOff));
    EXPECT_EQ(last[0].data1, 60);
    EXPECT_EQ(script().stops.load(), stopsBefore + 1);
    EXPECT_EQ(activeName(), "Player");
    // During the switch live input bypasses the processors.
    EXPECT_EQ(rig.play({qelMidiMessage::noteOn(0, 62, 100)}).size(), 1u);
    // Block 2: none runs; the new one becomes active.
    EXPECT_FALSE(rig.block());
    EXPECT_EQ(activeName(), "Arp");
    EXPECT_EQ(rig.control->switchStatus(), 0);
    // Block 3: the new one runs.
    EXPECT_TRUE(rig.block());
    rig.control->idle();
    EXPECT_EQ(rig.control->retiredCount(), 0);
    EXPECT_FALSE(rig.control->hasChild("Player")) << "the old node went with its last reference";
}

TEST_F(ProcessorControlTest, AStoppedDeviceStillSwitches)
{
    rig.block();
    ASSERT_TRUE(rig.control->audioRunning());
    rig.control->audioStopped();
    EXPECT_FALSE(rig.control->activeProcessor()->instance()->voiceManager().audioRunning())
        << "its engine waits for no block";
    rig.selectProcessor("Chord");
    EXPECT_EQ(activeName(), "Chord") << "no block comes: the change completes the switch itself";
    // A device that stops without saying so: two idle ticks without a block.
    rig.block();
    rig.selectProcessor("Arp");
    EXPECT_EQ(activeName(), "Chord");
    rig.control->idle();
    rig.control->idle();
    EXPECT_EQ(activeName(), "Chord") << "the first tick still saw the block";
    rig.control->idle();
    EXPECT_EQ(activeName(), "Arp");
}

// Blocks run only where the test runs them: while the changes below are
// made no audio thread exists that could end the switch under way, so a
// change that waited for it could only give up (and drop the choice) or
// never return.
TEST_F(ProcessorControlTest, TheLastRequestWinsAndTheGuiThreadNeverWaits)
{
    rig.block();
    rig.selectProcessor("Arp");
    rig.selectProcessor("Chord");
    rig.selectProcessor("Arp");
    rig.selectProcessor("Chord");
    EXPECT_EQ(rig.control->switchStatus(), 1) << "the switch under way is left as it was";
    EXPECT_EQ(activeName(), "Player");
    rig.block();
    rig.block();
    EXPECT_EQ(activeName(), "Arp");
    rig.control->idle();
    EXPECT_EQ(rig.control->switchStatus(), 1) << "idle applies the remembered choice";
    rig.block();
    rig.block();
    EXPECT_EQ(activeName(), "Chord");
}

TEST_F(ProcessorControlTest, AnUnknownProcessorNameLeavesNoneAndInputPassesThrough)
{
    Property* processor = rig.state("/Client/MIDIProcessor/Processor");
    processor->setState(StringListTranslator::createInitialState(3, 1, {"Chord", "Phrase", "Arp", "Harp"}), true);
    EXPECT_EQ(rig.control->activeProcessor(), nullptr);
    rig.setOn(true);
    EXPECT_EQ(rig.play({qelMidiMessage::noteOn(0, 60, 100)}).size(), 1u);
    EXPECT_FALSE(rig.block());
    EXPECT_TRUE(output->taken().empty());
}

TEST_F(ProcessorControlTest, ANewOutputGetsTheEventsAndTheOldOneOnlyTheNoteOffs)
{
    rig.setOn(true);
    rig.block();
    rig.play({qelMidiMessage::noteOn(0, 60, 100)});
    rig.block();
    ASSERT_EQ(ofStatus(output->taken(), MidiStatus::NoteOn).size(), 1u);
    qel::refptr<RecordingOutput> next(new RecordingOutput);
    rig.play({qelMidiMessage::noteOn(0, 67, 100)});
    rig.control->setOutput(next.get());
    rig.block();
    // The block's own events are dropped; every held note ends at frame 0.
    const std::vector<SequencerEvent> old = output->taken();
    ASSERT_EQ(old.size(), 2u);
    for (const SequencerEvent& e : old) {
        EXPECT_EQ(e.status, uint8_t(MidiStatus::NoteOff));
        EXPECT_EQ(e.frame, 0);
    }
    EXPECT_EQ(old[0].data1, 60);
    EXPECT_EQ(old[1].data1, 67);
    EXPECT_TRUE(next->taken().empty());
    rig.play({qelMidiMessage::noteOn(0, 64, 100)});
    rig.block();
    EXPECT_EQ(ofStatus(next->taken(), MidiStatus::NoteOn).size(), 1u);
    EXPECT_TRUE(output->taken().empty());
    rig.control->idle();
    EXPECT_EQ(rig.control->heldOutputCount(), 1) << "the old output was let go";
}

TEST_F(ProcessorControlTest, StopAllEndsTheNotesInTheNextBlock)
{
    rig.setOn(true);
    rig.block();
    rig.play({qelMidiMessage::noteOn(0, 60, 100)});
    rig.block();
    output->taken();
    const int stopsBefore = script().stops.load();
    controllers::setOn(rig.state("/Client/MIDIProcessor/StopAll"), true);
    rig.block();
    const std::vector<SequencerEvent> out = output->taken();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, uint8_t(MidiStatus::NoteOff));
    EXPECT_EQ(script().stops.load(), stopsBefore + 1);
}

TEST_F(ProcessorControlTest, TheRecorderGetsTheEventsWhileRecordingAndCanStopTheProcessor)
{
    RecordingRecorder recorder;
    rig.setOn(true);
    rig.block(ProcessorRig::Frames, &recorder);
    rig.play({qelMidiMessage::noteOn(0, 60, 100)});
    rig.block(ProcessorRig::Frames, &recorder);
    EXPECT_TRUE(recorder.recorded.empty());
    recorder.recording = true;
    rig.play({qelMidiMessage::noteOn(0, 62, 100)});
    rig.block(ProcessorRig::Frames, &recorder);
    ASSERT_EQ(recorder.recorded.size(), 1u);
    EXPECT_EQ(recorder.recorded[0].data1, 62);
    const int stopsBefore = script().stops.load();
    recorder.stopRequest = true;
    rig.block(ProcessorRig::Frames, &recorder);
    EXPECT_EQ(script().stops.load(), stopsBefore + 1);
}

TEST_F(ProcessorControlTest, ARetiredProcessorStaysWhileTheMidiThreadIsInsideIt)
{
    rig.setOn(true);
    rig.block();
    MIDIProcessor* old = rig.control->activeProcessor();
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false, mayLeave = false;
    rig.control->pause.set([&](MidiProcessorControl::PausePoint point) {
        if (point != MidiProcessorControl::PausePoint::MidiHoldsProcessor)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        EXPECT_TRUE(varnel::test::waitAtHandOver(changed, lock, [&] { return mayLeave; }))
            << "the MIDI thread was never let go";
    });
    // However the test leaves: the hook, which uses the locals above, goes
    // once the MIDI thread below was joined.
    const auto unhook = qScopeGuard([&] { rig.control->pause.set({}); });
    ASSERT_NE(old, nullptr);
    std::vector<qelMidiMessage> passed;
    const auto letGo = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            mayLeave = true;
        }
        changed.notify_all();
    };
    varnel::test::JoinedThread midi(letGo, [&] { passed = rig.play({qelMidiMessage::noteOn(0, 60, 100)}); });
    bool entered = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = varnel::test::waitAtHandOver(changed, lock, [&] { return inside; });
    }
    if (!entered) {
        midi.join();
        rig.control->pause.set({});
        FAIL() << "the MIDI thread never reached the processor";
    }
    // The audio thread retires the processor the MIDI thread is calling.
    rig.selectProcessor("Arp");
    rig.block();
    rig.block();
    ASSERT_NE(rig.control->activeProcessor(), old);
    rig.control->idle();
    EXPECT_EQ(rig.control->retiredCount(), 1) << "still in use by the MIDI thread";
    letGo();
    midi.join();
    rig.control->pause.set({});
    EXPECT_TRUE(passed.empty()) << "the old processor took the note";
    rig.control->idle();
    EXPECT_EQ(rig.control->retiredCount(), 0);
}

TEST_F(ProcessorControlTest, AnOutputReplacedWhileTheAudioThreadTakesItStaysUntilItLetGo)
{
    rig.block();
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, mayGo = false;
    int passes = 0;
    rig.control->pause.set([&](MidiProcessorControl::PausePoint point) {
        if (point != MidiProcessorControl::PausePoint::OutputBeingTaken || passes++ > 0)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        changed.notify_all();
        EXPECT_TRUE(varnel::test::waitAtHandOver(changed, lock, [&] { return mayGo; }))
            << "the audio thread was never let go";
    });
    const auto unhook = qScopeGuard([&] { rig.control->pause.set({}); });
    // Only the control holds the first output from here on.
    qel::refptr<RecordingOutput> first(new RecordingOutput);
    RecordingOutput* firstOutput = first.get();
    rig.control->setOutput(firstOutput);
    first = nullptr;
    std::thread audio([&] { rig.block(); });
    bool held = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        held = varnel::test::waitAtHandOver(changed, lock, [&] { return holding; });
    }
    // The audio thread has published the first output as in use; the GUI
    // thread replaces it and tidies up meanwhile.
    qel::refptr<RecordingOutput> second(new RecordingOutput);
    rig.control->setOutput(second.get());
    rig.control->idle();
    EXPECT_EQ(rig.control->heldOutputCount(), 3) << "the first output is in use: kept";
    {
        std::lock_guard<std::mutex> lock(mutex);
        mayGo = true;
    }
    changed.notify_all();
    audio.join();
    rig.control->pause.set({});
    ASSERT_TRUE(held);
    // The audio thread saw the request change and took the second output.
    rig.control->idle();
    EXPECT_EQ(rig.control->heldOutputCount(), 1);
    rig.setOn(true);
    rig.play({qelMidiMessage::noteOn(0, 60, 100)});
    rig.block();
    EXPECT_EQ(ofStatus(second->taken(), MidiStatus::NoteOn).size(), 1u);
}

TEST_F(ProcessorControlTest, MidiAudioAndGuiThreadsSwitchingForTwoSeconds)
{
    rig.setOn(true);
    rig.block();
    std::atomic<bool> done{false};
    std::atomic<long> blocks{0}, batches{0};
    std::thread audio([&] {
        while (!done.load()) {
            rig.block(128);
            blocks.fetch_add(1);
            std::this_thread::yield();
        }
    });
    std::thread midi([&] {
        int note = 40;
        while (!done.load()) {
            rig.play({qelMidiMessage::noteOn(0, note, 100), qelMidiMessage::noteOff(0, note)});
            note = 40 + (note - 39) % 40;
            batches.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // Two seconds of switching at least, and on until each thread has done
    // a hundred rounds of its own meanwhile (a busy machine takes longer;
    // the deadline only ends a test that would never get there).
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(60);
    constexpr long kRounds = 100;
    long switches = 0;
    while (Clock::now() < start + std::chrono::seconds(2) || switches < kRounds || blocks.load() < kRounds ||
           batches.load() < kRounds) {
        if (Clock::now() >= deadline)
            break;
        rig.selectProcessor(MidiProcessorControl::ProcessorNames.at(int(switches % 3)));
        ++switches;
        rig.control->setOutput(switches % 2 ? output.get() : nullptr);
        rig.control->idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done = true;
    audio.join();
    midi.join();
    output->taken();
    EXPECT_GE(switches, kRounds);
    EXPECT_GE(blocks.load(), kRounds) << "audio blocks while the GUI thread switched";
    EXPECT_GE(batches.load(), kRounds) << "MIDI batches while the GUI thread switched";
    // Everything left behind goes at the next ticks.
    for (int i = 0; i < 4; ++i) {
        rig.block();
        rig.control->idle();
    }
    EXPECT_EQ(rig.control->retiredCount(), 0);
    EXPECT_EQ(rig.control->switchStatus(), 0);
}
