#include "SessionFileManager/FileOperationThread.h"

#include "SessionFileManager/FileOperation.h"

#include <QTimer>

FileOperationThread::FileOperationThread() : m_timer(new QTimer(this))
{
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &FileOperationThread::work);
    // Moves the timer along with its parent.
    moveToThread(this);
}

FileOperationThread::~FileOperationThread()
{
    // Orders the worker's last writes before what follows (see run).
    m_workerEnded.load(std::memory_order_acquire);
    m_jobs.clear();
}

void FileOperationThread::run()
{
    exec();
    // A quit with jobs still queued leaves the timer active; only this
    // thread may stop it.
    m_timer->stop();
    // QThread::wait can return on a lock the thread sanitizer does not see
    // (a thread found finished already): this release, acquired by the
    // destructor, makes the order of the worker's writes and the owner's
    // clean-up visible to it. The order itself holds either way.
    m_workerEnded.store(true, std::memory_order_release);
}

float FileOperationThread::progress() const
{
    if (m_jobs.isEmpty())
        return 1.0f;
    if (m_totalBytes == 0)
        return 0.0f;
    return float(double(m_doneBytes) / double(m_totalBytes));
}

void FileOperationThread::addJob(std::shared_ptr<FileOperation> job)
{
    m_pause.pass(PausePoint::JobTaken);
    m_totalBytes += job->size();
    emit jobAdded(job->description());
    m_jobs.append(std::move(job));
    if (!m_timer->isActive())
        m_timer->start();
    emit progressUpdate(progress());
}

void FileOperationThread::copyFile(QString filePath, QString destinationPath)
{
    addJob(std::make_shared<CopyFileOperation>(filePath, destinationPath, this));
}

void FileOperationThread::moveFile(QString filePath, QString destinationPath)
{
    addJob(std::make_shared<MoveFileOperation>(filePath, destinationPath, this));
}

void FileOperationThread::work()
{
    if (m_jobs.isEmpty()) {
        m_timer->stop();
        return;
    }
    const std::shared_ptr<FileOperation> job = m_jobs.front();
    const qint64 before = job->bytesLeft();
    const bool ended = job->process();
    m_doneBytes += before - job->bytesLeft();
    m_pause.pass(PausePoint::AfterStep);
    if (ended) {
        if (job->hasFailed())
            emit jobFailed(job->description(), job->failure());
        else
            emit jobFinished(job->description());
        m_jobs.removeFirst();
    }
    if (m_jobs.isEmpty()) {
        emit progressUpdate(1.0f);
        m_timer->stop();
    }
    emit progressUpdate(progress());
}

void FileOperationThread::cancelAll()
{
    for (int i = 0; i < m_jobs.size();) {
        const std::shared_ptr<FileOperation> job = m_jobs.at(i);
        if (!job->cancel()) {
            ++i;
            continue;
        }
        emit jobCanceled(job->description());
        m_totalBytes -= job->bytesLeft();
        emit progressUpdate(progress());
        m_jobs.removeAt(i);
    }
    emit progressUpdate(progress());
}
