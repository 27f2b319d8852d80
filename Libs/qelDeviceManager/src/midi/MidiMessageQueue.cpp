#include "MidiMessageQueue.h"

#include "qelDeviceManager/midi/MidiPausePoint.h"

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

void MidiMessageQueue::push(const qelMidiMessage& message)
{
    Node* node = new Node;
    node->message = message;
    std::lock_guard<std::mutex> lock(m_producers);
    m_last.load(std::memory_order_relaxed)->next.store(node, std::memory_order_release);
    m_last.exchange(node, std::memory_order_acq_rel);
    // Free what the consumer has finished with.
    Node* const divider = m_divider.load(std::memory_order_acquire);
    while (m_first != divider) {
        Node* next = m_first->next.load(std::memory_order_relaxed);
        delete m_first;
        m_first = next;
    }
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
    return true;
}
