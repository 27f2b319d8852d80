#include "MidiMessageQueue.h"

#include "qelDeviceManager/midi/MidiPausePoint.h"

#include <memory>
#include <utility>

QEL_PAUSE_HOOK_DEFINE(MidiPausePoint);

MidiMessageQueue::MidiMessageQueue() : m_first(new Node), m_divider(m_first), m_last(m_first) {}

MidiMessageQueue::~MidiMessageQueue()
{
    while (m_first) {
        Node* next = m_first->next.load(std::memory_order_relaxed);
        delete m_first;
        m_first = next;
    }
}

MidiMessageQueue::Pushed MidiMessageQueue::push(const qelMidiMessage& message)
{
    const uint64_t bytes = message.bytes.size();
    // Made before the lock, so that other producers need not wait for it;
    // one that is dropped goes after the lock is let go.
    std::unique_ptr<Node> node(new Node);
    node->message = message;
    std::lock_guard<std::mutex> lock(m_producers);
    const uint64_t waiting = m_queued - m_taken.load(std::memory_order_relaxed);
    const uint64_t waitingBytes = m_queuedBytes - m_takenBytes.load(std::memory_order_relaxed);
    // A message longer than the bound still goes when nothing waits.
    if (waiting == 0)
        m_flooding = false;
    else if (waiting >= kMaxMessages || waitingBytes + bytes > kMaxBytes)
        return std::exchange(m_flooding, true) ? Pushed::Dropped : Pushed::FirstDropped;
    ++m_queued;
    m_queuedBytes += bytes;
    Node* const linked = node.release();
    m_last.load(std::memory_order_relaxed)->next.store(linked, std::memory_order_release);
    m_last.exchange(linked, std::memory_order_acq_rel);
    // Free what the consumer has finished with.
    Node* const divider = m_divider.load(std::memory_order_acquire);
    while (m_first != divider) {
        Node* next = m_first->next.load(std::memory_order_relaxed);
        delete m_first;
        m_first = next;
    }
    return Pushed::Queued;
}

bool MidiMessageQueue::pop(qelMidiMessage* message, const void* owner)
{
    Node* const divider = m_divider.load(std::memory_order_relaxed);
    if (divider == m_last.load(std::memory_order_acquire))
        return false;
    Node* const next = divider->next.load(std::memory_order_acquire);
    MidiPause::pass(MidiPausePoint::MessageFound, owner);
    *message = next->message;
    m_divider.exchange(next, std::memory_order_acq_rel);
    m_takenBytes.fetch_add(message->bytes.size(), std::memory_order_relaxed);
    m_taken.fetch_add(1, std::memory_order_relaxed);
    return true;
}
