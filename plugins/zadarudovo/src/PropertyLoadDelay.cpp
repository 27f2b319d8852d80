/*
 * Diverts a Store that arrives while the property's map has a deserializer into a deep copy of its
 * own, which take hands out once.
 */
#include "PropertyLoadDelay.h"

#include "StateMap/StateMap.h"

#include <utility>

PropertyLoadDelay::PropertyLoadDelay() = default;

PropertyLoadDelay::~PropertyLoadDelay() = default;

bool PropertyLoadDelay::filter(int kind, const State& state)
{
    // Without a property or a map the filter lets the change pass.
    Property* held = property();
    StateMap* map = held ? held->map() : nullptr;
    if (kind != Store || !map || !map->hasDeserializer())
        return true;
    // The restore may reuse the buffer it handed over.
    m_kept = state.deepCopy();
    m_pending = true;
    return false;
}

State PropertyLoadDelay::take()
{
    m_pending = false;
    return std::exchange(m_kept, State());
}
