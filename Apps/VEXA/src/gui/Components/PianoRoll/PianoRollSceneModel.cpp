/*
 * Keeps a clip's "Events" buffer and a set of NoteModelItem objects in step, in both directions.
 * Property notifications arrive in stateChanged(): a new edit clip leads to bindEditClip(),
 * changed events to rebuildNotes(), which reuses items by id. Edits reach the buffer through
 * storeEvents(), mostly by way of writeNotes(), and the notification of that store starts the next
 * rebuild. Selection goes through undo commands that name notes by id, because an item may be
 * deleted and made anew between undo and redo. When notes reach outside the clip, its range is
 * widened to whole bars.
 */
#include "gui/Components/PianoRoll/PianoRollSceneModel.h"

#include "gui/scenes/ChangeSignal.h"

#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTypes.h"

#include <QSet>
#include <QThread>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace controllers;

namespace {

/// The note records of `records`, by id (a local order: the buffer itself
/// keeps its own).
std::vector<const NoteEvent*> notesById(const std::vector<NoteEvent>& records)
{
    // The pointers lead into `records`, so they hold only while the caller leaves that vector
    // unchanged.
    std::vector<const NoteEvent*> notes;
    notes.reserve(records.size());
    for (const NoteEvent& record : records)
        if (record.kind == NoteEvent::Note)
            notes.push_back(&record);
    // The stable sort matters: records that share an id stay in buffer order, and rebuildNotes()
    // and writeNotes() must count them in the same order to agree on their aliases.
    std::stable_sort(notes.begin(), notes.end(),
                     [](const NoteEvent* a, const NoteEvent* b) { return int(a->recordId) < int(b->recordId); });
    return notes;
}

} // namespace

// -- ChangeNoteSelectionCommand -------------------------------------------------------------

ChangeNoteSelectionCommand::ChangeNoteSelectionCommand(PianoRollSceneModel* model, const QList<int>& toSelect,
                                                       const QList<int>& toDeselect)
    : m_model(model), m_toSelect(toSelect), m_toDeselect(toDeselect)
{
    setText(QStringLiteral("Selection"));
}

void ChangeNoteSelectionCommand::undo()
{
    if (!m_model)
        return;
    m_model->applySelection(m_toSelect, false);
    m_model->applySelection(m_toDeselect, true);
}

void ChangeNoteSelectionCommand::redo()
{
    if (!m_model)
        return;
    m_model->applySelection(m_toSelect, true);
    m_model->applySelection(m_toDeselect, false);
}

// -- Binding ---------------------------------------------------------------------------------

PianoRollSceneModel::PianoRollSceneModel(QObject* parent) : AbstractSceneModelController(parent) {}

PianoRollSceneModel::~PianoRollSceneModel()
{
    // A drag cut short (the page closed under the mouse) leaves no macro
    // open for every later edit to fall into.
    if (m_gesture != Gesture::None && undoManager())
        undoManager()->endMacro();
    m_gesture = Gesture::None;
    for (const qel::refptr<Property>& p : {m_editClip, m_events, m_quantize, m_signature})
        if (p)
            p->removeObserver(this);
    watchClipRange(false);
    // The scene deletes the items; the list must not outlive them.
    m_notes.clear();
    m_byId.clear();
    clear();
}

void PianoRollSceneModel::setVexa(QObject* vexa)
{
    AbstractSceneModelController::setVexa(vexa);
    if (!stateMap())
        return;
    // The method can run again with another state map, so each property is unobserved before its
    // pointer is replaced.
    if (m_signature)
        m_signature->removeObserver(this);
    m_signature = lookUp("/Client/Conductor/Signature");
    m_signature->addObserver(this, false);
    if (m_editClip)
        m_editClip->removeObserver(this);
    m_editClip = lookUp("/Client/Arranger/EditClip");
    m_editClip->addObserver(this, true);
}

void PianoRollSceneModel::stateChanged(Property* property)
{
    // Items may be touched only on the model's own thread; a notification from another one is
    // dropped with a warning.
    if (QThread::currentThread() != thread()) {
        qWarning("stateChanged called from wrong thread!!!");
        return;
    }
    if (!property)
        return;
    if (property == m_events.get()) {
        rebuildNotes();
    } else if (property == m_quantize.get()) {
        // The property works as a push button: switched on, it quantises starts and lengths to the
        // current grid and is switched off again. A notification of that reset finds it off and
        // does nothing.
        if (isOn(property)) {
            quantizeNotes(m_grid, m_grid);
            setOn(property, false);
        }
    } else if (property == m_editClip.get()) {
        // An empty name binds nothing, and the clip bound before stays in place.
        if (!text(property).isEmpty())
            bindEditClip();
    } else if (property == m_signature.get() || property == m_startBeat.get() || property == m_length.get()
               || property == m_loopedLength.get()) {
        emit clipRangeChanged();
        emit repeatsChanged();
    }
}

// Call it with false before the three pointers are replaced and with true afterwards, or the
// former clip's properties would go on reporting here.
void PianoRollSceneModel::watchClipRange(bool watch)
{
    for (const qel::refptr<Property>& p : {m_startBeat, m_length, m_loopedLength}) {
        if (!p)
            continue;
        if (watch)
            p->addObserver(this, false);
        else
            p->removeObserver(this);
    }
}

void PianoRollSceneModel::bindEditClip()
{
    const QString clip = text(m_editClip.get());
    const std::string prefix = "/Client/Arranger/Clips/" + clip.toStdString() + "/";
    // Done while m_events still belongs to the former clip, so a drag in progress is written there
    // and its macro is closed.
    if (m_gesture != Gesture::None) {
        m_copies.clear();
        finishMovingSelected();
    }
    // The selection is remembered by clip and has to be read before the items are removed below.
    if (!m_boundClip.isNull())
        m_selectionPerClip[m_boundClip] = selectedNoteIds(true);

    m_creatingItem = nullptr;
    // A copy, since removeNotes() shortens m_notes and afterwards still walks the list it was
    // given.
    const QVector<NoteModelItem*> all = m_notes;
    removeNotes(all);
    m_copies.clear();
    m_snapshots.clear();

    if (m_events)
        m_events->removeObserver(this);
    m_events = nullptr;
    // A clip without this property leaves m_events null; readEvents(), storeEvents() and
    // writeNotes() then return early, and the piano roll stays empty.
    if (stateMap()->hasProperty((prefix + "Events").c_str()))
        m_events = lookUp(prefix + "Events");
    m_boundClip = clip;
    // Handed out afresh, in the same order: a remembered selection finds
    // its notes again.
    m_aliases.clear();
    m_nextAlias = 0;
    if (m_quantize)
        m_quantize->removeObserver(this);
    m_quantize = nullptr;
    watchClipRange(false);
    m_startBeat = lookUp(prefix + "StartBeat");
    m_endBeat = lookUp(prefix + "EndBeat");
    m_length = lookUp(prefix + "Length");
    m_loopedLength = lookUp(prefix + "LoopedLength");
    watchClipRange(true);
    m_pushClips = lookUp(prefix + "PushClips");

    if (m_events) {
        // Set before the buffer is observed, because rebuildNotes() selects notes from this list.
        m_rememberedSelection = m_selectionPerClip.value(clip);
        m_events->addObserver(this, true);
        m_quantize = lookUp(prefix + "Quantize");
        m_quantize->addObserver(this, true);
    } else {
        m_rememberedSelection.clear();
        if (m_notesCount != 0) {
            m_notesCount = 0;
            emit notesCountChanged();
        }
        itemChangedSlot();
    }
    emit clipRangeChanged();
    emit repeatsChanged();
    emit editClipBound();
}

// -- Properties -----------------------------------------------------------------------------

void PianoRollSceneModel::setSnapLevel(double newSnapLevel)
{
    if (newSnapLevel == m_snapLevel)
        return;
    m_snapLevel = newSnapLevel;
    // The grid is in beats, four to a whole note: a snap level of 16 gives 0.25. A level of 0
    // gives no finite grid, which quantizeNotes() refuses.
    m_grid = 4.0 / newSnapLevel;
    emit snapLevelChanged();
}

void PianoRollSceneModel::setQuantLength(bool newQuantLength)
{
    scenes::setAndSignal(this, m_quantLength, newQuantLength, &PianoRollSceneModel::quantLengthChanged);
}

void PianoRollSceneModel::notifySceneChanged()
{
    emit realSceneRectChanged();
    emit notesCountChanged();
    emit modelChanged();
    emit repeatsChanged();
}

// -- The items and the buffer ------------------------------------------------------------------

void PianoRollSceneModel::connectNoteItem(NoteModelItem* item, double start, int pitch)
{
    addItemAt(item, start, pitch);
    if (!m_byId.contains(item->noteId())) {
        m_notes.append(item);
        m_byId.insert(item->noteId(), item);
    }
    // Connected only after the item has been placed, so that giving it its position does not count
    // as an edit.
    connect(item, &NoteModelItem::noteLengthChanged, this, &PianoRollSceneModel::itemChangedSlot);
    connect(item, &NoteModelItem::selectedChanged, this, &PianoRollSceneModel::itemChangedSlot);
    connect(item, &QGraphicsObject::xChanged, this, &PianoRollSceneModel::itemChangedSlot);
}

void PianoRollSceneModel::removeNote(NoteModelItem* item)
{
    m_notes.removeOne(item);
    releaseNote(item);
}

void PianoRollSceneModel::removeNotes(const QVector<NoteModelItem*>& items)
{
    if (items.isEmpty())
        return;
    // One pass over the list, not one per item: a cleared clip of thousands
    // of notes.
    const QSet<NoteModelItem*> going(items.begin(), items.end());
    m_notes.erase(std::remove_if(m_notes.begin(), m_notes.end(),
                                 [&going](NoteModelItem* item) { return going.contains(item); }),
                  m_notes.end());
    for (NoteModelItem* item : items)
        releaseNote(item);
}

// Clears the model's references to the item before the scene removes it. The caller must already
// have taken it out of m_notes, as removeNote() and removeNotes() do.
void PianoRollSceneModel::releaseNote(NoteModelItem* item)
{
    // The id may meanwhile belong to another item, whose entry has to stay.
    if (m_byId.value(item->noteId()) == item)
        m_byId.remove(item->noteId());
    m_copies.removeAll(item);
    if (m_creatingItem == item)
        m_creatingItem = nullptr;
    disconnect(item, nullptr, this, nullptr);
    removeModelItem(item);
}

// Returns false when no clip is bound or the state is no buffer, and `records` is empty then. An
// empty result with true is a clip without events, which rebuildNotes() must treat differently: it
// clears the items instead of leaving them.
bool PianoRollSceneModel::readEvents(std::vector<NoteEvent>& records) const
{
    records.clear();
    if (!m_events)
        return false;
    const State state = m_events->copyState();
    if (state.type() != StateType::Buffer)
        return false;
    int length = 0;
    const void* data = BufferTranslator::bufferData(state, &length);
    readClipEvents(data, length, records);
    return true;
}

void PianoRollSceneModel::storeEvents(const std::vector<NoteEvent>& records)
{
    if (!m_events)
        return;
    const State state = BufferTranslator::createInitialState(kEventsSubType, records.data(),
                                                             int(records.size()) * NoteEvent::kSize);
    // Our own observation rebuilds; a vetoed write brings the items back to
    // what the buffer still holds.
    if (!m_events->setState(state, true))
        rebuildNotes();
    m_dirty = false;
}

void PianoRollSceneModel::rebuildNotes()
{
    setBlockModelChanged(true);
    std::vector<NoteEvent> records;
    if (!readEvents(records)) {
        setBlockModelChanged(false);
        return;
    }
    {
        const State state = m_events->copyState();
        const int bytes = state.size() - int(BufferTranslator::Data);
        // Reported once for each buffer size, so that rebuilding the same buffer does not repeat
        // the warning. With 32-byte records, 70 bytes leave 6 over.
        if (bytes > 0 && bytes % NoteEvent::kSize != 0 && state.size() != m_reportedTrailingSize) {
            m_reportedTrailingSize = state.size();
            qWarning("The clip's events end in %d bytes that make no whole record; they are left out",
                     bytes % NoteEvent::kSize);
        }
    }

    const QSet<int> remembered(m_rememberedSelection.begin(), m_rememberedSelection.end());
    const std::vector<const NoteEvent*> sorted = notesById(records);
    QSet<int> recordIds;
    recordIds.reserve(int(sorted.size()));
    int next = 0;
    // All record ids are gathered before any alias is given out, so an alias cannot take the id of
    // a record that comes later in the order.
    for (const NoteEvent* record : sorted) {
        recordIds.insert(int(record->recordId));
        next = std::max(next, int(record->recordId) + 1);
    }
    QSet<int> shown;
    shown.reserve(int(records.size()));
    QHash<int, int> occurrences;
    QHash<int, QVector<int>> aliases;
    for (const NoteEvent* record : sorted) {
        const int recordId = int(record->recordId);
        // Counts the earlier records with this id. Three records numbered 5 in a fresh clip are
        // shown as 5, 6 and 7: the first keeps its id, the others take the next free numbers.
        const int k = occurrences[recordId]++;
        int id = recordId;
        if (k > 0) {
            // The same record id again (a writer that numbers nothing):
            // the note is shown all the same, under an id of its own that
            // the next write stores. The k-th such record keeps its alias
            // across rebuilds while no record has taken that id since.
            const QVector<int> known = m_aliases.value(recordId);
            id = k - 1 < known.size() ? known[k - 1] : -1;
            if (id < 0 || recordIds.contains(id) || shown.contains(id))
                id = std::max(next, m_nextAlias);
            m_nextAlias = std::max(m_nextAlias, id + 1);
            aliases[recordId].append(id);
        }
        next = std::max(next, id + 1);
        shown.insert(id);
        // An existing item is kept and brought up to date, so its selection and the pointers held
        // to it survive the rebuild.
        NoteModelItem* item = m_byId.value(id, nullptr);
        const bool isNew = !item;
        if (isNew)
            item = new NoteModelItem(id);
        if (!item->matchesEvent(*record, id))
            item->assignEvent(*record, id);
        // Only ever selects; a note missing from the list keeps the selection it has.
        if (remembered.contains(id))
            item->setSelected(true);
        if (isNew)
            connectNoteItem(item, item->x(), int(item->y()));
    }

    // Items without a record go, except the note being drawn and the copies
    // a drag leaves behind, which reach the buffer at the gesture's end.
    QVector<NoteModelItem*> gone;
    for (NoteModelItem* item : qAsConst(m_notes)) {
        if (shown.contains(item->noteId()))
            continue;
        const bool unsaved = item == m_creatingItem || (m_copies.contains(item) && !item->markedForRemoval());
        if (unsaved) {
            // The unsaved item holds an id the buffer does not know yet, so numbering must go on
            // above it.
            next = std::max(next, item->noteId() + 1);
            continue;
        }
        gone.append(item);
    }
    removeNotes(gone);
    // A mark counts for one write. After a refused store the records are still there, and their
    // items must not be dropped by the next write.
    for (NoteModelItem* item : qAsConst(m_notes))
        item->setMarkedForRemoval(false);
    m_aliases = aliases;
    m_nextNoteId = std::max(next, m_nextAlias);

    // Counted from the records, so a note still being drawn is not included.
    const int count = int(std::count_if(records.begin(), records.end(),
                                        [](const NoteEvent& e) { return e.kind == NoteEvent::Note; }));
    if (count != m_notesCount) {
        m_notesCount = count;
        if (!isSessionLoading())
            emit notesCountChanged();
    }
    setBlockModelChanged(false);
    if (!isSessionLoading()) {
        emit modelChanged();
        emit repeatsChanged();
    }
    m_dirty = false;
}

// Merges the items into a fresh reading of the buffer. Going record by record keeps the buffer's
// order and passes on records that are not notes; items without a record are appended at the end.
void PianoRollSceneModel::writeNotes()
{
    if (!m_events || !m_dirty)
        return;
    std::vector<NoteEvent> records;
    readEvents(records);
    std::vector<NoteEvent> out;
    out.reserve(records.size() + size_t(m_notes.size()));
    QSet<int> written;
    written.reserve(m_notes.size());
    QHash<int, int> occurrences;
    for (const NoteEvent& record : records) {
        if (record.kind != NoteEvent::Note) {
            out.push_back(record);
            continue;
        }
        // Buffer order within one record id is the order rebuildNotes
        // handed out the aliases in.
        const int recordId = int(record.recordId);
        // Finds the item of a record as rebuildNotes() did: the first record with an id uses that
        // id, the k-th repeat the alias at k - 1. Without a known alias the result is -1.
        const int k = occurrences[recordId]++;
        const QVector<int> known = k > 0 ? m_aliases.value(recordId) : QVector<int>();
        const int id = k == 0 ? recordId : (k - 1 < known.size() ? known[k - 1] : -1);
        if (id < 0 || written.contains(id)) {
            // A record the piano roll never showed: kept as it is.
            out.push_back(record);
            continue;
        }
        // This is how a deletion reaches the buffer: a record whose item is gone or marked is not
        // copied to the output.
        NoteModelItem* item = m_byId.value(id, nullptr);
        if (!item || item->markedForRemoval() || item == m_creatingItem)
            continue;
        written.insert(id);
        // An aliased note never matches its record: the first write stores
        // every alias, and the buffer holds no shared id from then on.
        out.push_back(item->matchesEvent(record) ? record : item->toEvent(id));
    }
    // What remains has no record yet, such as the copies a drag left behind. The note being drawn
    // waits for finishCreatingNote().
    for (NoteModelItem* item : qAsConst(m_notes)) {
        if (written.contains(item->noteId()) || item->markedForRemoval() || item == m_creatingItem)
            continue;
        out.push_back(item->toEvent(item->noteId()));
        written.insert(item->noteId());
    }
    storeEvents(out);
}

// -- Drawing ----------------------------------------------------------------------------------

void PianoRollSceneModel::startCreatingNote(int pitch, double timestamp, double length)
{
    if (!m_creatingNote) {
        m_creatingNote = true;
        emit creatingNoteChanged();
    }
    // A second start while a note is being drawn leaves that note alone. The creating flag is
    // already set by then and is reset by finishCreatingNote(), with or without an item.
    if (!(length > 0.0) || m_creatingItem || !std::isfinite(timestamp))
        return;
    m_creatingPitch = NoteModelItem::clampDataByte(pitch);
    m_creatingStart = timestamp;
    auto* item = new NoteModelItem(m_nextNoteId++);
    item->setNoteLength(length);
    m_creatingItem = item;
    connectNoteItem(item, timestamp, m_creatingPitch);
    itemChangedSlot();
}

void PianoRollSceneModel::setCreatingNoteLength(double length)
{
    if (m_creatingItem)
        m_creatingItem->setNoteLength(length);
}

void PianoRollSceneModel::finishCreatingNote()
{
    if (NoteModelItem* item = m_creatingItem) {
        // The new record and a wider clip share one macro, so they undo together; with no events
        // buffer nothing is stored and no macro is opened.
        UndoManager* undo = m_events ? undoManager() : nullptr;
        if (undo)
            undo->beginMacro(tr("Drawing note"));
        addNote(item, m_creatingStart, m_creatingPitch);
        extendClipToNote(item->x(), item->noteLength());
        if (undo)
            undo->endMacro();
        m_creatingStart = 0.0;
        m_creatingPitch = 0;
        m_creatingItem = nullptr;
    }
    if (m_creatingNote) {
        m_creatingNote = false;
        emit creatingNoteChanged();
    }
}

void PianoRollSceneModel::addNote(NoteModelItem* item, double start, int pitch)
{
    if (!m_events)
        return;
    std::vector<NoteEvent> records;
    readEvents(records);
    NoteEvent note = NoteEvent::makeNote(start, start + item->noteLength(), pitch, item->velocity());
    note.recordId = uint32_t(item->noteId());
    records.push_back(note);
    // Stored while still the note in creation: the rebuild keeps the item
    // on its new record.
    storeEvents(records);
    extendClipToNote(start, item->noteLength());
}

// -- Selection ----------------------------------------------------------------------------------

QList<int> PianoRollSceneModel::selectedNoteIds(bool selected) const
{
    QList<int> ids;
    for (const NoteModelItem* item : m_notes)
        if (item->isSelected() == selected)
            ids.append(item->noteId());
    return ids;
}

void PianoRollSceneModel::applySelection(const QList<int>& ids, bool on)
{
    // An id without an item is skipped, so a command may name notes that have since been deleted.
    for (int id : ids)
        if (NoteModelItem* item = findNoteById(id))
            item->setSelected(on);
    // rebuildNotes() selects from this list, so it has to follow each selection step; otherwise
    // the next rebuild would select again what was just deselected.
    m_rememberedSelection = selectedNoteIds(true);
}

void PianoRollSceneModel::pushSelection(const QList<int>& toSelect, const QList<int>& toDeselect)
{
    auto* command = new ChangeNoteSelectionCommand(this, toSelect, toDeselect);
    if (undoManager()) {
        undoManager()->push(command);
    } else {
        // Without an undo manager the command is carried out once by hand and deleted here.
        command->redo();
        delete command;
    }
}

void PianoRollSceneModel::selectAllNotes()
{
    pushSelection(selectedNoteIds(false), {});
}

// With Shift the note's selection is toggled. A plain click on an unselected note replaces the
// selection, while one on a selected note changes nothing, so a group stays selected for a drag.
void PianoRollSceneModel::selectNote(int noteId, int modifiers)
{
    NoteModelItem* item = findNoteById(noteId);
    if (!item)
        return;
    if (modifiers & Qt::ShiftModifier) {
        if (item->isSelected())
            pushSelection({}, {noteId});
        else
            pushSelection({noteId}, {});
    } else if (!item->isSelected()) {
        // redo() selects before it deselects, so an id in both lists would end up deselected. That
        // cannot happen here: the note is unselected and therefore not in the second list.
        pushSelection({noteId}, selectedNoteIds(true));
    }
}

void PianoRollSceneModel::clearSelection()
{
    if (!undoManager() || selectionIsEmpty())
        return;
    pushSelection({}, selectedNoteIds(true));
}

bool PianoRollSceneModel::selectionIsEmpty() const
{
    return std::none_of(m_notes.begin(), m_notes.end(), [](const NoteModelItem* i) { return i->isSelected(); });
}

bool PianoRollSceneModel::isMultiSelection() const
{
    int count = 0;
    for (const NoteModelItem* item : m_notes)
        if (item->isSelected() && ++count >= 2)
            return true;
    return false;
}

void PianoRollSceneModel::startSelectNotesInRect()
{
    // The band is always judged against this selection, not against the one the last mouse step
    // produced.
    m_bandStartSelection = selectedNoteIds(true);
    m_bandAdditions.clear();
    m_bandRemovals.clear();
}

void PianoRollSceneModel::selectNotesInRect(QPointF start, QPointF end, int modifiers, bool invertSelection)
{
    Q_UNUSED(modifiers)
    const QRectF band(start.x(), start.y(), end.x() - start.x(), end.y() - start.y());
    const QSet<int> was(m_bandStartSelection.begin(), m_bandStartSelection.end());
    // Items are switched directly, without undo commands, and the two lists keep only the
    // difference from the starting selection. A note the band has left gets its old state back and
    // drops out of both lists.
    for (NoteModelItem* item : qAsConst(m_notes)) {
        const int id = item->noteId();
        const bool wasSelected = was.contains(id);
        // intersects() also takes negative widths and heights, so a band can be dragged up or to
        // the left; one with no width or no height touches nothing.
        if (band.intersects(QRectF(item->x(), item->y(), item->noteLength(), 1.0))) {
            item->setSelected(invertSelection ? !wasSelected : true);
            if (!wasSelected && !m_bandAdditions.contains(id))
                m_bandAdditions.append(id);
            if (wasSelected && invertSelection && !m_bandRemovals.contains(id))
                m_bandRemovals.append(id);
        } else {
            item->setSelected(wasSelected);
            m_bandAdditions.removeAll(id);
            m_bandRemovals.removeAll(id);
        }
    }
}

void PianoRollSceneModel::selectNotesInRect(QPointF start, QPointF end, int modifiers)
{
    selectNotesInRect(start, end, modifiers, false);
}

void PianoRollSceneModel::finishSelectingNotesInRect()
{
    if (m_bandAdditions.isEmpty() && m_bandRemovals.isEmpty())
        return;
    // The items already show this state. The command records the whole drag as one undo step, and
    // its undo reverses just the notes the band changed.
    pushSelection(m_bandAdditions, m_bandRemovals);
    m_bandAdditions.clear();
    m_bandRemovals.clear();
}

// -- The clip's content range ---------------------------------------------------------------------

double PianoRollSceneModel::barLength() const
{
    constexpr double kCommonTime = 4.0;
    if (!m_length || !m_length->translator() || !m_signature)
        return kCommonTime;
    const QStringList signatures = entries(m_signature.get());
    const int index = listIndex(m_signature.get());
    if (index < 0 || index >= signatures.size())
        return kCommonTime;
    const QStringList parts = signatures.at(index).split(QLatin1Char('/'));
    bool numeratorOk = false;
    bool denominatorOk = false;
    const int numerator = parts.size() == 2 ? parts[0].toInt(&numeratorOk) : 0;
    const int denominator = parts.size() == 2 ? parts[1].toInt(&denominatorOk) : 0;
    if (!numeratorOk || !denominatorOk || numerator <= 0 || denominator <= 0)
        return kCommonTime;
    // 6/8 gives 4 * 6 / 8 = 3 beats. The 4.0 comes first so that the division is not done in
    // integers.
    return 4.0 * numerator / denominator;
}

bool PianoRollSceneModel::hasClipRange() const
{
    return m_startBeat && m_endBeat && m_length && m_startBeat->translator() && m_endBeat->translator()
           && m_length->translator();
}

void PianoRollSceneModel::writeClipRange(double start, double end)
{
    // The switch is on for the duration of the writes and goes off again only if it was off
    // before.
    const bool pushing = isOn(m_pushClips.get());
    if (!pushing)
        setOn(m_pushClips.get(), true);
    // The content first made as long as the clip is played: the clip
    // controller keeps the two lengths in their ratio when the range
    // changes, so lengths that disagree would multiply the played length.
    if (m_loopedLength && m_loopedLength->translator()
        && number(m_length.get()) != number(m_loopedLength.get()))
        setNumber(m_length.get(), number(m_loopedLength.get()));
    // Start and end are read again just before each comparison, since the writes before may have
    // changed them.
    if (start != number(m_startBeat.get()))
        setNumber(m_startBeat.get(), start);
    if (end != number(m_endBeat.get()))
        setNumber(m_endBeat.get(), end);
    if (!pushing)
        setOn(m_pushClips.get(), false);
}

// Widens the clip so that it covers from..to; it is not shortened to the notes. Only an edge that
// is crossed moves outwards to a bar line: with 4-beat bars and a clip from 0 to 8, a note from
// 8.5 to 9.5 moves the end to 12 and leaves the start at 0.
void PianoRollSceneModel::coverSpan(double from, double to)
{
    if (!hasClipRange())
        return;
    const double s0 = number(m_startBeat.get());
    const double e0 = number(m_endBeat.get());
    // The clip as the arranger shows it: from the content's start for its
    // played length, which a trim sets (without one, the content's end).
    const double clipEnd =
        m_loopedLength && m_loopedLength->translator() ? s0 + number(m_loopedLength.get()) : e0;
    // The smaller of the two ends counts, so a span inside the content but past the played length
    // still widens the clip.
    if (from >= s0 && to <= std::min(e0, clipEnd))
        return;
    const double bar = barLength();
    const double start = from < s0 ? std::floor(from / bar) * bar : s0;
    const double end = to > clipEnd ? std::ceil(to / bar) * bar : clipEnd;
    writeClipRange(start, end);
}

void PianoRollSceneModel::extendClipToNote(double start, double length)
{
    coverSpan(start, start + length);
}

void PianoRollSceneModel::fitClipToSelection()
{
    // The empty range starts reversed, from plus to minus infinity. With nothing selected it stays
    // so, and the comparison at the end skips the clip.
    double from = std::numeric_limits<double>::infinity();
    double to = -from;
    for (const NoteModelItem* item : qAsConst(m_notes)) {
        if (!item->isSelected())
            continue;
        from = std::min(from, item->x());
        to = std::max(to, item->end());
    }
    if (from <= to)
        coverSpan(from, to);
}

// -- What the view shows of the clip ---------------------------------------------------------------

double PianoRollSceneModel::contentStart() const
{
    // Like the two lengths below, this falls back to 0 when the property is missing or has no
    // translator; repeatedNotes() then sees a loop of 0 and returns an empty list.
    return m_startBeat && m_startBeat->translator() ? number(m_startBeat.get()) : 0.0;
}

double PianoRollSceneModel::loopLength() const
{
    return m_length && m_length->translator() ? number(m_length.get()) : 0.0;
}

double PianoRollSceneModel::playedLength() const
{
    return m_loopedLength && m_loopedLength->translator() ? number(m_loopedLength.get()) : 0.0;
}

double PianoRollSceneModel::notesEnd() const
{
    double end = 0.0;
    for (const NoteModelItem* item : m_notes)
        end = std::max(end, item->end());
    return end;
}

QVariantList PianoRollSceneModel::repeatedNotes() const
{
    // As the clip plays them: the notes that start inside the content
    // (start .. start + loop) sound again every loop until the clip's
    // played length, a note still sounding there cut off.
    QVariantList repeats;
    // With start 0, loop 4 and played length 10, a note from 1 to 3 is repeated at 5 with length 2
    // and at 9 with length 1, cut off at 10.
    const double start = contentStart();
    const double loop = loopLength();
    const double end = start + playedLength();
    // A loop that is not above zero would never bring the counter below to the end, so it is
    // refused first.
    if (!(loop > 0.0) || !std::isfinite(start) || !(end > start + loop))
        return repeats;
    for (int k = 1; start + k * loop < end; ++k) {
        const double shift = k * loop;
        for (const NoteModelItem* item : m_notes) {
            const double at = item->start() + shift;
            if (item->start() < start || item->start() >= start + loop || at >= end)
                continue;
            // The list is capped, as a tiny loop in a long clip could otherwise produce a huge
            // number of rectangles.
            if (repeats.size() >= kMaxRepeatedNotes)
                return repeats;
            repeats.append(QRectF(at, item->y(), std::min(item->noteLength(), end - at), 1.0));
        }
    }
    return repeats;
}

// The midpoint between the lowest and the highest note, not the average of all: notes at 48, 50
// and 72 give 60.
double PianoRollSceneModel::middlePitch() const
{
    if (m_notes.isEmpty())
        return kEmptyClipPitch;
    double low = 127.0;
    double high = 0.0;
    for (const NoteModelItem* item : m_notes) {
        low = std::min(low, item->y());
        high = std::max(high, item->y());
    }
    return (low + high) / 2.0;
}

// -- Queries --------------------------------------------------------------------------------------

int PianoRollSceneModel::getNotePitch(int index) const
{
    std::vector<NoteEvent> records;
    if (!readEvents(records) || index < 0)
        return -1;
    const std::vector<const NoteEvent*> notes = notesById(records);
    return index < int(notes.size()) ? notes[size_t(index)]->note : -1;
}

int PianoRollSceneModel::getNoteStart(int index) const
{
    std::vector<NoteEvent> records;
    if (!readEvents(records) || index < 0)
        return -1;
    const std::vector<const NoteEvent*> notes = notesById(records);
    if (index >= int(notes.size()))
        return -1;
    const double start = notes[size_t(index)]->time;
    // Cut to whole beats, 2.75 giving 2.
    return std::isfinite(start) ? int(start) : -1;
}

int PianoRollSceneModel::noteAt(double x, double pitch) const
{
    // Searched from the back, so where notes overlap the one added last is found.
    for (auto it = m_notes.crbegin(); it != m_notes.crend(); ++it) {
        const NoteModelItem* item = *it;
        // The pitch is floored to its row, 60.7 meaning row 60. The end is exclusive, so where two
        // notes meet, the point belongs to the second.
        if (std::floor(pitch) == item->y() && x >= item->x() && x < item->end())
            return item->noteId();
    }
    return -1;
}

double PianoRollSceneModel::noteEnd(int id) const
{
    const NoteModelItem* item = findNoteById(id);
    return item ? item->end() : -1.0;
}

bool PianoRollSceneModel::isNoteSelected(int id) const
{
    const NoteModelItem* item = findNoteById(id);
    return item && item->isSelected();
}
