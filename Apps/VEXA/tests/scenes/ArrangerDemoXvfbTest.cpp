// Each demo session in the whole program on a real X server, as a user
// meets it in the arranger: every clip of its group shows in a box of its
// own on a row of its own (no box on another), seen where the box lies, and
// a click on any of them chooses that clip. Pixels are probed at places
// computed from the boxes' geometry; the probed frames are kept as
// screenshots.

#include "../gui/StartPastHome.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Session/SessionController.h"

#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QQuickItem>
#include <QRectF>

#include <memory>

// Named: the build joins the test files into one unit.
namespace arrangerdemotest {

using guitest::Pixel;
using guitest::ProgramRig;
using guitest::SceneMouse;

const char* const kDemos[] = {"Lantern", "Harbour"};

class ADemoInTheArranger : public ::testing::TestWithParam<const char*>
{
};

TEST_P(ADemoInTheArranger, ShowsEveryClipOfItsGroupInABoxOfItsOwnThatAClickChooses)
{
    ASSERT_TRUE(guitest::onAnXServer());
    const varnel::test::TempDir home;
    std::unique_ptr<ProgramRig> program;
    // Declared after the program: it goes first.
    std::unique_ptr<SceneMouse> mouse;
    guitest::startPastHome(home, program, mouse);
    const QString name = QString::fromLatin1(GetParam());
    SessionController* session = program->client->sessionController();
    ASSERT_NE(session, nullptr);
    session->openSession(QStringLiteral("vfs:/DemoSongs/%1/%1.vns").arg(name));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !session->isLoadingSession(); }, 30000));
    mouse->click(program->item(QStringLiteral("viewSpace:Play")));

    // The song's clips that play notes: the four of its group.
    QStringList clips;
    for (const auto& clip : program->client->arrangerController()->clips())
        if (clip->name() != "Preview" && clip->typeName() == QLatin1String("DSPClip"))
            clips << QString::fromStdString(clip->name());
    ASSERT_EQ(clips.size(), 4) << name.toStdString();

    QList<QQuickItem*> boxes;
    for (const QString& id : clips) {
        QQuickItem* box = program->item("clip:" + id);
        ASSERT_NE(box, nullptr) << id.toStdString();
        ASSERT_TRUE(varnel::test::processEventsUntil([box] { return box->isVisible() && box->height() > 0; }));
        boxes << box;
    }
    for (int i = 0; i < boxes.size(); ++i)
        for (int j = i + 1; j < boxes.size(); ++j) {
            const QRectF one = boxes[i]->mapRectToScene(boxes[i]->boundingRect());
            const QRectF two = boxes[j]->mapRectToScene(boxes[j]->boundingRect());
            const QRectF meet = one.intersected(two);
            EXPECT_FALSE(meet.width() > 1 && meet.height() > 1)
                << clips[i].toStdString() << " and " << clips[j].toStdString() << " lie on one another";
        }

    // Each is seen where it lies, and a click on it chooses it: the chosen
    // box wears the theme's accent.
    const QColor chosen("#3fc98f");
    for (int i = 0; i < boxes.size(); ++i) {
        QQuickItem* box = boxes[i];
        const QPointF middle(box->width() / 2, box->height() / 2);
        const QString shot = varnel::test::testShotName("ArrangerDemo", qPrintable(QString::number(i)));
        EXPECT_TRUE(guitest::framePixel(program->view(), box, middle, chosen, Pixel::DoesNotShow, shot + "-seen"));
        mouse->click(box, middle);
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return controllers::text(program->state("/Client/Arranger/SelectedClip")) == clips[i]; }, 5000))
            << clips[i].toStdString();
        EXPECT_TRUE(guitest::framePixel(program->view(), box, middle, chosen, Pixel::Shows, shot + "-chosen"));
    }
}

INSTANTIATE_TEST_SUITE_P(Demos, ADemoInTheArranger, ::testing::ValuesIn(kDemos));

} // namespace arrangerdemotest
