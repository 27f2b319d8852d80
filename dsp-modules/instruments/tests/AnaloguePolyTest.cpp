// The analogue polysynth as a module: the macros' table, envelope timing
// measured in control ticks, the synced LFO's period measured on the sound
// at two rates, note handling (legato, kills, polyphony changes), doubling
// rings, and the descriptors and values an instance keeps to itself.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"
#include "analogue/AnaloguePoly.h"
#include "analogue/AnaloguePolyVoice.h"
#include "randomizer/PatchRandomizers.h"

#include "K7Base/k7Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace analoguepolytest {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::Stereo;
namespace ap = analoguepoly;

AnaloguePoly& poly(InstrumentRig& rig)
{
    return dynamic_cast<AnaloguePoly&>(rig.module());
}

std::vector<AnaloguePolyVoice*> voicesOf(InstrumentRig& rig)
{
    std::vector<AnaloguePolyVoice*> list;
    for (K7Voice* v = poly(rig).voices(); v; v = v->nextOfUser)
        list.push_back(static_cast<AnaloguePolyVoice*>(v));
    return list;
}

float effective(InstrumentRig& rig, int index)
{
    int length = 0;
    const auto* values = static_cast<const float*>(rig.module().getData(AnaloguePoly::EffectiveValuesId, length));
    EXPECT_EQ(length, int(sizeof(float)) * ap::ParameterCount);
    return values ? values[index] : -1.0f;
}

TEST(AnaloguePoly, MacrosBendTheirParametersAndKeepTheStoredValues)
{
    struct Case
    {
        const char* what;
        int macro;
        float macroValue;
        int parameter;
        float stored;
        float bent;
    };
    const Case cases[] = {
        {"Complexity 1 moves Osc 1 Fine inside its window", ap::EasyComplexity, 1.0f, ap::Osc1Fine, 0.55f, 0.60f},
        {"but not outside it", ap::EasyComplexity, 1.0f, ap::Osc1Fine, 0.7f, 0.7f},
        {"Length 0.25 halves Env 2 Sustain", ap::EasyLength, 0.25f, ap::Env2Sus, 0.8f, 0.4f},
        {"Length 0.75 leaves it", ap::EasyLength, 0.75f, ap::Env2Sus, 0.8f, 0.8f},
        {"Emphasis 1 takes Osc 1 Mix to 70 %", ap::EasyEmphasis, 1.0f, ap::MixOsc1, 1.0f, 0.7f},
        {"Punch 0 shortens Env 1 Attack by three quarters", ap::EasyPunch, 0.0f, ap::Env1Att, 0.4f, 0.1f},
        {"Tone 1 opens the cutoff", ap::EasyTone, 1.0f, ap::LpfCutoff, 0.5f, 1.0f},
    };
    for (const Case& c : cases) {
        InstrumentRig rig("AnaloguePoly", 48000.0f);
        ASSERT_TRUE(rig.created());
        rig.module().setParameter(c.parameter, c.stored);
        rig.module().setParameter(c.macro, c.macroValue);
        EXPECT_NEAR(effective(rig, c.parameter), c.bent, 1e-5f) << c.what;
        EXPECT_EQ(rig.module().getParameter(c.parameter), c.stored) << c.what;
        // Back at neutral the value is the stored one again.
        rig.module().setParameter(c.macro, 0.5f);
        EXPECT_NEAR(effective(rig, c.parameter), c.stored, 1e-6f) << c.what;
    }
}

TEST(AnaloguePoly, ChangingEnvOneSustainMovesTheCutoffThroughContour)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    rig.module().setParameter(ap::LpfCutoff, 0.6f);
    rig.module().setParameter(ap::LpfEnv, 0.8f);
    rig.module().setParameter(ap::EasyContour, 1.0f);
    const float before = poly(rig).values().cutoff;
    rig.module().setParameter(ap::Env1Sus, 1.0f);
    EXPECT_LT(poly(rig).values().cutoff, before);
}

TEST(AnaloguePoly, EnvelopeOneWithAttackZeroPeaksOnTheSecondTick)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    rig.noteOn(60, 100);
    rig.render(1, 1); // the first sample is a tick
    ASSERT_EQ(voicesOf(rig).size(), 1u);
    const AnaloguePolyVoice& v = *voicesOf(rig)[0];
    // Target 1.5 at R(0) / 2 = 0.448 a tick.
    EXPECT_NEAR(v.env[0].value, 0.672f, 0.001f);
    EXPECT_EQ(v.env[0].peak, 1.0f);
    rig.render(48, 48); // one more millisecond: the second tick
    EXPECT_EQ(v.env[0].value, 1.0f);
    EXPECT_EQ(v.env[0].peak, 999.9f) << "now in its decay";
    rig.render(480, 480);
    EXPECT_LT(v.env[0].value, 1.0f);
}

// LFO 1 on Level at full depth gates the note: sound while the LFO is
// positive. A note length of one beat at 120 BPM repeats every 0.5 s at any
// rate.
TEST(AnaloguePoly, TheSyncedLfoRepeatsOncePerNoteLengthAtEachRate)
{
    for (float rate : {44100.0f, 48000.0f}) {
        InstrumentRig rig("AnaloguePoly", rate);
        qvDSP& m = rig.module();
        m.setParameter(ap::Lfo1Mode, 0.5f);                  // Sync
        m.setParameter(ap::Lfo1Rate, 10.5f / 19.9f);          // 1/4: one beat
        m.setParameter(ap::Lfo1Dest, 0.75f);                  // Level
        m.setParameter(ap::Lfo1Depth, 1.0f);
        m.setParameter(ap::Doubling, 0.0f);
        rig.noteOn(69, 100);
        const Stereo s = rig.render(int(2.2f * rate), 512);
        // Over two periods of the 110 Hz note; an onset is a rise past
        // 0.02 after the level fell below 0.002.
        const std::vector<float> level = instrumenttest::centredRms(s.left, int(rate * 0.02f));
        std::vector<int> onsets;
        bool silent = false;
        for (int i = 0; i < int(level.size()); ++i) {
            if (level[std::size_t(i)] < 0.002f) {
                silent = true;
            } else if (silent && level[std::size_t(i)] > 0.02f) {
                onsets.push_back(i);
                silent = false;
            }
        }
        ASSERT_GE(onsets.size(), 4u) << rate;
        const double period = double(onsets[3] - onsets[0]) / 3.0 / double(rate);
        EXPECT_NEAR(period, 0.5, 0.005) << rate;
    }
}

TEST(AnaloguePoly, EnvThreeStartsPastAZeroStartTimeAndHoldsAtACentredSlope)
{
    struct Case
    {
        const char* what;
        float slope1;
        int ticks;
        float expected;
    };
    // Start time 0: stage 1 from the first tick, so the start level (full)
    // plays no part. Slope 1 centred is 30100 ms: held at 0. Slope 1 at the
    // top rises over 100 ms: 0.075 (e^(t/100) - 1) after t ticks.
    const Case cases[] = {
        {"centred slope holds at 0", 0.5f, 50, 0.0f},
        {"rising slope", 1.0f, 51, 0.075f * (std::exp(0.5f) - 1.0f)},
        {"falling slope", 0.0f, 51, -0.075f * (std::exp(0.5f) - 1.0f)},
    };
    for (const Case& c : cases) {
        InstrumentRig rig("AnaloguePoly", 48000.0f);
        qvDSP& m = rig.module();
        m.setParameter(ap::Env3AttackTime, 0.0f);
        m.setParameter(ap::Env3StartLevel, 1.0f);
        m.setParameter(ap::Env3Slope1, c.slope1);
        rig.noteOn(60, 100);
        rig.render(48 * (c.ticks - 1) + 1, 48);
        const AnaloguePolyVoice& v = *voicesOf(rig)[0];
        EXPECT_EQ(v.env3Stage, 1) << c.what;
        EXPECT_NEAR(v.env3, c.expected, 1e-4f) << c.what;
    }
}

// LFO 1 on Pan swings the note's pan by up to 0.7 each way, once a tick,
// limited to 0 ... 1.
TEST(AnaloguePoly, LfoOneOnPanMovesThePanOnceATickWithinItsSwing)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    qvDSP& m = rig.module();
    m.setParameter(ap::Lfo1Dest, 1.0f); // Pan
    m.setParameter(ap::Lfo1Depth, 1.0f);
    m.setParameter(ap::Lfo1Rate, 1.0f); // 20 Hz
    rig.noteOn(60, 100);
    float lowest = 1.0f;
    float highest = 0.0f;
    for (int tick = 0; tick < 100; ++tick) {
        rig.render(48, 48);
        const float pan = voicesOf(rig)[0]->tickPan;
        lowest = std::min(lowest, pan);
        highest = std::max(highest, pan);
    }
    EXPECT_EQ(lowest, 0.0f);
    EXPECT_EQ(highest, 1.0f);
}

TEST(AnaloguePoly, OscillatorTwoInTheLowRangeIgnoresTheKey)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    rig.module().setParameter(ap::Osc2Range, 0.0f);
    rig.module().setParameter(ap::Osc2Fine, 0.5f);
    rig.noteOn(60, 100);
    rig.noteOn(72, 100);
    rig.render(256, 256);
    const std::vector<AnaloguePolyVoice*> v = voicesOf(rig);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->tickIncrement2[0], v[1]->tickIncrement2[0]);
    // 0.01 + 19.99 x 0.25 Hz.
    EXPECT_NEAR(v[0]->tickIncrement2[0] * 48000.0f, 0.01f + 19.99f * 0.25f, 1e-3f);
    EXPECT_NE(v[0]->tickIncrement1[0], v[1]->tickIncrement1[0]);
}

// A per-note pitch event moves every copy of a quad oscillator 1 by its
// factor.
TEST(AnaloguePoly, AllFourQuadCopiesFollowAPerNotePitch)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    rig.module().setParameter(ap::Osc1Quad, 1.0f);
    rig.noteOn(60, 100);
    rig.render(96, 96);
    const AnaloguePolyVoice& v = *voicesOf(rig)[0];
    float before[4];
    std::copy(v.tickIncrement1, v.tickIncrement1 + 4, before);
    // 0x20: per-note pitch, the key, then the semitones as a float at 4.
    uint8_t bytes[32] = {0x20};
    bytes[1] = 60;
    const float semitones = 7.0f;
    std::memcpy(bytes + 4, &semitones, sizeof semitones);
    rig.event(bytes);
    rig.render(96, 96);
    for (int k = 0; k < 4; ++k)
        EXPECT_NEAR(v.tickIncrement1[k] / before[k], std::exp2(7.0f / 12.0f), 1e-4f) << k;
}

TEST(AnaloguePoly, OneVoiceLegatoReturnsToTheOlderNoteWithoutANewAttack)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    rig.module().setParameter(ap::Polyphony, 0.0f);
    rig.render(64, 64);
    rig.noteOn(60, 100);
    rig.render(4800, 512);
    rig.noteOn(64, 100);
    rig.render(4800, 512);
    std::vector<AnaloguePolyVoice*> v = voicesOf(rig);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->key, 64);
    const float env = v[0]->env[1].value;
    rig.noteOff(64);
    rig.render(480, 480);
    v = voicesOf(rig);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]->key, 60);
    EXPECT_EQ(v[0]->state, AnaloguePolyVoice::Playing);
    EXPECT_NEAR(v[0]->env[1].value, env, 1e-3f) << "the envelope runs on";
    // A kill fades the voice at once, other notes held or not.
    rig.noteOn(67, 100);
    const uint8_t kill[32] = {0x80, 67, 128};
    rig.event(kill);
    EXPECT_EQ(voicesOf(rig)[0]->state, AnaloguePolyVoice::Stopped);
}

TEST(AnaloguePoly, AStoppedVoiceFadesByItsFactorAndIsFreedWhenSilent)
{
    const float rate = 48000.0f;
    InstrumentRig rig("AnaloguePoly", rate);
    rig.noteOn(69, 100);
    rig.render(4800, 512);
    rig.controller(120, 0);
    const Stereo s = rig.render(2400, 512);
    // The last output decays by exp(-400 / fs) a sample.
    EXPECT_NEAR(s.left[11] / s.left[10], std::exp(-400.0f / rate), 1e-4f);
    EXPECT_EQ(rig.voicesInUse(), 0);
    EXPECT_LT(instrumenttest::peak(s.left, 2300), 1e-6f);
}

TEST(AnaloguePoly, APolyphonyChangeDropsTheVoicesAtTheNextBlock)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    for (int n : {60, 64, 67})
        rig.noteOn(n, 100);
    rig.render(512, 512);
    EXPECT_EQ(rig.voicesInUse(), 3);
    rig.module().setParameter(ap::Polyphony, 3.0f / 7.0f);
    rig.render(64, 64);
    EXPECT_EQ(rig.voicesInUse(), 0);
    EXPECT_EQ(poly(rig).polyphony(), 4);
}

// The doubling rings are the module's: each sounding voice borrows one and
// gives it back when freed; a voice that finds none plays undoubled.
TEST(AnaloguePoly, AVoiceWithoutADoublingRingStillPlays)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    AnaloguePoly& m = poly(rig);
    rig.noteOn(60, 100);
    rig.render(256, 256);
    EXPECT_EQ(m.freeRings(), AnaloguePoly::RingCount - 1);
    int32_t slot = 0;
    while (m.freeRings() > 0)
        m.borrowRing(slot);
    rig.noteOn(64, 100);
    const Stereo s = rig.render(4800, 512);
    const AnaloguePolyVoice& v = *voicesOf(rig)[0];
    EXPECT_EQ(v.key, 64);
    EXPECT_EQ(v.ring, nullptr);
    EXPECT_FALSE(v.doubling);
    EXPECT_TRUE(instrumenttest::allFinite(s.left));
    EXPECT_GT(instrumenttest::peak(s.right, 2400), 1e-3f);
}

TEST(AnaloguePoly, ARingComesBackWhenItsVoiceIsFreed)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    AnaloguePoly& m = poly(rig);
    rig.noteOn(60, 100);
    rig.noteOn(64, 100);
    rig.render(256, 256);
    EXPECT_EQ(m.freeRings(), AnaloguePoly::RingCount - 2);
    rig.noteOff(60);
    rig.noteOff(64);
    rig.render(48000, 512);
    EXPECT_EQ(rig.voicesInUse(), 0);
    EXPECT_EQ(m.freeRings(), AnaloguePoly::RingCount);
}

// Env 3's start segment advances by 1 / (start time) a tick: a start time
// turned to 0 while a voice is in it ends the segment.
TEST(AnaloguePoly, AStartTimeTurnedToZeroMidSegmentEndsIt)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    qvDSP& m = rig.module();
    m.setParameter(ap::Env3AttackTime, 0.5f);
    m.setParameter(ap::Env3StartLevel, 1.0f);
    m.setParameter(ap::Env3Dest, 0.1f); // Pitch
    rig.noteOn(60, 100);
    rig.render(480, 480);
    ASSERT_EQ(voicesOf(rig)[0]->env3Stage, 0);
    m.setParameter(ap::Env3AttackTime, 0.0f);
    // Tick by tick: Env 3 and what it drives stay finite.
    for (int tick = 0; tick < 4; ++tick) {
        rig.render(48, 48);
        const AnaloguePolyVoice& v = *voicesOf(rig)[0];
        ASSERT_TRUE(std::isfinite(v.env3)) << tick;
        ASSERT_GT(v.tickIncrement1[0], 0.0f) << tick;
    }
    const Stereo s = rig.render(4800, 480);
    EXPECT_TRUE(instrumenttest::allFinite(s.left) && instrumenttest::allFinite(s.right));
    EXPECT_GT(instrumenttest::peak(s.left, 2400), 1e-3f);
    EXPECT_EQ(voicesOf(rig)[0]->env3Stage, 1);
    EXPECT_TRUE(std::isfinite(voicesOf(rig)[0]->env3));
}

TEST(AnaloguePoly, ValuesFromOutsideTheRangeAreLimitedBeforeTheyIndexATable)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    qvDSP& m = rig.module();
    m.setParameter(ap::Lfo1Mode, 0.5f);
    m.setParameter(ap::Lfo1Rate, 7.0f);
    EXPECT_EQ(m.getParameter(ap::Lfo1Rate), 1.0f);
    EXPECT_EQ(poly(rig).values().lfo[0].length.get(), ap::noteLengths[19]);
    m.setParameter(ap::Lfo2Mode, 0.5f);
    m.setParameter(ap::Lfo2Rate, -3.0f);
    EXPECT_EQ(poly(rig).values().lfo[1].length.get(), ap::noteLengths[0]);
    m.setParameter(ap::Polyphony, 40.0f);
    EXPECT_EQ(poly(rig).values().polyphony.get(), 8);
}

// Each instance shows the fine and rate types its own settings call for,
// whatever another instance was asked last.
TEST(AnaloguePoly, DescriptorsFollowTheirOwnInstance)
{
    InstrumentRig wide("AnaloguePoly", 48000.0f);
    InstrumentRig plain("AnaloguePoly", 48000.0f);
    wide.module().setParameter(ap::Osc1Range, 0.0f);
    wide.module().setParameter(ap::Lfo1Mode, 0.5f);
    const ParameterDescriptor* w = wide.module().getParameterDescriptor(ap::Osc1Fine);
    const ParameterDescriptor* wr = wide.module().getParameterDescriptor(ap::Lfo1Rate);
    const ParameterDescriptor* p = plain.module().getParameterDescriptor(ap::Osc1Fine);
    const ParameterDescriptor* pr = plain.module().getParameterDescriptor(ap::Lfo1Rate);
    EXPECT_EQ(w->type, &ap::wideFineType());
    EXPECT_EQ(wr->type, &ap::noteLengthType());
    EXPECT_NE(p->type, &ap::wideFineType());
    EXPECT_NE(pr->type, &ap::noteLengthType());
    char text[qvParameterType::TextSize];
    w->type->formatWithUnit(text, 1.0f);
    EXPECT_STREQ(text, "70.00 semi");
    wr->type->formatWithUnit(text, 10.0f / 19.0f);
    EXPECT_STREQ(text, "1/4 ");
}

TEST(AnaloguePoly, WaveAndEnvelopeTimeTexts)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    const qvParameterType* wave = rig.module().getParameterDescriptor(ap::Osc1Shape)->type;
    const qvParameterType* noise = rig.module().getParameterDescriptor(ap::Osc2Shape)->type;
    struct Case
    {
        const qvParameterType* type;
        int n;
        const char* text;
    };
    const Case cases[] = {
        {wave, 0, "Tri"},           {noise, 0, "Noise"},    {wave, 40, "40% Saw"}, {wave, 100, "Saw"},
        {wave, 150, "50% Sqr"},     {wave, 200, "Square"},  {wave, 201, "50% Pulse"}, {wave, 260, "20% Pulse"},
        {wave, 300, "1% Pulse"},
    };
    char text[qvParameterType::TextSize];
    for (const Case& c : cases) {
        c.type->format(text, float(c.n) / 300.0f);
        EXPECT_STREQ(text, c.text) << c.n;
    }
    // Every step's text reads back to a step with the same text.
    char back[qvParameterType::TextSize];
    for (int n = 0; n <= 300; ++n) {
        wave->format(text, float(n) / 300.0f);
        wave->format(back, wave->parse(text, 0.5f));
        EXPECT_STREQ(back, text) << n;
    }
    // The warped time: the middle of the knob is the middle of the scale.
    const qvParameterType* time = rig.module().getParameterDescriptor(ap::Env1Dec)->type;
    EXPECT_NEAR(time->toValue(0.5f), std::sqrt(0.001f * 100.0f), 1e-4f);
    EXPECT_NEAR(time->toValue(1.0f), 100.0f, 1e-3f);
}

TEST(AnaloguePoly, AudioRateModulationFromOscillatorOneChangesTheSound)
{
    auto play = [](float depth) {
        InstrumentRig rig("AnaloguePoly", 48000.0f);
        qvDSP& m = rig.module();
        m.setParameter(ap::Mod1Source, 2.0f / 3.0f); // Osc 1
        m.setParameter(ap::Mod1Dest, 4.0f / 6.0f);   // Osc 2 Pitch
        m.setParameter(ap::Mod1Depth, depth);
        rig.noteOn(69, 100);
        return rig.render(4800, 512);
    };
    const Stereo plain = play(0.5f);
    const Stereo modulated = play(0.9f);
    EXPECT_TRUE(instrumenttest::allFinite(modulated.left));
    float difference = 0.0f;
    for (int i = 2400; i < 4800; ++i)
        difference = std::max(difference, std::fabs(plain.left[std::size_t(i)] - modulated.left[std::size_t(i)]));
    EXPECT_GT(difference, 0.01f);
}

TEST(AnaloguePoly, DataItAnswers)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    int length = 0;
    const auto* info = static_cast<const int32_t*>(rig.module().getData(int(qvFourCC("CADi")), length));
    ASSERT_EQ(length, 20);
    const int32_t expected[5] = {2, 2, 1, 1, 6};
    EXPECT_EQ(std::memcmp(info, expected, sizeof expected), 0);
    rig.noteOn(69, 127);
    rig.render(4800, 512);
    const auto* level = static_cast<const int32_t*>(rig.module().getData(int(qvFourCC("CADs")), length));
    ASSERT_NE(level, nullptr);
    EXPECT_GT(*level, 0);
    auto* edit = const_cast<EditStateBuffer*>(
        static_cast<const EditStateBuffer*>(rig.module().getData(int(qvFourCC("esbf")), length)));
    ASSERT_NE(edit, nullptr);
    const char bytes[3] = {'a', 'b', 'c'};
    edit->store(7, bytes, 3);
    edit->store(7, bytes, 2);
    ASSERT_NE(edit->find(7), nullptr);
    EXPECT_EQ(edit->find(7)->size(), 4u + 2u);
    EXPECT_EQ(rig.module().getData(int(qvFourCC("zzzz")), length), nullptr);
}

TEST(AnaloguePoly, RandomisesItsSoundThroughItsModel)
{
    InstrumentRig rig("AnaloguePoly", 48000.0f);
    qvDSP& m = rig.module();
    int length = 0;
    auto* model = static_cast<AbstractRandomizerModel*>(const_cast<void*>(m.getData(int(qvFourCC("rand")), length)));
    ASSERT_EQ(model, &poly(rig).randomizer());
    EXPECT_EQ(length, int(sizeof(AnalogueRandomizer)));

    // Only the filter group: parameters 30..35 move, the rest stays.
    model->setAllGroups(false);
    model->setGroupState(1, AbstractRandomizerModel::Enable);
    std::vector<float> base;
    for (int i = 0; i < ap::ParameterCount; ++i)
        base.push_back(m.getParameter(i));
    k7SeedRandom(3);
    model->randomize();
    std::vector<float> first;
    for (int i = 0; i < ap::ParameterCount; ++i) {
        first.push_back(m.getParameter(i));
        if (i < 30 || i > 35) {
            EXPECT_EQ(first.back(), base[std::size_t(i)]) << i;
        }
    }
    EXPECT_NE(first, base);
    EXPECT_TRUE(model->inRun());
    // Applied again at a format change: no edit.
    m.prepare(rig.module().streamInfo());
    EXPECT_TRUE(model->inRun());
    model->undo();
    for (int i = 0; i < ap::ParameterCount; ++i)
        EXPECT_EQ(m.getParameter(i), base[std::size_t(i)]) << i;
    model->redo();
    EXPECT_EQ(m.getParameter(30), first[30]);
    m.setParameter(40, 0.25f);
    EXPECT_FALSE(model->inRun());

    // It still plays.
    rig.noteOn(60, 100);
    const Stereo out = rig.render(4800, 512);
    EXPECT_GT(instrumenttest::peak(out.left), 0.0f);
}

} // namespace analoguepolytest
