#include "qelFileFormats/wavFileReader.h"

#include "qelBase/BoundedFile.h"

#include <QString>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

constexpr const char* kUnsupported = "Unsupported wave file format!";
// The "fmt " chunk: WAVEFORMATEX plus at most a 16-bit count of extra bytes.
constexpr int64_t kMaxFormatBytes = 18 + 0xFFFF;
// A data size field of all ones: the writer has not finished the file yet.
constexpr int64_t kOpenDataSize = 0xFFFFFFFFll;
// RIFF size fields a writer leaves before it knows the size: all ones, and
// the "____" K7WavWriter writes until it patches the field.
constexpr int64_t kOpenRiffSize = 0xFFFFFFFFll;
constexpr int64_t kUnderscoreRiffSize = 0x5F5F5F5Fll;

[[noreturn]] void unsupported() { throw std::runtime_error(kUnsupported); }

// Conversion constants of integer PCM: 1/127, 1/32767, 1/8388607, 1/2147483647.
constexpr double k8 = 0.007874015748031496;
constexpr double k16 = 3.051850947599719e-05;
constexpr double k24 = 1.1920930376163766e-07;
constexpr double k32 = 4.656612875245797e-10;

/// Converts n raw samples of B bytes at the start of buf into floats in the
/// same buffer. Floats are wider than the raw samples, so the walk goes from
/// the last block to the first; each block is copied out first, and its floats
/// land at or after the end of every block still to be converted.
template <int B, class ToFloat>
void convertInPlace(unsigned char* buf, int n, ToFloat toFloat)
{
    constexpr int kBlock = 256;
    unsigned char raw[kBlock * B];
    float* out = reinterpret_cast<float*>(buf);
    int end = n;
    while (end > 0) {
        const int begin = std::max(0, end - kBlock);
        const int m = end - begin;
        std::memcpy(raw, buf + size_t(begin) * B, size_t(m) * B);
        for (int i = 0; i < m; ++i)
            out[begin + i] = toFloat(raw + i * B);
        end = begin;
    }
}

void convertPcm(unsigned char* buf, int n, int bits)
{
    switch (bits) {
    case 8:
        convertInPlace<1>(buf, n, [](const unsigned char* p) { return float((int(p[0]) - 128) * k8); });
        break;
    case 16:
        convertInPlace<2>(buf, n, [](const unsigned char* p) {
            int16_t s;
            std::memcpy(&s, p, 2);
            return float(s * k16);
        });
        break;
    case 24:
        convertInPlace<3>(buf, n, [](const unsigned char* p) {
            const int32_t s = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            return float(s * k24);
        });
        break;
    case 32:
        convertInPlace<4>(buf, n, [](const unsigned char* p) {
            int32_t s;
            std::memcpy(&s, p, 4);
            const float f = float(s * k32);
            // Values of magnitude 21 or less fall below 1e-8 and read as silence.
            return std::fabs(f) < 1e-8f ? 0.0f : f;
        });
        break;
    }
}

} // namespace

wavFileReader::wavFileReader(const std::wstring& path)
    : wavFileReader(std::filesystem::u8path(QString::fromStdWString(path).toUtf8().toStdString()))
{
}

namespace {

/// The regular file at `path`, opened for reading; throws why not.
std::shared_ptr<const qel::Descriptor> openedFile(const std::filesystem::path& path)
{
    // Sessions name their audio files: the name may lead to a FIFO or a
    // device, which is refused without being opened.
    std::string refusal;
    auto file = std::make_shared<const qel::Descriptor>(qel::openRegularFile(path.c_str(), &refusal));
    if (file->get() < 0)
        throw std::runtime_error(refusal);
    return file;
}

} // namespace

wavFileReader::wavFileReader(const std::filesystem::path& path) : wavFileReader(openedFile(path)) {}

wavFileReader::wavFileReader(std::shared_ptr<const qel::Descriptor> file)
    : m_buffer(std::move(file)), m_stream(&m_buffer)
{
    m_riff = std::make_shared<RIFFReader>(m_stream);
    if (!m_riff->parse()) {
        if (m_riff->tooManyChunks())
            throw std::runtime_error("it holds more than " + std::to_string(RIFFReader::kMaxChunks) +
                                     " chunks, more than any wave file has");
        unsupported();
    }
    if (m_riff->formType != RIFFReader::fourCC("WAVE"))
        unsupported();
    m_chunks = m_riff->chunks();
    const auto fmt = m_chunks.find(RIFFReader::fourCC("fmt "));
    const auto data = m_chunks.find(RIFFReader::fourCC("data"));
    if (fmt == m_chunks.end() || data == m_chunks.end())
        unsupported();
    m_formatChunk = fmt->second;
    m_dataChunk = std::make_shared<DataChunk>();
    m_dataChunk->record = data->second;
    m_dataChunk->size.store(data->second.size == kOpenDataSize ? 0 : data->second.size, std::memory_order_relaxed);
    readFormat();
}

wavFileReader::~wavFileReader() = default;

void wavFileReader::readFormat()
{
    const int64_t size = m_formatChunk.size;
    if (size > kMaxFormatBytes)
        unsupported();
    m_formatBlock = std::make_shared<std::vector<uint8_t>>(size_t(std::max<int64_t>(size, 18)), 0);
    m_stream.clear();
    m_stream.seekg(std::streamoff(m_formatChunk.dataStart));
    m_stream.read(reinterpret_cast<char*>(m_formatBlock->data()), std::streamsize(size));
    if (m_stream.gcount() != size)
        unsupported();
    m_stream.clear();
    if (size <= 16) {
        (*m_formatBlock)[16] = 0;
        (*m_formatBlock)[17] = 0;
    }

    const int tag = formatU16(0);
    const int channels = formatU16(2);
    const uint32_t rate = formatU32(4);
    const int align = formatU16(12);
    const int bits = formatU16(14);
    if (rate < 1000 || rate > 1000000)
        unsupported();
    // Only depths whose samples fit the float a caller's buffer has room for.
    if (tag == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32))
        m_bytesPerSample = bits / 8;
    else if (tag == 3 && bits == 32)
        m_bytesPerSample = 4;
    else
        unsupported();
    if (channels < 1 || align != channels * m_bytesPerSample)
        unsupported();
    m_channels = channels;
}

uint16_t wavFileReader::formatU16(int offset) const
{
    const uint8_t* p = m_formatBlock->data() + offset;
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t wavFileReader::formatU32(int offset) const
{
    const uint8_t* p = m_formatBlock->data() + offset;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int wavFileReader::formatTag() const { return formatU16(0); }

qelAudioFormatReader* wavFileReader::clone()
{
    auto* copy = new wavFileReader(m_buffer.descriptor());
    copy->m_dataChunk = m_dataChunk;
    return copy;
}

int wavFileReader::channels() { return formatU16(2); }
int wavFileReader::sampleRate() { return int(formatU32(4)); }
int wavFileReader::byteRate() { return int(std::min<uint32_t>(formatU32(8), INT_MAX)); }
int wavFileReader::blockAlign() { return formatU16(12); }
int wavFileReader::bitsPerSample() { return formatU16(14); }

int wavFileReader::lengthInFrames()
{
    const int64_t frames = m_dataChunk->size.load(std::memory_order_acquire) / m_bytesPerSample / m_channels;
    return int(std::min<int64_t>(frames, INT_MAX));
}

int wavFileReader::framesInFile()
{
    const RIFFReader::RiffChunk& data = m_dataChunk->record;
    m_stream.clear();
    m_stream.seekg(0, std::ios::end);
    const int64_t fileLength = m_stream.tellg();
    m_stream.clear();
    m_nextByte = -1;
    if (fileLength < 0)
        return lengthInFrames();
    const int64_t there = std::max<int64_t>(0, fileLength - data.dataStart);
    const int64_t riffSize = m_riff->riffSize();
    const bool riffUnknown =
        riffSize == 0 || riffSize == kOpenRiffSize || riffSize == kUnderscoreRiffSize || riffSize + 8 <= data.dataStart;
    const bool toTheEnd = data.size == kOpenDataSize || data.size > there || (data.size == 0 && riffUnknown);
    const int64_t bytes = toTheEnd ? there : data.size;
    return int(std::min<int64_t>(bytes / (int64_t(m_bytesPerSample) * m_channels), INT_MAX));
}

void wavFileReader::setLengthInFrames(int frames)
{
    const int64_t bytes = int64_t(std::max(frames, 0)) * m_bytesPerSample * m_channels;
    m_dataChunk->size.store(bytes, std::memory_order_release);
}

int wavFileReader::read(void* buffer, int firstSample, int sampleCount)
{
    if (!buffer || firstSample < 0 || sampleCount <= 0)
        return 0;
    const int64_t dataStart = m_dataChunk->record.dataStart;
    const int64_t start = dataStart + int64_t(firstSample) * m_bytesPerSample;
    const int64_t end = start + int64_t(sampleCount) * m_bytesPerSample;
    // Whole frames only, as lengthInFrames counts them: the samples of a
    // last, incomplete frame are not audio.
    const int64_t frameBytes = int64_t(m_bytesPerSample) * m_channels;
    const int64_t readable = m_dataChunk->size.load(std::memory_order_acquire) / frameBytes * frameBytes;
    const int64_t limit = std::min(end, dataStart + readable);
    if (start >= limit)
        return 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    m_stream.clear();
    // A read that continues the previous one keeps the stream's buffer.
    if (start != m_nextByte)
        m_stream.seekg(std::streamoff(start));
    m_stream.read(reinterpret_cast<char*>(bytes), std::streamsize(limit - start));
    const int64_t got = m_stream.gcount();
    m_nextByte = got == limit - start ? limit : -1;
    m_stream.clear();
    // Only what really arrived: a truncated file gives fewer samples.
    const int n = int(got / m_bytesPerSample);
    if (formatTag() == 1)
        convertPcm(bytes, n, bitsPerSample());
    return n;
}
