#include "startup/QuitOnSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QtDebug>

#include <csignal>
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

} // namespace

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalPipe) != 0) {
        qWarning("QuitOnSignal: no socket pair; signals end the program without its shut-down");
        return;
    }
    m_notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitOnSignal::signalArrived);

    struct sigaction action = {};
    action.sa_handler = quitOnSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals)
        ::sigaction(number, &action, nullptr);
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

void QuitOnSignal::signalArrived()
{
    char bytes[16];
    while (::read(g_signalPipe[1], bytes, sizeof bytes) > 0) {
    }
    qInfo("Quitting on a signal");
    QCoreApplication::quit();
}
