#pragma once
// Records what it is asked to send and answers a result set by the test.

#include "platform/mail/MailLauncher.h"

#include <vector>

namespace platform {

class FakeMailLauncher : public MailLauncher
{
public:
    struct Message
    {
        QString subject;
        QStringList attachments;
    };

    MailResult compose(const QString& subject, const QStringList& attachments) override;

    MailResult result = MailResult::Opened;
    std::vector<Message> messages;
};

/// Selects a fake for the length of a scope and then the desktop backend again.
class ScopedFakeMailLauncher
{
public:
    ScopedFakeMailLauncher() { setMailLauncher(&fake); }
    ~ScopedFakeMailLauncher() { setMailLauncher(nullptr); }
    ScopedFakeMailLauncher(const ScopedFakeMailLauncher&) = delete;
    ScopedFakeMailLauncher& operator=(const ScopedFakeMailLauncher&) = delete;

    FakeMailLauncher fake;
};

} // namespace platform
