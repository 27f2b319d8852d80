/*
 * Sleeps the calling thread and turns a "mailto:" text into one message for the platform's mail
 * launcher. A request is split into subject and attachments, then checked against the limits, the
 * disk and the allowed folders; the first failed check ends it before the launcher is called. The
 * folder list is process-wide state behind a mutex.
 */
#include "qelUtils/qelUtils.h"
#include "qelUtils/path.h"

#include "platform/mail/MailLauncher.h"

#include <QFileInfo>
#include <QMutex>
#include <QThread>

namespace qelUtils {

namespace {

// The limits of the message buffers the mail interface was built around: 260
// bytes with the terminator, 32 files.
constexpr int kMaxTextBytes = 259;
constexpr int kMaxAttachments = 32;

QMutex g_foldersMutex;
QStringList g_attachmentFolders;

} // namespace

void msleep(unsigned long ms)
{
    QThread::msleep(ms);
}

void setMailAttachmentFolders(const QStringList& folders)
{
    QMutexLocker lock(&g_foldersMutex);
    g_attachmentFolders = folders;
}

QStringList mailAttachmentFolders()
{
    // Copies the list under the lock, so sendMail checks all files of a message against one list
    // even if another thread sets a new one meanwhile.
    QMutexLocker lock(&g_foldersMutex);
    return g_attachmentFolders;
}

bool sendMail(const QString& url)
{
    static const QString scheme = QStringLiteral("mailto:");
    static const QString subjectKey = QStringLiteral("subject");
    static const QString attachmentKey = QStringLiteral("attachment");

    QString subject;
    QStringList attachments;
    if (url.startsWith(scheme)) {
        // Part 0, the recipient, is never read, so "mailto:x?subject=Hi" yields no subject.
        // Nothing is percent-decoded.
        const QStringList parts = url.mid(scheme.size()).split(QLatin1Char('&'));
        for (int i = 1; i < parts.size(); ++i) {
            const QString& part = parts[i];
            // The character after the key ("=") is skipped whatever it is.
            if (part.startsWith(subjectKey))
                subject = part.mid(subjectKey.size() + 1);
            else if (part.startsWith(attachmentKey))
                attachments << part.mid(attachmentKey.size() + 1);
        }
    }

    if (subject.toUtf8().size() > kMaxTextBytes || attachments.size() > kMaxAttachments)
        return false;
    const QStringList folders = mailAttachmentFolders();
    QStringList files;
    for (const QString& attachment : attachments) {
        if (attachment.toUtf8().size() > kMaxTextBytes)
            return false;
        const QFileInfo info(attachment);
        if (!info.isFile() || !info.isReadable())
            return false;
        // Resolves links and "..", so a link is judged by its target. With no folders set the
        // check is skipped.
        const QString canonical = info.canonicalFilePath();
        if (!folders.isEmpty() && !qelUtils::path::isInsideFolder(canonical, folders))
            return false;
        files << info.absoluteFilePath();
    }

    switch (platform::mailLauncher().compose(subject, files)) {
    case platform::MailResult::Opened:
    // A message the user gives up counts as success.
    case platform::MailResult::UserAbort:
        return true;
    case platform::MailResult::LoginFailure:
    case platform::MailResult::Failure:
        break;
    }
    return false;
}

} // namespace qelUtils
