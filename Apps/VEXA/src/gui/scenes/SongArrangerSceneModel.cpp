#include "gui/scenes/SongArrangerSceneModel.h"

#include "gui/ScriptRoot.h"
#include "gui/scenes/AuxiliarySceneClipItem.h"
#include "gui/scenes/ChangeSignal.h"
#include "gui/scenes/RealSceneClipItem.h"
#include "Undo/UndoGestureStep.h"

#include "Clips/ClipController.h"
#include "Support/PropertyValues.h"
#include "Support/UndoMacroScope.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

using namespace controllers;

QEL_PAUSE_HOOK_DEFINE(ArrangerScenePoint);

// Named, not anonymous: the build joins several files into one unit.
namespace arrangermodel {

constexpr double kTol = SceneClipItem::kTolerance;
constexpr int kRightBottom = Slot::Right | Slot::Bottom;

SceneClipItem* toClip(QGraphicsItem* item)
{
    return item ? qobject_cast<SceneClipItem*>(item->toGraphicsObject()) : nullptr;
}

SceneClipItem* parentClip(QGraphicsItem* item)
{
    return item ? toClip(item->parentItem()) : nullptr;
}

QRectF boxRect(const QGraphicsItem* item)
{
    return QRectF(item->pos(), item->boundingRect().size());
}

bool isZeroSized(const QRectF& r)
{
    return r.width() == 0.0 && r.height() == 0.0;
}

SceneClipItem* topLevelOf(SceneClipItem* item)
{
    while (SceneClipItem* up = parentClip(item))
        item = up;
    return item;
}

QRectF sceneRectOf(const QGraphicsItem* item)
{
    return QRectF(item->scenePos(), item->boundingRect().size());
}

/// Whether two places overlap by more than the tolerance each way.
bool overlap(const QRectF& a, const QRectF& b)
{
    const QRectF meet = a.intersected(b);
    return meet.width() > kTol && meet.height() > kTol;
}

/// The top-level boxes at `places` when the one at `pusher` may reach over
/// none of them: each one it reaches over moves down below it, and what
/// that one then reaches moves below it, and so on. The places are updated;
/// answers which moved. Each box moves only down, below the one that
/// pushed it, so the walk ends.
std::vector<bool> settleBelow(const QRectF& pusher, std::vector<QRectF>& places)
{
    std::vector<bool> moved(places.size(), false);
    // -1 stands for the pusher itself.
    std::vector<int> pushers{-1};
    for (size_t next = 0; next < pushers.size(); ++next) {
        const int by = pushers[next];
        const QRectF p = by < 0 ? pusher : places[size_t(by)];
        for (size_t i = 0; i < places.size(); ++i) {
            if (int(i) == by || !overlap(p, places[i]) || places[i].top() >= p.bottom())
                continue;
            places[i].moveTop(p.bottom());
            moved[i] = true;
            pushers.push_back(int(i));
        }
    }
    return moved;
}

} // namespace arrangermodel

using namespace arrangermodel;

// -- A gesture's numbers ------------------------------------------------------------------

/// The places and sizes a gesture gives the clip boxes, stored whole or
/// refused whole. From its making until store() the boxes write none of
/// them: each box that moves notes itself (holdNumbersOf). store() judges
/// every number the noted boxes would store as the state's own guard would
/// (ClipController::refusalOf) and stores them all, or none and answers why.
/// A refused gesture takes its undo step back while the boxes still write
/// nothing, then refuse() shows each noted box as its states hold it and
/// tells the user. Ended without store(), the boxes show their states.
/// Inside another gesture's numbers it does nothing: the outer one decides.
class SongArrangerSceneModel::GestureNumbers
{
public:
    explicit GestureNumbers(SongArrangerSceneModel* model) : m_model(model), m_holding(!model->m_holdingNumbers)
    {
        if (m_holding)
            m_model->m_holdingNumbers = true;
    }
    ~GestureNumbers() { release(); }
    GestureNumbers(const GestureNumbers&) = delete;
    GestureNumbers& operator=(const GestureNumbers&) = delete;

    /// Empty once every number is stored (or the outer gesture decides);
    /// otherwise why none was, naming the first that would be refused.
    QString store()
    {
        if (!m_holding)
            return QString();
        std::vector<RealSceneClipItem::Number> numbers;
        for (const QPointer<RealSceneClipItem>& box : m_model->m_heldBoxes) {
            if (!box)
                continue;
            numbers.clear();
            box->numbersToStore(numbers);
            for (const RealSceneClipItem::Number& n : numbers) {
                const QString refused = ClipController::refusalOf(n.state, n.value);
                if (!refused.isEmpty())
                    return tr("The clip \"%1\" would not fit in the song: %2.").arg(box->name(), refused);
            }
        }
        endHold(&RealSceneClipItem::storeNumbers);
        return QString();
    }
    /// After the gesture's step was taken back: the boxes show what is
    /// stored, and the user learns that `gesture` was refused, and why.
    void refuse(const QString& gesture, const QString& why)
    {
        release();
        m_model->tellRefused(gesture, why);
    }

private:
    /// Ends the hold; each box held then stores or drops what it holds
    /// (`step`), which may touch the held lists, so they are taken first.
    void endHold(void (RealSceneClipItem::*step)())
    {
        m_holding = false;
        m_model->m_holdingNumbers = false;
        m_model->m_heldSet.clear();
        const QList<QPointer<RealSceneClipItem>> boxes = std::exchange(m_model->m_heldBoxes, {});
        for (const QPointer<RealSceneClipItem>& box : boxes)
            if (box)
                (box->*step)();
    }
    void release()
    {
        if (m_holding)
            endHold(&RealSceneClipItem::takeStoredNumbers);
    }

    SongArrangerSceneModel* const m_model;
    bool m_holding;
};

bool SongArrangerSceneModel::holdNumbersOf(RealSceneClipItem* box)
{
    if (!m_holdingNumbers || !box)
        return false;
    if (!m_heldSet.contains(box)) {
        m_heldSet.insert(box);
        m_heldBoxes.append(box);
    }
    return true;
}

bool SongArrangerSceneModel::holdsNumbersOf(const RealSceneClipItem* box) const
{
    return m_holdingNumbers && m_heldSet.contains(box);
}

void SongArrangerSceneModel::tellRefused(const QString& gesture, const QString& why)
{
    const QString text = why + QLatin1Char(' ') + tr("Nothing was changed.");
    qWarning().noquote() << gesture << "refused:" << text;
    emit gestureRefused(gesture, text);
    // Once the gesture's own handling is over: the warning waits for the
    // user in a loop of its own.
    QTimer::singleShot(0, this, [this, gesture, text] {
        if (auto* root = qobject_cast<ScriptRoot*>(vexa()))
            root->raiseMessageBox3(gesture, text, tr("OK"), QString(), QString());
    });
}

// -- The frame of a command ----------------------------------------------------------------

/// One undo step with "IsChangingModel" on and the views told nothing until
/// it ends; everything is restored on every way out. A command that changed
/// nothing leaves no step; one whose numbers would be refused leaves none
/// either, and nothing of it stays (GestureNumbers).
class SongArrangerSceneModel::CommandFrame
{
public:
    CommandFrame(SongArrangerSceneModel* model, const QString& title)
        : m_model(model), m_title(title), m_step(model->undoManager(), title), m_numbers(model),
          m_wasBlocked(model->blockModelChanged())
    {
        m_wasChanging = isOn(model->m_isChangingModel.get());
        if (!m_wasChanging)
            setOn(model->m_isChangingModel.get(), true);
        model->setBlockModelChanged(true);
    }
    ~CommandFrame()
    {
        const QString refused = m_numbers.store();
        if (!refused.isEmpty()) {
            m_step.end(UndoGestureStep::End::TakeBack);
            m_numbers.refuse(m_title, refused);
        }
        m_model->setBlockModelChanged(m_wasBlocked);
        if (isOn(m_model->m_isChangingModel.get()) != m_wasChanging)
            setOn(m_model->m_isChangingModel.get(), m_wasChanging);
    }
    CommandFrame(const CommandFrame&) = delete;
    CommandFrame& operator=(const CommandFrame&) = delete;

private:
    SongArrangerSceneModel* const m_model;
    const QString m_title;
    UndoGestureStep m_step;
    GestureNumbers m_numbers;
    const bool m_wasBlocked;
    bool m_wasChanging = false;
};

SongArrangerSceneModel::SongArrangerSceneModel(QObject* parent) : AbstractSceneModelController(parent)
{
    // A rectangle of its own, every place a song's clip may take: without
    // one the scene measures all its boxes again whenever one comes or
    // moves (its growing bounds), at every pass of the event loop while an
    // open makes a song's boxes. Nothing shows the scene, so it needs no
    // other.
    setSceneRect(-ClipController::kMaxBeats, -ClipController::kMaxSceneUnits, 2.0 * ClipController::kMaxBeats,
                 2.0 * ClipController::kMaxSceneUnits);
}

SongArrangerSceneModel::~SongArrangerSceneModel()
{
    // A drag whose end never came is taken back with the model.
    if (m_dragging)
        cancelDrag();
    if (m_trimming)
        finishChangeingClipLL();
    for (ClipEntry& entry : m_items)
        if (entry.item)
            entry.item->unbindStates();
    m_items.clear();
    m_outOfGroup.clear();
    m_playing.clear();
    m_playingOrder.clear();
    m_followed = nullptr;
    deleteRetired();
    // Pooled items are in the scene too: it deletes them with the rest,
    // while the pools can still be read.
    clear();
    m_auxiliaryPools.clear();
}

// -- Properties ----------------------------------------------------------------------------

void SongArrangerSceneModel::setAnimationEnabled(bool enabled)
{
    scenes::setAndSignal(this, m_animationEnabled, enabled, &SongArrangerSceneModel::animationEnabledChanged);
}

void SongArrangerSceneModel::setAdjustClipsHorizontally(bool adjust)
{
    scenes::setAndSignal(this, m_adjustClipsHorizontally, adjust, &SongArrangerSceneModel::adjustClipsHorizontallyChanged);
}

void SongArrangerSceneModel::setLeftROI(double roi)
{
    scenes::setAndSignal(this, m_leftROI, roi, &SongArrangerSceneModel::leftROIChanged);
}

void SongArrangerSceneModel::setRightROI(double roi)
{
    scenes::setAndSignal(this, m_rightROI, roi, &SongArrangerSceneModel::rightROIChanged);
}

void SongArrangerSceneModel::setTopROI(double roi)
{
    scenes::setAndSignal(this, m_topROI, roi, &SongArrangerSceneModel::topROIChanged);
}

void SongArrangerSceneModel::setBottomROI(double roi)
{
    scenes::setAndSignal(this, m_bottomROI, roi, &SongArrangerSceneModel::bottomROIChanged);
}

void SongArrangerSceneModel::setCopyMode(bool copyMode)
{
    scenes::setAndSignal(this, m_copyMode, copyMode, &SongArrangerSceneModel::copyModeChanged);
}

double SongArrangerSceneModel::barWidth() const
{
    return controllers::number(m_barWidth.get());
}

double SongArrangerSceneModel::rowHeight() const
{
    return controllers::number(m_rowHeight.get());
}

bool SongArrangerSceneModel::grid(double* barWidth, double* rowHeight) const
{
    const double bw = this->barWidth();
    const double rh = this->rowHeight();
    *barWidth = bw;
    *rowHeight = rh;
    // Not "<= 0": a NaN is no grid either.
    const bool usable = bw > 0.0 && rh > 0.0 && std::isfinite(bw) && std::isfinite(rh);
    if (usable) {
        m_gridWarned = false;
    } else if (!m_gridWarned) {
        m_gridWarned = true;
        qWarning("The arranger has no grid (bar width %g, row height %g): boxes find no slot", bw, rh);
    }
    return usable;
}

void SongArrangerSceneModel::setVexa(QObject* vexa)
{
    AbstractSceneModelController::setVexa(vexa);
    if (!stateMap() || m_children)
        return;
    // Watched: a song of another signature has bars of another width, and
    // whatever reads them is told.
    m_barWidth = watch("/Client/Arranger/CurrentBarWidth");
    m_rowHeight = watch("/Client/Arranger/DefaultClipHeight");
    m_isClipDragging = lookUp("/Client/Arranger/IsClipDragging");
    m_automaticGapsClosing = lookUp("/Client/GUI/AutomaticGapsClosing");
    m_children = watch("/Client/Arranger/Clips/children");
    m_isChangingModel = watch("/Client/Arranger/IsChangingModel");
    m_createClip = watch("/Client/Arranger/CreateClipAndSetAsEditClip");
    m_createAudioClip = watch("/Client/Arranger/CreateAudioClipAndSetAsEditClip");
    m_duplicateClip = watch("/Client/Arranger/DuplicateClip");
    m_importAudio = watch("/Client/Arranger/ImportAudioAndPositionClipSensibly");
    m_closeGaps = watch("/Client/Arranger/CloseGaps");
    m_lastIsChangingModel = isOn(m_isChangingModel.get());
    syncClipItems();
    emit barWidthChanged();
    emit rowHeightChanged();
    if (isReady())
        notifySceneChanged();
}

bool SongArrangerSceneModel::isOnState(const Property* property) const
{
    return property && isOn(property);
}

void SongArrangerSceneModel::setSwitch(Property* property, bool on)
{
    if (property && isOn(property) != on)
        setOn(property, on);
}

// -- Observer dispatch ---------------------------------------------------------------------

void SongArrangerSceneModel::stateChanged(Property* property)
{
    if (!property || !m_children)
        return;
    if (property == m_barWidth.get()) {
        emit barWidthChanged();
        return;
    }
    if (property == m_rowHeight.get()) {
        emit rowHeightChanged();
        return;
    }
    const bool wasReady = isReady();
    if (property == m_children.get()) {
        syncClipItems();
    } else if (property == m_createClip.get()) {
        if (isOn(property)) {
            createAndPositionClip();
            setOn(property, false);
        }
    } else if (property == m_createAudioClip.get()) {
        if (isOn(property)) {
            importAudioAndPositionClip();
            setOn(property, false);
        }
    } else if (property == m_duplicateClip.get()) {
        if (isOn(property))
            cloneClip();
    } else if (property == m_importAudio.get()) {
        if (text(property).isEmpty())
            return;
        setText(lookUp("/Client/Instruments/LoadUnloadInstrumentPreview").get(), QString());
        importAudioAndPositionClip();
        setText(property, QString());
    } else if (property == m_closeGaps.get()) {
        const QString what = text(property);
        if (what.isEmpty())
            return;
        {
            // One step for the request, not one per box it moves.
            const UndoGestureStep step(undoManager(), tr("Close Gaps"));
            setAnimationEnabled(true);
            if (what == QLatin1String("AllClips"))
                closeSilenceGaps();
            else
                closeSilenceGaps(clipItemById(what));
            setAnimationEnabled(false);
        }
        setText(property, QString());
        return;
    } else if (property == m_isChangingModel.get()) {
        const bool v = isOn(property);
        const bool quiet = v || v == m_lastIsChangingModel;
        m_lastIsChangingModel = v;
        if (quiet)
            return;
    } else {
        return;
    }
    if (wasReady)
        notifySceneChanged();
}

// -- Mirroring -----------------------------------------------------------------------------

namespace arrangermodel {

/// A listed node that gets a box: one with a type (the list names the
/// node's kept states too, which have none) and not the preview clip.
bool getsABox(const ChildListTranslator::Entry& entry)
{
    return entry.typeLength > 1 && entry.nameLength > 1 &&
           !(entry.nameLength == 8 && std::memcmp(entry.name, "Preview", 8) == 0);
}

QString idOf(const ChildListTranslator::Entry& entry)
{
    return QString::fromUtf8(entry.name, entry.nameLength - 1);
}

} // namespace arrangermodel

QStringList SongArrangerSceneModel::clipIds() const
{
    QStringList ids;
    if (!m_children)
        return ids;
    std::vector<ChildListTranslator::Entry> entries;
    ChildListTranslator::parseEntries(m_children->state(), entries);
    for (const ChildListTranslator::Entry& entry : entries)
        if (getsABox(entry))
            ids.append(idOf(entry));
    return ids;
}

void SongArrangerSceneModel::syncClipItems()
{
    if (m_syncing) {
        // The list changed while boxes were made (a load lets the window's
        // events run between them): mirrored once this pass is over.
        m_syncAgain = true;
        return;
    }
    m_syncing = true;
    do {
        m_syncAgain = false;
    } while (mirrorClipList() && m_syncAgain);
    m_syncing = false;
}


bool SongArrangerSceneModel::mirrorClipList()
{
    // Boxes come or go: a hold at the same place may now show another one.
    m_lastRest.reset();
    // Only what changed in the list: a closing song's clips leave the end
    // of the list a piece at a time, and an open's are added at its end;
    // each piece looked at with the whole list would cost the whole song.
    std::vector<ChildListTranslator::Entry> gone;
    std::vector<ChildListTranslator::Entry> come;
    m_listFollower.follow(m_children->state(), gone, come);
    m_entriesLookedAt += qint64(gone.size() + come.size());
    QStringList fresh;
    for (const ChildListTranslator::Entry& entry : come)
        if (getsABox(entry) && m_listings[idOf(entry)]++ == 0)
            fresh.append(idOf(entry));
    std::vector<ClipEntry> going;
    for (const ChildListTranslator::Entry& entry : gone) {
        if (!getsABox(entry))
            continue;
        const QString id = idOf(entry);
        const auto listed = m_listings.find(id);
        if (listed == m_listings.end() || --listed.value() > 0)
            continue;
        m_listings.erase(listed);
        const auto item = m_items.find(id);
        if (item != m_items.end()) {
            going.push_back(*item);
            m_items.erase(item);
        }
    }
    retireClipItems(std::move(going));
    // The names whose box could not be made before, then the new ones, in
    // list order; a name no longer listed, or tried already, is passed over.
    const QStringList tries = std::exchange(m_unboxed, {}) + fresh;
    m_entriesLookedAt += qint64(tries.size() - fresh.size());
    StateMap* map = stateMap();
    QList<RealSceneClipItem*> made;
    QSet<QString> tried;
    for (int i = 0; i < tries.size(); ++i) {
        const QString& id = tries.at(i);
        if (m_items.contains(id) || !m_listings.contains(id) || tried.contains(id))
            continue;
        tried.insert(id);
        if (RealSceneClipItem* item = createClipItem(id)) {
            connect(item, &AbstractSceneModelItem::itemWidthChanged, this,
                    [this, item](double delta) { onItemWidthChanged(item, delta); });
            made.append(item);
            qel::PauseHook<ArrangerScenePoint>::pass(ArrangerScenePoint::BoxMade, this);
        } else if (clipType(id).isEmpty()) {
            // No clip behind the name yet: tried again at the next pass. A
            // type the arranger does not show never gets a box.
            m_unboxed.append(id);
        }
        // A song of many clips: the load under way runs the window's events
        // between the boxes, its bar moving on as they are made, and one
        // that stops (the program ends) leaves the rest unmade.
        if (map && !map->loadStep(i + 1, tries.size())) {
            m_unboxed += tries.mid(i + 1);
            return false;
        }
    }
    placeInGroups(made);
    return true;
}

void SongArrangerSceneModel::placeInGroups(const QList<RealSceneClipItem*>& boxes)
{
    // The boxes just made, and those that could not join their group before.
    QList<RealSceneClipItem*> due = boxes;
    QSet<RealSceneClipItem*> before = std::exchange(m_outOfGroup, {});
    for (RealSceneClipItem* box : boxes)
        before.remove(box);
    for (RealSceneClipItem* box : qAsConst(before))
        due.append(box);
    m_entriesLookedAt += due.size();
    // A box goes into the box of the group its clip names, and never into
    // one that is no group's or that lies inside it: the boxes would go
    // round, and a walk up from one of them would never end. (A song whose
    // groups loop has its clips set right as it is read.)
    std::vector<const ClipEntry*> holdingTheirGroups;
    for (RealSceneClipItem* box : due) {
        const auto entry = m_items.constFind(box->clipId());
        if (entry == m_items.constEnd() || entry->item != box)
            continue;
        const QString parentId = text(entry->parentId.get());
        if (parentId.isEmpty())
            continue;
        SceneClipItem* group = clipItemById(parentId);
        if (!group) {
            qWarning("Clip %s names the group %s, which has no box: its box stays where it is",
                     qPrintable(entry->id), qPrintable(parentId));
            m_outOfGroup.insert(box);
            continue;
        }
        if (group == box || box->parentItem() == group)
            continue;
        if (!qobject_cast<SceneCompoundClipItem*>(group)) {
            qWarning("Clip %s names %s, which is no group: its box stays where it is", qPrintable(entry->id),
                     qPrintable(parentId));
            m_outOfGroup.insert(box);
            continue;
        }
        if (box->isAncestorOf(group))
            holdingTheirGroups.push_back(&entry.value());
        else
            box->setParentItem(group);
    }
    // A box that still holds the box of its group may join it once that box
    // has gone elsewhere; each round takes one box at least, or ends.
    for (bool moved = true; moved && !holdingTheirGroups.empty();) {
        moved = false;
        for (auto it = holdingTheirGroups.begin(); it != holdingTheirGroups.end();) {
            SceneClipItem* group = clipItemById(text((*it)->parentId.get()));
            if (group && (*it)->item->isAncestorOf(group)) {
                ++it;
                continue;
            }
            if (group)
                (*it)->item->setParentItem(group);
            it = holdingTheirGroups.erase(it);
            moved = true;
        }
    }
    for (const ClipEntry* entry : holdingTheirGroups) {
        qWarning("Clip %s names %s, which lies inside it: its box stays where it is",
                 qPrintable(entry->id), qPrintable(text(entry->parentId.get())));
        m_outOfGroup.insert(entry->item);
    }
}

void SongArrangerSceneModel::noteOutOfGroup(RealSceneClipItem* box)
{
    const auto entry = m_items.constFind(box->clipId());
    if (entry == m_items.constEnd() || entry->item != box)
        return;
    const QString parentId = text(entry->parentId.get());
    if (parentId.isEmpty())
        return;
    SceneClipItem* group = clipItemById(parentId);
    if (!group || (group != box && box->parentItem() != group))
        m_outOfGroup.insert(box);
}

QString SongArrangerSceneModel::clipType(const QString& id)
{
    return text(lookUp("/Client/Arranger/Clips/" + id.toStdString() + "/Type").get());
}

RealSceneClipItem* SongArrangerSceneModel::createClipItem(const QString& id)
{
    const std::string prefix = "/Client/Arranger/Clips/" + id.toStdString() + "/";
    const QString type = clipType(id);
    RealSceneClipItem* item = nullptr;
    if (type == QLatin1String("DSPClip") || type == QLatin1String("AudioClip"))
        item = new SceneSimpleClipItem(id, this, stateMap(), undoManager());
    else if (type == QLatin1String("MultiClip"))
        item = new SceneMultiClipItem(id, this, stateMap(), undoManager());
    else if (type == QLatin1String("SongClip"))
        item = new SceneSongClipItem(id, this, stateMap(), undoManager());
    // A name without a clip behind it (one left out as a song was read,
    // whose maker said why) has no type: no box, and nothing more to say.
    if (!item) {
        if (!type.isEmpty())
            qWarning("Clip %s is of the type \"%s\", which the arranger does not show: it gets no box",
                     qPrintable(id), qPrintable(type));
        return nullptr;
    }
    addItemAt(item, item->pos());
    m_items.insert(id, ClipEntry{id, lookUp(prefix + "ParentID"), item, ++m_boxesMade});
    // The box is named in the connection: sender() looks through every
    // connection this model has, a few per box.
    connect(item, &RealSceneClipItem::playStatusChanged, this, [this, item] { updatePlaying(item); });
    connect(item, &RealSceneClipItem::parentIdChanged, this, [this, item] {
        updatePlaying(item);
        noteOutOfGroup(item);
    });
    connect(item, &RealSceneClipItem::playPositionChanged, this, [this, item] { movePlayLine(item); });
    updatePlaying(item);
    return item;
}

void SongArrangerSceneModel::retireClipItems(std::vector<ClipEntry> going)
{
    if (going.empty())
        return;
    // The scene takes a box out fastest in the order it got them (it looks
    // for the box from the first it got), and a group's box takes its
    // children out with it: groups first, then as made. A box moved to the
    // top level while in the scene has the scene number all its top-level
    // boxes again, so the children that go too stay in their group's box.
    QHash<const QGraphicsItem*, int> depthOf;
    depthOf.reserve(int(going.size()));
    for (const ClipEntry& entry : going) {
        int depth = 0;
        for (const QGraphicsItem* up = entry.item->parentItem(); up; up = up->parentItem())
            ++depth;
        depthOf.insert(entry.item, depth);
    }
    std::sort(going.begin(), going.end(), [&](const ClipEntry& a, const ClipEntry& b) {
        const int da = depthOf.value(a.item);
        const int db = depthOf.value(b.item);
        return da != db ? da < db : a.made < b.made;
    });
    for (const ClipEntry& entry : going) {
        RealSceneClipItem* item = entry.item;
        if (!item)
            continue;
        const QList<QGraphicsItem*> children = item->childItems();
        for (QGraphicsItem* child : children) {
            if (depthOf.contains(child))
                continue;
            const QPointF at = child->scenePos();
            child->setParentItem(nullptr);
            child->setPos(at);
        }
        stopPlaying(item);
        m_outOfGroup.remove(item);
        item->unbindStates();
        disconnect(item, nullptr, this, nullptr);
        item->setParentItem(nullptr);
        item->setEnabled(false);
        for (AuxiliarySceneClipItem* aux : {static_cast<AuxiliarySceneClipItem*>(m_dragMarker),
                                            static_cast<AuxiliarySceneClipItem*>(m_snapMarker),
                                            static_cast<AuxiliarySceneClipItem*>(m_hintBox),
                                            static_cast<AuxiliarySceneClipItem*>(m_nestBox), m_trimBox})
            if (aux && aux->mainClip() == item)
                aux->setMainClip(nullptr);
        // The box may be inside one of its own slots (a group dissolving as
        // a child leaves it asks for its own deletion): it goes once that
        // ends. A box whose group went before it left the scene with it.
        if (item->scene() == this)
            removeItem(item);
        m_retired.append(item);
    }
    QTimer::singleShot(0, this, &SongArrangerSceneModel::deleteRetired);
}

void SongArrangerSceneModel::deleteRetired()
{
    const QList<QPointer<RealSceneClipItem>> retired = std::move(m_retired);
    m_retired.clear();
    for (const QPointer<RealSceneClipItem>& item : retired)
        // A view still showing it deletes it when it lets go.
        if (item && !item->scene() && item->keepCount() == 0)
            delete item.data();
}

SceneClipItem* SongArrangerSceneModel::clipItemById(const QString& id) const
{
    const auto it = m_items.constFind(id);
    return it == m_items.constEnd() ? nullptr : it->item;
}

// -- The play line the view follows --------------------------------------------------------

QString SongArrangerSceneModel::playLineClip() const
{
    return m_followed ? m_followed->clipId() : QString();
}

bool SongArrangerSceneModel::playsAtTheTop(RealSceneClipItem* box)
{
    if (!box || box->namesGroup())
        return false;
    // Play, or Stop pending (it plays to its bar line).
    const int status = box->playStatus();
    return status == 5 || status == 2;
}

void SongArrangerSceneModel::movePlayLine(RealSceneClipItem* box)
{
    if (!box || box != m_followed)
        return;
    const double beat = box->playPosition();
    if (beat >= 0.0)
        emit playLineMoved(box->storedX() + beat);
}

void SongArrangerSceneModel::updatePlaying(RealSceneClipItem* box)
{
    if (!box)
        return;
    const auto entry = m_items.constFind(box->clipId());
    if (!playsAtTheTop(box) || entry == m_items.constEnd() || entry->item != box) {
        stopPlaying(box);
        return;
    }
    if (m_playingOrder.contains(box))
        return;
    m_playingOrder.insert(box, entry->made);
    m_playing.emplace(entry->made, box);
    if (!m_followed)
        followPlayLine(box);
}

void SongArrangerSceneModel::stopPlaying(RealSceneClipItem* box)
{
    const auto order = m_playingOrder.constFind(box);
    if (order == m_playingOrder.constEnd())
        return;
    m_playing.erase(order.value());
    m_playingOrder.erase(order);
    if (box == m_followed)
        followPlayLine(m_playing.empty() ? nullptr : m_playing.begin()->second);
}

void SongArrangerSceneModel::followPlayLine(RealSceneClipItem* box)
{
    if (box == m_followed)
        return;
    m_followed = box;
    emit playLineClipChanged();
    if (!box)
        return;
    const double beat = box->playPosition();
    if (beat >= 0.0)
        emit playLineMoved(box->storedX() + beat);
}

QList<RealSceneClipItem*> SongArrangerSceneModel::newItemsSince(const QMap<QString, ClipEntry>& before) const
{
    QList<RealSceneClipItem*> made;
    for (auto it = m_items.constBegin(); it != m_items.constEnd(); ++it)
        if (!before.contains(it.key()))
            made.append(it->item);
    return made;
}

void SongArrangerSceneModel::onSessionLoaded()
{
    QList<SceneCompoundClipItem*> groups;
    for (const ClipEntry& entry : m_items)
        if (auto* group = qobject_cast<SceneCompoundClipItem*>(entry.item))
            groups.append(group);
    for (SceneCompoundClipItem* group : groups) {
        connect(group, &SceneClipItem::childMarginTopChanged, group, &SceneCompoundClipItem::onChildMarginTopChanged);
        connect(group, &SceneClipItem::childMarginBottomChanged, group,
                &SceneCompoundClipItem::onChildMarginBottomChanged);
        group->updateBoundingBox(true);
    }
    notifySceneChanged();
    for (SceneCompoundClipItem* group : groups) {
        disconnect(group, &SceneClipItem::childMarginTopChanged, group,
                   &SceneCompoundClipItem::onChildMarginTopChanged);
        disconnect(group, &SceneClipItem::childMarginBottomChanged, group,
                   &SceneCompoundClipItem::onChildMarginBottomChanged);
    }
    // The views were told above, once (all the base class does): each word
    // has every view read every box again.
}

// -- Auxiliary items -----------------------------------------------------------------------

AuxiliarySceneClipItem* SongArrangerSceneModel::auxiliaryItem(const QString& type, SceneClipItem* mainClip)
{
    QList<AuxiliarySceneClipItem*>& pool = m_auxiliaryPools[type];
    if (!pool.isEmpty()) {
        AuxiliarySceneClipItem* item = pool.takeFirst();
        item->setMainClip(mainClip);
        item->setZValue(0.0);
        return item;
    }
    AuxiliarySceneClipItem* item = nullptr;
    if (type == QLatin1String("DragClip"))
        item = new DragClip(this, stateMap(), undoManager(), mainClip);
    else if (type == QLatin1String("SnapClip"))
        item = new SnapClip(this, stateMap(), undoManager(), mainClip);
    else if (type == QLatin1String("HintClip"))
        item = new HintClip(this, stateMap(), undoManager(), mainClip);
    else if (type == QLatin1String("Nest"))
        item = new Nest(this, stateMap(), undoManager(), mainClip);
    else
        item = new AuxiliarySceneClipItem(this, stateMap(), undoManager(), type, mainClip);
    addItem(item);
    item->syncToMainClip();
    return item;
}

void SongArrangerSceneModel::releaseAuxiliaryItem(AuxiliarySceneClipItem* item, bool recycle)
{
    if (!item)
        return;
    item->setParentItem(nullptr);
    if (!recycle) {
        for (QList<AuxiliarySceneClipItem*>& pool : m_auxiliaryPools)
            pool.removeAll(item);
        removeModelItem(item);
        return;
    }
    item->setMainClip(nullptr);
    item->setEnabled(false);
    item->setZValue(-1.0);
    QList<AuxiliarySceneClipItem*>& pool = m_auxiliaryPools[item->type()];
    if (!pool.contains(item))
        pool.append(item);
}

// -- Commands ------------------------------------------------------------------------------

void SongArrangerSceneModel::createAndPositionClip()
{
    const CommandFrame frame(this, tr("Create Clip"));
    const QMap<QString, ClipEntry> before = m_items;
    setOn(lookUp("/Client/Arranger/CreateClipAndSetAsEditClipInternal").get(), true);
    const QList<RealSceneClipItem*> made = newItemsSince(before);
    if (made.size() != 1) {
        qWarning("Create Clip: the arranger made %d clips, so none is placed", int(made.size()));
        return;
    }
    placeMadeClip(made.first());
}

void SongArrangerSceneModel::createClipAt(double x, double y)
{
    if (!m_createClip)
        return;
    holdCellAt(x, y);
    setOn(m_createClip.get(), true);
    m_pendingCell.reset();
}

void SongArrangerSceneModel::importAudioAndPositionClip()
{
    const CommandFrame frame(this, tr("Import Audio"));
    const QMap<QString, ClipEntry> before = m_items;
    const QString path = text(m_importAudio.get());
    if (!path.isEmpty())
        setText(lookUp("/Client/SessionFileManager/ImportAudioFile").get(), path);
    else
        setOn(lookUp("/Client/Arranger/CreateAudioClipAndSetAsEditClipInternal").get(), true);
    const QList<RealSceneClipItem*> made = newItemsSince(before);
    if (made.size() != 1) {
        qWarning("Import Audio: the arranger made %d clips from \"%s\", so none is placed", int(made.size()),
                 qPrintable(path));
        return;
    }
    placeMadeClip(made.first());
}

void SongArrangerSceneModel::placeMadeClip(RealSceneClipItem* item)
{
    // The cell under the pointer first, when a drop or a click gave one.
    if (m_pendingCell) {
        item->setPos(*m_pendingCell);
        m_pendingCell.reset();
    }
    // The grid shows rows, and a clip lies on one: it walks down a whole row
    // at a time, to the first row clear of the boxes in its way, where
    // placeClipSensibly would leave it half a row below the last of them.
    double bw = 0.0;
    double rh = 0.0;
    if (!grid(&bw, &rh)) {
        placeClipSensibly(item);
    } else {
        item->setY(std::max(0.0, std::floor(item->y() / rh + kTol)) * rh);
        for (;;) {
            const QList<SceneClipItem*> cs = item->colliders(3);
            if (cs.isEmpty())
                break;
            double bottom = item->y();
            for (SceneClipItem* c : cs)
                bottom = std::max(bottom, c->y() + c->height());
            // Each step passes below every box in the way, so each box is
            // in the way once at most; a step the numbers cannot make (a
            // row too small for them) ends the walk.
            const double next = std::max(std::ceil((bottom - kTol) / rh), std::floor(item->y() / rh + kTol) + 1.0) * rh;
            if (!(next > item->y()) || !std::isfinite(next))
                break;
            item->setY(next);
        }
    }
    emit scrollViewToClipPosition(item->x(), item->y(), item->width(), item->height());
}

void SongArrangerSceneModel::holdCellAt(double x, double y)
{
    double bw = 0.0;
    double rh = 0.0;
    if (grid(&bw, &rh))
        m_pendingCell = QPointF(std::floor(x / bw) * bw, std::floor(y / rh) * rh);
}

void SongArrangerSceneModel::importAudioAt(QString path, double x, double y)
{
    if (!m_importAudio || path.isEmpty())
        return;
    holdCellAt(x, y);
    setText(m_importAudio.get(), path);
    m_pendingCell.reset();
}

void SongArrangerSceneModel::pickClip(QString clipId)
{
    if (clipId.isEmpty() || !m_children)
        return;
    auto* root = qobject_cast<RealSceneClipItem*>(topLevelOf(clipItemById(clipId)));
    const QString playing = root ? root->clipId() : clipId;
    const UndoGestureStep choice(undoManager(), tr("Select Clip"), UndoGestureStep::Kind::Choice);
    setText(lookUp("/Client/Arranger/SelectedClip").get(), clipId);
    setText(lookUp("/Client/Arranger/EditClipProxy").get(), clipId);
    setOn(lookUp("/Client/Arranger/Clips/" + playing.toStdString() + "/PlayCued").get(), true);
}

SceneClipItem* SongArrangerSceneModel::createClipOfType(const QString& type)
{
    const QMap<QString, ClipEntry> before = m_items;
    setText(lookUp("/Client/Arranger/CreateClipOfType").get(), type);
    const QList<RealSceneClipItem*> made = newItemsSince(before);
    if (made.isEmpty()) {
        qWarning("The arranger made no clip of the type %s", qPrintable(type));
        return nullptr;
    }
    return made.first();
}

RealSceneClipItem* SongArrangerSceneModel::cloneClipItem(const QString& id)
{
    const QMap<QString, ClipEntry> before = m_items;
    setText(lookUp("/Client/Arranger/CloneClip").get(), id);
    // A group's copy comes with copies of its members: the copy is the one
    // box among them that no other new box holds.
    const QList<RealSceneClipItem*> made = newItemsSince(before);
    const auto heldByNewBox = [&made](const RealSceneClipItem* item) {
        for (QGraphicsItem* up = item->parentItem(); up; up = up->parentItem())
            if (made.contains(qobject_cast<RealSceneClipItem*>(up->toGraphicsObject())))
                return true;
        return false;
    };
    const auto copy = std::find_if_not(made.begin(), made.end(), heldByNewBox);
    return copy == made.end() ? nullptr : *copy;
}

void SongArrangerSceneModel::cloneClip()
{
    const CommandFrame frame(this, tr("Duplicate Clip"));
    struct ResetTrigger
    {
        Property* trigger;
        // Every way out: a trigger left on would hear no later request.
        // Inside the step: the arranger answers the reset by sending the
        // source's play offset again, which is part of the duplicate.
        ~ResetTrigger()
        {
            if (trigger && isOn(trigger))
                setOn(trigger, false);
        }
    } const reset{m_duplicateClip.get()};
    const QString sel = text(lookUp("/Client/Arranger/SelectedClip").get());
    const QString edit = text(lookUp("/Client/Arranger/EditClip").get());
    if (sel.isEmpty() || sel == QLatin1String("Preview"))
        return;
    SceneClipItem* source = clipItemById(sel);
    if (!source) {
        qWarning("Duplicate Clip: the selected clip %s has no box", qPrintable(sel));
        return;
    }
    RealSceneClipItem* copy = cloneClipItem(sel);
    if (!copy) {
        qWarning("Duplicate Clip: the arranger made no copy of %s", qPrintable(sel));
        return;
    }
    setText(lookUp("/Client/Arranger/SelectedClip").get(), copy->clipId());
    if (sel == edit)
        setText(lookUp("/Client/Arranger/EditClipProxy").get(), copy->clipId());

    SceneClipItem* group = nullptr;
    if (!copy->parentItem()) {
        const QString music = copy->musicType();
        QString groupType;
        if (music == QLatin1String("MultiClip"))
            groupType = QStringLiteral("SongClip");
        else if (music == QLatin1String("DSPClip") || music == QLatin1String("AudioClip"))
            groupType = QStringLiteral("MultiClip");
        if (!groupType.isEmpty())
            group = createClipOfType(groupType);
        if (group) {
            source->smartMove(group, group->mapFromScene(source->scenePos()));
            copy->smartMove(group, group->mapFromScene(copy->scenePos()));
            group->updateBoundingBox(false);
        }
    }
    setAnimationEnabled(true);
    copy->smartMove(copy->parentItem(), QPointF(copy->x() + copy->width(), copy->y()));
    if (group) {
        group->updateBoundingBox(false);
        group->onVerifyInScene();
    } else {
        updatePushSectors(copy, int(Slot::Left), kRightBottom);
        pushClips(copy, nullptr);
    }
    settleOverlaps(copy);
    setAnimationEnabled(false);
}

// -- Placement -----------------------------------------------------------------------------

void SongArrangerSceneModel::placeClipSensibly(SceneClipItem* clip)
{
    if (!clip)
        return;
    const double h = clip->height() * 0.5;
    for (;;) {
        const QList<SceneClipItem*> cs = clip->colliders(3);
        if (cs.isEmpty())
            return;
        SceneClipItem* lowest = cs.first();
        for (SceneClipItem* c : cs)
            if (c->y() + c->height() > lowest->y() + lowest->height())
                lowest = c;
        const double y = lowest->y() + lowest->height() + h;
        // Each step moves below an overlapping box, so the walk ends; a box
        // of no height could not leave, though.
        if (y <= clip->y())
            return;
        clip->setY(y);
    }
}

namespace arrangermodel {

/// Moves each enabled child of `group` that overlaps one starting before it
/// right, just clear of it; true when a child moved. Each move goes right to
/// an earlier child's right edge, so the sweep ends.
bool separateChildren(SceneClipItem* group)
{
    QList<SceneClipItem*> children;
    for (QGraphicsItem* child : group->childItems())
        if (SceneClipItem* c = toClip(child); c && c->isEnabled())
            children.append(c);
    std::stable_sort(children.begin(), children.end(), [](SceneClipItem* a, SceneClipItem* b) {
        return a->x() < b->x() || (a->x() == b->x() && a->y() < b->y());
    });
    bool moved = false;
    for (int i = 1; i < children.size(); ++i) {
        SceneClipItem* c = children[i];
        for (bool again = true; again;) {
            again = false;
            for (int j = 0; j < i; ++j) {
                const QRectF before = boxRect(children[j]);
                const QRectF meet = before.intersected(boxRect(c));
                if (meet.width() > kTol && meet.height() > kTol) {
                    c->setX(before.right());
                    again = moved = true;
                }
            }
        }
    }
    return moved;
}

} // namespace arrangermodel

void SongArrangerSceneModel::settleOverlaps(SceneClipItem* clip)
{
    if (!clip)
        return;
    // What a push left over each other (a push carried up through a group
    // that grew to the left can), from the box's own group up: the later
    // box moves right, and the group refits around its clips.
    for (SceneClipItem* group = parentClip(clip); group; group = parentClip(group))
        if (separateChildren(group))
            group->updateBoundingBox(false);
    // Pushes end at a top-level box, which may now reach over its top-level
    // neighbours: those move down below it, and what they then reach moves
    // below them. A drop's hold makes sure this moves no box but single
    // clips the dropped one lies on (landsClear).
    SceneClipItem* top = topLevelOf(clip);
    QList<SceneClipItem*> others;
    std::vector<QRectF> places;
    for (QGraphicsItem* item : items()) {
        SceneClipItem* c = toClip(item);
        if (!c || c == top || c->parentItem() || !c->isEnabled() || c->aux())
            continue;
        others.append(c);
        places.push_back(boxRect(c));
    }
    const std::vector<bool> moved = settleBelow(boxRect(top), places);
    for (int i = 0; i < others.size(); ++i)
        if (moved[size_t(i)])
            others[i]->setY(places[size_t(i)].y());
}

// -- Push sectors --------------------------------------------------------------------------

void SongArrangerSceneModel::updatePushSectors(SceneClipItem* clip, int slotROI)
{
    updatePushSectors(clip, slotROI, kRightBottom);
}

void SongArrangerSceneModel::updatePushSectors(SceneClipItem* clip, int slotROI, int pushDirection)
{
    SceneClipItem* g = parentClip(clip);
    if (!clip || !g)
        return;
    QList<SceneClipItem*> cs = clip->colliders(1);
    const QRectF inside = g->boundingRect().adjusted(-kTol, -kTol, kTol, kTol);
    if (cs.isEmpty() && inside.contains(boxRect(clip)))
        return;
    if (!cs.isEmpty())
        updatePushSectors(clip, (slotROI & (Slot::Top | Slot::Bottom)) != 0, pushDirection, cs);
    AuxiliarySceneClipItem* stub = auxiliaryItem(QStringLiteral("ClipStub"), clip);
    Nest* nest = nestClip(stub, g);
    updatePushSectors(pushDirection, nest);
    stub->removeClip();
    nest->removeClip();
}

void SongArrangerSceneModel::updatePushSectors(SceneClipItem* clip, bool spawnNewRow, int pushDirection,
                                               QList<SceneClipItem*>& colliders)
{
    SceneClipItem* g = parentClip(clip);
    if (!clip || !g)
        return;
    const QRectF r = boxRect(clip);
    const bool right = (pushDirection & Slot::Right) != 0;
    const bool down = (pushDirection & Slot::Bottom) != 0;
    if (isZeroSized(g->hPushSector()))
        g->setHPushSector(right ? QRectF(r.x(), 0.0, r.width(), g->height())
                                : QRectF(r.right(), 0.0, -r.width(), g->height()));
    if (isZeroSized(g->vPushSector()))
        g->setVPushSector(down ? QRectF(0.0, r.y(), g->width(), r.height())
                               : QRectF(0.0, r.bottom(), g->width(), -r.height()));
    const QRectF h = g->hPushSector();
    const QRectF v = g->vPushSector();
    QList<SceneClipItem*> vertical;
    QList<SceneClipItem*> horizontal;
    for (SceneClipItem* c : colliders) {
        const QRectF cr = boxRect(c);
        if (down ? cr.y() + kTol > v.y() : cr.bottom() - kTol < v.y())
            vertical.append(c);
        if (right ? cr.x() + kTol > h.x() : cr.right() - kTol < h.x())
            horizontal.append(c);
    }
    double left = g->width();
    double rightEdge = 0.0;
    double top = g->height();
    double bottom = 0.0;
    const auto extendH = [&](SceneClipItem* c) {
        const QRectF cr = boxRect(c);
        left = qMin(left, cr.left());
        rightEdge = qMax(rightEdge, cr.right());
    };
    const auto extendV = [&](SceneClipItem* c) {
        const QRectF cr = boxRect(c);
        top = qMin(top, cr.top());
        bottom = qMax(bottom, cr.bottom());
    };
    if (spawnNewRow) {
        for (SceneClipItem* c : vertical) {
            extendV(c);
            horizontal.removeAll(c);
        }
        for (SceneClipItem* c : horizontal)
            extendH(c);
    } else {
        for (SceneClipItem* c : horizontal) {
            extendH(c);
            vertical.removeAll(c);
        }
        for (SceneClipItem* c : vertical)
            extendV(c);
    }
    const double x0 = qMax(left, r.x());
    const double x1 = qMin(rightEdge, r.right());
    const double y0 = qMax(top, r.y());
    const double y1 = qMin(bottom, r.bottom());
    QRectF newH;
    if (!horizontal.isEmpty())
        newH = right ? QRectF(x0, 0.0, r.right() - x0, g->height()) : QRectF(x1, 0.0, r.x() - x1, g->height());
    QRectF newV;
    if (!vertical.isEmpty())
        newV = down ? QRectF(0.0, y0, g->width(), r.bottom() - y0) : QRectF(0.0, y1, g->width(), r.y() - y1);
    g->setHPushSector(newH);
    g->setVPushSector(newV);
}

Nest* SongArrangerSceneModel::nestClip(SceneClipItem* item, SceneClipItem* group)
{
    auto* nest = static_cast<Nest*>(auxiliaryItem(QStringLiteral("Nest"), group));
    QPointF p = item->pos();
    QSizeF size(item->width(), item->height());
    const QRectF cr = nest->childrenBoundingRect();
    if (group->hPushSector().width() > kTol) {
        p.setX(cr.right());
        size.setWidth(group->hPushSector().width());
    }
    if (group->vPushSector().height() > kTol) {
        p.setY(cr.bottom());
        size.setHeight(group->vPushSector().height());
    }
    item->setParentItem(nest);
    item->setPos(p);
    if (auto* box = qobject_cast<AbstractSceneModelItem*>(item)) {
        box->setWidth(size.width());
        box->setHeight(size.height());
    }
    nest->updateBoundingBox(false);
    return nest;
}

void SongArrangerSceneModel::updatePushSectors(int pushDirection, AuxiliarySceneClipItem* n)
{
    SceneClipItem* big = parentClip(n);
    SceneClipItem* m = n ? n->mainClip() : nullptr;
    if (!n || !big || !m)
        return;
    QList<SceneClipItem*> cs = n->colliders(1);
    const QRectF mr = boxRect(m);
    const QRectF nr = boxRect(n);
    const double dw = nr.width() - mr.width();
    const double dh = nr.height() - mr.height();
    if (isZeroSized(m->hPushSector()) && cs.isEmpty())
        return;
    const bool right = (pushDirection & Slot::Right) != 0;
    const bool down = (pushDirection & Slot::Bottom) != 0;
    if (!cs.isEmpty()) {
        big->setHPushSector(QRectF(right ? mr.right() : mr.x(), 0.0, (right ? 1.0 : -1.0) * qMax(dw, 1.0),
                                   big->height()));
        big->setVPushSector(QRectF(0.0, down ? mr.y() : mr.bottom(), big->width(),
                                   (down ? 1.0 : -1.0) * qMax(dh, 1.0)));
        updatePushSectors(n, dw <= kTol, pushDirection, cs);
    }
    const QRectF mh = m->hPushSector();
    if (!isZeroSized(mh)) {
        const QRectF s(n->mapToParent(QPointF(mh.x(), 0.0)).x(), 0.0, mh.width(), big->height());
        const QRectF meet = big->childrenBoundingRect().intersected(s.normalized());
        if (meet.width() > kTol && meet.height() > kTol)
            big->setHPushSector(s);
    }
    const QRectF h = big->hPushSector();
    const QRectF v = big->vPushSector();
    if (h.width() * h.height() < kTol && v.width() * v.height() < kTol)
        return;
    Nest* outer = nestClip(n, big);
    updatePushSectors(pushDirection, outer);
    outer->removeClip();
}

void SongArrangerSceneModel::updatePushSectors(SceneClipItem* clip, SceneClipItem* topLevelClip,
                                               SceneClipItem* hiliteNest)
{
    if (!clip || !topLevelClip || !hiliteNest)
        return;
    const bool spansTop = hiliteNest->represents(topLevelClip);
    if (!hiliteNest->showHorizontalPushLine()) {
        const QRectF vs = clip->vPushSector();
        QRectF v(clip->mapToItem(hiliteNest, vs.topLeft()), clip->mapToItem(hiliteNest, vs.bottomRight()));
        if (spansTop) {
            v.setLeft(0.0);
            v.setRight(hiliteNest->width());
        }
        hiliteNest->setVPushSector(v);
        hiliteNest->setShowHorizontalPushLine(std::abs(hiliteNest->vPushSector().height()) > kTol);
    }
    if (hiliteNest->showVerticalPushLine())
        return;
    const QRectF hs = clip->hPushSector();
    QPointF a = clip->mapToItem(topLevelClip, hs.topLeft());
    QPointF b = clip->mapToItem(topLevelClip, hs.bottomRight());
    a.setY(0.0);
    b.setY(topLevelClip->height());
    QRectF h(topLevelClip->mapToItem(hiliteNest, a), topLevelClip->mapToItem(hiliteNest, b));
    if (spansTop) {
        h.setTop(0.0);
        h.setBottom(hiliteNest->height());
    }
    hiliteNest->setHPushSector(h);
    hiliteNest->setShowVerticalPushLine(std::abs(hiliteNest->hPushSector().width()) > kTol);
}

SceneClipItem* SongArrangerSceneModel::updateHPushSectorForTrimming(SceneClipItem* clip, Slot::ROI pushDirection)
{
    SceneClipItem* g = parentClip(clip);
    if (!clip || !g)
        return nullptr;
    const QRectF r = boxRect(clip);
    const bool right = pushDirection == Slot::Right;
    const QRectF band = (right ? QRectF(r.right(), r.y(), g->width() - r.right(), r.height())
                               : QRectF(r.x(), r.y(), -r.x(), r.height()))
                            .normalized();
    const double start = right ? g->width() : 0.0;
    double edge = start;
    const QList<QGraphicsItem*> children = g->childItems();
    for (QGraphicsItem* child : children) {
        SceneClipItem* c = toClip(child);
        if (!c || clip->represents(c))
            continue;
        const QRectF meet = band.intersected(boxRect(c));
        if (meet.width() < kTol || meet.height() < kTol)
            continue;
        edge = right ? qMin(edge, c->x()) : qMax(edge, boxRect(c).right());
    }
    if (edge != start) {
        g->setHPushSector(QRectF(edge, 0.0, 0.0, g->height()));
        return g;
    }
    return updateHPushSectorForTrimming(g, pushDirection);
}

void SongArrangerSceneModel::pushClipsImpl(SceneClipItem* clip, SceneClipItem* prevClip)
{
    if (!clip)
        return;
    const QRectF h = clip->hPushSector();
    const QRectF v = clip->vPushSector();
    if (!isZeroSized(h) || !isZeroSized(v)) {
        const QList<QGraphicsItem*> children = clip->childItems();
        for (QGraphicsItem* child : children) {
            SceneClipItem* c = toClip(child);
            if (!c || !c->isEnabled() || (prevClip && prevClip->represents(c)))
                continue;
            if (!isZeroSized(v)) {
                const QRectF cr = boxRect(c);
                const bool down = v.height() > 0.0;
                if (down ? cr.y() + kTol > v.y() : cr.bottom() - kTol < v.y())
                    c->moveBy(0.0, v.height());
            }
            if (!isZeroSized(h)) {
                const QRectF cr = boxRect(c);
                bool cut = false;
                if (h.width() > 0.0) {
                    if (h.x() <= cr.x() + kTol)
                        c->moveBy(h.width(), 0.0);
                    else
                        cut = h.x() < cr.right() - kTol;
                } else {
                    if (h.x() >= cr.right() - kTol)
                        c->moveBy(h.width(), 0.0);
                    else
                        cut = h.x() > cr.x() + kTol;
                }
                if (cut) {
                    c->setHPushSector(QRectF(c->mapFromParent(QPointF(h.x(), 0.0)).x(), 0.0, h.width(), c->height()));
                    pushClipsImpl(c, nullptr);
                }
            }
        }
        clip->setHPushSector(QRectF());
        clip->setVPushSector(QRectF());
        clip->setShowHorizontalPushLine(false);
        clip->setShowVerticalPushLine(false);
    }
    clip->updateBoundingBox(false);
}

void SongArrangerSceneModel::pushClips(SceneClipItem* clip, SceneClipItem* prevClip)
{
    if (!clip)
        return;
    pushClipsImpl(clip, prevClip);
    SceneClipItem* done = clip;
    for (SceneClipItem* up = parentClip(clip); up; up = parentClip(up)) {
        pushClipsImpl(up, done);
        done = up;
    }
}

// -- Silence gaps --------------------------------------------------------------------------

namespace arrangermodel {

struct Gap
{
    double start;
    double end;
    /// The total length of the gaps up to and including this one.
    double total;
};

/// Shifts the boxes of `item` left over the gaps inside it, from the gap
/// `cur` leftwards; answers the first gap at or before its left edge (-1:
/// none).
int closeGapsIn(SceneClipItem* item, const std::vector<Gap>& gaps, int cur)
{
    const double left = item->scenePos().x();
    int stop = cur;
    while (stop >= 0 && !(gaps[size_t(stop)].end - left < kTol))
        --stop;
    const double base = stop >= 0 ? gaps[size_t(stop)].total : 0.0;
    QList<SceneClipItem*> children;
    for (QGraphicsItem* child : item->childItems())
        if (SceneClipItem* c = toClip(child))
            children.append(c);
    std::stable_sort(children.begin(), children.end(),
                     [](SceneClipItem* a, SceneClipItem* b) { return boxRect(a).right() > boxRect(b).right(); });
    int c = cur;
    const auto mapped = [&](int index, double* a, double* b) {
        *a = index >= 0 && index != stop ? gaps[size_t(index)].start - left : 0.0;
        *b = index >= 0 && index != stop ? gaps[size_t(index)].end - left : 0.0;
    };
    double a = 0.0;
    double b = 0.0;
    mapped(c, &a, &b);
    for (int i = 0; i < children.size() && c != stop;) {
        SceneClipItem* child = children[i];
        const QRectF cr = boxRect(child);
        if (cr.x() > b - kTol) {
            child->moveBy(-(gaps[size_t(c)].total - base), 0.0);
            ++i;
        } else if (a + kTol <= cr.right()) {
            const int r = closeGapsIn(child, gaps, c);
            if (r != stop)
                child->moveBy(-(gaps[size_t(r)].total - base), 0.0);
            ++i;
        } else {
            --c;
            mapped(c, &a, &b);
        }
    }
    item->updateBoundingBox(false);
    return stop;
}

} // namespace arrangermodel

bool SongArrangerSceneModel::closeSilenceGaps(SceneClipItem* clip)
{
    if (!clip)
        return false;
    SceneClipItem* top = topLevelOf(clip);
    const QList<SceneClipItem*> leaves = top->leafClips();
    if (leaves.isEmpty() || (leaves.size() == 1 && leaves.first() == top))
        return false;
    std::vector<std::pair<double, double>> spans;
    for (SceneClipItem* leaf : leaves) {
        const double s = leaf->scenePos().x();
        spans.emplace_back(s, s + leaf->width());
    }
    std::stable_sort(spans.begin(), spans.end(),
                     [](const std::pair<double, double>& a, const std::pair<double, double>& b) {
                         return a.first < b.first;
                     });
    std::vector<Gap> gaps;
    double total = 0.0;
    std::pair<double, double> cur = spans.front();
    for (size_t i = 1; i < spans.size(); ++i) {
        const auto& next = spans[i];
        if (next.first - cur.second > kTol) {
            total += next.first - cur.second;
            gaps.push_back(Gap{cur.second, next.first, total});
            cur = next;
        } else {
            cur.second = qMax(cur.second, next.second);
        }
    }
    if (gaps.empty())
        return false;
    closeGapsIn(top, gaps, int(gaps.size()) - 1);
    return true;
}

bool SongArrangerSceneModel::closeSilenceGaps()
{
    QList<SceneClipItem*> candidates;
    for (QGraphicsItem* item : items()) {
        SceneClipItem* c = toClip(item);
        if (c && !c->parentItem() && c->isEnabled() && !c->childItems().isEmpty())
            candidates.append(c);
    }
    if (candidates.isEmpty())
        return false;
    setAnimationEnabled(true);
    bool any = false;
    for (SceneClipItem* c : candidates)
        any = closeSilenceGaps(c) || any;
    setAnimationEnabled(false);
    return any;
}

// -- Collision record ----------------------------------------------------------------------

void SongArrangerSceneModel::clearCollisionResolutions()
{
    m_collisionResolutions.clear();
}

void SongArrangerSceneModel::addCollisionRelosultion(SceneClipItem* clip, QVector2D moveVector)
{
    if (clip)
        m_collisionResolutions[clip] += moveVector;
}

void SongArrangerSceneModel::undoCollisionResolution()
{
    const auto record = std::move(m_collisionResolutions);
    m_collisionResolutions.clear();
    for (const auto& entry : record) {
        // A box deleted since its move was recorded is no longer in a scene.
        if (entry.first->scene() != this)
            continue;
        entry.first->moveBy(-double(entry.second.x()), -double(entry.second.y()));
    }
}

void SongArrangerSceneModel::emitCheckSceneBBox()
{
    emit checkSceneBBox();
}

// -- Growing while recording ---------------------------------------------------------------

QList<SceneClipItem*> SongArrangerSceneModel::shiftColliders(SceneClipItem* clip, double delta,
                                                             QSet<SceneClipItem*>& moved)
{
    QList<SceneClipItem*> shifted;
    const QList<SceneClipItem*> cs = clip->colliders(3);
    for (SceneClipItem* c : cs) {
        if (moved.contains(c))
            continue;
        moved.insert(c);
        c->moveBy(delta, 0.0);
        shifted.append(c);
    }
    return shifted;
}

void SongArrangerSceneModel::onItemWidthChanged(RealSceneClipItem* item, double delta)
{
    if (!item || delta <= 0.0 || !isOnState(lookUp("/Client/Arranger/Record").get()) ||
        item->clipId() != text(lookUp("/Client/Arranger/EditClip").get()))
        return;
    // A take is one undo step of its own (the arranger's "Recording"); the
    // moves join it rather than adding a step per growth.
    std::unique_ptr<UndoMacroScope> step;
    if (undoManager() && !undoManager()->isInMacro())
        step = std::make_unique<UndoMacroScope>(undoManager(), tr("Recording"));
    // Each box moves at most once per growth: boxes that already overlapped
    // would otherwise push each other for ever.
    QSet<SceneClipItem*> moved{item};
    QList<SceneClipItem*> frontier = shiftColliders(item, delta, moved);
    while (!frontier.isEmpty()) {
        QList<SceneClipItem*> next;
        for (SceneClipItem* m : frontier)
            next += shiftColliders(m, delta, moved);
        frontier = next;
    }
}

// -- Dragging ------------------------------------------------------------------------------

void SongArrangerSceneModel::ensureDragHelpers()
{
    if (m_dragMarker)
        return;
    setBlockModelChanged(true);
    m_dragMarker = static_cast<DragClip*>(auxiliaryItem(QStringLiteral("DragClip"), nullptr));
    m_snapMarker = static_cast<SnapClip*>(auxiliaryItem(QStringLiteral("SnapClip"), nullptr));
    m_nestBox = static_cast<Nest*>(auxiliaryItem(QStringLiteral("Nest"), nullptr));
    m_hintBox = static_cast<HintClip*>(auxiliaryItem(QStringLiteral("HintClip"), m_dragMarker));
    m_hintBox->setParentItem(m_nestBox);
    setBlockModelChanged(false);
    itemChangedSlot();
}

void SongArrangerSceneModel::onStartDrag(SceneClipItem* clip)
{
    if (!clip || !m_children)
        return;
    // A drag whose end was lost is taken back before the next one starts:
    // its undo step must not swallow this one.
    if (m_dragging)
        cancelDrag();
    ensureDragHelpers();
    m_dragMarker->setZValue(0.0);
    m_snapMarker->setZValue(0.0);
    m_hintBox->setZValue(0.0);
    m_nestBox->setZValue(1.0);
    m_dragStep.emplace(undoManager(), tr("Drag Clip"));
    m_dragging = true;
    m_lastRest.reset();
    m_draggedClip = clip;
    setSwitch(m_isClipDragging.get(), true);
    setSwitch(m_isChangingModel.get(), true);
    m_dragMarker->setMainClip(clip);
    m_nestBox->setMainClip(parentClip(m_dragMarker));
    m_hintBox->syncToMainClip();
    m_nestBox->dehilite();
    m_hintBox->dehilite();
    m_currentSlot = Slot();
}

QPointF SongArrangerSceneModel::markerPositionFor(double x, double y) const
{
    SceneClipItem* main = m_dragMarker->mainClip();
    if (!main)
        return m_dragMarker->pos();
    // The dragged box's scene place moved by the drag, in the marker's
    // parent's coordinates.
    const QPointF offset = QPointF(x, y) - main->pos();
    return m_dragMarker->mapToParent(main->mapToItem(m_dragMarker, offset));
}

SongArrangerSceneModel::Rest SongArrangerSceneModel::restFor(double x, double y) const
{
    return Rest{QPointF(x, y), m_dragMarker ? m_dragMarker->mainClip() : nullptr, m_copyMode};
}

void SongArrangerSceneModel::onDrag(double x, double y)
{
    if (!m_dragging || !m_dragMarker)
        return;
    // Still where the last hold rests: what it shows stands.
    if (m_lastRest == restFor(x, y))
        return;
    m_lastRest.reset();
    m_dragMarker->setInvalidPosition(false);
    QGraphicsItem* parent = m_dragMarker->parentItem();
    if (!parent)
        return;
    const QRectF probe(markerPositionFor(x, y), QSizeF(m_dragMarker->width(), m_dragMarker->height()));
    if (probe.intersects(parent->boundingRect().adjusted(-1.0, -1.45, 1.0, 1.45)))
        return;
    setBlockModelChanged(true);
    m_dragMarker->emitLeaveParent(false);
    m_nestBox->setMainClip(nullptr);
    m_nestBox->dehilite();
    m_hintBox->dehilite();
    setBlockModelChanged(false);
    itemChangedSlot();
}

QList<SceneClipItem*> SongArrangerSceneModel::dropTargets(SceneClipItem* marker)
{
    const QRectF own = sceneRectOf(marker);
    const QRectF probe = own.adjusted(-1.0, -1.45, 1.0, 1.45);
    // Beside the marker in its rows, the group the clip comes from, above
    // or below: the probe reaches most of a row up and down but a quarter
    // bar sideways, so by area alone the row below would win over the group
    // a clip is moved along.
    enum Kind { Beside, From, AboveOrBelow };
    struct Candidate
    {
        SceneClipItem* box;
        Kind kind;
        long long area;
    };
    // A clip moved along its rows joins no box of other rows: what the rows
    // above or below hold is not what the move is about.
    const bool alongItsRows = m_draggedClip && std::abs(own.top() - m_draggedClip->scenePos().y()) < kTol;
    std::vector<Candidate> found;
    const QList<QGraphicsItem*> met = items(probe, Qt::IntersectsItemBoundingRect, Qt::AscendingOrder);
    for (QGraphicsItem* item : met) {
        SceneClipItem* c = toClip(item);
        if (!c || !c->isEnabled() || c->parentItem() || marker->represents(c))
            continue;
        const QRectF box = sceneRectOf(c);
        const QRectF meet = box.intersected(probe);
        if (meet.width() <= 0.0 || meet.height() <= 0.0)
            continue;
        // A box the marker meets only at a corner lies in other bars and
        // other rows: the drag passes it by.
        const bool sharesBars = std::min(box.right(), own.right()) - std::max(box.left(), own.left()) > kTol;
        const bool sharesRows = std::min(box.bottom(), own.bottom()) - std::max(box.top(), own.top()) > kTol;
        if ((!sharesBars && !sharesRows) || (!sharesRows && alongItsRows))
            continue;
        found.push_back({c, sharesRows ? Beside : AboveOrBelow, static_cast<long long>(meet.width() * meet.height())});
    }
    SceneClipItem* from = groupMovedAlong(marker);
    if (from && std::none_of(found.begin(), found.end(), [from](const Candidate& c) { return c.box == from; }))
        found.push_back({from, From, 0});
    // The first met wins a tie.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.kind != b.kind ? a.kind < b.kind : a.area > b.area;
    });
    QList<SceneClipItem*> targets;
    for (const Candidate& c : found)
        targets.append(c.box);
    return targets;
}

SceneClipItem* SongArrangerSceneModel::groupMovedAlong(SceneClipItem* marker) const
{
    SceneClipItem* from = m_draggedClip ? topLevelOf(m_draggedClip) : nullptr;
    if (!from || from == m_draggedClip || !from->isEnabled() || marker->represents(from))
        return nullptr;
    const QRectF own = sceneRectOf(marker);
    const QRectF rows = sceneRectOf(from);
    return own.top() > rows.top() - kTol && own.bottom() < rows.bottom() + kTol ? from : nullptr;
}

SceneClipItem* SongArrangerSceneModel::holdOver(SceneClipItem* target, SceneClipItem* marker)
{
    m_currentSlot = target->nest(marker);
    if (marker->accepted())
        return target;
    const QString a = target->musicType();
    const QString b = marker->musicType();
    const auto single = [](const QString& t) {
        return t == QLatin1String("DSPClip") || t == QLatin1String("AudioClip");
    };
    QString type;
    if (a == QLatin1String("MultiClip") && b == QLatin1String("MultiClip"))
        type = QStringLiteral("TmpSongClip");
    else if (single(a) && single(b))
        type = QStringLiteral("TmpMultiClip");
    if (type.isEmpty())
        return target;
    AuxiliarySceneClipItem* g = auxiliaryItem(type, nullptr);
    g->setEnabled(true);
    marker->emitLeaveParent(false);
    m_snapMarker->setMainClip(target);
    m_snapMarker->setEnabled(true);
    const QPointF at = target->mapToItem(g, QPointF(0.0, 0.0));
    m_snapMarker->setParentItem(g);
    m_snapMarker->setPos(at);
    target->setEnabled(false);
    g->updateBoundingBox(false);
    m_currentSlot = g->nest(marker);
    emit modelChanged();
    g->updateBoundingBox(false);
    return g;
}

bool SongArrangerSceneModel::landsClear(SceneClipItem* marker)
{
    // What a box covers once the drop has taken the dragged clip (and what
    // it holds) out of it; a copy leaves its source where it is. Null when
    // nothing is left.
    const auto remaining = [marker](SceneClipItem* box) {
        QRectF r;
        for (SceneClipItem* leaf : box->leafClips()) {
            QGraphicsItem* up = leaf;
            while (up && !marker->represents(up))
                up = up->parentItem();
            if (!up)
                r |= sceneRectOf(leaf);
        }
        return r;
    };
    QRectF shown = sceneRectOf(marker);
    SceneClipItem* landing = topLevelOf(marker);
    QRectF lands = shown;
    if (landing != marker) {
        lands |= remaining(landing);
        // The drop's push widens (or heightens) the box past its line.
        const QRectF h = landing->hPushSector();
        const QRectF v = landing->vPushSector();
        if (h.width() > kTol && lands.right() > landing->mapToScene(QPointF(h.x(), 0.0)).x() + kTol)
            lands.setRight(lands.right() + h.width());
        if (v.height() > kTol && lands.bottom() > landing->mapToScene(QPointF(0.0, v.y())).y() + kTol)
            lands.setBottom(lands.bottom() + v.height());
    }
    // A top-level box goes back into the scene's quarter (onVerifyInScene).
    const QPointF into(qMax(0.0, -lands.x()), qMax(0.0, -lands.y()));
    lands.translate(into);
    shown.translate(into);
    SceneClipItem* from = m_draggedClip ? topLevelOf(m_draggedClip) : nullptr;
    std::vector<QRectF> places;
    std::vector<bool> mayMove;
    for (QGraphicsItem* item : items()) {
        SceneClipItem* c = toClip(item);
        if (!c || c->parentItem() || !c->isEnabled() || c->aux() || c == landing || marker->represents(c))
            continue;
        const QRectF place = c == from ? remaining(c) : sceneRectOf(c);
        if (place.isNull())
            continue;
        places.push_back(place);
        // A single clip the dropped one lies on makes room below it.
        mayMove.push_back(c->childItems().isEmpty() && overlap(place, shown));
    }
    const std::vector<bool> moved = settleBelow(lands, places);
    for (size_t i = 0; i < moved.size(); ++i)
        if (moved[i] && !mayMove[i])
            return false;
    return true;
}

void SongArrangerSceneModel::onDragAndHold(double x, double y)
{
    if (!m_dragging || !m_dragMarker || !m_dragMarker->mainClip())
        return;
    // The same rest again (the pointer moved within its cell) shows the
    // same place: rebuilding it would only churn the views.
    const Rest rest = restFor(x, y);
    if (m_lastRest == rest)
        return;
    m_lastRest = rest;
    DragClip* marker = m_dragMarker;
    marker->setAccepted(false);
    m_hintBox->dehilite();
    m_nestBox->dehilite();
    emit resetPushSectors();
    m_currentSlot = Slot();
    setBlockModelChanged(true);
    // The place the last hold showed goes first: a clip the drag passed by
    // is not grouped with it, wherever the drag rests now.
    dissolveTemporaryGroup();
    marker->setPos(markerPositionFor(x, y));
    // Inside the scene's quarter, where a top-level box is kept: the grid
    // starts at bar 1 and row 1.
    const QPointF pointed = marker->scenePos();
    const QPointF at(qMax(0.0, pointed.x()), qMax(0.0, pointed.y()));
    marker->setPos(marker->pos() + (at - pointed));
    // The first box that takes the clip in without the drop moving other
    // boxes into other rows; one that refuses it refuses the drop.
    SceneClipItem* target = nullptr;
    const QList<SceneClipItem*> targets = dropTargets(marker);
    for (SceneClipItem* candidate : targets) {
        SceneClipItem* tried = holdOver(candidate, marker);
        if (marker->accepted()) {
            updatePushSectors(marker, m_currentSlot.roi, kRightBottom);
            if (!landsClear(marker)) {
                leaveHold(at);
                continue;
            }
        }
        target = tried;
        break;
    }
    // Nothing here takes the clip in: it lands at the top level, out of any
    // group the marker was still in, unless it would push a group down
    // there, or it is moved along its group's rows (alone it would play on
    // over the clips it left).
    if (!target && !groupMovedAlong(marker)) {
        if (marker->parentItem()) {
            marker->emitLeaveParent(false);
            m_nestBox->setMainClip(nullptr);
        }
        marker->setPos(at);
        if (landsClear(marker)) {
            marker->setAccepted(true);
            setBlockModelChanged(false);
            itemChangedSlot();
            return;
        }
    }
    if (!marker->accepted()) {
        marker->syncToMainClip();
        marker->setInvalidPosition(true);
        // Only the temporary group this hold made dissolves: a group of the
        // song the drag rests over stays as it is.
        if (target && target->aux())
            target->breakDown();
        m_nestBox->setMainClip(parentClip(marker));
    }
    m_hintBox->syncToMainClip();
    m_hintBox->setHilited(true);
    if (m_nestBox->mainClip()) {
        m_nestBox->updateBoundingBox(false);
        if (marker->accepted()) {
            for (SceneClipItem* item = marker; item; item = parentClip(item)) {
                updatePushSectors(item, target, m_nestBox);
                if (m_nestBox->showHorizontalPushLine() && m_nestBox->showVerticalPushLine())
                    break;
            }
        }
        m_nestBox->setHilited(true);
    }
    setBlockModelChanged(false);
    itemChangedSlot();
}

void SongArrangerSceneModel::leaveHold(const QPointF& at)
{
    emit resetPushSectors();
    if (qobject_cast<AuxiliarySceneClipItem*>(m_dragMarker->parentObject()))
        dissolveTemporaryGroup();
    else if (m_dragMarker->parentItem())
        m_dragMarker->emitLeaveParent(false);
    m_nestBox->setMainClip(nullptr);
    m_nestBox->dehilite();
    m_dragMarker->setAccepted(false);
    m_dragMarker->setPos(at);
    m_currentSlot = Slot();
}

void SongArrangerSceneModel::dissolveTemporaryGroup()
{
    if (!qobject_cast<AuxiliarySceneClipItem*>(m_dragMarker->parentObject()))
        return;
    // The group gives up its last box, the snap marker, which gives the
    // clip it stood for back its place (SceneClipItem::breakDown).
    m_dragMarker->emitLeaveParent(false);
    m_snapMarker->breakDown();
    m_snapMarker->setMainClip(nullptr);
    m_snapMarker->setParentItem(nullptr);
    m_nestBox->setMainClip(nullptr);
}

bool SongArrangerSceneModel::breakDownTmpMultiClip()
{
    if (!m_dragMarker || !m_snapMarker || !m_dragMarker->mainClip() ||
        m_dragMarker->mainClip() != m_snapMarker->mainClip())
        return false;
    m_dragMarker->emitLeaveParent(false);
    m_nestBox->setMainClip(nullptr);
    m_nestBox->dehilite();
    m_hintBox->dehilite();
    return true;
}

void SongArrangerSceneModel::onDrop()
{
    if (!m_dragging || !m_dragMarker)
        return;
    GestureNumbers numbers(this);
    QString refused;
    setBlockModelChanged(true);
    SceneClipItem* dropped = m_draggedClip.data();
    if (dropped)
        dropped->setEnabled(true);
    bool accepted = dropped && m_dragMarker->accepted();
    if (accepted) {
        DragClip* marker = m_dragMarker;
        SceneClipItem* placed = dropped;
        if (m_copyMode) {
            auto* real = qobject_cast<RealSceneClipItem*>(dropped);
            const QString selected = text(lookUp("/Client/Arranger/SelectedClip").get());
            const QString edit = text(lookUp("/Client/Arranger/EditClip").get());
            RealSceneClipItem* copy = real ? cloneClipItem(real->clipId()) : nullptr;
            if (copy) {
                placed = copy;
                setText(lookUp("/Client/Arranger/SelectedClip").get(), copy->clipId());
                if (!selected.isEmpty() && selected == edit)
                    setText(lookUp("/Client/Arranger/EditClipProxy").get(), copy->clipId());
            } else {
                qWarning("Drag Clip: the arranger made no copy, so the drop is taken back");
                accepted = false;
            }
        }
        if (accepted) {
            auto* g = qobject_cast<AuxiliarySceneClipItem*>(marker->parentObject());
            SceneClipItem* oldParent = parentClip(placed);
            QPointer<SceneClipItem> oldParentHeld(oldParent);
            m_nestBox->setMainClip(nullptr);
            SceneClipItem* real = nullptr;
            if (g) {
                real = createClipOfType(g->musicType());
                if (!real) {
                    qWarning("Drag Clip: the arranger made no group, so the drop is taken back");
                    accepted = false;
                }
            }
            if (accepted && g) {
                real->setParentItem(g->parentItem());
                real->setPos(g->pos());
                real->setWidth(g->width());
                real->setHeight(g->height());
                const QList<QGraphicsItem*> children = g->childItems();
                for (QGraphicsItem* child : children) {
                    SceneClipItem* item = toClip(child);
                    const QPointF at = child->mapToItem(real, QPointF(0.0, 0.0));
                    if (child == marker) {
                        item = placed;
                    } else if (auto* aux = qobject_cast<AuxiliarySceneClipItem*>(child->toGraphicsObject())) {
                        item = aux->mainClip();
                        if (item) {
                            item->setEnabled(true);
                            item->emitLeaveParent(false);
                        }
                    }
                    if (item)
                        item->smartMove(real, at);
                }
                real->updateBoundingBox(false);
                const QRectF gh = g->hPushSector();
                const QRectF gv = g->vPushSector();
                real->setHPushSector(
                    QRectF(g->mapToItem(real, QPointF(gh.x(), 0.0)).x(), 0.0, gh.width(), real->height()));
                real->setVPushSector(
                    QRectF(0.0, g->mapToItem(real, QPointF(0.0, gv.y())).y(), real->width(), gv.height()));
                if (isZeroSized(gh))
                    real->setHPushSector(QRectF());
                if (isZeroSized(gv))
                    real->setVPushSector(QRectF());
                marker->emitLeaveParent(true);
                // The temporary group is empty now: back to its pool.
                if (g->childItems().isEmpty() || g->parentItem() == nullptr)
                    releaseAuxiliaryItem(g, true);
            } else if (accepted) {
                if (marker->parentItem() != placed->parentItem())
                    placed->emitLeaveParent(false);
                placed->smartMove(marker->parentItem(), marker->pos());
                QPointer<SceneClipItem> held(placed);
                SceneClipItem* rest = topLevelOf(placed)->breakDown();
                if (!held || held->scene() != this)
                    placed = rest;
            }
            if (accepted) {
                m_dragMarker->setMainClip(nullptr);
                m_snapMarker->setMainClip(nullptr);
                const bool alive = oldParentHeld && oldParentHeld->scene() == this;
                setAnimationEnabled(true);
                if (placed && m_currentSlot.valid)
                    pushClips(placed, nullptr);
                if (alive)
                    oldParentHeld->updateBoundingBox(true);
                if (isOnState(m_automaticGapsClosing.get()))
                    closeSilenceGaps();
                if (placed) {
                    placed->onVerifyInScene();
                    settleOverlaps(placed);
                }
                setAnimationEnabled(false);
                refused = numbers.store();
                accepted = refused.isEmpty();
            }
        }
    }
    finishDrag(accepted);
    if (!refused.isEmpty())
        numbers.refuse(tr("Drag Clip"), refused);
}

void SongArrangerSceneModel::cancelDrag()
{
    if (!m_dragging)
        return;
    setBlockModelChanged(true);
    if (m_draggedClip)
        m_draggedClip->setEnabled(true);
    finishDrag(false);
}

void SongArrangerSceneModel::finishDrag(bool keep)
{
    m_lastRest.reset();
    // The dragged box is no longer marked as misplaced once the drag ends.
    if (m_draggedClip)
        m_draggedClip->setInvalidPosition(false);
    // A temporary group still standing dissolves: its target comes back.
    if (m_dragMarker && qobject_cast<AuxiliarySceneClipItem*>(m_dragMarker->parentObject()))
        m_dragMarker->emitLeaveParent(false);
    if (m_nestBox) {
        m_nestBox->dehilite();
        m_nestBox->setMainClip(nullptr);
        m_nestBox->setZValue(-1.0);
    }
    if (m_hintBox)
        m_hintBox->dehilite();
    if (m_dragMarker) {
        m_dragMarker->setMainClip(nullptr);
        m_dragMarker->setParentItem(nullptr);
        m_dragMarker->setAccepted(false);
        m_dragMarker->setZValue(-1.0);
    }
    if (m_snapMarker) {
        m_snapMarker->breakDown();
        m_snapMarker->setMainClip(nullptr);
        m_snapMarker->setParentItem(nullptr);
        m_snapMarker->setZValue(-1.0);
    }
    emit resetPushSectors();
    m_currentSlot = Slot();
    setBlockModelChanged(false);
    setSwitch(m_isChangingModel.get(), false);
    setSwitch(m_isClipDragging.get(), false);
    endDragMacro(keep);
}

void SongArrangerSceneModel::endDragMacro(bool keep)
{
    m_dragging = false;
    m_draggedClip = nullptr;
    if (m_dragStep)
        m_dragStep->end(keep ? UndoGestureStep::End::Keep : UndoGestureStep::End::TakeBack);
    m_dragStep.reset();
}

void SongArrangerSceneModel::onHiliteClip(SceneClipItem* clip, bool)
{
    if (m_nestBox && clip)
        m_nestBox->setMainClip(clip);
}

// -- Trimming ------------------------------------------------------------------------------

QGraphicsObject* SongArrangerSceneModel::startChangingClipLL(QString clipId, QString type, bool trimmingRightEdge)
{
    SceneClipItem* clip = clipItemById(clipId);
    if (!clip) {
        qWarning("Trim: the clip %s has no box", qPrintable(clipId));
        return nullptr;
    }
    // A group is as long as its clips reach: its edges trim nothing (the
    // box would move and keep its width over its neighbours).
    if (qobject_cast<SceneCompoundClipItem*>(clip))
        return nullptr;
    if (m_trimming)
        finishChangeingClipLL();
    m_trimMode = trimmingRightEdge ? Slot::Right : Slot::Left;
    m_trimming = true;
    // One undo step from the grab to the release, like a drag.
    m_trimStep.emplace(undoManager(), tr("Trim Clip"));
    setBlockModelChanged(true);
    setSwitch(m_isChangingModel.get(), true);
    if (!m_trimBox || m_trimBox->type() != type) {
        releaseAuxiliaryItem(m_trimBox, true);
        m_trimBox = auxiliaryItem(type, nullptr);
        emit modelChanged();
    }
    m_trimBox->setMainClip(clip);
    for (QGraphicsItem* item = m_trimBox; item; item = item->parentItem())
        item->setZValue(10.0);
    SceneClipItem* top = topLevelOf(m_trimBox);
    m_trimTopClip = nullptr;
    m_trimSectorClip = nullptr;
    if (top != m_trimBox) {
        m_trimTopClip = top;
        m_trimSectorClip = updateHPushSectorForTrimming(m_trimBox, Slot::ROI(m_trimMode));
        if (m_trimSectorClip) {
            const QPointF at =
                m_trimSectorClip->mapToItem(top, QPointF(m_trimSectorClip->hPushSector().x(), 0.0));
            top->setHPushSector(QRectF(at.x(), 0.0, 0.0, top->height()));
        }
    }
    setBlockModelChanged(false);
    itemChangedSlot();
    return m_trimBox;
}

void SongArrangerSceneModel::changeClipLL(double newClipLoopedLength)
{
    if (!m_trimming || !m_trimBox || !m_trimBox->mainClip())
        return;
    const double l = newClipLoopedLength;
    m_trimBox->setHilited(std::abs(l - m_trimBox->mainClip()->width()) > kTol);
    if (m_trimTopClip)
        m_trimTopClip->dehilite();
    if (m_trimSectorClip && m_trimTopClip) {
        const double x =
            m_trimSectorClip->mapToItem(m_trimBox, QPointF(m_trimSectorClip->hPushSector().x(), 0.0)).x();
        m_trimTopClip->setShowVerticalPushLine(x + kTol > 0.0 && x - kTol < m_trimBox->width());
    }
    if (m_trimMode == Slot::Left)
        m_trimBox->moveBy(m_trimBox->width() - l, 0.0);
    m_trimBox->setWidth(l);
    emit checkSceneBBox();
}

void SongArrangerSceneModel::finishChangeingClipLL()
{
    if (!m_trimming || !m_trimBox)
        return;
    m_trimming = false;
    GestureNumbers numbers(this);
    SceneClipItem* main = m_trimBox->mainClip();
    setBlockModelChanged(true);
    m_trimBox->dehilite();
    const double bw = barWidth();
    double w = m_trimBox->width();
    if (bw > 0.0 && std::isfinite(bw)) {
        // At least one bar: a box of no width could never be grabbed again.
        w = qMax(1, qRound(m_trimBox->width() / bw)) * bw;
    }
    if (m_trimMode == Slot::Left)
        m_trimBox->moveBy(m_trimBox->width() - w, 0.0);
    m_trimBox->setWidth(w);
    // Whether the released edge reaches the neighbour, judged at the final,
    // snapped width: the last move (or the snapping) may cross the line
    // after the view last showed it.
    bool line = m_trimTopClip && m_trimTopClip->showVerticalPushLine();
    if (m_trimTopClip && m_trimSectorClip) {
        const double x =
            m_trimSectorClip->mapToItem(m_trimBox, QPointF(m_trimSectorClip->hPushSector().x(), 0.0)).x();
        line = line || (x + kTol > 0.0 && x - kTol < m_trimBox->width());
    }
    for (SceneClipItem* c : {m_trimTopClip.data(), m_trimSectorClip.data()}) {
        if (!c)
            continue;
        c->dehilite();
        c->setHPushSector(QRectF());
    }
    if (line)
        updatePushSectors(m_trimBox, int(Slot::Left), m_trimMode);
    if (main) {
        setAnimationEnabled(true);
        main->setX(m_trimBox->x());
        main->setWidth(w);
        // The trim box stood for the clip in the sectors: the clip is pushed
        // from its parent's sectors, its own box never.
        pushClips(main, nullptr);
        main->onVerifyInScene();
        if (isOnState(m_automaticGapsClosing.get()) && m_trimTopClip)
            closeSilenceGaps(m_trimTopClip);
        settleOverlaps(main);
        setAnimationEnabled(false);
    }
    m_trimSectorClip = nullptr;
    m_trimTopClip = nullptr;
    for (QGraphicsItem* item = m_trimBox->parentItem(); item; item = item->parentItem())
        item->setZValue(0.0);
    m_trimBox->setMainClip(nullptr);
    m_trimBox->setZValue(-1.0);
    setBlockModelChanged(false);
    const QString refused = numbers.store();
    setSwitch(m_isChangingModel.get(), false);
    if (m_trimStep && !refused.isEmpty())
        m_trimStep->end(UndoGestureStep::End::TakeBack);
    m_trimStep.reset();
    if (!refused.isEmpty())
        numbers.refuse(tr("Trim Clip"), refused);
}

