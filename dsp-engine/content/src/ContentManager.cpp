/*
 * Turns a path into a content item (sample, REX file, sample map, tuning table or raw bytes) and
 * keeps the shared ones in a linked list so that later requests get the same item. load searches
 * that list first, then opens the file, lets the decoders try it and passes the result to enter.
 * Sample maps call back into load for their zones while they are being built, so load must cope
 * with re-entry. Items nobody uses stay in the list and can be revived, until repeated calls to
 * idle have aged them enough to be unloaded.
 */
#include "K7ContentManager/ContentManager.h"

#include "K7ContentManager/SampleMaps.h"
#include "K7ContentManager/SampleREX.h"
#include "K7ContentManager/TuningTable.h"

#include "K7Base/K7File.h"
#include "K7Base/k7Debug.h"
#include "K7Engine/K7PathHandler.h"
#include "K7Samples/Sample.h"
#include "K7Samples/SampleFile.h"
#include "K7Samples/TallyrigRegion.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// As the first character of a path, it says that the rest describes a region to render instead of
// naming a file.
constexpr char kRegionMark = 0x01;

// Rex picks its own loader. Files of the other kinds go to the sample decoder first, and their
// kind decides the reader only when that decoder declines them without an error text.
enum class FileKind { Rex, Sfz, Halion, Scala, Tun, Other };

/// The kind of file by the last four characters of its name, in any case.
FileKind kindOf(const char* path)
{
    const size_t n = std::strlen(path);
    if (n < 4)
        return FileKind::Other;
    char key[5] = {};
    // The cast to uint8_t keeps bytes above 127 from reaching tolower as negative numbers, for
    // which it is undefined. "Kit.SFZ" gives the key ".sfz".
    for (int i = 0; i < 4; ++i)
        key[i] = char(std::tolower(uint8_t(path[n - 4 + size_t(i)])));
    struct Entry
    {
        const char* key;
        FileKind kind;
    };
    static const Entry kinds[] = {{".rcy", FileKind::Rex},    {".rex", FileKind::Rex},   {".rx2", FileKind::Rex},
                                  {".sfz", FileKind::Sfz},    {".fxp", FileKind::Halion}, {".scl", FileKind::Scala},
                                  {".tun", FileKind::Tun}};
    for (const Entry& e : kinds) {
        if (std::strcmp(key, e.key) == 0)
            return e.kind;
    }
    return FileKind::Other;
}

/// "/..." or a drive letter ("C:..."): the path handler may map it.
bool isAbsolute(const char* path)
{
    // Reading path[1] stays inside the string: the first byte is at least 'A' by then, so index 1
    // is at worst the terminator.
    return path[0] == '/' || (uint8_t(path[0]) >= 'A' && path[1] == ':');
}

/// The path with "." and ".." folded away, so that "maps/../a.sfz" and
/// "a.sfz" compare as the same file.
std::string lexicallyNormal(const char* path)
{
    return std::filesystem::path(path).lexically_normal().generic_string();
}

} // namespace

K7ContentListener::~K7ContentListener() = default;

content::content() : content(nullptr) {}

// A null handler is replaced at once, which is why the other methods use m_pathHandler without a
// check.
content::content(K7PathHandler* handler) : m_pathHandler(handler ? handler : k7CreatePathHandler())
{
    k7DebugPrint(K7DebugObjectLife, "content %p", static_cast<void*>(this));
}

content::~content()
{
    k7DebugPrint(K7DebugObjectLife, "~content %p", static_cast<void*>(this));
    releasePending();
    // Newest first: a map is always newer than the samples its zones hold
    // (they are loaded or revived before it is entered), so it goes first and
    // its releases reach samples that still exist.
    while (K7ContentItem* item = m_shared) {
        // Unlinked before unload deletes it, since next cannot be read afterwards. Use counts are
        // not consulted here: items still in use go too.
        m_shared = item->next;
        unload(item);
    }
    tell(K7ContentEvent::ManagerDestroyed, nullptr);
}

// Without a listener the event is dropped. The path may point into a local buffer or into an item
// about to be deleted, so a listener that wants to keep it must copy it.
void content::tell(K7ContentEvent event, const char* path)
{
    if (m_listener)
        m_listener->contentEvent(event, path);
}

// ---------------------------------------------------------------------------
// Loading

K7ContentItem* content::load(const char* path, K7Sharing sharing, K7LoadMode mode)
{
    if (!path || !*path)
        return nullptr;
    // The path handler may rewrite an absolute path in place, up to the
    // buffer's capacity.
    const size_t length = std::strlen(path);
    std::vector<char> buffer(std::max(size_t(kPathBufferBytes), length + 1));
    std::memcpy(buffer.data(), path, length + 1);
    // Done before the lookup, which compares byte for byte: "kits\a.wav" and "kits/a.wav" must
    // find the same item.
    std::replace(buffer.begin(), buffer.begin() + std::ptrdiff_t(length), '\\', '/');
    char* p = buffer.data();

    // Branches off before the lookup, so each request for a region renders it anew, even when the
    // description is the same.
    if (p[0] == kRegionMark)
        return renderRegion(p, sharing);

    k7DebugPrint(K7DebugContentLoading, "  content::load %s", p);
    // Must come before findShared, because items are stored under the resolved path.
    if (isAbsolute(p))
        m_pathHandler->resolve(p, int(std::min(buffer.size(), size_t(INT_MAX))));

    if (K7ContentItem* item = findShared(p))
        return shareAgain(item, mode);
    // A map enters the shared list only after its constructor returns, so findShared cannot see it
    // yet. Without this test, a map that names itself, directly or through another map, would be
    // loaded again from within its own loading.
    if (isMapBeingLoaded(p)) {
        k7DebugPrint(K7DebugAlways, "Sample map %s names itself: zone refused", p);
        return nullptr;
    }
    const FileKind kind = kindOf(p);
    // The size of m_mapsLoading is the current nesting depth. Plain samples are still accepted at
    // the limit.
    if ((kind == FileKind::Sfz || kind == FileKind::Halion) && int(m_mapsLoading.size()) >= kMaxMapNesting) {
        k7DebugPrint(K7DebugAlways, "Sample map %s inside a sample map: zone refused", p);
        return nullptr;
    }

    std::unique_ptr<K7File> file(m_pathHandler->open(p));
    if (!file) {
        k7DebugPrint(K7DebugContentLoading, "Could not open file");
        if (mode == K7LoadMode::Normal)
            tell(K7ContentEvent::OpenFailed, p);
        return nullptr;
    }
    // loadSample gets the address of sharing because it may change it to Private. The call has to
    // finish before enter reads the value.
    K7ContentItem* item = kind == FileKind::Rex ? loadRex(p, std::move(file))
                                                : loadSample(p, std::move(file), &sharing, mode);
    return item ? enter(item, sharing, mode) : nullptr;
}

// An item whose count has fallen to kUnloadBelow is still in the list but no longer found, so the
// file is loaded afresh.
K7ContentItem* content::findShared(const char* path) const
{
    for (K7ContentItem* item = m_shared; item; item = item->next) {
        if (item->path && std::strcmp(item->path, path) == 0 && item->uses() > kUnloadBelow)
            return item;
    }
    return nullptr;
}

// Adds one use: a count of 2 becomes 3, while 0 or any negative count becomes 1. An item first
// loaded quietly has its postponed Loaded event sent on the first normal request.
K7ContentItem* content::shareAgain(K7ContentItem* item, K7LoadMode mode)
{
    const int32_t uses = item->uses();
    // An item waiting to be unloaded comes back with one use.
    item->useCount.store(uses > 0 ? uses + 1 : 1, std::memory_order_relaxed);
    k7DebugPrint(K7DebugContentLoading, "    content already loaded - will be shared");
    if (item->notifyPending && mode == K7LoadMode::Normal) {
        item->notifyPending = false;
        tell(K7ContentEvent::Loaded, item->path);
    }
    return item;
}

K7ContentItem* content::loadRex(const char* path, std::unique_ptr<K7File> file)
{
    int size = 0;
    char* bytes = k7ReadAll(file.get(), &size, 0);
    file.reset();
    if (!bytes) {
        tell(K7ContentEvent::DecodeFailed, path);
        return nullptr;
    }
    auto* rex = new SampleREX(path, bytes, size, m_renderRexWhole);
    // A constructor has no result to return, so the error text is what reports failure.
    if (rex->errorText[0]) {
        k7DebugPrint(K7DebugAlways, "%s", rex->errorText);
        tell(K7ContentEvent::DecodeFailed, path);
        delete rex;
        return nullptr;
    }
    return rex;
}

// Decoding has three outcomes: a usable sample; an error text, meaning audio that cannot be used;
// or neither, meaning the file is no audio and goes on to loadData. Quiet mode decodes at most
// kQuietSeconds.
K7ContentItem* content::loadSample(const char* path, std::unique_ptr<K7File> file, K7Sharing* sharing,
                                   K7LoadMode mode)
{
    auto* sample = new Sample(path, nullptr, 0, nullptr);
    char error[sizeof(ChunkParser::errorText)] = {};
    const float maxSeconds = mode == K7LoadMode::Quiet ? kQuietSeconds : 0.0f;
    const bool usable = k7DecodeSample(sample, file.get(), kWholeFileMegabytes, 0, m_acceptFloat, maxSeconds, error);
    if (error[0])
        k7DebugPrint(K7DebugContentLoading, "%s", error);
    if (usable) {
        // A preview cut short must not stand in for the whole file.
        if (sample->framesCut > 0)
            *sharing = K7Sharing::Private;
        return sample;
    }
    delete sample;
    if (error[0]) {
        // An audio file this reader cannot use.
        tell(K7ContentEvent::DecodeFailed, path);
        return nullptr;
    }
    return loadData(path, std::move(file));
}

K7ContentItem* content::loadData(const char* path, std::unique_ptr<K7File> file)
{
    // Checked before reading, so that a huge file is never pulled into memory.
    if (file->length() > kMaxDataFileBytes) {
        k7DebugPrint(K7DebugContentLoading, "File is too big");
        return nullptr;
    }
    int size = 0;
    char* bytes = k7ReadAll(file.get(), &size, 0);
    file.reset();
    if (!bytes) {
        k7DebugPrint(K7DebugContentLoading, "Could not read file");
        return nullptr;
    }
    switch (kindOf(path)) {
    case FileKind::Sfz:
    case FileKind::Halion:
        return loadMap(path, bytes, size);
    case FileKind::Scala:
    case FileKind::Tun: {
        // The readers replace the bytes with a table and update size to match, so the item must be
        // built from the new size.
        char* table = kindOf(path) == FileKind::Scala ? k7ReadScala(bytes, &size) : k7ReadTun(bytes, &size);
        return table ? new K7ContentItem(path, table, size, nullptr) : nullptr;
    }
    default:
        // A file of unknown kind is not an error: its raw bytes become the item.
        return new K7ContentItem(path, bytes, size, nullptr);
    }
}

K7ContentItem* content::loadMap(const char* path, char* bytes, int size)
{
    // Pushed before the constructor runs, because that is where the zones' samples are loaded
    // through this object. The entry must be gone again once it returns, or later loads of this
    // map would be refused.
    m_mapsLoading.push_back(lexicallyNormal(path));
    ZonedSampleMap* map = kindOf(path) == FileKind::Sfz
        ? static_cast<ZonedSampleMap*>(new SampleMapSFZ(path, bytes, size, this))
        : static_cast<ZonedSampleMap*>(new SampleMapHalion(path, bytes, size, this));
    m_mapsLoading.pop_back();
    // A map none of whose samples loaded counts as a failed load.
    if (!map->zones()) {
        delete map;
        return nullptr;
    }
    return map;
}

bool content::isMapBeingLoaded(const char* path) const
{
    // Spares ordinary loads, made outside any map, the cost of normalizing the path.
    if (m_mapsLoading.empty())
        return false;
    const std::string normal = lexicallyNormal(path);
    return std::find(m_mapsLoading.begin(), m_mapsLoading.end(), normal) != m_mapsLoading.end();
}

// A private item is neither listed, counted in m_totalBytes nor announced, so aging and renaming
// never touch it. A shared one goes to the head of the list, which gives the newest-first order
// the destructor relies on.
K7ContentItem* content::enter(K7ContentItem* item, K7Sharing sharing, K7LoadMode mode)
{
    if (sharing == K7Sharing::Private) {
        item->owner = nullptr;
        return item;
    }
    item->owner = this;
    m_totalBytes += item->size;
    item->next = m_shared;
    m_shared = item;
    if (mode == K7LoadMode::Quiet)
        item->notifyPending = true;
    else
        tell(K7ContentEvent::Loaded, item->path);
    return item;
}

// ---------------------------------------------------------------------------
// DAW regions

K7ContentItem* content::renderRegion(const char* description, K7Sharing sharing)
{
    auto* region = new TallyrigRegion(nullptr, description);
    if (region->frames <= 0) {
        delete region;
        return nullptr;
    }
    const char* session = m_pathHandler->lookup("%Session");
    if (!session || !*session) {
        k7DebugPrint(K7DebugAlways, "Render TR regions: No session path");
        delete region;
        return nullptr;
    }
    // The name comes from the description: k7RegionFileName keeps it a plain
    // file name, so the file lands in the session folder.
    const std::string name = k7RegionFileName(description);
    std::string target(session);
    // back() needs a non-empty string, which the session check above guarantees.
    if (target.back() != '/')
        target += '/';
    target += name + ".wav";
    const K7FloatFormat format = m_acceptFloat ? K7FloatFormat::Float32 : K7FloatFormat::Int24;
    bool written = false;
    // The empty name is ruled out first, since it would leave a file called just ".wav".
    if (!name.empty() && k7UniqueFileName(target)) {
        written = k7WriteSampleToWav(region, target.c_str(), K7SamplePath::Remember, format);
        if (!written)
            std::remove(target.c_str()); // nothing half-written stays behind
    }
    if (!written) {
        k7DebugPrint(K7DebugAlways, "Render TR regions: Could not create %s", target.c_str());
        delete region;
        return nullptr;
    }
    // Strictly less, to leave room for the terminator. A longer path skips this step and the
    // region's path is not set here.
    if (target.size() < size_t(kPathBufferBytes)) {
        char mapped[kPathBufferBytes];
        std::memcpy(mapped, target.c_str(), target.size() + 1);
        m_pathHandler->resolve(mapped, kPathBufferBytes);
        region->setPath(mapped);
    }
    return enter(region, sharing, K7LoadMode::Normal);
}

// ---------------------------------------------------------------------------
// Renaming, aging and unloading

bool content::rename(const char* oldPath, const char* newPath)
{
    if (!oldPath || !newPath)
        return false;
    // oldPath may be an item's own path, which setPath frees.
    const std::string old(oldPath);
    bool renamed = false;
    // Goes on after a match, so every findable item with that path is renamed. Listeners see each
    // one as an unload of the old path followed by a load of the new.
    for (K7ContentItem* item = m_shared; item; item = item->next) {
        if (!item->path || old != item->path || item->uses() <= kUnloadBelow)
            continue;
        item->setPath(newPath);
        renamed = true;
        tell(K7ContentEvent::Unloaded, old.c_str());
        tell(K7ContentEvent::Loaded, newPath);
    }
    return renamed;
}

void content::idle()
{
    releasePending();
    m_pause.pass(PausePoint::IdlePendingReleased);
    // The list is walked only while there are releases not yet dealt with, so idle calls cost
    // little when nothing has changed.
    if (releaseCount() != m_releaseCountSeen)
        ageSharedItems();
    if (++m_idleCount > kIdlePassesPerReport) {
        m_idleCount = 0;
        if (m_totalBytes != m_reportedBytes) {
            k7DebugPrint(K7DebugContentLoading, "  content = %" PRId64 " bytes (was: %" PRId64 ")", m_totalBytes,
                         m_reportedBytes);
            m_reportedBytes = m_totalBytes;
        }
    }
}

// Lowers the count of each unused item by one per pass. If kUnloadBelow were -2, a count of 0
// would go to -1, then -2, and the third pass would reach -3 and unload the item. Items in use are
// left alone.
void content::ageSharedItems()
{
    bool aged = false;
    // Points at the link leading to the current item, so the head and later items are removed
    // alike. After a removal it stays put, as it already leads to the next item.
    K7ContentItem** link = &m_shared;
    while (K7ContentItem* item = *link) {
        const int32_t uses = item->uses();
        if (uses > 0) {
            link = &item->next;
            continue;
        }
        aged = true;
        item->useCount.store(uses - 1, std::memory_order_relaxed);
        if (uses - 1 < kUnloadBelow) {
            *link = item->next;
            unload(item);
        } else {
            link = &item->next;
        }
    }
    // The pass after an unload still runs once more, and finds the releases
    // an unloaded map made.
    if (!aged)
        m_releaseCountSeen = releaseCount();
}

// The caller must have taken the item off the list already. The event comes before the delete
// because the path belongs to the item, and the size taken off here is the one enter added.
void content::unload(K7ContentItem* item)
{
    k7DebugPrint(K7DebugContentLoading, "  unload shared content: %s", item->path ? item->path : "");
    tell(K7ContentEvent::Unloaded, item->path);
    m_totalBytes -= item->size;
    delete item;
}
