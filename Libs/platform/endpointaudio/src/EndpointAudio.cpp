/*
 * Turns endpoint result codes into the text shown for them and supplies the auto-reset event an
 * audio thread sleeps on. The event is a file descriptor: set() adds to its counter from one
 * thread, and wait() polls it and then empties it through clear() on another. The default
 * AudioClient wait rests on that event alone, so a backend with its own idea of a period overrides
 * it.
 */
#include "platform/endpointaudio/EndpointAudio.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace endpointaudio {

// Ok and False both give an empty string, so a caller has to look at the Result itself to tell
// them apart.
std::string resultName(Result r)
{
    switch (r) {
    case Result::Ok:
    case Result::False: return {};
    case Result::Pointer: return "E_POINTER";
    case Result::InvalidArg: return "E_INVALIDARG";
    case Result::NotInitialized: return "AUDCLNT_E_NOT_INITIALIZED";
    case Result::AlreadyInitialized: return "AUDCLNT_E_ALREADY_INITIALIZED";
    case Result::WrongEndpointType: return "AUDCLNT_E_WRONG_ENDPOINT_TYPE";
    case Result::DeviceInvalidated: return "AUDCLNT_E_DEVICE_INVALIDATED";
    case Result::NotStopped: return "AUDCLNT_E_NOT_STOPPED";
    case Result::BufferTooLarge: return "AUDCLNT_E_BUFFER_TOO_LARGE";
    case Result::OutOfOrder: return "AUDCLNT_E_OUT_OF_ORDER";
    case Result::UnsupportedFormat: return "AUDCLNT_E_UNSUPPORTED_FORMAT";
    case Result::InvalidSize: return "AUDCLNT_E_INVALID_SIZE";
    case Result::DeviceInUse: return "AUDCLNT_E_DEVICE_IN_USE";
    case Result::BufferOperationPending: return "AUDCLNT_E_BUFFER_OPERATION_PENDING";
    case Result::ThreadNotRegistered: return "AUDCLNT_E_THREAD_NOT_REGISTERED";
    case Result::ExclusiveModeNotAllowed: return "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED";
    case Result::EndpointCreateFailed: return "AUDCLNT_E_ENDPOINT_CREATE_FAILED";
    case Result::ServiceNotRunning: return "AUDCLNT_E_SERVICE_NOT_RUNNING";
    case Result::EventHandleNotExpected: return "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED";
    case Result::ExclusiveModeOnly: return "AUDCLNT_E_EXCLUSIVE_MODE_ONLY";
    case Result::BufDurationPeriodNotEqual: return "AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL";
    case Result::EventHandleNotSet: return "AUDCLNT_E_EVENTHANDLE_NOT_SET";
    case Result::IncorrectBufferSize: return "AUDCLNT_E_INCORRECT_BUFFER_SIZE";
    case Result::BufferSizeError: return "AUDCLNT_E_BUFFER_SIZE_ERROR";
    case Result::CpuUsageExceeded: return "AUDCLNT_E_CPUUSAGE_EXCEEDED";
    case Result::BufferError: return "AUDCLNT_E_BUFFER_ERROR";
    case Result::BufferSizeNotAligned: return "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED";
    case Result::InvalidDevicePeriod: return "AUDCLNT_E_INVALID_DEVICE_PERIOD";
    case Result::NotInitialisedForThread: return "CO_E_NOTINITIALIZED:  you must call CoInitialize() before Pa_OpenStream()";
    // Listed rather than left to a default label, so that a compiler's switch warning can point
    // out an enumerator added later.
    case Result::NotFound:
    case Result::Unexpected: break;
    }
    return "UNKNOWN ERROR";
}

// An eventfd in non-semaphore mode: set() adds 1, a read takes the whole
// count back to 0, which is exactly an auto-reset event that remembers one
// set() made before the wait.
EndpointEvent::EndpointEvent()
    : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    // Throwing here means no EndpointEvent ever exists without a descriptor, so the destructor
    // closes without a check.
    if (m_fd < 0)
        throw std::runtime_error("eventfd failed");
}

EndpointEvent::~EndpointEvent() { ::close(m_fd); }

void EndpointEvent::set()
{
    const uint64_t one = 1;
    // EAGAIN only at a counter of 2^64-2: the event is set anyway.
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

void EndpointEvent::clear()
{
    // The descriptor is non-blocking, so reading an event that is not set returns at once and
    // leaves it unset.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(m_fd, &count, sizeof count);
}

bool EndpointEvent::wait(std::chrono::milliseconds timeout)
{
    pollfd p{m_fd, POLLIN, 0};
    int r;
    do {
        // A signal handler can interrupt poll; without the retry that would be reported as a
        // time-out.
        r = ::poll(&p, 1, int(timeout.count()));
    } while (r < 0 && errno == EINTR);
    // Zero is a time-out and a negative value a poll error; callers see false for both.
    if (r <= 0)
        return false;
    clear();
    return true;
}

// Clients are deleted through a pointer to this base, so the destructor has to stay virtual.
AudioClient::~AudioClient() = default;

WaitOutcome AudioClient::waitForPeriod(EndpointEvent& event, std::chrono::milliseconds timeout)
{
    return event.wait(timeout) ? WaitOutcome::Signalled : WaitOutcome::TimedOut;
}

Endpoint::~Endpoint() = default;
EndpointApi::~EndpointApi() = default;

} // namespace endpointaudio
