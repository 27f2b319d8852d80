#include "SessionFileManager/UnsavedImports.h"

#include "AudioPlayback/SessionAudioFiles.h"

#include "StateMap/StateDeSerializer.h"
#include "qelBase/BoundedFile.h"
#include "qelBase/NewFile.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QUuid>
#include <QXmlStreamReader>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kMediaFolder = QStringLiteral("Audio Files");
/// The name every import copy starts with (SessionFileManager::uniqueName's
/// prefix for imports).
const QString kCopyPrefix = QStringLiteral("Import_");
const QString kImportNoteSuffix = QStringLiteral(".import");
/// A note names one path: far below this.
constexpr qint64 kMaxImportNoteBytes = 64 * 1024;

/// What became of a copy.
enum class Fate {
    /// It went now.
    Removed,
    /// Nothing is left to decide: a saved song names it, it is gone, or it
    /// is no copy to touch (it stays).
    Settled,
    /// It stays, and whether it may go is still to be told.
    Open,
};

/// Adds to `named` the names of `names` that the song `song` names in a
/// state or as a node's name; false when the song cannot be read.
bool readNamesIn(const QString& song, const QStringList& names, QSet<QString>* named)
{
    QByteArray bytes;
    QString why;
    if (!qel::readRegularFile(song, StateDeSerializer::kMaxFileBytes, &bytes, &why)) {
        qWarning().noquote() << "Import copies beside" << song << "stay: the song cannot be read:" << why;
        return false;
    }
    // A state holds a name as UTF-8 text, alone (a source's file name) or
    // within more (a path, a list); a name that is no UTF-8 is looked for in
    // the file system's bytes too.
    std::vector<std::pair<QByteArray, QByteArray>> forms;
    for (const QString& name : names)
        forms.emplace_back(name.toUtf8(), QFile::encodeName(name));
    QXmlStreamReader xml(bytes);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef elementName = xml.attributes().value(QStringLiteral("name"));
        for (const QString& name : names)
            if (elementName == name)
                named->insert(name);
        if (xml.name() != QLatin1String("state"))
            continue;
        const QByteArray payload =
            QByteArray::fromBase64(xml.readElementText(QXmlStreamReader::SkipChildElements).toLatin1());
        for (size_t i = 0; i < forms.size(); ++i)
            if (payload.contains(forms[i].first) || payload.contains(forms[i].second))
                named->insert(names[int(i)]);
    }
    if (xml.hasError()) {
        qWarning().noquote() << "Import copies beside" << song << "stay: the song cannot be read:" << xml.errorString();
        return false;
    }
    return true;
}

/// The folder whose "Audio Files" holds `copy` when it has an import copy's
/// form there (see the header); else empty.
QString sessionFolderOf(const QString& copy)
{
    const QFileInfo file(copy);
    if (!file.isAbsolute() || !file.fileName().startsWith(kCopyPrefix))
        return QString();
    const QString media = file.absolutePath();
    if (QFileInfo(media).fileName() != kMediaFolder)
        return QString();
    const QString session = QFileInfo(media).absolutePath();
    if (SessionAudioFiles::pathInside(session, kMediaFolder + QLatin1Char('/') + file.fileName()).isEmpty())
        return QString();
    return session;
}

bool isPlainFile(const QString& path)
{
    struct stat status;
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

/// The rule of the header, for each of `copies` (absolute paths).
std::vector<Fate> settleCopies(const QStringList& copies)
{
    std::vector<Fate> fates(size_t(copies.size()), Fate::Settled);
    // The copies to decide, by the session folder whose songs decide them.
    QHash<QString, std::vector<int>> bySession;
    for (int i = 0; i < copies.size(); ++i) {
        if (!isPlainFile(copies[i]))
            continue;
        const QString session = sessionFolderOf(copies[i]);
        if (!session.isEmpty())
            bySession[session].push_back(i);
    }
    for (auto it = bySession.cbegin(); it != bySession.cend(); ++it) {
        const std::vector<int>& inFolder = it.value();
        QStringList names;
        for (const int i : inFolder)
            names << QFileInfo(copies[i]).fileName();
        const QDir session(it.key());
        const QStringList songs = session.entryList({QStringLiteral("*.vns")},
                                                    QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
        bool known = songs.size() <= UnsavedImports::kMostSongs;
        if (!known)
            qWarning().noquote() << "Import copies in" << it.key() << "stay: it holds more than"
                                 << UnsavedImports::kMostSongs << "songs";
        QSet<QString> named;
        for (int s = 0; known && s < songs.size(); ++s)
            known = readNamesIn(session.filePath(songs[s]), names, &named);
        for (size_t n = 0; n < inFolder.size(); ++n) {
            const int i = inFolder[n];
            if (!known) {
                fates[size_t(i)] = Fate::Open;
                continue;
            }
            if (named.contains(names[int(n)]) || !isPlainFile(copies[i]))
                continue;
            if (::unlink(QFile::encodeName(copies[i]).constData()) != 0) {
                qWarning().noquote() << "Could not remove" << copies[i] + ", an import no saved song names:"
                                     << qt_error_string(errno);
                fates[size_t(i)] = Fate::Open;
                continue;
            }
            qInfo().noquote() << "Removed" << copies[i] + ", an import no saved song names";
            fates[size_t(i)] = Fate::Removed;
        }
    }
    return fates;
}

} // namespace

void UnsavedImports::add(const QString& copy)
{
    QString note;
    const QString folder = qel::ReplacingFile::journal();
    if (!folder.isEmpty()) {
        note = QDir(folder).filePath(QUuid::createUuid().toString(QUuid::Id128) + kImportNoteSuffix);
        if (!qel::createNewFileHolding(QFile::encodeName(note), QFile::encodeName(copy))) {
            // The copy is still settled at the end of the run; only a kill
            // would leave it.
            qWarning().noquote() << "No note of the import" << copy << "in" << folder;
            note.clear();
        }
    }
    m_copies.push_back({copy, note});
}

void UnsavedImports::forget(const QString& copy)
{
    const auto it = std::find_if(m_copies.begin(), m_copies.end(), [&](const Copy& c) { return c.path == copy; });
    if (it == m_copies.end())
        return;
    if (!it->note.isEmpty())
        QFile::remove(it->note);
    m_copies.erase(it);
}

void UnsavedImports::settle(const QSet<QString>& keep)
{
    QStringList copies;
    for (const Copy& copy : m_copies)
        if (!keep.contains(copy.path))
            copies << copy.path;
    const std::vector<Fate> fates = settleCopies(copies);
    size_t next = 0;
    for (const Copy& copy : m_copies) {
        // A copy kept (the only one of a transfer that did not complete)
        // stays as it always has: to the next run's end.
        const bool open = !keep.contains(copy.path) && fates[next++] == Fate::Open;
        if (!open && !copy.note.isEmpty())
            QFile::remove(copy.note);
    }
    m_copies.clear();
}

int UnsavedImports::removeLeftovers()
{
    const QString folder = qel::ReplacingFile::journal();
    if (folder.isEmpty())
        return 0;
    const QDir journal(folder);
    QStringList notes;
    QStringList copies;
    for (const QString& name : journal.entryList({QStringLiteral("*") + kImportNoteSuffix}, QDir::Files | QDir::Hidden)) {
        QByteArray named;
        notes << journal.filePath(name);
        copies << (qel::readRegularFile(notes.back(), kMaxImportNoteBytes, &named, nullptr) ? QFile::decodeName(named)
                                                                                         : QString());
    }
    const std::vector<Fate> fates = settleCopies(copies);
    int removed = 0;
    for (int i = 0; i < notes.size(); ++i) {
        if (fates[size_t(i)] == Fate::Removed)
            ++removed;
        if (fates[size_t(i)] != Fate::Open)
            QFile::remove(notes[i]);
    }
    return removed;
}
