#pragma once
// Small visual building blocks of the QML content ("VEXA" 1.0):
//
// - QelFont ("QelFont"): a font whose point size means the same on every
//   display. The size written is scaled by 96 / logical DPI of the primary
//   screen (taken once, at construction; a DPI below 1 counts as 1), so
//   12 written on a 120-DPI screen holds and reads 9.6. Bind a text's font
//   to its `font`. Every setter emits fontChanged(), changed or not.
// - QelDeclarativeLine ("Line"): a straight line from (x1, y1) to (x2, y2)
//   in its parent's coordinates; the item places and sizes itself around
//   the line, growing by the pen width (a vertical line's item is exactly
//   the pen wide).
// - QelDeclarativeRectangle ("QelRectangle"): a rectangle with colour or
//   gradient (a QML Gradient: its stops are read, vertical unless the
//   gradient says horizontal), border, radius, whose corners on a side with
//   a cut flag (cutLeft/Right/Top/Bottom) are square. Its tool tip (the
//   view shows an item's `toolTip`) is toolTipText while enabled, "" while
//   disabled.
//
// GUI thread only.

#include <QColor>
#include <QFont>
#include <QGradientStops>
#include <QPainterPath>
#include <QPointer>
#include <QQuickItem>
#include <QQuickPaintedItem>

class QelDeclarativeFont : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(QFont font READ font NOTIFY fontChanged)
    Q_PROPERTY(float pointSizeF READ pointSizeF WRITE setPointSizeF NOTIFY fontChanged)
    Q_PROPERTY(int weight READ weight WRITE setWeight NOTIFY fontChanged)
    Q_PROPERTY(QString family READ family WRITE setFamily NOTIFY fontChanged)
    Q_PROPERTY(double letterSpacing READ letterSpacing WRITE setLetterSpacing NOTIFY fontChanged)
    Q_PROPERTY(int capitalization READ capitalization WRITE setCapitalization NOTIFY fontChanged)

public:
    explicit QelDeclarativeFont(QQuickItem* parent = nullptr);

    /// 96 / max(1, dpi): what a written point size is multiplied by.
    static float scaleForDpi(double logicalDpi);
    float pointSizeScale() const { return m_scale; }

    QFont font() const { return m_font; }
    float pointSizeF() const { return float(m_font.pointSizeF()); }
    void setPointSizeF(float size);
    int weight() const { return m_font.weight(); }
    void setWeight(int weight);
    QString family() const { return m_font.family(); }
    void setFamily(const QString& family);
    double letterSpacing() const { return m_font.letterSpacing(); }
    void setLetterSpacing(double spacing);
    int capitalization() const { return int(m_font.capitalization()); }
    void setCapitalization(int capitalization);

signals:
    void fontChanged();

private:
    QFont m_font;
    const float m_scale;
};

class QelDeclarativeLine : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(int x1 READ x1 WRITE setX1 NOTIFY x1Changed)
    Q_PROPERTY(int y1 READ y1 WRITE setY1 NOTIFY y1Changed)
    Q_PROPERTY(int x2 READ x2 WRITE setX2 NOTIFY x2Changed)
    Q_PROPERTY(int y2 READ y2 WRITE setY2 NOTIFY y2Changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(int penWidth READ penWidth WRITE setPenWidth NOTIFY penWidthChanged)

public:
    explicit QelDeclarativeLine(QQuickItem* parent = nullptr);

    int x1() const { return int(m_x1); }
    int y1() const { return int(m_y1); }
    int x2() const { return int(m_x2); }
    int y2() const { return int(m_y2); }
    void setX1(int v);
    void setY1(int v);
    void setX2(int v);
    void setY2(int v);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    int penWidth() const { return m_penWidth; }
    void setPenWidth(int width);

    /// The line's end points in item coordinates.
    QLine lineInItem() const;

    void paint(QPainter* painter) override;

signals:
    void x1Changed();
    void y1Changed();
    void x2Changed();
    void y2Changed();
    void colorChanged();
    void penWidthChanged();

private:
    void setCoordinate(double& field, int value, void (QelDeclarativeLine::*changed)());
    void updateGeometry();

    double m_x1 = 0;
    double m_y1 = 0;
    double m_x2 = 0;
    double m_y2 = 0;
    QColor m_color = Qt::black;
    int m_penWidth = 1;
};

/// The border group of QelRectangle ("border.width", "border.color").
class QelRectangleBorder : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int width READ width WRITE setWidth NOTIFY changed)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY changed)

public:
    using QObject::QObject;
    int width() const { return m_width; }
    void setWidth(int width);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    /// A width or colour was set.
    bool isValid() const { return m_valid; }

signals:
    void changed();

private:
    int m_width = 1;
    QColor m_color = Qt::black;
    bool m_valid = false;
};

class QelDeclarativeRectangle : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(QObject* gradient READ gradient WRITE setGradient NOTIFY gradientChanged)
    Q_PROPERTY(QelRectangleBorder* border READ border CONSTANT)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(QString toolTipText READ toolTipText WRITE setToolTipText NOTIFY toolTipTextChanged)
    Q_PROPERTY(QString toolTip READ toolTip NOTIFY toolTipChanged)
    Q_PROPERTY(bool cutLeft READ cutLeft WRITE setCutLeft NOTIFY cuttingChanged)
    Q_PROPERTY(bool cutRight READ cutRight WRITE setCutRight NOTIFY cuttingChanged)
    Q_PROPERTY(bool cutTop READ cutTop WRITE setCutTop NOTIFY cuttingChanged)
    Q_PROPERTY(bool cutBottom READ cutBottom WRITE setCutBottom NOTIFY cuttingChanged)

public:
    explicit QelDeclarativeRectangle(QQuickItem* parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    QObject* gradient() const { return m_gradient; }
    void setGradient(QObject* gradient);
    QelRectangleBorder* border() const { return m_border; }
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    QString toolTipText() const { return m_toolTipText; }
    void setToolTipText(const QString& text);
    QString toolTip() const { return m_toolTip; }
    bool cutLeft() const { return m_cutLeft; }
    bool cutRight() const { return m_cutRight; }
    bool cutTop() const { return m_cutTop; }
    bool cutBottom() const { return m_cutBottom; }
    void setCutLeft(bool on);
    void setCutRight(bool on);
    void setCutTop(bool on);
    void setCutBottom(bool on);

    /// Whether the cut corners need an outline of their own.
    bool usesCutOutline() const;
    /// The outline with cut corners of a w x h rectangle with radius r.
    static QPainterPath cutOutline(qreal w, qreal h, qreal r, bool left, bool right, bool top, bool bottom);
    /// The stops of a QML Gradient object; empty for null or none.
    static QGradientStops stopsOf(const QObject* gradient);

    void paint(QPainter* painter) override;

signals:
    void colorChanged();
    void gradientChanged();
    void radiusChanged();
    void toolTipTextChanged();
    void toolTipChanged();
    void cuttingChanged();

public slots:
    void markPathDirty();
    void showToolTip();

protected:
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void setCut(bool& field, bool on);
    QBrush fillBrush() const;

    QColor m_color = Qt::white;
    QPointer<QObject> m_gradient;
    QelRectangleBorder* m_border;
    qreal m_radius = 0;
    bool m_cutLeft = false;
    bool m_cutRight = false;
    bool m_cutTop = false;
    bool m_cutBottom = false;
    bool m_outlineDirty = true;
    QPainterPath m_outline;
    QString m_toolTipText;
    QString m_toolTip;
};
