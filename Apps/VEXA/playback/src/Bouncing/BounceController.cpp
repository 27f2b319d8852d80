#include "Bouncing/BounceController.h"

#include "Bouncing/BounceArranger.h"
#include "Bouncing/BounceDevice.h"
#include "Bouncing/BounceFiles.h"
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
#include "qelHost/qelClient.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <vector>

BouncePresenter::~BouncePresenter() = default;
BounceArranger::~BounceArranger() = default;

QString BounceArranger::instrumentNotReady() const
{
    return QString();
}

namespace {

constexpr int kObserved = StateNode::Observe;
constexpr int kObservedListed = StateNode::Observe | StateNode::Listed;
constexpr int kListed = StateNode::Listed;
constexpr int kPlain = 0;

constexpr const char* kPlayCued = "Play cued";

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

/// The Mute and Solo of a list of mixer channels, put back as they were
/// when the scope ends, however it ends.
class BounceControllerMixerSwitches
{
public:
    BounceControllerMixerSwitches(StateMap* map, const QStringList& channels)
    {
        for (const QString& channel : channels) {
            const QString base = "/Client/Mixer/" + channel + "/";
            Switch s;
            s.channel = channel;
            s.mute = map->getProperty((base + "Mute").toUtf8().constData());
            s.solo = map->getProperty((base + "Solo").toUtf8().constData());
            s.wasMuted = bounceControllerIsOn(s.mute);
            s.wasSoloed = bounceControllerIsOn(s.solo);
            m_switches.push_back(s);
        }
    }
    ~BounceControllerMixerSwitches()
    {
        // Solos first off, then on: no moment with fewer soloed channels
        // than before and more than after.
        for (const Switch& s : m_switches)
            if (!s.wasSoloed)
                bounceControllerSet(s.solo, false);
        for (const Switch& s : m_switches) {
            bounceControllerSet(s.solo, s.wasSoloed);
            bounceControllerSet(s.mute, s.wasMuted);
        }
    }
    BounceControllerMixerSwitches(const BounceControllerMixerSwitches&) = delete;
    BounceControllerMixerSwitches& operator=(const BounceControllerMixerSwitches&) = delete;

    /// Only `channel` sounds: soloed and not muted, every other one unsoloed.
    void soloOnly(const QString& channel) const
    {
        for (const Switch& s : m_switches)
            if (s.channel != channel)
                bounceControllerSet(s.solo, false);
        for (const Switch& s : m_switches)
            if (s.channel == channel) {
                bounceControllerSet(s.mute, false);
                bounceControllerSet(s.solo, true);
            }
    }

private:
    struct Switch
    {
        QString channel;
        qel::refptr<Property> mute;
        qel::refptr<Property> solo;
        bool wasMuted = false;
        bool wasSoloed = false;
    };
    std::vector<Switch> m_switches;
};

BounceController::BounceController(VEXAConductor* conductor, BounceArranger* arranger, qelFileFormats* registry,
                                   qel::INode* parent, const std::string& name, StateMap* map,
                                   BouncePresenter* presenter)
    : qel::refcounted(), StateNode(parent, name, map, true), m_conductor(conductor), m_arranger(arranger),
      m_presenter(presenter),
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
    m_progressText = addState("ProgressText", StringTranslator::createInitialState("", false), kObservedListed);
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
        exportByInstrument();
    if (property == m_startBouncing.get() && bounceControllerIsOn(m_startBouncing))
        onStartBouncing();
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

void BounceController::onStartBouncing()
{
    bounceControllerSet(m_startBouncing, false);
    if (!bounceControllerIsOn(m_isBouncing)) {
        const QString clip = bounceControllerText(stateMap()->getProperty("/Client/Arranger/SelectedClip"));
        if (clip.isEmpty())
            return;
        // A clip that is gone (a stale selection) would never read "Play
        // cued": the bounce would wait for it with the engine gate closed.
        if (!bounceControllerAt(stateMap(), "/Client/Arranger/Clips/" + clip + "/PlayStatus")->translator()) {
            qWarning() << "BounceController: no clip" << clip << "to bounce";
            bounceControllerSetText(
                m_progressText, QCoreApplication::translate("ProgressText", "The clip %1 is not there to bounce").arg(clip));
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
    if (bounceControllerIsOn(m_registerInSession)) {
        // Only a file inside the session's "Exported Clips" has a
        // session-relative name to register.
        const QString relative = BounceFiles::sessionRelativeExport(m_device->outputFile());
        if (!relative.isEmpty()) {
            const qel::refptr<Property> files = stateMap()->getProperty("/Client/SessionFileManager/RegisteredFiles");
            if (auto* list = qobject_cast<StringListTranslator*>(files->translator())) {
                QStringList entries = list->getQStringList();
                entries << relative;
                list->setEntries(entries);
            }
        }
        bounceControllerSet(m_registerInSession, false);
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
            bounceControllerSet(m_wasAborted, true);
        }
        return;
    }
    triggerStopAll();
    bounceControllerSet(m_wasAborted, true);
    m_abortRequested = true;
}

void BounceController::onIsBouncing()
{
    m_bouncing = bounceControllerIsOn(m_isBouncing);
    m_bouncingNow.store(m_bouncing, std::memory_order_release);
    if (auto* t = bounceControllerSwitch(m_startBouncing))
        t->setEditable(!m_bouncing);
    if (auto* t = bounceControllerSwitch(m_abortBouncing))
        t->setEditable(m_bouncing);
    if (auto* t = qobject_cast<DoubleTranslator*>(m_progress->translator()))
        t->setValue(0.0);
    bounceControllerSet(stateMap()->getProperty("/Client/BlockMidiEvents"), m_bouncing);
    if (!m_bouncing && !m_device->isRunning() && m_device->engineGate().owner() == m_device.get())
        m_device->engineGate().release();
}

void BounceController::triggerStopAll()
{
    bounceControllerSet(stateMap()->getProperty("/Client/Arranger/StopAll"), true);
}

// -- Export by instrument ------------------------------------------------------------

void BounceController::exportByInstrument()
{
    bounceControllerSet(m_startExport, false);
    if (bounceControllerIsOn(m_isExporting))
        return;
    TwoStateTranslator* exporting = bounceControllerSwitch(m_isExporting);
    exporting->storeState();
    bounceControllerSet(m_isExporting, true);
    const BounceControllerRestore restore(exporting);

    StateMap* map = stateMap();
    const QString clip = bounceControllerText(map->getProperty("/Client/Arranger/SelectedClip"));
    if (clip.isEmpty())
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
        qWarning() << "BounceController: cannot create a stems folder in" << folder;
        bounceControllerSetText(m_progressText,
                                QCoreApplication::translate("ProgressText", "Cannot create the stems folder"));
        return;
    }
    bounceControllerSetText(m_progressText, QCoreApplication::translate("ProgressText", "Creating info file..."));
    if (!BounceFiles::writeInfoFile(stems, info)) {
        qWarning() << "BounceController: cannot write the info file in" << stems;
        return;
    }

    // The channels the user sees, in the mixer's order (a string list).
    const qel::refptr<Property> channels = map->getProperty("/Client/Mixer/Channels");
    auto* list = qobject_cast<StringListTranslator*>(channels->translator());
    const QStringList names = list ? list->getQStringList() : QStringList();
    // Each stem holds its own channel alone, whatever the user soloed or
    // muted; afterwards, also after a failure or an abort, the mixer is as
    // the user left it.
    const BounceControllerMixerSwitches switches(map, names);
    std::map<QString, int> counts;
    for (const QString& channel : names)
        if (!exportChannel(stems, channel, clip, fileType, counts, switches))
            return;
    bounceControllerSet(m_isExporting, false);
}

bool BounceController::exportChannel(const QString& stemsFolder, const QString& channel, const QString& clip,
                                     const QString& fileType, std::map<QString, int>& counts,
                                     const BounceControllerMixerSwitches& switches)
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
    bounceControllerSetText(m_progressText, creating.arg(displayName).arg(n));
    const QString path = BounceFiles::stemPath(stemsFolder, displayName, n, fileType);
    if (path.isEmpty() || !m_device->setOutputFile(path)) {
        qWarning() << "BounceController: no stem file can be written for" << displayName;
        return false;
    }
    triggerStopAll();
    switches.soloOnly(channel);
    bounceControllerSetText(map->getProperty("/Client/Arranger/SelectedClip"), clip);
    bounceControllerSet(m_wasAborted, false);
    m_exportAborted = false;
    m_stopRequested = false;
    m_startRequested = true;
    waitForBounceEnd();
    if (m_exportAborted) {
        m_exportAborted = false;
        return false;
    }
    // A stem whose bounce was aborted (a failed write, a refused start) is
    // missing: the export ends and says so rather than finish incomplete.
    if (bounceControllerIsOn(m_wasAborted)) {
        const QString failed = QCoreApplication::translate("ProgressText", "Export failed: %1 %2 was not written");
        bounceControllerSetText(m_progressText, failed.arg(displayName).arg(n));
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
    if (m_conductor->isPlaying())
        return;
    // An abort wins over a stop: the loop end's StopBouncing can arrive
    // after the user asked for the abort.
    if (m_startRequested) {
        startInIdle();
    } else if (m_abortRequested) {
        m_device->abort();
        m_conductor->requestPrepare();
        m_abortRequested = false;
        m_stopRequested = false;
        bounceControllerSet(m_isBouncing, false);
    } else if (m_stopRequested) {
        m_device->stop();
        m_stopRequested = false;
        bounceControllerSet(m_isBouncing, false);
    }
}

bool BounceController::instrumentsReady()
{
    const QString waiting = m_arranger ? m_arranger->instrumentNotReady() : QString();
    if (waiting.isEmpty()) {
        m_readyWait.invalidate();
        return true;
    }
    if (!m_readyWait.isValid())
        m_readyWait.start();
    if (m_readyWait.elapsed() < m_readyTimeout.count())
        return false;
    qWarning().noquote() << "BounceController:" << waiting << "did not get ready to bounce";
    m_readyWait.invalidate();
    m_startRequested = false;
    refuseStart(QCoreApplication::translate("ProgressText", "Bouncing could not start: %1 is not ready").arg(waiting));
    return false;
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
    StateMap* map = stateMap();
    const QString clip = bounceControllerText(map->getProperty("/Client/Arranger/SelectedClip"));
    const QString base = "/Client/Arranger/Clips/" + clip;
    const qel::refptr<Property> offset = map->getProperty((base + "/PlayPositionOffset").toUtf8().constData());
    if (auto* t = qobject_cast<DoubleTranslator*>(offset->translator()))
        if (t->value() != 0.0)
            t->setValue(0.0);
    const qel::refptr<Property> preview = map->getProperty((base + "/Preview").toUtf8().constData());
    if (!bounceControllerIsOn(preview))
        bounceControllerSet(preview, true);
    if (bounceControllerText(map->getProperty((base + "/PlayStatus").toUtf8().constData())) != kPlayCued)
        return;
    m_conductor->requestPrepare();
    m_startRequested = false;
    if (!m_device->start())
        refuseStart(
            QCoreApplication::translate("ProgressText", "Bouncing into %1 could not start").arg(m_device->outputFile()));
}

void BounceController::refuseStart(const QString& reason)
{
    // A bounce that never started must not leave the program deaf (the
    // client ignores the sound card while IsBouncing is on) nor an export
    // waiting for it.
    triggerStopAll();
    bounceControllerSet(m_wasAborted, true);
    bounceControllerSetText(m_progressText, reason);
    bounceControllerSet(m_isBouncing, false);
}
