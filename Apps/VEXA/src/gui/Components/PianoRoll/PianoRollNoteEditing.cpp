// The edits of existing notes: moving (with copies left behind), copying in
// place, lengths, velocities, deleting and quantising. Each works on the
// items, marks the model dirty and ends in one write-back of "Events".

#include "gui/Components/PianoRoll/PianoRollSceneModel.h"

#include "Undo/UndoManager.h"

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>

namespace {

constexpr double kHighestPitch = 127.0;
/// Quantised notes keep at least this length without length quantising.
constexpr double kShortestQuantisedNote = 0.01;
/// Shorter notes are deleted by the conflict resolution.
constexpr double kShortestNote = 0.001;
/// Notes of one pitch whose starts lie this close are duplicates.
constexpr double kSameStart = 0.0001;

} // namespace

// -- Gestures -------------------------------------------------------------------------------------

void PianoRollSceneModel::beginGesture(Gesture gesture, const QString& title)
{
    UndoManager* undo = undoManager();
    // A gesture that was started and never finished still has its macro open; closing it first
    // keeps the new macro from nesting inside it.
    if (m_gesture != Gesture::None && undo)
        undo->endMacro();
    m_gesture = Gesture::None;
    // With no undo manager m_gesture stays None, so finishMovingSelected() and the destructor find
    // no macro to close.
    if (!undo)
        return;
    undo->beginMacro(title);
    m_gesture = gesture;
}

// Records where each selected note stood when the gesture began. Later steps compute from these
// values and not from the items' current ones, so a long drag does not accumulate its own
// clamping.
void PianoRollSceneModel::takeSnapshots(bool withLength)
{
    m_snapshots.clear();
    for (NoteModelItem* item : qAsConst(m_notes)) {
        if (!item->isSelected())
            continue;
        Snapshot snapshot;
        snapshot.rect = QRectF(item->x(), item->y(), item->noteLength(), 1.0);
        snapshot.velocity = item->velocity();
        snapshot.id = item->noteId();
        snapshot.item = item;
        // Filled for length gestures only; copyWhileMoving() reads the length from the rectangle's
        // width, which is set either way.
        snapshot.noteLength = withLength ? item->noteLength() : 0.0;
        m_snapshots.push_back(snapshot);
    }
}

// Places the snapshot notes at their starting positions plus one common offset. dx and dy are the
// whole distance since the gesture began, not since the last step.
void PianoRollSceneModel::moveSnapshots(double dx, double dy)
{
    if (!std::isfinite(dx) || !std::isfinite(dy))
        return;
    for (const Snapshot& snapshot : m_snapshots) {
        // A note that would leave the range shrinks the offset for the whole group, which keeps
        // its shape. Notes at 120 and 125 moved by 5: the second would reach 130, so dy becomes 2
        // and they land on 122 and 127.
        if (snapshot.rect.y() + dy > kHighestPitch)
            dy = kHighestPitch - snapshot.rect.y();
        else if (snapshot.rect.y() + dy < 0.0)
            dy = -snapshot.rect.y();
        if (snapshot.rect.x() + dx < 0.0)
            dx = -snapshot.rect.x();
    }
    // One refresh of the views for the whole step.
    const bool blocked = blockModelChanged();
    setBlockModelChanged(true);
    for (const Snapshot& snapshot : m_snapshots)
        if (snapshot.item)
            snapshot.item->setPos(snapshot.rect.x() + dx, snapshot.rect.y() + dy);
    setBlockModelChanged(blocked);
    m_dirty = true;
    // A move in pitch alone changes no x, and x is the only coordinate connectNoteItem() listens
    // to, so the refresh is asked for here.
    itemChangedSlot();
}

void PianoRollSceneModel::startMovingSelected(double dragStartX, double dragStartY)
{
    beginGesture(Gesture::Moving, tr("Moving notes"));
    m_gestureStartX = dragStartX;
    m_gestureStartY = dragStartY;
    m_copies.clear();
    takeSnapshots(false);
}

void PianoRollSceneModel::moveSelected(double mouseX, double mouseY, double, int)
{
    moveSnapshots(mouseX - m_gestureStartX, mouseY - m_gestureStartY);
}

void PianoRollSceneModel::finishMovingSelected()
{
    // No step has moved anything, so copies from copyWhileMoving() would lie exactly on their
    // originals; they are taken away again.
    if (!m_dirty) {
        // A list of its own, because releaseNote() takes each item out of m_copies while the loop
        // runs.
        const QList<NoteModelItem*> copies = m_copies;
        for (NoteModelItem* copy : copies)
            removeNote(copy);
        m_copies.clear();
    }
    writeNotes();
    m_copies.clear();
    m_snapshots.clear();
    fitClipToSelection();
    // Only the macro this gesture opened: a finish without a start closes
    // nobody else's.
    if (m_gesture != Gesture::None) {
        m_gesture = Gesture::None;
        if (UndoManager* undo = undoManager())
            undo->endMacro();
    }
}

void PianoRollSceneModel::moveSelectedBy(double xOffset, double yOffset)
{
    startMovingSelected(0.0, 0.0);
    moveSnapshots(xOffset, yOffset);
    m_dirty = true;
    finishMovingSelected();
    fitClipToSelection();
}

// Leaves a new, unselected note at each snapshot's starting position while the selected originals
// go on moving. The copies exist only as items until the gesture's write; until then their place
// in m_copies is what keeps rebuildNotes() from removing them.
void PianoRollSceneModel::copyWhileMoving()
{
    for (const Snapshot& snapshot : m_snapshots) {
        auto* copy = new NoteModelItem(m_nextNoteId++);
        copy->setNoteLength(snapshot.rect.width());
        copy->setVelocity(snapshot.velocity);
        connectNoteItem(copy, snapshot.rect.x(), int(snapshot.rect.y()));
        m_copies.append(copy);
    }
    itemChangedSlot();
    fitClipToSelection();
}

void PianoRollSceneModel::moveWhileCopying()
{
    const QList<NoteModelItem*> copies = m_copies;
    for (NoteModelItem* copy : copies)
        removeNote(copy);
    m_copies.clear();
    itemChangedSlot();
    fitClipToSelection();
}

// -- Lengths --------------------------------------------------------------------------------------

void PianoRollSceneModel::startSelectedNotesLengthChange(double start)
{
    beginGesture(Gesture::ChangingLength, tr("Changing length of notes"));
    m_gestureStartX = start;
    takeSnapshots(true);
}

// Drags the right edge of the selected notes. A note whose length would fall to zero or below
// keeps its last length while the others go on: with d = -0.5 a note of 1 beat becomes 0.5, and
// one of 0.25 is skipped.
void PianoRollSceneModel::changeSelectedNotesLength(double pos, double)
{
    const double d = pos - m_gestureStartX;
    for (const Snapshot& snapshot : m_snapshots) {
        const double length = snapshot.noteLength + d;
        if (!(length > 0.0) || !snapshot.item)
            continue;
        snapshot.item->setNoteLength(length);
        m_dirty = true;
    }
    fitClipToSelection();
}

// Drags the left edge while the end stays put: the start gains d and the length loses it. A note
// from 4 to 6 with d = 0.5 becomes 4.5 with length 1.5, still ending at 6. `diff` is a position,
// compared with the gesture's start like `pos` above.
void PianoRollSceneModel::moveSelectedWithLengthChange(double diff, double)
{
    const double d = diff - m_gestureStartX;
    for (const Snapshot& snapshot : m_snapshots) {
        const double length = snapshot.noteLength - d;
        if (!(length > 0.0) || !(snapshot.rect.x() + d >= 0.0) || !snapshot.item)
            continue;
        snapshot.item->setX(snapshot.rect.x() + d);
        snapshot.item->setNoteLength(length);
        m_dirty = true;
    }
    fitClipToSelection();
}

// -- Velocities -----------------------------------------------------------------------------------

void PianoRollSceneModel::adjustVelocityOfSelectedNotes(int delta)
{
    for (NoteModelItem* item : qAsConst(m_notes)) {
        if (!item->isSelected())
            continue;
        m_dirty = true;
        // The sum is made in 64 bits, so an extreme delta cannot overflow; it is then narrowed to
        // int and clamped, 100 + 40 giving 127.
        const int v = NoteModelItem::clampDataByte(int(qBound<qint64>(INT_MIN, qint64(item->velocity()) + delta, INT_MAX)));
        if (v != item->velocity())
            item->setVelocity(v);
    }
}

void PianoRollSceneModel::setVelocityOfSelectedNotes(int newVelocity)
{
    if (newVelocity < 0 || newVelocity > 127)
        return;
    for (NoteModelItem* item : qAsConst(m_notes)) {
        if (!item->isSelected())
            continue;
        m_dirty = true;
        if (item->velocity() != newVelocity)
            item->setVelocity(newVelocity);
    }
}

void PianoRollSceneModel::setVelocitySelectedFinished()
{
    writeNotes();
}

// -- Deleting and copying -------------------------------------------------------------------------

void PianoRollSceneModel::removeNoteById(int id)
{
    NoteModelItem* item = findNoteById(id);
    if (!item)
        return;
    removeNote(item);
    // The item is already gone; writeNotes() drops the record because no item answers to its id,
    // and it would return early without this flag.
    m_dirty = true;
    writeNotes();
}

void PianoRollSceneModel::removeSelectedNotes()
{
    const QList<int> ids = selectedNoteIds(true);
    if (ids.isEmpty())
        return;
    // The selection step and the deletion undo together, the notes coming
    // back selected.
    UndoManager* undo = undoManager();
    if (undo)
        undo->beginMacro(tr("Deleting notes"));
    // Pushed while the items still exist. Undone in reverse order, the records come back first and
    // the ids then find notes to select.
    pushSelection({}, ids);
    QVector<NoteModelItem*> going;
    for (int id : ids)
        if (NoteModelItem* item = findNoteById(id))
            going.append(item);
    removeNotes(going);
    m_dirty = true;
    writeNotes();
    if (undo)
        undo->endMacro();
}

// Works on the buffer and not on items: the records are appended under new ids, and the rebuild
// after the store makes their items. The copies lie on their originals, which stay the selected
// ones.
void PianoRollSceneModel::copySelected()
{
    if (!m_events)
        return;
    std::vector<NoteEvent> records;
    readEvents(records);
    for (const NoteModelItem* item : qAsConst(m_notes)) {
        if (!item->isSelected())
            continue;
        // The copy keeps the note's velocity.
        records.push_back(item->toEvent(m_nextNoteId++));
    }
    // The copies and a wider clip undo together.
    UndoManager* undo = undoManager();
    if (undo)
        undo->beginMacro(tr("Copying notes"));
    storeEvents(records);
    fitClipToSelection();
    if (undo)
        undo->endMacro();
}

// -- Quantising -----------------------------------------------------------------------------------

bool PianoRollSceneModel::quantizeNotes(double startGrid, double lengthGrid)
{
    // The negated comparisons refuse NaN as well as zero and negative values.
    if (!(m_snapLevel > 0.0) || !(startGrid > 0.0) || !(lengthGrid > 0.0) || !std::isfinite(startGrid)
        || !std::isfinite(lengthGrid)) {
        qWarning("Quantising refused: the snap level %g gives no grid", m_snapLevel);
        return false;
    }
    const bool preferSelected = !selectionIsEmpty();
    for (NoteModelItem* item : qAsConst(m_notes)) {
        if (preferSelected && !item->isSelected())
            continue;
        const double s = item->x();
        const double e = item->end();
        // Rounds to the nearest grid line, halves going up. With a grid of 0.25, 1.1 becomes 1.0
        // and 1.13 becomes 1.25.
        const double qs = startGrid * std::floor((s + startGrid / 2.0) / startGrid);
        double qe;
        double minimum;
        if (m_quantLength) {
            qe = lengthGrid * std::floor((e + lengthGrid / 2.0) / lengthGrid);
            minimum = lengthGrid;
        } else {
            qe = qs + item->noteLength();
            minimum = kShortestQuantisedNote;
        }
        // Both ends can round to the same line: 1.1 to 1.12 on a 0.25 grid gives 1.0 twice, and
        // the note is then stretched to end at 1.25.
        if (qe - qs < minimum)
            qe = qs + minimum;
        item->setX(qs);
        item->setNoteLength(qe - qs);
    }
    resolveNoteConflicts(preferSelected);
    m_dirty = true;
    writeNotes();
    return true;
}

// Checks all notes, not just the quantised ones, in three passes: too short or before beat 0,
// duplicates, overlaps. Losing notes are only marked; writeNotes() leaves their records out and
// the rebuild removes the items. Returns whether a note was marked or shortened.
bool PianoRollSceneModel::resolveNoteConflicts(bool preferSelected)
{
    if (m_notes.isEmpty())
        return false;
    // By start; notes that start together keep the scene's order.
    std::vector<NoteModelItem*> order(m_notes.begin(), m_notes.end());
    std::stable_sort(order.begin(), order.end(),
                     [](const NoteModelItem* a, const NoteModelItem* b) { return a->x() < b->x(); });
    bool changed = false;
    const auto mark = [&changed](NoteModelItem* item) {
        item->setMarkedForRemoval(true);
        changed = true;
    };
    const auto pitchOf = [](const NoteModelItem* item) { return NoteModelItem::clampDataByte(int(item->y())); };

    std::vector<NoteModelItem*> kept;
    kept.reserve(order.size());
    for (NoteModelItem* item : order) {
        if (item->x() < 0.0 || !(item->end() - item->x() >= kShortestNote))
            mark(item);
        else
            kept.push_back(item);
    }

    // Duplicates: of the notes of one pitch starting together one stays: a
    // selected one before an unselected one when the selection counts, else
    // the newest (the highest id).
    const auto loser = [preferSelected](NoteModelItem* a, NoteModelItem* b) {
        if (preferSelected && a->isSelected() != b->isSelected())
            return a->isSelected() ? b : a;
        return a->noteId() < b->noteId() ? a : b;
    };
    // The latest surviving note of each pitch. As the notes come sorted by start, comparing with
    // this one is enough to find a duplicate.
    std::array<NoteModelItem*, 128> last{};
    std::vector<NoteModelItem*> unique;
    unique.reserve(kept.size());
    for (NoteModelItem* item : kept) {
        NoteModelItem*& previous = last[size_t(pitchOf(item))];
        if (previous && std::fabs(item->x() - previous->x()) <= kSameStart) {
            NoteModelItem* out = loser(previous, item);
            mark(out);
            if (out == previous)
                previous = item;
            continue;
        }
        previous = item;
    }
    // Collected in a second pass because a note can be marked after the loop above has passed it,
    // when a later duplicate wins.
    for (NoteModelItem* item : kept)
        if (!item->markedForRemoval())
            unique.push_back(item);

    // Overlaps: a note ends where the next note of its pitch starts.
    std::array<double, 128> nextStart;
    nextStart.fill(std::numeric_limits<double>::infinity());
    // Going backwards, nextStart already holds the start of the following note of that pitch, or
    // infinity for the last. Of notes 0 to 2 and 1.5 to 3, the first is cut to length 1.5.
    for (auto it = unique.rbegin(); it != unique.rend(); ++it) {
        NoteModelItem* item = *it;
        const size_t pitch = size_t(pitchOf(item));
        if (nextStart[pitch] < item->end()) {
            item->setNoteLength(nextStart[pitch] - item->x());
            changed = true;
        }
        nextStart[pitch] = item->x();
    }
    return changed;
}
