#include "AudioPlayback/SessionAudioFiles.h"

#include "qelBase/Refusals.h"
#include "qelFileFormats/qelFileFormats.h"

#include <QDir>
#include <QFileInfo>
#include <QtDebug>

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
    const QString relative = QStringLiteral("Audio Files/") + fileName;
    const QString path = pathInside(folder, relative);
    // A missing file is the missing files' list's; one that is there but is
    // no regular file (a FIFO, a device, a socket, a folder), is no wave file
    // the reader reads or leads out of the session is refused, and said so
    // once. The reader's own open says why.
    if (path.isEmpty()) {
        const QString named = QDir(folder).filePath(relative);
        if (QFileInfo(named).isSymLink())
            refuseOnce(fileName, named, QStringLiteral("it leads outside the session folder"));
        return {};
    }
    std::string why;
    qel::refptr<qelAudioFormatReader> reader = m_formats->createAudioReaderFor(path.toUtf8().constData(), &why);
    if (!reader && !why.empty() && (QFileInfo::exists(path) || QFileInfo(path).isSymLink()))
        refuseOnce(fileName, path, QString::fromStdString(why));
    return reader;
}

void SessionAudioFiles::refuseOnce(const QString& fileName, const QString& path, const QString& why) const
{
    if (m_refused.contains(path))
        return;
    m_refused.insert(path);
    qel::refuse(QStringLiteral("Session: the audio file \"%1\" is not read (%2): %3").arg(fileName, path, why));
}

QString SessionAudioFiles::pathInside(const QString& folder, const QString& relative)
{
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return QString();
    const QString path = QDir::cleanPath(QDir(folder).filePath(relative));
    // Up to the deepest part that exists; what is below it is still to be made.
    QString existing = path;
    QString rest;
    while (true) {
        const QFileInfo info(existing);
        if (info.exists())
            break;
        if (info.isSymLink())
            return QString();
        const int cut = existing.lastIndexOf(QLatin1Char('/'));
        if (cut <= 0)
            return QString();
        rest.prepend(existing.mid(cut));
        existing.truncate(cut);
    }
    const QString resolved = QFileInfo(existing).canonicalFilePath() + rest;
    if (resolved != root && !resolved.startsWith(root + QLatin1Char('/')))
        return QString();
    return path;
}
