#include "gui/scenes/AbstractSceneModelItem.h"

AbstractSceneModelItem::AbstractSceneModelItem(QGraphicsItem* parent)
    : QGraphicsObject(parent), m_id(QUuid::createUuid())
{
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
