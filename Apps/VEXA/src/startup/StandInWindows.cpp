#include "startup/StandInWindows.h"

#include "controller/ShortcutController.h"

#include "StateMap/StateNode.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QQmlContext>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QtDebug>

StandInSplash::StandInSplash()
    : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint), m_message(new QLabel(this)),
      m_bar(new QProgressBar(this))
{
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
    m_bar->setValue(int(limited * 1000.0f + 0.5f));
    m_message->setText(message);
    qDebug().noquote() << "Splash:" << message;
    QCoreApplication::processEvents();
}

StandInMainWindow::StandInMainWindow(qel::INode* clientNode, StateMap* map)
{
    if (map) {
        m_node = std::make_unique<StateNode>(clientNode, "GUI", map, false);
        m_shortcuts = new ShortcutController(m_node.get(), QStringLiteral("ShortcutController"), map);
    }
    auto* layout = new QVBoxLayout(this);
    auto* tabs = new QTabWidget(this);
    tabs->addTab(new QLabel(QStringLiteral("Varnel"), tabs), QStringLiteral("Home"));
    m_developerTab = QCoreApplication::arguments().contains(QStringLiteral("-showDevTab"));
    if (m_developerTab)
        tabs->addTab(new QLabel(QStringLiteral("Developer"), tabs), QStringLiteral("Developer"));
    layout->addWidget(tabs);
    resize(1024, 640);
}

StandInMainWindow::~StandInMainWindow()
{
    // The controller leaves the node before the node goes.
    m_shortcuts = nullptr;
}

ShortcutController* StandInMainWindow::shortcutController() const
{
    return m_shortcuts.get();
}

void StandInMainWindow::exposeTo(QQmlContext* context) const
{
    context->setContextProperty(QStringLiteral("shortcutController"), m_shortcuts.get());
}

void StandInMainWindow::checkForUpdates(bool) {}

void StandInMainWindow::closeEvent(QCloseEvent* event)
{
    event->accept();
    emit isAboutToClose(event);
}

void StandInMainWindow::openHomeDialogOnStartUp() {}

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
