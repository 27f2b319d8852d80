// Loading the personality folder at start: 20 personalities of the size a
// full-featured controller needs (an 8-knob and an 8-fader group, a row of
// buttons, transport, navigation, display, note substitution with 16 pad
// rules, tempo sync and script handlers), each in its own sub-folder, read
// and made once in a host of its own (16 started at once), and checked by
// the factory. Each host costs about 0.1 s of processor time, most of it
// the start of a Qt program (its libraries, the QML engine), so this takes
// about 2 s on one core and a fraction of that on several; the program's
// own thread waits for none of them (it runs its event loop meanwhile), its
// processor time the CPU column. The same for 500 of them, with the GUI
// thread's time printed (target: under 1 s). Also the making of one
// controller from a loaded personality (what a device update costs per
// device: a host started and the document made again).
//
// And the MIDI thread's side: one control change dispatched, on a thread of
// its own, through a personality of 8 groups of 8 knobs and 20 single
// controls, the number taken by none of them (every group and control is
// looked at, then the navigation and transport buttons) and by the last
// control (its value left for the GUI thread). Target: under 2 us per
// message, no lock and no allocation on the dispatching thread (the
// allocation counter reports allocations and frees per message).
//
// The GUI thread's side of a knob: all twenty controller functions' lists
// over a mixer of 64 instrument channels (window of 8 at its far end, an
// edited clip, the factory's knob lists). Target: under 0.1 ms for all of
// them. One device value applied to a mixer volume, soft takeover on and
// the edit grouped into an open undo step. Target: under 0.005 ms. And
// 1,000 parameter names shortened for an 8-character display. Target:
// under 1 ms.
//
// The bindings of a personality's controls: a change of each of eight
// bound mixer volumes fed back to its fader (0.1 ms for the eight), one
// idle step over 64 bindings letting go of 24 references (0.2 ms), one bank
// step re-binding eight faders to the next channels (1 ms).
//
// A hostile personality folder (100 folders of 10,000 files, or 12,000
// sub-folders): the window's answer while it loads (target: under 100 ms).
// 3,000 personalities loading and a device appearing meanwhile: the time
// until it has its controller (target: under 2 s).
//
// Wall time of the loading thread; run pinned to one core:
//   taskset -c 2 build/bin/TactilinkBench
#include "Undo/UndoManager.h"
#include "controller/Tactilink/AbbreviateText.h"
#include "controller/Tactilink/Controls.h"
#include "controller/Tactilink/DeviceEditGrouping.h"
#include "controller/Tactilink/DeviceValueRules.h"
#include "controller/Tactilink/FunctionTable.h"
#include "controller/Tactilink/LearnedMapping.h"
#include "controller/Tactilink/MappingFolder.h"
#include "controller/Tactilink/PersonalityLink.h"
#include "controller/Tactilink/TactilinkFactory.h"
#include "controller/Tactilink/TactilinkScriptedController.h"
#include "gui/QmlTypes.h"
#include "Support/PropertyValues.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateNode.h"
#include "StateMap/StateTranslator/NormalizedFloatTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelUtils/qelMidiMessage.h"
#include "TestSupport/AllocationCounter.h"
#include "BenchTarget.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <QTemporaryDir>

namespace {

constexpr int kPersonalities = 20;

QByteArray personality(int n)
{
    QString pads;
    for (int pad = 0; pad < 16; ++pad)
        pads += QStringLiteral("        NoteMap { id: pad%1; noteIn: %2; noteOut: %3 }\n").arg(pad).arg(36 + pad).arg(48 + pad);
    QString padList;
    for (int pad = 0; pad < 16; ++pad)
        padList += QStringLiteral("pad%1%2").arg(pad).arg(pad < 15 ? ", " : "");
    QString buttons;
    for (int button = 0; button < 10; ++button)
        buttons += QStringLiteral("    Control { cc: %1; type: Control.Button; buttonActs: Control.OnPressAndOnRelease\n"
                                  "        onValueChangedFromApp: midiOut.send([0xB0, cc, value > 0 ? 127 : 0]) }\n")
                       .arg(40 + button);
    return QStringLiteral("import QtQml 2.15\n"
                          "import VarnelControl 1.0\n"
                          "Keyboard {\n"
                          "    id: root\n"
                          "    deviceNameRegExp: \"Bench Keys %1( .*)?\"\n"
                          "    bankSize: 8\n"
                          "    property var lastTexts: []\n"
                          "    function show(index, text) { var t = lastTexts.slice(); t[index] = text; lastTexts = t }\n"
                          "    onInitialized: if (midiOut) midiOut.sendIdentityRequest()\n"
                          "    onSysExReceived: console.debug(message.length)\n"
                          "    ControlGroup { cc: [20, 21, 22, 23, 24, 25, 26, 27]; groupFunction: ControlGroup.SmartKnobs\n"
                          "        onValueTextualRepresentationChangedFromApp: root.show(index, text) }\n"
                          "    ControlGroup { cc: [70, 71, 72, 73, 74, 75, 76, 77]; groupFunction: ControlGroup.MixerChannelVolume\n"
                          "        softTakeOver: true }\n"
                          "%2"
                          "    Transport { record: 100; play: 101; stop: 102; ffwd: 103; rewind: 104; loop: 105 }\n"
                          "    Navigation { left: 110; right: 111; up: 112; down: 113; enter: 114 }\n"
                          "    Display { instrumentNameMaxLength: 12\n"
                          "        onCurrentInstrumentNameChanged: root.show(8, currentInstrumentName) }\n"
                          "    TempoSync { portNameRegExp: \".*Clock\" }\n"
                          "    NoteSubstitution {\n"
                          "        portNameRegExp: \".*Pads\"\n"
                          "        noteMap: [%3]\n"
                          "%4"
                          "    }\n"
                          "}\n")
        .arg(n)
        .arg(buttons, padList, pads)
        .toUtf8();
}

struct Folder
{
    explicit Folder(int count = kPersonalities)
    {
        for (int n = 0; n < count; ++n) {
            const QString sub = dir.filePath(QStringLiteral("Bench%1").arg(n));
            QDir().mkpath(sub);
            QFile file(sub + QStringLiteral("/personality.qml"));
            file.open(QIODevice::WriteOnly);
            file.write(personality(n));
        }
    }
    QTemporaryDir dir;
};

/// Loads `folder` into `factory` and runs the event loop until every
/// document has been tried.
void loadAll(TactilinkFactory& factory, const QString& folder)
{
    factory.loadPersonalities(folder);
    // Waits in the event loop as the program does (a deadline given to
    // processEvents would make it spin instead), woken by the hosts'
    // answers and their deadlines.
    while (factory.isLoading())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

struct Rig
{
    Rig() { registerQmlTypes(); }
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
    StateNode client{nullptr, "Client", map.get(), false};
};

class SilentPort : public qelMidiOutDevice
{
public:
    std::string name() const override { return "Bench Keys Out"; }
    void send(const qelMidiMessage&) override {}
    void startTempoSync(double) override {}
    void pauseTempoSync() override {}
    void resumeTempoSync() override {}
};

void BM_LoadTwentyPersonalities(benchmark::State& state)
{
    Folder folder;
    Rig rig;
    for (auto _ : state) {
        // A fresh factory each time: its engine is new, as at start.
        qel::refptr<TactilinkFactory> factory(new TactilinkFactory(&rig.client, rig.map.get(), nullptr));
        loadAll(*factory, folder.dir.path());
        if (factory->personalities().size() != size_t(kPersonalities))
            state.SkipWithError("a personality did not load");
    }
    state.counters["personalities"] = kPersonalities;
}
BENCHMARK(BM_LoadTwentyPersonalities)->Unit(benchmark::kMillisecond)->Iterations(10);

/// The GUI thread's processor time, and the longest it was held: how much
/// later than due a timer due every kProbeMs ran, from its start; and the
/// same less the time the thread was ready to run but waited for a
/// processor (the kernel's schedstat), which is what the thread itself
/// held on a loaded machine. (Each of the probe's own turns costs the
/// thread a wake-up: rarely, so that they weigh little beside what is
/// measured.)
class GuiThreadTime
{
public:
    static constexpr qint64 kProbeMs = 50;

    GuiThreadTime() : m_startCpu(threadCpuSeconds())
    {
        m_lastWaited = waitedMs();
        m_clock.start();
        m_timer.setInterval(int(kProbeMs));
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
    }
    ~GuiThreadTime()
    {
        if (m_schedstat >= 0)
            ::close(m_schedstat);
    }
    double cpuSeconds() const { return threadCpuSeconds() - m_startCpu; }
    qint64 longestHoldMs()
    {
        tick();
        return std::max<qint64>(0, m_longest - kProbeMs);
    }
    /// The longest hold less the waits for a processor within it (-1:
    /// the kernel does not say).
    qint64 longestOwnHoldMs()
    {
        tick();
        return m_lastWaited < 0 ? -1 : std::max<qint64>(0, m_longestOwn - kProbeMs);
    }

private:
    static double threadCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
    }
    /// How long this thread has waited for a processor, in all (-1:
    /// unknown).
    qint64 waitedMs() const
    {
        char text[128];
        const ssize_t size = m_schedstat < 0 ? -1 : ::pread(m_schedstat, text, sizeof text - 1, 0);
        if (size <= 0)
            return -1;
        text[size] = '\0';
        // "<time run> <time waited> <turns>", in nanoseconds.
        char* end = nullptr;
        std::strtoull(text, &end, 10);
        const unsigned long long waited = std::strtoull(end, nullptr, 10);
        return qint64(waited / 1000000);
    }
    void tick()
    {
        const qint64 now = m_clock.elapsed();
        const qint64 waited = waitedMs();
        m_longest = std::max(m_longest, now - m_last);
        m_longestOwn = std::max(m_longestOwn, now - m_last - (waited - m_lastWaited));
        m_last = now;
        m_lastWaited = waited;
    }
    const double m_startCpu;
    const int m_schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    QElapsedTimer m_clock;
    QTimer m_timer;
    qint64 m_last = 0;
    qint64 m_longest = 0;
    qint64 m_lastWaited = -1;
    qint64 m_longestOwn = 0;
};

// 500 harmless personalities (the full-featured one above, each for a
// device of its own) loaded at start: the GUI thread's share is handing
// each document to the launcher thread (which reads it and starts its
// host), taking the host's answer and letting it go; it waits for no host.
// Target: under 1 s of the GUI thread's processor time for the 500
// (gui_cpu_s), the longest hold of its event loop (longest_hold_ms) a
// small part of that; longest_own_hold_ms is that hold less the time the
// thread waited for a processor, which a loaded machine adds. The time
// column is the wall time until the table is full (sixteen hosts at a
// time, each a Qt program's start).
void BM_LoadFiveHundredPersonalities(benchmark::State& state)
{
    constexpr int kMany = 500;
    Folder folder(kMany);
    Rig rig;
    double cpu = 0;
    qint64 held = 0;
    qint64 heldItself = 0;
    for (auto _ : state) {
        qel::refptr<TactilinkFactory> factory(new TactilinkFactory(&rig.client, rig.map.get(), nullptr));
        GuiThreadTime gui;
        loadAll(*factory, folder.dir.path());
        cpu = gui.cpuSeconds();
        held = gui.longestHoldMs();
        heldItself = gui.longestOwnHoldMs();
        if (factory->personalities().size() != size_t(kMany))
            state.SkipWithError("a personality did not load");
    }
    state.counters["personalities"] = kMany;
    state.counters["gui_cpu_s"] = cpu;
    state.counters["longest_hold_ms"] = double(held);
    state.counters["longest_own_hold_ms"] = double(heldItself);
    benchtarget::setTarget(state, "gui_cpu_s < 1");
    std::printf("500 personalities loaded: the GUI thread's time %.3f s (target under 1 s), its longest hold %lld ms "
                "(%lld ms not waiting for a processor)\n",
                cpu, static_cast<long long>(held), static_cast<long long>(heldItself));
}
BENCHMARK(BM_LoadFiveHundredPersonalities)->Unit(benchmark::kMillisecond)->Iterations(1);

/// A folder in memory where the machine has one (/dev/shm): thousands of
/// entries are made and removed in seconds there.
QString manyEntriesTemplate()
{
    return QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm/varnel-bench-XXXXXX")
                                                    : QDir::tempPath() + QStringLiteral("/varnel-bench-XXXXXX");
}

/// The window's answer while a hostile personality folder loads: 100
/// folders of 10,000 plain files (range 0), or 12,000 empty sub-folders
/// (range 1), made once. window_answer_ms: from loadPersonalities() to an
/// event posted right after it running (target: under 100 ms, the listing
/// is off the GUI thread); listed_ms: until the listing (one budget of
/// entries for the whole folder) is handed back and the load over.
void BM_WindowAnswersWhileAHugeFolderLoads(benchmark::State& state)
{
    const bool files = state.range(0) == 0;
    QTemporaryDir dir(manyEntriesTemplate());
    for (int folder = 0; folder < (files ? 100 : 12000); ++folder) {
        const QByteArray sub = QFile::encodeName(dir.filePath(QStringLiteral("F%1").arg(folder, 5, 10, QLatin1Char('0'))));
        ::mkdir(sub.constData(), 0700);
        for (int file = 0; files && file < 10000; ++file) {
            const QByteArray name = sub + "/entry" + QByteArray::number(file);
            const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
        }
    }
    Rig rig;
    qint64 answered = 0;
    qint64 listed = 0;
    for (auto _ : state) {
        qel::refptr<TactilinkFactory> factory(new TactilinkFactory(&rig.client, rig.map.get(), nullptr));
        QElapsedTimer clock;
        clock.start();
        bool ran = false;
        factory->loadPersonalities(dir.path());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&] { ran = true; }, Qt::QueuedConnection);
        while (!ran)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        answered = clock.elapsed();
        while (factory->isLoading())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        listed = clock.elapsed();
    }
    state.counters["window_answer_ms"] = double(answered);
    state.counters["listed_ms"] = double(listed);
    benchtarget::setTarget(state, "window_answer_ms < 100");
    std::printf("%s: the window answered in %lld ms (target under 100 ms); listed in %lld ms\n",
                files ? "100 folders of 10,000 files" : "12,000 sub-folders", static_cast<long long>(answered),
                static_cast<long long>(listed));
}
BENCHMARK(BM_WindowAnswersWhileAHugeFolderLoads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

/// 3,000 personalities (the full-featured one above) loading at start, and
/// a device that appears as they begin to load, named by the first of
/// them: controller_ms, until its controller is made (target: under 2 s;
/// it waits for the table TactilinkFactory::kTableWait at most, then takes
/// what is known). The load is let go then (the whole table would take
/// minutes).
void BM_DeviceControllerWhileThreeThousandLoad(benchmark::State& state)
{
    constexpr int kMany = 3000;
    QTemporaryDir dir(manyEntriesTemplate());
    for (int n = 0; n < kMany; ++n) {
        const QString sub = dir.filePath(QStringLiteral("Bench%1").arg(n, 4, 10, QLatin1Char('0')));
        QDir().mkpath(sub);
        QFile file(sub + QStringLiteral("/personality.qml"));
        file.open(QIODevice::WriteOnly);
        file.write(personality(n));
    }
    Rig rig;
    qel::refptr<qelIdentifiedDevice> device(new qelIdentifiedDevice("Bench Keys 0", "Bench Keys 0"));
    device->midiOutPorts().push_back(qel::refptr<qelMidiOutDevice>(new SilentPort));
    qint64 made = 0;
    for (auto _ : state) {
        qel::refptr<TactilinkFactory> factory(new TactilinkFactory(&rig.client, rig.map.get(), nullptr));
        QElapsedTimer clock;
        clock.start();
        factory->loadPersonalities(dir.path());
        bool answered = false;
        qel::refptr<MIDIKeyboardController> controller;
        std::shared_ptr<void> request = factory->requestController(
            &rig.client, "Bench controller", rig.map.get(), device.get(),
            [&](qel::refptr<MIDIKeyboardController> made) {
                answered = true;
                controller = std::move(made);
            });
        while (!answered)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        made = clock.elapsed();
        if (!qobject_cast<TactilinkScriptedController*>(controller.get()))
            state.SkipWithError("the device's personality was not known in time");
        controller = nullptr;
    }
    state.counters["controller_ms"] = double(made);
    benchtarget::setTarget(state, "controller_ms < 2000");
    std::printf("3,000 personalities loading: the device's controller in %lld ms (target under 2000 ms)\n",
                static_cast<long long>(made));
}
BENCHMARK(BM_DeviceControllerWhileThreeThousandLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MakeOneController(benchmark::State& state)
{
    Folder folder;
    Rig rig;
    qel::refptr<TactilinkFactory> factory(new TactilinkFactory(&rig.client, rig.map.get(), nullptr));
    loadAll(*factory, folder.dir.path());
    qel::refptr<qelIdentifiedDevice> device(new qelIdentifiedDevice("Bench Keys 7", "Bench Keys 7"));
    device->midiOutPorts().push_back(qel::refptr<qelMidiOutDevice>(new SilentPort));
    for (auto _ : state) {
        qel::refptr<MIDIKeyboardController> controller =
            factory->createController(&rig.client, "Bench controller", rig.map.get(), device.get());
        if (!qobject_cast<TactilinkScriptedController*>(controller.get()))
            state.SkipWithError("no scripted controller");
    }
}
BENCHMARK(BM_MakeOneController)->Unit(benchmark::kMillisecond)->Iterations(20);

QByteArray dispatchPersonality()
{
    QString parts;
    for (int group = 0; group < 8; ++group) {
        QStringList numbers;
        for (int knob = 0; knob < 8; ++knob)
            numbers << QString::number(group * 8 + knob);
        parts += QStringLiteral("    ControlGroup { cc: [%1] }\n").arg(numbers.join(QStringLiteral(", ")));
    }
    for (int control = 0; control < 20; ++control)
        parts += QStringLiteral("    Control { cc: %1 }\n").arg(70 + control);
    return QStringLiteral("import QtQml 2.15\n"
                          "import VarnelControl 1.0\n"
                          "Keyboard {\n"
                          "    deviceNameRegExp: \"Bench Knobs\"\n"
                          "%1"
                          "    Navigation { left: 110; right: 111; up: 112; down: 113; enter: 114; focusNext: 115; focusPrev: 116 }\n"
                          "    Transport { record: 100; play: 101; stop: 102; ffwd: 103; rewind: 104; loop: 105 }\n"
                          "}\n")
        .arg(parts)
        .toUtf8();
}

class BenchInPort : public qelMidiInDevice
{
public:
    std::string name() const override { return "Bench Knobs"; }
    bool start(qelDeviceCallback*) override { return true; }
    bool stop() override { return true; }
    bool feedsMidiProcessors() const override { return true; }
};

void BM_DispatchControlChange(benchmark::State& state)
{
    const int cc = int(state.range(0));
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("Knobs")));
    QFile file(dir.filePath(QStringLiteral("Knobs/knobs.qml")));
    file.open(QIODevice::WriteOnly);
    file.write(dispatchPersonality());
    file.close();
    Rig rig;
    qel::refptr<TactilinkFactory> factory(new TactilinkFactory(&rig.client, rig.map.get(), nullptr));
    loadAll(*factory, dir.path());
    qel::refptr<qelIdentifiedDevice> device(new qelIdentifiedDevice("Bench Knobs", "Bench Knobs"));
    device->midiInPorts().push_back(qel::refptr<qelMidiInDevice>(new BenchInPort));
    qel::refptr<MIDIKeyboardController> made =
        factory->createController(&rig.client, "Bench controller", rig.map.get(), device.get());
    auto* controller = qobject_cast<TactilinkScriptedController*>(made.get());
    if (!controller) {
        state.SkipWithError("no scripted controller");
        return;
    }
    controller->activate();
    qelMidiInDevice* port = device->midiInPorts()[0].get();
    qelMidiMessage message(0xB0, uint8_t(cc), 64);
    std::thread([&] { controller->processMidiMessages(port, 1, &message); }).join(); // adopts the table
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty()) {
        state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
        return;
    }
    // On a thread of its own, as on the MIDI input thread: a value it hands
    // on waits (coalesced) for this thread, which takes it between batches,
    // outside the time.
    constexpr int kBatch = 1000;
    long allocations = 0;
    long frees = 0;
    for (auto _ : state) {
        double seconds = 0.0;
        std::thread midi([&] {
            varnel::test::CountAllocations midiThread;
            const auto begin = std::chrono::steady_clock::now();
            for (int i = 0; i < kBatch; ++i)
                controller->processMidiMessages(port, 1, &message);
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            allocations += midiThread.count();
            frees += midiThread.frees();
        });
        midi.join();
        state.SetIterationTime(seconds / kBatch);
        QCoreApplication::processEvents();
    }
    state.counters["allocations/message"] = double(allocations) / double(state.iterations()) / kBatch;
    state.counters["frees/message"] = double(frees) / double(state.iterations()) / kBatch;
}
// 127: nobody's number; 89: the last of the 20 controls. Manual time: per
// message, on the dispatching thread.
BENCHMARK(BM_DispatchControlChange)->Arg(127)->Arg(89)->UseManualTime()->Iterations(1000)->Unit(benchmark::kNanosecond);

/// A mixer of 64 instrument channels (and the fixed ones), each with its
/// instrument's name and its five states, an edited clip on the first, and
/// four knob and two reverb parameters in the factory's lists.
struct MixerStates
{
    MixerStates()
    {
        QStringList channels{QStringLiteral("Out1"), QStringLiteral("Preview")};
        for (int n = 0; n < 64; ++n)
            channels << QStringLiteral("{%1-channel}").arg(n, 8, 10, QLatin1Char('0'));
        keep("/Client/Mixer/Channels", StringListTranslator::createInitialState(0, 0, channels));
        for (const QString& channel : channels) {
            const std::string base = "/Client/Mixer/" + channel.toStdString();
            const std::string instrument = "inst" + channel.toStdString();
            keep(base + "/Instrument1", StringTranslator::createInitialState(instrument, true));
            keep("/Client/Instruments/" + instrument + "/DisplayName", StringTranslator::createInitialState("Piano", true));
            for (const char* state : {"/Volume", "/Pan"})
                keep(base + state, level(0.5f));
            for (const char* state : {"/GUIOpen", "/Mute", "/Solo"})
                keep(base + state, TwoStateTranslator::createInitialState(false, false, "Off", "On"));
        }
        keep("/Client/Arranger/EditClip", StringTranslator::createInitialState("clip", true));
        keep("/Client/Arranger/SelectedClip", StringTranslator::createInitialState("clip", true));
        keep("/Client/Arranger/Clips/clip/InstrumentId",
             StringTranslator::createInitialState("inst" + channels.last().toStdString(), true));
        keep("/Client/Instruments/Preview/InstrumentXml", StringTranslator::createInitialState("", true));
        keep("/Client/TactilinkFactory/KnobParameters",
             StringListTranslator::createInitialState(0, 0, {"/fx/Time", "/fx/Feedback", "/fx/Mix", "/fx/Tone"}));
        keep("/Client/TactilinkFactory/ReverbParameters",
             StringListTranslator::createInitialState(0, 0, {"/reverb/Size", "/reverb/Mix"}));
    }
    static State level(float value)
    {
        return NormalizedFloatTranslator::createInitialState(value, 0.5f, 0.0f, 1.0f, 0.0f, "%.2f",
                                                             NormalizedCurve::Linear);
    }
    Property* keep(const std::string& path, const State& initial)
    {
        held.push_back(rig.map->createProperty(path, initial, true));
        return held.back().get();
    }

    Rig rig;
    std::vector<qel::refptr<Property>> held;
};

void BM_AllFunctionListsOver64Channels(benchmark::State& state)
{
    MixerStates mixer;
    const qel::Tactilink::FunctionTable table = qel::Tactilink::buildFunctionTable(mixer.rig.map.get(), 8);
    for (const auto& entry : table)
        entry.second->setBankPosition(56);
    if (table.at("MixerChannelVolume")->propertyPaths().size() != 8
        || table.at("SelectedMixerChannelVolume")->propertyPaths().front().empty()) {
        state.SkipWithError("the functions name nothing");
        return;
    }
    size_t paths = 0;
    for (auto _ : state)
        for (const auto& entry : table) {
            paths += entry.second->propertyPaths().size();
            paths += entry.second->namePaths().size();
            paths += entry.second->textPaths().size();
        }
    state.counters["paths"] = double(paths) / double(state.iterations());
}
BENCHMARK(BM_AllFunctionListsOver64Channels)->Unit(benchmark::kMicrosecond);

void BM_ApplyOneDeviceValue(benchmark::State& state)
{
    MixerStates mixer;
    Property* volume = mixer.keep("/Client/Mixer/{bench}/Volume", MixerStates::level(0.0f));
    UndoManager undo;
    undo.registerProperty(volume);
    qel::Tactilink::DeviceEditGrouping edits([] { return int64_t(1000); });
    edits.setUndoManager(&undo, nullptr);
    qel::Tactilink::DeviceValueRules rules(edits);
    // The knob has picked the value up: every value applies.
    rules.applyAbsolute(volume, 0, 0, qel::Tactilink::DeviceValueRules::SoftTakeOver);
    int value = 0;
    for (auto _ : state) {
        value = (value + 1) & 0x3F;
        rules.applyAbsolute(volume, 0, value, qel::Tactilink::DeviceValueRules::SoftTakeOver);
    }
    if (qel::Tactilink::valueAsMidi(volume) != value)
        state.SkipWithError("the value did not follow the knob");
    state.counters["undo steps"] = undo.count();
}
BENCHMARK(BM_ApplyOneDeviceValue)->Unit(benchmark::kNanosecond);

void BM_AbbreviateThousandNames(benchmark::State& state)
{
    const char* const words[] = {"Cutoff", "Frequency", "Resonance", "Reverb", "Send", "Chorus", "Depth",
                                 "Attack", "Release", "MIDI", "Channel", "Stereo", "Piano", "Delay", "Time"};
    std::vector<QByteArray> names;
    for (int n = 0; n < 1000; ++n)
        names.push_back(QByteArray(words[n % 15]) + ' ' + words[(n * 7 + 3) % 15] + ' ' + QByteArray::number(n % 10));
    size_t bytes = 0;
    for (auto _ : state)
        for (const QByteArray& name : names)
            bytes += size_t(qel::Tactilink::abbreviateText(name, 8).size());
    state.counters["bytes/name"] = double(bytes) / double(state.iterations()) / 1000.0;
}
BENCHMARK(BM_AbbreviateThousandNames)->Unit(benchmark::kMicrosecond);
// A learnable controller's translation on the MIDI thread: 1,000 control
// changes against 12 learned entries (one in four of a control not
// learned), one table word read each, no lock. Target: under 0.2 ms per
// 1,000, no allocation.
void BM_TranslateLearnedControlChanges(benchmark::State& state)
{
    qel::Tactilink::LearnedMapping mapping;
    std::vector<qel::Tactilink::MidiLearnEntry> entries;
    for (int index = 1; index <= qel::Tactilink::LearnedMapping::kControls; ++index)
        entries.push_back({index, uint8_t(40 + index), 0, uint8_t(index % 5)});
    mapping.replace(entries);
    constexpr int kMessages = 1000;
    std::vector<qelMidiMessage> messages;
    std::vector<std::array<unsigned char, 3>> sent;
    for (int i = 0; i < kMessages; ++i) {
        sent.push_back({0xB0, uint8_t(37 + i % 16), uint8_t(i % 128)});
        messages.emplace_back(sent.back().data(), 3);
    }
    const std::string uncounted = varnel::test::uncountedAllocationKinds();
    if (!uncounted.empty()) {
        state.SkipWithError(("the allocation counter misses: " + uncounted).c_str());
        return;
    }
    long allocations = 0;
    for (auto _ : state) {
        varnel::test::CountAllocations midiThread;
        for (int i = 0; i < kMessages; ++i) {
            std::copy(sent[size_t(i)].begin(), sent[size_t(i)].end(), messages[size_t(i)].bytes.begin());
            mapping.translate(messages[size_t(i)]);
        }
        benchmark::DoNotOptimize(messages.data());
        allocations += midiThread.count();
    }
    state.counters["allocations/1000"] = double(allocations) / double(state.iterations());
}
BENCHMARK(BM_TranslateLearnedControlChanges)->Unit(benchmark::kMicrosecond);

// A device's learned mapping read as a controller is made for it, from a
// mapping file of 16 MB (four million records, of which only the first
// twelve can be used), and then 1,000 control changes of controls not
// learned translated against it. Target: under 1 ms for the read, the
// translation as with a file of twelve records.
void BM_ReadAHugeMappingFileAndTranslate(benchmark::State& state)
{
    QTemporaryDir dir;
    const qel::Tactilink::MappingFolder folder(dir.path());
    folder.save(QStringLiteral("Bench Keys"), QByteArray(4, '\x01'));
    QFile file(folder.filePath(QStringLiteral("Bench Keys")));
    if (!file.resize(16 * 1024 * 1024)) {
        state.SkipWithError("the mapping file cannot be made");
        return;
    }
    std::vector<qelMidiMessage> messages;
    for (int i = 0; i < 1000; ++i)
        messages.emplace_back(0xB0, uint8_t(40 + i % 80), uint8_t(i % 128));
    double readSeconds = 0.0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        qel::Tactilink::LearnedMapping mapping;
        mapping.replace(qel::Tactilink::LearnedMapping::parse(
            folder.load(QStringLiteral("Bench Keys"), qel::Tactilink::LearnedMapping::kMaxFileBytes)));
        readSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        for (qelMidiMessage& message : messages)
            benchmark::DoNotOptimize(mapping.translate(message));
    }
    state.counters["read ms"] = 1000.0 * readSeconds / double(state.iterations());
}
BENCHMARK(BM_ReadAHugeMappingFileAndTranslate)->Unit(benchmark::kMicrosecond);

/// A controller on the mixer of MixerStates whose personality has
/// `groups` rows of eight faders over the mixer's channels (the first on
/// the volumes, then pan, mute, solo, the editor switch, and volumes again),
/// all bound as when the mixer's channels arrive; `rowBody` goes into each
/// row.
struct BoundController
{
    explicit BoundController(int groups, const QString& rowBody = QString())
    {
        static const char* const functions[] = {"MixerChannelVolume", "MixerChannelPan", "MixerChannelMute",
                                                 "MixerChannelSolo", "MixerChannelUIOpen"};
        QString rows;
        for (int group = 0; group < groups; ++group) {
            QStringList numbers;
            for (int fader = 0; fader < 8; ++fader)
                numbers << QString::number(group * 8 + fader);
            rows += QStringLiteral("    ControlGroup { cc: [%1]; groupFunction: ControlGroup.%2\n%3 }\n")
                        .arg(numbers.join(QStringLiteral(", ")), QLatin1String(functions[group % 5]), rowBody);
        }
        QDir().mkpath(dir.filePath(QStringLiteral("Faders")));
        QFile file(dir.filePath(QStringLiteral("Faders/faders.qml")));
        file.open(QIODevice::WriteOnly);
        file.write(QStringLiteral("import QtQml 2.15\nimport VarnelControl 1.0\n"
                                  "Keyboard {\n    deviceNameRegExp: \"Bench Faders\"\n    bankSize: 8\n%1}\n")
                       .arg(rows)
                       .toUtf8());
        file.close();
        factory = new TactilinkFactory(&mixer.rig.client, mixer.rig.map.get(), nullptr);
        loadAll(*factory, dir.path());
        device = new qelIdentifiedDevice("Bench Faders", "Bench Faders");
        device->midiInPorts().push_back(qel::refptr<qelMidiInDevice>(new BenchInPort));
        made = factory->createController(&mixer.rig.client, "Bench controller", mixer.rig.map.get(), device.get());
        controller = qobject_cast<TactilinkScriptedController*>(made.get());
        // The second bank: the first starts with the output channel, which
        // no fader takes.
        const qel::refptr<Property> position =
            mixer.rig.map->property("/Client/TactilinkFactory/CurrentTactilinkBankPosition");
        controllers::setInteger(position.get(), 8);
        if (controller)
            controller->assignment().onMixerChannelsChanged();
    }
    /// Whether every member of every group is bound.
    bool allBound() const
    {
        if (!controller)
            return false;
        for (const auto& group : controller->bindings().groups())
            for (const ParameterBinding& member : group.members)
                if (!member.isAssigned())
                    return false;
        return !controller->bindings().groups().empty();
    }
    Property* volume(int channel)
    {
        return channelState(channel, "/Volume");
    }
    Property* channelState(int channel, const char* name)
    {
        const QString id = QStringLiteral("{%1-channel}").arg(channel, 8, 10, QLatin1Char('0'));
        return mixer.rig.map->property("/Client/Mixer/" + id.toStdString() + name).get();
    }

    MixerStates mixer;
    QTemporaryDir dir;
    qel::refptr<TactilinkFactory> factory;
    qel::refptr<qelIdentifiedDevice> device;
    qel::refptr<MIDIKeyboardController> made;
    TactilinkScriptedController* controller = nullptr;
};

void BM_FeedBackAChangeToEightFaders(benchmark::State& state)
{
    BoundController rig(1);
    if (!rig.allBound()) {
        state.SkipWithError("the faders are not bound");
        return;
    }
    std::vector<Property*> volumes;
    for (int channel = 7; channel < 15; ++channel) // places 8 to 15
        volumes.push_back(rig.volume(channel));
    int heard = 0;
    auto* group = rig.controller->controlGroups().front();
    QObject::connect(group, &qel::Tactilink::Scripted::ControlGroup::valueChangedFromApp, [&heard] { ++heard; });
    float value = 0.25f;
    for (auto _ : state) {
        value = value > 0.5f ? 0.25f : 0.75f;
        for (Property* volume : volumes)
            controllers::setNormalized(volume, value);
    }
    state.counters["feedback/iteration"] = double(heard) / double(state.iterations());
}
BENCHMARK(BM_FeedBackAChangeToEightFaders)->Unit(benchmark::kMicrosecond);

// The idle's drain: 24 references of a row re-bound elsewhere (value, name
// and text of eight members), each looked for among the 64 bindings and no
// longer observed.
void BM_IdleStepWith64Bindings(benchmark::State& state)
{
    BoundController rig(8);
    if (!rig.allBound()) {
        state.SkipWithError("the faders are not bound");
        return;
    }
    std::vector<qel::refptr<Property>> dropped;
    for (int channel = 32; channel < 40; ++channel)
        for (const char* name : {"/Volume", "/Pan", "/Mute"})
            dropped.push_back(qel::refptr<Property>(rig.channelState(channel, name)));
    for (auto _ : state) {
        state.PauseTiming();
        for (const qel::refptr<Property>& property : dropped) {
            property->addObserver(rig.controller, false);
            rig.controller->bindings().release(property);
        }
        state.ResumeTiming();
        rig.controller->idle();
    }
    state.counters["bindings"] = 64;
}
BENCHMARK(BM_IdleStepWith64Bindings)->Unit(benchmark::kMicrosecond);

// One bank step: the position moves by a bank, the eight faders are bound to
// the next eight channels (each new state reports itself to the member), and
// the idle lets go of the old ones.
void BM_BankStepRebindsEightFaders(benchmark::State& state)
{
    BoundController rig(1);
    Property* position = rig.mixer.rig.map->property("/Client/TactilinkFactory/CurrentTactilinkBankPosition").get();
    if (!rig.allBound() || !position) {
        state.SkipWithError("the faders are not bound");
        return;
    }
    int bank = 8;
    for (auto _ : state) {
        bank = bank % 56 + 8; // 16, 24, ... 56, 8, ...
        controllers::setInteger(position, bank);
        rig.controller->assignment().onBankPositionChanged();
        rig.controller->idle();
    }
    if (!rig.allBound())
        state.SkipWithError("a bank left faders unbound");
}
BENCHMARK(BM_BankStepRebindsEightFaders)->Unit(benchmark::kMicrosecond);

// MIDI in to a mapped value, through the personality's host: a fader's
// control change handed in on a MIDI thread of its own, its value delivered
// to the personality in its host (a real process), the personality's handler
// handing it to the program, and the mixer volume the fader is bound to
// holding the value, seen on the GUI thread as it waits in its event loop.
// One fader move at a time (the host has answered the last). Target: under
// 2 ms. Manual time: from the MIDI thread's call to the value seen.
void BM_MidiInToAMappedValueThroughTheHost(benchmark::State& state)
{
    BoundController rig(1, QStringLiteral("    softTakeOver: false\n"
                                          "    onValueChangedFromDevice: varnel.controlGroupValueChanged(this, index, value)"));
    if (!rig.allBound()) {
        state.SkipWithError("the faders are not bound");
        return;
    }
    rig.controller->activate();
    qel::Tactilink::PersonalityLink* link = rig.controller->link();
    Property* volume = rig.volume(7); // the first fader's, place 8
    qelMidiInDevice* port = rig.device->midiInPorts()[0].get();
    using Clock = std::chrono::steady_clock;
    // The MIDI thread: hands in each value asked for, and says when.
    std::mutex mutex;
    std::condition_variable asked;
    int value = -1;
    bool ending = false;
    std::atomic<int64_t> handedInAt{0};
    std::thread midi([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            asked.wait(lock, [&] { return value >= 0 || ending; });
            if (ending)
                return;
            qelMidiMessage message(0xB0, 0, uint8_t(value));
            value = -1;
            lock.unlock();
            handedInAt.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
            rig.controller->processMidiMessages(port, 1, &message);
            lock.lock();
        }
    });
    int next = 10;
    for (auto _ : state) {
        next = next == 10 ? 110 : 10;
        // The host has answered the last move.
        while (link->pending(qel::Tactilink::PersonalityLink::CallKind::DeviceValue) > 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        {
            std::lock_guard<std::mutex> lock(mutex);
            value = next;
        }
        asked.notify_one();
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (qel::Tactilink::valueAsMidi(volume) != next && Clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        const Clock::time_point seen = Clock::now();
        if (qel::Tactilink::valueAsMidi(volume) != next) {
            state.SkipWithError("the value did not arrive");
            break;
        }
        const Clock::time_point handedIn{Clock::duration(handedInAt.load(std::memory_order_acquire))};
        state.SetIterationTime(std::chrono::duration<double>(seen - handedIn).count());
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
    }
    asked.notify_one();
    midi.join();
    state.counters["host"] = link && !link->hasEnded() ? 1 : 0;
}
BENCHMARK(BM_MidiInToAMappedValueThroughTheHost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

int main(int argc, char** argv)
{
    // The QML engine needs the application object; documents are compiled
    // as at a first start (no cache of compiled forms on disk).
    qputenv("QML_DISABLE_DISK_CACHE", "1");
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
