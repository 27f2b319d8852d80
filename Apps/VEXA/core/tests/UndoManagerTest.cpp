/*
 * Drives an UndoManager over real state-map properties and compares the resulting undo history,
 * values, macro depth and modified flag with expected text. UndoFixture owns the map, the
 * properties and the manager; run() turns scripted steps into writes or manager calls, and stack()
 * and values() render the outcome as strings. Writes reach the manager through property
 * notifications, so a test edits a translator and then reads the history. ModifiedFixture adds a
 * selection and a watched switch for the tests on saving, choices and gestures. Each scripted case
 * or table row gets a fresh fixture, because steps, snapshots and the saved point carry over from
 * one call to the next.
 */
#include "Undo/StateUndoCommand.h"
#include "Undo/UndoGestureStep.h"
#include "Undo/UndoManager.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QSignalSpy>
#include <QUndoStack>

#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace undomanagertest {

// One scripted edit. `target` names a property of the fixture: A, B, C
// (strings, registered), T (two-state, registered), D (string, holding "d",
// not registered).
enum class Op {
    Set,        // target := arg ("on"/"off" for T)
    Notify,     // target's observers hear its unchanged value
    Begin,      // beginMacro(arg)
    End,        // endMacro()
    EndDrop,    // endMacroDroppingEmpty()
    Undo,
    Redo,
    SetIndex,   // setIndex(arg)
    Acting,     // setActing(arg == "on")
    Loading,    // onLoadingSessionChanged(arg == "on")
    Closing,    // onClosingSessionChanged(arg == "on")
    Clear,
    Register,   // registerProperty(target)
    Unregister, // unregisterProperty(target)
    SideEffect, // from now on, a change of A while acting writes "side:" + A into B
};

// Which fields count depends on op: Set reads both target and arg, Undo reads neither, and run()
// ignores what an op does not need.
struct Step
{
    Op op;
    // Zero means no property, and run() then skips the lookup.
    char target = 0;
    // A borrowed pointer, so the text has to live until the step has run; the script table uses
    // string literals.
    const char* arg = "";
};

Step set(char target, const char* value) { return {Op::Set, target, value}; }
Step begin(const char* title) { return {Op::Begin, 0, title}; }
// Fields left out of the braces take their default initializers, so target is 0 and arg is the
// empty string.
Step end() { return {Op::End}; }
Step undo() { return {Op::Undo}; }
Step redo() { return {Op::Redo}; }

// The expectations describe the state after the whole script has run, not after each step.
struct Case
{
    const char* name;
    std::vector<Step> script;
    // Commands of the stack, "|"-separated: "A:old>new" for a state command,
    // "Title{...}" for a macro.
    const char* stack;
    // Number of steps applied. Undone steps stay in the stack text but not in this count: one edit
    // undone gives "A:>x" with index 0.
    int index;
    // Macros still open at the end of the script; any value above 0 also requires isInMacro() to
    // be true.
    int depth;
    // Compared verbatim with values(), so the order and the spaces matter; D is not part of it.
    const char* values;
    // When false, the clean state is simply not checked; it does not claim that the stack is
    // dirty.
    bool clean = false;
};

/// Writes B while the manager undoes or redoes a change of A, as a
/// controller reacting to an undone value does.
class SideEffectObserver : public Property::Observer
{
public:
    // Subscribes to A only. B is written from the callback and need not be observed.
    SideEffectObserver(UndoManager* manager, Property* a, Property* b) : m_manager(manager), m_b(b)
    {
        a->addObserver(this, false);
    }
    void stateChanged(Property* a) override
    {
        // Ordinary edits of A pass through here as well; without this return they would write B
        // too and add steps that the scripts do not expect.
        if (!m_manager->isActing())
            return;
        // The cast gives null for any other translator, so both A and B have to be string
        // properties.
        auto* text = qobject_cast<StringTranslator*>(m_b->translator());
        // Undoing ">x" on A makes its value empty again, so B becomes "side:" while the manager is
        // still acting.
        text->setString("side:" + qobject_cast<StringTranslator*>(a->translator())->string());
    }

private:
    UndoManager* m_manager;
    Property* m_b;
};

// Every member is public, since the tests reach past run() to the manager, the node and the
// properties for anything a script cannot express.
class UndoFixture
{
public:
    UndoFixture()
    {
        for (const char* name : {"A", "B", "C", "D"}) {
            // Only the first character is compared, which is enough to tell the one-letter names
            // apart. D starts with a value so that a test can register a property that already
            // holds something.
            const char* initial = *name == 'D' ? "d" : "";
            props.push_back(node->addState(name, StringTranslator::createInitialState(initial, false), 0));
        }
        // Created outside the loop because it needs the two-state translator; "off" and "on" are
        // the texts that values() and the stack text show for it.
        props.push_back(node->addState("T", TwoStateTranslator::createInitialState(false, false, "off", "on"), 0));
        // D is left out on purpose: the scripts use it both as an untracked property and as one
        // registered late.
        for (char name : {'A', 'B', 'C', 'T'})
            manager.registerProperty(prop(name));
    }

    // Compares whole paths, "/Client/A" for 'A', and searches props only, so a property made on
    // the node but not added to that list is not found. An unknown name gives null, which the
    // callers do not check.
    Property* prop(char name) const
    {
        const std::string wanted = std::string("/Client/") + name;
        for (const auto& p : props)
            if (p->path() == wanted)
                return p.get();
        return nullptr;
    }

    void run(const Step& step)
    {
        // Looked up afresh for each step, so the script table can name properties of a fixture
        // that does not exist yet when the table is built.
        Property* p = step.target ? prop(step.target) : nullptr;
        const QString arg = QString::fromUtf8(step.arg);
        switch (step.op) {
        case Op::Set:
            // T is the one two-state target; sending it down the string branch would give a null
            // translator cast. Any arg other than "on" switches it off.
            if (step.target == 'T')
                qobject_cast<TwoStateTranslator*>(p->translator())->setState(arg == "on");
            else
                qobject_cast<StringTranslator*>(p->translator())->setString(arg);
            break;
        // Tells the observers without touching the value, which lets a case check that the manager
        // compares values rather than counting notifications.
        case Op::Notify: p->notifyObservers(); break;
        case Op::Begin: manager.beginMacro(arg); break;
        case Op::End: manager.endMacro(); break;
        case Op::EndDrop: manager.endMacroDroppingEmpty(); break;
        case Op::Undo: manager.undo(); break;
        case Op::Redo: manager.redo(); break;
        // toInt() gives 0 for text that is not a number, which would mean undoing everything.
        case Op::SetIndex: manager.setIndex(arg.toInt()); break;
        case Op::Acting: manager.setActing(arg == "on"); break;
        case Op::Loading: manager.onLoadingSessionChanged(arg == "on"); break;
        case Op::Closing: manager.onClosingSessionChanged(arg == "on"); break;
        case Op::Clear: manager.clear(); break;
        case Op::Register: manager.registerProperty(p); break;
        case Op::Unregister: manager.unregisterProperty(p); break;
        // Made on demand, so cases without this op run with no observer writing into B. Once made,
        // it stays in place for the rest of the script.
        case Op::SideEffect: sideEffect = std::make_unique<SideEffectObserver>(&manager, prop('A'), prop('B')); break;
        }
    }

    /// A State's value as its translator shows it.
    std::string describe(const State& state)
    {
        // Shows the value through a spare property with a copy of its own, so rendering a recorded
        // state cannot alter the history. The spare one is not registered with the manager, so
        // these writes add no steps.
        scratch->setState(state.deepCopy(), false);
        return scratch->translator() ? scratch->translator()->string().toStdString() : "?";
    }

    // Recursive: a state command is a leaf, and anything else is printed as its title with its
    // children in braces. A macro M holding a macro N and a later change gives "M{N{A:>x},A:x>y}",
    // and a plain command titled "Other" gives "Other{}".
    std::string describe(const QUndoCommand* command)
    {
        if (const auto* s = dynamic_cast<const StateUndoCommand*>(command)) {
            const std::string& path = s->property()->path().str();
            // Keeps what follows the last slash, so "/Client/A" prints as "A".
            return path.substr(path.rfind('/') + 1) + ":" + describe(s->oldValue()) + ">" + describe(s->newValue());
        }
        std::string text = command->text().toStdString() + "{";
        for (int i = 0; i < command->childCount(); ++i)
            text += (i ? "," : "") + describe(command->child(i));
        return text + "}";
    }

    // Walks up to count(), not index(), so undone steps that can still be redone are printed too.
    // This is how the tests notice a lost redo list.
    std::string stack()
    {
        std::string text;
        for (int i = 0; i < manager.count(); ++i)
            text += (i ? " | " : "") + describe(manager.command(i));
        return text;
    }

    std::string values()
    {
        std::string text;
        // A fixed order keeps the text comparable between cases. A space goes before each entry
        // but the first, giving "A=x B= C= T=off".
        for (char name : {'A', 'B', 'C', 'T'})
            text += std::string(text.empty() ? "" : " ") + name + "=" +
                    prop(name)->translator()->string().toStdString();
        return text;
    }

    // The order of these members matters: the map is built from the factory, the node from the
    // map, and the scratch property comes out of the map. Each initializer uses members declared
    // above it.
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<IdleStateMap> map{new IdleStateMap(factory.get())};
    std::unique_ptr<StateNode> node = std::make_unique<StateNode>(nullptr, "Client", map.get(), false);
    qel::refptr<Property> scratch = map->property("/Scratch");
    std::vector<qel::refptr<Property>> props;
    // Declared after the properties, so it is destroyed before them, while what it observes still
    // exists.
    UndoManager manager;
    // Declared last and therefore destroyed first, since it points to both the manager and the
    // properties.
    std::unique_ptr<SideEffectObserver> sideEffect;
};

// Each row is one rule of the manager. In "A, B, A in a macro", the last change of A cannot merge
// with the first because B's command lies between them, so three commands remain. Changes that
// follow one another on the same property do merge: x, y, z becomes "A:>z".
const std::vector<Case>& cases()
{
    // Two rows depend on what the manager remembers as the last value. During undo, the observer
    // writes "side:" into B unrecorded, yet the next edit gives "B:side:>u", so the snapshot
    // followed. During a load, A goes from x to y unrecorded, and the next edit gives "A:x>z", so
    // the snapshot stayed until a clear().
    static const std::vector<Case> table = {
        {"one change outside a macro is one step", {set('A', "x")}, "A:>x", 1, 0, "A=x B= C= T=off"},
        {"undo restores the old value", {set('A', "x"), undo()}, "A:>x", 0, 0, "A= B= C= T=off"},
        {"redo restores the new value", {set('A', "x"), undo(), redo()}, "A:>x", 1, 0, "A=x B= C= T=off"},
        {"a two-state records like a text", {set('T', "on"), undo()}, "T:off>on", 0, 0, "A= B= C= T=off"},
        {"two changes outside a macro are two steps", {set('A', "x"), set('A', "y")}, "A:>x | A:x>y", 2, 0,
         "A=y B= C= T=off"},
        {"three changes in a macro merge into one", {begin("Edit"), set('A', "x"), set('A', "y"), set('A', "z"), end()},
         "Edit{A:>z}", 1, 0, "A=z B= C= T=off"},
        {"undoing the merged command restores the value before the first change",
         {begin("Edit"), set('A', "x"), set('A', "y"), set('A', "z"), end(), undo()}, "Edit{A:>z}", 0, 0,
         "A= B= C= T=off"},
        {"A, B, A in a macro stay three commands", {begin("M"), set('A', "x"), set('B', "y"), set('A', "z"), end()},
         "M{A:>x,B:>y,A:x>z}", 1, 0, "A=z B=y C= T=off"},
        {"a macro undoes and redoes as one step",
         {begin("M"), set('A', "x"), set('B', "y"), end(), undo(), redo()}, "M{A:>x,B:>y}", 1, 0,
         "A=x B=y C= T=off"},
        {"nested macros", {begin("M"), begin("N"), set('A', "x"), end(), set('A', "y"), end()}, "M{N{A:>x},A:x>y}", 1,
         0, "A=y B= C= T=off"},
        {"an open macro refuses undo, and is on the stack only once it ends", {begin("M"), set('A', "x"), undo()}, "",
         0, 1, "A=x B= C= T=off"},
        {"a macro whose states come back to where they were leaves nothing",
         {set('A', "x"), begin("M"), set('A', "y"), set('B', "b"), set('A', "x"), set('B', ""), end()}, "A:>x", 1, 0,
         "A=x B= C= T=off"},
        {"a change made by an observer during undo is not recorded but its snapshot follows",
         {{Op::SideEffect}, set('A', "x"), undo(), set('B', "u")}, "B:side:>u", 1, 0, "A= B=u C= T=off"},
        {"macros and changes while acting leave stack and depth alone",
         {{Op::Acting, 0, "on"}, begin("M"), set('A', "x"), end(), {Op::Acting, 0, "off"}, set('A', "y")}, "A:x>y",
         1, 0, "A=y B= C= T=off"},
        {"changes while loading are not recorded; the next keeps the value from before the load",
         {set('A', "x"), {Op::Loading, 0, "on"}, set('A', "y"), {Op::Loading, 0, "off"}, set('A', "z")},
         "A:>x | A:x>z", 2, 0, "A=z B= C= T=off"},
        {"clear after a load re-snapshots and empties the stack",
         {set('B', "b"), {Op::Loading, 0, "on"}, set('A', "y"), {Op::Loading, 0, "off"}, {Op::Clear}}, "", 0, 0,
         "A=y B=b C= T=off", true},
        {"after clear a change records the current value as old",
         {{Op::Loading, 0, "on"}, set('A', "y"), {Op::Loading, 0, "off"}, {Op::Clear}, set('A', "z")}, "A:y>z", 1, 0,
         "A=z B= C= T=off"},
        {"changes while closing are not recorded",
         {{Op::Closing, 0, "on"}, set('C', "c"), {Op::Closing, 0, "off"}}, "", 0, 0, "A= B= C=c T=off", true},
        {"registering again neither duplicates nor re-snapshots",
         {{Op::Loading, 0, "on"}, set('A', "y"), {Op::Loading, 0, "off"}, {Op::Register, 'A'}, set('A', "z")},
         "A:>z", 1, 0, "A=z B= C= T=off"},
        {"registering a property that holds a value records nothing", {{Op::Register, 'D'}}, "", 0, 0,
         "A= B= C= T=off", true},
        {"a registered property's first change keeps its registered value as old",
         {{Op::Register, 'D'}, set('D', "e")}, "D:d>e", 1, 0, "A= B= C= T=off"},
        {"a notification without a new value is no step", {set('A', "x"), {Op::Notify, 'A'}}, "A:>x", 1, 0,
         "A=x B= C= T=off"},
        {"changes of unregistered properties are ignored", {set('D', "e"), {Op::Unregister, 'C'}, set('C', "c")}, "",
         0, 0, "A= B= C=c T=off", true},
        {"endMacro without a macro keeps the depth at 0", {end(), begin("M"), set('A', "x"), set('A', "y"), end()},
         "M{A:>y}", 1, 0, "A=y B= C= T=off"},
        {"clear inside a macro closes the depth with the stack's macros",
         {begin("M"), set('A', "x"), {Op::Clear}, end(), set('A', "y"), set('A', "z")}, "A:x>y | A:y>z", 2, 0,
         "A=z B= C= T=off"},
        {"an outermost macro that recorded nothing can be dropped", {set('A', "x"), begin("M"), {Op::EndDrop}},
         "A:>x", 1, 0, "A=x B= C= T=off"},
        {"a macro that recorded a change is kept, and one inside it that recorded nothing never was",
         {begin("M"), begin("N"), {Op::EndDrop}, set('A', "x"), {Op::EndDrop}}, "M{A:>x}", 1, 0,
         "A=x B= C= T=off"},
        {"a macro that records nothing leaves the redo list",
         {set('A', "x"), set('A', "y"), undo(), begin("M"), begin("N"), end(), end(), redo()}, "A:>x | A:x>y", 2, 0,
         "A=y B= C= T=off"},
        {"a macro reaches the stack with its first change, inside the macros around it",
         {set('A', "x"), undo(), begin("M"), begin("N"), set('B', "b"), end(), end()}, "M{N{B:>b}}", 1, 0,
         "A= B=b C= T=off"},
        {"a macro that recorded nothing yet refuses undo too", {set('A', "x"), begin("M"), undo()}, "A:>x", 1, 1,
         "A=x B= C= T=off"},
        {"setIndex moves through the steps",
         {set('A', "x"), set('B', "y"), set('C', "z"), {Op::SetIndex, 0, "1"}}, "A:>x | B:>y | C:>z", 1, 0,
         "A=x B= C= T=off"},
        {"a change after undo drops the undone steps", {set('A', "x"), set('A', "y"), undo(), set('B', "b")},
         "A:>x | B:>b", 2, 0, "A=x B=b C= T=off"},
    };
    return table;
}

// One loop covers the whole table; the trace carries the case name into any failure message, since
// the assertions themselves are the same for each row.
TEST(UndoManager, ScriptedEditsGiveTheExpectedStack)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that no history or snapshot leaks from one case into the next.
        UndoFixture f;
        for (const Step& step : c.script)
            f.run(step);
        EXPECT_EQ(f.stack(), c.stack);
        EXPECT_EQ(f.manager.index(), c.index);
        EXPECT_EQ(f.manager.macroDepth(), c.depth);
        // Checks that the two ways of asking about an open macro agree with each other.
        EXPECT_EQ(f.manager.isInMacro(), c.depth > 0);
        EXPECT_EQ(f.values(), c.values);
        if (c.clean) {
            EXPECT_TRUE(f.manager.isClean());
        }
    }
}

TEST(UndoManager, UndoTellsTheObserversOfTheProperty)
{
    UndoFixture f;
    f.run(set('A', "x"));
    struct Counter : Property::Observer
    {
        int calls = 0;
        void stateChanged(Property*) override { ++calls; }
    } counter;
    // Added after the edit, so that the count covers only the undo and the redo.
    f.prop('A')->addObserver(&counter, false);
    f.manager.undo();
    // Exactly one call: undo has to notify like any other write, but must not write the value
    // twice.
    EXPECT_EQ(counter.calls, 1);
    f.manager.redo();
    EXPECT_EQ(counter.calls, 2);
}

// Compares contents as well as buffer addresses, because two states sharing a buffer would look
// equal until somebody wrote into it.
TEST(UndoManager, HistoryKeepsItsOwnCopyOfEveryValue)
{
    UndoFixture f;
    f.run(set('A', "x"));
    // A writer that changes the property's buffer in place must not reach
    // the recorded values.
    Property* a = f.prop('A');
    // Turns the live value from "x" into "q" without any notification, so the manager has no
    // chance to react or to copy at this point.
    a->state().mutableData()[0] = 'q';
    // The edit was made outside a macro, so the first entry is the state command itself and not a
    // macro around it.
    const auto* command = dynamic_cast<const StateUndoCommand*>(f.manager.command(0));
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(f.describe(command->newValue()), "x");
    // Catches sharing directly, even if the contents happened to match.
    EXPECT_NE(command->newValue().data(), a->state().data());
    EXPECT_NE(command->oldValue().data(), a->state().data());
}

TEST(UndoManager, ASnapshotTakenWhileLoadingKeepsItsOwnCopy)
{
    // A property registered while a session loads: a writer that changes its
    // buffer in place, before or after the load's clear(), reaches neither
    // the snapshot nor the step recorded from it.
    struct Row
    {
        const char* name;
        // Decides on which side of clear() the silent write falls. Since clear() takes the
        // snapshot again, a write before it shows up as the old value, and one after it does not.
        bool writeBeforeClear;
        const char* stack;
    };
    // The property starts as "p0" and the write makes it "q0". Written after clear(), the snapshot
    // still says p0 and the step reads "P:p0>z"; written before, clear() picks up q0 and the step
    // reads "P:q0>z".
    const Row rows[] = {
        {"written in place after the load", false, "P:p0>z"},
        {"written in place during the load", true, "P:q0>z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        undomanagertest::UndoFixture f;
        qel::refptr<Property> p = f.node->addState("P", StringTranslator::createInitialState("p0", false), 0);
        // Gives the fixture a reference of its own, so the property does not depend on the local
        // pointer, which goes away before the manager does.
        f.props.push_back(p);
        f.manager.onLoadingSessionChanged(true);
        // Has to happen between the two loading calls, because a snapshot taken during a load is
        // what this test is about.
        f.manager.registerProperty(p.get());
        if (row.writeBeforeClear)
            p->state().mutableData()[0] = 'q';
        f.manager.onLoadingSessionChanged(false);
        f.manager.clear();
        if (!row.writeBeforeClear)
            p->state().mutableData()[0] = 'q';
        // The first write that notifies, and so the only one that becomes a step.
        qobject_cast<StringTranslator*>(p->translator())->setString("z");
        EXPECT_EQ(f.stack(), row.stack);
        f.manager.undo();
        // In the row written after the load, undo brings back "p0" although the buffer held "q0"
        // just before the edit: the history wins over the silent write.
        EXPECT_EQ(qobject_cast<StringTranslator*>(p->translator())->string().toStdString(),
                  row.writeBeforeClear ? "q0" : "p0");
    }
}

TEST(UndoManager, PathLookupIsExactAndCaseSensitive)
{
    UndoFixture f;
    EXPECT_TRUE(f.manager.isPropertyRegistered("/Client/A"));
    EXPECT_FALSE(f.manager.isPropertyRegistered("/client/a"));
    // D exists on the map under this path, so the lookup has to go by what is registered and not
    // by what exists.
    EXPECT_FALSE(f.manager.isPropertyRegistered("/Client/D"));
    f.manager.unregisterProperty(f.prop('A'));
    EXPECT_FALSE(f.manager.isPropertyRegistered("/Client/A"));
    // A second removal of the same property has to be harmless; the test passes as long as the
    // call returns.
    f.manager.unregisterProperty(f.prop('A'));
}

TEST(UndoManager, ARegisteredStepNameNamesTheStepsOfThatPropertyAlone)
{
    UndoFixture f;
    // Declared after the fixture, so this parent object is destroyed before the manager the
    // actions work on.
    QObject menu;
    QAction* undoAction = f.manager.createUndoAction(&menu, "Undo");
    QAction* redoAction = f.manager.createRedoAction(&menu, "Redo");
    // Named again when tracked already, as a window registering its states
    // after a controller did.
    f.manager.registerProperty(f.prop('A'), UndoManager::Change::Edit, "Change A");
    f.run(set('A', "x"));
    f.run(set('B', "y"));
    f.run(begin("Rename"));
    // Inside the macro the title "Rename" names the step, and the registered name of A does not
    // show.
    f.run(set('A', "z"));
    f.run(end());
    // A later registration without a name keeps it.
    f.manager.registerProperty(f.prop('A'));
    f.run(set('A', "w"));
    // Stops here on a wrong count, so that the loop below does not ask for steps that are not
    // there.
    ASSERT_EQ(f.manager.count(), 4);
    // The edit of B has no registered name and no macro, so its text is empty rather than borrowed
    // from A.
    const char* names[] = {"Change A", "", "Rename", "Change A"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(f.manager.text(i).toStdString(), names[i]) << "step " << i;
    EXPECT_EQ(undoAction->text().toStdString(), "Undo Change A");
    // The step just undone is the next one to redo, so its name moves from one action to the
    // other.
    f.manager.undo();
    EXPECT_EQ(redoAction->text().toStdString(), "Redo Change A");
}

TEST(UndoManager, MenuUndoAndRedoRunWhileActing)
{
    UndoFixture f;
    QObject menu;
    QAction* undoAction = f.manager.createUndoAction(&menu, "Undo");
    QAction* redoAction = f.manager.createRedoAction(&menu, "Redo");
    f.run(set('A', "x"));
    // Two steps are needed to see how far one trigger goes: from index 2, a single undo ends at 1
    // and a double one at 0.
    f.run(set('A', "y"));
    struct ActingProbe : Property::Observer
    {
        UndoManager* manager = nullptr;
        std::vector<bool> seen;
        void stateChanged(Property*) override { seen.push_back(manager->isActing()); }
    } probe;
    probe.manager = &f.manager;
    // Subscribed after the edits, so that seen holds only the writes made by undo and redo.
    f.prop('A')->addObserver(&probe, false);
    QSignalSpy spy(&f.manager, &UndoManager::isActingChanged);
    undoAction->trigger();
    EXPECT_EQ(f.manager.index(), 1) << "one step per trigger";
    // One signal when acting begins and one when it ends, so two for each trigger and four after
    // the redo.
    EXPECT_EQ(spy.count(), 2);
    redoAction->trigger();
    EXPECT_EQ(f.manager.index(), 2);
    EXPECT_EQ(spy.count(), 4);
    // Both writes arrived with the acting flag up, which is what lets observers tell an undone
    // value from a user's edit.
    EXPECT_EQ(probe.seen, (std::vector<bool>{true, true}));
    EXPECT_FALSE(f.manager.isActing());
}

TEST(UndoManager, ActionsEnabledFromOutsideFollowTheStack)
{
    UndoFixture f;
    QObject menu;
    QAction* undoAction = f.manager.createUndoAction(&menu, "Undo");
    QAction* redoAction = f.manager.createRedoAction(&menu, "Redo");
    // Stands for code elsewhere that enables the menu entries itself. With an empty stack the
    // manager has to switch them off again at once.
    undoAction->setEnabled(true);
    redoAction->setEnabled(true);
    EXPECT_FALSE(undoAction->isEnabled());
    EXPECT_FALSE(redoAction->isEnabled());
    f.run(set('A', "x"));
    EXPECT_TRUE(undoAction->isEnabled());
    // An unnamed step leaves the bare prefix, without a trailing space.
    EXPECT_EQ(undoAction->text(), "Undo");
    f.run(begin("Rename"));
    f.run(set('B', "y"));
    f.run(end());
    EXPECT_EQ(undoAction->text(), "Undo Rename");
}

// Builds its own map and holds the manager by pointer, because the fixture would destroy the
// manager only together with everything else, and here the property has to live on.
TEST(UndoManager, DestroyedBeforeItsPropertiesStopsObservingThem)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<IdleStateMap> map(new IdleStateMap(factory.get()));
    StateNode node(nullptr, "Client", map.get(), false);
    qel::refptr<Property> a = node.addState("A", StringTranslator::createInitialState("", false), 0);
    auto manager = std::make_unique<UndoManager>();
    manager->registerProperty(a.get());
    qobject_cast<StringTranslator*>(a->translator())->setString("x");
    ASSERT_EQ(manager->count(), 1);
    // Counted while the manager still tracks the property and a command refers to it. The test
    // compares only before and after, as the exact number depends on who else holds a reference.
    const int32_t heldByHistory = a->refCount();
    // Destroys the manager while the property is alive; the write at the end then notifies whoever
    // is still subscribed, and would call into freed memory if the manager had not unsubscribed.
    manager.reset();
    EXPECT_LT(a->refCount(), heldByHistory) << "the tracked list and the commands let go";
    // Nobody observes through a dangling pointer now.
    qobject_cast<StringTranslator*>(a->translator())->setString("y");
}

} // namespace undomanagertest

TEST(UndoManager, AChangeOfEditableIsNoStep)
{
    undomanagertest::UndoFixture f;
    auto* t = qobject_cast<TwoStateTranslator*>(f.prop('T')->translator());
    t->setEditable(false);
    // Both toggles notify the observers while the switch stays off, so comparing values has to
    // yield no step.
    t->setEditable(true);
    EXPECT_EQ(f.manager.count(), 0);
    t->setState(true);
    t->setEditable(false);
    // Only the switch to "on" was recorded; the change of editable after it adds nothing.
    ASSERT_EQ(f.manager.count(), 1);
    // Runs while the switch is not editable, and the recorded value has to come back all the same.
    f.manager.undo();
    EXPECT_FALSE(t->state());
}

TEST(UndoManager, ManyPropertiesStayTrackedThroughRemovalsInAnyOrder)
{
    // Registered as the user makes things, and as a session opens (indexed
    // when first asked), with the removals made while it still opens.
    for (const bool whileLoading : {false, true}) {
        SCOPED_TRACE(whileLoading ? "registered while a session loads" : "registered one by one");
        qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
        qel::refptr<IdleStateMap> map(new IdleStateMap(factory.get()));
        StateNode node(nullptr, "Client", map.get(), false);
        UndoManager manager;
        // The first pass calls this with false, which leaves the manager in its normal state, so
        // both passes share the same code.
        manager.onLoadingSessionChanged(whileLoading);
        // Enough to grow the table several times and to fill more than one
        // block of entries; every third one, then a run at the end, is let go
        // of (the count falls back across a block), and some are registered
        // twice.
        constexpr int kCount = 5000;
        std::vector<qel::refptr<Property>> properties;
        for (int i = 0; i < kCount; ++i) {
            properties.push_back(
                node.addState("P" + std::to_string(i), StringTranslator::createInitialState("", false), 0));
            manager.registerProperty(properties.back().get());
            // Registers an early property again long after it was tracked, when the lookup has
            // many entries to find it among.
            if (i == 4000)
                manager.registerProperty(properties[2].get());
        }
        manager.registerProperty(properties[7].get());
        manager.registerProperty(properties[kCount - 1].get());
        // Removes every index that leaves 1 when divided by 3, and the last fifty. Below 4950 that
        // keeps two of every three, so 3300 of the 5000 stay tracked.
        const auto removed = [](int i) { return i % 3 == 1 || i >= kCount - 50; };
        // Goes from the back, so the closed run at the end is removed first and the scattered ones
        // after it.
        for (int i = kCount - 1; i >= 0; --i)
            if (removed(i))
                manager.unregisterProperty(properties[size_t(i)].get());
        // P1 has already gone in the loop above (1 % 3 is 1), so this is a removal of something no
        // longer tracked.
        manager.unregisterProperty(properties[1].get());
        manager.onLoadingSessionChanged(false);
        int expected = 0;
        for (int i = 0; i < kCount; ++i) {
            const std::string path = "/Client/P" + std::to_string(i);
            EXPECT_EQ(manager.isPropertyRegistered(QString::fromStdString(path)), !removed(i)) << path;
            // Writes to the removed ones too: they must not raise the count, which is what the
            // assertion after it checks at each index.
            qobject_cast<StringTranslator*>(properties[size_t(i)]->translator())->setString("x");
            if (!removed(i))
                ++expected;
            // An ASSERT rather than an EXPECT, because one wrong count would make every later
            // comparison fail as well.
            ASSERT_EQ(manager.count(), expected) << path << ": a step only for a tracked property";
        }
        // The snapshot of each kept one holds its last value: undo goes back to "".
        manager.undo();
        // Index 4949 is the last one kept (4949 % 3 is 2, and it lies below 4950), so its edit is
        // the newest step and the one just undone.
        EXPECT_EQ(qobject_cast<StringTranslator*>(properties[kCount - 51]->translator())->string(), "");
        // One entry each: unregistered once, a property twice registered is
        // no longer tracked.
        manager.unregisterProperty(properties[2].get());
        manager.unregisterProperty(properties[7].get());
        EXPECT_FALSE(manager.isPropertyRegistered("/Client/P2"));
        EXPECT_FALSE(manager.isPropertyRegistered("/Client/P7"));
    }
}

// A state let go of leaves its place in the list to the last one tracked; a
// state tracked next takes the end of the list. Each state holds a value of
// its own, and after the removals (each followed by a new state, as a view
// makes one while another goes) a change of any state tracked records its
// own value as the old one, and undo writes that back into it.
TEST(UndoManager, StatesTrackedBetweenRemovalsKeepTheirOwnValues)
{
    struct Row
    {
        const char* name;
        /// The states P0..P5 let go of, in this order; a new state N0, N1, ...
        /// is tracked after each.
        std::vector<int> removed;
    };
    // With {1, 5}, removing P1 moves P5 into its place and N0 goes to the end; removing P5 then
    // has to find it at its new place, which N0 takes over. An index that still pointed to P5's
    // old place would remove or overwrite N0 instead.
    const Row rows[] = {
        {"the first", {0}},
        {"one in the middle", {2}},
        {"the last, whose place nobody takes", {5}},
        {"one that took a removed one's place", {1, 5}},
        {"from the front", {0, 1, 2}},
        {"from the back", {5, 4, 3}},
        {"one tracked between the removals, then others", {1, 5, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        undomanagertest::UndoFixture f;
        std::map<std::string, qel::refptr<Property>> tracked;
        // Gives each state a value made from its own name, "P3" holding "p3", so a value recorded
        // for the wrong state shows up in the text.
        const auto track = [&](const std::string& name) {
            std::string value = name;
            value[0] = char(std::tolower(value[0]));
            tracked[name] = f.node->addState(name, StringTranslator::createInitialState(value.c_str(), false), 0);
            f.manager.registerProperty(tracked[name].get());
        };
        for (int i = 0; i < 6; ++i)
            track("P" + std::to_string(i));
        int made = 0;
        for (const int i : row.removed) {
            const std::string name = "P" + std::to_string(i);
            // The manager lets go first, then the test drops its reference, and only then is a new
            // state made, so that the new one is tracked after the gap has been closed.
            f.manager.unregisterProperty(tracked[name].get());
            tracked.erase(name);
            track("N" + std::to_string(made++));
        }
        std::string recorded;
        std::string expected;
        std::string undone;
        std::string values;
        // Iterates in name order, N0 before P0, which has nothing to do with the order in the
        // manager's list.
        for (const auto& [name, property] : tracked) {
            auto* text = qobject_cast<StringTranslator*>(property->translator());
            const std::string own = text->string().toStdString();
            text->setString("x");
            // The word "none" stands in when nothing was recorded, which avoids asking for the
            // command at index -1.
            recorded += (f.manager.count() ? f.describe(f.manager.command(f.manager.count() - 1)) : "none") + " ";
            expected += name + ":" + own + ">x ";
            // Undone before the next state is tried, so each change starts from index 0 and its
            // command replaces the undone one.
            f.manager.undo();
            undone += name + "=" + text->string().toStdString() + " ";
            values += name + "=" + own + " ";
        }
        // The texts are collected and compared once, so a failure shows the whole set of states
        // and which of them were mixed up.
        EXPECT_EQ(recorded, expected) << "the old value each change recorded";
        EXPECT_EQ(undone, values) << "what undo wrote back";
    }
}

TEST(UndoManager, PropertiesRegisteredWhileAStepIsPushedLeaveItsSnapshotRight)
{
    undomanagertest::UndoFixture f;
    // A listener of the stack that makes nodes (as a view reacting to a new
    // step may) registers enough to move every tracked entry.
    std::vector<qel::refptr<Property>> made;
    // Runs in the middle of the push, while the manager is still dealing with the change of A. The
    // 500 registrations can move its entry, so a reference to that entry taken before the push
    // would no longer be valid.
    QObject::connect(&f.manager, &UndoManager::indexChanged, [&] {
        // Later index changes find the list filled and do nothing, so the registrations happen
        // only during the first push.
        if (!made.empty())
            return;
        for (int i = 0; i < 500; ++i) {
            made.push_back(f.node->addState("Made" + std::to_string(i),
                                            StringTranslator::createInitialState("", false), 0));
            f.manager.registerProperty(made.back().get());
        }
    });
    f.run(undomanagertest::set('A', "x"));
    // Proves that the listener really ran inside the first edit; without it the check of the stack
    // would say little.
    ASSERT_EQ(made.size(), 500u);
    // Shows which old value the manager kept: "x" if the snapshot was stored in A's entry after it
    // moved. A lost update would give "A:>y".
    f.run(undomanagertest::set('A', "y"));
    EXPECT_EQ(f.stack(), "A:>x | A:x>y");
}

namespace undomanagertest {

/// A (an edit), S (a selection: an undo step that edits nothing) and W (a
/// watched switch: saved, no undo step) on the fixture's map.
class ModifiedFixture : public UndoFixture
{
public:
    ModifiedFixture()
    {
        selection = node->addState("S", StringTranslator::createInitialState("", false), 0);
        watched = node->addState("W", TwoStateTranslator::createInitialState(false, false, "off", "on"), 0);
        // Still recorded as a step, with an index and an undo, but marked so that it does not make
        // the session count as modified.
        manager.registerProperty(selection.get(), UndoManager::Change::Selection);
        // The opposite case: no step is pushed, but a value different from the one at the clean
        // point counts as modified.
        manager.watchProperty(watched.get());
    }
    void select(const char* clip) { qobject_cast<StringTranslator*>(selection->translator())->setString(clip); }
    void turn(bool on) { qobject_cast<TwoStateTranslator*>(watched->translator())->setState(on); }

    qel::refptr<Property> selection;
    qel::refptr<Property> watched;
};

} // namespace undomanagertest

// Two sources feed the one flag: edits between the clean point and the index, and watched values
// that differ from their saved ones. Being clean takes both.
TEST(UndoManager, ModifiedIsAnEditOrAWatchedValueAwayFromTheCleanPoint)
{
    using undomanagertest::ModifiedFixture;
    using undomanagertest::set;
    // The saved value is the reference, not the initial one: switched on and saved, the session is
    // clean, and switching back off makes it modified although the switch is where it began.
    const struct
    {
        const char* name;
        std::function<void(ModifiedFixture&)> script;
        bool modified;
    } cases[] = {
        {"nothing", [](ModifiedFixture&) {}, false},
        {"an edit", [](ModifiedFixture& f) { f.run(set('A', "x")); }, true},
        {"an edit undone", [](ModifiedFixture& f) { f.run(set('A', "x")); f.manager.undo(); }, false},
        {"a selection, a step of its own", [](ModifiedFixture& f) { f.select("clip"); }, false},
        {"an edit undone, then a selection",
         [](ModifiedFixture& f) { f.run(set('A', "x")); f.manager.undo(); f.select("clip"); }, false},
        {"a macro of a selection and an edit",
         [](ModifiedFixture& f) { f.manager.beginMacro("M"); f.select("clip"); f.run(set('A', "x")); f.manager.endMacro(); },
         true},
        {"a macro that recorded nothing", [](ModifiedFixture& f) { f.manager.beginMacro("M"); f.manager.endMacro(); },
         false},
        {"a watched value moved", [](ModifiedFixture& f) { f.turn(true); }, true},
        {"a watched value moved and back", [](ModifiedFixture& f) { f.turn(true); f.turn(false); }, false},
        {"a watched value moved, then saved", [](ModifiedFixture& f) { f.turn(true); f.manager.setClean(); }, false},
        {"saved, then a watched value moved back",
         [](ModifiedFixture& f) { f.turn(true); f.manager.setClean(); f.turn(false); }, true},
        {"a watched value shown otherwise only",
         [](ModifiedFixture& f) { qobject_cast<TwoStateTranslator*>(f.watched->translator())->setEditable(false); },
         false},
        {"edits and moves cleared (a session opened)",
         [](ModifiedFixture& f) { f.run(set('A', "x")); f.turn(true); f.manager.clear(); }, false},
        {"a watched value moved while a session loads",
         [](ModifiedFixture& f) { f.manager.onLoadingSessionChanged(true); f.turn(true); f.manager.onLoadingSessionChanged(false); },
         false},
        {"saved, then the saved edit undone",
         [](ModifiedFixture& f) { f.run(set('A', "x")); f.manager.setClean(); f.manager.undo(); }, true},
        {"the clean point lost (a failed save)",
         [](ModifiedFixture& f) { f.manager.setClean(); f.manager.resetClean(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModifiedFixture f;
        // Created after the fixture, so signals from registering and watching are not counted.
        QSignalSpy told(&f.manager, &UndoManager::modifiedChanged);
        c.script(f);
        EXPECT_EQ(f.manager.isModified(), c.modified);
        // Whoever shows it heard the last change.
        const bool heard = told.isEmpty() ? false : told.last().at(0).toBool();
        // With no signal at all the listener still believes the initial false. This fails both
        // when a change goes untold and when the last signal carries a stale value.
        EXPECT_EQ(heard, c.modified);
    }
}

// Nobody gets past the manager to its stack: it is no QUndoStack (whose own
// undo, setIndex and setClean, not virtual, would run past the acting flag
// and the watched states) and holds none as a child; QML and the menus,
// which call by name through the meta-object, reach the manager's own.
static_assert(!std::is_base_of_v<QUndoStack, UndoManager>, "the stack stays inside the manager");

TEST(UndoManager, CallersByNameReachTheManagerAndNeverItsStack)
{
    using undomanagertest::ModifiedFixture;
    ModifiedFixture f;
    // Seen as a plain QObject, the way callers by name see it, so nothing here is resolved through
    // the C++ type.
    QObject* seen = &f.manager;
    EXPECT_EQ(qobject_cast<QUndoStack*>(seen), nullptr);
    EXPECT_TRUE(f.manager.findChildren<QUndoStack*>().isEmpty());

    struct ActingProbe : Property::Observer
    {
        UndoManager* manager = nullptr;
        std::vector<bool> seen;
        void stateChanged(Property*) override { seen.push_back(manager->isActing()); }
    } probe;
    probe.manager = &f.manager;
    f.prop('A')->addObserver(&probe, false);
    f.run(undomanagertest::set('A', "x"));
    f.run(undomanagertest::set('A', "y"));
    // Throws away the entries from the two edits above, which arrived with the flag down.
    probe.seen.clear();
    // As the skin calls them.
    ASSERT_TRUE(QMetaObject::invokeMethod(seen, "undo"));
    // The calls walk from index 2: undo to 1, setIndex to 0, redo back to 1. Each one writes A
    // exactly once, so three entries are expected.
    ASSERT_TRUE(QMetaObject::invokeMethod(seen, "setIndex", Q_ARG(int, 0)));
    ASSERT_TRUE(QMetaObject::invokeMethod(seen, "redo"));
    EXPECT_EQ(probe.seen, (std::vector<bool>{true, true, true})) << "every step taken while acting";
    // After the redo the index is 1, so there is a step to undo; it has no registered name, hence
    // the empty text below.
    EXPECT_EQ(seen->property("canUndo").toBool(), true);
    EXPECT_EQ(seen->property("undoText").toString(), QString());
    f.prop('A')->removeObserver(&probe);

    // A save by name moves the watched states' clean point with the stack's.
    f.turn(true);
    ASSERT_TRUE(f.manager.isModified());
    // At this point both sources differ from the clean point: one step is applied and the switch
    // is on. A call that reached only the stack would leave the switch counted as a change.
    ASSERT_TRUE(QMetaObject::invokeMethod(seen, "setClean"));
    EXPECT_FALSE(f.manager.isModified()) << "the watched switch still counted as a change";
    // The index has not moved since the save, so the switch alone makes the session modified
    // again.
    f.turn(false);
    EXPECT_TRUE(f.manager.isModified());
}

namespace undomanagertest {

/// One way a choice (or a step that records nothing) meets the stack.
struct ChoiceRow
{
    const char* name;
    // Runs from start to finish, closing whatever it opens, since the test checks a macro depth of
    // 0 right after it.
    std::function<void(ModifiedFixture&)> choose;
};

const std::vector<ChoiceRow>& choices()
{
    // Wraps the writes in a choice that is closed when this lambda returns.
    const auto choice = [](ModifiedFixture& f, const std::function<void()>& writes) {
        // The step needs a name: an unnamed temporary would end at the semicolon, before writes()
        // ran.
        const UndoGestureStep step(&f.manager, "Choose", UndoGestureStep::Kind::Choice);
        writes();
    };
    // Copies of the helper go into the rows because the table is static and outlives this call, so
    // a reference to the local lambda would dangle. The inner lambdas may capture by reference, as
    // they run before their caller returns.
    static const std::vector<ChoiceRow> rows = {
        {"a choice that selects", [choice](ModifiedFixture& f) { choice(f, [&] { f.select("clip"); }); }},
        {"a choice that writes an edited state too",
         [choice](ModifiedFixture& f) { choice(f, [&] { f.select("clip"); f.run(set('C', "shown")); }); }},
        {"a choice whose request opens a step of its own inside it",
         [choice](ModifiedFixture& f) {
             choice(f, [&] {
                 // A step opened within a choice must not be recorded either; otherwise choosing
                 // something after an undo would drop the redo list.
                 f.manager.beginMacro("Unload Preview");
                 f.select("clip");
                 f.manager.endMacro();
             });
         }},
        {"a choice that pushes a command of another kind",
         [choice](ModifiedFixture& f) { choice(f, [&] { f.manager.push(new QUndoCommand("Other")); }); }},
        {"a step whose states come back to where they were",
         [](ModifiedFixture& f) {
             // An ordinary step, not a choice: it leaves nothing because C and S both end at the
             // values they started from.
             const UndoGestureStep step(&f.manager, "Trim Clip");
             f.run(set('C', "moving"));
             f.select("clip");
             f.run(set('C', ""));
             f.select("");
         }},
        {"a gesture that records nothing",
         [](ModifiedFixture& f) { UndoGestureStep(&f.manager, "Trim Clip").end(UndoGestureStep::End::Keep); }},
        {"a step that records nothing and is dropped when empty",
         [](ModifiedFixture& f) {
             f.manager.beginMacro("Fit Tempo");
             f.manager.endMacroDroppingEmpty();
         }},
    };
    return rows;
}

/// Two edits of A, saved before the last one or after it, and the last one
/// undone: a redo list, and a saved point above or below the index.
void editSaveUndo(ModifiedFixture& f, bool savedBefore)
{
    f.run(set('A', "x"));
    if (savedBefore)
        f.manager.setClean();
    f.run(set('A', "y"));
    if (!savedBefore)
        f.manager.setClean();
    f.manager.undo();
}

} // namespace undomanagertest

// Edit, save, undo; a choice; redo: the choice left the steps, the redo list
// and the saved point as they were, and the session is as modified as the
// steps say. Saved after the edit instead, the undo away from the saved
// point is redone back to it.
TEST(UndoManager, AChoiceAfterAnUndoLeavesTheRedoListAndTheSavedPoint)
{
    using undomanagertest::ModifiedFixture;
    using undomanagertest::set;
    for (const auto& row : undomanagertest::choices())
        for (const bool savedBefore : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (savedBefore ? ", saved before the last edit" : ", saved after it"));
            ModifiedFixture f;
            undomanagertest::editSaveUndo(f, savedBefore);
            ASSERT_EQ(f.manager.isModified(), !savedBefore);
            // Either 1 or 2 depending on the order of saving; the choice must move neither.
            const int clean = f.manager.cleanIndex();

            row.choose(f);
            EXPECT_EQ(f.stack(), "A:>x | A:x>y");
            // An index of 1 with two steps in the text means that the second one is still waiting
            // to be redone.
            EXPECT_EQ(f.manager.index(), 1);
            EXPECT_TRUE(f.manager.canRedo());
            EXPECT_EQ(f.manager.cleanIndex(), clean);
            EXPECT_EQ(f.manager.isModified(), !savedBefore);
            EXPECT_EQ(f.manager.macroDepth(), 0);

            f.manager.redo();
            // Compares only A, because one of the choices leaves C at "shown", which is not
            // undone.
            EXPECT_EQ(f.values().substr(0, 3), "A=y");
            // The redo ends at index 2, which is the saved point exactly when the save came after
            // the second edit.
            EXPECT_EQ(f.manager.isModified(), savedBefore);
            f.manager.undo();
            EXPECT_EQ(f.manager.isModified(), !savedBefore);
        }
}

TEST(UndoManager, WhatAChoiceWroteIsTheOldValueOfTheNextStepAndInsideAStepItIsPartOfIt)
{
    using undomanagertest::ModifiedFixture;
    ModifiedFixture f;
    {
        const UndoGestureStep choice(&f.manager, "Select Clip", UndoGestureStep::Kind::Choice);
        f.select("one");
        // The flag is up only while the choice is open, and goes down at the end of the block.
        EXPECT_TRUE(f.manager.isUnrecorded());
    }
    EXPECT_FALSE(f.manager.isUnrecorded());
    // The selection now holds "one" although no step says so; the manager has to remember it as
    // the last value.
    EXPECT_EQ(f.manager.count(), 0);
    f.manager.beginMacro("Create Clip");
    f.select("two");
    {
        // Inside another step the choice is recorded with it.
        const UndoGestureStep choice(&f.manager, "Select Clip", UndoGestureStep::Kind::Choice);
        // The macro around it is already recording, so this choice does not switch recording off;
        // the single undo below has to take it back as well.
        f.select("three");
    }
    f.manager.endMacro();
    ASSERT_EQ(f.manager.count(), 1);
    f.manager.undo();
    // "one" rather than the empty initial value shows that the snapshot followed the unrecorded
    // write, and that "two" and "three" were undone as one step.
    EXPECT_EQ(qobject_cast<StringTranslator*>(f.selection->translator())->string(), "one");
}

// Edit, save, undo; a gesture that changes values and is taken back (a drag
// refused or cancelled): the values are back, and the steps, the redo list
// and the saved point are as they were, so redo still works. Only a gesture
// that pushed a command of another kind reached the stack, and leaves
// nothing to redo.
TEST(UndoManager, AGestureTakenBackAfterAnUndoLeavesTheRedoListAndTheSavedPoint)
{
    using undomanagertest::ModifiedFixture;
    using undomanagertest::set;
    const struct
    {
        const char* name;
        std::function<void(ModifiedFixture&)> gesture;
        // True when a foreign command was pushed inside the gesture, which puts the macro on the
        // stack at once and so drops the steps that could be redone.
        bool reachesStack;
    } rows[] = {
        {"a gesture that moves a value", [](ModifiedFixture& f) { f.run(set('C', "moving")); }, false},
        {"a gesture that moves one value many times and selects",
         [](ModifiedFixture& f) {
             for (const char* place : {"1", "2", "3"})
                 f.run(set('C', place));
             f.select("clip");
             f.run(set('B', "b"));
         },
         false},
        {"a gesture with a step of its own inside it",
         [](ModifiedFixture& f) {
             UndoGestureStep inner(&f.manager, "Trim Clip");
             f.run(set('C', "trimmed"));
             // The inner step puts C back to empty by itself; the outer one goes on and later
             // takes back B.
             inner.end(UndoGestureStep::End::TakeBack);
             f.run(set('B', "b"));
         },
         false},
        {"a gesture that records nothing", [](ModifiedFixture&) {}, false},
        {"a gesture that pushes a command of another kind",
         [](ModifiedFixture& f) {
             f.run(set('C', "moving"));
             f.manager.push(new QUndoCommand("Other"));
         },
         true},
    };
    for (const auto& row : rows)
        for (const bool savedBefore : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (savedBefore ? ", saved before the last edit" : ", saved after it"));
            ModifiedFixture f;
            undomanagertest::editSaveUndo(f, savedBefore);
            const int clean = f.manager.cleanIndex();

            UndoGestureStep drag(&f.manager, "Move Clip");
            row.gesture(f);
            drag.end(UndoGestureStep::End::TakeBack);
            // Back to the values from before the gesture, not to the initial ones: A stays at "x"
            // from the first edit.
            EXPECT_EQ(f.values(), "A=x B= C= T=off");
            EXPECT_EQ(qobject_cast<StringTranslator*>(f.selection->translator())->string(), "");
            EXPECT_EQ(f.manager.macroDepth(), 0);
            EXPECT_EQ(f.manager.index(), 1);
            if (row.reachesStack) {
                EXPECT_EQ(f.stack(), "A:>x");
                EXPECT_FALSE(f.manager.canRedo());
                // Saved after the second edit, the clean index was 2, and that step is gone, so no
                // index is clean any more and -1 is reported. Saved before, index 1 still exists
                // and stays clean.
                EXPECT_EQ(f.manager.cleanIndex(), savedBefore ? clean : -1);
                // The remaining checks need a redo list, which this kind of gesture does not
                // leave.
                continue;
            }
            EXPECT_EQ(f.stack(), "A:>x | A:x>y");
            EXPECT_TRUE(f.manager.canRedo());
            EXPECT_EQ(f.manager.cleanIndex(), clean);
            EXPECT_EQ(f.manager.isModified(), !savedBefore);

            f.manager.redo();
            EXPECT_EQ(f.values(), "A=y B= C= T=off");
            EXPECT_EQ(f.manager.isModified(), savedBefore);
            // What the gesture wrote was followed: the next change records
            // from the value as it is.
            f.run(set('C', "c"));
            // The old value is empty and not "moving" or "trimmed", so the snapshot followed the
            // taking back as well.
            EXPECT_EQ(f.stack(), "A:>x | A:x>y | C:>c");
        }
}

// A long gesture holds one command per state: taken back, each state is
// written once, straight to the value it had, not back through every move.
TEST(UndoManager, ALongGestureTakenBackWritesEachStateOnce)
{
    undomanagertest::UndoFixture f;
    struct Writes : Property::Observer
    {
        std::vector<std::string> heard;
        void stateChanged(Property* p) override { heard.push_back(p->translator()->string().toStdString()); }
    } writes;
    UndoGestureStep drag(&f.manager, "Move Clip");
    // The temporary string lives until the end of the whole call, so the borrowed pointer inside
    // the step stays valid while it runs.
    for (int place = 1; place <= 50; ++place)
        f.run(undomanagertest::set('C', std::to_string(place).c_str()));
    // Subscribed after the fifty moves, so that heard holds nothing but what taking the gesture
    // back writes.
    f.prop('C')->addObserver(&writes, false);
    drag.end(UndoGestureStep::End::TakeBack);
    f.prop('C')->removeObserver(&writes);
    // A single write of the starting value. Replaying the moves backwards would give 49, 48 and so
    // on before it, and show the user each place again.
    EXPECT_EQ(writes.heard, std::vector<std::string>{""});
    // The gesture was taken back, so it leaves no step behind, not even an empty one.
    EXPECT_EQ(f.manager.count(), 0);
}
