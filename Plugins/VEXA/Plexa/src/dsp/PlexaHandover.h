#pragma once
// How the main thread changes what the engine's audio thread reads. The
// render never sees a half-made change: the main thread never writes
// anything the audio thread reads, except the raw parameter values, which are
// single atomic floats.
//
// Three kinds of change travel in one bounded queue, so they keep the order
// in which the main thread made them, and the audio thread takes them all at
// the start of each block (drain):
// - a parameter change: the main thread has stored the parameter's new raw
//   value; the command only names it, and the audio thread re-derives from
//   the raw value it then reads. A parameter set on both threads ends on the
//   value written last, and applying a command twice is harmless;
// - a MIDI message or a scale-tuning step made on the main thread (the
//   all-sound-off of a patch change), applied as if it had arrived with the
//   block;
// - a swap: anything that allocates (an effect, a tuning table, a phrase, a
//   whole patch) is built completely on the main thread as a Swap. The audio
//   thread's apply exchanges the swap's contents with the engine's, so that
//   afterwards the swap holds what it displaced, and hands the swap back
//   through a lock-free list. Only the audio thread's push hands it back, and
//   it pushes after its last access to the displaced contents, so the main
//   thread frees them (by deleting the swap) once it has taken the swap back:
//   the audio thread has provably moved on.
//
// When the queue is full the main thread does not wait: a parameter change
// marks its group instead, and the audio thread re-derives every parameter
// of a marked group after the queue; a MIDI message or a swap waits, in
// order, in a backlog that the next post or idle call moves on, and while
// the backlog holds anything every later command waits behind it.
//
// The other way, the audio thread asks the main thread to prepare a
// parameter it set itself (a controller moved a parameter whose new value
// needs content: a tuning, a phrase) through a second bounded queue that
// idle empties. A full one drops the request and counts it.
//
// Memory orders: the queues order what they carry (qelBase/BoundedMpscQueue.h,
// qelBase/IntrusiveHandoff.h). Group marks are set with fetch_or(release)
// after the raw store and taken with exchange(acquire) before the re-read.
// The applied count is stored with release after each drain, so a main
// thread that loads it with acquire sees every effect of the commands
// counted (processUnloadQueue relies on it).
//
// Threads: post*, publish, idle and the main-side counts belong to the main
// thread; drain and requestPrepare to the audio thread.

#include "qelBase/BoundedMpscQueue.h"
#include "qelBase/IntrusiveHandoff.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

class QVPlexa;

class PlexaHandover
{
public:
    /// Something built on the main thread and exchanged into the engine at a
    /// block boundary. Derive, hold the new contents, and move them into the
    /// engine in apply, keeping what they replace.
    class Swap
    {
    public:
        Swap() = default;
        /// Main thread: frees what the swap holds (the new contents if it was
        /// never applied, the displaced ones after).
        virtual ~Swap();
        Swap(const Swap&) = delete;
        Swap& operator=(const Swap&) = delete;

        /// Audio thread, at a block boundary: exchanges the contents with the
        /// engine's. Must not allocate, free, lock or wait.
        virtual void apply(QVPlexa& engine) = 0;

    private:
        friend class PlexaHandover;
        Swap* m_nextReturned = nullptr;
    };

    /// A parameter named by group and index, the way the audio thread asks
    /// the main thread to prepare it.
    struct ParameterRef
    {
        int16_t group = 0;
        int16_t index = 0;
    };

    /// Groups whose changes can be marked: 0 (globals) to 68.
    static constexpr int GroupCount = 69;
    static constexpr size_t QueueCapacity = 1024;
    static constexpr size_t PrepareCapacity = 64;

    PlexaHandover();
    /// Main thread, no audio running: frees every swap it still holds.
    ~PlexaHandover();
    PlexaHandover(const PlexaHandover&) = delete;
    PlexaHandover& operator=(const PlexaHandover&) = delete;

    // -- Main thread -------------------------------------------------------------

    /// The raw value of (group, index) was stored: the audio thread is to
    /// apply it.
    void postParameter(int group, int index);
    /// A three-byte MIDI message for the engine.
    void postMidi(const uint8_t message[3]);
    void postScaleTuning(int pitchClass, float cents);
    /// Hands a built swap to the audio thread.
    void publish(std::unique_ptr<Swap> swap);
    /// Frees the swaps the audio thread handed back and moves the backlog on.
    /// Calls prepare(group, index) for each parameter the audio thread asked
    /// for.
    template <class Prepare>
    void idle(Prepare&& prepare)
    {
        reclaim();
        flushBacklog();
        while (auto request = m_prepareRequests.tryPop())
            prepare(int(request->group), int(request->index));
    }
    /// Frees the swaps the audio thread handed back.
    void reclaim();
    /// Commands posted so far, the backlog's included.
    uint64_t postedCount() const { return m_posted; }
    /// Commands the audio thread has applied (acquire).
    uint64_t appliedCount() const { return m_applied.load(std::memory_order_acquire); }
    /// Swaps published and not yet taken back.
    int swapsOut() const { return m_swapsOut; }
    /// Commands wait behind a full queue: the next block takes only part of
    /// what was posted.
    bool backlogged() const { return !m_backlog.empty(); }
    /// Requests to prepare that the audio thread had to drop.
    long droppedRequests() const { return m_droppedRequests.load(std::memory_order_relaxed); }

    // -- Audio thread ------------------------------------------------------------

    /// Applies every command queued so far to `engine`, in order, then
    /// re-derives the marked groups.
    void drain(QVPlexa& engine);
    /// Asks the main thread to prepare (group, index) at its next idle.
    void requestPrepare(int group, int index);

private:
    struct Command
    {
        enum class Kind : uint8_t { Parameter, Midi, ScaleTuning, Swap };
        Kind kind = Kind::Parameter;
        uint8_t midi[3] = {0, 0, 0};
        int16_t group = 0;
        int16_t index = 0;
        float value = 0.0f;
        Swap* swap = nullptr;
    };

    void post(const Command& command);
    void flushBacklog();
    void markGroup(int group);

    // Main thread.
    std::deque<Command> m_backlog;
    uint64_t m_posted = 0;
    int m_swapsOut = 0;

    // Shared.
    qel::BoundedMpscQueue<Command> m_queue{QueueCapacity};
    qel::BoundedMpscQueue<ParameterRef> m_prepareRequests{PrepareCapacity};
    qel::IntrusiveHandoff<Swap, &Swap::m_nextReturned> m_returned;
    std::atomic<uint64_t> m_dirtyGroups[2] = {{0}, {0}};
    std::atomic<uint64_t> m_applied{0};
    std::atomic<long> m_droppedRequests{0};
};
