/*
 * Looks up the number of an incoming control change in the frozen table and passes its value on.
 * Groups and single controls go through the mailbox, while navigation and transport buttons are
 * driven directly on their objects. Each lookup stops at its first match, so table order decides
 * between duplicates. No handler here reads the lock flags or `substitutes`; applying them is up
 * to the caller.
 */
#include "controller/Tactilink/DispatchTable.h"

#include "qelUtils/qelMidiMessage.h"

namespace qel::Tactilink::Scripted {

bool DispatchTable::handleControlGroupMessage(qelMidiMessage& message, DeviceValueMailbox& values) const
{
    const uint8_t cc = message.bytes[1];
    const uint8_t value = message.bytes[2];
    for (const GroupEntry& group : groups) {
        if (!group.cc.contains(cc))
            continue;
        // The index of the number within the group's list names the member. Number and value were
        // copied out above, so emptying the message afterwards does not affect what is posted.
        values.post({nullptr, group.object, group.cc.indexOf(cc)}, group.kind, cc, value);
        if (group.suppress)
            message.clear();
        return true;
    }
    return false;
}

bool DispatchTable::handleControlMessage(qelMidiMessage& message, DeviceValueMailbox& values) const
{
    const uint8_t cc = message.bytes[1];
    const uint8_t value = message.bytes[2];
    for (const ControlEntry& control : controls) {
        if (control.cc != cc)
            continue;
        values.post({control.object, nullptr, 0}, control.kind, cc, value);
        if (control.suppress)
            message.clear();
        return true;
    }
    return false;
}

bool DispatchTable::handleNavigationMessage(const qelMidiMessage& message) const
{
    if (!navigation)
        return false;
    const Navigation::NavigationButton button = Navigation::buttonForCC(navigationNumbers, message.bytes[1]);
    if (button == Navigation::Unknown)
        return false;
    if (message.bytes[2] != 0)
        navigation->press(button);
    else
        navigation->release(button);
    return true;
}

bool DispatchTable::handleTransportMessage(const qelMidiMessage& message) const
{
    if (!transport)
        return false;
    // The position in the list is cast straight to the enum, so the numbers must stand in the
    // order of TransportButton.
    const int index = firstIndexOfNumber(transportNumbers, message.bytes[1]);
    if (index < 0)
        return false;
    const auto button = Transport::TransportButton(index);
    if (message.bytes[2] == 127)
        emit transport->buttonPressed(button);
    else if (message.bytes[2] == 0)
        emit transport->buttonReleased(button);
    return true;
}

// Edits the caller's bytes in place. Returning after the first match keeps a later rule from
// matching the note that was just rewritten.
void DispatchTable::substituteNote(uint8_t& status, uint8_t& note, uint8_t& velocity) const
{
    const int channel = status & 0x0F;
    for (const NoteMap::Rule& rule : noteRules)
        if (rule.matches(channel, note, velocity)) {
            rule.apply(status, note, velocity);
            return;
        }
}

} // namespace qel::Tactilink::Scripted
