#include "qelBase/Refcounted.h"

namespace qel {

WeakBlock* WeakBlock::addRef()
{
    count.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void WeakBlock::release()
{
    if (count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

bool WeakBlock::tryAddStrong()
{
    int32_t c = strong.load(std::memory_order_relaxed);
    while (c > 0) {
        if (strong.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return true;
    }
    return false;
}

refcounted::refcounted() : m_weak(new WeakBlock)
{
    m_weak->object.store(this, std::memory_order_relaxed);
    m_weak->addRef(); // the object's own hold on its block
}

refcounted::refcounted(const refcounted&) : refcounted() {}

refcounted::~refcounted()
{
    expireWeakReferences();
    m_weak->release();
}

void refcounted::expireWeakReferences()
{
    int32_t expected = 1;
    m_weak->alive.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    m_weak->object.store(nullptr, std::memory_order_release);
}

int32_t refcounted::addRef()
{
    const int32_t before = m_weak->strong.fetch_add(1, std::memory_order_relaxed);
    if (before == 0)
        m_weak->everShared.store(true, std::memory_order_relaxed);
    return before;
}

int32_t refcounted::incRef()
{
    return refcounted::addRef();
}

void refcounted::release()
{
    // acq_rel: every write made through other references happens-before the delete.
    if (m_weak->strong.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

int32_t refcounted::decRefNoDelete()
{
    return m_weak->strong.fetch_sub(1, std::memory_order_acq_rel);
}

int32_t refptrAddRef(const refcounted* object)
{
    return const_cast<refcounted*>(object)->addRef();
}

void refptrRelease(const refcounted* object)
{
    const_cast<refcounted*>(object)->release();
}

int32_t interfaceAddRef(Irefcounted* object)
{
    return object->addRef();
}

void interfaceRelease(Irefcounted* object)
{
    object->release();
}

} // namespace qel
