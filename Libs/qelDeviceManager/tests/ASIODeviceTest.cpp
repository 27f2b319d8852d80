// The driver-list backend over real test driver libraries: listing through
// the real probe program, the device's formats, the sample conversion on the
// buffer path, the order in which a device stops its driver, and the starter
// that runs the probe and kills it when it hangs.
#include "qelDeviceManager/DeviceIds.h"
#include "qelDeviceManager/asio/ASIODevice.h"
#include "qelDeviceManager/asio/ASIOEnumerator.h"
#include "qelDeviceManager/asio/AsioDriverCheck.h"
#include "qelDeviceManager/asio/AsioPausePoint.h"
#include "qelDeviceManager/qelDeviceCallback.h"

#include "TestDriverControl.h"
#include "TestSupport/Gate.h"
#include "TestSupport/JoinedThread.h"
#include "TestSupport/TempDir.h"
#include "platform/driverlist/AsioDriverList.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace asioDeviceTest {

using varnel::test::TempDir;

/// Records the buffers the device hands over and fills the outputs.
class RecordingCallback : public qelDeviceCallback
{
public:
    // Keeps what the device passed and then fills each output by repeating outputValues: with five
    // values, frame 5 gets outputValues[0] again. Three samples of the first input are read, so a
    // buffer with inputs needs at least three frames.
    void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs, float** outputs,
                 int32_t frames) override
    {
        ++calls;
        lastDevice = device;
        lastInputs = numInputs;
        lastOutputs = numOutputs;
        lastFrames = frames;
        if (numInputs > 0)
            firstInputs = {inputs[0][0], inputs[0][1], inputs[0][2]};
        for (int32_t c = 0; c < numOutputs; ++c)
            for (int32_t i = 0; i < frames; ++i)
                outputs[c][i] = outputValues[size_t(i) % outputValues.size()];
    }
    void midiReceived(qelMidiInDevice*, int32_t, const qelMidiMessage&) override {}
    void updateDevices() override {}

    // Atomic because a test polls it while the driver's thread counts. It goes up before the plain
    // fields below are written, so a new count does not mean they are ready; the tests that read
    // them drive the buffers with pump.
    std::atomic<int> calls{0};
    qelAudioDevice* lastDevice = nullptr;
    int32_t lastInputs = 0;
    int32_t lastOutputs = 0;
    int32_t lastFrames = 0;
    std::array<float, 3> firstInputs{};
    // Must not be empty, since process takes the frame number modulo its size. The single zero
    // gives silence.
    std::vector<float> outputValues{0.0f};
};

/// The children of this process whose command names the probe.
int probeChildren()
{
    int count = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        // Processes are the numeric entries of /proc; the rest is skipped.
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])))
            continue;
        // A process may end between the directory read and this open. The text is then empty, has
        // no closing parenthesis and is skipped below.
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name may itself hold spaces or parentheses, so the fields after it are
        // counted from the last closing one. From "41 (Probestand) S 7" the scan reads the state S
        // and the parent 7.
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.find("(Probestand)") == std::string::npos)
            continue;
        int ppid = 0;
        char state = 0;
        // A child that has ended but was not waited for still has its stat entry, so a count of 0
        // means that each probe was also reaped.
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid())
            ++count;
    }
    closedir(proc);
    return count;
}

class ASIODeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each line holds a name, a tab and a driver library. Several names share one library, so
        // the listing can differ by name alone.
        const std::string list = std::string("Ready\t") + TEST_DRIVER_READY + "\n" +
                                 "Refused\t" + TEST_DRIVER_REFUSED + "\n" +
                                 "Crash\t" + TEST_DRIVER_CRASH + "\n" +
                                 "Throw\t" + TEST_DRIVER_THROW + "\n" +
                                 // Exempt from the probe: listed though its init refuses.
                                 "ASIO4ALL v2\t" + TEST_DRIVER_REFUSED + "\n" +
                                 // The exempt word further on does not exempt.
                                 "Not ASIO4ALL\t" + TEST_DRIVER_REFUSED + "\n" +
                                 "A Very Long Driver Name Of Many Letters\t" + TEST_DRIVER_READY + "\n";
        m_listFile = m_dir.writeFile("drivers.list", QByteArray::fromStdString(list)).toStdString();
        // Child processes inherit the environment, which is how the separate probe program gets
        // the list; m_list serves only this process.
        setenv(AsioDriverList::EnvironmentVariable, m_listFile.c_str(), 1);
        m_list = std::make_shared<AsioDriverList>(m_listFile);
        // Keeps the driver library, and so its control, loaded across opens.
        m_library = dlopen(TEST_DRIVER_READY, RTLD_NOW);
        // A failed assertion here skips the test body but not TearDown, which therefore checks
        // m_library before closing it.
        ASSERT_NE(m_library, nullptr);
        auto control = reinterpret_cast<testDriver::ControlFunction>(dlsym(m_library, testDriver::ControlSymbol));
        ASSERT_NE(control, nullptr);
        m_control = control();
        resetControl();
    }
    void TearDown() override
    {
        // Also drops the path that listAHangingDriver may have put in its place.
        unsetenv(AsioDriverList::EnvironmentVariable);
        if (m_library)
            dlclose(m_library);
    }
    // Puts the driver back to the state the tests count on: two channels each way, sizes 64 to
    // 2048 with 256 preferred, 32-bit integers at 48000 Hz. A test changes the settings before it
    // starts a device.
    void resetControl()
    {
        testDriver::Control& c = *m_control;
        c.numInputs = 2;
        c.numOutputs = 2;
        c.minSize = 64;
        c.maxSize = 2048;
        c.preferredSize = 256;
        c.sampleType = asio::ASIOSTInt32LSB;
        c.sampleRate = 48000.0;
        c.clockRates = {44100.0, 48000.0};
        c.otherRateAnswer = asio::ASE_NoClock;
        c.outputReadyAnswer = asio::ASE_OK;
        c.threaded = false;
        c.disposedWhileRunning = false;
        // The mutex covers the journal alone. The settings above are written without it, so no
        // driver thread may be running at this point.
        std::lock_guard<std::mutex> lock(c.journalMutex);
        c.journal.clear();
    }
    // Makes a new, unstarted device for a driver's listed name; the identifier prefix is added
    // here.
    qel::refptr<ASIODevice> device(const std::string& driver)
    {
        return qel::refptr<ASIODevice>(new ASIODevice(qelDeviceIds::ASIO + driver, m_list));
    }
    // One half, 0 or 1, of a channel's double buffer. Inputs come first: with two each way, 0 and
    // 1 are inputs, 2 and 3 outputs. Valid only while the device holds its buffers, and the cast
    // fits only the 32-bit integer sample type.
    int32_t* channel(int32_t index, int32_t buffer)
    {
        return static_cast<int32_t*>(m_control->bufferInfos[index].buffers[buffer]);
    }

    TempDir m_dir;
    std::string m_listFile;
    std::shared_ptr<AsioDriverList> m_list;
    void* m_library = nullptr;
    // Lives inside the driver library, so it must not be used once m_library is closed.
    testDriver::Control* m_control = nullptr;
};

TEST_F(ASIODeviceTest, ListsTheDriversTheProbePassesUnderTheNamesTheProbeKnows)
{
    ASIOEnumerator enumerator(nullptr, m_list);
    // The refusing, crashing and throwing drivers are missing, and "Not ASIO4ALL" with them. The
    // 39 characters of the long name are cut to 28 plus three dots, 31 in all.
    EXPECT_EQ(enumerator.deviceIds(), (std::vector<std::string>{"Audio::ASIO::Ready", "Audio::ASIO::ASIO4ALL v2",
                                                                "Audio::ASIO::A Very Long Driver Name Of M..."}));
    EXPECT_EQ(probeChildren(), 0);
}

TEST_F(ASIODeviceTest, CreatesDevicesForAnyLongerIdentifierAndOnlyListedDriversStart)
{
    ASIOEnumerator enumerator(nullptr, m_list);
    // The bare prefix names no driver, so no device is made.
    EXPECT_EQ(enumerator.createDevice("Audio::ASIO::"), nullptr);
    EXPECT_EQ(enumerator.createDevice("Audio::WASAPI::Ready"), nullptr);
    RecordingCallback callback;
    // Creating a device does not consult the list: an unlisted name still gives an object, and
    // only its start fails.
    qel::refptr<qelDevice> absent(enumerator.createDevice("Audio::ASIO::Absent"));
    ASSERT_NE(absent, nullptr);
    EXPECT_EQ(absent->name(), "Audio::ASIO::Absent");
    EXPECT_FALSE(static_cast<qelAudioDevice*>(absent.get())->start(&callback));
    // The long driver opens under its shortened name.
    qel::refptr<qelDevice> shortened(enumerator.createDevice("Audio::ASIO::A Very Long Driver Name Of M..."));
    EXPECT_TRUE(static_cast<qelAudioDevice*>(shortened.get())->start(&callback));
    static_cast<qelAudioDevice*>(shortened.get())->stop();
}

TEST_F(ASIODeviceTest, KnowsNoFormatBeforeItsFirstStart)
{
    // The formats come from the driver, which is first opened by start. Until then the lists are
    // empty, the rate is -1 and changes are refused.
    qel::refptr<ASIODevice> ready = device("Ready");
    EXPECT_TRUE(ready->sampleRates().empty());
    EXPECT_TRUE(ready->bufferSizes().empty());
    EXPECT_EQ(ready->sampleRate(), -1);
    EXPECT_EQ(ready->numOutputChannels(), 0);
    EXPECT_FALSE(ready->setBufferSize(256));
    EXPECT_FALSE(ready->setSampleRate(48000));
    EXPECT_FALSE(ready->restart());
}

TEST_F(ASIODeviceTest, OffersThePowersOfTwoBetweenItsSizesAndTheRatesTheDriverCanClock)
{
    // With no clockRates, this answer decides for each rate asked about. ASE_InvalidParameter
    // keeps the rate, giving 13, while ASE_NotPresent further down leaves only the rates in
    // clockRates.
    m_control->otherRateAnswer = asio::ASE_InvalidParameter; // not a refusal
    m_control->clockRates = {};
    qel::refptr<ASIODevice> ready = device("Ready");
    RecordingCallback callback;
    ASSERT_TRUE(ready->start(&callback));
    EXPECT_EQ(ready->bufferSizes(), (std::vector<int>{64, 128, 256, 512, 1024, 2048}));
    EXPECT_EQ(ready->sampleRates().size(), 13u);
    EXPECT_EQ(ready->sampleRate(), 48000);
    EXPECT_EQ(ready->bufferSize(), 256);
    ready->stop();

    m_control->otherRateAnswer = asio::ASE_NotPresent;
    // Given in falling order on purpose of the check below: the device reports the rates in rising
    // order.
    m_control->clockRates = {96000.0, 44100.0};
    // None of the three sizes is a power of two. The device offers 128, 256 and 512 from between
    // them and sorts 100, 300 and 1000 in.
    m_control->minSize = 100;
    m_control->preferredSize = 300;
    m_control->maxSize = 1000;
    qel::refptr<ASIODevice> other = device("Ready");
    ASSERT_TRUE(other->start(&callback));
    EXPECT_EQ(other->sampleRates(), (std::vector<int>{44100, 96000}));
    EXPECT_EQ(other->bufferSizes(), (std::vector<int>{100, 128, 256, 300, 512, 1000}));
    other->stop();
}

TEST_F(ASIODeviceTest, ConvertsIntegersToFloatsAndClampsFloatsBackToIntegers)
{
    qel::refptr<ASIODevice> ready = device("Ready");
    RecordingCallback callback;
    callback.outputValues = {1.0f, -1.0f, 2.5f, -3.0f, 0.5f};
    ASSERT_TRUE(ready->start(&callback));
    ASSERT_EQ(m_control->numChannels, 4);
    // Written into half 1 before pump(1) hands that same half to the callback. Full scale is
    // 2147483647, so this sample arrives as 1.0.
    channel(0, 1)[0] = 2147483647;
    channel(0, 1)[1] = -2147483647;
    channel(0, 1)[2] = 0;
    m_control->pump(1);
    EXPECT_EQ(callback.calls, 1);
    EXPECT_EQ(callback.lastDevice, ready.get());
    EXPECT_EQ(callback.lastInputs, 2);
    EXPECT_EQ(callback.lastOutputs, 2);
    EXPECT_EQ(callback.lastFrames, 256);
    EXPECT_FLOAT_EQ(callback.firstInputs[0], 1.0f);
    EXPECT_FLOAT_EQ(callback.firstInputs[1], -1.0f);
    EXPECT_FLOAT_EQ(callback.firstInputs[2], 0.0f);
    const int32_t* out = channel(3, 1);
    EXPECT_EQ(out[0], 2147483647);
    // The scale is the same both ways, so -1.0 gives -2147483647 and not the lowest 32-bit value.
    // The 2.5 and -3.0 that follow are clamped to 1.0 and -1.0 first.
    EXPECT_EQ(out[1], -2147483647);
    EXPECT_EQ(out[2], 2147483647);
    EXPECT_EQ(out[3], -2147483647);
    // Half of 2147483647 is 1073741823.5, and the fraction is cut off.
    EXPECT_EQ(out[4], 1073741823);
    // The other half of the double buffer was not touched.
    EXPECT_EQ(channel(3, 0)[0], 0);
    ready->stop();
}

TEST_F(ASIODeviceTest, RefusesChannelsOfAnotherSampleTypeAndClosesTheDriver)
{
    // The device handles 32-bit integer channels, so a float driver has to be turned down by
    // start.
    m_control->sampleType = asio::ASIOSTFloat32LSB;
    qel::refptr<ASIODevice> ready = device("Ready");
    RecordingCallback callback;
    EXPECT_FALSE(ready->start(&callback));
    const auto calls = m_control->calls();
    // The refusal comes after the driver was opened, so it must be released again, and without
    // ever having been started.
    EXPECT_EQ(calls.back(), "release");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 0);
}

TEST_F(ASIODeviceTest, StopsTheDriverThreadBeforeItsBuffersAreDisposed)
{
    m_control->threaded = true;
    qel::refptr<ASIODevice> ready = device("Ready");
    RecordingCallback callback;
    ASSERT_TRUE(ready->start(&callback));
    // Waiting for five buffers makes sure the driver's thread is really running when stop is
    // called.
    while (callback.calls < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ready->stop();
    // Read once stop has returned. The comparison after the short sleep would show a buffer
    // delivered later than that.
    const int afterStop = callback.calls;
    EXPECT_FALSE(m_control->disposedWhileRunning);
    const auto calls = m_control->calls();
    const auto stop = std::find(calls.begin(), calls.end(), "stop");
    const auto dispose = std::find(calls.begin(), calls.end(), "disposeBuffers");
    ASSERT_NE(stop, calls.end());
    EXPECT_LT(stop, dispose);
    EXPECT_EQ(calls.back(), "release");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(callback.calls, afterStop);
    EXPECT_FALSE(ready->restart()); // stop let the callback go
}

/// Holds the driver's thread inside the host callback until released (or
/// the hand-over deadline passed: TestSupport/Gate.h).
class BlockingCallback : public RecordingCallback
{
public:
    // Records the buffer, reports that the thread is inside and then blocks. Neither flag is ever
    // cleared, so after one release later buffers pass straight through.
    void process(qelAudioDevice* device, int32_t numInputs, float** inputs, int32_t numOutputs, float** outputs,
                 int32_t frames) override
    {
        RecordingCallback::process(device, numInputs, inputs, numOutputs, outputs, frames);
        std::unique_lock<std::mutex> lock(mutex);
        inside = true;
        changed.notify_all();
        EXPECT_TRUE(varnel::test::waitAtHandOver(changed, lock, [this] { return released; }))
            << "the driver's thread was never let go";
    }
    /// Whether the driver's thread came into the callback.
    [[nodiscard]] bool waitInside()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return varnel::test::waitAtHandOver(changed, lock, [this] { return inside; });
    }
    void release()
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
        // check and its sleep. Releasing again is harmless, which the test below relies on.
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    // Guards inside and released, which the test's threads and the driver's thread share.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool released = false;
};

TEST_F(ASIODeviceTest, AStopDuringABufferWaitsForItBeforeTheBuffersGo)
{
    m_control->threaded = true;
    qel::refptr<ASIODevice> ready = device("Ready");
    BlockingCallback callback;
    ASSERT_TRUE(ready->start(&callback));
    // A check that fails lets the driver's thread go and stops the device.
    const auto letGo = qScopeGuard([&] {
        // The release must come first: stop waits for the buffer in progress, which would
        // otherwise stay blocked until the hand-over deadline.
        callback.release();
        ready->stop();
    });
    ASSERT_TRUE(callback.waitInside());
    // The stop needs a thread of its own because it blocks until the buffer ends, and it is this
    // thread that ends the buffer.
    varnel::test::JoinedThread stopper([&] { callback.release(); }, [&] { ready->stop(); });
    // The stop has reached the driver, whose thread is still in the buffer.
    auto hasCall = [this](const char* call) {
        const auto calls = m_control->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    const auto until = std::chrono::steady_clock::now() + varnel::test::kHandOverLimit;
    while (!hasCall("stop")) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stop never reached the driver";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives a stop that does not wait enough time to dispose the buffers, so that the next check
    // would catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(hasCall("disposeBuffers"));
    // Only now can the driver's thread leave the buffer, the stop go on to dispose the buffers and
    // the join return.
    callback.release();
    stopper.join();
    EXPECT_TRUE(hasCall("disposeBuffers"));
    EXPECT_FALSE(m_control->disposedWhileRunning);
}

TEST_F(ASIODeviceTest, ABufferSizeChangeRestartsARunningDeviceAndWaitsForAStoppedOne)
{
    qel::refptr<ASIODevice> ready = device("Ready");
    RecordingCallback callback;
    ASSERT_TRUE(ready->start(&callback));
    // 32 lies below the driver's minimum of 64 and 4096 above its maximum of 2048; both are
    // refused and the device keeps running.
    EXPECT_FALSE(ready->setBufferSize(32));
    EXPECT_FALSE(ready->setBufferSize(4096));
    EXPECT_TRUE(ready->setBufferSize(512));
    // The driver already has the new size without another start from the test, so the device
    // restarted itself. The pump then shows that it kept the callback.
    EXPECT_EQ(m_control->bufferSize, 512);
    m_control->pump(0);
    EXPECT_EQ(callback.lastFrames, 512);
    ready->stop();
    // A stopped device accepts the size and keeps it; the driver sees it at the next start.
    EXPECT_TRUE(ready->setBufferSize(128));
    ASSERT_TRUE(ready->start(&callback));
    EXPECT_EQ(m_control->bufferSize, 128);
    EXPECT_EQ(ready->bufferSize(), 128);
    ready->stop();
}

TEST_F(ASIODeviceTest, AnswersTheDriversMessagesWithoutActing)
{
    qel::refptr<ASIODevice> ready = device("Ready");
    RecordingCallback callback;
    ASSERT_TRUE(ready->start(&callback));
    // The function the device gave the driver, called here directly as a driver would call it.
    const auto message = m_control->callbacks->asioMessage;
    EXPECT_EQ(message(asio::kAsioResetRequest, 0, nullptr, nullptr), 1);
    EXPECT_EQ(message(asio::kAsioEngineVersion, 0, nullptr, nullptr), 2);
    // This selector asks whether the one in the second argument is supported. The answers match
    // the direct calls: 1 for a reset request, 0 for a buffer size change.
    EXPECT_EQ(message(asio::kAsioSelectorSupported, asio::kAsioResetRequest, nullptr, nullptr), 1);
    EXPECT_EQ(message(asio::kAsioSelectorSupported, asio::kAsioBufferSizeChange, nullptr, nullptr), 0);
    EXPECT_EQ(message(asio::kAsioBufferSizeChange, 0, nullptr, nullptr), 0);
    // The journal still ends with the start, so the reset request was acknowledged without a stop
    // or a reopening.
    EXPECT_EQ(m_control->calls().back(), "start");
    ready->stop();
}

/// Lists a driver whose initialisation never returns (in a list file kept
/// in `dir`), so a probe for "Hang" does not end.
void listAHangingDriver(const TempDir& dir)
{
    // The list lies in the caller's folder, so that folder must outlive each probe run that reads
    // it.
    const QString list = dir.writeFile("hang.list", QByteArray("Hang\t" TEST_DRIVER_HANG "\n"));
    setenv(AsioDriverList::EnvironmentVariable, list.toUtf8().constData(), 1);
}

TEST_F(ASIODeviceTest, TheStarterKillsAProbeThatDoesNotEnd)
{
    const std::string probe = findProbestandExecutable();
    ASSERT_FALSE(probe.empty());
    TempDir hangDir;
    listAHangingDriver(hangDir);
    // The driver never returns from its initialisation, so the 300 ms budget runs out and the
    // starter ends the probe itself.
    EXPECT_EQ(runAndWaitForExitCode(probe, {"--type=asio", "--driver=Hang"}, 300), asioDriverCheck::RunFailed);
    EXPECT_EQ(probeChildren(), 0);
    // A probe that ends by itself has its own exit code passed on: 2 when no driver is named.
    EXPECT_EQ(runAndWaitForExitCode(probe, {"--type=asio"}), 2);
    // A program that cannot be started gives the same result as one that had to be killed.
    EXPECT_EQ(runAndWaitForExitCode("/nonexistent/Probestand", {}), asioDriverCheck::RunFailed);
}

// The caller waits one budget from the start to the result, however long
// the start took: a start that used up the whole budget leaves the hanging
// probe no time of its own, not another whole budget.
TEST_F(ASIODeviceTest, AProbeThatStartsSlowlyGetsOnlyTheRestOfItsBudget)
{
    const std::string probe = findProbestandExecutable();
    ASSERT_FALSE(probe.empty());
    TempDir hangDir;
    listAHangingDriver(hangDir);
    // Static because the hook captures nothing and so cannot reach ordinary locals. For the same
    // reason both are set again below: they keep their values when the test is repeated in one
    // process.
    static std::atomic<bool> budgetSpent{false};
    static std::atomic<int> endWaitMs{-2};
    budgetSpent = false;
    // A value the wait should not report, so a hook that is never reached cannot pass for the
    // expected 0.
    endWaitMs = -2;
    AsioPause::set([](AsioPausePoint point, const void* object) {
        if (point == AsioPausePoint::ProbeStarted) {
            const auto* deadline = static_cast<const QDeadlineTimer*>(object);
            // Holds the start until all 300 ms are gone. The wait for the end must then be given 0
            // ms; a fresh budget would show up as 300.
            budgetSpent = varnel::test::spinUntil([deadline] { return deadline->hasExpired(); });
        } else if (point == AsioPausePoint::WaitingForEnd) {
            endWaitMs = *static_cast<const int*>(object);
        }
    });
    // Removes the hook on every way out, a failed assertion included, so that it does not act in
    // later tests.
    const auto noHook = qScopeGuard([] { AsioPause::set(nullptr); });
    EXPECT_EQ(runAndWaitForExitCode(probe, {"--type=asio", "--driver=Hang"}, 300), asioDriverCheck::RunFailed);
    ASSERT_TRUE(budgetSpent) << "the start was never held past the budget";
    EXPECT_EQ(endWaitMs, 0) << "ms the wait for the end was given after the whole budget went on the start";
    EXPECT_EQ(probeChildren(), 0);
}

TEST_F(ASIODeviceTest, FindsTheProbeInTheProgramFolderOrItsSubFolders)
{
    TempDir root;
    const std::string base = root.path().toStdString() + '/';
    // Searched in this order. Each folder ends with a slash, since the file name is appended
    // directly.
    const std::vector<std::string> folders{base, base + "Probestand/", base + "Probestand/Release/"};
    EXPECT_EQ(findProbestandExecutable(folders), "");
    const QString notRunnable = root.writeFile("Probestand/Probestand", "text");
    // A file of the right name that may not be executed is passed over, and the search goes on to
    // the next folder.
    EXPECT_EQ(findProbestandExecutable(folders), "");
    const QString runnable = root.writeFile("Probestand/Release/Probestand", "#!/bin/sh\n");
    QFile::setPermissions(runnable, QFile::ReadOwner | QFile::ExeOwner);
    EXPECT_EQ(findProbestandExecutable(folders), runnable.toStdString());
    const auto programFolders = probestandSearchFolders();
    ASSERT_EQ(programFolders.size(), 3u);
    EXPECT_EQ(programFolders[1], programFolders[0] + "Probestand/");
}

} // namespace asioDeviceTest
