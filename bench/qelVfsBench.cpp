// Content file system: mount time of a container of 5,000 files in 200
// folders, and the cost of opening a file by a path of depth 4 spelt in
// another case than stored.
#include "ContainerBuilder.h"

#include "qelVfs/qelVfs.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int Groups = 10, SetsPerGroup = 20, FilesPerSet = 25; // 200 folders, 5,000 files

struct Fixture
{
    QTemporaryDir dir;
    QString plain, scrambled;

    Fixture()
    {
        vfstest::ContainerBuilder b;
        for (int g = 0; g < Groups; ++g)
            for (int s = 0; s < SetsPerGroup; ++s)
                for (int f = 0; f < FilesPerSet; ++f)
                    b.add(QStringLiteral("Samples/Group%1/Set%2/File%3.wav").arg(g, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0')).arg(f, 4, 10, QChar('0')),
                          QByteArray(64, 'x'));
        plain = dir.filePath("plain.vfsb");
        scrambled = dir.filePath("scrambled.vfsb");
        b.write(plain);
        b.write(scrambled, vfstest::ContainerBuilder::Magic::vfsx);
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_Mount(benchmark::State& state)
{
    const QString file = state.range(0) ? fixture().scrambled : fixture().plain;
    for (auto _ : state) {
        qel::refptr<qelVfs> vfs(new qelVfs);
        benchmark::DoNotOptimize(vfs->addContainer(file));
    }
    state.SetLabel(state.range(0) ? "vfsx" : "vfsb");
}
BENCHMARK(BM_Mount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Lookup alone, and lookup plus opening the proxy's own file handle.
void BM_OpenDepth4(benchmark::State& state)
{
    qel::refptr<qelVfs> vfs(new qelVfs);
    vfs->addContainer(fixture().plain);
    const QByteArray path = "samples/GROUP07/set13/file0021.WAV";
    const bool open = state.range(0);
    for (auto _ : state) {
        std::unique_ptr<IQelVfsFileProxy> p(vfs->createFileProxy(path.constData()));
        if (open)
            benchmark::DoNotOptimize(p->open());
        benchmark::DoNotOptimize(p.get());
    }
    state.SetLabel(open ? "lookup+open" : "lookup");
}
BENCHMARK(BM_OpenDepth4)->Arg(0)->Arg(1);

void BM_FileTypeDepth4(benchmark::State& state)
{
    qel::refptr<qelVfs> vfs(new qelVfs);
    vfs->addContainer(fixture().plain);
    for (auto _ : state)
        benchmark::DoNotOptimize(vfs->fileType("Samples/group09/SET19/File0024.wav"));
}
BENCHMARK(BM_FileTypeDepth4);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the file system's folder watcher wants one
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
