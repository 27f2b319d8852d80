/*
 * Turns each log message into a single line before an earlier handler writes it. install() keeps
 * that handler and the platform flag in file-level state. From then on writeOneLine() runs on the
 * logging thread, drops some warnings and passes the rest on through oneLine().
 */
#include "startup/LogLines.h"

#include <algorithm>
#include <atomic>

namespace logLines {

namespace {

/// Set once by install(), before any thread logs.
QtMessageHandler s_onward = nullptr;
std::atomic<bool> s_offscreen{false};

bool breaksTheLine(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

void writeOneLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (s_offscreen.load(std::memory_order_relaxed) && type == QtWarningMsg &&
        message.startsWith(QLatin1String("This plugin does not support ")))
        return;
    s_onward(type, context, oneLine(message));
}

} // namespace

QString oneLine(const QString& message)
{
    if (std::none_of(message.begin(), message.end(), [](QChar c) { return breaksTheLine(c.unicode()); }))
        return message;
    QString line;
    line.reserve(message.size() + 16);
    for (const QChar c : message) {
        const char16_t code = c.unicode();
        if (!breaksTheLine(code))
            line += c;
        else if (code == u'\n')
            line += QLatin1String("\\n");
        else if (code == u'\r')
            line += QLatin1String("\\r");
        else if (code == u'\t')
            line += QLatin1String("\\t");
        else if (code <= 0xff)
            line += QStringLiteral("\\x%1").arg(int(code), 2, 16, QLatin1Char('0'));
        else
            line += QStringLiteral("\\u%1").arg(int(code), 4, 16, QLatin1Char('0'));
    }
    return line;
}

void install(bool offscreen)
{
    s_offscreen.store(offscreen, std::memory_order_relaxed);
    // Call it once: a second call would get writeOneLine back as the previous handler, which would
    // then call itself without end.
    s_onward = qInstallMessageHandler(writeOneLine);
}

} // namespace logLines
