#pragma once
// Driving the fake file device from a test or a benchmark and reading back
// what it wrote: a pacer that lets through exactly the blocks granted (so a
// run's length is known without a clock), a callback that counts its blocks,
// a one-shot gate for pause hooks, and the written WAV file read back both as
// raw bytes and as sox decodes it (another program's reading, not our own).
// Every wait of a test here has a deadline (TestSupport/Gate.h).

#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include "TestSupport/Gate.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace deviceTestSupport {

/// Lets through exactly the blocks granted; a wait without a grant lasts
/// until stop, so a run renders a known number of blocks without a clock.
class GatedPacer : public FakeDevicePacer
{
public:
    void runStarts(int, int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
    }
    void waitForNextBlock() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_stopping || m_granted > 0; });
        if (m_granted > 0)
            --m_granted;
    }
    void stopRequested() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
    }
    /// From the test's thread, while the device runs or before it starts.
    void grant(int blocks)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_granted += blocks;
        m_wake.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    int m_granted = 0;
};

/// Counts the blocks a callback has rendered, so a test can wait for a run
/// to reach a length. The device thread calls blockDone(); the rest run on
/// the test's thread.
class BlockCounter
{
public:
    void blockDone()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_blocks;
        m_changed.notify_all();
    }
    /// Until `count` blocks were rendered (true), or false once the
    /// hand-over limit has passed.
    [[nodiscard]] bool waitForBlocks(int64_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return varnel::test::waitAtHandOver(m_changed, lock, [&] { return m_blocks >= count; });
    }
    int64_t blocks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }
    /// While no device runs.
    void resetCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_blocks = 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_blocks = 0;
};

/// Fills every block with a constant (left = level, right = -level) and
/// counts the blocks.
class BlockCountingCallback : public qelDeviceCallback, public BlockCounter
{
public:
    explicit BlockCountingCallback(float level = 0.5f) : m_level(level) {}

    void process(qelAudioDevice*, int32_t, float**, int32_t, float** outputs, int32_t frames) override
    {
        std::fill(outputs[0], outputs[0] + frames, m_level);
        std::fill(outputs[1], outputs[1] + frames, -m_level);
        blockDone();
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}

private:
    const float m_level;
};

/// A one-shot gate a paused thread waits at.
using varnel::test::Gate;

/// The whole file, or nothing when it cannot be read.
inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// The little-endian 32-bit field at `offset` of a WAV header.
inline uint32_t le32At(const QByteArray& bytes, int offset)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | uint8_t(bytes.at(offset + i));
    return v;
}

/// What soxi reports for one option ("-r", "-c", "-s", "-e"), or a message
/// that names the failure, so a comparison shows why it failed.
inline QString soxInfo(const QString& option, const QString& path)
{
    QProcess sox;
    sox.start("soxi", {option, path});
    if (!sox.waitForFinished(10000) || sox.exitCode() != 0)
        return "soxi failed: " + QString::fromUtf8(sox.readAllStandardError());
    return QString::fromUtf8(sox.readAllStandardOutput()).trimmed();
}

/// What "sox --i" says on its error channel about the file: its warnings
/// (empty for a file it reads as it is), or that it failed.
inline QString soxWarnings(const QString& path)
{
    QProcess sox;
    sox.start("sox", {"--i", path});
    if (!sox.waitForFinished(10000) || sox.exitCode() != 0)
        return "sox --i failed: " + QString::fromUtf8(sox.readAllStandardError());
    return QString::fromUtf8(sox.readAllStandardError()).trimmed();
}

/// The samples as sox decodes them, interleaved; empty when sox fails.
inline std::vector<float> soxSamples(const QString& path)
{
    QProcess sox;
    sox.start("sox", {path, "-t", "raw", "-e", "floating-point", "-b", "32", "-L", "-"});
    std::vector<float> samples;
    if (!sox.waitForFinished(10000) || sox.exitCode() != 0)
        return samples;
    const QByteArray raw = sox.readAllStandardOutput();
    samples.resize(size_t(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

/// A file's first channel as sox decodes it, and its rate; no samples and
/// a rate of 0 when sox cannot read it.
struct SoxChannel
{
    std::vector<float> samples;
    int rate = 0;
};

inline SoxChannel soxFirstChannel(const QString& path)
{
    SoxChannel first;
    const int channels = soxInfo("-c", path).toInt();
    const int rate = soxInfo("-r", path).toInt();
    if (channels <= 0 || rate <= 0)
        return first;
    const std::vector<float> frames = soxSamples(path);
    for (size_t i = 0; i < frames.size(); i += size_t(channels))
        first.samples.push_back(frames[i]);
    first.rate = rate;
    return first;
}

} // namespace deviceTestSupport
