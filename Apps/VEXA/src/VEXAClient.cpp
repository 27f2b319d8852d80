#include "VEXAClient.h"

#include "ProgramConstants.h"
#include "dsp/VEXAConductor.h"
#include "Bouncing/BounceController.h"
#include "Bouncing/BounceDevice.h"
#include "Bouncing/EngineGate.h"
#include "client/ClientBlockParticipants.h"
#include "Arranger/MIDIExportController.h"
#include "Arranger/SongArrangerController.h"
#include "Files/WritableLocations.h"
#include "Effects/EffectsController.h"
#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "MidiProcessor/MidiProcessorControl.h"
#include "MidiRecorder/MidiRecorder.h"
#include "Requests/InstrumentManager.h"
#include "Session/SessionController.h"
#include "SessionFileManager/SessionFileManager.h"
#include "SessionFileManager/UnsavedImports.h"
#include "controller/MIDIKeyboardController.h"
#include "controller/Tactilink/MidiLearn.h"
#include "controller/Tactilink/MidiLearnHintBox.h"
#include "controller/Tactilink/TactilinkFactory.h"
#include "controller/Tactilink/TactilinkScriptedController.h"
#include "Tasks/TaskManagerController.h"
#include "dsp/Mixer.h"
#include "dsp/SongArranger.h"
#include "dsp/VEXADSPClip.h"
#include "Support/PropertyValues.h"
#include "platform/memoryprobe/MemoryProbe.h"

#include "K7Engine/qvStreamInfo.h"
#include "K7Midi/K7MidiModules.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "qelHost/qelHost.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelFileFormats/qelFileFormats.h"
#include "qelUtils/qelMidiMessage.h"
#include "qelVfs/qelVfs.h"
#include "qelBase/Denormals.h"
#include "qelBase/NewFile.h"
#include "qelVfs/qelVfsFileEngineHandler.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <QtDebug>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

namespace {

bool isTwoStateOn(Property* property)
{
    auto* twoState = property ? qobject_cast<TwoStateTranslator*>(property->translator()) : nullptr;
    return twoState && twoState->state();
}

/// Notes, pitch bends and modulation: what "BlockMidiNotesPitchModulation"
/// keeps from the instruments.
bool isNotePitchOrModulation(const qelMidiMessage& message)
{
    return message.isNoteOff() || message.isNoteOn() || message.isPitchBend() || message.isModulation();
}

/// The bounce controller as the blocks see it.
class BounceControllerSide : public ClientBounceRole
{
public:
    explicit BounceControllerSide(BounceController* controller) : m_controller(controller) {}
    bool isBouncing() const override { return m_controller->isBouncing(); }
    qelAudioDevice* bounceDevice() const override { return m_controller->bounceDevice(); }
    EngineGate* engineGate() const override { return &m_controller->bounceDevice()->engineGate(); }

private:
    BounceController* const m_controller;
};

/// Counts a block in for its scope.
class BlockInside
{
public:
    explicit BlockInside(std::atomic<int>& count) : m_count(count) { m_count.fetch_add(1, std::memory_order_seq_cst); }
    ~BlockInside() { m_count.fetch_sub(1, std::memory_order_release); }
    BlockInside(const BlockInside&) = delete;
    BlockInside& operator=(const BlockInside&) = delete;

private:
    std::atomic<int>& m_count;
};

// How long the release of the bounce controller waits for a block still
// asking it: far beyond any block (at most 1024 frames, about 23 ms at
// 44.1 kHz); past it the controller is kept until the client goes.
constexpr auto kBlockEndWait = std::chrono::seconds(2);

} // namespace

QEL_PAUSE_HOOK_DEFINE(VEXAClient::PausePoint);

VEXAClient::VEXAClient(qelHost* host, qelVfs* vfs, StateMap* map, UndoManager* undoManager)
    : qelClient(host), StateNode(nullptr, "Client", map, false), m_vfs(vfs),
      m_ownMemoryProbe(std::make_unique<ProcStatusMemoryProbe>()), m_memoryProbe(m_ownMemoryProbe.get()),
      m_undoManager(undoManager)
{
    m_conductor = new VEXAConductor(this, "Conductor", map, true);
    m_fileFormats = new qelFileFormats;
    m_dspFactory = new vexaDSPFactory;
    m_writableLocations = new WritableLocations;
    createStates();
    if (m_host)
        m_host->setMaxBlockSize(m_conductor->getStreamInfo()->getBlockSize());
    m_blockMidiEvents = addState("BlockMidiEvents", TwoStateTranslator::createInitialState(false, false, "No", "Yes"), 0);
    m_blockMidiNotesPitchModulation = addState(
        "BlockMidiNotesPitchModulation", TwoStateTranslator::createInitialState(false, false, "No", "Yes"), 0);
    m_lowMemory = addState("LowMemory", TwoStateTranslator::createInitialState(false, false, "", ""), 0);
    // The MIDI threads read the blocking states through these mirrors.
    m_blockMidiEvents->addObserver(this);
    m_blockMidiNotesPitchModulation->addObserver(this);
}

void VEXAClient::createStates()
{
    StateMap* map = stateMap();
    m_inputVolume = addState("InputVolume", MeterTranslator::createInitialState(), 0);
    m_inputVolumeClipped =
        addState("InputVolumeClipped", TwoStateTranslator::createInitialState(false, false, "Off", "On"), 0);
    m_rawKeyboardInput = map->createProperty(
        "/Host/RawKeyboardInput", TwoStateTranslator::createInitialState(false, false, "Processed", "Original"),
        true);
    m_velocityTool = map->createProperty(
        "/Host/VelocityTool", TwoStateTranslator::createInitialState(false, false, "V:Off", "V:On"), true);
    m_keyboardControllerName =
        map->createProperty("/Client/KeyboardControllerName", StringTranslator::createInitialState("", false), true);
    m_keyboardControllerName->addObserver(this);
    m_keyboardControllerNameIsKnown = map->createProperty(
        "/Client/KeyboardControllerNameIsKnown",
        TwoStateTranslator::createInitialState(false, false, "Unknown", "Known"), true);
    m_tactilinkLockControls = map->createProperty("/Client/TactilinkLockControls",
                                                  IntegerTranslator::createInitialState(0, 0, INT_MAX), true);
    m_tactilinkLockTransport = map->createProperty("/Client/TactilinkLockTransport",
                                                   IntegerTranslator::createInitialState(0, 0, INT_MAX), true);
    m_tactilinkLockNavigation = map->createProperty("/Client/TactilinkLockNavigation",
                                                    IntegerTranslator::createInitialState(0, 0, INT_MAX), true);
    m_pulse = addState("Pulse", NormalizedFloatTranslator::createInitialState(0.0f, 0.0f, 0.0f, 100.0f, -1.0f, "%.0f",
                                                                     NormalizedCurve::Linear),
                       0);
}

VEXAClient::~VEXAClient()
{
    // The host is gone by now (it is deleted first) and no device calls in:
    // nothing of it is touched, and the client never unregisters. No block
    // runs any more: the engines need not wait for one while they go.
    audioStopped();
    m_conductor->clearQueues();
    // It holds the arranger and the session file manager: it goes before them.
    m_recorder.store(nullptr, std::memory_order_release);
    m_midiRecorder = nullptr;
    // Kept only when its release found a block that would not end.
    m_bounceSide.reset();
    m_bounceController = nullptr;
    // Both hold the mixer node: they go first, so it goes here.
    m_instrumentManager = nullptr;
    m_effectsController = nullptr;
    // It writes the recent list and leaves the writable locations.
    m_session = nullptr;
    m_mixerController = nullptr;
    m_mixer = nullptr;
    m_fileEngineHandler.reset();
    m_midiExportController = nullptr;
    m_arrangerController = nullptr;
    m_songArranger = nullptr;
    // Its sources go with it; it empties the cache folders of an unsaved
    // session.
    m_sessionFileManager = nullptr;
    // The rest in reverse order of declaration: the keyboard controllers'
    // copies and map, the states, the task manager, the conductor.
    m_publishedKeyboardControllers.clear();
    m_keyboardControllerRequests.clear();
    m_keyboardControllers.clear();
    // The personalities' engine goes with the last of the controllers and
    // the factory.
    m_keyboardControllerFactory = nullptr;
    m_tactilinkFactory = nullptr;
    m_midiLearn = nullptr;
    stopObserving(m_editClipInstrument);
    stopObserving(m_outputProcessor);
    for (Property* property : {m_blockMidiEvents.get(), m_blockMidiNotesPitchModulation.get(),
                               m_keyboardControllerName.get(), m_editClip.get(), m_previewXml.get()})
        if (property)
            property->removeObserver(this);
    m_writableLocations = nullptr;
    m_dspFactory = nullptr;
    m_fileFormats = nullptr;
    m_taskManager = nullptr;
    setParticipants({});
    m_midiProcessorControl = nullptr;
    m_conductor = nullptr;
    // Its instruments' DSP objects still reach the conductor (the node holds
    // its own reference) and their content.
    m_instruments = nullptr;
    m_vfs = nullptr;
}

// -- Set-up ------------------------------------------------------------------

QString VEXAClient::pathRelativeToApplication()
{
    QString path = QDir::cleanPath(QDir::toNativeSeparators(QCoreApplication::applicationDirPath()));
    if (!path.endsWith(QDir::separator()))
        path += QDir::separator();
    return path;
}

QStringList VEXAClient::pluginFolders() const
{
    // The user's folder (made at start-up), the folder beside the program
    // where the build puts the plug-ins, and the program's own folder: each
    // one that is there to be found. (Here the application folder and the
    // one relative to the program are the same, so it is listed once; a
    // build never makes a "../plugins/Release", so it is not looked for.)
    const QString app = pathRelativeToApplication();
    return {QString::fromStdString(m_host ? m_host->setting("VexaPlugins") : std::string()), app + "plugins", app};
}

void VEXAClient::initPlugins()
{
    const QStringList folders = pluginFolders();
    m_instruments = new InstrumentControllerManager(m_conductor.get(), m_dspFactory.get(), m_undoManager, this,
                                                    "Instruments", stateMap());
    m_instruments->setWritableLocations(m_writableLocations.get());
    // The first creator of a type name wins, so the order is the folders'.
    m_instruments->initPlugins(folders);
}

QStringList VEXAClient::contentFolders() const
{
    const QString app = pathRelativeToApplication();
    QStringList folders{QString::fromStdString(m_host ? m_host->setting("VexaContent") : std::string()),
                        app + "/Content", app + "/../Content",
                        QCoreApplication::applicationDirPath() + "/../Resources/Content"};
    const QString defaultUser =
        QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/Varnel/User Content";
    const QString user = QSettings().value("Content Location", defaultUser).toString();
    folders << (QDir::isRelativePath(user) ? app + "/" + user : user);
    return folders;
}

void VEXAClient::initContent()
{
    const QStringList folders = contentFolders();
    // The user content folder (mounted last) is where the user's own
    // instruments and channels may be written.
    m_writableLocations->addFolder(folders.back());
    // Writes the program does not finish (a save, an export; killed) leave
    // work files, and a Save As its new package's work folder, noted in the
    // user data folder: those of the last run go now.
    const QString userData = QString::fromStdString(m_host ? m_host->setting("UserDataDir") : std::string());
    if (!userData.isEmpty()) {
        qel::ReplacingFile::setJournal(userData + QStringLiteral("/Unfinished writes"));
        qel::ReplacingFile::removeLeftovers();
        qel::NewFolder::removeLeftovers();
        // And the copies of imports that no saved song names.
        UnsavedImports::removeLeftovers();
    }
    if (!m_vfs)
        return;
    m_fileEngineHandler = std::make_unique<qelVfsFileEngineHandler>(m_vfs.get());
    // A folder that does not exist is refused by the file system; the
    // others still mount.
    for (const QString& folder : folders)
        if (!folder.isEmpty())
            m_vfs->addPath(folder);
}

QStringList VEXAClient::listFolder(const QString& url)
{
    if (url.isEmpty())
        return {};
    const QUrl parsed(url);
    const QDir dir(parsed.isLocalFile() ? parsed.toLocalFile() : url);
    // A container keeps its own order; a local folder yields directory order,
    // which differs between machines, so it is listed by name (the AUX
    // channels then get the same reverbs everywhere).
    const bool container = url.startsWith("vfs:");
    QStringList entries;
    // "vfs:/Effects/Presets/Reverb/" gives "vfs:/Effects/Presets/Reverb/x.xml".
    const QString base = url.endsWith('/') ? url.chopped(1) : url;
    for (const QString& name : dir.entryList(QDir::Files, container ? QDir::Unsorted : QDir::Name))
        entries << QString("%1/%2").arg(base, name);
    return entries;
}

void VEXAClient::initControlLayer()
{
    StateMap* map = stateMap();
    m_taskManager = new TaskManagerController(this, "TaskManager", map);
    m_tactilinkFactory = new TactilinkFactory(this, map, m_undoManager);
    setKeyboardControllerFactory(m_tactilinkFactory.get());
    setKeyboardController("Default", new MIDIKeyboardController(this, "MIDIKeyboard", map, true));
    m_midiLearn = new MidiLearn(this, map, QString::fromStdString(m_host ? m_host->setting("UserDataDir") : ""));
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        m_midiLearn->setHintPresenter(std::make_shared<MidiLearnHintBox>());
    m_tactilinkFactory->setMappingFolder(m_midiLearn->mappingFolder());
    m_mixer = new Mixer(m_conductor.get());
    m_reverbPresets = listFolder("vfs:/Effects/Presets/Reverb/");
    // One auxiliary channel per reverb preset.
    m_mixerController = new MixerController(m_mixer.get(), m_instruments.get(), m_undoManager, m_conductor.get(), this,
                                            "Mixer", map, int(m_reverbPresets.size()));
    SessionController::Services sessionServices;
    sessionServices.client = this;
    sessionServices.dialogs = m_sessionDialogs;
    sessionServices.writableLocations = m_writableLocations.get();
    m_session = new SessionController(this, "Session", map, m_undoManager, m_host, sessionServices);
    // After the session node: it follows the session's folder.
    m_sessionFileManager =
        new SessionFileManager(m_fileFormats.get(), this, "SessionFileManager", map, m_taskManager.get(), m_undoManager);
    m_sessionFileManager->setDialogs(m_sessionDialogs);
    m_songArranger = new SongArranger(m_conductor.get(), m_mixer.get());
    m_arrangerController = new SongArrangerController(m_songArranger.get(), m_undoManager, m_instruments.get(), this,
                                                      "Arranger", map, m_sessionFileManager.get());
    m_arrangerController->setDialogs(m_sessionDialogs);
    // The arranger's idle pass brings what it derives (which states a user
    // may change now: the signature of a song that holds clips) into the
    // tree; a save that came before the first pass would write them
    // otherwise than one after it.
    QObject::connect(m_session.get(), &SessionController::sessionWillBeSaved, m_arrangerController.get(),
                     [arranger = m_arrangerController.get()] { arranger->idle(); });
    m_midiExportController = new MIDIExportController(this, "MidiExportController", map, m_arrangerController.get());
    m_effectsController = new EffectsController(map, m_undoManager, m_instruments.get(), m_mixerController.get());
    m_instrumentManager = new InstrumentManager(map, m_undoManager, m_instruments.get(), m_mixerController.get(),
                                                m_effectsController.get());
    // The processors' patches are built from the MIDI modules.
    k7RegisterMidiModules();
    m_midiProcessorControl = new MidiProcessorControl(m_conductor.get(), m_undoManager, this, "MIDIProcessor", map);
    // After the MIDI processors: it follows their "On".
    m_midiRecorder = new MidiRecorder(m_undoManager, m_conductor.get(), m_instruments.get(), m_arrangerController.get(),
                                      m_sessionFileManager.get(), this, "MIDIRecorder", map);
    m_bounceController = new BounceController(m_conductor.get(), m_arrangerController.get(), m_fileFormats.get(),
                                              this, "BounceController", map, m_bouncePresenter,
                                              m_mixerController.get());
    m_bounceSide = std::make_unique<BounceControllerSide>(m_bounceController.get());
    setParticipants({m_bounceSide.get(), m_arrangerController.get(), m_midiProcessorControl.get(), m_midiRecorder.get()});
    fillAuxReverbs();
    // The played instrument follows the edit clip and the preview from here on.
    m_editClip = map->getProperty("/Client/Arranger/EditClip");
    m_editClip->addObserver(this);
    m_previewXml = map->getProperty("/Client/Instruments/Preview/InstrumentXml");
    m_previewXml->addObserver(this);
    if (m_host)
        m_tactilinkFactory->loadPersonalities(QString::fromStdString(m_host->setting("KeyboardPersonalitiesPath")));
    // The controllers are the client's own: a session file that does not
    // list one leaves it in place (the main window, made later, marks
    // itself).
    for (qel::INode* child : children())
        if (auto* node = dynamic_cast<StateNode*>(child))
            node->setFixed(true);
}

void VEXAClient::fillAuxReverbs()
{
    if (!m_instruments)
        return;
    ClientInstrumentsRole& instruments = *m_instruments;
    StateMap* map = stateMap();
    for (int n = 1; n <= m_reverbPresets.size(); ++n) {
        const QString& preset = m_reverbPresets.at(n - 1);
        const QString id = instruments.createInstrumentFromXml(preset);
        const QString path = QString("/Client/Mixer/AUX%1/Instrument1").arg(n);
        qel::refptr<Property> slot = map->getProperty(path.toUtf8().constData());
        auto* text = slot ? qobject_cast<StringTranslator*>(slot->translator()) : nullptr;
        if (!text) {
            qWarning().noquote() << "No auxiliary slot" << path << "for the reverb" << preset;
            continue;
        }
        text->setString(id);
    }
}

void VEXAClient::setParticipants(const Participants& participants)
{
    m_bounce.store(participants.bounce, std::memory_order_release);
    m_clips.store(participants.clips, std::memory_order_release);
    m_midiProcessing.store(participants.midiProcessing, std::memory_order_release);
    m_recorder.store(participants.recorder, std::memory_order_release);
}

void VEXAClient::captureInitialState()
{
    if (m_session)
        m_session->captureInitialState();
}

void VEXAClient::createDefaultInstrument()
{
    if (m_instrumentManager)
        m_instrumentManager->createInstrument(QString::fromUtf8(ProgramConstants::kDefaultInstrumentPatch), QString(),
                                              true);
}

QStringList VEXAClient::dspTypesWithoutPlugin() const
{
    QStringList types;
    if (!m_instruments)
        return types;
    for (const qel::refptr<InstrumentController>& instrument : m_instruments->instruments()) {
        const QString type = instrument->dspType();
        if (!type.isEmpty() && !instrument->dspObject() && !types.contains(type))
            types << type;
    }
    return types;
}

QStringList VEXAClient::missingAudioFiles() const
{
    return m_sessionFileManager ? m_sessionFileManager->missingAudioFiles() : QStringList();
}

void VEXAClient::openSession(const QString& fileName)
{
    openSession(fileName, SessionSource::CommandLine);
}

void VEXAClient::openSession(const QString& fileName, SessionSource source)
{
    if (m_session)
        m_session->instanceWantsToLoadASession(fileName, source);
}

QString VEXAClient::sessionHandOverRefusal(const QString& path) const
{
    return m_session ? m_session->handOverRefusal(path) : unopenableSessionPath(path);
}

void VEXAClient::releaseBounceController()
{
    // Devices still run at this point of the shut-down. The bounce ends
    // first: its thread is joined and its gate let go while m_bounce still
    // turns the other devices' blocks away, so that none runs the engine
    // beside its last block (the bounce thread would also keep the count
    // below up).
    if (m_bounceController)
        m_bounceController->bounceDevice()->abort();
    // A block counts itself in before it reads m_bounce, and both sides are
    // sequentially consistent: a block either reads null or is counted when
    // the wait below looks.
    m_bounce.store(nullptr, std::memory_order_seq_cst);
    if (!m_bounceController)
        return;
    const auto deadline = std::chrono::steady_clock::now() + kBlockEndWait;
    while (m_blocksInside.load(std::memory_order_seq_cst) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            qWarning("A device block did not end; the bounce controller stays until the client goes");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_bounceSide.reset();
    m_bounceController = nullptr;
}

void VEXAClient::reset()
{
    // The mixer's reset brings its auxiliary channels back empty: they get
    // their reverbs again here.
    StateNode::reset();
    fillAuxReverbs();
    createDefaultInstrument();
}

void VEXAClient::idle()
{
    takeEngineBetweenBlocks();
    idleStep(IdleStep::ConductorQueue);
    m_conductor->runIdleQueue();
    idleStep(IdleStep::Tasks, m_taskManager.get());
    idleStep(IdleStep::SessionFiles, m_sessionFileManager.get());
    idleStep(IdleStep::SongArranger, m_songArranger.get());
    idleStep(IdleStep::ArrangerNode, m_arrangerController.get());
    idleStep(IdleStep::MidiProcessors, m_midiProcessorControl.get());
    idleStep(IdleStep::InputMeter);
    const float level = m_inputLevel.tick(inputPeak());
    if (m_inputLevel.clipped())
        controllers::setOn(m_inputVolumeClipped.get(), true);
    if (auto* meter = qobject_cast<MeterTranslator*>(m_inputVolume->translator()))
        meter->setValue(level, 0, 0);
    idleStep(IdleStep::Mixer, m_mixerController.get());
    idleStep(IdleStep::KeyboardControllers);
    for (const auto& entry : m_keyboardControllers)
        entry.second->idle();
    // Frees map copies the MIDI side has left behind.
    m_publishedKeyboardControllers.reclaim();
    idleStep(IdleStep::MidiRecorder, m_midiRecorder.get());
    idleStep(IdleStep::Bounce, m_bounceController.get());
    idleStep(IdleStep::MidiExport, m_midiExportController.get());
    idleStep(IdleStep::Pulse);
    controllers::setNormalized(m_pulse.get(), m_pulseWave.tick());
    idleStep(IdleStep::LowMemory);
    controllers::setOn(m_lowMemory.get(), m_lowMemoryLatch.update(m_memoryProbe->residentBytes()));
}

void VEXAClient::takeEngineBetweenBlocks()
{
    ClientBounceRole* const bounce = m_bounce.load(std::memory_order_acquire);
    EngineGate* const gate = bounce ? bounce->engineGate() : nullptr;
    if (!gate || !m_songArranger)
        return;
    idleStep(IdleStep::EngineBetweenBlocks);
    const unsigned arrived = m_blocksArrived.load(std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (arrived != m_blocksSeen) {
        m_blocksSeen = arrived;
        m_quietSince = now;
        return;
    }
    if (now - m_quietSince < m_quietBeforeTakingTheEngine)
        return;
    // No device inside and none admitted until the release: the GUI thread
    // is the audio side for these few lines (the gate's handshake orders
    // them after the last block and before the next).
    if (!gate->claimBetweenBlocks())
        return;
    m_conductor->runAudioQueueBetweenBlocks();
    m_mixer->adoptBetweenBlocks();
    gate->release();
}

void VEXAClient::setIdleSpy(std::function<void(IdleStep)> spy)
{
    m_idleSpy = std::move(spy);
}

void VEXAClient::setMemoryProbe(MemoryProbe* probe)
{
    m_memoryProbe = probe ? probe : m_ownMemoryProbe.get();
}

VEXAConductor* VEXAClient::conductor() const
{
    return m_conductor.get();
}

Mixer* VEXAClient::mixer() const
{
    return m_mixer.get();
}

MixerController* VEXAClient::mixerController() const
{
    return m_mixerController.get();
}

SongArranger* VEXAClient::songArranger() const
{
    return m_songArranger.get();
}

SongArrangerController* VEXAClient::arrangerController() const
{
    return m_arrangerController.get();
}

EffectsController* VEXAClient::effectsController() const
{
    return m_effectsController.get();
}

InstrumentManager* VEXAClient::instrumentManager() const
{
    return m_instrumentManager.get();
}

TaskManagerController* VEXAClient::taskManager() const
{
    return m_taskManager.get();
}

SessionFileManager* VEXAClient::sessionFileManager() const
{
    return m_sessionFileManager.get();
}

SessionController* VEXAClient::sessionController() const
{
    return m_session.get();
}

MidiProcessorControl* VEXAClient::midiProcessorControl() const
{
    return m_midiProcessorControl.get();
}

MidiRecorder* VEXAClient::midiRecorder() const
{
    return m_midiRecorder.get();
}

BounceController* VEXAClient::bounceController() const
{
    return m_bounceController.get();
}

qelFileFormats* VEXAClient::fileFormats() const
{
    return m_fileFormats.get();
}

vexaDSPFactory* VEXAClient::dspFactory() const
{
    return m_dspFactory.get();
}

InstrumentControllerManager* VEXAClient::instruments() const
{
    return m_instruments.get();
}

WritableLocations* VEXAClient::writableLocations() const
{
    return m_writableLocations.get();
}

void VEXAClient::stateChanged(Property* property)
{
    if (property == m_blockMidiEvents.get())
        m_blockMidi.store(isTwoStateOn(property), std::memory_order_relaxed);
    else if (property == m_blockMidiNotesPitchModulation.get())
        m_blockNotesPitchModulation.store(isTwoStateOn(property), std::memory_order_relaxed);
    else if (property == m_editClip.get())
        editClipChanged();
    else if (m_editClipInstrument && property == m_editClipInstrument.get())
        editClipInstrumentChanged();
    else if (property == m_previewXml.get())
        previewChanged();
    else if (m_outputProcessor && property == m_outputProcessor.get())
        outputProcessorChanged();
    else if (property == m_keyboardControllerName.get())
        keyboardControllerNameChanged();
}

void VEXAClient::stopObserving(qel::refptr<Property>& property)
{
    if (property)
        property->removeObserver(this);
    property = nullptr;
}

void VEXAClient::editClipChanged()
{
    const QString clip = controllers::text(m_editClip.get());
    stopObserving(m_editClipInstrument);
    if (clip.isEmpty()) {
        if (m_midiProcessorControl)
            m_midiProcessorControl->setOutput(nullptr);
        stopObserving(m_outputProcessor);
        return;
    }
    m_editClipInstrument = stateMap()->property(QString("/Client/Arranger/Clips/%1/InstrumentId").arg(clip).toStdString());
    m_editClipInstrument->addObserver(this);
}

void VEXAClient::editClipInstrumentChanged()
{
    const QString instrument = controllers::text(m_editClipInstrument.get());
    if (m_mixerController)
        controllers::setText(stateMap()->property("/Client/Mixer/CurrentStandardMixerChannelID").get(),
                             m_mixerController->channelIdForInstrument(instrument));
    followMidiOutputInstrument(instrument);
}

void VEXAClient::previewChanged()
{
    const QString xml = controllers::text(m_previewXml.get());
    if (xml == m_lastPreviewXml)
        return;
    // Only loading or unloading a preview re-routes; a second preview over a
    // loaded one plays through the same instrument.
    if (m_lastPreviewXml.isEmpty() || xml.isEmpty()) {
        const bool unloaded = xml.isEmpty();
        const QString instrument = m_editClipInstrument && m_editClipInstrument->translator()
                                       ? controllers::text(m_editClipInstrument.get())
                                       : QString();
        if (m_mixerController)
            controllers::setText(stateMap()->property("/Client/Mixer/CurrentStandardMixerChannelID").get(),
                                 unloaded ? m_mixerController->channelIdForInstrument(instrument)
                                          : QStringLiteral("Preview"));
        followMidiOutputInstrument(unloaded ? instrument : QStringLiteral("Preview"));
    }
    m_lastPreviewXml = xml;
}

void VEXAClient::followMidiOutputInstrument(const QString& instrumentId)
{
    stopObserving(m_outputProcessor);
    m_followedInstrument = instrumentId;
    if (instrumentId.isEmpty()) {
        if (m_midiProcessorControl)
            m_midiProcessorControl->setOutput(nullptr);
        return;
    }
    m_outputProcessor = stateMap()->property(QString("/Client/Instruments/%1/AudioProcessor").arg(instrumentId).toStdString());
    m_outputProcessor->addObserver(this);
}

void VEXAClient::outputProcessorChanged()
{
    if (!m_midiProcessorControl)
        return;
    // The listener clip, a DSP clip, plays the followed instrument's
    // processor. The clip takes a new processor over at the start of the
    // next block, so its own is not the GUI thread's to read: the processor
    // comes from the instrument node, and the MIDI processors take it in the
    // same block as the clip (after the audio queue has run).
    const bool dspClip = m_songArranger && dynamic_cast<VEXADSPClip*>(m_songArranger->getListener());
    const qel::refptr<InstrumentController> instrument =
        dspClip && m_instruments ? m_instruments->instrumentController(m_followedInstrument) : nullptr;
    m_midiProcessorControl->setOutput(instrument ? instrument->dsp() : nullptr);
}

void VEXAClient::keyboardControllerNameChanged()
{
    // Observed before the known state exists.
    if (!m_keyboardControllerNameIsKnown || !m_keyboardControllerName->translator())
        return;
    // Scripted controllers are known by their key; a learnable one is not.
    const QString name = controllers::text(m_keyboardControllerName.get());
    const auto* scripted = qobject_cast<const TactilinkScriptedController*>(keyboardController(name));
    const bool known = name.contains("Default") || (scripted && scripted->isScripted());
    if (auto* twoState = qobject_cast<TwoStateTranslator*>(m_keyboardControllerNameIsKnown->translator()))
        twoState->setState(known);
}

// -- Keyboard controllers ----------------------------------------------------------

void VEXAClient::setKeyboardController(const QString& key, MIDIKeyboardController* controller)
{
    if (controller)
        m_keyboardControllers[key] = controller;
    else
        m_keyboardControllers.erase(key);
    publishKeyboardControllers();
}

MIDIKeyboardController* VEXAClient::keyboardController(const QString& key) const
{
    const auto it = m_keyboardControllers.find(key);
    return it == m_keyboardControllers.end() ? nullptr : it->second.get();
}

void VEXAClient::publishKeyboardControllers()
{
    KeyboardList list;
    list.reserve(m_keyboardControllers.size());
    for (const auto& entry : m_keyboardControllers)
        list.push_back(entry.second);
    publishCopy(m_publishedKeyboardControllers, list);
}

void VEXAClient::setKeyboardControllerFactory(KeyboardControllerFactory* factory)
{
    m_keyboardControllerFactory = factory;
}

TactilinkFactory* VEXAClient::tactilinkFactory() const
{
    return m_tactilinkFactory.get();
}

void VEXAClient::createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>> devices)
{
    // The host has stopped its MIDI inputs; the MIDI side still reads only
    // the published copy, so a controller it holds outlives this rebuild.
    const QString current = controllers::text(m_keyboardControllerName.get());
    bool changed = false;
    // A device's controller is kept under its display name, which tells two
    // units of one model apart.
    const auto isPresent = [&devices](const QString& key) {
        const std::string name = key.toStdString();
        return std::any_of(devices.begin(), devices.end(),
                           [&](const auto& device) { return device && device->displayName() == name; });
    };
    // A vanished device's controller is not wanted, whether still being
    // made or chosen again later.
    for (auto it = m_keyboardControllerRequests.begin(); it != m_keyboardControllerRequests.end();)
        it = isPresent(it->first) ? std::next(it) : m_keyboardControllerRequests.erase(it);
    for (auto it = m_keyboardControllers.begin(); it != m_keyboardControllers.end();) {
        const bool present = isPresent(it->first);
        if (present || it->first.startsWith("Default")) {
            ++it;
            continue;
        }
        if (it->second)
            it->second->deactivate();
        if (it->first == current)
            controllers::setText(m_keyboardControllerName.get(), "Default");
        it = m_keyboardControllers.erase(it);
        changed = true;
    }
    for (const auto& device : devices) {
        if (!device || (device->midiInPorts().empty() && device->midiOutPorts().empty()))
            continue;
        const QString key = QString::fromStdString(device->displayName());
        if (m_keyboardControllers.count(key) || m_keyboardControllerRequests.count(key))
            continue;
        // Named by the display name too: two units of one model are two nodes.
        const QString name = "MIDI Keyboard Controller for " + key;
        if (!m_keyboardControllerFactory) {
            m_keyboardControllers[key] = new MIDIKeyboardController(this, name, stateMap(), true);
            changed = true;
            continue;
        }
        // A personality's controller comes once its host has made it; the
        // GUI thread does not wait for that.
        std::shared_ptr<void> request = m_keyboardControllerFactory->requestController(
            this, name, stateMap(), device.get(),
            [this, key](qel::refptr<MIDIKeyboardController> controller) { keyboardControllerMade(key, controller); });
        if (request && !m_keyboardControllers.count(key))
            m_keyboardControllerRequests[key] = std::move(request);
    }
    if (changed)
        publishKeyboardControllers();
}

void VEXAClient::keyboardControllerMade(const QString& key, qel::refptr<MIDIKeyboardController> controller)
{
    // The request is held while the device is there: the factory may hand
    // it another controller later (one chosen before every personality was
    // known, followed by the device's own).
    const bool chosen = key == controllers::text(m_keyboardControllerName.get());
    const auto had = m_keyboardControllers.find(key);
    const bool replaced = had != m_keyboardControllers.end();
    if (replaced) {
        // The controller it had goes as a vanished device's does.
        const qel::refptr<MIDIKeyboardController> old = had->second;
        m_keyboardControllers.erase(had);
        if (old)
            old->deactivate();
        if (chosen && !controller)
            controllers::setText(m_keyboardControllerName.get(), "Default");
    }
    if (controller)
        m_keyboardControllers[key] = controller;
    if (replaced || controller)
        publishKeyboardControllers();
    if (!chosen)
        return;
    if (replaced && controller)
        // The user's choice stays with the device: its new controller is
        // the one worked with. The name is the same; its observers (the
        // window's switch) are told, and take the new controller up.
        m_keyboardControllerName->notifyObservers();
    else
        // The name the user chose may be this device's, made only now.
        keyboardControllerNameChanged();
}

void VEXAClient::removeKeyboardControllers()
{
    // The host rebuilds the map: the controllers are dropped, not told to
    // deactivate (only a vanished device's controller is).
    bool removed = false;
    m_keyboardControllerRequests.clear();
    for (auto it = m_keyboardControllers.begin(); it != m_keyboardControllers.end();) {
        if (it->first == "Default") {
            ++it;
            continue;
        }
        it = m_keyboardControllers.erase(it);
        removed = true;
    }
    if (removed)
        publishKeyboardControllers();
}

std::string VEXAClient::scriptedDeviceProperty(std::string deviceName, std::string classPropertyName)
{
    // In key order; the last controller of that device answers.
    std::string value;
    for (const auto& entry : m_keyboardControllers)
        if (const auto* scripted = qobject_cast<const TactilinkScriptedController*>(entry.second.get()))
            if (scripted->deviceName() == deviceName)
                value = scripted->getScriptedProperty(classPropertyName);
    return value;
}

void VEXAClient::audioStopped()
{
    if (m_instruments)
        m_instruments->audioStopped();
    if (m_midiProcessorControl)
        m_midiProcessorControl->audioStopped();
    if (m_midiRecorder)
        m_midiRecorder->audioStopped();
}

void VEXAClient::audioDeviceFailed(const std::string& message)
{
    if (m_sessionDialogs)
        m_sessionDialogs->message(QCoreApplication::translate("VEXAClient", "Audio output"),
                                  QString::fromStdString(message));
}

// -- Audio thread ------------------------------------------------------------------

void VEXAClient::process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                         float** outputs, int32_t frames)
{
    // The whole block, on a sound card's thread or the bounce's, computes
    // with denormals as zero; the thread gets its own setting back after.
    const qel::DenormalsAreZero denormals;
    const BlockInside inside(m_blocksInside);
    m_blocksArrived.fetch_add(1, std::memory_order_relaxed);
    ClientBounceRole* const bounce = m_bounce.load(std::memory_order_seq_cst);
    Pause::pass(PausePoint::AskingTheBounceController, this);
    // A bounce holds the gate for its own device: a sound-card block already
    // inside when it began ends before the bounce renders.
    const EngineGate::Pass pass(bounce ? bounce->engineGate() : nullptr, device);
    // While a bounce renders through its own device, the real device's
    // blocks stay silent (the host cleared them) and leave the transport be.
    const bool turnedAway =
        !pass.admitted() || (bounce && bounce->isBouncing() && bounce->bounceDevice() != device);
    // A device that records what it plays (the file output) keeps the song
    // playing or recording, not the idle time between nor a bounce's. The
    // block counts when the transport plays at its start or at its end: a
    // song cued to start does so inside the block that renders its first
    // frames (the clip starts the transport as it plays), and one that stops
    // plays until its stop inside the last.
    const bool playedAtStart = !turnedAway && m_conductor && m_conductor->isPlaying();
    if (!turnedAway) {
        Pause::pass(PausePoint::RunningTheEngine, device);
        runBlock(device, numInputs, inputs, numOutputs, outputs, frames);
    }
    const bool played = playedAtStart || (!turnedAway && m_conductor && m_conductor->isPlaying());
    if (device)
        device->markBlock(played ? qelAudioDevice::BlockUse::Performance : qelAudioDevice::BlockUse::Idle);
}

void VEXAClient::runBlock(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                          float** outputs, int32_t frames)
{
    // Devices open after the control layer is built; a block before that
    // (a host started early) renders nothing.
    if (!m_songArranger)
        return;
    VEXAConductor& conductor = *m_conductor;
    conductor.runAudioQueue();
    conductor.beginBlock(device, numInputs, numOutputs, unsigned(frames));
    if (ClientClipsRole* clips = m_clips.load(std::memory_order_acquire)) {
        if (conductor.hasFormatChanged())
            clips->processEngineClips(conductor.getStreamInfo());
        if (conductor.hasTransportChanged())
            clips->transportChanged(int(conductor.getTransportFlags()), conductor.getRelocationDelta());
    }
    if (conductor.hasFormatChanged())
        m_mixer->prepare(conductor.getStreamInfo());
    if (conductor.hasTransportChanged())
        m_mixer->transportChanged(int(conductor.getTransportFlags()), conductor.getRelocationDelta());
    ClientRecorderRole* const recorder = m_recorder.load(std::memory_order_acquire);
    if (recorder)
        recorder->processAudioInput(device, numInputs, inputs, numOutputs, outputs, frames);
    measureInputPeak(numInputs, inputs, frames);
    renderBlock(device, numInputs, inputs, numOutputs, outputs, frames, recorder);
    if (recorder)
        recorder->updatePosition(frames);
}

void VEXAClient::measureInputPeak(int32_t numInputs, float** inputs, int32_t frames)
{
    float peak = 0.0f;
    for (int32_t c = 0; c < numInputs; ++c)
        if (const float* input = inputs[c])
            for (int32_t i = 0; i < frames; ++i)
                peak = std::max(peak, std::fabs(input[i]));
    m_inputPeak.store(peak, std::memory_order_relaxed);
}

void VEXAClient::renderBlock(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                             float** outputs, int32_t frames, ClientRecorderRole* recorder)
{
    VEXAConductor& conductor = *m_conductor;
    ClientMidiProcessingRole* const processing = m_midiProcessing.load(std::memory_order_acquire);
    bool processorRan = false;
    if (processing) {
        const bool changedBefore = conductor.hasTransportChanged();
        processorRan = processing->processAudio(device, numInputs, inputs, numOutputs, outputs, frames);
        // A processor that started or stopped the transport: the rest of the
        // block must see it, so the clips start in this very block.
        if (!changedBefore && conductor.hasTransportChanged())
            conductor.beginBlock(device, numInputs, numOutputs, unsigned(frames));
        processing->processEvents(recorder);
    }
    m_songArranger->process(device, numInputs, inputs, numOutputs, outputs, frames);
    conductor.endBlock(frames);
    if (processing && processorRan)
        processing->clearActiveCollectedEvents();
}

// -- MIDI input thread ------------------------------------------------------------------

void VEXAClient::midiReceived(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message)
{
    if (count <= 0 || m_blockMidi.load(std::memory_order_relaxed))
        return;
    // The batch is the sender's own writable array (the devices hand in
    // their message buffers); it is filtered and passed on in place.
    auto* messages = const_cast<qelMidiMessage*>(&message);
    if (m_blockNotesPitchModulation.load(std::memory_order_relaxed)) {
        // Stable compaction by swapping the byte vectors (a message has no
        // move of its own, and a copy would allocate).
        int32_t kept = 0;
        for (int32_t i = 0; i < count; ++i)
            if (!isNotePitchOrModulation(messages[i])) {
                if (i != kept)
                    messages[kept].bytes.swap(messages[i].bytes);
                ++kept;
            }
        count = kept;
    }
    if (count == 0)
        return;
    deliverMidi(device, count, messages);
}

void VEXAClient::deliverMidi(qelMidiInDevice* device, int32_t count, qelMidiMessage* messages)
{
    std::lock_guard<std::mutex> turn(m_midiTurn);
    walkPublished(m_publishedKeyboardControllers, [&](const qel::refptr<MIDIKeyboardController>& controller) {
        Pause::pass(PausePoint::WalkingKeyboardControllers, this);
        controller->processMidiMessages(device, count, messages);
    });
    if (ClientMidiProcessingRole* processing = m_midiProcessing.load(std::memory_order_acquire))
        if (!device || device->feedsMidiProcessors())
            count = processing->processMidiInput(device, count, messages);
    if (count <= 0)
        return;
    if (ClientRecorderRole* recorder = m_recorder.load(std::memory_order_acquire))
        if (recorder->isRecording())
            recorder->receiveMidiInput(device, count, messages);
    if (m_songArranger)
        m_songArranger->notifyListener(device, count, messages);
}
