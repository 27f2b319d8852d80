// What a scripted controller does when the program's state changes: the
// area in view told to the personality's Display and the knobs following
// it, the clock to the device following the transport and the tempo, the
// pad remapping switch mirrored both ways, the mixer's channels watched
// (but the preview channel), names following renamed instruments, and the
// edited clip's instrument kept while no clip is edited.
#include "ControllerRig.h"

#include "Support/PropertyValues.h"
#include "controller/Tactilink/ControllerFunction.h"
#include "controller/Tactilink/FunctionTable.h"
#include "controller/Tactilink/StatePaths.h"
#include "controller/Tactilink/StateReactions.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace tactilinkTest;
using qel::Tactilink::ViewArea;
using qel::Tactilink::findFunction;
namespace StatePath = qel::Tactilink::StatePath;

namespace statereactionstest {

const QString kKnobsAndDisplay = QStringLiteral("ControlGroup {\n"
                                                "    objectName: \"knobs\"\n"
                                                "    cc: [21, 22, 23, 24, 25, 26]\n"
                                                "    groupFunction: ControlGroup.SmartKnobs\n"
                                                "}\n"
                                                "Display { instrumentNameMaxLength: 0 }\n");

/// The table of the area in view, one view change after another, as the
/// user meets it: each row changes one state and names the area that
/// follows, on the controller and on the Display, and the function the
/// knobs are bound to then.
TEST(StateReactions, TheAreaInViewFollowsTheViewTheSoundPageAndTheProcessor)
{
    ControllerRig rig;
    Property* viewSpace = rig.integer("/Client/GUI/ViewSpace", 1);
    Property* sound = rig.integer("/Client/GUI/Scripted/SoundComponent", 0);
    Property* processor = rig.states.list("/Client/MIDIProcessor/Processor", {"Chord", "Phrase", "Arp"}, 0);
    qel::refptr<TactilinkScriptedController> controller = rig.make(kKnobsAndDisplay);
    ASSERT_TRUE(controller);
    Scripted::ControlGroup* knobs = controller->controlGroups().at(0);
    // The sound page with the instrument in view from the start: the
    // Display says so too, though the controller starts from that area.
    EXPECT_EQ(controller->viewArea(), ViewArea::OnScreenKeyboard);
    EXPECT_EQ(controller->display()->viewArea(), Scripted::Display::OnScreenKeyboardArea);
    const auto function = [&](const char* name) { return findFunction(controller->functionTable(), name); };
    EXPECT_EQ(controller->functionForGroup(knobs), function("InstrumentParameters"));

    QSignalSpy told(controller->display(), &Scripted::Display::viewAreaChanged);
    const struct
    {
        Property* state;
        int value;
        ViewArea area;
        const char* function;
    } steps[] = {
        {sound, 1, ViewArea::Effects, "FXReverb"},
        {viewSpace, 2, ViewArea::ChordPlayer, "Chord"},
        {processor, 1, ViewArea::PhrasePlayer, "Phrase"},
        {processor, 2, ViewArea::Arpeggiator, "Arp"},
        // Changed while the sound page is away: not read now...
        {sound, 0, ViewArea::Arpeggiator, "Arp"},
        // ...so back on the sound page the effects are still what it shows.
        {viewSpace, 1, ViewArea::Effects, "FXReverb"},
        {viewSpace, 3, ViewArea::Default, "InstrumentParameters"},
        {processor, 0, ViewArea::Default, "InstrumentParameters"},
        {viewSpace, 2, ViewArea::ChordPlayer, "Chord"},
    };
    int changes = 0;
    ViewArea last = controller->viewArea();
    for (const auto& step : steps) {
        if (step.state == processor)
            controllers::setListIndex(step.state, step.value);
        else
            controllers::setInteger(step.state, step.value);
        const std::string at = step.state->path() + " " + std::to_string(step.value);
        EXPECT_EQ(controller->viewArea(), step.area) << at;
        EXPECT_EQ(int(controller->display()->viewArea()), int(step.area)) << at;
        EXPECT_EQ(controller->functionForGroup(knobs), function(step.function)) << at;
        changes += step.area != last;
        last = step.area;
    }
    EXPECT_EQ(told.count(), changes) << "the Display hears each change of area once";
}

TEST(StateReactions, TheClockFollowsTheLastTransportChangeAtTheSongsTempo)
{
    ControllerRig rig;
    Property* record = rig.states.twoState("/Client/Arranger/Record", false);
    Property* playing = rig.states.twoState("/Client/Arranger/PlayCued", false);
    Property* tempo = rig.tempo(120.0);
    qel::refptr<TactilinkScriptedController> controller =
        rig.make("TempoSync { portNameRegExp: \"Knobs Out\" }\n");
    ASSERT_TRUE(controller && controller->tempoSync());
    ASSERT_EQ(controller->tempoSyncPort(), rig.port());
    EXPECT_EQ(controller->tempoSync()->bpm(), 120);
    EXPECT_FALSE(controller->tempoSync()->isActive());

    rig.port()->clearCalls();
    controllers::setOn(playing, true);
    EXPECT_TRUE(controller->tempoSync()->isActive());
    controllers::setOn(record, false); // the last change wins
    EXPECT_FALSE(controller->tempoSync()->isActive());
    EXPECT_EQ(rig.port()->calls(), (std::vector<std::string>{"start 120.0", "pause"}));

    // A tempo between whole beats: the personality reads the whole beats,
    // the clock runs at the tempo itself, restarted while it runs.
    controllers::setOn(record, true);
    rig.port()->clearCalls();
    controllers::setNormalized(tempo, float((121.7 - 20.0) / 280.0));
    EXPECT_EQ(controller->tempoSync()->bpm(), 121);
    EXPECT_EQ(rig.port()->calls(), (std::vector<std::string>{"pause", "start 121.7"}));

    // Stopped: a new tempo is only told.
    controllers::setOn(record, false);
    rig.port()->clearCalls();
    controllers::setNormalized(tempo, float((90.0 - 20.0) / 280.0));
    EXPECT_EQ(controller->tempoSync()->bpm(), 90);
    EXPECT_TRUE(rig.port()->calls().empty());
}

TEST(StateReactions, TheInstrumentsOfTheMixersChannelsAreWatchedButThePreviews)
{
    ControllerRig rig;
    rig.states.channels({"{A}", "Preview", "{B}"});
    qel::refptr<TactilinkScriptedController> controller =
        rig.make("bankSize: 8\n"
                 "ControlGroup { cc: [1, 2, 3]; groupFunction: ControlGroup.MixerChannelVolume }\n");
    ASSERT_TRUE(controller);
    std::vector<std::string> watched;
    for (const auto& instrument : controller->states().channelInstruments())
        watched.push_back(instrument->path().str());
    EXPECT_EQ(watched, (std::vector<std::string>{"/Client/Mixer/{A}/Instrument1", "/Client/Mixer/{B}/Instrument1"}));
    EXPECT_EQ(controller->states().channelCount, 3);

    // Channel {B} gets another instrument: its volume's name follows.
    Scripted::ControlGroup* faders = controller->controlGroups().at(0);
    EXPECT_EQ(controller->getControlGroupParameterName(faders, 1), "Name of {B}");
    rig.states.text("/Client/Instruments/instC/DisplayName", "Strings");
    controllers::setText(rig.state("/Client/Mixer/{B}/Instrument1"), "instC");
    EXPECT_EQ(controller->getControlGroupParameterName(faders, 1), "Strings");
    // ...and a renamed instrument renames the member.
    controllers::setText(rig.state("/Client/Instruments/instC/DisplayName"), "Warm Strings");
    EXPECT_EQ(controller->getControlGroupParameterName(faders, 1), "Warm Strings");

    // A channel less: the watch follows the list; the one gone is let go of
    // at the next idle.
    QSignalSpy reordered(controller->root(), &Scripted::Keyboard::mixerChannelReorder);
    controllers::setEntries(rig.state("/Client/Mixer/Channels"), {"{B}"});
    EXPECT_EQ(reordered.count(), 1);
    ASSERT_EQ(controller->states().channelInstruments().size(), 1u);
    EXPECT_EQ(controller->states().channelInstruments()[0]->path(), "/Client/Mixer/{B}/Instrument1");
    EXPECT_EQ(controller->states().channelCount, 1);
}

// A channel removed from the mixer's list: once idle has run, the
// controller no longer hears its instrument state (it neither observes it
// nor keeps it alive; the mixer's channel node, which the test stands for,
// was its only other holder).
TEST(StateReactions, TheInstrumentOfARemovedChannelIsLetGoAtIdle)
{
    ControllerRig rig;
    rig.states.list("/Client/Mixer/Channels", {"{A}", "{B}"});
    // Held as the mixer's channel node holds it.
    qel::refptr<Property> removed = rig.map->createProperty(
        "/Client/Mixer/{A}/Instrument1", StringTranslator::createInitialState(std::string("instA"), true), true);
    qel::refptr<TactilinkScriptedController> controller = rig.make("bankSize: 8\n");
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->states().channelInstruments().size(), 2u);

    controllers::setEntries(rig.state("/Client/Mixer/Channels"), {"{B}"});
    controller->idle();
    controllers::setText(removed.get(), "instC");
    // The channel's node goes: with nobody else holding the state, it goes.
    removed = nullptr;
    EXPECT_FALSE(rig.map->hasProperty("/Client/Mixer/{A}/Instrument1")) << "the controller still holds it";
}

/// An effect as the program makes one: the instrument node
/// "/Client/Instruments/<id>" with its DSP node, whose parameter states
/// are listed there (and the patch name, which no knob drives).
struct EffectNodes
{
    EffectNodes(StateNode& instruments, const std::string& id, const std::vector<std::string>& parameters)
        : instrument(&instruments, id, instruments.stateMap(), true), dsp(&instrument, "DSP", instruments.stateMap(), true)
    {
        dsp.addState("Patch", StringTranslator::createInitialState(std::string("Echo"), true), StateNode::Listed);
        for (const std::string& name : parameters)
            dsp.addState(name,
                         NormalizedFloatTranslator::createInitialState(0.5f, 0.5f, 0.0f, 1.0f, 0.0f, "%.2f",
                                                                       NormalizedCurve::Linear),
                         StateNode::Listed);
    }
    StateNode instrument;
    StateNode dsp;
};

// The effect knobs follow the current channel: its insert effects'
// parameters slot by slot, its sends to the reverbs; another channel, an
// effect added, no channel: the knobs follow.
TEST(StateReactions, TheEffectKnobsFollowTheCurrentChannelsEffectsAndSends)
{
    ControllerRig rig;
    rig.states.channels({"{A}", "{B}"});
    for (const char* channel : {"{A}", "{B}"})
        for (int slot = 2; slot <= 7; ++slot)
            rig.states.text(std::string("/Client/Mixer/") + channel + "/Instrument" + std::to_string(slot), "");
    for (const char* send : {"AUX1-1", "AUX1-2"})
        rig.states.normalized(std::string("/Client/Mixer/{A}/") + send, 0.0f);
    StateNode instruments(&rig.client, "Instruments", rig.map.get(), true);
    EffectNodes echo(instruments, "fx1", {"Time", "Feedback"});
    EffectNodes chorus(instruments, "fx2", {"Rate", "Depth"});
    controllers::setText(rig.state("/Client/Mixer/{A}/Instrument2"), "fx1");
    Property* current = rig.states.text("/Client/Mixer/CurrentStandardMixerChannelID", "{A}");
    const auto knobs = [&] { return controllers::entries(rig.map->property(StatePath::KnobParameters).get()); };
    const auto reverbs = [&] { return controllers::entries(rig.map->property(StatePath::ReverbParameters).get()); };
    EXPECT_EQ(knobs(), (QStringList{"/Client/Instruments/fx1/DSP/Time", "/Client/Instruments/fx1/DSP/Feedback"}));
    EXPECT_EQ(reverbs(), (QStringList{"/Client/Mixer/{A}/AUX1-1", "/Client/Mixer/{A}/AUX1-2"}));

    qel::refptr<TactilinkScriptedController> controller =
        rig.make("ControlGroup { cc: [1, 2, 3]; groupFunction: ControlGroup.FX; softTakeOver: false }\n"
                 "ControlGroup { cc: [11, 12, 13, 14, 15, 16, 17, 18]; groupFunction: ControlGroup.FXAndReverb }\n");
    ASSERT_TRUE(controller);
    Scripted::ControlGroup* fx = controller->controlGroups().at(0);
    Scripted::ControlGroup* both = controller->controlGroups().at(1);
    EXPECT_EQ(controller->getControlGroupParameterName(fx, 1), "Feedback");
    EXPECT_FALSE(controller->isControlAssigned(fx, 2));
    EXPECT_EQ(controller->getControlGroupParameterName(both, 3), "Reverb 1");
    EXPECT_EQ(controller->getControlGroupParameterName(both, 7), "Reverb 2");

    // A second effect: its parameters follow the first's.
    controllers::setText(rig.state("/Client/Mixer/{A}/Instrument3"), "fx2");
    EXPECT_EQ(knobs().size(), 4);
    EXPECT_EQ(controller->getControlGroupParameterName(fx, 2), "Rate");
    controller->controlGroupValueChanged(fx, 2, 0);
    EXPECT_FLOAT_EQ(controllers::normalized(rig.state("/Client/Instruments/fx2/DSP/Rate")), 0.0f);

    // Another channel, without effects or sends: nothing to drive.
    controllers::setText(current, "{B}");
    EXPECT_TRUE(knobs().isEmpty());
    EXPECT_TRUE(reverbs().isEmpty());
    EXPECT_FALSE(controller->isControlAssigned(fx, 0));
    // Back, and the effect's states replaced (its DSP made anew).
    controllers::setText(current, "{A}");
    echo.dsp.removeState("Feedback");
    EXPECT_EQ(knobs(), (QStringList{"/Client/Instruments/fx1/DSP/Time", "/Client/Instruments/fx2/DSP/Rate",
                                    "/Client/Instruments/fx2/DSP/Depth"}));
    controllers::setText(current, "");
    EXPECT_TRUE(knobs().isEmpty());
}

TEST(StateReactions, TheDisplayNamesTheEditedInstrumentAndKeepsItWhileNoClipIsEdited)
{
    ControllerRig rig;
    rig.states.text("/Client/Instruments/piano/DisplayName", "Grand Piano");
    rig.states.text("/Client/Instruments/organ/DisplayName", "Organ");
    rig.states.text("/Client/Arranger/Clips/c2/InstrumentId", "organ");
    rig.states.editClip("c1", "piano");
    qel::refptr<TactilinkScriptedController> controller = rig.make(kKnobsAndDisplay);
    ASSERT_TRUE(controller);
    Scripted::Display* display = controller->display();
    EXPECT_EQ(display->currentInstrumentName(), "Grand Piano");

    controllers::setText(rig.state("/Client/Instruments/piano/DisplayName"), "Bright Piano");
    EXPECT_EQ(display->currentInstrumentName(), "Bright Piano") << "a rename of the current instrument shows";
    controllers::setText(rig.state("/Client/Instruments/organ/DisplayName"), "Church Organ");
    EXPECT_EQ(display->currentInstrumentName(), "Bright Piano") << "another's rename does not";

    controllers::setText(rig.state("/Client/Arranger/EditClip"), "c2");
    EXPECT_EQ(display->currentInstrumentName(), "Church Organ");
    EXPECT_EQ(controller->getCurrentInstrumentName(), "Church Organ");

    controllers::setText(rig.state("/Client/Arranger/EditClip"), "");
    EXPECT_EQ(controller->feedback().currentInstrument()->path(), "/Client/Arranger/Clips/c2/InstrumentId");
    EXPECT_EQ(controller->getCurrentInstrumentName(), "Church Organ") << "no clip edited: the last one's instrument";
    EXPECT_EQ(display->currentInstrumentName(), "Church Organ");
}

// The instrument states of clips no longer edited or selected are let go
// of at the next idle, not observed for the controller's whole life.
TEST(StateReactions, TheInstrumentStatesOfClipsLeftBehindAreLetGoAtIdle)
{
    ControllerRig rig;
    rig.states.text("/Client/Arranger/EditClip", "c1");
    rig.states.text("/Client/Arranger/SelectedClip", "c1");
    qel::refptr<TactilinkScriptedController> controller = rig.make(kKnobsAndDisplay);
    ASSERT_TRUE(controller);
    const char* const left = "/Client/Arranger/Clips/c1/InstrumentId";
    // Nobody publishes the first clip's instrument: only the controller
    // holds that state.
    EXPECT_TRUE(rig.map->hasProperty(left));
    rig.states.editClip("c2", "piano");
    controllers::setText(rig.state("/Client/Arranger/SelectedClip"), "c2");
    EXPECT_EQ(controller->feedback().currentInstrument()->path(), "/Client/Arranger/Clips/c2/InstrumentId");
    EXPECT_EQ(controller->states().get(qel::Tactilink::StateRef::SelectedClipInstrument)->path(),
              "/Client/Arranger/Clips/c2/InstrumentId");
    controller->idle();
    EXPECT_FALSE(rig.map->hasProperty(left)) << "observed no more, and gone";
}

TEST(StateReactions, PadRemappingIsMirroredBothWaysAndABoundSwitchStillSyncsIt)
{
    ControllerRig rig;
    Property* mapping = rig.states.twoState("/Client/GUI/AutomaticDrumPadMapping", true);
    rig.states.channels({}); // the mixer's list: controls are bound once it has a value
    qel::refptr<TactilinkScriptedController> controller =
        rig.make("NoteSubstitution {}\n"
                 "Control { cc: 9; type: Control.Button; controlFunction: Control.AutomaticNoteMappingToggle }\n");
    ASSERT_TRUE(controller && controller->noteSubstitution());
    Scripted::NoteSubstitution* pads = controller->noteSubstitution();
    EXPECT_TRUE(pads->isActive());
    // The switch is also what the button is bound to: the button hears it,
    // and the remapping follows all the same.
    QSignalSpy button(controller->controls().at(0), &Scripted::Control::valueChangedFromApp);
    controllers::setOn(mapping, false);
    EXPECT_FALSE(pads->isActive());
    ASSERT_EQ(button.count(), 1);
    EXPECT_EQ(button.at(0).at(0).toInt(), 0);

    // The personality switches it: the program's switch follows, once.
    pads->setActive(true);
    EXPECT_TRUE(controllers::isOn(mapping));
    EXPECT_TRUE(pads->isActive());
}

TEST(StateReactions, TheSessionIsReadyWhileItIsNotBusy)
{
    ControllerRig rig;
    Property* busy = rig.states.twoState("/Client/Session/Busy", true);
    qel::refptr<TactilinkScriptedController> controller = rig.make(QString());
    ASSERT_TRUE(controller);
    EXPECT_FALSE(controller->isSessionReady());
    controllers::setOn(busy, false);
    EXPECT_TRUE(controller->isSessionReady());
}

/// A controller made before the program publishes anything takes every
/// state of its table all the same (they exist, without values, for the
/// program to fill), and reacts once they get values.
TEST(StateReactions, TheStatesAreTakenInTheirOrderEvenBeforeTheyHaveValues)
{
    ControllerRig rig;
    qel::refptr<TactilinkScriptedController> controller = rig.make(kKnobsAndDisplay);
    ASSERT_TRUE(controller);
    using qel::Tactilink::StateRef;
    std::vector<std::string> taken;
    for (int ref = 0; ref < qel::Tactilink::kStateRefCount; ++ref)
        if (Property* state = controller->states().get(StateRef(ref)))
            taken.push_back(state->path().str());
    const std::string own = controller->path() + "/ResetSoftTakeOver";
    EXPECT_EQ(taken, (std::vector<std::string>{
                         "/Client/TactilinkLockControls", "/Client/TactilinkLockTransport",
                         "/Client/TactilinkLockNavigation", "/Client/Arranger/RecordTrigger", "/Client/Arranger/Record",
                         "/Client/Arranger/StopAll", "/Client/Arranger/PlayCued",
                         "/Client/TactilinkFactory/CurrentTactilinkBankSize",
                         "/Client/TactilinkFactory/CurrentTactilinkBankPosition", "/Client/Arranger/EditClip",
                         "/Client/Arranger/SelectedClip", "/Client/Instruments/Preview/InstrumentXml",
                         "/Client/TactilinkFactory/KnobParameters", "/Client/TactilinkFactory/ReverbParameters",
                         "/Client/TactilinkFactory/AutomaticDrumPadMappingSupported",
                         "/Client/GUI/AutomaticDrumPadMapping", "/Client/GUI/ViewSpace",
                         "/Client/MIDIProcessor/Processor", "/Client/GUI/Scripted/SoundComponent",
                         "/Client/MIDIProcessor/On", "/Client/Session/Busy", "/Client/Mixer/Channels",
                         "/Client/BlockMidiNotesPitchModulation", "/Client/Conductor/Tempo", own}));
    // Neither clip is known yet; the first edited clip brings its instrument.
    EXPECT_EQ(controller->feedback().currentInstrument(), nullptr);
    rig.states.text("/Client/Instruments/piano/DisplayName", "Grand Piano");
    rig.states.editClip("c1", "piano");
    EXPECT_EQ(controller->display()->currentInstrumentName(), "Grand Piano");
}

} // namespace statereactionstest
