#include "gui/scenes/SongArrangerSceneModel.h"

#include "gui/scenes/AuxiliarySceneClipItem.h"
#include "gui/scenes/ChangeSignal.h"

#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"


#include <cmath>

SongArrangerSceneModel::SongArrangerSceneModel(QObject* parent) : AbstractSceneModelController(parent) {}

SongArrangerSceneModel::~SongArrangerSceneModel()
{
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
    if (!stateMap())
        return;
    m_barWidth = lookUp("/Client/Arranger/CurrentBarWidth");
    m_rowHeight = lookUp("/Client/Arranger/DefaultClipHeight");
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

// -- Gestures ------------------------------------------------------------------------------

void SongArrangerSceneModel::onStartDrag() {}

void SongArrangerSceneModel::onDrop() {}

void SongArrangerSceneModel::onHiliteClip(bool) {}
