#include "platform/heaptuning/HeapTuning.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <malloc.h>
#include <unistd.h>

namespace platform {

namespace {
constexpr std::string_view kHugePageTunable = "glibc.malloc.hugetlb";
}

std::string hugePageMode(std::string_view text)
{
    const size_t open = text.find('[');
    const size_t close = open == std::string_view::npos ? open : text.find(']', open);
    if (close == std::string_view::npos)
        return std::string();
    return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<std::string> heapTunablesToRestartWith(std::string_view mode, const char* tunables,
                                                     const char* preload)
{
    if (mode != "madvise" || (preload && *preload))
        return std::nullopt;
    const std::string_view current = tunables ? tunables : "";
    if (current.find(kHugePageTunable) != std::string_view::npos)
        return std::nullopt;
    std::string next(current);
    if (!next.empty())
        next += ':';
    next += kHugePageTunable;
    next += "=1";
    return next;
}

void restartWithHugePageHeap(char** argv)
{
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const char* before = std::getenv("GLIBC_TUNABLES");
    const std::string original = before ? before : "";
    const std::optional<std::string> tunables =
        heapTunablesToRestartWith(hugePageMode(text), before, std::getenv("LD_PRELOAD"));
    if (!tunables || !argv || !argv[0])
        return;
    // The running binary itself, not whatever argv[0] names, by its own
    // path: started through "/proc/self/exe" the program would be listed
    // as "exe". The restarted program finds the tunable set and goes on.
    char binary[4096];
    const ssize_t length = readlink("/proc/self/exe", binary, sizeof binary - 1);
    if (length <= 0 || size_t(length) >= sizeof binary - 1)
        return;
    binary[length] = '\0';
    if (setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0)
        return;
    execv(binary, argv);
    // Not restarted: go on as started, with the environment as it was.
    if (before)
        setenv("GLIBC_TUNABLES", original.c_str(), 1);
    else
        unsetenv("GLIBC_TUNABLES");
}

void heapForTheEnd()
{
    // Setting the fast bins' bound merges what they hold first.
    mallopt(M_MXFAST, 0);
}

} // namespace platform
