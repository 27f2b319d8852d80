/*
 * Keeps one audio file playable at the song's tempo and records takes that become such files.
 * Property changes enter through stateChanged; the handlers compare new values with cached members
 * and return when nothing moved. The tempo, switch and file handlers meet in setStretchRatio,
 * which goes back to the unstretched file, reuses an existing copy or starts a task. The task
 * reports through started, then finished or failed, and a new StretchedFileName leads through its
 * own handler to playStretchedFile. For a take, prepareRecording must come first, because it
 * installs the recorder that the other recording calls look up.
 */
#include "AudioSources/AudioSourceController.h"

#include "SessionFileManager/SessionFileManager.h"
#include "Support/PropertyValues.h"

#include "AudioPlayback/CAudioSource.h"
#include "AudioPlayback/StretchableAudioSource.h"
#include "AudioRecorder/ReadWriteWavSource.h"
#include "Tasks/TimeStretchTask.h"
#include "Undo/UndoManager.h"
#include "dsp/VEXAConductor.h"

#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelFileFormats/qelFormatInterfaces.h"

#include <QDir>
#include <QFileInfo>
#include <QObject>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// A file's own tempo has the song tempo's range.
constexpr float kMinTempo = float(VEXAConductor::MinTempo);
constexpr float kMaxTempo = float(VEXAConductor::MaxTempo);
constexpr float kDefaultTempo = 120.0f;
constexpr float kWholeBeatsPerMinute = 1.0f;
const QString kAudioFolder = QStringLiteral("Audio Files/");

/// A name stored in a session may be a path or worse: only its last part
/// is used, and a part that names a folder is no file name at all.
QString bareFileName(const QString& name)
{
    // Backslashes become slashes first, so both path styles are cut alike on every platform:
    // "C:\Takes\a.wav" and "../Takes/a.wav" both leave "a.wav". An empty result means that no
    // usable name was given.
    QString plain = name;
    plain.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QString last = plain.section(QLatin1Char('/'), -1);
    return SessionAudioFiles::isBareFileName(last) ? last : QString();
}

} // namespace

/// Ends the "Fit Tempo" step once every observer of the switch, the undo
/// stack among them, has heard it.
class AudioSourceController::MacroCloser : public Property::Observer
{
public:
    explicit MacroCloser(AudioSourceController& node) : m_node(node) {}
    // Runs for every notification of the two properties it observes, also when no macro was
    // opened; closeMacro then does nothing.
    void stateChanged(Property*) override { m_node.closeMacro(); }

private:
    AudioSourceController& m_node;
};

AudioSourceController::AudioSourceController(qel::INode* parent, const QString& id, StateMap* map,
                                             UndoManager* undoManager, SessionFileManager* manager)
    : StateNode(parent, id.toStdString(), map, true), m_manager(manager), m_undoManager(undoManager)
{
    if (manager)
        m_conductor = dynamic_cast<VEXAConductor*>(manager->conductor());
    m_songTempo = map->getProperty("/Client/Conductor/Tempo");
    // Without a conductor (a test's tree), the conductor's default tempo;
    // for a NaN too.
    float songTempo = controllers::unnormalized(m_songTempo.get());
    songTempo = songTempo > 0.0f ? float(VEXAConductor::boundedTempo(songTempo, kDefaultTempo)) : kDefaultTempo;
    m_tempoValue = songTempo;
    // Both tempos start equal, so their ratio is 1 until one of them changes, and switching the
    // fit on before that starts no stretch.
    m_originalTempoValue = songTempo;
    // The state holds a linear position from 0 at kMinTempo to 1 at kMaxTempo, not the BPM figure
    // itself.
    const float tempoPosition = (songTempo - kMinTempo) / (kMaxTempo - kMinTempo);

    constexpr int kObservedListed = Observe | Listed;
    m_fitTempo = addState("FitTempo", TwoStateTranslator::createInitialState(false, false, "", ""), kObservedListed);
    m_originalTempo = addState("OriginalTempo",
                               NormalizedFloatTranslator::createInitialState(
                                   tempoPosition, tempoPosition, kMinTempo, kMaxTempo, kWholeBeatsPerMinute, "%.0f",
                                   NormalizedCurve::Linear),
                               kObservedListed);
    m_stretchedFileName = addState("StretchedFileName", StringTranslator::createInitialState("", true), kObservedListed);
    m_fileName = addState("FileName", StringTranslator::createInitialState("", true), kObservedListed);
    m_processing = addState("Processing",
                            NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 1.0f, 0.0f, "%.2f",
                                                                          NormalizedCurve::Linear),
                            0);
    m_numFrames = addState("NumFrames", IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), 0);
    m_stretchedNumFrames = addState("StretchedNumFrames", IntegerTranslator::createInitialState(0, INT_MIN, INT_MAX), 0);
    m_recordThresholdHitBeat = addState("RecordThresholdHitBeat", DoubleTranslator::createInitialState(0.0), 0);
    // Stays negative until a file name is handled or a take reports its length; from then on it
    // holds a length of 0 or more.
    m_lengthInBeats = addState("LengthInBeats", DoubleTranslator::createInitialState(-1.0), 0);
    m_stretchRatio = addState("StretchRatio", DoubleTranslator::createInitialState(1.0), Listed);
    m_dummy = addState("Dummy", TwoStateTranslator::createInitialState(false, false, "", ""), 0);

    // The frame counts and the stretched file's name stay out of the undo stack: they follow from
    // these properties, and the handlers work them out again.
    if (m_undoManager) {
        m_undoManager->registerProperty(m_fileName.get());
        m_undoManager->registerProperty(m_originalTempo.get());
        m_undoManager->registerProperty(m_fitTempo.get());
        m_undoManager->registerProperty(m_stretchRatio.get());
    }
    // After the undo stack: the step it records for a switch is inside the
    // macro the switch opened.
    m_macroCloser = std::make_unique<MacroCloser>(*this);
    m_fitTempo->addObserver(m_macroCloser.get(), false);
    m_originalTempo->addObserver(m_macroCloser.get(), false);
    if (m_songTempo)
        m_songTempo->addObserver(this, false);
    notifyStates(false);
}

AudioSourceController::~AudioSourceController()
{
    // The task was given this node as its observer. Without the detach, a report arriving after
    // destruction would reach a deleted object.
    if (m_pendingTask) {
        m_pendingTask->requestStop();
        m_pendingTask->detachObservers();
    }
    m_macroCloser.reset();
    // A macro still open here would otherwise stay open on the undo manager, which outlives this
    // call.
    closeMacro();
    if (auto* delegate = recorderDelegate())
        if (delegate->isRecording())
            delegate->stop();
}

VEXAAudioRecorderDelegate* AudioSourceController::recorderDelegate() const
{
    return dynamic_cast<ReadWriteWavSource*>(m_source.get());
}

void AudioSourceController::releaseUser()
{
    // fetch_sub returns the count before the subtraction: with two users it gives 2, one remains
    // and the files stay registered; with one it gives 1, none remains and the code goes on. Each
    // call must therefore match an earlier addUser.
    if (m_users.fetch_sub(1, std::memory_order_relaxed) - 1 > 0)
        return;
    SessionFileManager* manager = m_manager.get();
    if (!manager)
        return;
    if (!m_currentStretchedFileName.isEmpty())
        manager->unregisterFile(kAudioFolder + QFileInfo(m_currentStretchedFileName).fileName());
    if (!m_currentFileName.isEmpty())
        manager->unregisterFile(kAudioFolder + QFileInfo(m_currentFileName).fileName());
}

// -- Reacting to changes ----------------------------------------------------------

void AudioSourceController::stateChanged(Property* property)
{
    if (property == m_songTempo.get()) {
        if (!controllers::isPresentationChange(property))
            onTempoChanged();
    } else if (property == m_originalTempo.get()) {
        if (!controllers::isPresentationChange(property))
            onOriginalTempoChanged();
    } else if (property == m_fitTempo.get()) {
        // Needs no presentation filter, since onFitTempoChanged returns when the switch still
        // equals m_fitTempoOn.
        onFitTempoChanged();
    } else if (property == m_stretchedFileName.get()) {
        onStretchedFileNameChanged();
    } else if (property == m_fileName.get()) {
        onFileNameChanged();
    }
}

void AudioSourceController::onTempoChanged()
{
    // Both tempos may come from a session file: bounded as the conductor
    // bounds the song's (a NaN refused), a ratio of them is finite.
    const double tempo =
        VEXAConductor::boundedTempo(controllers::unnormalized(m_songTempo.get()), m_tempoValue);
    if (tempo == m_tempoValue)
        return;
    // Remembered even while the fit is off, so that a later switch-on divides by the tempo the
    // song has by then. With the fit on and an original tempo of 90, a song going from 120 to 100
    // moves the ratio from 0.75 to 0.9.
    m_tempoValue = tempo;
    if (!m_fitTempoOn)
        return;
    // The clips keep their beats: only the file follows the song.
    const double ratio = m_originalTempoValue / tempo;
    if (ratio != m_ratio)
        setStretchRatio(ratio);
}

// Unlike a song tempo change, a corrected original tempo changes how many beats the file is taken
// to span, so the clips are told to rescale as well.
void AudioSourceController::onOriginalTempoChanged()
{
    const double original =
        VEXAConductor::boundedTempo(controllers::unnormalized(m_originalTempo.get()), m_originalTempoValue);
    if (original == m_originalTempoValue)
        return;
    m_originalTempoValue = original;
    if (!m_fitTempoOn)
        return;
    const double ratio = original / m_tempoValue;
    if (ratio == m_ratio)
        return;
    if (isRestoring()) {
        // A loaded node takes its ratio back; its clips were saved scaled.
        setStretchRatio(ratio);
        return;
    }
    // Opened before anything is written, so that the StretchRatio written below lands inside the
    // macro.
    openMacro();
    // Taken against the old m_ratio, so it must be computed before setStretchRatio overwrites
    // that. At a song tempo of 120, an original tempo going from 60 to 90 moves the ratio from 0.5
    // to 0.75, and the clips receive 1.5.
    const double relative = ratio / m_ratio;
    setStretchRatio(ratio);
    writeStretchRatio(relative);
}

void AudioSourceController::onFitTempoChanged()
{
    const bool on = controllers::isOn(m_fitTempo.get());
    if (on == m_fitTempoOn)
        return;
    m_fitTempoOn = on;
    // While restoring, only the file is fitted: no macro is opened and no StretchRatio written,
    // because the saved clips already carry their scaled beats.
    if (isRestoring()) {
        setStretchRatio(on ? m_originalTempoValue / m_tempoValue : 1.0);
        return;
    }
    openMacro();
    if (on || m_ratio == 1.0) {
        const double ratio = m_originalTempoValue / m_tempoValue;
        // For an original tempo of 90 in a song at 120, switching on gives a ratio of 0.75; coming
        // from 1.0, the relative change is 0.75 too.
        const double relative = ratio / m_ratio;
        if (ratio != m_ratio)
            setStretchRatio(ratio);
        if (ratio != 1.0)
            writeStretchRatio(relative);
    } else {
        // Undoes the scaling in force: from a ratio of 0.75 the clips receive 1 / 0.75, about
        // 1.333, which brings their beats back to the unfitted length. Like the other branch, it
        // reads m_ratio before setStretchRatio replaces it.
        const double relative = 1.0 / m_ratio;
        setStretchRatio(1.0);
        writeStretchRatio(relative);
    }
}

void AudioSourceController::writeStretchRatio(double relative)
{
    // Written even when the value repeats: each write is a rescale the
    // clips have to make (a repeated relative ratio is a new change).
    controllers::setNumber(m_stretchRatio.get(), relative);
}

void AudioSourceController::onStretchedFileNameChanged()
{
    // Returns before the name is taken over, so m_currentStretchedFileName still differs later.
    // setStretchRatio can then repeat the notification once a source exists, and the saved copy is
    // picked up.
    if (!m_source)
        return;
    const QString name = bareFileName(controllers::text(m_stretchedFileName.get()));
    if (name == m_currentStretchedFileName)
        return;
    SessionFileManager* manager = m_manager.get();
    // The old copy is unregistered before the new one is registered, so this node holds at most
    // one stretched file at a time. An empty name ends here, with nothing left registered for the
    // stretch.
    if (manager && !m_currentStretchedFileName.isEmpty())
        manager->unregisterFile(kAudioFolder + m_currentStretchedFileName);
    m_currentStretchedFileName = name;
    if (name.isEmpty() || !manager)
        return;
    manager->registerFile(kAudioFolder + name);
    playStretchedFile();
}

// Builds a new source for a newly named file and fits it to the ratio already in force. An empty
// or refused name leaves the current file in place.
void AudioSourceController::onFileNameChanged()
{
    const QString name = bareFileName(controllers::text(m_fileName.get()));
    if (name.isEmpty() || name == m_currentFileName)
        return;
    m_currentFileName = name;
    // prepareRecording installs the recorder as the source itself; here it needs only the checked
    // name in m_currentFileName. Opening a reader now would look for a take that is not recorded
    // yet.
    if (m_preparingRecording)
        return;
    SessionFileManager* manager = m_manager.get();
    const qel::refptr<qelAudioFormatReader> reader = manager ? manager->createReaderForAudioFile(name) : nullptr;
    m_source = new StretchableAudioSource(reader.get(), manager);
    if (reader) {
        manager->registerFile(kAudioFolder + name);
        const int frames = reader->lengthInFrames();
        controllers::setInteger(m_numFrames.get(), frames);
        // Frames to seconds to beats: 441000 frames at 44100 Hz are 10 seconds, which at 120 BPM
        // make 20 beats.
        controllers::setNumber(m_lengthInBeats.get(), double(frames) / reader->sampleRate() * m_tempoValue / 60.0);
        controllers::setOn(m_dummy.get(), false);
        // The ratio may have been set while there was no source to apply it to, so it is applied
        // again to the new one.
        setStretchRatio(m_ratio);
    } else {
        // The source object exists even without a reader, so audioSource() is not null for a file
        // that could not be opened; zero lengths and the Dummy state mark that case.
        controllers::setInteger(m_numFrames.get(), 0);
        controllers::setNumber(m_lengthInBeats.get(), 0.0);
        controllers::setOn(m_dummy.get(), true);
    }
}

// -- The stretched file ----------------------------------------------------------

void AudioSourceController::setStretchRatio(double ratio)
{
    // Stored before the source check, so that a ratio that arrives ahead of the file is kept for
    // onFileNameChanged.
    m_ratio = ratio;
    if (!m_source || !m_source->fileSource())
        return;
    if (ratio == 1.0) {
        controllers::setInteger(m_stretchedNumFrames.get(), m_source->fileSource()->length());
        useOriginal();
        return;
    }
    // The name may have been restored before the source existed, and its handler returned early
    // then. Notifying again runs that handler with the source in place, and no new stretch is
    // started.
    if (!controllers::text(m_stretchedFileName.get()).isEmpty() && isRestoring()) {
        // The stretched file saved with the session is there already.
        m_stretchedFileName->notifyObservers();
        return;
    }
    // A header may declare any length: the expected one stays an int.
    const double frames = std::min(std::trunc(double(m_source->fileSource()->length()) * ratio) + 1.0, double(INT_MAX));
    // An estimate shown until the copy exists: 100000 frames at a ratio of 0.75 give 75001.
    // playStretchedFile replaces it with the real length.
    controllers::setInteger(m_stretchedNumFrames.get(), int(frames));
    startStretch(ratio);
}

void AudioSourceController::useOriginal()
{
    // Dropped first, so that a stretch still running cannot report a file name after the original
    // has been chosen.
    dropPendingStretch();
    if (!controllers::text(m_stretchedFileName.get()).isEmpty())
        controllers::setText(m_stretchedFileName.get(), QString());
    // Set explicitly, because clearing the name only unregisters the copy: its handler returns on
    // an empty name without touching playback.
    m_source->setSource(m_source->fileSource());
}

// Replaces any running stretch. A copy already on disk is used at once; otherwise a task is
// created and the outcome arrives later through the observer calls.
void AudioSourceController::startStretch(double ratio)
{
    dropPendingStretch();
    SessionFileManager* manager = m_manager.get();
    if (!manager)
        return;
    // The unstretched file is the input; a copy made for this ratio before
    // (a loaded session, a ratio left and come back to) is used again.
    const QString existing = manager->stretchedFilePath(m_currentFileName, ratio);
    if (!existing.isEmpty()) {
        const QString name = QFileInfo(existing).fileName();
        // Writing the same name again would change nothing, since its handler ignores a repeated
        // name; playback is therefore switched directly.
        if (name == m_currentStretchedFileName)
            playStretchedFile();
        else
            controllers::setText(m_stretchedFileName.get(), name);
        return;
    }
    m_pendingTask = manager->createTimeStretchTask(m_currentFileName, ratio, this);
    m_pendingRatio = ratio;
    if (auto* task = dynamic_cast<TimeStretchTask*>(m_pendingTask.get()))
        m_pendingStretchPath = task->destinationPath();
}

// Opens the copy named by m_currentStretchedFileName. With no name, no manager or an unreadable
// copy, the unstretched file plays instead.
void AudioSourceController::playStretchedFile()
{
    SessionFileManager* manager = m_manager.get();
    const qel::refptr<qelAudioFormatReader> reader =
        manager && !m_currentStretchedFileName.isEmpty() ? manager->createReaderForAudioFile(m_currentStretchedFileName)
                                                         : nullptr;
    if (reader) {
        qel::refptr<CAudioSource> stretched(new CAudioSource(reader.get()));
        m_source->setSource(stretched.get());
        // The copy's own length replaces the one expected while it was made.
        controllers::setInteger(m_stretchedNumFrames.get(), reader->lengthInFrames());
    } else {
        m_source->setSource(m_source->fileSource());
    }
}

void AudioSourceController::dropPendingStretch()
{
    if (!m_pendingTask)
        return;
    // Its result would be for a ratio no longer wanted: the work ends too.
    const qel::refptr<Task> task = m_pendingTask;
    // The member is cleared before the task is told to stop, while the local reference keeps the
    // task alive through both calls.
    m_pendingTask = nullptr;
    m_pendingStretchPath.clear();
    task->requestStop();
    task->detachObservers();
    // After the detach neither finished nor failed will arrive to unlock the controls, so it is
    // done here.
    setTempoControlsEditable(true);
}

// The song tempo belongs to the whole song, so a stretch of this one file locks it everywhere.
// Properties already in the wanted state are skipped, which avoids needless writes.
void AudioSourceController::setTempoControlsEditable(bool editable)
{
    for (Property* property : {m_songTempo.get(), m_originalTempo.get(), m_fitTempo.get()})
        if (property && controllers::isEditable(property) != editable)
            controllers::setEditable(property, editable);
}

void AudioSourceController::openMacro()
{
    // One macro is enough for nested changes, and while the undo manager is undoing or redoing,
    // the handlers run as part of that action and must not record a new step.
    if (m_macroOpen || !m_undoManager || m_undoManager->isActing())
        return;
    m_undoManager->beginMacro(QObject::tr("Fit Tempo"));
    m_macroOpen = true;
}

void AudioSourceController::closeMacro()
{
    if (!m_macroOpen)
        return;
    // Cleared before the call, so that a notification arriving during it finds no macro to close a
    // second time.
    m_macroOpen = false;
    m_undoManager->endMacroDroppingEmpty();
}

// -- The stretch task ------------------------------------------------------------

void AudioSourceController::started()
{
    setTempoControlsEditable(false);
    if (m_source)
        m_source->setSource(nullptr);
}

void AudioSourceController::progressChanged(float progress)
{
    controllers::setNormalized(m_processing.get(), progress);
}

void AudioSourceController::finished()
{
    // Read before the path is cleared below; the name is all that remains of the task's result.
    const QString name = QFileInfo(m_pendingStretchPath).fileName();
    m_pendingTask = nullptr;
    m_pendingStretchPath.clear();
    setTempoControlsEditable(true);
    if (m_source) {
        // A new name switches playback through its handler, which also registers the file. For an
        // unchanged name that handler would return, leaving the source empty since started().
        if (name != m_currentStretchedFileName)
            controllers::setText(m_stretchedFileName.get(), name);
        else
            playStretchedFile();
    }
    controllers::setNormalized(m_processing.get(), 1.0f);
}

// Also sets Processing to 1, so that progress does not stay at a partial value after a failure.
void AudioSourceController::failed()
{
    m_pendingTask = nullptr;
    m_pendingStretchPath.clear();
    setTempoControlsEditable(true);
    controllers::setNormalized(m_processing.get(), 1.0f);
    // What played before goes on playing.
    if (m_source)
        playStretchedFile();
    qWarning("Could not fit the audio file %s to the tempo: the stretched copy could not be made",
             qPrintable(m_currentFileName));
}

// -- Recording ---------------------------------------------------------------------

VEXAConductor* AudioSourceController::conductorNode() const
{
    return m_conductor.get();
}

// A tempo that boundedTempo refuses gives way to the last accepted one; 0 means there is no tempo
// property.
float AudioSourceController::tempo() const
{
    return m_songTempo ? float(VEXAConductor::boundedTempo(controllers::unnormalized(m_songTempo.get()), m_tempoValue))
                       : 0.0f;
}

void AudioSourceController::prepareRecording(int channels)
{
    SessionFileManager* manager = m_manager.get();
    VEXAConductor* conductor = conductorNode();
    if (!manager || !conductor)
        return;
    // Must be set before the file name is written, since that write runs onFileNameChanged.
    m_preparingRecording = true;
    const QString name = QString::fromStdString(this->name()) + QStringLiteral(".wav");
    controllers::setText(m_fileName.get(), name);
    // The package may come from someone else: its "Audio Files" folder, or
    // a file of the take's name, may be a link leading outside it.
    const QString path = m_currentFileName.isEmpty()
                             ? QString()
                             : SessionAudioFiles::pathInside(manager->sessionFolder(), kAudioFolder + m_currentFileName);
    if (path.isEmpty()) {
        qWarning("The take %s is not recorded: its file would lie outside the session folder %s",
                 qUtf8Printable(name), qUtf8Printable(manager->sessionFolder()));
        m_source = nullptr;
        // Both ways out reset the flag; left set, it would keep later file names from getting a
        // source.
        m_preparingRecording = false;
        return;
    }
    m_source = new ReadWriteWavSource(this, manager, path, uint32_t(conductor->publishedStream().sampleRate),
                                      uint32_t(channels));
    // The take is at the song's tempo: fitting it starts no stretch.
    controllers::setOn(m_fitTempo.get(), true);
    m_preparingRecording = false;
}

void AudioSourceController::startRecording(bool levelThreshold)
{
    // Until this take reports its own hit, onRecordedFrames leaves LengthInBeats alone.
    m_thresholdHit = false;
    if (VEXAAudioRecorderDelegate* delegate = recorderDelegate())
        delegate->start(levelThreshold ? VEXAAudioRecorderDelegate::StartMode::Threshold
                                       : VEXAAudioRecorderDelegate::StartMode::StartOffset);
}

void AudioSourceController::setRecordStartFrame(int frame)
{
    if (VEXAAudioRecorderDelegate* delegate = recorderDelegate())
        delegate->setStartOffset(frame);
}

void AudioSourceController::stopRecording()
{
    if (VEXAAudioRecorderDelegate* delegate = recorderDelegate())
        delegate->stop();
}

double AudioSourceController::currentBeat() const
{
    // Audio thread: a reference of its own, never the manager's.
    const qel::refptr<VEXAConductor> conductor = m_conductor.lock();
    return conductor ? conductor->getStreamInfo()->position() : 0.0;
}

int AudioSourceController::sourceSampleRate() const
{
    return m_source ? m_source->sampleRate() : 0;
}

// Both counts get the same value, as a take is not stretched while it is recorded. Once the
// threshold is hit, 96000 frames at 48000 Hz and 120 BPM make 4 beats.
void AudioSourceController::onRecordedFrames(int frames)
{
    controllers::setInteger(m_stretchedNumFrames.get(), frames);
    controllers::setInteger(m_numFrames.get(), frames);
    const int rate = sourceSampleRate();
    if (m_thresholdHit && rate > 0)
        controllers::setNumber(m_lengthInBeats.get(), double(frames) / rate * m_tempoValue / 60.0);
}

void AudioSourceController::onRecordingFileCreated(const QString& path)
{
    if (SessionFileManager* manager = m_manager.get())
        manager->registerFile(kAudioFolder + QFileInfo(path).fileName());
}

void AudioSourceController::onRecordingDiscarded()
{
    if (SessionFileManager* manager = m_manager.get())
        manager->removeAudioSource(this, false);
}

// Finds the start of the bar in which the level was reached, in beats from the take's first frame.
// At 120 BPM and 48000 Hz, frame 120000 is beat 5; with 4 beats a bar, the start is 4.
void AudioSourceController::onRecordThresholdHit(int frame)
{
    VEXAConductor* conductor = conductorNode();
    if (!conductor)
        return;
    const VEXAConductor::StreamFigures stream = conductor->publishedStream();
    const double beat = frame * stream.beatsPerSample;
    const double bar = stream.barLength;
    double start = bar > 0.0 ? bar * std::trunc(beat / bar) : 0.0;
    // A take that began inside the song counts its bars on the song's grid.
    if (auto* recorder = dynamic_cast<ReadWriteWavSource*>(m_source.get())) {
        // The bar line is found in song beats, then moved back to the take's count. A take begun
        // at beat 6 and hit 5 beats later is at song beat 11; its bar starts at 8, so the result
        // is 2. A hit after 1 beat gives 4 - 6 = -2: that bar began before the take did.
        const double began = recorder->recordStartBeat();
        if (began > 0.0 && bar > 0.0)
            start = std::floor((began + beat) / bar) * bar - began;
    }
    controllers::setNumber(m_recordThresholdHitBeat.get(), start);
    m_thresholdHit = true;
}

void AudioSourceController::onRecordingFailed(const QString& path)
{
    qWarning("The recording into %s could not be written any further", qPrintable(path));
}
