// The arpeggiator played through a patch into a capture at 120 BPM and
// 44.1 kHz (22050 frames a beat): its timing to the frame, free and on the
// grid (across a relocation and a tempo change), its modes, latch, pedal,
// scale, status answers and announcements.
#include "MidiTestRig.h"

#include "arpeggiator/Arpeggiator.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

namespace arpeggiatortest {

using miditest::Captured;
using miditest::MidiRig;
using A = Arpeggiator;

// Not a divisor of the step length (5512 / 256 is about 21.5), so steps fall inside blocks and
// their frame offsets are tested too.
constexpr int kBlock = 256;
// A 1/16 step at 120 BPM: 0.25 x 22050.
constexpr int kStep = 5512;

// A captured note-on or note-off cut down to what the tests compare. Velocity is left out, so two
// notes that differ only in that are equal.
struct Note
{
    bool on;
    int key;
    int64_t frame;
    bool operator==(const Note& o) const { return on == o.on && key == o.key && frame == o.frame; }
};

// gtest finds this operator through the namespace and prints a failed comparison as, for example,
// "off 60 @2756".
std::ostream& operator<<(std::ostream& out, const Note& n)
{
    return out << (n.on ? "on " : "off ") << n.key << " @" << n.frame;
}

// Events before frame `from` and everything but note-ons and note-offs are left out. The order of
// the capture is kept.
std::vector<Note> notes(const MidiRig& rig, int64_t from = 0)
{
    std::vector<Note> out;
    for (const Captured& c : rig.capture().events()) {
        if (c.frame < from)
            continue;
        if (c.isNoteOn())
            out.push_back({true, c.key(), c.frame});
        else if (c.isNoteOff())
            out.push_back({false, c.key(), c.frame});
    }
    return out;
}

/// The keys of the steps played, a step being the note-ons of one frame.
std::vector<std::vector<int>> steps(const MidiRig& rig, int64_t from = 0)
{
    std::vector<std::vector<int>> out;
    // No note has frame -1, so the first note-on opens a step and out.back() is there to be
    // filled.
    int64_t frame = -1;
    for (const Note& n : notes(rig, from)) {
        if (!n.on)
            continue;
        if (n.frame != frame)
            out.emplace_back();
        frame = n.frame;
        out.back().push_back(n.key);
    }
    // Sorted, so that a chord compares equal whatever order its notes were sent in.
    for (std::vector<int>& s : out)
        std::sort(s.begin(), s.end());
    return out;
}

// Parameters run from 0 to 1, so `steps` is the highest step number, not the number of settings:
// octaves 1 to 4 are steps 0 to 3 of 3.
void set(MidiRig& rig, int parameter, int step, int steps)
{
    rig.module().setParameter(parameter, float(step) / float(steps));
}

TEST(Arpeggiator, PlaysHeldNotesToTheFrame)
{
    MidiRig rig("Arpeggiator");
    for (int key : {60, 64, 67})
        rig.noteOn(key);
    // Six steps and ten frames: just enough for the seventh note-on at 6 x 5512 = 33072. The
    // free-running step is a whole number of frames, as the exact grid would put that note at
    // 33075.
    rig.run(3 * 2 * kStep + 10, kBlock);
    // Half a step of 2756.25 frames, truncated.
    const std::vector<Note> expected = {
        {true, 60, 0},      {false, 60, 2756},  {true, 64, 5512},
        {false, 64, 8268},  {true, 67, 11024},  {false, 67, 13780},
        {true, 60, 16536},  {false, 60, 19292}, {true, 64, 22048},
        {false, 64, 24804}, {true, 67, 27560},  {false, 67, 30316},
        {true, 60, 33072},
    };
    EXPECT_EQ(notes(rig), expected);
}

TEST(Arpeggiator, ModesWalkTheHeldNotes)
{
    struct Case
    {
        const char* what;
        A::PlayMode mode;
        int octaves;
        std::vector<int> keys;
        std::vector<std::vector<int>> expected;
    };
    using M = A::PlayMode;
    // "Up and down" plays the end notes once at each turn, "up then down" twice. The chord mode
    // slides a window of three over the notes of both octaves, 60 64 67 72 76 79, one place a
    // step, and turns back at the top.
    const Case cases[] = {
        {"up, two octaves", M::Up, 2, {60, 64}, {{60}, {64}, {72}, {76}, {60}, {64}, {72}, {76}}},
        {"down", M::Down, 1, {60, 64, 67}, {{67}, {64}, {60}, {67}, {64}, {60}, {67}, {64}}},
        {"down, two octaves", M::Down, 2, {60, 64}, {{76}, {72}, {64}, {60}, {76}, {72}, {64}, {60}}},
        {"up and down", M::UpAndDown, 1, {60, 64, 67}, {{60}, {64}, {67}, {64}, {60}, {64}, {67}, {64}}},
        {"up then down", M::UpThenDown, 1, {60, 64, 67}, {{60}, {64}, {67}, {67}, {64}, {60}, {60}, {64}}},
        {"up sorts by key", M::Up, 1, {67, 60, 64}, {{60}, {64}, {67}, {60}, {64}, {67}, {60}, {64}}},
        {"play order keeps arrival", M::PlayOrder, 1, {67, 60, 64}, {{67}, {60}, {64}, {67}, {60}, {64}, {67}, {60}}},
        {"chord, two octaves", M::Chord, 2, {60, 64, 67},
         {{60, 64, 67}, {64, 67, 72}, {67, 72, 76}, {72, 76, 79}, {67, 72, 76}, {64, 67, 72}, {60, 64, 67}, {64, 67, 72}}},
    };
    for (const Case& c : cases) {
        MidiRig rig("Arpeggiator");
        set(rig, A::Mode, int(c.mode), 6);
        set(rig, A::Octaves, c.octaves - 1, 3);
        for (int key : c.keys)
            rig.noteOn(key);
        // Sixteen steps, twice what is compared, so the end of the run cannot cut the pattern
        // short.
        rig.run(8 * 2 * kStep, kBlock);
        std::vector<std::vector<int>> played = steps(rig);
        // The minimum keeps resize from padding a short result with empty steps.
        played.resize(std::min<std::size_t>(played.size(), 8));
        EXPECT_EQ(played, c.expected) << c.what;
    }
}

TEST(Arpeggiator, RandomModeDrawsFromTheHeldNotesAndOctaves)
{
    // The draws come from the calling thread's generator, and the rig runs on this thread, so the
    // seed fixes the whole sequence.
    k7SeedRandom(7);
    MidiRig rig("Arpeggiator");
    set(rig, A::Mode, int(A::PlayMode::Random), 6);
    set(rig, A::Octaves, 1, 3);
    for (int key : {60, 64, 67})
        rig.noteOn(key);
    rig.run(40 * 2 * kStep, kBlock);
    // The three held keys and the same keys an octave up.
    const std::set<int> allowed = {60, 64, 67, 72, 76, 79};
    std::set<int> seen;
    for (const std::vector<int>& s : steps(rig)) {
        ASSERT_EQ(s.size(), 1u);
        EXPECT_TRUE(allowed.count(s[0])) << s[0];
        seen.insert(s[0]);
    }
    EXPECT_GE(seen.size(), 4u) << "forty draws reach most of the six";
}

TEST(Arpeggiator, LatchKeepsPlayingAndANewKeyStartsOver)
{
    MidiRig rig("Arpeggiator");
    set(rig, A::Latch, 1, 1);
    rig.noteOn(60);
    rig.noteOn(64);
    rig.run(2 * kStep, kBlock);
    rig.noteOff(60);
    rig.noteOff(64);
    // Both keys are up, yet eight steps later it still runs on the latched notes.
    rig.run(4 * 2 * kStep, kBlock);
    EXPECT_EQ(rig.as<A>()->runState(), A::RunState::Running);
    const int64_t pressed = rig.now();
    // No key is down any more, so this press replaces the latched notes instead of joining them,
    // and one note is held afterwards.
    rig.noteOn(67);
    rig.run(4 * 2 * kStep, kBlock);
    // The released keys are gone: only the new one plays.
    for (const std::vector<int>& s : steps(rig, pressed))
        EXPECT_EQ(s, std::vector<int>{67});
    EXPECT_EQ(rig.as<A>()->heldCount(), 1);
}

TEST(Arpeggiator, TheSustainPedalLatchesUntilItIsLifted)
{
    MidiRig rig("Arpeggiator");
    // The pedal goes down before the key, so the release of 60 below comes while it is held.
    rig.midi(0xB0, 64, 127);
    rig.noteOn(60);
    rig.run(kStep, kBlock);
    rig.noteOff(60);
    rig.run(4 * 2 * kStep, kBlock);
    EXPECT_EQ(rig.as<A>()->runState(), A::RunState::Running);
    rig.midi(0xB0, 64, 0);
    // Four steps of time let the last step finish before the state is checked.
    rig.run(2 * 2 * kStep, kBlock);
    EXPECT_EQ(rig.as<A>()->runState(), A::RunState::Stopped);
    const int64_t stopped = rig.now();
    rig.run(4 * 2 * kStep, kBlock);
    EXPECT_TRUE(steps(rig, stopped).empty());
    // The pedal itself stayed with the arpeggiator.
    for (const Captured& c : rig.capture().events())
        EXPECT_FALSE((c.bytes[0] & 0xF0) == 0xB0 && c.bytes[1] == 64 && c.bytes[2] == 127);
}

TEST(Arpeggiator, SyncedStepsFallOnTheGridAcrossARelocationAndATempoChange)
{
    struct Case
    {
        const char* what;
        double tempo;
        int rate;
        double startBeats;
        double origin;
        int64_t firstFrame;
    };
    // The first frame is the distance to the next grid line times the frames in a beat, truncated.
    // In the last row that is 0.3 x 27278.35 = 8183.5, so 8183. Rate steps 0, 3 and 6 are 1/4, 1/8
    // and 1/16.
    const Case cases[] = {
        // (0.25 - 0.1) x 22050 = 3307.5
        {"1/16 from beat 0.1", 120.0, 6, 0.1, 0.0, 3307},
        // on the grid already: at once
        {"1/16 on a line", 120.0, 6, 2.0, 0.0, 0},
        // 1/4 steps from a bar origin at 0.5: the next line is 1.5
        {"1/4 from an origin at 0.5", 120.0, 0, 1.0, 0.5, 11025},
        // 97 BPM: 27278.35 frames a beat; 1/8 steps, the next line 0.5
        {"1/8 at 97 BPM", 97.0, 3, 0.2, 0.0, 8183},
    };
    for (const Case& c : cases) {
        MidiRig rig("Arpeggiator");
        set(rig, A::Sync, 1, 1);
        set(rig, A::Rate, c.rate, 9);
        // Tempo, position and origin are set before the key goes down, because a note on a grid
        // line starts at once.
        rig.info().setTempo(c.tempo);
        rig.info().setPosition(c.startBeats);
        rig.info().setBarOrigin(c.origin);
        rig.noteOn(60);
        rig.run(kBlock * 200, kBlock);
        const std::vector<Note> played = notes(rig);
        ASSERT_FALSE(played.empty()) << c.what;
        EXPECT_EQ(played[0], (Note{true, 60, c.firstFrame})) << c.what;
    }

    // Playing on, the host jumps to beat 17.3 and then changes to 97 BPM:
    // after the step under way, every note starts on the grid again.
    MidiRig rig("Arpeggiator");
    set(rig, A::Sync, 1, 1);
    rig.noteOn(60);
    rig.noteOn(64);
    struct Call
    {
        int64_t frame;
        double beats;
        double perSample;
    };
    std::vector<Call> calls;
    // Notes where each call starts, in frames and beats, before processing it. All blocks must go
    // through here, as a captured event's call number indexes this list.
    auto play = [&](int blocks) {
        for (int b = 0; b < blocks; ++b) {
            calls.push_back({rig.now(), rig.info().getPosition(), rig.info().getBeatsPerSample()});
            rig.process(kBlock);
        }
    };
    play(100);
    const int64_t jumped = rig.now();
    rig.info().setPosition(17.3);
    // The second argument is how far the position moved: 100 blocks are 25600 frames or about 1.16
    // beats, so the jump to 17.3 is about 16.14 beats.
    rig.patch().streamInfoChanged(8, 17.3 - double(jumped) / 22050.0);
    play(300);
    const int64_t changed = rig.now();
    rig.info().setTempo(97.0);
    rig.patch().streamInfoChanged(0x20, 0.0);
    play(300);
    int checked = 0;
    for (int64_t since : {jumped, changed}) {
        int seen = 0;
        for (const Captured& c : rig.capture().events()) {
            // Events sent outside a process call have no entry in `calls` to work out a beat from.
            if (!c.isNoteOn() || c.frame < since || c.call < 0)
                continue;
            if (++seen == 1)
                continue; // the step under way when the host moved
            // Notes after the tempo change belong to the second pass, which skips the first of
            // them.
            if (since == jumped && c.frame >= changed)
                break;
            const Call& call = calls[std::size_t(c.call)];
            const double beats = call.beats + double(c.frame - call.frame) * call.perSample;
            const double phase = std::fmod(beats, 0.25);
            // The distance to the nearer line, so a note just before a line counts as close: a
            // phase of 0.2499 is 0.0001 off. The limit of one and a half frames leaves room for
            // rounding to a whole frame.
            const double off = std::min(phase, 0.25 - phase);
            EXPECT_LT(off, 1.5 * call.perSample) << "a note at beat " << beats;
            ++checked;
        }
    }
    // Guards against a pass with nothing compared. 300 blocks hold about 13 steps at 120 BPM and
    // 11 at 97, less the one skipped each time.
    EXPECT_GT(checked, 20);
}

TEST(Arpeggiator, ScaleCorrectsAndKeysStayInRange)
{
    struct Case
    {
        const char* what;
        int scale;
        int octaves;
        std::vector<int> keys;
        std::vector<std::vector<int>> expected;
    };
    // In the last row the second octave would need key 139, beyond 127, and 127 is expected at
    // every step instead.
    const Case cases[] = {
        // "cm": E is corrected to E flat, G stays.
        {"C minor", 2, 1, {64, 67}, {{63}, {67}, {63}}},
        // "D": C# stays, C goes up to C#.
        {"D major", 5, 1, {60, 62}, {{61}, {62}, {61}}},
        {"key 127 over two octaves", 0, 2, {127}, {{127}, {127}, {127}}},
    };
    for (const Case& c : cases) {
        MidiRig rig("Arpeggiator");
        set(rig, A::Scale, c.scale, 24);
        set(rig, A::Octaves, c.octaves - 1, 3);
        for (int key : c.keys)
            rig.noteOn(key);
        rig.run(3 * 2 * kStep, kBlock);
        std::vector<std::vector<int>> played = steps(rig);
        played.resize(std::min<std::size_t>(played.size(), c.expected.size()));
        EXPECT_EQ(played, c.expected) << c.what;
    }
}

TEST(Arpeggiator, ASeventeenthKeyIsIgnored)
{
    MidiRig rig("Arpeggiator");
    set(rig, A::Mode, int(A::PlayMode::PlayOrder), 6);
    for (int key = 40; key <= 56; ++key)
        rig.noteOn(key);
    // Seventeen keys were pressed, 40 to 56, and the list holds sixteen. The 40 steps below go
    // round it more than twice, so a stored 56 would be heard.
    EXPECT_EQ(rig.as<A>()->heldCount(), 16);
    rig.run(20 * 2 * kStep, kBlock);
    for (const std::vector<int>& s : steps(rig))
        EXPECT_NE(s[0], 56);
}

TEST(Arpeggiator, StatusAnswersFollowThePlayingAndTheLightFades)
{
    MidiRig rig("Arpeggiator");
    qvDSP& m = rig.module();
    auto step = [&] {
        int length = 0;
        const void* data = m.getData(A::StepData, length);
        EXPECT_EQ(length, 4);
        return *static_cast<const int32_t*>(data);
    };
    auto light = [&] {
        int length = 0;
        const void* data = m.getData(int(qvFourCC("stld")), length);
        EXPECT_EQ(length, 4);
        return *static_cast<const float*>(data);
    };
    // With nothing playing the step is -1, since 0 is the first step.
    EXPECT_EQ(step(), -1);
    EXPECT_EQ(light(), 0.0f);
    rig.noteOn(60);
    // Notes at 0, 5512, 11024 and 16536: the fourth step.
    rig.run(kStep * 3 + 100, kBlock);
    EXPECT_EQ(step(), 3);
    EXPECT_EQ(light(), 1.0f);
    rig.noteOff(60);
    rig.run(kStep * 2, kBlock);
    EXPECT_EQ(step(), -1);
    // Reading the light is what dims it: no block runs between these calls, and each answer is 0.3
    // lower, stopping at 0. An extra call to light() would shift every value after it.
    EXPECT_NEAR(light(), 0.7f, 1e-6f);
    EXPECT_NEAR(light(), 0.4f, 1e-6f);
    EXPECT_NEAR(light(), 0.1f, 1e-6f);
    EXPECT_EQ(light(), 0.0f);
}

TEST(Arpeggiator, StopActsAtTheNextBlockAndAnnouncesTheEnd)
{
    MidiRig rig("Arpeggiator");
    // Collects the one-byte "play" messages in order: 1 for a start, 0 for an end.
    auto plays = [&] {
        std::vector<int> out;
        for (const auto& message : rig.instance().messages) {
            if (message.code == qvFourCC("play") && message.length == 1)
                out.push_back(message.data[0]);
        }
        return out;
    };
    rig.noteOn(60);
    EXPECT_EQ(plays(), std::vector<int>{1}) << "the start is announced at once";
    rig.run(3 * kStep, kBlock);
    // The request is only accepted here. State and messages stay as they were until the audio side
    // picks it up in the next block.
    EXPECT_TRUE(rig.module().setData(int(qvFourCC("stop")), nullptr, 0));
    EXPECT_EQ(plays(), std::vector<int>{1}) << "the control thread touched the audio side";
    EXPECT_EQ(rig.as<A>()->runState(), A::RunState::Running);
    rig.process(kBlock);
    EXPECT_EQ(plays(), (std::vector<int>{1, 0}));
    // The end is announced by that first block. Two more steps let the state settle at Stopped,
    // and must bring no second message.
    rig.run(2 * kStep, kBlock);
    EXPECT_EQ(rig.as<A>()->runState(), A::RunState::Stopped);
    EXPECT_EQ(plays(), (std::vector<int>{1, 0})) << "announced once";
}

TEST(Arpeggiator, TurningItOffHandsOnWhatIsHeldAndLeavesNothingHanging)
{
    struct Case
    {
        const char* what;
        bool pedal;
        std::vector<Note> expected;
    };
    const Case cases[] = {
        // Latched C (released) and held E: E goes on; C has nothing to
        // hold it.
        {"pedal up", false, {{false, 64, 0}, {true, 64, 0}}},
        // Under the pedal both go on; C is let go at once, the pedal holds it.
        {"pedal down", true, {{false, 64, 0}, {true, 60, 0}, {false, 60, 0}, {true, 64, 0}}},
    };
    for (const Case& c : cases) {
        MidiRig rig("Arpeggiator");
        set(rig, A::Latch, 1, 1);
        rig.noteOn(60);
        rig.noteOn(64);
        // Latch keeps 60 in the pattern though its key is up, so one latched and one truly held
        // note are there when it is turned off.
        rig.noteOff(60);
        if (c.pedal)
            rig.midi(0xB0, 64, 127);
        // A step of E sounds when the arpeggiator is turned off.
        rig.run(kStep + kStep / 4, kBlock);
        // E started at 5512 and would end at 8268, so a quarter step later it is still sounding
        // and the handover has a note to end.
        ASSERT_EQ(rig.as<A>()->soundingCount(), 1);
        const int64_t off = rig.now();
        set(rig, A::Active, 0, 1);
        rig.process(kBlock);
        std::vector<Note> handed = notes(rig, off);
        // Frames are made relative to the moment of turning off, so 0 in the table means the first
        // frame of that block.
        for (Note& n : handed)
            n.frame -= off;
        EXPECT_EQ(handed, c.expected) << c.what;
        // Inactive, keys pass straight through.
        rig.capture().clear();
        // No block runs after these two calls, so both events must have been passed on within
        // them.
        rig.noteOn(70);
        rig.noteOff(70);
        ASSERT_EQ(notes(rig).size(), 2u) << c.what;
    }
}

} // namespace arpeggiatortest
