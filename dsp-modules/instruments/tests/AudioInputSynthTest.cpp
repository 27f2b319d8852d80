// AudioInputSynth: the envelope's hold, the steal and fast note-off fades,
// the three voice modes on the live input, thru, the meter and its mute,
// and silence without any input.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include "audioinput/AudioInputSynth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace audioinputsynthtest {

using namespace moduletest;

constexpr float kRate = 48000.0f;

/// A rig playing the 440 Hz input through "Gate" without thru (once the
/// thru gain has glided to 0).
void quietRig(InstrumentRig& rig)
{
    set(rig, "Thru", 0.0f);
    rig.render(int(0.6 * kRate));
}

/// The level (over whole periods of the 440 Hz input) of a note held with
/// `hold` and no sustain, from its note-on.
std::vector<float> heldLevel(float hold)
{
    InstrumentRig rig("AudioInputSynth", kRate);
    quietRig(rig);
    set(rig, "Hold", hold);
    set(rig, "Sustain", 0.0f);
    rig.noteOn(60, 127);
    const Stereo s = rig.render(int(0.8 * kRate));
    return instrumenttest::centredRms(s.left, 436);
}

TEST(AudioInputSynth, HoldLastsHalfTheSquareOfItsValueInSeconds)
{
    // The decay's first samples fall from the top; half the level the
    // longest hold keeps is reached a few ticks after the hold ends, the
    // same for every hold.
    const std::vector<float> longest = heldLevel(1.0f);
    const float top = *std::max_element(longest.begin(), longest.end());
    auto halfLevelSeconds = [&](const std::vector<float>& e) {
        return double(instrumenttest::firstBelow(e, 0.5f * top, instrumenttest::firstAbove(e, 0.5f * top))) / kRate;
    };
    const double decay = halfLevelSeconds(heldLevel(0.0f));
    EXPECT_NEAR(halfLevelSeconds(heldLevel(0.5f)) - decay, 0.125, 0.002);
    EXPECT_NEAR(halfLevelSeconds(longest) - decay, 0.5, 0.002);
}

TEST(AudioInputSynth, AFastNoteOffAndAStealFadeOutInTenMilliseconds)
{
    InstrumentRig rig("AudioInputSynth", kRate);
    quietRig(rig);
    rig.noteOn(60, 127);
    rig.render(int(0.1 * kRate));
    const uint8_t fastOff[32] = {0x80, 60, 0x80};
    rig.event(fastOff);
    const Stereo s = rig.render(int(0.03 * kRate), 64);
    EXPECT_GT(instrumenttest::peak(s.left, 0, 64), 0.1f);
    EXPECT_LT(instrumenttest::peak(s.left, int(0.0107 * kRate)), 1e-4f);
    EXPECT_EQ(rig.voicesInUse(), 0);

    // One voice: a second note takes the first's place. The first fades as
    // the second rises from silence, both gating the same input: the level
    // holds through the change, without a jump.
    InstrumentRig one("AudioInputSynth", kRate);
    quietRig(one);
    setText(one, "Polyphony", "1");
    one.noteOn(60, 127);
    const Stereo alone = one.render(int(0.1 * kRate));
    const float level = instrumenttest::peak(alone.left, int(0.05 * kRate));
    one.noteOn(62, 127);
    const Stereo both = one.render(int(0.03 * kRate), 64);
    EXPECT_NEAR(instrumenttest::peak(both.left, 0, 100), level, 0.05f * level);
    EXPECT_NEAR(instrumenttest::peak(both.left, int(0.0107 * kRate)), level, 0.02f * level);
    EXPECT_EQ(one.voicesInUse(), 1);
}

TEST(AudioInputSynth, RingMultipliesTheInputAndResoPassesItsNotesPitch)
{
    // Ring at 220 Hz on the 440 Hz input: 220 and 660 Hz, no 440.
    InstrumentRig ring("AudioInputSynth", kRate);
    quietRig(ring);
    setText(ring, "Mode", "Ring");
    ring.noteOn(57, 127);
    const Stereo r = ring.render(int(0.3 * kRate));
    const float* y = r.left.data() + int(0.1 * kRate);
    const int n = r.frames() - int(0.1 * kRate);
    const double at220 = k7dsptest::sineAmplitude(y, n, 220.0 / kRate);
    EXPECT_GT(at220, 0.05);
    EXPECT_NEAR(k7dsptest::sineAmplitude(y, n, 660.0 / kRate), at220, 0.1 * at220);
    EXPECT_LT(k7dsptest::sineAmplitude(y, n, 440.0 / kRate), 0.01 * at220);

    // Reso on the input's pitch against an octave off it.
    auto reso = [](int note) {
        InstrumentRig rig("AudioInputSynth", kRate);
        quietRig(rig);
        setText(rig, "Mode", "Reso");
        rig.noteOn(note, 127);
        const Stereo s = rig.render(int(0.5 * kRate));
        return instrumenttest::peak(s.left, int(0.3 * kRate));
    };
    EXPECT_GT(reso(69), 10.0f * reso(81));
}

TEST(AudioInputSynth, ThruPassesTheInputTheMeterFollowsAndMuteSilencesIt)
{
    InstrumentRig rig("AudioInputSynth", kRate);
    qvDSP& m = rig.module();
    const Stereo s = rig.render(int(0.1 * kRate));
    // "Thru" at its default is unity.
    EXPECT_NEAR(instrumenttest::peak(s.left, int(0.05 * kRate)), InstrumentRig::InputAmplitude, 0.01f);
    int length = 0;
    const int32_t steps = *static_cast<const int32_t*>(m.getData(int(qvFourCC("CADs")), length));
    EXPECT_EQ(length, 4);
    // A peak of 0.5: 1 + 0.1 ln 0.5 = 0.93 of the meter's 31 steps.
    EXPECT_EQ(steps, 28);
    const int32_t* display = static_cast<const int32_t*>(m.getData(int(qvFourCC("CADi")), length));
    ASSERT_EQ(length, 20);
    EXPECT_EQ(display[4], 1);

    EXPECT_TRUE(m.setData(int(qvFourCC("K7zz")), nullptr, 0));
    rig.render(int(0.5 * kRate));
    set(rig, "Thru", 1.0f);
    const Stereo muted = rig.render(int(0.1 * kRate));
    EXPECT_LT(instrumenttest::peak(muted.left), 1e-6f);
    // Silent now, the meter falls as it is read: each read halves the peak
    // it holds.
    const float first = *static_cast<const float*>(m.getData(AudioInputSynth::MeterLevel, length));
    rig.render(256);
    const float second = *static_cast<const float*>(m.getData(AudioInputSynth::MeterLevel, length));
    EXPECT_NEAR(first - second, 0.1f * std::log(2.0f), 0.001f);
}

TEST(AudioInputSynth, WithoutAnyInputItRendersSilence)
{
    InstrumentRig rig("AudioInputSynth", kRate);
    rig.removeInputs();
    rig.noteOn(60, 127);
    const Stereo s = rig.render(int(0.1 * kRate));
    EXPECT_TRUE(instrumenttest::allFinite(s.left));
    // Only the denormal guard's trace.
    EXPECT_LT(instrumenttest::peak(s.left), 1e-7f);
    EXPECT_LT(instrumenttest::peak(s.right), 1e-7f);
}

} // namespace audioinputsynthtest
