#include "AudioPlayback/SessionAudioFiles.h"

#include "qelFileFormats/qelFileFormats.h"

#include <QDir>
#include <QFileInfo>

SessionAudioFiles::SessionAudioFiles(const QString& sessionFolder, qelFileFormats* formats)
    : m_sessionFolder(sessionFolder),
      m_formats(formats ? formats : new qelFileFormats),
      m_streamingThread(new AudioStreamingBuffer::StreamingThread)
{
    m_streamingThread->start();
}

SessionAudioFiles::~SessionAudioFiles()
{
    m_streamingThread->stop();
}

QString SessionAudioFiles::sessionFolder(bool* temporary) const
{
    if (temporary)
        *temporary = m_sessionFolder.isEmpty();
    return m_sessionFolder;
}

bool SessionAudioFiles::isBareFileName(const QString& fileName)
{
    return !fileName.isEmpty() && fileName != QLatin1String(".") && fileName != QLatin1String("..") &&
           !fileName.contains(QLatin1Char('/')) && !fileName.contains(QLatin1Char('\\'));
}

qel::refptr<qelAudioFormatReader> SessionAudioFiles::createReaderForAudioFile(const QString& fileName) const
{
    const QString folder = sessionFolder();
    if (folder.isEmpty() || !isBareFileName(fileName))
        return {};
    const QString path = QDir(folder).filePath(QStringLiteral("Audio Files/") + fileName);
    if (!QFileInfo(path).isFile())
        return {};
    return m_formats->createAudioReaderFor(path.toUtf8().constData());
}
