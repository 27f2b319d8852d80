// One processor as the control drives it: the live-input split, the events
// the module's tracker reports (timed, moved two octaves down, held notes
// ended by an all-notes-off), "On" switched off, the transport a module
// starts, a patch that does not build, the conversion of live messages, and
// the real arpeggiator end to end.

#include "ProcessorRig.h"

#include "K7Engine/K7Patch.h"
#include "K7Effects/K7EffectModules.h"
#include "K7Instance/K7VexaInstance.h"
#include "MidiProcessor/ConductorTransport.h"
#include "TestSupport/AllocationCounter.h"
#include "VEXAPlaybackTest/NoteSynthDSP.h"
#include "dsp/DSPAudioEventProcessor.h"

#include <cmath>
#include <cstring>
#include <thread>

using namespace processortest;

namespace {

class ProcessorTest : public ::testing::Test
{
protected:
    // One block runs before the switch to on and one after it, so each test starts with the change
    // already handled. Whatever the output received up to then is thrown away.
    ProcessorTest()
    {
        rig.makeControl();
        rig.block();
        rig.setOn(true);
        rig.control->setOutput(output.get());
        rig.block();
        output->taken();
    }

    MIDIProcessor& active() { return *rig.control->activeProcessor(); }

    ProcessorRig rig;
    ScriptedModules scripted;
    qel::refptr<RecordingOutput> output{new RecordingOutput};
};

struct LiveCase
{
    const char* what;
    qelMidiMessage message;
    // Whether play() hands the message back, meaning that it also goes on to the instruments.
    bool passesOn;
    /// What the output gets from the module in the next block (status 0:
    /// nothing).
    uint8_t outStatus;
    // The velocity or the controller value; not looked at when outStatus is 0.
    uint8_t outData2;
};

} // namespace

TEST_F(ProcessorTest, LiveInputIsSplitBetweenTheModuleAndTheInstruments)
{
    const LiveCase cases[] = {
        {"note-on with a velocity: the module's alone", qelMidiMessage::noteOn(0, 60, 100), false, 0x90, 100},
        {"note-on on channel 6: the channel is dropped", qelMidiMessage::noteOn(5, 60, 90), false, 0x90, 90},
        {"velocity 0: passes on and ends the module's note", qelMidiMessage::noteOn(0, 60, 0), true, 0x80, 0},
        {"note-off: passes on and ends the module's note", qelMidiMessage::noteOff(0, 60), true, 0x80, 0},
        {"controller: passes on and reaches the module", qelMidiMessage::controlChange(0, 7, 33), true, 0xB0, 33},
        {"pitch bend: passes on, never reaches the module", qelMidiMessage::pitchBend(0, 0.75f), true, 0, 0},
    };
    // The cases share one rig and depend on their order: the two note-ons on key 60 are ended by
    // the two rows after them. Moving an ending ahead of its note-on would leave it nothing to
    // end.
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<qelMidiMessage> passed = rig.play({c.message});
        EXPECT_EQ(passed.size(), c.passesOn ? 1u : 0u);
        // What passes on is known at once, but the module sees the message only when a block runs,
        // so the output is read after this.
        rig.block();
        const std::vector<SequencerEvent> out = output->taken();
        if (c.outStatus == 0) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].status, c.outStatus);
        EXPECT_EQ(out[0].data2, c.outData2);
        EXPECT_EQ(out[0].frame, 0);
        EXPECT_EQ(out[0].offset, int32_t(SequencerEvent::SwingOffset));
        // For the controller, data1 is the controller number 7, which is not moved by octaves.
        if (c.outStatus != 0xB0) {
            EXPECT_EQ(out[0].data1, 60) << "the module's echo two octaves up comes back as the played note";
        }
    }
    // Off: everything passes and nothing reaches the module.
    rig.setOn(false);
    // The switch takes effect in a block, so one has to run before the count is read and the next
    // note is played.
    rig.block();
    const int notesBefore = script().notesIn.load();
    EXPECT_EQ(rig.play({qelMidiMessage::noteOn(0, 64, 100)}).size(), 1u);
    rig.block();
    EXPECT_EQ(script().notesIn.load(), notesBefore);
}

TEST_F(ProcessorTest, AnAllNotesOffFromTheModuleEndsEveryHeldNoteAtItsFrame)
{
    rig.play({qelMidiMessage::noteOn(0, 60, 100), qelMidiMessage::noteOn(0, 64, 100)});
    rig.block();
    EXPECT_EQ(ofStatus(output->taken(), MidiStatus::NoteOn).size(), 2u);
    // The scripted module sends controller 123 between the two parts of its render. The tracker
    // swallows it and writes a note-off at that frame for each note it still holds.
    script().allNotesOffAt = 100;
    rig.block();
    const std::vector<SequencerEvent> out = output->taken();
    ASSERT_EQ(out.size(), 2u) << "two note-offs, the controller itself is not passed on";
    for (const SequencerEvent& e : out) {
        EXPECT_EQ(e.status, uint8_t(MidiStatus::NoteOff));
        EXPECT_EQ(e.frame, 100);
    }
    EXPECT_EQ(out[0].data1, 60);
    EXPECT_EQ(out[1].data1, 64);
    // The held list was cleared with the block: nothing is ended twice.
    script().allNotesOffAt = 10;
    rig.block();
    EXPECT_TRUE(output->taken().empty());
}

TEST_F(ProcessorTest, SwitchingOnOffEndsTheNotesAndTheModuleRunsOneMoreBlock)
{
    // No note-off follows, so key 62 is still held when the processor is switched off.
    rig.play({qelMidiMessage::noteOn(0, 62, 100)});
    rig.block();
    output->taken();
    const int stopsBefore = script().stops.load();
    rig.setOn(false);
    EXPECT_EQ(script().stops.load(), stopsBefore) << "the GUI thread leaves it to the next block";
    const int blocksBefore = script().blocks.load();
    // This block finds the switch changed: it sends "stop" to the module, ends key 62 at frame 0
    // and still renders the module once. The block after it no longer renders.
    rig.block();
    const std::vector<SequencerEvent> out = output->taken();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, uint8_t(MidiStatus::NoteOff));
    EXPECT_EQ(out[0].data1, 62);
    EXPECT_EQ(out[0].frame, 0);
    EXPECT_EQ(script().stops.load(), stopsBefore + 1);
    EXPECT_EQ(script().blocks.load(), blocksBefore + 1);
    rig.block();
    EXPECT_EQ(script().blocks.load(), blocksBefore + 1) << "off and was off: the module rests";
}

TEST_F(ProcessorTest, AWishOfTwoBeatsThenPlayStartsTheTransportTwoBeatsOn)
{
    VEXAConductor& conductor = *rig.conductor;
    ASSERT_FALSE(conductor.isPlaying());
    script().wishBeats = 2.0f;
    // Both requests go out in the same render, the wish first, so the start that "play" causes can
    // already use it.
    script().sendPlay = true;
    rig.block();
    EXPECT_TRUE(conductor.isPlaying());
    // A reference, so the checks further down read the position as it is by then.
    const qvStreamInfo& info = *conductor.getStreamInfo();
    // The position is read after endBlock has moved it on by one block, so that length is taken
    // off again below. At 120 beats per minute and 48 kHz, 512 frames are 512 * 120 / 60 / 48000,
    // about 0.021 beats.
    const double blockBeats = ProcessorRig::Frames * info.tempo() / 60.0 / info.sampleRate();
    EXPECT_NEAR(info.position() - blockBeats, info.beatOrigin() + 2.0, 1e-6);
    // A "play" without a wish after a stop starts at the bar origin.
    conductor.stopPlayback();
    rig.block();
    ASSERT_FALSE(conductor.isPlaying());
    // The first render reset the wish to -1, so this "play" arrives alone.
    script().sendPlay = true;
    rig.block();
    EXPECT_TRUE(conductor.isPlaying());
    EXPECT_NEAR(info.position() - blockBeats, info.beatOrigin(), 1e-6);
    conductor.stopPlayback();
}

TEST(ProcessorBuild, APatchThatDoesNotBuildPassesEverythingThroughAndPublishesNothing)
{
    ProcessorRig rig;
    // With no creator the arpeggiator's module cannot be made, which is the failure wanted here.
    // The call returns the previous creator, kept for the last line because the binding does not
    // end with the rig.
    const K7ModuleCreator before = bindModuleCreator("Arpeggiator", nullptr);
    rig.makeControl();
    rig.setOn(true);
    rig.selectProcessor("Arp");
    MIDIProcessor* arp = rig.control->activeProcessor();
    ASSERT_NE(arp, nullptr);
    EXPECT_FALSE(arp->isBuilt());
    EXPECT_FALSE(rig.map->hasProperty("/Client/MIDIProcessor/Arp/Rate"));
    EXPECT_FALSE(rig.map->hasProperty("/Client/MIDIProcessor/Arp/ScaleCorrection"));
    EXPECT_FALSE(arp->isOn()) << "it observes nothing";
    // On is set, yet the note comes back and the block below reports that nothing ran: an unbuilt
    // processor must not swallow the player's input.
    EXPECT_EQ(rig.play({qelMidiMessage::noteOn(0, 60, 100)}).size(), 1u);
    EXPECT_FALSE(rig.block());
    bindModuleCreator("Arpeggiator", before);
}

TEST(MidiEventFromMessage, EveryKindBecomesItsRecord)
{
    struct Case
    {
        qelMidiMessage message;
        uint8_t status, data1, data2;
    };
    // Channels are dropped, so 0xE2 becomes 0xE0, and a note-off turns into a note-on with
    // velocity 0. Program change and clock have no record of their own and share 0xFD, whose data
    // bytes are not compared.
    const Case cases[] = {
        {qelMidiMessage::noteOn(3, 61, 99), 0x90, 61, 99},
        {qelMidiMessage::noteOff(3, 61), 0x90, 61, 0},
        {qelMidiMessage::controlChange(9, 64, 127), 0xB0, 64, 127},
        {qelMidiMessage(0xE2, 0x11, 0x40), 0xE0, 0x11, 0x40},
        {qelMidiMessage(0xC0, 5), 0xFD, 0, 0},
        {qelMidiMessage(0xF8), 0xFD, 0, 0},
    };
    for (const Case& c : cases) {
        const SequencerEvent e = MidiProcessorControl::midiEventFromMessage(c.message);
        EXPECT_EQ(e.frame, 0);
        EXPECT_EQ(e.offset, -1);
        EXPECT_EQ(e.tag, 1);
        EXPECT_EQ(e.status, c.status) << c.message.toHexString();
        if (c.status != 0xFD) {
            EXPECT_EQ(e.data1, c.data1);
            EXPECT_EQ(e.data2, c.data2);
        }
    }
}

TEST(RealArpeggiator, HeldKeysComeOutAsARunOfSingleNotes)
{
    ProcessorRig rig;
    qel::refptr<RecordingOutput> output(new RecordingOutput);
    rig.startProcessor("Arp", output.get());
    rig.conductor->startPlayback(0.0f);
    rig.block();
    // Nothing passes on because the module takes both note-ons. Moved down by 24, keys 84 and 88
    // leave as 60 and 64.
    EXPECT_TRUE(rig.play({qelMidiMessage::noteOn(0, 84, 100), qelMidiMessage::noteOn(0, 88, 100)}).empty());
    std::vector<SequencerEvent> notes;
    // 200 blocks of 512 frames are 102400 frames, about 2.1 seconds at 48 kHz.
    for (int i = 0; i < 200; ++i) {
        rig.block();
        const std::vector<SequencerEvent> all = output->taken();
        for (const SequencerEvent& e : ofStatus(all, MidiStatus::NoteOn))
            notes.push_back(e);
    }
    ASSERT_GE(notes.size(), 4u) << "about two seconds of a running arpeggio";
    bool sawLow = false, sawHigh = false;
    for (const SequencerEvent& e : notes) {
        // The arpeggiator plays the held keys; they reach the output two
        // octaves down.
        EXPECT_TRUE(e.data1 == 60 || e.data1 == 64) << int(e.data1);
        sawLow = sawLow || e.data1 == 60;
        sawHigh = sawHigh || e.data1 == 64;
        EXPECT_GE(e.frame, 0);
        EXPECT_LT(e.frame, ProcessorRig::Frames);
    }
    // Both keys have to turn up; a run that repeats one of them would pass the checks inside the
    // loop.
    EXPECT_TRUE(sawLow && sawHigh);
}

TEST(RealArpeggiator, TheBlockStepAllocatesNothingWithAThousandMessages)
{
    // A count of zero means something only if the counter sees every kind of allocation, so the
    // test stops here when it does not.
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    ProcessorRig rig;
    qel::refptr<RecordingOutput> output(new RecordingOutput);
    rig.startProcessor("Arp", output.get());
    rig.block();
    // 48 kHz, 512 frames; the output's own recording is outside the step.
    std::vector<qelMidiMessage> batch;
    // Even i start a note and odd i end one. Since i % 40 is even exactly when i is, starts fall
    // on keys 40, 42 up to 78 and ends on 41, 43 up to 79, so the started keys stay held.
    for (int i = 0; i < 1000; ++i)
        batch.push_back(i % 2 ? qelMidiMessage::noteOff(0, 40 + i % 40) : qelMidiMessage::noteOn(0, 40 + i % 40, 90));
    rig.play(batch);
    rig.block();
    // The first batch has gone through an uncounted block; this one waits for the first counted
    // block, which therefore has a full load.
    rig.play(batch);
    // The block step on a thread of its own, as the device runs it (module
    // reports made there wait for the GUI thread's idle).
    VEXAConductor& c = *rig.conductor;
    auto countOneBlock = [&] {
        // Stays negative unless the thread stores a result, so a missing count cannot pass for
        // zero.
        long allocations = -1;
        std::thread audio([&] {
            // Made inside the thread, so starting the thread is not part of the count.
            varnel::test::CountAllocations count;
            c.beginBlock(rig.device.get(), 0, 2, ProcessorRig::Frames);
            const bool ran =
                rig.control->processAudio(rig.device.get(), 0, nullptr, 2, rig.outputs, ProcessorRig::Frames);
            c.endBlock(ProcessorRig::Frames);
            if (ran)
                rig.control->clearActiveCollectedEvents();
            // Frees count as well: a block that only releases memory fails too.
            allocations = count.count() + count.frees();
        });
        audio.join();
        return allocations;
    };
    EXPECT_EQ(countOneBlock(), 0);
    // A processor made while blocks run is prepared before it gets there:
    // its first blocks allocate nothing either.
    rig.selectProcessor("Chord");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(countOneBlock(), 0) << "block " << i + 1 << " of the switch";
    EXPECT_EQ(QString::fromStdString(rig.control->activeProcessor()->name()), "Chord");
}

TEST(ConductorTransportOwner, TheMetronomesPlayStartsTheConductor)
{
    ProcessorRig rig;
    // The rig registers the MIDI modules only; the metronome is among the effect modules.
    k7RegisterEffectModules();
    // The metronome in an engine instance of its own, as the program runs
    // it: its "play" goes to the instance, whose owner starts the song.
    qvStreamInfo* info = rig.conductor->getStreamInfo();
    K7VexaInstance instance(info);
    ConductorTransport transport(rig.conductor.get());
    // The link under test: the instance passes the module's "play" to its owner, and this owner
    // acts on the rig's conductor.
    instance.setOwner(&transport);
    const char doc[] = "<K7Patch><K7Part Type='Metronome' Name='Metronome'></K7Part></K7Patch>";
    K7Patch* patch = instance.createPatch(doc, int(sizeof doc));
    ASSERT_NE(patch, nullptr);
    instance.setPatchAt(0, patch, K7SlotMixer::Fresh, K7Removal::Now);
    instance.prepare(info);
    patch->partModule(0)->setParameter(0, 1.0f);
    float* buffers[2] = {rig.outputs[0], rig.outputs[1]};
    rig.conductor->beginBlock(rig.device.get(), 0, 2, ProcessorRig::Frames);
    unsigned flags = 0;
    instance.process(buffers, buffers, ProcessorRig::Frames, &flags, 0);
    rig.conductor->endBlock(ProcessorRig::Frames);
    // The request was made while the first block was processed. The second block is begun to show
    // that the conductor now plays in it from the start.
    rig.conductor->beginBlock(rig.device.get(), 0, 2, ProcessorRig::Frames);
    EXPECT_TRUE(rig.conductor->isPlaying());
    EXPECT_TRUE(rig.conductor->playsInBlock());
    rig.conductor->endBlock(ProcessorRig::Frames);
    instance.voiceManager().setAudioRunning(false);
}

TEST(RealArpeggiator, ItsNotesSoundOnThePlayedInstrument)
{
    ProcessorRig rig;
    // The played instrument: a sine per note, as the mixer runs its slot.
    qel::refptr<bouncetest::NoteSynthDSP> synth(new bouncetest::NoteSynthDSP(0.25f, 0.001f));
    qel::refptr<DSPAudioEventProcessor> instrument(new DSPAudioEventProcessor(synth.get(), rig.conductor.get()));
    rig.startProcessor("Arp", instrument.get());
    rig.conductor->startPlayback(0.0f);
    rig.block();
    instrument->prepare(rig.conductor->getStreamInfo());
    rig.play({qelMidiMessage::noteOn(0, 93, 100)});
    // Zero crossings over the blocks that sound: the note the arpeggiator
    // plays (93), two octaves down (69, 440 Hz).
    long crossings = 0;
    long soundingFrames = 0;
    // block() calls this after processEvents, when the instrument has this block's notes. Clearing
    // the channels first keeps samples of the block before out of the measurement.
    rig.mixer = [&](int frames) {
        unsigned flags = 0;
        std::fill(rig.channel[0].begin(), rig.channel[0].begin() + frames, 0.0f);
        std::fill(rig.channel[1].begin(), rig.channel[1].begin() + frames, 0.0f);
        instrument->process(0, nullptr, 2, rig.outputs, frames, &flags, 0);
    };
    for (int i = 0; i < 100; ++i) {
        rig.block();
        const float* left = rig.outputs[0];
        bool sounding = true;
        // A sine passes through zero, so one small sample is not silence. At 48 kHz a 440 Hz
        // period is about 109 frames, and 60 frames earlier the wave is past half a period away,
        // so both samples are near zero only in a gap. The first 60 frames are compared with frame
        // 0.
        for (int f = 0; f < ProcessorRig::Frames; ++f)
            sounding = sounding && std::fabs(left[f]) + std::fabs(left[std::max(0, f - 60)]) > 1e-4f;
        // A block with a gap adds neither crossings nor frames, which keeps the ratio of the two
        // right.
        if (!sounding)
            continue;
        soundingFrames += ProcessorRig::Frames;
        // The step from one block to the next is not compared, which loses about one pair in 512,
        // or 0.2 percent, well inside the tolerance.
        for (int f = 1; f < ProcessorRig::Frames; ++f)
            crossings += (left[f - 1] < 0.0f) != (left[f] < 0.0f);
    }
    ASSERT_GT(soundingFrames, 4 * ProcessorRig::Frames) << "the arpeggio sounds";
    // Each period crosses zero twice: 880 crossings in 48000 frames give 440 Hz.
    const double hz = crossings / 2.0 / (double(soundingFrames) / 48000.0);
    // Three percent is about 13 Hz, while the neighbouring semitones lie some 25 Hz away, so a
    // wrong note cannot pass.
    EXPECT_NEAR(hz, 440.0, 440.0 * 0.03);
}

TEST(RealModules, EachProcessorBuildsItsPatchAndPublishesItsStatesInOrder)
{
    // The sizes include the terminating zero; an edit that changes the length of a built-in patch
    // fails here.
    EXPECT_EQ(std::strlen(VEXAArpeggiator::PatchXml) + 1, 170u);
    EXPECT_EQ(std::strlen(VEXAChordProcessor::PatchXml) + 1, 208u);
    EXPECT_EQ(std::strlen(VEXAPhrasePlayer::PatchXml) + 1, 272u);
    ProcessorRig rig;
    rig.makeControl();
    // The names are compared as whole vectors, so the order in which a processor publishes its
    // states counts as much as the set.
    const std::pair<const char*, std::vector<std::string>> expected[] = {
        {"Chord",
         {"CurrentPatternIndex", "Voicing", "Humanize", "Transpose", "Speed", "ScaleCorrection", "CurrentChordName",
          "CurrentPatternName", "Category", "Patterns"}},
        {"Phrase",
         {"CurrentPatternIndex", "Speed", "Humanize", "Intensity", "VelocityResponse", "CurrentTranspositionName",
          "CurrentPatternName", "Category", "Patterns", "ScaleCorrection"}},
        {"Arp", {"Rate", "Mode", "Octaves", "ScaleCorrection"}},
    };
    for (const auto& [processor, states] : expected) {
        SCOPED_TRACE(processor);
        // On is never set in this test: building the patch and publishing the states do not wait
        // for it.
        rig.selectProcessor(processor);
        MIDIProcessor* p = rig.control->activeProcessor();
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->isBuilt());
        std::vector<std::string> names;
        const std::string prefix = p->path() + "/";
        for (const qel::refptr<Property>& state : p->states()) {
            // Cuts the processor's own path off, so "/Client/MIDIProcessor/Arp/Rate" is compared
            // as "Rate". The two names skipped below are not part of the expected lists.
            const std::string name(state->path().substr(prefix.size()));
            if (name != "children" && name != "IsCloning")
                names.push_back(name);
        }
        EXPECT_EQ(names, states);
    }
}
