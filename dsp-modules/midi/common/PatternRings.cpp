/*
 * Three fixed-size rings: undo snapshots, variations to step back and forth through, and recent
 * triggers with their ages. The two snapshot rings copy blocks of one size in and out, so a
 * caller's buffer must hold that full size, and they allocate a slot at its first use. The trigger
 * ring tells whether a key was struck within the window, and relies on its ages being moved on as
 * time passes.
 */
#include "K7Midi/PatternRings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

double k7WallClockSeconds()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return double(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// ---------------------------------------------------------------------------
// UndoSnapshotRing

UndoSnapshotRing::UndoSnapshotRing(int capacity, int snapshotSize, K7SecondsClock clock)
    : m_capacity(std::max(1, capacity)),
      m_size(std::max(0, snapshotSize)),
      m_clock(clock ? clock : &k7WallClockSeconds),
      m_slots(std::size_t(m_capacity)),
      m_tags(std::size_t(m_capacity), 0),
      m_working(new uint8_t[std::size_t(m_size)]())
{
}

UndoSnapshotRing::~UndoSnapshotRing() = default;

int32_t UndoSnapshotRing::newestTag() const
{
    return m_count > 0 ? m_tags[std::size_t(indexBack(1))] : -1;
}

void UndoSnapshotRing::store(int index, const void* snapshot, int32_t tag)
{
    std::unique_ptr<uint8_t[]>& slot = m_slots[std::size_t(index)];
    if (!slot)
        slot.reset(new uint8_t[std::size_t(m_size)]());
    std::memcpy(slot.get(), snapshot, std::size_t(m_size));
    m_tags[std::size_t(index)] = tag;
}

void UndoSnapshotRing::restore(int index, void* destination)
{
    const std::unique_ptr<uint8_t[]>& slot = m_slots[std::size_t(index)];
    // A slot not yet used reads as zeros. m_working keeps what was handed out, for the next push
    // to compare.
    if (slot)
        std::memcpy(m_working.get(), slot.get(), std::size_t(m_size));
    else
        std::memset(m_working.get(), 0, std::size_t(m_size));
    std::memcpy(destination, m_working.get(), std::size_t(m_size));
    m_restored = true;
}

void UndoSnapshotRing::push(const void* snapshot, int32_t editId, int32_t tag, bool forced)
{
    if (!snapshot)
        return;
    const int newest = indexBack(1);
    // With A, B, C stored and one undo back to B, an edit D first turns C into B, so an undo from
    // D leads to B again.
    if (m_restored) {
        // The newest entry becomes the state the user returned to.
        m_restored = false;
        const uint8_t* slot = m_slots[std::size_t(newest)].get();
        if (m_count > 0 && (!slot || std::memcmp(slot, m_working.get(), std::size_t(m_size)) != 0))
            store(newest, m_working.get(), m_tags[std::size_t(newest)]);
    }
    // This ends any redo, even when the snapshot equals the newest entry and is not stored.
    m_depth = 0;
    const uint8_t* newestBytes = m_slots[std::size_t(newest)].get();
    if (m_count > 0 && newestBytes && std::memcmp(newestBytes, snapshot, std::size_t(m_size)) == 0)
        return;
    const double now = m_clock();
    // An entry opens for the first snapshot, or for another edit id once MergeSeconds have passed
    // since the last entry opened; otherwise the newest is overwritten. The same id merges however
    // long it goes on.
    const bool newEntry = m_count == 0
                          || (editId != m_lastEditId
                              && (now >= m_lastEntryTime + MergeSeconds || m_lastEntryTime <= 0.0));
    if (newEntry) {
        // A time of 0 lets the next edit with another id open its own entry at once.
        m_lastEntryTime = forced ? 0.0 : now;
        m_lastEditId = editId;
        store(m_head, snapshot, tag);
        m_head = (m_head + 1) % m_capacity;
        m_count = std::min(m_count + 1, m_capacity);
    } else {
        store(newest, snapshot, tag);
    }
}

bool UndoSnapshotRing::undo(void* destination)
{
    // The newest entry is the present state, so a step back needs one more: of three entries, the
    // first undo gives the second newest, the next the oldest, and a third fails.
    if (!destination || m_count < m_depth + 2)
        return false;
    const int index = indexBack(m_depth + 2);
    ++m_depth;
    restore(index, destination);
    return true;
}

bool UndoSnapshotRing::redo(void* destination)
{
    if (!destination || m_depth <= 0)
        return false;
    // The depth is read before it drops: after one undo it is 1, which is the newest entry.
    const int index = indexBack(m_depth);
    --m_depth;
    restore(index, destination);
    return true;
}

void UndoSnapshotRing::clear()
{
    for (std::unique_ptr<uint8_t[]>& slot : m_slots)
        slot.reset();
    std::fill(m_tags.begin(), m_tags.end(), 0);
    m_head = 0;
    m_count = 0;
    m_depth = 0;
    m_lastEditId = -1;
    m_lastEntryTime = 0.0;
    m_restored = false;
}

// ---------------------------------------------------------------------------
// VariationRing

void UndoSnapshotRing::setClock(K7SecondsClock clock)
{
    // A null clock means the wall clock, so push can call it without a test.
    m_clock = clock ? clock : &k7WallClockSeconds;
}

// ---------------------------------------------------------------------------

VariationRing::VariationRing(int capacity, int snapshotSize)
    : m_capacity(std::max(1, capacity)),
      m_size(std::max(0, snapshotSize)),
      m_slots(std::size_t(m_capacity)),
      m_base(new uint8_t[std::size_t(m_size)]())
{
}

VariationRing::~VariationRing() = default;

void VariationRing::reset(const void* base)
{
    m_cursor = 0;
    m_write = 0;
    // One below zero, since the first push has no variation before it and brings the count to 0.
    m_back = -1;
    m_forward = 0;
    m_baseValid = base != nullptr;
    if (base)
        std::memcpy(m_base.get(), base, std::size_t(m_size));
}

void VariationRing::setBase(const void* base)
{
    if (!base)
        return;
    std::memcpy(m_base.get(), base, std::size_t(m_size));
    m_baseValid = true;
}

void VariationRing::push(const void* variation)
{
    if (!variation)
        return;
    if (!m_baseValid)
        reset(variation);
    std::unique_ptr<uint8_t[]>& slot = m_slots[std::size_t(m_write)];
    if (!slot)
        slot.reset(new uint8_t[std::size_t(m_size)]());
    std::memcpy(slot.get(), variation, std::size_t(m_size));
    m_cursor = m_write;
    m_back = std::min(m_back + 1, m_capacity);
    m_forward = 0;
    m_write = (m_write + 1) % m_capacity;
}

bool VariationRing::back(void* destination)
{
    if (!destination || m_back <= 0 || !m_baseValid)
        return false;
    const int cursor = (m_cursor - 1 + m_capacity) % m_capacity;
    const uint8_t* slot = m_slots[std::size_t(cursor)].get();
    if (!slot)
        return false;
    m_cursor = cursor;
    std::memcpy(destination, slot, std::size_t(m_size));
    m_back = std::max(m_back - 1, 0);
    // The next push goes right after the cursor and overwrites what lay ahead: A, B, C, back to B,
    // then D leaves A, B, D.
    m_write = (m_cursor + 1) % m_capacity;
    m_forward = std::min(m_forward + 1, m_capacity);
    return true;
}

bool VariationRing::forward(void* destination)
{
    if (!destination || m_forward <= 0 || !m_baseValid)
        return false;
    const int cursor = (m_cursor + 1) % m_capacity;
    const uint8_t* slot = m_slots[std::size_t(cursor)].get();
    if (!slot)
        return false;
    m_cursor = cursor;
    std::memcpy(destination, slot, std::size_t(m_size));
    m_back = std::min(m_back + 1, m_capacity);
    m_write = (m_cursor + 1) % m_capacity;
    m_forward = std::max(m_forward - 1, 0);
    return true;
}

bool VariationRing::copyBase(void* destination) const
{
    if (!destination || !m_baseValid)
        return false;
    std::memcpy(destination, m_base.get(), std::size_t(m_size));
    return true;
}

// ---------------------------------------------------------------------------
// RetriggerGuard

RetriggerGuard::Result RetriggerGuard::check(float offset, int32_t key, int32_t value, float* elapsed)
{
    // Stays at 100 when no entry has the key.
    if (elapsed)
        *elapsed = 100.0f;
    for (int i = 0; i < m_count; ++i) {
        Entry& e = m_entries[(m_head + i) % Entries];
        if (e.key != key)
            continue;
        // Ages start at minus the offset, so a new trigger at 0.010 and the next at 0.013 in the
        // same block are 0.003 apart.
        const float since = offset + e.age;
        if (elapsed)
            *elapsed = std::min(*elapsed, since);
        // An entry past the window does not end the search, as a later one may have the same key.
        if (since < m_window) {
            e.age = 0.0f;
            if (e.value == value)
                return SameAgain;
            e.value = value;
            return OtherValue;
        }
    }
    if (m_count == Entries) {
        // Full: the oldest trigger gives way.
        m_head = (m_head + 1) % Entries;
        --m_count;
    }
    m_entries[(m_head + m_count) % Entries] = {key, value, -offset};
    ++m_count;
    return NewTrigger;
}

void RetriggerGuard::age(float delta)
{
    for (int i = 0; i < m_count; ++i)
        m_entries[(m_head + i) % Entries].age += delta;
    // Entries leave from the front; one that ran out behind a fresher one waits its turn, and
    // check passes over it by the window test.
    while (m_count > 0 && m_entries[m_head].age >= m_window) {
        m_head = (m_head + 1) % Entries;
        --m_count;
    }
}
