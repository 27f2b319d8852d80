// libFuzzer target: the HALion program reader on any bytes. No field is read
// outside its record (the address sanitizer watches), zones stay sorted,
// and every sample they hold is given back.
#include "FuzzContent.h"

#include "K7ContentManager/SampleMaps.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static content* manager = fuzzcontent::makeManager();
    if (size > (1 << 20))
        return 0;
    fuzzcontent::currentMap().assign(reinterpret_cast<const char*>(data), size);
    auto* bytes = new char[size];
    std::memcpy(bytes, data, size);
    fuzzcontent::exercise(*manager, new SampleMapHalion("/fuzz/maps/program.fxp", bytes, int32_t(size), manager));
    return 0;
}
