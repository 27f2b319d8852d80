#pragma once
// One note of the clip the piano roll edits: a scene item whose position is
// (start in beats, pitch) and whose rectangle is the note's length by one
// pitch row. The piano-roll model (PianoRollSceneModel.h) makes one item per
// note record of the clip's "Events" buffer, keeps each item equal to the
// record with its id, and writes changed items back.
//
// The record is the clip's 32-byte ClipEvent (dsp/ClipEvent.h); the piano
// roll calls it NoteEvent and reads its recordId as the note id.
//
// Records that make no sense on screen (a NaN or infinite start, an end
// before the start, a pitch outside 0..127, a velocity outside 0..127) are
// shown clamped: shownGeometry() is what the item takes from a record, and
// matchesEvent() compares against that, so an untouched item never
// rewrites its record; only an edit does.
//
// GUI thread only.

#include "gui/scenes/AbstractSceneModelItem.h"

#include "dsp/ClipEvent.h"

using NoteEvent = ClipEvent;

class NoteModelItem : public AbstractSceneModelItem
{
    Q_OBJECT
    Q_PROPERTY(double noteLength READ noteLength WRITE setNoteLength NOTIFY noteLengthChanged)
    /// Reads 1 or 0; any value but 0 selects.
    Q_PROPERTY(int selected READ selectedValue WRITE setSelectedValue NOTIFY selectedChanged)
    Q_PROPERTY(int velocity READ velocity WRITE setVelocity NOTIFY velocityChanged)
    Q_PROPERTY(int id READ noteId NOTIFY idChanged)
    /// The same as id, for QML code where "id" reads awkwardly.
    Q_PROPERTY(int noteId READ noteId NOTIFY idChanged)

public:
    /// A record's note as the item shows it.
    struct Shown
    {
        double start;
        int pitch;
        double length;
        int velocity;
    };
    static Shown shownGeometry(const NoteEvent& e);
    static int clampDataByte(int value) { return value < 0 ? 0 : (value > 127 ? 127 : value); }

    explicit NoteModelItem(int id, QGraphicsItem* parent = nullptr);

    double noteLength() const { return m_noteLength; }
    /// A differing length is stored (the rectangle changes with it) and
    /// signalled.
    void setNoteLength(double length);
    bool isSelected() const { return m_selected; }
    void setSelected(bool on);
    int selectedValue() const { return m_selected ? 1 : 0; }
    void setSelectedValue(int value) { setSelected(value != 0); }
    int velocity() const { return m_velocity; }
    /// An equal value does nothing; another is clamped to 0..127 and
    /// signalled, even when the clamped value is the old one.
    void setVelocity(int v);
    int noteId() const { return m_id; }
    int pitch() const { return int(y()); }
    double start() const { return x(); }
    double end() const { return x() + m_noteLength; }

    bool markedForRemoval() const { return m_markedForRemoval; }
    void setMarkedForRemoval(bool marked) { m_markedForRemoval = marked; }

    /// The item shows `e` as it is (id included; the kind is not read).
    bool matchesEvent(const NoteEvent& e) const;
    /// The item shows `e` under the id `id` (a record whose own id another
    /// record has too is shown under one of its own).
    bool matchesEvent(const NoteEvent& e, int id) const;
    /// Takes the shown form of `e`: position, length, velocity, id, each
    /// signalled only when it changes. Selection and removal mark stay.
    void assignEvent(const NoteEvent& e);
    /// As assignEvent, the item's id being `id`.
    void assignEvent(const NoteEvent& e, int id);
    /// The note record of this item with `id`: kind note, start x, end
    /// x + length, pitch y, the velocity.
    NoteEvent toEvent(int id) const;

    QRectF boundingRect() const override { return QRectF(0.0, 0.0, m_noteLength, 1.0); }

signals:
    void noteLengthChanged();
    void selectedChanged();
    void velocityChanged();
    void idChanged();

private:
    double m_noteLength = 0.0;
    bool m_selected = false;
    int m_id;
    int m_velocity = 100;
    bool m_markedForRemoval = false;
};
