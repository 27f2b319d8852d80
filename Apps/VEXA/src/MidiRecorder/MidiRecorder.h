#pragma once
// The node "/Client/MIDIRecorder": records takes into clips of the song
// arranger. "/Client/Arranger/Record" starts and ends a take (the arranger
// switches it from "RecordTrigger"); the node picks the clip that receives
// the take (a new clip, or the edit clip to be replaced or added to), and
// the audio thread runs the take: a count-in with beat numbers, a flashing
// "Record" and a metronome request ("NeedMetronom"), optionally a wait for
// the first note, then the capture. An audio instrument's take records the
// audio input into a new audio source through its recording delegate.
//
// Threads and hand-overs (nothing on the audio or MIDI thread locks, waits
// or allocates):
// - GUI -> audio, start and stop: the GUI prepares the take (TakeSetup)
//   and stores a request word, then posts a call that takes the request
//   with one compare-and-swap. A request the audio thread has not taken
//   can be taken back by the GUI the same way: when no audio is running the
//   GUI never waits for a block that will not come; it refuses the start
//   with a warning, or runs the stop itself.
// - MIDI input thread and audio thread -> GUI, the events: one bounded
//   lock-free ring per producer (BoundedMpscQueue), made at construction.
//   Each event carries the number of its take; the GUI drops events of
//   another take, so a new take never sees the last one's leftovers.
// - audio -> GUI, what the take shows: the beat, the flashing, the
//   metronome, the wait for the first note, the position in the take are
//   atomics the audio thread writes every block and the idle pass turns
//   into states; the end of a take posts the commit to the conductor's
//   idle queue (inline closure, fixed capacity).
// - GUI -> audio, the recording delegates: a list published as an
//   immutable copy (PublishedCopy), freed once the audio thread has taken a
//   later one; the GUI never waits for it.
// The take's records (TakeMerger) are the GUI thread's alone.
//
// Undo: the clip's "Events" is taken off the undo stack for the take (the
// idle passes rewrite it many times) and the commit writes the change from
// the content before the take to the recorded one as one step of its own
// ("Recording"), opened and closed by the commit.
//
// Threads per operation below.

#include "MidiRecorder/TakeMerger.h"
#include "client/ClientBlockParticipants.h"
#include "handover/PublishedCopy.h"

#include "StateMap/State.h"
#include "StateMap/StateNode.h"
#include "qelBase/BoundedMpscQueue.h"
#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <vector>

class AudioSourceController;
class ClipController;
class InstrumentControllerManager;
class Property;
class SessionFileManager;
class SimpleFilter;
class SongArrangerController;
class UndoManager;
class VEXAAudioRecorderDelegate;
class VEXAClip;
class VEXAConductor;

class MidiRecorder : public virtual qel::refcounted, public StateNode, public ClientRecorderRole
{
public:
    /// Where a test can hold a thread inside a hand-over.
    enum class PausePoint {
        /// MIDI input thread: some events of a call are queued, the rest not.
        MidiInputQueued,
        /// Audio thread: some processed events of a block are queued.
        ProcessedEventsQueued,
        /// Audio thread: a posted start or stop is about to take its request.
        RequestAboutToBeTaken,
        /// Audio thread: walking the recording delegates of a copy.
        WalkingDelegates,
    };
    /// One process-wide hook; the object passed is the recorder.
    using Pause = qel::PauseHook<PausePoint>;

    /// Events each producer's ring holds between two idle passes: at the
    /// 40 ms tick far more than any keyboard or processor plays.
    static constexpr size_t RingCapacity = 8192;
    /// Idle ticks without an audio block after which audio counts as
    /// stopped.
    static constexpr int IdleTicksWithoutBlocks = 2;

    /// GUI thread. `undoManager` may be null; the others are not.
    MidiRecorder(UndoManager* undoManager, VEXAConductor* conductor, InstrumentControllerManager* instruments,
                 SongArrangerController* arranger, SessionFileManager* sessionFileManager, qel::INode* parent,
                 const std::string& name, StateMap* map);
    ~MidiRecorder() override;

    // -- GUI thread -------------------------------------------------------------

    void stateChanged(Property* property) override;
    /// Display states, the take's merge pass, the audio take's file writes.
    void idle();
    /// The host's devices stopped: Record is refused until blocks run again.
    void audioStopped();
    /// Whether blocks have been running lately.
    bool audioRunning() const { return m_audioRunning.load(std::memory_order_acquire); }
    /// A take is requested, running or waiting for its commit.
    bool isTakeActive() const { return m_phase != Phase::Idle; }

    /// The recording delegates of audio takes: not while a take runs.
    void addRecordingDelegate(VEXAAudioRecorderDelegate* delegate);
    void removeRecordingDelegate(VEXAAudioRecorderDelegate* delegate);
    void clearRecordingDelegates();
    /// Delegate lists not freed yet (tests).
    int delegateListsAlive() const { return m_publishedDelegates.listsAlive(); }

    /// Events the rings could not take (both producers, since construction).
    long droppedEvents() const { return m_droppedEvents.load(std::memory_order_relaxed); }

    // -- Audio thread: ClientRecorderRole ------------------------------------------

    void processAudioInput(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                           float** outputs, int32_t frames) override;
    void updatePosition(int32_t frames) override;
    bool takeStopRequest() override;
    void receiveProcessedEvents(int32_t count, const SequencerEvent* events) override;

    // -- MIDI input thread -----------------------------------------------------------

    bool isRecording() const override { return m_recording.load(std::memory_order_acquire); }
    void receiveMidiInput(qelMidiInDevice* device, int32_t count, const qelMidiMessage* messages) override;

private:
    enum class Phase { Idle, Starting, Running, Stopping };
    /// The request word between the GUI and the audio thread.
    enum Request : int32_t { NoRequest = 0, StartRequest = 1, StopRequest = 2 };

    /// What the GUI hands the audio thread's start of a take; written before
    /// the request is stored (release), read after it is taken (acquire).
    struct TakeSetup
    {
        uint32_t take = 0;
        qel::refptr<ClipController> clip;
        /// The clip's render-side clip (kept alive by `clip`).
        VEXAClip* engine = nullptr;
        TakeMerger::Mode mode = TakeMerger::Mode::NewClip;
        bool newClip = false;
        bool audioTake = false;
        bool audioCountdownActive = false;
        bool arrangerEmpty = false;
        double clipLength = 0.0;
        double clipAbsolutePosition = 0.0;
        double clipRootPlayOffset = 0.0;
        double clipLoopLength = 0.0;
        qel::refptr<VEXAAudioRecorderDelegate> delegate;
    };
    /// A ring entry: the event and its take.
    struct TakeEvent
    {
        SequencerEvent event;
        uint32_t take;
    };
    using EventRing = qel::BoundedMpscQueue<TakeEvent>;
    using DelegateList = std::vector<qel::refptr<VEXAAudioRecorderDelegate>>;

    void createStates();
    void recordChanged();
    void startRequest();
    /// Picks or makes the take clip; false (the trigger off) when that fails.
    bool chooseTakeClip(const QString& instrumentId, bool audioTake);
    bool createAudioTakeClip(const QString& instrumentId);
    void refuse(const char* warning);
    void stopRequest();
    void editClipChanged();
    void followInstrument();
    void midiProcessorSwitched();
    void updateEditability(bool recordOn);
    void observe(qel::refptr<Property>& slot, Property* property);

    // Audio thread.
    void startRecording();
    void stopRecording();
    void updateCountIn(int32_t frames);
    bool push(EventRing& ring, const SequencerEvent& event);

    // GUI thread: the take.
    /// One idle pass over the take; `finalPass` drains what came last.
    void mergePass(bool finalPass);
    void drainRings(bool keep);
    TakeMerger::Pass passContext() const;
    void showTakeState();
    void commitRecording();
    /// The stop's work when the audio thread cannot do it.
    void stopWithoutAudio();
    void writeTakeEvents();
    void publishDelegates();
    /// The take clip's states, by its id.
    Property* takeClipState(const char* name) const;
    void restoreEventsUndo();
    double barLengthNow() const;

    UndoManager* const m_undoManager;
    qel::refptr<VEXAConductor> m_conductor;
    qel::refptr<InstrumentControllerManager> m_instruments;
    qel::refptr<SongArrangerController> m_arranger;
    qel::refptr<SessionFileManager> m_sessionFileManager;

    // Own states.
    qel::refptr<Property> m_quantizeGrid;
    qel::refptr<Property> m_quantize;
    qel::refptr<Property> m_quantizeLengths;
    qel::refptr<Property> m_recordMode;
    qel::refptr<Property> m_countInLength;
    qel::refptr<Property> m_countInTime;
    qel::refptr<Property> m_needMetronome;
    qel::refptr<Property> m_showWaitForNote;
    qel::refptr<Property> m_recordingPosition;
    // Others'.
    qel::refptr<Property> m_recordTrigger;
    qel::refptr<Property> m_record;
    qel::refptr<Property> m_editClip;
    qel::refptr<Property> m_editClipProxy;
    qel::refptr<Property> m_loadUnloadInstrumentPreview;
    qel::refptr<Property> m_deleteClip;
    qel::refptr<Property> m_createClipAndSetAsEditClip;
    qel::refptr<Property> m_createAudioClipAndSetAsEditClip;
    qel::refptr<Property> m_midiProcessorOn;
    // The edit clip's.
    qel::refptr<Property> m_editClipStartBeat;
    qel::refptr<Property> m_editClipInstrumentId;
    qel::refptr<Property> m_audioProcessor;
    qel::refptr<SimpleFilter> m_lockFilter;

    // GUI thread.
    Phase m_phase = Phase::Idle;
    int m_reentry = 0;
    bool m_lastRecordValue = false;
    QString m_editClipId;
    QString m_takeClipId;
    TakeSetup m_setup;
    uint32_t m_takeCounter = 0;
    qel::refptr<AudioSourceController> m_audioSource;
    /// "Events" as it was before the take, and whether the take took it off
    /// the undo stack.
    State m_eventsBeforeTake;
    bool m_eventsUnregistered = false;
    bool m_midiProcessorOnValue = false;
    bool m_savedQuantize = true;
    bool m_quantizeLengthsValue = true;
    bool m_waitShown = false;
    /// The count-in switched the take clip's "Preview" on.
    bool m_previewCued = false;
    /// The take wrote the clip's "Events".
    bool m_takeWritten = false;
    int m_lastBeatShown = -1;
    bool m_lastMetronome = false;
    bool m_flashing = false;
    double m_lastRecordingPosition = -2.0;
    TakeMerger m_merger;
    DelegateList m_delegates;
    uint64_t m_blocksAtLastIdle = 0;
    int m_idleTicksWithoutBlocks = 0;

    // The hand-overs.
    std::atomic<int32_t> m_request{NoRequest};
    /// The audio thread is inside a posted start or stop (sequentially
    /// consistent with the request word: the GUI's own stop waits for it).
    std::atomic<bool> m_audioInRequest{false};
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_commitDue{false};
    std::atomic<uint32_t> m_activeTake{0};
    EventRing m_midiRing{RingCapacity};
    EventRing m_processedRing{RingCapacity};
    std::atomic<long> m_droppedEvents{0};
    std::atomic<bool> m_armReplace{false};
    std::atomic<bool> m_replaceNow{false};
    std::atomic<bool> m_inputArrived{false};
    std::atomic<bool> m_waitForNote{false};
    std::atomic<double> m_origin{0.0};
    std::atomic<double> m_clipStartBeat{0.0};
    std::atomic<double> m_positionInTake{0.0};
    // The song as the audio thread last left it, for the MIDI and GUI threads.
    std::atomic<double> m_songPosition{0.0};
    std::atomic<double> m_samplesPerBeat{0.0};
    std::atomic<double> m_beatsPerSample{0.0};
    // What the take shows.
    std::atomic<int32_t> m_beatShown{-1};
    std::atomic<bool> m_flash{false};
    std::atomic<bool> m_metronome{false};
    std::atomic<bool> m_showWait{false};
    std::atomic<bool> m_cuePreviewDue{false};
    std::atomic<bool> m_songCued{false};
    std::atomic<bool> m_badSignature{false};
    std::atomic<int32_t> m_audioInputChannels{0};
    std::atomic<bool> m_audioRunning{false};
    std::atomic<uint64_t> m_blocks{0};
    PublishedCopy<DelegateList> m_publishedDelegates;

    // Audio thread.
    double m_countIn = 0.0;
    double m_flashCount = 0.0;
    int32_t m_numerator = 4;
    float m_denominator = 4.0f;
    bool m_transportWasStopped = false;
    bool m_cuePreviewAtEnd = false;
    bool m_cueSongAtEnd = false;
    bool m_beatDisplay = false;
    bool m_audioTake = false;
    bool m_audioCountdownActive = false;
    double m_audioCountdown = -100.0;
    VEXAAudioRecorderDelegate* m_audioDelegate = nullptr;
};

QEL_PAUSE_HOOK_DECLARE(MidiRecorder::PausePoint);
