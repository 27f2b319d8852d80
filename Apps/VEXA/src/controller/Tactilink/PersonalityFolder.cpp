#include "controller/Tactilink/PersonalityFolder.h"

#include "qelBase/BoundedFile.h"
#include "controller/Tactilink/LinkFrames.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QtDebug>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

QEL_PAUSE_HOOK_DEFINE(qel::Tactilink::PersonalityFolder::PausePoint);

namespace qel::Tactilink::PersonalityFolder {

namespace {

const QString kDocuments = QStringLiteral("*.qml");
constexpr qint64 kMaxBytes = qint64(Link::kMaxDocumentBytes);

/// The length of the well-formed UTF-8 sequence at `p` (`left` bytes
/// remain); 0 when none starts there.
int utf8Length(const unsigned char* p, int left)
{
    const unsigned char lead = p[0];
    const auto continues = [&](int i, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return i < left && p[i] >= low && p[i] <= high;
    };
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return continues(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return continues(1, low, high) && continues(2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return continues(1, low, high) && continues(2) && continues(3) ? 4 : 0;
    }
    return 0;
}

bool isUtf8(const QByteArray& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (int at = 0; at < bytes.size();) {
        const int length = utf8Length(p + at, bytes.size() - at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

/// Characters that end or rewrite a line where a log is read.
bool isControl(QChar c)
{
    return c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
           c.category() == QChar::Separator_Paragraph;
}

bool endsAsDocument(const QByteArray& name)
{
    return name.endsWith(".qml");
}

struct Entry
{
    QByteArray name;
    /// `name` decoded once: the listing is sorted on it and it is checked.
    QString decoded;
    /// How it stands in its folder (a link not followed).
    struct stat status;
};

/// What one listing of a personality folder has found so far, and what it
/// may still look at.
struct Listing
{
    /// The folder as its warnings name it.
    QString shownFolder;
    /// Entries still to look at in the whole folder; whether one was
    /// skipped once it ran out (and that was said).
    int budget = kMaxEntries;
    bool skipped = false;
    QStringList documents;
};

/// The entries of the folder open at `fd` (left open), in name order; as
/// many as `listing`'s budget still allows, with one warning for the whole
/// folder once it runs out.
std::vector<Entry> entriesOf(int fd, Listing* listing)
{
    std::vector<Entry> entries;
    if (listing->skipped)
        return entries;
    // closedir closes the copy.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return entries;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        // Said at the first entry past the budget, in whichever folder
        // (it may have run out on an earlier folder's last entry).
        if (listing->budget-- <= 0) {
            listing->skipped = true;
            qWarning().noquote() << "The personality folder" << listing->shownFolder << "holds more than"
                                 << kMaxEntries << "entries; the rest are skipped";
            break;
        }
        Entry listed{QByteArray(entry->d_name), QString(), {}};
        // Gone since it was listed: nothing to say.
        if (::fstatat(fd, entry->d_name, &listed.status, AT_SYMLINK_NOFOLLOW) == 0) {
            listed.decoded = QFile::decodeName(listed.name);
            entries.push_back(std::move(listed));
        }
    }
    ::closedir(dir);
    // Decoded names in UTF-16 order, as a listing by name has them.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.decoded < b.decoded; });
    return entries;
}

/// The name of `entry` in `folder` as a path's last part; empty, with its
/// one warning, when the name is refused.
QString acceptedName(const QString& folder, const Entry& entry)
{
    if (!isUtf8(entry.name) || QFile::encodeName(entry.decoded) != entry.name) {
        qWarning().noquote() << "A name in the personality folder is no UTF-8; skipped:"
                             << shown(folder) + QLatin1Char('/') + shownBytes(entry.name);
        return QString();
    }
    if (std::any_of(entry.decoded.begin(), entry.decoded.end(), isControl)) {
        qWarning().noquote() << "A name in the personality folder holds a control character; skipped:"
                             << shown(folder + QLatin1Char('/') + entry.decoded);
        return QString();
    }
    return entry.decoded;
}

void warnLink(const QString& path)
{
    qWarning().noquote() << "A link in the personality folder is not followed; skipped:" << shown(path);
}

void warnMisplaced(const QString& path)
{
    qWarning().noquote() << "Personalities lie one folder below the personality folder; skipped:" << shown(path);
}

/// Opens the folder `name` in the folder open at `parent` without
/// following a link and without waiting; -1 (errno set) when it cannot.
int openFolderIn(int parent, const QByteArray& name)
{
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

/// The path of `entry` below `path` when it is worth a look: a folder, a
/// link (it may stand for a folder, so it is named whatever its name) or a
/// document, under a name that may be shown; empty when not (a refused
/// name is warned of).
QString worthALook(const QString& path, const Entry& entry)
{
    if (!S_ISDIR(entry.status.st_mode) && !S_ISLNK(entry.status.st_mode) && !endsAsDocument(entry.name))
        return QString();
    const QString name = acceptedName(path, entry);
    return name.isEmpty() ? QString() : path + QLatin1Char('/') + name;
}

/// Lists the folder open at `fd`, `level` folders below the personality
/// folder (0: the folder itself), and the folders in it: a document is
/// taken in a sub-folder (level 1) and named as misplaced anywhere else;
/// each refused entry is named in a warning.
void listIn(int fd, const QString& path, int level, Listing* listing)
{
    for (const Entry& entry : entriesOf(fd, listing)) {
        const QString inner = worthALook(path, entry);
        if (inner.isEmpty())
            continue;
        if (S_ISLNK(entry.status.st_mode)) {
            warnLink(inner);
        } else if (S_ISDIR(entry.status.st_mode)) {
            // Sub-folders, and kMaxDepth levels below them.
            if (level > kMaxDepth)
                continue;
            const Descriptor below(openFolderIn(fd, entry.name));
            const int failure = errno;
            if (below.get() >= 0)
                listIn(below.get(), inner, level + 1, listing);
            else if (level == 0)
                qWarning().noquote() << "A personality folder cannot be read; skipped:" << shown(inner)
                                     << ('(' + errorText(failure) + ')');
        } else if (level != 1) {
            warnMisplaced(inner);
        } else if (S_ISREG(entry.status.st_mode)) {
            listing->documents.append(inner);
        } else {
            qWarning().noquote() << "A personality document that is no regular file is not read; skipped:"
                                 << shown(inner);
        }
    }
}

QStringList localDocuments(const QString& folder)
{
    // The folder itself is the user's choice (a link to it included).
    const Descriptor root(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (root.get() < 0)
        return {};
    const QString base = folder.endsWith(QLatin1Char('/')) && folder.size() > 1 ? folder.chopped(1) : folder;
    Listing listing;
    listing.shownFolder = shown(base);
    listIn(root.get(), base, 0, &listing);
    Pause::pass(PausePoint::Listed, &folder);
    return std::move(listing.documents);
}

/// The program's own content: listed through its file engine.
QStringList contentDocuments(const QString& folder)
{
    const auto warnAll = [](const QString& path, QDirIterator::IteratorFlags flags) {
        QDirIterator files(path, QStringList{kDocuments}, QDir::Files, flags);
        while (files.hasNext())
            warnMisplaced(files.next());
    };
    QStringList documents;
    const QDir root(folder);
    warnAll(root.path(), QDirIterator::NoIteratorFlags);
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir sub(root.filePath(name));
        for (const QString& file : sub.entryList(QStringList{kDocuments}, QDir::Files, QDir::Name))
            documents << sub.filePath(file);
        for (const QString& deeper : sub.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
            warnAll(sub.filePath(deeper), QDirIterator::Subdirectories);
    }
    return documents;
}

} // namespace

QStringList documents(const QString& folder)
{
    if (folder.isEmpty())
        return {};
    return qel::isContentName(folder) ? contentDocuments(folder) : localDocuments(folder);
}

bool read(const QString& path, QByteArray* bytes, QString* error)
{
    bytes->clear();
    if (qel::isContentName(path)) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = file.errorString();
            return false;
        }
        *bytes = file.read(kMaxBytes + 1);
        if (bytes->size() > kMaxBytes) {
            bytes->clear();
            *error = largerThan(kMaxBytes);
            return false;
        }
        return true;
    }
    const QByteArray encoded = QFile::encodeName(path);
    const int slash = encoded.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? encoded.left(slash) : QByteArray(slash == 0 ? "/" : ".");
    const QByteArray name = encoded.mid(slash + 1);
    // Neither the sub-folder nor the document is followed if it is a link;
    // what the document's name leads to is found in the sub-folder held
    // open, and opened only when it is a regular file.
    const Descriptor parent(
        ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (parent.get() < 0) {
        *error = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("its folder is a link")
                                                   : errorText(errno);
        return false;
    }
    const Descriptor file(openRegularFileAt(parent.get(), name.constData(), error, O_NOFOLLOW));
    return file.get() >= 0 && readOpenedRegularFile(file.get(), kMaxBytes, bytes, error);
}

QString shown(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else if (isControl(c))
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

QString shownBytes(const QByteArray& bytes)
{
    QString out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    for (int at = 0; at < bytes.size();) {
        const int length = utf8Length(p + at, bytes.size() - at);
        if (length == 0) {
            out += QStringLiteral("\\x%1").arg(p[at], 2, 16, QLatin1Char('0'));
            ++at;
            continue;
        }
        out += shown(QString::fromUtf8(bytes.constData() + at, length));
        at += length;
    }
    return out;
}

} // namespace qel::Tactilink::PersonalityFolder
