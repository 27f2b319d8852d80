#pragma once
// A queue of closures handed from producer threads to one consumer thread.
//
// Producers are serialised by the queue's producer mutex (post() takes it; a
// caller of push() holds it or is the only producer); the consumer (runAll)
// takes no lock and frees no node. Nodes are linked {closure, next}: `first`
// is the oldest node not yet freed (producer side only), `divider` the node
// consumed last, which serves as the dummy head, and `last` the newest node.
// A consumed node keeps its closure, and whatever the closure holds, until the
// next push frees it, or until clear() or the destructor. The consumer runs a
// copy of each closure, and that copy is destroyed on the consumer's thread
// (runAll says why that is right).
//
// Any copyable nullary callable with an empty state serves as the closure;
// std::function keeps this widely included header free of Boost.

#include <atomic>
#include <functional>
#include <mutex>

class ClosureQueue
{
public:
    using Closure = std::function<void()>;

    ClosureQueue();
    /// Frees every node; queued closures are destroyed without running.
    ~ClosureQueue();
    ClosureQueue(const ClosureQueue&) = delete;
    ClosureQueue& operator=(const ClosureQueue&) = delete;

    /// Producer side; the caller holds producerMutex() or is the only
    /// producer. Frees the nodes consumed since the previous push. An empty
    /// closure is refused (false, nothing queued), so runAll never meets one.
    bool push(const Closure& closure);
    /// push() under the producer mutex: safe from any number of threads.
    bool post(const Closure& closure);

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
        explicit Node(const Closure& c) : closure(c) {}
        Closure closure;
        std::atomic<Node*> next{nullptr};
    };

    void freeAll();

    Node* m_first;                // producers only
    std::atomic<Node*> m_divider; // written by the consumer
    std::atomic<Node*> m_last;    // written by producers
    std::mutex m_producerMutex;
};
