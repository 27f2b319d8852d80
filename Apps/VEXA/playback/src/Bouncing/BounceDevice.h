#pragma once
// Renders what the bounce controller cued (the selected clip, or the whole
// song) to an audio file faster than real time.
//
// An audio device in the sense of the device layer, so the engine prepares
// itself for its rate and block size as for a sound card; but nothing lists
// or opens it: the bounce controller owns it, and a thread of its own (the
// bounce thread) calls the application client block after block and writes
// every block to the file. A bounce renders exactly one loop (of the
// selected clip, or the length it is given), stops every clip at the loop
// end and goes on rendering the decay until a block is silent or the decay
// reaches MaxDecaySeconds.
//
// While a bounce runs the engine gate is held for the device, so no
// sound-card thread runs the engine beside the bounce thread. The controller
// claims it before it cues the clip (so that no sound-card block in progress
// starts the song); start claims it itself when nobody did, waiting for a
// block in progress to end.
//
// Before a bounce, with no sound card running the engine, the controller
// has the device render blocks that are written nowhere (renderUnwritten),
// so that the instruments take what they were handed.
//
// The file is written beside its name and takes the name's place only when
// a bounce ends whole (wavFileWriter): until then the name holds what it
// held, the file the user chose to replace or nothing, and an abort, a
// failure or the program's quit leaves it so.
//
// A write that fails (a full disk, a refused file) ends the bounce at once:
// the bounce thread keeps why (the writer's errorString), stops rendering
// and fires AbortBouncing; the abort lets the file go, and failure() names
// the file and the reason for the controller to tell (a stop that comes
// first lets it go the same way, and so does a stop whose file cannot be
// completed or put in place).
//
// Threads: construction, the setters, start, stop and abort on the GUI
// thread; thread() on the bounce thread. running, aborted and framesToEnd
// are atomics that the GUI thread reads for the progress display. The
// failure is written by the bounce thread and read by the GUI thread only
// after stop or abort joined it (the join orders the two).

#include "Bouncing/EngineGate.h"

#include "StateMap/State.h"
#include "qelBase/PausePoint.h"
#include "qelDeviceManager/qelDevice.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class BounceArranger;
class BounceThread;
class Property;
class StateMap;
class VEXAConductor;
class qelAudioFormatWriter;
class qelClient;
class qelFileFormats;

class BounceDevice : public qelAudioDevice
{
public:
    /// The sample formats of "wav" (the writer's quality list).
    enum WavQuality : int32_t { Pcm16 = 0, Pcm24 = 1, Float32 = 2 };
    /// A decay that never falls silent (a drone, feedback, an offset) ends
    /// here, so the file cannot grow until the disk is full.
    static constexpr double MaxDecaySeconds = 30.0;
    /// Places where a test can hold a thread (pausePoints).
    enum class PausePoint {
        /// Bounce thread: a block could not be written; why is kept, and
        /// AbortBouncing is about to be fired.
        WriteFailed,
        /// Bounce thread: a block is written into the file; the next is not
        /// rendered yet.
        BlockWritten,
        /// GUI thread: stop or abort has ended the bounce and is about to
        /// wait for the bounce thread (which may still run, or be held).
        Joining,
    };

    /// GUI thread. The block size is the conductor's at this moment, fixed
    /// for the device's life; all buffers are allocated here.
    BounceDevice(VEXAConductor* conductor, BounceArranger* arranger, qelFileFormats* registry, qelClient* client,
                 const std::string& name, StateMap* map);
    /// Aborts a running bounce (its file is let go).
    ~BounceDevice() override;

    // -- qelAudioDevice ---------------------------------------------------------
    std::string name() const override { return m_name; }
    int numInputChannels() const override { return 0; }
    int numOutputChannels() const override { return 2; }
    std::vector<int> sampleRates() const override { return m_sampleRates; }
    std::vector<int> bufferSizes() const override { return {m_blockSize}; }
    /// Refused while running, or for a rate not offered; the current rate
    /// is always accepted.
    bool setSampleRate(int rate) override;
    /// Only the fixed block size is accepted; nothing changes.
    bool setBufferSize(int frames) override { return frames == m_blockSize; }
    int sampleRate() const override { return m_sampleRate.load(std::memory_order_relaxed); }
    int bufferSize() const override { return m_blockSize; }
    /// Always false: a bounce starts through start() below.
    bool start(qelDeviceCallback* callback) override;
    bool restart() override { return false; }
    /// Ends the loop, lets the decay finish, closes the file: it takes its
    /// name now, unless a write failed or it cannot (failure() says why).
    void stop() override;

    // -- Its own ----------------------------------------------------------------
    virtual bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    /// GUI thread: a bounce started and was not stopped or aborted yet (its
    /// file is open), also once its loop or a failed write ended it.
    bool isWriting() const { return m_thread != nullptr; }
    virtual QStringList fileFormats() const { return m_fileFormats; }
    /// False for a path the registry cannot write, and while a bounce runs.
    virtual bool setOutputFile(const QString& path);
    /// False for a format not offered, and while a bounce runs; else the
    /// format's writer is made and the quality reset to 0.
    virtual bool setFileFormat(const QString& format);
    /// False for a "wav" quality above Float32.
    virtual bool setQuality(int32_t quality);
    virtual QString outputFile() const { return m_outputFile; }
    virtual QString fileFormat() const { return m_fileFormat; }
    virtual int32_t quality() const { return m_quality; }
    /// Starts a bounce of the selected clip's loop into outputFile: start
    /// with that clip's looped length.
    virtual bool start();
    /// Starts a bounce of `loopBeats` into outputFile. False, with a warning
    /// and nothing running, without a writer, for an output file the
    /// registry refuses, while running, for a missing or non-positive loop
    /// length, when the file cannot be opened, or when a sound-card block
    /// does not end in time.
    virtual bool start(double loopBeats);
    /// Ends the bounce after the block in progress, unwritten, and lets the
    /// file go: its name holds what it held before the bounce.
    virtual void abort();
    /// GUI thread, while no bounce runs and this device holds the engine
    /// gate: renders `blocks` blocks on a thread of their own, waits for
    /// them and writes none. An instrument takes what it was handed (a
    /// patch, and with it the content that patch plays) only in a block;
    /// without a sound card nothing else renders one. Nothing otherwise.
    void renderUnwritten(int blocks);
    /// GUI thread, once stop or abort has ended the bounce: why the last
    /// bounce could not be written ("<file>: No space left on device", the
    /// name as it was); empty when it was not a write that failed.
    QString failure() const { return m_failure; }
    /// Tests: the hook called at each pause point. Set while no bounce runs.
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

    /// Bounce thread: renders and writes one block; false when the bounce
    /// has ended.
    bool thread();

    // -- Progress (any thread) --------------------------------------------------
    uint32_t framesToEnd() const { return m_framesToEnd.load(std::memory_order_relaxed); }
    /// The loop's length in frames; 0 until the first block has set the rate.
    uint32_t loopFrames() const { return m_loopFrames.load(std::memory_order_relaxed); }
    double loopLength() const { return m_loopLength; }
    bool hasWriter() const { return m_writer != nullptr; }
    qelAudioFormatWriter* writer() const;
    /// The gate the application client passes every device block through.
    EngineGate& engineGate() { return m_gate; }

private:
    bool startThread();
    /// Joins the bounce thread, then puts the file in its name's place
    /// (`keep`; a failure to is kept in m_failure) or lets it go.
    void endThread(bool keep);
    void render(float** outputs, int frames);
    bool writeFrames(int frames);
    void updateFramesToEnd();
    void fire(const qel::refptr<Property>& trigger, const State& on);

    const std::string m_name;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_aborted{false};
    // Bounce thread only (reset by start before the thread exists).
    bool m_lastBlock = false;
    bool m_inDecay = false;
    int64_t m_decayFrames = 0;
    int64_t m_renderedFrames = 0;
    // Whether start claimed the engine gate (and the end of the bounce
    // releases it) or its owner had claimed it before.
    bool m_releaseGate = false;
    std::vector<int> m_sampleRates;
    QStringList m_fileFormats;
    const int m_blockSize;
    std::atomic<uint32_t> m_framesToEnd{0};
    std::atomic<uint32_t> m_loopFrames{0};
    QString m_outputFile;
    QString m_fileFormat;
    std::atomic<int> m_sampleRate{44100};
    int32_t m_quality = 0;
    std::unique_ptr<BounceThread> m_thread;
    double m_loopLength = 0.0;
    std::vector<float> m_channelBuffers[2];
    float* m_channels[2] = {nullptr, nullptr};
    std::vector<float> m_interleaved;
    float* m_tail[2] = {nullptr, nullptr};
    qel::refptr<qelFileFormats> m_registry;
    qel::refptr<qelAudioFormatWriter> m_writer;
    qelClient* const m_client;
    qel::refptr<BounceArranger> m_arranger;
    qel::refptr<VEXAConductor> m_conductor;
    qel::refptr<StateMap> m_map;
    // Taken on the GUI thread at start, fired from the bounce thread.
    qel::refptr<Property> m_stopTrigger;
    qel::refptr<Property> m_abortTrigger;
    State m_stopOn;
    State m_abortOn;
    EngineGate m_gate;
    // Written by the bounce thread (or the GUI thread at stop), read by the
    // GUI thread after the join.
    QString m_failure;
    qel::PauseSlot<PausePoint> m_pause;
};
