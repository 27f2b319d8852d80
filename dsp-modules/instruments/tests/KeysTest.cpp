// The keyboards: the electric piano model and the tonewheel organ, measured
// on rendered sound.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include "keys/ElectricPianoModel.h"
#include "modulation/VintageTremolo.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace keystest {

using namespace moduletest;

constexpr float kRate = 48000.0f;

std::string textOf(InstrumentRig& rig, const char* id, float x)
{
    const ParameterDescriptor* d = rig.module().getParameterDescriptor(rig.module().findParameter(id));
    char text[qvParameterType::TextSize];
    d->type->format(text, x);
    return text;
}

// -- Electric piano ------------------------------------------------------------

TEST(ElectricPianoModel, KeysBelow24AreIgnoredAndKeysFrom24SoundTwoOctavesDown)
{
    InstrumentRig rig("ElectricPianoModel", kRate);
    for (int key = 0; key < 24; ++key)
        EXPECT_TRUE(rig.noteOn(key, 127)) << key;
    const Stereo quiet = rig.render(4800);
    EXPECT_EQ(instrumenttest::peak(quiet.left), 0.0f);
    EXPECT_EQ(rig.voicesInUse(), 0);

    struct Case
    {
        int key;
        double hz;
    };
    for (const Case c : {Case{81, 220.0}, Case{93, 440.0}, Case{105, 880.0}}) {
        InstrumentRig piano("ElectricPianoModel", kRate);
        piano.noteOn(c.key, 100);
        const Stereo s = piano.render(9600);
        EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, c.hz, 2400), c.hz, c.hz * 0.002) << c.key;
    }
}

TEST(ElectricPianoModel, WithoutPickupTheDryBellRingsAtItsTuningAndDecaysAtTheSetRates)
{
    // Only the bell's dry part is left: its level is linear in the tine's
    // and the bell's amplitudes, so the envelope falls by both multipliers.
    InstrumentRig rig("ElectricPianoModel", kRate);
    set(rig, "PickupOn", 0.0f);
    set(rig, "NoiseOn", 0.0f);
    set(rig, "BellMix", 1.0f);
    set(rig, "BellPUMix", 0.0f);
    set(rig, "BellTune", 0.5f); // 30 semitones
    set(rig, "BellDecay", 1.0f);
    rig.noteOn(69, 127);        // note 45: the tine at 110 Hz
    const Stereo s = rig.render(int(0.8f * kRate));
    const double bellHz = 110.0 * std::pow(2.0, 30.0 / 12.0);
    EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, bellHz, 2400, 9600), bellHz, bellHz * 0.002);

    const int window = 4800;
    const std::vector<float> e = instrumenttest::centredRms(s.left, window);
    const int a = int(0.2f * kRate);
    const int b = int(0.7f * kRate);
    // Decay 0.5 with decay factor 1 and the keytrack of note 45; Bell Decay
    // 1.
    const double tineF = 1.0 - std::exp(-0.3 * std::exp(5.5 - 5.5 * 0.5) / kRate);
    const double tine = 1.0 - tineF * std::exp(0.05 * 0.5 * (45 - 60));
    const double bell = std::exp(-0.75 / kRate);
    const double expected = std::pow(tine * bell, b - a);
    EXPECT_NEAR(double(e[std::size_t(b)]) / e[std::size_t(a)], expected, expected * 0.03);
}

TEST(ElectricPianoModel, ANoteOffRingsOutWithTheRelease)
{
    InstrumentRig rig("ElectricPianoModel", kRate);
    rig.noteOn(93, 100);
    rig.render(4800);
    rig.noteOff(93);
    const Stereo s = rig.render(4800);
    const std::vector<float> e = instrumenttest::centredRms(s.left, 109); // one 440 Hz period
    // Release 0.1: a time constant of 1 / e^5.4 s, 4.5 ms.
    const int fall = instrumenttest::firstBelow(e, e[60] * 1e-3f, 60);
    ASSERT_GT(fall, 0);
    const double seconds = double(fall - 60) / kRate;
    EXPECT_GT(seconds, 0.015);
    EXPECT_LT(seconds, 0.045);
    EXPECT_EQ(rig.voicesInUse(), 0);
}

TEST(ElectricPianoModel, APrepareCentresTheBend)
{
    InstrumentRig rig("ElectricPianoModel", kRate);
    rig.pitchBend(1.0f); // two semitones up
    rig.noteOn(93, 100);
    const Stereo bent = rig.render(9600);
    EXPECT_NEAR(instrumenttest::fundamentalHz(bent.left, kRate, 493.88, 4800), 493.88, 1.0);
    rig.module().prepare(&rig.info());
    rig.noteOn(93, 100);
    const Stereo plain = rig.render(9600);
    EXPECT_NEAR(instrumenttest::fundamentalHz(plain.left, kRate, 440.0, 2400), 440.0, 0.9);
}

TEST(ElectricPianoModel, PickupAndAttackTextsNameTheNearerCharacter)
{
    InstrumentRig rig("ElectricPianoModel", kRate);
    struct Case
    {
        const char* id;
        float x;
        const char* text;
    };
    const Case cases[] = {
        {"PickupType", 0.01f, "El-Static"}, {"PickupType", 0.25f, "50% El-Sta."},
        {"PickupType", 0.75f, "50% El-Mag."}, {"PickupType", 1.0f, "El-Magnetic"},
        {"Attack", 0.75f, "50% Soft"},        {"Attack", 0.25f, "50% Hard"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(textOf(rig, c.id, c.x), c.text) << c.id << " " << c.x;
}

TEST(ElectricPianoModel, TheTremoloRateShowsTheTremolosOwnRowAndItsSetting)
{
    InstrumentRig rig("ElectricPianoModel", kRate);
    qvDSP& m = rig.module();
    const int rate = m.findParameter("TremoloRate");
    auto& piano = static_cast<ElectricPianoModel&>(m);
    // Synced by default: a note value, as the tremolo shows it.
    EXPECT_EQ(m.getParameterDescriptor(rate)->type, piano.tremolo().getParameterDescriptor(2)->type);
    set(rig, "TremoloSync", 0.0f);
    EXPECT_EQ(m.getParameterDescriptor(rate)->type, piano.tremolo().getParameterDescriptor(2)->type);
    char text[qvParameterType::TextSize];
    m.getParameterDescriptor(rate)->type->formatWithUnit(text, 1.0f);
    EXPECT_NE(std::strstr(text, "Hz"), nullptr) << text;
    // Depth reaches the tremolo as On x Depth.
    set(rig, "TremoloDepth", 0.6f);
    EXPECT_FLOAT_EQ(piano.tremolo().getParameter(0), 0.6f);
    set(rig, "TremoloOn", 0.0f);
    EXPECT_FLOAT_EQ(piano.tremolo().getParameter(0), 0.0f);
}

} // namespace keystest
