#pragma once
// A hash table keyed by state paths, kept in one array (open addressing,
// linear probing, at most half full).
//
// Why not std::unordered_map: a wide session holds millions of paths, and a
// look-up there reads a bucket, the node before the match, the node and
// then the key, each a cache miss once the table outgrows the caches; a
// growth walks every node again. Here a look-up reads one slot, which holds
// the full hash, and the key's bytes only when the hashes agree: a path that
// is not there (the common case while a session is made) costs one miss.
// Growing moves the slots by their stored hashes, without reading a key.
//
// The table does not own the keys' bytes: the caller keeps them alive and
// unchanged while the key is in the table (StateMap keeps them in the
// entry's value). Erasing shifts the following slots back, so no deleted
// markers pile up over a long session. Order of iteration is unspecified.
//
// Not thread-safe; one owner thread (StateMap's).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

/// One random number per process, for the hashes of names that come from
/// files: a file then cannot choose names that all land in one run of slots.
inline uint64_t processHashSeed()
{
    static const uint64_t value = [] {
        std::random_device device;
        return uint64_t(device()) << 32 ^ uint64_t(device());
    }();
    return value;
}

template <class Value>
class PathTable
{
public:
    struct Slot
    {
        /// 0 marks an empty slot; a key's hash is never 0.
        uint64_t hash = 0;
        std::string_view key;
        Value value{};
    };

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

    /// The value of `key`, or nullptr.
    Value* find(std::string_view key)
    {
        if (m_slots.empty())
            return nullptr;
        const uint64_t h = hashOf(key);
        for (size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (slot.hash == 0)
                return nullptr;
            if (slot.hash == h && slot.key == key)
                return &slot.value;
        }
    }
    const Value* find(std::string_view key) const { return const_cast<PathTable*>(this)->find(key); }
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    /// Adds `key`, which the table must not hold, and returns its value.
    Value& insert(std::string_view key, Value value)
    {
        if ((m_size + 1) * 2 > m_slots.size())
            grow();
        const uint64_t h = hashOf(key);
        size_t i = h & m_mask;
        while (m_slots[i].hash != 0)
            i = (i + 1) & m_mask;
        Slot& slot = m_slots[i];
        slot.hash = h;
        slot.key = key;
        slot.value = std::move(value);
        ++m_size;
        return slot.value;
    }

    /// Removes `key`; false when the table does not hold it.
    bool erase(std::string_view key)
    {
        if (m_slots.empty())
            return false;
        const uint64_t h = hashOf(key);
        for (size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            const Slot& slot = m_slots[i];
            if (slot.hash == 0)
                return false;
            if (slot.hash == h && slot.key == key) {
                eraseAt(i);
                return true;
            }
        }
    }

    /// Calls `visit(key, value)` for every entry, and removes the entries it
    /// answers true for. `visit` must not change the table.
    template <class Visit>
    void visitAndEraseIf(Visit visit)
    {
        // An erase shifts later slots of its run back, into slots the walk
        // has not passed yet. The walk starts after an empty slot, so no
        // run wraps past its start.
        if (m_slots.empty())
            return;
        size_t start = 0;
        while (m_slots[start].hash != 0)
            ++start;
        size_t i = (start + 1) & m_mask;
        for (size_t walked = 0; walked < m_slots.size();) {
            Slot& slot = m_slots[i];
            // After an erase the slot holds what was shifted in (or
            // nothing): it is looked at again.
            if (slot.hash != 0 && visit(slot.key, slot.value)) {
                eraseAt(i);
                continue;
            }
            i = (i + 1) & m_mask;
            ++walked;
        }
    }

    /// Calls `visit(key, value)` for every entry.
    template <class Visit>
    void forEach(Visit visit) const
    {
        for (const Slot& slot : m_slots)
            if (slot.hash != 0)
                visit(slot.key, slot.value);
    }

    static uint64_t hashOf(std::string_view key)
    {
        const uint64_t h = std::_Hash_bytes(key.data(), key.size(), size_t(processHashSeed()));
        return h != 0 ? h : 1;
    }

private:
    void grow()
    {
        std::vector<Slot> old(m_slots.size() < 16 ? 32 : m_slots.size() * 2);
        old.swap(m_slots);
        m_mask = m_slots.size() - 1;
        for (Slot& slot : old) {
            if (slot.hash == 0)
                continue;
            size_t i = slot.hash & m_mask;
            while (m_slots[i].hash != 0)
                i = (i + 1) & m_mask;
            m_slots[i] = std::move(slot);
        }
    }

    /// Empties slot `i` and moves back every later slot of its run that may
    /// stand there (its home is not cyclically between the gap and itself).
    void eraseAt(size_t i)
    {
        size_t gap = i;
        for (size_t j = (i + 1) & m_mask;; j = (j + 1) & m_mask) {
            Slot& slot = m_slots[j];
            if (slot.hash == 0)
                break;
            const size_t home = slot.hash & m_mask;
            // Moves when `home` is not in (gap, j] cyclically.
            const bool stays = gap <= j ? (gap < home && home <= j) : (gap < home || home <= j);
            if (!stays) {
                m_slots[gap] = std::move(slot);
                gap = j;
            }
        }
        m_slots[gap] = Slot();
        --m_size;
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    size_t m_size = 0;
};
