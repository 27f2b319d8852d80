// Effect throughput: renders stereo 48 kHz noise through every registered
// effect type with its default parameters in 512-frame blocks, and prints
// one line per type: name, seconds taken, times real time.
//
//     EffectBench [--seconds S] [--block N] [--runs N] [--cpu] [--write-input FILE] [TYPE...]
//
// --runs renders each type N times and keeps the fastest; --cpu times by the
// process's CPU time instead of the wall clock, which a busy machine
// disturbs less.
//
// --write-input saves the noise the effects get (32-bit float WAV), so that
// effect_bench.sh can run other programs on the very same input. The noise
// is seeded: every run renders the same samples.

#include "K7Effects/K7EffectModules.h"
#include "modulation/RotaryImpulses.h"

#include "K7Base/K7WavWriter.h"
#include "K7Engine/K7PartRecord.h"
#include "K7Engine/K7Surround.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr float kRate = 48000.0f;

struct Options
{
    double seconds = 60.0;
    int block = 512;
    int runs = 1;
    bool cpuTime = false;
    const char* writeInput = nullptr;
    std::vector<std::string> types;
};

bool readOptions(int argc, char** argv, Options& o)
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
        else if (argv[i][0] == '-')
            return false;
        else
            o.types.emplace_back(argv[i]);
    }
    return o.seconds > 0.0 && o.block > 0 && o.runs > 0;
}

bool writeInput(const char* path, const std::vector<float>& left, const std::vector<float>& right)
{
    std::vector<float> frames(left.size() * 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
        frames[2 * i] = left[i];
        frames[2 * i + 1] = right[i];
    }
    K7WavWriter wav;
    return wav.open(path, int(kRate), 32, 2) && wav.writeInt32(frames.data(), int(frames.size()))
           && wav.finish();
}

// ConvolutionLeslie's impulse set is content, not part of the program: the
// benchmark serves one of the size such a set has (64 impulses of 512
// frames of decaying seeded noise), so that the convolution is what gets
// timed. effect_bench.sh gives sox a FIR of the same length.
class BenchImpulses : public K7ImpulseSource
{
public:
    static constexpr int Count = 64;
    static constexpr int Length = 512;

    BenchImpulses() : m_data(std::size_t(Count * Length))
    {
        std::mt19937 rng(760);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        for (int i = 0; i < Count * Length; ++i)
            m_data[std::size_t(i)] = noise(rng) * std::exp(-float(i % Length) / 100.0f);
    }
    void* acquire(const char*, K7ImpulseSet& set) override
    {
        set = K7ImpulseSet{m_data.data(), Count * Length, 1, 32, Length};
        return this;
    }
    void release(void*) override {}

private:
    std::vector<float> m_data;
};

// Seconds of the wall clock, or of this process's CPU time.
double benchNow(bool cpuTime)
{
    if (cpuTime) {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds one type takes for the whole input; negative when it cannot be
// created.
double timeType(const char* type, const std::vector<float>* in, std::vector<float>* out, int block, bool cpuTime)
{
    qvStreamInfo info;
    info.setSampleRate(kRate);
    info.setBlockSize(block);
    K7PartRecord record;
    if (!createModule(&record, type, nullptr, &info) || !record.module)
        return -1.0;
    record.module->setStreamInfo(&info);
    const int frames = int(in[0].size());
    // A patch hands its parts the engine's eight channels: the input's pair,
    // then six silent channels (in place, as the patch's working buffers).
    std::vector<float> extra(std::size_t(block) * (K7Surround::MaxChannels - 2), 0.0f);
    const double start = benchNow(cpuTime);
    for (int done = 0; done < frames; done += block) {
        const int n = std::min(block, frames - done);
        float* ins[K7Surround::MaxChannels] = {const_cast<float*>(in[0].data()) + done,
                                               const_cast<float*>(in[1].data()) + done};
        float* outs[K7Surround::MaxChannels] = {out[0].data() + done, out[1].data() + done};
        std::fill(extra.begin(), extra.end(), 0.0f);
        for (int c = 2; c < K7Surround::MaxChannels; ++c)
            ins[c] = outs[c] = extra.data() + std::size_t(c - 2) * std::size_t(block);
        unsigned flags = 0;
        record.module->process(ins, outs, n, &flags, 0);
    }
    return benchNow(cpuTime) - start;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!readOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--block N] [--write-input FILE] [TYPE...]\n", argv[0]);
        return 2;
    }
    k7RegisterEffectModules();
    BenchImpulses impulses;
    k7SetImpulseSource(&impulses);

    // -6 dBFS white noise, independent per channel.
    const int frames = int(o.seconds * kRate);
    std::vector<float> in[2] = {std::vector<float>(std::size_t(frames)), std::vector<float>(std::size_t(frames))};
    std::mt19937 rng(48000);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int i = 0; i < frames; ++i) {
        in[0][std::size_t(i)] = noise(rng);
        in[1][std::size_t(i)] = noise(rng);
    }
    if (o.writeInput && !writeInput(o.writeInput, in[0], in[1])) {
        std::fprintf(stderr, "cannot write %s\n", o.writeInput);
        return 1;
    }
    std::vector<float> out[2] = {std::vector<float>(std::size_t(frames)), std::vector<float>(std::size_t(frames))};

    if (o.types.empty()) {
        int count = 0;
        const K7EffectModuleType* types = k7EffectModuleTypes(count);
        for (int i = 0; i < count; ++i)
            o.types.emplace_back(types[i].name);
    }
    int failures = 0;
    std::printf("%-24s %10s %12s\n", "type", "seconds", "x realtime");
    for (const std::string& type : o.types) {
        double seconds = timeType(type.c_str(), in, out, o.block, o.cpuTime);
        for (int run = 1; run < o.runs && seconds >= 0.0; ++run)
            seconds = std::min(seconds, timeType(type.c_str(), in, out, o.block, o.cpuTime));
        if (seconds < 0.0) {
            std::printf("%-24s %10s %12s\n", type.c_str(), "-", "not created");
            ++failures;
            continue;
        }
        std::printf("%-24s %10.4f %12.0f\n", type.c_str(), seconds, o.seconds / seconds);
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
