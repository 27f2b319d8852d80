#pragma once
// Reads RIFF/WAVE files: integer PCM of 8, 16, 24 and 32 bits and 32-bit IEEE
// float, delivered as 32-bit floats.
//
// A file that is still being recorded can be read: its data size field holds
// 0xFFFFFFFF until the recording ends, which counts as no frames; the
// recording side raises the readable length through setLengthInFrames, and
// every clone sharing that length sees it at once. The length is one atomic
// value, so it may be raised on one thread while clones read on others.
//
// A file whose writer is done with it may still carry placeholder sizes (it
// was never finished: a crash, a writer that does not come back). For those
// framesInFile counts what is there, as other programs read such files: the
// data runs to the end of the file when its size field is all ones, when it
// runs past the end (a truncated copy), or when it is 0 while the RIFF size
// is a placeholder too (0, all ones, or the "____" our streaming writer
// leaves) or ends at the data chunk's header, so that no chunk can follow.
// A data size of 0 inside a RIFF size that reaches further is an empty data
// chunk followed by others: no frames.
//
// The constructor throws std::runtime_error with why when the file cannot
// be opened or is no regular file ("it is a FIFO": a FIFO or a device is
// refused without being opened), when it holds more chunks than any wave
// file has (RIFFReader::kMaxChunks: a file of countless tiny chunks would
// hold the reader for seconds), and "Unsupported wave file format!" when it
// holds anything else: only PCM 8/16/24/32 and float 32 with at least one
// channel, a frame size of channels x bytes per sample and a rate of
// 1000..1000000 are read. The file is read through the descriptor its open
// gave, never by its name again: a clone reads the very file its original
// reads, with a position of its own.

#include "qelFileFormats/RIFFReader.h"
#include "qelFileFormats/qelFormatInterfaces.h"

#include "qelBase/BoundedFile.h"
#include "qelBase/Refcounted.h"

#include <atomic>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <vector>

class wavFileReader : public qel::refcounted, public qelAudioFormatReader
{
public:
    explicit wavFileReader(const std::filesystem::path& path);
    explicit wavFileReader(const std::wstring& path);
    ~wavFileReader() override;

    qelAudioFormatReader* clone() override;
    int channels() override;
    int sampleRate() override;
    int byteRate() override;
    int blockAlign() override;
    int bitsPerSample() override;
    int lengthInFrames() override;
    void setLengthInFrames(int frames) override;
    /// Measures the file anew (it may have grown since it was opened).
    int framesInFile() override;
    /// One read into the caller's buffer (after a seek, unless the read
    /// continues the previous one, which keeps the stream's buffer),
    /// converted there in place; no allocation. Delivers only samples
    /// really in the file: a read past the end of a truncated file answers
    /// the samples that arrived.
    int read(void* buffer, int firstSample, int sampleCount) override;

    /// 1 integer PCM, 3 IEEE float.
    int formatTag() const;

private:
    struct DataChunk
    {
        RIFFReader::RiffChunk record;
        std::atomic<int64_t> size{0};
    };

    explicit wavFileReader(std::shared_ptr<const qel::Descriptor> file);
    void readFormat();
    uint16_t formatU16(int offset) const;
    uint32_t formatU32(int offset) const;

    qel::DescriptorStreamBuffer m_buffer;
    std::istream m_stream;
    std::shared_ptr<RIFFReader> m_riff;
    RIFFReader::RiffChunk m_formatChunk;
    std::shared_ptr<DataChunk> m_dataChunk;
    std::shared_ptr<std::vector<uint8_t>> m_formatBlock;
    RIFFReader::ChunkMap m_chunks;
    int m_bytesPerSample = 0;
    int m_channels = 0;
    /// Where the stream stands after a complete read; -1 when unknown.
    int64_t m_nextByte = -1;
};
