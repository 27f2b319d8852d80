#pragma once
// "PolyPhraseSeq": plays polyphonic phrases from twelve patterns, in time
// with the host's tempo and transport.
//
// Keys of the trigger octave (36..47) start pattern key - 36; keys above
// transpose the running phrase (key 60 plays it untransposed), only start
// it, or pass through, as the note range says. The phrase position follows
// the song position from the moment of the trigger (the sync mode places
// it), moves with the tempo times the speed factor, and each note is shaped
// by the groove, the velocity humanisation, the trigger key's velocity and
// the intensity, and the key-and-scale correction. Patterns in "Auto Fill"
// mode are fills: armed by their key while a phrase runs, they take over at
// their first event, play once and hand back to the main pattern. Every
// note leaves as a ParamNoteEvent with the event's pan, cutoff and decay
// (after the glide message when it glides from the previous one); a long
// single note is transposed in place with a TransposeEvent rather than
// struck again.
//
// Playback keeps one note, its note-off and the fill markers in the event
// queue at a time; each note emitted schedules the next.
//
// Threads. The audio thread plays (process, receiveMidi, streamInfoChanged,
// the queue). The control thread edits the patterns (PhrasePatternBank,
// reached through bank()), answers setData/getData and idles. They meet
// only at hand-overs:
// - patterns: published whole by the bank, taken at the audio thread's
//   entry points; taking a new layout of the playing pattern restarts its
//   scheduling;
// - requests (host start and stop, trigger, reset, pending actions,
//   recording switches, audition): request bits and atomic values the
//   next block takes (K7MidiPart::request);
// - recorded notes: queued by the audio thread, applied to the patterns by
//   idle;
// - what the control thread shows (position, transport block, sounding
//   notes): a view the audio thread publishes after each call
//   (K7SeqLock);
// - notifications: flags the audio thread raises and idle delivers.
//
// The module ignores its own announcements coming back to it ("play",
// "wish", "scal" that its instance hands to every part of its patches).

#include "phrase/PhrasePatternBank.h"
#include "phrase/PhraseShaping.h"
#include "phrase/TriggeredPhraseSequencer.h"

#include "K7Midi/MidiTiming.h"
#include "K7Midi/PatternRings.h"

#include "K7Engine/HeldNotes.h"
#include "K7Engine/K7SeqLock.h"

#include "qelBase/BoundedMpscQueue.h"
#include "qelBase/PausePoint.h"

#include <atomic>
#include <cstdint>
#include <memory>

class PolyPhraseSeqPatternModel;
class PolyPhraseSeqMultiPatternModel;
class PolyPhraseRandomize;

/// Places in the phrase sequencer's hand-overs where a test can hold the
/// passing thread.
enum class PhrasePausePoint : int {
    /// Audio thread, at the start of a block or input event: the newest
    /// pattern images were taken and are about to be played. Object: the
    /// module.
    PatternsTaken,
    /// Audio thread, in the input: a recorded note was queued for the
    /// control thread. Object: the module.
    RecordingQueued,
};
QEL_PAUSE_HOOK_DECLARE(PhrasePausePoint);
using PhrasePause = qel::PauseHook<PhrasePausePoint>;

class PolyPhraseSeq final : public TriggeredPhraseSequencer, private PhraseBankOwner
{
public:
    enum Parameter {
        Active,
        Latch,
        Speed,
        Sync,
        GrooveDepth,
        GrooveMode,
        HumanizeVelo,
        HumanizeTime,
        VeloResponse,
        Intensity,
        Scale,
        Dummy1,
        Dummy2,
        Grid,
        NoteRange,
        RandDepth,
        RandParamReorder,
        RandParamLev,
        RandParamFilter,
        RandParamDecay,
        RandParamPan,
        FirstPatternRow = 21,
        FirstNameRow = 33,
        FirstFillMode = 45,
        ParameterCount = 57,
    };
    static constexpr int AutomatableCount = 11;

    /// Numeric data ids besides the rows.
    enum DataId {
        RecordData = 59,
        HostPlayData = 60,
        HostStopData = 61,
        TransportData = 62,
        PositionData = 63,
        LoopFractionData = 69,
        EmittedData = 72,
        PatternModelData = 74,
        PatternSetModelData = 75,
        PatternNameText = 76,
        KeyNameText = 77,
    };

    using SyncMode = SequencerSync;
    enum class FillMode { Off, AutoFill, WhileHeld };

    PolyPhraseSeq(qel::INode* parent, qvStreamInfo* info);
    ~PolyPhraseSeq() override;

    /// Control thread; see the data ids above and the pattern and name rows.
    const void* getData(int id, int& length) override;
    /// Audio thread.
    void streamInfoChanged(int flags, double value) override;
    /// Control thread: applies recorded notes, frees images the audio
    /// thread left, delivers notifications.
    void idle() override;

    // -- Control thread: the patterns and what editors ask of the player ------

    PhrasePatternBank& bank() { return m_bank; }
    /// The pattern the player plays now (as last published), or the one
    /// selected for its next block.
    int currentPattern() const;
    /// The next block switches to pattern `index` as its key would.
    void selectPattern(int index);
    /// Ends a selectPattern (unless the host started the phrase).
    void releasePatternSelect();
    /// The next block sounds pattern pitch `pitch` (key pitch + 48) at
    /// velocity 100, or ends it.
    void auditionOn(int pitch);
    void auditionOff();
    /// Recording on or off (setData 59 / "reco").
    void setRecording(bool on);

    // -- Control thread: what the pattern models use ------------------------------

    PolyPhraseSeqPatternModel& patternModel() { return *m_patternModel; }
    PolyPhraseSeqMultiPatternModel& patternSetModel() { return *m_patternSetModel; }
    /// The pitch a pattern pitch sounds as under the transposition and the
    /// scale now.
    int soundingPitch(int pitch) const;
    /// The events sounding now (at most `capacity`); answers how many.
    int soundingEvents(int32_t* out, int capacity) const;
    /// The play position as a fraction of the loop; -1 while no phrase
    /// runs.
    float loopFraction() const;
    /// Randomises a pattern with the randomisation parameters as they are.
    void randomizePattern(PhrasePattern& pattern);

    // -- Audio thread (tests read these on the thread that drives the module) --

    bool running() const { return m_running; }
    int playingPattern() const { return m_pattern; }
    double phrasePosition() const { return m_x; }
    int transpositionNow() const { return m_transposition; }
    int fillState() const { return int(m_fill); }
    int soundingCount() const { return m_sounding.count; }

protected:
    bool handleMidi(const uint8_t* event) override;
    bool handleData(int id, const void* data, int length) override;
    void applyParameter(int index, float value) override;
    void handleRequests(uint32_t requests) override;
    void scheduleBlock(const K7MidiBlock& block) override;
    void emitDueEvent(const uint8_t* event, int position) override;
    void finishBlock(const K7MidiBlock& block) override;
    void onQueuePrepare() override;

private:
    enum class Fill { Idle = 0, Armed = 1, Playing = 2 };
    /// What the audio thread publishes for the control thread.
    struct View
    {
        int32_t running = 0;
        int32_t pattern = 0;
        float x = 0.0f;
        float loopStart = 0.0f;
        float loopEnd = 8.0f;
        float samplesPerBeat = 22050.0f;
        float tempo = 120.0f;
        float bar = 4.0f;
        int32_t transposition = 0;
        int32_t lastEmitted = -1;
        int32_t firstSoundingKey = -1;
        int32_t runningIndicator = 0;
        int32_t state = 0;
        float beat = 0.0f;
        uint32_t pitchClasses = 0;
        int32_t soundingEventCount = 0;
        int32_t soundingEvents[16] = {};
    };
    /// Where an input event comes from.
    enum class Source { Keys, Host };

    // PhraseBankOwner (control thread)
    float editGrid() const override;
    double tempo() const override;
    int transposition() const override;
    phrase::ScaleChoice scale() const override;
    void resetTransposition() override;
    void patternEdited(int pattern) override;

    // Input (audio thread).
    bool input(const uint8_t* event, Source source);
    bool keyDown(const uint8_t* event, int key, int velocity, Source source);
    bool keyUp(const uint8_t* event, int key, Source source);
    void armFill(int pattern);
    void runPendingActions(bool reset);
    void recordKeyDown(int key, int velocity);
    void recordKeyUp(int key);

    // Playback (audio thread).
    const PhrasePatternImage& image() const { return *m_image; }
    const PhrasePattern& current() const { return image().pattern; }
    void takePatterns();
    void relocate() override;
    void schedule(int index);
    void advance();
    void switchPattern(int pattern, int velocity);
    void stopSequence() override;
    void chaseControllers(bool reset);
    double syncStart(bool start, bool keep) const;
    double quantisedRecordPosition(bool wrapAtEnd) const;
    /// Asks the patch for the shared groove (Master mode).
    void takeMasterGroove();
    int outputKey(int pitch) const;
    int framesUntil(double beats) const;
    void releaseTriggerKey(int key);
    void recomputeState() override;
    void sendMessage(uint8_t status, uint8_t data1, uint8_t data2);
    void raise(uint32_t notices) { m_notices.fetch_or(notices, std::memory_order_release); }
    void publishView();

    PhrasePatternBank m_bank;
    std::unique_ptr<PolyPhraseRandomize> m_randomize;
    std::unique_ptr<PolyPhraseSeqPatternModel> m_patternModel;
    std::unique_ptr<PolyPhraseSeqMultiPatternModel> m_patternSetModel;

    // -- Audio thread (the transport and shared settings: TriggeredPhraseSequencer) --
    // Settings from the parameters.
    bool m_active = true;
    bool m_veloResponse = true;
    float m_intensity = 0.0f;
    phrase::ScaleChoice m_scale;
    FillMode m_fillModes[PhrasePatternBank::Patterns] = {};
    // The phrase.
    /// The playing pattern's image (taken at the entry points and on a
    /// switch).
    const PhrasePatternImage* m_image = nullptr;
    int m_pattern = 0;
    uint32_t m_layoutSeen = 0;
    int m_next = -1;
    int m_lastEmitted = -1;
    bool m_waiting = false;
    // Triggers.
    int m_lastHostTrigger = 0;
    int m_triggerVelocity = 100;
    int m_mainPattern = 0;
    int m_fillPattern = 0;
    int m_mainVelocity = 100;
    int m_fillVelocity = 100;
    Fill m_fill = Fill::Idle;
    bool m_notifyingParent = false;
    /// The trigger key whose notes sound now (-1: the host's).
    int m_activeTrigger = -1;
    TransportState m_transportState = TransportState::Stopped;
    // Pending actions the next block runs (-1: none).
    int m_trigger = -1;
    int m_release = -1;
    int m_audition = -1;
    bool m_auditionRelease = false;
    int m_auditionKey = -1;
    // Recording.
    bool m_recordingOn = false;
    bool m_erase = false;
    double m_recordGrid = 0.015625;
    double m_tolerance = 0.0;
    int m_framesSinceGrow = 0;
    bool m_recordedHeld[128] = {};
    // Lists.
    HeldNotes m_sounding;
    int16_t m_soundingEvent[128] = {};
    int16_t m_soundingTrigger[128] = {};
    bool m_soundingSticky = false;
    int m_shownEventCount = 0;
    int32_t m_shownEvents[16] = {};
    // What the view published last shows.
    bool m_shownRunning = false;
    int m_shownPattern = 0;
    int m_shownTransposition = 0;
    TransportState m_shownState = TransportState::Stopped;
    RetriggerGuard m_guard;
    K7ParamNoteEvent m_lastNote;
    int m_runningIndicator = 0;
    float m_beat = 0.0f;

    // -- Shared -----------------------------------------------------------------------
    // Values that travel with a request.
    std::atomic<int> m_pendingTrigger{-1};
    std::atomic<int> m_pendingAudition{-1};
    std::atomic<int> m_pendingSelect{-1};
    std::atomic<int> m_pendingActionsReset{0};
    std::atomic<bool> m_recording{false};
    std::atomic<float> m_recordGridWanted{0.015625f};
    std::atomic<uint32_t> m_notices{0};
    K7SeqLock<View> m_view;
    qel::BoundedMpscQueue<PhraseRecordingInput> m_recorded{1024};

    // -- Control thread ---------------------------------------------------------------
    View m_shown;
    bool m_modelSawRunning = false;
    TransportBlock m_transportAnswer;
    float m_floatAnswer = 0.0f;
    int32_t m_intAnswer[8] = {};
    char m_textAnswer[16] = {};
    int32_t m_cadCells[52] = {};
};
