#pragma once
// The boxes of the arranger's scene that stand for a clip of the state tree,
// the node "/Client/Arranger/Clips/<id>/" kept by the clip controllers.
//
// A box mirrors its clip both ways:
// - state to box: the group ("ParentID"), the place ("LocalXPosition",
//   "LocalYPosition" below the group's top margin), the size
//   ("LoopedLength", "Height"), and the caption and indicators the delegate
//   shows ("Name", "Length", "SourceID", "IsPlaying", "PlayStatus", "Mute",
//   "PlayPosition"); "LeaveParent" throws the box out of its group;
// - box to state: every move, resize and change of group the user makes is
//   written back, and "RowIdx" follows the local y.
// Every write is skipped when the value is already there, so a state applied
// to the box and the box's change notification do not loop; a place or size
// that is no number (NaN differs from itself) is not applied at all. While
// the scene model holds a gesture's numbers, a box writes none of its place
// and size: the gesture's end stores them all or none (numbersToStore,
// storeNumbers, takeStoredNumbers), and a box waiting so takes none of its
// stored ones meanwhile (they are what the gesture replaces).
//
// | "Type"                 | class                |
// |------------------------|----------------------|
// | "DSPClip", "AudioClip" | SceneSimpleClipItem  |
// | "MultiClip"            | SceneMultiClipItem   |
// | "SongClip"             | SceneSongClipItem    |
// SceneCompoundClipItem is the common base of the two groups.
//
// While "/Client/Session/Busy" is on, a box stores no vertical move, a single
// clip ignores "PushClips" and a group ignores height changes: the loader
// restores them itself.
//
// GUI thread only.

#include "gui/scenes/SceneClipItem.h"

#include <QString>

#include <string>
#include <vector>

class RealSceneClipItem : public SceneClipItem
{
    Q_OBJECT
    Q_PROPERTY(QString clipId READ clipId NOTIFY clipIDChanged)
    Q_PROPERTY(QString sourceId READ sourceId NOTIFY sourceIDChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(int playStatus READ playStatus NOTIFY playStatusChanged)
    Q_PROPERTY(bool mute READ mute NOTIFY muteChanged)
    Q_PROPERTY(double playPosition READ playPosition NOTIFY playPositionChanged)
    Q_PROPERTY(double loopedLength READ loopedLength WRITE setLoopedLength NOTIFY loopedLengthChanged)
    Q_PROPERTY(double length READ length WRITE setLength NOTIFY lengthChanged)

public:
    /// Binds the clip `clipId`'s states (made when missing) and takes its
    /// group, caption, place, size and indicators from them.
    RealSceneClipItem(const QString& clipId, SongArrangerSceneModel* model, StateMap* map, UndoManager* undoManager);
    /// Stops observing; changes no state.
    ~RealSceneClipItem() override;

    /// The clip went: stop observing its states at once (the box itself may
    /// live on a little while a view still shows it).
    virtual void unbindStates();

    /// Asks the arranger to delete the clip ("DeleteClipInternal").
    void removeClip() override;
    QRectF slotRegion(SceneClipItem* clip) override;

    void stateChanged(Property* property) override;

    /// The path of one of the clip's states.
    std::string statePath(const char* name) const;

    /// A number the box would store, with its state.
    struct Number
    {
        Property* state;
        double value;
    };
    /// The numbers of its place and size the box would store now, and for
    /// a group the length that follows its looped length; for a gesture to
    /// judge before it stores any.
    void numbersToStore(std::vector<Number>& out) const;
    /// Stores its place and size as the box shows them.
    void storeNumbers();
    /// Shows its place and size as its states hold them.
    void takeStoredNumbers();

    /// "ParentID" names a group.
    bool namesGroup() const;
    /// "LocalXPosition" as stored (the box may show another place while a
    /// gesture holds its numbers).
    double storedX() const;

signals:
    void nameChanged();
    void clipIDChanged();
    void sourceIDChanged();
    void loopedLengthChanged();
    void lengthChanged();
    void isPlayingChanged();
    void playStatusChanged();
    void muteChanged();
    void playPositionChanged();
    /// "ParentID" changed (the box follows it when it names a group).
    void parentIdChanged();

public slots:
    QString clipId() { return m_clipId; }
    QString sourceId() { return m_sourceId; }
    void setName(QString name);
    QString name();
    void setLoopedLength(double length);
    double loopedLength();
    double length();
    void setLength(double value);
    bool mute();
    bool isPlaying();
    /// The index of "PlayStatus"; -1 for an empty list.
    int playStatus();
    double playPosition();
    /// The group's top margin changed: "LocalYPosition" is applied again.
    void marginChanged();
    void onXChanged() override;
    virtual void onYChanged();
    virtual void onWidthChanged(double delta);
    virtual void onHeightChanged(double delta);
    void onParentChanged() override;

protected:
    /// The group's top margin, 0 without a box as parent.
    double parentMarginTop() const;
    /// Observes `property` (applied at once).
    void observe(Property* property);
    /// Writes `value` into the number state `property` when it differs,
    /// unless a gesture holds the box's numbers: the box then notes itself
    /// with the scene model and writes nothing.
    void storeNumber(Property* property, double value);

private:
    void applyParentId();
    void applyLocalY();
    /// "LocalXPosition" as the box's x gives it.
    double localXToStore() const;
    /// "LocalYPosition" as the box's y gives it.
    double localYToStore() const;

    const QString m_clipId;
    const std::string m_prefix;
    QString m_sourceId;
    double m_length = 0.0;

    qel::refptr<Property> m_parentId;
    qel::refptr<Property> m_name;
    qel::refptr<Property> m_localX;
    qel::refptr<Property> m_localY;
    qel::refptr<Property> m_rowIdx;
    qel::refptr<Property> m_lengthState;
    qel::refptr<Property> m_height;
    qel::refptr<Property> m_loopedLength;
    qel::refptr<Property> m_sourceIdState;
    qel::refptr<Property> m_deleteClip;
    qel::refptr<Property> m_isPlaying;
    qel::refptr<Property> m_playStatus;
    qel::refptr<Property> m_mute;
    qel::refptr<Property> m_playPosition;
    qel::refptr<Property> m_leaveParent;
    qel::refptr<Property> m_isSimpleLeave;
    bool m_bound = true;
};

class SceneSimpleClipItem : public RealSceneClipItem
{
    Q_OBJECT

public:
    SceneSimpleClipItem(const QString& clipId, SongArrangerSceneModel* model, StateMap* map,
                        UndoManager* undoManager);
    ~SceneSimpleClipItem() override;

    void unbindStates() override;
    bool canNest(SceneClipItem*) override { return false; }
    SceneClipItem* breakDown() override { return this; }
    void stateChanged(Property* property) override;

public slots:
    /// A single clip's size comes from its states alone.
    void updateBoundingBox(bool) override {}
    void updateBoundingBox() { updateBoundingBox(true); }
    /// Stores the width; a wider clip with "PushClips" on pushes its
    /// neighbours aside; any wider clip asks the view to check the scene.
    void onWidthChanged(double delta) override;

private:
    qel::refptr<Property> m_instrumentId;
    qel::refptr<Property> m_pushClips;
};

class SceneCompoundClipItem : public RealSceneClipItem
{
    Q_OBJECT

public:
    using RealSceneClipItem::RealSceneClipItem;

    /// Taken only while no session is being loaded.
    void setHeight(double h) override;

public slots:
    /// Every child moves down by the new top margin and applies its y again;
    /// then as onChildMarginBottomChanged.
    virtual void onChildMarginTopChanged();
    /// Refits, then pushes what the new size overlaps.
    virtual void onChildMarginBottomChanged();
};

class SceneMultiClipItem : public SceneCompoundClipItem
{
    Q_OBJECT

public:
    using SceneCompoundClipItem::SceneCompoundClipItem;
    /// Single clips only; inside another group only where the clip's
    /// reference point lies below the top region.
    bool canNest(SceneClipItem* clip) override;
};

class SceneSongClipItem : public SceneCompoundClipItem
{
    Q_OBJECT

public:
    using SceneCompoundClipItem::SceneCompoundClipItem;
    /// Single clips and multi clips; a song takes no song.
    bool canNest(SceneClipItem* clip) override;
};
