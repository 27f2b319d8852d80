#pragma once
// Runs a piece of a test where /proc is not mounted, as in a container that
// mounts none: in a child process with a mount namespace of its own, /proc
// masked there by an empty tmpfs. The test program's own /proc stays.
//
// Two ways, as two kinds of process meet it:
//   - Privileged: a mount namespace alone (the right to mount, root as here
//     and in CI): the child keeps every right of the test program, the
//     right to open a file by its handle among them;
//   - UserNamespace: a user and a mount namespace, as an unprivileged user
//     may make them: the child has rights inside its namespace only, none
//     over the file systems it sees.
// Either may be impossible where the system allows no such namespace;
// whyNot() then says why, for GTEST_SKIP.
//
// The piece runs in a child forked from the test program: the program's
// other threads (if any) must be idle, holding no lock the piece takes. It
// answers a text: empty when it passed, else what failed. GoogleTest's
// checks inside it do not reach the test; the answer does. A piece that has
// not ended by the hand-over deadline (Gate.h), stuck on a FIFO say, is
// killed and fails: the test program goes on.
//
// The test's own thread only.

#include "TestSupport/Gate.h"

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <cstring>
#include <exception>
#include <chrono>
#include <functional>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel::test {

class WithoutProc
{
public:
    enum class Way { Privileged, UserNamespace };

    static const char* nameOf(Way way) { return way == Way::Privileged ? "privileged" : "user namespace"; }

    /// Runs `piece` in a child without /proc. False when no such child
    /// could be made (whyNot()) or the piece failed (failure()).
    bool run(Way way, const std::function<std::string()>& piece)
    {
        m_whyNot.clear();
        m_failure.clear();
        const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1\n";
        const std::string gidMap = "0 " + std::to_string(::getegid()) + " 1\n";
        int answer[2];
        if (::pipe2(answer, O_CLOEXEC) != 0) {
            m_whyNot = QStringLiteral("pipe: ") + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(answer[0]);
            childMain(way, uidMap, gidMap, answer[1], piece);
        }
        ::close(answer[1]);
        if (child < 0) {
            ::close(answer[0]);
            m_whyNot = QStringLiteral("fork: ") + QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        QByteArray said;
        char buffer[4096];
        const auto until = std::chrono::steady_clock::now() + kHandOverLimit;
        bool ended = false;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd readable = {answer[0], POLLIN, 0};
            const int ready = ::poll(&readable, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                break;
            const ssize_t got = ::read(answer[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // The child's end closed the pipe; a failed read leaves it
                // to the kill below.
                ended = got == 0;
                break;
            }
            said.append(buffer, int(got));
        }
        ::close(answer[0]);
        if (!ended)
            ::kill(child, SIGKILL);
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!ended) {
            m_failure = QStringLiteral("the piece did not end within %1 s and was killed")
                            .arg(std::chrono::seconds(kHandOverLimit).count());
            return false;
        }
        // The first byte: 'n' no namespace, 'r' ran (the piece's answer follows).
        if (said.startsWith('n')) {
            m_whyNot = QString::fromLocal8Bit(said.mid(1));
            return false;
        }
        if (!said.startsWith('r')) {
            m_failure = QStringLiteral("the child ended without an answer (status %1)").arg(status);
            return false;
        }
        m_failure = QString::fromLocal8Bit(said.mid(1));
        return m_failure.isEmpty();
    }

    QString whyNot() const { return m_whyNot; }
    QString failure() const { return m_failure; }

private:
    static bool writeWhole(const char* path, const std::string& text)
    {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        return ::close(fd) == 0 && written;
    }

    static void say(int to, const std::string& text)
    {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(to, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += size_t(n);
        }
    }

    [[noreturn]] static void childMain(Way way, const std::string& uidMap, const std::string& gidMap, int answer,
                                       const std::function<std::string()>& piece)
    {
        const auto no = [&](const char* step) {
            say(answer, std::string("n") + step + ": " + std::strerror(errno));
            ::_exit(0);
        };
        if (way == Way::Privileged) {
            if (::unshare(CLONE_NEWNS) != 0)
                no("a mount namespace");
        } else {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                no("a user namespace");
            if (!writeWhole("/proc/self/setgroups", "deny") || !writeWhole("/proc/self/uid_map", uidMap)
                || !writeWhole("/proc/self/gid_map", gidMap))
                no("the user namespace's ids");
        }
        // Nothing done here reaches the namespace the child came from.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            no("a private mount tree");
        if (::mount("varnel-no-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0)
            no("masking /proc");
        struct statfs kind = {};
        if (::statfs("/proc", &kind) != 0 || kind.f_type == PROC_SUPER_MAGIC)
            no("/proc stays");
        std::string failure;
        try {
            failure = piece();
        } catch (const std::exception& thrown) {
            failure = std::string("it threw: ") + thrown.what();
        }
        say(answer, "r" + failure);
        ::_exit(0);
    }

    QString m_whyNot;
    QString m_failure;
};

} // namespace varnel::test
