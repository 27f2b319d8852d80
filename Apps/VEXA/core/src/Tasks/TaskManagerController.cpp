#include "Tasks/TaskManagerController.h"

#include "Tasks/Task.h"

#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include <QThreadPool>
#include <QtGlobal>

QEL_PAUSE_HOOK_DEFINE(TaskManagerController::PausePoint);

TaskManagerController::TaskManagerController(qel::INode* parent, const std::string& name, StateMap* map)
    : StateNode(parent, name, map, true), m_pool(new QThreadPool)
{
    m_pool->setMaxThreadCount(kMaxThreads);
    qDebug("%s Max Thread Count: %d", Q_FUNC_INFO, m_pool->maxThreadCount());
    m_tasks = new TasksNode(this, "Tasks", map);
    m_tasks->setFixed(true);
    m_busy = addState("Busy", TwoStateTranslator::createInitialState(false, false, "Off", "On"), 0);
}

TaskManagerController::~TaskManagerController()
{
    // A running run() uses its task: stop the queue, ask the running ones
    // to end (a long stretch must not hold the program's end), and wait
    // for them before any task can be released.
    m_pool->clear();
    for (const qel::refptr<Task>& task : m_started)
        task->requestStop();
    Pause::pass(PausePoint::BeforeWaitingForTasks, this);
    m_pool->waitForDone();
    delete m_pool;
    for (const qel::refptr<Task>& task : m_started) {
        // Tasks the pool never ran have no outcome; for those that ran,
        // this orders their last writes before the release below.
        (void)task->outcome();
    }
    m_busy = nullptr;
    m_started.clear();
    m_tasks = nullptr;
}

QString TaskManagerController::startTask(Task* task, int priority)
{
    m_started.append(qel::refptr<Task>(task));
    m_pool->start(task, priority);
    return QString();
}

void TaskManagerController::idle()
{
    const qel::INode::NodeList children = m_tasks->children();
    const bool busy = !children.empty();
    for (qel::INode* child : children) {
        auto* task = dynamic_cast<Task*>(child);
        if (!task)
            continue;
        task->update();
        if (!task->isReported())
            continue;
        const qel::refptr<Task> held(task);
        m_tasks->removeChildNode(task);
        m_started.removeOne(held);
        task->detachObservers();
    }
    auto* busyState = qobject_cast<TwoStateTranslator*>(m_busy->translator());
    if (busyState && busyState->state() != busy)
        busyState->setState(busy);
}

int TaskManagerController::maxThreadCount() const
{
    return m_pool->maxThreadCount();
}
