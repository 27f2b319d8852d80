// The arpeggiator: step times measured from the engine's audio (the onsets
// of a short saw), the notes' pitches in "Up & Down", the seventeenth key,
// switching it off while notes sound, the "Elem Seq" split key, every phrase
// command code played and measured (pitch and velocity); and, from its
// events, the chance of a step, "Random" and the drawing phrase commands
// from the engine's generator, the step-sequencer rows and a phrase in a
// key.
#include "PlexaPhraseBlock.h"
#include "PlexaPlayRig.h"

#include "QVPlexaArpeggiator.h"

#include "K7Base/k7Random.h"
#include "TestSupport/AllocationCounter.h"
#include "qelBase/ByteOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace plexaarptest {

using plexatest::ElementKind;
using plexatest::PlayRig;
using plexatest::setting;
using A = QVPlexaArpeggiator;
using E = QVPlexaElement;


constexpr float kRate = 48000.0f;
/// Frames of a beat at the engine's 120 BPM.
constexpr int kBeat = 24000;
/// Normalised step length "1/16" (row 16 of the beat-length table).
const float kSixteenth = setting(16, 20.9f);

float timeSetting(float s)
{
    return std::sqrt(s / 4.0f);
}

double noteHz(int note)
{
    return 440.0 * std::pow(2.0, (note - 69) / 12.0);
}

/// An engine whose element 1 is a bare saw that starts and ends within a
/// millisecond or so, with the arpeggiator on at 1/16.
struct ArpRig : PlayRig
{
    ArpRig() : PlayRig(kRate, 256)
    {
        setKind(ElementKind::Analog);
        set(E::Attack, timeSetting(0.0005f));
        set(E::Sustain, 1.0f);
        set(E::Release, timeSetting(0.002f));
        arp(A::StepLength, kSixteenth);
        arp(A::On, 1.0f);
    }
    void arp(int index, float value) { setGlobal(PlexaGlobal::ArpFirst + index, value); }
};

/// Frames where sound starts after at least `quiet` frames of silence.
std::vector<int> onsets(const std::vector<float>& x, int quiet = 400)
{
    std::vector<int> found;
    int silent = quiet;
    for (int i = 0; i < int(x.size()); ++i) {
        if (std::fabs(x[size_t(i)]) < 1e-5f) {
            ++silent;
            continue;
        }
        if (silent >= quiet)
            found.push_back(i);
        silent = 0;
    }
    return found;
}

/// The pitch (Hz) of the note starting at `onset`: the median spacing of
/// the rising zero crossings in its first 2000 frames after the attack.
double pitchAt(const std::vector<float>& x, int onset)
{
    const std::vector<float> part(x.begin() + onset + 100, x.begin() + std::min<int>(onset + 2100, int(x.size())));
    const std::vector<double> zeros = plexatest::risingZeros(part);
    std::vector<double> spacing;
    for (size_t i = 1; i < zeros.size(); ++i)
        spacing.push_back(zeros[i] - zeros[i - 1]);
    if (spacing.empty())
        return 0.0;
    std::nth_element(spacing.begin(), spacing.begin() + long(spacing.size() / 2), spacing.end());
    return kRate / spacing[spacing.size() / 2];
}

/// The note nearest `hz`.
int noteOf(double hz)
{
    return hz > 0.0 ? int(std::lround(69.0 + 12.0 * std::log2(hz / 440.0))) : -1;
}

TEST(PlexaArpeggiatorTest, SixteenthsFallEveryQuarterBeatAndSwingMovesOddStepsByAThird)
{
    struct Case
    {
        float swing;
        int oddShift;
    };
    for (const Case c : {Case{0.0f, 0}, Case{1.0f, kBeat / 4 / 3}}) {
        SCOPED_TRACE(c.swing);
        ArpRig rig;
        rig.arp(A::Swing, c.swing);
        rig.noteOn(60);
        const std::vector<int> at = onsets(rig.render(9 * kBeat / 4).left);
        ASSERT_GE(at.size(), 8u);
        for (size_t i = 1; i < 8; ++i) {
            const int step = int(i);
            const int expected = step * kBeat / 4 + (step % 2 ? c.oddShift : 0);
            EXPECT_NEAR(at[i] - at[0], expected, 2) << "step " << step;
        }
    }
}

TEST(PlexaArpeggiatorTest, UpAndDownClimbsThreeNotesOverTwoOctavesAndComesBack)
{
    ArpRig rig;
    rig.arp(A::ModeSetting, setting(int(A::Mode::UpAndDown), 15.9f));
    rig.arp(A::Octaves, setting(1, 3.9f));
    for (int note : {64, 60, 67})
        rig.noteOn(note);
    const std::vector<float> out = rig.render(13 * kBeat / 4).left;
    const std::vector<int> at = onsets(out);
    ASSERT_GE(at.size(), 12u);
    std::vector<int> notes;
    for (size_t i = 0; i < 12; ++i)
        notes.push_back(noteOf(pitchAt(out, at[i])));
    EXPECT_EQ(notes, (std::vector<int>{60, 64, 67, 72, 76, 79, 76, 72, 67, 64, 60, 64}));
}

TEST(PlexaArpeggiatorTest, ASeventeenthHeldKeyIsIgnored)
{
    ArpRig rig;
    for (int note = 40; note <= 56; ++note)
        rig.noteOn(note);
    EXPECT_EQ(rig.engine().arpeggiator().heldCount(), A::HeldCapacity);
    const std::vector<float> out = rig.render(18 * kBeat / 4).left;
    const std::vector<int> at = onsets(out);
    ASSERT_GE(at.size(), 17u);
    EXPECT_EQ(noteOf(pitchAt(out, at[15])), 55);
    EXPECT_EQ(noteOf(pitchAt(out, at[16])), 40) << "after 16 keys the run starts again";
}

TEST(PlexaArpeggiatorTest, SwitchingItOffEndsTheNotesAndGivesExpressionBack)
{
    ArpRig rig;
    rig.controller(11, 40);
    EXPECT_LT(rig.engine().context()[PlexaContext::Expression], 0.2f);
    rig.noteOn(60);
    // Into the first step's note.
    rig.render(kBeat / 16);
    ASSERT_GT(rig.heldVoices(), 0);
    rig.arp(A::On, 0.0f);
    const std::vector<float> after = rig.render(kBeat / 2).left;
    EXPECT_EQ(rig.heldVoices(), 0);
    EXPECT_LT(plexatest::peak(after, 480), 1e-4f) << "silent 10 ms after";
    EXPECT_TRUE(onsets(std::vector<float>(after.begin() + 480, after.end())).empty()) << "no step after";
    EXPECT_NEAR(rig.engine().context()[PlexaContext::Expression], 1.0f, 1e-3f);
    EXPECT_FALSE(rig.engine().arpeggiator().running());
}

TEST(PlexaArpeggiatorTest, ARunningArpeggioAllocatesNothingPerBlock)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    ArpRig rig;
    rig.arp(A::ModeSetting, setting(int(A::Mode::Random), 15.9f));
    rig.arp(A::Chance, 0.5f);
    for (int note : {48, 55, 60, 64})
        rig.noteOn(note);
    std::vector<float> left(256), right(256);
    float* out[2] = {left.data(), right.data()};
    varnel::test::CountAllocations count;
    for (int block = 0; block < 400; ++block)
        rig.engine().render(out, 256, 0.0, 0);
    EXPECT_EQ(count.count(), 0);
    EXPECT_EQ(count.frees(), 0);
}

// -- The split key and the phrase commands, played --------------------------------------------

/// Element parameter "Patch Pitch Bend" ("Receive" above 0.5).
constexpr int kReceivePitchBend = 75;

TEST(PlexaArpeggiatorTest, InElemSeqAKeyBelowTheSplitPlaysAsPlayedAndOneAboveStepsTheRows)
{
    ArpRig rig;
    rig.arp(A::ModeSetting, setting(int(A::Mode::ElemSeq), 15.9f));
    rig.arp(A::SplitKey, setting(60, 128.9f));
    // Out of the pitch bend, the element moves a stepped note by its pitch
    // offset once (in the key value) rather than twice.
    rig.set(kReceivePitchBend, 0.0f);
    // Past the all-notes-off the arpeggiator sent when it was switched on.
    rig.render(256);
    {
        SCOPED_TRACE("below the split");
        rig.noteOn(48);
        const std::vector<float> held = rig.render(kBeat).left;
        EXPECT_EQ(onsets(held).size(), 1u) << "one note, held";
        ASSERT_EQ(rig.heldVoices(), 1);
        EXPECT_EQ(rig.engine().activeVoice(0).key, 48);
        for (int at : {kBeat / 4, kBeat / 2, 3 * kBeat / 4})
            EXPECT_EQ(noteOf(pitchAt(held, at)), 48) << at;
        rig.noteOff(48);
        EXPECT_LT(plexatest::peak(rig.render(kBeat / 4).left, 480), 1e-4f) << "its release reached the elements";
    }
    {
        SCOPED_TRACE("above the split");
        // Every row's pitch value is 0.5: the elements see key 16 x 0.5 + 35.
        rig.noteOn(72);
        const std::vector<float> out = rig.render(kBeat).left;
        const std::vector<int> at = onsets(out);
        ASSERT_EQ(at.size(), 4u) << "a step every sixteenth";
        for (size_t i = 0; i < at.size(); ++i) {
            EXPECT_NEAR(at[i] - at[0], int(i) * kBeat / 4, 2);
            EXPECT_EQ(noteOf(pitchAt(out, at[i])), 43 + 72 - 60) << "key 43 moved by the held key's distance from 60";
        }
        rig.render(kBeat / 16);
        ASSERT_EQ(rig.heldVoices(), 1);
        for (int i = 0; i < rig.engine().activeVoiceCount(); ++i) {
            if (rig.engine().activeVoice(i).state != PlexaActiveVoice::Released) {
                EXPECT_EQ(rig.engine().activeVoice(i).key, 43);
            }
        }
    }
}

/// Velocity to level 1: a note's level follows its velocity in a straight
/// line, (velocity - 1) / 126 + 0.1.
constexpr int kVelocityToLevel = 132;
constexpr int kStepFrames = kBeat / 4;

struct Heard
{
    /// -1: no note on the step.
    int note = -1;
    double level = 0.0;
};

/// The arpeggiator in "Phrase" mode over a saw whose level tells the
/// velocity.
struct PhraseRig : ArpRig
{
    PhraseRig()
    {
        set(kVelocityToLevel, 0.75f);
        arp(A::ModeSetting, setting(int(A::Mode::Phrase), 15.9f));
    }
    /// Plays `phrase` from middle C through its four steps once: the note
    /// and level of each step.
    std::array<Heard, 4> play(const plexatest::PhraseBlock& phrase)
    {
        engine().storePhrase(0, phrase.bytes());
        engine().selectPhrase(0);
        drain();
        noteOn(60);
        // Up to the last note's end, short of the phrase's next round.
        const std::vector<float> out = render(4 * kStepFrames - 500).left;
        std::array<Heard, 4> heard{};
        for (int onset : onsets(out)) {
            // The first step comes a thousandth of a beat after the key.
            const long step = std::lround(double(onset - kBeat / 1000) / kStepFrames);
            if (step >= 0 && step < 4)
                heard[size_t(step)] = {noteOf(pitchAt(out, onset)), plexatest::rms(out, onset + 600, onset + 4200)};
        }
        return heard;
    }
};

/// Steps 0..3 of a unit: the notes, in variation channels when asked
/// (channel 1 on the first step, then channels 2, 3, 4 and 5, the last two
/// both on the fourth step), each at velocity 64 for 0.8 of a step; the
/// commands written first.
plexatest::PhraseBlock commandPhrase(const std::vector<int>& codes, bool variations)
{
    plexatest::PhraseBlock p;
    for (int code : codes)
        p.events.push_back({0.0f, 0.2f, 0x9F, uint8_t(code), 100});
    if (variations) {
        p.events.push_back({0.0f, 0.2f, 0x90, 60, 64});
        p.events.push_back({0.25f, 0.2f, 0x91, 62, 64});
        p.events.push_back({0.5f, 0.2f, 0x92, 64, 64});
        p.events.push_back({0.75f, 0.2f, 0x93, 65, 64});
        p.events.push_back({0.75f, 0.2f, 0x94, 67, 64});
    } else {
        const int notes[4] = {60, 62, 64, 65};
        for (int i = 0; i < 4; ++i)
            p.events.push_back({0.25f * float(i), 0.2f, 0x90, uint8_t(notes[i]), 64});
    }
    return p;
}

TEST(PlexaArpeggiatorTest, EachPhraseCommandCodePlaysAsItsTableSaysAndNoneIsSounded)
{
    using State = PlexaPhraseCommands::State;
    struct Case
    {
        std::vector<int> codes;
        bool variations;
        State state;
        /// The state is drawn: read back, and the notes checked against it.
        bool drawn;
    };
    std::vector<Case> cases;
    auto add = [&](std::vector<int> codes, bool variations, auto edit, bool drawn = false) {
        State s;
        edit(s);
        cases.push_back({std::move(codes), variations, s, drawn});
    };
    auto asWritten = [](State&) {};
    for (int v = 0; v < 4; ++v)
        add({0x24 + v}, true, [v](State& s) { s.variation = v; });
    add({0x27, 0x28}, true, asWritten);
    add({0x29}, true, asWritten, true);
    for (int row = 0; row < 10; ++row)
        add({0x2C + row}, false, [row](State& s) { s.preset = row; });
    add({0x36}, false, asWritten, true);
    for (int octave = -2; octave <= 2; ++octave)
        add({0x3A + octave}, false, [octave](State& s) { s.octave = octave; });
    add({0x3C, 0x3D, 0x3D}, false, [](State& s) { s.octave = 3; });
    add({0x3C, 0x3E}, false, [](State& s) { s.octave = 1; });
    add({0x3F}, false, asWritten, true);
    for (int i = 0; i < 8; ++i)
        add({0x40 + i}, false, [i](State& s) { s.velocityPercent = 25 * (i + 1); });
    add({0x48}, false, [](State& s) { s.velocityOffset = 16; });
    add({0x49}, false, [](State& s) { s.velocityOffset = -16; });
    add({0x4A}, false, [](State& s) { s.humanise = true; });
    add({0x4A, 0x4B}, false, asWritten);
    add({0x2D, 0x3B, 0x41, 0x48, 0x4A, 0x26, 0x50}, true, asWritten);
    // The codes the table leaves empty.
    for (int code : {0x2A, 0x2B, 0x37, 0x4C, 0x4D, 0x4E, 0x4F})
        add({code}, false, asWritten);
    for (int code = 0x51; code <= 0x5F; ++code)
        add({code}, false, asWritten);

    // Each preset's velocity in percent on the four steps.
    constexpr int kPresetPercent[10][4] = {
        {100, 100, 100, 100}, {100, 50, 75, 50}, {50, 100, 50, 100}, {100, 60, 60, 60}, {60, 60, 100, 60},
        {100, 0, 100, 0},     {100, 0, 0, 0},    {0, 100, 0, 100},   {100, 100, 0, 100}, {100, 80, 60, 40},
    };
    // What the commands' state makes of the phrase: per step the note and
    // its velocity (-1: silent).
    auto expected = [&](const State& s, bool variations, int step, int& note, int& velocity) {
        const int plain[4] = {60, 62, 64, 65};
        const int byVariation[4] = {62, 64, 65, 67};
        note = plain[step];
        if (variations && step > 0) {
            const int own = step == 3 ? (s.variation == 2 ? 2 : s.variation == 3 ? 3 : -1) : step - 1;
            note = own == s.variation ? byVariation[own] : -1;
        }
        const int percent = kPresetPercent[s.preset][step];
        if (note < 0 || percent == 0) {
            note = velocity = -1;
            return;
        }
        note += 12 * s.octave;
        const int v = std::clamp(64 * s.velocityPercent / 100 + s.velocityOffset, 1, 127);
        velocity = std::clamp(v * percent / 100, 1, 127);
    };

    // The velocity a level gives against the same note's at 64 (a saw's
    // level grows a little with its pitch).
    auto velocityOf = [](double level, double at64) { return 1.0 + 126.0 * (level / at64 * (63.0 / 126.0 + 0.1) - 0.1); };
    for (const Case& c : cases) {
        std::string codes;
        for (int code : c.codes)
            codes += " " + std::to_string(code);
        SCOPED_TRACE("codes" + codes);
        PhraseRig rig;
        const std::array<Heard, 4> heard = rig.play(commandPhrase(c.codes, c.variations));
        const State& read = rig.engine().arpeggiator().phraseCommands();
        if (c.drawn) {
            EXPECT_TRUE(read.variation >= 0 && read.variation < 4);
            EXPECT_TRUE(read.preset >= 0 && read.preset < 10);
            EXPECT_TRUE(read.octave >= -1 && read.octave <= 1);
        } else {
            EXPECT_EQ(read.variation, c.state.variation);
            EXPECT_EQ(read.preset, c.state.preset);
            EXPECT_EQ(read.octave, c.state.octave);
            EXPECT_EQ(read.velocityPercent, c.state.velocityPercent);
            EXPECT_EQ(read.velocityOffset, c.state.velocityOffset);
            EXPECT_EQ(read.humanise, c.state.humanise);
        }
        int notes[4];
        int velocities[4];
        // The phrase starts with its first event: a note-on of velocity 0
        // (no note) holds the first step.
        plexatest::PhraseBlock plain;
        plain.events.push_back({0.0f, 0.2f, 0x90, 60, 0});
        for (int step = 0; step < 4; ++step) {
            expected(c.drawn ? read : c.state, c.variations, step, notes[step], velocities[step]);
            if (notes[step] >= 0)
                plain.events.push_back({0.25f * float(step), 0.2f, 0x90, uint8_t(notes[step]), 64});
        }
        const std::array<Heard, 4> reference = PhraseRig().play(plain);
        for (int step = 0; step < 4; ++step) {
            const int note = notes[step];
            const int velocity = velocities[step];
            EXPECT_EQ(heard[size_t(step)].note, note) << "step " << step;
            if (note < 0 || heard[size_t(step)].note < 0)
                continue;
            EXPECT_NEAR(velocityOf(heard[size_t(step)].level, reference[size_t(step)].level), velocity,
                        c.state.humanise ? 15.0 : 3.0)
                << "step " << step;
        }
    }
}

// -- Events ----------------------------------------------------------------------------------

struct Event
{
    int frame;
    uint8_t status, a, b, extra;
};

/// The arpeggiator alone at 48 kHz, 120 BPM, 1/16, on.
struct Bare
{
    Bare(uint32_t seed = 1) : random(seed)
    {
        arp.setSampleRate(kRate, 256);
        arp.setParameter(A::StepLength, kSixteenth);
        arp.setParameter(A::Gate, 0.5f);
        arp.setParameter(A::FixedVelocity, 1.0f);
        arp.setParameter(A::VelocityScale, setting(64, 128.9f));
        arp.setParameter(A::Transpose, 0.5f);
        arp.setParameter(A::On, 1.0f);
        run(256);
    }
    void note(int key, int velocity = 100)
    {
        const uint8_t m[3] = {0x90, uint8_t(key), uint8_t(velocity)};
        EXPECT_TRUE(arp.takes(m));
    }
    std::vector<Event> run(int frames)
    {
        std::vector<Event> events;
        int at = 0;
        while (at < frames) {
            uint8_t m[4] = {};
            const int c = arp.nextEvent(frames - at, m);
            if (c >= frames - at)
                break;
            at += c;
            events.push_back({at, m[0], m[1], m[2], m[3]});
        }
        return events;
    }
    std::vector<int> noteOns(int frames)
    {
        std::vector<int> notes;
        for (const Event& e : run(frames))
            if (e.status == 0x90)
                notes.push_back(e.a);
        return notes;
    }

    K7Rand15 random;
    A arp{random};
};

TEST(PlexaArpeggiatorTest, AChanceOrAVelocityOf127AlwaysPlaysTheStepAndLessSometimes)
{
    struct Case
    {
        int chance, velocity;
        bool always;
    };
    for (const Case c : {Case{127, 40, true}, Case{60, 127, true}, Case{0, 40, true}, Case{60, 60, false}}) {
        SCOPED_TRACE(::testing::Message() << c.chance << " " << c.velocity);
        Bare bare;
        bare.arp.setParameter(A::Chance, setting(c.chance, 127.9f));
        bare.note(60, c.velocity);
        const size_t played = bare.noteOns(40 * kBeat / 4).size();
        if (c.always)
            EXPECT_EQ(played, 40u);
        else
            EXPECT_TRUE(played > 0 && played < 40u) << played;
    }
}

TEST(PlexaArpeggiatorTest, UpDownAndAsPlayedWalkTheHeldKeysByPitchOrByArrival)
{
    struct Case
    {
        A::Mode mode;
        std::vector<int> first;
        std::vector<int> afterRelease;
    };
    // Keys 67, 60, 64 in that order; then 60 is let go.
    const Case cases[] = {
        {A::Mode::Up, {60, 64, 67, 60, 64, 67}, {64, 67, 64, 67}},
        {A::Mode::Down, {67, 64, 60, 67, 64, 60}, {67, 64, 67, 64}},
        {A::Mode::AsPlayed, {67, 60, 64, 67, 60, 64}, {67, 64, 67, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.mode));
        Bare bare;
        bare.arp.setParameter(A::ModeSetting, setting(int(c.mode), 15.9f));
        for (int key : {67, 60, 64})
            bare.note(key);
        EXPECT_EQ(bare.noteOns(6 * kBeat / 4), c.first);
        const uint8_t off[3] = {0x80, 60, 0};
        EXPECT_TRUE(bare.arp.takes(off));
        EXPECT_EQ(bare.noteOns(4 * kBeat / 4), c.afterRelease);
    }
}

TEST(PlexaArpeggiatorTest, RandomDrawsFromTheEnginesGeneratorOverEveryKeyAndOctave)
{
    auto randomRun = [](uint32_t seed) {
        Bare bare(seed);
        bare.arp.setParameter(A::ModeSetting, setting(int(A::Mode::Random), 15.9f));
        bare.arp.setParameter(A::Octaves, setting(1, 3.9f));
        for (int key : {60, 64, 67})
            bare.note(key);
        return bare.noteOns(64 * kBeat / 4);
    };
    const std::vector<int> first = randomRun(7);
    EXPECT_EQ(first, randomRun(7)) << "the same seed plays the same run";
    EXPECT_NE(first, randomRun(8));
    ASSERT_EQ(first.size(), 64u);
    for (int note : {60, 64, 67, 72, 76, 79})
        EXPECT_NE(std::count(first.begin(), first.end(), note), 0) << note;
}

TEST(PlexaArpeggiatorTest, StepSeqSendsEachRowAndPlaysTheHeldKeysAtItsPitch)
{
    Bare bare;
    bare.arp.setParameter(A::ModeSetting, setting(int(A::Mode::StepSeq), 15.9f));
    bare.arp.setParameter(A::Rows, setting(2, 16.9f));
    // Row 0: +0 semitones, velocity factor 1; row 1: +12, factor 0.5.
    bare.arp.setStep(0, 0, 0.5f);
    bare.arp.setStep(0, 1, 1.0f);
    bare.arp.setStep(1, 0, 0.75f);
    bare.arp.setStep(1, 1, 0.5f);
    bare.arp.setStep(1, 3, 90.0f);
    bare.note(60, 100);
    bare.note(64, 100);
    std::vector<Event> ons;
    std::vector<int> rows;
    for (const Event& e : bare.run(3 * kBeat / 4)) {
        if (e.status == 0x90)
            ons.push_back(e);
        if (e.status == 0xB0 && e.a == A::RowIndex)
            rows.push_back(e.b);
    }
    EXPECT_EQ(rows, (std::vector<int>{0, 1, 0}));
    ASSERT_EQ(ons.size(), 6u);
    EXPECT_EQ(ons[0].a, 60);
    EXPECT_EQ(ons[1].a, 64);
    EXPECT_EQ(ons[2].a, 72);
    EXPECT_EQ(ons[2].b, 50);
    EXPECT_EQ(ons[3].a, 76);
}

/// Whether the events end every note they started and then give
/// expression back (the stop's mark).
bool stopsCleanly(const std::vector<Event>& events)
{
    int sounding = 0;
    for (const Event& e : events)
        sounding += e.status == 0x90 ? 1 : e.status == 0x80 ? -1 : 0;
    return !events.empty() && sounding == 0 && events.back().status == 0xB0 && events.back().a == 11
           && events.back().b == 127;
}

TEST(PlexaArpeggiatorTest, TheTransportStopsItAndAJumpKeepsTheStepsDistance)
{
    {
        SCOPED_TRACE("a transport stop");
        Bare bare;
        bare.note(60);
        std::vector<Event> events = bare.run(kBeat / 16);
        bare.arp.setTransport(2u, 120.0, 0.0);
        const std::vector<Event> rest = bare.run(kBeat);
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_TRUE(stopsCleanly(events));
        EXPECT_FALSE(bare.arp.running());
    }
    {
        SCOPED_TRACE("a start with hold latched");
        Bare bare;
        bare.arp.setParameter(A::Hold, 1.0f);
        bare.note(60);
        const uint8_t off[3] = {0x80, 60, 0};
        EXPECT_TRUE(bare.arp.takes(off));
        bare.run(kBeat);
        EXPECT_TRUE(bare.arp.running()) << "held by hold";
        bare.arp.setTransport(1u | 4u, 120.0, 8.0);
        bare.run(kBeat);
        EXPECT_FALSE(bare.arp.running());
    }
    {
        SCOPED_TRACE("a jump while playing");
        Bare bare;
        bare.note(60);
        bare.run(kBeat / 16);
        // The note came 256 frames in; its step 0.001 beats later, the
        // next one a quarter beat after that.
        const double ahead = 256.0 / kBeat + 0.001 + 0.25 - bare.arp.now();
        bare.arp.setTransport(1u | 8u, 120.0, 32.0);
        EXPECT_DOUBLE_EQ(bare.arp.now(), 32.0);
        const std::vector<Event> events = bare.run(kBeat / 2);
        std::vector<int> ons;
        for (const Event& e : events)
            if (e.status == 0x90)
                ons.push_back(e.frame);
        ASSERT_FALSE(ons.empty());
        EXPECT_NEAR(ons.front(), ahead * kBeat, 1.0) << "the next step as far ahead as before";
    }
}

TEST(PlexaArpeggiatorTest, TheSustainPedalKeepsReleasedKeysUntilItIsLifted)
{
    Bare bare;
    const uint8_t down[3] = {0xB0, 64, 127};
    const uint8_t up[3] = {0xB0, 64, 0};
    EXPECT_TRUE(bare.arp.takes(down)) << "the pedal is the arpeggiator's";
    bare.note(60);
    bare.note(64);
    const uint8_t off[3] = {0x80, 64, 0};
    bare.arp.takes(off);
    EXPECT_EQ(bare.noteOns(kBeat), (std::vector<int>{60, 64, 60, 64}));
    EXPECT_TRUE(bare.arp.takes(up));
    EXPECT_EQ(bare.noteOns(kBeat), (std::vector<int>{60, 60, 60, 60}));
    EXPECT_EQ(bare.arp.heldCount(), 1);
}

/// A phrase block of one note event at the start, a quarter of its unit long.
std::vector<uint8_t> onePhraseNote(int note)
{
    std::vector<uint8_t> block(504 + 12, 0);
    qel::le::store<int32_t>(block.data(), int32_t(block.size()));
    qel::le::store<int32_t>(block.data() + 496, 504);
    qel::le::store<int32_t>(block.data() + 500, 1);
    qel::le::store<float>(block.data() + 504, 0.0f);
    qel::le::store<float>(block.data() + 508, 0.25f);
    block[512] = 0x90;
    block[513] = uint8_t(note);
    block[514] = 100;
    return block;
}

TEST(PlexaArpeggiatorTest, APhraseNoteOnAnAccidentalOfTheKeyMovesUpASemitone)
{
    struct Case
    {
        int key, note, expected;
    };
    // Keys: 0 off, 7 "C", 8 "Cm", 23 "G#", 24 "G#m" (the last, at 1.0).
    // Middle C held: the phrase plays where it was written.
    for (const Case c : {Case{0, 61, 61}, Case{7, 61, 62}, Case{8, 61, 62}, Case{23, 72, 72}, Case{24, 72, 73}}) {
        SCOPED_TRACE(::testing::Message() << c.key << " " << c.note);
        Bare bare;
        bare.arp.setParameter(A::ModeSetting, setting(int(A::Mode::Phrase), 15.9f));
        bare.arp.setParameter(A::ScaleKey, c.key == 24 ? 1.0f : setting(c.key, 24.9f));
        const std::vector<uint8_t> block = onePhraseNote(c.note);
        bare.arp.setPhrase(block.data(), int(block.size()));
        ASSERT_EQ(bare.arp.phraseEventCount(), 1);
        bare.note(60);
        const std::vector<int> notes = bare.noteOns(kBeat / 2);
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.front(), c.expected);
    }
}

TEST(PlexaArpeggiatorTest, APhraseListOutsideItsBlockIsNoPhrase)
{
    Bare bare;
    std::vector<uint8_t> block = onePhraseNote(61);
    qel::le::store<int32_t>(block.data() + 500, 2);
    bare.arp.setPhrase(block.data(), int(block.size()));
    EXPECT_EQ(bare.arp.phraseEventCount(), 0);
    qel::le::store<int32_t>(block.data() + 500, 1);
    qel::le::store<int32_t>(block.data() + 496, 600);
    bare.arp.setPhrase(block.data(), int(block.size()));
    EXPECT_EQ(bare.arp.phraseEventCount(), 0);
    bare.arp.setPhrase(block.data(), 100);
    EXPECT_EQ(bare.arp.phraseEventCount(), 0);
}

TEST(PlexaArpeggiatorTest, AKeyBelowTheSplitIsReleasedWhereItWentDownWhateverTheSplitDidMeanwhile)
{
    Bare bare;
    bare.arp.setParameter(A::ModeSetting, setting(int(A::Mode::ElemSeq), 15.9f));
    bare.arp.setParameter(A::SplitKey, setting(60, 128.9f));
    const uint8_t lowOn[3] = {0x90, 48, 100};
    const uint8_t lowOff[3] = {0x80, 48, 0};
    const uint8_t highOn[3] = {0x90, 72, 100};
    EXPECT_FALSE(bare.arp.takes(lowOn)) << "the elements'";
    EXPECT_TRUE(bare.arp.takes(highOn));
    bare.arp.setParameter(A::SplitKey, 0.0f);
    EXPECT_FALSE(bare.arp.takes(lowOff)) << "its release follows it though the split is gone";
    EXPECT_TRUE(bare.arp.takes(lowOn)) << "now the arpeggiator's";
    bare.arp.setParameter(A::SplitKey, setting(60, 128.9f));
    EXPECT_TRUE(bare.arp.takes(lowOff)) << "released where it went down";
    bare.arp.setParameter(A::ModeSetting, setting(int(A::Mode::Up), 15.9f));
    EXPECT_TRUE(bare.arp.takes(lowOn)) << "only \"Elem Seq\" splits";
}

TEST(PlexaArpeggiatorTest, PhraseCommandsThatDrawTakeTheEnginesGenerator)
{
    // The first step's share of each preset, in percent.
    constexpr int kFirstStepPercent[10] = {100, 100, 50, 100, 60, 100, 100, 0, 100, 100};
    for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(seed);
        Bare bare(seed);
        bare.arp.setParameter(A::ModeSetting, setting(int(A::Mode::Phrase), 15.9f));
        plexatest::PhraseBlock phrase;
        // A variation, a preset and an octave drawn, and a spread on each
        // velocity.
        for (int code : {0x29, 0x36, 0x3F, 0x4A})
            phrase.events.push_back({0.0f, 0.2f, 0x9F, uint8_t(code), 100});
        phrase.events.push_back({0.0f, 0.2f, 0x90, 60, 64});
        const QByteArray block = phrase.bytes();
        bare.arp.setPhrase(reinterpret_cast<const uint8_t*>(block.constData()), int(block.size()));
        bare.note(60);
        const std::vector<Event> events = bare.run(kBeat / 8);

        K7Rand15 draws(seed);
        const PlexaPhraseCommands::State& s = bare.arp.phraseCommands();
        EXPECT_EQ(s.variation, draws.next() % 4);
        EXPECT_EQ(s.preset, draws.next() % 10);
        EXPECT_EQ(s.octave, draws.next() % 3 - 1);
        EXPECT_TRUE(s.humanise);
        std::vector<Event> ons;
        for (const Event& e : events)
            if (e.status == 0x90)
                ons.push_back(e);
        const int percent = kFirstStepPercent[s.preset];
        if (percent == 0) {
            EXPECT_TRUE(ons.empty()) << "a silenced step draws nothing";
            continue;
        }
        ASSERT_EQ(ons.size(), 1u) << "the commands are not sounded";
        EXPECT_EQ(ons[0].a, 60 + 12 * s.octave);
        const int spread = draws.next() % 25 - 12;
        EXPECT_NEAR(ons[0].b, (64 + spread) * percent / 100, 1);
    }
}

} // namespace plexaarptest
