#include "SampleMapSlot.h"

#include "K7ContentManager/ContentManager.h"
#include "K7Samples/Sample.h"

SampleMapSlot::SampleMapSlot(content* manager) : m_manager(manager) {}

SampleMapSlot::~SampleMapSlot()
{
    // The list's destructor releases what is still on it.
    if (SampleMap* map = m_current.exchange(nullptr, std::memory_order_acq_rel))
        map->release();
}

SampleMapSlot::Load SampleMapSlot::load(const char* path)
{
    if (!path || !*path)
        return Load::Failed;
    if (m_path == path)
        return Load::Unchanged;
    K7ContentItem* item = m_manager ? m_manager->load(path, K7Sharing::Shared, K7LoadMode::Normal) : nullptr;
    auto* map = dynamic_cast<SampleMap*>(item);
    if (!map) {
        if (item)
            item->release();
        m_pending = path;
        return Load::Failed;
    }
    // Current first, then the old map onto the list (see the header).
    SampleMap* old = m_current.exchange(map, std::memory_order_acq_rel);
    m_replaced.append(old);
    m_path = path;
    m_pending.clear();
    return Load::Loaded;
}

void SampleMapSlot::dropOldestReplaced()
{
    if (m_manager)
        m_replaced.popFront(m_manager);
}
