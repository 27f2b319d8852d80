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
// kill sends SIGKILL once; the process is reaped here (at once when it has
// gone, else at a later start or kill: a killed process becomes a zombie
// that nothing else takes, and its number is not reused meanwhile).
//
// GUI thread.

#include <QString>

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

    /// Starts `program`; false (with `error`) when it cannot be started.
    bool start(const QString& program, QString* error);
    /// The program's end of the socket; the caller owns it from here on.
    int takeSocket();
    pid_t pid() const { return m_pid; }

    void kill();
    /// Reaps the process if it has ended, waiting at most `waitMs`; true
    /// then, with how it ended in `ending` ("exited with 3", "killed by
    /// signal 11").
    bool reap(int waitMs, QString* ending);

private:
    pid_t m_pid = -1;
    int m_socket = -1;
    bool m_killed = false;
    bool m_reaped = false;
};

} // namespace qel::Tactilink
