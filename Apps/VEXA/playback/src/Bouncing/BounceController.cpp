#include "Bouncing/BounceController.h"

#include "Bouncing/BounceArranger.h"
#include "Bouncing/BounceDevice.h"
#include "Bouncing/BounceFiles.h"
#include "Bouncing/BounceMixer.h"
#include "Bouncing/BouncePresenter.h"
#include "Bouncing/EngineGate.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/Property.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/ActionTriggerTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"

#include "K7Engine/qvStreamInfo.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelFileFormats/qelFormatInterfaces.h"
#include "qelHost/qelClient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <cmath>
#include <vector>

BouncePresenter::~BouncePresenter() = default;
BounceArranger::~BounceArranger() = default;
BounceMixer::~BounceMixer() = default;

QString BounceArranger::instrumentNotReady() const
{
    return QString();
}

QStringList BounceArranger::songClips() const
{
    return QStringList();
}

bool BounceArranger::clipsPlayInstrument(const QStringList&, const QString&) const
{
    return true;
}

void BounceArranger::playFromStart(const QStringList&, bool) {}

void BouncePresenter::tell(const QString& message)
{
    qWarning().noquote() << "BounceController:" << message;
}

namespace {

constexpr int kObserved = StateNode::Observe;
constexpr int kObservedListed = StateNode::Observe | StateNode::Listed;
constexpr int kListed = StateNode::Listed;
constexpr int kPlain = 0;

constexpr const char* kPlayCued = "Play cued";
/// The instrument's preview clip: the arranger draws no box for it, and a
/// deleted clip leaves it selected.
constexpr const char* kPreviewClip = "Preview";

/// A bounce writes to OutputFileName without asking, so a name read from a
/// session file (someone else's, perhaps) would let the file choose what a
/// later bounce overwrites: while the map restores a file, only the empty
/// name is taken. The user's dialog names the file.
class OutputFileNameFilter : public Property::Filter
{
public:
    explicit OutputFileNameFilter(const StateNode* node) : m_node(node) {}
    bool filter(int kind, const State& state) override
    {
        const bool named = kind == Store && state._size > 0 && state.data()[0] != '\0';
        if (!named || !m_node->isRestoring())
            return true;
        qWarning("BounceController: the output file a session file names is not used");
        return false;
    }

private:
    const StateNode* m_node;
};

QStringList bounceControllerGenres()
{
    return {"Acoustic", "Alternative", "Ambient", "Ballad", "Beat", "Big Band", "Bluegrass", "Blues", "BritPop",
            "Classic Rock", "Classical", "Comedy", "Country", "Dance", "Disco", "Drum & Bass", "Easy Listening",
            "Electronic", "Folk", "Funk", "Fusion", "Hip-Hop", "House", "Indie", "Industrial", "Instrumental", "Jazz",
            "Latin", "Lo-Fi", "Metal", "Musical", "New Age", "Noise", "Opera", "Other", "Pop", "Progressive Rock",
            "Punk", "R&B", "Rap", "Reggae", "Rock", "Rock & Roll", "Ska", "Soundtrack", "Southern Rock", "SynthPop",
            "Techno", "Trance", "Tribal", "Trip-Hop", "Vocal"};
}

TwoStateTranslator* bounceControllerSwitch(const qel::refptr<Property>& property)
{
    return property ? qobject_cast<TwoStateTranslator*>(property->translator()) : nullptr;
}

bool bounceControllerIsOn(const qel::refptr<Property>& property)
{
    TwoStateTranslator* t = bounceControllerSwitch(property);
    return t && t->state();
}

void bounceControllerSet(const qel::refptr<Property>& property, bool on)
{
    if (TwoStateTranslator* t = bounceControllerSwitch(property))
        t->setState(on);
}

QString bounceControllerText(const qel::refptr<Property>& property)
{
    return property && property->translator() ? property->translator()->string() : QString();
}

qel::refptr<Property> bounceControllerAt(StateMap* map, const QString& path)
{
    return map->getProperty(path.toUtf8().constData());
}

void bounceControllerSetText(const qel::refptr<Property>& property, const QString& text)
{
    if (auto* t = property ? qobject_cast<StringTranslator*>(property->translator()) : nullptr)
        t->setString(text);
}

/// Restores a two-state's stored value when it goes out of scope.
class BounceControllerRestore
{
public:
    explicit BounceControllerRestore(TwoStateTranslator* translator) : m_translator(translator) {}
    ~BounceControllerRestore()
    {
        if (m_translator)
            m_translator->restoreState();
    }
    BounceControllerRestore(const BounceControllerRestore&) = delete;
    BounceControllerRestore& operator=(const BounceControllerRestore&) = delete;

private:
    TwoStateTranslator* m_translator;
};

} // namespace

BounceController::BounceController(VEXAConductor* conductor, BounceArranger* arranger, qelFileFormats* registry,
                                   qel::INode* parent, const std::string& name, StateMap* map,
                                   BouncePresenter* presenter, BounceMixer* mixer)
    : qel::refcounted(), StateNode(parent, name, map, true), m_arranger(arranger), m_conductor(conductor),
      m_presenter(presenter), m_mixer(mixer),
      m_clock([] { return QDateTime::currentDateTime(); })
{
    m_device = new BounceDevice(conductor, arranger, registry, dynamic_cast<qelClient*>(parent), "BounceDevice", map);
    createProperties();
}

BounceController::~BounceController()
{
    if (m_device)
        m_device->abort();
}

void BounceController::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

void BounceController::createProperties()
{
    auto trigger = [this](const char* name, const char* label) {
        return addState(name, ActionTriggerTranslator::createInitialState(false, false, "", label), kObserved);
    };
    auto onOff = [this](const char* name, int flags) {
        return addState(name, TwoStateTranslator::createInitialState(false, false, "Off", "On"), flags);
    };
    m_startBouncing = trigger("StartBouncing", "Start Bouncing");
    m_startExport = trigger("StartExportByInstrument", "Start Export By Instrument");
    m_stopBouncing = trigger("StopBouncing", "Stop Bouncing");
    m_abortBouncing = trigger("AbortBouncing", "Abort Bouncing");
    m_abortExport = trigger("AbortExportByInstrument", "Abort Export By Instrument");
    m_abortSoundCloud = trigger("AbortSoundCloud", "Abort SoundCloud API Operation");
    m_isBouncing = onOff("IsBouncing", kObserved);
    m_isExporting = onOff("IsExportingByInstrument", kObserved);
    // What an export is doing now: no part of the song, so never saved.
    m_progressText = addState("ProgressText", StringTranslator::createInitialState("", false), kObserved);
    m_progress = addState("Progress", DoubleTranslator::createInitialState(0.0), kPlain);
    m_wasAborted = onOff("BouncingWasAborted", kObserved);
    m_fileType = addState("FileType", StringTranslator::createInitialState("wav", false), kObservedListed);
    m_outputFileName = addState("OutputFileName", StringTranslator::createInitialState("", false), kListed);
    m_outputFileNameFilter = new OutputFileNameFilter(this);
    m_outputFileName->addFilter(m_outputFileNameFilter.get());
    m_qualityWav = addState(
        "QualityLevelWav",
        StringListTranslator::createInitialState(0, 0, {"WAV 44.1 kHz 16 bit", "WAV 48 kHz 24 bit"}), kListed);
    m_qualityMp3 = addState("QualityLevelMp3",
                            StringListTranslator::createInitialState(4, 4,
                                                                     {"115 kbp/s", "130 kbp/s", "165 kbp/s",
                                                                      "175 kbp/s", "190 kbp/s", "225 kbp/s",
                                                                      "245 kbp/s", "320 kbp/s"}),
                            kListed);
    m_title = addState("Title", StringTranslator::createInitialState("", false), kPlain);
    m_artist = addState("Artist", StringTranslator::createInitialState("", false), kPlain);
    m_comment = addState("Comment", StringTranslator::createInitialState("", false), kPlain);
    m_genre = addState("Genre", StringListTranslator::createInitialState(0, 0, bounceControllerGenres()), kPlain);
    m_registerInSession = onOff("RegisterInSessionFileManager", kObserved);
    m_startBouncingSong = trigger("StartBouncingSong", "Start Bouncing Song");
    m_startExportSong = trigger("StartExportSongByInstrument", "Start Export Song By Instrument");
}

// -- Format -----------------------------------------------------------------------

bool BounceController::applyFormatSettings()
{
    int32_t quality = 0;
    if (bounceControllerText(m_fileType) == "wav") {
        auto* list = qobject_cast<StringListTranslator*>(m_qualityWav->translator());
        const int index = list ? list->currentIdx() : -1;
        if (index == 0)
            m_device->setSampleRate(44100);
        else if (index == 1)
            m_device->setSampleRate(48000);
        else
            return false;
        quality = index;
    } else {
        // "190 kbp/s": the number before the first blank.
        const int n = bounceControllerText(m_qualityMp3).section(' ', 0, 0).toInt();
        const int rate = n == 65 ? 22050 : (n == 85 || n == 100) ? 32000 : 44100;
        m_device->setSampleRate(rate);
        // The tags (Title, Artist, Comment, Genre) would go to a writer that
        // stores them; the only writer, WAV, has none.
        quality = n;
    }
    return m_device->setQuality(quality);
}

// -- Reactions ----------------------------------------------------------------------

void BounceController::stateChanged(Property* property)
{
    if (property == m_fileType.get())
        onFileType();
    if (property == m_startExport.get() && bounceControllerIsOn(m_startExport))
        exportByInstrument(m_startExport, Scope::SelectedClip);
    if (property == m_startExportSong.get() && bounceControllerIsOn(m_startExportSong))
        exportByInstrument(m_startExportSong, Scope::Song);
    if (property == m_startBouncing.get() && bounceControllerIsOn(m_startBouncing))
        onStartBouncing(m_startBouncing, Scope::SelectedClip);
    if (property == m_startBouncingSong.get() && bounceControllerIsOn(m_startBouncingSong))
        onStartBouncing(m_startBouncingSong, Scope::Song);
    if (property == m_stopBouncing.get() && bounceControllerIsOn(m_stopBouncing))
        onStopBouncing();
    if (property == m_abortBouncing.get() && bounceControllerIsOn(m_abortBouncing))
        onAbortBouncing();
    if (property == m_abortExport.get() && bounceControllerIsOn(m_abortExport)) {
        bounceControllerSet(m_abortExport, false);
        bounceControllerSet(m_abortBouncing, true);
        m_exportAborted = true;
    }
    if (property == m_isBouncing.get())
        onIsBouncing();
}

void BounceController::onFileType()
{
    const QString type = bounceControllerText(m_fileType);
    if (!m_device->setFileFormat(type) && type == "mp3")
        bounceControllerSetText(m_fileType, "wav");
}

QString BounceController::chosenClip() const
{
    const QString clip = bounceControllerText(stateMap()->getProperty("/Client/Arranger/SelectedClip"));
    return clip == QLatin1String(kPreviewClip) ? QString() : clip;
}

QStringList BounceController::clipsToBounce(Scope scope)
{
    QStringList clips;
    if (scope == Scope::SelectedClip) {
        const QString clip = chosenClip();
        if (clip.isEmpty()) {
            tell(QCoreApplication::translate("ProgressText", "No clip is chosen: click the clip to export first"));
            return clips;
        }
        clips << clip;
    } else {
        clips = m_arranger ? m_arranger->songClips() : QStringList();
        if (clips.isEmpty()) {
            tell(QCoreApplication::translate("ProgressText", "The song has no clips to export"));
            return clips;
        }
    }
    // A clip that is gone (a stale selection) would never read "Play cued":
    // the bounce would wait for it with the engine gate closed.
    for (const QString& clip : clips) {
        if (!bounceControllerAt(stateMap(), "/Client/Arranger/Clips/" + clip + "/PlayStatus")->translator()) {
            qWarning() << "BounceController: no clip" << clip << "to bounce";
            tell(QCoreApplication::translate("ProgressText", "The clip %1 is not there to bounce").arg(clip));
            return QStringList();
        }
    }
    return clips;
}

double BounceController::loopLengthOfClips() const
{
    double longest = 0.0;
    for (const QString& clip : m_clips) {
        const qel::refptr<Property> length =
            bounceControllerAt(stateMap(), "/Client/Arranger/Clips/" + clip + "/LoopedLength");
        if (auto* t = qobject_cast<DoubleTranslator*>(length->translator()))
            if (std::isfinite(t->value()))
                longest = std::max(longest, t->value());
    }
    return longest;
}

void BounceController::tell(const QString& message)
{
    bounceControllerSetText(m_progressText, message);
    if (m_presenter)
        m_presenter->tell(message);
}

void BounceController::onStartBouncing(const qel::refptr<Property>& trigger, Scope scope)
{
    bounceControllerSet(trigger, false);
    if (!bounceControllerIsOn(m_isBouncing)) {
        const bool nothingSelected = scope == Scope::SelectedClip && chosenClip().isEmpty();
        const QStringList clips = clipsToBounce(scope);
        if (clips.isEmpty()) {
            if (!nothingSelected)
                bounceControllerSetText(m_outputFileName, "");
            return;
        }
        triggerStopAll();
        const QString fileType = bounceControllerText(m_fileType);
        QString path = bounceControllerText(m_outputFileName);
        if (path.isEmpty()) {
            const QString title = bounceControllerText(m_title);
            const QString start =
                title.isEmpty() ? QDir::homePath()
                                : QDir::homePath() + QDir::separator() + BounceFiles::sanitizeFileName(title);
            if (m_presenter)
                path = m_presenter->askOutputFile(
                    QCoreApplication::translate("BounceOutputFile", "Bouncing: Select Output File"), start,
                    "*." + fileType);
            const QFileInfo chosen(path);
            if (!path.isEmpty() && !chosen.exists() && chosen.fileName() == chosen.completeBaseName())
                path += "." + fileType;
        }
        if (path.isEmpty() || !m_device->setOutputFile(path) || !applyFormatSettings())
            return;
        bounceControllerSet(m_wasAborted, false);
        if (scope == Scope::Song)
            bounceControllerSetText(m_progressText, QCoreApplication::translate("ProgressText", "Exporting the song..."));
        m_clips = clips;
        m_startRequested = true;
    }
    bounceControllerSetText(m_outputFileName, "");
}

void BounceController::onStopBouncing()
{
    if (bounceControllerIsOn(m_isBouncing)) {
        bounceControllerSet(m_stopBouncing, false);
        triggerStopAll();
        m_stopRequested = true;
    }
    // Registered once the file is whole (idle's stop).
    if (bounceControllerIsOn(m_registerInSession)) {
        m_registerAsked = true;
        bounceControllerSet(m_registerInSession, false);
    }
}

void BounceController::registerExport()
{
    const bool asked = m_registerAsked;
    m_registerAsked = false;
    // A file written straight into the session's export folder (where
    // Export clip offers it) is the session's: it goes into the package with
    // the other media, an unsaved session's at its first save. When asked,
    // any file inside the session's "Exported Clips" is.
    const QString file = m_device->outputFile();
    const QString folder =
        bounceControllerText(stateMap()->getProperty("/Client/SessionFileManager/BounceFileFolderPath"));
    const QFileInfo written(file);
    QString relative;
    if (!folder.isEmpty() && QDir::cleanPath(written.absolutePath()) == QDir::cleanPath(folder))
        relative = QStringLiteral("Exported Clips/") + written.fileName();
    else if (asked)
        relative = BounceFiles::sessionRelativeExport(file);
    if (relative.isEmpty())
        return;
    const qel::refptr<Property> files = stateMap()->getProperty("/Client/SessionFileManager/RegisteredFiles");
    if (auto* list = qobject_cast<StringListTranslator*>(files->translator())) {
        QStringList entries = list->getQStringList();
        if (entries.contains(relative))
            return;
        entries << relative;
        list->setEntries(entries);
    }
}

void BounceController::onAbortBouncing()
{
    bounceControllerSet(m_abortBouncing, false);
    if (!bounceControllerIsOn(m_isBouncing)) {
        // A start still waiting for its instruments is called off.
        if (m_startRequested) {
            m_startRequested = false;
            m_readyWait.invalidate();
            releaseEngine();
            bounceControllerSet(m_wasAborted, true);
        }
        return;
    }
    triggerStopAll();
    bounceControllerSet(m_wasAborted, true);
    // A start still waiting for its clips to be cued starts nothing now.
    m_startRequested = false;
    m_readyWait.invalidate();
    m_abortRequested = true;
}

void BounceController::onIsBouncing()
{
    m_bouncing = bounceControllerIsOn(m_isBouncing);
    m_bouncingNow.store(m_bouncing, std::memory_order_release);
    for (const qel::refptr<Property>& start : {m_startBouncing, m_startBouncingSong})
        if (auto* t = bounceControllerSwitch(start))
            t->setEditable(!m_bouncing);
    if (auto* t = bounceControllerSwitch(m_abortBouncing))
        t->setEditable(m_bouncing);
    if (auto* t = qobject_cast<DoubleTranslator*>(m_progress->translator()))
        t->setValue(0.0);
    bounceControllerSet(stateMap()->getProperty("/Client/BlockMidiEvents"), m_bouncing);
    // However the bounce ended, the clips it played from their starts play
    // from the user's now-line again.
    if (!m_bouncing && !m_clipsFromStart.isEmpty()) {
        if (m_arranger)
            m_arranger->playFromStart(m_clipsFromStart, false);
        m_clipsFromStart.clear();
    }
    if (!m_bouncing && !m_device->isRunning() && m_device->engineGate().owner() == m_device.get())
        m_device->engineGate().release();
}

void BounceController::triggerStopAll()
{
    bounceControllerSet(stateMap()->getProperty("/Client/Arranger/StopAll"), true);
}

// -- Export by instrument ------------------------------------------------------------

void BounceController::exportByInstrument(const qel::refptr<Property>& trigger, Scope scope)
{
    bounceControllerSet(trigger, false);
    if (bounceControllerIsOn(m_isExporting))
        return;
    TwoStateTranslator* exporting = bounceControllerSwitch(m_isExporting);
    exporting->storeState();
    // The progress strip shows from here, while the folder is asked: not
    // with the word on the export before.
    bounceControllerSetText(m_progressText, QString());
    bounceControllerSet(m_isExporting, true);
    const BounceControllerRestore restore(exporting);

    StateMap* map = stateMap();
    if (!m_mixer) {
        tell(QCoreApplication::translate("ProgressText", "No mixer to play each instrument alone: nothing was exported"));
        return;
    }
    const QStringList clips = clipsToBounce(scope);
    if (clips.isEmpty())
        return;
    const QString fileType = bounceControllerText(m_fileType);
    const QString folder =
        m_presenter ? m_presenter->askOutputDirectory(
                          QCoreApplication::translate("BounceOutputDirectory",
                                                      "Export By Instrument: Select Output Directory"),
                          QDir::homePath())
                    : QString();
    if (folder.isEmpty() || !applyFormatSettings())
        return;

    BounceFiles::SongInfo info;
    info.session =
        BounceFiles::sessionName(bounceControllerText(map->getProperty("/Client/Session/CurrentSessionFolder")));
    info.tempo = bounceControllerText(map->getProperty("/Client/Conductor/Tempo"));
    info.signature = bounceControllerText(map->getProperty("/Client/Conductor/Signature"));
    info.scaleRoot = bounceControllerText(map->getProperty("/Client/Conductor/ScaleRoot"));
    info.scaleType = bounceControllerText(map->getProperty("/Client/Conductor/ScaleType"));
    const QString stems =
        BounceFiles::createStemsFolder(QDir(folder), BounceFiles::stemsFolderName(m_clock(), info.session));
    if (stems.isEmpty()) {
        tell(QCoreApplication::translate("ProgressText", "Cannot create the stems folder in %1: nothing was exported")
                 .arg(QDir::toNativeSeparators(folder)));
        return;
    }
    // A failure takes the stems folder with it before it is told: no export
    // ends half-written, nor is seen so while the user reads why. (An abort
    // keeps what the user let finish.)
    const auto failWith = [&](const QString& why) {
        QDir(stems).removeRecursively();
        tell(why);
    };
    const auto endOfExport = qScopeGuard([this] { m_exportAborted = false; });
    bounceControllerSetText(m_progressText, QCoreApplication::translate("ProgressText", "Creating info file..."));
    if (!BounceFiles::writeInfoFile(stems, info)) {
        failWith(QCoreApplication::translate("ProgressText", "Cannot write into %1: nothing was exported")
                     .arg(QDir::toNativeSeparators(stems)));
        return;
    }

    // The channels the user sees, in the mixer's order (a string list).
    const qel::refptr<Property> channels = map->getProperty("/Client/Mixer/Channels");
    auto* list = qobject_cast<StringListTranslator*>(channels->translator());
    const QStringList names = list ? list->getQStringList() : QStringList();
    // Each stem holds its own channel alone, whatever the user soloed or
    // muted, by the mixer's sound alone: the user's Mute and Solo, which a
    // save keeps and whose change makes the session modified, are never
    // touched. Afterwards, also after a failure or an abort, the user's mix
    // sounds again.
    m_stemsFolder = stems;
    m_stemsFinished = 0;
    const auto mixBack = qScopeGuard([this] {
        if (m_mixer)
            m_mixer->soundAlone(QString());
        m_stemsFolder.clear();
    });
    std::map<QString, int> counts;
    for (const QString& channel : names) {
        // An instrument no clip of the export plays would give a silent
        // stem: it is left out.
        const QString instrument =
            bounceControllerText(bounceControllerAt(map, "/Client/Mixer/" + channel + "/Instrument1"));
        if (!instrument.isEmpty() && m_arranger && !m_arranger->clipsPlayInstrument(clips, instrument))
            continue;
        QString failure;
        if (!exportChannel(stems, channel, clips, scope, fileType, counts, failure)) {
            if (!failure.isEmpty())
                failWith(failure);
            return;
        }
        ++m_stemsFinished;
    }
    bounceControllerSet(m_isExporting, false);
}

bool BounceController::exportChannel(const QString& stemsFolder, const QString& channel, const QStringList& clips,
                                     Scope scope, const QString& fileType, std::map<QString, int>& counts,
                                     QString& failure)
{
    StateMap* map = stateMap();
    const QString instrument =
        bounceControllerText(bounceControllerAt(map, "/Client/Mixer/" + channel + "/Instrument1"));
    const QString displayName =
        instrument.isEmpty()
            ? QString()
            : bounceControllerText(bounceControllerAt(map, "/Client/Instruments/" + instrument + "/DisplayName"));
    const int n = ++counts[displayName];
    const QString creating = QCoreApplication::translate("ProgressText", "Creating Audio File: %1 %2");
    // One arg() for all: a name holding "%2" is not a place for the next.
    const QString number = QString::number(n);
    bounceControllerSetText(m_progressText, creating.arg(displayName, number));
    const QString path = BounceFiles::stemPath(stemsFolder, displayName, n, fileType);
    if (path.isEmpty() || !m_device->setOutputFile(path)) {
        qWarning() << "BounceController: no stem file can be written for" << displayName;
        failure = QCoreApplication::translate("ProgressText", "Export failed: no file can be written for %1 %2")
                      .arg(displayName, number);
        return false;
    }
    triggerStopAll();
    m_mixer->soundAlone(channel);
    // The selection the request found is what plays (the song plays
    // whatever is selected).
    if (scope == Scope::SelectedClip)
        bounceControllerSetText(map->getProperty("/Client/Arranger/SelectedClip"), clips.value(0));
    bounceControllerSet(m_wasAborted, false);
    m_exportAborted = false;
    m_writeFailure.clear();
    m_stopRequested = false;
    m_clips = clips;
    m_startRequested = true;
    waitForBounceEnd();
    // A stem whose bounce was aborted (a failed write, a refused start) is
    // missing: the export ends and says so rather than finish incomplete.
    if (!m_writeFailure.isEmpty()) {
        const QString failed =
            QCoreApplication::translate("ProgressText", "Export failed: %1 %2 could not be written: %3. Nothing was exported.");
        failure = failed.arg(displayName, number, QDir::toNativeSeparators(m_writeFailure));
        return false;
    }
    if (m_exportAborted)
        return false;
    if (bounceControllerIsOn(m_wasAborted)) {
        const QString failed = QCoreApplication::translate("ProgressText", "Export failed: %1 %2 was not written");
        failure = failed.arg(displayName, number);
        return false;
    }
    return true;
}

void BounceController::waitForBounceEnd()
{
    // The idle work starts and ends the bounce meanwhile; every other event
    // goes on too.
    while (m_startRequested || m_bouncing)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

// -- Idle -----------------------------------------------------------------------------

void BounceController::idle()
{
    // A preview renders without starting the transport, so the progress
    // follows the device itself.
    if (m_bouncing && m_device->isRunning()) {
        // The stream information is the bounce thread's: the device keeps
        // the loop's frames for this display.
        const double total = double(m_device->loopFrames());
        if (total > 0.0)
            if (auto* t = qobject_cast<DoubleTranslator*>(m_progress->translator()))
                t->setValue(std::clamp((total - double(m_device->framesToEnd())) / total, 0.0, 1.0));
    }
    // An abort ends the bounce at once, whatever the transport does: a
    // bounce thread that ended on a failed write renders no block that
    // would stop the song. It wins over a stop: the loop end's StopBouncing
    // can arrive after the user asked for the abort.
    if (m_abortRequested) {
        endAbortedBounce();
        return;
    }
    if (m_conductor->isPlaying())
        return;
    if (m_startRequested) {
        startInIdle();
    } else if (m_stopRequested) {
        m_device->stop();
        m_stopRequested = false;
        // A write that failed just before the loop end's stop: its file is
        // gone, and the bounce failed.
        const bool failed = !m_device->failure().isEmpty();
        if (!failed)
            registerExport();
        m_registerAsked = false;
        bounceControllerSet(m_isBouncing, false);
        if (failed) {
            bounceControllerSet(m_wasAborted, true);
            tellWriteFailure();
        }
    }
}

void BounceController::endAbortedBounce()
{
    // A file under way is cut short by the abort and never takes its name.
    const bool cutShort = m_device->isWriting();
    const QString file = m_device->outputFile();
    m_device->abort();
    // The song's stop (the abort's StopAll) is still queued for a block
    // that no bounce thread renders any more: it runs now, while the
    // bounce still holds the engine, so no sound card plays the song on.
    if (m_device->engineGate().owner() == m_device.get())
        m_conductor->runAudioQueueBetweenBlocks();
    m_conductor->requestPrepare();
    m_abortRequested = false;
    m_stopRequested = false;
    m_registerAsked = false;
    bounceControllerSet(m_isBouncing, false);
    if (!m_device->failure().isEmpty()) {
        tellWriteFailure();
    } else if (cutShort) {
        QString message = QCoreApplication::translate("ProgressText", "Export aborted: %1 was not finished and was not written.")
                              .arg(QDir::toNativeSeparators(file));
        // Only stems the user's abort let finish are kept, and there are
        // none before the first.
        if (m_exportAborted && m_stemsFinished > 0)
            message += " " + QCoreApplication::translate("ProgressText", "The stems finished before it are in %1.")
                                 .arg(QDir::toNativeSeparators(m_stemsFolder));
        tell(message);
    }
}

void BounceController::tellWriteFailure()
{
    const QString failure = m_device->failure();
    if (failure.isEmpty())
        return;
    // An export says for itself which stem failed, with this reason.
    if (bounceControllerIsOn(m_isExporting)) {
        m_writeFailure = failure;
        return;
    }
    tell(QCoreApplication::translate("ProgressText", "Bouncing failed: %1. Nothing was exported.")
             .arg(QDir::toNativeSeparators(failure)));
}

bool BounceController::instrumentsReady()
{
    const QString waiting = m_arranger ? m_arranger->instrumentNotReady() : QString();
    if (waiting.isEmpty()) {
        m_readyWait.invalidate();
        return true;
    }
    if (!m_readyWait.isValid()) {
        m_readyWait.start();
        m_cardBlocksSeen = m_device->engineGate().sharedBlocks();
        m_cardQuiet.start();
    }
    renderWhileNoCardDoes();
    if (m_readyWait.elapsed() < m_readyTimeout.count())
        return false;
    qWarning().noquote() << "BounceController:" << waiting << "did not get ready to bounce";
    m_readyWait.invalidate();
    m_startRequested = false;
    refuseStart(QCoreApplication::translate("ProgressText", "Bouncing could not start: %1 is not ready").arg(waiting));
    return false;
}

void BounceController::renderWhileNoCardDoes()
{
    // A running sound card renders the blocks the instruments need, and the
    // program keeps listening through it; without one (none chosen, none
    // there) nothing would, and the wait could only time out.
    EngineGate& gate = m_device->engineGate();
    if (gate.owner() != m_device.get()) {
        const unsigned blocks = gate.sharedBlocks();
        if (blocks != m_cardBlocksSeen) {
            m_cardBlocksSeen = blocks;
            m_cardQuiet.restart();
            return;
        }
        if (m_cardQuiet.elapsed() < m_quietBeforeRendering.count() || gate.owner() || !gate.claim(m_device.get()))
            return;
    }
    m_device->renderUnwritten(1);
}

void BounceController::releaseEngine()
{
    if (!m_device->isWriting() && m_device->engineGate().owner() == m_device.get())
        m_device->engineGate().release();
}

void BounceController::startInIdle()
{
    // Every instrument ready first (a synth loads what its patch plays in
    // the idle passes): a note the first blocks miss would be missing from
    // the file. Meanwhile a running sound card still plays.
    if (!instrumentsReady())
        return;
    bounceControllerSet(m_isBouncing, true);
    // From here on only the bounce thread may run the engine: a sound-card
    // block still in progress would otherwise start the cued clip itself.
    EngineGate& gate = m_device->engineGate();
    if (gate.owner() != m_device.get() && !gate.claim(m_device.get())) {
        m_startRequested = false;
        refuseStart(QCoreApplication::translate("ProgressText", "Bouncing could not start"));
        return;
    }
    // The StopAll of the request is still queued for the audio thread when
    // no block ran since (no sound card, or a long buffer): run now, with
    // every device kept out, and with the previews it ends switched off
    // at once, it cannot stop the clip cued below.
    m_conductor->runAudioQueueBetweenBlocks();
    m_conductor->runIdleQueue();
    // Every clip from its start, all together: each is previewed, and the
    // device starts once all of them wait for their first block. The start
    // goes to the engine clips alone; the now-line the user moved stays
    // where the session has it (the end of the bounce gives it back).
    if (m_clipsFromStart.isEmpty() && m_arranger) {
        m_clipsFromStart = m_clips;
        m_arranger->playFromStart(m_clipsFromStart, true);
    }
    StateMap* map = stateMap();
    bool allCued = true;
    for (const QString& clip : m_clips) {
        const QString base = "/Client/Arranger/Clips/" + clip;
        const qel::refptr<Property> preview = bounceControllerAt(map, base + "/Preview");
        if (!bounceControllerIsOn(preview))
            bounceControllerSet(preview, true);
        allCued = allCued && bounceControllerText(bounceControllerAt(map, base + "/PlayStatus")) == kPlayCued;
    }
    if (!allCued)
        return;
    m_conductor->requestPrepare();
    m_startRequested = false;
    if (!m_device->start(loopLengthOfClips())) {
        const QString file = m_device->outputFile();
        const QString reason = QCoreApplication::translate("ProgressText", "Bouncing into %1 could not start").arg(file);
        // The usual cause, said plainly.
        const QFileInfo folder(QFileInfo(file).absolutePath());
        // The writer's word for a file it could not create ("Is a directory").
        const QString why = m_device->writer() ? m_device->writer()->errorString() : QString();
        if (!folder.isDir() || !folder.isWritable())
            refuseStart(reason, QCoreApplication::translate("ProgressText",
                                                            "The folder %1 cannot be written: nothing was exported")
                                    .arg(QDir::toNativeSeparators(folder.absoluteFilePath())));
        else
            refuseStart(reason, why.isEmpty() ? QString() : reason + QStringLiteral(": ") + why);
    }
}

void BounceController::refuseStart(const QString& reason, const QString& explanation)
{
    // A bounce that never started must not leave the program deaf (the
    // client ignores the sound card while IsBouncing is on, and every
    // device while the gate is held) nor an export waiting for it.
    triggerStopAll();
    releaseEngine();
    bounceControllerSet(m_wasAborted, true);
    bounceControllerSetText(m_progressText, reason);
    bounceControllerSet(m_isBouncing, false);
    // An export says for itself which stem is missing.
    if (m_presenter && !bounceControllerIsOn(m_isExporting))
        m_presenter->tell(explanation.isEmpty() ? reason : explanation);
}
