#pragma once
// The scene-model framework behind the arranger and the piano roll.
//
// A scene model is a QGraphicsScene that no view ever shows: it is only the
// spatial container of the model items (where each clip box or note lies,
// what collides with what, which items a rectangle meets). The QML content
// draws it through DeclarativeSceneView, which asks the model for the items
// in its visible area and makes one QML delegate per item.
//
// - AbstractSceneModel: the scene with the item operations and the change
//   signals. The scene keeps no spatial index: the models are small and the
//   views query them by rectangle on every update.
// - AbstractSceneModelController: a scene model bound to the state tree
//   through the service object ("vexa"), silent while the content reports a
//   session load.
//
// A concrete model derives from the controller, calls the base setVexa first
// in its own, observes the paths it mirrors, puts its items in with addItemAt
// or addItem and takes them out only with removeModelItem (a view may still
// show an item: it lives until the view lets it go). After a change it calls
// notifySceneChanged() when isReady().
//
// GUI thread only (the state map's owner thread).

#include "Support/Controller.h"

#include <QGraphicsScene>
#include <QPointF>
#include <QPointer>
#include <QRectF>

class AbstractSceneModelItem;
class ScriptRoot;

class AbstractSceneModel : public QGraphicsScene
{
    Q_OBJECT
    /// The rectangle the enabled items occupy, in scene coordinates; empty
    /// when no item is enabled. Read afresh at every read (no notify signal
    /// of its own: realSceneRectChanged tells when to read it again).
    Q_PROPERTY(QRectF realSceneRect READ realSceneRect)

public:
    explicit AbstractSceneModel(QObject* parent = nullptr);

    /// Puts `item` into this scene unless it is there already, then moves it
    /// to `pos` (its parent's coordinates).
    virtual void addItemAt(AbstractSceneModelItem* item, QPointF pos);
    /// addItemAt(item, QPointF(x, y)), through the virtual call.
    virtual void addItemAt(AbstractSceneModelItem* item, qreal x, qreal y);
    /// addItemAt(item, (0, 0)).
    virtual void addItem(AbstractSceneModelItem* item);
    using QGraphicsScene::addItem;
    /// Takes `item` (and its children) out of the scene and deletes it,
    /// unless a view still shows it: the view's release deletes it then.
    virtual void removeModelItem(AbstractSceneModelItem* item);

    QRectF realSceneRect() const;

    /// While set, itemChangedSlot() emits nothing: the model moves items
    /// itself and tells the views once at the end.
    void setBlockModelChanged(bool block) { m_blockModelChanged = block; }
    bool blockModelChanged() const { return m_blockModelChanged; }

signals:
    /// The content may have changed: the views read their items again.
    void modelChanged();
    void realSceneRectChanged();

public slots:
    /// Emits modelChanged() unless blocked.
    virtual void itemChangedSlot();

private:
    bool m_blockModelChanged = false;
};

class AbstractSceneModelController : public AbstractSceneModel, public Controller
{
    Q_OBJECT
    /// Writing binds the model to the run's state tree (setVexa). Reading
    /// gives the bound service object (Qt's meta-object system has no
    /// write-only properties).
    Q_PROPERTY(QObject* vexa READ vexa WRITE setVexa)
    Q_PROPERTY(bool isSessionLoading READ isSessionLoading WRITE setIsSessionLoading NOTIFY isSessionLoadingChanged)
    Q_PROPERTY(bool isReady READ isReady)

public:
    explicit AbstractSceneModelController(QObject* parent = nullptr);
    ~AbstractSceneModelController() override;

    /// Tells the views: realSceneRectChanged(), then modelChanged().
    virtual void notifySceneChanged();
    QObject* vexa() const;

signals:
    void isSessionLoadingChanged();

public slots:
    /// Takes the state map and the undo manager of `vexa`, which must be the
    /// service object (anything else is refused with a warning and binds
    /// nothing), and observes "/Client/Session/Busy".
    virtual void setVexa(QObject* vexa);
    /// Silent while a session loads; otherwise as the base.
    void itemChangedSlot() override;
    /// Runs when a session load ends: notifySceneChanged().
    virtual void onSessionLoaded();
    bool isSessionLoading() const { return m_isSessionLoading; }
    /// Stores a changed value; the false edge calls onSessionLoaded() first,
    /// then isSessionLoadingChanged() follows. An equal value does nothing.
    void setIsSessionLoading(bool newValue);
    virtual bool isReady() const;

protected:
    /// "/Client/Session/Busy" once bound, else null.
    Property* sessionBusy() const { return m_sessionBusy.get(); }

private:
    QPointer<ScriptRoot> m_vexa;
    qel::refptr<Property> m_sessionBusy;
    bool m_isSessionLoading = false;
};
