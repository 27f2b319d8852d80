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
//
// What ends a sound the queue let through is never dropped: a note whose
// note-off was dropped hangs on the hardware until someone switches it off.
// The producers follow, per channel, the notes and pedals whose start they
// queued (SoundingMidi); a message that ends one of them (note-off, note-on
// at velocity 0, sustain or sostenuto pedal up, all notes or all sound off,
// reset all controllers, the mode changes that imply all notes off) goes
// past both bounds. Each such message ends at least one started thing, and
// a start is followed only when it was queued within the bounds, so past
// the last message queued within them at most SoundingMidi::kThings more
// wait: the queue holds at most kMaxMessages + SoundingMidi::kThings
// messages, the ends adding at most 3 bytes each.

#include "qelUtils/qelMidiMessage.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <mutex>

/// The notes and pedals a port was told to start and not yet to end, per
/// channel: what a dropped message would leave sounding. One thread at a
/// time (the queue's producers, under their mutex).
class SoundingMidi
{
public:
    static constexpr int kChannels = 16;
    static constexpr int kNotes = 128;
    /// Pedals that keep notes sounding: sustain (64) and sostenuto (66).
    static constexpr int kPedals = 2;
    /// How many things can sound at once: the most ends that may wait
    /// beyond the queue's bounds.
    static constexpr int kThings = kChannels * (kNotes + kPedals);

    /// Whether `message` ends a note or a pedal that sounds now.
    bool ends(const qelMidiMessage& message) const;
    /// Follows `message`, which the port will get: what it starts sounds,
    /// what it ends no longer does.
    void take(const qelMidiMessage& message);

private:
    std::array<std::bitset<kNotes>, kChannels> m_notes;
    std::array<std::bitset<kPedals>, kChannels> m_pedals;
};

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
    /// Any thread: appends a copy, unless the queue is full and the message
    /// ends nothing that sounds.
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
    SoundingMidi m_sounding;
    // The consumer's.
    std::atomic<uint64_t> m_taken{0};
    std::atomic<uint64_t> m_takenBytes{0};
};
