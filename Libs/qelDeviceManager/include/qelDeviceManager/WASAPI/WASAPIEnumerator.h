#pragma once
// The enumerator of the endpoint audio backend and its audio thread.
//
// Listing. Render endpoints are offered as "Audio::WASAPI::" + friendly name,
// capture endpoints as "Audio::In::WASAPI::" + friendly name; an endpoint on
// a USB adapter gets the suffix "&DEVICEID&USB&vvvv:pppp" (vendor and
// product, four lower-case hex digits each). "Audio::Default" stands for the
// system's default render endpoint and is resolved when a device is opened.
// The endpoint table is built at construction and by every deviceIds().
//
// Opening. createDevice() makes a WASAPIAudioOutDevice or WASAPIAudioInDevice
// for a listed identifier and keeps it in the open-device table (no
// reference) until the device is destroyed; opening the identifier again
// returns the same device.
//
// The audio thread runs from construction to destruction and serves one
// output at a time: the first running output in identifier order. Each cycle
// it waits for the output's period (at most the wait time-out), reads every
// packet the attached input has waiting into a FIFO, calls the output's
// callback with the output's free room in frames (and exactly that many input
// frames when the FIFO holds them, else no input), and writes the result to
// the output. The wait is on the output alone, so an input that stalls never
// stalls the output; an input whose read fails restarts its stream alone. A
// time-out or a failed wait re-initialises the output (recover), which
// raises its format-changed flag; a wait that keeps failing is retried once
// per time-out, never in a busy loop.
//
// Hand-over. The GUI thread owns the open-device table. After each change of
// a device's running state or of the table it publishes the output to serve
// (m_served, seq_cst). The audio thread takes the published output, marks it
// busy (m_busy, seq_cst) and re-checks the publication before touching it; it
// clears the mark at the end of the cycle after counting the cycle. A GUI-side
// stop unpublishes first and then waits, in 1 ms steps and waking the
// output's event, until the busy mark is gone or a cycle has ended
// (waitForAudioThread): a cycle that started after the unpublication cannot
// pick the device, so none uses it afterwards. The audio thread takes no lock
// and never waits for the GUI thread; it allocates only when a larger block
// than ever before arrives (the channel buffers and the FIFO grow, never
// shrink) and when a recovery re-reads an endpoint.
//
// The thread asks for real-time (FIFO) scheduling and carries on at normal
// priority when that is refused, as it is without the privilege.

#include "qelDeviceManager/EndpointEnumerator.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace endpointaudio {
class Endpoint;
class EndpointApi;
} // namespace endpointaudio

class WASAPIDevice;
class WASAPIAudioOutDevice;
class WASAPIInputFifo;

/// Non-interleaved float channels that grow and never shrink.
struct WASAPIChannelBuffer
{
    /// Does nothing when both the channel count and the frame capacity are
    /// already large enough; otherwise reallocates (contents are lost).
    void ensure(int channels, int frames);
    float** channels() { return pointers.data(); }

    std::vector<std::vector<float>> storage;
    std::vector<float*> pointers;
    int channelCount = 0;
    int frameCapacity = 0;
};

class WASAPIEnumerator : public EndpointEnumerator
{
public:
    /// Whether the audio thread got real-time scheduling.
    enum class Scheduling { NotAsked, RealTime, Refused };

    static constexpr std::chrono::milliseconds DefaultWaitTimeout{1000};

    /// Lists the endpoints of `api` and starts the audio thread. Tests may
    /// shorten the wait after which a silent output is recovered.
    WASAPIEnumerator(qelDeviceManager* manager, std::shared_ptr<endpointaudio::EndpointApi> api,
                     std::chrono::milliseconds waitTimeout = DefaultWaitTimeout);
    /// Ends the audio thread (within one cycle), then detaches the devices
    /// that are still open.
    ~WASAPIEnumerator() override;

    /// "Audio::Default" and the render identifiers; empty when there is no
    /// render endpoint. Enumerates anew.
    std::vector<std::string> deviceIds() override;
    /// The device of a listed identifier, or null.
    qelDevice* createDevice(const std::string& id) override;
    /// The capture identifiers of the endpoint table.
    virtual std::vector<std::string> inputDeviceIds();
    /// The identifier of the default render endpoint; empty on failure.
    virtual std::string getDefaultDeviceName();
    /// The endpoint's friendly name without its adapter's name in
    /// parentheses; empty for an identifier not listed.
    std::string deviceDisplayName(const std::string& id) override;

    void enumerateDevices();
    /// False when the thread already runs.
    bool startAudioThread();
    /// Called by a device's destructor.
    void unregisterDevice(WASAPIDevice* device);
    /// GUI thread: a device started or stopped; publishes the output to
    /// serve. Does nothing on the audio thread.
    void runningChanged();
    /// GUI thread: returns once no cycle of the audio thread that began
    /// before the call is running. At once on the audio thread itself.
    void waitForAudioThread();
    bool onAudioThread() const;

    /// Audio thread: the buffers a cycle reads the input into and renders
    /// the output from.
    WASAPIChannelBuffer& inputBuffer() { return m_inputBuffer; }
    WASAPIChannelBuffer& outputBuffer() { return m_outputBuffer; }

    Scheduling scheduling() const { return m_scheduling.load(std::memory_order_acquire); }
    /// Cycles the audio thread completed (tests, benchmarks).
    uint64_t cycles() const { return m_cycles.load(std::memory_order_acquire); }

    /// "&DEVICEID&USB&vvvv:pppp" for an adapter identifier holding "usb" and
    /// "vid_vvvv&pid_pppp" with non-zero numbers; empty otherwise.
    static std::string usbSuffix(const std::string& adapterId);
    /// The friendly name cut before the adapter name, as deviceDisplayName.
    static std::string shortName(const std::string& friendlyName, const std::string& adapterName);

private:
    std::string identifierOf(const endpointaudio::Endpoint& endpoint, const char* failureWarning);
    void audioThread(int key);
    void runCycle(int key, WASAPIAudioOutDevice* output);
    void readInput(WASAPIAudioOutDevice* output);
    void askForRealTime();

    const std::shared_ptr<endpointaudio::EndpointApi> m_api;
    const std::chrono::milliseconds m_waitTimeout;
    std::map<std::string, std::shared_ptr<endpointaudio::Endpoint>> m_endpoints; // GUI thread
    std::map<std::string, WASAPIDevice*> m_openDevices;                          // GUI thread
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
    std::atomic<int> m_generation{0};
    std::atomic<WASAPIAudioOutDevice*> m_served{nullptr};
    std::atomic<WASAPIAudioOutDevice*> m_busy{nullptr};
    std::atomic<uint64_t> m_cycles{0};
    std::atomic<Scheduling> m_scheduling{Scheduling::NotAsked};
    // Audio thread only.
    WASAPIChannelBuffer m_inputBuffer;
    WASAPIChannelBuffer m_outputBuffer;
    WASAPIChannelBuffer m_callbackInput;
    std::unique_ptr<WASAPIInputFifo> m_inputFifo;
    std::chrono::steady_clock::time_point m_lastInputRestart;
};
