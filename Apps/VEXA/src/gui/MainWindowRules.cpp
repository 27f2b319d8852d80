/*
 * Builds window titles and recent-session labels and steps the view mode, from the arguments and
 * the installed translations.
 */
#include "gui/MainWindowRules.h"

#include <QCoreApplication>

namespace mainwindow {

QString windowTitle(const QString& sessionFileName, bool modified)
{
    const int slash = sessionFileName.lastIndexOf(QLatin1Char('/'));
    // A name without a slash, or ending in one, adds nothing to the title.
    const QString name = slash < 0 ? QString() : sessionFileName.mid(slash + 1);
    QString title = QLatin1String(kApplicationTitle);
    if (!name.isEmpty())
        title += QStringLiteral(" - ") + name;
    if (modified)
        title += QCoreApplication::translate("VEXAGUI", " - Edited", "Window title change when user modifies document");
    return title;
}

QString elidedRecentName(const QString& fileName)
{
    if (fileName.size() <= kMaxRecentNameLength)
        return fileName;
    const QString dots =
        QCoreApplication::translate("VEXAGUI", "...", "Three dots in the middle of a filename if it is too long");
    // With three dots the head is 40 - 3 - 18 = 19 characters; qMax covers a very long
    // translation.
    const int head = qMax(0, kMaxRecentNameLength - int(dots.size()) - kRecentNameTail);
    return fileName.left(head) + dots + fileName.right(kRecentNameTail);
}

QString recentEntryText(int number, const QString& fileName)
{
    // Both texts are filled in one pass, so a "%1" inside a file name stays as written.
    return QStringLiteral("%1 %2").arg(QString::number(number), elidedRecentName(fileName));
}

int nextViewMode(int current, int count, int viewSpace)
{
    const int limit = viewSpace == kEditViewSpace ? count : 2;
    const int next = current + 1;
    // Outside the edit space 0 goes to 1, and 1 or more to 0.
    return next < limit ? next : 0;
}

} // namespace mainwindow
