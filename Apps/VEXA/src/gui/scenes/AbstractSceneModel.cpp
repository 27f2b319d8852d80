/*
 * Turns a graphics scene into a model of placed items that reports its changes through
 * modelChanged. The controller half ties such a scene to the state map and undo manager of the
 * service object given to setVexa(). While a session loads, item changes reaching
 * itemChangedSlot() are dropped, and the end of loading sends one notification in their place.
 */
#include "gui/scenes/AbstractSceneModel.h"

#include "gui/scenes/AbstractSceneModelItem.h"

#include "gui/ScriptRoot.h"

#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"

#include <QGraphicsItem>
#include <QtGlobal>

#include <limits>

AbstractSceneModel::AbstractSceneModel(QObject* parent) : QGraphicsScene(parent)
{
    setItemIndexMethod(QGraphicsScene::NoIndex);
}

void AbstractSceneModel::addItemAt(AbstractSceneModelItem* item, QPointF pos)
{
    // The qualified call matters: this class's own addItem() leads back here and would recurse
    // without end while the item is not yet in the scene. An item already here is only moved.
    if (item->scene() != this)
        QGraphicsScene::addItem(item);
    item->setPos(pos);
}

void AbstractSceneModel::addItemAt(AbstractSceneModelItem* item, qreal x, qreal y)
{
    addItemAt(item, QPointF(x, y));
}

void AbstractSceneModel::addItem(AbstractSceneModelItem* item)
{
    addItemAt(item, QPointF(0.0, 0.0));
}

// Deletes the item only if nobody else keeps it, so the caller's pointer may be dangling
// afterwards. The extra count holds it above zero while removeItem() runs: a count of 1 goes to 2
// and back, and the item survives.
void AbstractSceneModel::removeModelItem(AbstractSceneModelItem* item)
{
    if (!item)
        return;
    item->incrementKeepCount();
    removeItem(item);
    item->decrementKeepCount();
    if (item->keepCount() == 0)
        delete item;
}

// Measures enabled items from their origins. Items at (10,20) sized 30x5 and at (0,40) sized 10x10
// give left 0, top 20, width 40 and height 30.
QRectF AbstractSceneModel::realSceneRect() const
{
    constexpr double kMax = std::numeric_limits<double>::max();
    double left = kMax;
    double top = kMax;
    double right = -kMax;
    double bottom = -kMax;
    bool any = false;
    const QList<QGraphicsItem*> all = items();
    for (const QGraphicsItem* item : all) {
        if (!item->isEnabled())
            continue;
        const QPointF p = item->mapToScene(QPointF(0.0, 0.0));
        const QSizeF s = item->boundingRect().size();
        left = qMin(left, p.x());
        top = qMin(top, p.y());
        right = qMax(right, p.x() + s.width());
        bottom = qMax(bottom, p.y() + s.height());
        any = true;
    }
    // With nothing enabled there is nothing to measure: an empty rectangle,
    // not one at the largest double with a negative size.
    if (!any)
        return QRectF();
    return QRectF(left, top, right - left, bottom - top);
}

void AbstractSceneModel::itemChangedSlot()
{
    if (!m_blockModelChanged)
        emit modelChanged();
}

// -- AbstractSceneModelController ------------------------------------------------------

AbstractSceneModelController::AbstractSceneModelController(QObject* parent)
    : AbstractSceneModel(parent), Controller(nullptr, nullptr)
{
}

AbstractSceneModelController::~AbstractSceneModelController()
{
    // The items go before the observer base does: an item's destructor may
    // still call into the model.
    clear();
}

void AbstractSceneModelController::notifySceneChanged()
{
    emit realSceneRectChanged();
    emit modelChanged();
}

QObject* AbstractSceneModelController::vexa() const
{
    return m_vexa.data();
}

void AbstractSceneModelController::setVexa(QObject* vexa)
{
    auto* root = qobject_cast<ScriptRoot*>(vexa);
    if (!root) {
        qWarning("A scene model needs the service object as its vexa, not %s",
                 vexa ? vexa->metaObject()->className() : "null");
        return;
    }
    m_vexa = root;
    // A second call must leave the old property before the new one replaces it, or this object
    // would stay registered there.
    if (m_sessionBusy)
        m_sessionBusy->removeObserver(this);
    bind(root->stateMap().get(), qobject_cast<UndoManager*>(root->undoManager()));
    m_sessionBusy = stateMap()->getProperty("/Client/Session/Busy");
    m_sessionBusy->addObserver(this, true);
}

void AbstractSceneModelController::itemChangedSlot()
{
    if (m_isSessionLoading)
        return;
    AbstractSceneModel::itemChangedSlot();
}

void AbstractSceneModelController::onSessionLoaded()
{
    notifySceneChanged();
}

void AbstractSceneModelController::setIsSessionLoading(bool newValue)
{
    if (newValue == m_isSessionLoading)
        return;
    // Set before onSessionLoaded(), so receivers of its signals already find isReady() true.
    m_isSessionLoading = newValue;
    if (!newValue)
        onSessionLoaded();
    emit isSessionLoadingChanged();
}

bool AbstractSceneModelController::isReady() const
{
    return !m_isSessionLoading;
}
