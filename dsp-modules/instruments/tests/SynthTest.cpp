// The synth base measured on the sound of TestSineSynth: pitch, bend and
// glide, envelope times at two rates, per-instance descriptors and values
// out of range.
#include "InstrumentSignals.h"
#include "TestSupport/PointHold.h"

#include "K7InstrumentsTest/InstrumentRig.h"
#include "K7InstrumentsTest/TestSineSynth.h"
#include "common/K7EnvelopeTime.h"
#include "common/K7InstrumentPausePoint.h"

#include "TestSupport/JoinedThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace synthtest {

using instrumenttest::fundamentalHz;
using k7instrumenttest::InstrumentRig;
using k7instrumenttest::Stereo;
using k7instrumenttest::TestSineSynth;
namespace S = K7SynthParameter;

constexpr const char* kType = "TestSineSynth";

/// The synth's parameter of synth row rel.
int at(int rel)
{
    return 1 + rel; // TestSineSynth has one row of its own before the block
}

float seconds(float normalised)
{
    return K7EnvelopeTime::seconds(normalised, 100.0f);
}

float normalisedTime(float t)
{
    return K7EnvelopeTime::normalised(t, 100.0f);
}

class SynthAtRate : public ::testing::TestWithParam<float>
{
};

TEST_P(SynthAtRate, Note69PlaysAt440HzAndBendsByItsRange)
{
    const float rate = GetParam();
    InstrumentRig rig(kType, rate);
    ASSERT_TRUE(rig.created());
    ASSERT_TRUE(rig.noteOn(69, 100));
    const Stereo a = rig.render(int(0.4f * rate));
    // The keytrack knob's middle is 100.01 %: 0.026 Hz over at A4.
    EXPECT_NEAR(fundamentalHz(a.left, rate, 440.0, int(0.1f * rate)), 440.0, 0.2);
    // A full bend up over 2 semitones, then half of one down over 12.
    ASSERT_TRUE(rig.pitchBend(1.0f, 2, 12));
    const Stereo up = rig.render(int(0.3f * rate));
    EXPECT_NEAR(fundamentalHz(up.left, rate, 493.88, int(0.05f * rate)), 493.88, 0.3);
    ASSERT_TRUE(rig.pitchBend(-0.5f, 2, 12));
    const Stereo down = rig.render(int(0.3f * rate));
    EXPECT_NEAR(fundamentalHz(down.left, rate, 311.13, int(0.05f * rate)), 311.13, 0.3);
    // With pitch bend off the same event leaves the pitch alone.
    rig.module().setParameter(at(S::PitchBend), 0.0f);
    const Stereo off = rig.render(int(0.3f * rate));
    EXPECT_NEAR(fundamentalHz(off.left, rate, 440.0, int(0.05f * rate)), 440.0, 0.3);
}

TEST_P(SynthAtRate, GlideMovesFromTheLastPitchOverTheGlideTime)
{
    const float rate = GetParam();
    InstrumentRig rig(kType, rate);
    qvDSP& m = rig.module();
    m.setParameter(at(S::GlideMode), 1.0f); // On
    m.setParameter(at(S::GlideTime), normalisedTime(1.0f));
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::ReleaseTime), 0.0f);
    rig.noteOn(57, 100);
    rig.render(int(0.1f * rate));
    rig.noteOff(57);
    rig.noteOn(69, 100);
    const Stereo s = rig.render(int(1.5f * rate));
    // The pitch closes all but e^-3.5 of its distance (in log pitch) over
    // the glide time, exponentially: an octave below 440 Hz, t seconds in,
    // it stands at 440 x 2^-(e^(-3.5 t)).
    auto glided = [](double t) { return 440.0 * std::pow(2.0, -std::exp(-3.5 * t)); };
    const int window = int(0.04f * rate);
    const double middle = fundamentalHz(s.left, rate, glided(0.2), int(0.2f * rate) - window / 2, window);
    EXPECT_NEAR(middle, glided(0.2), glided(0.2) * 0.02);
    const double late = fundamentalHz(s.left, rate, glided(1.325), int(1.2f * rate), int(0.25f * rate));
    EXPECT_NEAR(late, glided(1.325), 0.5);
    // Glide off: the new note starts at its own pitch.
    m.setParameter(at(S::GlideMode), 0.0f);
    rig.noteOn(57, 100);
    const Stereo jump = rig.render(int(0.1f * rate));
    EXPECT_NEAR(fundamentalHz(jump.left, rate, 220.0, 0, int(0.1f * rate)), 220.0, 2.0);
}

// The level of the tone at every sample: its RMS over eight periods around
// it (the level of a straight ramp at the window's centre, of an
// exponential fall within a fraction of a percent).
std::vector<float> levelOf(const Stereo& s, float rate, float hz)
{
    return instrumenttest::centredRms(s.left, int(std::lround(8.0f * rate / hz)));
}

TEST_P(SynthAtRate, EnvelopeTimesMeasuredFromTheSoundMatchTheirSettings)
{
    const float rate = GetParam();
    const float attack = 0.2f;
    const float decay = 0.3f;
    const float release = 0.5f;
    InstrumentRig rig(kType, rate);
    qvDSP& m = rig.module();
    // Straight attack and decay, sustain at a quarter of the peak.
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::AttackTime), normalisedTime(attack));
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::AttackCurve), 0.5f);
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::DecayTime), normalisedTime(decay));
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::DecayCurve), 0.5f);
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::SustainLevel), 0.5f);
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::ReleaseTime), normalisedTime(release));
    const float hz = 1760.0f;
    rig.noteOn(93, 127);
    const Stereo held = rig.render(int(1.0f * rate));
    const std::vector<float> e = levelOf(held, rate, hz);
    const float top = instrumenttest::peak(e);
    const float sustain = e[std::size_t(int(0.9f * rate))];
    EXPECT_NEAR(sustain / top, 0.25f, 0.02f);
    const double tolerance = 0.02;
    auto when = [rate](int sample) { return double(sample) / rate; };
    // Straight segments: half way up at half the attack; half way down at
    // half the decay after it.
    EXPECT_NEAR(when(instrumenttest::firstAbove(e, 0.5f * top)), 0.5 * attack, tolerance * attack);
    EXPECT_NEAR(when(instrumenttest::firstAbove(e, 0.9f * top)), 0.9 * attack, tolerance * attack);
    const float halfway = top * (1.0f + 0.25f) / 2.0f;
    EXPECT_NEAR(when(instrumenttest::firstBelow(e, halfway, int(attack * rate))), attack + 0.5 * decay,
                tolerance * (attack + 0.5 * decay));

    // The release's default curve falls fast first: phase' = m phase + i
    // with m = e^(-9.21034 / d) reaches 0.001 of its start (-60 dB) after
    // ln((0.001 + 1/9999) / (1 + 1/9999)) / -9.21034 = 0.7396 of the time.
    rig.noteOff(93);
    const Stereo tail = rig.render(int(1.0f * rate));
    const std::vector<float> r = levelOf(tail, rate, hz);
    const float start = sustain;
    EXPECT_NEAR(when(instrumenttest::firstBelow(r, 0.001f * start)), 0.7396 * release, tolerance * release);
    EXPECT_LT(instrumenttest::peak(tail.left, int(release * rate) + K7Synth::ControlPeriod), 1e-6f);

    // A straight release reaches -60 dB at 0.999 of its time.
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::ReleaseCurve), 0.5f);
    rig.noteOn(93, 127);
    const Stereo again = rig.render(int(1.0f * rate));
    const float level = levelOf(again, rate, hz)[std::size_t(int(0.9f * rate))];
    rig.noteOff(93);
    const std::vector<float> straight = levelOf(rig.render(int(1.0f * rate)), rate, hz);
    EXPECT_NEAR(when(instrumenttest::firstBelow(straight, 0.001f * level)), 0.999 * release, tolerance * release);
}

INSTANTIATE_TEST_SUITE_P(Rates, SynthAtRate, ::testing::Values(44100.0f, 48000.0f),
                         [](const ::testing::TestParamInfo<float>& info) {
                             return std::to_string(int(info.param)) + "Hz";
                         });

TEST(Synth, AChangeMadeWhileAVoiceCopiesTheSynthsValuesIsNotLost)
{
    const float rate = 48000.0f;
    InstrumentRig rig(kType, rate);
    rig.noteOn(69, 100);
    rig.render(512);
    // A change for the voice to copy at its next block.
    rig.module().setParameter(at(S::Cents), 0.5f);
    // Holds the audio thread, once, where a voice has taken the synth's
    // change count and not yet copied the synth's values.
    varnel::test::PointHold gate(K7InstrumentPausePoint::SynthValuesCopy);
    varnel::test::JoinedThread audio([&] { gate.release(); }, [&] { rig.render(256); });
    EXPECT_TRUE(gate.waitHeld()) << "the audio thread was never held";
    // While the voice stands between the count and the copy: up an octave.
    rig.module().setParameter(at(S::Semitones), 1.0f);
    gate.release();
    audio.join();
    const Stereo s = rig.render(int(0.3f * rate));
    EXPECT_NEAR(fundamentalHz(s.left, rate, 880.0, int(0.05f * rate)), 880.0, 0.5);
}

TEST(Synth, DescriptorsBelongToTheirInstance)
{
    InstrumentRig a(kType);
    InstrumentRig b(kType);
    a.module().setParameter(at(S::DelaySync), 1.0f);
    const ParameterDescriptor* delayA = a.module().getParameterDescriptor(at(S::Delay));
    const ParameterDescriptor* delayB = b.module().getParameterDescriptor(at(S::Delay));
    ASSERT_NE(delayA, nullptr);
    ASSERT_NE(delayB, nullptr);
    EXPECT_NE(delayA, delayB);
    EXPECT_EQ(delayA->type, &k7types::envelopeTimeSync);
    EXPECT_EQ(delayB->type, &k7types::envelopeTime);
    // Asking the other instance changes nothing in the row handed out.
    b.module().getParameterDescriptor(at(S::Delay));
    EXPECT_EQ(delayA->type, &k7types::envelopeTimeSync);
    EXPECT_EQ(delayA->index, at(S::Delay));
    EXPECT_STREQ(delayA->identifier, "Delay");

    // Rows follow their own settings: a rising attack shows its curve
    // reversed; an LFO's synced rate shows note values; an amount row the
    // unit of its modifier.
    qvDSP& m = a.module();
    const int attackCurve = at(S::AmpEnvelope + EnvelopeParams::AttackCurve);
    EXPECT_EQ(m.getParameterDescriptor(attackCurve)->type, &K7SynthParameter::reversedCurvePercent());
    m.setParameter(at(S::AmpEnvelope + EnvelopeParams::AttackLevel), 0.0f);
    EXPECT_EQ(m.getParameterDescriptor(attackCurve)->type, &K7SynthParameter::curvePercent());
    char text[qvParameterType::TextSize];
    m.setParameter(at(S::Lfo3 + ModulatorParams::Sync), 1.0f);
    m.getParameterDescriptor(at(S::Lfo3 + ModulatorParams::Rate))->type->format(text, 0.0f);
    EXPECT_STREQ(text, "8/4");
    m.setParameter(at(S::Matrix + K7ModMatrix::ViaField), float(K7ModMatrix::Quantize) / float(K7ModMatrix::ViaCount - 1));
    m.getParameterDescriptor(at(S::Matrix + K7ModMatrix::AmountField))->type->formatWithUnit(text, 0.0f);
    EXPECT_STREQ(text, "2 steps");
}

TEST(Synth, ValuesOutsideTheRangeAreLimitedAndForeignVoicesRefused)
{
    InstrumentRig rig(kType);
    qvDSP& m = rig.module();
    m.setParameter(at(S::Cutoff), 1.5f);
    EXPECT_EQ(m.getParameter(at(S::Cutoff)), 1.0f);
    m.setParameter(at(S::Resonance), -3.0f);
    EXPECT_EQ(m.getParameter(at(S::Resonance)), 0.0f);
    m.setParameter(at(S::Pan), std::nanf(""));
    EXPECT_EQ(m.getParameter(at(S::Pan)), 0.5f);

    InstrumentRig other(kType);
    other.noteOn(60, 100);
    other.render(64);
    K7Voice* foreign = other.voicePool().newestInUse();
    ASSERT_NE(foreign, nullptr);
    auto& synth = dynamic_cast<K7Synth&>(m);
    EXPECT_EQ(synth.stealVoice(foreign, nullptr), nullptr);
    EXPECT_EQ(foreign->state, 4) << "the other synth's voice is left alone";
}

} // namespace synthtest
