/*
 * Ties the box of an arranger clip to the clip's states in the state map, in both directions. A
 * changed state arrives in stateChanged(), which moves, sizes or renests the box or emits a
 * signal; a changed box arrives in the on...Changed() handlers, which write the state through
 * storeNumber(). Each direction compares before it writes, which ends the circle between them.
 * While the model holds a box's numbers, as during a gesture, neither direction passes places and
 * sizes; storeNumbers() and takeStoredNumbers() bring the two together outside a hold. Single
 * clips add the pushing of neighbours as they grow, groups add margins and the rules for what may
 * nest in them.
 */
#include "gui/scenes/RealSceneClipItem.h"

#include "gui/scenes/SongArrangerSceneModel.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"

#include <QtGlobal>

#include <cmath>

using namespace controllers;

namespace realclipitem {

// Skips a null state and a value the state already has. The comparison is exact, so even a tiny
// rounding difference is written, and NaN, equal to nothing, is written each time.
void setNumberIfDifferent(Property* property, double value)
{
    if (property && number(property) != value)
        setNumber(property, value);
}

} // namespace realclipitem

using realclipitem::setNumberIfDifferent;

RealSceneClipItem::RealSceneClipItem(const QString& clipId, SongArrangerSceneModel* model, StateMap* map,
                                     UndoManager* undoManager)
    : SceneClipItem(model, map, undoManager), m_clipId(clipId),
      m_prefix("/Client/Arranger/Clips/" + clipId.toStdString() + "/")
{
    // The handlers are connected before the states are observed. Without a map the box keeps these
    // connections, but its states stay null and storeNumber() drops what it is given.
    connect(this, &QGraphicsObject::xChanged, this, &RealSceneClipItem::onXChanged);
    connect(this, &QGraphicsObject::yChanged, this, &RealSceneClipItem::onYChanged);
    connect(this, &AbstractSceneModelItem::itemWidthChanged, this, &RealSceneClipItem::onWidthChanged);
    connect(this, &AbstractSceneModelItem::itemHeightChanged, this, &RealSceneClipItem::onHeightChanged);
    if (!map)
        return;
    m_deleteClip = map->getProperty("/Client/Arranger/DeleteClipInternal");
    // Read once: the type is not among the states observed below, so a later change of it is not
    // followed here.
    setType(text(map->property(m_prefix + "Type").get()));

    const auto take = [&](const char* name) { return map->property(m_prefix + name); };
    m_parentId = take("ParentID");
    m_name = take("Name");
    m_localX = take("LocalXPosition");
    m_localY = take("LocalYPosition");
    // Not observed: the row is derived from LocalYPosition, and applyLocalY() writes it.
    m_rowIdx = take("RowIdx");
    m_lengthState = take("Length");
    m_loopedLength = take("LoopedLength");
    m_height = take("Height");
    m_sourceIdState = take("SourceID");
    m_isPlaying = take("IsPlaying");
    m_playStatus = take("PlayStatus");
    m_mute = take("Mute");
    m_playPosition = take("PlayPosition");
    m_leaveParent = take("LeaveParent");
    m_isSimpleLeave = take("IsSimpleLeave");
    setSimpleLeave(m_isSimpleLeave);

    // Group first, so that the place that follows is read in the group.
    for (Property* p : {m_parentId.get(), m_name.get(), m_localX.get(), m_localY.get(), m_lengthState.get(),
                        m_loopedLength.get(), m_height.get(), m_isPlaying.get(), m_playStatus.get(), m_mute.get(),
                        m_playPosition.get(), m_sourceIdState.get(), m_leaveParent.get()})
        observe(p);
}

RealSceneClipItem::~RealSceneClipItem()
{
    // Named with its class because a virtual call in a destructor goes no further down than this
    // class anyway; a derived class has to let go of its own states in its own destructor.
    RealSceneClipItem::unbindStates();
    // Cut here, so that a move or resize while the base classes are being destroyed cannot call a
    // handler of a part that is already gone.
    disconnect(this, &QGraphicsObject::xChanged, this, &RealSceneClipItem::onXChanged);
    disconnect(this, &QGraphicsObject::yChanged, this, &RealSceneClipItem::onYChanged);
    disconnect(this, &AbstractSceneModelItem::itemWidthChanged, this, &RealSceneClipItem::onWidthChanged);
    disconnect(this, &AbstractSceneModelItem::itemHeightChanged, this, &RealSceneClipItem::onHeightChanged);
}

void RealSceneClipItem::observe(Property* property)
{
    if (property)
        property->addObserver(this, true);
}

void RealSceneClipItem::unbindStates()
{
    // A second call ends here, so a derived destructor and this one may both unbind.
    if (!m_bound)
        return;
    // Cleared before the observers go: from here on stateChanged() and storeNumber() do nothing.
    // The handles are kept, so getters such as name() still read their states.
    m_bound = false;
    // Must list the same states as the constructor observes; one left out would go on telling a
    // box that no longer exists.
    for (Property* p : {m_parentId.get(), m_name.get(), m_localX.get(), m_localY.get(), m_lengthState.get(),
                        m_loopedLength.get(), m_height.get(), m_isPlaying.get(), m_playStatus.get(), m_mute.get(),
                        m_playPosition.get(), m_sourceIdState.get(), m_leaveParent.get()})
        if (p)
            p->removeObserver(this);
}

std::string RealSceneClipItem::statePath(const char* name) const
{
    return m_prefix + name;
}

// -- State to box --------------------------------------------------------------------------

void RealSceneClipItem::stateChanged(Property* property)
{
    if (!m_bound || !property)
        return;
    // A place or size that is no number stays out of the box: the box would
    // write it back (NaN differs from itself) and hear it again, for good.
    const bool geometry = property == m_localX.get() || property == m_localY.get()
                          || property == m_loopedLength.get() || property == m_height.get();
    if (geometry && !std::isfinite(number(property))) {
        qWarning("Clip %s: its %s is no number; its box stays as it is", qPrintable(m_clipId),
                 qPrintable(QString::fromUtf8(property->path().data(), int(property->path().size()))));
        return;
    }
    // What the box shows replaces it when the gesture under way ends (a
    // change of group tells the old place again, for one).
    if (geometry && sceneModel() && sceneModel()->holdsNumbersOf(this))
        return;
    if (property == m_parentId.get()) {
        applyParentId();
        emit parentIdChanged();
    } else if (property == m_name.get()) {
        // No copy of the name is kept: the signal tells listeners to ask name(), which reads the
        // state. The play and mute states below work the same way.
        emit nameChanged();
    } else if (property == m_localX.get()) {
        // Comes back through onXChanged(), where storeNumber() finds the state equal and stops.
        setX(number(property));
    } else if (property == m_localY.get()) {
        applyLocalY();
    } else if (property == m_lengthState.get()) {
        m_length = number(property);
        emit lengthChanged();
    } else if (property == m_loopedLength.get()) {
        // The box is as wide as the looped length, not the length; Length only changes m_length.
        setWidth(number(property));
        emit loopedLengthChanged();
    } else if (property == m_sourceIdState.get()) {
        // Without a translator the text is not taken: m_sourceId keeps its value and no signal
        // goes out.
        if (property->translator()) {
            m_sourceId = text(property);
            emit sourceIDChanged();
        }
    } else if (property == m_height.get()) {
        setHeight(number(property));
    } else if (property == m_isPlaying.get()) {
        emit isPlayingChanged();
    } else if (property == m_playStatus.get()) {
        emit playStatusChanged();
    } else if (property == m_mute.get()) {
        emit muteChanged();
    } else if (property == m_playPosition.get()) {
        emit playPositionChanged();
    } else if (property == m_leaveParent.get()) {
        // Works as a trigger: it is switched off again once the signal is out, and the change to
        // off finds isOn() false and does nothing.
        if (isOn(property)) {
            emitLeaveParent(true);
            setOn(property, false);
        }
    }
}

void RealSceneClipItem::applyParentId()
{
    // An empty id, or one without a box, puts the box at the top level; a box that may not hold
    // this one leaves it where it is.
    const QString id = text(m_parentId.get());
    SceneClipItem* group = nullptr;
    if (!id.isEmpty() && sceneModel()) {
        group = sceneModel()->clipItemById(id);
        // While the model builds its boxes the group may simply come later.
        if (!group && !sceneModel()->isSyncing())
            qWarning("Clip %s names the group %s, which has no box: its box goes to the top level",
                     qPrintable(m_clipId), qPrintable(id));
    }
    // A clip that names itself goes to the top level. isAncestorOf() would not catch this, since
    // an item is not its own ancestor.
    if (group == this)
        group = nullptr;
    // Never into a box that is no group's or lies inside this one: the boxes
    // would go round (see SongArrangerSceneModel::mirrorClipList).
    if (group && (!qobject_cast<SceneCompoundClipItem*>(group) || isAncestorOf(group))) {
        qWarning("Clip %s names %s, which is no group outside it: its box stays where it is", qPrintable(m_clipId),
                 qPrintable(id));
        return;
    }
    if (parentItem() != group)
        setParentItem(group);
}

void RealSceneClipItem::applyLocalY()
{
    const double local = number(m_localY.get());
    // LocalYPosition counts from below the group's top margin: 2 in a group with margin 1.5 gives
    // y 3.5. localYToStore() is the inverse, and the two must change together.
    setY(local + parentMarginTop());
    // Toward zero: 2.75 is row 2, -0.5 row 0.
    const int row = int(std::trunc(local));
    if (m_rowIdx && integer(m_rowIdx.get()) != row)
        setInteger(m_rowIdx.get(), row);
}

double RealSceneClipItem::parentMarginTop() const
{
    // At the top level there is no margin, and the local y is the box's y.
    auto* group = qobject_cast<SceneClipItem*>(parentObject());
    return group ? group->childMarginTop() : 0.0;
}

// -- Box to state --------------------------------------------------------------------------

void RealSceneClipItem::storeNumber(Property* property, double value)
{
    // A value the state holds already is one the box took from it (a box
    // made during a gesture takes its states so): no change to hold.
    if (!m_bound || !property || number(property) == value)
        return;
    // When the model takes the number into its hold, the state is left alone. Without a model it
    // is written at once.
    if (!(sceneModel() && sceneModel()->holdNumbersOf(this)))
        setNumber(property, value);
}

double RealSceneClipItem::localXToStore() const
{
    double value = x();
    // In a group x is rounded to hundredths: 3.14159 becomes qRound(314.159) = 314, then 3.14. The
    // stored value then differs from x, so the state's change moves the box to 3.14; rounding that
    // again gives the same number, and the exchange ends.
    if (parentItem() && sceneModel() && sceneModel()->adjustClipsHorizontally())
        value = qRound(value * 100.0) * 0.01;
    return value;
}

double RealSceneClipItem::localYToStore() const
{
    return y() - parentMarginTop();
}

void RealSceneClipItem::onXChanged()
{
    SceneClipItem::onXChanged();
    storeNumber(m_localX.get(), localXToStore());
}

void RealSceneClipItem::onYChanged()
{
    // While the session is busy a move stays in the box and LocalYPosition keeps its value. No
    // busy state counts as not busy.
    if (!(sessionBusy() && isOn(sessionBusy())))
        storeNumber(m_localY.get(), localYToStore());
}

void RealSceneClipItem::onWidthChanged(double)
{
    // The signal's argument is not used; the full width is read from the box.
    storeNumber(m_loopedLength.get(), width());
}

void RealSceneClipItem::onHeightChanged(double)
{
    storeNumber(m_height.get(), height());
}

void RealSceneClipItem::numbersToStore(std::vector<Number>& out) const
{
    if (!m_bound)
        return;
    // An entry's state may be null; whoever goes through the list must allow for that, as
    // setNumberIfDifferent() does.
    out.push_back({m_localX.get(), localXToStore()});
    // The same condition as in onYChanged(), so that collecting the numbers does not bring in a y
    // that the handler would have left out.
    if (!(sessionBusy() && isOn(sessionBusy())))
        out.push_back({m_localY.get(), localYToStore()});
    out.push_back({m_loopedLength.get(), width()});
    out.push_back({m_height.get(), height()});
    // The group's clip makes its length its looped length.
    if (qobject_cast<const SceneCompoundClipItem*>(this))
        out.push_back({m_lengthState.get(), width()});
}

void RealSceneClipItem::storeNumbers()
{
    // Every value is collected before the first write: a write can come back through
    // stateChanged() and move the box, which must not alter the numbers still to be stored.
    std::vector<Number> numbers;
    numbersToStore(numbers);
    for (const Number& n : numbers)
        // The group's length follows its looped length by itself.
        if (n.state != m_lengthState.get())
            setNumberIfDifferent(n.state, n.value);
}

void RealSceneClipItem::takeStoredNumbers()
{
    // Treats each state as if it had just changed, so the same checks apply: numbers the model
    // still holds are not taken, and a value that is not finite leaves the box as it is.
    for (Property* p : {m_localX.get(), m_localY.get(), m_loopedLength.get(), m_height.get()})
        if (p)
            stateChanged(p);
}

void RealSceneClipItem::onParentChanged()
{
    if (m_bound) {
        auto* group = qobject_cast<RealSceneClipItem*>(parentObject());
        // A parent that is no RealSceneClipItem counts as none and gives an empty id. The
        // comparison keeps a nesting that came from the state, through applyParentId(), from being
        // written back.
        const QString id = group ? group->clipId() : QString();
        if (text(m_parentId.get()) != id)
            setText(m_parentId.get(), id);
    }
    SceneClipItem::onParentChanged();
}

void RealSceneClipItem::marginChanged()
{
    // The value has not changed, only what it is measured from. Telling the observers again makes
    // applyLocalY() place the box with the group's present margin.
    if (m_localY)
        m_localY->notifyObservers();
}

void RealSceneClipItem::setName(QString name)
{
    // nameChanged() is not emitted here; it follows from stateChanged() when the state reports the
    // new name.
    if (m_name && text(m_name.get()) != name)
        setText(m_name.get(), name);
}

QString RealSceneClipItem::name()
{
    return text(m_name.get());
}

void RealSceneClipItem::setLoopedLength(double length)
{
    setNumberIfDifferent(m_loopedLength.get(), length);
}

double RealSceneClipItem::loopedLength()
{
    return number(m_loopedLength.get());
}

double RealSceneClipItem::length()
{
    return number(m_lengthState.get());
}

void RealSceneClipItem::setLength(double value)
{
    setNumberIfDifferent(m_lengthState.get(), value);
}

bool RealSceneClipItem::mute()
{
    return isOn(m_mute.get());
}

bool RealSceneClipItem::isPlaying()
{
    return isOn(m_isPlaying.get());
}

int RealSceneClipItem::playStatus()
{
    // -1 stands for a state that is absent or has no entries to index.
    if (!m_playStatus || entries(m_playStatus.get()).isEmpty())
        return -1;
    return listIndex(m_playStatus.get());
}

double RealSceneClipItem::playPosition()
{
    return number(m_playPosition.get());
}

bool RealSceneClipItem::namesGroup() const
{
    // Goes by the stored id, not by where the box lies: true also while the named group has no box
    // yet.
    return m_parentId && !text(m_parentId.get()).isEmpty();
}

double RealSceneClipItem::storedX() const
{
    // May differ from x() while the model holds the box's numbers.
    return number(m_localX.get());
}

void RealSceneClipItem::removeClip()
{
    // Only asks for the deletion, by writing the id into a state shared by all clips; the box
    // itself is not touched here.
    if (m_deleteClip)
        setText(m_deleteClip.get(), m_clipId);
}

QRectF RealSceneClipItem::slotRegion(SceneClipItem* clip)
{
    if (!parentItem()) {
        const QRectF r = SceneClipItem::slotRegion(clip);
        if (!clip)
            return r;
        // Grown to the left and upwards by the clip's size, since the region is for its top left
        // corner: (0, 0, 10, 4) with a clip of 3 by 1 becomes (-3, -1, 13, 5), with the right and
        // bottom edges unmoved.
        return QRectF(r.x() - clip->width(), r.y() - clip->height(), r.width() + clip->width(),
                      r.height() + clip->height());
    }
    double bw = 0.0;
    double rh = 0.0;
    grid(&bw, &rh);
    QRectF region;
    QRectF markerCell;
    const QList<QGraphicsItem*> children = childItems();
    for (QGraphicsItem* child : children) {
        const QRectF rect(child->pos(), child->boundingRect().size());
        // Children the clip does not stand for make up the region. The clip itself adds nothing,
        // and another child it represents counts as a single grid cell at its place, whatever its
        // size.
        if (!clip || !clip->represents(child))
            region = region.united(rect);
        else if (child != clip)
            markerCell = QRectF(child->pos(), QSizeF(bw, rh));
    }
    // One free cell to the right and below: children covering (0, 0, 8, 2) with cells of 4 by 1
    // give (0, 0, 12, 3). With no other children it is one cell at the origin.
    region = region.adjusted(0.0, 0.0, bw, rh);
    // Joined after the growth, so that the marker's cell does not get a free cell of its own.
    if (!markerCell.isNull())
        region = region.united(markerCell);
    return region;
}

// -- Single clips --------------------------------------------------------------------------

SceneSimpleClipItem::SceneSimpleClipItem(const QString& clipId, SongArrangerSceneModel* model, StateMap* map,
                                         UndoManager* undoManager)
    : RealSceneClipItem(clipId, model, map, undoManager)
{
    if (!map)
        return;
    m_instrumentId = map->property(statePath("InstrumentId"));
    m_pushClips = map->property(statePath("PushClips"));
    // Observed here and not through the base constructor, during which this class's stateChanged()
    // could not yet be reached.
    observe(m_instrumentId.get());
    observe(m_pushClips.get());
}

SceneSimpleClipItem::~SceneSimpleClipItem()
{
    // Has to run before the base destructor, while this class's handles still exist.
    SceneSimpleClipItem::unbindStates();
}

void SceneSimpleClipItem::unbindStates()
{
    if (m_instrumentId)
        m_instrumentId->removeObserver(this);
    if (m_pushClips)
        m_pushClips->removeObserver(this);
    // The null handles make a repeated call skip the removal, and onWidthChanged() then takes
    // pushing as off.
    m_instrumentId = nullptr;
    m_pushClips = nullptr;
    RealSceneClipItem::unbindStates();
}

void SceneSimpleClipItem::stateChanged(Property* property)
{
    if (property && property == m_instrumentId.get())
        return;
    if (property && property == m_pushClips.get()) {
        // The switch belongs to one clip but the animation to the whole model, so the clip that
        // reported last decides.
        if (sceneModel() && !(sessionBusy() && isOn(sessionBusy())))
            sceneModel()->setAnimationEnabled(isOn(property));
        return;
    }
    RealSceneClipItem::stateChanged(property);
}

void SceneSimpleClipItem::onWidthChanged(double delta)
{
    // First, so that the new width has been stored or taken into the model's hold before
    // neighbours are pushed.
    RealSceneClipItem::onWidthChanged(delta);
    // A clip that shrinks or keeps its width needs no room: nothing is pushed and no scene check
    // is asked for.
    if (delta <= 0.0 || !sceneModel())
        return;
    if (m_pushClips && isOn(m_pushClips.get())) {
        sceneModel()->updatePushSectors(this, int(Slot::Left), int(Slot::Right | Slot::Bottom));
        sceneModel()->pushClips(this, nullptr);
    }
    emit sceneModel()->checkSceneBBox();
}

// -- Groups --------------------------------------------------------------------------------

void SceneCompoundClipItem::setHeight(double h)
{
    // A height given while the session is busy is dropped, not kept for later.
    if (sessionBusy() && isOn(sessionBusy()))
        return;
    RealSceneClipItem::setHeight(h);
}

void SceneCompoundClipItem::onChildMarginTopChanged()
{
    const double margin = childMarginTop();
    const QList<QGraphicsItem*> children = childItems();
    for (QGraphicsItem* child : children) {
        child->moveBy(0.0, margin);
        if (auto* clip = qobject_cast<RealSceneClipItem*>(child->toGraphicsObject()))
            clip->marginChanged();
    }
    // Ends with the same work as a changed bottom margin: the new box size, then the push.
    onChildMarginBottomChanged();
}

void SceneCompoundClipItem::onChildMarginBottomChanged()
{
    // Before the push, so that the sectors are worked out from the new size.
    updateBoundingBox(true);
    SongArrangerSceneModel* model = sceneModel();
    if (!model)
        return;
    // The former setting is put back at the end instead of false, so a caller that had already
    // blocked the signal keeps it blocked.
    const bool blocked = model->blockModelChanged();
    model->setBlockModelChanged(true);
    model->updatePushSectors(this, int(Slot::Left | Slot::Top), int(Slot::Right | Slot::Bottom));
    model->pushClips(this, nullptr);
    model->setBlockModelChanged(blocked);
}

bool SceneMultiClipItem::canNest(SceneClipItem* clip)
{
    if (!clip)
        return false;
    // Only these two types fit; groups are refused.
    const QString type = clip->musicType();
    if (type != QLatin1String("DSPClip") && type != QLatin1String("AudioClip"))
        return false;
    // A box at the top level takes them wherever they lie; the test of place below is for a box
    // inside another group.
    if (!parentItem())
        return true;
    const double rh = sceneModel() ? sceneModel()->rowHeight() : 0.0;
    // Tests the point half a row below the clip's top left corner. With row height 1, margin 1 and
    // bottomROI() 0.25, the accepted area starts 0.75 below the box's top: a clip at 0.3 (point
    // 0.8) fits, one at 0.2 (point 0.7) does not.
    const QPointF p = clip->mapToItem(this, QPointF(0.0, rh * 0.5));
    const double b = childMarginTop() - (sceneModel() ? sceneModel()->bottomROI() : 0.0) * rh;
    QRectF r = boundingRect();
    r.setTop(r.top() + b);
    return r.contains(p);
}

bool SceneSongClipItem::canNest(SceneClipItem* clip)
{
    if (!clip)
        return false;
    // Also takes a MultiClip, but no further type, and does not look at the clip's place.
    const QString type = clip->musicType();
    return type == QLatin1String("DSPClip") || type == QLatin1String("AudioClip") ||
           type == QLatin1String("MultiClip");
}
