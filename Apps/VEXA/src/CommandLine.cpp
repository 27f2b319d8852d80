#include "CommandLine.h"

#include <QRegularExpression>

CommandLine CommandLine::parse(const QStringList& arguments)
{
    // Anchored: "a.vns.bak" is no session file; no case folding: "a.VNS"
    // neither.
    static const QRegularExpression sessionFile(QRegularExpression::anchoredPattern(QStringLiteral(".*\\.vns")));

    CommandLine line;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (line.sessionIndex < 0 && sessionFile.match(argument).hasMatch())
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
