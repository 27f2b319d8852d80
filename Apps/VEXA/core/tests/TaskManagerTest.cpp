/*
 * Drives the task manager and the time-stretch task by hand: the test calls the manager's idle()
 * itself, and a gated worker waits until the test lets it on, so the order between the two threads
 * is set and not timed. A typical test builds a TaskFixture, starts a GatedTask, opens its gate,
 * waits until the worker has counted its step, and only then calls idle() and compares the
 * observer's log, the state map and the undo steps. The two destruction tests release their worker
 * from a pause callback, which finds the gate in the global destroyGate. The time-stretch tests
 * run a fake engine on real wav files in a temporary folder.
 */
#include "Tasks/TaskManagerController.h"
#include "Tasks/Task.h"
#include "Tasks/TimeStretchTask.h"
#include "Undo/UndoManager.h"

#include "StateMap/IdleStateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"

#include "platform/timestretch/FakeTimeStretchEngine.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/wavFileReader.h"
#include "qelFileFormats/wavFileWriter.h"

#include "TestSupport/Gate.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace taskmanagertest {

/// Lets the test release a worker one step at a time and wait until it has
/// taken a step. Outlives the tasks it drives: a worker that has stored its
/// outcome touches only the gate. A wait of the test's that runs past the
/// hand-over deadline (TestSupport/Gate.h) fails and lets every step pass
/// from then on, so that the workers end and the manager's end does not
/// wait for them for ever; a worker's own wait has the deadline too.
class Gate
{
public:
    /// Worker: waits for one permit.
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The deadline's failure is reported once: setting the free flag makes the passes that
        // follow return without waiting.
        if (!varnel::test::waitAtHandOver(m_changed, lock, [&] { return m_permits > 0 || m_free; })) {
            ADD_FAILURE() << "a task's worker was never let on";
            m_free = true;
        }
        // A pass uses up its permit, so open(2) lets exactly two passes through. Once the gate is
        // free the count no longer matters and is left alone, or it would fall below zero.
        if (!m_free)
            --m_permits;
    }
    /// Worker: counts one step taken.
    void reached()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted under the mutex that waitFor reads with: a test that sees the step also sees
        // what the worker stored before it, such as the outcome.
        ++m_steps;
        m_changed.notify_all();
    }
    /// Test: permits `n` more passes.
    void open(int n = 1)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Permits add up and are kept, so the test may open the gate before the worker has arrived
        // at it.
        m_permits += n;
        m_changed.notify_all();
    }
    // Takes the mutex itself, so it must not be called with the mutex held.
    int steps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_steps;
    }
    /// Test: waits until `steps` steps have been taken in all; false (and
    /// every step let pass) once the deadline passed.
    [[nodiscard]] bool waitFor(int steps)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count is a running total that is never reset: after waitFor(1) the next step is
        // awaited with waitFor(2).
        if (varnel::test::waitAtHandOver(m_changed, lock, [&] { return m_steps >= steps; }))
            return true;
        // Wakes a worker that still waits in pass(). The caller's ASSERT_TRUE then leaves the
        // test, and the manager's end finds a worker that can finish.
        m_free = true;
        m_changed.notify_all();
        return false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_permits = 0;
    int m_steps = 0;
    // Once set it stays set for the rest of the gate's life.
    bool m_free = false;
};

/// When a task was destroyed, counted in steps its worker had taken.
struct Destruction
{
    std::atomic<int> count{0};
    // Starts at -1 to tell a task never destroyed from one destroyed before its worker's first
    // step, which stores 0.
    std::atomic<int> stepsTaken{-1};
};

/// Per pass of its gate: stores the next progress value (one step each),
/// then, after one more pass, the outcome (a last step).
class GatedTask : public Task
{
public:
    // The worker needs one permit more than there are progress values: {0.5f} makes two steps, {}
    // makes one. A Destruction passed in must outlive the task.
    GatedTask(TaskManagerController* manager, UndoManager* undo, std::shared_ptr<Gate> gate,
              std::vector<float> progress, Outcome outcome, bool recordsUndoStep = false,
              Destruction* destroyed = nullptr)
        : Task(manager->tasksNode(), manager->stateMap(), undo, "Converting file x.wav", recordsUndoStep),
          m_gate(std::move(gate)), m_progress(std::move(progress)), m_outcome(outcome), m_destroyed(destroyed)
    {
    }
    ~GatedTask() override
    {
        if (m_destroyed) {
            m_destroyed->count.fetch_add(1);
            // Read while m_gate is still alive, so the number tells how far the worker had come
            // when the task went.
            m_destroyed->stepsTaken.store(m_gate->steps());
        }
    }
    void run() override
    {
        // Keep the gate: the task may be gone once its outcome is stored.
        const std::shared_ptr<Gate> gate = m_gate;
        for (float p : m_progress) {
            gate->pass();
            setProgress(p);
            gate->reached();
        }
        gate->pass();
        // Stored before the step is counted, so that an idle() called after waitFor finds the
        // outcome. From here on only the local gate is used, no member.
        setOutcome(m_outcome);
        gate->reached();
    }

private:
    std::shared_ptr<Gate> m_gate;
    std::vector<float> m_progress;
    Outcome m_outcome;
    Destruction* m_destroyed;
};

/// Writes progress as fast as it can while the GUI thread publishes it.
class BusyTask : public Task
{
public:
    // Has no undo manager and no gate: the test can't tell how many of its values get published,
    // only their order.
    BusyTask(TaskManagerController* manager, int steps)
        : Task(manager->tasksNode(), manager->stateMap(), nullptr, "busy", false), m_steps(steps)
    {
    }
    void run() override
    {
        // With 200000 steps the values run from just above 0.01 to about 1.
        const int steps = m_steps;
        // From above the initial 0.001, so that what is published only rises.
        for (int i = 1; i <= steps; ++i)
            setProgress(0.01f + 0.99f * float(i) / float(steps));
        setOutcome(Outcome::Succeeded);
    }

private:
    int m_steps;
};

// Joins the calls into one string, so a single comparison checks their order and their number. The
// two end entries carry no trailing space: tests look for them in the last 8 ("finished") or 6
// ("failed") characters.
class LogObserver : public Task::Observer
{
public:
    void started() override { log += "started "; }
    void progressChanged(float progress) override
    {
        // QString::number keeps six significant digits, so the float 0.001 reads "0.001" and not
        // its longer exact value.
        log += "progress:" + QString::number(double(progress)).toStdString() + " ";
        values.push_back(progress);
    }
    void finished() override { log += "finished"; }
    void failed() override { log += "failed"; }

    std::string log;
    std::vector<float> values;
};

// Holds a whole small session: state map, client node, manager, undo manager and two undoable text
// properties. Members are built in the order declared, each from those above it.
class TaskFixture
{
public:
    TaskFixture()
    {
        // Both start empty and are addressed by position, A as 0 and B as 1. Registering them
        // records nothing, so the undo stack starts with no steps.
        for (const char* name : {"A", "B"}) {
            props.push_back(client->addState(name, StringTranslator::createInitialState("", false), 0));
            undo.registerProperty(props.back().get());
        }
    }
    // The manager must go first. Left to the members' reverse order, the undo manager would be
    // destroyed before it, while a running task may still hold a pointer to it.
    ~TaskFixture() { manager = nullptr; }

    bool busy() const { return twoState("/Client/TaskManager/Busy"); }
    bool twoState(const std::string& path) const
    {
        // The path must name an existing property with a two-state translator, as the cast's
        // result is used unchecked.
        return qobject_cast<TwoStateTranslator*>(map->property(path)->translator())->state();
    }
    float progressOf(Task* task) const
    {
        return qobject_cast<NormalizedFloatTranslator*>(task->progressProperty()->translator())->value();
    }
    // Counts the nodes below the manager's tasks node, not the objects: it drops to 0 when the
    // manager removes a task, even if the test still holds a reference.
    size_t liveTasks() const { return manager->tasksNode()->children().size(); }
    void setText(int index, const char* text)
    {
        // Writing through the translator makes this an ordinary property change, which the undo
        // manager observes and records.
        qobject_cast<StringTranslator*>(props[size_t(index)]->translator())->setString(text);
    }
    std::string text(int index) const
    {
        return qobject_cast<StringTranslator*>(props[size_t(index)]->translator())->string().toStdString();
    }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<IdleStateMap> map{new IdleStateMap(factory.get())};
    std::unique_ptr<StateNode> client = std::make_unique<StateNode>(nullptr, "Client", map.get(), false);
    qel::refptr<TaskManagerController> manager{new TaskManagerController(client.get(), "TaskManager", map.get())};
    UndoManager undo;
    std::vector<qel::refptr<Property>> props;
};

TEST(TaskManager, ReportsStartProgressAndEndOnceEachAndBusyGoesOffATickLater)
{
    TaskFixture f;
    EXPECT_EQ(f.manager->maxThreadCount(), TaskManagerController::kMaxThreads);
    EXPECT_EQ(TaskManagerController::kMaxThreads, 20);
    auto gate = std::make_shared<Gate>();
    LogObserver observer;
    qel::refptr<Task> task(new GatedTask(f.manager.get(), &f.undo, gate, {0.5f}, Task::Outcome::Succeeded));
    task->addObserver(&observer);
    // Added a second time, yet the log below must show each call once.
    task->addObserver(&observer);
    EXPECT_FALSE(f.twoState(task->runningProperty()->path().str()));
    EXPECT_EQ(f.progressOf(task.get()), 0.0f);
    EXPECT_EQ(f.manager->startTask(task.get(), 0), QString());

    // The first tick reports the start alone; the initial progress follows with the next one.
    f.manager->idle();
    EXPECT_EQ(observer.log, "started ");
    EXPECT_TRUE(f.twoState(task->runningProperty()->path().str()));
    EXPECT_TRUE(f.busy());

    // Nothing written yet: the initial progress is published once.
    f.manager->idle();
    // A tick without a new value must not report the old one again.
    f.manager->idle();
    EXPECT_EQ(observer.log, "started progress:0.001 ");

    // One permit: the worker stores 0.5 and then waits before its outcome, so the task still runs
    // during both ticks below.
    gate->open();
    ASSERT_TRUE(gate->waitFor(1));
    f.manager->idle();
    f.manager->idle();
    EXPECT_EQ(observer.log, "started progress:0.001 progress:0.5 ");
    EXPECT_EQ(f.progressOf(task.get()), 0.5f);

    gate->open();
    ASSERT_TRUE(gate->waitFor(2));
    f.manager->idle();
    // The progress property jumps to 1 at the end, but the observer hears of it only through
    // finished(): no "progress:1" appears in the log.
    EXPECT_EQ(observer.log, "started progress:0.001 progress:0.5 finished");
    EXPECT_EQ(f.progressOf(task.get()), 1.0f);
    EXPECT_FALSE(f.twoState(task->runningProperty()->path().str()));
    EXPECT_EQ(f.liveTasks(), 0u) << "removed in the tick that reports it";
    EXPECT_EQ(f.manager->startedCount(), 0);
    EXPECT_TRUE(f.busy()) << "on for the tick in which the last task ends";
    // This tick finds no task left and turns Busy off. The log compared again shows that the end
    // is not reported twice.
    f.manager->idle();
    EXPECT_FALSE(f.busy());
    EXPECT_EQ(observer.log, "started progress:0.001 progress:0.5 finished");
}

TEST(TaskManager, OnlyTheEndedTaskIsRemoved)
{
    TaskFixture f;
    auto fast = std::make_shared<Gate>();
    auto slow = std::make_shared<Gate>();
    // The test keeps no reference to either task; the manager's is the one that holds them.
    f.manager->startTask(new GatedTask(f.manager.get(), &f.undo, fast, {}, Task::Outcome::Succeeded), 0);
    f.manager->startTask(new GatedTask(f.manager.get(), &f.undo, slow, {}, Task::Outcome::Succeeded), 0);
    f.manager->idle();
    // The slow worker still waits at its own gate, so exactly one task can have ended.
    fast->open();
    ASSERT_TRUE(fast->waitFor(1));
    f.manager->idle();
    EXPECT_EQ(f.liveTasks(), 1u);
    // Busy goes off a tick late, so one more tick is needed before the check: without it Busy
    // would be on even if the manager had forgotten the slow task.
    f.manager->idle();
    EXPECT_TRUE(f.busy());
    slow->open();
    ASSERT_TRUE(slow->waitFor(1));
    f.manager->idle();
    f.manager->idle();
    EXPECT_EQ(f.liveTasks(), 0u);
    EXPECT_FALSE(f.busy());
}

TEST(TaskManager, AFailedTaskIsReportedAsFailed)
{
    TaskFixture f;
    auto gate = std::make_shared<Gate>();
    LogObserver observer;
    qel::refptr<Task> task(new GatedTask(f.manager.get(), &f.undo, gate, {0.25f}, Task::Outcome::Failed));
    task->addObserver(&observer);
    f.manager->startTask(task.get(), 0);
    f.manager->idle();
    // Both permits at once: the worker stores 0.25 and the failure before the next tick, which
    // then reports the end and no progress in between.
    gate->open(2);
    ASSERT_TRUE(gate->waitFor(2));
    f.manager->idle();
    EXPECT_EQ(observer.log, "started failed");
    EXPECT_LT(f.progressOf(task.get()), 1.0f) << "a failed task is not shown complete";
    EXPECT_FALSE(f.twoState(task->runningProperty()->path().str()));
    EXPECT_EQ(f.liveTasks(), 0u);
}

TEST(TaskManager, AnObserverGoneBeforeTheEndIsNotTold)
{
    TaskFixture f;
    auto gate = std::make_shared<Gate>();
    LogObserver staying;
    Task* task = new GatedTask(f.manager.get(), &f.undo, gate, {}, Task::Outcome::Succeeded);
    task->addObserver(&staying);
    {
        // Destroyed while the task still runs and before its gate opens, so the report of the end
        // must no longer reach it.
        LogObserver leaving;
        task->addObserver(&leaving);
        f.manager->startTask(task, 0);
        f.manager->idle();
        EXPECT_EQ(leaving.log, "started ");
    }
    gate->open();
    ASSERT_TRUE(gate->waitFor(1));
    f.manager->idle();
    EXPECT_EQ(staying.log, "started finished");
}

/// Writes the result of a task into two properties, as the audio source
/// that asked for a conversion does.
class ResultWriter : public Task::Observer
{
public:
    explicit ResultWriter(TaskFixture* f) : m_f(f) {}
    // Runs inside the manager's idle(), so both writes fall into the undo macro of a task that
    // records its step.
    void finished() override
    {
        m_f->setText(0, "stretched.wav");
        m_f->setText(1, "2.0");
    }

private:
    TaskFixture* m_f;
};

TEST(TaskManager, TheResultIsOneUndoStepAndEditsMeanwhileStayTheirOwn)
{
    TaskFixture f;
    auto gate = std::make_shared<Gate>();
    ResultWriter writer(&f);
    {
        // The last argument makes the task record an undo step. The inner scope drops the test's
        // reference, leaving the task to the manager.
        qel::refptr<Task> task(
            new GatedTask(f.manager.get(), &f.undo, gate, {}, Task::Outcome::Succeeded, true));
        task->addObserver(&writer);
        f.manager->startTask(task.get(), 0);
    }
    f.manager->idle();
    // The user edits while the task runs: undo stays available.
    f.setText(0, "user.wav");
    // The task's macro is not open while its worker runs; if it were, this edit would join it and
    // undo would be refused.
    EXPECT_TRUE(f.undo.canUndo());
    EXPECT_FALSE(f.undo.isInMacro());
    gate->open();
    ASSERT_TRUE(gate->waitFor(1));
    f.manager->idle();
    ASSERT_EQ(f.undo.count(), 2);
    EXPECT_EQ(f.undo.command(0)->childCount(), 0) << "the user's edit is a step of its own";
    EXPECT_EQ(f.undo.command(1)->text(), "Converting file x.wav");
    // One command for each property the observer wrote, both under the task's title.
    EXPECT_EQ(f.undo.command(1)->childCount(), 2);
    EXPECT_FALSE(f.undo.isInMacro());
    // Takes back both writes together. A returns to "user.wav", the value found when the result
    // arrived, not the empty one from when the task started.
    f.undo.undo();
    EXPECT_EQ(f.text(0), "user.wav");
    EXPECT_EQ(f.text(1), "");
    f.undo.undo();
    EXPECT_EQ(f.text(0), "");
}

TEST(TaskManager, ATaskEndingInsideARequestMacroClosesOnlyItsOwn)
{
    TaskFixture f;
    auto gate = std::make_shared<Gate>();
    ResultWriter writer(&f);
    {
        qel::refptr<Task> task(
            new GatedTask(f.manager.get(), &f.undo, gate, {}, Task::Outcome::Succeeded, true));
        task->addObserver(&writer);
        f.manager->startTask(task.get(), 0);
    }
    f.manager->idle();
    gate->open();
    ASSERT_TRUE(gate->waitFor(1));
    // Opened after the worker has stored its outcome but before the tick that reports it, so the
    // task's macro nests inside this one.
    f.undo.beginMacro("Request");
    f.manager->idle();
    // The depth is back to 1, not 0: the task closed its own macro and left the request's open.
    EXPECT_EQ(f.undo.macroDepth(), 1);
    f.undo.endMacro();
    ASSERT_EQ(f.undo.count(), 1);
    EXPECT_EQ(f.undo.command(0)->text(), "Request");
    // The two property writes lie one level deeper, under the task's macro, which is the request's
    // single child.
    ASSERT_EQ(f.undo.command(0)->childCount(), 1);
    EXPECT_EQ(f.undo.command(0)->child(0)->text(), "Converting file x.wav");
}

// The destructor is held after the pool stopped taking queued tasks and
// before it waits: the running worker is released right there and stores
// its progress and outcome while the manager is being destroyed.
std::shared_ptr<Gate> destroyGate;

// Works for a task with one progress value, whose two steps it releases in turn. It gets no
// context of the test's own, hence the global gate.
void releaseWorkerDuringDestruction(TaskManagerController::PausePoint point, const void*)
{
    if (point != TaskManagerController::PausePoint::BeforeWaitingForTasks || !destroyGate)
        return;
    destroyGate->open();
    EXPECT_TRUE(destroyGate->waitFor(1));
    // The last step is not awaited here: the outcome may be stored while the manager already
    // waits, and it is the manager's wait that must cover it.
    destroyGate->open();
}

TEST(TaskManager, DestroyedWhileATaskRunsWaitsForItBeforeReleasingIt)
{
    // Declared outside the block, since the task writes to it as late as the manager's
    // destruction.
    Destruction destroyed;
    {
        TaskFixture f;
        destroyGate = std::make_shared<Gate>();
        // Only the manager holds the task.
        f.manager->startTask(new GatedTask(f.manager.get(), &f.undo, destroyGate, {0.5f},
                                           Task::Outcome::Succeeded, false, &destroyed),
                             0);
        f.manager->idle();
        // Set just before the manager is destroyed and taken back right after, so that no other
        // manager's end runs the callback.
        TaskManagerController::Pause::set(releaseWorkerDuringDestruction);
        f.manager = nullptr;
        TaskManagerController::Pause::set(nullptr);
        EXPECT_EQ(destroyed.count.load(), 1);
        // One step for the progress and one for the outcome; a smaller number would mean that the
        // task was released under a running worker.
        EXPECT_EQ(destroyed.stepsTaken.load(), 2) << "the task lived until its worker had ended";
    }
    destroyGate.reset();
}

/// Reads, after one pass of its gate, whether it was asked to stop.
class StoppableTask : public Task
{
public:
    // The answer is shared with the test, which reads it when the task is gone: -1 means the
    // worker never looked, 0 not asked to stop, 1 asked.
    StoppableTask(TaskManagerController* manager, std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> asked)
        : Task(manager->tasksNode(), manager->stateMap(), nullptr, "Converting file x.wav", false),
          m_gate(std::move(gate)), m_asked(std::move(asked))
    {
    }
    void run() override
    {
        const std::shared_ptr<Gate> gate = m_gate;
        // Counted before the pass, the other way round than in GatedTask: step 1 tells the test
        // that the worker is running.
        gate->reached();
        gate->pass();
        // Written before the outcome, after which no member may be used.
        m_asked->store(stopRequested() ? 1 : 0);
        setOutcome(stopRequested() ? Outcome::Failed : Outcome::Succeeded);
    }

private:
    std::shared_ptr<Gate> m_gate;
    std::shared_ptr<std::atomic<int>> m_asked;
};

// The worker can look only once the manager has come to its wait, so it reads 1 only if the
// request was made by then.
void letTheWorkerLookWhileTheManagerWaits(TaskManagerController::PausePoint point, const void*)
{
    if (point == TaskManagerController::PausePoint::BeforeWaitingForTasks && destroyGate)
        destroyGate->open();
}

// A running task is asked to stop before the manager's end waits for it: a
// long conversion must not hold the program's end.
TEST(TaskManager, DestroyedWhileATaskRunsAsksItToStopBeforeWaitingForIt)
{
    auto asked = std::make_shared<std::atomic<int>>(-1);
    {
        TaskFixture f;
        destroyGate = std::make_shared<Gate>();
        f.manager->startTask(new StoppableTask(f.manager.get(), destroyGate, asked), 0);
        // Without this wait the task might still be queued when the manager goes, and its worker
        // would never look.
        ASSERT_TRUE(destroyGate->waitFor(1)) << "the worker runs";
        TaskManagerController::Pause::set(letTheWorkerLookWhileTheManagerWaits);
        f.manager = nullptr;
        TaskManagerController::Pause::set(nullptr);
    }
    destroyGate.reset();
    EXPECT_EQ(asked->load(), 1);
}

/// Runs the manager's idle passes until `task` was reported, at most the
/// hand-over deadline; whether it was.
bool reportedWithin(TaskFixture& f, Task* task)
{
    const auto deadline = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
    // The caller must hold a reference: the tick that reports the task also removes it from the
    // manager, and it is read once more afterwards.
    while (!task->isReported() && std::chrono::steady_clock::now() < deadline)
        f.manager->idle();
    return task->isReported();
}

TEST(TaskManager, ProgressIsPublishedWhileTheWorkerWritesIt)
{
    TaskFixture f;
    LogObserver observer;
    qel::refptr<Task> task(new BusyTask(f.manager.get(), 200000));
    task->addObserver(&observer);
    f.manager->startTask(task.get(), 0);
    ASSERT_TRUE(reportedWithin(f, task.get()));
    // How many values get published depends on timing, so only their order is checked: a stale
    // value would show as a fall.
    EXPECT_TRUE(std::is_sorted(observer.values.begin(), observer.values.end()));
    EXPECT_EQ(observer.log.substr(0, 8), "started ");
    EXPECT_EQ(observer.log.substr(observer.log.size() - 8), "finished");
    EXPECT_EQ(f.progressOf(task.get()), 1.0f);
}

// The time-stretch task over the fake engine, whose output frame j is
// source frame j / ratio.
struct FakeStretchScope
{
    // The factory is global, so the scope has to be in place before the task runs and must last
    // until it was reported.
    explicit FakeStretchScope(const platform::FakeTimeStretchEngine::Script& script = {})
    {
        platform::setTimeStretchEngineFactory(platform::FakeTimeStretchEngine::factory(
            script, std::make_shared<platform::FakeTimeStretchEngine::Journal>()));
    }
    ~FakeStretchScope() { platform::setTimeStretchEngineFactory({}); }
};

/// A stereo staircase: left frame f is f + 1, right is -(f + 1).
void writeStairWav(const QString& path, int frames)
{
    qel::refptr<wavFileWriter> writer(new wavFileWriter);
    // A failed ASSERT here leaves this function only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(writer->open(path.toUtf8().constData(), frames, 44100, 2, 2));
    // Samples are interleaved: frame i lies at 2i (left) and 2i + 1 (right), so frame 0 is 1, -1.
    // The writer is given the number of samples, twice that of frames.
    std::vector<float> s(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        s[size_t(2 * i)] = float(i + 1);
        s[size_t(2 * i + 1)] = -float(i + 1);
    }
    ASSERT_TRUE(writer->write(s.data(), int(s.size())));
    ASSERT_TRUE(writer->close());
}

/// Runs `task` to its report; answers the observer's log.
std::string runToReport(TaskFixture& f, Task* task)
{
    // Lives only for this call, so the caller's task must not expect it afterwards. Either answer
    // has at least 8 characters when the task started, enough for the callers' substr.
    LogObserver observer;
    task->addObserver(&observer);
    f.manager->startTask(task, 0);
    if (!reportedWithin(f, task))
        return "not reported";
    return observer.log;
}

TEST(TimeStretchTask, WritesTheStretchedFile)
{
    FakeStretchScope fake;
    varnel::test::TempDir dir;
    TaskFixture f;
    const QString source = dir.filePath("source.wav");
    const QString destination = dir.filePath("stretched.wav");
    writeStairWav(source, 2000);
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    qel::refptr<Task> task(new TimeStretchTask(f.manager->tasksNode(), f.map.get(), &f.undo, formats.get(),
                                               "Converting file source.wav", source, destination, 2.0));
    const std::string log = runToReport(f, task.get());
    EXPECT_EQ(log.substr(log.size() - 8), "finished");
    qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::u8path(destination.toStdString())));
    ASSERT_EQ(reader->channels(), 2);
    // The ratio 2.0 turns 2000 frames into 4000.
    ASSERT_EQ(reader->lengthInFrames(), 4000);
    std::vector<float> samples(size_t(4000) * 2);
    reader->read(samples.data(), 0, int(samples.size()));
    // Checks the left channel, where frame j holds source frame j / 2: frames 0 and 1 both give 1,
    // frame 2001 gives 1000 + 1 = 1001, and the last one, 3999, gives 2000, the end of the
    // staircase.
    for (int j : {0, 1, 2001, 3999})
        EXPECT_EQ(samples[size_t(2 * j)], float(j / 2 + 1)) << j;
}

TEST(TimeStretchTask, AFailedStretchIsReportedAsFailedAndLeavesNoFile)
{
    varnel::test::TempDir dir;
    const QString source = dir.filePath("source.wav");
    writeStairWav(source, 3000);
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    struct Case
    {
        const char* name;
        QString source;
        // -1 in the cases where the engine is not the one to fail.
        int failAtStep;
        bool stopAsked;
    };
    for (const Case& c : {Case{"missing source", dir.filePath("missing.wav"), -1, false},
                          Case{"engine fails half-way", source, 1, false},
                          Case{"asked to stop", source, -1, true}}) {
        SCOPED_TRACE(c.name);
        // Engine and fixture are made anew for each case, so the undo count starts at 0 and no
        // failure carries over.
        FakeStretchScope fake({1, c.failAtStep, -1});
        TaskFixture f;
        const QString destination = dir.filePath("stretched.wav");
        qel::refptr<Task> task(new TimeStretchTask(f.manager->tasksNode(), f.map.get(), &f.undo, formats.get(),
                                                   "Converting file source.wav", c.source, destination, 1.5));
        // Asked before the start: the task must still report "started" and then "failed", like one
        // that fails on its way.
        if (c.stopAsked)
            task->requestStop();
        const std::string log = runToReport(f, task.get());
        EXPECT_EQ(log.substr(0, 8), "started ");
        EXPECT_EQ(log.substr(log.size() - 6), "failed");
        EXPECT_EQ(log.find("finished"), std::string::npos);
        // The cases share one destination path, and it is checked after each of them, so a file
        // left behind is blamed on the case that wrote it.
        EXPECT_FALSE(QFile::exists(destination));
        // A failed task must not leave an empty step that the user could undo.
        EXPECT_EQ(f.undo.count(), 0);
    }
}

} // namespace taskmanagertest
