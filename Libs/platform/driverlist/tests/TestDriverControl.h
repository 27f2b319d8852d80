#pragma once
// What a test sets and reads of the test driver library it loaded: the
// driver's answers (channels, sizes, rates, sample type) and a journal of the
// calls it received. The library exports one instance through ControlSymbol;
// a test reaches it by opening the same library file again (dlopen with
// RTLD_NOLOAD after the driver list loaded it, or RTLD_NOW to keep the
// library and its control loaded across driver closes).

#include "platform/driverlist/AudioDriver.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace testDriver {

struct Control
{
    int32_t numInputs = 2;
    int32_t numOutputs = 2;
    int32_t minSize = 64;
    int32_t maxSize = 2048;
    int32_t preferredSize = 256;
    int32_t granularity = -1;
    int32_t sampleType = asio::ASIOSTInt32LSB;
    double sampleRate = 48000.0;
    /// Rates canSampleRate answers for; others get `otherRateAnswer`.
    std::vector<double> clockRates{44100.0, 48000.0};
    asio::Error otherRateAnswer = asio::ASE_NoClock;
    asio::Error outputReadyAnswer = asio::ASE_OK;
    /// start() runs a thread that switches buffers every millisecond until
    /// stop(); otherwise the test switches them with pump().
    bool threaded = false;

    // Filled by the driver.
    const asio::Callbacks* callbacks = nullptr;
    asio::BufferInfo* bufferInfos = nullptr;
    int32_t numChannels = 0;
    int32_t bufferSize = 0;
    std::atomic<int> buffersSwitched{0};
    /// Set when disposeBuffers ran while the driver was still started.
    std::atomic<bool> disposedWhileRunning{false};

    std::mutex journalMutex;
    std::vector<std::string> journal;
    void note(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        journal.push_back(call);
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(journalMutex);
        return journal;
    }
    /// Test thread as the driver's thread: one buffer switch.
    void pump(int32_t index)
    {
        callbacks->bufferSwitch(index, 1);
        ++buffersSwitched;
    }
};

inline constexpr char ControlSymbol[] = "varnelTestDriverControl";
using ControlFunction = Control* (*)();

} // namespace testDriver
