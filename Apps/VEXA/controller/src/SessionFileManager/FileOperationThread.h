#pragma once
// Copies and moves session media files in the background, one job at a time
// and one step of at most 4096 bytes per timer tick, and reports each job's
// life and the byte progress over all jobs by signals.
//
// Threads: the object lives in its own worker thread (it moves itself there
// on construction). Every slot runs there: clients reach copyFile, moveFile
// and cancelAll only by queued invocation, and the zero-interval timer that
// runs work() lives there too. So the queue and the counters are touched by
// the worker thread alone and need no lock. Signals are emitted on the worker
// thread; receivers elsewhere get them queued, with copies of the texts.
// The owner constructs it, calls start(), and at the end quit() and wait()
// before destroying it; quitting abandons the queued jobs (their partial
// destinations stay, moves keep their sources).

#include "qelBase/PausePoint.h"

#include <QList>
#include <QThread>

#include <atomic>

#include <memory>

class FileOperation;
class QTimer;

class FileOperationThread : public QThread
{
    Q_OBJECT
public:
    FileOperationThread();
    ~FileOperationThread() override;

    /// Where a test can hold the worker: a job taken, its files not yet
    /// opened; after each job step.
    enum class PausePoint { JobTaken, AfterStep };
    /// Tests only: set while the worker is not running.
    qel::PauseSlot<PausePoint>& pauseSlot() { return m_pause; }

signals:
    void progressUpdate(float progress);
    void jobAdded(QString jobName);
    void jobFinished(QString jobName);
    void jobCanceled(QString jobName);
    /// `why`: what the job knows of its failure (empty when nothing).
    void jobFailed(QString jobName, QString why);

public slots:
    void cancelAll();
    void copyFile(QString filePath, QString destinationPath);
    void moveFile(QString filePath, QString destinationPath);
    void work();

protected:
    /// The worker: the event loop, then the timer stopped.
    void run() override;

private:
    /// 1 with an empty queue, else done bytes over total bytes (0 when the
    /// total is 0).
    float progress() const;
    void addJob(std::shared_ptr<FileOperation> job);

    QList<std::shared_ptr<FileOperation>> m_jobs; // front: the running job
    QTimer* m_timer;                              // child: lives in the worker thread
    // Over the whole life of the object, never reset, so a job added after
    // others finished starts from their share.
    qint64 m_totalBytes = 0;
    qint64 m_doneBytes = 0;
    qel::PauseSlot<PausePoint> m_pause;
    /// Set by the worker last; read by the destructor.
    std::atomic<bool> m_workerEnded{false};
};
