/*
 * Keeps boxes on a grid of bars and rows, with the graphics-item parent deciding which group a box
 * belongs to. itemChange wires a box to its group as it joins, so its signals to leave, refit or
 * be checked reach that group, and a refit that notifies goes on to the next group up. A dragged
 * box enters through nest, which tries inner groups first, takes a cell from requestSlot, lets
 * isSlotFree judge it and only then moves the box. Leaving runs from emitLeaveParent through
 * onClipLeave to throwOut and breakDown, which dissolves a group left too small.
 */
#include "gui/scenes/SceneClipItem.h"

#include "gui/scenes/ChangeSignal.h"
#include "gui/scenes/SongArrangerSceneModel.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"

#include <QGraphicsScene>
#include <QMetaType>

#include <cmath>

namespace {

/// An item's rectangle in its parent's coordinates.
QRectF rectInParent(const QGraphicsItem* item)
{
    // Only the size of the bounding rectangle counts. Its own origin and any scale or rotation are
    // ignored, so this fits boxes whose bounding rectangle starts at (0, 0).
    return QRectF(item->pos(), item->boundingRect().size());
}

// Null for a null item, for an item that is no QGraphicsObject, and for a box already destroyed
// down to its base classes, which the cast no longer recognises.
SceneClipItem* asClip(QGraphicsItem* item)
{
    return item ? qobject_cast<SceneClipItem*>(item->toGraphicsObject()) : nullptr;
}

void registerMetaTypes()
{
    // The initialiser of the static runs at the first call only, so each further box costs just a
    // check.
    static const bool registered = [] {
        qRegisterMetaType<Slot>("Slot");
        qRegisterMetaType<SceneClipItem*>("SceneClipItem*");
        qRegisterMetaType<QGraphicsItem*>("QGraphicsItem *");
        return true;
    }();
    (void)registered;
}

} // namespace

SceneClipItem::SceneClipItem(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager)
    : AbstractSceneModelItemController(map, undoManager), m_sceneModel(model), m_type(QStringLiteral("Clip"))
{
    registerMetaTypes();
    // The slot is virtual, so the override of a derived box is what runs.
    connect(this, &QGraphicsObject::parentChanged, this, &SceneClipItem::onParentChanged);
    if (model) {
        // The box is named in the connection: sender() looks through every
        // connection the model has, a few per box.
        connect(this, &AbstractSceneModelItem::startDrag, model, [model, this] { model->onStartDrag(this); });
        connect(this, &AbstractSceneModelItem::drop, model, &SongArrangerSceneModel::onDrop);
        // The model is the context object: the connection ends when either side is destroyed, so
        // the lambda cannot run with a dead pointer.
        connect(this, &SceneClipItem::hilite, model, [model, this](bool on) { model->onHiliteClip(this, on); });
        connect(model, &SongArrangerSceneModel::resetPushSectors, this, &SceneClipItem::resetPushSectors);
    }
    // Without a map the state stays null, and sessionBusy() hands that null on.
    if (map)
        m_sessionBusy = map->getProperty("/Client/Session/Busy");
}

SceneClipItem::~SceneClipItem()
{
    // The graphics-item base leaves its parent after this destructor has
    // run: what it signals then must not reach this box's slots.
    disconnect(this, &QGraphicsObject::parentChanged, this, &SceneClipItem::onParentChanged);
}

// -- Flags ---------------------------------------------------------------------------------

void SceneClipItem::setShowTargetBox(bool newValue)
{
    scenes::setAndSignal(this, m_showTargetBox, newValue, &SceneClipItem::showTargetBoxChanged);
}

void SceneClipItem::setAnimationEnabled(bool newValue)
{
    scenes::setAndSignal(this, m_animationEnabled, newValue, &SceneClipItem::animationEnabledChanged);
}

void SceneClipItem::setAccepted(bool newValue)
{
    scenes::setAndSignal(this, m_accepted, newValue, &SceneClipItem::acceptedChanged);
}

void SceneClipItem::setHilited(bool newValue)
{
    scenes::setAndSignal(this, m_hilited, newValue, &SceneClipItem::hilitedChanged);
}

bool SceneClipItem::invalidPosition()
{
    return m_invalidPosition;
}

void SceneClipItem::setInvalidPosition(bool newValue)
{
    scenes::setAndSignal(this, m_invalidPosition, newValue, &SceneClipItem::invalidPositionChanged);
}

void SceneClipItem::setShowHorizontalPushLine(bool newValue)
{
    scenes::setAndSignal(this, m_showHorizontalPushLine, newValue, &SceneClipItem::showHorizontalPushLineChanged);
}

void SceneClipItem::setShowVerticalPushLine(bool newValue)
{
    scenes::setAndSignal(this, m_showVerticalPushLine, newValue, &SceneClipItem::showVerticalPushLineChanged);
}

// QRectF's equality compares each coordinate with qFuzzyCompare.
void SceneClipItem::setHPushSector(QRectF newValue)
{
    scenes::setAndSignal(this, m_hPushSector, newValue, &SceneClipItem::hPushSectorChanged);
}

void SceneClipItem::setVPushSector(QRectF newValue)
{
    scenes::setAndSignal(this, m_vPushSector, newValue, &SceneClipItem::vPushSectorChanged);
}

void SceneClipItem::resetPushSectors()
{
    // A null rectangle has neither width nor height, which is how updateBoundingBox tells that no
    // push is waiting.
    setHPushSector(QRectF());
    setVPushSector(QRectF());
}

void SceneClipItem::onHilite(bool value)
{
    // The two directions differ: switching on leaves the push lines as they are, switching off
    // clears both.
    if (value)
        setHilited(true);
    else
        dehilite();
}

void SceneClipItem::dehilite()
{
    setHilited(false);
    setShowHorizontalPushLine(false);
    setShowVerticalPushLine(false);
}

// -- Margins -------------------------------------------------------------------------------

double SceneClipItem::childMarginTop()
{
    return m_childMarginTop;
}

void SceneClipItem::setChildMarginTop(double childMarginTop)
{
    scenes::setAndSignal(this, m_childMarginTop, childMarginTop, &SceneClipItem::childMarginTopChanged);
}

double SceneClipItem::childMarginRight()
{
    return m_childMarginRight;
}

void SceneClipItem::setChildMarginRight(double childMarginRight)
{
    scenes::setAndSignal(this, m_childMarginRight, childMarginRight, &SceneClipItem::childMarginRightChanged);
}

double SceneClipItem::childMarginBottom()
{
    return m_childMarginBottom;
}

void SceneClipItem::setChildMarginBottom(double childMarginBottom)
{
    scenes::setAndSignal(this, m_childMarginBottom, childMarginBottom, &SceneClipItem::childMarginBottomChanged);
}

double SceneClipItem::childMarginLeft()
{
    return m_childMarginLeft;
}

void SceneClipItem::setChildMarginLeft(double childMarginLeft)
{
    scenes::setAndSignal(this, m_childMarginLeft, childMarginLeft, &SceneClipItem::childMarginLeftChanged);
}

void SceneClipItem::assignChildMargins(double top, double right, double bottom, double left)
{
    // Slots connected to the margins' change signals do not run. The new values count from the
    // next requestSlot or updateBoundingBox on.
    m_childMarginTop = top;
    m_childMarginRight = right;
    m_childMarginBottom = bottom;
    m_childMarginLeft = left;
}

// -- What a box is -------------------------------------------------------------------------

QString SceneClipItem::musicType()
{
    return m_type;
}

// breakDown calls this on a group it dissolves; with this empty form the item itself lives on.
void SceneClipItem::removeClip() {}

bool SceneClipItem::represents(QGraphicsItem* item)
{
    return item == this;
}

bool SceneClipItem::aux()
{
    return false;
}

bool SceneClipItem::canNest(SceneClipItem*)
{
    return true;
}

bool SceneClipItem::canMerge(SceneClipItem*)
{
    return false;
}

bool SceneClipItem::merge(SceneClipItem*)
{
    return false;
}

bool SceneClipItem::grid(double* barWidth, double* rowHeight) const
{
    // Without a model the outputs are not written, so callers set them to 0 first.
    return m_sceneModel && m_sceneModel->grid(barWidth, rowHeight);
}

bool SceneClipItem::leavesSimply() const
{
    return m_simpleLeave && controllers::isOn(m_simpleLeave.get());
}

// -- Slots of the grid ---------------------------------------------------------------------

QRectF SceneClipItem::slotRegion(SceneClipItem* clip)
{
    double bw = 0.0;
    double rh = 0.0;
    grid(&bw, &rh);
    // Uniting with a null rectangle gives the other one, so the region starts at the children's
    // corner and not at the origin. With bars of 100 and rows of 40, children covering 300 by 40
    // give a region of 400 by 80.
    QRectF region;
    const QList<QGraphicsItem*> children = childItems();
    for (QGraphicsItem* child : children)
        if (!clip || !clip->represents(child))
            region = region.united(rectInParent(child));
    return region.adjusted(0.0, 0.0, bw, rh);
}

Slot SceneClipItem::requestSlot(SceneClipItem* clip)
{
    // Clip and owner are filled in before the checks, so a refused request still names both, with
    // valid false.
    Slot slot;
    slot.clip = clip;
    slot.owner = this;
    double bw = 0.0;
    double rh = 0.0;
    if (!clip || !grid(&bw, &rh))
        return slot;

    // Half a row down, the point lies in the row that the first row of the clip covers most, so a
    // clip slightly above or below a row still finds it.
    const QPointF p = clip->mapToItem(this, QPointF(0.0, rh * 0.5));
    // floor and not a plain cast: a point 0.2 bars left of the margin belongs to column -1, while
    // a cast would cut it to 0.
    int column = int(std::floor((p.x() - m_childMarginLeft) / bw));
    int row = int(std::floor((p.y() - m_childMarginTop) / rh));
    const double cellLeft = column * bw + m_childMarginLeft;
    const double cellRight = cellLeft + bw;
    const double cellTop = row * rh + m_childMarginTop;
    const double cellBottom = cellTop + rh;

    // With bars of 100, no left margin and both side regions at 0.25, x = 110 lies in column 1 and
    // sets Left; x = 180 sets Right and moves on to column 2, whose left edge is nearer. From
    // beyond 125 to just before 175 no flag is set. Left is tested first, so it wins if the
    // regions overlap.
    if (p.x() <= cellLeft + m_sceneModel->leftROI() * bw) {
        slot.roi |= Slot::Left;
    } else if (p.x() >= cellRight - m_sceneModel->rightROI() * bw) {
        slot.roi |= Slot::Right;
        ++column;
    }
    // Judged apart from the columns, so a point near a corner gets two flags, such as Right |
    // Bottom.
    if (p.y() <= cellTop + m_sceneModel->topROI() * rh) {
        slot.roi |= Slot::Top;
    } else if (p.y() >= cellBottom - m_sceneModel->bottomROI() * rh) {
        slot.roi |= Slot::Bottom;
        ++row;
    }

    // Built after the shifts above, so the test concerns the cell finally chosen.
    const QRectF cell(column * bw + m_childMarginLeft, row * rh + m_childMarginTop, bw, rh);
    const QRectF region = slotRegion(clip);
    const QRectF overlap = region.intersected(cell);
    // A cell that misses the region, or only touches its edge, is pulled back to the nearest one
    // inside. With bars of 100 and a region from 0 to 400, the columns run from 0 to 3 (the right
    // edge is exclusive, hence the - 1), so column 6 becomes 3.
    if (overlap.width() < kTolerance || overlap.height() < kTolerance) {
        const int firstColumn = qRound((region.x() - m_childMarginLeft) / bw);
        const int lastColumn = qRound((region.x() + region.width() - m_childMarginLeft) / bw) - 1;
        column = qMin(lastColumn, qMax(column, firstColumn));
        const int firstRow = qRound((region.y() - m_childMarginTop) / rh);
        const int lastRow = qRound((region.y() + region.height() - m_childMarginTop) / rh) - 1;
        row = qMin(lastRow, qMax(row, firstRow));
    }
    slot.row = row;
    slot.column = column;
    slot.x = column * bw + m_childMarginLeft;
    slot.y = row * rh + m_childMarginTop;
    return slot;
}

bool SceneClipItem::isSlotFree(const Slot& slot)
{
    double bw = 0.0;
    double rh = 0.0;
    if (!grid(&bw, &rh))
        return false;
    const QRectF cell(slot.x, slot.y, bw, rh);
    // With a Top or Bottom flag the rows decide, even beside a Left or Right one. A child three
    // bars wide that starts in the cell's own row but left of it then does not block the cell;
    // without those flags it does.
    const bool vertical = (slot.roi & (Slot::Top | Slot::Bottom)) != 0;
    const QList<QGraphicsItem*> children = childItems();
    for (QGraphicsItem* child : children) {
        // A disabled child takes no room, and the asking clip must not block itself or be blocked
        // by a box standing for it.
        if (!child->isEnabled() || (slot.clip && slot.clip->represents(child)))
            continue;
        const QRectF rect = rectInParent(child);
        const QRectF overlap = rect.intersected(cell);
        // An overlap thinner than the tolerance is a shared edge blurred by rounding, not an
        // obstacle.
        if (overlap.width() < kTolerance || overlap.height() < kTolerance)
            continue;
        // A child that starts at the cell or after it is pushed away; one
        // reaching into the cell from before it takes the cell.
        const bool startsBefore =
            vertical ? rect.y() <= cell.y() - kTolerance : rect.x() <= cell.x() - kTolerance;
        if (startsBefore)
            return false;
    }
    return true;
}

Slot SceneClipItem::nest(SceneClipItem* clip)
{
    // The clip's accepted flag must be false on entry. Nothing here clears it, and with it set no
    // group would place the clip: the answer stays invalid.
    Slot result;
    if (!clip)
        return result;
    const QList<QGraphicsItem*> children = childItems();
    for (QGraphicsItem* child : children) {
        SceneClipItem* group = asClip(child);
        // A group being dragged must not be nested into itself or into a box that stands for it.
        if (!group || !group->isEnabled() || clip->represents(group))
            continue;
        // Inner groups are asked before this one, which makes the deepest fitting group win. A
        // refusal is overwritten by the next answer, so the accepted flag, not the slot, ends the
        // search.
        result = group->nest(clip);
        if (clip->accepted())
            break;
    }
    if (!clip->accepted() && canNest(clip)) {
        result = requestSlot(clip);
        double bw = 0.0;
        double rh = 0.0;
        result.valid = grid(&bw, &rh) && isSlotFree(result);
        if (result.valid) {
            if (clip->parentItem() != this) {
                // Must come before the new parent is set: the old group is still wired to the clip
                // and can throw it out, then dissolve or refit. Once the parent has changed that
                // wire is cut and the old group would never hear of it.
                clip->emitLeaveParent(true);
                clip->setParentItem(this);
                emit hilite(true);
            }
            // The slot's corner is in this box's coordinates, so the clip is placed only after it
            // has become a child.
            clip->setPos(result.x, result.y);
            clip->setAccepted(true);
        }
    }
    return result;
}

// -- Membership ----------------------------------------------------------------------------

SceneClipItem* SceneClipItem::breakDown()
{
    const QList<QGraphicsItem*> children = childItems();
    // A group inside another one may keep a single child; only a top-level one dissolves then. If
    // the one child is no clip box, the group still goes and the answer is null.
    if (children.size() == 1 && !parentItem()) {
        SceneClipItem* child = asClip(children.first());
        // The box a drag holds stays whole until it is dropped: it is what
        // the drop places (which dissolves it then, when it must). Asked
        // first: a view may delete this box as it goes.
        const bool held = child && m_sceneModel && m_sceneModel->draggedClip() == child;
        // The child must be out before removeClip, since a graphics item deletes its children
        // along with itself.
        if (child)
            throwOut(child);
        emitLeaveParent(true);
        removeClip();
        // The freed child is now top-level and may have to dissolve too: a group holding only a
        // group that holds one single clip ends as that clip.
        return child && !held ? child->breakDown() : child;
    }
    // The signal lets the enclosing group dissolve or refit in turn. A box that has no children by
    // nature must override breakDown, as SceneSimpleClipItem does, or it would remove itself here.
    if (children.isEmpty()) {
        emitLeaveParent(true);
        removeClip();
        return nullptr;
    }
    return this;
}

void SceneClipItem::onClipLeave(bool updateBBox)
{
    // sender() is set only while a signal is being delivered, so calling this slot directly does
    // nothing.
    SceneClipItem* child = qobject_cast<SceneClipItem*>(sender());
    if (!child)
        return;
    throwOut(child);
    // A marker of a drag passing through a clip's group leaves it as it
    // was: it never joined it.
    if (child->leavesSimply() || (child->aux() && !aux()))
        return;
    // Any other answer means this group has dissolved and must not be refitted. Without updateBBox
    // the group may still dissolve; only the refit is left out.
    if (breakDown() == this && updateBBox)
        updateBoundingBox(true);
}

void SceneClipItem::throwOut(SceneClipItem* clip)
{
    if (!clip)
        return;
    // Read before the moves below, which change the scene position.
    const QPointF p = clip->mapToScene(QPointF(0.0, 0.0));
    // setPos signals nothing for an unchanged coordinate. A member at y = 40 of a group at scene y
    // = 0 would keep its 40 at the top level; going through 41 makes the last setPos signal y,
    // with the new parent already in place.
    clip->moveBy(0.0, 1.0);
    clip->setParentItem(nullptr);
    clip->setY(p.y() + 1.0);
    clip->setPos(p);
}

void SceneClipItem::smartMove(QGraphicsItem* newParent, QPointF newPos)
{
    // The same detour as in throwOut, with newPos in the new parent's coordinates. No leaveParent
    // is sent, so the old group is unwired but does not dissolve or refit from here.
    moveBy(0.0, 1.0);
    setParentItem(newParent);
    setY(newPos.y() + 1.0);
    setPos(newPos);
}

void SceneClipItem::emitLeaveParent(bool updateBBox)
{
    emit leaveParent(updateBBox);
}

void SceneClipItem::emitBoundingBoxChanged(QRectF delta)
{
    emit boundingBoxChanged(delta);
}

void SceneClipItem::updateBoundingBox(bool notify)
{
    const QList<QGraphicsItem*> children = childItems();
    // An empty group keeps its size; removing it is breakDown's work.
    if (children.isEmpty())
        return;
    const QRectF old = rectInParent(this);
    const QRectF bounds = childrenBoundingRect();
    // With a left margin of 10, a right one of 5 and children from x = 110 to 310, dx is 100: the
    // children move back by 100, the box moves on by 100, and its width becomes 10 + 200 + 5 =
    // 215.
    const double dx = bounds.x() - m_childMarginLeft;
    const double dy = bounds.y() - m_childMarginTop;
    // The children's corner goes to the margins; their scene positions stay.
    for (QGraphicsItem* child : children)
        child->moveBy(-dx, -dy);
    moveBy(dx, dy);
    // A push waiting for a drop (a sibling of the dropped box may leave and
    // refit the group first) keeps its line where the children it divides
    // now lie.
    if (m_hPushSector.width() != 0.0 || m_hPushSector.height() != 0.0)
        setHPushSector(m_hPushSector.translated(-dx, 0.0));
    if (m_vPushSector.width() != 0.0 || m_vPushSector.height() != 0.0)
        setVPushSector(m_vPushSector.translated(0.0, -dy));
    // The bounds were measured before the shift, but only their size is used here, and moving all
    // children together does not change it.
    setWidth(m_childMarginLeft + bounds.width() + m_childMarginRight);
    setHeight(m_childMarginTop + bounds.height() + m_childMarginBottom);
    if (notify) {
        // Sent last, when place and size are final: the enclosing group refits at once on this
        // signal and measures this box as it stands.
        const QRectF now = rectInParent(this);
        emit boundingBoxChanged(QRectF(now.x() - old.x(), now.y() - old.y(), now.width() - old.width(),
                                       now.height() - old.height()));
    }
}

void SceneClipItem::onChildBBoxChanged(QRectF) {}

void SceneClipItem::onVerifyInScene()
{
    // A member's place is relative to its group and may not be judged against the scene's edges,
    // so only the top-level box is moved.
    if (!parentItem()) {
        if (x() < 0.0)
            setX(0.0);
        if (y() < 0.0)
            setY(0.0);
    }
    // Received by the same slot of the enclosing group, and so on up to the top.
    emit verifyInScene();
}

void SceneClipItem::onStartDrag() {}

void SceneClipItem::onDrop() {}

// -- Bar numbers ---------------------------------------------------------------------------

void SceneClipItem::onUpdateAbsBarNumber()
{
    // A top-level box counts as bar 1 wherever it stands. In a group numbered 5 with bars of 100,
    // a child at x = 210 gets 5 + qRound(2.1) = 7, so a left margin under half a bar does not
    // disturb the count.
    int number = 1;
    if (auto* group = qobject_cast<SceneClipItem*>(parentObject())) {
        double bw = 0.0;
        double rh = 0.0;
        if (!grid(&bw, &rh))
            return;
        number = group->absBarNumber() + qRound(x() / bw);
    }
    // An unchanged number ends the cascade here; the children are not asked.
    if (number == m_absBarNumber)
        return;
    // Stored before the signals, because the children read it from this box while they count
    // again.
    m_absBarNumber = number;
    emit absBarNumberChanged();
    emit updateAbsBarNumber();
}

void SceneClipItem::onXChanged()
{
    onUpdateAbsBarNumber();
}

void SceneClipItem::onParentChanged()
{
    // The number depends on the group as well as on x, so a new parent can change it even where x
    // stays the same.
    onUpdateAbsBarNumber();
    if (m_sceneModel)
        m_sceneModel->itemChangedSlot();
}

// -- Children and collisions ---------------------------------------------------------------

QVariant SceneClipItem::itemChange(GraphicsItemChange change, const QVariant& value)
{
    // Every change of a child's parent passes here, whichever method made it, so no caller has to
    // wire or unwire by hand.
    const QVariant result = AbstractSceneModelItemController::itemChange(change, value);
    if (change == ItemChildAddedChange)
        wireChild(value.value<QGraphicsItem*>(), true);
    else if (change == ItemChildRemovedChange)
        wireChild(value.value<QGraphicsItem*>(), false);
    return result;
}

void SceneClipItem::wireChild(QGraphicsItem* item, bool connecting)
{
    // Taken before the child is known for a clip: one being destroyed no
    // longer is one, and its entry must go all the same.
    QMetaObject::Connection toChild = connecting ? QMetaObject::Connection() : m_wiresToChildren.take(item);
    SceneClipItem* child = asClip(item);
    if (!child)
        return;
    // Name-based, so that the slots with a default argument are reached as
    // their argument-less forms (updateBoundingBox() notifies).
    struct Wire
    {
        const char* signal;
        const char* slot;
    };
    // Slots run in the order they were connected, so onChildBBoxChanged comes before the refit.
    static const Wire fromChild[] = {
        {SIGNAL(verifyInScene()), SLOT(onVerifyInScene())},
        {SIGNAL(leaveParent(bool)), SLOT(onClipLeave(bool))},
        {SIGNAL(boundingBoxChanged(QRectF)), SLOT(onChildBBoxChanged(QRectF))},
        {SIGNAL(boundingBoxChanged(QRectF)), SLOT(updateBoundingBox())},
    };
    // A unique connection is looked for among the sender's: the child's own
    // are few.
    for (const Wire& wire : fromChild) {
        if (connecting)
            QObject::connect(child, wire.signal, this, wire.slot, Qt::UniqueConnection);
        else
            QObject::disconnect(child, wire.signal, this, wire.slot);
    }
    // The group's one connection to the child is kept by the child's item:
    // a unique one would be looked for among the group's connections to all
    // its children, and a group of n children cost n squared to fill.
    if (!connecting) {
        // For a child that was never wired, take gave an empty connection, and disconnecting that
        // does nothing.
        QObject::disconnect(toChild);
        return;
    }
    // A new entry is an empty connection, which tests false, so a child reported twice is still
    // connected once.
    QMetaObject::Connection& wired = m_wiresToChildren[item];
    if (!wired)
        wired = QObject::connect(this, SIGNAL(updateAbsBarNumber()), child, SLOT(onUpdateAbsBarNumber()));
}

bool SceneClipItem::collidesWithItem(const QGraphicsItem* other, Qt::ItemSelectionMode mode) const
{
    // The two intersection modes compare plain rectangles; the containment modes are left to the
    // base class.
    if (mode != Qt::IntersectsItemShape && mode != Qt::IntersectsItemBoundingRect)
        return AbstractSceneModelItemController::collidesWithItem(other, mode);
    if (other == this)
        return true;
    if (!other)
        return false;
    // With neighbours on, only siblings can collide, so boxes of other groups are ruled out before
    // any geometry.
    if (m_neighbours && other->parentItem() != parentItem())
        return false;
    // Scene coordinates make boxes of different parents comparable. QRectF::intersects is false
    // for a shared edge, so boxes from 0 to 100 and from 100 to 200 meet only through the widening
    // below.
    QRectF mine(scenePos(), boundingRect().size());
    const QRectF theirs(other->scenePos(), other->boundingRect().size());
    // Neighbours: boxes that touch edge to edge collide too.
    if (m_neighbours)
        mine.adjust(-kTolerance, -kTolerance, kTolerance, kTolerance);
    return mine.intersects(theirs);
}

QList<SceneClipItem*> SceneClipItem::colliders(int flags)
{
    QList<SceneClipItem*> found;
    if (!parentItem() && !(flags & 2))
        return found;
    const QRectF mine = rectInParent(this);
    const QList<QGraphicsItem*> colliding = collidingItems(Qt::IntersectsItemBoundingRect);
    // The candidates come through collidesWithItem, which with neighbours on also reports boxes
    // that merely touch; the overlap test below drops those again.
    for (QGraphicsItem* item : colliding) {
        if (item->parentItem() != parentItem() || !item->isEnabled())
            continue;
        if ((flags & 1) && represents(item))
            continue;
        const QRectF overlap = mine.intersected(rectInParent(item));
        if (overlap.width() <= kTolerance || overlap.height() <= kTolerance)
            continue;
        if (SceneClipItem* clip = asClip(item))
            found.append(clip);
    }
    return found;
}

QList<SceneClipItem*> SceneClipItem::leafClips()
{
    const QList<QGraphicsItem*> children = childItems();
    // Whether a box is enabled is asked only once the descent has reached one without children; a
    // disabled one gives an empty list.
    if (children.isEmpty())
        return isEnabled() ? QList<SceneClipItem*>{this} : QList<SceneClipItem*>{};
    QList<SceneClipItem*> leaves;
    // Children that are no clip boxes are passed over, so a box holding nothing else yields no
    // leaf, not even itself.
    for (QGraphicsItem* child : children)
        if (SceneClipItem* clip = asClip(child))
            leaves += clip->leafClips();
    return leaves;
}
