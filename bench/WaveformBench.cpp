// The waveform view drawing a long file, in-process on the offscreen
// platform, painting into an image as its scene would. Run it on one core
// (taskset -c 0 bin/WaveformBench). The file is a 10-minute stereo
// 44.1 kHz 16-bit WAV written once into the temporary folder.
// - FitTenMinutes: the whole file fitted to 1,920 pixels, drawn paint by
//   paint with the view's 5 ms budget: "paintMs" (the paints' sum, target
//   under 300 ms), "longestPaintMs" (target under 8 ms) and "paints"; the
//   "Cpu" counters are the same on the thread's clock (a busy machine
//   stretches the wall clock, not the work); "firstPaintMs" shows the first
//   paint alone, which also makes the picture's image (a new image's page
//   faults cost several ms on a virtual machine), "longestLaterPaintMs" the
//   longest of the others;
// - FortyFramesPerPixel: 1,920 pixels at 40 frames a pixel (the default
//   zoom): "paintMs" target under 20 ms;
// - Compose: a finished picture only composed (a play-range change).
//
//   WaveformBench [benchmark options]
#include "AudioPlayback/CAudioSource.h"
#include "gui/Components/WaveFormBuilder.h"
#include "gui/Components/WaveFormView.h"

#include "qelFileFormats/qelFileFormats.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kFrames = 10 * 60 * kRate;
constexpr int kWidth = 1920;
constexpr int kHeight = 120;

/// The 10-minute file, written on first use.
QString longFile()
{
    static const QString path = [] {
        const QString file = QDir::temp().filePath(QStringLiteral("VarnelWaveformBench-10min.wav"));
        if (QFileInfo(file).size() > qint64(kFrames) * 4)
            return file;
        qelFileFormats formats;
        qel::refptr<qelAudioFormatWriter> writer = formats.createAudioWriterFor("AUDIO::wav");
        constexpr int kSixteenBit = 0;
        constexpr int kBlock = 8192;
        if (!writer || !writer->open(file.toUtf8().constData(), kBlock, kRate, 2, kSixteenBit))
            return QString();
        std::vector<float> block(size_t(kBlock) * 2);
        for (int first = 0; first < kFrames; first += kBlock) {
            const int count = std::min(kBlock, kFrames - first);
            for (int f = 0; f < count; ++f) {
                const double t = double(first + f) / kRate;
                const float v = float(0.7 * std::sin(2 * M_PI * 220 * t) * std::sin(2 * M_PI * 0.05 * t));
                block[size_t(2 * f)] = v;
                block[size_t(2 * f + 1)] = -v;
            }
            writer->write(block.data(), count * 2);
        }
        writer->close();
        return file;
    }();
    return path;
}

struct Drawing
{
    double paintMs = 0;
    double longestMs = 0;
    /// The same on the thread's own clock: what the paints cost without the
    /// time other programs of a busy machine took from them.
    double paintCpuMs = 0;
    double longestCpuMs = 0;
    /// The first paint also makes the picture's image (its page faults).
    double firstMs = 0;
    double longestLaterMs = 0;
    int paints = 0;
};

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

/// Paints a fresh view of the file at `framesPerPixel` until it is complete.
Drawing drawWhole(double framesPerPixel)
{
    qelFileFormats formats;
    qel::refptr<qelAudioFormatReader> reader = formats.createAudioReaderFor(longFile().toUtf8().constData());
    qel::refptr<CAudioSource> source(new CAudioSource(reader.get()));
    WaveFormBuilder builder;
    builder.setSource(source.get());
    WaveFormView view;
    view.setSize(QSizeF(kWidth, kHeight));
    view.setFramesPerPixel(framesPerPixel);
    view.setWaveFormBuilder(&builder);
    QImage target(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    Drawing drawing;
    do {
        target.fill(Qt::transparent);
        QPainter painter(&target);
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = threadCpuMs();
        view.paint(&painter);
        const double cpuMs = threadCpuMs() - cpuStart;
        const double ms = timer.nsecsElapsed() / 1e6;
        drawing.paintMs += ms;
        drawing.longestMs = std::max(drawing.longestMs, ms);
        drawing.paintCpuMs += cpuMs;
        drawing.longestCpuMs = std::max(drawing.longestCpuMs, cpuMs);
        if (drawing.paints == 0)
            drawing.firstMs = ms;
        else
            drawing.longestLaterMs = std::max(drawing.longestLaterMs, ms);
        ++drawing.paints;
    } while (!view.cacheComplete() && drawing.paints < 100000);
    return drawing;
}

void report(benchmark::State& state, const Drawing& drawing)
{
    state.SetIterationTime(drawing.paintMs / 1000.0);
    state.counters["paintMs"] = drawing.paintMs;
    state.counters["longestPaintMs"] = drawing.longestMs;
    state.counters["paintCpuMs"] = drawing.paintCpuMs;
    state.counters["longestPaintCpuMs"] = drawing.longestCpuMs;
    state.counters["firstPaintMs"] = drawing.firstMs;
    state.counters["longestLaterPaintMs"] = drawing.longestLaterMs;
    state.counters["paints"] = drawing.paints;
}

void BM_FitTenMinutes(benchmark::State& state)
{
    if (longFile().isEmpty()) {
        state.SkipWithError("the long file could not be written");
        return;
    }
    for (auto _ : state)
        report(state, drawWhole(double(kFrames) / kWidth));
}
BENCHMARK(BM_FitTenMinutes)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FortyFramesPerPixel(benchmark::State& state)
{
    if (longFile().isEmpty()) {
        state.SkipWithError("the long file could not be written");
        return;
    }
    for (auto _ : state)
        report(state, drawWhole(40.0));
}
BENCHMARK(BM_FortyFramesPerPixel)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_Compose(benchmark::State& state)
{
    qelFileFormats formats;
    qel::refptr<qelAudioFormatReader> reader = formats.createAudioReaderFor(longFile().toUtf8().constData());
    qel::refptr<CAudioSource> source(new CAudioSource(reader.get()));
    WaveFormBuilder builder;
    builder.setSource(source.get());
    WaveFormView view;
    view.setSize(QSizeF(kWidth, kHeight));
    view.setWaveFormBuilder(&builder);
    QImage target(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    do {
        QPainter painter(&target);
        view.paint(&painter);
    } while (!view.cacheComplete());
    double beat = 2.0;
    for (auto _ : state) {
        view.setPlayStartBeat(beat += 1.0);
        QPainter painter(&target);
        view.paint(&painter);
    }
}
BENCHMARK(BM_Compose)->Unit(benchmark::kMicrosecond);

} // namespace
