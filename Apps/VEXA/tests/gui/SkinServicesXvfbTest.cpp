// The skin's use of the desktop services, as a user meets them in the whole
// program on a real X server: a patch dragged with the pointer (xdotool: a
// drag runs its own event loop) from a small patch window of the test onto
// the empty row below the instruments becomes an instrument with a clip
// that plays it, and one dragged from the sound library over the Play tab
// onto an empty arranger row becomes one with a clip in that cell; the
// selected clip is exported to the WAV file named in a save dialog, one
// exported before the song's first save ends up in the saved package, and
// one of a song saved as "%1" stays in that package; Help
// opens the tutorial in a window of its own; the Share view's button opens
// the file converter over the view and its Close button takes it away; the
// pointer over the piano roll wears the cursor of its tool.
#include "StartPastHome.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Session/SessionController.h"
#include "Undo/UndoManager.h"
#include "gui/Components/PianoRoll/NoteModelItem.h"
#include "gui/QelWebView.h"
#include "gui/ScriptRoot.h"

#include "StateMap/StateTranslator/BufferTranslator.h"
#include "qelFileFormats/wavFileReader.h"

#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPointer>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWidget>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

namespace {

using guitest::Pixel;
using guitest::ProgramRig;
using guitest::SceneMouse;

QString shotName(const char* step)
{
    return varnel::test::testShotName("SkinServices", step);
}

class SkinServices : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        ASSERT_TRUE(home.isValid());
        guitest::startPastHome(home, program, mouse);
    }
    void TearDown() override
    {
        mouse.reset();
        program.reset();
    }

    /// A new clip of the current instrument, made by a double-click in an
    /// empty cell of the Play view's first bar, and selected; its id (empty,
    /// with a failure, when none came).
    QString newClipInAnEmptyCell()
    {
        QQuickItem* cells = program->item("arrangerCells");
        QQuickItem* page = program->item("arranger");
        QQuickItem* view = program->item("arrangerView");
        if (!cells || !page || !view) {
            ADD_FAILURE() << "no arranger";
            return QString();
        }
        const double bar = page->property("barPixels").toDouble();
        const double row = page->property("rowPixels").toDouble();
        const QPointF cell(0.5 * bar, (firstEmptyRow(view, row) + 0.5) * row);
        const QPoint at = mouse->inWindow(cells, cell);
        QWindow* window = program->gui->windowHandle();
        QTest::mouseMove(window, at);
        QTest::mouseDClick(window, Qt::LeftButton, Qt::NoModifier, at);
        Property* selected = program->state("/Client/Arranger/SelectedClip");
        if (!varnel::test::processEventsUntil(
                [&] { return !controllers::text(selected).isEmpty() && controllers::text(selected) != "Preview"; },
                5000)) {
            ADD_FAILURE() << "no clip was made";
            return QString();
        }
        return controllers::text(selected);
    }

    /// A new clip made on the Play page as newClipInAnEmptyCell makes it;
    /// its id (empty, with a fatal failure, when none came).
    QString newClipOnThePlayPage()
    {
        mouse->click(program->item("viewSpace:Play"));
        QQuickItem* cells = program->item("arrangerCells");
        [&] {
            ASSERT_TRUE(cells && program->item("exportClip"));
            ASSERT_TRUE(
                varnel::test::processEventsUntil([&] { return cells->isVisible() && cells->width() > 0; }, 5000));
        }();
        if (HasFatalFailure())
            return QString();
        const QString clip = newClipInAnEmptyCell();
        [&] { ASSERT_FALSE(clip.isEmpty()); }();
        return clip;
    }

    /// Export clip... of the selected clip, the dialog's offer `offered`
    /// taken as it is; once its file is written.
    void exportTheOffer(const QString& offered)
    {
        QQuickItem* exportButton = program->item("exportClip");
        ASSERT_TRUE(exportButton);
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return exportButton->isEnabled(); }, 5000));
        ASSERT_FALSE(offered.isEmpty());
        const auto answer = guitest::answerNextFileDialog(offered);
        mouse->click(exportButton);
        ASSERT_TRUE(answer->closed) << "the save dialog is open";
        EXPECT_EQ(answer->shown.toStdString(), offered.toStdString());
        Property* bouncing = program->state("/Client/BounceController/IsBouncing");
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return QFile::exists(offered) && !controllers::isOn(bouncing); }, 60000))
            << "the clip was not exported";
    }

    /// Save As (Ctrl+Shift+S, with the keyboard back in the window as a
    /// click on it gives it) of the song as the package `name` in the home
    /// folder; once it is saved there. Its session file.
    QString saveAsPackage(const QString& name)
    {
        const QString file = home.filePath(name + QStringLiteral(".vnsp/") + name + QStringLiteral(".vns"));
        [&] {
            guitest::showAndFocus(program->gui);
            ASSERT_FALSE(HasFatalFailure());
            SessionController* session = program->client->sessionController();
            const auto saveAnswer = guitest::answerNextFileDialog(home.filePath(name));
            guitest::typeKeys("ctrl+shift+s");
            ASSERT_TRUE(varnel::test::processEventsUntil([&] { return saveAnswer->closed; }))
                << "the save dialog is open";
            ASSERT_TRUE(varnel::test::processEventsUntil(
                [&] { return session->sessionFileName() == file && !session->isModified(); }, 30000))
                << session->sessionFileName().toStdString();
        }();
        return file;
    }

    /// The lowest row of `view` below every visible clip box.
    static int firstEmptyRow(QQuickItem* view, double rowPixels)
    {
        double bottom = 0;
        for (QQuickItem* box : view->childItems())
            if (box->objectName().startsWith(QLatin1String("clip:")) && box->isVisible())
                bottom = std::max(bottom, box->y() + box->height());
        return int(std::ceil(bottom / rowPixels - 1e-6));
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
    // rest of the gesture: moves once the drag exists (a loaded machine may
    // deliver the press late), and the release once the row shows it holds
    // the drag (or after guitest::kSeenWithinMs).
    guitest::releaseDuringDrag(program->gui, [&] {
        for (int i = 1; i <= 12; ++i)
            pointerTo(from + (to - from) * i / 12);
        varnel::test::processEventsUntil([&] { return dropRow->property("hovering").toBool(); });
    });
    guitest::xdotool({"mousedown", "1"});

    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->channels().size() == channelsBefore.size() + 1; }, 15000))
        << "no instrument was made";
    const QString channel = program->channels().last();
    const QString instrument = controllers::text(program->state("/Client/Mixer/" + channel + "/Instrument1"));
    ASSERT_FALSE(instrument.isEmpty());
    // Beside the start's piano, named apart from it.
    EXPECT_EQ(controllers::text(program->state("/Client/Instruments/" + instrument + "/DisplayName")), "Grand Piano 2");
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

/// The first row of the arranger below every clip box of `view` (its
/// index; rows are `rowPixels` high).
TEST_F(SkinServices, APatchDraggedFromTheLibraryOverThePlayTabLandsOnAnEmptyArrangerRow)
{
    const QStringList channelsBefore = program->channels();
    SongArrangerController* arranger = program->client->arrangerController();
    ASSERT_NE(arranger, nullptr);

    mouse->click(program->item("viewSpace:Choose"));
    QQuickItem* category = program->item("category:Keys");
    ASSERT_NE(category, nullptr);
    mouse->click(category);
    QQuickItem* group = program->item("group:Acoustic Pianos");
    ASSERT_NE(group, nullptr);
    mouse->click(group);
    QQuickItem* sound = program->item("sound:Grand Piano");
    ASSERT_NE(sound, nullptr);
    ASSERT_TRUE(sound->property("source").toString().endsWith("Grand Piano.xml"));
    QQuickItem* playTab = program->item("viewSpace:Play");
    ASSERT_NE(playTab, nullptr);
    Property* viewSpace = program->state("/Client/GUI/ViewSpace");
    UndoManager* undo = program->gui->scriptRoot()->undoManager();
    ASSERT_NE(undo, nullptr);
    const int undoSteps = undo->count();

    const QPoint from = onScreen(program->view(), sound, {sound->width() / 2, sound->height() / 2});
    const QPoint tab = onScreen(program->view(), playTab, {playTab->width() / 2, playTab->height() / 2});
    QPointF cellInDrop;
    QPointer<QQuickItem> dropArea;
    QPointer<QQuickItem> dropCell;
    bool opened = false;
    bool marked = false;
    bool moved = false;
    pointerTo(from);
    // Inside the drag's own loop: up to the Play tab, resting there until
    // the arranger shows, then down to the middle of a cell of an empty row.
    guitest::releaseDuringDrag(program->gui, [&] {
        const QPoint start = QCursor::pos();
        for (int i = 1; i <= 8; ++i)
            pointerTo(start + (tab - start) * i / 8);
        opened = varnel::test::processEventsUntil(
            [&] { return (dropArea = varnel::test::findItem(program->view()->rootObject(), "arrangerPatchDrop")) &&
                         dropArea->isVisible() && dropArea->width() > 0; },
            10000);
        if (!opened)
            return;
        QQuickItem* page = varnel::test::findItem(program->view()->rootObject(), "arranger");
        QQuickItem* view = varnel::test::findItem(page, "arrangerView");
        const double bar = page->property("barPixels").toDouble();
        const double row = page->property("rowPixels").toDouble();
        const int emptyRow = firstEmptyRow(view, row);
        cellInDrop = QPointF(2.5 * bar, (emptyRow + 0.5) * row);
        const QPoint to = onScreen(program->view(), dropArea, cellInDrop);
        for (int i = 1; i <= 8; ++i)
            pointerTo(tab + (to - tab) * i / 8);
        dropCell = varnel::test::findItem(dropArea, "arrangerDropCell");
        marked = dropCell && varnel::test::processEventsUntil([&] { return dropCell->isVisible(); }, 5000);
        if (marked)
            varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("hovering"));
        moved = true;
    });
    guitest::xdotool({"mousedown", "1"});
    // A few pixels up: the row starts the program's drag once its press
    // handler has returned, a turn of the event loop later. The gesture
    // ends inside the drag, or with the release after guitest::kSeenWithinMs.
    pointerTo(from + QPoint(0, -12));
    varnel::test::processEventsUntil([&] { return moved; }, 12000);
    ASSERT_TRUE(moved) << "the row started no drag";

    ASSERT_TRUE(opened) << "the Play tab did not open the arranger under the drag";
    EXPECT_EQ(controllers::integer(viewSpace), 2) << "the Play view";
    EXPECT_TRUE(marked) << "no cell marked under the drag";
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return program->channels().size() == channelsBefore.size() + 1; }, 15000))
        << "no instrument was made";
    const QString channel = program->channels().last();
    const QString instrument = controllers::text(program->state("/Client/Mixer/" + channel + "/Instrument1"));
    ASSERT_FALSE(instrument.isEmpty());
    // Beside the start's piano, named apart from it.
    EXPECT_EQ(controllers::text(program->state("/Client/Instruments/" + instrument + "/DisplayName")), "Grand Piano 2");
    QString clipId;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            for (const auto& clip : arranger->clips())
                if (clip->name() != "Preview" &&
                    controllers::text(program->state(QString::fromStdString(clip->path()) + "/InstrumentId")) ==
                        instrument)
                    clipId = QString::fromStdString(clip->name());
            return !clipId.isEmpty();
        },
        5000));
    EXPECT_EQ(program->gui->scriptRoot()->numberOfClipsWithInstrumentId(instrument), 1);

    // Its box is in the cell the patch fell on, in its own colour there.
    QQuickItem* box = program->item("clip:" + clipId);
    ASSERT_TRUE(box && dropArea);
    const QPointF dropInBox = box->mapFromItem(dropArea, cellInDrop);
    EXPECT_TRUE(box->contains(dropInBox)) << "the clip is not where the patch fell: box at " << box->x() << ","
                                          << box->y() << ", drop at " << cellInDrop.x() << "," << cellInDrop.y();
    QQuickItem* face = box->childItems().value(0);
    ASSERT_NE(face, nullptr);
    const QColor colour = face->property("color").value<QColor>();
    ASSERT_TRUE(colour.isValid());
    EXPECT_TRUE(guitest::framePixel(program->view(), box, {box->width() - 4, box->height() - 4}, colour,
                                    Pixel::Shows, shotName("dropped")));
    EXPECT_FALSE(dropCell && dropCell->isVisible()) << "the cell stays marked after the drop";
    // One step of the user's: the patch's load and the clip together (the
    // song's first clip also locks the signature, a step without a name).
    QStringList named;
    for (int i = undoSteps; i < undo->count(); ++i)
        if (!undo->text(i).isEmpty())
            named << undo->text(i);
    EXPECT_EQ(named.join(" | ").toStdString(), "Create Clip");
}

TEST_F(SkinServices, TheSelectedClipIsExportedToTheWavFileNamedInTheSaveDialog)
{
    mouse->click(program->item("viewSpace:Play"));
    QQuickItem* cells = program->item("arrangerCells");
    QQuickItem* page = program->item("arranger");
    QQuickItem* exportButton = program->item("exportClip");
    ASSERT_TRUE(cells && page && exportButton);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return cells->isVisible() && cells->width() > 0; }, 5000));
    // With no clip chosen a click says so, in the program's warning box,
    // and asks for no file.
    ASSERT_TRUE(exportButton->isEnabled());
    {
        const auto told = guitest::answerNextMessageBox("Return");
        mouse->click(exportButton);
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return told->closed; })) << "no box told of the clip";
        EXPECT_EQ(told->shown.toStdString(), "No clip is chosen: click the clip to export first");
    }
    QQuickItem* ruler = program->item("arrangerRuler");
    ASSERT_NE(ruler, nullptr);
    EXPECT_FALSE(exportButton->mapRectToScene(exportButton->boundingRect())
                     .intersects(ruler->mapRectToScene(ruler->boundingRect())))
        << "the button leaves the ruler's bar numbers free";

    // A clip on the piano in an empty cell (a double-click there), holding
    // middle C for its first two beats.
    const QString clip = newClipInAnEmptyCell();
    ASSERT_FALSE(clip.isEmpty());
    const std::vector<NoteEvent> notes = {NoteEvent::makeNote(0.0, 2.0, 60, 110)};
    program->state("/Client/Arranger/Clips/" + clip + "/Events")
        ->setState(BufferTranslator::createInitialState(0, reinterpret_cast<const char*>(notes.data()),
                                                        int(notes.size() * sizeof(NoteEvent))),
                   true);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return exportButton->isEnabled(); }, 5000));

    // The dialog proposes the next free name of the export folder; the
    // user types another.
    const QString folder = controllers::text(program->state("/Client/SessionFileManager/BounceFileFolderPath"));
    const QString target = home.filePath(QStringLiteral("my clip.wav"));
    const auto answer = guitest::answerNextFileDialog(target);
    mouse->click(exportButton);
    ASSERT_TRUE(answer->opened) << "no save dialog opened";
    ASSERT_TRUE(answer->closed) << "the save dialog is open";
    const QString proposed = answer->shown;
    Property* bouncing = program->state("/Client/BounceController/IsBouncing");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(bouncing) || QFile::exists(target); },
                                                 30000))
        << "no bounce started";
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(bouncing); }, 60000));
    // The proposal: the clip's name numbered from 0 in the export folder.
    ASSERT_FALSE(folder.isEmpty());
    const QString name = controllers::text(program->state("/Client/Arranger/Clips/" + clip + "/Name"));
    EXPECT_EQ(proposed, folder + "/" + name + "_0.wav");

    // The file: a WAV of the whole clip (a bar: 2 s at 120 BPM) in which
    // the piano sounds while the key is held.
    ASSERT_TRUE(QFile::exists(target));
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(target.toStdString())));
    ASSERT_GT(reader->channels(), 0);
    EXPECT_EQ(reader->sampleRate(), 44100);
    const int frames = reader->lengthInFrames();
    EXPECT_GE(frames, 2 * 44100 * 95 / 100);
    std::vector<float> samples(size_t(frames * reader->channels()));
    reader->read(samples.data(), 0, int(samples.size()));
    float held = 0.0f;
    for (int f = 0; f < std::min(frames, 44100); ++f)
        held = std::max(held, std::abs(samples[size_t(f * reader->channels())]));
    EXPECT_GT(held, 0.01f) << "the piano is silent in the exported file";
    EXPECT_LT(held, 1.0f);
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shotName("exported"));
}

// A clip of a new, unsaved song exported under the name the dialog offers
// (Return on it), the song then saved as a package and the program ended:
// the exported file is in the package, and the song names it there.
TEST_F(SkinServices, AClipExportedBeforeTheFirstSaveIsKeptInThePackage)
{
    const QString clip = newClipOnThePlayPage();
    ASSERT_FALSE(HasFatalFailure());
    const QString name = controllers::text(program->state("/Client/Arranger/Clips/" + clip + "/Name"));
    const QString offered = program->gui->scriptRoot()->generateExportedClipName(name, "wav");
    exportTheOffer(offered);
    ASSERT_FALSE(HasFatalFailure());

    // Save As into a package, then Quit (Ctrl+Q).
    const QString file = saveAsPackage(QStringLiteral("Kept"));
    ASSERT_FALSE(HasFatalFailure());
    VEXAGUI* window = program->gui;
    guitest::typeKeys("ctrl+q");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !window->isVisible(); })) << "the program did not quit";
    mouse.reset();
    program.reset();

    const QString kept = home.filePath("Kept.vnsp/Exported Clips/" + QFileInfo(offered).fileName());
    ASSERT_TRUE(QFileInfo(kept).isFile()) << "the export is not in the package";
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(kept.toStdString())));
    EXPECT_GT(reader->channels(), 0);
    EXPECT_GT(reader->lengthInFrames(), 0);

    // Opened again, the song names the export among its files there.
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    program->client->sessionController()->openSession(file);
    ASSERT_TRUE(guitest::sessionOpens(*program, file));
    EXPECT_TRUE(controllers::entries(program->state("/Client/SessionFileManager/RegisteredFiles"))
                    .contains("Exported Clips/" + QFileInfo(offered).fileName()))
        << "the song does not name its export";
}

// A song saved as the package "%1.vnsp" beside a package "0.vnsp" (one
// archive may bring both): Export clip... offers, and writes, the clip's
// file in the song's own package, and the other package gains nothing.
TEST_F(SkinServices, AClipOfAPackageNamedWithAMarkerIsExportedIntoThatPackage)
{
    const QString beside = home.filePath(QStringLiteral("0.vnsp/Exported Clips"));
    ASSERT_TRUE(QDir().mkpath(beside));
    const QString clip = newClipOnThePlayPage();
    ASSERT_FALSE(HasFatalFailure());
    saveAsPackage(QStringLiteral("%1"));
    ASSERT_FALSE(HasFatalFailure());

    const QString name = controllers::text(program->state("/Client/Arranger/Clips/" + clip + "/Name"));
    const QString own = home.filePath(QStringLiteral("%1.vnsp/Exported Clips/")) + name + QStringLiteral("_0.wav");
    const QString offered = program->gui->scriptRoot()->generateExportedClipName(name, "wav");
    EXPECT_EQ(offered.toStdString(), own.toStdString());
    exportTheOffer(offered);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(QFileInfo(own).isFile()) << "the export is not in the song's package";
    EXPECT_EQ(QDir(beside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).join(", ").toStdString(),
              "")
        << "the package beside gained a file";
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

TEST_F(SkinServices, TheShareViewOpensTheConverterAndItsCloseButtonReturns)
{
    QQuickItem* tab = program->item("viewSpace:Share");
    ASSERT_NE(tab, nullptr);
    mouse->click(tab);
    QQuickItem* open = program->item("openConverter");
    QQuickItem* screen = program->item("view:Share");
    ASSERT_TRUE(open && screen);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return open->isVisible(); }, 5000));
    EXPECT_EQ(varnel::test::findItem(program->view()->rootObject(), "converterPage"), nullptr)
        << "the converter is made only when opened";

    mouse->click(open);
    QQuickItem* track = program->item("progressTrack", 5000);
    ASSERT_NE(track, nullptr) << "the converter did not open";
    const QColor trackColour = track->property("color").value<QColor>();
    const QPointF probe = track->mapToScene({track->width() / 2, track->height() / 2});
    // Over the scene: the page lies inside the window and its bar shows.
    EXPECT_TRUE(QRectF(QPointF(0, 0), QSizeF(program->view()->size())).contains(probe));
    EXPECT_TRUE(guitest::framePixel(program->view(), track, {track->width() / 2, track->height() / 2}, trackColour,
                                    Pixel::Shows, shotName("open")));
    QQuickItem* close = program->item("closeConverter");
    ASSERT_NE(close, nullptr);
    mouse->click(close);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !program->item("converterLayer")->isVisible(); }, 5000));
    EXPECT_TRUE(guitest::framePixel(program->view(), screen, screen->mapFromScene(probe), trackColour,
                                    Pixel::DoesNotShow, shotName("closed")));
    EXPECT_TRUE(open->isVisible());
}

/// Whether `cursor` shows the picture `image` of the content.
::testing::AssertionResult showsPicture(const QCursor& cursor, const QString& image)
{
    const QImage expected = QImage(image).convertToFormat(QImage::Format_ARGB32);
    if (expected.isNull())
        return ::testing::AssertionFailure() << "no picture " << image.toStdString();
    if (cursor.shape() != Qt::BitmapCursor)
        return ::testing::AssertionFailure() << "shape " << int(cursor.shape()) << " instead of a picture";
    if (cursor.pixmap().toImage().convertToFormat(QImage::Format_ARGB32) != expected)
        return ::testing::AssertionFailure() << "another picture than " << image.toStdString();
    return ::testing::AssertionSuccess();
}

TEST_F(SkinServices, ThePointerOverThePianoRollWearsTheCursorOfItsTool)
{
    QQuickItem* tab = program->item("viewSpace:Edit");
    ASSERT_NE(tab, nullptr);
    mouse->click(tab);
    QQuickItem* canvas = program->item("pianoRollCanvas");
    QQuickItem* frame = program->item("pianoRollFrame");
    ASSERT_TRUE(canvas && frame);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return frame->isVisible() && frame->width() > 0; }, 5000));
    QWindow* window = program->gui->windowHandle();

    const QString images = QStringLiteral("/vfs:/UI/AppSkin/Scheme/Images/PianoRoll/");
    struct Case
    {
        const char* button;
        const char* picture; ///< nullptr: the plain arrow
    };
    // Pencil after velocity too: every change of tool changes the cursor.
    for (const Case& c : {Case{"Pencil", "PencilActiveTool.png"}, Case{"Velocity", "VelocityActiveTool.png"},
                          Case{"Pencil", "PencilActiveTool.png"}, Case{"Pointer", nullptr}}) {
        SCOPED_TRACE(c.button);
        QQuickItem* button = program->item(QStringLiteral("pianoRollTool:%1").arg(QLatin1String(c.button)));
        ASSERT_NE(button, nullptr);
        mouse->click(button);
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return button->property("lit").toBool(); }, 5000));
        EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor) << "over the tool button";
        // The pointer over an empty part of the grid: the window shows
        // the tool's cursor, not only the canvas item.
        const QPoint over = mouse->inWindow(frame, {frame->width() * 0.9, frame->height() / 2});
        QTest::mouseMove(window, over - QPoint(4, 0));
        QTest::mouseMove(window, over);
        QCoreApplication::processEvents();
        if (c.picture)
            EXPECT_TRUE(showsPicture(window->cursor(), images + QLatin1String(c.picture)));
        else
            EXPECT_EQ(window->cursor().shape(), Qt::ArrowCursor);
    }
}

} // namespace

