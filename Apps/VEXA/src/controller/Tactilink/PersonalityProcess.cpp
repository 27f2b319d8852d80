/*
 * Runs a host program as a child process and keeps the two things needed to deal with it, its pid
 * and the program's end of a socket pair. start() fills both or, on failure, neither; takeSocket()
 * then passes the socket on. The process leaves by one of two exits: reap() collects its status
 * here, or kill() hands the pid to PersonalityLauncher. The flags m_reaped and m_killed close each
 * exit once the other has been used, and the destructor goes through kill() for whatever is left.
 */
#include "controller/Tactilink/PersonalityProcess.h"

#include "controller/Tactilink/PersonalityLauncher.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qel::Tactilink {

namespace {

constexpr char kHostName[] = "VarnelPersonalityHost";
/// Where home and the XDG folders point: a path under a file, which can be
/// no folder.
constexpr char kNoFolder[] = "/dev/null/personality-host";
/// The host's end of the socket.
constexpr int kChannelFd = 3;

QString describeStatus(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    if (WIFEXITED(status))
        return QStringLiteral("exited with %1").arg(WEXITSTATUS(status));
    return QStringLiteral("ended");
}

} // namespace

std::vector<QByteArray> PersonalityProcess::hostEnvironment()
{
    // An allow-list, so a variable nobody thought of stays out: "LC_ALL=C" is copied whole,
    // "PATH=/usr/bin" is not. The names appended after the loop are not on the list, so none of
    // them can appear twice.
    std::vector<QByteArray> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const QByteArray text(*entry);
        const QByteArray name = text.left(text.indexOf('='));
        if (name == "LANG" || name == "LANGUAGE" || name.startsWith("LC_") || name == "TZ" ||
            name.endsWith("SAN_OPTIONS"))
            entries.push_back(text);
    }
    for (const char* folder : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        entries.push_back(QByteArray(folder) + '=' + kNoFolder);
    entries.push_back("QML_DISABLE_DISK_CACHE=1");
    return entries;
}

QString PersonalityProcess::hostProgram()
{
    // /proc/self/exe: the program's own file, whatever PATH or the working
    // folder say.
    const QFileInfo self(QStringLiteral("/proc/self/exe"));
    // Where /proc is not mounted the link cannot be read, and Qt's own idea of the application
    // folder is used.
    const QString folder = self.exists() ? QFileInfo(self.symLinkTarget()).absolutePath()
                                         : QCoreApplication::applicationDirPath();
    return QDir(folder).filePath(QString::fromLatin1(kHostName));
}

PersonalityProcess::~PersonalityProcess()
{
    // A socket given away by takeSocket() has left -1 here, so its new owner's descriptor is not
    // closed.
    if (m_socket >= 0)
        ::close(m_socket);
    kill();
}

bool PersonalityProcess::start(const QString& program, QString* error)
{
    return start(program, hostEnvironment(), error);
}

bool PersonalityProcess::start(const QString& program, const std::vector<QByteArray>& environment, QString* error)
{
    int pair[2];
    // Close-on-exec on both ends keeps them out of any other program that is started meanwhile.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = QStringLiteral("no socket for it (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // The host's end above the descriptors the copy below writes over, so
    // that the copy clears its close-on-exec flag.
    const int hostEnd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, kChannelFd + 1);
    ::close(pair[1]);
    if (hostEnd < 0) {
        ::close(pair[0]);
        *error = QStringLiteral("no socket for it (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }

    // argv and envp only point into these byte arrays and into `environment`, so all of them must
    // live until posix_spawn has returned.
    const QByteArray path = QFile::encodeName(program);
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    char* const argv[] = {const_cast<char*>(path.constData()), const_cast<char*>("--parent"),
                          const_cast<char*>(parent.constData()), nullptr};
    std::vector<char*> envp;
    for (const QByteArray& entry : environment)
        envp.push_back(const_cast<char*>(entry.constData()));
    envp.push_back(nullptr);

    // The child carries these out in the order added. With hostEnd at 7, descriptors 0 to 2 are
    // opened first, 7 is copied to 3, and closing from 4 upwards then removes 7 itself; closing
    // before the copy would lose the socket.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, hostEnd, kChannelFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kChannelFd + 1);
    // The program is executed after this step, so a relative path would be looked up from the root
    // folder.
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals are inherited across exec, hence both the empty mask and the
    // full set of defaults.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 means a new group numbered as the child's pid; a signal sent to the program's group,
    // such as the terminal's interrupt, does not reach the host.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    // The parent's copy of hostEnd is closed right after this: while it stayed open, the program
    // would not see end of file when the host goes.
    const int failed = ::posix_spawn(&m_pid, path.constData(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(hostEnd);
    // posix_spawn returns the error number instead of setting errno. The pid goes back to -1
    // because its content is unspecified after a failure, and kill() and reap() rely on that value
    // to do nothing.
    if (failed != 0) {
        m_pid = -1;
        ::close(pair[0]);
        *error = QStringLiteral("%1 does not start (%2)").arg(program, QString::fromLocal8Bit(std::strerror(failed)));
        return false;
    }
    m_socket = pair[0];
    return true;
}

int PersonalityProcess::takeSocket()
{
    // A second call returns -1.
    const int socket = m_socket;
    m_socket = -1;
    return socket;
}

void PersonalityProcess::kill()
{
    if (m_pid <= 0 || m_killed || m_reaped)
        return;
    // Set before the hand-over, so reap() no longer calls waitpid for a pid the launcher waits
    // for.
    m_killed = true;
    PersonalityLauncher::end(m_pid);
}

bool PersonalityProcess::reap(int waitMs, QString* ending)
{
    // A repeated call after a successful reap returns true again but leaves `ending` as it was.
    if (m_pid <= 0 || m_reaped || m_killed)
        return m_reaped;
    // Checks before it sleeps: waitMs 0 makes one check without waiting, waitMs 5 makes six checks
    // with five sleeps between them.
    for (int waited = 0;; ++waited) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for; its status is unknown then, so the
        // plain "ended" is reported.
        if (done == m_pid || (done < 0 && errno == ECHILD)) {
            m_reaped = true;
            *ending = done == m_pid ? describeStatus(status) : QStringLiteral("ended");
            return true;
        }
        if (waited >= waitMs)
            break;
        ::usleep(1000);
    }
    return false;
}

} // namespace qel::Tactilink
