// The clips that play through an instrument and the MIDI clip: which
// instruments a clip takes, the span from "StartBeat" to "EndBeat" and its
// whole-bar length (an edit of either is one undo step), trimming, the
// "Events" records (their bytes, their publication, deleting controller
// data), the preview clip's instrument, and a note written into "Events"
// heard at its frame. Every test ends with no undo macro open.

#include "ArrangerRig.h"

#include "Clips/AudioClipController.h"
#include "Undo/UndoManager.h"

#include "dsp/AudioEventProcessor.h"
#include "dsp/ClipEvent.h"
#include "dsp/VEXADSPClip.h"
#include "dsp/VEXAMusicClip.h"

#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using arrangertest::ArrangerRig;
using namespace controllers;

class MusicClip : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(rig.undo().macroDepth(), 0); }

    DSPClipController& newDSPClip()
    {
        auto* clip = dynamic_cast<DSPClipController*>(rig.arranger->clipFactory()->createClip("DSPClip"));
        EXPECT_NE(clip, nullptr);
        return *clip;
    }
    /// An instrument node of `dspType` (empty: none) under `id`; with a
    /// type no DSP object exists for, the node only names it.
    QString instrument(const QString& id, const QString& dspType)
    {
        const bool made = !rig.instruments.instruments->createInstrumentWithId(id, QString()).isEmpty();
        EXPECT_TRUE(made) << id.toStdString();
        if (!dspType.isEmpty())
            rig.instruments.node(id).setDSPType(dspType);
        return id;
    }
    /// The processor the engine clip plays, once the posted swap ran.
    AudioEventProcessor* processorOf(ClipController& clip)
    {
        rig.conductor->runAudioQueue();
        return static_cast<VEXAMusicClip*>(clip.engineClip())->processor();
    }

    ArrangerRig rig;
};

TEST_F(MusicClip, AClipTakesTheInstrumentsItsKindPlays)
{
    instrument("Synth", "TestNotes");
    instrument("Player", "AudioPlayback");
    DSPClipController& clip = newDSPClip();
    AudioEventProcessor* synth = rig.instruments.node("Synth").dsp();
    ASSERT_NE(synth, nullptr);

    setText(rig.clipState(clip, "InstrumentId"), "Synth");
    EXPECT_EQ(processorOf(clip), synth);
    // An instrument of audio files is refused: the id goes back.
    setText(rig.clipState(clip, "InstrumentId"), "Player");
    EXPECT_EQ(text(rig.clipState(clip, "InstrumentId")), "Synth");
    EXPECT_EQ(processorOf(clip), synth);
    // An id without an instrument stands, and the clip falls silent.
    setText(rig.clipState(clip, "InstrumentId"), "Gone");
    EXPECT_EQ(text(rig.clipState(clip, "InstrumentId")), "Gone");
    EXPECT_EQ(processorOf(clip), nullptr);

    // The preview clip plays whatever it is given.
    DSPClipController* preview = rig.arranger->previewClip();
    ASSERT_NE(preview, nullptr);
    setText(rig.clipState(*preview, "InstrumentId"), "Player");
    EXPECT_EQ(text(rig.clipState(*preview, "InstrumentId")), "Player");
}

TEST_F(MusicClip, ReplacingTheInstrumentsDSPRebindsTheClip)
{
    instrument("Synth", "TestNotes");
    DSPClipController& clip = newDSPClip();
    setText(rig.clipState(clip, "InstrumentId"), "Synth");
    AudioEventProcessor* before = processorOf(clip);
    ASSERT_NE(before, nullptr);

    rig.instruments.node("Synth").setDSPType("TestTone");
    AudioEventProcessor* after = rig.instruments.node("Synth").dsp();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(processorOf(clip), after);
}

TEST_F(MusicClip, TheContentSpanGivesTheLengthInWholeBars)
{
    const struct
    {
        double start;
        double end;
        double length;
    } rows[] = {
        {2.0, 9.0, 8.0}, // 7 beats round up to two bars
        {0.0, 4.0, 4.0},
        {0.0, 4.5, 4.0}, // the fraction goes before rounding
        {1.0, 2.0, 4.0}, // never under one bar
    };
    for (const auto& row : rows) {
        DSPClipController& clip = newDSPClip();
        rig.setNumberOf(clip, "StartBeat", row.start);
        rig.setNumberOf(clip, "EndBeat", row.end);
        EXPECT_EQ(rig.numberOf(clip, "Length"), row.length) << row.start << ".." << row.end;
        auto* engine = static_cast<VEXAMusicClip*>(clip.engineClip());
        EXPECT_EQ(engine->getStartBeat(), row.start);
        EXPECT_EQ(engine->getEndBeat(), row.end);
    }
}

TEST_F(MusicClip, TheLengthStatesAgreeAfterEveryEditAndALengthReadFromASessionStands)
{
    // An edit of the span sets the length in whole bars; an edit of the
    // length moves the end. The engine clip plays from "StartBeat" for
    // "Length" beats, and its end beat follows "EndBeat".
    const struct
    {
        const char* what;
        const char* state;
        double value;
        double start, end, length;
    } edits[] = {
        {"the length of a new clip", "Length", 12.0, 0.0, 12.0, 12.0},
        {"the end", "EndBeat", 9.0, 0.0, 9.0, 12.0},
        {"the start", "StartBeat", 2.0, 2.0, 9.0, 8.0},
        {"the length again", "Length", 16.0, 2.0, 18.0, 16.0},
        {"a length in the span's whole bars", "Length", 16.0, 2.0, 18.0, 16.0},
    };
    DSPClipController& clip = newDSPClip();
    auto* engine = static_cast<VEXAMusicClip*>(clip.engineClip());
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        rig.setNumberOf(clip, edit.state, edit.value);
        EXPECT_EQ(rig.numberOf(clip, "StartBeat"), edit.start);
        EXPECT_EQ(rig.numberOf(clip, "EndBeat"), edit.end);
        EXPECT_EQ(rig.numberOf(clip, "Length"), edit.length);
        EXPECT_GE(rig.numberOf(clip, "LoopedLength"), edit.length);
        EXPECT_TRUE(clip.lengthAgrees());
        EXPECT_EQ(engine->getEndBeat(), edit.end);
    }

    // While a session is read, its clips' values arrive one by one; an end
    // that disagrees with the length the user set gives way to it, and the
    // log names the clip as the user named it.
    controllers::setText(rig.clipState(clip, "Name"), "Keys %2");
    varnel::test::MessageCapture log;
    qel::refptr<Property> busy = rig.map->createProperty(
        "/Client/Session/Busy", TwoStateTranslator::createInitialState(true, false, "", ""), true);
    rig.setNumberOf(clip, "Length", 12.0);
    rig.setNumberOf(clip, "StartBeat", 0.0);
    rig.setNumberOf(clip, "EndBeat", 3.0);
    EXPECT_EQ(log.matching({"Clip \"Keys %2\": its end beat 3 disagrees with its length of 12 beats"}).size(), 1)
        << log.messages().join('\n').toStdString();
    EXPECT_EQ(rig.numberOf(clip, "Length"), 12.0);
    EXPECT_EQ(rig.numberOf(clip, "EndBeat"), 12.0);
    EXPECT_EQ(engine->getEndBeat(), 12.0);
    EXPECT_TRUE(clip.lengthAgrees());
    setOn(busy.get(), false);
}

TEST_F(MusicClip, ALengthThatIsNoNumberIsRefusedBeforeItIsStoredFromASessionOrAnEdit)
{
    const double values[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
    qel::refptr<Property> busy = rig.map->createProperty(
        "/Client/Session/Busy", TwoStateTranslator::createInitialState(false, false, "", ""), true);
    for (const double value : values) {
        SCOPED_TRACE(value);
        DSPClipController& clip = newDSPClip();
        controllers::setText(rig.clipState(clip, "Name"), "Keys");
        // While a session is read into a clip made before (as the preview
        // clip is), and at an edit alike: the length it had stays, and the
        // end with it.
        for (const bool reading : {true, false}) {
            setOn(busy.get(), reading);
            varnel::test::MessageCapture log;
            rig.setNumberOf(clip, "Length", value);
            EXPECT_EQ(rig.numberOf(clip, "Length"), 4.0) << reading;
            EXPECT_EQ(rig.numberOf(clip, "EndBeat"), 4.0) << reading;
            EXPECT_EQ(log.matching({"The clip \"Keys\"", "its Length of", "; it stays 4"}).size(), 1)
                << log.messages().join('\n').toStdString();
        }
    }
}

TEST_F(MusicClip, AnEndPastTheRangeIsRefusedAndTheEngineClipEndsWhereTheStateDoes)
{
    DSPClipController& clip = newDSPClip();
    auto* engine = static_cast<VEXAMusicClip*>(clip.engineClip());
    controllers::setText(rig.clipState(clip, "Name"), "Keys");
    qel::refptr<Property> busy = rig.map->createProperty(
        "/Client/Session/Busy", TwoStateTranslator::createInitialState(true, false, "", ""), true);
    // A song read into a clip made before it (the preview clip): a start
    // and a length whose end would lie past 2^18 beats, then an end.
    varnel::test::MessageCapture log;
    rig.setNumberOf(clip, "StartBeat", 262000.0);
    rig.setNumberOf(clip, "Length", 4000.0);
    rig.setNumberOf(clip, "EndBeat", 262004.0);
    EXPECT_EQ(rig.numberOf(clip, "EndBeat"), 262004.0);
    EXPECT_EQ(engine->getEndBeat(), 262004.0) << "the engine clip ends where the state does";
    EXPECT_FALSE(log.matching({"The clip \"Keys\"", "its EndBeat of 266000", "it stays"}).isEmpty())
        << log.messages().join('\n').toStdString();
    setOn(busy.get(), false);
}

TEST_F(MusicClip, AnEditOfTheLengthStatesIsOneStepAndEveryUndoLeavesThemAgreeing)
{
    struct Lengths
    {
        double start, end, length, looped;
        bool operator==(const Lengths& o) const
        {
            return start == o.start && end == o.end && length == o.length && looped == o.looped;
        }
    };
    DSPClipController& clip = newDSPClip();
    const auto now = [&] {
        return Lengths{rig.numberOf(clip, "StartBeat"), rig.numberOf(clip, "EndBeat"), rig.numberOf(clip, "Length"),
                       rig.numberOf(clip, "LoopedLength")};
    };
    const struct
    {
        const char* what;
        const char* state;
        double value;
    } edits[] = {
        {"the length from 4 to 12 beats", "Length", 12.0},
        {"the end", "EndBeat", 9.0},
        {"the start", "StartBeat", 2.0},
        {"the length again", "Length", 16.0},
    };
    rig.undo().clear();
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.what);
        const Lengths before = now();
        const int steps = rig.undo().count();
        rig.setNumberOf(clip, edit.state, edit.value);
        const Lengths after = now();
        ASSERT_EQ(rig.undo().count(), steps + 1);
        EXPECT_EQ(rig.undo().text(steps), "Change Length");
        EXPECT_TRUE(clip.lengthAgrees());
        rig.undo().undo();
        EXPECT_TRUE(now() == before);
        EXPECT_TRUE(clip.lengthAgrees());
        rig.undo().redo();
        EXPECT_TRUE(now() == after);
        EXPECT_TRUE(clip.lengthAgrees());
    }
}

TEST_F(MusicClip, AnUnknownEndTakesTheLengthUnlessARecordingIsToTellIt)
{
    DSPClipController& clip = newDSPClip();
    EXPECT_EQ(rig.numberOf(clip, "EndBeat"), 4.0) << "a new clip ends with its length";
    rig.setNumberOf(clip, "Length", 8.0);
    rig.setNumberOf(clip, "EndBeat", -1.0);
    EXPECT_EQ(rig.numberOf(clip, "EndBeat"), 8.0);

    // While recording a MIDI clip still takes its length ...
    setOn(rig.state("/Client/Arranger/Record"), true);
    rig.setNumberOf(clip, "EndBeat", -1.0);
    EXPECT_EQ(rig.numberOf(clip, "EndBeat"), 8.0);
    // ... and an audio clip waits for the recording.
    auto* audio = rig.arranger->clipFactory()->createClip("AudioClip");
    ASSERT_NE(audio, nullptr);
    rig.setNumberOf(*audio, "EndBeat", -1.0);
    EXPECT_EQ(rig.numberOf(*audio, "EndBeat"), -1.0);
    setOn(rig.state("/Client/Arranger/Record"), false);
}

TEST_F(MusicClip, TheLoopedLengthNeverFallsShortOfTheLength)
{
    DSPClipController& clip = newDSPClip();
    rig.setNumberOf(clip, "Length", 12.0);
    EXPECT_EQ(rig.numberOf(clip, "LoopedLength"), 12.0);
    rig.setNumberOf(clip, "Length", 8.0);
    EXPECT_EQ(rig.numberOf(clip, "LoopedLength"), 12.0);
}

TEST_F(MusicClip, TrimmingCorrectsThePlayOffsetOnceWhenItEnds)
{
    const struct
    {
        const char* what;
        double offset;   // before trimming
        double newStart; // where the left edge was dragged
        double newEnd;   // where the right edge was dragged
        double expected; // offset after trimming
    } rows[] = {
        {"no length change keeps the offset", 3.0, 0.0, 8.0, 3.0},
        {"the started beat stays under the playhead", 3.0, 2.0, 8.0, 1.0},
        {"no offset: the clip starts over", 0.0, 2.0, 8.0, 0.0},
        {"the started beat trimmed away: the clip starts over", 3.0, 5.0, 8.0, 0.0},
    };
    for (const auto& row : rows) {
        DSPClipController& clip = newDSPClip();
        rig.setNumberOf(clip, "EndBeat", 8.0);
        rig.setNumberOf(clip, "PlayPositionOffset", row.offset);
        setOn(rig.clipState(clip, "IsTrimming"), true);
        rig.setNumberOf(clip, "StartBeat", row.newStart);
        rig.setNumberOf(clip, "EndBeat", row.newEnd);
        // While trimming the length is left alone; the scene sets it.
        EXPECT_EQ(rig.numberOf(clip, "Length"), 8.0) << row.what;
        rig.setNumberOf(clip, "Length", row.newEnd - row.newStart);
        setOn(rig.clipState(clip, "IsTrimming"), false);
        EXPECT_EQ(rig.numberOf(clip, "PlayPositionOffset"), row.expected) << row.what;
    }
}

// -- The MIDI clip ---------------------------------------------------------------

/// The bytes of "Events".
QByteArray eventBytes(Property* events)
{
    int length = 0;
    const void* data = BufferTranslator::bufferData(events->state(), &length);
    return QByteArray(static_cast<const char*>(data), length);
}

TEST_F(MusicClip, EventsAreLittleEndianRecordsOfThirtyTwoBytes)
{
    DSPClipController& clip = newDSPClip();
    ClipEvent note = ClipEvent::makeNote(1.5, 2.0, 60, 100);
    note.recordId = 7;
    clip.setEvents({note, ClipEvent::makeControlChange(0.25, 64, 127), ClipEvent::makePitchBend(3.0, 0x01, 0x40)});

    const QByteArray golden = QByteArray::fromHex(
        // note: kind 0, record 7, time 1.5, end 2.0, note 60, velocity 100
        "00000000" "07000000" "000000000000f83f" "0000000000000040" "3c000000" "64000000"
        // controller change: kind 1, time 0.25, controller 64, value 127
        "01000000" "00000000" "000000000000d03f" "40000000" "7f000000" "0000000000000000"
        // pitch bend: kind 2, time 3.0, lsb 1, msb 64
        "02000000" "00000000" "0000000000000840" "0140000000000000" "0000000000000000");
    const State state = rig.clipState(clip, "Events")->state();
    int32_t subType = -1;
    ASSERT_GE(state.size(), 4);
    std::memcpy(&subType, state.data(), 4);
    EXPECT_EQ(subType, 0);
    EXPECT_EQ(eventBytes(rig.clipState(clip, "Events")).toHex(), golden.toHex());

    const std::vector<ClipEvent> back = clip.events();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[1].controller(), 64);
    EXPECT_EQ(back[1].value(), 127);
    EXPECT_EQ(back[2].bendMsb(), 0x40);
}

TEST_F(MusicClip, APayloadWithATailReadsItsWholeRecordsOnly)
{
    DSPClipController& clip = newDSPClip();
    std::vector<ClipEvent> records{ClipEvent::makeNote(0.0, 1.0, 60, 90), ClipEvent::makeNote(1.0, 2.0, 62, 90)};
    QByteArray bytes(reinterpret_cast<const char*>(records.data()), int(records.size()) * ClipEvent::kSize);
    bytes.append("\x01\x02\x03\x04\x05", 5);
    rig.clipState(clip, "Events")->setState(BufferTranslator::createInitialState(0, bytes.data(), bytes.size()), true);
    ASSERT_EQ(clip.events().size(), 2u);
    EXPECT_EQ(clip.events()[1].note, 62);
    // The engine clip's list, read as the audio thread reads it.
    auto* engine = static_cast<VEXADSPClip*>(clip.engineClip());
    EXPECT_EQ(engine->getEventBuffer()->takeForReading().size(), 2u);
}

// A song's records whose numbers no MIDI message carries are left out
// where the clip reads them, told once, and written back, in order: the
// render, the MIDI file and a save after read only the rest. The numbers
// below, at and above each range: the data bytes 0 and 127 pass, -1, 128
// and the ends of a 32-bit number do not; times must be numbers.
TEST_F(MusicClip, RecordsWhoseNumbersNoMidiMessageCarriesAreLeftOutOnceAsTheyArrive)
{
    const double nan = std::nan("");
    const double inf = INFINITY;
    const auto note = [](double start, double end, int key, int velocity) {
        return ClipEvent::makeNote(start, end, key, velocity);
    };
    const struct
    {
        const char* what;
        ClipEvent record;
        bool kept;
    } rows[] = {
        {"the lowest note, silent", note(0.0, 1.0, 0, 0), true},
        {"the highest note, loudest", note(0.0, 1.0, 127, 127), true},
        {"a note number of -1", note(0.0, 1.0, -1, 100), false},
        {"a note number of 128", note(0.0, 1.0, 128, 100), false},
        {"a note number of 2^31-1", note(0.0, 1.0, INT_MAX, 100), false},
        {"a note number of -2^31", note(0.0, 1.0, INT_MIN, 100), false},
        {"a velocity of -1", note(0.0, 1.0, 60, -1), false},
        {"a velocity of 128", note(0.0, 1.0, 60, 128), false},
        {"a velocity of 2^31-1", note(0.0, 1.0, 60, INT_MAX), false},
        {"a velocity of -2^31", note(0.0, 1.0, 60, INT_MIN), false},
        {"a start of no number", note(nan, 1.0, 60, 100), false},
        {"an infinite end", note(0.0, inf, 60, 100), false},
        {"an end before the start", note(1.0, 0.5, 60, 100), true},
        {"controller 127 at 127", ClipEvent::makeControlChange(0.5, 127, 127), true},
        {"controller 128", ClipEvent::makeControlChange(0.5, 128, 0), false},
        {"controller -1", ClipEvent::makeControlChange(0.5, -1, 0), false},
        {"a controller value of 128", ClipEvent::makeControlChange(0.5, 1, 128), false},
        {"a controller value of -2^31", ClipEvent::makeControlChange(0.5, 1, INT_MIN), false},
        {"a change at an infinite time", ClipEvent::makeControlChange(-inf, 1, 0), false},
        {"a bend of 127 and 127", ClipEvent::makePitchBend(0.5, 127, 127), true},
        {"a bend byte of 128", ClipEvent::makePitchBend(0.5, 128, 64), false},
        {"a bend byte of 255", ClipEvent::makePitchBend(0.5, 0, 255), false},
        {"a bend at no time", ClipEvent::makePitchBend(nan, 0, 64), false},
    };
    std::vector<ClipEvent> song;
    std::vector<ClipEvent> kept;
    for (const auto& row : rows) {
        // Each between two notes that carry MIDI: the order stays.
        song.push_back(note(2.0, 3.0, 60, 90));
        song.push_back(row.record);
        kept.push_back(song[song.size() - 2]);
        if (row.kept)
            kept.push_back(row.record);
    }
    const QByteArray bytes(reinterpret_cast<const char*>(song.data()), int(song.size()) * ClipEvent::kSize);
    DSPClipController& clip = newDSPClip();
    varnel::test::MessageCapture log;
    rig.clipState(clip, "Events")->setState(BufferTranslator::createInitialState(0, bytes.data(), bytes.size()), true);

    const QString id = QString::fromStdString(clip.name());
    const int leftOut = int(song.size() - kept.size());
    EXPECT_EQ(log.warnings(),
              QStringList{QStringLiteral("The clip \"Clip\" (%1): %2 of its %3 events hold numbers no MIDI message "
                                         "carries and are left out (the first: a note of number -1 and velocity 100 "
                                         "from 0 to 1 beats)")
                              .arg(id, QString::number(leftOut), QString::number(song.size()))});
    const QByteArray expected(reinterpret_cast<const char*>(kept.data()), int(kept.size()) * ClipEvent::kSize);
    EXPECT_EQ(eventBytes(rig.clipState(clip, "Events")).toHex(), expected.toHex()) << "what a save writes";
    const std::vector<ClipEvent> played = static_cast<VEXADSPClip*>(clip.engineClip())->getEventBuffer()->takeForReading();
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(played.data()), int(played.size()) * ClipEvent::kSize).toHex(),
              expected.toHex())
        << "what the render plays";
    for (const auto& row : rows)
        EXPECT_EQ(row.record.carriesMidi(), row.kept) << row.what;
}

TEST_F(MusicClip, ControllerDataCanBeDeletedOnlyWhileThereIsSome)
{
    DSPClipController& clip = newDSPClip();
    Property* deleteCC = rig.clipState(clip, "DeleteCCData");
    const std::vector<ClipEvent> notes{ClipEvent::makeNote(0.0, 1.0, 64, 90), ClipEvent::makeNote(1.0, 2.0, 60, 90),
                                       ClipEvent::makeNote(2.0, 3.0, 62, 90)};
    clip.setEvents(notes);
    EXPECT_FALSE(isEditable(deleteCC));

    // Without controller data: nothing written, no undo step.
    const int steps = rig.undo().count();
    setOn(deleteCC, true);
    EXPECT_FALSE(isOn(deleteCC));
    EXPECT_EQ(rig.undo().count(), steps);

    // With a bend and a controller change between the notes.
    std::vector<ClipEvent> mixed{notes[0], ClipEvent::makePitchBend(0.5, 0, 64), notes[1],
                                 ClipEvent::makeControlChange(1.5, 1, 20), notes[2]};
    clip.setEvents(mixed);
    EXPECT_TRUE(isEditable(deleteCC));
    const int before = rig.undo().count();
    setOn(deleteCC, true);
    EXPECT_FALSE(isOn(deleteCC));
    const std::vector<ClipEvent> left = clip.events();
    ASSERT_EQ(left.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(left[i].note, notes[i].note) << "the notes keep their order";
    EXPECT_FALSE(isEditable(deleteCC));
    EXPECT_EQ(rig.undo().count(), before + 1);
    rig.undo().undo();
    EXPECT_EQ(clip.events().size(), 5u);
    EXPECT_TRUE(isEditable(deleteCC));
}

TEST_F(MusicClip, OnlyThePreviewClipFollowsThePreviewInstrument)
{
    instrument("Synth", "TestNotes");
    instrument("Preview", "TestTone");
    DSPClipController* preview = rig.arranger->previewClip();
    ASSERT_NE(preview, nullptr);
    DSPClipController& other = newDSPClip();
    setText(rig.clipState(*preview, "InstrumentId"), "Synth");
    setText(rig.clipState(other, "InstrumentId"), "Synth");
    AudioEventProcessor* synth = rig.instruments.node("Synth").dsp();
    AudioEventProcessor* previewSynth = rig.instruments.node("Preview").dsp();

    Property* xml = rig.map
                        ->createProperty("/Client/Instruments/Preview/InstrumentXml",
                                         StringTranslator::createInitialState("", false), true)
                        .get();
    setText(xml, "vfs:/Instrument/Patches/Piano.xml");
    EXPECT_EQ(processorOf(*preview), previewSynth);
    EXPECT_EQ(processorOf(other), synth);
    // The same text again changes nothing; an empty text returns the clip
    // to its own instrument.
    setText(xml, "vfs:/Instrument/Patches/Piano.xml");
    EXPECT_EQ(processorOf(*preview), previewSynth);
    setText(xml, "");
    EXPECT_EQ(processorOf(*preview), synth);
}

TEST_F(MusicClip, ANoteWrittenIntoEventsIsHeardAtItsFrame)
{
    instrument("Synth", "TestNotes");
    AudioEventProcessor* synth = rig.instruments.node("Synth").dsp();
    ASSERT_NE(synth, nullptr);
    auto& strip = rig.mixerRig.add("Synth", MixerChannelType::Instrument, 1);
    strip.channel->setSlotProcessor(synth, 0);

    DSPClipController& clip = newDSPClip();
    setText(rig.clipState(clip, "InstrumentId"), "Synth");
    // One note from beat 1 to beat 2 of the one-bar clip.
    clip.setEvents({ClipEvent::makeNote(1.0, 2.0, 69, 127)});
    setOn(rig.state("/Client/Arranger/PlayCued"), true);
    setOn(rig.clipState(clip, "PlayCued"), true);

    // 48 kHz at 120 BPM: 24000 frames per beat.
    constexpr int kBlock = 512;
    constexpr int kBeat = 24000;
    std::vector<float> left;
    for (int b = 0; b < 2 * kBeat / kBlock + 4; ++b) {
        rig.block(kBlock);
        left.insert(left.end(), rig.mixerRig.deviceOut[0].begin(), rig.mixerRig.deviceOut[0].begin() + kBlock);
    }
    int first = -1;
    for (size_t f = 0; f < left.size(); ++f) {
        if (std::fabs(left[f]) > 1e-6f) {
            first = int(f);
            break;
        }
    }
    ASSERT_GE(first, 0) << "the note sounds";
    // The clip starts with the transport at frame 0 of the first block
    // that plays; the note one beat later.
    EXPECT_NEAR(first, kBeat, 2);
}

TEST_F(MusicClip, EventsRewrittenWhileTheAudioThreadPlaysReachItWhole)
{
    instrument("Synth", "TestNotes");
    auto& strip = rig.mixerRig.add("Synth", MixerChannelType::Instrument, 1);
    strip.channel->setSlotProcessor(rig.instruments.node("Synth").dsp(), 0);
    DSPClipController& clip = newDSPClip();
    setText(rig.clipState(clip, "InstrumentId"), "Synth");
    setOn(rig.state("/Client/Arranger/PlayCued"), true);
    setOn(rig.clipState(clip, "PlayCued"), true);
    rig.block(256);

    // The GUI thread rewrites the notes while the audio thread plays them;
    // each list has as many notes as its number, all of that pitch.
    constexpr int kWrites = 200;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        while (!done.load())
            rig.block(256);
    });
    for (int i = 1; i <= kWrites; ++i) {
        std::vector<ClipEvent> notes;
        for (int n = 0; n < i % 7 + 1; ++n)
            notes.push_back(ClipEvent::makeNote(n * 0.5, n * 0.5 + 0.25, 40 + i % 7, 100));
        clip.setEvents(notes);
    }
    done.store(true);
    audio.join();

    // The audio thread has left: the test reads as it would.
    const std::vector<ClipEvent>& played =
        static_cast<VEXADSPClip*>(clip.engineClip())->getEventBuffer()->takeForReading();
    ASSERT_EQ(played.size(), size_t(kWrites % 7 + 1));
    for (const ClipEvent& e : played)
        EXPECT_EQ(e.note, 40 + kWrites % 7);
}

} // namespace
