/*
 * Cuts a live MIDI message down to three bytes on channel 1. The event conversion goes through the
 * raw one, so both accept the same four kinds and treat short messages alike.
 */
#include "dsp/SequencerEvent.h"

#include "qelUtils/qelMidiMessage.h"

namespace {

uint8_t dataByte(const qelMidiMessage& message, size_t index)
{
    return index < message.bytes.size() ? message.bytes[index] : 0;
}

} // namespace

bool RawMidiMessage::assign(const qelMidiMessage& message)
{
    if (message.bytes.empty())
        return false;
    // Dropping the low four bits removes the channel: 0x93 becomes 0x90. System messages such as
    // 0xF8 become 0xF0, match no case and are refused.
    const uint8_t kind = message.bytes[0] & 0xF0;
    const uint8_t first = dataByte(message, 1);
    const uint8_t second = dataByte(message, 2);
    switch (MidiStatus(kind)) {
    case MidiStatus::NoteOn:
        *this = {uint8_t(MidiStatus::NoteOn), first, second};
        return true;
    case MidiStatus::NoteOff:
        *this = {uint8_t(MidiStatus::NoteOn), first, 0};
        return true;
    case MidiStatus::PitchBend:
        *this = {uint8_t(MidiStatus::PitchBend), first, second};
        return true;
    case MidiStatus::ControlChange:
        *this = {uint8_t(MidiStatus::ControlChange), first, second};
        return true;
    }
    return false;
}

SequencerEvent midiEventFromMessage(const qelMidiMessage& message)
{
    // The record starts out as one without MIDI, and stays so when assign refuses the message.
    SequencerEvent event{0, SequencerEvent::SwingOffset, 1, NoMidiStatus, 0, 0};
    RawMidiMessage raw{};
    if (raw.assign(message)) {
        event.status = raw.status;
        event.data1 = raw.data1;
        event.data2 = raw.data2;
    }
    return event;
}
