#pragma once
// The scene model of the song arranger: the grid its clip boxes
// (SceneClipItem.h) lie on, and the auxiliary boxes it hands out for drags
// and push computations (AuxiliarySceneClipItem.h).
//
// The grid: one bar is "/Client/Arranger/CurrentBarWidth" units wide, one
// row "/Client/Arranger/DefaultClipHeight" units high, both read afresh at
// every use. A cell's regions of interest (leftROI, rightROI as fractions of
// a bar, topROI, bottomROI of a row) tell requestSlot whether a box dropped
// near a cell's edge means the next cell.
//
// Auxiliary items are pooled by type: auxiliaryItem takes one out (or makes
// one) following a main clip; releaseAuxiliaryItem hands it back, detached,
// without a main clip, disabled and behind the clips (z -1).
//
// The model owns every item of its scene; the scene deletes what is left
// when the model goes. GUI thread only.

#include "gui/scenes/AbstractSceneModel.h"

#include <QList>
#include <QMap>
#include <QRectF>
#include <QString>

class AuxiliarySceneClipItem;
class SceneClipItem;

class SongArrangerSceneModel : public AbstractSceneModelController
{
    Q_OBJECT
    Q_PROPERTY(bool animationEnabled READ animationEnabled WRITE setAnimationEnabled NOTIFY animationEnabledChanged)
    Q_PROPERTY(bool adjustClipsHorizontally READ adjustClipsHorizontally WRITE setAdjustClipsHorizontally NOTIFY
                   adjustClipsHorizontallyChanged)
    Q_PROPERTY(double leftROI READ leftROI WRITE setLeftROI NOTIFY leftROIChanged)
    Q_PROPERTY(double rightROI READ rightROI WRITE setRightROI NOTIFY rightROIChanged)
    Q_PROPERTY(double topROI READ topROI WRITE setTopROI NOTIFY topROIChanged)
    Q_PROPERTY(double bottomROI READ bottomROI WRITE setBottomROI NOTIFY bottomROIChanged)
    Q_PROPERTY(double barWidth READ barWidth NOTIFY barWidthChanged)
    Q_PROPERTY(double rowHeight READ rowHeight NOTIFY rowHeightChanged)
    Q_PROPERTY(bool copyMode READ copyMode WRITE setCopyMode NOTIFY copyModeChanged)

public:
    explicit SongArrangerSceneModel(QObject* parent = nullptr);
    ~SongArrangerSceneModel() override;

    bool animationEnabled() const { return m_animationEnabled; }
    void setAnimationEnabled(bool enabled);
    bool adjustClipsHorizontally() const { return m_adjustClipsHorizontally; }
    void setAdjustClipsHorizontally(bool adjust);
    double leftROI() const { return m_leftROI; }
    void setLeftROI(double roi);
    double rightROI() const { return m_rightROI; }
    void setRightROI(double roi);
    double topROI() const { return m_topROI; }
    void setTopROI(double roi);
    double bottomROI() const { return m_bottomROI; }
    void setBottomROI(double roi);
    /// "/Client/Arranger/CurrentBarWidth" now; 0 before setVexa.
    double barWidth() const;
    /// "/Client/Arranger/DefaultClipHeight" now; 0 before setVexa.
    double rowHeight() const;
    bool copyMode() const { return m_copyMode; }
    void setCopyMode(bool copyMode);

    /// The bar width and row height, when both are above 0. Otherwise false,
    /// with one warning until the grid is usable again.
    bool grid(double* barWidth, double* rowHeight) const;

    /// An idle item of `type` from its pool, or a new one, following
    /// `mainClip` (may be null), at z 0. Still disabled: the caller enables
    /// what takes part in the scene's answers.
    AuxiliarySceneClipItem* auxiliaryItem(const QString& type, SceneClipItem* mainClip);
    /// Detaches `item`; with `recycle` it follows nothing, is disabled, goes
    /// behind the clips and waits in its pool; otherwise it is removed.
    void releaseAuxiliaryItem(AuxiliarySceneClipItem* item, bool recycle);

    /// Binds the service object, then the grid's two states.
    void setVexa(QObject* vexa) override;

signals:
    void copyModeChanged();
    void animationEnabledChanged();
    void adjustClipsHorizontallyChanged();
    /// A clip was made: where it lies, for the view to scroll there.
    void scrollViewToClipPosition(double clipX, double clipY, double clipWidth, double clipHeight);
    void clipAddedWithRect(QRectF clipRect);
    void leftROIChanged();
    void rightROIChanged();
    void topROIChanged();
    void bottomROIChanged();
    void barWidthChanged();
    void rowHeightChanged();
    /// Every box clears its push sectors.
    void resetPushSectors();
    void checkSceneBBox();

public slots:
    /// A box's delegate started or ended a drag; the arranger does not move
    /// boxes by gestures yet, so both only reach here.
    void onStartDrag();
    void onDrop();
    /// A box took a child in.
    void onHiliteClip(bool hilited);

private:
    bool m_copyMode = false;
    bool m_animationEnabled = false;
    bool m_adjustClipsHorizontally = false;
    double m_leftROI = 0.5;
    double m_rightROI = 0.5;
    double m_topROI = 0.2;
    double m_bottomROI = 0.2;
    qel::refptr<Property> m_barWidth;
    qel::refptr<Property> m_rowHeight;
    QMap<QString, QList<AuxiliarySceneClipItem*>> m_auxiliaryPools;
    /// The grid warning was given and the grid has not been usable since.
    mutable bool m_gridWarned = false;
};
