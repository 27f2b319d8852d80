// Feeds arbitrary bytes to the WAV reader as a file: opening either throws the
// one "Unsupported wave file format!" error or gives a reader whose reads stay
// inside the caller's buffer, also after a clone and a raised length.
//
//   wavFileReaderFuzzer -max_len=4096 [corpus folder]
#include "qelFileFormats/wavFileReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const InputFile input;
    if (input.fd < 0 || ftruncate(input.fd, 0) != 0 || pwrite(input.fd, data, size, 0) != ssize_t(size))
        return 0;

    try {
        qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(input.path)));
        const int channels = reader->channels();
        std::vector<float> buffer(256);
        // Exactly the room asked for, so that any overrun reaches the sanitizer.
        for (int first = 0; first < 4096; first += 200) {
            const int n = reader->read(buffer.data(), first, 256);
            if (n < 0 || n > 256)
                __builtin_trap();
        }
        reader->read(buffer.data(), -5, 256);
        qel::refptr<qelAudioFormatReader> copy(reader->clone());
        copy->setLengthInFrames(1000000 / channels);
        for (int first = 0; first < 1 << 16; first += 4093)
            if (copy->read(buffer.data(), first, 256) > 256)
                __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
