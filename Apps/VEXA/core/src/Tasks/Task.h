#pragma once
// Background work: a Task is at once a QRunnable that a pool thread runs and
// a state node ("Description", "Progress", "Running") that the user
// interface shows. The hand-over between the two threads is two fields: the
// worker stores its progress and, last, its outcome; the GUI thread reads
// them in update(), which the task manager calls on every idle tick, and only
// there are states, observers and the undo stack touched. A third field goes
// the other way: a request to stop, which the worker reads between steps.
//
// A task that records its result as one undo step (the open-macro flag)
// opens that macro only around its observers' reaction to the end of the
// work, within one update: holding a macro open across ticks would fold the
// user's own edits during the work into it and block undo meanwhile.
//
// Lifetime by reference count (the manager's started list, observers); the
// pool never deletes a task (auto-delete is off), and the manager keeps each
// started task alive until its run() has returned.

#include "StateMap/StateNode.h"

#include "qelBase/Refcounted.h"

#include <QRunnable>
#include <QString>

#include <atomic>
#include <vector>

class UndoManager;

/// A state node with nothing of its own: the base of Task and the type of
/// the task manager's "Tasks" node. Adds itself to its parent.
class TasksNode : public StateNode, public qel::refcounted
{
public:
    TasksNode(qel::INode* parent, const std::string& name, StateMap* map);
    ~TasksNode() override;
};

class Task : public QRunnable, public TasksNode
{
public:
    /// How the work ended, as the worker stores it.
    enum class Outcome : int {
        Working,   ///< run() has not ended
        Succeeded, ///< run() ended and did its job
        Failed,    ///< run() ended without a result (nothing is left behind)
    };

    /// Told of a task's course on the GUI thread. Keeps the tasks it
    /// observes alive; its destructor detaches it from them.
    class Observer
    {
    public:
        Observer() = default;
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;
        virtual ~Observer();
        virtual void started();
        virtual void progressChanged(float progress);
        /// The work ended with its result.
        virtual void finished();
        /// The work ended without a result; told instead of finished().
        virtual void failed();

        /// Only Task::addObserver and Task::detachObservers call these.
        void addTask(Task* task);
        void removeTask(Task* task);

    private:
        std::vector<qel::refptr<Task>> m_tasks;
    };

    /// A child named by a new UUID under `parent` (the manager's "Tasks"
    /// node). With `recordsUndoStep`, the observers' reaction to the end is
    /// one undo step titled with the translated description.
    Task(qel::INode* parent, StateMap* map, UndoManager* undoManager, const QString& description,
         bool recordsUndoStep);
    ~Task() override;

    /// Pool thread: the work. Stores progress through setProgress and ends
    /// with setOutcome (never touches states or observers).
    void run() override = 0;
    /// GUI thread: publishes what the worker stored; one of "started",
    /// "ended", "progress" per call.
    virtual void update();

    /// Appends `observer` unless it is already there.
    void addObserver(Observer* observer);
    /// Drops every observer's reference to this task.
    void detachObservers();

    /// Asks run() to end soon without its result (it then ends as failed).
    /// Any thread; a task that never asks goes on to its end.
    void requestStop() { m_stopRequested.store(true, std::memory_order_relaxed); }

    bool isReported() const { return m_reported; }
    bool isRunning() const { return m_running; }
    /// Any thread.
    Outcome outcome() const { return m_outcome.load(std::memory_order_acquire); }
    float progress() const { return m_progress.load(std::memory_order_relaxed); }
    Property* descriptionProperty() const { return m_description.get(); }
    Property* progressProperty() const { return m_progressState.get(); }
    Property* runningProperty() const { return m_runningState.get(); }

protected:
    /// Worker thread.
    void setProgress(float progress) { m_progress.store(progress, std::memory_order_relaxed); }
    /// Worker thread, last: the task may be destroyed on the GUI thread as
    /// soon as it is stored.
    void setOutcome(Outcome outcome) { m_outcome.store(outcome, std::memory_order_release); }
    /// Worker thread, between steps of the work.
    bool stopRequested() const { return m_stopRequested.load(std::memory_order_relaxed); }

private:
    void reportStarted();
    void reportEnded(Outcome outcome);
    void publishProgress(float progress);
    void setRunningState(bool running);

    UndoManager* m_undoManager;
    bool m_running = false;
    bool m_reported = false;
    // Relaxed for progress: a value read a tick late is harmless. The outcome
    // is stored with release after the last progress store and loaded with
    // acquire, so the GUI thread that sees the end sees all the work.
    std::atomic<Outcome> m_outcome{Outcome::Working};
    // The first update reports the start even before the worker wrote.
    std::atomic<float> m_progress{0.001f};
    // Relaxed: the flag carries no data, and a step seen late only ends the
    // work one step later.
    std::atomic<bool> m_stopRequested{false};
    bool m_recordsUndoStep;
    QString m_undoTitle;
    qel::refptr<Property> m_description;
    qel::refptr<Property> m_progressState;
    qel::refptr<Property> m_runningState;
    std::vector<Observer*> m_observers;
};
