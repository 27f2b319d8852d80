#include "StateMap/IdleStateMap.h"

#include <QThread>

IdleStateMap::IdleStateMap(TranslatorFactory* factory, StateChannelPeer* peer)
    : StateMap(factory, peer), m_records(RecordSlots), m_ownerThread(QThread::currentThreadId())
{
}

IdleStateMap::~IdleStateMap()
{
    // A thread hands a property over only while it holds a reference to this
    // map, so none arrives now; their registry entries go with the map.
    destroyDeadProperties();
}

bool IdleStateMap::isOwnerThread() const
{
    return QThread::currentThreadId() == m_ownerThread;
}

bool IdleStateMap::tryRecord(RecordKind kind, Property* property, State state) noexcept
{
    if (m_records.tryPush(kind, property, std::move(state)))
        return true;
    // A refused push leaves `state` as it was; its buffer must not be freed
    // here, on a thread that may be the audio thread.
    state._data.releaseTo(m_refusedBytes);
    m_dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

bool IdleStateMap::takeDeadProperty(Property* property)
{
    if (isOwnerThread())
        return false;
    m_deadProperties.push(property);
    return true;
}

void IdleStateMap::destroyDeadProperties()
{
    Property* dead = m_deadProperties.takeAll();
    while (dead) {
        Property* next = Property::nextDead(dead);
        delete dead;
        dead = next;
    }
}

void IdleStateMap::setPropertyState(Property* property, State state)
{
    if (isOwnerThread())
        StateMap::setPropertyState(property, std::move(state));
    else
        tryRecord(Set, property, std::move(state));
}

void IdleStateMap::modifyPropertyState(Property* property, State delta)
{
    if (isOwnerThread())
        StateMap::modifyPropertyState(property, std::move(delta));
    else
        tryRecord(Modify, property, std::move(delta));
}

void IdleStateMap::publishPropertyState(Property* property, State state)
{
    if (isOwnerThread())
        StateMap::publishPropertyState(property, std::move(state));
    else
        tryRecord(Publish, property, std::move(state));
}

void IdleStateMap::removeProperty(std::string_view path)
{
    if (isOwnerThread()) {
        removePropertyNow(path);
        return;
    }
    queueRemoval(path);
}

void IdleStateMap::removePropertyLater(std::string path)
{
    removeProperty(path);
}

void IdleStateMap::queueRemoval(std::string_view path)
{
    // A virtual call, so the erase of the map's own class runs.
    // A copy of its own (not const), so that the closure moves without throwing.
    m_boundCalls.post([this, path = std::string(path)] { removePropertyNow(path); });
}

void IdleStateMap::processIdle()
{
    if (!isOwnerThread()) {
        qWarning("IdleStateMap::processIdle called off the owner thread; ignored");
        return;
    }
    // Dead properties first: the removals and records that follow then find
    // their entries gone, as they would had the property died here.
    destroyDeadProperties();
    m_boundCalls.runAll();
    drainRecords();
    m_refusedBytes.freeAll();

    const uint64_t dropped = droppedChanges();
    if (dropped > 0 && !m_dropWarned) {
        m_dropWarned = true;
        qWarning("IdleStateMap: the change ring was full; %llu change(s) from other threads "
                 "were dropped",
                 static_cast<unsigned long long>(dropped));
    }
}

void IdleStateMap::drainRecords()
{
    // Each record leaves the ring before it is applied, so a change made while
    // applying (on any thread, or a nested processIdle) finds a consistent ring.
    while (std::optional<Record> record = m_records.tryPop()) {
        // A property that died (or is dying) since the change was recorded is skipped.
        qel::refptr<Property> property = record->property.lock();
        if (!property)
            continue;
        // StateMap's own operations: a metered map counts only owner-thread
        // calls, not changes that arrived from other threads.
        switch (record->kind) {
        case Publish:
            StateMap::publishPropertyState(property.get(), std::move(record->state));
            break;
        case Set:
            StateMap::setPropertyState(property.get(), std::move(record->state));
            break;
        case Modify:
            StateMap::modifyPropertyState(property.get(), std::move(record->state));
            break;
        }
    }
}
