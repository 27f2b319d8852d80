/*
 * Gives the boxes that stand for another clip their behaviour: a box with a main clip copies its
 * place and size and passes questions about nesting, music type and validity on to it. A new main
 * clip arrives through setMainClip, which moves the signal connections, stores the pointer and
 * then calls the virtual syncToMainClip, where HintClip and Nest lay themselves out in their own
 * way. Without a main clip a box answers for itself. The main clip is held by plain pointer, so
 * the connection to its destroyed signal is what keeps that pointer from dangling.
 */
#include "gui/scenes/AuxiliarySceneClipItem.h"

#include "gui/scenes/SongArrangerSceneModel.h"

#include <QtGlobal>

AuxiliarySceneClipItem::AuxiliarySceneClipItem(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager,
                                               const QString& type, SceneClipItem* mainClip)
    : SceneClipItem(model, map, undoManager), m_mainClip(mainClip)
{
    // Place and size are not copied here: a virtual call from this constructor would run this
    // class's syncToMainClip and not the one of HintClip or Nest. As setMainClip ignores the clip
    // already set, a box built with a main clip needs a syncToMainClip call of its own.
    watchMainClip(true);
    setType(type);
    setEnabled(false);
}

// Works on the pointer stored at the moment of the call, so a change of main clip disconnects
// before the pointer is overwritten and connects after.
void AuxiliarySceneClipItem::watchMainClip(bool watch)
{
    if (!m_mainClip)
        return;
    // The flag this box shows is its main clip's (invalidPosition): the
    // main clip's change is this box's too, or a view bound to this box
    // would never see it.
    if (watch) {
        connect(m_mainClip, &QObject::destroyed, this, &AuxiliarySceneClipItem::onDestroyed);
        connect(m_mainClip, &SceneClipItem::invalidPositionChanged, this, &SceneClipItem::invalidPositionChanged);
    } else {
        disconnect(m_mainClip, &QObject::destroyed, this, &AuxiliarySceneClipItem::onDestroyed);
        disconnect(m_mainClip, &SceneClipItem::invalidPositionChanged, this, &SceneClipItem::invalidPositionChanged);
    }
}

void AuxiliarySceneClipItem::setMainClip(SceneClipItem* clip)
{
    if (clip == m_mainClip)
        return;
    watchMainClip(false);
    m_mainClip = clip;
    watchMainClip(true);
    // The sync comes before the signals, so whoever listens to mainClipChanged finds the box at
    // its new place.
    syncToMainClip();
    emit mainClipChanged();
    // Another main clip may carry another flag. Not compared: the old one
    // may be inside its destructor (onDestroyed) and cannot be asked.
    emit invalidPositionChanged();
}

// The box keeps its present place and size, where setMainClip(nullptr) would send it to the origin
// as a cell of one bar by one row.
void AuxiliarySceneClipItem::forgetMainClip()
{
    watchMainClip(false);
    m_mainClip = nullptr;
    emit invalidPositionChanged();
}

void AuxiliarySceneClipItem::onDestroyed()
{
    // The main clip is inside its destructor: only its address is used, to
    // cut the connection.
    setMainClip(nullptr);
}

void AuxiliarySceneClipItem::followMainClip()
{
    QGraphicsItem* parent = nullptr;
    QPointF pos;
    double w = sceneModel() ? sceneModel()->barWidth() : 0.0;
    double h = sceneModel() ? sceneModel()->rowHeight() : 0.0;
    if (m_mainClip) {
        // A position counts from the parent, so parent and position are taken over together;
        // either alone would put the box elsewhere.
        parent = m_mainClip->parentItem();
        pos = m_mainClip->pos();
        w = m_mainClip->width();
        h = m_mainClip->height();
    }
    if (parentItem() != parent)
        setParentItem(parent);
    setPos(pos);
    setWidth(w);
    setHeight(h);
}

void AuxiliarySceneClipItem::syncToMainClip()
{
    followMainClip();
}

void AuxiliarySceneClipItem::removeClip()
{
    if (sceneModel())
        sceneModel()->releaseAuxiliaryItem(this, true);
}

bool AuxiliarySceneClipItem::represents(QGraphicsItem* item)
{
    // The question passes along a chain when the main clip is itself an auxiliary box.
    return item == this || (m_mainClip && m_mainClip->represents(item));
}

QString AuxiliarySceneClipItem::musicType()
{
    if (m_mainClip)
        return m_mainClip->musicType();
    if (type() == QLatin1String("TmpMultiClip"))
        return QStringLiteral("MultiClip");
    if (type() == QLatin1String("TmpSongClip"))
        return QStringLiteral("SongClip");
    return QString();
}

bool AuxiliarySceneClipItem::invalidPosition()
{
    return m_mainClip ? m_mainClip->invalidPosition() : SceneClipItem::invalidPosition();
}

void AuxiliarySceneClipItem::setInvalidPosition(bool newValue)
{
    // The flag is stored at the main clip, and this box's views hear of it through the connection
    // made in watchMainClip.
    if (m_mainClip)
        m_mainClip->setInvalidPosition(newValue);
    else
        SceneClipItem::setInvalidPosition(newValue);
}

bool AuxiliarySceneClipItem::canNest(SceneClipItem* clip)
{
    return m_mainClip ? m_mainClip->canNest(clip) : true;
}

QRectF AuxiliarySceneClipItem::slotRegion(SceneClipItem* clip)
{
    const QRectF region = SceneClipItem::slotRegion(clip);
    if (!clip)
        return region;
    // Takes in each top-left corner from which the clip still reaches the region. For a clip of
    // 100 x 40, the region (0, 0, 400, 40) becomes (-100, -40, 500, 80); the right and bottom
    // edges stay at 400 and 40.
    return region.adjusted(-clip->width(), -clip->height(), 0.0, 0.0);
}

Slot AuxiliarySceneClipItem::nest(SceneClipItem* clip)
{
    Slot result = SceneClipItem::nest(clip);
    if (!clip || !clip->accepted())
        return result;
    // The refit can move this box's origin, so the slot from the base call may be out of date and
    // is worked out again below.
    updateBoundingBox(false);
    double bw = 0.0;
    double rh = 0.0;
    // A slot owned by a box further in is left alone, as its numbers count in that box's
    // coordinates.
    if (result.owner == this && grid(&bw, &rh)) {
        const QPointF p = clip->mapToItem(this, QPointF(0.0, 0.0));
        result.x = p.x();
        result.y = p.y();
        // Margins come off before the division: with a left margin of 4 and bw at 50, x = 154
        // gives column 3. Rounding absorbs small fractions.
        result.column = qRound((p.x() - childMarginLeft()) / bw);
        result.row = qRound((p.y() - childMarginTop()) / rh);
    }
    return result;
}

// -- The four markers ----------------------------------------------------------------------

SnapClip::SnapClip(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, SceneClipItem* mainClip)
    : AuxiliarySceneClipItem(model, map, undoManager, QStringLiteral("SnapClip"), mainClip)
{
}

SceneClipItem* SnapClip::breakDown()
{
    setEnabled(false);
    if (SceneClipItem* main = mainClip())
        main->setEnabled(true);
    // No sync here, so the disabled box stays where it held the place.
    forgetMainClip();
    return this;
}

DragClip::DragClip(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, SceneClipItem* mainClip)
    : AuxiliarySceneClipItem(model, map, undoManager, QStringLiteral("DragClip"), mainClip)
{
}

bool DragClip::represents(QGraphicsItem* item)
{
    if (item == this)
        return true;
    if (sceneModel() && sceneModel()->copyMode())
        return false;
    return AuxiliarySceneClipItem::represents(item);
}

HintClip::HintClip(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, SceneClipItem* mainClip)
    : AuxiliarySceneClipItem(model, map, undoManager, QStringLiteral("HintClip"), mainClip)
{
}

void HintClip::syncToMainClip()
{
    if (SceneClipItem* main = mainClip()) {
        // mapToItem gives the main clip's origin seen from this box, and pos() turns that into the
        // parent's coordinates. With this box at (100, 20) and the main clip at (160, 20) under
        // the same parent, (60, 0) + (100, 20) gives (160, 20).
        setPos(main->mapToItem(this, QPointF(0.0, 0.0)) + pos());
        setWidth(main->width());
        setHeight(main->height());
        return;
    }
    setPos(0.0, 0.0);
    setWidth(sceneModel() ? sceneModel()->barWidth() : 0.0);
    setHeight(sceneModel() ? sceneModel()->rowHeight() : 0.0);
    setParentItem(nullptr);
}

Nest::Nest(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, SceneClipItem* mainClip)
    : AuxiliarySceneClipItem(model, map, undoManager, QStringLiteral("Nest"), mainClip)
{
}

void Nest::syncToMainClip()
{
    followMainClip();
    SceneClipItem* main = mainClip();
    if (!main)
        return;
    // Margins first: the block's size below is computed from this box's own margins.
    assignChildMargins(main->childMarginTop(), main->childMarginRight(), main->childMarginBottom(),
                       main->childMarginLeft());
    // The block is fetched at the first sync with a main clip and kept. The QPointer reads null
    // once the block is deleted, and a later sync then fetches another.
    if (!m_substitute && sceneModel()) {
        m_substitute = sceneModel()->auxiliaryItem(QStringLiteral("AllChildrenSubstitute"), nullptr);
        m_substitute->setParentItem(this);
    }
    if (!m_substitute)
        return;
    m_substitute->setPos(main->childMarginLeft(), main->childMarginTop());
    // A width of 200 with side margins of 10 each leaves 180; a frame narrower than its margins
    // gives 0, not a negative width.
    m_substitute->setWidth(qMax(0.0, width() - childMarginLeft() - childMarginRight()));
    m_substitute->setHeight(qMax(0.0, height() - childMarginTop() - childMarginBottom()));
}
