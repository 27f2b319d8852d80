#pragma once
// One audio file of the session as the clips play it: the node
// "/Client/SessionFileManager/Audio/<id>", its playback source, and the file
// fitted to the song's tempo.
//
// The source is a StretchableAudioSource over "FileName" (a file of the
// session's "Audio Files" folder); while "FitTempo" is on, the file is
// played as a stretched copy made by a time-stretch task, at the ratio
// OriginalTempo / song tempo. "StretchRatio" carries the relative change of
// the latest fit so the clips can rescale their beats; it is written on
// every fit, also when the value repeats (a repeated relative ratio is a new
// rescale).
//
// A switch of "FitTempo" (or a new "OriginalTempo" while it is on) is one
// undo step titled "Fit Tempo": the node opens the macro when it hears the
// change and a second observer of it, registered after the undo stack,
// closes it, so the change itself and the "StretchRatio" it causes fall
// into the same step, and no macro outlives the notification. The stretch's
// result ("StretchedFileName") is no undo step; a result that arrives for a
// ratio no longer wanted is dropped.
//
// For a recording the node is the recorder's listener: the take's file
// becomes "FileName" and the take's frames and threshold come in through
// the VEXAAudioRecorderListener reports.
//
// Threads: GUI thread, except currentBeat (audio thread).

#include "AudioRecorder/VEXAAudioRecorderListener.h"
#include "Tasks/Task.h"

#include "StateMap/StateNode.h"

#include <QString>

#include <atomic>
#include <memory>

class SessionFileManager;
class StretchableAudioSource;
class UndoManager;
class VEXAAudioRecorderDelegate;
class VEXAConductor;

class AudioSourceController : public StateNode, public VEXAAudioRecorderListener, public Task::Observer
{
public:
    /// Adds itself to `parent` (the "Audio" node) under `id`.
    AudioSourceController(qel::INode* parent, const QString& id, StateMap* map, UndoManager* undoManager,
                          SessionFileManager* manager);
    ~AudioSourceController() override;

    /// The source the clips play; null until a file is set.
    StretchableAudioSource* audioSource() const { return m_source.get(); }
    /// The source as a recorder while it records a take, else null.
    VEXAAudioRecorderDelegate* recorderDelegate() const;

    /// Users: the clips that play the source.
    void addUser() { m_users.fetch_add(1, std::memory_order_relaxed); }
    int users() const { return m_users.load(std::memory_order_relaxed); }
    /// One user fewer; at none, the source's files leave the session's
    /// registered files. The session file manager then removes the node.
    void releaseUser();
    void unregisterFiles() { releaseUser(); }

    // -- Recording --------------------------------------------------------------
    /// A new take of `channels` inputs into "Audio Files/<id>.wav". No take
    /// (no recorder) when that file would lie outside the session folder.
    void prepareRecording(int channels);
    /// Starts the take: at the level threshold, or at a start frame given
    /// by setRecordStartFrame.
    void startRecording(bool levelThreshold);
    /// Audio thread.
    void setRecordStartFrame(int frame);
    void stopRecording();

    /// The song tempo in BPM.
    float tempo() const;
    /// The ratio of the stretched file in force (1: the file itself).
    double ratio() const { return m_ratio; }
    /// The running stretch, if any.
    Task* pendingStretch() const { return m_pendingTask.get(); }

    // -- StateNode ---------------------------------------------------------------
    void stateChanged(Property* property) override;

    // -- VEXAAudioRecorderListener ----------------------------------------------
    void onRecordedFrames(int frames) override;
    void onRecordingFileCreated(const QString& path) override;
    void onRecordingDiscarded() override;
    void onRecordThresholdHit(int frame) override;
    void onRecordingFailed(const QString& path) override;
    double currentBeat() const override;
    /// The take was thrown away: the node leaves the session.
    void discardFromSessionFileManager() { onRecordingDiscarded(); }

    // -- Task::Observer ----------------------------------------------------------
    void started() override;
    void progressChanged(float progress) override;
    void finished() override;
    void failed() override;

private:
    class MacroCloser;

    void onTempoChanged();
    void onOriginalTempoChanged();
    void onFitTempoChanged();
    void onStretchedFileNameChanged();
    void onFileNameChanged();
    void setStretchRatio(double ratio);
    void startStretch(double ratio);
    void useOriginal();
    void writeStretchRatio(double relative);
    void playStretchedFile();
    void dropPendingStretch();
    void setTempoControlsEditable(bool editable);
    void openMacro();
    void closeMacro();
    VEXAConductor* conductorNode() const;
    int sourceSampleRate() const;

    qel::weakptr<SessionFileManager> m_manager;
    qel::weakptr<VEXAConductor> m_conductor;
    UndoManager* const m_undoManager;

    qel::refptr<Property> m_fitTempo;
    qel::refptr<Property> m_originalTempo;
    qel::refptr<Property> m_stretchedFileName;
    qel::refptr<Property> m_fileName;
    qel::refptr<Property> m_processing;
    qel::refptr<Property> m_numFrames;
    qel::refptr<Property> m_stretchedNumFrames;
    qel::refptr<Property> m_recordThresholdHitBeat;
    qel::refptr<Property> m_lengthInBeats;
    qel::refptr<Property> m_stretchRatio;
    qel::refptr<Property> m_dummy;
    qel::refptr<Property> m_songTempo;
    std::unique_ptr<MacroCloser> m_macroCloser;

    qel::refptr<StretchableAudioSource> m_source;
    qel::refptr<Task> m_pendingTask;
    double m_pendingRatio = 1.0;
    QString m_pendingStretchPath;
    QString m_currentFileName;
    QString m_currentStretchedFileName;
    double m_tempoValue = 120.0;
    double m_originalTempoValue = 120.0;
    double m_ratio = 1.0;
    bool m_fitTempoOn = false;
    bool m_macroOpen = false;
    bool m_preparingRecording = false;
    bool m_thresholdHit = false;
    std::atomic<int> m_users{0};
};
