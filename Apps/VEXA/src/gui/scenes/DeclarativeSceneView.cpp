/*
 * Shows the items of a scene model as delegate instances, made just for the area in view and a
 * margin around it. onViewChanged is the central pass: it measures the area, asks the model what
 * lies there, makes or reuses instances and releases those no longer needed. Model changes run it
 * each time, placement changes when the area leaves the cached rectangle; what one pass has no
 * time to make is left to makeWaiting on a timer. A shown item is recorded by id, by item and in
 * its instance's own record, and carries one keep count from createViewItem until it is let go.
 * Letting go may delete the item, so it comes after the records are cleared.
 */
#include "gui/scenes/DeclarativeSceneView.h"

#include "gui/scenes/AbstractSceneModel.h"
#include "gui/scenes/AbstractSceneModelItem.h"

#include <QElapsedTimer>
#include <QGraphicsItem>
#include <QMatrix4x4>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickTransform>
#include <QtGlobal>

namespace {

// The context property a delegate reads its item from. makeInstance sets it first and setModelItem
// rewrites it, so both have to use the same name.
constexpr const char* kModelItem = "modelItem";

} // namespace

DeclarativeSceneView::DeclarativeSceneView(QQuickItem* parent) : QQuickItem(parent)
{
    m_deletionTimer.setSingleShot(true);
    // Each start() begins the delay anew, so a run of releases ends in a single deletion.
    m_deletionTimer.setInterval(kDeletionDelayMs);
    connect(&m_deletionTimer, &QTimer::timeout, this, &DeclarativeSceneView::internalDeleteItem);
    m_moreTimer.setSingleShot(true);
    // An interval of 0 fires when control is back in the event loop, which lets input and painting
    // in between two batches.
    m_moreTimer.setInterval(0);
    connect(&m_moreTimer, &QTimer::timeout, this, &DeclarativeSceneView::makeWaiting);
    // The view's own clip flag decides whether visibleRect has a limit at all, yet changing it
    // alters no geometry, so geometryChanged would not report it.
    connect(this, &QQuickItem::clipChanged, this, &DeclarativeSceneView::onPlacementChanged);
}

DeclarativeSceneView::~DeclarativeSceneView()
{
    m_deletionTimer.stop();
    m_moreTimer.stop();
    for (const QMetaObject::Connection& connection : qAsConst(m_ancestorConnections))
        disconnect(connection);
    m_ancestorConnections.clear();
    // Instances first (their bindings read the items), then the holds on
    // the items they showed.
    QList<QPointer<AbstractSceneModelItem>> shown;
    QList<QQuickItem*> instances;
    for (auto it = m_instances.cbegin(); it != m_instances.cend(); ++it) {
        instances.append(it.key());
        // An instance counts as holding its item only while the item map points back to it.
        if (it.value().modelItem && m_viewItemByModelItem.value(it.value().modelItem.data()) == it.key())
            shown.append(it.value().modelItem);
    }
    // letGo below may delete items, and their destroyed signal must not start a release in a view
    // that is being taken down.
    for (const QPointer<AbstractSceneModelItem>& item : qAsConst(shown))
        disconnect(item.data(), &QObject::destroyed, this, &DeclarativeSceneView::onModelItemDestroyed);
    m_viewItemsById.clear();
    m_viewItemByModelItem.clear();
    m_pool.clear();
    m_pendingDeletion.clear();
    // Emptied before the instances are deleted: forgetInstance then finds no record and returns,
    // where it would otherwise let go of an item that the loop below lets go again. Visual
    // children are not deleted with their visual parent, so qDeleteAll meets each instance once.
    m_instances.clear();
    qDeleteAll(instances);
    for (const QPointer<AbstractSceneModelItem>& item : qAsConst(shown))
        if (item)
            letGo(item.data());
}

// -- Properties ----------------------------------------------------------------------------

void DeclarativeSceneView::setDelegate(QQmlComponent* delegate)
{
    // The warning about a failing delegate is given once per delegate, so another one gets its
    // own.
    if (delegate != m_delegate)
        m_delegateFailureLogged = false;
    m_delegate = delegate;
}

QObject* DeclarativeSceneView::model() const
{
    return m_model.data();
}

void DeclarativeSceneView::setModel(QObject* model)
{
    auto* sceneModel = qobject_cast<AbstractSceneModel*>(model);
    if (model && !sceneModel)
        qWarning("DeclarativeSceneView: a %s is no scene model; the view has no model now",
                 model->metaObject()->className());
    // Disconnecting first also covers setting the same model again, which would otherwise leave
    // two connections and two passes per change.
    if (m_model)
        disconnect(m_model.data(), &AbstractSceneModel::modelChanged, this, &DeclarativeSceneView::onViewChanged);
    m_model = sceneModel;
    if (m_model)
        connect(m_model.data(), &AbstractSceneModel::modelChanged, this, &DeclarativeSceneView::onViewChanged);
    emit modelChanged();
    onViewChanged();
}

void DeclarativeSceneView::setSceneCalculationEnabled(bool enabled)
{
    if (enabled == m_sceneCalculationEnabled)
        return;
    m_sceneCalculationEnabled = enabled;
    emit sceneCalculationEnabledChanged();
}

// Reading the list emits nothing (a binding that reads it would otherwise
// re-evaluate for ever); changing it does.
QQmlListProperty<QQuickTransform> DeclarativeSceneView::modelTransform()
{
    return QQmlListProperty<QQuickTransform>(this, nullptr, &DeclarativeSceneView::appendTransform,
                                             &DeclarativeSceneView::transformCount,
                                             &DeclarativeSceneView::transformAt,
                                             &DeclarativeSceneView::clearTransforms);
}

void DeclarativeSceneView::appendTransform(QQmlListProperty<QQuickTransform>* list, QQuickTransform* transform)
{
    auto* view = static_cast<DeclarativeSceneView*>(list->object);
    view->m_modelTransforms.append(transform);
    emit view->modelTransformChanged();
}

int DeclarativeSceneView::transformCount(QQmlListProperty<QQuickTransform>* list)
{
    return static_cast<DeclarativeSceneView*>(list->object)->m_modelTransforms.size();
}

QQuickTransform* DeclarativeSceneView::transformAt(QQmlListProperty<QQuickTransform>* list, int index)
{
    // value() returns null for an index out of range.
    return static_cast<DeclarativeSceneView*>(list->object)->m_modelTransforms.value(index);
}

void DeclarativeSceneView::clearTransforms(QQmlListProperty<QQuickTransform>* list)
{
    auto* view = static_cast<DeclarativeSceneView*>(list->object);
    if (view->m_modelTransforms.isEmpty())
        return;
    view->m_modelTransforms.clear();
    emit view->modelTransformChanged();
}

int DeclarativeSceneView::pooledCount() const
{
    int count = 0;
    // An instance deleted elsewhere leaves a null entry behind, which must not count against the
    // pool's size.
    for (const QPointer<QQuickItem>& instance : m_pool)
        count += instance ? 1 : 0;
    return count;
}

int DeclarativeSceneView::retiredCount() const
{
    int count = 0;
    for (const QPointer<QQuickItem>& instance : m_pendingDeletion)
        count += instance ? 1 : 0;
    return count;
}

// -- The visible area ----------------------------------------------------------------------

QRectF DeclarativeSceneView::visibleRect() const
{
    // Starts with the whole view in its own coordinates and is cut by each ancestor that clips. A
    // view 5000 wide, scrolled 1000 to the left inside a clipping ancestor 800 wide, is visible
    // from x = 1000 to 1800.
    QRectF visible(0.0, 0.0, width(), height());
    bool clipped = clip();
    for (QQuickItem* ancestor = parentItem(); ancestor; ancestor = ancestor->parentItem()) {
        if (!ancestor->clip())
            continue;
        clipped = true;
        visible = visible.intersected(ancestor->mapRectToItem(this, ancestor->clipRect()));
    }
    // With no clip anywhere nothing limits the area, and the empty rectangle tells measuredRect
    // so.
    return clipped ? visible : QRectF();
}

QRectF DeclarativeSceneView::measuredRect() const
{
    const QRectF r = m_sceneCalculationEnabled ? visibleRect() : QRectF(0.0, 0.0, width(), height());
    // An empty area can mean no clipping, a view without a size yet or one scrolled wholly out of
    // sight. All of them get the default rectangle at the view's origin, so the query never runs
    // on an empty one.
    if (r.width() > 0.0 && r.height() > 0.0)
        return r;
    return QRectF(0.0, 0.0, kDefaultWidth, kDefaultHeight);
}

void DeclarativeSceneView::componentComplete()
{
    // The base call comes first because it makes isComponentComplete() true; until then
    // onPlacementChanged and onAncestryChanged return at once.
    QQuickItem::componentComplete();
    watchAncestors();
    onViewChanged();
}

void DeclarativeSceneView::itemChange(ItemChange change, const ItemChangeData& value)
{
    QQuickItem::itemChange(change, value);
    // Covers the view's own parent; a new parent further up arrives through the parentChanged
    // connections of watchAncestors.
    if (change == ItemParentHasChanged)
        onAncestryChanged();
}

void DeclarativeSceneView::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickItem::geometryChanged(newGeometry, oldGeometry);
    onPlacementChanged();
}

void DeclarativeSceneView::watchAncestors()
{
    // The connections are rebuilt from nothing: an item no longer above the view must stop
    // reporting, and one still above it must not be connected twice.
    for (const QMetaObject::Connection& connection : qAsConst(m_ancestorConnections))
        disconnect(connection);
    m_ancestorConnections.clear();
    for (QQuickItem* ancestor = parentItem(); ancestor; ancestor = ancestor->parentItem()) {
        // Moving or resizing an ancestor changes what is visible while the view's own geometry
        // stays the same, so geometryChanged would miss it.
        m_ancestorConnections << connect(ancestor, &QQuickItem::xChanged, this, &DeclarativeSceneView::onPlacementChanged)
                              << connect(ancestor, &QQuickItem::yChanged, this, &DeclarativeSceneView::onPlacementChanged)
                              << connect(ancestor, &QQuickItem::widthChanged, this,
                                         &DeclarativeSceneView::onPlacementChanged)
                              << connect(ancestor, &QQuickItem::heightChanged, this,
                                         &DeclarativeSceneView::onPlacementChanged)
                              << connect(ancestor, &QQuickItem::clipChanged, this,
                                         &DeclarativeSceneView::onPlacementChanged)
                              << connect(ancestor, &QQuickItem::parentChanged, this,
                                         &DeclarativeSceneView::onAncestryChanged);
    }
}

void DeclarativeSceneView::onAncestryChanged()
{
    if (!isComponentComplete())
        return;
    // Done before the placement check, so that later moves of the new ancestors are heard even
    // when the area is still inside the cache.
    watchAncestors();
    onPlacementChanged();
}

void DeclarativeSceneView::onPlacementChanged()
{
    if (!isComponentComplete())
        return;
    // Scrolling within the cached margin costs no query; the pass runs when the area sticks out of
    // it.
    if (!m_cacheRect.contains(measuredRect()))
        onViewChanged();
}

// -- The shown set -------------------------------------------------------------------------

void DeclarativeSceneView::onViewChanged()
{
    // This pass finds what waits anew.
    m_waiting.clear();
    m_moreTimer.stop();
    if (!m_model || !m_delegate)
        return;
    // No context for the instances: a view outside QML with a delegate made
    // in C++, or a page being torn down.
    QQmlContext* outer = instanceParentContext();
    if (!outer || !outer->isValid())
        return;
    // Nothing shown has been touched so far, so a model that is not ready keeps its present
    // instances until a later pass.
    if (!modelReady())
        return;

    const QRectF r = measuredRect();
    // The margin is half of the scaled size on each side, and at least 1. With a width of 800 and
    // a scale of 0.5, dx is 400 and the cache runs from 200 before the area to 200 after it: a
    // scroll by 150 stays inside, one by 250 starts a new pass.
    const int dx = int(qMax(r.width() * m_cacheRectScale, 2.0));
    const int dy = int(qMax(r.height() * m_cacheRectScale, 2.0));
    const int hx = dx / 2;
    const int hy = dy / 2;
    m_cacheRect = QRectF(r.x() - hx, r.y() - hy, r.width() + 2 * hx, r.height() + 2 * hy);

    QMatrix4x4 toModel;
    // Without transforms the matrix stays the identity and view coordinates are scene coordinates.
    for (QQuickTransform* transform : qAsConst(m_modelTransforms))
        if (transform)
            transform->applyTo(&toModel);
    const QRectF query = toModel.mapRect(m_cacheRect);
    // Topmost items come first, so a child can turn up before its parent; placeViewItem makes the
    // missing parent then.
    const QList<QGraphicsItem*> found =
        m_model->items(query, Qt::IntersectsItemBoundingRect, Qt::DescendingOrder, QTransform());
    m_modelItemsRead += found.size();

    // Starts as a copy of all that is shown. Items found, and the ancestors of items found, are
    // struck off, and what remains is released.
    QMap<QUuid, QPointer<QQuickItem>> candidates = m_viewItemsById;
    QElapsedTimer pass;
    pass.start();
    int made = 0;
    for (QGraphicsItem* graphicsItem : found) {
        auto* item = qobject_cast<AbstractSceneModelItem*>(graphicsItem->toGraphicsObject());
        if (!item)
            continue;
        // A shown item may already be struck off as the ancestor of an earlier one, or may just
        // have been made as a parent. remove() then returns 0, and the second test keeps it from
        // being counted as missing.
        if (!candidates.remove(item->id()) && !m_viewItemByModelItem.contains(item)) {
            if (mayMakeMore(made, pass)) {
                createViewItem(item);
                ++made;
            } else {
                m_waiting.append(item);
            }
        }
        // Does nothing for an item put on the waiting list, as it has no instance yet.
        placeViewItem(item);
        // A shown item's ancestors stay shown, inside the cache or not:
        // releasing one would take the item's instance out of sight with it.
        for (QGraphicsObject* up = item->parentObject(); up; up = up->parentObject())
            if (auto* ancestor = qobject_cast<AbstractSceneModelItem*>(up))
                candidates.remove(ancestor->id());
    }

    for (auto it = candidates.cbegin(); it != candidates.cend(); ++it) {
        QQuickItem* instance = it.value().data();
        // Gone, or released meanwhile (an item deleted with its parent).
        if (!instance || m_viewItemsById.value(it.key()).data() != instance)
            continue;
        // Both records go before the release. Letting go may delete the item, and
        // onModelItemDestroyed then finds no entry and does not release the instance a second
        // time.
        if (AbstractSceneModelItem* shown = m_instances.value(instance).modelItem.data())
            m_viewItemByModelItem.remove(shown);
        m_viewItemsById.remove(it.key());
        releaseViewItem(instance);
    }
    // Kept in scene coordinates, so makeWaiting can compare it with an item's scene rectangle.
    m_waitingQuery = query;
    if (!m_waiting.isEmpty())
        m_moreTimer.start();
}

bool DeclarativeSceneView::mayMakeMore(int made, const QElapsedTimer& pass)
{
    // The fewest are made however slow they are, so the waiting list shrinks on each turn; beyond
    // that both the time budget and the upper count must allow it. Parents made inside
    // placeViewItem are not counted.
    return made < kFewestMadePerPass || (made < kMostMadePerPass && !pass.hasExpired(kPassBudgetMs));
}

bool DeclarativeSceneView::modelReady() const
{
    // Read by name, as isReady belongs to the controller class and not to AbstractSceneModel. A
    // model without the property gives an invalid QVariant, which counts as not ready.
    return m_model && m_model->property("isReady").toBool();
}

void DeclarativeSceneView::makeWaiting()
{
    // A model that is not ready (a song closing or opening) takes its items
    // down or makes them meanwhile: an instance made now would show an item
    // about to go. Its ready edge has the view look anew.
    if (!modelReady()) {
        m_waiting.clear();
        return;
    }
    QElapsedTimer pass;
    pass.start();
    int made = 0;
    while (!m_waiting.isEmpty() && mayMakeMore(made, pass)) {
        AbstractSceneModelItem* item = m_waiting.takeFirst().data();
        // Gone, shown meanwhile (as an ancestor), or moved out of what the
        // pass looked at.
        if (!item || m_viewItemByModelItem.contains(item) || !item->sceneBoundingRect().intersects(m_waitingQuery))
            continue;
        createViewItem(item);
        placeViewItem(item);
        ++made;
    }
    if (!m_waiting.isEmpty())
        m_moreTimer.start();
}

void DeclarativeSceneView::createViewItem(AbstractSceneModelItem* item)
{
    // Keeps each item at one instance in this view, and so at one keep count from it.
    if (!m_delegate || m_viewItemByModelItem.contains(item))
        return;
    QQuickItem* instance = nullptr;
    // Null entries of instances deleted elsewhere are dropped on the way to a usable one.
    while (!instance && !m_pool.isEmpty())
        instance = m_pool.takeFirst().data();
    if (instance) {
        // The item is set while the instance is still hidden, so it never appears without one.
        setModelItem(instance, item);
        instance->setParentItem(this);
        instance->setVisible(true);
    } else {
        instance = makeInstance(item);
        // On failure no record and no keep count has changed, and a later pass can try again.
        if (!instance)
            return;
    }
    item->incrementKeepCount();
    // The connection outlives a release, so an item shown for the second time is connected
    // already; UniqueConnection keeps it at one.
    connect(item, &QObject::destroyed, this, &DeclarativeSceneView::onModelItemDestroyed, Qt::UniqueConnection);
    m_viewItemsById.insert(item->id(), instance);
    m_viewItemByModelItem.insert(item, instance);
}

QQmlContext* DeclarativeSceneView::instanceParentContext() const
{
    // The context the delegate was declared in comes first, because its bindings may use names
    // from there.
    if (QQmlContext* context = m_delegate ? m_delegate->creationContext() : nullptr)
        return context;
    return qmlContext(this);
}

QQuickItem* DeclarativeSceneView::makeInstance(AbstractSceneModelItem* item)
{
    auto failed = [this](const QString& why) {
        if (m_delegateFailureLogged)
            return;
        m_delegateFailureLogged = true;
        qWarning("DeclarativeSceneView: the delegate makes no item: %s", qPrintable(why));
    };
    if (!m_delegate->isReady()) {
        // Still loading: the next view change tries again.
        if (m_delegate->isError())
            failed(m_delegate->errorString().trimmed());
        return nullptr;
    }
    auto* context = new QQmlContext(instanceParentContext());
    // Set before beginCreate, so the delegate's bindings find their item from the start.
    context->setContextProperty(QString::fromLatin1(kModelItem), item);
    QObject* object = m_delegate->beginCreate(context);
    if (!object) {
        failed(m_delegate->errorString().trimmed());
        delete context;
        return nullptr;
    }
    auto* instance = qobject_cast<QQuickItem*>(object);
    if (!instance) {
        // A successful beginCreate has to be closed by completeCreate, even for an object that is
        // thrown away next.
        m_delegate->completeCreate();
        failed(QStringLiteral("a %1 is no Item").arg(QString::fromLatin1(object->metaObject()->className())));
        delete object;
        delete context;
        return nullptr;
    }
    // The instance has no QObject parent, so without this the script engine's collector could
    // delete it once script code has touched it.
    QQmlEngine::setObjectOwnership(instance, QQmlEngine::CppOwnership);
    // Placed between beginCreate and completeCreate, so the delegate already has its visual parent
    // when Component.onCompleted runs.
    instance->setParentItem(this);
    m_delegate->completeCreate();
    // From here the context is deleted with its instance; the failure paths above delete it by
    // hand.
    context->setParent(instance);
    m_instances.insert(instance, Instance{context, item, item->id()});
    // The captured pointer serves as a key alone: when destroyed is emitted, the QQuickItem part
    // is already gone.
    connect(instance, &QObject::destroyed, this, [this, instance] { forgetInstance(instance); });
    return instance;
}

void DeclarativeSceneView::forgetInstance(QQuickItem* instance)
{
    // An instance deleted by internalDeleteItem ends here as well, but releaseViewItem has cleared
    // its item, so just the record is dropped.
    const Instance record = m_instances.take(instance);
    // An instance deleted by someone else while it showed an item: the item
    // is shown no more and is let go.
    AbstractSceneModelItem* shown = record.modelItem.data();
    if (!shown || m_viewItemByModelItem.value(shown) != instance)
        return;
    m_viewItemByModelItem.remove(shown);
    if (m_viewItemsById.value(record.id).data() == instance)
        m_viewItemsById.remove(record.id);
    letGo(shown);
}

void DeclarativeSceneView::setModelItem(QQuickItem* instance, AbstractSceneModelItem* item)
{
    auto it = m_instances.find(instance);
    if (it == m_instances.end())
        return;
    it->modelItem = item;
    // Clearing the item leaves the last id in the record.
    if (item)
        it->id = item->id();
    // The context turns invalid when its engine goes, and properties can no longer be set on it.
    if (it->context->isValid())
        it->context->setContextProperty(QString::fromLatin1(kModelItem), item);
}

void DeclarativeSceneView::placeViewItem(AbstractSceneModelItem* item)
{
    QQuickItem* instance = m_viewItemByModelItem.value(item);
    if (!instance)
        return;
    QQuickItem* parentInstance = this;
    if (auto* parent = qobject_cast<AbstractSceneModelItem*>(item->parentObject())) {
        // Works upwards until a shown parent or the top is reached. If C lies in B and B in A,
        // with none but C shown, placing C makes B, placing B makes A, and then A goes under the
        // view, B under A and C under B.
        if (!m_viewItemByModelItem.contains(parent)) {
            createViewItem(parent);
            placeViewItem(parent);
        }
        // Falls back to the view itself when the parent's instance could not be made.
        parentInstance = m_viewItemByModelItem.value(parent, this);
    }
    if (instance->parentItem() != parentInstance)
        instance->setParentItem(parentInstance);
}

// The caller has already taken the instance out of both maps; this part parks it and gives up the
// hold on its item.
void DeclarativeSceneView::releaseViewItem(QQuickItem* instance)
{
    // Read before the next line clears it. It is null when the item is being destroyed.
    AbstractSceneModelItem* shown = m_instances.value(instance).modelItem.data();
    // The bindings lose the item first, since letGo at the end may delete it.
    setModelItem(instance, nullptr);
    instance->setParentItem(nullptr);
    instance->setVisible(false);
    if (pooledCount() < m_cacheMinSize) {
        m_pool.append(instance);
    } else {
        // Retired: deleted with the rest of the burst once it is quiet.
        m_pendingDeletion.append(instance);
        m_deletionTimer.start();
    }
    if (shown)
        letGo(shown);
}

void DeclarativeSceneView::letGo(AbstractSceneModelItem* item)
{
    item->decrementKeepCount();
    // An item still in a scene belongs to its model. Once it is out, the last holder deletes it:
    // with two views showing it, the first release takes the count from 2 to 1 and keeps it, the
    // second reaches 0 and deletes it.
    if (!item->scene() && item->keepCount() == 0)
        delete item;
}

void DeclarativeSceneView::internalDeleteItem()
{
    // Works on a copy, because deleting an instance can run code that retires more; those wait for
    // the next timeout.
    const QList<QPointer<QQuickItem>> retired = m_pendingDeletion;
    m_pendingDeletion.clear();
    for (const QPointer<QQuickItem>& instance : retired)
        delete instance.data();
}

void DeclarativeSceneView::onModelItemDestroyed(QObject* obj)
{
    // The pointer is used as a key alone. An item released earlier is still connected but no
    // longer in the map, so nothing happens for it.
    QQuickItem* instance = m_viewItemByModelItem.take(obj);
    if (!instance)
        return;
    // The id comes from the instance's record, as the dying item can no longer be asked.
    const QUuid id = m_instances.value(instance).id;
    if (m_viewItemsById.value(id).data() == instance)
        m_viewItemsById.remove(id);
    // The dying item is no scene-model item any more: no hold to let go.
    releaseViewItem(instance);
}

void DeclarativeSceneView::swapViewItemsFor(QObject* obj1, QObject* obj2)
{
    if (obj1 == obj2)
        return;
    QQuickItem* instance1 = m_viewItemByModelItem.value(obj1);
    QQuickItem* instance2 = m_viewItemByModelItem.value(obj2);
    auto* item1 = qobject_cast<AbstractSceneModelItem*>(obj1);
    auto* item2 = qobject_cast<AbstractSceneModelItem*>(obj2);
    if (!instance1 || !instance2 || !item1 || !item2)
        return;
    // Both instances live on and change items. The keep counts stay as they are, since each item
    // is still shown by exactly one instance of this view.
    m_viewItemByModelItem.insert(obj1, instance2);
    m_viewItemByModelItem.insert(obj2, instance1);
    // Both are cleared before either is set, so at no moment do two delegates show the same item.
    setModelItem(instance1, nullptr);
    setModelItem(instance2, nullptr);
    setModelItem(instance1, item2);
    setModelItem(instance2, item1);
    m_viewItemsById.insert(item1->id(), instance2);
    m_viewItemsById.insert(item2->id(), instance1);
    // The two items may have different parents, so each instance moves under the parent of its new
    // item.
    placeViewItem(item1);
    placeViewItem(item2);
}

QQuickItem* DeclarativeSceneView::viewItemForModelItem(QObject* item)
{
    // Null for an item this view does not show, including one still waiting for its instance.
    return m_viewItemByModelItem.value(item);
}
