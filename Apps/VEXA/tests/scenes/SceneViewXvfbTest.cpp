// The scene view as a user meets it, on a real X server (Xvfb, Mesa): a
// page with a scrolling frame shows green boxes where the model's items
// lie, and the mouse wheel (real button events from xdotool) scrolls new
// delegates into view where pixel probes expect them. Every probed frame is
// kept as a screenshot.

#include "SceneRig.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/Screenshots.h"

#include "../gui/XServerInput.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickView>
#include <QStandardPaths>
#include <QUrl>

namespace {

using scenetest::GridModel;

const QColor kBox("#2e8b57");
const QColor kBackground("black");

class SceneViewOnAnXServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run on an X server (ctest does)";
        ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing (scripts/dev.sh)";
        registerQmlTypes();
    }
};

TEST_F(SceneViewOnAnXServer, AWheelScrollShowsNewDelegatesWherePixelProbesExpectThem)
{
    GridModel model(40, 25); // boxes of 80 x 40 every 100 x 60, from (10, 10)
    QQuickView window;
    window.rootContext()->setContextProperty(QStringLiteral("gridModel"), &model);
    window.setSource(QUrl::fromLocalFile(QStringLiteral(SCENE_TEST_PAGE)));
    ASSERT_EQ(window.status(), QQuickView::Ready) << window.errors().value(0).toString().toStdString();
    window.setPosition(0, 0);
    window.show();
    ASSERT_TRUE(varnel::test::processEventsUntil([&window] { return window.isExposed(); }, 10000));
    QQuickItem* root = window.rootObject();
    auto* frame = root->findChild<QQuickItem*>(QStringLiteral("frame"));
    auto* view = root->findChild<DeclarativeSceneView*>(QStringLiteral("view"));
    ASSERT_TRUE(frame && view);
    auto made = [root] { return root->property("made").toInt(); };
    auto itemAt = [&model](int column, int row) {
        return model.itemAt(QPointF(column * 100.0 + 50.0, row * 60.0 + 30.0), QTransform());
    };
    // The centre of a model item's box in the window, from the model's
    // geometry and the frame's scroll position.
    auto centreInWindow = [frame](QGraphicsItem* item) {
        const QPointF content = item->sceneBoundingRect().center();
        return frame->mapToScene(content - QPointF(frame->property("contentX").toDouble(),
                                                   frame->property("contentY").toDouble()));
    };

    EXPECT_EQ(made(), model.countIn(view->cacheRect()));
    QGraphicsItem* first = itemAt(1, 1);
    QGraphicsItem* below = itemAt(1, 8); // y 490 to 530: beyond the first cache rectangle (to 450)
    ASSERT_TRUE(first && below);
    ASSERT_TRUE(view->viewItemForModelItem(first->toGraphicsObject()));
    ASSERT_FALSE(view->viewItemForModelItem(below->toGraphicsObject()));
    QImage shot;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            shot = window.grabWindow();
            return varnel::test::PixelProbe(shot).near(centreInWindow(first), kBox);
        },
        10000));
    varnel::test::saveScreenshot(shot, QStringLiteral("SceneView-Start"));
    {
        varnel::test::PixelProbe probe(shot);
        EXPECT_TRUE(probe.near(QPointF(105, 65), kBackground)) << probe.describe(QPointF(105, 65)).toStdString();
    }

    // The wheel, turned down over the frame until row 8 is in sight.
    const int before = made();
    guitest::movePointer(window.mapToGlobal(QPoint(200, 150)));
    // A notch at a time, each once the frame has taken the one before.
    for (int turn = 0; turn < 20 && frame->property("contentY").toDouble() < 260.0; ++turn) {
        guitest::turnWheel(false);
        varnel::test::processEventsUntil([frame] { return !frame->property("moving").toBool(); }, 5000);
    }
    ASSERT_TRUE(varnel::test::processEventsUntil([frame] { return !frame->property("moving").toBool(); }, 10000));
    const double scrolled = frame->property("contentY").toDouble();
    ASSERT_GE(scrolled, 260.0) << "the wheel did not scroll the frame";
    ASSERT_LE(scrolled, 1500.0 - 300.0);

    QQuickItem* fresh = view->viewItemForModelItem(below->toGraphicsObject());
    ASSERT_TRUE(fresh) << "no delegate for a box scrolled into view";
    EXPECT_GT(made(), before);
    EXPECT_TRUE(view->cacheRect().contains(view->visibleRect()));
    EXPECT_EQ(view->visibleRect(), QRectF(frame->property("contentX").toDouble(), scrolled, 400, 300));
    // Where the delegate lies is where the model's geometry puts the box.
    const QPointF expected = centreInWindow(below);
    const QPointF drawn = fresh->mapToScene(QPointF(fresh->width() / 2.0, fresh->height() / 2.0));
    EXPECT_NEAR(drawn.x(), expected.x(), 0.5);
    EXPECT_NEAR(drawn.y(), expected.y(), 0.5);

    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            shot = window.grabWindow();
            return varnel::test::PixelProbe(shot).near(expected, kBox);
        },
        10000));
    varnel::test::saveScreenshot(shot, QStringLiteral("SceneView-Scrolled"));
    varnel::test::PixelProbe probe(shot);
    EXPECT_TRUE(probe.near(expected, kBox)) << probe.describe(expected).toStdString();
    // Between the boxes (10 units right of this one, in the gap) the page shows through.
    const QPointF gap = expected + QPointF(50.0, 0.0);
    EXPECT_TRUE(probe.near(gap, kBackground)) << probe.describe(gap).toStdString();
    const QPointF under = expected + QPointF(0.0, 30.0);
    EXPECT_TRUE(probe.near(under, kBackground)) << probe.describe(under).toStdString();
}

} // namespace
