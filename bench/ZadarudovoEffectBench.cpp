// Throughput of the Zadarudovo plug-in's signal DSPs, made by the loaded
// plug-in file through the program's factory, by EffectBench's method: the
// same seeded stereo 48 kHz noise (-6 dBFS), 512-frame blocks, each type
// rendered `runs` times and the fastest kept, by wall clock or CPU time.
// Prints one line per type: name, seconds, times real time, allocations per
// block (which must be 0).
//
//     ZadarudovoEffectBench [--seconds S] [--block N] [--runs N] [--cpu] [--write-input FILE] [TYPE...]
//
// Types:
//   Limiter            the master limiter at a -12 dB threshold, so that the
//                      noise is limited (its peaks reach -6 dBFS)
//   Limiter:silent     the limiter fed silence flagged silent, after its tail
//   Metronome          clicking in 4/4 at 120 BPM (it reads no input)
//   Compressor, Delay, Distortion, Equalizer, Reverb
//                      the insert effects at their defaults
//   Compressor:module, Delay:module, ...
//                      the program's own module of each insert effect
//                      (K7Effects), bare, at the same settings
// Without types: all of them. zadarudovo_bench.sh sets them side by side
// with sox.
#include "ThroughputBench.h"

#include "vexaDSPFactory/vexaDSPFactory.h"

#include "vexaDSPAPI/vexaDSP.h"

#include "K7Effects/K7EffectModules.h"
#include "K7Engine/K7ModuleRegistry.h"
#include "K7Engine/K7PartRecord.h"
#include "K7Engine/qelPluginInterfaces.h"
#include "K7Engine/qvDSP.h"
#include "K7Engine/qvStreamInfo.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/AllocationCounter.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using throughput::kRate;

/// The plug-in file alone in a plug-in folder of its own, loaded, and a
/// state tree for its DSPs.
struct Plugin
{
    Plugin()
    {
        const QString built = QString::fromUtf8(ZADARUDOVO_PLUGIN);
        loaded = QFile::copy(built, folder.filePath(QFileInfo(built).fileName()))
                 && factory->addPluginPath(folder.path());
    }

    QTemporaryDir folder;
    qel::refptr<vexaDSPFactory> factory{new vexaDSPFactory};
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
    StateNode instrument{nullptr, "Bench", map.get(), false};
    bool loaded = false;
};

/// What one timed run renders: the DSP or module, and how.
struct Subject
{
    qel::refptr<vexaDSP> dsp;
    K7PartRecord module;
    unsigned flags = 0;
    bool advance = false; // the transport moves (the metronome)
};

struct Timing
{
    double seconds = -1.0;
    double allocationsPerBlock = 0.0;
};

void setState(Plugin& plugin, vexaDSP* dsp, const char* name, const State& state)
{
    qel::refptr<Property> p = plugin.map->getProperty((dsp->path() + "/" + name).c_str());
    plugin.map->setPropertyState(p.get(), state);
}

/// Builds the subject of `type`; false when it cannot be made.
bool makeSubject(Plugin& plugin, const std::string& type, qvStreamInfo& info, Subject& s)
{
    const std::string::size_type colon = type.find(':');
    const std::string base = type.substr(0, colon);
    const std::string variant = colon == std::string::npos ? std::string() : type.substr(colon + 1);
    if (variant == "module") {
        const char* module = base == "Equalizer" ? "KillEQ" : base == "Reverb" ? "StereoReverb" : base.c_str();
        return createModule(&s.module, module, nullptr, &info) && s.module.module && s.module.module->prepare(&info);
    }
    s.dsp = qel::refptr<vexaDSP>(
        plugin.factory->createDSP(&plugin.instrument, "DSP", plugin.map.get(), QString::fromStdString(base), &info));
    if (!s.dsp)
        return false;
    if (base == "Limiter") // -12 dB
        setState(plugin, s.dsp.get(), "Threshold",
                 NormalizedFloatTranslator::createInitialState(0.7f, 0.9625f, -40.0f, 0.0f, 0.0f, "%.1f dB",
                                                               NormalizedCurve::Linear));
    if (base == "Metronome") {
        setState(plugin, s.dsp.get(), "On", TwoStateTranslator::createInitialState(true, false, "Off", "On"));
        s.advance = true;
    }
    if (variant == "silent")
        s.flags = qelPlugin::InputSilent;
    return s.dsp->prepare(&info);
}

Timing timeType(Plugin& plugin, const std::string& type, const std::vector<float>* in, std::vector<float>* out,
                int block, bool cpuTime, const char* readInput)
{
    qvStreamInfo info;
    info.setSampleRate(kRate);
    info.setBlockSize(block);
    info.setSignatureNumerator(4);
    info.setSignatureDenominator(4);
    info.setPlaying(true);
    Subject s;
    if (!makeSubject(plugin, type, info, s))
        return {};
    const int frames = int(in[0].size());
    std::vector<float> silence(s.flags ? std::size_t(block) : 0);
    if (s.flags) {
        // The tail runs out first.
        float* io[2] = {silence.data(), silence.data()};
        for (int done = 0; done < int(kRate); done += block) {
            unsigned flags = s.flags;
            s.dsp->process(2, io, 2, io, block, &flags, 0);
        }
    }
    std::vector<float> read[2];
    for (int c = 0; readInput && c < 2; ++c)
        read[c].assign(std::size_t(block), 0.0f);
    long allocations = 0;
    long blocks = 0;
    const double start = throughput::now(cpuTime);
    // Opened inside the timed run: reading the file is part of the figure.
    std::unique_ptr<throughput::StereoBlocks> file;
    if (readInput) {
        file = std::make_unique<throughput::StereoBlocks>(readInput, block);
        if (file->framesLeft() != std::size_t(frames))
            return {};
    }
    {
        varnel::test::CountAllocations audioThread;
        for (int done = 0; done < frames; done += block, ++blocks) {
            const int n = std::min(block, frames - done);
            float* ins[2] = {const_cast<float*>(in[0].data()) + done, const_cast<float*>(in[1].data()) + done};
            if (file) {
                if (!file->read(read[0].data(), read[1].data(), n))
                    return {};
                ins[0] = read[0].data();
                ins[1] = read[1].data();
            }
            float* outs[2] = {out[0].data() + done, out[1].data() + done};
            if (s.flags)
                ins[0] = ins[1] = outs[0] = outs[1] = silence.data();
            unsigned flags = s.flags;
            if (s.dsp)
                s.dsp->process(2, ins, 2, outs, n, &flags, 0);
            else
                s.module.module->process(ins, outs, n, &flags, 0);
            if (s.advance)
                info.advance(n);
        }
        allocations = audioThread.count();
    }
    const double seconds = throughput::now(cpuTime) - start;
    return {seconds, blocks ? double(allocations) / double(blocks) : 0.0};
}

} // namespace

int main(int argc, char** argv)
{
    throughput::Options o;
    if (!throughput::readOptions(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--block N] [--runs N] [--cpu] [--write-input FILE] [--read-input FILE] "
                     "[TYPE...]\n",
                     argv[0]);
        return 2;
    }
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty()) {
        std::fprintf(stderr, "the allocation counter misses: %s\n", uncounted.c_str());
        return 1;
    }
    k7RegisterEffectModules();
    Plugin plugin;
    if (!plugin.loaded) {
        std::fprintf(stderr, "Zadarudovo.plugin did not load\n");
        return 1;
    }

    std::vector<float> in[2], out[2];
    if (!throughput::makeSignals(o, in, out))
        return 1;

    if (o.types.empty()) {
        o.types = {"Limiter", "Limiter:silent", "Metronome"};
        for (const char* effect : {"Compressor", "Delay", "Distortion", "Equalizer", "Reverb"}) {
            o.types.emplace_back(effect);
            o.types.emplace_back(std::string(effect) + ":module");
        }
    }
    int failures = 0;
    std::printf("%-24s %10s %12s %12s\n", "type", "seconds", "x realtime", "allocs/block");
    for (const std::string& type : o.types) {
        Timing best = timeType(plugin, type, in, out, o.block, o.cpuTime, o.readInput);
        for (int run = 1; run < o.runs && best.seconds >= 0.0; ++run) {
            const Timing t = timeType(plugin, type, in, out, o.block, o.cpuTime, o.readInput);
            if (t.seconds < best.seconds)
                best.seconds = t.seconds;
            best.allocationsPerBlock = std::max(best.allocationsPerBlock, t.allocationsPerBlock);
        }
        if (best.seconds < 0.0) {
            std::printf("%-24s %10s %12s %12s\n", type.c_str(), "-", "not created", "-");
            ++failures;
            continue;
        }
        std::printf("%-24s %10.4f %12.0f %12g\n", type.c_str(), best.seconds, o.seconds / best.seconds,
                    best.allocationsPerBlock);
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
