#pragma once
// The port end of a MIDISender in the program: it wraps the bytes into one
// message and queues it on a MIDI output port of the device.
//
// Any thread (the port queues from any thread).

#include "controller/Tactilink/MIDISender.h"

#include "qelBase/Refcounted.h"

class qelMidiOutDevice;

namespace qel::Tactilink::Scripted {

class qelMidiSender : public MidiBytesSink
{
public:
    /// `port` may be null: then nothing is sent.
    explicit qelMidiSender(qelMidiOutDevice* port);
    ~qelMidiSender() override;
    qelMidiSender(const qelMidiSender&) = delete;
    qelMidiSender& operator=(const qelMidiSender&) = delete;

    /// Queues `length` bytes as one message; nothing for null bytes, no
    /// bytes or no port.
    void send(const uint8_t* bytes, int length) override;
    qelMidiOutDevice* port() const { return m_port.get(); }

private:
    const qel::refptr<qelMidiOutDevice> m_port;
};

} // namespace qel::Tactilink::Scripted
