// The allocation counter: replaced allocator entry points in plain builds, a
// sanitizer allocation hook in sanitizer builds (see the header).
#include "TestSupport/AllocationCounter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_COUNT_BY_SANITIZER_HOOK 1
#elif defined(__SANITIZE_THREAD__)
#define VARNEL_COUNT_BY_SANITIZER_HOOK 1
#define VARNEL_WRAP_ALIGNED_ALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define VARNEL_COUNT_BY_SANITIZER_HOOK 1
#elif __has_feature(thread_sanitizer)
#define VARNEL_COUNT_BY_SANITIZER_HOOK 1
#define VARNEL_WRAP_ALIGNED_ALLOC 1
#endif
#endif

#ifdef VARNEL_WRAP_ALIGNED_ALLOC
#include <dlfcn.h>
#endif

namespace {

// Initial-exec TLS of the executable: reading it never calls into the
// dynamic loader, which could allocate and come back here.
__attribute__((tls_model("initial-exec"))) thread_local int t_scopes = 0;
__attribute__((tls_model("initial-exec"))) thread_local long t_allocations = 0;
__attribute__((tls_model("initial-exec"))) thread_local long t_frees = 0;
__attribute__((tls_model("initial-exec"))) thread_local unsigned long t_bytes = 0;
// The count of bytes at which a block is refused; 0 for none.
__attribute__((tls_model("initial-exec"))) thread_local unsigned long t_ceiling = 0;
__attribute__((tls_model("initial-exec"))) thread_local long t_refused = 0;

// Whether a block of `size` bytes may be handed out (counted then): a
// ceiling in scope refuses one that would pass it.
inline bool admitAllocation(std::size_t size) noexcept
{
    if (t_scopes == 0)
        return true;
    if (t_ceiling != 0 && (size > t_ceiling || t_bytes > t_ceiling - size)) {
        ++t_refused;
        return false;
    }
    ++t_allocations;
    t_bytes += size;
    return true;
}

inline void noteAllocation(std::size_t size) noexcept
{
    if (t_scopes > 0) {
        ++t_allocations;
        t_bytes += size;
    }
}

inline void noteFree(const volatile void* p) noexcept
{
    if (p && t_scopes > 0)
        ++t_frees;
}

// Keeps the compiler from pairing an allocation with its free and dropping
// both.
inline void escape(void* p) noexcept
{
    asm volatile("" : : "r"(p) : "memory");
}

} // namespace

#ifdef VARNEL_COUNT_BY_SANITIZER_HOOK

// From the sanitizer runtime's allocator interface, whose header g++ does
// not install. Answers 1 once installed; both hooks must be given.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*mallocHook)(const volatile void*, std::size_t), void (*freeHook)(const volatile void*));

namespace {

void countHook(const volatile void*, std::size_t size) noexcept
{
    noteAllocation(size);
}

void countFreeHook(const volatile void* p) noexcept
{
    noteFree(p);
}

// Installed during static initialisation, before any test runs.
const int kHookInstalled = __sanitizer_install_malloc_and_free_hooks(&countHook, &countFreeHook);

} // namespace

#ifdef VARNEL_WRAP_ALIGNED_ALLOC
// The thread sanitizer's aligned_alloc and posix_memalign do not call the
// hook (its operator new forms do): these two are wrapped in front of the
// sanitizer's own, the next definition after the executable's.
extern "C" {
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    using Next = void* (*)(std::size_t, std::size_t);
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "aligned_alloc"));
    noteAllocation(size);
    return next(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    using Next = int (*)(void**, std::size_t, std::size_t);
    static const Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "posix_memalign"));
    noteAllocation(size);
    return next(out, alignment, size);
}
} // extern "C"
#endif

#else

// glibc's own entry points, which the replacements forward to; blocks stay
// glibc's, so memory from an entry point not replaced here (valloc, ...)
// still goes back through free.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);
void* __libc_memalign(std::size_t alignment, std::size_t size);

void* malloc(std::size_t size) noexcept
{
    if (!admitAllocation(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept
{
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || !admitAllocation(bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

// Counted even when it shrinks in place: the caller cannot know beforehand.
// Refused, the block stays as it was.
void* realloc(void* p, std::size_t size) noexcept
{
    if (!admitAllocation(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, size);
}

void free(void* p) noexcept
{
    noteFree(p);
    __libc_free(p);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept
{
    if (!admitAllocation(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

// libstdc++'s aligned operator new comes through here.
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept
{
    if (!admitAllocation(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0)
        return EINVAL;
    if (!admitAllocation(size))
        return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
} // extern "C"

#endif

namespace varnel::test {

CountAllocations::CountAllocations() noexcept
    : m_start(t_allocations), m_freesStart(t_frees), m_bytesStart(t_bytes), m_refusedStart(t_refused),
      m_outerCeiling(t_ceiling)
{
    ++t_scopes;
}

CountAllocations::CountAllocations(unsigned long ceilingBytes) noexcept : CountAllocations()
{
    const unsigned long ceiling = t_bytes + ceilingBytes;
    if (t_ceiling == 0 || ceiling < t_ceiling)
        t_ceiling = ceiling;
}

CountAllocations::~CountAllocations()
{
    t_ceiling = m_outerCeiling;
    --t_scopes;
}

unsigned long CountAllocations::bytes() const noexcept
{
    return t_bytes - m_bytesStart;
}

long CountAllocations::refused() const noexcept
{
    return t_refused - m_refusedStart;
}

bool CountAllocations::ceilingRefuses() noexcept
{
#ifdef VARNEL_COUNT_BY_SANITIZER_HOOK
    return false;
#else
    return true;
#endif
}

long CountAllocations::count() const noexcept
{
    return t_allocations - m_start;
}

long CountAllocations::frees() const noexcept
{
    return t_frees - m_freesStart;
}

std::string uncountedAllocationKinds()
{
    struct Kind
    {
        const char* name;
        void (*allocateAndFree)();
    };
    static const Kind kinds[] = {
        {"malloc", [] { void* p = std::malloc(24); escape(p); std::free(p); }},
        {"calloc", [] { void* p = std::calloc(3, 8); escape(p); std::free(p); }},
        {"realloc", [] { void* p = std::realloc(nullptr, 24); escape(p); std::free(p); }},
        {"aligned_alloc", [] { void* p = std::aligned_alloc(64, 128); escape(p); std::free(p); }},
        {"posix_memalign",
         [] {
             void* p = nullptr;
             if (posix_memalign(&p, 64, 128) == 0) {
                 escape(p);
                 std::free(p);
             }
         }},
        {"new", [] { int* p = new int(1); escape(p); delete p; }},
        {"new[]", [] { int* p = new int[6]; escape(p); delete[] p; }},
        {"nothrow-new", [] { int* p = new (std::nothrow) int(1); escape(p); delete p; }},
        {"aligned-new",
         [] {
             struct alignas(64) Line
             {
                 char bytes[64];
             };
             Line* p = new Line;
             escape(p);
             delete p;
         }},
        {"aligned-new[]",
         [] {
             struct alignas(128) Block
             {
                 char bytes[128];
             };
             Block* p = new Block[2];
             escape(p);
             delete[] p;
         }},
    };
    std::string missed;
    for (const Kind& kind : kinds) {
        long seen = 0;
        long freed = 0;
        {
            CountAllocations scope;
            kind.allocateAndFree();
            seen = scope.count();
            freed = scope.frees();
        }
        if (seen == 0 || freed == 0) {
            if (!missed.empty())
                missed += ' ';
            missed += kind.name;
        }
    }
    return missed;
}

const char* allocationCounterMethod()
{
#ifdef VARNEL_COUNT_BY_SANITIZER_HOOK
    return kHookInstalled ? "sanitizer allocation hook" : "sanitizer allocation hook (not installed)";
#else
    return "interposed malloc";
#endif
}

} // namespace varnel::test
