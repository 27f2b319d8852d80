// The whole program, main window and all, opening one session again and
// again, as a user opens the sessions others send one after the other: what
// an open keeps is memory the program never gets back. ClientSessionBench
// does the same without the GUI; this one builds the program as main()
// does (application object, client, plug-ins beside the program, packed
// factory content, the main window on its QML scene, shown) and opens a copy
// of a demo session (instruments, mixer channels, clips) again and again,
// each open started from inside an event loop as a click or a hand-over
// starts it, and that loop run until the open has settled (the loading is
// over, the scene has caught up, and what was handed to deleteLater went
// when the loop got back to it).
//
// Counters (each after the warm-up opens and after the last, resident
// memory read after malloc_trim so that freed memory the allocator keeps
// does not count): "per_open_kb", the resident memory growth per open;
// "heap_per_open_kb", the growth of the live heap (what malloc handed out
// and did not get back) per open, free of the allocator's own slack;
// "qobjects_per_open", the growth of live QObjects per open; "rss_mb" and
// "qobjects" after the last open. Target: per_open_kb under 100 (about 0),
// qobjects_per_open 0.
//
// Needs an X server, as the program does:
//   xvfb-run -a -s '-screen 0 1280x900x24' build/bin/ProgramSessionBench
// VARNEL_BENCH_SESSION=<file.vns> opens another session instead (its
// package folder is copied first), VARNEL_BENCH_OPENS=<n> opens it n times
// instead of 40, VARNEL_BENCH_CENSUS=1 prints the classes whose live objects
// grew, VARNEL_BENCH_NO_DEVICE=1 runs without a sound card (nothing the
// audio side retires is then reclaimed: about 10 MB kept per open of the
// demo session, its instruments' content).
#include "BenchMemory.h"
#include "VEXA.h"
#include "VEXAClient.h"
#include "gui/VEXADeclarativeView.h"
#include "gui/VEXAGUI.h"

#include "Session/SessionController.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFileInfo>
#include <QQuickItem>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <private/qhooks_p.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace {

constexpr int kWarmUpOpens = 4;
constexpr int kOpens = 40;
/// How long an open is given to settle once its loading is over.
constexpr int kSettleMs = 300;

/// Every live QObject of the process, kept by Qt's object hooks (any thread).
class LiveObjects
{
public:
    static void install()
    {
        s_previousAdd = reinterpret_cast<QHooks::AddQObjectCallback>(qtHookData[QHooks::AddQObject]);
        s_previousRemove = reinterpret_cast<QHooks::RemoveQObjectCallback>(qtHookData[QHooks::RemoveQObject]);
        qtHookData[QHooks::AddQObject] = reinterpret_cast<quintptr>(&added);
        qtHookData[QHooks::RemoveQObject] = reinterpret_cast<quintptr>(&removed);
    }
    static size_t count()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_objects.size();
    }
    /// Live objects per class name. GUI thread, while no other thread makes
    /// or deletes objects of their own (the objects seen are whole).
    static std::map<std::string, int> census()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        std::map<std::string, int> classes;
        for (QObject* object : s_objects)
            ++classes[object->metaObject()->className()];
        return classes;
    }

private:
    static void added(QObject* object)
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_objects.insert(object);
        }
        if (s_previousAdd)
            s_previousAdd(object);
    }
    static void removed(QObject* object)
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_objects.erase(object);
        }
        if (s_previousRemove)
            s_previousRemove(object);
    }

    static inline std::mutex s_mutex;
    static inline std::unordered_set<QObject*> s_objects;
    static inline QHooks::AddQObjectCallback s_previousAdd = nullptr;
    static inline QHooks::RemoveQObjectCallback s_previousRemove = nullptr;
};

void runEventsFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

template <class Done>
bool runEventsUntil(Done done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

/// Opens `file` from inside an event loop, as the program opens a session
/// from a click or a hand-over, and runs that loop until the open has
/// settled; false when it did not load. What the open hands to deleteLater
/// goes when the loop gets back to it, as in the program: nothing is
/// flushed by hand.
bool openAndSettle(SessionController* session, const QString& file)
{
    QEventLoop loop;
    bool timedOut = false;
    QTimer::singleShot(0, &loop, [&] {
        session->openSession(file);
        QElapsedTimer clock;
        clock.start();
        auto* poll = new QTimer(&loop);
        QObject::connect(poll, &QTimer::timeout, &loop, [&, poll, clock]() mutable {
            if (session->isLoadingSession()) {
                if (clock.elapsed() > 60000) {
                    timedOut = true;
                    loop.quit();
                }
                return;
            }
            poll->stop();
            QTimer::singleShot(kSettleMs, &loop, &QEventLoop::quit);
        });
        poll->start(5);
    });
    loop.exec();
    return !timedOut && session->loaded();
}

void printCensusGrowth(const std::map<std::string, int>& before, const std::map<std::string, int>& after, int opens)
{
    std::vector<std::pair<int, std::string>> grown;
    for (const auto& [name, count] : after) {
        const auto was = before.find(name);
        const int growth = count - (was == before.end() ? 0 : was->second);
        if (growth > 0)
            grown.emplace_back(growth, name);
    }
    std::sort(grown.rbegin(), grown.rend());
    std::fprintf(stderr, "Live objects grown over %d opens:\n", opens);
    for (size_t i = 0; i < grown.size() && i < 40; ++i)
        std::fprintf(stderr, "  %7d  %s\n", grown[i].first, grown[i].second.c_str());
}

/// Items in the scene below `item`, itself included.
int itemsBelow(const QQuickItem* item)
{
    int count = 1;
    for (const QQuickItem* child : item->childItems())
        count += itemsBelow(child);
    return count;
}

/// The session the bench opens: a copy of its package folder, so that the
/// opens never write next to the original.
QString copySession(const QString& source, const QDir& into)
{
    const QFileInfo file(source);
    const QDir folder = file.absoluteDir();
    const QString target = into.filePath(folder.dirName());
    QDir().mkpath(target);
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files))
        QFile::copy(entry.absoluteFilePath(), QDir(target).filePath(entry.fileName()));
    return QDir(target).filePath(file.fileName());
}

void BM_ProgramOpenSessionAgain(benchmark::State& state)
{
    QTemporaryDir home;
    const QByteArray previousHome = qgetenv("HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral(".config")).toLocal8Bit());
    // The program's sound card is the fake file device here, unless the run
    // asks for none (VARNEL_BENCH_NO_DEVICE=1: no audio callbacks at all).
    if (qEnvironmentVariableIsEmpty("VARNEL_BENCH_NO_DEVICE"))
        QSettings().setValue(QStringLiteral("FakeAudioFiles"), QStringList{home.filePath(QStringLiteral("device.wav"))});
    const QByteArray chosen = qgetenv("VARNEL_BENCH_SESSION");
    const QString source = chosen.isEmpty() ? QStringLiteral(VARNEL_DEMO_SESSION) : QString::fromLocal8Bit(chosen);
    const QString file = copySession(source, QDir(home.path()));

    auto program = std::make_unique<VEXA>();
    program->initialize(nullptr);
    VEXAGUI* gui = program->mainWindow();
    auto* client = dynamic_cast<VEXAClient*>(static_cast<StateNode*>(gui)->parent());
    SessionController* session = client ? client->sessionController() : nullptr;
    if (!session) {
        state.SkipWithError("no session controller");
        return;
    }
    gui->show();
    runEventsUntil([gui] { return gui->isVisible() && gui->windowHandle(); }, 30000);
    // Past the home page, as a user who clicked Start: the desk shows.
    qel::refptr<Property> homePage = gui->stateMap()->getProperty("/Client/GUI/ShowHomeDialog");
    controllers::setOn(homePage.get(), false);
    runEventsFor(1000);
    for (int i = 0; i < kWarmUpOpens; ++i) {
        if (!openAndSettle(session, file)) {
            state.SkipWithError("not loaded");
            return;
        }
    }
    const bool census = !qEnvironmentVariableIsEmpty("VARNEL_BENCH_CENSUS");
    const std::map<std::string, int> classesBefore = census ? LiveObjects::census() : std::map<std::string, int>{};
    const double warm = benchmemory::trimmedResidentMb();
    const double heapWarm = benchmemory::liveHeapKb();
    const size_t objectsWarm = LiveObjects::count();
    bool loaded = true;
    for (auto _ : state)
        loaded = openAndSettle(session, file) && loaded;
    const double last = benchmemory::trimmedResidentMb();
    const double heapLast = benchmemory::liveHeapKb();
    const size_t objectsLast = LiveObjects::count();
    if (!loaded)
        state.SkipWithError("not loaded");
    if (census)
        printCensusGrowth(classesBefore, LiveObjects::census(), int(state.iterations()));
    const double opens = double(state.iterations());
    state.counters["per_open_kb"] = (last - warm) * 1024.0 / opens;
    state.counters["heap_per_open_kb"] = (heapLast - heapWarm) / opens;
    state.counters["qobjects_per_open"] = (double(objectsLast) - double(objectsWarm)) / opens;
    state.counters["rss_mb"] = last;
    state.counters["qobjects"] = double(objectsLast);
    // What the scene shows of the session: its items and mixer channels.
    state.counters["items"] = double(itemsBelow(gui->view()->rootObject()));
    qel::refptr<Property> channels = gui->stateMap()->getProperty("/Client/Mixer/Channels");
    state.counters["channels"] = double(controllers::entries(channels.get()).size());
    // A session just opened has no changes to save.
    state.counters["modified"] = session->isModified() ? 1.0 : 0.0;
    program.reset();
    qputenv("HOME", previousHome);
}
// About half a second per open with the GUI; 40 show a leak of a few
// hundred KB per open clearly (VARNEL_BENCH_OPENS=<n> runs n).
void registerBenchmarks()
{
    const int opens = qEnvironmentVariableIntValue("VARNEL_BENCH_OPENS");
    benchmark::RegisterBenchmark("BM_ProgramOpenSessionAgain", BM_ProgramOpenSessionAgain)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(opens > 0 ? opens : kOpens);
}

} // namespace

int main(int argc, char** argv)
{
    LiveObjects::install();
    QApplication application(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    QApplication::setOrganizationName(QStringLiteral("Qel Sound Labs"));
    QApplication::setApplicationName(QStringLiteral("Varnel"));
    registerBenchmarks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
