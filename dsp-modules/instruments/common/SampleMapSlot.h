#pragma once
// The sample map a sample instrument plays, loaded on the control thread
// through the patch's content manager and read by the audio thread, with
// the maps it replaced kept until no voice plays from them.
//
// Hand-over: load builds the new map completely (content::load), stores it
// as the current map (release), then appends the map it replaced to the
// replaced list, whose link the audio thread reads with acquire. So an
// audio thread that sees a map on the replaced list also sees its
// successor as current: from then on no new voice can start on the old
// map. The audio thread looks at the oldest replaced map once per block and,
// when none of its voices plays from it, unlinks it towards the manager
// (K7ContentList::popFront), which releases it on its next idle pass on the
// control thread: a map is never freed while a voice may read it, and the
// audio thread neither frees nor allocates.
//
// A load that fails keeps the map that plays and answers false; its path is
// kept as the pending path (content that may still appear), and asking for
// it again loads again. Asking for the path that plays changes nothing.
//
// Threads: load, path, pendingPath and destruction on the control thread;
// current, dropUnplayed and hasReplaced on the audio thread.

#include "K7ContentManager/ContentManager.h"
#include "K7Engine/K7Content.h"

#include <atomic>
#include <functional>
#include <string>

class SampleMap;

namespace qel {
class INode;
}

class SampleMapSlot
{
public:
    /// manager may be null: then nothing loads.
    explicit SampleMapSlot(content* manager);
    /// The content manager of the patch a module's parent belongs to; null
    /// outside a patch.
    static content* managerOf(qel::INode* parent);
    /// Releases the current map and every replaced one. No voice may play.
    ~SampleMapSlot();
    SampleMapSlot(const SampleMapSlot&) = delete;
    SampleMapSlot& operator=(const SampleMapSlot&) = delete;

    enum class Load { Loaded, Unchanged, Failed };
    /// Control thread. Unchanged for the path that plays (unless `again`
    /// asks for a fresh load); Failed (nothing changed but the pending path)
    /// for an empty path, a file that does not load or content that is no
    /// sample map.
    /// accept, when given, sees the new map before it becomes current and
    /// may refuse it (Failed); a module publishes what it derives from the
    /// map there, before the map it replaces goes on the replaced list.
    Load load(const char* path, bool again = false, const std::function<bool(SampleMap&)>& accept = {});
    /// Control thread: no map plays from now on; the one that played waits
    /// on the replaced list like a replaced map. The pending path is kept.
    void unload();
    /// Control thread: how the manager loads (the default: shared, normal).
    void setLoadMode(K7LoadMode mode) { m_mode = mode; }
    K7LoadMode loadMode() const { return m_mode; }
    void setSharing(K7Sharing sharing) { m_sharing = sharing; }
    /// Control thread: forgets the pending path.
    void clearPending() { m_pending.clear(); }
    /// Control thread, for a module's content data: loads the path in the
    /// first `length` bytes (up to a terminator). Whether the map asked for
    /// plays now; false for no text.
    bool loadData(const void* data, int length);

    /// Control thread: the path of the map that plays; empty without one.
    const std::string& path() const { return m_path; }
    /// Control thread, for a module's content data: the path that plays
    /// with its terminator; null and 0 without one.
    const void* pathData(int& length) const;
    /// Control thread: the last path that failed to load since the last
    /// successful load; empty when none.
    const std::string& pendingPath() const { return m_pending; }
    /// Control thread: the path a content row shows: the one waiting to
    /// load, else the one that plays.
    const std::string& shownPath() const { return m_pending.empty() ? m_path : m_pending; }

    /// Audio thread: the map new notes play from; null without one.
    SampleMap* current() const { return m_current.load(std::memory_order_acquire); }
    /// Audio thread, once per block: hands the oldest replaced map to the
    /// manager unless plays(map) says a voice still plays from it.
    template <class Plays>
    void dropUnplayed(Plays&& plays)
    {
        if (const K7ContentItem* old = m_replaced.front()) {
            if (!plays(old))
                dropOldestReplaced();
        }
    }
    /// Audio thread: whether replaced maps wait.
    bool hasReplaced() const { return m_replaced.front() != nullptr; }

private:
    void dropOldestReplaced();

    content* m_manager;
    K7LoadMode m_mode = K7LoadMode::Normal;
    K7Sharing m_sharing = K7Sharing::Shared;
    std::atomic<SampleMap*> m_current{nullptr};
    std::string m_path;
    std::string m_pending;
    K7ContentList m_replaced;
};
