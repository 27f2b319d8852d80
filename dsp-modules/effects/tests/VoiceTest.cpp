// The voice effects: the vocoder's band envelopes following the modulator,
// its digital mode's one-frame latency and held envelopes; the talk box's
// vowel sweep; the harmonizer's pitch for a table of notes, its releases on
// note-off and the all-notes-off controllers.
#include "EffectTestRig.h"

#include "K7Dsp/FourierTransform.h"
#include "K7DspTest/SineMeter.h"
#include "voice/TalkBox.h"
#include "voice/Vocoder.h"
#include "voice/VoiceParameterTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace voicetest {

using effecttest::EffectRig;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

constexpr float kRate = 48000.0f;

template <class T>
T& moduleOf(EffectRig& rig)
{
    return dynamic_cast<T&>(rig.module());
}

float expValue(const qvParameterTypeExp& type, float value)
{
    return std::log(value / type.minimum()) / std::log(type.maximum() / type.minimum());
}

// ---------------------------------------------------------------------------
// Vocoder

// Left: the modulator; right: the carrier.
Stereo modulatorAndCarrier(int frames, double modulatorHz, double modulatorAmplitude, uint32_t seed = 7)
{
    Stereo s = effecttest::noise(frames, 0.5f, seed);
    s.left = k7dsptest::sine(frames, modulatorHz / kRate, modulatorAmplitude);
    return s;
}

int loudestBand(const Vocoder& v)
{
    int best = 0;
    for (int i = 1; i < v.activeBands(); ++i) {
        if (v.bandEnvelope(i) > v.bandEnvelope(best))
            best = i;
    }
    return best;
}

TEST(Vocoder, BandEnvelopesFollowTheModulator)
{
    // A modulator sine lifts the band it falls in; a louder one lifts it
    // more; a higher one lifts a higher band.
    int previousBand = -1;
    for (double hz : {150.0, 400.0, 1000.0, 2500.0}) {
        float level[2] = {};
        for (int loud = 0; loud < 2; ++loud) {
            EffectRig rig("Vocoder");
            Stereo s = modulatorAndCarrier(int(0.5 * kRate), hz, loud ? 0.4 : 0.1);
            rig.render(s, 256);
            const Vocoder& v = moduleOf<Vocoder>(rig);
            ASSERT_EQ(v.activeBands(), 14);
            const int band = loudestBand(v);
            EXPECT_GT(band, previousBand) << hz << " Hz";
            if (loud)
                previousBand = band;
            level[loud] = v.bandEnvelope(band);
            // Bands far from the modulator stay far below.
            for (int i = 0; i < v.activeBands(); ++i) {
                if (std::abs(i - band) >= 4)
                    EXPECT_LT(v.bandEnvelope(i), 0.1f * level[loud]) << hz << " Hz, band " << i;
            }
        }
        EXPECT_NEAR(level[1] / level[0], 4.0, 0.4) << hz << " Hz";
    }
}

TEST(Vocoder, ASilentModulatorGivesNoVocoderSignal)
{
    EffectRig rig("Vocoder");
    Stereo s = modulatorAndCarrier(int(0.5 * kRate), 300.0, 0.0);
    rig.render(s, 256);
    float peak = 0.0f;
    for (int i = int(0.3 * kRate); i < s.frames(); ++i)
        peak = std::max(peak, std::fabs(s.left[std::size_t(i)]));
    EXPECT_LT(peak, 1e-4f);
    EXPECT_EQ(s.left, s.right);
}

TEST(Vocoder, ReleaseAtItsTopHoldsTheEnvelopes)
{
    EffectRig rig("Vocoder");
    rig.module().setParameter(Vocoder::Release, 0.995f);
    Stereo s = modulatorAndCarrier(int(0.3 * kRate), 400.0, 0.4);
    rig.render(s, 256);
    const Vocoder& v = moduleOf<Vocoder>(rig);
    const int band = loudestBand(v);
    const float held = v.bandEnvelope(band);
    ASSERT_GT(held, 0.0f);
    Stereo quiet = modulatorAndCarrier(int(0.3 * kRate), 400.0, 0.0);
    rig.render(quiet, 256);
    EXPECT_GE(v.bandEnvelope(band), 0.99f * held);
    // The default release lets it go.
    rig.module().setParameter(Vocoder::Release, 0.2f);
    Stereo quietAgain = modulatorAndCarrier(int(0.3 * kRate), 400.0, 0.0);
    rig.render(quietAgain, 256);
    EXPECT_LT(v.bandEnvelope(band), 0.01f * held);
}

TEST(Vocoder, BandsDroppedAndTakenBackStartFromRest)
{
    EffectRig rig("Vocoder");
    rig.module().setParameter(Vocoder::Bands, 1.0f);
    Stereo s = modulatorAndCarrier(int(0.2 * kRate), 3000.0, 0.4);
    rig.render(s, 256);
    Vocoder& v = moduleOf<Vocoder>(rig);
    ASSERT_EQ(v.activeBands(), 24);
    float before = 0.0f;
    for (int i = 4; i < 24; ++i)
        before = std::max(before, v.bandEnvelope(i));
    ASSERT_GT(before, 0.0f);
    rig.module().setParameter(Vocoder::Bands, 0.0f);
    Stereo one = modulatorAndCarrier(256, 3000.0, 0.4);
    rig.process(one, 0, 256, 0);
    EXPECT_EQ(v.activeBands(), 4);
    rig.module().setParameter(Vocoder::Bands, 1.0f);
    Stereo quiet = modulatorAndCarrier(1, 3000.0, 0.0);
    rig.process(quiet, 0, 1, 0);
    ASSERT_EQ(v.activeBands(), 24);
    for (int i = 4; i < 24; ++i)
        EXPECT_LT(v.bandEnvelope(i), 1e-3f * before) << i;
}

TEST(Vocoder, DigitalModeSoundsOneFrameLate)
{
    // Carrier and modulator start together; with only the vocoder signal
    // in the mix (VocHigh at -Inf), nothing comes out for one 720-sample
    // frame at the decimated rate.
    EffectRig rig("Vocoder");
    rig.module().setParameter(Vocoder::Mode, 0.0f);
    rig.module().setParameter(Vocoder::VocHigh, 0.0f);
    rig.module().setStreamInfo(&rig.info());
    const Vocoder& v = moduleOf<Vocoder>(rig);
    const int latency = Vocoder::FrameLength * v.decimation();
    ASSERT_EQ(latency, 1440);
    Stereo s = modulatorAndCarrier(latency * 4, 300.0, 0.4);
    rig.render(s, 128);
    float early = 0.0f, late = 0.0f;
    for (int i = 0; i < latency; ++i)
        early = std::max(early, std::fabs(s.left[std::size_t(i)]));
    for (int i = latency + 200; i < 4 * latency; ++i)
        late = std::max(late, std::fabs(s.left[std::size_t(i)]));
    EXPECT_LT(early, 1e-5f);
    EXPECT_GT(late, 1e-2f);
}

TEST(Vocoder, DigitalModeImposesTheModulatorsSpectrum)
{
    // A carrier of noise through the prediction filter of a 600 Hz
    // modulator: the output is strongest near 600 Hz.
    EffectRig rig("Vocoder");
    rig.module().setParameter(Vocoder::Mode, 0.0f);
    rig.module().setParameter(Vocoder::VocHigh, 0.0f);
    rig.module().setStreamInfo(&rig.info());
    Stereo s = modulatorAndCarrier(int(kRate), 600.0, 0.4);
    rig.render(s, 256);
    const float* out = s.left.data() + 8192;
    const double at = k7dsptest::sineAmplitude(out, 32768, 600.0 / kRate);
    const double away = k7dsptest::sineAmplitude(out, 32768, 3000.0 / kRate);
    EXPECT_GT(at, 10.0 * away);
}


// ---------------------------------------------------------------------------
// TalkBox

float stepValue(const qvParameterType& type, int step)
{
    return type.fromStep(step + type.stepOffset());
}

TEST(TalkBox, TheLfoSweepsTheVowelsRoundTheTable)
{
    // A full-depth saw of a few Hz: in a second the position passes
    // through every stretch of the table, and getData reports it.
    EffectRig rig("TalkBox");
    rig.module().setParameter(TalkBox::LfoWave, stepValue(voxLfoWaveType, int(TalkBox::Wave::Saw)));
    rig.module().setParameter(TalkBox::LfoDepth, 1.0f);
    rig.module().setParameter(TalkBox::LfoRate, 0.7f);
    rig.module().setStreamInfo(&rig.info());
    bool seen[12] = {};
    Stereo s = effecttest::noise(64, 0.3f, 5);
    for (int b = 0; b < int(1.0 * kRate) / 64; ++b) {
        rig.process(s, 0, 64, 0);
        int length = 0;
        const void* data = rig.module().getData(TalkBox::VowelPositionData, length);
        ASSERT_EQ(length, 4);
        float position = 0.0f;
        std::memcpy(&position, data, 4);
        ASSERT_GE(position, 0.0f);
        ASSERT_LT(position, 1.0f);
        seen[std::min(11, int(position * 12.0f))] = true;
    }
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(seen[i]) << "stretch " << i;
}

// The level of a band of filtered noise at hz.
double bandLevel(const Stereo& s, int from, double hz)
{
    double sum = 0.0;
    for (double f = hz * 0.9; f <= hz * 1.1; f += hz * 0.05)
        sum += k7dsptest::sineAmplitude(s.left.data() + from, s.frames() - from, f / kRate);
    return sum;
}

Stereo talkBoxOn(float vowel, int frames)
{
    EffectRig rig("TalkBox");
    rig.module().setParameter(TalkBox::Vowel, vowel);
    rig.module().setStreamInfo(&rig.info());
    Stereo s = effecttest::noise(frames, 0.3f, 9);
    rig.render(s, 256);
    return s;
}

TEST(TalkBox, VowelsShapeTheSpectrumAndTheTopOfTheRangeIsTheFirstVowel)
{
    const int frames = int(0.5 * kRate);
    const Stereo oo = talkBoxOn(0.0f, frames);
    const Stereo ee = talkBoxOn(7.5f / 12.9f, frames); // "EE"
    // EE has a high second formant, OO a low one.
    const int from = frames / 2;
    EXPECT_GT(bandLevel(ee, from, 2300.0) / bandLevel(ee, from, 870.0),
              4.0 * bandLevel(oo, from, 2300.0) / bandLevel(oo, from, 870.0));
    // The sweep is cyclic: position 1 is entry 0.
    const Stereo top = talkBoxOn(1.0f, frames);
    EXPECT_EQ(top.left, oo.left);
    EXPECT_EQ(top.right, oo.right);
}

TEST(TalkBox, TheEnvelopeMovesTheVowelOnlyBelowTheThreshold)
{
    struct Case
    {
        float envDepth;
        float level;
        bool moves;
    };
    // EnvDepth +100 %: below the threshold (-30 dB) the envelope rises
    // towards its goal and moves the vowel; a loud input holds it at 0; at
    // EnvDepth 0 it never moves.
    const Case cases[] = {{1.0f, 0.001f, true}, {1.0f, 0.5f, false}, {0.5f, 0.001f, false}};
    for (const Case& c : cases) {
        EffectRig rig("TalkBox");
        rig.module().setParameter(TalkBox::EnvDepth, c.envDepth);
        rig.module().setStreamInfo(&rig.info());
        Stereo s = effecttest::noise(int(2.0 * kRate), c.level, 3);
        rig.render(s, 256);
        const float moved = std::fabs(moduleOf<TalkBox>(rig).vowelPosition() - 0.3f);
        if (c.moves)
            EXPECT_GT(moved, 0.1f) << c.envDepth << " " << c.level;
        else
            EXPECT_LT(moved, 0.01f) << c.envDepth << " " << c.level;
    }
}

TEST(TalkBox, RatesAbove64kHzDoubleTheStateSets)
{
    for (auto rate : {std::make_pair(44100.0f, 3), std::make_pair(96000.0f, 6), std::make_pair(192000.0f, 12)}) {
        EffectRig rig("TalkBox", rate.first);
        EXPECT_EQ(moduleOf<TalkBox>(rig).stateSets(), rate.second) << rate.first;
    }
}

} // namespace voicetest
