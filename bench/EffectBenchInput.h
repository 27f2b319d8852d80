#pragma once
// What the effect throughput benchmarks share, so that effect_bench.sh runs
// them and sox on the very same input: their command line, the seeded
// stereo noise at 48 kHz, writing it to a WAV file, and their clock.
//
//     <bench> [--seconds S] [--block N] [--runs N] [--cpu] [--write-input FILE] [TYPE...]
//
// --runs renders each type N times and keeps the fastest; --cpu times by the
// process's CPU time instead of the wall clock, which a busy machine
// disturbs less. --write-input saves the noise (32-bit float WAV).

#include "K7Base/K7WavWriter.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace effectbench {

constexpr float Rate = 48000.0f;

struct Options
{
    double seconds = 60.0;
    int block = 512;
    int runs = 1;
    bool cpuTime = false;
    const char* writeInput = nullptr;
    std::vector<std::string> types;
};

/// Reads the options; `flag` (when given) is one more option without a
/// value that the caller takes, set in `flagSeen`.
inline bool readOptions(int argc, char** argv, Options& o, const char* flag = nullptr, bool* flagSeen = nullptr)
{
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--seconds") && hasValue)
            o.seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--block") && hasValue)
            o.block = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && hasValue)
            o.runs = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--cpu"))
            o.cpuTime = true;
        else if (!std::strcmp(argv[i], "--write-input") && hasValue)
            o.writeInput = argv[++i];
        else if (flag && flagSeen && !std::strcmp(argv[i], flag))
            *flagSeen = true;
        else if (argv[i][0] == '-')
            return false;
        else
            o.types.emplace_back(argv[i]);
    }
    return o.seconds > 0.0 && o.block > 0 && o.runs > 0;
}

/// `seconds` of -6 dBFS white noise, independent per channel, seeded: every
/// run renders the same samples.
inline void noise(double seconds, std::vector<float>& left, std::vector<float>& right)
{
    const int frames = int(seconds * Rate);
    left.assign(size_t(frames), 0.0f);
    right.assign(size_t(frames), 0.0f);
    std::mt19937 rng(48000);
    std::uniform_real_distribution<float> value(-0.5f, 0.5f);
    for (int i = 0; i < frames; ++i) {
        left[size_t(i)] = value(rng);
        right[size_t(i)] = value(rng);
    }
}

inline bool writeInput(const char* path, const std::vector<float>& left, const std::vector<float>& right)
{
    std::vector<float> frames(left.size() * 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
    K7WavWriter wav;
    return wav.open(path, int(Rate), 32, 2) && wav.writeInt32(frames.data(), int(frames.size())) && wav.finish();
}

/// Seconds of the wall clock, or of this process's CPU time.
inline double now(bool cpuTime)
{
    if (cpuTime) {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace effectbench
