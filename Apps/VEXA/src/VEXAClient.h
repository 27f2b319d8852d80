#pragma once
// The root node "Client" of the application's state and the host's client.
// It owns, through counted references, the conductor, the audio-thread
// mixer, the song arranger and the controller nodes under "/Client", builds
// them in a fixed order (construction, initPlugins, initContent,
// initControlLayer) and releases them in a fixed order. Controllers that
// are not part of the program yet stay null; every user checks for null.
//
// Per audio block (process, on the device thread or the bounce's) it runs
// the engine with denormals computed as zero, in a fixed order: bounce guard, the conductor's queue and block, preparation
// or transport news for the clips and the mixer, the recorder's audio, the
// input peak, the MIDI processors' step (re-beginning the block when that
// step changed the transport), the song arranger, the block's end and the
// recorder's position. Nothing there allocates, locks or waits.
//
// MIDI input (midiReceived, on a MIDI input thread) is filtered by the two
// blocking states and goes to the keyboard controllers, the MIDI
// processors, the recorder and the song arranger's live-input clip. The
// keyboard-controller map is rebuilt on the GUI thread; the MIDI side reads
// only a published copy of it (K7ListHandover), so a rebuild during note
// input never frees a controller the MIDI thread is calling. Several MIDI
// threads (hardware input, program-internal senders) take turns through a
// mutex of their own: the copy's reader side is single-threaded, and the
// GUI and audio threads never take that mutex.
//
// With no device running blocks (none present, stopped or failed), nothing
// would take what the GUI thread publishes to the engine, and nothing an
// edit removed (a whole session's instruments, on an open) could be freed.
// So once no block has arrived for a while, the idle tick takes the engine
// gate for a moment and does what the start of a block does: the audio
// queue, then the mixer's newest lists; the idle passes free the rest.
//
// The bounce controller is released while devices still run (the first
// step of the shut-down): blocks count themselves in before they read it,
// and the release waits for the blocks that may hold it.
//
// Threads: everything else on the GUI thread.

#include "StateMap/StateNode.h"
#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"
#include "qelHost/qelClient.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "handover/PublishedCopy.h"
#include "Session/SessionDialogs.h"
#include "Session/SessionRequest.h"
#include "client/IdleStates.h"

class BounceController;
class BouncePresenter;
class MemoryProbe;
class ClientBounceRole;
class ClientClipsRole;
class InstrumentControllerManager;
class KeyboardControllerFactory;
class ClientMidiProcessingRole;
class ClientRecorderRole;
class EffectsController;
class InstrumentManager;
class MIDIExportController;
class MIDIKeyboardController;
class MidiProcessorControl;
class MidiRecorder;
class Mixer;
class MixerController;
class SessionController;
class SessionFileManager;
class SongArranger;
class SongArrangerController;
class StateMap;
class MidiLearn;
class TactilinkFactory;
class TaskManagerController;
class UndoManager;
class VEXAConductor;
class WritableLocations;
class qelFileFormats;
class qelVfs;
class vexaDSPFactory;
class qelVfsFileEngineHandler;

class VEXAClient : public qelClient, public StateNode, public ClientSessionRole
{
public:
    /// The controllers that join every block; null where not there.
    struct Participants
    {
        ClientBounceRole* bounce = nullptr;
        ClientClipsRole* clips = nullptr;
        ClientMidiProcessingRole* midiProcessing = nullptr;
        ClientRecorderRole* recorder = nullptr;
    };

    /// Where the MIDI callback can be held by a test.
    enum class PausePoint
    {
        /// The keyboard controllers of the adopted map copy are being called.
        WalkingKeyboardControllers,
        /// A block has read the bounce controller and is about to ask it.
        AskingTheBounceController,
        /// A block was let in and is about to run the engine.
        RunningTheEngine,
    };
    /// One process-wide hook (qelBase/PausePoint.h); the object passed is
    /// the client, and for RunningTheEngine the device whose block it is.
    using Pause = qel::PauseHook<PausePoint>;

    /// Registers with `host` (may be null in tests) and builds the node, its
    /// states and the conductor.
    VEXAClient(qelHost* host, qelVfs* vfs, StateMap* map, UndoManager* undoManager);
    ~VEXAClient() override;

    // -- GUI thread: set-up, once each in this order ------------------------------

    void initPlugins();
    void initContent();
    void initControlLayer();

    /// Hands the block participants over; before the host starts devices
    /// (a participant must outlive the blocks that may still use it).
    /// initControlLayer makes the client's own bounce controller and the
    /// "Arranger" node participants.
    void setParticipants(const Participants& participants);

    /// The session controller's questions (not owned; must outlive the
    /// client); before initControlLayer. Without them every question is
    /// answered as cancelled.
    void setSessionDialogs(SessionDialogs* dialogs) { m_sessionDialogs = dialogs; }
    /// The bounce controller's questions (not owned; must outlive the
    /// client); before initControlLayer. Without them a bounce needs its
    /// OutputFileName.
    void setBouncePresenter(BouncePresenter* presenter) { m_bouncePresenter = presenter; }
    /// The start-up state a new session returns to; once, at the end of
    /// start-up.
    void captureInitialState();
    void createDefaultInstrument() override;
    QStringList dspTypesWithoutPlugin() const override;
    QStringList missingAudioFiles() const override;
    /// Opens the session (after the unsaved-changes prompt), named on the
    /// command line or coming from `source`.
    void openSession(const QString& fileName);
    void openSession(const QString& fileName, SessionSource source);
    /// Why a session another start hands over would not open now; empty
    /// when it would.
    QString sessionHandOverRefusal(const QString& path) const;
    /// Drops the bounce controller (aborting a running bounce) once no
    /// block can still be asking it; devices may still run.
    void releaseBounceController();
    /// One effect per reverb preset in the first slot of AUX1..n, made by
    /// the Instruments node; again after a reset, which re-creates the
    /// auxiliary channels empty.
    void fillAuxReverbs();
    /// Once per idle tick: every controller's idle work in a fixed order,
    /// the input meter, "Pulse" and "LowMemory".
    void idle();
    /// The steps of idle() in their order.
    enum class IdleStep {
        EngineBetweenBlocks,
        ConductorQueue,
        Tasks,
        SessionFiles,
        SongArranger,
        ArrangerNode,
        MidiProcessors,
        InputMeter,
        Mixer,
        KeyboardControllers,
        MidiRecorder,
        Bounce,
        MidiExport,
        Pulse,
        LowMemory,
    };
    /// Tests: told of each step of idle() just before it runs; a step whose
    /// controller does not exist is skipped untold.
    void setIdleSpy(std::function<void(IdleStep)> spy);
    /// Where "LowMemory" reads the process's memory use (not owned; tests);
    /// null returns to this process's own reading.
    void setMemoryProbe(MemoryProbe* probe);
    /// How long no block must have arrived before the idle tick takes the
    /// engine's side (EngineBetweenBlocks); tests shorten it.
    void setQuietBeforeTakingTheEngine(std::chrono::milliseconds quiet) { m_quietBeforeTakingTheEngine = quiet; }
    /// Base reset, then the default instrument again.
    void reset() override;

    /// The plug-in folders handed to the Instruments node (made by
    /// initPlugins), in order.
    QStringList pluginFolders() const;
    /// The content folders mounted by initContent, in order.
    QStringList contentFolders() const;
    /// The reverb presets listed by initControlLayer (full paths, in the
    /// folder's order): one auxiliary channel each.
    const QStringList& reverbPresets() const { return m_reverbPresets; }
    /// Files (not folders) of `url`, each as "url/name": a "vfs:" folder in
    /// its container's order, a local one by name.
    static QStringList listFolder(const QString& url);
    /// The application's folder with a closing separator.
    static QString pathRelativeToApplication();

    /// GUI thread: the map entry `key` ("Default" for the default
    /// controller; a null controller removes the entry). Publishes a new
    /// copy for the MIDI side.
    void setKeyboardController(const QString& key, MIDIKeyboardController* controller);
    MIDIKeyboardController* keyboardController(const QString& key) const;
    /// The GUI thread's map itself (KeyboardControllerMap), for the main
    /// window's controller switch; it outlives the window.
    const std::map<QString, qel::refptr<MIDIKeyboardController>>& keyboardControllers() const
    {
        return m_keyboardControllers;
    }
    /// Replaces what makes the keyboard controller of each identified
    /// device: initControlLayer sets the personality-aware factory; before
    /// it (or with null) every device gets the plain controller.
    void setKeyboardControllerFactory(KeyboardControllerFactory* factory);
    /// The node "TactilinkFactory"; null before initControlLayer.
    TactilinkFactory* tactilinkFactory() const;
    /// The node "MidiLearn"; null before initControlLayer.
    MidiLearn* midiLearn() const { return m_midiLearn.get(); }
    /// Map copies not freed yet (tests).
    int keyboardMapCopiesAlive() const { return m_publishedKeyboardControllers.listsAlive(); }

    VEXAConductor* conductor() const;
    Mixer* mixer() const;
    /// The "Mixer" node; null before initControlLayer.
    MixerController* mixerController() const;
    SongArranger* songArranger() const;
    /// The "Arranger" node; null before initControlLayer.
    SongArrangerController* arrangerController() const;
    /// The insert effects ("effectsController" to QML); null before
    /// initControlLayer.
    EffectsController* effectsController() const;
    /// The instrument requests ("instrumentManager" to QML); null before
    /// initControlLayer.
    InstrumentManager* instrumentManager() const;
    TaskManagerController* taskManager() const;
    /// The "Session" node; null before initControlLayer.
    SessionController* sessionController() const;
    /// The "SessionFileManager" node; null before initControlLayer.
    SessionFileManager* sessionFileManager() const;
    /// The "MIDIProcessor" node; null before initControlLayer.
    MidiProcessorControl* midiProcessorControl() const;
    /// The "MIDIRecorder" node; null before initControlLayer.
    MidiRecorder* midiRecorder() const;
    BounceController* bounceController() const;
    qelFileFormats* fileFormats() const;
    vexaDSPFactory* dspFactory() const;
    /// The "Instruments" node; null before initPlugins.
    InstrumentControllerManager* instruments() const;
    /// Where controllers may write files named in the state tree: the user
    /// content folder once initContent has run.
    WritableLocations* writableLocations() const;
    /// Audio thread writes, the idle work reads.
    float inputPeak() const { return m_inputPeak.load(std::memory_order_relaxed); }

    // -- qelClient ---------------------------------------------------------------

    void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                 float** outputs, int32_t frames) override;
    void midiReceived(qelMidiInDevice* device, int32_t count, const qelMidiMessage& message) override;
    void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>> devices) override;
    void removeKeyboardControllers() override;
    std::string scriptedDeviceProperty(std::string deviceName, std::string classPropertyName) override;
    /// Passed on to the Instruments node.
    void audioStopped() override;
    /// Shown to the user (the session dialogs' message).
    void audioDeviceFailed(const std::string& message) override;

    // -- GUI thread: the observed states ----------------------------------------------

    void stateChanged(Property* property) override;
    /// Makes `instrumentId` the instrument the MIDI processors play into,
    /// following its audio processor as it is created or replaced; empty
    /// leaves them without an output.
    void followMidiOutputInstrument(const QString& instrumentId);

private:
    using KeyboardList = std::vector<qel::refptr<MIDIKeyboardController>>;

    void createStates();
    /// The instrument the user plays: the edit clip's, or the preview's
    /// while one is loaded.
    void editClipChanged();
    void editClipInstrumentChanged();
    void previewChanged();
    void outputProcessorChanged();
    void keyboardControllerNameChanged();
    void stopObserving(qel::refptr<Property>& property);
    void publishKeyboardControllers();
    /// The factory made (or did not make) the controller of `key`.
    void keyboardControllerMade(const QString& key, qel::refptr<MIDIKeyboardController> controller);
    /// Steps 7 to 12 of a block, after the clips and the mixer heard of it.
    void renderBlock(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                     float** outputs, int32_t frames, ClientRecorderRole* recorder);
    void measureInputPeak(int32_t numInputs, float** inputs, int32_t frames);
    void deliverMidi(qelMidiInDevice* device, int32_t count, qelMidiMessage* messages);
    /// The part of a block after the bounce guard.
    void runBlock(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs, float** outputs,
                  int32_t frames);

    qel::refptr<qelVfs> m_vfs;
    qel::refptr<InstrumentControllerManager> m_instruments;
    qel::refptr<SongArranger> m_songArranger;
    qel::refptr<Mixer> m_mixer;
    qel::refptr<MixerController> m_mixerController;
    qel::refptr<VEXAConductor> m_conductor;
    qel::refptr<TaskManagerController> m_taskManager;
    qel::refptr<SessionController> m_session;
    qel::refptr<SessionFileManager> m_sessionFileManager;
    qel::refptr<MidiProcessorControl> m_midiProcessorControl;
    qel::refptr<MidiRecorder> m_midiRecorder;
    SessionDialogs* m_sessionDialogs = nullptr;
    BouncePresenter* m_bouncePresenter = nullptr;
    qel::refptr<BounceController> m_bounceController;
    qel::refptr<SongArrangerController> m_arrangerController;
    qel::refptr<MIDIExportController> m_midiExportController;
    qel::refptr<EffectsController> m_effectsController;
    qel::refptr<InstrumentManager> m_instrumentManager;
    std::unique_ptr<ClientBounceRole> m_bounceSide;
    qel::refptr<qelFileFormats> m_fileFormats;
    // The block participants: set on the GUI thread, read by the device and
    // MIDI threads (the bounce controller is released while devices run).
    std::atomic<ClientBounceRole*> m_bounce{nullptr};
    std::atomic<ClientClipsRole*> m_clips{nullptr};
    std::atomic<ClientMidiProcessingRole*> m_midiProcessing{nullptr};
    std::atomic<ClientRecorderRole*> m_recorder{nullptr};
    /// Blocks between their entry and their end; counted in before they
    /// read m_bounce (see releaseBounceController).
    std::atomic<int> m_blocksInside{0};
    /// Blocks that arrived from any device (a hint for the idle tick only:
    /// the engine gate is what keeps blocks out).
    std::atomic<unsigned> m_blocksArrived{0};
    // The idle tick's view of m_blocksArrived: the count it saw last and
    // since when it has not moved.
    unsigned m_blocksSeen = 0;
    std::chrono::steady_clock::time_point m_quietSince = std::chrono::steady_clock::now();
    // Far beyond any block's period (at most 1024 frames, 128 ms at 8 kHz),
    // so that a running device is never kept out.
    std::chrono::milliseconds m_quietBeforeTakingTheEngine{250};
    /// The EngineBetweenBlocks step of idle().
    void takeEngineBetweenBlocks();

    qel::refptr<Property> m_inputVolumeClipped;
    qel::refptr<Property> m_inputVolume;
    qel::refptr<Property> m_pulse;
    qel::refptr<Property> m_rawKeyboardInput;
    qel::refptr<Property> m_velocityTool;
    qel::refptr<Property> m_tactilinkLockControls;
    qel::refptr<Property> m_tactilinkLockTransport;
    qel::refptr<Property> m_tactilinkLockNavigation;
    qel::refptr<Property> m_blockMidiEvents;
    qel::refptr<Property> m_blockMidiNotesPitchModulation;
    qel::refptr<Property> m_lowMemory;
    qel::refptr<Property> m_keyboardControllerName;
    qel::refptr<Property> m_keyboardControllerNameIsKnown;
    // The played instrument's follow-up; at most one clip instrument and one
    // audio processor observed at a time.
    qel::refptr<Property> m_editClip;
    qel::refptr<Property> m_editClipInstrument;
    qel::refptr<Property> m_previewXml;
    QString m_lastPreviewXml;
    qel::refptr<Property> m_outputProcessor;
    QString m_followedInstrument;

    std::atomic<float> m_inputPeak{0.0f};
    InputMeterLevel m_inputLevel;
    PulseWave m_pulseWave;
    LowMemoryLatch m_lowMemoryLatch;
    std::unique_ptr<MemoryProbe> m_ownMemoryProbe;
    MemoryProbe* m_memoryProbe;
    /// Mirrors of the two blocking states for the MIDI threads, written by
    /// the GUI thread's observer.
    std::atomic<bool> m_blockMidi{false};
    std::atomic<bool> m_blockNotesPitchModulation{false};

    qel::refptr<vexaDSPFactory> m_dspFactory;
    qel::refptr<WritableLocations> m_writableLocations;
    std::unique_ptr<qelVfsFileEngineHandler> m_fileEngineHandler;
    UndoManager* const m_undoManager;
    QStringList m_reverbPresets;

    /// GUI thread's map, in key order.
    std::map<QString, qel::refptr<MIDIKeyboardController>> m_keyboardControllers;
    /// The controllers asked of the factory, by key, while their devices
    /// are there: held, the request stands (the factory may hand a device
    /// another controller later).
    std::map<QString, std::shared_ptr<void>> m_keyboardControllerRequests;
    /// The MIDI side's copy of it, in the same order.
    PublishedCopy<KeyboardList> m_publishedKeyboardControllers;
    qel::refptr<KeyboardControllerFactory> m_keyboardControllerFactory;
    qel::refptr<TactilinkFactory> m_tactilinkFactory;
    qel::refptr<MidiLearn> m_midiLearn;
    std::function<void(IdleStep)> m_idleSpy;
    void idleStep(IdleStep step)
    {
        if (m_idleSpy)
            m_idleSpy(step);
    }
    /// One controller's idle, where the controller exists.
    template <class Controller>
    void idleStep(IdleStep step, Controller* controller)
    {
        if (!controller)
            return;
        idleStep(step);
        controller->idle();
    }
    std::mutex m_midiTurn;
};

QEL_PAUSE_HOOK_DECLARE(VEXAClient::PausePoint);
