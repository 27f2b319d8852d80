#pragma once
// A process's resident memory at its peak, as Linux keeps it (VmHWM), and
// for the test's own process the peak set back to what it holds now, so
// that what one step costs at its peak can be measured.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace icontest {

/// A field of /proc/<pid>/status in bytes (`field` as "VmHWM:"); -1 when
/// it cannot be read (the process ended).
inline qint64 statusBytes(const QString& statusFile, const QByteArray& field)
{
    QFile file(statusFile);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field)) {
            bool ok = false;
            const qint64 kilobytes = line.mid(field.size()).trimmed().split(' ').value(0).toLongLong(&ok);
            return ok ? kilobytes * 1024 : -1;
        }
    return -1;
}

/// The peak of the process whose status file is `statusFile`.
inline qint64 peakResidentBytes(const QString& statusFile)
{
    return statusBytes(statusFile, "VmHWM:");
}

/// Sets this process's peak back to what it holds now; that amount, or -1
/// when the peak could not be set back.
inline qint64 resetOwnPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        return -1;
    clear.close();
    return statusBytes(QStringLiteral("/proc/self/status"), "VmRSS:");
}

} // namespace icontest
