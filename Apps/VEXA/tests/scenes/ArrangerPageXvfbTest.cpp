// The skin's arranger page as a user meets it, on a real X server over the
// real arranger node: a double-click on an empty cell shows a new clip
// there; the clip dragged two bars right and a row down shows at its new
// cell, its states agree, and the drag is one undo step; Ctrl+Z twice takes
// back the drag and the clip; a click chooses a clip without an undo step
// and Ctrl+D is one; a patch dropped on the empty row below the instruments
// makes a clip where none lies. Mouse and keys are QTest's on the window;
// pixels are probed at places computed from the grid's geometry, and the
// probed frames are kept as screenshots.

#include "RealArrangerRig.h"

#include "gui/QmlTypes.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"

#include <gtest/gtest.h>

#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QQmlContext>
#include <QQuickView>
#include <QTest>
#include <QUrl>

// Named: the build joins the test files into one unit.
namespace arrangerpagetest {

using namespace controllers;
using scenetest::RealArranger;
using varnel::test::Pixel;
using varnel::test::waitForPixel;

constexpr double kBar = 4.0;
constexpr double kRow = 2.05;
/// The clip the user works with is the selected one: the theme's accent.
const QColor kSelected("#3fc98f");

class ArrangerPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run on an X server (ctest does)";
        registerQmlTypes();
        window.rootContext()->setContextProperty(QStringLiteral("VEXA"), &a.root);
        // The page works on the scene's one model, as under the main scene.
        window.rootContext()->setContextProperty(QStringLiteral("arrangerModel"), &a.model);
        window.setSource(QUrl::fromLocalFile(QStringLiteral(VARNEL_SOURCE_CONTENT "/UI/AppSkin/Pages/Arranger.qml")));
        ASSERT_EQ(window.status(), QQuickView::Ready) << window.errors().value(0).toString().toStdString();
        window.resize(800, 480);
        window.setPosition(0, 0);
        window.show();
        window.requestActivate();
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return window.isExposed(); }, 10000));
        grid = varnel::test::findItem(window.rootObject(), QStringLiteral("arrangerGrid"));
        ASSERT_NE(grid, nullptr);
        QQuickItem* arranger = varnel::test::findItem(window.rootObject(), QStringLiteral("arranger"));
        ASSERT_NE(arranger, nullptr);
        unit = arranger->property("unit").toDouble();
        ASSERT_GT(unit, 0.0);
    }
    void TearDown() override { EXPECT_EQ(a.rig.undo().macroDepth(), 0); }

    /// The centre of the cell (column, row), in the window.
    QPoint cell(int column, int row) const
    {
        return grid->mapToScene(QPointF((column + 0.5) * kBar * unit, (row + 0.5) * kRow * unit)).toPoint();
    }
    QString probe(const QPoint& at, Pixel expected, const QString& shot)
    {
        return waitForPixel([this] { return window.grabWindow(); }, at, kSelected, expected, shot);
    }
    QStringList songClips()
    {
        QStringList ids;
        for (const auto& clip : a.rig.arranger->clips())
            if (clip->name() != "Preview")
                ids << QString::fromStdString(clip->name());
        return ids;
    }

    RealArranger a;
    QQuickView window;
    QQuickItem* grid = nullptr;
    double unit = 0.0;
};

TEST_F(ArrangerPage, ADoubleClickMakesAClipThatADragMovesAndCtrlZTakesBoth)
{
    ASSERT_TRUE(songClips().isEmpty());
    ASSERT_EQ(probe(cell(2, 1), Pixel::DoesNotShow, "ArrangerPage-empty"), "");

    QTest::mouseDClick(&window, Qt::LeftButton, Qt::NoModifier, cell(2, 1));
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return songClips().size() == 1; }, 10000));
    const QString id = songClips().first();
    EXPECT_EQ(number(a.clipState(id, "LocalXPosition")), 2 * kBar);
    EXPECT_DOUBLE_EQ(number(a.clipState(id, "LocalYPosition")), 1 * kRow);
    EXPECT_EQ(probe(cell(2, 1), Pixel::Shows, "ArrangerPage-created"), "");
    ASSERT_EQ(a.rig.undo().count(), 1);
    EXPECT_EQ(a.rig.undo().text(0), "Create Clip");

    // Two bars right and a row down, in small steps as a hand moves.
    const QPoint from = cell(2, 1);
    const QPoint to = cell(4, 2);
    QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, from);
    for (int i = 1; i <= 10; ++i)
        QTest::mouseMove(&window, from + (to - from) * i / 10, 10);
    QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, to, 10);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return number(a.clipState(id, "LocalXPosition")) == 4 * kBar; }, 10000));
    EXPECT_DOUBLE_EQ(number(a.clipState(id, "LocalYPosition")), 2 * kRow);
    RealSceneClipItem* box = a.item(id);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->scenePos(), QPointF(4 * kBar, 2 * kRow));
    EXPECT_EQ(probe(cell(4, 2), Pixel::Shows, "ArrangerPage-dragged"), "");
    EXPECT_EQ(probe(cell(2, 1), Pixel::DoesNotShow, "ArrangerPage-left"), "");
    ASSERT_EQ(a.rig.undo().count(), 2) << "the drag is one step";
    EXPECT_EQ(a.rig.undo().text(1), "Drag Clip");

    QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return number(a.clipState(id, "LocalXPosition")) == 2 * kBar; }, 10000));
    EXPECT_EQ(probe(cell(2, 1), Pixel::Shows, "ArrangerPage-undone-drag"), "");
    QTest::keyClick(&window, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(varnel::test::processEventsUntil([this] { return songClips().isEmpty(); }, 10000));
    EXPECT_EQ(probe(cell(2, 1), Pixel::DoesNotShow, "ArrangerPage-undone-create"), "");
    a.rig.engine->setListener(nullptr);
}

TEST_F(ArrangerPage, AClickEditsAnEdgeTrimsCtrlDDuplicatesDeleteDeletesAndCtrlDragCopies)
{
    const QString x = a.make("DSPClip", 2 * kBar, 1 * kRow, kBar);
    a.rig.undo().clear();
    ASSERT_EQ(probe(cell(2, 1), Pixel::DoesNotShow, "ArrangerPage-unselected"), "");

    // A click: the clip is selected, edited and cued.
    QTest::mouseClick(&window, Qt::LeftButton, Qt::NoModifier, cell(2, 1));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return text(a.arranger("EditClip")) == x; }, 10000));
    EXPECT_EQ(text(a.arranger("SelectedClip")), x);
    EXPECT_TRUE(isOn(a.clipState(x, "PlayCued")));
    EXPECT_EQ(probe(cell(2, 1), Pixel::Shows, "ArrangerPage-selected"), "");
    EXPECT_EQ(a.rig.undo().count(), 0) << "choosing a clip is no step: " << a.rig.undo().text(0).toStdString();

    // The right edge dragged one bar on: two bars long.
    const QPoint edge = grid->mapToScene(QPointF(3 * kBar * unit - 2, 1.5 * kRow * unit)).toPoint();
    const QPoint edgeTo = edge + QPoint(int(kBar * unit), 0);
    QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, edge);
    for (int i = 1; i <= 8; ++i)
        QTest::mouseMove(&window, edge + (edgeTo - edge) * i / 8, 10);
    QTest::mouseRelease(&window, Qt::LeftButton, Qt::NoModifier, edgeTo, 10);
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return number(a.clipState(x, "LoopedLength")) == 2 * kBar; }, 10000));
    EXPECT_EQ(probe(cell(3, 1), Pixel::Shows, "ArrangerPage-trimmed"), "");

    // Ctrl+D: a copy beside it (the two grouped), selected, one step; Delete
    // takes it.
    const int before = songClips().size();
    const int steps = a.rig.undo().count();
    QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return songClips().size() == before + 2; }, 10000));
    ASSERT_EQ(a.rig.undo().count(), steps + 1);
    EXPECT_EQ(a.rig.undo().text(steps), "Duplicate Clip");
    const QString copy = text(a.arranger("SelectedClip"));
    ASSERT_NE(copy, x);
    ASSERT_NE(a.item(copy), nullptr);
    EXPECT_EQ(a.item(copy)->scenePos(), QPointF(4 * kBar, 1 * kRow));
    QTest::keyClick(&window, Qt::Key_Delete);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return a.model.clipItemById(copy) == nullptr; }, 10000));
    EXPECT_NE(a.item(x), nullptr);

    // Ctrl held while dragging: a copy lands three rows down, the clip stays.
    const QPoint from = cell(2, 1);
    const QPoint to = cell(2, 4);
    QTest::mousePress(&window, Qt::LeftButton, Qt::ControlModifier, from);
    for (int i = 1; i <= 10; ++i)
        QTest::mouseMove(&window, from + (to - from) * i / 10, 10);
    QTest::mouseRelease(&window, Qt::LeftButton, Qt::ControlModifier, to, 10);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return text(a.arranger("SelectedClip")) != x &&
                                                               a.item(text(a.arranger("SelectedClip"))); },
                                                 10000));
    const QString dragged = text(a.arranger("SelectedClip"));
    ASSERT_NE(a.item(dragged), nullptr);
    EXPECT_EQ(a.item(dragged)->scenePos(), QPointF(2 * kBar, 4 * kRow));
    EXPECT_EQ(a.item(x)->scenePos().x(), 2 * kBar) << "the clip stays";
    EXPECT_EQ(probe(cell(2, 4), Pixel::Shows, "ArrangerPage-copied"), "");
    EXPECT_EQ(a.rig.undo().text(a.rig.undo().count() - 1), "Drag Clip");
    a.rig.engine->setListener(nullptr);
}

TEST_F(ArrangerPage, APageGoingAwayMidDragTakesTheDragBackAndClosesItsStep)
{
    const QString x = a.make("DSPClip", 2 * kBar, 1 * kRow, kBar);
    a.rig.undo().clear();
    const QString before = a.snapshot();
    const QPoint from = cell(2, 1);
    QTest::mousePress(&window, Qt::LeftButton, Qt::NoModifier, from);
    for (int i = 1; i <= 5; ++i)
        QTest::mouseMove(&window, from + QPoint(20 * i, 0), 10);
    ASSERT_TRUE(a.model.isDragging());
    EXPECT_EQ(a.rig.undo().macroDepth(), 1);
    window.setSource(QUrl());
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !a.model.isDragging(); }, 10000));
    EXPECT_EQ(a.rig.undo().macroDepth(), 0);
    EXPECT_FALSE(a.rig.undo().canRedo());
    EXPECT_EQ(a.snapshot(), before);
    EXPECT_FALSE(isOn(a.arranger("IsClipDragging")));
}

TEST_F(ArrangerPage, APatchDroppedOnTheEmptyInstrumentRowMakesAClipWhereNoneLies)
{
    // A clip at bar 1, row 1 already.
    const QString there = a.make("DSPClip", 0, 0, kBar);
    setText(a.arranger("EditClip"), there);
    a.rig.undo().clear();
    QQuickView row;
    row.rootContext()->setContextProperty(QStringLiteral("VEXA"), &a.root);
    row.setSource(QUrl::fromLocalFile(QStringLiteral(VARNEL_SOURCE_CONTENT "/UI/AppSkin/Screens/PatchDropRow.qml")));
    ASSERT_EQ(row.status(), QQuickView::Ready) << row.errors().value(0).toString().toStdString();
    row.setResizeMode(QQuickView::SizeRootObjectToView);
    row.resize(220, 40);
    row.setPosition(820, 0);
    row.show();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return row.isExposed(); }, 10000));

    // The program's own drag of a patch, as the window system hands it to
    // the row: in, over it, dropped.
    QMimeData patch;
    patch.setData(QStringLiteral("Varnel/text"), QByteArray("vfs:/Instrument/Patches/03 Keys/Grand Piano.xml"));
    const QPoint at(110, 10);
    QDragEnterEvent enter(at, Qt::CopyAction, &patch, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&row, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &patch, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&row, &move);
    QDropEvent drop(at, Qt::CopyAction, &patch, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&row, &drop);
    EXPECT_TRUE(drop.isAccepted());

    ASSERT_EQ(songClips().size(), 2);
    const QString made = text(a.arranger("EditClip"));
    ASSERT_NE(made, there);
    ASSERT_NE(a.item(made), nullptr);
    EXPECT_EQ(a.overlappingBoxes(), "") << "the new clip lies on the clip at bar 1, row 1";
    EXPECT_TRUE(a.item(made)->colliders(3).isEmpty());
    ASSERT_EQ(a.rig.undo().count(), 1) << "the patch and its clip are one step";
    EXPECT_EQ(a.rig.undo().text(0), "Create Clip");
    a.rig.engine->setListener(nullptr);
}

} // namespace arrangerpagetest
