#pragma once
// Several listeners for one module, and notices made off the main thread
// held back for the listeners that may only be called on the main thread.
//
// A module has exactly one listener. K7ObserverChain is that listener when
// more than one party wants to hear: it keeps a lock-free list of observers
// and passes every notice on. A notice of kind 1 (parameter set), 2
// (parameter changed by the module) or 5 (module event) raised on another
// thread than the main thread reaches the observers that accept any thread
// at once; for the others the chain keeps it (the last value of each
// parameter, which parameters changed, which events happened) and delivers
// it from the module's idle() on the main thread, once. Other kinds reach
// every observer at once, on the calling thread.
//
// qvDSPProxy is the observer through which a client attaches to a module:
// it joins the module's chain (installing one when the module has no
// listener), forwards the module's notices to its target and forgets the
// module when the module is released.
//
// Lifetime: the chain is counted. The module holds one reference (it lets
// go of it when it is destroyed or installs another listener) and every
// proxy in the chain holds one, so a proxy that leaves the chain on one
// thread while the module is released on another walks a chain that still
// exists; the last one to let go frees it. Observers added with add() hold
// none and must leave before the module goes.
//
// Threads: notify may run on any thread and never locks, waits or
// allocates. add, remove, idle and the proxy's operations run on the main
// thread; the module may be released on any thread. remove returns only
// once no notice is inside the removed observer, so the caller may destroy
// it right after.

#include "K7Engine/qvDSP.h"

#include <atomic>
#include <cstdint>
#include <thread>

/// The thread that ran the program's static initialisation.
std::thread::id k7MainThreadId();
bool k7IsMainThread();

class K7ObserverChain : public qvObserver
{
public:
    /// The pseudo-parameters the patch uses for a part's mute and solo.
    static constexpr int MuteIndex = 0x6D757465; // 'mute'
    static constexpr int SoloIndex = 0x736F6C6F; // 'solo'
    /// Distinct module events kept between two idle passes; further ones
    /// raised off the main thread are dropped for main-thread observers and
    /// counted.
    static constexpr int EventSlots = 32;

    /// Empty list; one pending slot per parameter of the module plus mute and
    /// solo. The module's reference is the first.
    explicit K7ObserverChain(qvDSP* module);
    /// Frees the nodes and the pending slots; tells no observer.
    ~K7ObserverChain() override;

    /// A proxy's reference (main thread, while the module holds its own).
    void retain();
    /// Lets go of a reference; the last one frees the chain. Any thread.
    void dropReference();
    /// The module let go of the chain: the chain forgets it and drops the
    /// module's reference. Any thread (the module may be released anywhere).
    void detachedFrom(qvDSP* module) override;

    /// Takes the first free node, else pushes a new one at the head.
    void add(qvObserver* observer);
    /// Frees every node holding the observer for reuse, then waits until no
    /// notice is inside it (a notice the calling thread itself is delivering
    /// to it does not count).
    void remove(qvObserver* observer);

    void notify(qvDSP* source, int kind, int index, float value, void* data, int length) override;
    /// Main thread: delivers what was held back, once: kind 1 with the last
    /// value, kind 2 with the current value, kind 5 with the event code.
    void idle() override;
    bool acceptsAnyThread() const override;

    /// Null once the module let go of the chain.
    qvDSP* module() const { return m_module.load(std::memory_order_acquire); }
    /// Nodes in the list (free ones included).
    int nodeCount() const;
    /// Observers in the list.
    int observerCount() const;
    /// Module events dropped because every event slot was taken.
    uint64_t droppedEvents() const { return m_droppedEvents.load(std::memory_order_relaxed); }

private:
    struct Node
    {
        explicit Node(qvObserver* o) : observer(o) {}
        std::atomic<Node*> next{nullptr};
        std::atomic<qvObserver*> observer;
        /// Notices inside this node's observer right now.
        std::atomic<int> busy{0};
    };

    /// The pending slot of a parameter index, or -1.
    int slotOf(int index) const;
    int indexOfSlot(int slot) const;
    bool holdEvent(int code);
    enum Audience { Everyone, AnyThreadObservers, MainThreadObservers };
    /// Calls the node's observer when it is of the audience, unless it was
    /// removed meanwhile.
    void deliver(Node* node, Audience audience, qvDSP* source, int kind, int index, float value,
                 void* data, int length);
    /// Delivers to every observer that does not accept other threads.
    void deliverToMainThreadObservers(int kind, int index, float value);

    std::atomic<Node*> m_head{nullptr};
    std::atomic<qvDSP*> m_module;
    std::atomic<int> m_references{1};
    std::atomic<bool> m_dirty{false};
    int m_pendingCount;
    /// Last value of kind 1 per slot, -1 when none waits.
    std::atomic<float>* m_pendingValues;
    /// Slots with a kind-2 notice waiting, one bit each.
    std::atomic<uint32_t>* m_pendingChanges;
    int m_changeWords;
    /// Event codes waiting; 0 is a free slot.
    std::atomic<int> m_pendingEvents[EventSlots];
    std::atomic<uint64_t> m_droppedEvents{0};
};

class qvDSPProxy : public qvObserver
{
public:
    /// Attaches to module when it is not null.
    explicit qvDSPProxy(qvDSP* module = nullptr, qvObserver* target = nullptr);
    /// Leaves the chain it joined, if any (even one whose module is gone).
    ~qvDSPProxy() override;

    /// Nothing when module is the current one; otherwise leaves the current
    /// module's chain and joins the new module's (null: stays detached).
    void setDSP(qvDSP* module);
    void setTarget(qvObserver* target);
    /// Null once the module was released, or destroyed without release().
    qvDSP* module() const;
    qvObserver* target() const { return m_target.load(std::memory_order_acquire); }

    /// Forwards the module's notices to the target (on the main thread, and
    /// the release from any thread); kind 0 then forgets the module.
    void notify(qvDSP* source, int kind, int index, float value, void* data, int length) override;
    void idle() override;
    bool acceptsAnyThread() const override;

private:
    void attach();
    /// Leaves the chain and drops the proxy's reference to it.
    void detach();

    std::atomic<qvDSP*> m_module{nullptr};
    std::atomic<qvObserver*> m_target{nullptr};
    /// The chain this proxy joined, with a reference held (written on the
    /// main thread only; read in notify on any thread).
    std::atomic<K7ObserverChain*> m_chain{nullptr};
};
