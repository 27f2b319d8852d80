// The arpeggiator: step times measured from the engine's audio (the onsets
// of a short saw), the notes' pitches in "Up & Down", the seventeenth key,
// switching it off while notes sound; and, from its events, the chance of a
// step, "Random" from the engine's generator, the step-sequencer rows and a
// phrase in a key.
#include "PlexaPlayRig.h"

#include "QVPlexaArpeggiator.h"

#include "K7Base/k7Random.h"
#include "TestSupport/AllocationCounter.h"
#include "qelBase/ByteOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

} // namespace plexaarptest
