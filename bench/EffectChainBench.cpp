// Every registered effect type, in registration order, as one serial chain,
// each link at the setting under which EffectBench times it (EffectSettings.h:
// its defaults unless they leave it idle; the transport plays when any link
// asks for it): 60 s of stereo 48 kHz noise in 512-frame blocks, each block
// rendered in place through every link, as a patch hands its parts one set
// of working buffers. Target: 30x real time or more by this thread's CPU
// time, no allocation per block.
//
// Every link runs on signal, at the level EffectBench gives it alone: a
// fixed gain in front of each link brings its input to the noise's level
// (raised where its setting says "input"), so that a compressor's cut or a
// gate's threshold early in the chain does not leave the later links
// rendering near-silence (or denormals). The gains come from a pass over the
// first seconds before any timing, link by link; an untimed pass over the
// whole input then measures what each link really got. Prints every link
// with its gain, its input level over the run (dBFS RMS), the subnormal
// samples it wrote and its setting; then the chain's speed, the ten slowest
// links with their own figures and settings, and the allocations per block.
//
//     EffectChainBench [--seconds S] [--block N] [--runs N] [TYPE...]
//
// The chain is timed whole (no clock read between links), best of `runs`;
// a separate pass per round reads the thread clock between links for the
// per-link figures (their sum runs a little above the chain's time).
// ConvolutionLeslie gets an impulse set made in memory.

#include "BenchImpulses.h"
#include "EffectSettings.h"
#include "ThroughputBench.h"

#include "K7Effects/K7EffectModules.h"
#include "TestSupport/AllocationCounter.h"

#include "K7Engine/K7PartRecord.h"
#include "K7Engine/K7Surround.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvStreamInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

using throughput::kRate;

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Chain
{
    qvStreamInfo info;
    /// Before the links: the voices of a setting outlive the module that
    /// hands them back.
    std::vector<effectsettings::Applied> settings;
    std::vector<std::unique_ptr<K7PartRecord>> links;
    std::vector<std::string> names;
};

bool build(Chain& chain, const std::vector<std::string>& types, int block)
{
    chain.info.setSampleRate(kRate);
    chain.info.setBlockSize(block);
    for (const std::string& type : types) {
        auto record = std::make_unique<K7PartRecord>();
        if (!createModule(record.get(), type.c_str(), nullptr, &chain.info) || !record->module) {
            std::fprintf(stderr, "%s: not created\n", type.c_str());
            return false;
        }
        effectsettings::Applied setting = effectsettings::applySetting(*record->module, type);
        if (setting.text.empty()) {
            std::fprintf(stderr, "%s: its setting does not apply\n", type.c_str());
            return false;
        }
        if (setting.playing)
            chain.info.setPlaying(true);
        chain.settings.push_back(std::move(setting));
        chain.links.push_back(std::move(record));
        chain.names.push_back(type);
    }
    for (std::size_t i = 0; i < chain.links.size(); ++i) {
        chain.links[i]->module->setStreamInfo(&chain.info);
        if (!effectsettings::startVoice(*chain.links[i]->module, chain.settings[i]))
            return false;
    }
    return true;
}

/// The chain's speed target, times real time.
constexpr double kTargetXRealTime = 30.0;
/// Seconds of the input the gains are found on.
constexpr double kLevelSeconds = 4.0;
/// A gain this close to 1 (in dB) is left out: the link gets what comes.
constexpr double kUnityWithinDb = 0.5;
/// A link whose input over the run lies further than this below its
/// level does not run on signal.
constexpr double kOnSignalWithinDb = 20.0;

double rms(const std::vector<float>* channels)
{
    double sum = 0.0;
    std::size_t n = 0;
    for (int c = 0; c < 2; ++c) {
        for (float x : channels[c])
            sum += double(x) * double(x);
        n += channels[c].size();
    }
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

double dB(double level)
{
    return level > 0.0 ? 20.0 * std::log10(level) : -999.0;
}

/// The gain in front of each link: its input brought to `level` times its
/// setting's input gain, found on the first seconds of `in`, the links one
/// after the other over the whole stretch (each link sees the same blocks,
/// in the same order, as in the chain). 1 where the input is silent or
/// already within kUnityWithinDb.
std::vector<float> findGains(const std::vector<std::string>& types, const std::vector<float>* in, int block,
                             double level)
{
    Chain chain;
    if (!build(chain, types, block))
        return {};
    const int frames = std::min(int(in[0].size()), int(kLevelSeconds * kRate));
    const int blocks = (frames + block - 1) / block;
    // Every block's eight working channels, the input's pair first.
    const auto stride = std::size_t(block) * K7Surround::MaxChannels;
    std::vector<float> work(std::size_t(blocks) * stride, 0.0f);
    for (int b = 0; b < blocks; ++b) {
        const int n = std::min(block, frames - b * block);
        for (int c = 0; c < 2; ++c)
            std::copy_n(in[c].data() + b * block, n, work.data() + std::size_t(b) * stride + std::size_t(c * block));
    }
    std::vector<float> gains;
    for (std::size_t i = 0; i < chain.links.size(); ++i) {
        double sum = 0.0;
        for (int b = 0; b < blocks; ++b) {
            const int n = std::min(block, frames - b * block);
            for (int c = 0; c < 2; ++c) {
                const float* x = work.data() + std::size_t(b) * stride + std::size_t(c * block);
                for (int k = 0; k < n; ++k)
                    sum += double(x[k]) * double(x[k]);
            }
        }
        const double got = std::sqrt(sum / (2.0 * frames));
        float gain = 1.0f;
        if (got > 0.0) {
            gain = float(level * chain.settings[i].inputGain / got);
            if (std::fabs(dB(gain)) < kUnityWithinDb)
                gain = 1.0f;
        }
        gains.push_back(gain);
        for (int b = 0; b < blocks; ++b) {
            const int n = std::min(block, frames - b * block);
            float* channels[K7Surround::MaxChannels];
            for (int c = 0; c < K7Surround::MaxChannels; ++c)
                channels[c] = work.data() + std::size_t(b) * stride + std::size_t(c * block);
            for (int c = 0; c < 2 && gain != 1.0f; ++c) {
                for (int k = 0; k < n; ++k)
                    channels[c][k] *= gain;
            }
            unsigned flags = 0;
            chain.links[i]->module->process(channels, channels, n, &flags, 0);
        }
    }
    return gains;
}

enum class Pass
{
    Whole,   // the chain timed whole
    PerLink, // the clock read between links
    Levels,  // untimed: each link's input level and subnormal output
};

struct Result
{
    std::vector<std::string> settings;
    double seconds = 0.0;
    std::vector<double> linkSeconds; // empty unless timed per link
    std::vector<double> inputLevels; // RMS; empty unless Levels
    std::vector<long> subnormals;    // empty unless Levels
    long allocations = 0;
    long blocks = 0;
};

long subnormalsIn(float* const* channels, int n)
{
    long count = 0;
    for (int c = 0; c < K7Surround::MaxChannels; ++c) {
        for (int k = 0; k < n; ++k)
            count += std::fpclassify(channels[c][k]) == FP_SUBNORMAL ? 1 : 0;
    }
    return count;
}

// One pass of the input through a freshly made chain, with `gains` in front
// of the links.
Result run(const std::vector<std::string>& types, const std::vector<float>* in, int block,
           const std::vector<float>& gains, Pass pass)
{
    Result r;
    Chain chain;
    if (!build(chain, types, block) || gains.size() != chain.links.size())
        return r;
    const std::size_t links = chain.links.size();
    const bool perLink = pass == Pass::PerLink;
    if (perLink)
        r.linkSeconds.assign(links, 0.0);
    std::vector<double> squares;
    if (pass == Pass::Levels) {
        squares.assign(links, 0.0);
        r.subnormals.assign(links, 0);
    }
    const int frames = int(in[0].size());
    // The patch's eight working channels: the input's pair, then six that
    // start each block silent.
    std::vector<float> work(std::size_t(block) * K7Surround::MaxChannels, 0.0f);
    float* channels[K7Surround::MaxChannels];
    for (int c = 0; c < K7Surround::MaxChannels; ++c)
        channels[c] = work.data() + std::size_t(c) * std::size_t(block);

    const double start = threadSeconds();
    {
        varnel::test::CountAllocations audioThread;
        for (int done = 0; done < frames; done += block, ++r.blocks) {
            const int n = std::min(block, frames - done);
            std::copy_n(in[0].data() + done, n, channels[0]);
            std::copy_n(in[1].data() + done, n, channels[1]);
            std::fill(work.begin() + 2 * block, work.end(), 0.0f);
            double before = perLink ? threadSeconds() : 0.0;
            for (std::size_t i = 0; i < links; ++i) {
                const float gain = gains[i];
                for (int c = 0; c < 2 && gain != 1.0f; ++c) {
                    for (int k = 0; k < n; ++k)
                        channels[c][k] *= gain;
                }
                if (pass == Pass::Levels) {
                    for (int c = 0; c < 2; ++c) {
                        for (int k = 0; k < n; ++k)
                            squares[i] += double(channels[c][k]) * double(channels[c][k]);
                    }
                }
                unsigned flags = 0;
                chain.links[i]->module->process(channels, channels, n, &flags, 0);
                if (pass == Pass::Levels)
                    r.subnormals[i] += subnormalsIn(channels, n);
                if (perLink) {
                    const double after = threadSeconds();
                    r.linkSeconds[i] += after - before;
                    before = after;
                }
            }
        }
        r.allocations = audioThread.count();
    }
    r.seconds = threadSeconds() - start;
    for (const double sum : squares)
        r.inputLevels.push_back(std::sqrt(sum / (2.0 * frames)));
    for (const effectsettings::Applied& setting : chain.settings)
        r.settings.push_back(setting.text);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    throughput::Options o;
    if (!throughput::readOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--block N] [--runs N] [TYPE...]\n", argv[0]);
        return 2;
    }
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty()) {
        std::fprintf(stderr, "the allocation counter misses: %s\n", uncounted.c_str());
        return 1;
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

    // Every link's input at the noise's own level, as EffectBench plays it.
    const double level = rms(in);
    const std::vector<float> gains = findGains(o.types, in, o.block, level);
    if (gains.empty())
        return 1;
    const Result levels = run(o.types, in, o.block, gains, Pass::Levels);
    if (levels.blocks == 0)
        return 1;

    double best = 0.0;
    std::vector<double> bestLink(o.types.size(), 0.0);
    long allocations = levels.allocations;
    long blocks = 0;
    for (int round = 0; round < o.runs; ++round) {
        const Result whole = run(o.types, in, o.block, gains, Pass::Whole);
        const Result parts = run(o.types, in, o.block, gains, Pass::PerLink);
        if (whole.blocks == 0 || parts.blocks == 0)
            return 1;
        best = round == 0 ? whole.seconds : std::min(best, whole.seconds);
        for (std::size_t i = 0; i < bestLink.size(); ++i)
            bestLink[i] = round == 0 ? parts.linkSeconds[i] : std::min(bestLink[i], parts.linkSeconds[i]);
        allocations = std::max({allocations, whole.allocations, parts.allocations});
        blocks = whole.blocks;
    }
    const std::vector<std::string>& settings = levels.settings;

    std::printf("chain of %zu types, each at a setting where it works, %.0f s of stereo noise at %.0f Hz "
                "(%.1f dBFS RMS), %d-frame blocks, best of %d\n",
                o.types.size(), o.seconds, double(kRate), dB(level), o.block, o.runs);
    std::printf("links: the gain in front (found on the first %.0f s), the input level over the run, the "
                "subnormal samples written, the setting\n",
                std::min(kLevelSeconds, o.seconds));
    std::string offSignal;
    long subnormals = 0;
    for (std::size_t i = 0; i < settings.size(); ++i) {
        const double input = levels.inputLevels[i];
        std::printf("  %-24s %+7.1f dB  %7.1f dBFS  %9ld  %s\n", o.types[i].c_str(), dB(gains[i]), dB(input),
                    levels.subnormals[i], settings[i].c_str());
        subnormals += levels.subnormals[i];
        if (dB(input) < dB(level) - kOnSignalWithinDb)
            offSignal += " " + o.types[i];
    }
    std::printf("%s%s; %ld subnormal samples written\n",
                offSignal.empty() ? "every link runs on signal" : "links far below the noise's level:",
                offSignal.c_str(), subnormals);
    std::printf("effect library: %s\n", throughput::libraryOf(reinterpret_cast<const void*>(&k7EffectModuleTypes)));
    std::printf("chain: %.3f s CPU, %.1fx real time (target %.0fx), %g allocations per block (target 0)\n", best,
                o.seconds / best, kTargetXRealTime, double(allocations) / double(blocks));
    std::vector<std::size_t> order(o.types.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bestLink[a] > bestLink[b]; });
    double sum = 0.0;
    for (double seconds : bestLink)
        sum += seconds;
    std::printf("links' own times add up to %.3f s, %.1fx real time (the clock read between links included)\n", sum,
                o.seconds / sum);
    std::printf("slowest links (own time):\n");
    for (std::size_t k = 0; k < std::min<std::size_t>(10, order.size()); ++k) {
        const std::size_t i = order[k];
        std::printf("  %-24s %8.3f s %10.0fx real time   %s\n", o.types[i].c_str(), bestLink[i],
                    o.seconds / bestLink[i], settings[i].c_str());
    }
    return allocations || !offSignal.empty() ? 1 : 0;
}
