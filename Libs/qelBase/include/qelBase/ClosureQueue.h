#pragma once
// A queue of closures handed from producer threads to one consumer thread.
//
// Producers are serialised by the queue's producer mutex (post() takes it; a
// caller of push() holds it or is the only producer); the consumer (runAll)
// takes no lock, allocates nothing and frees nothing. Nodes are linked
// {closure, next}: `first` is the oldest node not yet freed (producer side
// only), `divider` the node consumed last, which serves as the dummy head,
// and `last` the newest node. A consumed node keeps its closure, and
// whatever the closure holds, until a later push frees it, or until clear()
// or the destructor: so what a closure captured is always released on a
// producer's thread, never on the consumer's.
//
// The consumer runs each closure where the node stores it (runAll says how
// the node is kept alive meanwhile). A closure holds its callable inline
// (InlineClosure.h), ClosureCapacity bytes at most, checked when it is
// built: neither posting to the audio thread nor running there puts a
// closure on the heap of the consumer.

#include "qelBase/InlineClosure.h"

#include <atomic>
#include <cstddef>
#include <mutex>

class ClosureQueue
{
public:
    /// Room for the captures of one closure: eight pointers or counted
    /// references, or a member-function pointer, an object and a string.
    static constexpr std::size_t ClosureCapacity = 64;
    using Closure = qel::InlineClosure<ClosureCapacity>;

    ClosureQueue();
    /// Frees every node; queued closures are destroyed without running.
    ~ClosureQueue();
    ClosureQueue(const ClosureQueue&) = delete;
    ClosureQueue& operator=(const ClosureQueue&) = delete;

    /// Producer side; the caller holds producerMutex() or is the only
    /// producer. Frees the nodes consumed since the previous push. An empty
    /// closure is refused (false, nothing queued), so runAll never meets one.
    bool push(const Closure& closure);
    bool push(Closure&& closure);
    /// push() under the producer mutex: safe from any number of threads.
    bool post(const Closure& closure);
    bool post(Closure&& closure);

    /// Consumer side, one consumer thread per queue: runs the pending closures
    /// in push order. Closures pushed meanwhile, also by a running closure, run
    /// in the same call. An exception from a closure propagates; the closures
    /// after it stay queued.
    void runAll();

    /// Destroys every queued closure without running it and leaves the queue
    /// as constructed. No producer or consumer may be active.
    void clear();

    /// Consumer's view: nothing pending.
    bool isEmpty() const;

    /// Non-recursive. A std::mutex rather than a QMutex: the thread sanitizer
    /// sees its hand-over, which it cannot see inside the Qt library.
    std::mutex& producerMutex() { return m_producerMutex; }

private:
    struct Node
    {
        Node() = default;
        explicit Node(Closure c) : closure(std::move(c)) {}
        Closure closure;
        std::atomic<Node*> next{nullptr};
    };

    bool link(Node* node);
    void freeAll();

    Node* m_first;                // producers only
    std::atomic<Node*> m_divider; // written by the consumer
    std::atomic<Node*> m_last;    // written by producers
    /// The node the consumer's outermost runAll is running, or null: the
    /// producers free nothing from there on (see runAll).
    std::atomic<Node*> m_running{nullptr};
    int m_depth = 0; // consumer only: nested runAll calls
    std::mutex m_producerMutex;
};
