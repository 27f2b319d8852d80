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
// - a user and a network namespace of its own: no network at all.
// confineCalls, once the engine has started (it reads the main thread's
// stack bounds and the time zone then) and before the document is read: a
// seccomp filter on every thread that refuses opening, creating, renaming
// or asking after any file, making sockets and connecting, starting
// programs or processes, tracing or signalling other processes, and the
// kernel interfaces that bypass such filters (io_uring, BPF). In a
// sanitizer build only the network and program parts: its runtime reads
// /proc and traces threads for its reports.
//
// What the kernel refuses (an older kernel, a container without
// namespaces, another architecture) is left out and said in the report;
// the host carries on with the rest.

#include <QStringList>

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

/// `parent`: the program's process (0: not known).
void confineProcess(pid_t parent, ConfinementReport* report);
void confineCalls(ConfinementReport* report);

} // namespace qel::PersonalityHost
