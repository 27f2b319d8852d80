// The poly step sequencer's patterns in and out: MIDI exports read back by
// our reader and by mido, round trips with side records, MIDI, REX and
// groove imports, imports that fail and leave every pattern as it was, and
// seeded randomisations.

#include "ContentPatchTest.h"
#include "MidiTestRig.h"

#include "step/PolyStepSequencer.h"
#include "step/StepExchange.h"
#include "step/StepGridEditor.h"
#include "step/StepPattern.h"
#include "step/StepRandomiser.h"

#include "K7Base/K7MidiFileWriter.h"
#include "K7Base/k7Random.h"
#include "K7ContentManager/ContentManager.h"
#include "K7ContentManager/SampleREX.h"
#include "K7Engine/K7Patch.h"
#include "K7Midi/MidiTrackReader.h"
#include "K7Samples/BeatAnalysis.h"
#include "platform/rex/FakeRexLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace polystepexchangetest {

using miditest::MidiRig;
using PS = PolyStepSequencer;
using step::SideRecord;
using step::StepLane;
using step::StepRecord;
using step::StepSeqPattern;

PS& seq(MidiRig& rig)
{
    return *rig.as<PS>();
}

// Copies the answer, so that the results of several calls can be kept and compared. A null answer
// gives an empty vector.
std::vector<uint8_t> bytesOf(qvDSP& module, int id)
{
    int n = 0;
    const auto* b = static_cast<const uint8_t*>(module.getData(id, n));
    return b ? std::vector<uint8_t>(b, b + n) : std::vector<uint8_t>();
}

// Every slot's row: what a failed import must leave alone.
std::vector<std::vector<uint8_t>> rows(qvDSP& module)
{
    std::vector<std::vector<uint8_t>> out;
    for (int p = 0; p < PS::Patterns; ++p)
        out.push_back(bytesOf(module, PS::FirstPatternRow + p));
    return out;
}

// The pattern shared by the tests below: five steps on in four lanes, one lane in triplets, and a
// different value in nearly every field, so that a field lost or swapped on the way shows.
StepSeqPattern sample()
{
    StepSeqPattern p;
    const auto on = [&](int lane, int s, int velocity, float timing, float tuning, float decay, float filter,
                        float pan) {
        StepRecord& r = p.lanes[lane].steps[s];
        r.flags = StepRecord::On;
        r.velocity = velocity;
        r.timing = timing;
        r.tuning = tuning;
        r.decay = decay;
        r.filter = filter;
        r.pan = pan;
    };
    on(0, 0, 110, 0.0f, 0.25f, 0.8f, 0.6f, -0.3f);
    on(0, 16, 90, 0.1f, -0.5f, 0.3f, 0.9f, 0.7f);
    on(1, 8, 100, 0.0f, 0.125f, 0.5f, 0.4f, 0.0f);
    on(2, 6, 70, -0.2f, 0.0f, 1.0f, 1.0f, 0.2f);
    // The lane's steps are now 1/6 beat long, so its step 12 lies at beat 2.
    p.lanes[3].stepLength = StepLane::Triplet;
    on(3, 12, 64, 0.0f, 0.75f, 0.2f, 0.1f, -1.0f);
    // Set after lane 3 has its triplet grid, because the same 8 beats are 64 straight steps but 48
    // triplet ones.
    p.setLoop(0.0f, 8.0f);
    p.refresh();
    return p;
}

// Replaces the slot's stored pattern through the same data id a saved row uses. A failed ASSERT
// leaves only this helper, not the test.
void loadPattern(MidiRig& rig, int slot, const StepSeqPattern& p)
{
    const std::vector<uint8_t> blob = step::encodeBlob(p);
    ASSERT_TRUE(rig.module().setData(PS::FirstPatternRow + slot, blob.data(), int(blob.size())));
}

// "tick on key velocity" / "tick off key", as our reader sees the notes.
std::vector<std::string> readNotes(const std::vector<uint8_t>& file)
{
    MidiTrackReader reader(file.data(), int(file.size()));
    std::vector<std::string> out;
    if (reader.trackCount() != 2)
        return {"tracks " + std::to_string(reader.trackCount())};
    // Brings the events of both tracks together in track 0, so the loop reads just that one. The
    // count of two has to be checked first.
    reader.mergeTracks();
    for (int i = 0; i < reader.eventCount(0); ++i) {
        const MidiFileEvent& e = reader.events(0)[i];
        // Times come in beats; at 480 ticks a beat, rounding gives back the whole tick the file
        // holds.
        const std::string tick = std::to_string(int(std::lround(e.time * 480)));
        // A note-on with velocity 0 means note-off in MIDI, so it falls through to the second
        // branch.
        if ((e.status & 0xF0) == 0x90 && e.data2 > 0)
            out.push_back(tick + " on " + std::to_string(e.data1) + " " + std::to_string(e.data2));
        else if ((e.status & 0xF0) == 0x80 || (e.status & 0xF0) == 0x90)
            out.push_back(tick + " off " + std::to_string(e.data1));
    }
    return out;
}

// What mido reads (its note lines); `ran` false when python3-mido is absent.
std::vector<std::string> midoNotes(const std::vector<uint8_t>& file, bool& ran)
{
    // Stays false until the script has finished without an error. Callers have to look at it,
    // since an empty list alone does not tell a silent file from a missing mido.
    ran = false;
    std::vector<std::string> out;
    // The process id in the name keeps test programs that run at the same time from sharing a
    // file.
    const std::string path = (std::filesystem::temp_directory_path()
                              / ("varnel-step-" + std::to_string(::getpid()) + ".mid"))
                                 .string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the script opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                std::streamsize(file.size()));
    // Error output is joined to normal output, because the search below for the missing-module
    // message reads the same pipe.
    const std::string commandLine = std::string(STEP_PYTHON) + " " + STEP_MIDO_SCRIPT + " " + path + " 2>&1";
    if (std::string(STEP_PYTHON).empty())
        return out;
    FILE* pipe = ::popen(commandLine.c_str(), "r");
    if (!pipe)
        return out;
    char line[256];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof line, pipe)) {
        // fgets keeps the line break, which has to go before lines are compared.
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines.push_back(l);
    }
    // Waits for the script to end, so the file is removed only when it is no longer being read.
    const int status = ::pclose(pipe);
    std::filesystem::remove(path);
    // A missing Python module counts as mido being absent and is no failure. An error of another
    // kind fails the test with the script's last line.
    if (status != 0) {
        for (const std::string& l : lines)
            if (l.find("No module named") != std::string::npos)
                return out;
        ADD_FAILURE() << "mido could not read the export: " << (lines.empty() ? "" : lines.back());
        return out;
    }
    ran = true;
    // Note lines begin with their tick number; whatever else the script prints is left out.
    for (const std::string& l : lines)
        if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0])))
            out.push_back(l);
    return out;
}

TEST(PolyStepExchange, AnEmptyPatternExportsTwoTracksOfMetaEventsOnly)
{
    MidiRig rig("PolyStepSequencer");
    const std::vector<uint8_t> file = bytesOf(rig.module(), PS::ExportMidiData);
    // 22 bytes are the 14 of the file header and the 8 that open a track, so a longer file has
    // something inside its first track.
    ASSERT_GT(file.size(), 22u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "MThd");
    // In a MIDI file header, bytes 8 and 9 are the format, 10 and 11 the number of tracks, 12 and
    // 13 the ticks per beat, high byte first: 1 * 256 + 224 = 480.
    EXPECT_EQ(file[9], 1);
    EXPECT_EQ(file[11], 2);
    EXPECT_EQ(file[12] * 256 + file[13], 480);
    EXPECT_TRUE(readNotes(file).empty());
    MidiTrackReader reader(file.data(), int(file.size()));
    EXPECT_STREQ(reader.firstTrackName(), "Toldrin");
    bool ran = false;
    // Holds with and without mido: when it is absent the list is empty as well.
    EXPECT_TRUE(midoNotes(file, ran).empty());
}

TEST(PolyStepExchange, AnExportIsReadAlikeByOurReaderAndByMido)
{
    MidiRig rig("PolyStepSequencer");
    loadPattern(rig, 0, sample());
    const std::vector<uint8_t> file = bytesOf(rig.module(), PS::ExportMidiData);
    // Steps of 1/8 beat are 60 ticks, of a triplet 80; lane 2's step 6 is
    // 0.2 step early, lane 0's step 16 0.1 step late. A lane's note ends
    // where its next begins, the others at the end of the bar.
    const std::vector<std::string> ours = readNotes(file);
    // Worked out from the pattern: lane 2 is (6 - 0.2) * 60 = 348, lane 0's second note (16 + 0.1)
    // * 60 = 966, lane 3 is 12 * 80 = 960, and a bar is 4 * 480 = 1920. At tick 966 the old note
    // ends before the new one on the same key begins.
    const std::vector<std::string> expected = {"0 on 48 110", "348 on 50 70", "480 on 49 100", "960 on 51 64",
                                               "966 off 48",  "966 on 48 90", "1920 off 48",   "1920 off 49",
                                               "1920 off 50", "1920 off 51"};
    EXPECT_EQ(ours, expected);
    bool ran = false;
    const std::vector<std::string> mido = midoNotes(file, ran);
    // Without mido only our own reader's result is checked.
    if (ran) {
        EXPECT_EQ(mido, ours);
    }
}

TEST(PolyStepExchange, AnExportImportedWithItsSideRecordsRestoresEveryValue)
{
    MidiRig rig("PolyStepSequencer");
    const StepSeqPattern original = sample();
    loadPattern(rig, 0, original);
    const std::vector<uint8_t> file = bytesOf(rig.module(), PS::ExportMidiData);
    // MIDI notes have no room for tuning, decay, filter and pan, so these travel in records beside
    // the file.
    const std::vector<uint8_t> records = bytesOf(rig.module(), PS::SideRecordsData);
    // One record for each of the five steps that are on.
    ASSERT_EQ(records.size(), 5u * sizeof(SideRecord));
    // Into slot 4, through a fresh module view of it.
    rig.module().setParameter(PS::ViewPatt, 4.0f / 11.0f);
    // The records have to arrive before the file: they wait in the module, and the next import
    // takes them up.
    ASSERT_TRUE(rig.module().setData(PS::SideRecordsData, records.data(), int(records.size())));
    ASSERT_TRUE(rig.module().setData(PS::ImportMidiData, file.data(), int(file.size())));
    const StepSeqPattern& p = seq(rig).pattern(4);
    for (int l = 0; l < 4; ++l) {
        EXPECT_FLOAT_EQ(p.lanes[l].stepLength, original.lanes[l].stepLength) << l;
        for (int s = 0; s < 128; ++s) {
            const StepRecord& a = original.lanes[l].steps[s];
            const StepRecord& b = p.lanes[l].steps[s];
            // An ASSERT, since comparing the values below makes no sense when one step is on and
            // the other off. For steps that are off the values are not compared.
            ASSERT_EQ(a.on(), b.on()) << l << " " << s;
            if (!a.on())
                continue;
            EXPECT_EQ(a.velocity, b.velocity);
            // Exact equality, because these values come from the records. Timing comes back from
            // ticks, and one tick is 1/60 of a straight step.
            EXPECT_EQ(a.tuning, b.tuning);
            EXPECT_EQ(a.decay, b.decay);
            EXPECT_EQ(a.filter, b.filter);
            EXPECT_EQ(a.pan, b.pan);
            EXPECT_NEAR(a.timing, b.timing, 1.0 / 60.0) << "to the tick";
        }
    }
    // The original loop was 8 beats, or 64 steps. The imported one is 4 beats, as the exported
    // notes all end within the first bar.
    EXPECT_EQ(p.lanes[0].endStep, 32) << "one bar";
    EXPECT_TRUE(bytesOf(rig.module(), PS::FirstPatternRow + 4) == step::encodeBlob(seq(rig).storedPattern(4)))
        << "the import is the slot's stored pattern";
    // The records are used once.
    ASSERT_TRUE(rig.module().setData(PS::ImportMidiData, file.data(), int(file.size())));
    // The same file again, now with no records waiting: the notes come back, but the tuning is 0
    // and not 0.25.
    EXPECT_EQ(seq(rig).pattern(4).lanes[0].steps[0].tuning, 0.0f);
}

TEST(PolyStepExchange, ANoteAtATenthOfABeatIsStepOneTwoTenthsEarly)
{
    MidiRig rig("PolyStepSequencer");
    // 480 ticks a beat: 48 ticks = 0.1 beat; key 50 is lane 2.
    miditest::SmfBuilder smf;
    // The header's 0x01, 0xE0 is 480 ticks a beat. The track is a note-on after 0x30 = 48 ticks,
    // its note-off 48 ticks later, and the end-of-track event.
    smf.header(0, 1, 0x01, 0xE0).track({0x30, 0x90, 50, 90, 0x30, 0x80, 50, 0, 0x00, 0xFF, 0x2F, 0x00});
    ASSERT_TRUE(rig.module().setData(PS::ImportMidiData, smf.bytes.data(), int(smf.bytes.size())));
    const StepLane& lane = seq(rig).pattern(0).lanes[2];
    EXPECT_TRUE(lane.steps[1].on());
    EXPECT_EQ(lane.steps[1].velocity, 90);
    // 0.1 beat divided by 1/8 beat is 0.8 steps. The nearest step is 1, and 0.8 - 1 = -0.2 is kept
    // as its timing.
    EXPECT_NEAR(lane.steps[1].timing, -0.2f, 1e-4f);
    // Step 1 is odd, so the import also switches the lane's odd steps on.
    EXPECT_EQ(lane.oddSteps, 1);
    EXPECT_EQ(lane.endStep, 32);
    // The loop parameter runs over 16 beats, so one bar of 4 beats is 0.25.
    EXPECT_NEAR(rig.module().getParameter(PS::FirstLoopEnd), 4.0f / 16.0f, 1e-6f);
}

TEST(PolyStepExchange, AHitWithinHalfAStepOfTheLoopEndIsTheLoopStart)
{
    // A note at 15.95 beats lies within half a step of beat 16: step 128 of
    // a 128-step lane does not exist.
    MidiRig rig("PolyStepSequencer");
    miditest::SmfBuilder smf;
    // About 7656 ticks, too large for one delta byte. It is written as two groups of 7 bits, the
    // first with its high bit set to say that another follows.
    const int ticks = int(15.95 * 480);
    const std::vector<uint8_t> events = {0x00, 0x90, 49, 80, uint8_t(0x80 | (ticks >> 7)), uint8_t(ticks & 0x7F),
                                         0x90, 48, 100, 0x10, 0x80, 48, 0, 0x00, 0xFF, 0x2F, 0x00};
    // The first note, key 49 at time 0, belongs to lane 1, so the neighbouring lane has content
    // that can be checked as well.
    smf.header(0, 1, 0x01, 0xE0).track(events);
    ASSERT_TRUE(rig.module().setData(PS::ImportMidiData, smf.bytes.data(), int(smf.bytes.size())));
    const StepSeqPattern& p = seq(rig).pattern(0);
    EXPECT_EQ(p.lanes[0].endStep, 128);
    // 15.95 beats are 127.6 steps, which rounds to 128. That is the loop's end, and a loop's end
    // is its start, so the hit goes to step 0.
    EXPECT_TRUE(p.lanes[0].steps[0].on());
    EXPECT_EQ(p.lanes[0].steps[0].velocity, 100);
    // The lanes lie one after another in the pattern, so a write past lane 0's last step could
    // land in lane 1. Its first fields are checked for that reason.
    EXPECT_FLOAT_EQ(p.lanes[1].stepLength, StepLane::Straight) << "the next lane is intact";
    EXPECT_EQ(p.lanes[1].startStep, 0);
    EXPECT_TRUE(p.lanes[1].steps[0].on());

    StepLane lane;
    lane.endStep = 128;
    int at = -1;
    // The same case without a file. The last argument receives the step that was used.
    EXPECT_TRUE(step::placeHit(lane, 15.95, 100, &at));
    EXPECT_EQ(at, 0);
    // 16.2 beats are 129.6 steps, more than half a step past the end at 128.
    EXPECT_FALSE(step::placeHit(lane, 16.2, 100)) << "further out is dropped";
}

TEST(PolyStepExchange, LaneNamesComeBackFromTheSavedPartAsTheyWere)
{
    // An empty name stays empty (not the lane's default), and spaces at
    // either end are part of the name.
    const char* const names[] = {"", "  Kick", "Snare  ", " "};
    MidiRig rig("PolyStepSequencer");
    // The length includes the closing zero, so even the empty name is sent as one byte and not as
    // nothing.
    for (int l = 0; l < 4; ++l)
        ASSERT_TRUE(rig.module().setData(PS::FirstLaneName + l, names[l], int(std::strlen(names[l])) + 1));
    int length = 0;
    // Asks for the values that were changed, so an empty name has to count as a change, or it
    // would come back as the default.
    const char* text = rig.patch().getPartState(0, &length, K7SavedValues::Changed);
    ASSERT_NE(text, nullptr);
    const std::string doc(text, std::size_t(length));
    // Loaded into a second rig that never had the names, so they can only come from the saved
    // text.
    MidiRig other("PolyStepSequencer");
    ASSERT_TRUE(other.patch().setPartState(0, doc.c_str(), int(doc.size()), {}));
    for (int l = 0; l < 4; ++l) {
        SCOPED_TRACE(l);
        int n = 0;
        const auto* name = static_cast<const char*>(other.module().getData(PS::FirstLaneName + l, n));
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), names[l]) << doc;
    }
}

TEST(PolyStepExchange, HitsAtTimesNoLoopReachesPlaceNothing)
{
    // Groove and MIDI files give any double: far out, not a number, or a
    // step length that makes an ordinary time a step count no int holds.
    struct Case
    {
        double time;
        float stepLength;
    };
    // The last case has an ordinary time, but 8.0 / 1e-30 is about 8e30 steps. Converting such a
    // number, an infinity or a NaN to int is undefined in C++, so placeHit has to refuse it before
    // the conversion.
    for (const Case c : {Case{1e24, StepLane::Straight}, Case{-1e24, StepLane::Straight},
                         Case{std::numeric_limits<double>::infinity(), StepLane::Straight},
                         Case{std::nan(""), StepLane::Straight}, Case{8.0, 1e-30f}}) {
        SCOPED_TRACE(c.time);
        StepLane lane;
        lane.endStep = 128;
        lane.stepLength = c.stepLength;
        EXPECT_FALSE(step::placeHit(lane, c.time, 100));
        // Being refused is not enough: no step may have been switched on along the way.
        for (const StepRecord& r : lane.steps)
            EXPECT_FALSE(r.on());
    }
}

TEST(PolyStepExchange, AnExportThatDoesNotFitItsWriterIsNoFile)
{
    // The longest export the grid's even steps give: 12 lanes of 64 hits, over the full loop of 16
    // beats.
    StepSeqPattern p;
    for (StepLane& l : p.lanes)
        for (int s = 0; s < 128; s += 2)
            l.steps[s] = StepRecord{StepRecord::On, 100};
    p.setLoop(0.0f, 16.0f);
    p.refresh();
    // 512 bytes cannot hold 768 hits. The export has to answer with null rather than with the part
    // that fitted.
    K7MidiFileWriter small(512);
    // Starts at -1, so the 0 expected below must have been written by the call.
    int length = -1;
    EXPECT_EQ(step::exportPatternMidi(p, 120.0, small, length), nullptr);
    EXPECT_EQ(length, 0);
    K7MidiFileWriter enough(65536);
    EXPECT_NE(step::exportPatternMidi(p, 120.0, enough, length), nullptr);
    // A loose lower bound: 768 hits need a note-on and a note-off each, so even one byte for each
    // event would make 1536.
    EXPECT_GT(length, 12 * 64 * 2);
}

// -- Failed imports --------------------------------------------------------------

class StepImport : public miditest::ContentPatchTest
{
protected:
    // Opens the module, then fills all the slots, so that a failed import has something to damage
    // in each of them.
    void SetUp() override
    {
        // An ASSERT failing inside open leaves only open; this wrapper makes it end the set-up
        // too.
        ASSERT_NO_FATAL_FAILURE(open("PolyStepSequencer", 256, "varnel-stepimport"));
        // Something in every slot to lose.
        for (int p = 0; p < PS::Patterns; ++p) {
            StepSeqPattern s = sample();
            // Lane 5 is on at a different step and velocity in each slot, so no two rows are alike
            // and a pattern put into the wrong slot would be noticed.
            s.lanes[5].steps[p] = StepRecord{StepRecord::On, 10 + p};
            s.refresh();
            const std::vector<uint8_t> blob = step::encodeBlob(s);
            ASSERT_TRUE(module().setData(PS::FirstPatternRow + p, blob.data(), int(blob.size())));
        }
    }
    // The module sits in part 0 of the fixture's patch, so this works only while patch exists; one
    // test resets it at its end.
    qvDSP& module() { return *patch->partModule(0); }
    // A cast to a reference, so a module of another type throws here and is not used by mistake.
    PS& sequencer() { return dynamic_cast<PS&>(module()); }
    // The stream is closed at the end of the statement, so the file is complete when its path is
    // handed to an import.
    std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::filesystem::path path = folder / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    std::streamsize(bytes.size()));
        return path.string();
    }
    // Paths are sent with their closing zero, hence the 1 added to the size.
    bool sendPath(int id, const std::string& path)
    {
        return module().setData(id, path.c_str(), int(path.size()) + 1);
    }


};

// Where grooveFile's payload begins: after a 12-byte chunk of another kind
// and the groove chunk's id, size and byte-order word.
constexpr std::size_t kPayloadAt = 24;

// A groove file: lanes of the given categories, each variation v with one
// event at beat v % 4 (velocity 0.5), triplet when `triplet`.
std::vector<uint8_t> grooveFile(bool bigEndian, bool triplet = false, int eventsPerVariation = 1)
{
    // Both are offsets from the start of the payload. The categories are 12 bytes, one for each
    // lane; the table holds 12 words that say where each lane's variations begin.
    constexpr std::size_t categories = 20592;
    constexpr std::size_t table = 21456;
    std::vector<uint8_t> payload(table + 48, 0);
    // Grows the payload when a word would not fit, then copies it in, byte-swapped for a
    // big-endian file. On a little-endian machine the value 1 is stored as 01 00 00 00, or swapped
    // as 00 00 00 01.
    const auto put32 = [&](std::size_t at, uint32_t v) {
        if (payload.size() < at + 4)
            payload.resize(at + 4, 0);
        if (bigEndian)
            v = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
        std::memcpy(payload.data() + at, &v, 4);
    };
    // Takes the float's bits as an integer, so that floats go through the same swap as words.
    const auto putFloat = [&](std::size_t at, float f) {
        uint32_t v = 0;
        std::memcpy(&v, &f, 4);
        put32(at, v);
    };
    put32(0, 0x01321AF0u);
    // Categories 2 and 3 appear twice, so the import also has to place a second lane of the same
    // kind. The last lane repeats category 2.
    const uint8_t lanes[12] = {1, 2, 3, 4, 5, 6, 9, 3, 7, 8, 0, 2};
    for (int l = 0; l < 12; ++l)
        payload[categories + std::size_t(l)] = lanes[l];
    std::size_t at = payload.size();
    for (int l = 0; l < 12; ++l) {
        // The table entry is filled in at the moment the lane's data starts, because only then is
        // its offset known.
        put32(table + 4 * std::size_t(l), uint32_t(at));
        // Each of a lane's 36 variations is a 96-byte head followed by its events of 64 bytes
        // each.
        for (int v = 0; v < 36; ++v) {
            put32(at, triplet ? 0x80u : 0u);
            // Variation 19 is 8 beats long and the others 4, which lets a test tell by the loop
            // length which variation a slot received.
            putFloat(at + 4, v == 19 ? 8.0f : 4.0f);
            put32(at + 12, uint32_t(eventsPerVariation));
            at += 96;
            for (int e = 0; e < eventsPerVariation; ++e) {
                // For variation 19 the first event is at 19 % 4 = beat 3.
                putFloat(at, float(v % 4) + float(e));
                putFloat(at + 4, 0.0f);
                put32(at + 12, 0);
                // Velocity is a fraction in the file; 0.5 becomes 63 in the pattern.
                putFloat(at + 24, 0.5f);
                at += 64;
            }
        }
    }
    // Writing has only grown the payload to the last word of the last event. This pads it to that
    // event's full 64 bytes.
    payload.resize(at);
    std::vector<uint8_t> file = {'J', 'U', 'N', 'K', 4, 0, 0, 0, 1, 2, 3, 4, 'Q', 'v', 'o', 'o'};
    // The chunk's size also covers the byte-order word in front of the payload. The size and this
    // word are written alike for both kinds of file; only the payload is swapped.
    const uint32_t size = uint32_t(payload.size() + 4);
    const uint32_t order = bigEndian ? 1u : 0u;
    file.insert(file.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
    file.insert(file.end(), reinterpret_cast<const uint8_t*>(&order), reinterpret_cast<const uint8_t*>(&order) + 4);
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
}

TEST_F(StepImport, FailedImportsLeaveEveryPatternByteForByte)
{
    const std::vector<std::vector<uint8_t>> before = rows(module());
    // A proper MIDI header that promises 9 tracks, followed by bytes that are no track. It passes
    // a look at the first four letters and has to fail later.
    const std::vector<uint8_t> garbage = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 9, 1, 224, 'X', 'Y', 'Z',
                                          1,   2,   3,   4,   5, 6, 7, 8, 9};
    std::vector<uint8_t> good = grooveFile(false);
    // About 45300 of 90648 bytes. The table and the first four lanes are still whole, so an import
    // that wrote lanes as it read them would have changed patterns before it noticed the end.
    std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() / 2));
    std::vector<uint8_t> badOffset = good;
    // Lane 7's variations start beyond the payload.
    const std::size_t tableAt = kPayloadAt + 21456 + 4 * 7;
    // Close to the largest signed 32-bit number, so adding a record's size to it in 32 bits would
    // overflow. Comparing against the payload's size has to allow for that.
    const uint32_t far = 0x7FFFFFF0u;
    std::memcpy(badOffset.data() + tableAt, &far, 4);
    std::vector<uint8_t> badCount = good;
    // The first variation of lane 0 claims a billion events.
    uint32_t offset0 = 0;
    // The lane's start is read from the table, and the event count is 12 bytes into its first
    // variation. Both are stored without a swap, as this file is the little-endian one.
    std::memcpy(&offset0, good.data() + kPayloadAt + 21456, 4);
    const uint32_t billion = 1000000000u;
    std::memcpy(badCount.data() + kPayloadAt + offset0 + 12, &billion, 4);
    std::vector<uint8_t> badMagic = good;
    badMagic[kPayloadAt] ^= 0xFF;

    // How a case is sent depends on two fields. With isPath false, bytes is the message itself;
    // with isPath true, bytes is written to a file and its path is sent, and empty bytes mean a
    // path where no file exists.
    struct Case
    {
        const char* name;
        int id;
        std::vector<uint8_t> bytes;
        bool isPath;
    };
    const std::vector<Case> cases = {
        {"MIDI bytes that are no file", PS::ImportMidiAllData, garbage, false},
        {"a MIDI path that does not exist", PS::ImportMidiFileAllData, {}, true},
        {"a groove file cut in half", PS::ImportGrooveData, truncated, true},
        {"a groove lane offset beyond the payload", PS::ImportGrooveData, badOffset, true},
        {"a groove variation with a billion events", PS::ImportGrooveData, badCount, true},
        {"a groove file of another kind", PS::ImportGrooveData, badMagic, true},
        {"a groove path that does not exist", PS::ImportGrooveData, {}, true},
        {"a REX file without the REX library", PS::ImportRexFile2All, {1, 2, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true, so a case that sent nothing would fail the check below.
        bool ok = true;
        if (!c.isPath)
            ok = module().setData(c.id, c.bytes.data(), int(c.bytes.size()));
        else if (c.bytes.empty())
            ok = sendPath(c.id, (folder / "missing.file").string());
        else
            ok = sendPath(c.id, writeFile(c.id == PS::ImportRexFile2All ? "loop.rx2" : "case.bin", c.bytes));
        EXPECT_FALSE(ok);
        // All cases are measured against the same rows. That works because none of them may change
        // a slot, so each one starts from the untouched state.
        EXPECT_TRUE(rows(module()) == before);
    }
}

TEST_F(StepImport, AGrooveFileFillsTwelveSlotsByCategory)
{
    for (const bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        ASSERT_TRUE(sendPath(PS::ImportGrooveData, writeFile(big ? "big.grv" : "little.grv", grooveFile(big))));
        // Slot 0 takes variation 19: one event at beat 3, 8 beats long.
        const StepSeqPattern& p = sequencer().pattern(0);
        // Loop lengths are parts of 16 beats: 8 / 16 = 0.5.
        EXPECT_NEAR(module().getParameter(PS::FirstLoopEnd), 0.5f, 1e-6f);
        EXPECT_EQ(p.lanes[0].endStep, 64);
        // Beat 3 divided by 1/8 beat is step 24.
        EXPECT_TRUE(p.lanes[0].steps[24].on()) << "category 1: lane 0";
        // 0.5 * 127 is 63.5, cut to 63 and not rounded up.
        EXPECT_EQ(p.lanes[0].steps[24].velocity, 63);
        EXPECT_TRUE(p.lanes[1].steps[24].on()) << "category 2";
        EXPECT_TRUE(p.lanes[5].steps[24].on()) << "category 9, lane 1 taken";
        // The first lane of category 3 goes to lane 2, and the second one finds it taken and goes
        // to lane 3.
        EXPECT_TRUE(p.lanes[2].steps[24].on());
        EXPECT_TRUE(p.lanes[3].steps[24].on()) << "the second category 3";
        EXPECT_TRUE(p.lanes[10].steps[24].on());
        EXPECT_TRUE(p.lanes[11].steps[24].on());
        EXPECT_TRUE(p.lanes[8].steps[24].on());
        EXPECT_TRUE(p.lanes[9].steps[24].on());
        EXPECT_EQ(p.lanes[4].active, 0) << "the last category 2 finds both lanes taken";
        // No category of the file ends up in lane 6, so it is empty.
        EXPECT_EQ(p.lanes[6].active, 0);
        // Slot 3 takes variation 1: beat 1, 4 beats long.
        EXPECT_TRUE(sequencer().pattern(3).lanes[0].steps[8].on());
        // Each slot has its own loop parameter, in slot order after the first one.
        EXPECT_NEAR(module().getParameter(PS::FirstLoopEnd + 3), 0.25f, 1e-6f);
        EXPECT_EQ(sequencer().pattern(11).lanes[0].steps[0].on(), true) << "variation 4: beat 0";
    }
    ASSERT_TRUE(sendPath(PS::ImportGrooveData, writeFile("triplet.grv", grooveFile(false, true))));
    EXPECT_FLOAT_EQ(sequencer().pattern(0).lanes[7].stepLength, StepLane::Triplet) << "every lane by the majority";
    // The same beat 3 on the triplet grid of 1/6 beat is step 18.
    EXPECT_TRUE(sequencer().pattern(0).lanes[0].steps[18].on());
}

TEST_F(StepImport, AnImportedLoopIsWhatTheSavedPartHolds)
{
    ASSERT_TRUE(sendPath(PS::ImportGrooveData, writeFile("loops.grv", grooveFile(false))));
    int length = 0;
    // The loops were set by the import and not through setParameter, yet they have to be among the
    // changed values the part saves.
    const char* text = patch->getPartState(0, &length, K7SavedValues::Changed);
    ASSERT_NE(text, nullptr);
    const std::string doc(text, std::size_t(length));
    // A new sequencer that never saw the groove file, so its loops can only come from the saved
    // text.
    MidiRig other("PolyStepSequencer");
    ASSERT_TRUE(other.patch().setPartState(0, doc.c_str(), int(doc.size()), {}));
    EXPECT_NEAR(other.module().getParameter(PS::FirstLoopEnd), 0.5f, 1e-6f) << "8 beats";
    EXPECT_NEAR(other.module().getParameter(PS::FirstLoopEnd + 3), 0.25f, 1e-6f) << "4 beats";
    EXPECT_NEAR(module().getParameter(PS::FirstLoopEnd), 0.5f, 1e-6f) << "the module plays it";
}

TEST_F(StepImport, ARexLoopPlacesItsSlicesByTheirDrumClasses)
{
    platform::ScopedFakeRexLibrary library;
    platform::FakeRexLibrary::Loop loop;
    // The loop is 4 beats long, with a slice every half beat, so slice i starts at step 4 * i.
    loop.ppqLength = 4 * platform::kRexPulsesPerBeat;
    for (int i = 0; i < 8; ++i)
        loop.slices.push_back({int32_t(i * platform::kRexPulsesPerBeat / 2), 64});
    std::string bytes = platform::FakeRexLibrary::encode(loop);
    const std::string path = writeFile("loop.rx2", std::vector<uint8_t>(bytes.begin(), bytes.end()));

    // The loop's beat analysis, made here and classed as a test wants it:
    // the import finds it attached to the shared item.
    K7ContentItem* item = manager.load(path.c_str(), true, true);
    // The analysis belongs to the REX type, so the loaded item is cast first. A null result means
    // that the file was not read as a REX loop.
    auto* rex = dynamic_cast<SampleREX*>(item);
    ASSERT_NE(rex, nullptr);
    BeatAnalysis* beats = BeatAnalysis::of(*rex);
    ASSERT_NE(beats, nullptr);
    beats->sliceArray = std::make_unique<BeatAnalysis::Slice[]>(9);
    beats->sliceCount = 8;
    BeatAnalysis::Slice* slices = beats->sliceArray.get();
    // Classes are flags and can be combined, and 0 is a slice without a class. The list has the
    // single classes, both kinds of pair and the 0.
    const int32_t classes[8] = {BeatAnalysis::Low, BeatAnalysis::High, BeatAnalysis::Mid, BeatAnalysis::High,
                                BeatAnalysis::Low | BeatAnalysis::Long, 0, BeatAnalysis::Mid | BeatAnalysis::Low,
                                BeatAnalysis::High};
    for (int i = 0; i < 8; ++i) {
        // Beats as the import reads them: slice 5 is at beat 2.5, which is step 20.
        slices[i].beat = 0.5f * float(i);
        slices[i].classFlags = classes[i];
    }

    // Slot 2 of the twelve, written as 2/11 of the parameter's range.
    module().setParameter(PS::ViewPatt, 2.0f / 11.0f);
    ASSERT_TRUE(sendPath(PS::ImportRexFile, path));
    // Given back only after the import, so the shared item, with the classes set above, is still
    // there when the import looks for it.
    item->release();
    const StepSeqPattern& p = sequencer().pattern(2);
    EXPECT_TRUE(p.lanes[0].steps[0].on());
    EXPECT_EQ(p.lanes[0].steps[0].velocity, 100);
    // Single classes each have their lane: Low is lane 0, Mid lane 1 and High lane 2.
    EXPECT_TRUE(p.lanes[2].steps[4].on());
    EXPECT_TRUE(p.lanes[1].steps[8].on());
    EXPECT_TRUE(p.lanes[0].steps[16].on());
    EXPECT_TRUE(p.lanes[3].steps[16].on()) << "Low and Long: lanes 0 and 3";
    EXPECT_TRUE(p.lanes[0].steps[20].on()) << "no class: lane 0";
    EXPECT_TRUE(p.lanes[1].steps[24].on());
    EXPECT_FALSE(p.lanes[0].steps[24].on()) << "Mid wins over Low";
    // SetUp had put a step into lane 5 of this slot. The import replaces the whole pattern and
    // does not add to it.
    EXPECT_EQ(p.lanes[5].active, 0);
    EXPECT_EQ(p.lanes[0].endStep, 32);
    // Slot 0 still has the step SetUp gave it.
    EXPECT_TRUE(sequencer().pattern(0).lanes[5].steps[0].on()) << "only the edit pattern";

    ASSERT_TRUE(sendPath(PS::ImportRexFile2All, path));
    for (int s = 0; s < PS::Patterns; ++s)
        EXPECT_TRUE(sequencer().pattern(s).lanes[3].steps[16].on()) << s;
    // The patch goes before the library is unloaded, so no REX content of the patch outlives the
    // library.
    patch.reset();
    k7UnloadRexLibrary();
}

TEST_F(StepImport, AMidiFileFromAPathWithLaneMasksFillsEverySlot)
{
    // Controller 119 = 10 (drum flags Mid and Long): key 60 goes to lanes 1
    // and 3; without a mask it would be lane 0. Then the mask 0 gives keys
    // their own lanes again (key 52: lane 4), at 4.5 beats: two bars.
    miditest::SmfBuilder smf;
    // The delta 0x90, 0x60 is 16 * 128 + 96 = 2144 ticks. With the 16 ticks of the first note it
    // puts the second at 2160, which is 4.5 beats and step 36.
    smf.header(0, 1, 0x01, 0xE0)
        .track({0x00, 0xB0, 119, 10, 0x00, 0x90, 60, 99, 0x10, 0x80, 60, 0, 0x00, 0xB0, 119, 0, 0x90, 0x60, 0x90,
                52, 77, 0x10, 0x80, 52, 0, 0x00, 0xFF, 0x2F, 0x00});
    ASSERT_TRUE(sendPath(PS::ImportMidiFileAllData, writeFile("masks.mid", smf.bytes)));
    for (int slot = 0; slot < PS::Patterns; ++slot) {
        const StepSeqPattern& p = sequencer().pattern(slot);
        // The mask 10 is 2 + 8, bits 1 and 3, and these are the two lanes that get the hit.
        EXPECT_TRUE(p.lanes[1].steps[0].on()) << slot;
        EXPECT_TRUE(p.lanes[3].steps[0].on());
        EXPECT_FALSE(p.lanes[0].steps[0].on());
        EXPECT_TRUE(p.lanes[4].steps[36].on());
        EXPECT_EQ(p.lanes[4].steps[36].velocity, 77);
        // The hit at 4.5 beats lies in the second bar, so the loop is rounded up to two whole
        // bars, 64 steps.
        EXPECT_EQ(p.lanes[4].endStep, 64);
        EXPECT_EQ(p.lanes[5].active, 0) << "the slots' old lanes are gone";
    }
}

// -- Randomisation ------------------------------------------------------------------

TEST(PolyStepRandomise, ASeededRandomisationReproducesAndStepsBack)
{
    // Randomises twice from the given seed, hands out both results, and then walks the history
    // back to the start and forward by one.
    const auto run = [](uint32_t seed, std::vector<uint8_t>& first, std::vector<uint8_t>& second) {
        MidiRig rig("PolyStepSequencer");
        loadPattern(rig, 0, sample());
        rig.module().setParameter(PS::RandomMode, 0.8f);
        rig.module().setParameter(PS::RandParamTim, 1.0f);
        rig.module().setParameter(PS::RandParamPan, 1.0f);
        // Set right before the randomisation, after the rig and pattern are ready, so that draws
        // made during set-up cannot shift the sequence.
        k7SeedRandom(seed);
        EXPECT_TRUE(rig.module().setData(PS::RandomiseData, nullptr, 0));
        first = bytesOf(rig.module(), PS::FirstPatternRow);
        EXPECT_TRUE(rig.module().setData(PS::RandomiseData, nullptr, 0));
        second = bytesOf(rig.module(), PS::FirstPatternRow);
        int n = 0;
        // The state is 1 with something to undo only, and 3 when there is something to redo as
        // well.
        EXPECT_EQ(*static_cast<const int32_t*>(rig.module().getData(PS::RandomStateData, n)), 1);
        rig.module().setData(PS::RandomUndoData, nullptr, 0);
        EXPECT_TRUE(bytesOf(rig.module(), PS::FirstPatternRow) == first);
        EXPECT_EQ(*static_cast<const int32_t*>(rig.module().getData(PS::RandomStateData, n)), 3);
        rig.module().setData(PS::RandomUndoData, nullptr, 0);
        EXPECT_TRUE(bytesOf(rig.module(), PS::FirstPatternRow) == step::encodeBlob(sample()));
        rig.module().setData(PS::RandomRedoData, nullptr, 0);
        // Redo brings back the stored result; a new draw would give a different pattern.
        EXPECT_TRUE(bytesOf(rig.module(), PS::FirstPatternRow) == first);
    };
    std::vector<uint8_t> a1, a2, b1, b2, c1, c2;
    run(7, a1, a2);
    run(7, b1, b2);
    run(8, c1, c2);
    EXPECT_TRUE(a1 == b1);
    EXPECT_TRUE(a2 == b2);
    // Another seed has to give another result, otherwise equal runs would prove nothing. The last
    // check rules out that the pattern was simply left alone.
    EXPECT_FALSE(a1 == c1);
    EXPECT_FALSE(a1 == step::encodeBlob(sample()));
}

TEST(PolyStepRandomise, EveryFlagOffChangesNothingButLinkedLanes)
{
    MidiRig rig("PolyStepSequencer");
    StepSeqPattern p = sample();
    // Lane 6 has lane 0's on steps: the two stay linked, lane 6 at its level.
    p.lanes[6].steps[0] = StepRecord{StepRecord::On, 55};
    // 55 and 45 average 50, while lane 0's 110 and 90 average 100. Scaled by one half, lane 0's
    // values are exactly lane 6's own.
    p.lanes[6].steps[16] = StepRecord{StepRecord::On, 45};
    p.refresh();
    loadPattern(rig, 0, p);
    // Goes through the parameter ids by number, so the randomiser's switches have to stay together
    // in the list, from the first to the last named here.
    for (int i = PS::RandParamReorder; i <= PS::RandParamFlm; ++i)
        rig.module().setParameter(i, 0.0f);
    ASSERT_TRUE(rig.module().setData(PS::RandomiseData, nullptr, 0));
    const StepSeqPattern& r = seq(rig).pattern(0);
    for (int l = 0; l < 6; ++l)
        for (int s = 0; s < 128; ++s)
            EXPECT_TRUE(r.lanes[l].steps[s].sameAs(p.lanes[l].steps[s])) << l << " " << s;
    // Lane 6 copies lane 0 scaled by 50 / 100.
    EXPECT_EQ(r.lanes[6].steps[0].velocity, 55);
    EXPECT_EQ(r.lanes[6].steps[16].velocity, 45);
    // Lane 6 had no tuning of its own. The copy takes lane 0's other values as they are and scales
    // only the velocity.
    EXPECT_EQ(r.lanes[6].steps[0].tuning, 0.25f);
}

TEST(PolyStepRandomise, TheRhythmRandomiserKeepsTwoStepsAndItsLevel)
{
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        k7SeedRandom(seed);
        StepSeqPattern p = sample();
        // Odd seeds use the strong amount and even ones the weak, and every third seed turns the
        // last argument off, so twenty seeds cover all four combinations.
        const int attempts = step::randomiseRhythm(p, seed % 2 ? 0.6f : 0.03f, seed % 3 != 0);
        // The sample has four lanes with steps: each takes at least one attempt and at most 100.
        EXPECT_GE(attempts, 4);
        EXPECT_LE(attempts, 4 * 100);
        int on = 0;
        // Counts within the loop only, since a step outside it would not be heard.
        for (int s = p.lanes[0].startStep; s < p.lanes[0].endStep; ++s)
            on += p.lanes[0].steps[s].on();
        EXPECT_GE(on, 2) << seed;
        for (const StepLane& l : p.lanes) {
            for (const StepRecord& s : l.steps) {
                if (s.on()) {
                    ASSERT_TRUE(s.velocity >= 1 && s.velocity <= 127);
                }
            }
        }
    }
    // The library: rhythm 1 is every 4th step, rhythm 3 every 2nd at 50, 100.
    const StepLane& every4 = step::libraryLane(0, 1);
    for (int s = 0; s < 64; ++s)
        EXPECT_EQ(every4.steps[s].on(), s % 4 == 0);
    // The accent pattern starts on the loud step: 100 at step 0, then 50 at step 2.
    EXPECT_EQ(step::libraryLane(0, 3).steps[0].velocity, 100);
    EXPECT_EQ(step::libraryLane(0, 3).steps[2].velocity, 50);
}

TEST(PolyStepRandomise, ASelectionLimitsTheRandomisation)
{
    MidiRig rig("PolyStepSequencer");
    loadPattern(rig, 0, sample());
    rig.module().setParameter(PS::RandomMode, 1.0f);
    // Command 48 selects lane 1. The message needs all four words, even though the last three are
    // unused here.
    const int32_t lane1[4] = {48, 0, 0, 0};
    rig.module().setData(PS::EditCommandData, lane1, int(sizeof lane1));
    // A fixed seed keeps the outcome the same from run to run, so a failure can be repeated.
    k7SeedRandom(3);
    ASSERT_TRUE(rig.module().setData(PS::RandomiseData, nullptr, 0));
    const StepSeqPattern& r = seq(rig).pattern(0);
    const StepSeqPattern s = sample();
    for (int l = 0; l < 12; ++l) {
        // The selected lane is the one that may change, so it is left out. The other eleven have
        // to equal a fresh copy of the sample in every step.
        if (l == 1)
            continue;
        for (int i = 0; i < 128; ++i)
            EXPECT_TRUE(r.lanes[l].steps[i].sameAs(s.lanes[l].steps[i])) << l << " " << i;
    }
}

} // namespace polystepexchangetest
