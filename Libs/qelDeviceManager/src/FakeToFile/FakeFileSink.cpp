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
    m_failure.clear();
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        m_failure = writeFailure();
        return false;
    }
    m_interleaved.assign(size_t(maxFrames) * kChannels, 0.0f);
    // The header goes out with every size that of the empty file (the RIFF
    // size too), so that a reader at any moment, or a file cut short by a
    // crash before the keeper's first update, finds a complete WAV that
    // reads as empty, not as endless.
    if (!m_wav.begin(&m_k7File, sampleRate, kFloatBits, kChannels) || !m_wav.beginData() || !m_wav.updateSizes()) {
        m_failure = writeFailure();
        m_wav.finish();
        m_file.close();
        // Not even a header: no file rather than one that lies.
        m_file.remove();
        return false;
    }
    m_layout = m_wav.sizeLayout();
    m_headerBytes = 0;
    // The keeper's handle; without one the header is completed at close only.
    m_header.setFileName(m_file.fileName());
    m_header.open(QIODevice::ReadWrite | QIODevice::ExistingOnly | QIODevice::Unbuffered);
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
    if (!m_wav.writeInt32(m_interleaved.data(), frames * kChannels)) {
        // Taken before the resize, which clears the file's error.
        m_failure = writeFailure();
        // What reached the file of this block goes again: the file then
        // holds exactly the bytes published, which the header will say.
        m_file.resize(m_layout.dataChunkPosition + 8 + int64_t(m_wav.dataBytes()));
        return false;
    }
    // Release: the keeper that takes the count finds these bytes in the file.
    m_writtenBytes.store(int64_t(m_wav.dataBytes()), std::memory_order_release);
    return true;
}

QString FakeFileSink::writeFailure() const
{
    if (m_file.error() != QFileDevice::NoError)
        return m_file.errorString();
    // The writer refuses the block that would take the file past the 4 GiB
    // its sizes can describe before anything is written.
    return QStringLiteral("the file has reached the largest size a WAV file can describe");
}

bool FakeFileSink::writeSizes(int64_t bytes)
{
    if (bytes < 0 || bytes == m_headerBytes)
        return true;
    if (!m_header.isOpen())
        return false;
    const K7WavWriter::SizeFields sizes = K7WavWriter::sizesFor(m_layout, uint64_t(bytes));
    for (int i = 0; i < sizes.count; ++i) {
        const uint32_t v = sizes.fields[i].value;
        const char le[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        if (!m_header.seek(sizes.fields[i].position) || m_header.write(le, 4) != 4)
            return false;
    }
    m_headerBytes = bytes;
    return true;
}

void FakeFileSink::releaseHeader()
{
    m_header.close();
}

bool FakeFileSink::close()
{
    m_writtenBytes.store(-1, std::memory_order_relaxed);
    if (!m_file.isOpen())
        return false;
    // endData patches the data size with what reached the file; finish the
    // RIFF size from the end reached.
    const bool dataPatched = m_wav.endData();
    const bool finished = m_wav.finish();
    m_file.close();
    return dataPatched && finished && m_file.error() == QFileDevice::NoError;
}
