#pragma once
// What the scene tests and the scene benchmark share:
// - ArrangerRig: the arranger's scene model bound to a real state map, undo
//   stack and service object, with the grid's two states set, and boxes
//   made on it;
// - GridModel: a plain scene model of equal items on a grid, for the view;
// - QML pages from text on an engine that knows the program's types.
//
// GUI thread only.

#include "gui/QmlTypes.h"
#include "gui/ScriptRoot.h"
#include "gui/scenes/AbstractSceneModel.h"
#include "gui/scenes/AbstractSceneModelItem.h"
#include "gui/scenes/AuxiliarySceneClipItem.h"
#include "gui/scenes/DeclarativeSceneView.h"
#include "gui/scenes/SceneClipItem.h"
#include "gui/scenes/SongArrangerSceneModel.h"

#include "Undo/UndoManager.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include <QByteArray>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QRectF>
#include <QUrl>

#include <memory>
#include <vector>

namespace scenetest {

/// A box whose dissolving and nesting the tests can see. A leaf behaves as
/// a single clip does: it takes no children and breaks down to itself.
class Box : public SceneClipItem
{
public:
    enum class Kind { Group, Leaf };

    Box(SongArrangerSceneModel* model, StateMap* map, UndoManager* undo, Kind kind)
        : SceneClipItem(model, map, undo), m_kind(kind)
    {
    }

    void removeClip() override { ++removed; }
    bool canNest(SceneClipItem* clip) override { return m_kind == Kind::Group && SceneClipItem::canNest(clip); }
    SceneClipItem* breakDown() override { return m_kind == Kind::Leaf ? this : SceneClipItem::breakDown(); }

    int removed = 0;

private:
    const Kind m_kind;
};

struct ArrangerRig
{
    explicit ArrangerRig(double barWidth = 4.0, double rowHeight = 2.0)
    {
        root.setUndoManager(&undo);
        setNumber("/Client/Arranger/CurrentBarWidth", barWidth);
        setNumber("/Client/Arranger/DefaultClipHeight", rowHeight);
        model.setVexa(&root);
    }

    void setNumber(const char* path, double value)
    {
        held.push_back(map->getProperty(path));
        held.back()->setState(DoubleTranslator::createInitialState(value), true);
    }

    /// A box of `kind` at `rect` (in `parent`'s coordinates, or the scene's).
    Box* box(const QRectF& rect, SceneClipItem* parent = nullptr, Box::Kind kind = Box::Kind::Group)
    {
        auto* item = new Box(&model, map.get(), &undo, kind);
        model.addItem(item);
        if (parent)
            item->setParentItem(parent);
        item->setPos(rect.topLeft());
        item->setWidth(rect.width());
        item->setHeight(rect.height());
        return item;
    }
    Box* leaf(const QRectF& rect, SceneClipItem* parent = nullptr) { return box(rect, parent, Box::Kind::Leaf); }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    std::vector<qel::refptr<Property>> held;
    UndoManager undo;
    ScriptRoot root{map.get(), nullptr, nullptr};
    SongArrangerSceneModel model;
};

/// A plain model item of `size` at `pos` in `parent` (or nowhere yet).
inline AbstractSceneModelItem* makeItem(QSizeF size, QPointF pos = QPointF(), QGraphicsItem* parent = nullptr)
{
    auto* item = new AbstractSceneModelItem(parent);
    item->setWidth(size.width());
    item->setHeight(size.height());
    item->setPos(pos);
    return item;
}

/// Equal items in rows and columns: item (c, r) lies at
/// (c * cell.width + inset, r * cell.height + inset) with `size`.
class GridModel : public AbstractSceneModelController
{
public:
    GridModel(int columns, int rows, QSizeF cell = QSizeF(100.0, 60.0), QSizeF size = QSizeF(80.0, 40.0),
              double inset = 10.0)
        : m_cell(cell), m_size(size), m_inset(inset)
    {
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                add(c, r);
    }

    AbstractSceneModelItem* add(int column, int row)
    {
        auto* item = makeItem(m_size);
        addItemAt(item, column * m_cell.width() + m_inset, row * m_cell.height() + m_inset);
        return item;
    }

    /// The items whose rectangles meet `rect` (scene coordinates).
    int countIn(const QRectF& rect) const
    {
        int count = 0;
        for (QGraphicsItem* item : items())
            count += item->sceneBoundingRect().intersects(rect) ? 1 : 0;
        return count;
    }

private:
    const QSizeF m_cell;
    const QSizeF m_size;
    const double m_inset;
};

/// A QML page made from text; the engine knows the program's types.
struct QmlPage
{
    explicit QmlPage(const QByteArray& qml)
    {
        registerQmlTypes();
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("file:///ScenePage.qml")));
        root.reset(qobject_cast<QQuickItem*>(component.create()));
        errors = component.errorString();
    }
    ~QmlPage() { root.reset(); }

    template <class T>
    T* find(const char* name) const
    {
        return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }

    QQmlEngine engine;
    std::unique_ptr<QQuickItem> root;
    QString errors;
};

} // namespace scenetest
