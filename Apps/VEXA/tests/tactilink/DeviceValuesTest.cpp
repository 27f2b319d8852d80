// Device values moving the program's states through the real translators:
// the absolute, relative and button rules, the value a state shows the
// device, when a group's function may act, and device edits grouped into
// undo steps by a quiet deadline on a clock the test turns.
#include "StateBuilder.h"
#include "TactilinkRig.h"

#include "Undo/UndoManager.h"
#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceEditGrouping.h"
#include "controller/Tactilink/DeviceValueRules.h"
#include "controller/Tactilink/FunctionGating.h"

#include "Support/PropertyValues.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tactilinkTest;

namespace devicevaluestest {

using qel::Tactilink::BoundKind;
using qel::Tactilink::DeviceEditGrouping;
using qel::Tactilink::DeviceValueRules;
using qel::Tactilink::FunctionGating;
using qel::Tactilink::ViewArea;
using qel::Tactilink::valueAsMidi;
using Group = qel::Tactilink::Scripted::ControlGroup;

// States are built fresh for each test, so pick-up state held by the rules never carries over. The
// grouping here has no undo manager and serves only because the rules need one; it is declared
// before them since they are constructed from it.
struct Rules : ::testing::Test
{
    StateBuilder states;
    DeviceEditGrouping edits;
    DeviceValueRules rules{edits};
};

TEST_F(Rules, AbsoluteSnapsToTheDefaultOnlyStrictlyInsideItsWindow)
{
    Property* level = states.normalized("/Level", 0.1f, 0.5f);
    struct Row
    {
        int value;
        float expected;
    };
    // The values bracket the edge of the snap window around the default 0.5. 61/127 is 0.480 and
    // 66/127 is 0.520, both about 0.02 away, so they snap; 58/127 is 0.457, about 0.043 away, and
    // is kept as sent.
    for (const Row& row : {Row{61, 0.5f}, Row{66, 0.5f}, Row{58, 58.0f / 127.0f}, Row{0, 0.0f}, Row{127, 1.0f}}) {
        rules.applyAbsolute(level, 0, row.value, DeviceValueRules::Snap);
        EXPECT_FLOAT_EQ(states.value("/Level"), row.expected) << row.value;
    }
    // The same 61 that snapped above now lands on 0.480, which shows that snapping comes from the
    // flag and not from the state.
    rules.applyAbsolute(level, 0, 61, {});
    EXPECT_FLOAT_EQ(states.value("/Level"), 61.0f / 127.0f) << "without snap";
    // A DSP parameter has a different translator, so its value is read from that translator
    // directly; the snap to its default must work the same way.
    Property* parameter = states.dspParameter("/Dsp", 0.0f, 0.5f);
    rules.applyAbsolute(parameter, 0, 66, DeviceValueRules::Snap);
    EXPECT_FLOAT_EQ(qobject_cast<QvParamTranslator*>(parameter->translator())->value(), 0.5f);
}

// Soft takeover: each member is a source of its own (index + 2), which must
// reach the value (or start within 0.05 of it) before it moves it; without
// soft takeover a knob jumps.
TEST_F(Rules, SoftTakeOverMakesEachMemberPickTheValueUpFirst)
{
    Property* level = states.normalized("/Level", 0.2f);
    // Member 3 sends 1.0 while the state is at 0.2. The value is refused, but the position is
    // remembered, which is what lets the next one count as a crossing.
    rules.applyAbsolute(level, 3, 127, DeviceValueRules::SoftTakeOver);
    EXPECT_FLOAT_EQ(states.value("/Level"), 0.2f) << "far from the value: not taken";
    // 20/127 is 0.157, on the other side of 0.2 from the earlier 1.0, so the source has passed the
    // value and takes it over.
    rules.applyAbsolute(level, 3, 20, DeviceValueRules::SoftTakeOver);
    EXPECT_FLOAT_EQ(states.value("/Level"), 20.0f / 127.0f) << "crossed it: picked up";
    rules.applyAbsolute(level, 3, 100, DeviceValueRules::SoftTakeOver);
    EXPECT_FLOAT_EQ(states.value("/Level"), 100.0f / 127.0f) << "then followed";
    // The state is now 0.787 and member 0 has not picked it up, so its 0.0 is refused even though
    // member 3 already controls the value.
    rules.applyAbsolute(level, 0, 0, DeviceValueRules::SoftTakeOver);
    EXPECT_FLOAT_EQ(states.value("/Level"), 100.0f / 127.0f) << "member 0 is another source";
    // 99/127 is 0.780, only 0.008 from the current 0.787, so a first value from a new source is
    // enough without any crossing.
    rules.applyAbsolute(level, 1, 99, DeviceValueRules::SoftTakeOver);
    EXPECT_FLOAT_EQ(states.value("/Level"), 99.0f / 127.0f) << "member 1 starts within 0.05: taken at once";
    rules.applyAbsolute(level, 0, 0, {});
    EXPECT_FLOAT_EQ(states.value("/Level"), 0.0f) << "without soft takeover: at once";
}

TEST_F(Rules, AbsoluteSpreadsAListAndSwitchesOnlyAtTheEnds)
{
    Property* list = states.list("/List", {"a", "b", "c", "d"}, 2);
    struct Row
    {
        int value;
        int index;
    };
    // With four entries each one covers 32 device values: 31 is still entry 0, 32 is entry 1 and
    // 127 stays on entry 3 instead of running past the end. 64 + 256 gives the entry of 64, so the
    // higher bits are dropped and not clamped to the last entry.
    for (const Row& row : {Row{0, 0}, Row{31, 0}, Row{32, 1}, Row{126, 3}, Row{127, 3}, Row{64 + 256, 2}}) {
        rules.applyAbsolute(list, 0, row.value, {});
        EXPECT_EQ(controllers::listIndex(list), row.index) << row.value;
    }
    Property* toggle = states.twoState("/Toggle", false);
    // Only 0 and 127 move a switch; everything between keeps its present state. That is why 64
    // leaves it off here and 1 leaves it on further down.
    rules.applyAbsolute(toggle, 0, 64, {});
    EXPECT_FALSE(controllers::isOn(toggle)) << "64 changes nothing";
    rules.applyAbsolute(toggle, 0, 127, {});
    EXPECT_TRUE(controllers::isOn(toggle));
    rules.applyAbsolute(toggle, 0, 1, {});
    EXPECT_TRUE(controllers::isOn(toggle));
    rules.applyAbsolute(toggle, 0, 0, {});
    EXPECT_FALSE(controllers::isOn(toggle));
}

TEST_F(Rules, OtherKindsAndMissingStatesAreLeftAlone)
{
    Property* count = states.integer("/Count", 5);
    Property* name = states.text("/Name", "x");
    float accumulator = 0.5f;
    int32_t detents = 0;
    // The null needs its cast because a braced list in a range-for must deduce one element type,
    // and a bare nullptr would not match Property*.
    for (Property* property : {count, name, states.state("/Untyped"), static_cast<Property*>(nullptr)}) {
        EXPECT_EQ(qel::Tactilink::boundKind(property), BoundKind::Other);
        rules.applyAbsolute(property, 0, 127, DeviceValueRules::Snap | DeviceValueRules::SoftTakeOver);
        rules.applyRelative(property, 5, accumulator, detents);
        rules.applyButton(property, 0, 127, DeviceValueRules::OnPress);
    }
    EXPECT_EQ(controllers::integer(count), 5);
    EXPECT_EQ(controllers::text(name), "x");
    // The accumulator belongs to the caller, so a state the rules cannot move must not make it
    // drift either.
    EXPECT_FLOAT_EQ(accumulator, 0.5f);
}

TEST_F(Rules, RelativeStepsFromTheAccumulatorAndClamps)
{
    Property* level = states.normalized("/Level", 0.0f);
    float accumulator = 0.99f;
    int32_t detents = 0;
    // Five steps up from 0.99 would pass 1.0. Both the state and the caller's accumulator are
    // clamped, so a later turn back takes effect at once and has no overshoot to work off.
    rules.applyRelative(level, 5, accumulator, detents);
    EXPECT_FLOAT_EQ(accumulator, 1.0f);
    EXPECT_FLOAT_EQ(states.value("/Level"), 1.0f);
    accumulator = 0.0f;
    // Relative values above the middle of the 7-bit range count backwards from 128: 127 is one
    // step back, and here the result is held at 0.
    rules.applyRelative(level, 127, accumulator, detents);
    EXPECT_FLOAT_EQ(states.value("/Level"), 0.0f) << "one step back from 0";
    accumulator = 0.5f;
    rules.applyRelative(level, 3, accumulator, detents);
    EXPECT_FLOAT_EQ(states.value("/Level"), 0.5f + 3 * qel::Tactilink::kMidiStep);
    // The accumulator carries on from the previous call: 3 steps up and then 120 - 128 = -8 steps
    // leaves it 5 steps below 0.5.
    rules.applyRelative(level, 120, accumulator, detents);
    EXPECT_FLOAT_EQ(states.value("/Level"), 0.5f - 5 * qel::Tactilink::kMidiStep) << "120 is 8 back";

    // Relative moves never wait for a pick-up, even after a soft-takeover
    // source moved the value elsewhere.
    rules.applyAbsolute(level, 0, 127, DeviceValueRules::SoftTakeOver);
    // The accumulator is the starting point, not the state. Setting it to 0.1 makes one tick give
    // 0.1 plus one step, whatever the state held before, so a caller has to keep it in line with
    // the state.
    accumulator = 0.1f;
    rules.applyRelative(level, 1, accumulator, detents);
    EXPECT_FLOAT_EQ(states.value("/Level"), 0.1f + qel::Tactilink::kMidiStep);

    Property* parameter = states.dspParameter("/Dsp", 0.0f, 0.0f);
    accumulator = 0.25f;
    rules.applyRelative(parameter, 2, accumulator, detents);
    EXPECT_FLOAT_EQ(qobject_cast<QvParamTranslator*>(parameter->translator())->value(), 0.25f + 2 * qel::Tactilink::kMidiStep);
}

// A list moves one entry per 13 ticks; the counter goes back to 0 when the
// list reports its change (the controller's feedback does that; here the
// test does).
TEST_F(Rules, RelativeMovesAListOneEntryPerThirteenTicksAndWraps)
{
    Property* list = states.list("/List", {"a", "b", "c"}, 1);
    float accumulator = 0.0f;
    int32_t detents = 0;
    // Twelve ticks only fill the counter, which stands at 12 afterwards; the list stays on entry 1
    // until the next one.
    for (int tick = 1; tick <= 12; ++tick) {
        rules.applyRelative(list, 1, accumulator, detents);
        EXPECT_EQ(controllers::listIndex(list), 1) << "tick " << tick;
    }
    rules.applyRelative(list, 1, accumulator, detents);
    EXPECT_EQ(controllers::listIndex(list), 2) << "the 13th";
    // The tick that moves the list is not added to the counter. It stays at 12, so until someone
    // sets it to 0 every further tick moves the list by another entry, which the next two calls
    // rely on.
    EXPECT_EQ(detents, 12) << "not reset by the rule";
    rules.applyRelative(list, 0, accumulator, detents);
    EXPECT_EQ(controllers::listIndex(list), 0) << "forward from the last wraps to the first (0 counts forward)";
    // The 12 ticks were counted forwards, yet one backward tick moves the list back: the counter
    // holds only how many ticks came, and the latest tick gives the direction.
    rules.applyRelative(list, 127, accumulator, detents);
    EXPECT_EQ(controllers::listIndex(list), 2) << "back from the first wraps to the last";
    detents = 0;
    // From 0 a single tick brings the counter nowhere near 13, so the list stays where it is.
    rules.applyRelative(list, 127, accumulator, detents);
    EXPECT_EQ(controllers::listIndex(list), 2) << "counting again after the reset";
}

TEST_F(Rules, ButtonsToggleASwitchWhenTheyActAndSetAnythingElseAbsolutely)
{
    Property* toggle = states.twoState("/Toggle", false);
    struct Row
    {
        int acts;
        int value;
        bool toggles;
    };
    // 0 is a release and any value above it a press, so 1 is enough for OnPress. With
    // OnPressAndOnRelease one push of a button toggles twice, at 127 and again at 0. The acts
    // values 3 and -1 leave the switch alone.
    for (const Row& row : {Row{DeviceValueRules::OnRelease, 127, false}, Row{DeviceValueRules::OnRelease, 0, true},
                           Row{DeviceValueRules::OnPress, 0, false}, Row{DeviceValueRules::OnPress, 1, true},
                           Row{DeviceValueRules::OnPressAndOnRelease, 127, true},
                           Row{DeviceValueRules::OnPressAndOnRelease, 0, true}, Row{3, 127, false}, Row{-1, 0, false}}) {
        // The state is read before each row because the rows share one switch; the expectation is
        // a change or no change, not a fixed value.
        const bool before = controllers::isOn(toggle);
        rules.applyButton(toggle, 0, row.value, row.acts);
        EXPECT_EQ(controllers::isOn(toggle), row.toggles ? !before : before) << row.acts << " " << row.value;
    }
    // On a float: 127 sets 1.0, neither snapped to the default nor waiting
    // for a pick-up.
    Property* level = states.normalized("/Level", 0.2f, 1.0f);
    // OnRelease would ignore 127 on a switch, but the mode plays no part for a float. Member 5
    // also jumps from 0.2 straight to 1.0, which soft takeover would have refused.
    rules.applyButton(level, 5, 127, DeviceValueRules::OnRelease);
    EXPECT_FLOAT_EQ(states.value("/Level"), 1.0f);
    // 125/127 is 0.984, only 0.016 from the default 1.0 and so inside the distance that snaps for
    // a knob with the Snap flag. Keeping it shows that buttons do not pass that flag on.
    rules.applyButton(level, 5, 125, DeviceValueRules::OnRelease);
    EXPECT_FLOAT_EQ(states.value("/Level"), 125.0f / 127.0f) << "not snapped";
}

TEST_F(Rules, AStateShowsTheDeviceItsValueOnTheMidiScale)
{
    struct Row
    {
        Property* property;
        int expected;
    };
    // Fractions are cut off, not rounded: 0.5 * 127 = 63.5 shows 63 and 0.25 * 127 = 31.75 shows
    // 31. A list spreads its entries from 0 to 127, so entry 1 of 4 is 127 / 3 = 42. Lists with
    // one entry or none give 0, where dividing by the count less one would fail. The integer 100
    // shows 0 because its kind is not one the device can move.
    const Row rows[] = {
        {states.normalized("/One", 1.0f), 127},
        {states.normalized("/Half", 0.5f), 63},
        {states.normalized("/Zero", 0.0f), 0},
        {states.dspParameter("/Dsp", 0.25f, 0.0f), 31},
        {states.twoState("/On", true), 127},
        {states.twoState("/Off", false), 0},
        {states.list("/Single", {"a"}, 0), 0},
        {states.list("/Four", {"a", "b", "c", "d"}, 1), 42},
        {states.list("/FourLast", {"a", "b", "c", "d"}, 3), 127},
        {states.list("/Empty", {}, 0), 0},
        {states.integer("/Integer", 100), 0},
        {states.state("/Untyped"), 0},
        {nullptr, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(valueAsMidi(row.property), row.expected) << (row.property ? row.property->path().c_str() : "null");
}

// The states are in place before the gating is built on their map. The gating is declared last and
// so destroyed first, while that map still exists. The edited clip plays {synth}, and the preview
// has an audio type but an empty InstrumentXml, so at the start no audio instrument is in charge.
struct Gating : ::testing::Test
{
    Gating()
    {
        processorsOn = states.twoState("/Client/MIDIProcessor/On", false);
        block = states.twoState("/Client/BlockMidiNotesPitchModulation", false);
        states.text("/Client/Instruments/{synth}/DSPType", "Plexa");
        states.text("/Client/Instruments/{audio}/DSPType", "AudioPlayback");
        states.text("/Client/Instruments/Preview/DSPType", "AudioPlayback");
        states.editClip("c1", "{synth}");
        states.text("/Client/Instruments/Preview/InstrumentXml", "");
        gating = std::make_unique<FunctionGating>(states.map.get());
    }
    StateBuilder states;
    Property* processorsOn = nullptr;
    Property* block = nullptr;
    std::unique_ptr<FunctionGating> gating;
};

TEST_F(Gating, ProcessorKnobsActOnlyWhileTheProcessorsAreOn)
{
    EXPECT_TRUE(gating->isGroupFunctionAvailable(Group::InstrumentParameters));
    // These three functions depend on the processor switch alone as long as the instrument is not
    // audio; the instrument's own parameters above do not depend on it.
    for (int function : {Group::Arpeggiator, Group::ChordPlayer, Group::PhrasePlayer})
        EXPECT_FALSE(gating->isGroupFunctionAvailable(function)) << function;
    controllers::setOn(processorsOn, true);
    for (int function : {Group::Arpeggiator, Group::ChordPlayer, Group::PhrasePlayer})
        EXPECT_TRUE(gating->isGroupFunctionAvailable(function)) << function;
    // Smart knobs have no fixed target: their availability follows the area on view, so the same
    // group is allowed or refused as the area and the switch change.
    gating->setViewArea(ViewArea::Arpeggiator);
    EXPECT_TRUE(gating->isGroupFunctionAvailable(Group::SmartKnobs));
    controllers::setOn(processorsOn, false);
    EXPECT_FALSE(gating->isGroupFunctionAvailable(Group::SmartKnobs)) << "the arpeggiator's area, processors off";
    // The arpeggiator's area is still set and the processors are still off, and neither holds back
    // effects or mixer functions. Numbers the gating has no rule for, such as 13 and -1, count as
    // available.
    for (int function : {int(Group::FX), int(Group::MixerChannelVolume), int(Group::MixerChannelSolo), 13, -1})
        EXPECT_TRUE(gating->isGroupFunctionAvailable(function)) << function;
}

TEST_F(Gating, AnAudioInstrumentHasNoKnobsButItsEffectsStillDo)
{
    gating->updateAudioInstrumentFlag("{audio}");
    EXPECT_TRUE(gating->isAudioInstrument());
    EXPECT_TRUE(controllers::isOn(block)) << "its notes are kept from it";
    // With the processors on, the refusals below can only come from the audio instrument.
    controllers::setOn(processorsOn, true);
    EXPECT_FALSE(gating->isGroupFunctionAvailable(Group::InstrumentParameters));
    EXPECT_FALSE(gating->isGroupFunctionAvailable(Group::Arpeggiator));
    struct Row
    {
        ViewArea area;
        bool available;
    };
    // The processors are on, yet the chord and phrase player areas still refuse the smart knobs:
    // being an audio instrument outweighs the processor switch. The effects and default areas stay
    // usable.
    for (const Row& row : {Row{ViewArea::Effects, true}, Row{ViewArea::Default, true},
                           Row{ViewArea::OnScreenKeyboard, false}, Row{ViewArea::ChordPlayer, false},
                           Row{ViewArea::PhrasePlayer, false}}) {
        gating->setViewArea(row.area);
        EXPECT_EQ(gating->isGroupFunctionAvailable(Group::SmartKnobs), row.available) << int(row.area);
    }
    // The flag is already true here, so an id that is ignored can be told from one that is
    // evaluated as not audio.
    gating->updateAudioInstrumentFlag("");
    EXPECT_TRUE(gating->isAudioInstrument()) << "an empty id changes nothing";
    // The fixture gives {untyped} no DSPType, unlike {synth}, so there is nothing to decide on and
    // the last known answer stands.
    gating->updateAudioInstrumentFlag("{untyped}");
    EXPECT_TRUE(gating->isAudioInstrument()) << "a type without a value changes nothing";
    // A known type that is not audio clears the flag and also releases the note block that the
    // audio instrument had set.
    gating->updateAudioInstrumentFlag("{synth}");
    EXPECT_FALSE(gating->isAudioInstrument());
    EXPECT_FALSE(controllers::isOn(block));
}

TEST_F(Gating, ThePreviewInstrumentDecidesWhileOneIsShown)
{
    // No update call is made: writing the preview's InstrumentXml is enough for the gating to look
    // again. A text that is not empty makes the preview's DSPType count in place of the clip's
    // instrument.
    controllers::setText(states.state("/Client/Instruments/Preview/InstrumentXml"), "<loop/>");
    EXPECT_TRUE(gating->isAudioInstrument()) << "the preview is an audio loop";
    controllers::setText(states.state("/Client/Instruments/Preview/InstrumentXml"), "");
    EXPECT_FALSE(gating->isAudioInstrument()) << "back to the edited clip's synth";
}

/// A clock the test turns.
struct FakeClock
{
    int64_t now = 1000;
    // The returned function reads `now` through this object on each call, so changing the field
    // moves the time for whoever holds the clock. The object must stay where it is and outlive
    // those holders.
    qel::Tactilink::SecondsClock clock()
    {
        return [this] { return now; };
    }
};

/// Records each value of the switch and the undo manager's macro depth at
/// that moment.
struct SwitchLog : Property::Observer
{
    SwitchLog(Property* watched, UndoManager& undo) : property(watched), manager(undo)
    {
        // Registering adds no entry by itself, so the log holds only changes made after this
        // point.
        property->addObserver(this, false);
    }
    // The property would otherwise keep a pointer to a log that is gone; a log must therefore end
    // before the property and the undo manager it refers to.
    ~SwitchLog() override { property->removeObserver(this); }
    void stateChanged(Property* changed) override
    {
        // The depth is taken inside the notification, which tells whether the change happened
        // within an open macro; reading it afterwards would be too late.
        entries.push_back({controllers::isOn(changed), manager.macroDepth()});
    }
    Property* property;
    UndoManager& manager;
    std::vector<std::pair<bool, int>> entries;
};

// The member order matters. The grouping is declared after the undo manager and the clock, so it
// goes first and can still close an open macro on a living manager. The rules follow the grouping
// they refer to.
struct UndoSteps : ::testing::Test
{
    UndoSteps()
    {
        level = states.normalized("/Client/Mixer/{A}/Volume", 0.0f);
        pan = states.normalized("/Client/Mixer/{A}/Pan", 0.5f);
        untracked = states.normalized("/Client/Untracked", 0.0f);
        resetSwitch = states.twoState("/Client/Controller/ResetSoftTakeOver", true);
        // Only the level and the pan are registered. The third state is left out on purpose, to
        // show what an edit outside the undo history does.
        undo.registerProperty(level);
        undo.registerProperty(pan);
        edits.setUndoManager(&undo, resetSwitch);
    }
    // No flags are passed, so each turn sets the value at once, without snapping or waiting for a
    // pick-up.
    void turn(Property* property, int value) { rules.applyAbsolute(property, 0, value, {}); }

    StateBuilder states;
    UndoManager undo;
    FakeClock time;
    DeviceEditGrouping edits{time.clock()};
    DeviceValueRules rules{edits};
    Property* level = nullptr;
    Property* pan = nullptr;
    Property* untracked = nullptr;
    Property* resetSwitch = nullptr;
};

TEST_F(UndoSteps, EditsCloseTogetherAreOneStepAndAQuietSecondEndsIt)
{
    EXPECT_TRUE(undo.isPropertyRegistered("/Client/Controller/ResetSoftTakeOver")) << "registered by the grouping";
    turn(level, 20); // at 1000
    EXPECT_EQ(undo.macroDepth(), 1);
    // The deadline is the time of the last edit plus one second; each edit moves it on.
    EXPECT_EQ(edits.quietDeadline(), 1001);
    time.now = 1001; // half a second later, across a second boundary
    edits.closeQuiet();
    turn(level, 40);
    EXPECT_EQ(edits.quietDeadline(), 1002);
    edits.closeQuiet();
    time.now = 1002;
    // The step ends only when the clock is past the deadline, not on it. The clock counts whole
    // seconds, so an edit late in second 1000 could meet 1001 a moment later; waiting for a
    // reading two higher guarantees a full second of quiet.
    edits.closeQuiet();
    EXPECT_EQ(undo.macroDepth(), 1) << "not past the deadline yet";
    time.now = 1003;
    edits.closeQuiet();
    EXPECT_EQ(undo.macroDepth(), 0);
    // A deadline of 0 stands for no open step, so it goes back to 0 together with the macro and
    // its property.
    EXPECT_EQ(edits.quietDeadline(), 0);
    EXPECT_EQ(edits.macroProperty(), nullptr);
    EXPECT_EQ(undo.count(), 1);

    time.now = 1004; // three seconds after the second edit
    turn(level, 100);
    EXPECT_EQ(undo.macroDepth(), 1) << "a new step";
    time.now = 1006;
    edits.closeQuiet();
    EXPECT_EQ(undo.count(), 2);

    // The first undo takes back only the 100 and shows 40/127. The second goes from 40 straight to
    // 0 without stopping at 20, because 20 and 40 were one step.
    undo.undo();
    EXPECT_FLOAT_EQ(states.value("/Client/Mixer/{A}/Volume"), 40.0f / 127.0f);
    undo.undo();
    EXPECT_FLOAT_EQ(states.value("/Client/Mixer/{A}/Volume"), 0.0f) << "both early edits in one step";
}

TEST_F(UndoSteps, TheClosingMacroSwitchesResetSoftTakeOverOffAndOnInsideIt)
{
    SwitchLog log(resetSwitch, undo);
    turn(level, 20);
    time.now += 2;
    edits.closeQuiet();
    // Both changes are seen at depth 1, so they are recorded before the macro ends and belong to
    // the same step as the edit.
    EXPECT_EQ(log.entries, (std::vector<std::pair<bool, int>>{{false, 1}, {true, 1}}));
    log.entries.clear();
    undo.undo();
    EXPECT_FLOAT_EQ(states.value("/Client/Mixer/{A}/Volume"), 0.0f);
    // Undoing runs the two switch changes in reverse, so the switch goes off and comes back on.
    // Only the last entry is fixed here: the switch must not be left off.
    ASSERT_FALSE(log.entries.empty()) << "undoing the step replays the reset";
    EXPECT_TRUE(log.entries.back().first);
}

TEST_F(UndoSteps, AnotherPropertyStartsAnotherStepAndUntrackedOnesNone)
{
    turn(untracked, 50);
    EXPECT_EQ(undo.macroDepth(), 0);
    EXPECT_EQ(edits.quietDeadline(), 0) << "an untracked edit sets no deadline";
    turn(level, 20);
    // The pan's edit ends the level's macro before opening its own. The depth is therefore 1 and
    // not 2, and two separate steps are counted at the end.
    turn(pan, 20);
    EXPECT_EQ(undo.macroDepth(), 1);
    EXPECT_EQ(edits.macroProperty(), pan);
    time.now += 2;
    edits.closeQuiet();
    EXPECT_EQ(undo.count(), 2);
}

// A macro another part of the program holds open is not the controller's
// to end: edits made meanwhile join it.
TEST_F(UndoSteps, AMacroHeldByAnotherIsLeftToIt)
{
    undo.beginMacro("Fader drag");
    // The edit finds a macro already open and starts none of its own, so the depth stays 1. The
    // quiet deadline must then not close it, or the holder's own endMacro would have nothing left
    // to end.
    turn(level, 20);
    time.now += 2;
    edits.closeQuiet();
    EXPECT_EQ(undo.macroDepth(), 1);
    undo.endMacro();
    EXPECT_EQ(undo.count(), 1);
}

TEST_F(UndoSteps, AGroupingThatGoesMidGestureClosesItsMacro)
{
    auto early = std::make_unique<DeviceEditGrouping>(time.clock());
    early->setUndoManager(&undo, resetSwitch);
    DeviceValueRules earlyRules(*early);
    earlyRules.applyAbsolute(level, 0, 90, {});
    EXPECT_EQ(undo.macroDepth(), 1);
    // Destroying the grouping ends the macro it opened; otherwise the manager would keep
    // collecting unrelated edits into it. The rules still refer to the grouping and must not be
    // used after this.
    early.reset();
    EXPECT_EQ(undo.macroDepth(), 0);
}

// An undo manager that goes before the grouping, mid-gesture: the grouping
// forgets it (nothing is asked of a manager that is gone) and says that a
// step was left open.
TEST_F(UndoSteps, AnUndoManagerThatGoesFirstIsForgotten)
{
    auto early = std::make_unique<UndoManager>();
    early->registerProperty(level);
    auto grouping = std::make_unique<DeviceEditGrouping>(time.clock());
    // This grouping works with its own manager, apart from the fixture's, so the manager can be
    // destroyed while the step is open.
    grouping->setUndoManager(early.get(), resetSwitch);
    DeviceValueRules earlyRules(*grouping);
    earlyRules.applyAbsolute(level, 0, 90, {});
    EXPECT_EQ(early->macroDepth(), 1);
    early.reset();
    EXPECT_EQ(grouping->undoManager(), nullptr);
    // With the manager forgotten the edit takes the path without undo: the value is set and no
    // macro is asked for.
    earlyRules.applyAbsolute(level, 0, 10, {});
    EXPECT_FLOAT_EQ(states.value("/Client/Mixer/{A}/Volume"), 10.0f / 127.0f) << "edits still apply";
    // Capturing starts only now, so the one message counted comes from the grouping's end and not
    // from the manager's.
    varnel::test::MessageCapture log;
    grouping.reset();
    EXPECT_EQ(log.matching({"still open"}).size(), 1) << log.messages().join('\n').toStdString();
}

TEST_F(UndoSteps, WithoutAnUndoManagerEditsAreStillApplied)
{
    DeviceEditGrouping none(time.clock());
    DeviceValueRules plain(none);
    plain.applyAbsolute(level, 0, 127, {});
    EXPECT_FLOAT_EQ(states.value("/Client/Mixer/{A}/Volume"), 1.0f);
    // Closing with no manager and no deadline must do nothing; the fixture's manager was never
    // given to this grouping and stays at depth 0.
    none.closeQuiet();
    EXPECT_EQ(undo.macroDepth(), 0);
}

// The same through a controller as the factory makes it: its undo manager,
// its idle closing the step, its "ResetSoftTakeOver" tracked, its groups
// gated.
TEST(ControllerDeviceValues, AControllerGroupsItsEditsAndGatesItsGroups)
{
    FactoryRig rig;
    rig.write("Knobs/knobs.qml",
              personality("Knobs.*", "ControlGroup { objectName: \"arp\"; cc: [20, 21, 22, 23]; "
                                     "groupFunction: ControlGroup.Arpeggiator }\n"));
    rig.load();
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Knobs 8", "Knobs 8", {"Knobs In"}, {});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(device.get());
    ASSERT_TRUE(controller);
    const qel::refptr<Property> volume = rig.map->createProperty(
        "/Client/Mixer/{A}/Volume",
        NormalizedFloatTranslator::createInitialState(0.0f, 0.5f, 0.0f, 1.0f, 0.0f, "%.2f", NormalizedCurve::Linear), true);
    UndoManager undo;
    undo.registerProperty(volume.get());
    FakeClock time;
    // The clock is replaced before the first edit, so the deadline is set and checked on the same
    // time.
    controller->deviceEdits().setClock(time.clock());
    controller->setUndoManager(&undo);
    ASSERT_TRUE(controller->resetSoftTakeOverState());
    EXPECT_TRUE(undo.isPropertyRegistered(QString::fromStdString(controller->resetSoftTakeOverState()->path().str())));
    EXPECT_TRUE(controllers::isOn(controller->resetSoftTakeOverState())) << "on from the start";

    controller->applyAbsoluteValue(volume.get(), 0, 127, DeviceValueRules::Snap);
    EXPECT_EQ(TactilinkScriptedController::valueAsMidi(volume.get()), 127);
    EXPECT_EQ(undo.macroDepth(), 1);
    // The idle call takes the place of closeQuiet: the edit at 1000 has its deadline at 1001, so
    // idling at 1000 leaves the step open and idling at 1002 ends it.
    controller->idle();
    EXPECT_EQ(undo.macroDepth(), 1) << "still within the quiet second";
    time.now += 2;
    controller->idle();
    EXPECT_EQ(undo.macroDepth(), 0);
    EXPECT_EQ(undo.count(), 1);

    auto* arp = controller->root()->findChild<Scripted::ControlGroup*>("arp");
    ASSERT_TRUE(arp);
    // The processor switch is created only after the controller has loaded its groups, and the
    // gating still follows it.
    const qel::refptr<Property> processors = rig.map->createProperty(
        "/Client/MIDIProcessor/On", TwoStateTranslator::createInitialState(false, false, "Off", "On"), true);
    EXPECT_FALSE(controller->isGroupFunctionAvailable(arp)) << "processors off";
    controllers::setOn(processors.get(), true);
    EXPECT_TRUE(controller->isGroupFunctionAvailable(arp));
    // With no group there is no function to hold back, so the answer is that it may act.
    EXPECT_TRUE(controller->isGroupFunctionAvailable(nullptr));
    // The undo manager is declared after the controller and so is destroyed before it; detaching
    // it here means the controller no longer refers to it by then.
    controller->setUndoManager(nullptr);
}

} // namespace devicevaluestest
