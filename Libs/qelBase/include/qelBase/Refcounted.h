#pragma once
// Intrusive reference counting shared by almost every long-lived object:
// properties, the state map, translators, controllers, devices, file readers
// and plug-in DSP objects.
//
// - qel::Irefcounted is the counting interface, always inherited virtually, so
//   an object with several counted interfaces still has exactly one count.
// - qel::refcounted implements it with an atomic count and a weak block.
// - qel::refptr<T> owns one strong reference; qel::weakptr<T> observes an
//   object through its WeakBlock and never keeps it alive.
//
// Counts may change on any thread, the audio thread included: every operation
// is one atomic read-modify-write; nothing locks or allocates except the weak
// block, once per object.
//
// The strong count lives in the weak block rather than in the object, so that
// weakptr::lock() can take a reference from any thread without touching an
// object that another thread is destroying: the block outlives the object
// while weak pointers hold it.

#include <atomic>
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
/// (one) plus every weak pointer; the last holder frees it.
struct WeakBlock
{
    std::atomic<int32_t> count{0};
    std::atomic<int32_t> alive{1};
    std::atomic<refcounted*> object{nullptr};
    /// The object's strong count.
    std::atomic<int32_t> strong{0};
    /// Set by the first strong reference: tells an object that was never
    /// shared (count 0, alive) from one whose count fell back to 0.
    std::atomic<bool> everShared{false};

    WeakBlock* addRef();
    void release();
    /// Adds a strong reference unless the count is 0 (the object is dying, or
    /// was never shared); true when it did.
    bool tryAddStrong();
};

class refcounted : public virtual Irefcounted
{
public:
    refcounted();
    // A copy is a new object: count 0 and a weak block of its own.
    refcounted(const refcounted&);
    refcounted& operator=(const refcounted&) { return *this; }
    ~refcounted() override;

    int32_t addRef() override;
    void release() override;
    int32_t incRef() override;
    int32_t decRefNoDelete() override;

    /// Current strong count (diagnostics and tests; stale as soon as read).
    int32_t refCount() const { return m_weak->strong.load(std::memory_order_relaxed); }
    WeakBlock* weakBlock() const { return m_weak; }

protected:
    /// Makes weak pointers see this object as dead before its destructor chain
    /// reaches ~refcounted; for classes that must unregister themselves by
    /// weak identity in their own destructor. Idempotent.
    void expireWeakReferences();

private:
    WeakBlock* m_weak;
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
    weakptr(const T* object) : m_block(object ? object->weakBlock() : nullptr)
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
        if (!m_block || !m_block->alive.load(std::memory_order_acquire))
            return nullptr;
        return cast(m_block->object.load(std::memory_order_acquire));
    }
    /// A strong reference to the object, or null when it is dead, dying or was
    /// never shared. Safe on any thread.
    refptr<T> lock() const
    {
        if (!m_block || !m_block->tryAddStrong())
            return refptr<T>();
        T* object = m_block->alive.load(std::memory_order_acquire)
                        ? cast(m_block->object.load(std::memory_order_acquire))
                        : nullptr;
        if (!object) {
            // Raced with a destructor that was already past its last release.
            m_block->strong.fetch_sub(1, std::memory_order_acq_rel);
            return refptr<T>();
        }
        return refptr<T>(object, false);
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
