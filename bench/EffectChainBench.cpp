// Every registered effect type, in registration order, as one serial chain,
// each link at the setting under which EffectBench times it (EffectSettings.h:
// its defaults unless they leave it idle; a link's raised input is a gain in
// front of it, and the transport plays when any link asks for it): 60 s of
// stereo 48 kHz noise in 512-frame blocks, each block rendered in place
// through every link, as a patch hands its parts one set of working
// buffers. Prints the links' settings, the chain's speed (times real time by
// this thread's CPU time), the ten slowest links with their own figures and
// settings, and the allocations per block.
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

struct Result
{
    std::vector<std::string> settings;
    double seconds = 0.0;
    std::vector<double> linkSeconds; // empty unless timed per link
    long allocations = 0;
    long blocks = 0;
};

// One pass of the input through a freshly made chain.
Result run(const std::vector<std::string>& types, const std::vector<float>* in, int block, bool perLink)
{
    Result r;
    Chain chain;
    if (!build(chain, types, block))
        return r;
    const std::size_t links = chain.links.size();
    if (perLink)
        r.linkSeconds.assign(links, 0.0);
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
                const float gain = chain.settings[i].inputGain;
                for (int c = 0; c < 2 && gain != 1.0f; ++c) {
                    for (int k = 0; k < n; ++k)
                        channels[c][k] *= gain;
                }
                unsigned flags = 0;
                chain.links[i]->module->process(channels, channels, n, &flags, 0);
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

    double best = 0.0;
    std::vector<double> bestLink(o.types.size(), 0.0);
    long allocations = 0;
    long blocks = 0;
    std::vector<std::string> settings;
    for (int round = 0; round < o.runs; ++round) {
        const Result whole = run(o.types, in, o.block, false);
        const Result parts = run(o.types, in, o.block, true);
        if (whole.blocks == 0 || parts.blocks == 0)
            return 1;
        best = round == 0 ? whole.seconds : std::min(best, whole.seconds);
        for (std::size_t i = 0; i < bestLink.size(); ++i)
            bestLink[i] = round == 0 ? parts.linkSeconds[i] : std::min(bestLink[i], parts.linkSeconds[i]);
        allocations = std::max({allocations, whole.allocations, parts.allocations});
        blocks = whole.blocks;
        settings = whole.settings;
    }

    std::printf("chain of %zu types, each at a setting where it works, %.0f s of stereo noise at %.0f Hz, "
                "%d-frame blocks, best of %d\n",
                o.types.size(), o.seconds, double(kRate), o.block, o.runs);
    std::printf("links off their defaults:\n");
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (settings[i] != "defaults")
            std::printf("  %-24s %s\n", o.types[i].c_str(), settings[i].c_str());
    }
    std::printf("effect library: %s\n", throughput::libraryOf(reinterpret_cast<const void*>(&k7EffectModuleTypes)));
    std::printf("chain: %.3f s CPU, %.1fx real time, %g allocations per block\n", best, o.seconds / best,
                double(allocations) / double(blocks));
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
    return allocations ? 1 : 0;
}
