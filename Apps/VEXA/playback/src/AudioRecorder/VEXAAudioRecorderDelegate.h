#pragma once
// Records the input of the running audio device into a 24-bit WAV file and
// finds the frame at which the take really begins: the first sample louder
// than a threshold, or an offset the caller hands in.
//
// The audio thread's process queues each input block, without allocating,
// locking or touching the file, into a byte ring (four seconds of input);
// the GUI thread's writePending, every 40 ms, moves the queued blocks into
// the file, flushes it so that a reader of the growing file sees them, and
// reports to the listener. A queued block is a 12-byte header (magic, payload
// bytes, channels) and the block's float samples, planar.
//
// Nothing is lost silently:
// - a block that finds the ring full is counted; the frames lost are written
//   as silence at the place they belong (a gap record queued ahead of the
//   next block that fits, or by stop), so the take keeps its timing, and the
//   overrun is logged;
// - a write that fails (a full disk) ends the take, closes the file with the
//   frames that reached it and is reported (onRecordingFailed), then the take
//   is reported kept or discarded as usual;
// - a delegate whose file could not be created reports its take discarded.
// Every block is written with the channel count of the file's header: a
// block with fewer inputs repeats its last one, extra inputs are left out.
//
// Threads: process, isRecordThresholdHit and setStartOffset run on the audio
// thread; everything else on the GUI thread. The values the two threads
// share are atomics; stop clears recording and then waits until the audio
// thread has left a process call that may still be queueing (a handshake of
// two sequentially consistent flags), so the final drain sees every block.
// The listener is held strongly from start to stop (the audio thread asks it
// for the beat and must not hold the last reference); a listener that owns
// the delegate stops the take before it lets go of it. Destroy the delegate
// only once the audio thread no longer calls it.

#include "handover/LockFreeRingBuffer.h"

#include "qelBase/Refcounted.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <vector>

class K7File;
class K7WavWriter;
class VEXAAudioRecorderListener;
class qelAudioDevice;

class VEXAAudioRecorderDelegate : public virtual qel::refcounted
{
public:
    /// How the start of the take is found.
    enum class StartMode : int32_t {
        Threshold = 0,   ///< the first sample whose magnitude exceeds the threshold
        StartOffset = 1, ///< the offset given by setStartOffset
    };

    /// First word of a queued block.
    static constexpr uint32_t kBlockMagic = 0xFFDDFFAAu;
    /// First word of a gap record: its second word counts frames lost to a
    /// full ring, written as silence.
    static constexpr uint32_t kGapMagic = 0xFFDDFFABu;
    static constexpr int kHeaderBytes = 12;
    /// The threshold until setRecordThreshold: about -10 dBFS.
    static constexpr float kDefaultThreshold = 0.3f;
    static constexpr int32_t kNoStartOffset = 2147483647;

    /// Creates the file with its header (sizes still open). `listener` is held
    /// weakly.
    VEXAAudioRecorderDelegate(VEXAAudioRecorderListener* listener, const QString& path, uint32_t sampleRate,
                              uint32_t numInputChannels);
    ~VEXAAudioRecorderDelegate() override;

    /// Audio thread. Queues one block while recording; only numInputs, inputs
    /// and frames are used.
    virtual void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs,
                         float** outputs, int32_t frames);
    /// GUI thread: the drain.
    virtual void writePending();
    /// GUI thread. Starts the take unless one runs or the delegate has
    /// recorded already.
    virtual void start(StartMode mode);
    /// GUI thread. Ends the take: drains the ring, completes and closes the
    /// file. The next writePending reports the take kept or discarded.
    virtual void stop();

    // Reports of writePending, GUI thread: each forwards to the listener.
    virtual void recordedFramesChanged(int32_t frames);
    virtual void recordingKept();
    virtual void recordingDiscarded();
    virtual void recordThresholdHit(int32_t frame);
    virtual void recordingFailed();

    /// Audio thread: the start of the take has been found.
    virtual bool isRecordThresholdHit() const;
    /// Audio thread, at the end of a block: the start lies `frames` into the
    /// next block. Only while recording.
    virtual void setStartOffset(int32_t frames);
    /// Any thread; the next process uses it.
    void setRecordThreshold(float value);

    /// The transport position in beats at the take's first block.
    double recordStartBeat() const { return m_recordStartBeat.load(std::memory_order_relaxed); }
    const QString& path() const { return m_path; }
    /// GUI thread: frames in the file.
    int32_t framesWritten() const { return m_framesWritten; }
    /// Any thread: frames that found the ring full, since construction.
    int64_t droppedFrames() const { return m_droppedFrames.load(std::memory_order_relaxed); }
    bool isRecording() const { return m_recording.load(); }

private:
    bool openFile(uint32_t sampleRate);
    void queueBlock(int32_t numInputs, float** inputs, int32_t frames);
    void findStart(float** channels, int32_t channelCount, int32_t frames);
    void drainRing();
    bool writeSilence(int64_t frames);
    void writeFailed();
    void waitForAudioThread() const;
    void finishFile();
    void reportPendingHit();

    qel::weakptr<VEXAAudioRecorderListener> m_listener;
    // Held from start to stop, so that the audio thread may ask it for the
    // beat without taking a reference (a release there could destroy it).
    qel::refptr<VEXAAudioRecorderListener> m_recordingListener;
    const uint32_t m_channels;
    const QString m_path;

    std::shared_ptr<K7File> m_file;
    std::shared_ptr<K7WavWriter> m_writer;
    std::unique_ptr<qelUtils::thread::LockFreeRingBuffer> m_ring;
    std::vector<uint8_t> m_scratch;
    std::vector<float> m_silence;
    // The audio thread's gather list: a gap record, the header, each channel.
    std::vector<qelUtils::thread::LockFreeRingBuffer::Part> m_parts;

    bool m_openFailed = false;
    bool m_finished = false;
    bool m_failed = false;
    bool m_failureReported = false;
    int32_t m_framesWritten = 0;

    // Shared with the audio thread.
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_inProcess{false};
    std::atomic<int32_t> m_mode{int32_t(StartMode::Threshold)};
    std::atomic<int32_t> m_startOffset{0};
    std::atomic<float> m_threshold{kDefaultThreshold};
    std::atomic<bool> m_hit{false};
    std::atomic<int32_t> m_hitFrame{-1};
    std::atomic<double> m_recordStartBeat{0.0};
    std::atomic<int64_t> m_droppedFrames{0};
    // The audio thread's: frames queued or counted lost, and frames lost
    // since the last block that fit. stop reads the latter once the audio
    // thread is out.
    std::atomic<int32_t> m_framesSeen{0};
    std::atomic<int64_t> m_pendingGap{0};
};
