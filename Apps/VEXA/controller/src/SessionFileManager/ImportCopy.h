#pragma once
// The copy an import makes: every sample of the reader's file written through
// the writer, on a thread of its own and in large blocks, so that the disk
// sets the pace while the GUI thread runs its events (the window paints the
// progress, a quit is read and obeyed).
//
// Hand-over between the two threads:
// - the worker counts the samples written (copied(), release/acquire), and
//   once it has ended stores its outcome and calls `ended` (on the worker:
//   it may only post to the GUI thread);
// - the GUI thread asks it to stop (stop(), any thread); the worker looks
//   before each block and once more before the copy takes its name, and a
//   stopped copy is abandoned: its work file goes, the name holds what it
//   held;
// - finish() joins the worker before the outcome is read. A stop that came
//   after the worker last looked finds the copy under its name: finish()
//   removes it then, so that a stopped import never leaves a file.
// The reader and the writer serve the worker alone from start() until
// finish() returns (both serve one thread at a time; the thread's start and
// join order the hand-overs).
//
// Threads: construct, start and finish on one thread (the GUI thread);
// stop, copied and hasEnded on any.

#include "qelBase/PausePoint.h"
#include "qelBase/Refcounted.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

class qelAudioFormatReader;
class qelAudioFormatWriter;

class ImportCopy
{
public:
    /// Tests only: where the worker can be held (one process-wide hook,
    /// qelBase/PausePoint.h; the object passed is the ImportCopy).
    enum class PausePoint : int {
        /// A block is written and counted; the worker looks for a stop next.
        BlockWritten,
        /// Every sample is written and the worker has looked for a stop for
        /// the last time; the copy takes its name next.
        Whole,
    };
    using Pause = qel::PauseHook<PausePoint>;

    enum class Outcome {
        /// The whole copy stands under the destination's name.
        Copied,
        /// The source ended early (a file that shrank, a read that failed):
        /// nothing is left under the destination's name.
        ReadFailed,
        /// A write failed (writeError() says why): nothing is left under the
        /// destination's name.
        WriteFailed,
        /// Stopped: nothing is left under the destination's name.
        Stopped,
    };

    /// Copies `samples` samples (over all channels) from the reader into the
    /// writer, open for its destination `destination`, `blockSamples` at a
    /// time.
    ImportCopy(qel::refptr<qelAudioFormatReader> reader, qel::refptr<qelAudioFormatWriter> writer,
               const QString& destination, int64_t samples, int blockSamples);
    /// Stops and finishes a copy still running.
    ~ImportCopy();
    ImportCopy(const ImportCopy&) = delete;
    ImportCopy& operator=(const ImportCopy&) = delete;

    /// Starts the worker; `ended` runs on it once the outcome is stored.
    void start(std::function<void()> ended);
    /// Asks the worker to stop; nothing once it has ended.
    void stop() { m_stop.store(true, std::memory_order_release); }
    bool stopAsked() const { return m_stop.load(std::memory_order_acquire); }
    /// The samples written so far.
    int64_t copied() const { return m_copied.load(std::memory_order_acquire); }
    int64_t samples() const { return m_samples; }
    /// The worker has stored its outcome.
    bool hasEnded() const { return m_ended.load(std::memory_order_acquire); }
    /// Waits for the worker's end (a running copy goes on to it unless
    /// stopped) and gives its outcome: a copy asked to stop is Stopped, its
    /// file removed if it took its name all the same.
    Outcome finish();
    /// Why the writer failed, in its words ("No space left on device"),
    /// once finish() answered WriteFailed; may be empty.
    QString writeError() const { return m_writeError; }

private:
    void work();

    qel::refptr<qelAudioFormatReader> m_reader;
    qel::refptr<qelAudioFormatWriter> m_writer;
    const QString m_destination;
    const int64_t m_samples;
    const int m_blockSamples;
    std::function<void()> m_onEnded;
    std::thread m_worker;
    std::atomic<bool> m_stop{false};
    std::atomic<int64_t> m_copied{0};
    std::atomic<bool> m_ended{false};
    /// Written by the worker before m_ended; read after the join.
    Outcome m_outcome = Outcome::ReadFailed;
    QString m_writeError;
    bool m_finished = false;
};

QEL_PAUSE_HOOK_DECLARE(ImportCopy::PausePoint);
