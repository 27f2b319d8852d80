// The device interfaces as a backend sees them: what the base classes answer
// for a backend that supplies only what it must, how a device made by an
// enumerator is owned, and the identifier prefixes callers sort by.
#include "qelDeviceManager/DeviceEnumerator.h"
#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/qelDevice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/// Supplies only the pure operations.
class MinimalAudioDevice : public qelAudioDevice
{
public:
    // The identifier doubles as the device's name, so a test can recognise the device through
    // name() alone.
    explicit MinimalAudioDevice(std::string id) : m_id(std::move(id)) {}
    std::string name() const override { return m_id; }
    int numInputChannels() const override { return 0; }
    int numOutputChannels() const override { return 2; }
    std::vector<int> sampleRates() const override { return {44100, 48000}; }
    std::vector<int> bufferSizes() const override { return {256, 512}; }
    bool setSampleRate(int) override { return false; }
    bool setBufferSize(int) override { return false; }
    int sampleRate() const override { return 48000; }
    int bufferSize() const override { return 512; }
    bool start(qelDeviceCallback*) override { return true; }
    bool restart() override { return true; }
    void stop() override {}

private:
    std::string m_id;
};

// Lists one identifier and makes a device for that one alone. The device comes back as a bare
// pointer without a reference, so whoever calls createDevice must take one or the object leaks.
class MinimalEnumerator : public DeviceEnumerator
{
public:
    using DeviceEnumerator::DeviceEnumerator;
    std::vector<std::string> deviceIds() override { return {std::string(qelDeviceIds::FakeToFile) + "out.wav"}; }
    qelDevice* createDevice(const std::string& id) override
    {
        // The list is rebuilt on each call and its front entry compared, so the accepted
        // identifier cannot drift from the listed one. A different identifier yields null, which
        // tells the caller that this backend does not handle it.
        return id == deviceIds().front() ? new MinimalAudioDevice(id) : nullptr;
    }
};

bool beginsWith(const std::string& text, const std::string& prefix)
{
    // compare clips the range to the text's length, so a text shorter than the prefix compares
    // unequal instead of reading past its end. An empty prefix matches every text.
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(DeviceInterfaces, AnAudioBackendWithOnlyTheRequiredOperationsOffersNoInput)
{
    MinimalAudioDevice device("Audio::Default");
    qelAudioDevice& audio = device;
    EXPECT_TRUE(audio.inputChannelNames().empty());
    // setInputChannel has a name overload and an index overload. The explicit std::string picks
    // the first and the int literal below picks the second, so both defaults are exercised.
    EXPECT_FALSE(audio.setInputChannel(std::string("Line In")));
    EXPECT_FALSE(audio.setInputChannel(0));
    EXPECT_EQ(audio.inputChannelError(), "");
    EXPECT_FALSE(audio.takeFormatChanged());
}

TEST(DeviceInterfaces, AnEnumeratedDeviceBelongsToItsFirstReference)
{
    // No manager lives at this address. The test only compares the pointer, so nothing called on
    // the enumerator here may follow it.
    qelDeviceManager* const manager = reinterpret_cast<qelDeviceManager*>(0x1000);
    qel::refptr<MinimalEnumerator> enumerator(new MinimalEnumerator(manager));
    EXPECT_EQ(enumerator->manager(), manager);

    EXPECT_EQ(enumerator->createDevice("Audio::ASIO::Other"), nullptr) << "not this backend's";
    qelDevice* made = enumerator->createDevice(enumerator->deviceIds().front());
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->refCount(), 0) << "the caller takes the first reference";

    // The weak pointer is taken while the count is still 0 and adds nothing to it: the owner below
    // brings the count to exactly 1.
    qel::weakptr<qelDevice> watch(made);
    {
        qel::refptr<qelDevice> owner(made);
        EXPECT_EQ(owner->refCount(), 1);
        EXPECT_EQ(owner->name(), "Audio::Fake::ToFile - out.wav");
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "the last release destroys the device";
}

TEST(DeviceInterfaces, IdentifiersSortByTheirKindPrefix)
{
    for (const char* audio : {qelDeviceIds::AudioDefault, qelDeviceIds::WASAPIOut, qelDeviceIds::WASAPIIn,
                              qelDeviceIds::ASIO, qelDeviceIds::FakeToFile})
        EXPECT_TRUE(beginsWith(audio, qelDeviceIds::Audio)) << audio;
    for (const char* midi : {qelDeviceIds::MidiIn, qelDeviceIds::MidiOut})
        EXPECT_TRUE(beginsWith(midi, qelDeviceIds::Midi)) << midi;
    EXPECT_EQ(std::string(qelDeviceIds::MidiIn), std::string(qelDeviceIds::Midi) + "In::");
    EXPECT_EQ(std::string(qelDeviceIds::MidiOut), std::string(qelDeviceIds::Midi) + "Out::");
    // Neither prefix may begin the other in this direction, or a caller testing for outputs first
    // would pick up inputs too.
    EXPECT_FALSE(beginsWith(qelDeviceIds::WASAPIIn, qelDeviceIds::WASAPIOut))
        << "an input endpoint is never taken for an output";
}

} // namespace
