/*
 * Reports a start-up error, logging the text before the platform check so that it is kept even
 * where no box is shown.
 */
#include "startup/StartupDialogs.h"

#include <QGuiApplication>
#include <QMessageBox>
#include <QtDebug>

namespace StartupDialogs {

void critical(const QString& title, const QString& text)
{
    qCritical().noquote() << text;
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return;
    QMessageBox::critical(nullptr, title, text, QMessageBox::Ok);
}

} // namespace StartupDialogs
