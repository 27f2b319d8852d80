#include "K7ContentManager/SampleMaps.h"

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

void ZonedSampleMap::insertZone(SampleZone* zone)
{
    const int order = zone->lowKey * 128 + zone->lowVelocity;
    SampleZone** link = &m_zones;
    while (*link && (*link)->lowKey * 128 + (*link)->lowVelocity <= order)
        link = &(*link)->next;
    zone->next = *link;
    *link = zone;
}
