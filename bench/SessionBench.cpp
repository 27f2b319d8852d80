// Saving and opening sessions through the session node as the user does it
// (Save in place; Open, which first returns to the start-up state), with the
// program's idle pass running every 40 ms as the program runs it (the open
// lets events run between its steps; after each open the bench waits,
// untimed, for the next pass): without it nothing frees what an open
// replaced.
// - Instruments: 64 instruments with 2 insert effects each, every DSP with
//   fifty listed states. Targets: save under 100 ms, open under 250 ms.
// - Clips: 500 MIDI clips of 64 notes each on the song arranger. Targets:
//   save under 400 ms, open under 1 s.
// - Wide sessions, where opening must grow with the file, not its square:
//   4,000 mixer channels open under 2 s; 100,000 MIDI clips of one note
//   open under 10 s (500 made through the arranger, repeated in the file
//   under new ids). Each runs at a quarter or a tenth of its size too: its
//   "item_us", the time per channel or clip, stays the same when opening
//   grows with the file.
// - The wide clip sessions (1,000, 10,000 and 100,000 clips) once more on a
//   busy machine (second argument 1): the bench starts a process of its own
//   that spins on the one core the open runs on (its label names the core),
//   so the open gets about half of it and its wall clock doubles; the idle
//   pass's timer keeps its 40 ms. "cpu_item_us", the open's CPU time per
//   clip, and "item_us", its wall-clock time per clip, stay the same over
//   the three sizes when neither the idle pass nor the read's passes of the
//   event loop grow with the session; "idle_passes" counts the passes that
//   ran during an open.
// - Reopening: the 100,000-clip session opened 5 times in a row, each open
//   closing the one before; each must cost what the second did and leave no
//   memory behind, and the time per clip is the 10,000-clip session's.
// - Saving against opening (BM_SaveAgainstOpen): the wide clip sessions of
//   10,000 and 100,000 clips saved in place once open. Targets: a save under
//   0.7 of the open's CPU time and under 1.25 times the same document
//   written in one go, the event loop never waiting over 300 ms for a pass
//   while the save runs.
// Every row prints "rss_mb", the resident memory after its last run, "heap_mb",
// the bytes in use from malloc then, and "trimmed_rss_mb", the resident memory
// once malloc gave back what it could (two sizes of a wide row give the heap
// per channel or clip); a row of more than two runs prints "growth_kb", the
// heap in use after its last run less after its second, per run (each after
// the idle pass that followed it; the first run replaces the session the
// set-up made, whose state no later run meets again), and
// "last_over_second_cpu", its last run's CPU time over its second's. Every
// row prints "idle_pass_ms", the CPU time of an idle pass during it, and
// "idle_pass_max_ms", that of its dearest idle pass (mostly the closures
// an open or a close posted to the audio side, which the GUI thread runs
// here in the audio thread's stead: as many as clips came or went); a clip
// row prints "arranger_idle_max_ms", the dearest idle pass of the
// arranger's node alone, the same for every size of a wide row (no pass
// walks the clips).
// Times of single runs here are CPU times of the process: on a busy machine
// the wall clock says more about the other work than about the open (and
// the idle passes an open meets grow with its wall-clock time).
// - Closing: the wide clip sessions closed by New, whose CPU time per clip
//   stays the same over the sizes.
// Counters: the longest time the event loop waited during the operation
// ("gap_ms", between the progress steps that let it run, and before the
// first and after the last); no gap above 100 ms for the instruments.
//
// Run pinned to one core: taskset -c 2 build/bin/SessionBench
#include "BenchMain.h"
#include "RepeatClips.h"
#include "BenchMemory.h"
#include "platform/heaptuning/HeapTuning.h"
#include "StateElementTable.h"
#include "ControllersTest/TestInstruments.h"

#include "Arranger/SongArrangerController.h"
#include "Clips/ClipFactory.h"
#include "Clips/CompoundClipController.h"
#include "Clips/DSPClipController.h"
#include "Files/WritableLocations.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerController.h"
#include "Session/SessionController.h"
#include "Support/PropertyValues.h"
#include "Undo/UndoManager.h"
#include "dsp/ClipEvent.h"
#include "dsp/Mixer.h"
#include "dsp/SongArranger.h"
#include "dsp/VEXAConductor.h"

#include "StateMap/StateDeSerializer.h"
#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateSerializer.h"
#include "StateMap/TranslatorFactory.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QtPlugin>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

Q_IMPORT_PLUGIN(TestInstruments)

namespace {

constexpr int kChannels = 64;
constexpr int kEffectsPerChannel = 2;
constexpr int kClips = 500;
constexpr int kNotesPerClip = 64;
constexpr int kWideChannels = 4000;
constexpr int kWideClips = 100000;
/// Clips a wide session makes through the arranger; the file then repeats
/// them under new ids up to the count (no user makes 100,000 clips one by
/// one, and each would be a step of the undo history).
constexpr int kClipsMadeOneByOne = 500;
constexpr int kReopenedClips = kWideClips;
constexpr int kReopens = 5;
/// The program's idle tick.
constexpr int kIdleIntervalMs = 40;

/// What a bench session holds.
enum class Content { Instruments, Clips, Channels, ManyClips };

/// The argument that makes this program the busy process below.
constexpr const char* kSpinArgument = "--varnel-spin-until-killed";

/// A process of the bench's own that spins on one core for as long as it
/// lives, with the bench's thread pinned to the same core meanwhile: a busy
/// machine made on purpose. The process is this program started afresh
/// with kSpinArgument (a fork would share the bench's gigabytes copy on
/// write, and each page the bench then wrote would be copied at its cost);
/// it inherits the core, dies with the bench, and is killed by its pid.
class BusyNeighbour
{
public:
    BusyNeighbour()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (pthread_getaffinity_np(pthread_self(), sizeof allowed, &allowed) != 0)
            qFatal("The bench's cores could not be read");
        m_restore = allowed;
        // The core the thread runs on now, when it may stay there.
        const int current = sched_getcpu();
        m_cpu = current >= 0 && CPU_ISSET(current, &allowed) ? current : firstOf(allowed);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(m_cpu, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0)
            qFatal("The bench could not be pinned to cpu %d", m_cpu);
        char program[] = "/proc/self/exe";
        char spin[64];
        std::snprintf(spin, sizeof spin, "%s", kSpinArgument);
        char* const arguments[] = {program, spin, nullptr};
        if (posix_spawn(&m_pid, program, nullptr, nullptr, arguments, environ) != 0)
            qFatal("No busy process could be started");
    }
    ~BusyNeighbour()
    {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        pthread_setaffinity_np(pthread_self(), sizeof m_restore, &m_restore);
    }
    BusyNeighbour(const BusyNeighbour&) = delete;
    BusyNeighbour& operator=(const BusyNeighbour&) = delete;

    std::string label() const { return "beside a busy process on cpu " + std::to_string(m_cpu); }

    /// The busy process's whole life.
    [[noreturn]] static void spin()
    {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (volatile unsigned long spins = 0;; spins = spins + 1) {
        }
    }

private:
    static int firstOf(const cpu_set_t& cpus)
    {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &cpus))
                return cpu;
        return 0;
    }

    cpu_set_t m_restore;
    int m_cpu = 0;
    pid_t m_pid = -1;
};

/// Answers nothing; a bench session is never asked anything.
class SilentDialogs : public SessionDialogs
{
public:
    QString openFileName(const QString&, const QString&) override { return {}; }
    QString saveFileName(const QString&, const QString&, const QString&, bool*) override { return answer; }
    Answer warning(const QString&, const QString&, const QString&, const QString&, const QString&) override
    {
        return SecondButton;
    }
    void message(const QString&, const QString& text) override { qFatal("%s", qUtf8Printable(text)); }
    void activateMainWindow() override {}
    QString answer;
};

class BenchSession : public ClientSessionRole
{
public:
    /// `wide`: the channels or clips of a wide session.
    BenchSession(Content content, int wide)
        : map(new StateMap(translators.get())), client(nullptr, "Client", map.get(), false),
          conductor(new VEXAConductor(&client, "Conductor", map.get(), true)), m_content(content), m_wide(wide)
    {
        instruments = new InstrumentControllerManager(conductor.get(), dspFactory.get(), &undo, &client,
                                                      "Instruments", map.get());
        SessionController::Services services;
        services.client = this;
        services.dialogs = &dialogs;
        services.writableLocations = writable.get();
        session = new SessionController(&client, "Session", map.get(), &undo, nullptr, services);
        if (content == Content::Clips || content == Content::ManyClips) {
            mixer = new Mixer(conductor.get());
            engineArranger = new SongArranger(conductor.get(), mixer.get());
            arranger = new SongArrangerController(engineArranger.get(), &undo, instruments.get(), &client,
                                                  "Arranger", map.get(), nullptr);
        }
        if (content == Content::Channels) {
            mixer = new Mixer(conductor.get());
            mixerNode = new MixerController(mixer.get(), nullptr, &undo, conductor.get(), &client, "Mixer",
                                            map.get(), 2);
        }
        session->captureInitialState();
        switch (content) {
        case Content::Instruments:
            for (int c = 0; c < kChannels * (1 + kEffectsPerChannel); ++c)
                instruments->createInstrumentOfType("TestManyStates");
            break;
        case Content::Clips:
            for (int c = 0; c < kClips; ++c)
                addClip(c, kNotesPerClip);
            break;
        case Content::Channels:
            for (int c = 0; c < wide; ++c) {
                const QString name = mixerNode->addChannel();
                if (c == 0)
                    firstChannel = name;
            }
            break;
        case Content::ManyClips:
            for (int c = 0; c < std::min(wide, kClipsMadeOneByOne); ++c)
                addClip(c, 1);
            break;
        }
        dialogs.answer = dir.filePath("Bench.vns");
        if (!session->onSaveSessionAs())
            qFatal("The bench session could not be saved");
        file = session->sessionFileName();
        // The saved clips' nodes repeated in the file, each under a new id.
        if (content == Content::ManyClips && wide > kClipsMadeOneByOne &&
            !benchsong::repeatClips(file, wide - kClipsMadeOneByOne))
            qFatal("The bench session's clips could not be repeated");
        QObject::connect(session.get(), &SessionController::progressChanged, [this] { step(); });
        QObject::connect(&m_idleTimer, &QTimer::timeout, [this] { idlePass(); });
        m_idleTimer.start(kIdleIntervalMs);
        // The set-up's own garbage (the copied document of a wide file: millions
        // of small blocks) goes back now: glibc would otherwise merge those
        // freed blocks at the first large request of the timed open.
        malloc_trim(0);
    }
    ~BenchSession() override
    {
        m_idleTimer.stop();
        session = nullptr;
        arranger = nullptr;
        mixerNode = nullptr;
        conductor->clearQueues();
        instruments = nullptr;
    }
    /// A MIDI clip with `notes` notes, one on every eighth.
    void addClip(int index, int notes)
    {
        auto* clip = dynamic_cast<DSPClipController*>(arranger->clipFactory()->createClip("DSPClip"));
        if (!clip)
            qFatal("No clip made");
        std::vector<ClipEvent> events;
        events.reserve(size_t(notes));
        for (int n = 0; n < notes; ++n)
            events.push_back(ClipEvent::makeNote(n * 0.125, n * 0.125 + 0.1, 36 + (n + index) % 48, 100));
        clip->setEvents(events);
        controllers::setNumber(map->property(clip->path() + "/LocalYPosition").get(), index);
    }
    void createDefaultInstrument() override {}
    Content content() const { return m_content; }
    int wide() const { return m_wide; }
    /// The CPU time of the idle passes so far.
    double idleCpuMs() const { return m_idleCpuMs; }

    /// The program's idle pass (VEXAClient::idle) as it runs without an
    /// audio device: the GUI thread stands in for the audio side between
    /// blocks (the queued work, the mixer's newest lists), then the idle
    /// queue and the nodes' idle work free what edits and opens replaced.
    void idlePass()
    {
        const double before = benchmemory::processCpuMs();
        conductor->runAudioQueueBetweenBlocks();
        if (mixer)
            mixer->adoptBetweenBlocks();
        conductor->runIdleQueue();
        // The song arranger's idle runs the mixer's.
        if (engineArranger)
            engineArranger->idle();
        else if (mixer)
            mixer->idle();
        if (arranger) {
            const double arrangerBefore = benchmemory::processCpuMs();
            arranger->idle();
            m_arrangerIdleMaxMs = std::max(m_arrangerIdleMaxMs, benchmemory::processCpuMs() - arrangerBefore);
        }
        if (mixerNode)
            mixerNode->idle();
        ++m_idlePasses;
        const double took = benchmemory::processCpuMs() - before;
        m_idleCpuMs += took;
        m_idlePassMs.push_back(took);
    }

    /// Times one operation and the longest stretch without a progress step;
    /// after each, untimed, the event loop runs until the next idle pass.
    template <typename Operation>
    void measure(benchmark::State& state, Operation operation)
    {
        double longest = 0.0;
        QElapsedTimer total;
        total.start();
        double firstHeapKb = 0.0;
        double lastHeapKb = 0.0;
        double firstMs = 0.0;
        double lastMs = 0.0;
        int runs = 0;
        const int passesBefore = m_idlePasses;
        const double idleCpuBefore = m_idleCpuMs;
        m_idlePassMs.clear();
        m_arrangerIdleMaxMs = 0.0;
        double cpuMs = 0.0;
        int passesDuring = 0;
        for (auto _ : state) {
            m_longestGapMs = 0.0;
            m_sinceStep.start();
            const double cpuBefore = benchmemory::processCpuMs();
            const int passesAtStart = m_idlePasses;
            operation();
            step();
            lastMs = benchmemory::processCpuMs() - cpuBefore;
            cpuMs += lastMs;
            passesDuring += m_idlePasses - passesAtStart;
            longest = std::max(longest, m_longestGapMs);
            state.PauseTiming();
            const int passes = m_idlePasses;
            QElapsedTimer deadline;
            deadline.start();
            while (m_idlePasses == passes && deadline.elapsed() < 10 * kIdleIntervalMs)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, kIdleIntervalMs);
            lastHeapKb = benchmemory::liveHeapKb();
            // From the second run: the first replaces the session the set-up
            // made, whose state (its own undo steps among it) no later run
            // meets again.
            if (runs++ == 1) {
                firstHeapKb = lastHeapKb;
                firstMs = lastMs;
            }
            state.ResumeTiming();
        }
        state.counters["gap_ms"] = longest;
        if (m_idlePasses > passesBefore) {
            state.counters["idle_pass_ms"] = (m_idleCpuMs - idleCpuBefore) / double(m_idlePasses - passesBefore);
            state.counters["idle_pass_max_ms"] = *std::max_element(m_idlePassMs.begin(), m_idlePassMs.end());
            if (arranger)
                state.counters["arranger_idle_max_ms"] = m_arrangerIdleMaxMs;
        }
        if (runs > 2) {
            state.counters["growth_kb"] = (lastHeapKb - firstHeapKb) / double(runs - 2);
            state.counters["last_over_second_cpu"] = firstMs > 0.0 ? lastMs / firstMs : 0.0;
        }
        // A wide session's time per channel or clip: the same for both sizes
        // when opening grows with the file.
        if (m_wide > 0 && state.iterations() > 0) {
            state.counters["item_us"] = double(total.nsecsElapsed()) / 1e3 / double(state.iterations()) / m_wide;
            state.counters["cpu_item_us"] = cpuMs * 1e3 / double(state.iterations()) / m_wide;
        }
        if (state.iterations() > 0)
            state.counters["idle_passes"] = double(passesDuring) / double(state.iterations());
        if (m_content == Content::Instruments)
            state.counters["states"] = double(kChannels * (1 + kEffectsPerChannel) * 50);
        else if (m_content == Content::Channels)
            state.counters["channels"] = double(m_wide);
        else
            state.counters["clips"] = double(arranger->clips().size());
        state.counters["file_kb"] = double(QFileInfo(file).size()) / 1024.0;
        state.counters["rss_mb"] = benchmemory::residentMb();
        // What the open left in use; the rows of two sizes give the bytes per
        // channel or clip. The resident figure after trimming shows how much
        // of rss_mb is free memory malloc kept (the parsed file's, mostly).
        state.counters["heap_mb"] = benchmemory::liveHeapKb() / 1024.0;
        state.counters["trimmed_rss_mb"] = benchmemory::trimmedResidentMb();
    }

    QTemporaryDir dir;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map;
    StateNode client;
    qel::refptr<VEXAConductor> conductor;
    qel::refptr<vexaDSPFactory> dspFactory{new vexaDSPFactory};
    UndoManager undo;
    qel::refptr<WritableLocations> writable{new WritableLocations};
    qel::refptr<InstrumentControllerManager> instruments;
    qel::refptr<Mixer> mixer;
    qel::refptr<SongArranger> engineArranger;
    qel::refptr<SongArrangerController> arranger;
    qel::refptr<MixerController> mixerNode;
    QString firstChannel;
    SilentDialogs dialogs;
    qel::refptr<SessionController> session;
    QString file;

private:
    void step()
    {
        m_longestGapMs = std::max(m_longestGapMs, m_sinceStep.nsecsElapsed() / 1e6);
        m_sinceStep.restart();
    }
    QElapsedTimer m_sinceStep;
    double m_longestGapMs = 0.0;
    QTimer m_idleTimer;
    int m_idlePasses = 0;
    double m_idleCpuMs = 0.0;
    /// The CPU time of each idle pass since the row began.
    std::vector<double> m_idlePassMs;
    /// The CPU time of the arranger node's dearest idle pass since the row
    /// began.
    double m_arrangerIdleMaxMs = 0.0;
    Content m_content;
    int m_wide;
};

// One session at a time: asking for another drops the one there was.
std::unique_ptr<BenchSession> g_bench;

BenchSession& benchOf(Content content, int wide = 0)
{
    if (!g_bench || g_bench->content() != content || g_bench->wide() != wide) {
        g_bench.reset();
        g_bench = std::make_unique<BenchSession>(content, wide);
    }
    return *g_bench;
}

BenchSession& bench()
{
    return benchOf(Content::Instruments);
}

BenchSession& clipsBench()
{
    return benchOf(Content::Clips);
}

void BM_SaveSession(benchmark::State& state)
{
    BenchSession& b = bench();
    b.measure(state, [&] {
        if (!b.session->saveSession(b.file))
            state.SkipWithError("not saved");
    });
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OpenSession(benchmark::State& state)
{
    BenchSession& b = bench();
    b.measure(state, [&] { b.session->openSession(b.file); });
    if (!b.session->loaded())
        state.SkipWithError("not loaded");
}
BENCHMARK(BM_OpenSession)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SaveSessionWithClips(benchmark::State& state)
{
    BenchSession& b = clipsBench();
    b.measure(state, [&] {
        if (!b.session->saveSession(b.file))
            state.SkipWithError("not saved");
    });
}
BENCHMARK(BM_SaveSessionWithClips)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OpenSessionWithClips(benchmark::State& state)
{
    BenchSession& b = clipsBench();
    b.measure(state, [&] { b.session->openSession(b.file); });
    if (!b.session->loaded())
        state.SkipWithError("not loaded");
    if (b.arranger->clips().size() != size_t(kClips + 1))
        state.SkipWithError("clips missing after the open");
}
BENCHMARK(BM_OpenSessionWithClips)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_OpenSessionWithManyChannels(benchmark::State& state)
{
    BenchSession& b = benchOf(Content::Channels, int(state.range(0)));
    b.measure(state, [&] { b.session->openSession(b.file); });
    if (!b.session->loaded())
        state.SkipWithError("not loaded");
    if (!b.mixerNode->channel(b.firstChannel))
        state.SkipWithError("channels missing after the open");
}
// The smaller session shows the growth: the time per channel stays the same.
BENCHMARK(BM_OpenSessionWithManyChannels)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Arg(kWideChannels / 4)
    ->Arg(kWideChannels);

/// Arguments: the clips, and 1 to open them beside a busy process.
void BM_OpenSessionWithManyClips(benchmark::State& state)
{
    BenchSession& b = benchOf(Content::ManyClips, int(state.range(0)));
    // Made after the set-up, which it would only slow down.
    std::unique_ptr<BusyNeighbour> neighbour;
    if (state.range(1) != 0)
        neighbour = std::make_unique<BusyNeighbour>();
    b.measure(state, [&] { b.session->openSession(b.file); });
    if (neighbour)
        state.SetLabel(neighbour->label());
    neighbour.reset();
    if (!b.session->loaded())
        state.SkipWithError("not loaded");
    if (b.arranger->clips().size() != size_t(state.range(0) + 1))
        state.SkipWithError("clips missing after the open");
}
BENCHMARK(BM_OpenSessionWithManyClips)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Args({kWideClips / 100, 0})
    ->Args({kWideClips / 100, 1})
    ->Args({kWideClips / 10, 0})
    ->Args({kWideClips / 10, 1})
    ->Args({kWideClips, 0})
    ->Args({kWideClips, 1});

// The same session opened again and again, as a user reopens one: each open
// costs what the second did (last_over_second_cpu) and keeps no memory
// (growth_kb, per open).
BENCHMARK(BM_OpenSessionWithManyClips)
    ->Name("BM_ReopenSessionWithManyClips")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kReopens)
    ->Args({kReopenedClips, 0})
    ->Args({kReopenedClips / 10, 0});

/// The wide clip session opened (untimed), then closed by New: the clips go
/// a piece at a time, each piece one change of the clip list, the event loop
/// running between them. "cpu_item_us", the close's CPU time per clip, stays
/// the same over the three sizes when no step of the close walks the clips
/// left (it grew with them: each clip's removal walked the clip node's list).
void BM_CloseSessionWithManyClips(benchmark::State& state)
{
    BenchSession& b = benchOf(Content::ManyClips, int(state.range(0)));
    double cpuMs = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        b.session->openSession(b.file);
        const bool opened = b.session->loaded() && b.arranger->clips().size() == size_t(state.range(0) + 1);
        state.ResumeTiming();
        if (!opened) {
            state.SkipWithError("not loaded");
            break;
        }
        const double before = benchmemory::processCpuMs();
        b.session->onNewSession();
        cpuMs += benchmemory::processCpuMs() - before;
        if (b.arranger->clips().size() != 1u)
            state.SkipWithError("clips left after the close");
    }
    state.counters["cpu_item_us"] = cpuMs * 1000.0 / double(state.iterations()) / double(state.range(0));
}
BENCHMARK(BM_CloseSessionWithManyClips)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Arg(kWideClips / 100)
    ->Arg(kWideClips / 10)
    ->Arg(kWideClips);

// The state file of the wide clip sessions read into the element table alone,
// by the scanner (second argument 0) and by QXmlStreamReader (1); the rate is
// megabytes of file per second.
void BM_ReadElementTable(benchmark::State& state)
{
    BenchSession& b = benchOf(Content::ManyClips, int(state.range(0)));
    QFile file(b.file);
    if (!file.open(QIODevice::ReadOnly)) {
        state.SkipWithError("no file");
        return;
    }
    const QByteArray xml = file.readAll();
    const auto reader = state.range(1) == 0 ? StateElementTable::Reader::Scanner
                                            : StateElementTable::Reader::StreamReader;
    StateElementTable table;
    for (auto _ : state) {
        QString error;
        if (!table.read(xml, StateDeSerializer::kMaxDepth, &error, reader))
            state.SkipWithError("not read");
    }
    if (table.lastReader() != reader)
        state.SkipWithError("read by the other reader");
    state.SetLabel(reader == StateElementTable::Reader::Scanner ? "scanner" : "stream reader");
    state.counters["mb_s"] =
        benchmark::Counter(double(xml.size()) / 1e6 * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["file_mb"] = double(xml.size()) / 1e6;
}
BENCHMARK(BM_ReadElementTable)
    ->Unit(benchmark::kMillisecond)
    ->Args({kWideClips / 100, 0})
    ->Args({kWideClips / 100, 1})
    ->Args({kWideClips / 10, 0})
    ->Args({kWideClips / 10, 1});

// The read of a wide clip session (the reader's constructor: the file read
// and its element table built, which an open does before it restores
// anything) against the whole open of the same file, both in CPU time:
// "read_ms", "open_ms" (the close of the session before included), and
// "read_share", the read's part of the open.
void BM_ReadAgainstOpen(benchmark::State& state)
{
    BenchSession& b = benchOf(Content::ManyClips, int(state.range(0)));
    double readMs = 0.0;
    double openMs = 0.0;
    for (auto _ : state) {
        double before = benchmemory::processCpuMs();
        {
            qel::refptr<StateDeSerializer> reader(
                new StateDeSerializer(b.file, nullptr, QString(), QString(), QStringLiteral("/"), 0));
            if (!reader->hasDocument())
                state.SkipWithError("not read");
        }
        readMs += benchmemory::processCpuMs() - before;
        before = benchmemory::processCpuMs();
        b.session->openSession(b.file);
        openMs += benchmemory::processCpuMs() - before;
        if (!b.session->loaded())
            state.SkipWithError("not loaded");
    }
    const double runs = double(state.iterations());
    state.counters["read_ms"] = readMs / runs;
    state.counters["open_ms"] = openMs / runs;
    state.counters["read_share"] = readMs / openMs;
    state.counters["file_mb"] = double(QFileInfo(b.file).size()) / 1e6;
}
BENCHMARK(BM_ReadAgainstOpen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Arg(kWideClips / 10)
    ->Arg(kWideClips);

// The save of a wide clip session against its open, in place, as Ctrl+S
// saves it once the song stands open: "save_ms" and "open_ms" in CPU time
// (the thread that writes the bytes to the disk counted, and the idle passes
// that run in the save's passes of the event loop, as in the open's),
// "save_share" the one over the other, "save_wall_ms" the save's wall-clock
// time, and "save_gap_ms", the longest wall-clock stretch between two passes
// of the event loop while the save ran (the window answers at every pass).
// "save_idle_ms" is the part of save_ms the idle passes took. "one_go_ms" is
// the same document written in one go, the writer without a handler and the
// file written on this thread (the window would not answer meanwhile), in
// CPU time, and "save_over_one_go" the save's own time (less the idle
// passes) over it: what keeping the window answering costs the save. The file is the one the open
// read, written again: "file_mb". Targets: a save under 0.7 of the open's
// CPU time and under 1.25 times the write in one go, and no stretch without
// a pass above 300 ms (the save's longest stretch of work is 250 ms,
// kMostWorkMs).
void BM_SaveAgainstOpen(benchmark::State& state)
{
    BenchSession& b = benchOf(Content::ManyClips, int(state.range(0)));
    double saveMs = 0.0;
    double openMs = 0.0;
    double saveWallMs = 0.0;
    double longestGapMs = 0.0;
    double oneGoMs = 0.0;
    double idleMs = 0.0;
    // Fires at the first pass of the event loop 10 ms after it last fired
    // (one that fired at every pass would keep the loop that waits for the
    // disk from ever waiting, and its turns would count as the save's).
    QElapsedTimer sincePass;
    double gapMs = 0.0;
    QTimer pass;
    pass.setTimerType(Qt::PreciseTimer);
    pass.setInterval(10);
    QObject::connect(&pass, &QTimer::timeout, [&] {
        gapMs = std::max(gapMs, sincePass.nsecsElapsed() / 1e6);
        sincePass.restart();
    });
    for (auto _ : state) {
        double before = benchmemory::processCpuMs();
        b.session->openSession(b.file);
        openMs += benchmemory::processCpuMs() - before;
        if (!b.session->loaded())
            state.SkipWithError("not loaded");
        // What the open freed goes back first (as after the set-up): glibc
        // would otherwise merge those blocks at the first large request of
        // whichever write comes first.
        malloc_trim(0);
        gapMs = 0.0;
        pass.start();
        sincePass.start();
        QElapsedTimer wall;
        wall.start();
        before = benchmemory::processCpuMs();
        const double idleBefore = b.idleCpuMs();
        if (!b.session->saveSession(b.file))
            state.SkipWithError("not saved");
        saveMs += benchmemory::processCpuMs() - before;
        idleMs += b.idleCpuMs() - idleBefore;
        saveWallMs += wall.nsecsElapsed() / 1e6;
        gapMs = std::max(gapMs, sincePass.nsecsElapsed() / 1e6);
        pass.stop();
        longestGapMs = std::max(longestGapMs, gapMs);
        before = benchmemory::processCpuMs();
        {
            QByteArray document;
            QBuffer buffer(&document);
            buffer.open(QIODevice::WriteOnly);
            qel::refptr<StateSerializer> writer(new StateSerializer(b.map.get()));
            if (!writer->writeFile(&buffer, {"/Client/"}, QString::fromLatin1(SessionController::kSessionVersion),
                                   nullptr) ||
                !b.writable->writeFile(b.file, document, QStringLiteral("Session file")))
                state.SkipWithError("not written in one go");
        }
        oneGoMs += benchmemory::processCpuMs() - before;
    }
    const double runs = double(state.iterations());
    state.counters["save_ms"] = saveMs / runs;
    state.counters["open_ms"] = openMs / runs;
    state.counters["save_share"] = saveMs / openMs;
    state.counters["save_wall_ms"] = saveWallMs / runs;
    state.counters["save_gap_ms"] = longestGapMs;
    state.counters["save_idle_ms"] = idleMs / runs;
    state.counters["one_go_ms"] = oneGoMs / runs;
    state.counters["save_over_one_go"] = (saveMs - idleMs) / oneGoMs;
    state.counters["file_mb"] = double(QFileInfo(b.file).size()) / 1e6;
}
BENCHMARK(BM_SaveAgainstOpen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->Arg(kWideClips / 10)
    ->Arg(kWideClips);

// Group sessions: every MIDI clip of a wide session is a child of one group
// clip ("MultiClip"), 5,000, 10,000 and 20,000 of them, and the 20,000 once
// more beside a busy process (second argument 1, as for the wide clip
// sessions). Opening grows with the clips as a flat session's does:
// "item_us", the time per clip, stays the same over the three sizes (it grew
// with the size while each child joining its group looked through, and
// republished, all the children before it).
std::unique_ptr<BenchSession> g_groupBench;

/// The wide session of `clips` MIDI clips, opened, grouped under one new
/// group clip and saved again.
BenchSession& groupBenchOf(int clips)
{
    if (g_groupBench && g_groupBench->wide() == clips)
        return *g_groupBench;
    // One session at a time.
    g_bench.reset();
    g_groupBench.reset();
    g_groupBench = std::make_unique<BenchSession>(Content::ManyClips, clips);
    BenchSession& b = *g_groupBench;
    b.session->openSession(b.file);
    const std::vector<qel::refptr<ClipController>> made = b.arranger->clips();
    ClipController* group = b.arranger->clipFactory()->createClip("MultiClip");
    if (!group)
        qFatal("No group clip made");
    const QString groupId = QString::fromStdString(group->name());
    for (const qel::refptr<ClipController>& clip : made)
        if (clip->name() != "Preview")
            controllers::setText(b.map->property(clip->path() + "/ParentID").get(), groupId);
    if (!b.session->saveSession(b.file))
        qFatal("The group session could not be saved");
    // Gone with the application, before the objects it relies on.
    static const bool cleanUp = [] {
        qAddPostRoutine([] { g_groupBench.reset(); });
        return true;
    }();
    Q_UNUSED(cleanUp);
    return b;
}

/// Arguments: the clips, and 1 to open them beside a busy process.
void BM_OpenGroupSession(benchmark::State& state)
{
    const int clips = int(state.range(0));
    BenchSession& b = groupBenchOf(clips);
    std::unique_ptr<BusyNeighbour> neighbour;
    if (state.range(1) != 0)
        neighbour = std::make_unique<BusyNeighbour>();
    b.measure(state, [&] { b.session->openSession(b.file); });
    if (neighbour)
        state.SetLabel(neighbour->label());
    neighbour.reset();
    if (!b.session->loaded())
        state.SkipWithError("not loaded");
    // The clips, the group and the preview clip.
    if (b.arranger->clips().size() != size_t(clips + 2))
        state.SkipWithError("clips missing after the open");
    const CompoundClipController* group = nullptr;
    for (const qel::refptr<ClipController>& clip : b.arranger->clips())
        if (auto* found = dynamic_cast<const CompoundClipController*>(clip.get()))
            group = found;
    if (!group || group->childClips().size() != size_t(clips))
        state.SkipWithError("the group lost children in the open");
}
BENCHMARK(BM_OpenGroupSession)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Args({5000, 0})
    ->Args({10000, 0})
    ->Args({20000, 0})
    ->Args({20000, 1});

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], kSpinArgument) == 0)
        BusyNeighbour::spin();
    // The heap the program runs with.
    platform::restartWithHugePageHeap(argv);
    // The recent list goes to a settings folder of the run's own.
    return benchmain::runInFoldersOfItsOwn(argc, argv, {"XDG_CONFIG_HOME"}, [] { g_bench.reset(); });
}
