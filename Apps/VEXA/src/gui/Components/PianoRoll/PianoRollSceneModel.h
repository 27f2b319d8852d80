#pragma once
// The scene model behind the piano roll: the notes of the clip named by
// "/Client/Arranger/EditClip", one NoteModelItem per note record of the
// clip's "Events" buffer (a 32-bit sub-type, then 32-byte records), and the
// gestures of the QML page turned into changes of those items and written
// back into "Events", which the clip controller plays.
//
// Matching. Items and records are matched by note id: an item shows the
// record with its id, whatever else happens to the buffer (an undo that
// takes a note away leaves every other note, and its selection, where it
// is). Records that share an id (a writer that numbers nothing gives every
// note id 0) are all shown: the first under its id, each later one, in
// buffer order, under a fresh id that the next write stores in its record. Records of other kinds (controller changes, bends) are never shown
// and keep their places when the buffer is rewritten; a rewrite keeps the
// order of the records it keeps, updates changed notes in place, leaves out
// deleted ones and appends new ones. The buffer is never changed in place:
// its bytes are shared with the undo stack's snapshots.
//
// Undo. Selection changes are "Selection" commands on the shared undo
// stack; a drag of notes is one macro "Moving notes", a length drag one
// "Changing length of notes"; every other edit is one change of "Events".
// A selection command holds the model weakly: closing the piano roll keeps
// the stack as it is. A gesture's finish closes only the macro its own start
// opened.
//
// The clip's content range ("StartBeat", "EndBeat") grows when notes leave
// it, with "PushClips" on during the write: to the clip's played length
// ("LoopedLength", which a trim sets) for notes inside the clip, so that a
// note drawn inside never changes the clip's length, and to whole bars (of
// the conductor's signature) beyond it. Content and played length agree
// after every such change. The clip's "Quantize" trigger quantises the selected
// notes (all, when none is selected) to the snap grid and is cleared.
//
// Coordinates: x in beats from the start of the clip's content, y the MIDI
// pitch. The model snaps nothing it is given.
//
// GUI thread only; stateChanged refuses other threads with a warning.

#include "gui/Components/PianoRoll/NoteModelItem.h"
#include "gui/scenes/AbstractSceneModel.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QUndoCommand>
#include <QVariantList>
#include <QVector>

#include <vector>

class PianoRollSceneModel : public AbstractSceneModelController
{
    Q_OBJECT
    Q_PROPERTY(double snapLevel READ snapLevel WRITE setSnapLevel NOTIFY snapLevelChanged)
    /// The snap grid's step in beats (4 / snapLevel).
    Q_PROPERTY(double grid READ grid NOTIFY snapLevelChanged)
    Q_PROPERTY(bool quantLength READ quantLength WRITE setQuantLength NOTIFY quantLengthChanged)
    Q_PROPERTY(bool creatingNote READ creatingNote NOTIFY creatingNoteChanged)
    Q_PROPERTY(int notesCount READ notesCount NOTIFY notesCountChanged)
    /// Quarter beats per bar of the conductor's signature (barLength()).
    Q_PROPERTY(double barLength READ barLength NOTIFY clipRangeChanged)
    /// Where the edit clip's content starts ("StartBeat"), how long it is
    /// before it repeats ("Length") and how long the clip plays
    /// ("LoopedLength"), in the notes' beats; 0 without a clip.
    Q_PROPERTY(double contentStart READ contentStart NOTIFY clipRangeChanged)
    Q_PROPERTY(double loopLength READ loopLength NOTIFY clipRangeChanged)
    Q_PROPERTY(double playedLength READ playedLength NOTIFY clipRangeChanged)
    /// The latest end of a note (0 without notes).
    Q_PROPERTY(double notesEnd READ notesEnd NOTIFY repeatsChanged)
    /// The notes as they sound again in the clip's repeats: one rectangle
    /// per repeated note (x its start, y its pitch, width its length, cut
    /// where the clip stops), at most kMaxRepeatedNotes.
    Q_PROPERTY(QVariantList repeatedNotes READ repeatedNotes NOTIFY repeatsChanged)

public:
    /// The sub-type the piano roll writes before the records.
    static constexpr int kEventsSubType = 0;
    /// Velocity of a drawn note.
    static constexpr int kDrawnVelocity = 100;
    /// The most repeated notes handed out; a longer list costs the view
    /// more than it shows.
    static constexpr int kMaxRepeatedNotes = 4096;
    /// The pitch an empty clip opens on (C4).
    static constexpr int kEmptyClipPitch = 60;

    explicit PianoRollSceneModel(QObject* parent = nullptr);
    /// Leaves the observed states and closes a gesture's open macro; the
    /// undo stack keeps its steps.
    ~PianoRollSceneModel() override;

    double snapLevel() const { return m_snapLevel; }
    /// The snap grid's step in beats, 4 / snapLevel.
    double grid() const { return m_grid; }
    bool quantLength() const { return m_quantLength; }
    bool creatingNote() const { return m_creatingNote; }
    int notesCount() const { return m_notesCount; }
    int nextNoteId() const { return m_nextNoteId; }
    bool isDirty() const { return m_dirty; }

    /// The note items in the scene's order (the order they came in).
    const QVector<NoteModelItem*>& notes() const { return m_notes; }
    NoteModelItem* findNoteById(int id) const { return m_byId.value(id, nullptr); }
    /// The ids of the items whose selected flag equals `selected`.
    QList<int> selectedNoteIds(bool selected) const;
    /// What a selection command does: the items with these ids get the flag.
    void applySelection(const QList<int>& ids, bool on);

    /// Beats per bar of the conductor's signature; 4 when unknown.
    double barLength() const;
    double contentStart() const;
    double loopLength() const;
    double playedLength() const;
    double notesEnd() const;
    QVariantList repeatedNotes() const;
    /// The middle of the notes' pitch range; kEmptyClipPitch without notes.
    Q_INVOKABLE double middlePitch() const;
    /// Makes the clip hold one note (coverSpan).
    void extendClipToNote(double start, double length);
    /// Makes the clip hold the selected notes (coverSpan).
    void fitClipToSelection();
    /// Quantises the selected notes (all when none is) to the grids, then
    /// resolves the conflicts and writes back. Refused, with a warning, while
    /// the snap level is not above 0.
    bool quantizeNotes(double startGrid, double lengthGrid);
    /// Marks notes with a negative start or no length, and the older of two
    /// notes on one pitch and start; cuts overlapping notes. True when
    /// anything changed.
    bool resolveNoteConflicts(bool preferSelected);

    void stateChanged(Property* property) override;
    void notifySceneChanged() override;

    Q_INVOKABLE int getNotePitch(int index) const;
    Q_INVOKABLE int getNoteStart(int index) const;
    /// The id of the note under (x, pitch), the last made on top; -1 for
    /// none. The page's hit test.
    Q_INVOKABLE int noteAt(double x, double pitch) const;
    /// Where the note `id` ends (beats); -1 for no such note.
    Q_INVOKABLE double noteEnd(int id) const;
    Q_INVOKABLE bool isNoteSelected(int id) const;

signals:
    void snapLevelChanged();
    void quantLengthChanged();
    void clipLengthPropertyChanged();
    void clipPushClipsPropertyChanged();
    void notesCountChanged();
    void creatingNoteChanged();
    /// The clip's range, its lengths or the signature changed.
    void clipRangeChanged();
    /// The notes or the clip's range changed: the repeats are read again.
    void repeatsChanged();
    /// Another clip became the edit clip and its notes are in place.
    void editClipBound();

public slots:
    void setVexa(QObject* vexa) override;
    void setSnapLevel(double newSnapLevel);
    void setQuantLength(bool newQuantLength);

    // Drawing: the note exists in the scene only until finishCreatingNote
    // stores it.
    void startCreatingNote(int pitch, double timestamp, double length);
    void setCreatingNoteLength(double length);
    void finishCreatingNote();

    // Selection, each change one "Selection" step.
    void selectAllNotes();
    /// Shift (Qt::ShiftModifier in `modifiers`) toggles one note; a plain
    /// click selects only an unselected note.
    void selectNote(int noteId, int modifiers);
    void startSelectNotesInRect();
    /// The rubber band from `start` to `end`; shown at once, recorded by
    /// finishSelectingNotesInRect.
    void selectNotesInRect(QPointF start, QPointF end, int modifiers, bool invertSelection);
    void selectNotesInRect(QPointF start, QPointF end, int modifiers);
    void finishSelectingNotesInRect();
    void clearSelection();
    bool selectionIsEmpty() const;
    bool isMultiSelection() const;

    // Editing (PianoRollNoteEditing.cpp).
    void removeNoteById(int id);
    void removeSelectedNotes();
    void startMovingSelected(double dragStartX, double dragStartY);
    void moveSelected(double mouseX, double mouseY, double snapLevelWidth, int snapLevelHeight);
    /// Ends a move or a length change.
    void finishMovingSelected();
    void moveSelectedBy(double xOffset, double yOffset);
    void copySelected();
    void startSelectedNotesLengthChange(double start);
    /// The notes' ends follow `pos`; their starts stay.
    void changeSelectedNotesLength(double pos, double snapLevelWidth);
    /// The notes' starts follow `diff`; their ends stay.
    void moveSelectedWithLengthChange(double diff, double snapLevelWidth);
    void adjustVelocityOfSelectedNotes(int delta);
    void setVelocityOfSelectedNotes(int newVelocity);
    void setVelocitySelectedFinished();
    void copyWhileMoving();
    void moveWhileCopying();

protected:
    /// Puts `item` into the scene at (start, pitch) and follows its changes.
    virtual void connectNoteItem(NoteModelItem* item, double start, int pitch);
    /// Appends the record of a drawn note to "Events".
    virtual void addNote(NoteModelItem* item, double start, int pitch);

private:
    /// The open undo macro of a gesture, if any.
    enum class Gesture { None, Moving, ChangingLength };
    /// One selected note as a gesture found it.
    struct Snapshot
    {
        QRectF rect;
        int velocity;
        int id;
        QPointer<NoteModelItem> item;
        double noteLength;
    };

    void bindEditClip();
    void rebuildNotes();
    void writeNotes();
    /// The records of "Events"; false when the clip has no events state.
    bool readEvents(std::vector<NoteEvent>& records) const;
    void storeEvents(const std::vector<NoteEvent>& records);
    void removeNote(NoteModelItem* item);
    void removeNotes(const QVector<NoteModelItem*>& items);
    /// Everything but the list: the id, the copies, the drawn note, the scene.
    void releaseNote(NoteModelItem* item);
    void pushSelection(const QList<int>& toSelect, const QList<int>& toDeselect);
    void takeSnapshots(bool withLength);
    /// Opens the gesture's macro after closing one left open.
    void beginGesture(Gesture gesture, const QString& title);
    /// Clamps the offsets so that no note leaves 0..127 or starts before 0,
    /// then moves the snapshots' items.
    void moveSnapshots(double dx, double dy);
    /// Notes from `from` to `to` (beats) play where they lie: inside the
    /// content nothing changes; inside the clip as it is played (a trim
    /// sets that length) the content becomes the whole clip; beyond it the
    /// clip grows to whole bars around them.
    void coverSpan(double from, double to);
    /// Sets the clip's range, its content and played lengths agreeing, with
    /// "PushClips" on meanwhile.
    void writeClipRange(double start, double end);
    bool hasClipRange() const;
    /// Observes the edit clip's range states (and lets go of the last
    /// clip's).
    void watchClipRange(bool watch);

    qel::refptr<Property> m_signature;
    qel::refptr<Property> m_editClip;
    qel::refptr<Property> m_events;
    qel::refptr<Property> m_quantize;
    qel::refptr<Property> m_startBeat;
    qel::refptr<Property> m_endBeat;
    qel::refptr<Property> m_length;
    qel::refptr<Property> m_loopedLength;
    qel::refptr<Property> m_pushClips;

    double m_snapLevel = 16.0;
    double m_grid = 0.25;
    bool m_quantLength = false;
    bool m_creatingNote = false;
    int m_creatingPitch = 0;
    double m_creatingStart = 0.0;
    QPointer<NoteModelItem> m_creatingItem;
    int m_notesCount = 0;
    int m_nextNoteId = 0;
    bool m_dirty = false;

    QVector<NoteModelItem*> m_notes;
    QHash<int, NoteModelItem*> m_byId;
    QList<int> m_rememberedSelection;
    /// The remembered selection of each clip edited before, by clip id.
    QMap<QString, QList<int>> m_selectionPerClip;
    QString m_boundClip;
    QList<int> m_bandStartSelection;
    QList<int> m_bandAdditions;
    QList<int> m_bandRemovals;
    QList<NoteModelItem*> m_copies;
    std::vector<Snapshot> m_snapshots;
    double m_gestureStartX = 0.0;
    double m_gestureStartY = 0.0;
    Gesture m_gesture = Gesture::None;
    /// The last buffer whose trailing bytes were reported.
    int m_reportedTrailingSize = -1;
    /// The ids the 2nd, 3rd ... note records of one record id are shown
    /// under, by record id (the edit clip's, until the next write stores
    /// them), and the next id free for one.
    QHash<int, QVector<int>> m_aliases;
    int m_nextAlias = 0;
};

/// A change of the piano roll's selection, undoable; it does nothing once
/// the model is gone.
class ChangeNoteSelectionCommand : public QUndoCommand
{
public:
    ChangeNoteSelectionCommand(PianoRollSceneModel* model, const QList<int>& toSelect, const QList<int>& toDeselect);
    void undo() override;
    void redo() override;

private:
    QPointer<PianoRollSceneModel> m_model;
    const QList<int> m_toSelect;
    const QList<int> m_toDeselect;
};
