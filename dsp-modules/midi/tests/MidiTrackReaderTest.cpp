// The MIDI file reader: what it reads from small files of each kind, what
// a broken file leaves (fewer tracks, or none from an image), that the
// caller's bytes are never written, and how tracks merge.
#include "MidiTestRig.h"

#include "K7Midi/MidiTiming.h"
#include "K7Midi/MidiTrackReader.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace midireadertest {

using miditest::SmfBuilder;
using Bytes = std::vector<uint8_t>;

// A note of key 60 from 0 to one quarter (96 ticks), and the end of track.
const Bytes kNote = {0x00, 0x90, 0x3C, 0x64, 0x60, 0x80, 0x3C, 0x40, 0x00, 0xFF, 0x2F, 0x00};

// The list size becomes the track count in the header, and each list becomes one chunk in order.
// The last two bytes are the division: the default 0, 96 means 96 ticks a quarter, while a first
// byte with its high bit set, such as 0xE7, selects SMPTE time.
Bytes file(int format, std::initializer_list<Bytes> tracks, uint8_t d0 = 0, uint8_t d1 = 96)
{
    SmfBuilder b;
    b.header(format, int(tracks.size()), d0, d1);
    for (const Bytes& t : tracks)
        b.track(t);
    return b.bytes;
}

// A case with 0 tracks is an image refused as a whole. Its division is not compared; its tempo
// must be 0 instead.
struct ReadCase
{
    const char* what;
    Bytes bytes;
    int tracks;
    /// Events of track 0 (-1: not checked).
    int events;
    // The ticks of one quarter as the reader reports them. The SMPTE case has 25 x 40 = 1000 ticks
    // a second and expects 600, the ticks in 0.6 seconds.
    int division;
};

TEST(MidiTrackReader, ReadsEachKindOfFileAndStopsCleanlyAtBrokenOnes)
{
    // The tempo bytes 07 A1 20 are 500000 microseconds a quarter, hence 120 BPM. In the signature
    // the second byte is a power of two, so 03 02 reads as 3 over 4.
    const Bytes tempoSignatureName = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,      // 120 BPM
                                      0x00, 0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08, // 3/4
                                      0x00, 0xFF, 0x03, 0x04, 'L',  'e',  'a',  'd',
                                      0x00, 0xFF, 0x2F, 0x00};
    // The file header takes 14 bytes and a chunk header 8, so a cut at 21 leaves the first chunk
    // header one byte short.
    Bytes shortFile = file(0, {kNote});
    shortFile.resize(21);
    Bytes notHeader = file(0, {kNote});
    notHeader[0] = 'X';
    Bytes chunkPastEnd = file(0, {kNote});
    // Bytes 18 to 21 hold the chunk length, high byte first. Changing the last of them from 12 to
    // 64 makes the chunk claim more bytes than follow it.
    chunkPastEnd[21] = 0x40;
    // The end of track counts as an event, so the single note gives three: on, off and end. A
    // delta time has at most four bytes, which is why the five-byte one is refused. A track
    // without an end event is still read, as the last case shows with its one text event. One
    // broken chunk empties the whole image, even after a good track.
    const ReadCase cases[] = {
        {"format 0", file(0, {kNote}), 1, 3, 96},
        {"format 1, two tracks", file(1, {kNote, kNote}), 2, 3, 96},
        {"running status", file(0, {{0x00, 0x90, 0x3C, 0x64, 0x00, 0x3E, 0x64, 0x00, 0xFF, 0x2F, 0x00}}), 1, 3, 96},
        {"system exclusive", file(0, {{0x00, 0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x00, 0xFF, 0x2F, 0x00}}), 1, 2, 96},
        {"tempo, signature, name", file(0, {tempoSignatureName}), 1, 4, 96},
        {"SMPTE 25 frames of 40 ticks", file(0, {kNote}, 0xE7, 40), 1, 3, 600},
        {"short", shortFile, 0, -1, 0},
        {"no header", notHeader, 0, -1, 0},
        {"division 0", file(0, {kNote}, 0, 0), 0, -1, 0},
        {"chunk past the end", chunkPastEnd, 0, -1, 0},
        {"status 0xF7", file(0, {{0x00, 0xF7, 0x01, 0x00}}), 0, -1, 0},
        {"a data byte without a status", file(0, {{0x00, 0x3C, 0x64}}), 0, -1, 0},
        {"a delta time cut off", file(0, {{0x00, 0x90, 0x3C, 0x64, 0x81}}), 0, -1, 0},
        {"a five-byte delta time", file(0, {{0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 0x3C, 0x64}}), 0, -1, 0},
        {"a meta length past the chunk", file(0, {{0x00, 0xFF, 0x01, 0x20, 'a', 'b'}}), 0, -1, 0},
        {"a system-exclusive length past the chunk", file(0, {{0x00, 0xF0, 0x7F, 0x01}}), 0, -1, 0},
        {"a note missing its data", file(0, {{0x00, 0x90, 0x3C}}), 0, -1, 0},
        {"a good track, then a broken one", file(1, {kNote, {0x00, 0xF7}}), 0, -1, 0},
        {"a text that ends the file", file(0, {{0x00, 0xFF, 0x03, 0x03, 'E', 'n', 'd'}}), 1, 1, 96},
    };
    for (const ReadCase& c : cases) {
        // This copy is compared after the read, which shows whether the reader changed the bytes
        // in place, for instance to terminate a text.
        const Bytes before = c.bytes;
        MidiTrackReader reader(c.bytes.data(), int(c.bytes.size()));
        EXPECT_EQ(c.bytes, before) << c.what << ": the caller's bytes were written";
        EXPECT_EQ(reader.trackCount(), c.tracks) << c.what;
        // The cases without a track carry -1 here, so track 0 is not asked for when it does not
        // exist.
        if (c.events >= 0) {
            EXPECT_EQ(reader.eventCount(0), c.events) << c.what;
        }
        if (c.tracks > 0) {
            EXPECT_EQ(reader.division(), c.division) << c.what;
        } else {
            EXPECT_EQ(reader.tempo(), 0.0f) << c.what;
        }
    }
}

// One track holds seven events: tempo, signature, name, system exclusive, two note-ons and the
// end. The indexes below follow that order, since the meta events are kept in the list beside the
// channel messages.
TEST(MidiTrackReader, DecodesTimesRunningStatusAndMetaEvents)
{
    const Bytes bytes = file(0, {{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 0x03,
                                  0x02, 0x18, 0x08, 0x00, 0xFF, 0x03, 0x04, 'L',  'e',  'a',  'd',  0x00,
                                  0xF0, 0x03, 0x7E, 0x7F, 0xF7, 0x81, 0x40, 0x90, 0x3C, 0x64, 0x30, 0x3E,
                                  0x50, 0x00, 0xFF, 0x2F, 0x00}});
    MidiTrackReader reader(bytes.data(), int(bytes.size()));
    ASSERT_EQ(reader.trackCount(), 1);
    ASSERT_EQ(reader.eventCount(0), 7);
    const MidiFileEvent* e = reader.events(0);
    EXPECT_FLOAT_EQ(reader.tempo(), 120.0f);
    // Three beats of a quarter each make 3.0 quarters a bar. The same figure is the value of the
    // signature event itself.
    EXPECT_FLOAT_EQ(reader.quarterNotesPerBar(), 3.0f);
    EXPECT_FLOAT_EQ(e[0].value, 120.0f);
    EXPECT_FLOAT_EQ(e[1].value, 3.0f);
    ASSERT_NE(reader.firstTrackName(), nullptr);
    EXPECT_STREQ(reader.firstTrackName(), "Lead") << "terminated within the reader";
    EXPECT_EQ(e[3].status, 0xF0);
    // The file gives a length of 3, which does not count the status byte. The reader puts 0xF0 in
    // front, so the event has 4 bytes.
    ASSERT_EQ(e[3].length, 4);
    EXPECT_EQ(0, std::memcmp(e[3].data, "\xF0\x7E\x7F\xF7", 4)) << "a whole message, status first";
    // 0x81 0x40 = 192 ticks: two quarters.
    EXPECT_DOUBLE_EQ(e[4].time, 2.0);
    EXPECT_EQ(e[4].status, 0x90);
    EXPECT_EQ(e[4].data1, 0x3C);
    // Running status: a second note-on half a quarter later.
    EXPECT_DOUBLE_EQ(e[5].time, 2.5);
    EXPECT_EQ(e[5].status, 0x90);
    EXPECT_EQ(e[5].data1, 0x3E);
    EXPECT_EQ(e[5].data2, 0x50);
    // A meta event carries its type as its status, here 0x2F for the end of track, and not the
    // 0xFF that introduces it in the file.
    EXPECT_EQ(e[6].status, 0x2F);
}

// The two constructors treat the same broken third chunk differently: reading by path keeps the
// two tracks before it, while reading from memory keeps none.
TEST(MidiTrackReader, FromAFileKeepsTheTracksBeforeABreak)
{
    // The process number in the name keeps test processes that run at the same time from writing
    // to each other's file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("midi-reader-" + std::to_string(::getpid()) + ".mid");
    const Bytes bytes = file(1, {kNote, kNote, {0x00, 0xF7}});
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        // Closing flushes the buffered bytes to the file. The reader opens it by name just after,
        // and without this it could find it empty.
        std::fclose(f);
    }
    MidiTrackReader fromFile(path.c_str());
    EXPECT_EQ(fromFile.trackCount(), 2);
    MidiTrackReader fromImage(bytes.data(), int(bytes.size()));
    EXPECT_EQ(fromImage.trackCount(), 0);
    std::filesystem::remove(path);
    // The file has just been removed, so this opens a path that does not exist. The result is a
    // reader with no tracks.
    MidiTrackReader missing(path.c_str());
    EXPECT_EQ(missing.trackCount(), 0);
}

// Three events on each track become five, because the two ends of track are replaced by one. Track
// 1 ends at 0.5 and track 0 at 1.0, so an end left at its own place would cut off the note at 1.0.
TEST(MidiTrackReader, MergesInTimeOrderWithTrackZeroFirstAndOneEnd)
{
    // Track 0: a note-on at 0 and at 1 quarter; track 1: a controller at 0
    // and at 0.5.
    const Bytes t0 = {0x00, 0x90, 0x3C, 0x64, 0x60, 0x90, 0x3E, 0x64, 0x00, 0xFF, 0x2F, 0x00};
    const Bytes t1 = {0x00, 0xB0, 0x07, 0x64, 0x30, 0xB0, 0x07, 0x50, 0x00, 0xFF, 0x2F, 0x00};
    const Bytes bytes = file(1, {t0, t1});
    MidiTrackReader reader(bytes.data(), int(bytes.size()));
    ASSERT_EQ(reader.trackCount(), 2);
    reader.mergeTracks();
    ASSERT_EQ(reader.trackCount(), 1);
    ASSERT_EQ(reader.eventCount(0), 5);
    // The pointer is taken after the merge, since merging replaces the separate tracks with a
    // single list.
    const MidiFileEvent* e = reader.events(0);
    EXPECT_EQ(e[0].status, 0x90) << "equal times: track 0 first";
    EXPECT_EQ(e[1].status, 0xB0);
    EXPECT_DOUBLE_EQ(e[2].time, 0.5);
    EXPECT_DOUBLE_EQ(e[3].time, 1.0);
    EXPECT_EQ(e[4].status, 0x2F);
    int ends = 0;
    for (int i = 0; i < reader.eventCount(0); ++i)
        ends += e[i].status == 0x2F;
    EXPECT_EQ(ends, 1);
}

// Each round damages a well-formed file of two tracks, then reads and merges it. Apart from the
// caller's bytes and the upper limit of two tracks, the outcome is left open, as a changed byte
// may still give a valid file.
TEST(MidiTrackReader, TwoHundredRandomImagesReadSafely)
{
    // A fixed seed makes every run of the test use the same 200 images, so a failure can be
    // repeated.
    std::mt19937 rng(64);
    for (int round = 0; round < 200; ++round) {
        Bytes bytes = file(1, {kNote, kNote});
        // One to six bytes are overwritten. Offsets start at 14, behind the file header, so the
        // format, track count and division stay intact and the damage falls on the chunks.
        const int flips = 1 + int(rng() % 6);
        for (int f = 0; f < flips; ++f)
            bytes[14 + rng() % (bytes.size() - 14)] = uint8_t(rng());
        const Bytes before = bytes;
        MidiTrackReader reader(bytes.data(), int(bytes.size()));
        reader.mergeTracks();
        EXPECT_EQ(bytes, before);
        EXPECT_LE(reader.trackCount(), 2);
    }
}

// ---------------------------------------------------------------------------
// Timing helpers

TEST(MidiTiming, TriangleAndGridOffsets)
{
    struct Triangle
    {
        float a, b, expected;
    };
    // The curve rises from 0 to a third of b where a equals b, falls back to 0 at twice b and then
    // repeats. With b = 0.5, a = 0.25 is halfway up: 0.5 / 3 / 2 = 0.0833. A b of 0 must give 0
    // and not a division by zero.
    const Triangle triangles[] = {
        {0.0f, 1.0f, 0.0f},        {0.5f, 1.0f, 0.1666665f}, {1.0f, 1.0f, 0.333333f},
        {1.5f, 1.0f, 0.1666665f},  {2.0f, 1.0f, 0.0f},       {2.5f, 1.0f, 0.1666665f},
        {0.25f, 0.5f, 0.0833333f}, {1.0f, 0.0f, 0.0f},
    };
    for (const Triangle& t : triangles)
        EXPECT_NEAR(triangleOfPhase(t.a, t.b), t.expected, 1e-6f) << t.a << ", " << t.b;

    struct Grid
    {
        float a, b, expected;
    };
    // The result is the nearest grid line minus the position. For 0.45 on a grid of 0.25 the
    // nearest line is 0.5, so the offset is +0.05; a negative result points back to an earlier
    // line.
    const Grid grids[] = {
        {0.3f, 0.25f, -0.05f},  // nearer the line before
        {0.45f, 0.25f, 0.05f},  // nearer the next line
        {0.375f, 0.25f, -0.125f}, // a tie goes to the earlier line
        {1.0f, 0.5f, -0.0f},    // on a line
        {0.3f, 0.05f, 0.0f},    // no grid below 0.1
    };
    for (const Grid& g : grids) {
        // No case expects 99, so a result that was not written through the pointer shows up, even
        // where the offset is 0. The pointer may also be left out, as the last call does.
        float written = 99.0f;
        EXPECT_NEAR(offsetToGrid(g.a, g.b, &written), g.expected, 1e-6f) << g.a << ", " << g.b;
        EXPECT_NEAR(written, g.expected, 1e-6f);
        EXPECT_NEAR(offsetToGrid(g.a, g.b), g.expected, 1e-6f);
    }
}

TEST(MidiTiming, GrooveCurves)
{
    using G = SequencerGroove;
    K7Rand15 random(7);
    // Swing: nothing on the even grid step, a third of the step on the odd.
    EXPECT_FLOAT_EQ(grooveOffset(0.0, G::Swing16, 4.0, nullptr, &random), 0.0f);
    // The swing has its peak on the odd step and fades to either side. Position 0.375 is halfway
    // from the odd sixteenth at 0.25 to the next even one, so half the peak remains: 0.125 / 3.
    EXPECT_NEAR(grooveOffset(0.25, G::Swing16, 4.0, nullptr, &random), 0.25f / 3, 1e-5);
    EXPECT_NEAR(grooveOffset(0.375, G::Swing16, 4.0, nullptr, &random), 0.125f / 3, 1e-5);
    EXPECT_NEAR(grooveOffset(1.0, G::Swing4, 4.0, nullptr, &random), 1.0f / 3, 1e-5);
    EXPECT_NEAR(grooveOffset(0.125, G::Swing32, 4.0, nullptr, &random), 0.125f / 3, 1e-5);
    // Laid back: sixteenths of the table, interpolated, times 0.2.
    EXPECT_NEAR(grooveOffset(0.0, G::LaidBack, 4.0, nullptr, &random), 0.08f, 1e-6);
    // Halfway between the first two sixteenths the offset is the mean of theirs: 0.08 and 0.06
    // give 0.07.
    EXPECT_NEAR(grooveOffset(0.125, G::LaidBack, 4.0, nullptr, &random), 0.07f, 1e-6);
    EXPECT_NEAR(grooveOffset(4.25, G::Ahead, 4.0, nullptr, &random), 0.07f, 1e-6);
    // Master: the shared groove's sixteenths, wrapping; none shared, none.
    float master[16] = {};
    // Position 3.875 is 15.5 sixteenths, halfway between the last entry and the first of the next
    // bar: (0.4 + 0.2) / 2 = 0.3. The shared table is used unscaled, without the factor 0.2.
    master[15] = 0.4f;
    master[0] = 0.2f;
    EXPECT_NEAR(grooveOffset(3.875, G::Master, 4.0, master, &random), 0.3f, 1e-6);
    EXPECT_EQ(grooveOffset(3.875, G::Master, 4.0, nullptr, &random), 0.0f);
    for (int i = 0; i < 100; ++i) {
        const float r = grooveOffset(1.0, G::Random, 4.0, nullptr, &random);
        EXPECT_GE(r, 0.0f);
        EXPECT_LE(r, 0.05f);
    }
    // Positions before zero read the table as well.
    EXPECT_NEAR(grooveOffset(-0.25, G::LaidBack, 4.0, nullptr, &random), 0.04f, 1e-6);
}

TEST(MidiTiming, SyncedPatternPositions)
{
    using S = SequencerSync;
    // Each case gives the song position, the pattern's loop and the position it is at now, all in
    // beats, and expects the position to play from.
    struct Case
    {
        const char* what;
        S sync;
        double song, loopStart, loopLength, current;
        // True starts the pattern afresh. False is a relocation while it plays, where the current
        // position can matter: in beat sync, 6.5 lies in the bar from 4, and the song's 1.3 within
        // its bar gives 5.3.
        bool restart;
        double expected;
    };
    // Bars of four beats.
    const Case cases[] = {
        {"bar: the song's place in the bar", S::Bar, 5.3, 0.0, 4.0, 9.0, true, 1.3},
        {"bar: the loop of two bars repeats on itself", S::Bar, 5.3, 0.0, 8.0, 0.0, true, 5.3},
        {"bar: a loop past 16 beats repeats on the bar", S::Bar, 5.3, 0.0, 32.0, 0.0, false, 1.3},
        {"bar: from the loop start", S::Bar, 5.3, 2.0, 4.0, 0.0, true, 3.3},
        {"bar: just before the loop's end, a little early", S::Bar, 3.99, 0.0, 4.0, 0.0, true, -0.01},
        {"beat: within the bar", S::Beat, 5.3, 0.0, 8.0, 0.0, true, 1.3},
        {"beat: half a beat before the bar, a little early", S::Beat, 7.6, 0.0, 8.0, 0.0, true, -0.4},
        {"beat: a relocation keeps its bar", S::Beat, 5.3, 0.0, 8.0, 6.5, false, 5.3},
        {"1/16: within the beat", S::Sixteenth, 5.3, 0.0, 8.0, 0.0, true, 0.3},
        {"1/16: past 0.98 with the loop start, a beat back", S::Sixteenth, 5.3, 2.0, 4.0, 0.0, true, 1.3},
        {"1/16: a relocation keeps its beat", S::Sixteenth, 5.3, 0.0, 8.0, 6.9, false, 6.3},
        {"off: the loop start", S::Off, 5.3, 2.0, 4.0, 3.0, true, 2.0},
        {"off: a relocation stays", S::Off, 5.3, 2.0, 4.0, 3.0, false, 3.0},
        {"before the bar origin: the same grid", S::Bar, -0.5, 0.0, 4.0, 0.0, true, 3.5},
        {"before the bar origin, on the beat", S::Beat, -2.7, 0.0, 8.0, 0.0, true, 1.3},
    };
    // The bar length is 4 in each case. A result may lie slightly before the loop: song position
    // 3.99 gives -0.01, so the pattern's first note is still ahead and not already missed. Song
    // positions below zero wrap upwards, so -0.5 becomes 3.5.
    for (const Case& c : cases)
        EXPECT_NEAR(syncedPatternPosition(c.sync, c.song, 4.0, c.loopStart, c.loopLength, c.current, c.restart),
                    c.expected, 1e-9)
            << c.what;
}

} // namespace midireadertest
