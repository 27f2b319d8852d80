#pragma once
// Error reporting and the retry rule shared by the MIDI devices. Port calls
// on a buffer or a close answer StillPlaying while the port still holds
// buffers; the caller retries 1 ms apart, at most `retries` more times (0:
// without limit). Any other answer, an error included, ends the wait.
// Each function takes the calling source file and line for its log line.

#include "platform/midiports/MidiPorts.h"

namespace MidiPortUtils {

/// The retries the devices allow a buffer or close call: about two seconds.
constexpr int kDefaultRetries = 2000;

/// True for NoError; otherwise logs "file(line): Error encountered: " with the
/// port's text and the code, and answers false.
bool checkError(platform::MidiResult result, const platform::MidiPorts& ports, const char* file, int line);

/// Calls `call` under the retry rule. False, after the warning
/// "file(line): <what>: timeout exceeded", when the retries ran out.
template <class Call>
bool waitFor(Call&& call, int retries, const char* what, const char* file, int line);

void sleepOneRetry();
void logTimeout(const char* what, const char* file, int line);

template <class Call>
bool waitFor(Call&& call, int retries, const char* what, const char* file, int line)
{
    int attempts = 0;
    while (call() == platform::MidiResult::StillPlaying) {
        if (retries != 0 && attempts >= retries) {
            logTimeout(what, file, line);
            return false;
        }
        ++attempts;
        sleepOneRetry();
    }
    return true;
}

} // namespace MidiPortUtils

#define MIDI_WAIT_FOR_FUNCTION(call, retries) \
    MidiPortUtils::waitFor((call), (retries), "midiWaitForFunction", __FILE__, __LINE__)
#define MIDI_WAIT_FOR_CLOSE(call, retries) \
    MidiPortUtils::waitFor((call), (retries), "midiWaitForClose", __FILE__, __LINE__)
#define MIDI_CHECK_ERROR(result, ports) MidiPortUtils::checkError((result), (ports), __FILE__, __LINE__)
