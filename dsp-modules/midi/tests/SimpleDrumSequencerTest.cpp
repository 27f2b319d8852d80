// The simple drum sequencer: pattern keys and the live drum map, triplets,
// dynamics, packed patterns, chaining, its answers and its two models, and
// rows loaded from another thread while this one plays.

#include "MidiTestRig.h"

#include "step/DrumPattern.h"
#include "step/SimpleDrumSeqModels.h"
#include "step/SimpleDrumSequencer.h"

#include "K7Engine/ParameterDescriptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace simpledrumseqtest {

using miditest::MidiRig;
using miditest::NoteAt;
using SD = SimpleDrumSequencer;
using step::DrumLane;
using step::DrumPattern;

SD& drums(MidiRig& rig)
{
    return *rig.as<SD>();
}

// Lane `lane` on every step at `level`, the rest empty.
DrumPattern everyStep(int lane, int level)
{
    DrumPattern p;
    for (auto& s : p.lanes[lane].steps) {
        s.flags = 1;
        s.level = level;
    }
    p.refresh();
    return p;
}

// Patterns go in through the packed row, the same way saved data does, so each test that uses this
// also runs the unpacking.
void load(MidiRig& rig, int slot, const DrumPattern& p)
{
    const std::vector<uint8_t> packed = step::packPattern(p);
    ASSERT_TRUE(rig.module().setData(SD::FirstPatternRow + slot, packed.data(), int(packed.size())));
}

// Returns a copy, because the pointer belongs to the module and a later load or request could
// change what it shows. A null answer becomes an empty vector.
std::vector<uint8_t> row(MidiRig& rig, int id)
{
    int n = 0;
    const auto* bytes = static_cast<const uint8_t*>(rig.module().getData(id, n));
    return bytes ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>();
}

// Lanes sound on fixed keys, with lane 0 on key 48, so picking one key picks one lane.
std::vector<NoteAt> starts(const MidiRig& rig, int key)
{
    std::vector<NoteAt> out;
    for (const NoteAt& n : rig.notes())
        if (n.on && n.key == key)
            out.push_back(n);
    return out;
}

TEST(SimpleDrumSequencer, PatternKeysStartTheirPatternAndLiveKeysPlayTheDrumMapAtOnce)
{
    MidiRig rig("SimpleDrumSequencer");
    // Pattern keys begin at 60, which makes key 62 pattern 2.
    rig.noteOn(62, 100);
    EXPECT_TRUE(drums(rig).playing());
    EXPECT_EQ(drums(rig).playingPattern(), 2);
    rig.noteOff(62);
    rig.process(256);
    EXPECT_FALSE(drums(rig).playing()) << "the release stops it at the next block";

    rig.capture().clear();
    // Nothing is processed between the live keys and the checks: these keys sound from within the
    // note-on itself and do not wait for a block. Key 36 is the first live key and plays lane 0 on
    // key 48.
    rig.noteOn(36, 90);
    ASSERT_EQ(rig.capture().events().size(), 1u);
    EXPECT_EQ(rig.capture().events()[0].kind(), 0x10);
    EXPECT_EQ(rig.capture().events()[0].key(), 48);
    EXPECT_EQ(rig.capture().events()[0].bytes[2], 90);
    // Key 52 lies between the live drum keys and the pattern keys. The event count is checked only
    // after key 38, so a sound from either would show.
    rig.noteOn(52, 90);
    rig.noteOn(38, 90);
    ASSERT_EQ(rig.capture().events().size(), 2u) << "key 52 plays nothing";
    EXPECT_EQ(rig.capture().events()[1].key(), 49) << "key 38 plays the snare";
}

TEST(SimpleDrumSequencer, DynamicsSetTheVelocityOfSoftAndMediumSteps)
{
    struct Row
    {
        float dynamics;
        int velocities[3];
    };
    // The velocities fall from 127 in proportion to Dynamics. At 0.5 the soft step gets 127 - 126
    // * 0.5 = 64 and the medium one 127 - 63 * 0.5 = 95.5, which becomes 96. Level 2 stays at 127
    // whatever the setting.
    for (const Row& r : {Row{0.5f, {64, 96, 127}}, Row{0.0f, {127, 127, 127}}, Row{1.0f, {1, 64, 127}}}) {
        for (int level = 0; level < 3; ++level) {
            // A new rig for each case keeps notes and settings of the case before out of the
            // capture.
            MidiRig rig("SimpleDrumSequencer");
            load(rig, 0, everyStep(0, level));
            rig.module().setParameter(SD::Dynamics, r.dynamics);
            rig.noteOn(60);
            // 4096 frames are less than one sixteenth (5512), so the first step alone is enough,
            // and it has to sound at the very start.
            rig.run(4096, 256);
            const std::vector<NoteAt> notes = starts(rig, 48);
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(notes[0].velocity, r.velocities[level]) << "dynamics " << r.dynamics << " level " << level;
        }
    }
}

TEST(SimpleDrumSequencer, StepsFallOnTheirFramesAndTripletsPlayTwelveStepsOfAThirdBeat)
{
    for (bool triplets : {false, true}) {
        std::vector<std::vector<int64_t>> runs;
        for (int block : {64, 1024}) {
            MidiRig rig("SimpleDrumSequencer");
            load(rig, 0, everyStep(0, 2));
            rig.module().setParameter(SD::Triplets, triplets ? 1.0f : 0.0f);
            rig.noteOn(60);
            // Eight beats are two bars, so the pattern also has to come round once without a gap
            // or a doubled step.
            rig.run(8 * 22050, block);
            std::vector<int64_t> frames;
            for (const NoteAt& n : starts(rig, 48))
                frames.push_back(n.frame);
            runs.push_back(frames);
        }
        // Twelve thirds make the same four beats as sixteen quarters, so triplets change the
        // number of steps in a bar and not its length. All sixteen stored steps are set, but only
        // twelve of them may sound.
        const double step = triplets ? 1.0 / 3.0 : 0.25;
        const int perBar = triplets ? 12 : 16;
        ASSERT_EQ(runs[0].size(), std::size_t(2 * perBar)) << triplets;
        // A triplet step is exactly 7350 frames, but k times 1/3 may come out a hair below the
        // whole number. The 1e-3 keeps floor from then giving the frame before.
        for (std::size_t k = 0; k < runs[0].size(); ++k)
            EXPECT_EQ(runs[0][k], int64_t(std::floor(double(k) * step * 22050 + 1e-3))) << k;
        // The run in blocks of 1024 must match the one in blocks of 64 frame for frame.
        EXPECT_EQ(runs[1], runs[0]);
    }
}

TEST(SimpleDrumSequencer, PackedPatternsKeepOnlyTheirChangedStepsAndBadOnesChangeNothing)
{
    const DrumPattern empty;
    const std::vector<uint8_t> packed = step::packPattern(empty);
    // An 8-byte header and ten lanes of 14 bytes each: 8 + 10 * 14 = 148, with no step records.
    EXPECT_EQ(packed.size(), 148u);
    // The target starts out with other steps set, so unpacking has to put the steps missing from
    // the image back to their defaults and not merely leave them alone.
    DrumPattern back = everyStep(3, 1);
    ASSERT_TRUE(step::unpackPattern(packed.data(), int(packed.size()), back));
    EXPECT_EQ(step::packPattern(back), packed);
    // Compares every byte, so fields worked out from the steps must come back as in a fresh
    // pattern too.
    EXPECT_EQ(0, std::memcmp(&back, &empty, sizeof back));

    MidiRig rig("SimpleDrumSequencer");
    load(rig, 5, everyStep(2, 0));
    const std::vector<uint8_t> kept = row(rig, SD::FirstPatternRow + 5);
    // Sixteen changed steps add 8 bytes each to the empty size, 276 bytes in all.
    EXPECT_EQ(kept.size(), std::size_t(148 + 16 * 8));
    std::vector<uint8_t> seventeen = packed;
    const int32_t count = 17;
    // Overwrites the step count of lane 0, which sits 4 bytes into its lane header, behind the 8
    // bytes of the file header.
    std::memcpy(&seventeen[8 + 4], &count, 4);
    std::vector<uint8_t> badLevel = kept;
    const int32_t level = 3;
    // The offset skips the header (8), lanes 0 and 1 (2 * 14) and lane 2's own 14 bytes (12 + 2),
    // then 4 bytes of flags in its first step. That step's level becomes 3, one above the highest
    // level, 2.
    std::memcpy(&badLevel[8 + 2 * 14 + 12 + 2 + 4], &level, 4);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"a truncated lane header", std::vector<uint8_t>(packed.begin(), packed.begin() + 14)},
        {"one byte short", std::vector<uint8_t>(kept.begin(), kept.end() - 1)},
        {"a lane of 17 steps", seventeen},
        {"a level of 3", badLevel},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(rig.module().setData(SD::FirstPatternRow + 5, c.second.data(), int(c.second.size())))
            << c.first;
        // A refused image must not leave a half-written pattern, so the row is read back after
        // each case.
        EXPECT_EQ(row(rig, SD::FirstPatternRow + 5), kept) << c.first;
    }
    // The seed is fixed and the generator's output is set by the C++ standard, so a failing image
    // number names the same bytes on each run.
    std::mt19937 random(21);
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> junk(std::size_t(random() % 1500));
        for (uint8_t& b : junk)
            b = uint8_t(random());
        // The result is not checked here. The comparison below is enough, since an accepted image
        // would change the row.
        rig.module().setData(SD::FirstPatternRow + 5, junk.data(), int(junk.size()));
        EXPECT_EQ(row(rig, SD::FirstPatternRow + 5), kept) << "random image " << i;
    }
}

TEST(SimpleDrumSequencer, ChainedPatternsPlayBarByBarInTheOrderTheirKeysWentDown)
{
    MidiRig rig("SimpleDrumSequencer");
    rig.noteOn(60);
    rig.noteOn(63);
    rig.noteOn(61);
    // The key pressed last takes over at once; the chain order is followed from there at the bar
    // lines.
    EXPECT_EQ(drums(rig).playingPattern(), 1);
    std::vector<int> order;
    for (int bar = 0; bar < 4; ++bar) {
        // Each run is one bar. The keys went down as patterns 0, 3, 1, so after pattern 1 the
        // chain wraps to 0.
        rig.run(4 * 22050, 256);
        order.push_back(drums(rig).playingPattern());
    }
    EXPECT_EQ(order, (std::vector<int>{0, 3, 1, 0})) << "after 1 the chain goes on from its first";
    int count = 0;
    const int32_t* selected = drums(rig).patternSetModel().selectedPatterns(count);
    ASSERT_EQ(count, 3);
    // The selection is listed by pattern number and not in the order of the keys, so it cannot be
    // used to tell what plays next.
    EXPECT_EQ(std::vector<int32_t>(selected, selected + count), (std::vector<int32_t>{0, 1, 3}));
}

TEST(SimpleDrumSequencer, ItsAnswersWhileStoppedAndPlayingAndItsLabels)
{
    MidiRig rig("SimpleDrumSequencer");
    int n = 0;
    // While stopped there is no position to give, so the answer is a null pointer with length 0; a
    // caller has to check before reading it.
    EXPECT_EQ(rig.module().getData(int(qvFourCC("curp")), n), nullptr);
    EXPECT_EQ(n, 0);
    const auto* transport = static_cast<const int32_t*>(rig.module().getData(SD::TransportData, n));
    ASSERT_EQ(n, 28);
    EXPECT_EQ(transport[1], 0);
    // Starts playback by command, with no key held and no payload.
    rig.module().setData(int(qvFourCC("play")), nullptr, 0);
    // 5.5 beats are one bar and 1.5 beats, so the beat answer is 1 and the position 1.5, both
    // counted from the start of the bar.
    rig.run(int64_t(5.5 * 22050), 256);
    transport = static_cast<const int32_t*>(rig.module().getData(SD::TransportData, n));
    EXPECT_EQ(transport[1], 1);
    EXPECT_EQ(transport[3], 1) << "held by Play";
    EXPECT_EQ(*static_cast<const int32_t*>(rig.module().getData(int(qvFourCC("beat")), n)), 1);
    const auto* curp = static_cast<const float*>(rig.module().getData(int(qvFourCC("curp")), n));
    ASSERT_NE(curp, nullptr);
    // The tolerance of 0.02 beat is 441 frames, enough for a position that is only brought up to
    // date once per block of 256.
    EXPECT_NEAR(*curp, 1.5, 0.02);

    // Every pattern row is labelled with its own number.
    for (int p = 0; p < 16; ++p)
        EXPECT_STREQ(rig.module().getParameterDescriptor(SD::FirstPatternRow + p)->label,
                     ("Patt " + std::to_string(p + 1)).c_str());
}

TEST(SimpleDrumSequencer, TheModelsShowTheCurrentPatternAndEditIt)
{
    MidiRig rig("SimpleDrumSequencer");
    load(rig, 0, DrumPattern());
    int n = 0;
    // The module hands its model out as an untyped pointer, so this cast is right only if that
    // pointer was made from this same base type. The comparison with the typed accessor below
    // checks it.
    auto* model = static_cast<AbstractPatternDataModel*>(
        const_cast<void*>(rig.module().getData(SD::PatternModelData, n)));
    ASSERT_EQ(model, &drums(rig).patternModel());
    auto* set = static_cast<AbstractMultiPatternModel*>(
        const_cast<void*>(rig.module().getData(SD::PatternSetModelData, n)));
    ASSERT_EQ(set, &drums(rig).patternSetModel());

    EXPECT_EQ(model->laneCount(), 10);
    EXPECT_EQ(model->cellCount(0), 16);
    // Lane 1, cell 4. Cells are a sixteenth apart, so it starts at 4 * 0.25 = 1 beat.
    EXPECT_TRUE(model->setCellFlag(1, 4, 1, 0));
    EXPECT_EQ(model->cell(1, 4).state, 1);
    EXPECT_FLOAT_EQ(model->cell(1, 4).start, 1.0f);
    EXPECT_NEAR(model->cell(1, 4).values[0], 1.0f, 1e-6);
    EXPECT_EQ(model->laneHeader(1).laneFlag, 1);
    // One third is stored as level 0, the softest, while a cell that was just switched on reads
    // 1.0.
    EXPECT_EQ(model->setCellValue(1, 4, 0, 0.33333334f), 0);
    // Reads the sequencer's own pattern, to show that the model edits the live data and not a
    // copy.
    EXPECT_EQ(drums(rig).pattern(0).lanes[1].steps[4].level, 0);
    EXPECT_FALSE(model->setCellFlag(1, 16, 1, 0)) << "no cell 16";
    // Drum cells have no length to set, and the model says so with -1.
    EXPECT_EQ(model->setCellLength(1, 4, 1.0f), -1);
    // While stopped, the playhead cell is marked with a start of -1, which no real cell has.
    EXPECT_EQ(model->playheadCell(0).start, -1.0f);

    rig.module().setParameter(SD::Triplets, 1.0f);
    // The model is told of the change before it is asked again; its cell count then follows the
    // triplet setting.
    model->contentChanged();
    EXPECT_EQ(model->cellCount(0), 12);

    // Names join the pattern's number, counted from 1, with its key: pattern 0 is on key 60, C3,
    // and pattern 15 on key 75, D#4. An index past the last pattern gives an empty string and not
    // null.
    EXPECT_STREQ(set->laneName(0), "1 - C3");
    EXPECT_STREQ(set->laneName(15), "16 - D#4");
    EXPECT_STREQ(set->laneName(16), "");
    set->copyPattern(0);
    set->pastePattern(7);
    EXPECT_EQ(drums(rig).pattern(7).lanes[1].steps[4].flags, 1);
    set->clearPattern(7);
    EXPECT_EQ(drums(rig).pattern(7).lanes[1].active, 0);
    // The selection is checked after a processed block, since playback takes up a new pattern
    // there.
    set->selectPattern(9, 0);
    rig.process(64);
    EXPECT_EQ(set->currentPattern(), 9);
}

TEST(SimpleDrumSequencerThreads, RowsLoadedFromAnotherThreadWhileThisOnePlays)
{
    MidiRig rig("SimpleDrumSequencer");
    // Room is made before the threads start, so that the capture need not grow while the module
    // plays.
    rig.capture().reserve(1 << 16);
    rig.module().setData(int(qvFourCC("play")), nullptr, 0);
    rig.playAlongside([&] {
        const std::vector<uint8_t> a = step::packPattern(everyStep(0, 2));
        const std::vector<uint8_t> b = step::packPattern(everyStep(4, 1));
        // Two patterns on different lanes and levels take turns, so each load really changes the
        // data that the playing thread is reading.
        for (int i = 0; i < 300; ++i) {
            const std::vector<uint8_t>& packed = i % 2 ? a : b;
            rig.module().setData(SD::FirstPatternRow, packed.data(), int(packed.size()));
            // The model is read and idle() is run between the loads, so that these calls too meet
            // a module that is playing.
            drums(rig).patternModel().cell(0, i % 16);
            rig.module().idle();
        }
    });
    EXPECT_TRUE(drums(rig).playing());
    // Ten is also the number of lanes, so 300 reloads have neither lost queued entries nor let
    // them pile up.
    EXPECT_EQ(drums(rig).queuedCount(), 10);
}

} // namespace simpledrumseqtest
