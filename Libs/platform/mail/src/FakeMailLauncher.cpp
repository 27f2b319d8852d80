/*
 * Keeps each composed message for the test and answers the preset result.
 */
#include "platform/mail/FakeMailLauncher.h"

namespace platform {

MailResult FakeMailLauncher::compose(const QString& subject, const QStringList& attachments)
{
    messages.push_back({subject, attachments});
    return result;
}

} // namespace platform
