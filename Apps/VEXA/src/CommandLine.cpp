#include "CommandLine.h"

#include "controller/Tactilink/PersonalityFolder.h"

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
    const QString shown = qel::Tactilink::PersonalityFolder::shownBytes(whole);
    return QCoreApplication::translate("CommandLine",
                                       "%1 cannot be opened: its name is no text in the encoding of file names "
                                       "(%2), so no file can be opened by it. Rename it and open it again.")
        .arg(shown, QString::fromLatin1(QTextCodec::codecForLocale()->name()));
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
