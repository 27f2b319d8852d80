#pragma once
// Endpoint audio: the calls the endpoint devices make of the system's audio
// service, shaped like an endpoint-and-client audio API. An API lists the
// active endpoints (render or capture) and the default render endpoint; an
// endpoint activates audio clients; a client negotiates a format in shared or
// exclusive mode, is initialised for a buffer duration, signals an event once
// per period and moves interleaved 32-bit float frames.
//
// Two implementations: AlsaEndpointApi (the sound cards of this machine) and
// FakeEndpointApi (scripted endpoints for tests).
//
// Durations are in 100-nanosecond units, as the devices compute them.
// Samples are always interleaved 32-bit floats: a client never hands out
// another sample format, so a device can never play integer samples as
// floats.
//
// Threads: listing and activation run on the GUI thread. A client is used by
// one thread at a time: the GUI thread sets it up and starts it, the audio
// thread then waits on it, fills and drains its buffers; stop() again runs on
// the GUI thread after the audio thread let go of the client (or on the audio
// thread itself during a recovery).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace endpointaudio {

/// Outcome of a call. Negative values are failures; the names the devices
/// log for them are those of resultName().
enum class Result : int32_t {
    Ok = 0,
    /// Success, with a qualification: the format is not supported as asked,
    /// but the closest match that came back is.
    False = 1,
    Pointer = -1,
    InvalidArg = -2,
    NotInitialized = -3,
    AlreadyInitialized = -4,
    WrongEndpointType = -5,
    DeviceInvalidated = -6,
    NotStopped = -7,
    BufferTooLarge = -8,
    OutOfOrder = -9,
    UnsupportedFormat = -10,
    InvalidSize = -11,
    DeviceInUse = -12,
    BufferOperationPending = -13,
    ThreadNotRegistered = -14,
    ExclusiveModeNotAllowed = -15,
    EndpointCreateFailed = -16,
    ServiceNotRunning = -17,
    EventHandleNotExpected = -18,
    ExclusiveModeOnly = -19,
    BufDurationPeriodNotEqual = -20,
    EventHandleNotSet = -21,
    IncorrectBufferSize = -22,
    BufferSizeError = -23,
    CpuUsageExceeded = -24,
    BufferError = -25,
    BufferSizeNotAligned = -26,
    InvalidDevicePeriod = -27,
    NotInitialisedForThread = -28,
    NotFound = -29,
    Unexpected = -30,
};

inline bool succeeded(Result r) { return int32_t(r) >= 0; }
/// The published name of a failure (for instance "AUDCLNT_E_UNSUPPORTED_FORMAT"),
/// "UNKNOWN ERROR" for a code without one; empty for successes.
std::string resultName(Result r);

enum class DataFlow { Render, Capture };
enum class ShareMode { Shared, Exclusive };

/// The stream format: interleaved 32-bit float frames.
struct MixFormat
{
    int channels = 0;
    int sampleRate = 0;
    int bitsPerSample = 32;
    /// bits x channels x rate / 8.
    int averageBytesPerSecond() const { return bitsPerSample * channels * sampleRate / 8; }
};

/// An auto-reset event: set() wakes one wait, or the next wait when nobody
/// waits yet. Any thread may set it; one thread waits.
class EndpointEvent
{
public:
    EndpointEvent();
    ~EndpointEvent();
    EndpointEvent(const EndpointEvent&) = delete;
    EndpointEvent& operator=(const EndpointEvent&) = delete;

    void set();
    /// True when it was set (and resets it); false after the time-out.
    bool wait(std::chrono::milliseconds timeout);
    /// A descriptor that polls readable while the event is set (ALSA waits on
    /// it beside the sound card's own descriptors).
    int fd() const { return m_fd; }
    /// Resets without waiting.
    void clear();

private:
    int m_fd;
};

/// How a wait for the next period ended.
enum class WaitOutcome { Signalled, TimedOut, Failed };

/// The session of one endpoint with the audio service.
class AudioClient
{
public:
    virtual ~AudioClient();

    virtual Result getMixFormat(MixFormat& format) = 0;
    /// Default and minimum period, in 100 ns.
    virtual Result getDevicePeriod(int64_t& defaultPeriod, int64_t& minimumPeriod) = 0;
    /// Ok, UnsupportedFormat, or (shared mode with `closest`) False with the
    /// closest supported format written there.
    virtual Result isFormatSupported(ShareMode mode, const MixFormat& format, MixFormat* closest) = 0;
    /// Prepares a stream of `bufferDuration` (100 ns) signalling per period.
    /// Exclusive mode may answer BufferSizeNotAligned; getBufferSize then
    /// tells the aligned size.
    virtual Result initialize(ShareMode mode, int64_t bufferDuration, int64_t period, const MixFormat& format) = 0;
    virtual Result getBufferSize(uint32_t& frames) = 0;
    /// Frames queued for playing (render) or waiting (capture).
    virtual Result getCurrentPadding(uint32_t& frames) = 0;
    virtual Result setEventHandle(EndpointEvent* event) = 0;
    /// The render or capture side for the endpoint's flow; WrongEndpointType
    /// for the other.
    virtual Result getService(DataFlow flow) = 0;
    virtual Result start() = 0;
    virtual Result stop() = 0;

    // Render side.
    virtual Result getRenderBuffer(uint32_t frames, float** data) = 0;
    virtual Result releaseRenderBuffer(uint32_t frames) = 0;

    // Capture side: one packet at a time.
    virtual Result getNextPacketSize(uint32_t& frames) = 0;
    virtual Result getCaptureBuffer(float** data, uint32_t& frames, bool& silent) = 0;
    virtual Result releaseCaptureBuffer(uint32_t frames) = 0;

    /// Audio thread: waits until the client's event is set or the endpoint
    /// needs service. The default waits on the event alone.
    virtual WaitOutcome waitForPeriod(EndpointEvent& event, std::chrono::milliseconds timeout);
};

/// One active endpoint.
class Endpoint
{
public:
    virtual ~Endpoint();
    virtual DataFlow flow() const = 0;
    /// For instance "Speakers (USB Audio Device)"; empty when unreadable.
    virtual std::string friendlyName() const = 0;
    /// The adapter's own name, for instance "USB Audio Device".
    virtual std::string adapterFriendlyName() const = 0;
    /// The identifier of the device the endpoint's first connector leads to;
    /// a USB adapter's holds "usb" and "vid_VVVV&pid_PPPP".
    virtual Result adapterId(std::string& id) const = 0;
    /// A new client, or null with the reason in `result`.
    virtual std::unique_ptr<AudioClient> activate(Result& result) = 0;
};

class EndpointApi
{
public:
    virtual ~EndpointApi();
    /// The active endpoints of both flows, in the system's order.
    virtual Result enumerate(std::vector<std::shared_ptr<Endpoint>>& endpoints) = 0;
    /// The default render endpoint for multimedia, or NotFound.
    virtual Result defaultRenderEndpoint(std::shared_ptr<Endpoint>& endpoint) = 0;
};

} // namespace endpointaudio
