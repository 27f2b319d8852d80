/*
 * Gives MIDI modules their common path through a block: changed parameters are applied, pending
 * requests handled, and then the module's render step runs, which by default renders the nested
 * parts. Parameter changes and requests wait in atomic bit sets until the processing side takes
 * them. Derived modules override the small default steps and use send, renderNested and
 * tellInstance to reach the outputs, the nested parts and the instance. Without a part entry, set
 * through setData, neither blocks nor MIDI are processed.
 */
#include "K7Midi/K7MidiPart.h"

#include "K7Midi/K7MidiPausePoint.h"

#include "K7Engine/K7Patch.h"

QEL_PAUSE_HOOK_DEFINE(K7MidiPausePoint);

namespace {

// The module whose message is on its way through the instance on this
// thread (the instance answers synchronously, on the caller's thread).
thread_local const K7MidiPart* t_telling = nullptr;

} // namespace

K7MidiPart::K7MidiPart(qel::INode* parent, qvStreamInfo* info)
    : qvDSP(parent, info), m_patch(k7PatchOf(parent))
{
}

K7MidiPart::~K7MidiPart() = default;

// ---------------------------------------------------------------------------
// Entry points

void K7MidiPart::process(float**, float** out, int frames, unsigned* flags, int offset)
{
    // Leaving here keeps the marked parameters and requests pending for a later block.
    if (frames <= 0 || !entry())
        return;
    unsigned none = 0;
    applyMarkedParameters();
    // The cheap read avoids an exchange in the usual empty case. The exchange takes the whole set
    // at once, and a request raised after it waits for the next block. Parameters go first, so the
    // handler meets the new values.
    if (m_requests.load(std::memory_order_relaxed) != 0)
        handleRequests(m_requests.exchange(0, std::memory_order_acquire));
    K7MidiPause::pass(K7MidiPausePoint::BlockTookRequests, this);

    // The patch runs its parts in place: the nested parts render into the
    // output buffers.
    m_blockStart = m_streamInfo ? m_streamInfo->getPosition() : 0.0;
    render(K7MidiBlock{out, frames, flags ? flags : &none, offset});
    // renderNested moves the shared position for each piece it renders, so it is put back for
    // whatever runs next.
    if (m_streamInfo)
        m_streamInfo->setPosition(m_blockStart);
}

bool K7MidiPart::receiveMidi(const uint8_t* event)
{
    if (!event || !entry())
        return false;
    applyMarkedParameters();
    return handleMidi(event);
}

bool K7MidiPart::setData(int id, const void* data, int length)
{
    if (uint32_t(id) == qvFourCC("K7pc")) {
        // The entry lives in the part list the audio thread took; the patch
        // sends the new one whenever it takes another list.
        m_entry.store(static_cast<const K7PartEntry*>(data), std::memory_order_relaxed);
        return true;
    }
    return handleData(id, data, length);
}

void K7MidiPart::setParameter(int index, float value)
{
    // The value is stored before its bit is released, and the processing side acquires the bit
    // before reading, so it finds this value or a newer one. An index from MaxAppliedParameters up
    // isn't marked; it reaches parameterStored at once and applyParameter in prepare.
    qvDSP::setParameter(index, value);
    if (index >= 0 && index < MaxAppliedParameters && isValidIndex(index))
        m_marked[index / 64].fetch_or(uint64_t(1) << (index % 64), std::memory_order_release);
    if (isValidIndex(index))
        parameterStored(index, value);
}

bool K7MidiPart::prepare(qvStreamInfo* info)
{
    qvDSP::prepare(info);
    // Marks are cleared before the full pass, not after it, so a change arriving during the pass
    // is marked again and not lost.
    for (std::atomic<uint64_t>& word : m_marked)
        word.store(0, std::memory_order_relaxed);
    const int count = getParameterCount(true);
    for (int i = 0; i < count; ++i)
        applyParameter(i, getParameter(i));
    onPrepare();
    return true;
}

// ---------------------------------------------------------------------------
// Default steps

void K7MidiPart::render(const K7MidiBlock& block)
{
    renderNested(block, 0, block.frames);
}

bool K7MidiPart::handleMidi(const uint8_t* event)
{
    return send(event);
}

bool K7MidiPart::handleData(int, const void*, int)
{
    return false;
}

void K7MidiPart::applyParameter(int, float) {}

void K7MidiPart::handleRequests(uint32_t) {}

void K7MidiPart::onPrepare() {}

void K7MidiPart::parameterStored(int, float) {}

// ---------------------------------------------------------------------------
// Services

bool K7MidiPart::send(const uint8_t* event) const
{
    const K7PartEntry* self = entry();
    if (!self || !event)
        return false;
    K7MidiOutputs::send(self, event, m_patch ? m_patch->instrumentSolo() : K7PatchSolo::None);
    return true;
}

void K7MidiPart::renderNested(const K7MidiBlock& block, int from, int frames)
{
    const K7PartEntry* self = entry();
    if (!self || !m_patch || frames <= 0)
        return;
    // A piece that starts inside the block needs its own beat position: from frame 100 it is the
    // block start plus 100 times the beats per sample.
    if (m_streamInfo)
        m_streamInfo->setPosition(m_blockStart + double(from) * m_streamInfo->getBeatsPerSample());
    const K7PartEntry* child = self + 1;
    const K7PartEntry* end = child + std::max(0, self->children);
    while (child < end && child->record) {
        m_patch->processPart(block.buffers, frames, block.flags, block.offset + from, child);
        // The list is flat and children counts the whole subtree, so an entry with 2 below it is
        // passed by moving on 3. The lower limit of 0 guarantees the walk moves forward.
        child += std::max(0, child->children) + 1;
    }
}

bool K7MidiPart::tellInstance(uint32_t code, const void* data, int length) const
{
    qvDSP* instance = m_patch ? m_patch->instance() : nullptr;
    if (!instance)
        return false;
    // The former teller is kept and put back, since the instance may cause another part to send a
    // message before this call returns.
    const K7MidiPart* outer = t_telling;
    t_telling = this;
    const bool taken = instance->setData(int(code), data, length);
    t_telling = outer;
    return taken;
}

bool K7MidiPart::hearingOwnMessage() const
{
    return t_telling == this;
}

// ---------------------------------------------------------------------------

void K7MidiPart::applyMarkedParameters()
{
    for (int w = 0; w < MaxAppliedParameters / 64; ++w) {
        if (m_marked[w].load(std::memory_order_relaxed) == 0)
            continue;
        // Changes to one parameter since the last pass share one bit, so it is applied once with
        // its latest value. Bits are taken from the lowest up: bit 5 of word 1 is index 69.
        uint64_t bits = m_marked[w].exchange(0, std::memory_order_acquire);
        while (bits) {
            const int bit = __builtin_ctzll(bits);
            bits &= bits - 1;
            const int index = w * 64 + bit;
            applyParameter(index, getParameter(index));
        }
    }
}
