// The voice effects: the vocoder's band envelopes following the modulator,
// its digital mode's one-frame latency and held envelopes; the talk box's
// vowel sweep; the harmonizer's pitch for a table of notes, its releases on
// note-off and the all-notes-off controllers.
#include "EffectSignals.h"

#include "K7DspTest/SineMeter.h"
#include "K7Engine/K7PatchVoices.h"
#include "K7Engine/K7VoiceManager.h"
#include "voice/Harmonizer.h"
#include "voice/TalkBox.h"
#include "voice/Vocoder.h"
#include "voice/VoiceParameterTypes.h"

#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace voicetest {

using effecttest::EffectRig;
using effecttest::expValue;
using effecttest::moduleOf;
using effecttest::peakBin;
using effecttest::sineBoth;
using effecttest::spectrumOf;
using effecttest::stepValue;
using effecttest::Stereo;
using qelPlugin::InputSilent;
using qelPlugin::OutputSilent;

constexpr float kRate = 48000.0f;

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
                if (std::abs(i - band) >= 4) {
                    EXPECT_LT(v.bandEnvelope(i), 0.1f * level[loud]) << hz << " Hz, band " << i;
                }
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

TEST(TalkBox, LfoRateShowsNoteValuesWhileThisInstanceIsSynced)
{
    EffectRig synced("TalkBox");
    EffectRig free("TalkBox");
    synced.module().setParameter(TalkBox::LfoSync, 1.0f);
    char text[qvParameterType::TextSize];
    synced.module().getParameterDescriptor(TalkBox::LfoRate)->type->format(text, 0.5f);
    EXPECT_STREQ(text, "2T");
    free.module().getParameterDescriptor(TalkBox::LfoRate)->type->format(text, 0.5f);
    EXPECT_STREQ(text, "1.00");
    // A synced LFO takes its phase from the song: a quarter note at beat
    // 0.5 stands half way.
    synced.module().setParameter(TalkBox::LfoRate, 9.0f / 15.0f); // "4": one cycle per beat
    synced.module().setParameter(TalkBox::LfoWave, stepValue(voxLfoWaveType, int(TalkBox::Wave::Saw)));
    synced.module().setParameter(TalkBox::LfoDepth, 1.0f);
    synced.module().setParameter(TalkBox::Vowel, 0.0f);
    synced.info().setPosition(0.5);
    Stereo s = effecttest::noise(64, 0.1f, 2);
    synced.process(s, 0, 64, 0);
    EXPECT_NEAR(moduleOf<TalkBox>(synced).vowelPosition(), 0.5f, 0.01f);
}

TEST(TalkBox, RatesAbove64kHzDoubleTheStateSets)
{
    for (auto rate : {std::make_pair(44100.0f, 3), std::make_pair(96000.0f, 6), std::make_pair(192000.0f, 12)}) {
        EffectRig rig("TalkBox", rate.first);
        EXPECT_EQ(moduleOf<TalkBox>(rig).stateSets(), rate.second) << rate.first;
    }
}


// ---------------------------------------------------------------------------
// Harmonizer

// The frequency (Hz) of the strongest spectral peak of x[0..n).
double strongestPeak(const float* x, int n)
{
    const std::vector<double> m = spectrumOf(x, n);
    const auto top = std::max_element(m.begin() + 1, m.end() - 1);
    return peakBin(m, int(top - m.begin())) * kRate / n;
}

// A harmonizer created by type name, on a voice pool of its own.
struct HarmonizerRig
{
    HarmonizerRig() : patch(&pool)
    {
        harmonizer().init(&patch);
    }
    Harmonizer& harmonizer() { return moduleOf<Harmonizer>(rig); }
    void voiceStart(int note, int velocity = 127, int32_t transposition = 0)
    {
        uint8_t e[32] = {};
        e[0] = Harmonizer::VoiceStart;
        e[1] = uint8_t(note);
        e[2] = uint8_t(velocity);
        std::memcpy(e + 4, &transposition, 4);
        EXPECT_TRUE(rig.module().receiveMidi(e));
    }
    void shortEvent(int status, int data1, int data2)
    {
        const uint8_t e[32] = {uint8_t(status), uint8_t(data1), uint8_t(data2)};
        EXPECT_TRUE(rig.module().receiveMidi(e));
    }

    // The pool outlives the module, which hands its voices back to it.
    K7VoiceManager pool;
    K7PatchVoices patch;
    EffectRig rig{"Harmonizer"};
};

TEST(Harmonizer, PlaysEachNoteAtItsPitchAboveTheInputsRelativeToNote60)
{
    struct Case
    {
        int note;
        int32_t transposition;
        double hz;
    };
    // A 220 Hz input; note 60 plays it at its own pitch.
    const Case cases[] = {{60, 0, 220.0}, {72, 0, 440.0}, {67, 0, 329.63}, {48, 0, 110.0}, {64, 0, 277.18},
                          {60, 12, 440.0}};
    for (const Case& c : cases) {
        HarmonizerRig h;
        Stereo warm = sineBoth(int(0.25 * kRate), 220.0 / kRate, 0.5);
        h.rig.render(warm, 256);
        EXPECT_NEAR(h.harmonizer().period(), kRate / 220.0, 2.0) << "the period is found";
        h.voiceStart(c.note, 127, c.transposition);
        const int n = 16384;
        Stereo s = sineBoth(n + 4096, 220.0 / kRate, 0.5, 0.25 * kRate * 2.0 * M_PI * 220.0 / kRate);
        h.rig.render(s, 256);
        EXPECT_NEAR(strongestPeak(s.left.data() + 4096, n), c.hz, c.hz * 0.01) << "note " << c.note;
        EXPECT_NEAR(strongestPeak(s.right.data() + 4096, n), c.hz, c.hz * 0.01) << "note " << c.note;
    }
}

int runFor(HarmonizerRig& h, int frames, float* peak = nullptr)
{
    Stereo s = sineBoth(frames, 220.0 / kRate, 0.5);
    h.rig.render(s, 128);
    if (peak) {
        *peak = 0.0f;
        for (int i = frames - 256; i < frames; ++i)
            *peak = std::max(*peak, std::fabs(s.left[std::size_t(i)]));
    }
    return h.harmonizer().voiceCount();
}

TEST(Harmonizer, NoteOffsARepeatedNoteAndAllNotesOffReleaseTheirVoices)
{
    struct Case
    {
        const char* what;
        int status, data1, data2;
        int left; // voices left of notes 60 and 64
    };
    const Case cases[] = {
        {"note-off", 0x80, 60, 0, 1},
        {"note-on of the same note", 0x90, 64, 100, 1},
        {"all sound off", 0xB0, 120, 0, 0},
        {"all notes off", 0xB0, 123, 0, 0},
        {"another controller", 0xB0, 7, 100, 2},
    };
    for (const Case& c : cases) {
        HarmonizerRig h;
        runFor(h, 4096);
        h.voiceStart(60);
        h.voiceStart(64);
        float peak = 0.0f;
        ASSERT_EQ(runFor(h, 2048, &peak), 2) << c.what;
        ASSERT_GT(peak, 0.05f) << c.what;
        h.shortEvent(c.status, c.data1, c.data2);
        // The released voices fade by 500 / rate per sample: gone within
        // about 0.03 s.
        EXPECT_EQ(runFor(h, 2048, &peak), c.left) << c.what;
        if (c.left == 0) {
            EXPECT_LT(peak, 1e-4f) << c.what;
        }
    }
}

TEST(Harmonizer, ThePatchsStealReleasesTheVoice)
{
    HarmonizerRig h;
    runFor(h, 4096);
    h.voiceStart(60);
    K7Voice* v = h.harmonizer().voices();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(h.harmonizer().stealVoice(v, nullptr), nullptr);
    EXPECT_EQ(h.harmonizer().voiceCount(), 1) << "still fading";
    EXPECT_EQ(runFor(h, 4096), 0);
}

TEST(Harmonizer, PitchBendMovesTheNotes)
{
    HarmonizerRig h;
    runFor(h, int(0.25 * kRate));
    // Bend +1 with an up range of 2 semitones, no offset.
    uint8_t e[32] = {Harmonizer::PitchState, 2, 12};
    const float bend = 1.0f, zero = 0.0f;
    std::memcpy(e + 4, &bend, 4);
    std::memcpy(e + 8, &zero, 4);
    EXPECT_TRUE(h.rig.module().receiveMidi(e));
    EXPECT_NEAR(h.harmonizer().bendFactor(), std::exp2(2.0 / 12.0), 1e-5);
    h.voiceStart(60);
    const int n = 16384;
    Stereo s = sineBoth(n + 4096, 220.0 / kRate, 0.5);
    h.rig.render(s, 256);
    EXPECT_NEAR(strongestPeak(s.left.data() + 4096, n), 246.94, 2.5);
}

// A patch activated before a stream format change is prepared on the audio
// thread in the block that takes it. There the harmonizer's prepare
// allocates only when a higher rate grows its history (the buffers a format
// change may size) and frees nothing: the block it outgrew waits for the
// control thread's idle. The same or a lower rate allocates nothing. Its
// voices go back to the pool either way.
TEST(Harmonizer, APrepareGrowsItsHistoryOnlyForAHigherRateAndLeavesTheFreeToIdle)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    HarmonizerRig h;
    runFor(h, 4096);
    h.voiceStart(60);
    ASSERT_EQ(h.harmonizer().voiceCount(), 1);
    struct Counted
    {
        long allocations;
        long frees;
    };
    const auto prepareAt = [&](float rate) {
        h.rig.info().setSampleRate(rate);
        varnel::test::CountAllocations counted;
        h.rig.module().prepare(&h.rig.info());
        return Counted{counted.count(), counted.frees()};
    };
    Counted c = prepareAt(float(kRate));
    EXPECT_EQ(c.allocations + c.frees, 0) << "at the same rate";
    EXPECT_EQ(h.harmonizer().voiceCount(), 0);
    EXPECT_EQ(h.pool.activeCount(), 0);
    c = prepareAt(float(kRate) / 2.0f);
    EXPECT_EQ(c.allocations + c.frees, 0) << "a lower rate fits the history it has";
    c = prepareAt(float(kRate) * 2.0f);
    EXPECT_GT(c.allocations, 0) << "the history grows for the higher rate";
    EXPECT_EQ(c.frees, 0) << "the outgrown history is not freed on the audio thread";
    EXPECT_EQ(h.harmonizer().outgrownBlocks(), 1);
    c = prepareAt(float(kRate) * 2.0f);
    EXPECT_EQ(c.allocations + c.frees, 0) << "and once only";
    h.rig.module().idle();
    EXPECT_EQ(h.harmonizer().outgrownBlocks(), 0) << "idle frees it";
}

TEST(Harmonizer, IsSilentWithoutThruOrNotesAndTheTestToneKeepsItGoing)
{
    HarmonizerRig h;
    Stereo s = effecttest::noise(4096, 0.5f, 3);
    unsigned flags = h.rig.process(s, 0, 4096, 0);
    for (float v : s.left)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(flags & OutputSilent, 0u) << "it never flags silence itself";
    // Test at 50 %: a 0.25 sine of 1000 Hz replaces even a silent input.
    h.rig.module().setParameter(Harmonizer::Thru, 1.0f);
    h.rig.module().setParameter(Harmonizer::Test, 0.5f);
    Stereo quiet(8192);
    for (int b = 0; b < 32; ++b) {
        flags = h.rig.process(quiet, b * 256, 256, InputSilent);
        EXPECT_EQ(flags & InputSilent, 0u);
    }
    EXPECT_NEAR(k7dsptest::sineAmplitude(quiet.left.data() + 4096, 4096, 1000.0 / kRate), 0.25, 0.01);
    EXPECT_EQ(quiet.left, quiet.right);
}

} // namespace voicetest
