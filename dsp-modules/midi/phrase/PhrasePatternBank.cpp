/*
 * Keeps the editable patterns with their backups, one clipboard and one snapshot, and hands
 * finished copies to the player. An edit changes the control side's pattern, settles order and
 * overlaps where needed, then publishes a newly built image through that pattern's handover and
 * tells the owner. Playback reads those images and not the patterns being edited. Loading a row or
 * importing a file also replaces the backup, which is what reverting returns to. Note records wait
 * in a shared list between an export and the next import, and recording input goes through the
 * same edit and publish path.
 */
#include "phrase/PhrasePatternBank.h"

#include "K7Midi/MidiTrackReader.h"

#include "K7Base/K7MidiFileWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A fresh pattern: empty, looping over two bars.
void makeEmpty(PhrasePattern& p)
{
    p.count = 0;
    p.loopStart = 0.0f;
    p.loopEnd = 8.0f;
}

// Pattern 0 of a new sequencer: eight two-beat notes a minor third apart.
void makeFirst(PhrasePattern& p)
{
    makeEmpty(p);
    for (int i = 0; i < 8; ++i)
        phraseAppend(p, float(i), 3 * i, 0.7f, 2.0f);
}

void copyUsed(PhrasePattern& to, const PhrasePattern& from)
{
    // The clamp keeps the copy inside the event array whatever count the source holds. Events past
    // the count keep their old bytes in the target, so readers must stop at count.
    to.count = std::clamp(from.count, 0, PhrasePattern::MaxEvents);
    to.loopEnd = from.loopEnd;
    to.loopStart = from.loopStart;
    std::memcpy(to.events, from.events, sizeof(PhraseEvent) * std::size_t(to.count));
}

} // namespace

PhrasePatternBank::PhrasePatternBank(PhraseBankOwner& owner)
    : m_owner(owner),
      m_patterns(std::make_unique<PhrasePattern[]>(Patterns)),
      m_backups(std::make_unique<PhrasePattern[]>(Patterns)),
      m_clipboard(std::make_unique<PhrasePattern>()),
      m_snapshot(std::make_unique<PhrasePattern>()),
      m_rowBuffer(std::make_unique<PhrasePattern>()),
      m_writer(std::make_unique<K7MidiFileWriter>(WriterBytes))
{
    makeFirst(m_patterns[0]);
    for (int a = 1; a < Patterns; ++a)
        makeEmpty(m_patterns[std::size_t(a)]);
    // Nothing loaded yet: reverting gives an empty pattern.
    for (int a = 0; a < Patterns; ++a)
        makeEmpty(m_backups[std::size_t(a)]);
    m_clipboard->count = 0;
    // Runs after all patterns are filled, because publishing copies them. It publishes directly
    // instead of through edited(), so the owner hears nothing during construction.
    for (int a = 0; a < Patterns; ++a)
        publish(a, Republish::Layout);
}

PhrasePatternBank::~PhrasePatternBank() = default;

// ---------------------------------------------------------------------------
// Publishing

void PhrasePatternBank::publish(int a, Republish what)
{
    // A new image is built for each publication and completed before it is handed over, so the
    // reader does not meet a half-made edit.
    auto image = std::make_unique<PhrasePatternImage>();
    const PhrasePattern& p = pattern(a);
    copyUsed(image->pattern, p);
    image->firstInLoop = phraseFirstInLoop(image->pattern);
    // A Values publication carries the same serial as the image before it, a Layout one a higher
    // serial. Edits that add, remove, move or reorder events therefore have to ask for Layout.
    if (what == Republish::Layout)
        ++m_layoutSerials[a];
    image->layoutSerial = m_layoutSerials[a];
    for (int i = 0; i < image->pattern.count; ++i) {
        const PhraseEvent& e = image->pattern.events[i];
        // Edits marked for later skip sorting, so an event may start before its predecessor; one
        // such pair clears the flag for the whole image.
        if (i > 0 && e.start < image->pattern.events[i - 1].start)
            image->sorted = false;
        if (e.isController())
            image->controllers[image->controllerCount++] = int16_t(i);
    }
    // Ownership passes to the handover here; the image must not be touched afterwards.
    m_handovers[a].publish(std::move(image));
}

void PhrasePatternBank::edited(int a, Republish what)
{
    // Published first, so the new image has been handed over by the time the owner is told.
    publish(a, what);
    m_owner.patternEdited(a);
}

void PhrasePatternBank::reclaim()
{
    for (Handover& h : m_handovers)
        h.reclaim();
}

void PhrasePatternBank::adopt()
{
    for (Handover& h : m_handovers)
        h.adopt([](const PhrasePatternImage&) {});
}

const PhrasePatternImage& PhrasePatternBank::playing(int a) const
{
    // Built once, on the first call. It stands in for an invalid index or a handover without an
    // image, so callers get a valid reference in both cases and need no null check.
    static const PhrasePatternImage none = [] {
        PhrasePatternImage image;
        makeEmpty(image.pattern);
        return image;
    }();
    const PhrasePatternImage* image = isPattern(a) ? m_handovers[a].audioList() : nullptr;
    return image ? *image : none;
}

// ---------------------------------------------------------------------------
// Data rows

bool PhrasePatternBank::setRow(int a, const void* data, int length)
{
    if (!isPattern(a))
        return false;
    // Read into the spare buffer first: a refused row leaves the pattern.
    if (!phraseReadRow(data, length, *m_rowBuffer))
        return false;
    copyUsed(edit(a), *m_rowBuffer);
    // The backup follows the loaded row, so a later revert returns to this row and not to what the
    // pattern held before.
    copyUsed(m_backups[std::size_t(a)], *m_rowBuffer);
    edited(a, Republish::Layout);
    return true;
}

const void* PhrasePatternBank::row(int a, int& length)
{
    length = 0;
    if (!isPattern(a))
        return nullptr;
    // The returned pointer refers to the shared spare buffer: it holds this row until the next
    // call of row() or an accepted setRow(), for whichever pattern.
    copyUsed(*m_rowBuffer, pattern(a));
    length = m_rowBuffer->usedBytes();
    return m_rowBuffer.get();
}

bool PhrasePatternBank::setName(int a, const void* data, int length)
{
    if (!isPattern(a) || !data || length < 0)
        return false;
    // Measured within the data: a text without its terminator ends with
    // the data.
    const auto* text = static_cast<const char*>(data);
    const std::size_t n = strnlen(text, std::size_t(length));
    // A name that is too long is refused, not cut, and the present name stays.
    if (n > std::size_t(LongestName))
        return false;
    Name& name = m_names[a];
    // Clearing the whole field first leaves no tail of a longer earlier name behind the new one.
    std::memset(name.text, 0, sizeof name.text);
    std::memcpy(name.text, text, n);
    return true;
}

// ---------------------------------------------------------------------------
// Edits

int PhrasePatternBank::settle(int a, int i, PhraseOverlaps overlaps, bool sort)
{
    // The common end of an event edit; publishing is left to the caller. Marking leaves order and
    // index as they are. Resolving returns the event's new index, or -1 when the event itself had
    // to go, so callers must not go on using the old index.
    PhrasePattern& p = edit(a);
    if (overlaps == PhraseOverlaps::MarkForLater) {
        p.events[i].flags |= PhraseUnresolved;
        return i;
    }
    // Sorting comes first and yields the index that resolution has to protect.
    if (sort)
        i = phraseSort(p, i);
    return phraseResolveOverlaps(p, i);
}

int PhrasePatternBank::insertEvent(int a, float start, int pitch, float velocity, PhraseOverlaps overlaps,
                                   float length)
{
    if (!isPattern(a))
        return -1;
    // A length of zero or less asks for the owner's edit grid. When the pattern is full nothing
    // changes and nothing is published.
    const int i = phraseAppend(edit(a), start, pitch, velocity, length > 0.0f ? length : m_owner.editGrid());
    if (i < 0)
        return -1;
    m_lastEdited = settle(a, i, overlaps, true);
    edited(a, Republish::Layout);
    return m_lastEdited;
}

void PhrasePatternBank::deleteEvent(int a, int i)
{
    if (!validEvent(a, i))
        return;
    phraseRemove(edit(a), i);
    edited(a, Republish::Layout);
}

void PhrasePatternBank::setMuted(int a, int i, bool muted)
{
    if (!validEvent(a, i))
        return;
    int32_t& flags = edit(a).events[i].flags;
    flags = muted ? flags | PhraseMuted : flags & ~PhraseMuted;
    edited(a, Republish::Layout);
}

int PhrasePatternBank::setLength(int a, int i, float length, PhraseOverlaps overlaps)
{
    if (!validEvent(a, i))
        return -1;
    PhraseEvent& e = edit(a).events[i];
    // Cuts the note at beat 16: start 15 with length 2 gives 1. If what remains is shorter than
    // the grid, the old length stays, but the event is still settled and published.
    const float clipped = std::min(e.start + length, PhrasePattern::MaxBeats) - e.start;
    if (clipped >= m_owner.editGrid())
        e.length = clipped;
    i = settle(a, i, overlaps, false);
    edited(a, Republish::Layout);
    return i;
}

int PhrasePatternBank::setStart(int a, int i, float start, PhraseOverlaps overlaps)
{
    if (!validEvent(a, i))
        return -1;
    edit(a).events[i].start = start;
    i = settle(a, i, overlaps, true);
    edited(a, Republish::Layout);
    return i;
}

int PhrasePatternBank::setPitch(int a, int i, int pitch, PhraseOverlaps overlaps)
{
    if (!validEvent(a, i))
        return -1;
    edit(a).events[i].pitch = pitch;
    // The start is unchanged, so no sort is needed, but the new pitch may now overlap other notes
    // of that pitch.
    i = settle(a, i, overlaps, false);
    edited(a, Republish::Layout);
    return i;
}

int PhrasePatternBank::moveEvent(int a, int i, float start, int pitch, PhraseOverlaps overlaps)
{
    if (!validEvent(a, i))
        return -1;
    // Both fields are written before settling, since sorting may put another event into the slot
    // this reference names.
    PhraseEvent& e = edit(a).events[i];
    e.start = start;
    e.pitch = pitch;
    i = settle(a, i, overlaps, true);
    edited(a, Republish::Layout);
    return i;
}

void PhrasePatternBank::setValue(int a, int i, PhraseValue which, float value)
{
    if (!validEvent(a, i))
        return;
    PhraseEvent& e = edit(a).events[i];
    switch (which) {
    case PhraseValue::Velocity:
        e.velocity = value;
        break;
    case PhraseValue::Pan:
        e.pan = value;
        break;
    case PhraseValue::Cutoff:
        e.cutoff = value;
        break;
    case PhraseValue::Decay:
        e.decay = value;
        break;
    }
    // These values affect neither order nor overlaps, so the event is not settled and the layout
    // serial stays.
    edited(a, Republish::Values);
}

void PhrasePatternBank::sortAndResolve(int a)
{
    if (!isPattern(a))
        return;
    phraseSort(edit(a), -1);
    // No index is kept here, but events still marked unresolved are protected by their flag, so
    // the edited notes win over unmarked ones before the marks are cleared.
    phraseResolveOverlaps(edit(a), -1);
    edited(a, Republish::Layout);
}

void PhrasePatternBank::setLoopStart(int a, float fraction)
{
    if (!isPattern(a))
        return;
    phraseSetLoopStart(edit(a), fraction);
    edited(a, Republish::Layout);
}

void PhrasePatternBank::setLoopEnd(int a, float fraction)
{
    if (!isPattern(a))
        return;
    phraseSetLoopEnd(edit(a), fraction);
    edited(a, Republish::Layout);
}

void PhrasePatternBank::clear(int a)
{
    if (!isPattern(a))
        return;
    // The loop window and the backup stay, so revert can still bring the events back.
    edit(a).count = 0;
    edited(a, Republish::Layout);
}

void PhrasePatternBank::copyToClipboard(int a)
{
    if (isPattern(a))
        copyUsed(*m_clipboard, pattern(a));
}

void PhrasePatternBank::paste(int a)
{
    // An empty clipboard leaves the pattern alone, so pasting cannot clear it. Otherwise the loop
    // window is pasted along with the events.
    if (!isPattern(a) || m_clipboard->count < 1)
        return;
    copyUsed(edit(a), *m_clipboard);
    edited(a, Republish::Layout);
}

void PhrasePatternBank::takeSnapshot(int a)
{
    if (isPattern(a))
        copyUsed(*m_snapshot, pattern(a));
}

void PhrasePatternBank::restoreSnapshot(int a)
{
    if (!isPattern(a))
        return;
    // There is one snapshot for the whole bank, and it does not remember which pattern it came
    // from. Before the first takeSnapshot() it is an empty pattern.
    copyUsed(edit(a), *m_snapshot);
    edited(a, Republish::Layout);
}

void PhrasePatternBank::revert(int a)
{
    if (!isPattern(a))
        return;
    copyUsed(edit(a), backup(a));
    edited(a, Republish::Layout);
}

bool PhrasePatternBank::setPattern(int a, const PhrasePattern& p)
{
    if (!isPattern(a) || p.count < 0 || p.count > PhrasePattern::MaxEvents)
        return false;
    // The backup is left alone, unlike in setRow(), so revert still returns to the last loaded row
    // or import.
    copyUsed(edit(a), p);
    edited(a, Republish::Layout);
    return true;
}

bool PhrasePatternBank::performMacro(int a, PhraseMacro action)
{
    if (!isPattern(a))
        return false;
    PhrasePattern& p = edit(a);
    switch (action) {
    case PhraseMacro::QuantiseToGrid:
        phraseQuantise(p, m_owner.editGrid());
        // Rounding keeps sorted events in order, so no sort is needed, but notes of one pitch may
        // now start on the same grid line.
        phraseResolveOverlaps(p, -1);
        break;
    case PhraseMacro::FixLengthsToGrid:
        phraseResolveOverlaps(p, -1);
        break;
    case PhraseMacro::OctaveUp:
        phraseShiftNotes(p, 12);
        break;
    case PhraseMacro::OctaveDown:
        phraseShiftNotes(p, -12);
        break;
    case PhraseMacro::MinorTriad:
    case PhraseMacro::MajorTriad:
        phraseFitToTriad(p, action == PhraseMacro::MinorTriad ? 3 : 4);
        // Notes of different pitch can be drawn onto the same chord tone, which creates new
        // overlaps.
        phraseResolveOverlaps(p, -1);
        break;
    case PhraseMacro::FixTransposition: {
        // Transposition and scale are read once and written into the pitches; the owner's
        // transposition is reset afterwards so that it does not apply a second time. A result
        // outside 0..79 leaves its event as it was.
        const int t = m_owner.transposition();
        const phrase::ScaleChoice scale = m_owner.scale();
        for (int i = 0; i < p.count; ++i) {
            PhraseEvent& e = p.events[i];
            const int fixed = phrase::scaleKey(e.pitch, t, scale);
            if (fixed >= 0 && fixed <= 79)
                e.pitch = fixed;
        }
        m_owner.resetTransposition();
        break;
    }
    case PhraseMacro::CopyToFourBars:
        // A refusal leaves the pattern unchanged, so nothing is published.
        if (!phraseCopyToFourBars(p))
            return false;
        break;
    default:
        return false;
    }
    edited(a, Republish::Layout);
    return true;
}

// ---------------------------------------------------------------------------
// MIDI exchange

bool PhrasePatternBank::importMidi(int a, const void* image, int length)
{
    if (!image || length <= 0)
        return false;
    MidiTrackReader reader(image, length);
    return importFrom(a, reader);
}

bool PhrasePatternBank::importMidiFile(int a, const char* path)
{
    if (!path || !*path)
        return false;
    MidiTrackReader reader(path);
    return importFrom(a, reader);
}

bool PhrasePatternBank::importFrom(int a, MidiTrackReader& reader)
{
    if (a >= Patterns || reader.trackCount() == 0) {
        // Records serve a single import: they are dropped on this failure as well as after use, so
        // they cannot attach to a later, unrelated file.
        m_records.clear();
        return false;
    }
    // Import reads a single event list, while an export keeps its notes in the second track;
    // merging brings them into track 0.
    if (reader.trackCount() > 1)
        reader.mergeTracks();
    auto imported = std::make_unique<PhrasePattern>();
    phraseImportMidi(reader.events(0), reader.eventCount(0), m_owner.editGrid(), m_records, *imported);
    m_records.clear();
    // A negative index fills all patterns with the same import: -1 runs from 0 to the last, 5 runs
    // for 5 alone.
    for (int target = a < 0 ? 0 : a; target < (a < 0 ? Patterns : a + 1); ++target) {
        copyUsed(edit(target), *imported);
        copyUsed(m_backups[std::size_t(target)], *imported);
        edited(target, Republish::Layout);
    }
    return true;
}

const uint8_t* PhrasePatternBank::exportMidi(int a, int& length)
{
    length = 0;
    if (!isPattern(a))
        return nullptr;
    return phraseExportMidi(pattern(a), m_owner.tempo(), *m_writer, length);
}

const void* PhrasePatternBank::noteRecords(int a, int& byteCount)
{
    byteCount = 0;
    if (!isPattern(a))
        return nullptr;
    // The list is kept as well as returned, so a following import can use it directly. The pointer
    // holds until the list is next rebuilt, set or cleared by an import.
    m_records = phraseNoteRecords(pattern(a), m_owner.editGrid());
    byteCount = int(m_records.size() * sizeof(PhraseNoteRecord));
    return m_records.empty() ? nullptr : m_records.data();
}

void PhrasePatternBank::setNoteRecords(const void* bytes, int length)
{
    m_records.clear();
    if (!bytes || length < int(sizeof(PhraseNoteRecord)))
        return;
    // An incomplete record at the end is dropped: 100 bytes give two records of 44. Whether the
    // number fits the file is decided at import.
    m_records.resize(std::size_t(length) / sizeof(PhraseNoteRecord));
    std::memcpy(m_records.data(), bytes, m_records.size() * sizeof(PhraseNoteRecord));
}

// ---------------------------------------------------------------------------
// Recording

void PhrasePatternBank::applyRecording(const PhraseRecordingInput& input)
{
    const int a = input.pattern;
    if (!isPattern(a))
        return;
    PhrasePattern& p = edit(a);
    switch (input.kind) {
    case PhraseRecordingInput::Kind::NoteOn: {
        // A full pattern drops the note.
        const int i = phraseAppend(p, input.position, input.pitch, input.velocity, input.grid);
        if (i < 0)
            return;
        // The first pass settles the new note as the kept one. It can still return -1, when the
        // note starts together with another protected one, hence the test before flagging. From
        // then on the flag protects the note while its key is held.
        m_lastEdited = phraseResolveOverlaps(p, phraseSort(p, i));
        if (m_lastEdited >= 0)
            p.events[m_lastEdited].flags |= PhraseRecorded;
        m_lastEdited = phraseResolveOverlaps(p, phraseSort(p, m_lastEdited));
        edited(a, Republish::Layout);
        return;
    }
    case PhraseRecordingInput::Kind::NoteOff: {
        int held = -1;
        for (int i = 0; i < p.count && held < 0; ++i) {
            if ((p.events[i].flags & PhraseRecorded) && p.events[i].pitch == input.pitch)
                held = i;
        }
        if (held < 0) {
            m_owner.patternEdited(a);
            return;
        }
        PhraseEvent& e = p.events[held];
        e.flags = 0;
        // The note ends at the loop end at the latest. If the position has wrapped to before the
        // start, the length comes out negative and the test below keeps the present one.
        const float end = std::min(input.position, p.loopEnd);
        const float length = end - e.start;
        // With a grid of 0.25, a key released 0.1 beat after its start keeps the length it has. A
        // jump beyond the tolerance is ignored too; just the cleared flags are published.
        if (length <= 0.0f || length < input.grid || length - e.length > input.tolerance) {
            edited(a, Republish::Values);
            return;
        }
        e.length = length;
        m_lastEdited = phraseResolveOverlaps(p, phraseSort(p, m_lastEdited));
        edited(a, Republish::Layout);
        return;
    }
    case PhraseRecordingInput::Kind::Grow: {
        bool changed = false;
        for (int i = 0; i < p.count; ++i) {
            PhraseEvent& e = p.events[i];
            if (!(e.flags & PhraseRecorded))
                continue;
            // Past the loop end the position wrapped: the held note ends at
            // the loop end.
            const bool wrapped = input.position < e.start;
            // A note from 7.5 in a loop ending at 8, with the position back at 0.1, gets length
            // 0.5 and loses its flag, so it stops growing.
            const float z = wrapped ? p.loopEnd : input.position;
            const float length = z - e.start;
            if (length >= input.grid && length - e.length <= input.tolerance && length != e.length) {
                e.length = length;
                changed = true;
            }
            if (wrapped) {
                e.flags = 0;
                changed = true;
            }
        }
        // One resolution and one publication cover all held notes, and none happens when no length
        // or flag changed.
        if (changed) {
            m_lastEdited = phraseResolveOverlaps(p, m_lastEdited);
            edited(a, Republish::Values);
        }
        return;
    }
    case PhraseRecordingInput::Kind::Erase: {
        const auto matches = [&](int i) {
            const PhraseEvent& e = p.events[i];
            // The start is compared exactly, so the position must be the event's own start value.
            // Notes still being recorded are exempt from erasing.
            return !(e.flags & PhraseRecorded) && e.pitch == input.pitch && e.start == input.position;
        };
        // The index is a hint that edits may have made stale, so it is used when it still matches,
        // and otherwise the pattern is searched.
        int i = input.index >= 0 && input.index < p.count && matches(input.index) ? input.index : -1;
        for (int j = 0; j < p.count && i < 0; ++j) {
            if (matches(j))
                i = j;
        }
        if (i < 0)
            return;
        phraseRemove(p, i);
        // The remembered index has to follow the removal, since later recording steps pass it on
        // as the event to keep.
        if (m_lastEdited > i)
            --m_lastEdited;
        else if (m_lastEdited == i)
            m_lastEdited = -1;
        edited(a, Republish::Layout);
        return;
    }
    }
}

void PhrasePatternBank::endRecordingPass(int a)
{
    if (!isPattern(a))
        return;
    PhrasePattern& p = edit(a);
    bool changed = false;
    for (int i = 0; i < p.count; ++i) {
        if (p.events[i].flags & PhraseRecorded) {
            // Removes this one flag and keeps mute and glide, unlike a note-off, which clears them
            // all.
            p.events[i].flags &= ~PhraseRecorded;
            changed = true;
        }
    }
    if (changed)
        edited(a, Republish::Values);
}
