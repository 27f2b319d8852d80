// The QML service object: cached handles, the content's own states, copies
// from a proxy handle with their notifications (nested ones too), the
// three-button warning and the small questions, on a real state map and,
// where the window takes part, on the real main window.

#include "GuiRig.h"

#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"
#include "gui/VEXADeclarativeView.h"

#include "Support/PropertyValues.h"

#include "StateMap/QObjProperty.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTypes.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QSignalSpy>

namespace {

using guitest::GuiRig;
using guitest::Reaction;

// Runs the service object that the content calls as VEXA against a state map, through a GuiRig
// that each test builds afresh. Some checks call the object directly in C++; others evaluate a QML
// expression in the view's root context, so the call and its result cross the engine as the
// content's own calls do. Handles from getProperty lead to the states beneath, which the tests
// read and set through the controllers helpers while signal spies count what is announced. The QML
// types are registered once for the suite, before the first rig exists.
class ServiceObject : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerQmlTypes(); }
};

// Compares handles by pointer, because equal paths alone would not show that the second call
// reused the first object.
TEST_F(ServiceObject, HandsOutOneCachedHandlePerPathStringThatQmlNeverCollects)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    QObjProperty* tempo = vexa->getProperty("/Client/Conductor/Tempo");
    ASSERT_NE(tempo, nullptr);
    EXPECT_EQ(vexa->getProperty("/Client/Conductor/Tempo"), tempo);
    // The cache goes by the string as written: a trailing slash gives a second handle, so callers
    // that want the shared one must spell the path the same way.
    EXPECT_NE(vexa->getProperty("/Client/Conductor/Tempo/"), tempo);
    EXPECT_EQ(tempo->path(), QStringLiteral("/Client/Conductor/Tempo"));
    EXPECT_NE(tempo->translator(), nullptr);
    // A path nobody uses gives a handle on an empty property.
    QObjProperty* nothing = vexa->getProperty("/Nobody/Uses/This");
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(nothing->translatorType(), StateType::Empty);

    // Handed to QML, dropped there and collected: the handle stays the one.
    QQmlEngine* engine = rig.gui->view()->engine();
    QQmlExpression fetch(rig.gui->view()->rootContext(), nullptr,
                         "VEXA.getProperty('/Client/GUI/Fetched').path");
    EXPECT_EQ(fetch.evaluate().toString(), QStringLiteral("/Client/GUI/Fetched"));
    // QML asked for this path first, so this call must return the handle the engine has already
    // wrapped. The QPointer turns null if that object is deleted.
    QPointer<QObjProperty> fetched = vexa->getProperty("/Client/GUI/Fetched");
    engine->collectGarbage();
    // A deleteLater takes effect only when its event is delivered, and no event loop runs here.
    // Without this flush a handle already condemned by the collection would still look alive in
    // the next check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(fetched.isNull());
    EXPECT_EQ(QQmlEngine::objectOwnership(fetched), QQmlEngine::CppOwnership);
}

TEST_F(ServiceObject, CreatesTheContentsStatesOnlyOfKnownTypesAndOnlyOnce)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    Property* scriptedChildren = rig.gui->scriptedNode()->childrenProperty();
    struct Case
    {
        const char* name;
        bool persistent;
        int type;
        bool created;
        const char* warning;
    };
    // The rows build on each other: the second Zoom is refused only because the first one made it.
    // Refusals for type quote the type's number, 1 for TwoState and 0 for NormalizedFloat.
    const Case cases[] = {
        {"Zoom", true, StateType::Integer, true, nullptr},
        {"Zoom", true, StateType::Integer, false,
         "The path /Client/GUI/Scripted/Zoom could not be created because it already exists"},
        {"Pan", false, StateType::TwoState, false, "Couldn't create state of type 1 for path /Client/GUI/Scripted/Pan"},
        {"Pan", false, StateType::NormalizedFloat, false,
         "Couldn't create state of type 0 for path /Client/GUI/Scripted/Pan"},
        {"Title", false, StateType::String, true, nullptr},
        {"Choices", true, StateType::StringList, true, nullptr},
        {"Deeper/Level", false, StateType::Integer, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
        // A new capture for each row, so that a warning counts only against the call that raised
        // it.
        varnel::test::MessageCapture log;
        EXPECT_EQ(vexa->createProperty(c.name, false, c.persistent, c.type), c.created);
        const std::string path = std::string("/Client/GUI/Scripted/") + c.name;
        if (c.warning) {
            EXPECT_EQ(log.warnings(), QStringList{QString::fromLatin1(c.warning)});
            continue;
        }
        EXPECT_TRUE(log.warnings().isEmpty()) << log.warnings().join('\n').toStdString();
        Property* state = rig.property(path.c_str());
        EXPECT_EQ(state->state().type(), c.type);
        // Only persistent states are listed among the scripted node's children: Zoom and Choices
        // are, while Title and Deeper/Level exist without being listed.
        EXPECT_EQ(ChildListTranslator::namesOf(scriptedChildren->state()).contains(c.name), c.persistent);
    }
    EXPECT_EQ(controllers::integer(rig.property("/Client/GUI/Scripted/Zoom")), 0);
    EXPECT_TRUE(controllers::text(rig.property("/Client/GUI/Scripted/Title")).isEmpty());
    // Refused types leave nothing behind.
    EXPECT_EQ(rig.property("/Client/GUI/Scripted/Pan")->state().type(), StateType::Empty);
}

// The counts are running totals over the steps, since the spies are never cleared. An update is
// finished only for the target of the outermost copy, so the nested copy onto the second announces
// its change but never its end.
TEST_F(ServiceObject, ACopyFromAProxyNotifiesEachChangeAndFinishesOnceWhenTheOutermostCopyEnds)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    // All three start with the same text, which makes the first step a copy between equal values.
    for (const char* path : {"/Test/Proxy", "/Test/First", "/Test/Second"})
        rig.held.push_back(rig.map->createProperty(path, StringTranslator::createInitialState("old", false), true));
    QObjProperty* proxy = vexa->getProperty("/Test/Proxy");
    QObjProperty* first = vexa->getProperty("/Test/First");
    QObjProperty* second = vexa->getProperty("/Test/Second");
    QObjProperty* empty = vexa->getProperty("/Test/Empty");
    QSignalSpy firstWill(first, &QObjProperty::valueWillChange);
    QSignalSpy firstDone(first, &QObjProperty::updateFinished);
    QSignalSpy secondWill(second, &QObjProperty::valueWillChange);
    QSignalSpy secondDone(second, &QObjProperty::updateFinished);
    // Whoever follows the first copies the same proxy onto the second.
    Reaction follow(first->stateProperty(), [&] { vexa->setPropertyFromProxy(proxy, second); });

    struct Step
    {
        const char* what;
        const char* proxyValue;
        int firstWill, firstDone, secondWill, secondDone;
    };
    // In the second step the proxy holds "new" and the first "old": the first announces its
    // change, its follower copies "new" onto the second, which announces its own, and then only
    // the first finishes, giving 1, 1, 1, 0.
    const Step steps[] = {
        {"equal values: nothing to announce", "old", 0, 0, 0, 0},
        {"a change, copied again inside", "new", 1, 1, 1, 0},
        {"the same again: equal, silent", "new", 1, 1, 1, 0},
        {"another change: counted afresh", "newer", 2, 2, 2, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        controllers::setText(proxy->stateProperty(), QString::fromLatin1(step.proxyValue));
        vexa->setPropertyFromProxy(proxy, first);
        EXPECT_EQ(controllers::text(first->stateProperty()), QString::fromLatin1(step.proxyValue));
        EXPECT_EQ(firstWill.count(), step.firstWill);
        EXPECT_EQ(firstDone.count(), step.firstDone);
        EXPECT_EQ(secondWill.count(), step.secondWill);
        EXPECT_EQ(secondDone.count(), step.secondDone);
    }
    EXPECT_EQ(controllers::text(second->stateProperty()), QStringLiteral("newer"));

    // Either side without a value: nothing at all.
    vexa->setPropertyFromProxy(empty, first);
    // A target without a value is not given one by the copy, and a source without a value, as in
    // the call before, does not clear its target.
    vexa->setPropertyFromProxy(proxy, empty);
    EXPECT_EQ(controllers::text(first->stateProperty()), QStringLiteral("newer"));
    EXPECT_EQ(empty->translatorType(), StateType::Empty);
    EXPECT_EQ(firstWill.count(), 2);
}

TEST_F(ServiceObject, AnswersTheQuestionsOfTheContent)
{
    GuiRig rig;
    ScriptRoot* vexa = rig.gui->scriptRoot();
    EXPECT_EQ(vexa->getVersionString(), QStringLiteral("1.4.1"));
    EXPECT_FALSE(vexa->isMacOS());
    EXPECT_FALSE(vexa->isDebug());
    EXPECT_FALSE(vexa->mp3Enabled());
    EXPECT_FALSE(vexa->forceShowDevTab());
    const QColor halfSeen = vexa->setAlpha(QColor(10, 20, 30), 0.5f);
    EXPECT_EQ(halfSeen.rgb(), QColor(10, 20, 30).rgb());
    // Half of 255 is 127.5, which rounds up to 128. The colour is compared through rgb(), which
    // leaves the alpha out.
    EXPECT_EQ(halfSeen.alpha(), 128);
    EXPECT_EQ(vexa->numberOfClipsWithInstrumentId("NoSuchInstrument"), 0);
    // No host: the device questions answer empty.
    EXPECT_EQ(vexa->getCurrentDeviceQmlPath("MIDI::Keys"), QString());
    EXPECT_EQ(vexa->personalitiesPath(), QString());
    EXPECT_EQ(vexa->undoManager(), &rig.undo);
    EXPECT_EQ(vexa->stateMap().get(), rig.map.get());
    EXPECT_EQ(vexa->networkAccessManagerFactory() != nullptr, true);

    // The warning's answers by button; Escape counts as the third.
    const struct
    {
        SessionDialogs::Answer answer;
        int result;
    } answers[] = {
        {SessionDialogs::FirstButton, 1},
        {SessionDialogs::SecondButton, 0},
        {SessionDialogs::ThirdButton, -1},
    };
    for (const auto& a : answers) {
        // The scripted answers are replaced for each question, while the record of questions asked
        // grows to three over the loop.
        rig.dialogs.answers = {a.answer};
        QQmlExpression ask(rig.gui->view()->rootContext(), nullptr,
                           "VEXA.raiseMessageBox3('Title', 'Question?', 'One', 'Two', 'Three')");
        EXPECT_EQ(ask.evaluate().toInt(), a.result);
    }
    // Stops the test here if a question is missing, since the lines below index into the list.
    ASSERT_EQ(rig.dialogs.asked.size(), 3u);
    EXPECT_EQ(rig.dialogs.asked[0].title, QStringLiteral("Title"));
    EXPECT_EQ(rig.dialogs.asked[0].text, QStringLiteral("Question?"));
    EXPECT_EQ(rig.dialogs.asked[0].buttons, (QStringList{"One", "Two", "Three"}));

    // The skin folder and the undo stack are announced when set.
    QSignalSpy skin(vexa, &ScriptRoot::skinRootChanged);
    QSignalSpy undo(vexa, &ScriptRoot::undoManagerChanged);
    vexa->setSkinRoot(vexa->skinRoot());
    // Setting the folder it already has is still announced, unlike the undo stack below, which
    // stays silent when given the same one.
    EXPECT_EQ(skin.count(), 1);
    vexa->setUndoManager(&rig.undo);
    EXPECT_EQ(undo.count(), 0);
    UndoManager other;
    vexa->setUndoManager(&other);
    EXPECT_EQ(undo.count(), 1);
    // The local stack is destroyed before the rig, so the rig's own is put back first; otherwise
    // the service object would be left pointing at a dead one while the rig is torn down.
    vexa->setUndoManager(&rig.undo);
}

} // namespace
