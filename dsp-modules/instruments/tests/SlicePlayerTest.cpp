// The slice player on rendered sound: a generated loop of four hits sliced
// at its onsets, the slice text and the slice MIDI file (read back by a
// reader of its own), Length and Start by sample counts, reverse play on
// the beat, chokes, the preview, renames, Original Tempo, the overview, and
// the hand-overs of tables and samples to the audio thread.

#include "TestSupport/PointHold.h"

#include "K7InstrumentsTest/InstrumentRig.h"
#include "K7InstrumentsTest/TestSamples.h"

#include "common/K7InstrumentPausePoint.h"
#include "slices/SlicePlayer.h"
#include "slices/Stretcher.h"

#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7Patch.h"
#include "K7Midi/K7MidiEvents.h"
#include "K7Midi/K7MidiModules.h"
#include "slice/SliceSequencer.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace slicetest {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::RigContent;
using k7instrumenttest::Stereo;
using k7instrumenttest::TestWav;

constexpr int kRate = 48000;

const std::string& fourHitLoop()
{
    return k7instrumenttest::fourHitLoopSample();
}

// A steady 1 kHz sine of two seconds, silent for its first 3000 frames.
const std::string& lateSine()
{
    static const std::string path = [] {
        TestWav wav = k7instrumenttest::sineWav(kRate, 1, 16, 1000.0, 0.5f, 2 * kRate);
        std::fill(wav.samples.begin(), wav.samples.begin() + 3000, 0.0f);
        const std::string p = k7instrumenttest::testSampleFolder() + "/late-sine.wav";
        k7instrumenttest::writeTestWav(p, wav);
        return p;
    }();
    return path;
}

struct Rig
{
    explicit Rig(const std::string& path) : rig("SlicePlayer", float(kRate), 512, RigContent::None)
    {
        loaded = rig.setText(SlicePlayer::Content, path);
    }
    SlicePlayer& player() { return static_cast<SlicePlayer&>(rig.module()); }
    void set(int index, float x) { rig.module().setParameter(index, x); }
    bool text(const std::string& t) { return rig.setText(SlicePlayer::SliceInfo, t); }
    std::string text()
    {
        int n = 0;
        const char* t = static_cast<const char*>(rig.module().getData(SlicePlayer::SliceInfo, n));
        return t && n > 0 ? std::string(t, std::size_t(n) - 1) : std::string();
    }
    InstrumentRig rig;
    bool loaded = false;
};

// A slice text of count slices of `frames` frames each, turning at their
// ends, with the given tail (thousandths).
std::string evenSlices(int count, int frames, int tail = 0, int version = 30)
{
    char line[128];
    std::snprintf(line, sizeof line, "v%d %d slices %d uBeats: uBeat cue start end rev tail tag lev mute path",
                  version, count, count * 500000);
    std::string t = line;
    for (int i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "\r\n%8d %6d %6d %6d %6d %d %d %d %d\t/x.wav", i * 500000, i * frames,
                      i * frames, (i + 1) * frames, (i + 1) * frames, tail, i % 3, 500, 0);
        t += line;
    }
    return t;
}

// Last frame (of the left channel) above the threshold; -1 when none.
int lastAudible(const Stereo& s, float threshold = 1e-3f)
{
    for (int i = s.frames() - 1; i >= 0; --i) {
        if (std::fabs(s.left[std::size_t(i)]) > threshold)
            return i;
    }
    return -1;
}

int firstAudible(const Stereo& s, float threshold = 1e-3f)
{
    for (int i = 0; i < s.frames(); ++i) {
        if (std::fabs(s.left[std::size_t(i)]) > threshold)
            return i;
    }
    return -1;
}

double energy(const Stereo& s)
{
    double e = 0.0;
    for (float x : s.left)
        e += double(x) * x;
    return e;
}

TEST(SlicePlayer, AFourHitLoopGivesFourSlicesAtOneHundredAndTwentyAndNote48PlaysTheFirst)
{
    Rig r(fourHitLoop());
    ASSERT_TRUE(r.loaded);
    const SliceTable* t = r.player().table();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count(), 4);
    EXPECT_NEAR(t->tempo, 120.0f, 0.5f);
    EXPECT_NEAR(r.rig.module().getParameter(SlicePlayer::OriginalTempo) * 1000.0f, 120.0f, 0.5f);
    EXPECT_NEAR(t->totalBeats(), 4.0f, 0.01f);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(t->records[std::size_t(i)].start, i * 24000, 300) << i;
    // The low hit is classed low.
    EXPECT_EQ(t->records[0].tag, SliceRecord::LowTag);
    int n = 0;
    const float* loop = static_cast<const float*>(r.rig.module().getData(SlicePlayer::LoopLength, n));
    ASSERT_EQ(n, 4);
    EXPECT_NEAR(*loop, 16.0f, 0.05f);

    // Note 48: the low burst, at 60 Hz (zero crossings over its first
    // 0.1 s), ending with its slice; notes 46 and 47 play nothing.
    r.set(SlicePlayer::Extension, 0.5f);
    r.rig.noteOn(48, 100);
    const Stereo s = r.rig.render(30000);
    int crossings = 0;
    for (int i = 1; i < 4800; ++i)
        crossings += (s.left[std::size_t(i - 1)] < 0.0f) != (s.left[std::size_t(i)] < 0.0f);
    EXPECT_NEAR(crossings, 12, 2);
    EXPECT_LT(lastAudible(s, 1e-4f), t->records[1].start + 200);
    for (int key : {46, 47}) {
        Rig quiet(fourHitLoop());
        quiet.set(SlicePlayer::PreviewLooped, 0.0f);
        quiet.rig.noteOn(key, 100);
        quiet.rig.render(512);
        EXPECT_EQ(quiet.player().lastTriggered(), key == 46 ? 0 : -1) << key;
        // 46 starts the preview, which plays the slices in turn; 47 turns
        // the reverse switch on and plays nothing.
        EXPECT_EQ(quiet.player().previewing(), key == 46);
        if (key == 47) {
            EXPECT_EQ(energy(quiet.rig.render(4800)), 0.0);
        }
    }
}

TEST(SlicePlayer, TheSliceTextReadsBackAndBadTextsAreRefusedLeavingTheTable)
{
    Rig r(fourHitLoop());
    ASSERT_TRUE(r.loaded);
    const std::string written = r.text();
    ASSERT_EQ(written.rfind("v30 4 slices ", 0), 0u) << written;
    const SliceTable before = *r.player().table();
    ASSERT_TRUE(r.text(written));
    const SliceTable& after = *r.player().table();
    ASSERT_EQ(after.count(), 4);
    for (int i = 0; i <= 4; ++i) {
        const SliceRecord& a = before.records[std::size_t(i)];
        const SliceRecord& b = after.records[std::size_t(i)];
        EXPECT_NEAR(a.uBeat, b.uBeat, 1e-6f) << i;
        if (i == 4)
            break;
        EXPECT_EQ(a.cue, b.cue);
        EXPECT_EQ(a.start, b.start);
        EXPECT_EQ(a.end, b.end);
        EXPECT_EQ(a.rev, b.rev);
        EXPECT_NEAR(a.tail, b.tail, 0.001f);
        EXPECT_EQ(a.tag, b.tag);
        EXPECT_NEAR(a.lev, b.lev, 0.001f);
        EXPECT_EQ(a.mute, b.mute);
        EXPECT_EQ(b.pitch, 0.5f);
        EXPECT_EQ(b.cutoff, 1.0f);
        EXPECT_EQ(b.resonance, 0.0f);
        EXPECT_EQ(b.decay, 1.0f);
        EXPECT_EQ(b.pan, 0.5f);
    }
    EXPECT_EQ(r.text(), written);

    const int frames = 4 * 24000;
    const struct
    {
        const char* why;
        std::string text;
    } refused[] = {
        {"version 29", evenSlices(4, 24000, 0, 29)},
        {"version 40", evenSlices(4, 24000, 0, 40)},
        {"1001 slices", evenSlices(1001, 90)},
        {"seven bytes", "v30 1 s"},
        {"a row missing", evenSlices(4, 24000).replace(evenSlices(4, 24000).find("\r\n", 200), 1000, "")},
        {"end past the sample", evenSlices(1, frames + 1)},
        {"start at the end", "v30 1 slices 500000 x\r\n0 0 96000 96000 96000 0 0 500 0\tp"},
        {"turn before the start", "v30 1 slices 500000 x\r\n0 0 100 200 50 0 0 500 0\tp"},
        {"turn past the end", "v30 1 slices 500000 x\r\n0 0 100 200 201 0 0 500 0\tp"},
        {"negative start", "v30 1 slices 500000 x\r\n0 0 -100 200 150 0 0 500 0\tp"},
        {"tag 3", "v30 1 slices 500000 x\r\n0 0 0 200 200 0 3 500 0\tp"},
        {"tag -1", "v30 1 slices 500000 x\r\n0 0 0 200 200 0 -1 500 0\tp"},
        {"frames beyond 32 bits", "v30 1 slices 500000 x\r\n0 0 0 4294967496 200 0 0 500 0\tp"},
    };
    for (const auto& row : refused) {
        EXPECT_FALSE(r.text(row.text)) << row.why;
        EXPECT_EQ(r.text(), written) << row.why;
    }
    // Played after the refusals: the table that stays, within the sample.
    for (int key = 48; key < 52; ++key)
        r.rig.noteOn(key, 100);
    const Stereo s = r.rig.render(2048);
    for (float x : s.left)
        ASSERT_TRUE(std::isfinite(x));
}

// ---------------------------------------------------------------------------
// The slice MIDI file, read by a reader of its own.

struct MidiEvent
{
    long tick;
    int status;
    int a;
    int b;
};

struct MidiFile
{
    int format = -1;
    int tracks = 0;
    int division = 0;
    std::vector<MidiEvent> events;
    bool ended = false;
};

MidiFile readMidi(const uint8_t* p, int n)
{
    MidiFile f;
    auto be = [&](int at, int bytes) {
        long v = 0;
        for (int i = 0; i < bytes; ++i)
            v = (v << 8) | p[at + i];
        return v;
    };
    if (n < 22 || std::memcmp(p, "MThd", 4) != 0 || std::memcmp(p + 14, "MTrk", 4) != 0)
        return f;
    f.format = int(be(8, 2));
    f.tracks = int(be(10, 2));
    f.division = int(be(12, 2));
    const int end = 22 + int(be(18, 4));
    if (end > n)
        return f;
    int at = 22;
    long tick = 0;
    int running = 0;
    while (at < end) {
        long delta = 0;
        int c;
        do {
            c = p[at++];
            delta = (delta << 7) | (c & 0x7F);
        } while (c & 0x80);
        tick += delta;
        int status = p[at];
        if (status == 0xFF) {
            const int type = p[at + 1];
            const int length = p[at + 2];
            at += 3 + length;
            running = 0;
            if (type == 0x2F)
                f.ended = true;
            continue;
        }
        if (status & 0x80)
            ++at;
        else
            status = running;
        running = status;
        const int a = p[at++];
        const int b = (status & 0xE0) == 0xC0 ? 0 : p[at++];
        f.events.push_back({tick, status, a, b});
    }
    return f;
}

TEST(SlicePlayer, TheSliceFileHoldsEverySliceOfAThousand)
{
    // Far beyond a fixed buffer of 2 kB: the file is sized from the count.
    Rig r(fourHitLoop());
    ASSERT_TRUE(r.text(evenSlices(1000, 90)));
    int n = 0;
    const auto* bytes = static_cast<const uint8_t*>(r.rig.module().getData(SlicePlayer::MidiFileAll, n));
    ASSERT_NE(bytes, nullptr);
    const MidiFile f = readMidi(bytes, n);
    EXPECT_TRUE(f.ended);
    int starts = 0;
    for (const MidiEvent& e : f.events)
        starts += (e.status & 0xF0) == 0x90 && e.b > 0;
    EXPECT_EQ(starts, 1000);
    EXPECT_EQ(f.events.back().tick, 1000 * 240);
}

TEST(SlicePlayer, PastEightySlicesTheFirstFileStopsAtKey127AndTheSecondGoesOnOnTheNextChannel)
{
    Rig r(fourHitLoop());
    ASSERT_TRUE(r.text(evenSlices(100, 900)));
    for (int id : {int(SlicePlayer::MidiFileTo127), int(SlicePlayer::MidiFileAll)}) {
        int n = 0;
        const auto* bytes = static_cast<const uint8_t*>(r.rig.module().getData(id, n));
        ASSERT_NE(bytes, nullptr) << id;
        const MidiFile f = readMidi(bytes, n);
        EXPECT_EQ(f.format, 0);
        EXPECT_EQ(f.tracks, 1);
        EXPECT_EQ(f.division, 480);
        EXPECT_TRUE(f.ended);
        std::vector<MidiEvent> starts;
        for (const MidiEvent& e : f.events) {
            if ((e.status & 0xF0) == 0x90 && e.b > 0)
                starts.push_back(e);
        }
        if (id == SlicePlayer::MidiFileTo127) {
            // Slices 0 ... 79: keys 48 ... 127 on the first channel, the last
            // without a note-off.
            ASSERT_EQ(starts.size(), 80u);
            EXPECT_EQ(starts.back().a, 127);
            EXPECT_EQ(starts.back().status, 0x90);
            EXPECT_EQ(starts.back().tick, 79 * 240);
            EXPECT_FALSE((f.events.back().status & 0xF0) == 0x90 && f.events.back().b == 0);
        } else {
            ASSERT_EQ(starts.size(), 100u);
            EXPECT_EQ(starts[80].status, 0x91);
            EXPECT_EQ(starts[80].a, 0);
            EXPECT_EQ(starts[80].tick, 80 * 240);
            bool controllerOnSecond = false;
            for (const MidiEvent& e : f.events)
                controllerOnSecond = controllerOnSecond || (e.status == 0xB1 && e.a == 119);
            EXPECT_TRUE(controllerOnSecond);
            // The last note ends at the loop's length: 50 beats.
            EXPECT_EQ(f.events.back().tick, 100 * 240);
            EXPECT_EQ(f.events.back().b, 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Length, Start and chokes, by sample counts.

TEST(SlicePlayer, LengthPlaysTheSliceOnceFadesItEarlyOrTurnsItIntoAReversedTail)
{
    // One slice of 24000 frames of a steady sine; filter off, so only the
    // slice's own edges shape the sound.
    const struct
    {
        float length;
        int tail;
        int endsAt;
    } rows[] = {
        // (The DC tracker after the filter rings on for a few hundred
        // frames after a slice stops mid-cycle.)
        {0.5f, 0, 24000},              // 100 %: once to its end
        {0.0f, 0, int(0.67 * 24000)},  // 67 %: faded out over 0.67 of it
        {1.0f, 350, 24000 + 8400},     // 133 %, tail 0.35: turns, then 0.35 of it reversed
        {1.0f, 0, 24000},              // 133 % without a tail: as 100 %
    };
    for (const auto& row : rows) {
        Rig r(lateSine());
        r.set(SlicePlayer::FiltOn, 0.0f);
        r.set(SlicePlayer::Extension, row.length);
        char text[160];
        std::snprintf(text, sizeof text,
                      "v30 1 slices 500000 x\r\n0 3000 3000 27000 27000 %d 0 500 0\tp", row.tail);
        ASSERT_TRUE(r.text(text));
        r.rig.noteOn(48, 127);
        const Stereo s = r.rig.render(40000);
        EXPECT_NEAR(lastAudible(s, 2e-3f), row.endsAt, 400) << row.length << " " << row.tail;
        if (row.length == 0.0f) {
            // The fade runs over the whole of it: by half-way the level
            // has fallen, by nine tenths far more.
            const auto peak = [&](int at) {
                float p = 0.0f;
                for (int i = at; i < at + 100; ++i)
                    p = std::max(p, std::fabs(s.left[std::size_t(i)]));
                return p;
            };
            EXPECT_LT(peak(8000), 0.85f * peak(1000));
            EXPECT_LT(peak(14500), 0.5f * peak(8000));
        }
    }
}

TEST(SlicePlayer, StartAtHalfBeginsAnEighthOfTheWayIn)
{
    // The slice's first 3000 frames are silent; an eighth of 24000 is 3000.
    for (float start : {0.0f, 0.5f}) {
        Rig r(lateSine());
        r.set(SlicePlayer::FiltOn, 0.0f);
        r.set(SlicePlayer::Start, start);
        ASSERT_TRUE(r.text("v30 1 slices 500000 x\r\n0 0 0 24000 24000 0 0 500 0\tp"));
        r.rig.noteOn(48, 127);
        const int first = firstAudible(r.rig.render(6000), 1e-3f);
        if (start == 0.0f)
            EXPECT_NEAR(first, 3000, 60);
        else
            EXPECT_LT(first, 100);
    }
}

TEST(SlicePlayer, AChokingNoteCutsEarlierChokingNotesOnlyAfterTheySounded30Ms)
{
    for (int apartMs : {10, 40}) {
        Rig r(lateSine());
        r.set(SlicePlayer::FiltOn, 0.0f);
        ASSERT_TRUE(r.text(evenSlices(2, 48000)));
        uint8_t choke[32] = {0x10, 48, 100};
        choke[12 + 3] = 0x3F; // gain 0.5 (float, little-endian high byte)
        choke[16] = 1;
        r.rig.event(choke);
        r.rig.render(apartMs * 48);
        choke[1] = 49;
        r.rig.event(choke);
        r.rig.render(int(0.2 * kRate));
        EXPECT_EQ(r.rig.voicesInUse(), apartMs < 30 ? 2 : 1) << apartMs;
    }
}

TEST(SlicePlayer, ThePreviewStopsAfterTheLastSliceUnlessLooped)
{
    for (bool looped : {false, true}) {
        Rig r(lateSine());
        r.set(SlicePlayer::PreviewInSync, 0.0f);
        r.set(SlicePlayer::PreviewLooped, looped ? 1.0f : 0.0f);
        // Four half-beat slices, timed at the player's original tempo.
        ASSERT_TRUE(r.text(evenSlices(4, 12000)));
        const int slice = int(0.5 * 60.0 / r.player().table()->tempo * kRate + 0.5);
        const int32_t first = 0;
        ASSERT_TRUE(r.rig.module().setData(SlicePlayer::PreviewCommand, &first, 4));
        r.rig.render(512);
        EXPECT_TRUE(r.player().previewing());
        r.rig.render(4 * slice + 1024);
        EXPECT_EQ(r.player().previewing(), looped) << looped;
        EXPECT_EQ(r.player().lastTriggered(), looped ? 0 : 3);
    }
}

// ---------------------------------------------------------------------------
// Hand-overs and outside data.

TEST(SlicePlayer, SettingsOfASliceKeepItsFramesAndSampleWhateverTheMessageHolds)
{
    Rig r(lateSine());
    ASSERT_TRUE(r.text(evenSlices(2, 24000)));
    r.rig.noteOn(49, 100);
    r.rig.render(256);
    ASSERT_EQ(r.player().lastTriggered(), 1);
    SliceRecord hostile;
    hostile.start = -5000000;
    hostile.end = 1 << 30;
    hostile.rev = 1 << 30;
    hostile.sample = reinterpret_cast<const Sample*>(uintptr_t(0x1234));
    hostile.pitch = 0.75f;
    hostile.lev = 0.25f;
    EXPECT_TRUE(r.rig.module().setData(SlicePlayer::SetSlice, &hostile, int(sizeof hostile)));
    const SliceRecord& now = r.player().table()->records[1];
    EXPECT_EQ(now.start, 24000);
    EXPECT_EQ(now.end, 48000);
    EXPECT_EQ(now.rev, 48000);
    EXPECT_EQ(now.sample, r.player().table()->records[0].sample);
    EXPECT_EQ(now.pitch, 0.75f);
    EXPECT_EQ(now.lev, 0.25f);
    // Out of range settings are refused.
    hostile.tag = 7;
    EXPECT_FALSE(r.rig.module().setData(SlicePlayer::SetSlice, &hostile, int(sizeof hostile)));
    r.rig.noteOn(49, 100);
    for (float x : r.rig.render(4096).left)
        ASSERT_TRUE(std::isfinite(x));
}

TEST(SlicePlayer, MergingABoundaryJoinsTheSlicesEitherSideOfIt)
{
    Rig r(lateSine());
    ASSERT_TRUE(r.text(evenSlices(4, 12000)));
    // The boundary at slice 2 (beat 1 of 2): slice 1 absorbs slice 2.
    const double at = 0.5;
    ASSERT_TRUE(r.rig.module().setData(SlicePlayer::Merge, &at, int(sizeof at)));
    const SliceTable& t = *r.player().table();
    ASSERT_EQ(t.count(), 3);
    EXPECT_EQ(t.records[0].end, 12000);
    EXPECT_EQ(t.records[1].start, 12000);
    EXPECT_EQ(t.records[1].end, 36000);
    EXPECT_EQ(t.records[2].start, 36000);
}

TEST(SlicePlayer, SplitCutsTheSliceAtTheFractionAndCropKeepsARangeFromBeatZero)
{
    Rig r(lateSine());
    // Two slices over the whole sample of 96000 frames.
    ASSERT_TRUE(r.text(evenSlices(2, 48000)));
    // A quarter of the two slices' span: frame 24000 of slice 0.
    const double quarter = 0.25;
    ASSERT_TRUE(r.rig.module().setData(SlicePlayer::Split, &quarter, int(sizeof quarter)));
    const SliceTable& t = *r.player().table();
    ASSERT_EQ(t.count(), 3);
    EXPECT_EQ(t.records[0].end, 24000);
    EXPECT_LE(t.records[0].rev, 24000);
    EXPECT_EQ(t.records[1].start, 24000);
    EXPECT_EQ(t.records[1].end, 48000);
    EXPECT_NEAR(t.records[1].uBeat, 0.25f, 1e-6f);
    // At or past the end: refused.
    const double end = 1.0;
    EXPECT_FALSE(r.rig.module().setData(SlicePlayer::Split, &end, int(sizeof end)));
    EXPECT_FALSE(r.rig.module().setData(SlicePlayer::Merge, &end, int(sizeof end)));

    // Crop to the middle half: slices 1 and 2 of the three, from beat 0.
    const double range[2] = {0.25, 0.75};
    ASSERT_TRUE(r.rig.module().setData(SlicePlayer::Crop, range, int(sizeof range)));
    const SliceTable& c = *r.player().table();
    ASSERT_EQ(c.count(), 2);
    EXPECT_EQ(c.records[0].uBeat, 0.0f);
    EXPECT_EQ(c.records[0].start, 24000);
    EXPECT_NEAR(c.totalBeats(), 0.5f, 1e-6f);
    EXPECT_EQ(c.records[1].end, 72000);
    for (int i = 0; i < c.count(); ++i) {
        EXPECT_LE(c.records[std::size_t(i)].rev, c.records[std::size_t(i)].end);
        EXPECT_GE(c.records[std::size_t(i)].rev, c.records[std::size_t(i)].start);
    }
}

TEST(SlicePlayer, ARenamedFileLoadsInPlaceAndAPendingOneTakesItsWaitingSliceText)
{
    // A saved song names a file that moved: its slice text waits with it,
    // and the rename that finds it loads the file and then the text.
    const std::string moved = k7instrumenttest::testSampleFolder() + "/moved-late-sine.wav";
    std::remove(moved.c_str());
    Rig r(moved);
    ASSERT_FALSE(r.loaded);
    EXPECT_EQ(r.player().pendingContent(), moved);
    r.text(evenSlices(3, 16000));
    EXPECT_EQ(r.player().table(), nullptr);
    const std::string found = lateSine();
    const char* paths[2] = {moved.c_str(), found.c_str()};
    const int rename = int(qvFourCC("K7sr"));
    ASSERT_TRUE(r.rig.module().setData(rename, paths, int(sizeof paths)));
    ASSERT_NE(r.player().table(), nullptr);
    EXPECT_EQ(r.player().table()->count(), 3);
    EXPECT_EQ(r.player().table()->records[1].start, 16000);

    // The loaded file renamed: the same table, read from the new name.
    std::string written = r.text();
    k7instrumenttest::TestWav copy = k7instrumenttest::sineWav(kRate, 1, 16, 1000.0, 0.5f, 2 * kRate);
    std::fill(copy.samples.begin(), copy.samples.begin() + 3000, 0.0f);
    const std::string renamed = k7instrumenttest::testSampleFolder() + "/renamed-late-sine.wav";
    k7instrumenttest::writeTestWav(renamed, copy);
    const char* again[2] = {found.c_str(), renamed.c_str()};
    ASSERT_TRUE(r.rig.module().setData(rename, again, int(sizeof again)));
    for (std::size_t at; (at = written.find(found)) != std::string::npos;)
        written.replace(at, found.size(), renamed);
    EXPECT_EQ(r.text(), written);
    r.rig.noteOn(49, 100);
    EXPECT_GT(energy(r.rig.render(8000)), 1.0);

    // A rename of a file the player does not use changes nothing.
    const char* other[2] = {"/nowhere/else.wav", found.c_str()};
    EXPECT_FALSE(r.rig.module().setData(rename, other, int(sizeof other)));
    EXPECT_EQ(r.text(), written);
}

TEST(SlicePlayer, ReversePlayEndsTheSliceOnTheBeatWaitingFirstWhenItIsShorter)
{
    // The first hit of the loop (a 60 Hz burst, loudest 200 frames in)
    // played backwards: loudest just before the end of its beat.
    const struct
    {
        const char* how;
        double tempo;
        float beats; // a note with values: its reverse length; 0: the switch
        int silentUntil;
        int endsAt;
    } rows[] = {
        {"switch at the loop's tempo", 120.0, 0.0f, 0, 24000},
        {"switch at half the tempo", 60.0, 0.0f, 24000, 48000},
        {"two beats asked by a note", 120.0, 2.0f, 24000, 48000},
    };
    for (const auto& row : rows) {
        Rig r(fourHitLoop());
        ASSERT_TRUE(r.loaded);
        r.rig.info().setTempo(row.tempo);
        r.set(SlicePlayer::Attack, 0.0f);
        if (row.beats > 0.0f) {
            K7ParamNoteEvent note;
            note.note.key = 48;
            note.note.velocity = 100;
            note.filter = 1.0f;
            note.decay = 1.0f;
            note.lateness = row.beats;
            ASSERT_TRUE(r.rig.module().receiveMidi(reinterpret_cast<const uint8_t*>(&note))) << row.how;
        } else {
            r.rig.noteOn(SlicePlayer::ReverseKey, 100);
            r.rig.noteOn(48, 100);
        }
        const Stereo s = r.rig.render(row.endsAt + 4800);
        if (row.silentUntil > 0) {
            for (int i = 0; i < row.silentUntil - 64; ++i)
                ASSERT_EQ(s.left[std::size_t(i)], 0.0f) << row.how << " frame " << i;
        }
        int loudest = 0;
        for (int i = 0; i < s.frames(); ++i) {
            if (std::fabs(s.left[std::size_t(i)]) > std::fabs(s.left[std::size_t(loudest)]))
                loudest = i;
        }
        EXPECT_GT(loudest, row.endsAt - 1200) << row.how;
        EXPECT_LE(loudest, row.endsAt) << row.how;
        // After the last frame only the voice's DC tracker settles.
        float after = 0.0f;
        for (int i = row.endsAt + 1200; i < s.frames(); ++i)
            after = std::max(after, std::fabs(s.left[std::size_t(i)]));
        EXPECT_LT(after, 0.01f * std::fabs(s.left[std::size_t(loudest)])) << row.how;
    }
}

TEST(SlicePlayer, AChangedOriginalTempoRescalesTheBeatsButNotTheFrames)
{
    Rig r(fourHitLoop());
    ASSERT_TRUE(r.loaded);
    int n = 0;
    const auto* view = static_cast<const SlicePlayer::SliceView*>(r.rig.module().getData(SlicePlayer::View, n));
    ASSERT_EQ(n, int(sizeof(SlicePlayer::SliceView)));
    const int version = view->version;
    const SliceTable before = *r.player().table();

    r.set(SlicePlayer::OriginalTempo, 0.060f);
    ASSERT_TRUE(r.rig.module().setData(SlicePlayer::ApplyTempo, nullptr, 0));
    const SliceTable& t = *r.player().table();
    EXPECT_NEAR(t.tempo, 60.0f, 0.001f);
    EXPECT_NEAR(t.totalBeats(), 2.0f, 0.01f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(t.records[std::size_t(i)].uBeat, before.records[std::size_t(i)].uBeat * 0.5f, 1e-5f) << i;
        EXPECT_EQ(t.records[std::size_t(i)].start, before.records[std::size_t(i)].start) << i;
    }
    const float* loop = static_cast<const float*>(r.rig.module().getData(SlicePlayer::LoopLength, n));
    EXPECT_NEAR(*loop, 8.0f, 0.05f);
    view = static_cast<const SlicePlayer::SliceView*>(r.rig.module().getData(SlicePlayer::View, n));
    EXPECT_GT(view->version, version);
    // The same tempo again, or one of 1 bpm or less: nothing to do.
    EXPECT_FALSE(r.rig.module().setData(SlicePlayer::ApplyTempo, nullptr, 0));
    r.set(SlicePlayer::OriginalTempo, 0.001f);
    EXPECT_FALSE(r.rig.module().setData(SlicePlayer::ApplyTempo, nullptr, 0));
    EXPECT_NEAR(r.player().table()->tempo, 60.0f, 0.001f);
}

TEST(SlicePlayer, TheOverviewShowsEachHitWhereItsSliceStartsInTheView)
{
    Rig r(fourHitLoop());
    ASSERT_TRUE(r.loaded);
    int n = 0;
    auto* view = static_cast<SlicePlayer::SliceView*>(
        const_cast<void*>(r.rig.module().getData(SlicePlayer::View, n)));
    ASSERT_NE(view, nullptr);
    constexpr int kPoints = 64;
    view->overviewPoints = kPoints;
    // The whole loop: a hit at the start of every sixteenth point, quiet
    // before the next one (the bursts last 3/8 of a beat at most).
    std::vector<int16_t> pairs(2 * kPoints, -1);
    ASSERT_TRUE(r.rig.module().setData(SlicePlayer::Overview, pairs.data(), int(pairs.size() * sizeof(int16_t))));
    const auto height = [&](int point) { return int(pairs[std::size_t(2 * point + 1)]) - pairs[std::size_t(2 * point)]; };
    for (int hit = 0; hit < 4; ++hit) {
        EXPECT_GT(height(16 * hit), 8 * std::max(height(16 * hit + 12), 1)) << hit;
    }
    // The second half of the loop only: the third hit is at point 0.
    view->viewStart = 0.5;
    view->viewLength = 0.5;
    std::fill(pairs.begin(), pairs.end(), int16_t(-1));
    ASSERT_TRUE(r.rig.module().setData(SlicePlayer::Overview, pairs.data(), int(pairs.size() * sizeof(int16_t))));
    EXPECT_GT(height(0), 8 * std::max(height(24), 1));
    EXPECT_GT(height(32), 8 * std::max(height(56), 1));
    // No points asked for, or no room for them: refused.
    view->overviewPoints = 0;
    EXPECT_FALSE(r.rig.module().setData(SlicePlayer::Overview, pairs.data(), int(pairs.size() * sizeof(int16_t))));
}

// Stands in for a slice sequencer above the stretcher: answers 'grve' with
// a groove; the patch answers for its content and voices.
struct StubSequencer : qvDSP_Parent
{
    explicit StubSequencer(K7Patch& patch) : patch(patch) {}
    bool setData(int, const void*, int) override { return false; }
    const void* getData(int id, int& length) override
    {
        if (uint32_t(id) == qvFourCC("grve")) {
            ++grooveAsked;
            length = int(sizeof groove);
            return groove;
        }
        return patch.getData(id, length);
    }
    K7Patch& patch;
    int grooveAsked = 0;
    float groove[16] = {};
};

TEST(SlicePlayer, AMergeDeletesTheSliceInTheSliceSequencerOfItsPatch)
{
    InstrumentRig rig("TestSynth", float(kRate), 512, RigContent::None);
    k7RegisterMidiModules();
    const std::string doc = "<K7Part Type=\"SliceSequencer\" Name=\"SliceSequencer\"/>";
    const int part = rig.patch().partCount();
    ASSERT_TRUE(rig.patch().insertPart(part, doc.c_str(), int(doc.size()), K7PartAssignments::Keep));
    // A block of the patch: its audio side takes the new part list, whose
    // parts then hear the messages sent to the patch.
    std::vector<std::vector<float>> work(8, std::vector<float>(512, 0.0f));
    float* channels[8];
    for (int c = 0; c < 8; ++c)
        channels[c] = work[std::size_t(c)].data();
    unsigned flags = 0;
    rig.patch().process(channels, channels, 0, &flags, 0);
    auto* sequencer = dynamic_cast<SliceSequencer*>(rig.patch().partModule(part));
    ASSERT_NE(sequencer, nullptr);
    // Variations 1 and 7 play the four slices in order, variation 2 backwards.
    for (int v : {0, 1, 6}) {
        slice::SliceSeqPattern p;
        p.count = 4;
        for (int i = 0; i < 4; ++i) {
            p.steps[i].start = 0.25f * float(i);
            p.steps[i].slice = v == 1 ? 3 - i : i;
        }
        sequencer->setPattern(v, p);
    }
    SlicePlayer player(&rig.patch(), &rig.info());
    player.prepare(&rig.info());
    const std::string path = lateSine();
    ASSERT_TRUE(player.setData(SlicePlayer::Content, path.c_str(), int(path.size()) + 1));
    const std::string text = evenSlices(4, 12000);
    ASSERT_TRUE(player.setData(SlicePlayer::SliceInfo, text.c_str(), int(text.size()) + 1));
    const double at = 0.75;
    ASSERT_TRUE(player.setData(SlicePlayer::Merge, &at, int(sizeof at)));
    // Slice 3 went: its steps are gone from every variation.
    for (int v : {0, 1, 6}) {
        const slice::SliceSeqPattern& p = sequencer->pattern(v).image;
        ASSERT_EQ(p.count, 3) << v;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(p.steps[i].slice, v == 1 ? 2 - i : i) << v;
    }
}

TEST(SlicePlayer, TheStretcherAsksTheSequencerForItsGroove)
{
    InstrumentRig rig("TestSynth", float(kRate), 512, RigContent::None);
    StubSequencer sequencer(rig.patch());
    Stretcher stretcher(&sequencer, &rig.info());
    for (int i = 0; i < 20; ++i)
        stretcher.idle();
    EXPECT_EQ(sequencer.grooveAsked, 2);
}

TEST(SlicePlayer, ADeletedSampleStaysAliveUntilTheVoiceOnItEnds)
{
    Rig r(lateSine());
    ASSERT_TRUE(r.text(evenSlices(1, 48000)));
    r.rig.noteOn(48, 100);
    r.rig.render(4096);
    const std::string path = lateSine();
    const char* paths[2] = {path.c_str(), nullptr};
    ASSERT_TRUE(r.rig.module().setData(int(qvFourCC("K7sd")), paths, int(sizeof paths)));
    EXPECT_EQ(r.player().table()->count(), 0);
    const auto held = [&] {
        for (K7ContentItem* item = r.rig.contentManager().sharedItems(); item; item = item->next) {
            if (item->path && path == item->path)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 200; ++i)
        r.rig.contentManager().idle();
    EXPECT_TRUE(held());
    // The voice plays on from it, then ends; the sample is let go.
    EXPECT_GT(energy(r.rig.render(4096)), 1.0);
    r.rig.render(kRate);
    EXPECT_EQ(r.rig.voicesInUse(), 0);
    r.rig.render(512);
    for (int i = 0; i < 200; ++i)
        r.rig.contentManager().idle();
    EXPECT_FALSE(held());
}

// A note for slice n, named by its index rather than its key.
bool playSlice(InstrumentRig& rig, int n)
{
    K7NoteHead note;
    note.key = 48;
    note.velocity = 100;
    note.alternation = n + 1;
    uint8_t bytes[32];
    std::memcpy(bytes, &note, sizeof bytes);
    return rig.module().receiveMidi(bytes);
}

TEST(SlicePlayer, ATableReplacedWhileANoteReadsItStaysWholeUntilTheNoteIsDone)
{
    Rig r(lateSine());
    ASSERT_TRUE(r.text(evenSlices(100, 900)));
    r.rig.render(512); // the audio thread takes the 100-slice table
    // Holds the audio thread in a note's start, between taking the slice
    // table and reading the slice.
    varnel::test::PointHold gate(K7InstrumentPausePoint::SliceTableTaken);
    varnel::test::JoinedThread audio([&] { gate.release(); }, [&] { playSlice(r.rig, 90); });
    ASSERT_TRUE(gate.waitHeld()) << "the audio thread was never held";
    // Smaller tables, several within the one note.
    ASSERT_TRUE(r.text(evenSlices(1, 900)));
    ASSERT_TRUE(r.text(evenSlices(2, 900)));
    ASSERT_TRUE(r.text(evenSlices(1, 900)));
    gate.release();
    audio.join();
    // The note read slice 90 of the table it had taken.
    EXPECT_EQ(r.player().lastTriggered(), 90);
    EXPECT_EQ(r.rig.voicesInUse(), 1);
    // The next note sees the newest table: one slice.
    r.rig.render(2048);
    playSlice(r.rig, 90);
    EXPECT_EQ(r.player().lastTriggered(), 90);
    playSlice(r.rig, 0);
    EXPECT_EQ(r.player().lastTriggered(), 0);
    playSlice(r.rig, 1);
    EXPECT_EQ(r.player().lastTriggered(), 0);
}

// A description given without content comes back from the part saved with
// every row: the empty content (or wave) row after it lets nothing go (there
// is nothing loaded) and so clears nothing.
TEST(SamplePlayers, ADescriptionWithoutContentComesBackFromTheSavedPart)
{
    const auto saved = [](k7instrumenttest::PartPatch& part) {
        int length = 0;
        const char* text = part.patch().getPartState(0, &length, K7SavedValues::All);
        return text ? std::string(text, std::size_t(length)) : std::string();
    };
    struct Case
    {
        const char* type;
        const char* row;
    };
    for (const Case& c : {Case{"SlicePlayer", "ContentInfo"}, Case{"Stretcher", "ContentInfo"},
                          Case{"DrumModule", "A1_WaveInfo"}}) {
        SCOPED_TRACE(c.type);
        k7instrumenttest::PartPatch player(c.type);
        ASSERT_NE(player.module(), nullptr);
        const int id = player.module()->findParameter(c.row);
        ASSERT_GE(id, 0);
        ASSERT_TRUE(player.module()->setData(id, "Lead", 5));
        const std::string doc = saved(player);
        k7instrumenttest::PartPatch reloaded(c.type);
        ASSERT_TRUE(reloaded.load(doc));
        int n = 0;
        const auto* text = static_cast<const char*>(reloaded.module()->getData(id, n));
        ASSERT_NE(text, nullptr) << doc;
        EXPECT_EQ(std::string(text), "Lead") << doc;
        EXPECT_EQ(saved(reloaded), doc) << "saved = reloaded";
    }
}

} // namespace slicetest
