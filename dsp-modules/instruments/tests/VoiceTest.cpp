// The voices: the glottal source (vocal cords) and the vocal synth's
// vocal-tract filter, measured on rendered sound.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include "voice/Phonemes.h"
#include "voice/VocalSynth.h"

#include "K7Engine/K7Patch.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace voicetest {

using namespace moduletest;

// All rigs here run at this rate but the one in formants(), which needs 44100 Hz to give its
// pulses a whole number of frames per period.
constexpr float kRate = 48000.0f;

// Steady pitch: no jitter, no vibrato; the glide as slow as it goes.
void steady(InstrumentRig& rig, float scoop)
{
    set(rig, "Scoop", scoop);
    set(rig, "Jitter", 0.0f);
    set(rig, "VibDepth", 0.0f);
    set(rig, "VibRate", 0.0f);
}

// Turns a frequency ratio into a signed distance: 1 gives 0, 2 gives 12, and exp(-0.06) gives 12 *
// -0.06 / ln 2 = -1.04. The ratio must be above zero.
double semitones(double ratio)
{
    return 12.0 * std::log2(ratio);
}

TEST(VocalCords, AFullScoopStartsANoteOneAndAHundredthSemitonesFlatAndGlidesIn)
{
    // Two octaves above middle C is note 84, about 1046.5 Hz. At this pitch even a 21 ms window
    // holds some twenty cycles to measure.
    const double c6 = 261.62558 * 4.0;
    InstrumentRig rig("VocalCords", kRate);
    steady(rig, 1.0f);
    rig.noteOn(84, 127);
    const Stereo s = rig.render(int(1.0 * kRate));
    // The expected pitch handed in is already the flat one: 0.9418 is exp(-0.06), so about 985.6
    // Hz.
    const double early = instrumenttest::fundamentalHz(s.left, kRate, c6 * 0.9418, 0, 1024);
    // exp(-0.06): 1.04 semitones; the glide has moved little in 21 ms.
    EXPECT_NEAR(semitones(early / c6), -1.04, 0.12);
    // Measured from frame 33600 on, when the slowest glide has had 0.7 s to arrive; hence the much
    // tighter tolerance.
    const double settled = instrumenttest::fundamentalHz(s.left, kRate, c6, int(0.7 * kRate));
    EXPECT_NEAR(semitones(settled / c6), 0.0, 0.02);

    // The counter-check: with no scoop the same first 1024 frames must already be in tune, so the
    // flat start above comes from the parameter and not from measuring an attack.
    InstrumentRig plain("VocalCords", kRate);
    steady(plain, 0.0f);
    plain.noteOn(84, 127);
    const Stereo p = plain.render(1024);
    EXPECT_NEAR(semitones(instrumenttest::fundamentalHz(p.left, kRate, c6, 0, 1024) / c6), 0.0, 0.05);
}

TEST(VocalCords, APlainNoteOnStartsAVoiceAndEveryNoteFormReleasesIt)
{
    struct Case
    {
        const char* what;
        uint8_t on;
        uint8_t off;
        uint8_t offVelocity;
    };
    // A note-on status with velocity 0 counts as a release in MIDI, so the second case must end
    // the voice just as 0x80 does.
    for (const Case c : {Case{"0x90 on, 0x80 off", 0x90, 0x80, 64}, Case{"0x90 on, 0x90 at 0", 0x90, 0x90, 0},
                         Case{"0x10 on, 0x80 off", 0x10, 0x80, 64}}) {
        InstrumentRig rig("VocalCords", kRate);
        steady(rig, 0.0f);
        // The bytes after the first three are zero, since an aggregate initialiser clears the rest
        // of the record.
        const uint8_t on[32] = {c.on, 69, 100};
        EXPECT_TRUE(rig.event(on)) << c.what;
        EXPECT_EQ(rig.voicesInUse(), 1) << c.what;
        const Stereo s = rig.render(9600);
        EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 440.0, 4800), 440.0, 0.5) << c.what;
        const uint8_t off[32] = {c.off, 69, c.offVelocity};
        EXPECT_TRUE(rig.event(off)) << c.what;
        // The release event only starts the fade; the voice leaves the pool once it has run out,
        // so the count is read 0.2 s later.
        rig.render(int(0.2 * kRate));
        EXPECT_EQ(rig.voicesInUse(), 0) << c.what;
    }
}

TEST(VocalCords, APrepareCentresTheBend)
{
    InstrumentRig rig("VocalCords", kRate);
    steady(rig, 0.0f);
    rig.pitchBend(1.0f);
    // A bend of 1 over the rig's default range of 2 semitones would put A4 at about 493.9 Hz.
    // Preparing again must drop it, so the note below has to read 440 Hz.
    rig.module().prepare(&rig.info());
    rig.noteOn(69, 100);
    const Stereo s = rig.render(9600);
    // Makes sure there is sound at all before its frequency is trusted.
    EXPECT_GT(instrumenttest::peak(s.left), 0.01f);
    EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 440.0, 4800), 440.0, 0.5);
}

TEST(VocalCords, PolyNotesAttackInTenMillisecondsAndAMonoFirstNoteInHalfOne)
{
    // Plays one note and returns the time at which its level first passes half of the level it has
    // at 80 ms. Measuring against the note's own level keeps the result independent of gain.
    auto halfLevelSeconds = [](float mode) {
        InstrumentRig rig("VocalCords", kRate);
        steady(rig, 0.0f);
        set(rig, "Breath", 0.0f);
        set(rig, "Buzz", 0.0f);
        set(rig, "Mono", mode);
        rig.noteOn(69, 127);
        const Stereo s = rig.render(int(0.1 * kRate));
        // 109 frames is about one cycle of 440 Hz (48000 / 440 = 109.1), so the level curve
        // follows the envelope and not the waveform's own swing.
        const std::vector<float> e = instrumenttest::centredRms(s.left, 109);
        const float settled = e[std::size_t(int(0.08 * kRate))];
        return double(instrumenttest::firstAbove(e, settled * 0.5f)) / kRate;
    };
    // Half level after ln 2 time constants (plus half the 109-frame window).
    EXPECT_NEAR(halfLevelSeconds(0.0f), 0.0069, 0.003);
    // This limit lies below the lowest value the poly check accepts (3.9 ms), so one attack time
    // cannot pass both. It still leaves room for the window's half width of about 1.1 ms.
    EXPECT_LT(halfLevelSeconds(1.0f), 0.0025);
}

TEST(VocalCords, ANoteOffWithVelocityByte128ReleasesFast)
{
    // Returns the peak of the last 5 ms of a 30 ms render after the release, so the two velocities
    // are compared at the same point of their fades. The rig stores velocity as a full byte, so
    // 128 arrives as 0x80 and is not cut to seven bits.
    auto levelAfterRelease = [](int velocity) {
        InstrumentRig rig("VocalCords", kRate);
        steady(rig, 0.0f);
        rig.noteOn(69, 100);
        rig.render(4800);
        rig.noteOff(69, velocity);
        const Stereo s = rig.render(int(0.03 * kRate));
        return instrumenttest::peak(s.left, int(0.025 * kRate));
    };
    EXPECT_LT(levelAfterRelease(128), 1e-4f);
    EXPECT_GT(levelAfterRelease(64), 1e-3f);
}

// -- Vocal synth -------------------------------------------------------------

VocalSynth& synthOf(InstrumentRig& rig)
{
    // The cast is unchecked: call this only with a rig created as "VocalSynth".
    return static_cast<VocalSynth&>(rig.module());
}

TEST(VocalSynth, TheDefaultSequenceIsLThenAhAndUnknownNamesStop)
{
    // The text reads as name, glide, wait, but the wait is stored with the entry it delays: the 80
    // after "l" becomes the wait of "ah", and the first entry waits 0.
    const PhonemeSequence s = PhonemeSequence::parse("l 10 80 ah 25");
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[0].phoneme, Phonemes::L);
    EXPECT_EQ(s.entries[0].glide, 10);
    EXPECT_EQ(s.entries[0].wait, 0);
    EXPECT_STREQ(Phonemes::at(s.entries[1].phoneme).name, "ah");
    EXPECT_EQ(s.entries[1].glide, 25);
    EXPECT_EQ(s.entries[1].wait, 80);

    // Spaces, tabs and line breaks all separate. An unknown name keeps its place as a Stop, so it
    // still receives the 20 ms written after "oo".
    const PhonemeSequence unknown = PhonemeSequence::parse("  oo 5\t20\nxyz 3 ");
    ASSERT_EQ(unknown.entries.size(), 2u);
    EXPECT_EQ(unknown.entries[0].phoneme, Phonemes::Oo);
    EXPECT_EQ(unknown.entries[1].phoneme, Phonemes::Stop);
    EXPECT_EQ(unknown.entries[1].wait, 20);

    std::string many;
    for (int i = 0; i < 70; ++i)
        many += "a 1 1 ";
    // Entries past the 64th are dropped; the rest of the sequence is still accepted.
    EXPECT_EQ(PhonemeSequence::parse(many).entries.size(), 64u);

    InstrumentRig rig("VocalSynth", kRate);
    int length = 0;
    const char* text = static_cast<const char*>(rig.module().getData(VocalSynth::PhonemeSequenceRow, length));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "l 10 80 ah 25");
}

TEST(VocalSynth, AKeySingsTheSequenceOnTimeAndItsReleaseEndsTheWord)
{
    InstrumentRig rig("VocalSynth", kRate);
    rig.render(int(0.1 * kRate)); // past the two "STOP"s of prepare
    EXPECT_EQ(synthOf(rig).currentPhoneme(), Phonemes::Stop);
    rig.noteOn(60, 100);
    rig.render(int(0.04 * kRate), 64);
    EXPECT_EQ(synthOf(rig).currentPhoneme(), Phonemes::L);
    // Now 78 ms into the word, 2 ms short of the wait. The 4 ms below go to 82 ms, so the change
    // is pinned to 80 ms give or take 2; blocks of 64 frames (1.3 ms) are fine enough for that.
    rig.render(int(0.038 * kRate), 64);
    EXPECT_EQ(synthOf(rig).currentPhoneme(), Phonemes::L);
    rig.render(int(0.004 * kRate), 64);
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "ah");
    // A second key while the first is held sings nothing new.
    rig.noteOn(64, 100);
    rig.render(int(0.1 * kRate));
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "ah");
    rig.noteOff(60);
    rig.noteOff(64);
    rig.render(256);
    EXPECT_EQ(synthOf(rig).currentPhoneme(), Phonemes::Stop);
    EXPECT_EQ(synthOf(rig).waiting(), 0);
}

TEST(VocalSynth, KeysFrom79SingOnePhonemeEachAndTheRingKeepsTheNewest64)
{
    InstrumentRig rig("VocalSynth", kRate);
    rig.render(int(0.1 * kRate));
    rig.noteOn(80, 127);
    rig.render(256);
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "w");
    rig.noteOn(79, 127);
    rig.render(256);
    EXPECT_EQ(synthOf(rig).currentPhoneme(), Phonemes::Stop);

    // 70 vowels at once: the oldest six are overwritten, the last sounds.
    for (int i = 0; i < 69; ++i)
        rig.noteOn(80 + 2, 127); // "oe"
    rig.noteOn(79 + 7, 127);     // "a"
    // Nothing has been rendered since the 70 keys, so the ring is still full: 70 less the 6
    // overwritten.
    EXPECT_EQ(synthOf(rig).waiting(), VocalSynth::RingSize);
    // A single block empties the whole ring, which leaves the last key's phoneme as the current
    // one.
    rig.render(256);
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "a");
    EXPECT_EQ(synthOf(rig).waiting(), 0);
}

TEST(VocalSynth, AWaitNearTheIntegerLimitIsHeldForAMinuteNotFiredAtOnce)
{
    // A wait of 10^9 ms (read as a day): at 48 kHz its frames would be past
    // what an int holds. It is held for the longest wait, a minute.
    const PhonemeSequence s = PhonemeSequence::parse("ee 5 1000000000 a 5");
    ASSERT_EQ(s.entries.size(), 2u);
    // Proves the premise: a day is 86400000 ms, or about 4.1 * 10^9 frames at 48 kHz, nearly twice
    // the largest int.
    ASSERT_GT(double(s.entries[1].wait) * 0.001 * kRate, 2147483647.0);
    InstrumentRig rig("VocalSynth", kRate);
    rig.render(int(0.1 * kRate));
    ASSERT_TRUE(rig.setText(VocalSynth::PhonemeSequenceRow, "ee 5 1000000000 a 5"));
    rig.noteOn(60, 100);
    rig.render(256);
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "ee");
    const int minute = int(VocalSynth::kMaxWaitMs * 0.001 * kRate);
    // Takes off the 256 frames already rendered and 10 ms more, to stop just before the change;
    // the next 20 ms then cross it.
    rig.render(minute - int(0.01 * kRate) - 256, 512);
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "ee") << "10 ms before the minute";
    rig.render(int(0.02 * kRate));
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "a") << "10 ms after it";
    rig.module().idle();
}

TEST(VocalSynth, ANewSequenceIsSungFromTheNextWordAndAnEmptyOneIsRefused)
{
    InstrumentRig rig("VocalSynth", kRate);
    rig.render(int(0.1 * kRate));
    // Length 1 is the terminator alone, which is how setText() would send an empty text.
    EXPECT_FALSE(rig.module().setData(VocalSynth::PhonemeSequenceRow, "", 1));
    EXPECT_FALSE(rig.module().setData(VocalSynth::PhonemeSequenceRow, nullptr, 0));
    EXPECT_TRUE(rig.setText(VocalSynth::PhonemeSequenceRow, "ee 5"));
    rig.noteOn(60, 100);
    rig.render(256);
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "ee");
    rig.module().idle();
}

TEST(VocalSynth, ASequenceReplacedWhileAWordReadsItStaysUntilTheAudioThreadMovedOn)
{
    InstrumentRig rig("VocalSynth", kRate);
    rig.render(int(0.1 * kRate));
    // Holds the note-on at the point where it has taken the sequence but not yet sung it. The gate
    // is declared before the thread so that it outlives it.
    varnel::test::PointHold gate(K7InstrumentPausePoint::PhonemeSequenceTaken);
    varnel::test::JoinedThread audio([&] { gate.release(); }, [&] { rig.noteOn(60, 100); });
    // The replacements must not start until the note-on is held, or the word might take the new
    // text instead.
    ASSERT_TRUE(gate.waitHeld());
    // Two replacements, each followed by idle(), while the word still reads the default text:
    // neither may free or change what it holds.
    ASSERT_TRUE(rig.setText(VocalSynth::PhonemeSequenceRow, "ee 5 5 oo 5"));
    rig.module().idle();
    ASSERT_TRUE(rig.setText(VocalSynth::PhonemeSequenceRow, "u 5"));
    rig.module().idle();
    gate.release();
    // The thread must be done before rendering, because from here on the test thread plays the
    // audio thread's part again.
    audio.join();
    // The word sings the sequence it had taken, whole.
    rig.render(int(0.04 * kRate), 64);
    EXPECT_EQ(synthOf(rig).currentPhoneme(), Phonemes::L);
    rig.render(int(0.06 * kRate), 64);
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "ah");
    rig.noteOff(60);
    rig.render(int(0.1 * kRate));
    rig.module().idle();
    // The next word sings the newest.
    rig.noteOn(60, 100);
    rig.render(256);
    EXPECT_STREQ(Phonemes::at(synthOf(rig).currentPhoneme()).name, "u");
}

// The formant peaks of a vowel: the voiced sound is a 100 Hz pulse train
// (an audio input part nested second, passing the live input through).
std::vector<double> formants(const char* vowel)
{
    // 441 frames at this rate are exactly 10 ms, so the pulses' harmonics fall on whole multiples
    // of 100 Hz.
    constexpr float rate = 44100.0f;
    InstrumentRig rig("VocalSynth", rate);
    const std::string doc = "<K7Part Type=\"AudioInputSynth\" Name=\"Voice\"/>";
    EXPECT_TRUE(rig.patch().insertPart(2, doc.c_str(), int(doc.size()), K7PartAssignments::Keep));
    // Part 0 now has both following parts nested under it, the rig's TestSynth and this one. As in
    // the rig's constructor, a prepare and a block of no frames follow to bring the new layout
    // into use.
    rig.patch().setPartChildren(0, 2);
    rig.patch().prepare(&rig.info());
    unsigned flags = 0;
    float* none[2] = {nullptr, nullptr};
    rig.patch().process(none, none, 0, &flags, 0);
    Stereo pulses(int(0.8 * rate));
    for (int i = 0; i < pulses.frames(); i += 441)
        pulses.left[std::size_t(i)] = pulses.right[std::size_t(i)] = 0.5f;
    rig.setLiveInput(pulses);
    set(rig, "Fricatives", 0.0f);
    rig.render(int(0.05 * rate));
    rig.noteOn(VocalSynth::FirstPhonemeNote + Phonemes::find(vowel, int(std::strlen(vowel))), 127);
    const Stereo s = rig.render(int(0.6 * rate));
    // Skips the first 0.2 s, where the vowel is still gliding in; the 0.4 s left hold about forty
    // pulse periods.
    const int from = int(0.2 * rate);
    std::vector<double> harmonics;
    for (int h = 1; h <= 40; ++h)
        harmonics.push_back(k7dsptest::sineAmplitude(s.left.data() + from, s.frames() - from, 100.0 * h / rate));
    std::vector<double> peaks;
    // Index h stands for 100 * (h + 1) Hz, and the two ends are left out for lack of a neighbour.
    // A formant is thus found only to the nearest harmonics: one at 620 Hz shows as 600 or 700,
    // which the tolerances below allow for.
    for (int h = 1; h + 1 < int(harmonics.size()); ++h) {
        if (harmonics[std::size_t(h)] > harmonics[std::size_t(h - 1)] && harmonics[std::size_t(h)] > harmonics[std::size_t(h + 1)])
            peaks.push_back(100.0 * (h + 1));
    }
    return peaks;
}

TEST(VocalSynth, TheVowelsAAndEeShowTheirFormants)
{
    const std::vector<double> a = formants("a");
    ASSERT_GE(a.size(), 2u);
    EXPECT_NEAR(a[0], 620.0, 100.0);
    EXPECT_NEAR(a[1], 1310.0, 100.0);
    const std::vector<double> ee = formants("ee");
    ASSERT_GE(ee.size(), 2u);
    EXPECT_NEAR(ee[0], 280.0, 100.0);
    EXPECT_NEAR(ee[1], 2330.0, 150.0);
}

} // namespace voicetest
