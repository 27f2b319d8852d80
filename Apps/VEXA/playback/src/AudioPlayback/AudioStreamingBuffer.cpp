/*
 * Serves stereo audio from a fixed pool of in-memory chunks, so that a read need not touch the
 * file: what is not loaded yet comes out as silence. The reading side finds or recycles a chunk in
 * chunkAt and marks it in request; the streaming thread wakes, and its fill loads the marked
 * chunks through loadInto. useCount pins a chunk against recycling, state hands it from one thread
 * to the other, and loaded says its samples may be read. Positions outside the map that setLength
 * sizes get no chunk, and the thread's passes reach a buffer only after registerBuffer.
 */
#include "AudioPlayback/AudioStreamingBuffer.h"

#include "AudioPlayback/CAudioSource.h"

#include <algorithm>
#include <ctime>

namespace {

/// How long this thread's reads may wait for a chunk: 0 never (the audio
/// thread's case).
thread_local std::chrono::milliseconds t_readWaitLimit{0};

} // namespace

// -- WaitingReads -----------------------------------------------------------------

AudioStreamingBuffer::WaitingReads::WaitingReads(std::chrono::milliseconds limit) : m_previous(t_readWaitLimit)
{
    t_readWaitLimit = limit;
}

// Puts back the limit found on entry, not 0, so nested scopes on one thread unwind correctly.
// Destroy it on the thread that made it, as the limit is thread-local.
AudioStreamingBuffer::WaitingReads::~WaitingReads()
{
    t_readWaitLimit = m_previous;
}

// -- ChunkRef ---------------------------------------------------------------------

AudioStreamingBuffer::ChunkRef::ChunkRef(Chunk* chunk) : m_chunk(chunk)
{
    // The count goes up on construction from a raw pointer; while it is above zero chunkAt will
    // not recycle the chunk. An empty reference counts nothing.
    if (m_chunk)
        m_chunk->useCount.fetch_add(1, std::memory_order_acq_rel);
}

AudioStreamingBuffer::ChunkRef& AudioStreamingBuffer::ChunkRef::operator=(ChunkRef&& other) noexcept
{
    if (this != &other) {
        reset();
        m_chunk = other.m_chunk;
        // The other reference's count moves over with the pointer, so useCount stays as it is.
        // Emptying the source keeps the count from being given back twice.
        other.m_chunk = nullptr;
    }
    return *this;
}

void AudioStreamingBuffer::ChunkRef::reset()
{
    if (m_chunk)
        m_chunk->useCount.fetch_sub(1, std::memory_order_acq_rel);
    m_chunk = nullptr;
}

// -- AudioStreamingBuffer ---------------------------------------------------------

AudioStreamingBuffer::AudioStreamingBuffer(CAudioSource* source, StreamingThread* thread)
    : m_source(source), m_thread(thread)
{
    for (int i = 0; i < PoolSize; ++i) {
        m_pool[i] = std::make_unique<Chunk>();
        // m_map stores this index instead of a pointer, so it must stay equal to the chunk's place
        // in m_pool.
        m_pool[i]->poolIndex = uint8_t(i);
    }
    if (!m_thread) {
        m_thread = new StreamingThread;
        m_thread->start();
        m_ownsThread = true;
    }
}

AudioStreamingBuffer::~AudioStreamingBuffer()
{
    for (ChunkRef& ref : m_cursor)
        ref.reset();
    m_ahead.reset();
    m_behind.reset();
    if (m_ownsThread)
        m_thread->stop();
}

// Sizes the map with one entry per started chunk and one more at an exact multiple: a length of 2
// * ChunkFrames gives 3 entries, so the position just past the end still has a segment. A negative
// length counts as 0. m_map has no lock, so this must not overlap with startAt or read.
void AudioStreamingBuffer::setLength(int frames)
{
    m_length = std::max(frames, 0);
    m_map.assign(size_t(m_length / ChunkFrames + 1), NoChunk);
}

// Answers a pinned chunk for the segment holding pos, loaded or not; the caller must request it. A
// mapped chunk is reused, otherwise the first unpinned one in pool order is recycled. Empty when
// pos lies outside the map or no chunk can be taken.
AudioStreamingBuffer::ChunkRef AudioStreamingBuffer::chunkAt(int pos)
{
    const int segment = pos / ChunkFrames;
    if (segment < 0 || segment >= int(m_map.size()))
        return ChunkRef();
    if (m_map[size_t(segment)] != NoChunk) {
        ChunkRef mapped(m_pool[m_map[size_t(segment)]].get());
        if (mapped->start.load(std::memory_order_acquire) != -1)
            return mapped;
    }
    for (auto& candidate : m_pool) {
        Chunk& chunk = *candidate;
        if (chunk.useCount.load(std::memory_order_acquire) != 0)
            continue;
        int32_t expected = Idle;
        // Idle and Requested chunks may be taken, a Loading one never, since the streaming thread
        // is writing its samples. If fill moves the chunk to Loading after the count was checked,
        // both exchanges fail and the search goes on.
        if (!chunk.state.compare_exchange_strong(expected, BeingReset, std::memory_order_acq_rel)) {
            expected = Requested;
            if (!chunk.state.compare_exchange_strong(expected, BeingReset, std::memory_order_acq_rel))
                continue;
        }
        ChunkRef taken(&chunk);
        // With start at -1 fill passes the chunk over while its fields are reset. The new start is
        // stored last, once loaded is 0, so old samples are not taken for the new segment.
        const int32_t previous = chunk.start.exchange(-1, std::memory_order_acq_rel);
        chunk.validFrames.store(0, std::memory_order_relaxed);
        chunk.loaded.store(0, std::memory_order_relaxed);
        chunk.state.store(Idle, std::memory_order_release);
        // The segment that loses its chunk must forget it, or the map would lead to another
        // segment's samples. The bound matters when the map has become shorter since.
        if (previous >= 0 && previous / ChunkFrames < int(m_map.size()))
            m_map[size_t(previous / ChunkFrames)] = NoChunk;
        chunk.start.store(segment * ChunkFrames, std::memory_order_release);
        m_map[size_t(segment)] = chunk.poolIndex;
        return taken;
    }
    return ChunkRef();
}

// Only the step from Idle to Requested posts a wake, so repeated calls for a waiting or loading
// chunk cost no further pass. Null is accepted because chunkAt may answer nothing.
void AudioStreamingBuffer::request(Chunk* chunk)
{
    if (!chunk || chunk->loaded.load(std::memory_order_acquire))
        return;
    int32_t expected = Idle;
    if (chunk->state.compare_exchange_strong(expected, Requested, std::memory_order_acq_rel))
        m_thread->wake();
}

// Pins and requests the chunk at pos and its two neighbours, so that playback starting there finds
// them loaded.
void AudioStreamingBuffer::startAt(int pos)
{
    ChunkRef current = chunkAt(pos);
    ChunkRef previous;
    ChunkRef next;
    if (current) {
        const int start = current->start.load(std::memory_order_acquire);
        if (start >= ChunkFrames)
            previous = chunkAt(start - ChunkFrames);
        next = chunkAt(start + ChunkFrames);
    }
    // The old pins are replaced only after all three new chunks are found, so a chunk in both sets
    // cannot be recycled in between.
    m_cursor[0] = std::move(current);
    m_cursor[1] = std::move(previous);
    m_cursor[2] = std::move(next);
    for (ChunkRef& ref : m_cursor)
        request(ref.get());
}

void AudioStreamingBuffer::loadInto(Chunk* chunk)
{
    const int start = chunk->start.load(std::memory_order_acquire);
    float* channels[2] = {chunk->samples, chunk->samples + ChunkFrames};
    m_source->read(start, ChunkFrames, channels[0], channels[1]);
    chunk->validFrames.store(ChunkFrames, std::memory_order_relaxed);
    // Stored last with release: a reader that sees loaded as 1 through its acquire also sees the
    // samples and validFrames written before it.
    chunk->loaded.store(1, std::memory_order_release);
}

// Fills exactly count frames per channel whatever is loaded, then pins the chunks around pos for
// the next read. It waits only if a WaitingReads scope on this thread set a limit.
void AudioStreamingBuffer::read(float* channels[2], int pos, int count)
{
    if (count <= 0)
        return;
    float* left = channels[0];
    float* right = channels[1];

    const int first = std::max(pos / ChunkFrames, 0);
    // The sum is made in 64 bits so it cannot overflow. An end on a chunk border includes the next
    // chunk: pos 0 with count ChunkFrames gives last = 1, so two chunks are requested.
    const int last = int((int64_t(pos) + count) / ChunkFrames);
    const int wantedChunks = std::min(last - first + 1, MaxChunksPerRead);
    ChunkRef chunks[MaxChunksPerRead];
    int obtained = 0;
    while (obtained < wantedChunks) {
        chunks[obtained] = chunkAt((first + obtained) * ChunkFrames);
        if (!chunks[obtained])
            break;
        ++obtained;
    }
    // A chunk not loaded yet reads as silence below; the streaming thread is
    // asked for it now.
    for (int i = 0; i < obtained; ++i)
        request(chunks[i].get());
    if (t_readWaitLimit.count() > 0)
        waitForLoads(chunks, obtained);

    int written = 0;
    int position = pos;
    if (position < 0) {
        // Frames before the file's start are silence: pos -10 with count 100 writes 10 zeros, then
        // goes on from position 0 with 90 frames left.
        const int lead = std::min(-position, count);
        std::fill(left, left + lead, 0.0f);
        std::fill(right, right + lead, 0.0f);
        written = lead;
        position = 0;
    }
    for (int i = 0; i < obtained && written < count; ++i) {
        Chunk& chunk = *chunks[i];
        const int start = chunk.start.load(std::memory_order_acquire);
        const int offset = position - start;
        const int frames = std::min(ChunkFrames - offset, count - written);
        if (offset < 0 || frames <= 0)
            continue;
        const bool loaded = chunk.loaded.load(std::memory_order_acquire) != 0;
        const int valid = loaded ? chunk.validFrames.load(std::memory_order_relaxed) : 0;
        // With 1000 valid frames, offset 900 and 300 frames wanted, 100 are copied and 200 zeroed.
        // An unloaded chunk has valid 0, so the clamp gives 0 and the whole stretch is silence.
        const int copied = std::clamp(valid - offset, 0, frames);
        if (copied < frames)
            m_starvedChunks.fetch_add(1, std::memory_order_relaxed);
        std::copy(chunk.samples + offset, chunk.samples + offset + copied, left + written);
        std::copy(chunk.samples + ChunkFrames + offset, chunk.samples + ChunkFrames + offset + copied,
                  right + written);
        std::fill(left + written + copied, left + written + frames, 0.0f);
        std::fill(right + written + copied, right + written + frames, 0.0f);
        written += frames;
        position += frames;
    }
    // What no chunk could hold is silence.
    if (written < count)
        m_starvedChunks.fetch_add(1, std::memory_order_relaxed);
    std::fill(left + written, left + count, 0.0f);
    std::fill(right + written, right + count, 0.0f);

    // Ask for the neighbourhood of this read and pin it.
    ChunkRef here = chunkAt(pos);
    request(here.get());
    if (here) {
        const int start = here->start.load(std::memory_order_acquire);
        // These members keep the neighbours pinned after the read returns, while the chunks of the
        // read itself are released and may be recycled.
        m_ahead = chunkAt(start + ChunkFrames);
        request(m_ahead.get());
        m_behind = start >= ChunkFrames ? chunkAt(start - ChunkFrames) : ChunkRef();
        request(m_behind.get());
    }
}

void AudioStreamingBuffer::waitForLoads(const ChunkRef* chunks, int count)
{
    // The references pin the chunks: none is recycled while it is waited for.
    const auto deadline = std::chrono::steady_clock::now() + t_readWaitLimit;
    // One deadline covers all the chunks together, so the wait does not grow with their number.
    // When it passes, the read goes on with silence for what is missing.
    for (int i = 0; i < count; ++i) {
        while (!chunks[i]->loaded.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return;
            // A chunk the streaming thread has put back unloaded is asked
            // for again.
            request(chunks[i].get());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

// One pass of the streaming thread over this buffer: claims every Requested chunk, then loads the
// claimed ones in file order.
void AudioStreamingBuffer::fill()
{
    Chunk* taken[PoolSize];
    int count = 0;
    for (auto& candidate : m_pool) {
        Chunk* chunk = candidate.get();
        if (chunk->start.load(std::memory_order_acquire) == -1)
            continue;
        // Pinned before the claim, so chunkAt does not recycle the chunk while it loads. If the
        // claim fails the pin is given back at once.
        chunk->useCount.fetch_add(1, std::memory_order_acq_rel);
        int32_t expected = Requested;
        if (chunk->state.compare_exchange_strong(expected, Loading, std::memory_order_acq_rel))
            taken[count++] = chunk;
        else
            chunk->useCount.fetch_sub(1, std::memory_order_acq_rel);
    }
    // File order; an insertion sort of at most PoolSize entries.
    for (int i = 1; i < count; ++i)
        for (int j = i; j > 0 && taken[j - 1]->start.load(std::memory_order_relaxed)
                                     > taken[j]->start.load(std::memory_order_relaxed);
             --j)
            std::swap(taken[j - 1], taken[j]);
    for (int i = 0; i < count; ++i) {
        Chunk* chunk = taken[i];
        // A request can land just after a load finished, when its caller had still seen loaded as
        // 0. Such a chunk only goes back to Idle.
        if (!chunk->loaded.load(std::memory_order_acquire))
            loadInto(chunk);
        chunk->state.store(Idle, std::memory_order_release);
        chunk->useCount.fetch_sub(1, std::memory_order_acq_rel);
    }
}

// -- StreamingThread --------------------------------------------------------------

AudioStreamingBuffer::StreamingThread::StreamingThread(int waitStepMs) : m_waitStepMs(waitStepMs)
{
    sem_init(&m_wakeSignal, 0, 0);
    publishCopy(m_published, m_registered);
}

AudioStreamingBuffer::StreamingThread::~StreamingThread()
{
    stop();
    sem_destroy(&m_wakeSignal);
}

void AudioStreamingBuffer::StreamingThread::start()
{
    // A running thread is left alone; after stop has joined it, start can be called again.
    if (m_thread.joinable())
        return;
    m_stop.store(false, std::memory_order_release);
    m_thread = std::thread([this] { run(); });
}

void AudioStreamingBuffer::StreamingThread::stop()
{
    // The flag is set before the post, so a thread woken by it finds the stop and leaves its loop.
    m_stop.store(true, std::memory_order_release);
    wake();
    if (!m_thread.joinable())
        return;
    // A thread cannot join itself. This case arises when a pass holds a buffer's last reference
    // and the buffer's destructor stops its own thread.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void AudioStreamingBuffer::StreamingThread::wake()
{
    // The count first: a pass that takes this post sees it counted.
    m_wakes.fetch_add(1, std::memory_order_release);
    sem_post(&m_wakeSignal);
}

// Posts made and not yet taken by waitForWake, those of stop included.
int AudioStreamingBuffer::StreamingThread::pendingWakes()
{
    return m_wakes.load(std::memory_order_acquire);
}

// Blocks until a post is taken; a time-out only looks at the stop flag again and starts no pass.
// False means the thread should end.
bool AudioStreamingBuffer::StreamingThread::waitForWake()
{
    for (;;) {
        if (m_stop.load(std::memory_order_acquire))
            return false;
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += m_waitStepMs / 1000;
        until.tv_nsec += long(m_waitStepMs % 1000) * 1000000L;
        // sem_timedwait takes an absolute time with nanoseconds below one second. A 1500 ms step
        // from 10 s and 700000000 ns gives 11 s and 1200000000 ns, carried to 12 s and 200000000
        // ns.
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        if (sem_timedwait(&m_wakeSignal, &until) == 0)
            break;
        // A time-out or a signal: look at the stop flag again.
    }
    m_wakes.fetch_sub(1, std::memory_order_acq_rel);
    return !m_stop.load(std::memory_order_acquire);
}

void AudioStreamingBuffer::StreamingThread::run()
{
    // The first pass comes before the first wait, so requests made before the thread started are
    // served.
    while (!m_stop.load(std::memory_order_acquire)) {
        m_passes.fetch_add(1, std::memory_order_acq_rel);
        walkPublished(m_published, [](const qel::weakptr<AudioStreamingBuffer>& weak) {
            // The lock keeps the buffer alive during its fill; one already released is passed
            // over.
            if (const qel::refptr<AudioStreamingBuffer> buffer = weak.lock())
                buffer->fill();
        });
        if (!waitForWake())
            break;
    }
}

void AudioStreamingBuffer::StreamingThread::publish()
{
    // Buffers released without unregistering leave empty entries: drop them.
    m_registered.erase(std::remove_if(m_registered.begin(), m_registered.end(),
                                      [](const qel::weakptr<AudioStreamingBuffer>& weak) { return weak.expired(); }),
                       m_registered.end());
    publishCopy(m_published, m_registered);
}

// Holds the buffer weakly, so registering does not keep it alive, and ignores null or a repeated
// call. m_registered has no lock: calls that change it must not overlap.
void AudioStreamingBuffer::StreamingThread::registerBuffer(AudioStreamingBuffer* buffer)
{
    if (!buffer)
        return;
    for (const auto& weak : m_registered)
        if (weak.get() == buffer)
            return;
    m_registered.emplace_back(buffer);
    publish();
    // Requests made before the buffer was registered get a pass now.
    wake();
}

void AudioStreamingBuffer::StreamingThread::unregisterBuffer(AudioStreamingBuffer* buffer)
{
    const auto it = std::find_if(m_registered.begin(), m_registered.end(),
                                 [buffer](const qel::weakptr<AudioStreamingBuffer>& weak) {
                                     return weak.get() == buffer;
                                 });
    if (it == m_registered.end())
        return;
    m_registered.erase(it);
    publish();
    wake();
}
