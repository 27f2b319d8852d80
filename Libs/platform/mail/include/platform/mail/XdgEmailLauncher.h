#pragma once
// The desktop backend: runs xdg-email (xdg-utils) with an argument list, never
// through a shell, so subjects and file names reach it verbatim.

#include "platform/mail/MailLauncher.h"

namespace platform {

/// How long compose() waits, in milliseconds. Starting and finishing are
/// bounded apart: a start slowed by a loaded machine must not count against
/// the short wait that tells a mail program holding its window open.
struct LaunchTimeouts
{
    /// A program not started by then is a failure (and is stopped).
    int startMs = 10000;
    /// A run not ended by then is the mail program holding the message
    /// open; it is left running.
    int finishMs = 30000;
};

class XdgEmailLauncher : public MailLauncher
{
public:
    /// `program` is looked up in PATH unless it is a path.
    explicit XdgEmailLauncher(const QString& program = QStringLiteral("xdg-email"),
                              LaunchTimeouts timeouts = LaunchTimeouts());

    /// Exit status 0 opens the message; xdg-email's other codes (syntax,
    /// missing file, no mail program, failed action) and a program that
    /// cannot be started are failures.
    MailResult compose(const QString& subject, const QStringList& attachments) override;

    /// "--utf8", then "--subject" and the subject when it is not empty, then
    /// "--attach" and the path for each file.
    static QStringList arguments(const QString& subject, const QStringList& attachments);

private:
    QString m_program;
    LaunchTimeouts m_timeouts;
};

} // namespace platform
