// Voices as they sound: every oscillator kind at its pitch, bends, glides,
// the envelopes and the velocity measured on the rendered audio, unison
// levels, start delays to the frame, the analog oscillators' alias
// suppression against a naive saw, and their notes starting without an
// offset.
#include "PlexaPlayRig.h"

#include "PlexaValues.h"
#include "PlexaVoiceFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using plexatest::ElementKind;
using plexatest::PlayRig;
using plexatest::setting;
using plexatest::Sound;

namespace {

constexpr int kSettle = 4096;

const char* kindName(ElementKind kind)
{
    switch (kind) {
    case ElementKind::Drawbar:
        return "Drawbar";
    case ElementKind::Wavetable:
        return "Wavetable";
    case ElementKind::FM:
        return "FM";
    default:
        return "Analog";
    }
}

/// The level of `x` around every frame: the root mean square over `window`
/// frames centred on it.
std::vector<float> centredRms(const std::vector<float>& x, int window)
{
    const int n = int(x.size());
    std::vector<double> sums(size_t(n + 1), 0.0);
    for (int i = 0; i < n; ++i)
        sums[size_t(i + 1)] = sums[size_t(i)] + double(x[size_t(i)]) * x[size_t(i)];
    std::vector<float> level(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int a = std::max(0, i - window / 2);
        const int b = std::min(n, a + window);
        level[size_t(i)] = float(std::sqrt((sums[size_t(b)] - sums[size_t(a)]) / std::max(1, b - a)));
    }
    return level;
}

class PlexaPitchTest : public ::testing::TestWithParam<ElementKind>
{
};

TEST_P(PlexaPitchTest, ANoteSoundsAtItsPitchAndAnOctaveUpAtTwice)
{
    for (const auto& [note, hz] : {std::pair<int, double>{69, 440.0}, {81, 880.0}}) {
        PlayRig rig;
        rig.setKind(GetParam());
        rig.noteOn(note);
        const Sound s = rig.render(kSettle + 16384);
        const double measured = plexatest::strongestNear(s.left, rig.rate(), hz, kSettle);
        EXPECT_NEAR(plexatest::cents(measured, hz), 0.0, 2.0) << kindName(GetParam()) << " note " << note;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlexaPitchTest,
                         ::testing::Values(ElementKind::Drawbar, ElementKind::Wavetable, ElementKind::FM,
                                           ElementKind::Analog),
                         [](const ::testing::TestParamInfo<ElementKind>& info) {
                             return std::string(kindName(info.param));
                         });

TEST(PlexaVoiceTest, DrawbarKeysPastTheOrgansRangePlayItsEndKeys)
{
    // One drawbar alone (its kind slot) and the note it sounds: the 8' of
    // key 36 for keys below, the 16' of key 120 for keys above (the 8' of
    // the top keys folds back an octave, as the tonewheels end there).
    struct Row
    {
        int note;
        int slot;
        int sounds;
    };
    for (const Row& row : {Row{30, 10, 36}, Row{36, 10, 36}, Row{127, 8, 108}, Row{120, 8, 108}}) {
        PlayRig rig;
        rig.setKind(ElementKind::Drawbar);
        for (int slot = 8; slot <= 16; ++slot)
            rig.set(QVPlexaElement::FirstKindSlot + slot, slot == row.slot ? 1.0f : 0.0f);
        rig.noteOn(row.note);
        const Sound s = rig.render(kSettle + 16384);
        const double hz = 440.0 * std::pow(2.0, (row.sounds - 69) / 12.0);
        EXPECT_NEAR(plexatest::cents(plexatest::strongestNear(s.left, rig.rate(), hz, kSettle), hz), 0.0, 2.0)
            << "note " << row.note;
    }
}

TEST(PlexaVoiceTest, ADrawbarChangeGlidesOneUnitPerFrameOneDrawbarAtATime)
{
    PlayRig rig;
    rig.setKind(ElementKind::Drawbar);
    const int first = QVPlexaElement::FirstKindSlot + 8;
    for (int slot = 8; slot <= 16; ++slot)
        rig.set(QVPlexaElement::FirstKindSlot + slot, slot == 10 ? 1.0f : 0.0f);
    rig.noteOn(60);
    rig.render(64);
    const PlexaDrawbarState& d = rig.voiceAt(0).drawbar;
    ASSERT_EQ(d.weight[1], 2248);
    // 8' out, 4' in: the 8' falls first, a unit a frame; the 4' waits.
    rig.set(first + 2, 0.0f);
    rig.set(first + 3, 1.0f);
    rig.render(1024);
    EXPECT_LT(d.weight[1], 2248 - 1024 + 64);
    EXPECT_GE(d.weight[1], 2248 - 1024);
    EXPECT_EQ(d.weight[2], 0);
    rig.render(3072);
    EXPECT_EQ(d.weight[1], 0);
    EXPECT_GT(d.weight[2], 0);
}

TEST(PlexaVoiceTest, ASecondDrawbarNoteJoinsTheRunningPercussionOrGetsNone)
{
    for (const bool mono : {false, true}) {
        PlayRig rig;
        rig.setKind(ElementKind::Drawbar);
        rig.set(QVPlexaElement::FirstKindSlot + 4, 1.0f);                   // Percussion on
        rig.set(QVPlexaElement::FirstKindSlot + 3, setting(mono ? 2 : 0, 3.9f));  // Normal / Mono
        rig.noteOn(60);
        EXPECT_EQ(rig.voiceAt(0).drawbar.percussion, 4000.0f);
        rig.render(4096);
        const float running = rig.voiceAt(0).drawbar.percussion;
        ASSERT_LT(running, 4000.0f);
        rig.noteOn(64);
        EXPECT_EQ(rig.voiceAt(1).drawbar.percussion, mono ? 0.0f : running) << (mono ? "Mono" : "Normal");
    }
}

TEST(PlexaVoiceTest, BendRangeHarmAtTheTopRaisesTwelveSemitones)
{
    PlayRig rig;
    rig.setKind(ElementKind::FM);
    rig.setGlobal(PlexaGlobal::BendUp, setting(14, 15.9f));
    rig.bend(1.0f);
    EXPECT_NEAR(rig.engine().bendSemitones(), 12.0f, 1e-3f);
    rig.noteOn(57);
    const Sound s = rig.render(kSettle + 16384);
    EXPECT_NEAR(plexatest::cents(plexatest::strongestNear(s.left, rig.rate(), 440.0, kSettle), 440.0), 0.0, 2.0);

    // Every other range at the top: its semitones ("12 Q" whole ones, 15
    // the two octaves).
    struct Row
    {
        int range;
        float lever;
        float semitones;
    };
    for (const Row& row : {Row{2, 1.0f, 2.0f}, Row{13, 0.37f, 4.0f}, Row{15, -1.0f, -24.0f}, Row{14, -1.0f, -12.0f},
                           Row{14, 0.0f, 0.0f}}) {
        rig.setGlobal(PlexaGlobal::BendUp, setting(row.range, 15.9f));
        rig.setGlobal(PlexaGlobal::BendDown, setting(row.range, 15.9f));
        rig.bend(row.lever);
        EXPECT_NEAR(rig.engine().bendSemitones(), row.semitones, 0.01f) << "range " << row.range;
    }
}

TEST(PlexaVoiceTest, AGlideCoversItsWayInItsTime)
{
    // A mono element that moves its voice to the new key and glides there
    // in 0.25 s: the measured frequency passes 96.8 % of the octave (in
    // pitch) at that time.
    PlayRig rig;
    rig.setKind(ElementKind::FM);
    rig.set(QVPlexaElement::MonoMode, setting(4, 4.9f));
    rig.set(76, setting(3, 3.9f));                  // Glide Mode "On"
    rig.set(QVPlexaElement::GlideTime, 0.25f);      // 4 × 0.25² = 0.25 s
    rig.noteOn(57);
    rig.render(9600);
    rig.noteOn(69);
    const Sound s = rig.seconds(0.5);
    const std::vector<double> zeros = plexatest::risingZeros(s.left);
    ASSERT_GT(zeros.size(), 50u);
    const double target = 220.0 * std::exp2(0.968);
    double crossed = -1.0;
    for (size_t i = 1; i < zeros.size(); ++i) {
        const double hz = rig.rate() / (zeros[i] - zeros[i - 1]);
        if (hz >= target) {
            crossed = 0.5 * (zeros[i] + zeros[i - 1]) / rig.rate();
            break;
        }
    }
    // Within 2 %, a tick and a period.
    EXPECT_NEAR(crossed, 0.25, 0.005 + 32.0 / rig.rate() + 1.0 / 430.0);
    const double settled = rig.rate() / (zeros.back() - zeros[zeros.size() - 2]);
    EXPECT_NEAR(plexatest::cents(settled, 440.0), 0.0, 5.0);
}

TEST(PlexaVoiceTest, AttackAndReleaseTakeTheirTimesInTheSound)
{
    PlayRig rig;
    rig.setKind(ElementKind::Analog);
    rig.set(QVPlexaElement::Attack, 0.4f);   // 0.64 s
    rig.set(QVPlexaElement::Release, 0.3f);  // 0.36 s
    rig.noteOn(60);
    const Sound held = rig.seconds(1.0);
    rig.noteOff(60);
    const Sound released = rig.seconds(1.2);

    // Four periods of the note: the level without its waveform.
    const int window = int(std::lround(4.0 * rig.rate() / 261.6256));
    const std::vector<float> rising = centredRms(held.left, window);
    const auto top = std::max_element(rising.begin(), rising.end() - window);
    const double attack = double(top - rising.begin()) / rig.rate();
    const double tick = 32.0 / rig.rate();
    EXPECT_NEAR(attack, 0.64, std::max(0.02 * 0.64, tick)) << "attack";

    const float sustain = rising[rising.size() - size_t(window)];
    std::vector<float> tail = held.left;
    tail.insert(tail.end(), released.left.begin(), released.left.end());
    const std::vector<float> falling = centredRms(tail, window);
    const int off = held.frames();
    int fallen = off;
    while (fallen < int(falling.size()) && falling[size_t(fallen)] > sustain * std::exp(-3.45f))
        ++fallen;
    EXPECT_NEAR(double(fallen - off) / rig.rate(), 0.36, std::max(0.02 * 0.36, tick)) << "release";
    EXPECT_EQ(rig.engine().activeVoiceCount(), 0) << "the voice has left once its release ran out";
}

TEST(PlexaVoiceTest, VelocityShapesTheLevelByItsCurve)
{
    // The level at a velocity against the level without velocity
    // scaling (0.62 at every velocity): "Velocity to Level" a = 1 is
    // linear (X + 0.1), 2 is square (X² + 0.06), -1 falls (1.1 - X).
    struct Row
    {
        float setting;  // raw "Velocity to Level": 4x - 2
        int velocity;
        double level;
    };
    const Row rows[] = {
        {0.75f, 1, 0.1},  {0.75f, 64, 0.6}, {0.75f, 127, 1.1}, {1.0f, 64, 0.31}, {1.0f, 127, 1.06},
        {0.25f, 127, 0.1}, {0.25f, 1, 1.1}, {0.5f, 1, 0.62},
    };
    auto level = [](float toLevel, int velocity) {
        PlayRig rig;
        rig.setKind(ElementKind::Analog);
        rig.set(132, toLevel);
        rig.noteOn(60, velocity);
        const Sound s = rig.render(2 * 9600);
        return plexatest::rms(s.left, 9600);
    };
    const double flat = level(0.5f, 100) / 0.62;
    for (const Row& row : rows) {
        EXPECT_NEAR(level(row.setting, row.velocity) / flat, row.level, 0.01 * row.level)
            << "setting " << row.setting << " velocity " << row.velocity;
    }
}

TEST(PlexaVoiceTest, EachOfTwoUnisonVoicesPlaysAt08412OfTheLevel)
{
    auto level = [](int extraVoices) {
        PlayRig rig;
        rig.setKind(ElementKind::Analog);
        rig.set(QVPlexaElement::MonoMode, setting(4, 4.9f));
        rig.set(60, setting(extraVoices, 7.9f));
        // No detune and no spread: the voices add up exactly.
        rig.set(61, 0.0f);
        rig.set(62, 0.0f);
        rig.noteOn(60);
        const Sound s = rig.render(2 * 9600);
        EXPECT_EQ(rig.engine().activeVoiceCount(), extraVoices + 1);
        return plexatest::rms(s.left, 9600);
    };
    const double single = level(0);
    EXPECT_NEAR(level(1) / single, 2.0 * 0.8412, 0.01);
    EXPECT_NEAR(level(7) / single, 8.0 * 0.6, 0.05);
}

TEST(PlexaVoiceTest, AStartDelayOf40InBlocksOf32SoundsFromFrame8OfTheSecondBlock)
{
    PlayRig rig;
    rig.setKind(ElementKind::Analog);
    rig.set(63, setting(1, 7.9f));            // Note Delay "Time"
    rig.set(64, std::sqrt(40.2f / (4.0f * rig.rate())));  // 40 frames
    rig.noteOn(60);
    const Sound s = rig.render(96, 32);
    auto sounding = [&](int frame) { return std::fabs(s.left[size_t(frame)]) > 1e-6f; };
    for (int i = 0; i < 40; ++i)
        ASSERT_FALSE(sounding(i)) << "frame " << i;
    EXPECT_TRUE(sounding(40));
}

TEST(PlexaVoiceTest, AVoiceWaitingForItsNoteOffWaitsHoweverLongAndThenSounds)
{
    PlayRig rig(48000.0f, 1024);
    rig.setKind(ElementKind::Analog);
    rig.set(63, setting(3, 7.9f));            // Note Delay "Note Off"
    rig.noteOn(60);
    ASSERT_EQ(rig.engine().activeVoiceCount(), 1);
    const Sound waiting = rig.render(400 * 1024, 1024);
    EXPECT_LT(plexatest::peak(waiting.left), 1e-6f);
    // Its wait is not counted down: counted, it would wrap into a start.
    EXPECT_EQ(rig.voiceAt(0).startDelay, -1);
    rig.noteOff(60);
    const Sound played = rig.seconds(0.1);
    EXPECT_GT(plexatest::peak(played.left), 0.01f);
}

TEST(PlexaVoiceTest, TheAnalogSawAliasesFarLessThanANaiveOne)
{
    // Near 5 kHz (note 111) the naive saw's harmonics above the Nyquist
    // frequency fold back between its own; the band-limited steps keep that
    // energy 30 dB lower, relative to the harmonics.
    constexpr int from = 8192;
    constexpr int n = 16384;
    const double f0 = 440.0 * std::pow(2.0, (111 - 69) / 12.0);
    PlayRig rig(44100.0f);
    rig.setKind(ElementKind::Analog);
    rig.noteOn(111);
    const Sound s = rig.render(from + n);
    std::vector<float> naive(size_t(from + n));
    for (size_t i = 0; i < naive.size(); ++i) {
        const double phase = double(i) * f0 / rig.rate();
        naive[i] = float(2.0 * (phase - std::floor(phase)) - 1.0);
    }

    // Alias energy over harmonic energy: bins within 30 Hz of a harmonic
    // (or of DC) count as harmonic.
    auto aliasShare = [&](const std::vector<float>& x) {
        const std::vector<double> power = plexatest::powerSpectrum(x, from, n, n);
        const double binHz = rig.rate() / n;
        double harmonic = 0.0;
        double alias = 0.0;
        for (size_t k = 1; k < power.size(); ++k) {
            const double hz = k * binHz;
            const double nearest = std::round(hz / f0) * f0;
            (std::fabs(hz - nearest) < 30.0 ? harmonic : alias) += power[k];
        }
        return alias / harmonic;
    };
    const double naiveShare = aliasShare(naive);
    const double voiceShare = aliasShare(s.left);
    EXPECT_GT(naiveShare, 1e-3) << "the naive saw aliases";
    EXPECT_LT(10.0 * std::log10(voiceShare / naiveShare), -30.0);
}

TEST(PlexaVoiceTest, AWavetableAtAVeryHighPitchReadsACoarseLevel)
{
    PlayRig rig;
    rig.setKind(ElementKind::Wavetable);
    rig.noteOn(120);
    rig.render(256);
    EXPECT_GE(rig.voiceAt(0).wavetable.level, 2);
    // Wave selector values past 1 read the last wave.
    rig.set(QVPlexaElement::Wave, 1.0f);
    rig.noteOn(60);
    rig.render(4096);
    EXPECT_EQ(rig.voiceAt(1).wavetable.wave, 63);
}

/// An analog note starts as its oscillators go on: from its first tick on
/// (the output gain's first ramp), its mean over whole periods of its
/// first 10 ms or more stays within 1 % of its settled peak (a triangle
/// began as much as its peak off its middle, a saw the more the higher the
/// key, a synced saw below its master twice its peak, and the leak drained
/// it over a tenth of a second), and nothing of that start rises more than
/// 5 % over the settled peak. Each note on a fresh instrument, idle before
/// it as the plug-in's is, at full sustain.
TEST(PlexaVoiceTest, AnAnalogNoteStartsWithoutAnOffset)
{
    enum Slave { None = -1, SawSync = 0, SquareSync = 1, Pulse = 2 };
    struct Case
    {
        const char* name;
        int master;        // "Saw", "Square", "Tri"
        Slave slave;       // alone, the master silent
        float wave;        // the slave's sync ratio or pulse width
        float semitones;   // the slave's ratio: 0 for -24 semitones, 0.5 for none
        float highpass;
    };
    const Case cases[] = {
        {"triangle", 2, None, 0.0f, 0.5f, 0.0f},
        {"saw", 0, None, 0.0f, 0.5f, 0.0f},
        {"square", 1, None, 0.0f, 0.5f, 0.0f},
        {"triangle, strong highpass", 2, None, 0.0f, 0.5f, 0.5f},
        {"synced saw two octaves down", 0, SawSync, 0.5f, 0.0f, 0.0f},
        {"synced square", 0, SquareSync, 0.3f, 0.5f, 0.0f},
        {"pulse of a quarter", 0, Pulse, 0.25f, 0.5f, 0.0f},
    };
    const int slot = QVPlexaElement::FirstKindSlot;
    for (const Case& c : cases) {
        for (const int key : {36, 60, 84, 96}) {
            SCOPED_TRACE(std::string(c.name) + " key " + std::to_string(key));
            PlayRig rig;
            rig.setKind(ElementKind::Analog);
            rig.set(slot + 11, setting(c.master, 7.9f));
            rig.set(slot + 3, c.highpass);
            if (c.slave != None) {
                rig.set(slot + 12, 0.0f);
                rig.set(slot + 2, setting(c.slave, 7.9f));
                rig.set(slot + 4, 1.0f);
                rig.set(slot + 5, c.semitones);
                rig.set(slot + 6, 0.5f);  // no cents
                rig.set(QVPlexaElement::Wave, c.wave);
            }
            rig.set(QVPlexaElement::Attack, 0.0f);
            rig.set(QVPlexaElement::Sustain, 1.0f);
            rig.seconds(0.1);
            rig.noteOn(key);
            const Sound s = rig.seconds(0.5);

            const double period = rig.rate() / (440.0 * std::pow(2.0, (key - 69) / 12.0));
            const int from = QVPlexaVoice::TickFrames;
            const int length = int(std::lround(std::ceil(0.01 * rig.rate() / period) * period));
            double sum = 0.0;
            for (int i = from; i < from + length; ++i)
                sum += s.left[size_t(i)];
            const double settled = plexatest::peak(s.left, int(0.3 * rig.rate()));
            ASSERT_GT(settled, 0.01);
            EXPECT_LT(std::fabs(sum / length) / settled, 0.01) << "mean of the first " << length << " frames";
            EXPECT_LT(plexatest::peak(s.left, 0, from + length) / settled, 1.05) << "the start's peak";
        }
    }
}

} // namespace

// The ladder's loop sums its stages in an order that shortens the frame's
// chain of dependent operations; it must hear what the stages computed one
// after the other would, within rounding, up to a resonance near self-
// oscillation and into the feedback limit.
TEST(PlexaVoiceTest, TheLaddersReorderedStagesMatchTheStageByStageForm)
{
    struct Case
    {
        float cutoff;
        float resonance;
        float drive;
    };
    for (const Case& k : {Case{0.05f, 0.4f, 0.5f}, Case{0.4f, 0.95f, 0.5f}, Case{0.9f, 1.0f, 3.0f}}) {
        PlexaVoiceFilter fast;
        fast.ladderCoefficient = k.cutoff / (1.0f + k.cutoff);
        fast.ladderKeep = 1.0f - 2.0f * fast.ladderCoefficient;
        fast.ladderResonance = 4.0f * k.resonance;
        // The stage-by-stage form, in double.
        double s[4] = {}, previous[4] = {};
        const double c = fast.ladderCoefficient;
        const double r = fast.ladderResonance;
        double largest = 0.0, worst = 0.0;
        for (int i = 0; i < 4000; ++i) {
            // A saw of 100 frames a cycle.
            const float x = k.drive * (float(i % 100) / 50.0f - 1.0f);
            const float y = plexaframe::Ladder<3>::run(fast, x);
            const double feedback = std::max(-2.0, std::min(2.0, s[3]));
            const double input = 2.0 * x + (x - 1.0576 * (feedback - feedback * feedback * feedback / 12.0)) * r;
            double stageInput = input;
            for (int j = 0; j < 4; ++j) {
                const double next = s[j] + (stageInput + previous[j] - 2.0 * s[j]) * c;
                previous[j] = stageInput;
                s[j] = next;
                stageInput = next;
            }
            largest = std::max(largest, std::fabs(s[3]));
            worst = std::max(worst, std::fabs(double(y) - s[3]));
        }
        EXPECT_GT(largest, 0.1) << "cutoff " << k.cutoff;
        EXPECT_LT(worst, 1e-4 * largest) << "cutoff " << k.cutoff << " resonance " << k.resonance;
    }
}
