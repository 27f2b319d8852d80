#pragma once
// The C library's heap on transparent huge pages, and for the program's end.
//
// A wide session holds millions of small blocks: on 4 KiB pages, opening one
// spends a large share of its time in page faults and TLB misses (measured:
// 100,000 clips open in 16 s instead of 24 s on 2 MiB pages). Where the kernel
// gives huge pages only to memory that asks for them ("madvise" mode), glibc
// asks for its heap only when the "glibc.malloc.hugetlb=1" tunable is set,
// and tunables are read once, before main. So the program restarts itself
// once, first thing in main, with the tunable added to its environment.
// A profiler that loses its symbols across the restart (perf does) is served
// by setting the tunable before it starts the program.
//
// At the end, a large song frees millions of small blocks among large ones.
// glibc keeps a freed small block aside (its fast bins) and merges all those
// kept whenever a large block is freed: the end of a 50,000-clip song spent
// a third of its time in those repeated merges, far from the blocks it had
// just freed. heapForTheEnd has every small block merged as it is freed.
//
// Threads: restartWithHugePageHeap before any other thread starts;
// heapForTheEnd on any thread.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

/// The kernel's transparent huge page mode: the bracketed word of
/// "/sys/kernel/mm/transparent_hugepage/enabled" ("always", "madvise",
/// "never"); empty when the text holds none.
std::string hugePageMode(std::string_view enabledFileText);

/// The GLIBC_TUNABLES value to restart with, or nullopt to go on as started:
/// only in "madvise" mode, only when the tunable is not set already (also
/// not to another value: that is the user's choice), and never when a
/// library is preloaded (a tool such as valgrind, or another allocator,
/// would not follow a restart or has no use for it).
/// `tunables` and `preload` are the variables' values, null when unset.
std::optional<std::string> heapTunablesToRestartWith(std::string_view mode, const char* tunables,
                                                     const char* preload);

/// Restarts the program (the same binary and arguments) with the heap
/// tunable when heapTunablesToRestartWith says so; returns only when it does
/// not (or the restart failed, and the program goes on as it is).
void restartWithHugePageHeap(char** argv);

/// From now on, a small block freed is merged into the heap's free space at
/// once (no fast bins), and those the main heap keeps aside are merged now.
/// For the program's end, once its event loop has run: small blocks are then
/// made a little more slowly. Nothing under a sanitizer, whose heap is its own.
void heapForTheEnd();

} // namespace platform
