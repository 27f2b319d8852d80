// The recorder node on a block driver: the count-in, the wait for the first
// note, capture into clips from live MIDI and the MIDI processors, commit,
// undo, and the requests it refuses.

#include "RecorderRig.h"

#include "AudioSources/AudioSourceController.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "TestSupport/AllocationCounter.h"

#include <QFileInfo>
#include <QtPlugin>

#include <gtest/gtest.h>

#include <cmath>

// Runs the recorder block by block and checks what ends up in clips, in its own properties and on
// the undo stack. A take test picks a record mode, starts the audio, switches recording on and
// lets runTo() alternate audio blocks with idle passes while notes are played between them.
// Stopping takes the same two steps while audio runs: a block notices the stop and the following
// idle pass runs the posted commit, so results are read after both. Refused requests are checked
// through the trigger, which must be off again, and through the logged warnings. The statically
// linked plugin has to be imported here for Qt to find it.
Q_IMPORT_PLUGIN(TestInstruments)

namespace {

using recordertest::RecorderRig;
using namespace controllers;

/// Warnings logged while it lives.
class WarningLog
{
public:
    // The line list is shared by all instances, so it is emptied here to keep warnings of an
    // earlier test out.
    WarningLog() { s_lines.clear(); m_previous = qInstallMessageHandler(&WarningLog::handle); }
    // Puts back the handler found at construction; logs that overlap must therefore end in reverse
    // order.
    ~WarningLog() { qInstallMessageHandler(m_previous); }
    bool contains(const QString& text) const
    {
        return std::any_of(s_lines.begin(), s_lines.end(), [&](const QString& l) { return l.contains(text); });
    }

private:
    // Qt takes a plain function pointer here, so the handler is static and can reach only static
    // data. Messages other than warnings are dropped while it is installed.
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type == QtWarningMsg)
            s_lines << message;
    }
    static QStringList s_lines;
    QtMessageHandler m_previous;
};
QStringList WarningLog::s_lines;

/// Blocks and idle passes until `beat` (the GUI's pass after every block).
void runTo(RecorderRig& r, double beat)
{
    // Stops at the first block boundary at or past `beat`, so it can overshoot by up to a block,
    // and does nothing if the position is already there. The position has to advance with each
    // block, or the loop never ends.
    while (r.position() < beat) {
        r.block();
        r.idle();
    }
}

// -- The count-in -----------------------------------------------------------------

struct CountInCase
{
    const char* name;
    const char* signature;
    // In quarter-note beats, as the song position is: a 6/8 bar is 3.0 long.
    double barLength;
    double beatLength; ///< quarter-note beats per counted beat
    // Counted beats per bar, barLength / beatLength: 3.0 / 0.5 = 6 for 6/8.
    int beats;
};

class CountInTable : public ::testing::TestWithParam<CountInCase>
{
};

TEST_P(CountInTable, ExistingClipCountsInOneBarFromAStoppedSong)
{
    const CountInCase& c = GetParam();
    RecorderRig r;
    // Mode 2 records into the edited clip and keeps its notes; mode 0 makes a new clip, and mode 1
    // replaces the content on each pass of the loop.
    r.setRecordMode(2);
    r.rig.setSignature(c.signature);
    r.startAudio();
    r.record(true);
    r.block();
    r.idle();
    ASSERT_TRUE(r.recorder->isRecording());
    // One block is 0.02 beats, so this position means the first block began at 0.
    ASSERT_NEAR(r.position(), 0.02, 1e-6) << "the take starts from the bar origin";
    Property* preview = r.rig.clipState(*r.takeClip, "Preview");
    double previewOnAt = -1.0;
    std::vector<int> counted;
    // Runs a little past the bar, so the end of the count-in is seen as well.
    while (r.position() < c.barLength + 0.3) {
        const double p = r.position();
        const int shown = integer(r.own("CountInTime"));
        // Position within the counted beat, from 0 to 1. In 6/8, p = 1.3 gives 0.3 / 0.5 = 0.6,
        // and the number shown must be int(2.6) + 1 = 3. The edges of a beat are skipped because
        // the property may change a block later than the position does.
        const double inBeat = std::fmod(p, c.beatLength) / c.beatLength;
        if (p < c.barLength - 0.02 && inBeat > 0.1 && inBeat < 0.9) {
            EXPECT_EQ(shown, int(p / c.beatLength) + 1) << "at " << p;
            // Many blocks fall into one beat; storing only changes leaves one entry per beat, so a
            // skipped or repeated number shows up in the comparison.
            if (counted.empty() || counted.back() != shown)
                counted.push_back(shown);
            EXPECT_TRUE(isFlashing(r.state("/Client/Arranger/Record"))) << "at " << p;
        }
        // Nothing is asserted about the number or the flashing from just before the bar line until
        // 0.15 beats after it, which leaves room for the switch to reach the GUI.
        if (p > c.barLength + 0.15) {
            EXPECT_EQ(shown, -1) << "at " << p;
            EXPECT_FALSE(isFlashing(r.state("/Client/Arranger/Record"))) << "at " << p;
        }
        EXPECT_TRUE(isOn(r.own("NeedMetronom"))) << "at " << p;
        // Keeps only the first position at which the preview is seen on; -1 means not yet. It is
        // sampled once per block, hence the tolerance of 0.05 below. The expected start is beat 2
        // in 4/4 and beat 1 in 6/8.
        if (previewOnAt < 0.0 && isOn(preview))
            previewOnAt = p;
        r.block();
        r.idle();
    }
    std::vector<int> expected;
    for (int b = 1; b <= c.beats; ++b)
        expected.push_back(b);
    EXPECT_EQ(counted, expected);
    // No clip was in the arrangement: the take clip's preview starts two
    // beats before the bar.
    EXPECT_NEAR(previewOnAt, c.barLength - 2.0, 0.05);
    r.record(false);
    r.block();
    r.idle();
    EXPECT_FALSE(isOn(r.own("NeedMetronom")));
    EXPECT_EQ(integer(r.own("CountInTime")), -1);
    EXPECT_FALSE(isOn(preview));
    // A macro left open would swallow the edits that follow the take into one undo step.
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

INSTANTIATE_TEST_SUITE_P(Recording, CountInTable,
                         ::testing::Values(CountInCase{"CommonTime", "4/4", 4.0, 1.0, 4},
                                           CountInCase{"SixEight", "6/8", 3.0, 0.5, 6}),
                         [](const ::testing::TestParamInfo<CountInCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(MidiRecorder, NewClipWaitsForTheFirstNoteWithTheBarRepeating)
{
    RecorderRig r;
    r.setRecordMode(0);
    r.startAudio();
    const QString before = r.editClip();
    r.record(true);
    EXPECT_NE(r.editClip(), before) << "a new clip receives the take";
    // Two whole bars and 1.5 beats of the third go by without a note, so the count stands at
    // int(1.5) + 1 = 2.
    runTo(r, 9.5);
    EXPECT_TRUE(isOn(r.own("ShowWaitForNote")));
    // Bars keep being counted while nothing is played.
    EXPECT_EQ(integer(r.own("CountInTime")), int(std::fmod(r.position(), 4.0)) + 1);
    EXPECT_TRUE(isFlashing(r.state("/Client/Arranger/Record")));

    // Played at song beat 9.5, in the bar that starts at 8, so the take's beat 0 is 8 and the note
    // lies at 1.5.
    r.play(qelMidiMessage::noteOn(0, 60, 90));
    runTo(r, 10.5);
    r.play(qelMidiMessage::noteOff(0, 60));
    // Half a beat more gives the idle passes time to bring the finished note into the clip.
    runTo(r, 11.0);
    EXPECT_FALSE(isOn(r.own("ShowWaitForNote")));
    EXPECT_EQ(integer(r.own("CountInTime")), -1);
    const std::vector<ClipEvent> notes = r.notesOf();
    ASSERT_EQ(notes.size(), 1u);
    // Played 1.5 beats into the repeated bar, quantised to sixteenths.
    EXPECT_NEAR(notes[0].time, 1.5, 1e-9);
    EXPECT_NEAR(notes[0].endTime, 2.5, 1e-9);
    EXPECT_EQ(notes[0].velocity, 90);
}

// -- Capture and commit -------------------------------------------------------------

struct CommitCase
{
    const char* name;
    double stopAfter; ///< beats into the take
    // An unfinished last bar counts only when it is nearly full. Stopping at 10.4 is 2.4 beats
    // into the third bar and gives 8; 11.6 is 3.6 beats into it and gives 12. Rounding to the
    // nearest bar would give 12 for both.
    double expectedLength;
};

class CommitTable : public ::testing::TestWithParam<CommitCase>
{
};

TEST_P(CommitTable, NewClipGetsWholeBarsOfWhatWasPlayed)
{
    const CommitCase& c = GetParam();
    RecorderRig r;
    r.setRecordMode(0);
    r.startAudio();
    r.record(true);
    // The take's beat 0 lies on the bar the first note comes in.
    runTo(r, 4.0);
    // The first note is played right at song beat 4, the start of the second bar, so take times
    // are song times less 4.
    const double origin = 4.0;
    // Runs the song forward to both ends of the note, so calls must come in order of time and
    // without overlap.
    const auto note = [&](double from, double to, int pitch) {
        runTo(r, origin + from);
        r.play(qelMidiMessage::noteOn(0, pitch, 100));
        runTo(r, origin + to);
        r.play(qelMidiMessage::noteOff(0, pitch));
    };
    note(0.0, 1.0, 60);
    note(9.0, 10.3, 62);
    // Only the 16.3-beat take is long enough; in the shorter ones this note would run the song
    // past the intended stop.
    if (c.stopAfter > 15.5)
        note(14.0, 15.5, 64);
    runTo(r, origin + c.stopAfter);
    // Read before the stop, since ending a take can change the edit clip.
    const QString take = r.editClip();
    r.record(false);
    r.block();
    r.idle();
    EXPECT_FALSE(r.recorder->isTakeActive());
    ClipController* clip = r.rig.arranger->findClip(take);
    ASSERT_NE(clip, nullptr);
    EXPECT_DOUBLE_EQ(r.rig.numberOf(*clip, "EndBeat") - r.rig.numberOf(*clip, "StartBeat"), c.expectedLength);
    EXPECT_DOUBLE_EQ(r.rig.numberOf(*clip, "Length"), c.expectedLength);
    // Holds for the 8-beat result too: its second note starts at beat 9, beyond the new end, yet
    // still counts among the clip's events.
    EXPECT_GE(r.notesOf(take).size(), 2u);
    EXPECT_TRUE(clip->isPlayCued());
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

INSTANTIATE_TEST_SUITE_P(Recording, CommitTable,
                         ::testing::Values(CommitCase{"FourBarsAndAFewBeats", 16.3, 16.0},
                                           CommitCase{"StoppedAfterTenBeats", 10.4, 8.0},
                                           CommitCase{"StoppedAfterElevenBeats", 11.6, 12.0}),
                         [](const ::testing::TestParamInfo<CommitCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(MidiRecorder, NotesPlayedJustBeforeTheStopAreKept)
{
    RecorderRig r;
    r.setRecordMode(2);
    r.startAudio();
    r.record(true);
    runTo(r, 6.0);
    // Played and released after the last idle pass of the take.
    r.block();
    // No idle pass runs between this note and the stop, so only the commit itself can bring it
    // into the clip.
    r.play(qelMidiMessage::noteOn(0, 67, 100));
    r.block();
    r.block();
    r.play(qelMidiMessage::noteOff(0, 67));
    r.block();
    r.record(false);
    r.block();
    r.idle();
    const std::vector<ClipEvent> notes = r.notesOf();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].note, 67);
}

TEST(MidiRecorder, ProcessorNotesAreRecordedOnTheirOwnGrid)
{
    RecorderRig r;
    r.setRecordMode(2);
    r.startAudio();
    r.record(true);
    // Positions move in steps of 0.02, so asking for 5.99 stops at 6.00 and avoids depending on an
    // exact comparison with 6.
    runTo(r, 5.99);
    // At the block that starts at take beat 2.0 (song beat 6): 2 frames in.
    r.block(RecorderRig::kBlock, {RecorderRig::processorNote(2, 72, 80)});
    runTo(r, 6.99);
    // Velocity 0 ends the note, here at song beat 7.
    r.block(RecorderRig::kBlock, {RecorderRig::processorNote(0, 72, 0)});
    runTo(r, 8.0);
    const std::vector<ClipEvent> notes = r.notesOf();
    ASSERT_EQ(notes.size(), 1u);
    // Song beat 6 less the 4-beat count-in. The two frames of offset are far larger than this
    // tolerance, so the time must have been moved onto the grid.
    EXPECT_NEAR(notes[0].time, 2.0, 1e-9);
    EXPECT_NEAR(notes[0].endTime, 3.0, 1e-9);
    r.record(false);
    r.block();
    r.idle();
}

TEST(MidiRecorder, TakeIsOneUndoStepAndLeavesNoMacroOpen)
{
    RecorderRig r;
    r.setRecordMode(2);
    auto* clip = dynamic_cast<DSPClipController*>(r.takeClip);
    ASSERT_NE(clip, nullptr);
    clip->setEvents({ClipEvent::makeNote(0.0, 0.5, 48, 100)});
    UndoManager& undo = r.rig.undo();
    // Taken after setEvents(), so any step made by preparing the clip is not counted as part of
    // the take.
    const int stepsBefore = undo.count();
    r.startAudio();
    r.record(true);
    runTo(r, 4.5);
    // Note n sounds from song beat 4.5 + n to 5.0 + n, and the run to 5.5 + n lets idle passes
    // write to the clip several times during the take.
    for (int n = 0; n < 4; ++n) {
        r.play(qelMidiMessage::noteOn(0, 60 + n, 100));
        runTo(r, 5.0 + n);
        r.play(qelMidiMessage::noteOff(0, 60 + n));
        runTo(r, 5.5 + n);
    }
    r.record(false);
    r.block();
    r.idle();
    // The four played notes and the one the clip already held.
    EXPECT_EQ(r.notesOf().size(), 5u);
    EXPECT_EQ(undo.macroDepth(), 0);
    EXPECT_EQ(undo.count(), stepsBefore + 1) << "the passes of the take are not undo steps";
    // One undo must take back all four notes at once and leave the earlier note 48.
    undo.undo();
    const std::vector<ClipEvent> restored = r.notesOf();
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].note, 48);
}

TEST(MidiRecorder, ReplaceModeStartsAgainEachTimeTheLoopWraps)
{
    RecorderRig r;
    r.setRecordMode(1);
    auto* clip = dynamic_cast<DSPClipController*>(r.takeClip);
    ASSERT_NE(clip, nullptr);
    // An old note, so its absence later proves that the content was replaced and not added to.
    clip->setEvents({ClipEvent::makeNote(0.0, 0.5, 48, 100)});
    r.startAudio();
    r.record(true);
    // The take's beat 0 is song beat 4; the clip loops over 8 beats.
    const auto note = [&](double at, int pitch) {
        // `at` is in take beats. The note lasts half a beat, and the run goes on for another half
        // so that it reaches the clip.
        runTo(r, 4.0 + at);
        r.play(qelMidiMessage::noteOn(0, pitch, 100));
        runTo(r, 4.0 + at + 0.5);
        r.play(qelMidiMessage::noteOff(0, pitch));
        runTo(r, 4.0 + at + 1.0);
    };
    note(1.0, 60);
    std::vector<ClipEvent> notes = r.notesOf();
    ASSERT_EQ(notes.size(), 1u) << "the first note of the pass replaced the clip's content";
    EXPECT_EQ(notes[0].note, 60);
    EXPECT_NEAR(notes[0].time, 1.0, 1e-9);
    // note() ran on to one beat after its start, so the take is at 1.0 + 1.0 = 2.0.
    EXPECT_NEAR(number(r.own("RecordingPosition")), 2.0, 0.05);
    // Take beat 9 in a loop of 8 beats is position 9 - 8 = 1.
    runTo(r, 4.0 + 9.0);
    EXPECT_NEAR(number(r.own("RecordingPosition")), 1.0, 0.05) << "the position folds into the loop";
    note(10.0, 62);
    notes = r.notesOf();
    ASSERT_EQ(notes.size(), 1u) << "the next pass over the loop replaced the first";
    EXPECT_EQ(notes[0].note, 62);
    // Played at take beat 10, which folds to 10 - 8 = 2 in the loop.
    EXPECT_NEAR(notes[0].time, 2.0, 1e-9);
    r.record(false);
    r.block();
    r.idle();
    // The commit must not bring back the notes of the earlier pass.
    EXPECT_EQ(r.notesOf().size(), 1u);
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

TEST(MidiRecorder, ChangingTheEditClipEndsTheTakeIntoTheClipItStartedIn)
{
    RecorderRig r;
    r.setRecordMode(2);
    ClipController& other = r.rig.addDSPClip();
    r.startAudio();
    r.record(true);
    const QString take = r.editClip();
    runTo(r, 5.0);
    r.play(qelMidiMessage::noteOn(0, 60, 100));
    runTo(r, 5.5);
    r.play(qelMidiMessage::noteOff(0, 60));
    runTo(r, 6.0);
    // Written to EditClip itself; EditClipProxy ignores changes during a take, so it could not
    // bring about this case.
    setText(r.state("/Client/Arranger/EditClip"), QString::fromStdString(other.name()));
    // The trigger goes off at once, but the commit still needs the block and idle pass below.
    EXPECT_FALSE(isOn(r.state("/Client/Arranger/RecordTrigger")));
    r.block();
    r.idle();
    EXPECT_FALSE(r.recorder->isTakeActive());
    // The take's name was read before the change, because editClip() now names the other clip.
    EXPECT_EQ(r.notesOf(take).size(), 1u);
    EXPECT_TRUE(r.notesOf(QString::fromStdString(other.name())).empty());
}

TEST(MidiRecorder, AudioInstrumentRecordsItsInputIntoANewSource)
{
    RecorderRig r(RecorderRig::Take::Audio);
    r.startAudio();
    const QString before = r.editClip();
    r.record(true);
    const QString take = r.editClip();
    ASSERT_NE(take, before) << "an audio take goes into a new audio clip";
    ClipController* clip = r.rig.arranger->findClip(take);
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->typeName(), QStringLiteral("AudioClip"));
    // This id ties the clip to its audio source: it is part of the source's property path and also
    // the base of the file name.
    const QString sourceId = text(r.rig.clipState(*clip, "SourceID"));
    ASSERT_FALSE(sourceId.isEmpty());
    runTo(r, 2.0);
    r.record(false);
    r.block();
    r.idle();
    EXPECT_FALSE(r.recorder->isTakeActive());
    EXPECT_NE(r.rig.arranger->findClip(take), nullptr) << "the input crossed the threshold: the take stays";
    const QString file = text(r.state("/Client/SessionFileManager/Audio/" + sourceId.toStdString() + "/FileName"));
    EXPECT_EQ(file, sourceId + ".wav");
    const QFileInfo written(r.dir.filePath("Session/Audio Files/" + file));
    EXPECT_TRUE(written.exists()) << written.filePath().toStdString();
    // 24-bit mono after its header: the two beats of input (a second at 120
    // BPM and 48 kHz), give or take a block.
    EXPECT_GE(written.size(), 44 + 3 * (48000 - RecorderRig::kBlock));
    // 44 bytes of header and 3 bytes per frame: 48000 frames make 144044 bytes. The upper limit
    // allows two blocks more, the lower one a block less.
    EXPECT_LE(written.size(), 44 + 3 * (48000 + 2 * RecorderRig::kBlock));
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

TEST(MidiRecorder, AudioInstrumentWithoutInputsIsRefused)
{
    RecorderRig r(RecorderRig::Take::Audio);
    // Leaves the instrument without an input while the audio itself runs, so the refusal has to
    // come from the input check.
    r.inputChannel.clear();
    r.startAudio();
    WarningLog log;
    setOn(r.state("/Client/Arranger/RecordTrigger"), true);
    r.record(true);
    EXPECT_FALSE(r.recorder->isTakeActive());
    // Checked without running a block, so the refusal has to reset the trigger by itself.
    EXPECT_FALSE(isOn(r.state("/Client/Arranger/RecordTrigger")));
    EXPECT_TRUE(log.contains("NO INPUT available, please check your audio settings"));
}

TEST(MidiRecorder, TakeThroughTheTriggerLeavesNoMacroOpen)
{
    RecorderRig r;
    r.setRecordMode(0);
    r.startAudio();
    Property* trigger = r.state("/Client/Arranger/RecordTrigger");
    // The trigger alone starts the take here, without r.record(), and the take is active before
    // any block has run.
    setOn(trigger, true);
    EXPECT_TRUE(r.recorder->isTakeActive());
    // Just past the first bar, so the note comes in during the bar that starts at 4.
    runTo(r, 4.1);
    r.play(qelMidiMessage::noteOn(0, 60, 100));
    runTo(r, 5.0);
    r.play(qelMidiMessage::noteOff(0, 60));
    runTo(r, 6.0);
    const QString take = r.editClip();
    setOn(trigger, false);
    r.block();
    r.idle();
    EXPECT_FALSE(r.recorder->isTakeActive());
    EXPECT_EQ(r.notesOf(take).size(), 1u);
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

TEST(MidiRecorder, EmptyNewClipIsDeletedAndThePreviewReturns)
{
    RecorderRig r;
    r.setRecordMode(0);
    r.startAudio();
    // Counted before the request, because the new clip is added as soon as recording is switched
    // on.
    const int clipsBefore = int(r.rig.arranger->clips().size());
    r.record(true);
    const QString take = r.editClip();
    EXPECT_EQ(int(r.rig.arranger->clips().size()), clipsBefore + 1);
    // No note is played in this time, so the take ends with an empty clip.
    runTo(r, 3.0);
    r.record(false);
    r.block();
    r.idle();
    EXPECT_EQ(r.rig.arranger->findClip(take), nullptr);
    EXPECT_EQ(int(r.rig.arranger->clips().size()), clipsBefore);
    // The deleted clip was the edit clip, so the selection must move to one that exists.
    EXPECT_EQ(r.editClip(), QStringLiteral("Preview"));
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

TEST(MidiRecorder, EditClipIsLockedDuringTheTake)
{
    RecorderRig r;
    r.setRecordMode(2);
    r.startAudio();
    r.record(true);
    Property* proxy = r.state("/Client/Arranger/EditClipProxy");
    setText(proxy, QStringLiteral("Preview"));
    // The proxy drops the write while a take runs; the same write after the commit goes through.
    EXPECT_NE(r.editClip(), QStringLiteral("Preview"));
    r.record(false);
    r.block();
    r.idle();
    setText(proxy, QStringLiteral("Preview"));
    EXPECT_EQ(r.editClip(), QStringLiteral("Preview"));
}

// -- Requests refused ---------------------------------------------------------------

TEST(MidiRecorder, RecordWithoutAudioIsRefusedAtOnce)
{
    // startAudio() is left out on purpose: the request must be refused with no block or idle pass
    // to help.
    RecorderRig r;
    WarningLog log;
    setOn(r.state("/Client/Arranger/RecordTrigger"), true);
    r.record(true);
    EXPECT_FALSE(r.recorder->isTakeActive());
    EXPECT_FALSE(isOn(r.state("/Client/Arranger/RecordTrigger")));
    EXPECT_TRUE(log.contains("No audio is running"));
    // Nothing stays locked.
    setText(r.state("/Client/Arranger/EditClipProxy"), QStringLiteral("Preview"));
    EXPECT_EQ(r.editClip(), QStringLiteral("Preview"));
}

TEST(MidiRecorder, TakeWhoseAudioStoppedIsCommittedWithoutIt)
{
    RecorderRig r;
    r.setRecordMode(2);
    r.startAudio();
    r.record(true);
    runTo(r, 5.0);
    r.play(qelMidiMessage::noteOn(0, 60, 100));
    runTo(r, 5.5);
    r.play(qelMidiMessage::noteOff(0, 60));
    // The device stops; no block comes any more.
    for (int i = 0; i < RecorderRig::kBlock && r.recorder->audioRunning(); ++i)
        r.idle();
    // With no block to notice the stop, this call has to commit the take on its own; the checks
    // follow without a further block or idle pass.
    r.record(false);
    EXPECT_FALSE(r.recorder->isTakeActive());
    EXPECT_FALSE(r.recorder->isRecording());
    // The conductor's count of recordings must return to zero even though the audio side never saw
    // the stop.
    EXPECT_EQ(r.rig.conductor->recordCount(), 0);
    EXPECT_EQ(r.notesOf().size(), 1u);
    EXPECT_EQ(r.rig.undo().macroDepth(), 0);
}

TEST(MidiRecorder, StartBeforeTheFirstSignatureCountsInCommonTime)
{
    RecorderRig r;
    WarningLog log;
    r.setRecordMode(2);
    // Audio reported running, but no block has set the signature yet.
    r.recorder->updatePosition(0);
    r.record(true);
    r.block();
    r.idle();
    EXPECT_TRUE(r.recorder->isRecording());
    // The warning shows that the fallback was used; the take starts all the same.
    EXPECT_TRUE(log.contains("time signature is not valid"));
    // In common time beat 1.5 lies in the second counted beat, int(1.5) + 1 = 2.
    runTo(r, 1.5);
    EXPECT_EQ(integer(r.own("CountInTime")), 2);
    r.record(false);
    r.block();
    r.idle();
}

TEST(MidiRecorder, RequestsWithoutClipOrInstrumentSwitchTheTriggerOff)
{
    RecorderRig r;
    r.startAudio();
    Property* trigger = r.state("/Client/Arranger/RecordTrigger");
    {
        // The inner scope ends the log with the first case, so the previous message handler is
        // back for the other two.
        WarningLog log;
        setText(r.rig.clipState(*r.takeClip, "InstrumentId"), QString());
        setOn(trigger, true);
        r.record(true);
        EXPECT_FALSE(r.recorder->isTakeActive());
        EXPECT_FALSE(isOn(trigger));
        EXPECT_TRUE(log.contains("No Instrument selected"));
        // Switches recording off again after the refusal, so the next record(true) is a new
        // request.
        r.record(false);
    }
    // An id that is not empty but names no instrument has to be refused like a missing one.
    setText(r.rig.clipState(*r.takeClip, "InstrumentId"), QStringLiteral("Unknown"));
    setOn(trigger, true);
    r.record(true);
    EXPECT_FALSE(r.recorder->isTakeActive());
    EXPECT_FALSE(isOn(trigger));
    r.record(false);

    // The third case: no clip is selected at all.
    setText(r.state("/Client/Arranger/EditClip"), QString());
    setOn(trigger, true);
    r.record(true);
    EXPECT_FALSE(r.recorder->isTakeActive());
    EXPECT_FALSE(isOn(trigger));
}

TEST(MidiRecorder, SecondRecordWhileATakeRunsChangesNothing)
{
    RecorderRig r;
    r.setRecordMode(0);
    r.startAudio();
    r.record(true);
    const QString take = r.editClip();
    // In mode 0 a request makes a clip, so a second one acted upon would show in this count and in
    // the edit clip.
    const size_t clips = r.rig.arranger->clips().size();
    // A second request while the first runs: the handler hears it again.
    r.recorder->stateChanged(r.state("/Client/Arranger/Record"));
    EXPECT_EQ(r.editClip(), take);
    EXPECT_EQ(r.rig.arranger->clips().size(), clips);
    EXPECT_TRUE(r.recorder->isTakeActive());
    r.record(false);
    r.block();
    r.idle();
}

TEST(MidiRecorder, ProcessorsSwitchQuantizeOffAndBack)
{
    RecorderRig r;
    Property* quantize = r.own("Quantize");
    // Quantize has to be on at first, or the return to on at the end would prove nothing.
    ASSERT_TRUE(isOn(quantize));
    // The processors' node makes its switch; it is switched on.
    qel::refptr<Property> on = r.rig.map->createProperty(
        "/Client/MIDIProcessor/On", TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
    setOn(on.get(), true);
    // While the processors are on, Quantize is both off and locked, so it cannot be switched back
    // by hand.
    EXPECT_FALSE(isOn(quantize));
    EXPECT_FALSE(isEditable(quantize));
    setOn(on.get(), false);
    // Switching the processors off brings back the earlier value and unlocks the property.
    EXPECT_TRUE(isOn(quantize));
    EXPECT_TRUE(isEditable(quantize));
}

TEST(MidiRecorder, AudioAndMidiThreadsNeitherAllocateNorFree)
{
    // Comes first because a kind of allocation the counter cannot see would make the zero at the
    // end meaningless.
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    RecorderRig r;
    r.setRecordMode(2);
    r.startAudio();
    // A clip in the arrangement: the count-in cues the song from the audio
    // thread, and the stop posts the commit from there.
    r.rig.arranger->cueClip(r.takeClip);
    r.block();
    r.idle();
    r.record(true);
    // Events are built once, outside the counted scope, so that their own storage does not enter
    // the count.
    const qelMidiMessage played[] = {qelMidiMessage::noteOn(0, 60, 100), qelMidiMessage::noteOff(0, 60)};
    const std::vector<SequencerEvent> processed{RecorderRig::processorNote(3, 72, 90),
                                                RecorderRig::processorNote(9, 72, 0)};
    VEXAConductor& conductor = *r.rig.conductor;
    long counted = 0;
    // The recorder's share of each block, counted; the rest of the block is
    // the arranger's and the mixer's.
    const auto recorderBlock = [&](bool stop) {
        // The stop is requested outside the counted scope, as it belongs to the GUI's side.
        if (stop)
            r.record(false);
        {
            // Counting lasts as long as this object, so the scope holds just the calls made on the
            // audio and MIDI threads.
            varnel::test::CountAllocations count;
            conductor.runAudioQueue();
            conductor.beginBlock(r.rig.device.get(), 0, 2, RecorderRig::kBlock);
            r.recorder->processAudioInput(r.rig.device.get(), 0, nullptr, 2, nullptr, RecorderRig::kBlock);
            // Events are handed over only once the recorder has begun recording; from then on the
            // same short notes arrive in each block.
            if (r.recorder->isRecording()) {
                r.recorder->receiveProcessedEvents(int32_t(processed.size()), processed.data());
                r.recorder->receiveMidiInput(nullptr, 2, played);
            }
            r.recorder->takeStopRequest();
            conductor.endBlock(RecorderRig::kBlock);
            r.recorder->updatePosition(RecorderRig::kBlock);
            // Frees count too, since releasing memory can block a real-time thread just as
            // allocating can.
            counted += count.count() + count.frees();
        }
        // Outside the counted scope: posted work such as the commit runs here and may allocate.
        r.idle();
    };
    // Covers the 4-beat count-in, the cue of the song and about two beats of capture.
    while (r.position() < 6.0)
        recorderBlock(false);
    EXPECT_TRUE(r.on("/Client/Arranger/PlayCued")) << "the song was cued from the audio thread";
    recorderBlock(true);
    EXPECT_FALSE(r.recorder->isTakeActive()) << "the commit posted from the audio thread ran";
    EXPECT_EQ(counted, 0);
}

TEST(MidiRecorder, StopRequestReachesTheProcessorsOnce)
{
    RecorderRig r;
    r.setRecordMode(2);
    r.startAudio();
    r.record(true);
    runTo(r, 1.0);
    // The song is still in the count-in and no stop has been requested, so there is nothing to
    // take.
    EXPECT_FALSE(r.recorder->takeStopRequest());
    r.record(false);
    r.block();
    // Reading the request also clears it, so the second call returns false and the processors are
    // stopped once.
    EXPECT_TRUE(r.recorder->takeStopRequest());
    EXPECT_FALSE(r.recorder->takeStopRequest());
    // Lets the posted commit run before the rig is destroyed.
    r.idle();
}

} // namespace
