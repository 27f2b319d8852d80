#pragma once
// The timing and transport master of the playback engine: the state node
// "Conductor" under the client (tempo, time signature, swing, scale, snap),
// the owner of the run's one stream information, and the two queues through
// which work crosses threads (any thread -> audio thread, audio -> GUI).
//
// Per audio block the client calls, on the audio thread: runAudioQueue,
// beginBlock (which turns the play requests into the block's transport
// flags), the block getters, and endBlock (which advances the position).
// Between beginBlock and endBlock the calling thread counts as the audio
// thread (onAudioThread), which lets producers such as the event sequencers
// take their lock-free path there.
//
// Threads, per operation below. The block fields are the audio thread's
// alone; play and record counts, swing, the largest block size and the
// prepare request are atomics that other threads read or write. Tempo and
// signature reach the audio thread only through the audio queue. A start
// from another thread cannot write the position either (the audio thread
// advances it every block): the play count and the start that moves the
// position share one atomic word (see startPlayback), so the block that
// first sees the count raised also applies the start's position, and no
// block ever plays from the position the transport had before.
//
// The stream information itself is the audio thread's: other threads read
// the published copy of its figures (publishedStream), which the audio
// thread renews at both block boundaries through a sequence lock, so a
// reader never sees a block's figures half written and never makes the
// audio thread wait.
//
// The idle queue is a bounded lock-free queue of inline closures, so any
// thread, the audio thread included, posts to it without locking or
// allocating; its closures run, and what they captured is destroyed, on the
// GUI thread.

#include "StateMap/StateNode.h"

#include "K7Engine/K7SeqLock.h"
#include "K7Engine/qvStreamInfo.h"
#include "qelBase/BoundedMpscQueue.h"
#include "qelBase/ClosureQueue.h"
#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QString>
#include <QtCore/qnamespace.h>

#include <atomic>
#include <cstdint>
#include <string>

class qelAudioDevice;

class VEXAConductor : public virtual qel::refcounted, public StateNode
{
public:
    using Closure = ClosureQueue::Closure;

    /// Closures the idle queue holds at most: the idle pass drains it every
    /// 40 ms, so a full queue means a thousand posts between two passes.
    static constexpr int IdleQueueCapacity = 1024;
    /// Tempo range of the Tempo property, beats per minute.
    static constexpr double MinTempo = 30.0;
    static constexpr double MaxTempo = 350.0;
    /// A position that differs from where the last block ended by more than
    /// this many beats is a relocation; less is rounding.
    static constexpr double RelocationThreshold = 0.005;
    /// maxBlockSize is the largest block of each run of this many blocks.
    static constexpr int BlockSizeWindow = 101;

    /// GUI thread. Creates the six properties (values a loaded session holds
    /// survive) and replays them to itself, which posts the signature and
    /// tempo for the first block.
    VEXAConductor(qel::INode* parent, const std::string& name, StateMap* map, bool addToParent);
    /// Pending closures of both queues are destroyed unrun.
    ~VEXAConductor() override;

    // -- Audio thread, once per block in this order ---------------------------

    /// Runs the closures posted to the audio queue, in posting order, also
    /// those posted while it runs.
    void runAudioQueue();
    /// Drains the audio queue again and sets the block's flags; true when
    /// the transport flags are not 0. Only the device's sample rate is read.
    bool beginBlock(qelAudioDevice* device, int numInputs, int numOutputs, unsigned frames);
    /// Every DSP must be prepared again before this block.
    bool hasFormatChanged() const { return m_formatChanged; }
    /// This block's transport flags are not 0 (or the audio thread started
    /// playback since beginBlock).
    bool hasTransportChanged() const { return m_transportChanged; }
    /// This block's transport flags: qelPlugin::StreamFlags bits, as DSPs
    /// receive them in streamInfoChanged.
    uint32_t getTransportFlags() const { return m_transportFlags; }
    /// Position before the jump minus after it, in beats; 0 without a jump.
    double getRelocationDelta() const { return m_relocationDelta; }
    /// Whether the transport plays in this block.
    bool playsInBlock() const { return m_playingInBlock; }
    /// Advances the position by `frames` (whether or not the transport
    /// plays), counted in whole frames since the position was last set or
    /// the tempo changed, and updates the largest block size.
    void endBlock(int frames);

    /// Applied through the audio queue (postTempo, postSignature).
    void setTempo(double bpm);
    void setSignature(int numerator, int denominator);

    /// True on the thread between its runAudioQueue or beginBlock and its
    /// endBlock.
    bool onAudioThread() const;

    /// Valid for the conductor's life. Written by the audio thread at block
    /// boundaries; read there and by the code the audio thread calls. Other
    /// threads read publishedStream instead; they hand this one only to a
    /// DSP they create or prepare before the audio thread reaches it (the
    /// DSP keeps it, and each field is a single relaxed word).
    qvStreamInfo* getStreamInfo() { return &m_streamInfo; }
    const qvStreamInfo* getStreamInfo() const { return &m_streamInfo; }
    /// Renews the published copy from the stream information (beginBlock
    /// and endBlock do it; so does a test that stands in for the audio
    /// thread after writing the stream information itself).
    void publishStream();

    // -- Any thread -------------------------------------------------------------

    /// The stream's figures as the audio thread last published them.
    struct StreamFigures
    {
        double position = 0.0;
        double beatOrigin = 0.0;
        double barLength = 4.0;
        double tempo = 120.0;
        double beatsPerSample = 0.0;
        double samplesPerBeat = 0.0;
        double signatureNumerator = 0.0;
        double signatureDenominator = 0.0;
        float sampleRate = 44100.0f;
        int32_t blockSize = 1024;
        int32_t numInputs = 2;
        int32_t numOutputs = 2;
        bool playing = false;
        /// False until a block has taken the device's sample rate: the
        /// figures above are then the defaults, not a device's stream.
        bool fromDevice = false;
    };
    /// A whole copy, never one a publish is half-way through: a reader that
    /// meets a publish waits (yielding) until the audio thread finished it.
    StreamFigures publishedStream() const;
    /// Fills `into` with the published figures: the stream information for
    /// a prepare called off the audio thread.
    void copyPublishedStream(qvStreamInfo& into) const;

    /// Tests only: where the audio thread can be held. StreamWritten: in
    /// beginBlock, the block's figures written but not yet published;
    /// HalfPublished: half-way through a publish.
    enum class PausePoint
    {
        StreamWritten,
        HalfPublished,
    };
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

    /// Counts a start; the first start of a stopped transport moves the
    /// position to the bar origin plus `offset` beats (an offset of -1 or
    /// less counts as 0) and answers true: on the audio thread at once,
    /// from another thread in the first block that sees the count. Every
    /// start needs its stop.
    bool startPlayback(float offset);
    /// Gives back one start; never below 0. The next block reports the stop
    /// once no start is left.
    void stopPlayback();
    /// The MIDI recorder's start: a first recording from a stopped
    /// transport starts from the bar origin.
    bool startRecordPlayback();
    void stopRecordPlayback();
    bool isPlaying() const { return playCount() > 0; }
    int playCount() const;
    int recordCount() const { return m_recordCount.load(std::memory_order_acquire); }

    /// GUI thread, while no device thread can run a block (the engine gate
    /// is held: by a bounce, or by the idle tick while no device runs):
    /// runs the closures posted to the audio queue, in order, without
    /// taking the audio thread's place. What was asked before (a stop of
    /// every clip) then happens before what is cued next, also when no
    /// block ran in between.
    void runAudioQueueBetweenBlocks();
    /// Queues `closure` for the audio thread's next runAudioQueue; false
    /// (with a warning) for an empty closure.
    bool postToAudioThread(Closure closure);
    /// Queues `closure` for the GUI thread's next runIdleQueue, without
    /// locking or allocating. False for an empty closure (with a warning)
    /// and when IdleQueueCapacity closures wait already (counted, not
    /// logged: the audio thread may be the caller).
    bool postToIdle(Closure closure);
    /// Closures postToIdle refused because the idle queue was full.
    long refusedIdlePosts() const { return m_refusedIdlePosts.load(std::memory_order_relaxed); }
    /// Makes the next beginBlock report a format change.
    void requestPrepare();
    /// setTempo(bpm) through the audio queue; clamped to MinTempo..MaxTempo,
    /// a NaN refused.
    void postTempo(double bpm);
    /// `bpm` clamped to MinTempo..MaxTempo; `fallback` for a NaN. Tempo
    /// states come from session files: whoever derives a rate from one
    /// goes through here.
    static double boundedTempo(double bpm, double fallback);
    /// setSignature through the audio queue.
    void postSignature(int numerator, int denominator);

    /// Swing amount 0..1 (the Swing property, normalised).
    float getSwing() const { return m_swing.load(std::memory_order_relaxed); }
    /// Largest block of the last complete window of blocks; 0 before the
    /// first window completes.
    int getMaxBlockSize() const { return m_maxBlockSize.load(std::memory_order_relaxed); }

    // -- GUI thread -------------------------------------------------------------

    /// Runs the closures posted to the idle queue.
    void runIdleQueue();
    /// Parses "6/8"-style text. Not immediate: posts the signature for the
    /// next block. Immediate (session loading, before the rest of the
    /// session): sets only the bar length, at once. A text that is no
    /// signature (signatureOf) is refused with a warning.
    void setSignatureByString(const QString& signature, bool immediate);
    /// The largest numerator and denominator of a signature: a bar of 128
    /// beats at most, an eighth of a beat at least, whose beats the
    /// arranger's grid can draw.
    static constexpr int MostSignatureNumber = 32;
    struct Signature
    {
        int numerator = 0;
        int denominator = 0;
        bool valid() const { return numerator > 0; }
    };
    /// The signature of a text "n/d"; none (not valid) for a text that is
    /// not two whole numbers from 1 to MostSignatureNumber.
    static Signature signatureOf(const QString& text);
    /// Signature and Tempo are posted to the audio thread, Swing stored. A
    /// Signature list that names no signature, or a Tempo range of a song's
    /// own, gives way to the program's (with a warning) and is heard again.
    void stateChanged(Property* property) override;
    /// Drops both queues' closures unrun. No closure may run meanwhile.
    void clearQueues();

private:
    void createProperties();
    /// Audio thread: where a first start or a recording start moves the
    /// position.
    void applyStart(float offset);
    void applyRecordStart();
    /// Audio thread: takes the starts other threads left in the transport
    /// word and applies them; answers the word's play count.
    int32_t takeStarts();
    /// Counts a start; `recording` for the recorder's first start. Answers
    /// the count before.
    int32_t countStart(float offset, bool recording);
    void logPlayCount(const char* operation, int count) const;

    // Audio thread.
    bool m_playingInBlock = false;
    bool m_transportChanged = true;
    bool m_formatChanged = true;
    double m_relocationDelta = 0.0;
    int32_t m_numerator = 0;
    int32_t m_denominator = 0;
    double m_tempo = 0.0;
    uint32_t m_transportFlags = 0;
    uint32_t m_lastSampleRate = 0;
    double m_lastEndPosition = 0.0;
    /// Where the frames of endBlock are counted from, and at what rate.
    double m_countedFrom = 0.0;
    int64_t m_countedFrames = 0;
    double m_countedBeatsPerSample = 0.0;
    int32_t m_windowMax = 0;
    int32_t m_windowCount = 0;
    qvStreamInfo m_streamInfo;

    // Shared.
    K7SeqLock<StreamFigures> m_publishedStream;
    qel::PauseSlot<PausePoint> m_pause;
    std::atomic<bool> m_prepareRequested{false};
    /// The play count and the starts not yet applied, in one word so that
    /// the audio thread reads both at once (layout in VEXAConductor.cpp).
    std::atomic<uint64_t> m_transport{0};
    std::atomic<int32_t> m_recordCount{0};
    std::atomic<float> m_swing{0.0f};
    std::atomic<int32_t> m_maxBlockSize{0};
    std::atomic<Qt::HANDLE> m_audioThread{nullptr};

    // GUI thread.
    qel::refptr<Property> m_signatureProperty;
    qel::refptr<Property> m_snapGridModeProperty;
    qel::refptr<Property> m_swingProperty;
    qel::refptr<Property> m_scaleTypeProperty;
    qel::refptr<Property> m_scaleRootProperty;
    qel::refptr<Property> m_tempoProperty;

    ClosureQueue m_audioQueue;
    qel::BoundedMpscQueue<Closure> m_idleQueue{IdleQueueCapacity};
    std::atomic<long> m_refusedIdlePosts{0};
};
