/*
 * Sorts a batch of MIDI messages by kind and emits the matching Qt signal with the data bytes,
 * scaled to 0..1 for bend and modulation. The idle and activation hooks are empty, so an override
 * has nothing of the base to call.
 */
#include "controller/MIDIKeyboardController.h"

#include "qelUtils/qelMidiMessage.h"

namespace {

/// Data byte `index` (1 or 2), 0 when the message is too short to have it.
int dataByte(const qelMidiMessage& message, size_t index)
{
    return message.bytes.size() > index ? message.bytes[index] & 0x7F : 0;
}

} // namespace

MIDIKeyboardController::MIDIKeyboardController(qel::INode* parent, const QString& name, StateMap* map,
                                               bool addToParent)
    : QObject(nullptr), StateNode(parent, name.toStdString(), map, addToParent)
{
    setObjectName(name);
}

MIDIKeyboardController::~MIDIKeyboardController() = default;

void MIDIKeyboardController::processMidiMessages(qelMidiInDevice*, int32_t count, qelMidiMessage* messages)
{
    for (int32_t i = 0; i < count; ++i) {
        const qelMidiMessage& message = messages[i];
        if (message.isNoteOn()) {
            // A note-on too short to carry a velocity reads as 0 and so becomes a noteOff.
            const int velocity = dataByte(message, 2);
            if (velocity != 0)
                emit noteOn(dataByte(message, 1), velocity);
            else
                emit noteOff(dataByte(message, 1), 0);
        } else if (message.isNoteOff()) {
            emit noteOff(dataByte(message, 1), dataByte(message, 2));
        } else if (message.isPitchBend()) {
            // Byte 2 holds the upper seven bits: bytes 0 and 64 give 8192, about 0.50003, and 127
            // and 127 give 16383, exactly 1.
            emit pitchBend(float((dataByte(message, 2) << 7) | dataByte(message, 1)) / 16383.0f);
        } else if (message.isModulation()) {
            emit modulation(float(dataByte(message, 2)) / 127.0f);
        }
    }
}

void MIDIKeyboardController::idle() {}

void MIDIKeyboardController::activate() {}

void MIDIKeyboardController::deactivate() {}
