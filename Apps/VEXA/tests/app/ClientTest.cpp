// The client root: its node with children and states, the folders it hands
// on, the auxiliary reverbs, the order of one audio block with the
// controllers that join it, the bounce's gate and the release of the bounce
// controller under a block, the MIDI filters and routes, no allocation per
// block (also beside clip edits and live MIDI from other threads), the
// keyboard-controller map handed to a MIDI thread that is
// mid-call, and a headless run from the host through the fake file device
// into a WAV file.

#include "VEXAClient.h"
#include "MidiProcessor/MidiProcessorControl.h"
#include "dsp/VEXAConductor.h"
#include "Bouncing/BounceController.h"
#include "Bouncing/BounceDevice.h"
#include "Bouncing/EngineGate.h"
#include "client/ClientBlockParticipants.h"
#include "Arranger/SongArrangerController.h"
#include "Clips/ClipFactory.h"
#include "Clips/DSPClipController.h"
#include "Instruments/InstrumentController.h"
#include "Instruments/InstrumentControllerManager.h"
#include "Mixer/MixerChannelController.h"
#include "Mixer/MixerController.h"
#include "ProgramConstants.h"
#include "Requests/InstrumentManager.h"
#include "Effects/EffectsController.h"
#include "Support/PropertyValues.h"
#include "Session/SessionController.h"
#include "SessionFileManager/FileOperationThread.h"
#include "SessionFileManager/SessionFileManager.h"
#include "AudioSources/AudioSourceController.h"
#include "AudioPlayback/StretchableAudioSource.h"
#include "qelFileFormats/wavFileWriter.h"
#include "qelBase/NewFile.h"
#include "Undo/UndoManager.h"
#include "controller/KeyboardControllerFactory.h"
#include "controller/MIDIKeyboardController.h"
#include "controller/Tactilink/TactilinkFactory.h"
#include "dsp/SongArranger.h"
#include "dsp/DSPAudioEventProcessor.h"
#include "dsp/DoubleBuffer.h"
#include "dsp/Mixer.h"
#include "dsp/VEXADSPClip.h"

#include "VEXAPlaybackTest/MixerRig.h"

#include "StateMap/StateMap.h"
#include "StateMap/StateTranslator/MeterTranslator.h"
#include "StateMap/StateTranslator/ExternalControllerTranslator.h"
#include "StateMap/StateTranslator/StringListTranslator.h"
#include "StateMap/StateTranslator/StringTranslator.h"
#include "StateMap/StateTranslator/TwoStateTranslator.h"
#include "StateMap/TranslatorFactory.h"
#include "TestSupport/AllocationCounter.h"
#include "TestSupport/EventWait.h"
#include "TestSupport/FifoRescue.h"
#include "TestSupport/Gate.h"
#include "TestSupport/WorkFile.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/OpenerWatch.h"
#include "TestSupport/OwnHomeFolder.h"
#include "TestSupport/SmallFileSystem.h"
#include "TestSupport/TempDir.h"
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceIdentifier/qelIdentifiedDevice.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"
#include "qelHost/qelHost.h"
#include "qelUtils/qelMidiMessage.h"
#include "qelVfs/qelVfs.h"
#include "platform/memoryprobe/MemoryProbe.h"
#include "vexaDSPAPI/vexaDSP.h"
#include "vexaDSPFactory/vexaDSPFactory.h"

#include "ContainerBuilder.h"
#include "SessionTexts.h"
#include "ControllersTest/TestInstruments.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QtPlugin>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <memory>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

Q_IMPORT_PLUGIN(TestInstruments)

namespace clienttest {

class TestAudioDevice : public qelAudioDevice
{
public:
    explicit TestAudioDevice(int rate = 48000) : m_rate(rate) {}
    std::string name() const override { return "Audio::Test"; }
    int numInputChannels() const override { return 2; }
    int numOutputChannels() const override { return 2; }
    std::vector<int> sampleRates() const override { return {m_rate}; }
    std::vector<int> bufferSizes() const override { return {512}; }
    bool setSampleRate(int) override { return false; }
    bool setBufferSize(int) override { return false; }
    int sampleRate() const override { return m_rate; }
    int bufferSize() const override { return 512; }
    bool start(qelDeviceCallback*) override { return true; }
    bool restart() override { return true; }
    void stop() override {}

private:
    int m_rate;
};

class TestMidiIn : public qelMidiInDevice
{
public:
    explicit TestMidiIn(bool feeds) : m_feeds(feeds) {}
    std::string name() const override { return "MIDI::Test"; }
    bool start(qelDeviceCallback*) override { return true; }
    bool stop() override { return true; }
    bool feedsMidiProcessors() const override { return m_feeds; }

private:
    bool m_feeds;
};

/// What one receiver got: the status bytes of each batch.
using Batches = std::vector<std::vector<int>>;

std::vector<int> statuses(int32_t count, const qelMidiMessage* messages)
{
    std::vector<int> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back(messages[i].bytes.empty() ? -1 : messages[i].bytes[0]);
    return out;
}

class RecordingKeyboard : public MIDIKeyboardController
{
public:
    RecordingKeyboard(qel::INode* parent, const QString& name, StateMap* map, std::atomic<int>* destroyed = nullptr,
                      std::thread::id* destroyedOn = nullptr)
        : MIDIKeyboardController(parent, name, map, false), m_destroyed(destroyed), m_destroyedOn(destroyedOn)
    {
    }
    ~RecordingKeyboard() override
    {
        if (m_destroyedOn)
            *m_destroyedOn = std::this_thread::get_id();
        if (m_destroyed)
            m_destroyed->fetch_add(1);
    }
    void processMidiMessages(qelMidiInDevice*, int32_t count, qelMidiMessage* messages) override
    {
        batches.push_back(statuses(count, messages));
        calls.fetch_add(1);
    }
    Batches batches;
    std::atomic<int> calls{0};

private:
    std::atomic<int>* m_destroyed;
    std::thread::id* m_destroyedOn;
};

/// 1e-30 x 1e-10: a denormal, or 0 where denormals are flushed.
float tinyProduct()
{
    volatile float a = 1e-30f;
    volatile float b = 1e-10f;
    return a * b;
}

/// Every role at once, logging calls in order.
class FakeRoles : public ClientBounceRole, public ClientClipsRole, public ClientRecorderRole,
                  public ClientMidiProcessingRole
{
public:
    explicit FakeRoles(VEXAConductor* conductor) : conductor(conductor) {}

    bool isBouncing() const override { return bouncing; }
    qelAudioDevice* bounceDevice() const override { return bounceDeviceUsed; }
    EngineGate* engineGate() const override { return nullptr; }
    void processEngineClips(qvStreamInfo*) override { log.push_back("clips.prepare"); }
    void transportChanged(int, double) override { log.push_back("clips.transport"); }
    void processAudioInput(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override
    {
        log.push_back("recorder.audio");
    }
    void updatePosition(int32_t frames) override
    {
        log.push_back("recorder.position");
        recordedFrames += frames;
    }
    bool isRecording() const override { return recording; }
    void receiveMidiInput(qelMidiInDevice*, int32_t count, const qelMidiMessage* messages) override
    {
        recorderMidi.push_back(statuses(count, messages));
    }
    bool processAudio(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override
    {
        log.push_back("processors.audio");
        tinyProductInBlock = tinyProduct();
        if (startTransport)
            conductor->startPlayback(0.0f);
        startTransport = false;
        return processorActive;
    }
    void processEvents(ClientRecorderRole* recorder) override
    {
        log.push_back("processors.events");
        eventsSawRecorder = recorder != nullptr;
        playingAtEvents = conductor->playsInBlock();
    }
    void clearActiveCollectedEvents() override { log.push_back("processors.clear"); }
    int32_t processMidiInput(qelMidiInDevice*, int32_t count, qelMidiMessage* messages) override
    {
        processorMidi.push_back(statuses(count, messages));
        return consumeAll ? 0 : count;
    }

    VEXAConductor* conductor;
    bool bouncing = false;
    qelAudioDevice* bounceDeviceUsed = nullptr;
    bool recording = true;
    bool processorActive = true;
    bool startTransport = false;
    bool consumeAll = false;
    bool eventsSawRecorder = false;
    bool playingAtEvents = false;
    float tinyProductInBlock = -1.0f;
    int recordedFrames = 0;
    std::vector<std::string> log;
    Batches recorderMidi;
    Batches processorMidi;
};

/// A client on its own state map, built up to its control layer, with
/// buffers for blocks.
struct ClientRig
{
    static constexpr int kFrames = 512;

    ClientRig() : map(new StateMap(factory.get())), client(new VEXAClient(nullptr, nullptr, map.get(), nullptr))
    {
        client->initControlLayer();
        for (auto& channel : in)
            channel.assign(kFrames, 0.0f);
        for (auto& channel : out)
            channel.assign(kFrames, 0.0f);
    }
    ~ClientRig() { delete client; }

    void block(qelAudioDevice* from, int frames = kFrames)
    {
        float* inputs[2] = {in[0].data(), in[1].data()};
        float* outputs[2] = {out[0].data(), out[1].data()};
        for (auto& channel : out)
            std::fill(channel.begin(), channel.end(), 0.0f);
        client->process(from, 2, inputs, 2, outputs, frames);
    }
    void setTwoState(const std::string& path, bool on)
    {
        qobject_cast<TwoStateTranslator*>(map->property(path)->translator())->setState(on);
    }

    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map;
    VEXAClient* client;
    qel::refptr<TestAudioDevice> device{new TestAudioDevice};
    std::vector<float> in[2];
    std::vector<float> out[2];
};

std::vector<std::string> childNames(const VEXAClient& client)
{
    std::vector<std::string> names;
    for (qel::INode* child : client.children())
        names.push_back(child->name());
    return names;
}

TEST(Client, NodeChildrenStatesAndTheHostsBlockSize)
{
    varnel::test::TempDir dir;
    qelHost host({{"UserDataDir", dir.path().toStdString()}});
    host.setMaxBlockSize(64);
    auto* client = new VEXAClient(&host, nullptr, host.stateMap().get(), nullptr);
    EXPECT_EQ(host.maxBlockSize(), 1024);
    EXPECT_EQ(client->path(), "/Client");
    client->initPlugins();
    client->initControlLayer();
    EXPECT_EQ(childNames(*client), (std::vector<std::string>{"Conductor", "Instruments", "TaskManager", "TactilinkFactory",
                                                             "MIDIKeyboard", "Mixer", "Session", "SessionFileManager", "Arranger",
                                                             "MidiExportController", "MIDIProcessor", "MIDIRecorder",
                                                             "BounceController"}));
    EXPECT_EQ(client->tactilinkFactory(), *std::next(client->children().begin(), 3));
    EXPECT_EQ(client->mixerController(), *std::next(client->children().begin(), 5));
    ASSERT_NE(client->arrangerController(), nullptr);
    EXPECT_EQ(client->sessionController(), *std::next(client->children().begin(), 6));
    EXPECT_EQ(client->sessionFileManager(), *std::next(client->children().begin(), 7));
    EXPECT_EQ(client->arrangerController(), *std::next(client->children().begin(), 8));
    EXPECT_NE(client->arrangerController()->previewClip(), nullptr);
    // The arranger's metronome, from the plug-in beside the program.
    qel::refptr<InstrumentController> metronome = client->instruments()->instrumentController("Metronome");
    ASSERT_TRUE(metronome);
    EXPECT_EQ(metronome->dspType(), "Metronome");
    // It plays through the mixer's metronome channel, which no solo mutes.
    EXPECT_EQ(host.stateMap()->property("/Client/Mixer/Metronome/Instrument1")->translator()->string(), "Metronome");
    EXPECT_EQ(host.stateMap()->property("/Client/Mixer/Metronome/MuteSoloSafe")->translator()->string(), "On");
    EXPECT_EQ(client->instruments(), *std::next(client->children().begin(), 1));
    EXPECT_EQ(client->keyboardController("Default"), *std::next(client->children().begin(), 4));
    EXPECT_EQ(client->bounceController(), client->children().back());
    EXPECT_NE(client->fileFormats(), nullptr);
    EXPECT_NE(client->dspFactory(), nullptr);

    StateMap* map = host.stateMap().get();
    const std::vector<std::pair<std::string, std::string>> initial = {
        {"/Client/BlockMidiEvents", "No"},
        {"/Client/BlockMidiNotesPitchModulation", "No"},
        {"/Client/InputVolumeClipped", "Off"},
        {"/Host/RawKeyboardInput", "Processed"},
        {"/Host/VelocityTool", "V:Off"},
        {"/Client/KeyboardControllerNameIsKnown", "Unknown"},
        {"/Client/KeyboardControllerName", ""},
        {"/Client/TactilinkLockControls", "0"},
        {"/Client/TactilinkLockTransport", "0"},
        {"/Client/TactilinkLockNavigation", "0"},
    };
    for (const auto& [path, text] : initial) {
        Property* property = map->property(path).get();
        ASSERT_TRUE(property && property->translator()) << path;
        EXPECT_EQ(property->translator()->string().toStdString(), text) << path;
    }
    for (const char* path : {"/Client/InputVolume", "/Client/Pulse", "/Client/LowMemory"})
        EXPECT_TRUE(map->property(path)->translator()) << path;
    delete client;
}

TEST(Client, ItsSessionNodeSavesAndReopensTheWholeClient)
{
    varnel::test::TempDir dir;
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    UndoManager undo;
    auto* client = new VEXAClient(nullptr, nullptr, map.get(), &undo);
    client->initPlugins();
    client->initControlLayer();
    SessionController* session = client->sessionController();
    ASSERT_TRUE(session);
    EXPECT_TRUE(map->property("/Client/Session/Busy")->translator()->string() == "On") << "on until start-up ends";
    client->captureInitialState();
    EXPECT_EQ(map->property("/Client/Session/Busy")->translator()->string(), "Off");

    const QString effect = client->instruments()->createInstrumentOfType("TestEffect");
    ASSERT_FALSE(effect.isEmpty());
    ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));
    const QString file = session->sessionFileName();
    EXPECT_EQ(file, dir.filePath("Song.vnsp/Song.vns"));
    session->onNewSession();
    EXPECT_FALSE(client->instruments()->instrumentController(effect));
    client->openSession(file);
    EXPECT_TRUE(session->loaded());
    EXPECT_EQ(session->sessionFileName(), file);
    EXPECT_TRUE(client->instruments()->instrumentController(effect));
    EXPECT_EQ(childNames(*client), (std::vector<std::string>{"Conductor", "Instruments", "TaskManager", "TactilinkFactory",
                                                             "MIDIKeyboard", "Mixer", "Session", "SessionFileManager", "Arranger",
                                                             "MidiExportController", "MIDIProcessor", "MIDIRecorder",
                                                             "BounceController"}));
    delete client;
}

/// A client with its control layer and a home folder of its own in `dir`,
/// whose untitled session's media lie in its cache; the session's messages
/// go to `warnings`.
struct MediaClient
{
    explicit MediaClient(const varnel::test::TempDir& dir) : home(dir.filePath("home"))
    {
        client = std::make_unique<VEXAClient>(nullptr, nullptr, map.get(), &undo);
        client->setSessionDialogs(&warnings);
        client->initPlugins();
        client->initControlLayer();
        client->captureInitialState();
    }
    Property* state(const std::string& path) const { return map->property(path).get(); }
    QString audioFolder() const { return controllers::text(state("/Client/SessionFileManager/AudioFileFolderPath")); }
    /// A recording `name` of 300 frames in the session's audio folder.
    bool writeTake(const QString& name) const
    {
        qel::refptr<wavFileWriter> writer(new wavFileWriter);
        std::vector<float> samples(300, 0.25f);
        return writer->open(QDir(audioFolder()).filePath(name).toUtf8().constData(), 300, 44100, 1, 2) &&
               writer->write(samples.data(), 300) && writer->close();
    }
    /// The session's audio source of the file `name`.
    void addSource(const QString& name) const
    {
        AudioSourceController* source = client->sessionFileManager()->createNamedAudioSource(name);
        controllers::setText(state(source->path() + "/FileName"), name);
    }

    const varnel::test::OwnHomeFolder home;
    qel::refptr<TranslatorFactory> factory{new TranslatorFactory};
    qel::refptr<StateMap> map{new StateMap(factory.get())};
    UndoManager undo;
    apptest::SessionTexts warnings;
    std::unique_ptr<VEXAClient> client;
};

TEST(Client, APackageWhoseSessionCannotBeReadIsNamedAndLeftAsItWas)
{
    // A package as another program (or a broken copy) left it: a session
    // file that is no session, and none of the media folders the program
    // makes for an open session. The open names the file; the package on
    // disk is what it was.
    varnel::test::TempDir dir;
    MediaClient rig(dir);
    const QString package = dir.filePath("Broken.vnsp");
    const QString file = dir.writeFile("Broken.vnsp/Broken.vns", "<StateXML rev=\"1.4.1.0\"><subset");
    ASSERT_EQ(QDir(package).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Broken.vns"});
    rig.client->openSession(package);
    ASSERT_FALSE(rig.warnings.shown.isEmpty());
    EXPECT_TRUE(rig.warnings.shown.last().startsWith("The session file " + file + " could not be read."))
        << rig.warnings.shown.last().toStdString();
    EXPECT_EQ(QDir(package).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"Broken.vns"});
    EXPECT_EQ(rig.client->sessionController()->sessionFileName(), "");
}

TEST(Client, ASessionBringsItsAudioSourcesBackAndOpensWithAMissingFile)
{
    varnel::test::TempDir dir;
    MediaClient rig(dir);
    VEXAClient* client = rig.client.get();
    StateMap* map = rig.map.get();
    apptest::SessionTexts& warnings = rig.warnings;
    SessionFileManager* media = client->sessionFileManager();
    ASSERT_TRUE(media);
    ASSERT_TRUE(rig.writeTake("kept.wav"));
    for (const char* name : {"kept.wav", "gone.wav"})
        rig.addSource(name);
    ASSERT_TRUE(client->sessionController()->saveSession(dir.filePath("Song.vns")));
    const QString file = client->sessionController()->sessionFileName();
    // The copy is queued to the file thread, which reports the job back
    // through the event loop: Busy may still read 0 before it rises, so the
    // wait is for the job marked done ("+ ") in the list.
    varnel::test::processEventsUntil([&] {
        const QStringList jobs = controllers::entries(map->property("/Client/SessionFileManager/Jobs").get());
        const bool copied = std::any_of(jobs.begin(), jobs.end(), [](const QString& job) {
            return job.startsWith(QLatin1String("+ ")) && job.contains(QLatin1String("kept.wav"));
        });
        return copied && controllers::integer(map->property("/Client/SessionFileManager/Busy").get()) == 0;
    });
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("Song.vnsp/Audio Files/kept.wav")));

    client->sessionController()->onNewSession();
    EXPECT_TRUE(media->audioSources().empty());
    client->openSession(file);
    ASSERT_TRUE(client->sessionController()->loaded());
    auto* kept = dynamic_cast<AudioSourceController*>(media->audioNode()->child("kept.wav"));
    auto* gone = dynamic_cast<AudioSourceController*>(media->audioNode()->child("gone.wav"));
    ASSERT_TRUE(kept && gone);
    ASSERT_NE(kept->audioSource(), nullptr);
    EXPECT_EQ(kept->audioSource()->length(), 300);
    EXPECT_TRUE(controllers::isOn(map->property(gone->path() + "/Dummy").get()));
    EXPECT_TRUE(media->hasMissingAudioFiles());
    // The user is told, with the file that is missing.
    ASSERT_FALSE(warnings.shown.isEmpty());
    EXPECT_TRUE(warnings.shown.last().startsWith("Audio files that are used in this session cannot be found."))
        << warnings.shown.last().toStdString();
    EXPECT_TRUE(warnings.shown.last().endsWith("\n\ngone.wav")) << warnings.shown.last().toStdString();
}

TEST(Client, AFailedSaveAsLeavesTheDiskAsItWas)
{
    // A new session whose take lies in the media cache is saved as a new
    // package, and the write fails: the disk is full (a file refused past a
    // size, or a small file system of the test's own with no room left), or
    // the package folder goes while the file is written. The user is told,
    // when no package is left behind any more; the take stays where it was,
    // and the session stays untitled.
    enum class Failure { FileTooLarge, NoSpace, PackageGone };
    for (const Failure failure : {Failure::FileTooLarge, Failure::PackageGone, Failure::NoSpace}) {
        SCOPED_TRACE(failure == Failure::FileTooLarge ? "file too large"
                     : failure == Failure::NoSpace    ? "no space"
                                                      : "package gone");
        varnel::test::TempDir dir;
        // The session reaches its files through their resolved paths.
        varnel::test::FullDisk disk(failure == Failure::NoSpace ? varnel::test::FullDiskWay::NoSpace
                                                                : varnel::test::FullDiskWay::FileSizeLimit,
                                    1 << 20, varnel::test::SmallFileSystem::Way::Here);
        // The last case: the others have run.
        if (!disk.isValid())
            GTEST_SKIP() << disk.whyNot().toStdString();
        MediaClient rig(dir);
        SessionController* session = rig.client->sessionController();
        const QString audioFolder = rig.audioFolder();
        ASSERT_TRUE(audioFolder.startsWith(dir.path())) << audioFolder.toStdString();
        const QString take = QDir(audioFolder).filePath("take.wav");
        ASSERT_TRUE(rig.writeTake("take.wav"));
        rig.addSource("take.wav");
        apptest::SessionTexts& warnings = rig.warnings;
        const QString folder = failure == Failure::NoSpace ? disk.path() : dir.path();
        const QString package = folder + "/Song.vnsp";
        const auto packageLeft = [&] {
            return QFileInfo::exists(package) || !varnel::test::workFoldersBeside(package).isEmpty();
        };
        QStringList packageWhenTold;
        warnings.whileShown = [&] { packageWhenTold << (packageLeft() ? "there" : "gone"); };
        // The folder the song is written into (the package's, under its
        // work name) goes.
        QMetaObject::Connection gone;
        if (failure == Failure::PackageGone)
            gone = QObject::connect(session, &SessionController::sessionWillBeSaved, [&] {
                QDir(QFileInfo(session->sessionFileName()).absolutePath()).removeRecursively();
            });
        bool saved = true;
        {
            // A few bytes of the session file; no block of it on the small
            // disk.
            std::shared_ptr<void> full;
            if (failure != Failure::PackageGone) {
                full = disk.fill(64);
                ASSERT_TRUE(full);
            }
            saved = session->saveSession(folder + "/Song.vns");
        }
        QObject::disconnect(gone);
        warnings.whileShown = nullptr;
        EXPECT_FALSE(saved);
        ASSERT_FALSE(warnings.shown.isEmpty());
        // And why.
        const QString reason = failure == Failure::FileTooLarge ? QStringLiteral("the file is larger than the system allows")
                               : failure == Failure::NoSpace    ? QStringLiteral("the disk is full")
                                                                : "the folder " + package + " does not exist";
        EXPECT_EQ(warnings.shown.last(), "Could not save the session to " + package + "/Song.vns: " + reason + ".");
        EXPECT_EQ(packageWhenTold, QStringList{"gone"}) << "the package is there as the user reads why";
        EXPECT_EQ(session->sessionFileName(), "");
        // Whatever the file thread was asked to do has had time to happen.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_FALSE(packageLeft());
        EXPECT_TRUE(QFileInfo(take).isFile());
        EXPECT_EQ(rig.audioFolder(), audioFolder);
    }
}

TEST(Client, ASaveWhoseMediaCannotAllBeCopiedIsAFailedSave)
{
    // A new session with a long take in the media cache is saved as a new
    // package on a disk that takes the session file but not the take (each
    // file refused past a size, or a small file system of the test's own
    // whose room runs out). The save is reported failed, nothing of the
    // package stays, the session is untitled and modified again, and the
    // take is whole where it was. With room on the disk the same save then
    // goes through.
    for (const auto way : {varnel::test::FullDiskWay::FileSizeLimit, varnel::test::FullDiskWay::NoSpace}) {
        SCOPED_TRACE(varnel::test::FullDisk::nameOf(way));
        // The session reaches its files through their resolved paths.
        varnel::test::FullDisk disk(way, 16 << 20, varnel::test::SmallFileSystem::Way::Here);
        // The last way: the first has run.
        if (!disk.isValid())
            GTEST_SKIP() << disk.whyNot().toStdString();
        varnel::test::TempDir dir;
        MediaClient rig(dir);
        SessionController* session = rig.client->sessionController();
        const QString audioFolder = rig.audioFolder();
        const QString take = QDir(audioFolder).filePath("take.wav");
        {
            qel::refptr<wavFileWriter> writer(new wavFileWriter);
            std::vector<float> samples(1 << 20, 0.25f);
            ASSERT_TRUE(writer->open(take.toUtf8().constData(), 1 << 16, 44100, 1, 2) &&
                        writer->write(samples.data(), int(samples.size())) && writer->close());
        }
        const QByteArray whole = [&] {
            QFile file(take);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        ASSERT_GT(whole.size(), 4 << 20);
        rig.addSource("take.wav");
        ASSERT_TRUE(session->isModified());
        const QString package = disk.filePath("Song.vnsp");
        bool saved = true;
        {
            const auto full = disk.fill(1 << 20);
            ASSERT_TRUE(full);
            saved = session->saveSession(disk.filePath("Song.vns"));
        }
        EXPECT_FALSE(saved);
        ASSERT_FALSE(rig.warnings.shown.isEmpty());
        const QString message = rig.warnings.shown.last();
        EXPECT_TRUE(message.startsWith("Could not save the session to " + disk.filePath("Song.vnsp/Song.vns")))
            << message.toStdString();
        EXPECT_TRUE(message.contains("take.wav")) << message.toStdString();
        EXPECT_EQ(session->sessionFileName(), "");
        EXPECT_TRUE(session->isModified());
        EXPECT_FALSE(QFileInfo::exists(package));
        EXPECT_TRUE(varnel::test::workFoldersBeside(package).isEmpty());
        EXPECT_EQ(rig.audioFolder(), audioFolder);
        QFile kept(take);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_TRUE(kept.readAll() == whole);
        kept.close();

        // Save As onto a session file in another folder fails the same way: that
        // file is what it was before, and so is the other session's own take of
        // the same name as a short take of this one, which copies whole before
        // the long take fails. The copies that did arrive go again.
        for (const char* name : {"short.wav", "fresh.wav"}) {
            ASSERT_TRUE(rig.writeTake(name));
            rig.addSource(name);
        }
        const QString other = disk.filePath("Other.vnsp/Old.vns");
        const QByteArray oldBytes = "<StateXML rev=\"old\">the user's other session</StateXML>\n";
        const QByteArray otherTake = "the other session's take";
        {
            QDir().mkpath(disk.filePath("Other.vnsp/Audio Files"));
            QFile file(other);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(oldBytes) == oldBytes.size());
            QFile take(disk.filePath("Other.vnsp/Audio Files/short.wav"));
            ASSERT_TRUE(take.open(QIODevice::WriteOnly) && take.write(otherTake) == otherTake.size());
        }
        {
            const auto full = disk.fill(1 << 20);
            ASSERT_TRUE(full);
            saved = session->saveSession(other);
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(session->sessionFileName(), "");
        {
            QFile file(other);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), oldBytes);
            QFile take(disk.filePath("Other.vnsp/Audio Files/short.wav"));
            ASSERT_TRUE(take.open(QIODevice::ReadOnly));
            EXPECT_EQ(take.readAll(), otherTake);
        }
        EXPECT_EQ(QDir(disk.filePath("Other.vnsp/Audio Files")).entryList(QDir::Files), QStringList{"short.wav"});
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_TRUE(kept.readAll() == whole);
        kept.close();

        ASSERT_TRUE(session->saveSession(disk.filePath("Song.vns")));
        EXPECT_FALSE(session->isModified());
        QFile copied(disk.filePath("Song.vnsp/Audio Files/take.wav"));
        ASSERT_TRUE(copied.open(QIODevice::ReadOnly));
        EXPECT_TRUE(copied.readAll() == whole);
        EXPECT_TRUE(QFileInfo(disk.filePath("Song.vnsp/Audio Files/short.wav")).isFile());
        EXPECT_TRUE(QFileInfo(disk.filePath("Song.vnsp/Audio Files/fresh.wav")).isFile());
        // The take left the cache only once its copy was whole in the package.
        EXPECT_FALSE(QFileInfo::exists(take));
    }
}

// Save As copies the song's media into the new package. A FIFO put in a
// media file's place once the copy was asked for (the file thread held
// where it has taken the job and opened nothing) is never opened for
// reading: the save fails at once, says which file and why, and leaves no
// package behind; the song stays where it was.
TEST(Client, ASaveAsWhoseMediaFileBecameAFifoFailsAndWaitsOnNothing)
{
    varnel::test::TempDir dir;
    MediaClient rig(dir);
    SessionController* session = rig.client->sessionController();
    ASSERT_TRUE(rig.writeTake("take.wav"));
    rig.addSource("take.wav");
    ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));
    const QString song = session->sessionFileName();
    const QString take = dir.filePath("Song.vnsp/Audio Files/take.wav");
    ASSERT_TRUE(QFileInfo(take).isFile());

    FileOperationThread* worker = rig.client->sessionFileManager()->fileThread();
    std::atomic<int> swapped{0};
    worker->pauseSlot().set([&](FileOperationThread::PausePoint point) {
        if (point == FileOperationThread::PausePoint::JobTaken && swapped.load() == 0)
            swapped = ::unlink(QFile::encodeName(take).constData()) == 0 &&
                              ::mkfifo(QFile::encodeName(take).constData(), 0600) == 0
                          ? 1
                          : -1;
    });
    bool saved = true;
    bool waited = false;
    {
        varnel::test::FifoRescue rescue(take);
        saved = session->saveSession(dir.filePath("Other.vns"));
        waited = rescue.stop();
    }
    // The worker is idle again once the save has ended.
    worker->pauseSlot().set({});
    ASSERT_EQ(swapped, 1) << "the FIFO was not put in the take's place";
    EXPECT_FALSE(waited) << "the copy opened the FIFO and waited for a writer";
    EXPECT_FALSE(saved);
    ASSERT_FALSE(rig.warnings.shown.isEmpty());
    const QString told = rig.warnings.shown.last();
    EXPECT_TRUE(told.startsWith("Could not save the session to " + dir.filePath("Other.vnsp/Other.vns")))
        << told.toStdString();
    EXPECT_TRUE(told.contains("Copying take.wav to " + dir.filePath("Other.vnsp/Audio Files") + ": it is a FIFO"))
        << told.toStdString();
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("Other.vnsp")));
    EXPECT_TRUE(varnel::test::workFoldersBeside(dir.filePath("Other.vnsp")).isEmpty());
    EXPECT_EQ(session->sessionFileName(), song);
    EXPECT_TRUE(varnel::test::noReaderOn(take)) << "the FIFO is held open for reading";
}

/// The bytes of the file at `path`, or a word that it is missing.
QByteArray bytesOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A quit while a Save As copies the song's media into the new package (the
// file thread held mid-copy): a quit signal, or the window closed under the
// save. The copy stops within a few of its steps rather than running to its
// end, and the save is a failed one: no package and no work file are left,
// the song stays where it was, whole and modified. The quit signal tells
// nobody anything; the closed window tells why the save failed.
TEST(Client, AQuitDuringASaveAsMediaCopyStopsItAndLeavesTheSongWhereItWas)
{
    for (const bool signalled : {true, false}) {
        SCOPED_TRACE(signalled ? "a quit signal" : "the window closed");
        varnel::test::TempDir dir;
        MediaClient rig(dir);
        SessionController* session = rig.client->sessionController();
        const QString take = QDir(rig.audioFolder()).filePath("take.wav");
        {
            // A copy of 256 steps of 4 KiB.
            qel::refptr<wavFileWriter> writer(new wavFileWriter);
            std::vector<float> samples(1 << 18, 0.25f);
            ASSERT_TRUE(writer->open(take.toUtf8().constData(), 1 << 16, 44100, 1, 2) &&
                        writer->write(samples.data(), int(samples.size())) && writer->close());
        }
        rig.addSource("take.wav");
        ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));
        const QString song = session->sessionFileName();
        const QByteArray songBytes = bytesOf(song);
        const QString kept = dir.filePath("Song.vnsp/Audio Files/take.wav");
        const QByteArray keptBytes = bytesOf(kept);
        ASSERT_GT(keptBytes.size(), 1 << 20);
        rig.warnings.shown.clear();

        FileOperationThread* worker = rig.client->sessionFileManager()->fileThread();
        // The copy in the package, filled under its work name.
        const auto copyAtWork = [&] {
            const QStringList work = varnel::test::workFoldersBeside(dir.filePath("Other.vnsp"));
            return work.isEmpty() ? QStringList()
                                  : varnel::test::workFilesBeside(dir.filePath(work.first() + "/Audio Files/take.wav"));
        };
        varnel::test::Gate held;
        varnel::test::Gate letGo;
        std::atomic<bool> quit{false};
        std::atomic<int> stepsAfterTheQuit{0};
        worker->pauseSlot().set([&](FileOperationThread::PausePoint point) {
            if (point != FileOperationThread::PausePoint::AfterStep)
                return;
            if (quit.load())
                ++stepsAfterTheQuit;
            else if (!held.isOpen() && !copyAtWork().isEmpty()) {
                held.open();
                EXPECT_TRUE(letGo.wait()) << "the worker was never let go";
            }
        });
        const auto release = qScopeGuard([&] {
            letGo.open();
            worker->pauseSlot().set({});
        });
        // At a pass of the events the save lets run once the copy is held;
        // the copy goes on once the save has said that it stops it (or,
        // should it never say so, a hundred passes later).
        varnel::test::MessageCapture log;
        const QString stopping = "Session: the copy of the audio files of " + dir.filePath("Other.vnsp/Other.vns") +
                                 " stops, as the program is asked to quit";
        bool closeAccepted = false;
        int passesSinceTheQuit = 0;
        QTimer passes;
        passes.setInterval(0);
        QObject::connect(&passes, &QTimer::timeout, [&] {
            if (quit.load()) {
                if (log.saw(stopping) || ++passesSinceTheQuit > 100)
                    letGo.open();
                return;
            }
            if (!held.isOpen())
                return;
            if (signalled) {
                session->stopOpening();
            } else {
                QCloseEvent close;
                session->onAppIsAboutToClose(&close);
                closeAccepted = close.isAccepted();
            }
            quit = true;
        });
        passes.start();
        const bool saved = session->saveSession(dir.filePath("Other.vns"));
        passes.stop();
        ASSERT_TRUE(quit.load()) << "the copy was never held";
        EXPECT_FALSE(saved);
        EXPECT_FALSE(closeAccepted) << "the window closed under the save";
        EXPECT_LT(stepsAfterTheQuit.load(), 16) << "steps of the copy after the quit, of 256";
        EXPECT_TRUE(log.saw(stopping));
        EXPECT_FALSE(QFileInfo::exists(dir.filePath("Other.vnsp")));
        EXPECT_TRUE(varnel::test::workFoldersBeside(dir.filePath("Other.vnsp")).isEmpty());
        QStringList workFiles;
        for (QDirIterator it(dir.path(), {"*.part"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
             it.hasNext();)
            workFiles << it.next();
        EXPECT_TRUE(workFiles.isEmpty()) << workFiles.join(' ').toStdString();
        EXPECT_EQ(session->sessionFileName().toStdString(), song.toStdString());
        EXPECT_TRUE(bytesOf(song) == songBytes);
        EXPECT_TRUE(bytesOf(kept) == keptBytes);
        EXPECT_TRUE(session->isModified());
        if (signalled) {
            EXPECT_TRUE(rig.warnings.shown.isEmpty()) << rig.warnings.shown.join('\n').toStdString();
        } else {
            ASSERT_EQ(rig.warnings.shown.size(), 1);
            EXPECT_EQ(rig.warnings.shown.front().toStdString(),
                      ("Could not save the session to " + dir.filePath("Other.vnsp/Other.vns") +
                       ": the copy of its audio files stopped, as the program was asked to quit.")
                          .toStdString());
        }
    }
}

/// The moments a Save As into a new package may be killed at, in its order.
enum class KillAt { Noted, SongBuilt, SongWritten, MediaCopying, Whole, Named };

/// The package's step the child's Save As is killed at (PauseHook's hook
/// takes no state of its own).
qel::NewFolderPausePoint g_killAtStep = qel::NewFolderPausePoint::Noted;

// A Save As of a song with a take into a new package, killed (SIGKILL, in a
// process of its own) at each of its steps: once its note is taken, while
// the song is built, once the song is written, while the take is copied,
// once everything is whole, and once the package has its name. Until the
// last the package's name holds nothing: what the kill leaves is a hidden
// work folder and its note, and the next start (the client's own) removes
// both; a Save As under the same name then gets that name, the take copied
// whole, with no warning of files missing. Killed once it has its name, the
// package stands whole: it opens with its take.
TEST(Client, ASaveAsKilledAtAnyStepLeavesNothingThatLooksSavedAndTheNextStartTidiesUp)
{
    using varnel::test::entriesBelow;
    const struct
    {
        const char* name;
        KillAt at;
        /// The notes in the journal after the kill: the package's, and the
        /// one of a file being written in it.
        int notes;
        /// What the kill leaves in the music folder.
        const char* left;
    } moments[] = {
        {"its note taken", KillAt::Noted, 1, ""},
        {"the song built", KillAt::SongBuilt, 1, ".New.vnsp.<tag>.part"},
        {"the song written", KillAt::SongWritten, 1,
         ".New.vnsp.<tag>.part, .New.vnsp.<tag>.part/Audio Files, .New.vnsp.<tag>.part/Exported Clips, "
         ".New.vnsp.<tag>.part/New.vns"},
        {"the take copied in part", KillAt::MediaCopying, 2,
         ".New.vnsp.<tag>.part, .New.vnsp.<tag>.part/Audio Files, "
         ".New.vnsp.<tag>.part/Audio Files/.take.wav.<tag>.part, "
         ".New.vnsp.<tag>.part/Exported Clips, .New.vnsp.<tag>.part/New.vns"},
        {"all of it whole", KillAt::Whole, 1,
         ".New.vnsp.<tag>.part, .New.vnsp.<tag>.part/Audio Files, .New.vnsp.<tag>.part/Audio Files/take.wav, "
         ".New.vnsp.<tag>.part/Exported Clips, .New.vnsp.<tag>.part/New.vns"},
        {"the package named", KillAt::Named, 1,
         "New.vnsp, New.vnsp/Audio Files, New.vnsp/Audio Files/take.wav, New.vnsp/Exported Clips, "
         "New.vnsp/New.vns"},
    };
    const auto noJournal = qScopeGuard([] { qel::ReplacingFile::setJournal(QString()); });
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        varnel::test::TempDir dir;
        const QString music = dir.filePath("Music");
        ASSERT_TRUE(QDir().mkpath(music));
        const QString journal = dir.filePath("user/Unfinished writes");
        // A take of 256 steps of the copy.
        const std::vector<float> samples(1 << 18, 0.25f);
        const auto writeTake = [&samples](const QString& path) {
            qel::refptr<wavFileWriter> writer(new wavFileWriter);
            return writer->open(path.toUtf8().constData(), 1 << 16, 44100, 1, 2) &&
                   writer->write(samples.data(), int(samples.size())) && writer->close();
        };
        EXPECT_EXIT(
            {
                qel::ReplacingFile::setJournal(journal);
                MediaClient rig(dir);
                SessionController* session = rig.client->sessionController();
                if (!writeTake(QDir(rig.audioFolder()).filePath("take.wav")))
                    std::_Exit(2);
                rig.addSource("take.wav");
                FileOperationThread* worker = rig.client->sessionFileManager()->fileThread();
                switch (moment.at) {
                case KillAt::SongBuilt:
                    QObject::connect(session, &SessionController::sessionWillBeSaved, [] { std::raise(SIGKILL); });
                    break;
                case KillAt::SongWritten:
                case KillAt::MediaCopying: {
                    const auto at = moment.at == KillAt::SongWritten ? FileOperationThread::PausePoint::JobTaken
                                                                     : FileOperationThread::PausePoint::AfterStep;
                    worker->pauseSlot().set([at](FileOperationThread::PausePoint point) {
                        if (point == at)
                            std::raise(SIGKILL);
                    });
                    break;
                }
                default:
                    g_killAtStep = moment.at == KillAt::Noted  ? qel::NewFolderPausePoint::Noted
                                   : moment.at == KillAt::Whole ? qel::NewFolderPausePoint::Synced
                                                                : qel::NewFolderPausePoint::Named;
                    qel::PauseHook<qel::NewFolderPausePoint>::set([](qel::NewFolderPausePoint point, const void*) {
                        if (point == g_killAtStep)
                            std::raise(SIGKILL);
                    });
                }
                session->saveSession(music + "/New.vns");
                // Not killed: the test fails by the exit code.
                std::_Exit(3);
            },
            ::testing::KilledBySignal(SIGKILL), "");
        EXPECT_EQ(entriesBelow(music).toStdString(), moment.left);
        const bool named = moment.at == KillAt::Named;
        EXPECT_EQ(QDir(journal).entryList(QDir::Files).size(), moment.notes) << entriesBelow(journal).toStdString();

        // The next start.
        qelHost host({{"UserDataDir", dir.filePath("user").toStdString()}});
        VEXAClient(&host, nullptr, host.stateMap().get(), nullptr).initContent();
        EXPECT_EQ(entriesBelow(music).toStdString(), named ? moment.left : "");
        EXPECT_EQ(entriesBelow(journal).toStdString(), "");
        qel::ReplacingFile::setJournal(QString());

        MediaClient rig(dir);
        SessionController* session = rig.client->sessionController();
        const QString take = QDir(rig.audioFolder()).filePath("take.wav");
        ASSERT_TRUE(writeTake(take));
        const QByteArray whole = bytesOf(take);
        if (named) {
            rig.client->openSession(music + "/New.vnsp");
            EXPECT_TRUE(session->loaded());
            EXPECT_TRUE(rig.client->sessionFileManager()->missingAudioFiles().isEmpty());
            EXPECT_FALSE(rig.warnings.shown.join('\n').contains("cannot be found"))
                << rig.warnings.shown.join('\n').toStdString();
            EXPECT_TRUE(bytesOf(music + "/New.vnsp/Audio Files/take.wav") == whole);
            continue;
        }
        rig.addSource("take.wav");
        varnel::test::MessageCapture log;
        ASSERT_TRUE(session->saveSession(music + "/New.vns"));
        EXPECT_EQ(session->sessionFileName().toStdString(), (music + "/New.vnsp/New.vns").toStdString());
        EXPECT_EQ(entriesBelow(music).toStdString(),
                  "New.vnsp, New.vnsp/Audio Files, New.vnsp/Audio Files/take.wav, New.vnsp/Exported Clips, "
                  "New.vnsp/New.vns");
        EXPECT_TRUE(bytesOf(music + "/New.vnsp/Audio Files/take.wav") == whole);
        EXPECT_EQ(log.warnings().join('\n').toStdString(), "");
        // Named, the package keeps the list of the copies that filled it.
        const QStringList jobs = controllers::entries(rig.state("/Client/SessionFileManager/Jobs"));
        EXPECT_EQ(jobs.filter(QRegularExpression("^\\+ Copying take\\.wav to ")).size(), 1)
            << jobs.join('\n').toStdString();
    }
}

TEST(Client, ListsTheFilesOfAFolderAsFullPaths)
{
    varnel::test::TempDir dir;
    for (const char* name : {"Room.xml", "Hall.xml", "Plate.xml"}) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QDir(dir.path()).mkdir("Sub");
    EXPECT_EQ(VEXAClient::listFolder(dir.path()),
              (QStringList{dir.path() + "/Hall.xml", dir.path() + "/Plate.xml", dir.path() + "/Room.xml"}));
    const QString url = QUrl::fromLocalFile(dir.path()).toString();
    EXPECT_EQ(VEXAClient::listFolder(url).size(), 3);
    EXPECT_TRUE(VEXAClient::listFolder(url).front().startsWith(url + "/"));
    EXPECT_EQ(VEXAClient::listFolder(dir.path() + "/").front(), dir.path() + "/Hall.xml");
    EXPECT_TRUE(VEXAClient::listFolder("").isEmpty());
    EXPECT_TRUE(VEXAClient::listFolder(dir.filePath("missing")).isEmpty());
}

TEST(Client, FoldersInOrderWithTheUserContentRelativeToTheProgram)
{
    varnel::test::TempDir dir;
    qelHost host({{"UserDataDir", dir.path().toStdString()},
                  {"VexaPlugins", "/plugins/of/user"},
                  {"VexaContent", "/content/of/user"}});
    VEXAClient* client = new VEXAClient(&host, nullptr, host.stateMap().get(), nullptr);
    const QString app = VEXAClient::pathRelativeToApplication();
    EXPECT_TRUE(app.endsWith("/"));
    EXPECT_EQ(client->pluginFolders(), (QStringList{"/plugins/of/user", app + "plugins", app}));

    QSettings().setValue("Content Location", "Mine");
    QStringList folders = client->contentFolders();
    ASSERT_EQ(folders.size(), 5);
    EXPECT_EQ(folders.front(), "/content/of/user");
    EXPECT_EQ(folders.back(), app + "/Mine");
    QSettings().setValue("Content Location", "/abs/Content");
    EXPECT_EQ(client->contentFolders().back(), "/abs/Content");
    delete client;
}

/// A reverb preset: an effect of the test creator's reverb type.
QByteArray reverbPreset(const QString& name)
{
    return QString("<instrument name=\"%1\"><dsp type=\"TestReverb\"/>"
                   "<attribute name=\"InstrumentType\">Effect</attribute></instrument>")
        .arg(name)
        .toUtf8();
}

TEST(Client, EachReverbPresetFillsTheFirstSlotOfItsAuxChannelAgainAfterAReset)
{
    // Content as it ships: a container, whose own order (not the names'
    // order) numbers the auxiliary channels.
    varnel::test::TempDir dir;
    ASSERT_TRUE(vfstest::ContainerBuilder()
                    .add("Effects/Presets/Reverb/Room.xml", reverbPreset("Room"))
                    .add("Effects/Presets/Reverb/Hall.xml", reverbPreset("Hall"))
                    .add("Effects/Presets/Reverb/Plate.xml", reverbPreset("Plate"))
                    .addDir("Effects/Presets/Reverb/Sub")
                    .write(dir.filePath("Factory.vfsb")));
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addPath(dir.path()));
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    auto slotText = [&](int n) {
        return map->property(QString("/Client/Mixer/AUX%1/Instrument1").arg(n).toStdString())->translator()->string();
    };

    auto* client = new VEXAClient(nullptr, vfs.get(), map.get(), nullptr);
    client->initPlugins();
    client->initContent();
    client->initControlLayer();
    // The build's factory content beside the test program is mounted after
    // this container: its own presets follow.
    const QStringList presets = client->reverbPresets();
    EXPECT_EQ(presets.mid(0, 3), (QStringList{"vfs:/Effects/Presets/Reverb/Room.xml",
                                              "vfs:/Effects/Presets/Reverb/Hall.xml",
                                              "vfs:/Effects/Presets/Reverb/Plate.xml"}))
        << "files only, in the container's order";
    // The slot of AUX n holds the effect made from preset n, through the
    // real Instruments node.
    auto expectReverbs = [&](const char* when) {
        const QStringList names{"Room", "Hall", "Plate"};
        for (int n = 1; n <= 3; ++n) {
            qel::refptr<InstrumentController> effect = client->instruments()->instrumentController(slotText(n));
            ASSERT_TRUE(effect) << when << n;
            EXPECT_EQ(effect->displayName(), names.at(n - 1)) << when << n;
            EXPECT_EQ(effect->instrumentType(), "Effect") << when << n;
            ASSERT_NE(effect->dspObject(), nullptr) << when << n;
            EXPECT_EQ(effect->dspObject()->typeName(), "TestReverb") << when << n;
        }
        EXPECT_EQ(client->mixerController()->auxChannels().size(), size_t(presets.size())) << "one per preset";
    };
    expectReverbs("at start");
    const QString firstRoom = slotText(1);

    // A reset builds the auxiliary channels anew; they get their reverbs
    // back.
    client->reset();
    expectReverbs("after a reset");
    EXPECT_NE(slotText(1), firstRoom) << "a new effect";
    // Each preset's reverb twice, the limiter, the preview instrument and the
    // arranger's metronome, kept by the reset; beside them the default
    // piano the reset asks for, when the build's factory content lies
    // beside the test program.
    const auto& all = client->instruments()->instruments();
    const auto others = std::count_if(all.begin(), all.end(), [&](const qel::refptr<InstrumentController>& i) {
        return controllers::text(map->property("/Client/Instruments/" + i->name() + "/InstrumentXml").get())
               != ProgramConstants::kDefaultInstrumentPatch;
    });
    EXPECT_EQ(others, 2 * presets.size() + 3);
    delete client;
}

TEST(Client, StartsWithTheDefaultInstrumentInItsOwnChannelAndACleanStack)
{
    varnel::test::TempDir dir;
    ASSERT_TRUE(vfstest::ContainerBuilder()
                    .add("Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml",
                         QByteArray("<instrument name=\"Grand Piano\"><dsp type=\"TestSynth\"><content path=\"Pianos\"/>"
                                    "<patch name=\"Grand\"/></dsp><vfs name=\"Factory\" url=\"\"/></instrument>"))
                    .write(dir.filePath("Factory.vfsb")));
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addPath(dir.path()));
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    UndoManager undo;
    auto* client = new VEXAClient(nullptr, vfs.get(), map.get(), &undo);
    client->initPlugins();
    client->initContent();
    client->initControlLayer();
    ASSERT_NE(client->effectsController(), nullptr);
    ASSERT_NE(client->instrumentManager(), nullptr);
    client->captureInitialState();
    client->createDefaultInstrument();
    // As the program's start-up ends.
    undo.clear();

    auto expectOneDefaultInstrument = [&](const char* when) {
        SCOPED_TRACE(when);
        const QStringList channels = controllers::entries(map->property("/Client/Mixer/Channels").get());
        ASSERT_EQ(channels.size(), 1);
        const QString id =
            controllers::text(map->property("/Client/Mixer/" + channels.front().toStdString() + "/Instrument1").get());
        qel::refptr<InstrumentController> piano = client->instruments()->instrumentController(id);
        ASSERT_TRUE(piano);
        EXPECT_EQ(piano->dspType(), "TestSynth");
        EXPECT_EQ(controllers::text(map->property("/Client/Instruments/" + id.toStdString() + "/InstrumentXml").get()),
                  ProgramConstants::kDefaultInstrumentPatch);
        EXPECT_EQ(controllers::text(map->property("/Client/Arranger/Clips/Preview/InstrumentId").get()), id)
            << "the preview clip plays it";
    };
    expectOneDefaultInstrument("at start");
    EXPECT_EQ(undo.count(), 0);
    EXPECT_EQ(undo.macroDepth(), 0);

    client->reset();
    expectOneDefaultInstrument("after a reset");
    EXPECT_EQ(undo.macroDepth(), 0);
    delete client;
}

// Names are told apart when an instrument is made: a session saved with two
// instruments of one name (as an earlier version saved them) opens with the
// names it holds, and the next instrument of that sound, or audio
// instrument, is told apart from the others.
TEST(Client, ASessionOpensWithTheInstrumentNamesItWasSavedWith)
{
    varnel::test::TempDir dir;
    ASSERT_TRUE(vfstest::ContainerBuilder()
                    .add("Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml",
                         QByteArray("<instrument name=\"Grand Piano\"><dsp type=\"TestSynth\"><content path=\"Pianos\"/>"
                                    "<patch name=\"Grand\"/></dsp><vfs name=\"Factory\" url=\"\"/></instrument>"))
                    .write(dir.filePath("Factory.vfsb")));
    qel::refptr<qelVfs> vfs(new qelVfs);
    ASSERT_TRUE(vfs->addPath(dir.path()));
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    UndoManager undo;
    auto client = std::make_unique<VEXAClient>(nullptr, vfs.get(), map.get(), &undo);
    client->initPlugins();
    client->initContent();
    client->initControlLayer();
    client->captureInitialState();
    client->createDefaultInstrument();
    const auto names = [&] {
        QStringList shown;
        for (const QString& channel : controllers::entries(map->property("/Client/Mixer/Channels").get())) {
            const QString id =
                controllers::text(map->property("/Client/Mixer/" + channel.toStdString() + "/Instrument1").get());
            shown << controllers::text(map->property("/Client/Instruments/" + id.toStdString() + "/DisplayName").get());
        }
        return shown;
    };
    const auto createPiano = [&] {
        controllers::setOn(map->property("/Client/Instruments/CreateInstrument").get(), true);
    };
    createPiano();
    ASSERT_EQ(names(), (QStringList{"Grand Piano", "Grand Piano 2"}));

    // The second named as the first, in both of its names.
    const QStringList channels = controllers::entries(map->property("/Client/Mixer/Channels").get());
    const std::string second =
        "/Client/Instruments/"
        + controllers::text(map->property("/Client/Mixer/" + channels.last().toStdString() + "/Instrument1").get())
              .toStdString();
    controllers::setText(map->property(second + "/DefaultDisplayName").get(), "Grand Piano");
    controllers::setText(map->property(second + "/DisplayName").get(), "Grand Piano");
    SessionController* session = client->sessionController();
    ASSERT_TRUE(session->saveSession(dir.filePath("Song.vns")));
    const QString file = session->sessionFileName();
    session->onNewSession();
    ASSERT_EQ(names(), QStringList{"Grand Piano"});
    client->openSession(file);
    ASSERT_TRUE(session->loaded());
    EXPECT_EQ(names(), (QStringList{"Grand Piano", "Grand Piano"}));

    createPiano();
    EXPECT_EQ(names(), (QStringList{"Grand Piano", "Grand Piano", "Grand Piano 2"}));
    // Audio instruments are told apart too.
    for (int made = 0; made < 2; ++made)
        controllers::setOn(map->property("/Client/Arranger/CreateAudioInstrument").get(), true);
    EXPECT_EQ(names(), (QStringList{"Grand Piano", "Grand Piano", "Grand Piano 2", "Audio", "Audio 2"}));
}

TEST(Client, WithoutReverbPresetsTheMixerHasNoAuxChannelAndNoReverbIsMade)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    auto* client = new VEXAClient(nullptr, nullptr, map.get(), nullptr);
    client->initPlugins();
    client->initControlLayer();
    EXPECT_TRUE(client->reverbPresets().isEmpty());
    ASSERT_NE(client->mixerController(), nullptr);
    EXPECT_TRUE(client->mixerController()->auxChannels().empty());
    ASSERT_NE(client->instruments(), nullptr);
    // Only the mixer's own (the output limiter and the preview instrument)
    // and the arranger's metronome.
    std::vector<std::string> made;
    for (const auto& instrument : client->instruments()->instruments())
        made.push_back(instrument->name());
    EXPECT_EQ(made, (std::vector<std::string>{"Limiter", "Preview", "Metronome"}));
    delete client;
}

TEST(Client, PluginsLoadFromTheUsersPluginFolder)
{
    varnel::test::TempDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("user"));
    ASSERT_TRUE(QFile::copy(VEXA_TEST_CREATOR_A, dir.filePath("user/a.plugin")));
    qelHost host({{"UserDataDir", dir.path().toStdString()}, {"VexaPlugins", dir.filePath("user").toStdString()}});
    auto* client = new VEXAClient(&host, nullptr, host.stateMap().get(), nullptr);
    client->initPlugins();
    // The creator linked into this test program, the user's folder, then
    // the plug-ins the build put beside the program.
    const QStringList types = client->dspFactory()->dspTypes();
    for (const char* type : {"TestEffect", "TestReverb", "TestSynth", "Delay", "Reverb", "AudioPlayback", "RectDSP",
                             "TestDSP"})
        EXPECT_TRUE(types.contains(type)) << type;
    qel::refptr<vexaDSP> reverb(
        client->dspFactory()->createDSP(nullptr, "DSP", host.stateMap().get(), "Reverb", nullptr));
    ASSERT_TRUE(reverb);
    auto* maker = qobject_cast<StringTranslator*>(host.stateMap()->property(reverb->path() + "/Maker")->translator());
    ASSERT_NE(maker, nullptr);
    EXPECT_EQ(maker->string(), "CreatorA") << "the user's plug-in keeps the names it offers";
    reverb.reset();
    delete client;
}

TEST(Client, TheIdleTickMovesTheMixersMeters)
{
    ClientRig rig;
    qel::refptr<mixertest::ToneDSP> tone(new mixertest::ToneDSP(0.5f));
    MixerChannel* metronome = rig.client->mixerController()->channel("Metronome")->engineChannel();
    metronome->setSlotProcessor(mixertest::processorFor(tone.get(), rig.client->conductor()).get(), 0);
    rig.block(rig.device.get());
    auto* meter = qobject_cast<MeterTranslator*>(rig.map->property("/Client/Mixer/Metronome/VolumeLeft")->translator());
    ASSERT_NE(meter, nullptr);
    EXPECT_EQ(meter->value(), 0.0f);
    rig.client->idle();
    EXPECT_NEAR(meter->value(), 0.14f * std::log(0.5f) + 0.95f, 1.0f / 255);
}

/// A keyboard controller that writes its idle calls into a shared log.
class IdleSpyKeyboard : public MIDIKeyboardController
{
public:
    IdleSpyKeyboard(VEXAClient* client, const QString& name, StateMap* map, std::vector<std::string>* log)
        : MIDIKeyboardController(client, name, map, false), m_log(log)
    {
    }
    void idle() override { m_log->push_back("keyboard " + name()); }

private:
    std::vector<std::string>* m_log;
};

TEST(Client, TheIdleTickRunsEachExistingControllersIdleWorkInOrder)
{
    using Step = VEXAClient::IdleStep;
    const auto spyOn = [](VEXAClient* client, std::vector<std::string>* log) {
        client->setIdleSpy([log](Step step) {
            static const char* const names[] = {"engine between blocks", "conductor queue", "tasks",
                                                "session files", "song arranger", "arranger node",
                                                "midi processors", "input meter", "mixer",
                                                "keyboard controllers", "midi recorder", "bounce",
                                                "midi export", "pulse", "low memory"};
            log->push_back(names[int(step)]);
        });
    };
    {
        ClientRig rig;
        std::vector<std::string> log;
        spyOn(rig.client, &log);
        // The map is ordered by key: "Default" before "Pads".
        rig.client->setKeyboardController("Pads", new IdleSpyKeyboard(rig.client, "Pads", rig.map.get(), &log));
        rig.client->setKeyboardController("Default", new IdleSpyKeyboard(rig.client, "Default", rig.map.get(), &log));
        rig.client->idle();
        EXPECT_EQ(log, (std::vector<std::string>{"engine between blocks", "conductor queue", "tasks",
                                                 "session files", "song arranger", "arranger node",
                                                 "midi processors", "input meter", "mixer", "keyboard controllers",
                                                 "keyboard Default", "keyboard Pads", "midi recorder", "bounce",
                                                 "midi export", "pulse", "low memory"}));
    }
    {
        // Before the control layer there are no controllers to call.
        qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
        qel::refptr<StateMap> map(new StateMap(factory.get()));
        std::unique_ptr<VEXAClient> client(new VEXAClient(nullptr, nullptr, map.get(), nullptr));
        std::vector<std::string> log;
        spyOn(client.get(), &log);
        client->idle();
        EXPECT_EQ(log, (std::vector<std::string>{"conductor queue", "input meter", "keyboard controllers", "pulse",
                                                 "low memory"}));
    }
}

TEST(Client, InputPeakIsTheLargestAbsoluteSampleOfTheBlock)
{
    ClientRig rig;
    rig.block(rig.device.get());
    EXPECT_EQ(rig.client->inputPeak(), 0.0f);
    rig.in[1][100] = -0.5f;
    rig.in[0][7] = 0.25f;
    rig.block(rig.device.get());
    EXPECT_EQ(rig.client->inputPeak(), 0.5f);
    rig.in[1][100] = 0.0f;
    rig.in[0][7] = 0.0f;
    rig.block(rig.device.get());
    EXPECT_EQ(rig.client->inputPeak(), 0.0f);
}

TEST(Client, ABlockRunsItsParticipantsInOrder)
{
    ClientRig rig;
    FakeRoles roles(rig.client->conductor());
    rig.client->setParticipants({&roles, &roles, &roles, &roles});
    rig.block(rig.device.get());
    EXPECT_EQ(roles.log, (std::vector<std::string>{"clips.prepare", "clips.transport", "recorder.audio", "processors.audio",
                                                   "processors.events", "processors.clear",
                                                   "recorder.position"}));
    EXPECT_TRUE(roles.eventsSawRecorder);
    EXPECT_EQ(roles.recordedFrames, ClientRig::kFrames);

    // Without an active processor nothing is cleared.
    roles.log.clear();
    roles.processorActive = false;
    rig.block(rig.device.get());
    EXPECT_EQ(roles.log, (std::vector<std::string>{"recorder.audio", "processors.audio", "processors.events",
                                                   "recorder.position"}));
}

TEST(Client, ABlockComputesWithDenormalsAsZeroAndGivesTheThreadItsSettingBack)
{
    ClientRig rig;
    FakeRoles roles(rig.client->conductor());
    rig.client->setParticipants({nullptr, nullptr, &roles, nullptr});
    ASSERT_GT(tinyProduct(), 0.0f) << "the test thread keeps denormals";
    rig.block(rig.device.get());
    EXPECT_EQ(roles.tinyProductInBlock, 0.0f) << "a denormal was made inside the block";
    EXPECT_GT(tinyProduct(), 0.0f) << "the thread's setting was not given back";
    // The bounce renders through the same call from its own thread.
    qel::refptr<TestAudioDevice> bounceDevice(new TestAudioDevice);
    roles.tinyProductInBlock = -1.0f;
    std::thread([&] { rig.block(bounceDevice.get()); }).join();
    EXPECT_EQ(roles.tinyProductInBlock, 0.0f);
}

TEST(Client, TheArrangerNodeTakesPartInTheBlocksAndTheIdlePass)
{
    ClientRig rig;
    SongArrangerController* arranger = rig.client->arrangerController();
    ASSERT_NE(arranger, nullptr);
    ClipController* clip = arranger->clipFactory()->createClip("DSPClip");
    ASSERT_NE(clip, nullptr);
    rig.setTwoState("/Client/Arranger/PlayCued", true);
    rig.setTwoState(clip->path() + "/PlayCued", true);
    for (int i = 0; i < 3; ++i)
        rig.block(rig.device.get());
    rig.client->idle();
    // The clip started with the transport, and its node mirrors it.
    EXPECT_EQ(rig.map->property(clip->path() + "/PlayStatus")->translator()->string(), "Play");
    EXPECT_EQ(rig.map->property("/Client/Arranger/ConductorIsPlaying")->translator()->string(), "On");
}

TEST(Client, TheIdlePassEndsAPendingMidiExport)
{
    ClientRig rig;
    // Pending with nothing selected: the idle pass ends it, writing nothing.
    rig.setTwoState("/Client/MidiExportController/IsExporting", true);
    rig.client->idle();
    EXPECT_EQ(rig.map->property("/Client/MidiExportController/IsExporting")->translator()->string(), "Off");
}

TEST(Client, AProcessorThatStartsTheTransportMakesTheBlockBeginAgain)
{
    ClientRig rig;
    FakeRoles roles(rig.client->conductor());
    rig.client->setParticipants({nullptr, nullptr, &roles, nullptr});
    rig.block(rig.device.get());
    EXPECT_FALSE(roles.playingAtEvents);
    roles.startTransport = true;
    rig.block(rig.device.get());
    EXPECT_TRUE(roles.playingAtEvents) << "the rest of the block did not see the start";
}

TEST(Client, WhileABounceRunsOnlyTheBounceDevicesBlocksAreProcessed)
{
    ClientRig rig;
    FakeRoles roles(rig.client->conductor());
    qel::refptr<TestAudioDevice> bounceDevice(new TestAudioDevice);
    roles.bouncing = true;
    roles.bounceDeviceUsed = bounceDevice.get();
    rig.client->setParticipants({&roles, nullptr, nullptr, &roles});
    mixertest::MixerRig mix(rig.client->conductor(), 1, rig.client->mixer());
    qel::refptr<mixertest::ToneDSP> tone(new mixertest::ToneDSP(0.5f));
    mix.add("Tone", MixerChannelType::Instrument, 7);
    mix.putDSP("Tone", tone.get(), 0);

    rig.block(rig.device.get());
    EXPECT_EQ(tone->counts.processes.load(), 0);
    EXPECT_EQ(roles.recordedFrames, 0);
    EXPECT_EQ(rig.out[0][0], 0.0f);

    rig.block(bounceDevice.get());
    EXPECT_EQ(tone->counts.processes.load(), 1);
    EXPECT_EQ(roles.recordedFrames, ClientRig::kFrames);
    EXPECT_NE(rig.out[0][0], 0.0f);

    roles.bouncing = false;
    rig.block(rig.device.get());
    EXPECT_EQ(tone->counts.processes.load(), 2);
}

TEST(Client, BlocksPassTheGateTheClientsOwnBounceHolds)
{
    ClientRig rig;
    BounceDevice* bounceDevice = rig.client->bounceController()->bounceDevice();
    mixertest::MixerRig mix(rig.client->conductor(), 0, rig.client->mixer());
    qel::refptr<mixertest::ToneDSP> tone(new mixertest::ToneDSP(0.5f));
    mix.add("Tone", MixerChannelType::Instrument, 7);
    mix.putDSP("Tone", tone.get(), 0);

    EngineGate& gate = bounceDevice->engineGate();
    ASSERT_TRUE(gate.claim(bounceDevice));
    rig.block(rig.device.get());
    EXPECT_EQ(tone->counts.processes.load(), 0) << "a sound-card block ran beside the bounce";
    rig.block(bounceDevice);
    EXPECT_EQ(tone->counts.processes.load(), 1);
    gate.release();
    rig.block(rig.device.get());
    EXPECT_EQ(tone->counts.processes.load(), 2);
}

/// A client whose sound card stopped: an instrument channel "Kept" and one
/// "Gone" that the user removes after the last block. Both tones report
/// what happens to them to `kept` and `gone`.
struct StoppedCardRig
{
    StoppedCardRig()
    {
        // Every idle tick after one without a block counts as quiet.
        rig.client->setQuietBeforeTakingTheEngine(std::chrono::milliseconds(0));
        for (const char* name : {"Kept", "Gone"})
            mix.add(name, MixerChannelType::Instrument, 7);
        keptTone->watch(&kept);
        goneTone->watch(&gone);
        mix.putDSP("Kept", keptTone.get(), 0);
        mix.putDSP("Gone", goneTone.get(), 0);
        rig.block(rig.device.get());
    }
    /// The user removes "Gone"; only the mixer holds it then.
    void removeGone()
    {
        goneTone = nullptr;
        mix.remove("Gone");
    }
    EngineGate& gate() { return rig.client->bounceController()->bounceDevice()->engineGate(); }

    ClientRig rig;
    mixertest::MixerRig mix{rig.client->conductor(), 0, rig.client->mixer()};
    mixertest::ToneDSP::Counts kept;
    mixertest::ToneDSP::Counts gone;
    qel::refptr<mixertest::ToneDSP> keptTone{new mixertest::ToneDSP(0.5f)};
    qel::refptr<mixertest::ToneDSP> goneTone{new mixertest::ToneDSP(0.5f)};
};

TEST(Client, WithNoBlockArrivingTheIdleTickFreesWhatAnEditRemoved)
{
    StoppedCardRig stopped;
    ASSERT_EQ(stopped.kept.processes.load(), 1);
    stopped.removeGone();
    const int copiesBefore = stopped.rig.client->mixer()->listCopiesAlive();
    for (int tick = 0; tick < 3; ++tick)
        stopped.rig.client->idle();
    EXPECT_EQ(stopped.gone.destroyed.load(std::memory_order_acquire), 1)
        << "the removed channel stays while no block runs";
    EXPECT_EQ(stopped.gone.destroyedOn, std::this_thread::get_id());
    EXPECT_LT(stopped.rig.client->mixer()->listCopiesAlive(), copiesBefore);
    EXPECT_EQ(stopped.gate().owner(), nullptr) << "the gate is open again";
    // The sound card comes back: the kept channel plays on.
    stopped.rig.block(stopped.rig.device.get());
    EXPECT_EQ(stopped.kept.processes.load(), 2);
}

TEST(Client, ABlockArrivingWhileTheIdleTickHoldsTheEngineIsTurnedAway)
{
    StoppedCardRig stopped;
    stopped.removeGone();
    stopped.rig.client->idle(); // sees the last block
    int turnedAwayBlocks = 0;
    stopped.gate().pausePoints().set([&](EngineGate::PausePoint point) {
        if (point != EngineGate::PausePoint::ClaimedBetweenBlocks)
            return;
        // The sound card starts again right now, on its own thread.
        std::thread card([&] { stopped.rig.block(stopped.rig.device.get()); });
        card.join();
        if (stopped.kept.processes.load() == 1)
            ++turnedAwayBlocks;
        EXPECT_EQ(stopped.gone.destroyed.load(std::memory_order_acquire), 0);
    });
    stopped.rig.client->idle();
    stopped.gate().pausePoints().set(nullptr);
    EXPECT_EQ(turnedAwayBlocks, 1) << "a block ran while the GUI thread held the engine";
    EXPECT_EQ(stopped.gone.destroyed.load(std::memory_order_acquire), 1);
    EXPECT_EQ(stopped.gate().owner(), nullptr);
    stopped.rig.block(stopped.rig.device.get());
    EXPECT_EQ(stopped.kept.processes.load(), 2);
}

TEST(Client, TheIdleTickLeavesTheEngineToABlockStillInside)
{
    StoppedCardRig stopped;
    // The last block of a card that stops is still inside, in the Master
    // channel: past the instrument list that held "Gone", so that list's
    // walk is over and only the gate keeps the tick from taking it.
    qel::refptr<mixertest::ToneDSP> masterTone(new mixertest::ToneDSP(0.5f));
    stopped.mix.putDSP("Master", masterTone.get(), 0);
    masterTone->pause.arm();
    varnel::test::JoinedThread card([&] { masterTone->pause.resume(); },
                                    [&] { stopped.rig.block(stopped.rig.device.get()); });
    ASSERT_TRUE(masterTone->pause.waitUntilPaused());
    stopped.removeGone();
    for (int tick = 0; tick < 3; ++tick)
        stopped.rig.client->idle();
    EXPECT_EQ(stopped.gone.destroyed.load(std::memory_order_acquire), 0) << "freed while a block is inside";
    EXPECT_EQ(stopped.gate().owner(), nullptr);
    masterTone->pause.resume();
    card.join();
    for (int tick = 0; tick < 3; ++tick)
        stopped.rig.client->idle();
    EXPECT_EQ(stopped.gone.destroyed.load(std::memory_order_acquire), 1);
}

/// Holds the next thread that passes the client's point `at`.
struct ClientHold
{
    explicit ClientHold(VEXAClient::PausePoint at)
    {
        point = at;
        gate.arm();
        VEXAClient::Pause::set(&pass);
    }
    ~ClientHold() { VEXAClient::Pause::set(nullptr); }
    static void pass(VEXAClient::PausePoint passed, const void*)
    {
        if (passed == point)
            gate.check();
    }
    static inline VEXAClient::PausePoint point{};
    static inline mixertest::PausePoint gate;
};

TEST(Client, ReleasingTheBounceControllerWaitsForTheBlockThatReadIt)
{
    ClientRig rig;
    ClientHold hold(VEXAClient::PausePoint::AskingTheBounceController);
    // The device thread has read the controller and is about to ask it.
    varnel::test::JoinedThread audio([&] { ClientHold::gate.resume(); }, [&] { rig.block(rig.device.get()); });
    ASSERT_TRUE(ClientHold::gate.waitUntilPaused());
    std::atomic<bool> released{false};
    std::thread shutdown([&] {
        rig.client->releaseBounceController();
        released.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(released.load()) << "released under a block that still asks it";
    ClientHold::gate.resume();
    audio.join();
    shutdown.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(rig.client->bounceController(), nullptr);
    rig.block(rig.device.get()); // and blocks go on without it
}

/// What passes the client's RunningTheEngine point: the bounce device's
/// first block is held there, the sound card's blocks are counted.
struct EngineRuns
{
    const void* bounce = nullptr;
    const void* card = nullptr;
    mixertest::PausePoint bounceInside;
    std::atomic<int> cardRuns{0};
    /// The quit has come to join the bounce thread.
    std::atomic<bool> joining{false};

    /// The test's own, while it runs (the client's hook takes no object).
    static inline std::atomic<EngineRuns*> watched{nullptr};
    static void pass(VEXAClient::PausePoint point, const void* object)
    {
        EngineRuns* runs = watched.load();
        if (!runs || point != VEXAClient::PausePoint::RunningTheEngine)
            return;
        if (object == runs->bounce)
            runs->bounceInside.check();
        else if (object == runs->card)
            runs->cardRuns.fetch_add(1);
    }
};

// The program quits while a bounce renders: no other device's block runs
// the engine beside the bounce's last one.
TEST(Client, ReleasingTheBounceControllerLetsNoOtherBlockRunTheEngineBesideTheBounce)
{
    // Made before the client, so that it outlives the bounce thread.
    EngineRuns runs;
    ClientRig rig;
    varnel::test::TempDir dir;
    BounceDevice* bounceDevice = rig.client->bounceController()->bounceDevice();
    ASSERT_TRUE(bounceDevice->setFileFormat("wav"));
    ASSERT_TRUE(bounceDevice->setOutputFile(dir.filePath("Mix.wav")));
    runs.bounce = bounceDevice;
    runs.card = rig.device.get();
    runs.bounceInside.arm();
    EngineRuns::watched = &runs;
    VEXAClient::Pause::set(&EngineRuns::pass);
    const auto unhook = qScopeGuard([&runs] {
        VEXAClient::Pause::set(nullptr);
        EngineRuns::watched = nullptr;
        runs.bounceInside.resume();
    });
    ASSERT_TRUE(bounceDevice->start(4.0));
    ASSERT_TRUE(runs.bounceInside.waitUntilPaused());

    // The quit joins the bounce thread, which is held.
    bounceDevice->pausePoints().set([&runs](BounceDevice::PausePoint point) {
        if (point == BounceDevice::PausePoint::Joining)
            runs.joining.store(true);
    });
    varnel::test::JoinedThread quit([&runs] { runs.bounceInside.resume(); },
                                    [&] { rig.client->releaseBounceController(); });
    ASSERT_TRUE(varnel::test::spinUntil([&runs] { return runs.joining.load(); }));
    rig.block(rig.device.get());
    EXPECT_EQ(runs.cardRuns.load(), 0) << "a sound-card block ran the engine beside the bounce";
    runs.bounceInside.resume();
    quit.join();
    EXPECT_EQ(rig.client->bounceController(), nullptr);
    rig.block(rig.device.get());
    EXPECT_EQ(runs.cardRuns.load(), 1) << "blocks go on without the bounce";
}

struct MidiCase
{
    const char* name;
    bool blockAll;
    bool blockNotes;
    bool feedsProcessors;
    std::vector<qelMidiMessage> batch;
    /// The statuses every receiver gets (empty: none gets anything).
    std::vector<int> expected;
    bool processorsGetIt;
};

TEST(Client, MidiIsFilteredAndRoutedToEveryReceiver)
{
    const qelMidiMessage noteOn = qelMidiMessage::noteOn(0, 60, 100);
    const qelMidiMessage volume = qelMidiMessage::controlChange(0, 7, 90);
    const std::vector<MidiCase> cases = {
        {"plain", false, false, true, {noteOn, volume}, {0x90, 0xB0}, true},
        {"all blocked", true, false, true, {noteOn, volume}, {}, false},
        {"notes blocked", false, true, true, {noteOn, volume}, {0xB0}, true},
        {"only notes, blocked", false, true, true,
         {noteOn, qelMidiMessage::noteOff(0, 60), qelMidiMessage::pitchBend(0, 0.2f), qelMidiMessage::modulation(0, 1)},
         {}, false},
        {"port not through the processors", false, false, false, {volume}, {0xB0}, false},
    };
    for (const MidiCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRig rig;
        FakeRoles roles(rig.client->conductor());
        rig.client->setParticipants({nullptr, nullptr, &roles, &roles});
        qel::refptr<RecordingKeyboard> keyboard(new RecordingKeyboard(rig.client, "K", rig.map.get()));
        rig.client->setKeyboardController("Default", keyboard.get());
        rig.setTwoState("/Client/BlockMidiEvents", c.blockAll);
        rig.setTwoState("/Client/BlockMidiNotesPitchModulation", c.blockNotes);
        qel::refptr<TestMidiIn> port(new TestMidiIn(c.feedsProcessors));

        std::vector<qelMidiMessage> batch = c.batch;
        rig.client->midiReceived(port.get(), int32_t(batch.size()), batch.front());
        const Batches expected = c.expected.empty() ? Batches{} : Batches{c.expected};
        EXPECT_EQ(keyboard->batches, expected);
        EXPECT_EQ(roles.recorderMidi, expected);
        EXPECT_EQ(roles.processorMidi, c.processorsGetIt ? expected : Batches{});
    }
}

TEST(Client, MidiThatTheProcessorsConsumeOrThatNobodyRecordsStopsThere)
{
    ClientRig rig;
    FakeRoles roles(rig.client->conductor());
    rig.client->setParticipants({nullptr, nullptr, &roles, &roles});
    std::vector<qelMidiMessage> batch{qelMidiMessage::noteOn(0, 60, 100)};
    roles.recording = false;
    rig.client->midiReceived(nullptr, 1, batch.front());
    EXPECT_EQ(roles.processorMidi.size(), 1u) << "a message of no device goes through the processors";
    EXPECT_TRUE(roles.recorderMidi.empty());
    roles.recording = true;
    roles.consumeAll = true;
    rig.client->midiReceived(nullptr, 1, batch.front());
    EXPECT_TRUE(roles.recorderMidi.empty());
}

TEST(Client, ABlockAndAFilteredMidiBatchAllocateNothing)
{
    ClientRig rig;
    FakeRoles roles(rig.client->conductor());
    roles.log.reserve(4096);
    roles.processorActive = false;
    rig.client->setParticipants({&roles, &roles, nullptr, nullptr});
    mixertest::MixerRig mix(rig.client->conductor(), 1, rig.client->mixer());
    std::vector<qel::refptr<mixertest::ToneDSP>> tones;
    for (int i = 0; i < 4; ++i) {
        tones.emplace_back(new mixertest::ToneDSP(0.1f, 440.0f + 110.0f * float(i)));
        const std::string name = "Tone" + std::to_string(i);
        mix.add(name, MixerChannelType::Instrument, 7);
        mix.putDSP(name, tones.back().get(), 0);
    }
    rig.client->conductor()->startPlayback(0.0f);
    // The first blocks prepare and adopt what was published.
    for (int i = 0; i < 3; ++i)
        rig.block(rig.device.get());
    rig.setTwoState("/Client/BlockMidiNotesPitchModulation", true);
    std::vector<qelMidiMessage> batch{qelMidiMessage::noteOn(0, 60, 100), qelMidiMessage::controlChange(0, 7, 1),
                                      qelMidiMessage::noteOff(0, 60), qelMidiMessage::controlChange(0, 10, 2)};
    rig.client->midiReceived(nullptr, int32_t(batch.size()), batch.front());

    long allocations = 0;
    {
        varnel::test::CountAllocations count;
        for (int i = 0; i < 50; ++i)
            rig.block(rig.device.get());
        allocations = count.count();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_NE(rig.out[0][0], 0.0f);

    std::vector<qelMidiMessage> more{qelMidiMessage::noteOn(0, 60, 100), qelMidiMessage::controlChange(0, 7, 1),
                                     qelMidiMessage::noteOff(0, 60), qelMidiMessage::controlChange(0, 10, 2)};
    varnel::test::CountAllocations count;
    rig.client->midiReceived(nullptr, int32_t(more.size()), more.front());
    EXPECT_EQ(count.count(), 0);
}

/// A DSP clip over `processor` with a note in each beat of a one-bar loop.
qel::refptr<VEXADSPClip> noteClip(VEXAConductor* conductor, AudioEventProcessor* processor, uint8_t note)
{
    qel::refptr<VEXADSPClip> clip(new VEXADSPClip(conductor));
    clip->postSetLength(4.0);
    clip->postSetLoopedLength(4.0);
    clip->setProcessor(processor);
    DoubleBuffer<ClipEvent>::WriteGuard write(*clip->getEventBuffer());
    for (int beat = 0; beat < 4; ++beat) {
        ClipEvent r{};
        r.kind = ClipEvent::Note;
        r.time = beat;
        r.endTime = beat + 0.5;
        r.note = note;
        r.velocity = 100;
        write.half().push_back(r);
    }
    return clip;
}

// The audio thread renders 400 blocks of the client while the GUI thread
// adds and removes clips, changes them through their posted setters and
// picks the clip that hears live input, and a MIDI thread plays live notes:
// every kind of work that reaches the audio thread as a closure or a
// published list. The audio thread neither allocates nor frees.
TEST(Client, FourHundredBlocksBesideClipEditsAndLiveMidiAllocateNothingOnTheAudioThread)
{
    ASSERT_EQ(varnel::test::uncountedAllocationKinds(), "");
    constexpr int kBlocks = 400;
    ClientRig rig;
    VEXAConductor* conductor = rig.client->conductor();
    SongArranger& arranger = *rig.client->songArranger();
    mixertest::MixerRig mix(conductor, 1, rig.client->mixer());
    qel::refptr<mixertest::ToneDSP> synth(new mixertest::ToneDSP(0.1f, 440.0f));
    synth->messages.reserve(1 << 16);
    mix.add("Synth", MixerChannelType::Instrument, 1);
    qel::refptr<AudioEventProcessor> processor = mixertest::processorFor(synth.get(), conductor);
    mix.strip("Synth").channel->setSlotProcessor(processor.get(), 0);
    // The first blocks prepare what was published and size its buffers.
    arranger.addClip(noteClip(conductor, processor.get(), 48).get(), true);
    for (int i = 0; i < 4; ++i)
        rig.block(rig.device.get(), 256);

    std::atomic<int> blocks{0};
    std::atomic<int> rounds{0};
    std::atomic<bool> done{false};
    long allocations = -1;
    long frees = -1;
    std::thread audio([&] {
        varnel::test::CountAllocations counted;
        for (int b = 0; b < kBlocks; ++b) {
            // Each block follows at least one round of edits.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (rounds.load() <= b && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            rig.block(rig.device.get(), 256);
            blocks.store(b + 1);
        }
        allocations = counted.count();
        frees = counted.frees();
    });
    std::thread midi([&] {
        // A few notes per block, however slowly the blocks come (a
        // sanitizer build): the synth's message log stays within what it
        // reserved, so any growth counted is the engine's own.
        constexpr int kBatchesPerBlock = 4;
        std::vector<qelMidiMessage> batch{qelMidiMessage::noteOn(0, 60, 100), qelMidiMessage::noteOff(0, 60)};
        for (int sent = 0; !done.load();) {
            if (sent < (blocks.load() + 1) * kBatchesPerBlock) {
                rig.client->midiReceived(nullptr, int32_t(batch.size()), batch.front());
                ++sent;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    std::vector<qel::refptr<VEXADSPClip>> clips;
    for (int round = 0; blocks.load() < kBlocks; ++round) {
        qel::refptr<VEXADSPClip> clip = noteClip(conductor, processor.get(), uint8_t(50 + round % 12));
        arranger.addClip(clip.get(), true);
        clip->postSetPosition(double(round % 4));
        clip->postSetLoopedLength(round % 2 ? 2.0 : 4.0);
        clip->postSetMute(round % 5 == 0);
        if (round % 3 == 0)
            arranger.setListener(clip.get());
        clips.push_back(clip);
        if (clips.size() > 4) {
            arranger.removeClip(clips.front().get());
            clips.erase(clips.begin());
        }
        rig.client->idle();
        rounds.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    done.store(true);
    audio.join();
    midi.join();
    EXPECT_EQ(allocations, 0) << "the audio thread allocated";
    EXPECT_EQ(frees, 0) << "the audio thread freed";
    EXPECT_GT(synth->counts.processes.load(), kBlocks);
    EXPECT_GT(synth->messages.size(), 0u) << "the clips and the live input played";

    arranger.setListener(nullptr);
    arranger.postStopAll(true);
    rig.block(rig.device.get(), 256);
    rig.client->idle();
}

// -- The keyboard-controller map and a MIDI thread inside a call ---------------------

TEST(Client, AControllerRemovedWhileTheMidiThreadCallsItLivesUntilThatCallEnds)
{
    ClientRig rig;
    std::atomic<int> destroyed{0};
    std::thread::id destroyedOn;
    rig.client->setKeyboardController(
        "Device A", new RecordingKeyboard(rig.client, "A", rig.map.get(), &destroyed, &destroyedOn));
    auto* keyboard = static_cast<RecordingKeyboard*>(rig.client->keyboardController("Device A"));

    ClientHold hold(VEXAClient::PausePoint::WalkingKeyboardControllers);
    varnel::test::JoinedThread midi([&] { ClientHold::gate.resume(); }, [&] {
        std::vector<qelMidiMessage> batch{qelMidiMessage::controlChange(0, 7, 1)};
        rig.client->midiReceived(nullptr, 1, batch.front());
    });
    ASSERT_TRUE(ClientHold::gate.waitUntilPaused());
    // The MIDI thread is inside the walk of its copy ("Default", then
    // "Device A"): the GUI thread rebuilds the map meanwhile.
    rig.client->removeKeyboardControllers();
    rig.client->idle();
    EXPECT_EQ(rig.client->keyboardController("Device A"), nullptr);
    EXPECT_EQ(destroyed.load(), 0) << "freed under the MIDI thread's walk";
    ClientHold::gate.resume();
    midi.join();
    EXPECT_EQ(keyboard->calls.load(), 1);
    EXPECT_EQ(destroyed.load(), 0) << "the MIDI side has not left its copy yet";

    // The next batch adopts the new copy; the GUI thread frees the old one.
    std::thread next([&] {
        std::vector<qelMidiMessage> batch{qelMidiMessage::controlChange(0, 7, 2)};
        rig.client->midiReceived(nullptr, 1, batch.front());
    });
    next.join();
    rig.client->idle();
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    EXPECT_EQ(rig.client->keyboardMapCopiesAlive(), 1);
}

TEST(Client, BlocksMidiAndMapRebuildsOverlapWithoutSharingUnguardedState)
{
    ClientRig rig;
    FakeRoles roles(rig.client->conductor());
    roles.log.reserve(8192);
    rig.client->setParticipants({nullptr, &roles, nullptr, nullptr});
    constexpr int kRounds = 200;
    std::atomic<int> delivered{0};
    std::thread audio([&] {
        for (int i = 0; i < kRounds; ++i)
            rig.block(rig.device.get(), 64);
    });
    std::thread midi([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::vector<qelMidiMessage> batch{qelMidiMessage::controlChange(0, 7, i % 128)};
            rig.client->midiReceived(nullptr, 1, batch.front());
            delivered.fetch_add(1);
        }
    });
    // The GUI thread rebuilds the map meanwhile, as device updates do.
    for (int i = 0; delivered.load() < kRounds && i < 100000; ++i) {
        rig.client->setKeyboardController("Device", new RecordingKeyboard(rig.client, "D", rig.map.get()));
        rig.client->removeKeyboardControllers();
        rig.client->idle();
    }
    audio.join();
    midi.join();
    rig.client->idle();
    EXPECT_EQ(delivered.load(), kRounds);
    EXPECT_LE(rig.client->keyboardMapCopiesAlive(), 2);
}

// -- Headless: host, fake file device and client ------------------------------------

using deviceTestSupport::GatedPacer;
using deviceTestSupport::soxInfo;
using deviceTestSupport::soxSamples;

TEST(Client, HeadlessRunRendersAToneIntoTheFakeDevicesFile)
{
    varnel::test::TempDir dir;
    const QString wav = dir.filePath("tone.wav");
    QSettings("Qel Sound Labs", "Varnel").setValue("FakeAudioFiles", QStringList{wav});
    constexpr int kBuffers = 4;
    constexpr int kBufferSize = 4096;
    constexpr float kLevel = 0.5f;
    constexpr float kToneHz = 1000.0f;
    {
        qelHost host({{"UserDataDir", dir.path().toStdString()}});
        auto* client = new VEXAClient(&host, nullptr, host.stateMap().get(), nullptr);
        client->initControlLayer();
        // Silent and still until the paced run: blocks the device plays when
        // it first starts leave the tone's phase at 0.
        qel::refptr<mixertest::ToneDSP> tone(new mixertest::ToneDSP(0.0f, 0.0f));
        {
            // No AUX channel: its sends start at unity and would add to the tone.
            mixertest::MixerRig mix(client->conductor(), 0, client->mixer());
            mix.add("Tone", MixerChannelType::Instrument, 7);
            mix.putDSP("Tone", tone.get(), 0);
            // Unity on every route, so the file holds the tone's own level.
            for (auto& strip : mix.strips) {
                strip.main->setGain(0, 1.0f);
                strip.main->setGain(1, 1.0f);
            }

            host.initDevices();
            auto* device = dynamic_cast<FakeAudioToFileDevice*>(host.currentAudioDevice());
            ASSERT_NE(device, nullptr);
            host.stopAudio();
            auto pacer = std::make_unique<GatedPacer>();
            GatedPacer* gate = pacer.get();
            ASSERT_TRUE(device->setPacer(std::move(pacer)));
            const int early = tone->counts.processes.load();
            // The file output keeps the blocks of a song playing.
            client->conductor()->startPlayback(0.0f);
            tone->setAmplitude(kLevel);
            tone->setFrequency(kToneHz);
            auto* sizes = qobject_cast<StringListTranslator*>(
                host.stateMap()->property("/Host/AudioDeviceBufferSizes")->translator());
            sizes->setCurrentIdx(sizes->indexOf("4096"));
            ASSERT_TRUE(device->isRunning());
            gate->grant(kBuffers);
            const int expectedBlocks = early + kBuffers * kBufferSize / 1024;
            for (int spins = 0; spins < 2000 && tone->counts.processes.load() < expectedBlocks; ++spins)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            host.stopAudio();
            EXPECT_EQ(tone->counts.processes.load(), expectedBlocks);
        }
        delete client;
    }
    EXPECT_EQ(soxInfo("-c", wav), "2");
    EXPECT_EQ(soxInfo("-s", wav), QString::number(kBuffers * kBufferSize));
    {
        // Another reader of float files, libsndfile, takes it too, and the
        // header counts what the file holds.
        SF_INFO info{};
        std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(wav.toUtf8().constData(), SFM_READ, &info),
                                                         sf_close);
        ASSERT_TRUE(file) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.frames, kBuffers * kBufferSize);
        EXPECT_EQ(58 + info.frames * 8, QFileInfo(wav).size());
    }
    const int rate = soxInfo("-r", wav).toInt();
    const std::vector<float> samples = soxSamples(wav);
    ASSERT_EQ(samples.size(), size_t(2 * kBuffers * kBufferSize));
    double peak = 0.0;
    for (size_t frame = 0; frame < samples.size() / 2; ++frame) {
        const double expected = kLevel * std::cos(2.0 * mixertest::kPi * kToneHz * double(frame) / rate);
        ASSERT_NEAR(samples[2 * frame], expected, 1e-3) << "frame " << frame;
        ASSERT_NEAR(samples[2 * frame + 1], expected, 1e-3) << "frame " << frame;
        peak = std::max(peak, std::fabs(double(samples[2 * frame])));
    }
    EXPECT_NEAR(peak, kLevel, 1e-3);
}


/// A text state at `path`, made when nothing holds it yet.
qel::refptr<Property> textState(StateMap& map, const std::string& path)
{
    qel::refptr<Property> property = map.property(path);
    if (!property->translator())
        property = map.createProperty(path, StringTranslator::createInitialState("", false), true);
    return property;
}

TEST(Client, TheCurrentStandardChannelFollowsTheEditClipsInstrumentAndThePreview)
{
    ClientRig rig;
    StateMap& map = *rig.map;
    const QString pianoChannel = rig.client->mixerController()->addChannelForInstrument("{piano}");
    const QString organChannel = rig.client->mixerController()->addChannelForInstrument("{organ}");
    const qel::refptr<Property> instruments[] = {textState(map, "/Client/Arranger/Clips/A/InstrumentId"),
                                                 textState(map, "/Client/Arranger/Clips/B/InstrumentId"),
                                                 textState(map, "/Client/Arranger/Clips/C/InstrumentId")};
    controllers::setText(instruments[0].get(), "{piano}");
    controllers::setText(instruments[1].get(), "{organ}");
    const qel::refptr<Property> editClipState = textState(map, "/Client/Arranger/EditClip");
    const qel::refptr<Property> previewState = textState(map, "/Client/Instruments/Preview/InstrumentXml");
    const qel::refptr<Property> currentState = map.property("/Client/Mixer/CurrentStandardMixerChannelID");
    Property* editClip = editClipState.get();
    Property* preview = previewState.get();
    Property* current = currentState.get();

    struct Step
    {
        const char* what;
        Property* property;
        QString text;
        QString channel;
    };
    const Step steps[] = {
        {"a clip on a channel", editClip, "A", pianoChannel},
        {"no clip leaves the channel", editClip, "", pianoChannel},
        {"another clip", editClip, "B", organChannel},
        {"a loaded preview", preview, "<instrument a/>", "Preview"},
        {"a second preview changes nothing", preview, "<instrument b/>", "Preview"},
        {"unloading routes back", preview, "", organChannel},
        {"a clip whose instrument sits on no channel", editClip, "C", ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Moved by hand first, so that a re-routing would show.
        if (step.property == preview && step.text == "<instrument b/>")
            controllers::setText(current, "elsewhere");
        controllers::setText(step.property, step.text);
        EXPECT_EQ(controllers::text(current), step.text == "<instrument b/>" ? "elsewhere" : step.channel);
    }
    // The clip's instrument changing moves the channel without another clip change.
    controllers::setText(instruments[2].get(), "{piano}");
    EXPECT_EQ(controllers::text(current), pianoChannel);
}

TEST(Client, TheKeyboardControllerNameIsKnownWhenItNamesTheDefault)
{
    ClientRig rig;
    const qel::refptr<Property> nameState = rig.map->property("/Client/KeyboardControllerName");
    const qel::refptr<Property> knownState = rig.map->property("/Client/KeyboardControllerNameIsKnown");
    Property* name = nameState.get();
    Property* known = knownState.get();
    rig.client->setKeyboardController("Learnable", new MIDIKeyboardController(rig.client, "Learnable", rig.map.get(), false));
    const std::pair<const char*, bool> cases[] = {
        {"Default", true}, {"My Default", true}, {"Learnable", false}, {"Absent", false}, {"default", false}};
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        controllers::setText(name, text);
        EXPECT_EQ(controllers::isOn(known), expected);
    }
}

float stateValue(StateMap& map, const std::string& path)
{
    return dynamic_cast<ExternalControllerTranslator*>(map.property(path)->translator())->value();
}

TEST(Client, TheInputMeterFallsAFifthOfItsRangeEveryFourTicksAndLatchesAClip)
{
    ClientRig rig;
    rig.in[0][3] = 1.0f;
    rig.block(rig.device.get());
    rig.in[0][3] = 0.0f;
    rig.client->idle();
    EXPECT_FLOAT_EQ(stateValue(*rig.map, "/Client/InputVolume"), 1.0f);
    rig.block(rig.device.get());
    for (int tick = 1; tick <= 21; ++tick) {
        rig.client->idle();
        SCOPED_TRACE(tick);
        // The meter state holds 255 steps.
        EXPECT_NEAR(stateValue(*rig.map, "/Client/InputVolume"), std::max(0.0f, 1.0f - 0.05f * tick), 1.0f / 255);
    }
    EXPECT_FALSE(controllers::isOn(rig.map->property("/Client/InputVolumeClipped").get()));

    rig.in[1][9] = -1.2f;
    rig.block(rig.device.get());
    rig.client->idle();
    EXPECT_FLOAT_EQ(stateValue(*rig.map, "/Client/InputVolume"), 1.0f) << "the meter state ends at full scale";
    EXPECT_TRUE(controllers::isOn(rig.map->property("/Client/InputVolumeClipped").get()));
    rig.in[1][9] = 0.0f;
    rig.block(rig.device.get());
    for (int tick = 0; tick < 30; ++tick)
        rig.client->idle();
    EXPECT_EQ(stateValue(*rig.map, "/Client/InputVolume"), 0.0f);
    EXPECT_TRUE(controllers::isOn(rig.map->property("/Client/InputVolumeClipped").get())) << "stays latched";
}

TEST(Client, PulseIsATriangleOfOneSecond)
{
    ClientRig rig;
    const qel::refptr<Property> pulseState = rig.map->property("/Client/Pulse");
    Property* pulse = pulseState.get();
    const std::pair<int, float> expected[] = {{1, 1.0f},   {2, 0.92f},  {3, 0.84f}, {12, 0.12f},
                                              {13, 0.04f}, {14, 0.04f}, {15, 0.12f}, {26, 1.0f}};
    int tick = 0;
    for (const auto& [at, value] : expected) {
        while (tick < at) {
            rig.client->idle();
            ++tick;
        }
        SCOPED_TRACE(at);
        EXPECT_NEAR(controllers::normalized(pulse), value, 1e-4f);
    }
}

TEST(Client, PulseKeepsItsShapeAfterDaysOfTicks)
{
    // About eleven days of 40 ms ticks; a phase that grew without bound
    // would have lost the step's precision long before.
    PulseWave wave;
    for (int tick = 0; tick < 25'000'000; ++tick)
        wave.tick();
    const float first = wave.tick();
    EXPECT_NEAR(std::fabs(wave.tick() - first), 0.08f, 1e-3f);
}

TEST(Client, LowMemorySwitchesOnAndOffAtTwoThresholds)
{
    ClientRig rig;
    FakeMemoryProbe probe;
    rig.client->setMemoryProbe(&probe);
    const qel::refptr<Property> lowMemoryState = rig.map->property("/Client/LowMemory");
    Property* lowMemory = lowMemoryState.get();
    struct Step
    {
        std::optional<double> mib;
        bool on;
    };
    const Step steps[] = {{1000, false}, {1214, false}, {1215, true},         {1190, true}, {1170, false},
                          {1200, false}, {1300, true},  {std::nullopt, false}, {1200, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.mib ? *step.mib : -1.0);
        if (step.mib)
            probe.setMiB(*step.mib);
        else
            probe.bytes = std::nullopt;
        rig.client->idle();
        EXPECT_EQ(controllers::isOn(lowMemory), step.on);
    }
    rig.client->setMemoryProbe(nullptr);
}

/// An identified device of the model `name` shown as `display`, with
/// `ports` MIDI input ports.
qel::refptr<qelIdentifiedDevice> identified(const std::string& name, const std::string& display, int ports)
{
    qel::refptr<qelIdentifiedDevice> device(new qelIdentifiedDevice(name, display));
    for (int i = 0; i < ports; ++i)
        device->midiInPorts().push_back(qel::refptr<qelMidiInDevice>(new TestMidiIn(false)));
    return device;
}

std::vector<std::string> keyboardKeys(const VEXAClient& client, std::initializer_list<const char*> candidates)
{
    std::vector<std::string> keys;
    for (const char* key : candidates)
        if (client.keyboardController(key))
            keys.push_back(key);
    return keys;
}

/// A controller that writes down its name when it is deactivated.
class DeactivationLoggingKeyboard : public MIDIKeyboardController
{
public:
    DeactivationLoggingKeyboard(qel::INode* parent, const QString& name, StateMap* map, std::vector<QString>* log)
        : MIDIKeyboardController(parent, name, map, false), m_name(name), m_log(log)
    {
    }
    void deactivate() override { m_log->push_back(m_name); }

private:
    QString m_name;
    std::vector<QString>* m_log;
};

/// Makes deactivation-logging controllers and writes down their names.
class LoggingKeyboardFactory : public KeyboardControllerFactory
{
public:
    LoggingKeyboardFactory(std::vector<QString>* made, std::vector<QString>* deactivated)
        : m_made(made), m_deactivated(deactivated)
    {
    }
    qel::refptr<MIDIKeyboardController> createController(qel::INode* parent, const QString& name, StateMap* map,
                                                          qelIdentifiedDevice*) override
    {
        m_made->push_back(name);
        return qel::refptr<MIDIKeyboardController>(new DeactivationLoggingKeyboard(parent, name, map, m_deactivated));
    }

private:
    std::vector<QString>* m_made;
    std::vector<QString>* m_deactivated;
};

TEST(Client, DeviceUpdatesRebuildOneKeyboardControllerPerDeviceBesideTheDefault)
{
    ClientRig rig;
    std::vector<QString> made;
    std::vector<QString> deactivated;
    rig.client->setKeyboardControllerFactory(new LoggingKeyboardFactory(&made, &deactivated));
    const qel::refptr<Property> nameState = rig.map->property("/Client/KeyboardControllerName");
    const auto all = {"Default", "Keys", "2- Keys", "Pads", "Portless"};

    // Two units of one model are two devices: each is kept under its
    // display name.
    rig.client->createKeyboardController({identified("Keys", "Keys", 1), identified("Keys", "2- Keys", 1),
                                          identified("Pad model", "Pads", 2), identified("Portless", "Portless", 0)});
    EXPECT_EQ(keyboardKeys(*rig.client, all), (std::vector<std::string>{"Default", "Keys", "2- Keys", "Pads"}))
        << "a device without ports makes no controller";
    EXPECT_EQ(made, (std::vector<QString>{"MIDI Keyboard Controller for Keys", "MIDI Keyboard Controller for 2- Keys",
                                          "MIDI Keyboard Controller for Pads"}));
    MIDIKeyboardController* keys = rig.client->keyboardController("Keys");

    controllers::setText(nameState.get(), "Pads");
    rig.client->createKeyboardController({identified("Keys", "Keys", 1)});
    EXPECT_EQ(keyboardKeys(*rig.client, all), (std::vector<std::string>{"Default", "Keys"}));
    EXPECT_EQ(rig.client->keyboardController("Keys"), keys) << "a present device keeps its controller";
    EXPECT_EQ(controllers::text(nameState.get()), "Default") << "the vanished current device falls back";
    EXPECT_EQ(deactivated, (std::vector<QString>{"MIDI Keyboard Controller for 2- Keys",
                                                 "MIDI Keyboard Controller for Pads"}))
        << "a vanished device's controller deactivates itself";

    // The host's rebuild drops every controller but the default one, without
    // deactivating them.
    rig.client->removeKeyboardControllers();
    EXPECT_EQ(keyboardKeys(*rig.client, all), (std::vector<std::string>{"Default"}));
    EXPECT_EQ(deactivated.size(), 2u);
    rig.client->createKeyboardController({});
    EXPECT_EQ(keyboardKeys(*rig.client, all), (std::vector<std::string>{"Default"}));
}

// The MIDI processors play into the edited clip's instrument. The clip takes
// a new instrument's processor over only at the start of the next block, so
// the processors' output comes from the instrument node at once (never the
// processor the clip still plays), and both take it over in the same block.
TEST(Client, TheMidiProcessorsPlayIntoTheEditedClipsInstrumentFromTheBlockTheClipTakesItOver)
{
    qel::refptr<TranslatorFactory> factory(new TranslatorFactory);
    qel::refptr<StateMap> map(new StateMap(factory.get()));
    qel::refptr<TestAudioDevice> device(new TestAudioDevice);
    auto* client = new VEXAClient(nullptr, nullptr, map.get(), nullptr);
    client->initPlugins();
    client->initControlLayer();
    InstrumentControllerManager& instruments = *client->instruments();
    const QString piano = instruments.createInstrumentOfType("TestSynth");
    const QString organ = instruments.createInstrumentOfType("TestSynth");
    const auto processorOf = [&](const QString& id) { return instruments.instrumentController(id)->dsp(); };
    ASSERT_NE(processorOf(piano), nullptr);
    ASSERT_NE(processorOf(organ), nullptr);
    ClipController* clip = client->arrangerController()->clipFactory()->createClip("DSPClip");
    ASSERT_NE(clip, nullptr);
    const std::string base = "/Client/Arranger/Clips/" + clip->name();
    const qel::refptr<Property> instrument = map->property(base + "/InstrumentId");
    const qel::refptr<Property> preview = textState(*map, "/Client/Instruments/Preview/InstrumentXml");
    auto* engineClip = dynamic_cast<VEXADSPClip*>(clip->engineClip());
    ASSERT_NE(engineClip, nullptr);
    MidiProcessorControl* control = client->midiProcessorControl();
    std::vector<float> out[2] = {std::vector<float>(512), std::vector<float>(512)};
    float* outputs[2] = {out[0].data(), out[1].data()};
    const auto block = [&] { client->process(device.get(), 0, nullptr, 2, outputs, 512); };

    controllers::setText(instrument.get(), piano);
    controllers::setText(map->property("/Client/Arranger/EditClip").get(), QString::fromStdString(clip->name()));
    block();
    EXPECT_EQ(control->requestedOutput(), processorOf(piano));
    ASSERT_EQ(engineClip->processor(), processorOf(piano));

    for (int change = 0; change < 4; ++change) {
        const QString next = change % 2 == 0 ? organ : piano;
        controllers::setText(instrument.get(), next);
        EXPECT_EQ(control->requestedOutput(), processorOf(next)) << "at once, not the clip's processor before its block";
        block();
        EXPECT_EQ(engineClip->processor(), processorOf(next)) << "the clip took it over in the same block";
    }

    // While a preview is loaded the processors play the preview instrument,
    // and unloading it routes back.
    controllers::setText(preview.get(), "<instrument a/>");
    EXPECT_EQ(control->requestedOutput(), processorOf("Preview"));
    controllers::setText(preview.get(), "");
    EXPECT_EQ(control->requestedOutput(), processorOf(piano));
    controllers::setText(map->property("/Client/Arranger/EditClip").get(), "");
    EXPECT_EQ(control->requestedOutput(), nullptr);
    block();
    delete client;
}

} // namespace clienttest
