/*
 * Mirrors keys in a copy, leaving the caller's event untouched; first bytes 0x10..0x1F and
 * 0x80..0x9F count as notes, and key 60 becomes 67.
 */
#include "processors/TestArp.h"

#include "processors/MidiProcessing.h"

TestArp::TestArp(qel::INode* parent, qvStreamInfo* info) : K7MidiPart(parent, info) {}

TestArp::~TestArp() = default;

bool TestArp::handleMidi(const uint8_t* event)
{
    const uint8_t first = event[0];
    const bool note = (first >= 0x10 && first <= 0x1F) || (first >= 0x80 && first <= 0x9F);
    if (!note)
        return send(event);
    MidiEventCopy copy(event);
    copy.bytes[1] = uint8_t(127 - event[1]);
    return send(copy.bytes);
}
