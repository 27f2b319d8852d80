#pragma once
// Input as a user gives it to the main window on a real X server (Xvfb):
// keys typed by xdotool into the focused window, and the mouse through the
// window system's own path (QTest's window events: the application finds
// the widget under the pointer, the view hands the event to its scene), at
// positions computed from the items' geometry, never at fixed pixels.
// Frames are grabbed from the view and probed where the items lie.
//
// GUI thread only; the tests run on a fresh Xvfb (varnel_add_test XVFB).

#include "gui/VEXADeclarativeView.h"

#include "TestSupport/EventWait.h"
#include "TestSupport/QuickItems.h"
#include "TestSupport/Screenshots.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QDrag>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QQuickItem>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <memory>

namespace guitest {

/// Whether this run can give real input (for an ASSERT in SetUp).
inline ::testing::AssertionResult onAnXServer()
{
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        return ::testing::AssertionFailure() << "run on an X server (ctest does)";
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return ::testing::AssertionFailure() << "xdotool is missing (scripts/dev.sh)";
    return ::testing::AssertionSuccess();
}

/// Runs xdotool while the event loop keeps running. The deadline only
/// bounds a failure: under a sanitizer on a busy machine one pass of the
/// program's event loop (a frame of its scene) takes seconds, and the end
/// of a run that took a second is seen only at the next pass.
inline void xdotool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(varnel::test::processEventsUntil([&tool] { return tool.state() == QProcess::NotRunning; }, 60000));
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
}

/// Key names as xdotool knows them ("ctrl+z", "Return").
inline void typeKeys(const char* keys)
{
    xdotool({"key", "--clearmodifiers", QString::fromLatin1(keys)});
}

/// Characters, one key press each.
inline void typeText(const char* text)
{
    xdotool({"type", "--clearmodifiers", "--delay", "20", QString::fromUtf8(text)});
}

/// Shows the window and gives it the keyboard, as a click would.
inline void showAndFocus(QWidget* window)
{
    window->show();
    ASSERT_TRUE(varnel::test::processEventsUntil([window] { return window->isVisible() && window->windowHandle(); }));
    xdotool({"windowfocus", "--sync", QString::number(window->winId())});
    ASSERT_TRUE(varnel::test::processEventsUntil([window] { return QApplication::activeWindow() == window; }, 10000))
        << "the window never became active";
}

/// Answers the next modal file dialog with `path`, typed into its file
/// name field and confirmed with Enter, as a user would. Call it right
/// before what opens the dialog (a menu entry, a click): the dialog runs
/// its own event loop, in which a timer sees it open and the typing
/// happens. A dialog that never opens within 10 s fails the test.
inline void answerNextFileDialog(const QString& path)
{
    auto* poll = new QTimer;
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, path, waited] {
        *waited += 20;
        QWidget* dialog = QApplication::activeModalWidget();
        const bool opened = dialog != nullptr && dialog->isVisible();
        if (!opened && *waited < 10000)
            return;
        poll->stop();
        poll->deleteLater();
        if (!opened) {
            ADD_FAILURE() << "no dialog opened";
            return;
        }
        xdotool({"windowfocus", "--sync", QString::number(dialog->winId())});
        typeText(path.toUtf8().constData());
        typeKeys("Return");
    });
    poll->start(20);
}

/// For a drag started by a press: once a QDrag exists below `dragParent`
/// (the drag runs its own event loop), runs `moves` and releases the left
/// button; releases after 10 s anyway, so a drag that never started cannot
/// hold the test. Call it right before the press.
inline void releaseDuringDrag(QObject* dragParent, std::function<void()> moves)
{
    auto* poll = new QTimer;
    auto waited = std::make_shared<int>(0);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, dragParent, moves, waited] {
        *waited += 20;
        const bool started = dragParent->findChild<QDrag*>() != nullptr;
        if (!started && *waited < 10000)
            return;
        poll->stop();
        poll->deleteLater();
        if (started)
            moves();
        xdotool({"mouseup", "1"});
    });
    poll->start(20);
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
    const QPoint at = view->mapToGlobal(item->mapToScene(local).toPoint());
    const auto settle = [] { varnel::test::processEventsUntil([] { return false; }, 60); };
    // Without --sync: it waits for a move, and there is none when the pointer
    // is there already.
    xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())});
    settle();
    xdotool({"mousedown", "1"});
    settle();
    // The first move: a relative drag hides the pointer and centres it.
    xdotool({"mousemove_relative", "--", "0", "1"});
    settle();
    for (int i = 0; i < steps; ++i) {
        xdotool({"mousemove_relative", "--", QString::number(by.x() / steps), QString::number(by.y() / steps)});
        settle();
    }
    xdotool({"mouseup", "1"});
    settle();
}

/// Turns the mouse wheel over the middle of `item` one notch at a time, up
/// (away from the user) when `up`, until `shows()` holds, at most `most`
/// notches; whether it holds then. The piano roll opens on a clip's notes
/// (an empty clip on C4): a test drawing elsewhere scrolls there first.
inline bool wheelUntil(VEXADeclarativeView* view, const QQuickItem* item, bool up, const std::function<bool()>& shows,
                       int most = 40)
{
    const QPoint at = view->mapToGlobal(item->mapToScene({item->width() / 2, item->height() / 2}).toPoint());
    for (int i = 0; i < most && !shows(); ++i) {
        xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", up ? "4" : "5"});
        // The notch's frame.
        varnel::test::processEventsUntil(shows, 200);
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
