/*
 * Turns a script's number list into bytes in a buffer kept between sends and hands them to the
 * shared sink; while no sink is set, both sends return without effect.
 */
#include "controller/Tactilink/MIDISender.h"

#include "controller/Tactilink/NumberList.h"

namespace qel::Tactilink::Scripted {

namespace {

constexpr size_t kInitialBuffer = 4096;

} // namespace

MidiBytesSink::~MidiBytesSink() = default;

MIDISender::MIDISender(QObject* parent) : QObject(parent), m_buffer(kInitialBuffer) {}

MIDISender::~MIDISender() = default;

void MIDISender::send(const QVariantList& message)
{
    if (!m_sender)
        return;
    // The returned count bounds the message, since the buffer starts at 4096 bytes whatever the
    // list's length.
    const int length = NumberList::toBytes(message, m_buffer);
    m_sender->send(m_buffer.data(), length);
}

void MIDISender::sendIdentityRequest()
{
    if (m_sender)
        m_sender->send(kIdentityRequest, int(sizeof(kIdentityRequest)));
}

} // namespace qel::Tactilink::Scripted
