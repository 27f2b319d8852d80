#include "AudioRecorder/ReadWriteWavSource.h"

#include "AudioPlayback/SessionAudioFiles.h"

#include "qelFileFormats/qelFormatInterfaces.h"

#include <QFileInfo>

ReadWriteWavSource::ReadWriteWavSource(VEXAAudioRecorderListener* listener, SessionAudioFiles* owner,
                                       const QString& path, uint32_t sampleRate, uint32_t numInputChannels)
    // Nothing streamed yet: the file is opened below, once its header exists.
    : StretchableAudioSource(nullptr, owner), VEXAAudioRecorderDelegate(listener, path, sampleRate, numInputChannels)
{
    if (!owner)
        return;
    // The recorder has written the header with open sizes, which the reader
    // takes as no frames; recordedFramesChanged raises the length.
    const qel::refptr<qelAudioFormatReader> reader = owner->createReaderForAudioFile(QFileInfo(path).fileName());
    if (!reader)
        return;
    setFileSource(new CAudioSource(reader.get()));
    setReader(reader.get());
}

ReadWriteWavSource::~ReadWriteWavSource() = default;

void ReadWriteWavSource::recordedFramesChanged(int32_t frames)
{
    // The drain has flushed these frames into the file before it reports
    // them, so a reader that sees the new length finds them there.
    m_pause.pass(PausePoint::FramesWritten);
    if (CAudioSource* file = fileSource())
        file->reader()->setLengthInFrames(frames);
    m_pause.pass(PausePoint::LengthRaised);
    VEXAAudioRecorderDelegate::recordedFramesChanged(frames);
}

void ReadWriteWavSource::recordingKept()
{
    VEXAAudioRecorderDelegate::recordingKept();
    setSource(fileSource());
}
