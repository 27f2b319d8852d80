/*
 * Turns note, modulation and pitch-bend calls into qelMidiMessage objects and passes each to the
 * target callback, labelled with the sender's own device. Arguments are brought into range first,
 * and every call ends in send(), the one place that checks for a null target.
 */
#include "gui/Components/PianoRoll/PianoRollMidiSender.h"

#include "qelDeviceManager/qelDeviceCallback.h"
#include "qelUtils/qelMidiMessage.h"

#include <cmath>

namespace {

constexpr int kChannel = 0;

int dataByte(int value)
{
    return value < 0 ? 0 : (value > 127 ? 127 : value);
}

/// 0..1; a NaN reads as 0.
float unit(float value)
{
    // Written as a negated comparison because a NaN fails every comparison and so lands in this
    // branch with zero and the negatives.
    if (!(value > 0.0f))
        return 0.0f;
    return value > 1.0f ? 1.0f : value;
}

} // namespace

PianoRollMidiSender::PianoRollMidiSender(qelDeviceCallback* target, bool feedsMidiProcessors)
    : m_target(target), m_device(new FakeMidiInDevice(feedsMidiProcessors))
{
}

PianoRollMidiSender::~PianoRollMidiSender() = default;

void PianoRollMidiSender::send(const qelMidiMessage& message)
{
    if (!m_target)
        return;
    // The receiver filters the batch in place: it gets a copy of its own.
    qelMidiMessage copy(message);
    m_target->midiReceived(m_device.get(), 1, copy);
}

void PianoRollMidiSender::noteOn(int note, int velocity)
{
    send(qelMidiMessage::noteOn(kChannel, dataByte(note), dataByte(velocity)));
}

void PianoRollMidiSender::noteOff(int note)
{
    send(qelMidiMessage::noteOff(kChannel, dataByte(note)));
}

void PianoRollMidiSender::modulation(float value)
{
    send(qelMidiMessage::modulation(kChannel, unit(value)));
}

void PianoRollMidiSender::pitchBend(float value)
{
    send(qelMidiMessage::pitchBend(kChannel, unit(value)));
}
