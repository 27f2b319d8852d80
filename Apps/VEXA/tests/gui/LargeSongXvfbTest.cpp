// A large song opened in the whole program on a small laptop's screen, as a
// user opens it (File > Open, its name typed into the dialog): the progress
// dialog shows over the window while the song opens, names the song and
// what the open does, and its bar moves on; Ctrl+S, a click on a view's
// tab and Up on the fader that has the keyboard given meanwhile reach the
// program while the song opens and are carried out neither then nor after; the arranger's scene keeps its
// rectangle while the song's boxes are made and the pointer moves over the
// window; Ctrl+Q while the song opens stops the open and closes the window.
// The read of the file and the sort of its states are held while the test
// looks, and the first box made waits for the pointer to move, so that the
// test looks while the song opens however fast the machine.
// A song saved by Ctrl+S: the progress dialog over the window names it and
// its bar moves on, another start of the program handed the song meanwhile
// is answered with why it cannot be opened, Ctrl+Q meanwhile closes the
// window once the song is saved whole, and a quit signal meanwhile stops the
// save leaving the file as it was. The thread that writes the song's bytes
// to the disk is held while the test looks.
// The probed frames are kept as screenshots.

#include "../app/SongStates.h"
#include "../app/UserEnvironment.h"
#include "StartPastHome.h"

#include "gui/scenes/SongArrangerSceneModel.h"

#include "Arranger/SongArrangerController.h"
#include "Files/WritableLocations.h"
#include "Session/SessionController.h"
#include "SingleInstance.h"
#include "startup/QuitOnSignal.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateSerializer.h"
#include "TestSupport/Gate.h"
#include "TestSupport/PointHold.h"
#include "TestSupport/SignalProcess.h"
#include "TestSupport/TestShotName.h"
#include "TestSupport/WorkFile.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include <csignal>
#include <sys/types.h>

namespace largesongxvfbtest {

using apptest::nodeEnd;
using guitest::ProgramInput;
using varnel::test::PixelProbe;

/// The theme's colours the probes look for (Controls/Theme.qml).
const QColor kPanelRaised("#252b34");
const QColor kAccent("#3fc98f");

/// Harbour's clips (its song clip, a group in it and their clips), and that
/// many copies of them: some 1,200 clips, whose boxes take a good many
/// passes of the event loop to make. The holds below make the test look
/// while the song opens however fast the machine; more clips would only
/// make the test longer (the arranger's view makes a delegate per box once
/// the song stands open).
constexpr int kCopies = 300;
/// The song the program started with it opens: nothing holds that open
/// until the test has seen it begin, so it is large enough to be under way
/// still then.
constexpr int kCommandLineCopies = 1000;
/// The song New closes: clips for a few pieces of the close, which the
/// test looks between.
constexpr int kCloseCopies = 100;
/// How often at most the pointer moves from the sort of the song's states
/// on, some 20 ms apart: longer than any open takes, however busy the
/// machine. The moves end when the open has.
constexpr int kPointerMoves = 3000;

QString shotName(const char* step)
{
    return varnel::test::testShotName("LargeSong", step);
}

/// Harbour with `copies` more of all its clips but the preview clip, each
/// copy of a clip under an id of its own and in its group's copy; the
/// number of clips in `clips`. Empty when the demo is not as the test knows
/// it.
QByteArray harbourWithCopies(int copies, int* clips)
{
    QFile file(QStringLiteral(VARNEL_SOURCE_CONTENT "/DemoSongs/Harbour/Harbour.vns"));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray xml = file.readAll();
    const int list = xml.indexOf("<node name=\"Clips\"");
    const int listEnd = list < 0 ? -1 : nodeEnd(xml, list);
    if (listEnd < 0)
        return QByteArray();
    QList<QByteArray> ids;
    QByteArray nodes;
    const QByteArray opening = "<node name=\"";
    for (int at = xml.indexOf('>', list) + 1;;) {
        const int node = xml.indexOf(opening, at);
        if (node < 0 || node >= listEnd)
            break;
        const int end = nodeEnd(xml, node);
        const int name = node + opening.size();
        const QByteArray id = xml.mid(name, xml.indexOf('"', name) - name);
        if (end < 0)
            return QByteArray();
        if (id != "Preview") {
            ids << id;
            nodes += xml.mid(node, end - node);
        }
        at = end;
    }
    if (ids.isEmpty())
        return QByteArray();
    QByteArray added;
    for (int c = 0; c < copies; ++c) {
        QByteArray copy = nodes;
        for (const QByteArray& id : ids) {
            const QByteArray fresh = QUuid::createUuid().toByteArray();
            // The clip's name, and its group's as its members' ParentID hold
            // it (the text with its end, in Base64).
            copy.replace(id, fresh);
            copy.replace(QByteArray(id + '\0').toBase64(), QByteArray(fresh + '\0').toBase64());
        }
        added += copy;
    }
    *clips = ids.size() * (copies + 1);
    const int closing = listEnd - int(sizeof "</node>") + 1;
    return xml.left(closing) + added + xml.mid(closing);
}

/// Input through the X server with a fence behind it: a small window of the
/// test's own that xdotool moves once the input is given. The server sends
/// a client's events in order, so once the program has seen its window
/// move it has read all the input before, and given each event to the
/// window it is for, unless it keeps input back. Nothing here waits: the
/// test looks from a timer, inside the event loop the program runs.
class InputFence
{
public:
    InputFence()
    {
        m_window.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        m_window.setAttribute(Qt::WA_ShowWithoutActivating);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        m_window.setGeometry(screen.right() - 8, screen.bottom() - 8, 4, 4);
        m_window.show();
    }
    bool shown() const { return m_window.windowHandle() && m_window.windowHandle()->isExposed(); }
    /// Starts xdotool with `steps`, the fence's move after them.
    void send(const QStringList& steps)
    {
        m_target = m_window.pos() + QPoint(m_window.pos().x() % 2 == 0 ? -1 : 1, 0);
        m_tool.start(QStringLiteral("xdotool"), steps + QStringList{"windowmove", QString::number(m_window.winId()),
                                                                   QString::number(m_target.x()),
                                                                   QString::number(m_target.y())});
    }
    /// The program has seen the fence move.
    bool passed() const { return m_target != QPoint() && m_window.pos() == m_target; }

private:
    QWidget m_window;
    QProcess m_tool;
    QPoint m_target;
};

/// Calls `atBox` each time the arranger's scene makes a box (on the GUI
/// thread), for as long as it lives.
class AtEveryBox
{
public:
    explicit AtEveryBox(std::function<void()> atBox) : m_atBox(std::move(atBox))
    {
        s_self = this;
        qel::PauseHook<ArrangerScenePoint>::set(&AtEveryBox::hook);
    }
    ~AtEveryBox()
    {
        qel::PauseHook<ArrangerScenePoint>::set(nullptr);
        s_self = nullptr;
    }
    AtEveryBox(const AtEveryBox&) = delete;
    AtEveryBox& operator=(const AtEveryBox&) = delete;

private:
    static void hook(ArrangerScenePoint, const void*)
    {
        if (AtEveryBox* self = s_self)
            self->m_atBox();
    }

    static inline AtEveryBox* s_self = nullptr;
    std::function<void()> m_atBox;
};

/// Once armed, the first box the arranger's scene makes lets the event loop
/// run until the program sees the pointer move: however fast the machine
/// makes the boxes, the pointer moves over the window while they are made.
class MovesAmidTheBoxes
{
public:
    explicit MovesAmidTheBoxes(const ProgramInput& input) : m_input(input) {}
    /// From now on: the pointer moves.
    void arm() { m_armed = true; }
    /// The moves the program saw while a box was being made.
    int seen() const { return m_seen; }

private:
    void atBox()
    {
        if (!m_armed || m_waited)
            return;
        m_waited = true;
        const int before = m_input.moves;
        varnel::test::processEventsUntil([this, before] { return m_input.moves > before; });
        m_seen = m_input.moves - before;
    }

    const ProgramInput& m_input;
    bool m_armed = false;
    bool m_waited = false;
    int m_seen = 0;
    AtEveryBox m_hook{[this] { atBox(); }};
};

/// Holds the thread that writes a song's bytes to the disk, once as its work
/// file is made and once every byte is in it, until the test lets it go:
/// however fast the machine, the test looks while the song is saved.
class DiskHolds
{
public:
    using Point = WritableLocations::PausePoint;

    explicit DiskHolds(WritableLocations* locations) : m_locations(locations)
    {
        m_locations->pausePoints().set([this](Point point) {
            if (point != Point::Opened && point != Point::Written)
                return;
            Hold& held = hold(point);
            if (held.passed.exchange(true))
                return;
            // Held there, the window's thread would wait for the test's own
            // looks, which it runs.
            if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
                ADD_FAILURE() << "the bytes go to the disk on the window's thread";
                return;
            }
            held.held.open();
            EXPECT_TRUE(held.letGo.wait()) << "the writer was never let go";
        });
    }
    ~DiskHolds()
    {
        for (Hold& hold : m_holds)
            hold.letGo.open();
        m_locations->pausePoints().set({});
    }
    DiskHolds(const DiskHolds&) = delete;
    DiskHolds& operator=(const DiskHolds&) = delete;

    /// The writer is held at `point` now.
    bool holding(Point point) { return hold(point).held.isOpen() && !hold(point).letGo.isOpen(); }
    void letGo(Point point) { hold(point).letGo.open(); }

private:
    struct Hold
    {
        std::atomic<bool> passed{false};
        varnel::test::Gate held;
        varnel::test::Gate letGo;
    };
    /// Opened's hold, or Written's.
    Hold& hold(Point point) { return m_holds[point == Point::Opened ? 0 : 1]; }

    WritableLocations* const m_locations;
    Hold m_holds[2];
};

/// This process as the running program another start hands its song to, as
/// main() makes it: the instance of `user`'s key, answering with the
/// session's refusal.
class RunningInstance
{
public:
    RunningInstance(const apptest::UserEnvironment& user, guitest::ProgramRig& program)
    {
        // Named as this process, so that the other start finds its lock
        // live; in that user's runtime folder, under that key.
        const QString name = QCoreApplication::applicationName();
        const QByteArray key = qgetenv("VARNEL_INSTANCE_KEY");
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        const QProcessEnvironment environment = user.environment();
        QCoreApplication::setApplicationName(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        qputenv("VARNEL_INSTANCE_KEY", environment.value("VARNEL_INSTANCE_KEY").toUtf8());
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(environment.value("XDG_RUNTIME_DIR")));
        m_instance = std::make_unique<SingleInstance>();
        m_first = !m_instance->isRunning();
        qputenv("VARNEL_INSTANCE_KEY", key);
        qputenv("XDG_RUNTIME_DIR", runtime);
        QCoreApplication::setApplicationName(name);
        VEXAClient* client = program.client;
        m_instance->setMessageCheck([client](const QString& path) { return client->sessionHandOverRefusal(path); });
    }
    /// This process holds the instance.
    bool first() const { return m_first; }

private:
    std::unique_ptr<SingleInstance> m_instance;
    bool m_first = false;
};

class LargeSong : public guitest::ProgramOnAnXServer
{
protected:
    SessionController* session() const { return program->client->sessionController(); }
    /// The song written into the home folder as "Large.vns".
    void SetUp() override
    {
        guitest::ProgramOnAnXServer::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        writeSong(kCopies);
    }
    /// Harbour with `copies` copies of its clips as "Large.vns".
    void writeSong(int copies)
    {
        const QByteArray song = harbourWithCopies(copies, &clips);
        ASSERT_FALSE(song.isEmpty()) << "Harbour is not as the test knows it";
        file = home.writeFile(QStringLiteral("Large.vns"), song);
        ASSERT_FALSE(file.isEmpty());
    }
    /// The program in the test's process, past its home page, and the
    /// fence shown, the main window keeping the keyboard.
    void startHere()
    {
        guitest::startPastHome(home, program, mouse);
        ASSERT_FALSE(HasFatalFailure());
        fence = std::make_unique<InputFence>();
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return fence->shown(); }));
        guitest::showAndFocus(program->gui);
    }
    /// Harbour with `copies` copies of its clips open in the program,
    /// started here.
    void startWithTheSongOpen(int copies)
    {
        writeSong(copies);
        ASSERT_FALSE(HasFatalFailure());
        startHere();
        ASSERT_FALSE(HasFatalFailure());
        session()->openSession(file);
        ASSERT_TRUE(guitest::sessionOpens(*program, file));
    }
    void TearDown() override
    {
        fence.reset();
        guitest::ProgramOnAnXServer::TearDown();
    }
    /// File > Open by keys with the song typed into the dialog; returns once
    /// the open has ended (it runs inside the key's action), the test having
    /// looked from `watch` meanwhile.
    void openByKeys(const std::function<void()>& watch)
    {
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, watch);
        look.start(10);
        const auto answer = guitest::answerNextFileDialog(file);
        guitest::typeKeys("ctrl+o");
        ASSERT_TRUE(answer->closed) << "the file dialog did not close";
    }
    /// Harbour as the demo has it, as "Large.vns" in a package of the
    /// user's, opened: Ctrl+S saves it where it is.
    void openSongToSave()
    {
        const QByteArray song = harbourWithCopies(0, &clips);
        ASSERT_FALSE(song.isEmpty()) << "Harbour is not as the test knows it";
        file = home.writeFile(QStringLiteral("Music/Large.vnsp/Large.vns"), song);
        ASSERT_FALSE(file.isEmpty());
        startHere();
        ASSERT_FALSE(HasFatalFailure());
        session()->openSession(file);
        ASSERT_TRUE(guitest::sessionOpens(*program, file));
        saved = readFile(file);
        guitest::showAndFocus(program->gui);
    }
    /// The song as the writer writes it in one go.
    QByteArray document() const
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        qel::refptr<StateSerializer> writer(new StateSerializer(program->map));
        if (!writer->writeFile(&buffer, {"/Client/"}, QString::fromLatin1(SessionController::kSessionVersion), nullptr))
            return QByteArray();
        return bytes;
    }
    static QByteArray readFile(const QString& path)
    {
        QFile in(path);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }
    /// What the progress dialog shows now.
    struct Dialog
    {
        bool shown = false;
        QString text;
        QImage frame;
        QRectF panel;
        QRectF bar;
        double fill = -1.0;
    };
    /// `withFrame`: the window's frame too (a grab of the whole window).
    Dialog dialogNow(bool withFrame = true) const
    {
        Dialog seen;
        QQuickItem* panel = program->item(QStringLiteral("sessionProgressPanel"), 0);
        QQuickItem* text = program->item(QStringLiteral("sessionProgressText"), 0);
        QQuickItem* bar = program->item(QStringLiteral("sessionProgressBar"), 0);
        QQuickItem* fill = program->item(QStringLiteral("sessionProgressFill"), 0);
        seen.shown = panel && panel->isVisible();
        seen.text = text ? text->property("text").toString() : QString();
        if (withFrame)
            seen.frame = program->view()->grabFramebuffer();
        if (panel)
            seen.panel = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
        if (bar)
            seen.bar = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
        seen.fill = fill ? fill->width() : -1.0;
        return seen;
    }
    /// Ctrl+S; returns once the save has ended (it runs inside the key's
    /// action), the test having looked from `watch` meanwhile.
    void saveByKeys(const std::function<void()>& watch)
    {
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, watch);
        look.start(10);
        guitest::typeKeys("ctrl+s");
    }
    /// The modal boxes that showed while `watch` looked, closed there: a
    /// question inside the save would hold it.
    void closeAnyBox(QStringList* boxes)
    {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            *boxes << QString::fromLatin1(modal->metaObject()->className());
            modal->close();
        }
    }

    /// The centre of `item` on the screen.
    QPoint onScreen(const QQuickItem* item) const
    {
        return program->view()->mapToGlobal(item->mapToScene({item->width() / 2, item->height() / 2}).toPoint());
    }

    QString file;
    int clips = 0;
    std::unique_ptr<InputFence> fence;
    /// The song's file as it was before the save under test.
    QByteArray saved;
};

// The song opens from the Play view under the progress dialog, whose bar
// moves on; Ctrl+S, a click on the Edit tab and Up on the master's fader,
// given while its file is read, reach the program then and are carried out
// neither then nor after: no save asks for a name, the view stays the one
// the open shows, the fader stays where it was. While the
// boxes are made and the pointer moves over the window, the arranger's
// scene keeps its rectangle and the model tells the arranger's view
// nothing, which would read every box again each time; nor while a new
// song takes them down. The Play page makes no object per clip.
TEST_F(LargeSong, AnOpenShowsItsProgressAndWhatIsPressedMeanwhileIsNeverCarriedOut)
{
    startHere();
    ASSERT_FALSE(HasFatalFailure());
    show("Play");
    auto* scene = program->view()->rootObject()->findChild<SongArrangerSceneModel*>(QStringLiteral("arrangerModel"));
    ASSERT_TRUE(scene);
    // The page keeps no object per clip (each would be made at every open
    // and close, and walked with the rest): the boxes it shows are made
    // for the visible part of the song only. Counted while the page shows
    // (the open shows Choose as it ends).
    const QPointer<QQuickItem> arranger = item(QStringLiteral("arranger"));
    ASSERT_TRUE(arranger);
    const int arrangerObjectsBefore = arranger->findChildren<QObject*>().size();
    int arrangerObjectsMost = arrangerObjectsBefore;
    const auto countArrangerObjects = [&] {
        if (arranger)
            arrangerObjectsMost = std::max(arrangerObjectsMost, int(arranger->findChildren<QObject*>().size()));
    };
    const QRectF rectBefore = scene->sceneRect();
    QSignalSpy rectChanges(scene, &QGraphicsScene::sceneRectChanged);
    int toldWhileOpening = 0;
    int toldWhileClosing = 0;
    QObject::connect(scene, &AbstractSceneModel::modelChanged, scene, [&] {
        toldWhileOpening += session()->isLoadingSession() ? 1 : 0;
        toldWhileClosing += session()->isClosingSession() ? 1 : 0;
    });
    QQuickItem* editTab = item(QStringLiteral("viewSpace:Edit"));
    ASSERT_TRUE(editTab);
    const QPoint editAt = onScreen(editTab);
    // The master's fader has the keyboard, as after a Tab to it: Up would
    // raise it.
    QQuickItem* fader = item(QStringLiteral("volume:Master"));
    ASSERT_TRUE(fader);
    fader->forceActiveFocus();
    ASSERT_TRUE(fader->hasActiveFocus());
    const double volumeBefore = fader->property("value").toDouble();
    ProgramInput& input = ProgramInput::watch();
    varnel::test::PointHold<StateDeSerializerPausePoint> readHold(StateDeSerializerPausePoint::ReadStarted);
    // The open's own sort, not the one of the close it begins with.
    varnel::test::PointHold<StateMapPausePoint> sortHold(StateMapPausePoint::SortingAside, false);

    // What the test saw while the song opened.
    struct
    {
        bool read = false;
        bool dialog = false;
        QString text;
        QImage frame;
        QRectF panel;
        int keys = 0;
        int releases = 0;
        bool inputSeen = false;
        double volume = -1.0;
        bool sorted = false;
        QString sortedText;
        QImage before;
        QImage after;
        double fillBefore = -1.0;
        double fillAfter = -1.0;
        QRectF bar;
        int movesBefore = 0;
    } seen;
    MovesAmidTheBoxes amidTheBoxes(input);
    QProcess pointer;
    openByKeys([&] {
        countArrangerObjects();
        if (readHold.holding()) {
            if (!seen.read) {
                // The dialog as the read begins, and the input given now.
                seen.read = true;
                const Dialog now = dialogNow();
                seen.dialog = now.shown;
                seen.text = now.text;
                seen.frame = now.frame;
                seen.panel = now.panel;
                seen.keys = input.keyPresses;
                seen.releases = input.buttonReleases;
                fence->send({"key", "--clearmodifiers", "Up", "ctrl+s", "mousemove", QString::number(editAt.x()),
                             QString::number(editAt.y()), "click", "1"});
            } else if (fence->passed()) {
                seen.inputSeen = input.keyPresses > seen.keys && input.buttonReleases > seen.releases;
                seen.volume = fader->property("value").toDouble();
                sortHold.arm();
                readHold.release();
            }
            return;
        }
        if (sortHold.holding()) {
            // The bar as the states are sorted, and again once it moved on.
            const Dialog now = dialogNow(false);
            const double width = now.fill;
            if (!seen.sorted) {
                seen.sorted = true;
                seen.sortedText = now.text;
                seen.fillBefore = width;
                seen.before = program->view()->grabFramebuffer();
                seen.bar = now.bar;
                // The pointer moves over the window from now until the song
                // stands open: one xdotool for all its moves (each process
                // started forks the test's process, which holds the song).
                seen.movesBefore = input.moves;
                QStringList moves;
                for (int i = 0; i < kPointerMoves; ++i) {
                    const QPoint at = editAt + QPoint(40 + 30 * (i % 8), 120 + 10 * (i % 3));
                    moves << "mousemove" << QString::number(at.x()) << QString::number(at.y()) << "sleep" << "0.02";
                }
                pointer.start(QStringLiteral("xdotool"), moves);
                amidTheBoxes.arm();
            } else if (width < 0.0 || (width >= seen.fillBefore + 6.0 && input.moves > seen.movesBefore)) {
                seen.fillAfter = width;
                seen.after = program->view()->grabFramebuffer();
                sortHold.release();
            }
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(guitest::sessionOpens(*program, file));
    ASSERT_TRUE(seen.read) << "the song's file was never read";
    ASSERT_TRUE(seen.sorted) << "the song's states were never sorted";
    // The pointer's moves the song no longer needs.
    pointer.kill();
    pointer.waitForFinished();

    // What was pressed while the song opened, once the program has seen all
    // of it: no save asked for a name, and the view is the one the open
    // shows (Choose), not Edit.
    bool saveAsked = false;
    bool watched = false;
    guitest::whenNextModalShows<QFileDialog>(
        [&](QFileDialog* dialog) {
            saveAsked = true;
            dialog->reject();
        },
        [&] { return watched = input.keyPresses > seen.keys && input.buttonReleases > seen.releases; });
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return watched || saveAsked; }))
        << "the program never saw Ctrl+S and the click";
    EXPECT_TRUE(seen.inputSeen) << "the program read Ctrl+S and the click while the song opened, but took them only "
                                   "after it";
    EXPECT_FALSE(saveAsked) << "Ctrl+S pressed while the song opened was carried out after it";
    EXPECT_EQ(seen.volume, volumeBefore) << "Up on the master's fader was taken under the progress dialog";
    EXPECT_EQ(controllers::integer(program->state(QStringLiteral("/Client/GUI/ViewSpace"))), 0)
        << "the click on Edit while the song opened was carried out after it";

    // The dialog over the window as the read began, naming the song and the
    // read.
    varnel::test::saveScreenshot(seen.frame, shotName("reading"));
    EXPECT_TRUE(seen.dialog) << "no progress dialog while the song's file was read";
    EXPECT_EQ(seen.text.toStdString(), "Opening Large.vns: reading the file");
    if (!seen.panel.isEmpty()) {
        const QPointF inPanel(seen.panel.center().x(), seen.panel.bottom() - 4.0);
        const PixelProbe probe(seen.frame);
        EXPECT_TRUE(probe.near(inPanel, kPanelRaised)) << probe.describe(inPanel).toStdString();
    }
    // Its bar moved on while the states were sorted: a place past its first
    // end shows the fill in the later frame and not in the first.
    varnel::test::saveScreenshot(seen.before, shotName("sorting"));
    varnel::test::saveScreenshot(seen.after, shotName("sorting-later"));
    EXPECT_TRUE(seen.sortedText.startsWith("Opening Large.vns: ")) << seen.sortedText.toStdString();
    ASSERT_GE(seen.fillBefore, 0.0) << "no progress bar while the states were sorted";
    ASSERT_GE(seen.fillAfter, seen.fillBefore + 6.0) << "the bar did not move on";
    const QPointF between(seen.bar.left() + (seen.fillBefore + seen.fillAfter) / 2.0, seen.bar.center().y());
    const PixelProbe before(seen.before);
    const PixelProbe after(seen.after);
    EXPECT_FALSE(before.near(between, kAccent)) << before.describe(between).toStdString();
    EXPECT_TRUE(after.near(between, kAccent)) << after.describe(between).toStdString();

    // Every clip has its box, made with the scene's rectangle as it was
    // while the pointer moved over the window; the dialog is gone.
    EXPECT_EQ(scene->clipIds().size(), clips);
    EXPECT_GT(amidTheBoxes.seen(), 0) << "the program saw no pointer move while the boxes were made";
    EXPECT_EQ(rectChanges.count(), 0) << "the scene measured its boxes while they were made";
    EXPECT_EQ(scene->sceneRect(), rectBefore);
    EXPECT_EQ(toldWhileOpening, 0) << "times the arranger's view read every box again while the song opened";
    EXPECT_LT(arrangerObjectsMost - arrangerObjectsBefore, clips / 4)
        << "objects the Play page made for a song of " << clips << " clips";
    QQuickItem* dialog = item(QStringLiteral("sessionProgress"));
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->isVisible());

    // A new song (Ctrl+N) takes the large song's boxes down, again without
    // a word to the view for each.
    guitest::typeKeys("ctrl+n");
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return scene->clipIds().size() < clips && !session()->isClosingSession(); }, 120000))
        << scene->clipIds().size() << " boxes of " << clips << " left";
    EXPECT_EQ(toldWhileClosing, 0) << "times the arranger's view read every box again while the song closed";
}

// Ctrl+Q while the song's file is read: the window closes at once and the
// open stops at its next step, asking nothing; the song is not taken.
TEST_F(LargeSong, CtrlQWhileASongOpensStopsTheOpenAndClosesTheWindow)
{
    startHere();
    ASSERT_FALSE(HasFatalFailure());
    varnel::test::PointHold<StateDeSerializerPausePoint> readHold(StateDeSerializerPausePoint::ReadStarted);
    bool sent = false;
    bool closedThen = false;
    openByKeys([&] {
        if (!readHold.holding())
            return;
        if (!sent) {
            sent = true;
            fence->send({"key", "--clearmodifiers", "ctrl+q"});
        } else if (fence->passed()) {
            closedThen = !program->gui->isVisible();
            readHold.release();
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sent) << "the song's file was never read";
    EXPECT_TRUE(closedThen) << "the window was still open once the program had read Ctrl+Q";
    EXPECT_FALSE(session()->isLoadingSession());
    EXPECT_FALSE(session()->loaded());
    EXPECT_TRUE(session()->sessionFileName().isEmpty());
    EXPECT_FALSE(program->gui->isVisible());
}

// The program started with the song named on its command line, as a file
// manager starts it: Ctrl+Q while the song opens stops the open and ends
// the program, although its loop of events has not begun yet.
TEST_F(LargeSong, CtrlQWhileTheSongNamedOnTheCommandLineOpensEndsTheProgram)
{
    writeSong(kCommandLineCopies);
    ASSERT_FALSE(HasFatalFailure());
    // The user's folders of its own, and the X server the test runs on.
    const apptest::UserEnvironment user;
    QProcess started;
    started.setProcessEnvironment(user.environment(QStringLiteral("xcb")));
    started.setProcessChannelMode(QProcess::MergedChannels);
    started.start(QStringLiteral(VARNEL_PROGRAM), {file});
    ASSERT_TRUE(started.waitForStarted(guitest::kSeenWithinMs));
    QByteArray output;
    const auto said = [&](const QByteArray& text) {
        output += started.readAll();
        return output.contains(text);
    };
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return said("Session read: " + file.toUtf8() + " - making its nodes"); }, 4 * guitest::kSeenWithinMs))
        << output.toStdString();
    // Held from here until the key is given: the X server keeps it for the
    // window, so that however fast this machine opens the song, the key is
    // there before the open can take another step. The window was shown
    // before the open began, so the server finds it meanwhile.
    ASSERT_TRUE(varnel::test::signalProcess(started.processId(), SIGSTOP));
    const auto goOn = qScopeGuard([&] { varnel::test::signalProcess(started.processId(), SIGCONT); });
    // Its window: of its process and named (xdotool takes either alone).
    const QStringList window = {"search", "--sync", "--all", "--onlyvisible", "--pid",
                                QString::number(started.processId()), "--name", "."};
    guitest::xdotool(window);
    ASSERT_FALSE(HasFatalFailure());
    guitest::xdotool(window + QStringList{"windowfocus", "--sync", "key", "--clearmodifiers", "ctrl+q"});
    ASSERT_FALSE(HasFatalFailure());
    varnel::test::signalProcess(started.processId(), SIGCONT);
    const bool ended = varnel::test::processEventsUntil(
        [&] { return started.state() == QProcess::NotRunning; }, 2 * guitest::kSeenWithinMs);
    said(QByteArray());
    if (!ended) {
        started.kill();
        started.waitForFinished();
    }
    ASSERT_TRUE(ended) << "the program did not end:\n" << output.toStdString();
    EXPECT_EQ(started.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(started.exitCode(), 0);
    EXPECT_TRUE(output.contains("Session: the open under way stops, as the program quits")) << output.toStdString();
    EXPECT_FALSE(output.contains("Session opened:")) << output.toStdString();
    EXPECT_TRUE(output.contains("Application quit properly")) << output.toStdString();
}

// Ctrl+S of the opened song: the progress dialog shows over the window as
// its bytes begin to go to the disk, naming the song, and its bar moves on
// once they are all written. Another start of the program handed the song
// meanwhile (as a file manager starts it) is answered while the save still
// runs, and says why the running program cannot open it. The song is saved
// whole, as the writer writes it.
TEST_F(LargeSong, CtrlSShowsTheSavesProgressAndAnotherStartIsAnsweredDuringIt)
{
    openSongToSave();
    ASSERT_FALSE(HasFatalFailure());
    const apptest::UserEnvironment user;
    RunningInstance instance(user, *program);
    ASSERT_TRUE(instance.first());
    const QByteArray expected = document();
    ASSERT_FALSE(expected.isEmpty());
    DiskHolds disk(program->client->writableLocations());
    using Point = DiskHolds::Point;
    QProcess second;
    second.setProcessEnvironment(user.environment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    struct
    {
        Dialog begun;
        bool started = false;
        bool answered = false;
        QByteArray said;
        int code = -1;
        Dialog written;
        QStringList boxes;
    } seen;
    saveByKeys([&] {
        closeAnyBox(&seen.boxes);
        if (disk.holding(Point::Opened)) {
            if (!seen.started) {
                // The dialog as the bytes begin to go to the disk, and the
                // song handed over by another start now.
                seen.begun = dialogNow();
                seen.started = true;
                second.start(QStringLiteral(VARNEL_PROGRAM), {file});
            } else if (second.state() == QProcess::NotRunning) {
                seen.answered = true;
                seen.said = second.readAll();
                seen.code = second.exitCode();
                disk.letGo(Point::Opened);
            }
            return;
        }
        if (disk.holding(Point::Written)) {
            // Every byte is in the work file: the bar moves on to its end.
            const Dialog now = dialogNow();
            if (now.fill >= now.bar.width() - 1.0 || !now.shown) {
                seen.written = now;
                disk.letGo(Point::Written);
            }
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    if (second.state() != QProcess::NotRunning) {
        second.kill();
        second.waitForFinished();
    }
    EXPECT_TRUE(seen.boxes.isEmpty()) << "boxes during the save: " << seen.boxes.join(' ').toStdString();
    ASSERT_TRUE(seen.started) << "the save's bytes never began to go to the disk on a thread of their own";

    // The other start, answered while the save ran, with why.
    EXPECT_TRUE(seen.answered) << "the other start got no answer during the save";
    EXPECT_EQ(seen.code, 3);
    EXPECT_TRUE(seen.said.contains("The running instance cannot open " + file.toUtf8() +
                                   ": a session is being opened, saved or closed"))
        << seen.said.toStdString();

    // The dialog over the window, naming the song, its bar moving on.
    varnel::test::saveScreenshot(seen.begun.frame, shotName("saving"));
    varnel::test::saveScreenshot(seen.written.frame, shotName("saving-written"));
    EXPECT_TRUE(seen.begun.shown) << "no progress dialog while the song was saved";
    EXPECT_EQ(seen.begun.text.toStdString(), "Saving Large.vns");
    if (!seen.begun.panel.isEmpty()) {
        const QPointF inPanel(seen.begun.panel.center().x(), seen.begun.panel.bottom() - 4.0);
        const PixelProbe probe(seen.begun.frame);
        EXPECT_TRUE(probe.near(inPanel, kPanelRaised)) << probe.describe(inPanel).toStdString();
    }
    ASSERT_GE(seen.begun.fill, 0.0) << "no progress bar while the song was saved";
    ASSERT_TRUE(seen.written.shown) << "the dialog went before the save was over";
    ASSERT_GE(seen.written.fill, seen.begun.fill + 6.0) << "the bar did not move on";
    const QPointF between(seen.begun.bar.left() + (seen.begun.fill + seen.written.fill) / 2.0,
                          seen.begun.bar.center().y());
    const PixelProbe begun(seen.begun.frame);
    const PixelProbe written(seen.written.frame);
    EXPECT_FALSE(begun.near(between, kAccent)) << begun.describe(between).toStdString();
    EXPECT_TRUE(written.near(between, kAccent)) << written.describe(between).toStdString();

    // Saved whole; the dialog is gone.
    EXPECT_TRUE(readFile(file) == expected) << "the file holds " << readFile(file).size() << " bytes, not the "
                                            << expected.size() << " the writer writes";
    EXPECT_TRUE(varnel::test::workFilesBeside(file).isEmpty());
    QQuickItem* dialog = item(QStringLiteral("sessionProgress"));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return !dialog->isVisible(); }));
}

// Ctrl+Q while the song is saved asks nothing and leaves the window open
// under the progress dialog; the save ends whole, and then the window
// closes, which ends the program.
TEST_F(LargeSong, CtrlQDuringASaveEndsTheSaveWholeThenClosesTheWindow)
{
    openSongToSave();
    ASSERT_FALSE(HasFatalFailure());
    const QByteArray expected = document();
    ASSERT_FALSE(expected.isEmpty());
    DiskHolds disk(program->client->writableLocations());
    using Point = DiskHolds::Point;
    bool sent = false;
    bool openThen = false;
    QStringList boxes;
    saveByKeys([&] {
        closeAnyBox(&boxes);
        if (disk.holding(Point::Written))
            disk.letGo(Point::Written);
        if (!disk.holding(Point::Opened))
            return;
        if (!sent) {
            sent = true;
            fence->send({"key", "--clearmodifiers", "ctrl+q"});
        } else if (fence->passed()) {
            openThen = program->gui->isVisible();
            disk.letGo(Point::Opened);
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sent) << "the save's bytes never began to go to the disk on a thread of their own";
    EXPECT_TRUE(openThen) << "the window closed under the save";
    EXPECT_TRUE(readFile(file) == expected) << "the file holds " << readFile(file).size() << " bytes, not the "
                                            << expected.size() << " the writer writes";
    EXPECT_TRUE(varnel::test::workFilesBeside(file).isEmpty());
    EXPECT_TRUE(varnel::test::processEventsUntil([&] {
        closeAnyBox(&boxes);
        return !program->gui->isVisible();
    })) << "the window stayed open after the save";
    EXPECT_TRUE(boxes.isEmpty()) << "asked: " << boxes.join(' ').toStdString();
}

// A quit signal (SIGTERM, as a logout sends it) while the song's bytes go to
// the disk: the save stops, the file stays as it was and no work file is
// left, nothing is asked, and the program's loop ends. The signal's object
// is connected to the session, where the program's start connects it
// through the application object.
TEST_F(LargeSong, AQuitSignalDuringASaveStopsItLeavingTheFileAsItWas)
{
    openSongToSave();
    ASSERT_FALSE(HasFatalFailure());
    QuitOnSignal::catchSignals();
    auto quitOnSignal = std::make_unique<QuitOnSignal>();
    bool quitRead = false;
    QObject::connect(quitOnSignal.get(), &QuitOnSignal::quitting, [&] {
        quitRead = true;
        session()->stopOpening();
    });
    DiskHolds disk(program->client->writableLocations());
    using Point = DiskHolds::Point;
    bool signalled = false;
    QStringList boxes;
    saveByKeys([&] {
        closeAnyBox(&boxes);
        if (!disk.holding(Point::Opened))
            return;
        if (!signalled) {
            signalled = true;
            ::kill(::getpid(), SIGTERM);
        } else if (quitRead) {
            disk.letGo(Point::Opened);
        }
    });
    // The program's loop, run now, ends at once: the quit was asked.
    int quitAsked = 0;
    if (signalled) {
        QEventLoop loop;
        QTimer::singleShot(guitest::kSeenWithinMs, &loop, [&] { loop.exit(1); });
        quitAsked = loop.exec();
    }
    quitOnSignal.reset();
    // The test's process goes on: the application's loop, run once, forgets
    // the quit.
    if (signalled) {
        QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
        QCoreApplication::exec();
    }

    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(signalled) << "the save's bytes never began to go to the disk on a thread of their own";
    EXPECT_TRUE(quitRead);
    EXPECT_EQ(quitAsked, -1) << "the signal asked the program to quit";
    EXPECT_TRUE(readFile(file) == saved) << "the file holds " << readFile(file).size() << " bytes, not the "
                                         << saved.size() << " it held";
    EXPECT_TRUE(varnel::test::workFilesBeside(file).isEmpty()) << "a work file was left";
    EXPECT_TRUE(boxes.isEmpty()) << "asked: " << boxes.join(' ').toStdString();
}

/// Each piece of a closing song's clips (on the GUI thread) lets the event
/// loop run: the first until `first` says the test has looked; a later one,
/// until `done` says the test has seen all it waits for, unless the
/// progress has been published since the first look (it moves on only
/// between the pieces, at most every kPublishEveryMs): the next piece's
/// publication then shows the bar moved on, however fast the machine
/// closes the song.
class LooksBetweenThePieces
{
public:
    LooksBetweenThePieces(std::function<bool()> first, std::function<bool()> done)
        : m_first(std::move(first)), m_done(std::move(done))
    {
        s_self = this;
        SongArrangerController::Pause::set(&LooksBetweenThePieces::hook);
    }
    ~LooksBetweenThePieces()
    {
        SongArrangerController::Pause::set(nullptr);
        s_self = nullptr;
    }
    LooksBetweenThePieces(const LooksBetweenThePieces&) = delete;
    LooksBetweenThePieces& operator=(const LooksBetweenThePieces&) = delete;
    int pieces() const { return m_pieces; }

private:
    static void hook(SongArrangerController::PausePoint point, const void*)
    {
        LooksBetweenThePieces* self = s_self;
        if (!self || point != SongArrangerController::PausePoint::ClipsTakenDown || self->m_done())
            return;
        ++self->m_pieces;
        if (!self->m_sinceFirst.isValid()) {
            varnel::test::processEventsUntil(self->m_first);
            self->m_sinceFirst.start();
            return;
        }
        // The events run while a publication comes due (the next piece
        // publishes); a wait of the product's interval, not a bound.
        while (!self->m_done() && self->m_sinceFirst.elapsed() <= SessionController::kPublishEveryMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            QThread::msleep(1);
        }
    }

    static inline LooksBetweenThePieces* s_self = nullptr;
    std::function<bool()> m_first;
    std::function<bool()> m_done;
    QElapsedTimer m_sinceFirst;
    int m_pieces = 0;
};

// New (Ctrl+N) over the large song: the progress dialog shows over the
// window while its clips go, naming the song, and its bar moves on; once
// the close is over the dialog is gone and the song's boxes with it.
TEST_F(LargeSong, NewOverTheSongShowsTheCloseAndItsBarMoving)
{
    // Clips for a few pieces of the close.
    startWithTheSongOpen(kCloseCopies);
    ASSERT_FALSE(HasFatalFailure());
    auto* scene = program->view()->rootObject()->findChild<SongArrangerSceneModel*>(QStringLiteral("arrangerModel"));
    ASSERT_TRUE(scene);
    ASSERT_EQ(scene->clipIds().size(), clips);
    struct
    {
        bool first = false;
        bool dialog = false;
        QString text;
        QImage before;
        QImage after;
        double fillBefore = -1.0;
        double fillAfter = -1.0;
        QRectF bar;
    } seen;
    const auto looked = [&] {
        if (seen.fillAfter >= 0.0)
            return true;
        const Dialog now = dialogNow(false);
        if (!now.shown || now.bar.isEmpty() || now.fill < 0.0)
            return false;
        if (!seen.first) {
            seen.first = true;
            seen.dialog = true;
            seen.text = now.text;
            seen.fillBefore = now.fill;
            seen.bar = now.bar;
            seen.before = program->view()->grabFramebuffer();
            return false;
        }
        if (now.fill < seen.fillBefore + 6.0)
            return false;
        seen.fillAfter = now.fill;
        seen.after = program->view()->grabFramebuffer();
        return true;
    };
    LooksBetweenThePieces looks([&] { return looked() || seen.first; }, looked);
    guitest::typeKeys("ctrl+n");
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return scene->clipIds().isEmpty() && !session()->isClosingSession() && !session()->busy(); }))
        << scene->clipIds().size() << " boxes of " << clips << " left";
    EXPECT_TRUE(session()->sessionFileName().isEmpty());
    ASSERT_TRUE(seen.dialog) << "no progress dialog while the clips went, in " << looks.pieces() << " pieces";
    EXPECT_EQ(seen.text.toStdString(), "Closing Large.vns");
    varnel::test::saveScreenshot(seen.before, shotName("closing"));
    ASSERT_GE(seen.fillAfter, seen.fillBefore + 6.0) << "the bar did not move on";
    varnel::test::saveScreenshot(seen.after, shotName("closing-later"));
    const QPointF between(seen.bar.left() + (seen.fillBefore + seen.fillAfter) / 2.0, seen.bar.center().y());
    const PixelProbe before(seen.before);
    const PixelProbe after(seen.after);
    EXPECT_FALSE(before.near(between, kAccent)) << before.describe(between).toStdString();
    EXPECT_TRUE(after.near(between, kAccent)) << after.describe(between).toStdString();
    QQuickItem* dialog = item(QStringLiteral("sessionProgress"));
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(dialog->isVisible());
}

// File > Open of the song over itself: one progress dialog from the close's
// start to the open's end, the close first ("Closing Large.vns"), then the
// read of the file, its bar never going back and moving on from the one to
// the other.
TEST_F(LargeSong, FileOpenOverTheSongShowsOneDialogFromTheCloseToTheOpen)
{
    startWithTheSongOpen(kCloseCopies);
    ASSERT_FALSE(HasFatalFailure());
    Dialog closing;
    Dialog reading;
    QRectF bar;
    LooksBetweenThePieces looks(
        [&] {
            if (!closing.frame.isNull())
                return true;
            closing = dialogNow();
            bar = closing.bar;
            return true;
        },
        [&] { return !closing.frame.isNull(); });
    varnel::test::PointHold<StateDeSerializerPausePoint> readHold(StateDeSerializerPausePoint::ReadStarted);
    openByKeys([&] {
        if (!readHold.holding())
            return;
        // The read of the file: looked at once the bar shows past the close.
        const Dialog now = dialogNow();
        if (reading.frame.isNull() && now.fill >= closing.fill + 6.0) {
            reading = now;
            readHold.release();
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(guitest::sessionOpens(*program, file));
    ASSERT_FALSE(closing.frame.isNull()) << "the song's clips never went";
    varnel::test::saveScreenshot(closing.frame, shotName("closing-before-open"));
    EXPECT_TRUE(closing.shown) << "no progress dialog while the song closed";
    EXPECT_EQ(closing.text.toStdString(), "Closing Large.vns");
    ASSERT_FALSE(reading.frame.isNull()) << "the bar never moved on past the close while the file was read";
    varnel::test::saveScreenshot(reading.frame, shotName("reading-after-close"));
    EXPECT_TRUE(reading.shown) << "no progress dialog while the file was read";
    EXPECT_EQ(reading.text.toStdString(), "Opening Large.vns: reading the file");
    const QPointF between(bar.left() + (closing.fill + reading.fill) / 2.0, bar.center().y());
    const PixelProbe before(closing.frame);
    const PixelProbe after(reading.frame);
    EXPECT_FALSE(before.near(between, kAccent)) << before.describe(between).toStdString();
    EXPECT_TRUE(after.near(between, kAccent)) << after.describe(between).toStdString();
    EXPECT_EQ(program->client->arrangerController()->clips().size(), size_t(clips + 1))
        << "the song's clips and the preview clip";
}

/// While an open makes the arranger's boxes (on the GUI thread), the first
/// box lets the event loop run until `first` says the test has looked; the
/// box halfway through `boxes`, until the progress is due to be published
/// again (the next box publishes it, as far as the boxes made); the one
/// after it, until `second` says the test has looked again. However fast
/// the machine makes the boxes, the test sees the bar as the first is made
/// and once half of them are.
class LooksAmidTheBoxes
{
public:
    LooksAmidTheBoxes(int boxes, std::function<bool()> first, std::function<bool()> second)
        : m_boxes(boxes), m_first(std::move(first)), m_second(std::move(second))
    {
    }
    int made() const { return m_made; }

private:
    void atBox()
    {
        const int made = ++m_made;
        if (made == 1) {
            varnel::test::processEventsUntil(m_first);
            m_sinceFirst.start();
        } else if (made == m_boxes / 2) {
            // A wait of the product's intervals, not a bound: the events and
            // the publication are due at the next box.
            const qint64 due = std::max(SessionController::kPublishEveryMs, SessionController::kMostWorkMs);
            while (m_sinceFirst.elapsed() <= due) {
                QCoreApplication::processEvents(QEventLoop::AllEvents);
                QThread::msleep(1);
            }
        } else if (made == m_boxes / 2 + 1) {
            varnel::test::processEventsUntil(m_second);
        }
    }

    const int m_boxes;
    std::function<bool()> m_first;
    std::function<bool()> m_second;
    QElapsedTimer m_sinceFirst;
    int m_made = 0;
    AtEveryBox m_hook{[this] { atBox(); }};
};

/// The seconds "M:SS" shows; -1 for another text.
int secondsShown(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char(':'));
    bool minutes = false;
    bool seconds = false;
    const int m = parts.size() == 2 ? parts[0].toInt(&minutes) : 0;
    const int sec = parts.size() == 2 ? parts[1].toInt(&seconds) : 0;
    return minutes && seconds ? m * 60 + sec : -1;
}

// File > Open of the song over itself from the Play page: the dialog's title
// says the song closes while it does, and its time counts on from there into
// the open (one operation, one dialog); while the open makes the
// arranger's boxes the bar moves on, as far as they are made.
TEST_F(LargeSong, FromThePlayPageTheDialogNamesTheCloseCountsOnAndItsBarMovesWhileTheBoxesAreMade)
{
    startWithTheSongOpen(kCloseCopies);
    ASSERT_FALSE(HasFatalFailure());
    show("Play");
    ASSERT_FALSE(HasFatalFailure());
    struct Look
    {
        QString title;
        int seconds = -1;
        Dialog dialog;
    };
    const auto look = [&] {
        Look seen;
        QQuickItem* panel = program->item(QStringLiteral("sessionProgressPanel"), 0);
        QQuickItem* time = program->item(QStringLiteral("sessionProgressTime"), 0);
        seen.title = panel ? panel->property("title").toString() : QString();
        seen.seconds = time ? secondsShown(time->property("text").toString()) : -1;
        seen.dialog = dialogNow();
        return seen;
    };
    // The close is looked at once its dialog has counted two seconds.
    Look closing;
    LooksBetweenThePieces pieces(
        [&] {
            if (closing.seconds >= 2)
                return true;
            closing = look();
            return closing.seconds >= 2;
        },
        [&] { return closing.seconds >= 2; });
    Look firstBoxes;
    Look laterBoxes;
    LooksAmidTheBoxes boxes(
        clips,
        [&] {
            firstBoxes = look();
            return true;
        },
        [&] {
            laterBoxes = look();
            return true;
        });
    openByKeys([] {});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(guitest::sessionOpens(*program, file));

    ASSERT_GE(closing.seconds, 2) << "the close was never looked at, in " << pieces.pieces() << " pieces";
    varnel::test::saveScreenshot(closing.dialog.frame, shotName("play-closing"));
    EXPECT_TRUE(closing.dialog.shown);
    EXPECT_EQ(closing.title.toStdString(), "Closing a song");
    EXPECT_EQ(closing.dialog.text.toStdString(), "Closing Large.vns");

    ASSERT_GE(boxes.made(), clips / 2 + 1) << "boxes made while the test looked";
    varnel::test::saveScreenshot(firstBoxes.dialog.frame, shotName("play-boxes"));
    varnel::test::saveScreenshot(laterBoxes.dialog.frame, shotName("play-boxes-later"));
    EXPECT_EQ(firstBoxes.title.toStdString(), "Opening a song");
    EXPECT_GE(firstBoxes.seconds, closing.seconds) << "the time started again as the open followed the close";
    ASSERT_TRUE(firstBoxes.dialog.shown && laterBoxes.dialog.shown) << "no dialog while the boxes were made";
    ASSERT_GE(laterBoxes.dialog.fill, firstBoxes.dialog.fill + 6.0)
        << "the bar did not move on while half of the " << clips << " boxes were made";
    const QRectF bar = firstBoxes.dialog.bar;
    const QPointF between(bar.left() + (firstBoxes.dialog.fill + laterBoxes.dialog.fill) / 2.0, bar.center().y());
    const PixelProbe before(firstBoxes.dialog.frame);
    const PixelProbe after(laterBoxes.dialog.frame);
    EXPECT_FALSE(before.near(between, kAccent)) << before.describe(between).toStdString();
    EXPECT_TRUE(after.near(between, kAccent)) << after.describe(between).toStdString();
}

// New (Ctrl+N) over the large song while the window's thread gets no turn
// for seconds, as on a busy machine: the dialog's clock then shows the time
// since it showed, not the ticks its timer was given; and its title names
// the close whenever the steps' flags change under it, also once the
// close's own flag went off and the dialog has not yet gone.
TEST_F(LargeSong, NewOverTheSongKeepsTheClosesTitleToTheEndAndItsClockKeepsTheTime)
{
    constexpr int kHeldSeconds = 4;
    startWithTheSongOpen(kCloseCopies);
    ASSERT_FALSE(HasFatalFailure());
    QQuickItem* panel = item(QStringLiteral("sessionProgressPanel"));
    QQuickItem* time = item(QStringLiteral("sessionProgressTime"));
    ASSERT_TRUE(panel && time);
    const auto clock = [&] { return time->property("text").toString(); };
    QStringList titles;
    const auto title = [&] {
        if (panel->isVisible())
            titles << panel->property("title").toString();
    };
    SessionController* controller = session();
    QObject watch;
    QObject::connect(controller, &SessionController::isClosingSessionChanged, &watch, title);
    QObject::connect(controller, &SessionController::isLoadingSessionChanged, &watch, title);
    QObject::connect(controller, &SessionController::busyChanged, &watch, title);
    QObject::connect(controller, &SessionController::showProgressDialogChanged, &watch, title);
    QObject::connect(controller, &SessionController::progressStatusChanged, &watch, title);

    struct Hold
    {
        bool done = false;
        QString before;
        QString after;
    };
    static Hold* held = nullptr;
    static std::function<QString()> shown;
    Hold hold;
    held = &hold;
    shown = clock;
    // At the first piece of the close: the clock as it shows, then the
    // thread held, then the clock's next change.
    SongArrangerController::Pause::set([](SongArrangerController::PausePoint point, const void*) {
        if (point != SongArrangerController::PausePoint::ClipsTakenDown || !held || std::exchange(held->done, true))
            return;
        varnel::test::processEventsUntil([] { return secondsShown(shown()) >= 0; });
        held->before = shown();
        QThread::sleep(kHeldSeconds);
        varnel::test::processEventsUntil([] { return shown() != held->before; });
        held->after = shown();
    });
    const auto unhook = qScopeGuard([] {
        SongArrangerController::Pause::set(nullptr);
        held = nullptr;
        shown = nullptr;
    });
    guitest::typeKeys("ctrl+n");
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !session()->isClosingSession() && !session()->busy() && !panel->isVisible(); }));
    ASSERT_TRUE(hold.done) << "the close took no piece";
    ASSERT_GE(secondsShown(hold.before), 0) << hold.before.toStdString();
    EXPECT_GE(secondsShown(hold.after), secondsShown(hold.before) + kHeldSeconds)
        << "after " << kHeldSeconds << " s held the clock went from " << hold.before.toStdString() << " to "
        << hold.after.toStdString();
    ASSERT_FALSE(titles.isEmpty());
    const QString closingTitle = QStringLiteral("Closing a song");
    EXPECT_EQ(titles.count(closingTitle), titles.size()) << titles.join(QStringLiteral(", ")).toStdString();
}

/// The program started as its own process with `file` named on its command
/// line, as a file manager starts it, in the user environment `user`; the
/// test's output gathered in `output`. Once the song stands open.
void startWithTheSong(QProcess& started, const apptest::UserEnvironment& user, const QString& file,
                      QByteArray& output)
{
    started.setProcessEnvironment(user.environment(QStringLiteral("xcb")));
    started.setProcessChannelMode(QProcess::MergedChannels);
    started.start(QStringLiteral(VARNEL_PROGRAM), {file});
    ASSERT_TRUE(started.waitForStarted(guitest::kSeenWithinMs));
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] {
            output += started.readAll();
            return output.contains("Session opened: " + file.toUtf8());
        },
        4 * guitest::kSeenWithinMs))
        << output.toStdString();
}

/// Waits for `started` to end; kills it when it does not. Whether it ended.
bool ends(QProcess& started, QByteArray& output)
{
    const bool ended = varnel::test::processEventsUntil(
        [&] { return started.state() == QProcess::NotRunning; }, 2 * guitest::kSeenWithinMs);
    output += started.readAll();
    if (!ended) {
        started.kill();
        started.waitForFinished();
    }
    return ended;
}

// A termination signal with the large song open, at rest or while Ctrl+N
// closes it, and Ctrl+Q while it closes, end the program: a close under way
// stops at its next step, and the program writes what it writes at its end
// and says so.
TEST_F(LargeSong, ATerminationSignalOrCtrlQWithTheSongOpenOrClosingEndsTheProgram)
{
    writeSong(kCommandLineCopies);
    ASSERT_FALSE(HasFatalFailure());
    const struct
    {
        bool closing;
        bool ctrlQ;
    } cases[] = {{false, false}, {true, false}, {true, true}};
    for (const auto& c : cases) {
        const bool closing = c.closing;
        SCOPED_TRACE(std::string(c.ctrlQ ? "Ctrl+Q" : "a termination signal") +
                     (closing ? " while the song closes" : " at rest"));
        const apptest::UserEnvironment user;
        QProcess started;
        QByteArray output;
        startWithTheSong(started, user, file, output);
        ASSERT_FALSE(HasFatalFailure());
        const auto goOn = qScopeGuard([&] { varnel::test::signalProcess(started.processId(), SIGCONT); });
        const QStringList window = {"search", "--sync", "--all", "--onlyvisible", "--pid",
                                    QString::number(started.processId()), "--name", "."};
        if (closing) {
            guitest::xdotool(window + QStringList{"windowfocus", "--sync", "key", "--clearmodifiers", "ctrl+n"});
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(varnel::test::processEventsUntil([&] {
                output += started.readAll();
                return output.contains("Session closing: " + file.toUtf8());
            })) << output.toStdString();
            // Held from here until the signal is sent: however fast this
            // machine closes the song, the signal is there before the close
            // can take another step.
            ASSERT_TRUE(varnel::test::signalProcess(started.processId(), SIGSTOP));
        }
        if (c.ctrlQ) {
            // The X server keeps the key for the window while the program is
            // held.
            guitest::xdotool(window + QStringList{"windowfocus", "--sync", "key", "--clearmodifiers", "ctrl+q"});
            ASSERT_FALSE(HasFatalFailure());
        } else {
            ASSERT_TRUE(varnel::test::signalProcess(started.processId(), SIGTERM));
        }
        varnel::test::signalProcess(started.processId(), SIGCONT);
        ASSERT_TRUE(ends(started, output)) << "the program did not end:\n" << output.toStdString();
        EXPECT_EQ(started.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(started.exitCode(), 0);
        EXPECT_EQ(output.contains("Session: the close under way stops, as the program quits"), closing)
            << output.toStdString();
        EXPECT_TRUE(output.contains("Application quit properly")) << output.toStdString();
        EXPECT_TRUE(QFileInfo(user.settingsFile()).isFile()) << "the settings were not written";
    }
}

} // namespace largesongxvfbtest
