// The painted items, the mouse area and the path view on a real X server
// (Xvfb, Mesa): a page of them drawn and probed at positions taken from the
// items' geometry, the mouse moved by QTest's window events and the wheel
// turned by xdotool (real button events) or, for the fractions of a notch
// that only smooth-scrolling devices send, by wheel events to the window.
// Frames are kept as screenshots.

#include "gui/QelMouseAreaSupport.h"
#include "gui/QelPaintedItems.h"
#include "gui/QmlTypes.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"

#include "XServerInput.h"

#include <gtest/gtest.h>

#include <QCursor>
#include <QGuiApplication>
#include <QQuickView>
#include <QScreen>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QWheelEvent>

namespace {

using varnel::test::Pixel;

class ItemsOnAnXServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run on an X server (ctest does)";
        ASSERT_FALSE(QStandardPaths::findExecutable("xdotool").isEmpty()) << "xdotool is missing (scripts/dev.sh)";
        registerQmlTypes();
        m_view.setSource(QUrl::fromLocalFile(QStringLiteral(ITEMS_TEST_PAGE)));
        ASSERT_EQ(m_view.status(), QQuickView::Ready) << m_view.errors().value(0).toString().toStdString();
        m_view.setPosition(0, 0);
        m_view.show();
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return m_view.isExposed(); }, 10000));
        m_root = m_view.rootObject();
    }
    void TearDown() override { QelStepClock::setClockForTests(nullptr); }

    QQuickItem* item(const char* name)
    {
        QQuickItem* found = varnel::test::findItem(m_root, QString::fromLatin1(name));
        EXPECT_TRUE(found) << name;
        return found;
    }
    /// Whether the frame shows `colour` at `local` of `item`.
    ::testing::AssertionResult shows(QQuickItem* at, const QPointF& local, const QColor& colour, const char* shot,
                                     Pixel expected = Pixel::Shows)
    {
        const QString failure = varnel::test::waitForPixel([this] { return m_view.grabWindow(); },
                                                           at->mapToScene(local), colour, expected,
                                                           QString::fromLatin1(shot), 10000);
        if (failure.isEmpty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure.toStdString();
    }
    /// A real wheel notch (up: away from the user) over `local` of `at`.
    void turnWheel(QQuickItem* at, const QPointF& local, bool up)
    {
        guitest::movePointer(m_view.mapToGlobal(at->mapToScene(local).toPoint()));
        guitest::turnWheel(up);
    }
    /// A wheel event of `delta` (120 a notch) sent to the window.
    void sendWheel(QQuickItem* at, int delta)
    {
        const QPointF local = at->mapToScene(QPointF(at->width() / 2, at->height() / 2));
        QWheelEvent event(local, m_view.mapToGlobal(local.toPoint()), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&m_view, &event);
    }
    QList<int> steps() const
    {
        QList<int> list;
        for (const QVariant& v : m_root->property("steps").toList())
            list << v.toInt();
        return list;
    }

    QQuickView m_view;
    QQuickItem* m_root = nullptr;
};

TEST_F(ItemsOnAnXServer, FontPointSizeDoesNotDependOnTheDisplay)
{
    // The scale for a display's DPI; a DPI below 1 counts as 1.
    EXPECT_FLOAT_EQ(QelDeclarativeFont::scaleForDpi(96.0), 1.0f);
    EXPECT_FLOAT_EQ(QelDeclarativeFont::scaleForDpi(120.0), 0.8f);
    EXPECT_FLOAT_EQ(QelDeclarativeFont::scaleForDpi(0.5), 96.0f);

    auto* font = qobject_cast<QelDeclarativeFont*>(item("font"));
    ASSERT_TRUE(font);
    const double dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchX();
    font->setProperty("pointSizeF", 12.0);
    EXPECT_NEAR(font->property("pointSizeF").toDouble(), 12.0 * 96.0 / dpi, 1e-4);
    EXPECT_NEAR(font->font().pointSizeF(), 12.0 * 96.0 / dpi, 1e-4);
    if (qRound(dpi) == 120)
        EXPECT_NEAR(font->property("pointSizeF").toDouble(), 9.6, 0.01) << "the 120-DPI run (the server rounds its size in millimetres)";
    const int before = m_root->property("fontChanges").toInt();
    font->setProperty("family", "DejaVu Sans");
    font->setProperty("family", "DejaVu Sans");
    EXPECT_EQ(m_root->property("fontChanges").toInt(), before + 2) << "every write is told, changed or not";
}

TEST_F(ItemsOnAnXServer, LinePlacesItselfAroundItsEndPoints)
{
    struct Case
    {
        int x1, y1, x2, y2, pen;
        QRectF item;
        QLine drawn;
    };
    const Case cases[] = {
        {10, 20, 4, 30, 3, {3, 19, 9, 13}, {7, 1, 1, 11}},
        {50, 10, 50, 40, 4, {48, 8, 4, 34}, {2, 2, 2, 32}},
        {0, 0, 100, 0, 1, {0, 0, 101, 1}, {0, 0, 100, 0}},
    };
    for (const Case& c : cases) {
        QelDeclarativeLine line;
        line.setPenWidth(c.pen);
        line.setX1(c.x1);
        line.setY1(c.y1);
        line.setX2(c.x2);
        line.setY2(c.y2);
        EXPECT_EQ(QRectF(line.x(), line.y(), line.width(), line.height()), c.item) << c.x1 << "," << c.y1;
        EXPECT_EQ(line.lineInItem(), c.drawn) << c.x1 << "," << c.y1;
    }
    QelDeclarativeLine line;
    QSignalSpy x1(&line, &QelDeclarativeLine::x1Changed);
    line.setX1(5);
    line.setX1(5);
    EXPECT_EQ(x1.count(), 1);

    // Drawn: a red band 4 high along y = 50 from x 20 to 120.
    QQuickItem* drawn = item("line");
    const QPointF middle(drawn->width() / 2, drawn->height() / 2);
    EXPECT_TRUE(shows(drawn, middle, Qt::red, "Items-line"));
    EXPECT_TRUE(shows(drawn, middle + QPointF(0, 8), Qt::black, "Items-line"));
}

TEST_F(ItemsOnAnXServer, RectangleSquaresTheCornersOfACutSide)
{
    QQuickItem* cutTop = item("cutTop");
    QQuickItem* both = item("leftAndRight");
    QQuickItem* square = item("square");
    const QColor blue(Qt::blue);
    const double h = cutTop->height();
    // Square top corners, round bottom ones.
    EXPECT_TRUE(shows(cutTop, {1, 1}, blue, "Items-rectangles"));
    EXPECT_TRUE(shows(cutTop, {cutTop->width() - 2, 1}, blue, "Items-rectangles"));
    EXPECT_TRUE(shows(cutTop, {1, h - 1.5}, Qt::black, "Items-rectangles"));
    EXPECT_TRUE(shows(cutTop, {cutTop->width() / 2, h - 2}, blue, "Items-rectangles"));
    // Both sides of a pair cut: every corner round, as an uncut rectangle.
    EXPECT_TRUE(shows(both, {1, 1}, Qt::black, "Items-rectangles"));
    EXPECT_TRUE(shows(both, {1, h - 1.5}, Qt::black, "Items-rectangles"));
    // Radius 0: plain corners.
    EXPECT_TRUE(shows(square, {0.5, 0.5}, blue, "Items-rectangles"));

    // The outline itself: square where a cut side meets, round elsewhere.
    const QPainterPath outline = QelDeclarativeRectangle::cutOutline(60, 40, 8, false, false, true, false);
    EXPECT_TRUE(outline.contains(QPointF(0.5, 0.5)));
    EXPECT_FALSE(outline.contains(QPointF(0.5, 39.5)));
    auto* rectangle = qobject_cast<QelDeclarativeRectangle*>(cutTop);
    ASSERT_TRUE(rectangle);
    EXPECT_TRUE(rectangle->usesCutOutline());
    EXPECT_FALSE(qobject_cast<QelDeclarativeRectangle*>(both)->usesCutOutline());
    EXPECT_FALSE(qobject_cast<QelDeclarativeRectangle*>(square)->usesCutOutline());
}

TEST_F(ItemsOnAnXServer, RectangleTakesTheStopsOfAQmlGradientAndShowsItsToolTipWhileEnabled)
{
    auto* rectangle = qobject_cast<QelDeclarativeRectangle*>(item("gradient"));
    ASSERT_TRUE(rectangle);
    const QGradientStops stops = QelDeclarativeRectangle::stopsOf(rectangle->gradient());
    ASSERT_EQ(stops.size(), 2);
    EXPECT_EQ(stops[0].second, QColor(Qt::red));
    EXPECT_EQ(stops[1].second, QColor(Qt::blue));
    EXPECT_TRUE(shows(rectangle, {30, 1}, QColor(250, 0, 5), "Items-gradient"));
    EXPECT_TRUE(shows(rectangle, {30, 39}, QColor(5, 0, 250), "Items-gradient"));

    EXPECT_EQ(rectangle->toolTip(), "a gradient");
    rectangle->setEnabled(false);
    EXPECT_EQ(rectangle->toolTip(), "");
    rectangle->setEnabled(true);
    EXPECT_EQ(rectangle->toolTip(), "a gradient");
}

TEST_F(ItemsOnAnXServer, RelativeDragReportsHalfTheDistanceFromTheCentreAlongItsAxis)
{
    // The step arithmetic for every axis.
    const QPoint centre(640, 512);
    EXPECT_EQ(QelRelativeDrag::stepFor(centre + QPoint(0, -10), centre, QelRelativeDrag::YAxis), 5);
    EXPECT_EQ(QelRelativeDrag::stepFor(centre + QPoint(0, -1), centre, QelRelativeDrag::YAxis), 0);
    EXPECT_EQ(QelRelativeDrag::stepFor(centre + QPoint(6, 2), centre, QelRelativeDrag::XYAxis), 2);
    EXPECT_EQ(QelRelativeDrag::stepFor(centre + QPoint(-7, 0), centre, QelRelativeDrag::XAxis), -3);
    EXPECT_EQ(QelRelativeDrag::stepFor(centre + QPoint(40, -40), centre, 3), 0);
    EXPECT_EQ(QelRelativeDrag::stepFor(centre + QPoint(40, -40), centre, -1), 0);

    // The real thing: press, a first move (hides and centres the cursor),
    // then moves relative to where the cursor went.
    QQuickItem* area = item("dragArea");
    QWindow* window = &m_view;
    const QPoint press = area->mapToScene(QPointF(80, 60)).toPoint();
    struct Move
    {
        int axis;
        QPoint by;
        QList<int> steps;
    };
    const Move moves[] = {
        {1, {0, -10}, {5}},
        {1, {0, -1}, {}},
        {2, {6, 2}, {2}},
        {0, {-9, 0}, {-4}},
        {5, {0, -10}, {}},
    };
    for (const Move& move : moves) {
        area->setProperty("dragAxis", move.axis);
        m_root->setProperty("steps", QVariantList());
        QTest::mouseMove(window, press);
        QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, press);
        QTest::mouseMove(window, press + QPoint(0, 3));
        EXPECT_TRUE(steps().isEmpty()) << "the first move only centres the cursor";
        const QPoint centred = QCursor::pos();
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        EXPECT_EQ(centred, QPoint(screen.width() / 2, screen.height() / 2))
            << "the cursor waits in the middle of the screen";
        EXPECT_EQ(area->cursor().shape(), Qt::BlankCursor);
        QTest::mouseMove(window, window->mapFromGlobal(centred + move.by));
        EXPECT_EQ(steps(), move.steps) << "axis " << move.axis << " by " << move.by.x() << "," << move.by.y();
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return QCursor::pos() == centred; }, 5000))
            << "the cursor goes back to the centre";
        QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, window->mapFromGlobal(centred));
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return QCursor::pos() == m_view.mapToGlobal(press); }, 5000))
            << "the release puts the cursor back where the press was";
        EXPECT_EQ(area->cursor().shape(), Qt::ArrowCursor);
    }
}

TEST_F(ItemsOnAnXServer, DeclinedWheelReachesTheItemBeneath)
{
    QQuickItem* area = item("dragArea");
    m_root->setProperty("acceptWheel", true);
    turnWheel(area, {80, 60}, true);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return m_root->property("wheelsOnTop").toInt() == 1; }, 5000));
    EXPECT_EQ(m_root->property("wheelsBeneath").toInt(), 0) << "a kept turn stays on top";

    m_root->setProperty("acceptWheel", false);
    turnWheel(area, {80, 60}, false);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return m_root->property("wheelsBeneath").toInt() == 1; }, 5000))
        << "a declined turn reaches the area beneath";
    EXPECT_EQ(m_root->property("wheelsOnTop").toInt(), 2);

    area->setEnabled(false);
    turnWheel(area, {80, 60}, true);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return m_root->property("wheelsBeneath").toInt() == 2; }, 5000));
    EXPECT_EQ(m_root->property("wheelsOnTop").toInt(), 2) << "a disabled area reports no turn";
}

TEST_F(ItemsOnAnXServer, PathViewStepsByNotchesAtOnceAndBySwipesOnItsClock)
{
    double now = 0;
    QelStepClock::setClockForTests([&now] { return now; });
    // A fresh view on the injected clock.
    m_view.setSource(QUrl());
    m_view.setSource(QUrl::fromLocalFile(QStringLiteral(ITEMS_TEST_PAGE)));
    m_root = m_view.rootObject();
    QQuickItem* path = item("pathView");
    auto index = [path] { return path->property("currentIndex").toInt(); };
    ASSERT_EQ(index(), 0);

    struct Turn
    {
        double at;
        int delta;
        int index;
    };
    const Turn turns[] = {
        {0, 120, 1},     // a notch forward
        {0, 120, 2},     // and another at once
        {10, -120, 1},   // a notch back
        {700, 60, 1},    // a swipe too soon after the start
        {800, 60, 0},    // a swipe: one step back
        {900, 60, 0},    // too soon after that step
        {1549, -60, 0},  // still too soon (749 ms)
        {1551, -60, 1},  // a negative swipe steps forward
        {1560, 120, 2},  // notches ignore the clock
    };
    for (const Turn& turn : turns) {
        now = turn.at;
        sendWheel(path, turn.delta);
        EXPECT_EQ(index(), turn.index) << "at " << turn.at << " ms, delta " << turn.delta;
    }
    EXPECT_TRUE(path->hasActiveFocus()) << "a turn gives the view the focus";

    // Settling is told.
    QSignalSpy settled(path, SIGNAL(itemTransitionCompleted()));
    sendWheel(path, 120);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !settled.isEmpty(); }));

    // Wheel off: real turns reach the area beneath.
    path->setProperty("mouseWheelEnabled", false);
    const int before = m_root->property("wheelsBeneath").toInt();
    turnWheel(path, {100, 60}, true);
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return m_root->property("wheelsBeneath").toInt() == before + 1; }, 5000));
    EXPECT_EQ(index(), 3);
}

TEST_F(ItemsOnAnXServer, OpacityMaskFollowsItsGradientAndItsSource)
{
    QQuickItem* fade = item("fade");
    QQuickItem* source = item("faded");
    const QPointF top(50, 1);
    const QPointF bottom(50, 99);
    EXPECT_TRUE(shows(fade, top, Qt::yellow, "Items-fade"));
    EXPECT_TRUE(shows(fade, bottom, Qt::black, "Items-fade"));

    // The source changes: the masked picture follows.
    source->setProperty("color", QColor(Qt::cyan));
    EXPECT_TRUE(shows(fade, top, Qt::cyan, "Items-fade-source"));

    // Another gradient: the mask follows.
    QMetaObject::invokeMethod(m_root, "reverseFade");
    EXPECT_TRUE(shows(fade, top, Qt::black, "Items-fade-reversed"));
    EXPECT_TRUE(shows(fade, bottom, Qt::cyan, "Items-fade-reversed"));

    // A gradient without stops: the source unmasked.
    QMetaObject::invokeMethod(m_root, "clearFade");
    EXPECT_TRUE(shows(fade, top, Qt::cyan, "Items-fade-none"));
    EXPECT_TRUE(shows(fade, bottom, Qt::cyan, "Items-fade-none"));
    fade->setProperty("maskGradient", QVariant::fromValue<QObject*>(nullptr));
    EXPECT_TRUE(shows(fade, bottom, Qt::cyan, "Items-fade-null"));
}

TEST_F(ItemsOnAnXServer, LayerEffectsOfTheEffectsModuleDraw)
{
    for (const char* name : {"blurEffect", "colorizeEffect", "shadowEffect", "opacityEffect"})
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return varnel::test::findItem(m_root, QString::fromLatin1(name)) != nullptr; }, 5000))
            << name;
    // Colorize paints its colour over the white square; Opacity at 0.5 shows
    // it half over the black page.
    EXPECT_TRUE(shows(item("effected1"), {20, 20}, QColor::fromRgbF(0.3, 0.3, 0.7), "Items-effects"));
    EXPECT_TRUE(shows(item("effected3"), {20, 20}, QColor(128, 128, 128), "Items-effects"));
}

} // namespace
