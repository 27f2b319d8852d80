// A driver library for the tests, built in one variant per behaviour of its
// init (TEST_DRIVER_INIT): ready, refused, crashing, throwing an exception
// and catching it, or never returning. The ready variant streams 32-bit
// integer buffers under the control of testDriver::Control.
#include "TestDriverControl.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#define INIT_READY 0
#define INIT_REFUSED 1
#define INIT_CRASH 2
#define INIT_THROW 3
#define INIT_HANG 4

#ifndef TEST_DRIVER_INIT
// A build that sets nothing gets the ready variant.
#define TEST_DRIVER_INIT INIT_READY
#endif

namespace {

// Belongs to the loaded library and not to a driver, so settings and notes carry over from one
// TestDriver to the next while the library stays loaded.
testDriver::Control g_control;

// Channel counts, sizes and rates are answered from g_control, so a test changes them there and
// needs no other build; only init differs between the variants.
class TestDriver final : public asio::AudioDriver
{
public:
    int32_t init(void*) override
    {
        g_control.note("init");
#if TEST_DRIVER_INIT == INIT_REFUSED
        return 0;
#elif TEST_DRIVER_INIT == INIT_CRASH
        // Writing through a pointer to volatile keeps the compiler from dropping the store, so the
        // process really faults here.
        volatile int* nowhere = nullptr;
        *nowhere = 1;
        return 1;
#elif TEST_DRIVER_INIT == INIT_THROW
        // The exception is caught inside init and never crosses into the host; the driver still
        // reports itself ready.
        try {
            throw std::runtime_error("the driver's own trouble");
        } catch (const std::exception&) {
        }
        return 1;
#elif TEST_DRIVER_INIT == INIT_HANG
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
#else
        return 1;
#endif
    }
    void getErrorMessage(char* text) override { std::strcpy(text, "test driver refused"); }
    int32_t getDriverVersion() override { return 7; }
    asio::Error start() override
    {
        g_control.note("start");
        // Set before the thread starts, because run() leaves its loop as soon as it reads false.
        m_running = true;
        if (g_control.threaded)
            m_thread = std::thread([this] { run(); });
        return asio::ASE_OK;
    }
    asio::Error stop() override
    {
        g_control.note("stop");
        // Cleared before the join, which would otherwise wait forever on run(). Once joined, the
        // thread pumps no more. Without a thread, or on a second stop, the join is skipped.
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
        return asio::ASE_OK;
    }
    asio::Error getChannels(int32_t* in, int32_t* out) override
    {
        *in = g_control.numInputs;
        *out = g_control.numOutputs;
        return asio::ASE_OK;
    }
    asio::Error getLatencies(int32_t* in, int32_t* out) override
    {
        *in = 32;
        *out = 64;
        return asio::ASE_OK;
    }
    asio::Error getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferred, int32_t* granularity) override
    {
        *minSize = g_control.minSize;
        *maxSize = g_control.maxSize;
        *preferred = g_control.preferredSize;
        *granularity = g_control.granularity;
        return asio::ASE_OK;
    }
    asio::Error canSampleRate(double rate) override
    {
        // Rates are compared exactly, with no tolerance; one not in clockRates gets
        // otherRateAnswer, which the test chooses.
        for (double r : g_control.clockRates)
            if (r == rate)
                return asio::ASE_OK;
        return g_control.otherRateAnswer;
    }
    asio::Error getSampleRate(double* rate) override
    {
        *rate = g_control.sampleRate;
        return asio::ASE_OK;
    }
    asio::Error setSampleRate(double rate) override
    {
        g_control.sampleRate = rate;
        return asio::ASE_OK;
    }
    asio::Error getChannelInfo(asio::ChannelInfo* info) override
    {
        info->type = g_control.sampleType;
        return asio::ASE_OK;
    }
    asio::Error createBuffers(asio::BufferInfo* infos, int32_t n, int32_t size, const asio::Callbacks* cb) override
    {
        g_control.note("createBuffers " + std::to_string(size));
        // Two halves per channel in one block: 2 channels of 64 samples take 256 integers, all
        // zeroed. This may move the block, so pointers handed out by an earlier call are no longer
        // valid.
        m_memory.assign(size_t(n) * 2 * size_t(size), 0);
        // Channel i's half b starts at (2 * i + b) * size; with size 64, the second half of
        // channel 1 starts at 192.
        for (int32_t i = 0; i < n; ++i)
            for (int b = 0; b < 2; ++b)
                infos[i].buffers[b] = m_memory.data() + (size_t(i) * 2 + size_t(b)) * size_t(size);
        // The callbacks and infos are kept as pointers, not copied, so the caller must keep both
        // alive until disposeBuffers.
        g_control.callbacks = cb;
        g_control.bufferInfos = infos;
        g_control.numChannels = n;
        g_control.bufferSize = size;
        return asio::ASE_OK;
    }
    asio::Error disposeBuffers() override
    {
        g_control.note("disposeBuffers");
        // Disposing before stop() is only recorded, for the test to check; the call still goes
        // through.
        if (m_running)
            g_control.disposedWhileRunning = true;
        g_control.callbacks = nullptr;
        g_control.bufferInfos = nullptr;
        g_control.numChannels = 0;
        return asio::ASE_OK;
    }
    // Counts whole buffers only: 3 switches of 64 samples give position 192.
    asio::Error getSamplePosition(int64_t* position, int64_t* systemTime) override
    {
        *position = int64_t(g_control.buffersSwitched.load()) * g_control.bufferSize;
        *systemTime = 0;
        return asio::ASE_OK;
    }
    asio::Error outputReady() override { return g_control.outputReadyAnswer; }
    void release() override
    {
        g_control.note("release");
        // Nothing may touch the driver after this. A threaded driver must be stopped first, since
        // destroying a std::thread that was not joined ends the program.
        delete this;
    }

private:
    void run()
    {
        int32_t index = 0;
        // Pumps the two halves in turn, 0, 1, 0 and so on, about a millisecond apart whatever the
        // sample rate, until stop() clears the flag.
        while (m_running) {
            g_control.pump(index);
            index ^= 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<bool> m_running{false};
    std::thread m_thread;
    std::vector<int32_t> m_memory;
};

} // namespace

// C linkage keeps the name unmangled, so that dlsym finds it by the text of asio::CreateSymbol;
// the visibility attribute exports it even from a build that hides symbols by default. The caller
// destroys the driver with release().
extern "C" __attribute__((visibility("default"))) asio::AudioDriver* varnelCreateAudioDriver()
{
    return new TestDriver;
}

// Gives a test the same g_control this library's drivers use. The pointer is valid only while the
// library stays loaded.
extern "C" __attribute__((visibility("default"))) testDriver::Control* varnelTestDriverControl()
{
    return &g_control;
}
