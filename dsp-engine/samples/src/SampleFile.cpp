#include "K7Samples/SampleFile.h"

#include "K7Samples/Sample.h"

#include "K7Base/k7Utils.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {


enum FormatTag : int { kTagPcm = 1, kTagFloat = 3, kTagExtensible = 0xFFFE };
// The most channels any of the containers' own headers can describe (WAV's
// 16-bit field); CAF's 32-bit field could claim more.
constexpr int kMaxChannels = 65535;
// Audio is converted in pieces of about this many bytes of file: small enough
// that a piece and its conversion stay in the core's cache between reading and
// converting (24 bits: 64 KiB in, 85 KiB out), large enough that the cost of a
// read call per piece vanishes.
constexpr int64_t kPieceBytes = 64 * 1024;
// Floats that need no byte swap are copied into the block past the cache:
// only the piece being read must stay in it, and larger pieces save read
// calls, which cost a few microseconds each.
constexpr int64_t kStreamedPieceBytes = 256 * 1024;
// A "fmt " that says 24 bits in 4-byte frames: integers (format 1) are
// 24-bit samples in 32-bit containers, their valid bits at the top as in
// every such container; under the float tag, as some writers label them,
// the words are floats.
constexpr int kContainerBytes = 4;
// Float samples are taken as they are; only a last sample far outside the
// audio range is a writer's garbage (and NaN and infinities anywhere).
constexpr float kLastSampleLimit = 10.0f;

/// Bounded field access inside one chunk; a field that does not lie wholly
/// inside reads as 0 (callers check sizes first: this is the safety net).
struct Fields
{
    const char* p;
    int64_t size;
    bool big;

    bool has(int64_t offset, int64_t n) const { return offset >= 0 && n >= 0 && offset <= size && n <= size - offset; }
    uint8_t u8(int64_t o) const { return has(o, 1) ? uint8_t(p[o]) : 0; }
    uint16_t u16(int64_t o) const
    {
        if (!has(o, 2))
            return 0;
        const auto* b = reinterpret_cast<const unsigned char*>(p + o);
        return big ? uint16_t(b[0] << 8 | b[1]) : uint16_t(b[1] << 8 | b[0]);
    }
    uint32_t u32(int64_t o) const
    {
        if (!has(o, 4))
            return 0;
        const auto* b = reinterpret_cast<const unsigned char*>(p + o);
        return big ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3])
                   : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | uint32_t(b[0]);
    }
    uint64_t u64(int64_t o) const
    {
        const uint64_t a = u32(o), b = u32(o + 4);
        return big ? a << 32 | b : b << 32 | a;
    }
    float f32(int64_t o) const
    {
        const uint32_t u = u32(o);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    double f64(int64_t o) const
    {
        const uint64_t u = u64(o);
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
    uint32_t code(int64_t o) const { return Fields{p, size, true}.u32(o); }
};

int roundUpToBytes(int bits) { return (bits + 7) & ~7; }

/// A frame position from a file's number: never negative, never past INT_MAX.
int framePosition(double value)
{
    if (!(value > 0.0))
        return 0;
    return value >= double(INT_MAX) ? INT_MAX : int(value);
}

bool isAiff(uint32_t form) { return form == RIFFReader::fourCC("AIFF") || form == RIFFReader::fourCC("AIFC"); }
bool isWave(uint32_t form) { return form == RIFFReader::fourCC("WAVE") || form == RIFFReader::fourCC("wave"); }
bool isCaf(uint32_t form) { return form == RIFFReader::fourCC("caff"); }

float sanitised(float f) { return std::isfinite(f) ? f : 0.0f; }

/// f, or 0 for NaN and infinities: the exponent bits all set. Written on the
/// bits, without a branch, so that a loop of it vectorises.
inline float finiteOrZero(float f)
{
    constexpr uint32_t kExponent = 0x7F800000u;
    uint32_t u;
    std::memcpy(&u, &f, 4);
    u = (u & kExponent) == kExponent ? 0u : u;
    std::memcpy(&f, &u, 4);
    return f;
}

/// Whether any of the floats at p (count of them) is NaN or infinite. In
/// fixed-length blocks, which the compiler turns into vector code.
bool anyNonFinite(const char* p, int64_t count)
{
    constexpr int kBlock = 64;
    constexpr uint32_t kExponent = 0x7F800000u;
    uint32_t nonFinite = 0;
    int64_t i = 0;
    for (; i + kBlock <= count; i += kBlock) {
        for (int k = 0; k < kBlock; ++k) {
            uint32_t u;
            std::memcpy(&u, p + 4 * (i + k), 4);
            nonFinite |= uint32_t((u & kExponent) == kExponent);
        }
    }
    for (; i < count; ++i) {
        uint32_t u;
        std::memcpy(&u, p + 4 * i, 4);
        nonFinite |= uint32_t((u & kExponent) == kExponent);
    }
    return nonFinite != 0;
}

/// count floats from in to out, which must not overlap; whether any of them
/// is NaN or infinite. One pass: each 16 bytes are checked while loaded and
/// stored past the cache, so the block's lines are neither read before they
/// are written (as an ordinary copy does) nor left to push the next piece
/// out of the cache.
bool copyCheckingFinite(const char* in, float* out, int64_t count)
{
#if defined(__SSE2__)
    char* o = reinterpret_cast<char*>(out);
    // Stores past the cache need 16-byte alignment: the floats before it go
    // the plain way (all of them when the block is not even 4-byte aligned,
    // or the run is short).
    const int64_t gap = int64_t((16 - (reinterpret_cast<uintptr_t>(o) & 15)) & 15);
    if (gap % 4 != 0 || count * 4 < gap + 64) {
        std::memcpy(out, in, size_t(count) * sizeof(float));
        return anyNonFinite(in, count);
    }
    int64_t i = gap / 4;
    std::memcpy(o, in, size_t(gap));
    const bool nonFinite = anyNonFinite(in, i);
    const __m128i exponent = _mm_set1_epi32(0x7F800000);
    __m128i hits = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * i + 48));
        const __m128i ab = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(a, exponent), exponent),
                                        _mm_cmpeq_epi32(_mm_and_si128(b, exponent), exponent));
        const __m128i cd = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(c, exponent), exponent),
                                        _mm_cmpeq_epi32(_mm_and_si128(d, exponent), exponent));
        hits = _mm_or_si128(hits, _mm_or_si128(ab, cd));
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 4 * i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 4 * i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 4 * i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(o + 4 * i + 48), d);
    }
    // Stores past the cache are ordered with later ones only by a fence.
    _mm_sfence();
    std::memcpy(o + 4 * i, in + 4 * i, size_t(count - i) * 4);
    return nonFinite || _mm_movemask_epi8(hits) != 0 || anyNonFinite(in + 4 * i, count - i);
#else
    std::memcpy(out, in, size_t(count) * sizeof(float));
    return anyNonFinite(in, count);
#endif
}

/// count floats from in to out (which may be in itself): byte order, then
/// NaN and infinities become 0. Without a byte swap the check rides along
/// with the copy; only a piece that holds a non-finite value (audio almost
/// never does) is rewritten.
void finishFloats(const char* in, float* out, int64_t count, bool swap)
{
    if (!swap && in != reinterpret_cast<const char*>(out)) {
        if (!copyCheckingFinite(in, out, count))
            return;
        for (int64_t i = 0; i < count; ++i)
            out[i] = finiteOrZero(out[i]);
        return;
    }
    if (in != reinterpret_cast<const char*>(out))
        std::memcpy(out, in, size_t(count) * sizeof(float));
    if (swap) {
        k7SwapBytes32ArrayF(out, int(count));
        in = reinterpret_cast<const char*>(out);
    }
    if (!anyNonFinite(in, count))
        return;
    for (int64_t i = 0; i < count; ++i)
        out[i] = finiteOrZero(out[i]);
}

/// The audio of a data chunk as the file holds it.
struct DataFormat
{
    /// Bits per file sample: 8 (unsigned), 16, 24, 32 or 64.
    int bits;
    bool bigEndian;
    /// The samples' byte order is not the host's.
    bool swap;
    /// 32-bit integers rather than floats.
    bool int32;

    /// The data block holds the file's samples as they are (16-bit
    /// integers): they are read straight into it and finished there. Every
    /// other format is converted on its way from the file (or from a piece
    /// buffer that stays in the cache) into the block, so the block is
    /// written once and never read back from memory: a read straight into
    /// a large block leaves it out of the cache, and floats are checked
    /// after their read.
    bool inPlace() const { return bits == 16; }
    /// Floats in the host's byte order: copied into the block, checked on
    /// the way, with stores that pass the cache (copyCheckingFinite).
    bool streamsIntoBlock() const { return bits == 32 && !int32 && !swap; }
};

/// n file samples at in to the data block at out (int16 for 8 and 16 bits,
/// float otherwise). For the in-place formats in may be out itself.
void convertPiece(const DataFormat& f, const char* in, char* out, int64_t n)
{
    if (f.inPlace() && in != out)
        std::memcpy(out, in, size_t(n) * size_t(f.bits / 8));
    switch (f.bits) {
    case 8: {
        auto* o = reinterpret_cast<int16_t*>(out);
        for (int64_t i = 0; i < n; ++i)
            o[i] = int16_t(int(uint8_t(in[i])) * 256 - 32768);
        break;
    }
    case 16:
        if (f.swap)
            k7SwapBytes16Array(reinterpret_cast<int16_t*>(out), int(n));
        break;
    case 24:
        k7Int24ToFloat(reinterpret_cast<float*>(out), reinterpret_cast<const uint8_t*>(in), int(n), f.bigEndian, 1);
        break;
    case 32:
        if (f.int32) {
            // WAV's 32-bit integers: to float with the same 2^-31 scale as
            // the 24-bit path's 2^-23, each read before its float is written.
            for (int64_t i = 0; i < n; ++i) {
                int32_t v;
                std::memcpy(&v, in + 4 * i, 4);
                const float x = float(double(f.swap ? int32_t(__builtin_bswap32(uint32_t(v))) : v) * 4.656612873077393e-10);
                std::memcpy(out + 4 * i, &x, 4);
            }
        } else {
            finishFloats(in, reinterpret_cast<float*>(out), n, f.swap);
        }
        break;
    case 64: {
        auto* o = reinterpret_cast<float*>(out);
        for (int64_t i = 0; i < n; ++i) {
            uint64_t u;
            std::memcpy(&u, in + 8 * i, 8);
            if (f.swap)
                u = __builtin_bswap64(u);
            double d;
            std::memcpy(&d, &u, 8);
            o[i] = std::fabs(d) <= double(FLT_MAX) ? float(d) : 0.0f;
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// SampleFile

SampleFile::SampleFile(Sample* sample_, bool acceptFloat_, float maxSeconds_)
    : sample(sample_), acceptFloat(acceptFloat_), maxSeconds(maxSeconds_)
{
}

SampleFile::~SampleFile() = default;

bool SampleFile::readChunk(uint32_t form, uint32_t id, int64_t size, int64_t at)
{
    const bool wave = isWave(form);
    const bool aiff = isAiff(form);
    const bool caf = isCaf(form);
    if (id == RIFFReader::fourCC("data") && (wave || caf)) {
        if (caf) {
            // The CAF data chunk starts with a 32-bit edit count.
            if (size < 4)
                return true;
            position = at + 4;
            return readData(size - 4);
        }
        return readData(size);
    }
    if (id == RIFFReader::fourCC("SSND") && aiff)
        return readSsnd(size);
    if (id == RIFFReader::fourCC("qeli")) {
        setError("Unsupported Strovane file");
        return false;
    }
    if (id == RIFFReader::fourCC("minf")) {
        sample->hasMinf = true;
        return true;
    }

    using Reader = void (SampleFile::*)(const char*, int64_t);
    Reader reader = nullptr;
    if (wave && id == RIFFReader::fourCC("smpl"))
        reader = &SampleFile::readSmpl;
    else if (wave && id == RIFFReader::fourCC("acid"))
        reader = &SampleFile::readAcid;
    else if (aiff && id == RIFFReader::fourCC("INST"))
        reader = &SampleFile::readInst;
    else if (aiff && id == RIFFReader::fourCC("basc"))
        reader = &SampleFile::readBasc;
    else if (aiff && id == RIFFReader::fourCC("trns"))
        reader = &SampleFile::readTrns;
    else if (caf && id == RIFFReader::fourCC("inst"))
        reader = &SampleFile::readCafInst;
    else if (caf && id == RIFFReader::fourCC("mark"))
        reader = &SampleFile::readCafMark;
    else if (id == RIFFReader::fourCC("Qvoo"))
        reader = &SampleFile::readQvoo;
    const bool format = (wave && id == RIFFReader::fourCC("fmt ")) || (aiff && id == RIFFReader::fourCC("COMM"))
        || (caf && id == RIFFReader::fourCC("desc"));
    // The audio is decoded with the format it came with: a format chunk after
    // it must not change what its frames, channels and depth describe.
    if (format && sample->data)
        return true;
    const bool mark = aiff && id == RIFFReader::fourCC("MARK");
    if (!reader && !format && !mark)
        return ChunkParser::readChunk(form, id, size, at);

    const char* p = readBytes(size, false, at);
    if (!p)
        return true;
    if (mark) {
        // The first "MARK" is kept for the loop, read after the walk.
        if (m_mark.empty())
            m_mark.assign(p, p + size);
        return true;
    }
    if (format) {
        if (wave)
            return readFormat(p, size);
        return aiff ? readComm(p, size, form) : readDesc(p, size);
    }
    (this->*reader)(p, size);
    return true;
}

bool SampleFile::readFormat(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    if (size < 16)
        return false;
    int tag = f.u16(0);
    if (tag != kTagPcm && tag != kTagFloat && tag != kTagExtensible) {
        setError("Unsupported data format (%d)", int(int16_t(tag)));
        return false;
    }
    if (tag == kTagExtensible) {
        // The sub-format GUID's first two bytes are the plain format tag: an
        // extensible file holds integers or floats like any other.
        const int sub = f.has(24, 2) ? f.u16(24) : tag;
        if (sub != kTagPcm && sub != kTagFloat) {
            setError("Unsupported data format (%d)", int(int16_t(sub)));
            return false;
        }
        tag = sub;
    }
    sample->channels = f.u16(2);
    sample->sampleRate = float(f.u32(4));
    int bits = roundUpToBytes(f.u8(14));
    m_int24In32 = false;
    if (bits == 24 && f.u16(12) == sample->channels * kContainerBytes) {
        bits = 32;
        m_int24In32 = tag == kTagPcm;
    }
    m_int32 = bits == 32 && tag == kTagPcm;
    const bool isFloat = (bits == 32 || bits == 64) && tag != kTagPcm;
    if (!isFloat && !m_int32 && bits != 8 && bits != 16 && bits != 24) {
        setError("Unsupported bit depth (%d)", bits);
        return false;
    }
    sample->bits = int8_t(bits);
    return true;
}

bool SampleFile::readComm(const char* p, int64_t size, uint32_t form)
{
    const Fields f{p, size, fileBigEndian};
    constexpr int kCommBytes = 18;
    constexpr int kAifcCommBytes = 22;
    if (size < kCommBytes)
        return true;
    sample->channels = f.u16(0);
    sample->frames = int(std::min<uint32_t>(f.u32(2), INT_MAX));
    m_framesFromComm = true;
    int bits = roundUpToBytes(f.u8(7));
    // 80-bit extended rate: the top 24 bits of the mantissa are enough for
    // every rate a file carries.
    const uint32_t mantissa = uint32_t(f.u8(10)) << 16 | uint32_t(f.u8(11)) << 8 | f.u8(12);
    sample->sampleRate = float(std::ldexp(double(mantissa), int(f.u16(8)) - 16406));
    if (form == RIFFReader::fourCC("AIFC") && size >= kAifcCommBytes) {
        const uint32_t type = f.code(18);
        if (type == RIFFReader::fourCC("fl32") || type == RIFFReader::fourCC("FL32")) {
            sample->bits = 32;
            return true;
        }
        if (type == RIFFReader::fourCC("fl64") || type == RIFFReader::fourCC("FL64")) {
            sample->bits = 64;
            return true;
        }
        if (type == RIFFReader::fourCC("sowt")) {
            if (bits == 16 || bits == 24) {
                sample->bits = int8_t(-bits);
                return true;
            }
        } else if (type != RIFFReader::fourCC("twos") && type != RIFFReader::fourCC("in24") && type != RIFFReader::fourCC("raw ")
                   && type != RIFFReader::fourCC("NONE")) {
            setError("Unsupported data format (%4.4s)", p + 18);
            return false;
        }
    }
    if (bits != 16 && bits != 24) {
        setError("Unsupported bit depth (%d)", bits);
        return false;
    }
    sample->bits = int8_t(bits);
    return true;
}

bool SampleFile::readDesc(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    constexpr int kDescBytes = 32;
    constexpr uint32_t kFlagFloat = 1;
    constexpr uint32_t kFlagLittleEndian = 2;
    if (size < kDescBytes)
        return true;
    if (f.code(8) != RIFFReader::fourCC("lpcm")) {
        setError("Unsupported data format (%4.4s)", p + 8);
        return false;
    }
    const double rate = f.f64(0);
    sample->sampleRate = std::isfinite(rate) && std::fabs(rate) < double(FLT_MAX) ? float(rate) : 0.0f;
    const uint32_t channels = f.u32(24);
    sample->channels = int(std::min<uint32_t>(channels, INT_MAX));
    const int bits = f.u8(31);
    const uint32_t flags = f.u32(12);
    const bool isFloat = (flags & kFlagFloat) && (bits == 32 || bits == 64);
    if (!isFloat && bits != 16 && bits != 24) {
        setError("Unsupported bit depth (%d)", bits);
        return false;
    }
    sample->bits = int8_t((flags & kFlagLittleEndian) ? -bits : bits);
    return true;
}

bool SampleFile::readSsnd(int64_t size)
{
    constexpr int kSsndHeader = 8;
    const char* p = readBytes(std::min<int64_t>(size, kSsndHeader), false, position);
    if (!p || size < kSsndHeader) {
        setError("File is corrupt");
        return false;
    }
    const int64_t offset = Fields{p, kSsndHeader, true}.u32(0);
    const int64_t dataStart = position;
    if (fileLength - dataStart < offset)
        return false;
    if (offset > size - kSsndHeader) {
        setError("File is corrupt");
        return false;
    }
    position = dataStart + offset;
    return readData(size - offset - kSsndHeader);
}

void SampleFile::readSmpl(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    constexpr int kKeyBytes = 20;
    constexpr int kLoopCountBytes = 32;
    constexpr int kFirstLoopBytes = 56;
    constexpr uint32_t kHighestKey = 127;
    if (size < kKeyBytes)
        return;
    sample->rootKey = int(std::min(f.u32(12), kHighestKey));
    // The pitch fraction read as signed: half a semitone or more up means the
    // next key, tuned down.
    const int32_t fraction = int32_t(f.u32(16));
    sample->fineTune = float(std::ldexp(double(fraction), -32));
    if (fraction < 0)
        sample->rootKey += 1;
    if (size < kLoopCountBytes || f.u32(28) == 0 || size < kFirstLoopBytes)
        return;
    const uint32_t start = f.u32(44);
    const uint32_t end = std::min<uint32_t>(f.u32(48), INT_MAX - 1);
    if (start > end) {
        // A loop that ends before it starts is refused; the sample stays usable.
        m_loopRefused = true;
        return;
    }
    sample->loopEnd = int(end) + 1;
    sample->loopLength = int(end - start) + 1;
    sample->loopFraction = float(std::ldexp(double(f.u32(52)), -32));
}

void SampleFile::readAcid(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    constexpr int kAcidBytes = 24;
    constexpr uint32_t kRootNoteValid = 2;
    constexpr uint32_t kTempoValid = 4;
    if (size < kAcidBytes)
        return;
    const uint32_t flags = f.u32(0);
    const float tempo = f.f32(20);
    if ((flags & kTempoValid) && tempo > 20.0f && tempo < 1000.0f)
        sample->tempo = tempo;
    if (flags & kRootNoteValid) {
        sample->rootKey = f.u16(4) & 0x7F;
        sample->fineTune = sanitised(f.f32(8));
    }
}

void SampleFile::readInst(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    constexpr int kNoteBytes = 2;
    constexpr int kSustainLoopBytes = 14;
    constexpr uint16_t kForwardLoop = 1;
    if (size < kNoteBytes)
        return;
    sample->rootKey = f.u8(0);
    sample->fineTune = float(int8_t(f.u8(1))) * 0.01f;
    if (size >= kSustainLoopBytes && f.u16(8) == kForwardLoop) {
        m_loopBeginMarker = f.u16(10);
        m_loopEndMarker = f.u16(12);
    }
}

void SampleFile::readBasc(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    constexpr int kBascBytes = 16;
    if (size < kBascBytes)
        return;
    const int denominator = f.u16(14);
    if (denominator != 0)
        beats = float(f.u16(6)) * 4.0f / float(denominator);
    if (f.u16(8) != 0 && sample->rootKey == 0)
        sample->rootKey = f.u16(8) + 12;
}

void SampleFile::readTrns(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    constexpr int kCountOffset = 74;
    constexpr int kFirstSlice = 80;
    constexpr int kSliceRecord = 24;
    if (sample->slices || size < kCountOffset + 2)
        return;
    // The count is bounded by the records the chunk really holds.
    const int64_t present = size >= kFirstSlice + 4 ? (size - kFirstSlice - 4) / kSliceRecord + 1 : 0;
    const int count = int(std::min<int64_t>(f.u16(kCountOffset), present));
    if (count == 0)
        return;
    sample->slices = new Sample::Slice[size_t(count) + 1]();
    sample->sliceCount = count;
    for (int i = 0; i < count; ++i)
        sample->slices[i].frame = framePosition(double(f.u32(kFirstSlice + kSliceRecord * int64_t(i))));
}

void SampleFile::readCafInst(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    const float note = f.f32(0);
    if (size < 4 || !std::isfinite(note) || std::fabs(note) > 1e6f)
        return;
    int key = int(note);
    float rest = note - float(key);
    if (rest > 0.5f) {
        key += 1;
        rest -= 1.0f;
    }
    sample->rootKey = key;
    sample->fineTune = rest;
}

void SampleFile::readCafMark(const char* p, int64_t size)
{
    const Fields f{p, size, fileBigEndian};
    constexpr int kFirstMarker = 8;
    constexpr int kMarkerBytes = 28;
    if (size < kFirstMarker)
        return;
    const int64_t count = std::min<int64_t>(f.u32(4), (size - kFirstMarker) / kMarkerBytes);
    int begin = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int64_t at = kFirstMarker + i * kMarkerBytes;
        const uint32_t type = f.code(at);
        if (type == RIFFReader::fourCC("slbg"))
            begin = framePosition(f.f64(at + 4));
        else if (type == RIFFReader::fourCC("slen"))
            sample->loopEnd = framePosition(f.f64(at + 4));
    }
    if (sample->loopEnd > begin)
        sample->loopLength = sample->loopEnd - begin;
}

void SampleFile::readQvoo(const char* p, int64_t size)
{
    delete[] sample->qvooBlock;
    sample->qvooLength = int(std::min<int64_t>(size, INT_MAX));
    sample->qvooBlock = new char[size_t(std::max(sample->qvooLength, 1))];
    std::memcpy(sample->qvooBlock, p, size_t(sample->qvooLength));
    // Records {id, 32-bit little-endian length, data} up to an id of 0 or
    // the chunk's end, whichever comes first.
    const Fields f{p, size, false};
    constexpr int kRecordHeader = 8;
    int64_t at = 0;
    while (f.has(at, kRecordHeader)) {
        const uint32_t id = f.code(at);
        const int64_t length = f.u32(at + 4);
        if (id == 0 || length > size - at - kRecordHeader)
            break;
        if (id == RIFFReader::fourCC("PitA")) {
            sample->addMetadata(int(id), int(length), p + at + kRecordHeader, hostBigEndian);
            delete[] sample->qvooBlock;
            sample->qvooBlock = nullptr;
            sample->qvooLength = 0;
            break;
        }
        at += kRecordHeader + length;
    }
}

bool SampleFile::readData(int64_t length)
{
    if (sample->data)
        return true; // a second data chunk: the first one is the audio
    int bits = sample->bits;
    const int channels = sample->channels;
    if (bits == 0 || channels <= 0 || channels > kMaxChannels) {
        setError("Unknown data format");
        return false;
    }
    const double rate = double(sample->sampleRate);
    if (!(rate >= kMinSampleRate && rate <= kMaxSampleRate)) {
        setError("Unsupported sample rate");
        return false;
    }
    bool dataBigEndian = fileBigEndian;
    if (bits < 0) {
        bits = -bits;
        dataBigEndian = false;
    }
    const bool swap = dataBigEndian != hostBigEndian;
    const int64_t bytesPerSample = bits / 8;
    const int64_t frameBytes = bytesPerSample * channels;
    // AIFF states its frames in "COMM"; never more than the chunk holds.
    int64_t frames = std::max<int64_t>(length, 0) / frameBytes;
    if (m_framesFromComm)
        frames = std::min<int64_t>(frames, sample->frames);
    sample->fileBits = int8_t(m_int24In32 ? 24 : bits);
    if (bits >= 32 && !m_int24In32 && !acceptFloat) {
        setError("Unsupported bit depth (%d)", bits);
        return false;
    }
    if (maxSeconds > 0.0f && sample->sampleRate != 0.0f) {
        const double keep = std::trunc(double(maxSeconds) * double(sample->sampleRate));
        if (keep >= 0.0 && keep < double(frames)) {
            sample->framesCut = int(std::min<int64_t>(frames - int64_t(keep), INT_MAX));
            frames = int64_t(keep);
        }
    }
    const int outBytes = bits == 8 || bits == 16 ? 2 : 4;
    const int64_t samples = frames * channels;
    if (samples * outBytes > kMaxSampleBytes) {
        setError("File is too big");
        return false;
    }
    sample->frames = int(frames);
    sample->bits = int8_t(outBytes == 2 ? 16 : 32);
    const DataFormat format{bits, dataBigEndian, swap, m_int32};
    char* out = k7NewSampleBlock(samples * outBytes);
    sample->data = out;
    sample->size = int32_t(samples * outBytes);

    // Whole frames per piece, so every piece converts on its own. 16-bit
    // samples are read straight into the block and finished there; the
    // others go through a piece buffer that stays in the cache between the
    // read and the conversion (see DataFormat::inPlace).
    const int64_t pieceBytes = format.streamsIntoBlock() ? kStreamedPieceBytes : kPieceBytes;
    const int64_t pieceSamples = std::max<int64_t>(pieceBytes / frameBytes, 1) * channels;
    char* pieceBuffer = memory || format.inPlace() ? nullptr : scratch(pieceSamples * bytesPerSample);
    const int64_t start = position;
    int64_t done = 0;
    while (done < samples) {
        const int64_t n = std::min(pieceSamples, samples - done);
        const int64_t at = start + done * bytesPerSample;
        const int64_t inBytes = n * bytesPerSample;
        char* target = out + done * outBytes;
        const char* in = nullptr;
        if (memory) {
            in = at + inBytes <= fileLength ? memory + at : nullptr;
        } else {
            char* into = pieceBuffer ? pieceBuffer : target;
            in = copyAt(at, into, inBytes) == inBytes ? into : nullptr;
        }
        if (!in) {
            // The file shrank under us: keep the whole frames that arrived.
            sample->frames = int(done / channels);
            sample->size = int32_t(sample->frames * channels * outBytes);
            setError("File is corrupt");
            return false;
        }
        convertPiece(format, in, target, n);
        done += n;
    }
    if (bits == 32 && !m_int32 && samples > 0) {
        float& last = reinterpret_cast<float*>(out)[samples - 1];
        if (!(last > -kLastSampleLimit && last < kLastSampleLimit))
            last = 0.0f;
    }
    position = start + samples * bytesPerSample;
    return true;
}

void SampleFile::applyAiffLoop()
{
    if (m_mark.empty() || m_loopBeginMarker == m_loopEndMarker)
        return;
    const Fields f{m_mark.data(), int64_t(m_mark.size()), true};
    constexpr int kMarkerHeader = 7; // id, position, name length
    const int count = f.u8(1);
    int64_t at = 2;
    int begin = -1;
    int end = -1;
    for (int i = 0; i < count && f.has(at, kMarkerHeader); ++i) {
        const uint16_t id = f.u16(at);
        const int where = framePosition(double(f.u32(at + 2)));
        const int nameLength = f.u8(at + 6);
        if (id == m_loopBeginMarker)
            begin = where;
        if (id == m_loopEndMarker)
            end = where;
        at += 8 + nameLength - (nameLength & 1);
    }
    if (end < 0)
        return;
    sample->loopEnd = end;
    if (begin >= 0 && begin < end)
        sample->loopLength = end - begin;
}

bool SampleFile::finish(bool walked)
{
    if (!walked && std::strcmp(errorText, "File is corrupt") != 0)
        return false;
    applyAiffLoop();
    Sample& s = *sample;
    if (s.slices) {
        // Slice starts past the audio are placed at its end.
        for (int i = 0; i < s.sliceCount; ++i)
            s.slices[i].frame = std::min(s.slices[i].frame, s.frames);
    }
    if (beats > 0.0f && s.sampleRate > 0.0f && s.frames > 0) {
        s.tempo = s.sampleRate * beats * 60.0f / float(s.frames);
        if (s.slices) {
            for (int i = 0; i < s.sliceCount; ++i)
                s.slices[i].beat = beats / float(s.frames) * float(s.slices[i].frame);
            s.slices[s.sliceCount] = {s.frames, beats};
        }
    }
    if (s.slices && s.loopLength == 0)
        s.loopEnd = s.loopLength = s.frames;
    const bool usable = s.data && s.frames > 0 && s.bits > 0 && s.channels > 0;
    // Audio the reader understood (a format was read), but not one frame of
    // it: an empty recording, not a data file.
    if (!usable && s.bits != 0 && !hasError())
        setError("No audio frames");
    if (s.frames < s.loopEnd) {
        s.loopEnd = s.frames;
        if (!hasError())
            setError("Invalid loop end");
    }
    if (s.loopEnd < s.loopLength || s.loopLength < 0 || m_loopRefused) {
        s.loopLength = std::clamp(s.loopLength, 0, s.loopEnd);
        if (!hasError())
            setError("Invalid loop length");
    }
    return usable;
}

// ---------------------------------------------------------------------------
// SampleFileReadDataLater

bool SampleFileReadDataLater::readData(int64_t length)
{
    int bits = sample->bits;
    bool dataBigEndian = fileBigEndian;
    if (bits < 0) {
        bits = -bits;
        dataBigEndian = false;
    }
    sample->bits = int8_t(bits);
    sample->fileBits = int8_t(bits);
    dataOffset = position;
    dataLength = length;
    swap = bits == 24 ? dataBigEndian : dataBigEndian != hostBigEndian;
    return true;
}

// ---------------------------------------------------------------------------

// The operating system hands out fresh pages zeroed, one fault per 4 KiB
// page at its first touch, which costs more than reading and converting the
// bytes: the block asks for huge pages where whole 2 MiB pages fit inside
// it, and for its pages to be mapped in one call rather than one fault each.
char* k7NewSampleBlock(int64_t bytes)
{
    char* block = new char[size_t(std::max<int64_t>(bytes, 1))];
    constexpr uintptr_t kPage = 4096;
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(block);
    const uintptr_t end = begin + uintptr_t(std::max<int64_t>(bytes, 0));
    const uintptr_t hugeBegin = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t hugeEnd = end & ~(kHugePage - 1);
    // Advice only: a kernel without these features maps the pages on touch.
    if (hugeEnd > hugeBegin)
        ::madvise(reinterpret_cast<void*>(hugeBegin), hugeEnd - hugeBegin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    const uintptr_t pagesBegin = (begin + kPage - 1) & ~(kPage - 1);
    const uintptr_t pagesEnd = end & ~(kPage - 1);
    if (pagesEnd > pagesBegin)
        ::madvise(reinterpret_cast<void*>(pagesBegin), pagesEnd - pagesBegin, MADV_POPULATE_WRITE);
#endif
    return block;
}

bool k7DecodeSample(Sample* sample, K7File* file, int maxMegabytes, int64_t length, bool acceptFloat, float maxSeconds,
                    char* errorText)
{
    SampleFile reader(sample, acceptFloat, maxSeconds);
    const bool walked = reader.parse(file, maxMegabytes, length);
    const bool usable = reader.finish(walked);
    if (errorText)
        std::memcpy(errorText, reader.errorText, sizeof reader.errorText);
    return usable;
}
