#pragma once
// The endpoint audio devices: WASAPIAudioOutDevice plays to a render
// endpoint, WASAPIAudioInDevice records from a capture endpoint and serves as
// the input attached to an output. Both hold an endpoint of the endpoint
// audio service, the audio client of the running stream, the formats the
// endpoint offers, and the event that wakes the enumerator's audio thread
// (WASAPIEnumerator), which calls the output's callback and hands the
// rendered block back to the device. The devices start no thread.
//
// Formats. A device starts with the endpoint's mix rate, channel count and
// default buffer size (its default period at the mix rate). Offered buffer
// sizes are those of 32..2048 frames whose duration is at least the
// endpoint's minimum period, plus the default. An input also offers the
// common rates the endpoint accepts in either mode. Samples cross the
// endpoint as interleaved 32-bit floats (the endpoint service converts to the
// card's own format), and the callback as one float array per channel.
//
// Start. An output tries its rate in exclusive mode, then shared mode; when
// both refuse it falls back to the mix rate and offers only that. It imposes
// its rate and size on an attached input; an input that refuses either is
// detached and the reason kept as the input-channel error; an input that
// does not start is detached with "Failed to start device.".
//
// Threads. start, stop, the setters and setInputChannel run on the GUI
// thread; framesAvailable, audioRenderThread, read and recover (with the
// start it makes) run on the audio thread during its cycle. stop() returns
// only after the audio thread has left any cycle that used the device
// (WASAPIEnumerator::waitForAudioThread), except on the audio thread itself,
// which never waits for itself. The name, the offered sets and the error
// text can be rewritten by a recovery on the audio thread while the GUI
// thread reads them: a mutex guards them, taken by the audio thread only in
// that rare recovery. Rate, size, running state, the callback and the
// attached input are atomics, read on the audio thread every cycle.

#include "qelBase/Refcounted.h"
#include "qelDeviceManager/qelDevice.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace endpointaudio {
class AudioClient;
class Endpoint;
class EndpointEvent;
enum class Result : int32_t;
enum class WaitOutcome;
} // namespace endpointaudio

class WASAPIEnumerator;
class WASAPIAudioInDevice;
struct WASAPIChannelBuffer;

class WASAPIDevice : public qelAudioDevice
{
public:
    ~WASAPIDevice() override;

    std::string name() const override;
    std::vector<int> sampleRates() const override;
    std::vector<int> bufferSizes() const override;
    /// True at once for the current rate; false for a rate not offered.
    /// Otherwise a running device is stopped, changed and started again.
    bool setSampleRate(int rate) override;
    bool setBufferSize(int frames) override;
    int sampleRate() const override { return m_sampleRate.load(std::memory_order_relaxed); }
    int bufferSize() const override { return m_bufferSize.load(std::memory_order_relaxed); }
    /// The enumerator's capture identifiers; empty once it is gone.
    std::vector<std::string> inputChannelNames() const override;
    bool setInputChannel(const std::string& name) override;
    bool setInputChannel(int index) override;
    bool takeFormatChanged() override;
    bool restart() override;

    virtual bool isOutput() const = 0;
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    /// Reads name, formats and defaults from the endpoint.
    virtual bool initFromDevice() = 0;

    /// Audio thread: re-reads the endpoint, starts again with the stored
    /// callback and raises the format-changed flag; false when either fails.
    bool recover();
    /// Audio thread: waits for the device's next period.
    endpointaudio::WaitOutcome waitForPeriod(std::chrono::milliseconds timeout);

    void setName(const std::string& name);
    /// Clears the enumerator back-pointer when it is `enumerator`.
    void detachEnumerator(WASAPIEnumerator* enumerator);
    qelDeviceCallback* callback() const { return m_callback.load(std::memory_order_acquire); }
    /// The attached input, or null (outputs only). Read by the audio thread.
    WASAPIAudioInDevice* attachedInput() const { return m_inputForThread.load(std::memory_order_acquire); }
    endpointaudio::EndpointEvent* event() const { return m_event.get(); }

    /// True for a success; otherwise the warning "Error:" and the code's name.
    static bool checkError(endpointaudio::Result result);
    /// The duration in 100 ns of `frames` at `rate`, truncated as the
    /// endpoint service expects it.
    static int64_t duration(int frames, int rate);

protected:
    WASAPIDevice(std::shared_ptr<endpointaudio::Endpoint> endpoint, WASAPIEnumerator* enumerator);

    virtual bool startClient() = 0;
    virtual void stopClient() = 0;

    /// The shared part of initFromDevice: a temporary client's mix format and
    /// periods become the channel count, rate and offered sizes. `probeRates`
    /// adds the common rates the endpoint accepts (inputs). Warns with
    /// `what` ("AudioIn->initFromDevice()") when not empty.
    bool readEndpointFormats(bool probeRates, const char* what);
    std::unique_ptr<endpointaudio::AudioClient> activate();
    /// Replaces the attached input. On the audio thread the old one is kept
    /// until the GUI thread next changes the attachment, so that it is never
    /// destroyed there.
    void attachInput(qel::refptr<WASAPIAudioInDevice> input);
    /// GUI thread: tells the enumerator that a running state changed.
    void runningChanged();
    bool onAudioThread() const;

    const std::shared_ptr<endpointaudio::Endpoint> m_endpoint;
    std::unique_ptr<endpointaudio::AudioClient> m_client;
    mutable std::mutex m_formatMutex; // guards the name, the sets and the output's error text
    std::string m_name;
    std::set<int> m_sampleRates;
    std::set<int> m_bufferSizes;
    std::atomic<int> m_channels{0};
    std::atomic<int> m_sampleRate{0};
    std::atomic<int> m_bufferSize{0};
    std::atomic<qelDeviceCallback*> m_callback{nullptr};
    std::atomic<WASAPIEnumerator*> m_enumerator;
    qel::refptr<WASAPIAudioInDevice> m_input;
    std::vector<qel::refptr<WASAPIAudioInDevice>> m_retiredInputs;
    std::atomic<WASAPIAudioInDevice*> m_inputForThread{nullptr};
    std::unique_ptr<endpointaudio::EndpointEvent> m_event;
    std::atomic<bool> m_formatChanged{false};
    std::atomic<bool> m_running{false};
    /// Channels of the stream the last start initialised.
    std::atomic<int> m_streamChannels{0};

private:
    bool change(std::atomic<int>& value, const std::set<int>& offered, int wanted);
};

class WASAPIAudioOutDevice : public WASAPIDevice
{
public:
    WASAPIAudioOutDevice(std::shared_ptr<endpointaudio::Endpoint> endpoint, WASAPIEnumerator* enumerator);
    ~WASAPIAudioOutDevice() override;

    int numInputChannels() const override;
    int numOutputChannels() const override { return m_channels.load(std::memory_order_relaxed); }
    std::string inputChannelError() const override;
    bool start(qelDeviceCallback* callback) override;
    void stop() override;

    bool isOutput() const override { return true; }
    bool initFromDevice() override;
    /// Audio thread: free room in the render buffer, in frames; 0 when
    /// stopped or on any failure.
    int framesAvailable();
    /// Audio thread: interleaves `frames` frames of `channels` into the
    /// render buffer. False (and nothing written) without room.
    bool audioRenderThread(float** channels, int frames);

protected:
    bool startClient() override;
    void stopClient() override;

private:
    void setInputError(const std::string& text);
    bool imposeFormatOnInput(int rate);

    std::string m_inputError; // guarded by m_formatMutex
};

class WASAPIAudioInDevice : public WASAPIDevice
{
public:
    WASAPIAudioInDevice(std::shared_ptr<endpointaudio::Endpoint> endpoint, WASAPIEnumerator* enumerator);
    ~WASAPIAudioInDevice() override;

    int numInputChannels() const override { return m_channels.load(std::memory_order_relaxed); }
    int numOutputChannels() const override { return 0; }
    bool start(qelDeviceCallback* callback) override;
    void stop() override;

    bool isOutput() const override { return false; }
    bool initFromDevice() override;
    /// Audio thread: de-interleaves at most one waiting packet into `buffer`
    /// and tells its frames (0 when none waited). False on failure.
    bool read(WASAPIChannelBuffer& buffer, int& frames);
    /// Audio thread: the input alone failed; starts its stream anew with the
    /// same format. False when that fails too.
    bool restartStream();

protected:
    bool startClient() override;
    void stopClient() override;
};
