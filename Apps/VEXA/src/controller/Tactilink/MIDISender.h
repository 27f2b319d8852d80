#pragma once
// How a personality talks to its device: a MIDISender sends byte lists to
// one MIDI output port. The scripted controller gives the Keyboard's midiOut
// a sender on the device's first output port and makes others on request
// (midiOutByRegExp); a MIDISender a personality declares itself has no port
// and sends nothing.
//
// qelMidiSender is the port end: it wraps bytes into one message and queues
// it on the port. A MIDISender shares its qelMidiSender (a port stays open
// while a sender on it lives) and reuses one byte buffer (4096 bytes, grown
// for a longer message) for every send.
//
// GUI thread (the personality's script); the port queues from any thread.

#include "qelBase/Refcounted.h"

#include <QObject>
#include <QVariantList>

#include <cstdint>
#include <memory>
#include <vector>

class qelMidiOutDevice;

namespace qel::Tactilink::Scripted {

class qelMidiSender
{
public:
    /// `port` may be null: then nothing is sent.
    explicit qelMidiSender(qelMidiOutDevice* port);
    virtual ~qelMidiSender();
    qelMidiSender(const qelMidiSender&) = delete;
    qelMidiSender& operator=(const qelMidiSender&) = delete;

    /// Queues `length` bytes as one message; nothing for null bytes, no
    /// bytes or no port.
    virtual void send(const uint8_t* bytes, int length);
    qelMidiOutDevice* port() const { return m_port.get(); }

private:
    const qel::refptr<qelMidiOutDevice> m_port;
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
    void setSender(std::shared_ptr<qelMidiSender> sender) { m_sender = std::move(sender); }
    const std::shared_ptr<qelMidiSender>& sender() const { return m_sender; }

    /// The list's entries as bytes (each kept in its low 8 bits), in one
    /// message. Without a port end, nothing.
    Q_INVOKABLE void send(const QVariantList& message);
    Q_INVOKABLE void sendIdentityRequest();

private:
    std::shared_ptr<qelMidiSender> m_sender;
    std::vector<uint8_t> m_buffer;
};

} // namespace qel::Tactilink::Scripted
