/*
 * Wraps the bytes of each call in one message and hands it to the port, or drops them when there
 * is no port or nothing to send.
 */
#include "controller/Tactilink/MidiPortSender.h"

#include "qelDeviceManager/qelDevice.h"
#include "qelUtils/qelMidiMessage.h"

namespace qel::Tactilink::Scripted {

qelMidiSender::qelMidiSender(qelMidiOutDevice* port) : m_port(port) {}

qelMidiSender::~qelMidiSender() = default;

void qelMidiSender::send(const uint8_t* bytes, int length)
{
    if (!bytes || length <= 0 || !m_port)
        return;
    m_port->send(qelMidiMessage(bytes, length));
}

} // namespace qel::Tactilink::Scripted
