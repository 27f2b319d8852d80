// Sample loading throughput (MB of file per second) next to sox decoding the
// same file to raw floats, in one run. Files are made by sox: 16-bit, 24-bit
// and float WAV and big-endian 24-bit AIFF, each as a 10-second stereo file
// at 48 kHz (under 5 MB: read whole, then decoded from memory) and as a
// 60-second one (decoded piece by piece through the file). Rates are per
// wall-clock second, so that sox's time in its own process counts.
//
// Loaded samples stay alive, as the content manager keeps what it loaded, so
// every load fills fresh memory as it does in the program: freeing each
// sample at once would let the next load reuse its pages, or, depending on
// the allocator's trimming, hand them back and fault them in again, which
// measures the allocator rather than the reader. The kept samples are
// released, untimed, whenever they pass kKeptBytes.
//
// sox runs as a process per decode (its start-up included, as a user pays
// it); for a whole-process comparison the program also decodes one file and
// exits:
//
//   SampleLoadBench                        the table
//   SampleLoadBench --decode FILE          one load, for timing from outside
#include "K7Samples/Sample.h"
#include "K7Samples/SampleFile.h"

#include "K7Base/K7File.h"

#include <benchmark/benchmark.h>

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kMaxMegabytes = 5; // the content manager's limit for reading whole
// Decoded samples kept alive at most: a few dozen of the 60 s ones.
constexpr int64_t kKeptBytes = int64_t(512) << 20;

struct Format
{
    const char* name;
    const char* extension;
    const char* bits;
    const char* encoding;
};
const Format kFormats[] = {
    {"wav16", "wav", "16", "signed-integer"},
    {"wav24", "wav", "24", "signed-integer"},
    {"wavfloat", "wav", "32", "floating-point"},
    {"aiff24", "aiff", "24", "signed-integer"},
};
const int kSeconds[] = {10, 60};

const QString& soxProgram()
{
    static const QString sox = QStandardPaths::findExecutable("sox");
    return sox;
}

bool runSox(const QStringList& args)
{
    QProcess p;
    p.start(soxProgram(), args);
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

struct Files
{
    QTemporaryDir dir;
    QString path(int format, int seconds) const
    {
        const Format& f = kFormats[format];
        return dir.filePath(QString("%1-%2s.%3").arg(f.name).arg(seconds).arg(f.extension));
    }
    Files()
    {
        for (int f = 0; f < int(std::size(kFormats)); ++f) {
            for (int seconds : kSeconds)
                runSox({"-n", "-r", "48000", "-c", "2", "-b", kFormats[f].bits, "-e", kFormats[f].encoding, path(f, seconds),
                        "synth", QString::number(seconds), "sine", "440", "pinknoise", "gain", "-3"});
        }
        // Fresh files are still being written back; reads timed meanwhile
        // would measure the disk.
        ::sync();
    }
};

const Files& files()
{
    static const Files f;
    return f;
}

/// The sample decoded from path, or null.
std::unique_ptr<Sample> load(const char* path)
{
    auto sample = std::make_unique<Sample>(path, nullptr, 0, nullptr);
    std::unique_ptr<K7File> file(k7OpenFile(path, false));
    if (!file || !k7DecodeSample(sample.get(), file.get(), kMaxMegabytes, 0, true, 0.0f))
        return nullptr;
    benchmark::DoNotOptimize(sample->data);
    return sample;
}

void setCounters(benchmark::State& state, const QString& path)
{
    const int64_t bytes = QFileInfo(path).size();
    state.counters["MB/s"] = benchmark::Counter(double(bytes) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Load(benchmark::State& state)
{
    const int format = int(state.range(0));
    const int seconds = kSeconds[state.range(1)];
    const QString path = files().path(format, seconds);
    state.SetLabel(QString("%1 %2 s").arg(kFormats[format].name).arg(seconds).toStdString());
    const std::string p = path.toStdString();
    std::vector<std::unique_ptr<Sample>> kept;
    int64_t keptBytes = 0;
    for (auto _ : state) {
        std::unique_ptr<Sample> sample = load(p.c_str());
        if (!sample) {
            state.SkipWithError("load failed");
            break;
        }
        keptBytes += sample->size;
        kept.push_back(std::move(sample));
        if (keptBytes > kKeptBytes) {
            state.PauseTiming();
            kept.clear();
            keptBytes = 0;
            state.ResumeTiming();
        }
    }
    kept.clear(); // after the timed loop
    setCounters(state, path);
}

void BM_SoxDecode(benchmark::State& state)
{
    const int format = int(state.range(0));
    const int seconds = kSeconds[state.range(1)];
    const QString path = files().path(format, seconds);
    state.SetLabel(QString("%1 %2 s").arg(kFormats[format].name).arg(seconds).toStdString());
    if (soxProgram().isEmpty()) {
        state.SkipWithError("sox not installed");
        return;
    }
    for (auto _ : state) {
        if (!runSox({path, "-t", "raw", "-e", "floating-point", "-b", "32", "/dev/null"}))
            state.SkipWithError("sox failed");
    }
    setCounters(state, path);
}

void formats(benchmark::internal::Benchmark* b)
{
    for (int f = 0; f < int(std::size(kFormats)); ++f) {
        for (int s = 0; s < int(std::size(kSeconds)); ++s)
            b->Args({f, s});
    }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Load)->Apply(formats);
BENCHMARK(BM_SoxDecode)->Apply(formats);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--decode") == 0)
        return load(argv[2]) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    files(); // made before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
