// The voices: the glottal source (vocal cords), measured on rendered sound.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace voicetest {

using namespace moduletest;

constexpr float kRate = 48000.0f;

// Steady pitch: no jitter, no vibrato; the glide as slow as it goes.
void steady(InstrumentRig& rig, float scoop)
{
    set(rig, "Scoop", scoop);
    set(rig, "Jitter", 0.0f);
    set(rig, "VibDepth", 0.0f);
    set(rig, "VibRate", 0.0f);
}

double semitones(double ratio)
{
    return 12.0 * std::log2(ratio);
}

TEST(VocalCords, AFullScoopStartsANoteOneAndAHundredthSemitonesFlatAndGlidesIn)
{
    const double c6 = 261.62558 * 4.0;
    InstrumentRig rig("VocalCords", kRate);
    steady(rig, 1.0f);
    rig.noteOn(84, 127);
    const Stereo s = rig.render(int(1.0 * kRate));
    const double early = instrumenttest::fundamentalHz(s.left, kRate, c6 * 0.9418, 0, 1024);
    // exp(-0.06): 1.04 semitones; the glide has moved little in 21 ms.
    EXPECT_NEAR(semitones(early / c6), -1.04, 0.12);
    const double settled = instrumenttest::fundamentalHz(s.left, kRate, c6, int(0.7 * kRate));
    EXPECT_NEAR(semitones(settled / c6), 0.0, 0.02);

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
    for (const Case c : {Case{"0x90 on, 0x80 off", 0x90, 0x80, 64}, Case{"0x90 on, 0x90 at 0", 0x90, 0x90, 0},
                         Case{"0x10 on, 0x80 off", 0x10, 0x80, 64}}) {
        InstrumentRig rig("VocalCords", kRate);
        steady(rig, 0.0f);
        const uint8_t on[32] = {c.on, 69, 100};
        EXPECT_TRUE(rig.event(on)) << c.what;
        EXPECT_EQ(rig.voicesInUse(), 1) << c.what;
        const Stereo s = rig.render(9600);
        EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 440.0, 4800), 440.0, 0.5) << c.what;
        const uint8_t off[32] = {c.off, 69, c.offVelocity};
        EXPECT_TRUE(rig.event(off)) << c.what;
        rig.render(int(0.2 * kRate));
        EXPECT_EQ(rig.voicesInUse(), 0) << c.what;
    }
}

TEST(VocalCords, APrepareCentresTheBend)
{
    InstrumentRig rig("VocalCords", kRate);
    steady(rig, 0.0f);
    rig.pitchBend(1.0f);
    rig.module().prepare(&rig.info());
    rig.noteOn(69, 100);
    const Stereo s = rig.render(9600);
    EXPECT_GT(instrumenttest::peak(s.left), 0.01f);
    EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, 440.0, 4800), 440.0, 0.5);
}

TEST(VocalCords, PolyNotesAttackInTenMillisecondsAndAMonoFirstNoteInHalfOne)
{
    auto halfLevelSeconds = [](float mode) {
        InstrumentRig rig("VocalCords", kRate);
        steady(rig, 0.0f);
        set(rig, "Breath", 0.0f);
        set(rig, "Buzz", 0.0f);
        set(rig, "Mono", mode);
        rig.noteOn(69, 127);
        const Stereo s = rig.render(int(0.1 * kRate));
        const std::vector<float> e = instrumenttest::centredRms(s.left, 109);
        const float settled = e[std::size_t(int(0.08 * kRate))];
        return double(instrumenttest::firstAbove(e, settled * 0.5f)) / kRate;
    };
    // Half level after ln 2 time constants (plus half the 109-frame window).
    EXPECT_NEAR(halfLevelSeconds(0.0f), 0.0069, 0.003);
    EXPECT_LT(halfLevelSeconds(1.0f), 0.0025);
}

TEST(VocalCords, ANoteOffWithVelocityByte128ReleasesFast)
{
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

} // namespace voicetest
