#pragma once
// The registry of the state tree: maps every "/"-separated state path to its
// Property, creates properties on first use and routes every change through
// the property's filters and observers.
//
// One owner thread (the thread that builds it): the registry, the properties'
// lists and every observer and filter call are used from that thread only.
// StateMap takes no lock; IdleStateMap brings changes made on other threads
// over to the owner thread.

#include "StateMap/LoadProgress.h"
#include "StateMap/Property.h"
#include "StateMap/StateChannel.h"

#include "qelBase/PausePoint.h"

#include <memory>
#include <string>
#include <string_view>

class StateDeSerializer;
class TranslatorFactory;

/// Where tests may hold a thread inside StateMap (qelBase/PausePoint.h).
enum class StateMapPausePoint {
    /// The refresh that ends a load has begun sorting its snapshot on a
    /// thread of its own (refreshAll with a progress); object: the map.
    SortingAside,
};
QEL_PAUSE_HOOK_DECLARE(StateMapPausePoint);

class StateMap : public StateChannel
{
public:
    explicit StateMap(TranslatorFactory* factory, StateChannelPeer* peer = nullptr);
    ~StateMap() override;

    bool channelSetState(const char* path, const State& state) override;
    void channelModifyState(const char* path, const State& delta) override;
    void channelReadState(const char* path, State& out) override;
    void channelAssignState(const char* path, const State& state) override;

    /// Stores a complete State through the property's filters and observers.
    virtual void setPropertyState(Property* property, State state);
    /// Applies a modification State through the property's translator.
    virtual void modifyPropertyState(Property* property, State delta);
    virtual void publishPropertyState(Property* property, State state);
    /// Forgets the path's registry entry, unless a newer live property holds it.
    virtual void removeProperty(std::string_view path);
    /// Any thread, from Property::release with the property's count at 0:
    /// true when the map takes over destroying it. StateMap takes nothing;
    /// the caller then destroys the property itself.
    virtual bool takeDeadProperty(Property* property);
    virtual void postReport(const char* path, const State& state);
    virtual void postSet(const char* path, const State& state);
    virtual void postModify(const char* path, const State& delta);
    virtual void removePropertyNow(std::string_view path);
    /// The property for `path`, set to `initial` unless it already holds a
    /// State of the initial's type (or a loaded state file holds the path).
    virtual qel::refptr<Property> createProperty(const std::string& path, const State& initial,
                                                 bool overwrite);
    /// Answers from the state file being loaded; false when none is.
    virtual bool restoreState(const std::string& path);
    /// Writes "StateMapStatistics.txt" into the application folder.
    virtual void writeStatistics();

    /// The property for `path`, created on first use. Owner thread only. The
    /// reference is taken while the registry still holds the property: another
    /// thread may drop what was the last reference at any time, and what this
    /// returns keeps the property alive through that.
    qel::refptr<Property> getProperty(const char* path);
    qel::refptr<Property> property(const std::string& path) { return getProperty(path.c_str()); }
    /// For literal paths: no std::string is built for the question.
    qel::refptr<Property> property(const char* path) { return getProperty(path); }
    bool hasProperty(const char* path) const;
    /// Makes room in the registry for `count` more properties, for a caller
    /// that knows how many are coming (a loader, from its file): the registry
    /// is then sized once, not doubled again and again while they come.
    void reserveProperties(size_t count);
    /// Tells every observer of every live property once, in path order, and
    /// drops entries of dead properties. With `progress` (the end of a load),
    /// the walk over the registry, the sort (on a thread of its own, which
    /// reads nothing but the held properties' paths) and the telling all let
    /// it hear steps, in which the window's events may run, and it is the
    /// map's loadProgress() meanwhile; once it is stopped, the rest stays
    /// untold.
    void refreshAll(LoadProgress* progress = nullptr);
    /// The handler of the load step under way (a restore, or the refresh that
    /// ends a load), or null.
    LoadProgress* loadProgress() const { return m_loadProgress; }
    /// For long work inside one piece of a load step (LoadProgress.h): the
    /// step's handler hears a step of its own, in which the window's events
    /// may run. False when the load is to stop: the caller leaves the rest of
    /// its work undone. True, doing nothing, while no load step runs.
    bool loadStep();
    /// loadStep for work that counts its pieces: `done` of `total` are done
    /// (LoadProgress::progressWithin).
    bool loadStep(int64_t done, int64_t total);
    /// Makes a handler the map's loadProgress() for its own life, unless it
    /// is null or the map has one already (the outer step's stays).
    class LoadProgressScope
    {
    public:
        LoadProgressScope(StateMap* map, LoadProgress* progress);
        ~LoadProgressScope();
        LoadProgressScope(const LoadProgressScope&) = delete;
        LoadProgressScope& operator=(const LoadProgressScope&) = delete;

    private:
        StateMap* m_map = nullptr;
    };
    State defaultState(int type) const;
    void setDeserializer(StateDeSerializer* deserializer);
    StateDeSerializer* deserializer() const { return m_deserializer.get(); }
    bool hasDeserializer() const { return m_deserializer.get() != nullptr; }
    TranslatorFactory* factory() const { return m_factory.get(); }
    /// Only ~Property, the property already dead to weak pointers: asks for
    /// its entry's removal (removeProperty), and when that waits, lets the
    /// entry keep a copy of `path`, the property's own bytes, which go with it.
    void releaseEntry(std::string_view path);
    /// For walks that let go of many properties in turn: asks the cache for
    /// the registry slot of `path` that the property's end erases. Owner
    /// thread.
    void prefetchEntry(std::string_view path) const;

private:
    // A flat hash table by path (PathTable), whose entries key on each
    // property's own path: a wide session holds millions of paths sharing
    // long prefixes, which an ordered tree compares again at every level of
    // every look-up, and a node table reaches through a chain of cache
    // misses. The order refreshAll tells in comes from one sort there.
    struct Registry;
    std::unique_ptr<Registry> m_registry;
    /// The path bytes of the property releaseEntry is for, until an entry
    /// keyed on them is erased.
    const char* m_leavingKey = nullptr;
    qel::refptr<TranslatorFactory> m_factory;
    qel::refptr<StateDeSerializer> m_deserializer;
    LoadProgress* m_loadProgress = nullptr;
    /// A refresh walks the registry in slices: no entry is erased but by it.
    bool m_walkingRegistry = false;
};
