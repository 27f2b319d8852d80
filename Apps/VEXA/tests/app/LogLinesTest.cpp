// The program's log lines: whatever a message holds (a path a song names
// with a newline in it, a terminal's escape, Unicode's line separator), it
// is written as one line, every such character escaped and the rest as it
// was.

#include "startup/LogLines.h"

#include <gtest/gtest.h>

namespace loglinestest {

TEST(LogLines, EveryCharacterThatBreaksALineIsEscapedAndTheRestKept)
{
    const struct
    {
        const char* what;
        QString message;
        QString line;
    } rows[] = {
        {"plain", QStringLiteral("Plexa: no content at \"/songs/Ünïcode ♪\""), QStringLiteral("Plexa: no content at \"/songs/Ünïcode ♪\"")},
        {"newline", QStringLiteral("at \"/a\nForged: line\""), QStringLiteral("at \"/a\\nForged: line\"")},
        {"carriage return and tab", QStringLiteral("a\rb\tc"), QStringLiteral("a\\rb\\tc")},
        {"terminal escape", QStringLiteral("a\x1b[2Jb"), QStringLiteral("a\\x1b[2Jb")},
        {"NUL and DEL", QString(QChar(0)) + QStringLiteral("x\x7f"), QStringLiteral("\\x00x\\x7f")},
        {"next line (C1)", QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"), QStringLiteral("a\\x85b")},
        {"line and paragraph separators", QStringLiteral("a") + QChar(0x2028) + QChar(0x2029) + QStringLiteral("b"),
         QStringLiteral("a\\u2028\\u2029b")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(logLines::oneLine(row.message).toStdString(), row.line.toStdString()) << row.what;
}

} // namespace loglinestest
