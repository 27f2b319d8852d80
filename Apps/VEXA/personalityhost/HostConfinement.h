#pragma once
// The walls a personality's host puts up around itself, beyond what its
// QML engine refuses (ConfinedQmlEngine): the host runs code from outside
// the program, and should the script engine itself be made to run other
// code (its own faults), that code still reaches nothing.
//
// confineProcess, first thing, while the host has one thread:
// - it dies with the program (PR_SET_PDEATHSIG), and ends at once when
//   the program went before that was set;
// - no core files, at most 256 descriptors, a CPU-time back-stop
//   (kCpuSeconds), and an address-space limit (kAddressSpace) but in a
//   sanitizer build, whose runtime reserves far more;
// - no new privileges, ever;
// - a user and a network namespace of its own: no network at all;
// - the user's time zone kept where no file need be read again for it
//   (keepTimeZone);
// - no memory mapped or made executable from then on (in every build):
//   the loader has mapped the program's code, and the script engine, which
//   finds it can make no code, interprets everything.
// confineCalls, once the engine has started (it reads the main thread's
// stack bounds and the time zone's rules then) and before the document is
// read: a seccomp filter on every thread that lets through only the calls
// the host uses (its memory, threads, descriptors, time and its own
// signals) and refuses every other as missing. Threads are made with the
// C library's own clone flags and no other (in every build); of the
// process's settings only a thread's name is set. Named among those
// refused: opening, creating, renaming or asking after any file, making
// sockets and connecting, starting programs or processes, tracing or
// signalling other processes, and the kernel interfaces that bypass such
// filters (io_uring, BPF). A call that names a process by its number
// (limits, priorities, scheduling, processors, signals) acts on the host
// alone; a descriptor's owner cannot be set (its signals would reach
// another process). A file's status is asked by descriptor only: the C
// library's fstat asks with a descriptor and an empty name, which the
// filter cannot read, so that call is trapped and answered in the host
// (SIGSYS) as fstat when the name is empty, refused otherwise. In a
// sanitizer build only the network, program and thread parts, the rest
// let through: its runtime reads /proc and traces threads for its
// reports.
//
// What the kernel refuses (an older kernel, a container without
// namespaces, another architecture) is left out and said in the report;
// the host carries on with the rest.

#include <QStringList>

#include <sched.h>
#include <sys/types.h>

namespace qel::PersonalityHost {

struct ConfinementReport
{
    QStringList applied;
    QStringList missing;
    QString text() const;
};

constexpr long kCpuSeconds = 3600;
constexpr unsigned long long kAddressSpace = 4ull << 30;

/// The flags the C library's pthread_create gives clone: the only clone
/// the filter lets through.
constexpr unsigned long kThreadCloneFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SYSVSEM | CLONE_SIGHAND |
                                            CLONE_THREAD | CLONE_SETTLS | CLONE_PARENT_SETTID |
                                            CLONE_CHILD_CLEARTID;

/// `parent`: the program's process (0: not known).
void confineProcess(pid_t parent, ConfinementReport* report);
/// With TZ unset (or ":/etc/localtime", which Qt reads as unset), the C
/// library reads /etc/localtime again at each local time it makes and Qt
/// asks after the file each time, both refused under the filter: local
/// time would be UTC. TZ is set to the zone's name as Qt finds it when
/// that zone's file holds what /etc/localtime holds, and both load the
/// zone's rules now: neither looks at a file again while TZ stays the same
/// (Qt keeps each zone it loaded by name). Without such a name (a copied
/// /etc/localtime that Qt names from a stale /etc/timezone, or not at
/// all), the C library loads /etc/localtime now and TZ becomes
/// ":/etc/localtime", with which it keeps what it loaded; Qt's own zone is
/// then as Qt reads the system. A TZ the user set is kept as it is. While
/// the process has one thread (it changes the environment).
void keepTimeZone();
void confineCalls(ConfinementReport* report);

} // namespace qel::PersonalityHost
