#pragma once
// Streams one audio source from disk for the audio thread: a fixed pool of
// ten chunks of 11025 frames, a map from each 11025-frame segment of the
// file to the chunk holding it, and one background thread (shared by every
// buffer of a session) that loads the chunks asked for, in file order.
//
// The buffer's reader (the audio thread) reads through chunks and after each
// read asks for the segments around its position, so a steady forward read
// finds its chunks loaded; the first two segments are asked for when the
// buffer starts and stay pinned, so playback from the start never waits for
// the disk.
//
// Misses: a chunk that is not loaded when it is read is read as silence,
// counted, and left to the streaming thread, which the read wakes: the
// reader never touches the disk and never waits for the streaming thread.
// Every frame the read could not deliver (a chunk not loaded yet, no free
// chunk, a position outside the file) is written as zero: a starved read is
// silent, never stale. A thread that renders faster than real time (a
// bounce) is no audio thread: inside a WaitingReads scope its reads wait,
// up to a limit, for the chunks they miss, so the file it writes holds
// every frame whatever the disk's speed.
//
// Chunk life: per chunk, the use count, state, loaded flag, valid frames and
// start are atomics changed by read-modify-writes, so the reader and the
// streaming thread agree on who may touch the samples:
// - state idle (0) -> requested (1): a load request (reader);
// - requested -> loading (2): the streaming thread takes it (fill), and
//   back to idle when it is loaded;
// - idle or requested -> being reset (3) -> idle: the reader recycles a
//   chunk nobody references.
// Only the owner of the loading state writes samples; loaded goes 0 -> 1
// with release after they are written and is read with acquire before they
// are read. A chunk with a non-zero use count is never recycled.
//
// Threads: read, startAt and the chunk map belong to the reading thread
// (setLength and startAt run before the buffer is registered); fill to the
// streaming thread. The reader neither allocates, frees, locks nor waits.

#include "qelBase/Refcounted.h"

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "handover/PublishedCopy.h"

class CAudioSource;

class AudioStreamingBuffer : public qel::refcounted
{
public:
    static constexpr int ChunkFrames = 11025;
    static constexpr int PoolSize = 10;
    static constexpr int Channels = 2;
    /// Chunks one read may touch; a read of up to 220500 frames keeps
    /// within it (frames beyond what the pool can hold read as zeros).
    static constexpr int MaxChunksPerRead = 21;
    static constexpr uint8_t NoChunk = 0xFF;

    class StreamingThread;

    enum ChunkState : int32_t { Idle = 0, Requested = 1, Loading = 2, BeingReset = 3 };

    struct Chunk
    {
        std::atomic<int32_t> start{-1};
        std::atomic<int32_t> useCount{0};
        std::atomic<int32_t> state{Idle};
        std::atomic<int32_t> validFrames{0};
        std::atomic<int32_t> loaded{0};
        /// Left channel in the first ChunkFrames entries, right in the next.
        float samples[Channels * ChunkFrames] = {};
        uint8_t poolIndex = 0;
    };

    /// A counted reference to a chunk: while one exists the chunk is not
    /// recycled.
    class ChunkRef
    {
    public:
        ChunkRef() = default;
        explicit ChunkRef(Chunk* chunk);
        ~ChunkRef() { reset(); }
        ChunkRef(const ChunkRef&) = delete;
        ChunkRef& operator=(const ChunkRef&) = delete;
        ChunkRef(ChunkRef&& other) noexcept : m_chunk(other.m_chunk) { other.m_chunk = nullptr; }
        ChunkRef& operator=(ChunkRef&& other) noexcept;
        void reset();
        Chunk* get() const { return m_chunk; }
        Chunk& operator*() const { return *m_chunk; }
        Chunk* operator->() const { return m_chunk; }
        explicit operator bool() const { return m_chunk != nullptr; }

    private:
        Chunk* m_chunk = nullptr;
    };

    /// Any thread before use. With a null thread the buffer starts a thread
    /// of its own and stops it when it is destroyed.
    AudioStreamingBuffer(CAudioSource* source, StreamingThread* thread);
    ~AudioStreamingBuffer() override;

    /// Sizes the chunk map for `frames` frames (frames / 11025 + 1 entries).
    void setLength(int frames);
    /// Asks for the chunk holding `pos` and its neighbours and pins them.
    void startAt(int pos);
    /// Reading thread: frames [pos, pos + count) into channels[0] and
    /// channels[1]. Every frame not delivered is zero.
    void read(float* channels[2], int pos, int count);

    /// While one lives on a thread, that thread's reads wait for each chunk
    /// they miss until the streaming thread has loaded it, at most `limit`
    /// per read (then the miss reads as silence, as always). Only for a
    /// thread that may wait: never the sound card's.
    class WaitingReads
    {
    public:
        explicit WaitingReads(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
        ~WaitingReads();
        WaitingReads(const WaitingReads&) = delete;
        WaitingReads& operator=(const WaitingReads&) = delete;

    private:
        std::chrono::milliseconds m_previous;
    };
    /// Streaming thread: loads the chunks asked for, in file order.
    virtual void fill();

    int length() const { return m_length; }
    /// Chunks the reading thread had to read as silence (not loaded yet, or
    /// no free chunk): how well the read-ahead keeps up. Any thread.
    long starvedChunks() const { return m_starvedChunks.load(std::memory_order_relaxed); }
    CAudioSource* source() const { return m_source.get(); }
    int mapSize() const { return int(m_map.size()); }
    /// The pool, for inspection.
    const Chunk& chunk(int index) const { return *m_pool[size_t(index)]; }
    /// The chunk holding `pos`, recycling a free one when none does; none
    /// when `pos` lies outside the map or every chunk is in use. Reading
    /// thread.
    ChunkRef chunkAt(int pos);

private:
    void request(Chunk* chunk);
    /// Inside WaitingReads: waits until each of `chunks` is loaded, or the
    /// thread's limit has passed.
    void waitForLoads(const ChunkRef* chunks, int count);
    /// Streaming thread: reads the chunk's frames from the source.
    void loadInto(Chunk* chunk);

    qel::refptr<CAudioSource> m_source;
    qel::refptr<StreamingThread> m_thread;
    ChunkRef m_cursor[3];
    bool m_ownsThread = false;
    std::vector<uint8_t> m_map;
    int32_t m_length = 0;
    std::unique_ptr<Chunk> m_pool[PoolSize];
    ChunkRef m_ahead;
    ChunkRef m_behind;
    std::atomic<long> m_starvedChunks{0};
};

/// The one background thread that fills the registered buffers. Every wake
/// causes one pass over all of them; it then sleeps until the next wake (a
/// time-out only checks the stop flag).
///
/// A wake is a count and a semaphore post: it takes no lock and never
/// waits, so the audio thread's reads wake the thread directly.
///
/// Threads: registerBuffer, unregisterBuffer, start and stop on the control
/// thread; wake on any thread; the list of buffers reaches the streaming
/// thread as a published copy, which it reads without locking.
class AudioStreamingBuffer::StreamingThread : public qel::refcounted
{
public:
    /// How long one wait lasts before the stop flag is checked again.
    static constexpr int WaitStepMs = 1000;

    /// `waitStepMs`: another step (tests: one longer than any test, so that
    /// only a wake ends a wait).
    explicit StreamingThread(int waitStepMs = WaitStepMs);
    /// Stops the thread when it still runs.
    ~StreamingThread() override;

    void start();
    /// Sets the stop flag, wakes the thread and waits for it to end. On the
    /// streaming thread itself it only lets it end.
    void stop();
    /// Adds the buffer (once) and wakes the thread.
    void registerBuffer(AudioStreamingBuffer* buffer);
    /// Removes the buffer, when registered, and wakes the thread.
    void unregisterBuffer(AudioStreamingBuffer* buffer);
    /// Any thread, the audio thread included: one more pass. Neither locks
    /// nor waits.
    void wake();

    bool isRunning() const { return m_thread.joinable(); }
    /// Passes started so far (for tests and benchmarks).
    long passes() const { return m_passes.load(std::memory_order_acquire); }
    /// Wakes not yet answered by a pass.
    int pendingWakes();

private:
    using Registered = std::vector<qel::weakptr<AudioStreamingBuffer>>;

    void run();
    /// Waits for a wake; false once the stop flag is set.
    bool waitForWake();
    void publish();

    const int m_waitStepMs;
    std::atomic<bool> m_stop{false};
    /// Wakes not yet answered; the semaphore holds one post for each.
    std::atomic<int> m_wakes{0};
    sem_t m_wakeSignal;
    Registered m_registered;
    PublishedCopy<Registered> m_published;
    std::atomic<long> m_passes{0};
    std::thread m_thread;
};
