// Keyboard shortcuts: the group stack over the watched states, what each
// handler kind does to each kind of target, and the enabled state of the
// actions through resets. (The controller on the main window, as QML sees
// it, is tested with the window.)

#include "controller/ShortcutController.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/StateTypes.h"
#include "StateMap/TranslatorFactory.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QKeySequence>
#include <QSignalSpy>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Group = ShortcutController::ShortcutGroup;
using Groups = std::vector<Group>;

// Kept apart from the switches because the constructor makes these with the integer translator,
// and write() then picks its setter by the state's type.
const char* const kIntegerStates[] = {"/Client/GUI/ViewSpace", "/Client/SessionFileManager/Busy"};
const char* const kSwitchStates[] = {
    "/Client/Arranger/Record",         "/Client/Session/Busy",
    "/Client/BounceController/IsBouncing", "/Client/GUI/ShowHomeDialog",
    "/Client/GUI/ShowAboutDialog",     "/Client/GUI/TopAreaMaskEnabled",
    "/Client/GUI/ShowModalApplicationOverlay", "/Client/GUI/ShowSoundCloudLoginDialog",
    "/Client/Arranger/IsClipDragging", "/Client/GUI/SensetiveMouseOperation",
};

// A state map holding the states the tests write, with a controller built on it only when a test
// asks for one. Each case takes a fresh rig, so no group or value carries over.
struct ShortcutRig
{
    // Makes each state before any controller exists. The switches start off and the integers at 0,
    // so a controller built on an untouched rig has just the default group on its stack.
    ShortcutRig()
        : factory(new TranslatorFactory), map(new StateMap(factory.get())),
          client(std::make_unique<StateNode>(nullptr, "Client", map.get(), false))
    {
        for (const char* path : kSwitchStates)
            held.push_back(map->createProperty(path, TwoStateTranslator::createInitialState(false, false, "", ""), true));
        // The range is 0 to 10, so a value a case writes here must lie within it to arrive as
        // written.
        for (const char* path : kIntegerStates)
            held.push_back(map->createProperty(path, IntegerTranslator::createInitialState(0, 0, 10), true));
    }
    // Separate from the constructor so that a test can write a state first and see what the
    // controller makes of a condition that already holds.
    void makeController()
    {
        controller = new ShortcutController(client.get(), QStringLiteral("ShortcutController"), map.get());
    }
    /// A two-state written on or off, an integer written as it is.
    void write(const char* path, int value)
    {
        // The temporary reference is gone after this statement; the raw pointer stays good because
        // `held` keeps the property. The path must be one from the two lists above, as the result
        // is used unchecked.
        Property* property = map->getProperty(path).get();
        if (property->state().type() == StateType::Integer)
            controllers::setInteger(property, value);
        else
            controllers::setOn(property, value != 0);
    }

    // The order of the members matters: the map is built from the factory and the client node from
    // the map, and they are released in the reverse order.
    qel::refptr<TranslatorFactory> factory;
    qel::refptr<StateMap> map;
    std::unique_ptr<StateNode> client;
    /// A state nobody holds leaves the map.
    std::vector<qel::refptr<Property>> held;
    // Declared last, so the rig lets go of its controller before the properties, the client node
    // and the map the controller was given.
    qel::refptr<ShortcutController> controller;
};

struct Write
{
    const char* path;
    int value;
};

// One row: the writes are made in order on a fresh rig, and `stack` is what must be left, bottom
// first, the current group last.
struct StackCase
{
    const char* name;
    std::vector<Write> writes;
    Groups stack;
};

// Compares the whole stack and not only its top. With record on, bounce on, record off, the top is
// the bouncing group either way; only the full stack shows that the recording group was taken out
// from beneath it.
TEST(Shortcuts, TheGroupStackFollowsTheWatchedStates)
{
    using SC = ShortcutController;
    // Conditions are tracked one by one, even where they share a group. In the busy row, 2 and
    // then 3 count as one condition; when that count returns to 0 the session's own busy state is
    // still on, so one SessionHandlingGroup remains.
    const StackCase cases[] = {
        {"overlay over recording, then gone",
         {{"/Client/Arranger/Record", 1}, {"/Client/GUI/ShowModalApplicationOverlay", 1},
          {"/Client/GUI/ShowModalApplicationOverlay", 0}},
         {SC::DefaultGroup, SC::RecordingGroup}},
        // Recording ends while a bounce runs: the bounce's group stays current.
        {"record on, bounce on, record off",
         {{"/Client/Arranger/Record", 1}, {"/Client/BounceController/IsBouncing", 1}, {"/Client/Arranger/Record", 0}},
         {SC::DefaultGroup, SC::BouncingGroup}},
        {"... and bounce off",
         {{"/Client/Arranger/Record", 1}, {"/Client/BounceController/IsBouncing", 1}, {"/Client/Arranger/Record", 0},
          {"/Client/BounceController/IsBouncing", 0}},
         {SC::DefaultGroup}},
        {"the same value twice pushes once",
         {{"/Client/Arranger/Record", 1}, {"/Client/Arranger/Record", 1}},
         {SC::DefaultGroup, SC::RecordingGroup}},
        {"an ending that never began pops nothing", {{"/Client/GUI/ShowAboutDialog", 0}}, {SC::DefaultGroup}},
        {"the top-area mask outside the sharing view",
         {{"/Client/GUI/ViewSpace", 3}, {"/Client/GUI/TopAreaMaskEnabled", 1}},
         {SC::DefaultGroup}},
        {"the top-area mask in the sharing view",
         {{"/Client/GUI/ViewSpace", 4}, {"/Client/GUI/TopAreaMaskEnabled", 1}},
         {SC::DefaultGroup, SC::SharingGroup}},
        {"the login dialog and the overlay stack twice",
         {{"/Client/GUI/ShowModalApplicationOverlay", 1}, {"/Client/GUI/ShowSoundCloudLoginDialog", 1}},
         {SC::DefaultGroup, SC::ModalOverlayGroup, SC::ModalOverlayGroup}},
        {"the file manager's busy count",
         {{"/Client/SessionFileManager/Busy", 2}, {"/Client/SessionFileManager/Busy", 3},
          {"/Client/Session/Busy", 1}, {"/Client/SessionFileManager/Busy", 0}},
         {SC::DefaultGroup, SC::SessionHandlingGroup}},
        {"dialogs, dragging and the sensitive mouse",
         {{"/Client/GUI/ShowHomeDialog", 1}, {"/Client/GUI/ShowAboutDialog", 1}, {"/Client/Arranger/IsClipDragging", 1},
          {"/Client/GUI/SensetiveMouseOperation", 1}, {"/Client/GUI/ShowAboutDialog", 0}},
         {SC::DefaultGroup, SC::HomeDialogGroup, SC::AllowedOnClipDragging, SC::SensetiveMouseOperation}},
    };
    for (const StackCase& c : cases) {
        SCOPED_TRACE(c.name);
        ShortcutRig rig;
        rig.makeController();
        // Attached after the controller is built, so it records only the changes the row's writes
        // cause.
        QSignalSpy changes(rig.controller.get(), &ShortcutController::currentShortcutGroupChanged);
        for (const Write& w : c.writes)
            rig.write(w.path, w.value);
        EXPECT_EQ(rig.controller->groupStack(), c.stack);
        // Some rows push nothing and may emit no signal, and last() needs a non-empty list. Every
        // expected stack starts with the default group, so back() is always valid.
        if (!changes.isEmpty())
            EXPECT_EQ(changes.last().at(0).value<Group>(), c.stack.back());
    }
}

// The write comes before the controller, so no change notice can reach it: it has to read the
// state while being built. Turning the state off afterwards must remove that first group just as
// it would one pushed later.
TEST(Shortcuts, AConditionAlreadyTruePushesItsGroupWhenTheControllerIsBuilt)
{
    ShortcutRig rig;
    rig.write("/Client/Arranger/Record", 1);
    rig.makeController();
    EXPECT_EQ(rig.controller->currentGroup(), ShortcutController::RecordingGroup);
    rig.write("/Client/Arranger/Record", 0);
    EXPECT_EQ(rig.controller->groupStack(), Groups{ShortcutController::DefaultGroup});
}

enum class Kind { Toggle, SetInt, SetBool, SetString };
enum class Target { Switch, Trigger, Integer, Text };

// One row: a target of one type starts at `before`, an action of one kind is triggered on it, and
// `after` must be its value. Values are text in the form valueOf() gives.
struct HandlerCase
{
    Kind kind;
    Target target;
    std::string before;
    std::string after;
    /// A MIDI-learn path pending when triggered, and what is left of it.
    std::string learnBefore;
    std::string learnAfter;
};

// Turns a state of any type used here into text, so that one table can hold them all. Another type
// gives "?", which matches no row.
std::string valueOf(Property* property)
{
    switch (property->state().type()) {
    case StateType::TwoState:
    case StateType::ActionTrigger: return controllers::isOn(property) ? "on" : "off";
    case StateType::Integer: return std::to_string(controllers::integer(property));
    case StateType::String: return controllers::text(property).toStdString();
    default: return "?";
    }
}

// Handlers meeting a type they don't serve must leave the value alone: a toggle on the integer 5
// leaves 5. The rows with a pending MIDI-learn path show that a toggle empties it while setting a
// string leaves it.
TEST(Shortcuts, EachHandlerActsOnlyOnItsOwnKindOfTarget)
{
    const HandlerCase cases[] = {
        {Kind::Toggle, Target::Switch, "on", "off", "", ""},
        {Kind::Toggle, Target::Trigger, "off", "on", "", ""},
        {Kind::Toggle, Target::Integer, "5", "5", "", ""},
        {Kind::Toggle, Target::Text, "a", "a", "", ""},
        {Kind::Toggle, Target::Switch, "off", "on", "/Client/Mixer/Volume", ""},
        {Kind::SetInt, Target::Integer, "5", "10", "", ""}, // 50 clamped to the maximum
        {Kind::SetInt, Target::Switch, "off", "off", "", ""},
        {Kind::SetBool, Target::Switch, "off", "on", "", ""},
        {Kind::SetBool, Target::Integer, "5", "5", "", ""},
        {Kind::SetBool, Target::Trigger, "off", "off", "", ""},
        {Kind::SetString, Target::Text, "a", "x", "/Client/Mixer/Volume", "/Client/Mixer/Volume"},
        {Kind::SetString, Target::Integer, "5", "5", "", ""},
    };
    for (const HandlerCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << ", target " << int(c.target));
        ShortcutRig rig;
        rig.makeController();
        const qel::refptr<Property> learn = rig.map->createProperty(
            "/Client/MidiLearn/MidiLearnPropertyPath", StringTranslator::createInitialState(c.learnBefore, false), true);
        const std::string path = "/Client/Test/Target";
        State initial;
        switch (c.target) {
        case Target::Switch: initial = TwoStateTranslator::createInitialState(c.before == "on", false, "", ""); break;
        // A trigger starts off whatever the row says, so its rows must give "off" as `before`, or
        // the check below stops the test.
        case Target::Trigger: initial = ActionTriggerTranslator::createInitialState(false, false, "", ""); break;
        case Target::Integer: initial = IntegerTranslator::createInitialState(std::stoi(c.before), 0, 10); break;
        case Target::Text: initial = StringTranslator::createInitialState(c.before, false); break;
        }
        const qel::refptr<Property> held = rig.map->createProperty(path, initial, true);
        Property* target = held.get();
        // Many rows expect no change, so a wrong starting value would make their result
        // meaningless.
        ASSERT_EQ(valueOf(target), c.before);

        // A QWidget needs a running QApplication, which the test program has to provide.
        QWidget window;
        QAction* action = nullptr;
        const ShortcutController::GroupSet groups;
        // The arguments are the same for every row: 50, true and "x". The row's `after` is what
        // the target makes of them.
        switch (c.kind) {
        case Kind::Toggle: action = rig.controller->addAction("t", QKeySequence("T"), &window, target, groups, false); break;
        case Kind::SetInt:
            action = rig.controller->addSetIntAction("t", QKeySequence("T"), &window, target, 50, groups, false);
            break;
        case Kind::SetBool:
            action = rig.controller->addSetBoolAction("t", QKeySequence("T"), &window, target, true, groups, false);
            break;
        case Kind::SetString:
            action = rig.controller->addSetStringAction("t", QKeySequence("T"), &window, target, "x", groups, false);
            break;
        }
        ASSERT_NE(action, nullptr);
        EXPECT_TRUE(window.actions().contains(action));
        EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut);
        // Without this a held key would fire again and again, and a toggle would flip back and
        // forth.
        EXPECT_FALSE(action->autoRepeat());
        // Activates the action without a key event, so the window need be neither shown nor
        // focused.
        action->trigger();
        EXPECT_EQ(valueOf(target), c.after);
        EXPECT_EQ(controllers::text(learn.get()).toStdString(), c.learnAfter);
    }
}

// Follows five actions through the same group changes; they differ in the groups they name and in
// the last argument. With true an action is enabled in its named groups only; with false it is
// enabled in the default group as well.
TEST(Shortcuts, ActionsAreEnabledOnlyInTheirGroupsAndWildcardSurvivesAReset)
{
    using SC = ShortcutController;
    ShortcutRig rig;
    rig.makeController();
    QWidget window;
    Property* record = rig.map->getProperty("/Client/Arranger/Record").get();
    QAction* anywhere = rig.controller->addAction("a", QKeySequence("A"), &window, record, {SC::Wildcard}, true);
    QAction* onlyRecording = rig.controller->addAction("r", QKeySequence("R"), &window, record, {SC::RecordingGroup}, true);
    QAction* plain = rig.controller->addAction("p", QKeySequence("P"), &window, record, {SC::RecordingGroup}, false);
    // Serves as a receiver whose slot leaves a visible trace: start() makes isActive() true.
    QTimer receiver;
    receiver.setSingleShot(true);
    QAction* slotAction = rig.controller->addTriggerAction("s", QKeySequence("S"), &window, &receiver,
                                                            SLOT(start()), {}, false);
    // Owned by the test and given no parent, so that it can be destroyed below while the
    // controller lives on.
    auto menuAction = std::make_unique<QAction>("undo", nullptr);
    rig.controller->addMenuAction(menuAction.get(), {SC::BouncingGroup}, true);

    // Enabled as made, until the group first changes.
    EXPECT_TRUE(onlyRecording->isEnabled());
    // The dialog opens and closes only to make the group change: the stack is back at the default
    // group, but the enabled states have now been worked out.
    rig.write("/Client/GUI/ShowAboutDialog", 1);
    rig.write("/Client/GUI/ShowAboutDialog", 0);
    // In order: the wildcard, recording only, recording and default, the slot action with no
    // groups, the menu's action.
    const auto enabled = [&] {
        return std::vector<bool>{anywhere->isEnabled(), onlyRecording->isEnabled(), plain->isEnabled(),
                                 slotAction->isEnabled(), menuAction->isEnabled()};
    };
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, true, true, false}));
    rig.write("/Client/Arranger/Record", 1);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, true, true, false, false}));
    rig.write("/Client/BounceController/IsBouncing", 1);
    // Recording is still on beneath the bounce, yet its actions are disabled: only the group on
    // top counts.
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false, true}));

    // An overlay menu opens: only the wildcard stays; closing it restores.
    const Groups before = rig.controller->groupStack();
    rig.controller->resetShortcutGroups(false);
    EXPECT_EQ(rig.controller->currentGroup(), SC::Wildcard);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false, false}));
    rig.controller->enableAllShortCuts();
    EXPECT_EQ(rig.controller->groupStack(), before);
    EXPECT_EQ(enabled(), (std::vector<bool>{true, false, false, false, true}));
    // More removals than entries leave the default group at the bottom.
    rig.controller->enableAllShortCuts();
    // There was no reset left to undo, so this call dropped the recording and bouncing groups,
    // although both states are still on.
    EXPECT_EQ(rig.controller->groupStack(), Groups{SC::DefaultGroup});

    // The menu's action goes first; its handler goes with it, and later
    // group changes reach no dangling handler.
    menuAction.reset();
    // Record is still on from before, so it must go off first: writing 1 alone would change
    // nothing and push no group.
    rig.write("/Client/Arranger/Record", 0);
    rig.write("/Client/Arranger/Record", 1);

    // The trigger kind calls its receiver's slot.
    rig.write("/Client/Arranger/Record", 0);
    // A disabled QAction ignores trigger(), so the slot check below would fail for the wrong
    // reason if the default group were not current.
    ASSERT_TRUE(slotAction->isEnabled());
    EXPECT_FALSE(receiver.isActive());
    slotAction->trigger();
    // The timer has no interval and fires once, but no event loop runs between the trigger and
    // this check, so it is still active.
    EXPECT_TRUE(receiver.isActive());
}

} // namespace
