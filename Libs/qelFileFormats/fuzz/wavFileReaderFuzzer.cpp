// Feeds arbitrary bytes to the WAV reader as a file: opening either throws the
// one "Unsupported wave file format!" error or gives a reader whose reads stay
// inside the caller's buffer, also after a clone and a raised length.
//
//   wavFileReaderFuzzer -max_len=4096 [corpus folder]
#include "qelFileFormats/wavFileReader.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string& inputPath()
{
    static const std::string path = (std::filesystem::temp_directory_path()
                                     / ("wavFileReaderFuzzer." + std::to_string(getpid()) + ".wav"))
                                        .string();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(inputPath().c_str(), "wb");
    if (!f)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    try {
        qel::refptr<wavFileReader> reader(new wavFileReader(std::filesystem::path(inputPath())));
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
