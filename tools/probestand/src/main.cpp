// Probestand: loads one pro-audio driver in a process of its own and tells by
// its exit code alone whether the driver can be created and initialised, so
// that a driver which crashes or misbehaves while loading takes down this
// process and not the program that asked.
//
//     Probestand --type=asio --driver=<name>
//
// Exit codes: 0 the driver was found, created and its init returned 1;
// 1 it was not found, not created, its init returned anything else, or any
// fault or exception happened while it was tested; 2 the command line was
// not accepted. Writes "Testing ASIO driver: <name>" (no line end) once the
// test begins, nothing else. Sets no time limit: the starter kills a probe
// that does not end.
//
// Faults. From the moment the options are accepted, every fatal signal, an
// uncaught exception and every exception thrown anywhere in the process (the
// driver's own, even one it would catch itself) end the process at once with
// code 1: a driver that throws while it loads is not trusted. Nothing is
// unwound or released on that path.
#include "platform/driverlist/AsioDriverList.h"

#include <boost/program_options.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <typeinfo>

namespace {

enum ExitCode { Usable = 0, Failed = 1, BadOptions = 2 };

/// Set once the options are accepted: from then on any exception fails.
volatile std::sig_atomic_t g_trapping = 0;

/// The list index findAsioDriver examined last, so the driver found is
/// closed by its index.
int32_t g_currentIndex = -1;

[[noreturn]] void failNow()
{
    _exit(Failed);
}

extern "C" void onFatalSignal(int)
{
    failNow();
}

void trapEverything()
{
    g_trapping = 1;
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(sig, &action, nullptr);
    std::set_terminate(failNow);
}

void stopTrapping()
{
    g_trapping = 0;
}

asio::AudioDriver* findAsioDriver(AsioDriverList& list, const std::string& name)
{
    for (int32_t i = 0; i < list.asioGetNumDev(); ++i) {
        g_currentIndex = i;
        char listed[AsioDriverList::NameBufferSize];
        if (list.asioGetDriverName(i, listed, sizeof listed) != 0)
            continue;
        if (name != listed)
            continue;
        asio::AudioDriver* driver = nullptr;
        return list.asioOpenDriver(i, &driver) == 0 ? driver : nullptr;
    }
    return nullptr;
}

bool probeAsioDriver(AsioDriverList& list, const std::string& name)
{
    std::fputs("Testing ASIO driver: ", stdout);
    std::fputs(name.c_str(), stdout);
    // A crash below ends the process without flushing.
    std::fflush(stdout);
    asio::AudioDriver* driver = findAsioDriver(list, name);
    if (!driver)
        return false;
    const bool ready = driver->init(nullptr) == 1;
    list.asioCloseDriver(g_currentIndex);
    return ready;
}

} // namespace

// Every throw in the process passes here, the driver libraries' included
// (the program exports it, so it comes first in the lookup). While trapping,
// a throw is a failed test; before, the option parser's errors go on to the
// real one.
// Each compiler has its own declaration of the runtime's entry and refuses
// any other: clang types the thrown type as std::type_info*, g++ as void*.
#if defined(__clang__)
using ThrownType = std::type_info*;
#else
using ThrownType = void*;
#endif
extern "C" __attribute__((visibility("default"), noreturn)) void __cxa_throw(void* object, ThrownType type,
                                                                              void (*destroy)(void*))
{
    if (g_trapping)
        failNow();
    using Throw = void (*)(void*, ThrownType, void (*)(void*));
    static Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (!next)
        std::abort();
    next(object, type, destroy);
    __builtin_unreachable();
}

int main(int argc, char** argv)
{
    namespace po = boost::program_options;
    po::options_description options;
    options.add_options()("type", po::value<std::string>(), "Type of external to test")(
        "driver", po::value<std::string>(), "Driver name");
    // No positional words: an empty description makes any of them an error.
    const po::positional_options_description noPositional;
    po::variables_map values;
    try {
        po::store(po::command_line_parser(argc, argv).options(options).positional(noPositional).run(), values);
        po::notify(values);
    } catch (const std::exception&) {
        return BadOptions;
    }
    if (!values.count("type") || values["type"].as<std::string>() != "asio")
        return BadOptions;
    if (!values.count("driver"))
        return BadOptions;
    const std::string name = values["driver"].as<std::string>();

    trapEverything();
    bool usable = false;
    {
        AsioDriverList list;
        usable = probeAsioDriver(list, name);
        stopTrapping();
    }
    return usable ? Usable : Failed;
}
