#pragma once
// The owner of a session's audio files, as far as playback needs it: it
// runs the one streaming thread that fills the buffers of every audio
// source of the session, and opens the session's audio files.
//
// Threads: construction, destruction and every operation on the GUI thread.

#include "AudioPlayback/AudioStreamingBuffer.h"

#include "qelBase/Refcounted.h"

#include <QString>

class qelAudioFormatReader;

class SessionFileManager : public virtual qel::refcounted
{
public:
    /// Starts the streaming thread. `sessionFolder` holds the "Audio Files"
    /// folder.
    explicit SessionFileManager(const QString& sessionFolder = QString());
    /// Stops the streaming thread and waits for it.
    ~SessionFileManager() override;

    AudioStreamingBuffer::StreamingThread* streamingThread() const { return m_streamingThread.get(); }
    /// A reader for `fileName` in the session's "Audio Files" folder; null
    /// when the file is missing or no reader opens it.
    qel::refptr<qelAudioFormatReader> createReaderForAudioFile(const QString& fileName) const;

private:
    QString m_sessionFolder;
    qel::refptr<AudioStreamingBuffer::StreamingThread> m_streamingThread;
};
