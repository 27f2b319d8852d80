#pragma once
// What the throughput benchmarks that follow effect_bench.sh's method share
// (EffectBench, ZadarudovoEffectBench): their options, their clock, the
// seeded noise they render and the WAV file through which a script hands
// that very noise to sox.
//
//     --seconds S         seconds of noise (60)
//     --block N           frames per block (512)
//     --runs N            renders per type; the fastest counts (1)
//     --cpu               times by the process's CPU time, which a busy
//                         machine disturbs less than the wall clock
//     --write-input FILE  saves the noise (32-bit float WAV)
//     --read-input FILE   reads the input from FILE (as --write-input wrote
//                         it) block by block inside the timed render, as a
//                         program that plays a file does: a figure then
//                         includes reading the file, as sox's does when a
//                         script sets it beside ours on the same file
//     TYPE...             what to time (default: everything)

#include "K7Base/K7WavWriter.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace throughput {

constexpr float kRate = 48000.0f;

/// The file the loader took the code at symbol from: the effect library
/// comes in a plain and an x86-64-v3 build, and a figure means little
/// without saying which ran.
inline const char* libraryOf(const void* symbol)
{
    Dl_info info{};
    return dladdr(symbol, &info) != 0 && info.dli_fname ? info.dli_fname : "?";
}

struct Options
{
    double seconds = 60.0;
    int block = 512;
    int runs = 1;
    bool cpuTime = false;
    const char* writeInput = nullptr;
    const char* readInput = nullptr;
    std::vector<std::string> types;
};

/// False for an unknown option or a value out of range.
inline bool readOptions(int argc, char** argv, Options& o)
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
        else if (!std::strcmp(argv[i], "--read-input") && hasValue)
            o.readInput = argv[++i];
        else if (argv[i][0] == '-')
            return false;
        else
            o.types.emplace_back(argv[i]);
    }
    return o.seconds > 0.0 && o.block > 0 && o.runs > 0;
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

/// `seconds` of -6 dBFS white noise at kRate, independent per channel,
/// seeded: every run renders the same samples.
inline void makeNoise(double seconds, std::vector<float> (&channels)[2])
{
    const auto frames = std::size_t(seconds * kRate);
    channels[0].assign(frames, 0.0f);
    channels[1].assign(frames, 0.0f);
    std::mt19937 rng(48000);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (std::size_t i = 0; i < frames; ++i) {
        channels[0][i] = noise(rng);
        channels[1][i] = noise(rng);
    }
}

/// The two channels as a 32-bit float stereo WAV file at kRate.
inline bool writeStereo(const char* path, const std::vector<float>& left, const std::vector<float>& right)
{
    std::vector<float> frames(left.size() * 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
    K7WavWriter wav;
    return wav.open(path, int(kRate), 32, 2) && wav.writeInt32(frames.data(), int(frames.size())) && wav.finish();
}

/// A 32-bit float stereo WAV file (as writeStereo makes it) read block by
/// block into two channels, through a buffer of one block: the file's
/// frames pass through the cache once, as they do through sox's.
class StereoBlocks
{
public:
    StereoBlocks(const char* path, int block) : m_file(std::fopen(path, "rb")), m_frames(std::size_t(2 * block))
    {
        if (!m_file)
            return;
        // Reads of a block go straight into the block's buffer: no second
        // buffer, and nothing allocated at the first read.
        std::setvbuf(m_file, nullptr, _IONBF, 0);
        // The chunks after "RIFF", size, "WAVE": "fmt " must say float (3),
        // two channels, 32 bits; the samples are the "data" chunk's.
        char head[12];
        bool format = false;
        if (std::fread(head, 1, 12, m_file) != 12 || std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4))
            return;
        char chunk[8];
        while (std::fread(chunk, 1, 8, m_file) == 8) {
            uint32_t size = 0;
            std::memcpy(&size, chunk + 4, 4);
            if (!std::memcmp(chunk, "data", 4)) {
                m_left = format ? size / 8 : 0;
                return;
            }
            std::vector<char> body(size + (size & 1));
            if (std::fread(body.data(), 1, body.size(), m_file) != body.size())
                return;
            uint16_t tag = 0, channels = 0, bits = 0;
            if (!std::memcmp(chunk, "fmt ", 4) && size >= 16) {
                std::memcpy(&tag, body.data(), 2);
                std::memcpy(&channels, body.data() + 2, 2);
                std::memcpy(&bits, body.data() + 14, 2);
                format = (tag == 3 || tag == 0xFFFE) && channels == 2 && bits == 32;
            }
        }
    }
    ~StereoBlocks()
    {
        if (m_file)
            std::fclose(m_file);
    }
    StereoBlocks(const StereoBlocks&) = delete;
    StereoBlocks& operator=(const StereoBlocks&) = delete;

    /// Frames the file holds past what was read; 0 when it is no such file.
    std::size_t framesLeft() const { return m_left; }
    /// The next n frames (at most a block) into left and right; false when
    /// the file has fewer.
    bool read(float* left, float* right, int n)
    {
        if (!readInterleaved(m_frames.data(), n))
            return false;
        for (std::size_t i = 0; i < std::size_t(n); ++i) {
            left[i] = m_frames[2 * i];
            right[i] = m_frames[2 * i + 1];
        }
        return true;
    }
    /// The next n frames (at most a block) into frames, as the file holds
    /// them (left, right, left, ...); false when the file has fewer.
    bool readInterleaved(float* frames, int n)
    {
        const auto count = std::size_t(n);
        if (!m_file || count > m_left || 2 * count > m_frames.size()
            || std::fread(frames, sizeof(float), 2 * count, m_file) != 2 * count)
            return false;
        m_left -= count;
        return true;
    }

private:
    std::FILE* m_file;
    std::vector<float> m_frames;
    std::size_t m_left = 0;
};

/// The noise of `o.seconds` into `in` (saved when `o.writeInput` names a
/// file) and output buffers of its length into `out`; false, with a
/// message, when the file cannot be written.
inline bool makeSignals(const Options& o, std::vector<float> (&in)[2], std::vector<float> (&out)[2])
{
    makeNoise(o.seconds, in);
    if (o.writeInput && !writeStereo(o.writeInput, in[0], in[1])) {
        std::fprintf(stderr, "cannot write %s\n", o.writeInput);
        return false;
    }
    out[0].assign(in[0].size(), 0.0f);
    out[1].assign(in[1].size(), 0.0f);
    return true;
}

} // namespace throughput
