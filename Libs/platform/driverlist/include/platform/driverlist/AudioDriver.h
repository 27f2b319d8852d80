#pragma once
// The interface of a pro-audio driver loaded from a driver library: the
// operations the device layer calls (initialise, read channels, sizes and
// rates, create double buffers, start, stop, dispose) and the four callbacks
// the driver calls from its own thread. Our own shape of the driver model
// the device layer is written against; the numbers below (error codes, the
// sample type, message selectors) are those that model defines, so the
// device logic keeps them as named constants.
//
// A driver library exports one C function, named by CreateSymbol, that
// returns a new driver; release() destroys it. The library stays loaded
// while its driver lives (AsioDriverList closes it after release()).

#include <cstdint>

namespace asio {

using Error = int32_t;

/// Results of the driver operations.
enum ErrorCode : Error {
    ASE_OK = 0,
    ASE_SUCCESS = 0x3f4847a0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

/// The channel sample type the device layer accepts (32-bit little-endian
/// integer); drivers may report others, which the device refuses.
enum SampleType : int32_t {
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
};

/// Selectors of the driver-to-host message callback.
enum MessageSelector : int32_t {
    kAsioSelectorSupported = 1,
    kAsioEngineVersion = 2,
    kAsioResetRequest = 3,
    kAsioBufferSizeChange = 4,
    kAsioResyncRequest = 5,
    kAsioLatenciesChanged = 6,
    kAsioSupportsTimeInfo = 7,
    kAsioSupportsTimeCode = 8,
    kAsioSupportsInputMonitor = 10,
};

/// Flags of Time::flags.
enum TimeFlags : uint32_t {
    kSystemTimeValid = 1,
    kSamplePositionValid = 2,
};

/// One channel's pair of buffers, filled by createBuffers.
struct BufferInfo
{
    int32_t isInput = 0;
    int32_t channelNum = 0;
    void* buffers[2] = {nullptr, nullptr};
};

struct ChannelInfo
{
    int32_t channel = 0;
    int32_t isInput = 0;
    int32_t isActive = 0;
    int32_t channelGroup = 0;
    int32_t type = 0;
    char name[32] = {};
};

/// Timing of one buffer switch.
struct Time
{
    int64_t samplePosition = 0;
    /// Nanoseconds.
    int64_t systemTime = 0;
    uint32_t flags = 0;
};

/// What the driver calls, on its own thread.
struct Callbacks
{
    void (*bufferSwitch)(int32_t index, int32_t directProcess);
    void (*sampleRateDidChange)(double rate);
    int32_t (*asioMessage)(int32_t selector, int32_t value, void* message, double* opt);
    Time* (*bufferSwitchTimeInfo)(Time* params, int32_t index, int32_t directProcess);
};

class AudioDriver
{
public:
    /// Returns 1 when the driver is ready; anything else means unusable.
    virtual int32_t init(void* systemHandle) = 0;
    virtual void getErrorMessage(char* text) = 0;
    virtual int32_t getDriverVersion() = 0;
    virtual Error start() = 0;
    /// Returns once the driver's thread calls back no more.
    virtual Error stop() = 0;
    virtual Error getChannels(int32_t* numInputs, int32_t* numOutputs) = 0;
    virtual Error getLatencies(int32_t* inputLatency, int32_t* outputLatency) = 0;
    virtual Error getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize, int32_t* granularity) = 0;
    virtual Error canSampleRate(double rate) = 0;
    virtual Error getSampleRate(double* rate) = 0;
    virtual Error setSampleRate(double rate) = 0;
    virtual Error getChannelInfo(ChannelInfo* info) = 0;
    virtual Error createBuffers(BufferInfo* infos, int32_t numChannels, int32_t bufferSize,
                                const Callbacks* callbacks) = 0;
    virtual Error disposeBuffers() = 0;
    virtual Error getSamplePosition(int64_t* position, int64_t* systemTime) = 0;
    virtual Error outputReady() = 0;
    /// Destroys the driver.
    virtual void release() = 0;

protected:
    ~AudioDriver() = default;
};

/// The C function every driver library exports: AudioDriver* (void).
inline constexpr char CreateSymbol[] = "varnelCreateAudioDriver";
using CreateFunction = AudioDriver* (*)();

} // namespace asio
