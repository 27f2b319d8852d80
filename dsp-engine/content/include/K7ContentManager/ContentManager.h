#pragma once
// The content manager of one engine instance: turns paths into shared,
// counted content items and unloads them when nobody uses them any more.
//
// Modules ask it for the files they play: samples, REX loops, SFZ and HALion
// sample maps, tuning tables and any other data file. A shared item is found
// by its path, so a file that is already loaded is handed out again instead
// of being read twice. An item released to zero uses stays loaded for a few
// idle passes (a patch change that drops a sample and asks for it again at
// once does not reload it) and is unloaded on the fifth aging pass: its use
// count goes 0, -1, -2, -3, -4 and then below -4. Until the count reaches
// -4 a load of the same path revives the item; from -4 on the path reads as
// a new item.
//
// Threads: load, rename and idle run on the control (UI) thread; loads may
// block on the disk. The audio thread never loads; it hands items it no
// longer needs over with K7ContentList::popFront(manager), which only
// appends to the pending releases (K7ContentOwner), and the next idle pass
// releases them. An item handed over while an idle pass runs is released by
// the following pass.
//
// A sample map loads its zones' samples through the manager while it is
// being built, so a map that names itself (directly or through another map)
// would load itself without end: a load of a map that is still being built
// is refused with a warning naming it, and the rest of the map loads. Nor
// does a map load any other map while it is built: a map is never a zone's
// sample, and a chain of maps each naming the next would nest as deep as it
// is long (kMaxMapNesting).
//
// A description whose first byte is 0x01 instead of a path is a DAW region
// (TallyrigRegion): it is mixed into a WAV file in the session folder and
// loaded as a sample.

#include "K7Engine/K7Content.h"
#include "qelBase/PausePoint.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class K7File;
class K7PathHandler;

/// What a content listener is told.
enum class K7ContentEvent : int {
    Loaded = 0,
    Unloaded = 1,
    OpenFailed = 2,       ///< the file could not be opened
    DecodeFailed = 3,     ///< the file could not be read or decoded
    ManagerDestroyed = 4, ///< path null
};

/// Told about loads and unloads on the control thread. Nothing in the engine
/// attaches one; a host may.
class K7ContentListener
{
public:
    virtual ~K7ContentListener();
    virtual void contentEvent(K7ContentEvent event, const char* path) = 0;
};

/// Whether a loaded item goes into the shared list.
enum class K7Sharing { Private, Shared };
/// A quiet load is a background load: a sample keeps at most its first
/// kQuietSeconds, and the listener hears of it when a normal load asks for it.
enum class K7LoadMode { Normal, Quiet };

class content : public K7ContentOwner
{
public:
    /// Files smaller than this many MiB are read whole before decoding.
    static constexpr int kWholeFileMegabytes = 5;
    /// A quiet load keeps this much of a sample: enough to preview it.
    static constexpr float kQuietSeconds = 20.0f;
    /// Files that are no audio are read whole; larger ones are refused.
    static constexpr int64_t kMaxDataFileBytes = 10000000;
    /// An item whose count falls below this is unloaded (see the top).
    static constexpr int kUnloadBelow = -4;
    /// Idle passes between two size reports (two seconds at the 40 ms tick).
    static constexpr int kIdlePassesPerReport = 50;
    /// How many maps may be in the making at once: the one being built.
    static constexpr int kMaxMapNesting = 1;
    /// Paths are handled in a buffer of at least this many bytes; the path
    /// handler may rewrite them in place.
    static constexpr int kPathBufferBytes = 1024;

    /// Builds its path handler through the engine's factory.
    content();
    /// Resolves and opens through `handler` (owned) instead: a host reading
    /// content from somewhere of its own without changing what the engine's
    /// factory hands every other manager. Null takes the factory's.
    explicit content(K7PathHandler* handler);
    /// Releases what is pending, unloads every shared item whatever its use
    /// count (maps before the samples they hold: the list is newest first),
    /// tells the listener ManagerDestroyed and deletes the path handler.
    /// Items modules hold unshared are theirs to release.
    ~content() override;

    /// Control thread. The item for path, or null (a missing, undecodable or
    /// oversize file, a map without zones, a tuning file that gives no table,
    /// a REX loop the library cannot give; the reason goes to the engine's
    /// debug text and the listener, and the manager is left as it was).
    K7ContentItem* load(const char* path, K7Sharing sharing, K7LoadMode mode);
    /// The form with the two flags of the engine's callers.
    K7ContentItem* load(const char* path, bool share, bool quiet)
    {
        return load(path, share ? K7Sharing::Shared : K7Sharing::Private, quiet ? K7LoadMode::Quiet : K7LoadMode::Normal);
    }

    /// Control thread. Every shared item whose path equals oldPath byte for
    /// byte (and that is not about to be unloaded) takes a copy of newPath,
    /// so that a load of newPath shares it. A listener hears Unloaded for the
    /// old path and Loaded for the new one. True when any item was renamed.
    bool rename(const char* oldPath, const char* newPath);

    /// Control thread, from the instance's idle work: releases the pending
    /// items, ages the shared list and unloads what fell below kUnloadBelow,
    /// and every kIdlePassesPerReport passes reports a changed total size.
    void idle();

    /// Control thread. Not owned; null detaches.
    void setListener(K7ContentListener* listener) { m_listener = listener; }
    K7ContentListener* listener() const { return m_listener; }

    /// REX loops render all slices back to back (true, the default) or each
    /// slice at its beat position.
    void setRenderRexWhole(bool whole) { m_renderRexWhole = whole; }
    bool renderRexWhole() const { return m_renderRexWhole; }
    /// Whether 32- and 64-bit float sample data are accepted (true, the
    /// default); also makes rendered regions 32-bit float WAV files instead
    /// of 24-bit ones.
    void setAcceptFloat(bool accept) { m_acceptFloat = accept; }
    bool acceptFloat() const { return m_acceptFloat; }

    /// The shared items, newest first (follow K7ContentItem::next).
    K7ContentItem* sharedItems() const { return m_shared; }
    /// The sum of the shared items' sizes.
    int64_t totalBytes() const { return m_totalBytes; }
    K7PathHandler* pathHandler() const { return m_pathHandler.get(); }

    /// Where a test can make another thread act inside idle().
    enum class PausePoint {
        /// The pending items are released; the shared list is not aged yet.
        IdlePendingReleased,
    };
    /// Tests only: the hook called on the thread that runs idle(). Set while
    /// no thread runs idle().
    qel::PauseSlot<PausePoint>& pausePoints() { return m_pause; }

private:
    K7ContentItem* findShared(const char* path) const;
    K7ContentItem* shareAgain(K7ContentItem* item, K7LoadMode mode);
    K7ContentItem* loadRex(const char* path, std::unique_ptr<K7File> file);
    K7ContentItem* loadSample(const char* path, std::unique_ptr<K7File> file, K7Sharing* sharing, K7LoadMode mode);
    K7ContentItem* loadData(const char* path, std::unique_ptr<K7File> file);
    K7ContentItem* loadMap(const char* path, char* bytes, int size);
    bool isMapBeingLoaded(const char* path) const;
    K7ContentItem* renderRegion(const char* description, K7Sharing sharing);
    K7ContentItem* enter(K7ContentItem* item, K7Sharing sharing, K7LoadMode mode);
    void ageSharedItems();
    void unload(K7ContentItem* item);
    void tell(K7ContentEvent event, const char* path);

    std::unique_ptr<K7PathHandler> m_pathHandler;
    K7ContentListener* m_listener = nullptr;
    bool m_renderRexWhole = true;
    bool m_acceptFloat = true;
    K7ContentItem* m_shared = nullptr;
    int64_t m_totalBytes = 0;
    int64_t m_reportedBytes = 0;
    /// releaseCount() when the last aging pass found nothing left to age.
    int m_releaseCountSeen = 0;
    int m_idleCount = 0;
    /// The maps being built, outermost first, as lexically normal paths.
    std::vector<std::string> m_mapsLoading;
    qel::PauseSlot<PausePoint> m_pause;
};
