/*
 * Runs queued file jobs one step at a time on the thread's own event loop, driven by a timer that
 * is active only while jobs wait. The object lives in the thread it represents, so queued calls to
 * it run between steps. The job list and the two byte counters behind progress() are shared by
 * adding, working and cancelling.
 */
#include "SessionFileManager/FileOperationThread.h"

#include "SessionFileManager/FileOperation.h"

#include <QTimer>

FileOperationThread::FileOperationThread() : m_timer(new QTimer(this))
{
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, &FileOperationThread::work);
    // Moves the timer along with its parent. A quit with jobs still queued
    // leaves the timer active; it is stopped on the worker before that
    // thread ends, since no other thread may stop it.
    moveToThread(this);
    connect(this, &QThread::finished, m_timer, &QTimer::stop, Qt::DirectConnection);
}

FileOperationThread::~FileOperationThread()
{
    m_jobs.clear();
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
    // Must run on the worker thread, because a timer can be started only from the thread it lives
    // in.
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
    // This copy keeps the job alive when it leaves the list below.
    const std::shared_ptr<FileOperation> job = m_jobs.front();
    const qint32 before = job->bytesLeft();
    const bool ended = job->process();
    // Adds only this step's share: 100 bytes left before and 60 after count as 40.
    m_doneBytes += before - job->bytesLeft();
    m_pause.pass(PausePoint::AfterStep);
    if (ended) {
        if (job->hasFailed())
            emit jobFailed(job->description());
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
    // The index moves on only past a job that refuses to cancel; a removal shifts the next job
    // into the same place.
    for (int i = 0; i < m_jobs.size();) {
        const std::shared_ptr<FileOperation> job = m_jobs.at(i);
        if (!job->cancel()) {
            ++i;
            continue;
        }
        emit jobCanceled(job->description());
        // Takes off only the unprocessed bytes: a 100-byte job with 60 left still counts 40 in
        // both totals.
        m_totalBytes -= job->bytesLeft();
        emit progressUpdate(progress());
        m_jobs.removeAt(i);
    }
    emit progressUpdate(progress());
}
