/*
 * An engine instance that handles two data messages itself: a wish is stored, and play hands it to
 * the owner. Other ids and lengths go to the base.
 */
#include "K7Instance/K7VexaInstance.h"

#include <cstring>

K7VexaInstance::Owner::~Owner() = default;

K7VexaInstance::K7VexaInstance(qvStreamInfo* streamInfo, qel::INode* parent, const K7Clock* clock)
    : K7Instance(parent, streamInfo, nullptr, clock)
{
}

bool K7VexaInstance::setData(int id, const void* data, int length)
{
    if (data && uint32_t(id) == qvFourCC("wish") && length == int(sizeof(float))) {
        float wish = 0.0f;
        std::memcpy(&wish, data, sizeof wish);
        m_wish.store(wish, std::memory_order_relaxed);
        return true;
    }
    if (data && uint32_t(id) == qvFourCC("play") && length == 1) {
        const bool play = *static_cast<const uint8_t*>(data) != 0;
        // Taking and clearing in one step keeps a wish for a single play; without an owner it is
        // dropped.
        const float wish = m_wish.exchange(0.0f, std::memory_order_relaxed);
        if (m_owner)
            m_owner->setTransport(play, wish);
        return true;
    }
    return K7Instance::setData(id, data, length);
}
