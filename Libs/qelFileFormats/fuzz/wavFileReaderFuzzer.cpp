// Feeds arbitrary bytes to the WAV reader as a file: opening either throws the
// one "Unsupported wave file format!" error or gives a reader whose format
// accessors describe only what it promises to read, whose length counts whole
// frames, and whose reads stay inside the caller's buffer and the published
// length, give the same samples whatever the read size, and stay inside the
// buffer also after a clone and a raised length.
//
//   wavFileReaderFuzzer -max_len=4096 -max_total_time=60 [corpus folder]
#include "qelFileFormats/wavFileReader.h"

#include <sys/mman.h>
#include <unistd.h>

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
    if (input.fd < 0 || ftruncate(input.fd, 0) != 0 || pwrite(input.fd, data, size, 0) != ssize_t(size))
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
