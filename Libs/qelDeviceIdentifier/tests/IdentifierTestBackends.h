#pragma once
// Backends for the identification tests: a device manager whose endpoint
// and MIDI slots list what the test names, and a warning capture.

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceManager.h"

#include "TestSupport/MessageCapture.h"

#include <QRegularExpression>
#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace identifierTest {

using WarningCapture = varnel::test::MessageCapture;

class TestAudio : public qelAudioDevice
{
public:
    explicit TestAudio(std::string name) : m_name(std::move(name)) {}
    std::string name() const override { return m_name; }
    int numInputChannels() const override { return 2; }
    int numOutputChannels() const override { return 2; }
    std::vector<int> sampleRates() const override { return {44100, 48000}; }
    std::vector<int> bufferSizes() const override { return {256, 512}; }
    bool setSampleRate(int rate) override { return rate == 48000; }
    bool setBufferSize(int) override { return false; }
    int sampleRate() const override { return 48000; }
    int bufferSize() const override { return 256; }
    std::vector<std::string> inputChannelNames() const override { return {"Line 1"}; }
    bool setInputChannel(int index) override { return index == 0; }
    bool takeFormatChanged() override { return true; }
    bool start(qelDeviceCallback*) override { return started = true; }
    bool restart() override { return started = true; }
    void stop() override { started = false; }
    bool started = false;

private:
    std::string m_name;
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

private:
    std::string m_id;
};

/// What the test's backends offer.
struct TestHardware
{
    /// Endpoint identifiers with their short names ("" for none).
    std::vector<std::pair<std::string, std::string>> endpoints;
    /// What the opened "Audio::Default" calls itself.
    std::string defaultEndpoint = "Audio::WASAPI::Speakers";
    /// Further audio identifiers (driver list).
    std::vector<std::string> drivers;
    /// MIDI port identifiers, inputs then outputs.
    std::vector<std::string> ports;
    /// Identifiers that are listed but cannot be opened.
    std::set<std::string> broken;
};

class TestEndpoints : public EndpointEnumerator
{
public:
    TestEndpoints(qelDeviceManager* manager, const TestHardware& hw) : EndpointEnumerator(manager), m_hw(hw) {}
    std::vector<std::string> deviceIds() override
    {
        std::vector<std::string> ids;
        for (const auto& [id, name] : m_hw.endpoints)
            ids.push_back(id);
        return ids;
    }
    qelDevice* createDevice(const std::string& id) override
    {
        if (m_hw.broken.count(id))
            return nullptr;
        if (id == qelDeviceIds::AudioDefault)
            return new TestAudio(m_hw.defaultEndpoint);
        const auto ids = deviceIds();
        return std::find(ids.begin(), ids.end(), id) != ids.end() ? new TestAudio(id) : nullptr;
    }
    std::string deviceDisplayName(const std::string& id) override
    {
        for (const auto& [listed, name] : m_hw.endpoints)
            if (listed == id)
                return name;
        return {};
    }

private:
    const TestHardware& m_hw;
};

class TestList : public DeviceEnumerator
{
public:
    TestList(qelDeviceManager* manager, const std::vector<std::string>& ids, const std::set<std::string>& broken)
        : DeviceEnumerator(manager), m_ids(ids), m_broken(broken)
    {
    }
    std::vector<std::string> deviceIds() override { return m_ids; }
    qelDevice* createDevice(const std::string& id) override
    {
        if (m_broken.count(id) || std::find(m_ids.begin(), m_ids.end(), id) == m_ids.end())
            return nullptr;
        if (id.rfind(qelDeviceIds::MidiOut, 0) == 0)
            return new TestMidiOut(id);
        if (id.rfind(qelDeviceIds::Midi, 0) == 0)
            return new TestMidiIn(id);
        return new TestAudio(id);
    }

private:
    const std::vector<std::string>& m_ids;
    const std::set<std::string>& m_broken;
};

/// A device manager over `hw`, which must outlive it.
inline std::unique_ptr<qelDeviceManager> makeTestManager(const TestHardware& hw)
{
    qelDeviceBackends backends;
    backends.wasapi = [&hw](qelDeviceManager* m) { return new TestEndpoints(m, hw); };
    backends.asio = [&hw](qelDeviceManager* m) { return new TestList(m, hw.drivers, hw.broken); };
    backends.midi = [&hw](qelDeviceManager* m) { return new TestList(m, hw.ports, hw.broken); };
    return std::make_unique<qelDeviceManager>(nullptr, backends);
}

} // namespace identifierTest
