// The arranger and the piano roll on a small laptop's screen (1024 x 640),
// in the whole program on a real X server, as a user meets them: every bar
// and row of the arranger reached with the wheel, the wheel with Shift, a
// sideways wheel and the scroll bars; two clips trimmed in turn ten times by
// their right edges with the pointer, the script engine's collector running
// while an edge is held and while the Edit view shows; the last bar of a four-bar clip
// reached in the piano roll, where the repeats of a one-bar clip stretched
// to four bars show; each demo's clips read by their instruments, every
// note of its keys clip drawn where it lies, its bass clip opened on its
// notes, and its bar lines by its signature; Harbour, then Lantern from the
// home page, the arranger's ruler and bar lines by the signature of the song
// open now, and every clip of Lantern lit as it plays; a clip's copy
// dragged by the pointer through the row of a four-bar clip, which stays as
// it was and loops on in the export; clips dragged along their rows, the
// marker shown where each lands and its ghost under the pointer, which move
// no other clip, the stems and the MIDI export hearing no bar twice; a clip
// dragged past the song's last beat, which stays where it was while the
// user is told why. The
// wheel is turned by xdotool; a sideways wheel, which Xvfb's pointer does
// not have, comes through the window system's interface as a tilting
// wheel's would. Pixels
// are probed at places computed from the items' geometry; the probed
// frames are kept as screenshots.

#include "../app/MidoDump.h"
#include "../app/SoundChecks.h"
#include "../gui/StartPastHome.h"
#include "CollectorWatch.h"

#include "gui/Components/PianoRoll/PianoRollSceneModel.h"
#include "gui/scenes/SceneClipItem.h"
#include "gui/scenes/SongArrangerSceneModel.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "Requests/InstrumentManager.h"
#include "Session/SessionController.h"
#include "Undo/UndoManager.h"

#include "TestSupport/TestShotName.h"

#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCursor>
#include <QDir>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QRectF>
#include <QScopeGuard>
#include <QSet>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

// Named: the build joins the test files into one unit.
namespace smallscreentest {

using guitest::Pixel;

/// The theme's colours the probes look for (Controls/Theme.qml).
const QColor kAccent("#3fc98f");
const QColor kBarLine("#3a4452");
const QColor kBeatLine("#262d37");
const QColor kNoteRepeat("#2f5f8f");
const QColor kClipFace("#2b323d");
const QColor kGridBar("#262c35");
const QColor kGridBeat("#1b1f26");

double number(const QObject* object, const char* name)
{
    return object->property(name).toDouble();
}

class SmallScreen : public guitest::ProgramOnAnXServer
{
protected:
    QString shot(const char* step) { return varnel::test::testShotName("SmallScreen", step); }

    /// The part of `frame`'s content it shows.
    static QRectF shown(const QQuickItem* frame)
    {
        return {number(frame, "contentX"), number(frame, "contentY"), frame->width(), frame->height()};
    }
    /// Where a view of `frame` would stand after scrolling by (dx, dy).
    static QPointF clamped(const QQuickItem* frame, double dx, double dy)
    {
        const double x = number(frame, "contentX") + dx;
        const double y = number(frame, "contentY") + dy;
        return {std::max(0.0, std::min(std::max(0.0, number(frame, "contentWidth") - frame->width()), x)),
                std::max(0.0, std::min(std::max(0.0, number(frame, "contentHeight") - frame->height()), y))};
    }
    /// Waits until `frame` stands at `at` (the wheel's notches all arrived).
    void waitForView(const QQuickItem* frame, const QPointF& at)
    {
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] {
                return std::abs(number(frame, "contentX") - at.x()) < 0.5
                       && std::abs(number(frame, "contentY") - at.y()) < 0.5;
            },
            10000))
            << "the view stands at " << number(frame, "contentX") << ", " << number(frame, "contentY")
            << " instead of " << at.x() << ", " << at.y();
    }

    /// Turns the wheel `notches` notches (towards the user, down or right,
    /// when positive) with the pointer over the middle of `frame`, Shift
    /// held when `across`; each notch scrolls `step` pixels.
    void turnWheel(QQuickItem* frame, int notches, bool across, double step)
    {
        if (notches == 0)
            return;
        const QPointF target = clamped(frame, across ? notches * step : 0.0, across ? 0.0 : notches * step);
        const QPoint at = program->view()->mapToGlobal(frame->mapToScene(mouse->centreOf(frame)).toPoint());
        QStringList arguments{"mousemove", QString::number(at.x()), QString::number(at.y())};
        if (across)
            arguments << "keydown" << "shift";
        arguments << "click" << "--repeat" << QString::number(std::abs(notches)) << "--delay" << "40"
                  << (notches > 0 ? "5" : "4");
        if (across)
            arguments << "keyup" << "shift";
        guitest::xdotool(arguments);
        waitForView(frame, target);
    }

    /// A sideways wheel tilted `notches` notches (right when positive) over
    /// the middle of `frame`.
    void tiltWheel(QQuickItem* frame, int notches, double step)
    {
        const QPointF target = clamped(frame, notches * step, 0.0);
        QWindow* window = program->gui->windowHandle();
        const QPoint local = mouse->inWindow(frame, mouse->centreOf(frame));
        for (int i = 0; i < std::abs(notches); ++i)
            QWindowSystemInterface::handleWheelEvent(window, local, window->mapToGlobal(local), QPoint(),
                                                     QPoint(notches > 0 ? -120 : 120, 0));
        waitForView(frame, target);
    }

    /// Wheel notches (up and down, then with Shift across) until the
    /// content rectangle `r` lies inside the view of `frame`.
    void wheelIntoView(QQuickItem* frame, const QRectF& r, double stepX, double stepY)
    {
        const QRectF view = shown(frame);
        int down = 0;
        if (r.bottom() > view.bottom())
            down = int(std::ceil((r.bottom() - view.bottom()) / stepY));
        else if (r.top() < view.top())
            down = -int(std::ceil((view.top() - r.top()) / stepY));
        turnWheel(frame, down, false, stepY);
        const QRectF now = shown(frame);
        int across = 0;
        if (r.right() > now.right())
            across = int(std::ceil((r.right() - now.right()) / stepX));
        else if (r.left() < now.left())
            across = -int(std::ceil((now.left() - r.left()) / stepX));
        turnWheel(frame, across, true, stepX);
        ASSERT_TRUE(shown(frame).contains(r)) << "not brought into view";
    }

    /// The piano roll's model and the notes it shows.
    PianoRollSceneModel* rollModel() { return item("pianoRoll")->findChild<PianoRollSceneModel*>(); }
    /// The canvas rectangle of a note (beats, pitch).
    QRectF onCanvas(double beat, int pitch, double length)
    {
        QQuickItem* roll = item("pianoRoll");
        const double beatWidth = number(roll, "beatWidth");
        const double rowHeight = number(roll, "rowHeight");
        return {beat * beatWidth, (127 - pitch) * rowHeight, length * beatWidth, rowHeight};
    }
    /// Opens the two demos from the home page and checks the ruler's and the
    /// grid's lines where the song's bars and beats fall, then plays Lantern
    /// and checks that every clip's lamp lights.
    void rulerBarsAndLamps();
    /// Opens the demo `name` with its button on the home page, and waits
    /// until it has opened.
    void openDemo(const char* name)
    {
        SessionController* session = program->client->sessionController();
        const QString file = QStringLiteral("%1/%1.vns").arg(QLatin1String(name));
        QQuickItem* button = item(QLatin1String(name) == QLatin1String("Lantern")
                                      ? QStringLiteral("homeDemo")
                                      : QStringLiteral("homeDemo:%1").arg(QLatin1String(name)));
        ASSERT_TRUE(button && button->isVisible());
        mouse->click(button);
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return session->sessionFileName().endsWith(file) && !session->isLoadingSession(); }, 30000))
            << session->sessionFileName().toStdString();
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return !controllers::isOn(program->state(QStringLiteral("/Client/GUI/ShowHomeDialog"))); }, 5000));
    }
    /// The arranger's grid in pixels, and the beats of a bar.
    struct Grid
    {
        double bar = 0.0;
        double row = 0.0;
        double barBeats = 0.0;
    };
    /// Starts the program past the home page on the Play view; its grid in
    /// `grid`.
    void startOnPlay(Grid* grid)
    {
        guitest::startPastHome(home, program, mouse);
        ASSERT_FALSE(HasFatalFailure());
        show("Play");
        QQuickItem* arranger = item("arranger");
        grid->bar = number(arranger, "barPixels");
        grid->row = number(arranger, "rowPixels");
        grid->barBeats = number(arranger, "beatsPerBar");
    }
    /// Shows Edit, draws a quarter note at C4 on the first beat of the edit
    /// clip with the pencil, and shows Play again.
    void drawC4OnTheFirstBeat()
    {
        show("Edit");
        mouse->click(item("pianoRollTool:Pencil"));
        mouse->click(item("pianoRollCanvas"), onCanvas(0.0, 60, 0.25).center());
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return rollModel()->notesCount() == 1; }, 5000));
        show("Play");
    }
    /// An exported song as sox reads it: its left channel, its rate and the
    /// seconds of one of its bars.
    struct Export
    {
        std::vector<float> left;
        int rate = 0;
        double secondsPerBar = 0.0;
        double seconds() const { return double(left.size()) / rate; }
        /// The power of `pitch`'s tone in the first half second of bar
        /// `barNumber`.
        double noteIn(int barNumber, int pitch) const
        {
            const int from = int((barNumber - 1) * secondsPerBar * rate);
            return apptest::tonePower(left, from, from + rate / 2, apptest::noteHz(pitch), rate);
        }
    };
    /// File > Export Song... into `name` in the home folder (bars of
    /// `barBeats` beats), waited for and read into `song`.
    void exportSong(const char* name, double barBeats, Export* song)
    {
        const QString exported = home.filePath(QLatin1String(name));
        const auto answer = guitest::answerNextFileDialog(exported);
        program->gui->menuAction(QStringLiteral("Export Song..."))->trigger();
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return answer->closed; })) << "the file dialog is open";
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] {
                return QFileInfo::exists(exported)
                       && !controllers::isOn(program->state(QStringLiteral("/Client/BounceController/IsBouncing")));
            },
            60000))
            << text("/Client/BounceController/ProgressText").toStdString();
        deviceTestSupport::SoxChannel left = deviceTestSupport::soxFirstChannel(exported);
        ASSERT_GT(left.rate, 0) << "sox cannot read the export";
        song->rate = left.rate;
        song->left = std::move(left.samples);
        song->secondsPerBar =
            barBeats * 60.0 / controllers::unnormalized(program->state(QStringLiteral("/Client/Conductor/Tempo")));
    }
    /// The instrument the song starts with.
    QString firstInstrument()
    {
        const QStringList channels = program->channels();
        return channels.isEmpty() ? QString() : controllers::text(program->channelState(channels.first(), "Instrument1"));
    }

    /// What the song's exports hold, to compare before and after an edit:
    /// each stem's level and peak bar by bar (file name, then bar), and the
    /// MIDI file's track names and notes as mido reads them.
    struct Heard
    {
        std::map<QString, std::vector<std::pair<double, double>>> stems;
        QStringList tracks;
        QStringList notes;
    };
    /// File > Export Stems... into the folder `name` of the home folder and
    /// File > Export MIDI... into `name`.mid, each answered in its dialog;
    /// bars of `barBeats` beats.
    void exportBoth(const QString& name, double barBeats, Heard* heard)
    {
        Property* bouncing = program->state(QStringLiteral("/Client/BounceController/IsBouncing"));
        Property* stemming = program->state(QStringLiteral("/Client/BounceController/IsExportingByInstrument"));
        Property* midiExporting = program->state(QStringLiteral("/Client/MidiExportController/IsExporting"));
        const QString folder = home.filePath(name);
        ASSERT_TRUE(QDir().mkpath(folder));
        const auto stems = [&] { return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot); };
        // A message would be answered, and fail the test; the watch reads
        // only a flag of its own once the exports are over.
        auto settled = std::make_shared<bool>(false);
        const auto settle = qScopeGuard([&settled] { *settled = true; });
        auto told = guitest::answerNextMessageBox("Return", [settled] { return *settled; });
        const auto chosen = guitest::answerNextFileDialog(folder);
        program->gui->menuAction(QStringLiteral("Export Stems..."))->trigger();
        ASSERT_TRUE(varnel::test::processEventsUntil([&] {
            return chosen->closed && !controllers::isOn(bouncing) && !controllers::isOn(stemming)
                   && (!stems().isEmpty() || told->opened);
        }));
        ASSERT_FALSE(told->opened) << told->shown.toStdString();
        ASSERT_EQ(stems().size(), 1);
        const QDir written(QDir(folder).filePath(stems().first()));
        const double tempo = controllers::unnormalized(program->state(QStringLiteral("/Client/Conductor/Tempo")));
        for (const QString& file : written.entryList({QStringLiteral("*.wav")}, QDir::Files)) {
            const QString path = written.filePath(file);
            const deviceTestSupport::SoxChannel read = deviceTestSupport::soxFirstChannel(path);
            ASSERT_GT(read.rate, 0) << "sox cannot read " << file.toStdString();
            const int rate = read.rate;
            const std::vector<float>& left = read.samples;
            const size_t perBar = size_t(std::lround(barBeats * 60.0 / tempo * rate));
            auto& bars = heard->stems[file];
            for (size_t from = 0; perBar > 0 && from + perBar <= left.size(); from += perBar) {
                float peak = 0.0f;
                for (size_t i = from; i < from + perBar; ++i)
                    peak = std::max(peak, std::abs(left[i]));
                bars.emplace_back(apptest::rmsOf(left, from, from + perBar), double(peak));
            }
        }
        const QString midi = home.filePath(name + QStringLiteral(".mid"));
        const auto named = guitest::answerNextFileDialog(midi);
        program->gui->menuAction(QStringLiteral("Export MIDI..."))->trigger();
        ASSERT_TRUE(varnel::test::processEventsUntil([&] {
            return named->closed && !controllers::isOn(midiExporting) && (QFileInfo::exists(midi) || told->opened);
        }));
        ASSERT_FALSE(told->opened) << told->shown.toStdString();
        for (const QString& line : apptest::midoDump(midi)) {
            if (line.contains(QLatin1String(" name ")))
                heard->tracks << line.section(' ', 3);
            else if (line.contains(QLatin1String("note_on")))
                heard->notes << line;
        }
        heard->tracks.sort();
    }
    QColor colourAt(QQuickItem* at, const QPointF& local)
    {
        return varnel::test::PixelProbe(program->view()->grabFramebuffer()).at(at->mapToScene(local));
    }
    /// Whether a note shows at `local` of the canvas: the note's blue at its
    /// velocity's opacity over any row or line of the grid, which are all
    /// dark. The frame is kept as `name`.
    ::testing::AssertionResult showsNoteAt(QQuickItem* canvas, const QPointF& local, const QString& name)
    {
        QColor seen;
        const bool shows = varnel::test::processEventsUntil(
            [&] { return (seen = colourAt(canvas, local)).blue() > 150 && seen.red() < 140; }, 5000);
        varnel::test::saveScreenshot(program->view()->grabFramebuffer(), name);
        if (shows)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no note at " << local.x() << ", " << local.y() << ": "
                                             << seen.name().toStdString();
    }
};

TEST_F(SmallScreen, TheArrangerReachesBar20AndItsLastRowByTheWheelAndTheScrollBars)
{
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    show("Play");
    QQuickItem* arranger = item("arranger");
    QQuickItem* frame = item("arrangerFrame");
    ASSERT_TRUE(arranger && frame);
    const double bar = number(arranger, "barPixels");
    const double row = number(arranger, "rowPixels");
    ASSERT_GT(bar, 0.0);
    ASSERT_GT(row, 0.0);
    // The grid's rows go on below what the window shows.
    ASSERT_GT(number(frame, "contentHeight"), frame->height() + row);
    const QRectF bar20(19 * bar, 0, bar, row);
    ASSERT_FALSE(shown(frame).contains(bar20)) << "bar 20 shows without scrolling: the test proves nothing";

    // Shift and the wheel: across to bar 20, where a double click makes a
    // clip in its first cell.
    turnWheel(frame, int(std::ceil((bar20.right() - frame->width()) / bar)), true, bar);
    ASSERT_TRUE(shown(frame).contains(bar20));
    const QString first = makeClipAt(bar20.center());
    ASSERT_FALSE(first.isEmpty());
    EXPECT_DOUBLE_EQ(clipNumber(first, "LocalXPosition") * number(arranger, "unit"), bar20.x());
    QQuickItem* box = item("clip:" + first);
    ASSERT_TRUE(box);
    const QPointF face(box->width() / 2, box->height() - 5);
    EXPECT_TRUE(guitest::framePixel(program->view(), box, face, kAccent, Pixel::Shows, shot("bar20")));

    // The wheel: down to the last row, where another clip is made.
    const int rows = int(std::lround(number(frame, "contentHeight") / row));
    turnWheel(frame, rows, false, row);
    const QRectF lastRow(19 * bar, (rows - 1) * row, bar, row);
    ASSERT_TRUE(shown(frame).contains(lastRow)) << "row " << rows << " of " << rows;
    const QString last = makeClipAt(lastRow.center());
    ASSERT_FALSE(last.isEmpty());
    EXPECT_NE(last, first);
    EXPECT_DOUBLE_EQ(clipNumber(last, "LocalYPosition") * number(arranger, "unit"), lastRow.y());
    box = item("clip:" + last);
    ASSERT_TRUE(box);
    EXPECT_TRUE(guitest::framePixel(program->view(), box, face, kAccent, Pixel::Shows, shot("lastRow")));
    // The grid reaches past the song's last row.
    EXPECT_GE(number(frame, "contentHeight"), (rows + 1) * row);

    // A sideways wheel: two bars back.
    tiltWheel(frame, -2, bar);

    // The scroll bars dragged: back to bar 1 and the first row, then across
    // again until bar 20 shows its clip.
    QQuickItem* across = item("arrangerBarScroll:handle");
    QQuickItem* down = item("arrangerRowScroll:handle");
    ASSERT_TRUE(across && down && across->isVisible() && down->isVisible());
    guitest::pointerDrag(program->view(), across, mouse->centreOf(across), QPoint(-int(frame->width()), 0));
    guitest::pointerDrag(program->view(), down, mouse->centreOf(down), QPoint(0, -int(frame->height())));
    waitForView(frame, QPointF(0, 0));
    EXPECT_EQ(item("arrangerRuler")->x(), 0.0) << "the bar numbers scrolled back with the bars";
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("start"));
    const double range = number(frame, "contentWidth") - frame->width();
    const double track = across->parentItem()->width() - across->width();
    const double wanted = bar20.right() - frame->width() + bar / 2;
    guitest::pointerDrag(program->view(), across, mouse->centreOf(across), QPoint(int(std::ceil(wanted * track / range)), 0));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return shown(frame).contains(bar20); }, 10000))
        << "the view stands at " << number(frame, "contentX");
    box = item("clip:" + first);
    EXPECT_TRUE(guitest::framePixel(program->view(), box, face, kClipFace, Pixel::Shows, shot("dragged")))
        << "the clip at bar 20 (no longer chosen) shows in the view the bar reached";

    // Back at bar 1, Play plays the chosen clip at bar 20 (in the last row,
    // below the view): the view goes across to its play line.
    guitest::pointerDrag(program->view(), across, mouse->centreOf(across), QPoint(-int(frame->width()), 0));
    waitForView(frame, QPointF(0, 0));
    mouse->click(item("playStop"));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state(QStringLiteral("/Client/Arranger/ConductorIsPlaying"))); },
        10000));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            const double beat = clipNumber(last, "PlayPosition");
            const double x = (clipNumber(last, "LocalXPosition") + beat) * number(arranger, "unit");
            return beat >= 0 && x >= number(frame, "contentX") && x < number(frame, "contentX") + frame->width();
        },
        10000))
        << "the view stands at " << number(frame, "contentX");
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("followed"));
    mouse->click(item("playStop"));
}

TEST_F(SmallScreen, TwoClipsTrimmedInTurnTenTimesByThePointerKeepTheirBoxesWhileTheScriptCollects)
{
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    // The script engine's collector runs while an edge is held, after its
    // release and while the Edit view shows: a box the arranger keeps is
    // never the collector's.
    scenetest::CollectorWatch collector(program->view()->engine());
    show("Play");
    QQuickItem* arranger = item("arranger");
    const double bar = number(arranger, "barPixels");
    const double row = number(arranger, "rowPixels");
    const QString clips[] = {makeClipAt({bar / 2, row / 2}), makeClipAt({bar / 2, 1.5 * row})};
    ASSERT_FALSE(clips[0].isEmpty());
    ASSERT_FALSE(clips[1].isEmpty());
    ASSERT_NE(clips[0], clips[1]);
    const double barBeats = clipNumber(clips[0], "LoopedLength");
    ASSERT_GT(barBeats, 0.0);
    // The first reaches bar 9; each differs from the length its clip has.
    const int lengths[] = {8, 3, 2, 5, 6, 2, 3, 7, 4, 6};
    for (int trim = 1; trim <= 10; ++trim) {
        SCOPED_TRACE("trim " + std::to_string(trim));
        const QString& clip = clips[(trim - 1) % 2];
        const int bars = lengths[trim - 1];
        QQuickItem* box = item("clip:" + clip);
        QQuickItem* edge = box ? varnel::test::findItem(box, QStringLiteral("rightEdge")) : nullptr;
        ASSERT_TRUE(edge);
        // The right edge grabbed, pulled to the new length's bar line in two
        // moves and let go, by the pointer itself.
        const QPoint grab = program->view()->mapToGlobal(edge->mapToScene(mouse->centreOf(edge)).toPoint());
        const int by = int(std::lround(bars * bar - box->width()));
        guitest::movePointer(grab);
        guitest::pressButton();
        guitest::movePointerBy(by / 2, 0);
        collector.collect();
        guitest::movePointerBy(by - by / 2, 0);
        collector.collect();
        guitest::releaseButton();
        collector.collect();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(collector.tookNothing());
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return clipNumber(clip, "LoopedLength") == bars * barBeats; }, 10000))
            << clipNumber(clip, "LoopedLength") << " beats, not " << bars * barBeats;
        // The box's face shows in its last bar, and nothing of it past its end.
        box = item("clip:" + clip);
        ASSERT_TRUE(box && !box->childItems().isEmpty());
        const QColor face = box->childItems().first()->property("color").value<QColor>();
        const double low = box->height() * 0.85;
        EXPECT_TRUE(guitest::framePixel(program->view(), box, {(bars - 0.5) * bar, low}, face, Pixel::Shows,
                                        shot("trimmed")));
        // (Bar 9's right half lies past the small screen's edge.)
        QQuickItem* frame = item("arrangerFrame");
        ASSERT_TRUE(frame);
        const QPointF past((bars + 0.5) * bar, low);
        if (QRectF(0, 0, frame->width(), frame->height()).contains(box->mapToItem(frame, past)))
            EXPECT_TRUE(guitest::framePixel(program->view(), box, past, face, Pixel::DoesNotShow, shot("trimmed-end")));
        // A look at the clip in the Edit view between trims: the arranger's
        // page goes with its boxes' delegates, and the collector runs.
        show("Edit");
        collector.collect();
        show("Play");
        collector.collect();
        ASSERT_TRUE(collector.tookNothing());
    }
}

TEST_F(SmallScreen, TheLastBarOfAFourBarClipIsReachedInThePianoRollWhereItsRepeatsShow)
{
    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    show("Play");
    QQuickItem* arranger = item("arranger");
    const double bar = number(arranger, "barPixels");
    const double row = number(arranger, "rowPixels");
    const QString clip = makeClipAt({bar / 2, row / 2});
    ASSERT_FALSE(clip.isEmpty());
    const double barBeats = clipNumber(clip, "LoopedLength");
    ASSERT_GT(barBeats, 0.0) << "a new clip is a bar long";

    // A note drawn with the pencil in the clip's first beat, at C4 (where
    // the piano roll of an empty clip opens).
    show("Edit");
    QQuickItem* frame = item("pianoRollFrame");
    QQuickItem* canvas = item("pianoRollCanvas");
    QQuickItem* roll = item("pianoRoll");
    ASSERT_TRUE(frame && canvas && roll);
    const double beatWidth = number(roll, "beatWidth");
    mouse->click(item("pianoRollTool:Pencil"));
    const QRectF c4 = onCanvas(0.0, 60, 0.25);
    ASSERT_TRUE(shown(frame).contains(c4)) << "an empty clip opens on C4";
    mouse->click(canvas, c4.center());
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return rollModel()->notesCount() == 1; }, 5000));

    // Stretched to four bars by its right edge: the note sounds in each.
    show("Play");
    QQuickItem* box = item("clip:" + clip);
    QQuickItem* edge = box ? varnel::test::findItem(box, QStringLiteral("rightEdge")) : nullptr;
    ASSERT_TRUE(edge);
    mouse->drag(edge, mouse->centreOf(edge), QPoint(int(3 * bar), 0));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return clipNumber(clip, "LoopedLength") == 4 * barBeats; },
                                                 5000))
        << clipNumber(clip, "LoopedLength");

    // The Edit view's page is made anew each time it shows.
    show("Edit");
    frame = item("pianoRollFrame");
    canvas = item("pianoRollCanvas");
    roll = item("pianoRoll");
    ASSERT_TRUE(frame && canvas && roll);
    const QRectF lastBar = onCanvas(3 * barBeats, 60, barBeats);
    ASSERT_FALSE(shown(frame).contains(lastBar)) << "bar 4 shows without scrolling: the test proves nothing";
    // The repeat in bar 4, reached with Shift and the wheel.
    wheelIntoView(frame, lastBar, beatWidth, 3 * number(roll, "rowHeight"));
    ASSERT_FALSE(HasFatalFailure());
    const QRectF repeat = onCanvas(3 * barBeats, 60, 0.25);
    EXPECT_TRUE(guitest::framePixel(program->view(), canvas, repeat.center(), kNoteRepeat, Pixel::Shows,
                                    shot("repeat")));
    QQuickItem* end = item("pianoRollClipEnd");
    ASSERT_TRUE(end && end->isVisible());
    EXPECT_NEAR(end->x() + end->width() / 2, 4 * barBeats * beatWidth, 0.5) << "the clip's end is marked";

    // A note drawn in bar 4 is the clip's.
    const QRectF drawn = onCanvas(3 * barBeats + 1.0, 62, 0.25);
    wheelIntoView(frame, drawn, beatWidth, 3 * number(roll, "rowHeight"));
    ASSERT_FALSE(HasFatalFailure());
    mouse->click(canvas, drawn.center());
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return rollModel()->notesCount() == 2; }, 5000));
    const std::vector<ClipEvent> events =
        dynamic_cast<DSPClipController*>(program->client->arrangerController()->findClip(clip))->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_DOUBLE_EQ(events[1].time, 3 * barBeats + 1.0);
    EXPECT_EQ(events[1].note, 62);
    EXPECT_EQ(clipNumber(clip, "LoopedLength"), 4 * barBeats) << "drawn inside, the clip keeps its length";
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("drawn"));

    // Played from its start, which the view no longer shows: the view goes
    // to the play line, and turns the page as the line reaches its edge.
    QQuickItem* line = item("pianoRollPlayLine");
    ASSERT_TRUE(line);
    const auto lineInView = [&] {
        return line->isVisible() && shown(frame).contains(QPointF(line->x() + 1, number(frame, "contentY") + 1));
    };
    mouse->click(item("playStop"));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state(QStringLiteral("/Client/Arranger/ConductorIsPlaying"))); },
        10000));
    ASSERT_TRUE(varnel::test::processEventsUntil(lineInView, 10000)) << "the view did not go to the play line";
    const double firstPage = number(frame, "contentX");
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return number(frame, "contentX") > firstPage + frame->width() / 2 && lineInView(); }, 30000))
        << "the view did not follow the play line";
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("followed"));
    mouse->click(item("playStop"));
}

// Harbour (four-four), then Lantern (three-four) from the home page: the
// ruler, the bar lines and the boxes count bars of the song open now, and
// while Lantern plays every one of its clips lights its lamp, those inside
// its group as well as the group and the song.
void SmallScreen::rulerBarsAndLamps()
{
    struct Song
    {
        const char* name;
        int beatsPerBar;
    };
    for (const Song& demo : {Song{"Harbour", 4}, Song{"Lantern", 3}}) {
        SCOPED_TRACE(demo.name);
        if (!controllers::isOn(program->state(QStringLiteral("/Client/GUI/ShowHomeDialog"))))
            program->gui->menuAction(QStringLiteral("Home"))->trigger();
        openDemo(demo.name);
        ASSERT_FALSE(HasFatalFailure());
        show("Play");
        QQuickItem* arranger = item("arranger");
        QQuickItem* ruler = item("arrangerRuler");
        ASSERT_TRUE(arranger && ruler);
        // A beat is a scene unit: a bar is as many units as the song's bar
        // has beats.
        const double unit = number(arranger, "unit");
        const double bar = demo.beatsPerBar * unit;
        EXPECT_EQ(number(arranger, "barPixels"), bar);
        EXPECT_EQ(number(arranger, "beatsPerBar"), demo.beatsPerBar);
        EXPECT_EQ(number(ruler, "barWidth"), bar) << "the ruler's bars";
        // The song's box: eight bars of the song's signature.
        QString song;
        for (const auto& clip : program->client->arrangerController()->clips())
            if (clip->typeName() == QLatin1String("SongClip"))
                song = QString::fromStdString(clip->name());
        QQuickItem* songBox = item("clip:" + song);
        ASSERT_TRUE(songBox);
        EXPECT_NEAR(songBox->width() / number(arranger, "barPixels"), 8.0, 1e-6) << "bars of the song";
        // The ruler's line where the second bar starts, none a beat later.
        const QString shot =
            varnel::test::testShotName("SmallScreen", qPrintable(QStringLiteral("ruler-%1").arg(demo.name)));
        EXPECT_TRUE(guitest::framePixel(program->view(), ruler, {bar + 0.25, 2.0}, kGridBar, Pixel::Shows, shot));
        EXPECT_TRUE(
            guitest::framePixel(program->view(), ruler, {bar + unit + 0.25, 2.0}, kGridBar, Pixel::DoesNotShow, shot));
    }

    // Lantern's bar lines, in the first row past the song's end: where bar
    // 10 starts, and a beat line a beat later.
    QQuickItem* arranger = item("arranger");
    QQuickItem* grid = item("arrangerGrid");
    ASSERT_TRUE(arranger && grid);
    const double beat = number(arranger, "unit");
    const double bar = 3 * beat;
    const double y = number(arranger, "rowPixels") / 2;
    const QString gridShot = shot("barLines");
    EXPECT_TRUE(guitest::framePixel(program->view(), grid, {9 * bar + 0.25, y}, kGridBar, Pixel::Shows, gridShot));
    EXPECT_TRUE(
        guitest::framePixel(program->view(), grid, {9 * bar + beat + 0.25, y}, kGridBeat, Pixel::Shows, gridShot));
    // Between the lines the arranger shows through the grid.
    EXPECT_TRUE(guitest::framePixel(program->view(), grid, {9 * bar + beat / 2, y}, guitest::colourOf(arranger),
                                    Pixel::Shows, gridShot));

    // Lantern played: the song, its group and the four clips in it all lit.
    QStringList clips;
    for (const auto& clip : program->client->arrangerController()->clips())
        if (clip->name() != "Preview")
            clips << QString::fromStdString(clip->name());
    ASSERT_EQ(clips.size(), 6);
    mouse->click(item("playStop"));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state(QStringLiteral("/Client/Arranger/ConductorIsPlaying"))); },
        10000));
    for (const QString& clip : clips) {
        SCOPED_TRACE(clip.toStdString());
        QQuickItem* light = item("playLampLight:" + clip);
        ASSERT_TRUE(light);
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return light->isVisible(); }, 10000)) << "no lamp";
        EXPECT_TRUE(guitest::framePixel(program->view(), light, mouse->centreOf(light), kAccent, Pixel::Shows,
                                        shot("lamps")));
    }
    mouse->click(item("playStop"));
}

TEST_F(SmallScreen, TheRulerCountsTheBarsOfTheSongOpenNowAndEveryClipThatPlaysIsLit)
{
    guitest::startProgram(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    rulerBarsAndLamps();
}

/// A machine without OpenGL: this test's run turns the X platform's OpenGL
/// off, and the program draws with Qt Quick's software renderer.
class WithoutOpenGL : public SmallScreen
{
};

TEST_F(WithoutOpenGL, TheProgramDrawsTheDemosRulerGridAndLampsWithTheSoftwareRenderer)
{
    guitest::startProgram(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(program->view()->quickWindow()->rendererInterface()->graphicsApi(), QSGRendererInterface::Software)
        << "the program draws with OpenGL: this test runs without it";
    rulerBarsAndLamps();
}

// A clip's copy (Ctrl+D) dragged by the pointer down through the row of a
// four-bar clip, past its end and on to bar 5 of the row below: the row it
// passed through stays as it was, a clip of its own, and loops on in the
// export, where the note of its one bar sounds in bar 5 as in bar 4.
TEST_F(SmallScreen, ACopyDraggedThroughARowLeavesItAndTheExportHearsItLoopOn)
{
    Grid cells;
    startOnPlay(&cells);
    ASSERT_FALSE(HasFatalFailure());
    const double bar = cells.bar;
    const double row = cells.row;
    const double barBeats = cells.barBeats;
    // The first row's clip, and in the second a clip with a note at C4 on
    // its first beat.
    const QString first = makeClipAt({bar / 2, row / 2});
    const QString four = makeClipAt({bar / 2, 1.5 * row});
    ASSERT_FALSE(first.isEmpty() || four.isEmpty());
    ASSERT_NE(first, four);
    drawC4OnTheFirstBeat();
    ASSERT_FALSE(HasFatalFailure());
    // Four bars long, the note in each.
    trimTo(four, 4);
    ASSERT_FALSE(HasFatalFailure());
    // A clip of six bars in the sixth row, reached with the wheel, makes the
    // song six bars long.
    QQuickItem* frame = item("arrangerFrame");
    ASSERT_TRUE(frame);
    turnWheel(frame, 3, false, row);
    const QString six = makeClipAt({bar / 2, 5.5 * row});
    ASSERT_FALSE(six.isEmpty());
    ASSERT_NE(six, four);
    trimTo(six, 6);
    ASSERT_FALSE(HasFatalFailure());
    turnWheel(frame, -3, false, row);

    // The first clip chosen and duplicated: its copy beside it.
    QString copy;
    duplicateByKeys(first, &copy);
    ASSERT_FALSE(HasFatalFailure());
    const double rowUnits = controllers::number(program->state(QStringLiteral("/Client/Arranger/DefaultClipHeight")));
    ASSERT_EQ(clipNumber(copy, "LocalXPosition"), barBeats);
    const QString fourPath = "/Client/Arranger/Clips/" + four + "/";
    const auto fourAsSaved = [&] {
        QStringList values;
        for (const char* name : {"ParentID", "LocalXPosition", "LocalYPosition", "LoopedLength", "Length", "Height"})
            values << name + QStringLiteral("=") + controllers::text(program->state(fourPath + name));
        return values.join(QLatin1Char(' '));
    };
    const QString fourBefore = fourAsSaved();

    // The copy grabbed and moved down onto the four-bar clip, along it to
    // its last bar, down below it, and right to bar 5, where it is let go.
    QQuickItem* copyBox = item("clip:" + copy);
    ASSERT_TRUE(copyBox);
    guitest::movePointer(program->view()->mapToGlobal(copyBox->mapToScene(mouse->centreOf(copyBox)).toPoint()));
    guitest::pressButton();
    const int across = int(std::lround(bar));
    const int down = int(std::lround(row));
    for (const QPoint& by : {QPoint(0, down), QPoint(across, 0), QPoint(across, 0), QPoint(0, down), QPoint(across, 0)})
        guitest::movePointerBy(by.x(), by.y());
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("held"));
    guitest::releaseButton();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !controllers::isOn(program->state(QStringLiteral("/Client/Arranger/IsClipDragging"))); }, 10000));

    // The rows read: the copy alone at bar 5 of the third row, the four-bar
    // clip as it was.
    EXPECT_EQ(controllers::text(program->state("/Client/Arranger/Clips/" + copy + "/ParentID")), "");
    EXPECT_EQ(clipNumber(copy, "LocalXPosition"), 4 * barBeats);
    EXPECT_DOUBLE_EQ(clipNumber(copy, "LocalYPosition"), 2 * rowUnits);
    EXPECT_TRUE(fourAsSaved() == fourBefore) << fourAsSaved().toStdString() << "\n instead of\n"
                                             << fourBefore.toStdString();
    // Bar 5 of its row is an empty cell, as bar 8 is (probed between the
    // beat lines).
    QQuickItem* grid = item("arrangerGrid");
    ASSERT_TRUE(grid);
    const QPointF bar5(4.125 * bar, 1.5 * row);
    const QColor empty = colourAt(grid, {7.125 * bar, 1.5 * row});
    EXPECT_TRUE(guitest::framePixel(program->view(), grid, bar5, empty, Pixel::Shows, shot("passed")));

    // File > Export Song..., and heard: the four-bar clip's note in bar 5
    // as in bar 4.
    Export song;
    exportSong("Passed.wav", barBeats, &song);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(song.seconds(), 5.5 * song.secondsPerBar) << "the export ends before bar 6";
    const auto noteIn = [&](int barNumber) { return song.noteIn(barNumber, 60); };
    const double bar4 = noteIn(4);
    ASSERT_GT(bar4, 1e-8) << "the note is not heard in bar 4";
    EXPECT_GT(noteIn(5), bar4 / 4) << "the four-bar clip falls silent in bar 5";
}

// A clip dragged by the pointer along its row, resting a bar at a time
// (the pointer a little below the middle of its row), let go. While it
// rests, the marker shows in the cell where the clip then lands (its frame
// probed, and nothing of it in the rows above and below) and the clip's
// ghost lies under the pointer. After the drop every other clip keeps its
// group, row and bars, and the moved clip lies where the marker showed.
// The stems and the MIDI export, made before the move and after it: where
// the clip stays in its group they hear the song as before (each stem's
// level and peak bar by bar, the MIDI file's tracks and notes); where it
// joins another clip, no bar of a stem is louder and no instrument has a
// track more.
class ADragAlongARow;

struct AlongRow
{
    const char* name;
    /// Makes the song on the program's grid; answers the clip to drag.
    QString (ADragAlongARow::*song)();
    /// Bars the pointer goes, one at a time.
    int bars;
    /// Where the clip lands: bar and row, from 1.
    int bar;
    int row;
    /// The clip stays in its group: the song sounds as before.
    bool heardAsBefore;
};

void PrintTo(const AlongRow& row, std::ostream* out)
{
    *out << row.name;
}

/// A note of `pitch` on the first beat, half a bar long.
std::vector<ClipEvent> firstBeat(int pitch)
{
    return {ClipEvent::makeNote(0.0, 2.0, pitch, 100)};
}

class ADragAlongARow : public SmallScreen, public ::testing::WithParamInterface<AlongRow>
{
public:
    /// A clip at bar 1 with a note, its copy (Ctrl+D) at bar 2, a four-bar
    /// clip below, all by the pointer and the keys; the copy.
    QString copyBesideItsSource()
    {
        const QString first = makeClipAt({grid.bar / 2, grid.row / 2});
        drawC4OnTheFirstBeat();
        const QString four = makeClipAt({grid.bar / 2, 1.5 * grid.row});
        trimTo(four, 4);
        QString copy;
        duplicateByKeys(first, &copy);
        // The first clip chosen: the copy is drawn as any clip.
        mouse->click(item("clip:" + first));
        return copy;
    }
    /// Keys over eight bars; the bass in a group at bars 3, 4-5, 6-7 and 8-9
    /// of the row below; drums below that. The bass's first clip.
    QString bassGroupBetweenKeysAndDrums()
    {
        const QString keys = firstInstrument();
        const QString bass = makeInstrument("02 Bass/01 Synth and Electric Bass/Round Bass.xml");
        const QString drums = makeInstrument("01 Drums/01 Kits/Standard Kit.xml");
        makeClip("DSPClip", QString(), 0, 0, 8, keys, firstBeat(60));
        const QString group = makeClip("MultiClip", QString(), 2, 1, 7);
        const QString first = makeClip("DSPClip", group, 0, 0, 1, bass, firstBeat(40));
        makeClip("DSPClip", group, 1, 0, 2, bass, firstBeat(43));
        makeClip("DSPClip", group, 3, 0, 2, bass, firstBeat(45));
        makeClip("DSPClip", group, 5, 0, 2, bass, firstBeat(47));
        makeClip("DSPClip", QString(), 0, 2, 8, drums, firstBeat(36));
        return first;
    }
    /// Single clips in the first row at bars 1 and 4, a clip of eight bars
    /// below; the first.
    QString twoSingleClips()
    {
        const QString keys = firstInstrument();
        const QString single = makeClip("DSPClip", QString(), 0, 0, 1, keys, firstBeat(60));
        makeClip("DSPClip", QString(), 3, 0, 1, keys, firstBeat(64));
        makeClip("DSPClip", QString(), 0, 1, 8, keys, firstBeat(48));
        return single;
    }

    Grid grid;
};

TEST_P(ADragAlongARow, LandsWhereItsMarkerShowsMovesNoOtherClipAndTheExportsHearNoBarTwice)
{
    const AlongRow c = GetParam();
    startOnPlay(&grid);
    ASSERT_FALSE(HasFatalFailure());
    const QString moved = (this->*c.song)();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(moved.isEmpty());
    auto* scene = program->view()->rootObject()->findChild<SongArrangerSceneModel*>(QStringLiteral("arrangerModel"));
    ASSERT_TRUE(scene);
    // Each clip's place in the scene and its length; its group too where
    // the moved clip joins none.
    const auto clipsAsKept = [&] {
        std::map<QString, std::string> kept;
        for (const QString& id : scene->clipIds()) {
            const QPointF at = scene->clipItemById(id)->scenePos();
            kept[id] = ((c.heardAsBefore ? clipText(id, "ParentID") : QString())
                        + QStringLiteral(" at %1, %2, %3 long").arg(at.x()).arg(at.y()).arg(clipNumber(id, "LoopedLength")))
                           .toStdString();
        }
        return kept;
    };
    const std::map<QString, std::string> before = clipsAsKept();
    Heard heardBefore;
    exportBoth(QStringLiteral("Before"), grid.barBeats, &heardBefore);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_FALSE(heardBefore.stems.empty());

    // The exports' play line took the view along: back to bar 1 by the
    // wheel with Shift.
    QQuickItem* frame = item("arrangerFrame");
    ASSERT_TRUE(frame);
    turnWheel(frame, -int(std::ceil(number(frame, "contentX") / grid.bar)), true, grid.bar);
    QQuickItem* box = item("clip:" + moved);
    ASSERT_TRUE(box);
    QQuickItem* cells = item("arrangerGrid");
    ASSERT_TRUE(cells);
    guitest::movePointer(program->view()->mapToGlobal(box->mapToScene(mouse->centreOf(box)).toPoint()));
    guitest::pressButton();
    // A hand's drag along a row wanders a little within it.
    const int below = int(std::lround(grid.row / 4));
    guitest::movePointerBy(0, below);
    for (int i = 0; i < std::abs(c.bars); ++i)
        guitest::movePointerBy(int(std::lround(c.bars < 0 ? -grid.bar : grid.bar)), 0);
    ASSERT_FALSE(HasFatalFailure());
    // The marker's frame (two pixels inside the cell's top edge, in the
    // middle of the bar) where the clip will land, and not a row above or
    // below it.
    const QRectF lands((c.bar - 1) * grid.bar, (c.row - 1) * grid.row, grid.bar, grid.row);
    const QPointF frameAt(lands.center().x(), lands.top() + 2.0);
    const QColor marker("#3fc98f");
    EXPECT_TRUE(guitest::framePixel(program->view(), cells, frameAt, marker, Pixel::Shows, shot("held")))
        << "no marker where the clip lands";
    for (const int rows : {-1, 1})
        if (c.row + rows >= 1) {
            EXPECT_TRUE(guitest::framePixel(program->view(), cells, frameAt + QPointF(0.0, rows * grid.row), marker,
                                            Pixel::DoesNotShow, shot("held")))
                << "a marker " << (rows < 0 ? "a row above" : "a row below") << " where the clip lands";
        }
    // The ghost under the pointer, in the pointer's row.
    QQuickItem* ghost = item("arrangerClipGhost");
    ASSERT_TRUE(ghost && ghost->isVisible());
    const QPointF pointer = program->view()->mapFromGlobal(QCursor::pos());
    const QRectF ghostAt = ghost->mapRectToScene(QRectF(0, 0, ghost->width(), ghost->height()));
    EXPECT_TRUE(ghostAt.contains(pointer)) << "the ghost lies at " << ghostAt.x() << ", " << ghostAt.y()
                                           << ", the pointer at " << pointer.x() << ", " << pointer.y();
    guitest::releaseButton();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !controllers::isOn(program->state(QStringLiteral("/Client/Arranger/IsClipDragging"))); }, 10000));
    QCoreApplication::processEvents();
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("dropped"));

    // The rows: every other clip as it was; the moved one where the marker
    // showed.
    const std::map<QString, std::string> after = clipsAsKept();
    for (const auto& [id, was] : before) {
        if (id == moved)
            continue;
        ASSERT_EQ(after.count(id), 1u) << id.toStdString() << " went";
        EXPECT_EQ(after.at(id), was) << id.toStdString();
    }
    SceneClipItem* placed = scene->clipItemById(moved);
    ASSERT_TRUE(placed);
    const QPointF landed = placed->scenePos() * number(item("arranger"), "unit");
    EXPECT_TRUE(landed == lands.topLeft()) << "landed at " << landed.x() << ", " << landed.y()
                                           << ", not where the marker showed: " << lands.x() << ", " << lands.y();

    Heard heardAfter;
    exportBoth(QStringLiteral("After"), grid.barBeats, &heardAfter);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(heardAfter.stems.size(), heardBefore.stems.size());
    for (const auto& [file, bars] : heardBefore.stems) {
        const auto& now = heardAfter.stems[file];
        ASSERT_EQ(now.size(), bars.size()) << file.toStdString();
        for (size_t bar = 0; bar < bars.size(); ++bar) {
            SCOPED_TRACE(file.toStdString() + ", bar " + std::to_string(bar + 1));
            // A part heard twice over has twice the level and the peak.
            const auto near = [&](double was, double is) { return is <= was * 1.1 + 1e-4 && (!c.heardAsBefore || is >= was / 1.1 - 1e-4); };
            EXPECT_TRUE(near(bars[bar].first, now[bar].first)) << "level " << bars[bar].first << " -> " << now[bar].first;
            EXPECT_TRUE(near(bars[bar].second, now[bar].second)) << "peak " << bars[bar].second << " -> " << now[bar].second;
        }
    }
    if (c.heardAsBefore) {
        EXPECT_EQ(heardAfter.tracks.join(QStringLiteral(", ")).toStdString(),
                  heardBefore.tracks.join(QStringLiteral(", ")).toStdString());
        EXPECT_EQ(heardAfter.notes.join('\n').toStdString(), heardBefore.notes.join('\n').toStdString());
    } else {
        for (const QString& track : heardAfter.tracks)
            EXPECT_LE(heardAfter.tracks.count(track), heardBefore.tracks.count(track)) << track.toStdString();
    }
}

// The copy along its row to bar 4 stays in its group: its cell is the
// group's next, its own. The bass's first clip along its row to bar 1
// keeps its place: the group begins with it. The single clip goes beside
// the other, at bar 3, where the two become a group.
INSTANTIATE_TEST_SUITE_P(
    Moves, ADragAlongARow,
    ::testing::Values(AlongRow{"ACopyPastItsGroupAboveAFourBarClip", &ADragAlongARow::copyBesideItsSource, 2, 2, 1, true},
                      AlongRow{"AGroupsFirstClipToTheEmptyBarsBeforeIt", &ADragAlongARow::bassGroupBetweenKeysAndDrums,
                               -2, 3, 2, true},
                      AlongRow{"ASingleClipBesideAnother", &ADragAlongARow::twoSingleClips, 2, 3, 1, false}),
    [](const ::testing::TestParamInfo<AlongRow>& info) { return std::string(info.param.name); });

/// A demo: its name, and whether the home page offers it (else it is
/// opened by File > Open).
struct Demo
{
    const char* name;
    bool fromHome;
};

void PrintTo(const Demo& demo, std::ostream* out)
{
    *out << demo.name;
}

class ADemoOnASmallScreen : public SmallScreen, public ::testing::WithParamInterface<Demo>
{
};

TEST_P(ADemoOnASmallScreen, ReadsItsClipsByInstrumentDrawsEveryKeysNoteAndOpensTheBassOnItsNotes)
{
    const Demo demo = GetParam();
    guitest::startProgram(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    if (demo.fromHome) {
        guitest::openDemoFromHome(*program, *mouse);
    } else {
        guitest::leaveHome(*program, *mouse);
        ASSERT_FALSE(HasFatalFailure());
        const QString file = home.filePath(QStringLiteral("%1.vns").arg(QLatin1String(demo.name)));
        ASSERT_TRUE(QFile::copy(QStringLiteral(VARNEL_SOURCE_CONTENT "/DemoSongs/%1/%1.vns").arg(QLatin1String(demo.name)),
                                file));
        SessionController* session = program->client->sessionController();
        guitest::answerNextFileDialog(file);
        guitest::typeKeys("ctrl+o");
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return session->sessionFileName() == file && !session->isLoadingSession(); }, 30000));
    }
    ASSERT_FALSE(HasFatalFailure());
    show("Play");

    // Each clip that plays notes reads its instrument's name beside the
    // instrument's colour: no two alike.
    SongArrangerController* arranger = program->client->arrangerController();
    QStringList clips;
    QSet<QString> names;
    QString keys;
    QString bass;
    for (const auto& clip : arranger->clips()) {
        if (clip->name() == "Preview" || clip->typeName() != QLatin1String("DSPClip"))
            continue;
        const QString id = QString::fromStdString(clip->name());
        const QString instrument = controllers::text(program->state("/Client/Arranger/Clips/" + id + "/InstrumentId"));
        const QString name = controllers::text(program->state("/Client/Instruments/" + instrument + "/DisplayName"));
        QQuickItem* label = item("clipName:" + id);
        QQuickItem* swatch = item("clipColour:" + id);
        ASSERT_TRUE(label && swatch);
        EXPECT_EQ(label->property("text").toString(), name);
        const QString colour = controllers::text(program->state("/Client/Instruments/" + instrument + "/Color"));
        if (!colour.isEmpty())
            EXPECT_EQ(guitest::colourOf(swatch), QColor(colour)) << name.toStdString();
        // The name is drawn, and readable.
        const QRectF inScene = label->mapRectToScene(QRectF(0, 0, label->property("contentWidth").toDouble(),
                                                            label->height()));
        EXPECT_GT(varnel::test::measureTextContrast(program->view()->grabFramebuffer(), inScene).ratio, 3.0)
            << name.toStdString();
        names.insert(name);
        clips << id;
    }
    // The keys in the first row, the bass in the second.
    std::sort(clips.begin(), clips.end(), [&](const QString& a, const QString& b) {
        return clipNumber(a, "LocalYPosition") < clipNumber(b, "LocalYPosition");
    });
    ASSERT_EQ(clips.size(), 4);
    EXPECT_EQ(names.size(), 4) << "clips of different instruments read differently";
    keys = clips[0];
    bass = clips[1];
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("clips"));

    // The keys clip: every note drawn where it lies, each reached with the
    // wheel.
    QQuickItem* keysBox = item("clip:" + keys);
    ASSERT_TRUE(keysBox);
    mouse->click(keysBox, {keysBox->width() / 2, keysBox->height() / 2});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return text("/Client/Arranger/EditClip") == keys; }, 5000));
    show("Edit");
    QQuickItem* frame = item("pianoRollFrame");
    QQuickItem* canvas = item("pianoRollCanvas");
    QQuickItem* roll = item("pianoRoll");
    ASSERT_TRUE(frame && canvas && roll);
    const double beatWidth = number(roll, "beatWidth");
    const double rowHeight = number(roll, "rowHeight");
    const std::vector<ClipEvent> notes = dynamic_cast<DSPClipController*>(arranger->findClip(keys))->events();
    ASSERT_GE(notes.size(), 20u);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return rollModel()->notesCount() == int(notes.size()); }, 5000));
    EXPECT_EQ(rollModel()->notes().size(), int(notes.size())) << "every note of the clip is in the piano roll";
    int n = 0;
    for (const ClipEvent& note : notes) {
        SCOPED_TRACE(QStringLiteral("note %1 at beat %2, pitch %3").arg(n++).arg(note.time).arg(note.note).toStdString());
        const QRectF r = onCanvas(note.time, note.note, note.endTime - note.time);
        const QRectF middle(r.x() + 2, r.y(), std::min(r.width() - 4, frame->width() / 2), r.height());
        wheelIntoView(frame, middle, beatWidth, 3 * rowHeight);
        ASSERT_FALSE(HasFatalFailure());
        const int id = rollModel()->noteAt(note.time + 0.01, note.note);
        ASSERT_GE(id, 0);
        QQuickItem* shownNote = item(QStringLiteral("note:%1").arg(id));
        ASSERT_TRUE(shownNote && shownNote->isVisible());
        EXPECT_TRUE(showsNoteAt(canvas, {middle.x() + 1, middle.center().y()}, shot("keys")));
    }

    // The bar lines follow the signature: in three-four a bar line every
    // three beats, a beat line on the fourth.
    const double barBeats = rollModel()->barLength();
    EXPECT_EQ(barBeats, demo.fromHome ? 3.0 : 4.0);
    QQuickItem* barLine = item("pianoRollBarLine:1");
    ASSERT_TRUE(barLine);
    EXPECT_DOUBLE_EQ(barLine->x(), barBeats * beatWidth);
    turnWheel(frame, -int(std::ceil(number(frame, "contentX") / beatWidth)), true, beatWidth);
    // A row in view with no note over the first two bars.
    const double probed = 2 * barBeats + 1;
    int free = -1;
    for (int pitch = 127; pitch >= 0 && free < 0; --pitch) {
        const QRectF r = onCanvas(0, pitch, probed);
        bool empty = shown(frame).contains(r);
        for (double beat = 0.0; empty && beat < probed; beat += 0.125)
            empty = rollModel()->noteAt(beat, pitch) < 0;
        if (empty)
            free = pitch;
    }
    ASSERT_GE(free, 0) << "no free row in view";
    const double y = onCanvas(0, free, 1).center().y();
    EXPECT_TRUE(guitest::framePixel(program->view(), canvas, {barBeats * beatWidth, y}, kBarLine, Pixel::Shows,
                                    shot("barLines")));
    EXPECT_TRUE(guitest::framePixel(program->view(), canvas, {2 * barBeats * beatWidth, y}, kBarLine, Pixel::Shows,
                                    shot("barLines")));
    const double beatOnly = demo.fromHome ? 4.0 : 6.0;
    EXPECT_TRUE(guitest::framePixel(program->view(), canvas, {beatOnly * beatWidth, y}, kBeatLine, Pixel::Shows,
                                    shot("barLines")));

    // The bass clip opens on its notes: the middle of their pitches in view
    // without a turn of the wheel.
    show("Play");
    QQuickItem* bassBox = item("clip:" + bass);
    ASSERT_TRUE(bassBox);
    mouse->click(bassBox, {bassBox->width() / 2, bassBox->height() / 2});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return text("/Client/Arranger/EditClip") == bass; }, 5000));
    show("Edit");
    frame = item("pianoRollFrame");
    canvas = item("pianoRollCanvas");
    ASSERT_TRUE(frame && canvas);
    const std::vector<ClipEvent> bassNotes = dynamic_cast<DSPClipController*>(arranger->findClip(bass))->events();
    ASSERT_FALSE(bassNotes.empty());
    int low = 127;
    int high = 0;
    for (const ClipEvent& note : bassNotes) {
        low = std::min(low, note.note);
        high = std::max(high, note.note);
    }
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return shown(frame).contains(onCanvas(0.0, (low + high) / 2, 1.0)); }, 5000))
        << "the view stands at row " << number(frame, "contentY") / rowHeight << " for pitches " << low << " to "
        << high;
    // A note of the bass shows in the view as it opened.
    bool seen = false;
    for (const ClipEvent& note : bassNotes) {
        const QRectF r = onCanvas(note.time, note.note, note.endTime - note.time);
        if (seen || !shown(frame).contains(QRectF(r.x() + 2, r.y(), 2, r.height())))
            continue;
        seen = true;
        EXPECT_TRUE(showsNoteAt(canvas, {r.x() + 3, r.center().y()}, shot("bass")));
    }
    EXPECT_TRUE(seen) << "no bass note in view";
}

INSTANTIATE_TEST_SUITE_P(Demos, ADemoOnASmallScreen,
                         ::testing::Values(Demo{"Lantern", true}, Demo{"Harbour", false}),
                         [](const ::testing::TestParamInfo<Demo>& info) { return std::string(info.param.name); });

// A clip dragged by the mouse past the last beat a song may hold: the drag
// is refused whole, the clip stays, and the user is told why.
TEST_F(SmallScreen, AClipDraggedPastTheSongsLastBeatStaysWhereItWasAndTheUserIsToldWhy)
{
    Grid grid;
    startOnPlay(&grid);
    ASSERT_FALSE(HasFatalFailure());
    // A clip in the last bar a clip may lie in: beat 2^18 is the song's last.
    const double lastBar = ClipController::kMaxBeats / grid.barBeats - 1;
    const QString clip = makeClip("DSPClip", QString(), lastBar, 0, 1);
    ASSERT_FALSE(clip.isEmpty());
    QQuickItem* frame = item("arrangerFrame");
    QQuickItem* cells = item("arrangerGrid");
    QQuickItem* across = item("arrangerBarScroll:handle");
    ASSERT_TRUE(frame && cells && across);
    const QRectF last(lastBar * grid.bar, 0, grid.bar, grid.row);
    const QRectF twoOn = last.translated(2 * grid.bar, 0);
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return number(frame, "contentWidth") >= twoOn.right(); }, 10000))
        << "the grid reaches " << number(frame, "contentWidth") << " pixels";
    // The scroll bar's handle dragged to its end: the song's last bars show.
    guitest::pointerDrag(program->view(), across, mouse->centreOf(across), QPoint(int(frame->width()), 0));
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return shown(frame).contains(twoOn.united(last)); }, 10000))
        << "the view stands at " << number(frame, "contentX");
    QQuickItem* box = item("clip:" + clip);
    ASSERT_TRUE(box);
    UndoManager* undo = program->gui->scriptRoot()->undoManager();
    ASSERT_TRUE(undo);
    const int steps = undo->count();

    // Two bars on by the pointer: the clip would lie past the last beat.
    const auto told = guitest::answerNextMessageBox("Return");
    guitest::movePointer(program->view()->mapToGlobal(box->mapToScene(mouse->centreOf(box)).toPoint()));
    guitest::pressButton();
    guitest::movePointerBy(0, 1);
    for (int i = 0; i < 2; ++i)
        guitest::movePointerBy(int(std::lround(grid.bar)), 0);
    guitest::releaseButton();
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return told->closed; }, 10000)) << "nobody was told";
    EXPECT_TRUE(told->shown.contains(QLatin1String("would not fit in the song"))) << told->shown.toStdString();
    EXPECT_TRUE(told->shown.contains(QLatin1String("262148"))) << told->shown.toStdString();

    // Where it was, in the states, its box and on the screen; no step.
    EXPECT_EQ(clipNumber(clip, "LocalXPosition"), lastBar * grid.barBeats);
    EXPECT_EQ(undo->count(), steps) << undo->text(undo->count() - 1).toStdString();
    box = item("clip:" + clip);
    ASSERT_TRUE(box);
    const QRectF boxAt = box->mapRectToItem(cells, QRectF(0, 0, box->width(), box->height()));
    EXPECT_EQ(boxAt, last) << "the box lies at " << boxAt.x() << ", " << boxAt.y() << ", not " << last.x() << ", "
                           << last.y();
    // Between the beat lines, low in the row: a clip's face (not chosen).
    const QPointF face(last.x() + 0.375 * grid.bar, last.bottom() - 5);
    EXPECT_TRUE(guitest::framePixel(program->view(), cells, face, kClipFace, Pixel::Shows, shot("stays")))
        << "no clip where it was";
    EXPECT_TRUE(guitest::framePixel(program->view(), cells, face + QPointF(2 * grid.bar, 0), kClipFace,
                                    Pixel::DoesNotShow, shot("stays")))
        << "a clip where it was refused";
}

// Share > Convert a file... on a small window: the converter's word on a
// file that holds no audio (a header whose sizes were never written) reads
// whole, inside the window and inside its page, where the Share view alone
// would leave the page too little room.
TEST_F(SmallScreen, TheConvertersWordOnAFileWithoutAudioReadsWhole)
{
    QByteArray header;
    header.append("RIFF").append(QByteArray(4, '\0')).append("WAVEfmt ");
    const unsigned char format[] = {16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    header.append(reinterpret_cast<const char*>(format), sizeof format).append("data").append(QByteArray(4, '\0'));
    home.writeFile(QStringLiteral("Varnel Output.wav"), header);
    const QString input = home.filePath(QStringLiteral("Varnel Output.wav"));

    guitest::startPastHome(home, program, mouse);
    ASSERT_FALSE(HasFatalFailure());
    show("Share");
    mouse->click(item("openConverter"));
    QQuickItem* page = program->item("converterPage", 5000);
    ASSERT_TRUE(page) << "the converter did not open";
    const auto chosen = [&](const char* button, const QString& path, const char* name) {
        const auto answer = guitest::answerNextFileDialog(path);
        mouse->click(item(button));
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return answer->closed; }, 30000)) << button;
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return item(name)->property("text").toString() == path; }, 10000))
            << item(name)->property("text").toString().toStdString();
    };
    chosen("chooseInput", input, "inputName");
    chosen("chooseOutput", home.filePath(QStringLiteral("converted.wav")), "outputName");
    mouse->click(item("convert"));
    QQuickItem* outcome = item("outcome");
    const QString said = input + QStringLiteral(" holds no audio: nothing was converted");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return outcome->property("text").toString() == said; }, 10000))
        << outcome->property("text").toString().toStdString();

    const QRectF words = outcome->mapRectToScene(QRectF(0, 0, outcome->width(), outcome->height()));
    const QRectF window(QPointF(0, 0), QSizeF(program->view()->size()));
    const QRectF onPage = page->mapRectToScene(QRectF(0, 0, page->width(), page->height()));
    EXPECT_TRUE(window.contains(words)) << "cut off by the window's edge";
    EXPECT_TRUE(onPage.contains(words)) << "drawn past the page's edge, under what lies beside it";
    const varnel::test::TextContrast contrast =
        varnel::test::measureTextContrast(program->view()->grabFramebuffer(), words);
    varnel::test::saveScreenshot(program->view()->grabFramebuffer(), shot("converter"));
    EXPECT_GE(contrast.ratio, 4.5) << "the words do not read: " << contrast.text.name().toStdString() << " on "
                                   << contrast.background.name().toStdString();
}



} // namespace smallscreentest
