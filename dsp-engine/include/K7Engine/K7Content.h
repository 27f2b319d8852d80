#pragma once
// Loaded content and its lifetime.
//
// A K7ContentItem (a sample, a sample map, a REX loop, a tuning table or a
// file's bytes) counts its uses. Items shared by path belong to the content
// manager, which keeps an item at zero uses for a few idle passes before it
// unloads it; items without an owner are deleted at their last release.
//
// Modules keep the items they hold in a K7ContentList. The control thread
// appends (after loading), the audio thread looks at the front and pops
// items it no longer needs. Popping towards a manager hands the list node
// over to the manager's pending releases without releasing, allocating or
// freeing anything on the calling thread; the manager's idle pass on the
// control thread releases the item and frees the node.

#include <atomic>
#include <cstdint>

class K7ContentOwner;

class K7ContentItem
{
public:
    /// Copies path (null when none is given) and takes data, a block
    /// allocated with new char[] (or null; subclasses that keep their data
    /// otherwise leave it null). Use count 1.
    K7ContentItem(const char* path, char* data, int32_t size, K7ContentOwner* owner);
    /// Frees the path and the data.
    virtual ~K7ContentItem();
    K7ContentItem(const K7ContentItem&) = delete;
    K7ContentItem& operator=(const K7ContentItem&) = delete;

    /// Control thread. Drops one use. At zero or below an item without an
    /// owner deletes itself; an item with an owner stays in the owner's list
    /// and bumps the owner's release counter, and the owner's idle pass ages
    /// and unloads it.
    void release();
    /// Control thread: the manager adds a use for every shared load.
    void addUse() { useCount.fetch_add(1, std::memory_order_relaxed); }
    int32_t uses() const { return useCount.load(std::memory_order_relaxed); }

    /// Replaces the path with a copy of `newPath` (null clears it).
    void setPath(const char* newPath);

    char* path = nullptr;
    char* data = nullptr;
    int32_t size = 0;
    /// Set by every Sample.
    bool isSample = false;
    /// Link in the manager's shared list.
    K7ContentItem* next = nullptr;
    /// The manager, null for an unshared item.
    K7ContentOwner* owner = nullptr;
    std::atomic<int32_t> useCount{1};
    /// Loaded quietly and the manager's listener has not been told yet.
    bool notifyPending = false;
};

/// A queue of content references, one producer (appending) and one consumer
/// (front and popFront) that may be different threads. It always holds one
/// empty node at the write end.
class K7ContentList
{
public:
    struct Node
    {
        K7ContentItem* item = nullptr;
        std::atomic<Node*> next{nullptr};
    };

    K7ContentList();
    /// Control thread: pops and releases every entry, then frees the empty
    /// node.
    ~K7ContentList();
    K7ContentList(const K7ContentList&) = delete;
    K7ContentList& operator=(const K7ContentList&) = delete;

    /// Producer (control thread; allocates one node). A null item is ignored.
    void append(K7ContentItem* item);
    /// Consumer: the oldest item, null when the list is empty.
    K7ContentItem* front() const;
    /// Consumer: removes the oldest entry. With a manager the node goes to
    /// the manager's pending releases (nothing is released or freed here: the
    /// audio thread's form); without one the item is released and the node
    /// freed at once (control thread only). An empty list is left alone.
    void popFront(K7ContentOwner* manager);
    bool isEmpty() const { return front() == nullptr; }

private:
    Node* m_readEnd;                // consumer
    std::atomic<Node*> m_writeEnd;  // written by the producer
};

/// The release side of the content manager: its release counter and its
/// queue of pending releases. The content manager derives from it.
///
/// The queue is an intrusive list of K7ContentList nodes with a sentinel:
/// any thread appends (one atomic exchange, wait-free), the control thread
/// drains it.
class K7ContentOwner
{
public:
    K7ContentOwner();
    /// Releases whatever is still pending (derived managers drain first, in
    /// their own destructor, while they can still take the releases).
    virtual ~K7ContentOwner();
    K7ContentOwner(const K7ContentOwner&) = delete;
    K7ContentOwner& operator=(const K7ContentOwner&) = delete;

    /// Any thread: takes a node that a list has unlinked; its item is
    /// released by the next releasePending.
    void handOver(K7ContentList::Node* node);
    /// Control thread: releases the item of every node handed over so far
    /// (K7ContentItem::release) and frees the nodes. Answers how many.
    int releasePending();
    /// Control thread: whether nodes wait (a node whose hand-over is still in
    /// progress may not show yet).
    bool hasPending() const;

    /// Incremented by K7ContentItem::release whenever an item of this owner
    /// reaches zero uses.
    int releaseCount() const { return m_releaseCount.load(std::memory_order_relaxed); }
    void countRelease() { m_releaseCount.fetch_add(1, std::memory_order_relaxed); }

private:
    K7ContentList::Node* pop();
    void push(K7ContentList::Node* node);

    K7ContentList::Node m_stub;
    K7ContentList::Node* m_head;                 // control thread
    std::atomic<K7ContentList::Node*> m_tail;    // all producers
    std::atomic<int> m_releaseCount{0};
};
