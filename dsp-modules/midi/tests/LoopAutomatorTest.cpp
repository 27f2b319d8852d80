// The loop automator: lanes played to the frame (held steps, ramps, back and
// forth, one shot and held keys), following a sequencer's phrase through its
// patch, the lanes reaching real assignments, the data row and the editing
// commands with what they refuse.
#include "MidiTestRig.h"

#include "automation/LoopAutomator.h"

#include "K7Engine/K7ModuleRegistry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace loopautomatortest {

using namespace automation;
using miditest::MidiRig;
using LA = LoopAutomator;

// Frames per beat in the rig's stream. It does not divide evenly into steps: a quarter-beat step
// lasts 5512.5 frames and a sixteenth of a beat 1378.125, so the expected frames below are
// truncated to whole ones.
constexpr int kBeat = 22050;

// One call of the automator to its lane target, kept in order of arrival.
struct Call
{
    int64_t frame;
    // Zero-based index; the tests' own comments count lanes from 1, so "lane 1" is index 0 here.
    int lane;
    /// A value, or for a lane switched on or off -1 / -2.
    float value;
};
// Both markers are negative because lane values run from 0 to 1, so the sign alone tells a switch
// from a value.
constexpr float kOn = -1.0f;
constexpr float kOff = -2.0f;

// Records what the lanes send, with the rig's frame.
class Recorder final : public K7AutoLaneTarget
{
public:
    // Room for 65536 calls is taken up front, so recording does not reallocate until that many
    // have arrived.
    Recorder(MidiRig& rig, LA& automator) : m_rig(rig), m_automator(automator) { calls.reserve(1 << 16); }
    void setAutoLaneValue(int lane, float value) override { calls.push_back({frame(), lane, value}); }
    void setAutoLaneActive(int lane, bool active) override { calls.push_back({frame(), lane, active ? kOn : kOff}); }

    std::vector<Call> calls;
    /// The values of one lane.
    std::vector<Call> values(int lane) const
    {
        // Switch markers are dropped by the test for zero or more; a value of exactly 0, which a
        // step of -100 gives, is kept.
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.lane == lane && c.value >= 0.0f)
                out.push_back(c);
        return out;
    }
    // Frames at which a lane was switched, where `which` is kOn or kOff. The exact float
    // comparison holds because the markers are stored unchanged.
    std::vector<int64_t> switches(int lane, float which) const
    {
        std::vector<int64_t> out;
        for (const Call& c : calls)
            if (c.lane == lane && c.value == which)
                out.push_back(c.frame);
        return out;
    }

private:
    // The rig's position plus the automator's own offset gives a frame that can be compared
    // between runs with different block sizes.
    int64_t frame() const { return m_rig.now() + m_automator.frameNow(); }
    MidiRig& m_rig;
    LA& m_automator;
};

// A patch with one loop automator whose lanes report to a Recorder instead of only driving the
// patch's assignments.
struct Rig
{
    // The initialisers depend on each other: the automator is looked up in the rig, and the
    // recorder keeps references to both. Members are built in the order of their declaration, so
    // that order has to stay rig, automator, recorder.
    explicit Rig(int block = 256) : block(block), rig("LoopAutomator", 1024), automator(*rig.as<LA>()), recorder(rig, automator)
    {
        automator.setLaneTarget(&recorder);
    }
    bool setPattern(const AutomationPattern& p)
    {
        // Tests write points straight into the lanes, so the points are counted here before the
        // row is sent. Working on a copy leaves the caller's pattern as it was, ready to be sent
        // to another rig.
        AutomationPattern copy = p;
        for (AutomationLane& lane : copy.lanes)
            lane.countPoints();
        return automator.setData(LA::PatternRow, &copy, int(sizeof copy));
    }
    // Parameters are normalised: run mode number 1 is sent as 0.5 and number 2 as 1.0.
    void setMode(int lane, LA::RunMode mode) { automator.setParameter(LA::FirstLaneMode + lane, float(int(mode)) / 2.0f); }
    void run(int64_t frames) { rig.run(frames, block); }
    int block;
    MidiRig rig;
    LA& automator;
    Recorder recorder;
};

float out(float step)
{
    return step * 0.005f + 0.5f;
}

// Sends one edit command as the raw bytes of its struct and returns whether the automator accepted
// it. Unused arguments go out as 0.
bool command(LA& automator, int which, int lane, int step, int value = 0, int a = 0, int b = 0, int c = 0)
{
    const LaneEditCommand cmd{which, lane, step, value, a, b, c};
    return automator.setData(LA::EditData, &cmd, int(sizeof cmd));
}

TEST(LoopAutomator, SetStepsPlayOnTheirFramesAtAnyBlockSize)
{
    // Lane 1: quarter steps 0 and 2 set, loop of 4 steps (one beat). Lane
    // 2: sixth-beat steps, a loop of 16 (16/6 beats).
    AutomationPattern p;
    // The loop's end is exclusive: steps 0 to 3 play, and step 0 comes round again on the next
    // beat.
    p.lanes[0].loopEnd = 4;
    p.lanes[0].points[0] = {1, 40.0f};
    p.lanes[0].points[2] = {1, -20.0f};
    p.lanes[1].stepLength = 1;
    // With a single set step the lane sends one value per pass, so the distance between two calls
    // is the loop's length.
    p.lanes[1].points[0] = {1, 100.0f};
    std::vector<std::vector<Call>> timelines;
    for (int block : {64, 1024}) {
        Rig r(block);
        ASSERT_TRUE(r.setPattern(p));
        r.run(3 * kBeat);
        timelines.push_back(r.recorder.values(0));
        const std::vector<Call> v = r.recorder.values(0);
        ASSERT_GE(v.size(), 4u) << block;
        // Step 2 of four quarter steps lies half a beat in: frames 0, 11025, 22050 and 33075.
        const int64_t expected[4] = {0, kBeat / 2, kBeat, kBeat + kBeat / 2};
        const float values[4] = {out(40), out(-20), out(40), out(-20)};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(v[std::size_t(i)].frame, expected[i]) << block << " " << i;
            EXPECT_FLOAT_EQ(v[std::size_t(i)].value, values[i]);
        }
        // The sixth-beat lane wraps by exactly 16/6 beats.
        const std::vector<Call> w = r.recorder.values(1);
        ASSERT_GE(w.size(), 2u);
        // This is 58800 frames, which fits into the 66150 frames of the run, so the second pass is
        // seen.
        EXPECT_EQ(w[1].frame - w[0].frame, int64_t(16.0 / 6.0 * kBeat));
    }
    // Beyond the four calls checked above, the whole timelines for blocks of 64 and 1024 frames
    // have to agree.
    ASSERT_EQ(timelines[0].size(), timelines[1].size());
    for (std::size_t i = 0; i < timelines[0].size(); ++i)
        EXPECT_EQ(timelines[0][i].frame, timelines[1][i].frame) << i;
}

// The next set step after the only one is that step itself, one loop later, so both ends of the
// ramp have the same value.
TEST(LoopAutomator, ASingleRampingStepRampsBackToItselfAsAConstant)
{
    Rig r;
    AutomationPattern p;
    p.lanes[0].interpolate = 1;
    p.lanes[0].points[3] = {1, 30.0f};
    ASSERT_TRUE(r.setPattern(p));
    r.run(8 * kBeat);
    const std::vector<Call> v = r.recorder.values(0);
    // Eight beats hold up to 128 ticks. A lane that only sent its set step would make about two
    // calls in that time, so the count shows that the ramp really ticks.
    ASSERT_GT(v.size(), 60u) << "ramp ticks every sixteenth of a beat";
    for (const Call& c : v)
        EXPECT_FLOAT_EQ(c.value, out(30));
}

TEST(LoopAutomator, ARampMovesInSixteenthsOfABeatToTheNextSetStep)
{
    Rig r;
    AutomationPattern p;
    p.lanes[0].interpolate = 1;
    p.lanes[0].loopEnd = 8;
    p.lanes[0].points[0] = {1, -100.0f};
    p.lanes[0].points[4] = {1, 100.0f};
    ASSERT_TRUE(r.setPattern(p));
    // The extra 512 frames carry the run past frame 22050, where step 4 begins.
    r.run(kBeat + 512);
    const std::vector<Call> v = r.recorder.values(0);
    // 4 steps of a quarter: 16 ticks of 1378 frames, from 0 to 1.
    ASSERT_GE(v.size(), 18u);
    EXPECT_FLOAT_EQ(v[0].value, 0.0f);
    EXPECT_EQ(v[1].frame, 1378);
    EXPECT_NEAR(v[1].value, 1.0f / 16.0f, 1e-6);
    EXPECT_NEAR(v[15].value, 15.0f / 16.0f, 1e-5);
    // The last tick reaches the next value just before its step.
    EXPECT_EQ(v[16].frame, 16 * 1378);
    EXPECT_FLOAT_EQ(v[16].value, 1.0f);
    EXPECT_EQ(v[17].frame, kBeat);
    EXPECT_FLOAT_EQ(v[17].value, 1.0f);
}

TEST(LoopAutomator, ABackAndForthLaneRepeatsItsEndSteps)
{
    Rig r;
    AutomationPattern p;
    p.lanes[0].flags = AutomationLane::BackAndForth;
    p.lanes[0].loopEnd = 3;
    for (int s = 0; s < 3; ++s)
        p.lanes[0].points[s] = {1, float(s * 10)};
    ASSERT_TRUE(r.setPattern(p));
    r.run(3 * kBeat);
    const std::vector<Call> v = r.recorder.values(0);
    // Each turn plays the end step twice, so a loop of three steps repeats after six: 0 1 2 2 1 0.
    const int order[] = {0, 1, 2, 2, 1, 0, 0, 1, 2, 2, 1};
    ASSERT_GE(v.size(), std::size(order));
    for (std::size_t i = 0; i < std::size(order); ++i) {
        EXPECT_FLOAT_EQ(v[i].value, out(float(order[i] * 10))) << i;
        // Multiplying before dividing keeps the half frames from adding up: step 3 is due at
        // 16537, whereas three truncated steps would give 16536.
        EXPECT_EQ(v[i].frame, int64_t(i) * kBeat / 4) << i;
    }
}

TEST(LoopAutomator, KeyLanesRunForTheirKeyAndLeaveTheMiddleValueWhenTheyStop)
{
    struct Case
    {
        const char* what;
        LA::RunMode mode;
        // Both frames are counted from the start of the run, not from the key.
        int64_t releaseAt;
        int64_t stopsAt;
    };
    // Lane 1 answers key 12. Started between steps, a lane falls in with
    // the song's beat: a one-shot lane plays to its loop's end at the
    // song's beat 1 whatever the key does; a held lane stops with its key.
    const Case cases[] = {
        {"key triggered", LA::RunMode::KeyTriggered, 1024, kBeat},
        {"key held", LA::RunMode::KeyHeld, 3 * kBeat, 3 * kBeat},
    };
    for (const Case& c : cases) {
        Rig r;
        r.setMode(0, c.mode);
        AutomationPattern p;
        p.lanes[0].loopEnd = 4;
        for (int s = 0; s < 4; ++s)
            p.lanes[0].points[s] = {1, 50.0f};
        ASSERT_TRUE(r.setPattern(p));
        r.run(1024);
        EXPECT_TRUE(r.recorder.values(0).empty()) << c.what << ": plays before its key";
        r.rig.noteOn(12);
        // The 1024 frames already run are taken off. For the triggered lane nothing is left, so
        // its key is released at once and the lane must still play on to frame 22050.
        r.run(c.releaseAt - 1024);
        r.rig.noteOff(12);
        r.run(4 * kBeat);
        const std::vector<int64_t> offs = r.recorder.switches(0, kOff);
        ASSERT_FALSE(offs.empty()) << c.what;
        // Only the last switch-off counts; earlier ones do not disturb the check.
        EXPECT_EQ(offs.back(), c.stopsAt) << c.what;
        EXPECT_EQ(r.recorder.values(0).back().frame < offs.back() + 1, true) << c.what;
        EXPECT_FALSE(r.automator.laneRunning(0)) << c.what;
    }
}

// Answers "curp" and "lpfr" for a phrase of two beats that starts at the
// song's frame 0, as a sequencer in the patch would.
class FakePhrase : public K7MidiPart
{
public:
    using K7MidiPart::K7MidiPart;
    // Both answers are worked out from the stream's current position at the time of asking. The
    // caller gets a pointer, so the numbers live in members that outlast the call; the next
    // question of the same kind overwrites them.
    const void* getData(int id, int& length) override
    {
        const qvStreamInfo* info = streamInfo();
        const double x = std::fmod(info->getPosition(), 2.0);
        if (uint32_t(id) == qvFourCC("curp")) {
            m_curp = float(x);
            length = 4;
            return &m_curp;
        }
        if (uint32_t(id) == qvFourCC("lpfr")) {
            // Frames left until the phrase ends: half a beat in, 1.5 beats remain, which is 33075
            // frames.
            m_lpfr = int32_t(std::lround((2.0 - x) * info->getSamplesPerBeat()));
            length = 4;
            return &m_lpfr;
        }
        return K7MidiPart::getData(id, length);
    }

private:
    float m_curp = 0.0f;
    int32_t m_lpfr = 0;
};

TEST(LoopAutomator, FollowingLanesRestartAtTheirLoopStartWhenThePhraseEnds)
{
    // A function-local static registers the type once per process, even if the test is repeated.
    static const bool registered =
        registerModule("TestFakePhrase", &k7CreateModule<FakePhrase>, K7ModuleCategory::MidiProcessor);
    (void)registered;
    Rig r;
    const std::string doc = miditest::partDocument("TestFakePhrase");
    ASSERT_TRUE(r.rig.patch().insertPart(r.rig.patch().partCount(), doc.c_str(), int(doc.size()),
                                         K7PartAssignments::Keep));
    AutomationPattern p;
    // Lane 1 follows, lane 2 does not; both loops are four beats long.
    for (int l = 0; l < 2; ++l) {
        // Each step's value is its own number, so a recorded value tells which step was played.
        for (int s = 0; s < 16; ++s)
            p.lanes[l].points[s] = {1, float(s)};
    }
    p.lanes[0].flags = AutomationLane::Follow;
    ASSERT_TRUE(r.setPattern(p));
    r.run(3 * kBeat);
    // Undoes out() to get the step number back: 0.54 gives 8. It returns -1 when the lane sent
    // nothing on exactly that frame.
    const auto stepAt = [](const std::vector<Call>& v, int64_t frame) {
        for (const Call& c : v)
            if (c.frame == frame)
                return int(std::lround((c.value - 0.5f) / 0.005f));
        return -1;
    };
    // Five frames before the phrase's end the follower is back at step 0.
    const std::vector<Call> follower = r.recorder.values(0);
    EXPECT_EQ(stepAt(follower, 2 * kBeat - 5), 0);
    // The lead of five frames stays after the restart: step 1 is expected at 49607, a quarter beat
    // after the early step 0.
    EXPECT_EQ(stepAt(follower, 2 * kBeat + kBeat / 4 - 5), 1);
    const std::vector<Call> other = r.recorder.values(1);
    // Without the follow flag the lane runs on through its four-beat loop, so two beats in it has
    // reached step 8.
    EXPECT_EQ(stepAt(other, 2 * kBeat), 8);
}

TEST(LoopAutomator, ActiveOffStopsEveryLaneAndTheQueue)
{
    Rig r;
    AutomationPattern p;
    p.lanes[0].points[0] = {1, 10.0f};
    // A ramping lane sends ticks all the time, so any event left in the queue after the stop would
    // show up as a later value.
    p.lanes[5].interpolate = 1;
    p.lanes[5].points[0] = {1, 10.0f};
    p.lanes[5].points[8] = {1, 90.0f};
    ASSERT_TRUE(r.setPattern(p));
    r.run(kBeat);
    ASSERT_TRUE(r.automator.laneRunning(0));
    ASSERT_TRUE(r.automator.laneRunning(5));
    r.automator.setParameter(LA::Active, 0.0f);
    // One block is allowed for the switch to take effect; the four beats after it must stay
    // silent.
    r.run(256);
    const int64_t stoppedAt = r.rig.now();
    r.run(4 * kBeat);
    for (int l = 0; l < Lanes; ++l) {
        EXPECT_FALSE(r.automator.laneRunning(l)) << l;
        EXPECT_FALSE(r.recorder.switches(l, kOff).empty()) << l;
    }
    EXPECT_LT(r.recorder.values(5).back().frame, stoppedAt);
    EXPECT_EQ(r.automator.queuedCount(), 0);
    // Keys still pass through.
    r.rig.noteOn(60);
    ASSERT_FALSE(r.rig.capture().events().empty());
}

TEST(LoopAutomator, LanesDriveTheAssignmentsOfTheirPatch)
{
    // A real patch: AutoLane1 drives the Speed of a second part, over the
    // parameter's whole range.
    MidiRig rig("LoopAutomator");
    // The target is a second automator, used only because it has a Speed parameter to drive.
    const std::string doc = "<K7Part Version=\"1.0\" Type=\"LoopAutomator\" Name=\"Target\">"
                            "<K7Assign Source=\"AutoLane1\" Dest=\"Speed\"/></K7Part>";
    ASSERT_TRUE(rig.patch().insertPart(rig.patch().partCount(), doc.c_str(), int(doc.size()),
                                       K7PartAssignments::Keep));
    const int target = rig.patch().partCount() - 1;
    AutomationPattern p;
    p.lanes[0].loopEnd = 4;
    p.lanes[0].points[0] = {1, 100.0f};
    p.lanes[0].points[2] = {1, -60.0f};
    // This test uses a bare MidiRig, so it has to count the points itself, as Rig::setPattern does
    // for the others.
    p.lanes[0].countPoints();
    ASSERT_TRUE(rig.module().setData(LA::PatternRow, &p, int(sizeof p)));
    rig.run(kBeat / 4, 256);
    EXPECT_FLOAT_EQ(rig.patch().partParameter(target, LA::Speed), 1.0f);
    // This brings the run to frame 16537, past step 2 at 11025 and before the loop wraps at 22050,
    // so -60 is being held: 0.2.
    rig.run(kBeat / 2, 256);
    EXPECT_FLOAT_EQ(rig.patch().partParameter(target, LA::Speed), 0.2f);
    // Stopped, the lane leaves its destination in the middle.
    rig.module().setParameter(LA::FirstLaneActive, 0.0f);
    rig.run(256, 256);
    EXPECT_FLOAT_EQ(rig.patch().partParameter(target, LA::Speed), 0.5f);
}

TEST(LoopAutomator, RowsInEitherLayoutAndRefusedOnes)
{
    Rig r;
    AutomationPattern p;
    p.lanes[2].stepLength = 6;
    p.lanes[2].loopStart = 3;
    p.lanes[2].loopEnd = 9;
    p.lanes[2].points[4] = {1, -42.0f};
    p.lanes[2].countPoints();
    // The older layout: 24-byte points.
    std::vector<uint8_t> older(std::size_t(OlderPatternBytes), 0);
    for (int l = 0; l < Lanes; ++l) {
        std::memcpy(older.data() + l * OlderLaneBytes, &p.lanes[l], 28);
        for (int s = 0; s < Steps; ++s) {
            uint8_t* point = older.data() + l * OlderLaneBytes + 28 + s * 24;
            std::memcpy(point, &p.lanes[l].points[s].flags, 4);
            std::memcpy(point + 20, &p.lanes[l].points[s].value, 4);
        }
    }
    ASSERT_TRUE(r.automator.setData(LA::PatternRow, older.data(), int(older.size())));
    // The comparison covers every byte, including the point count, which is why p was counted
    // above.
    EXPECT_EQ(std::memcmp(&r.automator.pattern(), &p, sizeof p), 0);

    // A refused row must return false and also leave the pattern loaded before it untouched, so no
    // part of a bad row may be applied.
    const auto refused = [&](const char* what, const std::vector<uint8_t>& row) {
        EXPECT_FALSE(r.automator.setData(LA::PatternRow, row.data(), int(row.size()))) << what;
        EXPECT_EQ(std::memcmp(&r.automator.pattern(), &p, sizeof p), 0) << what << ": changed";
    };
    std::vector<uint8_t> row(sizeof p);
    std::memcpy(row.data(), &p, sizeof p);
    refused("one byte short", std::vector<uint8_t>(row.begin(), row.end() - 1));
    refused("one byte long", [&] { auto v = row; v.push_back(0); return v; }());
    // Each bad row starts again from the valid pattern, so it has a single fault and is refused
    // for that one alone.
    AutomationPattern bad = p;
    bad.lanes[7].stepLength = 7;
    std::memcpy(row.data(), &bad, sizeof bad);
    refused("step length past the table", row);
    bad = p;
    bad.lanes[1].loopStart = 5;
    // Because the end is exclusive, a loop from 5 to 5 contains no step.
    bad.lanes[1].loopEnd = 5;
    std::memcpy(row.data(), &bad, sizeof bad);
    refused("empty loop", row);
    bad = p;
    bad.lanes[1].loopEnd = 33;
    std::memcpy(row.data(), &bad, sizeof bad);
    refused("loop past the last step", row);
    // Names: 61 characters at most, measured within the bytes given.
    const std::string longName(62, 'x');
    // A name of 62 characters is answered true but not taken: the lane keeps its default name.
    EXPECT_TRUE(r.automator.setData(LA::FirstLaneName, longName.c_str(), int(longName.size()) + 1));
    int length = 0;
    EXPECT_STREQ(static_cast<const char*>(r.automator.getData(LA::FirstLaneName, length)), "Param 1");
    const char unterminated[4] = {'E', 'n', 'v', '1'};
    // Four bytes with no terminator: the name has to end where the given length ends, and it reads
    // back terminated.
    EXPECT_TRUE(r.automator.setData(LA::FirstLaneName + 1, unterminated, 4));
    EXPECT_STREQ(static_cast<const char*>(r.automator.getData(LA::FirstLaneName + 1, length)), "Env1");
}

TEST(LoopAutomator, EditCommandsOutsideThePatternAreIgnoredAndEachIsOneUndoStep)
{
    Rig r;
    LA& a = r.automator;
    // Visible lanes start at 0: lane 12, step 32 and a step length of 7 are
    // outside.
    EXPECT_FALSE(command(a, 13, 12, 0, 50));
    EXPECT_FALSE(command(a, 13, 0, 32, 50));
    EXPECT_FALSE(command(a, 17, 0, 0, 7));
    EXPECT_FALSE(command(a, 13, 0, -1, 50));
    const AutomationPattern empty;
    EXPECT_EQ(std::memcmp(&a.pattern(), &empty, sizeof empty), 0);

    ASSERT_TRUE(command(a, 13, 0, 3, 50));
    ASSERT_TRUE(command(a, 13, 1, 5, -70));
    ASSERT_TRUE(command(a, 17, 1, 0, 4));
    EXPECT_EQ(a.pattern().lanes[1].stepLength, 4);
    EXPECT_TRUE(a.model().canUndo());
    // Undo runs backwards one command at a time: first the step length returns from 4 to 2, then
    // step 5 of the second lane disappears, while the step set first stays.
    a.model().undo();
    EXPECT_EQ(a.pattern().lanes[1].stepLength, 2);
    EXPECT_TRUE(a.pattern().lanes[1].points[5].isSet());
    a.model().undo();
    EXPECT_FALSE(a.pattern().lanes[1].points[5].isSet());
    EXPECT_TRUE(a.pattern().lanes[0].points[3].isSet());
    a.model().redo();
    EXPECT_FLOAT_EQ(a.pattern().lanes[1].points[5].value, -70.0f);

    // A selection of lane 1 set to a ramp from -100 to 100 (command 28).
    ASSERT_TRUE(command(a, 13, 0, 9, 0));
    ASSERT_TRUE(command(a, 13, 0, 20, 0));
    ASSERT_TRUE(command(a, 33, 0, 0));
    ASSERT_TRUE(command(a, 28, 0, 0));
    EXPECT_FLOAT_EQ(a.pattern().lanes[0].points[3].value, -100.0f);
    // The ramp is spread over the set points by their order, not their position: the middle one of
    // three gets 0, although step 9 lies only 6 of 17 steps along, which would give about -29.
    EXPECT_FLOAT_EQ(a.pattern().lanes[0].points[9].value, 0.0f);
    EXPECT_FLOAT_EQ(a.pattern().lanes[0].points[20].value, 100.0f);
    // Cleared, the lane has no points and stops.
    ASSERT_TRUE(command(a, 47, 0, 0));
    EXPECT_EQ(a.pattern().lanes[0].hasPoints, 0);
    // The second lane still has step 5 from the redo, so it runs while the cleared lane does not.
    r.run(512);
    EXPECT_FALSE(a.laneRunning(0));
    EXPECT_TRUE(a.laneRunning(1));
}

} // namespace loopautomatortest
