/*
 * Turns a subject and a file list into a command line, runs it as a child process and reads the
 * outcome from how that process ends. compose() blocks its caller through two waits, first for the
 * start and then for the finish. By default they can add up to 40 seconds.
 */
#include "platform/mail/XdgEmailLauncher.h"

#include <QObject>
#include <QProcess>

namespace platform {

XdgEmailLauncher::XdgEmailLauncher(const QString& program, LaunchTimeouts timeouts)
    : m_program(program), m_timeouts(timeouts)
{
}

QStringList XdgEmailLauncher::arguments(const QString& subject, const QStringList& attachments)
{
    QStringList args{QStringLiteral("--utf8")};
    // xdg-email refuses an empty value after --subject.
    if (!subject.isEmpty())
        args << QStringLiteral("--subject") << subject;
    for (const QString& file : attachments)
        args << QStringLiteral("--attach") << file;
    return args;
}

MailResult XdgEmailLauncher::compose(const QString& subject, const QStringList& attachments)
{
    auto* process = new QProcess;
    process->setProgram(m_program);
    process->setArguments(arguments(subject, attachments));
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->start(QIODevice::NotOpen);
    if (!process->waitForStarted(m_timeouts.startMs)) {
        delete process;
        return MailResult::Failure;
    }
    // Deleting a running QProcess kills its program, so on this path the object outlives the call
    // and deletes itself on finished, which needs an event loop in this thread.
    if (!process->waitForFinished(m_timeouts.finishMs)) {
        // Some mail programs keep xdg-email waiting until the compose window
        // closes; killing it would take the user's message with it.
        QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
                         process, &QObject::deleteLater);
        return MailResult::Opened;
    }
    // A crashed program has no meaningful exit code, so the exit status must be normal as well.
    const bool ok = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    delete process;
    return ok ? MailResult::Opened : MailResult::Failure;
}

} // namespace platform
