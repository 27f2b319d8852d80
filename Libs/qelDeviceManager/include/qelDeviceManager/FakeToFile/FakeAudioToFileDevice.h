#pragma once
// An audio output that writes what the engine plays into a WAV file instead
// of a sound card: it runs the engine without audio hardware (headless runs,
// tests). Offered by FakeDeviceEnumerator for each file named in the setting
// "FakeAudioFiles".
//
// Run. start() checks that the file can be written and starts a writer
// thread of the device's own, which asks the callback for stereo blocks of
// bufferSize() frames, as fast as its pacer lets it, and a header keeper
// thread. Only the blocks of a performance are kept: the client marks each
// block it renders (markBlock), and a block nobody marks is kept. The first
// kept block of a run truncates the file and writes the header, every kept
// block is appended as 32-bit float frames (left, right), and stop()
// completes the header, so the file holds exactly the kept blocks:
//
//   0 "RIFF", 4 50 + data bytes, 8 "WAVE",
//   12 "fmt " chunk of 18 bytes: format 3 (IEEE float), 2 channels, the rate,
//   rate x 8 bytes per second, block align 8, 32 bits, 0 extension bytes,
//   38 "fact" chunk of 4 bytes: the frames,
//   50 "data", 54 data bytes, 58 the frames.
//
// While the run lasts the header keeper brings the three sizes up to the
// blocks appended so far every kHeaderInterval (when they changed), so
// another program reading the file while the song plays, or after it
// stopped while the device runs on, finds a complete WAV of the audio so
// far, at most that interval old. Before the keeper's first update the
// sizes are those of the empty file (RIFF size 50, no frames).
//
// A write that fails (a full disk, a file-size limit) ends the recording at
// once: the part of the block that reached the file is cut off again, the
// keeper is woken to bring the header to the blocks in the file, nothing
// more is written in this run (the engine goes on being paced, as a sound
// card plays on), and takeFailure() names the file and the reason for the
// host to tell the user. A file that cannot be opened is told the same way.
//
// A run that keeps nothing leaves the file as it was: an idle program
// neither fills the disk nor overwrites the last recording when it starts.
// A new start begins a new recording with its first kept block. Changing the
// rate or the block size of a device that has been started stops it and
// starts it again, which begins a new recording; setting the value it
// already has changes nothing.
//
// Threads. start, stop, restart, the setters and setPacer run on the host's
// thread. The writer thread is the device thread: it calls the callback's
// process, and reads sampleRate() through it; it never writes the header
// after the file's first lines. The hand-overs of a run:
// - start prepares the buffers and the run's number before the threads
//   exist, so they see them through their creation; the writer thread alone
//   opens and appends to the file while the run lasts, and markBlock runs on
//   it too (inside the callback);
// - writer to keeper: the sink publishes the bytes appended after each
//   block (release) and the keeper writes sizes only for a count it took
//   (acquire), through a handle of its own (FakeFileSink);
// - writer to host: the failure text, under m_failureMutex (written once
//   per run by the writer, taken by the host's poll);
// - writer to keeper, after a failure: an update asked for at once, under
//   the keeper's mutex;
// - stop moves the run number on (release), wakes the pacer and joins the
//   writer, then tells the keeper to end (under its mutex) and joins it, and
//   only then completes the header: no update of the keeper's, however late,
//   comes after it. The writer reads the run number (acquire) after each
//   wait and before each block, so it starts no block once stop has begun.

#include "qelBase/PausePoint.h"
#include "qelDeviceManager/qelDevice.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class FakeDevicePacer;
class FakeFileSink;
class qelDeviceManager;

class FakeAudioToFileDevice : public qelAudioDevice
{
public:
    /// Places in a run where a test can hold a thread (pausePoints).
    enum class PausePoint {
        /// Writer thread: a block was rendered and is about to be appended.
        BlockRendered,
        /// Host thread, in stop(): the run was told to end and the pacer woken;
        /// the writer thread is about to be joined.
        StopJoining,
        /// Header keeper: it took the count of bytes in the file and is
        /// about to write the sizes for it.
        SizesTaken,
        /// Host thread, in stop(): the writer has ended and the keeper was
        /// told to end; it is about to be joined, the header completed after.
        KeeperJoining,
        /// Writer thread: a block could not be written and was cut off
        /// again; the failure is about to be told and the keeper woken.
        WriteFailed,
    };

    /// The longest the header's sizes lag behind the blocks in the file.
    static constexpr std::chrono::milliseconds kHeaderInterval{250};

    /// `path` is absolute; the file is not touched before start().
    FakeAudioToFileDevice(qelDeviceManager* manager, const QString& path);
    /// Stops first.
    ~FakeAudioToFileDevice() override;

    /// "Fake", the same for every fake device.
    std::string name() const override;
    int numInputChannels() const override { return 0; }
    int numOutputChannels() const override { return 2; }
    std::vector<int> sampleRates() const override;
    std::vector<int> bufferSizes() const override;
    /// False for a rate not offered. A new rate restarts a device that has
    /// been started; the current rate changes nothing.
    bool setSampleRate(int rate) override;
    /// As setSampleRate, for the block size in frames.
    bool setBufferSize(int frames) override;
    int sampleRate() const override { return m_sampleRate.load(std::memory_order_relaxed); }
    int bufferSize() const override { return m_bufferSize.load(std::memory_order_relaxed); }

    /// Keeps the callback (also a null one) for restart(). False for a null
    /// callback, a device that is running, or a file that cannot be written
    /// (with the warning "Couldn't open file" and the reason).
    bool start(qelDeviceCallback* callback) override;
    /// Starts with the callback of the last start(); false when there was none.
    bool restart() override;
    /// Ends the run and completes the file; nothing when not running.
    void stop() override;
    /// Writer thread, inside the callback: the block is kept when any call
    /// for it says Performance, or when none comes.
    void markBlock(BlockUse use) override;
    /// Host thread: "The file output could not write <file>: <reason>. ..."
    /// once after a write or an open failed; empty otherwise.
    std::string takeFailure() override;

    bool isRunning() const { return m_writer.joinable(); }
    QString filePath() const;

    /// Replaces the pacer (the device owns it); a null one and a running
    /// device refuse. The default paces to the sample rate.
    bool setPacer(std::unique_ptr<FakeDevicePacer> pacer);
    /// Tests: the hook called at each pause point, on the thread that passes
    /// it. Set while the device is stopped.
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

private:
    void runWriter(int run, qelDeviceCallback* callback, int frames);
    void runHeaderKeeper();
    /// Writer thread: the recording ended on `failure`; told to the host.
    void recordingFailed(const QString& failure);
    bool change(std::atomic<int>& value, const std::vector<int>& offered, int wanted);

    const std::vector<int> m_sampleRates;
    const std::vector<int> m_bufferSizes;
    // Relaxed: changed on the host thread only while no writer runs (thread
    // start and join order them); atomic so that any thread may read them.
    std::atomic<int> m_sampleRate;
    std::atomic<int> m_bufferSize;
    std::thread m_writer;
    std::atomic<int> m_runGeneration{0};
    // The header keeper of a run; m_keeperEnds is set under m_keeperMutex
    // by stop() and read under it by the keeper.
    std::thread m_keeper;
    std::mutex m_keeperMutex;
    std::condition_variable m_keeperWake;
    bool m_keeperEnds = false;
    // Set by the writer after a failure, so that the keeper updates at once.
    bool m_keeperUpdateNow = false;
    std::mutex m_failureMutex;
    std::string m_failure;
    qelDeviceCallback* m_callback = nullptr;
    std::unique_ptr<FakeFileSink> m_sink;
    std::unique_ptr<FakeDevicePacer> m_pacer;
    qel::PauseSlot<PausePoint> m_pause;
    // One run's block buffers, sized by start() on the host thread.
    std::vector<float> m_left;
    std::vector<float> m_right;
    // Writer thread only: what the callback said of the block in progress,
    // and whether this run's file could not be opened.
    bool m_blockMarked = false;
    bool m_blockPerforms = false;
    bool m_openFailed = false;
    // Writer thread only: a write failed this run; nothing more is written.
    bool m_writeFailed = false;
};
