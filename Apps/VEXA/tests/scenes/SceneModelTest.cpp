// The scene-model framework: the session-loading gate (also as a real
// session controller opens a file and the content binds the flag), silent
// models while loading or blocked, the order of the change signals, width
// and height deltas, the rectangle the enabled items occupy, and which
// service object a model takes.

#include "SceneProbes.h"
#include "SceneRig.h"

#include "../gui/GuiRig.h"

#include "Session/SessionController.h"
#include "Support/PropertyValues.h"

#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QStringList>

#include <limits>

namespace {

using scenetest::ArrangerRig;
using scenetest::ProbeModel;

struct LoadingCase
{
    bool start;
    bool write;
    QStringList expected;
};

TEST(SceneModel, SessionLoadingSignalsOnlyItsEdgesAndTheFalseEdgeRefreshesFirst)
{
    const LoadingCase cases[] = {
        {false, false, {}},
        {false, true, {"loading"}},
        {true, true, {}},
        // onSessionLoaded runs (and tells the views) before the flag's signal.
        {true, false, {"onSessionLoaded", "rect", "model", "loaded"}},
    };
    for (const LoadingCase& c : cases) {
        ProbeModel model;
        model.setIsSessionLoading(c.start);
        model.log.clear();
        model.setIsSessionLoading(c.write);
        EXPECT_EQ(model.log, c.expected) << c.start << " -> " << c.write;
        EXPECT_EQ(model.isSessionLoading(), c.write);
        EXPECT_EQ(model.isReady(), !c.write);
    }
}

TEST(SceneModel, ItemChangesReachTheViewsOnlyWhenNeitherLoadingNorBlocked)
{
    struct Case
    {
        bool loading;
        bool blocked;
        int expected;
    };
    for (const Case& c : {Case{false, false, 1}, Case{true, false, 0}, Case{false, true, 0}, Case{true, true, 0}}) {
        ProbeModel model;
        model.setIsSessionLoading(c.loading);
        model.setBlockModelChanged(c.blocked);
        QSignalSpy changed(&model, &AbstractSceneModel::modelChanged);
        model.itemChangedSlot();
        EXPECT_EQ(changed.count(), c.expected) << "loading " << c.loading << ", blocked " << c.blocked;
    }
    // A plain model has no loading gate, only the block.
    AbstractSceneModel plain;
    QSignalSpy changed(&plain, &AbstractSceneModel::modelChanged);
    plain.setBlockModelChanged(true);
    plain.itemChangedSlot();
    plain.setBlockModelChanged(false);
    plain.itemChangedSlot();
    EXPECT_EQ(changed.count(), 1);
}

TEST(SceneModel, NotifySceneChangedTellsTheRectangleBeforeTheModel)
{
    ProbeModel model;
    model.notifySceneChanged();
    EXPECT_EQ(model.log, QStringList({"rect", "model"}));
}

TEST(SceneModel, AWidthOrHeightChangeSignalsItsDeltaAndAnEqualOneNothing)
{
    AbstractSceneModel model;
    auto* item = new AbstractSceneModelItem;
    model.addItem(item);
    item->setWidth(10.0);
    item->setHeight(4.0);
    QCoreApplication::processEvents();
    QSignalSpy width(item, &AbstractSceneModelItem::itemWidthChanged);
    QSignalSpy height(item, &AbstractSceneModelItem::itemHeightChanged);
    // A geometry change marks the scene for an update at the next event
    // loop pass; an unchanged size must not.
    QSignalSpy sceneChanged(&model, &QGraphicsScene::changed);

    item->setWidth(10.0);
    item->setHeight(4.0);
    QCoreApplication::processEvents();
    EXPECT_EQ(width.count() + height.count(), 0);
    EXPECT_EQ(sceneChanged.count(), 0) << "an unchanged size prepared a geometry change";

    item->setWidth(25.0);
    item->setHeight(1.5);
    QCoreApplication::processEvents();
    ASSERT_EQ(width.count(), 1);
    EXPECT_DOUBLE_EQ(width.at(0).at(0).toDouble(), 15.0);
    ASSERT_EQ(height.count(), 1);
    EXPECT_DOUBLE_EQ(height.at(0).at(0).toDouble(), -2.5);
    EXPECT_GE(sceneChanged.count(), 1);
    EXPECT_EQ(item->boundingRect(), QRectF(0.0, 0.0, 25.0, 1.5));
    item->setPos(3.0, 2.0);
    EXPECT_EQ(item->rect(), QRectF(3.0, 2.0, 25.0, 1.5));
    EXPECT_EQ(item->property("width").toDouble(), 25.0) << "QML reads the item's own width";
}

TEST(SceneModel, EveryItemHasItsOwnFixedId)
{
    AbstractSceneModelItem a;
    AbstractSceneModelItem b;
    EXPECT_FALSE(a.id().isNull());
    EXPECT_NE(a.id(), b.id());
    a.setWidth(3.0);
    EXPECT_EQ(a.id(), a.id());
}

TEST(SceneModel, AddingAnItemAlreadyInTheSceneOnlyMovesIt)
{
    AbstractSceneModel model;
    auto* item = new AbstractSceneModelItem;
    model.addItemAt(item, 5.0, 7.0);
    EXPECT_EQ(item->scene(), &model);
    EXPECT_EQ(item->pos(), QPointF(5.0, 7.0));
    model.addItem(item);
    EXPECT_EQ(item->pos(), QPointF(0.0, 0.0));
    EXPECT_EQ(model.items().size(), 1);
}

TEST(SceneModel, RemovingAnItemNoViewShowsDeletesItAtOnce)
{
    AbstractSceneModel model;
    auto* parent = new AbstractSceneModelItem;
    auto* child = new AbstractSceneModelItem(parent);
    model.addItem(parent);
    QPointer<AbstractSceneModelItem> parentAlive(parent);
    QPointer<AbstractSceneModelItem> childAlive(child);
    model.removeModelItem(parent);
    EXPECT_TRUE(parentAlive.isNull());
    EXPECT_TRUE(childAlive.isNull()) << "the children go with their parent";
    EXPECT_TRUE(model.items().isEmpty());

    // A hold (a view showing it) keeps it alive outside the scene.
    auto* held = new AbstractSceneModelItem;
    model.addItem(held);
    held->incrementKeepCount();
    QPointer<AbstractSceneModelItem> heldAlive(held);
    model.removeModelItem(held);
    ASSERT_FALSE(heldAlive.isNull());
    EXPECT_EQ(held->scene(), nullptr);
    EXPECT_EQ(held->keepCount(), 1);
    delete held;
}

TEST(SceneModel, TheRealSceneRectCoversTheEnabledItemsAtTheirScenePositions)
{
    AbstractSceneModel model;
    EXPECT_TRUE(model.realSceneRect().isEmpty());
    EXPECT_EQ(model.realSceneRect(), QRectF()) << "nothing enabled: an empty rectangle";

    auto* group = scenetest::makeItem(QSizeF(10.0, 2.0));
    model.addItemAt(group, 4.0, 6.0);
    scenetest::makeItem(QSizeF(3.0, 5.0), QPointF(8.0, 1.0), group); // scene (12, 7), reaching to (15, 12)
    auto* disabled = scenetest::makeItem(QSizeF(100.0, 100.0));
    model.addItemAt(disabled, -50.0, -50.0);
    disabled->setEnabled(false);
    EXPECT_EQ(model.realSceneRect(), QRectF(4.0, 6.0, 11.0, 6.0));
    EXPECT_EQ(model.property("realSceneRect").toRectF(), QRectF(4.0, 6.0, 11.0, 6.0));

    group->setEnabled(false); // its child with it
    EXPECT_EQ(model.realSceneRect(), QRectF());
    EXPECT_LT(model.realSceneRect().x(), std::numeric_limits<double>::max());
}

TEST(SceneModel, OnlyTheServiceObjectBindsAModel)
{
    ArrangerRig rig;
    ProbeModel model;
    {
        varnel::test::MessageCapture log;
        QObject stranger;
        model.setVexa(&stranger);
        EXPECT_EQ(model.stateMap(), nullptr);
        EXPECT_EQ(model.vexa(), nullptr);
        EXPECT_TRUE(log.saw("needs the service object")) << log.messages().join('\n').toStdString();
    }
    model.setProperty("vexa", QVariant::fromValue<QObject*>(&rig.root));
    EXPECT_EQ(model.stateMap(), rig.map.get());
    EXPECT_EQ(model.undoManager(), &rig.undo);
    EXPECT_EQ(model.vexa(), &rig.root);
    EXPECT_TRUE(rig.map->hasProperty("/Client/Session/Busy")) << "the model holds the busy state";
    // The controller part is reached by name, as the state tree's peers do.
    EXPECT_EQ(model.qt_metacast("Controller"), static_cast<void*>(static_cast<Controller*>(&model)));
    EXPECT_EQ(model.qt_metacast("AbstractSceneModel"), static_cast<void*>(static_cast<AbstractSceneModel*>(&model)));
}

TEST(SceneModel, ARealSessionOpenKeepsTheModelSilentUntilItHasLoaded)
{
    registerQmlTypes();
    guitest::GuiRig rig;
    SessionController* session = rig.client->sessionController();
    Property* zoom = rig.property("/Client/Arranger/ZoomFactorX");
    controllers::setNumber(zoom, 2.0);
    ASSERT_TRUE(session->saveSession(rig.dir.filePath("Zoomed.vns")));
    const QString file = session->sessionFileName();
    controllers::setNumber(zoom, 1.25);

    // The content binds the flag to the session controller, as the screens do.
    qmlRegisterType<ProbeModel>("SceneTest", 1, 0, "ProbeModel");
    QQmlEngine engine;
    engine.rootContext()->setContextProperty("VEXA", rig.gui->scriptRoot());
    engine.rootContext()->setContextProperty("sessionController", session);
    QQmlComponent component(&engine);
    component.setData("import SceneTest 1.0\n"
                      "ProbeModel { vexa: VEXA; isSessionLoading: sessionController.isLoadingSession }",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto* model = qobject_cast<ProbeModel*>(object.get());
    ASSERT_TRUE(model);
    controllers::setNumber(zoom, 1.5);
    ASSERT_EQ(model->log, QStringList({"model"})) << "a change outside a load reaches the views";
    model->log.clear();

    session->openSession(file);
    EXPECT_DOUBLE_EQ(controllers::number(zoom), 2.0) << "the file was read";
    EXPECT_GE(model->mirroredWhileLoading, 1) << "the state changed during the load";
    // Closing the old session recalls the start-up states first (no load
    // yet, so the views hear it); the file's states then arrive silently,
    // and the end of the load refreshes the views once.
    EXPECT_EQ(model->log, QStringList({"model", "loading", "onSessionLoaded", "rect", "model", "loaded"}))
        << model->log.join(", ").toStdString();
    EXPECT_FALSE(model->isSessionLoading());
}

} // namespace
