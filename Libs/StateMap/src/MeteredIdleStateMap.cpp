/*
 * Adds counting of set, modify and publish calls to the idle map, for calls made on the owner
 * thread only. Calls from other threads take IdleStateMap's path into its ring and are applied
 * later by processIdle.
 */
#include "StateMap/MeteredIdleStateMap.h"

MeteredIdleStateMap::MeteredIdleStateMap(TranslatorFactory* factory, StateChannelPeer* peer)
    : IdleStateMap(factory, peer), m_meter(new PropertyPipeMeter(nullptr))
{
}

MeteredIdleStateMap::~MeteredIdleStateMap() = default;

void MeteredIdleStateMap::setPropertyState(Property* property, State state)
{
    if (isOwnerThread()) {
        // Counted before the move on the next line, which may leave the state without its content.
        m_meter->countSet(property->path().c_str(), state);
        // Goes straight to StateMap, since the thread check IdleStateMap would make has been made
        // here.
        StateMap::setPropertyState(property, std::move(state));
    } else {
        IdleStateMap::setPropertyState(property, std::move(state));
    }
}

void MeteredIdleStateMap::modifyPropertyState(Property* property, State delta)
{
    if (isOwnerThread()) {
        m_meter->countModify(property->path().c_str(), delta);
        StateMap::modifyPropertyState(property, std::move(delta));
    } else {
        IdleStateMap::modifyPropertyState(property, std::move(delta));
    }
}

void MeteredIdleStateMap::publishPropertyState(Property* property, State state)
{
    if (isOwnerThread()) {
        m_meter->countPublish(property->path().c_str(), state);
        StateMap::publishPropertyState(property, std::move(state));
    } else {
        IdleStateMap::publishPropertyState(property, std::move(state));
    }
}

qel::refptr<IdleStateMap> createIdleStateMap(TranslatorFactory* factory, bool metered)
{
    if (metered)
        return qel::refptr<IdleStateMap>(new MeteredIdleStateMap(factory));
    return qel::refptr<IdleStateMap>(new IdleStateMap(factory));
}

qel::refptr<IdleStateMap> createIdleStateMap(TranslatorFactory* factory,
                                             const QStringList& arguments)
{
    // The argument must be exactly "-m"; "-M" or "-mx" gives the plain map.
    return createIdleStateMap(factory, arguments.contains(QStringLiteral("-m")));
}
