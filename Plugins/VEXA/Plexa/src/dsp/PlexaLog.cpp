/*
 * Formats diagnostic lines into a fixed stack buffer behind a common prefix. Both public functions
 * share formatLine(), so the text one returns matches what the other logs.
 */
#include "PlexaLog.h"

#include "K7Engine/k7CLocale.h"

#include <cstdarg>
#include <cstring>

// Warning is the lowest level on by default, so debug lines stay off until enabled.
Q_LOGGING_CATEGORY(plexaCategory, "varnel.plexa", QtWarningMsg)

namespace {

const char kLinePrefix[] = "Plexa ";

void formatLine(char (&line)[PlexaLogLineSize], const char* format, va_list args)
{
    constexpr size_t prefix = sizeof kLinePrefix - 1;
    std::memcpy(line, kLinePrefix, prefix);
    line[prefix] = 0;
    k7VFormatC(line + prefix, sizeof line - prefix, format, args);
}

} // namespace

void plexaFormatLine(char (&line)[PlexaLogLineSize], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    formatLine(line, format, args);
    va_end(args);
}

void plexaLog(const char* format, ...)
{
    // Tested first so a disabled category costs no formatting.
    if (!plexaCategory().isDebugEnabled())
        return;
    char line[PlexaLogLineSize];
    va_list args;
    va_start(args, format);
    formatLine(line, format, args);
    va_end(args);
    qCDebug(plexaCategory).noquote() << line;
}
