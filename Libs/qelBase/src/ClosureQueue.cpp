#include "qelBase/ClosureQueue.h"

ClosureQueue::ClosureQueue()
{
    Node* dummy = new Node(Closure());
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
    if (!closure)
        return false;
    Node* node = new Node(closure);
    // Only producers write `last`, and they are serialised.
    Node* tail = m_last.load(std::memory_order_relaxed);
    tail->next.store(node, std::memory_order_release);
    m_last.exchange(node, std::memory_order_acq_rel);

    // Everything before the divider has been consumed; the consumer never
    // looks back at it.
    Node* divider = m_divider.load(std::memory_order_acquire);
    while (m_first != divider) {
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

void ClosureQueue::runAll()
{
    // Each closure runs as a copy owned by this call, and that copy is
    // destroyed here, on the consumer thread, when the next copy replaces it
    // or the call returns. Why that is right:
    // - The node cannot be trusted for the length of the run. Producers free
    //   every node before the divider; a closure that itself calls runAll
    //   moves the divider past its own node, and the next push, on any
    //   thread, frees that node while the closure is still running.
    //   Running the node's closure in place would then go on in freed memory.
    // - The copy is complete before the node is handed over: it is taken
    //   while the node is still the divider's successor, which no producer
    //   frees, and only then does the exchange publish the new divider.
    // - The copy's destruction needs no hand-back: the original stays in the
    //   node and is destroyed by the producer that frees the node (or by
    //   clear() or the destructor). So what a closure captures is destroyed
    //   once per copy, on two threads, and its last reference drops on
    //   whichever comes last. That is safe because closures capture only
    //   values (a path, the map's pointer) and counted references, whose
    //   destruction is correct on either thread; a capture that must die on
    //   one particular thread does not belong in this queue.
    Closure local;
    // Both ends are re-read every step: closures pushed meanwhile run too, and
    // a closure that itself calls runAll leaves the divider where it stopped.
    for (;;) {
        Node* divider = m_divider.load(std::memory_order_relaxed);
        if (divider == m_last.load(std::memory_order_acquire))
            break;
        Node* next = divider->next.load(std::memory_order_acquire);
        local = next->closure;
        // From here on the producer may free the node we leave.
        m_divider.exchange(next, std::memory_order_acq_rel);
        local();
    }
}

void ClosureQueue::clear()
{
    Node* dummy = new Node(Closure());
    freeAll();
    m_first = dummy;
    m_divider.store(dummy, std::memory_order_release);
    m_last.store(dummy, std::memory_order_release);
}

bool ClosureQueue::isEmpty() const
{
    return m_divider.load(std::memory_order_acquire) == m_last.load(std::memory_order_acquire);
}
