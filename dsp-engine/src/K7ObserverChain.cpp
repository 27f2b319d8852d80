#include "K7Engine/K7ObserverChain.h"

#include "K7Engine/K7PausePoint.h"

#include <algorithm>
#include <thread>

namespace {

// Written before main runs, while no other thread exists.
const std::thread::id g_mainThread = std::this_thread::get_id();

// The nodes whose observer the calling thread is inside, innermost last, so
// that an observer removing itself (or another chain member it is being
// called through) from inside a notice does not wait for itself.
constexpr int kMaxNesting = 16;
thread_local const void* t_delivering[kMaxNesting];
thread_local int t_depth = 0;

int ownCalls(const void* node)
{
    int n = 0;
    for (int i = 0; i < std::min(t_depth, kMaxNesting); ++i)
        n += t_delivering[i] == node ? 1 : 0;
    return n;
}

} // namespace

std::thread::id k7MainThreadId()
{
    return g_mainThread;
}

bool k7IsMainThread()
{
    return std::this_thread::get_id() == g_mainThread;
}

// ---------------------------------------------------------------------------
// K7ObserverChain

K7ObserverChain::K7ObserverChain(qvDSP* module) : m_module(module)
{
    const int parameters = module ? std::max(0, module->getParameterCount(true)) : 0;
    m_pendingCount = parameters + 2;
    m_pendingValues = new std::atomic<float>[m_pendingCount];
    for (int i = 0; i < m_pendingCount; ++i)
        m_pendingValues[i].store(-1.0f, std::memory_order_relaxed);
    m_changeWords = (m_pendingCount + 31) / 32;
    m_pendingChanges = new std::atomic<uint32_t>[m_changeWords];
    for (int i = 0; i < m_changeWords; ++i)
        m_pendingChanges[i].store(0, std::memory_order_relaxed);
    for (auto& event : m_pendingEvents)
        event.store(0, std::memory_order_relaxed);
}

K7ObserverChain::~K7ObserverChain()
{
    // The observers may be gone already: none is touched.
    Node* node = m_head.exchange(nullptr, std::memory_order_acq_rel);
    while (node) {
        Node* next = node->next.load(std::memory_order_relaxed);
        delete node;
        node = next;
    }
    delete[] m_pendingValues;
    delete[] m_pendingChanges;
}

void K7ObserverChain::retain()
{
    // Relaxed: the caller holds a reference already (the module's, on the
    // thread that attaches), so the count cannot reach 0 meanwhile.
    m_references.fetch_add(1, std::memory_order_relaxed);
}

void K7ObserverChain::dropReference()
{
    // acq_rel: every use of the chain before another thread's drop happens
    // before the delete of the thread that drops the last reference.
    if (m_references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void K7ObserverChain::detachedFrom(qvDSP*)
{
    m_module.store(nullptr, std::memory_order_release);
    dropReference();
}

void K7ObserverChain::add(qvObserver* observer)
{
    if (!observer)
        return;
    for (Node* node = m_head.load(std::memory_order_seq_cst); node;
         node = node->next.load(std::memory_order_seq_cst)) {
        qvObserver* expected = nullptr;
        if (node->observer.compare_exchange_strong(expected, observer, std::memory_order_seq_cst))
            return;
    }
    Node* node = new Node(observer);
    Node* head = m_head.load(std::memory_order_relaxed);
    do {
        node->next.store(head, std::memory_order_relaxed);
    } while (!m_head.compare_exchange_weak(head, node, std::memory_order_seq_cst,
                                           std::memory_order_relaxed));
}

void K7ObserverChain::remove(qvObserver* observer)
{
    if (!observer)
        return;
    for (Node* node = m_head.load(std::memory_order_seq_cst); node;
         node = node->next.load(std::memory_order_seq_cst)) {
        qvObserver* expected = observer;
        if (!node->observer.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst))
            continue;
        // The hand-over with deliver() is four sequentially consistent
        // steps:
        //   deliver: (1) raise busy        (2) load the observer
        //   remove:  (3) clear the slot    (4) load busy
        // All four lie in one total order. If (2) comes after (3), the
        // notice finds the slot empty and never enters the observer.
        // Otherwise (1), before (2), comes before (3) and so before (4):
        // remove sees busy raised and waits until the notice has lowered it
        // (release), after which everything the notice did in the observer
        // happens before the caller destroys it. With a weaker order on any
        // step, (2) could still load the observer while (4) reads busy from
        // before (1). Each wait lasts at most the notices already inside.
        const int own = ownCalls(node);
        while (node->busy.load(std::memory_order_seq_cst) > own)
            std::this_thread::yield();
        K7Pause::pass(K7PausePoint::ObserverRemoved, this);
    }
}

int K7ObserverChain::nodeCount() const
{
    int n = 0;
    for (Node* node = m_head.load(std::memory_order_acquire); node;
         node = node->next.load(std::memory_order_acquire))
        ++n;
    return n;
}

int K7ObserverChain::observerCount() const
{
    int n = 0;
    for (Node* node = m_head.load(std::memory_order_acquire); node;
         node = node->next.load(std::memory_order_acquire))
        n += node->observer.load(std::memory_order_acquire) ? 1 : 0;
    return n;
}

bool K7ObserverChain::acceptsAnyThread() const
{
    return false;
}

int K7ObserverChain::slotOf(int index) const
{
    int slot;
    if (index < MuteIndex)
        slot = index;
    else if (index == MuteIndex)
        slot = m_pendingCount - 2;
    else
        slot = m_pendingCount - 1;
    return slot >= 0 && slot < m_pendingCount ? slot : -1;
}

int K7ObserverChain::indexOfSlot(int slot) const
{
    if (slot == m_pendingCount - 2)
        return MuteIndex;
    if (slot == m_pendingCount - 1)
        return SoloIndex;
    return slot;
}

bool K7ObserverChain::holdEvent(int code)
{
    if (code == 0)
        return false;
    for (auto& event : m_pendingEvents) {
        if (event.load(std::memory_order_relaxed) == code)
            return true;
    }
    for (auto& event : m_pendingEvents) {
        int expected = 0;
        if (event.compare_exchange_strong(expected, code, std::memory_order_relaxed)
            || expected == code)
            return true;
    }
    m_droppedEvents.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void K7ObserverChain::deliver(Node* node, Audience audience, qvDSP* source, int kind, int index,
                              float value, void* data, int length)
{
    // Steps (1) and (2) of the hand-over with remove(), which says why they
    // are sequentially consistent.
    node->busy.fetch_add(1, std::memory_order_seq_cst);
    qvObserver* observer = node->observer.load(std::memory_order_seq_cst);
    if (observer && audience != Everyone
        && observer->acceptsAnyThread() != (audience == AnyThreadObservers))
        observer = nullptr;
    if (observer) {
        const int depth = t_depth++;
        if (depth < kMaxNesting)
            t_delivering[depth] = node;
        observer->notify(source, kind, index, value, data, length);
        --t_depth;
    }
    node->busy.fetch_sub(1, std::memory_order_release);
}

void K7ObserverChain::notify(qvDSP* source, int kind, int index, float value, void* data,
                             int length)
{
    Node* head = m_head.load(std::memory_order_seq_cst);
    if (!head)
        return;
    // Parameter notices and module events made off the main thread never
    // reach an observer that only takes the main thread there: they are kept
    // for idle() (the state-tree side of those observers writes properties
    // and allocates). What cannot be kept (an index outside the module, an
    // event beyond the free slots) is dropped for those observers.
    const bool offMain = (kind == ParameterSet || kind == ParameterChanged || kind == ModuleEvent)
                         && !k7IsMainThread();
    if (offMain && source == module()) {
        bool held = false;
        if (kind == ModuleEvent) {
            held = holdEvent(index);
        } else if (const int slot = slotOf(index); slot >= 0) {
            if (kind == ParameterSet) {
                // -1 marks an empty slot; parameter values are 0..1.
                if (value >= 0.0f) {
                    m_pendingValues[slot].store(value, std::memory_order_relaxed);
                    held = true;
                }
            } else {
                m_pendingChanges[slot / 32].fetch_or(1u << (slot % 32), std::memory_order_relaxed);
                held = true;
            }
        }
        if (held)
            m_dirty.store(true, std::memory_order_release);
    }
    const Audience audience = offMain ? AnyThreadObservers : Everyone;
    for (Node* node = head; node; node = node->next.load(std::memory_order_seq_cst))
        deliver(node, audience, source, kind, index, value, data, length);
}

void K7ObserverChain::deliverToMainThreadObservers(int kind, int index, float value)
{
    for (Node* node = m_head.load(std::memory_order_seq_cst); node;
         node = node->next.load(std::memory_order_seq_cst))
        deliver(node, MainThreadObservers, module(), kind, index, value, nullptr, 0);
}

void K7ObserverChain::idle()
{
    qvDSP* source = module();
    if (!source || !m_head.load(std::memory_order_acquire))
        return;
    if (!m_dirty.exchange(false, std::memory_order_acq_rel))
        return;
    for (int slot = 0; slot < m_pendingCount; ++slot) {
        const float value = m_pendingValues[slot].exchange(-1.0f, std::memory_order_acquire);
        if (value >= 0.0f)
            deliverToMainThreadObservers(ParameterSet, indexOfSlot(slot), value);
    }
    for (int word = 0; word < m_changeWords; ++word) {
        uint32_t bits = m_pendingChanges[word].exchange(0, std::memory_order_acquire);
        while (bits) {
            const int bit = __builtin_ctz(bits);
            bits &= bits - 1;
            const int index = indexOfSlot(word * 32 + bit);
            // The module's value now: kind 2 asks the host to read it again.
            deliverToMainThreadObservers(ParameterChanged, index, source->getParameter(index));
        }
    }
    for (auto& event : m_pendingEvents) {
        if (const int code = event.exchange(0, std::memory_order_acquire))
            deliverToMainThreadObservers(ModuleEvent, code, 0.0f);
    }
}

// ---------------------------------------------------------------------------
// qvDSPProxy

qvDSPProxy::qvDSPProxy(qvDSP* module, qvObserver* target) : m_target(target)
{
    if (module) {
        m_module.store(module, std::memory_order_release);
        attach();
    }
}

qvDSPProxy::~qvDSPProxy()
{
    detach();
}

qvDSP* qvDSPProxy::module() const
{
    // A module destroyed without release() told nobody but its chain. The
    // chain, if any, is alive: the proxy holds a reference, and a notice
    // that reads it here runs inside remove()'s wait before it is dropped.
    const K7ObserverChain* chain = m_chain.load(std::memory_order_acquire);
    if (chain && !chain->module())
        return nullptr;
    return m_module.load(std::memory_order_acquire);
}

void qvDSPProxy::attach()
{
    qvDSP* module = this->module();
    if (!module)
        return;
    qvObserver* listener = module->listener();
    auto* chain = dynamic_cast<K7ObserverChain*>(listener);
    if (!listener) {
        chain = new K7ObserverChain(module);
        module->setListener(chain);
    }
    // A module whose listener is something else than a chain cannot be
    // shared: the proxy keeps the module but hears nothing from it.
    if (chain) {
        chain->retain();
        m_chain.store(chain, std::memory_order_release);
        chain->add(this);
    }
}

void qvDSPProxy::detach()
{
    // Even when the module is gone: the chain lives on for this reference.
    if (K7ObserverChain* chain = m_chain.exchange(nullptr, std::memory_order_acq_rel)) {
        chain->remove(this);
        chain->dropReference();
    }
}

void qvDSPProxy::setDSP(qvDSP* module)
{
    if (module == this->module())
        return;
    detach();
    m_module.store(module, std::memory_order_release);
    attach();
}

void qvDSPProxy::setTarget(qvObserver* target)
{
    m_target.store(target, std::memory_order_release);
}

void qvDSPProxy::notify(qvDSP* source, int kind, int index, float value, void* data, int length)
{
    if (!source || source != module())
        return;
    // The target takes only the main thread (the chain holds back kinds 1,
    // 2 and 5 for it); other notices made elsewhere are not passed on, so
    // that the target is never entered while its owner is being destroyed.
    qvObserver* target = this->target();
    if (target && (kind == Released || k7IsMainThread()))
        target->notify(source, kind, index, value, data, length);
    if (kind == Released) {
        // The proxy keeps its place and its reference in the chain until it
        // leaves on the main thread; the module it forgets now. (A notice of
        // the module the proxy leaves cannot come after it joined another:
        // leaving waits for the notices inside it.)
        qvDSP* expected = source;
        m_module.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
    }
}

void qvDSPProxy::idle()
{
    if (qvObserver* target = this->target())
        target->idle();
}

bool qvDSPProxy::acceptsAnyThread() const
{
    return false;
}
