#pragma once
// A MIDI port as an identified device lists it: the port's short name (what
// controller scripts match their ports by) over the port device the device
// manager opened, to which every call is passed on the caller's thread.
// Without a port device the calls answer false or do nothing.
//
// The input passes the callback on unchanged, so received messages reach
// the host with the port device, not this object, as their device.

#include "qelDeviceManager/qelDevice.h"

#include <string>

class qelIdentifiedMidiInPort : public qelMidiInDevice
{
public:
    qelIdentifiedMidiInPort(std::string name, qelMidiInDevice* port);
    ~qelIdentifiedMidiInPort() override;

    /// The short name, not the port's identifier.
    std::string name() const override { return m_name; }
    bool start(qelDeviceCallback* callback) override;
    bool stop() override;
    bool feedsMidiProcessors() const override;
    qelMidiInDevice* port() const { return m_port.get(); }

private:
    const std::string m_name;
    const qel::refptr<qelMidiInDevice> m_port;
};

class qelIdentifiedMidiOutPort : public qelMidiOutDevice
{
public:
    qelIdentifiedMidiOutPort(std::string name, qelMidiOutDevice* port);
    ~qelIdentifiedMidiOutPort() override;

    std::string name() const override { return m_name; }
    void send(const qelMidiMessage& message) override;
    void startTempoSync(double bpm) override;
    void pauseTempoSync() override;
    void resumeTempoSync() override;
    qelMidiOutDevice* port() const { return m_port.get(); }

private:
    const std::string m_name;
    const qel::refptr<qelMidiOutDevice> m_port;
};
