// The main window on a real client, offscreen: the node and its states, the
// root-context names of the main scene and a second load of it, a scene
// that is missing or broken, the QML types, the keyboard-controller switch,
// undo of tempo and signature, the unsaved-changes prompt on closing, the
// lock counters, view modes, recent files, the title and tool tips.

#include "GuiRig.h"

#include "gui/Components/PianoRoll/PianoRollMidiSender.h"

#include "controller/KeyboardControllerFactory.h"
#include "controller/MIDIKeyboardController.h"
#include "gui/BrowserController.h"
#include "controller/ShortcutController.h"
#include "gui/MainWindowRootContext.h"
#include "gui/MainWindowRules.h"
#include "gui/QmlTypes.h"
#include "gui/VEXADeclarativeView.h"

#include "Effects/EffectsController.h"
#include "Requests/InstrumentManager.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTypes.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManager/qelDevice.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/QuickItems.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDomDocument>
#include <QApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QSettings>
#include <QSignalSpy>
#include <QToolTip>

#include <memory>
#include <string>
#include <vector>

namespace {

using guitest::GuiRig;
using guitest::ScriptedDialogs;

// The fixture holds no window of its own: a test that needs one builds a GuiRig, drives it through
// state paths, menu actions and scripted dialog answers, and reads the effect back from the
// states, the scene's root context or the window. The helpers below serve that reading. A test
// body therefore starts from a fresh client and session, while what is process-wide, such as the
// QML registrations, is shared by the suite.
class MainWindow : public ::testing::Test
{
protected:
    // QML registrations belong to the process, not to an engine, so once for the suite is enough.
    // It has to come before the first engine loads anything; the test of the QML modules builds
    // bare engines without a GuiRig and depends on this call for the program's modules.
    static void SetUpTestSuite() { registerQmlTypes(); }
};

// Asks the view the window has at the time of the call, so after loadUI() the answer comes from
// the new scene's context. A name that was not set gives an invalid QVariant, which the isValid()
// checks rely on.
QVariant contextValue(VEXAGUI* gui, const QString& name)
{
    return gui->view()->rootContext()->contextProperty(name);
}

// Gives null both for a name that is not set and for one that holds a null object. A test that
// must tell the two apart has to ask contextValue() for validity as well.
QObject* contextObject(VEXAGUI* gui, const char* name)
{
    return contextValue(gui, QString::fromLatin1(name)).value<QObject*>();
}

// Runs the expression with the root context's names and the root object as its scope, so it
// resolves names much as the main scene does. It needs a loaded scene.
QVariant evaluate(VEXAGUI* gui, const QString& expression)
{
    QQmlExpression e(gui->view()->rootContext(), gui->view()->rootObject(), expression);
    const QVariant value = e.evaluate();
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work in void
    // functions only. A failing expression marks the test as failed, and the caller still gets
    // whatever value came back.
    EXPECT_FALSE(e.hasError()) << e.error().toString().toStdString();
    return value;
}

// Reads the names out of the property's state, so it tells what the list announces. That can
// differ from what child() or a state path can reach, which is why the tests check both.
QStringList childNames(Property* children)
{
    return ChildListTranslator::namesOf(children->state());
}

// Goes from the node's place in the tree to its states and then to the reactions between them. The
// order matters: the starting values are read before the later steps write to the same states.
TEST_F(MainWindow, IsTheListedNodeGuiWithItsChildrenAndStates)
{
    GuiRig rig;
    VEXAGUI* gui = rig.gui;
    EXPECT_EQ(gui->path(), "/Client/GUI");
    // The window is a widget and a node at once, and its base parts may lie at different
    // addresses, so the pointer is converted to the INode part before the comparison.
    EXPECT_EQ(rig.client->child("GUI"), static_cast<qel::INode*>(gui));
    EXPECT_TRUE(childNames(rig.client->childrenProperty()).contains("GUI"));
    EXPECT_EQ(gui->scriptedNode()->path(), "/Client/GUI/Scripted");
    EXPECT_EQ(gui->shortcutController()->path(), "/Client/GUI/ShortcutController");
    // The spy has to be attached before the state is written, or the signal would be missed. One
    // write that turns the state off must give one signal, with the new value as its argument.
    QSignalSpy enabled(gui->shortcutController(), &ShortcutController::enabledChanged);
    controllers::setOn(rig.property("/Client/GUI/ShortcutController/Enabled"), false);
    ASSERT_EQ(enabled.count(), 1);
    EXPECT_FALSE(enabled.first().at(0).toBool());
    // A meta-object cast by the class name reaches the node part.
    EXPECT_EQ(gui->qt_metacast("StateNode"), static_cast<void*>(static_cast<StateNode*>(gui)));

    // The starting value is compared as the translator's text, which is why two-state rows differ
    // between "No" and "Off" although both are off. The last field says whether the window's
    // children list names the state; a state that is not listed can still be reached by its path.
    struct Row
    {
        const char* name;
        int type;
        const char* initial;
        bool kept;
    };
    const Row rows[] = {
        {"ViewSpace", StateType::Integer, "1", false},
        {"PianoRollToolMode", StateType::Integer, "1", true},
        {"CurrentFocusArea", StateType::String, "", true},
        {"ShowModalApplicationOverlay", StateType::TwoState, "No", false},
        {"ShowHomeDialog", StateType::TwoState, "No", false},
        {"ShowSoundCloudLoginDialog", StateType::TwoState, "No", false},
        {"ShowAboutDialog", StateType::TwoState, "No", false},
        {"OnscreenKeyboardOctave", StateType::Integer, "0", false},
        {"ViewMode", StateType::StringList, "Default", false},
        {"TopAreaMaskEnabled", StateType::TwoState, "No", false},
        {"FromGUI", StateType::TwoState, "Off", true},
        {"AutomaticGapsClosing", StateType::TwoState, "On", true},
        {"AutomaticDrumPadMapping", StateType::TwoState, "On", true},
        {"SensetiveMouseOperation", StateType::TwoState, "Off", false},
    };
    const QStringList listed = childNames(gui->childrenProperty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Property* state = rig.property((std::string("/Client/GUI/") + row.name).c_str());
        // The next checks go through the translator, so a state without one ends the whole test
        // here rather than crashing in the row.
        ASSERT_NE(state->translator(), nullptr);
        EXPECT_EQ(state->state().type(), row.type);
        EXPECT_EQ(state->translator()->string(), QString::fromLatin1(row.initial));
        EXPECT_EQ(listed.contains(QString::fromLatin1(row.name)), row.kept);
    }
    EXPECT_EQ(controllers::entries(rig.property("/Client/GUI/ViewMode")),
              (QStringList{"Default", "SongArranger", "PianoRoll"}));
    // The octave keeps to its range.
    Property* octave = rig.property("/Client/GUI/OnscreenKeyboardOctave");
    // Values outside the range are clamped, not refused: 5 becomes 3 and -5 becomes -2. Had the
    // first write been refused, the octave would still be at its starting 0.
    controllers::setInteger(octave, 5);
    EXPECT_EQ(controllers::integer(octave), 3);
    controllers::setInteger(octave, -5);
    EXPECT_EQ(controllers::integer(octave), -2);
    // Reactions to the window's own states: a new view space returns to the
    // default view mode and lifts the top-area mask.
    controllers::setListIndex(rig.property("/Client/GUI/ViewMode"), 2);
    // The view mode and the mask are both moved off their starting values first, so that the
    // checks after the change of view space can pass through the reset alone. The view space
    // starts at 1, so writing 3 is a real change.
    controllers::setOn(rig.property("/Client/GUI/TopAreaMaskEnabled"), true);
    controllers::setInteger(rig.property("/Client/GUI/ViewSpace"), 3);
    EXPECT_EQ(controllers::listIndex(rig.property("/Client/GUI/ViewMode")), 0);
    EXPECT_FALSE(controllers::isOn(rig.property("/Client/GUI/TopAreaMaskEnabled")));
    // The tool entries follow the piano roll's tool mode, and back.
    controllers::setInteger(rig.property("/Client/GUI/PianoRollToolMode"), 4);
    EXPECT_TRUE(gui->menuAction("Velocity Tool")->isChecked());
    // The other direction: mode 4 has just checked the velocity entry, and triggering the pencil
    // entry must write 2 into the state.
    gui->menuAction("Pencil Tool")->trigger();
    EXPECT_EQ(controllers::integer(rig.property("/Client/GUI/PianoRollToolMode")), 2);
}

// Checks the root context in three steps: the names, the identity of the object behind each name,
// and expressions run inside the scene. A name that is set but bound to the wrong object passes
// the first step and fails the second.
TEST_F(MainWindow, TheMainSceneSeesEveryRootContextNameInOrder)
{
    GuiRig rig;
    VEXAGUI* gui = rig.gui;
    // These are ASSERTs because the lines below dereference the view and its root object.
    ASSERT_NE(gui->view(), nullptr);
    ASSERT_EQ(gui->view()->status(), QQuickWidget::Ready);
    ASSERT_NE(gui->view()->rootObject(), nullptr);
    EXPECT_EQ(gui->centralWidget(), gui->view());
    EXPECT_EQ(gui->view()->source(), QUrl("file:///vfs:/UI/AppSkin/Main.qml"));
    EXPECT_EQ(gui->scriptRoot()->skinRoot(), QUrl("file:///vfs:/UI/AppSkin"));

    const QStringList names{"QelView", "GUI", "VEXA", "guiMidiSender", "pianoRollMidiSender", "browserModel",
                            "fxBrowserModel", "sessionController", "instrumentManager", "effectsController",
                            "shortcutController", "selectAllAction", "tripletAction", "showMixerChannelsAction",
                            "keyboardController"};
    // Comparing the lists also compares their order, so a name added, dropped or moved in the
    // window's list fails here. Whoever changes that list has to change this one and the table of
    // objects below.
    EXPECT_EQ(mainwindow::rootContextNames(), names);
    for (const QString& name : names)
        EXPECT_TRUE(contextValue(gui, name).isValid()) << name.toStdString() << " is not set";

    struct Row
    {
        const char* name;
        QObject* object;
    };
    const Row rows[] = {
        {"QelView", gui->view()},
        {"GUI", gui},
        {"VEXA", gui->scriptRoot()},
        {"guiMidiSender", gui->guiMidiSender()},
        {"pianoRollMidiSender", gui->pianoRollMidiSender()},
        {"browserModel", gui->browser()->model()},
        {"fxBrowserModel", gui->fxBrowser()->model()},
        {"sessionController", rig.client->sessionController()},
        {"instrumentManager", static_cast<QObject*>(rig.client->instrumentManager())},
        {"effectsController", static_cast<QObject*>(rig.client->effectsController())},
        {"shortcutController", gui->shortcutController()},
        {"selectAllAction", gui->menuAction("Select All")},
        {"tripletAction", gui->menuAction("Triplet Grid")},
        {"showMixerChannelsAction", gui->menuAction("Show Mixer Channels On/Off")},
        {"keyboardController", rig.client->keyboardController("Default")},
    };
    for (const Row& row : rows)
        EXPECT_EQ(contextObject(gui, row.name), row.object) << row.name;
    // The GUI's notes reach the MIDI processors, the piano roll's pass them by.
    ASSERT_NE(gui->guiMidiSender(), nullptr);
    ASSERT_NE(gui->pianoRollMidiSender(), nullptr);
    EXPECT_TRUE(gui->guiMidiSender()->device()->feedsMidiProcessors());
    EXPECT_FALSE(gui->pianoRollMidiSender()->device()->feedsMidiProcessors());
    // The scene reaches the service object and the enumeration of groups.
    EXPECT_EQ(evaluate(gui, "VEXA.getVersionString()").toString(), QStringLiteral("1.4.1"));
    EXPECT_EQ(evaluate(gui, "shortcutController.objectName").toString(), QStringLiteral("ShortcutController"));
    // Asks for the type and does not call the method, since a call would replace the view in whose
    // context this expression runs.
    EXPECT_EQ(evaluate(gui, "typeof GUI.loadUI").toString(), QStringLiteral("function"));
    // The scene made its own state through the service object.
    Property* sound = rig.property("/Client/GUI/Scripted/SoundComponent");
    EXPECT_EQ(sound->state().type(), StateType::Integer);
}

TEST_F(MainWindow, ASecondLoadBuildsTheSceneAfreshWithEveryName)
{
    GuiRig rig;
    VEXAGUI* gui = rig.gui;
    // Opened after the rig has done its first load, so the check for warnings further down covers
    // the second load alone.
    varnel::test::MessageCapture log;
    // QPointer turns null when its object is destroyed, so the test can ask whether the old view,
    // scene and engine are gone without touching freed memory.
    QPointer<VEXADeclarativeView> oldView = gui->view();
    QPointer<QQuickItem> oldScene = gui->view()->rootObject();
    QPointer<QQmlEngine> oldEngine = gui->view()->engine();
    gui->loadUI();
    // The old view is still alive at this point, as its deletion is deferred. The new one
    // therefore cannot have been given the same address, and the comparison proves that a new view
    // was made.
    ASSERT_NE(gui->view(), oldView.data());
    EXPECT_EQ(gui->centralWidget(), gui->view());
    // The old view goes once control returns to the event loop (the scene
    // itself may have asked for the new one).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The test runs no event loop, so the DeferredDelete events were sent by hand just above.
    // Scene and engine have to go along with the view; one left behind would pile up with each
    // further load.
    EXPECT_TRUE(oldView.isNull());
    EXPECT_TRUE(oldScene.isNull());
    EXPECT_TRUE(oldEngine.isNull());
    ASSERT_NE(gui->view()->rootObject(), nullptr);
    for (const QString& name : mainwindow::rootContextNames())
        EXPECT_TRUE(contextValue(gui, name).isValid()) << name.toStdString();
    EXPECT_EQ(contextObject(gui, "QelView"), gui->view());
    EXPECT_EQ(contextObject(gui, "VEXA"), gui->scriptRoot());
    EXPECT_EQ(contextObject(gui, "keyboardController"), rig.client->keyboardController("Default"));
    // The scene found its state made and did not make it again.
    EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join('\n').toStdString();

    // A scene that calls Qt.quit() closes the window.
    gui->show();
    // The expression runs in the second view's engine, so this also shows that the reaction to
    // quit is connected again for a new engine and not just for the first.
    QQmlExpression quit(gui->view()->rootContext(), gui->view()->rootObject(), "Qt.quit()");
    quit.evaluate();
    // Lets a close that was queued, rather than done inside the call, take place before the check.
    QCoreApplication::processEvents();
    EXPECT_FALSE(gui->isVisible());
}

// Each case starts a whole rig on a faulty scene and expects the same outcome: a view in the error
// state, without a root object but still the central widget, and a log entry that names the place.
TEST_F(MainWindow, AMissingOrBrokenSceneIsLoggedWithFileAndLineAndTheWindowStays)
{
    struct Case
    {
        const char* name;
        GuiRig::Files files;
        const char* where;
        const char* what;
    };
    const Case cases[] = {
        {"missing", {{"UI/AppSkin/Other.qml", "import QtQuick 2.15\nItem {}\n"}}, "Main.qml", ""},
        {"syntax error", {{"UI/AppSkin/Main.qml", "import QtQuick 2.15\nItem {\n    width: (\n}\n"}}, "Main.qml:4", ""},
        {"unknown type", {{"UI/AppSkin/Main.qml", "import QtQuick 2.15\nItem {\n    NoSuchItem {}\n}\n"}},
         "Main.qml:3", "NoSuchItem"},
        {"service object made",
         {{"UI/AppSkin/Main.qml", "import QtQuick 2.15\nimport VEXA 1.0\nItem {\n    ScriptRoot {}\n}\n"}}, "Main.qml:4",
         qmltypes::kUncreatableReason},
        {"group object made",
         {{"UI/AppSkin/Main.qml", "import QtQuick 2.15\nimport VEXA 1.0\nItem {\n    ShortcutGroup {}\n}\n"}},
         "Main.qml:4", qmltypes::kUncreatableReason},
        {"later program module", {{"UI/AppSkin/Main.qml", "import QtQuick 2.15\nimport VEXA 1.1\nItem {}\n"}},
         "Main.qml:2", "VEXA"},
        {"later personality module",
         {{"UI/AppSkin/Main.qml", "import QtQuick 2.15\nimport VarnelControl 2.0\nItem {}\n"}}, "Main.qml:2",
         "VarnelControl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig because the scene loads while the rig is being built; a capture
        // opened afterwards would miss the report.
        varnel::test::MessageCapture log;
        GuiRig rig(c.files);
        ASSERT_NE(rig.gui->view(), nullptr);
        EXPECT_EQ(rig.gui->view()->status(), QQuickWidget::Error);
        EXPECT_EQ(rig.gui->view()->rootObject(), nullptr);
        EXPECT_EQ(rig.gui->centralWidget(), rig.gui->view());
        const QStringList reported = log.matching({"The user interface failed to load:", c.where, c.what});
        EXPECT_FALSE(reported.isEmpty()) << log.messages().join('\n').toStdString();
        // The window still works: its menus and states are there.
        EXPECT_NE(rig.gui->menuAction("Duplicate Clip"), nullptr);
        // A further load of the same faulty scene has to end the same way, with a view in the
        // error state that can still be asked for its status.
        rig.gui->loadUI();
        EXPECT_EQ(rig.gui->view()->status(), QQuickWidget::Error);
    }
}

// Saves one session with the window's node, makes a second file by cutting that node out, and
// opens both in turn. The file without the node must leave the live node attached and its states
// at their starting values; the full one must bring the saved values back.
TEST_F(MainWindow, ItsKeptStatesTravelWithASessionAndAFileWithoutItLeavesItInPlace)
{
    GuiRig rig;
    SessionController* session = rig.client->sessionController();
    // A state made through the scene's service object, so that the test covers what lies below
    // Scripted as well as the window's own states. Its value of 7 is looked for at the end.
    ASSERT_TRUE(rig.gui->scriptRoot()->createProperty("Zoom", false, true, StateType::Integer));
    controllers::setInteger(rig.property("/Client/GUI/Scripted/Zoom"), 7);
    controllers::setInteger(rig.property("/Client/GUI/PianoRollToolMode"), 4);
    ASSERT_TRUE(session->saveSession(rig.dir.filePath("With.vns")));
    // Reads back the path the session reports rather than taking it to equal the one passed to
    // saveSession().
    const QString withGui = session->sessionFileName();

    // The same session as a program without the window would have written it.
    QFile file(withGui);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QDomDocument document;
    ASSERT_TRUE(document.setContent(&file));
    file.close();
    QDomElement client = document.documentElement().firstChildElement("subset");
    QDomElement gui;
    // Walks the direct child nodes only, since the window's node sits right below the client. A
    // search through all descendants could find a node of the same name deeper down.
    for (QDomElement e = client.firstChildElement("node"); !e.isNull(); e = e.nextSiblingElement("node"))
        if (e.attribute("name") == QLatin1String("GUI"))
            gui = e;
    ASSERT_FALSE(gui.isNull()) << "the window's node is not in the session";
    EXPECT_FALSE(gui.toElement().elementsByTagName("node").isEmpty());
    // QDomElement is a handle to a shared node, not a copy, so removing the child here changes the
    // document that is written out in the next statement.
    client.removeChild(gui);
    const QString withoutGui = rig.dir.writeFile("Without.vns", document.toByteArray());

    // 2 is neither the saved 4 nor the starting 1, so the values expected after each opening can
    // come only from the opening itself.
    controllers::setInteger(rig.property("/Client/GUI/PianoRollToolMode"), 2);
    session->openSession(withoutGui);
    EXPECT_EQ(rig.client->child("GUI"), static_cast<qel::INode*>(rig.gui));
    EXPECT_TRUE(childNames(rig.client->childrenProperty()).contains("GUI"));
    EXPECT_EQ(rig.gui->path(), "/Client/GUI");
    // Opening starts from the state of the program's start.
    EXPECT_EQ(controllers::integer(rig.property("/Client/GUI/PianoRollToolMode")), 1);

    session->openSession(withGui);
    EXPECT_EQ(rig.client->child("GUI"), static_cast<qel::INode*>(rig.gui));
    // The tool mode was 1 after the previous opening, so 4 shows that it was read from this file.
    EXPECT_EQ(controllers::integer(rig.property("/Client/GUI/PianoRollToolMode")), 4);
    EXPECT_EQ(controllers::integer(rig.property("/Client/GUI/Scripted/Zoom")), 7);
}

// Uses bare engines without a window, so a failure here points at the registration and not at the
// main scene. Importing 1.0 must work, while 1.1 and 2.0 must fail at the import.
TEST_F(MainWindow, TheQmlModulesKnowTheRegisteredTypesAtVersionOneOnly)
{
    struct Case
    {
        const char* name;
        const char* qml;
        bool loads;
        const char* error;
    };
    // The two cases that load share one check, that w is 13. In the first, this pins the number
    // behind ShortcutGroup.Wildcard as QML sees it; in the last, w is set to 13 by the text itself
    // and shows that the Keyboard type was created with its bindings.
    const Case cases[] = {
        {"groups", "import QtQml 2.15\nimport VEXA 1.0\nQtObject { property int w: ShortcutGroup.Wildcard }", true, ""},
        {"service object", "import QtQml 2.15\nimport VEXA 1.0\nScriptRoot {}", false, qmltypes::kUncreatableReason},
        {"group object", "import QtQml 2.15\nimport VEXA 1.0\nShortcutGroup {}", false, qmltypes::kUncreatableReason},
        {"later version", "import QtQml 2.15\nimport VEXA 1.1\nQtObject {}", false, "VEXA"},
        {"later personality version", "import QtQml 2.15\nimport VarnelControl 2.0\nQtObject {}", false,
         "VarnelControl"},
        {"a personality", "import VarnelControl 1.0\nKeyboard { property int w: 13 }", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QQmlEngine engine;
        QQmlComponent component(&engine);
        // The text comes from the first argument; the URL serves as its base address and as the
        // file name in error messages, so no such file has to exist.
        component.setData(c.qml, QUrl("file:///registration.qml"));
        // create() hands the object to the caller and gives null when the component has errors.
        // Being declared last, the object is destroyed before the component and the engine it
        // depends on.
        std::unique_ptr<QObject> object(component.create());
        EXPECT_EQ(object != nullptr, c.loads) << component.errorString().toStdString();
        if (!c.loads) {
            EXPECT_TRUE(component.errorString().contains(QString::fromLatin1(c.error)))
                << component.errorString().toStdString();
        } else if (object) {
            EXPECT_EQ(object->property("w").toInt(), 13);
        }
    }
}

/// Counts its activations; the difference is 1 while it is active.
class CountingKeyboard : public MIDIKeyboardController
{
public:
    // Passes its arguments through to the real controller class, so the client treats it like any
    // other controller and only activation is replaced by counting.
    CountingKeyboard(qel::INode* parent, const QString& name, StateMap* map)
        : MIDIKeyboardController(parent, name, map, false)
    {
    }
    void activate() override { ++activations; }
    void deactivate() override { ++deactivations; }
    // A controller activated twice without a deactivation gives 2 and one deactivated too often
    // gives -1, so a check for 1 or 0 also catches doubled calls.
    int active() const { return activations - deactivations; }

    int activations = 0;
    int deactivations = 0;
};

// Runs the same steps with and without a controller under "Default", since an unknown name is
// handled differently in the two: with it the client falls back, without it the controller in use
// stays.
TEST_F(MainWindow, AnUnknownKeyboardControllerLeavesDefaultOrElseThePreviousOneActive)
{
    for (const bool withDefault : {true, false}) {
        SCOPED_TRACE(withDefault ? "with Default" : "without Default");
        GuiRig rig;
        CountingKeyboard* fallback = nullptr;
        if (withDefault) {
            // The node is called "Fallback" but stored under "Default"; the client looks a
            // controller up by the name given to setKeyboardController(), not by the node's own.
            fallback = new CountingKeyboard(rig.client, "Fallback", rig.map.get());
            rig.client->setKeyboardController("Default", fallback);
        } else {
            // Storing null takes away the controller the client started with, so this run has
            // nothing to fall back on.
            rig.client->setKeyboardController("Default", nullptr);
        }
        auto* keys = new CountingKeyboard(rig.client, "Keys", rig.map.get());
        rig.client->setKeyboardController("Keys", keys);
        // The plain controller the scene held is gone; the scene holds null.
        EXPECT_EQ(contextObject(rig.gui, "keyboardController"), nullptr);
        Property* name = rig.property("/Client/KeyboardControllerName");

        controllers::setText(name, "Keys");
        EXPECT_EQ(keys->active(), 1);
        EXPECT_EQ(contextObject(rig.gui, "keyboardController"), keys);

        controllers::setText(name, "Nothing by this name");
        // With a fallback the name state itself is corrected to "Default" and the activation moves
        // over. Without one the unknown name stays in the state while the earlier controller goes
        // on working, so the state alone does not tell which controller is active.
        if (withDefault) {
            EXPECT_EQ(controllers::text(name), QStringLiteral("Default"));
            EXPECT_EQ(fallback->active(), 1);
            EXPECT_EQ(keys->active(), 0);
            EXPECT_EQ(contextObject(rig.gui, "keyboardController"), fallback);
        } else {
            EXPECT_EQ(controllers::text(name), QStringLiteral("Nothing by this name"));
            EXPECT_EQ(keys->active(), 1);
            EXPECT_EQ(contextObject(rig.gui, "keyboardController"), keys);
        }
        // A new scene gets the active controller.
        rig.gui->loadUI();
        // In the run without a fallback the name state holds an unknown name at this point, so the
        // new scene must be given the active controller and not the result of looking that name
        // up.
        EXPECT_EQ(contextObject(rig.gui, "keyboardController"), withDefault ? static_cast<QObject*>(fallback) : keys);
    }
}

/// Hands each request its controllers when the test says, as a factory
/// that makes them in the background does.
class AnsweringLaterFactory : public KeyboardControllerFactory
{
public:
    // The request is held weakly so that this record does not keep it alive; expired() then tells
    // whether the client has let go of it. The callback is kept so that the test can answer later,
    // and more than once.
    struct Asked
    {
        std::weak_ptr<void> request;
        Made made;
    };
    // Returns without calling back, so the client has to cope with a device whose controller is
    // still to come. The caller becomes the sole owner of the returned request.
    std::shared_ptr<void> requestController(qel::INode*, const QString&, StateMap*, qelIdentifiedDevice*,
                                            Made made) override
    {
        // The char carries no meaning; it is there so that there is something to own and to see
        // expire.
        std::shared_ptr<void> request = std::make_shared<char>(0);
        asked.push_back({request, std::move(made)});
        return request;
    }

    // Holds the requests in the order they were made. The test below counts on that: index 0 is
    // the first device of its list and index 1 the second.
    std::vector<Asked> asked;
};

// A port that accepts start and stop and delivers no notes, as the test needs a device with an
// input but none of its input.
class SilentInPort : public qelMidiInDevice
{
public:
    std::string name() const override { return "In"; }
    bool start(qelDeviceCallback*) override { return true; }
    bool stop() override { return true; }
    bool feedsMidiProcessors() const override { return true; }
};

// The same text fills both constructor arguments, and the test later finds the device's controller
// under it.
qel::refptr<qelIdentifiedDevice> deviceWithAnInput(const std::string& name)
{
    qel::refptr<qelIdentifiedDevice> device(new qelIdentifiedDevice(name, name));
    device->midiInPorts().push_back(qel::refptr<qelMidiInDevice>(new SilentInPort));
    return device;
}

// A device's controller handed over again, while the device is there (one
// chosen once more was known of it): the controller it had is deactivated
// once and leaves the client; the new one takes its place, and when the
// user had chosen that device it stays chosen, the new controller the
// scene's and active, nothing else active in between. Handed none, the
// device has none.
TEST_F(MainWindow, AControllerHandedOverAgainReplacesTheDevicesOwnAndTheUsersChoiceStays)
{
    GuiRig rig;
    // The pointer is kept because the test goes on reading the recorded requests and calling their
    // callbacks after the client has been given the factory.
    auto* factory = new AnsweringLaterFactory;
    rig.client->setKeyboardControllerFactory(factory);
    Property* name = rig.property("/Client/KeyboardControllerName");
    // Returns a counted reference which the test holds to its end, so the counters can still be
    // read after the client has dropped the controller.
    const auto keyboard = [&](const char* what) {
        return qel::refptr<CountingKeyboard>(new CountingKeyboard(rig.client, what, rig.map.get()));
    };
    // Answers a request the way the factory would. The ASSERT leaves the lambda only, not the
    // test: with an expired request the callback is skipped and the later checks report what is
    // missing. A bad index throws from at().
    const auto handOver = [&](size_t request, const qel::refptr<CountingKeyboard>& controller) {
        ASSERT_FALSE(factory->asked.at(request).request.expired()) << "the request is held while its device is there";
        factory->asked.at(request).made(qel::refptr<MIDIKeyboardController>(controller.get()));
    };
    const qel::refptr<CountingKeyboard> fallback = keyboard("fallback");
    rig.client->setKeyboardController("Default", fallback.get());
    // Two devices with an input give two requests, and neither has a controller until it is handed
    // over.
    rig.client->createKeyboardController({deviceWithAnInput("Keys"), deviceWithAnInput("Pads")});
    ASSERT_EQ(factory->asked.size(), 2u);
    const qel::refptr<CountingKeyboard> keys = keyboard("keys"), pads = keyboard("pads");
    handOver(0, keys);
    handOver(1, pads);
    controllers::setText(name, "Keys");
    ASSERT_EQ(keys->active(), 1);

    // Second answers through the same two callbacks, one for the chosen device and one for a
    // device the user did not choose.
    const qel::refptr<CountingKeyboard> ownKeys = keyboard("own keys"), ownPads = keyboard("own pads");
    handOver(0, ownKeys);
    handOver(1, ownPads);
    EXPECT_EQ(rig.client->keyboardController("Keys"), ownKeys.get());
    EXPECT_EQ(rig.client->keyboardController("Pads"), ownPads.get());
    EXPECT_EQ(keys->deactivations, 1);
    // This controller was not the chosen one and is still deactivated on leaving, so deactivate()
    // has to bear a call without an activation before it.
    EXPECT_EQ(pads->deactivations, 1);
    EXPECT_EQ(controllers::text(name).toStdString(), "Keys") << "the user's choice stays with the device";
    EXPECT_EQ(ownKeys->active(), 1);
    // Counts activations instead of asking active(): a short detour over the fallback would leave
    // active() at 0 again but would show here.
    EXPECT_EQ(fallback->activations, 0) << "nothing else was worked with in between";
    EXPECT_EQ(ownPads->activations, 0);
    EXPECT_EQ(contextObject(rig.gui, "keyboardController"), ownKeys.get());

    // An empty reference is a valid answer and means that the device has no controller: the
    // previous one is deactivated and the lookup by name then gives null.
    handOver(1, qel::refptr<CountingKeyboard>());
    EXPECT_EQ(rig.client->keyboardController("Pads"), nullptr);
    EXPECT_EQ(ownPads->deactivations, 1);
    // Gone, the device's request goes with it.
    rig.client->createKeyboardController({});
    EXPECT_TRUE(factory->asked[0].request.expired());
    EXPECT_TRUE(factory->asked[1].request.expired());
}

// Checks first which paths the undo manager watches and then takes one step back in each of tempo
// and signature, comparing the value before with the value after.
TEST_F(MainWindow, TempoAndSignatureChangesAreUndoable)
{
    GuiRig rig;
    for (const char* path : {"/Client/Conductor/Tempo", "/Client/Conductor/Signature", "/Host/TestProperty",
                             "/Client/Arranger/EditClipProxy", "/Client/Arranger/SelectedClip"})
        EXPECT_TRUE(rig.undo.isPropertyRegistered(QString::fromLatin1(path))) << path;
    // These two paths must not exist, so that tempo and signature each have one place, below the
    // conductor.
    EXPECT_FALSE(rig.map->hasProperty("/Client/Tempo/Tempo"));
    EXPECT_FALSE(rig.map->hasProperty("/Client/Arranger/Signature"));

    Property* tempo = rig.property("/Client/Conductor/Tempo");
    const float before = controllers::normalized(tempo);
    // Picks a target on the other side of the middle, so the write is a real change whatever the
    // starting tempo: 0.3 goes to 0.75 and 0.8 to 0.25. Writing the value already there would
    // leave nothing to undo.
    controllers::setNormalized(tempo, before > 0.5f ? 0.25f : 0.75f);
    ASSERT_TRUE(rig.undo.canUndo());
    // The step is named where the user reads it: the history and the Edit
    // menu's entries.
    EXPECT_EQ(rig.undo.text(rig.undo.index() - 1).toStdString(), "Change Tempo");
    EXPECT_EQ(rig.gui->menuAction("Undo")->text().toStdString(), "Undo Change Tempo");
    rig.undo.undo();
    EXPECT_FLOAT_EQ(controllers::normalized(tempo), before);
    EXPECT_EQ(rig.gui->menuAction("Redo")->text().toStdString(), "Redo Change Tempo");

    Property* signature = rig.property("/Client/Conductor/Signature");
    const int index = controllers::listIndex(signature);
    // Takes the first entry, or the second if the first is already chosen, for the same reason:
    // the index has to change.
    controllers::setListIndex(signature, index == 0 ? 1 : 0);
    ASSERT_TRUE(rig.undo.canUndo());
    EXPECT_EQ(rig.gui->menuAction("Undo")->text().toStdString(), "Undo Change Time Signature");
    rig.undo.undo();
    EXPECT_EQ(controllers::listIndex(signature), index);
}

TEST_F(MainWindow, ClosingWithUnsavedChangesAsksAndCancelKeepsTheWindow)
{
    GuiRig rig;
    VEXAGUI* gui = rig.gui;
    gui->show();
    Property* tempo = rig.property("/Client/Conductor/Tempo");
    // Without a real change the session would count as saved and closing would not ask.
    controllers::setNormalized(tempo, controllers::normalized(tempo) > 0.5f ? 0.25f : 0.75f);
    ASSERT_TRUE(rig.client->sessionController()->isModified());
    gui->onSessionBecameClean(false);
    EXPECT_EQ(gui->windowTitle(), QStringLiteral("Qel Sound Labs Varnel - Edited"));

    // The answer has to be queued before close(), which asks and takes it within the call. The
    // buttons are Save, Don't Save and Cancel in that order, so the third one cancels.
    rig.dialogs.answers.push_back(SessionDialogs::ThirdButton);
    EXPECT_FALSE(gui->close());
    EXPECT_TRUE(gui->isVisible());
    ASSERT_EQ(rig.dialogs.asked.size(), 1u);
    EXPECT_EQ(rig.dialogs.asked[0].text,
              QStringLiteral("Do you want to save the changes made to the current session?"));
    EXPECT_EQ(rig.dialogs.asked[0].buttons, (QStringList{"Save", "Don't Save", "Cancel"}));

    // The second button is Don't Save, so the window closes with the changes dropped. The count of
    // 2 below shows that the question was put again and the earlier Cancel was not remembered.
    rig.dialogs.answers.push_back(SessionDialogs::SecondButton);
    EXPECT_TRUE(gui->close());
    EXPECT_FALSE(gui->isVisible());
    EXPECT_EQ(rig.dialogs.asked.size(), 2u);
}

TEST_F(MainWindow, TheHomeDialogRaisesEachLockCounterOnceWhileItShows)
{
    GuiRig rig;
    Property* shown = rig.property("/Client/GUI/ShowHomeDialog");
    const char* counters[] = {"/Client/TactilinkLockControls", "/Client/TactilinkLockTransport",
                              "/Client/TactilinkLockNavigation"};
    // The repeated steps are the point. Showing a dialog that already shows must leave the
    // counters at 1, not 2, and hiding a hidden one must leave them at 0, not -1; otherwise a lock
    // would outlast the dialog or be missing the next time.
    const struct
    {
        bool show;
        int expected;
    } steps[] = {{true, 1}, {true, 1}, {false, 0}, {false, 0}, {true, 1}, {false, 0}};
    for (const auto& step : steps) {
        controllers::setOn(shown, step.show);
        for (const char* counter : counters)
            EXPECT_EQ(controllers::integer(rig.property(counter)), step.expected) << counter;
    }
}

TEST_F(MainWindow, SwitchViewModesCyclesAllModesOnlyInTheEditViewSpace)
{
    struct Case
    {
        int viewSpace;
        std::vector<int> cycle;
    };
    // Index 0 is the default mode, 1 the song arranger and 2 the piano roll. In view space 3 the
    // entry steps 0, 1, 2 and back to 0; in the others it goes back and forth between 0 and 1.
    const Case cases[] = {
        {3, {1, 2, 0, 1}},
        {1, {1, 0, 1, 0}},
        {0, {1, 0, 1, 0}},
    };
    GuiRig rig;
    Property* mode = rig.property("/Client/GUI/ViewMode");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.viewSpace);
        // Changing the view space returns the mode to 0, which is why each row starts with 1. The
        // first row ends in mode 1, so without that reset the second row's first trigger would
        // give 0.
        controllers::setInteger(rig.property("/Client/GUI/ViewSpace"), c.viewSpace);
        for (int expected : c.cycle) {
            rig.gui->menuAction("Switch View Modes")->trigger();
            EXPECT_EQ(controllers::listIndex(mode), expected);
        }
    }
    EXPECT_EQ(mainwindow::nextViewMode(2, 3, 1), 0);
}

TEST_F(MainWindow, OpenRecentListsTheRecentFilesThatStillExist)
{
    // With the ending of 4 characters the names are 40 and 41 long, one on each side of the length
    // at which the menu begins to shorten.
    const QString name40 = QString(36, 'a') + ".vns";
    const QString name41 = QString(37, 'b') + ".vns";
    QStringList paths;
    // The callback runs while the rig is being built, so files and settings are in place by the
    // time the session controller reads its recent list. It also fills the list of paths the
    // checks use.
    GuiRig rig({}, [&](GuiRig& r) {
        paths = QStringList{r.dir.writeFile("songs/a.vns", "x"), r.dir.writeFile("songs/gone.vns", "x"),
                            r.dir.writeFile("songs/" + name40, "x"), r.dir.writeFile("songs/" + name41, "x")};
        QSettings settings;
        for (int i = 0; i < paths.size(); ++i)
            settings.setValue(QStringLiteral("Recent%1").arg(i), paths[i]);
    });
    ASSERT_EQ(rig.client->sessionController()->recentSessions(), paths);
    // The file goes after the list was read, so the list still names it and the menu has to check
    // for the file while it is being filled.
    QFile::remove(paths[1]);
    rig.gui->populateRecentFilesMenu();

    const QList<QAction*> entries = rig.gui->recentMenu()->actions();
    ASSERT_EQ(entries.size(), 3);
    EXPECT_EQ(entries[0]->text(), QStringLiteral("1 a.vns"));
    EXPECT_EQ(entries[1]->text(), "2 " + name40);
    // The shortened name keeps both ends: 19 characters, three dots and the last 18 with the
    // ending, which is 19 + 3 + 14 + 4 = 40.
    EXPECT_EQ(entries[2]->text(), "3 " + QString(19, 'b') + "..." + QString(14, 'b') + ".vns");
    EXPECT_EQ(entries[2]->text().size(), 2 + 40);
    // The number in the text counts the entries shown, while data() keeps the place in the full
    // recent list. With the second file gone the entries read 1, 2, 3 but carry 0, 2, 3; taking
    // the shown number for the index would open the wrong session.
    EXPECT_EQ(entries[0]->data().toInt(), 0);
    EXPECT_EQ(entries[1]->data().toInt(), 2);
    EXPECT_EQ(entries[2]->data().toInt(), 3);
    EXPECT_TRUE(rig.gui->recentMenu()->isEnabled());

    // No file left: the submenu is disabled.
    for (const QString& path : paths)
        QFile::remove(path);
    rig.gui->populateRecentFilesMenu();
    EXPECT_TRUE(rig.gui->recentMenu()->actions().isEmpty());
    EXPECT_FALSE(rig.gui->recentMenu()->isEnabled());
}

TEST_F(MainWindow, OpenRecentWorksWhileTheHomePageShows)
{
    QString song;
    // The file's content is no real session, which does not matter as it is listed and not opened.
    GuiRig rig({}, [&](GuiRig& r) {
        song = r.dir.writeFile("songs/a.vns", "x");
        QSettings().setValue(QStringLiteral("Recent0"), song);
    });
    rig.gui->populateRecentFilesMenu();
    // Showing the home page changes which menu entries are enabled, and others such as Duplicate
    // Clip are switched off by it. The recent files and Open must stay out of that, whether the
    // list was made before or during the page.
    controllers::setOn(rig.property("/Client/GUI/ShowHomeDialog"), true);
    const QList<QAction*> entries = rig.gui->recentMenu()->actions();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(rig.gui->recentMenu()->isEnabled());
    EXPECT_TRUE(entries[0]->isEnabled()) << "a returning user could not pick it";
    EXPECT_TRUE(rig.gui->menuAction("Open...")->isEnabled());
    // The list made again while the page shows: the same.
    rig.gui->populateRecentFilesMenu();
    ASSERT_EQ(rig.gui->recentMenu()->actions().size(), 1);
    EXPECT_TRUE(rig.gui->recentMenu()->actions()[0]->isEnabled());
}

TEST_F(MainWindow, TheTitleSaysEditedWhileTheSessionDiffersFromWhatWasSaved)
{
    GuiRig rig;
    const QString plain = rig.gui->windowTitle();
    // The checks below compare with this title, so it has to be that of an unmodified session.
    ASSERT_FALSE(plain.endsWith(" - Edited"));
    Property* tempo = rig.property("/Client/Conductor/Tempo");
    controllers::setNormalized(tempo, controllers::normalized(tempo) > 0.5f ? 0.25f : 0.75f);
    EXPECT_EQ(rig.gui->windowTitle(), plain + " - Edited");
    // Undoing the one change brings the session back to what counts as saved, so the mark must go
    // without a save.
    rig.undo.undo();
    EXPECT_EQ(rig.gui->windowTitle(), plain);
    // Picking a clip is undone like an edit, but edits nothing.
    controllers::setText(rig.property("/Client/Arranger/SelectedClip"), "Picked");
    ASSERT_TRUE(rig.undo.canUndo());
    EXPECT_EQ(rig.gui->windowTitle(), plain);
    EXPECT_FALSE(rig.client->sessionController()->isModified());
    // A channel's fader is no undo step, but a save keeps it.
    const QString master = "/Client/Mixer/Master/Volume";
    // The character pointer belongs to a temporary byte array that lives until the end of this
    // statement, so it must not be kept for later use.
    Property* fader = rig.property(master.toUtf8().constData());
    const float level = controllers::normalized(fader);
    controllers::setNormalized(fader, level > 0.5f ? 0.25f : 0.75f);
    EXPECT_EQ(rig.gui->windowTitle(), plain + " - Edited");
    // Sets the old level by a second write, not by undo. The mark has to go because the value
    // matches the saved one again, so it cannot depend on counting changes or undo steps.
    controllers::setNormalized(fader, level);
    EXPECT_EQ(rig.gui->windowTitle(), plain) << "back where it was saved";
}

TEST_F(MainWindow, TheTitleNamesTheSessionFileAndItsUnsavedChanges)
{
    struct Case
    {
        const char* fileName;
        bool modified;
        const char* title;
    };
    // The title shows the last part of the path, and a name without a folder counts as no session
    // file, so it is left out. The mark for changes is added last and does not depend on whether a
    // file is named.
    const Case cases[] = {
        {"", false, "Qel Sound Labs Varnel"},
        {"NoFolder.vns", false, "Qel Sound Labs Varnel"},
        {"/songs/My Song.vnsp/My Song.vns", false, "Qel Sound Labs Varnel - My Song.vns"},
        {"/songs/My Song.vnsp/My Song.vns", true, "Qel Sound Labs Varnel - My Song.vns - Edited"},
        {"NoFolder.vns", true, "Qel Sound Labs Varnel - Edited"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mainwindow::windowTitle(QString::fromUtf8(c.fileName), c.modified), QString::fromUtf8(c.title))
            << c.fileName << " " << c.modified;

    GuiRig rig;
    // Calls the slot directly, so the title follows the name it is handed; no such file needs to
    // be there.
    rig.gui->onSessionFileNameChanged("/songs/Tune.vns");
    EXPECT_EQ(rig.gui->windowTitle(), QStringLiteral("Qel Sound Labs Varnel - Tune.vns"));
}

TEST_F(MainWindow, ToolTipsComeFromTheItemsAndCanBeBlockedOrSwitchedOff)
{
    // The outer item covers 0 to 200 in both directions and asks for tool tips to be blocked; the
    // small one inside covers 50 to 90. So the small item's centre at 70, 70 has its own tip, 150,
    // 150 lies in the outer item alone, and 300, 250 is in neither.
    const QByteArray scene = "import QtQuick 2.15\n"
                             "Item {\n"
                             "    width: 400; height: 300\n"
                             "    Item { objectName: \"blocked\"; width: 200; height: 200\n"
                             "           property string toolTip: \"-BLOCK-THIS-TOOL-TIP-\"\n"
                             "        Item { objectName: \"small\"; x: 50; y: 50; width: 40; height: 40\n"
                             "               property string toolTip: \"Small\" }\n"
                             "    }\n"
                             "}\n";
    GuiRig rig({{"UI/AppSkin/Main.qml", scene}});
    VEXAGUI* gui = rig.gui;
    gui->show();
    VEXADeclarativeView* view = gui->view();
    QQuickItem* blocked = varnel::test::findItem(view->rootObject(), "blocked");
    QQuickItem* small = varnel::test::findItem(view->rootObject(), "small");
    ASSERT_TRUE(blocked && small);
    const QPointF onSmall = varnel::test::centreInView(small);
    const QPointF onBlocked(150, 150);
    EXPECT_EQ(view->toolTipItemAt(onSmall), small);
    // The lookup returns the blocking item like any other item with a tool tip text; that its text
    // means no tip takes effect when a tip is asked for.
    EXPECT_EQ(view->toolTipItemAt(onBlocked), blocked);
    EXPECT_EQ(view->toolTipItemAt(QPointF(300, 250)), nullptr);

    // Sends the event straight to the view, which avoids waiting for the hover delay. It carries
    // the position twice, within the view and on the screen.
    const auto askForToolTip = [view](const QPointF& at) {
        QHelpEvent event(QEvent::ToolTip, at.toPoint(), view->mapToGlobal(at.toPoint()));
        QApplication::sendEvent(view, &event);
    };
    askForToolTip(onSmall);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("Small"));
    // Besides not showing a tip of its own, the blocked spot must take away the one just shown.
    // The last check of this test also needs the tip gone by then.
    askForToolTip(onBlocked);
    // Qt lets a hidden tool tip fade for a moment.
    EXPECT_TRUE(varnel::test::processEventsUntil([] { return !QToolTip::isVisible(); }, 5000));

    // View > Tooltips unchecked: no tool tip anywhere.
    gui->menuAction("Tooltips")->setChecked(false);
    askForToolTip(onSmall);
    QCoreApplication::processEvents();
    EXPECT_FALSE(QToolTip::isVisible());
}

TEST_F(MainWindow, TheMenusReachTheStatesAndSessionsTheyName)
{
    GuiRig rig;
    VEXAGUI* gui = rig.gui;
    // The view space starts at 1, so the entry for 1 comes last, when the state holds 4; placed
    // first it would pass without doing anything.
    const struct
    {
        const char* entry;
        const char* path;
        int value;
    } setters[] = {
        {"Choose", "/Client/GUI/ViewSpace", 0}, {"Play", "/Client/GUI/ViewSpace", 2},
        {"Edit", "/Client/GUI/ViewSpace", 3},   {"Share", "/Client/GUI/ViewSpace", 4},
        {"Effects", "/Client/GUI/ViewSpace", 1},
    };
    for (const auto& s : setters) {
        gui->menuAction(s.entry)->trigger();
        EXPECT_EQ(controllers::integer(rig.property(s.path)), s.value) << s.entry;
    }
    EXPECT_EQ(controllers::integer(rig.property("/Client/GUI/Scripted/SoundComponent")), 1);

    // Undo and redo come from the undo manager, with their keys.
    EXPECT_EQ(gui->menuAction("Undo")->shortcut(), QKeySequence("Ctrl+Z"));
    EXPECT_EQ(gui->menuAction("Redo")->shortcut(), QKeySequence("Ctrl+Y"));
    EXPECT_EQ(gui->menuAction("Duplicate Clip")->shortcut(), QKeySequence("Ctrl+D"));
    EXPECT_EQ(gui->menuAction("Enable Metronome")->shortcut(), QKeySequence("Shift+M"));

    // Reset MIDI mapping asks first; only Yes resets.
    Property* reset = rig.property("/Client/MidiLearn/ResetMidiLearnMapping");
    // Anything but the first button has to leave the mapping alone. Assigning the list, rather
    // than adding to it, also clears whatever answers were left over.
    rig.dialogs.answers = {SessionDialogs::SecondButton};
    gui->resetMidiMapping();
    EXPECT_FALSE(controllers::isOn(reset));
    ASSERT_EQ(rig.dialogs.asked.size(), 1u);
    EXPECT_EQ(rig.dialogs.asked[0].title, QStringLiteral("Reset MIDI mapping"));

    // The window's update check: with no update list configured a check
    // sends nothing and says so in its status, which the home page the
    // request opened shows; nothing is ignored yet.
    Property* status = rig.property("/Client/AutoUpdate/UpdateStatusInfo");
    Property* home = rig.property("/Client/GUI/ShowHomeDialog");
    ASSERT_NE(gui->updater(), nullptr);
    EXPECT_EQ(controllers::text(status), QString());
    // The page must be closed beforehand, or finding it open after the check would prove nothing.
    ASSERT_FALSE(controllers::isOn(home));
    gui->menuAction("Check for Updates...")->trigger();
    EXPECT_EQ(controllers::text(status),
              QStringLiteral("Varnel is currently unable to check for updates. Please try again later."));
    EXPECT_TRUE(controllers::isOn(home));
    EXPECT_TRUE(home->translator()->property("flashing").toBool()) << "marked as the update check's page";
    // Already off when the trigger returns: a check that cannot be sent must not leave the
    // progress state on, and the menu entry must stay usable for another try.
    EXPECT_FALSE(controllers::isOn(rig.property("/Client/AutoUpdate/UpdateInProgress")));
    EXPECT_TRUE(gui->menuAction("Check for Updates...")->isEnabled());
    EXPECT_FALSE(gui->menuAction("Reset Ignored Updates...")->isEnabled());
    EXPECT_TRUE(rig.dialogs.messages.empty());
    // Closing the page clears its mark as the update check's page. It also sets up the next part,
    // where the Home entry has to open the page again.
    controllers::setOn(home, false);
    EXPECT_FALSE(home->translator()->property("flashing").toBool()) << "closed, it is the home page again";

    // The dialogs' entries; each dialog's shortcut group then rules.
    gui->menuAction("Home")->trigger();
    EXPECT_TRUE(controllers::isOn(rig.property("/Client/GUI/ShowHomeDialog")));
    EXPECT_EQ(gui->shortcutController()->currentGroup(), ShortcutController::HomeDialogGroup);
    // While the home dialog's group is the current one, entries that act on the session behind it
    // are disabled, so their shortcuts cannot change a clip the user does not see.
    EXPECT_FALSE(gui->menuAction("Duplicate Clip")->isEnabled());
    gui->menuAction("About...")->trigger();
    EXPECT_TRUE(controllers::isOn(rig.property("/Client/GUI/ShowAboutDialog")));
}

} // namespace
