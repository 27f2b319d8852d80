// The sample players' costs: the analyses made when a sample loads (beat
// analysis with onsets and tempo over mono 44.1 kHz, the drawing overview of
// stereo), and per output frame the pads' 13 insert effect types and the
// loop reader, with their allocations.
//
//     SampleAnalysisBench [--seconds S] [--runs N]
//
// --seconds sets the analysed length (default 60), --runs keeps the fastest
// of N runs (default 3). The analysed signal is a drum loop at 120 bpm
// (kick, snare and hat bursts in eighths), so the beat analysis takes its
// onset-detector route. Targets: the beat analysis 100x real time or more,
// the overview 1000x or more, no allocation in a pad effect or the loop
// reader.

#include "K7Samples/BeatAnalysis.h"
#include "K7Samples/WaveformOverview.h"
#include "common/PerVoiceFx.h"
#include "common/SampleLoopReader.h"

#include "TestSupport/AllocationCounter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

// One rate for the signal, the analyses and the block counts, so that seconds * kRate frames last
// exactly the time the real-time ratios divide by.
constexpr float kRate = 44100.0f;

struct Options
{
    double seconds = 60.0;
    int runs = 3;
};

// Fills o from the command line and returns false for an unknown word or a flag without its value.
// Defaults stay for flags not given.
bool readOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(argv[i], "--seconds") && hasValue)
            o.seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && hasValue)
            o.runs = std::atoi(argv[++i]);
        else
            return false;
    }
    // atof and atoi give 0 for text that is no number, so "--runs abc" is refused here too. bestOf
    // and the divisions by the time it returns count on at least one run.
    return o.seconds > 0.0 && o.runs > 0;
}

// Runs work one after the other and returns the shortest time in seconds. Whatever work assigns to
// captured variables is left from the last run, which need not be the fastest.
double bestOf(int runs, const std::function<void()>& work)
{
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

// Builds the mono test signal. The noise starts from a fixed seed, so each call with the same
// length gives the same samples and results can be compared between runs of the program.
std::vector<float> drumLoop(int frames)
{
    std::vector<float> x(static_cast<std::size_t>(frames), 0.0f);
    uint32_t seed = 5;
    // 11025 frames, a quarter of a second: half a beat at 120 bpm.
    const int eighth = int(kRate / 4);
    for (int at = 0, i = 0; at < frames; at += eighth, ++i) {
        // Odd eighths are hats; of the even ones, 0, 4, 8 are kicks and 2, 6, 10 snares. Four
        // eighths thus sound as kick, hat, snare, hat.
        const int kind = i % 2 ? 2 : (i % 4 == 0 ? 0 : 1);
        // A burst of 6000 frames ends before the next begins 11025 frames later, so bursts never
        // overlap. The second condition cuts the last one at the end of the buffer.
        for (int n = 0; n < 6000 && at + n < frames; ++n) {
            // Unsigned arithmetic wraps at 32 bits, which the generator relies on. Read as signed
            // and divided by 2^31, the seed becomes noise from -1 to 1.
            seed = seed * 1664525u + 1013904223u;
            const float noise = float(int32_t(seed)) / 2147483648.0f;
            const double t = n / double(kRate);
            float v = 0.0f;
            if (kind == 0)
                v = float(0.9 * std::sin(2.0 * M_PI * 60.0 * t) * std::exp(-t * 12.0));
            else if (kind == 1)
                v = float(0.5 * noise * std::exp(-t * 25.0));
            else
                v = float(0.2 * noise * std::exp(-t * 90.0));
            x[std::size_t(at + n)] += v;
        }
    }
    return x;
}

// Copies the mono signal to both channels, interleaved: frame i lies at 2i and 2i + 1. The format
// fields are set by hand because no file is decoded; 60 s make 2,646,000 frames and 21,168,000
// bytes.
std::unique_ptr<Sample> stereoSample(const std::vector<float>& mono)
{
    const int frames = int(mono.size());
    const int32_t bytes = int32_t(frames) * 2 * int32_t(sizeof(float));
    auto* data = new char[std::size_t(bytes)];
    auto* f = reinterpret_cast<float*>(data);
    for (int i = 0; i < frames; ++i)
        f[2 * i] = f[2 * i + 1] = mono[std::size_t(i)];
    auto s = std::make_unique<Sample>("bench.wav", data, bytes, nullptr);
    s->bits = 32;
    s->channels = 2;
    s->frames = frames;
    s->sampleRate = kRate;
    return s;
}

void analyses(const Options& o)
{
    const int frames = int(o.seconds * kRate);
    const std::vector<float> mono = drumLoop(frames);
    std::printf("Analyses of %.0f s at %d Hz, best of %d\n", o.seconds, int(kRate), o.runs);
    int slices = 0;
    float tempo = 0.0f;
    const double beat = bestOf(o.runs, [&] {
        // A new object in each run, so no run can profit from results an earlier one worked out.
        // Construction, both queries and destruction are all timed.
        BeatAnalysis b(mono.data(), frames, kRate, nullptr);
        b.slices(&slices);
        tempo = b.tempo();
    });
    std::printf("%-34s %8.4f s %10.0f x real time  (target 100; %d slices, %.2f bpm)\n", "BeatAnalysis, mono",
                beat, o.seconds / beat, slices, double(tempo));
    // Made outside the timed work, so the overview's figure leaves out the copying.
    auto s = stereoSample(mono);
    const double overview = bestOf(o.runs, [&] { WaveformOverview w(*s, nullptr); });
    std::printf("%-34s %8.4f s %10.0f x real time  (target 1000)\n", "WaveformOverview, stereo", overview,
                o.seconds / overview);
}

void padEffects(const Options& o)
{
    constexpr int kBlock = 256;
    // At most 10 s of audio, whatever --seconds says: 441000 / 256 gives 1722 whole blocks, and
    // the remainder is dropped.
    const int blocks = int(std::min(o.seconds, 10.0) * kRate) / kBlock;
    std::printf("\nPad insert effects, blocks of %d stereo frames, %d blocks, best of %d\n", kBlock, blocks, o.runs);
    std::printf("%-10s %12s %14s\n", "type", "ns/frame", "allocs/block");
    std::vector<float> buffer(2 * kBlock);
    for (int t = 0; t < PerVoiceFxParams::TypeCount; ++t) {
        const auto type = PerVoiceFxType(t);
        std::atomic<float> values[PerVoiceFxParams::ValueCount];
        // Each type is measured at its own default settings, looked up by type and parameter
        // index.
        for (int i = 0; i < PerVoiceFxParams::ValueCount; ++i)
            values[i] = PerVoiceFxParams::parameterInfo(type, i).defaultValue;
        PerVoiceFxParams params;
        params.prepare(1.0f / kRate, kBlock, values);
        params.setType(type);
        for (int i = 0; i < PerVoiceFxParams::ValueCount; ++i)
            params.setParameter(i, values[i]);
        // Declared after params, which it is given a pointer to, and so destroyed before it. It is
        // reset once per type: later runs go on from where the earlier ones left the effect.
        PerVoiceFxState state;
        state.reset(&params);
        long allocations = 0;
        const double seconds = bestOf(o.runs, [&] {
            // Counts within one run only; the buffer was allocated before. The count is assigned
            // rather than added up, so the table shows the last run's.
            varnel::test::CountAllocations counting;
            for (int b = 0; b < blocks; ++b) {
                // The effect works in place, so the input is written anew for every block;
                // otherwise each block would process the previous output. It is a ramp of 50
                // frames from -0.3 to 0.288, and writing it is part of the time shown.
                for (int i = 0; i < kBlock; ++i)
                    buffer[std::size_t(2 * i)] = buffer[std::size_t(2 * i + 1)] = 0.3f * float(((b + i) % 50) - 25) / 25.0f;
                state.process(buffer.data(), kBlock);
            }
            allocations = counting.count();
        });
        // Indexed by the type's number: a new effect type needs its name here, at the same
        // position as in the enum.
        const char* names[] = {"None", "EQ",     "Para EQ", "Filter", "Limiter", "Comp",    "Gate",
                               "Autopan", "Phaser", "Clip",   "Tube",  "Crush", "Ring Mod"};
        std::printf("%-10s %12.2f %14.2f\n", names[t], seconds * 1e9 / (double(blocks) * kBlock),
                    double(allocations) / blocks);
    }
}

void loopReader(const Options& o)
{
    // One second of source, 44100 stereo frames. At rate 1.37 a block takes about 351 of them, so
    // 1722 blocks pass over nearly 14 times that length and depend on the loop.
    const int frames = int(kRate);
    std::vector<float> data(static_cast<std::size_t>(2 * frames));
    for (int i = 0; i < 2 * frames; ++i)
        data[std::size_t(i)] = float(std::sin(i * 0.01));
    constexpr int kBlock = 256;
    const int blocks = int(std::min(o.seconds, 10.0) * kRate) / kBlock;
    std::vector<float> left(kBlock), right(kBlock);
    std::printf("\nLoop reader, stereo float data at rate 1.37, looped, blocks of %d\n", kBlock);
    const struct
    {
        const char* name;
        float mix;
        float fade;
    } modes[] = {{"plain", 0.0f, 0.0f}, {"single-head fade", 0.0f, 1e-6f}, {"two pairs", 0.5f, 1e-6f}};
    // A new reader for each mode, so that no position or fade carries over from the mode before.
    for (const auto& m : modes) {
        SampleLoopReader r;
        r.attachFloat(data.data(), 2, frames);
        r.setFadeShape(1.0f, SampleLoopReader::FadeEdges::Smooth);
        r.start(10.0, 20000.0, m.mix, m.fade);
        r.loopLength = frames / 2;
        long allocations = 0;
        const double seconds = bestOf(o.runs, [&] {
            varnel::test::CountAllocations counting;
            for (int b = 0; b < blocks; ++b) {
                // A short read means the voice ended; starting it again keeps the following blocks
                // busy instead of timing a silent reader.
                if (r.read(left.data(), right.data(), kBlock, 1.37f) < kBlock)
                    r.start(10.0, 20000.0, m.mix, m.fade);
            }
            allocations = counting.count();
        });
        std::printf("%-18s %8.2f ns/frame %8.2f allocs/block\n", m.name, seconds * 1e9 / (double(blocks) * kBlock),
                    double(allocations) / blocks);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!readOptions(argc, argv, o)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--runs N]\n", argv[0]);
        return 2;
    }
    // Told on stderr, apart from the tables, since an allocation of a kind the counter misses
    // would not show in the allocs/block columns.
    const std::string unseen = varnel::test::uncountedAllocationKinds();
    if (!unseen.empty())
        std::fprintf(stderr, "warning: the allocation counter misses: %s\n", unseen.c_str());
    analyses(o);
    padEffects(o);
    loopReader(o);
    // The targets are only printed beside the figures; missing one does not change the exit code.
    return 0;
}
