#pragma once
// The engine's levelled debug text.
//
// k7DebugPrint formats a line (at most 1023 characters) and, when its level
// mask is 0 or shares a bit with the current level, queues "[K7] text\n" for
// output. Queuing never blocks, allocates or makes a system call: lines go
// into a fixed ring of slots that an output thread, started when the library
// is loaded, looks into every 20 ms and drains to the sink; so the audio
// thread may print. When the ring is full the line is dropped and counted.
//
// Level bits: 1 object life, 4 patch loading, 32 content loading; a mask of 0
// always prints.
//
// The lines go to the program's log as debug messages of the category
// "varnel.engine", which is off unless the logging rules turn it on
// (QT_LOGGING_RULES="varnel.engine.debug=true"); while it is off, and no
// other sink is set, a line is dropped before it is formatted.

#include <cstdint>

enum K7DebugLevel : int {
    K7DebugAlways = 0,
    K7DebugObjectLife = 1,
    K7DebugPatchLoading = 4,
    K7DebugContentLoading = 32,
};

/// Receives one finished line, "[K7] text\n", on the output thread.
using K7DebugSink = void (*)(const char* line);

void k7DebugPrint(int levelMask, const char* format, ...) __attribute__((format(printf, 2, 3)));
void k7SetDebugLevel(int level);
int k7DebugLevel();

/// Replaces the output (null: the log, the default). A sink set here gets
/// every line the level lets through, whatever the logging rules say.
void k7SetDebugSink(K7DebugSink sink);
/// Waits until every line queued so far has reached the sink. Blocks: never
/// call it on the audio thread, nor from the sink itself.
void k7DebugFlush();
/// Lines dropped because the ring was full, since the start.
uint64_t k7DebugDroppedLines();
