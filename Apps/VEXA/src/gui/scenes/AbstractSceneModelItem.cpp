#include "gui/scenes/AbstractSceneModelItem.h"

#include <QQmlEngine>

AbstractSceneModelItem::AbstractSceneModelItem(QGraphicsItem* parent)
    : QGraphicsObject(parent), m_id(QUuid::createUuid())
{
    // The model (or a view still showing the item) deletes it. An item has
    // no QObject parent, so one returned to the script by a model's method
    // (the trim box) would otherwise pass to the script's collector, which
    // deletes it while the model still holds it.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
}

void AbstractSceneModelItem::setWidth(double w)
{
    resize(m_width, w, &AbstractSceneModelItem::itemWidthChanged);
}

void AbstractSceneModelItem::setHeight(double h)
{
    resize(m_height, h, &AbstractSceneModelItem::itemHeightChanged);
}

void AbstractSceneModelItem::resize(double& extent, double value, void (AbstractSceneModelItem::*changed)(double))
{
    if (value == extent)
        return;
    prepareGeometryChange();
    const double old = extent;
    extent = value;
    emit(this->*changed)(value - old);
}

AbstractSceneModelItemController::AbstractSceneModelItemController(StateMap* map, UndoManager* undoManager,
                                                                   QGraphicsItem* parent)
    : AbstractSceneModelItem(parent), Controller(map, undoManager)
{
}
