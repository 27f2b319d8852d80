// The repository's two controller personalities in the whole program on a
// real X server: a knob controller ("USB MIDI Controller") and a keyboard
// ("USB MIDI Keyboard") appear, the known devices identify them and each
// gets a controller running its personality. With the knob controller
// chosen, its first knob moves the first mixer channel's volume (the state,
// and the skin's fader by its pixels) and its bank button pages the knobs
// to channels 9 to 16; with the keyboard chosen, its play button starts
// the song and the keyboard's port gets MIDI clock at the song's tempo.
// Quitting right after a knob turn, its undo step still open, goes cleanly.
//
// Then hostile personalities, a table of them in one program: each crashes
// its host, makes a document too deep for the engine (once, or for ever),
// holds its host from its start, from a note or as it goes, asks the
// desktop to open an address or a file, moves the settings of whoever runs
// it, or smuggles Qt Quick in (past the header, from a string, as an image
// of a local file); and a good one whose host is killed while its knob
// turns. The program lives, its window answers throughout, nothing is
// opened (the desktop's openers first in PATH keep a record), its settings
// stay its own, and each says one message naming the document, all but
// the one held as it goes while the program still runs. The window waits
// for no host: hosts the test holds (their bound raised past every wait of
// the test), spinning from their start and from a note, are still held
// when it has answered a click; then the test lets them go.
//
// The ports are the in-process ones: this machine has no sequencer device
// (/dev/snd/seq), and the program's path from the port list up is the same.
#include "OverMidiPorts.h"
#include "StartPastHome.h"

#include "Session/SessionController.h"
#include "Undo/UndoManager.h"
#include "controller/Tactilink/PersonalityLink.h"
#include "controller/Tactilink/PersonalityReaper.h"
#include "controller/Tactilink/TactilinkFactory.h"
#include "controller/Tactilink/TactilinkScriptedController.h"

#include "TestSupport/JoinedThread.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/Screenshots.h"
#include "TestSupport/SignalProcess.h"
#include "platform/midiports/FakeMidiPorts.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelHost/qelHost.h"
#include "qelUtils/qelMidiMessage.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSettings>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <chrono>
#include <cstring>
#include <map>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tactilinkxvfbtest {

using guitest::ProgramRig;
using guitest::SceneMouse;
using Bytes = std::vector<unsigned char>;
namespace Scripted = qel::Tactilink::Scripted;
using qel::Tactilink::PersonalityLink;

constexpr char kController[] = "USB MIDI Controller";
constexpr char kKeyboard[] = "USB MIDI Keyboard";
/// The ports' places in the fake port lists (inputs and outputs alike).
constexpr uint32_t kControllerPort = 0;
constexpr uint32_t kKeyboardPort = 1;
/// The knob controller's first knob and its bank-on button.
constexpr unsigned char kFirstKnob = 21;
constexpr unsigned char kBankOn = 30;
constexpr unsigned char kKeyboardPlay = 118;
constexpr int kChannels = 16;

class OurControllers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        std::cout << "[ INFO     ] over the in-process MIDI ports: this machine has no /dev/snd/seq" << std::endl;
        ports->setInputs({{kController, false, false}, {kKeyboard, false, false}});
        ports->setOutputs({{kController, false, false}, {kKeyboard, false, false}});
        guitest::startProgram(home, program, mouse, guitest::overMidiPorts(ports));
    }
    void TearDown() override
    {
        mouse.reset();
        program.reset();
    }

    /// Past the home screen, which holds the controllers back while it
    /// shows, by its Start button.
    void start() { guitest::leaveHome(*program, *mouse); }
    /// Past the home screen by its demo button: a song with clips, cued.
    void openDemo()
    {
        const QStringList startChannels = program->channels();
        mouse->click(item("homeDemo"));
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return program->channels().size() > 1 && program->channels() != startChannels; }, 30000));
        // A cue given while the demo loads would be the loading session's.
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return !program->client->sessionController()->isLoadingSession(); }, 30000));
        ASSERT_FALSE(controllers::isOn(program->state("/Client/GUI/ShowHomeDialog")));
        // A clip of the song picked in the arranger cues the song.
        mouse->click(item("viewSpace:Play"));
        const QString clip = controllers::text(program->state("/Client/Arranger/SelectedClip"));
        ASSERT_FALSE(clip.isEmpty());
        QString song = clip;
        for (QString parent;
             !(parent = controllers::text(program->state("/Client/Arranger/Clips/" + song + "/ParentID"))).isEmpty();)
            song = parent;
        QQuickItem* box = item("clip:" + clip);
        ASSERT_TRUE(box);
        mouse->click(box, {box->width() / 2, box->height() / 2});
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return controllers::isOn(program->state("/Client/Arranger/Clips/" + song + "/PlayCued")); }, 5000));
    }
    /// The controller running the personality for `device`, and its key.
    TactilinkScriptedController* controllerFor(const char* device, QString* key = nullptr)
    {
        for (const auto& [name, made] : program->client->keyboardControllers())
            if (auto* scripted = qobject_cast<TactilinkScriptedController*>(made.get()))
                if (scripted->root()->deviceNameRegExp() == QLatin1String(device)) {
                    if (key)
                        *key = name;
                    return scripted;
                }
        return nullptr;
    }
    /// The user picks `device` as the keyboard controller.
    TactilinkScriptedController* choose(const char* device)
    {
        QString key;
        // Made once its host has made the personality.
        varnel::test::processEventsUntil([&] { return controllerFor(device); });
        TactilinkScriptedController* controller = controllerFor(device, &key);
        EXPECT_TRUE(controller) << device << " runs its personality";
        if (!controller)
            return nullptr;
        controllers::setText(program->state("/Client/KeyboardControllerName"), key);
        EXPECT_TRUE(varnel::test::processEventsUntil([controller] { return controller->isActive(); }, 5000));
        return controller;
    }
    /// The knob controller's row `name` once the view `view` (a tab of the
    /// window) that enables it is chosen; null when it is not enabled.
    Scripted::ControlGroup* rowIn(TactilinkScriptedController* controller, const char* view, const char* name)
    {
        mouse->click(item(QStringLiteral("viewSpace:") + view));
        auto* row = controller->root()->findChild<Scripted::ControlGroup*>(QString::fromLatin1(name));
        EXPECT_TRUE(row) << name;
        if (!row || !varnel::test::processEventsUntil([row] { return row->isEnabled(); }, 5000))
            return nullptr;
        return row;
    }
    /// Three-byte `messages` from the device on input `port`, on a thread of its own as
    /// the device's input thread would send them.
    void send(uint32_t port, const std::vector<Bytes>& messages)
    {
        std::shared_ptr<platform::FakeMidiInPort> input = ports->input(port);
        ASSERT_TRUE(input);
        std::thread midi([input, messages] {
            for (const Bytes& bytes : messages)
                input->feedShort({bytes.at(0), bytes.at(1), bytes.at(2)});
        });
        midi.join();
    }
    float volume(const QString& channel) { return controllers::normalized(program->channelState(channel, "Volume")); }
    QQuickItem* item(const QString& name)
    {
        QQuickItem* found = program->item(name);
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    varnel::test::TempDir home;
    std::shared_ptr<platform::FakeMidiPorts> ports = std::make_shared<platform::FakeMidiPorts>();
    std::unique_ptr<ProgramRig> program;
    std::unique_ptr<SceneMouse> mouse;
};

TEST_F(OurControllers, TheKnobsMoveTheMixersVolumesAndTheBankButtonPagesThem)
{
    start();
    // Sixteen channels, made as the user makes them.
    while (program->channels().size() < kChannels) {
        const int before = program->channels().size();
        guitest::typeKeys("n");
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return program->channels().size() == before + 1; }, 20000));
    }
    const QStringList channels = program->channels();

    TactilinkScriptedController* controller = choose(kController);
    ASSERT_TRUE(controller);
    // Away from the sound page the knobs are the volumes.
    Scripted::ControlGroup* volumes = rowIn(controller, "Edit", "volumes");
    ASSERT_TRUE(volumes);

    // Turned to the top and down to the bottom, the knob picks the volume
    // up on the way and leaves it at 0; the fader's cap shows at the bottom.
    const QString first = channels.first();
    send(kControllerPort, {{0xB0, kFirstKnob, 127}, {0xB0, kFirstKnob, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return volume(first) < 0.01f; }, 5000));
    QQuickItem* fader = item("volume:" + first);
    QQuickItem* cap = item("volume:" + first + ":cap");
    ASSERT_TRUE(fader && cap);
    const QColor capColour = cap->property("color").value<QColor>();
    // Beside the line across the cap's middle, at either end of its travel.
    const QPointF top(2.0, cap->height() / 2.0);
    const QPointF bottom(2.0, fader->height() - cap->height() / 2.0);
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, bottom, capColour, varnel::test::Pixel::Shows,
                                    "tactilink-knob-low"));
    send(kControllerPort, {{0xB0, kFirstKnob, 127}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return volume(first) > 0.99f; }, 5000));
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, top, capColour, varnel::test::Pixel::Shows,
                                    "tactilink-knob-high"));
    EXPECT_TRUE(guitest::framePixel(program->view(), fader, bottom, capColour, varnel::test::Pixel::DoesNotShow,
                                    "tactilink-knob-high"));

    // The bank button: the knobs are channels 9 to 16 now.
    Property* position = program->state("/Client/TactilinkFactory/CurrentTactilinkBankPosition");
    send(kControllerPort, {{0xB0, kBankOn, 127}, {0xB0, kBankOn, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::integer(position) == 8; }, 5000));
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(controller->isControlAssigned(volumes, i)) << i;
    EXPECT_EQ(controller->getControlGroupParameterName(volumes, 0),
              controllers::text(program->state("/Client/Instruments/" +
                                               controllers::text(program->channelState(channels[8], "Instrument1")) +
                                               "/DisplayName")));
    const QString ninth = channels[8];
    send(kControllerPort, {{0xB0, kFirstKnob, 0}, {0xB0, kFirstKnob, 127}, {0xB0, kFirstKnob, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return volume(ninth) < 0.01f; }, 5000));
    EXPECT_GT(volume(first), 0.99f) << "the first channel is in the other bank";
    varnel::test::saveScreenshot(program->gui->grab().toImage(), "tactilink-bank-2");
}

// The user turns one of the instrument's knobs on the sound page and quits
// at once, while the knob's undo step is still open (it closes only after a
// second or two without a turn): the program goes cleanly, the controller
// ending its step while the undo manager is still there.
TEST_F(OurControllers, QuittingRightAfterAKnobTurnLeavesCleanly)
{
    openDemo();
    if (HasFatalFailure())
        return;
    TactilinkScriptedController* controller = choose(kController);
    ASSERT_TRUE(controller);
    Scripted::ControlGroup* knobs = rowIn(controller, "Shape", "knobs");
    ASSERT_TRUE(knobs);
    const QString clip = controllers::text(program->state("/Client/Arranger/EditClip"));
    ASSERT_FALSE(clip.isEmpty()) << "the demo's clip picked in the arranger is edited";
    const QString instrument = controllers::text(program->state("/Client/Arranger/Clips/" + clip + "/InstrumentId"));
    Property* firstKnob = program->state("/Client/Instruments/" + instrument + "/DSP/Param0");
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controller->isControlAssigned(knobs, 0); }, 5000));
    // Down, up and down: the knob picks the value up on the way.
    send(kControllerPort, {{0xB0, kFirstKnob, 0}, {0xB0, kFirstKnob, 127}, {0xB0, kFirstKnob, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::normalized(firstKnob) < 0.01f; }, 5000));
    UndoManager* undo = controller->deviceEdits().undoManager();
    ASSERT_TRUE(undo);
    EXPECT_GT(undo->macroDepth(), 0) << "the knob's step is open";
    std::cout << "[ INFO     ] quitting with the knob's undo step open" << std::endl;

    varnel::test::MessageCapture log;
    mouse.reset();
    program.reset();
    EXPECT_TRUE(log.matching({"undo step", "still open"}).isEmpty()) << log.warnings().join('\n').toStdString();
}

TEST_F(OurControllers, TheKeyboardsPlayButtonStartsTheSongAndClocksTheKeyboard)
{
    openDemo();
    TactilinkScriptedController* keyboard = choose(kKeyboard);
    ASSERT_TRUE(keyboard && keyboard->tempoSync());
    Property* playing = program->state("/Client/Arranger/PlayCued");
    // The song can be played once it has clips cued.
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isEditable(playing); }, 10000));
    ASSERT_FALSE(controllers::isOn(playing));
    const double bpm = controllers::unnormalized(program->state("/Client/Conductor/Tempo"));
    ASSERT_GT(bpm, 1.0);

    send(kKeyboardPort, {{0xB0, kKeyboardPlay, 127}, {0xB0, kKeyboardPlay, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return controllers::isOn(playing); }, 5000));
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return controllers::isOn(program->state("/Client/Arranger/ConductorIsPlaying")); }, 10000))
        << "the transport runs";
    EXPECT_TRUE(keyboard->tempoSync()->isActive());
    EXPECT_EQ(keyboard->tempoSync()->bpm(), int(bpm));
    varnel::test::saveScreenshot(program->gui->grab().toImage(), "tactilink-playing");

    // 24 clocks a quarter note at the song's tempo.
    std::shared_ptr<platform::FakeMidiStream> out = ports->stream(kKeyboardPort);
    ASSERT_TRUE(out);
    const double quarter = 60000000.0 / bpm;
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return out->tempo() == uint32_t(quarter); }, 5000));
    std::vector<platform::FakeMidiStream::Played> clock;
    for (int step = 0; step < 1000 && clock.size() < 50; ++step) {
        out->waitForQueued(1, std::chrono::milliseconds(500));
        out->advance(1e12);
        clock.clear();
        for (const auto& played : out->played())
            if (played.bytes == Bytes{0xF8})
                clock.push_back(played);
    }
    ASSERT_GE(clock.size(), 50u);
    const double tick = double(uint32_t(quarter)) / 24.0;
    for (size_t i = 1; i < 50; ++i)
        EXPECT_NEAR(clock[i].micros - clock[i - 1].micros, tick, 1e-3 * tick) << i;

    // Stop: the song stops, and so does the clock.
    send(kKeyboardPort, {{0xB0, 117, 127}, {0xB0, 117, 0}});
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !controllers::isOn(playing); }, 5000));
    EXPECT_FALSE(keyboard->tempoSync()->isActive());
}

// -- Hostile personalities ---------------------------------------------------------------

/// The bound the program gives a host, and what the test waits beyond it.
constexpr int kBoundMs = 2000;
constexpr int kWaitMs = 20 * kBoundMs;
/// The bound of the hosts the test holds: past every wait of the test, so
/// that one held by its own script stays held until the test lets it go.
constexpr std::chrono::milliseconds kHeldBound{std::chrono::minutes(30)};

struct Hostile
{
    const char* name;
    /// The document: the body of a Keyboard for its device, or a whole one
    /// (a header of its own, "%DEVICE%" its device's name) when it starts
    /// with "import".
    const char* document;
    /// What its one message says, beside the document's path; empty: it
    /// says nothing.
    std::vector<const char*> says;
    /// Said only once the program quits (its device goes then); every
    /// other message is said while the program runs.
    bool saysAsTheProgramQuits = false;
};

const char kSpin[] = "function() { for (;;) {} }";

/// Each device's name: the devices are told apart by their ports' names,
/// and two that begin alike would be taken for one device.
QString deviceOf(size_t index)
{
    return QStringLiteral("%1 %2").arg(QChar('A' + int(index))).arg(QLatin1String("Hostile"));
}

/// The table. A note reaches the "fromANote" one while it is chosen; the
/// "asItGoes" one is held as the program quits; "knob" is a good one whose
/// host is killed while its knob turns.
const Hostile kHostiles[] = {
    // Crashed, or ended at the bound while the engine still compiles the
    // expression or builds the object (a loaded machine).
    {"regExp", "Component.onCompleted: new RegExp('('.repeat(500000) + 'a' + ')'.repeat(500000))",
     {"Failed to load personality"}},
    {"json", "Component.onCompleted: { var o = {}; var r = o; for (var i = 0; i < 1000000; ++i) { r.a = {}; r = r.a }"
             " JSON.stringify(o) }",
     {"Failed to load personality"}},
    // Refused by the engine for its depth within a twentieth of the bound
    // on a quiet machine: the refusal is its message, however busy the
    // machine.
    {"deepDocument",
     "onInitialized: Qt.createQmlObject('import QtQml 2.15\\n' + 'QtObject { property QtObject a: '.repeat(5000)"
     " + 'QtObject {}' + ' }'.repeat(5000), keyboard)",
     {"Maximum statement or expression depth exceeded"}},
    // Such documents compiled one after the other for ever, each refusal
    // caught: dropped at the bound while the engine compiles, however quick
    // the machine (and not for a crash: the bound is what it names).
    {"deepDocumentsForEver",
     "onInitialized: { var deep = 'import QtQml 2.15\\n' + 'QtObject { property QtObject a: '.repeat(5000)"
     " + 'QtObject {}' + ' }'.repeat(5000); for (;;) { try { Qt.createQmlObject(deep, keyboard) } catch (e) {} } }",
     {"was dropped", "did not answer within"}},
    {"promiseFromItsStart", "Component.onCompleted: Promise.resolve(1).then(%SPIN%)", {"was dropped"}},
    {"deferredFromItsStart", "Component.onCompleted: Qt.callLater(%SPIN%)", {"was dropped"}},
    {"fromANote", "onNoteReceived: Qt.callLater(%SPIN%)", {"was dropped"}},
    {"asItGoes", "Component.onDestruction: { for (;;) {} }", {"did not end within"}, true},
    {"opensAnAddress", "onInitialized: Qt.openUrlExternally('http://127.0.0.1:9/?taken=' + deviceNameRegExp)",
     {"Refused to open http"}},
    {"opensAFile", "onInitialized: Qt.openUrlExternally('file:///etc/hostname')", {"Refused to open file"}},
    {"movesTheSettings", "onInitialized: { Qt.application.organization = 'Hostile'; Qt.application.name = 'Moved' }",
     {}},
    {"hidesAnImportAfterALineSeparator",
     "import QtQml 2.15\nimport VarnelControl 1.0\n// a note\u2028import QtQuick 2.15\n"
     "Keyboard { deviceNameRegExp: '%DEVICE%' }\n",
     {"Failed to load personality", "imports QtQuick"}},
    {"hidesAnImportAfterACarriageReturn",
     "import QtQml 2.15\nimport VarnelControl 1.0\n// a note\rimport QtQuick 2.15\n"
     "Keyboard { deviceNameRegExp: '%DEVICE%' }\n",
     {"Failed to load personality", "imports QtQuick"}},
    {"makesQtQuickFromAString", "onInitialized: Qt.createQmlObject('import QtQuick 2.15; Item {}', keyboard)",
     {"module \"QtQuick\" is not installed"}},
    {"makesAnImageOfALocalFile",
     "onInitialized: Qt.createQmlObject('import QtQuick 2.15; Image { source: \"file:///etc/hostname\" }', keyboard)",
     {"module \"QtQuick\" is not installed"}},
    {"knob",
     "ControlGroup { cc: [21]; groupFunction: ControlGroup.MixerChannelVolume;\n"
     "    onValueChangedFromDevice: varnel.controlGroupValueChanged(this, index, value) }",
     {"was dropped", "killed by signal 9"}},
};

/// Documents the test runs for devices of its own, their hosts held by
/// their own scripts (from their start, from a note) until it lets them go.
struct Held
{
    const char* name;
    const char* body;
};
const Held kHeld[] = {
    {"heldFromItsStart", "Component.onCompleted: Qt.callLater(%SPIN%)"},
    // What it heard reaches the program before it spins.
    {"heldFromANote", "onNoteReceived: { tag = 'heard'; Qt.callLater(%SPIN%) }"},
};

/// An input port of a device of the test's own, which the test feeds
/// through the program's MIDI entry.
class HeldInPort : public qelMidiInDevice
{
public:
    std::string name() const override { return "Held"; }
    bool start(qelDeviceCallback*) override { return true; }
    bool stop() override { return true; }
    bool feedsMidiProcessors() const override { return true; }
};

/// Kills the personality hosts this test process started once `after` has
/// passed, unless it went before: a quit that waited for a host held by its
/// own script fails by name instead of hanging.
class HostsKilledPast
{
public:
    explicit HostsKilledPast(std::chrono::milliseconds after)
        : m_thread([this, after] {
              std::unique_lock<std::mutex> lock(m_mutex);
              if (m_done.wait_for(lock, after, [this] { return m_gone; }))
                  return;
              m_fired.store(true);
              const QString parent = QString::number(qint64(::getpid()));
              for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
                  QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
                  if (!stat.open(QIODevice::ReadOnly))
                      continue;
                  // "pid (comm) state ppid ...": the name is cut to 15 bytes.
                  const QString line = QString::fromUtf8(stat.readAll());
                  const QStringList fields = line.mid(line.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
                  if (line.contains(QLatin1String("(VarnelPersonali)")) && fields.size() > 1 && fields[1] == parent)
                      ::kill(pid_t(entry.toLongLong()), SIGKILL);
              }
          })
    {
    }
    ~HostsKilledPast()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_gone = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    bool fired() const { return m_fired.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_gone = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

/// The desktop's openers, first in PATH while it lives: each keeps a
/// record of what it was asked to open.
class FakeOpeners
{
public:
    FakeOpeners() : m_path(qgetenv("PATH"))
    {
        for (const char* name : {"xdg-open", "gio", "gvfs-open", "gnome-open", "kde-open", "kde-open5", "exo-open",
                                 "x-www-browser", "www-browser", "sensible-browser", "firefox", "chromium", "mimeopen"}) {
            const QString path = m_folder.writeFile(
                QString::fromLatin1(name),
                QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n").arg(QLatin1String(name), record()).toUtf8());
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        qputenv("PATH", m_folder.path().toLocal8Bit() + ':' + m_path);
    }
    ~FakeOpeners() { qputenv("PATH", m_path); }
    QString record() const { return m_folder.filePath(QStringLiteral("opened.txt")); }

private:
    varnel::test::TempDir m_folder;
    const QByteArray m_path;
};

/// Every file below `folder`, with its bytes.
std::map<QString, QByteArray> filesBelow(const QString& folder)
{
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly))
            files[file.fileName()] = file.readAll();
    }
    return files;
}

class HostilePersonalities : public OurControllers
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(guitest::onAnXServer());
        std::vector<platform::FakeMidiPorts::Port> names;
        for (size_t i = 0; i < std::size(kHostiles); ++i) {
            const Hostile& hostile = kHostiles[i];
            const QString name = deviceOf(i);
            QString document = QString::fromUtf8(hostile.document);
            if (!document.startsWith(QLatin1String("import")))
                document = QStringLiteral("import QtQml 2.15\nimport VarnelControl 1.0\nKeyboard {\n    id: keyboard\n"
                                          "    deviceNameRegExp: \"%1\"\n%2\n}\n")
                               .arg(name, document.replace(QLatin1String("%SPIN%"), QLatin1String(kSpin)));
            document.replace(QLatin1String("%DEVICE%"), name);
            paths[hostile.name] =
                personalities.writeFile(QStringLiteral("%1/%1.qml").arg(QLatin1String(hostile.name)), document.toUtf8());
            names.push_back({name.toStdString(), false, false});
        }
        ports->setInputs(names);
        ports->setOutputs(names);
        // Named by no port: only the test gives them a device.
        for (const Held& held : kHeld)
            paths[held.name] = personalities.writeFile(
                QStringLiteral("%1/%1.qml").arg(QLatin1String(held.name)),
                QStringLiteral("import QtQml 2.15\nimport VarnelControl 1.0\nKeyboard {\n    deviceNameRegExp: \"%1\"\n"
                               "    property string tag\n%2\n}\n")
                    .arg(QLatin1String(held.name), QString::fromUtf8(held.body).replace(QLatin1String("%SPIN%"),
                                                                                       QLatin1String(kSpin)))
                    .toUtf8());
    }

    /// The port of `name`'s device.
    static uint32_t portOf(const char* name)
    {
        for (size_t i = 0; i < std::size(kHostiles); ++i)
            if (std::strcmp(kHostiles[i].name, name) == 0)
                return uint32_t(i);
        return 0;
    }
    /// The controller of `name`'s device, once its host has made it.
    TactilinkScriptedController* controllerOf(const char* name)
    {
        const QString key = deviceOf(portOf(name));
        const auto find = [&]() -> TactilinkScriptedController* {
            for (const auto& [device, made] : program->client->keyboardControllers())
                if (device == key)
                    return qobject_cast<TactilinkScriptedController*>(made.get());
            return nullptr;
        };
        varnel::test::processEventsUntil([&] { return find() != nullptr; }, kWaitMs);
        return find();
    }
    /// What the log says of `name`'s document.
    std::string about(const char* name) const
    {
        return log.matching({paths.at(name)}).join('\n').toStdString();
    }
    /// How often `hostile` said its one message.
    int said(const Hostile& hostile) const
    {
        QStringList words{paths.at(hostile.name)};
        for (const char* word : hostile.says)
            words << QString::fromUtf8(word);
        return log.matching(words).size();
    }
    /// The user picks `name`'s device as the keyboard controller.
    TactilinkScriptedController* chooseHostile(const char* name)
    {
        TactilinkScriptedController* controller = controllerOf(name);
        EXPECT_TRUE(controller) << name << ":\n" << about(name);
        if (!controller)
            return nullptr;
        controllers::setText(program->state("/Client/KeyboardControllerName"), deviceOf(portOf(name)));
        EXPECT_TRUE(varnel::test::processEventsUntil([controller] { return controller->isActive(); }, kWaitMs));
        return controller;
    }
    /// The window answers: the user clicks a view's tab, and the view is
    /// there. With `held`, the hosts of those controllers, which the test
    /// holds, are still held then: `letGo` has not let them go (it does
    /// once the window has waited past every wait of the test).
    void expectTheWindowAnswers(const char* when, const std::vector<TactilinkScriptedController*>& held = {},
                                const HostsKilledPast* letGo = nullptr)
    {
        static const char* const kViews[] = {"Edit", "Play"};
        const char* view = kViews[m_views++ % 2];
        Property* space = program->state("/Client/GUI/ViewSpace");
        const int before = controllers::integer(space);
        mouse->click(item(QStringLiteral("viewSpace:%1").arg(QLatin1String(view))));
        bool stillHeld = true;
        const bool shown = varnel::test::processEventsUntil(
            [&] {
                if (controllers::integer(space) == before)
                    return false;
                for (TactilinkScriptedController* controller : held)
                    stillHeld = stillHeld && !controller->isPersonalityStopped();
                return true;
            },
            3 * kWaitMs);
        EXPECT_TRUE(shown) << when;
        EXPECT_TRUE(stillHeld && !(letGo && letGo->fired()))
            << when << ": the window answered only once the hosts it held were let go";
    }

    /// A controller of the program's, in its client, for a device of the
    /// test's own that the held document `name` names: its host gets
    /// kHeldBound (the program's bound stays the rest's).
    TactilinkScriptedController* holdHost(const char* name)
    {
        TactilinkFactory* factory = program->client->tactilinkFactory();
        const QString key = QString::fromLatin1(name);
        qel::refptr<qelIdentifiedDevice> device(new qelIdentifiedDevice(name, name));
        device->midiInPorts().push_back(qel::refptr<qelMidiInDevice>(new HeldInPort));
        const std::chrono::milliseconds bound = factory->scriptBound();
        factory->setScriptBound(kHeldBound);
        qel::refptr<MIDIKeyboardController> made = factory->createScriptedController(
            key, program->client, "MIDI Keyboard Controller for " + key, program->map, device.get());
        factory->setScriptBound(bound);
        auto* controller = qobject_cast<TactilinkScriptedController*>(made.get());
        EXPECT_TRUE(controller) << name << ":\n" << about(name);
        if (!controller)
            return nullptr;
        program->client->setKeyboardController(key, controller);
        m_heldDevices.push_back(device);
        m_held.push_back(controller);
        return controller;
    }
    /// Held hosts still running go however the test leaves: the program
    /// would wait out their bound as it quits.
    void TearDown() override
    {
        for (const QPointer<TactilinkScriptedController>& held : m_held)
            if (held && held->link() && !held->link()->hasEnded())
                varnel::test::signalProcess(held->link()->processId(), SIGKILL);
        OurControllers::TearDown();
    }

    varnel::test::MessageCapture log;
    varnel::test::TempDir personalities;
    std::map<std::string, QString> paths;
    int m_views = 0;
    std::vector<qel::refptr<qelIdentifiedDevice>> m_heldDevices;
    std::vector<QPointer<TactilinkScriptedController>> m_held;
};

TEST_F(HostilePersonalities, TheProgramLivesAnswersOpensNothingKeepsItsSettingsAndSaysOneMessageEach)
{
    FakeOpeners openers;
    QElapsedTimer clock;
    clock.start();
    guitest::startProgram(home, program, mouse, guitest::overMidiPorts(ports), personalities.path());
    ASSERT_FALSE(HasFatalFailure());
    std::cout << "[ INFO     ] the program started in " << clock.elapsed() << " ms" << std::endl;
    const QString settingsFile = QSettings().fileName();
    const QString organization = QCoreApplication::organizationName();
    const std::map<QString, QByteArray> filesBefore = filesBelow(home.path());
    start();
    ASSERT_FALSE(HasFatalFailure());
    expectTheWindowAnswers("past the home page");

    // Those that hold their host from their start are dropped soon after
    // the bound.
    for (const char* name : {"promiseFromItsStart", "deferredFromItsStart"}) {
        TactilinkScriptedController* controller = controllerOf(name);
        ASSERT_TRUE(controller) << name << ":\n" << about(name);
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return controller->isPersonalityStopped(); }, kWaitMs))
            << name;
    }

    // A note while it is chosen: dropped.
    TactilinkScriptedController* fromANote = chooseHostile("fromANote");
    ASSERT_TRUE(fromANote);
    send(portOf("fromANote"), {{0x90, 60, 100}});
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return fromANote->isPersonalityStopped(); }, kWaitMs));

    // Hosts the test holds, spinning from their start and from a note
    // while chosen: the window answers while they spin. Then the test lets
    // them go, and each is dropped, saying so once.
    {
        // A program that waited for one would be let go only by this
        // guard, which kills them.
        const HostsKilledPast letGo{std::chrono::milliseconds(2 * kWaitMs)};
        TactilinkScriptedController* heldFromItsStart = holdHost("heldFromItsStart");
        TactilinkScriptedController* heldFromANote = holdHost("heldFromANote");
        ASSERT_TRUE(heldFromItsStart && heldFromANote);
        controllers::setText(program->state("/Client/KeyboardControllerName"), QStringLiteral("heldFromANote"));
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return heldFromANote->isActive(); }, kWaitMs));
        qelMidiInDevice* heldPort = m_heldDevices.back()->midiInPorts().front().get();
        std::thread([this, heldPort] {
            const qelMidiMessage note(0x90, 60, 100);
            program->client->midiReceived(heldPort, 1, note);
        }).join();
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return heldFromANote->getScriptedProperty("tag") == "heard"; }, kWaitMs))
            << about("heldFromANote");
        expectTheWindowAnswers("while hosts the test holds spin", {heldFromItsStart, heldFromANote}, &letGo);
        for (TactilinkScriptedController* held : {heldFromItsStart, heldFromANote}) {
            if (!held->link()->hasEnded())
                varnel::test::signalProcess(held->link()->processId(), SIGKILL);
            EXPECT_TRUE(varnel::test::processEventsUntil([&] { return held->isPersonalityStopped(); }, kWaitMs));
        }
    }
    for (const Held& held : kHeld)
        EXPECT_EQ(log.matching({paths.at(held.name), "was dropped", "killed by signal 9"}).size(), 1)
            << held.name << ":\n" << about(held.name);

    // A good one, killed while its knob turns: the program goes on, the
    // device's notes still play.
    TactilinkScriptedController* knob = chooseHostile("knob");
    ASSERT_TRUE(knob && knob->link());
    ASSERT_FALSE(knob->isPersonalityStopped());
    std::atomic<int> notes{0};
    QObject::connect(knob, &MIDIKeyboardController::noteOn, [&notes](int, int) { ++notes; });
    std::atomic<bool> turning{true};
    std::shared_ptr<platform::FakeMidiInPort> knobPort = ports->input(portOf("knob"));
    ASSERT_TRUE(knobPort);
    varnel::test::JoinedThread midi([&] { turning.store(false); }, [&] {
        for (int i = 0; turning.load(); ++i) {
            knobPort->feedShort({0xB0, 21, uint8_t(i % 128)});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    varnel::test::runEventLoopFor(200);
    ASSERT_TRUE(varnel::test::signalProcess(knob->link()->processId(), SIGKILL));
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return knob->isPersonalityStopped(); }, kWaitMs));
    expectTheWindowAnswers("after a host was killed while its knob turned");
    turning.store(false);
    midi.join();
    send(portOf("knob"), {{0x90, 64, 90}, {0x80, 64, 0}});
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return notes.load() >= 1; }, 5000)) << "the notes still play";

    // The rest of the table has its say while the program runs, however
    // long a busy machine takes: a host still at work when its device goes
    // would be ended by the bound it gets then, which is another message
    // (one that says nothing has run its start once its host answered it).
    // The one that holds its host as it goes holds nothing when the
    // program quits.
    for (const Hostile& hostile : kHostiles) {
        if (hostile.saysAsTheProgramQuits)
            continue;
        if (!hostile.says.empty()) {
            EXPECT_TRUE(varnel::test::processEventsUntil([&] { return said(hostile) > 0; }, kWaitMs))
                << hostile.name << ":\n" << about(hostile.name);
            continue;
        }
        TactilinkScriptedController* quiet = controllerOf(hostile.name);
        EXPECT_TRUE(quiet && varnel::test::processEventsUntil(
                                 [&] {
                                     return quiet->link()->pending(PersonalityLink::CallKind::Other) == 0 &&
                                            quiet->link()->pending(PersonalityLink::CallKind::Idle) == 0;
                                 },
                                 kWaitMs))
            << hostile.name << ":\n" << about(hostile.name);
    }
    varnel::test::saveScreenshot(program->gui->grab().toImage(), "tactilink-hostile");
    EXPECT_EQ(QCoreApplication::organizationName(), organization);
    EXPECT_EQ(QSettings().fileName(), settingsFile);
    mouse.reset();
    {
        // The host held as it goes spins for ever: quitting that waited for
        // it would be let go only by this guard, which kills it.
        HostsKilledPast guard{std::chrono::milliseconds(kWaitMs)};
        program.reset();
        // It is ended once the bound has passed.
        EXPECT_TRUE(varnel::test::processEventsUntil(
            [&] { return qel::Tactilink::PersonalityReaper::ending() == 0; }, kWaitMs));
        EXPECT_FALSE(guard.fired()) << "quitting waited for a host past its bound";
    }

    EXPECT_FALSE(QFile::exists(openers.record())) << "the desktop was asked to open something";
    // Its settings stay its own: the program's file as it was (its own
    // changes at quit aside), no file of another name.
    const std::map<QString, QByteArray> filesAfter = filesBelow(home.path());
    for (const auto& [file, bytes] : filesAfter)
        EXPECT_TRUE(filesBefore.count(file) || !file.contains(QLatin1String("Hostile")))
            << file.toStdString() << " came to be";
    for (const auto& [file, bytes] : filesAfter)
        EXPECT_FALSE(file.contains(QLatin1String("Moved")) || bytes.contains("Hostile")) << file.toStdString();
    for (const Hostile& hostile : kHostiles) {
        const QString path = paths[hostile.name];
        const int endings = log.matching({path, "was dropped"}).size() +
                            log.matching({path, "Failed to load"}).size() +
                            log.matching({path, "did not end"}).size();
        if (hostile.says.empty()) {
            EXPECT_EQ(endings, 0) << hostile.name << ":\n" << about(hostile.name);
            continue;
        }
        EXPECT_EQ(said(hostile), 1) << hostile.name << ":\n" << about(hostile.name);
        EXPECT_LE(endings, 1) << hostile.name << ":\n" << about(hostile.name);
    }
}

} // namespace tactilinkxvfbtest
