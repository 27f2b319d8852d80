// The skin's use of the desktop services, as a user meets them in the whole
// program on a real X server: a patch dragged with the pointer (xdotool: a
// drag runs its own event loop) from a small patch window of the test onto
// the empty row below the instruments becomes an instrument with a clip
// that plays it; Help opens the tutorial in a window of its own.
#include "ProgramRig.h"
#include "XServerInput.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "gui/QelWebView.h"
#include "gui/ScriptRoot.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QPointer>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWidget>
#include <QTimer>

namespace {

using guitest::Pixel;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString shotName(const char* step)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return QStringLiteral("SkinServices-%1-%2").arg(QString::fromLatin1(test->name()), QString::fromLatin1(step));
}

class SkinServices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        ASSERT_TRUE(home.isValid());
        program = std::make_unique<ProgramRig>(home);
        guitest::showAndFocus(program->gui);
        mouse = std::make_unique<SceneMouse>(program->view());
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return !program->channels().isEmpty(); }));
        QQuickItem* start = program->item("homeStart");
        ASSERT_TRUE(start && start->isVisible());
        mouse->click(start);
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [this] { return !controllers::isOn(program->state("/Client/GUI/ShowHomeDialog")); }, 5000));
    }
    void TearDown() override
    {
        mouse.reset();
        program.reset();
    }

    varnel::test::TempDir home;
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
};

const char* const kGrandPiano = "vfs:/Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml";

/// A patch as a list entry of the test's own window that starts the
/// program's drag when pressed.
const char* const kPatchWindow = R"(import QtQuick 2.15
Rectangle {
    width: 200; height: 60; color: "#202020"
    Rectangle {
        objectName: "patch"; anchors.fill: parent; anchors.margins: 10; color: "#3a7bd5"
        Text { anchors.centerIn: parent; text: "Grand Piano"; color: "white" }
        MouseArea { anchors.fill: parent; onPressed: VEXA.startDrag(parent, patchPath) }
    }
}
)";

QPoint onScreen(QQuickWidget* view, QQuickItem* item, const QPointF& local)
{
    return view->mapToGlobal(item->mapToScene(local).toPoint());
}

void pointerTo(const QPoint& at)
{
    guitest::xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())});
}

TEST_F(SkinServices, APatchDraggedOntoTheEmptyRowBecomesAnInstrumentWithAClip)
{
    const QStringList channelsBefore = program->channels();
    SongArrangerController* arranger = program->client->arrangerController();
    ASSERT_NE(arranger, nullptr);
    const size_t clipsBefore = arranger->clips().size();

    QQuickWidget source;
    source.rootContext()->setContextProperty("VEXA", program->gui->scriptRoot());
    source.rootContext()->setContextProperty("patchPath", QString::fromLatin1(kGrandPiano));
    source.setSource(QUrl("data:text/plain," + QUrl::toPercentEncoding(kPatchWindow)));
    QQuickWidget* sourceView = &source;
    source.setResizeMode(QQuickWidget::SizeRootObjectToView);
    source.move(program->gui->geometry().right() - 260, program->gui->geometry().top() + 40);
    source.show();
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return source.isVisible() && source.rootObject(); }));
    QQuickItem* patch = varnel::test::findItem(source.rootObject(), "patch");
    QQuickItem* dropRow = program->item("patchDropRow");
    ASSERT_TRUE(patch && dropRow);
    const QPointF dropAt(dropRow->width() / 2, 10);
    const QPointF dropInView = dropRow->mapToScene(dropAt);

    const QPoint from = onScreen(sourceView, patch, {patch->width() / 2, patch->height() / 2});
    const QPoint to = program->view()->mapToGlobal(dropInView.toPoint());
    pointerTo(from);
    // The press starts the drag inside the slot, whose own loop runs the
    // rest of the gesture: moves and release once the drag exists (a
    // loaded machine may deliver the press late), or a release after 10 s.
    guitest::releaseDuringDrag(program->gui, [&] {
        for (int i = 1; i <= 12; ++i)
            pointerTo(from + (to - from) * i / 12);
    });
    guitest::xdotool({"mousedown", "1"});

    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->channels().size() == channelsBefore.size() + 1; }, 15000))
        << "no instrument was made";
    const QString channel = program->channels().last();
    const QString instrument = controllers::text(program->state("/Client/Mixer/" + channel + "/Instrument1"));
    ASSERT_FALSE(instrument.isEmpty());
    EXPECT_EQ(controllers::text(program->state("/Client/Instruments/" + instrument + "/DisplayName")), "Grand Piano");
    // A clip of its own plays it.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return arranger->clips().size() > clipsBefore; }, 5000));
    int clipsOfIt = 0;
    for (const auto& clip : arranger->clips())
        if (clip->name() != "Preview" && controllers::text(program->state(QString::fromStdString(clip->path()) + "/InstrumentId")) == instrument)
            ++clipsOfIt;
    EXPECT_EQ(clipsOfIt, 1);
    EXPECT_EQ(program->gui->scriptRoot()->numberOfClipsWithInstrumentId(instrument), 1);

    // The new row shows where the patch was dropped: its colour mark.
    QQuickItem* row = program->item("instrumentRow:" + channel);
    ASSERT_NE(row, nullptr);
    QQuickItem* swatch = nullptr;
    for (QQuickItem* child : row->childItems())
        if (child->property("colourName").isValid())
            swatch = child;
    ASSERT_NE(swatch, nullptr);
    const QPointF swatchInView = swatch->mapToScene({swatch->width() / 2, swatch->height() / 2});
    EXPECT_LT(std::abs(swatchInView.y() - dropInView.y()), row->height()) << "the row is not where the patch fell";
    EXPECT_TRUE(guitest::framePixel(program->view(), swatch, {swatch->width() / 2, swatch->height() / 2},
                                    swatch->property("color").value<QColor>(), Pixel::Shows, shotName("dropped")));
}

TEST_F(SkinServices, HelpOpensTheTutorialWindow)
{
    QQuickItem* help = program->item("help");
    ASSERT_NE(help, nullptr);
    mouse->click(help);
    QPointer<QelWebView> window;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* web = qobject_cast<QelWebView*>(widget))
                    window = web;
            return !window.isNull();
        },
        5000));
    EXPECT_EQ(window->windowTitle(), "Qel Sound Labs Varnel Tutorials");
    // The tutorial's banner, in its own blue, across the top.
    const QString failure = varnel::test::waitForPixel([&window] { return window->grab().toImage(); }, QPointF(20, 10),
                                                       QColor(0x3a, 0x7b, 0xd5), Pixel::Shows, shotName("tutorial"),
                                                       10000);
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    window->close();
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&window] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return window.isNull();
        },
        5000));
}

} // namespace
