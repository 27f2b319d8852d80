#pragma once
// The scene model of the song arranger: the grid its clip boxes
// (SceneClipItem.h) lie on, and the auxiliary boxes it hands out for drags
// and push computations (AuxiliarySceneClipItem.h).
//
// The grid: one bar is "/Client/Arranger/CurrentBarWidth" units wide, one
// row "/Client/Arranger/DefaultClipHeight" units high, both read afresh at
// every use; barWidthChanged and rowHeightChanged tell when they change (a
// song of another signature opened). A cell's regions of interest (leftROI,
// rightROI as fractions of a bar, topROI, bottomROI of a row) tell
// requestSlot whether a box dropped near a cell's edge means the next cell.
//
// Auxiliary items are pooled by type: auxiliaryItem takes one out (or makes
// one) following a main clip; releaseAuxiliaryItem hands it back, detached,
// without a main clip, disabled and behind the clips (z -1).
//
// The clip boxes mirror "/Client/Arranger/Clips/children" (all but the
// preview clip "Preview"), one RealSceneClipItem per clip, nested as their
// "ParentID" states say. The user's gestures become state writes inside one
// undo step each:
// - "Create Clip", "Import Audio", "Duplicate Clip": the arranger's request
//   is written, and the box that turns up (the requests are answered before
//   the write returns) is placed where it overlaps nothing;
// - "Drag Clip": from onStartDrag to onDrop (or cancelDrag), a drag marker
//   moves in the dragged box's place, two boxes dropped on each other form
//   a temporary group, and the drop pushes aside what the box would
//   overlap. Where the drag rests is only shown: the temporary group goes
//   when the drag moves on, a group the marker passes through is left as
//   it was, and a box the marker meets only at a corner is passed by. The
//   hold chooses where the clip lands (dropTargets): a box beside the
//   marker in its rows, then the group the clip comes from while the
//   marker lies in that group's rows (a clip moved along its group's rows
//   stays in it, its cell kept within the group and one cell by
//   requestSlot), then a box above or below, never one of other rows on a
//   move along the clip's own rows. A place is taken only where the drop
//   moves no other box into other rows (landsClear: a group grown over a
//   box would push it down, settleOverlaps); a clip moved along its
//   group's rows never lands alone, and without a box it lands alone at
//   the top level. The marker stands where the clip will land, inside the
//   scene's quarter. A drop that finds no place takes back exactly the
//   steps of its own gesture and leaves nothing to redo;
// - trimming a looped length to whole bars, pushing what the new edge meets
//   (a group's edges trim nothing: it is as long as its clips);
// - "Close Gaps" for a request that closes the silent stretches.
// A gesture is taken whole or refused whole: while it runs the boxes store
// none of their places and sizes, and its end stores them all, or none when
// one would lie outside the range its state takes (a clip reaching past the
// song's last beat): then its step is taken back, every box shows what is
// stored, and the user is told (gestureRefused, and the window's warning).
// A gesture that changes nothing leaves no step, and a click (pickClip)
// chooses and cues a clip without one, leaving the redo list and the saved
// point as they were (UndoGestureStep.h). No
// gesture leaves two sibling boxes over each other: what a push leaves so
// is moved apart (settleOverlaps). With "/Client/GUI/AutomaticGapsClosing"
// on, a drop and a trim close the silent stretches inside song boxes.
//
// The model owns every item of its scene; the scene deletes what is left
// when the model goes. GUI thread only.

#include "gui/scenes/AbstractSceneModel.h"
#include "gui/scenes/SceneClipItem.h"
#include "Undo/UndoGestureStep.h"

#include "StateMap/StateTranslator/ChildListTranslator.h"

#include "qelBase/PausePoint.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QVector2D>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class AuxiliarySceneClipItem;
class DragClip;
class HintClip;
class Nest;
class RealSceneClipItem;
class SceneClipItem;
class SnapClip;
class QGraphicsObject;

/// Where a test can step in while the scene makes its boxes
/// (qelBase/PausePoint.h), on the GUI thread.
enum class ArrangerScenePoint : int {
    /// A box was made for a listed clip. Object: the scene model.
    BoxMade,
};
QEL_PAUSE_HOOK_DECLARE(ArrangerScenePoint);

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
    /// The top-level clip whose play line the arranger's view follows: the
    /// first to start playing, until it stops; then the earliest made of
    /// those still playing. Empty while none plays.
    Q_PROPERTY(QString playLineClip READ playLineClip NOTIFY playLineClipChanged)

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
    QString playLineClip() const;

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

    /// Binds the service object, then the arranger's states, and mirrors
    /// the clips there are.
    void setVexa(QObject* vexa) override;
    void stateChanged(Property* property) override;

    /// The clips of "/Client/Arranger/Clips/children" that get a box: every
    /// clip node but the preview clip, in list order.
    QStringList clipIds() const;
    /// The box of a mirrored clip, or null.
    SceneClipItem* clipItemById(const QString& id) const;
    /// The clip boxes are being made from the child list: a group named by
    /// a box may not exist yet.
    bool isSyncing() const { return m_syncing; }
    /// The entries of the child list and the boxes the mirror has looked at
    /// so far. A change of the list costs the entries from the first that
    /// changed on, the boxes made for them, and the boxes that are not yet
    /// in the group their clip names: never every box there is.
    qint64 entriesLookedAt() const { return m_entriesLookedAt; }
    /// A drag is under way (onStartDrag until onDrop or cancelDrag).
    bool isDragging() const { return m_dragging; }
    /// The box the drag under way holds, or null.
    SceneClipItem* draggedClip() const { return m_dragging ? m_draggedClip.data() : nullptr; }
    /// While a gesture holds the boxes' numbers, notes `box` as one whose
    /// place and size its end stores, and answers true: the box writes none
    /// now. Otherwise false.
    bool holdNumbersOf(RealSceneClipItem* box);
    /// `box` was noted by the gesture under way: its stored place and size
    /// are what the gesture replaces.
    bool holdsNumbersOf(const RealSceneClipItem* box) const;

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
    void playLineClipChanged();
    /// The followed clip's play line stands at `x` (scene units: where the
    /// clip is stored to lie plus the beat it plays), as the clip is
    /// followed from a beat on and as its beat moves.
    void playLineMoved(double x);
    void checkSceneBBox();
    /// The gesture `gesture` ("Drag Clip") was refused whole: nothing of it
    /// was stored; `text` says why, as the window's warning that follows
    /// does.
    void gestureRefused(QString gesture, QString text);

public slots:
    /// `clip`'s delegate starts dragging it: one undo step "Drag Clip"
    /// opens. A drag still open (its end was lost) is cancelled first. (Each
    /// box's connection names it: sender() would look through every
    /// connection the model has, a few per box.)
    void onStartDrag(SceneClipItem* clip);
    /// The dragged box's top-left corner would be at (x, y) in its group.
    void onDrag(double x, double y);
    /// The dragged box rests there: where it would land is shown.
    void onDragAndHold(double x, double y);
    /// The drag ends: the box lands, or everything the gesture did is taken
    /// back. Without a drag under way, nothing.
    void onDrop();
    /// The drag ends without a drop (the grab was lost, the view went):
    /// everything it did is taken back. Without a drag, nothing.
    void cancelDrag();
    /// The nest box follows `clip`, a box a drag rests over (named by its
    /// connection, as for onStartDrag).
    void onHiliteClip(SceneClipItem* clip, bool hilited);

    bool closeSilenceGaps(SceneClipItem* clip);
    bool closeSilenceGaps();
    void pushClipsImpl(SceneClipItem* clip, SceneClipItem* prevClip);
    void pushClips(SceneClipItem* clip, SceneClipItem* prevClip);
    void updatePushSectors(SceneClipItem* clip, SceneClipItem* topLevelClip, SceneClipItem* hiliteNest);
    void updatePushSectors(SceneClipItem* clip, bool spawnNewRow, int pushDirection, QList<SceneClipItem*>& colliders);
    void updatePushSectors(SceneClipItem* clip, int slotROI, int pushDirection);
    void updatePushSectors(SceneClipItem* clip, int slotROI);
    void updatePushSectors(int pushDirection, AuxiliarySceneClipItem* clip);
    SceneClipItem* updateHPushSectorForTrimming(SceneClipItem* clip, Slot::ROI pushDirection);
    /// Duplicates the selected clip beside itself.
    void cloneClip();
    /// Imports "ImportAudioAndPositionClipSensibly" (or makes an empty audio
    /// clip) and places it.
    void importAudioAndPositionClip();
    /// Makes a clip on the current instrument and places it.
    void createAndPositionClip();
    /// A new box walks down below whatever it overlaps.
    void placeClipSensibly(SceneClipItem* clip);
    QGraphicsObject* startChangingClipLL(QString clipId, QString type, bool trimmingRightEdge);
    void changeClipLL(double newClipLoopedLength);
    void finishChangeingClipLL();
    void clearCollisionResolutions();
    void addCollisionRelosultion(SceneClipItem* clip, QVector2D moveVector);
    void undoCollisionResolution();
    bool breakDownTmpMultiClip();
    void emitCheckSceneBBox();
    void onSessionLoaded() override;
    void tmp() {}
    /// A clip on the current instrument in the cell at (x, y) (scene units),
    /// or below what it would overlap there; one undo step "Create Clip".
    void createClipAt(double x, double y);
    /// The audio file `path` imported as a clip in the cell at (x, y) (scene
    /// units), or below what it would overlap there; one undo step "Import
    /// Audio". The file must be one the user dropped or picked.
    void importAudioAt(QString path, double x, double y);
    /// A click on the clip `clipId`: it becomes the selected clip and the
    /// edit clip, and what plays it is cued (the clip, or the outermost
    /// group holding it: a clip in a group plays with its group). Choosing
    /// and cueing edit nothing of the song: no undo step.
    void pickClip(QString clipId);


private:
    struct ClipEntry
    {
        QString id;
        qel::refptr<Property> parentId;
        RealSceneClipItem* item = nullptr;
        /// The order the boxes were made in.
        quint64 made = 0;
    };
    class CommandFrame;
    class GestureNumbers;

    void syncClipItems();
    /// One pass of syncClipItems over what changed in the list since the
    /// last; false when a load that stopped left boxes unmade.
    bool mirrorClipList();
    /// Puts each of `boxes` into the box of the group its clip names, where
    /// it may go; those that may not (yet) are noted, and tried again at the
    /// next pass.
    void placeInGroups(const QList<RealSceneClipItem*>& boxes);
    /// `box` is not in the group its clip names: the next pass tries again.
    void noteOutOfGroup(RealSceneClipItem* box);
    RealSceneClipItem* createClipItem(const QString& id);
    /// The clip's "Type" ("" while no clip stands behind the name).
    QString clipType(const QString& id);
    /// Takes the boxes of clips that went out: their children that stay to
    /// the top level, states let go, deleted once nothing runs inside them.
    void retireClipItems(std::vector<ClipEntry> going);
    /// Whether `box` is a top-level clip that plays (or plays to its bar
    /// line); its play line may be followed then.
    static bool playsAtTheTop(RealSceneClipItem* box);
    /// Follows `box`'s play line from now on (null: none), and tells.
    void followPlayLine(RealSceneClipItem* box);
    /// `box` plays at the top or not (any more): the followed line follows.
    void updatePlaying(RealSceneClipItem* box);
    /// `box` plays no more (it goes).
    void stopPlaying(RealSceneClipItem* box);
    /// `box`'s beat moved: the line moves when it is the one followed.
    void movePlayLine(RealSceneClipItem* box);
    /// `item`'s box changed width: while it is the edit clip being recorded
    /// into, what it runs into moves right. (Each box's connection names it:
    /// sender() would look through every connection the model has, a few
    /// per box.)
    void onItemWidthChanged(RealSceneClipItem* item, double delta);
    /// The boxes made since `before` was copied from the item map.
    QList<RealSceneClipItem*> newItemsSince(const QMap<QString, ClipEntry>& before) const;
    /// A clip the arranger has just made: into the held cell if there is
    /// one (else the first cell), down to the first row where it lies on
    /// no other box, and scrolled to.
    void placeMadeClip(RealSceneClipItem* item);
    /// Holds the grid cell under (x, y) for the clip the next command makes.
    void holdCellAt(double x, double y);
    SceneClipItem* createClipOfType(const QString& type);
    RealSceneClipItem* cloneClipItem(const QString& id);
    /// What the gesture on `clip` left over each other moves apart: in each
    /// group from `clip`'s up, a box overlapping one that starts before it
    /// moves right; the top-level boxes that `clip`'s top-level box reaches
    /// over move down below it, and so on for what they reach.
    void settleOverlaps(SceneClipItem* clip);
    void ensureDragHelpers();
    QPointF markerPositionFor(double x, double y) const;
    /// The top-level boxes a drag resting with `marker` there may land in,
    /// the first choice first: those beside the marker in its rows, the
    /// group the dragged clip comes from when the marker lies in its rows,
    /// then those above or below it; by the area the probe around the
    /// marker meets within each kind.
    QList<SceneClipItem*> dropTargets(SceneClipItem* marker);
    /// The top-level box the dragged clip comes from when `marker` lies
    /// within its rows (a clip moved along its group's rows stays in the
    /// group, however far past its end the pointer goes: alone, or in a box
    /// of other rows, it would play on over the clips it left); else null.
    SceneClipItem* groupMovedAlong(SceneClipItem* marker) const;
    /// Tries the hold's `target`: the marker nested into it, or into a
    /// temporary group with it. Answers the box the marker went into (the
    /// temporary group, or `target`).
    SceneClipItem* holdOver(SceneClipItem* target, SceneClipItem* marker);
    /// Whether the drop, made where `marker` rests now, leaves every other
    /// top-level box in its place but single clips the marker lies on: its
    /// top-level box would otherwise reach over others, which then move down
    /// into other rows (settleOverlaps).
    bool landsClear(SceneClipItem* marker);
    /// Takes back a hold the drop may not make: the marker at the top level
    /// at `at` (scene units), out of the group it was tried in.
    void leaveHold(const QPointF& at);
    /// The temporary group of the last hold (a clip the drag rested over and
    /// the marker) dissolves: the clip is enabled again where it was, and
    /// the marker is at the top level.
    void dissolveTemporaryGroup();
    Nest* nestClip(SceneClipItem* item, SceneClipItem* group);
    /// Ends the drag's undo step; `keep` false takes back what it recorded
    /// and leaves no redo entry, and a drop that changed nothing leaves no
    /// step.
    void endDragMacro(bool keep);
    /// The common end of a drop and a cancelled drag.
    void finishDrag(bool keep);
    /// Resets the drag markers after a drag.
    void clearDragMarkers();
    /// Moves every collider of `clip` right by `delta`, each clip at most
    /// once per growth (`moved` collects them).
    QList<SceneClipItem*> shiftColliders(SceneClipItem* clip, double delta, QSet<SceneClipItem*>& moved);
    bool isOnState(const Property* property) const;
    void setSwitch(Property* property, bool on);
    /// Tells the user that `gesture` was refused, and `why`.
    void tellRefused(const QString& gesture, const QString& why);

    /// Deletes the retired boxes no view holds.
    void deleteRetired();

    QMap<QString, ClipEntry> m_items;
    quint64 m_boxesMade = 0;
    /// The child list as the boxes mirror it, and how often each name that
    /// gets a box is listed (a list may name a clip twice).
    ChildListTranslator::Follower m_listFollower;
    QHash<QString, int> m_listings;
    /// Names listed whose box could not be made as no clip stood behind
    /// them yet (no type), in list order: tried again at each pass. One
    /// that is no longer listed is passed over then.
    QStringList m_unboxed;
    /// Boxes not in the box of the group their clip names: it has no box
    /// yet, is no group, or lies inside them.
    QSet<RealSceneClipItem*> m_outOfGroup;
    qint64 m_entriesLookedAt = 0;
    /// The top-level boxes that play, by the order they were made in, and
    /// the one whose play line the view follows.
    std::map<quint64, RealSceneClipItem*> m_playing;
    QHash<const RealSceneClipItem*, quint64> m_playingOrder;
    RealSceneClipItem* m_followed = nullptr;
    /// Boxes of clips that went, deleted on the next turn of the event loop.
    QList<QPointer<RealSceneClipItem>> m_retired;
    bool m_syncing = false;
    /// The list changed during a pass: another one follows.
    bool m_syncAgain = false;
    qel::refptr<Property> m_children;
    qel::refptr<Property> m_isChangingModel;
    qel::refptr<Property> m_createClip;
    qel::refptr<Property> m_createAudioClip;
    qel::refptr<Property> m_duplicateClip;
    qel::refptr<Property> m_isClipDragging;
    qel::refptr<Property> m_importAudio;
    qel::refptr<Property> m_automaticGapsClosing;
    qel::refptr<Property> m_closeGaps;
    bool m_lastIsChangingModel = false;
    /// Where createClipAt and importAudioAt put the clip they asked for.
    std::optional<QPointF> m_pendingCell;

    DragClip* m_dragMarker = nullptr;
    HintClip* m_hintBox = nullptr;
    Nest* m_nestBox = nullptr;
    SnapClip* m_snapMarker = nullptr;
    Slot m_currentSlot;
    /// Where the last hold rested: the place asked for, the clip dragged and
    /// copy mode. The pointer moving within one cell asks again for the same
    /// place, which the hold already shows.
    struct Rest
    {
        QPointF at;
        SceneClipItem* clip = nullptr;
        bool copy = false;
        bool operator==(const Rest& o) const { return at == o.at && clip == o.clip && copy == o.copy; }
    };
    Rest restFor(double x, double y) const;
    std::optional<Rest> m_lastRest;
    bool m_dragging = false;
    std::optional<UndoGestureStep> m_dragStep;
    QPointer<SceneClipItem> m_draggedClip;

    AuxiliarySceneClipItem* m_trimBox = nullptr;
    QPointer<SceneClipItem> m_trimSectorClip;
    QPointer<SceneClipItem> m_trimTopClip;
    int m_trimMode = Slot::Right;
    bool m_trimming = false;
    std::optional<UndoGestureStep> m_trimStep;

    std::map<SceneClipItem*, QVector2D> m_collisionResolutions;

    /// A gesture holds the boxes' numbers (GestureNumbers); the boxes it
    /// noted, in the order they first moved.
    bool m_holdingNumbers = false;
    QList<QPointer<RealSceneClipItem>> m_heldBoxes;
    QSet<const RealSceneClipItem*> m_heldSet;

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
