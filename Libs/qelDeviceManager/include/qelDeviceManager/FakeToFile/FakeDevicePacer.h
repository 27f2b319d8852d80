#pragma once
// When the fake file device's writer thread renders its next block.
//
// A sound card asks for a block each time it has played one, so the engine
// runs at the pace of the sample rate; the fake device does the same by
// default (RealTimeBlockPacer), which keeps everything that runs beside the
// engine against the clock (read-ahead streaming, MIDI timing) in step with
// the file. Tests and headless renders that only want the file choose
// FreeRunningBlockPacer and run as fast as the engine renders.
//
// The calls of one run, and their threads:
//   runStarts         host thread, in start(), before the writer thread exists;
//   waitForNextBlock  writer thread, before each block;
//   stopRequested     host thread, in stop(), after the run was told to end
//                     and before the writer thread is joined.
// A wait must return promptly once stopRequested() was called, also when the
// call came before the wait began.

#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <mutex>

class FakeDevicePacer
{
public:
    virtual ~FakeDevicePacer();
    virtual void runStarts(int sampleRate, int bufferSize) = 0;
    virtual void waitForNextBlock() = 0;
    virtual void stopRequested() = 0;
};

/// Block n (from 0) is due when n + 1 blocks of audio have played since the
/// run started, on an absolute schedule: a late block does not delay the
/// ones after it.
class RealTimeBlockPacer : public FakeDevicePacer
{
public:
    void runStarts(int sampleRate, int bufferSize) override;
    void waitForNextBlock() override;
    void stopRequested() override;

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_start;
    double m_secondsPerBlock = 0.0;
    int64_t m_blocksDue = 0;
};

/// Never waits.
class FreeRunningBlockPacer : public FakeDevicePacer
{
public:
    void runStarts(int, int) override {}
    void waitForNextBlock() override {}
    void stopRequested() override {}
};
