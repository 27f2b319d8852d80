#pragma once
// Hands immutable lists from the control thread to the audio thread without
// locks, and frees each list only once the audio thread has provably left it.
// One protocol for every list the audio thread walks: a patch's parts, and
// in the same way assignment tables, mixer channels or clip lists.
//
// The protocol, with one control thread and one audio thread:
// - publish (control): every edit builds a complete new list and publishes
//   it as pending with an atomic exchange; a published list never changes.
//   Lists are numbered in publishing order (their sequence). A pending list
//   the audio thread never took is freed at once: the audio thread never saw
//   it and now never will.
// - adopt (audio): at the start of its entry points the audio thread takes
//   the pending list, lets the owner tell the list's users about it
//   (onAdopt; parts learn their new entries there), and only then records
//   the list's sequence as adopted. From that store on it never reads an
//   older list again.
// - walk (audio): while the audio thread walks its list, adoption is
//   refused, so a call that re-enters the owner during the walk (a part
//   that runs its nested parts, a module sending MIDI) never swaps the list
//   under the walk.
// - retire (control): an object that an edit removes from the lists (lists
//   hold their elements by pointer) waits with the sequence of the first
//   list without it.
// - reclaim (control): frees every list older than the adopted one (never
//   the newest) and every retired object whose sequence was adopted.
//
// Memory orders:
// - pending: publish exchanges with acq_rel (the release half makes the
//   built list visible to the audio thread's acquire exchange; the acquire
//   half orders the free of a skipped list after it left the slot); the
//   audio thread checks it with a relaxed load first, so a block without an
//   edit pays no read-modify-write.
// - adopted sequence: stored with release by the audio thread after its
//   last read of the older lists and of the users' old entries; reclaim
//   loads it with acquire, so those reads happen before the frees.
// - current: stored with release at adoption; current() loads with acquire.
//   The list it answers is safe to read on the audio thread and on the
//   control thread, which alone frees lists and so cannot free it while it
//   reads it.
// - readers on any other thread (a parameter set from a MIDI thread that
//   must look at the list) hold a Reader: it counts itself in, then loads
//   current; reclaim loads the adopted sequence, then the count, and frees
//   nothing while the count is not 0. The four are sequentially consistent,
//   with the audio thread's stores of current and of the adopted sequence:
//   a reader that counted itself in after reclaim saw no reader loads a
//   current at least as new as the adopted sequence reclaim works with, so
//   neither its list nor an object retired before it is freed. The
//   reader's count-out (release) pairs with reclaim's load of the count, so
//   its reads happen before a later free.
//
// Threads: publish, retire, reclaim, latest, the counts and the destructor
// belong to the control thread; adopt, walk and audioList to the audio
// thread; Reader to any thread. Nothing on the audio thread allocates,
// frees, locks or waits.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

template <class List, class Retired>
class K7ListHandover
{
    struct Node;

public:
    /// Pins the audio thread's list for a walk: no adoption until the last
    /// Walk ends. Audio thread; nests.
    class Walk
    {
    public:
        explicit Walk(K7ListHandover& handover) : m_handover(handover) { ++m_handover.m_walkDepth; }
        ~Walk() { --m_handover.m_walkDepth; }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

        /// Null before the first adoption.
        const List* list() const { return m_handover.audioList(); }

    private:
        K7ListHandover& m_handover;
    };

    /// Pins the list the audio thread took last for a read on any thread:
    /// while a Reader lives, reclaim frees nothing. Costs two atomic steps
    /// and never waits.
    class Reader
    {
    public:
        explicit Reader(const K7ListHandover& handover) : m_handover(handover)
        {
            m_handover.m_readers.fetch_add(1, std::memory_order_seq_cst);
            m_node = m_handover.m_current.load(std::memory_order_seq_cst);
        }
        ~Reader() { m_handover.m_readers.fetch_sub(1, std::memory_order_release); }
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;

        /// Null before the first adoption.
        const List* list() const { return m_node ? m_node->list.get() : nullptr; }

    private:
        const K7ListHandover& m_handover;
        const Node* m_node = nullptr;
    };

    K7ListHandover() = default;
    ~K7ListHandover() { clear(); }
    K7ListHandover(const K7ListHandover&) = delete;
    K7ListHandover& operator=(const K7ListHandover&) = delete;

    // -- Control thread ---------------------------------------------------------

    /// Publishes `list` as the newest, with `retired` (may be null) waiting
    /// until the audio thread has taken this list or a later one. Frees the
    /// pending list it replaces when the audio thread never took it, then
    /// reclaims. Answers the published list.
    List* publish(std::unique_ptr<List> list, Retired* retired = nullptr)
    {
        auto owned = std::make_unique<Node>();
        owned->list = std::move(list);
        owned->sequence = m_nextSequence++;
        Node* node = owned.get();
        m_nodes.push_back(std::move(owned));
        if (retired)
            m_graveyard.push_back({std::unique_ptr<Retired>(retired), node->sequence});
        m_latest = node;
        // The pending slot is where the two threads meet, and whoever
        // exchanges a list out of it owns it: adopt takes it into use, this
        // thread frees it. adopt never reads a list before its own exchange
        // returned it, so a list returned here was never seen by the audio
        // thread and never will be; one the audio thread took can no longer
        // come out of the slot here. No compare is needed: each side only
        // swaps, and exactly one of them gets each list.
        if (Node* skipped = m_pending.exchange(node, std::memory_order_acq_rel))
            erase(skipped);
        reclaim();
        return node->list.get();
    }

    /// Frees what the audio thread has provably left, unless a Reader is
    /// reading (then the next reclaim does it).
    void reclaim()
    {
        const uint64_t adopted = m_adoptedSequence.load(std::memory_order_seq_cst);
        if (m_readers.load(std::memory_order_seq_cst) != 0)
            return;
        m_nodes.erase(std::remove_if(m_nodes.begin(), m_nodes.end(),
                                     [&](const std::unique_ptr<Node>& node) {
                                         return node.get() != m_latest && node->sequence < adopted;
                                     }),
                      m_nodes.end());
        m_graveyard.erase(std::remove_if(m_graveyard.begin(), m_graveyard.end(),
                                         [&](const Grave& grave) { return grave.sequence <= adopted; }),
                          m_graveyard.end());
    }

    /// Frees every list and every retired object, lists first (the newest
    /// list may own elements). No audio may run.
    void clear()
    {
        m_pending.store(nullptr, std::memory_order_relaxed);
        m_current.store(nullptr, std::memory_order_relaxed);
        m_audio = nullptr;
        m_latest = nullptr;
        m_nodes.clear();
        m_graveyard.clear();
    }

    /// The newest list; null before the first publish.
    List* latest() const { return m_latest ? m_latest->list.get() : nullptr; }
    /// Whether the audio thread has taken the newest list.
    bool adopted() const { return m_pending.load(std::memory_order_acquire) == nullptr; }
    /// Lists not freed yet, the newest included.
    int listsAlive() const { return int(m_nodes.size()); }
    /// Retired objects still waiting.
    int retiredWaiting() const { return int(m_graveyard.size()); }

    // -- Audio thread -----------------------------------------------------------

    /// Takes the pending list, if there is one and no walk is in progress:
    /// calls onAdopt(list) and then records the list as adopted.
    template <class OnAdopt>
    void adopt(OnAdopt&& onAdopt)
    {
        // The relaxed load is a hint that spares a block without an edit the
        // read-modify-write; the exchange decides who owns the list (see
        // publish).
        if (m_walkDepth > 0 || !m_pending.load(std::memory_order_relaxed))
            return;
        Node* node = m_pending.exchange(nullptr, std::memory_order_acquire);
        if (!node)
            return;
        m_audio = node;
        m_current.store(node, std::memory_order_seq_cst);
        onAdopt(*node->list);
        // Only now: until the users have heard of the new list they may
        // still point into the previous one, which reclaim frees once this
        // sequence is stored (it frees lists below the adopted sequence).
        m_adoptedSequence.store(node->sequence, std::memory_order_seq_cst);
    }

    /// The list the audio thread walks; null before the first adoption.
    const List* audioList() const { return m_audio ? m_audio->list.get() : nullptr; }

    // -- Audio or control thread --------------------------------------------------

    /// The list the audio thread took last (see the notes above).
    const List* current() const
    {
        const Node* node = m_current.load(std::memory_order_acquire);
        return node ? node->list.get() : nullptr;
    }

private:
    struct Node
    {
        std::unique_ptr<List> list;
        uint64_t sequence = 0;
    };
    struct Grave
    {
        std::unique_ptr<Retired> object;
        uint64_t sequence;
    };

    void erase(Node* node)
    {
        m_nodes.erase(std::remove_if(m_nodes.begin(), m_nodes.end(),
                                     [&](const std::unique_ptr<Node>& n) { return n.get() == node; }),
                      m_nodes.end());
    }

    // Control thread.
    Node* m_latest = nullptr;
    uint64_t m_nextSequence = 1;
    std::vector<std::unique_ptr<Node>> m_nodes;
    std::vector<Grave> m_graveyard;

    // Shared.
    std::atomic<Node*> m_pending{nullptr};
    std::atomic<Node*> m_current{nullptr};
    std::atomic<uint64_t> m_adoptedSequence{0};
    mutable std::atomic<int> m_readers{0};

    // Audio thread.
    Node* m_audio = nullptr;
    int m_walkDepth = 0;
};
