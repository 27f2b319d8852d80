// The synth's effects' throughput, by effect_bench.sh's method: the seeded
// stereo noise at 48 kHz that EffectBench renders (ThroughputBench.h),
// through every effect createFX makes, interleaved and in place in
// 512-frame blocks, each at its defaults unless they leave it idle; one line
// per effect as EffectBench prints them: its name ("Plexa" and its menu name
// without spaces or signs), seconds taken, times real time, how far the
// output moved from the input (dB), and the setting.
//
//     PlexaEffectBench [--seconds S] [--block N] [--runs N] [--cpu] [--write-input FILE] [--after-tail] [TYPE...]
//
// --read-input FILE takes the input from FILE (as --write-input wrote it),
// read whole once before any timing: each figure is the effect's alone.
// (Read block by block inside the render, into the input's 23 MB, the
// reading cost a cheap effect many times what the effect did.)
//
// --after-tail measures instead what a silent block costs once an effect's
// tail is over (ns per block; the caller's silent flag makes it return at
// once) and whether such a block passes untouched.

#include "ThroughputBench.h"

#include "PlexaFX.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using throughput::kRate;

struct Type
{
    int code;
    std::string name;
};

/// Every effect createFX makes, named for the command line and the table.
std::vector<Type> madeTypes()
{
    std::vector<Type> types;
    for (int code = 0; code < 256; ++code) {
        std::unique_ptr<FX> fx(createFX(code));
        if (!fx)
            continue;
        char menu[64] = "";
        createFX(code, menu, sizeof menu);
        std::string name = "Plexa";
        for (const char* c = menu; *c; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += *c;
        }
        types.push_back({code, name});
    }
    return types;
}

// Values under which an effect works where its defaults leave it idle: the
// reverse reverb's swell and delayed dry are off by default, the pitch
// shift plays unshifted; the parametric EQ runs one band by default, here
// both (+4 dB each); the vintage filter runs in stereo (one ladder per
// channel, as sox filters each channel) rather than twice over the left
// channel; the scanner vibrato is OFF by default (its input passes), here
// V3, its deepest vibrato; the shelf EQ is flat by default, here both
// shelves raised by about a decibel (as sox's bass and treble +1 beside it).
struct Setting
{
    int code;
    std::vector<std::pair<int, float>> values;
};
const Setting kSettings[] = {
    {4, {{4, 1.0f}, {5, 0.5f}}},
    {54, {{0, 0.0f}}},
    {60, {{2, 0.25f}, {3, 0.75f}}},
    {70, {{11, 1.0f}}},
    {80, {{2, 0.61f}, {3, 0.645f}}},
    {81, {{2, 0.6f}, {5, 0.6f}}},
};

/// An effect prepared as an Effect element prepares it at the bench's rate
/// (120 BPM), at its setting; `shown` gets the setting as the effect shows it.
std::unique_ptr<FX> prepared(int code, std::string* shown = nullptr)
{
    std::unique_ptr<FX> fx(createFX(code));
    fx->setTempo(120.0f, 2.0f / kRate);
    fx->setSampleRate(kRate);
    std::string text;
    for (const Setting& s : kSettings) {
        if (s.code != code)
            continue;
        for (const auto& [index, value] : s.values) {
            fx->setParam(index, value);
            char name[64], valueText[64];
            fx->paramName(index, name, sizeof name);
            fx->paramText(index, valueText, sizeof valueText);
            text += std::string(text.empty() ? "" : ", ") + name + " " + valueText;
        }
    }
    if (shown)
        *shown = text.empty() ? "defaults" : text;
    return fx;
}

/// Seconds to render `input` (interleaved) through a fresh effect, the
/// effect alone (the input is copied into `work` before the clock starts);
/// the output in `work`.
double timeOnce(int code, const std::vector<float>& input, std::vector<float>& work, int block, bool cpuTime)
{
    auto fx = prepared(code);
    work = input;
    const int frames = int(input.size() / 2);
    const double start = throughput::now(cpuTime);
    for (int done = 0; done < frames; done += block) {
        const int n = std::min(block, frames - done);
        uint8_t silent = 0;
        fx->process(work.data() + 2 * done, n, 0.0, &silent);
    }
    return throughput::now(cpuTime) - start;
}

/// `input` (interleaved, its length kept) as the file at `path` holds it,
/// read whole; false when the file holds another number of frames or is no
/// such file.
bool readWhole(const char* path, std::vector<float>& input)
{
    const std::size_t frames = input.size() / 2;
    throughput::StereoBlocks file(path, int(frames));
    return frames > 0 && file.framesLeft() == frames && file.readInterleaved(input.data(), int(frames));
}

double changeDb(const std::vector<float>& in, const std::vector<float>& out)
{
    double power = 0.0, difference = 0.0;
    for (size_t i = 0; i < in.size(); ++i) {
        const double d = double(out[i]) - double(in[i]);
        power += double(in[i]) * double(in[i]);
        difference += d * d;
    }
    return difference > 0.0 ? 10.0 * std::log10(difference / power) : -999.0;
}

/// Nanoseconds a silent block costs once the tail is over, and whether it
/// passes untouched: a second of noise, then silence until the tail must
/// be over (or a minute), then a marked block and timed silent ones.
void afterTail(const Type& type, int block, bool cpuTime)
{
    auto fx = prepared(type.code);
    std::vector<float> f(size_t(2 * block));
    std::vector<float> second[2];
    throughput::makeNoise(1.0, second);
    for (size_t done = 0; done + size_t(block) <= second[0].size(); done += size_t(block)) {
        for (int i = 0; i < block; ++i) {
            f[size_t(2 * i)] = second[0][done + size_t(i)];
            f[size_t(2 * i + 1)] = second[1][done + size_t(i)];
        }
        uint8_t silent = 0;
        fx->process(f.data(), block, 0.0, &silent);
    }
    const int limit = int(60.0f * kRate);
    int quietFrames = 0;
    for (int done = 0; done < limit; done += block) {
        std::fill(f.begin(), f.end(), 0.0f);
        uint8_t silent = 1;
        fx->process(f.data(), block, 0.0, &silent);
        const bool heard = std::any_of(f.begin(), f.end(), [](float x) { return std::fabs(x) > 1e-5f; });
        quietFrames = heard || !silent ? 0 : quietFrames + block;
        if (quietFrames > fx->tailLength() + block)
            break;
    }
    std::fill(f.begin(), f.end(), 7.0f);
    uint8_t silent = 1;
    fx->process(f.data(), block, 0.0, &silent);
    const bool untouched = silent && std::all_of(f.begin(), f.end(), [](float x) { return x == 7.0f; });
    const int blocks = 1000000;
    const double start = throughput::now(cpuTime);
    for (int b = 0; b < blocks; ++b) {
        uint8_t flag = 1;
        fx->process(f.data(), block, 0.0, &flag);
    }
    const double ns = 1e9 * (throughput::now(cpuTime) - start) / blocks;
    std::printf("%-24s %10.1f %10s\n", type.name.c_str(), ns, untouched ? "yes" : "no");
}

} // namespace

int main(int argc, char** argv)
{
    // --after-tail is this bench's own; the others are the shared ones.
    bool afterTailOnly = false;
    std::vector<char*> shared;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && !std::strcmp(argv[i], "--after-tail"))
            afterTailOnly = true;
        else
            shared.push_back(argv[i]);
    }
    throughput::Options o;
    if (!throughput::readOptions(int(shared.size()), shared.data(), o)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds S] [--block N] [--runs N] [--cpu] [--write-input FILE] [--read-input FILE] "
                     "[--after-tail] [TYPE...]\n",
                     argv[0]);
        return 2;
    }
    std::vector<Type> types;
    for (const Type& t : madeTypes()) {
        if (o.types.empty() || std::find(o.types.begin(), o.types.end(), t.name) != o.types.end())
            types.push_back(t);
    }
    if (afterTailOnly) {
        std::printf("%-24s %10s %10s\n", "type", "ns/block", "untouched");
        for (const Type& t : types)
            afterTail(t, o.block, o.cpuTime);
        return 0;
    }

    std::vector<float> in[2], out[2];
    if (!throughput::makeSignals(o, in, out))
        return 1;
    std::vector<float> input(in[0].size() * 2);
    for (size_t i = 0; i < in[0].size(); ++i) {
        input[2 * i] = in[0][i];
        input[2 * i + 1] = in[1][i];
    }
    if (o.readInput && !readWhole(o.readInput, input)) {
        std::fprintf(stderr, "%s cannot be read, or holds other than %.0f s\n", o.readInput, o.seconds);
        return 1;
    }
    std::vector<float> work;
    std::printf("%-24s %10s %12s %10s  %s\n", "type", "seconds", "x realtime", "change dB", "setting");
    for (const Type& t : types) {
        double best = timeOnce(t.code, input, work, o.block, o.cpuTime);
        for (int run = 1; run < o.runs; ++run)
            best = std::min(best, timeOnce(t.code, input, work, o.block, o.cpuTime));
        std::string setting;
        prepared(t.code, &setting);
        std::printf("%-24s %10.4f %12.0f %10.1f  %s\n", t.name.c_str(), best, o.seconds / best, changeDb(input, work),
                    setting.c_str());
        std::fflush(stdout);
    }
    return 0;
}
