#include "MidiMessageQueue.h"

#include "qelDeviceManager/midi/MidiPausePoint.h"

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

QEL_PAUSE_HOOK_DEFINE(MidiPausePoint);

namespace {

constexpr unsigned char kSustain = 64;
constexpr unsigned char kSostenuto = 66;
/// A pedal value from this one up holds the pedal down.
constexpr unsigned char kPedalDown = 64;
constexpr unsigned char kAllSoundOff = 120;
constexpr unsigned char kResetAllControllers = 121;
/// All notes off; 124 to 127 (omni off and on, mono, poly) imply it.
constexpr unsigned char kAllNotesOff = 123;
constexpr unsigned char kLastModeMessage = 127;

/// What one channel message does to what sounds.
struct Effect
{
    enum Kind { Nothing, StartsNote, EndsNote, StartsPedal, EndsPedal, EndsNotes, EndsPedals } kind = Nothing;
    int channel = 0;
    /// The note, or the pedal's index.
    int which = 0;
};

Effect effectOf(const qelMidiMessage& message)
{
    // Only a channel message, as the builders make it (a note-off may come
    // without its velocity); anything longer is some other message.
    const std::size_t size = message.bytes.size();
    if (size < 2 || size > 3)
        return {};
    const int channel = message.channel();
    // Data bytes are read as their 7 bits: a stray top bit must not name a
    // note past the 128 there are.
    if (message.isNoteOff())
        return {Effect::EndsNote, channel, message.noteOffNumber() & 0x7F};
    if (size != 3)
        return {};
    if (message.isNoteOn())
        return {(message.noteVelocity() & 0x7F) > 0 ? Effect::StartsNote : Effect::EndsNote, channel,
                message.noteNumber() & 0x7F};
    if (!message.isController())
        return {};
    // Both pedals alike (isSustain() knows only one, and reads all 8 bits).
    const int controller = message.controllerNumber() & 0x7F;
    const int value = message.controllerValue() & 0x7F;
    if (controller == kSustain || controller == kSostenuto)
        return {value >= kPedalDown ? Effect::StartsPedal : Effect::EndsPedal, channel, controller == kSustain ? 0 : 1};
    if (controller == kAllSoundOff || (controller >= kAllNotesOff && controller <= kLastModeMessage))
        return {Effect::EndsNotes, channel, 0};
    if (controller == kResetAllControllers)
        return {Effect::EndsPedals, channel, 0};
    return {};
}

} // namespace

bool SoundingMidi::ends(const qelMidiMessage& message) const
{
    const Effect e = effectOf(message);
    switch (e.kind) {
    case Effect::EndsNote: return m_notes[e.channel].test(e.which);
    case Effect::EndsPedal: return m_pedals[e.channel].test(e.which);
    case Effect::EndsNotes: return m_notes[e.channel].any();
    case Effect::EndsPedals: return m_pedals[e.channel].any();
    default: return false;
    }
}

void SoundingMidi::take(const qelMidiMessage& message)
{
    const Effect e = effectOf(message);
    switch (e.kind) {
    case Effect::StartsNote: m_notes[e.channel].set(e.which); break;
    case Effect::EndsNote: m_notes[e.channel].reset(e.which); break;
    case Effect::StartsPedal: m_pedals[e.channel].set(e.which); break;
    case Effect::EndsPedal: m_pedals[e.channel].reset(e.which); break;
    case Effect::EndsNotes: m_notes[e.channel].reset(); break;
    case Effect::EndsPedals: m_pedals[e.channel].reset(); break;
    case Effect::Nothing: break;
    }
}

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
    // A message longer than the bound still goes when nothing waits, and
    // one that ends a sound goes whatever waits.
    if (waiting == 0)
        m_flooding = false;
    else if ((waiting >= kMaxMessages || waitingBytes + bytes > kMaxBytes) && !m_sounding.ends(message))
        return std::exchange(m_flooding, true) ? Pushed::Dropped : Pushed::FirstDropped;
    m_sounding.take(message);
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
