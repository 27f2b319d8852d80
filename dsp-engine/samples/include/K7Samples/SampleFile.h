#pragma once
// The sample-file reader: RIFF/WAVE (also WAVE_FORMAT_EXTENSIBLE), RF64,
// AIFF, AIFC (uncompressed and "sowt"), CAF and Wave64 decoded into a Sample.
//
// Files come from users and other programs, so every number read from one is
// checked before it is used: chunk walks (RIFFReader::walk) stay inside the
// container and the file, every field is read inside its chunk, record walks
// stop at their chunk's end, sizes are computed in 64 bits and the decoded
// data is limited to kMaxSampleBytes. A file the reader does not recognise as
// audio fails with an empty error text; one it recognises but cannot use
// (also one without a single frame, or with a rate outside kMinSampleRate ..
// kMaxSampleRate) fails with a short text; a file that breaks only after its audio was read
// (a later chunk runs past the end: "File is corrupt") still gives its
// sample. Non-finite float samples (NaN, infinities) load as 0.
//
// Loading costs mostly memory, not decoding: the audio is read in pieces that
// stay in the cache while they are converted (16-bit data straight into the
// sample's block, which then holds it as it is), the block asks for huge pages and for its pages to
// be mapped at once (a fault per 4 KiB page at first touch costs more than
// converting the page), and the file buffer (a small file read whole, or the
// piece buffer) is kept for the next decode on the same thread.
//
// A reader lives for one decode, on its caller's stack, on the control
// thread.

#include "qelFileFormats/RIFFReader.h"

#include <cstdint>
#include <memory>
#include <vector>

class K7File;
class Sample;

/// The largest data block a decoded sample may have: the content item's size
/// is a 32-bit number, and a gigabyte is over an hour of stereo float audio
/// at 48 kHz, far beyond what an instrument plays from memory.
constexpr int64_t kMaxSampleBytes = int64_t(1) << 30;

/// The sample rates a sample may have, in Hz: the bounds the program's other
/// audio-file reader keeps too. Below them pitch and length computations
/// lose their meaning (0 divides), above them no recording or interface goes.
constexpr double kMinSampleRate = 1000.0;
constexpr double kMaxSampleRate = 1000000.0;

/// Walks the chunks of a RIFF-family file held in memory (files below the
/// caller's size limit) or read piece by piece through its K7File.
class ChunkParser : protected RIFFReader::ChunkVisitor
{
public:
    ChunkParser();
    ~ChunkParser() override;
    ChunkParser(const ChunkParser&) = delete;
    ChunkParser& operator=(const ChunkParser&) = delete;

    /// Recognises the container and walks its chunks through readChunk.
    /// length 0 takes the file's length; files shorter than maxMegabytes MiB
    /// are read whole first. False with an empty errorText: not an audio file
    /// of these containers.
    virtual bool parse(K7File* file, int maxMegabytes, int64_t length);
    /// One chunk (formType the form or list type it belongs to, position the
    /// first byte of its data); false ends the walk with false. The base walks
    /// a "LIST" chunk of a RIFF or FORM file as chunks of its list type and
    /// skips every other chunk.
    virtual bool readChunk(uint32_t formType, uint32_t chunkId, int64_t chunkSize, int64_t dataPosition);

    /// length bytes at position (negative: the current position), the
    /// position moving past them. Null when fewer are in the file. With keep
    /// the caller owns a fresh copy (delete[]); without it the bytes belong
    /// to the parser and stay valid until the next read.
    char* readBytes(int64_t length, bool keep, int64_t position = -1);

    /// Empty = no error; else the reason the file could not be used.
    char errorText[32] = {};
    bool fileBigEndian = false;
    bool hostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

protected:
    /// Walks [start, start + length) as chunks of form; false when a chunk
    /// is corrupt ("File is corrupt"), the file holds more chunks than any
    /// audio file has, lists included ("More than 10000 chunks"), or
    /// readChunk stopped the walk.
    bool walk(uint32_t formType, int64_t start, int64_t length);
    void setError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool hasError() const { return errorText[0] != 0; }

    /// Copies up to n bytes at position into out; the bytes copied.
    int64_t copyAt(int64_t position, char* out, int64_t n);
    /// A buffer of at least n bytes for pieces of a file read through the
    /// file, valid until the parser ends or the next call. It is the buffer
    /// that holds memory: only while memory is null.
    char* scratch(int64_t n);

    K7File* file = nullptr;
    /// The whole file when it was read into memory, else null.
    char* memory = nullptr;
    int64_t position = 0;
    int64_t fileLength = 0;

private:
    class Source;
    class Buffer;
    bool visit(const RIFFReader::RiffChunk& chunk) override;

    RIFFReader::Layout m_layout = RIFFReader::Layout::Riff;
    uint32_t m_form = 0;
    int m_depth = 0;
    std::vector<char> m_piece;
    std::unique_ptr<Buffer> m_buffer;
    std::unique_ptr<Source> m_source;
};

/// Decodes an audio file into a Sample.
class SampleFile : public ChunkParser
{
public:
    SampleFile(Sample* sample, bool acceptFloat, float maxSeconds);
    ~SampleFile() override;

    bool readChunk(uint32_t formType, uint32_t chunkId, int64_t chunkSize, int64_t dataPosition) override;
    /// Decodes length bytes of audio at the current position into the sample.
    virtual bool readData(int64_t length);

    /// The steps after the walk: tempo and slice beats from "basc", the whole
    /// sample as loop for sliced files, the AIFF loop from "MARK", loop limits.
    /// walked: what parse answered. The answer: the sample is usable.
    bool finish(bool walked);

protected:
    Sample* sample;
    bool acceptFloat;
    /// 0 = no limit.
    float maxSeconds;
    /// From "basc".
    float beats = 0.0f;

private:
    bool readFormat(const char* p, int64_t size);
    bool readComm(const char* p, int64_t size, uint32_t form);
    bool readDesc(const char* p, int64_t size);
    bool readSsnd(int64_t size);
    void readSmpl(const char* p, int64_t size);
    void readAcid(const char* p, int64_t size);
    void readInst(const char* p, int64_t size);
    void readBasc(const char* p, int64_t size);
    void readTrns(const char* p, int64_t size);
    void readCafInst(const char* p, int64_t size);
    void readCafMark(const char* p, int64_t size);
    void readQvoo(const char* p, int64_t size);
    void applyAiffLoop();

    /// Sample format after "fmt ": 32-bit words are integers, not floats.
    bool m_int32 = false;
    /// Those integers are 24-bit samples in 32-bit containers.
    bool m_int24In32 = false;
    /// "COMM" gave the frame count (it is still limited by the data).
    bool m_framesFromComm = false;
    /// "smpl" held a loop whose start lies after its end.
    bool m_loopRefused = false;
    std::vector<char> m_mark;
    uint16_t m_loopBeginMarker = 0;
    uint16_t m_loopEndMarker = 0;
};

/// The reader of DAW-region segments: finds the audio data without decoding
/// it.
class SampleFileReadDataLater : public SampleFile
{
public:
    using SampleFile::SampleFile;
    /// Records where the data lies instead of decoding it; answers true.
    bool readData(int64_t length) override;

    /// 0 = no data chunk found.
    int64_t dataOffset = 0;
    int64_t dataLength = 0;
    /// 24-bit: the data are big-endian; otherwise: their byte order differs
    /// from the host's.
    bool swap = false;
};

/// A block of `bytes` for decoded audio: new[] (as content items free their
/// data), not zero-filled (every byte is written at once), with its pages
/// mapped up front and as huge pages where they fit.
char* k7NewSampleBlock(int64_t bytes);

/// Decodes file into sample (length 0 = the file's length; files under
/// maxMegabytes MiB are read whole; without acceptFloat, float data are
/// refused; maxSeconds > 0 cuts the sample to that length). True when the
/// sample is usable; errorText (at least 32 bytes, or null) receives the
/// reader's text, which can accompany a usable sample ("Invalid loop end").
bool k7DecodeSample(Sample* sample, K7File* file, int maxMegabytes, int64_t length, bool acceptFloat, float maxSeconds,
                    char* errorText = nullptr);
