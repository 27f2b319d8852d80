#pragma once
// Backends for the identification tests: a device manager whose endpoint
// and MIDI slots list what the test names, and a warning capture.

#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceManager.h"
#include "qelDeviceManagerTestSupport/TestDevices.h"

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

/// Offers one input channel and takes 48 kHz; always reports a format change.
class TestAudio : public deviceTestSupport::TestAudioDevice
{
public:
    explicit TestAudio(std::string name) : TestAudioDevice(std::move(name), identifierFormat()) {}
    bool setSampleRate(int rate) override { return rate == 48000; }
    std::vector<std::string> inputChannelNames() const override { return {"Line 1"}; }
    bool setInputChannel(int index) override { return index == 0; }
    bool takeFormatChanged() override { return true; }

private:
    static deviceTestSupport::TestAudioFormat identifierFormat()
    {
        deviceTestSupport::TestAudioFormat format;
        format.sampleRates = {44100, 48000};
        format.bufferSizes = {256, 512};
        format.bufferSize = 256;
        return format;
    }
};

using deviceTestSupport::TestMidiIn;
using deviceTestSupport::TestMidiOut;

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
