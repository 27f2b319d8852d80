// The service object's two hot paths for screen content:
// - listing a content ("vfs:") folder of 2,000 files (a sample or patch
//   folder shown in a list): target under 50 ms;
// - 10,000 getProperty calls answered from the handle cache (every binding
//   of a big screen asks again when it is made): target under 5 ms.
//
// Wall time of one thread; run pinned to one core:
//   taskset -c 2 build/bin/ServiceBench
#include "gui/ScriptRoot.h"

#include "StateMap/StateMap.h"
#include "StateMap/TranslatorFactory.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include "ContainerBuilder.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUrl>

namespace {

constexpr int kFiles = 2000;
constexpr int kHandles = 10000;

struct Content
{
    Content()
    {
        vfstest::ContainerBuilder builder;
        for (int i = 0; i < kFiles; ++i)
            builder.add(QStringLiteral("Bench/Files/Take%1.wav").arg(i, 4, 10, QLatin1Char('0')), QByteArray(16, 'x'));
        const QString container = dir.filePath(QStringLiteral("Bench.vfsb"));
        builder.write(container);
        vfs->addContainer(container);
    }
    QTemporaryDir dir;
    qel::refptr<qelVfs> vfs{new qelVfs};
    qelVfsFileEngineHandler handler{vfs.get()};
};

void BM_ListContentFolder(benchmark::State& state)
{
    static Content content;
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    ScriptRoot vexa(map.get(), nullptr, nullptr);
    const QUrl folder(QStringLiteral("vfs:/Bench/Files"));
    for (auto _ : state) {
        const QStringList names = vexa.getQStringListFromFolder(folder);
        if (names.size() != kFiles)
            state.SkipWithError("the folder did not list every file");
        benchmark::DoNotOptimize(names);
    }
}
BENCHMARK(BM_ListContentFolder)->Unit(benchmark::kMillisecond);

void BM_CachedHandles(benchmark::State& state)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    ScriptRoot vexa(map.get(), nullptr, nullptr);
    QStringList paths;
    for (int i = 0; i < kHandles; ++i)
        paths << QStringLiteral("/Client/GUI/Scripted/Bench/Value%1").arg(i);
    for (const QString& path : paths)
        vexa.getProperty(path);
    for (auto _ : state)
        for (const QString& path : paths)
            benchmark::DoNotOptimize(vexa.getProperty(path));
}
BENCHMARK(BM_CachedHandles)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the content file system's folder watcher wants one
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
