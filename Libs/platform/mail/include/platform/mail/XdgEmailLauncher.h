#pragma once
// The desktop backend: runs xdg-email (xdg-utils) with an argument list, never
// through a shell, so subjects and file names reach it verbatim.

#include "platform/mail/MailLauncher.h"

namespace platform {

class XdgEmailLauncher : public MailLauncher
{
public:
    /// `program` is looked up in PATH unless it is a path. A run that has not
    /// ended after `timeoutMs` is taken as the mail program holding the
    /// message open, and is left running.
    explicit XdgEmailLauncher(const QString& program = QStringLiteral("xdg-email"),
                              int timeoutMs = 30000);

    /// Exit status 0 opens the message; xdg-email's other codes (syntax,
    /// missing file, no mail program, failed action) and a program that
    /// cannot be started are failures.
    MailResult compose(const QString& subject, const QStringList& attachments) override;

    /// "--utf8", then "--subject" and the subject when it is not empty, then
    /// "--attach" and the path for each file.
    static QStringList arguments(const QString& subject, const QStringList& attachments);

private:
    QString m_program;
    int m_timeoutMs;
};

} // namespace platform
