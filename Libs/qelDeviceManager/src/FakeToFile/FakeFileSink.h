#pragma once
// The fake device's file: a 32-bit float stereo WAV written through the
// engine's WAV writer (K7WavWriter) into an unbuffered QFile, so that every
// appended block is in the file when append() returns.
//
// Two threads share a run's file, each through a handle of its own:
// - the writer thread (the device thread) opens the file (open) and appends
//   blocks (append); after each block it publishes the sample bytes now in
//   the file (release);
// - the header keeper takes that count (takeWrittenBytes, acquire) and
//   writes the sizes for it through the second handle (writeSizes), so the
//   header never claims a byte that is not in the file yet; it writes
//   nothing before the first publication of a run, whose acquire also
//   orders the handle and the layout that open() prepared before it.
// The keeper lets its handle go as it ends (releaseHeader). close() runs on
// the host thread once both threads have ended (the device joins them) and
// completes the header for every appended block.
//
// The file is a complete WAV whenever another program may read it: open()
// writes the header with its sizes 0, and a block that could be written
// only in part (a full disk) is cut off again, so the file never holds
// more than the count the keeper writes, and the keeper's next update makes
// the header say all of it.

#include "K7Base/K7File.h"
#include "K7Base/K7WavWriter.h"

#include <QFile>

#include <atomic>
#include <cstdint>
#include <vector>

/// K7File over a QFile opened for writing (K7File_QT only reads).
class FakeQFileK7File : public K7File
{
public:
    explicit FakeQFileK7File(QFile& file) : m_file(file) {}
    int64_t length() const override { return m_file.size(); }
    int64_t position() const override { return m_file.pos(); }
    bool seek(int64_t offset) override { return m_file.seek(offset); }
    int read(void* buffer, int length) override { return int(m_file.read(static_cast<char*>(buffer), length)); }
    bool write(const void* data, int length) override
    {
        // A write the system took in part is tried on: the next attempt
        // fails with the reason (a full disk), which errorString() keeps.
        const char* bytes = static_cast<const char*>(data);
        qint64 left = length;
        while (left > 0) {
            const qint64 written = m_file.write(bytes, left);
            if (written <= 0)
                return false;
            bytes += written;
            left -= written;
        }
        return true;
    }
    bool flush() override { return m_file.flush(); }

private:
    QFile& m_file;
};

class FakeFileSink
{
public:
    explicit FakeFileSink(const QString& path);
    /// Completes an open file.
    ~FakeFileSink();

    /// Whether open() can be expected to succeed: the file, or the folder
    /// it would be made in, exists and may be written. `reason` says why
    /// not. Touches nothing.
    bool canWrite(QString* reason) const;
    /// Writer thread: truncates the file and writes the header with its
    /// sizes 0 (a file cut short by a crash before the keeper's first update
    /// reads as empty, not as endless); room for blocks of up to maxFrames.
    /// False when the file cannot be opened or its header not written
    /// (failure() tells why; a header that could not be written leaves no
    /// file).
    bool open(int sampleRate, int maxFrames);
    /// Writer thread, or the host thread while no run lasts.
    bool isOpen() const { return m_file.isOpen(); }
    /// Writer thread: appends frames interleaved and publishes the bytes in
    /// the file. False once any write failed (nothing more is published):
    /// the part of the block that reached the file is cut off again and
    /// failure() tells why.
    bool append(const float* left, const float* right, int frames);
    /// Writer thread, or the host thread while no run lasts: why the last
    /// open or append failed ("No space left on device"); empty when none
    /// did.
    QString failure() const { return m_failure; }

    /// Header keeper: the sample bytes the writer has put in the file this
    /// run (acquire); -1 before its first block.
    int64_t takeWrittenBytes() const { return m_writtenBytes.load(std::memory_order_acquire); }
    /// Header keeper: brings the header's sizes to `bytes` (a count
    /// takeWrittenBytes gave) unless they already say it. False when the
    /// header could not be written; nothing when `bytes` is -1.
    bool writeSizes(int64_t bytes);
    /// Header keeper, as it ends: lets its handle go.
    void releaseHeader();

    /// Host thread, once neither the writer nor the keeper runs: fills in
    /// the sizes for every appended block and closes. False when the file
    /// is incomplete.
    bool close();

    QString path() const { return m_file.fileName(); }
    QString errorString() const { return m_file.errorString(); }

private:
    /// Why the last write failed, from the file's error.
    QString writeFailure() const;

    QFile m_file;
    FakeQFileK7File m_k7File{m_file};
    K7WavWriter m_wav;
    std::vector<float> m_interleaved;
    // The keeper's own handle on the file and the header's layout: set by
    // open() before the run's first publication, then the keeper's until it
    // ends (it closes the handle).
    QFile m_header;
    K7WavWriter::SizeLayout m_layout;
    // Keeper only: the bytes the header says now.
    int64_t m_headerBytes = 0;
    // Writer thread (the host thread between runs): why the file failed.
    QString m_failure;
    // Release by the writer after each block, acquire by the keeper; -1
    // while the run has appended nothing (reset by close()).
    std::atomic<int64_t> m_writtenBytes{-1};
};
