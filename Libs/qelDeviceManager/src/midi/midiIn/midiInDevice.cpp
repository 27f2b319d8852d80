/*
 * Runs an open MIDI input: it lends buffers to the port, feeds what comes back to the byte parser
 * and passes finished messages to the callback. A buffer circles between lend(), the port and
 * onLongData(), which lends it again while the device is started. Short words and long buffers go
 * through the same parser, so running status carries over from one to the other. The host's thread
 * and the callback thread share only atomics here: the callback pointer, the started flag, the
 * start count and the per-buffer lent flags.
 */
#include "midiInDevice.h"

#include "../MidiPortUtils.h"
#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include <QString>

#include <algorithm>

using platform::MidiHeader;
using platform::MidiInMessage;
using platform::MidiInPort;
using platform::MidiResult;

namespace {

void midiInProc(MidiInPort* port, MidiInMessage message, void* instance, uintptr_t param1, uintptr_t param2)
{
    if (!instance) {
        QEL_DEVICE_LOG(qWarning(), "MIDIIn") << "Received MIDI message with instance equal NULL";
        return;
    }
    static_cast<midiInDevice*>(instance)->onMidi(port, message, param1, param2);
}

} // namespace

midiInDevice::midiInDevice(std::shared_ptr<platform::MidiPorts> ports, uint32_t portIndex, std::string name)
    : m_ports(std::move(ports)), m_portIndex(portIndex), m_name(std::move(name))
{
    // The port gets this object as its instance pointer, so the object must stay at its address
    // until the port is closed. If opening fails, no buffer is lent and the destructor leaves the
    // port alone.
    m_valid = checkError(m_ports->openInput(m_portIndex, midiInProc, this, &m_port), __LINE__);
    if (!m_valid)
        return;
    for (int k = 0; k < kBufferCount; ++k) {
        MidiHeader& header = m_headers[k];
        header.data = m_buffers[k].data();
        header.bufferLength = kBufferSize;
        header.bytesRecorded = 0;
        header.user = 0;
        header.flags.store(0, std::memory_order_relaxed);
        // The buffers are with the port from here on, so the lending loop of a first start() finds
        // them marked as lent and skips them.
        lend(static_cast<size_t>(k));
    }
}

midiInDevice::~midiInDevice()
{
    if (m_valid) {
        // Clears the started flag first, so buffers given back by the reset below are not lent
        // again while they are being unprepared. On a device that was never started it does
        // nothing.
        stop();
        // A port that never started still holds the buffers lent when it
        // opened; unpreparing them would answer "still playing" until every
        // retry ran out. The reset gives them back first.
        checkError(m_port->reset(), __LINE__);
        unprepareAll();
        waitMidiClosed(MidiPortUtils::kDefaultRetries);
    }
    qDebug().noquote() << QStringLiteral("MIDI IN Device %1 is destroyed!").arg(QString::fromStdString(m_name));
}

std::string midiInDevice::name() const
{
    return m_name;
}

bool midiInDevice::feedsMidiProcessors() const
{
    return true;
}

bool midiInDevice::start(qelDeviceCallback* callback)
{
    if (m_started.load(std::memory_order_acquire) || !callback || !m_valid)
        return false;
    m_callback.store(callback, std::memory_order_release);
    // Raised before the port starts, so the first delivery already sees a new count and resets the
    // parser. The first start makes it 1 against the parser's initial 0.
    m_starts.fetch_add(1, std::memory_order_acq_rel);
    // A stop gave every buffer back; without lending them again System
    // Exclusive data would no longer arrive after the first stop.
    for (size_t k = 0; k < m_headers.size(); ++k)
        lend(k);
    // Started before the port starts, so that a buffer returned at once is
    // lent again.
    m_started.store(true, std::memory_order_release);
    if (!checkError(m_port->start(), __LINE__)) {
        m_started.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

bool midiInDevice::stop()
{
    if (m_started.load(std::memory_order_acquire)) {
        m_callback.store(nullptr, std::memory_order_release);
        // Must come before the reset: the reset gives the buffers back through onLongData(), which
        // would lend them straight out again if the flag were still set.
        m_started.store(false, std::memory_order_release);
        checkError(m_port->reset(), __LINE__);
        checkError(m_port->stop(), __LINE__);
    }
    // Port errors are only logged, so the answer is true even when the reset failed or nothing was
    // running.
    return true;
}

bool midiInDevice::checkError(MidiResult result, int line) const
{
    if (result == MidiResult::NoError)
        return true;
    const std::string text = m_ports->errorText(result);
    const auto code = static_cast<uint32_t>(result);
    QString message = QStringLiteral("MIDIIn ( Line: %1 ): Error encountered: ").arg(line);
    message += text.empty() ? QString::number(code)
                            : QStringLiteral("%1 (%2)").arg(QString::fromStdString(text)).arg(code);
    qWarning().noquote() << message;
    return false;
}

// True means only that the port stopped answering StillPlaying; any other error also ends the wait
// with true and is not logged here. With 2000 retries the call is made at most 2001 times, the
// first one not counting as a retry.
bool midiInDevice::waitMidi(MidiHeader* header, MidiResult (MidiInPort::*call)(MidiHeader*), int retries, int line)
{
    int attempts = 0;
    while ((m_port.get()->*call)(header) == MidiResult::StillPlaying) {
        if (retries != 0 && attempts >= retries) {
            qWarning().noquote() << QStringLiteral("MIDIIn ( Line: %1 ): timeout exceeded").arg(line);
            return false;
        }
        ++attempts;
        MidiPortUtils::sleepOneRetry();
    }
    return true;
}

bool midiInDevice::waitMidiClosed(int retries)
{
    int attempts = 0;
    while (m_port->close() == MidiResult::StillPlaying) {
        if (retries != 0 && attempts >= retries) {
            QEL_DEVICE_LOG(qWarning(), "MIDIIn") << "midiInClose: timeout exceeded";
            return false;
        }
        ++attempts;
        MidiPortUtils::sleepOneRetry();
    }
    return true;
}

void midiInDevice::lend(size_t k)
{
    // Only the caller that turns the flag from false to true queues the buffer. If start() and the
    // callback thread reach the same buffer together, one wins and the other does nothing.
    bool expected = false;
    // Acquire: the callback thread's last reads of the buffer happen before.
    if (m_lent[k].compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        queueBuffer(&m_headers[k]);
}

void midiInDevice::queueBuffer(MidiHeader* header)
{
    header->flags.store(0, std::memory_order_release);
    // onLongData() ignores a header whose length differs from this, so it is set again at every
    // lending.
    header->bufferLength = kBufferSize;
    waitMidi(header, &MidiInPort::prepareHeader, MidiPortUtils::kDefaultRetries, __LINE__);
    waitMidi(header, &MidiInPort::addBuffer, MidiPortUtils::kDefaultRetries, __LINE__);
}

void midiInDevice::unprepareAll()
{
    for (MidiHeader& header : m_headers)
        waitMidi(&header, &MidiInPort::unprepareHeader, MidiPortUtils::kDefaultRetries, __LINE__);
}

void midiInDevice::onMidi(MidiInPort* port, MidiInMessage message, uintptr_t param1, uintptr_t)
{
    // Deliveries from a port other than the one held here are ignored.
    if (port != m_port.get())
        return;
    switch (message) {
    case MidiInMessage::Data: onShortMessage(static_cast<uint32_t>(param1)); break;
    case MidiInMessage::LongData: onLongData(reinterpret_cast<MidiHeader*>(param1), LongDataKind::Received); break;
    case MidiInMessage::LongError: onLongData(reinterpret_cast<MidiHeader*>(param1), LongDataKind::Broken); break;
    case MidiInMessage::Close: unprepareAll(); break;
    case MidiInMessage::Open:
    case MidiInMessage::Error:
    case MidiInMessage::MoreData: break;
    }
}

void midiInDevice::onShortMessage(uint32_t packed)
{
    MidiByteParser& parser = lineParser();
    // The word's first byte, then as many as the message it began needs:
    // the bytes after a whole message are padding.
    for (int i = 0; i < kWordBytes; ++i) {
        // Low byte first: 0x00643C90 feeds 90, 3C and 64, and the note is whole, so the loop ends
        // before the 00. Fed as well, that padding would count as a data byte under running status
        // and begin a false message.
        parser.feed(static_cast<unsigned char>((packed >> (8 * i)) & 0xFF), *this);
        if (!parser.isInsideMessage())
            break;
    }
}

void midiInDevice::onLongData(MidiHeader* header, LongDataKind kind)
{
    // The index is computed from the header's address, so a pointer outside the array must be
    // refused before the subtraction.
    if (!header || header < m_headers.data() || header >= m_headers.data() + m_headers.size())
        return;
    const auto k = static_cast<size_t>(header - m_headers.data());
    if (header->bufferLength != kBufferSize)
        return;
    // Broken or empty buffers, and those arriving without a callback, are not parsed, but they
    // still go through the hand-back below. The recorded length is capped at 256, so the parser
    // never reads past the buffer.
    if (kind == LongDataKind::Received && header->data && header->bytesRecorded != 0 &&
        m_callback.load(std::memory_order_acquire))
        lineParser().feed(header->data, std::min<uint32_t>(header->bytesRecorded, kBufferSize), *this);
    // Release: done with the buffer; whoever lends it next may refill it.
    m_lent[k].store(false, std::memory_order_release);
    // After a stop the buffer stays here, marked as free, until the next start() lends it.
    if (m_started.load(std::memory_order_acquire))
        lend(k);
}

MidiByteParser& midiInDevice::lineParser()
{
    const uint32_t starts = m_starts.load(std::memory_order_acquire);
    // The host's thread only raises the count; the reset happens here because the parser has no
    // lock and belongs to the callback thread.
    if (starts != m_parserStarts) {
        m_parserStarts = starts;
        m_parser.reset();
    }
    return m_parser;
}

void midiInDevice::message(qelMidiMessage& message)
{
    if (message.isSysEx())
        qDebug().noquote() << QStringLiteral("Received full SysEx: %1 bytes").arg(message.bytes.size());
    // The receiver may rewrite the message in place (a keyboard controller
    // remaps a pad's note before the instruments see it).
    if (qelDeviceCallback* callback = m_callback.load(std::memory_order_acquire))
        callback->midiReceived(this, 1, message);
}

void midiInDevice::unfinishedSysExDropped(size_t length)
{
    QEL_DEVICE_LOG(qWarning(), "MIDIIn") << "A SysEx of" << length
                                         << "bytes ended without its end byte and was dropped";
}

void midiInDevice::overlongSysExDropped(size_t limit)
{
    QEL_DEVICE_LOG(qWarning(), "MIDIIn") << "SysEx longer than" << limit << "bytes dropped";
}
