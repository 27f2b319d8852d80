#pragma once
// Signals a program the test started, by the id its QProcess (or a link to
// a helper process) gives. That id is 0 once the program has ended, and
// kill takes 0 for every process of the caller's group: the test itself,
// and ctest or whatever else shares its group. A program that ended before
// the test signalled it must fail the test by name instead; every test that
// signals a program by the id a QProcess gives goes through here.

#include <QtGlobal>

#include <csignal>
#include <sys/types.h>

namespace varnel::test {

/// Sends the signal `number` to the process `pid`; false, and nothing sent,
/// when `pid` names no one process (0 or below: an ended program's id), or
/// when kill fails.
inline bool signalProcess(qint64 pid, int number)
{
    return pid > 0 && ::kill(pid_t(pid), number) == 0;
}

} // namespace varnel::test
