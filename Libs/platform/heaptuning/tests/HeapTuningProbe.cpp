// Restarts as the program does, then prints the tunables it runs with.
#include "platform/heaptuning/HeapTuning.h"

#include <cstdio>
#include <cstdlib>

int main(int, char** argv)
{
    platform::restartWithHugePageHeap(argv);
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::printf("%s\n", tunables ? tunables : "");
    return 0;
}
