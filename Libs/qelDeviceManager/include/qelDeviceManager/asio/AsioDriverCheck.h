#pragma once
// The out-of-process check of a pro-audio driver: before a driver is listed
// or opened, the probe program (Probestand) loads and initialises it in a
// child process, so that a driver which crashes or hangs while loading costs
// that child and not the program. The driver is used only when the probe
// exits with 0 within the time-out; a probe still running then is killed.
//
// The probe is started with an argument list ("--type=asio",
// "--driver=<name>"), never a command string, so a driver's name cannot
// change the probe's arguments. The name passed is the one the driver list
// shows (AsioDriverList::NameBufferSize), which is the name the probe looks
// up.
//
// GUI thread: a check blocks its caller while the probe runs.

#include <cstdint>
#include <string>
#include <vector>

namespace asioDriverCheck {

/// How long a probe may take, from its start to its result, before it is
/// killed and the driver refused.
inline constexpr int ProbeTimeoutMs = 5000;
/// The probe's file name, without the folder.
inline constexpr char ProbeProgramName[] = "Probestand";

/// Exit code of a run that did not end normally (failed start, crash,
/// killed at the time-out).
inline constexpr int32_t RunFailed = -1;

} // namespace asioDriverCheck

/// True when the driver may be used: a name of the three known-safe kinds at
/// once, otherwise when the probe (found next to the program) exits with 0.
/// Without a probe every other driver is refused.
bool checkAsioDriver(const char* driverName);

/// Runs `program` with `arguments` and returns its exit code; RunFailed when
/// it does not start, does not end normally, or has not ended `timeoutMs`
/// after the start was asked for (one budget for starting and running), in
/// which case it is killed and reaped before this returns.
int32_t runAndWaitForExitCode(const std::string& program, const std::vector<std::string>& arguments,
                              int timeoutMs = asioDriverCheck::ProbeTimeoutMs);

/// The folders the probe is looked for in: the program's folder, then its
/// "Probestand" and "Probestand/Release" sub-folders. Empty without a
/// program path.
std::vector<std::string> probestandSearchFolders();
/// The first executable "Probestand" in `folders`; empty when none.
std::string findProbestandExecutable(const std::vector<std::string>& folders);
/// The same over probestandSearchFolders().
std::string findProbestandExecutable();
