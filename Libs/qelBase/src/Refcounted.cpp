#include "qelBase/Refcounted.h"

#include "qelBase/RefcountedPausePoints.h"

#include <new>

QEL_PAUSE_HOOK_DEFINE(RefcountedPausePoint);

namespace qel {

static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(WeakBlock),
              "the flags live in the low bits of the block's address");

namespace {
using Pause = PauseHook<RefcountedPausePoint>;

void freeBlock(WeakBlock* block)
{
    block->~WeakBlock();
    // Unsized: an embedded block is the start of a larger allocation.
    ::operator delete(static_cast<void*>(block));
}
} // namespace

WeakBlock* WeakBlock::addRef()
{
    holders.fetch_add(1, std::memory_order_relaxed);
    return this;
}

void WeakBlock::release()
{
    if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        freeBlock(this);
}

bool WeakBlock::tryAddStrong()
{
    int32_t c = strong.load(std::memory_order_relaxed);
    while (c > 0) {
        Pause::pass(RefcountedPausePoint::StrongCountRead, this);
        if (strong.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return true;
    }
    return false;
}

refcounted::refcounted()
{
    WeakBlock* block = new (::operator new(sizeof(WeakBlock))) WeakBlock;
    block->object.store(this, std::memory_order_relaxed);
    // Published to other threads with the object itself.
    m_word.store(reinterpret_cast<uintptr_t>(block) | HasBlock, std::memory_order_relaxed);
}

refcounted::refcounted(const refcounted&) : refcounted() {}

refcounted::refcounted(WeakBlockBefore where)
{
    WeakBlock* block = new (static_cast<WeakBlock*>(where.object) - 1) WeakBlock;
    block->object.store(this, std::memory_order_relaxed);
    // Published to other threads with the object itself.
    m_word.store(reinterpret_cast<uintptr_t>(block) | HasBlock | Embedded, std::memory_order_relaxed);
}

refcounted::~refcounted()
{
    const uintptr_t w = m_word.load(std::memory_order_acquire);
    if (!(w & HasBlock))
        return;
    WeakBlock* block = blockOf(w);
    block->object.store(nullptr, std::memory_order_release);
    // An embedded block is given up by the class's operator delete, after
    // the rest of the destructor chain has run on the memory it frees.
    if (!(w & Embedded))
        block->release();
}

void refcounted::expireWeakReferences()
{
    // Expired also reaches a block made later, by a weak reference taken in
    // the rest of the destructor chain.
    const uintptr_t w = m_word.fetch_or(Expired, std::memory_order_acq_rel);
    if (w & HasBlock)
        blockOf(w)->object.store(nullptr, std::memory_order_release);
}

WeakBlock* refcounted::installWeakBlock() const
{
    WeakBlock* block = new (::operator new(sizeof(WeakBlock))) WeakBlock;
    uintptr_t w = m_word.load(std::memory_order_acquire);
    while (!(w & HasBlock)) {
        // Not yet visible to anyone: relaxed; the install below publishes it.
        block->strong.store(countOf(w), std::memory_order_relaxed);
        block->object.store((w & Expired) ? nullptr : const_cast<refcounted*>(this), std::memory_order_relaxed);
        Pause::pass(RefcountedPausePoint::WeakBlockBuilt, this);
        const uintptr_t installed = reinterpret_cast<uintptr_t>(block) | HasBlock | (w & (EverShared | Expired));
        // Success releases the block's fields to every reader of the word;
        // failure acquires a block another thread installed.
        if (m_word.compare_exchange_weak(w, installed, std::memory_order_acq_rel, std::memory_order_acquire))
            return block;
    }
    freeBlock(block);
    return blockOf(w);
}

int32_t refcounted::addRef()
{
    uintptr_t w = m_word.load(std::memory_order_acquire);
    while (!(w & HasBlock)) {
        // Acquire on failure: the word may now name a block to be read.
        if (m_word.compare_exchange_weak(w, (w + One) | EverShared, std::memory_order_acquire,
                                         std::memory_order_acquire))
            return countOf(w);
    }
    const int32_t before = blockOf(w)->strong.fetch_add(1, std::memory_order_relaxed);
    if (before == 0 && !(w & EverShared))
        m_word.fetch_or(EverShared, std::memory_order_relaxed);
    return before;
}

int32_t refcounted::incRef()
{
    return refcounted::addRef();
}

int32_t refcounted::decrement()
{
    // acq_rel: every write made through other references happens-before the delete.
    uintptr_t w = m_word.load(std::memory_order_acquire);
    while (!(w & HasBlock)) {
        if (m_word.compare_exchange_weak(w, w - One, std::memory_order_acq_rel, std::memory_order_acquire))
            return countOf(w);
    }
    return blockOf(w)->strong.fetch_sub(1, std::memory_order_acq_rel);
}

void refcounted::release()
{
    if (decrement() == 1)
        delete this;
}

int32_t refcounted::decRefNoDelete()
{
    return decrement();
}

void* refcounted::allocateWithWeakBlock(size_t objectBytes)
{
    return static_cast<WeakBlock*>(::operator new(sizeof(WeakBlock) + objectBytes)) + 1;
}

void refcounted::freeWithWeakBlock(void* object)
{
    ::operator delete(static_cast<void*>(static_cast<WeakBlock*>(object) - 1));
}

void refcounted::releaseWeakBlockOfDestroyed(void* object)
{
    (static_cast<WeakBlock*>(object) - 1)->release();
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
