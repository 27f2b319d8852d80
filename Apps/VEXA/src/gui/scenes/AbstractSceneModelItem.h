#pragma once
// The items of a scene model (AbstractSceneModel.h): a QGraphicsObject with a
// fixed random id, a width and a height, that paints nothing. Its bounding
// rectangle is (0, 0, width, height) and its rectangle in the parent's
// coordinates is rect(). QML reaches an item as the "modelItem" of the
// delegate a DeclarativeSceneView made for it, and reads its x, y, width,
// height and the subclass's properties from there.
//
// The keep count says how many holds there are on the item: one per view
// delegate that shows it, and the short hold of removeModelItem. An item
// out of every scene whose count falls to 0 is deleted by whoever let go
// last (the model or a view).
// The script engine never owns an item, whichever way it was handed over.
//
// AbstractSceneModelItemController adds the state Controller for items that
// observe states (the clip boxes).
//
// GUI thread only.

#include "Support/Controller.h"

#include <QGraphicsObject>
#include <QRectF>
#include <QUuid>

class AbstractSceneModelItem : public QGraphicsObject
{
    Q_OBJECT
    Q_PROPERTY(double width READ width WRITE setWidth NOTIFY itemWidthChanged)
    Q_PROPERTY(double height READ height WRITE setHeight NOTIFY itemHeightChanged)

public:
    explicit AbstractSceneModelItem(QGraphicsItem* parent = nullptr);

    /// A changed width: prepareGeometryChange(), store, then
    /// itemWidthChanged(new - old). An equal one does nothing.
    virtual void setWidth(double w);
    /// The same for the height and itemHeightChanged.
    virtual void setHeight(double h);

    double width() const { return m_width; }
    double height() const { return m_height; }
    QUuid id() const { return m_id; }
    /// pos() with the item's size, in the parent's coordinates.
    QRectF rect() const { return QRectF(pos(), QSizeF(m_width, m_height)); }

    QRectF boundingRect() const override { return QRectF(0.0, 0.0, m_width, m_height); }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}

    void incrementKeepCount() { ++m_keepCount; }
    void decrementKeepCount() { --m_keepCount; }
    int keepCount() const { return m_keepCount; }

signals:
    /// Emitted by the QML delegates (the user pressed, moved, released the
    /// item); the program never emits them itself.
    void startDrag();
    void drag();
    void drop();
    void itemWidthChanged(double delta);
    void itemHeightChanged(double delta);
    /// Emitted by the clip boxes when they refit around their children.
    void boundingBoxChanged(QRectF delta);

private:
    /// The width or the height: a changed value is stored and signalled with
    /// its delta.
    void resize(double& extent, double value, void (AbstractSceneModelItem::*changed)(double));

    const QUuid m_id;
    double m_width = 0.0;
    double m_height = 0.0;
    int m_keepCount = 0;
};

/// An item that also observes states; no meta-object of its own.
class AbstractSceneModelItemController : public AbstractSceneModelItem, public Controller
{
public:
    AbstractSceneModelItemController(StateMap* map, UndoManager* undoManager, QGraphicsItem* parent = nullptr);
};
