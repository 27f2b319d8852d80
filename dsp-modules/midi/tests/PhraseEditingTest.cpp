// Editing the phrase sequencer's patterns on the control thread (what the
// pattern models call), its MIDI file exchange (export, the per-note
// records, import from data and from files, read back by mido as well) and
// live recording from the keyboard.
#include "MidoReader.h"
#include "PhraseTestSupport.h"

#include "K7Midi/MidiTrackReader.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

namespace phraseeditingtest {

using namespace phrasetest;
using miditest::MidiRig;
using miditest::midoEvents;
using miditest::midoLines;
using S = PolyPhraseSeq;

constexpr int kBlock = 256;

std::vector<Event> eventsOf(const PhrasePattern& p)
{
    std::vector<Event> out;
    for (int i = 0; i < p.count; ++i) {
        const PhraseEvent& e = p.events[i];
        out.push_back({e.start, e.length, e.pitch, e.velocity, e.flags, e.pan, e.cutoff, e.decay});
    }
    return out;
}

std::string describe(const PhrasePattern& p)
{
    std::string out = std::to_string(p.loopStart) + ".." + std::to_string(p.loopEnd) + ":";
    for (int i = 0; i < p.count; ++i) {
        const PhraseEvent& e = p.events[i];
        char line[96];
        std::snprintf(line, sizeof line, " [%.4f+%.4f p%d f%d]", e.start, e.length, int(e.pitch), int(e.flags));
        out += line;
    }
    return out;
}

// Runs blocks with the control thread's idle after each, as the program's
// idle tick interleaves with the audio.
void runWithIdle(MidiRig& rig, int64_t frames)
{
    for (int64_t done = 0; done < frames; done += kBlock) {
        rig.process(kBlock);
        rig.module().idle();
    }
}

TEST(PhraseEditing, InsertionsResolveOverlapsAndLengthsStopAtSixteenBeats)
{
    MidiRig rig("PolyPhraseSeq");
    PhrasePatternBank& bank = sequencer(rig).bank();
    ASSERT_TRUE(setPattern(rig, 2, 0.0f, 16.0f, {{1.0f, 4.0f, 10}}));
    // Inside the long note: it ends where the new one starts.
    EXPECT_EQ(bank.insertEvent(2, 3.0f, 10, 0.7f, PhraseOverlaps::ResolveNow, 0.5f), 1);
    // At the same start as another: only the new one stays (the grid as its
    // length).
    EXPECT_EQ(bank.insertEvent(2, 3.0f, 10, 0.9f, PhraseOverlaps::ResolveNow, 0.0f), 1);
    EXPECT_EQ(describe(bank.pattern(2)), "0.000000..16.000000: [1.0000+2.0000 p10 f0] [3.0000+0.2500 p10 f0]");
    EXPECT_EQ(bank.pattern(2).events[1].velocity, 0.9f);

    // A length past beat 16 ends there; one below the grid is ignored.
    EXPECT_EQ(bank.insertEvent(2, 14.0f, 20, 0.5f, PhraseOverlaps::ResolveNow, 1.0f), 2);
    EXPECT_EQ(bank.setLength(2, 2, 5.0f, PhraseOverlaps::ResolveNow), 2);
    EXPECT_FLOAT_EQ(bank.pattern(2).events[2].length, 2.0f);
    bank.setLength(2, 2, 0.1f, PhraseOverlaps::ResolveNow);
    EXPECT_FLOAT_EQ(bank.pattern(2).events[2].length, 2.0f);

    // Marked for later, then resolved and re-sorted: a move takes the event
    // to its new place.
    EXPECT_EQ(bank.setStart(2, 2, 0.5f, PhraseOverlaps::MarkForLater), 2);
    EXPECT_EQ(bank.pattern(2).events[2].flags, int(PhraseUnresolved));
    bank.sortAndResolve(2);
    EXPECT_EQ(describe(bank.pattern(2)),
              "0.000000..16.000000: [0.5000+2.0000 p20 f0] [1.0000+2.0000 p10 f0] [3.0000+0.2500 p10 f0]");
    EXPECT_EQ(bank.moveEvent(2, 0, 8.0f, 30, PhraseOverlaps::ResolveNow), 2);

    // Out of range: nothing.
    EXPECT_EQ(bank.insertEvent(12, 0.0f, 1, 1.0f, PhraseOverlaps::ResolveNow, 1.0f), -1);
    EXPECT_EQ(bank.setLength(2, 3, 1.0f, PhraseOverlaps::ResolveNow), -1);
    bank.deleteEvent(2, -1);
    EXPECT_EQ(bank.pattern(2).count, 3);

    // A full pattern takes no more.
    std::vector<Event> full;
    for (int i = 0; i < PhrasePattern::MaxEvents; ++i)
        full.push_back({0.015625f * i, 0.01f, i % 80});
    ASSERT_TRUE(setPattern(rig, 4, 0.0f, 16.0f, full));
    EXPECT_EQ(bank.insertEvent(4, 15.0f, 3, 1.0f, PhraseOverlaps::ResolveNow, 1.0f), -1);
    EXPECT_EQ(bank.pattern(4).count, PhrasePattern::MaxEvents);
}

TEST(PhraseEditing, MacroActionsClipboardSnapshotAndRevert)
{
    MidiRig rig("PolyPhraseSeq");
    PhrasePatternBank& bank = sequencer(rig).bank();
    ASSERT_TRUE(setPattern(rig, 1, 0.0f, 4.0f, {{0.3f, 0.6f, 0}, {1.0f, 0.5f, 3}, {2.0f, 0.5f, 78}}));
    ASSERT_TRUE(bank.performMacro(1, PhraseMacro::QuantiseToGrid));
    EXPECT_FLOAT_EQ(bank.pattern(1).events[0].start, 0.25f);
    EXPECT_FLOAT_EQ(bank.pattern(1).events[0].length, 0.75f);
    ASSERT_TRUE(bank.performMacro(1, PhraseMacro::MajorTriad));
    EXPECT_EQ(bank.pattern(1).events[1].pitch, 4);
    ASSERT_TRUE(bank.performMacro(1, PhraseMacro::OctaveUp));
    EXPECT_EQ(bank.pattern(1).events[1].pitch, 16);
    EXPECT_EQ(bank.pattern(1).events[2].pitch, 79) << "stays within 0..79";
    bank.copyToClipboard(1);
    ASSERT_TRUE(bank.performMacro(1, PhraseMacro::CopyToFourBars));
    EXPECT_EQ(bank.pattern(1).count, 12);
    EXPECT_EQ(bank.pattern(1).loopEnd, 16.0f);
    bank.paste(3);
    EXPECT_EQ(bank.pattern(3).count, 3);

    // Revert goes back to the row last loaded; snapshots come back whole.
    bank.takeSnapshot(1);
    bank.revert(1);
    EXPECT_EQ(bank.pattern(1).count, 3);
    EXPECT_FLOAT_EQ(bank.pattern(1).events[0].start, 0.3f);
    bank.restoreSnapshot(1);
    EXPECT_EQ(bank.pattern(1).count, 12);
    bank.clear(1);
    EXPECT_EQ(bank.pattern(1).count, 0);
    EXPECT_EQ(bank.pattern(1).loopEnd, 16.0f);
    bank.setLoopStart(1, 0.25f);
    bank.setLoopEnd(1, 0.25f);
    EXPECT_EQ(bank.pattern(1).loopStart, 4.0f);
    EXPECT_EQ(bank.pattern(1).loopEnd, 5.0f);
    // An empty clipboard pastes nothing.
    bank.copyToClipboard(1);
    bank.paste(3);
    EXPECT_EQ(bank.pattern(3).count, 3);
}

TEST(PhraseEditing, FixingTheTranspositionWritesItIntoThePattern)
{
    MidiRig rig("PolyPhraseSeq");
    setStep(rig, S::NoteRange, 1, 2);
    setStep(rig, S::Scale, 1, 24);
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{0.0f, 1.0f, 0}, {1.0f, 1.0f, 1}}));
    rig.noteOn(61);
    rig.process(kBlock);
    ASSERT_EQ(sequencer(rig).transpositionNow(), 1);
    ASSERT_TRUE(sequencer(rig).bank().performMacro(0, PhraseMacro::FixTransposition));
    EXPECT_EQ(sequencer(rig).bank().pattern(0).events[0].pitch, 0);
    EXPECT_EQ(sequencer(rig).bank().pattern(0).events[1].pitch, 2);
    rig.process(kBlock);
    EXPECT_EQ(sequencer(rig).transpositionNow(), 0);
}

TEST(PhraseEditing, EditingThePlayingPatternRestartsItsScheduling)
{
    MidiRig rig("PolyPhraseSeq");
    rig.noteOn(36);
    rig.run(kBeat / 2, kBlock);
    // Event 1 (key 51, on beat 1) is queued; it goes before it sounds.
    sequencer(rig).bank().deleteEvent(0, 1);
    rig.run(2 * kBeat, kBlock);
    const auto starts = noteStarts(rig);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], std::make_pair(int64_t(0), 48));
    EXPECT_EQ(starts[1], std::make_pair(int64_t(2 * kBeat), 54));
    // Clearing it stops the phrase.
    sequencer(rig).bank().clear(0);
    rig.process(kBlock);
    EXPECT_FALSE(sequencer(rig).running());
}

// The notes of a file image as our reader sees them: "tick on key velocity"
// and "tick off key", track by track merged.
std::vector<std::string> readNotes(const uint8_t* image, int length)
{
    MidiTrackReader reader(image, length);
    std::vector<std::string> out;
    if (reader.trackCount() != 2)
        return out;
    reader.mergeTracks();
    for (int i = 0; i < reader.eventCount(0); ++i) {
        const MidiFileEvent& e = reader.events(0)[i];
        const std::string tick = std::to_string(int(std::lround(e.time * 480)));
        if ((e.status & 0xF0) == 0x90 && e.data2 > 0)
            out.push_back(tick + " on " + std::to_string(e.data1) + " " + std::to_string(e.data2));
        else if ((e.status & 0xF0) == 0x80)
            out.push_back(tick + " off " + std::to_string(e.data1));
        else if ((e.status & 0xF0) == 0xB0)
            out.push_back(tick + " cc " + std::to_string(e.data1) + " " + std::to_string(e.data2));
        else if ((e.status & 0xF0) == 0xE0)
            out.push_back(tick + " bend " + std::to_string(e.data2 * 128 + e.data1 - 8192));
    }
    return out;
}

TEST(PhraseExchange, AnExportIsATwoTrackFileMidoReadsAsWeDo)
{
    MidiRig rig("PolyPhraseSeq");
    // The first pattern of a fresh sequencer: eight overlapping two-beat
    // notes; one muted and one outside the loop are left out.
    PhrasePatternBank& bank = sequencer(rig).bank();
    bank.setMuted(0, 6, true);
    bank.setLoopEnd(0, 7.0f / 16);
    int length = 0;
    const uint8_t* image = bank.exportMidi(0, length);
    ASSERT_NE(image, nullptr);
    const std::vector<uint8_t> file(image, image + length);
    ASSERT_EQ(std::string(file.begin(), file.begin() + 4), "MThd");
    EXPECT_EQ(file[9], 1);
    EXPECT_EQ(file[11], 2);
    EXPECT_EQ(file[12] * 256 + file[13], 480);

    std::vector<std::string> expected;
    for (int i = 0; i < 6; ++i) {
        const int key = 48 + 3 * i;
        if (i >= 2)
            expected.push_back(std::to_string(480 * i) + " off " + std::to_string(key - 6));
        expected.push_back(std::to_string(480 * i) + " on " + std::to_string(key) + " 88");
    }
    expected.push_back("2880 off 60");
    expected.push_back("3360 off 63");
    EXPECT_EQ(readNotes(file.data(), length), expected);

    bool ran = false;
    const std::vector<std::string> lines = midoLines(file.data(), length, ran);
    if (!ran)
        GTEST_SKIP() << "python3 with mido not found";
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "type 1 ticks 480 tracks 2");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
              (std::vector<std::string>{"notice", "track Toldrin", "tempo 120.0", "track PhraseSequencer exported MIDI"}));
    EXPECT_EQ(midoEvents(lines), expected);
}

TEST(PhraseExchange, ExportThenImportWithTheNoteRecordsRestoresEveryValue)
{
    MidiRig rig("PolyPhraseSeq");
    PhrasePatternBank& bank = sequencer(rig).bank();
    const std::vector<Event> original = {
        {0.0f, 0.5f, 0, 1.0f, 0, 0.1f, 0.2f, 0.3f},
        {0.5f, 1.25f, 12, 0.5f, 0, 0.9f, 0.4f, 0.6f},
        {2.0f, 0.25f, 79, 0.25f, 0, 0.5f, 1.0f, 0.0f},
        {2.0f, 0.5f, 40, 0.75f, 0, 0.33f, 0.66f, 0.99f},
        {4.5f, 0.5f, 7, 0.6f, 0, 0.7f, 0.8f, 0.1f},
    };
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 6.0f, original));
    int length = 0;
    const uint8_t* image = bank.exportMidi(0, length);
    ASSERT_NE(image, nullptr);
    const std::vector<uint8_t> file(image, image + length);
    int bytes = 0;
    const void* records = bank.noteRecords(0, bytes);
    ASSERT_EQ(bytes, 5 * 44);
    // The records handed in again (as a model does), then the file.
    const std::vector<uint8_t> kept(static_cast<const uint8_t*>(records), static_cast<const uint8_t*>(records) + bytes);
    bank.setNoteRecords(kept.data(), int(kept.size()));
    ASSERT_TRUE(bank.importMidi(3, file.data(), int(file.size())));
    EXPECT_EQ(bank.keptNoteRecords(), 0) << "used once";
    const PhrasePattern& back = bank.pattern(3);
    EXPECT_EQ(back.loopStart, 0.0f);
    EXPECT_EQ(back.loopEnd, 8.0f) << "rounded to whole bars";
    ASSERT_EQ(back.count, 5);
    const std::vector<Event> got = eventsOf(back);
    for (std::size_t i = 0; i < original.size(); ++i) {
        // The import orders equal starts as the file does.
        const auto it = std::find_if(got.begin(), got.end(), [&](const Event& e) {
            return e.pitch == original[i].pitch;
        });
        ASSERT_NE(it, got.end()) << i;
        EXPECT_FLOAT_EQ(it->start, original[i].start) << i;
        EXPECT_FLOAT_EQ(it->length, original[i].length) << i;
        EXPECT_NEAR(it->velocity, original[i].velocity, 1.0 / 127) << i;
        EXPECT_EQ(it->pan, original[i].pan) << i;
        EXPECT_EQ(it->cutoff, original[i].cutoff) << i;
        EXPECT_EQ(it->decay, original[i].decay) << i;
    }
    // The import is also what "revert" goes back to.
    bank.clear(3);
    bank.revert(3);
    EXPECT_EQ(bank.pattern(3).count, 5);

    // Without matching records the values are the defaults.
    bank.setNoteRecords(kept.data(), 44);
    ASSERT_TRUE(bank.importMidi(4, file.data(), int(file.size())));
    EXPECT_EQ(bank.pattern(4).events[0].pan, 0.5f);
    EXPECT_EQ(bank.pattern(4).events[0].cutoff, 1.0f);
    EXPECT_EQ(bank.pattern(4).events[0].decay, 1.0f);

    // "imai" imports into the pattern playing; a negative index fills all.
    ASSERT_TRUE(rig.module().setData(code("imai"), file.data(), int(file.size())));
    EXPECT_EQ(bank.pattern(0).loopEnd, 8.0f);
    ASSERT_TRUE(bank.importMidi(-1, file.data(), int(file.size())));
    for (int a = 0; a < 12; ++a) {
        EXPECT_EQ(bank.pattern(a).count, 5) << a;
        EXPECT_EQ(bank.backup(a).count, 5) << a;
    }
}

TEST(PhraseExchange, ControllerEventsExportAsControllersAndAnEmptyWindowExportsNothing)
{
    MidiRig rig("PolyPhraseSeq");
    PhrasePatternBank& bank = sequencer(rig).bank();
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f,
                           {{0.0f, 0.0f, PhraseModulation, 90.0f},
                            {0.5f, 0.0f, PhrasePitchBend, 12.0f, 0, 70.0f},
                            {1.0f, 0.5f, 12},
                            {2.0f, 0.0f, PhraseSustain, 127.0f}}));
    int length = 0;
    const uint8_t* image = bank.exportMidi(0, length);
    ASSERT_NE(image, nullptr);
    const std::vector<uint8_t> file(image, image + length);
    const std::vector<std::string> expected = {"0 cc 1 90", "240 bend 780", "480 on 60 101", "720 off 60",
                                               "960 cc 64 127"};
    EXPECT_EQ(readNotes(file.data(), length), expected);
    int bytes = 0;
    bank.noteRecords(0, bytes);
    EXPECT_EQ(bytes, 44) << "one record per note";
    bool ran = false;
    const std::vector<std::string> lines = midoLines(file.data(), length, ran);
    if (ran) {
        EXPECT_EQ(midoEvents(lines), expected);
    }

    // No event in the loop window (or only muted ones): no file.
    ASSERT_TRUE(setPattern(rig, 1, 2.0f, 4.0f, {{0.0f, 1.0f, 3}, {2.0f, 1.0f, 5, 0.8f, PhraseMuted}, {4.0f, 1.0f, 7}}));
    EXPECT_EQ(bank.exportMidi(1, length), nullptr);
    EXPECT_EQ(length, 0);
    ASSERT_TRUE(setPattern(rig, 1, 0.0f, 4.0f, {}));
    EXPECT_EQ(bank.exportMidi(1, length), nullptr);
}

// A file (480 ticks a beat) with two notes of key 60 starting together, a
// key below 48, and a note-off just past the loop end.
std::vector<uint8_t> overlappingFile()
{
    miditest::SmfBuilder smf;
    smf.header(1, 2, 0x01, 0xE0);
    smf.track({0x00, 0xFF, 0x2F, 0x00});
    smf.track({0x00, 0x90, 60, 100,       // beat 0: key 60 twice
               0x00, 0x90, 60, 90,
               0x00, 0x90, 30, 80,        // no event below key 48
               0x83, 0x60, 0x80, 60, 0,   // beat 1
               0x00, 0x80, 30, 0,
               0x8B, 0x20, 0x90, 62, 70,  // beat 4
               0x8F, 0x02, 0x80, 62, 0,   // tick 3842, just past beat 8
               0x00, 0xFF, 0x2F, 0x00});
    return smf.bytes;
}

TEST(PhraseExchange, ImportFromAFileResolvesOverlapsAsImportFromDataDoes)
{
    MidiRig rig("PolyPhraseSeq");
    PhrasePatternBank& bank = sequencer(rig).bank();
    const std::vector<uint8_t> file = overlappingFile();
    varnel::test::TempDir dir;
    const QString path = dir.writeFile("overlap.mid", QByteArray(reinterpret_cast<const char*>(file.data()),
                                                                 int(file.size())));
    ASSERT_TRUE(bank.importMidi(1, file.data(), int(file.size())));
    ASSERT_TRUE(bank.importMidiFile(2, path.toUtf8().constData()));
    // The second key 60 at beat 0 took the note-off; the two starting
    // together resolve to the first. The note-off past the loop end ends its
    // note just inside.
    EXPECT_EQ(describe(bank.pattern(1)), "0.000000..8.000000: [0.0000+0.2500 p12 f0] [4.0000+3.9990 p14 f0]");
    EXPECT_EQ(describe(bank.pattern(2)), describe(bank.pattern(1)));

    // What cannot be read changes nothing.
    const std::string before = describe(bank.pattern(2));
    const uint8_t garbage[40] = {'M', 'T', 'h', 'd', 9, 9, 9};
    EXPECT_FALSE(bank.importMidi(2, garbage, int(sizeof garbage)));
    EXPECT_FALSE(bank.importMidiFile(2, dir.filePath("missing.mid").toUtf8().constData()));
    EXPECT_FALSE(rig.module().setData(code("imai"), garbage, int(sizeof garbage)));
    EXPECT_EQ(describe(bank.pattern(2)), before);
    EXPECT_EQ(bank.pattern(0).count, 8);
}

TEST(PhraseRecording, KeysAreRecordedThroughTheControlThreadAndPlayBack)
{
    MidiRig rig("PolyPhraseSeq");
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {}));
    const uint8_t on = 1;
    ASSERT_TRUE(rig.module().setData(S::RecordData, &on, 1));
    EXPECT_EQ(answer<S::TransportBlock>(rig.module(), code("tran")).recording, 1);
    runWithIdle(rig, 10 * kBlock);
    // A key from stop starts the phrase and is recorded where it fell.
    rig.noteOn(62, 127);
    EXPECT_TRUE(sequencer(rig).running());
    EXPECT_EQ(instanceMessages(rig, "play").size(), 1u);
    runWithIdle(rig, kBeat);
    rig.noteOff(62);
    runWithIdle(rig, kBlock);
    const PhrasePattern& p = sequencer(rig).bank().pattern(0);
    ASSERT_EQ(p.count, 1);
    const double start = std::floor(10.0 * kBlock / kBeat / 0.015625 + 0.5) * 0.015625;
    EXPECT_FLOAT_EQ(p.events[0].start, float(start));
    EXPECT_EQ(p.events[0].pitch, 14);
    EXPECT_EQ(p.events[0].flags, 0);
    EXPECT_NEAR(p.events[0].length, 1.0, 0.03);
    EXPECT_FLOAT_EQ(p.events[0].velocity, 1.0f);
    // The key itself sounded as played; in the next round the pattern plays
    // it.
    runWithIdle(rig, 4 * kBeat);
    const auto starts = noteStarts(rig);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].second, 62);
    // Four beats after the key: the phrase took the key's position as the
    // note's start.
    EXPECT_EQ(starts[0].first, 10 * kBlock + 4 * kBeat);
}

TEST(PhraseRecording, ANoteHeldAcrossTheLoopEndEndsThere)
{
    MidiRig rig("PolyPhraseSeq");
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 2.0f, {}));
    const uint8_t on = 1;
    ASSERT_TRUE(rig.module().setData(S::RecordData, &on, 1));
    // From beat 1.5 (on the grid) to about beat 2.6.
    runWithIdle(rig, 3 * kBeat / 2 - kBlock / 2);
    rig.noteOn(60);
    runWithIdle(rig, kBeat + kBeat / 8);
    rig.noteOff(60);
    runWithIdle(rig, kBlock);
    const PhrasePattern& p = sequencer(rig).bank().pattern(0);
    ASSERT_EQ(p.count, 1) << describe(p);
    EXPECT_FLOAT_EQ(p.events[0].start, 1.5f);
    EXPECT_FLOAT_EQ(p.events[0].length, 0.5f);
    EXPECT_EQ(p.events[0].flags, 0);
}

TEST(PhraseRecording, AFullPatternDropsTheNoteAndATriggerKeyErases)
{
    {
        MidiRig rig("PolyPhraseSeq");
        std::vector<Event> full;
        for (int i = 0; i < PhrasePattern::MaxEvents; ++i)
            full.push_back({0.015625f * i, 0.01f, i % 80});
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 16.0f, full));
        const uint8_t on = 1;
        ASSERT_TRUE(rig.module().setData(S::RecordData, &on, 1));
        runWithIdle(rig, kBlock);
        rig.noteOn(70);
        runWithIdle(rig, 4 * kBlock);
        rig.noteOff(70);
        runWithIdle(rig, kBlock);
        EXPECT_EQ(sequencer(rig).bank().pattern(0).count, PhrasePattern::MaxEvents);
    }
    {
        MidiRig rig("PolyPhraseSeq");
        ASSERT_TRUE(setPattern(rig, 0, 0.0f, 4.0f, {{0.0f, 0.5f, 1}, {1.0f, 0.5f, 2}, {2.0f, 0.5f, 3}, {3.0f, 0.5f, 4}}));
        rig.module().setParameter(S::Latch, 1.0f);
        rig.noteOn(36);
        rig.process(kBlock);
        rig.noteOff(36);
        const uint8_t on = 1;
        ASSERT_TRUE(rig.module().setData(S::RecordData, &on, 1));
        runWithIdle(rig, kBeat / 2);
        // Held over beats 1 and 2: their events go, and do not sound.
        rig.noteOn(36);
        runWithIdle(rig, 2 * kBeat);
        rig.noteOff(36);
        runWithIdle(rig, kBlock);
        EXPECT_EQ(describe(sequencer(rig).bank().pattern(0)),
                  "0.000000..4.000000: [0.0000+0.5000 p1 f0] [3.0000+0.5000 p4 f0]");
        EXPECT_EQ(noteStarts(rig).size(), 1u);
        // Recording off: the phrase (latched) plays on.
        const uint8_t off = 0;
        ASSERT_TRUE(rig.module().setData(S::RecordData, &off, 1));
        runWithIdle(rig, kBlock);
        EXPECT_TRUE(sequencer(rig).running());
        EXPECT_EQ(answer<S::TransportBlock>(rig.module(), code("tran")).recording, 0);
    }
}

} // namespace phraseeditingtest
