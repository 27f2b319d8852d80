#include "FakeFileSink.h"

#include <QFileInfo>

#include <algorithm>

namespace {
constexpr int kFloatBits = 32;
constexpr int kChannels = 2;
} // namespace

FakeFileSink::FakeFileSink(const QString& path) : m_file(path) {}

FakeFileSink::~FakeFileSink()
{
    if (m_file.isOpen())
        close();
}

bool FakeFileSink::canWrite(QString* reason) const
{
    const QFileInfo file(m_file.fileName());
    const QFileInfo folder(file.absolutePath());
    if (file.exists()) {
        if (file.isFile() && file.isWritable())
            return true;
        *reason = file.isFile() ? QStringLiteral("Permission denied") : QStringLiteral("Not a file");
        return false;
    }
    if (folder.isDir() && folder.isWritable())
        return true;
    *reason = folder.isDir() ? QStringLiteral("Permission denied") : QStringLiteral("No such directory");
    return false;
}

bool FakeFileSink::open(int sampleRate, int maxFrames)
{
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    m_interleaved.assign(size_t(maxFrames) * kChannels, 0.0f);
    // The data chunk is opened with its size unset and patched to 0 at once,
    // so that a file cut short by a crash reads as empty, not as endless.
    m_wav.begin(&m_k7File, sampleRate, kFloatBits, kChannels);
    m_wav.beginData();
    m_wav.endData();
    return true;
}

bool FakeFileSink::append(const float* left, const float* right, int frames)
{
    frames = std::min(frames, int(m_interleaved.size() / kChannels));
    float* out = m_interleaved.data();
    for (int i = 0; i < frames; ++i) {
        *out++ = left[i];
        *out++ = right[i];
    }
    return m_wav.writeInt32(m_interleaved.data(), frames * kChannels);
}

bool FakeFileSink::close()
{
    if (!m_file.isOpen())
        return false;
    // endData patches the data size with what reached the file; finish the
    // RIFF size from the end reached.
    const bool dataPatched = m_wav.endData();
    const bool finished = m_wav.finish();
    m_file.close();
    return dataPatched && finished && m_file.error() == QFileDevice::NoError;
}
