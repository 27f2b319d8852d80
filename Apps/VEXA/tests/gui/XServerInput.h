#pragma once
// Input as a user gives it to the main window on a real X server (Xvfb):
// keys typed by xdotool into the focused window, and the mouse through the
// window system's own path (QTest's window events: the application finds
// the widget under the pointer, the view hands the event to its scene), at
// positions computed from the items' geometry, never at fixed pixels.
// Frames are grabbed from the view and probed where the items lie.
//
// Nothing here waits for a while. A step given through the X server (keys,
// text, pointer moves, presses, the wheel) returns once the program has
// received it (ProgramInput counts what reaches its windows); a modal box
// or file dialog is answered once it shows and has the keyboard, a file
// dialog until it has closed; a frame is probed until it shows what is
// expected. Deadlines only bound failures: kSeenWithinMs here, and at least
// half a minute for every wait of a program on an X server (EventWait.h).
//
// GUI thread only; the tests run on a fresh Xvfb (varnel_add_test XVFB).

#include "gui/VEXADeclarativeView.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QDrag>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPair>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QScreen>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace guitest {

/// How long a step given through the X server may take to reach the
/// program before it counts as lost: only a failure waits this long.
constexpr int kSeenWithinMs = 30000;

/// Whether this run can give real input (for an ASSERT in SetUp).
inline ::testing::AssertionResult onAnXServer()
{
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        return ::testing::AssertionFailure() << "run on an X server (ctest does)";
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return ::testing::AssertionFailure() << "xdotool is missing (scripts/dev.sh)";
    return ::testing::AssertionSuccess();
}

/// What the program has received from the window system, counted where it
/// reaches one of the program's windows (an application-wide event filter,
/// made on first use). A step given through the X server waits until the
/// program has seen it rather than for a while: xdotool returns once the
/// server has the event, the program reads it whenever its loop next runs.
class ProgramInput : public QObject
{
public:
    static ProgramInput& watch()
    {
        static ProgramInput* const input = [] {
            auto* made = new ProgramInput(QCoreApplication::instance());
            QCoreApplication::instance()->installEventFilter(made);
            return made;
        }();
        return *input;
    }

    /// Presses of keys other than modifiers (one per key a user types).
    int keyPresses = 0;
    int buttonPresses = 0;
    int buttonReleases = 0;
    int moves = 0;
    int wheelTurns = 0;
    /// Where the last pointer event put the pointer, in screen pixels.
    QPoint pointer{-1, -1};
    /// Pointer events so far, and where the latest of them were.
    int pointerEvents = 0;

    /// Whether a pointer event since the `since`-th put the pointer at
    /// `at` (the program may have moved it on already, as a relative drag
    /// puts it back).
    bool sawPointerAt(const QPoint& at, int since) const
    {
        for (int i = std::max(since, pointerEvents - kTrail); i < pointerEvents; ++i)
            if (m_trail[size_t(i % kTrail)] == at)
                return true;
        return false;
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        // The window system's own events reach a window first; what the
        // program forwards from there is no second input.
        if (!event->spontaneous() || !receiver->isWindowType())
            return false;
        switch (event->type()) {
        case QEvent::ShortcutOverride: {
            // Every key pressed on the server reaches its window as this
            // first (the press itself does not where a shortcut takes it).
            const auto* key = static_cast<const QKeyEvent*>(event);
            if (!key->isAutoRepeat() && !isModifier(key->key()))
                ++keyPresses;
            break;
        }
        case QEvent::MouseButtonPress:
            ++buttonPresses;
            follow(static_cast<const QMouseEvent*>(event)->globalPos());
            break;
        case QEvent::MouseButtonRelease:
            ++buttonReleases;
            follow(static_cast<const QMouseEvent*>(event)->globalPos());
            break;
        case QEvent::MouseMove:
            ++moves;
            follow(static_cast<const QMouseEvent*>(event)->globalPos());
            break;
        case QEvent::Wheel:
            ++wheelTurns;
            break;
        default:
            break;
        }
        return false;
    }

private:
    static constexpr int kTrail = 64;

    using QObject::QObject;
    void follow(const QPoint& at)
    {
        pointer = at;
        m_trail[size_t(pointerEvents % kTrail)] = at;
        ++pointerEvents;
    }
    static bool isModifier(int key)
    {
        switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
            return true;
        default:
            return false;
        }
    }

    std::array<QPoint, kTrail> m_trail;
};

/// Runs xdotool while the event loop keeps running. The deadline only
/// bounds a failure: under a sanitizer on a busy machine one pass of the
/// program's event loop (a frame of its scene) takes seconds, and the end
/// of a run that took a second is seen only at the next pass. Spawned
/// rather than forked: after a fork of the whole program each page it
/// writes next is copied, which doubled a long journey's processor time.
inline void xdotool(const QStringList& arguments)
{
    std::vector<QByteArray> words{QByteArrayLiteral("xdotool")};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    static const QByteArray tool = QStandardPaths::findExecutable(QStringLiteral("xdotool")).toLocal8Bit();
    ASSERT_FALSE(tool.isEmpty()) << "xdotool is missing (scripts/dev.sh)";
    int errors[2];
    ASSERT_EQ(::pipe2(errors, O_CLOEXEC | O_NONBLOCK), 0) << std::strerror(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, tool.constData(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errors[1]);
    if (failed) {
        ::close(errors[0]);
        FAIL() << "xdotool did not start: " << std::strerror(failed);
    }
    int status = 0;
    const bool ended = varnel::test::processEventsUntil(
        [&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 2 * kSeenWithinMs);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, size_t(n));
    ::close(errors[0]);
    ASSERT_TRUE(ended) << "xdotool " << arguments.join(' ').toStdString() << " did not end";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
}

/// Key names as xdotool knows them ("ctrl+z", "Return"; several apart by
/// spaces), typed into the focused window; returns once the program has
/// received every one of them.
inline void typeKeys(const char* keys)
{
    const QStringList strokes = QString::fromLatin1(keys).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    ProgramInput& input = ProgramInput::watch();
    const int expected = input.keyPresses + strokes.size();
    xdotool(QStringList{"key", "--clearmodifiers"} + strokes);
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return input.keyPresses >= expected; }, kSeenWithinMs))
        << "the program never received " << keys;
}

/// Characters, one key press each; returns once the program has received
/// every one of them.
inline void typeText(const char* text)
{
    ProgramInput& input = ProgramInput::watch();
    const int expected = input.keyPresses + QString::fromUtf8(text).toUcs4().size();
    xdotool({"type", "--clearmodifiers", "--delay", "20", QString::fromUtf8(text)});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return input.keyPresses >= expected; }, kSeenWithinMs))
        << "the program never received all of \"" << text << "\"";
}

/// Once the program has caught up with the pointer: it has seen it where
/// the server has it (after the program's own moves of it too).
inline ::testing::AssertionResult pointerSettled()
{
    ProgramInput& input = ProgramInput::watch();
    if (varnel::test::processEventsUntil([&] { return QCursor::pos() == input.pointer; }, kSeenWithinMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the pointer is at " << QCursor::pos().x() << "," << QCursor::pos().y()
                                         << ", the program saw it last at " << input.pointer.x() << ","
                                         << input.pointer.y();
}

/// The pointer put on `global` (screen pixels), once the program has seen
/// it there.
inline void movePointer(const QPoint& global)
{
    // The server sends nothing for a pointer that is there already.
    if (QCursor::pos() == global)
        return;
    ProgramInput& input = ProgramInput::watch();
    const int since = input.pointerEvents;
    xdotool({"mousemove", QString::number(global.x()), QString::number(global.y())});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return input.sawPointerAt(global, since); }, kSeenWithinMs))
        << "the program never saw the pointer at " << global.x() << "," << global.y();
}

/// The pointer moved by (dx, dy) from where it rests, once the program has
/// seen it there.
inline void movePointerBy(int dx, int dy)
{
    if (dx == 0 && dy == 0)
        return;
    ASSERT_TRUE(pointerSettled());
    ProgramInput& input = ProgramInput::watch();
    // The server stops the pointer at the screen's edge, as a hand's mouse
    // stops there: a drag past it ends on the edge.
    const QRect screen = QGuiApplication::primaryScreen()->virtualGeometry();
    const QPoint wanted = input.pointer + QPoint(dx, dy);
    const QPoint to(std::clamp(wanted.x(), screen.left(), screen.right()),
                    std::clamp(wanted.y(), screen.top(), screen.bottom()));
    if (to == input.pointer)
        return;
    const int since = input.pointerEvents;
    xdotool({"mousemove_relative", "--", QString::number(dx), QString::number(dy)});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return input.sawPointerAt(to, since); }, kSeenWithinMs))
        << "the program never saw the pointer moved by " << dx << "," << dy << " to " << to.x() << "," << to.y()
        << " (last seen at " << input.pointer.x() << "," << input.pointer.y() << ")";
}

/// The left button pressed (released) where the pointer is, once the
/// program has seen it.
inline void pressButton()
{
    ProgramInput& input = ProgramInput::watch();
    const int expected = input.buttonPresses + 1;
    xdotool({"mousedown", "1"});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return input.buttonPresses >= expected; }, kSeenWithinMs))
        << "the program never saw the press";
}
inline void releaseButton()
{
    ProgramInput& input = ProgramInput::watch();
    const int expected = input.buttonReleases + 1;
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return input.buttonReleases >= expected; }, kSeenWithinMs))
        << "the program never saw the release";
}

/// One notch of the wheel where the pointer is, up (away from the user) or
/// down, once the program has seen it.
inline void turnWheel(bool up)
{
    ProgramInput& input = ProgramInput::watch();
    const int expected = input.wheelTurns + 1;
    xdotool({"click", up ? "4" : "5"});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return input.wheelTurns >= expected; }, kSeenWithinMs))
        << "the program never saw the wheel turn";
}

/// Shows the window and gives it the keyboard, as a click would.
inline void showAndFocus(QWidget* window)
{
    window->show();
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [window] { return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed(); },
        kSeenWithinMs));
    xdotool({"windowfocus", "--sync", QString::number(window->winId())});
    ASSERT_TRUE(varnel::test::processEventsUntil([window] { return QApplication::activeWindow() == window; },
                                                 kSeenWithinMs))
        << "the window never became active";
}

/// Gives a modal box the keyboard as a click on it would, once it shows.
inline ::testing::AssertionResult focusBox(QWidget* box)
{
    if (!varnel::test::processEventsUntil(
            [box] { return box->isVisible() && box->windowHandle() && box->windowHandle()->isExposed(); },
            kSeenWithinMs))
        return ::testing::AssertionFailure() << "the box never showed";
    xdotool({"windowfocus", "--sync", QString::number(box->winId())});
    if (!varnel::test::processEventsUntil([box] { return QApplication::activeWindow() == box; }, kSeenWithinMs))
        return ::testing::AssertionFailure() << "the box never had the keyboard";
    return ::testing::AssertionSuccess();
}

/// The watches for a modal widget armed by the running test. One left
/// polling once its test ended (an assertion returned before the box was
/// due) would fail, or answer the box of, a later test: each test's end
/// stops its own, telling nothing.
class ModalWatches : public ::testing::EmptyTestEventListener
{
public:
    /// The test's own thread, inside a test.
    static void add(QTimer* poll)
    {
        static const bool listening = [] {
            // GoogleTest owns the listener from here on.
            ::testing::UnitTest::GetInstance()->listeners().Append(new ModalWatches);
            return true;
        }();
        (void)listening;
        armed().push_back(poll);
    }

private:
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        // No poll runs now: its test's body, whose event loop ran it, has
        // returned.
        for (const QPointer<QTimer>& poll : armed())
            delete poll.data();
        armed().clear();
    }
    static std::vector<QPointer<QTimer>>& armed()
    {
        static std::vector<QPointer<QTimer>> polls;
        return polls;
    }
};

/// Calls `found` with the next modal widget of kind `Box` once one shows,
/// from a timer that runs inside its own event loop; fails the test when
/// none opens within kSeenWithinMs or `over` holds first (then `found` is
/// not called; an empty `over` never holds). Call it right before what opens
/// the box. The time counts while no other modal widget is open: a box
/// that follows a dialog (a file dialog's answer) is looked for from the
/// dialog's end, however long a loaded machine took to answer it. The watch
/// ends with the test that armed it.
///
/// A box shows once it is on the screen and waits in a loop of its own,
/// deeper than the one the watch was armed in: events run while a box is
/// being shown (the windows it blocks are told so first), and an answer
/// given then would hide it before its loop began, which would then wait
/// for ever for an answer given already.
template <class Box>
void whenNextModalShows(std::function<void(Box*)> found, std::function<bool()> over = {})
{
    auto* poll = new QTimer;
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    const int armedInLoop = QThread::currentThread()->loopLevel();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, waited, found, over, armedInLoop] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* box = qobject_cast<Box*>(modal);
        if (modal && !box)
            waited->restart();
        const bool opened = box != nullptr && box->isVisible() && box->windowHandle() &&
                            box->windowHandle()->isExposed() && QThread::currentThread()->loopLevel() > armedInLoop;
        const bool given = !opened && over && over();
        if (!opened && !given && waited->elapsed() < kSeenWithinMs)
            return;
        poll->stop();
        poll->deleteLater();
        if (opened)
            found(box);
        else if (!given)
            ADD_FAILURE() << "no " << Box::staticMetaObject.className() << " opened";
    });
    ModalWatches::add(poll);
    poll->start(20);
}

/// How an answered dialog went: known once it has closed.
struct DialogAnswer
{
    bool opened = false;
    bool closed = false;
    /// The file the dialog proposed as it opened; the text a box asked.
    QString shown;
};

/// Answers the next modal file dialog with `path`, as a user would: once it
/// shows and has the keyboard, its file name field is emptied (Ctrl+A) and
/// `path` typed key by key; once the field shows all of it, Return, and
/// Return again while the dialog stays open (the first one only closed the
/// field's completion list, which a loaded machine shows late). Call it
/// right before what opens the dialog (a menu entry, a click): the dialog
/// runs its own event loop, in which a timer sees it open. A dialog that
/// never opens or does not close fails the test (and is closed then).
inline std::shared_ptr<const DialogAnswer> answerNextFileDialog(const QString& path)
{
    auto answer = std::make_shared<DialogAnswer>();
    whenNextModalShows<QFileDialog>([answer, path](QFileDialog* dialog) {
        answer->opened = true;
        answer->shown = dialog->selectedFiles().value(0);
        const QPointer<QFileDialog> open(dialog);
        const auto closeAfterFailure = [open] {
            if (open)
                open->reject();
        };
        const ::testing::AssertionResult focused = focusBox(dialog);
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (!focused || !field) {
            ADD_FAILURE() << (field ? "" : "no file name field; ") << focused.message();
            closeAfterFailure();
            return;
        }
        if (!field->hasFocus())
            QTest::mouseClick(field, Qt::LeftButton);
        for (int attempt = 0; attempt < 2 && field->text() != path; ++attempt) {
            typeKeys("ctrl+a");
            typeText(path.toUtf8().constData());
        }
        if (field->text() != path) {
            ADD_FAILURE() << "the file name field shows " << field->text().toStdString();
            closeAfterFailure();
            return;
        }
        for (int attempt = 0; attempt < 3 && open && open->isVisible(); ++attempt)
            typeKeys("Return");
        answer->closed = !open || !open->isVisible();
        if (!answer->closed) {
            ADD_FAILURE() << "the file dialog stayed open with " << field->text().toStdString();
            closeAfterFailure();
        }
    });
    return answer;
}

/// Answers the next modal message box with `keys` (xdotool's names), typed
/// once it shows and has the keyboard; the box's text is kept. The watch
/// ends without an answer once `over` holds while no box shows (no question
/// was needed). Keys that leave the box open fail the test (and close it).
inline std::shared_ptr<const DialogAnswer> answerNextMessageBox(const char* keys, std::function<bool()> over = {})
{
    auto answer = std::make_shared<DialogAnswer>();
    const QByteArray typed(keys);
    whenNextModalShows<QMessageBox>(
        [answer, typed](QMessageBox* box) {
            answer->opened = true;
            answer->shown = box->text();
            const QPointer<QMessageBox> open(box);
            const ::testing::AssertionResult focused = focusBox(box);
            if (!focused) {
                ADD_FAILURE() << focused.message();
                // Left open, it would hold the test in its event loop.
                if (open)
                    open->reject();
                return;
            }
            typeKeys(typed.constData());
            answer->closed = !open || !open->isVisible();
            if (!answer->closed) {
                ADD_FAILURE() << typed.constData() << " left the box open";
                open->reject();
            }
        },
        std::move(over));
    return answer;
}

/// For a drag started by a press: once a QDrag exists below `dragParent`
/// (the drag runs its own event loop), runs `moves` and releases the left
/// button; releases after kSeenWithinMs anyway, so a drag that never
/// started cannot hold the test. Call it right before the press.
inline void releaseDuringDrag(QObject* dragParent, std::function<void()> moves)
{
    auto* poll = new QTimer;
    auto waited = std::make_shared<QElapsedTimer>();
    waited->start();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, dragParent, moves, waited] {
        const bool started = dragParent->findChild<QDrag*>() != nullptr;
        if (!started && waited->elapsed() < kSeenWithinMs)
            return;
        poll->stop();
        poll->deleteLater();
        if (started)
            moves();
        // A drag takes the pointer's events into its own loop: the release
        // is not one the program's windows see.
        xdotool({"mouseup", "1"});
    });
    poll->start(20);
}

/// Clicks `action` of `bar`'s menus as a user does: its menu's title on
/// the bar, the pointer over each submenu's entry until the submenu shows,
/// then the entry itself, each through the window the menu is.
inline ::testing::AssertionResult pickFromMenuBar(QMenuBar* bar, QAction* action)
{
    // The menus from the bar down to the one holding `action`, with the
    // entry that opens each (the bar's title, a submenu's entry).
    QList<QPair<QWidget*, QAction*>> path;
    std::function<bool(QWidget*, const QList<QAction*>&)> walk = [&](QWidget* holder, const QList<QAction*>& actions) {
        for (QAction* at : actions) {
            path.append({holder, at});
            if (at == action || (at->menu() && walk(at->menu(), at->menu()->actions())))
                return true;
            path.removeLast();
        }
        return false;
    };
    walk(bar, bar->actions());
    if (path.isEmpty())
        return ::testing::AssertionFailure() << "not in a menu";
    for (const auto& [holder, step] : path) {
        QRect place;
        if (auto* onBar = qobject_cast<QMenuBar*>(holder))
            place = onBar->actionGeometry(step);
        else if (auto* menu = qobject_cast<QMenu*>(holder)) {
            if (!varnel::test::processEventsUntil([menu] { return menu->isVisible(); }, 5000))
                return ::testing::AssertionFailure() << menu->title().toStdString() << " never opened";
            place = menu->actionGeometry(step);
        }
        if (!step->isEnabled())
            return ::testing::AssertionFailure() << step->objectName().toStdString() << " is disabled";
        QWindow* window = holder->window()->windowHandle();
        const QPoint at = holder->mapTo(holder->window(), place.center());
        // A hand's pointer comes in over the entry's left part: a menu
        // takes no hover from the first move after it opened.
        QTest::mouseMove(window, at - QPoint(place.width() / 4, 0));
        QTest::mouseMove(window, at);
        // A submenu opens under the pointer; everything else is clicked.
        if (!step->menu() || qobject_cast<QMenuBar*>(holder))
            QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, at);
    }
    return ::testing::AssertionSuccess();
}

/// The mouse on the scene of a view, through the view's top-level window.
class SceneMouse
{
public:
    explicit SceneMouse(VEXADeclarativeView* view) : m_view(view) {}

    /// `local` of `item` in the top-level window.
    QPoint inWindow(const QQuickItem* item, const QPointF& local) const
    {
        const QPoint inView = item->mapToScene(local).toPoint();
        return m_view->mapTo(m_view->window(), inView);
    }
    QPointF centreOf(const QQuickItem* item) const { return {item->width() / 2.0, item->height() / 2.0}; }

    void click(const QQuickItem* item) { click(item, centreOf(item)); }
    void click(const QQuickItem* item, const QPointF& local)
    {
        const QPoint at = inWindow(item, local);
        QTest::mouseMove(window(), at);
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, at);
        QCoreApplication::processEvents();
    }
    void doubleClick(const QQuickItem* item, const QPointF& local)
    {
        const QPoint at = inWindow(item, local);
        QTest::mouseMove(window(), at);
        QTest::mouseDClick(window(), Qt::LeftButton, Qt::NoModifier, at);
        QCoreApplication::processEvents();
    }
    /// Presses at `local` of `item`, moves by `by` in `steps` steps, releases.
    void drag(const QQuickItem* item, const QPointF& local, const QPoint& by, int steps = 8)
    {
        const QPoint from = inWindow(item, local);
        QTest::mouseMove(window(), from);
        QTest::mousePress(window(), Qt::LeftButton, Qt::NoModifier, from);
        for (int i = 1; i <= steps; ++i) {
            QTest::mouseMove(window(), from + by * i / steps, 10);
            QCoreApplication::processEvents();
        }
        QTest::mouseRelease(window(), Qt::LeftButton, Qt::NoModifier, from + by);
        QCoreApplication::processEvents();
    }

private:
    QWindow* window() const { return m_view->window()->windowHandle(); }

    VEXADeclarativeView* m_view;
};

/// A drag with the pointer itself, as a hand moves a mouse: xdotool puts
/// it on `local` of `item`, presses, moves it by `by` in `steps` relative
/// steps (each from wherever the pointer is then: a relative drag keeps
/// putting it back), and releases. Each step waits until the program has
/// seen it.
inline void pointerDrag(VEXADeclarativeView* view, const QQuickItem* item, const QPointF& local, const QPoint& by,
                        int steps = 4)
{
    movePointer(view->mapToGlobal(item->mapToScene(local).toPoint()));
    pressButton();
    // The first move: a relative drag hides the pointer and centres it.
    movePointerBy(0, 1);
    for (int i = 0; i < steps; ++i)
        movePointerBy(by.x() / steps, by.y() / steps);
    releaseButton();
}

/// Turns the mouse wheel over the middle of `item` one notch at a time, up
/// (away from the user) when `up`, until `shows()` holds, at most `most`
/// notches; whether it holds then. The piano roll opens on a clip's notes
/// (an empty clip on C4): a test drawing elsewhere scrolls there first.
/// `item` is a Flickable: the next notch follows once the last one has
/// moved its content, so none is sent while one is still on its way.
inline bool wheelUntil(VEXADeclarativeView* view, const QQuickItem* item, bool up, const std::function<bool()>& shows,
                       int most = 40)
{
    const QPoint at = view->mapToGlobal(item->mapToScene({item->width() / 2, item->height() / 2}).toPoint());
    const auto content = [item] {
        return QPointF(item->property("contentX").toReal(), item->property("contentY").toReal());
    };
    for (int i = 0; i < most && !shows(); ++i) {
        const QPointF before = content();
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", up ? "4" : "5"});
        // A window rather than a wait with the X-server floor, which made
        // each notch that did not yet show it half a minute long: a notch at
        // the end of the range moves nothing.
        varnel::test::happensWithin([&] { return shows() || content() != before; }, 2000);
    }
    return shows();
}

/// A point of a button's face beside its centred label.
inline QPointF besideLabel(const QQuickItem* button)
{
    return {4.0, button->height() / 2.0};
}

using varnel::test::Pixel;

/// Whether the pixel at `local` of `item` is near `colour` (Shows) or not
/// (DoesNotShow) in the frames of `view`; the last frame is saved as `shot`.
inline ::testing::AssertionResult framePixel(VEXADeclarativeView* view, const QQuickItem* item, const QPointF& local,
                                             const QColor& colour, Pixel expected, const QString& shot,
                                             int timeoutMs = 10000)
{
    const QString failure = varnel::test::waitForPixel([view] { return view->grabFramebuffer(); },
                                                       item->mapToScene(local), colour, expected, shot, timeoutMs);
    if (failure.isEmpty())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failure.toStdString() << " on " << item->objectName().toStdString();
}

} // namespace guitest
