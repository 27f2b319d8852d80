#pragma once
// What the QML items QelMouseArea and QelPathView ("VEXA" 1.0, QML files of
// the program's resources around Qt Quick's MouseArea and PathView) need
// from C++:
//
// - QelDeclarativeMouseEvent: the event their `wheel` and `moved` signals
//   carry. A handler may set `accepted` to false to decline a wheel turn,
//   which then reaches the items beneath.
// - QelRelativeDrag ("VEXA.Internal" 1.0): the relative-drag mode of
//   QelMouseArea. On the first move after a press the cursor is hidden and
//   put in the middle of the screen; every later move reports half the
//   distance travelled from there along the drag axis (up and right
//   positive; XAxis 0, YAxis 1, XYAxis 2 the sum; any other axis nothing),
//   truncated toward zero, and puts the cursor back. The release puts the
//   cursor where the press was and shows the arrow again. A drag so is not
//   bounded by the screen's edges. (Cursor warping needs a window system
//   that allows it: X11 does.)
// - QelStepClock ("VEXA.Internal" 1.0): milliseconds since start, the
//   clock of QelPathView's smooth-scroll stepping; tests replace it.
//
// GUI thread only.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QQuickItem>

#include <functional>

class QelDeclarativeMouseEvent : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int x READ x CONSTANT)
    Q_PROPERTY(int y READ y CONSTANT)
    Q_PROPERTY(int delta READ delta CONSTANT)
    Q_PROPERTY(int button READ button CONSTANT)
    Q_PROPERTY(int buttons READ buttons CONSTANT)
    Q_PROPERTY(int modifiers READ modifiers CONSTANT)
    Q_PROPERTY(bool wasHeld READ wasHeld CONSTANT)
    Q_PROPERTY(bool isClick READ isClick CONSTANT)
    Q_PROPERTY(bool accepted READ isAccepted WRITE setAccepted)
    Q_PROPERTY(int orientation READ orientation CONSTANT)

public:
    QelDeclarativeMouseEvent(int x, int y, int button, int buttons, int modifiers, bool isClick, bool wasHeld,
                             int delta, int orientation = 0);
    /// For the QML type registration only.
    QelDeclarativeMouseEvent() = default;

    int x() const { return m_x; }
    int y() const { return m_y; }
    int delta() const { return m_delta; }
    int button() const { return m_button; }
    int buttons() const { return m_buttons; }
    int modifiers() const { return m_modifiers; }
    bool wasHeld() const { return m_wasHeld; }
    bool isClick() const { return m_isClick; }
    bool isAccepted() const { return m_accepted; }
    void setAccepted(bool accepted) { m_accepted = accepted; }
    int orientation() const { return m_orientation; }

private:
    int m_x = 0;
    int m_y = 0;
    int m_delta = 0;
    int m_button = 0;
    int m_buttons = 0;
    int m_modifiers = 0;
    bool m_wasHeld = false;
    bool m_isClick = false;
    bool m_accepted = true;
    int m_orientation = 0;
};

class QelRelativeDrag : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)

public:
    enum DragAxis { XAxis = 0, YAxis = 1, XYAxis = 2 };
    Q_ENUM(DragAxis)

    explicit QelRelativeDrag(QObject* parent = nullptr);

    QQuickItem* target() const { return m_target; }
    void setTarget(QQuickItem* target);

    /// The step of a move to `global` from `centre` along `axis`: half the
    /// distance, up and right positive, truncated toward zero.
    static int stepFor(const QPoint& global, const QPoint& centre, int axis);

    /// A press at `local` of the target.
    Q_INVOKABLE void press(qreal localX, qreal localY);
    /// A move to `local` of the target: the step to report (0: none).
    Q_INVOKABLE int move(qreal localX, qreal localY, int axis);
    Q_INVOKABLE void release();
    /// Whether the cursor is hidden for a drag.
    Q_INVOKABLE bool isDragging() const { return m_hidden; }
    /// A new event for a signal of the QML item (the engine owns it).
    Q_INVOKABLE QObject* event(int x, int y, int button, int buttons, int modifiers, bool isClick, bool wasHeld,
                               int delta, int orientation) const;
    /// The point the drag is measured from, in screen coordinates.
    QPoint centre() const { return m_centre; }

signals:
    void targetChanged();

private:
    QPoint toGlobal(qreal localX, qreal localY) const;

    QPointer<QQuickItem> m_target;
    QPoint m_pressPosition;
    QPoint m_centre;
    bool m_firstMovePending = true;
    bool m_hidden = false;
};

class QelStepClock : public QObject
{
    Q_OBJECT

public:
    explicit QelStepClock(QObject* parent = nullptr);

    /// Milliseconds on the clock of every QelStepClock.
    Q_INVOKABLE double now() const;

    /// Replaces the clock of every QelStepClock (null: the real one).
    static void setClockForTests(std::function<double()> clock);
};
