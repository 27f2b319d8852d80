// The DSP object: the MIDI filter, the scale tuning, the knob states with
// and without a restored session, the DC blocker, and the real plug-in file
// loaded and played the way the program does it.
#include "PlexaDSP.h"

#include "PlexaBankWriter.h"
#include "PlexaDcBlocker.h"
#include "PlexaMidiFilter.h"
#include "PlexaPatch.h"
#include "PlexaPhraseBlock.h"
#include "PlexaPlayRig.h"
#include "QVPlexa.h"

#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using Verdict = PlexaMidiFilter::Verdict;

// The rows run in table order through one filter, so what an earlier message leaves behind counts
// for the later ones. The last row needs that: a row selecting an RPN placed before it would undo
// its "no RPN selected".
struct FilterRow
{
    uint8_t bytes[3];
    Verdict::Kind verdict;
    const char* what;
};

// With the note range 36..96 on channel 1.
const FilterRow kFilterRows[] = {
    {{0x90, 30, 100}, Verdict::Drop, "note-on below the range, channel 1"},
    {{0x91, 30, 100}, Verdict::Pass, "the same note-on on channel 2"},
    {{0x90, 100, 100}, Verdict::Drop, "note-on above the range"},
    {{0x90, 30, 0}, Verdict::Pass, "note-on with velocity 0 (a note-off)"},
    {{0x90, 60, 100}, Verdict::Pass, "note-on inside the range"},
    {{0x80, 30, 64}, Verdict::Pass, "note-off below the range"},
    {{0xB0, 7, 100}, Verdict::Drop, "volume"},
    {{0xB0, 10, 64}, Verdict::Drop, "pan"},
    {{0xB0, 0, 1}, Verdict::Drop, "bank select"},
    {{0xB0, 64, 127}, Verdict::Pass, "sustain"},
    {{0xB0, 1, 64}, Verdict::Pass, "mod wheel"},
    {{0xB0, 11, 80}, Verdict::Pass, "expression"},
    {{0xB0, 120, 0}, Verdict::Pass, "all sound off"},
    {{0xB0, 123, 0}, Verdict::Pass, "all notes off"},
    {{0xB0, 122, 0}, Verdict::Drop, "local control"},
    {{0xB1, 7, 100}, Verdict::Pass, "volume on channel 2"},
    {{0xC0, 5, 0}, Verdict::Drop, "program change"},
    {{0xC1, 5, 0}, Verdict::Pass, "program change on channel 2"},
    {{0xE0, 0, 64}, Verdict::Pass, "pitch bend"},
    {{0xD0, 127, 0xFF}, Verdict::Pass, "channel pressure (one data byte)"},
    {{0xF0, 0x7F, 0x00}, Verdict::Drop, "a SysEx start"},
    {{0x90, 0x80, 100}, Verdict::Drop, "a note byte over 0x7F"},
    {{0x91, 60, 0xC0}, Verdict::Drop, "a velocity over 0x7F"},
    {{0xB0, 64, 0x80}, Verdict::Drop, "a controller value over 0x7F"},
    {{0xD0, 0x90, 0}, Verdict::Drop, "a pressure over 0x7F"},
    {{0x40, 60, 100}, Verdict::Drop, "no status byte"},
    {{0xB0, 6, 24}, Verdict::Drop, "data entry with no RPN selected"},
};

TEST(PlexaMidiFilterTest, EachMessageIsPassedOrDroppedAsItsRowSays)
{
    PlexaMidiFilter filter;
    filter.setNoteRange(36, 96);
    for (const FilterRow& row : kFilterRows)
        EXPECT_EQ(filter.filter(row.bytes).kind, row.verdict) << row.what;
    // The expression row is passed on and its value 80 is kept by the filter as well; no later row
    // sends controller 11, so 80 still stands after the whole table.
    EXPECT_EQ(filter.expression(), 80);
}

// Member order matters here. The map is built from the factory and the instrument node hangs below
// the client node, so each comes after what it needs. The DSP is declared last, so its reference
// is dropped first, while the stream, the nodes and the map it was given still exist.
class PlexaDSPTest : public ::testing::Test
{
protected:
    PlexaDSPTest()
    {
        stream.setSampleRate(48000.0f);
        stream.setBlockSize(512);
    }

    // Needs create() first. A translator of the wrong type gives -1, which lies outside a knob's 0
    // to 1 and so cannot match an expected value.
    float knob(int i) const
    {
        auto* t = qobject_cast<NormalizedFloatTranslator*>(dsp->knobProperty(i)->translator());
        return t ? t->value() : -1.0f;
    }
    static QString text(Property* p)
    {
        auto* t = p ? qobject_cast<StringTranslator*>(p->translator()) : nullptr;
        return t ? t->string() : QStringLiteral("<none>");
    }
    // Kept out of the constructor so that a test can first put states into the map, as the
    // restored session does; the DSP must find them there when it is built.
    void create() { dsp = new PlexaDSP(&instrument, "DSP", map.get(), "Plexa", &stream); }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    StateNode client{nullptr, "Client", map.get(), false};
    StateNode instrument{&client, "Piano", map.get(), true};
    qvStreamInfo stream;
    qel::refptr<PlexaDSP> dsp;
};

TEST_F(PlexaDSPTest, DataEntryOnRpnZeroSetsBothBendRanges)
{
    create();
    auto send = [&](uint8_t a, uint8_t b, uint8_t c) {
        const uint8_t m[3] = {a, b, c};
        EXPECT_TRUE(dsp->midi(m));
    };
    // Controllers 101 and 100 give the high and low half of the RPN number; 0 and 0 select pitch
    // bend sensitivity, and controller 6 then carries the semitones.
    send(0xB0, 101, 0);
    send(0xB0, 100, 0);
    send(0xB0, 6, 24);
    EXPECT_EQ(dsp->engine().getParameter(0, PlexaGlobal::BendUp), 1.0f);
    EXPECT_EQ(dsp->engine().getParameter(0, PlexaGlobal::BendDown), 1.0f);
    EXPECT_EQ(dsp->engine().globals().bendRange[0], 15);
    // The semitones are not stored one to one: 24 above reached the top, kept as 15, and 13 gives
    // 12 / 15 = 0.8 instead of 13 / 15. The 5 below does come back as 5.
    send(0xB0, 6, 13);
    EXPECT_NEAR(dsp->engine().getParameter(0, PlexaGlobal::BendUp), 12.0f / 15.0f, 1e-6f);
    EXPECT_NEAR(dsp->engine().getParameter(0, PlexaGlobal::BendDown), 12.0f / 15.0f, 1e-6f);
    send(0xB0, 6, 5);
    EXPECT_EQ(dsp->engine().globals().bendRange[1], 5);

    // Another RPN selected: data entry changes nothing.
    send(0xB0, 100, 1);
    // 12 differs from the 5 in force, so a data entry that got through would show.
    send(0xB0, 6, 12);
    EXPECT_EQ(dsp->engine().globals().bendRange[1], 5);
}

TEST_F(PlexaDSPTest, AScaleTuningReachesTheEngineOnlyWholeAndForChannelOne)
{
    create();
    auto message = [](uint8_t form, uint8_t mask, std::vector<uint8_t> values) {
        // Form 0x08 carries one byte for each of the twelve pitch classes, form 0x09 two. Bit 0 of
        // the mask is channel 1. With the closing 0xF7 the messages are 8 + 12 + 1 = 21 and 8 + 24
        // + 1 = 33 bytes long.
        std::vector<uint8_t> m = {0xF0, 0x7F, 0x7F, 0x08, form, 0x03, 0x7F, mask};
        m.insert(m.end(), values.begin(), values.end());
        m.push_back(0xF7);
        return m;
    };
    std::vector<uint8_t> twoByte;
    // In the two-byte form 0x40 0x00 is the centre, 0 cents, and 0x00 0x00 the lowest value, -100
    // cents. Only pitch class 1 is moved, so a value landing on the wrong class would show.
    for (int pc = 0; pc < 12; ++pc) {
        twoByte.push_back(pc == 1 ? 0x00 : 0x40);
        twoByte.push_back(0x00);
    }
    std::vector<uint8_t> m = message(0x09, 0x7F, twoByte);
    EXPECT_TRUE(dsp->applyScaleTuning(m.data(), m.size()));
    EXPECT_FLOAT_EQ(dsp->engine().scaleTuning(0), 0.0f);
    EXPECT_FLOAT_EQ(dsp->engine().scaleTuning(1), -100.0f);

    // In the one-byte form a value counts cents from 0x40: 127 - 64 = 63. As this differs from the
    // -100 already set, it shows whether the message was taken.
    std::vector<uint8_t> oneByte(12, 0x7F);
    m = message(0x08, 0x7E, oneByte); // channel 1 not in the mask
    EXPECT_FALSE(dsp->applyScaleTuning(m.data(), m.size()));
    EXPECT_FLOAT_EQ(dsp->engine().scaleTuning(1), -100.0f);
    m = message(0x08, 0x01, oneByte);
    EXPECT_TRUE(dsp->applyScaleTuning(m.data(), m.size()));
    EXPECT_FLOAT_EQ(dsp->engine().scaleTuning(1), 63.0f);

    // Cut short: nothing is read past what was given, nothing changes.
    m = message(0x09, 0x01, twoByte);
    // The cuts fall inside the header, right after the mask, and at 33 - 2 = 31 bytes, where the
    // last tuning byte is gone too. Each buffer is allocated at exactly the cut length, so a read
    // beyond it leaves the allocation and a memory checker can report it.
    for (size_t length : {size_t(3), size_t(8), m.size() - 2}) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[length]);
        std::copy(m.begin(), m.begin() + long(length), exact.get());
        EXPECT_FALSE(dsp->applyScaleTuning(exact.get(), length)) << length;
    }
    EXPECT_FLOAT_EQ(dsp->engine().scaleTuning(1), 63.0f);

    // Through the three-byte MIDI input a SysEx is dropped.
    const uint8_t start[3] = {0xF0, 0x7F, 0x7F};
    // midi() returns true for this dropped message as well, so its result does not tell whether
    // the engine received anything.
    EXPECT_TRUE(dsp->midi(start));
    EXPECT_FLOAT_EQ(dsp->engine().scaleTuning(1), 63.0f);
}

TEST_F(PlexaDSPTest, KnobsDriveTheirGlobalsAndShowTheirText)
{
    create();
    const std::string prefix = "/Client/Piano/DSP/";
    for (int i = 0; i < PlexaDSP::KnobCount; ++i) {
        for (const char* state : {"Param", "ParamName", "ParamText"})
            EXPECT_TRUE(map->hasProperty((prefix + state + std::to_string(i)).c_str())) << state << i;
        // A new DSP's knobs stand at 1.0, and so do their globals.
        EXPECT_EQ(knob(i), 1.0f);
        EXPECT_EQ(dsp->engine().getParameter(0, PlexaDSP::KnobGlobals[i]), 1.0f);
        EXPECT_EQ(text(dsp->knobTextProperty(i)), "100 %");
        EXPECT_EQ(text(dsp->knobNameProperty(i)), "");
    }

    auto* knob3 = qobject_cast<NormalizedFloatTranslator*>(dsp->knobProperty(2)->translator());
    // Setting the state is enough: the engine's global and the text follow within this call, with
    // no idle() between. Index 2 is the third knob, and its global is 103.
    knob3->setValue(0.3f, 0, 0);
    EXPECT_FLOAT_EQ(dsp->engine().getParameter(0, 103), 0.3f);
    EXPECT_EQ(text(dsp->knobTextProperty(2)), "30 %");

    // A patch's knob names and values come back into the states.
    dsp->engine().setName(-6, "Drive");
    // Global 14 stands behind the first knob and 103 behind the third, so a knob's global has to
    // be looked up in KnobGlobals, not counted up from the first.
    dsp->engine().setParameter(0, 14, 0.6f);
    dsp->updateParamNames();
    dsp->updateParamValues();
    EXPECT_EQ(text(dsp->knobNameProperty(0)), "Drive");
    EXPECT_FLOAT_EQ(knob(0), 0.6f);
    auto* knob1 = qobject_cast<NormalizedFloatTranslator*>(dsp->knobProperty(0)->translator());
    // updateParamValues() also makes the patch's value the knob's default, so a reset returns to
    // 0.6 and not to the 1.0 of a new DSP.
    EXPECT_FLOAT_EQ(knob1->defaultValue(), 0.6f);
    EXPECT_EQ(text(dsp->knobTextProperty(0)), "60 %");
}

TEST_F(PlexaDSPTest, KnobsThatAPhraseOrAControllerMovedShowOnTheStatesAfterTheNextIdle)
{
    create();
    PlexaPatch plain;
    plain.elements.resize(1);
    plexatest::PhraseBlock phrase;
    phrase.flags = 1;
    // Six different values, none of them the 1.0 the knobs start at, so a swapped knob or one left
    // unset fails.
    const float knobs[6] = {0.25f, 0.3f, 0.35f, 0.4f, 0.45f, 0.5f};
    std::copy(std::begin(knobs), std::end(knobs), phrase.knobs);
    varnel::test::TempDir dir;
    dir.writeFile("Content/Patches/000 Plain.bank",
                  PlexaBankWriter(1).addEntry("Plain", "Plain", plexa::writePatch(plain)).bytes());
    dir.writeFile("Content/Phrases/001 Knobs.bank", PlexaBankWriter(6).addEntry("Knobs", "Knobs", phrase.bytes()).bytes());
    dsp->setContent(dir.filePath("Content/"));

    // A controller mapped to the phrase number loads phrase 0 of bank 1 on
    // the audio thread's side: the main thread reads and selects it at its
    // idle. (Controllers on channel 2: the filter keeps most of channel 1's
    // from the engine.)
    QVPlexa& engine = dsp->engine();
    // Scaled by 128.9 this gives 1.5, the middle of step 1, so float rounding cannot tip the
    // choice into a neighbouring bank.
    engine.setParameter(0, PlexaGlobal::PhraseBank, 1.5f / 128.9f);
    engine.mapController(20, PlexaGlobal::PhraseNumber);
    const uint8_t phraseZero[3] = {0xB1, 20, 0};
    dsp->midi(phraseZero);
    for (int i = 0; i < PlexaDSP::KnobCount; ++i)
        EXPECT_EQ(knob(i), 1.0f) << "not before the main thread read the phrase";
    // One idle() does the whole chain: it reads the phrase, selects it, which sets the engine's
    // globals, and then copies those to the knob states and texts.
    dsp->idle();
    ASSERT_NE(engine.phrase(0), nullptr);
    for (int i = 0; i < PlexaDSP::KnobCount; ++i) {
        EXPECT_EQ(engine.getParameter(0, PlexaDSP::KnobGlobals[i]), knobs[i]);
        EXPECT_EQ(knob(i), knobs[i]) << "knob " << i;
    }
    EXPECT_EQ(text(dsp->knobTextProperty(0)), "25 %");

    // A controller on a knob (CC 16 drives knob 1) shows the same way.
    const uint8_t wheel[3] = {0xB1, 16, 127};
    // 127 is the controller's full value and gives 1.0, well away from the 0.25 the phrase left on
    // this knob.
    dsp->midi(wheel);
    dsp->idle();
    EXPECT_FLOAT_EQ(knob(0), 1.0f);
    EXPECT_EQ(text(dsp->knobTextProperty(0)), "100 %");
}

TEST_F(PlexaDSPTest, ARestoredSessionKeepsItsKnobsAndTheEngineFollowsThem)
{
    // What a loaded session left at the knob's path before the DSP exists.
    qel::refptr<Property> restored = map->createProperty(
        "/Client/Piano/DSP/Param2",
        NormalizedFloatTranslator::createInitialState(0.25f, 1.0f, 0.0f, 1.0f, 0.0f, "%.2f", NormalizedCurve::Linear),
        true);
    auto* cloning = qobject_cast<TwoStateTranslator*>(instrument.cloningProperty()->translator());
    ASSERT_TRUE(cloning);
    // The flag must be up before create(), because the DSP settles while it is built whether the
    // stored knob or a new DSP's 1.0 wins.
    cloning->setState(true);
    create();
    EXPECT_TRUE(dsp->isRestoring());
    EXPECT_FLOAT_EQ(knob(2), 0.25f);
    EXPECT_FLOAT_EQ(dsp->engine().getParameter(0, 103), 0.25f);
    EXPECT_EQ(text(dsp->knobTextProperty(2)), "25 %");
    // Only Param2 was left in the map. A knob without a stored state starts at 1.0 even during a
    // restore.
    EXPECT_EQ(knob(0), 1.0f);

    // isRestoring() follows the flag as it changes; it is not fixed when the DSP is built.
    cloning->setState(false);
    EXPECT_FALSE(dsp->isRestoring());
}

TEST_F(PlexaDSPTest, AnUnknownPatchChangesNothingAndMissingContentWarnsOnceByName)
{
    create();
    varnel::test::MessageCapture log;
    // A new instrument names its patch before its content: nothing to warn.
    dsp->setPatch("Grand Piano");
    EXPECT_EQ(text(dsp->patchProperty()), "");
    EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join("\n").toStdString();
    dsp->setContent("/nowhere/Content/");
    EXPECT_TRUE(dsp->patchList().isEmpty());
    EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join("\n").toStdString();
    EXPECT_EQ(log.matching({"/nowhere/Content/"}).size(), 1);
}

TEST_F(PlexaDSPTest, TheContentGivesThePatchListOnceItOpens)
{
    create();
    varnel::test::TempDir dir;
    const QString location = dir.filePath("Content/");
    dsp->setContent(location);
    EXPECT_TRUE(dsp->patchList().isEmpty());
    // The content appears later: asking again for the same location opens it.
    dir.writeFile("Content/Patches/127 Last/000 Top.fxp", QByteArray(300, 'p'));
    dir.writeFile("Content/Patches/000 First.bank",
                  PlexaBankWriter(1).addEntry("Grand", "Grand", QByteArray(300, 'g')).bytes());
    // The path is the same as before, so setContent() must not skip a location it already knows
    // while that one has not opened.
    dsp->setContent(location);
    EXPECT_TRUE(dsp->patchList().contains("Top")) << "bank 127 is listed too";
    EXPECT_TRUE(dsp->patchList().contains("Grand"));
    // Each of the two banks holds one patch but fills 128 entries, so empty slots take a place in
    // the list. The bank may be a folder of patch files or a single bank file.
    EXPECT_EQ(dsp->patchList().size(), 2 * 128);
}

TEST_F(PlexaDSPTest, ARefusedOrMissingPatchWarnsOnceAndTheOldOnePlaysOn)
{
    create();
    PlexaPatch good;
    plexa::setPatchText(good.name, sizeof good.name, "Good");
    good.elements.resize(1);
    // The bank entry itself is whole; only the patch inside is cut off, so the name is found and
    // the refusal comes from reading the patch.
    const QByteArray broken = plexa::writePatch(good).left(1200);
    varnel::test::TempDir dir;
    const QString bank = dir.writeFile("Content/Patches/000 Mixed.bank", PlexaBankWriter(1)
                                                                           .addEntry("Good", "Good", plexa::writePatch(good))
                                                                           .addEntry("Broken", "Broken", broken)
                                                                           .bytes());
    dsp->setContent(dir.filePath("Content/"));
    dsp->setPatch("Good");
    ASSERT_EQ(text(dsp->patchProperty()), "Good");
    // Two ways to fail: "Broken" is in the bank but cannot be read, "Nowhere" is in no bank. Both
    // must leave the state and the engine's own patch name at "Good".
    for (const char* name : {"Broken", "Nowhere"}) {
        SCOPED_TRACE(name);
        varnel::test::MessageCapture log;
        dsp->setPatch(name);
        EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join("\n").toStdString();
        EXPECT_EQ(log.matching({name}).size(), 1);
        EXPECT_EQ(text(dsp->patchProperty()), "Good") << "\"Patch\" shows what plays";
        char loaded[32];
        dsp->engine().getName(0, loaded, sizeof loaded);
        EXPECT_STREQ(loaded, "Good");
    }
    varnel::test::MessageCapture log;
    // This is the second request for "Broken" and it warns again: the single warning is counted
    // for each request, not for each name.
    dsp->setPatch("Broken");
    EXPECT_EQ(log.matching({bank}).size(), 1) << "the warning names the bank file";
}

TEST_F(PlexaDSPTest, ANoteAtTheFirstFrameAfterAPatchIsChosenPlaysThatPatch)
{
    // As a session opens with no sound card running: the instrument hands
    // content and patch over on the main thread, and the first block's
    // first event is a note. It meets the patch (and its all-sound-off
    // before it, never after it) from its own frame on.
    create();
    // One analog element, the master's saw, as an engine holds it.
    plexatest::PlayRig rig;
    rig.setKind(plexatest::ElementKind::Analog);
    PlexaPatch saw;
    saw.version = 200100000;
    plexa::setPatchText(saw.name, sizeof saw.name, "Saw");
    for (int i = 0; i < QVPlexa::GlobalCount; ++i)
        saw.globals[i] = rig.engine().getParameter(0, i);
    saw.elements.resize(1);
    // Part 0 of the engine holds the globals and part 1 the first element, which is index 0 in the
    // patch.
    for (int i = 0; i < QVPlexa::ElementParameterCount; ++i)
        saw.elements[0].values[i] = rig.engine().getParameter(1, i);
    varnel::test::TempDir dir;
    dir.writeFile("Content/Patches/000 Saw.bank",
                  PlexaBankWriter(1).addEntry("Saw", "Saw", plexa::writePatch(saw)).bytes());
    dsp->setContent(dir.filePath("Content/"));
    dsp->setPatch("Saw");
    ASSERT_EQ(text(dsp->patchProperty()), "Saw");
    EXPECT_TRUE(dsp->isReady()) << "nothing of an analog patch waits for the main thread";
    // The order is the point of the test: patch, prepare(), note, first process(). Preparing must
    // not lose the chosen patch, and no idle() or earlier block helps it along.
    ASSERT_TRUE(dsp->prepare(&stream));
    const uint8_t noteOn[3] = {0x90, 60, 100};
    dsp->midi(noteOn);
    std::vector<float> left(512, 0.0f), right(512, 0.0f);
    float* out[2] = {left.data(), right.data()};
    unsigned flags = 0;
    dsp->process(0, nullptr, 2, out, 512, &flags, 0);
    float peak = 0.0f;
    for (float v : left)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.01f) << "heard in the first block";
}

TEST(PlexaDcBlockerTest, AStepFallsToOneOverEInRateOverAHundredFrames)
{
    for (float rate : {44100.0f, 48000.0f}) {
        PlexaDcBlocker blocker;
        blocker.prepare(rate);
        std::vector<float> left(4096, 1.0f);
        std::vector<float> right(4096, -0.5f);
        blocker.process(left.data(), right.data(), 4096);
        // A step through the blocker decays as e^(-n / T) with T = rate / 100, so it passes 1/e
        // after 441 frames at 44100 Hz and 480 at 48000 Hz. By frame 4095 at least 8.5 such spans
        // have gone by, leaving about 0.0002, below the 0.001 allowed.
        int crossed = 0;
        while (crossed < 4096 && left[size_t(crossed)] > std::exp(-1.0f))
            ++crossed;
        EXPECT_NEAR(crossed, rate / 100.0f, 1.0f) << rate;
        // The blocker starts with no input behind it, so the first frame of a step comes through
        // whole.
        EXPECT_FLOAT_EQ(left[0], 1.0f);
        EXPECT_NEAR(right[size_t(crossed)], -0.5f * std::exp(-1.0f), 0.01f);
        EXPECT_LT(std::fabs(left[4095]), 1e-3f);
    }
}

TEST_F(PlexaDSPTest, TheBuiltPluginLoadsCreatesAPlexaAndPlays)
{
    varnel::test::TempDir dir;
    QDir().mkpath(dir.filePath("plugins"));
    // The folder is made first because QFile::copy() does not create it. It holds this one file,
    // so the factory's search can find no other plug-in there.
    ASSERT_TRUE(QFile::copy(QStringLiteral(PLEXA_PLUGIN_FILE), dir.filePath("plugins/Plexa.plugin")));

    QPluginLoader loader(dir.filePath("plugins/Plexa.plugin"));
    // Qt reads the metadata without loading the library, so these checks hold before any of the
    // plug-in's code runs.
    const QJsonObject meta = loader.metaData();
    EXPECT_EQ(meta.value("IID").toString(), "com.qelsoundlabs.varnel.plexacreator");
    EXPECT_EQ(meta.value("className").toString(), "PlexaCreator");
    EXPECT_EQ(meta.value("MetaData").toObject().value("Keys").toArray(), QJsonArray({"PlexaCreator"}));

    qel::refptr<vexaDSPFactory> dspFactory(new vexaDSPFactory);
    ASSERT_TRUE(dspFactory->addPluginPath(dir.filePath("plugins")));
    EXPECT_TRUE(dspFactory->dspTypes().contains("Plexa"));

    qel::refptr<vexaDSP> plexa(dspFactory->createDSP(&instrument, "DSP", map.get(), "Plexa", &stream));
    ASSERT_TRUE(plexa);
    EXPECT_EQ(plexa->typeName(), "Plexa");
    EXPECT_TRUE(map->hasProperty("/Client/Piano/DSP/ParamText5"));
    EXPECT_EQ(text(map->getProperty("/Client/Piano/DSP/ParamText0").get()), "100 %");

    ASSERT_TRUE(plexa->prepare(&stream));
    std::vector<float> left(512, 0.7f), right(512, 0.7f);
    float* out[2] = {left.data(), right.data()};
    const uint8_t noteOn[3] = {0x90, 60, 100};
    EXPECT_TRUE(plexa->midi(noteOn));
    // 50 blocks of 512 are 25600 frames, a little over half a second at 48000 Hz. Each block is
    // announced with streamInfoChanged() before it is processed, and the checks below look at the
    // last one.
    for (int block = 0; block < 50; ++block) {
        plexa->streamInfoChanged(0, 0.0);
        unsigned flags = 0;
        plexa->process(0, nullptr, 2, out, 512, &flags, 0);
    }
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(std::isfinite(left[size_t(i)]) && std::isfinite(right[size_t(i)]));
        ASSERT_LT(std::fabs(left[size_t(i)]), 1.0f);
    }
    plexa->idle();

    // A rate the engine cannot run at: refused, and silence.
    stream.setSampleRate(0.0f);
    EXPECT_FALSE(plexa->prepare(&stream));
    unsigned flags = 0;
    // The buffers still hold what the last block left, so zeros here mean that process() cleared
    // them itself after the refused prepare().
    plexa->process(0, nullptr, 2, out, 512, &flags, 0);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ(left[size_t(i)], 0.0f);
    // Releases the DSP while the factory and the plug-in's folder still exist, since the code that
    // destroys it belongs to that plug-in.
    plexa = nullptr;
}

} // namespace
