// The keyboards: the electric piano model and the tonewheel organ, measured
// on rendered sound.
#include "InstrumentSignals.h"
#include "ModuleTestSupport.h"

#include "keys/ElectricPianoModel.h"
#include "keys/TonewheelOrgan.h"
#include "modulation/VintageTremolo.h"
#include "randomizer/PatchRandomizers.h"

#include "K7Base/k7Random.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvParameterType.h"

#include <gtest/gtest.h>

#include "K7InstrumentsTest/TestSamples.h"

#include "TestSupport/JoinedThread.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace keystest {

using namespace moduletest;

constexpr float kRate = 48000.0f;

// Formats x through the parameter's own descriptor type; the parameter itself is not set, so a
// test can ask for several texts in a row without changing the sound.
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
    // The note-ons must still return true: a key below the range counts as handled although it
    // takes no voice. The peak is compared with exactly 0, so even a faint sound would fail.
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
    // The expected pitch is that of the key less 24: key 81 plays note 57, 220 Hz; key 93 note 69,
    // 440 Hz; key 105 note 81, 880 Hz. A fresh rig for each case keeps the previous note out of
    // the measurement.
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
    // The bell is tuned from the tine: 110 Hz raised by 30 semitones is 110 x 2^2.5, about 622.3
    // Hz.
    const double bellHz = 110.0 * std::pow(2.0, 30.0 / 12.0);
    EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, bellHz, 2400, 9600), bellHz, bellHz * 0.002);

    // Both points, frames 9600 and 33600 of 38400, lie at least half a window from the ends, so
    // neither window is clipped. Over an exponential decay two equal windows scale the level
    // alike, and their ratio is the pure decay over b - a = 24000 frames.
    const int window = 4800;
    const std::vector<float> e = instrumenttest::centredRms(s.left, window);
    const int a = int(0.2f * kRate);
    const int b = int(0.7f * kRate);
    // Decay 0.5 with decay factor 1 and the keytrack of note 45; Bell Decay
    // 1.
    const double tineF = 1.0 - std::exp(-0.3 * std::exp(5.5 - 5.5 * 0.5) / kRate);
    // In numbers: the tine falls at 0.3 x e^2.75, about 4.69 per second, times the keytrack
    // e^-0.375, about 0.687, which gives 3.23 per second. The bell adds 0.75. Over half a second
    // the level falls to about e^-1.99, or 0.137.
    const double tine = 1.0 - tineF * std::exp(0.05 * 0.5 * (45 - 60));
    const double bell = std::exp(-0.75 / kRate);
    const double expected = std::pow(tine * bell, b - a);
    EXPECT_NEAR(double(e[std::size_t(b)]) / e[std::size_t(a)], expected, expected * 0.03);
}

TEST(ElectricPianoModel, RandomisesItsSoundThroughItsModel)
{
    InstrumentRig rig("ElectricPianoModel", kRate);
    qvDSP& m = rig.module();
    int length = 0;
    // getData hands out an untyped pointer, so the cast holds only if the address is that of the
    // AbstractRandomizerModel base. The comparison below converts the module's own randomizer to
    // that base and checks this before the model is used.
    auto* model = static_cast<AbstractRandomizerModel*>(const_cast<void*>(m.getData(int(qvFourCC("rand")), length)));
    ASSERT_EQ(model, &dynamic_cast<ElectricPianoModel&>(m).randomizer());
    EXPECT_EQ(length, int(sizeof(ElectricPianoRandomizer)));
    // Only the bell: parameters 13..19 move, the bell stays on.
    model->setAllGroups(false);
    model->setGroupState(2, AbstractRandomizerModel::Enable);
    // The values before the run serve twice: parameters outside the bell's group must still equal
    // them after it, and the bell's mix must return to them on undo.
    std::vector<float> base;
    for (int i = 0; i < ElectricPianoModel::ParameterCount; ++i)
        base.push_back(m.getParameter(i));
    // A fixed seed makes the values drawn from this generator repeat from one test run to the
    // next.
    k7SeedRandom(5);
    model->randomize();
    for (int i = 0; i < ElectricPianoModel::ParameterCount; ++i) {
        if (i < 13 || i > 19) {
            EXPECT_EQ(m.getParameter(i), base[std::size_t(i)]) << i;
        }
    }
    EXPECT_EQ(m.getParameter(ElectricPianoModel::BellOn), 1.0f);
    EXPECT_TRUE(model->inRun());
    m.prepare(m.streamInfo());
    EXPECT_TRUE(model->inRun()) << "applied again at a format change: no edit";
    model->undo();
    EXPECT_EQ(m.getParameter(ElectricPianoModel::BellMix), base[ElectricPianoModel::BellMix]);
    // After a parameter set from outside, the model must no longer report a run; the prepare above
    // must not have that effect.
    m.setParameter(ElectricPianoModel::Decay, 0.3f);
    EXPECT_FALSE(model->inRun());
    rig.noteOn(69, 100);
    EXPECT_GT(instrumenttest::peak(rig.render(4800).left), 0.0f);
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
    // firstBelow returns -1 when the level is never reached, so this must hold before the index is
    // turned into a time.
    ASSERT_GT(fall, 0);
    const double seconds = double(fall - 60) / kRate;
    EXPECT_GT(seconds, 0.015);
    EXPECT_LT(seconds, 0.045);
    EXPECT_EQ(rig.voicesInUse(), 0);
}

TEST(ElectricPianoModel, APrepareCentresTheBend)
{
    InstrumentRig rig("ElectricPianoModel", kRate);
    // The bend comes before the note, so the voice has to start with it: 440 x 2^(2/12) is 493.88
    // Hz. After the prepare the same key must sound at 440 Hz with no bend message in between.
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
    // The percentage counts from the middle towards an end: 0.25 and 0.75 both lie halfway between
    // 0.5 and their end, hence 50%. Close to an end the name stands alone, as at 0.01.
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
    // The descriptor is fetched again after the switch, because the type it points to may change
    // with the sync setting; a pointer kept from before could show the old unit.
    EXPECT_EQ(m.getParameterDescriptor(rate)->type, piano.tremolo().getParameterDescriptor(2)->type);
    char text[qvParameterType::TextSize];
    m.getParameterDescriptor(rate)->type->formatWithUnit(text, 1.0f);
    EXPECT_NE(std::strstr(text, "Hz"), nullptr) << text;
    // Depth reaches the tremolo as On x Depth.
    set(rig, "TremoloDepth", 0.6f);
    // The tremolo's parameter 0 receives the product: 1 x 0.6 with the switch at its default, then
    // 0 x 0.6 once it is off. The depth set on the piano need not change for that.
    EXPECT_FLOAT_EQ(piano.tremolo().getParameter(0), 0.6f);
    set(rig, "TremoloOn", 0.0f);
    EXPECT_FLOAT_EQ(piano.tremolo().getParameter(0), 0.0f);
}

// -- Tonewheel organ -------------------------------------------------------------

// The frequency the test content plays for the wheel of MIDI note `note`:
// whole cycles of its 0.2 s table.
double wheelHz(int note)
{
    // Whole cycles in 0.2 s allow only multiples of 5 Hz. Note 64 is 329.63 Hz, or 65.93 cycles,
    // which rounds to 66 and so to 330 Hz. That is 0.11 % off, more than the 0.1 % the footage
    // test allows, so the test must expect the rounded pitch.
    return std::round(440.0 * std::pow(2.0, (note - 69.0) / 12.0) * 0.2) / 0.2;
}

double amplitudeAt(const Stereo& s, double hz, int from)
{
    return k7dsptest::sineAmplitude(s.left.data() + from, s.frames() - from, hz / kRate);
}

void drawbars(InstrumentRig& rig, const std::vector<int>& steps)
{
    // Parameters 0 to Drawbars - 1 are the drawbars, with steps 0 to 8 mapped to 0 to 1. Drawbars
    // beyond the end of the list are pushed in, which also clears whatever the defaults had drawn.
    for (int d = 0; d < TonewheelOrgan::Drawbars; ++d)
        rig.module().setParameter(d, d < int(steps.size()) ? float(steps[std::size_t(d)]) / 8.0f : 0.0f);
}

TEST(TonewheelOrgan, EightFootSoundsTheKeyAndFourFootAddsTheOctaveAtItsDrawbarsLevel)
{
    InstrumentRig rig("TonewheelOrgan", kRate);
    drawbars(rig, {0, 0, 8});
    rig.noteOn(57, 100); // A3
    const Stereo alone = rig.render(9600);
    const int from = 2400;
    EXPECT_NEAR(instrumenttest::fundamentalHz(alone.left, kRate, 220.0, from), 220.0, 0.2);
    // Level 1120 on a sine of 16000, scaled by 1e-9, two half steps a frame.
    const double eight = 1e-9 * 1120 * k7instrumenttest::TonewheelAmplitude * 2;
    EXPECT_NEAR(amplitudeAt(alone, 220.0, from), eight, eight * 0.02);
    EXPECT_LT(amplitudeAt(alone, 440.0, from), eight * 1e-3);

    // The key stays down while the drawbar moves, so the held note has to take up the new wheel
    // without another note-on. The 2400 frames skipped again leave 50 ms for the level to settle.
    drawbars(rig, {0, 0, 8, 4});
    const Stereo both = rig.render(9600);
    EXPECT_NEAR(amplitudeAt(both, 220.0, from), eight, eight * 0.02);
    // Four steps in is level 280: a quarter of the 8' drawbar's.
    EXPECT_NEAR(amplitudeAt(both, 440.0, from), eight * 0.25, eight * 0.25 * 0.03);
    // The scan covers 6 % either side of 440 Hz, which leaves the four times stronger 220 Hz out.
    // It reads the right channel, while the amplitudes above come from the left.
    EXPECT_NEAR(instrumenttest::fundamentalHz(both.right, kRate, 440.0, from), 440.0, 0.4);
}

TEST(TonewheelOrgan, EachDrawbarAloneSoundsTheWheelOfItsFootage)
{
    const int key = 57;
    // Semitones from the key, in drawbar order: 8' is the key itself, 16' an octave below, and 1'
    // three octaves above. Key 57 therefore reaches from note 45 to note 93.
    const int offsets[TonewheelOrgan::Drawbars] = {-12, 7, 0, 12, 19, 24, 28, 31, 36};
    for (int d = 0; d < TonewheelOrgan::Drawbars; ++d) {
        InstrumentRig rig("TonewheelOrgan", kRate);
        std::vector<int> steps(std::size_t(d + 1), 0);
        steps[std::size_t(d)] = 8;
        drawbars(rig, steps);
        rig.noteOn(key, 100);
        const Stereo s = rig.render(9600);
        const double hz = wheelHz(key + offsets[d]);
        EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, hz, 2400), hz, hz * 0.001) << "drawbar " << d + 1;
        // A full drawbar comes to about 0.0358 in the test content, so the bound of 0.03 asks for
        // nearly the full level at each footage.
        EXPECT_GT(amplitudeAt(s, hz, 2400), 0.03) << "drawbar " << d + 1;
    }
}

TEST(TonewheelOrgan, WheelsPastTheEighthOctaveFoldBackByOne)
{
    struct Case
    {
        int key;
        int drawbar;
        int pitchClass;
        int partial;
    };
    // Before folding, the partial is the sounding note / 12 - 2 in whole numbers: note 57 gives 2
    // and note 88 gives 5. Key 96 with the 1' drawbar is note 132, which would be 9 and is
    // expected at 7; key 30 with 16' is note 18, which would be -1 and is expected at 0. The pitch
    // class stays the same.
    const Case cases[] = {
        {57, 2, 9, 2},  // 8': A3 is note 57, octave 4
        {57, 0, 9, 1},  // 16'
        {57, 8, 9, 5},  // 1'
        {60, 6, 4, 5},  // 1 3/5' of C4: E6
        {96, 8, 0, 7},  // 1' of C7: C10 folds to the top octave
        {100, 8, 4, 7}, // E10 folds
        {30, 0, 6, 0},  // 16' of F#1: F#0 folds up
    };
    for (const Case& c : cases) {
        // Neither -1 is a valid result, so an output that wheelOf left unwritten would show.
        int pitchClass = -1;
        int partial = -1;
        TonewheelOrgan::wheelOf(c.key, c.drawbar, pitchClass, partial);
        EXPECT_EQ(pitchClass, c.pitchClass) << c.key << " " << c.drawbar;
        EXPECT_EQ(partial, c.partial) << c.key << " " << c.drawbar;
    }
}

TEST(TonewheelOrgan, LeakageSoundsEveryWheelWithoutKeysAndABendRetunesThem)
{
    InstrumentRig rig("TonewheelOrgan", kRate);
    EXPECT_EQ(instrumenttest::peak(rig.render(4800).left), 0.0f);
    set(rig, "Leakage", 0.032f); // 3.2 %: level 1
    const Stereo leaking = rig.render(9600);
    EXPECT_GT(instrumenttest::peak(leaking.left, 2400), 1e-5f);
    // Level 1 gives 1e-9 x 16000 x 2 = 3.2e-5, and the tolerance is 5 % of it. No key is down, so
    // the 220 Hz measured here is leakage alone.
    EXPECT_NEAR(amplitudeAt(leaking, 220.0, 2400), 1e-9 * 1 * k7instrumenttest::TonewheelAmplitude * 2, 1.6e-6);

    InstrumentRig bent("TonewheelOrgan", kRate);
    bent.pitchBend(1.0f); // two semitones up
    bent.noteOn(57, 100);
    const Stereo s = bent.render(9600);
    const double hz = 220.0 * std::pow(2.0, 2.0 / 12.0);
    EXPECT_NEAR(instrumenttest::fundamentalHz(s.left, kRate, hz, 2400), hz, 0.3);
}

TEST(TonewheelOrgan, WithoutContentItRendersNothing)
{
    InstrumentRig rig("TonewheelOrgan", kRate, 512, RigContent::None);
    rig.noteOn(57, 100);
    float left[256];
    float right[256];
    // The buffers start at 0.5 so that untouched can be told from zeroed: without content the
    // organ must leave the samples as they are and keep the silent flag that was passed in.
    std::fill(left, left + 256, 0.5f);
    std::fill(right, right + 256, 0.5f);
    float* channels[2] = {left, right};
    unsigned flags = qelPlugin::OutputSilent;
    rig.module().process(nullptr, channels, 256, &flags, 0);
    EXPECT_EQ(flags, unsigned(qelPlugin::OutputSilent));
    EXPECT_EQ(std::count(left, left + 256, 0.5f), 256);
}

// A copy of the test content with word `word` (32-bit) replaced.
std::string brokenContent(const char* name, int word, int32_t value, long truncateTo = -1)
{
    // The word index counts 32-bit words from the start of the file, so word 7 is byte 28. With -1
    // for both word and truncateTo the result is an exact copy under another path, which the
    // replacement tests use as new content.
    std::FILE* in = std::fopen(k7instrumenttest::tonewheelContent().c_str(), "rb");
    std::vector<char> bytes;
    char buffer[65536];
    std::size_t n = 0;
    while (in && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    if (in)
        std::fclose(in);
    if (word >= 0)
        std::memcpy(bytes.data() + 4 * word, &value, 4);
    if (truncateTo >= 0)
        bytes.resize(std::size_t(truncateTo));
    const std::string path = k7instrumenttest::testSampleFolder() + "/" + name;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    return path;
}

TEST(TonewheelOrgan, ContentsWhoseTablesOrRateDoNotHoldAreRefusedAndTheOrganPlaysOn)
{
    // The rate is stored as a float while brokenContent writes an int32_t, so the bits are copied
    // over; converting the number would store a different pattern.
    float huge = 30.0f;
    int32_t hugeBits = 0;
    std::memcpy(&hugeBits, &huge, 4);
    struct Case
    {
        const char* what;
        std::string path;
    };
    const Case cases[] = {
        {"a table past the end", brokenContent("past.bin", 4 + 3, 2000000000)},
        {"an empty table", brokenContent("empty.bin", 16 + 5, 0)},
        {"a length of part of a frame", brokenContent("part.bin", 16 + 5, 8820 * 8 - 3)},
        {"a rate past four times", brokenContent("rate.bin", 1, hugeBits)},
        {"a file cut short", brokenContent("short.bin", -1, 0, 5000)},
        {"no header", brokenContent("header.bin", -1, 0, 40)},
    };
    InstrumentRig rig("TonewheelOrgan", kRate);
    rig.noteOn(57, 100);
    for (const Case& c : cases) {
        // A refusal has to leave three things as they were: setText reports false, the path read
        // back is still the first content's, and the held note goes on at 220 Hz. One rig takes
        // all the cases in turn, so each also shows that the refusals before it did no harm.
        EXPECT_FALSE(rig.setText(TonewheelOrgan::Content, c.path)) << c.what;
        int length = 0;
        const char* path = static_cast<const char*>(rig.module().getData(TonewheelOrgan::Content, length));
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(std::string(path), k7instrumenttest::tonewheelContent()) << c.what;
        EXPECT_NEAR(instrumenttest::fundamentalHz(rig.render(4800).left, kRate, 220.0, 0), 220.0, 0.3) << c.what;
    }
}

TEST(TonewheelOrgan, AReplacedContentIsReleasedOnlyAfterTheAudioThreadLeftIt)
{
    InstrumentRig rig("TonewheelOrgan", kRate);
    rig.noteOn(57, 100);
    // This render lets the audio side take the first content before the count is read; without it
    // there would be nothing in use to protect.
    rig.render(512);
    const int released = rig.contentManager().releaseCount();
    const std::string copy = brokenContent("copy.bin", -1, 0);
    ASSERT_TRUE(rig.setText(TonewheelOrgan::Content, copy));
    // The audio thread still plays the first content: nothing goes yet.
    rig.module().idle();
    EXPECT_EQ(rig.contentManager().releaseCount(), released);
    // The release needs both steps in this order: the render moves the audio side to the new
    // content, and the idle after it can then let the old one go.
    rig.render(512);
    rig.module().idle();
    EXPECT_EQ(rig.contentManager().releaseCount(), released + 1);
    EXPECT_GT(instrumenttest::peak(rig.render(4800).left), 0.01f);
}

TEST(TonewheelOrgan, AContentReplacedWhileTheAudioThreadReadsItStaysUntilTheAudioThreadMovedOn)
{
    InstrumentRig rig("TonewheelOrgan", kRate);
    rig.noteOn(57, 100);
    rig.render(512);
    const std::string first = brokenContent("first.bin", -1, 0);
    const std::string second = brokenContent("second.bin", -1, 0);
    // The gate stops the rendering thread just after it has taken its content. Gate and held
    // buffer are declared before the thread, so they outlive it if a failed ASSERT leaves the test
    // early; the thread's first function opens the gate for that case.
    varnel::test::PointHold gate(K7InstrumentPausePoint::ToneContentTaken);
    Stereo held;
    varnel::test::JoinedThread audio([&] { gate.release(); }, [&] { held = rig.render(512); });
    ASSERT_TRUE(gate.waitHeld());
    const int released = rig.contentManager().releaseCount();
    // Two replacements arrive while the original is in use. The first copy is superseded before
    // any render takes it, so it accounts for the one release expected after the idle.
    ASSERT_TRUE(rig.setText(TonewheelOrgan::Content, first));
    ASSERT_TRUE(rig.setText(TonewheelOrgan::Content, second));
    rig.module().idle();
    // Only the content the audio thread never took has gone.
    EXPECT_EQ(rig.contentManager().releaseCount(), released + 1);
    gate.release();
    // The join has to come before held is read, as the other thread writes it. That render must
    // still have sounded from the original content.
    audio.join();
    EXPECT_GT(instrumenttest::peak(held.left), 0.01f);
    rig.render(512);
    rig.module().idle();
    // The second release is the original content, let go once a further render has moved on to the
    // second copy; the pitch check below then plays from that copy.
    EXPECT_EQ(rig.contentManager().releaseCount(), released + 2);
    EXPECT_NEAR(instrumenttest::fundamentalHz(rig.render(4800).left, kRate, 220.0, 0), 220.0, 0.3);
}

} // namespace keystest
