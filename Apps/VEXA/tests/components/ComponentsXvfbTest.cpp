// The components as the scene draws them, on a real X server (Xvfb, Mesa):
// the fast grid's stamps and the repeater's entries where pixel probes
// expect them, the copy item's still image, the waveform over its grid,
// and the skin's audio page in the real main window: a WAV file dragged by
// xdotool from a window of the test onto the lane becomes an audio clip
// whose loud half is drawn taller than its quiet half, and a dragged clip
// shows its ghost. Every probed frame is kept as a screenshot.

#include "ComponentsRig.h"
#include "StartPastHome.h"

#include "gui/Components/CopyItem.h"
#include "gui/Components/DropZone.h"
#include "gui/Components/FastItems.h"
#include "gui/Components/WaveFormBackground.h"
#include "gui/Components/WaveFormView.h"
#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipController.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/Gate.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDrag>
#include <QElapsedTimer>
#include <QMimeData>
#include <QMouseEvent>
#include <QProcess>
#include <QQuickView>
#include <QSignalSpy>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <cmath>
#include <memory>

namespace {

using varnel::test::Pixel;
using varnel::test::PixelProbe;

const QColor kBlack("black");

/// A page of the tests' own in a window of its own.
class PageOnAnXServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { registerQmlTypes(); }

    void SetUp() override { ASSERT_TRUE(guitest::onAnXServer()); }

    void open(const char* page)
    {
        m_view.setSource(QUrl::fromLocalFile(QStringLiteral(COMPONENTS_TEST_QML "/") + QString::fromLatin1(page)));
        ASSERT_EQ(m_view.status(), QQuickView::Ready) << m_view.errors().value(0).toString().toStdString();
        m_view.setPosition(0, 0);
        m_view.show();
        ASSERT_TRUE(varnel::test::processEventsUntil([this] { return m_view.isExposed(); }, 10000));
        frames(2);
    }

    template <class T = QQuickItem>
    T* item(const char* name)
    {
        return qobject_cast<T*>(varnel::test::findItem(m_view.rootObject(), QString::fromLatin1(name)));
    }

    PageOnAnXServer()
    {
        // Swaps are counted on the GUI thread for as long as the view lives:
        // a swap reported after a wait ended (two frames swapped before the
        // GUI thread took the first report) still finds its counter.
        // Disconnecting does not take back a report already posted.
        QObject::connect(&m_view, &QQuickWindow::frameSwapped, &m_view, [this] { ++m_swaps; });
    }

    /// Lets `count` frames be drawn.
    void frames(int count)
    {
        for (int i = 0; i < count; ++i) {
            const int before = m_swaps;
            m_view.update();
            EXPECT_TRUE(varnel::test::processEventsUntil([&] { return m_swaps > before; }, 10000));
        }
    }

    ::testing::AssertionResult shows(const QPointF& at, const QColor& colour, Pixel expected, const char* shot,
                                     int timeoutMs = 5000)
    {
        const QString failure = varnel::test::waitForPixel([this] { return m_view.grabWindow(); }, at, colour,
                                                           expected, QString::fromLatin1(shot), timeoutMs);
        if (failure.isEmpty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << failure.toStdString();
    }

    int m_swaps = 0;
    QQuickView m_view;
};

TEST_F(PageOnAnXServer, AFastGridStampsItsOneDelegateOverEveryVisibleCellPlusARowAndAColumn)
{
    open("FastItems.qml");
    auto* grid = item<QelDeclarativeFastGrid>("grid");
    ASSERT_NE(grid, nullptr);
    ASSERT_TRUE(shows({22, 22}, QColor("red"), Pixel::Shows, "FastGrid-stamps"));
    EXPECT_EQ(grid->stampCount(), 11 * 5);
    PixelProbe probe(m_view.grabWindow());
    for (int row = 0; row < 5; ++row)
        for (int column = 0; column < 11; ++column) {
            const QPointF cell(20 + column * 10, 20 + row * 10);
            EXPECT_TRUE(probe.near(cell + QPointF(2, 2), QColor("red"))) << probe.describe(cell + QPointF(2, 2)).toStdString();
            EXPECT_TRUE(probe.near(cell + QPointF(2, 7), QColor("blue"))) << probe.describe(cell + QPointF(2, 7)).toStdString();
            EXPECT_TRUE(probe.near(cell + QPointF(7, 2), kBlack)) << probe.describe(cell + QPointF(7, 2)).toStdString();
        }
    // Nothing beyond the extra row and column.
    EXPECT_TRUE(probe.near({20 + 11 * 10 + 2, 22}, kBlack));
    EXPECT_TRUE(probe.near({22, 20 + 5 * 10 + 2}, kBlack));

    // Only a repaint that is asked for updates the stamps.
    frames(2);
    const int updates = grid->paintNodeUpdates();
    grid->setDirty(false);
    frames(3);
    EXPECT_EQ(grid->paintNodeUpdates(), updates) << "dirty false repaints nothing";
    grid->setDirty(true);
    frames(3);
    EXPECT_EQ(grid->paintNodeUpdates(), updates + 1);
    EXPECT_FALSE(grid->dirty()) << "the drawing clears dirty";

    grid->setWidth(0);
    EXPECT_TRUE(shows({22, 22}, kBlack, Pixel::Shows, "FastGrid-no-width"));
    EXPECT_EQ(grid->stampCount(), 0);
}

// The grid stamps what shows of it: when the frame it is seen through grows
// (a window made larger), the new part is stamped too.
TEST_F(PageOnAnXServer, AFastGridFillsItsFrameAgainWhenTheFrameGrows)
{
    open("FastItems.qml");
    QQuickItem* frame = item("gridFrame");
    auto* grid = item<QelDeclarativeFastGrid>("framedGrid");
    ASSERT_TRUE(frame && grid);
    ASSERT_TRUE(shows({152, 22}, QColor("red"), Pixel::Shows, "FastGrid-framed"));
    EXPECT_EQ(grid->stampCount(), 5 * 4) << "40 x 30 seen: four columns and three rows, and one more of each";

    frame->setSize(QSizeF(120, 80));
    EXPECT_TRUE(shows({150 + 112, 20 + 72}, QColor("red"), Pixel::Shows, "FastGrid-frame-grown"));
    EXPECT_EQ(grid->stampCount(), 13 * 9);
}

TEST_F(PageOnAnXServer, AFastItemWithoutAWorkingDelegateDrawsNothingAndSaysSoOnce)
{
    varnel::test::MessageCapture messages;
    open("FastItems.qml");
    auto* broken = item<QelDeclarativeFastGrid>("broken");
    ASSERT_NE(broken, nullptr);
    broken->setDirty(true);
    frames(3);
    EXPECT_EQ(broken->stampCount(), 0);
    EXPECT_TRUE(PixelProbe(m_view.grabWindow()).near({310, 30}, kBlack));
    EXPECT_EQ(messages.matching({"makes no item"}).size(), 1);
}

TEST_F(PageOnAnXServer, AFastRepeaterFollowsItsSizeWhenMarkedDirtyWithEachIndexWhereItPlacedItself)
{
    open("FastItems.qml");
    auto* repeater = item<QelDeclarativeFastRepeater>("repeater");
    ASSERT_NE(repeater, nullptr);
    auto boxAt = [](int index) { return QPointF(20 + index * 20 + 5, 125); };
    ASSERT_TRUE(shows(boxAt(4), QColor("lime"), Pixel::Shows, "FastRepeater-five"));
    ASSERT_EQ(repeater->entryCount(), 5);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(repeater->entry(i)->x(), 20.0 * i);
    EXPECT_TRUE(PixelProbe(m_view.grabWindow()).near(boxAt(5), kBlack));

    repeater->setSize(3);
    frames(2);
    EXPECT_EQ(repeater->entryCount(), 5) << "a new size waits for dirty";
    repeater->setDirty(true);
    ASSERT_TRUE(shows(boxAt(3), kBlack, Pixel::Shows, "FastRepeater-three"));
    EXPECT_EQ(repeater->entryCount(), 3);
    EXPECT_TRUE(PixelProbe(m_view.grabWindow()).near(boxAt(2), QColor("lime")));

    repeater->setSize(5);
    repeater->setDirty(true);
    ASSERT_TRUE(shows(boxAt(4), QColor("lime"), Pixel::Shows, "FastRepeater-five-again"));
    EXPECT_EQ(repeater->entryCount(), 5);
    EXPECT_EQ(repeater->entry(4)->x(), 80.0);
}

TEST_F(PageOnAnXServer, ACopyItemHoldsAStillImageInWholePixels)
{
    open("FastItems.qml");
    auto* ghost = item<QelDeclarativeCopyItem>("ghost");
    QQuickItem* source = item("copySource");
    ASSERT_TRUE(ghost && source);
    QSignalSpy ready(ghost, &QelDeclarativeCopyItem::copyReady);
    ghost->setSourceItem(source);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !ready.isEmpty(); }));
    EXPECT_EQ(ghost->copy().size(), QSize(100, 20));
    EXPECT_TRUE(shows({200 + 10, 190}, QColor("orange"), Pixel::Shows, "CopyItem-copy"));
    EXPECT_TRUE(shows({200 + 60, 190}, QColor("magenta"), Pixel::Shows, "CopyItem-copy"));

    // Still: a later change of the source shows only after a new copy.
    source->setProperty("color", QColor("cyan"));
    frames(2);
    EXPECT_TRUE(PixelProbe(m_view.grabWindow()).near({210, 190}, QColor("orange")));
    ghost->updateCopy();
    EXPECT_TRUE(shows({210, 190}, QColor("cyan"), Pixel::Shows, "CopyItem-updated"));

    ghost->setSourceItem(nullptr);
    EXPECT_TRUE(ghost->copy().isNull());
    EXPECT_TRUE(shows({210, 190}, kBlack, Pixel::Shows, "CopyItem-cleared"));
}

TEST_F(PageOnAnXServer, AWaveformIsDrawnOverItsStripesBarsAndBeats)
{
    varnel::test::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("halves.wav"));
    ASSERT_TRUE(componentstest::writeWav(path, 40000, 1, [](int f, int) {
        return (f < 20000 ? 0.9f : 0.2f) * (f % 2 == 0 ? 1.0f : -1.0f);
    }));
    open("WaveForm.qml");
    auto* builder = m_view.rootObject()->findChild<WaveFormBuilder*>(QStringLiteral("builder"));
    ASSERT_NE(builder, nullptr);
    builder->setSource(componentstest::openSource(path).get());

    // Item (10, 10): loud columns reach near the top, quiet ones stay near
    // the centre (y 70).
    const QColor wave("white");
    EXPECT_TRUE(shows({10 + 120, 10 + 12}, wave, Pixel::Shows, "WaveForm-loud"));
    EXPECT_TRUE(shows({10 + 320, 10 + 51}, wave, Pixel::Shows, "WaveForm-quiet-centre"));
    PixelProbe probe(m_view.grabWindow());
    EXPECT_FALSE(probe.near({10 + 320, 10 + 12}, wave, 40)) << probe.describe({330, 22}).toStdString();
    // 50 pixels a beat: odd beats are shaded; bars labelled at 0 and 200,
    // beats marked between them.
    EXPECT_TRUE(probe.near({10 + 270, 10 + 12}, QColor("#404040"))) << probe.describe({280, 22}).toStdString();
    EXPECT_TRUE(probe.near({10 + 220, 10 + 12}, kBlack)) << probe.describe({230, 22}).toStdString();
    EXPECT_TRUE(probe.near({10 + 205, 10 + 12}, QColor("yellow"))) << probe.describe({215, 22}).toStdString();
    // The beat at 350 (its column may round either way).
    bool beatMark = false;
    for (int x = 349; x <= 351; ++x)
        beatMark = beatMark || probe.near({10.0 + x, 10 + 12}, QColor("cyan"));
    EXPECT_TRUE(beatMark) << probe.describe({360, 22}).toStdString();

    auto* background = item<WaveFormBackground>("background");
    ASSERT_NE(background, nullptr);
    int bars = 0;
    for (QQuickItem* label : background->shownLabels()) {
        if (label->property("barNumber").isValid()) {
            EXPECT_EQ(label->property("barNumber").toInt(), ++bars) << "at " << label->x();
        }
    }
    EXPECT_GE(bars, 2);
}

/// Whether the GUI thread counts `heartbeat` up before `deadlineMs` pass.
bool guiThreadMoves(const std::atomic<int>& heartbeat, int deadlineMs)
{
    const int before = heartbeat.load();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < deadlineMs) {
        if (heartbeat.load() != before)
            return true;
        QThread::usleep(200);
    }
    return heartbeat.load() != before;
}

/// A waveform background that notes, as it paints, on which thread it
/// paints and whether the GUI thread ran meanwhile (it counts `heartbeat`
/// up whenever it is free).
class PaintWatcher : public WaveFormBackground
{
public:
    explicit PaintWatcher(const std::atomic<int>* heartbeat) : m_heartbeat(heartbeat) {}

    void paint(QPainter* painter) override
    {
        paintThread = QThread::currentThread();
        // The first few paints are watched, each for 300 ms.
        if (watching && watched.fetch_add(1) < 3 && guiThreadMoves(*m_heartbeat, 300))
            guiRanDuringPaint = true;
        WaveFormBackground::paint(painter);
    }

    std::atomic<bool> watching{false};
    std::atomic<int> watched{0};
    std::atomic<QThread*> paintThread{nullptr};
    std::atomic<bool> guiRanDuringPaint{false};

private:
    const std::atomic<int>* m_heartbeat;
};

// The background's rectangles are laid out on the GUI thread (updatePolish)
// and painted on the scene graph's render thread. The render loop hands
// the scene over while the GUI thread waits: the paint runs inside that
// wait, so nothing else touches the rectangles meanwhile. The hand-over
// goes through Qt's futex-based mutex, which the thread sanitizer cannot
// see; this shows the wait from the outside: while the render thread
// paints, the GUI thread does not run, and after the hand-over, while the
// render thread draws the frame, it does. That control is made on a frame
// that no next frame follows: a frame the GUI thread asks for meanwhile
// keeps it waiting for the render thread, which the control holds; the
// control then tries again on that next frame.
TEST_F(PageOnAnXServer, TheBackgroundIsPaintedWhileTheGuiThreadWaitsForTheHandOver)
{
    open("WaveForm.qml");
    auto* shown = item<WaveFormBackground>("background");
    ASSERT_NE(shown, nullptr);
    // Only the watched item shows: nothing else asks for frames (a frame
    // asked for next keeps the GUI thread waiting for the hand-over).
    for (QQuickItem* child : m_view.rootObject()->childItems())
        child->setVisible(false);
    // What the render thread reads and writes lives as long as the last
    // call that reaches it: a call begun before the disconnect below may
    // still run after this test returned.
    struct Shared
    {
        std::atomic<int> heartbeat{0};
        std::atomic<bool> controlArmed{false};
        std::atomic<bool> controlDone{false};
        std::atomic<bool> guiRanAfterRendering{false};
        /// The GUI thread has asked for a frame after the last hand-over.
        std::atomic<bool> guiAskedForFrame{false};
        /// The control gave way to such a frame: the next one tries again.
        std::atomic<bool> controlAgain{false};
    };
    const auto shared = std::make_shared<Shared>();
    std::atomic<int>& heartbeat = shared->heartbeat;
    auto* watcher = new PaintWatcher(&heartbeat);
    watcher->setParentItem(m_view.rootObject());
    watcher->setSize(QSizeF(400, 120));
    watcher->setFillBackground(true);
    watcher->setLengthInTime(2.0f);
    watcher->setSecondsPerBeat(0.25f);
    watcher->setBeatsPerBar(4);
    watcher->setBarItem(shown->barItem());
    // The GUI thread says so on its own thread before it hands a frame over
    // and waits; the render thread forgets it once that hand-over is done,
    // before it lets the GUI thread go.
    const auto asking = QObject::connect(
        &m_view, &QQuickWindow::afterAnimating, &m_view, [shared] { shared->guiAskedForFrame = true; },
        Qt::DirectConnection);
    const auto handedOver = QObject::connect(
        &m_view, &QQuickWindow::afterSynchronizing, &m_view, [shared] { shared->guiAskedForFrame = false; },
        Qt::DirectConnection);
    // The control, on the first frame that no frame asked for follows.
    const auto control = QObject::connect(
        &m_view, &QQuickWindow::afterRendering, &m_view,
        [shared] {
            if (!shared->controlArmed || shared->controlDone)
                return;
            const int before = shared->heartbeat.load();
            const bool ended = varnel::test::spinUntil(
                [&] { return shared->heartbeat.load() != before || shared->guiAskedForFrame.load(); });
            if (shared->heartbeat.load() != before) {
                shared->guiRanAfterRendering = true;
                shared->controlDone = true;
            } else if (!ended) {
                shared->controlDone = true;
            } else {
                shared->controlAgain = true;
            }
        },
        Qt::DirectConnection);
    frames(2);
    watcher->watching = true;
    float start = 0.0f;
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] {
            ++heartbeat;
            if (watcher->watched.load() >= 3)
                return true;
            // A new layout for every frame: a new paint.
            start += 0.01f;
            watcher->setStartTime(start);
            return false;
        },
        60000));
    watcher->watching = false;
    frames(1);
    shared->controlArmed = true;
    m_view.update();
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] {
            ++heartbeat;
            // A frame that changed nothing may not be drawn: ask for one.
            if (shared->controlAgain.exchange(false))
                m_view.update();
            return bool(shared->controlDone);
        },
        60000));
    QObject::disconnect(control);
    QObject::disconnect(asking);
    QObject::disconnect(handedOver);
    if (watcher->paintThread.load() == QThread::currentThread())
        GTEST_SKIP() << "the scene graph renders on the GUI thread here: nothing crosses threads";
    ASSERT_NE(watcher->paintThread.load(), nullptr);
    EXPECT_FALSE(watcher->guiRanDuringPaint) << "the GUI thread ran while the render thread painted";
    EXPECT_TRUE(shared->guiRanAfterRendering) << "the watch cannot see the GUI thread run at all";
    delete watcher;
    frames(1);
}

// -- The skin's audio page in the program's window -------------------------------------------

/// A small window of the test that starts a file drag when the mouse moves
/// with the button down, as a desktop file manager does.
class FileDragWindow : public QWidget
{
public:
    explicit FileDragWindow(const QString& path) : m_path(path)
    {
        setWindowTitle(QStringLiteral("file drag"));
        resize(160, 160);
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::darkGray);
        setPalette(p);
        setAutoFillBackground(true);
    }

    Qt::DropAction result = Qt::IgnoreAction;
    bool started = false;

protected:
    void mousePressEvent(QMouseEvent* event) override { m_pressedAt = event->pos(); }
    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (started || !(event->buttons() & Qt::LeftButton) ||
            (event->pos() - m_pressedAt).manhattanLength() < QApplication::startDragDistance())
            return;
        started = true;
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(m_path)});
        drag->setMimeData(data);
        result = drag->exec(Qt::CopyAction);
    }

private:
    QString m_path;
    QPoint m_pressedAt;
};

class AudioPageOnAnXServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        m_program = std::make_unique<guitest::ProgramRig>(m_home);
        m_program->gui->move(0, 0);
        guitest::showAndFocus(m_program->gui);
        guitest::SceneMouse mouse(m_program->view());
        guitest::leaveHome(*m_program, mouse);
    }
    void TearDown() override { m_program.reset(); }

    static void run(const QString& program, const QStringList& arguments)
    {
        QProcess tool;
        tool.start(program, arguments);
        ASSERT_TRUE(varnel::test::processEventsUntil([&tool] { return tool.state() == QProcess::NotRunning; }, 30000));
        ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    }

    /// A take of 2 s: its first second loud, its second quiet; made by sox
    /// where it is installed.
    QString take()
    {
        const QString path = m_dir.filePath(QStringLiteral("take.wav"));
        const QString sox = QStringLiteral(VARNEL_SOX);
        if (sox.isEmpty()) {
            EXPECT_TRUE(componentstest::writeWav(path, 88200, 1, [](int f, int) {
                return float((f < 44100 ? 0.9 : 0.2) * std::sin(2 * M_PI * 200 * f / 44100.0));
            }));
            return path;
        }
        const QString loud = m_dir.filePath(QStringLiteral("loud.wav"));
        const QString quiet = m_dir.filePath(QStringLiteral("quiet.wav"));
        run(sox, {"-n", "-r", "44100", "-c", "1", "-b", "16", loud, "synth", "1", "sine", "200", "vol", "0.9"});
        run(sox, {"-n", "-r", "44100", "-c", "1", "-b", "16", quiet, "synth", "1", "sine", "200", "vol", "0.2"});
        run(sox, {loud, quiet, path});
        return path;
    }

    QQuickItem* item(const char* name) const { return m_program->item(QString::fromLatin1(name)); }

    /// Drags the file `path` by xdotool from a file-drag window of the test
    /// to `at` in `target` (its middle by default) until the drop zone
    /// `zoneName` made an audio clip of it (`made`).
    void dropFile(const QString& path, const char* zoneName, QQuickItem* target, QPointF at = QPointF(-1, -1))
    {
        auto* zone = qobject_cast<QmlDropZone*>(item(zoneName));
        ASSERT_NE(zone, nullptr);
        QSignalSpy entered(zone, &QmlDropZone::dragEnter);
        QSignalSpy dropped(zone, &QmlDropZone::fileDropped);
        FileDragWindow source(path);
        source.move(1080, 40);
        source.show();
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&source] { return source.isVisible() && source.windowHandle() && source.windowHandle()->isExposed(); }));
        const QPoint from = source.mapToGlobal(QPoint(80, 80));
        if (at.x() < 0)
            at = QPointF(target->width() / 2, target->height() / 2);
        const QPoint to = global(target, at);
        // Each step once the program has seen the one before: the press, a
        // move past the drag distance (the window starts its drag, whose own
        // loop runs the rest), past the target and onto it; the release once
        // the zone has the drag where the pointer is.
        guitest::movePointer(from);
        guitest::releaseDuringDrag(&source, [&] {
            for (const QPoint& step : {QPoint(to.x() + 40, to.y()), to})
                guitest::xdotool({"mousemove", "--sync", QString::number(step.x()), QString::number(step.y())});
            varnel::test::processEventsUntil([&] {
                const QPoint held = global(zone, zone->dropPosition());
                return entered.count() > 0 && (held - to).manhattanLength() <= 2;
            });
        });
        guitest::pressButton();
        guitest::xdotool({"mousemove", QString::number(from.x() - 20), QString::number(from.y())});
        const bool clipped = varnel::test::processEventsUntil([&] {
            for (const qel::refptr<ClipController>& clip : m_program->client->arrangerController()->clips())
                if (clip->typeName() == QLatin1String("AudioClip"))
                    made = clip.get();
            return made != nullptr;
        });
        ASSERT_TRUE(clipped) << "no audio clip; drag started: " << source.started << ", entered " << entered.count()
                             << ", dropped " << dropped.count() << ", view takes drops "
                             << m_program->view()->acceptDrops() << ", result " << int(source.result);
        EXPECT_EQ(source.result, Qt::CopyAction);
    }

    /// The audio clip the last drop made.
    ClipController* made = nullptr;

    QPoint global(QQuickItem* item, const QPointF& local) const
    {
        return m_program->view()->mapToGlobal(item->mapToScene(local).toPoint());
    }

    ::testing::AssertionResult shows(QQuickItem* item, const QPointF& local, const QColor& colour, Pixel expected,
                                     const char* shot)
    {
        return guitest::framePixel(m_program->view(), item, local, colour, expected, QString::fromLatin1(shot));
    }

    varnel::test::TempDir m_home;
    varnel::test::TempDir m_dir;
    std::unique_ptr<guitest::ProgramRig> m_program;
};

TEST_F(AudioPageOnAnXServer, AWavFileDraggedOntoTheLaneBecomesAnAudioClipDrawnAsItsWaveform)
{
    const QString path = take();
    QQuickItem* root = m_program->view()->rootObject();
    ASSERT_NE(root, nullptr);
    root->setProperty("page", m_program->view()->source().resolved(QUrl(QStringLiteral("Pages/AudioClips.qml"))));
    ASSERT_TRUE(varnel::test::processEventsUntil([this] { return item("arrangerLane") != nullptr; }, 10000));
    QQuickItem* lane = item("arrangerLane");
    QQuickItem* grid = item("grid");
    ASSERT_TRUE(grid);
    // The grid's bar lines are drawn by its stamps.
    EXPECT_TRUE(shows(grid, {160, 60}, QColor("#262c35"), Pixel::Shows, "AudioPage-grid"));

    ASSERT_NO_FATAL_FAILURE(dropFile(path, "audioDrop", lane));

    QQuickItem* wave = item("waveView");
    QQuickItem* clipBox = item("audioClip");
    ASSERT_TRUE(wave && clipBox);
    ASSERT_TRUE(varnel::test::processEventsUntil([clipBox] { return clipBox->isVisible(); }, 10000));
    // 2 s at the song's tempo, in the page's pixels a beat; the loud
    // second over the first half.
    const double beats = 2.0 / root->findChild<QQuickItem*>("audioClipsPage")->property("secondsPerBeat").toDouble();
    const double width = beats * root->findChild<QQuickItem*>("audioClipsPage")->property("beatWidth").toDouble();
    EXPECT_NEAR(clipBox->width(), width, 1.0);
    const QColor accent("#3fc98f");
    const double centre = wave->height() / 2;
    const double loud = width / 8;
    const double quiet = width * 5 / 8;
    EXPECT_TRUE(shows(wave, {loud, centre - 0.8 * centre}, accent, Pixel::Shows, "AudioPage-loud"));
    EXPECT_TRUE(shows(wave, {quiet, centre - 0.8 * centre}, accent, Pixel::DoesNotShow, "AudioPage-quiet-top"));
    EXPECT_TRUE(shows(wave, {quiet, centre - 0.1 * centre}, QColor("#1f3a4a"), Pixel::DoesNotShow,
                      "AudioPage-quiet-centre"));

    // A dragged clip shows its ghost under the mouse.
    auto* ghost = qobject_cast<QelDeclarativeCopyItem*>(item("clipGhost"));
    ASSERT_NE(ghost, nullptr);
    QSignalSpy copied(ghost, &QelDeclarativeCopyItem::copyReady);
    QWindow* window = m_program->gui->window()->windowHandle();
    const QPoint grab = m_program->view()->mapTo(m_program->gui, clipBox->mapToScene({20, 50}).toPoint());
    QTest::mouseMove(window, grab);
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, grab);
    for (int i = 1; i <= 6; ++i) {
        QTest::mouseMove(window, grab + QPoint(0, 40 * i), 10);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !copied.isEmpty(); }));
    EXPECT_EQ(ghost->copy().size(), QSize(int(clipBox->width()), int(clipBox->height())));
    // The copy (the clip's colour, a little see-through) over the lane's
    // empty background.
    EXPECT_TRUE(shows(ghost, {clipBox->width() - 10, 50}, QColor("#14171c"), Pixel::DoesNotShow, "AudioPage-ghost"));
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, grab + QPoint(0, 240));
    EXPECT_TRUE(varnel::test::processEventsUntil([ghost] { return !ghost->isVisible(); }, 5000));
}

TEST_F(AudioPageOnAnXServer, AWavFileDroppedOnThePlayViewsArrangerBecomesAClipBoxDrawnAsItsWaveform)
{
    const QString path = take();
    QQuickItem* playTab = item("viewSpace:Play");
    ASSERT_TRUE(playTab);
    guitest::SceneMouse(m_program->view()).click(playTab);
    QQuickItem* frame = item("arrangerFrame");
    ASSERT_TRUE(frame);
    ASSERT_TRUE(varnel::test::processEventsUntil([frame] { return frame->isVisible(); }, 10000));
    QQuickItem* arranger = item("arranger");
    ASSERT_TRUE(arranger);
    const double unit = arranger->property("unit").toDouble();

    // The ruler's first bar line and the grid's beat lines, by their stamps.
    QQuickItem* beatGrid = item("arrangerBeatGrid");
    ASSERT_TRUE(beatGrid && item("arrangerRuler"));
    const double barPixels = arranger->property("barPixels").toDouble();
    ASSERT_GT(barPixels, 0.0);
    EXPECT_TRUE(shows(beatGrid, {barPixels / 4, 10}, QColor(arranger->property("color").value<QColor>()),
                      Pixel::DoesNotShow, "ArrangerAudio-beat-line"));

    // Dropped in the third bar of the second row: the clip starts there.
    const double rowPixels = arranger->property("rowPixels").toDouble();
    ASSERT_GT(rowPixels, 0.0);
    const QPointF cell(2 * barPixels, 1 * rowPixels);
    UndoManager* undo = m_program->gui->scriptRoot()->undoManager();
    ASSERT_NE(undo, nullptr);
    const int undoSteps = undo->count();
    ASSERT_NO_FATAL_FAILURE(
        dropFile(path, "arrangerAudioDrop", frame, cell + QPointF(barPixels / 2, rowPixels / 2)));
    const QString id = QString::fromStdString(made->name());
    QQuickItem* box = nullptr;
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return (box = varnel::test::findItem(arranger, "clip:" + id)) != nullptr && box->isVisible(); }, 10000));
    EXPECT_NEAR(box->x(), cell.x(), 0.5) << "the clip does not start in the bar it was dropped on";
    EXPECT_NEAR(box->y(), cell.y(), 0.5) << "the clip is not in the row it was dropped on";
    EXPECT_EQ(undo->count(), undoSteps + 1) << "one undo step";
    QQuickItem* wave = varnel::test::findItem(box, QStringLiteral("waveView"));
    QQuickItem* clipWave = varnel::test::findItem(box, QStringLiteral("arrangerWave"));
    ASSERT_TRUE(wave && clipWave);
    ASSERT_TRUE(varnel::test::processEventsUntil([clipWave] { return clipWave->property("numFrames").toInt() > 0; },
                                                 10000));
    // The take's 2 s in the arranger's pixels a beat; the loud second first.
    const double secondsPerBeat = arranger->property("secondsPerBeat").toDouble();
    const double width = 2.0 / secondsPerBeat * unit;
    EXPECT_NEAR(clipWave->property("framesPerPixel").toDouble() * width, 88200, 1000);
    ASSERT_GT(wave->width(), width * 3 / 4) << "the box shows the quiet half";
    const QColor accent("#3fc98f");
    // Probed below the centre, clear of the clip's name.
    const double centre = wave->height() / 2;
    EXPECT_TRUE(shows(wave, {width / 8, centre + 0.75 * centre}, accent, Pixel::Shows, "ArrangerAudio-loud"));
    EXPECT_TRUE(
        shows(wave, {width * 5 / 8, centre + 0.75 * centre}, accent, Pixel::DoesNotShow, "ArrangerAudio-quiet-top"));

    // A dragged box shows its ghost under the mouse; a release hides it.
    auto* ghost = qobject_cast<QelDeclarativeCopyItem*>(item("arrangerClipGhost"));
    ASSERT_NE(ghost, nullptr);
    QSignalSpy copied(ghost, &QelDeclarativeCopyItem::copyReady);
    QWindow* window = m_program->gui->window()->windowHandle();
    const QPoint grab =
        m_program->view()->mapTo(m_program->gui, box->mapToScene({box->width() / 2, box->height() / 2}).toPoint());
    const double boxY = box->y();
    QTest::mouseMove(window, grab);
    QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, grab);
    for (int i = 1; i <= 6; ++i) {
        QTest::mouseMove(window, grab + QPoint(0, 20 * i), 10);
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !copied.isEmpty(); }));
    EXPECT_TRUE(ghost->isVisible());
    EXPECT_EQ(ghost->copy().size(), QSize(int(box->width()), int(box->height())));
    EXPECT_NEAR(ghost->y() - boxY, 120, 2) << "the ghost follows the mouse";
    QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, grab + QPoint(0, 120));
    EXPECT_TRUE(varnel::test::processEventsUntil([ghost] { return !ghost->isVisible(); }, 5000));
}

} // namespace
