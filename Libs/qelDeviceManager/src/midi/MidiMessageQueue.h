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

#include "qelUtils/qelMidiMessage.h"

#include <atomic>
#include <mutex>

class MidiMessageQueue
{
public:
    MidiMessageQueue();
    ~MidiMessageQueue();
    MidiMessageQueue(const MidiMessageQueue&) = delete;
    MidiMessageQueue& operator=(const MidiMessageQueue&) = delete;

    /// Any thread: appends a copy.
    void push(const qelMidiMessage& message);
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
};
