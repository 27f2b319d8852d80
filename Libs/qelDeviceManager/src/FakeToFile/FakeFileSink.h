#pragma once
// The fake device's file: a 32-bit float stereo WAV written through the
// engine's WAV writer (K7WavWriter) into a buffered QFile. open(), append()
// and updateSizes() run on the writer thread, close() on the host thread once
// the writer has ended; the device's start and stop order the two.

#include "K7Base/K7File.h"
#include "K7Base/K7WavWriter.h"

#include <QFile>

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
        return m_file.write(static_cast<const char*>(data), length) == length;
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
    /// Truncates the file and writes the header with both sizes unset; room
    /// for blocks of up to maxFrames. False when the file cannot be opened
    /// (errorString() tells why).
    bool open(int sampleRate, int maxFrames);
    bool isOpen() const { return m_file.isOpen(); }
    /// Writer thread: appends frames interleaved. False once any write failed.
    bool append(const float* left, const float* right, int frames);
    /// Writer thread: fills in the sizes for the frames appended so far and
    /// flushes, so the file on disk reads complete; the file stays open and
    /// later frames are appended after them. False once any write failed.
    bool updateSizes() { return m_wav.updateSizes(); }
    /// Fills in the sizes and closes. False when the file is incomplete.
    bool close();

    QString path() const { return m_file.fileName(); }
    QString errorString() const { return m_file.errorString(); }

private:
    QFile m_file;
    FakeQFileK7File m_k7File{m_file};
    K7WavWriter m_wav;
    std::vector<float> m_interleaved;
};
