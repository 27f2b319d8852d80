#pragma once
// One box of the song arranger's scene: a clip, a group of clips, or one of
// the auxiliary markers of a drag (AuxiliarySceneClipItem.h). The box paints
// nothing; its QML delegate draws it from the flags and margins here and
// calls its slots.
//
// Geometry is in scene units: one bar is the model's barWidth wide, one row
// its rowHeight high. A group box lays its children on a grid of such cells
// that starts at (childMarginLeft, childMarginTop) in its own coordinates.
// Comparisons allow 0.0001 units; rounding to whole bars and rows is qRound's
// (halves away from zero upwards: 2.5 gives 3, -2.5 gives -2).
//
// Group membership is the graphics-item parent: a top-level box has none, a
// member of a group is the group box's child. It changes through:
// - nest: a dragged box asks the tree for a free cell (a Slot) and moves
//   into the deepest group that accepts it;
// - throwOut / smartMove: a box leaves for the top level, or for another
//   parent, keeping its scene position;
// - breakDown: a top-level group left with one child, or any group left
//   empty, dissolves (removeClip).
// A group refits around its children (updateBoundingBox) and tells its own
// group, so a change ripples up to the top-level box. The children's signals
// reach the group through connections made when a child joins it (itemChange).
//
// A bar width or row height of 0 or less gives no grid: requestSlot and nest
// answer an invalid slot, the bar numbers stay as they are, and the model
// warns once.
//
// GUI thread only.

#include "gui/scenes/AbstractSceneModelItem.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QRectF>
#include <QString>

class SceneClipItem;
class SongArrangerSceneModel;

/// A cell of a group box's grid, as granted to a box that asked for one.
struct Slot
{
    Q_GADGET
    Q_PROPERTY(bool valid MEMBER valid)
    Q_PROPERTY(int row MEMBER row)
    Q_PROPERTY(int column MEMBER column)
    Q_PROPERTY(int roi MEMBER roi)
    Q_PROPERTY(double x MEMBER x)
    Q_PROPERTY(double y MEMBER y)

public:
    /// The regions of a cell that the asking box's reference point fell
    /// into; also the arranger's push directions (Right | Bottom = 10).
    enum ROI { Left = 1, Right = 2, Top = 4, Bottom = 8 };
    Q_ENUM(ROI)

    /// The cell was free and the box was placed into it.
    bool valid = false;
    /// The box that asked.
    SceneClipItem* clip = nullptr;
    /// The group whose grid the cell belongs to.
    SceneClipItem* owner = nullptr;
    int row = 0;
    int column = 0;
    /// ROI flags.
    int roi = 0;
    /// The cell's top-left corner in the owner's coordinates.
    double x = 0.0;
    double y = 0.0;
};
Q_DECLARE_METATYPE(Slot)

class SceneClipItem : public AbstractSceneModelItemController
{
    Q_OBJECT
    Q_PROPERTY(QString type READ type NOTIFY typeChanged)
    Q_PROPERTY(bool aux READ aux NOTIFY auxChanged)
    Q_PROPERTY(QString musicType READ musicType NOTIFY musicTypeChanged)
    Q_PROPERTY(bool showTargetBox READ showTargetBox WRITE setShowTargetBox NOTIFY showTargetBoxChanged)
    Q_PROPERTY(bool animationEnabled READ animationEnabled WRITE setAnimationEnabled NOTIFY animationEnabledChanged)
    Q_PROPERTY(bool accepted READ accepted WRITE setAccepted NOTIFY acceptedChanged)
    Q_PROPERTY(bool hilited READ hilited WRITE setHilited NOTIFY hilitedChanged)
    /// Written by the content; readable only because the meta-object
    /// system has no write-only properties.
    Q_PROPERTY(bool neighbours READ neighbours WRITE setNeighbours)
    Q_PROPERTY(bool invalidPosition READ invalidPosition WRITE setInvalidPosition NOTIFY invalidPositionChanged)
    Q_PROPERTY(bool showHorizontalPushLine READ showHorizontalPushLine WRITE setShowHorizontalPushLine NOTIFY
                   showHorizontalPushLineChanged)
    Q_PROPERTY(bool showVerticalPushLine READ showVerticalPushLine WRITE setShowVerticalPushLine NOTIFY
                   showVerticalPushLineChanged)
    Q_PROPERTY(QRectF hPushSector READ hPushSector WRITE setHPushSector NOTIFY hPushSectorChanged)
    Q_PROPERTY(QRectF vPushSector READ vPushSector WRITE setVPushSector NOTIFY vPushSectorChanged)
    Q_PROPERTY(double childMarginTop READ childMarginTop WRITE setChildMarginTop NOTIFY childMarginTopChanged)
    Q_PROPERTY(double childMarginRight READ childMarginRight WRITE setChildMarginRight NOTIFY childMarginRightChanged)
    Q_PROPERTY(
        double childMarginBottom READ childMarginBottom WRITE setChildMarginBottom NOTIFY childMarginBottomChanged)
    Q_PROPERTY(double childMarginLeft READ childMarginLeft WRITE setChildMarginLeft NOTIFY childMarginLeftChanged)
    Q_PROPERTY(int absBarNumber READ absBarNumber NOTIFY absBarNumberChanged)

public:
    /// Geometric tolerance of every comparison, in scene units.
    static constexpr double kTolerance = 0.0001;

    /// `model` (not owned) gives the grid and receives the drag signals;
    /// `map` and `undoManager` are the run's.
    SceneClipItem(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager);
    ~SceneClipItem() override;

    SongArrangerSceneModel* sceneModel() const { return m_sceneModel; }
    bool neighbours() const { return m_neighbours; }

    /// Deletes what the box stands for; nothing here.
    virtual void removeClip();
    /// Whether `item` is this box or a box standing for it.
    virtual bool represents(QGraphicsItem* item);
    virtual bool aux();
    /// The region of this box's grid in which requestSlot may place `clip`:
    /// the children's rectangles (those `clip` does not claim) with one bar
    /// and one row added; one cell at the origin when there is no child.
    virtual QRectF slotRegion(SceneClipItem* clip);

    /// Whether the slot's cell is taken by a child that starts before it.
    bool isSlotFree(const Slot& slot);
    /// The boxes without children, from this one down, in child order.
    QList<SceneClipItem*> leafClips();
    /// Enabled siblings overlapping this box by more than the tolerance.
    /// Flag 1: skip the boxes this one represents; flag 2: answer for a
    /// top-level box too (otherwise a top-level box has none).
    QList<SceneClipItem*> colliders(int flags);

    bool collidesWithItem(const QGraphicsItem* other, Qt::ItemSelectionMode mode) const override;

signals:
    void typeChanged();
    void auxChanged();
    void musicTypeChanged();
    /// The box leaves its group; the group's onClipLeave receives it.
    void leaveParent(bool updateBBox = true);
    void verifyInScene();
    void showTargetBoxChanged();
    void animationEnabledChanged();
    void acceptedChanged();
    void hilitedChanged();
    /// A box was nested into this group.
    void hilite(bool);
    void showHorizontalPushLineChanged();
    void showVerticalPushLineChanged();
    void hPushSectorChanged();
    void vPushSectorChanged();
    void verticalPushLinePosChanged();
    void invalidPositionChanged();
    void childMarginTopChanged();
    void childMarginRightChanged();
    void childMarginBottomChanged();
    void childMarginLeftChanged();
    void absBarNumberChanged();
    /// Asks the children to count their bar numbers again.
    void updateAbsBarNumber();

public slots:
    QString type() { return m_type; }
    virtual QString musicType();
    bool showTargetBox() { return m_showTargetBox; }
    void setShowTargetBox(bool newValue);
    bool animationEnabled() { return m_animationEnabled; }
    void setAnimationEnabled(bool newValue);
    bool accepted() { return m_accepted; }
    void setAccepted(bool newValue);
    void setNeighbours(bool newValue) { m_neighbours = newValue; }
    bool hilited() { return m_hilited; }
    void setHilited(bool newValue);
    virtual bool invalidPosition();
    virtual void setInvalidPosition(bool newValue);
    bool showHorizontalPushLine() { return m_showHorizontalPushLine; }
    void setShowHorizontalPushLine(bool newValue);
    bool showVerticalPushLine() { return m_showVerticalPushLine; }
    void setShowVerticalPushLine(bool newValue);
    QRectF hPushSector() { return m_hPushSector; }
    /// Stores and signals only a rectangle that differs beyond QRectF's
    /// fuzzy equality (one part in 10^12 per coordinate).
    void setHPushSector(QRectF newValue);
    QRectF vPushSector() { return m_vPushSector; }
    void setVPushSector(QRectF newValue);
    /// Both push sectors back to the null rectangle.
    void resetPushSectors();
    /// True: hilited; false: as dehilite.
    void onHilite(bool value);
    /// Clears hilited and both push lines.
    void dehilite();
    virtual bool canNest(SceneClipItem* clip);
    virtual bool canMerge(SceneClipItem* clip);
    /// A top-level group with one child, or any group with none, dissolves
    /// (removeClip) and answers what stands in its place: the child's own
    /// breakDown, or null. Any other box answers itself.
    virtual SceneClipItem* breakDown();
    virtual bool merge(SceneClipItem* clip);
    /// The cell of this box's grid under `clip`'s reference point (its left
    /// edge at half a row), kept inside slotRegion. Not valid yet: nest
    /// decides that.
    virtual Slot requestSlot(SceneClipItem* clip);
    /// Places `clip` into the deepest enabled group, this one included,
    /// whose free cell takes it; sets its accepted flag then.
    virtual Slot nest(SceneClipItem* clip);
    /// `clip` goes to the top level at the same scene position.
    virtual void throwOut(SceneClipItem* clip);
    virtual double childMarginTop();
    virtual void setChildMarginTop(double childMarginTop);
    virtual double childMarginRight();
    virtual void setChildMarginRight(double childMarginRight);
    virtual double childMarginBottom();
    virtual void setChildMarginBottom(double childMarginBottom);
    virtual double childMarginLeft();
    virtual void setChildMarginLeft(double childMarginLeft);
    /// 1 at the left edge of the top-level box, counting bars to the right.
    int absBarNumber() { return m_absBarNumber; }
    void onUpdateAbsBarNumber();
    /// Moves the children to the margins and fits the box around them;
    /// with `notify`, tells the group by boundingBoxChanged. Nothing for a
    /// box without children.
    virtual void updateBoundingBox(bool notify = true);
    virtual void onStartDrag();
    virtual void onDrop();
    /// A top-level box moves back into the non-negative quarter; the
    /// request travels up to the top-level box.
    virtual void onVerifyInScene();
    /// A child left: it is thrown out, and unless it leaves simply or is a
    /// drag's marker leaving a clip's group, this group dissolves or refits.
    virtual void onClipLeave(bool updateBBox);
    void emitLeaveParent(bool updateBBox = true);
    void emitBoundingBoxChanged(QRectF delta);
    /// Moves to `newPos` in `newParent`, through an intermediate position so
    /// that x and y always signal a change.
    void smartMove(QGraphicsItem* newParent, QPointF newPos);
    virtual void onXChanged();
    virtual void onParentChanged();
    void onChildBBoxChanged(QRectF delta);

protected:
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

    void setType(const QString& type) { m_type = type; }
    /// The four margins at once, without their signals.
    void assignChildMargins(double top, double right, double bottom, double left);
    /// The clip's "IsSimpleLeave" state (bound by the clip boxes); null for
    /// other boxes.
    void setSimpleLeave(qel::refptr<Property> property) { m_simpleLeave = std::move(property); }
    Property* sessionBusy() const { return m_sessionBusy.get(); }
    /// The model's bar width and row height; false (with the model's one
    /// warning) when either is 0 or less.
    bool grid(double* barWidth, double* rowHeight) const;

private:
    /// "IsSimpleLeave" is bound and on.
    bool leavesSimply() const;
    /// Connects (or cuts) the five connections between this group and a
    /// child that joins (or leaves) it.
    void wireChild(QGraphicsItem* child, bool connect);

    SongArrangerSceneModel* const m_sceneModel;
    qel::refptr<Property> m_sessionBusy;
    qel::refptr<Property> m_simpleLeave;
    QString m_type;
    /// The connection from this group to each child it holds (wireChild),
    /// by the child's item.
    QHash<const QGraphicsItem*, QMetaObject::Connection> m_wiresToChildren;
    bool m_showTargetBox = false;
    bool m_animationEnabled = false;
    bool m_accepted = false;
    bool m_neighbours = false;
    bool m_hilited = false;
    bool m_invalidPosition = false;
    bool m_showHorizontalPushLine = false;
    bool m_showVerticalPushLine = false;
    QRectF m_hPushSector;
    QRectF m_vPushSector;
    double m_childMarginTop = 0.0;
    double m_childMarginRight = 0.0;
    double m_childMarginBottom = 0.0;
    double m_childMarginLeft = 0.0;
    int m_absBarNumber = 1;
};
