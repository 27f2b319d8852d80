#include "qelBase/ClosureQueue.h"

#include <utility>

ClosureQueue::ClosureQueue()
{
    Node* dummy = new Node;
    m_first = dummy;
    m_divider.store(dummy, std::memory_order_relaxed);
    m_last.store(dummy, std::memory_order_relaxed);
}

ClosureQueue::~ClosureQueue()
{
    freeAll();
}

void ClosureQueue::freeAll()
{
    Node* node = m_first;
    while (node) {
        Node* next = node->next.load(std::memory_order_relaxed);
        delete node;
        node = next;
    }
    m_first = nullptr;
}

bool ClosureQueue::push(const Closure& closure)
{
    return closure && link(new Node(closure));
}

bool ClosureQueue::push(Closure&& closure)
{
    return closure && link(new Node(std::move(closure)));
}

bool ClosureQueue::link(Node* node)
{
    // Only producers write `last`, and they are serialised.
    Node* tail = m_last.load(std::memory_order_relaxed);
    tail->next.store(node, std::memory_order_release);
    m_last.exchange(node, std::memory_order_acq_rel);

    // Everything before the divider has been consumed, except from the node
    // the consumer is still running on: it stays, and so does every node
    // after it. Acquire on both: the consumer's use of a node happens before
    // the store that lets it go.
    Node* divider = m_divider.load(std::memory_order_acquire);
    Node* running = m_running.load(std::memory_order_acquire);
    while (m_first != divider && m_first != running) {
        Node* consumed = m_first;
        m_first = consumed->next.load(std::memory_order_relaxed);
        delete consumed;
    }
    return true;
}

bool ClosureQueue::post(const Closure& closure)
{
    std::lock_guard<std::mutex> lock(m_producerMutex);
    return push(closure);
}

bool ClosureQueue::post(Closure&& closure)
{
    std::lock_guard<std::mutex> lock(m_producerMutex);
    return push(std::move(closure));
}

void ClosureQueue::runAll()
{
    // Each closure runs in its node. The node must outlive the run: a
    // producer frees every node before the divider, and the divider moves
    // past the node as soon as its closure starts (or, inside a closure that
    // itself calls runAll, past several nodes). So the outermost call marks
    // the node it runs in `running` before it moves the divider onto it, and
    // producers free nothing from the marked node on:
    // - the mark is stored before the divider's exchange (release), so a
    //   producer that reads the new divider (acquire) reads this mark or a
    //   later one, never the one before;
    // - a later mark is a later node, or null once the call is over;
    // - nested calls leave the mark alone: the outer closure's node is the
    //   oldest still running.
    // Clearing the mark with release when the outermost call ends hands
    // every run node back to the producers.
    struct Depth
    {
        explicit Depth(ClosureQueue& queue) : q(queue) { ++q.m_depth; }
        ~Depth()
        {
            if (--q.m_depth == 0)
                q.m_running.store(nullptr, std::memory_order_release);
        }
        ClosureQueue& q;
    } depth(*this);
    const bool outermost = m_depth == 1;
    // Both ends are re-read every step: closures pushed meanwhile run too, and
    // a closure that itself calls runAll leaves the divider where it stopped.
    for (;;) {
        Node* divider = m_divider.load(std::memory_order_relaxed);
        if (divider == m_last.load(std::memory_order_acquire))
            break;
        Node* next = divider->next.load(std::memory_order_acquire);
        if (outermost)
            m_running.store(next, std::memory_order_relaxed); // published by the exchange below
        m_divider.exchange(next, std::memory_order_acq_rel);
        next->closure();
    }
}

void ClosureQueue::clear()
{
    Node* dummy = new Node;
    freeAll();
    m_first = dummy;
    m_running.store(nullptr, std::memory_order_relaxed);
    m_divider.store(dummy, std::memory_order_release);
    m_last.store(dummy, std::memory_order_release);
}

bool ClosureQueue::isEmpty() const
{
    return m_divider.load(std::memory_order_acquire) == m_last.load(std::memory_order_acquire);
}
