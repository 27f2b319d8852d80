/*
 * Runs a qelHost on hardware that exists only as data: a test fills a Hardware, and enumerators
 * built over it answer the host's listing and opening requests from whatever it holds at that
 * moment. Opened devices write what the host asks of them into the shared DeviceLog, while the
 * client keeps the channel counts, buffer pointers and block lengths it was handed. HostRig ties
 * these together, and its hardware has to be described before initDevices for the host to find it
 * there. Restarting the rig builds a host without devices, so initDevices is needed again, while
 * the hardware and its log carry over.
 */
#pragma once
// A host on scripted hardware: audio devices the test describes (channels,
// formats, inputs and their errors), listed through the device manager's
// driver-list slot, and clients that record what reaches them.

#include "qelHost/qelClient.h"
#include "qelHost/qelHost.h"
#include "qelHost/qelHostRouting.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManager/DeviceEnumerator.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceManager.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hostTest {

/// One scripted audio device.
struct DeviceSpec
{
    std::string id;
    int outputs = 2;
    /// Channels of an attached input.
    int inputs = 0;
    // The names an attach request must match exactly; with the default empty list every request is
    // refused.
    std::vector<std::string> inputNames;
    /// Non-empty: attaching an input fails with this reason.
    std::string inputError;
    std::vector<int> rates{44100, 48000};
    std::vector<int> sizes{256, 512, 1024};
    /// False: listed, but every attempt to open it fails.
    bool opens = true;
};

/// What the GUI thread did to the devices, across reopenings.
struct DeviceLog
{
    std::vector<std::string> opened;
    std::vector<std::string> started;
    // Refused sizes are logged too, so an entry shows a request, not the size in force;
    // sampleRatesSet works the same way.
    std::vector<int> bufferSizesSet;
    std::vector<int> sampleRatesSet;
    std::vector<std::string> inputsSet;
};

// Has no thread of its own and ignores the callback given to start, so starting it makes no audio
// flow; blocks reach the host only when a test delivers them.
class ScriptedAudio : public qelAudioDevice
{
public:
    ScriptedAudio(const DeviceSpec& spec, DeviceLog& log) : m_spec(spec), m_log(log) {}
    std::string name() const override { return m_spec.id; }
    // The scripted count shows only while an input is attached: with inputs = 2 this is 0 at
    // first, 2 after a successful setInputChannel, and 0 again after a failed one.
    int numInputChannels() const override { return m_inputAttached ? m_spec.inputs : 0; }
    int numOutputChannels() const override { return m_spec.outputs; }
    std::vector<int> sampleRates() const override { return m_spec.rates; }
    std::vector<int> bufferSizes() const override { return m_spec.sizes; }
    bool setSampleRate(int rate) override
    {
        // Logged before the check, so a refusal leaves a trace: with the default rates, 96000 is
        // logged, returns false and leaves m_rate at 44100.
        m_log.sampleRatesSet.push_back(rate);
        if (std::find(m_spec.rates.begin(), m_spec.rates.end(), rate) == m_spec.rates.end())
            return false;
        m_rate = rate;
        return true;
    }
    bool setBufferSize(int frames) override
    {
        m_log.bufferSizesSet.push_back(frames);
        if (std::find(m_spec.sizes.begin(), m_spec.sizes.end(), frames) == m_spec.sizes.end())
            return false;
        m_size = frames;
        return true;
    }
    int sampleRate() const override { return m_rate; }
    int bufferSize() const override { return m_size; }
    std::vector<std::string> inputChannelNames() const override { return m_spec.inputNames; }
    bool setInputChannel(const std::string& name) override
    {
        m_log.inputsSet.push_back(name);
        // The result replaces the earlier state, so a failed attempt also detaches an input that
        // was attached. With inputNames {"Mic"}, asking for "Mic" attaches and then asking for
        // "Line" detaches. A non-empty inputError refuses even a listed name.
        m_inputAttached = m_spec.inputError.empty() &&
                          std::find(m_spec.inputNames.begin(), m_spec.inputNames.end(), name) != m_spec.inputNames.end();
        return m_inputAttached;
    }
    std::string inputChannelError() const override { return m_spec.inputError; }
    // Reads and clears in one step, so setting formatChanged once is reported to one poll and the
    // next gets false.
    bool takeFormatChanged() override { return std::exchange(formatChanged, false); }
    bool start(qelDeviceCallback*) override
    {
        m_log.started.push_back(m_spec.id);
        return running = true;
    }
    // Goes through start, so a restart adds another entry to the started log; nullptr will do
    // because start does not use its argument.
    bool restart() override { return start(nullptr); }
    void stop() override { running = false; }

    bool running = false;
    bool formatChanged = false;

private:
    // A copy taken at opening: editing Hardware::devices later changes what is listed and what the
    // next opening gets, not a device already open.
    const DeviceSpec m_spec;
    DeviceLog& m_log;
    // The starting rate and size are fixed, not taken from the spec; a spec that omits 44100 or
    // 512 still reports them until a setter succeeds.
    int m_rate = 44100;
    int m_size = 512;
    bool m_inputAttached = false;
};

// Keeps the callback it was started with, so a test can play the part of the port and send
// messages to the host through it.
class ScriptedMidiIn : public qelMidiInDevice
{
public:
    explicit ScriptedMidiIn(std::string id) : m_id(std::move(id)) {}
    std::string name() const override { return m_id; }
    bool start(qelDeviceCallback* to) override
    {
        callback = to;
        return running = true;
    }
    // The assignment yields false and the negation turns it into the success result, so stopping
    // succeeds even when the port was not running. The callback stays set; running is what tells
    // the state.
    bool stop() override { return !(running = false); }
    bool feedsMidiProcessors() const override { return true; }
    qelDeviceCallback* callback = nullptr;
    bool running = false;

private:
    std::string m_id;
};

class ScriptedMidiOut : public qelMidiOutDevice
{
public:
    explicit ScriptedMidiOut(std::string id) : m_id(std::move(id)) {}
    std::string name() const override { return m_id; }
    void send(const qelMidiMessage&) override {}
    void startTempoSync(double) override {}
    void pauseTempoSync() override {}
    void resumeTempoSync() override {}

private:
    std::string m_id;
};

/// The scripted hardware: what is plugged in now.
struct Hardware
{
    std::vector<DeviceSpec> devices;
    /// "Midi::In::" and "Midi::Out::" identifiers.
    std::vector<std::string> ports;
    /// The input ports opened, newest last.
    std::vector<qel::refptr<ScriptedMidiIn>> midiInputs;
    DeviceLog log;

    // Returns the first match, or null for an unknown id. The pointer goes into the devices
    // vector, so it holds only until that vector is changed.
    const DeviceSpec* find(const std::string& id) const
    {
        for (const DeviceSpec& d : devices)
            if (d.id == id)
                return &d;
        return nullptr;
    }
};

class ScriptedBackend : public DeviceEnumerator
{
public:
    ScriptedBackend(qelDeviceManager* manager, Hardware& hw) : DeviceEnumerator(manager), m_hw(hw) {}
    std::vector<std::string> deviceIds() override
    {
        std::vector<std::string> ids;
        for (const DeviceSpec& d : m_hw.devices)
            ids.push_back(d.id);
        return ids;
    }
    qelDevice* createDevice(const std::string& id) override
    {
        const DeviceSpec* spec = m_hw.find(id);
        // An unplugged device and one scripted not to open look alike to the caller, and neither
        // enters the opened log, which therefore lists successes only.
        if (!spec || !spec->opens)
            return nullptr;
        m_hw.log.opened.push_back(id);
        return new ScriptedAudio(*spec, m_hw.log);
    }

private:
    Hardware& m_hw;
};

class ScriptedPorts : public DeviceEnumerator
{
public:
    ScriptedPorts(qelDeviceManager* manager, Hardware& hw) : DeviceEnumerator(manager), m_hw(hw) {}
    std::vector<std::string> deviceIds() override { return m_hw.ports; }
    qelDevice* createDevice(const std::string& id) override
    {
        if (std::find(m_hw.ports.begin(), m_hw.ports.end(), id) == m_hw.ports.end())
            return nullptr;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        // "Midi::Out::Synth" becomes an output; every other listed id becomes an input.
        if (id.rfind("Midi::Out::", 0) == 0)
            return new ScriptedMidiOut(id);
        auto* port = new ScriptedMidiIn(id);
        // Lets a test reach the port's callback and running flag. Entries are not removed when a
        // port closes, so opening the same port twice leaves two, the later one last.
        m_hw.midiInputs.emplace_back(port);
        return port;
    }

private:
    Hardware& m_hw;
};

// The factories capture the hardware by reference and the enumerators keep that reference, so hw
// must outlive the host that receives these backends.
inline qelDeviceBackends scriptedBackends(Hardware& hw)
{
    qelDeviceBackends backends;
    backends.asio = [&hw](qelDeviceManager* m) { return new ScriptedBackend(m, hw); };
    backends.midi = [&hw](qelDeviceManager* m) { return new ScriptedPorts(m, hw); };
    return backends;
}

/// One client call as the device thread saw it.
struct Call
{
    int32_t numInputs = 0;
    int32_t numOutputs = 0;
    // These are the addresses handed over, not copies of the samples: compare them to see which
    // buffer was routed where. Null means the call had no such channel.
    float* input0 = nullptr;
    float* input1 = nullptr;
    float* output0 = nullptr;
    float* output1 = nullptr;
    int32_t frames = 0;
};

/// Records every call into fixed storage: the device thread neither
/// allocates nor locks in it.
class RecordingClient : public qelClient
{
public:
    static constexpr int MaxCalls = 64;
    using qelClient::qelClient;

    void process(qelAudioDevice*, int32_t numInputs, float** inputs, int32_t numOutputs, float** outputs,
                 int32_t frames) override
    {
        const int n = m_calls.load(std::memory_order_relaxed);
        // Past the limit a call is neither recorded nor marked: the 65th leaves its output buffers
        // as they came. Call clear between phases of a long test.
        if (n >= MaxCalls)
            return;
        Call& c = m_storage[size_t(n)];
        c.numInputs = numInputs;
        c.numOutputs = numOutputs;
        c.input0 = numInputs > 0 ? inputs[0] : nullptr;
        c.input1 = numInputs > 1 ? inputs[1] : nullptr;
        c.output0 = numOutputs > 0 ? outputs[0] : nullptr;
        c.output1 = numOutputs > 1 ? outputs[1] : nullptr;
        c.frames = frames;
        // Marks what the client was handed, so untouched channels show.
        for (int32_t ch = 0; ch < numOutputs; ++ch)
            for (int32_t i = 0; i < frames; ++i)
                outputs[ch][i] = 1.0f;
        // Stored last, with release, so a reader that loads the new count with acquire also sees
        // the finished entry. The relaxed load above is enough because process is the sole place
        // that advances the count, and it expects one calling thread at a time.
        m_calls.store(n + 1, std::memory_order_release);
    }
    void midiReceived(qelMidiInDevice* device, int32_t, const qelMidiMessage&) override
    {
        lastMidiDevice.store(device, std::memory_order_release);
    }
    void createKeyboardController(std::vector<qel::refptr<qelIdentifiedDevice>> devices) override
    {
        controllersCreatedFor = devices.size();
    }
    void removeKeyboardControllers() override { ++controllerRemovals; }
    std::string scriptedDeviceProperty(std::string deviceName, std::string classPropertyName) override
    {
        // Echoes both arguments so a test can see they arrived in order: "Synth" and "Gain" give
        // "Synth/Gain".
        return deviceName + "/" + classPropertyName;
    }
    void audioStopped() override { ++audioStops; }

    /// After the device thread was joined (or paused at a point).
    std::vector<Call> calls() const
    {
        const int n = m_calls.load(std::memory_order_acquire);
        return std::vector<Call>(m_storage.begin(), m_storage.begin() + n);
    }
    // Resets the count alone; old entries stay until overwritten. Must not run alongside process,
    // whose final store would bring the old count back.
    void clear() { m_calls.store(0, std::memory_order_relaxed); }

    size_t controllersCreatedFor = 0;
    int controllerRemovals = 0;
    /// audioStopped calls.
    int audioStops = 0;
    std::atomic<qelMidiInDevice*> lastMidiDevice{nullptr};

private:
    std::array<Call, MaxCalls> m_storage{};
    std::atomic<int> m_calls{0};
};

/// A host over scripted hardware with a recording client, saving its
/// configuration into a temporary folder.
class HostRig
{
public:
    // Tests for null, not empty: leaving the argument out selects the rig's own temporary folder,
    // while a folder passed in lets two rigs share one saved configuration.
    explicit HostRig(const QString& userDataDir = QString())
        : m_userDataDir(userDataDir.isNull() ? dir.path() : userDataDir)
    {
        make();
    }
    /// Destroys the host (which saves) and builds a new one: a restart.
    void restart()
    {
        // The client was built on a pointer to the host, so it goes first.
        client.reset();
        host.reset();
        make();
    }
    void initDevices() { host->initDevices(scriptedBackends(hw)); }

    qel::refptr<Property> property(const std::string& path) { return host->stateMap()->property(path); }
    StringListTranslator* list(const std::string& path)
    {
        return qobject_cast<StringListTranslator*>(property(path)->translator());
    }
    std::vector<std::string> entries(const std::string& path)
    {
        std::vector<std::string> result;
        for (const QString& e : list(path)->getQStringList())
            result.push_back(e.toStdString());
        return result;
    }
    std::string current(const std::string& path) { return list(path)->string().toStdString(); }
    /// Selects an entry by its text, as the user interface does.
    void select(const std::string& path, const std::string& text)
    {
        StringListTranslator* l = list(path);
        const int index = l->indexOf(text.c_str());
        // A fatal assertion in a helper leaves only the helper: the selection is skipped, but the
        // calling test runs on unless it checks for the failure.
        ASSERT_GE(index, 0) << text << " is no entry of " << path;
        l->setCurrentIdx(index);
    }
    std::string text(const std::string& path)
    {
        auto* t = qobject_cast<StringTranslator*>(property(path)->translator());
        // The marker keeps a property of another kind apart from a text that is merely empty.
        return t ? t->string().toStdString() : std::string("<no text>");
    }
    bool isOn(const std::string& path)
    {
        auto* t = qobject_cast<TwoStateTranslator*>(property(path)->translator());
        // False means either switched off or not a two-state property at all.
        return t && t->state();
    }
    void setOn(const std::string& path, bool on)
    {
        qobject_cast<TwoStateTranslator*>(property(path)->translator())->setState(on);
    }
    // Null when no device is open or the open one is not scripted. Ask again after a change of
    // device rather than keeping the pointer.
    ScriptedAudio* current() { return dynamic_cast<ScriptedAudio*>(host->currentAudioDevice()); }

    varnel::test::TempDir dir;
    // Declared before host, and so destroyed after it: open devices and enumerators refer to this
    // object until the host is gone.
    Hardware hw;
    std::unique_ptr<qelHost> host;
    std::unique_ptr<RecordingClient> client;

private:
    void make()
    {
        host = std::make_unique<qelHost>(
            std::map<std::string, std::string>{{"UserDataDir", m_userDataDir.toStdString()}});
        client = std::make_unique<RecordingClient>(host.get());
    }
    QString m_userDataDir;
};

} // namespace hostTest
