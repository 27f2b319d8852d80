#pragma once
// Devices for backends that tests and benchmarks make up: an audio device of
// a fixed format that only remembers whether it runs, and MIDI ports that
// record their state. A test that needs more (a journal, an input channel)
// derives and overrides what it watches.

#include "qelDeviceManager/qelDevice.h"

#include <string>
#include <utility>
#include <vector>

namespace deviceTestSupport {

/// What a TestAudioDevice offers and runs at.
struct TestAudioFormat
{
    int inputs = 2;
    int outputs = 2;
    std::vector<int> sampleRates{48000};
    std::vector<int> bufferSizes{512};
    int sampleRate = 48000;
    int bufferSize = 512;
};

/// Refuses every change of format; starts with or without a callback.
class TestAudioDevice : public qelAudioDevice
{
public:
    explicit TestAudioDevice(std::string id, TestAudioFormat format = {})
        : m_id(std::move(id)), m_format(std::move(format))
    {
    }
    std::string name() const override { return m_id; }
    int numInputChannels() const override { return m_format.inputs; }
    int numOutputChannels() const override { return m_format.outputs; }
    std::vector<int> sampleRates() const override { return m_format.sampleRates; }
    std::vector<int> bufferSizes() const override { return m_format.bufferSizes; }
    bool setSampleRate(int) override { return false; }
    bool setBufferSize(int) override { return false; }
    int sampleRate() const override { return m_format.sampleRate; }
    int bufferSize() const override { return m_format.bufferSize; }
    bool start(qelDeviceCallback*) override { return running = true; }
    bool restart() override { return running = true; }
    void stop() override { running = false; }

    bool running = false;

protected:
    std::string m_id;
    TestAudioFormat m_format;
};

class TestMidiIn : public qelMidiInDevice
{
public:
    explicit TestMidiIn(std::string id) : m_id(std::move(id)) {}
    std::string name() const override { return m_id; }
    bool start(qelDeviceCallback*) override { return running = true; }
    bool stop() override { return !(running = false); }
    bool feedsMidiProcessors() const override { return true; }
    bool running = false;

private:
    std::string m_id;
};

/// Counts what it is sent. An output port has no stop of its own, so it
/// stays running whatever a caller stops.
class TestMidiOut : public qelMidiOutDevice
{
public:
    explicit TestMidiOut(std::string id) : m_id(std::move(id)) {}
    std::string name() const override { return m_id; }
    void send(const qelMidiMessage&) override { ++sent; }
    void startTempoSync(double) override {}
    void pauseTempoSync() override {}
    void resumeTempoSync() override {}
    int sent = 0;
    bool running = true;

private:
    std::string m_id;
};

} // namespace deviceTestSupport
