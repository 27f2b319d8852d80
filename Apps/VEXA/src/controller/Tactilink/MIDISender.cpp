#include "controller/Tactilink/MIDISender.h"

#include "controller/Tactilink/NumberList.h"

#include "qelDeviceManager/qelDevice.h"
#include "qelUtils/qelMidiMessage.h"

namespace qel::Tactilink::Scripted {

namespace {

constexpr size_t kInitialBuffer = 4096;

} // namespace

qelMidiSender::qelMidiSender(qelMidiOutDevice* port) : m_port(port) {}

qelMidiSender::~qelMidiSender() = default;

void qelMidiSender::send(const uint8_t* bytes, int length)
{
    if (!bytes || length <= 0 || !m_port)
        return;
    m_port->send(qelMidiMessage(bytes, length));
}

MIDISender::MIDISender(QObject* parent) : QObject(parent), m_buffer(kInitialBuffer) {}

MIDISender::~MIDISender() = default;

void MIDISender::send(const QVariantList& message)
{
    if (!m_sender)
        return;
    const int length = NumberList::toBytes(message, m_buffer);
    m_sender->send(m_buffer.data(), length);
}

void MIDISender::sendIdentityRequest()
{
    if (m_sender)
        m_sender->send(kIdentityRequest, int(sizeof(kIdentityRequest)));
}

} // namespace qel::Tactilink::Scripted
