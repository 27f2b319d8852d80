// Feeds arbitrary bytes to the sample reader as a file. Every decode must end
// (no crash, no read outside the file, no hang), read the same from memory as
// piece by piece, and a usable sample must be consistent: its data block
// holds frames x channels samples of its depth, its loop lies inside it, its
// slices inside its frames, and its floats are finite. The same bytes are
// also read as a DAW-region segment.
//
// The first byte picks how the file is made. Even: the rest is the file as
// it is. Odd: a container (RIFF, RF64, FORM AIFC, CAF or Wave64 by the next
// byte) is built around a format chunk taken from the following bytes and a
// data chunk of the rest, so that most runs reach the sample conversion.
//
//   SampleFileFuzz -max_len=4096 -max_total_time=60 [corpus folder]
#include "SampleFileBuilder.h"

#include "K7Samples/Sample.h"
#include "K7Samples/SampleFile.h"
#include "K7Samples/TallyrigRegion.h"

#include "K7Base/K7File.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

using namespace sampletest;

namespace {

struct InputFile
{
    int fd = memfd_create("SampleFileFuzz", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

uint8_t take(const uint8_t*& data, size_t& size)
{
    if (size == 0)
        return 0;
    --size;
    return *data++;
}

std::string buildFile(const uint8_t* data, size_t size)
{
    const uint8_t kind = take(data, size) % 5;
    const uint16_t tags[] = {1, 3, 0xFFFE, 2};
    const uint16_t depths[] = {8, 16, 24, 32, 64, 12, 0};
    const uint16_t tag = tags[take(data, size) % 4];
    const uint16_t bits = depths[take(data, size) % 7];
    const uint16_t channels = uint16_t(take(data, size) % 9);
    const uint32_t rate = 8000u + 1000u * take(data, size);
    const std::string samples(reinterpret_cast<const char*>(data), size);
    switch (kind) {
    case 0:
        return riff(chunk("fmt ", tag == 0xFFFE ? extensibleBody(uint16_t(1 + (bits & 2)), channels, rate, bits)
                                                : fmtBody(tag, channels, rate, bits))
                    + chunk("data", Bytes().raw(samples)));
    case 1: return rf64(chunk("fmt ", fmtBody(tag, channels, rate, bits)), samples);
    case 2: {
        const char* types[] = {"NONE", "sowt", "fl32", "fl64"};
        return aiff(chunk("COMM", commBody(channels, uint32_t(samples.size()), bits, rate, types[tag % 4]))
                        + chunk("SSND", ssndBody(samples)),
                    "AIFC");
    }
    case 3:
        return caf(cafChunk("desc", descBody(rate, tag & 3, channels, bits)) + cafChunk("data", cafData(samples)));
    default: return w64(w64Chunk("fmt ", fmtBody(tag, channels, rate, bits)) + w64Chunk("data", Bytes().raw(samples)));
    }
}

struct Result
{
    bool usable = false;
    std::string error;
    std::unique_ptr<Sample> sample = std::make_unique<Sample>(nullptr, nullptr, 0, nullptr);
};

Result decode(const std::string& path, int maxMegabytes, float maxSeconds)
{
    Result r;
    std::unique_ptr<K7File> file(k7OpenFile(path.c_str(), false));
    check(file != nullptr);
    char text[32];
    std::memset(text, 'x', sizeof text);
    r.usable = k7DecodeSample(r.sample.get(), file.get(), maxMegabytes, 0, true, maxSeconds, text);
    check(std::memchr(text, 0, sizeof text) != nullptr);
    r.error = text;
    return r;
}

void checkUsable(const Sample& s)
{
    check(s.data && s.frames > 0 && s.channels > 0);
    check(s.bits == 16 || s.bits == 32);
    check(int64_t(s.size) == int64_t(s.frames) * s.channels * (s.bits / 8));
    check(0 <= s.loopLength && s.loopLength <= s.loopEnd && s.loopEnd <= s.frames);
    for (int i = 0; i < s.sliceCount; ++i)
        check(s.slices[i].frame >= 0 && s.slices[i].frame <= s.frames);
    if (s.bits == 32) {
        const auto* f = reinterpret_cast<const float*>(s.data);
        for (int64_t i = 0; i < s.sampleCount(); ++i)
            check(std::isfinite(f[i]));
    }
    char* text = nullptr;
    s.describe(&text);
    check(text && std::strlen(text) > 0);
    delete[] text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const InputFile input;
    if (size == 0)
        return 0;
    const std::string bytes = (data[0] & 1) ? buildFile(data + 1, size - 1)
                                            : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    if (ftruncate(input.fd, 0) != 0 || pwrite(input.fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        return 0;

    const float maxSeconds = (data[0] & 2) ? 0.001f : 0.0f;
    const Result memory = decode(input.path, 5, maxSeconds);
    const Result pieces = decode(input.path, 0, maxSeconds);
    check(memory.usable == pieces.usable && memory.error == pieces.error);
    check(memory.sample->frames == pieces.sample->frames && memory.sample->size == pieces.sample->size);
    if (memory.sample->data && pieces.sample->data)
        check(std::memcmp(memory.sample->data, pieces.sample->data, size_t(memory.sample->size)) == 0);
    if (memory.usable)
        checkUsable(*memory.sample);

    // The same file as a region segment of a few frames.
    const int start = data[0] >> 4;
    const std::string description = "\x01" "48000 fuzz\n0 " + std::to_string(start) + " " + std::to_string(start + 64)
        + "\t" + input.path + "\n";
    TallyrigRegion region(nullptr, description.c_str());
    check(region.frames == 64 && region.channels == 1);
    for (int i = 0; i < 64; ++i)
        check(std::isfinite(reinterpret_cast<const float*>(region.data)[i]));
    return 0;
}
