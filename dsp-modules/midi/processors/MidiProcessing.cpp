/*
 * Walks the flat list of part entries to count the parts directly under a module, find one by its
 * place and hand it an event, which sendTo refuses for a muted or bypassed part.
 */
#include "processors/MidiProcessing.h"

#include "K7Engine/K7PartRecord.h"
#include "K7Engine/qvDSP.h"

#include <algorithm>

namespace nestedparts {

// Entries nest in pre-order: the first child follows its parent, the next
// one follows the first child's own nested entries.

int count(const K7PartEntry* self)
{
    if (!self)
        return 0;
    int n = 0;
    const K7PartEntry* child = self + 1;
    const K7PartEntry* end = child + std::max(0, self->children);
    while (child < end && child->record) {
        ++n;
        // children counts nested entries at all depths, so this skips a whole subtree. With
        // self->children = 3 and a first child holding one entry, the steps are +2 and +1, and n
        // is 2.
        child += std::max(0, child->children) + 1;
    }
    return n;
}

const K7PartEntry* at(const K7PartEntry* self, int index)
{
    if (!self || index < 0)
        return nullptr;
    const K7PartEntry* child = self + 1;
    const K7PartEntry* end = child + std::max(0, self->children);
    for (int i = 0; child < end && child->record; ++i) {
        if (i == index)
            return child;
        child += std::max(0, child->children) + 1;
    }
    return nullptr;
}

bool sendTo(const K7PartEntry* self, int index, const uint8_t* event)
{
    const K7PartEntry* part = at(self, index);
    const K7PartRecord* record = part ? part->record : nullptr;
    if (!record || !record->module || record->mute || !record->receivesMidi || record->isBypassed())
        return false;
    record->module->receiveMidi(event);
    return true;
}

} // namespace nestedparts
