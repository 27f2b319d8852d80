#include "controller/Tactilink/PersonalityLauncher.h"

#include "controller/Tactilink/PersonalityFolder.h"
#include "controller/Tactilink/PersonalityProcess.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

QEL_PAUSE_HOOK_DEFINE(qel::Tactilink::PersonalityLauncher::PausePoint);

namespace qel::Tactilink {

namespace {

/// How soon the launcher looks again for killed processes that have not
/// gone yet.
constexpr std::chrono::milliseconds kLookAgainForEnding{5};

/// One start asked for.
struct HostStart
{
    // Set when asked; read by the launcher.
    QString program;
    std::vector<QByteArray> environment;
    QString path;
    // Set by the launcher before the hand-over; taken by the GUI thread.
    std::unique_ptr<PersonalityProcess> process;
    QByteArray document;
    QString error;
    /// The hold was let go: a hint for the launcher (see the header).
    std::atomic<bool> letGo{false};
    /// GUI thread only: the asker's answer; empty once the hold has gone.
    PersonalityLauncher::Started started;
};

/// What the asker holds: let go (on the GUI thread), the start is dropped.
struct HostStartHold
{
    explicit HostStartHold(std::shared_ptr<HostStart> start) : start(std::move(start)) {}
    ~HostStartHold()
    {
        start->started = nullptr;
        start->letGo.store(true, std::memory_order_relaxed);
    }
    HostStartHold(const HostStartHold&) = delete;
    HostStartHold& operator=(const HostStartHold&) = delete;

    const std::shared_ptr<HostStart> start;
};

/// One piece of the launcher's work: a start, or a process to end.
struct LauncherWork
{
    std::shared_ptr<HostStart> start;
    pid_t end = -1;
};

class HostLauncher
{
public:
    HostLauncher()
        : m_wakeGui(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_noWake(m_wakeGui < 0 ? errno : 0),
          m_thread([this] { run(); })
    {
    }

    /// Why no start can be answered (the GUI thread cannot be woken);
    /// empty when they can.
    QString unanswerable() const
    {
        return m_wakeGui < 0 ? QStringLiteral("the program cannot hear of its host (%1)")
                                   .arg(QString::fromLocal8Bit(std::strerror(m_noWake)))
                             : QString();
    }

    /// Any thread.
    void queue(LauncherWork work)
    {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_queue.push_back(std::move(work));
        }
        m_wakeLauncher.notify_one();
    }

    /// GUI thread: the notifier that answers the askers, made with the
    /// application (and again with a later one).
    void watchAnswers()
    {
        if (m_notifier || !QCoreApplication::instance() || m_wakeGui < 0)
            return;
        m_notifier = new QSocketNotifier(m_wakeGui, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(m_notifier, &QSocketNotifier::activated, m_notifier, [this] { answer(); });
    }

private:
    // -- Launcher thread ------------------------------------------------------------------------

    void run()
    {
        std::vector<pid_t> ending;
        std::unique_lock<std::mutex> lock(m_queueMutex);
        for (;;) {
            if (ending.empty())
                m_wakeLauncher.wait(lock, [this] { return !m_queue.empty(); });
            else
                m_wakeLauncher.wait_for(lock, kLookAgainForEnding, [this] { return !m_queue.empty(); });
            std::deque<LauncherWork> work;
            work.swap(m_queue);
            lock.unlock();
            for (LauncherWork& piece : work) {
                if (piece.start) {
                    launch(std::move(piece.start));
                } else {
                    ::kill(piece.end, SIGKILL);
                    ending.push_back(piece.end);
                }
            }
            reap(&ending);
            lock.lock();
        }
    }

    void launch(std::shared_ptr<HostStart> start)
    {
        if (start->letGo.load(std::memory_order_relaxed))
            return;
        auto process = std::make_unique<PersonalityProcess>();
        if (PersonalityFolder::read(start->path, &start->document, &start->error) &&
            process->start(start->program, start->environment, &start->error)) {
            start->process = std::move(process);
            PersonalityLauncher::Pause::pass(PersonalityLauncher::PausePoint::Started, start.get());
            if (start->letGo.load(std::memory_order_relaxed)) {
                // Nobody takes it: it ends (killed, and reaped here later).
                start->process.reset();
                return;
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_answeredMutex);
            m_answered.push_back(start);
        }
        PersonalityLauncher::Pause::pass(PersonalityLauncher::PausePoint::HandedOver, start.get());
        const uint64_t one = 1;
        while (::write(m_wakeGui, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

    /// Reaps what has gone of `ending`.
    static void reap(std::vector<pid_t>* ending)
    {
        for (auto it = ending->begin(); it != ending->end();) {
            int status = 0;
            const pid_t done = ::waitpid(*it, &status, WNOHANG);
            if (done == *it || (done < 0 && errno == ECHILD))
                it = ending->erase(it);
            else
                ++it;
        }
    }

    // -- GUI thread -----------------------------------------------------------------------------

    void answer()
    {
        // Read before the list is taken: a start answered after this read
        // wakes the thread again.
        uint64_t count = 0;
        while (::read(m_wakeGui, &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::vector<std::shared_ptr<HostStart>> answered;
        {
            std::lock_guard<std::mutex> lock(m_answeredMutex);
            answered.swap(m_answered);
        }
        for (const std::shared_ptr<HostStart>& start : answered) {
            // Out of the start first: the asker may let go of its hold in
            // the call.
            PersonalityLauncher::Started started = std::move(start->started);
            start->started = nullptr;
            if (!started) {
                // Let go meanwhile: its process ends.
                start->process.reset();
                continue;
            }
            started(std::move(start->process), start->document, start->error);
        }
    }

    const int m_wakeGui;
    const int m_noWake;
    std::mutex m_queueMutex;
    std::condition_variable m_wakeLauncher;
    std::deque<LauncherWork> m_queue;
    std::mutex m_answeredMutex;
    std::vector<std::shared_ptr<HostStart>> m_answered;
    QPointer<QSocketNotifier> m_notifier;
    // Last: it runs on the members above.
    std::thread m_thread;
};

HostLauncher& launcher()
{
    // Never destroyed: its thread runs until the program ends (see the
    // header).
    static HostLauncher* const instance = new HostLauncher;
    return *instance;
}

} // namespace

std::shared_ptr<void> PersonalityLauncher::start(const QString& program, const QString& document, Started started)
{
    auto start = std::make_shared<HostStart>();
    start->program = program;
    start->environment = PersonalityProcess::hostEnvironment();
    start->path = document;
    start->started = std::move(started);
    auto hold = std::make_shared<HostStartHold>(start);
    HostLauncher& held = launcher();
    const QString unanswerable = held.unanswerable();
    if (!unanswerable.isEmpty()) {
        // Said from the event loop all the same, and not once let go.
        QTimer::singleShot(0, QCoreApplication::instance(), [start, unanswerable] {
            const Started told = std::move(start->started);
            start->started = nullptr;
            if (told)
                told(nullptr, QByteArray(), unanswerable);
        });
        return hold;
    }
    held.watchAnswers();
    held.queue(LauncherWork{std::move(start), -1});
    return hold;
}

void PersonalityLauncher::end(pid_t pid)
{
    if (pid > 0)
        launcher().queue(LauncherWork{nullptr, pid});
}

pid_t PersonalityLauncher::startedProcess(const void* start)
{
    const auto* asked = static_cast<const HostStart*>(start);
    return asked && asked->process ? asked->process->pid() : -1;
}

} // namespace qel::Tactilink
