#pragma once
// An outside program a test runs to its end (sox, soxi): its output, and
// whether it ended well. Blocks without running the event loop.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace varnel::test {

/// Runs `program` with `arguments` for at most `timeoutMs`; its standard
/// output, trimmed. `ok`, when given, tells whether it ended normally with
/// exit code 0; `errors`, when given, receives its error output, trimmed.
inline QString runTool(const QString& program, const QStringList& arguments, bool* ok = nullptr,
                       QString* errors = nullptr, int timeoutMs = 30000)
{
    QProcess process;
    process.start(program, arguments);
    const bool finished = process.waitForFinished(timeoutMs);
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (errors)
        *errors = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace varnel::test
