#include "qelDeviceManager/asio/AsioDriverCheck.h"

#include "qelDeviceManager/asio/AsioPausePoint.h"

#include "qelDeviceManager/DeviceLog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <mutex>

QEL_PAUSE_HOOK_DEFINE(AsioPausePoint);

namespace {

/// Drivers that are known to load safely and skip the probe.
bool isExemptDriver(const std::string& name)
{
    return name.rfind("ASIO4ALL", 0) == 0 || name == "ASIO Multimedia Driver" ||
           name.find("Tallyrig Aggregate I/O") != std::string::npos;
}

/// The probe's path, found once and then kept; searched again on each check
/// while empty, so a probe installed later is found.
std::string probePath()
{
    static std::mutex mutex;
    static std::string path;
    std::lock_guard<std::mutex> lock(mutex);
    if (path.empty())
        path = findProbestandExecutable();
    return path;
}

} // namespace

bool checkAsioDriver(const char* driverName)
{
    const std::string name = driverName ? driverName : "";
    if (isExemptDriver(name))
        return true;
    const std::string probe = probePath();
    if (probe.empty()) {
        QEL_DEVICE_LOG(qWarning(), "ASIO") << "No driver probe found; refusing" << QString::fromStdString(name);
        return false;
    }
    return runAndWaitForExitCode(probe, {"--type=asio", "--driver=" + name}) == 0;
}

int32_t runAndWaitForExitCode(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs)
{
    QStringList list;
    for (const std::string& a : arguments)
        list << QString::fromStdString(a);
    // One budget from the start to the result: the caller (the GUI thread)
    // waits no longer than timeoutMs however the time divides between
    // starting and running.
    const QDeadlineTimer deadline(timeoutMs);
    QProcess process;
    // The probe's output is for people reading its console; nobody reads it
    // here, and an unread pipe must not block it.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QString::fromStdString(program), list);
    if (!process.waitForStarted(int(deadline.remainingTime())))
        return asioDriverCheck::RunFailed;
    AsioPause::pass(AsioPausePoint::ProbeStarted, &deadline);
    const int endWaitMs = int(deadline.remainingTime());
    AsioPause::pass(AsioPausePoint::WaitingForEnd, &endWaitMs);
    if (!process.waitForFinished(endWaitMs)) {
        // A hung driver would otherwise keep one more process per check.
        QEL_DEVICE_LOG(qWarning(), "ASIO") << "Driver probe did not end; killing it";
        process.kill();
        process.waitForFinished(-1);
        return asioDriverCheck::RunFailed;
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return asioDriverCheck::RunFailed;
    return process.exitCode();
}

std::vector<std::string> probestandSearchFolders()
{
    const QString folder = QCoreApplication::applicationDirPath();
    if (folder.isEmpty())
        return {};
    const std::string base = folder.toStdString() + '/';
    return {base, base + "Probestand/", base + "Probestand/Release/"};
}

std::string findProbestandExecutable(const std::vector<std::string>& folders)
{
    for (const std::string& folder : folders) {
        const QFileInfo file(QString::fromStdString(folder + asioDriverCheck::ProbeProgramName));
        if (file.isFile() && file.isExecutable())
            return file.absoluteFilePath().toStdString();
    }
    return {};
}

std::string findProbestandExecutable()
{
    return findProbestandExecutable(probestandSearchFolders());
}
