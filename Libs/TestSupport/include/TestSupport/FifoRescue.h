#pragma once
// Frees a reader stuck opening the FIFO at `path`: from ten seconds on, a
// writer opens it (which only succeeds while a reader waits there) and
// closes it again, so the reader's open returns and its read finds the
// end. A failing test then fails rather than hangs; stop() tells whether
// one was.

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
    explicit FifoRescue(const QString& path) : m_path(QFile::encodeName(path)), m_thread([this] { run(); }) {}
    ~FifoRescue() { stop(); }
    /// Stops watching; true when a reader was stuck there.
    bool stop()
    {
        m_done.store(true);
        if (m_thread.joinable())
            m_thread.join();
        return m_rescued.load();
    }

private:
    void run()
    {
        const auto from = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_done.load()) {
            if (std::chrono::steady_clock::now() >= from) {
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
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_rescued{false};
    std::thread m_thread;
};

} // namespace varnel::test
