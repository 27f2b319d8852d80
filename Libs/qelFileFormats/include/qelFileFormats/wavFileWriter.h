#pragma once
// Writes interleaved float audio into a WAV file of 16-bit PCM (quality 0),
// dithered 24-bit PCM (quality 1) or 32-bit float (quality 2), through the
// engine's WAV writer over the engine's file.
//
// open makes the file beside its name (K7File_stdio, qel::ReplacingFile):
// it takes the name's place only at close, whole and on the disk; abandon
// (and a failed open) leaves the name as it was, the old file or nothing.
// Whatever the name held, a link too, is replaced and never written through.
//
// The file is written unbuffered: every write reaches the operating system
// before it returns, so a full disk is reported by the write that met it.
// While the file is open its RIFF size reads "____" and its data size
// 0xFFFFFFFF; close patches both. 16-bit samples beyond full scale are clipped. A file would pass the
// 4 GiB that its size fields can describe: the write that would do it is
// refused. errorString() says why the last operation failed (the system's
// word for a full disk or a refused file).
//
// Not open -> open -> closed; a closed writer can be opened again. One thread
// at a time.

#include "qelFileFormats/qelFormatInterfaces.h"

#include "qelBase/Refcounted.h"

#include <memory>
#include <vector>

class K7File;
class K7WavWriter;

class wavFileWriter : public qel::refcounted, public qelAudioFormatWriter
{
public:
    wavFileWriter();
    /// Completes an open file as close does.
    ~wavFileWriter() override;

    /// False, and no file touched, for a quality other than 0..2, no channels,
    /// a rate below 1 or framesPerWrite below 1; false when the file cannot be
    /// created or the writer is already open.
    bool open(const char* path, int framesPerWrite, int sampleRate, int channels, int quality) override;
    /// At quality 0 at most framesPerWrite x channels samples per call;
    /// a larger call writes nothing and answers false.
    bool write(const float* samples, int sampleCount) override;
    /// Completes the file and puts it in its name's place; false, the name
    /// as it was, when any part of it could not be written, synced or put
    /// there.
    bool close() override;
    /// Ends the file unfinished: the name holds what it held before open.
    void abandon() override;
    int qualityCount() override { return 3; }
    QString qualityName(int quality) override;

    QString errorString() const override { return m_error; }

    bool isOpen() const { return m_writer != nullptr; }

private:
    std::shared_ptr<K7WavWriter> m_writer;
    std::shared_ptr<K7File> m_file;
    std::shared_ptr<std::vector<int16_t>> m_buffer;
    int m_channels = 0;
    int m_capacity = 0;
    int m_quality = 0;
    QString m_error;
};
