#pragma once
// One value of the state tree: the State of one path, its observers (told of
// changes), its filters (may veto changes) and its typed Translator.
//
// Most translators are never asked for (a session's clips have tens of
// thousands of states nobody shows), so a property makes its translator when
// someone first asks for it (translator()), except for the types whose
// translator must exist from the start (TranslatorFactory::making). Once made
// it stays the same object until the State's type changes. The translator
// may be asked for on any thread: two threads asking at once agree on one
// translator (the loser's is released). A translator made off the owner
// thread belongs to the thread that made it (QObject). The audio thread
// submits through a translator made before (asked for on another thread):
// a first ask allocates, and on a real-time thread is reported as a blocking
// call (RealTimeThread.h).
//
// Properties are created only by StateMap::getProperty and live while someone
// holds a strong reference (state nodes, observers, QML handles); the map's
// registry holds them weakly. All changes, observer and filter calls run on
// the map's owner thread; only the State itself is guarded (by a spin lock),
// so other threads may copy it (not the audio thread: see SpinLock.h).
//
// References may be taken and dropped on any thread, the last one too: a
// property whose last reference drops off the owner thread of an
// IdleStateMap is not destroyed there but handed to the owner thread, which
// destroys it (with its translator and its registry entry) at its next idle
// pass. So the thread that lets go neither locks, allocates nor frees.

#include "StateMap/State.h"

#include "qelBase/IntrusiveHandoff.h"
#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"
#include "qelBase/SpinLock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class StateMap;
class Translator;
class TranslatorFactory;

/// Where tests may hold a thread inside Property (qelBase/PausePoint.h).
enum class PropertyPausePoint {
    /// A translator made on a first ask, not yet offered as the property's
    /// (another thread may make and offer its own meanwhile).
    TranslatorMadeNotPublished,
};
QEL_PAUSE_HOOK_DECLARE(PropertyPausePoint);

/// A property's path: a view of bytes the property keeps (NUL-terminated, so
/// c_str() is free), valid while the property lives. A caller that needs a
/// string of its own asks for it (str()): the conversion is explicit, so no
/// copy is made unseen.
class PropertyPath : public std::string_view
{
public:
    constexpr PropertyPath(const char* bytes, size_t size) noexcept : std::string_view(bytes, size) {}
    const char* c_str() const noexcept { return data(); }
    std::string str() const { return std::string(data(), size()); }
    explicit operator std::string() const { return str(); }
};

/// A child path, "<path><tail>".
inline std::string operator+(const PropertyPath& path, std::string_view tail)
{
    std::string joined;
    joined.reserve(path.size() + tail.size());
    joined.append(path).append(tail);
    return joined;
}
inline std::string operator+(const PropertyPath& path, const char* tail) { return path + std::string_view(tail); }
inline std::string operator+(const PropertyPath& path, const std::string& tail) { return path + std::string_view(tail); }
inline std::string operator+(const PropertyPath& path, char tail) { return path + std::string_view(&tail, 1); }
inline std::string operator+(std::string head, const PropertyPath& path) { return head.append(path); }
inline std::string operator+(const char* head, const PropertyPath& path) { return std::string(head) + path; }

class Property final : public qel::refcounted
{
public:
    /// Told of changes of the properties it observes; keeps each of them alive
    /// while observing it.
    class Observer
    {
    public:
        Observer() = default;
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;
        virtual ~Observer();
        virtual void translatorChanged(Property* property, Translator* translator);
        virtual void stateChanged(Property* property);

        // Only Property::addObserver/removeObserver call these.
        void addProperty(Property* property);
        void removeProperty(Property* property);

    private:
        std::vector<qel::refptr<Property>> m_properties;
    };

    /// May veto a change before it is stored.
    class Filter : public qel::refcounted
    {
    public:
        enum Kind { Store = 1, Modify = 2 };
        /// Returns false to veto. `kind` is Store for a complete State,
        /// Modify for a modification State.
        virtual bool filter(int kind, const State& state) = 0;
        /// Removes the filter from its property; false when not attached.
        virtual bool detach();
        virtual void attach(Property* property);

        Property* property() const { return m_property; }

    private:
        Property* m_property = nullptr;
    };

    /// A property of `map` at `path`, in one allocation with its path bytes.
    /// Only StateMap::getProperty makes properties.
    static qel::refptr<Property> create(std::string_view path, StateMap* map);
    ~Property() override;
    Property(const Property&) = delete;
    Property& operator=(const Property&) = delete;
    /// Gives up the allocation create() made (the path bytes and the weak
    /// block with it); freed once no weak pointer holds the block.
    static void operator delete(void* memory) { qel::refcounted::releaseWeakBlockOfDestroyed(memory); }

    /// Drops one reference. The last one destroys the property, or, when the
    /// map takes it (StateMap::takeDeadProperty), hands it to the map's owner
    /// thread for that.
    void release() override;

    /// Runs kind-1 filters, stores and (with notify) publishes. False on a veto,
    /// which publishes the unchanged State.
    virtual bool setState(const State& state, bool notify);
    /// Applies a modification through the translator (4001 changes the remote
    /// filter count only). False on a veto.
    virtual bool modifyState(const State& delta, bool notify);
    /// Stores without filters and without publishing.
    virtual void assignState(const State& state, bool notify);
    virtual void notifyObservers();
    /// For walks that tell many properties in turn: asks the cache for the
    /// observer list and the translator notifyObservers reads next. Reads
    /// only this property, which should be in the cache already.
    void prefetchObserversAndTranslator() const
    {
        if (const void* storage = m_observers.storage())
            __builtin_prefetch(storage);
        __builtin_prefetch(madeTranslator());
    }
    /// For walks that let go of many properties in turn, a few properties
    /// ahead: asks the cache for this property's object and path, then (once
    /// they have come, a step later) for the map's registry slot its end
    /// erases. Owner thread.
    void prefetchObject() const
    {
        __builtin_prefetch(this);
        __builtin_prefetch(reinterpret_cast<const char*>(this + 1));
    }
    void prefetchRegistryEntry() const;
    virtual void notifyTranslatorChanged();
    virtual void stateAssigned(int oldType);

    /// The current State, after waiting for the state lock. Another thread that
    /// must not see a concurrent assignment uses copyState().
    const State& state() const;
    /// A copy of the current State taken under the state lock.
    State copyState() const;
    /// The translator for the State's type, made on the first ask; null when
    /// the type has none (or the map is gone and none was made). Any thread;
    /// on the audio thread only once made (see above).
    Translator* translator() const
    {
        Translator* made = m_translator.load(std::memory_order_acquire);
        return made ? made : makeTranslator();
    }
    /// The translator if one has been made, else null; never makes one. For
    /// walks and readers that only need it when somebody else made it.
    Translator* madeTranslator() const { return m_translator.load(std::memory_order_acquire); }
    /// Whether the State's type has a translator (made or not). Owner thread.
    bool isTyped() const;
    /// Lets the translator clear its transient fields after a saved State was
    /// put back, where its type's translator does anything there (making it
    /// then); others are left alone. Owner thread.
    void resetTranslatorTransients();
    PropertyPath path() const { return {reinterpret_cast<const char*>(this + 1), m_pathSize}; }
    /// The owning map while it lives. Owner thread only: the pointer holds
    /// no reference.
    StateMap* map() const;
    /// The owning map with a reference that keeps it alive, or null when it
    /// is gone or going. Any thread.
    qel::refptr<StateMap> lockMap() const;

    /// Registers `observer`; with tellCurrent it hears a typed property's
    /// current value at once (translatorChanged, then stateChanged).
    void addObserver(Observer* observer, bool tellCurrent = true);
    void removeObserver(Observer* observer);
    void addFilter(Filter* filter);
    void removeFilter(Filter* filter);
    /// True when the change may pass (always, while there is no translator).
    bool runFilters(int kind, const State& state);

    void countPeerRead() { ++extras().peerReads; }
    int32_t peerReads() const { return m_extras ? m_extras->peerReads : 0; }
    int32_t localFilterCount() const { return m_extras ? m_extras->localFilters : 0; }
    int32_t remoteFilterCount() const { return m_extras ? m_extras->remoteFilters : 0; }
    bool hasLocalFilters() const { return localFilterCount() > 0; }
    bool hasRemoteFilters() const { return remoteFilterCount() > 0; }
    bool hasFilters() const { return hasLocalFilters() || hasRemoteFilters(); }

private:
    Property(std::string_view path, StateMap* map);

    void storeState(const State& state);
    void publish(const State& state);
    void replaceTranslator();
    Translator* makeTranslator() const;
    /// The owner thread: the map's translator factory, or null once the map
    /// is gone.
    TranslatorFactory* mapFactory() const;
    void postFilterCountChange(int32_t delta);

    /// What few properties use: filters, and what the peer did with them.
    struct Extras
    {
        std::vector<qel::weakptr<Filter>> filters;
        /// Filters of this property, and the filter count the peer reported.
        int32_t localFilters = 0;
        int32_t remoteFilters = 0;
        int32_t peerReads = 0;
    };
    Extras& extras();

    /// The observers in the order they came, the first one held inline: most
    /// properties have one, and a vector would cost an allocation for it.
    /// Beyond one they lie in an array whose front may be empty: an observer
    /// that leaves moves the shorter side of the list, the ones before it or
    /// the ones after it, so that the thousands of clips observing one
    /// instrument leave in O(1) each, whether the first or the last to come
    /// leaves first. Either way the observers after it come one index
    /// earlier, as a walk by index expects.
    class ObserverList
    {
    public:
        ObserverList() = default;
        ObserverList(const ObserverList&) = delete;
        ObserverList& operator=(const ObserverList&) = delete;
        ~ObserverList();
        size_t size() const { return m_size; }
        Observer* operator[](size_t i) const { return m_capacity == 1 ? m_one : m_many[i]; }
        /// The array beyond the object, or null while the first observer is inline.
        const void* storage() const { return m_capacity == 1 ? nullptr : m_many; }
        bool contains(const Observer* observer) const;
        /// `observer` is not in the list (addObserver sees to that).
        void push_back(Observer* observer);
        /// Removes `observer`; true when it was there.
        bool erase(const Observer* observer);

    private:
        /// The empty slots before the first observer; the slot right before
        /// it holds their count (the array's own first slot, while there
        /// are none).
        size_t gap() const { return size_t(reinterpret_cast<uintptr_t>(m_many[-1])); }
        void setGap(size_t gap) { m_many[-1] = reinterpret_cast<Observer*>(uintptr_t(gap)); }
        /// A new array of `capacity` slots for observers, holding the
        /// observers there are.
        void reallocate(uint32_t capacity);

        union
        {
            Observer* m_one = nullptr; // while m_capacity is 1
            Observer** m_many;         // the first observer in the array
        };
        uint32_t m_size = 0;
        /// Slots for observers in the array, the empty front ones included.
        uint32_t m_capacity = 1;
    };

    // Members by size, so that no padding grows every property.
    qel::weakptr<StateMap> m_map;
    State m_state;
    ObserverList m_observers;
    /// Holds one reference to the translator once made. Set on any thread
    /// (first ask, by compare-exchange); cleared only by the owner thread.
    mutable std::atomic<Translator*> m_translator{nullptr};
    std::unique_ptr<Extras> m_extras;
    /// Link of the owner thread's list of dead properties.
    Property* m_nextDead = nullptr;
    /// The path's bytes follow the object in its allocation, NUL-terminated.
    /// The map's registry entry keys on these very bytes
    /// (StateMap::m_registry): set once, never changed or moved while the
    /// property lives.
    const uint32_t m_pathSize;
    mutable qel::SpinLock m_stateLock;

public:
    /// Dead properties on their way to the owner thread (IdleStateMap).
    using DeadList = qel::IntrusiveHandoff<Property, &Property::m_nextDead>;
    /// The property after `property` in a list taken from a DeadList.
    static Property* nextDead(const Property* property) { return property->m_nextDead; }
};
