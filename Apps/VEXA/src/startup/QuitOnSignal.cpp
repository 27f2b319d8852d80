#include "startup/QuitOnSignal.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QtDebug>

#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// [0] written by the handler, [1] read on the GUI thread.
int g_signalPipe[2] = {-1, -1};

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void quitOnSignalHandler(int)
{
    const char byte = 1;
    // Async-signal-safe; a full pipe already holds a pending quit.
    const ssize_t ignored = ::write(g_signalPipe[0], &byte, 1);
    (void)ignored;
}

sigset_t quitSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : kSignals)
        sigaddset(&set, number);
    return set;
}

} // namespace

void QuitOnSignal::holdSignals()
{
    const sigset_t set = quitSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void QuitOnSignal::catchSignals()
{
    const sigset_t set = quitSignals();
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) {
        qWarning("QuitOnSignal: no socket pair; signals end the program without its shut-down");
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    struct sigaction action = {};
    action.sa_handler = quitOnSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
    // A signal held since holdSignals() is handled here, into the pair.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent)
{
    if (g_signalPipe[1] < 0)
        return;
    m_notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignal::signalArrived);
}

QuitOnSignal::~QuitOnSignal()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    for (int& fd : g_signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

int QuitOnSignal::exec()
{
    // Nothing runs events between this check and the loop's start: a signal
    // from here on is read inside the loop, which its quit ends.
    if (m_quitRequested)
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    return QApplication::exec();
}

void QuitOnSignal::signalArrived()
{
    char bytes[16];
    while (::read(g_signalPipe[1], bytes, sizeof bytes) > 0) {
    }
    qInfo("Quitting on a signal");
    m_quitRequested = true;
    // Ends the loops that run now (a dialog's during start-up, or the
    // application's); exec() sees to the one that has not started yet.
    QCoreApplication::quit();
    // Those loops return once this does: an export is ended first.
    emit quitting();
}
