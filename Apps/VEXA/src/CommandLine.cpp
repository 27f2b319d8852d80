#include "CommandLine.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTextCodec>

#include <cstdlib>

#include <unistd.h>

namespace {

/// Whether `argument` names a session: a session file, a package folder or
/// a file in one (earlier versions named it without the ending). Anchored:
/// "a.vns.bak" is no session file; no case folding: "a.VNS" neither.
bool namesSession(const QString& argument)
{
    // A name may hold any character, a line break too.
    static const QRegularExpression sessionFile(QRegularExpression::anchoredPattern(QStringLiteral(".*\\.vns")),
                                                QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression package(QStringLiteral("\\.vnsp(_[0-9]+)?\\z"));
    if (sessionFile.match(argument).hasMatch())
        return true;
    QString path = argument;
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const QString folder = slash > 0 ? path.left(slash) : QString();
    const QString folderName = folder.mid(folder.lastIndexOf(QLatin1Char('/')) + 1);
    return package.match(name).hasMatch() || package.match(folderName).hasMatch();
}

/// Whether the file system's text of `bytes` names `bytes` again.
bool namesItself(const QByteArray& bytes)
{
    return QFile::encodeName(QFile::decodeName(bytes)) == bytes;
}

/// The length of the UTF-8 sequence at `at` in `bytes`; 0 for a byte that
/// starts none.
int utf8SequenceAt(const QByteArray& bytes, int at)
{
    const auto byte = [&bytes](int i) { return i < bytes.size() ? uchar(bytes.at(i)) : 0u; };
    const auto follows = [&byte](int i, uchar least = 0x80, uchar most = 0xbf) {
        return byte(i) >= least && byte(i) <= most;
    };
    const uchar lead = byte(at);
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        return follows(at + 1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const uchar least = lead == 0xe0 ? 0xa0 : 0x80;
        const uchar most = lead == 0xed ? 0x9f : 0xbf;
        return follows(at + 1, least, most) && follows(at + 2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const uchar least = lead == 0xf0 ? 0x90 : 0x80;
        const uchar most = lead == 0xf4 ? 0x8f : 0xbf;
        return follows(at + 1, least, most) && follows(at + 2) && follows(at + 3) ? 4 : 0;
    }
    return 0;
}

/// `bytes` to be read by the user: what is UTF-8 as it is, every other
/// byte as \xHH.
QString shownName(const QByteArray& bytes)
{
    QString shown;
    for (int at = 0; at < bytes.size();) {
        const int length = utf8SequenceAt(bytes, at);
        if (length > 0) {
            shown += QString::fromUtf8(bytes.constData() + at, length);
            at += length;
        } else {
            shown += QStringLiteral("\\x") + QString::number(uchar(bytes.at(at)), 16).toUpper().rightJustified(2, '0');
            ++at;
        }
    }
    return shown;
}

} // namespace

QString CommandLine::untakableName(const QByteArray& given)
{
    QByteArray whole = given;
    if (!given.startsWith('/')) {
        char* folder = ::getcwd(nullptr, 0);
        if (folder) {
            whole = QByteArray(folder) + '/' + given;
            std::free(folder);
        }
    }
    if (namesItself(whole))
        return QString();
    return QCoreApplication::translate("CommandLine",
                                       "%1 cannot be opened: its name is no text in the encoding of file names "
                                       "(%2), so no file can be opened by it. Rename it and open it again.")
        .arg(shownName(whole), QString::fromLatin1(QTextCodec::codecForLocale()->name()));
}

CommandLine CommandLine::parse(const QStringList& arguments)
{
    CommandLine line;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (line.sessionIndex < 0 && namesSession(argument))
            line.sessionIndex = i;
        if (argument == QLatin1String("-m"))
            line.metered = true;
        if (argument == QLatin1String("-personalityFolder") && line.personalityFolder.isNull() &&
            i + 1 < arguments.size())
            line.personalityFolder = arguments.at(i + 1);
    }
    return line;
}

QString CommandLine::sessionFile(const QStringList& arguments) const
{
    return sessionIndex >= 0 ? arguments.at(sessionIndex) : QString();
}
