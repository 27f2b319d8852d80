/*
 * Paces blocks against the steady clock: runStarts() sets the origin and the block length, then
 * each waitForNextBlock() sleeps until its block is due or stopRequested() wakes it.
 */
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"

FakeDevicePacer::~FakeDevicePacer() = default;

void RealTimeBlockPacer::runStarts(int sampleRate, int bufferSize)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = false;
    m_start = std::chrono::steady_clock::now();
    m_secondsPerBlock = sampleRate > 0 ? double(bufferSize) / double(sampleRate) : 0.0;
    m_blocksDue = 0;
}

void RealTimeBlockPacer::waitForNextBlock()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counted before the wait, so the first block is due one block length after the start: 512
    // frames at 44100 Hz give about 11.6 ms.
    ++m_blocksDue;
    // An absolute schedule: a late block shortens the next wait instead of
    // shifting every block after it.
    const auto due = m_start
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(m_secondsPerBlock * double(m_blocksDue)));
    m_wake.wait_until(lock, due, [this] { return m_stopping; });
}

void RealTimeBlockPacer::stopRequested()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
}
