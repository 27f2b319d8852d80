#pragma once
// The node "TaskManager": runs tasks on a pool of its own and, on every idle
// tick of the GUI thread, lets each task publish what its worker stored,
// removes the tasks reported as ended and keeps "Busy" on while any task was
// there at the start of the tick (so it goes off one tick after the last).
//
// GUI thread only, except the tasks' run() on the pool's threads. The
// manager holds every started task until its run() has returned: its
// destructor stops the pool taking queued tasks, asks the running ones to
// stop and waits for them before it lets go of any task.

#include "StateMap/StateNode.h"

#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QList>
#include <QString>

class QThreadPool;
class Task;
class TasksNode;

class TaskManagerController : public StateNode, public qel::refcounted
{
public:
    /// Threads of the pool: conversions beyond this wait for a free one.
    static constexpr int kMaxThreads = 20;

    /// Tests only: where the destructor can hold the GUI thread.
    enum class PausePoint : int {
        /// Queued tasks are dropped and running ones asked to stop, not yet
        /// waited for.
        BeforeWaitingForTasks,
    };
    /// One process-wide hook (qelBase/PausePoint.h); the object passed is
    /// the manager.
    using Pause = qel::PauseHook<PausePoint>;

    TaskManagerController(qel::INode* parent, const std::string& name, StateMap* map);
    ~TaskManagerController() override;

    /// Hands `task` to the pool with `priority` and keeps it until it is
    /// reported ended. Always answers the empty text.
    QString startTask(Task* task, int priority);
    /// One tick: updates every task, removes those reported ended, sets
    /// "Busy".
    void idle();

    /// The parent of new tasks.
    TasksNode* tasksNode() const { return m_tasks.get(); }
    int maxThreadCount() const;
    int startedCount() const { return m_started.size(); }

private:
    QThreadPool* m_pool;
    qel::refptr<TasksNode> m_tasks;
    QList<qel::refptr<Task>> m_started;
    qel::refptr<Property> m_busy;
};

QEL_PAUSE_HOOK_DECLARE(TaskManagerController::PausePoint);
