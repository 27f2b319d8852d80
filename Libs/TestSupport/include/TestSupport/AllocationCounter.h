#pragma once
// Counts the heap allocations (and frees) one thread makes: the check behind
// "the audio thread never allocates or frees" in tests and benchmarks.
//
// An executable that links the VarnelAllocationCounter object library has
// the allocator's entry points watched process-wide, and a call is counted
// only on a thread that has a CountAllocations in scope, so the test thread,
// GoogleTest and other threads never disturb the count of the thread under
// test.
//
// Counted: malloc, calloc, realloc, aligned_alloc, posix_memalign, memalign,
// and through them every form of operator new (plain, array, nothrow,
// align_val_t). Qt's containers allocate with malloc and realloc, so their
// growth counts too. Frees are counted apart: free of a block (and through
// it every form of operator delete); a realloc counts as an allocation only.
//
// How the calls are seen depends on the build:
// - plain builds replace malloc and its relatives in the executable and
//   forward to glibc's own entry points (__libc_malloc, ...). The executable
//   comes first in symbol lookup, so every library's malloc, libstdc++'s
//   operator new included, arrives here;
// - address- and thread-sanitizer builds must keep the sanitizer's
//   allocator, which already replaces malloc: there a sanitizer allocation
//   hook (__sanitizer_install_malloc_and_free_hooks) is called for every
//   block the sanitizer's allocator hands out, operator new included. The
//   thread sanitizer's aligned_alloc and posix_memalign skip that hook, so
//   under it those two are wrapped in front of the sanitizer's own.
// uncountedAllocationKinds() checks at run time that either way sees every
// kind; a test or benchmark calls it before trusting a zero.

#include <string>

namespace varnel::test {

/// Counts the allocations of the thread that created it, from creation to
/// destruction. Scopes nest; each counts from its own start. Not movable:
/// it belongs to its thread.
class CountAllocations
{
public:
    CountAllocations() noexcept;
    /// Counts, and bounds what the thread asks for while it lives: a block
    /// that would take the bytes asked for in this scope past
    /// `ceilingBytes` is refused as when memory runs out (malloc answers
    /// null, operator new throws std::bad_alloc) and not counted, so a
    /// test of a bound fails at once when the bound is gone, instead of
    /// taking the machine's memory. Only where ceilingRefuses(): a
    /// sanitizer's allocator cannot be made to refuse, and there the bytes
    /// are only counted.
    explicit CountAllocations(unsigned long ceilingBytes) noexcept;
    ~CountAllocations();
    CountAllocations(const CountAllocations&) = delete;
    CountAllocations& operator=(const CountAllocations&) = delete;

    /// The owning thread: allocations since construction.
    long count() const noexcept;
    /// The owning thread: blocks freed since construction.
    long frees() const noexcept;
    /// The owning thread: bytes asked for since construction (a realloc
    /// counts its new size), whatever was freed meanwhile: what the thread
    /// held at its peak is no more.
    unsigned long bytes() const noexcept;
    /// The owning thread: blocks a ceiling refused since construction.
    long refused() const noexcept;
    /// Whether a ceiling refuses blocks in this build (plain builds).
    static bool ceilingRefuses() noexcept;

private:
    long m_start;
    long m_freesStart;
    unsigned long m_bytesStart;
    long m_refusedStart;
    unsigned long m_outerCeiling;
};

/// Makes and frees one allocation of each kind the counter promises to see,
/// on the calling thread, and answers the kinds whose allocation or free it
/// missed, separated by spaces ("" when it saw them all).
std::string uncountedAllocationKinds();

/// "interposed malloc" or "sanitizer allocation hook".
const char* allocationCounterMethod();

} // namespace varnel::test
