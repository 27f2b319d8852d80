#pragma once
// The render-side clip: what the audio thread plays for one clip of the
// arrangement. Once per block the clip list that holds it calls process,
// which runs the play-state machine: start on the next bar line, map the
// song position to clip beats, loop over the looped length, stop at once or
// at the next bar line, and hand each stretch of clip beats to renderRange,
// which the kinds of clip implement (DSP, audio, compound).
//
// Play counts: a clip takes one start from the conductor when it leaves
// "Play cued" and gives exactly that one back when it reaches "Stop". A clip
// that never started (stopped while cued, or a compound clip that loses its
// last child while idle) gives nothing back, so the transport count of other
// starters (the recorder, other clips) is never taken away.
//
// A looped length or a content length of zero or less renders nothing.
//
// Timing: a beat lands on the block frame it falls in, and one up to a tiny
// fraction of a frame (the grid's lead) before a frame lands on that frame,
// since the song position is off by rounding (counted from whole frames,
// it never drifts further) and a beat exactly on a frame must not land on
// the one before. A DSP clip renders with a range [from,
// to) the events that land on its frames, those in [from - lead, to - lead):
// the next pass's first beat, when a block ends on it, belongs to the next
// block, so a bounce or a stop that ends there starts no note. A bar line
// up to the lead behind the position counts as reached.
//
// Threads: the clip controllers create clips on the GUI thread and change
// position, length, looped length and mute only through the post setters,
// which apply them on the audio thread at the start of the next block.
// process, renderRange, silence, prepare, transportChanged, stopSounding and
// setPlayState(_, Direct) run on the audio thread. The play state is an
// atomic byte: the clip lists write "Play cued" from the GUI thread before
// the clip is published, and the GUI thread polls it; the playhead is an
// atomic float polled for display.

#include "qelBase/Refcounted.h"

#include <atomic>
#include <cstdint>

class ClipControllerFace;
class VEXACompoundClip;
class VEXAConductor;
class qelMidiMessage;
class qvStreamInfo;

/// The values are stored and shown by the controllers ("PlayStatus" lists
/// them in this order).
enum class ClipPlayState : uint8_t {
    Stop = 0,
    StopImmediately = 1,
    StopPending = 2,
    PlayCued = 3,
    PlayPending = 4,
    Play = 5,
};

/// How setPlayState applies the new state.
enum class PlayStateChange {
    /// Stored at once (audio thread, or GUI thread before publishing).
    Direct,
    /// Posted to the audio thread's next block.
    Posted,
};

class VEXAClip : public virtual qel::refcounted
{
public:
    /// How deep clips nest at most: a clip at the top lies 1 deep, a clip
    /// in its group 2, and so on. The clip controllers let no clip join a
    /// group that would put it deeper, nor one inside itself. Every walk
    /// along a chain of clips, up a clip's parents or down a group's
    /// children (VEXACompoundClip), passes this many clips at most, the one
    /// it starts at included: it goes as deep as any tree of clips, and a
    /// chain that went round, should one get past the controllers, ends
    /// there instead of running the thread out of stack.
    static constexpr int kMostNesting = 32;

    /// GUI thread. Keeps a reference to the conductor.
    explicit VEXAClip(VEXAConductor* conductor);
    ~VEXAClip() override;

    /// The clip as a group of clips; null for any other kind. A walk down
    /// a group goes on into a child group with how deep it reached.
    virtual VEXACompoundClip* asCompound() { return nullptr; }

    // -- Audio thread ---------------------------------------------------------

    /// The play-state machine for one block; only `frames` is used.
    virtual void process(int numInputs, float** inputs, int numOutputs, float** outputs, int frames,
                         unsigned* flags, int offset);
    /// Live MIDI for the clip's instrument (MIDI input thread).
    virtual void addMidiMessages(int ignored, int count, const qelMidiMessage* messages) = 0;
    /// Renders clip beats [from, to) starting blockOffset beats into the
    /// block. The base publishes the playhead; every override calls it.
    virtual void renderRange(double from, double to, double blockOffset);
    /// Stops every sounding note at `frame` of the block.
    virtual void silence(int frame);
    virtual void transportChanged(int flags, double value);
    /// On a format change and when the clip gets or loses a parent.
    virtual bool prepare(qvStreamInfo* info);
    void setPlayState(ClipPlayState state, PlayStateChange change);
    /// Stops every sounding note at once (GUI or audio thread).
    virtual void stopSounding() = 0;
    virtual void setPlayPositionOffset(double beats);
    virtual void parentOffsetChanged();
    virtual void setStartBeat(double beats);
    virtual void setEndBeat(double beats);

    // -- GUI thread -------------------------------------------------------------

    void postSetPosition(double beats);
    void postSetLength(double beats);
    void postSetLoopedLength(double beats);
    void postSetMute(bool mute);
    /// setPlayPositionOffset on the audio thread (a compound clip passes it
    /// on to the clips it plays there).
    void postSetPlayPositionOffset(double beats);
    void setPreview(bool preview) { m_preview.store(preview, std::memory_order_relaxed); }
    bool preview() const { return m_preview.load(std::memory_order_relaxed); }
    /// Set by whoever creates the clip and its controller.
    void setController(ClipControllerFace* controller);
    /// The controller while it lives, with a reference; null otherwise.
    qel::refptr<ClipControllerFace> controller() const;
    /// Any thread: the weak reference itself, for work that must reach the
    /// controller on another thread without ever holding it here.
    qel::weakptr<ClipControllerFace> controllerLink() const { return m_controller; }
    /// Takes the mark endPreview left: true once per ending preview.
    bool takePreviewEnded() { return m_previewEnded.exchange(false, std::memory_order_acq_rel); }

    // -- Audio thread -------------------------------------------------------------

    /// The preview list stopped the clip: its controller switches "Preview"
    /// off on the GUI thread (a mark, so that no full queue can lose it).
    void endPreview() { m_previewEnded.store(true, std::memory_order_release); }

    // -- Any thread -------------------------------------------------------------

    ClipPlayState getPlayState() const { return ClipPlayState(m_playState.load(std::memory_order_acquire)); }
    /// Clip beat rendered last; -1 when the clip has no length.
    float playheadBeat() const { return m_playheadBeat.load(std::memory_order_relaxed); }
    /// The frame, counted from the one a clip starts on, that clip beat
    /// `beats` lands on (see the header): as many frames of the clip come
    /// before it. The one rule of every place that turns beats into frames;
    /// 0 without a tempo.
    static double landingFrame(double beats, double beatsPerSample);

    // -- Audio thread (and tests with no audio running) ---------------------------

    void setPosition(double beats) { m_position = beats; }
    void setLength(double beats) { m_length = beats; }
    void setLoopedLength(double beats) { m_loopedLength = beats; }
    void setMute(bool mute) { m_mute = mute; }
    double position() const { return m_position; }
    double length() const { return m_length; }
    double loopedLength() const { return m_loopedLength; }
    double playPositionOffset() const { return m_playPositionOffset; }
    bool mute() const { return m_mute; }
    double playStart() const { return m_playStart; }
    /// Whether the clip holds one of the conductor's play counts.
    bool holdsPlayCount() const { return m_holdsPlayCount; }
    /// 0 for a root clip; else the parent's absolute position plus own.
    double getAbsolutePosition() const;
    /// The looped length of the root of this clip's chain of parents.
    double getRootLoopLength() const;
    /// Stores a weak reference to `parent` (null clears it), then prepares
    /// with the conductor's stream information.
    void setParent(VEXACompoundClip* parent);
    VEXAConductor* conductor() const { return m_conductor.get(); }

protected:
    /// The block frame that `beats` after the block start lands on (see
    /// the header); never below -1.
    int frameOf(double beats) const;
    /// The grid's lead in beats (see the header).
    double gridLead() const;

private:
    /// getAbsolutePosition and getRootLoopLength of this clip, which lies
    /// `depth` deep on the walk up that asks.
    double absolutePositionAt(int depth) const;
    double rootLoopLengthAt(int depth) const;
    void processCued(double position, double span);
    void processPending(double position, double span);
    void processPlaying(double position, double span, int frames);
    void processStopPending(double position, double span);

    qel::weakptr<ClipControllerFace> m_controller;
    qel::weakptr<VEXACompoundClip> m_parent;
    double m_position = 0.0;
    double m_length = 0.0;
    double m_playPositionOffset = 0.0;
    bool m_mute = false;
    double m_playStart = 0.0;
    std::atomic<uint8_t> m_playState{uint8_t(ClipPlayState::Stop)};
    qel::refptr<VEXAConductor> m_conductor;
    std::atomic<float> m_playheadBeat{-1.0f};
    std::atomic<bool> m_preview{false};
    std::atomic<bool> m_previewEnded{false};
    double m_loopedLength = 0.0;
    // Audio thread.
    bool m_holdsPlayCount = false;
};
