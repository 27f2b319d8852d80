// A bounce of a three-minute song: 8 channels, each a note synth playing a
// note on every beat through two insert effects, at 120 BPM and 44.1 kHz in
// 1024-frame blocks, written as a 16-bit WAV file on the bounce thread.
// Reports how many times faster than real time the whole bounce runs, from
// start to the closed file ("xRealTime"; target at least 100).
#include "VEXAPlaybackTest/BounceRig.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int kChannels = 8;
constexpr int kEffects = 2;
/// Three minutes at 120 BPM.
constexpr double kSongBeats = 360.0;

void BM_BounceThreeMinuteSong(benchmark::State& state)
{
    QTemporaryDir dir;
    double seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        bouncetest::SongEngine engine;
        engine.cardInIdle = false;
        engine.selectSong(kSongBeats);
        for (int c = 0; c < kChannels; ++c) {
            std::vector<ClipEvent> notes;
            for (int beat = 0; beat < int(kSongBeats); ++beat)
                notes.push_back(bouncetest::bounceNote(beat, beat + 0.5, uint8_t(48 + 3 * c + beat % 5)));
            engine.addInstrument(QString("Ch%1").arg(c), QString("Synth %1").arg(c), notes, kEffects);
        }
        qel::refptr<BounceDevice> device = engine.makeDevice();
        engine.gate = &device->engineGate();
        device->setFileFormat("wav");
        device->setOutputFile(dir.filePath("song.wav"));
        qobject_cast<TwoStateTranslator*>(engine.arrangerStandIn->preview->translator())->setState(true);
        engine.conductor->requestPrepare();
        state.ResumeTiming();

        const auto start = std::chrono::steady_clock::now();
        if (!device->start()) {
            state.SkipWithError("the bounce did not start");
            return;
        }
        while (device->isRunning())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        device->stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double audioSeconds = kSongBeats * 0.5;
    state.counters["xRealTime"] = double(state.iterations()) * audioSeconds / seconds;
    state.counters["fileFrames"] = double(bouncetest::soxFrames(dir.filePath("song.wav")));
}
BENCHMARK(BM_BounceThreeMinuteSong)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
BENCHMARK_MAIN();
