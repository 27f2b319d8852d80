#pragma once
// The QML item that shows a scene model (AbstractSceneModel.h). It paints
// nothing itself: for every model item that meets its visible area, grown by
// a cache margin, it makes one instance of its delegate, whose context holds
// the item as "modelItem"; the delegate draws what it reads there.
//
// - The visible area is the part of the view that its clipping ancestors
//   leave visible (sceneCalculationEnabled), or the whole view. An empty
//   one counts as (0, 0, 400, 300).
// - The cache rectangle is the visible area grown on each side by half of
//   cacheRectScale times its size (at least 1 unit, whole units); the model
//   transforms map it into the model's coordinates for the query.
// - Instances nest as the model items do: a child's instance lies in its
//   parent's, and a shown child brings its ancestors' instances along.
// - Released instances wait, hidden, in a pool of cacheMinSize for reuse;
//   those beyond it are deleted together once releases have been quiet for
//   100 ms.
// - A pass makes a bounded number of instances (kMostMadePerPass, and no
//   more once kPassBudgetMs have gone), topmost items first; the next pass
//   follows in the event loop until every item in the cache has one, while
//   the model is ready (a model that is not ready ends the passes: the
//   items they would show may be going).
// - Moving the view or any ancestor (scrolling a Flickable moves its content
//   item) or resizing one is noticed; the instances are recomputed only when
//   the visible area leaves the cache rectangle, so most scroll steps cost
//   one rectangle test.
//
// Each shown model item is held (its keep count) while an instance shows it:
// an item its model removed meanwhile lives until its instance is released,
// and is deleted then.
//
// GUI thread only.

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QQmlListProperty>
#include <QQuickItem>
#include <QRectF>
#include <QTimer>
#include <QUuid>

class AbstractSceneModel;
class AbstractSceneModelItem;
class QQmlComponent;
class QQmlContext;
class QQuickTransform;

class DeclarativeSceneView : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(QQmlComponent* delegate READ delegate WRITE setDelegate)
    Q_PROPERTY(QObject* model READ model WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(bool sceneCalculationEnabled READ sceneCalculationEnabled WRITE setSceneCalculationEnabled NOTIFY
                   sceneCalculationEnabledChanged)
    Q_PROPERTY(QQmlListProperty<QQuickTransform> modelTransform READ modelTransform NOTIFY modelTransformChanged)
    Q_PROPERTY(int cacheMinSize READ cacheMinSize WRITE setCacheMinSize)
    Q_PROPERTY(double cacheRectScale READ cacheRectScale WRITE setCacheRectScale)

public:
    /// The visible area taken when the view has none.
    static constexpr double kDefaultWidth = 400.0;
    static constexpr double kDefaultHeight = 300.0;
    /// Quiet time after the last release before the retired instances go.
    static constexpr int kDeletionDelayMs = 100;
    /// Instances one pass makes: at least kFewestMadePerPass, then more
    /// until kPassBudgetMs have gone or kMostMadePerPass are made. The rest
    /// come in the next passes of the event loop, so that a view over
    /// thousands of items (a large song's boxes) draws and answers while it
    /// fills.
    static constexpr int kFewestMadePerPass = 64;
    static constexpr int kMostMadePerPass = 256;
    static constexpr qint64 kPassBudgetMs = 40;

    explicit DeclarativeSceneView(QQuickItem* parent = nullptr);
    /// Deletes every instance and lets go of the items they showed.
    ~DeclarativeSceneView() override;

    QQmlComponent* delegate() const { return m_delegate; }
    /// Takes effect at the next onViewChanged().
    void setDelegate(QQmlComponent* delegate);
    QObject* model() const;
    /// Anything but an AbstractSceneModel sets no model (with a warning).
    void setModel(QObject* model);
    bool sceneCalculationEnabled() const { return m_sceneCalculationEnabled; }
    void setSceneCalculationEnabled(bool enabled);
    QQmlListProperty<QQuickTransform> modelTransform();
    int cacheMinSize() const { return m_cacheMinSize; }
    void setCacheMinSize(int size) { m_cacheMinSize = size; }
    double cacheRectScale() const { return m_cacheRectScale; }
    void setCacheRectScale(double scale) { m_cacheRectScale = scale; }

    /// The area, in the view's coordinates, that the instances cover.
    QRectF cacheRect() const { return m_cacheRect; }
    /// The view's part left visible by its clipping ancestors (and its own
    /// clip); empty when nothing clips it.
    QRectF visibleRect() const;
    /// Instances showing an item, idle in the pool, and waiting for deletion.
    int shownCount() const { return m_viewItemByModelItem.size(); }
    int pooledCount() const;
    int retiredCount() const;
    /// The model items the view has been handed by its queries of the model
    /// so far: a pass that asks the model reads every item in the cache.
    qint64 modelItemsRead() const { return m_modelItemsRead; }

signals:
    void modelTransformChanged();
    void modelChanged();
    void sceneCalculationEnabledChanged();

public slots:
    /// Recomputes the shown set; nothing without a model, a delegate, or
    /// while the model is not ready.
    void onViewChanged();
    void onModelItemDestroyed(QObject* obj);
    /// Each of the two items' instances shows the other item from now on.
    void swapViewItemsFor(QObject* obj1, QObject* obj2);
    /// The instance that shows `item`, or null.
    QQuickItem* viewItemForModelItem(QObject* item);
    /// Deletes the retired instances.
    void internalDeleteItem();

protected:
    void componentComplete() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private slots:
    /// The view or an ancestor moved, resized or changed its clipping.
    void onPlacementChanged();
    /// Makes instances for the items the last pass left waiting, as many
    /// as a pass may make.
    void makeWaiting();
    /// The model says it is ready ("isReady"): not while a song closes or
    /// opens.
    bool modelReady() const;
    /// An ancestor took another parent: watch the new chain.
    void onAncestryChanged();

private:
    /// The per-instance context, and the item it shows.
    struct Instance
    {
        QQmlContext* context = nullptr;
        QPointer<AbstractSceneModelItem> modelItem;
        /// The shown item's id (kept: a dying item has no id to read).
        QUuid id;
    };

    /// The visible area, or the default one when it is empty.
    QRectF measuredRect() const;
    void createViewItem(AbstractSceneModelItem* item);
    /// Whether a pass that has made `made` instances since `pass` started
    /// may make another.
    static bool mayMakeMore(int made, const QElapsedTimer& pass);
    void placeViewItem(AbstractSceneModelItem* item);
    void releaseViewItem(QQuickItem* instance);
    /// Where the instances' contexts hang: the delegate's creation context,
    /// else the view's own.
    QQmlContext* instanceParentContext() const;
    /// A new instance of the delegate showing `item`; null (logged once per
    /// delegate) when the delegate cannot make one.
    QQuickItem* makeInstance(AbstractSceneModelItem* item);
    void setModelItem(QQuickItem* instance, AbstractSceneModelItem* item);
    /// Drops the record of a deleted instance.
    void forgetInstance(QQuickItem* instance);
    /// Lets go of `item` after its instance was released: the last hold on
    /// an item out of every scene deletes it.
    static void letGo(AbstractSceneModelItem* item);
    void watchAncestors();
    static void appendTransform(QQmlListProperty<QQuickTransform>* list, QQuickTransform* transform);
    static int transformCount(QQmlListProperty<QQuickTransform>* list);
    static QQuickTransform* transformAt(QQmlListProperty<QQuickTransform>* list, int index);
    static void clearTransforms(QQmlListProperty<QQuickTransform>* list);

    QPointer<QQmlComponent> m_delegate;
    QPointer<AbstractSceneModel> m_model;
    bool m_sceneCalculationEnabled = true;
    QList<QQuickTransform*> m_modelTransforms;
    double m_cacheRectScale = 1.0;
    int m_cacheMinSize = 50;
    QRectF m_cacheRect;
    QMap<QUuid, QPointer<QQuickItem>> m_viewItemsById;
    QMap<QObject*, QQuickItem*> m_viewItemByModelItem;
    QHash<QQuickItem*, Instance> m_instances;
    QList<QPointer<QQuickItem>> m_pool;
    QList<QPointer<QQuickItem>> m_pendingDeletion;
    QTimer m_deletionTimer;
    /// The next pass, while items in the cache rectangle wait for instances.
    QTimer m_moreTimer;
    /// Those items, topmost first, and the part of the model the pass that
    /// found them looked at: the next passes make their instances without
    /// asking the model for every item again.
    QList<QPointer<AbstractSceneModelItem>> m_waiting;
    QRectF m_waitingQuery;
    qint64 m_modelItemsRead = 0;
    /// The delegate's failure was logged.
    bool m_delegateFailureLogged = false;
    /// The connections to the ancestors' placement signals.
    QList<QMetaObject::Connection> m_ancestorConnections;
};
