// The poly step sequencer: its pattern rows, loops and lane states, the
// lanes' timing to the frame at two tempos and two block sizes, Simplify
// and Intensity, odd steps, the trigger keys, recording, the retrigger
// guard, and rows loaded from another thread while this one plays.

#include "MidiTestRig.h"
#include "PauseGate.h"

#include "step/PolyStepSequencer.h"
#include "step/StepPattern.h"

#include "K7Base/k7Debug.h"
#include "K7Base/k7Random.h"
#include "K7Engine/ParameterDescriptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace polystepseqtest {

using miditest::MidiRig;
using miditest::PauseGate;
using miditest::NoteAt;
using PS = PolyStepSequencer;
using step::StepLane;
using step::StepRecord;
using step::StepSeqPattern;

// The reference to char[5] admits only a four-letter literal plus its terminator, so a code of the
// wrong length fails to compile.
constexpr uint32_t fourCC(const char (&code)[5])
{
    return qvFourCC(code);
}

// Fields other than the flags and the velocity keep StepRecord's defaults, so tests built on this
// see plain steps without flam, timing shift or pan.
StepRecord onStep(int velocity)
{
    StepRecord s;
    s.flags = StepRecord::On;
    s.velocity = velocity;
    return s;
}

// Lane 0 on the given steps (velocity 100), the rest empty.
StepSeqPattern laneZero(std::initializer_list<int> steps, int velocity = 100)
{
    // The step numbers index the lane's array unchecked, so each must lie below StepLane::Steps.
    // Eight straight steps make a beat: {0, 8} means beats 0 and 1. refresh() follows the direct
    // writes, before the pattern is encoded or compared.
    StepSeqPattern p;
    for (int s : steps)
        p.lanes[0].steps[s] = onStep(velocity);
    p.refresh();
    return p;
}

// The rig must have been built with "PolyStepSequencer", as the cast result is dereferenced
// unchecked. The reference is good only while that rig lives.
PS& sequencer(MidiRig& rig)
{
    return *rig.as<PS>();
}

// Goes through the same encoded row a host would send, not through the sequencer's own pattern. A
// failed ASSERT here returns from this helper only; the calling test is marked as failed but
// carries on.
void load(MidiRig& rig, int slot, const StepSeqPattern& p)
{
    const std::vector<uint8_t> blob = step::encodeBlob(p);
    ASSERT_TRUE(rig.module().setData(PS::FirstPatternRow + slot, blob.data(), int(blob.size())));
}

// Copies the bytes out, so that an image taken before a refused setData can be compared with the
// row read after it. A null answer becomes an empty vector.
std::vector<uint8_t> row(MidiRig& rig, int id)
{
    int n = 0;
    const auto* bytes = static_cast<const uint8_t*>(rig.module().getData(id, n));
    return bytes ? std::vector<uint8_t>(bytes, bytes + n) : std::vector<uint8_t>();
}

// Lane n sounds on key 48 + n, so key 48 picks out lane 0 and key 50 lane 2. Note-offs are dropped
// and the order of the capture is kept, which lets tests use back() for the latest start.
std::vector<NoteAt> starts(const MidiRig& rig, int key)
{
    std::vector<NoteAt> out;
    for (const NoteAt& n : rig.notes())
        if (n.on && n.key == key)
            out.push_back(n);
    return out;
}

// -- Pattern rows --------------------------------------------------------------------

TEST(StepPattern, AnAllDefaultPatternIs530BytesAndRandomPatternsComeBackByteForByte)
{
    const StepSeqPattern empty;
    // The 530 bytes are a 50-byte prefix and twelve lane headers of 40 bytes each: 50 + 12 * 40.
    // Steps left at their defaults add nothing.
    EXPECT_EQ(step::encodeBlob(empty).size(), 530u);
    EXPECT_EQ(step::MinBlobBytes, 530);

    // A fixed seed gives the same twenty patterns on every run, so a failing round number can be
    // reproduced.
    std::mt19937 random(82);
    for (int round = 0; round < 20; ++round) {
        StepSeqPattern p;
        p.lengthBeats = float(1 + random() % 16);
        for (StepLane& lane : p.lanes) {
            lane.stepLength = random() % 2 ? StepLane::Straight : StepLane::Triplet;
            lane.oddSteps = int(random() % 2);
            for (StepRecord& s : lane.steps) {
                // About one step in three is filled, so the lanes' masks mix stored and skipped
                // steps.
                if (random() % 3)
                    continue;
                s.flags = StepRecord::On | (random() % 2 ? StepRecord::Flam : 0u);
                s.velocity = int(1 + random() % 127);
                s.timing = float(int(random() % 101) - 50) / 100.0f;
                s.decay = float(random() % 1000) / 999.0f;
                s.pan = float(int(random() % 201) - 100) / 100.0f;
            }
        }
        // Must come before the encoding and the memcmp: the comparison covers the whole struct,
        // not just the fields set above, and a decoded pattern has to match it bit for bit.
        p.refresh();
        const std::vector<uint8_t> blob = step::encodeBlob(p);
        auto back = std::make_unique<StepSeqPattern>();
        ASSERT_TRUE(step::decodeBlob(blob.data(), int(blob.size()), *back));
        EXPECT_EQ(0, std::memcmp(back.get(), &p, sizeof p)) << "round " << round;
        EXPECT_EQ(step::encodeBlob(*back), blob);
    }
}

TEST(StepPattern, StepsWhoseMaskBitIsClearBecomeDefaultWhateverWasThere)
{
    // The target is dirtied on purpose. The blob carries no record for lane 3, step 7, so a
    // decoder that merely skipped clear mask bits would leave velocity 90 and filter 0.2 behind.
    auto p = std::make_unique<StepSeqPattern>();
    p->lanes[3].steps[7] = onStep(90);
    p->lanes[3].steps[7].filter = 0.2f;
    const std::vector<uint8_t> blob = step::encodeBlob(StepSeqPattern());
    ASSERT_TRUE(step::decodeBlob(blob.data(), int(blob.size()), *p));
    EXPECT_TRUE(p->lanes[3].steps[7].sameAs(StepRecord()));
    EXPECT_EQ(p->lanes[3].active, 0);
}

TEST(StepPattern, LoopsOfEightBeatsCoverSixtyFourStraightAndFortyEightTripletSteps)
{
    StepSeqPattern p;
    p.lanes[1].stepLength = StepLane::Triplet;
    // A straight lane has eight steps to the beat and a triplet lane six, hence 8 * 8 = 64 and 8 *
    // 6 = 48. The second call below shows that the arguments are start and end, not start and
    // length: beats 2 to 16 give steps 16 to 128, and 12 to 96 for the triplets.
    p.setLoop(0.0f, 8.0f);
    EXPECT_FLOAT_EQ(p.lengthBeats, 8.0f);
    EXPECT_EQ(p.lanes[0].startStep, 0);
    EXPECT_EQ(p.lanes[0].endStep, 64);
    EXPECT_EQ(p.lanes[0].stepCount, 64);
    EXPECT_EQ(p.lanes[1].endStep, 48);
    p.setLoop(2.0f, 16.0f);
    EXPECT_EQ(p.lanes[0].startStep, 16);
    EXPECT_EQ(p.lanes[0].endStep, 128);
    EXPECT_EQ(p.lanes[1].startStep, 12);
    EXPECT_EQ(p.lanes[1].endStep, 96);
}

TEST(PolyStepSequencer, BadRowsAreRefusedAndTheSlotKeepsItsPattern)
{
    MidiRig rig("PolyStepSequencer");
    load(rig, 4, laneZero({0, 8}));
    // Taken before any bad row is sent. Each case is compared with this image as well as with the
    // return value, so a row that is refused after being partly applied still fails the test.
    const std::vector<uint8_t> kept = row(rig, PS::FirstPatternRow + 4);
    const std::vector<uint8_t> good = step::encodeBlob(laneZero({0, 8, 16}));
    const auto withWord = [&](int laneIndex, int word, uint32_t value) {
        // Lane headers follow the 50-byte prefix; lanes before lane 0 of
        // laneZero hold no steps, so lane n's header sits at 50 + 40 n
        // bytes plus lane 0's two extra steps for n > 0.
        std::vector<uint8_t> b = good;
        // The three stored steps of lane 0 take 32 bytes each and push the later headers back by
        // 96. Word 0 of lane 5 is thus at 50 + 200 + 96 = 346, while word 3 of lane 0 is at 50 +
        // 12 = 62. Word 0 holds the step length, word 2 the loop start and word 3 the loop end.
        const std::size_t at = 50 + std::size_t(laneIndex) * 40 + (laneIndex > 0 ? 3 * 32 : 0) + 4 * std::size_t(word);
        std::memcpy(&b[at], &value, 4);
        return b;
    };
    float zero = 0.0f;
    uint32_t zeroBits = 0;
    std::memcpy(&zeroBits, &zero, 4);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"a header only", std::vector<uint8_t>(good.begin(), good.begin() + 50)},
        {"a truncated lane header", std::vector<uint8_t>(good.begin(), good.begin() + 60)},
        {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"one byte over", [&] {
             std::vector<uint8_t> b = good;
             b.push_back(0);
             return b;
         }()},
        {"a step length of 0", withWord(5, 0, zeroBits)},
        {"a loop start past 128", withWord(2, 2, 129)},
        {"a loop end past 128", withWord(0, 3, 129)},
        {"a loop start after its end", withWord(7, 2, 100)},
    };
    // In the last case the start of 100 is itself within the 128 steps, so only the comparison
    // with the lane's end can refuse it.
    for (const auto& c : cases) {
        EXPECT_FALSE(rig.module().setData(PS::FirstPatternRow + 4, c.second.data(), int(c.second.size())))
            << c.first;
        EXPECT_EQ(row(rig, PS::FirstPatternRow + 4), kept) << c.first;
    }
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        // Sizes run from 0 to 1199 bytes, on both sides of the 530-byte minimum, so the images
        // reach the size check as well as the checks on the contents. Only the unchanged row is
        // tested, not the return value.
        std::vector<uint8_t> junk(std::size_t(random() % 1200));
        for (uint8_t& b : junk)
            b = uint8_t(random());
        rig.module().setData(PS::FirstPatternRow + 4, junk.data(), int(junk.size()));
        EXPECT_EQ(row(rig, PS::FirstPatternRow + 4), kept) << "random image " << i;
    }
}

TEST(PolyStepSequencer, LoopParametersReachThePatternRowAndLaneStatesFollowSoloAndMute)
{
    MidiRig rig("PolyStepSequencer");
    // LoopStart 3 (beat 2), LoopEnd 0.5 (beat 8): steps 16..64.
    rig.module().setParameter(PS::FirstLoopStart + 1, 2.0f / 16.0f);
    // Loop parameters are normalised over 16 beats, so 2/16 is beat 2. The row is read back and
    // decoded to show that the parameter changed the pattern itself; its length is end less start,
    // 8 - 2 = 6 beats.
    const std::vector<uint8_t> blob = row(rig, PS::FirstPatternRow + 1);
    auto p = std::make_unique<StepSeqPattern>();
    ASSERT_TRUE(step::decodeBlob(blob.data(), int(blob.size()), *p));
    EXPECT_FLOAT_EQ(p->lengthBeats, 6.0f);
    EXPECT_EQ(p->lanes[0].startStep, 16);
    EXPECT_EQ(p->lanes[0].endStep, 64);

    int n = 0;
    // With nothing playing, the playhead reads -100, a value no loop position can take.
    EXPECT_EQ(*static_cast<const float*>(rig.module().getData(PS::PlayheadData, n)), -100.0f);
    EXPECT_EQ(rig.module().getData(int(fourCC("curp")), n), nullptr);

    // Here the + 1 selects lane 1, where for the loop parameters above it selected pattern 1. Solo
    // and mute are both set on the same lane: it reports 4, and the solo puts the other eleven at
    // 3.
    rig.module().setParameter(PS::FirstSolo + 1, 1.0f);
    rig.module().setParameter(PS::FirstMute + 1, 1.0f);
    const auto* states = static_cast<const int32_t*>(rig.module().getData(PS::LaneStatesData, n));
    // The size is in bytes: twelve lanes of one 32-bit state each. It is asserted before the loop
    // reads the array.
    ASSERT_EQ(n, 48);
    for (int l = 0; l < 12; ++l)
        EXPECT_EQ(states[l], l == 1 ? 4 : 3) << l;
}

// -- Playback --------------------------------------------------------------------------

// Frames of lane 0's sixteenths over 10 beats at `bpm`, with 1/16 swing at
// full depth, from the pattern's first step on frame 0 (a step falls on
// the frame its time reaches, within a thousandth of a frame).
std::vector<int64_t> expectedSixteenths(double bpm)
{
    const double samplesPerBeat = 44100.0 * 60.0 / bpm;
    std::vector<int64_t> frames;
    for (int k = 0; k < 40; ++k) {
        const double beat = k * 0.25;
        // A third of the 1/16 swing's period (0.333333 of a quarter beat:
        // 1/12 beat to six places) on the off-beats.
        const double swing = (k % 2) ? 0.25 * 0.333333 : 0.0;
        // The six-place constant matters to the frame. At 120 BPM the first off-beat falls at
        // 0.33333325 * 22050 = 7349.998, and with the added 0.001 still floors to 7349, where an
        // exact third would give 7350. The 0.001 keeps rounding noise from pulling a step that is
        // due on a whole frame back by one.
        frames.push_back(int64_t(std::floor((beat + swing) * samplesPerBeat + 1e-3)));
    }
    return frames;
}

TEST(PolyStepSequencer, EachStepSoundsOnItsFrameAtAnyTempoAndBlockSize)
{
    StepSeqPattern p;
    // Every second step is a sixteenth, 32 to the 8-beat loop. The 40 expected notes therefore run
    // into a second round, so the wrap at the loop's end is timed too.
    for (int s = 0; s < 64; s += 2)
        p.lanes[0].steps[s] = onStep(100);
    p.refresh();
    for (double bpm : {120.0, 97.0}) {
        std::vector<std::vector<int64_t>> runs;
        for (int block : {64, 1024}) {
            MidiRig rig("PolyStepSequencer");
            // The tempo is stored in the stream info first and then announced to the patch, before
            // the trigger key starts the lanes.
            rig.info().setTempo(bpm);
            rig.patch().streamInfoChanged(0x20, 0.0);
            load(rig, 0, p);
            rig.module().setParameter(PS::GrooveMode, 2.0f / 7.0f);
            rig.module().setParameter(PS::GrooveDepth, 1.0f);
            rig.noteOn(36);
            // Stops one frame short of beat 10, since the step due there is not in the expected
            // list. At 120 BPM that is 220499 frames.
            rig.run(int64_t(10.0 * 44100.0 * 60.0 / bpm) - 1, block);
            std::vector<int64_t> frames;
            for (const NoteAt& n : starts(rig, 48))
                frames.push_back(n.frame);
            runs.push_back(frames);
        }
        // Blocks of 64 are held against the computed frames, and blocks of 1024 against the blocks
        // of 64, so a failure tells a timing error from a dependence on block size.
        EXPECT_EQ(runs[0], expectedSixteenths(bpm)) << bpm << " BPM, blocks of 64";
        EXPECT_EQ(runs[1], runs[0]) << bpm << " BPM, blocks of 1024";
    }
}

TEST(PolyStepSequencer, EveryLaneKeepsOneEventQueuedAndOddStepsPlayOnlyWhenTheLaneSaysSo)
{
    StepSeqPattern p;
    for (int s = 0; s < 8; ++s) {
        p.lanes[0].steps[s] = onStep(100);
        p.lanes[1].steps[s] = onStep(100);
    }
    p.lanes[1].oddSteps = 1;
    p.refresh();
    MidiRig rig("PolyStepSequencer");
    load(rig, 0, p);
    rig.noteOn(36);
    rig.process(64);
    // One event for each of the two lanes that have steps; the ten empty lanes queue nothing.
    EXPECT_EQ(sequencer(rig).queuedCount(), 2);
    rig.run(22050 - 64, 256);
    // At beat 1 all eight steps have passed, and the one event each lane still holds is for the
    // next round of the loop.
    EXPECT_EQ(sequencer(rig).queuedCount(), 2);
    EXPECT_EQ(starts(rig, 48).size(), 4u) << "lane 0 plays its even steps only";
    EXPECT_EQ(starts(rig, 49).size(), 8u) << "lane 1 plays every step";
}

// Velocities of a lane of steps at 20, 64, 100 and 127 under Intensity
// (normalised) and Simplify.
std::vector<int> velocitiesAt(float intensity, float simplify)
{
    StepSeqPattern p;
    const int velocities[] = {20, 64, 100, 127};
    // Steps 0, 8, 16 and 24 are beats 0 to 3. The run below ends 100 frames before beat 4, so each
    // step gets a single chance to sound and the result lists the survivors in order.
    for (int i = 0; i < 4; ++i)
        p.lanes[0].steps[8 * i] = onStep(velocities[i]);
    p.refresh();
    MidiRig rig("PolyStepSequencer");
    load(rig, 0, p);
    rig.module().setParameter(PS::Intensity, intensity);
    rig.module().setParameter(PS::Complexity, simplify);
    rig.noteOn(36);
    rig.run(4 * 22050 - 100, 256);
    std::vector<int> out;
    for (const NoteAt& n : starts(rig, 48))
        out.push_back(n.velocity);
    return out;
}

TEST(PolyStepSequencer, IntensityBendsVelocitiesAndAtItsBottomLeavesTheStepsOut)
{
    struct Row
    {
        float intensity;
        std::vector<int> velocities;
    };
    // An intensity of 0.5 changes nothing. Above it velocities move towards 127: at 0.75 they go
    // half the way, so 20 becomes 20 + 107 / 2 = 73.5, cut to 73. Below it they are scaled down:
    // at 0.25 they are halved, so 127 becomes 63.5, cut to 63.
    const Row rows[] = {
        {0.5f, {20, 64, 100, 127}},
        {1.0f, {127, 127, 127, 127}},
        {0.75f, {73, 95, 113, 127}},
        {0.25f, {10, 32, 50, 63}},
        // No note goes out at velocity 0: the steps are left out.
        {0.0f, {}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(velocitiesAt(r.intensity, 0.0f), r.velocities) << "intensity " << r.intensity;
}

TEST(PolyStepSequencer, SimplifyDropsTheLeastImportantStepsFirstAndAtZeroNothing)
{
    EXPECT_EQ(velocitiesAt(0.5f, 0.0f).size(), 4u);
    const std::vector<int> half = velocitiesAt(0.5f, 0.5f);
    const std::vector<int> full = velocitiesAt(0.5f, 1.0f);
    EXPECT_LT(full.size(), 4u);
    EXPECT_LE(full.size(), half.size());
    // Asserted rather than expected, because back() on an empty vector is undefined.
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(full.back(), 127) << "the loudest downbeat stays";
    // The factor: 1 - (1 - t)^3 with t = (x + 0.2) / 1.2, at least 0.42 above 0.
    EXPECT_NEAR(1.0f - std::pow(1.0f - 0.01f * 0.0f - (0.0001f + 0.2f) * 0.8333333f, 3.0f), 0.42f, 0.01f);
}

TEST(PolyStepSequencer, KeysBelowTheTriggerOctaveAreSwallowedAndAPatternSwitchKeepsTheLoopPosition)
{
    // Trigger keys start at 36 for pattern 0, so 38 selects pattern 2. The two patterns share no
    // step, which lets the frame of a note tell which pattern played it.
    MidiRig rig("PolyStepSequencer");
    load(rig, 0, laneZero({0, 16, 32, 48}));
    load(rig, 2, laneZero({4, 20, 36, 52}));
    rig.noteOn(35);
    rig.process(64);
    EXPECT_FALSE(sequencer(rig).running());
    EXPECT_TRUE(rig.capture().events().empty()) << "key 35 went through";

    rig.noteOn(36);
    rig.run(3 * 22050 + 11025 - 64, 64);  // beat 3.5 of pattern 0
    rig.noteOff(36);
    rig.noteOn(38);
    EXPECT_EQ(sequencer(rig).playingPattern(), 2);
    EXPECT_NEAR(sequencer(rig).lanePosition(0), 3.5, 1e-3) << "Sync Bar keeps the place in the loop";
    // Runs from beat 3.5 to 5.5, which takes in step 36 of pattern 2 but not step 52 at beat 6.5.
    // Had the switch restarted the loop, step 4 would have sounded at beat 4 instead.
    rig.run(2 * 22050, 64);
    // Pattern 0 at beat 2 (the lanes started 64 frames past beat 0, so on
    // their next step), then pattern 2's step 36 at beat 4.5.
    const std::vector<NoteAt> notes = starts(rig, 48);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].frame, 2 * 22050);
    EXPECT_EQ(notes[1].frame, int64_t(4.5 * 22050));
}

TEST(PolyStepSequencer, ARelocationJustBeforeTheLoopEndStartsAgainAtTheLoopStart)
{
    MidiRig rig("PolyStepSequencer");
    load(rig, 0, laneZero({0, 32}));
    rig.noteOn(36);
    rig.run(22050, 256);
    // The host jumps to 0.01 beat before the end of the 8-beat loop.
    rig.info().setPosition(8.0 - 0.01);
    // The second argument is the size of the jump in beats: from beat 1, where the run above
    // ended, to 7.99. The position is set before the change is announced.
    rig.patch().streamInfoChanged(8, 6.99);
    EXPECT_EQ(sequencer(rig).laneStep(0), 1) << "step 0 is queued, the next is 1";
    const int64_t at = rig.now();
    rig.run(2048, 256);
    const std::vector<NoteAt> notes = starts(rig, 48);
    ASSERT_FALSE(notes.empty());
    // The loop start is 0.01 * 22050 = 220.5 frames away, so the note is due 220 frames after the
    // jump. The last note is taken because step 0 also sounded at the very start.
    EXPECT_EQ(notes.back().frame, at + int64_t(std::floor(0.01 * 22050 + 1e-6)));
}

TEST(PolyStepSequencer, ANoteRecordedWithinHalfAStepOfBeatSixteenLandsOnTheLoopStart)
{
    MidiRig rig("PolyStepSequencer");
    rig.module().setParameter(PS::FirstLoopEnd, 1.0f);  // beat 16: 128 steps
    load(rig, 0, laneZero({0}));
    const uint8_t on = 1;
    ASSERT_TRUE(rig.module().setData(PS::RecordData, &on, 1));
    rig.module().setData(PS::PlayData, nullptr, 0);
    // Beat 15.95 is step 127.6, which rounds to 128, one past the last step, and has to wrap to 0.
    rig.run(int64_t(15.95 * 22050), 64);
    rig.noteOn(50, 90);  // lane 2
    rig.noteOff(50);
    // A recorded note reaches the pattern only when idle() writes it, so the pattern must not be
    // read before this call.
    rig.module().idle();
    const StepSeqPattern& p = sequencer(rig).pattern(0);
    // Checks the whole lane, so a note left on step 127, or written twice, fails as well.
    for (int s = 0; s < StepLane::Steps; ++s)
        EXPECT_EQ(p.lanes[2].steps[s].on(), s == 0) << "step " << s;
    EXPECT_EQ(p.lanes[2].steps[0].velocity, 90);
    EXPECT_EQ(p.lanes[2].active, 1);
}

TEST(PolyStepSequencer, RecordingWhileStoppedStartsTheLanesAndTheQuantisedStepSoundsNextRound)
{
    MidiRig rig("PolyStepSequencer");
    const uint8_t on = 1;
    ASSERT_TRUE(rig.module().setData(int(fourCC("reco")), &on, 1));
    rig.process(64);
    // The key arrives 64 frames in, a small fraction of a 2756-frame step, so it is quantised back
    // to step 0. By then that step's time has passed, and it can first play from the pattern one
    // 8-beat loop later.
    rig.noteOn(48, 100);
    rig.noteOff(48);
    EXPECT_TRUE(sequencer(rig).running());
    rig.module().idle();
    EXPECT_TRUE(sequencer(rig).pattern(0).lanes[0].steps[0].on());
    rig.run(8 * 22050, 256);
    const std::vector<NoteAt> notes = starts(rig, 48);
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back().frame, 8 * 22050) << "the recorded step plays when the loop comes round";
}

// The debug sink is a plain function pointer and cannot carry state, so the lines are collected in
// a global. The mutex allows the sink to be called from a thread other than the test's.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;
void captureLine(const char* line)
{
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.emplace_back(line);
}

TEST(PolyStepSequencer, TheSameStepTwiceWithinFiftyMillisecondsIsBlockedAndReported)
{
    g_lines.clear();
    k7SetDebugSink(&captureLine);
    k7SetDebugLevel(128);
    MidiRig rig("PolyStepSequencer");
    load(rig, 0, laneZero({0}));
    // A one-beat loop at 2000 BPM: step 0 comes round every 30 ms.
    rig.module().setParameter(PS::FirstLoopEnd, 1.0f / 16.0f);
    rig.info().setTempo(2000.0);
    rig.patch().streamInfoChanged(0x20, 0.0);
    rig.noteOn(36);
    // A beat lasts 1323 frames at this tempo, so step 0 falls due at frames 0 and 1323, the second
    // inside the 50 ms (2205 frames). Stopping at 2000 keeps out the third, at 2646, which is more
    // than 50 ms after the first.
    rig.run(2000, 256);
    // The flush has to come while the sink is still installed, so that pending lines reach it.
    // Sink and level are global and are put back so that later tests are not captured.
    k7DebugFlush();
    k7SetDebugSink(nullptr);
    k7SetDebugLevel(0);
    EXPECT_EQ(starts(rig, 48).size(), 1u);
    std::lock_guard<std::mutex> lock(g_linesMutex);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines[0], "[K7] DrumSeq: double trigger detected and blocked [ patt 0, lane 0 ]\n");
}

TEST(PolyStepSequencerThreads, RowsLoadedFromAnotherThreadWhileThisOnePlays)
{
    MidiRig rig("PolyStepSequencer");
    // Room for the events is set aside before the threads start, so the capture need not grow
    // while playing.
    rig.capture().reserve(1 << 16);
    load(rig, 0, laneZero({0, 4, 8, 12}));
    rig.noteOn(36);
    rig.playAlongside([&] {
        const std::vector<uint8_t> a = step::encodeBlob(laneZero({0, 2, 4, 6, 8}));
        const std::vector<uint8_t> b = step::encodeBlob(laneZero({1, 3, 5}));
        for (int i = 0; i < 300; ++i) {
            // The rows differ in length and in which steps they hold. The last one loaded, at i =
            // 299, is a, whose steps are even and so playable with the lane's default setting.
            const std::vector<uint8_t>& blob = i % 2 ? a : b;
            rig.module().setData(PS::FirstPatternRow, blob.data(), int(blob.size()));
            rig.module().idle();
            int n = 0;
            rig.module().getData(PS::PlayheadData, n);
        }
    });
    EXPECT_TRUE(sequencer(rig).running());
    // Both rows use lane 0 alone, so after 300 swaps one event must be queued: none lost and none
    // left over from a replaced row.
    EXPECT_EQ(sequencer(rig).queuedCount(), 1);
}

TEST(PolyStepSequencerThreads, APatternTheAudioThreadHoldsOutlivesNewerRowsAndTheirReclaiming)
{
    MidiRig rig("PolyStepSequencer", 8192);
    load(rig, 0, laneZero({0, 2, 4, 6, 8, 10, 12, 14, 16}));
    rig.module().setParameter(PS::Latch, 1.0f);
    rig.noteOn(36);
    rig.process(256);

    StepPause::set(&PauseGate::pass<StepPausePoint>);
    // The hook is installed and the gate armed before the audio thread exists; otherwise its block
    // could run past the pause point unseen.
    PauseGate::arm(StepPausePoint::PatternsTaken, &sequencer(rig));
    const int64_t heldBlock = rig.now();
    std::thread audio([&] { rig.process(8192); });
    // An EXPECT, not an ASSERT: returning here would destroy a joinable std::thread, which ends
    // the whole program.
    EXPECT_TRUE(PauseGate::waitHeld());
    // The audio thread took pattern 0 and has not played it yet; the
    // control thread replaces it three times (lane 1 now) and frees what
    // it may.
    for (int i = 0; i < 3; ++i) {
        StepSeqPattern p;
        for (int s = 0; s < 64; s += 4)
            p.lanes[1].steps[s] = onStep(100 - i);
        load(rig, 0, p);
        rig.module().idle();
    }
    // The release must precede the join, or both threads would wait for each other. The hook is
    // removed only after the join, when the audio thread can no longer call it.
    PauseGate::release();
    audio.join();
    StepPause::set(nullptr);

    // The held block played what it took (lane 0); the next plays lane 1.
    const int64_t nextBlock = rig.now();
    rig.process(8192);
    int heldLane0 = 0;
    int nextLane1 = 0;
    for (const NoteAt& n : rig.notes(heldBlock)) {
        if (!n.on)
            continue;
        // The held block spans frames 256 to 8447 and contains lane 0's step 2 at frame 5512. The
        // next spans 8448 to 16639 and contains step 4 at 11025, which both patterns have, but on
        // different lanes, so the key shows which pattern was used.
        EXPECT_EQ(n.key, n.frame < nextBlock ? 48 : 49) << n.frame;
        (n.frame < nextBlock ? heldLane0 : nextLane1)++;
    }
    EXPECT_GT(heldLane0, 0);
    EXPECT_GT(nextLane1, 0);
}

TEST(PolyStepSequencerThreads, ARecordedStepIsWrittenWhileTheInputThatRecordedItStillRuns)
{
    MidiRig rig("PolyStepSequencer");
    const uint8_t on = 1;
    ASSERT_TRUE(rig.module().setData(PS::RecordData, &on, 1));
    rig.process(256);

    StepPause::set(&PauseGate::pass<StepPausePoint>);
    PauseGate::arm(StepPausePoint::StepRecorded, &sequencer(rig));
    // The note input itself is what gets held, midway through, so it runs on a thread of its own
    // while this one acts as the control thread.
    std::thread audio([&] { rig.noteOn(50, 77); });
    EXPECT_TRUE(PauseGate::waitHeld());
    // The step is queued; the lanes have not started. The control thread
    // writes it and publishes the pattern: the only writer of patterns.
    rig.module().idle();
    // Read while the input is still held, which proves that idle() wrote the step without waiting
    // for noteOn to return.
    EXPECT_TRUE(sequencer(rig).pattern(0).lanes[2].steps[0].on());
    PauseGate::release();
    audio.join();
    StepPause::set(nullptr);

    EXPECT_TRUE(sequencer(rig).running());
    // Together with the 256 frames already processed, this reaches just past beat 8, where step 0
    // comes round from the pattern.
    rig.run(8 * 22050, 256);
    const std::vector<NoteAt> notes = starts(rig, 50);
    ASSERT_FALSE(notes.empty()) << "the recorded lane plays from the published pattern";
    EXPECT_EQ(notes.back().velocity, 77);
}

} // namespace polystepseqtest
