#pragma once
// Where the hosts of personalities are started, and where killed hosts are
// ended and reaped: one thread of the program's own, the launcher, so that
// the GUI thread spends nothing on their processes. Starting a process
// costs the thread that starts it a copy of the program's page tables and
// the undoing of the child's stack (every processor the program has run on
// flushes its address cache then, a wait of milliseconds when one answers
// late on a loaded machine); ending one costs a signal and waiting for the
// kernel to let it go. The document a host is started for is read there
// too (PersonalityFolder::read), and the personality folder is listed there
// (PersonalityFolder::documents, bounded), so that the GUI thread opens no
// file of a personality folder and a folder of any size holds it for
// nothing. A host is started as PersonalityProcess::start says;
// a killed one (PersonalityProcess::kill) is the launcher's alone from
// then on: it sends SIGKILL once and reaps the process as soon as it has
// gone (looking again every few milliseconds while any is left), and
// nothing else waits for it, so its number is never taken for another
// process's.
//
// The hand-over of a start, between the GUI thread and the launcher:
// - ask (GUI thread): start() reads the environment the host gets, queues
//   the start and returns its hold. The answer comes later from the GUI
//   thread's event loop, never inside the call.
// - start (launcher): takes what is queued, in order. A start whose hold
//   has gone is not started. Else the document is read and the process is
//   started (or not, with the reason); if the hold went meanwhile the
//   process is ended at once, else the start is put on the answered list
//   and the GUI thread is woken (an event posted to a receiver of the GUI
//   thread, one for any number of answers).
// - answer (GUI thread): clears the flag that an event is posted, takes the
//   answered list and hands each process to its asker, unless the hold has
//   gone by then: then the process is killed (back to the launcher to be
//   reaped) and its socket closed.
// A listing goes the same way: asked by list(), listed on the launcher, its
// documents handed to the asker by answer() unless the hold has gone.
// Whether a hold lives is settled on the GUI thread alone (a hold goes
// there, and the asker is answered there), so a start let go at any moment
// (a factory destroyed, a device gone) is never answered, and its process
// ends.
//
// Memory orders: the queue and the answered list are each guarded by a
// mutex, so whatever one thread wrote into a start before it put it on a
// list (the program, environment and document's path; the process, the
// document's bytes and the reason; a listing's documents) is seen by the
// thread that takes it off.
// The flag that an event is posted is sequentially consistent on both sides
// (see answer()). A hold's "let go" flag is a relaxed atomic: it carries no
// data and only spares the launcher a process nobody wants; the GUI thread's
// own look at the hold decides. A start is shared (shared_ptr) by its hold
// and the lists, so it lives while either thread may look at it.
//
// The launcher thread lives as long as the program: a host dies with the
// thread that started it (PR_SET_PDEATHSIG), and hosts may still be ending
// while the program quits (PersonalityReaper).

#include "qelBase/PausePoint.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <sys/types.h>

namespace qel::Tactilink {

class PersonalityProcess;

class PersonalityLauncher
{
public:
    /// The process started and the document's bytes (null when none was,
    /// with `error` saying why).
    using Started = std::function<void(std::unique_ptr<PersonalityProcess> process, const QByteArray& document,
                                       const QString& error)>;

    /// Tests only: where the launcher thread can be held.
    enum class PausePoint {
        /// A process was started; whether its hold still lives is not
        /// looked at yet.
        Started,
        /// The start is on the answered list; the GUI thread is not woken
        /// yet.
        HandedOver,
        /// The GUI thread is woken for the start (an event posted, or one
        /// found waiting to run).
        Woken,
        /// On the GUI thread: the answered list is taken; no start of it is
        /// answered yet (the object passed is null).
        Taken,
    };
    /// One process-wide hook (qelBase/PausePoint.h); the object passed is
    /// the start (startedProcess tells its process).
    using Pause = qel::PauseHook<PausePoint>;

    /// GUI thread: reads the document at `document` and starts `program`
    /// as its host, on the launcher thread; `started` is called on this
    /// thread from its event loop, unless the hold returned is let go (on
    /// this thread) before.
    static std::shared_ptr<void> start(const QString& program, const QString& document, Started started);
    /// The personality documents of a folder (PersonalityFolder::documents).
    using Listed = std::function<void(const QStringList& documents)>;
    /// GUI thread: lists the personality folder `folder` on the launcher
    /// thread; `listed` is called on this thread from its event loop, unless
    /// the hold returned is let go (on this thread) before.
    static std::shared_ptr<void> list(const QString& folder, Listed listed);
    /// Any thread: sends SIGKILL to the host `pid` and reaps it, on the
    /// launcher thread.
    static void end(pid_t pid);

    /// Tests only: the process of the start that passes Started.
    static pid_t startedProcess(const void* start);
};

} // namespace qel::Tactilink

QEL_PAUSE_HOOK_DECLARE(qel::Tactilink::PersonalityLauncher::PausePoint);
