/*
 * Shared parts of the pattern models: edit states kept by key, a list of listeners, a one-lane
 * pattern that fills its cells on demand, and undo rings per pattern. A change marks the one-lane
 * model's caches stale and then tells the listeners; the caches are filled again when a reader
 * next asks. The edit history passes snapshots through one scratch buffer to the ring of the
 * pattern concerned.
 */
#include "K7Midi/PatternModels.h"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------------------
// EditStateBufferingDataModel

EditStateBufferingDataModel::~EditStateBufferingDataModel() = default;

// The block holds the length, then the bytes, and is complete before it replaces the old one, so
// bytes may point into the state now kept under the same key.
void EditStateBufferingDataModel::storeEditState(int32_t key, const void* bytes, int32_t length)
{
    if (!bytes || length < 0)
        return;
    auto block = std::make_unique<uint8_t[]>(sizeof(int32_t) + std::size_t(length));
    std::memcpy(block.get(), &length, sizeof length);
    std::memcpy(block.get() + sizeof length, bytes, std::size_t(length));
    m_blocks[key] = std::move(block);
}

// A missing key gives null, while a stored empty state gives a pointer with length 0. The pointer
// lasts until the same key is stored again.
const uint8_t* EditStateBufferingDataModel::keptEditState(int32_t key, int32_t& length) const
{
    length = 0;
    const auto it = m_blocks.find(key);
    if (it == m_blocks.end())
        return nullptr;
    std::memcpy(&length, it->second.get(), sizeof length);
    return it->second.get() + sizeof length;
}

// ---------------------------------------------------------------------------
// PatternListenerList

void PatternListenerList::add(PatternModelCallback function, void* user)
{
    m_listeners.push_back({function, user});
}

// Takes out one match, so a listener added twice needs two removals.
void PatternListenerList::remove(PatternModelCallback function, void* user)
{
    const auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [&](const PatternModelListener& l) {
        return l.function == function && l.user == user;
    });
    if (it != m_listeners.end())
        m_listeners.erase(it);
}

void PatternListenerList::notify(PatternModelChange what) const
{
    // A copy: a listener may change the list from its call.
    const std::vector<PatternModelListener> listeners = m_listeners;
    // Because of the copy, a listener removed during this round is still called in it, so its user
    // pointer has to outlive the round.
    for (const PatternModelListener& l : listeners) {
        if (l.function)
            l.function(l.user, int32_t(what));
    }
}

// ---------------------------------------------------------------------------
// OneLanePatternModel

OneLanePatternModel::OneLanePatternModel(const LaneHeader& header, std::size_t cellSlots)
    : m_cells(cellSlots), m_header(header)
{
}

void OneLanePatternModel::contentChanged()
{
    // Both flags are set before the call, so a listener that reads back at once gets new cells.
    m_cellsStale = true;
    m_playingStale = true;
    m_listeners.notify(PatternModelChange::Content);
}

void OneLanePatternModel::playStateChanged()
{
    m_playingStale = true;
    m_listeners.notify(PatternModelChange::PlayState);
}

void OneLanePatternModel::rebuildCells()
{
    if (!m_cellsStale)
        return;
    // Cleared before the fill, so a reader called from fillCells does not start it again.
    m_cellsStale = false;
    m_cellCount = fillCells(m_cells, m_header);
}

int32_t OneLanePatternModel::laneCount()
{
    rebuildCells();
    return 1;
}

LaneHeader OneLanePatternModel::laneHeader(int32_t)
{
    rebuildCells();
    return m_header;
}

int32_t OneLanePatternModel::cellCount(int32_t)
{
    rebuildCells();
    return m_cellCount;
}

PatternCell OneLanePatternModel::cell(int32_t, int32_t index)
{
    if (!validCell(index))
        return PatternCell{};
    return m_cells[std::size_t(index)];
}

PatternCell OneLanePatternModel::playheadCell(int32_t)
{
    // Refreshes the cached playing cells; the answer is a default cell whatever plays.
    playingCells(0);
    return PatternCell{};
}

PlayingCells OneLanePatternModel::playingCells(int32_t)
{
    if (m_playingStale) {
        m_playingStale = false;
        fillPlayingCells(m_playing);
    }
    return m_playing;
}

// ---------------------------------------------------------------------------
// SequencerEditHistory

SequencerEditHistory::SequencerEditHistory(int patterns, int snapshotBytes, K7SecondsClock clock)
    : m_snapshotBytes(std::max(snapshotBytes, 4)),
      m_begun(std::size_t(std::max(patterns, 0)), false),
      m_scratch(std::make_unique<uint8_t[]>(std::size_t(m_snapshotBytes)))
{
    for (int i = 0; i < patterns; ++i)
        m_rings.push_back(std::make_unique<UndoSnapshotRing>(Depth, m_snapshotBytes, clock));
}

SequencerEditHistory::~SequencerEditHistory() = default;

void SequencerEditHistory::setClock(K7SecondsClock clock)
{
    for (auto& ring : m_rings)
        ring->setClock(clock);
}

const UndoSnapshotRing* SequencerEditHistory::ring(int pattern) const
{
    return pattern >= 0 && pattern < patternCount() ? m_rings[std::size_t(pattern)].get() : nullptr;
}

void SequencerEditHistory::restart(int pattern)
{
    if (pattern < 0 || pattern >= patternCount())
        return;
    m_rings[std::size_t(pattern)]->clear();
    m_begun[std::size_t(pattern)] = false;
}

// The snapshot must already be in m_scratch and the pattern in range, as neither is checked here.
// The pattern number goes along as the entry's tag.
void SequencerEditHistory::push(int pattern, int32_t editId, bool forced)
{
    m_rings[std::size_t(pattern)]->push(m_scratch.get(), editId, pattern, forced);
}

bool SequencerEditHistory::canUndo(int pattern) const
{
    const UndoSnapshotRing* r = ring(pattern);
    return r && r->canUndo();
}

bool SequencerEditHistory::canRedo(int pattern) const
{
    const UndoSnapshotRing* r = ring(pattern);
    return r && r->canRedo();
}

bool SequencerEditHistory::undo(int pattern, void* out)
{
    // ring gives null for a pattern out of range, so the index is used only with a valid one; out
    // must have room for a full snapshot.
    return ring(pattern) && out && m_rings[std::size_t(pattern)]->undo(out);
}

bool SequencerEditHistory::redo(int pattern, void* out)
{
    return ring(pattern) && out && m_rings[std::size_t(pattern)]->redo(out);
}

bool SequencerEditHistory::begun(int pattern) const
{
    return pattern >= 0 && pattern < patternCount() && m_begun[std::size_t(pattern)];
}
