/*
 * Carries reference-counted content items from an appending thread to a reading one and lets the
 * cleanup happen elsewhere. append puts an item in the list, and the reader looks at it with front
 * and drops it with popFront. Given a manager, popFront only passes the node on, and the item is
 * released and the node deleted when that K7ContentOwner runs releasePending; without one both
 * happen at once.
 */
#include "K7Engine/K7Content.h"

#include "K7Base/k7Utils.h"

// ---------------------------------------------------------------------------
// K7ContentItem

K7ContentItem::K7ContentItem(const char* path_, char* data_, int32_t size_, K7ContentOwner* owner_)
    : path(k7CopyText(path_)), data(data_), size(size_), owner(owner_)
{
}

// Both arrays belong to the item: the path is its own copy, the data is the very buffer given to
// the constructor and so must come from new[].
K7ContentItem::~K7ContentItem()
{
    delete[] path;
    delete[] data;
}

void K7ContentItem::setPath(const char* newPath)
{
    // Copied before the old path is freed, so that the item's own path may be passed in.
    char* copy = k7CopyText(newPath);
    delete[] path;
    path = copy;
}

void K7ContentItem::release()
{
    // fetch_sub returns the count before the subtraction, hence the extra - 1.
    const int32_t left = useCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0)
        return;
    if (!owner) {
        delete this;
        return;
    }
    owner->countRelease();
}

// ---------------------------------------------------------------------------
// K7ContentList

K7ContentList::K7ContentList()
{
    // The list always holds one empty node at its end; both ends meeting there means there is
    // nothing to read.
    Node* empty = new Node;
    m_readEnd = empty;
    m_writeEnd.store(empty, std::memory_order_relaxed);
}

K7ContentList::~K7ContentList()
{
    while (front())
        popFront(nullptr);
    delete m_readEnd;
}

void K7ContentList::append(K7ContentItem* item)
{
    if (!item)
        return;
    Node* empty = new Node;
    Node* last = m_writeEnd.load(std::memory_order_relaxed);
    last->item = item;
    last->next.store(empty, std::memory_order_relaxed);
    // Publishes the item and the link together.
    m_writeEnd.store(empty, std::memory_order_release);
}

K7ContentItem* K7ContentList::front() const
{
    if (m_readEnd == m_writeEnd.load(std::memory_order_acquire))
        return nullptr;
    return m_readEnd->item;
}

void K7ContentList::popFront(K7ContentOwner* manager)
{
    Node* node = m_readEnd;
    if (node == m_writeEnd.load(std::memory_order_acquire))
        return;
    // Moves on before the node is given away, because push overwrites its next link.
    m_readEnd = node->next.load(std::memory_order_acquire);
    if (manager) {
        manager->handOver(node);
        return;
    }
    if (node->item)
        node->item->release();
    delete node;
}

// ---------------------------------------------------------------------------
// K7ContentOwner

K7ContentOwner::K7ContentOwner() : m_head(&m_stub)
{
    m_tail.store(&m_stub, std::memory_order_relaxed);
}

K7ContentOwner::~K7ContentOwner()
{
    releasePending();
}

void K7ContentOwner::handOver(K7ContentList::Node* node)
{
    if (node)
        push(node);
}

void K7ContentOwner::push(K7ContentList::Node* node)
{
    node->next.store(nullptr, std::memory_order_relaxed);
    K7ContentList::Node* previous = m_tail.exchange(node, std::memory_order_acq_rel);
    // Until this store the node is invisible to the consumer, which then
    // stops before it and finds it at its next pass.
    previous->next.store(node, std::memory_order_release);
}

// Null means either an empty queue or a push not yet linked in, so a later call may still find
// nodes. Only one thread at a time may call this, as m_head is not atomic in use.
K7ContentList::Node* K7ContentOwner::pop()
{
    K7ContentList::Node* head = m_head;
    K7ContentList::Node* next = head->next.load(std::memory_order_acquire);
    if (head == &m_stub) {
        if (!next)
            return nullptr;
        m_head = next;
        head = next;
        next = next->next.load(std::memory_order_acquire);
    }
    if (next) {
        m_head = next;
        return head;
    }
    if (head != m_tail.load(std::memory_order_acquire))
        return nullptr; // a producer is between its exchange and its link
    // The head is the last node and cannot be taken without a successor, so the stub goes in
    // behind it.
    push(&m_stub);
    next = head->next.load(std::memory_order_acquire);
    if (next) {
        m_head = next;
        return head;
    }
    return nullptr;
}

bool K7ContentOwner::hasPending() const
{
    return m_head->next.load(std::memory_order_acquire) != nullptr
           || (m_head != &m_stub);
}

int K7ContentOwner::releasePending()
{
    int released = 0;
    while (K7ContentList::Node* node = pop()) {
        if (node->item)
            node->item->release();
        delete node;
        ++released;
    }
    return released;
}
