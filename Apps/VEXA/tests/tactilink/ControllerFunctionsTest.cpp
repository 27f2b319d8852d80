// The controller functions over a state tree set up as the program's
// mixer, arranger, instruments and the factory's lists would leave it:
// the bank window, the paths each function names, the table a controller
// builds and which function a control or group asks for.
#include "StateBuilder.h"
#include "TactilinkRig.h"

#include "controller/Tactilink/FunctionTable.h"
#include "controller/Tactilink/KnobFunctions.h"
#include "controller/Tactilink/MixerFunctions.h"

#include <gtest/gtest.h>

using namespace tactilinkTest;

namespace controllerfunctionstest {

using Paths = qelMidiControllerFunction::Paths;
using qel::Tactilink::ViewArea;

// Builds the entry expected in namePaths() when a control's name is fixed text and not the path of
// a state: the marker in front, then the words. A bare path in the same list has no marker, which
// is how the two kinds are told apart in the expectations below.
std::string named(const char* name)
{
    return std::string(qelMidiControllerFunction::StaticTextMarker) + name;
}

// Snapping rounds towards minus infinity, not towards zero: with size 8, position 13 gives 8, and
// -1 gives -8, where plain integer division would give 0. A size of 0 or less has no multiples to
// snap to, so every position becomes 0.
TEST(BankWindow, APositionSnapsDownToAMultipleOfTheBankSize)
{
    struct Row
    {
        int32_t size;
        int32_t position;
        int32_t expected;
    };
    for (const Row& row : {Row{8, 0, 0}, Row{8, 7, 0}, Row{8, 8, 8}, Row{8, 13, 8}, Row{8, 16, 16}, Row{8, -1, -8},
                           Row{1, 5, 5}, Row{0, 5, 0}, Row{0, 0, 0}, Row{-3, 7, 0}}) {
        // A new window for each row, so no position is left over from the row before.
        qelBankingAspect window(row.size);
        window.setBankPosition(row.position);
        EXPECT_EQ(window.bankPosition(), row.expected) << "size " << row.size << ", position " << row.position;
    }
}

// What the group binder writes back as the shared position: the snapped
// one, only when snapping moved it; an empty window never drags the other
// controllers back to 0 (and divides by nothing).
TEST(BankWindow, FollowingTheSharedPositionAsksForAWriteBackOnlyWhenSnappingMovedIt)
{
    // With size 4 the shared 5 snaps to 4, which differs from what was shared, so the answer is
    // true. 8 is a multiple already: the window moves there and nothing needs writing back.
    qelBankingAspect four(4);
    EXPECT_TRUE(four.followSharedPosition(5));
    EXPECT_EQ(four.bankPosition(), 4);
    EXPECT_FALSE(four.followSharedPosition(8));
    EXPECT_EQ(four.bankPosition(), 8);
    EXPECT_FALSE(four.followSharedPosition(8)) << "the same position: nothing to do";

    // The position held, 0, differs from the shared 5 here too, yet the answer is false: a size of
    // 0 or less has to be ruled out before the two are compared.
    qelBankingAspect empty(0);
    EXPECT_FALSE(empty.followSharedPosition(5));
    EXPECT_EQ(empty.bankPosition(), 0);
    qelBankingAspect negative(-2);
    EXPECT_FALSE(negative.followSharedPosition(3));
    EXPECT_EQ(negative.bankPosition(), 0);
}

// Three instrument channels in braces, with Preview between the first two so that a test sees
// whether it was taken out, and Out1 last as a channel without an instrument. Each test gets a
// fixture of its own, so lists changed in one do not reach the next. The functions get a plain
// pointer to the map; as locals of the test body they go before the fixture that holds it.
struct Mixer : ::testing::Test
{
    Mixer() { states.channels({"{A}", "Preview", "{B}", "{C}", "Out1"}); }
    StateBuilder states;
};

TEST_F(Mixer, TheWindowPagesOverInstrumentChannelsWithPreviewTakenOut)
{
    // Without Preview the channels are {A}, {B}, {C}, Out1. A window of 2 shows {A} and {B} at
    // position 0, {C} and Out1 at position 2, and nothing at position 4. The name is read from the
    // instrument, whose id here is "inst" followed by the channel's id, braces included.
    qelMixerChannelVolumeFunction volume(states.map.get(), 2);
    EXPECT_EQ(volume.propertyPaths(), (Paths{"/Client/Mixer/{A}/Volume", "/Client/Mixer/{B}/Volume"}));
    EXPECT_EQ(volume.namePaths(),
              (Paths{"/Client/Instruments/inst{A}/DisplayName", "/Client/Instruments/inst{B}/DisplayName"}));
    EXPECT_TRUE(volume.textPaths().empty());
    volume.setBankPosition(2);
    EXPECT_EQ(volume.propertyPaths(), Paths{"/Client/Mixer/{C}/Volume"}) << "Out1 takes its place, gives nothing";
    EXPECT_EQ(volume.namePaths(), Paths{"/Client/Instruments/inst{C}/DisplayName"});
    volume.setBankPosition(4);
    EXPECT_TRUE(volume.propertyPaths().empty()) << "beyond the channels";
    EXPECT_TRUE(volume.namePaths().empty());
}

TEST_F(Mixer, EachWindowFunctionDrivesItsOwnChannelState)
{
    StateBuilder& s = states;
    // The window of 8 is wider than the three instrument channels, and the lists are not filled up
    // to 8: they end with the last channel that gives a path.
    const std::vector<std::pair<qel::refptr<qelMixerChannelControlBaseFunction>, std::string>> functions{
        {new qelMixerChannelVolumeFunction(s.map.get(), 8), "Volume"},
        {new qelMixerChannelPanFunction(s.map.get(), 8), "Pan"},
        {new qelMixerChannelGUIOpenFunction(s.map.get(), 8), "GUIOpen"},
        {new qelMixerChannelMuteFunction(s.map.get(), 8), "Mute"},
        {new qelMixerChannelSoloFunction(s.map.get(), 8), "Solo"},
    };
    for (const auto& [function, state] : functions)
        EXPECT_EQ(function->propertyPaths(),
                  (Paths{"/Client/Mixer/{A}/" + state, "/Client/Mixer/{B}/" + state, "/Client/Mixer/{C}/" + state}));
}

// The window is cut first and channels without braces are dropped afterwards. Places 0 and 1 hold
// Out1 and {A}; Out1 falls out and {A} becomes entry 0. An entry's index is therefore the
// control's number, not the channel's place in the window, and {B} at place 2 is not fetched to
// fill the gap.
TEST_F(Mixer, AChannelWithoutBracesInTheWindowLetsTheNextMoveUp)
{
    states.list("/Client/Mixer/Channels", {"Out1", "{A}", "{B}"});
    qelMixerChannelMuteFunction mute(states.map.get(), 2);
    EXPECT_EQ(mute.propertyPaths(), Paths{"/Client/Mixer/{A}/Mute"}) << "control 0 drives {A}; {B} is outside";
}

TEST_F(Mixer, NoChannelsGiveEmptyLists)
{
    // Made while the fixture's five channels are still published. The list is read again at every
    // call, so the changes below show without making the function anew.
    qelMixerChannelPanFunction pan(states.map.get(), 4);
    states.list("/Client/Mixer/Channels", {});
    EXPECT_TRUE(pan.propertyPaths().empty());
    states.list("/Client/Mixer/Channels", {"Preview"});
    EXPECT_TRUE(pan.propertyPaths().empty());
    EXPECT_TRUE(pan.namePaths().empty());
    StateBuilder bare;
    qelMixerChannelPanFunction unpublished(bare.map.get(), 4);
    EXPECT_TRUE(unpublished.propertyPaths().empty()) << "a channel list without a value";
    qelMixerChannelPanFunction emptyWindow(states.map.get(), 0);
    // Two channels are published again, so that only the bank size can be the reason for the empty
    // result.
    states.channels({"{A}", "{B}"});
    EXPECT_TRUE(emptyWindow.propertyPaths().empty()) << "a bank size of 0";
}

// These functions have one control and answer with one entry even when there is nothing to drive:
// an empty string, not an empty list. The channel is found through the instrument of the edited
// clip, unless the preview has an instrument, which then goes first.
TEST_F(Mixer, TheSelectedChannelFollowsTheEditedClipOrThePreview)
{
    states.channels({"{A}", "Preview", "{B}"});
    states.text("/Client/Mixer/Preview/Instrument1", "Preview");
    qelCurrentInstrumentVolumeFunction volume(states.map.get());
    qelSelectedMixerChannelMuteFunction mute(states.map.get());
    EXPECT_EQ(volume.bankSize(), 1);

    EXPECT_EQ(volume.propertyPaths(), Paths{""}) << "no edit clip";
    EXPECT_EQ(volume.namePaths(), Paths{""});

    // The name comes straight from the clip's instrument, while the property path needs a mixer
    // channel that carries it. An instrument without a channel thus has a name but no path.
    states.editClip("c1", "instUnplaced");
    EXPECT_EQ(volume.propertyPaths(), Paths{""}) << "an instrument on no channel";
    EXPECT_EQ(volume.namePaths(), Paths{"/Client/Instruments/instUnplaced/DisplayName"});

    states.editClip("c1", "inst{B}");
    EXPECT_EQ(volume.propertyPaths(), Paths{"/Client/Mixer/{B}/Volume"});
    EXPECT_EQ(mute.propertyPaths(), Paths{"/Client/Mixer/{B}/Mute"});
    EXPECT_EQ(volume.namePaths(), Paths{"/Client/Instruments/inst{B}/DisplayName"});

    // Only the property path moves to the preview. The name stays with the edited clip, so the two
    // lists may speak of different instruments while a preview is loaded.
    states.text("/Client/Instruments/Preview/InstrumentXml", "<instrument/>");
    EXPECT_EQ(volume.propertyPaths(), Paths{"/Client/Mixer/Preview/Volume"}) << "the preview plays";
    EXPECT_EQ(volume.namePaths(), Paths{"/Client/Instruments/inst{B}/DisplayName"}) << "named by the edited clip";
    EXPECT_TRUE(volume.textPaths().empty());
}

TEST_F(Mixer, MasterSelectedClipAndNoteMappingNameOnePathEach)
{
    qelMasterVolumeFunction master(states.map.get());
    qelSelectedClipPlayCuedFunction cued(states.map.get());
    qelAutomaticNoteMappingFunction mapping(states.map.get());
    EXPECT_EQ(master.propertyPaths(), Paths{"/Client/Mixer/Master/Volume"});
    EXPECT_EQ(mapping.propertyPaths(), Paths{"/Client/GUI/AutomaticDrumPadMapping"});
    // A state without a value and one holding an empty text differ: the first gives an empty
    // entry, the second goes into the path as it is and leaves two slashes in a row.
    EXPECT_EQ(cued.propertyPaths(), Paths{""}) << "no selected clip known";
    states.text("/Client/Arranger/SelectedClip", "");
    EXPECT_EQ(cued.propertyPaths(), Paths{"/Client/Arranger/Clips//PlayCued"}) << "names no clip";
    states.text("/Client/Arranger/SelectedClip", "c7");
    EXPECT_EQ(cued.propertyPaths(), Paths{"/Client/Arranger/Clips/c7/PlayCued"});
    // The list's type is spelled out because the three functions are of different classes, and a
    // bare braced list of their addresses has no common type to deduce.
    for (const qelMidiControllerFunction* function :
         std::initializer_list<const qelMidiControllerFunction*>{&master, &cued, &mapping}) {
        EXPECT_TRUE(function->namePaths().empty());
        EXPECT_TRUE(function->textPaths().empty());
    }
}

TEST(KnobFunctions, TheInstrumentsSixKnobsFollowTheEditedOrPreviewedInstrument)
{
    StateBuilder states;
    // A bank size of 8 does not stretch the lists: an instrument has six knobs, Param0 to Param5.
    // Without an instrument the lists are empty, unlike the selected channel's functions, which
    // keep one empty entry.
    qelSmartKnobsFunction knobs(states.map.get(), 8);
    EXPECT_TRUE(knobs.propertyPaths().empty()) << "no clip edited, nothing previewed";
    EXPECT_TRUE(knobs.namePaths().empty());
    EXPECT_TRUE(knobs.textPaths().empty());

    states.editClip("c1", "");
    EXPECT_EQ(knobs.currentInstrumentPath(), "/Client/Instruments/") << "an empty instrument id";

    states.editClip("c1", "{piano}");
    const Paths values = knobs.propertyPaths();
    // Stops the test here on a wrong count, since front() and back() below must not be called on
    // an empty list.
    ASSERT_EQ(values.size(), 6u);
    EXPECT_EQ(values.front(), "/Client/Instruments/{piano}/DSP/Param0");
    EXPECT_EQ(values.back(), "/Client/Instruments/{piano}/DSP/Param5");
    EXPECT_EQ(knobs.namePaths()[2], "/Client/Instruments/{piano}/DSP/ParamName2");
    EXPECT_EQ(knobs.textPaths()[3], "/Client/Instruments/{piano}/DSP/ParamText3");

    // The preview replaces the edited instrument in the whole path, although the clip c1 is still
    // being edited.
    states.text("/Client/Instruments/Preview/InstrumentXml", "<instrument/>");
    EXPECT_EQ(knobs.propertyPaths()[0], "/Client/Instruments/Preview/DSP/Param0");
}

TEST(KnobFunctions, ProcessorKnobsAreFixedAndTheArpeggiatorStartsAtTheSecondPlace)
{
    StateBuilder states;
    // Nothing was published in the state tree, and the paths are there all the same: they are
    // constants and depend on no clip or list. Each has four entries whatever the bank size. The
    // labels are not always the state's own name: Humanize reads "Feel" and Transpose reads
    // "Octave".
    qelCompKnobsFunction chord(states.map.get(), 8);
    qelPhraseKnobsFunction phrase(states.map.get(), 8);
    qelArpKnobsFunction arp(states.map.get(), 8);
    EXPECT_EQ(chord.propertyPaths(),
              (Paths{"/Client/MIDIProcessor/Chord/Humanize", "/Client/MIDIProcessor/Chord/Speed",
                     "/Client/MIDIProcessor/Chord/Voicing", "/Client/MIDIProcessor/Chord/Transpose"}));
    EXPECT_EQ(chord.namePaths(), (Paths{named("Feel"), named("Speed"), named("Spread"), named("Octave")}));
    EXPECT_EQ(phrase.propertyPaths(),
              (Paths{"/Client/MIDIProcessor/Player/Humanize", "/Client/MIDIProcessor/Player/Speed",
                     "/Client/MIDIProcessor/Player/Intensity", "/Client/MIDIProcessor/Player/VelocityResponse"}));
    EXPECT_EQ(phrase.namePaths(), (Paths{named("Feel"), named("Speed"), named("Intensity"), named("Velocity")}));
    // The empty first entry holds a place, so that Rate falls to the second control. The name list
    // needs the same empty entry, because paths and names belong together by index; dropping it
    // from one list would label each knob with its neighbour's name.
    EXPECT_EQ(arp.propertyPaths(), (Paths{"", "/Client/MIDIProcessor/Arp/Rate", "/Client/MIDIProcessor/Arp/Mode",
                                          "/Client/MIDIProcessor/Arp/Octaves"}));
    EXPECT_EQ(arp.namePaths(), (Paths{"", named("Speed"), named("Type"), named("Octave")}))
        << "the empty first place has no name either";
    for (const qelMidiControllerFunction* function :
         std::initializer_list<const qelMidiControllerFunction*>{&chord, &phrase, &arp})
        EXPECT_TRUE(function->textPaths().empty());
}

TEST(KnobFunctions, EffectKnobsComeFromTheFactorysListsNamedByTheirLastPart)
{
    StateBuilder states;
    qelFxKnobsFunction fx(states.map.get(), 8);
    qelReverbKnobsFunction reverb(states.map.get(), 8);
    qelFxReverbKnobsFunction both(states.map.get(), 8);
    EXPECT_TRUE(fx.propertyPaths().empty()) << "lists without a value";
    EXPECT_TRUE(both.propertyPaths().empty());
    EXPECT_TRUE(both.namePaths().empty());

    // The three entries cover a full path, a short one and one without a slash. The label is what
    // follows the last slash, so "/x/Feedback" becomes "Feedback".
    states.list("/Client/TactilinkFactory/KnobParameters", {"/Client/Instruments/{e}/DSP/Time", "/x/Feedback", "Mix"});
    states.list("/Client/TactilinkFactory/ReverbParameters", {"/Client/Instruments/{r}/DSP/Size"});
    EXPECT_EQ(fx.propertyPaths(), (Paths{"/Client/Instruments/{e}/DSP/Time", "/x/Feedback", "Mix"}));
    EXPECT_EQ(fx.namePaths(), (Paths{named("Time"), named("Feedback"), named("Mix")})) << "no \"/\": the whole entry";
    EXPECT_EQ(reverb.propertyPaths(), Paths{"/Client/Instruments/{r}/DSP/Size"});
    EXPECT_EQ(reverb.namePaths(), Paths{named("Reverb 0")}) << "counted from 0";

    // Three knobs and one reverb: places 0, 1 and 4 filled, the reverb
    // places 3 and 7 stay empty with fewer than two reverb entries.
    const std::string dash = named("   -    ");
    // The third knob, Mix, goes to place 4 and not to 2. The single reverb entry is not shown at
    // all, not even at place 3. An empty place still gets a label, the padded dash, so both lists
    // keep eight entries.
    EXPECT_EQ(both.propertyPaths(), (Paths{"/Client/Instruments/{e}/DSP/Time", "/x/Feedback", "", "", "Mix", "", "", ""}));
    EXPECT_EQ(both.namePaths(), (Paths{named("Time"), named("Feedback"), dash, dash, named("Mix"), dash, dash, dash}));

    // A second reverb entry is what fills places 3 and 7. The combined function counts its labels
    // from 1, the reverb function from 0, so "/r/Size" is "Reverb 1" in one and "Reverb 0" in the
    // other.
    states.list("/Client/TactilinkFactory/ReverbParameters", {"/r/Size", "/r/Decay"});
    EXPECT_EQ(reverb.namePaths(), (Paths{named("Reverb 0"), named("Reverb 1")}));
    const Paths places = both.propertyPaths();
    EXPECT_EQ(places[3], "/r/Size");
    EXPECT_EQ(places[7], "/r/Decay");
    EXPECT_EQ(both.namePaths()[3], named("Reverb 1"));
    EXPECT_EQ(both.namePaths()[7], named("Reverb 2"));
    EXPECT_TRUE(both.textPaths().empty());
}

TEST(FunctionTable, TwentyFunctionsWithThePersonalitysBankSizeForTheWindowedOnes)
{
    StateBuilder states;
    const qel::Tactilink::FunctionTable table = qel::Tactilink::buildFunctionTable(states.map.get(), 4);
    // These page over several controls and take the size passed in, 4. The names in the next list
    // serve one control and stay at 1 whatever size is passed. Twelve and eight make up the twenty
    // entries, so a function added to the table must be added to one of these lists and to the
    // count.
    const std::vector<std::string> windowed{"Open", "Mute", "Solo", "Chord", "Phrase", "Arp", "InstrumentParameters",
                                            "MixerChannelVolume", "MixerChannelPan", "FX", "Reverb", "FXReverb"};
    const std::vector<std::string> single{"MasterVolume",
                                          "SelectedClipPlayCued",
                                          "AutomaticNoteMapping",
                                          "SelectedMixerChannelVolume",
                                          "SelectedMixerChannelPan",
                                          "SelectedMixerChannelUIOpen",
                                          "SelectedMixerChannelMute",
                                          "SelectedMixerChannelSolo"};
    EXPECT_EQ(table.size(), 20u);
    for (const std::string& name : windowed)
        EXPECT_EQ(table.at(name)->bankSize(), 4) << name;
    for (const std::string& name : single)
        EXPECT_EQ(table.at(name)->bankSize(), 1) << name;
    // The bank size cannot tell one function from another, so the class is checked for some names,
    // among them the two that open an instrument's window: "Open" for the bank,
    // "SelectedMixerChannelUIOpen" for the selected channel.
    EXPECT_TRUE(dynamic_cast<qelMixerChannelGUIOpenFunction*>(table.at("Open").get()));
    EXPECT_TRUE(dynamic_cast<qelSelectedMixerChannelUIOpenFunction*>(table.at("SelectedMixerChannelUIOpen").get()));
    EXPECT_TRUE(dynamic_cast<qelFxReverbKnobsFunction*>(table.at("FXReverb").get()));
    EXPECT_TRUE(dynamic_cast<qelCompKnobsFunction*>(table.at("Chord").get()));
}

TEST(FunctionTable, ControlsAndGroupsAskForTheirFunctionByEnumAndSmartKnobsByViewArea)
{
    using qel::Tactilink::functionNameForControl;
    using qel::Tactilink::functionNameForGroup;
    // The index is the number of the enum value, so the order matters: 0 asks for no function, 1
    // to 8 name one each, and 9 lies past the end. Reordering the enum without the lookup would
    // hand controls the wrong function.
    const std::vector<const char*> controls{nullptr,
                                            "MasterVolume",
                                            "SelectedMixerChannelVolume",
                                            "SelectedMixerChannelPan",
                                            "SelectedMixerChannelUIOpen",
                                            "SelectedMixerChannelMute",
                                            "SelectedMixerChannelSolo",
                                            "SelectedClipPlayCued",
                                            "AutomaticNoteMapping",
                                            nullptr};
    for (size_t value = 0; value < controls.size(); ++value) {
        // A null name is compared as "none", because a std::string must not be built from a null
        // pointer.
        const char* name = functionNameForControl(int(value));
        EXPECT_EQ(name ? std::string(name) : "none", controls[value] ? controls[value] : "none") << value;
    }
    EXPECT_EQ(functionNameForControl(-1), nullptr);
    // Groups, unlike controls, have no value for "no function" at the start: 0 is already
    // InstrumentParameters.
    const std::vector<const char*> groups{"InstrumentParameters", "FX", "Reverb", "FXReverb", "Open",
                                          "MixerChannelVolume", "MixerChannelPan", "Mute", "Solo", "Arp", "Chord",
                                          "Phrase"};
    for (size_t value = 0; value < groups.size(); ++value)
        EXPECT_STREQ(functionNameForGroup(int(value), ViewArea::OnScreenKeyboard), groups[value]) << value;
    EXPECT_EQ(functionNameForGroup(13, ViewArea::Default), nullptr);
    // The same group value gives a different function for each part of the program in view; the
    // default area and the on-screen keyboard share the instrument's knobs.
    const std::vector<std::pair<ViewArea, const char*>> smart{
        {ViewArea::Default, "InstrumentParameters"}, {ViewArea::OnScreenKeyboard, "InstrumentParameters"},
        {ViewArea::Effects, "FXReverb"},             {ViewArea::ChordPlayer, "Chord"},
        {ViewArea::Arpeggiator, "Arp"},              {ViewArea::PhrasePlayer, "Phrase"}};
    for (const auto& [area, name] : smart)
        EXPECT_STREQ(functionNameForGroup(Scripted::ControlGroup::SmartKnobs, area), name) << int(area);
}

// A controller builds its table from its personality's bank size once, and
// hands its controls and groups their functions.
TEST(FunctionTable, AControllerHandsItsControlsAndGroupsTheirFunctions)
{
    FactoryRig rig;
    // The personality has to be written before load() reads it, and its pattern "Knobs.*" has to
    // fit the device's name "Knobs 8" made below. The control "custom" names no function on
    // purpose.
    rig.write("Knobs/knobs.qml",
              personality("Knobs.*", "bankSize: 4\n"
                                     "ControlGroup { objectName: \"smart\"; cc: [20, 21]; groupFunction: ControlGroup.SmartKnobs }\n"
                                     "ControlGroup { objectName: \"faders\"; cc: [30, 31]; groupFunction: ControlGroup.MixerChannelVolume }\n"
                                     "Control { objectName: \"master\"; cc: 7; controlFunction: Control.MasterVolume }\n"
                                     "Control { objectName: \"custom\"; cc: 8 }\n"));
    rig.load();
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Knobs 8", "Knobs 8", {"Knobs In"}, {});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(device.get());
    ASSERT_TRUE(controller);
    const qel::Tactilink::FunctionTable& table = controller->functionTable();
    ASSERT_EQ(table.size(), 20u);
    EXPECT_EQ(table.at("MixerChannelVolume")->bankSize(), 4);
    // Changing the personality's bank size later does not reach the functions already built, which
    // keep 4.
    controller->root()->setBankSize(8);
    EXPECT_EQ(table.at("MixerChannelVolume")->bankSize(), 4) << "taken once, when built";

    auto* smart = controller->root()->findChild<Scripted::ControlGroup*>("smart");
    auto* faders = controller->root()->findChild<Scripted::ControlGroup*>("faders");
    auto* master = controller->root()->findChild<Scripted::Control*>("master");
    auto* custom = controller->root()->findChild<Scripted::Control*>("custom");
    // Addresses are compared, not just names: the controller hands out the table's own objects and
    // makes no new ones, so a bank position set on one is seen by whoever else gets it from the
    // table.
    EXPECT_EQ(controller->functionForGroup(faders), table.at("MixerChannelVolume").get());
    EXPECT_EQ(controller->functionForControl(master), table.at("MasterVolume").get());
    EXPECT_EQ(controller->functionForControl(custom), nullptr);
    EXPECT_EQ(controller->functionForControl(nullptr), nullptr);
    EXPECT_EQ(controller->functionForGroup(nullptr), nullptr);
    EXPECT_EQ(controller->functionForGroup(smart), table.at("InstrumentParameters").get()) << "keyboard area at first";
    // The area is looked at on every call, so the same group now gets another function, FXReverb
    // instead of InstrumentParameters. Code that keeps the earlier pointer would go on driving the
    // old knobs and must ask again after a change of area.
    controller->gating().setViewArea(ViewArea::Effects);
    EXPECT_EQ(controller->functionForGroup(smart), table.at("FXReverb").get());
}

} // namespace controllerfunctionstest
