#pragma once
// The jobs of the file operation thread: a copy or a move of one file, done
// in steps of at most 4096 bytes so that one step never holds the worker
// thread for long and new requests or a cancel are served between steps.
//
// Threads: every operation runs on the file operation thread, which owns the
// job (its QObject parent) through a shared pointer in its queue.

#include "qelBase/NewFile.h"

#include <QFile>
#include <QObject>
#include <QString>

class FileOperation : public QObject
{
public:
    explicit FileOperation(QObject* parent) : QObject(parent) {}

    /// Abandons the job; true when it was abandoned.
    virtual bool cancel() = 0;
    /// One step; true when the job has ended, successfully or not.
    virtual bool process() = 0;
    virtual bool hasFailed() const { return m_failed; }
    /// The job's text for the user.
    virtual QString description() const { return QStringLiteral("description() Not Implemented!"); }
    /// Why the job failed, when it knows ("it is a FIFO"); else empty.
    QString failure() const { return m_failure; }
    /// Sizes in bytes, 64-bit: a long take passes 2 GiB.
    virtual qint64 size() = 0;
    virtual qint64 bytesLeft() = 0;

protected:
    bool m_failed = false;
    QString m_failure;
};

class CopyFileOperation : public FileOperation
{
public:
    CopyFileOperation(const QString& source, const QString& destination, QObject* parent);

    /// Drops what was written so far; never touches the source.
    bool cancel() override;
    /// The first step opens both files (the source through the opener of
    /// outside files, as the name may lead elsewhere by now than when the
    /// copy was asked for); each later one copies up to 4096
    /// bytes. The bytes go to a temporary file beside the destination that
    /// takes the destination's name only once every byte of the source is in
    /// it and on disk, so a full disk or a read error fails the job and
    /// leaves no part of a copy behind (nor spoils a file of that name). A
    /// link, a FIFO or a device under the destination's name is replaced,
    /// never written through.
    bool process() override;
    QString description() const override;
    /// Opens the source when it is not open yet; 0 for a missing source.
    qint64 size() override;
    qint64 bytesLeft() override;

protected:
    /// Opens the source, once: only a regular file, never waiting (a FIFO
    /// put in its place would hold the worker, and the save and the
    /// program's end that wait for it). False, with the failure, when not.
    bool openSource();
    /// Closes the destination without giving it the destination's name.
    void discard();
    /// Fails the job, discarding the destination; true (the job ended).
    bool fail();
    /// "%1 to %2": the source's file name and the destination's folder.
    QString describe(const QString& verb) const;

    /// The source's name: a QFile opened by descriptor keeps none.
    const QString m_sourcePath;
    QFile m_source;
    qel::ReplacingFile m_pending;
    /// Writes m_pending's work file (its descriptor, which stays m_pending's).
    QFile m_destination;

private:
    // Counted here rather than read from the source's position, which a
    // move's closed and removed source no longer has.
    qint64 m_size = -1;
    qint64 m_copied = 0;
};

class MoveFileOperation : public CopyFileOperation
{
public:
    using CopyFileOperation::CopyFileOperation;

    /// The copy's steps; the source is removed only after the copy ended
    /// successfully, with the destination whole and in place.
    bool process() override;
    QString description() const override;
};
