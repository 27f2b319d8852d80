// Saving and loading a synthetic session: 200 nodes (20 tracks of 10 clips)
// with 20 listed states each, of mixed types and sizes.
// Songs beyond what the reader reads (BM_ReadBeyondTheBounds): each is
// refused, and the memory its read takes at its peak ("peak_mb", the
// resident memory's peak less what it was before) stays within a small
// multiple of the file ("peak_over_file"; target: at most 3; for the file
// of the most elements, which is read, at most 6).
#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/StateTranslator/BufferTranslator.h"
#include "StateMap/StateTranslator/ChildListTranslator.h"
#include "StateMap/StateTranslator/DoubleTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/WriteFile.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kTracks = 20;
constexpr int kClipsPerTrack = 10;
constexpr int kStatesPerNode = 20;

State stateFor(int i, int seed)
{
    switch (i % 5) {
    case 0: return TwoStateTranslator::createInitialState((i + seed) % 2, false, "Off", "On");
    case 1: return StringTranslator::createInitialState("Clip name " + std::to_string(seed * 31 + i), false);
    case 2: return DoubleTranslator::createInitialState(0.001 * (seed + i));
    case 3: {
        QByteArray bytes(64, char(seed + i));
        return State(StateType::ByteArray, bytes.size(), bytes.constData());
    }
    default: {
        QByteArray bytes(256, char(seed ^ i));
        return BufferTranslator::createInitialState(0, bytes.constData(), bytes.size());
    }
    }
}

/// A node with 20 listed states.
class ClipNode : public StateNode
{
public:
    ClipNode(StateNode* parent, const std::string& name, int seed)
        : StateNode(parent, name, parent->stateMap(), true)
    {
        for (int i = 0; i < kStatesPerNode; ++i)
            holders.push_back(addState("S" + std::to_string(i), stateFor(i, seed), Listed));
    }
    std::vector<qel::refptr<Property>> holders;
};

/// Makes a ClipNode for every name listed with the type "Clip".
class ClipFactory : public ChildListTranslator::ChildFactory
{
public:
    explicit ClipFactory(StateNode* track) : ChildFactory(track->childrenProperty()), m_track(track) {}
    State createChild(const char* name, const char* type) override
    {
        if (std::string(type) == "Clip")
            clips.push_back(std::make_unique<ClipNode>(m_track, name, 0));
        return State();
    }
    std::vector<std::unique_ptr<ClipNode>> clips;

private:
    StateNode* m_track;
};

/// Client / Track0..19 / Clip0..9, the clips made through each track's
/// factory (all of them, or none for a session still to be loaded).
struct Session
{
    Session(bool withClips, int seed)
        : map(new StateMap(factory.get())), client(nullptr, "Client", map.get(), false)
    {
        for (int t = 0; t < kTracks; ++t) {
            tracks.push_back(std::make_unique<StateNode>(&client, "Track" + std::to_string(t), map.get(), true));
            factories.emplace_back(new ClipFactory(tracks.back().get()));
            if (!withClips)
                continue;
            for (int c = 0; c < kClipsPerTrack; ++c) {
                const std::string name = "Clip" + std::to_string(c);
                tracks.back()->childList()->addChild(name.c_str(), "Clip");
                ClipNode* clip = factories.back()->clips.back().get();
                for (int i = 0; i < kStatesPerNode; ++i)
                    clip->holders[size_t(i)]->setState(stateFor(i, seed + t * kClipsPerTrack + c), true);
            }
        }
    }
    ~Session()
    {
        for (auto& f : factories) {
            f->removeFromProperty();
            f->clips.clear();
        }
    }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map;
    StateNode client;
    std::vector<std::unique_ptr<StateNode>> tracks;
    std::vector<qel::refptr<ClipFactory>> factories;
};

const QString kRev = QStringLiteral("1.4.1.0");

void BM_SaveSession(benchmark::State& bench)
{
    QTemporaryDir dir;
    Session session(true, 1);
    StateSerializer writer(session.map.get());
    const QString file = dir.filePath("Session.xml");
    for (auto _ : bench) {
        if (!writer.saveFile(file, {"/Client/"}, kRev, nullptr))
            bench.SkipWithError("save failed");
    }
    bench.counters["bytes"] = double(QFileInfo(file).size());
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond);

/// Reading the file and restoring a tree whose nodes exist, then the refresh.
void BM_LoadSessionIntoExistingNodes(benchmark::State& bench)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("Session.xml");
    {
        Session source(true, 1);
        StateSerializer(source.map.get()).saveFile(file, {"/Client/"}, kRev, nullptr);
    }
    Session target(true, 2);
    for (auto _ : bench) {
        qel::refptr<StateDeSerializer> reader(
            new StateDeSerializer(file, target.map.get(), kRev, QString(), QString(),
                                  StateDeSerializer::CheckVersion | StateDeSerializer::Merge));
        StateDeSerializer::LoadScope scope(reader.get());
        if (!target.client.deserialize(true, nullptr))
            bench.SkipWithError("load failed");
    }
}
BENCHMARK(BM_LoadSessionIntoExistingNodes)->Unit(benchmark::kMillisecond);

/// The same into a fresh map whose clips the factories make during the load.
void BM_LoadSessionCreatingNodes(benchmark::State& bench)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("Session.xml");
    {
        Session source(true, 1);
        StateSerializer(source.map.get()).saveFile(file, {"/Client/"}, kRev, nullptr);
    }
    for (auto _ : bench) {
        bench.PauseTiming();
        auto target = std::make_unique<Session>(false, 0);
        bench.ResumeTiming();
        {
            qel::refptr<StateDeSerializer> reader(
                new StateDeSerializer(file, target->map.get(), kRev, QString(), QString(),
                                      StateDeSerializer::CheckVersion | StateDeSerializer::Merge));
            StateDeSerializer::LoadScope scope(reader.get());
            if (!target->client.deserialize(true, nullptr))
                bench.SkipWithError("load failed");
        }
        bench.PauseTiming();
        if (target->factories[0]->clips.size() != size_t(kClipsPerTrack))
            bench.SkipWithError("clips were not made");
        target.reset();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_LoadSessionCreatingNodes)->Unit(benchmark::kMillisecond);

/// A file someone sent: one track with `count` clip nodes of one state
/// each, every clip made by the track's factory during the load. Opening
/// must grow with the file, not faster: the time per node ("node_us") stays
/// flat from a thousand nodes to a hundred thousand. "rss_mb": the process's
/// peak resident size after the load.
void BM_OpenOneNodeWithManyChildren(benchmark::State& bench)
{
    const int count = int(bench.range(0));
    QTemporaryDir dir;
    const QString file = dir.filePath("Wide.xml");
    {
        const State value = DoubleTranslator::createInitialState(0.5);
        const QByteArray a = QByteArray(value.data(), value._size).toBase64();
        QByteArray xml = "<StateXML rev=\"1.4.1.0\"><subset name=\"Client\" type=\"\"><node name=\"Track0\" "
                         "type=\"Node\">";
        xml.reserve(count * 160);
        for (int c = 0; c < count; ++c) {
            xml += "<node name=\"Clip" + QByteArray::number(c) + "\" type=\"Clip\">";
            xml += "<state name=\"S2\" type=\"13\" size=\"8\">" + a + "</state>";
            xml += "</node>";
        }
        xml += "</node></subset></StateXML>";
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(xml) != xml.size()) {
            bench.SkipWithError("no file");
            return;
        }
    }
    double seconds = 0.0;
    double closeSeconds = 0.0;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto target = std::make_unique<Session>(false, 0);
        bench.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        {
            qel::refptr<StateDeSerializer> reader(new StateDeSerializer(
                file, target->map.get(), kRev, QString(), QString(), StateDeSerializer::CheckVersion));
            StateDeSerializer::LoadScope scope(reader.get());
            if (!target->client.deserialize(true, nullptr))
                bench.SkipWithError("load failed");
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bench.PauseTiming();
        if (target->factories[0]->clips.size() != size_t(count))
            bench.SkipWithError("clips were not made");
        const auto closing = std::chrono::steady_clock::now();
        target.reset();
        closeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - closing).count();
        bench.ResumeTiming();
    }
    bench.counters["node_us"] = seconds * 1e6 / double(count) / double(bench.iterations());
    bench.counters["close_ms"] = closeSeconds * 1e3 / double(bench.iterations());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    bench.counters["rss_mb"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_OpenOneNodeWithManyChildren)->Arg(1000)->Arg(4000)->Arg(16000)->Arg(100000)->Iterations(1)
    ->Unit(benchmark::kMillisecond);

/// The process's resident memory now, or at its peak, in MB (/proc/self/status).
double statusMb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            std::istringstream value(line.substr(std::strlen(field)));
            double kb = 0.0;
            value >> kb;
            return kb / 1024.0;
        }
    }
    return 0.0;
}

/// The peak of the resident memory starts again from what is resident now.
void resetPeakMemory()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// `head`, a hole of zeros and `tail`, `size` bytes in all.
bool writeSparse(const QString& path, const QByteArray& head, const QByteArray& tail, qint64 size)
{
    return varnel::test::writeSparseFile(QFile::encodeName(path).toStdString(),
                                         std::string_view(head.constData(), size_t(head.size())),
                                         std::string_view(tail.constData(), size_t(tail.size())), size);
}

bool writeWhole(const QString& path, const QByteArray& bytes)
{
    return varnel::test::writeFileBytes(QFile::encodeName(path).toStdString(), bytes.constData(), bytes.size());
}

/// Rows: a file of zeros just under the size bound; the synthetic session
/// padded by a comment of zeros to just under it; the session with a node
/// name of 100 MB, with an attribute of 100 MB; the session with a document
/// type and a comment of 300 MB of text (read by the full reader). And one
/// the reader takes: 256 MB of elements of 16 bytes, the most elements a
/// file of that size may hold.
void BM_ReadBeyondTheBounds(benchmark::State& bench)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("Beyond.xml");
    QByteArray song;
    {
        Session source(true, 1);
        const QString saved = dir.filePath("Session.xml");
        StateSerializer(source.map.get()).saveFile(saved, {"/Client/"}, kRev, nullptr);
        QFile in(saved);
        if (!in.open(QIODevice::ReadOnly)) {
            bench.SkipWithError("no session");
            return;
        }
        song = in.readAll();
    }
    const qint64 justUnder = StateDeSerializer::kMaxFileBytes - 1;
    const QByteArray node = "<node name=\"Track0\"";
    const QByteArray hundred(100 << 20, 'x');
    bool made = false;
    switch (bench.range(0)) {
    case 0:
        bench.SetLabel("zeros");
        made = writeSparse(file, QByteArray(), QByteArray(), justUnder);
        break;
    case 1:
        bench.SetLabel("padded by a comment");
        made = writeSparse(file, song + "<!--", "-->", justUnder);
        break;
    case 2:
        bench.SetLabel("a name of 100 MB");
        made = writeWhole(file, QByteArray(song).replace(node, "<node name=\"" + hundred + "\""));
        break;
    case 3:
        bench.SetLabel("an attribute of 100 MB");
        made = writeWhole(file, QByteArray(song).replace(node, node + " a=\"" + hundred + "\""));
        break;
    case 5:
        bench.SetLabel("elements of 16 bytes, 256 MB");
        made = writeWhole(file, "<StateXML rev=\"1.4.1.0\">" + QByteArray("<a name=\"0000\"/>").repeated(16 << 20) +
                                    "</StateXML>");
        break;
    default: {
        bench.SetLabel("a comment of 300 MB, read by the full reader");
        const int at = song.indexOf("<StateXML");
        made = writeWhole(file, song.left(at) + "<!DOCTYPE StateXML>" + song.mid(at) + "<!--" +
                                    QByteArray(300 << 20, 'c') + "-->");
    }
    }
    if (!made) {
        bench.SkipWithError("no file");
        return;
    }
    const double fileMb = double(QFileInfo(file).size()) / (1024.0 * 1024.0);
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    double peakMb = 0.0;
    for (auto _ : bench) {
        resetPeakMemory();
        const double before = statusMb("VmRSS:");
        {
            // Read into a map: the reader sizes the map's registry for it.
            qel::refptr<StateMap> map(new StateMap(factory.get()));
            qel::refptr<StateDeSerializer> reader(
                new StateDeSerializer(file, map.get(), kRev, QString(), QString(), StateDeSerializer::Merge));
            StateDeSerializer::LoadScope scope(reader.get());
            if (reader->hasDocument() != (bench.range(0) == 5))
                bench.SkipWithError(reader->hasDocument() ? "read" : "not read");
        }
        peakMb = std::max(peakMb, statusMb("VmHWM:") - before);
    }
    bench.counters["file_mb"] = fileMb;
    bench.counters["peak_mb"] = peakMb;
    bench.counters["peak_over_file"] = peakMb / fileMb;
}
BENCHMARK(BM_ReadBeyondTheBounds)->DenseRange(0, 5)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
