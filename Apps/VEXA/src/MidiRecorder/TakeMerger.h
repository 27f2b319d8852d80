#pragma once
// Turns the events of a take into the records of its clip: the recorder's
// GUI-thread half. Each pass takes the events drained since the last one
// (time-stamped with absolute sample frames), pairs note-ons with their
// note-offs, converts frames into beats of the clip's content, snaps them,
// and keeps a note whose note-off has not come yet open, growing with the
// song until it is released. Controller and pitch-bend values seen before
// the first note are kept back and written at the take's start with it.
//
// Events at or after the merge position (just behind the song position)
// wait for a later pass, so a pass never commits a note the next block
// could still change. In the replace and add modes times fold into the
// clip's loop.
//
// Threads: GUI thread only; the recorder hands it events it drained from
// its producers' rings.

#include "MidiRecorder/TakeGrid.h"

#include "dsp/ClipEvent.h"
#include "dsp/SequencerEvent.h"

#include <array>
#include <cstdint>
#include <vector>

class TakeMerger
{
public:
    /// How the take goes into its clip.
    enum class Mode : int32_t {
        NewClip = 0, ///< a clip made for the take
        Replace = 1, ///< each pass over the loop replaces the clip's content
        Add = 2,     ///< added to the clip's content
    };

    /// An event's source flag for live input (the processors' are 0).
    static constexpr uint8_t kLiveSource = 1;
    /// Add mode cleans the take up every this many passes that changed it.
    static constexpr int32_t kCleanUpPasses = 20;
    /// Latest start the clean-up looks at: none in practice.
    static constexpr double kCleanUpStartLimit = 100000.0;

    /// What one pass needs to know of the take and the song.
    struct Pass
    {
        double position = 0.0;      ///< song position, beats
        double origin = 0.0;        ///< song beat of the clip content's beat 0
        double clipStartBeat = 0.0; ///< the clip's "StartBeat"
        double beatsPerSample = 0.0;
        int32_t maxBlockSize = 0;   ///< live notes are heard this many frames late
        Mode mode = Mode::NewClip;
        double clipLength = 0.0;
        double clipAbsolutePosition = 0.0;
        double clipLoopLength = 0.0;
        takegrid::SnapSettings snap;
        bool quantizeLengths = true;
        bool recording = true;
        bool waitForNote = false;
        /// The take has ended and nothing more comes: no event waits for
        /// the block that follows.
        bool finalPass = false;
    };

    TakeMerger();

    /// A new take: no records, no open notes, no events waiting. `existing`
    /// are the clip's records in add mode (empty otherwise).
    void startTake(std::vector<ClipEvent> existing);
    /// Forgets the records and the open notes (replace mode's new pass).
    void clearRecords();
    /// Events drained from the producers, after those still waiting.
    void append(const SequencerEvent* events, size_t count);
    /// Drops the events waiting (a replace pass restarts).
    void dropWaitingEvents() { m_waiting.clear(); }

    /// One pass: merges what may be merged; true when the records changed.
    /// `inputArrived` is set when the first note is merged.
    bool merge(const Pass& pass, bool& inputArrived);
    /// The merge position of the last pass.
    double lastMergePosition() const { return m_lastMergePosition; }
    void resetMergePosition() { m_lastMergePosition = -1.0; }
    /// Whether a note was open at the last pass.
    bool hadOpenNotes() const { return m_hadOpenNotes; }
    void closeAllNotes();

    /// The merge position for `pass`, folded into the loop in the replace
    /// and add modes.
    static double mergePosition(const Pass& pass);

    std::vector<ClipEvent>& records() { return m_records; }
    const std::vector<ClipEvent>& records() const { return m_records; }
    /// The last merged note came from live input.
    bool liveInput() const { return m_liveInput; }
    size_t waitingEvents() const { return m_waiting.size(); }

private:
    struct OpenNote
    {
        bool open = false;
        uint32_t id = 0;
        uint8_t source = 0;
        double rawStart = 0.0;
    };
    /// Values seen before the first note; -1 none.
    struct Pending
    {
        int32_t bendMsb = -1;
        int32_t bendLsb = -1;
        int32_t sustain = -1;
        int32_t modulation = -1;
    };

    void growOpenNotes(const Pass& pass, double minLength, bool& changed);
    bool mergeCompleted(const Pass& pass, double minLength, bool& inputArrived);
    bool mergeStarts(const Pass& pass, double minLength, bool& inputArrived);
    bool writePending(bool& inputArrived);
    double beatsOf(const SequencerEvent& event, const Pass& pass, bool note) const;
    /// Lowered by the loop length while above the loop's end (`slack` off
    /// that end).
    static double fold(double t, const Pass& pass, double slack, bool withStartBeat);
    static bool folds(const Pass& pass) { return pass.mode != Mode::NewClip && pass.clipLoopLength > 0.0; }
    ClipEvent* findRecord(uint32_t id);
    uint32_t newId() { return m_nextId++; }

    std::vector<ClipEvent> m_records;
    std::vector<SequencerEvent> m_waiting;
    std::array<OpenNote, 128> m_open{};
    Pending m_pending;
    uint32_t m_nextId = 0;
    bool m_liveInput = true;
    bool m_hadOpenNotes = false;
    double m_lastMergePosition = -1.0;
    /// Add mode: the take changed since the last clean-up, and the passes
    /// left until the next one.
    bool m_addChanged = false;
    int32_t m_mergeCountdown = kCleanUpPasses;
};
