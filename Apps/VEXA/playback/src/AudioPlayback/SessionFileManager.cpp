/*
 * Keeps one streaming thread running for the lifetime of the object and opens the session's audio
 * files by name, with a new format manager for each call.
 */
#include "AudioPlayback/SessionFileManager.h"

#include "qelFileFormats/qelFileFormats.h"

#include <QDir>
#include <QFileInfo>

SessionFileManager::SessionFileManager(const QString& sessionFolder)
    : m_sessionFolder(sessionFolder), m_streamingThread(new AudioStreamingBuffer::StreamingThread)
{
    m_streamingThread->start();
}

SessionFileManager::~SessionFileManager()
{
    m_streamingThread->stop();
}

qel::refptr<qelAudioFormatReader> SessionFileManager::createReaderForAudioFile(const QString& fileName) const
{
    const QString path = QDir(m_sessionFolder).filePath(QStringLiteral("Audio Files/") + fileName);
    // QDir takes an empty path as the working directory, so an empty session folder is refused.
    if (m_sessionFolder.isEmpty() || !QFileInfo(path).isFile())
        return {};
    qel::refptr<qelFileFormats> formats(new qelFileFormats);
    return formats->createAudioReaderFor(path.toUtf8().constData());
}
