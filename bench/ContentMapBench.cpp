// Loading an SFZ map as large as the content manager admits (10 MB of text:
// 476,000 one-line regions, every one naming the same sample) through the
// content manager, as a patch loads it: parsing, one shared sample load per
// region and the zone list in key order.
#include "K7ContentManager/ContentManager.h"
#include "K7ContentManager/SampleMaps.h"

#include "K7Base/K7WavWriter.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr char kRegion[] = "<region>sample=a.wav\n";

struct MapFile
{
    QTemporaryDir dir;
    std::string path;
    int regions = 0;

    MapFile()
    {
        const std::string wav = dir.filePath("a.wav").toStdString();
        std::vector<int16_t> samples(64, 0);
        K7WavWriter writer;
        writer.open(wav.c_str(), 48000, 16, 1);
        writer.writeInt16(samples.data(), int(samples.size()));
        writer.finish();
        regions = int(content::kMaxDataFileBytes / (sizeof kRegion - 1));
        std::string text;
        text.reserve(size_t(regions) * (sizeof kRegion - 1));
        for (int i = 0; i < regions; ++i)
            text += kRegion;
        path = dir.filePath("big.sfz").toStdString();
        QFile file(QString::fromStdString(path));
        file.open(QIODevice::WriteOnly);
        file.write(text.data(), qint64(text.size()));
    }
};

void BM_LargestSfzMap(benchmark::State& state)
{
    static const MapFile file;
    for (auto _ : state) {
        content manager;
        K7ContentItem* item = manager.load(file.path.c_str(), K7Sharing::Private, K7LoadMode::Normal);
        auto* map = dynamic_cast<ZonedSampleMap*>(item);
        if (!map || map->zoneCount() != file.regions) {
            state.SkipWithError("the map did not load whole");
            break;
        }
        state.PauseTiming();
        delete map;
        state.ResumeTiming();
    }
    state.counters["regions"] = file.regions;
}
BENCHMARK(BM_LargestSfzMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
