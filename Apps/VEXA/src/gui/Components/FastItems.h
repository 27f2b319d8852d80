#pragma once
// Items that draw many cells from one QML delegate without one object tree
// per cell.
//
// QelDeclarativeFastBase owns the delegate's instance and the context it was
// made in; the instance is a child of the item, so the scene renders it.
// - QelDeclarativeFastGrid ("FastGrid") shows its one instance only through
//   a layer texture (a hidden ShaderEffectSource over it) and stamps that
//   texture at every cell of the visible part of the grid, plus one row and
//   one column: a grid of any size costs one delegate and one texture node
//   per visible cell. The texture follows the delegate live; `dirty` asks
//   for a new stamping, `animated` stamps on every frame. The visible part
//   is stamped anew whenever it may have changed: the grid, an ancestor or
//   the window moved or was resized (a view scrolled or the window grew).
//   Qt Quick's software renderer (a machine without OpenGL) draws a layer
//   without its transparency, so there each visible cell is an instance of
//   the delegate of its own instead, placed on the same triggers.
// - QelDeclarativeFastRepeater ("FastRepeater") evaluates the delegate once
//   per index, with the context property "index", and shows each index where
//   the delegate placed itself. Qt Quick draws items, not painters, so each
//   index keeps its own instance; they follow `size` when the repeater is
//   marked dirty (or is animated).
//
// A fast item whose delegate is missing or does not make an item draws
// nothing and logs once.
//
// GUI thread only, except updatePaintNode (the render thread, while the GUI
// thread waits).

#include <QPointer>
#include <QQuickItem>

#include <vector>

class QQmlComponent;
class QQmlContext;
class QSGTextureProvider;

class QelDeclarativeFastBase : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(QQmlComponent* delegate READ delegate WRITE setDelegate NOTIFY delegateChanged)
    Q_PROPERTY(bool dirty READ dirty WRITE setDirty NOTIFY dirtyChanged)
    Q_PROPERTY(bool animated READ animated WRITE setAnimated NOTIFY animatedChanged)

public:
    explicit QelDeclarativeFastBase(QQuickItem* parent = nullptr);
    ~QelDeclarativeFastBase() override;

    QQmlComponent* delegate() const { return m_delegate; }
    /// The same component again makes nothing and emits nothing.
    void setDelegate(QQmlComponent* delegate);
    bool dirty() const { return m_dirty; }
    /// True asks for a new drawing (one repaint); false only stores.
    void setDirty(bool dirty);
    bool animated() const { return m_animated; }
    void setAnimated(bool animated);

    /// The instance, made on first need; null while the delegate cannot
    /// make an item.
    QQuickItem* delegateItem();

signals:
    void delegateChanged();
    void dirtyChanged();
    void animatedChanged();

protected:
    /// Called on a fresh context before the delegate is made in it.
    virtual void prepareContext(QQmlContext* context);
    /// A new delegate was set (the shared instance, if any, is already
    /// gone).
    virtual void delegateReplaced() {}
    /// An item of the delegate in a fresh child context of the delegate's
    /// own, its parent item this; null (logged once) on failure.
    QQuickItem* createInstance(QQmlContext** context);
    /// An instance of the delegate made by createInstance, with its context.
    struct Instance
    {
        QQuickItem* item = nullptr;
        QQmlContext* context = nullptr;
    };
    /// Deletes the instances of `list` past its first `keep`.
    static void dropInstances(std::vector<Instance>& list, size_t keep);
    /// Logs `what` once per item.
    void warnOnce(const char* what);
    void clearDirty();
    QQmlContext* delegateContext() const { return m_context; }

private:
    void dropInstance();

    QPointer<QQmlComponent> m_delegate;
    QQuickItem* m_instance = nullptr;
    QQmlContext* m_context = nullptr;
    bool m_dirty = true;
    bool m_animated = false;
    bool m_warned = false;
};

class QelDeclarativeFastGrid : public QelDeclarativeFastBase
{
    Q_OBJECT
    Q_PROPERTY(double xDelegateOffset READ xDelegateOffset WRITE setXDelegateOffset NOTIFY xOffsetChanged)
    Q_PROPERTY(double yDelegateOffset READ yDelegateOffset WRITE setYDelegateOffset NOTIFY yOffsetChanged)

public:
    explicit QelDeclarativeFastGrid(QQuickItem* parent = nullptr);
    ~QelDeclarativeFastGrid() override;

    double xDelegateOffset() const { return m_xOffset; }
    void setXDelegateOffset(double offset);
    double yDelegateOffset() const { return m_yOffset; }
    void setYDelegateOffset(double offset);

    /// Paint-node updates so far (what a repaint costs shows here).
    int paintNodeUpdates() const { return m_paintNodeUpdates; }
    /// Stamps in the last drawing (instances, with the software renderer).
    int stampCount() const { return m_stampCount; }

signals:
    void xOffsetChanged();
    void yOffsetChanged();

public slots:
    /// Qt Quick repaints whole items: both repaint the grid.
    void update(QRectF rect);
    void update();

protected:
    QSGNode* updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*) override;
    void updatePolish() override;
    void delegateReplaced() override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    /// The cells of the visible part of the grid, plus a row and a column.
    struct Cells
    {
        double width = 0.0;
        double height = 0.0;
        int firstColumn = 0;
        int columns = 0;
        int firstRow = 0;
        int rows = 0;
    };
    /// False while the grid or its delegate has no size.
    bool visibleCells(Cells& cells);
    /// The part of the grid a viewer can see: the grid clipped by every
    /// clipping ancestor and by the window.
    QRectF visibleRect() const;
    /// The software renderer's drawing: an instance at every visible cell.
    void placeInstances();
    void makeLayer();
    /// Repaints when the grid, an ancestor or the window moves or changes
    /// size; called again when the chain of ancestors changes.
    void watchVisibleArea();

    double m_xOffset = 0.0;
    double m_yOffset = 0.0;
    QQuickItem* m_layer = nullptr;
    /// The layer's texture provider (render thread), once seen.
    QPointer<QSGTextureProvider> m_provider;
    int m_paintNodeUpdates = 0;
    int m_stampCount = 0;
    std::vector<QMetaObject::Connection> m_areaWatch;
    /// Drawn by Qt Quick's software renderer.
    bool m_software = false;
    std::vector<Instance> m_instances;
};

class QelDeclarativeFastRepeater : public QelDeclarativeFastBase
{
    Q_OBJECT
    Q_PROPERTY(int size READ size WRITE setSize NOTIFY sizeChanged)

public:
    explicit QelDeclarativeFastRepeater(QQuickItem* parent = nullptr);
    ~QelDeclarativeFastRepeater() override;

    int size() const { return m_size; }
    /// Takes effect at the next drawing while dirty or animated.
    void setSize(int size);

    /// The instances shown, in index order.
    int entryCount() const { return int(m_entries.size()); }
    QQuickItem* entry(int index) const;

signals:
    void sizeChanged();

protected:
    void prepareContext(QQmlContext* context) override;
    void delegateReplaced() override;
    void updatePolish() override;

private:
    void renderEntries();

    int m_size = 0;
    std::vector<Instance> m_entries;
};
