/*
 * Turns absolute mouse positions into relative drag steps by pulling the cursor back to a fixed
 * point after each counted move, and supplies the event objects and millisecond clock that go with
 * it. Calls must run press, move, release: press stores the return point and arms the first move,
 * that move hides and centres the cursor without reporting a step, and release undoes both. Clock
 * instances share one time source.
 */
#include "gui/QelMouseAreaSupport.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <cmath>

QelDeclarativeMouseEvent::QelDeclarativeMouseEvent(int x, int y, int button, int buttons, int modifiers,
                                                   bool isClick, bool wasHeld, int delta, int orientation)
    : m_x(x), m_y(y), m_delta(delta), m_button(button), m_buttons(buttons), m_modifiers(modifiers),
      m_wasHeld(wasHeld), m_isClick(isClick), m_orientation(orientation)
{
}

// -- Relative drag ------------------------------------------------------------------

QelRelativeDrag::QelRelativeDrag(QObject* parent) : QObject(parent) {}

void QelRelativeDrag::setTarget(QQuickItem* target)
{
    if (m_target == target)
        return;
    m_target = target;
    emit targetChanged();
}

int QelRelativeDrag::stepFor(const QPoint& global, const QPoint& centre, int axis)
{
    const int dx = global.x() - centre.x();
    // Screen y grows downward, so the operands are swapped to make up positive. From centre (100,
    // 100) to (110, 95) gives dx 10 and dy 5; on XYAxis half the sum is 7.5, reported as 7.
    const int dy = centre.y() - global.y();
    float distance = 0.0f;
    switch (axis) {
    case XAxis:
        distance = float(dx);
        break;
    case YAxis:
        distance = float(dy);
        break;
    case XYAxis:
        distance = float(dx + dy);
        break;
    default:
        // An axis the item does not know moves nothing.
        break;
    }
    return int(0.5f * distance);
}

QPoint QelRelativeDrag::toGlobal(qreal localX, qreal localY) const
{
    if (!m_target)
        return QPoint();
    return m_target->mapToGlobal(QPointF(localX, localY)).toPoint();
}

void QelRelativeDrag::press(qreal localX, qreal localY)
{
    m_pressPosition = toGlobal(localX, localY);
    m_firstMovePending = true;
}

int QelRelativeDrag::move(qreal localX, qreal localY, int axis)
{
    const QPoint global = toGlobal(localX, localY);
    int step = 0;
    if (m_firstMovePending) {
        if (m_target)
            m_target->setCursor(Qt::BlankCursor);
        m_hidden = true;
        const QScreen* screen = QGuiApplication::primaryScreen();
        const QRect geometry = screen ? screen->geometry() : QRect();
        QCursor::setPos(geometry.width() / 2, geometry.height() / 2);
        // Read back rather than computed, because the platform decides where the cursor lands and
        // later moves compare against this exact point.
        m_centre = QCursor::pos();
    } else if (global != m_centre) {
        // Putting the cursor back can itself cause a move event; that one arrives at the centre,
        // skips this branch and reports 0.
        step = stepFor(global, m_centre, axis);
        QCursor::setPos(m_centre);
    }
    m_firstMovePending = false;
    return step;
}

void QelRelativeDrag::release()
{
    QCursor::setPos(m_pressPosition);
    if (m_target)
        m_target->setCursor(Qt::ArrowCursor);
    m_hidden = false;
}

QObject* QelRelativeDrag::event(int x, int y, int button, int buttons, int modifiers, bool isClick, bool wasHeld,
                                int delta, int orientation) const
{
    auto* made = new QelDeclarativeMouseEvent(x, y, button, buttons, modifiers, isClick, wasHeld, delta, orientation);
    // The object has no parent, so this leaves its deletion to the QML garbage collector.
    QQmlEngine::setObjectOwnership(made, QQmlEngine::JavaScriptOwnership);
    return made;
}

// -- Step clock ---------------------------------------------------------------------

namespace {

std::function<double()>& clockForTests()
{
    static std::function<double()> clock;
    return clock;
}

} // namespace

QelStepClock::QelStepClock(QObject* parent) : QObject(parent) {}

double QelStepClock::now() const
{
    if (clockForTests())
        return clockForTests()();
    // Starts at the first call to get here, not at program start, and is shared by every instance.
    static QElapsedTimer started = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return double(started.elapsed());
}

void QelStepClock::setClockForTests(std::function<double()> clock)
{
    clockForTests() = std::move(clock);
}
