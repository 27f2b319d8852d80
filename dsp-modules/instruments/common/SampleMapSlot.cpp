/*
 * Swaps sample maps on the control thread while the audio thread may still play the old one. A
 * load goes through the manager, the type check and the caller's accept before anything visible
 * changes; then the atomic pointer is exchanged and the old map is queued. The two path strings
 * belong to the control thread and change only after the outcome is known.
 */
#include "SampleMapSlot.h"

#include "K7DataText.h"

#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7Patch.h"
#include "K7Samples/Sample.h"

#include <cstring>

SampleMapSlot::SampleMapSlot(content* manager) : m_manager(manager) {}

content* SampleMapSlot::managerOf(qel::INode* parent)
{
    K7Patch* patch = k7PatchOf(parent);
    return patch ? patch->contentManager() : nullptr;
}

SampleMapSlot::~SampleMapSlot()
{
    // The list's destructor releases what is still on it.
    if (SampleMap* map = m_current.exchange(nullptr, std::memory_order_acq_rel))
        map->release();
}

SampleMapSlot::Load SampleMapSlot::load(const char* path, bool again, const std::function<bool(SampleMap&)>& accept)
{
    if (!path || !*path)
        return Load::Failed;
    if (m_path == path && !again)
        return Load::Unchanged;
    K7ContentItem* item = m_manager ? m_manager->load(path, m_sharing, m_mode) : nullptr;
    auto* map = dynamic_cast<SampleMap*>(item);
    if (!map || (accept && !accept(*map))) {
        if (item)
            item->release();
        m_pending = path;
        return Load::Failed;
    }
    // Current first, then the old map onto the list (see the header).
    SampleMap* old = m_current.exchange(map, std::memory_order_acq_rel);
    m_replaced.append(old);
    // Copied before the pending path is cleared, since path may point into that very string when a
    // failed load is retried.
    m_path = path;
    m_pending.clear();
    return Load::Loaded;
}

void SampleMapSlot::unload()
{
    // As a replacement by nothing: no new voice can start on the old map.
    if (SampleMap* old = m_current.exchange(nullptr, std::memory_order_acq_rel))
        m_replaced.append(old);
    m_path.clear();
}

bool SampleMapSlot::loadData(const void* data, int length)
{
    if (!data || length <= 0)
        return false;
    return load(k7DataText(data, length).c_str()) != Load::Failed;
}

const void* SampleMapSlot::pathData(int& length) const
{
    // The length counts the terminator: a path of 4 characters gives 5.
    length = m_path.empty() ? 0 : int(m_path.size()) + 1;
    return m_path.empty() ? nullptr : m_path.c_str();
}

void SampleMapSlot::dropOldestReplaced()
{
    // Without a manager nothing was ever loaded, so nothing waits here.
    if (m_manager)
        m_replaced.popFront(m_manager);
}
