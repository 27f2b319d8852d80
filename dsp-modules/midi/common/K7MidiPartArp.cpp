/*
 * Keeps a time-ordered queue of events and splits each block at their due times, so nested parts
 * render up to an event, the event goes out, and rendering continues. Event bytes stay in fixed
 * slots; a ring of slot numbers holds the order and a stack holds the free slots, so sorting and
 * cancelling move numbers, not events. Due times count frames from the start of the current block
 * and are shifted at its end. Each slot number must be in either the ring or the stack, or slots
 * are lost or used twice.
 */
#include "K7Midi/K7MidiPartArp.h"

#include <algorithm>
#include <cstring>

namespace {

// Where each queued kind keeps its due time and its id.
struct KindLayout
{
    // A size of 0 marks a kind that cannot be queued; the other two are byte offsets into the
    // event.
    int size;
    int dueAt;
    int idAt;
};

KindLayout layoutOf(uint8_t kind)
{
    switch (K7MidiKind(kind)) {
    case K7MidiKind::Note:
        return {int(sizeof(K7NoteEvent)), int(offsetof(K7NoteEvent, due)), int(offsetof(K7NoteEvent, id))};
    case K7MidiKind::Pitch:
        return {int(sizeof(K7PitchEvent)), int(offsetof(K7PitchEvent, due)), int(offsetof(K7PitchEvent, id))};
    case K7MidiKind::RawMidi:
        return {int(sizeof(K7RawMidiEvent)), int(offsetof(K7RawMidiEvent, due)),
                int(offsetof(K7RawMidiEvent, id))};
    case K7MidiKind::Marker:
        return {int(sizeof(K7MarkerEvent)), int(offsetof(K7MarkerEvent, due)), int(offsetof(K7MarkerEvent, id))};
    default:
        return {0, 0, 0};
    }
}

// Copied bytewise because an event pointer need not be aligned for an int.
int readWord(const uint8_t* event, int at)
{
    int32_t v;
    std::memcpy(&v, event + at, sizeof v);
    return v;
}

void writeWord(uint8_t* event, int at, int value)
{
    const int32_t v = value;
    std::memcpy(event + at, &v, sizeof v);
}

bool isKind(const uint8_t* event, K7MidiKind kind)
{
    return event[0] == uint8_t(kind);
}

// The status must be exactly 0x80, so a note-on with velocity 0 or a status with other channel
// bits is not counted as a note-off.
bool isWrappedNoteOff(const uint8_t* event)
{
    return isKind(event, K7MidiKind::RawMidi) && event[1] == 0x80;
}

} // namespace

int k7QueuedSize(uint8_t kind)
{
    return layoutOf(kind).size;
}

int k7DueTimeOf(const uint8_t* event)
{
    const KindLayout layout = layoutOf(event[0]);
    return layout.size ? readWord(event, layout.dueAt) : 0;
}

int k7IdOf(const uint8_t* event)
{
    const KindLayout layout = layoutOf(event[0]);
    return layout.size ? readWord(event, layout.idAt) : 0;
}

// ---------------------------------------------------------------------------

K7MidiPartArp::K7MidiPartArp(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info)
{
    // Filled in reverse, so that taking from the top of the full stack hands out slot 0 first.
    for (int i = 0; i < QueueSlots; ++i)
        m_freeSlots[i] = uint16_t(QueueSlots - 1 - i);
}

K7MidiPartArp::~K7MidiPartArp() = default;

int K7MidiPartArp::nextEventTime() const
{
    return m_count > 0 ? k7DueTimeOf(slotAt(0)) : NoEventDue;
}

const uint8_t* K7MidiPartArp::queuedEvent(int position) const
{
    return position >= 0 && position < m_count ? slotAt(position) : nullptr;
}

void K7MidiPartArp::scheduleBlock(const K7MidiBlock&) {}

void K7MidiPartArp::onQueuePrepare() {}

void K7MidiPartArp::finishBlock(const K7MidiBlock&) {}

void K7MidiPartArp::onPrepare()
{
    queueControl(K7QueueCommand::Clear);
    m_lastNoteTime = -1;
    onQueuePrepare();
}

// ---------------------------------------------------------------------------
// Queuing

bool K7MidiPartArp::enqueue(const uint8_t* event)
{
    if (!event)
        return false;
    // Control events act at once and take no slot, so they work even when the queue is full.
    if (isKind(event, K7MidiKind::QueueControl)) {
        queueControl(K7QueueCommand(event[1]), event[2]);
        return true;
    }
    const KindLayout layout = layoutOf(event[0]);
    // Checked before anything changes: a refused event leaves the queue as it was.
    if (layout.size == 0 || m_free == 0)
        return false;
    const uint16_t slot = m_freeSlots[--m_free];
    uint8_t* bytes = m_slots[slot].bytes;
    // Zero beyond the record: a receiver reading a whole engine record
    // (32 bytes) never sees an earlier event's bytes.
    std::memcpy(bytes, event, std::size_t(layout.size));
    std::memset(bytes + layout.size, 0, std::size_t(SlotBytes - layout.size));
    const int due = readWord(bytes, layout.dueAt);
    // This is the due time of the note queued last, not the latest of them;
    // CancelLaterNoteOffsForKey compares against it.
    if (isKind(bytes, K7MidiKind::Note))
        m_lastNoteTime = due;

    // After every event due at or before this one: from the tail back over
    // the later ones, which move up by one.
    int position = m_count;
    // The strict comparison keeps equal times in the order they were queued: a new 20 among 10,
    // 20, 20, 30 goes after both 20s.
    while (position > 0 && k7DueTimeOf(slotAt(position - 1)) > due) {
        m_order[(m_head + position) % QueueSlots] = m_order[(m_head + position - 1) % QueueSlots];
        --position;
    }
    m_order[(m_head + position) % QueueSlots] = slot;
    ++m_count;
    return true;
}

template <class Predicate>
void K7MidiPartArp::cancelWhere(Predicate cancel)
{
    // Kept entries are packed towards the head in one pass. The write place cannot overtake the
    // read place, so no unread entry is lost, and the order stays sorted.
    int kept = 0;
    for (int i = 0; i < m_count; ++i) {
        const uint16_t slot = m_order[(m_head + i) % QueueSlots];
        if (cancel(m_slots[slot].bytes))
            m_freeSlots[m_free++] = slot;
        else
            m_order[(m_head + kept++) % QueueSlots] = slot;
    }
    m_count = kept;
}

void K7MidiPartArp::queueControl(K7QueueCommand command, int argument)
{
    const auto queued = [](const uint8_t* e) {
        return isKind(e, K7MidiKind::Note) || isKind(e, K7MidiKind::Pitch) || isKind(e, K7MidiKind::RawMidi)
               || isKind(e, K7MidiKind::Marker);
    };
    const auto noteOrMarker = [](const uint8_t* e) {
        return isKind(e, K7MidiKind::Note) || isKind(e, K7MidiKind::Pitch) || isKind(e, K7MidiKind::Marker);
    };
    const auto allButNoteOffs = [&](const uint8_t* e) { return noteOrMarker(e) || (isKind(e, K7MidiKind::RawMidi) && !isWrappedNoteOff(e)); };
    switch (command) {
    case K7QueueCommand::Clear:
        cancelWhere([](const uint8_t*) { return true; });
        // Moving the head is possible here because the queue has just been emptied; with entries
        // left it would lose their order.
        m_head = 0;
        break;
    case K7QueueCommand::CancelById:
        cancelWhere([&](const uint8_t* e) { return queued(e) && k7IdOf(e) == argument; });
        break;
    case K7QueueCommand::CancelAllButNoteOffs:
        cancelWhere(allButNoteOffs);
        break;
    case K7QueueCommand::CancelNoteOffsForKey:
        cancelWhere([&](const uint8_t* e) { return isWrappedNoteOff(e) && e[2] == argument; });
        break;
    case K7QueueCommand::ReleaseNoteOffsNow:
        // Cancelling goes first, so just the note-offs remain to be made due.
        cancelWhere(allButNoteOffs);
        releaseNoteOffsNow();
        break;
    // With the last note due at 480, note-offs of the key at 200 stay and those at 500 go.
    case K7QueueCommand::CancelLaterNoteOffsForKey:
        cancelWhere([&](const uint8_t* e) {
            return isWrappedNoteOff(e) && e[2] == argument && k7DueTimeOf(e) >= m_lastNoteTime;
        });
        break;
    case K7QueueCommand::CancelNotesAndMarkers:
        cancelWhere(noteOrMarker);
        break;
    case K7QueueCommand::CancelNotesReleaseNoteOffs:
        cancelWhere(noteOrMarker);
        releaseNoteOffsNow();
        break;
    case K7QueueCommand::CancelRawById:
        cancelWhere([&](const uint8_t* e) { return isKind(e, K7MidiKind::RawMidi) && k7IdOf(e) == argument; });
        break;
    }
}

// A due time of 0 is the block start. If this happens while a block is rendering, the note-offs go
// out at the frame already reached. Sorting has to follow, since other raw events may keep their
// later times.
void K7MidiPartArp::releaseNoteOffsNow()
{
    for (int i = 0; i < m_count; ++i) {
        uint8_t* e = slotAt(i);
        if (isWrappedNoteOff(e))
            writeWord(e, int(offsetof(K7RawMidiEvent, due)), 0);
    }
    sortByTime();
}

void K7MidiPartArp::sortByTime()
{
    // Insertion sort over the slot numbers: stable, and in place (a stop
    // reorders a queue of at most 512 once).
    for (int i = 1; i < m_count; ++i) {
        const uint16_t slot = m_order[(m_head + i) % QueueSlots];
        const int due = k7DueTimeOf(m_slots[slot].bytes);
        int j = i;
        while (j > 0 && k7DueTimeOf(slotAt(j - 1)) > due) {
            m_order[(m_head + j) % QueueSlots] = m_order[(m_head + j - 1) % QueueSlots];
            --j;
        }
        m_order[(m_head + j) % QueueSlots] = slot;
    }
}

// ---------------------------------------------------------------------------
// Block processing

void K7MidiPartArp::render(const K7MidiBlock& block)
{
    // Scheduling comes first so that events queued for this block can still go out in it. With 256
    // frames and events due at 0 and 100, the first goes out, frames 0 to 99 render, the second
    // goes out, and frames 100 to 255 follow.
    scheduleBlock(block);
    const int frames = block.frames;
    int done = 0;
    int next = nextEventTime();
    int emitted = 0;
    for (;;) {
        // An overdue event gives a stop at or before done, so nothing renders and it goes out at
        // the current frame.
        const int stop = std::min(next, frames);
        if (done < stop) {
            renderNested(block, done, stop - done);
            done = stop;
        }
        // The limit ends the loop even if each event sent queues another that is due at once. What
        // is left over becomes negative in the shift and goes out at the start of the next block.
        if (next >= frames || emitted == MaxEmissionsPerBlock)
            break;
        emitHead(done);
        ++emitted;
        next = nextEventTime();
    }
    if (done < frames)
        renderNested(block, done, frames - done);
    // An event due at 300 in a block of 256 becomes due at 44 in the next. finishBlock runs after
    // this, so times it reads or queues count from the next block.
    shiftTimes(frames);
    // The check keeps the -1 that stands for no note from drifting, and a time that has reached 0
    // or below stays put.
    if (m_lastNoteTime > 0)
        m_lastNoteTime -= frames;
    finishBlock(block);
}

// The queue must not be empty. The slot is free again before the module is called, so even a full
// queue has room for one event queued in reply.
void K7MidiPartArp::emitHead(int position)
{
    // A copy leaves the queue before the module sees it, so whatever the
    // module queues in reply cannot disturb the removal.
    Slot event;
    const uint16_t slot = m_order[m_head];
    std::memcpy(event.bytes, m_slots[slot].bytes, SlotBytes);
    m_freeSlots[m_free++] = slot;
    m_head = (m_head + 1) % QueueSlots;
    --m_count;
    emitDueEvent(event.bytes, position);
}

// Raw MIDI is unpacked from bytes 1 to 3 into an engine event before sending. Markers send nothing
// here; a module that queues them has to override this.
void K7MidiPartArp::emitDueEvent(const uint8_t* event, int)
{
    switch (K7MidiKind(event[0])) {
    case K7MidiKind::Note:
    case K7MidiKind::Pitch:
        send(event);
        break;
    case K7MidiKind::RawMidi: {
        const K7EngineEvent message(event[1], event[2], event[3]);
        send(message.bytes);
        break;
    }
    default:
        break;
    }
}

// The same amount comes off each event, so the order holds and no sort is needed.
void K7MidiPartArp::shiftTimes(int frames)
{
    for (int i = 0; i < m_count; ++i) {
        uint8_t* e = slotAt(i);
        const KindLayout layout = layoutOf(e[0]);
        writeWord(e, layout.dueAt, readWord(e, layout.dueAt) - frames);
    }
}
