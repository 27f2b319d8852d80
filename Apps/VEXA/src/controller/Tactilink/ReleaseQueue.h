#pragma once
// References a controller has stopped using, on their way to the step that
// lets go of them (the controller's idle stops observing each property no
// binding holds any more). One producer (the thread that re-binds) and one
// consumer (the thread that runs idle); in the program both are the GUI
// thread, but the queue does not rely on it.
//
// A linked list with a dummy node: `first` is the oldest node not freed yet
// (producer only), `head` the last node the consumer has passed (initially
// the dummy), `tail` the newest node (initially the same dummy). The queue
// is empty when head equals tail.
//   push: a new node is linked after tail (its `next` stored with release),
//         then tail is exchanged to it (acq_rel); the producer then frees
//         the nodes from first up to, not including, head (head loaded with
//         acquire: the consumer is done with every node before it).
//   pop:  tail loaded with acquire (pairs with push's exchange, so the
//         linked node and its value are visible); when head differs, the
//         value of head's successor is moved out and head exchanged to
//         that successor (release: the producer may free the old head).
// The consumer never frees a node and the producer never touches a node at
// or after head except to link after tail, so no node is freed while the
// other thread reads it. The node the consumer has passed holds nothing (its
// value was moved out) until the producer's next push frees it.
//
// Destruction frees every node; it must not run while either side is inside
// push or pop.

#include "qelBase/PausePoint.h"

#include <atomic>
#include <utility>

namespace qel::Tactilink {

/// Where push and pop pass, for tests that hold one side there.
enum class ReleaseQueuePoint {
    /// push: the new node is linked, tail not moved yet.
    Linked,
    /// push: tail moved, passed nodes not freed yet.
    Published,
    /// pop: the value is taken, head not advanced yet.
    Taken,
};

template <class T>
class ReleaseQueue
{
public:
    ReleaseQueue() : m_first(new Node), m_head(m_first), m_tail(m_first) {}
    ReleaseQueue(const ReleaseQueue&) = delete;
    ReleaseQueue& operator=(const ReleaseQueue&) = delete;
    ~ReleaseQueue()
    {
        while (m_first) {
            Node* next = m_first->next.load(std::memory_order_relaxed);
            delete m_first;
            m_first = next;
        }
    }

    /// Producer thread.
    void push(T value)
    {
        Node* node = new Node;
        node->value = std::move(value);
        Node* last = m_tail.load(std::memory_order_relaxed); // only this thread moves tail
        last->next.store(node, std::memory_order_release);
        pause.pass(ReleaseQueuePoint::Linked);
        m_tail.exchange(node, std::memory_order_acq_rel);
        pause.pass(ReleaseQueuePoint::Published);
        Node* const head = m_head.load(std::memory_order_acquire);
        while (m_first != head) {
            Node* passed = m_first;
            m_first = passed->next.load(std::memory_order_relaxed);
            delete passed;
        }
    }

    /// Consumer thread: the oldest value into `value`; false when empty.
    bool pop(T& value)
    {
        Node* const head = m_head.load(std::memory_order_relaxed); // only this thread moves head
        if (head == m_tail.load(std::memory_order_acquire))
            return false;
        Node* const next = head->next.load(std::memory_order_acquire);
        value = std::move(next->value);
        next->value = T();
        pause.pass(ReleaseQueuePoint::Taken);
        m_head.exchange(next, std::memory_order_acq_rel);
        return true;
    }

    /// Consumer thread.
    bool isEmpty() const
    {
        return m_head.load(std::memory_order_relaxed) == m_tail.load(std::memory_order_acquire);
    }

    /// Tests only; set while neither side runs.
    PauseSlot<ReleaseQueuePoint> pause;

private:
    struct Node
    {
        T value{};
        std::atomic<Node*> next{nullptr};
    };

    /// Producer only.
    Node* m_first;
    std::atomic<Node*> m_head;
    std::atomic<Node*> m_tail;
};

} // namespace qel::Tactilink
