// The master groove: its presets and depth, the edits that push neighbouring
// steps, stored templates in either byte order, the slice timing of a loop,
// what it refuses, and the groove reaching a phrase sequencer of its patch.
// The template handed to a reader on another thread mid-edit is forced with
// a pause point.
#include "PauseGate.h"
#include "PhraseTestSupport.h"

#include "K7Midi/K7MidiPausePoint.h"
#include "groove/KillerMasterGroove.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace mastergroovetest {

using miditest::MidiRig;
using miditest::PauseGate;
using G = KillerMasterGroove;
using Steps = std::array<float, 16>;

Steps scaled(qvDSP& groove)
{
    Steps s{};
    int length = 0;
    const void* data = groove.getData(G::ScaledGroove, length);
    EXPECT_EQ(length, 64);
    if (data)
        std::memcpy(s.data(), data, 64);
    return s;
}

Steps stored(qvDSP& groove)
{
    Steps s{};
    int length = 0;
    const void* data = groove.getData(G::GroovePattern, length);
    EXPECT_EQ(length, 64);
    if (data)
        std::memcpy(s.data(), data, 64);
    return s;
}

bool setTemplate(qvDSP& groove, const Steps& s)
{
    return groove.setData(G::GroovePattern, s.data(), 64);
}

bool edit(qvDSP& groove, int mode, int step, int flags, float value)
{
    G::EditCommand c;
    c.mode = mode;
    c.step = step;
    c.flags = flags;
    c.value = value;
    return groove.setData(G::Edit, &c, int(sizeof c));
}

bool preset(qvDSP& groove, int32_t which)
{
    return groove.setData(G::Preset, &which, 4);
}

std::string name(qvDSP& groove)
{
    int length = 0;
    const auto* text = static_cast<const char*>(groove.getData(G::GrooveName, length));
    return text ? std::string(text) : std::string();
}

TEST(MasterGroove, DepthScalesTheTemplateFromItsNegativeThroughZeroToItself)
{
    MidiRig rig("KillerMasterGroove");
    Steps t{};
    for (int i = 0; i < 16; ++i)
        t[std::size_t(i)] = 0.02f * float(i % 5) - 0.03f;
    ASSERT_TRUE(setTemplate(rig.module(), t));
    const struct
    {
        float depth;
        float factor;
    } cases[] = {{0.5f, 0.0f}, {1.0f, 1.0f}, {0.0f, -1.0f}, {0.75f, 0.5f}};
    for (const auto& c : cases) {
        rig.module().setParameter(G::GrooveDepth, c.depth);
        const Steps s = scaled(rig.module());
        for (int i = 0; i < 16; ++i)
            EXPECT_FLOAT_EQ(s[std::size_t(i)], c.factor * t[std::size_t(i)]) << c.depth << " step " << i;
    }
}

TEST(MasterGroove, PresetsGiveTheirScaledRowsAndNamesAndTheFirstEditMarksTheNameOnce)
{
    MidiRig rig("KillerMasterGroove");
    qvDSP& g = rig.module();
    EXPECT_EQ(name(g), "1/16 Swing");
    EXPECT_FLOAT_EQ(stored(g)[1], 0.083333f);
    const struct
    {
        int preset;
        const char* name;
        float step0, step1, step2, step3;
    } cases[] = {
        {0, "1/16 Swing", 0.0f, 0.25f * 0.333f, 0.0f, 0.25f * 0.333f},
        {1, "1/8 Swing", 0.0f, 0.55f * 0.167f, 0.55f * 0.333f, 0.55f * 0.167f},
        {2, "1/4 Swing", 0.0f, 0.082f, 0.167f, 0.247f},
        {3, "Laid Back", 0.1f, 0.0875f, 0.025f, 0.075f},
        {4, "Ahead", -0.1f, -0.075f, -0.0375f, -0.0625f},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(preset(g, c.preset));
        const Steps s = stored(g);
        EXPECT_EQ(name(g), c.name);
        EXPECT_NEAR(s[0], c.step0, 1e-6) << c.name;
        EXPECT_NEAR(s[1], c.step1, 1e-6) << c.name;
        EXPECT_NEAR(s[2], c.step2, 1e-6) << c.name;
        EXPECT_NEAR(s[3], c.step3, 1e-6) << c.name;
    }
    EXPECT_FALSE(preset(g, 5));
    EXPECT_FALSE(preset(g, -1));
    EXPECT_EQ(name(g), "Ahead");
    // Edits after a preset mark its name, once.
    ASSERT_TRUE(edit(g, G::EditCommand::Set, 2, 0, 0.1f));
    ASSERT_TRUE(edit(g, G::EditCommand::Drag, 2, 0, 0.05f));
    EXPECT_EQ(name(g), "Ahead*");
    ASSERT_TRUE(preset(g, 1));
    EXPECT_EQ(name(g), "1/8 Swing");
}

TEST(MasterGroove, SettingAStepPushesItsNeighboursAndDragsStopAtAThirdOfABeat)
{
    MidiRig rig("KillerMasterGroove");
    qvDSP& g = rig.module();
    ASSERT_TRUE(setTemplate(g, Steps{}));
    // Late: the next sixteenth follows at least a sixteenth later; the
    // ones after it had room already.
    ASSERT_TRUE(edit(g, G::EditCommand::Set, 3, 0, 0.33f));
    Steps expected{};
    expected[3] = 0.33f;
    expected[4] = 0.08f;
    Steps s = stored(g);
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(s[std::size_t(i)], expected[std::size_t(i)], 1e-6) << i;
    // Early, around the bar line: step 0 pulls steps 15 .. 13 before it.
    ASSERT_TRUE(setTemplate(g, Steps{}));
    ASSERT_TRUE(edit(g, G::EditCommand::Set, 0, 0, -0.3f));
    s = stored(g);
    EXPECT_NEAR(s[15], -0.05f, 1e-6);
    EXPECT_NEAR(s[14], 0.0f, 1e-6);
    EXPECT_NEAR(s[1], 0.0f, 1e-6);
    // The step being edited is spared by the push of the others: its
    // neighbour gives way instead.
    s = Steps{};
    s[5] = 0.3f;
    s[6] = -0.2f;
    k7PushGrooveNeighbours(s.data(), 5);
    EXPECT_FLOAT_EQ(s[5], 0.3f);
    EXPECT_NEAR(s[6], 0.05f, 1e-6);
    // Dragging every step by a whole beat stops each at the limit.
    ASSERT_TRUE(edit(g, G::EditCommand::Set, 0, G::EditCommand::ToZero, 0.0f));
    ASSERT_TRUE(edit(g, G::EditCommand::Drag, 0, G::EditCommand::AllSteps, 1.0f));
    for (float v : stored(g))
        EXPECT_FLOAT_EQ(v, G::MaxOffset);
    // Fine drags move a fifth as far, from the template of the last set.
    ASSERT_TRUE(edit(g, G::EditCommand::Set, 9, G::EditCommand::ToZero, 0.0f));
    ASSERT_TRUE(edit(g, G::EditCommand::Drag, 9, G::EditCommand::Fine, 0.5f));
    EXPECT_NEAR(stored(g)[9], 0.1f, 1e-6);
}

TEST(MasterGroove, StoredTemplatesAreReadInEitherByteOrderAndBadOnesAreRefused)
{
    MidiRig rig("KillerMasterGroove");
    qvDSP& g = rig.module();
    Steps t{};
    for (int i = 0; i < 16; ++i)
        t[std::size_t(i)] = i % 2 ? 0.1f : -0.05f;
    const auto reversedBytes = [](float v) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        std::reverse(b, b + 4);
        std::memcpy(&v, b, 4);
        return v;
    };
    Steps reversed = t;
    std::transform(reversed.begin(), reversed.end(), reversed.begin(), reversedBytes);
    ASSERT_TRUE(setTemplate(g, reversed));
    EXPECT_EQ(stored(g), t);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    Steps tooLate = t;
    tooLate[3] = 0.5f;
    Steps notANumber = t;
    notANumber[7] = nan;
    // Read byte-reversed, one value is not a number.
    Steps reversedNan = reversed;
    reversedNan[2] = reversedBytes(nan);
    for (const Steps& bad : {tooLate, notANumber, reversedNan}) {
        EXPECT_FALSE(setTemplate(g, bad));
        EXPECT_EQ(stored(g), t);
    }
    EXPECT_FALSE(g.setData(G::GroovePattern, t.data(), 60));
    // Edits of a step outside the bar, or by no number, change nothing.
    EXPECT_FALSE(edit(g, G::EditCommand::Set, 16, 0, 0.1f));
    EXPECT_FALSE(edit(g, G::EditCommand::Set, -1, 0, 0.1f));
    EXPECT_FALSE(edit(g, G::EditCommand::Drag, 2, 0, nan));
    EXPECT_EQ(stored(g), t);
}

// A slice-timing block of `count` slices over `beats` beats, each slice
// starting on its grid line and sounding `late` beats after it on odd
// slices.
std::vector<uint8_t> sliceBlock(int count, double beats, double late, bool bigEndian)
{
    std::vector<uint8_t> block(std::size_t(86 + 43 * count), 0);
    auto put = [&](std::size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i)
            block[at + std::size_t(bigEndian ? 3 - i : i)] = uint8_t(uint32_t(v) >> (8 * i));
    };
    const double unit = 960000.0;
    put(bigEndian ? 57 : 53, int32_t(beats * unit));
    put(bigEndian ? 68 : 61, count);
    const double span = beats / count;
    for (int r = 0; r < count; ++r) {
        const std::size_t at = std::size_t(86 + 43 * r) + (bigEndian ? 4 : 0);
        put(at, int32_t(r * span * unit));
        put(at + 8, int32_t((r + 1) * span * unit));
        put(at + 16, int32_t((r * span + (r % 2 ? late : 0.0)) * unit));
    }
    return block;
}

TEST(MasterGroove, TheSliceTimingOfALoopBecomesTheTemplateAndShortBlocksAreRefused)
{
    const struct
    {
        const char* what;
        int count;
        bool bigEndian;
        float odd;
    } cases[] = {
        // Four slices a beat: each sixteenth from its slice.
        {"sixteenths", 16, false, 0.05f},
        {"sixteenths, big-endian", 16, true, 0.05f},
        // Two a beat: the eighths from their slices (every other one late),
        // the sixteenths between them the mean of their neighbours.
        {"eighths", 8, false, 0.025f},
    };
    for (const auto& c : cases) {
        MidiRig rig("KillerMasterGroove");
        const std::vector<uint8_t> block = sliceBlock(c.count, 4.0, 0.05, c.bigEndian);
        ASSERT_TRUE(rig.module().setData(G::SliceTiming, block.data(), int(block.size()))) << c.what;
        const Steps s = stored(rig.module());
        if (c.count == 16) {
            for (int i = 0; i < 16; ++i)
                EXPECT_NEAR(s[std::size_t(i)], i % 2 ? c.odd : 0.0f, 1e-6) << c.what << " " << i;
        } else {
            const float expected[16] = {0, 0.025f, 0.05f, 0.025f, 0, 0.025f, 0.05f, 0.025f,
                                        0, 0.025f, 0.05f, 0.025f, 0, 0.025f, 0.05f, 0.025f};
            for (int i = 0; i < 16; ++i)
                EXPECT_NEAR(s[std::size_t(i)], expected[i], 1e-6) << c.what << " " << i;
        }
    }
    // A block that ends inside its last slice is refused whole; the
    // caller's bytes are not written to.
    MidiRig rig("KillerMasterGroove");
    const Steps before = stored(rig.module());
    std::vector<uint8_t> block = sliceBlock(16, 4.0, 0.05, false);
    const std::vector<uint8_t> copy = block;
    EXPECT_FALSE(rig.module().setData(G::SliceTiming, block.data(), int(block.size()) - 1));
    EXPECT_FALSE(rig.module().setData(G::SliceTiming, block.data(), 80));
    EXPECT_EQ(stored(rig.module()), before);
    ASSERT_TRUE(rig.module().setData(G::SliceTiming, block.data(), int(block.size())));
    EXPECT_EQ(block, copy);
}

// One patch: a phrase sequencer in Master groove mode with a master groove
// part after it.
TEST(MasterGroove, APhraseSequencerInMasterModeMovesItsOffbeatByTheScaledGroove)
{
    using namespace phrasetest;
    MidiRig rig("PolyPhraseSeq");
    const std::string doc = miditest::partDocument("KillerMasterGroove");
    ASSERT_TRUE(rig.patch().insertPart(rig.patch().partCount(), doc.c_str(), int(doc.size()),
                                       K7PartAssignments::Keep));
    qvDSP& groove = *rig.patch().partModule(rig.patch().partCount() - 1);
    setStep(rig, PolyPhraseSeq::GrooveMode, 0, 7);
    setStep(rig, PolyPhraseSeq::Sync, 3, 3);
    rig.module().setParameter(PolyPhraseSeq::GrooveDepth, 1.0f);
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 1.0f, {{0.0f, 0.1f, 12}, {0.25f, 0.1f, 14}}));
    rig.process(256);

    // At its default depth the groove is flat: the sixteenth plays on time.
    rig.instance().messages.clear();
    rig.noteOn(36);
    rig.run(kBeat / 2, 256);
    auto starts = noteStarts(rig);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].first - starts[0].first, kBeat / 4);
    rig.noteOff(36);
    rig.run(kBeat, 256);

    // The 1/8 swing at full depth, announced to the instance.
    ASSERT_TRUE(preset(groove, G::Swing8));
    groove.setParameter(G::GrooveDepth, 1.0f);
    EXPECT_FALSE(instanceMessages(rig, "nwgr").empty());
    const int64_t from = rig.now();
    rig.noteOn(36);
    rig.run(kBeat / 2, 256);
    starts = noteStarts(rig, from);
    ASSERT_EQ(starts.size(), 2u);
    const double late = 0.55 * 0.167;
    EXPECT_NEAR(double(starts[1].first - starts[0].first), (0.25 + late) * kBeat, 1.0);

    // The patch answers the shared groove itself.
    int length = 0;
    const void* answer = rig.patch().getData(int(qvFourCC("mgrv")), length);
    ASSERT_EQ(length, 64);
    float steps[16];
    std::memcpy(steps, answer, 64);
    EXPECT_NEAR(steps[1], late, 1e-6);
}

TEST(MasterGroove, APatchWithoutAGroovePartAnswersNoSharedGroove)
{
    MidiRig rig("PolyPhraseSeq");
    rig.process(256);
    int length = -1;
    EXPECT_EQ(rig.patch().getData(int(qvFourCC("mgrv")), length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST(MasterGroove, APatchHandsOnTheFirstPlayingSequencersPositionAndGrooveTable)
{
    using namespace phrasetest;
    MidiRig rig("PolyPhraseSeq");
    setStep(rig, PolyPhraseSeq::Sync, 3, 3);
    ASSERT_TRUE(setPattern(rig, 0, 0.0f, 2.0f, {{0.0f, 0.1f, 12}, {1.0f, 0.1f, 14}}));
    rig.process(256);
    const int curp = code("curp");
    const int lpfr = code("lpfr");
    int length = -1;
    // Nothing plays: nothing to hand on.
    EXPECT_EQ(rig.patch().getData(curp, length), nullptr);
    EXPECT_EQ(rig.patch().getData(lpfr, length), nullptr);
    rig.noteOn(36);
    rig.run(kBeat / 2, 256);
    EXPECT_FLOAT_EQ(answer<float>(rig.patch(), curp), answer<float>(rig.module(), curp));
    EXPECT_GT(answer<float>(rig.patch(), curp), 0.4f);
    EXPECT_EQ(answer<int32_t>(rig.patch(), lpfr), answer<int32_t>(rig.module(), lpfr));
    const void* table = rig.patch().getData(code("grve"), length);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(length, 64);
    // The questions nobody in the patch answers stay unanswered.
    for (uint32_t unanswered :
         {qvFourCC("keyr"), qvFourCC("dfvl"), qvFourCC("auqu"), qvFourCC("acnt"), qvFourCC("dmf2")})
        EXPECT_EQ(rig.patch().getData(int(unanswered), length), nullptr) << unanswered;
}

// Held at the point where the control thread has stored half of a new
// template: a reader on another thread gets each step whole, old or new,
// without waiting for the writer.
TEST(MasterGrooveThreads, AReaderDuringAnEditGetsWholeStepsWithoutWaiting)
{
    MidiRig rig("KillerMasterGroove");
    auto& groove = dynamic_cast<G&>(rig.module());
    groove.setParameter(G::GrooveDepth, 1.0f);
    Steps oldSteps{};
    Steps newSteps{};
    for (int i = 0; i < 16; ++i) {
        oldSteps[std::size_t(i)] = 0.01f * float(i);
        newSteps[std::size_t(i)] = -0.02f * float(i);
    }
    ASSERT_TRUE(setTemplate(groove, oldSteps));
    PauseGate::arm(K7MidiPausePoint::GrooveTemplateHalfWritten, &groove);
    K7MidiPause::set(&PauseGate::pass<K7MidiPausePoint>);
    std::thread writer([&] { setTemplate(groove, newSteps); });
    EXPECT_TRUE(PauseGate::waitHeld());
    Steps seen{};
    groove.scaledGroove(seen.data());
    for (int i = 0; i < 16; ++i) {
        const float v = seen[std::size_t(i)];
        EXPECT_TRUE(v == oldSteps[std::size_t(i)] || v == newSteps[std::size_t(i)]) << i;
    }
    PauseGate::release();
    writer.join();
    K7MidiPause::set(nullptr);
    groove.scaledGroove(seen.data());
    EXPECT_EQ(seen, newSteps);
}

} // namespace mastergroovetest
