// The REX loop player: a fresh module and Restore, the split keyboard,
// slices to the frame, muted slices, Loop Length, the shuffle's short
// loops, empty loops, slice commands, and the import of REX loops through
// the content manager and a fake REX library.

#include "ContentPatchTest.h"
#include "MidiTestRig.h"
#include "SliceTestPatterns.h"

#include "slice/RexLoop.h"
#include "slice/RexPlayer.h"

#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7Patch.h"
#include "K7Engine/K7StreamManager.h"
#include "platform/rex/FakeRexLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace rexplayertest {

using miditest::Captured;
using miditest::MidiRig;
using miditest::NoteAt;
using slice::RexVariationBlock;
using RP = RexPlayer;

// Note-offs are dropped here, so the size and indexes of the result count slice starts only, in
// the order they were captured.
std::vector<NoteAt> ons(const MidiRig& rig)
{
    std::vector<NoteAt> out;
    for (const NoteAt& n : rig.notes())
        if (n.on)
            out.push_back(n);
    return out;
}

// The row number is the variation's index added to FirstVariationRow, and only the packed size of
// the block is sent. A failing ASSERT inside a helper returns from the helper alone, so the
// calling test still goes on.
void load(MidiRig& rig, int variation, const RexVariationBlock& b)
{
    ASSERT_TRUE(rig.module().setData(RP::FirstVariationRow + variation, &b, slice::packedRexSize(b)));
}

TEST(RexPlayer, AFreshModuleIsSilentAndRestoreGivesSixteenSixteenths)
{
    // Both block sizes must give the same frames: a slice start belongs to a frame inside the
    // block, not to the block's edge.
    for (int block : {64, 1024}) {
        MidiRig rig("RexPlayer");
        rig.noteOn(36);
        rig.run(22050, block);
        EXPECT_TRUE(ons(rig).empty());
        EXPECT_FALSE(rig.as<RP>()->playing());
        ASSERT_TRUE(rig.module().setData(RP::RestoreData, nullptr, 0));
        // The key is released, the release processed and the capture emptied first, so that what
        // follows holds nothing but the events of the next key press.
        rig.noteOff(36);
        rig.process(64);
        rig.capture().clear();
        // Captured frames count from the start of the rig, so the loop's own zero has to be noted
        // before the key goes down.
        const int64_t from = rig.now();
        rig.noteOn(36);
        // Four beats of 22050 frames hold exactly sixteen sixteenths; a repeat of slice 0 would
        // fall on the first frame after the run.
        rig.run(4 * 22050, block);
        const std::vector<NoteAt> notes = ons(rig);
        ASSERT_EQ(notes.size(), 16u) << block;
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(notes[std::size_t(k)].key, 24 + k);
            // A sixteenth is 5512.5 frames, so slice 1 falls on 5512, slice 2 on 11025 and slice 3
            // on 16537. The 1e-3 keeps a product that rounds to just under a whole frame from
            // losing that frame.
            EXPECT_EQ(notes[std::size_t(k)].frame - from, int64_t(std::floor(k * 0.25 * 22050 + 1e-3))) << block;
        }
    }
}

TEST(RexPlayer, TheSplitNoteStartsTheLoopAboveAndSoundsSlicesBelow)
{
    MidiRig rig("RexPlayer");
    load(rig, 0, slice::sixteenthGrid());
    rig.module().setParameter(RP::SplitMode, 3.0f / 7.0f);
    rig.module().setParameter(RP::Keytrack, 0.5f);
    rig.process(64);
    int n = 0;
    // The fourth of the split settings puts the split at key 48: the keys below it play single
    // slices counted from key 24, and key 60 further down starts the loop.
    EXPECT_EQ(*static_cast<const int32_t*>(rig.module().getData(int(qvFourCC("trig")), n)), 48);

    rig.noteOn(30, 90);
    ASSERT_EQ(rig.capture().events().size(), 1u);
    EXPECT_EQ(rig.capture().events()[0].key(), 30) << "key 30 plays slice 6";
    // Key 47 asks for slice 47 - 24 = 23, past the last slice 15, so the event count has to stay
    // at one.
    rig.noteOn(47);
    EXPECT_EQ(rig.capture().events().size(), 1u) << "no slice 23 among 16";

    rig.capture().clear();
    rig.noteOn(60, 80);
    rig.process(64);
    ASSERT_FALSE(rig.capture().events().empty());
    float pitch = 0.0f;
    // The pitch is a float stored in bytes 8 to 11 of the event. It is copied out with memcpy
    // because the bytes carry no alignment or type of their own.
    std::memcpy(&pitch, rig.capture().events()[0].bytes + 8, 4);
    EXPECT_FLOAT_EQ(pitch, -6.0f) << "key 60: -12 semitones at half keytrack";
    // The loop's slices take the velocity of the key that started the loop.
    EXPECT_EQ(rig.capture().events()[0].bytes[2], 80);
}

TEST(RexPlayer, AMutedSliceLetsThePreviousOneRingOn)
{
    MidiRig rig("RexPlayer");
    RexVariationBlock b = slice::sixteenthGrid();
    b.slices[1].flags = slice::RexSliceRecord::Muted;
    load(rig, 0, b);
    rig.noteOn(36);
    // One beat covers slices 0 to 3, at frames 0, 5512, 11025 and 16537.
    rig.run(22050, 256);
    std::vector<int> keys;
    // Slice 2 starts at frame 11025. A note-off for key 24 before that would mean the muted slice
    // 1 had still cut slice 0 short.
    bool slice0Ended = false;
    for (const NoteAt& n : rig.notes()) {
        if (n.on)
            keys.push_back(n.key);
        else if (n.key == 24 && n.frame < 11025)
            slice0Ended = true;
    }
    EXPECT_EQ(keys, (std::vector<int>{24, 26, 27})) << "slice 1 sends nothing";
    EXPECT_FALSE(slice0Ended) << "slice 0 rings until slice 2";
}

TEST(RexPlayer, LoopLengthShortensThePlayingVariationsOwnLoop)
{
    MidiRig rig("RexPlayer");
    RexVariationBlock eight = slice::sixteenthGrid();
    eight.loopLength = 8.0f;
    // The sixteen slices are spread half a beat apart to fill eight beats, so the first bar holds
    // slices 0 to 7 and slice 8 starts at beat 4.
    for (int i = 0; i < 16; ++i)
        eight.slices[i].start = 0.5f * float(i);
    load(rig, 1, eight);
    // A value of 1/3 selects index 1, the row loaded just above.
    rig.module().setParameter(RP::CurVariation, 1.0f / 3.0f);
    rig.module().setParameter(RP::Length, 0.25f);
    rig.process(64);
    EXPECT_DOUBLE_EQ(rig.as<RP>()->loopLength(), 4.0) << "1 bar of variation 2's 8 beats";
    // Length asks for four bars, 16 beats, but the variation has only 8, and the shorter of the
    // two wins.
    rig.module().setParameter(RP::Length, 1.0f);
    rig.process(64);
    EXPECT_DOUBLE_EQ(rig.as<RP>()->loopLength(), 8.0) << "4 bars never lengthen it";

    rig.module().setParameter(RP::Length, 0.25f);
    rig.process(64);
    // Only notes from here on are counted.
    const int64_t from = rig.now();
    rig.noteOn(36);
    rig.run(8 * 22050, 512);
    std::vector<int> keys;
    for (const NoteAt& n : ons(rig))
        if (n.frame >= from)
            keys.push_back(n.key);
    ASSERT_EQ(keys.size(), 16u);
    // The count alone proves little: the full eight-beat loop would also give sixteen notes. The
    // ninth note decides, since it is key 24 if the loop came round after four beats and key 32 if
    // it had played on into slice 8.
    EXPECT_EQ(keys[8], 24) << "the first bar's eight slices, then again";
}

TEST(RexPlayer, ATooShortLoopStopsAndTheShuffleOfAShortLoopReturns)
{
    MidiRig rig("RexPlayer");
    RexVariationBlock zero = slice::sixteenthGrid();
    // A loop of no length has no position to play, so the player must stop by itself even though
    // the key stays down.
    zero.loopLength = 0.0f;
    load(rig, 0, zero);
    rig.noteOn(36);
    rig.run(4096, 256);
    EXPECT_FALSE(rig.as<RP>()->playing());

    RexVariationBlock twoBeats = slice::sixteenthGrid();
    twoBeats.count = 8;
    twoBeats.loopLength = 2.0f;
    load(rig, 0, twoBeats);
    // The counter is set by hand to reach one given shuffle directly. Its step from 3 to 4 shows
    // that the command ran, although the slice starts stay where they were.
    rig.as<RP>()->shuffle().setCounter(3);
    ASSERT_TRUE(rig.module().setData(RP::ShuffleData, nullptr, 0));
    EXPECT_EQ(rig.as<RP>()->shuffle().counter(), 4);
    const RexVariationBlock& after = rig.as<RP>()->variation(0);
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(after.slices[i].start, 0.25f * float(i)) << "no bar to move";
}

TEST(RexPlayer, SliceCommandsAndBadRows)
{
    MidiRig rig("RexPlayer");
    load(rig, 0, slice::sixteenthGrid());
    // Word 0 picks the slice and word 1 the action. With action 0, word 2 is the new slice to
    // sound, so slice 3 moves from key 27 to 24 + 9 = 33; with action 1 the same slice is muted.
    int32_t command[4] = {3, 0, 9, 0};
    EXPECT_FALSE(rig.module().setData(RP::SliceCommandData, command, 12)) << "shorter than 16 bytes";
    ASSERT_TRUE(rig.module().setData(RP::SliceCommandData, command, 16));
    EXPECT_EQ(rig.as<RP>()->variation(0).slices[3].key, 33);
    command[1] = 1;
    ASSERT_TRUE(rig.module().setData(RP::SliceCommandData, command, 16));
    EXPECT_TRUE(rig.as<RP>()->variation(0).slices[3].muted());

    RexVariationBlock tooMany = slice::sixteenthGrid();
    // The row is copied out before the bad loads, to be compared byte for byte after them.
    const std::vector<uint8_t> before = miditest::dataOf(rig.module(), RP::FirstVariationRow);
    std::vector<uint8_t> row(sizeof(RexVariationBlock), 0);
    // One more than the 92 slices a variation holds. The row itself is full size, so only the
    // count can be the reason to refuse it.
    const int32_t count = 93;
    std::memcpy(row.data(), &count, 4);
    EXPECT_FALSE(rig.module().setData(RP::FirstVariationRow, row.data(), int(row.size())));
    // This block has an ordinary count of 16. The size given, 8 + 40 * 15 = 608 bytes, has room
    // for only fifteen slices.
    EXPECT_FALSE(rig.module().setData(RP::FirstVariationRow, &tooMany, 8 + 40 * 15)) << "short of its count";
    EXPECT_EQ(miditest::dataOf(rig.module(), RP::FirstVariationRow), before) << "the data is kept";
}

// Imports through a patch with a content manager, from files the fake REX
// library decodes.
class RexImport : public slicetest::RexImportTest
{
protected:
    void SetUp() override
    {
        openRex("RexPlayer", 256, "varnel-rex", RP::ImportRexFile);
    }
    qvDSP& module() { return *patch->partModule(0); }
    // The cast to a reference throws if the patch holds another kind of module, so a wrong setup
    // fails at once.
    const RexVariationBlock& variation(int n) { return dynamic_cast<RP&>(module()).variation(n); }
};

TEST_F(RexImport, NinetyTwoSlicesFillEveryVariationAndNinetyThreeChangeNothing)
{
    // The loop that is too long comes first, while the variations are still empty, so a count of 0
    // shows that nothing was written, not even in part.
    ASSERT_FALSE(import(write(93, 16.0)));
    for (int v = 0; v < RP::Variations; ++v)
        EXPECT_EQ(variation(v).count, 0) << v;
    ASSERT_TRUE(import(write(92, 16.0)));
    for (int v = 0; v < RP::Variations; ++v) {
        ASSERT_EQ(variation(v).count, 92) << v;
        EXPECT_EQ(variation(v).slices[91].key, 24 + 91);
        // Slice 46 of 92 over 16 beats starts at 46 * 16 / 92 = 8 beats.
        EXPECT_NEAR(variation(v).slices[46].start, 8.0f, 1e-3);
    }
    // Each loop opened in the library must be closed again, after the refused import as well as
    // after the good one.
    EXPECT_EQ(library.fake.liveLoops, 0);
}

TEST_F(RexImport, LoopsGrowToTheNextBarUnlessWithinATenthOfABeat)
{
    struct Row
    {
        double beats;
        int numerator;
        int denominator;
        float loop;
    };
    // Each row is one bar of its own signature: 5/4 is 5 beats and 81/80 is 4.05. Five beats reach
    // a full beat into the second bar and grow to 8, while 4.05 is only 0.05 past a bar and keeps
    // its length.
    for (const Row& r : {Row{5.0, 5, 4, 8.0f}, Row{4.05, 81, 80, 4.05f}, Row{4.0, 4, 4, 4.0f}}) {
        ASSERT_TRUE(import(write(4, r.beats, r.numerator, r.denominator))) << r.beats;
        EXPECT_NEAR(variation(0).loopLength, r.loop, 1e-3) << r.beats;
    }
}

TEST_F(RexImport, AFileThatDoesNotLoadOrNoLibraryChangesNothing)
{
    // A good import first gives the variation contents that a failed one could spoil.
    ASSERT_TRUE(import(write(8, 4.0)));
    const RexVariationBlock before = variation(0);
    EXPECT_FALSE(import((folder / "missing.rx2").string()));
    // The status stays set from here on, so the missing file has to be tried before it.
    library.fake.status = platform::RexLoadStatus::NotFound;
    EXPECT_FALSE(import(write(12, 4.0)));
    // The whole block is compared, including the slices beyond its count.
    EXPECT_EQ(std::memcmp(&variation(0), &before, sizeof before), 0);
}

} // namespace rexplayertest
