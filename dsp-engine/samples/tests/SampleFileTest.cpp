// The sample reader on files built byte by byte: one table of valid files and
// one of damaged ones, each file decoded both from memory and piece by piece
// through the file, which must agree.
#include "SampleFileBuilder.h"
#include "SampleTestSupport.h"

#include "K7Samples/PitchAnalysis.h"

#include "TestSupport/TempDir.h"
#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

using namespace sampletest;

namespace sampleFileTest {

// Samples are given as signed values; the cast to uint16_t keeps the two's complement bits, so -2
// is stored as 0xFFFE. WAV data needs the default little-endian order, while AIFF rows pass
// bigEndian as true.
std::string pcm16(std::initializer_list<int> values, bool bigEndian = false)
{
    Bytes b(bigEndian);
    for (int v : values)
        b.u16(uint16_t(int16_t(v)));
    return b.str();
}

// Little-endian 32-bit floats for WAV data. The CAF rows and the AIFC "fl64" row need big-endian
// values and build them with Bytes directly.
std::string floats(std::initializer_list<float> values)
{
    Bytes b = le();
    for (float v : values)
        b.f32(v);
    return b.str();
}

// A 16-bit 44100 Hz WAV with room for an extra chunk between "fmt " and "data", so a row can test
// one chunk on an otherwise valid file. The default eight values make 4 frames in 2 channels,
// which is what rows compare loop ends with.
std::string wav16(const std::string& extra = {}, int channels = 2, const std::string& samples = pcm16({1, -2, 3, -4, 5, -6, 7, 8}))
{
    return riff(chunk("fmt ", fmtBody(1, uint16_t(channels), 44100, 16)) + extra + chunk("data", Bytes().raw(samples)));
}

// Nine 32-bit words, then one loop record if `loops` is not 0. Root and fraction together give the
// pitch: the fraction counts in units of 1/2^32 semitone, so 60 with 0x80000000 is key 60.5. The
// loop's end frame belongs to the loop, as the "smpl-loop" row shows.
Bytes smplBody(uint32_t root, uint32_t fraction, int loops, uint32_t start = 0, uint32_t end = 0)
{
    Bytes b = le();
    b.u32(0).u32(0).u32(22675).u32(root).u32(fraction).u32(0).u32(0).u32(uint32_t(loops)).u32(0);
    if (loops)
        b.u32(0).u32(0).u32(start).u32(end).u32(0).u32(0);
    return b;
}

// The reader takes the tempo from the beat count and the length of the audio: 8 beats over 88200
// frames at 44100 Hz last 2 seconds, which is 240 bpm.
Bytes bascBody(uint16_t beats, uint16_t denominator, uint16_t rootNote = 0)
{
    Bytes b = be();
    b.u32(1).u16(0).u16(beats).u16(rootNote).u16(0).u16(4).u16(denominator).zeros(4);
    return b;
}

// An 80-byte head followed by 24 bytes per slice, the slice's start frame first. The count is
// passed apart from the frames so that a row can claim 1000 slices and store two.
Bytes trnsBody(uint16_t count, std::initializer_list<uint32_t> frames)
{
    Bytes b = be();
    b.zeros(74).u16(count).zeros(4);
    for (uint32_t f : frames)
        b.u32(f).zeros(20);
    return b;
}

// The chunk is 20 bytes long. `begin` and `end` are marker ids to be looked up in the "MARK"
// chunk, not frame numbers, so a loop needs both chunks. `cents` is signed and stored as its raw
// byte.
Bytes instBody(uint8_t root, int8_t cents, uint16_t loopMode, uint16_t begin, uint16_t end)
{
    Bytes b = be();
    b.u8(root).u8(uint8_t(cents)).u8(0).u8(127).u8(0).u8(127).u16(0).u16(loopMode).u16(begin).u16(end).zeros(6);
    return b;
}

// Each marker is an id, a frame and a name with a length byte. The count is passed apart from the
// list, so a row can claim more markers than the chunk holds.
Bytes markBody(uint16_t count, std::initializer_list<std::pair<uint16_t, uint32_t>> markers)
{
    Bytes b = be();
    b.u16(count);
    for (const auto& m : markers)
        b.u16(m.first).u32(m.second).u8(3).raw("abc"); // a 3-character name: 8 + 3 - 1 bytes
    return b;
}

// The three frames are the largest, the smallest and the least positive 24-bit value, which show
// clipping, a lost sign or a wrong scale at once.
std::string aiff24()
{
    Bytes s = be();
    s.u24(0x7FFFFF).u24(0x800000).u24(0x000001);
    return aiff(chunk("COMM", commBody(1, 3, 24, 44100)) + chunk("SSND", ssndBody(s.str())));
}

std::string pitaQvoo(int frames)
{
    // frames / 256 + 2 stored entries of {period, confidence}.
    Bytes record = le();
    // For 2 frames this is 0 + 2 = 2 entries, 16 bytes. PitchAnalysis refuses a table whose length
    // does not fit the frame count, so `frames` must equal the frame count of the file the chunk
    // goes into.
    const int entries = frames / 256 + 2;
    for (int i = 0; i < entries; ++i)
        record.f32(100.0f + float(i)).f32(0.9f);
    Bytes q = le();
    // A record is a tag, a byte count and the bytes. The two zero words after it end the list; a
    // block without them is not taken apart, as the "qvoo-without-terminator" row shows.
    q.tag("PitA").u32(uint32_t(record.size())).raw(record.str()).u32(0).u32(0);
    return chunk("Qvoo", q);
}

// One file and what its decoding must give. The last three members have defaults, so most rows
// stop after the error text or the check; a row that sets acceptFloat without a check passes
// nullptr in its place.
struct Row
{
    // Also the file's name in the temporary folder, so it must be valid as one.
    const char* name;
    std::string file;
    bool usable;
    // Compared for usable files too: some damage leaves a playable sample and still sets a text,
    // such as "Invalid loop end".
    const char* error;
    // Runs on the sample decoded from memory. The one read in pieces has been compared with it by
    // then.
    std::function<void(const Sample&)> check = nullptr;
    bool acceptFloat = true;
    // The length in seconds to keep, handed to decodeFile. With 20 a file of 30 seconds loses its
    // last 10, and framesCut tells how many frames that was.
    float maxSeconds = 0.0f;
};

class SampleFileTable : public ::testing::Test
{
protected:
    // Writes each row's file, decodes it by both paths and tests the memory result against the
    // row. The pieces result is tested against the memory result, so a failure there alone points
    // at the piecewise path.
    void run(const std::vector<Row>& rows)
    {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string path = writeBytes(m_dir.filePath(row.name), row.file);
            const Decoded memory = decodeFile(path, ReadPath::Memory, row.acceptFloat, row.maxSeconds);
            const Decoded pieces = decodeFile(path, ReadPath::Pieces, row.acceptFloat, row.maxSeconds);
            EXPECT_EQ(memory.usable, row.usable);
            EXPECT_EQ(memory.error, row.error);
            // Both samples are dereferenced for refused files as well, so decodeFile has to return
            // a sample object even when it is not usable.
            expectSame(*memory.sample, *pieces.sample);
            EXPECT_EQ(memory.usable, pieces.usable);
            EXPECT_EQ(memory.error, pieces.error);
            if (row.check)
                row.check(*memory.sample);
            // Rules that hold for any usable sample, whatever the row: decoded samples are 16-bit
            // integers or 32-bit floats, whatever depth the file has.
            if (memory.usable) {
                const Sample& s = *memory.sample;
                EXPECT_TRUE(s.bits == 16 || s.bits == 32);
                // The size is in bytes and covers the frames exactly. The product is taken in 64
                // bits so that it cannot overflow int.
                EXPECT_EQ(s.size, int64_t(s.frames) * s.channels * (s.bits / 8));
                // The loop start is loopEnd - loopLength, so these three lines together keep the
                // whole loop inside the sample: the start cannot be negative and the end cannot
                // pass the last frame.
                EXPECT_LE(0, s.loopLength);
                EXPECT_LE(s.loopLength, s.loopEnd);
                EXPECT_LE(s.loopEnd, s.frames);
            }
        }
    }

    // Static and given two samples, so it knows nothing of the row. The differing field appears in
    // the failure, and the trace in run() names the file.
    static void expectSame(const Sample& a, const Sample& b)
    {
        EXPECT_EQ(a.frames, b.frames);
        EXPECT_EQ(a.bits, b.bits);
        EXPECT_EQ(a.fileBits, b.fileBits);
        EXPECT_EQ(a.channels, b.channels);
        EXPECT_EQ(a.loopEnd, b.loopEnd);
        EXPECT_EQ(a.loopLength, b.loopLength);
        EXPECT_EQ(a.rootKey, b.rootKey);
        EXPECT_EQ(a.sliceCount, b.sliceCount);
        // An assertion, not an expectation: it leaves this function, since memcmp over a.size
        // bytes would read past b's data if b were shorter. Only this function returns; run() goes
        // on with the row.
        ASSERT_EQ(a.size, b.size);
        if (a.data && b.data) {
            EXPECT_EQ(0, std::memcmp(a.data, b.data, size_t(a.size)));
        }
    }

    varnel::test::TempDir m_dir;
};

// The sample data that needs more than a line is built first, in the byte order of its container;
// the rows then wrap it in chunks. Values are chosen to be exact in a float, so most checks can
// demand equality.
TEST_F(SampleFileTable, ValidFilesDecodeWithTheirMusicalFacts)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Bytes quiet = le();
    // 30 seconds of 16-bit mono silence, 1323000 frames, for the row that keeps 20 seconds.
    quiet.zeros(size_t(30 * 44100) * 2);
    Bytes sowt = le();
    // "sowt" marks little-endian samples inside the otherwise big-endian AIFC, so 0x1234 must come
    // out unswapped and not as 0x3412.
    sowt.u16(0x1234).u16(0x8000);
    Bytes rf64Samples = le();
    rf64Samples.u16(100).u16(uint16_t(-100)).u16(200).u16(uint16_t(-200));
    Bytes int32Samples = le();
    // Divided by 2^31 these are 0.5, -1 and 2^-23.
    int32Samples.u32(0x40000000u).u32(0x80000000u).u32(256u);
    Bytes w64Samples = le();
    // 0x400000 / 2^23 is 0.5, and 0xC00000 is the same size with the sign bit set, -0.5.
    w64Samples.u24(0x400000).u24(0xC00000);
    Bytes cafFloats = be();
    cafFloats.f32(0.25f).f32(-0.5f);
    // Floats over several conversion pieces (64 KiB of file each), with
    // non-finite values on both sides of the first piece boundary and near
    // the end.
    constexpr int kLongFloats = 40000;
    // 64 KiB hold 16384 floats, so index 16383 ends the first piece and 16384 starts the second. A
    // replacement that skips a piece's first or last value would miss one of them.
    const std::vector<int> nonFinite = {16383, 16384, 39998};
    Bytes longFloats = le();
    for (int i = 0; i < kLongFloats; ++i) {
        const bool bad = std::find(nonFinite.begin(), nonFinite.end(), i) != nonFinite.end();
        // Odd indexes get NaN and even ones minus infinity, so 16383 is NaN and 16384 infinite.
        // The other values are a ramp, in which a shifted or repeated piece shows.
        longFloats.f32(bad ? (i % 2 ? nan : -inf) : float(i) / kLongFloats);
    }
    // Three channels: pieces of whole 12-byte frames start off the block's
    // 16-byte grid; each of these non-finite values is the only one in its
    // piece, one at a piece's start and one near the end.
    const std::vector<int> nonFinite3 = {16383, 39997};
    Bytes floats3 = le();
    // One value fewer than above, because 39999 is a multiple of 3 and 40000 is not: 13333 whole
    // frames.
    for (int i = 0; i < kLongFloats - 1; ++i) {
        const bool bad = std::find(nonFinite3.begin(), nonFinite3.end(), i) != nonFinite3.end();
        floats3.f32(bad ? (i % 2 ? nan : -inf) : float(i) / kLongFloats);
    }
    Bytes cafInst = be();
    // The pitch is one float, 61.75. The reader splits it into the nearest key, 62, and the
    // remaining -0.25.
    cafInst.f32(61.75f).zeros(28);
    Bytes cafMark = be();
    // Two markers of 28 bytes, told apart by their tags: the loop begins at frame 1 and ends
    // before frame 3. Here the end is the frame after the loop, unlike the end in "smpl".
    cafMark.u32(0).u32(2).tag("slbg").f64(1.0).zeros(16).tag("slen").f64(3.0).zeros(16);
    Bytes acid = le();
    acid.u32(4 | 2).u16(62).u16(0).f32(0.25f).u32(0).u16(4).u16(4).f32(120.0f);
    Bytes info = le();
    // A 3-byte text, so that the chunk inside the list has an odd length and its padding byte has
    // to be skipped.
    info.tag("INFO").raw(chunk("INAM", Bytes().raw("odd")));

    run({
        {"wav16", wav16(), true, "",
         [](const Sample& s) {
             // Eight values in two channels; the check on index 7 reads the last one, the second
             // channel of the last frame.
             EXPECT_EQ(s.frames, 4);
             EXPECT_EQ(s.bits, 16);
             EXPECT_EQ(s.channels, 2);
             EXPECT_EQ(reinterpret_cast<const int16_t*>(s.data)[7], 8);
         }},
        {"aiff24", aiff24(), true, "",
         [](const Sample& s) {
             const auto* f = reinterpret_cast<const float*>(s.data);
             EXPECT_EQ(s.bits, 32);
             EXPECT_EQ(s.fileBits, 24);
             EXPECT_FLOAT_EQ(s.sampleRate, 44100.0f);
             // Dividing by 2^23 is exact, because a float holds 24 significant bits. That is why
             // this asks for equality and not for nearness.
             EXPECT_EQ(f[0], 8388607.0f / 8388608.0f);
             EXPECT_EQ(f[1], -1.0f);
             EXPECT_EQ(f[2], 1.0f / 8388608.0f);
         }},
        // Format 1 with 24 bits in 4-byte frames: 24-bit samples at the top
        // of 32-bit words (the bytes below them zero), not floats.
        {"wav24-in-32", riff(chunk("fmt ", fmtBody(1, 1, 48000, 24, 4)) + chunk("data", Bytes().u32(0x7FFFFF00u).u32(0x80000000u).u32(0x00000100u))),
         true, "",
         [](const Sample& s) {
             const auto* f = reinterpret_cast<const float*>(s.data);
             EXPECT_EQ(s.bits, 32);
             EXPECT_EQ(s.fileBits, 24);
             EXPECT_EQ(s.frames, 3);
             EXPECT_EQ(f[0], 8388607.0f / 8388608.0f);
             EXPECT_EQ(f[1], -1.0f);
             EXPECT_EQ(f[2], 1.0f / 8388608.0f);
         }},
        // The same words under the float tag are floats.
        {"float-tagged-24-in-32", riff(chunk("fmt ", fmtBody(3, 1, 48000, 24, 4)) + chunk("data", Bytes().raw(floats({0.25f})))),
         true, "", [](const Sample& s) { EXPECT_EQ(reinterpret_cast<const float*>(s.data)[0], 0.25f); }},
        {"aifc-sowt", aiff(chunk("COMM", commBody(1, 2, 16, 48000, "sowt")) + chunk("SSND", ssndBody(sowt.str())), "AIFC"),
         true, "",
         [](const Sample& s) {
             EXPECT_EQ(s.bits, 16);
             EXPECT_EQ(reinterpret_cast<const int16_t*>(s.data)[0], 0x1234);
             EXPECT_EQ(reinterpret_cast<const int16_t*>(s.data)[1], -32768);
         }},
        {"smpl-half-up", wav16(chunk("smpl", smplBody(60, 0x80000000u, 0))), true, "",
         [](const Sample& s) {
             // 60.5 rounds up to key 61, and the tuning is then half a semitone down, so that key
             // plus tuning still gives 60.5.
             EXPECT_EQ(s.rootKey, 61);
             EXPECT_FLOAT_EQ(s.fineTune, -0.5f);
         }},
        {"smpl-loop", wav16(chunk("smpl", smplBody(60, 0, 1, 1, 2))), true, "",
         [](const Sample& s) {
             // The file's loop runs from frame 1 to frame 2 with both included; loopEnd is the
             // frame after it, so the end is 2 + 1 = 3 and the length 2.
             EXPECT_EQ(s.loopEnd, 3);
             EXPECT_EQ(s.loopLength, 2);
         }},
        {"smpl-loop-beyond-data", wav16(chunk("smpl", smplBody(60, 0, 1, 0, 99))), true, "Invalid loop end",
         [](const Sample& s) { EXPECT_EQ(s.loopEnd, 4); }},
        {"wav8", riff(chunk("fmt ", fmtBody(1, 1, 22050, 8)) + chunk("data", Bytes().u8(0x80).u8(0x00).u8(0xFF))), true, "",
         [](const Sample& s) {
             // 8-bit WAV samples are unsigned around 0x80 and are widened to 16 bits: (0xFF - 128)
             // * 256 = 32512 and (0 - 128) * 256 = -32768.
             const auto* v = reinterpret_cast<const int16_t*>(s.data);
             EXPECT_EQ(s.fileBits, 8);
             EXPECT_EQ(v[0], 0);
             EXPECT_EQ(v[1], -32768);
             EXPECT_EQ(v[2], 32512);
         }},
        {"float-last-1e30", riff(chunk("fmt ", fmtBody(3, 1, 44100, 32)) + chunk("data", Bytes().raw(floats({0.5f, 1e30f})))),
         true, "",
         [](const Sample& s) {
             EXPECT_EQ(reinterpret_cast<const float*>(s.data)[0], 0.5f);
             // 1e30 is finite but far outside the range of audio, and is replaced by silence like
             // NaN. It is the last value, so a test that stops short of the end would miss it.
             EXPECT_EQ(reinterpret_cast<const float*>(s.data)[1], 0.0f);
         }},
        {"float-nan-inf-inside",
         riff(chunk("fmt ", fmtBody(3, 1, 44100, 32)) + chunk("data", Bytes().raw(floats({nan, 0.25f, inf, -inf, 0.5f})))),
         true, "",
         [](const Sample& s) {
             const auto* f = reinterpret_cast<const float*>(s.data);
             // The bad values become 0 and the two good ones between them stay as they were; a
             // whole block must not be silenced for one bad value.
             for (int i : {0, 2, 3})
                 EXPECT_EQ(f[i], 0.0f) << i;
             EXPECT_EQ(f[1], 0.25f);
             EXPECT_EQ(f[4], 0.5f);
         }},
        {"float-nan-inf-across-pieces", riff(chunk("fmt ", fmtBody(3, 1, 44100, 32)) + chunk("data", longFloats)), true, "",
         [&](const Sample& s) {
             // Asserted before the loop, which reads kLongFloats values from the data.
             ASSERT_EQ(s.frames, kLongFloats);
             const auto* f = reinterpret_cast<const float*>(s.data);
             for (int i = 0; i < kLongFloats; ++i) {
                 const bool bad = std::find(nonFinite.begin(), nonFinite.end(), i) != nonFinite.end();
                 // The expected value is computed by the same expression that filled the file, so
                 // the comparison can be exact.
                 ASSERT_EQ(f[i], bad ? 0.0f : float(i) / kLongFloats) << i;
             }
         }},
        {"float-nan-inf-three-channels", riff(chunk("fmt ", fmtBody(3, 3, 44100, 32)) + chunk("data", floats3)), true, "",
         [&](const Sample& s) {
             ASSERT_EQ(s.frames, kLongFloats / 3);
             const auto* f = reinterpret_cast<const float*>(s.data);
             for (int i = 0; i < s.frames * 3; ++i) {
                 const bool bad = std::find(nonFinite3.begin(), nonFinite3.end(), i) != nonFinite3.end();
                 ASSERT_EQ(f[i], bad ? 0.0f : float(i) / kLongFloats) << i;
             }
         }},
        {"quiet-30s", riff(chunk("fmt ", fmtBody(1, 1, 44100, 16)) + chunk("data", quiet)), true, "",
         [](const Sample& s) {
             // 20 * 44100 = 882000 frames are kept, and the other 441000 of the 1323000 are
             // counted as cut.
             EXPECT_EQ(s.frames, 882000);
             EXPECT_EQ(s.framesCut, 441000);
         },
         true, 20.0f},
        {"basc-240bpm",
         aiff(chunk("COMM", commBody(1, 88200, 16, 44100)) + chunk("basc", bascBody(8, 4))
              + chunk("SSND", ssndBody(std::string(88200 * 2, '\0')))),
         true, "", [](const Sample& s) { EXPECT_FLOAT_EQ(s.tempo, 240.0f); }},
        {"caf-float", caf(cafChunk("desc", descBody(44100, 1, 2, 32)) + cafChunk("data", cafData(cafFloats.str()))), true, "",
         [](const Sample& s) {
             // Two floats in two channels are one frame, so index 1 is its second channel.
             EXPECT_EQ(s.frames, 1);
             EXPECT_EQ(reinterpret_cast<const float*>(s.data)[1], -0.5f);
         }},
        {"caf-f64-out-of-range-is-0",
         caf(cafChunk("desc", descBody(48000, 1, 1, 64)) + cafChunk("data", cafData(Bytes(true).f64(0.5).f64(1e300).f64(-0.25).str()))),
         true, "",
         [](const Sample& s) {
             const auto* f = reinterpret_cast<const float*>(s.data);
             EXPECT_EQ(s.fileBits, 64);
             EXPECT_EQ(f[0], 0.5f);
             // 1e300 does not fit a float, so the value has to be caught before or during the
             // narrowing from 64 bits.
             EXPECT_EQ(f[1], 0.0f);
             EXPECT_EQ(f[2], -0.25f);
         }},
        {"aifc-fl64", aiff(chunk("COMM", commBody(1, 2, 64, 44100, "fl64")) + chunk("SSND", ssndBody(Bytes(true).f64(-0.5).f64(0.125).str())), "AIFC"),
         true, "",
         [](const Sample& s) {
             EXPECT_EQ(s.bits, 32);
             EXPECT_EQ(reinterpret_cast<const float*>(s.data)[1], 0.125f);
         }},
        {"riff-size-4-short",
         riff(chunk("fmt ", fmtBody(1, 2, 44100, 16)) + chunk("data", Bytes().raw(pcm16({1, 2, 3, 4}))), -4), true, "", [](const Sample& s) { EXPECT_EQ(s.frames, 2); }},
        {"w64-24", w64(w64Chunk("fmt ", fmtBody(1, 1, 96000, 24)) + w64Chunk("data", w64Samples)), true, "",
         [](const Sample& s) {
             EXPECT_EQ(s.frames, 2);
             EXPECT_EQ(reinterpret_cast<const float*>(s.data)[0], 0.5f);
             EXPECT_EQ(reinterpret_cast<const float*>(s.data)[1], -0.5f);
         }},
        {"rf64-ds64", rf64(chunk("fmt ", fmtBody(1, 2, 48000, 16)), rf64Samples.str()), true, "",
         [](const Sample& s) {
             EXPECT_EQ(s.frames, 2);
             EXPECT_EQ(reinterpret_cast<const int16_t*>(s.data)[3], -200);
         }},
        {"extensible-int32", riff(chunk("fmt ", extensibleBody(1, 1, 48000, 32)) + chunk("data", int32Samples)), true, "",
         [](const Sample& s) {
             const auto* f = reinterpret_cast<const float*>(s.data);
             EXPECT_EQ(s.fileBits, 32);
             EXPECT_EQ(f[0], 0.5f);
             EXPECT_EQ(f[1], -1.0f);
             EXPECT_EQ(f[2], 256.0f / 2147483648.0f);
         }},
        {"extensible-float", riff(chunk("fmt ", extensibleBody(3, 1, 48000, 32)) + chunk("data", Bytes().raw(floats({0.75f})))),
         true, "", [](const Sample& s) { EXPECT_EQ(reinterpret_cast<const float*>(s.data)[0], 0.75f); }},
        {"aiff-inst-mark-loop",
         aiff(chunk("COMM", commBody(1, 4, 16, 44100)) + chunk("INST", instBody(48, -10, 1, 1, 2))
              + chunk("MARK", markBody(2, {{1, 1}, {2, 3}})) + chunk("SSND", ssndBody(pcm16({1, 2, 3, 4}, true)))),
         true, "",
         [](const Sample& s) {
             // The loop's marker ids 1 and 2 lead to frames 1 and 3. A marker lies between frames,
             // so the end is used as it is: loopEnd 3, length 3 - 1 = 2. The tuning of -10 cents
             // is -0.1 semitone.
             EXPECT_EQ(s.rootKey, 48);
             EXPECT_FLOAT_EQ(s.fineTune, -0.1f);
             EXPECT_EQ(s.loopEnd, 3);
             EXPECT_EQ(s.loopLength, 2);
         }},
        {"caf-inst-mark",
         caf(cafChunk("desc", descBody(44100, 1, 1, 32)) + cafChunk("inst", cafInst) + cafChunk("mark", cafMark)
             + cafChunk("data", cafData(std::string(16, '\0')))),
         true, "",
         [](const Sample& s) {
             EXPECT_EQ(s.rootKey, 62);
             EXPECT_FLOAT_EQ(s.fineTune, -0.25f);
             EXPECT_EQ(s.loopEnd, 3);
             EXPECT_EQ(s.loopLength, 2);
         }},
        {"trns-slices",
         aiff(chunk("COMM", commBody(1, 8, 16, 44100)) + chunk("basc", bascBody(2, 4)) + chunk("trns", trnsBody(2, {0, 4}))
              + chunk("SSND", ssndBody(std::string(16, '\0')))),
         true, "",
         [](const Sample& s) {
             // sliceCount does not include the closing entry: slices[2] exists for two slices and
             // holds the end of the audio, frame 8 and beat 2. The beat of a slice follows from
             // its place, 4 / 8 * 2 = 1.
             ASSERT_EQ(s.sliceCount, 2);
             EXPECT_EQ(s.slices[1].frame, 4);
             EXPECT_FLOAT_EQ(s.slices[1].beat, 1.0f);
             EXPECT_EQ(s.slices[2].frame, 8);
             EXPECT_FLOAT_EQ(s.slices[2].beat, 2.0f);
             EXPECT_EQ(s.loopEnd, 8); // a sliced file loops whole
             EXPECT_EQ(s.loopLength, 8);
         }},
        {"acid", wav16(chunk("acid", acid)), true, "",
         [](const Sample& s) {
             EXPECT_FLOAT_EQ(s.tempo, 120.0f);
             EXPECT_EQ(s.rootKey, 62);
             EXPECT_FLOAT_EQ(s.fineTune, 0.25f);
         }},
        {"qvoo-pita-after-data",
         riff(chunk("fmt ", fmtBody(1, 2, 44100, 16)) + chunk("data", Bytes().raw(pcm16({1, 2, 3, 4}))) + pitaQvoo(2)), true, "",
         [](const Sample& s) {
             // The "PitA" record became a PitchAnalysis, and nothing else was in the block, so no
             // raw block is kept. The chunk comes after "data", so the reader has to go on past
             // the samples to find it.
             EXPECT_EQ(s.qvooBlock, nullptr);
             const auto* pitch = dynamic_cast<const PitchAnalysis*>(s.metadata(PitchAnalysis::kId));
             ASSERT_NE(pitch, nullptr);
             // Two entries are stored, but the last one only closes the range: entryCount is one
             // less.
             EXPECT_EQ(pitch->entryCount, 1);
             EXPECT_FLOAT_EQ(pitch->pitchAt(0.0), 100.0f);
         }},
        {"qvoo-other-record-kept",
         wav16(chunk("Qvoo", Bytes().tag("StPi").u32(4).u32(7).u32(0).u32(0))), true, "",
         [](const Sample& s) {
             // A block with a record of another kind is kept whole, here five words or 20 bytes,
             // terminator included, and nothing is attached as metadata.
             EXPECT_EQ(s.qvooLength, 20);
             ASSERT_NE(s.qvooBlock, nullptr);
             EXPECT_EQ(0, std::memcmp(s.qvooBlock, "StPi", 4));
             EXPECT_EQ(s.metadataList, nullptr);
         }},
        {"list-unknown-odd-chunks-skipped",
         riff(chunk("LIST", info) + chunk("junk", Bytes().raw("abc")) + chunk("fmt ", fmtBody(1, 1, 44100, 16))
              + chunk("minf", Bytes().raw("x")) + chunk("data", Bytes().raw(pcm16({9, 10, 11})))),
         true, "",
         [](const Sample& s) {
             // Three chunks before "data" have an odd length. If one padding byte were not
             // skipped, the next chunk header would be read one byte off and the samples would not
             // be found.
             EXPECT_TRUE(s.hasMinf);
             EXPECT_EQ(s.frames, 3);
             EXPECT_EQ(reinterpret_cast<const int16_t*>(s.data)[2], 11);
         }},
    });
}

// Damage ends in one of two ways: the file is refused, or a sample comes out that keeps the rules
// tested in run(). Each row fixes which of the two and the exact text, empty where the reader
// gives none.
TEST_F(SampleFileTable, DamagedFilesGiveFalseOrAUsableSampleWithTheirText)
{
    const std::string fmt16 = chunk("fmt ", fmtBody(1, 1, 44100, 16));
    // Eight bytes of samples. "data-past-end-of-file" cuts the file 4 bytes into them, after the
    // 44 bytes that come before.
    const std::string data4 = chunk("data", Bytes().raw(pcm16({1, 2, 3, 4})));
    const std::string comm = chunk("COMM", commBody(1, 4, 16, 44100));
    const std::string ssnd = chunk("SSND", ssndBody(pcm16({1, 2, 3, 4}, true)));
    std::string nested = data4;
    // Each turn wraps the result of the last in one more list, so the only "data" chunk lies 2000
    // lists deep. The file must be refused for having no audio, without the walk running out of
    // stack.
    for (int i = 0; i < 2000; ++i)
        nested = chunk("LIST", Bytes().tag("deep").raw(nested));
    Bytes lyingQvoo = le();
    // The record claims almost 2 GiB and 4 bytes follow. Adding such a size to an offset in 32
    // bits can overflow, so the claim has to be tested against what is left.
    lyingQvoo.tag("PitA").u32(0x7FFFFFF0u).u32(1);
    Bytes shortW64 = le();
    // A W64 chunk size includes the 24 bytes of its own header, so 8 is impossible; a walk that
    // trusted it would step backwards or stay in place.
    shortW64.raw(w64Guid("junk")).u64(8);

    // A false size before the samples refuses the file, but in "chunk-after-data-lies" the samples
    // are already read, so the sample stays usable and carries the text. The last row passes false
    // for acceptFloat, which turns a valid float file into a refused one.
    run({
        {"trns-count-1000", aiff(comm + chunk("trns", trnsBody(1000, {1, 2})) + ssnd), true, "",
         [](const Sample& s) { EXPECT_EQ(s.sliceCount, 2); }},
        {"trns-truncated", aiff(comm + chunk("trns", Bytes(true).zeros(40)) + ssnd), true, "",
         [](const Sample& s) { EXPECT_EQ(s.sliceCount, 0); }},
        {"mark-count-past-chunk",
         aiff(comm + chunk("INST", instBody(60, 0, 1, 1, 2)) + chunk("MARK", markBody(200, {{2, 3}})) + ssnd), true, "",
         [](const Sample& s) {
             // The single stored marker has id 2 and gives the end, frame 3. The begin marker 1 is
             // not there, so the loop gets no length, and the claimed count of 200 must not make
             // the reader go past the chunk.
             EXPECT_EQ(s.loopEnd, 3);
             EXPECT_EQ(s.loopLength, 0);
         }},
        {"qvoo-without-terminator", wav16(chunk("Qvoo", lyingQvoo)), true, "",
         [](const Sample& s) {
             // The block could not be taken apart, so it is kept as raw bytes and no analysis is
             // made from it.
             EXPECT_EQ(s.metadataList, nullptr);
             EXPECT_NE(s.qvooBlock, nullptr);
         }},
        {"comm-frames-past-data", aiff(chunk("COMM", commBody(1, 1000, 16, 44100)) + ssnd), true, "",
         [](const Sample& s) { EXPECT_EQ(s.frames, 4); }},
        {"ssnd-offset-past-chunk",
         aiff(comm + chunk("SSND", Bytes(true).u32(64).u32(0).u32(0)) + chunk("junk", Bytes(true).zeros(100))), false, "File is corrupt"},
        {"ssnd-offset-past-file", aiff(comm + chunk("SSND", Bytes(true).u32(1000000).u32(0).u32(0))), false, ""},
        {"smpl-start-after-end", wav16(chunk("smpl", smplBody(60, 0, 1, 3, 1))), true, "Invalid loop length",
         [](const Sample& s) {
             // Start 3 lies after end 1. The loop is dropped as a whole, with both fields 0,
             // rather than given a negative length.
             EXPECT_EQ(s.loopEnd, 0);
             EXPECT_EQ(s.loopLength, 0);
         }},
        {"zero-length-data", riff(fmt16 + chunk("data", Bytes())), false, "No audio frames"},
        {"aiff-zero-frames", aiff(chunk("COMM", commBody(1, 0, 16, 44100)) + ssnd), false, "No audio frames"},
        {"rate-0", riff(chunk("fmt ", fmtBody(1, 1, 0, 16)) + data4), false, "Unsupported sample rate"},
        {"rate-999", riff(chunk("fmt ", fmtBody(1, 1, 999, 16)) + data4), false, "Unsupported sample rate"},
        {"rate-4G", riff(chunk("fmt ", fmtBody(1, 1, 0xFFFFFFFFu, 16)) + data4), false, "Unsupported sample rate"},
        {"aiff-rate-0", aiff(chunk("COMM", commBody(1, 4, 16, 0)) + ssnd), false, "Unsupported sample rate"},
        {"caf-rate-nan", caf(cafChunk("desc", descBody(std::nan(""), 0, 1, 16)) + cafChunk("data", cafData("abcd"))), false,
         "Unsupported sample rate"},
        {"data-past-end-of-file", riff(fmt16 + data4).substr(0, 44 + 4), false, "File is corrupt"},
        {"chunk-after-data-lies", riff(fmt16 + data4 + chunk("LIST", Bytes().tag("INFO").raw(chunk("INAM", Bytes().raw("ab"), 5000)))),
         true, "File is corrupt"},
        {"fmt-size-lies", riff(chunk("fmt ", fmtBody(1, 1, 44100, 16), 0x7FFFFFF0) + data4), false, "File is corrupt"},
        {"fmt-too-short", riff(chunk("fmt ", Bytes().u16(1).u16(1)) + data4), false, ""},
        {"not-audio", std::string("just some text, not a RIFF file"), false, ""},
        {"empty-file", std::string(), false, "Invalid file length"},
        {"adpcm", riff(chunk("fmt ", fmtBody(2, 1, 44100, 4)) + data4), false, "Unsupported data format (2)"},
        {"bits-40", riff(chunk("fmt ", fmtBody(1, 1, 44100, 40)) + data4), false, "Unsupported bit depth (40)"},
        {"extensible-adpcm-subformat", riff(chunk("fmt ", extensibleBody(2, 1, 44100, 16)) + data4), false,
         "Unsupported data format (2)"},
        {"strovane", riff(chunk("qeli", Bytes().u32(0)) + fmt16 + data4), false, "Unsupported Strovane file"},
        {"rf64-without-ds64", container("RF64", "WAVE", fmt16 + Bytes().tag("data").u32(0xFFFFFFFFu).u32(0).str(), 0, 0xFFFFFFFFll),
         false, "File is corrupt"},
        {"list-nested-2000-deep", riff(fmt16 + nested), false, "No audio frames"},
        {"w64-size-below-header", w64(shortW64.str()), false, "File is corrupt"},
        {"caf-zero-channels", caf(cafChunk("desc", descBody(44100, 0, 0, 16)) + cafChunk("data", cafData("abcd"))), false,
         "Unknown data format"},
        {"caf-int32", caf(cafChunk("desc", descBody(44100, 0, 1, 32)) + cafChunk("data", cafData("abcd"))), false,
         "Unsupported bit depth (32)"},
        {"caf-aac", caf(cafChunk("desc", descBody(44100, 0, 1, 16, "aac ")) + cafChunk("data", cafData("abcd"))), false,
         "Unsupported data format (aac )"},
        {"aifc-ima4", aiff(chunk("COMM", commBody(1, 4, 16, 44100, "ima4")) + ssnd, "AIFC"), false,
         "Unsupported data format (ima4)"},
        {"format-after-data-ignored",
         riff(fmt16 + data4 + chunk("fmt ", fmtBody(1, 8, 44100, 24))),
         true, "",
         [](const Sample& s) {
             // The samples were read under the first "fmt ". Taking over the 8 channels and 24
             // bits of the second would describe data that is not there.
             EXPECT_EQ(s.channels, 1);
             EXPECT_EQ(s.frames, 4);
             EXPECT_EQ(s.bits, 16);
         }},
        {"aiff-comm-after-ssnd-ignored", aiff(comm + ssnd + chunk("COMM", commBody(2, 1000, 24, 44100))), true, "",
         [](const Sample& s) { EXPECT_EQ(s.frames, 4); }},
        {"data-before-format", riff(data4 + fmt16), false, "Unknown data format"},
        {"float-refused", riff(chunk("fmt ", fmtBody(3, 1, 44100, 32)) + chunk("data", Bytes().raw(floats({0.5f})))), false,
         "Unsupported bit depth (32)", nullptr, false},
    });
}

namespace {

/// `count` empty chunks, as a file of countless tiny chunks holds them.
std::string emptyChunks(int count, bool bigEndian = false)
{
    std::string chunks;
    for (int i = 0; i < count; ++i)
        chunks += chunk("junk", Bytes(bigEndian));
    return chunks;
}

} // namespace

// A walk of more chunks than any audio file holds, in the file's own range
// or in lists each of which holds fewer, is refused with why, in every
// container the walk serves; a file of as many chunks as the bound allows
// reads.
TEST_F(SampleFileTable, AFileOfMoreChunksThanAnyAudioFileHasIsRefusedSayingWhy)
{
    // The expected texts below spell out 10000, so a change of kMaxChunks has to change them too.
    const int bound = RIFFReader::kMaxChunks;
    const std::string fmt16 = chunk("fmt ", fmtBody(1, 1, 44100, 16));
    const std::string data4 = chunk("data", Bytes().raw(pcm16({1, 2, 3, 4})));
    // 6000 chunks in each list with a bound of 10000: one list alone passes and two do not, so the
    // count has to run on from list to list and not start anew in each.
    const std::string list = chunk("LIST", Bytes().tag("junk").raw(emptyChunks(bound * 3 / 5)));
    const std::string comm = chunk("COMM", commBody(1, 4, 16, 44100));
    const std::string ssnd = chunk("SSND", ssndBody(pcm16({1, 2, 3, 4}, true)));
    // "fmt " and "data" count as well: bound - 2 empty chunks make exactly 10000, and bound - 1
    // make 10001, the first number to be refused.
    run({
        {"chunks-at-the-bound", riff(fmt16 + emptyChunks(bound - 2) + data4), true, "",
         [](const Sample& s) { EXPECT_EQ(s.frames, 4); }},
        {"chunks-past-the-bound", riff(fmt16 + emptyChunks(bound - 1) + data4), false, "More than 10000 chunks"},
        {"lists-past-the-bound", riff(fmt16 + list + list + data4), false, "More than 10000 chunks"},
        {"aiff-chunks-past-the-bound", aiff(comm + emptyChunks(bound, true) + ssnd), false, "More than 10000 chunks"},
    });
}

TEST_F(SampleFileTable, ReadersOnSeveralThreadsKeepTheirFileBuffersApart)
{
    // A reader keeps its file buffer for the next decode on its thread. Each
    // thread here decodes a long and a short file of its own in turn, both
    // read whole and in pieces: a buffer shared between threads, or one that
    // still holds the longer file, would show in the samples (and to the
    // thread and address sanitizers).
    constexpr int kThreads = 4;
    // The file changes every round and the read path every two, so four rounds go through each
    // pairing of length and path, and 12 rounds do so three times.
    constexpr int kRounds = 12;
    std::vector<std::string> paths[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        // The long file comes first, so paths[t][0] is long and paths[t][1] short. Lengths and
        // slopes differ from thread to thread, so another thread's samples cannot pass for a
        // thread's own.
        for (int frames : {30000 + 7000 * t, 50 + t}) {
            Bytes pcm = le();
            // The ramp exceeds 16 bits, up to nearly 204000 on the last thread, and wraps in the
            // cast. The comparison below makes the same cast.
            for (int i = 0; i < frames; ++i)
                pcm.u16(uint16_t(int16_t(i * (t + 1))));
            const QString name = QString("thread%1-%2.wav").arg(t).arg(frames);
            paths[t].push_back(writeBytes(m_dir.filePath(name), riff(chunk("fmt ", fmtBody(1, 1, 44100, 16)) + chunk("data", pcm))));
        }
    }
    // Collects what the workers find, to be reported on the test's own thread once they have
    // ended.
    varnel::test::WorkerFailures failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while the thread runs. The rest is captured by
        // reference and outlives the threads, which are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const std::string& path = paths[t][size_t(round % 2)];
                const Decoded d = decodeFile(path, round % 4 < 2 ? ReadPath::Memory : ReadPath::Pieces);
                // Repeats the lengths used when the files were written; the two formulas have to
                // stay alike.
                const int frames = round % 2 == 0 ? 30000 + 7000 * t : 50 + t;
                VARNEL_WORKER_CHECK(failures, d.usable && d.sample->frames == frames);
                // Leaves the thread, because the loop below would read past the samples of a
                // shorter result.
                if (!d.usable || d.sample->frames != frames)
                    return;
                // One flag for the whole file, so that a wrong buffer is reported once and not for
                // thousands of samples.
                bool same = true;
                for (int i = 0; i < frames; ++i)
                    same = same && d.int16()[i] == int16_t(i * (t + 1));
                VARNEL_WORKER_CHECK(failures, same);
            }
        });
    }
    // Joined before the report, so that no worker is still adding failures or using the paths.
    for (std::thread& thread : threads)
        thread.join();
    failures.report();
}

} // namespace sampleFileTest
