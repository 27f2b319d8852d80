// The device manager over backends made by the test: listing order and
// pruning, opening by identifier through the table, the current device's
// start and stop, and the order in which the manager lets everything go.
// One test runs the real fake file device to show that switching the current
// device never leaves a device thread in a device the manager released.
#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/EndpointEnumerator.h"
#include "qelDeviceManager/FakeToFile/FakeAudioToFileDevice.h"
#include "qelDeviceManager/FakeToFile/FakeDevicePacer.h"
#include "qelDeviceManager/qelDevice.h"
#include "qelDeviceManager/qelDeviceCallback.h"
#include "qelDeviceManager/qelDeviceManager.h"
#include "qelDeviceManagerTestSupport/FakeDeviceRun.h"
#include "qelDeviceManagerTestSupport/TestDevices.h"

#include "TestSupport/JoinedThread.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/WorkerFailures.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QScopeGuard>
#include <QSettings>

#include <map>
#include <mutex>
#include <thread>

namespace deviceManagerTest {

using namespace deviceTestSupport;

/// What happened, in order, across the stub devices and enumerators.
using Journal = std::vector<std::string>;

/// Journals its start, stop, restart and destruction.
class StubAudio : public TestAudioDevice
{
public:
    StubAudio(std::string id, Journal* journal) : TestAudioDevice(std::move(id), stubFormat()), m_journal(journal) {}
    ~StubAudio() override { m_journal->push_back("destroy " + m_id); }
    bool start(qelDeviceCallback* callback) override
    {
        m_journal->push_back("start " + m_id);
        // A null callback makes the start fail even with startSucceeds left true, which lets a
        // test see whether the manager passed one on.
        running = startSucceeds && callback;
        return running;
    }
    bool restart() override
    {
        m_journal->push_back("restart " + m_id);
        // Restart fails by default, so a test that wants the manager to stop at the restart must
        // set restartSucceeds first.
        running = restartSucceeds;
        return running;
    }
    void stop() override
    {
        m_journal->push_back("stop " + m_id);
        running = false;
    }

    bool startSucceeds = true;
    bool restartSucceeds = false;

private:
    // Static because it runs while the base class is still being constructed, before this object's
    // own members exist.
    static TestAudioFormat stubFormat()
    {
        TestAudioFormat format;
        format.inputs = 0;
        return format;
    }

    // Not owned. The destructor writes to it, so the journal must outlive every device, including
    // one the manager releases last.
    Journal* m_journal;
};

using StubMidiIn = TestMidiIn;
using StubMidiOut = TestMidiOut;

/// Offers fixed identifiers; makes audio devices of those beginning with
/// "Audio::" and MIDI ports of the others. Counts what it is asked.
template <class Base>
class StubEnumerator : public Base
{
public:
    StubEnumerator(qelDeviceManager* manager, std::string tag, std::vector<std::string> ids, Journal* journal)
        : Base(manager), m_tag(std::move(tag)), m_ids(std::move(ids)), m_journal(journal)
    {
    }
    ~StubEnumerator() override { m_journal->push_back("destroy enumerator " + m_tag); }

    std::vector<std::string> deviceIds() override { return m_ids; }
    qelDevice* createDevice(const std::string& id) override
    {
        // Journalled before the lookup, so a backend that declines leaves an entry as well. That
        // makes the order in which backends are asked visible, not just which one answered.
        m_journal->push_back(m_tag + " create " + id);
        if (std::find(m_ids.begin(), m_ids.end(), id) == m_ids.end())
            return nullptr;
        // rfind with start position 0 can only match at the front, so this is a prefix test.
        // Whatever is neither audio nor a MIDI output falls through to a MIDI input, so new kinds
        // of identifier need a branch of their own.
        if (id.rfind(qelDeviceIds::Audio, 0) == 0)
            return new StubAudio(id, m_journal);
        if (id.rfind(qelDeviceIds::MidiOut, 0) == 0)
            return new StubMidiOut(id);
        return new StubMidiIn(id);
    }

protected:
    std::string m_tag;
    std::vector<std::string> m_ids;
    Journal* m_journal;
};

// Adds display names to the stub. Every listed identifier gets the same name, "Audio::Default"
// included, so when the manager gives no name for that one, the manager itself has held it back.
class StubEndpoints : public StubEnumerator<EndpointEnumerator>
{
public:
    using StubEnumerator::StubEnumerator;
    std::string deviceDisplayName(const std::string& id) override
    {
        return std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end() ? "Speakers" : std::string();
    }
};

class NullCallback : public qelDeviceCallback
{
public:
    void process(qelAudioDevice*, int32_t, float**, int32_t, float**, int32_t) override {}
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}
};

// Supplies stub backends that all write to one journal. The journal and callback are fixture
// members, so they outlive a manager declared in a test body and still receive the entries its
// destructor causes.
class DeviceManagerTest : public ::testing::Test
{
protected:
    // Each slot is a factory that returns a new enumerator, which the manager then owns and
    // destroys. The lambdas capture the fixture, so the result must not be used after the test
    // object is gone.
    qelDeviceBackends stubs()
    {
        qelDeviceBackends b;
        b.fakeFile = [this](qelDeviceManager* m) {
            return new StubEnumerator<DeviceEnumerator>(m, "fake", {"Audio::Fake::ToFile - a.wav"}, &journal);
        };
        b.wasapi = [this](qelDeviceManager* m) {
            return new StubEndpoints(m, "wasapi", {"Audio::Default", "Audio::WASAPI::Speakers (Card)"}, &journal);
        };
        b.asio = [this](qelDeviceManager* m) {
            return new StubEnumerator<DeviceEnumerator>(m, "asio", {"Audio::ASIO::Box"}, &journal);
        };
        b.midi = [this](qelDeviceManager* m) {
            return new StubEnumerator<DeviceEnumerator>(m, "midi", {"Midi::In::Keys", "Midi::Out::Keys"}, &journal);
        };
        return b;
    }

    /// Entries of the journal naming a create call.
    int creates()
    {
        // The spaces around the word matter: "fake create Audio::Default" counts, while start,
        // stop and destroy entries do not. Declined requests count too, so opening
        // "Audio::Default" once adds 2.
        return int(std::count_if(journal.begin(), journal.end(),
                                 [](const std::string& e) { return e.find(" create ") != std::string::npos; }));
    }

    Journal journal;
    NullCallback callback;
};

// Listing order differs from the order in which backends are asked to create: ASIO is listed ahead
// of the WASAPI endpoints, yet "Audio::Default" is offered to the wasapi stub straight after the
// fake one. Without audio hardware both of those backends drop out, and the fake file and MIDI
// ports remain.
TEST_F(DeviceManagerTest, ListingsFollowTheBackendOrderAndSortByKind)
{
    qelDeviceManager manager(&callback, stubs());
    EXPECT_EQ(manager.deviceIds(qelDeviceManager::Listing::WithAudioHardware),
              (std::vector<std::string>{"Audio::Fake::ToFile - a.wav", "Audio::ASIO::Box", "Audio::Default",
                                        "Audio::WASAPI::Speakers (Card)", "Midi::In::Keys", "Midi::Out::Keys"}));
    EXPECT_EQ(manager.deviceIds(qelDeviceManager::Listing::WithoutAudioHardware),
              (std::vector<std::string>{"Audio::Fake::ToFile - a.wav", "Midi::In::Keys", "Midi::Out::Keys"}));
    EXPECT_EQ(manager.audioDeviceIds(), (std::vector<std::string>{"Audio::Fake::ToFile - a.wav", "Audio::ASIO::Box",
                                                                  "Audio::Default", "Audio::WASAPI::Speakers (Card)"}));
    EXPECT_EQ(manager.midiDeviceIds(), (std::vector<std::string>{"Midi::In::Keys", "Midi::Out::Keys"}));
}

TEST_F(DeviceManagerTest, EmptySlotsListAndOpenNothing)
{
    // No factory is set, so the manager has to cope with absent backends in listing, creation and
    // endpoint lookup alike.
    qelDeviceManager manager(&callback, qelDeviceBackends{});
    EXPECT_TRUE(manager.audioDeviceIds().empty());
    EXPECT_TRUE(manager.midiDeviceIds().empty());
    EXPECT_EQ(manager.createAudioDevice("Audio::Default"), nullptr);
    EXPECT_EQ(manager.createMidiInDevice("Midi::In::Keys"), nullptr);
    EXPECT_EQ(manager.deviceInfo("Audio::WASAPI::Speakers (Card)").displayName, "");
}

TEST_F(DeviceManagerTest, OpeningTheSameIdentifierTwiceGivesTheSameDeviceWithoutAskingAgain)
{
    qelDeviceManager manager(&callback, stubs());
    qelAudioDevice* first = manager.createAudioDevice("Audio::Default");
    ASSERT_NE(first, nullptr);
    // The fake file backend is asked first and declines.
    EXPECT_EQ(journal, (Journal{"fake create Audio::Default", "wasapi create Audio::Default"}));
    EXPECT_EQ(manager.createAudioDevice("Audio::Default"), first);
    // Still the two requests of the first opening, one declined and one answered, so the second
    // opening was served from the table.
    EXPECT_EQ(creates(), 2);
}

TEST_F(DeviceManagerTest, WrongKindsAndUnknownIdentifiersGiveNullAndKeepNothing)
{
    qelDeviceManager manager(&callback, stubs());
    EXPECT_EQ(manager.createAudioDevice("Audio::Nowhere"), nullptr);
    // The backend does make a device here, but of the other direction. The manager must discard it
    // and return null instead of keeping it under that identifier.
    EXPECT_EQ(manager.createMidiInDevice("Midi::Out::Keys"), nullptr);
    EXPECT_EQ(manager.createMidiOutDevice("Midi::In::Keys"), nullptr);
    EXPECT_EQ(manager.createMidiInDevice("Audio::Default"), nullptr);
    const int asked = creates();
    // Nothing was kept, so every backend is asked again.
    EXPECT_EQ(manager.createMidiInDevice("Midi::Out::Keys"), nullptr);
    // A kept device would have left the count unchanged. The rise is one because a single backend
    // is asked for this MIDI port.
    EXPECT_EQ(creates(), asked + 1);
    EXPECT_NE(manager.createMidiOutDevice("Midi::Out::Keys"), nullptr);
    EXPECT_NE(manager.createMidiInDevice("Midi::In::Keys"), nullptr);
}

// A MIDI listing has a side effect on open audio devices: the table lets go of the hardware ones,
// and a device without another reference is destroyed. Pointers from createAudioDevice must
// therefore not be used after such a listing unless the caller or the current slot holds a
// reference.
TEST_F(DeviceManagerTest, AMidiListingClosesOpenHardwareAudioDevicesExceptTheCurrentOne)
{
    qelDeviceManager manager(&callback, stubs());
    ASSERT_NE(manager.createAudioDevice("Audio::ASIO::Box"), nullptr);
    qelAudioDevice* current = manager.createAudioDevice("Audio::WASAPI::Speakers (Card)");
    ASSERT_TRUE(manager.setCurrentAudioDevice(current));
    journal.clear();

    // The returned list is ignored; only the closing it causes is of interest.
    manager.midiDeviceIds();
    EXPECT_EQ(journal, (Journal{"destroy Audio::ASIO::Box"}));
    journal.clear();
    // The current device lives on through its own reference...
    EXPECT_EQ(manager.currentAudioDevice(), current);
    EXPECT_EQ(current->name(), "Audio::WASAPI::Speakers (Card)");
    // ...but is no longer in the table: opening asks the backends again.
    EXPECT_NE(manager.createAudioDevice("Audio::WASAPI::Speakers (Card)"), current);
    // The fake backend declines and the wasapi one answers, giving 2; asio is not reached. The old
    // device is still alive, so the new one cannot share its address and the comparison above is
    // meaningful.
    EXPECT_EQ(creates(), 2);
}

TEST_F(DeviceManagerTest, SettingNullStopsTheOldDeviceAndLeavesNoneCurrent)
{
    qelDeviceManager manager(&callback, stubs());
    qelAudioDevice* device = manager.createAudioDevice("Audio::Default");
    ASSERT_TRUE(manager.setCurrentAudioDevice(device));
    // False means that no device is current afterwards, so clearing the slot on purpose returns
    // the same value as a failed start.
    EXPECT_FALSE(manager.setCurrentAudioDevice(nullptr));
    EXPECT_EQ(manager.currentAudioDevice(), nullptr);
    // The pointer is still valid because the table keeps its reference after the device stops
    // being current.
    EXPECT_FALSE(static_cast<StubAudio*>(device)->running);
    EXPECT_FALSE(manager.startCurrentAudioDevice());
}

TEST_F(DeviceManagerTest, ADeviceThatDoesNotStartIsNotCurrentButStaysOpen)
{
    qelDeviceManager manager(&callback, stubs());
    auto* device = static_cast<StubAudio*>(manager.createAudioDevice("Audio::ASIO::Box"));
    device->startSucceeds = false;
    EXPECT_FALSE(manager.setCurrentAudioDevice(device));
    EXPECT_EQ(manager.currentAudioDevice(), nullptr);
    // Getting the same pointer back shows that the failed start took away only the current slot,
    // not the table entry, so a caller can try the device again.
    EXPECT_EQ(manager.createAudioDevice("Audio::ASIO::Box"), device);
}

TEST_F(DeviceManagerTest, StartingTheCurrentDeviceRestartsItAndStartsOnlyWhenThatFails)
{
    qelDeviceManager manager(&callback, stubs());
    auto* device = static_cast<StubAudio*>(manager.createAudioDevice("Audio::Default"));
    ASSERT_TRUE(manager.setCurrentAudioDevice(device));
    // Stopping keeps the device current, which is what lets startCurrentAudioDevice find it again.
    // The journal is cleared next so that only the restart attempts are compared.
    manager.stopCurrentAudioDevice();
    journal.clear();
    device->restartSucceeds = true;
    EXPECT_TRUE(manager.startCurrentAudioDevice());
    EXPECT_EQ(journal, (Journal{"restart Audio::Default"}));
    journal.clear();
    device->restartSucceeds = false;
    // With the restart failing, the manager falls back to a full start and passes its callback.
    // The stub's start succeeds only with a non-null callback, so a true result proves it was
    // handed over.
    EXPECT_TRUE(manager.startCurrentAudioDevice());
    EXPECT_EQ(journal, (Journal{"restart Audio::Default", "start Audio::Default"}));
}

TEST_F(DeviceManagerTest, WithoutACallbackAFailedRestartDoesNotStart)
{
    qelDeviceManager manager(nullptr, stubs());
    auto* device = static_cast<StubAudio*>(manager.createAudioDevice("Audio::Default"));
    // startSucceeds is true by default, so the missing callback alone makes the stub refuse.
    EXPECT_FALSE(manager.setCurrentAudioDevice(device)); // started with no callback
    device->startSucceeds = true;
    EXPECT_EQ(manager.currentAudioDevice(), nullptr);
}

TEST_F(DeviceManagerTest, DeviceInfoNamesOnlyListedEndpoints)
{
    qelDeviceManager manager(&callback, stubs());
    const DeviceInfo listed = manager.deviceInfo("Audio::WASAPI::Speakers (Card)");
    EXPECT_EQ(listed.displayName, "Speakers");
    EXPECT_EQ(listed.deviceId, "Audio::WASAPI::Speakers (Card)");
    EXPECT_EQ(listed.detail, "");
    // Three different reasons for an empty answer: an identifier from a backend that is not an
    // endpoint enumerator, an endpoint that is not listed, and the default entry, which is listed
    // but does not get endpoint information.
    for (const char* id : {"Audio::ASIO::Box", "Audio::WASAPI::Gone", "Audio::Default"}) {
        const DeviceInfo none = manager.deviceInfo(id);
        // Joining the three strings checks in one comparison that each is empty, including
        // deviceId, which is not echoed back for a refused identifier.
        EXPECT_EQ(none.displayName + none.deviceId + none.detail, "") << id;
    }
}

TEST_F(DeviceManagerTest, StoppingMidiInputsLeavesOutputsRunning)
{
    qelDeviceManager manager(&callback, stubs());
    auto* in = static_cast<StubMidiIn*>(manager.createMidiInDevice("Midi::In::Keys"));
    auto* out = static_cast<StubMidiOut*>(manager.createMidiOutDevice("Midi::Out::Keys"));
    // Only the input is started by hand. The output is expected to be running once opened, so its
    // flag would reveal a stop that reached too far.
    in->start(&callback);
    manager.stopMidiInputs();
    EXPECT_FALSE(in->running);
    EXPECT_TRUE(out->running);
}

TEST_F(DeviceManagerTest, ReleasingAllDevicesKeepsTheCurrentOne)
{
    qelDeviceManager manager(&callback, stubs());
    qelAudioDevice* device = manager.createAudioDevice("Audio::Fake::ToFile - a.wav");
    ASSERT_TRUE(manager.setCurrentAudioDevice(device));
    manager.createAudioDevice("Audio::ASIO::Box");
    journal.clear();
    // Both table references go. The ASIO device had no other and is destroyed, while the current
    // device survives on the reference of the current slot.
    manager.releaseAllDevices();
    EXPECT_EQ(journal, (Journal{"destroy Audio::ASIO::Box"}));
    EXPECT_EQ(manager.currentAudioDevice(), device);
}

// The journal fixes the teardown order. The current device stops first, so no callback runs during
// the rest. Closing the table then destroys the ASIO device but not the current one, which has a
// second reference. Enumerators go in the reverse of the order they are asked in, and the current
// device's last reference is dropped at the very end.
TEST_F(DeviceManagerTest, DestructionStopsClosesThenDropsBackendsInReverseAndTheCurrentDeviceLast)
{
    {
        qelDeviceManager manager(&callback, stubs());
        ASSERT_TRUE(manager.setCurrentAudioDevice(manager.createAudioDevice("Audio::Default")));
        manager.createAudioDevice("Audio::ASIO::Box");
        journal.clear();
    }
    EXPECT_EQ(journal, (Journal{"stop Audio::Default", "destroy Audio::ASIO::Box", "destroy enumerator midi",
                                "destroy enumerator asio", "destroy enumerator wasapi", "destroy enumerator fake",
                                "destroy Audio::Default"}));
}

/// Reads the manager's current device on every block, as the host does.
class CurrentReadingCallback : public qelDeviceCallback
{
public:
    explicit CurrentReadingCallback(varnel::test::WorkerFailures& failures) : m_failures(failures) {}
    void process(qelAudioDevice* device, int32_t, float**, int32_t, float** outputs, int32_t frames) override
    {
        // Runs on the device thread, possibly while another thread is switching devices. A null
        // result is allowed, since there may be no current device during the switch.
        qelAudioDevice* current = manager->currentAudioDevice();
        // The calling device is the current one, or being replaced while
        // stopped; either way it is alive.
        VARNEL_WORKER_CHECK(m_failures, device->sampleRate() == 44100);
        VARNEL_WORKER_CHECK(m_failures, !current || current->bufferSize() > 0);
        // Both output channels are written in full on each call, so the device gets silence and
        // not whatever the buffers held before.
        std::fill(outputs[0], outputs[0] + frames, 0.0f);
        std::fill(outputs[1], outputs[1] + frames, 0.0f);
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}
    // Set after construction, because the manager takes the callback in its own constructor. It
    // must be set before a device starts, since process follows it without a null check.
    qelDeviceManager* manager = nullptr;

private:
    varnel::test::WorkerFailures& m_failures;
};

// The old device's writer holds a rendered block while the GUI thread makes
// another device current and closes the old one: the switch must wait for
// that writer, so the old device is destroyed only after its thread ended.
TEST(DeviceManagerSwitch, ReplacingTheCurrentDeviceWaitsForItsDeviceThreadBeforeReleasingIt)
{
    // Before the manager and its devices: the hook uses them until the
    // device thread is joined.
    Gate writerHolds;
    Gate switchJoins;
    Gate releaseWriter;
    varnel::test::TempDir dir;
    varnel::test::WorkerFailures failures;
    CurrentReadingCallback callback(failures);
    Journal unused;
    // Left without backends: the test makes both devices itself, so the table never holds a
    // reference that could keep the old device alive.
    qelDeviceBackends backends;
    qelDeviceManager manager(&callback, backends);
    callback.manager = &manager;

    qel::refptr<FakeAudioToFileDevice> first(new FakeAudioToFileDevice(&manager, dir.filePath("first.wav")));
    qel::refptr<FakeAudioToFileDevice> second(new FakeAudioToFileDevice(&manager, dir.filePath("second.wav")));
    ASSERT_TRUE(first->setPacer(std::make_unique<FreeRunningBlockPacer>()));
    ASSERT_TRUE(second->setPacer(std::make_unique<FreeRunningBlockPacer>()));
    // One hook serves two threads. The thread stopping the device reports StopJoining and must
    // pass without waiting; any other pause point is taken as the writer's and may hold it.
    first->pausePoints().set([&](FakeAudioToFileDevice::PausePoint point) {
        if (point == FakeAudioToFileDevice::PausePoint::StopJoining) {
            switchJoins.open();
            return;
        }
        // Per thread and set before the wait, so the writer is held at its first pause point only
        // and runs freely once released.
        static thread_local bool held = false;
        if (!held) {
            held = true;
            writerHolds.open();
            EXPECT_TRUE(releaseWriter.wait()) << "the writer was never let go";
        }
    });
    // A test that fails lets the writer go and stops the device.
    const auto letGo = qScopeGuard([&] {
        // The gate opens before the stop. Stopping joins the writer, and a writer still waiting at
        // the gate would keep that join from finishing.
        releaseWriter.open();
        manager.stopCurrentAudioDevice();
    });

    ASSERT_TRUE(manager.setCurrentAudioDevice(first.get()));
    // Makes sure the writer is inside the hook before the switch begins; otherwise the switch
    // could finish without having had anything to wait for.
    ASSERT_TRUE(writerHolds.wait()) << "the writer never held a block";
    // Kept for its address alone. The device may be gone after the switch, so this pointer is
    // compared later but never followed.
    FakeAudioToFileDevice* raw = first.get();
    first.reset(); // the manager's reference is now the last
    // The first function releases the writer, so that an early return from a failed assertion does
    // not leave the thread's join stuck behind a switch that waits for the writer. This object is
    // destroyed before the guard above runs, so the guard would come too late.
    varnel::test::JoinedThread gui([&] { releaseWriter.open(); },
                                   [&] { EXPECT_TRUE(manager.setCurrentAudioDevice(second.get())); });
    ASSERT_TRUE(switchJoins.wait()) << "the switch never joined the old device's thread";
    // Only after the switch is known to be joining. Released earlier, the writer might already
    // have finished, and the wait would go untested.
    releaseWriter.open();
    gui.join();
    EXPECT_EQ(manager.currentAudioDevice(), second.get());
    EXPECT_NE(static_cast<qelAudioDevice*>(raw), manager.currentAudioDevice());
    // The second device is stopped before the failures are reported, so its thread can no longer
    // add to them.
    manager.stopCurrentAudioDevice();
    failures.report();
}

// The program's own backends without audio hardware: the listed file is the
// one audio device, and running it through the manager records into it.
TEST(DeviceManagerStandard, TheListedFakeFileIsTheAudioDeviceAndRecordsWhileCurrent)
{
    varnel::test::TempDir dir; // also holds the settings
    // Stored before the manager is built, so that its listing finds the file. The setting holds a
    // full path, while the identifier carries the file name alone.
    QSettings("Qel Sound Labs", "Varnel").setValue("FakeAudioFiles", QStringList{dir.filePath("take.wav")});
    BlockCountingCallback callback;
    // Without a backends argument the manager uses the program's own set in place of stubs.
    qelDeviceManager manager(&callback);
    EXPECT_EQ(manager.audioDeviceIds(), (std::vector<std::string>{"Audio::Fake::ToFile - take.wav"}));
    EXPECT_TRUE(manager.midiDeviceIds().empty());
    EXPECT_EQ(manager.createAudioDevice("Audio::Fake::ToFile - other.wav"), nullptr);

    // The cast gives null both when nothing was created and when the device is of another type, so
    // one assertion covers the two cases.
    auto* fake = dynamic_cast<FakeAudioToFileDevice*>(manager.createAudioDevice("Audio::Fake::ToFile - take.wav"));
    ASSERT_NE(fake, nullptr);
    ASSERT_TRUE(fake->setPacer(std::make_unique<FreeRunningBlockPacer>()));
    ASSERT_TRUE(manager.setCurrentAudioDevice(fake));
    // The result is kept and asserted only after the stop: a failed assertion leaves the test at
    // once and would skip stopping the device. Stopping first also ends the recording before the
    // file is read.
    const bool recorded = callback.waitForBlocks(4);
    manager.stopCurrentAudioDevice();
    ASSERT_TRUE(recorded) << callback.blocks() << " blocks";

    QFile file(dir.filePath("take.wav"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The float file's frames begin at byte 58 (after "fmt ", "fact" and
    // the "data" chunk's header).
    ASSERT_GE(bytes.size(), 58 + 4 * 4096);
    // Four blocks of 4096 bytes after the 58 header bytes make at least 16442 bytes. A remainder
    // of 0 shows that stopping left no partly written block.
    EXPECT_EQ((bytes.size() - 58) % 4096, 0);
    // The chunk's name takes bytes 50 to 53 and its size field 54 to 57, which is why the frames
    // start at 58.
    EXPECT_EQ(bytes.mid(50, 4), QByteArray("data"));
}

} // namespace deviceManagerTest
