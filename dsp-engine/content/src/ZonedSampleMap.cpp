#include "K7ContentManager/SampleMaps.h"

#include <algorithm>

ZonedSampleMap::ZonedSampleMap(const char* path) : SampleMap(path, nullptr, 0, nullptr)
{
}

ZonedSampleMap::~ZonedSampleMap()
{
    while (SampleZone* zone = m_zones) {
        m_zones = zone->next;
        if (zone->sample)
            zone->sample->release();
        delete zone;
    }
}

SampleZone* ZonedSampleMap::zoneFor(int key, int velocity)
{
    for (SampleZone* zone = m_zones; zone; zone = zone->next) {
        if (zone->lowKey <= key && key <= zone->highKey && zone->lowVelocity <= velocity
            && velocity <= zone->highVelocity)
            return zone;
    }
    return nullptr;
}

int ZonedSampleMap::zoneCount() const
{
    int n = 0;
    for (const SampleZone* zone = m_zones; zone; zone = zone->next)
        ++n;
    return n;
}

void ZonedSampleMap::setZones(std::vector<SampleZone*> zones)
{
    // One sort of the whole list: inserting zone by zone into a linked list
    // costs a walk per zone, and maps of hundreds of thousands of regions
    // fit in a map file.
    auto order = [](const SampleZone* z) { return z->lowKey * 128 + z->lowVelocity; };
    std::stable_sort(zones.begin(), zones.end(),
                     [&](const SampleZone* a, const SampleZone* b) { return order(a) < order(b); });
    SampleZone** link = &m_zones;
    for (SampleZone* zone : zones) {
        zone->next = nullptr;
        *link = zone;
        link = &zone->next;
    }
}
