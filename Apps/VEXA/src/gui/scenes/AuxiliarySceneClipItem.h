#pragma once
// Boxes of the arranger's scene that belong to no clip of the state tree:
// the markers of a drag, temporary group boxes and placeholders. Each may
// follow a main clip, the box it stands for: it copies that box's place and
// size (syncToMainClip) and answers for it about nesting, music type and
// position validity. They write no state; their delegates draw them from
// `type`, `aux` (always true) and `mainClip`.
//
// | class                  | type                                        |
// |------------------------|---------------------------------------------|
// | DragClip               | "DragClip": moves in place of the dragged box |
// | SnapClip               | "SnapClip": holds a target's place in a temporary group |
// | HintClip               | "HintClip": shows where the dragged box lands |
// | Nest                   | "Nest": a group's frame with one block for all its children |
// | AuxiliarySceneClipItem | any other name the model gives ("TmpMultiClip", "TmpSongClip", "AllChildrenSubstitute", "ClipStub") |
//
// A new item is disabled, so the grid's enabled-only answers (nest,
// isSlotFree, leafClips, colliders) pass over it until the model enables it.
// The model owns them all and pools them by type (SongArrangerSceneModel).
//
// GUI thread only.

#include "gui/scenes/SceneClipItem.h"

#include <QPointer>

class AuxiliarySceneClipItem : public SceneClipItem
{
    Q_OBJECT
    Q_PROPERTY(QObject* mainClip READ mainClipObject NOTIFY mainClipChanged)

public:
    /// `mainClip` may be null; its destruction clears it as setMainClip does.
    AuxiliarySceneClipItem(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, const QString& type,
                           SceneClipItem* mainClip);

    SceneClipItem* mainClip() const { return m_mainClip; }
    /// Follows `clip` (or nothing): syncs to it and signals; nothing when
    /// it is the current one.
    void setMainClip(SceneClipItem* clip);
    /// Takes the main clip's parent, position and size; without one, a top-
    /// level cell at the origin.
    virtual void syncToMainClip();

    /// Back to the model's pool of its type.
    void removeClip() override;
    bool represents(QGraphicsItem* item) override;
    bool aux() override { return true; }
    bool invalidPosition() override;
    void setInvalidPosition(bool newValue) override;
    bool canNest(SceneClipItem* clip) override;
    /// The base region grown by `clip`'s size to the left and upwards.
    QRectF slotRegion(SceneClipItem* clip) override;

signals:
    void mainClipChanged();

public slots:
    QString musicType() override;
    /// The base nest; when this box took the clip it refits, and the slot
    /// then tells where the clip sits after the refit.
    Slot nest(SceneClipItem* clip) override;
    /// The main clip is going: follow nothing.
    void onDestroyed();

protected:
    /// Drops the main clip without syncing to it; its view hears that the
    /// misplaced flag it passed on is gone.
    void forgetMainClip();
    /// The main clip's place and size (or the top-level cell) applied.
    void followMainClip();

private:
    QObject* mainClipObject() const { return m_mainClip; }
    void watchMainClip(bool watch);

    SceneClipItem* m_mainClip = nullptr;
};

class SnapClip : public AuxiliarySceneClipItem
{
public:
    SnapClip(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, SceneClipItem* mainClip);
    /// Steps aside: disabled itself, its main clip enabled and forgotten.
    SceneClipItem* breakDown() override;
};

class DragClip : public AuxiliarySceneClipItem
{
public:
    DragClip(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, SceneClipItem* mainClip);
    /// In copy mode the dragged box stays where it is, so the marker does
    /// not claim it: the box is an obstacle like any other.
    bool represents(QGraphicsItem* item) override;
    SceneClipItem* breakDown() override { return this; }
};

class HintClip : public AuxiliarySceneClipItem
{
public:
    HintClip(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, SceneClipItem* mainClip);
    /// Keeps its parent: takes the main clip's place expressed there.
    void syncToMainClip() override;
};

class Nest : public AuxiliarySceneClipItem
{
public:
    Nest(SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager, SceneClipItem* mainClip);
    /// Also the main clip's margins, and one "AllChildrenSubstitute" block
    /// filling the area inside them.
    void syncToMainClip() override;
    SceneClipItem* breakDown() override { return this; }
    AuxiliarySceneClipItem* substitute() const { return m_substitute; }

private:
    QPointer<AuxiliarySceneClipItem> m_substitute;
};
