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
    Node* node = m_head.exchange(nullptr, std::memory_order_acq_rel);
    while (node) {
        Node* next = node->next.load(std::memory_order_relaxed);
        // A module destroyed without release() told nobody: its proxies
        // must not leave this chain later. (Other observers may be gone
        // already and are not touched.)
        if (node->proxy && node->observer.load(std::memory_order_acquire))
            static_cast<qvDSPProxy*>(node->observer.load(std::memory_order_relaxed))->chainDestroyed(this);
        delete node;
        node = next;
    }
    delete[] m_pendingValues;
    delete[] m_pendingChanges;
}

void K7ObserverChain::add(qvObserver* observer)
{
    add(observer, false);
}

void K7ObserverChain::add(qvObserver* observer, bool proxy)
{
    if (!observer)
        return;
    for (Node* node = m_head.load(std::memory_order_seq_cst); node;
         node = node->next.load(std::memory_order_seq_cst)) {
        qvObserver* expected = nullptr;
        if (node->observer.compare_exchange_strong(expected, observer, std::memory_order_seq_cst)) {
            node->proxy = proxy;
            return;
        }
    }
    Node* node = new Node(observer);
    node->proxy = proxy;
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
        // A notice that loaded the observer before the slot was cleared has
        // raised busy first; one that raises it now finds the slot empty.
        // Each wait lasts at most the one notice already inside.
        const int own = ownCalls(node);
        while (node->busy.load(std::memory_order_seq_cst) > own)
            std::this_thread::yield();
        k7PausePoint(K7PausePoint::ObserverRemoved, this);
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
    if (offMain && source == m_module) {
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
        deliver(node, MainThreadObservers, m_module, kind, index, value, nullptr, 0);
}

void K7ObserverChain::idle()
{
    if (!m_head.load(std::memory_order_acquire))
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
            deliverToMainThreadObservers(ParameterChanged, index, m_module->getParameter(index));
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
        m_chain.store(chain, std::memory_order_release);
        chain->add(this, true);
    }
}

void qvDSPProxy::detach()
{
    if (K7ObserverChain* chain = m_chain.exchange(nullptr, std::memory_order_acq_rel))
        chain->remove(this);
}

void qvDSPProxy::chainDestroyed(K7ObserverChain* chain)
{
    K7ObserverChain* expected = chain;
    if (m_chain.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
        m_module.store(nullptr, std::memory_order_release);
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
        // The chain goes with the module; there is nothing left to leave.
        m_chain.store(nullptr, std::memory_order_release);
        m_module.store(nullptr, std::memory_order_release);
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
