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
// The probed frames are kept as screenshots.

#include "../app/SongStates.h"
#include "../app/UserEnvironment.h"
#include "StartPastHome.h"

#include "gui/scenes/SongArrangerSceneModel.h"

#include "Session/SessionController.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateMap.h"
#include "TestSupport/PointHold.h"
#include "TestSupport/TestShotName.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGraphicsScene>
#include <QPointer>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTimer>
#include <QUuid>
#include <QWidget>

#include <algorithm>
#include <functional>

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

/// Once armed, the first box the arranger's scene makes lets the event loop
/// run until the program sees the pointer move: however fast the machine
/// makes the boxes, the pointer moves over the window while they are made.
class MovesAmidTheBoxes
{
public:
    explicit MovesAmidTheBoxes(const ProgramInput& input) : m_input(input)
    {
        s_self = this;
        qel::PauseHook<ArrangerScenePoint>::set(&MovesAmidTheBoxes::hook);
    }
    ~MovesAmidTheBoxes()
    {
        qel::PauseHook<ArrangerScenePoint>::set(nullptr);
        s_self = nullptr;
    }
    MovesAmidTheBoxes(const MovesAmidTheBoxes&) = delete;
    MovesAmidTheBoxes& operator=(const MovesAmidTheBoxes&) = delete;
    /// From now on: the pointer moves.
    void arm() { m_armed = true; }
    /// The moves the program saw while a box was being made.
    int seen() const { return m_seen; }

private:
    static void hook(ArrangerScenePoint, const void*)
    {
        MovesAmidTheBoxes* self = s_self;
        if (!self || !self->m_armed || self->m_waited)
            return;
        self->m_waited = true;
        const int before = self->m_input.moves;
        varnel::test::processEventsUntil([self, before] { return self->m_input.moves > before; });
        self->m_seen = self->m_input.moves - before;
    }

    static inline MovesAmidTheBoxes* s_self = nullptr;
    const ProgramInput& m_input;
    bool m_armed = false;
    bool m_waited = false;
    int m_seen = 0;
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
    /// The centre of `item` on the screen.
    QPoint onScreen(const QQuickItem* item) const
    {
        return program->view()->mapToGlobal(item->mapToScene({item->width() / 2, item->height() / 2}).toPoint());
    }

    QString file;
    int clips = 0;
    std::unique_ptr<InputFence> fence;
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
    varnel::test::PointHold<StateMapPausePoint> sortHold(StateMapPausePoint::SortingAside);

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
                QQuickItem* panel = program->item(QStringLiteral("sessionProgressPanel"), 0);
                QQuickItem* text = program->item(QStringLiteral("sessionProgressText"), 0);
                seen.dialog = panel && panel->isVisible();
                seen.text = text ? text->property("text").toString() : QString();
                seen.frame = program->view()->grabFramebuffer();
                if (panel)
                    seen.panel = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
                seen.keys = input.keyPresses;
                seen.releases = input.buttonReleases;
                fence->send({"key", "--clearmodifiers", "Up", "ctrl+s", "mousemove", QString::number(editAt.x()),
                             QString::number(editAt.y()), "click", "1"});
            } else if (fence->passed()) {
                seen.inputSeen = input.keyPresses > seen.keys && input.buttonReleases > seen.releases;
                seen.volume = fader->property("value").toDouble();
                readHold.release();
            }
            return;
        }
        if (sortHold.holding()) {
            // The bar as the states are sorted, and again once it moved on.
            QQuickItem* bar = program->item(QStringLiteral("sessionProgressBar"), 0);
            QQuickItem* fill = program->item(QStringLiteral("sessionProgressFill"), 0);
            const double width = fill ? fill->width() : -1.0;
            if (!seen.sorted) {
                seen.sorted = true;
                seen.fillBefore = width;
                seen.before = program->view()->grabFramebuffer();
                if (bar)
                    seen.bar = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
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
            } else if (!fill || (width >= seen.fillBefore + 6.0 && input.moves > seen.movesBefore)) {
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
    ASSERT_EQ(::kill(pid_t(started.processId()), SIGSTOP), 0);
    const auto goOn = qScopeGuard([&] { ::kill(pid_t(started.processId()), SIGCONT); });
    // Its window: of its process and named (xdotool takes either alone).
    const QStringList window = {"search", "--sync", "--all", "--onlyvisible", "--pid",
                                QString::number(started.processId()), "--name", "."};
    guitest::xdotool(window);
    ASSERT_FALSE(HasFatalFailure());
    guitest::xdotool(window + QStringList{"windowfocus", "--sync", "key", "--clearmodifiers", "ctrl+q"});
    ASSERT_FALSE(HasFatalFailure());
    ::kill(pid_t(started.processId()), SIGCONT);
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

} // namespace largesongxvfbtest
