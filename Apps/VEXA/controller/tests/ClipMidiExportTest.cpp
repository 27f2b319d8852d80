// MIDI file export of clips. Every file is read back by mido (python3-mido),
// an independent parser, through smf_dump.py; the tests compare its lines.
// The edge cases: passes of a looped window, the window's ends, the order at
// one instant, swing, records never written, lengths that write nothing,
// the tempo track, a group's tracks per lane and instrument, the song's
// file (every clip outside a group, each repeated to the longest), and the
// bound on the messages of an export, on both sides of its figure.

#include "ArrangerRig.h"
#include "SessionRig.h"

#include "Arranger/MIDIExportController.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/TempDir.h"

#include "Clips/ClipMidiExport.h"
#include "Clips/CompoundClipController.h"
#include "Clips/DSPClipController.h"
#include "Undo/UndoManager.h"
#include "dsp/ClipEvent.h"

#include <K7Base/K7MidiFileWriter.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace {

using arrangertest::ArrangerRig;
using namespace controllers;

/// mido's reading of `bytes`, one line per item (see smf_dump.py); empty
/// when mido refused the file.
QStringList midoLines(const uint8_t* bytes, int size)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("export.mid");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(reinterpret_cast<const char*>(bytes), size);
    file.close();
    QProcess python;
    python.start(QStringLiteral(VARNEL_TEST_PYTHON3), {QStringLiteral(VARNEL_SMF_DUMP_SCRIPT), path});
    python.waitForFinished(20000);
    if (python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return {};
    }
    return QString::fromUtf8(python.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

/// Only the channel messages.
QStringList midoMessages(const QStringList& lines)
{
    return lines.filter(QRegularExpression("^msg "));
}

/// One clip written into a file of its own, as mido reads its messages.
QStringList exportOneClip(const std::vector<ClipEvent>& events, const clipmidi::ClipWindow& window, double swing = 0.0,
                       int channel = 0)
{
    K7MidiFileWriter writer(clipmidi::writerCapacity(200000, clipmidi::bytesNeeded(events, window), 1));
    clipmidi::beginFile(writer, 120.0, 4.0, 4.0);
    writer.beginTrack("Varnel MIDI");
    clipmidi::writeEventsToTrack(writer, events, window, channel, 0.0, swing);
    int size = 0;
    const uint8_t* bytes = writer.finish(&size);
    EXPECT_NE(bytes, nullptr);
    return bytes ? midoMessages(midoLines(bytes, size)) : QStringList{};
}

ClipEvent clipNote(double start, double end, int key = 60, int velocity = 100)
{
    return ClipEvent::makeNote(start, end, key, velocity);
}

// A clip is written as it plays: pass after pass of its window until its
// looped length ends it, each note ended by its own end, its pass's end or
// the clip's, whichever comes first, and lasting a tick at least.
TEST(ClipMidiExport, TheWindowIsWrittenAsItPlays)
{
    const struct
    {
        const char* name;
        std::vector<ClipEvent> events;
        clipmidi::ClipWindow window;
        QStringList expected;
    } cases[] = {
        {"length 4 looped to 10: the third pass ends at 10",
         {clipNote(1.0, 2.0), clipNote(3.0, 3.5, 62)},
         {0.0, 4.0, 10.0},
         {"msg 480 note_on 0 60 100", "msg 960 note_off 0 60 0", "msg 1440 note_on 0 62 100",
          "msg 1680 note_off 0 62 0", "msg 2400 note_on 0 60 100", "msg 2880 note_off 0 60 0",
          "msg 3360 note_on 0 62 100", "msg 3600 note_off 0 62 0", "msg 4320 note_on 0 60 100",
          "msg 4800 note_off 0 60 0"}},
        {"window 2..6: a note from before is neither started nor ended, one over the end ends there, "
         "an event at the end is not written",
         {clipNote(1.0, 3.0, 50), clipNote(5.0, 7.5, 52), clipNote(6.0, 6.5, 54), ClipEvent::makeControlChange(6.0, 7, 1)},
         {2.0, 4.0, 4.0},
         {"msg 1440 note_on 0 52 100", "msg 1920 note_off 0 52 0"}},
        {"a note over its pass's end ends there, before the next pass starts it again",
         {clipNote(0.0, 0.5, 60), clipNote(1.5, 2.5, 60)},
         {0.0, 2.0, 4.0},
         {"msg 0 note_on 0 60 100", "msg 240 note_off 0 60 0", "msg 720 note_on 0 60 100",
          "msg 960 note_off 0 60 0", "msg 960 note_on 0 60 100", "msg 1200 note_off 0 60 0",
          "msg 1680 note_on 0 60 100", "msg 1920 note_off 0 60 0"}},
        {"a note of no length, and one shorter than a tick, last a tick",
         {clipNote(1.0, 1.0, 60), clipNote(2.0, 2.0005, 62)},
         {0.0, 4.0, 4.0},
         {"msg 480 note_on 0 60 100", "msg 481 note_off 0 60 0", "msg 960 note_on 0 62 100",
          "msg 961 note_off 0 62 0"}},
        {"a note of velocity 0 sounds nothing and is not written (a note-on of velocity 0 ends a note)",
         {clipNote(1.0, 2.0, 62, 0), clipNote(1.5, 2.5, 62)},
         {0.0, 4.0, 4.0},
         {"msg 720 note_on 0 62 100", "msg 1200 note_off 0 62 0"}},
        {"a note on the clip's last tick is left out",
         {clipNote(3.9995, 4.5, 60)},
         {0.0, 4.0, 4.0},
         {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exportOneClip(c.events, c.window), c.expected) << c.name;
}

TEST(ClipMidiExport, OneInstantOrdersBendControllerNoteOffNoteOn)
{
    std::vector<ClipEvent> events = {clipNote(1.0, 2.0, 64), clipNote(0.0, 1.0, 60), ClipEvent::makeControlChange(1.0, 7, 90),
                                     ClipEvent::makePitchBend(1.0, 0x00, 0x40),
                                     // All-notes-off and unknown kinds are never written.
                                     ClipEvent::makeControlChange(1.0, 123, 0), clipNote(1.0, 1.5, 70)};
    events.back().kind = 7;
    const QStringList lines = exportOneClip(events, {0.0, 4.0, 4.0}, 0.0, 3);
    const QStringList expected = {"msg 0 note_on 3 60 100", "msg 480 bend 3 8192",     "msg 480 cc 3 7 90",
                                  "msg 480 note_off 3 60 0", "msg 480 note_on 3 64 100", "msg 960 note_off 3 64 0"};
    EXPECT_EQ(lines, expected);
}

TEST(ClipMidiExport, SwingMovesNotesOnly)
{
    // Full swing moves a note at a quarter beat by a twelfth of a beat (40
    // ticks); a controller at the same time stays.
    const QStringList lines
        = exportOneClip({clipNote(0.25, 0.5), ClipEvent::makeControlChange(0.25, 1, 5)}, {0.0, 1.0, 1.0}, 1.0);
    const QStringList expected = {"msg 120 cc 0 1 5", "msg 160 note_on 0 60 100", "msg 240 note_off 0 60 0"};
    EXPECT_EQ(lines, expected);
    EXPECT_DOUBLE_EQ(clipmidi::swingOffset(0.75, 0.6), 0.05);
    EXPECT_DOUBLE_EQ(clipmidi::swingOffset(1.0, 1.0), 0.0);
}

TEST(ClipMidiExport, LengthsNotAboveZeroWriteNothing)
{
    // A looped length of 0, and a length of 0 under a looped length (that
    // would never finish its passes).
    for (const clipmidi::ClipWindow window :
         {clipmidi::ClipWindow{0.0, 4.0, 0.0}, clipmidi::ClipWindow{0.0, 0.0, 8.0},
          clipmidi::ClipWindow{0.0, -1.0, 8.0}})
        EXPECT_TRUE(exportOneClip({clipNote(0.0, 1.0)}, window).isEmpty()) << window.length << " " << window.loopedLength;
}

TEST(ClipMidiExport, ClipsInOneTrackKeepTheirOwnTimesAndTheirEnds)
{
    // Two clips in one track, added in either order: the second starts at
    // 2 beats while the first sounds until 3.5; each note keeps its time.
    // A third clip is cut by an end the caller gives, at 7 beats.
    for (const bool laterFirst : {false, true}) {
        clipmidi::TrackMessages track;
        const auto first = [&] { track.add({clipNote(3.0, 3.5, 60)}, {0.0, 4.0, 4.0}, 0, 0.0, 0.0); };
        const auto second = [&] {
            track.add({clipNote(0.5, 1.0, 64), clipNote(2.0, 2.5, 66)}, {0.0, 4.0, 4.0}, 0, 2.0, 0.0);
        };
        if (laterFirst) {
            second();
            first();
        } else {
            first();
            second();
        }
        track.add({clipNote(0.5, 2.0, 67), clipNote(1.5, 2.0, 69)}, {0.0, 4.0, 4.0}, 0, 5.5, 0.0, 7.0);
        K7MidiFileWriter writer(200000);
        clipmidi::beginFile(writer, 120.0, 4.0, 4.0);
        writer.beginTrack("Varnel MIDI 0");
        track.writeTo(writer);
        int size = 0;
        const uint8_t* bytes = writer.finish(&size);
        ASSERT_NE(bytes, nullptr);
        const QStringList expected = {"msg 1200 note_on 0 64 100", "msg 1440 note_off 0 64 0",
                                      "msg 1440 note_on 0 60 100", "msg 1680 note_off 0 60 0",
                                      "msg 1920 note_on 0 66 100", "msg 2160 note_off 0 66 0",
                                      "msg 2880 note_on 0 67 100", "msg 3360 note_off 0 67 0"};
        EXPECT_EQ(midoMessages(midoLines(bytes, size)), expected) << (laterFirst ? "later first" : "earlier first");
    }
}

TEST(ClipMidiExport, ManyEventsGetAWriterLargeEnough)
{
    // 40k notes (about 320 kB) do not fit the smallest writer: it grows with
    // them, and the file ends with the last note-off (running status, 60
    // ticks after its note-on) and the end of track. (Byte checks here: mido
    // takes seconds over a file this long.)
    constexpr int kNotes = 40000;
    std::vector<ClipEvent> events;
    for (int i = 0; i < kNotes; ++i)
        events.push_back(clipNote(i * 0.25, i * 0.25 + 0.125, 36 + i % 48));
    const clipmidi::ClipWindow window{0.0, kNotes / 4.0, kNotes / 4.0};
    K7MidiFileWriter writer(clipmidi::writerCapacity(200000, clipmidi::bytesNeeded(events, window), 1));
    clipmidi::beginFile(writer, 120.0, 4.0, 4.0);
    writer.beginTrack("Varnel MIDI");
    clipmidi::writeEventsToTrack(writer, events, window, 0, 0.0, 0.0);
    int size = 0;
    const uint8_t* bytes = writer.finish(&size);
    ASSERT_NE(bytes, nullptr);
    ASSERT_GT(size, 200000);
    const std::vector<uint8_t> tail(bytes + size - 8, bytes + size);
    const std::vector<uint8_t> expected = {60, 0x80, uint8_t(36 + (kNotes - 1) % 48), 0, 0, 0xFF, 0x2F, 0};
    EXPECT_EQ(tail, expected);
}

class ClipExport : public ::testing::Test
{
protected:
    void TearDown() override { EXPECT_EQ(rig.undo().macroDepth(), 0); }

    /// File > Export MIDI...: the song's file, as mido reads it.
    QStringList exportSong()
    {
        sessiontest::ScriptedDialogs dialogs;
        rig.arranger->setDialogs(&dialogs);
        varnel::test::TempDir dir;
        dialogs.saveAnswers = QStringList{dir.filePath("song.mid")};
        qel::refptr<MIDIExportController> node(
            new MIDIExportController(&rig.instruments.client, "MidiExportController", rig.map, rig.arranger.get()));
        setOn(rig.state("/Client/MidiExportController/StartMidiExportSong"), true);
        node->idle();
        rig.arranger->setDialogs(nullptr);
        QFile file(dir.filePath("song.mid"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        return midoLines(reinterpret_cast<const uint8_t*>(bytes.constData()), int(bytes.size()));
    }

    DSPClipController& midiClip(const QString& instrument, std::vector<ClipEvent> events)
    {
        auto* clip = dynamic_cast<DSPClipController*>(rig.arranger->clipFactory()->createClip("DSPClip"));
        EXPECT_NE(clip, nullptr);
        setText(rig.clipState(*clip, "InstrumentId"), instrument);
        clip->setEvents(events);
        return *clip;
    }
    CompoundClipController& group()
    {
        auto* clip = dynamic_cast<CompoundClipController*>(rig.arranger->clipFactory()->createClip("MultiClip"));
        EXPECT_NE(clip, nullptr);
        return *clip;
    }
    QStringList exportOf(ClipController& clip, double tempo = 120.0, double numerator = 4.0,
                         double denominator = 4.0)
    {
        bool ok = false;
        int size = -1;
        const uint8_t* bytes = clip.exportMidi(&ok, &size, tempo, numerator, denominator, 0.0);
        EXPECT_TRUE(ok);
        EXPECT_NE(bytes, nullptr);
        return bytes ? midoLines(bytes, size) : QStringList{};
    }

    ArrangerRig rig;
};

TEST_F(ClipExport, AnEmptyMidiClipGivesATempoTrackAndANamedTrack)
{
    const QStringList expected = {"format 1 tracks 2 division 480", "track 0", "meta 0 notice Made with Varnel",
                                  "meta 0 name Varnel", "meta 0 tempo 500000", "meta 0 signature 3 8",
                                  "meta 0 end", "track 1", "meta 0 name Varnel MIDI", "meta 0 end"};
    EXPECT_EQ(exportOf(midiClip("A", {}), 120.0, 3.9, 8.0), expected);
    // Numerator 0: no signature.
    EXPECT_FALSE(exportOf(midiClip("A", {}), 120.0, 0.0, 4.0).join('\n').contains("signature"));
}

TEST_F(ClipExport, AGroupWritesATrackPerLaneAndInstrument)
{
    CompoundClipController& song = group();
    DSPClipController& b = midiClip("B", {clipNote(0.0, 1.0, 40)});
    DSPClipController& a = midiClip("A", {clipNote(0.0, 1.0, 50)});
    DSPClipController& laterA = midiClip("A", {clipNote(0.0, 1.0, 52)});
    // Rows 4 at a height below one row: lane 4, a track of its own.
    DSPClipController& lowA = midiClip("A", {clipNote(0.5, 1.0, 54)});
    for (DSPClipController* clip : {&b, &a, &laterA, &lowA})
        rig.setParent(*clip, QString::fromStdString(song.name()));
    setNumber(rig.clipState(laterA, "LocalXPosition"), 2.0);
    setNumber(rig.clipState(lowA, "Height"), 0.5);
    setInteger(rig.clipState(lowA, "RowIdx"), 4);
    ASSERT_DOUBLE_EQ(laterA.absolutePosition() - a.absolutePosition(), 2.0);

    const QStringList expected = {"format 1 tracks 4 division 480",
                                  "track 0",
                                  "meta 0 notice Made with Varnel",
                                  "meta 0 name Varnel",
                                  "meta 0 tempo 500000",
                                  "meta 0 signature 4 4",
                                  "meta 0 end",
                                  // Lane 0, instrument A: both clips, at their positions.
                                  "track 1",
                                  "meta 0 name Varnel MIDI 0",
                                  "msg 0 note_on 0 50 100",
                                  "msg 480 note_off 0 50 0",
                                  "msg 960 note_on 0 52 100",
                                  "msg 1440 note_off 0 52 0",
                                  "meta 1440 end",
                                  "track 2",
                                  "meta 0 name Varnel MIDI 1",
                                  "msg 0 note_on 1 40 100",
                                  "msg 480 note_off 1 40 0",
                                  "meta 480 end",
                                  "track 3",
                                  "meta 0 name Varnel MIDI 2",
                                  "msg 240 note_on 2 54 100",
                                  "msg 480 note_off 2 54 0",
                                  "meta 480 end"};
    EXPECT_EQ(exportOf(song), expected);
}

// Other programs read a track by its name and a channel by General MIDI:
// each track is named after its instrument, a drum kit plays on channel
// 10 (9 counted from 0), and the other tracks take the channels in turn,
// passing over it. The notes stay as they were.
TEST_F(ClipExport, TracksAreNamedAfterTheirInstrumentsAndAKitPlaysOnTheDrumChannel)
{
    CompoundClipController& song = group();
    const auto instrument = [&](const QString& id, const QString& name, bool kit) {
        ASSERT_EQ(rig.instruments.instruments->createInstrumentWithId(id, "TestSynth"), id);
        setText(rig.instruments.state(id, "DisplayName"), name);
        if (kit)
            setEntries(rig.instruments.state(id, "Attributes"), {"Drum=true"});
    };
    // By id: the kit's track comes first, then ten pitched ones, one lane.
    instrument("0", "Standard Kit", true);
    for (int i = 0; i < 10; ++i)
        instrument(QString(QChar('A' + i)), QStringLiteral("Keys %1").arg(i), false);
    const auto add = [&](const QString& id, int key) {
        DSPClipController& clip = midiClip(id, {clipNote(0.0, 1.0, key)});
        rig.setParent(clip, QString::fromStdString(song.name()));
    };
    add("0", 36);
    for (int i = 0; i < 10; ++i)
        add(QString(QChar('A' + i)), 60 + i);

    const QStringList lines = exportOf(song);
    QStringList expected = {"track 1", "meta 0 name Standard Kit", "msg 0 note_on 9 36 100",
                            "msg 480 note_off 9 36 0", "meta 480 end"};
    const int channels[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10};
    for (int i = 0; i < 10; ++i)
        expected << QStringLiteral("track %1").arg(i + 2) << QStringLiteral("meta 0 name Keys %1").arg(i)
                 << QStringLiteral("msg 0 note_on %1 %2 100").arg(channels[i]).arg(60 + i)
                 << QStringLiteral("msg 480 note_off %1 %2 0").arg(channels[i]).arg(60 + i)
                 << QStringLiteral("meta 480 end");
    EXPECT_EQ(lines.mid(lines.indexOf("track 1")), expected);

    // A clip's own file: its instrument's name, the kit on the drum channel.
    DSPClipController& alone = midiClip("0", {clipNote(0.0, 1.0, 38)});
    const QStringList own = exportOf(alone);
    EXPECT_EQ(own.mid(own.indexOf("track 1")), (QStringList{"track 1", "meta 0 name Standard Kit",
                                                            "msg 0 note_on 9 38 100", "msg 480 note_off 9 38 0",
                                                            "meta 480 end"}));
}

TEST_F(ClipExport, TheSongsFileHoldsEveryClipOutsideAGroupEachRepeatedToTheLongest)
{
    // A group of 8 beats holding A's clip, and B's clip of 4 beats outside
    // any group: whatever is selected, the song's file holds the group's
    // track, then B's clip on the next channel, twice, as the two play.
    CompoundClipController& song = group();
    DSPClipController& inside = midiClip("A", {clipNote(0.0, 1.0, 60)});
    rig.setParent(inside, QString::fromStdString(song.name()));
    DSPClipController& outside = midiClip("B", {clipNote(1.0, 2.0, 64)});
    for (ClipController* clip : std::initializer_list<ClipController*>{&song, &inside, &outside}) {
        const double beats = clip == &outside ? 4.0 : 8.0;
        setNumber(rig.clipState(*clip, "Length"), beats);
        setNumber(rig.clipState(*clip, "LoopedLength"), beats);
    }
    setText(rig.state("/Client/Arranger/SelectedClip"), QString::fromStdString(inside.name()));
    const QStringList lines = exportSong();
    const QStringList expected = {"track 1",
                                  "meta 0 name Varnel MIDI 0",
                                  "msg 0 note_on 0 60 100",
                                  "msg 480 note_off 0 60 0",
                                  "meta 480 end",
                                  "track 2",
                                  "meta 0 name Varnel MIDI 1",
                                  "msg 480 note_on 1 64 100",
                                  "msg 960 note_off 1 64 0",
                                  "msg 2400 note_on 1 64 100",
                                  "msg 2880 note_off 1 64 0",
                                  "meta 2880 end"};
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(lines.first(), "format 1 tracks 3 division 480");
    EXPECT_EQ(lines.mid(lines.indexOf("track 1")), expected);
}

TEST_F(ClipExport, TheSongEndsWithItsLongestClipAndAGroupEndsWhatItHolds)
{
    // A group looped over 6 beats holds A's clip of 4 beats looped to 8:
    // the group plays A's first 6 beats only. B's clip of 10 beats, outside
    // any group, is the longest: the group plays again from 6, and the song
    // ends at 10, where B's last note, still sounding, ends too.
    CompoundClipController& song = group();
    DSPClipController& inside = midiClip("A", {clipNote(1.0, 1.5, 60), clipNote(3.0, 3.5, 62)});
    rig.setParent(inside, QString::fromStdString(song.name()));
    DSPClipController& outside = midiClip("B", {clipNote(9.5, 12.0, 64)});
    const struct
    {
        ClipController* clip;
        double length, looped;
    } lengths[] = {{&song, 6.0, 6.0}, {&inside, 4.0, 8.0}, {&outside, 10.0, 10.0}};
    for (const auto& l : lengths) {
        setNumber(rig.clipState(*l.clip, "Length"), l.length);
        setNumber(rig.clipState(*l.clip, "LoopedLength"), l.looped);
    }
    const QStringList lines = exportSong();
    const QStringList expected = {"track 1",
                                  "meta 0 name Varnel MIDI 0",
                                  "msg 480 note_on 0 60 100",
                                  "msg 720 note_off 0 60 0",
                                  "msg 1440 note_on 0 62 100",
                                  "msg 1680 note_off 0 62 0",
                                  "msg 2400 note_on 0 60 100",
                                  "msg 2640 note_off 0 60 0",
                                  "msg 3360 note_on 0 60 100",
                                  "msg 3600 note_off 0 60 0",
                                  "msg 4320 note_on 0 62 100",
                                  "msg 4560 note_off 0 62 0",
                                  "meta 4560 end",
                                  "track 2",
                                  "meta 0 name Varnel MIDI 1",
                                  "msg 4560 note_on 1 64 100",
                                  "msg 4800 note_off 1 64 0",
                                  "meta 4800 end"};
    EXPECT_EQ(lines.mid(lines.indexOf("track 1")), expected);
}

TEST_F(ClipExport, AClipsOwnExportGrowsItsWriterWithItsNotes)
{
    // As many notes as ManyEventsGetAWriterLargeEnough: past the smallest
    // writer, the clip's own export still ends with the last note-off and
    // the end of track.
    constexpr int kNotes = 40000;
    std::vector<ClipEvent> events;
    for (int i = 0; i < kNotes; ++i)
        events.push_back(clipNote(i * 0.25, i * 0.25 + 0.125, 36 + i % 48));
    DSPClipController& clip = midiClip("A", events);
    setNumber(rig.clipState(clip, "Length"), kNotes / 4.0);
    setNumber(rig.clipState(clip, "LoopedLength"), kNotes / 4.0);
    bool ok = false;
    int size = 0;
    const uint8_t* bytes = clip.exportMidi(&ok, &size, 120.0, 4.0, 4.0, 0.0);
    ASSERT_TRUE(ok);
    ASSERT_NE(bytes, nullptr);
    ASSERT_GT(size, 200000);
    const std::vector<uint8_t> tail(bytes + size - 8, bytes + size);
    const std::vector<uint8_t> expected = {60, 0x80, uint8_t(36 + (kNotes - 1) % 48), 0, 0, 0xFF, 0x2F, 0};
    EXPECT_EQ(tail, expected);
}

TEST_F(ClipExport, AGroupWithoutMidiClipsGivesTheTempoTrackOnly)
{
    CompoundClipController& empty = group();
    EXPECT_TRUE(exportOf(empty).contains("format 0 tracks 1 division 480"));
}

// An export is counted before it gathers: one that would write more than
// any song needs is refused with a message and leaves no file, having
// asked for little memory, however many passes its clips make; a real
// song's worth is written. The figures are the test's own: the densest
// real song writes half a million messages, and no export asks for more
// than 64 MiB in all (it would be refused memory beyond: a bound that is
// gone fails at once instead of taking the machine's memory).
TEST(ClipMidiExportBound, AnExportOfMoreThanAnySongNeedsIsRefusedBeforeItGathersAndTold)
{
    constexpr unsigned long kMostBytes = 64ul << 20;
    enum Kind { SongOfAClip, TheClipAlone, SongOfAGroup };
    const struct
    {
        const char* what;
        Kind kind;
        /// The window of the clip (of the group, with the clip inside), and
        /// how long it plays: the song's length.
        double length, looped;
        bool refused;
    } rows[] = {
        {"a real song's worth: 62,500 passes of 8 messages", SongOfAClip, 1.0, 62500.0, false},
        {"the same clip exported alone", TheClipAlone, 1.0, 62500.0, false},
        {"sixteen times that: 8,000,000 messages", SongOfAClip, 1.0 / 16, 62500.0, true},
        {"countless passes: a 64th of a beat looped over 2^18 beats", SongOfAClip, 1.0 / 64, 262144.0, true},
        {"the same clip exported alone", TheClipAlone, 1.0 / 64, 262144.0, true},
        {"a group of a 64th of a beat repeated over a song of 2^18 beats", SongOfAGroup, 1.0 / 64, 262144.0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ArrangerRig rig;
        sessiontest::ScriptedDialogs dialogs;
        rig.arranger->setDialogs(&dialogs);
        const auto lengths = [&](ClipController& clip, double length, double looped) {
            setNumber(rig.clipState(clip, "Length"), length);
            setNumber(rig.clipState(clip, "LoopedLength"), looped);
            EXPECT_EQ(number(rig.clipState(clip, "Length")), length);
            EXPECT_EQ(number(rig.clipState(clip, "LoopedLength")), looped);
        };
        // Four notes in the window: 8 messages a pass.
        auto* clip = dynamic_cast<DSPClipController*>(rig.arranger->clipFactory()->createClip("DSPClip"));
        ASSERT_NE(clip, nullptr);
        std::vector<ClipEvent> notes;
        for (int i = 0; i < 4; ++i)
            notes.push_back(clipNote(row.length * i / 4, row.length * (i + 0.5) / 4, 60 + i));
        clip->setEvents(notes);
        if (row.kind == SongOfAGroup) {
            auto* group = dynamic_cast<CompoundClipController*>(rig.arranger->clipFactory()->createClip("MultiClip"));
            ASSERT_NE(group, nullptr);
            rig.setParent(*clip, QString::fromStdString(group->name()));
            lengths(*group, row.length, row.length);
            lengths(*clip, row.length, row.length);
            // The song's longest clip, without notes, repeats the group.
            lengths(*rig.arranger->clipFactory()->createClip("DSPClip"), 4.0, row.looped);
        } else {
            lengths(*clip, row.length, row.looped);
        }

        varnel::test::TempDir dir;
        const QString file = dir.filePath("export.mid");
        dialogs.saveAnswers = QStringList{file};
        qel::refptr<MIDIExportController> node(
            new MIDIExportController(&rig.instruments.client, "MidiExportController", rig.map, rig.arranger.get()));
        if (row.kind == TheClipAlone)
            setText(rig.state("/Client/Arranger/SelectedClip"), QString::fromStdString(clip->name()));
        setOn(rig.state(row.kind == TheClipAlone ? "/Client/MidiExportController/StartMidiExport"
                                                 : "/Client/MidiExportController/StartMidiExportSong"),
              true);
        unsigned long asked = 0;
        try {
            varnel::test::CountAllocations bounded(kMostBytes);
            node->idle();
            asked = bounded.bytes();
        } catch (const std::bad_alloc&) {
            ADD_FAILURE() << "the export asked for more than " << kMostBytes << " bytes";
            continue;
        }
        EXPECT_LE(asked, kMostBytes);
        EXPECT_FALSE(isOn(rig.state("/Client/MidiExportController/IsExporting")));
        rig.arranger->setDialogs(nullptr);
        QStringList messages;
        for (const auto& shown : dialogs.shown)
            if (shown.kind == "message")
                messages << shown.text;
        if (row.refused) {
            EXPECT_FALSE(QFile::exists(file));
            ASSERT_EQ(messages.size(), 1);
            EXPECT_TRUE(messages.front().contains("would make a MIDI file of more than"))
                << messages.front().toStdString();
            EXPECT_TRUE(messages.front().endsWith("no file was written.")) << messages.front().toStdString();
            // Counting took no room of its own: the clip's few records.
            EXPECT_LT(asked, 1ul << 20);
        } else {
            EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
            // At least three bytes a message: status or running data, and a delta.
            EXPECT_GE(QFileInfo(file).size(), 3 * 500000);
        }
    }
}

/// The channel messages of a Standard MIDI File's tracks, counted as a
/// reader meets them (running status, meta events and system messages
/// passed over); -1 for bytes that are no such file.
long long channelMessagesIn(const QByteArray& file)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.constData());
    const long long size = file.size();
    long long at = 0;
    const auto number = [&](int width) {
        long long value = 0;
        for (int i = 0; i < width && at < size; ++i)
            value = value << 8 | bytes[at++];
        return value;
    };
    const auto varying = [&] {
        long long value = 0;
        for (int i = 0; i < 4 && at < size; ++i) {
            const uint8_t b = bytes[at++];
            value = value << 7 | (b & 0x7F);
            if (!(b & 0x80))
                break;
        }
        return value;
    };
    long long messages = 0;
    while (at + 8 <= size) {
        const QByteArray kind = file.mid(int(at), 4);
        at += 4;
        const long long end = at + 4 + number(4);
        if (kind == "MThd") {
            at = end;
            continue;
        }
        if (kind != "MTrk" || end > size)
            return -1;
        uint8_t status = 0;
        while (at < end) {
            varying();
            if (bytes[at] & 0x80)
                status = bytes[at++];
            if (status == 0xFF) {
                ++at;
                at += varying();
            } else if (status == 0xF0 || status == 0xF7) {
                at += varying();
            } else if (status >= 0x80 && status < 0xF0) {
                at += (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
                ++messages;
            } else {
                return -1;
            }
        }
        at = end;
    }
    return at == size ? messages : -1;
}

// The bound is a figure of its own, 2^20 channel messages: a clip or a song
// of exactly that many is written whole, and one message more is refused
// before anything is gathered, the refusal giving the figure.
TEST(ClipMidiExportBound, ExactlyTheBoundIsWrittenAndOneMessageMoreIsRefusedWithTheFigure)
{
    constexpr long long kBound = 1048576;
    const struct
    {
        const char* what;
        bool alone;
        /// A pass of one beat: eight notes, and a controller change or not.
        bool controller;
        /// Passes: the clip's looped length in beats.
        double passes;
        long long messages;
    } rows[] = {
        {"a clip of 65,536 passes of 16 messages", true, false, 65536.0, kBound},
        {"a clip of 61,681 passes of 17 messages", true, true, 61681.0, kBound + 1},
        {"a song of that clip of 16 messages a pass", false, false, 65536.0, kBound},
        {"a song of that clip of 17 messages a pass", false, true, 61681.0, kBound + 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_EQ(row.passes * (row.controller ? 17 : 16), double(row.messages));
        ArrangerRig rig;
        sessiontest::ScriptedDialogs dialogs;
        rig.arranger->setDialogs(&dialogs);
        auto* clip = dynamic_cast<DSPClipController*>(rig.arranger->clipFactory()->createClip("DSPClip"));
        ASSERT_NE(clip, nullptr);
        std::vector<ClipEvent> events;
        for (int i = 0; i < 8; ++i)
            events.push_back(clipNote(i / 8.0, i / 8.0 + 1.0 / 16, 60 + i));
        if (row.controller)
            events.push_back(ClipEvent::makeControlChange(0.5, 1, 64));
        clip->setEvents(events);
        setNumber(rig.clipState(*clip, "Length"), 1.0);
        setNumber(rig.clipState(*clip, "LoopedLength"), row.passes);
        ASSERT_EQ(number(rig.clipState(*clip, "LoopedLength")), row.passes);

        varnel::test::TempDir dir;
        const QString file = dir.filePath("export.mid");
        dialogs.saveAnswers = QStringList{file};
        qel::refptr<MIDIExportController> node(
            new MIDIExportController(&rig.instruments.client, "MidiExportController", rig.map, rig.arranger.get()));
        if (row.alone)
            setText(rig.state("/Client/Arranger/SelectedClip"), QString::fromStdString(clip->name()));
        setOn(rig.state(row.alone ? "/Client/MidiExportController/StartMidiExport"
                                  : "/Client/MidiExportController/StartMidiExportSong"),
              true);
        node->idle();
        rig.arranger->setDialogs(nullptr);
        QStringList messages;
        for (const auto& shown : dialogs.shown)
            if (shown.kind == "message")
                messages << shown.text;
        if (row.messages > kBound) {
            EXPECT_FALSE(QFile::exists(file));
            ASSERT_EQ(messages.size(), 1);
            EXPECT_TRUE(messages.front().contains("would make a MIDI file of more than 1048576 messages"))
                << messages.front().toStdString();
        } else {
            EXPECT_TRUE(messages.isEmpty()) << messages.join('\n').toStdString();
            QFile written(file);
            ASSERT_TRUE(written.open(QIODevice::ReadOnly));
            EXPECT_EQ(channelMessagesIn(written.readAll()), kBound);
        }
    }
}

} // namespace
