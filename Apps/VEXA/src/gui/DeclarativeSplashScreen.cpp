/*
 * Hosts a QML scene in a splash window and feeds it status text and progress. New values reach the
 * scene through the change signals, and the scene calls setup back to have the window placed and
 * shown. The first rendered frame sets a flag that waitForFirstFrame checks while it runs events.
 */
#include "gui/DeclarativeSplashScreen.h"

#include "gui/VEXADeclarativeView.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QQmlError>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>
#include <QtDebug>

// At file scope: the resource's initialiser is declared where the macro
// stands, and the static library's resource object is otherwise dropped.
static void initialiseSplashResources()
{
    Q_INIT_RESOURCE(SplashScreen);
}

DeclarativeSplashScreen::DeclarativeSplashScreen(const QUrl& url, QWidget* parent) : QSplashScreen(QPixmap())
{
    // QWidget's one-argument setParent clears the window flags, which would embed the splash in
    // its parent; passing the current flags keeps it a window.
    if (parent)
        setParent(parent, windowFlags());
    setAttribute(Qt::WA_DeleteOnClose);
    initialiseSplashResources();

    m_view = new VEXADeclarativeView(this);
    // Connected before setSource, as a scene from resources can load, and fail, within that call.
    connect(m_view, &QQuickWidget::statusChanged, this, [this](QQuickWidget::Status status) {
        if (status != QQuickWidget::Error)
            return;
        for (const QQmlError& error : m_view->errors())
            qWarning().noquote() << "The splash screen failed to load:" << error.toString();
    });
    // Start-up timing (the start-up benchmark reads it).
    auto* window = m_view->quickWindow();
    connect(window, &QQuickWindow::afterRendering, this, [this, window] {
        disconnect(window, &QQuickWindow::afterRendering, this, nullptr);
        m_drawn = true;
        qInfo("Splash: first frame");
    });
    qDebug().noquote() << "Path to QML" << url.toString();
    m_view->setSource(url);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    // Text given through the base's showMessage reaches the scene this way too.
    connect(this, &QSplashScreen::messageChanged, this, &DeclarativeSplashScreen::setStatusMsg);
}

// Left to QWidget, the view would be deleted only after this class's members were gone.
DeclarativeSplashScreen::~DeclarativeSplashScreen()
{
    // The scene reads this object until it is gone.
    delete m_view;
    m_view = nullptr;
}

void DeclarativeSplashScreen::setup(int w, int h)
{
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    // A 600 by 400 scene in a free area of 1920 by 1040 at (0, 40) lands at (660, 360).
    const QRect available = screen ? screen->availableGeometry() : QRect();
    // Centred on the screen's free area (which need not start at 0, 0).
    setGeometry(available.x() + (available.width() - w) / 2, available.y() + (available.height() - h) / 2, w, h);
    show();
    raise();
    QCoreApplication::processEvents();
}

void DeclarativeSplashScreen::setStatusMsg(QString message)
{
    if (message == m_statusMsg)
        return;
    m_statusMsg = message;
    emit statusMsgChanged();
}

void DeclarativeSplashScreen::setProgress(float value)
{
    // Written so that NaN, which fails every comparison, reads 0.
    const float clamped = !(value > 0.0f) ? 0.0f : (value > 1.0f ? 1.0f : value);
    // An unchanged value emits nothing, so bindings are not run again.
    if (clamped == m_progress)
        return;
    m_progress = clamped;
    emit progressChanged();
}

void DeclarativeSplashScreen::setProgress(float value, QString message)
{
    setProgress(value);
    setStatusMsg(message);
    qDebug().noquote() << "Startup:" << value << message;
    // Start-up work holds the GUI thread between steps; without this the new values would not be
    // painted.
    QCoreApplication::processEvents();
}

bool DeclarativeSplashScreen::waitForFirstFrame(int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Wakes the loop below should nothing else come.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.start(timeoutMs);
    // A frame already drawn, or a zero timeout, skips the loop.
    while (!m_drawn && isVisible() && clock.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return m_drawn;
}

void DeclarativeSplashScreen::mousePressEvent(QMouseEvent* event)
{
    // The base hides a splash on a click, so it gets the event only at full progress.
    if (m_progress < 1.0f) {
        raise();
        return;
    }
    QSplashScreen::mousePressEvent(event);
}

void DeclarativeSplashScreen::drawContents(QPainter*)
{
}
