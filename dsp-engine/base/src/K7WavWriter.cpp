/*
 * Writes a WAV file through a K7File: begin or open puts down the header, samples follow as data
 * chunks, and sizes unknown at first are patched in place later. Without beginData a sample write
 * makes a complete data chunk of its own; after beginData, writes extend one streamed chunk whose
 * size endData or updateSizes patches. finish then patches the RIFF size and the frame count, but
 * not the streamed chunk's size, so endData comes before it. A failed write or size patch in
 * mid-stream sets m_failed, which stops further sample writes and makes finish report failure.
 */
#include "K7Base/K7WavWriter.h"

#include "K7Base/K7File.h"
#include "K7Base/k7Utils.h"

#include <algorithm>
#include <cstring>

namespace {

// 12 bytes for RIFF, its size and WAVE, 8 for the format chunk's header and 16 for its PCM body.
constexpr int kHeaderBytes = 36;
// IEEE float adds the format chunk's extension size (0) and a "fact" chunk
// with the frame count, which readers of non-PCM files expect.
constexpr int kFloatHeaderBytes = kHeaderBytes + 2 + 12;
// The frame count is the last field of the fact chunk: 50 - 4 = 46, where writeHeader puts it.
constexpr int kFactValueOffset = kFloatHeaderBytes - 4;
// Bytes handed to one K7File::write, whose length is an int.
constexpr int64_t kMaxPiece = int64_t(1) << 30;
constexpr int kInterleaveBlock = 1024;

inline void le16(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// At 24 bits, 21845 channels are the most that fit, with a frame of 65535 bytes. An accepted
// format has a frame of at least one byte, so dividing by m_frameBytes is defined.
bool validFormat(int sampleRate, int bits, int channels)
{
    // Channels and frame size are 16-bit header fields; the byte rate 32-bit.
    const int64_t blockAlign = int64_t(bits) * channels / 8;
    return sampleRate >= 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32) && channels >= 1
        && channels <= 0xFFFF && blockAlign <= 0xFFFF && int64_t(sampleRate) * blockAlign <= 0xFFFFFFFFll;
}

} // namespace

K7WavWriter::K7WavWriter(K7File* file, int sampleRate, int bits, int channels)
{
    begin(file, sampleRate, bits, channels);
}

K7WavWriter::~K7WavWriter() { finish(); }

// Finishes a file still attached before taking the new one. The caller keeps ownership of the file
// passed in. If the header cannot be written the file stays attached with m_failed set, and finish
// reports it.
bool K7WavWriter::begin(K7File* file, int sampleRate, int bits, int channels)
{
    if (m_file)
        finish();
    if (!file || !validFormat(sampleRate, bits, channels))
        return false;
    m_file = file;
    m_ownsFile = false;
    m_dataStarted = false;
    m_dataBytes = 0;
    m_sampleBytes = 0;
    m_failed = false;
    // Offsets are counted from here and not from 0, so the WAV data may start inside a larger
    // file.
    m_riffStart = file->position();
    return writeHeader(sampleRate, bits, channels);
}

bool K7WavWriter::open(const char* path, int sampleRate, int bits, int channels)
{
    if (m_file)
        finish();
    // The format is checked before the file is opened, so a bad one leaves whatever is at the path
    // alone.
    if (!path || !validFormat(sampleRate, bits, channels))
        return false;
    K7File* file = k7OpenFile(path, true);
    if (!file)
        return false;
    const bool headerWritten = begin(file, sampleRate, bits, channels);
    // Set after begin, which clears it. It is set even when the header failed, so that finish or
    // abandon still deletes the file.
    m_ownsFile = true;
    return headerWritten;
}

bool K7WavWriter::writeHeader(int sampleRate, int bits, int channels)
{
    const bool isFloat = bits == 32;
    const uint32_t blockAlign = uint32_t(bits * channels / 8);
    m_frameBytes = blockAlign;
    m_factPosition = isFloat ? m_riffStart + kFactValueOffset : -1;
    uint8_t h[kFloatHeaderBytes];
    std::memcpy(h + 0, "RIFF", 4);
    std::memcpy(h + 4, "____", 4); // patched by updateSizes and finish
    std::memcpy(h + 8, "WAVEfmt ", 8);
    le32(h + 16, isFloat ? 18 : 16);
    le16(h + 20, isFloat ? 3 : 1);
    le16(h + 22, uint32_t(channels));
    le32(h + 24, uint32_t(sampleRate));
    // Widened to 64 bits before multiplying, as the product in bits is larger than the byte rate
    // that has to fit: 44100 Hz, 16 bits and 2 channels give 1411200 bits, or 176400 bytes.
    le32(h + 28, uint32_t(int64_t(sampleRate) * bits * channels / 8));
    le16(h + 32, blockAlign);
    le16(h + 34, uint32_t(bits));
    if (!isFloat)
        return put(h, kHeaderBytes);
    le16(h + 36, 0); // no extension bytes
    std::memcpy(h + 38, "fact", 4);
    le32(h + 42, 4);
    le32(h + 46, 0); // frames, patched by endData and finish
    return put(h, kFloatHeaderBytes);
}

// Does nothing for PCM, which has no fact chunk. It leaves the position behind the field, so
// callers that go on writing must seek back.
bool K7WavWriter::patchFrameCount()
{
    if (m_factPosition < 0)
        return true;
    uint8_t frames[4];
    le32(frames, uint32_t(std::min<uint64_t>(m_sampleBytes / m_frameBytes, 0xFFFFFFFFu)));
    return m_file->seek(m_factPosition) && m_file->write(frames, 4);
}

// The RIFF size leaves out its own 8 bytes of tag and size: a 36-byte header, an 8-byte chunk
// header and 4 bytes of samples end at 48 and give 40.
bool K7WavWriter::fits(int64_t end) const { return end - m_riffStart - 8 <= kMaxRiffSize; }

// After one failure nothing more is written, since part of a piece may have reached the file and
// later bytes would land in the wrong place.
bool K7WavWriter::put(const void* data, int64_t length)
{
    if (m_failed)
        return false;
    auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        const int piece = int(std::min(length, kMaxPiece));
        if (!m_file->write(p, piece)) {
            m_failed = true;
            return false;
        }
        p += piece;
        length -= piece;
    }
    return true;
}

bool K7WavWriter::writeChunkHeader(uint32_t size)
{
    uint8_t h[8];
    std::memcpy(h, "data", 4);
    le32(h + 4, size);
    return put(h, 8);
}

template <class Encode>
bool K7WavWriter::writeSamples(int64_t bytes, bool padOdd, Encode encode)
{
    if (!m_file || m_failed)
        return false;
    // Chunks start on even offsets, so an odd one gets a pad byte that its own size leaves out:
    // three 24-bit samples store size 9 and write 10 bytes.
    const int pad = (!m_dataStarted && padOdd) ? 1 : 0;
    if (!m_dataStarted) {
        // The limit is tested before encode() runs and before a byte is written. A refusal here
        // leaves m_failed clear, so what was written before can still be finished.
        if (!fits(m_file->position() + 8 + bytes + pad))
            return false;
        if (!writeChunkHeader(uint32_t(bytes)) || !put(encode(), bytes + pad))
            return false;
        m_sampleBytes += uint64_t(bytes);
        return true;
    }
    if (!fits(m_dataChunkPosition + 8 + int64_t(m_dataBytes) + bytes))
        return false;
    if (!put(encode(), bytes))
        return false;
    // m_dataBytes counts the streamed chunk alone, while m_sampleBytes counts samples from both
    // paths and gives the frame count.
    m_dataBytes += uint64_t(bytes);
    m_sampleBytes += uint64_t(bytes);
    return true;
}

bool K7WavWriter::writeInt16(const int16_t* samples, int count)
{
    if (count < 0 || (!samples && count > 0))
        return false;
    // Little-endian host: the caller's samples are already the file's bytes.
    return writeSamples(int64_t(count) * 2, false, [samples] { return static_cast<const void*>(samples); });
}

bool K7WavWriter::writeInt24(const float* samples, int count)
{
    if (count < 0 || (!samples && count > 0))
        return false;
    const int64_t bytes = int64_t(count) * 3;
    return writeSamples(bytes, (count & 1) != 0, [&]() -> const void* {
        // One byte more than the samples need, for the pad. The buffer is kept between calls and
        // only grows.
        if (m_staging.size() < size_t(bytes) + 1)
            m_staging.resize(size_t(bytes) + 1);
        k7FloatToInt24(m_staging.data(), samples, count, true, m_random);
        m_staging[size_t(bytes)] = 0; // the pad byte of an odd one-shot chunk
        return m_staging.data();
    });
}

// The bytes go out unconverted. A 32-bit header declares IEEE float, so in such a file the samples
// must be floats.
bool K7WavWriter::writeInt32(const void* samples, int count)
{
    if (count < 0 || (!samples && count > 0))
        return false;
    return writeSamples(int64_t(count) * 4, false, [samples] { return samples; });
}

// Takes whole channels one after another and writes them frame by frame. Each block is a separate
// writeInt24, so audio longer than one block needs beginData first to end up in a single data
// chunk.
bool K7WavWriter::writeInterleavedInt24(const float* planar, int total, int channels)
{
    if (!m_file || channels <= 0 || total < 0 || total % channels != 0 || (!planar && total > 0))
        return false;
    if (channels < 2)
        return writeInt24(planar, total);
    const int frames = total / channels;
    // Whole frames only: 6 channels give 170 frames, or 1020 samples, per block. The minimum of 1
    // keeps the loop moving when there are more than 1024 channels.
    const int framesPerBlock = std::max(1, kInterleaveBlock / channels);
    m_interleaved.resize(size_t(framesPerBlock) * size_t(channels));
    for (int first = 0; first < frames; first += framesPerBlock) {
        const int n = std::min(framesPerBlock, frames - first);
        float* out = m_interleaved.data();
        // With 3 frames in 2 channels, frame 2 of channel 1 is read from 1 * 3 + 2 = 5.
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                *out++ = planar[size_t(c) * size_t(frames) + size_t(first + i)];
        if (!writeInt24(m_interleaved.data(), n * channels))
            return false;
    }
    return true;
}

bool K7WavWriter::writeAcidChunk(float tempo)
{
    // Once a streamed chunk is open this would land among its samples, so it has to come before
    // beginData.
    if (!m_file || m_dataStarted || m_failed)
        return false;
    uint8_t a[32];
    std::memcpy(a, "acid", 4);
    le32(a + 4, 24);
    le32(a + 8, 5);   // flags
    le16(a + 12, 0);  // root note
    le16(a + 14, 0);
    le32(a + 16, 0);  // 0.0f
    le32(a + 20, 0);  // number of beats
    le16(a + 24, 4);  // meter denominator
    le16(a + 26, 4);  // meter numerator
    uint32_t t;
    // Copies the float's bit pattern, which le32 then stores in file order.
    std::memcpy(&t, &tempo, 4);
    le32(a + 28, t);
    if (!fits(m_file->position() + 32))
        return false;
    return put(a, 32);
}

bool K7WavWriter::beginData()
{
    if (!m_file || m_dataStarted || m_failed)
        return false;
    const int64_t here = m_file->position();
    if (!fits(here + 8))
        return false;
    m_dataStarted = true;
    m_dataBytes = 0;
    m_dataChunkPosition = here;
    // The size is unknown while streaming; this placeholder stands until patchDataSize replaces
    // it.
    return writeChunkHeader(0xFFFFFFFFu);
}

bool K7WavWriter::endData()
{
    if (!m_file || !m_dataStarted)
        return false;
    const int64_t here = m_file->position();
    // Returns to the end after patching. The chunk stays open, so later samples extend it and need
    // another endData.
    const bool ok = here >= 0 && patchDataSize() && patchFrameCount() && m_file->seek(here);
    if (!ok)
        m_failed = true;
    return ok;
}

bool K7WavWriter::updateSizes()
{
    if (!m_file || m_failed)
        return false;
    const int64_t end = m_file->position();
    // Makes the sizes match what is written so far, so the file can be read while it grows. The
    // seek back comes before the flush, and the next samples continue at the end.
    const bool ok = patchRiffSize(end) && (!m_dataStarted || patchDataSize()) && patchFrameCount()
        && m_file->seek(end) && m_file->flush();
    if (!ok)
        m_failed = true;
    return ok;
}

bool K7WavWriter::patchDataSize()
{
    uint8_t h[8];
    std::memcpy(h, "data", 4);
    le32(h + 4, uint32_t(m_dataBytes));
    return m_file->seek(m_dataChunkPosition) && m_file->write(h, 8);
}

bool K7WavWriter::patchRiffSize(int64_t end)
{
    const int64_t riffSize = end - m_riffStart - 8;
    if (riffSize < 0 || riffSize > kMaxRiffSize)
        return false;
    uint8_t s[4];
    le32(s, uint32_t(riffSize));
    return m_file->seek(m_riffStart + 4) && m_file->write(s, 4);
}

K7WavWriter::SizeLayout K7WavWriter::sizeLayout() const
{
    SizeLayout layout;
    layout.riffStart = m_riffStart;
    layout.dataChunkPosition = m_dataChunkPosition;
    layout.factPosition = m_factPosition;
    layout.frameBytes = m_frameBytes;
    return layout;
}

// Works out the size fields for a given amount of data from the layout alone, without touching the
// file. With the RIFF at 0, the data chunk at 36 and 1000 bytes, offset 4 gets 1036 and offset 40
// gets 1000. A fact position adds the frame count as a third field.
K7WavWriter::SizeFields K7WavWriter::sizesFor(const SizeLayout& layout, uint64_t dataBytes)
{
    const int64_t end = layout.dataChunkPosition + 8 + int64_t(dataBytes);
    SizeFields sizes{};
    sizes.fields[sizes.count++] = {layout.riffStart + 4, uint32_t(std::min<int64_t>(end - layout.riffStart - 8, kMaxRiffSize))};
    sizes.fields[sizes.count++] = {layout.dataChunkPosition + 4, uint32_t(std::min<uint64_t>(dataBytes, 0xFFFFFFFFu))};
    if (layout.factPosition >= 0)
        sizes.fields[sizes.count++] = {layout.factPosition,
                                       uint32_t(std::min<uint64_t>(dataBytes / layout.frameBytes, 0xFFFFFFFFu))};
    return sizes;
}

bool K7WavWriter::finish()
{
    if (!m_file)
        return false;
    bool ok = !m_failed;
    // Must come first, while the position is still the end of the file. With ok on the right of
    // each &&, the remaining steps run even after a failure.
    ok = patchRiffSize(m_file->position()) && ok;
    ok = patchFrameCount() && ok;
    ok = m_file->flush() && ok;
    if (m_ownsFile) {
        // A file the writer opened takes its name whole, or not at all.
        if (ok)
            ok = m_file->close();
        else
            m_file->abandon();
        delete m_file;
    }
    m_file = nullptr;
    m_ownsFile = false;
    m_dataStarted = false;
    return ok;
}

// Drops the output without patching sizes. A file the caller passed in is only detached and keeps
// what was written.
void K7WavWriter::abandon()
{
    if (!m_file)
        return;
    if (m_ownsFile) {
        m_file->abandon();
        delete m_file;
    }
    m_file = nullptr;
    m_ownsFile = false;
    m_dataStarted = false;
}
