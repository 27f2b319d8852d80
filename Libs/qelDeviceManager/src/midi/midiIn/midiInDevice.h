#pragma once
// One open MIDI input port. Short messages arrive packed in words, System
// Exclusive data in 32 lent buffers of 256 bytes; both are bytes of one line,
// which a MidiByteParser reads as the MIDI standard says (running status,
// real-time bytes anywhere, unfinished and over-long System Exclusive
// messages dropped), and each whole message reaches the device's callback
// as soon as its last byte arrives. A word carries one message (a status
// and its data, or data under running status, real-time bytes allowed in
// between) or one real-time byte: its bytes are read until that message is
// whole. Long data is read byte by byte, whatever it holds.
//
// Threads: start, stop and destruction run on the host's thread; onMidi runs
// on the port's callback thread and takes no lock. stop() clears the
// callback before the port is reset, and the callback pointer is read once
// per message, so a message in flight during stop() reaches either the old
// callback or none.

#include "MidiByteParser.h"

#include "qelDeviceManager/qelDevice.h"
#include "qelUtils/qelMidiMessage.h"

#include "platform/midiports/MidiPorts.h"

#include <array>
#include <atomic>
#include <memory>

class midiInDevice : public qelMidiInDevice, private MidiByteParser::Receiver
{
public:
    static constexpr int kBufferCount = 32;
    static constexpr uint32_t kBufferSize = 256;
    /// The longest System Exclusive message assembled. A device that never
    /// ends its message would otherwise grow the accumulator without bound;
    /// the largest dumps of ordinary instruments stay well below this.
    static constexpr size_t kMaxSysExBytes = 64 * 1024;
    /// The bytes of a short-message word.
    static constexpr int kWordBytes = 4;

    /// Opens the port and lends it the buffers; isValid() tells whether the
    /// port opened.
    midiInDevice(std::shared_ptr<platform::MidiPorts> ports, uint32_t portIndex, std::string name);
    ~midiInDevice() override;

    bool isValid() const { return m_valid; }

    std::string name() const override;
    bool start(qelDeviceCallback* callback) override;
    bool stop() override;
    bool feedsMidiProcessors() const override;

    /// The port's callback thread: one message of the port.
    void onMidi(platform::MidiInPort* port, platform::MidiInMessage message, uintptr_t param1, uintptr_t param2);

private:
    bool checkError(platform::MidiResult result, int line) const;
    bool waitMidi(platform::MidiHeader* header, platform::MidiResult (platform::MidiInPort::*call)(platform::MidiHeader*),
                  int retries, int line);
    bool waitMidiClosed(int retries);
    /// Lends buffer k to the port unless it is lent already (or still being
    /// read by the callback thread).
    void lend(size_t k);
    void queueBuffer(platform::MidiHeader* header);
    void unprepareAll();
    void onShortMessage(uint32_t packed);
    enum class LongDataKind { Received, Broken };
    void onLongData(platform::MidiHeader* header, LongDataKind kind);
    /// Callback thread: a start since the last delivery begins the line
    /// afresh.
    MidiByteParser& lineParser();

    // MidiByteParser::Receiver, on the callback thread.
    void message(qelMidiMessage& message) override;
    void unfinishedSysExDropped(size_t length) override;
    void overlongSysExDropped(size_t limit) override;

    const std::shared_ptr<platform::MidiPorts> m_ports;
    bool m_valid = false;
    const uint32_t m_portIndex;
    std::shared_ptr<platform::MidiInPort> m_port;
    std::atomic<bool> m_started{false};
    std::atomic<qelDeviceCallback*> m_callback{nullptr};
    const std::string m_name;
    /// Callback thread only.
    MidiByteParser m_parser{kMaxSysExBytes};
    /// Counts starts; the callback thread resets the parser when it sees a
    /// new count (running status and an unfinished message do not outlive
    /// a stop).
    std::atomic<uint32_t> m_starts{0};
    /// Callback thread only: the count the parser last began under.
    uint32_t m_parserStarts = 0;
    std::array<platform::MidiHeader, kBufferCount> m_headers;
    /// Whether buffer k is with the port or with the callback thread that
    /// got it back. The callback thread clears it only when it has finished
    /// with the buffer, and a buffer is lent only by whoever sets it, so
    /// start() on the host's thread and the callback thread never lend one
    /// buffer twice nor touch one the other is reading.
    std::array<std::atomic<bool>, kBufferCount> m_lent{};
    std::array<std::array<unsigned char, kBufferSize>, kBufferCount> m_buffers{};
};
