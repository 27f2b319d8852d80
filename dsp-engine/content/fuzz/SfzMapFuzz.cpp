// libFuzzer target: the SFZ map reader on any text. Zones stay sorted and
// inside their ranges, and every sample they hold is given back.
#include "FuzzContent.h"

#include "K7ContentManager/SampleMaps.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static content* manager = fuzzcontent::makeManager();
    if (size > (1 << 20))
        return 0;
    fuzzcontent::currentMap().assign(reinterpret_cast<const char*>(data), size);
    auto* text = new char[size];
    std::memcpy(text, data, size);
    fuzzcontent::exercise(*manager, new SampleMapSFZ("/fuzz/maps/map.sfz", text, int32_t(size), manager));
    return 0;
}
