#include "StateMap/StateMap.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/Translator.h"
#include "StateMap/TranslatorFactory.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTextStream>
#include <QScopeGuard>
#include <QtEndian>

#include "PathTable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

QEL_PAUSE_HOOK_DEFINE(StateMapPausePoint);

/// A load asks for "<state>Proxy" beside every state its file holds, and
/// such a path is seldom there: the registry answers those from a small set.
struct ProxyPaths
{
    static constexpr bool any = true;
    static bool isProbed(std::string_view path)
    {
        constexpr std::string_view suffix = "Proxy";
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    }
};

/// What an entry holds besides its key: nothing. Its key borrows the
/// property's own path bytes, which lie right after the property object, so
/// the property is found from the key (and a slot is 16 bytes, not 24). An
/// entry whose property is destroyed either goes with it or adopts a copy of
/// the key (~Property asks for either through releaseEntry before the bytes
/// go), so a borrowed key always belongs to a property whose memory is there,
/// alive or waiting on a dead list for its owner thread.
struct RegistryEntry
{
};

struct StateMap::Registry : PathTable<RegistryEntry, ProxyPaths>
{
    /// The property that owns the bytes `path` starts at (a path() of one).
    static Property* ownerOf(const char* path)
    {
        return reinterpret_cast<Property*>(const_cast<char*>(path) - sizeof(Property));
    }
    /// The property of the entry, alive or dead; null once its key is
    /// adopted (the property is gone then).
    static Property* propertyOf(const Slot& slot) { return slot.adopted() ? nullptr : ownerOf(slot.bytes); }
    /// A reference to the entry's property, or null when it is dead or dying.
    /// As qel::weakptr::lock, on the block the property's memory still
    /// names: the reference is taken in one step with the check, so a last
    /// reference dropped on another thread meanwhile cannot free it under
    /// the caller. One atomic operation, as a weak pointer's lock (a weak
    /// pointer made for the question would add two more: a refresh walk
    /// over millions of entries waits on each).
    static qel::refptr<Property> lock(const Slot& slot)
    {
        Property* property = propertyOf(slot);
        if (!property)
            return {};
        if (!property->weakBlock()->lockObject())
            return {};
        return qel::refptr<Property>(property, false);
    }
    static bool expired(const Slot& slot)
    {
        Property* property = propertyOf(slot);
        return !property || !property->weakBlock()->alive();
    }
};

namespace {

/// A live property on its way to being told, with what the sort reads of its
/// path. The sort sees each path as a view: two bytes that rank the prefix the
/// path shares with one reference path (see Reference), then the path's bytes
/// after that prefix. Views compare in byte order as their paths do, and the
/// views of a session's paths differ within their first bytes where the paths
/// themselves share long prefixes ("/Client/Arranger/Clips/{"): the registry
/// walk reads those bytes once, and the sort's first levels read nothing but
/// this array, whose entries are three words (the array is fresh memory).
struct Ranked
{
    /// The view's eight bytes at the current depth as one big-endian number
    /// (zeros past the end: a path holds no NUL, so a shorter view sorts
    /// first, as in byte order).
    uint64_t word;
    /// Holds a reference (plain, so that the sort moves bare words). Its
    /// path's bytes follow it, so finding them reads nothing.
    Property* property;
    /// The bytes the path shares with the reference, and those after them.
    uint32_t shared;
    uint32_t restSize;

    /// The path after the shared bytes: the view from its third byte on.
    std::string_view rest() const { return {property->path().data() + shared, restSize}; }
};

/// The eight bytes of `bytes` from `at` on, big-endian, zeros past the end.
uint64_t wordAt(std::string_view bytes, size_t at)
{
    if (at + 8 <= bytes.size())
        return qFromBigEndian<quint64>(bytes.data() + at);
    uint64_t w = 0;
    for (size_t i = 0; i < 8; ++i)
        w = (w << 8) | (at + i < bytes.size() ? uint8_t(bytes[at + i]) : 0u);
    return w;
}

/// The view's eight bytes at `depth`, a multiple of eight past its first.
uint64_t viewWordAt(const Ranked& entry, size_t depth)
{
    return wordAt(entry.rest(), depth - 2);
}

/// How many bytes `a` and `b` share from their start.
size_t sharedPrefix(std::string_view a, std::string_view b)
{
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y)
            return i + size_t(__builtin_ctzll(qToLittleEndian(x ^ y)) / 8);
    }
    while (i < n && a[i] == b[i])
        ++i;
    return i;
}

/// Ranks paths by the prefix they share with one path R. A path P sharing
/// l bytes with R lies below R when P ends there or its next byte is the
/// smaller, above R when R ends there or its byte is the smaller, and is R
/// when both end. Of two paths below R, the one sharing more agrees with R
/// where the other turned lower, so it is the greater: below R the rank grows
/// with l, above R it falls with l. Paths of one rank share their first l
/// bytes (R's), so their bytes after those decide. R is cut to 16 KiB, so that
/// l and a rank take two bytes (a longer path only ranks above the cut R).
class Reference
{
public:
    explicit Reference(std::string_view path) : m_path(path.substr(0, LengthMask)) {}

    /// `path` is the property's own (the registry's key for it, whose size
    /// is at hand).
    Ranked rank(std::string_view path, Property* property) const
    {
        const size_t l = sharedPrefix(path, m_path);
        uint16_t rank;
        if (l == path.size())
            rank = l == m_path.size() ? Same : uint16_t(l);
        else if (l == m_path.size() || uint8_t(path[l]) > uint8_t(m_path[l]))
            rank = Above | uint16_t(LengthMask - l);
        else
            rank = uint16_t(l);
        const std::string_view rest = path.substr(l);
        return Ranked{uint64_t(rank) << 48 | wordAt(rest, 0) >> 16, property, uint32_t(l), uint32_t(rest.size())};
    }

    /// Of `n` paths, the one that shares the most bytes with the others
    /// (most paths lie where it lies), as the reference for all.
    static std::string_view typicalOf(const std::string_view* paths, size_t n)
    {
        std::string_view best;
        size_t bestShared = 0;
        for (size_t i = 0; i < n; ++i) {
            size_t shared = 0;
            for (size_t j = 0; j < n; ++j)
                shared += j != i ? sharedPrefix(paths[i], paths[j]) : 0;
            if (i == 0 || shared > bestShared) {
                best = paths[i];
                bestShared = shared;
            }
        }
        return best;
    }

private:
    static constexpr uint16_t LengthMask = 0x3fff;
    static constexpr uint16_t Same = 0x4000;
    static constexpr uint16_t Above = 0x8000;
    std::string_view m_path;
};

/// Sorts `n` entries whose views agree in their first `depth` bytes, and
/// whose words are those at `depth`, into byte order of the views. A
/// three-way radix quicksort over eight bytes at a time: shared prefixes are
/// compared once per eight bytes, not once per comparison, and the words are
/// read from the array; the paths only where the views' first eight bytes
/// agree, and then among few entries, whose bytes stay in the cache.
void sortByPath(Ranked* a, size_t n, size_t depth, int levels)
{
    constexpr size_t FewInCache = 1024;
    // The words first; equal words that hold a view's end hold the same view.
    const auto byRest = [&depth](const Ranked& x, const Ranked& y) {
        if (x.word != y.word)
            return x.word < y.word;
        return (x.word & 0xff) != 0 && x.rest().substr(depth + 6) < y.rest().substr(depth + 6);
    };
    while (n > 1) {
        if (n < 8 || levels <= 0) {
            // Few entries, or pivots gone badly (paths from a file chosen
            // against the pivot rule): a plain sort of the rest.
            std::sort(a, a + n, byRest);
            return;
        }
        --levels;
        uint64_t x = a[0].word, y = a[n / 2].word, z = a[n - 1].word;
        const uint64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
        size_t lt = 0, i = 0, gt = n;
        while (i < gt) {
            if (a[i].word < pivot)
                std::swap(a[lt++], a[i++]);
            else if (a[i].word > pivot)
                std::swap(a[i], a[--gt]);
            else
                ++i;
        }
        sortByPath(a, lt, depth, levels);
        sortByPath(a + gt, n - gt, depth, levels);
        // The equal ones share eight more bytes; when their views end within
        // them they are the same view.
        a += lt;
        n = gt - lt;
        if ((pivot & 0xff) == 0)
            return;
        depth += 8;
        if (n <= FewInCache) {
            // Their bytes are in the cache: the eight-byte steps they all
            // agree in (a clip's id, in a clip's paths) are skipped at once.
            const std::string_view first = a[0].rest().substr(depth - 2);
            size_t agreed = first.size();
            for (size_t k = 1; k < n && agreed >= 8; ++k)
                agreed = std::min(agreed, sharedPrefix(first, a[k].rest().substr(depth - 2)));
            depth += agreed / 8 * 8;
        }
        // The entries lie in order, their paths at random: each path's bytes
        // are asked for a few entries before they are read.
        constexpr size_t Ahead = 16;
        for (size_t k = 0; k < n; ++k) {
            if (k + Ahead < n)
                __builtin_prefetch(a[k + Ahead].rest().data() + depth - 2);
            a[k].word = viewWordAt(a[k], depth);
        }
    }
}

/// Sorts `n` entries whose words agree in their first `byte` bytes by their
/// words alone, leaving runs of equal words: an in-place radix sort by one
/// byte a level (at most eight levels), whose moves depend on no comparison
/// the processor could mispredict, as a quicksort's do at every step.
void sortByWord(Ranked* a, size_t n, unsigned byte = 0)
{
    constexpr size_t FewEntries = 32;
    for (; byte < 8; ++byte) {
        if (n < FewEntries) {
            std::sort(a, a + n, [](const Ranked& x, const Ranked& y) { return x.word < y.word; });
            return;
        }
        const unsigned shift = 56 - 8 * byte;
        const auto bucketOf = [shift](const Ranked& entry) { return unsigned(entry.word >> shift) & 0xff; };
        size_t count[256] = {};
        for (size_t i = 0; i < n; ++i)
            ++count[bucketOf(a[i])];
        if (count[bucketOf(a[0])] == n)
            continue; // one bucket: the next byte decides
        size_t next[256], end[256];
        size_t at = 0;
        for (unsigned b = 0; b < 256; ++b) {
            next[b] = at;
            at += count[b];
            end[b] = at;
        }
        // Each entry is swapped straight into its bucket.
        for (unsigned b = 0; b < 256; ++b) {
            while (next[b] < end[b]) {
                const unsigned to = bucketOf(a[next[b]]);
                if (to == b)
                    ++next[b];
                else
                    std::swap(a[next[b]], a[next[to]++]);
            }
        }
        if (byte < 7) {
            for (unsigned b = 0; b < 256; ++b)
                if (count[b] > 1)
                    sortByWord(a + end[b] - count[b], count[b], byte + 1);
        }
        return;
    }
}

/// Sorts a snapshot whose words are the views' first into byte order of the
/// paths. The words decide first; then each run of equal words reads its
/// paths, which lie at random in memory: one pass over the array asks for
/// them ahead, across the runs, so that the misses overlap.
void sortSnapshot(Ranked* a, size_t n)
{
    sortByWord(a, n);
    const auto inRun = [a, n](size_t k) {
        return (a[k].word & 0xff) != 0 &&
               ((k > 0 && a[k - 1].word == a[k].word) || (k + 1 < n && a[k + 1].word == a[k].word));
    };
    constexpr size_t Ahead = 32;
    size_t asked = 0;
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && a[j].word == a[i].word)
            ++j;
        // Equal words that hold a view's end hold the same view.
        if (j - i > 1 && (a[i].word & 0xff) != 0) {
            for (size_t k = i; k < j; ++k) {
                for (; asked < std::min(n, k + Ahead); ++asked)
                    if (inRun(asked)) {
                        // The next bytes, and the line after them, where
                        // such paths mostly go on agreeing.
                        __builtin_prefetch(a[asked].rest().data() + 6);
                        __builtin_prefetch(a[asked].rest().data() + 6 + 63);
                    }
                a[k].word = viewWordAt(a[k], 8);
            }
            sortByPath(a + i, j - i, 8, 128);
        }
        i = j;
    }
}

/// Releases the references a snapshot holds, on every way out. In path
/// order the properties lie at random in memory, and a count's atomic
/// decrement keeps the processor from running on to the next miss: the
/// property, then its count's block, are fetched ahead.
struct HeldReferences
{
    std::vector<Ranked>& entries;
    ~HeldReferences() { releaseFrom(0); }
    /// Releases the references of the entries from `from` on, and drops them.
    void releaseFrom(size_t from)
    {
        constexpr size_t Ahead = 16;
        const size_t n = entries.size();
        for (size_t i = from; i < n; ++i) {
            if (i + Ahead < n)
                __builtin_prefetch(entries[i + Ahead].property, 1);
            if (i + Ahead / 2 < n)
                __builtin_prefetch(entries[i + Ahead / 2].property->weakBlock(), 1);
            entries[i].property->release();
        }
        entries.resize(std::min(from, n));
    }
};

/// Drops the later of two entries that hold the same property, with its
/// reference: a walk in slices can meet an entry twice (a key taken meanwhile
/// into the empty slot it began after lets the runs there wrap, and its own
/// erases then shift entries it met back in front of it). In path order the
/// two lie side by side.
void dropRepeats(std::vector<Ranked>& live)
{
    size_t kept = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        if (kept > 0 && live[kept - 1].property == live[i].property) {
            live[i].property->release();
            continue;
        }
        live[kept++] = live[i];
    }
    live.resize(kept);
}

/// How many slots of the registry, entries of a snapshot or references a
/// refresh that ends a load takes between two steps of its progress: a few
/// milliseconds of work, so that a load of millions of properties lets the
/// window's events run on its budget.
constexpr size_t kRefreshSlice = 1 << 14;

/// Sorts a snapshot on a thread of its own while the progress hears steps
/// (the window's events run in them): the snapshot holds its properties, and
/// their paths never change, so the events touch nothing the sort reads.
void sortSnapshotAside(const StateMap* map, Ranked* a, size_t n, LoadProgress* progress)
{
    std::atomic<bool> sorted{false};
    std::thread sorter([&] {
        qel::PauseHook<StateMapPausePoint>::pass(StateMapPausePoint::SortingAside, map);
        sortSnapshot(a, n);
        sorted.store(true, std::memory_order_release);
    });
    while (!sorted.load(std::memory_order_acquire)) {
        progress->progress(0.0f, QString());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sorter.join();
}

} // namespace


StateMap::StateMap(TranslatorFactory* factory, StateChannelPeer* peer)
    : StateChannel(peer), m_registry(new Registry), m_factory(factory)
{
}

StateMap::~StateMap() = default;

qel::refptr<Property> StateMap::getProperty(const char* path)
{
    const std::string_view key(path);
    const uint32_t hash = Registry::hashOf(key);
    // One search serves both answers: the entry, or the slot a new one takes.
    const Registry::Place place = m_registry->locate(key, hash);
    if (place.found) {
        if (qel::refptr<Property> live = Registry::lock(*place.slot))
            return live;
    }
    // New path, or the old property died and its removal is still queued: a
    // fresh property takes the entry (the queued removal then leaves it alone).
    // Making the property does not touch the registry, so the place holds.
    qel::refptr<Property> fresh = Property::create(key, this);
    if (Registry::ownerOf(fresh->path().data()) != fresh.get())
        qFatal("StateMap: a property's path no longer follows the object; the registry finds "
               "properties by their path bytes");
    if (place.found)
        m_registry->rekey(*place.slot, fresh->path());
    else
        m_registry->emplaceAt(place, fresh->path(), hash, RegistryEntry());
    sendRequest(path);
    return fresh;
}

bool StateMap::hasProperty(const char* path) const
{
    return m_registry->contains(std::string_view(path));
}

void StateMap::reserveProperties(size_t count)
{
    m_registry->reserve(m_registry->size() + count);
}

qel::refptr<Property> StateMap::createProperty(const std::string& path, const State& initial,
                                               bool overwrite)
{
    qel::refptr<Property> property = getProperty(path.c_str());
    // A loaded value counts only in the type the caller reads: a file of
    // another version may hold another type, which the caller's translator
    // accessors would refuse.
    if (!overwrite && m_deserializer && m_deserializer->restoreProperty(property.get()) &&
        (initial._type == StateType::Empty || property->state()._type == initial._type))
        return property;
    if (overwrite || property->state()._type != initial._type)
        property->setState(initial, true);
    return property;
}

bool StateMap::restoreState(const std::string& path)
{
    return m_deserializer && m_deserializer->deserializeInto(QString::fromStdString(path));
}

bool StateMap::channelSetState(const char* path, const State& state)
{
    qel::refptr<Property> property = getProperty(path);
    return property->setState(state, property->hasLocalFilters());
}

void StateMap::channelModifyState(const char* path, const State& delta)
{
    qel::refptr<Property> property = getProperty(path);
    property->modifyState(delta, property->hasLocalFilters());
}

void StateMap::channelReadState(const char* path, State& out)
{
    qel::refptr<Property> property = getProperty(path);
    property->countPeerRead();
    out = property->copyState();
}

void StateMap::channelAssignState(const char* path, const State& state)
{
    qel::refptr<Property> property = getProperty(path);
    if (property->state()._type == StateType::Empty)
        property->countPeerRead();
    property->assignState(state, true);
}

void StateMap::setPropertyState(Property* property, State state)
{
    qel::refptr<Property> hold(property);
    if (!property->hasFilters()) {
        property->assignState(state, true);
    } else if (property->hasLocalFilters()) {
        if (!property->runFilters(Property::Filter::Store, state))
            return;
        property->assignState(state, true);
    }
    // Otherwise only the peer filters this path: it answers with the result.
    if (property->hasRemoteFilters())
        postSet(property->path().c_str(), state);
    else
        postReport(property->path().c_str(), state);
}

void StateMap::modifyPropertyState(Property* property, State delta)
{
    qel::refptr<Property> hold(property);
    const char* path = property->path().c_str();
    if (delta._type == StateType::RemoteFilterCount) {
        postModify(path, delta);
        return;
    }
    if (property->hasLocalFilters() && !property->runFilters(Property::Filter::Modify, delta))
        return;
    if (property->peerReads() == 0)
        postReport(path, property->copyState());
    const State current = property->copyState();
    postModify(path, delta);
    if (property->hasRemoteFilters())
        return; // the value changes when the peer reports its result
    Translator* translator = property->translator();
    if (!translator) {
        qWarning("StateMap::modifyPropertyState: %s has no translator; modification %d refused",
                 path, delta._type);
        return;
    }
    State next = translator->modifyState(current, delta);
    if (property->hasLocalFilters() && !property->runFilters(Property::Filter::Store, next))
        return;
    property->assignState(next, true);
}

void StateMap::publishPropertyState(Property* property, State state)
{
    postReport(property->path().c_str(), state);
}

void StateMap::removeProperty(std::string_view path)
{
    removePropertyNow(path);
}

bool StateMap::takeDeadProperty(Property*)
{
    return false;
}

void StateMap::removePropertyNow(std::string_view path)
{
    // A newer live property may hold the entry by now (its predecessor died
    // off the owner thread and the removal came late): keep it. Its key is
    // that property's bytes, so no entry keys on the leaving bytes after this.
    Registry::Slot* slot = m_registry->findSlot(path);
    if (slot && Registry::expired(*slot)) {
        // A refresh walks the registry in slices: an erase now would shift an
        // entry it has not met into a slot it has passed. The dead entry
        // waits for the walk (its key adopted meanwhile: releaseEntry).
        if (m_walkingRegistry)
            return;
        m_registry->erase(*slot);
    }
    if (path.data() == m_leavingKey)
        m_leavingKey = nullptr;
}

void StateMap::prefetchEntry(std::string_view path) const
{
    m_registry->prefetch(path);
}

void StateMap::releaseEntry(std::string_view path)
{
    const char* const outer = std::exchange(m_leavingKey, path.data());
    removeProperty(path);
    if (m_leavingKey == path.data()) {
        // The removal waits (a later idle pass, or a map that defers it): the
        // entry outlives these bytes, so it keeps a copy of its own.
        Registry::Slot* slot = m_registry->findSlot(path);
        if (slot && slot->key().data() == path.data())
            m_registry->adopt(*slot);
    }
    m_leavingKey = outer;
}

void StateMap::postReport(const char* path, const State& state)
{
    sendReport(path, state);
}

void StateMap::postSet(const char* path, const State& state)
{
    sendSet(path, state);
}

void StateMap::postModify(const char* path, const State& delta)
{
    sendModify(path, delta);
}

// ------------------------------------------------------------ LoadProgress

LoadProgress::~LoadProgress() = default;

void LoadProgress::progress(float, const QString&) {}

void LoadProgress::progressWithin(int64_t, int64_t)
{
    progress(0.0f, QString());
}

bool LoadProgress::stopped() const
{
    return false;
}

StateMap::LoadProgressScope::LoadProgressScope(StateMap* map, LoadProgress* progress)
{
    if (map && progress && !map->m_loadProgress) {
        m_map = map;
        map->m_loadProgress = progress;
    }
}

StateMap::LoadProgressScope::~LoadProgressScope()
{
    if (m_map)
        m_map->m_loadProgress = nullptr;
}

bool StateMap::loadStep()
{
    LoadProgress* progress = m_loadProgress;
    if (!progress)
        return true;
    progress->progress(0.0f, QString());
    return !progress->stopped();
}

bool StateMap::loadStep(int64_t done, int64_t total)
{
    LoadProgress* progress = m_loadProgress;
    if (!progress)
        return true;
    progress->progressWithin(done, total);
    return !progress->stopped();
}

void StateMap::refreshAll(LoadProgress* progress)
{
    if (progress && progress->stopped())
        return;
    const LoadProgressScope scope(this, progress);
    // Snapshot first: observers may create or drop properties while told,
    // and while the progress lets events run between two of them.
    // Both walks run ahead of their reads: lock() and a translator's
    // reference are atomic read-modify-writes, after which the processor does
    // not run on to the next entry's cache misses, so only what was asked for
    // early arrives in time. A step costs about a sixteenth of a miss.
    constexpr size_t Ahead = 16;
    std::vector<Ranked> live;
    live.reserve(m_registry->size());
    HeldReferences held{live};
    // The first few paths choose the reference the others are ranked by; the
    // sort's first levels then read nothing but the array.
    constexpr size_t Samples = 32;
    std::string_view samples[Samples];
    std::optional<Reference> reference;
    const auto chooseReference = [&] {
        reference.emplace(Reference::typicalOf(samples, live.size()));
        for (Ranked& entry : live)
            entry = reference->rank(entry.property->path(), entry.property);
    };
    const auto visit = [&](const Registry::Slot& slot) {
        qel::refptr<Property> p = Registry::lock(slot);
        if (!p)
            return true;
        const std::string_view path = slot.key();
        if (reference) {
            live.push_back(reference->rank(path, p.detach()));
        } else {
            samples[live.size()] = path;
            live.push_back(Ranked{0, p.detach(), 0, 0});
            if (live.size() == Samples)
                chooseReference();
        }
        return false;
    };
    // The property (its count block's address) and what the rank reads of
    // its path: a session's paths mostly part from the reference within
    // their first forty bytes. Then the count block.
    const auto ahead = [](const Registry::Slot& slot) {
        if (const Property* p = Registry::propertyOf(slot))
            __builtin_prefetch(p);
        __builtin_prefetch(slot.bytes);
        __builtin_prefetch(slot.bytes + 39);
    };
    const auto halfway = [](const Registry::Slot& slot) {
        if (const Property* p = Registry::propertyOf(slot))
            __builtin_prefetch(p->weakBlock());
    };
    {
        // With a progress, in slices with the window's events running
        // between them. Meanwhile no entry leaves the registry but through
        // the walk (removePropertyNow waits for it), and a registry grown
        // meanwhile is walked again from its start.
        const bool outerWalk = std::exchange(m_walkingRegistry, true);
        const auto endWalk = qScopeGuard([&] { m_walkingRegistry = outerWalk; });
        Registry::SlotWalk walk;
        for (;;) {
            const Registry::WalkStep step = m_registry->walkSlotsAndEraseIf(
                walk, progress ? kRefreshSlice : ~size_t(0), visit, 2 * Ahead, ahead, halfway);
            if (step == Registry::WalkStep::Done)
                break;
            if (step == Registry::WalkStep::Grown) {
                held.releaseFrom(0);
                reference.reset();
                continue;
            }
            progress->progress(0.0f, QString());
            if (progress->stopped())
                return;
        }
    }
    if (!reference)
        chooseReference();
    // In path order. The paths are the properties' own, alive while held.
    if (progress) {
        sortSnapshotAside(this, live.data(), live.size(), progress);
        if (progress->stopped())
            return;
        dropRepeats(live);
    } else {
        sortSnapshot(live.data(), live.size());
    }
    // Telling reads the property, then its observer list and translator,
    // then the translator's count block and signal bookkeeping: each is
    // fetched once the one it is found through has arrived.
    const size_t n = live.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + Ahead < n) {
            const char* next = reinterpret_cast<const char*>(live[i + Ahead].property);
            __builtin_prefetch(next);
            __builtin_prefetch(next + 64);
        }
        if (i + Ahead / 2 < n)
            live[i + Ahead / 2].property->prefetchObserversAndTranslator();
        if (i + Ahead / 4 < n) {
            if (const Translator* translator = live[i + Ahead / 4].property->madeTranslator())
                translator->prefetchReferenceAndSignals();
        }
        live[i].property->notifyObservers();
        if (progress) {
            progress->progress(0.0f, QString());
            if (progress->stopped())
                return;
        }
    }
    if (progress) {
        while (live.size() > kRefreshSlice) {
            held.releaseFrom(live.size() - kRefreshSlice);
            progress->progress(0.0f, QString());
        }
    }
}

State StateMap::defaultState(int type) const
{
    return m_factory ? m_factory->initialState(type) : State();
}

void StateMap::setDeserializer(StateDeSerializer* deserializer)
{
    m_deserializer = qel::refptr<StateDeSerializer>(deserializer);
}

void StateMap::writeStatistics()
{
    const QSettings settings("Qel Sound Labs", "Varnel");
    const QString folder = settings.value("ApplicationPath").toString();
    QFile file(QDir(folder).filePath("StateMapStatistics.txt"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return;
    QTextStream out(&file);
    out.setCodec("UTF-8");
    out << "Properties without a translor:\n\n";
    std::vector<std::string_view> untyped;
    m_registry->forEachSlot([&untyped](const Registry::Slot& slot) {
        const Property* p = Registry::expired(slot) ? nullptr : Registry::propertyOf(slot);
        if (p && !p->isTyped())
            untyped.push_back(slot.key());
    });
    std::sort(untyped.begin(), untyped.end());
    for (std::string_view path : untyped)
        out << QString("\t%1\n").arg(QString::fromUtf8(path.data(), int(path.size())));
    out << "Properties without a translor END";
}
