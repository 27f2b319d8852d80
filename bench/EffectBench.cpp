// Effect throughput: renders stereo 48 kHz noise through every registered
// effect type in 512-frame blocks, each at a setting where it does its work
// (EffectSettings.h: its defaults unless they leave it idle, as an EQ whose
// bands sit at 0 dB or a limiter that never reaches its ceiling), and prints one
// line per type: name, seconds taken, times real time, how far the output
// moved from the input (the change in dB, -999 for none: a module that only
// watches its input), and the setting.
//
//     EffectBench [--seconds S] [--block N] [--runs N] [--cpu] [--write-input FILE] [--read-input FILE]
//                 [--builds] [TYPE...]
//
// --runs renders each type N times and keeps the fastest; --cpu times by the
// process's CPU time instead of the wall clock, which a busy machine
// disturbs less.
//
// --write-input saves the noise the effects get (32-bit float WAV), so that
// effect_bench.sh can run other programs on the very same input. The noise
// is seeded: every run renders the same samples. --read-input reads it back
// from that file block by block inside the timed render, as sox reads it.
//
// --builds times every type in both builds of the effect library: the
// x86-64-v3 one, which the loader takes on a processor with AVX2 and FMA,
// and the plain one (the loader told to pass over AVX2 through
// GLIBC_TUNABLES). Each timing is a child run of this program on one type;
// the two builds alternate type by type and run by run, so that a change in
// the machine's load falls on both. It prints both times and the plain
// build's over the v3 build's (below 1: the v3 build is the slower).

#include "BenchImpulses.h"
#include "EffectSettings.h"
#include "ThroughputBench.h"

#include "K7Effects/K7EffectModules.h"

#include "K7Engine/K7PartRecord.h"
#include "K7Engine/K7Surround.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using throughput::kRate;

using effectsettings::Applied;
using effectsettings::trimmed;

// One type's run: seconds for the whole input (negative when the type
// cannot be created or a setting does not apply), the output in `out`, and
// the setting it ran at.
struct Run
{
    double seconds = -1.0;
    std::string setting;
    float inputGain = 1.0f;
};

Run timeType(const std::string& type, const std::vector<float>* in, std::vector<float>* out, int block, bool cpuTime,
             const char* readInput)
{
    Run run;
    qvStreamInfo info;
    info.setSampleRate(kRate);
    info.setBlockSize(block);
    // Declared before the record, so it outlives the module, which hands
    // its voices back to the setting's pool as it goes.
    Applied applied;
    K7PartRecord record;
    if (!createModule(&record, type.c_str(), nullptr, &info) || !record.module)
        return run;
    applied = effectsettings::applySetting(*record.module, type);
    if (applied.text.empty())
        return run;
    run.setting = applied.text;
    run.inputGain = applied.inputGain;
    info.setPlaying(applied.playing);
    record.module->setStreamInfo(&info);
    if (!effectsettings::startVoice(*record.module, applied))
        return Run{};
    // A louder input is made before the clock starts (read from a file, it
    // is raised block by block, as sox's gain effect does).
    std::vector<float> louder[2];
    if (applied.inputGain != 1.0f && !readInput) {
        for (int c = 0; c < 2; ++c) {
            louder[c] = in[c];
            for (float& x : louder[c])
                x *= applied.inputGain;
        }
        in = louder;
    }
    const int frames = int(in[0].size());
    // A module that only watches its input leaves the output as it found
    // it: the input, so that it shows no change.
    for (int c = 0; c < 2; ++c)
        std::copy(in[c].begin(), in[c].end(), out[c].begin());
    // A patch hands its parts the engine's eight channels: the input's pair,
    // then six silent channels (in place, as the patch's working buffers).
    std::vector<float> extra(std::size_t(block) * (K7Surround::MaxChannels - 2), 0.0f);
    std::vector<float> read[2];
    for (int c = 0; readInput && c < 2; ++c)
        read[c].assign(std::size_t(block), 0.0f);
    const double start = throughput::now(cpuTime);
    std::unique_ptr<throughput::StereoBlocks> file;
    if (readInput) {
        file = std::make_unique<throughput::StereoBlocks>(readInput, block);
        if (file->framesLeft() != std::size_t(frames))
            return Run{};
    }
    for (int done = 0; done < frames; done += block) {
        const int n = std::min(block, frames - done);
        float* ins[K7Surround::MaxChannels] = {const_cast<float*>(in[0].data()) + done,
                                               const_cast<float*>(in[1].data()) + done};
        if (file) {
            if (!file->read(read[0].data(), read[1].data(), n))
                return Run{};
            for (int c = 0; c < 2 && applied.inputGain != 1.0f; ++c) {
                for (int i = 0; i < n; ++i)
                    read[c][std::size_t(i)] *= applied.inputGain;
            }
            ins[0] = read[0].data();
            ins[1] = read[1].data();
        }
        float* outs[K7Surround::MaxChannels] = {out[0].data() + done, out[1].data() + done};
        std::fill(extra.begin(), extra.end(), 0.0f);
        for (int c = 2; c < K7Surround::MaxChannels; ++c)
            ins[c] = outs[c] = extra.data() + std::size_t(c - 2) * std::size_t(block);
        unsigned flags = 0;
        record.module->process(ins, outs, n, &flags, 0);
    }
    run.seconds = throughput::now(cpuTime) - start;
    return run;
}

// How far the output moved from the (gained) input, in dB of the input's
// power; -999 when it did not move at all.
double changeDb(const std::vector<float>* in, const std::vector<float>* out, float inputGain)
{
    double inPower = 0.0;
    double difference = 0.0;
    for (int c = 0; c < 2; ++c) {
        for (std::size_t i = 0; i < in[c].size(); ++i) {
            const double x = double(in[c][i]) * double(inputGain);
            const double d = double(out[c][i]) - x;
            inPower += x * x;
            difference += d * d;
        }
    }
    return difference > 0.0 && inPower > 0.0 ? 10.0 * std::log10(difference / inPower) : -999.0;
}

} // namespace

/// The seconds one child run of this program gives `type` (the library it
/// loaded into `library`, the setting it ran at into `setting`); negative
/// when the run fails.
double childSeconds(const std::string& self, const std::string& type, const throughput::Options& o, bool plain,
                    std::string& library, std::string& setting)
{
    std::string command = plain ? "GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2 " : "";
    command += "'" + self + "' --runs 1 --seconds " + std::to_string(o.seconds) + " --block " + std::to_string(o.block)
               + (o.cpuTime ? " --cpu " : " ") + "'" + type + "' 2>/dev/null";
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return -1.0;
    double seconds = -1.0;
    char line[512];
    while (std::fgets(line, sizeof line, child)) {
        const std::string text(line);
        if (text.rfind("effect library: ", 0) == 0)
            library = text.substr(16, text.find_last_not_of("\n") - 15);
        char name[128];
        double value = 0.0;
        double realtime = 0.0;
        double change = 0.0;
        int end = 0;
        if (std::sscanf(line, "%127s %lf %lf %lf %n", name, &value, &realtime, &change, &end) >= 2 && type == name) {
            seconds = value;
            if (end > 0)
                setting = trimmed(text.substr(std::size_t(end), text.find_last_not_of("\n") + 1 - std::size_t(end)));
        }
    }
    return pclose(child) == 0 ? seconds : -1.0;
}

int compareBuilds(const std::string& self, throughput::Options& o)
{
    if (o.types.empty()) {
        int count = 0;
        const K7EffectModuleType* types = k7EffectModuleTypes(count);
        for (int i = 0; i < count; ++i)
            o.types.emplace_back(types[i].name);
    }
    std::printf("%.0f s of stereo noise at %.0f Hz in blocks of %d frames; fastest of %d runs per build, %s\n",
                o.seconds, double(kRate), o.block, o.runs, o.cpuTime ? "process CPU time" : "wall clock");
    std::printf("%-24s %10s %10s %12s  %s\n", "type", "v3 s", "plain s", "plain / v3", "setting");
    std::string libraries[2];
    int failures = 0;
    for (const std::string& type : o.types) {
        double best[2] = {-1.0, -1.0};
        std::string setting;
        for (int run = 0; run < o.runs; ++run) {
            for (int build = 0; build < 2; ++build) {
                const double seconds = childSeconds(self, type, o, build == 1, libraries[build], setting);
                if (seconds >= 0.0 && (best[build] < 0.0 || seconds < best[build]))
                    best[build] = seconds;
            }
        }
        if (best[0] < 0.0 || best[1] < 0.0) {
            std::printf("%-24s %10s %10s %12s\n", type.c_str(), "-", "-", "failed");
            ++failures;
            continue;
        }
        std::printf("%-24s %10.4f %10.4f %12.2f  %s\n", type.c_str(), best[0], best[1], best[1] / best[0],
                    setting.c_str());
        std::fflush(stdout);
    }
    std::printf("v3 runs loaded %s\nplain runs loaded %s\n", libraries[0].c_str(), libraries[1].c_str());
    return failures ? 1 : 0;
}

int main(int argc, char** argv)
{
    throughput::Options o;
    bool builds = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--builds") == 0)
            builds = true;
        else
            args.push_back(argv[i]);
    }
    argc = int(args.size());
    argv = args.data();
    if (builds) {
        k7RegisterEffectModules();
        if (!throughput::readOptions(argc, argv, o))
            return 2;
        return compareBuilds(argv[0], o);
    }
    if (!throughput::readOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--block N] [--runs N] [--cpu] [--write-input FILE] [--read-input FILE] [--builds] "
                     "[TYPE...]\n",
                     argv[0]);
        return 2;
    }
    k7RegisterEffectModules();
    BenchImpulses impulses;
    k7SetImpulseSource(&impulses);

    std::vector<float> in[2], out[2];
    if (!throughput::makeSignals(o, in, out))
        return 1;

    if (o.types.empty()) {
        int count = 0;
        const K7EffectModuleType* types = k7EffectModuleTypes(count);
        for (int i = 0; i < count; ++i)
            o.types.emplace_back(types[i].name);
    }
    int failures = 0;
    std::printf("effect library: %s\n", throughput::libraryOf(reinterpret_cast<const void*>(&k7EffectModuleTypes)));
    std::printf("%-24s %10s %12s %10s  %s\n", "type", "seconds", "x realtime", "change dB", "setting");
    for (const std::string& type : o.types) {
        Run best = timeType(type, in, out, o.block, o.cpuTime, o.readInput);
        for (int run = 1; run < o.runs && best.seconds >= 0.0; ++run)
            best.seconds = std::min(best.seconds, timeType(type, in, out, o.block, o.cpuTime, o.readInput).seconds);
        if (best.seconds < 0.0) {
            std::printf("%-24s %10s %12s %10s  %s\n", type.c_str(), "-", "-", "-", "not created, or its setting does not apply");
            ++failures;
            continue;
        }
        std::printf("%-24s %10.4f %12.0f %10.1f  %s\n", type.c_str(), best.seconds, o.seconds / best.seconds,
                    changeDb(in, out, best.inputGain), best.setting.c_str());
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
