#include "controller/Tactilink/PersonalityLauncher.h"

#include "controller/Tactilink/PersonalityFolder.h"
#include "controller/Tactilink/PersonalityProcess.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

QEL_PAUSE_HOOK_DEFINE(qel::Tactilink::PersonalityLauncher::PausePoint);

namespace qel::Tactilink {

namespace {

/// How soon the launcher looks again for killed processes that have not
/// gone yet.
constexpr std::chrono::milliseconds kLookAgainForEnding{5};

/// One start asked for, or one listing.
struct HostStart
{
    // Set when asked; read by the launcher.
    bool isListing = false;
    QString program;
    std::vector<QByteArray> environment;
    /// The document's path, or the folder's.
    QString path;
    // Set by the launcher before the hand-over; taken by the GUI thread.
    std::unique_ptr<PersonalityProcess> process;
    QByteArray document;
    QString error;
    QStringList documents;
    /// The hold was let go: a hint for the launcher (see the header).
    std::atomic<bool> letGo{false};
    /// GUI thread only: the asker's answer; both empty once the hold has
    /// gone.
    PersonalityLauncher::Started started;
    PersonalityLauncher::Listed listed;
};

/// What the asker holds: let go (on the GUI thread), the start is dropped.
struct HostStartHold
{
    explicit HostStartHold(std::shared_ptr<HostStart> start) : start(std::move(start)) {}
    ~HostStartHold()
    {
        start->started = nullptr;
        start->listed = nullptr;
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

/// The GUI thread's end of the hand-over: an event posted to it runs the
/// answers there.
class AnswerReceiver : public QObject
{
public:
    explicit AnswerReceiver(std::function<void()> answer) : m_answer(std::move(answer)) {}
    static QEvent::Type type()
    {
        static const auto registered = QEvent::Type(QEvent::registerEventType());
        return registered;
    }
    bool event(QEvent* event) override
    {
        if (event->type() != type())
            return QObject::event(event);
        m_answer();
        return true;
    }

private:
    const std::function<void()> m_answer;
};

class HostLauncher
{
public:
    /// Made by the first start, on the GUI thread: the receiver lives there.
    HostLauncher() : m_receiver([this] { answer(); }), m_thread([this] { run(); }) {}

    /// Any thread.
    void queue(LauncherWork work)
    {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_queue.push_back(std::move(work));
        }
        m_wakeLauncher.notify_one();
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
        if (start->isListing) {
            start->documents = PersonalityFolder::documents(start->path);
            handOver(std::move(start));
            return;
        }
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
        handOver(std::move(start));
    }

    /// Puts `start` on the answered list and wakes the GUI thread.
    void handOver(std::shared_ptr<HostStart> start)
    {
        {
            std::lock_guard<std::mutex> lock(m_answeredMutex);
            m_answered.push_back(start);
        }
        PersonalityLauncher::Pause::pass(PersonalityLauncher::PausePoint::HandedOver, start.get());
        // One event for any number of answers: none is posted while one
        // waits to run (see answer()).
        if (!m_answerPosted.exchange(true))
            QCoreApplication::postEvent(&m_receiver, new QEvent(AnswerReceiver::type()));
        PersonalityLauncher::Pause::pass(PersonalityLauncher::PausePoint::Woken, start.get());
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
        // Cleared before the list is taken: a start answered after this
        // posts again. Both sides are sequentially consistent: a launcher
        // that saw the flag still set put its start on the list before this
        // clears it, so the take below finds it.
        m_answerPosted.store(false);
        for (const std::shared_ptr<HostStart>& start : takeAnswered()) {
            // Out of the start first: the asker may let go of its hold in
            // the call.
            PersonalityLauncher::Started started = std::move(start->started);
            PersonalityLauncher::Listed listed = std::move(start->listed);
            start->started = nullptr;
            start->listed = nullptr;
            if (listed)
                listed(start->documents);
            else if (started)
                started(std::move(start->process), start->document, start->error);
            else
                // Let go meanwhile: its process ends.
                start->process.reset();
        }
    }

    /// The answered list, emptied.
    std::vector<std::shared_ptr<HostStart>> takeAnswered()
    {
        std::vector<std::shared_ptr<HostStart>> answered;
        {
            std::lock_guard<std::mutex> lock(m_answeredMutex);
            answered.swap(m_answered);
        }
        PersonalityLauncher::Pause::pass(PersonalityLauncher::PausePoint::Taken, nullptr);
        return answered;
    }

    std::mutex m_queueMutex;
    std::condition_variable m_wakeLauncher;
    std::deque<LauncherWork> m_queue;
    std::mutex m_answeredMutex;
    std::vector<std::shared_ptr<HostStart>> m_answered;
    std::atomic<bool> m_answerPosted{false};
    AnswerReceiver m_receiver;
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
    launcher().queue(LauncherWork{std::move(start), -1});
    return hold;
}

std::shared_ptr<void> PersonalityLauncher::list(const QString& folder, Listed listed)
{
    auto listing = std::make_shared<HostStart>();
    listing->isListing = true;
    listing->path = folder;
    listing->listed = std::move(listed);
    auto hold = std::make_shared<HostStartHold>(listing);
    launcher().queue(LauncherWork{std::move(listing), -1});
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
