#include "CommandLine.h"

#include <QRegularExpression>

namespace {

/// Whether `argument` names a session: a session file, a package folder or
/// a file in one (earlier versions named it without the ending). Anchored:
/// "a.vns.bak" is no session file; no case folding: "a.VNS" neither.
bool namesSession(const QString& argument)
{
    static const QRegularExpression sessionFile(QRegularExpression::anchoredPattern(QStringLiteral(".*\\.vns")));
    static const QRegularExpression package(QStringLiteral("\\.vnsp(_[0-9]+)?$"));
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

} // namespace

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
