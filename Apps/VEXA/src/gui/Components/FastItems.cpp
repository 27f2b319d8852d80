/*
 * Repeats one QML delegate many times, with a shared base that makes and deletes the instances.
 * When its window is known, the grid chooses between two ways of drawing: with a hardware renderer
 * updatePaintNode stamps a layer's texture, and with the software renderer updatePolish places
 * real instances. Both get their cells from visibleCells, so they agree on what is visible. The
 * repeater works only in updatePolish, keeping its list of instances in step with its size.
 */
#include "gui/Components/FastItems.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGDynamicTexture>
#include <QSGRendererInterface>
#include <QSGSimpleTextureNode>
#include <QSGTextureProvider>
#include <QtDebug>

#include <cmath>

// -- Base ---------------------------------------------------------------------------------

QelDeclarativeFastBase::QelDeclarativeFastBase(QQuickItem* parent) : QQuickItem(parent)
{
    // Without this flag the scene graph does not call updatePaintNode. The repeater clears it
    // again.
    setFlag(ItemHasContents);
}

QelDeclarativeFastBase::~QelDeclarativeFastBase()
{
    dropInstance();
}

// The order matters: the old instance goes and the warning is re-armed before delegateReplaced,
// because that hook may already make an instance of the new delegate and may have to warn about
// it.
void QelDeclarativeFastBase::setDelegate(QQmlComponent* delegate)
{
    if (delegate == m_delegate)
        return;
    m_delegate = delegate;
    dropInstance();
    m_warned = false;
    delegateReplaced();
    emit delegateChanged();
}

void QelDeclarativeFastBase::setDirty(bool dirty)
{
    m_dirty = dirty;
    if (dirty) {
        // Both steps are requested because subclasses draw in different ones: the repeater and the
        // software grid in updatePolish, the layered grid in updatePaintNode.
        polish();
        QQuickItem::update();
    }
}

void QelDeclarativeFastBase::setAnimated(bool animated)
{
    m_animated = animated;
}

void QelDeclarativeFastBase::clearDirty()
{
    m_dirty = false;
}

QQuickItem* QelDeclarativeFastBase::delegateItem()
{
    // A failed creation leaves the pointer null, so each later call tries again; warnOnce keeps
    // that from filling the log.
    if (!m_instance)
        m_instance = createInstance(&m_context);
    return m_instance;
}

void QelDeclarativeFastBase::prepareContext(QQmlContext*) {}

// Creates the item in two phases, so that its context and parent are in place before creation
// completes. `*context` is written only on success, and the caller then owns both the item and the
// context.
QQuickItem* QelDeclarativeFastBase::createInstance(QQmlContext** context)
{
    if (!m_delegate) {
        warnOnce("has no delegate");
        return nullptr;
    }
    // The context the component was declared in lets the delegate see the ids and properties
    // around it. A component without one falls back to this item's context.
    QQmlContext* parentContext = m_delegate->creationContext();
    if (!parentContext)
        parentContext = qmlContext(this);
    if (!parentContext) {
        warnOnce("has no QML context for its delegate");
        return nullptr;
    }
    auto* fresh = new QQmlContext(parentContext);
    // The properties must exist before beginCreate, or the delegate's bindings to them would not
    // resolve.
    prepareContext(fresh);
    QObject* object = m_delegate->beginCreate(fresh);
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item) {
        if (object) {
            // A begun creation is completed even for an object that is thrown away at once.
            m_delegate->completeCreate();
            delete object;
        }
        delete fresh;
        warnOnce("has a delegate that makes no item");
        return nullptr;
    }
    // Ours, not the engine's: the item deletes it with the context.
    QQmlEngine::setObjectOwnership(item, QQmlEngine::CppOwnership);
    // Set before completeCreate, so bindings to `parent` and Component.onCompleted find this item.
    // It sets only the visual parent, not the QObject owner, hence the explicit deletes elsewhere.
    item->setParentItem(this);
    m_delegate->completeCreate();
    *context = fresh;
    return item;
}

// Deletes from the back, so the instances kept hold their places: keeping 3 of 5 removes entry 4,
// then entry 3. Each item goes before its context, because its bindings are evaluated in that
// context.
void QelDeclarativeFastBase::dropInstances(std::vector<Instance>& list, size_t keep)
{
    while (list.size() > keep) {
        delete list.back().item;
        delete list.back().context;
        list.pop_back();
    }
}

// One flag covers every kind of failure, so only the first is logged until setDelegate installs
// another delegate.
void QelDeclarativeFastBase::warnOnce(const char* what)
{
    if (m_warned)
        return;
    m_warned = true;
    qWarning() << metaObject()->className() << objectName() << what << "and draws nothing";
}

void QelDeclarativeFastBase::dropInstance()
{
    delete m_instance;
    m_instance = nullptr;
    delete m_context;
    m_context = nullptr;
}

// -- Grid ---------------------------------------------------------------------------------

namespace {

/// Renders the grid's layer before the frame that stamps it: the layer is
/// hidden, so no node of its own asks for that.
class StampNode : public QSGNode
{
public:
    // The scene graph calls preprocess only on nodes that carry this flag.
    StampNode() { setFlag(UsePreprocess); }
    void preprocess() override
    {
        if (auto* dynamic = qobject_cast<QSGDynamicTexture*>(texture))
            dynamic->updateTexture();
    }

    // The texture belongs to the layer, not to this node. Should it be deleted between frames, the
    // pointer reads null and preprocess does nothing.
    QPointer<QSGTexture> texture;
};

} // namespace

QelDeclarativeFastGrid::QelDeclarativeFastGrid(QQuickItem* parent) : QelDeclarativeFastBase(parent) {}

QelDeclarativeFastGrid::~QelDeclarativeFastGrid()
{
    // The base destructor knows only the shared instance, so the grid must release its own list
    // here.
    dropInstances(m_instances, 0);
}

void QelDeclarativeFastGrid::setXDelegateOffset(double offset)
{
    if (offset == m_xOffset)
        return;
    m_xOffset = offset;
    emit xOffsetChanged();
    update();
}

void QelDeclarativeFastGrid::setYDelegateOffset(double offset)
{
    if (offset == m_yOffset)
        return;
    m_yOffset = offset;
    emit yOffsetChanged();
    update();
}

void QelDeclarativeFastGrid::update(QRectF)
{
    update();
}

void QelDeclarativeFastGrid::update()
{
    // The software renderer's instances are placed in updatePolish, which a plain repaint request
    // would not trigger.
    if (m_software)
        polish();
    QQuickItem::update();
}

void QelDeclarativeFastGrid::delegateReplaced()
{
    // The layer must go too: its source was the old delegate's instance, and makeLayer does
    // nothing while a layer exists.
    dropInstances(m_instances, 0);
    delete m_layer;
    m_layer = nullptr;
    makeLayer();
    update();
}

void QelDeclarativeFastGrid::itemChange(ItemChange change, const ItemChangeData& value)
{
    QelDeclarativeFastBase::itemChange(change, value);
    // The graphics API can be asked only once there is a window. A makeLayer call from an earlier
    // setDelegate returned for want of one, so it is repeated here.
    if (change == ItemSceneChange && value.window) {
        m_software = value.window->rendererInterface()->graphicsApi() == QSGRendererInterface::Software;
        makeLayer();
        update();
    }
    if (change == ItemSceneChange || change == ItemParentHasChanged)
        watchVisibleArea();
}

// Drops all connections and rebuilds them along the present chain of ancestors, so none to a
// former ancestor or window remains. The parentChanged connection is queued, so the rebuild runs
// after that signal has been delivered and not in the middle of it.
void QelDeclarativeFastGrid::watchVisibleArea()
{
    for (const QMetaObject::Connection& connection : m_areaWatch)
        disconnect(connection);
    m_areaWatch.clear();
    const auto repaint = [this] { update(); };
    for (QQuickItem* item = this; item; item = item->parentItem()) {
        for (auto changed : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                             &QQuickItem::heightChanged})
            m_areaWatch.push_back(connect(item, changed, this, repaint));
        m_areaWatch.push_back(connect(item, &QQuickItem::clipChanged, this, repaint));
        // A new chain of ancestors is watched anew.
        if (item != this)
            m_areaWatch.push_back(connect(item, &QQuickItem::parentChanged, this,
                                          &QelDeclarativeFastGrid::watchVisibleArea, Qt::QueuedConnection));
    }
    if (QQuickWindow* shown = window()) {
        m_areaWatch.push_back(connect(shown, &QWindow::widthChanged, this, repaint));
        m_areaWatch.push_back(connect(shown, &QWindow::heightChanged, this, repaint));
    }
}

void QelDeclarativeFastGrid::makeLayer()
{
    // Both setDelegate and entering a window lead here, in either order; the call that finds
    // everything present makes the layer.
    if (m_software || m_layer || !delegate() || !window())
        return;
    QQuickItem* instance = delegateItem();
    QQmlEngine* engine = qmlEngine(this);
    if (!instance || !engine)
        return;
    // The instance is seen only through this layer (hideSource); the layer
    // itself spans nothing, the stamps show its texture.
    QQmlComponent component(engine);
    // ShaderEffectSource has no public C++ class, so it is made from QML text and set up through
    // its properties.
    component.setData("import QtQuick 2.0\n"
                      "ShaderEffectSource { hideSource: true; live: true; width: 0; height: 0 }\n",
                      QUrl());
    auto* layer = qobject_cast<QQuickItem*>(component.create());
    if (!layer) {
        warnOnce("cannot make its layer");
        return;
    }
    QQmlEngine::setObjectOwnership(layer, QQmlEngine::CppOwnership);
    // The QObject parent deletes the layer with the grid; the parent item is what puts it into the
    // scene.
    layer->setParent(this);
    layer->setParentItem(this);
    layer->setProperty("sourceItem", QVariant::fromValue(instance));
    m_layer = layer;
    // The texture follows the delegate; the stamps must show each new one.
    connect(instance, &QQuickItem::widthChanged, this, [this] { update(); });
    connect(instance, &QQuickItem::heightChanged, this, [this] { update(); });
}

// Works in the grid's own coordinates. A grid 1000 wide at x = -300 inside a clipping ancestor 400
// wide gives 300 to 700. Areas that do not overlap leave an empty rectangle, and visibleCells then
// counts no cells.
QRectF QelDeclarativeFastGrid::visibleRect() const
{
    QRectF visible = boundingRect();
    for (const QQuickItem* ancestor = parentItem(); ancestor; ancestor = ancestor->parentItem())
        if (ancestor->clip())
            visible &= mapRectFromItem(ancestor, ancestor->boundingRect());
    if (const QQuickWindow* shown = window())
        visible &= mapRectFromScene(QRectF(0, 0, shown->width(), shown->height()));
    return visible;
}

bool QelDeclarativeFastGrid::visibleCells(Cells& cells)
{
    if (width() <= 0 || height() <= 0)
        return false;
    QQuickItem* instance = delegateItem();
    const double cw = instance ? instance->width() : 0.0;
    const double ch = instance ? instance->height() : 0.0;
    if (cw <= 0 || ch <= 0)
        return false;
    const QRectF clip = visibleRect();
    const double left = clip.x() + m_xOffset;
    const double top = clip.y() + m_yOffset;
    const double spanX = clip.width() - 2 * m_xOffset;
    const double spanY = clip.height() - 2 * m_yOffset;
    cells.width = cw;
    cells.height = ch;
    // With no offset, cells 10 wide and a visible part from 25 to 65, the first column is
    // floor(2.5) = 2 and the count is 4 + 1 = 5, covering 20 to 70. Without the extra column the
    // cells would end at 60. floor, unlike a plain cast, also rounds negative positions down.
    cells.firstColumn = int(std::floor(left / cw));
    cells.columns = clip.width() > 0 ? std::max(0, int(std::ceil(spanX / cw)) + 1) : 0;
    cells.firstRow = int(std::floor(top / ch));
    cells.rows = clip.height() > 0 ? std::max(0, int(std::ceil(spanY / ch)) + 1) : 0;
    return true;
}

QSGNode* QelDeclarativeFastGrid::updatePaintNode(QSGNode* oldNode, UpdatePaintNodeData*)
{
    ++m_paintNodeUpdates;
    auto* root = static_cast<StampNode*>(oldNode);
    // Returning null after deleting the node leaves the scene with nothing to draw here. The
    // software renderer always ends this way, having no layer, so its count from placeInstances is
    // left alone.
    auto empty = [&] {
        if (!m_software)
            m_stampCount = 0;
        delete root;
        return nullptr;
    };
    Cells cells;
    if (!m_layer || !visibleCells(cells))
        return empty();
    const double cw = cells.width;
    const double ch = cells.height;
    QSGTextureProvider* provider = m_layer->textureProvider();
    if (provider && provider != m_provider) {
        // A new texture (the layer's first, or a resized one) needs new
        // stamps; the layer may come to have one after this drawing.
        m_provider = provider;
        // The provider lives on the render thread; the queued connection brings the repaint
        // request to the GUI thread.
        connect(provider, &QSGTextureProvider::textureChanged, this, [this] { update(); }, Qt::QueuedConnection);
    }
    QSGTexture* texture = provider ? provider->texture() : nullptr;
    if (!texture)
        return empty();
    if (!root)
        root = new StampNode;
    root->texture = texture;

    const int firstColumn = cells.firstColumn;
    const int columns = cells.columns;
    const int firstRow = cells.firstRow;
    const int rows = cells.rows;
    // Rounding the size up closes the gaps that whole-pixel positions would leave. Cells 10.4 wide
    // land at 0, 10, 21 and 31, so some are 11 apart, and each stamp is 11 wide.
    const QSizeF cell(std::ceil(float(cw)), std::ceil(float(ch)));

    // The stamps' nodes are kept between drawings; only their number and
    // places change.
    const int wanted = columns * rows;
    // Stamps are removed or added at the end until there are exactly `wanted` children, which the
    // loop below relies on when it steps to the next sibling once per cell.
    int have = root->childCount();
    while (have > wanted) {
        QSGNode* last = root->lastChild();
        root->removeChildNode(last);
        delete last;
        --have;
    }
    while (have < wanted) {
        auto* stamp = new QSGSimpleTextureNode;
        stamp->setFiltering(QSGTexture::Nearest);
        root->appendChildNode(stamp);
        ++have;
    }
    auto* node = static_cast<QSGSimpleTextureNode*>(root->firstChild());
    for (int row = firstRow; row < firstRow + rows; ++row)
        for (int column = firstColumn; column < firstColumn + columns; ++column) {
            const QPoint at = QPointF(column * cw + m_xOffset, row * ch + m_yOffset).toPoint();
            // Set at every drawing, since the layer may have a new texture. The stamp does not own
            // it, so deleting a stamp leaves the texture alone.
            node->setTexture(texture);
            node->setRect(QRectF(at, cell));
            node = static_cast<QSGSimpleTextureNode*>(node->nextSibling());
        }
    m_stampCount = wanted;
    clearDirty();
    // This runs on the render thread, while update() belongs to the GUI thread, so the next frame
    // is requested through a queued call.
    if (animated())
        QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
    return root;
}

void QelDeclarativeFastGrid::updatePolish()
{
    if (m_software)
        placeInstances();
}

// Runs in the polish step, on the GUI thread, where items may be created and moved. Existing
// instances are reused, and only the difference to the wanted number is made or deleted.
void QelDeclarativeFastGrid::placeInstances()
{
    Cells cells;
    const bool any = visibleCells(cells);
    // The shared instance only measures the cell here.
    if (QQuickItem* measure = delegateItem())
        measure->setVisible(false);
    const size_t wanted = any ? size_t(cells.columns) * size_t(cells.rows) : 0;
    dropInstances(m_instances, wanted);
    while (m_instances.size() < wanted) {
        Instance made;
        made.item = createInstance(&made.context);
        if (!made.item)
            break;
        m_instances.push_back(made);
    }
    size_t next = 0;
    for (int row = cells.firstRow; row < cells.firstRow + cells.rows; ++row)
        for (int column = cells.firstColumn; column < cells.firstColumn + cells.columns; ++column) {
            // The list is shorter than the grid when an instance could not be made. This leaves
            // only the inner loop, but each remaining row stops here at once.
            if (next == m_instances.size())
                break;
            const QPoint at = QPointF(column * cells.width + m_xOffset, row * cells.height + m_yOffset).toPoint();
            m_instances[next++].item->setPosition(at);
        }
    m_stampCount = int(m_instances.size());
    clearDirty();
}

// -- Repeater -----------------------------------------------------------------------------

QelDeclarativeFastRepeater::QelDeclarativeFastRepeater(QQuickItem* parent) : QelDeclarativeFastBase(parent)
{
    // Each index is an item of its own: the repeater draws nothing itself.
    setFlag(ItemHasContents, false);
}

QelDeclarativeFastRepeater::~QelDeclarativeFastRepeater()
{
    dropInstances(m_entries, 0);
}

void QelDeclarativeFastRepeater::setSize(int size)
{
    if (size == m_size)
        return;
    // Reserving only prepares room; entries are made in renderEntries. A negative size is stored
    // as given but shows no entries.
    m_entries.reserve(size_t(std::max(0, size)));
    m_size = size;
    emit sizeChanged();
}

QQuickItem* QelDeclarativeFastRepeater::entry(int index) const
{
    return index >= 0 && index < entryCount() ? m_entries[size_t(index)].item : nullptr;
}

void QelDeclarativeFastRepeater::prepareContext(QQmlContext* context)
{
    // A placeholder, so that bindings to "index" resolve while the delegate is created. They
    // follow when renderEntries writes the real index.
    context->setContextProperty(QStringLiteral("index"), 0);
}

void QelDeclarativeFastRepeater::delegateReplaced()
{
    dropInstances(m_entries, 0);
    setDirty(true);
}

void QelDeclarativeFastRepeater::updatePolish()
{
    // A polish requested while neither flag is set leaves the entries as they are.
    if (dirty() || animated())
        renderEntries();
    clearDirty();
    if (animated())
        polish();
}

// Shrinks first, renumbers what is kept, then adds what is missing: going from 2 entries to 5
// makes indexes 2, 3 and 4. It stops at the first instance that cannot be made, so entryCount()
// may stay below size().
void QelDeclarativeFastRepeater::renderEntries()
{
    const size_t wanted = size_t(std::max(0, m_size));
    dropInstances(m_entries, wanted);
    for (size_t i = 0; i < m_entries.size(); ++i)
        m_entries[i].context->setContextProperty(QStringLiteral("index"), int(i));
    while (m_entries.size() < wanted) {
        Instance made;
        made.item = createInstance(&made.context);
        if (!made.item)
            return;
        // The count before the push is the new entry's position, so index and place in the list
        // agree.
        made.context->setContextProperty(QStringLiteral("index"), int(m_entries.size()));
        m_entries.push_back(made);
    }
}
