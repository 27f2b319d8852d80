#pragma once
// The process a personality runs in: the host program the build puts
// beside the program (VarnelPersonalityHost), found next to the program's
// own file, never through PATH.
//
// It starts with an argument list and an environment of its own: one end
// of a new socket pair as its descriptor 3 (every other descriptor of the
// program closed, standard input, output and error on /dev/null: what it
// says reaches the program as its Log frames, never the program's own
// standard error), the root folder as its working folder (not the
// program's), every signal at its default, in a process group of its own,
// and only the locale, the time zone and the sanitizers' options of the
// program's environment (a sanitizer's report goes where its log_path
// option says); home and the XDG folders point where nothing can be (so no
// display, session bus or desktop of the user's is named to it, and no
// settings file of the user's is within reach).
//
// A process that ends by itself is reaped here (reap). One that is killed
// is handed to the launcher thread (PersonalityLauncher), which sends
// SIGKILL once and reaps it as soon as it has gone; from then on nothing
// here waits for it. Either way one thread alone waits for each process,
// so its number is not taken for another's (it is not reused before it is
// reaped).
//
// The thread that owns the object: the GUI thread, or the launcher thread
// while it starts one (with the environment read on the GUI thread).

#include <QByteArray>
#include <QString>

#include <vector>

#include <sys/types.h>

namespace qel::Tactilink {

class PersonalityProcess
{
public:
    /// The host program's file beside the program.
    static QString hostProgram();

    PersonalityProcess() = default;
    /// Kills a process still running.
    ~PersonalityProcess();
    PersonalityProcess(const PersonalityProcess&) = delete;
    PersonalityProcess& operator=(const PersonalityProcess&) = delete;

    /// The environment a host gets (see above), from the program's as it
    /// is now. The thread that may change the environment (the GUI thread).
    static std::vector<QByteArray> hostEnvironment();

    /// Starts `program`; false (with `error`) when it cannot be started.
    bool start(const QString& program, QString* error);
    /// The same with `environment` (hostEnvironment(), read before: the
    /// environment is not read here, so any thread may start one).
    bool start(const QString& program, const std::vector<QByteArray>& environment, QString* error);
    /// The program's end of the socket; the caller owns it from here on.
    int takeSocket();
    pid_t pid() const { return m_pid; }

    /// Hands the process to the launcher thread to be killed and reaped.
    void kill();
    /// Reaps the process if it has ended, waiting at most `waitMs`; true
    /// then, with how it ended in `ending` ("exited with 3", "killed by
    /// signal 11"). False once it was killed (it is the launcher's then).
    bool reap(int waitMs, QString* ending);

private:
    pid_t m_pid = -1;
    int m_socket = -1;
    bool m_killed = false;
    bool m_reaped = false;
};

} // namespace qel::Tactilink
