// The controller factory: its node and states, which documents of a
// personality folder become personalities, which personality a device
// gets, a personality that is gone when a device needs it, and the plain
// controller's signals for what a keyboard plays.
#include "FifoRescue.h"
#include "TactilinkRig.h"

#include "controller/Tactilink/PersonalityLauncher.h"

#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/IntegerTranslator.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/SignalProcess.h"
#include "qelVfs/qelVfs.h"
#include "qelVfs/qelVfsFileEngineHandler.h"

#include "ContainerBuilder.h"
#include "VEXAClient.h"

#include <QFile>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <climits>
#include <iostream>
#include <memory>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tactilinkTest;

namespace {

QStringList tablePatterns(const TactilinkFactory& factory)
{
    QStringList patterns;
    for (const auto& entry : factory.personalities())
        patterns << entry.first;
    return patterns;
}

/// The pattern of the personality a controller runs ("tag"), or what it is
/// when it runs none.
std::string personalityOf(const qel::refptr<MIDIKeyboardController>& controller)
{
    if (!controller)
        return "no controller";
    const auto* scripted = qobject_cast<const TactilinkScriptedController*>(controller.get());
    return scripted ? scripted->getScriptedProperty("tag") : "plain";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer runs the program, and every host, many times slower: the
// hosts get more time, and there are fewer of them.
constexpr std::chrono::milliseconds kTryBound{10000};
// Few at once: a host that starts beside many spinning ones on a busy
// machine may not start within its limit.
constexpr int kSpinningPersonalities = 8;
constexpr int kGoodPersonalities = 4;
#else
/// The bound the hosts get while patterns are tried.
constexpr std::chrono::milliseconds kTryBound{1000};
constexpr int kSpinningPersonalities = 48;
constexpr int kGoodPersonalities = 10;
#endif

/// What the launcher does from its making: how often it has handed over
/// and woken the GUI thread (starts, and listings; the start itself is the
/// GUI thread's by then, and not looked at), and the processes it started,
/// in order (looked at on the launcher thread, before anything is handed
/// over).
class LauncherWatch
{
public:
    LauncherWatch()
    {
        s_handedOver.store(0);
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_started.clear();
            s_killFrom = SIZE_MAX;
        }
        qel::Tactilink::PersonalityLauncher::Pause::set(&pass);
    }
    ~LauncherWatch() { qel::Tactilink::PersonalityLauncher::Pause::set(nullptr); }
    int handedOver() const { return s_handedOver.load(); }
    std::vector<pid_t> started() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_started;
    }
    /// Every host started from the `index`th on (counted from 0) is killed
    /// as it starts, before its start is handed over: it dies making its
    /// document.
    void killFrom(size_t index)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_killFrom = index;
    }

private:
    static void pass(qel::Tactilink::PersonalityLauncher::PausePoint point, const void* start)
    {
        if (point == qel::Tactilink::PersonalityLauncher::PausePoint::Woken)
            ++s_handedOver;
        if (point == qel::Tactilink::PersonalityLauncher::PausePoint::Started) {
            const pid_t pid = qel::Tactilink::PersonalityLauncher::startedProcess(start);
            std::lock_guard<std::mutex> lock(s_mutex);
            if (s_started.size() >= s_killFrom)
                varnel::test::signalProcess(pid, SIGKILL);
            s_started.push_back(pid);
        }
    }
    static std::atomic<int> s_handedOver;
    static std::mutex s_mutex;
    static std::vector<pid_t> s_started;
    static size_t s_killFrom;
};
std::atomic<int> LauncherWatch::s_handedOver{0};
std::mutex LauncherWatch::s_mutex;
std::vector<pid_t> LauncherWatch::s_started;
size_t LauncherWatch::s_killFrom = SIZE_MAX;

/// Links made in a test's folder (to "/" among them), removed by the test
/// itself before the folder goes, whatever the test did.
class Links
{
public:
    ~Links()
    {
        for (const QByteArray& link : m_links)
            ::unlink(link.constData());
    }
    /// A link at `path` to `target`; its path.
    QString add(const QString& path, const QString& target)
    {
        QDir().mkpath(QFileInfo(path).path());
        const QByteArray name = QFile::encodeName(path);
        EXPECT_EQ(::symlink(QFile::encodeName(target).constData(), name.constData()), 0) << path.toStdString();
        m_links.push_back(name);
        return path;
    }

private:
    std::vector<QByteArray> m_links;
};

/// What requestController handed over, once it has.
struct Asked
{
    bool made = false;
    qel::refptr<MIDIKeyboardController> controller;
    std::shared_ptr<void> request;
};

std::shared_ptr<Asked> ask(FactoryRig& rig, qelIdentifiedDevice* device)
{
    auto asked = std::make_shared<Asked>();
    std::weak_ptr<Asked> into = asked;
    asked->request = rig.factory->requestController(
        &rig.client, "MIDI Keyboard Controller for " + QString::fromStdString(device->displayName()), rig.map.get(),
        device, [into](qel::refptr<MIDIKeyboardController> controller) {
            if (const std::shared_ptr<Asked> held = into.lock()) {
                held->made = true;
                held->controller = std::move(controller);
            }
        });
    return asked;
}

const int kHandOverMs = int(std::chrono::milliseconds(varnel::test::kHandOverLimit).count());

/// A client loading a folder of the learnable personality, then as many
/// spinning ones as try at once (their hosts held by their own scripts until
/// the test kills them), then "Keys.*", tried only once a spinning one has
/// gone; and the device "Keys 49".
struct LoadingBehindSpinners
{
    /// The learnable one's host and the spinning ones'.
    static constexpr size_t kTrying = 1 + size_t(TactilinkFactory::kHostsAtOnce);
    static constexpr const char* kSpin = "Component.onCompleted: { for (;;) {} }";

    LoadingBehindSpinners()
    {
        folder.write("A/learnable.qml", personality("MIDI Learnable Controller"));
        for (int i = 0; i < TactilinkFactory::kHostsAtOnce; ++i)
            folder.write(QStringLiteral("B%1/spin.qml").arg(i, 2, 10, QLatin1Char('0')),
                         personality(QStringLiteral("Spin %1").arg(i), kSpin));
        keysDocument = folder.write("C/keys.qml", personality("Keys.*"));
        client->initControlLayer();
        factory = client->tactilinkFactory();
        if (factory)
            factory->setScriptBound(kNoBound);
    }
    /// Starts loading; true once the learnable personality is known and
    /// every spinning one tries.
    bool load()
    {
        if (!factory)
            return false;
        factory->loadPersonalities(folder.folder.path());
        // The learnable one's host may answer after the spinning ones have
        // started: both are waited for.
        const auto learnable = [&] { return log.matching({"Successfully loaded personality at:", "learnable.qml"}).size(); };
        return varnel::test::processEventsUntil(
                   [&] { return launcher.started().size() >= kTrying && learnable() > 0; }, 60000) &&
               learnable() == 1;
    }
    /// Kills the spinning hosts; true once the last document is tried and
    /// the table is whole.
    bool finishLoading()
    {
        const std::vector<pid_t> started = launcher.started();
        for (size_t i = 1; i < kTrying; ++i)
            varnel::test::signalProcess(started[i], SIGKILL);
        return varnel::test::processEventsUntil([&] { return !factory->isLoading(); }, 60000);
    }
    qel::refptr<MIDIKeyboardController> controller() const
    {
        return qel::refptr<MIDIKeyboardController>(client->keyboardController(QStringLiteral("Keys 49")));
    }

    FactoryRig folder;
    QString keysDocument;
    varnel::test::MessageCapture log;
    LauncherWatch launcher;
    qel::refptr<TranslatorFactory> translators{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(translators.get())};
    // Gone first, with its factory and the hosts it started.
    const std::unique_ptr<VEXAClient> client{new VEXAClient(nullptr, nullptr, map.get(), nullptr)};
    TactilinkFactory* factory = nullptr;
    const qel::refptr<qelIdentifiedDevice> keys = makeDevice("Keys 49", "Keys 49", {"In"}, {});
};

} // namespace

// The node "TactilinkFactory" and its five states, which start afresh in
// every run whatever a session left in them.
TEST(TactilinkFactory, TheNodeHoldsFiveStatesThatStartAfresh)
{
    registerQmlTypes();
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    StateNode client(nullptr, "Client", map.get(), false);
    // Values as a loaded session would have left them.
    qel::refptr<Property> leftOver = map->createProperty("/Client/TactilinkFactory/CurrentTactilinkBankSize",
                                                         IntegerTranslator::createInitialState(8, 0, INT_MAX), true);
    qel::refptr<TactilinkFactory> factory(new TactilinkFactory(&client, map.get(), nullptr));
    EXPECT_EQ(factory->path(), "/Client/TactilinkFactory");

    const struct
    {
        const char* name;
        const char* translator;
        const char* text;
    } states[] = {
        {"KnobParameters", "StringListTranslator", ""},
        {"ReverbParameters", "StringListTranslator", ""},
        {"AutomaticDrumPadMappingSupported", "TwoStateTranslator", "Off"},
        {"CurrentTactilinkBankSize", "IntegerTranslator", "0"},
        {"CurrentTactilinkBankPosition", "IntegerTranslator", "0"},
    };
    std::vector<std::string> created;
    for (const qel::refptr<Property>& state : factory->states())
        created.push_back(state->path().str());
    for (const auto& s : states) {
        const std::string path = std::string("/Client/TactilinkFactory/") + s.name;
        Property* property = map->property(path).get();
        ASSERT_TRUE(property && property->translator()) << path;
        EXPECT_STREQ(property->translator()->metaObject()->className(), s.translator) << path;
        EXPECT_EQ(property->translator()->string().toStdString(), s.text) << path;
        EXPECT_NE(std::find(created.begin(), created.end(), path), created.end()) << path;
    }
    auto* list = qobject_cast<StringListTranslator*>(map->property("/Client/TactilinkFactory/KnobParameters")->translator());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->numStrings(), 0);
    const QString children = factory->childrenProperty()->translator()->string();
    for (const auto& s : states)
        EXPECT_FALSE(children.contains(QString::fromLatin1(s.name))) << "not saved with a session: " << s.name;
}

// Which documents of a folder become personalities: those one folder down
// whose root is a Keyboard with a valid pattern; one document per pattern,
// the later by name.
TEST(TactilinkFactory, PersonalitiesComeFromTheSubFoldersOnly)
{
    FactoryRig rig;
    const QString keys = rig.write("Keys/keys.qml", personality("Keys.*"));
    const QString pads = rig.write("Pads/pads.qml", personality("Pads"));
    rig.write("Pads/readme.txt", "Keyboard {}");
    const QString root = rig.write("stray.qml", personality("Stray"));
    const QString deep = rig.write("Deep/Deeper/deep.qml", personality("Deep"));
    const QString deeper = rig.write("Deep/Deeper/Deepest/deepest.qml", personality("Deepest"));
    const QString syntax = rig.write("Broken/syntax.qml", "import VarnelControl 1.0\nKeyboard { deviceNameRegExp: ");
    const QString other = rig.write("Other/other.qml", "import QtQml 2.15\nQtObject { property string deviceNameRegExp: \"Other\" }");
    const QString unknown = rig.write("Unknown/unknown.qml", "import VarnelControl 1.0\nKeyboard { Knob {} }");
    const QString empty = rig.write("Empty/empty.qml", personality(""));
    const QString invalid = rig.write("Invalid/invalid.qml", personality("Keys[", QString(), "invalid"));
    rig.write("Same/a.qml", personality("Same", QString(), "a"));
    const QString later = rig.write("Same/b.qml", personality("Same", QString(), "b"));

    varnel::test::MessageCapture log;
    rig.load();

    EXPECT_EQ(tablePatterns(*rig.factory), (QStringList{"Keys.*", "Pads", "Same"}));
    EXPECT_EQ(rig.factory->personalities().at("Keys.*").path, keys);
    EXPECT_EQ(rig.factory->personalities().at("Pads").path, pads);
    EXPECT_EQ(rig.factory->personalities().at("Same").path, later) << "the later document by name wins";
    // Every skipped document is named in a warning.
    for (const QString& skipped : {root, deep, deeper, syntax, other, unknown, empty, invalid})
        EXPECT_EQ(log.warnings().filter(skipped).size(), 1) << skipped.toStdString() << "\n"
                                                            << log.warnings().join('\n').toStdString();
    EXPECT_EQ(log.matching({"Failed to load personality at:", syntax}).size(), 1);
    EXPECT_EQ(log.matching({"Failed to load personality at:", other, "not a Keyboard"}).size(), 1);
    EXPECT_EQ(log.matching({"Use deviceNameRegExp property in", empty}).size(), 1);
    EXPECT_EQ(log.matching({"Successfully loaded personality at:", keys}).size(), 1);

    // Loading again replaces the table; a folder that does not exist, or
    // no folder, leaves none.
    QFile::remove(pads);
    rig.load();
    EXPECT_EQ(tablePatterns(*rig.factory), (QStringList{"Keys.*", "Same"}));
    rig.factory->loadPersonalities(rig.folder.filePath("Nowhere"));
    EXPECT_TRUE(rig.factory->personalities().empty());
    rig.load();
    rig.factory->loadPersonalities(QString());
    EXPECT_TRUE(rig.factory->personalities().empty());
}

// A personality folder is outside input: its documents are regular files
// one level down. A link (to a FIFO, to /dev/zero, to "/", to a document
// beside it; as a sub-folder or deeper), and a FIFO itself, are each named
// in one warning and never opened or walked; the good personality beside
// them loads, and nothing holds the loading. Opened by name later, a FIFO
// or a link is refused at once too.
TEST(TactilinkFactory, AFolderIsReadAsRegularFilesOneLevelDownAndNothingIsFollowedOutOfIt)
{
    FactoryRig rig;
    varnel::test::TempDir outside;
    const QString fifo = outside.filePath(QStringLiteral("fifo"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString keys = rig.write("Keys/keys.qml", personality("Keys.*"));
    const QString pipe = rig.folder.filePath(QStringLiteral("Pipe/pipe.qml"));
    QDir().mkpath(QFileInfo(pipe).path());
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    Links links;
    const QString toFifo = links.add(rig.folder.filePath(QStringLiteral("Fifo/fifo.qml")), fifo);
    const QString toZero = links.add(rig.folder.filePath(QStringLiteral("Zero/zero.qml")), QStringLiteral("/dev/zero"));
    const QStringList refused{
        pipe,
        toFifo,
        toZero,
        links.add(rig.folder.filePath(QStringLiteral("Linked/linked.qml")), keys),
        links.add(rig.folder.filePath(QStringLiteral("Disk")), QStringLiteral("/")),
        links.add(rig.folder.filePath(QStringLiteral("Deep/Disk")), QStringLiteral("/")),
        links.add(rig.folder.filePath(QStringLiteral("Deep/Deeper/Disk")), QStringLiteral("/")),
    };
    // A reader held in open() is let go after a while, so that the test
    // fails instead of hanging.
    tactilinkTest::FifoRescue fifoRescue(fifo), pipeRescue(pipe);

    varnel::test::MessageCapture log;
    rig.load();
    EXPECT_EQ(tablePatterns(*rig.factory), QStringList{"Keys.*"});
    for (const QString& path : refused)
        EXPECT_EQ(log.warnings().filter(path).size(), 1) << path.toStdString();
    EXPECT_EQ(log.warnings().size(), refused.size()) << "nothing outside the folder is named:\n"
                                                     << log.warnings().mid(0, 20).join('\n').toStdString();
    for (const QString& path : {pipe, toFifo, toZero}) {
        QString error;
        EXPECT_FALSE(rig.factory->startPersonality(path, &error)) << path.toStdString();
        EXPECT_FALSE(error.isEmpty()) << path.toStdString();
    }
    const bool fifoHeld = fifoRescue.stop(), pipeHeld = pipeRescue.stop();
    EXPECT_FALSE(fifoHeld || pipeHeld) << "a FIFO held the GUI thread in open()";
}

// A name that could write log lines of its own (a newline, a carriage
// return) or is no UTF-8 is refused: one warning each, which shows the
// name escaped, and no message of the loading spans two lines.
TEST(TactilinkFactory, NamesThatAreNoUtf8OrHoldControlCharactersAreRefusedWithOneWarningEach)
{
    FactoryRig rig;
    rig.write("Keys/keys.qml", personality("Keys.*"));
    rig.write("Evil\nFailed to load personality at: forged/evil.qml", personality("Evil"));
    rig.write("Return/evil\r.qml", personality("Return"));
    // Made and removed by its bytes: Qt's own removal cannot name it.
    struct BadFolder
    {
        ~BadFolder()
        {
            ::unlink((path + "/bad.qml").constData());
            ::rmdir(path.constData());
        }
        QByteArray path;
    } bad{QFile::encodeName(rig.folder.path()) + "/Bad\xff"};
    ASSERT_EQ(::mkdir(bad.path.constData(), 0700), 0);
    {
        const QByteArray document = personality("Bad");
        const int fd = ::open((bad.path + "/bad.qml").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, document.constData(), size_t(document.size())), ssize_t(document.size()));
        ::close(fd);
    }

    varnel::test::MessageCapture log;
    rig.load();
    EXPECT_EQ(tablePatterns(*rig.factory), QStringList{"Keys.*"});
    for (const QString& message : log.messages())
        EXPECT_FALSE(message.contains(QLatin1Char('\n')) || message.contains(QLatin1Char('\r')))
            << message.toStdString();
    const QString folder = rig.folder.path();
    EXPECT_EQ(log.matching({folder + "/Evil\\nFailed to load personality at: forged"}).size(), 1)
        << log.messages().join('|').toStdString();
    EXPECT_EQ(log.matching({folder + "/Return/evil\\r.qml"}).size(), 1) << log.messages().join('|').toStdString();
    EXPECT_EQ(log.matching({folder + "/Bad\\xff", "no UTF-8"}).size(), 1) << log.messages().join('|').toStdString();
    EXPECT_EQ(log.warnings().size(), 3) << log.warnings().join('|').toStdString();
}

// Without the host program no personality can run: that is said once, not
// once for every document, and devices get the plain controller.
TEST(TactilinkFactory, AMissingHostProgramIsToldOnce)
{
    FactoryRig rig;
    for (const char* pattern : {"Keys.*", "Pads", "Knobs"})
        rig.write(QStringLiteral("%1/p.qml").arg(QString::fromLatin1(pattern).remove('.').remove('*')),
                  personality(pattern));
    const QString missing = rig.folder.filePath(QStringLiteral("Nowhere/VarnelPersonalityHost"));
    rig.factory->setHostProgram(missing);

    varnel::test::MessageCapture log;
    rig.load();
    EXPECT_TRUE(rig.factory->personalities().empty());
    EXPECT_EQ(log.warnings().size(), 1) << log.warnings().join('\n').toStdString();
    EXPECT_EQ(log.matching({missing, "missing"}).size(), 1);
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"In"}, {});
    EXPECT_EQ(personalityOf(rig.create(device.get())), "plain");
}

// 48 personalities that spin as they are made, beside ten good ones (fewer
// under a sanitizer), their hosts held by their own scripts until the test
// lets them go: the good ones load meanwhile, and twenty devices asked for
// then, half of them named by the good ones and half by spinning ones, get
// their controllers, a good one's personality or the plain one, while the
// table still waits for the spinning ones. The window answers throughout.
TEST(TactilinkFactory, SpinningPersonalitiesHoldNeitherTheWindowNorTheDevicesControllers)
{
    constexpr int kSpinning = kSpinningPersonalities;
    constexpr int kGood = kGoodPersonalities;
    FactoryRig folder;
    for (int i = 0; i < kSpinning; ++i)
        folder.write(QStringLiteral("Spin%1/spin.qml").arg(i, 2, 10, QLatin1Char('0')),
                     personality(QStringLiteral("Spin %1").arg(i), "Component.onCompleted: { for (;;) {} }"));
    for (int i = 0; i < kGood; ++i)
        folder.write(QStringLiteral("Good%1/good.qml").arg(i), personality(QStringLiteral("Good %1").arg(i)));
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    HeldHosts hosts;
    LauncherWatch launcher;
    // Gone however the test leaves, with its factory and the hosts it started.
    const std::unique_ptr<VEXAClient> client(new VEXAClient(nullptr, nullptr, map.get(), nullptr));
    client->initControlLayer();
    TactilinkFactory* factory = client->tactilinkFactory();
    ASSERT_TRUE(factory);
    factory->setScriptBound(kNoBound);
    std::vector<qel::refptr<qelIdentifiedDevice>> devices;
    for (int i = 0; i < kGood; ++i)
        for (const char* kind : {"Good", "Spin"}) {
            const std::string name = kind + (" " + std::to_string(i));
            devices.push_back(makeDevice(name, name, {"In"}, {}));
        }

    varnel::test::MessageCapture log;
    factory->loadPersonalities(folder.folder.path());
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return log.matching({"Successfully loaded personality at:"}).size() == size_t(kGood); }, 60000))
        << log.messages().mid(0, 20).join('\n').toStdString();
    client->createKeyboardController(devices);
    const auto controllerOf = [&](const qel::refptr<qelIdentifiedDevice>& device) {
        return client->keyboardController(QString::fromStdString(device->displayName()));
    };
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return std::all_of(devices.begin(), devices.end(), controllerOf); }, 60000))
        << "every device gets its controller";
    EXPECT_TRUE(factory->isLoading()) << "the table still waits for the spinning personalities";
    for (const auto& device : devices) {
        const bool good = device->name().rfind("Good", 0) == 0;
        EXPECT_EQ(qobject_cast<TactilinkScriptedController*>(controllerOf(device)) != nullptr, good)
            << device->name() << (good ? " runs its personality" : ": its personality is not known yet");
    }
    EXPECT_TRUE(answersWhileHeld(hosts)) << "the window answered only once the hosts were ended";

    // The good ones spin too by the time second units of their devices
    // come (a device's personality is read afresh): the window answers
    // while those hosts are held too, and once they are let go the devices
    // get no controller.
    for (int i = 0; i < kGood; ++i)
        folder.write(QStringLiteral("Good%1/good.qml").arg(i),
                     personality(QStringLiteral("Good %1").arg(i), "Component.onCompleted: { for (;;) {} }"));
    std::vector<qel::refptr<qelIdentifiedDevice>> seconds = devices;
    for (int i = 0; i < kGood; ++i) {
        const std::string name = "Good " + std::to_string(i);
        seconds.push_back(makeDevice(name, "2- " + name, {"In"}, {}));
    }
    const int startedBefore = launcher.handedOver();
    client->createKeyboardController(seconds);
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return launcher.handedOver() >= startedBefore + kGood; }))
        << "hosts started for the second units: " << launcher.handedOver() - startedBefore;
    EXPECT_TRUE(answersWhileHeld(hosts)) << "the window answered only once the hosts were ended";
    EXPECT_FALSE(hosts.openedByItself());
    hosts.open();
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] { return log.matching({"can no longer be made"}).size() == size_t(kGood); }, 60000))
        << log.matching({"can no longer be made"}).join('\n').toStdString();
    for (int i = 0; i < kGood; ++i)
        EXPECT_FALSE(client->keyboardController(QStringLiteral("2- Good %1").arg(i)));
}

// 3,000 personalities, the first a good one and the rest spinning as they
// are made, their hosts held until the test lets them go: a device that
// appears once the good one is known gets its controller without waiting
// for the whole table (which takes minutes when every document answers),
// matched on what is known by then; one that nothing known names gets the
// plain controller.
TEST(TactilinkFactory, ADeviceGetsItsControllerWithoutWaitingForTheWholeTable)
{
    constexpr int kPersonalities = 3000;
    FactoryRig rig;
    ManyEntriesFolder folder;
    const QString keys = folder.write("A/keys.qml", personality("Keys.*"));
    for (int i = 1; i < kPersonalities; ++i)
        folder.write(QStringLiteral("S%1/spin.qml").arg(i, 4, 10, QLatin1Char('0')),
                     personality(QStringLiteral("Spin %1").arg(i), "Component.onCompleted: { for (;;) {} }"));
    HeldHosts hosts;
    rig.factory->setScriptBound(kNoBound);
    varnel::test::MessageCapture log;
    rig.factory->loadPersonalities(folder.path());
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !log.matching({"Successfully loaded personality at:", keys}).isEmpty(); }, 60000))
        << log.messages().mid(0, 20).join('\n').toStdString();

    qel::refptr<qelIdentifiedDevice> named = makeDevice("Keys 49", "Keys 49", {"In"}, {});
    qel::refptr<qelIdentifiedDevice> unnamed = makeDevice("Pads 16", "Pads 16", {"In"}, {});
    const std::shared_ptr<Asked> keysAsked = ask(rig, named.get());
    const std::shared_ptr<Asked> padsAsked = ask(rig, unnamed.get());
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return keysAsked->made && padsAsked->made; }, 60000))
        << "the devices waited for the whole table";
    EXPECT_TRUE(rig.factory->isLoading());
    EXPECT_EQ(personalityOf(keysAsked->controller), "Keys.*");
    EXPECT_EQ(personalityOf(padsAsked->controller), "plain");
    EXPECT_FALSE(hosts.openedByItself()) << "something waited for the spinning hosts";
}

// Through the client, devices plugged while the table loads, held behind
// as many spinning personalities as try at once (their hosts held by their
// own scripts until the test kills them): each gets a controller from what
// is known by then (nothing, or the learnable personality) without waiting
// for the rest. Once the table is whole, the device a later personality
// names gets that one's controller in place of the one it had; the device
// nothing else names keeps the very controller it had.
TEST(TactilinkFactory, ADeviceMatchedWhileTheTableLoadsGetsItsOwnPersonalityOnceTheTableIsWhole)
{
    const struct
    {
        const char* what;
        bool learnable;
        const char* meanwhile;
    } cases[] = {
        {"nothing known meanwhile", false, "plain"},
        {"the learnable personality known meanwhile", true, "MIDI Learnable Controller"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FactoryRig folder;
        if (c.learnable)
            folder.write("A/learnable.qml", personality("MIDI Learnable Controller"));
        for (int i = 0; i < TactilinkFactory::kHostsAtOnce; ++i)
            folder.write(QStringLiteral("B%1/spin.qml").arg(i, 2, 10, QLatin1Char('0')),
                         personality(QStringLiteral("Spin %1").arg(i), "Component.onCompleted: { for (;;) {} }"));
        // Tried only once a spinning one has gone.
        folder.write("C/keys.qml", personality("Keys.*"));
        qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
        qel::refptr<StateMap> map(new StateMap(translators.get()));
        // Gone however the test leaves, with its factory and the hosts it started.
        const std::unique_ptr<VEXAClient> client(new VEXAClient(nullptr, nullptr, map.get(), nullptr));
        client->initControlLayer();
        TactilinkFactory* factory = client->tactilinkFactory();
        ASSERT_TRUE(factory);
        factory->setScriptBound(kNoBound);
        const qel::refptr<qelIdentifiedDevice> keys = makeDevice("Keys 49", "Keys 49", {"In"}, {});
        const qel::refptr<qelIdentifiedDevice> pads = makeDevice("Pads 16", "Pads 16", {"In"}, {});
        const auto controllerOf = [&](const char* key) {
            return qel::refptr<MIDIKeyboardController>(client->keyboardController(QLatin1String(key)));
        };

        LauncherWatch launcher;
        const size_t spinningFrom = c.learnable ? 1 : 0;
        const size_t tryingHosts = spinningFrom + size_t(TactilinkFactory::kHostsAtOnce);
        const MIDIKeyboardController* padsMeanwhile = nullptr;
        {
            HeldHosts hosts;
            varnel::test::MessageCapture log;
            factory->loadPersonalities(folder.folder.path());
            // Every spinning one tries (the learnable one, first, is tried
            // before the last of them starts).
            ASSERT_TRUE(varnel::test::processEventsUntil([&] { return launcher.started().size() >= tryingHosts; },
                                                         60000))
                << launcher.started().size() << " hosts started";
            if (c.learnable) {
                ASSERT_EQ(log.matching({"Successfully loaded personality at:", "learnable.qml"}).size(), 1u)
                    << log.messages().mid(0, 20).join('\n').toStdString();
            }
            client->createKeyboardController({keys, pads});
            EXPECT_TRUE(varnel::test::processEventsUntil(
                [&] { return controllerOf("Keys 49") && controllerOf("Pads 16"); }, 60000))
                << "the devices waited for the whole table";
            EXPECT_TRUE(factory->isLoading());
            EXPECT_EQ(personalityOf(controllerOf("Keys 49")), c.meanwhile);
            EXPECT_EQ(personalityOf(controllerOf("Pads 16")), c.meanwhile);
            padsMeanwhile = controllerOf("Pads 16").get();
            EXPECT_FALSE(hosts.openedByItself()) << "something waited for the spinning hosts";
            // The spinning ones go; the last document is tried.
            const std::vector<pid_t> started = launcher.started();
            for (size_t i = spinningFrom; i < tryingHosts; ++i)
                varnel::test::signalProcess(started[i], SIGKILL);
        }
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !factory->isLoading(); }, 60000));
        // Made as a plugged device's is, its host started once the table
        // is whole.
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return personalityOf(controllerOf("Keys 49")) == "Keys.*"; },
            int(std::chrono::milliseconds(varnel::test::kHandOverLimit).count())))
            << "Keys 49 still runs " << personalityOf(controllerOf("Keys 49"));
        EXPECT_EQ(controllerOf("Pads 16").get(), padsMeanwhile) << "a device whose choice stays is not matched again";
        EXPECT_EQ(personalityOf(controllerOf("Pads 16")), c.meanwhile);
    }
}

// A device matched on part of the table whose controller is still being
// made when the table becomes whole (the learnable personality's host, held
// by its own script, dies making it) is matched again once that making has
// ended: it gets its own personality's controller.
TEST(TactilinkFactory, ADeviceStillBeingMadeWhenTheTableBecomesWholeIsMatchedAgainOnIt)
{
    LoadingBehindSpinners rig;
    ASSERT_TRUE(rig.factory);
    {
        HeldHosts hosts;
        ASSERT_TRUE(rig.load()) << rig.log.messages().mid(0, 20).join('\n').toStdString();
        // Read afresh for the device: its host spins too.
        rig.folder.write("A/learnable.qml", personality("MIDI Learnable Controller", LoadingBehindSpinners::kSpin));
        rig.client->createKeyboardController({rig.keys});
        ASSERT_TRUE(varnel::test::processEventsUntil(
            [&] { return rig.launcher.started().size() > LoadingBehindSpinners::kTrying; }, 60000))
            << "no host started for the device";
        ASSERT_TRUE(rig.finishLoading());
        EXPECT_EQ(personalityOf(rig.controller()), "no controller") << "its controller is still being made";
        EXPECT_FALSE(hosts.openedByItself()) << "something waited for the held hosts";
        varnel::test::signalProcess(rig.launcher.started().at(LoadingBehindSpinners::kTrying), SIGKILL);
    }
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return personalityOf(rig.controller()) == "Keys.*"; },
                                                 kHandOverMs))
        << "Keys 49 runs " << personalityOf(rig.controller());
}

// A device matched on part of the table keeps the controller it was given
// when its own personality, chosen once the table is whole, cannot be made
// (its host dies making it); a warning names that personality.
TEST(TactilinkFactory, ADeviceKeepsItsControllerWhenItsOwnPersonalityCannotBeMade)
{
    LoadingBehindSpinners rig;
    ASSERT_TRUE(rig.factory);
    qel::refptr<MIDIKeyboardController> meanwhile;
    {
        HeldHosts hosts;
        ASSERT_TRUE(rig.load()) << rig.log.messages().mid(0, 20).join('\n').toStdString();
        rig.client->createKeyboardController({rig.keys});
        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return bool(rig.controller()); }, 60000));
        meanwhile = rig.controller();
        EXPECT_EQ(personalityOf(meanwhile), "MIDI Learnable Controller");
        EXPECT_FALSE(hosts.openedByItself()) << "something waited for the held hosts";
        // Past the device's learnable host and the last document's: the
        // host of the device's own personality.
        rig.launcher.killFrom(LoadingBehindSpinners::kTrying + 2);
        ASSERT_TRUE(rig.finishLoading());
    }
    ASSERT_TRUE(varnel::test::processEventsUntil(
        [&] { return !rig.log.matching({"can no longer be made", rig.keysDocument}).isEmpty(); }, kHandOverMs))
        << rig.log.warnings().join('\n').toStdString();
    EXPECT_EQ(rig.log.matching({"can no longer be made", rig.keysDocument}).size(), 1);
    EXPECT_EQ(rig.controller().get(), meanwhile.get()) << "the device keeps the controller it has";
}

// Forty personalities whose deviceNameRegExp
// backtracks on the name of the device that arrives: each match is stopped
// at its bound (one warning per pattern, once), the matching gives the
// event loop its turns (an event posted once it has begun runs while
// devices still wait for it), and a device a good pattern names still gets
// its personality.
TEST(TactilinkFactory, BacktrackingPatternsAreBoundedAndHoldTheWindowNoLongerThanAMatch)
{
    // Personalities whose pattern backtracks: the four devices that arrive
    // run each to its bound (about a millisecond), many turns of the
    // window's loop in all.
    constexpr int kCostly = 40;
    FactoryRig rig;
    // "([\w ]+)+": some million steps of the matcher for the name below,
    // each a comment apart.
    for (int i = 0; i < kCostly; ++i)
        rig.write(QStringLiteral("Costly%1/costly.qml").arg(i, 3, 10, QLatin1Char('0')),
                  personality(QStringLiteral("([\\\\w ]+)+(?#%1)").arg(i)));
    rig.write("Keys/keys.qml", personality("Keys-49"));
    rig.factory->setScriptBound(std::max<std::chrono::milliseconds>(kTryBound, rig.factory->scriptBound()));
    ASSERT_TRUE(loadAndWait(*rig.factory, rig.folder.path(), 300000));
    ASSERT_EQ(rig.factory->personalities().size(), size_t(kCostly + 1));

    // Four models whose names every pattern backtracks on, asked for at
    // once.
    varnel::test::MessageCapture log;
    std::vector<qel::refptr<qelIdentifiedDevice>> costly;
    for (const char* name : {"USB MIDI Keyboard 25!", "USB MIDI Keyboard 49!", "USB MIDI Keyboard 61!",
                             "USB MIDI Keyboard 88!"})
        costly.push_back(makeDevice(name, name, {"In"}, {}));
    std::vector<std::shared_ptr<Asked>> asked;
    for (const auto& device : costly)
        asked.push_back(ask(rig, device.get()));
    const auto allMade = [](const std::vector<std::shared_ptr<Asked>>& all) {
        return std::all_of(all.begin(), all.end(), [](const auto& one) { return one->made; });
    };
    // Once the matching has begun (a pattern said it is too costly), an
    // event posted then runs before the last device is answered.
    bool posted = false;
    const auto ranWhileWaiting = std::make_shared<std::optional<bool>>();
    EXPECT_TRUE(varnel::test::processEventsUntil(
        [&] {
            if (!posted && !log.matching({"takes too long to match the device"}).isEmpty()) {
                posted = true;
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [&asked, ranWhileWaiting, allMade] { *ranWhileWaiting = !allMade(asked); },
                    Qt::QueuedConnection);
            }
            return allMade(asked) && ranWhileWaiting->has_value();
        },
        60000));
    EXPECT_TRUE(ranWhileWaiting->value_or(false)) << "the matching gave the event loop no turn";
    for (const auto& one : asked)
        EXPECT_EQ(personalityOf(one->controller), "plain");
    EXPECT_EQ(log.matching({"takes too long to match the device"}).size(), kCostly)
        << log.warnings().mid(0, 5).join('\n').toStdString();

    // Said once per pattern; a device a good pattern names gets it.
    const std::shared_ptr<Asked> again = ask(rig, costly.front().get());
    qel::refptr<qelIdentifiedDevice> keys = makeDevice("Keys-49", "Keys-49", {"In"}, {});
    const std::shared_ptr<Asked> named = ask(rig, keys.get());
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return again->made && named->made; }, 60000));
    EXPECT_EQ(log.matching({"takes too long to match the device"}).size(), kCostly);
    EXPECT_EQ(personalityOf(named->controller), "Keys-49");
}

// Through the client: a device that goes while its controller is being made
// gets none; the one that stays gets its own.
TEST(TactilinkFactory, ADeviceThatGoesWhileItsControllerIsMadeGetsNone)
{
    FactoryRig folder;
    folder.write("Keys/keys.qml", personality("Keys.*"));
    qel::refptr<TranslatorFactory> translators(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(translators.get()));
    // Gone however the test leaves, with its factory and the hosts it started.
    const std::unique_ptr<VEXAClient> client(new VEXAClient(nullptr, nullptr, map.get(), nullptr));
    client->initControlLayer();
    ASSERT_TRUE(loadAndWait(*client->tactilinkFactory(), folder.folder.path()));
    const qel::refptr<qelIdentifiedDevice> going = makeDevice("Keys 49", "Keys 49", {"In"}, {});
    const qel::refptr<qelIdentifiedDevice> staying = makeDevice("Keys 61", "Keys 61", {"In"}, {});

    client->createKeyboardController({going, staying});
    client->createKeyboardController({staying});
    EXPECT_TRUE(varnel::test::processEventsUntil([&] { return client->keyboardController("Keys 61"); }));
    EXPECT_FALSE(varnel::test::happensWithin([&] { return client->keyboardController("Keys 49"); }, 2000))
        << "the device went before its controller was made";
}

// Made without waiting: what the personality sends right after it was made
// (here a change of its own, from a deferred call) waits until the making
// is taken, and reaches the controller made then.
TEST(TactilinkFactory, WhatAPersonalitySendsRightAfterItWasMadeWaitsForItsController)
{
    FactoryRig rig;
    const QString path =
        rig.write("Keys/keys.qml", personality("Keys.*", "bankSize: 4\n"
                                                         "Component.onCompleted: Qt.callLater(function() { bankSize = 8 })"));
    QString error;
    std::unique_ptr<qel::Tactilink::PersonalityLink> link = rig.factory->startPersonality(path, &error);
    ASSERT_TRUE(link) << error.toStdString();
    bool settled = false;
    QObject::connect(link.get(), &qel::Tactilink::PersonalityLink::creationSettled, [&] { settled = true; });
    link->awaitCreated();
    EXPECT_FALSE(settled) << "told from the event loop, not inside the call";
    ASSERT_TRUE(varnel::test::processEventsUntil([&] { return settled; }));
    // The change comes meanwhile; nobody takes the personality yet.
    varnel::test::runEventLoopFor(300);
    ASSERT_TRUE(link->takeCreated(&error)) << error.toStdString();
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"In"}, {});
    qel::refptr<TactilinkScriptedController> controller(
        new TactilinkScriptedController(&rig.client, "Keys", rig.map.get(), device.get(), std::move(link)));
    ASSERT_TRUE(settle(controller.get()));
    EXPECT_EQ(controller->root()->bankSize(), 8);
}

// The program's own folder is "vfs:/Devices/Personalities", inside the
// content file system.
TEST(TactilinkFactory, PersonalitiesLoadFromTheContentFileSystem)
{
    FactoryRig rig;
    vfstest::ContainerBuilder builder;
    builder.add(QStringLiteral("Devices/Personalities/Keys/keys.qml"), personality("Keys.*", "bankSize: 8"));
    builder.add(QStringLiteral("Devices/Personalities/stray.qml"), personality("Stray"));
    const QString container = rig.folder.filePath(QStringLiteral("Content.vfsb"));
    builder.write(container);
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addContainer(container));
    qelVfsFileEngineHandler handler(vfs.get());

    loadAndWait(*rig.factory, QStringLiteral("vfs:/Devices/Personalities"));
    EXPECT_EQ(tablePatterns(*rig.factory), QStringList{"Keys.*"});
    qel::refptr<qelIdentifiedDevice> device = makeDevice("Keys 49", "Keys 49", {"In"}, {});
    qel::refptr<TactilinkScriptedController> controller = rig.scripted(device.get());
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->getScriptedProperty("bankSize"), "8");
}

// Which personality a device gets: the first pattern, in text order, that
// matches the device's whole name, case counting; otherwise the plain
// controller.
TEST(TactilinkFactory, ADeviceGetsTheFirstPatternThatMatchesItsWholeName)
{
    const struct
    {
        QStringList patterns;
        const char* device;
        const char* expected;
    } cases[] = {
        {{"Keys.*", ".*"}, "Keys 49", ".*"},
        {{"Keys.*", "Pads"}, "Keys 49", "Keys.*"},
        {{"Keys"}, "Keys 49", "plain"},
        {{"Keys"}, "My Keys", "plain"},
        {{"keys.*"}, "Keys 49", "plain"},
        {{"Keys 49|Keys 61"}, "Keys 61", "Keys 49|Keys 61"},
        {{"MIDI Learnable Controller", "Keys.*"}, "MIDI Learnable Controller", "MIDI Learnable Controller"},
        {{"MIDI Learnable Controller", "Keys.*"}, "Pads 16", "MIDI Learnable Controller"},
        {{"B.*", "A.*", "[AB].*"}, "AB", "A.*"},
        {{}, "Keys 49", "plain"},
    };
    for (const auto& c : cases) {
        FactoryRig rig;
        for (int i = 0; i < c.patterns.size(); ++i)
            rig.write(QStringLiteral("P%1/p.qml").arg(i), personality(c.patterns[i]));
        rig.load();
        qel::refptr<qelIdentifiedDevice> device = makeDevice(c.device, c.device, {"In"}, {"Out"});
        EXPECT_EQ(personalityOf(rig.create(device.get())), c.expected) << c.device;
    }
    FactoryRig rig;
    EXPECT_EQ(personalityOf(rig.create(nullptr)), "no controller");
}

// A personality that is gone or broken by the time a device needs it gives
// the device no controller, and says so.
TEST(TactilinkFactory, APersonalityGoneAtCreationMakesNoControllerAndAWarning)
{
    FactoryRig rig;
    const QString keys = rig.write("Keys/keys.qml", personality("Keys.*"));
    const QString pads = rig.write("Pads/pads.qml", personality("Pads"));
    rig.load();
    ASSERT_EQ(tablePatterns(*rig.factory), (QStringList{"Keys.*", "Pads"}));

    QFile::remove(keys);
    QFile broken(pads);
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly | QIODevice::Truncate));
    broken.write("import QtQml 2.15\nQtObject {}\n");
    broken.close();

    varnel::test::MessageCapture log;
    qel::refptr<qelIdentifiedDevice> keysDevice = makeDevice("Keys 49", "Keys 49", {"In"}, {"Out"});
    qel::refptr<qelIdentifiedDevice> padsDevice = makeDevice("Pads", "Pads", {"In"}, {"Out"});
    EXPECT_EQ(rig.create(keysDevice.get()), nullptr);
    EXPECT_EQ(rig.create(padsDevice.get()), nullptr);
    EXPECT_EQ(log.matching({"can no longer be made", keys}).size(), 1) << log.warnings().join('\n').toStdString();
    EXPECT_EQ(log.matching({"can no longer be made", pads, "not a Keyboard"}).size(), 1);
    EXPECT_EQ(rig.factory->createScriptedController("Nothing stored", &rig.client, "X", rig.map.get(),
                                                    keysDevice.get()),
              nullptr);
}

// What the plain controller makes of each message: at most one signal, in
// order, for notes, bends and modulation from any input; the batch stays as
// it came.
TEST(TactilinkFactory, ThePlainControllerSignalsNotesBendsAndModulation)
{
    const struct
    {
        Bytes message;
        const char* signal;
    } cases[] = {
        {{0x90, 0x3C, 0x64}, "noteOn 60 100"},
        {{0x9F, 0x3C, 0x00}, "noteOff 60 0"},
        {{0x80, 0x3C, 0x40}, "noteOff 60 64"},
        {{0x85, 0x3C}, "noteOff 60 0"},
        {{0xE0, 0x7F, 0x7F}, "pitchBend 1"},
        {{0xE0, 0x00, 0x00}, "pitchBend 0"},
        {{0xE3, 0x00, 0x40}, "pitchBend 0.500031"},
        {{0xB0, 0x01, 0x7F}, "modulation 1"},
        {{0xB5, 0x01, 0x00}, "modulation 0"},
        {{0xB0, 0x07, 0x64}, ""},
        {{0xC0, 0x05}, ""},
        {{0xF0, 0x7E, 0x7F, 0x06, 0x02, 0xF7}, ""},
        {{0xA0, 0x3C, 0x10}, ""},
        {{}, ""},
    };
    FactoryRig rig;
    qel::refptr<MIDIKeyboardController> plain = rig.create(makeDevice("Keys", "Keys", {"In"}, {}).get());
    ASSERT_TRUE(plain);
    std::vector<std::string> heard;
    QObject::connect(plain.get(), &MIDIKeyboardController::noteOn,
                     [&](int n, int v) { heard.push_back("noteOn " + std::to_string(n) + " " + std::to_string(v)); });
    QObject::connect(plain.get(), &MIDIKeyboardController::noteOff,
                     [&](int n, int v) { heard.push_back("noteOff " + std::to_string(n) + " " + std::to_string(v)); });
    QObject::connect(plain.get(), &MIDIKeyboardController::pitchBend,
                     [&](float x) { heard.push_back("pitchBend " + QString::number(x).toStdString()); });
    QObject::connect(plain.get(), &MIDIKeyboardController::modulation,
                     [&](float x) { heard.push_back("modulation " + QString::number(x).toStdString()); });

    std::vector<qelMidiMessage> batch;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        batch.emplace_back(c.message.data(), int(c.message.size()));
        if (*c.signal)
            expected.push_back(c.signal);
    }
    plain->processMidiMessages(nullptr, int32_t(batch.size()), batch.data());
    EXPECT_EQ(heard, expected);
    for (size_t i = 0; i < batch.size(); ++i)
        EXPECT_EQ(batch[i].bytes, cases[i].message) << "left as it came: message " << i;
}

// The signals are emitted on the MIDI input thread; the user interface's
// handlers run on the GUI thread.
TEST(TactilinkFactory, PlainSignalsFromTheMidiThreadReachQmlOnTheGuiThread)
{
    FactoryRig rig;
    qel::refptr<MIDIKeyboardController> plain = rig.create(makeDevice("Keys", "Keys", {"In"}, {}).get());
    ASSERT_TRUE(plain);
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("keyboardController"), plain.get());
    QQmlComponent component(&engine);
    component.setData("import QtQml 2.15\n"
                      "QtObject {\n"
                      "    property var notes: []\n"
                      "    property bool onGuiThread: true\n"
                      "    property var handler: Connections {\n"
                      "        target: keyboardController\n"
                      "        function onNoteOn(note, velocity) { notes = notes.concat([note, velocity]) }\n"
                      "    }\n"
                      "}\n",
                      QUrl());
    std::unique_ptr<QObject> scene(component.create());
    ASSERT_TRUE(scene) << component.errorString().toStdString();

    std::thread midi([&] {
        qelMidiMessage note(0x90, 64, 90);
        plain->processMidiMessages(nullptr, 1, &note);
    });
    midi.join();
    EXPECT_TRUE(scene->property("notes").toList().isEmpty()) << "queued, not run on the MIDI thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(scene->property("notes").toList(), (QVariantList{64, 90}));
}
