#pragma once
// Intrusive reference counting shared by almost every long-lived object:
// properties, the state map, translators, controllers, devices, file readers
// and plug-in DSP objects.
//
// - qel::Irefcounted is the counting interface, always inherited virtually, so
//   an object with several counted interfaces still has exactly one count.
// - qel::refcounted implements it with one atomic word in the object.
// - qel::refptr<T> owns one strong reference; qel::weakptr<T> observes an
//   object through its WeakBlock and never keeps it alive.
//
// Counts may change on any thread, the audio thread included: every operation
// is one atomic read-modify-write (a compare-and-swap loop while the count is
// in the object); nothing locks. Nothing allocates except the weak block,
// once per object: in the constructor, or, for classes that ask for it, when
// the first weak reference is made.
//
// Where the strong count lives. weakptr::lock() must take a reference from
// any thread without touching an object another thread may be destroying,
// so an object's strong count lives in its weak block, which outlives the
// object while weak pointers hold it. By default the block is made in the
// constructor, so that a weak reference made later, on any thread (the audio
// thread included), neither allocates nor waits. A class made in great
// numbers and rarely weakly referenced, whose first weak reference is never
// made on a real-time thread, constructs with WeakBlockOnDemand: its count
// then stays in the object's word, costing no allocation and no second cache
// line, until a first weak reference moves it into a block made then, where
// it stays.
//
// The word (m_word) is either
//   count << CountShift | flags            (no block; HasBlock clear), or
//   address of the WeakBlock | flags        (HasBlock set),
// with the flags EverShared (a strong reference was ever taken), Expired
// (expireWeakReferences ran) and Embedded (the block sits in the object's own
// allocation, see below). The move of the count is one compare-and-swap of
// the word, from a count to the block's address with the block's strong count
// set to that count: a concurrent addRef or release that read the old word
// fails its own compare-and-swap and retries on the block. Two threads that
// make the first weak reference at once both build a block; one installs it,
// the other frees its own and uses the installed one.
//
// Memory orders:
// - The word is read with acquire and a block is installed with a release
//   compare-and-swap, so whoever finds the block's address sees it built.
// - addRef is relaxed on the count itself (taking a reference orders
//   nothing); release and decRefNoDelete are acq_rel, so every write made
//   through other references happens-before the delete.
// - tryAddStrong increments only a count above 0 (acq_rel on success, like a
//   release), so lock() never revives an object whose count reached 0.
// - The block's holder count: addRef relaxed, release acq_rel, so the last
//   holder frees it after every other holder is done with it.
// - WeakBlock::object is set once and cleared (release) when the object
//   expires; weak pointers read it with acquire.
//
// Embedded blocks (for classes that are always weakly referenced): a class
// that makes every heap instance through a factory
// of its own (Property::create) can place the block in the same allocation,
// right before the object (allocateWithWeakBlock), pass it to the
// constructor (WeakBlockBefore), and free through
// releaseWeakBlockOfDestroyed in its operator delete. The object's hold on
// the block is then given up only after the whole destructor chain, and the
// allocation (object bytes included) is freed by the block's last holder, so
// lock() can still read the block while a weak pointer holds it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace qel {

class Irefcounted
{
public:
    virtual ~Irefcounted() = default;
    /// Adds one reference; returns the count before the increment.
    virtual int32_t addRef() = 0;
    /// Drops one reference; destroys the object when the count reaches 0.
    virtual void release() = 0;
    /// Same as addRef.
    virtual int32_t incRef() = 0;
    /// Drops one reference without ever destroying; returns the count before.
    virtual int32_t decRefNoDelete() = 0;
};

class refcounted;

/// Shared between an object and its weak pointers. Holders: the object itself
/// (one) plus every weak pointer; the last holder frees it. Allocated with
/// ::operator new, alone or at the start of its object's allocation.
struct alignas(16) WeakBlock
{
    /// The object's strong count, from the moment the block was installed.
    std::atomic<int32_t> strong{0};
    std::atomic<int32_t> holders{1};
    /// The object while it lives; null once it expired.
    std::atomic<refcounted*> object{nullptr};

    WeakBlock* addRef();
    void release();
    /// Adds a strong reference unless the count is 0 (the object is dying, or
    /// was never shared); true when it did.
    bool tryAddStrong();
    bool alive() const { return object.load(std::memory_order_acquire) != nullptr; }
    /// The object with one strong reference added for the caller, or null
    /// when it is dying or gone: what every weak lock does.
    refcounted* lockObject()
    {
        if (!tryAddStrong())
            return nullptr;
        refcounted* live = object.load(std::memory_order_acquire);
        if (!live) // raced with a destructor already past its last release
            strong.fetch_sub(1, std::memory_order_acq_rel);
        return live;
    }
};
static_assert(sizeof(WeakBlock) == 16, "the block is one allocation of the smallest size class");

class refcounted : public virtual Irefcounted
{
public:
    /// With its weak block (see the note above).
    refcounted();
    // A copy is a new object: count 0 and a weak block of its own.
    refcounted(const refcounted&);
    refcounted& operator=(const refcounted&) { return *this; }
    ~refcounted() override;

    int32_t addRef() final;
    void release() override;
    int32_t incRef() final;
    int32_t decRefNoDelete() final;

    /// Current strong count (diagnostics and tests; stale as soon as read).
    int32_t refCount() const
    {
        const uintptr_t w = m_word.load(std::memory_order_acquire);
        return (w & HasBlock) ? blockOf(w)->strong.load(std::memory_order_relaxed) : countOf(w);
    }
    /// True once a strong reference was taken (tells a never shared object
    /// from one whose count fell back to 0).
    bool everShared() const { return (m_word.load(std::memory_order_relaxed) & EverShared) != 0; }
    /// The weak block if one was made, else null; never makes one. For
    /// prefetching what counting touches.
    WeakBlock* weakBlock() const
    {
        const uintptr_t w = m_word.load(std::memory_order_acquire);
        return (w & HasBlock) ? blockOf(w) : nullptr;
    }
    /// The weak block, made now if there is none yet. Any thread that may
    /// touch the object (it holds a reference, or owns its lifetime).
    WeakBlock* weakBlockForReference() const
    {
        const uintptr_t w = m_word.load(std::memory_order_acquire);
        return (w & HasBlock) ? blockOf(w) : installWeakBlock();
    }

    /// Room for an object of `objectBytes` with its weak block in front, in
    /// one allocation; returns where the object goes.
    static void* allocateWithWeakBlock(size_t objectBytes);
    /// Frees such room when the object's constructor threw.
    static void freeWithWeakBlock(void* object);
    /// From the class's operator delete: gives up the destroyed object's hold
    /// on the block in front of it; the block's last holder frees the room.
    static void releaseWeakBlockOfDestroyed(void* object);

protected:
    /// The weak block is made with the first weak reference, which is never
    /// made on a real-time thread (see the note above).
    struct WeakBlockOnDemand
    {
    };
    explicit refcounted(WeakBlockOnDemand) {}

    /// The most derived object's address, in room made by
    /// allocateWithWeakBlock.
    struct WeakBlockBefore
    {
        void* object;
    };
    /// Builds the weak block in front of `where.object` (see the note above).
    explicit refcounted(WeakBlockBefore where);

    /// Makes weak pointers see this object as dead before its destructor chain
    /// reaches ~refcounted; for classes that must unregister themselves by
    /// weak identity in their own destructor. Idempotent.
    void expireWeakReferences();

private:
    enum : uintptr_t {
        HasBlock = 1,
        EverShared = 2,
        Expired = 4,
        Embedded = 8,
        FlagBits = 15,
        CountShift = 4,
        One = uintptr_t(1) << CountShift,
    };
    static int32_t countOf(uintptr_t w) { return int32_t(intptr_t(w) >> CountShift); }
    static WeakBlock* blockOf(uintptr_t w) { return reinterpret_cast<WeakBlock*>(w & ~uintptr_t(FlagBits)); }
    WeakBlock* installWeakBlock() const;
    /// release and decRefNoDelete: drops one; returns the count before.
    int32_t decrement();

    /// The count or the block, with the flags (see the note above).
    mutable std::atomic<uintptr_t> m_word{0};
};

// Out-of-line counting used by every refptr instance.
int32_t refptrAddRef(const refcounted* object);
void refptrRelease(const refcounted* object);
int32_t interfaceAddRef(Irefcounted* object);
void interfaceRelease(Irefcounted* object);

namespace detail {
// True when a refcounted* can be static_cast down to T* (refcounted is a
// non-virtual base); otherwise weak pointers fall back to dynamic_cast.
template <class T, class = void>
struct DowncastableFromRefcounted : std::false_type {};
template <class T>
struct DowncastableFromRefcounted<T, std::void_t<decltype(static_cast<T*>(std::declval<refcounted*>()))>>
    : std::true_type {};

template <class T>
inline void addRef(T* p)
{
    if constexpr (std::is_base_of_v<refcounted, T>)
        refptrAddRef(static_cast<const refcounted*>(p));
    else
        interfaceAddRef(const_cast<Irefcounted*>(static_cast<const Irefcounted*>(p)));
}
template <class T>
inline void release(T* p)
{
    if constexpr (std::is_base_of_v<refcounted, T>)
        refptrRelease(static_cast<const refcounted*>(p));
    else
        interfaceRelease(const_cast<Irefcounted*>(static_cast<const Irefcounted*>(p)));
}
} // namespace detail

/// Owns one strong reference to a T (null allowed). T derives from
/// qel::refcounted, or is an interface deriving virtually from Irefcounted.
template <class T>
class refptr
{
public:
    refptr() noexcept = default;
    refptr(std::nullptr_t) noexcept {}
    /// With addReference false the refptr adopts a reference the caller holds.
    refptr(T* p, bool addReference = true) : m_p(p)
    {
        if (m_p && addReference)
            detail::addRef(m_p);
    }
    refptr(const refptr& other) : m_p(other.m_p)
    {
        if (m_p)
            detail::addRef(m_p);
    }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    refptr(const refptr<U>& other) : refptr(other.get())
    {
    }
    refptr(refptr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~refptr()
    {
        if (m_p)
            detail::release(m_p);
    }

    /// Adds the new reference first, so self-assignment keeps the count.
    refptr& operator=(const refptr& other)
    {
        T* p = other.m_p;
        if (p)
            detail::addRef(p);
        T* old = std::exchange(m_p, p);
        if (old)
            detail::release(old);
        return *this;
    }
    refptr& operator=(refptr&& other) noexcept
    {
        if (this != &other) {
            T* old = std::exchange(m_p, std::exchange(other.m_p, nullptr));
            if (old)
                detail::release(old);
        }
        return *this;
    }
    refptr& operator=(T* p) { return *this = refptr(p); }

    void swap(refptr& other) noexcept { std::swap(m_p, other.m_p); }
    void reset() { *this = refptr(); }
    /// Gives up ownership without releasing; the caller now holds the reference.
    T* detach() noexcept { return std::exchange(m_p, nullptr); }

    T* get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    bool operator!() const noexcept { return m_p == nullptr; }

private:
    T* m_p = nullptr;
};

template <class T, class U>
inline bool operator==(const refptr<T>& a, const refptr<U>& b) { return a.get() == b.get(); }
template <class T, class U>
inline bool operator!=(const refptr<T>& a, const refptr<U>& b) { return a.get() != b.get(); }
template <class T>
inline bool operator==(const refptr<T>& a, const T* b) { return a.get() == b; }
template <class T>
inline bool operator==(const refptr<T>& a, std::nullptr_t) { return !a; }
template <class T>
inline bool operator!=(const refptr<T>& a, std::nullptr_t) { return !!a; }
template <class T>
inline bool operator!=(const refptr<T>& a, const T* b) { return a.get() != b; }
template <class T>
inline bool operator==(const T* a, const refptr<T>& b) { return a == b.get(); }
template <class T>
inline bool operator!=(const T* a, const refptr<T>& b) { return a != b.get(); }

/// A weak reference: holds the object's WeakBlock, never the object.
template <class T>
class weakptr
{
public:
    weakptr() noexcept = default;
    weakptr(const T* object) : m_block(object ? object->weakBlockForReference() : nullptr)
    {
        if (m_block)
            m_block->addRef();
    }
    weakptr(WeakBlock* block, bool addReference) : m_block(block)
    {
        if (m_block && addReference)
            m_block->addRef();
    }
    weakptr(const weakptr& other) : weakptr(other.m_block, true) {}
    weakptr(weakptr&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
    ~weakptr()
    {
        if (m_block)
            m_block->release();
    }
    weakptr& operator=(const weakptr& other)
    {
        weakptr(other).swap(*this);
        return *this;
    }
    weakptr& operator=(weakptr&& other) noexcept
    {
        weakptr(std::move(other)).swap(*this);
        return *this;
    }
    void swap(weakptr& other) noexcept { std::swap(m_block, other.m_block); }

    /// The object while it is alive, else null. Takes no strong reference: only
    /// for the thread that owns the object's lifetime; anywhere else use lock().
    T* get() const
    {
        if (!m_block)
            return nullptr;
        return cast(m_block->object.load(std::memory_order_acquire));
    }
    /// A strong reference to the object, or null when it is dead, dying or was
    /// never shared. Safe on any thread.
    refptr<T> lock() const
    {
        refcounted* live = m_block ? m_block->lockObject() : nullptr;
        return live ? refptr<T>(cast(live), false) : refptr<T>();
    }
    bool expired() const { return get() == nullptr; }
    WeakBlock* block() const noexcept { return m_block; }
    /// True when both refer to the same object (alive or not).
    bool sameObject(const weakptr& other) const { return m_block == other.m_block; }

private:
    static T* cast(refcounted* object)
    {
        if (!object)
            return nullptr;
        if constexpr (detail::DowncastableFromRefcounted<T>::value)
            return static_cast<T*>(object);
        else
            return dynamic_cast<T*>(static_cast<Irefcounted*>(object));
    }

    WeakBlock* m_block = nullptr;
};

} // namespace qel
