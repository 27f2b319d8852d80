/*
 * Turns what a worker thread stored in a task's atomics into state changes, observer calls and at
 * most one undo step, all on the GUI thread. Each update takes a single step, and the start is
 * reported before the end, so work that finishes before the first tick still needs two updates.
 * Tasks and observers refer to each other: the observer holds counted references and the task
 * plain pointers, so both sides have to be undone together.
 */
#include "Tasks/Task.h"

#include "Undo/UndoManager.h"

#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QObject>
#include <QUuid>

#include <algorithm>

TasksNode::TasksNode(qel::INode* parent, const std::string& name, StateMap* map)
    : StateNode(parent, name, map, true)
{
}

TasksNode::~TasksNode() = default;

Task::Observer::~Observer()
{
    // Copy first: detaching drops the references that keep the tasks alive.
    const std::vector<qel::refptr<Task>> tasks = m_tasks;
    // The task's pointer to this observer is not counted, so it has to go now, or the next report
    // would call a destroyed object.
    for (const qel::refptr<Task>& task : tasks) {
        auto& list = task->m_observers;
        list.erase(std::remove(list.begin(), list.end(), this), list.end());
    }
    m_tasks.clear();
}

void Task::Observer::started() {}
void Task::Observer::progressChanged(float) {}
void Task::Observer::finished() {}
void Task::Observer::failed() {}

void Task::Observer::addTask(Task* task)
{
    m_tasks.emplace_back(task);
}

void Task::Observer::removeTask(Task* task)
{
    // A task that is not in the list is ignored. Erasing may drop the last reference to the task,
    // so the caller must hold one of its own if it goes on using it.
    const auto it = std::find(m_tasks.begin(), m_tasks.end(), task);
    if (it != m_tasks.end())
        m_tasks.erase(it);
}

Task::Task(qel::INode* parent, StateMap* map, UndoManager* undoManager, const QString& description,
           bool recordsUndoStep)
    : TasksNode(parent, QUuid::createUuid().toString().toStdString(), map),
      m_undoManager(undoManager),
      m_recordsUndoStep(recordsUndoStep)
{
    // Has to be set before the pool is given the task, since the pool would otherwise delete an
    // object whose life is counted by references.
    setAutoDelete(false);
    if (recordsUndoStep)
        m_undoTitle = QObject::tr(description.toUtf8().constData());
    m_description = addState("Description", StringTranslator::createInitialState(description.toStdString(), false), 0);
    m_progressState = addState("Progress",
                               NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 100.0f, 0.0f, "%.2f %%",
                                                                             NormalizedCurve::Linear),
                               0);
    m_runningState = addState("Running", TwoStateTranslator::createInitialState(false, false, "", ""), 0);
}

Task::~Task()
{
    // Observers hold references, so none is left when the task goes.
    m_observers.clear();
}

void Task::addObserver(Observer* observer)
{
    // A second entry would bring the observer every call twice.
    if (std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end())
        return;
    m_observers.push_back(observer);
    observer->addTask(this);
}

void Task::detachObservers()
{
    // The observer may hold the last reference to this task.
    const qel::refptr<Task> self(this);
    // The list is emptied before any reference is dropped, so the task no longer names an observer
    // that has let go of it.
    const std::vector<Observer*> observers = std::move(m_observers);
    m_observers.clear();
    for (Observer* observer : observers)
        observer->removeTask(this);
}

void Task::update()
{
    const float progress = m_progress.load(std::memory_order_relaxed);
    // Progress starts at 0.001, so the first update lands here. It would do so again after the
    // end, when m_running is false once more; the caller therefore has to stop updating a task
    // once isReported() is true, as the task manager's idle() does.
    if (!m_running && progress > 0.0f) {
        reportStarted();
        return;
    }
    const Outcome outcome = m_outcome.load(std::memory_order_acquire);
    if (m_running && outcome != Outcome::Working) {
        reportEnded(outcome);
        return;
    }
    publishProgress(progress);
}

void Task::reportStarted()
{
    m_running = true;
    setRunningState(true);
    // Looping over a copy keeps the iteration valid if an observer changes the list in its answer.
    // The copy is not updated, so an answer must not destroy another observer.
    for (Observer* observer : std::vector<Observer*>(m_observers))
        observer->started();
}

void Task::reportEnded(Outcome outcome)
{
    // A worker whose last stored progress was 0.98 still ends at 1.0. This goes straight to the
    // state, without a progressChanged() call; after a failure the progress stays where it was.
    if (outcome == Outcome::Succeeded) {
        if (auto* progress = qobject_cast<NormalizedFloatTranslator*>(m_progressState->translator()))
            progress->setValue(1.0f, 0, 0);
    }
    m_running = false;
    setRunningState(false);
    m_reported = true;
    // What the observers change in answer to the result is the task's undo
    // step; opened and closed here, so nothing else can fall into it.
    const bool macro = m_recordsUndoStep && m_undoManager && !m_observers.empty();
    if (macro)
        m_undoManager->beginMacro(m_undoTitle);
    for (Observer* observer : std::vector<Observer*>(m_observers)) {
        if (outcome == Outcome::Succeeded)
            observer->finished();
        else
            observer->failed();
    }
    if (macro)
        m_undoManager->endMacroDroppingEmpty();
}

void Task::publishProgress(float progress)
{
    auto* translator = qobject_cast<NormalizedFloatTranslator*>(m_progressState->translator());
    // Ticks between two worker steps find the same value and tell nobody.
    if (!translator || translator->value() == progress)
        return;
    translator->setValue(progress, 0, 0);
    for (Observer* observer : std::vector<Observer*>(m_observers))
        observer->progressChanged(progress);
}

void Task::setRunningState(bool running)
{
    if (auto* translator = qobject_cast<TwoStateTranslator*>(m_runningState->translator()))
        translator->setState(running);
}
