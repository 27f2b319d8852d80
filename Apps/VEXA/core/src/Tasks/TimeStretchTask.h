#pragma once
// Writes a time-stretched copy of an audio file (a float stereo WAV) on a
// pool thread, for the session's media: the one kind of background task.
// A rendering that fails leaves no file at the destination and ends the task
// as failed, so its observers keep the unstretched audio.

#include "Tasks/Task.h"

#include "qelBase/PausePoint.h"

#include <QString>

class qelFileFormats;

class TimeStretchTask : public Task
{
public:
    /// Tests only: where the pool thread can be held.
    enum class PausePoint : int {
        /// The task runs and has written nothing yet.
        BeforeRendering,
    };
    /// One process-wide hook (qelBase/PausePoint.h); the object passed is
    /// the task.
    using Pause = qel::PauseHook<PausePoint>;

    /// Records the observers' reaction to the result as one undo step.
    TimeStretchTask(qel::INode* parent, StateMap* map, UndoManager* undoManager, qelFileFormats* formats,
                    const QString& description, const QString& sourcePath, const QString& destinationPath,
                    double ratio);
    ~TimeStretchTask() override;

    /// Pool thread. The progress it stores is already clamped to 0..1.
    void run() override;

    /// Where the stretched copy is written.
    const QString& destinationPath() const { return m_destinationPath; }

private:
    QString m_destinationPath;
    QString m_sourcePath;
    double m_ratio;
    qel::refptr<qelFileFormats> m_formats;
};

QEL_PAUSE_HOOK_DECLARE(TimeStretchTask::PausePoint);
