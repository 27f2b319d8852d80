#pragma once
// Small helpers: a sleep for the calling thread and mail with attachments.

#include <QString>
#include <QStringList>

namespace qelUtils {

void msleep(unsigned long ms);

/// Opens the user's mail program on a new message described by a "mailto:"
/// request: the text after "mailto:" is split at every "&"; the first part
/// (the address) is ignored, "subject=<text>" sets the subject (the last one
/// wins) and each "attachment=<path>" attaches a file, in order. No
/// percent-decoding is done. The user adds the recipient.
///
/// Answers true when the mail program has the message or the user dismissed
/// it, false on every failure: no mail program, a login failure, a subject or
/// path over 259 bytes of UTF-8, more than 32 attachments, or an attachment
/// that is not an existing file (inside one of the attachment folders, when
/// any are set). Nothing is started on a refused request. Logs nothing.
bool sendMail(const QString& url);

/// Folders that attachments must lie in (after resolving links); empty
/// allows any existing file. The application sets its session and export
/// folders, so that a request from screen content cannot mail other files.
void setMailAttachmentFolders(const QStringList& folders);
QStringList mailAttachmentFolders();

} // namespace qelUtils
