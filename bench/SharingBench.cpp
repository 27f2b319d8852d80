// A 100 MB track upload to the sharing client's HTTPS server on loopback
// (throwaway certificates, bodies counted and dropped), in-process: the body
// streams from disk, so the process's resident memory may grow by less than
// 10 MB ("memoryGrowthMiB", sampled at every progress report), and progress
// is reported at most 30 times a second ("progressPerSecond"). "MBps" is the
// upload's rate through TLS on both ends in one thread.
#include "SharingRig.h"

#include "qelSoundCloud.h"

#include "platform/memoryprobe/MemoryProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

using namespace varnel::test;

namespace {

// Decimal megabytes: 100,000,000 bytes, the same unit the rate is counted in, while memory growth
// is counted in units of 1,048,576 bytes.
constexpr qint64 kUploadBytes = 100LL * 1000 * 1000;

// Fills the file in 1 MiB pieces, so the bench itself never holds the whole body: 95 full pieces
// make 99,614,720 bytes and a last one of 385,280 completes it. A short write gives false.
bool writeFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(1 << 20, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats.
    for (int i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i * 7);
    for (qint64 written = 0; written < kUploadBytes;) {
        const qint64 n = std::min<qint64>(chunk.size(), kUploadBytes - written);
        if (file.write(chunk.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

void BM_Upload100MB(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("bounce.wav");
    if (!writeFile(path)) {
        state.SkipWithError("cannot write the file to upload");
        return;
    }
    LoopbackHttpsServer server;
    if (!server.start()) {
        state.SkipWithError("no loopback HTTPS server (openssl?)");
        return;
    }
    TestCertificates::instance().trustAuthority();
    // The server shares this process, so bodies it kept would count as the client's memory growth.
    server.setKeepBodies(false);
    server.route("POST", "/tracks.json", HttpReply::ok(R"({"permalink":"big"})"));
    // The token store gets this map's address; declared outside the loop, the map outlives each
    // client.
    QMap<QString, QString> tokens{{tokenKey(), "bench-token"}};
    ProcStatusMemoryProbe memory;

    double seconds = 0.0;
    double growthMiB = 0.0;
    double progressPerSecond = 0.0;
    for (auto _ : state) {
        qelSoundCloud client(loopbackEndpoints(server), std::make_unique<MemoryTokenStore>(&tokens));
        QSignalSpy loaded(&client, &qelSoundCloud::accessTokenLoaded);
        processEventsUntil([&] { return loaded.count() == 1; }, 5000);
        // The server lives across iterations, so what this upload delivered is the difference from
        // this count.
        const qint64 before = server.bodyBytesReceived();
        const std::uint64_t start = memory.residentBytes().value_or(0);
        // The peak starts at the baseline and only rises, so the unsigned subtraction below can't
        // wrap.
        std::uint64_t peak = start;
        int reports = 0;
        QObject::connect(&client, &qelSoundCloud::uploadProgress, [&](qreal) {
            ++reports;
            peak = std::max(peak, memory.residentBytes().value_or(0));
        });
        QSignalSpy completed(&client, &qelSoundCloud::uploadCompleted);
        QElapsedTimer clock;
        clock.start();
        // A refused upload ends the run at once, without the wait of up to two minutes; client and
        // server both progress inside that wait.
        if (!client.uploadTrack(path, "Bench", "", "private", "")
            || !processEventsUntil([&] { return completed.count() == 1; }, 120000)) {
            state.SkipWithError("the upload did not complete");
            return;
        }
        seconds = clock.elapsed() / 1000.0;
        // One more sample catches growth after the last progress report.
        peak = std::max(peak, memory.residentBytes().value_or(0));
        growthMiB = double(peak - start) / 1048576.0;
        progressPerSecond = reports / seconds;
        state.SetIterationTime(seconds);
        if (server.bodyBytesReceived() - before < kUploadBytes)
            state.SkipWithError("the server received less than the file");
    }
    state.counters["MBps"] = kUploadBytes / 1e6 / seconds;
    state.counters["memoryGrowthMiB"] = growthMiB;
    state.counters["progressPerSecond"] = progressPerSecond;
}
// Manual time leaves writing the file and loading the token out of the result. The counters keep
// the last iteration's values, here the only one.
BENCHMARK(BM_Upload100MB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Sockets and the waits for signals need the application object, so it exists before a
    // benchmark runs.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
