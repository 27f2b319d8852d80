// The engine's MIDI as MIDI sequences, checked on the active voice list and
// the held keys: soft steals, mono modes, the sustain pedal, the controller
// map, poly/mono switching, all notes off, internal releases, the engine's
// own random numbers at note-on, and the hard limits.
#include "PlexaPlayRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using plexatest::ElementKind;
using plexatest::PlayRig;
using plexatest::setting;
using plexatest::Sound;

namespace {

using State = PlexaActiveVoice::KeyState;

class PlexaMidiTest : public ::testing::Test
{
protected:
    PlexaMidiTest() { rig.setKind(ElementKind::Analog); }

    QVPlexa& engine() { return rig.engine(); }
    const PlexaActiveVoice& entry(int i) { return engine().activeVoice(i); }
    /// The list's keys and states, in list order.
    std::vector<std::pair<int, int>> list()
    {
        std::vector<std::pair<int, int>> l;
        for (int i = 0; i < engine().activeVoiceCount(); ++i)
            l.emplace_back(entry(i).key, entry(i).state);
        return l;
    }

    PlayRig rig;
};

using List = std::vector<std::pair<int, int>>;

TEST_F(PlexaMidiTest, AFifthNoteOverAPolyphonyOfFourSoftStealsTheOldest)
{
    rig.setGlobal(PlexaGlobal::Polyphony, setting(3, 63.9f));
    for (int key : {60, 62, 64, 65}) {
        rig.noteOn(key);
        rig.render(64);
    }
    ASSERT_EQ(engine().activeVoiceCount(), 4);
    rig.noteOn(67);
    // The oldest fades out while the new voice waits 32 frames for it.
    EXPECT_EQ(list(), (List{{60, State::Released}, {62, State::Held}, {64, State::Held}, {65, State::Held},
                            {67, State::Held}}));
    EXPECT_EQ(rig.voiceAt(0).endFlag, QVPlexaVoice::Faded);
    EXPECT_EQ(rig.voiceAt(4).startDelay, 32);
    rig.render(32, 32);
    EXPECT_EQ(rig.voiceAt(4).startDelay, 0) << "sounds from the next frame on";
    EXPECT_EQ(rig.heldVoices(), 4);
    rig.seconds(0.2);
    EXPECT_EQ(engine().activeVoiceCount(), 4) << "the stolen voice has left";
}

TEST_F(PlexaMidiTest, AMonoElementInFirstNoteModeIgnoresASecondKey)
{
    rig.set(QVPlexaElement::MonoMode, setting(3, 4.9f));
    rig.noteOn(60);
    rig.noteOn(64);
    EXPECT_EQ(list(), (List{{60, State::Held}}));
    EXPECT_EQ(engine().heldKeyCount(), 2);
    // Last Note mode takes the second key over with the same voice.
    rig.set(QVPlexaElement::MonoMode, setting(4, 4.9f));
    rig.noteOn(67);
    EXPECT_EQ(list(), (List{{67, State::Held}}));
    // Its release gives the voice back to the key still held last.
    rig.noteOff(67);
    EXPECT_EQ(list(), (List{{64, State::Held}}));
}

TEST_F(PlexaMidiTest, APedalHoldsAReleasedKeyUntilItComesUp)
{
    rig.controller(64, 127);
    rig.noteOn(60);
    rig.noteOff(60);
    EXPECT_EQ(list(), (List{{60, State::Sustained}}));
    rig.render(256);
    EXPECT_EQ(list(), (List{{60, State::Sustained}}));
    rig.controller(64, 0);
    EXPECT_EQ(list(), (List{{60, State::Released}}));

    // With damping, a pedal pressed again catches what still rings.
    rig.setGlobal(PlexaGlobal::SustainDamping, 0.5f);
    rig.noteOn(62);
    rig.noteOff(62);
    rig.controller(64, 127);
    EXPECT_EQ(entry(engine().activeVoiceCount() - 1).state, State::Sustained);
}

TEST_F(PlexaMidiTest, AMappedControllerSetsItsParameterAndNothingElse)
{
    engine().mapController(64, 2);
    rig.controller(64, 127);
    EXPECT_FLOAT_EQ(engine().getParameter(0, 2), 1.0f);
    EXPECT_FALSE(engine().sustainDown());
    rig.noteOn(60);
    rig.noteOff(60);
    EXPECT_EQ(list(), (List{{60, State::Released}}));
}

TEST_F(PlexaMidiTest, MonoAndPolyControllersSwitchThePatch)
{
    rig.controller(126, 1);
    EXPECT_FLOAT_EQ(engine().getParameter(0, PlexaGlobal::PolyMonoOverride), 1.0f);
    EXPECT_EQ(rig.element().values().monoMode, 4) << "a poly element plays Last Note";
    rig.controller(126, 0);
    EXPECT_FLOAT_EQ(engine().getParameter(0, PlexaGlobal::PolyMonoOverride), 0.0f);
    EXPECT_EQ(rig.element().values().monoMode, 0);
    rig.controller(126, 1);
    rig.controller(127, 0);
    EXPECT_FLOAT_EQ(engine().getParameter(0, PlexaGlobal::PolyMonoOverride), 0.0f);
}

TEST_F(PlexaMidiTest, AllNotesOffReleasesTheTopKeyAndAllSoundOffEmptiesTheList)
{
    rig.noteOn(127);
    rig.noteOn(0);
    rig.controller(123, 0);
    EXPECT_EQ(list(), (List{{127, State::Released}, {0, State::Released}}));
    EXPECT_EQ(engine().heldKeyCount(), 0);
    rig.noteOn(64);
    rig.controller(120, 0);
    EXPECT_EQ(engine().activeVoiceCount(), 0);
    const Sound s = rig.render(256);
    EXPECT_LT(plexatest::peak(s.left), 1e-6f);
}

TEST_F(PlexaMidiTest, TheSameKeyTwiceIsHeldOnceAndOneNoteOffReleasesIt)
{
    rig.noteOn(60);
    rig.noteOn(60);
    EXPECT_EQ(engine().heldKeyCount(), 1);
    rig.noteOff(60);
    EXPECT_EQ(engine().heldKeyCount(), 0);
    for (int i = 0; i < engine().activeVoiceCount(); ++i)
        EXPECT_EQ(entry(i).state, State::Released);
}

TEST_F(PlexaMidiTest, OnlyTheEnginesOwnPathReleasesKeysByInternalBytes)
{
    rig.noteOn(127);
    // From outside, a note byte past 0x7F is malformed: dropped.
    const uint8_t internal[3] = {0x80, 0x81, 0};
    EXPECT_FALSE(engine().midi(internal, false));
    const uint8_t badNote[3] = {0x90, 0x85, 100};
    EXPECT_FALSE(engine().midi(badNote, false));
    EXPECT_EQ(list(), (List{{127, State::Held}}));
    // The arpeggiator's 0x81 releases key 127, the held keys as they are.
    EXPECT_TRUE(engine().midi(internal, true));
    EXPECT_EQ(list(), (List{{127, State::Released}}));
    EXPECT_EQ(engine().heldKeyCount(), 1);
}

TEST_F(PlexaMidiTest, MuteConditionsReleaseTheirVoices)
{
    // "Mute Same Note": a repeated key fades the voice it had.
    rig.set(56, setting(1, 15.9f));
    rig.noteOn(60);
    rig.noteOff(60);
    rig.noteOn(60);
    EXPECT_EQ(list(), (List{{60, State::Released}, {60, State::Held}}));
    EXPECT_EQ(rig.voiceAt(0).endFlag, QVPlexaVoice::Faded);
}

TEST(PlexaNoteRandomTest, NoteStartsDrawFromTheEnginesGenerator)
{
    // Random pitch, pan, cutoff and start phase: engines seeded alike play
    // alike, another seed plays otherwise.
    auto play = [](uint32_t seed) {
        PlayRig rig(48000.0f, 256, seed);
        rig.setKind(ElementKind::Analog);
        rig.set(74, 0.6f);    // Random Pitch
        rig.set(142, 1.0f);   // Random Pan
        rig.set(109, 1.0f);   // Random Cutoff
        rig.set(QVPlexaElement::FilterType, setting(2, 15.9f));
        for (int key : {60, 64, 67})
            rig.noteOn(key);
        return rig.render(2048);
    };
    const Sound a = play(7);
    const Sound b = play(7);
    const Sound c = play(8);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    EXPECT_NE(a.left, c.left);
}

TEST(PlexaLimitTest, UnknownRenderCodesRenderNothing)
{
    for (int code : {-6, -5, -1, 0, 6, 10, 15, 25, 100})
        EXPECT_EQ(QVPlexaVoice::renderRoutine(code), nullptr) << code;
    for (int code : {-4, -3, -2, 1, 2, 3, 4, 5, 16, 17, 18, 19, 20, 21, 22, 23, 24})
        EXPECT_NE(QVPlexaVoice::renderRoutine(code), nullptr) << code;

    // An element of a kind that plays nothing holds its voice silently and
    // lets it go at the note-off.
    PlayRig rig;
    rig.set(QVPlexaElement::ElementType, setting(9, 15.9f));
    rig.noteOn(60);
    EXPECT_EQ(rig.engine().activeVoiceCount(), 1);
    const Sound s = rig.render(1024);
    EXPECT_LT(plexatest::peak(s.left), 1e-6f);
    rig.noteOff(60);
    rig.render(256);
    EXPECT_EQ(rig.engine().activeVoiceCount(), 0);
}

TEST(PlexaLimitTest, EveryKeyAtOnceStaysWithinTheVoicePool)
{
    PlayRig rig;
    rig.setKind(ElementKind::FM);
    rig.setGlobal(PlexaGlobal::Polyphony, 1.0f);
    for (int key = 0; key < 128; ++key) {
        rig.noteOn(key);
        ASSERT_LE(rig.engine().activeVoiceCount(), QVPlexa::VoiceCount);
    }
    EXPECT_EQ(rig.engine().heldKeyCount(), 128);
    const Sound s = rig.render(1024);
    EXPECT_TRUE(plexatest::allFinite(s));
    for (int key = 0; key < 128; ++key)
        rig.noteOff(key);
    EXPECT_EQ(rig.engine().heldKeyCount(), 0);
    rig.seconds(0.5);
    EXPECT_EQ(rig.engine().activeVoiceCount(), 0);
}

class PlexaExtremeTest : public ::testing::TestWithParam<ElementKind>
{
};

TEST_P(PlexaExtremeTest, TheOuterKeysWithTheWidestTransposeAndBendStayFinite)
{
    for (const float transpose : {0.0f, 1.0f}) {
        for (const float lever : {-1.0f, 1.0f}) {
            PlayRig rig;
            rig.setKind(GetParam());
            rig.setGlobal(PlexaGlobal::Transpose, transpose);
            rig.setGlobal(PlexaGlobal::BendUp, 1.0f);
            rig.setGlobal(PlexaGlobal::BendDown, 1.0f);
            rig.set(QVPlexaElement::FilterType, setting(1, 15.9f));
            rig.set(QVPlexaElement::Resonance, 1.0f);
            rig.bend(lever);
            rig.noteOn(0, 127);
            rig.noteOn(127, 127);
            const Sound s = rig.seconds(0.2);
            EXPECT_TRUE(plexatest::allFinite(s)) << "transpose " << transpose << " bend " << lever;
            EXPECT_LT(plexatest::peak(s.left), 100.0f);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlexaExtremeTest,
                         ::testing::Values(ElementKind::Drawbar, ElementKind::Wavetable, ElementKind::FM,
                                           ElementKind::Analog));

} // namespace
