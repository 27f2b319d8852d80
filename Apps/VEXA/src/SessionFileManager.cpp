/*
 * Opens WAV files from the session's "Audio Files" folder as readers, and keeps one streaming
 * thread running from construction to destruction.
 */
#include "SessionFileManager.h"

#include "qelFileFormats/wavFileReader.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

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
    // With an empty session folder the path would resolve against the working directory, so that
    // case ends here too.
    if (m_sessionFolder.isEmpty() || !QFileInfo(path).isFile())
        return {};
    try {
        return qel::refptr<qelAudioFormatReader>(new wavFileReader(std::filesystem::path(path.toStdString())));
    } catch (const std::runtime_error&) {
        // An unreadable file gives the same empty result as a missing one; other exception types
        // reach the caller.
        return {};
    }
}
