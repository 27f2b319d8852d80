// The converter item (QelFileConverter) making a 10-minute stereo 16-bit
// file at 44.1 kHz 24-bit, in-process through convert() as a page calls it,
// next to sox doing the same conversion ("sox in.wav -b 24 out.wav", timed
// through QProcess, its few milliseconds of process start included). Our
// 24-bit quality dithers; sox leaves the dither out when the depth grows,
// so it does less work. Resident memory is sampled at every progress report
// the item makes (about 30 a second).
// Targets: at most 1.5 times sox's time; memory growth under 10 MB.
//
//   ConverterBench                 both, three runs each, then the ratio
//   ConverterBench --benchmark_filter=Converter
#include "gui/QelDeclarativeFileConverter.h"

#include "qelFileFormats/wavFileWriter.h"

#include "platform/memoryprobe/MemoryProbe.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Two benchmarks time the same conversion on one shared input file, which is written on the first
// call of input() and so before either timed loop. Each writes its own output beside the input and
// reports its times by hand, so that only the stretch under its own clock counts. Each then leaves
// its median in a global, and main() prints the ratio once both medians are there.
constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr int kSeconds = 600;
constexpr int kFrames = kSeconds * kRate;

/// The input, written once: a sine and a little noise, 16-bit.
struct Input
{
    QTemporaryDir dir;
    // Built from dir, so it must stay declared after it: members are initialised in order of
    // declaration. The directory and all outputs in it go when the static input is destroyed at
    // exit.
    QString path = dir.filePath(QStringLiteral("ten-minutes.wav"));
    // Stays false on every early return from the constructor; both benchmarks check it before they
    // use the path.
    bool ok = false;

    Input()
    {
        qel::refptr<wavFileWriter> writer(new wavFileWriter);
        const int block = 4096;
        if (!writer->open(path.toUtf8().constData(), block, kRate, kChannels, 0))
            return;
        std::vector<float> samples(size_t(block) * kChannels);
        uint32_t noise = 1;
        // The last block is short: 26,460,000 frames make 6,459 full blocks and one of 3,936
        // frames.
        for (int frame = 0; frame < kFrames; frame += block) {
            const int n = std::min(block, kFrames - frame);
            for (int i = 0; i < n * kChannels; ++i) {
                // Steps once per sample, so the two channels get different noise; the fixed start
                // value and the unsigned wraparound give the same file every time.
                noise = noise * 1664525u + 1013904223u;
                // Both channels share the sine's phase, as i / kChannels is the frame within the
                // block (i = 6 and 7 both give 3). The noise adds at most 0.025 either way, so the
                // peak stays near 0.525, short of full scale.
                samples[size_t(i)] = 0.5f * float(std::sin(0.0627 * double(frame + i / kChannels)))
                                     + 0.05f * (float(noise >> 8) / 16777216.0f - 0.5f);
            }
            if (!writer->write(samples.data(), n * kChannels))
                return;
        }
        ok = writer->close();
    }
};

const Input& input()
{
    static const Input in;
    return in;
}

// Zero means that no median was reached, because the benchmark was filtered out, skipped or
// failed.
double g_converterMs = 0.0;
double g_soxMs = 0.0;

void BM_ConverterTenMinutesTo24Bit(benchmark::State& state)
{
    if (!input().ok) {
        state.SkipWithError("cannot write the input");
        return;
    }
    state.SetLabel("stereo 44.1 kHz 16-bit -> quality 1 (24-bit, dithered)");
    const QString output = input().dir.filePath(QStringLiteral("ours-24.wav"));
    ProcStatusMemoryProbe memory;
    double growthMiB = 0.0;
    double reportsPerSecond = 0.0;
    std::vector<double> times;
    for (auto _ : state) {
        QelDeclarativeFileConverter converter;
        converter.setOutputFileType(QStringLiteral("wav"));
        converter.setQualityLevel(1);
        converter.setInputFile(input().path);
        converter.setOutputFile(output);
        const std::uint64_t start = memory.residentBytes().value_or(0);
        std::uint64_t peak = start;
        int reports = 0;
        // The slot runs inside convert(), so its memory reading is part of the timed stretch. A
        // reading that is not available counts as 0 and cannot raise the peak.
        QObject::connect(&converter, &QelDeclarativeFileConverter::progressChanged, [&] {
            ++reports;
            peak = std::max(peak, memory.residentBytes().value_or(0));
        });
        QElapsedTimer clock;
        clock.start();
        if (!converter.convert()) {
            state.SkipWithError("the conversion failed");
            return;
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000.0);
        // Catches growth after the last progress report. As peak began at start, the unsigned
        // difference below cannot wrap.
        peak = std::max(peak, memory.residentBytes().value_or(0));
        growthMiB = std::max(growthMiB, double(peak - start) / 1048576.0);
        // Overwritten by each run, so the counter shows the last run, while the memory growth is
        // the worst of all runs.
        reportsPerSecond = reports / seconds;
    }
    std::sort(times.begin(), times.end());
    // With three runs this is index 1, the middle time, so one disturbed run does not shift the
    // result.
    g_converterMs = times[times.size() / 2];
    // A rate counter is divided by the summed manual time: three runs are 1,800 s of audio, so 9 s
    // in total would show 200.
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
    state.counters["memoryGrowthMiB"] = growthMiB;
    state.counters["progressPerSecond"] = reportsPerSecond;
}

void BM_SoxTenMinutesTo24Bit(benchmark::State& state)
{
    const QString sox = QStandardPaths::findExecutable(QStringLiteral("sox"));
    if (sox.isEmpty() || !input().ok) {
        state.SkipWithError(sox.isEmpty() ? "sox not installed" : "cannot write the input");
        return;
    }
    state.SetLabel("sox in.wav -b 24 out.wav");
    const QString output = input().dir.filePath(QStringLiteral("sox-24.wav"));
    std::vector<double> times;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        QProcess process;
        // The arguments go as a list without a shell, so the paths need no quoting.
        process.start(sox, {input().path, QStringLiteral("-b"), QStringLiteral("24"), output});
        // Also false when sox does not start or is still running after two minutes.
        if (!process.waitForFinished(120000) || process.exitCode() != 0) {
            state.SkipWithError("sox failed");
            return;
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        state.SetIterationTime(seconds);
        times.push_back(seconds * 1000.0);
    }
    std::sort(times.begin(), times.end());
    g_soxMs = times[times.size() / 2];
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ConverterTenMinutesTo24Bit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoxTenMinutesTo24Bit)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the application object, which picks its platform plugin as it is
    // constructed; with this one no display is needed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The target is only printed: missing it does not change the exit code.
    if (g_converterMs > 0.0 && g_soxMs > 0.0)
        std::printf("converter %.0f ms, sox %.0f ms (medians): %.2f times sox's time (target <= 1.5)\n", g_converterMs,
                    g_soxMs, g_converterMs / g_soxMs);
    return 0;
}
