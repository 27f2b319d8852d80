/*
 * Shows start-up progress in a plain widget and reports fatal errors in a modal box. The
 * constructor builds and shows the splash; each setProgress() call then updates it and runs
 * pending events itself. critical() stands apart and shares no state with the splash.
 */
#include "startup/StandInWindows.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QVBoxLayout>
#include <QtDebug>

StandInSplash::StandInSplash()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint), m_message(new QLabel(this)),
      m_bar(new QProgressBar(this))
{
    // Closing deletes the object, so it must be made with new and not used afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("Qel Sound Labs Varnel"), this);
    layout->addWidget(title);
    layout->addWidget(m_message);
    m_bar->setRange(0, 1000);
    layout->addWidget(m_bar);
    resize(420, 120);
    show();
}

void StandInSplash::setProgress(float progress, const QString& message)
{
    const float limited = qBound(0.0f, progress, 1.0f);
    // Adding 0.5 rounds to the nearest step: 0.3336 gives 334, and 1.7, limited to 1, gives 1000.
    m_bar->setValue(int(limited * 1000.0f + 0.5f));
    m_message->setText(message);
    qDebug().noquote() << "Splash:" << message;
    QCoreApplication::processEvents();
}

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
