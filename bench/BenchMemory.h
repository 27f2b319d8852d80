#pragma once
// The memory figures the session benches print: resident memory as the
// system sees it, with or without the free memory malloc still keeps, and
// the live heap, which fragmentation does not blur; and the process's CPU
// time, by which they time what they name.

#include <ctime>
#include <fstream>
#include <malloc.h>
#include <unistd.h>

namespace benchmemory {

/// The CPU time this process has used (every thread), in ms: on a busy
/// machine the wall clock of an open says more about the other work than
/// about the open.
inline double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

/// Resident memory of the process now, in MB.
inline double residentMb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

/// Resident memory after malloc has handed back what it can, in MB.
inline double trimmedResidentMb()
{
    malloc_trim(0);
    return residentMb();
}

/// Bytes handed out by malloc and not had back (live blocks, not free ones),
/// in KB.
inline double liveHeapKb()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / 1024.0;
}

} // namespace benchmemory
