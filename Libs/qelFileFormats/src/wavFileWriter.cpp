#include "qelFileFormats/wavFileWriter.h"

#include "K7Base/K7File.h"
#include "K7Base/K7WavWriter.h"

#include <QCoreApplication>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

const char* const kQualityNames[] = {
    QT_TRANSLATE_NOOP("wavFileWriter", "Bitdepth 16 bit"),
    QT_TRANSLATE_NOOP("wavFileWriter", "Bitdepth 24 bit"),
    QT_TRANSLATE_NOOP("wavFileWriter", "Bitdepth 32 bit"),
};

/// Full scale is 32767; beyond it the sample is clipped, never wrapped.
inline int16_t toInt16(float x)
{
    double v = x == x ? double(x) * 32767.0 : 0.0;
    v = v < -32768.0 ? -32768.0 : (v > 32767.0 ? 32767.0 : v);
    return int16_t(v);
}

/// The system's word for the failure of the calls since errno was cleared
/// ("No space left on device"); `otherwise` when none set it.
QString failureSince(const char* otherwise)
{
    const int error = errno;
    return error != 0 ? QString::fromLocal8Bit(std::strerror(error)) : QString::fromLatin1(otherwise);
}

} // namespace

wavFileWriter::wavFileWriter() = default;

wavFileWriter::~wavFileWriter()
{
    if (m_writer)
        close();
}

bool wavFileWriter::open(const char* path, int framesPerWrite, int sampleRate, int channels, int quality)
{
    if (m_writer || !path)
        return false;
    m_error.clear();
    const int bits = 16 + 8 * quality;
    const int64_t frameBytes = int64_t(bits) * channels / 8;
    const int64_t capacity = int64_t(framesPerWrite) * channels;
    // Checked before the file is touched: the header holds channels and frame
    // size in 16 bits and the byte rate in 32.
    if (quality < 0 || quality > 2 || channels < 1 || channels > 0xFFFF || frameBytes > 0xFFFF || sampleRate < 1
        || int64_t(sampleRate) * frameBytes > 0xFFFFFFFFll || framesPerWrite < 1 || capacity > INT_MAX)
        return false;

    // Unbuffered: each write goes to the file before it returns. The file
    // takes the name's place at close; a link there is not written through.
    errno = 0;
    m_file.reset(k7OpenStdioFile(path, true));
    if (!m_file) {
        m_error = failureSince("the file cannot be created");
        return false;
    }
    m_channels = channels;
    m_quality = quality;
    auto writer = std::make_shared<K7WavWriter>();
    if (!writer->begin(m_file.get(), sampleRate, bits, channels) || !writer->beginData()) {
        m_error = failureSince("the header cannot be written");
        writer->abandon();
        m_file->abandon();
        m_file.reset();
        return false;
    }
    m_writer = std::move(writer);
    m_capacity = int(capacity);
    if (quality == 0)
        m_buffer = std::make_shared<std::vector<int16_t>>(size_t(capacity));
    return true;
}

bool wavFileWriter::write(const float* samples, int sampleCount)
{
    if (!m_writer || sampleCount < 0 || (!samples && sampleCount > 0))
        return false;
    errno = 0;
    bool written = false;
    switch (m_quality) {
    case 0: {
        if (sampleCount > m_capacity)
            return false;
        int16_t* out = m_buffer->data();
        for (int i = 0; i < sampleCount; ++i)
            out[i] = toInt16(samples[i]);
        written = m_writer->writeInt16(out, sampleCount);
        break;
    }
    case 1:
        written = m_writer->writeInt24(samples, sampleCount);
        break;
    default:
        written = m_writer->writeInt32(samples, sampleCount);
        break;
    }
    // Nothing but the refusal of a file past the 4 GiB its sizes can
    // describe fails without the system's word.
    if (!written && m_error.isEmpty())
        m_error = failureSince("the file would pass the 4 GiB a WAV file can hold");
    return written;
}

bool wavFileWriter::close()
{
    if (!m_writer)
        return false;
    errno = 0;
    bool ok = m_writer->endData();
    ok = m_writer->finish() && ok;
    m_writer.reset();
    // Only a file whole to its last size field takes the name.
    if (ok) {
        ok = m_file->close();
    } else {
        if (m_error.isEmpty())
            m_error = failureSince("the file could not be completed");
        m_file->abandon();
    }
    m_file.reset();
    if (!ok && m_error.isEmpty())
        m_error = failureSince("the file could not be completed");
    m_buffer.reset();
    return ok;
}

void wavFileWriter::abandon()
{
    if (!m_writer)
        return;
    // The writer lets the file go without finishing it, then the file goes.
    m_writer->abandon();
    m_writer.reset();
    m_file->abandon();
    m_file.reset();
    m_buffer.reset();
}

QString wavFileWriter::qualityName(int quality)
{
    if (quality < 0 || quality > 2)
        return QString();
    return QCoreApplication::translate("wavFileWriter", kQualityNames[quality]);
}
