#pragma once
// A hash table keyed by state paths, kept in one array (open addressing,
// linear probing, at most three quarters full).
//
// Why not std::unordered_map: a wide session holds millions of paths, and a
// look-up there reads a bucket, the node before the match, the node and
// then the key, each a cache miss once the table outgrows the caches; a
// growth walks every node again. Here a look-up reads one slot, which holds
// a 32-bit hash, and the key's bytes only when the hashes agree: a path that
// is not there (the common case while a session is made) costs one miss.
// Growing moves the slots by their stored hashes, without reading a key.
// A slot is 16 bytes plus its value, which takes no room when it is an
// empty type: a table whose value can be told from the key's bytes (StateMap:
// the property those bytes belong to) keeps none. At millions of paths the
// array is a hundred megabytes and more, touched at random, and every byte
// of it is a byte the kernel zeroes first: a caller that knows how many keys
// are coming says so (reserve), and the table is sized once.
//
// The table borrows the keys' bytes: the caller keeps them alive and
// unchanged while the key is in the table (StateMap's registry keys on each
// property's own path). A key whose bytes must go before its entry does is
// adopted: the table then keeps a copy of its own until the entry goes.
// Erasing shifts the following slots back, so no deleted markers pile up
// over a long session. Order of iteration is unspecified.
//
// Probed keys: some kind of key may be asked for far more often than it is
// held (StateMap: a "...Proxy" beside every state a file restores). The
// table counts the held keys of that kind in a small array, by buckets of
// their hashes, and a look-up of such a key whose bucket counts none
// answers without reading the big array: one cache miss saved per probe.
// Other look-ups of the kind search as usual. A slot marks its key as
// probed, so that erasing needs neither the key's bytes nor the kind's test.
//
// Not thread-safe; one owner thread (StateMap's).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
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

/// A table whose keys are never probed (see PathTable).
struct NoProbedKeys
{
    static constexpr bool any = false;
    static bool isProbed(std::string_view) { return false; }
};

template <class Value, class ProbedKeys = NoProbedKeys>
class PathTable
{
public:
    struct Slot
    {
        /// 0 marks an empty slot; a key's hash is never 0.
        uint32_t hash = 0;
        /// The key's length, AdoptedBit when the table owns its bytes and
        /// ProbedBit when the key is of the probed kind.
        uint32_t size = 0;
        const char* bytes = nullptr;
        /// No room when Value is empty.
        [[no_unique_address]] Value value{};

        std::string_view key() const { return {bytes, size & SizeMask}; }
        bool adopted() const { return (size & AdoptedBit) != 0; }
        bool probed() const { return (size & ProbedBit) != 0; }
    };

    /// Where a key is, or the empty slot it would take (found false).
    struct Place
    {
        Slot* slot;
        bool found;
    };

    PathTable() = default;
    PathTable(const PathTable&) = delete;
    PathTable& operator=(const PathTable&) = delete;
    ~PathTable()
    {
        for (Slot& slot : m_slots)
            if (slot.hash != 0 && slot.adopted())
                delete[] slot.bytes;
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    /// Slots in the array (0 before the first entry).
    size_t capacity() const { return m_slots.size(); }

    /// Makes room for `count` entries in all, so that adding up to that many
    /// does not grow the array again. Never shrinks. A count is often a
    /// guess: the array is made for it half full, so that half as many again
    /// still fit without the late doubling, the dearest one.
    void reserve(size_t count)
    {
        if (count > MaxEntries)
            throw std::length_error("PathTable: too many entries");
        size_t n = 32;
        while (n < count * 2)
            n *= 2;
        if (n > m_slots.size())
            rehash(n);
    }

    static uint32_t hashOf(std::string_view key)
    {
        const uint64_t h = std::_Hash_bytes(key.data(), key.size(), size_t(processHashSeed()));
        const uint32_t folded = uint32_t(h) ^ uint32_t(h >> 32);
        return folded != 0 ? folded : 1;
    }

    /// The slot of `key` (whose hash is `hash`), or the empty slot it would
    /// take. Makes room for one more entry first, so that the empty slot can
    /// be filled (emplaceAt) without a second search, as long as the table
    /// is not changed in between.
    Place locate(std::string_view key, uint32_t hash)
    {
        if (full(m_size + 1))
            grow();
        for (size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (slot.hash == 0)
                return {&slot, false};
            if (slot.hash == hash && matches(slot, key))
                return {&slot, true};
        }
    }

    /// Fills the empty slot `place` came with: `key` must be the key it was
    /// located by (the same bytes, here borrowed from wherever they live).
    Value& emplaceAt(Place place, std::string_view key, uint32_t hash, Value value)
    {
        Slot& slot = *place.slot;
        slot.hash = hash;
        slot.size = checkedSize(key);
        slot.bytes = key.data();
        slot.value = std::move(value);
        if (ProbedKeys::any && ProbedKeys::isProbed(key)) {
            slot.size |= ProbedBit;
            if (m_probedCounts.empty())
                m_probedCounts.resize(ProbedBuckets);
            ++m_probedCounts[probedBucket(hash)];
        }
        ++m_size;
        return slot.value;
    }

    /// Makes the slot borrow `key`, the same bytes it holds now in another
    /// place; an adopted copy is freed.
    void rekey(Slot& slot, std::string_view key)
    {
        if (slot.adopted())
            delete[] slot.bytes;
        slot.size = checkedSize(key) | (slot.size & ProbedBit);
        slot.bytes = key.data();
    }

    /// Copies the slot's key into bytes the table owns, for a key whose
    /// borrowed bytes are about to go while the entry stays.
    void adopt(Slot& slot)
    {
        if (slot.adopted())
            return;
        const std::string_view key = slot.key();
        char* copy = new char[key.size() + 1];
        std::memcpy(copy, key.data(), key.size());
        copy[key.size()] = '\0';
        slot.bytes = copy;
        slot.size |= AdoptedBit;
    }

    /// The slot of `key`, or nullptr.
    Slot* findSlot(std::string_view key)
    {
        if (m_slots.empty())
            return nullptr;
        const uint32_t h = hashOf(key);
        if (ProbedKeys::any && ProbedKeys::isProbed(key) &&
            (m_probedCounts.empty() || m_probedCounts[probedBucket(h)] == 0))
            return nullptr;
        for (size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (slot.hash == 0)
                return nullptr;
            if (slot.hash == h && matches(slot, key))
                return &slot;
        }
    }

    /// Asks the cache for the slot a look-up of `key` reads first: for a
    /// walk that looks up or erases many keys in turn, each slot a miss
    /// anywhere in the array, so that the misses overlap.
    void prefetch(std::string_view key) const
    {
        if (!m_slots.empty())
            __builtin_prefetch(&m_slots[hashOf(key) & m_mask]);
    }

    /// The value of `key`, or nullptr.
    Value* find(std::string_view key)
    {
        Slot* slot = findSlot(key);
        return slot ? &slot->value : nullptr;
    }
    const Value* find(std::string_view key) const { return const_cast<PathTable*>(this)->find(key); }
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    /// Adds `key`, which the table must not hold, and returns its value.
    Value& insert(std::string_view key, Value value)
    {
        const uint32_t h = hashOf(key);
        return emplaceAt(locate(key, h), key, h, std::move(value));
    }

    /// Removes `key`; false when the table does not hold it.
    bool erase(std::string_view key)
    {
        Slot* slot = findSlot(key);
        if (!slot)
            return false;
        eraseAt(size_t(slot - m_slots.data()));
        return true;
    }

    /// Removes the entry in `slot` (found by findSlot or locate).
    void erase(Slot& slot) { eraseAt(size_t(&slot - m_slots.data())); }

    /// Calls `visit(key, value)` for every entry, and removes the entries it
    /// answers true for. `visit` must not change the table.
    template <class Visit>
    void visitAndEraseIf(Visit visit)
    {
        visitAndEraseIf(visit, 0, [](std::string_view, const Value&) {});
    }

    /// As above, and calls `ahead(key, value)` for the entry `distance`
    /// slots ahead of each visited one, if any (to prefetch what visit will
    /// read there).
    template <class Visit, class Ahead>
    void visitAndEraseIf(Visit visit, size_t distance, Ahead ahead)
    {
        visitSlotsAndEraseIf([&visit](Slot& slot) { return visit(slot.key(), slot.value); }, distance,
                             [&ahead](const Slot& slot) { ahead(slot.key(), slot.value); });
    }

    /// visitAndEraseIf over the slots themselves (`visit(slot)`,
    /// `ahead(slot)`), for a caller that reads more of an entry than its key
    /// and value (whether its key is adopted). `halfway(slot)` is called for
    /// the slot half the distance ahead: for what can be asked for only once
    /// what `ahead` asked for has arrived.
    template <class Visit, class Ahead, class Halfway = void (*)(const Slot&)>
    void visitSlotsAndEraseIf(Visit visit, size_t distance, Ahead ahead, Halfway halfway = [](const Slot&) {})
    {
        SlotWalk walk;
        walkSlotsAndEraseIf(walk, ~size_t(0), visit, distance, ahead, halfway);
    }

    /// Where a walk over the slots stands (walkSlotsAndEraseIf).
    struct SlotWalk
    {
        bool begun = false;
        /// The array's size when the walk began.
        size_t capacity = 0;
        size_t at = 0;
        size_t walked = 0;
    };
    /// How far a call of walkSlotsAndEraseIf took its walk.
    enum class WalkStep { Done, More, Grown };

    /// visitSlotsAndEraseIf in steps: walks on from `walk` over at most
    /// `count` slots; Done once it has walked them all. Between two steps
    /// the table may take new keys, which the walk meets or not, but no key
    /// may leave it other than through `visit`: an erase would shift a key
    /// the walk has not met into a slot it has passed. A table grown between
    /// two steps has moved every key: the walk is void (Grown), and starts
    /// again from `walk`, which is reset.
    template <class Visit, class Ahead, class Halfway = void (*)(const Slot&)>
    WalkStep walkSlotsAndEraseIf(SlotWalk& walk, size_t count, Visit visit, size_t distance, Ahead ahead,
                                 Halfway halfway = [](const Slot&) {})
    {
        if (m_slots.empty())
            return WalkStep::Done;
        if (!walk.begun) {
            // An erase shifts later slots of its run back, into slots the
            // walk has not passed yet. The walk starts after an empty slot,
            // so no run wraps past its start.
            size_t start = 0;
            while (m_slots[start].hash != 0)
                ++start;
            walk = SlotWalk{true, m_slots.size(), (start + 1) & m_mask, 0};
        } else if (walk.capacity != m_slots.size()) {
            walk = SlotWalk();
            return WalkStep::Grown;
        }
        for (size_t steps = 0; walk.walked < m_slots.size(); ++steps) {
            if (steps == count)
                return WalkStep::More;
            const size_t i = walk.at;
            Slot& slot = m_slots[i];
            if (distance != 0) {
                const Slot& later = m_slots[(i + distance) & m_mask];
                if (later.hash != 0)
                    ahead(later);
                const Slot& nearer = m_slots[(i + distance / 2) & m_mask];
                if (nearer.hash != 0)
                    halfway(nearer);
            }
            // After an erase the slot holds what was shifted in (or
            // nothing): it is looked at again.
            if (slot.hash != 0 && visit(slot)) {
                eraseAt(i);
                continue;
            }
            walk.at = (i + 1) & m_mask;
            ++walk.walked;
        }
        return WalkStep::Done;
    }

    /// Calls `visit(key, value)` for every entry.
    template <class Visit>
    void forEach(Visit visit) const
    {
        forEachSlot([&visit](const Slot& slot) { visit(slot.key(), slot.value); });
    }

    /// Calls `visit(slot)` for every entry.
    template <class Visit>
    void forEachSlot(Visit visit) const
    {
        for (const Slot& slot : m_slots)
            if (slot.hash != 0)
                visit(slot);
    }

private:
    static constexpr uint32_t AdoptedBit = 0x80000000u;
    static constexpr uint32_t ProbedBit = 0x40000000u;
    static constexpr uint32_t SizeMask = ProbedBit - 1;

    static uint32_t checkedSize(std::string_view key)
    {
        if (key.size() > SizeMask)
            throw std::length_error("PathTable: a key of 1 GiB or more");
        return uint32_t(key.size());
    }

    static bool matches(const Slot& slot, std::string_view key)
    {
        return (slot.size & SizeMask) == key.size() && std::memcmp(slot.bytes, key.data(), key.size()) == 0;
    }

    /// 16 KiB of counts: probes of a kind held a few times rarely meet a
    /// bucket that counts one. The bucket is the hash's top bits, the slot's
    /// index its low bits.
    static constexpr size_t ProbedBuckets = 4096;
    static size_t probedBucket(uint32_t hash) { return hash >> 20; }

    /// At most three quarters of the slots are taken: a search for a missing
    /// key (what most searches are while a session is made) still ends a few
    /// slots from its home, four to a cache line, and the array (every byte
    /// of it zeroed by the kernel, then touched at random) is half the size
    /// for many counts that would need the next power of two at half full.
    bool full(size_t entries) const { return entries * 4 > m_slots.size() * 3; }
    static constexpr size_t MaxEntries = size_t(1) << (sizeof(size_t) * 8 - 4);

    void grow() { rehash(m_slots.size() < 16 ? 32 : m_slots.size() * 2); }

    void rehash(size_t slotCount) // not "slots": Qt's headers define that away
    {
        std::vector<Slot> old(slotCount);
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
        if (m_slots[i].adopted())
            delete[] m_slots[i].bytes;
        if (m_slots[i].probed())
            --m_probedCounts[probedBucket(m_slots[i].hash)];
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
    /// How many held probed keys fall in each bucket (empty until one is held).
    std::vector<uint32_t> m_probedCounts;
};
