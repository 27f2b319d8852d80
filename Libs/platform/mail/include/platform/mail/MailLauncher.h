#pragma once
// Hands a new message to the user's mail program: a subject and attached
// files, no recipient and no text; the user completes and sends it there.
// qelUtils::sendMail parses the "mailto:" requests and calls the launcher
// selected here. Called on the GUI thread.

#include <QString>
#include <QStringList>

namespace platform {

enum class MailResult {
    Opened,       ///< the mail program has the message
    UserAbort,    ///< the user dismissed it; not a failure
    LoginFailure, ///< no mail profile could be opened
    Failure,      ///< no mail program, or it refused the message
};

class MailLauncher
{
public:
    virtual ~MailLauncher();
    /// `attachments` are absolute paths of existing files, in the order given.
    virtual MailResult compose(const QString& subject, const QStringList& attachments) = 0;
};

/// The launcher selected with setMailLauncher, else the desktop backend
/// (xdg-email).
MailLauncher& mailLauncher();
/// Selects `launcher` (not owned; it must outlive its use); null goes back to
/// the desktop backend. Tests select a FakeMailLauncher.
void setMailLauncher(MailLauncher* launcher);

} // namespace platform
