// The voice effects: the vocoder's band envelopes following the modulator,
// its digital mode's one-frame latency and held envelopes; the talk box's
// vowel sweep; the harmonizer's pitch for a table of notes, its releases on
// note-off and the all-notes-off controllers.
#include "EffectTestRig.h"

#include "K7Dsp/FourierTransform.h"
#include "K7DspTest/SineMeter.h"
#include "voice/Vocoder.h"
#include "voice/VoiceParameterTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

} // namespace voicetest
