#pragma once
// The engine's RIFF/WAVE writer. Recordings, bounces, stems and rendered
// regions all reach the disk through it.
//
// Layout written (little-endian): a 36-byte header ("RIFF", size, "WAVE",
// "fmt " chunk of 16 bytes); for IEEE float (32 bits) a 50-byte one instead,
// whose "fmt " chunk of 18 bytes ends with its extension size (0) and is
// followed by a "fact" chunk holding the frame count (kept up to date by
// endData and finish), as readers of non-PCM files expect. Then sample data
// in one of two modes:
// - one-shot: each writeIntNN call writes one complete "data" chunk;
// - streaming: beginData writes a "data" header with the size 0xFFFFFFFF,
//   later writes append samples only, endData patches the size.
// finish (also run by the destructor) patches the RIFF size at offset 4 from
// the position reached; a file the writer opened itself (open) takes its
// name only then, whole (K7File_stdio). updateSizes patches every size for what was written
// so far and keeps the file open, so a file still being written reads
// complete between writes.
//
// sizeLayout and sizesFor describe the same patches for a caller that writes
// them through a file handle of its own: a thread that keeps the header of a
// file up to date while another thread appends to it.
//
// Failures: every operation answers false when the writer holds no file. A
// write that would take the RIFF size past its 32-bit field is refused before
// anything is written. A write that fails part way (a full disk) leaves the
// sample count where it was, makes every later write fail, and makes finish
// answer false: the header never claims samples that are not in the file.
//
// One thread at a time.

#include "K7Base/k7Random.h"

#include <cstdint>
#include <vector>

class K7File;

class K7WavWriter
{
public:
    /// The RIFF size, a 32-bit field, counts every byte after its own
    /// 8-byte chunk header: no file it writes is larger than kMaxFileBytes.
    static constexpr int64_t kMaxRiffSize = 0xFFFFFFFFll;
    static constexpr int64_t kMaxFileBytes = kMaxRiffSize + 8;

    K7WavWriter() = default;
    /// Same as begin on a new writer.
    K7WavWriter(K7File* file, int sampleRate, int bits, int channels);
    K7WavWriter(const K7WavWriter&) = delete;
    K7WavWriter& operator=(const K7WavWriter&) = delete;
    /// Runs finish.
    ~K7WavWriter();

    /// Writes the header at the file's current position into a file the caller
    /// owns. bits is 8, 16, 24 or 32 (32 means IEEE float); channels and the
    /// frame size must fit the header's 16-bit fields. A writer that already
    /// holds a file finishes it first.
    bool begin(K7File* file, int sampleRate, int bits, int channels);
    /// Opens path for writing through k7OpenFile (the writer owns that file)
    /// and writes the header.
    bool open(const char* path, int sampleRate, int bits, int channels);

    bool writeInt16(const int16_t* samples, int count);
    /// Dithered 24-bit from floats (see k7FloatToInt24), with this writer's
    /// own generator.
    bool writeInt24(const float* samples, int count);
    /// 4-byte words as they are (IEEE floats when the header says format 3).
    bool writeInt32(const void* samples, int count);
    /// Planar floats (channel c's frame i at planar[c * frames + i]) written
    /// as interleaved dithered 24-bit, 1024 samples at a time.
    bool writeInterleavedInt24(const float* planar, int total, int channels);
    /// Same as writeInterleavedInt24.
    bool write(const float* planar, int total, int channels) { return writeInterleavedInt24(planar, total, channels); }

    /// 32-byte "acid" chunk: loop flags, 4/4, the tempo. One-shot mode only.
    bool writeAcidChunk(float tempo);

    bool beginData();
    /// Patches the streaming "data" chunk's size with the bytes written so far
    /// and returns to the end.
    bool endData();
    /// Patches the RIFF size, a streaming "data" chunk's size and a float
    /// file's frame count for what was written so far, returns to the end and
    /// flushes; later writes append and need patching again. False when the
    /// writer holds no file or a write failed (a failed patch fails later
    /// writes too).
    bool updateSizes();

    /// Patches the RIFF size and, when the writer opened the file, closes it:
    /// the file takes its name then, and only when every write since begin
    /// succeeded (else it is abandoned). False when the writer held no file
    /// or any write since begin failed.
    bool finish();
    /// Lets the file go unfinished: one the writer opened is abandoned (its
    /// name holds what it held before open); one the caller owns is left to
    /// the caller as it is.
    void abandon();

    /// Where a streaming file's sizes lie: fixed by begin and beginData.
    struct SizeLayout
    {
        int64_t riffStart = 0;
        int64_t dataChunkPosition = 0;
        /// A float file's frame count; -1 for integer files.
        int64_t factPosition = -1;
        uint32_t frameBytes = 1;
    };
    /// One size field: its position in the file and its little-endian value.
    struct SizeField
    {
        int64_t position;
        uint32_t value;
    };
    /// The RIFF size, the data size and (a float file) the frame count.
    struct SizeFields
    {
        SizeField fields[3];
        int count;
    };
    /// The layout of the streaming file being written (after beginData).
    SizeLayout sizeLayout() const;
    /// What updateSizes writes for a streaming file of `layout` holding
    /// `dataBytes` of samples. Pure: any thread.
    static SizeFields sizesFor(const SizeLayout& layout, uint64_t dataBytes);

    bool hasFile() const { return m_file != nullptr; }
    /// Generator of the 24-bit dither (tests seed it).
    K7Rand15& random() { return m_random; }
    /// Sample bytes written in streaming mode.
    uint64_t dataBytes() const { return m_dataBytes; }

private:
    bool writeHeader(int sampleRate, int bits, int channels);
    /// A float file's "fact" frame count from the samples written so far;
    /// leaves the file position there.
    bool patchFrameCount();
    /// The streaming "data" chunk's size; leaves the file position there.
    bool patchDataSize();
    /// The RIFF size for a file ending at `end`; false, writing nothing, when
    /// the size does not fit. Leaves the file position there.
    bool patchRiffSize(int64_t end);
    bool fits(int64_t end) const;
    bool put(const void* data, int64_t length);
    bool writeChunkHeader(uint32_t size);
    template <class Encode>
    bool writeSamples(int64_t bytes, bool padOdd, Encode encode);

    K7File* m_file = nullptr;
    bool m_ownsFile = false;
    bool m_dataStarted = false;
    int64_t m_dataChunkPosition = 0;
    uint64_t m_dataBytes = 0;
    int64_t m_riffStart = 0;
    /// Where a float file's frame count lies; -1 for integer files.
    int64_t m_factPosition = -1;
    uint32_t m_frameBytes = 1;
    /// Sample bytes written in either mode.
    uint64_t m_sampleBytes = 0;
    bool m_failed = false;
    K7Rand15 m_random;
    std::vector<uint8_t> m_staging;
    std::vector<float> m_interleaved;
};

/// The engine's WAV writer under the name the recorder and the audio-file
/// writer use.
using WriteWAV = K7WavWriter;
