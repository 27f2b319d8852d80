// Chord patterns and Standard MIDI Files: the import (loop to whole bars,
// short strums, the lowest keys' last ends, files too long for a pattern,
// files that cannot be read) and the export (byte for byte against a file
// built by hand, and note for note against what playback plays).
#include "ChordTestRig.h"

#include "chord/ChordPatternFile.h"

#include "K7Midi/MidiTrackReader.h"

#include "K7Base/K7MidiFileWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace chordpatternfiletest {

using miditest::ChordRig;
using miditest::NoteAt;
using miditest::SmfBuilder;
using CP = ChordProcessor;

constexpr int kBeat = 22050;

// A note-on or note-off with a delta in ticks (96 to the beat).
void event(std::vector<uint8_t>& track, int delta, uint8_t status, int key, int velocity)
{
    if (delta >= 128)
        track.push_back(uint8_t(0x80 | (delta >> 7)));
    track.push_back(uint8_t(delta & 0x7F));
    track.insert(track.end(), {status, uint8_t(key), uint8_t(velocity)});
}

std::vector<uint8_t> endOfTrack()
{
    return {0x00, 0xFF, 0x2F, 0x00};
}

std::vector<uint8_t> file(std::vector<uint8_t> track)
{
    const std::vector<uint8_t> end = endOfTrack();
    track.insert(track.end(), end.begin(), end.end());
    SmfBuilder smf;
    smf.header(0, 1, 0, 96);
    smf.track(track);
    return smf.bytes;
}

chord::ChordPattern rowOf(qvDSP& module, int pattern)
{
    int length = 0;
    const void* data = module.getData(CP::FirstPatternRow + pattern, length);
    chord::ChordPattern p;
    EXPECT_TRUE(chord::readPatternImage(data, length, p));
    return p;
}

std::vector<uint8_t> rowBytes(qvDSP& module, int pattern)
{
    int length = 0;
    const auto* data = static_cast<const uint8_t*>(module.getData(CP::FirstPatternRow + pattern, length));
    return std::vector<uint8_t>(data, data + length);
}

TEST(ChordPatternImport, NotesBecomeStepsAndTheLoopRunsToTheNextBar)
{
    ChordRig rig;
    std::vector<uint8_t> track;
    event(track, 0, 0x90, 14, 100);
    event(track, 48, 0x80, 14, 64);
    event(track, 48, 0x91, 8, 90);  // any channel
    event(track, 48, 0x90, 8, 0);   // a note-on of velocity 0 ends it
    // A short strum step: its end comes 0.03 beat after it, at a third of
    // its velocity.
    event(track, 48, 0x90, 6, 99);
    event(track, 96, 0x80, 6, 0);
    event(track, 144, 0x90, 60, 80);
    event(track, 96, 0x80, 60, 0); // ends at 5.5 beats
    ASSERT_TRUE(rig.module().setData(CP::ImportData, file(track).data(), int(file(track).size())));
    const chord::ChordPattern p = rowOf(rig.module(), 0);
    ASSERT_EQ(p.count, 8);
    EXPECT_EQ(p.loopStart, 0.0f);
    EXPECT_EQ(p.loopEnd, 8.0f);
    struct Want
    {
        uint8_t status, key, velocity;
        float time;
    };
    const Want want[] = {{0x90, 14, 100, 0.0f}, {0x80, 14, 64, 0.5f}, {0x90, 8, 90, 1.0f}, {0x80, 8, 0, 1.5f},
                         {0x90, 6, 33, 2.0f},   {0x80, 6, 0, 2.03f},  {0x90, 60, 80, 4.5f}, {0x80, 60, 0, 5.5f}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(p.steps[i].status, want[i].status) << i;
        EXPECT_EQ(p.steps[i].key, want[i].key) << i;
        EXPECT_EQ(p.steps[i].velocity, want[i].velocity) << i;
        EXPECT_NEAR(p.steps[i].time, want[i].time, 1e-6) << i;
        EXPECT_EQ(p.steps[i].strum, 0) << i;
    }

    // Files that use the lowest keys lose those keys' ends at the very end.
    std::vector<uint8_t> drums;
    event(drums, 0, 0x90, 8, 100);
    event(drums, 0, 0x90, 60, 100);
    event(drums, 96, 0x80, 60, 0);
    event(drums, 0, 0x80, 8, 0);
    ASSERT_TRUE(rig.module().setData(CP::ImportData, file(drums).data(), int(file(drums).size())));
    const chord::ChordPattern d = rowOf(rig.module(), 0);
    ASSERT_EQ(d.count, 3);
    EXPECT_EQ(d.steps[2].key, 60);
    EXPECT_EQ(d.loopEnd, 4.0f);
}

TEST(ChordPatternImport, AFileThatCannotBeReadLeavesThePatternAsItWas)
{
    ChordRig rig;
    rig.setPattern(0, miditest::chordPattern({{0.0f, 8}, {1.0f, 14}}, 2.0f));
    const std::vector<uint8_t> before = rowBytes(rig.module(), 0);
    std::vector<uint8_t> broken = file({0x00, 0x90, 60, 100});
    broken[broken.size() - 7] = 0xF7; // a status the reader does not take
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {'M', 'T', 'h', 'd'},
        std::vector<uint8_t>(64, 0x55),
        broken,
        file({0x00, 0xFF, 0x03, 0x01, 'x'}), // no notes at all
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        EXPECT_FALSE(rig.module().setData(CP::ImportData, bad[i].empty() ? nullptr : bad[i].data(),
                                          int(bad[i].size())))
            << i;
        EXPECT_EQ(rowBytes(rig.module(), 0), before) << i;
    }
}

TEST(ChordPatternImport, AFileTooLongForAPatternKeepsItsFirstStepsWhole)
{
    // 300 long notes that overlap: their ends lie two beats after them.
    std::vector<uint8_t> track;
    for (int i = 0; i < 300; ++i) {
        event(track, i ? 24 : 0, 0x90, 14 + i % 40, 100);
        if (i >= 8)
            event(track, 0, 0x80, 14 + (i - 8) % 40, 0);
    }
    for (int i = 292; i < 300; ++i)
        event(track, 24, 0x80, 14 + i % 40, 0);
    const std::vector<uint8_t> bytes = file(track);
    chord::ChordPattern p;
    ASSERT_TRUE(chord::importPattern(bytes.data(), int(bytes.size()), 4.0, p));
    EXPECT_LE(p.count, chord::ChordPattern::MaxSteps);
    EXPECT_GE(p.count, chord::ChordPattern::MaxSteps - 1);
    int starts = 0;
    for (int i = 0; i < p.count; ++i) {
        if (i > 0) {
            EXPECT_GE(p.steps[i].time, p.steps[i - 1].time);
        }
        if (!p.steps[i].isStart())
            continue;
        ++starts;
        EXPECT_GE(p.endOf(i), 0) << "a start without its end at " << i;
    }
    EXPECT_EQ(starts * 2, p.count);
    // What the import keeps is a pattern a row takes.
    std::vector<uint8_t> image = miditest::patternImage(p);
    chord::ChordPattern again;
    EXPECT_TRUE(chord::readPatternImage(image.data(), int(image.size()), again));
}

// ---------------------------------------------------------------------------

std::vector<uint8_t> bigEndian(uint32_t v, int bytes)
{
    std::vector<uint8_t> out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

std::vector<uint8_t> chunk(const char* name, const std::vector<uint8_t>& body)
{
    std::vector<uint8_t> out(name, name + 4);
    const std::vector<uint8_t> n = bigEndian(uint32_t(body.size()), 4);
    out.insert(out.end(), n.begin(), n.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> meta(int type, const std::string& text)
{
    std::vector<uint8_t> out = {0x00, 0xFF, uint8_t(type), uint8_t(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

/// Three-note C major, a step of key 8 from 0 to 1 at 120 BPM, played at
/// velocity 90 on a step of 100.
void keyEightExample(ChordRig& rig)
{
    rig.setEntry(CP::ChordModeParameter, 0, 3);
    rig.module().setParameter(CP::HumanizeDepth, 0.0f);
    rig.setEntry(CP::ChordLayout, int(chord::Layout::ThreeNote), 8);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 8, 100, 1.0f}}, 4.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key, 90);
    rig.process(256);
}

TEST(ChordPatternExport, TheKeyEightExampleByteForByte)
{
    ChordRig rig;
    keyEightExample(rig);
    int length = 0;
    const uint8_t* bytes = rig.chord().exportPatternMidi(0, length);
    ASSERT_NE(bytes, nullptr);

    std::vector<uint8_t> header = {0x00, 0x01, 0x00, 0x02, 0x01, 0xE0};
    std::vector<uint8_t> tempo;
    for (auto part : {meta(2, "Copyright (c) Varnel. Exported from a Varnel pattern sequencer."), meta(3, "Toldrin"),
                      std::vector<uint8_t>{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}, endOfTrack()})
        tempo.insert(tempo.end(), part.begin(), part.end());
    std::vector<uint8_t> notes = meta(3, "Chord-Sequencer exported MIDI");
    // The lowest chord note (36) as played (two octaves up at "0 Oct."),
    // for one beat: 480 ticks.
    for (auto part : {std::vector<uint8_t>{0x00, 0x90, 60, 100}, std::vector<uint8_t>{0x83, 0x60, 0x80, 60, 0x00},
                      endOfTrack()})
        notes.insert(notes.end(), part.begin(), part.end());
    std::vector<uint8_t> expected = chunk("MThd", header);
    for (auto part : {chunk("MTrk", tempo), chunk("MTrk", notes)})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), expected);
}

TEST(ChordPatternExport, AFileThatDoesNotFitIsNoFile)
{
    ChordRig rig;
    keyEightExample(rig);
    std::vector<miditest::TestStep> steps;
    for (int i = 0; i < 100; ++i)
        steps.push_back({0.04f * i, 74, 100, 0.03f});
    rig.setPattern(1, miditest::chordPattern(steps, 4.0f));
    K7MidiFileWriter small(256);
    int length = -1;
    EXPECT_EQ(rig.chord().exportPatternMidi(1, small, length), nullptr);
    EXPECT_EQ(length, 0);
    // The module's own buffer holds it.
    EXPECT_NE(rig.chord().exportPatternMidi(1, length), nullptr);
}

TEST(ChordPatternExport, TheFileHoldsWhatPlaybackPlays)
{
    // Strums both ways, the bass, both arpeggio orders, pointer walks with
    // the notes at the pointer, every note: played for one pass of the loop,
    // and exported.
    ChordRig rig;
    rig.setEntry(CP::ChordModeParameter, 0, 3);
    rig.module().setParameter(CP::HumanizeDepth, 0.0f);
    rig.setEntry(CP::Sync, 3, 4);
    rig.setEntry(CP::ChordLayout, int(chord::Layout::Piano), 8);
    rig.module().setParameter(CP::Latch, 1.0f);
    const std::vector<miditest::TestStep> steps = {
        {0.0f, 3, 100, 0.2f, 1},  {0.25f, 10, 90},  {0.5f, 10, 80},     {0.75f, 12, 110}, {1.0f, 17, 100, 0.2f, 2},
        {1.25f, 8, 70},           {1.5f, 58, 100, 0.0f}, {1.52f, 62, 100}, {1.75f, 48, 100, 0.0f},
        {1.8f, 60, 95},           {2.0f, 74, 60, 0.5f}, {2.5f, 50, 100, 0.0f}, {2.55f, 66, 100},
    };
    rig.setPattern(0, miditest::chordPattern(steps, 3.0f));
    for (int key : {48, 52, 55, 58})
        rig.noteOn(key, 90);
    rig.run(3 * kBeat, 64);

    struct Played
    {
        int key;
        int velocity;
        double beats;
    };
    std::vector<Played> played;
    for (const NoteAt& n : rig.notes()) {
        if (n.on && n.frame < 3 * kBeat)
            played.push_back({n.key, n.velocity, double(n.frame) / kBeat});
    }
    ASSERT_GT(played.size(), 20u);

    int length = 0;
    const uint8_t* bytes = rig.chord().exportPatternMidi(0, length);
    ASSERT_NE(bytes, nullptr);
    MidiTrackReader reader(bytes, length);
    ASSERT_EQ(reader.trackCount(), 2);
    std::vector<Played> exported;
    for (int i = 0; i < reader.eventCount(1); ++i) {
        const MidiFileEvent& e = reader.events(1)[i];
        if ((e.status & 0xF0) == 0x90 && e.data2 > 0)
            exported.push_back({e.data1, e.data2, e.time});
    }
    ASSERT_EQ(exported.size(), played.size());
    for (std::size_t i = 0; i < played.size(); ++i) {
        EXPECT_EQ(exported[i].key, played[i].key) << i;
        EXPECT_EQ(exported[i].velocity, played[i].velocity) << i;
        // Frames against ticks: within a tick and a frame.
        EXPECT_NEAR(exported[i].beats, played[i].beats, 1.0 / 480 + 1.0 / kBeat) << i;
    }
}

TEST(ChordPatternExport, ImportExportImportGivesTheSamePattern)
{
    ChordRig rig;
    keyEightExample(rig);
    std::vector<uint8_t> track;
    event(track, 0, 0x90, 8, 100);
    event(track, 96, 0x80, 8, 0);
    event(track, 0, 0x90, 14, 90);
    event(track, 48, 0x80, 14, 0);
    const std::vector<uint8_t> bytes = file(track);
    ASSERT_TRUE(rig.module().setData(CP::ImportData, bytes.data(), int(bytes.size())));
    const std::vector<uint8_t> first = rowBytes(rig.module(), 0);
    int length = 0;
    ASSERT_NE(rig.chord().exportPatternMidi(0, length), nullptr);
    EXPECT_EQ(rowBytes(rig.module(), 0), first) << "the export changed the pattern";
    ASSERT_TRUE(rig.module().setData(CP::ImportData, bytes.data(), int(bytes.size())));
    EXPECT_EQ(rowBytes(rig.module(), 0), first);
    // And an exported file imports as a pattern of the notes it plays.
    const uint8_t* exported = rig.chord().exportPatternMidi(0, length);
    ASSERT_NE(exported, nullptr);
    const std::vector<uint8_t> copy(exported, exported + length);
    rig.setEntry(CP::ChordLayout, 0, 8);
    ASSERT_TRUE(rig.module().setData(CP::ImportData, copy.data(), int(copy.size())));
    const chord::ChordPattern p = rowOf(rig.module(), 0);
    ASSERT_GE(p.count, 2);
    EXPECT_EQ(p.steps[0].key, 60);
}

} // namespace chordpatternfiletest
