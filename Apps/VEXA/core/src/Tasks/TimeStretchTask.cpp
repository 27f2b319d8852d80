/*
 * Runs one stretch job as a task: run() hands the stored paths and ratio to renderStretchedFile,
 * which reports progress and asks about a stop through two callbacks into the task, and its answer
 * becomes the task's outcome.
 */
#include "Tasks/TimeStretchTask.h"

#include "AudioPlayback/IzotopeOfflineTimeStretcher.h"

#include "qelFileFormats/qelFileFormats.h"

QEL_PAUSE_HOOK_DEFINE(TimeStretchTask::PausePoint);

TimeStretchTask::TimeStretchTask(qel::INode* parent, StateMap* map, UndoManager* undoManager,
                                 qelFileFormats* formats, const QString& description, const QString& sourcePath,
                                 const QString& destinationPath, double ratio)
    : Task(parent, map, undoManager, description, true),
      m_destinationPath(destinationPath),
      m_sourcePath(sourcePath),
      m_ratio(ratio),
      m_formats(formats)
{
}

TimeStretchTask::~TimeStretchTask() = default;

void TimeStretchTask::run()
{
    Pause::pass(PausePoint::BeforeRendering, this);
    // Without a formats object the && ends before any rendering and gives false, so the task still
    // reports an end, as Failed.
    const bool complete =
        m_formats && renderStretchedFile(
                         *m_formats, m_sourcePath, m_destinationPath, m_ratio,
                         [this](float progress) { setProgress(progress); }, [this] { return stopRequested(); });
    // Last access to the task from this thread.
    setOutcome(complete ? Outcome::Succeeded : Outcome::Failed);
}
