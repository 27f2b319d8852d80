// The chord processor played through a patch into a capture at 120 BPM and
// 44.1 kHz (22050 frames a beat): its keys, its messages, its patterns'
// timing to the frame (speed, sync, strums, the release grace, pattern
// switches, relocations), the corrections of sounding notes, its rows, and
// its hand-overs between the control and the audio thread.
#include "ChordTestRig.h"
#include "PauseGate.h"
#include "ProcessorTestSupport.h"

#include "K7DspTest/SineMeter.h"
#include "K7InstrumentsTest/TestSineSynth.h"

#include "chord/ChordSeqModels.h"

#include "K7Instance/K7Instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace chordprocessortest {

using miditest::ChordRig;
using miditest::HeldBlock;
using miditest::NoteAt;
using miditest::TestStep;
using CP = ChordProcessor;

constexpr int kBeat = 22050;

/// Detect, no humanising, sync off, the given layout: what most tests want.
void plain(ChordRig& rig, chord::Layout layout = chord::Layout::ThreeNote)
{
    rig.setEntry(CP::ChordModeParameter, 0, 3);
    rig.module().setParameter(CP::HumanizeDepth, 0.0f);
    rig.setEntry(CP::Sync, 3, 4);
    rig.setEntry(CP::ChordLayout, int(layout), 8);
}

std::string text(qvDSP& m, int id)
{
    int length = 0;
    const char* t = static_cast<const char*>(m.getData(id, length));
    return t && length > 0 ? std::string(t) : std::string();
}

std::vector<int32_t> words(qvDSP& m, uint32_t code, int count)
{
    int length = 0;
    const auto* w = static_cast<const int32_t*>(m.getData(int(code), length));
    if (!w || length < 4 * count)
        return {};
    return std::vector<int32_t>(w, w + count);
}

std::vector<int> noteOnKeys(const std::vector<NoteAt>& notes)
{
    std::vector<int> keys;
    for (const NoteAt& n : notes) {
        if (n.on)
            keys.push_back(n.key);
    }
    return keys;
}

int messagesOf(ChordRig& rig, const char* code)
{
    int n = 0;
    for (const auto& m : rig.instance().messages)
        n += m.code == qvFourCC(*reinterpret_cast<const char(*)[5]>(code));
    return n;
}

// ---------------------------------------------------------------------------
// Keys

TEST(ChordProcessor, KeyRangesAndChannels)
{
    ChordRig rig;
    plain(rig);
    // Below the pattern keys: swallowed.
    EXPECT_TRUE(rig.noteOn(35));
    rig.process(256);
    EXPECT_TRUE(rig.capture().events().empty());
    EXPECT_FALSE(rig.chord().playing());
    // The top pattern key selects the twelfth pattern.
    rig.noteOn(47);
    EXPECT_EQ(rig.chord().currentPattern(), 11);
    EXPECT_EQ(text(rig.module(), CP::PatternNameData), "Pattern 12");
    rig.noteOn(45);
    EXPECT_EQ(text(rig.module(), CP::PatternNameData), "Pattern 10");
    EXPECT_EQ(words(rig.module(), qvFourCC("patt"), 1), (std::vector<int32_t>{9}));
    rig.noteOff(47);
    rig.noteOff(45);
    rig.capture().clear();
    // A note on the second channel passes untouched (a part above may send
    // one; the patch puts its input on the first channel).
    const uint8_t second[32] = {0x91, 60, 100};
    EXPECT_TRUE(rig.module().receiveMidi(second));
    ASSERT_EQ(rig.capture().events().size(), 1u);
    EXPECT_EQ(std::memcmp(rig.capture().events()[0].bytes, second, 3), 0);

    // Switched off, everything passes and nothing is recognised.
    ChordRig off;
    plain(off);
    off.module().setParameter(CP::Active, 0.0f);
    off.noteOn(64);
    off.run(4096, 256);
    ASSERT_EQ(off.notes().size(), 1u);
    EXPECT_EQ(off.notes()[0], (NoteAt{true, 64, 0, 100}));
    EXPECT_FALSE(off.chord().playing());
    EXPECT_EQ(off.chord().chordNoteCount(), 0);
}

TEST(ChordProcessor, ScaleComesInAsParameterChangesAndGoesOutOnlyWhenSetHere)
{
    ChordRig rig;
    // (The patch set every parameter when it made the part: the module told
    // its scale then.)
    rig.instance().messages.clear();
    const int32_t minorD[2] = {1, 14};
    ASSERT_TRUE(rig.module().setData(int(qvFourCC("scal")), minorD, 8));
    EXPECT_EQ(rig.module().getParameter(CP::Scale), 1.0f);
    EXPECT_FLOAT_EQ(rig.module().getParameter(CP::Root), 2.0f / 11.0f);
    EXPECT_EQ(messagesOf(rig, "scal"), 0) << "a received scale is not sent back";
    // The patch records it like any parameter change of its part.
    EXPECT_FLOAT_EQ(rig.patch().partParameter(0, CP::Root), 2.0f / 11.0f);

    rig.module().setParameter(CP::Root, 4.0f / 11.0f);
    ASSERT_EQ(messagesOf(rig, "scal"), 1);
    const auto& sent = rig.instance().messages.back();
    int32_t scale[2];
    ASSERT_EQ(sent.length, 8);
    std::memcpy(scale, sent.data, 8);
    EXPECT_EQ(scale[0], 1);
    EXPECT_EQ(scale[1], 4);

    // Other lengths are ignored.
    EXPECT_FALSE(rig.module().setData(int(qvFourCC("scal")), minorD, 7));
    EXPECT_FLOAT_EQ(rig.module().getParameter(CP::Root), 4.0f / 11.0f);
}

TEST(ChordProcessor, TwoChordProcessorsOfOneInstanceShareTheScale)
{
    // The instance hands a module's "scal" to every part of its patches,
    // the sender's own included: the other one follows, and nothing echoes.
    miditest::registerTestModules();
    qvStreamInfo info;
    info.setBlockSize(256);
    K7Instance instance(nullptr, &info);
    instance.prepare(&info);
    const std::string doc = "<K7Patch Version=\"1.0\">" + miditest::partDocument("ChordProcessor") + "</K7Patch>";
    K7Patch* a = instance.createPatch(doc.c_str(), int(doc.size()));
    K7Patch* b = instance.createPatch(doc.c_str(), int(doc.size()));
    ASSERT_TRUE(a && b);
    instance.setPatchAt(0, a, K7SlotMixer::Fresh, K7Removal::Now);
    instance.setPatchAt(1, b, K7SlotMixer::Fresh, K7Removal::Now);
    std::vector<float> device[2] = {std::vector<float>(256), std::vector<float>(256)};
    float* pointers[2] = {device[0].data(), device[1].data()};
    unsigned flags = 0;
    instance.process(pointers, pointers, 256, &flags, 0);

    a->setPartParameterAt(0, CP::Scale, 0.0f);
    a->setPartParameterAt(0, CP::Root, 7.0f / 11.0f);
    EXPECT_EQ(b->partModule(0)->getParameter(CP::Scale), 0.0f);
    EXPECT_FLOAT_EQ(b->partModule(0)->getParameter(CP::Root), 7.0f / 11.0f);
    EXPECT_FLOAT_EQ(b->partParameter(0, CP::Root), 7.0f / 11.0f);
    EXPECT_FLOAT_EQ(a->partModule(0)->getParameter(CP::Root), 7.0f / 11.0f);
}

TEST(ChordProcessor, ItsOwnPlayComingBackThroughTheInstanceAuditionsNothing)
{
    // The instance hands "play" to every part of its patches, the sender's
    // own included: the "play" 0 of a stop must not start an audition.
    miditest::registerTestModules();
    qvStreamInfo info;
    info.setBlockSize(256);
    K7Instance instance(nullptr, &info);
    instance.prepare(&info);
    const std::string doc = "<K7Patch Version=\"1.0\">" + miditest::partDocument("ChordProcessor") + "</K7Patch>";
    K7Patch* patch = instance.createPatch(doc.c_str(), int(doc.size()));
    ASSERT_TRUE(patch);
    instance.setPatchAt(0, patch, K7SlotMixer::Fresh, K7Removal::Now);
    std::vector<float> device[2] = {std::vector<float>(256), std::vector<float>(256)};
    float* pointers[2] = {device[0].data(), device[1].data()};
    const auto process = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            unsigned flags = 0;
            instance.process(pointers, pointers, 256, &flags, 0);
            info.advance(256);
        }
    };
    const auto keys = [&](uint8_t status) {
        for (int key : {48, 52, 55}) {
            const uint8_t event[3] = {status, uint8_t(key), 100};
            instance.receiveMidi(event);
        }
    };
    process(1);
    auto& chord = *dynamic_cast<ChordProcessor*>(patch->partModule(0));
    chord.setParameter(CP::ChordModeParameter, 0.0f);
    const auto image = miditest::patternImage(miditest::chordPattern({{0.0f, 8}, {0.5f, 8}}, 1.0f));
    ASSERT_TRUE(chord.setData(CP::FirstPatternRow, image.data(), int(image.size())));
    keys(0x90);
    process(40);
    ASSERT_TRUE(chord.playing());
    keys(0x80);
    process(40);
    EXPECT_FALSE(chord.playing());
    // A "play" from elsewhere still auditions the pattern.
    const uint8_t play = 1;
    instance.setData(int(qvFourCC("play")), &play, 1);
    process(1);
    EXPECT_TRUE(chord.playing());
}

TEST(ChordProcessor, TheBurstSpreadIsEachModulesOwn)
{
    ChordRig a;
    ChordRig b;
    a.noteOn(60);
    a.process(441);
    a.noteOn(64);
    a.process(64);
    b.noteOn(60);
    b.process(64);
    int length = 0;
    const char* answer = static_cast<const char*>(a.module().getData(CP::BurstData, length));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(length, 64);
    EXPECT_STREQ(answer, "10 ms");
    EXPECT_EQ(text(b.module(), CP::BurstData), "0 ms");
    EXPECT_STREQ(answer, "10 ms") << "another module's answer wrote over this one's";
}

TEST(ChordProcessor, TheChordNameFollowsTheChordAtIdle)
{
    ChordRig rig;
    plain(rig);
    EXPECT_EQ(text(rig.module(), CP::ChordNameData), "C");
    for (int key : {49, 52, 56, 59})
        rig.noteOn(key);
    rig.process(256);
    EXPECT_EQ(rig.chord().chord(), (chord::Chord{chord::Minor7, 1}));
    rig.module().idle();
    EXPECT_EQ(text(rig.module(), CP::ChordNameData), "C#min7");
}

TEST(ChordProcessor, BurstsOfKeysTeachTheWaitBeforeAChordIsBuilt)
{
    // Three keys pressed over `spread` frames make a burst; the next key
    // after 5000 frames begins another, and the finished burst's spread
    // (at most 1200) joins the two zeros the ring starts with.
    struct Case
    {
        const char* what;
        int mode;
        int correct;
        int spread;
        int stopped;
        int playing;
    };
    const Case cases[] = {
        {"kept", 0, 0, 300, 100, 0},
        {"choked", 0, 1, 300, 100, 400},
        {"retuned", 0, 2, 300, 0, 100},
        {"choked, a slow burst", 0, 1, 3000, 400, 1600},
        {"create waits for nothing", 1, 1, 300, 0, 0},
    };
    for (const Case& c : cases) {
        ChordRig rig;
        plain(rig);
        rig.setEntry(CP::ChordModeParameter, c.mode, 3);
        rig.setEntry(CP::CorrectMode, c.correct, 3);
        rig.setPattern(0, miditest::chordPattern({{0.0f, 8, 100, 0.1f}}, 1.0f));
        rig.noteOn(48);
        rig.run(c.spread / 2, 64);
        rig.noteOn(52);
        rig.run(c.spread - c.spread / 2, 64);
        rig.noteOn(55);
        rig.run(6000, 256);
        for (int key : {48, 52, 55})
            rig.noteOff(key);
        rig.run(256, 256);
        rig.noteOn(50);
        EXPECT_EQ(rig.chord().stoppedWait(), c.stopped) << c.what;
        EXPECT_EQ(rig.chord().playingWait(), c.playing) << c.what;
        rig.noteOff(50);
        rig.run(1024, 256);
        // The next chord, stopped, is built after the stopped wait: the
        // pattern starts then.
        rig.capture().clear();
        const int64_t pressed = rig.now();
        rig.noteOn(53);
        rig.run(4096, 64);
        ASSERT_FALSE(rig.notes().empty()) << c.what;
        EXPECT_EQ(rig.notes()[0].frame - pressed, c.stopped) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Playing patterns

TEST(ChordProcessor, StepsPlayTheChordToTheFrameAtTheSpeedsFactor)
{
    struct Case
    {
        const char* speed;
        int entry;
        int64_t second;
    };
    // A step at pattern time 1.0: one beat on at 1/4, two at 1/8.
    const Case cases[] = {{"1/4", 2, kBeat}, {"1/8", 3, 2 * kBeat}, {"1/2", 1, kBeat / 2}};
    for (const Case& c : cases) {
        ChordRig rig;
        plain(rig);
        rig.setEntry(CP::Speed, c.entry, 5);
        rig.setPattern(0, miditest::chordPattern({{0.0f, 8, 90}, {1.0f, 8, 90}}, 4.0f));
        for (int key : {48, 52, 55})
            rig.noteOn(key, 90);
        rig.run(3 * kBeat, 256);
        std::vector<int64_t> starts;
        for (const NoteAt& n : rig.notes()) {
            if (n.on) {
                EXPECT_EQ(n.key, 36 + 24) << c.speed;
                EXPECT_EQ(n.velocity, 90) << c.speed;
                starts.push_back(n.frame);
            }
        }
        ASSERT_GE(starts.size(), 2u) << c.speed;
        EXPECT_EQ(starts[0], 0) << c.speed;
        EXPECT_EQ(starts[1], c.second) << c.speed;
    }
}

TEST(ChordProcessor, SyncBarJustBeforeABarLineStartsAtOnce)
{
    // A two-beat loop in a four-beat bar; the host 0.01 beat before a bar
    // line: the pattern starts at -0.01, its first step 220 frames on.
    ChordRig rig;
    plain(rig);
    rig.setEntry(CP::Sync, 0, 4);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 8}, {1.0f, 8}}, 2.0f));
    rig.info().setPosition(3.99);
    for (int key : {48, 52, 55})
        rig.noteOn(key);
    rig.run(kBeat + 1024, 256);
    const std::vector<int> keys = noteOnKeys(rig.notes());
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(rig.notes()[0].frame, 220);
    std::vector<int64_t> starts;
    for (const NoteAt& n : rig.notes())
        if (n.on)
            starts.push_back(n.frame);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[1], 220 + kBeat);
}

TEST(ChordProcessor, EachSyncModeStartsThePatternOnItsGrid)
{
    // Steps on each beat of a four-beat loop, each playing another note of
    // three-note C major (60, 79, 88 as played); the host 5.99 beats in.
    struct Case
    {
        const char* what;
        int sync;
        int speed;
        int key;
        int64_t frame;
    };
    const Case cases[] = {
        {"bar: the step at 2, 0.01 beat on", 0, 2, 88, 220},
        {"beat: within the bar, the step at 2", 1, 2, 88, 220},
        {"1/16: just before a beat, the pattern's start", 2, 2, 60, 220},
        {"off: the pattern's start at once", 3, 2, 60, 0},
        {"bar at 1/8: the step at 3 (6 host beats)", 0, 3, 60, 220},
    };
    for (const Case& c : cases) {
        ChordRig rig;
        plain(rig);
        rig.setEntry(CP::Sync, c.sync, 4);
        rig.setEntry(CP::Speed, c.speed, 5);
        rig.setPattern(0, miditest::chordPattern({{0.0f, 84}, {1.0f, 85}, {2.0f, 86}, {3.0f, 84}}, 4.0f));
        rig.info().setPosition(5.99);
        for (int key : {48, 52, 55})
            rig.noteOn(key);
        rig.run(2048, 256);
        ASSERT_FALSE(rig.notes().empty()) << c.what;
        EXPECT_EQ(rig.notes()[0], (NoteAt{true, c.key, c.frame, 111})) << c.what;
        // One step planned ahead: the sounding step's end, the next start
        // and its end, nothing more.
        EXPECT_LE(rig.chord().queuedCount(), 3) << c.what;
    }
}

TEST(ChordProcessor, GrooveAndHumanisingMoveTheSteps)
{
    struct Case
    {
        const char* what;
        int groove;
        float depth;
        std::vector<int64_t> frames;
    };
    // Steps at 0 and 1/4 beat (5512.5 frames).
    const Case cases[] = {
        {"master: no shared groove in this patch", 0, 1.0f, {0, 5512}},
        {"1/16 swing: the off-beat a third of a sixteenth late", 2, 1.0f, {0, 7349}},
        {"laid back", 5, 1.0f, {1764, 6835}},
        {"laid back at half depth", 5, 0.5f, {882, 6174}},
        {"ahead", 6, 1.0f, {1764}},
    };
    for (const Case& c : cases) {
        ChordRig rig;
        plain(rig);
        rig.setEntry(CP::GrooveMode, c.groove, 8);
        rig.module().setParameter(CP::GrooveDepth, c.depth);
        rig.setPattern(0, miditest::chordPattern({{0.0f, 8, 100, 0.1f}, {0.25f, 8, 100, 0.1f}}, 4.0f));
        for (int key : {48, 52, 55})
            rig.noteOn(key);
        rig.run(8192, 256);
        std::vector<int64_t> starts;
        for (const NoteAt& n : rig.notes())
            if (n.on)
                starts.push_back(n.frame);
        starts.resize(std::min(starts.size(), c.frames.size()));
        EXPECT_EQ(starts, c.frames) << c.what;
    }
    // Timing humanising: each step up to a tenth of a beat late, never early.
    ChordRig rig;
    plain(rig);
    rig.setEntry(CP::HumanizeMode, 1, 3);
    rig.module().setParameter(CP::HumanizeDepth, 1.0f);
    std::vector<TestStep> steps;
    for (int i = 0; i < 16; ++i)
        steps.push_back({0.25f * i, 8, 90, 0.1f});
    rig.setPattern(0, miditest::chordPattern(steps, 4.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key, 90);
    rig.run(4 * kBeat, 256);
    int late = 0;
    int i = 0;
    for (const NoteAt& n : rig.notes()) {
        if (!n.on)
            continue;
        const int64_t nominal = int64_t(0.25 * i++ * kBeat);
        EXPECT_GE(n.frame, nominal);
        EXPECT_LE(n.frame, nominal + kBeat / 10 + 1);
        late += n.frame > nominal;
        EXPECT_EQ(n.velocity, 90) << "timing only";
    }
    EXPECT_EQ(i, 16);
    EXPECT_GT(late, 8);
}

TEST(ChordProcessor, WhatItAnswersWhilePlaying)
{
    ChordRig rig;
    plain(rig);
    int length = 0;
    const auto* info = static_cast<const int32_t*>(rig.module().getData(int(qvFourCC("CADi")), length));
    ASSERT_EQ(length, 20);
    EXPECT_EQ(std::vector<int32_t>(info, info + 5), (std::vector<int32_t>{0, 1, 2, 1, 4}));
    EXPECT_EQ(rig.module().getData(int(qvFourCC("curp")), length), nullptr);
    EXPECT_EQ(rig.module().getData(int(qvFourCC("lpfr")), length), nullptr);
    EXPECT_EQ(rig.module().getData(CP::PositionData, length), nullptr);
    EXPECT_EQ(rig.module().getData(CP::PatternModelData, length), &rig.chord().patternModel());
    EXPECT_EQ(rig.module().getData(CP::PatternSetModelData, length), &rig.chord().patternSetModel());

    rig.setPattern(0, miditest::chordPattern({{0.0f, 8}, {2.0f, 8}}, 4.0f));
    for (int key : {50, 53, 57})
        rig.noteOn(key);
    rig.run(kBeat, 256);
    const auto floatOf = [&](uint32_t code) {
        int n = 0;
        const void* v = rig.module().getData(int(code), n);
        float f = -1.0f;
        if (v && n == 4)
            std::memcpy(&f, v, 4);
        return f;
    };
    EXPECT_FLOAT_EQ(floatOf(qvFourCC("curp")), 1.0f);
    EXPECT_FLOAT_EQ(floatOf(uint32_t(CP::PositionData)), 1.0f);
    EXPECT_EQ(words(rig.module(), qvFourCC("lpfr"), 1), (std::vector<int32_t>{3 * kBeat}));
    const auto* cads = static_cast<const uint8_t*>(rig.module().getData(int(qvFourCC("CADs")), length));
    ASSERT_EQ(length, 8);
    float root = 0.0f;
    int32_t type = 0;
    std::memcpy(&root, cads, 4);
    std::memcpy(&type, cads + 4, 4);
    EXPECT_EQ(root, 3.0f) << "D, counted from 1";
    EXPECT_EQ(type, chord::Minor + 1);

    // The 64-byte block: whole or not at all.
    const std::vector<uint8_t> block(64, 7);
    EXPECT_FALSE(rig.module().setData(CP::BlockData, block.data(), 63));
    EXPECT_TRUE(rig.module().setData(CP::BlockData, block.data(), 64));
}

TEST(ChordProcessor, AnEvenStrumSpacesItsNotesByTheChordTime)
{
    // C7 on brass: four notes, strummed upward at 0.002 s (0.01 s on the
    // dial), 88.2 frames apart.
    ChordRig rig;
    plain(rig, chord::Layout::Brass);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 14, 100, 0.5f, 1}}, 4.0f));
    for (int key : {48, 52, 55, 58})
        rig.noteOn(key, 90);
    rig.run(2048, 64);
    const std::vector<NoteAt> expected = {
        {true, 43 + 24, 0, 100}, {true, 46 + 24, 88, 100}, {true, 48 + 24, 176, 100}, {true, 52 + 24, 264, 100}};
    EXPECT_EQ(rig.notes(), expected);
    // Its end releases them all.
    rig.run(kBeat / 2, 256);
    int offs = 0;
    for (const NoteAt& n : rig.notes(2048)) {
        EXPECT_FALSE(n.on);
        EXPECT_EQ(n.frame, kBeat / 2);
        ++offs;
    }
    EXPECT_EQ(offs, 4);
}

TEST(ChordProcessor, StepsStopAHundredFramesAfterTheKeysAreLetGo)
{
    // Steps every 1/16 (5512.5 frames); the keys go up 50 frames before the
    // second: it still sounds, and the stop comes at the end of the block in
    // which the grace ran out.
    ChordRig rig;
    plain(rig);
    std::vector<TestStep> steps;
    for (int i = 0; i < 16; ++i)
        steps.push_back({0.25f * i, 8, 100, 0.1f});
    rig.setPattern(0, miditest::chordPattern(steps, 4.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key);
    rig.run(5462, 1024);
    for (int key : {48, 52, 55})
        rig.noteOff(key);
    rig.run(3 * 64, 64);
    // Played at 100 on steps of 100: 100 x 100 / 90.
    EXPECT_EQ(rig.notes(5462).front(), (NoteAt{true, 60, 5512, 111}));
    EXPECT_EQ(rig.allNotesOff(), (std::vector<int64_t>{5462 + 128}));
    EXPECT_FALSE(rig.chord().playing());
    rig.run(2 * kBeat, 256);
    EXPECT_TRUE(noteOnKeys(rig.notes(5462 + 128)).empty());
    ASSERT_FALSE(rig.instance().messages.empty());
    EXPECT_EQ(rig.instance().messages.back().code, qvFourCC("play"));
    EXPECT_EQ(rig.instance().messages.back().data[0], 0);

    // With Latch the steps go on; Latch off with no key held stops at once.
    ChordRig latched;
    plain(latched);
    latched.setPattern(0, miditest::chordPattern(steps, 4.0f));
    latched.module().setParameter(CP::Latch, 1.0f);
    for (int key : {48, 52, 55})
        latched.noteOn(key);
    latched.run(5462, 1024);
    for (int key : {48, 52, 55})
        latched.noteOff(key);
    latched.run(2 * kBeat, 256);
    EXPECT_TRUE(latched.chord().playing());
    EXPECT_GE(noteOnKeys(latched.notes(5462)).size(), 7u);
    latched.module().setParameter(CP::Latch, 0.0f);
    const int64_t at = latched.now();
    latched.process(64);
    EXPECT_FALSE(latched.chord().playing());
    EXPECT_EQ(latched.allNotesOff(), (std::vector<int64_t>{at}));
}

TEST(ChordProcessor, PlayAuditionsTheCurrentPatternUntilStop)
{
    ChordRig rig;
    plain(rig);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 8}, {0.5f, 8}}, 1.0f));
    rig.process(64);
    ASSERT_TRUE(rig.module().setData(int(qvFourCC("play")), nullptr, 0));
    EXPECT_FALSE(rig.chord().playing()) << "a request for the next block";
    rig.process(64);
    EXPECT_TRUE(rig.chord().playing());
    rig.run(kBeat - 256, 256);
    EXPECT_EQ(noteOnKeys(rig.notes()), (std::vector<int>{60, 60}));
    EXPECT_EQ(words(rig.module(), qvFourCC("tran"), 7), (std::vector<int32_t>{0, 1, 0, 1, 0, 0, 0}));

    ASSERT_TRUE(rig.module().setData(CP::AuditionStopData, nullptr, 0));
    rig.process(64);
    EXPECT_FALSE(rig.chord().playing());
    EXPECT_EQ(words(rig.module(), qvFourCC("tran"), 7), (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0}));
    const auto& messages = rig.instance().messages;
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[messages.size() - 2].code, qvFourCC("play"));
    EXPECT_EQ(messages[messages.size() - 2].data[0], 1);
    EXPECT_EQ(messages.back().data[0], 0);
}

TEST(ChordProcessor, APatternKeyWhilePlayingSwitchesAtThatPatternsNextStep)
{
    ChordRig rig;
    plain(rig);
    rig.module().setParameter(CP::Latch, 1.0f);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 8}, {1.0f, 8}, {2.0f, 8}, {3.0f, 8}}, 4.0f));
    rig.setPattern(1, miditest::chordPattern({{0.5f, 84}}, 4.0f));
    rig.setPattern(2, miditest::chordPattern({{0.75f, 85}}, 4.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key);
    rig.run(kBeat / 4, 64);
    // Pattern 2's step lies at 0.5: a quarter beat on.
    rig.noteOn(37);
    rig.process(64);
    EXPECT_EQ(rig.chord().currentPattern(), 0);
    // Pattern 3's, pressed before then, replaces the switch: at 0.75.
    rig.noteOn(38);
    rig.run(kBeat / 4, 64);
    EXPECT_EQ(rig.chord().currentPattern(), 0);
    rig.run(kBeat / 4, 64);
    EXPECT_EQ(rig.chord().currentPattern(), 2);
    rig.run(kBeat, 64);
    // Pattern 3 plays its step (the second note of C-E-G, 55 + 24) at 0.75.
    bool played = false;
    for (const NoteAt& n : rig.notes()) {
        if (n.on && n.key == 55 + 24) {
            EXPECT_EQ(n.frame, 3 * kBeat / 4);
            played = true;
        }
        EXPECT_FALSE(n.on && n.key == 36 + 24 && n.frame > 0) << "pattern 1 plays no more";
    }
    EXPECT_TRUE(played);
}

TEST(ChordProcessor, ARelocationAfterTheStartPutsTheStepsBackOnTheBarGrid)
{
    // As the host does it: the module starts, the host relocates once (the
    // module ignores that one: it started there itself), later the host
    // jumps, and the next step lands where the bar grid puts it.
    ChordRig rig;
    plain(rig);
    rig.setEntry(CP::Sync, 0, 4);
    rig.module().setParameter(CP::Latch, 1.0f);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 8}, {1.0f, 8}, {2.0f, 8}, {3.0f, 8}}, 4.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key);
    rig.process(256);
    rig.patch().streamInfoChanged(8, 0.0);
    rig.run(kBeat, 256);
    EXPECT_EQ(noteOnKeys(rig.notes()).size(), 2u) << "the relocation after the start is ignored";

    const int64_t jump = rig.now();
    rig.info().setPosition(10.3);
    rig.patch().streamInfoChanged(8, 10.3 - rig.info().getPosition());
    rig.run(kBeat, 256);
    std::vector<int64_t> starts;
    for (const NoteAt& n : rig.notes(jump))
        if (n.on)
            starts.push_back(n.frame - jump);
    // 10.3 is 2.3 into the bar: the step at 3.0 comes 0.7 beat on.
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0], int64_t(0.7 * kBeat + 1e-6));
}

TEST(ChordProcessor, ANewChordCorrectsTheNotesSoundingOnItsVoices)
{
    struct Case
    {
        const char* mode;
        int entry;
        uint8_t kind;
    };
    const Case cases[] = {{"Retuned", 2, 0x20}, {"Choked", 1, 0x80}, {"Kept", 0, 0}};
    for (const Case& c : cases) {
        // Wide: C major's fourth voice is 60, D major's 62. A long step
        // plays the fourth note.
        ChordRig rig;
        plain(rig, chord::Layout::Wide);
        rig.setEntry(CP::CorrectMode, c.entry, 3);
        rig.module().setParameter(CP::Latch, 1.0f);
        rig.setPattern(0, miditest::chordPattern({{0.0f, 87, 100, 3.5f}}, 4.0f));
        for (int key : {48, 52, 55})
            rig.noteOn(key);
        rig.run(2048, 256);
        ASSERT_EQ(noteOnKeys(rig.notes()), (std::vector<int>{60 + 24})) << c.mode;
        rig.capture().clear();
        for (int key : {48, 52, 55})
            rig.noteOff(key);
        rig.noteOn(50);
        EXPECT_EQ(rig.chord().chord(), (chord::Chord{chord::Major, 2})) << c.mode;
        const auto& events = rig.capture().events();
        if (c.kind == 0) {
            EXPECT_TRUE(events.empty()) << c.mode;
            continue;
        }
        ASSERT_FALSE(events.empty()) << c.mode;
        const miditest::Captured& e = events.front();
        EXPECT_EQ(e.bytes[0], c.kind) << c.mode;
        EXPECT_EQ(e.bytes[1], 60 + 24) << c.mode;
        if (c.kind == 0x20) {
            float semitones = 0.0f;
            std::memcpy(&semitones, e.bytes + 4, 4);
            EXPECT_EQ(semitones, 2.0f);
        }
    }
}

TEST(ChordProcessor, StepKeysBeyondTheTableAndEmptyChordsPlayNothing)
{
    ChordRig rig;
    plain(rig);
    rig.module().setParameter(CP::Latch, 1.0f);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 200}, {0.25f, 127}, {0.5f, 8}}, 1.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key);
    rig.run(kBeat - 256, 256);
    EXPECT_EQ(noteOnKeys(rig.notes()), (std::vector<int>{60}));
}

TEST(ChordProcessor, NotesEndOnTheKeysTheyWereSentWith)
{
    // A long step sounds while the transposition goes an octave up: its end
    // still reaches the key it started on.
    ChordRig rig;
    plain(rig);
    rig.module().setParameter(CP::Latch, 1.0f);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 8, 100, 1.0f}, {2.0f, 8, 100, 1.0f}}, 4.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key);
    rig.run(kBeat / 2, 256);
    rig.setEntry(CP::Transpose, 2, 5);
    rig.run(3 * kBeat, 256);
    const std::vector<NoteAt> notes = rig.notes();
    ASSERT_GE(notes.size(), 4u);
    EXPECT_EQ(notes[0], (NoteAt{true, 60, 0, 111}));
    EXPECT_EQ(notes[1], (NoteAt{false, 60, kBeat, 0}));
    EXPECT_EQ(notes[2], (NoteAt{true, 72, 2 * kBeat, 111}));

    // Chord notes that would go past the top key are not sent: the wide
    // layout's 84 three octaves up.
    ChordRig high;
    plain(high, chord::Layout::Wide);
    high.setEntry(CP::Transpose, 4, 5);
    high.setPattern(0, miditest::chordPattern({{0.0f, 74, 100, 0.5f}}, 4.0f));
    for (int key : {48, 52, 55})
        high.noteOn(key);
    high.run(2048, 256);
    const std::vector<int> keys = noteOnKeys(high.notes());
    EXPECT_EQ(keys, (std::vector<int>{96, 103, 112, 120, 127}));
}

TEST(ChordProcessor, AStrumEndsWithItsStepEvenBeforeItsSecondNote)
{
    // A slow strum (0.2 s between notes) on a step of 0.005 beat: the step's
    // end comes first, and the notes still waiting never sound.
    ChordRig rig;
    plain(rig);
    rig.module().setParameter(CP::ChordTime, 1.0f);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 14, 100, 0.005f, 1}}, 4.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key);
    rig.run(kBeat, 256);
    EXPECT_EQ(rig.notes(), (std::vector<NoteAt>{{true, 60, 0, 111}, {false, 60, 110, 0}}));
}

// ---------------------------------------------------------------------------
// Rows

// ---------------------------------------------------------------------------
// Manual mode: the chord itself, no pattern

/// Create mode in the Octaves layout (root + 36, 48, 60), no humanising,
/// in Manual mode; a pattern that would play a step at once is loaded.
void manual(ChordRig& rig)
{
    rig.setEntry(CP::ChordModeParameter, 1, 3);
    rig.module().setParameter(CP::HumanizeDepth, 0.0f);
    rig.setEntry(CP::Sync, 3, 4);
    rig.setEntry(CP::ChordLayout, int(chord::Layout::Octaves), 8);
    rig.setEntry(CP::Mode, int(CP::PlayingMode::Manual), 2);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 8, 90}, {0.5f, 8, 90}}, 1.0f));
}

TEST(ChordProcessor, InManualModeTheChordItselfSoundsWhileItsKeysAreHeld)
{
    ChordRig rig;
    manual(rig);
    rig.noteOn(48, 90);
    rig.run(2048, 256);
    // Another key makes another chord: the first ends as the second sounds.
    rig.noteOn(50, 80);
    rig.run(2048, 256);
    // A key still held keeps it.
    rig.noteOff(48);
    rig.run(2048, 256);
    rig.noteOff(50);
    rig.run(2048, 256);
    const std::vector<NoteAt> expected = {
        {true, 36, 0, 90},     {true, 48, 0, 90},     {true, 60, 0, 90},
        {false, 36, 2048, 0},  {false, 48, 2048, 0},  {false, 60, 2048, 0},
        {true, 38, 2048, 90},  {true, 50, 2048, 90},  {true, 62, 2048, 90},
        {false, 38, 6144, 0},  {false, 50, 6144, 0},  {false, 62, 6144, 0},
    };
    EXPECT_EQ(rig.notes(), expected);
    EXPECT_FALSE(rig.chord().playing()) << "no pattern plays";
    EXPECT_EQ(messagesOf(rig, "play"), 0);
}

TEST(ChordProcessor, SwitchingThePlayingModeEndsWhatTheOtherModeSounds)
{
    // From the patterns to Manual: the pattern stops.
    ChordRig patterns;
    plain(patterns);
    patterns.setPattern(0, miditest::chordPattern({{0.0f, 8, 90}, {0.5f, 8, 90}}, 1.0f));
    for (int key : {48, 52, 55})
        patterns.noteOn(key);
    patterns.run(4096, 256);
    ASSERT_TRUE(patterns.chord().playing());
    patterns.setEntry(CP::Mode, int(CP::PlayingMode::Manual), 2);
    patterns.process(64);
    EXPECT_FALSE(patterns.chord().playing());
    EXPECT_EQ(patterns.allNotesOff(), (std::vector<int64_t>{4096}));

    // From Manual to the patterns: the chord's own notes end.
    ChordRig direct;
    manual(direct);
    direct.noteOn(48);
    direct.run(1024, 256);
    direct.setEntry(CP::Mode, int(CP::PlayingMode::Arpeggio), 2);
    direct.process(64);
    const std::vector<NoteAt> ended = {{false, 36, 1024, 0}, {false, 48, 1024, 0}, {false, 60, 1024, 0}};
    EXPECT_EQ(direct.notes(1024), ended);
}

/// The patch's left output over `frames` frames in blocks of `block`.
std::vector<float> renderLeft(ChordRig& rig, int frames, int block)
{
    std::vector<float> out;
    for (int done = 0; done < frames; done += block) {
        const int n = std::min(block, frames - done);
        rig.process(n);
        out.insert(out.end(), rig.output(0).begin(), rig.output(0).begin() + n);
    }
    return out;
}

TEST(ChordProcessor, AManualChordSoundsAtItsPitchesThroughAnInstrument)
{
    k7instrumenttest::registerTestInstruments();
    ChordRig rig(1024, miditest::RigVoices::Pool);
    proctest::nestMore(rig, {"TestSineSynth"});
    manual(rig);
    const auto level = [](const std::vector<float>& x, double hz) {
        const int n = 16384;
        return k7dsptest::sineAmplitude(x.data() + int(x.size()) - n, n, hz / 44100.0);
    };
    // C2, C3, C4; then G1, G2, G3: the voicing the first chord left as
    // its reference draws the second an octave down, nearer to it.
    const double c[3] = {65.406, 130.813, 261.626};
    const double g[3] = {48.999, 97.999, 195.998};
    rig.noteOn(48);
    const std::vector<float> first = renderLeft(rig, 22050, 256);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(level(first, c[i]), 0.02) << c[i];
        EXPECT_LT(level(first, g[i]), 0.1 * level(first, c[i])) << g[i];
    }
    rig.noteOn(55);
    const std::vector<float> second = renderLeft(rig, 22050, 256);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(level(second, g[i]), 0.02) << g[i];
        EXPECT_LT(level(second, c[i]), 0.1 * level(second, g[i])) << c[i];
    }
    rig.noteOff(48);
    rig.noteOff(55);
    const std::vector<float> after = renderLeft(rig, 44100, 256);
    float loudest = 0.0f;
    for (std::size_t i = after.size() - 4410; i < after.size(); ++i)
        loudest = std::max(loudest, std::fabs(after[i]));
    EXPECT_LT(loudest, 1e-3f) << "nothing sounds on once the keys are up";
}

TEST(ChordProcessorRows, BadImagesAreRefusedAndTheOldPatternKept)
{
    ChordRig rig;
    const chord::ChordPattern good = miditest::chordPattern({{0.0f, 8}, {1.0f, 14}}, 2.0f);
    rig.setPattern(3, good);
    const int row = CP::FirstPatternRow + 3;
    int length = 0;
    const auto* kept = static_cast<const uint8_t*>(rig.module().getData(row, length));
    const std::vector<uint8_t> before(kept, kept + length);

    const auto edited = [&](auto change) {
        chord::ChordPattern p = good;
        change(p);
        std::vector<uint8_t> image(sizeof p);
        std::memcpy(image.data(), &p, sizeof p);
        image.resize(std::size_t(std::clamp(p.imageBytes(), 12, int(sizeof p))));
        return image;
    };
    struct Case
    {
        const char* what;
        std::vector<uint8_t> image;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"twenty bytes", std::vector<uint8_t>(before.begin(), before.begin() + 20)},
        {"one step short", std::vector<uint8_t>(before.begin(), before.end() - 12)},
        {"count 513", edited([](chord::ChordPattern& p) { p.count = 513; })},
        {"negative count", edited([](chord::ChordPattern& p) { p.count = -1; })},
        {"a time that is not a number", edited([](chord::ChordPattern& p) { p.steps[1].time = std::nanf(""); })},
        {"times out of order", edited([](chord::ChordPattern& p) { p.steps[2].time = 0.1f; })},
        {"a loop that ends before it starts", edited([](chord::ChordPattern& p) { p.loopStart = 3.0f; })},
        {"an endless loop", edited([](chord::ChordPattern& p) { p.loopEnd = INFINITY; })},
        {"a negative time", edited([](chord::ChordPattern& p) { p.steps[0].time = -1.0f; })},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(rig.module().setData(row, c.image.empty() ? nullptr : c.image.data(), int(c.image.size())))
            << c.what;
        const auto* now = static_cast<const uint8_t*>(rig.module().getData(row, length));
        EXPECT_EQ(std::vector<uint8_t>(now, now + length), before) << c.what;
    }
    // A whole image longer than its steps is a pattern like any other.
    std::vector<uint8_t> whole(sizeof good);
    std::memcpy(whole.data(), &good, sizeof good);
    EXPECT_TRUE(rig.module().setData(row, whole.data(), int(whole.size())));
    const auto* now = static_cast<const uint8_t*>(rig.module().getData(row, length));
    EXPECT_EQ(std::vector<uint8_t>(now, now + length), before);
}

// ---------------------------------------------------------------------------
// Between the threads

TEST(ChordProcessorThreads, StopsAndResetsFromTheControlThreadActAtTheNextBlock)
{
    struct Case
    {
        const char* what;
        uint32_t code;
        std::vector<uint8_t> data;
    };
    const Case cases[] = {
        {"stop", qvFourCC("stop"), {}},
        {"reset", qvFourCC("K7zz"), {}},
        {"host reset", qvFourCC("prer"), {1}},
    };
    for (const Case& c : cases) {
        ChordRig rig;
        plain(rig);
        rig.module().setParameter(CP::Latch, 1.0f);
        rig.setPattern(0, miditest::chordPattern({{0.0f, 8}, {0.5f, 8}}, 1.0f));
        for (int key : {48, 52, 55})
            rig.noteOn(key);
        rig.run(1024, 256);
        ASSERT_TRUE(rig.chord().playing()) << c.what;

        {
            HeldBlock held(&rig.module());
            std::thread audio([&] { rig.process(256); });
            EXPECT_TRUE(held.waitUntilHeld());
            EXPECT_TRUE(rig.module().setData(int(c.code), c.data.empty() ? nullptr : c.data.data(),
                                             int(c.data.size())))
                << c.what;
            held.release();
            audio.join();
        }
        EXPECT_TRUE(rig.chord().playing()) << c.what << ": acted inside the block that was running";
        EXPECT_TRUE(rig.allNotesOff().empty()) << c.what;
        std::thread next([&] { rig.process(256); });
        next.join();
        EXPECT_FALSE(rig.chord().playing()) << c.what;
        EXPECT_EQ(rig.allNotesOff(), (std::vector<int64_t>{1024 + 256})) << c.what;
    }
    // "prer" of another length, or with a zero byte, changes nothing.
    ChordRig rig;
    const uint8_t two[2] = {1, 1};
    EXPECT_FALSE(rig.module().setData(int(qvFourCC("prer")), two, 2));
}

TEST(ChordProcessorThreads, APatternEditedWhileTheBlockPlaysIsTakenAtTheNextBlock)
{
    ChordRig rig;
    plain(rig);
    rig.module().setParameter(CP::Latch, 1.0f);
    rig.setPattern(0, miditest::chordPattern({{0.0f, 84}, {0.5f, 84}}, 1.0f));
    for (int key : {48, 52, 55})
        rig.noteOn(key);
    rig.run(1024, 256);
    {
        // The audio thread holds the first version inside its block while
        // two newer ones are published (the first of them never played).
        HeldBlock held(&rig.module());
        std::thread audio([&] { rig.process(256); });
        EXPECT_TRUE(held.waitUntilHeld());
        rig.setPattern(0, miditest::chordPattern({{0.0f, 85}, {0.5f, 85}}, 1.0f));
        rig.setPattern(0, miditest::chordPattern({{0.0f, 86}, {0.5f, 86}}, 1.0f));
        held.release();
        audio.join();
    }
    // The version the audio thread played goes once the next is published.
    rig.setPattern(0, miditest::chordPattern({{0.0f, 86}, {0.5f, 86}}, 1.0f));
    rig.run(kBeat, 256);
    // From the next step on, the newest pattern: the third chord note.
    const std::vector<int> keys = noteOnKeys(rig.notes(1024));
    ASSERT_FALSE(keys.empty());
    for (int key : keys)
        EXPECT_EQ(key, 64 + 24);
}

TEST(ChordProcessorThreads, ControlAndAudioThreadsShareTheModuleWithoutRaces)
{
    // The audio thread plays blocks while the control thread edits rows,
    // imports, auditions, stops, sets the scale and reads everything the
    // module answers. Run under the thread sanitizer.
    ChordRig rig;
    plain(rig);
    rig.module().setParameter(CP::Latch, 1.0f);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        int block = 0;
        while (!done.load()) {
            if (block % 8 == 0) {
                for (int key : {48, 52, 55})
                    rig.noteOn(key + block % 5);
            }
            rig.process(256);
            rig.capture().clear();
            ++block;
        }
    });
    const chord::ChordPattern a = miditest::chordPattern({{0.0f, 14, 100, 0.2f, 1}, {0.25f, 60}}, 1.0f);
    const chord::ChordPattern b = miditest::chordPattern({{0.0f, 8}, {0.5f, 74}}, 2.0f);
    for (int i = 0; i < 300; ++i) {
        rig.setPattern(i % 12, i % 2 ? a : b);
        int length = 0;
        rig.module().getData(CP::FirstPatternRow + i % 12, length);
        rig.module().getData(int(qvFourCC("curp")), length);
        rig.module().getData(int(qvFourCC("lpfr")), length);
        rig.module().getData(int(qvFourCC("CADs")), length);
        rig.module().getData(CP::BurstData, length);
        rig.module().idle();
        if (i % 10 == 0)
            rig.module().setData(int(qvFourCC("play")), nullptr, 0);
        if (i % 10 == 5)
            rig.module().setData(int(qvFourCC("stop")), nullptr, 0);
        if (i % 7 == 0) {
            const int32_t scale[2] = {i % 2, i % 12};
            rig.module().setData(int(qvFourCC("scal")), scale, 8);
        }
        if (i % 25 == 0) {
            rig.chord().exportPatternMidi(i % 12, length);
            rig.chord().auditionPress(i % 12);
            rig.chord().auditionRelease();
        }
        std::this_thread::yield();
    }
    done = true;
    audio.join();
    SUCCEED();
}

} // namespace chordprocessortest
