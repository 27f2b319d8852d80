#pragma once
// The session's audio files as playback needs them: the one streaming
// thread that fills the buffers of every audio source of the session, and
// readers for the files in the session's "Audio Files" folder. The session
// file manager of the controllers builds on it; playback holds only this
// part, so the engine stays below the controllers.
//
// Threads: construction, destruction and every operation on the GUI thread.

#include "AudioPlayback/AudioStreamingBuffer.h"

#include "qelBase/Refcounted.h"

#include <QSet>
#include <QString>

class qelAudioFormatReader;
class qelFileFormats;

class SessionAudioFiles : public virtual qel::refcounted
{
public:
    /// Starts the streaming thread. `sessionFolder` holds the "Audio Files"
    /// folder; `formats` opens the files (a registry of its own when null).
    explicit SessionAudioFiles(const QString& sessionFolder = QString(), qelFileFormats* formats = nullptr);
    /// Stops the streaming thread and waits for it.
    ~SessionAudioFiles() override;

    AudioStreamingBuffer::StreamingThread* streamingThread() const { return m_streamingThread.get(); }
    /// The folder that holds "Audio Files"; `temporary`, when given, tells
    /// whether it is a folder of an unsaved session.
    virtual QString sessionFolder(bool* temporary = nullptr) const;
    /// A reader for `fileName` in the session's "Audio Files" folder; null
    /// when the file is missing, no reader opens it, the name is not a bare
    /// file name (a separator or "..": names come from session files), or
    /// a link takes it outside the session folder (pathInside). A file that
    /// is there but no regular file (a FIFO, a device, a socket, a folder:
    /// never waited on), leads outside or that the reader refuses is
    /// refused with one warning, the first time it is asked for.
    qel::refptr<qelAudioFormatReader> createReaderForAudioFile(const QString& fileName) const;
    /// True for a name without separators that is neither "." nor "..".
    static bool isBareFileName(const QString& fileName);
    /// `relative` below `folder` when the path, with every link on its way
    /// resolved, stays inside `folder` (itself resolved); else empty. The
    /// path need not exist yet (a file about to be written): the deepest
    /// part that exists is resolved. A link that leads nowhere is refused,
    /// as writing through it would make its target wherever it points.
    /// Session packages come from others: a link inside one must not make
    /// the program read or write a file outside it.
    static QString pathInside(const QString& folder, const QString& relative);

protected:
    qelFileFormats* formats() const { return m_formats.get(); }

private:
    void refuseOnce(const QString& fileName, const QString& path, const QString& why) const;

    QString m_sessionFolder;
    /// The paths refused so far.
    mutable QSet<QString> m_refused;
    qel::refptr<qelFileFormats> m_formats;
    qel::refptr<AudioStreamingBuffer::StreamingThread> m_streamingThread;
};
