// The contract every sounding element kind keeps, run over each kind with
// its facts row: a note is finite, audible and at its pitch; a note-off
// falls silent within the release and frees the voice; notes past the
// polyphony steal without exceeding it; All Sound Off and All Notes Off
// silence; sweeping every parameter while playing stays finite; the audio
// path (render and MIDI) allocates nothing.
#include "PlexaPlayRig.h"

#include "TestSupport/AllocationCounter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using plexatest::ElementKind;
using plexatest::PlayRig;
using plexatest::setting;
using plexatest::Sound;

namespace {

/// What the suite needs to know of a kind beyond the contract.
struct PlexaFacts
{
    ElementKind kind;
    const char* name;
    /// A note that sounds at the kind's settings in the test content, and
    /// its fundamental.
    int referenceNote;
    double referenceHz;
    /// After a note-off the output falls silent within this time.
    double tailSeconds;
};

const PlexaFacts kFacts[] = {
    {ElementKind::Drawbar, "Drawbar", 69, 440.0, 0.5},
    {ElementKind::Wavetable, "Wavetable", 69, 440.0, 0.5},
    {ElementKind::FM, "FM", 69, 440.0, 0.5},
    {ElementKind::Analog, "Analog", 69, 440.0, 0.5},
    {ElementKind::Sample, "Sample", 69, 440.0, 0.5},
};

constexpr float kAudible = 1e-3f;
constexpr float kSilent = 1e-6f;
constexpr int kPolyphony = 4;

class PlexaContract : public ::testing::TestWithParam<PlexaFacts>
{
protected:
    PlexaContract() { rig.setKind(facts().kind); }
    const PlexaFacts& facts() const { return GetParam(); }
    int note() const { return facts().referenceNote; }
    /// The peak of the last 10 ms after rendering `seconds`.
    float levelAfter(double seconds)
    {
        const Sound s = rig.seconds(seconds);
        const int from = s.frames() - int(0.01 * rig.rate());
        return std::max(plexatest::peak(s.left, from), plexatest::peak(s.right, from));
    }

    PlayRig rig;
};

TEST_P(PlexaContract, ANoteSoundsFiniteAudibleAndAtItsPitch)
{
    rig.noteOn(note(), 100);
    const Sound s = rig.render(4096 + 16384);
    EXPECT_TRUE(plexatest::allFinite(s));
    EXPECT_GT(plexatest::peak(s.left), kAudible);
    EXPECT_GT(plexatest::peak(s.right), kAudible);
    EXPECT_LT(plexatest::peak(s.left), 4.0f);
    const double hz = plexatest::strongestNear(s.left, rig.rate(), facts().referenceHz, 4096);
    EXPECT_NEAR(plexatest::cents(hz, facts().referenceHz), 0.0, 2.0);
}

TEST_P(PlexaContract, ANoteOffFallsSilentWithinTheReleaseAndFreesTheVoice)
{
    rig.noteOn(note(), 100);
    ASSERT_GT(levelAfter(0.3), kAudible);
    rig.noteOff(note());
    EXPECT_GT(levelAfter(0.01), 0.0f) << "a note-off ends with its release, not a cut";
    EXPECT_LT(levelAfter(facts().tailSeconds), kSilent);
    EXPECT_EQ(rig.engine().activeVoiceCount(), 0);
}

TEST_P(PlexaContract, NotesPastThePolyphonyStealWithoutExceedingIt)
{
    rig.setGlobal(PlexaGlobal::Polyphony, setting(kPolyphony - 1, 63.9f));
    bool finite = true;
    for (int n = 0; n < kPolyphony + 4; ++n) {
        rig.noteOn(note() - 12 + 3 * n, 100);
        finite = finite && plexatest::allFinite(rig.render(256));
        EXPECT_LE(rig.heldVoices(), kPolyphony) << "after note " << n + 1;
        EXPECT_LE(rig.engine().activeVoiceCount(), kPolyphony + 6);
    }
    EXPECT_TRUE(finite);
    // Once the stolen voices have faded, the polyphony is what sounds.
    rig.seconds(0.2);
    EXPECT_EQ(rig.engine().activeVoiceCount(), kPolyphony);
}

TEST_P(PlexaContract, AllSoundOffAndAllNotesOffSilence)
{
    for (int n = 0; n < 3; ++n)
        rig.noteOn(note() + 4 * n, 100);
    ASSERT_GT(levelAfter(0.2), kAudible);
    rig.controller(120, 0);
    EXPECT_EQ(rig.engine().activeVoiceCount(), 0);
    EXPECT_LT(plexatest::peak(rig.render(256).left), kSilent) << "at once";

    for (int n = 0; n < 3; ++n)
        rig.noteOn(note() + 4 * n, 100);
    ASSERT_GT(levelAfter(0.2), kAudible);
    rig.controller(123, 0);
    EXPECT_EQ(rig.heldVoices(), 0);
    EXPECT_LT(levelAfter(facts().tailSeconds), kSilent);
    EXPECT_EQ(rig.engine().activeVoiceCount(), 0);
}

TEST_P(PlexaContract, SweepingEveryParameterWhilePlayingStaysFinite)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (int group : {0, 1}) {
        const int count = group == 0 ? QVPlexa::GlobalCount : QVPlexa::ElementParameterCount;
        for (int p = 0; p < count; ++p) {
            const float start = rig.engine().getParameter(group, p);
            for (int n : {0, 4, 7, 12})
                rig.noteOn(note() + n, 100);
            float largest = 0.0f;
            bool finite = true;
            for (float x : {0.0f, 1.0f, value(rng), value(rng)}) {
                rig.set(p, x, group);
                const Sound s = rig.render(256, 64);
                finite = finite && plexatest::allFinite(s);
                largest = std::max(largest, plexatest::peak(s.left));
            }
            EXPECT_TRUE(finite) << "group " << group << " parameter " << p;
            EXPECT_LT(largest, 100.0f) << "group " << group << " parameter " << p;
            rig.set(p, start, group);
            rig.controller(120, 0);
        }
    }
}

TEST_P(PlexaContract, TheAudioPathAllocatesNothing)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    // Everything once before counting.
    rig.noteOn(note());
    rig.render(256);
    std::vector<float> left(256), right(256);
    float* out[2] = {left.data(), right.data()};
    varnel::test::CountAllocations counting;
    for (int b = 0; b < 200; ++b) {
        if (b % 8 == 0)
            rig.noteOn(note() - 7 + b % 19, 90);
        if (b % 8 == 5)
            rig.noteOff(note() - 7 + (b - 5) % 19);
        if (b % 16 == 3) {
            rig.controller(1, b % 128);
            rig.controller(64, b % 32 < 16 ? 127 : 0);
            rig.bend(float(b % 7) / 7.0f - 0.5f);
        }
        rig.engine().render(out, 256, 0.0, 0);
    }
    rig.controller(123, 0);
    rig.controller(120, 0);
    EXPECT_EQ(counting.count(), 0);
    EXPECT_EQ(counting.frees(), 0);
}

INSTANTIATE_TEST_SUITE_P(SoundingKinds, PlexaContract, ::testing::ValuesIn(kFacts),
                         [](const ::testing::TestParamInfo<PlexaFacts>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
