// libFuzzer target: the Scala and ".tun" readers on any text. A table, when
// one comes back, has a count its consumers can use as a period, finite
// entries and a terminated name.
#include "K7ContentManager/TuningTable.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace {

void check(char* (*reader)(char*, int*), const uint8_t* data, size_t size, int lowestCount, int highestCount)
{
    auto* bytes = new char[size];
    std::memcpy(bytes, data, size);
    int length = int(size);
    const std::unique_ptr<char[]> table(reader(bytes, &length));
    if (!table) {
        if (length != 0)
            __builtin_trap();
        return;
    }
    K7TuningTable t;
    std::memcpy(&t, table.get(), sizeof t);
    if (length != int(sizeof t) || t.count < lowestCount || t.count > highestCount || t.name[127] != 0
        || std::strlen(t.name) > 127)
        __builtin_trap();
    for (float e : t.entries) {
        if (!std::isfinite(e))
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1 << 20))
        return 0;
    check(&k7ReadScala, data, size, 1, K7TuningTable::kMaxDegrees);
    check(&k7ReadTun, data, size, 0, 127);
    return 0;
}
