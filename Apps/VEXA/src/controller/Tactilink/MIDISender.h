#pragma once
// How a personality talks to its device: a MIDISender sends byte lists to
// one MIDI output port. The Keyboard's midiOut is a sender on the device's
// first output port and "varnel" makes others on request
// (midiOutByRegExp); a MIDISender a personality declares itself has no port
// and sends nothing.
//
// A MidiBytesSink is the port end: in the program, a port itself
// (MidiPortSender.h, which wraps the bytes into one message and queues it
// there); in a personality's host, the link back to the program, which
// sends them there. A MIDISender shares its sink (a port stays open while a
// sender on it lives) and reuses one byte buffer (4096 bytes, grown for a
// longer message) for every send.
//
// GUI thread (the personality's script); a sink may queue from any thread.

#include <QObject>
#include <QVariantList>

#include <cstdint>
#include <memory>
#include <vector>

namespace qel::Tactilink::Scripted {

class MidiBytesSink
{
public:
    virtual ~MidiBytesSink();
    /// `length` bytes as one message; nothing for null bytes or no bytes.
    virtual void send(const uint8_t* bytes, int length) = 0;
};

class MIDISender : public QObject
{
    Q_OBJECT
public:
    /// The universal identity request to every device on the port.
    static constexpr uint8_t kIdentityRequest[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

    explicit MIDISender(QObject* parent = nullptr);
    ~MIDISender() override;

    /// Whoever makes the sender gives it its port end (null: none).
    void setSender(std::shared_ptr<MidiBytesSink> sender) { m_sender = std::move(sender); }
    const std::shared_ptr<MidiBytesSink>& sender() const { return m_sender; }

    /// The list's entries as bytes (each kept in its low 8 bits), in one
    /// message. Without a port end, nothing.
    Q_INVOKABLE void send(const QVariantList& message);
    Q_INVOKABLE void sendIdentityRequest();

private:
    std::shared_ptr<MidiBytesSink> m_sender;
    std::vector<uint8_t> m_buffer;
};

} // namespace qel::Tactilink::Scripted
