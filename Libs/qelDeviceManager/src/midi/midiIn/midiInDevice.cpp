#include "midiInDevice.h"

#include "../MidiPortUtils.h"
#include "qelDeviceManager/DeviceLog.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include <QString>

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

constexpr unsigned char kActiveSensing = 0xFE;
constexpr unsigned char kEndOfExclusive = 0xF7;
constexpr unsigned char kStartOfExclusive = 0xF0;

} // namespace

midiInDevice::midiInDevice(std::shared_ptr<platform::MidiPorts> ports, uint32_t portIndex, std::string name)
    : m_ports(std::move(ports)), m_portIndex(portIndex), m_name(std::move(name))
{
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
        lend(static_cast<size_t>(k));
    }
}

midiInDevice::~midiInDevice()
{
    if (m_valid) {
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
        m_started.store(false, std::memory_order_release);
        checkError(m_port->reset(), __LINE__);
        checkError(m_port->stop(), __LINE__);
    }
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
    bool expected = false;
    // Acquire: the callback thread's last reads of the buffer happen before.
    if (m_lent[k].compare_exchange_strong(expected, true, std::memory_order_acq_rel))
        queueBuffer(&m_headers[k]);
}

void midiInDevice::queueBuffer(MidiHeader* header)
{
    header->flags.store(0, std::memory_order_release);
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
    const auto status = static_cast<unsigned char>(packed & 0xFF);
    // Data bytes without a status (running status) and active sensing are
    // not passed on.
    if (status < 0x80 || status == kActiveSensing)
        return;
    const unsigned char bytes[3] = {status, static_cast<unsigned char>((packed >> 8) & 0xFF),
                                    static_cast<unsigned char>((packed >> 16) & 0xFF)};
    // Not const: the receiver may rewrite the batch in place (a keyboard
    // controller remaps a pad's note before the instruments see it).
    qelMidiMessage message(bytes, qelMidiMessage::dataLength(status));
    if (qelDeviceCallback* callback = m_callback.load(std::memory_order_acquire))
        callback->midiReceived(this, 1, message);
}

void midiInDevice::onLongData(MidiHeader* header, LongDataKind kind)
{
    if (!header || header < m_headers.data() || header >= m_headers.data() + m_headers.size())
        return;
    const auto k = static_cast<size_t>(header - m_headers.data());
    if (header->bufferLength != kBufferSize)
        return;
    qelDeviceCallback* callback = m_callback.load(std::memory_order_acquire);
    if (kind == LongDataKind::Received && header->data && header->bytesRecorded != 0 && callback)
        assembleSysEx(header->data, header->bytesRecorded, callback);
    // Release: done with the buffer; whoever lends it next may refill it.
    m_lent[k].store(false, std::memory_order_release);
    if (m_started.load(std::memory_order_acquire))
        lend(k);
}

void midiInDevice::assembleSysEx(const unsigned char* data, uint32_t length, qelDeviceCallback* callback)
{
    const bool ends = data[length - 1] == kEndOfExclusive;
    if (m_skippingSysEx) {
        // The rest of an over-long message; a new message may begin here.
        if (data[0] != kStartOfExclusive) {
            m_skippingSysEx = !ends;
            return;
        }
        m_skippingSysEx = false;
    }
    if (m_sysex.bytes.size() + length > kMaxSysExBytes) {
        QEL_DEVICE_LOG(qWarning(), "MIDIIn")
            << "SysEx longer than" << kMaxSysExBytes << "bytes dropped";
        m_sysex.clear();
        m_skippingSysEx = !ends;
        return;
    }
    m_sysex.appendBytes(data, static_cast<int>(length));
    if (ends) {
        qDebug().noquote() << "Received full SysEx: " + QString::fromStdString(m_sysex.toHexString());
        callback->midiReceived(this, 1, m_sysex);
        m_sysex.clear();
    } else {
        const qelMidiMessage part(data, static_cast<int>(length));
        qDebug().noquote() << "Received part of SysEx: " + QString::fromStdString(part.toHexString());
    }
}
