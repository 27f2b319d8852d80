#pragma once
// Decoding helpers shared by the sample tests: a file written into a test
// folder and decoded through the real reader, from memory and piece by piece.

#include "K7Samples/Sample.h"
#include "K7Samples/SampleFile.h"

#include "K7Base/K7File.h"

#include <QString>

#include <cstdio>
#include <memory>
#include <string>

namespace sampletest {

struct Decoded
{
    bool usable = false;
    std::string error;
    std::unique_ptr<Sample> sample;

    const int16_t* int16() const { return reinterpret_cast<const int16_t*>(sample->data); }
    const float* floats() const { return reinterpret_cast<const float*>(sample->data); }
};

/// How the reader takes the file in: read whole, or piece by piece through
/// the file (a size limit of 0 MiB).
enum class ReadPath { Memory, Pieces };

inline Decoded decodeFile(const std::string& path, ReadPath how = ReadPath::Memory, bool acceptFloat = true,
                          float maxSeconds = 0.0f)
{
    Decoded d;
    d.sample = std::make_unique<Sample>(path.c_str(), nullptr, 0, nullptr);
    std::unique_ptr<K7File> file(k7OpenFile(path.c_str(), false));
    if (!file) {
        d.error = "cannot open";
        return d;
    }
    char text[32] = {};
    d.usable = k7DecodeSample(d.sample.get(), file.get(), how == ReadPath::Memory ? 5 : 0, 0, acceptFloat, maxSeconds,
                              text);
    d.error = text;
    return d;
}

inline std::string writeBytes(const QString& path, const std::string& bytes)
{
    const std::string p = path.toStdString();
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return p;
}

} // namespace sampletest
