/*
 * Judges the host's MIDI bytes one message at a time and keeps the little state this leaves
 * behind. filter checks the bytes first, then hands channel 1 controllers to controlChange, whose
 * verdict it returns as it stands. The selected RPN lasts from call to call, so CC 101 and 100
 * must come before the CC 6 they apply to. Expression and tuning are relaxed atomics: each value
 * can be read from another thread, but nothing orders one against another.
 */
#include "PlexaMidiFilter.h"

#include "PlexaValues.h"

namespace {

constexpr uint8_t kNoteOnChannel1 = 0x90;
constexpr uint8_t kControlChangeChannel1 = 0xB0;
constexpr uint8_t kProgramChangeChannel1 = 0xC0;

} // namespace

PlexaMidiFilter::PlexaMidiFilter()
{
    // Before C++20 a default-constructed atomic has no defined value, so each offset is set here
    // before scaleTuning can read it.
    for (auto& cents : m_scaleTuning)
        cents.store(0.0f, std::memory_order_relaxed);
}

PlexaMidiFilter::Verdict PlexaMidiFilter::filter(const uint8_t* message)
{
    Verdict verdict;
    if (!message)
        return verdict;
    const uint8_t status = message[0];
    if (status < 0x80 || status == 0xF0)
        return verdict;
    for (int i = 1; i <= plexa::midiDataBytes(status); ++i) {
        if (message[i] & 0x80)
            return verdict;
    }
    switch (status) {
    case kNoteOnChannel1:
        // A note-on with velocity 0 is a note-off and skips the range test, so a note begun before
        // the range was narrowed can still end.
        if (message[2] > 0 && (message[1] < m_lowestNote || message[1] > m_highestNote))
            return verdict;
        break;
    case kControlChangeChannel1:
        return controlChange(message);
    case kProgramChangeChannel1:
        return verdict;
    default:
        break;
    }
    verdict.kind = Verdict::Pass;
    return verdict;
}

PlexaMidiFilter::Verdict PlexaMidiFilter::controlChange(const uint8_t* message)
{
    Verdict verdict;
    const int controller = message[1];
    const int value = message[2];
    switch (controller) {
    case 101: // RPN MSB
        // Each half replaces only its own seven bits. From 0x3FFF, CC 101 = 0 leaves 127, then CC
        // 100 = 0 leaves 0, the bend range.
        m_rpn = value * 128 + (m_rpn & 0x7F);
        return verdict;
    case 100: // RPN LSB
        m_rpn = value + (m_rpn & 0x3F80);
        return verdict;
    case 6: { // data entry
        if (m_rpn != 0)
            return verdict;
        // Pitch-bend sensitivity: up to 12 semitones as they are, 24 as the
        // bend range's two-octave setting, anything else 12.
        const int semitones = value <= 12 ? value : value == 24 ? 15 : 12;
        verdict.kind = Verdict::SetBendRange;
        // The range is a fraction of 15: 2 semitones give 0.133, 12 give 0.8 and the 15 that
        // stands for 24 gives 1.0.
        verdict.bendRange = float(semitones) * 0.06666667f;
        return verdict;
    }
    case 1:
    case 5:
    case 64:
    case 65:
    case 66:
    case 67:
    case 120:
    case 121:
    case 123:
        break;
    case 11:
        m_expression.store(uint8_t(value), std::memory_order_relaxed);
        break;
    default:
        return verdict;
    }
    verdict.kind = Verdict::Pass;
    return verdict;
}

bool PlexaMidiFilter::applyScaleTuning(const uint8_t* sysex, size_t length)
{
    // F0 7F <device> 08 <08|09> ff gg hh <12 or 24 value bytes> F7
    constexpr size_t kHeader = 8;
    if (!sysex || length < kHeader || sysex[0] != 0xF0 || sysex[1] != 0x7F || sysex[3] != 0x08)
        return false;
    const bool twoBytes = sysex[4] == 0x09;
    if (sysex[4] != 0x08 && !twoBytes)
        return false;
    const size_t values = twoBytes ? 24 : 12;
    if (length < kHeader + values)
        return false;
    // All bytes are checked before the first store, so a refused message leaves the old tuning
    // whole.
    for (size_t i = 1; i < kHeader + values; ++i) {
        if (sysex[i] & 0x80)
            return false;
    }
    if (!(sysex[7] & 0x01)) // channel 1 is not addressed
        return false;
    for (int pc = 0; pc < 12; ++pc) {
        // Two bytes 64, 0 make 8192 and so 0 cents; 127, 127 make 8191 steps, just under 100
        // cents.
        const uint8_t* v = sysex + kHeader + (twoBytes ? 2 * pc : pc);
        // 1-byte form: -64..+63 cents; 2-byte form: 100/8192 cents a step.
        const float cents = twoBytes ? float(v[0] * 128 + v[1] - 8192) * 0.01220703125f : float(v[0]) - 64.0f;
        m_scaleTuning[pc].store(cents, std::memory_order_relaxed);
    }
    return true;
}
