// A controller's bindings: their upkeep (re-binding, the idle letting go of
// what nothing uses, soft takeover picked up anew, members renamed with
// their channel's instrument), the feedback of values, names and texts to
// the personality, the current instrument's name on its Display, and the
// assignment of controls and groups from the controller functions (banks,
// fixed-word names, the triggers that re-bind).
#include "StateBuilder.h"
#include "TactilinkRig.h"

#include "controller/Tactilink/AbbreviateText.h"
#include "controller/Tactilink/BindingTexts.h"
#include "controller/Tactilink/ControlAssignment.h"
#include "controller/Tactilink/ControlBindings.h"
#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceEditGrouping.h"
#include "controller/Tactilink/DeviceValueRules.h"
#include "controller/Tactilink/PersonalityParts.h"
#include "controller/Tactilink/ValueFeedback.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"

#include <QSignalSpy>
#include <QVariantList>

#include <gtest/gtest.h>

#include <map>

namespace bindingstest {

using namespace tactilinkTest;
using qel::Tactilink::ControlBindings;
using qel::Tactilink::DeviceValueRules;
using qel::Tactilink::kMidiStep;

/// Counts the changes it hears, per property.
class CountingObserver : public Property::Observer
{
public:
    void stateChanged(Property* property) override { ++m_changes[property]; }
    int changes(Property* property) const
    {
        auto it = m_changes.find(property);
        return it == m_changes.end() ? 0 : it->second;
    }

private:
    std::map<Property*, int> m_changes;
};

// -- Upkeep -------------------------------------------------------------------

class Upkeep : public ::testing::Test
{
protected:
    /// Whether the observer hears a change of `property` (a normalised
    /// float) now.
    bool observed(Property* property)
    {
        const int before = observer.changes(property);
        const float value = controllers::normalized(property);
        controllers::setNormalized(property, value > 0.5f ? 0.1f : 0.9f);
        return observer.changes(property) > before;
    }
    ParameterBinding& bindingOf(Scripted::Control& control) { return *bindings.binding(&control); }

    StateBuilder states;
    CountingObserver observer;
    ControlBindings bindings{states.map.get(), observer};
    Scripted::Control first;
    Scripted::Control second;
    Property* x = states.normalized("/T/X", 0.2f);
    Property* y = states.normalized("/T/Y", 0.3f);
};

TEST_F(Upkeep, ARebindingLetsGoOfTheOldStateAtTheNextIdle)
{
    bindings.addControl(&first);
    bindings.bindParameter(bindingOf(first), "/T/X", "", "");
    EXPECT_EQ(bindingOf(first).value.get(), x);
    EXPECT_TRUE(observed(x));
    bindings.bindParameter(bindingOf(first), "/T/Y", "", "");
    EXPECT_EQ(bindingOf(first).value.get(), y);
    EXPECT_TRUE(observed(x)) << "until the idle";
    bindings.releaseUnused();
    EXPECT_FALSE(observed(x));
    EXPECT_TRUE(observed(y));
}

TEST_F(Upkeep, AStateAnotherBindingStillUsesStaysObserved)
{
    bindings.addControl(&first);
    bindings.addControl(&second);
    bindings.bindParameter(bindingOf(first), "/T/X", "", "");
    bindings.bindParameter(bindingOf(second), "/T/X", "", "");
    bindings.bindParameter(bindingOf(first), "/T/Y", "", "");
    bindings.releaseUnused();
    EXPECT_TRUE(observed(x)) << "the second control still drives it";
    bindings.bindParameter(bindingOf(second), "/T/Y", "", "");
    bindings.releaseUnused();
    EXPECT_FALSE(observed(x));
}

TEST_F(Upkeep, TheSameValueKeepsItsNameAndText)
{
    states.text("/T/N1", "one");
    states.text("/T/N2", "two");
    states.text("/T/Text", "0.20");
    bindings.addControl(&first);
    bindings.bindParameter(bindingOf(first), "/T/X", "/T/N1", "/T/Text");
    bindings.bindParameter(bindingOf(first), "/T/X", "/T/N2", "");
    EXPECT_EQ(bindingOf(first).name->path(), "/T/N1");
    ASSERT_TRUE(bindingOf(first).text);
    EXPECT_EQ(bindingOf(first).text->path(), "/T/Text");
    bindings.bindParameter(bindingOf(first), "", "", "");
    EXPECT_FALSE(bindingOf(first).value);
    EXPECT_FALSE(bindingOf(first).name);
    EXPECT_FALSE(bindingOf(first).isAssigned());
}

// A reference the controller holds for itself and replaced twice before an
// idle (another clip edited, then the first again): the one it holds stays
// observed, the one between does not.
TEST_F(Upkeep, AKeptReferenceThatCameBackStaysObserved)
{
    qel::refptr<Property> slot;
    bindings.keepObserved(&slot);
    bindings.replaceObserved(slot, "/T/X");
    bindings.replaceObserved(slot, "/T/Y");
    bindings.replaceObserved(slot, "/T/X");
    bindings.releaseUnused();
    EXPECT_TRUE(observed(x));
    EXPECT_FALSE(observed(y));
    // A state the controller reacts to stays observed when a control that
    // was also bound to it moves on.
    bindings.addControl(&first);
    bindings.bindParameter(bindingOf(first), "/T/X", "", "");
    bindings.bindParameter(bindingOf(first), "/T/Y", "", "");
    bindings.releaseUnused();
    EXPECT_TRUE(observed(x));
}

TEST_F(Upkeep, MembersOfAChannelTakeTheNameOfItsNewInstrument)
{
    states.channels({"{A}", "{B}"});
    Scripted::ControlGroup group;
    group.setCC({1, 2});
    bindings.addGroup(&group);
    std::vector<ParameterBinding>& members = *bindings.members(&group);
    ASSERT_EQ(members.size(), 2u);
    bindings.bindParameter(members[0], "/Client/Mixer/{A}/Volume", "/Client/Instruments/inst{A}/DisplayName", "");
    bindings.bindParameter(members[1], "/Client/Mixer/{B}/Volume", "/Client/Instruments/inst{B}/DisplayName", "");
    states.text("/Client/Instruments/organ/DisplayName", "Organ");
    controllers::setText(states.state("/Client/Mixer/{A}/Instrument1"), "organ");

    for (const char* path : {"/Client/Mixer/A/Instrument1", "/Client/Mixer/}{A}/Instrument1", "{A}/Instrument1"})
        bindings.onChannelInstrumentChanged(path);
    EXPECT_EQ(members[0].name->path(), "/Client/Instruments/inst{A}/DisplayName") << "no channel named";

    bindings.onChannelInstrumentChanged("/Client/Mixer/{A}/Instrument1");
    EXPECT_EQ(members[0].name->path(), "/Client/Instruments/organ/DisplayName");
    EXPECT_EQ(qel::Tactilink::bindingName(&members[0], 0), "Organ");
    EXPECT_EQ(members[1].name->path(), "/Client/Instruments/inst{B}/DisplayName");
    EXPECT_EQ(observer.changes(members[0].name.get()), 1) << "its first report";

    bindings.refreshChannelInstrumentNames("{Gone}"); // no member there
    bindings.bindParameter(members[1], "/Client/Mixer/{Q}/Volume", "/T/N", "");
    bindings.refreshChannelInstrumentNames("{Q}"); // a channel without its instrument state
    EXPECT_EQ(members[1].name->path(), "/T/N");
}

// After the reset a knob that had picked its parameter up must pick it up
// again: a far position leaves the value alone, reaching it takes over.
TEST_F(Upkeep, AResetMakesSoftTakeOverKnobsPickTheirValuesUpAgain)
{
    Scripted::ControlGroup group;
    group.setCC({1, 2});
    bindings.addGroup(&group);
    std::vector<ParameterBinding>& members = *bindings.members(&group);
    bindings.bindParameter(members[0], "/T/X", "", "");
    bindings.bindParameter(members[1], "/T/Untyped", "", ""); // no value: skipped
    qel::Tactilink::DeviceEditGrouping edits;
    DeviceValueRules rules(edits);
    controllers::setNormalized(x, 0.5f);
    rules.applyAbsolute(x, 0, 64, DeviceValueRules::SoftTakeOver);
    rules.applyAbsolute(x, 0, 127, DeviceValueRules::SoftTakeOver);
    ASSERT_FLOAT_EQ(controllers::normalized(x), 1.0f) << "picked up";

    bindings.resetSoftTakeOver();
    rules.applyAbsolute(x, 0, 20, DeviceValueRules::SoftTakeOver);
    EXPECT_FLOAT_EQ(controllers::normalized(x), 1.0f) << "far from the value: not taken";
    rules.applyAbsolute(x, 0, 126, DeviceValueRules::SoftTakeOver);
    rules.applyAbsolute(x, 0, 127, DeviceValueRules::SoftTakeOver);
    rules.applyAbsolute(x, 0, 40, DeviceValueRules::SoftTakeOver);
    EXPECT_NEAR(controllers::normalized(x), 40.0f / 127.0f, 1e-3f) << "reached, then followed";

    // A relative group is not reset: it never picks up.
    group.setType(Scripted::ControlGroup::Relative);
    controllers::setNormalized(x, 0.25f);
    const int before = observer.changes(x);
    bindings.resetGroupSoftTakeOver(&group);
    EXPECT_EQ(observer.changes(x), before);
}

// -- A controller from a personality -----------------------------------------

QString body()
{
    return QStringLiteral(
        "    bankSize: 4\n"
        "    Display { instrumentNameMaxLength: 8 }\n"
        "    ControlGroup { objectName: \"knobs\"; cc: [20, 21, 22, 23, 24, 25, 26, 27]; "
        "groupFunction: ControlGroup.SmartKnobs }\n"
        "    ControlGroup { objectName: \"faders\"; cc: [30, 31, 32, 33]; "
        "groupFunction: ControlGroup.MixerChannelVolume }\n"
        "    ControlGroup { objectName: \"chord\"; cc: [40, 41, 42, 43]; groupFunction: ControlGroup.ChordPlayer }\n"
        "    Control { objectName: \"volume\"; cc: 7; controlFunction: Control.SelectedMixerChannelVolume }\n"
        "    Control { objectName: \"cue1\"; cc: 50; type: Control.Button; "
        "controlFunction: Control.SelectedClipPlayCuedToggle }\n"
        "    Control { objectName: \"cue2\"; cc: 51; type: Control.Button; "
        "controlFunction: Control.SelectedClipPlayCuedToggle }\n");
}

/// One signal of a control or group as text, in the order they came.
struct Heard
{
    void listen(Scripted::ControlGroup* group)
    {
        QObject::connect(group, &Scripted::ControlGroup::valueChangedFromApp,
                         [this](int i, int v) { lines << QStringLiteral("value %1 %2").arg(i).arg(v); });
        QObject::connect(group, &Scripted::ControlGroup::valueNameChangedFromApp,
                         [this](int i, const QString& t) { lines << QStringLiteral("name %1 %2").arg(i).arg(t); });
        QObject::connect(group, &Scripted::ControlGroup::valueTextualRepresentationChangedFromApp,
                         [this](int i, const QString& t) { lines << QStringLiteral("text %1 %2").arg(i).arg(t); });
    }
    void listen(Scripted::Control* control)
    {
        QObject::connect(control, &Scripted::Control::valueChangedFromApp,
                         [this](int v) { lines << QStringLiteral("value %1").arg(v); });
        QObject::connect(control, &Scripted::Control::valueNameChangedFromApp,
                         [this](const QString& t) { lines << QStringLiteral("name %1").arg(t); });
        QObject::connect(control, &Scripted::Control::valueTextualRepresentationChangedFromApp,
                         [this](const QString& t) { lines << QStringLiteral("text %1").arg(t); });
    }
    QStringList lines;
};

class Assignment : public ::testing::Test
{
protected:
    void SetUp() override
    {
        states.map = rig.map;
        states.channels({"{A}", "{B}", "{C}", "{D}", "{E}", "{F}"});
        states.editClip("c1", "inst{B}");
        instrumentKnobs("inst{B}", 0.0f);
        instrumentKnobs("inst{C}", 0.5f);
        states.text("/Client/Arranger/SelectedClip", "c1");
        states.twoState("/Client/Arranger/Clips/c1/PlayCued", false);
        states.twoState("/Client/Arranger/Clips/c2/PlayCued", true);
        rig.write("Knobs/knobs.qml", personality("Knobs.*", body()));
        rig.load();
        device = makeDevice("Knobs 8", "Knobs 8", {"Knobs In"}, {"Knobs Out"});
        controller = rig.scripted(device.get());
        ASSERT_TRUE(controller);
        knobs = controller->root()->findChild<Scripted::ControlGroup*>("knobs");
        faders = controller->root()->findChild<Scripted::ControlGroup*>("faders");
        chord = controller->root()->findChild<Scripted::ControlGroup*>("chord");
        volume = controller->root()->findChild<Scripted::Control*>("volume");
        cue1 = controller->root()->findChild<Scripted::Control*>("cue1");
        cue2 = controller->root()->findChild<Scripted::Control*>("cue2");
        ASSERT_TRUE(knobs && faders && chord && volume && cue1 && cue2);
    }
    /// The six knob states of `instrument`'s DSP: knob k at `base` + k / 10.
    void instrumentKnobs(const std::string& instrument, float base)
    {
        for (int k = 0; k < 6; ++k) {
            const std::string dsp = "/Client/Instruments/" + instrument + "/DSP/";
            states.normalized(dsp + "Param" + std::to_string(k), base + float(k) / 10.0f);
            states.text(dsp + "ParamName" + std::to_string(k), "Knob " + std::to_string(k));
            states.text(dsp + "ParamText" + std::to_string(k), instrument + " text " + std::to_string(k));
        }
    }
    std::string valuePath(Scripted::ControlGroup* group, int index)
    {
        const ParameterBinding* member = controller->bindings().member(group, index);
        return member && member->value ? member->value->path().str() : std::string();
    }
    std::string valuePath(Scripted::Control* control)
    {
        const ParameterBinding* binding = controller->bindings().binding(control);
        return binding && binding->value ? binding->value->path().str() : std::string();
    }
    qelMidiControllerFunction* function(const char* name)
    {
        return qel::Tactilink::findFunction(controller->functionTable(), name);
    }

    FactoryRig rig;
    StateBuilder states;
    qel::refptr<qelIdentifiedDevice> device;
    qel::refptr<TactilinkScriptedController> controller;
    Scripted::ControlGroup* knobs = nullptr;
    Scripted::ControlGroup* faders = nullptr;
    Scripted::ControlGroup* chord = nullptr;
    Scripted::Control* volume = nullptr;
    Scripted::Control* cue1 = nullptr;
    Scripted::Control* cue2 = nullptr;
};

TEST_F(Assignment, EightKnobsOnSixInstrumentKnobsLeaveTheLastTwoUnboundAtZero)
{
    // Unbound first, as before the mixer has channels: the controller bound
    // everything when it was made.
    for (int k = 0; k < knobs->size(); ++k)
        controller->bindings().bindParameter(*controller->bindings().member(knobs, k), "", "", "");
    controller->idle();
    Heard heard;
    heard.listen(knobs);
    controller->assignment().onMixerChannelsChanged();
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(valuePath(knobs, k), "/Client/Instruments/inst{B}/DSP/Param" + std::to_string(k));
    EXPECT_EQ(valuePath(knobs, 6), "");
    EXPECT_EQ(valuePath(knobs, 7), "");
    EXPECT_FALSE(controller->bindings().isAssigned(knobs, 6));
    EXPECT_TRUE(heard.lines.contains("value 6 0"));
    EXPECT_TRUE(heard.lines.contains("value 7 0"));
    // Each bound member heard its state at once, value before text.
    const int value3 = heard.lines.indexOf("value 3 38");
    ASSERT_GE(value3, 0) << heard.lines.join(", ").toStdString();
    EXPECT_EQ(heard.lines.value(value3 + 1), "text 3 inst{B} text 3");
    EXPECT_EQ(heard.lines.count("name 3 Knob 3"), 1);
    EXPECT_FALSE(knobs->isReassigning());
}

TEST_F(Assignment, ABankPositionBetweenBanksSnapsDownAndIsWrittenBack)
{
    Property* position = rig.state("CurrentTactilinkBankPosition");
    controllers::setInteger(position, 5);
    controller->assignment().reassignControlGroup(faders, function("MixerChannelVolume"));
    EXPECT_EQ(function("MixerChannelVolume")->bankPosition(), 4);
    EXPECT_EQ(controllers::integer(position), 4);
    EXPECT_EQ(valuePath(faders, 0), "/Client/Mixer/{E}/Volume");
    EXPECT_EQ(valuePath(faders, 1), "/Client/Mixer/{F}/Volume");
    EXPECT_EQ(valuePath(faders, 2), "");

    controllers::setInteger(position, 0);
    controller->assignment().onBankPositionChanged();
    EXPECT_EQ(valuePath(faders, 0), "/Client/Mixer/{A}/Volume");
    EXPECT_EQ(valuePath(faders, 3), "/Client/Mixer/{D}/Volume");
}

// A disabled group is passed over when the instrument changes, and
// enabling it binds it to the instrument of now and sends every member.
TEST_F(Assignment, EnablingAGroupRebindsItAndSendsEveryMember)
{
    controller->assignment().onMixerChannelsChanged();
    knobs->setEnabled(false);
    controllers::setText(states.state("/Client/Arranger/Clips/c1/InstrumentId"), "inst{C}");
    controller->assignment().onCurrentInstrumentChanged();
    EXPECT_EQ(valuePath(knobs, 0), "/Client/Instruments/inst{B}/DSP/Param0") << "disabled: not re-bound";

    Heard heard;
    heard.listen(knobs);
    knobs->setEnabled(true);
    EXPECT_EQ(valuePath(knobs, 0), "/Client/Instruments/inst{C}/DSP/Param0");
    QStringList values;
    for (const QString& line : heard.lines)
        if (line.startsWith("value"))
            values << line;
    // The refresh closes the sequence: all eight in index order, each with
    // the value of its new state.
    QStringList expected;
    for (int k = 0; k < 8; ++k) {
        Property* knob = k < 6 ? states.state("/Client/Instruments/inst{C}/DSP/Param" + std::to_string(k)) : nullptr;
        expected << QStringLiteral("value %1 %2").arg(k).arg(knob ? TactilinkScriptedController::valueAsMidi(knob) : 0);
    }
    ASSERT_GE(values.size(), 8);
    EXPECT_EQ(values.mid(values.size() - 8), expected) << values.join(", ").toStdString();
}

TEST_F(Assignment, OfTwoSelectedClipTogglesOnlyTheFirstFollows)
{
    controller->assignment().onMixerChannelsChanged();
    EXPECT_EQ(valuePath(cue1), "/Client/Arranger/Clips/c1/PlayCued");
    EXPECT_EQ(valuePath(cue2), "/Client/Arranger/Clips/c1/PlayCued");
    Heard heard;
    heard.listen(cue1);
    // The controller follows the selected clip itself; once more changes
    // nothing.
    controllers::setText(states.state("/Client/Arranger/SelectedClip"), "c2");
    controller->assignment().onSelectedClipChanged();
    EXPECT_EQ(valuePath(cue1), "/Client/Arranger/Clips/c2/PlayCued");
    EXPECT_EQ(valuePath(cue2), "/Client/Arranger/Clips/c1/PlayCued");
    EXPECT_EQ(heard.lines.value(0), "value 127") << "its new state, at once";
}

TEST_F(Assignment, ValuesNamesAndTextsGoBackToTheirMember)
{
    controller->assignment().onMixerChannelsChanged();
    knobs->detents[0] = 5;
    Heard heard;
    heard.listen(knobs);
    controllers::setNormalized(states.state("/Client/Instruments/inst{B}/DSP/Param0"), 0.5f);
    EXPECT_EQ(heard.lines, (QStringList{"value 0 63", "text 0 inst{B} text 0"}));
    EXPECT_EQ(knobs->detents[0], 0);
    EXPECT_FLOAT_EQ(knobs->accumulators[0], 63 * kMidiStep);
    heard.lines.clear();
    controllers::setText(states.state("/Client/Instruments/inst{B}/DSP/ParamName1"), "Cutoff");
    controllers::setText(states.state("/Client/Instruments/inst{B}/DSP/ParamText1"), "1.2 kHz");
    EXPECT_EQ(heard.lines, (QStringList{"name 1 Cutoff"})) << "a text state alone reports nothing";

    // Disabled: nothing at all.
    heard.lines.clear();
    knobs->setEnabled(false);
    controllers::setNormalized(states.state("/Client/Instruments/inst{B}/DSP/Param0"), 0.2f);
    controllers::setText(states.state("/Client/Instruments/inst{B}/DSP/ParamName0"), "Drive");
    EXPECT_TRUE(heard.lines.isEmpty()) << heard.lines.join(", ").toStdString();

    // A control: the selected channel's volume (a channel the faders do not
    // show, as a state reaches only the first binding found).
    controllers::setText(states.state("/Client/Arranger/Clips/c1/InstrumentId"), "inst{F}");
    controller->assignment().onCurrentInstrumentChanged();
    ASSERT_EQ(valuePath(volume), "/Client/Mixer/{F}/Volume");
    Heard control;
    control.listen(volume);
    controllers::setNormalized(states.state("/Client/Mixer/{F}/Volume"), 1.0f);
    EXPECT_EQ(control.lines, (QStringList{"value 127", "text 1.00"})) << control.lines.join(", ").toStdString();
    EXPECT_FLOAT_EQ(volume->accumulator, 127 * kMidiStep);
}

// The Display shows the edited clip's instrument, shortened to its length;
// a rename of that instrument shows, another's does not. A control bound to
// the same state hears the name and the Display follows too.
TEST_F(Assignment, TheCurrentInstrumentsNameIsOnTheDisplay)
{
    Scripted::Display* display = controller->display();
    ASSERT_TRUE(display);
    controller->feedback().pointCurrentInstrumentAt("/Client/Arranger/Clips/c1/InstrumentId");
    controller->assignment().onMixerChannelsChanged();
    controller->assignment().onCurrentInstrumentChanged();
    EXPECT_EQ(display->currentInstrumentName(), QString::fromUtf8(qel::Tactilink::abbreviateText("Name of {B}", 8)));

    // The fader of channel {B} is named by the same state (the first
    // binding found hears it).
    Heard heard;
    heard.listen(faders);
    controllers::setText(states.state("/Client/Instruments/inst{B}/DisplayName"), "Grand");
    EXPECT_EQ(heard.lines, (QStringList{"name 1 Grand"}));
    EXPECT_EQ(display->currentInstrumentName(), "Grand") << "the name reaction runs after the feedback";
    controllers::setText(states.state("/Client/Instruments/inst{C}/DisplayName"), "Other");
    EXPECT_EQ(display->currentInstrumentName(), "Grand");
}

// The instrument's name state of a clip edited before is let go at the next
// idle: nothing else holds it, so it goes.
TEST_F(Assignment, TheNameOfAnInstrumentNoLongerEditedIsLetGoAtIdle)
{
    states.text("/Client/Arranger/Clips/c2/InstrumentId", "solo");
    qel::weakptr<Property> soloName;
    {
        qel::refptr<Property> name = rig.map->createProperty(
            "/Client/Instruments/solo/DisplayName", StringTranslator::createInitialState("Solo Strings", true), true);
        soloName = qel::weakptr<Property>(name.get());
        controller->feedback().pointCurrentInstrumentAt("/Client/Arranger/Clips/c2/InstrumentId");
        controller->assignment().onCurrentInstrumentChanged();
    }
    EXPECT_EQ(controller->display()->currentInstrumentName(),
              QString::fromUtf8(qel::Tactilink::abbreviateText("Solo Strings", 8)));
    ASSERT_FALSE(soloName.expired());

    controller->feedback().pointCurrentInstrumentAt("/Client/Arranger/Clips/c1/InstrumentId");
    controller->assignment().onCurrentInstrumentChanged();
    EXPECT_FALSE(soloName.expired()) << "until the idle";
    controller->idle();
    EXPECT_TRUE(soloName.expired()) << "no longer observed";
    controller->idle();
    EXPECT_EQ(controller->feedback().displayName()->path(), "/Client/Instruments/inst{B}/DisplayName");
}

// A name given as a fixed word becomes a state of the controller named by
// the function, the same on every run, and is not listed for sessions.
TEST_F(Assignment, AFixedWordNameIsAStateNamedByItsFunction)
{
    const std::string path =
        controller->assignment().staticTextProperty("$STATIC_TEXT$Feel", 0, function("Chord"));
    EXPECT_EQ(path, controller->path() + "/StaticControlName_Chord_0");
    EXPECT_EQ(controllers::text(rig.map->property(path).get()), "Feel");
    EXPECT_EQ(controller->assignment().staticTextProperty("/A/Path", 0, function("Chord")), "/A/Path");

    controller->assignment().onMixerChannelsChanged();
    const ParameterBinding* member = controller->bindings().member(chord, 0);
    ASSERT_TRUE(member && member->name);
    EXPECT_EQ(member->name->path(), controller->path() + "/StaticControlName_Chord_0");
    const std::string word = function("Chord")->namePaths().at(0).substr(13);
    EXPECT_EQ(qel::Tactilink::bindingName(member, 0).toStdString(), word);
    EXPECT_EQ(qel::Tactilink::bindingName(member, 3).size(), 3);
    ASSERT_TRUE(controller->childList());
    const QString listed = controller->childList()->children().join(' ');
    EXPECT_FALSE(listed.contains("StaticControlName")) << listed.toStdString();
}

TEST_F(Assignment, MissingThingsGiveNothingOrZero)
{
    controller->assignment().onMixerChannelsChanged();
    auto& feedback = controller->feedback();
    auto& bindings = controller->bindings();
    feedback.notifyGroupValueFromApp(nullptr, 0, nullptr);
    feedback.notifyControlValueFromApp(nullptr, nullptr);
    EXPECT_FALSE(feedback.deliver(nullptr));
    EXPECT_FALSE(bindings.isAssigned(knobs, -1));
    EXPECT_FALSE(bindings.isAssigned(static_cast<Scripted::ControlGroup*>(nullptr), 0));
    EXPECT_FALSE(bindings.isAssigned(static_cast<Scripted::Control*>(nullptr)));
    EXPECT_FALSE(bindings.member(knobs, 8));
    controller->assignment().reassignControl(nullptr, function("MasterVolume"));
    controller->assignment().reassignControlGroup(knobs, nullptr);
    controller->assignment().refreshGroupValues(nullptr, qel::Tactilink::ControlAssignment::GroupRefresh::AllMembers);

    // A state without a value: 0 and no text; a member index beyond the
    // group gets the signals but its working state is not touched.
    const qel::refptr<Property> untyped = rig.map->getProperty("/T/Untyped");
    Heard heard;
    heard.listen(knobs);
    feedback.notifyGroupValueFromApp(knobs, 0, untyped.get());
    feedback.notifyGroupValueFromApp(knobs, 12, untyped.get());
    EXPECT_EQ(heard.lines, (QStringList{"value 0 0", "text 0 inst{B} text 0", "value 12 0", "text 12 "}));
    EXPECT_EQ(knobs->accumulators.size(), 8u);
    EXPECT_EQ(qel::Tactilink::bindingText(nullptr, 0), "");
    ParameterBinding textless;
    textless.value = untyped;
    EXPECT_EQ(qel::Tactilink::bindingText(&textless, 0), "");
    EXPECT_EQ(qel::Tactilink::currentInstrumentName(rig.map.get(), untyped.get(), 0), "");
}

} // namespace bindingstest
