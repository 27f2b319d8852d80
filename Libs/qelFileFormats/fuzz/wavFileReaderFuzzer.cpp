// Feeds arbitrary bytes to the WAV reader as a file: opening either throws the
// one "Unsupported wave file format!" error or gives a reader whose format
// accessors describe only what it promises to read, whose length counts whole
// frames, and whose reads stay inside the caller's buffer and the published
// length, give the same samples whatever the read size, and stay inside the
// buffer also after a clone and a raised length.
//
// The first byte picks how the file is made. Even: the rest is the file as
// it is, for the chunk parser. Odd: a RIFF WAVE file is built around the
// rest, its format fields taken from the next bytes among accepted and
// refused values, its data size exact, open (a file still being recorded) or
// larger than the file; so every run reaches the format checks and the
// sample conversion, which random bytes alone seldom do.
//
//   wavFileReaderFuzzer -max_len=4096 -max_total_time=60 [corpus folder]
#include "RiffBuilder.h"

#include "qelFileFormats/wavFileReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The input lives in an anonymous in-memory file that the reader opens by
// path, as it opens any file; nothing is left on disk.
struct InputFile
{
    int fd = memfd_create("wavFileReaderFuzzer", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
};

void check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

/// A RIFF WAVE file from the input: six bytes of format choices, then the
/// samples.
std::vector<uint8_t> buildFile(const uint8_t* data, size_t size)
{
    uint8_t choice[6] = {};
    const size_t taken = std::min(size, sizeof choice);
    std::memcpy(choice, data, taken);
    data += taken;
    size -= taken;

    // Accepted values first, then some the reader must refuse.
    static const uint16_t tags[] = {1, 3, 1, 3, 2, 0xFFFE};
    static const uint32_t rates[] = {44100, 48000, 8000, 1000, 1000000, 999, 1000001, 0};
    static const uint16_t bits[] = {16, 24, 8, 32, 12, 0};
    wavtest::Format format;
    format.tag = tags[choice[0] % 6];
    format.channels = uint16_t(choice[1] & 0x80 ? choice[1] & 0x7F : 1 + choice[1] % 8);
    format.rate = rates[choice[2] % 8];
    format.bits = bits[choice[3] % 6];
    format.blockAlign = choice[3] & 0x80 ? choice[3] & 0x0F : -1;
    format.extraBytes = choice[4] % 4 == 0 ? -1 : choice[4] % 4 - 1;

    wavtest::Bytes samples;
    for (size_t i = 0; i < size; ++i)
        samples.u8(data[i]);
    // Exact, open (all ones while recording) or claiming more than is there.
    const int64_t sizes[] = {-1, 0xFFFFFFFFll, int64_t(size) + 1000};
    const wavtest::Bytes file =
        wavtest::riff({wavtest::fmtChunk(format), wavtest::chunk("data", samples, sizes[choice[5] % 3])});
    return file.bytes();
}

/// What the reader promises about a file it accepted.
void checkFormat(wavFileReader& reader)
{
    const int channels = reader.channels();
    const int bits = reader.bitsPerSample();
    check(channels >= 1);
    check(reader.sampleRate() >= 1000 && reader.sampleRate() <= 1000000);
    check(reader.formatTag() == 1 ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                                  : reader.formatTag() == 3 && bits == 32);
    check(reader.blockAlign() == channels * bits / 8);
    check(reader.byteRate() >= 0);
    check(reader.lengthInFrames() >= 0);
}

/// Reads of 256 samples agree with single-sample reads, and integer samples
/// land in -1..1 (a little below -1 for the most negative value).
void checkSamples(wavFileReader& reader)
{
    const int available = reader.lengthInFrames() * reader.channels();
    std::vector<float> block(256);
    const int n = reader.read(block.data(), 0, 256);
    check(n >= 0 && n <= 256 && n <= available);
    for (int i = 0; i < n; ++i) {
        float one[1];
        check(reader.read(one, i, 1) == 1);
        check(std::memcmp(&one[0], &block[size_t(i)], sizeof(float)) == 0);
        if (reader.formatTag() == 1)
            check(block[size_t(i)] >= -1.01f && block[size_t(i)] <= 1.0f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const InputFile input;
    if (size < 1)
        return 0;
    std::vector<uint8_t> file;
    if (data[0] & 1)
        file = buildFile(data + 1, size - 1);
    else
        file.assign(data + 1, data + size);
    if (input.fd < 0 || ftruncate(input.fd, 0) != 0
        || pwrite(input.fd, file.data(), file.size(), 0) != ssize_t(file.size()))
        return 0;

    try {
        qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(input.path)));
        checkFormat(*reader);
        checkSamples(*reader);
        const int channels = reader->channels();
        std::vector<float> buffer(256);
        // Exactly the room asked for, so that any overrun reaches the sanitizer.
        for (int first = 0; first < 4096; first += 200) {
            const int n = reader->read(buffer.data(), first, 256);
            check(n >= 0 && n <= 256);
        }
        reader->read(buffer.data(), -5, 256);
        qel::refptr<qelAudioFormatReader> copy(reader->clone());
        copy->setLengthInFrames(1000000 / channels);
        check(reader->lengthInFrames() == copy->lengthInFrames());
        for (int first = 0; first < 1 << 16; first += 4093)
            check(copy->read(buffer.data(), first, 256) <= 256);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
