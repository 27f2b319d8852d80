#pragma once
// The state map of the running program: any thread may call its change
// operations, but the state tree changes only on the owner thread (the thread
// that constructed it).
//
// On the owner thread every operation goes straight to StateMap. On any other
// thread (audio device, MIDI input, task threads) a change is recorded into a
// preallocated ring of 1024 fixed-size records, without locking, waiting,
// allocating or throwing, and applied at the owner's next processIdle in the
// order the records took their slots. A registry removal requested off the
// owner thread is queued as a closure and runs at the next processIdle,
// before the records.
//
// A record holds the property weakly: a property that dies before its record
// is applied is skipped. A full ring drops the change; the producer learns it
// from tryRecord's result, the drop is counted and the owner warns once.
//
// Nothing that another thread hands over is freed on that thread, which may
// be the audio thread:
// - a property whose last reference drops off the owner thread is taken over
//   (takeDeadProperty) through a lock-free list and destroyed at the next
//   processIdle, first thing, which also forgets its registry entry;
// - the State of a change the full ring refuses has its buffer freed at the
//   next processIdle too.
// A thread that hands over holds a counted reference to the map meanwhile, so
// the owner may let go of the map at any time: the map then dies with the
// last reference, on whichever thread drops it, and destroys what it holds.

#include "StateMap/StateMap.h"

#include "qelBase/BoundedMpscQueue.h"
#include "qelBase/ClosureQueue.h"

#include <QtCore/qnamespace.h>

#include <atomic>
#include <cstdint>
#include <string>

class IdleStateMap : public StateMap
{
public:
    /// The change a record carries; the numbers are the record kinds.
    enum RecordKind : int32_t { Publish = 0, Set = 1, Modify = 2 };

    /// Records pending at most between two processIdle calls. At the 40 ms
    /// idle tick this allows about 25,600 changes per second from all other
    /// threads together.
    static constexpr size_t RecordSlots = 1024;

    explicit IdleStateMap(TranslatorFactory* factory, StateChannelPeer* peer = nullptr);
    /// Pending records and queued removals are dropped without being applied;
    /// properties that died on other threads are destroyed.
    ~IdleStateMap() override;

    void setPropertyState(Property* property, State state) override;
    void modifyPropertyState(Property* property, State delta) override;
    void publishPropertyState(Property* property, State state) override;
    void removeProperty(std::string_view path) override;
    /// Off the owner thread: takes the dead property for the next processIdle
    /// (lock-free, no allocation) and answers true. On the owner thread:
    /// false, the caller destroys it at once.
    bool takeDeadProperty(Property* property) override;

    /// Owner thread only: destroys the properties that died on other threads,
    /// runs the queued removals, then applies the records, including those
    /// recorded while it runs, and frees the refused States.
    virtual void processIdle();
    /// As removeProperty: at once on the owner thread, else at the next
    /// processIdle.
    virtual void removePropertyLater(std::string path);

    /// Any thread: records a change for the next processIdle, whatever thread
    /// calls. Never locks, allocates, frees or throws; false when the ring is
    /// full (the change is dropped and counted, and the State's buffer, when
    /// this held its last reference, is freed at the next processIdle).
    bool tryRecord(RecordKind kind, Property* property, State state) noexcept;

    bool isOwnerThread() const;
    Qt::HANDLE ownerThread() const { return m_ownerThread; }
    /// Changes dropped so far because the ring was full.
    uint64_t droppedChanges() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    struct Record
    {
        Record(RecordKind k, Property* p, State&& s) noexcept
            : kind(k), state(std::move(s)), property(p) {}
        RecordKind kind;
        State state;
        qel::weakptr<Property> property;
    };

    void queueRemoval(std::string_view path);
    void drainRecords();
    void destroyDeadProperties();

    qel::BoundedMpscQueue<Record> m_records;
    const Qt::HANDLE m_ownerThread;
    /// Removals from other threads; producers hold its producer mutex.
    ClosureQueue m_boundCalls;
    /// Properties whose last reference dropped on another thread.
    Property::DeadList m_deadProperties;
    /// Buffers of refused changes whose last reference was the record's.
    SharedBytes::DeferredFrees m_refusedBytes;
    std::atomic<uint64_t> m_dropped{0};
    bool m_dropWarned = false;
};
