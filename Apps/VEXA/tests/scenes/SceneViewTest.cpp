// The scene view item on a real QML engine (offscreen): one delegate per
// model item in the cache rectangle (counted by the delegates themselves),
// the cache rectangle's arithmetic, scrolling through an ancestor, the pool
// and the batched deletion, nesting, swapping, the model transforms, and
// what the view does with bad models and delegates.

#include "SceneRig.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/MessageCapture.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

using scenetest::GridModel;
using scenetest::QmlPage;

/// A clipping frame of `frame` size holding a view of `view` size whose
/// delegates count themselves in the page's "made".
QByteArray viewPage(QSizeF frame, QSizeF view, const char* extra = "")
{
    return QStringLiteral("import QtQuick 2.15\n"
                          "import VEXA 1.0\n"
                          "Item {\n"
                          "  id: page; width: %1; height: %2; clip: true\n"
                          "  property int made: 0\n"
                          "  DeclarativeSceneView {\n"
                          "    objectName: 'view'; width: %3; height: %4\n"
                          "    %5\n"
                          "    delegate: Item {\n"
                          "      x: modelItem ? modelItem.x : 0; y: modelItem ? modelItem.y : 0\n"
                          "      width: modelItem ? modelItem.width : 0; height: modelItem ? modelItem.height : 0\n"
                          "      Component.onCompleted: page.made++\n"
                          "    }\n"
                          "  }\n"
                          "}\n")
        .arg(frame.width())
        .arg(frame.height())
        .arg(view.width())
        .arg(view.height())
        .arg(QString::fromLatin1(extra))
        .toUtf8();
}

struct Shown
{
    explicit Shown(QSizeF frame = QSizeF(400.0, 300.0), QSizeF viewSize = QSizeF(4000.0, 1500.0),
                   const char* extra = "")
        : page(viewPage(frame, viewSize, extra))
    {
        view = page.find<DeclarativeSceneView>("view");
    }
    int made() const { return page.root->property("made").toInt(); }

    QmlPage page;
    DeclarativeSceneView* view = nullptr;
};

QObject* shownItemOf(QQuickItem* instance)
{
    QQmlContext* context = qmlContext(instance);
    // The delegate's own context is a child of the one the view made.
    for (; context; context = context->parentContext()) {
        const QVariant item = context->contextProperty(QStringLiteral("modelItem"));
        if (item.isValid())
            return item.value<QObject*>();
    }
    return nullptr;
}

TEST(SceneView, MakesOneDelegatePerItemInTheCacheRectAndNoneForAScrollInsideIt)
{
    GridModel model(40, 25); // 1,000 items of 80 x 40 every 100 x 60
    Shown shown;
    ASSERT_TRUE(shown.view) << shown.page.errors.toStdString();
    shown.view->setModel(&model);
    EXPECT_EQ(shown.view->visibleRect(), QRectF(0.0, 0.0, 400.0, 300.0));
    EXPECT_EQ(shown.view->cacheRect(), QRectF(-200.0, -150.0, 800.0, 600.0));
    const QRectF first = shown.view->cacheRect();
    const int expected = model.countIn(first);
    EXPECT_EQ(expected, 48); // columns 0-5, rows 0-7
    EXPECT_EQ(shown.view->shownCount(), expected);
    EXPECT_EQ(shown.made(), expected);

    // Scrolling down by 100 stays inside the cache rectangle: nothing new.
    shown.view->setY(-100.0);
    EXPECT_EQ(shown.view->visibleRect(), QRectF(0.0, 100.0, 400.0, 300.0));
    EXPECT_EQ(shown.made(), expected);
    EXPECT_EQ(shown.view->cacheRect(), first);

    // Another 300 leaves it: the set follows the new cache rectangle, and
    // released instances serve before new ones are made.
    shown.view->setY(-400.0);
    const QRectF second = shown.view->cacheRect();
    EXPECT_EQ(second, QRectF(-200.0, 250.0, 800.0, 600.0));
    const int now = model.countIn(second);
    EXPECT_EQ(shown.view->shownCount(), now);
    const int stayed = model.countIn(first.intersected(second));
    const int released = expected - stayed;
    // New items get their instances before the old ones are released.
    EXPECT_EQ(shown.made(), expected + now - stayed);
    EXPECT_EQ(shown.view->pooledCount(), qMin(released, 50));
    for (QQuickItem* instance : shown.view->childItems()) {
        QObject* item = shownItemOf(instance);
        ASSERT_TRUE(item);
        EXPECT_EQ(shown.view->viewItemForModelItem(item), instance);
        EXPECT_TRUE(static_cast<AbstractSceneModelItem*>(item)->sceneBoundingRect().intersects(shown.view->cacheRect()));
        EXPECT_EQ(instance->position(), static_cast<AbstractSceneModelItem*>(item)->pos());
    }
}

// A view over more items than a pass makes: the event loop runs between
// the passes (what it holds, a frame to draw or a key, is not kept waiting
// until every instance is made), the topmost items come first, and the view
// fills in the end. The passes after the first make what the first left
// waiting: they do not ask the model for its items again, which read every
// item of the cache at every pass.
TEST(SceneView, AViewOverThousandsOfItemsFillsOverPassesOfTheEventLoop)
{
    GridModel model(40, 25); // 1,000 items, every one in a frame of 4000 x 1500, and one above the last
    AbstractSceneModelItem* top = model.add(39, 24);
    top->setZValue(1.0);
    Shown shown(QSizeF(4000.0, 1500.0), QSizeF(4000.0, 1500.0));
    ASSERT_TRUE(shown.view) << shown.page.errors.toStdString();
    int madeWhenTheLoopRan = -1;
    // Held by the view: a test that stops early takes it with it.
    QTimer::singleShot(0, shown.view, [&] { madeWhenTheLoopRan = shown.made(); });
    shown.view->setModel(&model);
    const int all = model.countIn(shown.view->cacheRect());
    ASSERT_EQ(all, 1001);
    EXPECT_GE(shown.made(), DeclarativeSceneView::kFewestMadePerPass);
    EXPECT_LE(shown.made(), DeclarativeSceneView::kMostMadePerPass) << "the view made every instance in one pass";
    EXPECT_NE(shown.view->viewItemForModelItem(top), nullptr) << "the topmost item waits for a later pass";
    const qint64 readByTheFirst = shown.view->modelItemsRead();
    EXPECT_EQ(readByTheFirst, all);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return shown.view->shownCount() == all; }, 30000))
        << shown.view->shownCount() << " of " << all << " shown";
    EXPECT_GE(madeWhenTheLoopRan, 0) << "the event loop never ran while the view filled";
    EXPECT_LT(madeWhenTheLoopRan, all) << "the event loop ran only once every instance was made";
    EXPECT_EQ(shown.made(), all);
    EXPECT_EQ(shown.view->modelItemsRead() - readByTheFirst, 0) << "items the later passes read from the model";
}

// A model that stops being ready while the view fills (a song closing takes
// its items down) ends the passes: the items left waiting get no instance
// meanwhile, and the view looks anew once the model is ready again.
TEST(SceneView, APassAfterTheModelStoppedBeingReadyMakesNothing)
{
    GridModel model(40, 25);
    Shown shown(QSizeF(4000.0, 1500.0), QSizeF(4000.0, 1500.0));
    ASSERT_TRUE(shown.view) << shown.page.errors.toStdString();
    shown.view->setModel(&model);
    const int all = model.countIn(shown.view->cacheRect());
    const int first = shown.made();
    ASSERT_LT(first, all) << "the first pass left nothing waiting";
    model.setIsSessionLoading(true);
    // The passes are zero timers, as the turns counted here: a pass due
    // runs within them.
    int turns = 0;
    std::function<void()> turn = [&] {
        if (++turns < 3)
            QTimer::singleShot(0, shown.view, turn);
    };
    QTimer::singleShot(0, shown.view, turn);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return turns == 3; }));
    EXPECT_EQ(shown.made(), first) << "instances made while the model was not ready";
    model.setIsSessionLoading(false);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return shown.view->shownCount() == all; }, 30000))
        << shown.view->shownCount() << " of " << all << " shown";
}

TEST(SceneView, ScrollingAFlickableOrMovingAnyAncestorIsNoticed)
{
    GridModel model(40, 25);
    QmlPage page("import QtQuick 2.15\n"
                 "import VEXA 1.0\n"
                 "Item {\n"
                 "  width: 800; height: 600\n"
                 "  Item { objectName: 'other'; x: 500; width: 100; height: 100; clip: true }\n"
                 "  Item { objectName: 'holder'\n"
                 "    Flickable { objectName: 'frame'; width: 400; height: 300; clip: true\n"
                 "      contentWidth: 4000; contentHeight: 1500\n"
                 "      DeclarativeSceneView { objectName: 'view'; width: 4000; height: 1500; delegate: Item {} }\n"
                 "    }\n"
                 "  }\n"
                 "}\n");
    auto* view = page.find<DeclarativeSceneView>("view");
    auto* frame = page.find<QQuickItem>("frame");
    auto* holder = page.find<QQuickItem>("holder");
    auto* other = page.find<QQuickItem>("other");
    ASSERT_TRUE(view && frame && holder && other) << page.errors.toStdString();
    view->setModel(&model);
    EXPECT_EQ(view->cacheRect(), QRectF(-200, -150, 800, 600));

    frame->setProperty("contentY", 120.0); // inside the cache rectangle
    EXPECT_EQ(view->cacheRect(), QRectF(-200, -150, 800, 600));
    frame->setProperty("contentY", 400.0);
    EXPECT_EQ(view->visibleRect(), QRectF(0, 400, 400, 300));
    EXPECT_EQ(view->cacheRect(), QRectF(-200, 250, 800, 600));
    EXPECT_EQ(view->shownCount(), model.countIn(view->cacheRect()));

    // A grandparent moving the frame half out of the page changes nothing
    // the view sees (the page does not clip); a smaller frame does.
    holder->setX(-1000.0);
    EXPECT_EQ(view->cacheRect(), QRectF(-200, 250, 800, 600));
    frame->setHeight(100.0);
    EXPECT_EQ(view->visibleRect(), QRectF(0, 400, 400, 100));
    EXPECT_EQ(view->cacheRect(), QRectF(-200, 250, 800, 600)) << "still inside";
    frame->setWidth(1000.0);
    EXPECT_EQ(view->cacheRect(), QRectF(-500, 350, 2000, 200));

    // Another parent: the new ancestors are watched, the old ones not.
    view->setParentItem(other);
    EXPECT_EQ(view->visibleRect(), QRectF(0, 0, 100, 100));
    EXPECT_EQ(view->cacheRect(), QRectF(-50, -50, 200, 200));
    frame->setProperty("contentY", 900.0);
    EXPECT_EQ(view->cacheRect(), QRectF(-50, -50, 200, 200));
    other->setX(-20.0); // no change of what is visible
    view->setX(-150.0);
    EXPECT_EQ(view->visibleRect(), QRectF(150, 0, 100, 100));
    EXPECT_EQ(view->cacheRect(), QRectF(100, -50, 200, 200));
}

TEST(SceneView, TheCacheRectGrowsByHalfTheScaledSizeInWholeUnits)
{
    struct Case
    {
        const char* name;
        QSizeF frame;
        QSizeF view;
        double scale;
        QRectF cache;
    };
    const Case cases[] = {
        {"zero-size view", QSizeF(0, 0), QSizeF(0, 0), 1.0, QRectF(-200, -150, 800, 600)},
        {"no clipping ancestor", QSizeF(), QSizeF(50, 50), 1.0, QRectF(-200, -150, 800, 600)},
        {"3 x 3 at 0.5: the least margin", QSizeF(3, 3), QSizeF(3, 3), 0.5, QRectF(-1, -1, 5, 5)},
        {"an odd margin is halved downwards", QSizeF(10, 10), QSizeF(10, 10), 0.5, QRectF(-2, -2, 14, 14)},
        {"the visible part of a large view", QSizeF(400, 300), QSizeF(4000, 1500), 1.0, QRectF(-200, -150, 800, 600)},
        {"a smaller scale", QSizeF(400, 300), QSizeF(4000, 1500), 0.25, QRectF(-50, -37, 500, 374)},
    };
    for (const Case& c : cases) {
        GridModel model(2, 2);
        // A frame without a size stands for a frame that does not clip.
        const QSizeF frame = c.frame.isValid() ? c.frame : QSizeF(400, 300);
        QmlPage page(viewPage(frame, c.view,
                              QStringLiteral("cacheRectScale: %1").arg(c.scale).toLatin1().constData()));
        auto* view = page.find<DeclarativeSceneView>("view");
        ASSERT_TRUE(view) << page.errors.toStdString();
        if (!c.frame.isValid())
            page.root->setClip(false);
        view->setModel(&model);
        EXPECT_EQ(view->cacheRect(), c.cache) << c.name;
    }
}

TEST(SceneView, WithoutSceneCalculationTheWholeViewCounts)
{
    GridModel model(40, 25);
    Shown shown(QSizeF(400, 300), QSizeF(1000, 500), "sceneCalculationEnabled: false");
    ASSERT_TRUE(shown.view) << shown.page.errors.toStdString();
    shown.view->setModel(&model);
    EXPECT_EQ(shown.view->cacheRect(), QRectF(-500, -250, 2000, 1000));
    QSignalSpy enabled(shown.view, &DeclarativeSceneView::sceneCalculationEnabledChanged);
    shown.view->setSceneCalculationEnabled(false);
    shown.view->setSceneCalculationEnabled(true);
    EXPECT_EQ(enabled.count(), 1);
}

TEST(SceneView, AChildIsShownInsideItsParentsInstanceEvenWhenTheParentIsOutsideTheCache)
{
    scenetest::GridModel model(0, 0);
    auto* parent = scenetest::makeItem(QSizeF(10.0, 10.0));
    model.addItemAt(parent, 3000.0, 1000.0);
    auto* child = scenetest::makeItem(QSizeF(20.0, 20.0), QPointF(-2950.0, -950.0), parent); // scene (50, 50)
    auto* grandParent = scenetest::makeItem(QSizeF(5.0, 5.0));
    model.addItemAt(grandParent, 2000.0, 1200.0);
    parent->setParentItem(grandParent);
    parent->setPos(1000.0, -200.0); // the child stays at scene (50, 50)
    ASSERT_EQ(child->scenePos(), QPointF(50.0, 50.0));

    Shown shown;
    shown.view->setModel(&model);
    for (int pass = 0; pass < 2; ++pass) {
        QQuickItem* childInstance = shown.view->viewItemForModelItem(child);
        QQuickItem* parentInstance = shown.view->viewItemForModelItem(parent);
        QQuickItem* grandInstance = shown.view->viewItemForModelItem(grandParent);
        ASSERT_TRUE(childInstance && parentInstance && grandInstance) << "pass " << pass;
        EXPECT_EQ(childInstance->parentItem(), parentInstance) << "pass " << pass;
        EXPECT_EQ(parentInstance->parentItem(), grandInstance) << "pass " << pass;
        EXPECT_EQ(grandInstance->parentItem(), shown.view) << "pass " << pass;
        EXPECT_TRUE(childInstance->isVisible() && parentInstance->isVisible()) << "pass " << pass;
        EXPECT_EQ(shownItemOf(parentInstance), parent) << "pass " << pass;
        EXPECT_EQ(childInstance->mapToItem(shown.view, QPointF(0, 0)), QPointF(50.0, 50.0)) << "pass " << pass;
        // The next view change keeps the ancestors of what is shown.
        model.itemChangedSlot();
    }
    EXPECT_EQ(shown.view->shownCount(), 3);
}

TEST(SceneView, ReleasedInstancesWaitInThePoolAndTheRestGoTogetherAfterAQuietSpell)
{
    GridModel model(10, 10, QSizeF(50, 40), QSizeF(40, 30), 5.0); // all inside the cache rectangle
    Shown shown;
    shown.view->setModel(&model);
    ASSERT_EQ(shown.view->shownCount(), 100);
    ASSERT_EQ(shown.view->cacheMinSize(), 50);

    QList<QGraphicsItem*> items = model.items(Qt::AscendingOrder);
    std::vector<QPointer<QQuickItem>> instances;
    std::vector<QPointer<QObject>> removed;
    for (int i = 0; i < 51; ++i) {
        auto* item = static_cast<AbstractSceneModelItem*>(items.at(i)->toGraphicsObject());
        instances.emplace_back(shown.view->viewItemForModelItem(item));
        removed.emplace_back(item);
        model.removeModelItem(item);
    }
    for (const QPointer<QObject>& item : removed)
        ASSERT_FALSE(item.isNull()) << "a shown item lives on outside the scene";

    auto deleted = [&instances] {
        int count = 0;
        for (const QPointer<QQuickItem>& instance : instances)
            count += instance.isNull() ? 1 : 0;
        return count;
    };
    model.itemChangedSlot();
    for (const QPointer<QObject>& item : removed)
        EXPECT_TRUE(item.isNull()) << "released items that left the model are deleted";
    EXPECT_EQ(shown.view->shownCount(), 49);
    EXPECT_EQ(shown.view->pooledCount(), 50);
    EXPECT_EQ(shown.view->retiredCount(), 1) << "the 51st release is retired";
    for (const QPointer<QQuickItem>& instance : instances) {
        ASSERT_FALSE(instance.isNull());
        EXPECT_FALSE(instance->isVisible());
        EXPECT_EQ(instance->parentItem(), nullptr);
    }

    // One more retirement 60 ms later puts the deletion off. The event loop
    // does not run meanwhile, so no deletion can come between, however long
    // the machine lets the test wait.
    QThread::msleep(60);
    EXPECT_EQ(deleted(), 0);
    auto* late = static_cast<AbstractSceneModelItem*>(model.items().first()->toGraphicsObject());
    QPointer<QQuickItem> lateInstance = shown.view->viewItemForModelItem(late);
    model.removeModelItem(late);
    QElapsedTimer sinceLast;
    sinceLast.start();
    model.itemChangedSlot();
    EXPECT_EQ(shown.view->retiredCount(), 2);

    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return deleted() == 1; }));
    // A coarse timer may fire up to 5 % early.
    EXPECT_GE(sinceLast.elapsed(), 90) << "deleted before 100 ms of quiet after the last release";
    EXPECT_TRUE(lateInstance.isNull()) << "the burst goes together";
    EXPECT_EQ(shown.view->retiredCount(), 0);
    EXPECT_EQ(shown.view->pooledCount(), 50) << "pooled instances are kept";
}

TEST(SceneView, PooledInstancesShowTheNextItems)
{
    GridModel model(4, 1);
    Shown shown;
    shown.view->setModel(&model);
    ASSERT_EQ(shown.made(), 4);
    const QList<QGraphicsItem*> first = model.items();
    QList<QGraphicsItem*> second;
    for (int c = 0; c < 4; ++c)
        second << model.add(c, 2);
    auto moveOut = [](const QList<QGraphicsItem*>& items, double dx) {
        for (QGraphicsItem* item : items)
            item->moveBy(dx, 0.0);
    };
    // The first four leave the cache, four others come in: these get new
    // instances, and the released ones wait in the pool.
    moveOut(first, 10000.0);
    model.itemChangedSlot();
    EXPECT_EQ(shown.view->shownCount(), 4);
    EXPECT_EQ(shown.made(), 8);
    EXPECT_EQ(shown.view->pooledCount(), 4);
    // Back again: the pool serves them.
    moveOut(first, -10000.0);
    moveOut(second, 10000.0);
    model.itemChangedSlot();
    EXPECT_EQ(shown.view->shownCount(), 4);
    EXPECT_EQ(shown.made(), 8) << "the pool served them";
    EXPECT_EQ(shown.view->pooledCount(), 4);
    for (QGraphicsItem* item : first) {
        QQuickItem* instance = shown.view->viewItemForModelItem(item->toGraphicsObject());
        ASSERT_TRUE(instance);
        EXPECT_TRUE(instance->isVisible());
        EXPECT_EQ(instance->position(), item->pos());
    }
}

TEST(SceneView, SwappingGivesEachInstanceTheOtherItem)
{
    GridModel model(2, 1);
    Shown shown;
    shown.view->setModel(&model);
    auto* a = static_cast<AbstractSceneModelItem*>(model.items(Qt::AscendingOrder).at(0)->toGraphicsObject());
    auto* b = static_cast<AbstractSceneModelItem*>(model.items(Qt::AscendingOrder).at(1)->toGraphicsObject());
    QQuickItem* instanceA = shown.view->viewItemForModelItem(a);
    QQuickItem* instanceB = shown.view->viewItemForModelItem(b);
    ASSERT_TRUE(instanceA && instanceB && instanceA != instanceB);
    const QPointF whereA = instanceA->position();

    shown.view->swapViewItemsFor(a, b);
    EXPECT_EQ(shown.view->viewItemForModelItem(a), instanceB);
    EXPECT_EQ(shown.view->viewItemForModelItem(b), instanceA);
    EXPECT_EQ(shownItemOf(instanceB), a);
    EXPECT_EQ(shownItemOf(instanceA), b);
    EXPECT_EQ(instanceB->position(), whereA) << "the delegate follows its new item";
    // The other map agrees: a view change keeps both instances where they are.
    model.itemChangedSlot();
    EXPECT_EQ(shown.view->viewItemForModelItem(a), instanceB);
    EXPECT_EQ(shown.view->shownCount(), 2);

    // The same item twice, or an item without an instance: nothing.
    AbstractSceneModelItem stranger;
    shown.view->swapViewItemsFor(a, a);
    shown.view->swapViewItemsFor(a, &stranger);
    EXPECT_EQ(shown.view->viewItemForModelItem(a), instanceB);
}

TEST(SceneView, ReadingTheModelTransformsSignalsNothingAndChangingThemDoes)
{
    GridModel model(40, 25);
    QmlPage page("import QtQuick 2.15\n"
                 "import VEXA 1.0\n"
                 "Item {\n"
                 "  width: 400; height: 300; clip: true\n"
                 "  property var reads: ({count: 0})\n"
                 "  DeclarativeSceneView {\n"
                 "    id: view; objectName: 'view'; width: 4000; height: 1500\n"
                 "    modelTransform: [Scale { xScale: 0.5; yScale: 0.5 }]\n"
                 "    delegate: Item {}\n"
                 "  }\n"
                 "  property int count: { reads.count++; return view.modelTransform.length }\n"
                 "}\n");
    auto* view = page.find<DeclarativeSceneView>("view");
    ASSERT_TRUE(view) << page.errors.toStdString();
    EXPECT_EQ(page.root->property("count").toInt(), 1);
    auto reads = [&page] { return page.root->property("reads").toMap().value("count").toInt(); };
    const int before = reads();
    QSignalSpy changed(view, &DeclarativeSceneView::modelTransformChanged);
    for (int i = 0; i < 3; ++i)
        QQmlProperty::read(view, QStringLiteral("modelTransform"));
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(reads(), before) << "a binding that reads the list ran again";

    // The transforms map the cache rectangle into the model: at half scale
    // the query covers half the area.
    view->setModel(&model);
    EXPECT_EQ(view->shownCount(), model.countIn(QRectF(-100, -75, 400, 300)));

    QQmlListReference list(view, "modelTransform");
    list.clear();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(page.root->property("count").toInt(), 0) << "a list change reaches the binding";
}

TEST(SceneView, AnItemRemovedWhileShownLivesUntilTheNextViewChange)
{
    GridModel model(2, 1);
    Shown shown;
    shown.view->setModel(&model);
    auto* item = static_cast<AbstractSceneModelItem*>(model.items().first()->toGraphicsObject());
    QPointer<AbstractSceneModelItem> alive(item);
    QQuickItem* instance = shown.view->viewItemForModelItem(item);
    EXPECT_EQ(item->keepCount(), 1);
    model.setBlockModelChanged(true);
    model.removeModelItem(item);
    ASSERT_FALSE(alive.isNull());
    EXPECT_EQ(shownItemOf(instance), item) << "still shown";
    model.setBlockModelChanged(false);
    model.itemChangedSlot();
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(shown.view->viewItemForModelItem(item), nullptr);
    EXPECT_EQ(shownItemOf(instance), nullptr) << "the pooled instance shows nothing";
}

TEST(SceneView, AnItemDeletedWhileShownReleasesItsInstance)
{
    GridModel model(2, 1);
    Shown shown;
    shown.view->setModel(&model);
    auto* item = static_cast<AbstractSceneModelItem*>(model.items().first()->toGraphicsObject());
    QQuickItem* instance = shown.view->viewItemForModelItem(item);
    delete item;
    EXPECT_EQ(shown.view->shownCount(), 1);
    EXPECT_EQ(shownItemOf(instance), nullptr);
    EXPECT_EQ(shown.view->pooledCount(), 1);
    model.itemChangedSlot();
    EXPECT_EQ(shown.view->shownCount(), 1);
}

TEST(SceneView, AViewLetsGoOfItsItemsWhenItGoes)
{
    GridModel model(2, 1);
    auto* item = static_cast<AbstractSceneModelItem*>(model.items().first()->toGraphicsObject());
    QPointer<AbstractSceneModelItem> alive(item);
    {
        Shown shown;
        shown.view->setModel(&model);
        EXPECT_EQ(item->keepCount(), 1);
        model.setBlockModelChanged(true);
        model.removeModelItem(item);
        ASSERT_FALSE(alive.isNull());
    }
    EXPECT_TRUE(alive.isNull()) << "the last hold deleted the removed item";
    auto* other = static_cast<AbstractSceneModelItem*>(model.items().first()->toGraphicsObject());
    EXPECT_EQ(other->keepCount(), 0);
}

TEST(SceneView, NoDelegateNoModelOrAModelThatIsNotReadyShowsNothingNew)
{
    GridModel model(4, 1);
    {
        QmlPage page("import QtQuick 2.15\nimport VEXA 1.0\n"
                     "Item { width: 400; height: 300; clip: true\n"
                     "  DeclarativeSceneView { objectName: 'view'; width: 400; height: 300 } }\n");
        auto* view = page.find<DeclarativeSceneView>("view");
        ASSERT_TRUE(view);
        view->setModel(&model);
        EXPECT_EQ(view->shownCount(), 0);
    }
    Shown shown;
    model.setIsSessionLoading(true);
    shown.view->setModel(&model);
    EXPECT_EQ(shown.view->shownCount(), 0) << "not ready";
    model.setIsSessionLoading(false); // the false edge refreshes the views
    EXPECT_EQ(shown.view->shownCount(), 4);

    // A scene model without "isReady" (the plain one) is never ready.
    AbstractSceneModel plain;
    plain.addItem(new AbstractSceneModelItem);
    shown.view->setModel(&plain);
    EXPECT_EQ(shown.view->model(), &plain);
    EXPECT_EQ(shown.view->shownCount(), 4) << "the instances stay as they were";
}

TEST(SceneView, AModelThatIsNoSceneModelIsRefusedWithAWarning)
{
    GridModel model(1, 1);
    Shown shown;
    shown.view->setModel(&model);
    QSignalSpy changed(shown.view, &DeclarativeSceneView::modelChanged);
    varnel::test::MessageCapture log;
    QObject stranger;
    shown.view->setProperty("model", QVariant::fromValue<QObject*>(&stranger));
    EXPECT_EQ(shown.view->model(), nullptr);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(log.matching({"DeclarativeSceneView", "QObject", "no scene model"}).size(), 1)
        << log.messages().join('\n').toStdString();
    // The old model's changes no longer reach the view.
    model.add(1, 1);
    model.itemChangedSlot();
    EXPECT_EQ(shown.view->shownCount(), 1);
}

TEST(SceneView, ADelegateThatFailsIsLoggedOnceWithItsErrorAndSkipped)
{
    GridModel model(3, 2);
    Shown shown;
    QQmlComponent broken(&shown.page.engine);
    broken.setData("import QtQuick 2.15\nItem { NoSuchType {} }", QUrl(QStringLiteral("file:///Broken.qml")));
    ASSERT_TRUE(broken.isError());
    varnel::test::MessageCapture log;
    shown.view->setDelegate(&broken);
    shown.view->setModel(&model);
    model.itemChangedSlot();
    EXPECT_EQ(shown.view->shownCount(), 0);
    const QStringList failures = log.matching({"DeclarativeSceneView", "delegate"});
    ASSERT_EQ(failures.size(), 1) << log.messages().join('\n').toStdString();
    EXPECT_TRUE(failures.first().contains("NoSuchType")) << failures.first().toStdString();
    for (QGraphicsItem* item : model.items())
        EXPECT_EQ(static_cast<AbstractSceneModelItem*>(item->toGraphicsObject())->keepCount(), 0);

    // A delegate whose root is no item is refused the same way.
    QQmlComponent notAnItem(&shown.page.engine);
    notAnItem.setData("import QtQml 2.15\nQtObject {}", QUrl(QStringLiteral("file:///Plain.qml")));
    log.clear();
    shown.view->setDelegate(&notAnItem);
    model.itemChangedSlot();
    model.itemChangedSlot();
    EXPECT_EQ(shown.view->shownCount(), 0);
    EXPECT_EQ(log.matching({"DeclarativeSceneView", "no Item"}).size(), 1) << log.messages().join('\n').toStdString();
}

} // namespace
