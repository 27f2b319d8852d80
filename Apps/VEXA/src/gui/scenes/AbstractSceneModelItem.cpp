#include "gui/scenes/AbstractSceneModelItem.h"

AbstractSceneModelItem::AbstractSceneModelItem(QGraphicsItem* parent)
    : QGraphicsObject(parent), m_id(QUuid::createUuid())
{
}

void AbstractSceneModelItem::setWidth(double w)
{
    if (w == m_width)
        return;
    prepareGeometryChange();
    const double old = m_width;
    m_width = w;
    emit itemWidthChanged(w - old);
}

void AbstractSceneModelItem::setHeight(double h)
{
    if (h == m_height)
        return;
    prepareGeometryChange();
    const double old = m_height;
    m_height = h;
    emit itemHeightChanged(h - old);
}

AbstractSceneModelItemController::AbstractSceneModelItemController(StateMap* map, UndoManager* undoManager,
                                                                   QGraphicsItem* parent)
    : AbstractSceneModelItem(parent), Controller(map, undoManager)
{
}
