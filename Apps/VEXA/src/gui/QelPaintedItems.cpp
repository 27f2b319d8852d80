/*
 * Holds a font with a screen-dependent point size and two items that paint themselves with
 * QPainter, a line and a rectangle. Setters of the painted items store a value, signal the change
 * and call update(), which only schedules a repaint; paint() later reads the stored state. The
 * line derives its own position and size from its end points. The rectangle draws either a plain
 * rounded box or a cached outline, which size and cut flag changes mark for rebuilding.
 */
#include "gui/QelPaintedItems.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QQmlListReference>
#include <QScreen>

#include <algorithm>
#include <cmath>

// -- Font ---------------------------------------------------------------------------

namespace {

double primaryScreenDpi()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, 96 DPI makes the scale 1, so point sizes stay as written.
    return screen ? screen->logicalDotsPerInchX() : 96.0;
}

} // namespace

QelDeclarativeFont::QelDeclarativeFont(QQuickItem* parent)
    : QQuickItem(parent), m_scale(scaleForDpi(primaryScreenDpi()))
{
}

float QelDeclarativeFont::scaleForDpi(double logicalDpi)
{
    // The floor of 1 also keeps a zero or negative DPI from causing a division by zero or a
    // negative scale.
    return 96.0f / std::max(1.0f, float(logicalDpi));
}

void QelDeclarativeFont::setPointSizeF(float size)
{
    // The stored size is the scaled one, so never write back a size that was read: at 120 DPI 12
    // becomes 9.6, and writing 9.6 gives 7.68.
    m_font.setPointSizeF(double(size * m_scale));
    emit fontChanged();
}

void QelDeclarativeFont::setWeight(int weight)
{
    // Qt 5 weights run from 0 to 99, with 50 normal and 75 bold, not on the CSS scale of 100 to
    // 900.
    m_font.setWeight(weight);
    emit fontChanged();
}

void QelDeclarativeFont::setFamily(const QString& family)
{
    m_font.setFamily(family);
    emit fontChanged();
}

void QelDeclarativeFont::setLetterSpacing(double spacing)
{
    // Absolute spacing is in pixels and, unlike the point size, is not multiplied by the DPI
    // scale.
    m_font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    emit fontChanged();
}

void QelDeclarativeFont::setCapitalization(int capitalization)
{
    m_font.setCapitalization(QFont::Capitalization(capitalization));
    emit fontChanged();
}

// -- Line ---------------------------------------------------------------------------

QelDeclarativeLine::QelDeclarativeLine(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setFlag(ItemHasContents, true);
    updateGeometry();
}

void QelDeclarativeLine::setCoordinate(double& field, int value, void (QelDeclarativeLine::*changed)())
{
    if (field == value)
        return;
    field = value;
    // Done before the signal, so that its handlers already see the item in its new place.
    updateGeometry();
    emit(this->*changed)();
    // Needed even when the size stays the same: for a line from (0, 0) to (10, 10), moving x1 to
    // 20 keeps the width but mirrors the slant.
    update();
}

void QelDeclarativeLine::setX1(int v)
{
    setCoordinate(m_x1, v, &QelDeclarativeLine::x1Changed);
}

void QelDeclarativeLine::setY1(int v)
{
    setCoordinate(m_y1, v, &QelDeclarativeLine::y1Changed);
}

void QelDeclarativeLine::setX2(int v)
{
    setCoordinate(m_x2, v, &QelDeclarativeLine::x2Changed);
}

void QelDeclarativeLine::setY2(int v)
{
    setCoordinate(m_y2, v, &QelDeclarativeLine::y2Changed);
}

void QelDeclarativeLine::setColor(const QColor& color)
{
    if (m_color == color)
        return;
    m_color = color;
    emit colorChanged();
    update();
}

void QelDeclarativeLine::setPenWidth(int width)
{
    if (m_penWidth == width)
        return;
    m_penWidth = width;
    updateGeometry();
    emit penWidthChanged();
    update();
}

void QelDeclarativeLine::updateGeometry()
{
    // A line from (10, 10) to (10, 50) with pen 4 has half 2, which places the item at (8, 8) with
    // size 4 x 44. An odd pen rounds down: 3 gives 1.
    const int half = m_penWidth / 2;
    setX(std::min(m_x1, m_x2) - half);
    setY(std::min(m_y1, m_y2) - half);
    setWidth(std::abs(m_x2 - m_x1) + m_penWidth);
    setHeight(std::abs(m_y2 - m_y1) + m_penWidth);
}

QLine QelDeclarativeLine::lineInItem() const
{
    // The origin must be computed just as in updateGeometry(), or the line shifts inside its item.
    // In the example there, the ends become (2, 2) and (2, 42).
    const int half = m_penWidth / 2;
    const int ox = int(std::min(m_x1, m_x2) - half);
    const int oy = int(std::min(m_y1, m_y2) - half);
    return QLine(int(m_x1 - ox), int(m_y1 - oy), int(m_x2 - ox), int(m_y2 - oy));
}

void QelDeclarativeLine::paint(QPainter* painter)
{
    // The square cap extends each end by half the pen, which fills the margin updateGeometry()
    // adds: 2 to 42 is painted as 0 to 44.
    painter->setPen(QPen(QBrush(m_color, Qt::SolidPattern), m_penWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    if (smooth())
        painter->setRenderHint(QPainter::Antialiasing);
    painter->drawLine(lineInItem());
}

// -- Rectangle ----------------------------------------------------------------------

void QelRectangleBorder::setWidth(int width)
{
    // Set before the comparison, so that writing the default width of 1 still counts as asking for
    // a border.
    m_valid = true;
    if (m_width == width)
        return;
    m_width = width;
    emit changed();
}

void QelRectangleBorder::setColor(const QColor& color)
{
    m_valid = true;
    if (m_color == color)
        return;
    m_color = color;
    emit changed();
}

QelDeclarativeRectangle::QelDeclarativeRectangle(QQuickItem* parent)
    : QQuickPaintedItem(parent), m_border(new QelRectangleBorder(this))
{
    setFlag(ItemHasContents, true);
    connect(this, &QelDeclarativeRectangle::cuttingChanged, this, [this] { update(); });
    connect(this, &QelDeclarativeRectangle::cuttingChanged, this, &QelDeclarativeRectangle::markPathDirty);
    // Qt passes a parent's enabled state down to its children, so disabling an ancestor also
    // clears the tip.
    connect(this, &QQuickItem::enabledChanged, this, &QelDeclarativeRectangle::showToolTip);
    connect(m_border, &QelRectangleBorder::changed, this, [this] { update(); });
}

void QelDeclarativeRectangle::setColor(const QColor& color)
{
    if (m_color == color)
        return;
    m_color = color;
    emit colorChanged();
    update();
}

void QelDeclarativeRectangle::setGradient(QObject* gradient)
{
    if (m_gradient == gradient)
        return;
    if (m_gradient)
        disconnect(m_gradient, nullptr, this, nullptr);
    // A guarded pointer that does not own the gradient: once that object is destroyed it reads as
    // null and the fill falls back to the colour.
    m_gradient = gradient;
    // A QML Gradient tells changes of its stops through updated().
    if (gradient && gradient->metaObject()->indexOfSignal("updated()") >= 0)
        connect(gradient, SIGNAL(updated()), this, SLOT(update()));
    emit gradientChanged();
    update();
}

void QelDeclarativeRectangle::setRadius(qreal radius)
{
    if (m_radius == radius)
        return;
    m_radius = radius;
    emit radiusChanged();
    update();
}

void QelDeclarativeRectangle::setToolTipText(const QString& text)
{
    if (m_toolTipText == text)
        return;
    m_toolTipText = text;
    // Runs before the text signal, so handlers of toolTipTextChanged find toolTip up to date as
    // well.
    showToolTip();
    emit toolTipTextChanged();
}

void QelDeclarativeRectangle::showToolTip()
{
    const QString shown = isEnabled() ? m_toolTipText : QString();
    // While disabled both sides are empty, so a new text raises no toolTipChanged until the item
    // is enabled.
    if (shown == m_toolTip)
        return;
    m_toolTip = shown;
    emit toolTipChanged();
}

void QelDeclarativeRectangle::setCut(bool& field, bool on)
{
    if (field == on)
        return;
    field = on;
    emit cuttingChanged();
}

void QelDeclarativeRectangle::setCutLeft(bool on)
{
    setCut(m_cutLeft, on);
}

void QelDeclarativeRectangle::setCutRight(bool on)
{
    setCut(m_cutRight, on);
}

void QelDeclarativeRectangle::setCutTop(bool on)
{
    setCut(m_cutTop, on);
}

void QelDeclarativeRectangle::setCutBottom(bool on)
{
    setCut(m_cutBottom, on);
}

void QelDeclarativeRectangle::markPathDirty()
{
    m_outlineDirty = true;
}

void QelDeclarativeRectangle::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    // The outline is in item coordinates, so moving the item alone leaves it valid.
    if (newGeometry.size() != oldGeometry.size())
        m_outlineDirty = true;
    QQuickPaintedItem::geometryChanged(newGeometry, oldGeometry);
}

bool QelDeclarativeRectangle::usesCutOutline() const
{
    // A lone left or right cut matters only with a positive radius; at radius 0 the corners are
    // square already.
    return (m_radius > 0 && m_cutLeft != m_cutRight) || m_cutTop != m_cutBottom;
}

QPainterPath QelDeclarativeRectangle::cutOutline(qreal w, qreal h, qreal r, bool left, bool right, bool top,
                                                 bool bottom)
{
    // Each corner gets an arc box of twice the radius, or of size 0 if either side it touches is
    // cut. With r 5 and only top cut, both top boxes are 0 and both bottom ones 10.
    const qreal d = 2 * r;
    const qreal dTR = right || top ? 0 : d;
    const qreal dBR = right || bottom ? 0 : d;
    const qreal dTL = left || top ? 0 : d;
    const qreal dBL = left || bottom ? 0 : d;
    QPainterPath path;
    // Runs counterclockwise from the right edge, as positive arc angles do. At a square corner the
    // empty arc adds nothing and the neighbouring lines meet in the corner point.
    path.moveTo(w, dTR);
    path.arcTo(QRectF(w - dTR, 0, dTR, dTR), 0, 90);
    path.lineTo(dTL, 0);
    path.arcTo(QRectF(0, 0, dTL, dTL), 90, 90);
    path.lineTo(0, h - dBL);
    path.arcTo(QRectF(0, h - dBL, dBL, dBL), 180, 90);
    path.lineTo(w - dBR, h);
    path.arcTo(QRectF(w - dBR, h - dBR, dBR, dBR), 270, 90);
    path.closeSubpath();
    return path;
}

QGradientStops QelDeclarativeRectangle::stopsOf(const QObject* gradient)
{
    QGradientStops stops;
    if (!gradient)
        return stops;
    // The cast is there because the list reference takes a non-const object; the stops are only
    // read. An object without a list property of that name yields no stops.
    QQmlListReference list(const_cast<QObject*>(gradient), "stops");
    if (!list.isValid())
        return stops;
    for (int i = 0; i < list.count(); ++i) {
        const QObject* stop = list.at(i);
        if (!stop)
            continue;
        stops.append({stop->property("position").toReal(), stop->property("color").value<QColor>()});
    }
    // QGradient expects ascending positions. The stable sort keeps the written order of equal
    // ones, so two stops at 0.5 make a hard edge with the colours the right way round.
    std::stable_sort(stops.begin(), stops.end(),
                     [](const QGradientStop& a, const QGradientStop& b) { return a.first < b.first; });
    return stops;
}

QBrush QelDeclarativeRectangle::fillBrush() const
{
    const QGradientStops stops = stopsOf(m_gradient);
    // This return also covers a null gradient, so the pointer can be used below without a check.
    if (stops.isEmpty())
        return QBrush(m_color, Qt::SolidPattern);
    // Vertical unless the gradient says horizontal (Qt.Horizontal is 1).
    const bool horizontal = m_gradient->property("orientation").toInt() == Qt::Horizontal;
    QLinearGradient gradient(0, 0, horizontal ? width() : 0, horizontal ? 0 : height());
    gradient.setStops(stops);
    return QBrush(gradient);
}

void QelDeclarativeRectangle::paint(QPainter* painter)
{
    if (smooth())
        painter->setRenderHint(QPainter::Antialiasing);
    // The border's width is 1 from the start, so isValid() is what keeps an untouched border from
    // being drawn.
    const bool border = m_border->isValid() && m_border->width() > 0;
    const QPen pen = border ? QPen(QBrush(m_border->color(), Qt::SolidPattern), m_border->width(), Qt::SolidLine,
                                   Qt::SquareCap, Qt::BevelJoin)
                            : QPen(Qt::NoPen);
    if (!usesCutOutline()) {
        // Every corner rounded alike; a border lies inside the rectangle.
        const qreal inset = border ? m_border->width() / 2.0 : 0.0;
        // A pen is centred on its path, hence the inset of half its width: a 100 x 40 item with
        // border 4 gets the box (2, 2, 96, 36), and the stroke ends at the item's edge.
        const QRectF box = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
        painter->setPen(pen);
        painter->setBrush(fillBrush());
        painter->drawRoundedRect(box, m_radius, m_radius);
        return;
    }
    if (m_outlineDirty) {
        m_outline = cutOutline(width(), height(), m_radius, m_cutLeft, m_cutRight, m_cutTop, m_cutBottom);
        m_outlineDirty = false;
    }
    // Filled first, so that the border lies on top of the fill.
    painter->fillPath(m_outline, fillBrush());
    if (border)
        painter->strokePath(m_outline, pen);
}
