#include "startup/QuitOnSignal.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QtDebug>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

QEL_PAUSE_HOOK_DEFINE(QuitSignalPoint);

namespace {

// The socket pair's ends: written by the handler, read on the GUI thread.
// Made once and never closed: a handler that began before the default
// actions came back may still run on another thread when the object goes,
// and a descriptor closed under it could by then name another file, which
// its byte would land in. Set (release) before the handler is installed and
// read (acquire) by it; lock-free atomics are safe in a handler.
std::atomic<int> g_signalWrite{-1};
std::atomic<int> g_signalRead{-1};
static_assert(std::atomic<int>::is_always_lock_free);

const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void quitOnSignalHandler(int)
{
    // The code the signal interrupted may be between a failed call and its
    // look at errno: this write failing (a full pair) must not change it.
    const int savedErrno = errno;
    const int fd = g_signalWrite.load(std::memory_order_acquire);
    QuitSignalPause::pass(QuitSignalPoint::Writing, &fd);
    const char byte = 1;
    // Async-signal-safe; a full pair already holds a pending quit.
    const ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
    errno = savedErrno;
}

/// Reads what the socket pair holds, leaving it empty.
void drainSignals()
{
    char bytes[16];
    while (::read(g_signalRead.load(std::memory_order_acquire), bytes, sizeof bytes) > 0) {
    }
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
    // Once per process; a later call (a test's) finds the pair there.
    if (g_signalWrite.load(std::memory_order_acquire) < 0) {
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
            qWarning("QuitOnSignal: no socket pair; signals end the program without its shut-down");
            ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
            return;
        }
        g_signalRead.store(pair[1], std::memory_order_release);
        g_signalWrite.store(pair[0], std::memory_order_release);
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
    const int fd = g_signalRead.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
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
    // The pair stays open (see above); a quit that came to this object goes
    // with it.
    if (g_signalRead.load(std::memory_order_acquire) >= 0)
        drainSignals();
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
    drainSignals();
    qInfo("Quitting on a signal");
    m_quitRequested = true;
    // Ends the loops that run now (a dialog's during start-up, or the
    // application's); exec() sees to the one that has not started yet.
    QCoreApplication::quit();
    // Those loops return once this does: an export is ended first.
    emit quitting();
}
