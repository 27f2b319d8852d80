#pragma once
// Frees a thread stuck opening the FIFO at `path`, so that a failing test
// fails rather than hangs; stop() tells whether one was. From ten seconds on
// (or `after`), the other end is opened: for a stuck reader (the default) a
// writer opens it (which only succeeds while a reader waits there) and
// closes it again, so the reader's open returns and its read finds the end;
// for a stuck writer (an open for writing that waits for a reader) a reader
// opens it and keeps it open until stop, so the writer's open returns and
// its writes find room.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace varnel::test {

class FifoRescue
{
public:
    /// The side that may be stuck.
    enum class Stuck { Reader, Writer };

    explicit FifoRescue(const QString& path, Stuck stuck = Stuck::Reader,
                        std::chrono::milliseconds after = std::chrono::seconds(10))
        : m_path(QFile::encodeName(path)), m_stuck(stuck), m_after(after), m_thread([this] { run(); })
    {
    }
    ~FifoRescue() { stop(); }
    /// Stops watching; true when a thread was stuck there.
    bool stop()
    {
        m_done.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_reader >= 0)
            ::close(m_reader);
        m_reader = -1;
        return m_rescued.load();
    }

private:
    void run()
    {
        const auto from = std::chrono::steady_clock::now() + m_after;
        while (!m_done.load()) {
            if (std::chrono::steady_clock::now() >= from) {
                if (m_stuck == Stuck::Writer) {
                    // Opening a reader never waits; whether a writer was
                    // there shows in the writer's open returning.
                    m_reader = ::open(m_path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    m_rescued.store(true);
                    return;
                }
                const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    m_rescued.store(true);
                    ::close(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    QByteArray m_path;
    const Stuck m_stuck;
    const std::chrono::milliseconds m_after;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_rescued{false};
    int m_reader = -1;
    std::thread m_thread;
};

} // namespace varnel::test
