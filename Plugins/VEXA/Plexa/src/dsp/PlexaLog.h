#pragma once
// The synth engine's diagnostic lines: printf-style, numbers in the C locale,
// "Plexa " in front, at most 255 bytes (a longer line is cut, never
// overflowed), written at debug level to the logging category
// "varnel.plexa", which a user turns on with QT_LOGGING_RULES.
//
// Main thread: a line allocates when it is written, so nothing on the audio
// thread logs.

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(plexaCategory)

/// The longest line in bytes, terminator included.
constexpr int PlexaLogLineSize = 256;

void plexaLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

/// The text plexaLog would write for `format`, without writing it.
void plexaFormatLine(char (&line)[PlexaLogLineSize], const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
