#pragma once
// The messages waiting for a MIDI output's send thread: a singly linked list
// with a consumed part in front. Producers (any thread, serialised by the
// queue's mutex) append behind `last` and free the consumed nodes from
// `first` up to `divider`; the one consumer (the send thread) takes no lock:
// it copies the message after `divider` and moves `divider` on to that node.
// The node `divider` points at is the consumer's: a producer frees only the
// nodes before it.
//
// Memory order: a producer publishes a node by storing it into the previous
// node's `next` and into `last` with release; the consumer loads `last` and
// `next` with acquire, so it sees the message written. The consumer moves
// `divider` with release once it has copied the message, and a producer
// loads it with acquire before freeing, so no node is freed while the
// consumer reads it.
//
// Bounded: a port may take messages far slower than a sender makes them
// (a personality's loop, a port that stalls), and every waiting message is
// memory. At most kMaxMessages messages of kMaxBytes bytes in all wait (a
// longer message only when nothing else does); a message beyond that is
// dropped. The producers count what they queued (under their mutex), the
// consumer what it took (relaxed atomics: the counts publish nothing, and
// a stale one only drops a message early or ends a flood late). A flood is
// the drops from the first until the queue next runs empty: push says
// which drop is the first of one, for one warning.

#include "qelUtils/qelMidiMessage.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class MidiMessageQueue
{
public:
    MidiMessageQueue();
    ~MidiMessageQueue();
    MidiMessageQueue(const MidiMessageQueue&) = delete;
    MidiMessageQueue& operator=(const MidiMessageQueue&) = delete;

    /// Messages, and their bytes, that may wait at once.
    static constexpr uint64_t kMaxMessages = 8192;
    static constexpr uint64_t kMaxBytes = 1 << 20;

    enum class Pushed {
        Queued,
        /// Dropped: the queue is full.
        Dropped,
        /// Dropped, the first of a flood.
        FirstDropped,
    };
    /// Any thread: appends a copy, unless the queue is full.
    Pushed push(const qelMidiMessage& message);
    /// The consumer thread only: takes the oldest message; false when empty.
    /// `owner` names the queue's device at the pause point.
    bool pop(qelMidiMessage* message, const void* owner);

private:
    struct Node
    {
        qelMidiMessage message;
        std::atomic<Node*> next{nullptr};
    };

    std::mutex m_producers;
    Node* m_first;
    std::atomic<Node*> m_divider;
    std::atomic<Node*> m_last;
    // The producers', under their mutex.
    uint64_t m_queued = 0;
    uint64_t m_queuedBytes = 0;
    bool m_flooding = false;
    // The consumer's.
    std::atomic<uint64_t> m_taken{0};
    std::atomic<uint64_t> m_takenBytes{0};
};
