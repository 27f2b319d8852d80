/*
 * Keeps the banks of one content location, hands out their entries, and loads and frees the data
 * behind them while the audio thread may be reading. setLocation builds a fresh set of tables from
 * a container file or a folder tree and swaps it in whole, retiring the old banks. element and
 * release just count uses; service, called again and again, does the loading and freeing those
 * counts ask for, in small steps. What leaves an atomic slot waits in the dispose queue until the
 * render clock shows that no block can still hold it. The tables and counts have no lock here.
 */
#include "QVPlexaContent.h"

#include "PlexaBank.h"
#include "PlexaContainer.h"
#include "PlexaFX.h"
#include "PlexaFile.h"
#include "PlexaLog.h"
#include "PlexaSampleBlock.h"
#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"
#include "qelBase/ByteOrder.h"

#include <algorithm>
#include <cstdio>

namespace {

using Kind = QVPlexaContent::Kind;

struct KindFolder
{
    Kind kind;
    const char* folder;
};
// The order the folders are scanned in.
constexpr KindFolder kScanOrder[] = {
    {Kind::Samples, "Samples/"},       {Kind::UserSamples, "UserSamples/"}, {Kind::Patches, "Patches/"},
    {Kind::Wavetables, "Wavetables/"}, {Kind::Drawbars, "Drawbars/"},       {Kind::Tunings, "Tunings/"},
    {Kind::Phrases, "Phrases/"},
};
// Indexed by kind number less 1, as Tables::banks is, so the order must follow the enum.
constexpr const char* kHeadings[] = {"Patch Banks",  "Sample Banks", "Wavetable Banks",  "Tuning Banks",
                                     "Drawbar Banks", "Phrase Banks", "User Sample Banks"};
// Kinds whose entries are acquired and loaded in service.
constexpr Kind kServicedKinds[] = {Kind::Samples, Kind::Wavetables, Kind::Tunings, Kind::Drawbars,
                                   Kind::UserSamples};
constexpr int kKindCount = 7;
// User samples must stay the last kind: the six before it take BankSlots each, so publishedIndex
// can multiply by BankSlots for every kind and the longer run sits at the end.
constexpr int kPublishedSlots = 6 * QVPlexaContent::BankSlots + QVPlexaContent::UserSampleBankSlots;
// What a bank's service step reports beyond the kind.
constexpr int kNewerRequest = 99;
// The flags are added to the kind number (1 to 7), whose low bits stay readable: kind 2 with
// alternates loaded reports 0x202. service just asks whether the result is 0.
constexpr int kLoadedAlternates = 0x200;
constexpr int kLoadedUserSamples = 0x800;
constexpr int kFreedUserSample = 0x1000;

int slotsOf(Kind kind)
{
    return kind == Kind::UserSamples ? QVPlexaContent::UserSampleBankSlots : QVPlexaContent::BankSlots;
}

int publishedIndex(Kind kind, int bank)
{
    return (int(kind) - 1) * QVPlexaContent::BankSlots + bank;
}

bool validKind(Kind kind)
{
    // Kind numbers start at 1; 0 or a number past the last kind would index outside the tables.
    return int(kind) >= 1 && int(kind) <= kKindCount;
}

} // namespace

/// The banks of one location, by kind and number, and its container file.
struct QVPlexaContent::Tables
{
    std::vector<std::unique_ptr<PlexaBank>> banks[kKindCount];
    std::shared_ptr<QVPlexaFile> container;
    // Not owned: each points at a record held by one of the banks above. Moving a bank's
    // unique_ptr into its slot does not move the bank, so the pointer stays good as long as the
    // bank lives.
    const uint8_t* extra[ExtraSlots] = {};

    Tables()
    {
        for (int k = 0; k < kKindCount; ++k)
            banks[k].resize(size_t(slotsOf(Kind(k + 1))));
    }
    std::unique_ptr<PlexaBank>& at(Kind kind, int number) { return banks[int(kind) - 1][size_t(number)]; }
};

/// A bank of an earlier location: kept until nothing holds its entries.
struct QVPlexaContent::Retired
{
    // Where the bank stood, so that release can match it by the kind and number the caller still
    // uses.
    Kind kind;
    int number;
    std::unique_ptr<PlexaBank> bank;
    std::shared_ptr<QVPlexaFile> container;
};

// Defaulted here because destroying or assigning the owned pointers needs the complete types of
// the bank, block and effect.
QVPlexaContent::Disposal::Disposal() = default;
QVPlexaContent::Disposal::Disposal(Disposal&&) noexcept = default;
QVPlexaContent::Disposal& QVPlexaContent::Disposal::operator=(Disposal&&) noexcept = default;
QVPlexaContent::Disposal::~Disposal() = default;

QVPlexaContent::QVPlexaContent()
    : m_files(std::make_unique<qvPlexaFileFactory>()), m_tables(std::make_unique<Tables>()),
      m_published(new std::atomic<PlexaBank*>[kPublishedSlots])
{
    // The array comes from a plain new, so every slot is set before use. Relaxed order is enough,
    // as no other thread can know the object yet.
    for (int i = 0; i < kPublishedSlots; ++i)
        m_published[i].store(nullptr, std::memory_order_relaxed);
}

QVPlexaContent::~QVPlexaContent() = default;

int QVPlexaContent::retiredBanks() const
{
    return int(m_retired.size());
}

void QVPlexaContent::setFileFactory(std::unique_ptr<qvPlexaFileFactory> factory)
{
    if (factory)
        m_files = std::move(factory);
}

// -- Location ---------------------------------------------------------------------------------------------

bool QVPlexaContent::readBanks(Tables& tables, const std::string& folder) const
{
    // Becomes true once a sample, patch, wavetable or drawbar bank is kept. A folder with just
    // tunings, phrases or user samples does not count as a content location.
    bool yielded = false;
    PlexaFolderLister lister;
    for (const KindFolder& k : kScanOrder) {
        const std::string kindFolder = folder + k.folder;
        lister.open(kindFolder);
        std::string entry;
        for (PlexaFolderLister::Entry type; (type = lister.next(entry)) != PlexaFolderLister::End;) {
            int number = 0;
            std::string name;
            if (!plexa::parseBankName(entry, slotsOf(k.kind), k.kind == Kind::UserSamples, number, name))
                continue;
            // The first bank listed under a number keeps it.
            std::unique_ptr<PlexaBank>& slot = tables.at(k.kind, number);
            if (slot)
                continue;
            const bool folderBank = type == PlexaFolderLister::Folder;
            // A folder bank's path gets a closing slash, a bank file's path does not; the listing
            // type also picks the reader used on the next line.
            auto bank = std::make_unique<PlexaBank>(k.kind, kindFolder + entry + (folderBank ? "/" : ""), name);
            const bool read = folderBank ? bank->readFolder(*m_files) : bank->readFile(*m_files);
            // A bank file's header names its kind; in the wrong folder it is
            // not that folder's bank.
            if (!read || bank->kind() != k.kind)
                continue;
            // Set after the bank has passed its checks, so a rejected bank leaves no pointer
            // behind. If two kept banks name the same extra slot, the later one wins.
            if (bank->extraSlot() >= 0)
                tables.extra[bank->extraSlot()] = bank->extraRecord();
            slot = std::move(bank);
            if (k.kind == Kind::Samples || k.kind == Kind::Patches || k.kind == Kind::Wavetables
                || k.kind == Kind::Drawbars)
                yielded = true;
        }
        lister.close();
    }
    return yielded;
}

// Everything is read into new tables first, and the members change only after that succeeded: on
// false the old location is still in use. An empty path is refused at once. `refusal` is filled
// whenever the path is tried as a file, even if the folder scan then succeeds.
bool QVPlexaContent::setLocation(const std::string& path, bool listing, std::string* refusal)
{
    if (path.empty())
        return false;
    auto tables = std::make_unique<Tables>();
    std::string folder = path;
    bool opened = false;
    std::string listingFile;
    const char last = path.back();
    // A path that ends in a separator is a folder. Any other is tried as a container file first,
    // opened with a default factory and not with the one set by setFileFactory.
    if (last != '/' && last != '\\') {
        std::shared_ptr<QVPlexaFile> file = qvPlexaFileFactory().open(path, "rb");
        if (refusal)
            *refusal = file->refusal();
        std::vector<PlexaContainerMember> members;
        if (file->isOpen() && readContainer(*file, path, members)) {
            for (const PlexaContainerMember& m : members) {
                auto bank = std::make_unique<PlexaBank>(Kind::Patches, path, m.name);
                // The member is read in place, from its offset in the open container. One that
                // cannot be read is skipped and the rest still load.
                if (!bank->readFile(*m_files, file, m.dataOffset, m.size))
                    continue;
                std::unique_ptr<PlexaBank>& slot = tables->at(bank->kind(), m.bank);
                if (slot)
                    continue;
                if (bank->extraSlot() >= 0)
                    tables->extra[bank->extraSlot()] = bank->extraRecord();
                slot = std::move(bank);
            }
            tables->container = file;
            opened = true;
            listingFile = path + "content.txt";
        } else {
            // Falls back to the folder the file would be in: "a/b/main" scans "a/b/", and "main"
            // alone gives an empty prefix, so the kind folders are looked up relative to the
            // working directory.
            const size_t separator = path.find_last_of("/\\");
            folder = separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
        }
    }
    if (!opened) {
        opened = readBanks(*tables, folder);
        listingFile = folder + "content.txt";
    }
    if (!opened) {
        if (listing)
            plexaLog("BW Content not found: %s %p", path.c_str(), static_cast<const void*>(this));
        return false;
    }

    // The old location's banks retire: their data stays until nothing holds
    // it and the audio thread cannot be reading it, then it is freed.
    for (int k = 0; k < kKindCount; ++k) {
        // The banks move to the retired list before their published pointers are replaced below.
        // The audio thread may load an old pointer in between, and it still points at a live bank.
        for (size_t n = 0; n < m_tables->banks[k].size(); ++n) {
            std::unique_ptr<PlexaBank>& bank = m_tables->banks[k][n];
            if (bank)
                m_retired.push_back({Kind(k + 1), int(n), std::move(bank), m_tables->container});
        }
    }
    m_tables = std::move(tables);
    for (int k = 0; k < kKindCount; ++k) {
        const Kind kind = Kind(k + 1);
        // The release store pairs with the acquire load in userSample, so the audio thread sees a
        // bank's contents complete. Empty numbers are stored as null, which also withdraws the old
        // location's banks.
        for (int n = 0; n < slotsOf(kind); ++n)
            m_published[publishedIndex(kind, n)].store(m_tables->at(kind, n).get(), std::memory_order_release);
    }
    m_location = path;
    m_listing = listing;
    if (listing)
        writeListing(listingFile);
    return true;
}

void QVPlexaContent::writeListing(const std::string& file) const
{
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out)
        return;
    int items = 0;
    int samples = 0;
    for (int k = 0; k < kKindCount; ++k) {
        std::fprintf(out, "%s\n", kHeadings[k]);
        int kindItems = 0;
        for (size_t n = 0; n < m_tables->banks[k].size(); ++n) {
            const PlexaBank* bank = m_tables->banks[k][n].get();
            if (!bank)
                continue;
            // Number 0 of the user samples is not counted, in line with service, which loads and
            // frees them from 1 on. The max keeps a bank without any from showing -1.
            const int userSamples = std::max(bank->userSampleCount() - 1, 0);
            std::fprintf(out, "  %.3d %s\t\t%s", int(n), bank->name().c_str(), bank->label().c_str());
            std::fprintf(out, "\t(%d items, %d samples)\n", bank->entryCount(), userSamples);
            // At most 128 entries are printed by name, while the totals count every entry of the
            // bank.
            for (int i = 0; i < std::min(bank->entryCount(), 128); ++i) {
                const PlexaBank::Entry* e = bank->entry(i);
                if (!e->name.empty())
                    std::fprintf(out, "    %.3d %s\t\t%s\n", i, e->name.c_str(), e->label.c_str());
            }
            std::fprintf(out, "\n");
            kindItems += bank->entryCount();
            samples += userSamples;
        }
        std::fprintf(out, "  (%d items of this type)\n\n", kindItems);
        items += kindItems;
    }
    std::fprintf(out, "Total %d items + %d samples\n", items, samples);
    std::fclose(out);
}

// -- Lookups -------------------------------------------------------------------------------------------------

PlexaBank* QVPlexaContent::bank(Kind kind, int number) const
{
    if (!validKind(kind) || number < 0 || number >= slotsOf(kind))
        return nullptr;
    return m_tables->at(kind, number).get();
}

// Both numbers may be rewritten: for user samples the pair becomes one bank number and the index
// becomes 0. Callers that need the numbers as asked must copy them first, as element does.
PlexaBank* QVPlexaContent::findBank(Kind kind, int& bank, int& index) const
{
    if (kind == Kind::UserSamples) {
        // User-sample banks are numbered by bank and item together; a bank
        // or item past 127 would name another pair's bank.
        if (bank < 0 || bank >= BankSlots || index < 0 || index >= BankSlots)
            return nullptr;
        // With BankSlots at 128, bank 3 and item 2 give 259. Without the check above, bank 131 and
        // item 1 would give 259 as well.
        bank += BankSlots * index;
        index = 0;
    }
    return this->bank(kind, bank);
}

const uint8_t* QVPlexaContent::extraRecord(int slot) const
{
    return slot >= 0 && slot < ExtraSlots ? m_tables->extra[slot] : nullptr;
}

void QVPlexaContent::entryName(Kind kind, int bankNumber, int index, char* out, size_t size) const
{
    const PlexaBank* b = nullptr;
    // A negative index asks for the bank's own name. bank() is called directly here, so a
    // user-sample bank is then given by its combined number.
    if (index < 0) {
        b = bank(kind, bankNumber);
        plexa::copyText(b ? b->name().c_str() : "", out, size);
        return;
    }
    b = findBank(kind, bankNumber, index);
    const PlexaBank::Entry* e = b ? b->entry(index) : nullptr;
    plexa::copyText(e ? e->name.c_str() : "", out, size);
}

void QVPlexaContent::entryLabel(Kind kind, int bankNumber, int index, char* out, size_t size) const
{
    const PlexaBank* b = findBank(kind, bankNumber, index);
    const PlexaBank::Entry* e = b ? b->entry(index) : nullptr;
    if (!e) {
        plexa::copyText("", out, size);
        return;
    }
    k7FormatC(out, size, "%s: %s", b->name().c_str(), e->name.c_str());
}

QByteArray QVPlexaContent::readElement(Kind kind, int bankNumber, int index) const
{
    // Reads the bytes for the caller and leaves use counts and slots alone, so nothing has to be
    // released afterwards.
    const PlexaBank* b = findBank(kind, bankNumber, index);
    if (!b || index < 0)
        return QByteArray();
    return b->readElement(uint32_t(index), *m_files);
}

// -- Acquire and release ----------------------------------------------------------------------------------

const QVPlexaDataSlot* QVPlexaContent::element(Kind kind, int bankNumber, int index, bool alternate)
{
    // Kept for the log, since findBank may rewrite both numbers.
    const int asked = bankNumber;
    const int askedIndex = index;
    PlexaBank* b = findBank(kind, bankNumber, index);
    PlexaBank::Entry* e = b ? b->entry(index) : nullptr;
    // An entry without data gets no slot and no use is counted, so a null answer needs no release.
    if (!e || e->size == 0)
        return nullptr;
    const bool useAlternate = alternate && e->alternateSize != 0;
    PlexaBank::Loaded& loaded = useAlternate ? e->alternate : e->main;
    if (m_listing)
        plexaLog("load %d.%d.%d%s %s: %s", int(kind), asked, askedIndex, useAlternate ? "e" : "", b->name().c_str(),
                 e->name.c_str());
    // Holds the bank back for one pass. With m_pass at 4 this stores 5: the next service call sees
    // 4 < 5, leaves the bank alone and moves on to 5, and the call after that loads. Requests that
    // arrive close together are so handled together.
    b->requestGeneration = m_pass + 1;
    // Only the first use asks for work; later ones share the data already loaded or on its way.
    // The slot returned may still hold null until service has filled it.
    if (loaded.uses++ == 0) {
        ++b->pendingChanges;
        ++m_requests;
    }
    return &loaded.slot;
}

// Gives back one use taken by element, with the same arguments. Nothing is freed here: when the
// count reaches 0 the bank is marked as changed and service frees the data later.
void QVPlexaContent::release(Kind kind, int bankNumber, int index, bool alternate)
{
    // Tunings and drawbar sets stay loaded once asked for.
    if (kind == Kind::Tunings || kind == Kind::Drawbars)
        return;
    if (m_listing)
        plexaLog("unload %d.%d.%d%s", int(kind), bankNumber, index, alternate ? "e" : "");
    int number = bankNumber;
    int entryIndex = index;
    PlexaBank* current = findBank(kind, number, entryIndex);
    // Returns true only if a use was really given back, so the search goes on past banks that do
    // not hold the entry.
    auto take = [&](PlexaBank& b) {
        PlexaBank::Entry* e = b.entry(entryIndex);
        if (!e)
            return false;
        // The same choice as in element: an alternate asked for where the entry has none was
        // counted on the main data, and must be taken off there.
        PlexaBank::Loaded& loaded = alternate && e->alternateSize != 0 ? e->alternate : e->main;
        // A count may already be 0 because service resets it when a load fails; the holder's
        // release then changes nothing.
        if (loaded.uses <= 0)
            return false;
        if (--loaded.uses == 0) {
            ++b.pendingChanges;
            ++m_requests;
        }
        return true;
    };
    // What an element took before the location changed is given back to
    // the bank it took it from.
    for (auto it = m_retired.rbegin(); it != m_retired.rend(); ++it) {
        if (it->kind == kind && it->number == number && it->bank && take(*it->bank))
            return;
    }
    if (current)
        take(*current);
}

// -- Audio thread ----------------------------------------------------------------------------------------------

int QVPlexaContent::findZone(const QVPlexaData& table, int key, int velocity, int from) const
{
    // Returns the record's index or -1. The search starts at `from`, so passing the last hit plus
    // one looks for a further match.
    const int records = table.size / ZoneRecordSize;
    if (!table.bytes || records <= 0 || from < 0 || from >= records)
        return -1;
    auto word = [&](int i) { return qel::le::load<uint32_t>(table.bytes + i * ZoneRecordSize); };
    if (plexa::hasLoopTag(table.bytes)) {
        // Searched in order: the first record whose ranges hold the note.
        for (int i = from; i < records; ++i) {
            // Four limits packed in one little-endian word, from the low byte: low velocity, low
            // key, high velocity, high key. The high key sits on top, which lets the sorted search
            // below compare whole words.
            const uint32_t w = word(i);
            const int lowVelocity = int(w & 0xFF);
            const int lowKey = int((w >> 8) & 0xFF);
            const int highVelocity = int((w >> 16) & 0xFF);
            const int highKey = int(w >> 24);
            if (key >= lowKey && key <= highKey && velocity >= lowVelocity && velocity <= highVelocity)
                return i;
            // A record that reaches the top of both ranges closes the table, so records after it
            // are not tried.
            if (highVelocity > 126 && highKey > 126)
                break;
        }
        return -1;
    }
    // Sorted by their tops: the first record whose top key holds the key,
    // then the first of those whose top velocity holds the velocity.
    const uint32_t value = (uint32_t(std::clamp(key, 0, 255)) * 256 + uint32_t(std::clamp(velocity, 0, 255))) << 16;
    // Key 60 at velocity 100 gives 0x3C640000. Its low half is 0, so a record with exactly these
    // tops is not below it, whatever its low limits are.
    int i = from;
    while (i < records && word(i) < value)
        ++i;
    if (i >= records)
        return -1;
    // The record found may have a higher top key than the one played, so the velocity is compared
    // again under that key. With tops 72/64 and 72/127, key 60 at velocity 100 first stops at
    // 0x48400000; `top` is then 0x48640000, and the search moves on to 0x487F0000.
    const uint32_t top = (word(i) & 0xFF000000u) | (value & 0x00FFFFFFu);
    while (i < records && word(i) < top)
        ++i;
    return i < records ? i : -1;
}

// Goes through the published pointers and not through m_tables, which setLocation may be
// replacing. `bankNumber` is the combined number for user samples. Null means the sample is
// unknown or not loaded at the moment, and the caller must expect that.
const QVPlexaData* QVPlexaContent::userSample(Kind kind, int bankNumber, int number) const
{
    if (!validKind(kind) || bankNumber < 0 || bankNumber >= slotsOf(kind))
        return nullptr;
    const PlexaBank* b = m_published[publishedIndex(kind, bankNumber)].load(std::memory_order_acquire);
    const PlexaBank::UserSample* u = b ? b->userSample(number) : nullptr;
    return u ? u->loaded.slot.load(std::memory_order_acquire) : nullptr;
}

// -- Service ------------------------------------------------------------------------------------------------------

uint32_t QVPlexaContent::renderClock() const
{
    // Whatever left a slot before this read cannot be picked up by a block
    // that starts after it (the render side fences after its increment).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Odd while a block is being rendered and even between blocks, as clockPassed reads it.
    // Without a clock the answer is 0, which counts as between blocks.
    return m_renderClock ? m_renderClock->load(std::memory_order_seq_cst) : 0;
}

bool QVPlexaContent::clockPassed(uint32_t retiredAt) const
{
    // Retired between two blocks: no block has it. Retired during one: that
    // block must have ended.
    if (!m_renderClock || (retiredAt & 1u) == 0)
        return true;
    // Something retired at 7 was dropped during a block, so it may go as soon as the clock shows
    // another value. Later blocks do not matter, as the slot was already empty when they began.
    return m_renderClock->load(std::memory_order_acquire) != retiredAt;
}

// The pointer must be out of its slot before this call. The clock is read here, and a block that
// starts after the reading must have no way to find the data.
void QVPlexaContent::dispose(Disposal node)
{
    node.retiredAt = renderClock();
    m_disposeQueue.push_back(std::move(node));
}

void QVPlexaContent::queueDispose(std::unique_ptr<FX> effect)
{
    if (!effect)
        return;
    Disposal node;
    node.effect = std::move(effect);
    dispose(std::move(node));
}

// Adds `change` to the use count of each user sample the table's records name, once per record. A
// sample named by three zones gains three uses on loading and loses three on freeing.
void QVPlexaContent::zoneUses(PlexaBank& bank, const PlexaBlock& table, int change)
{
    if (bank.kind() != Kind::Samples && bank.kind() != Kind::UserSamples)
        return;
    for (int r = 0; (r + 1) * ZoneRecordSize <= table.data.size; ++r) {
        const uint32_t number = qel::le::load<uint32_t>(table.data.bytes + r * ZoneRecordSize + 8);
        PlexaBank::UserSample* u = number < uint32_t(bank.userSampleCount()) ? bank.userSample(int(number)) : nullptr;
        // Held at 0 because a failed load resets a sample's count while tables that name it are
        // still loaded; freeing such a table would otherwise push the count below 0.
        if (u)
            u->loaded.uses = std::max(u->loaded.uses + change, 0);
    }
}

// `id` is an index with a flag for the alternate or the user-sample data. On false nothing has
// changed, and the caller sets the use count to 0 so that the load is not tried again on each
// pass.
bool QVPlexaContent::loadInto(PlexaBank& bank, uint32_t id, bool userSample, int32_t& loaded)
{
    QByteArray bytes = bank.readElement(id, *m_files);
    // A block that does not hold what the engine reads from it is no data.
    if (bytes.isEmpty() || !plexa::validBlock(bank.kind(), userSample, bytes))
        return false;
    const int32_t size = int32_t(bytes.size());
    auto block = std::make_unique<PlexaBlock>(std::move(bytes));
    PlexaBank::Loaded* target = nullptr;
    const int index = int(id & PlexaBank::IndexMask);
    if (userSample) {
        target = &bank.userSample(index)->loaded;
    } else {
        PlexaBank::Entry* e = bank.entry(index);
        target = (id & PlexaBank::AlternateId) ? &e->alternate : &e->main;
        // Only main tables count towards the user samples, and freeLoaded takes off only these, so
        // the two must change together.
        if (!(id & PlexaBank::AlternateId))
            zoneUses(bank, *block, +1);
        const bool zoneTable = bank.kind() == Kind::Samples || bank.kind() == Kind::UserSamples;
        block->data.multiZone = zoneTable && plexa::hasLoopTag(block->data.bytes);
    }
    // Data of folder banks is left out of both the memory total and the step's byte budget.
    if (!bank.isFolder()) {
        m_memory += size;
        loaded += size;
    }
    // Stored last, after the block is filled in and multiZone is set, since the audio thread may
    // read it from here on. The address stays valid when the unique_ptr moves on the next line, as
    // the block itself stays where it is.
    target->slot.store(&block->data, std::memory_order_release);
    target->block = std::move(block);
    return true;
}

// The entry's block must be loaded, as it is read without a check.
void QVPlexaContent::freeLoaded(PlexaBank& bank, int index, bool alternate)
{
    PlexaBank::Entry* e = bank.entry(index);
    PlexaBank::Loaded& l = alternate ? e->alternate : e->main;
    // Emptied before dispose reads the clock; in the other order a new block could still pick up
    // data already stamped as retired.
    l.slot.store(nullptr, std::memory_order_release);
    if (!alternate)
        zoneUses(bank, *l.block, -1);
    if (!bank.isFolder())
        m_memory -= l.block->data.size;
    Disposal node;
    node.block = std::move(l.block);
    dispose(std::move(node));
}

// Does one stage of work per call and returns at once if there was any; 0 means nothing is left to
// do. Loading comes before freeing on purpose: if a new table shares sample 5 with one just
// released, its count goes from 1 to 2 and back to 1, and the sample is not read again.
int QVPlexaContent::serviceBank(PlexaBank& bank)
{
    // Asked for during this pass: counts as work, so that service comes back to the bank.
    if (m_pass < bank.requestGeneration)
        return kNewerRequest;
    const int kind = int(bank.kind());
    int32_t loadedBytes = 0;
    bool loaded = false;
    const int entries = bank.entryCount();
    for (int i = 0; i < entries; ++i) {
        PlexaBank::Entry& e = *bank.entry(i);
        if (e.main.uses > 0 && !e.main.block) {
            // A failed load counts as done. The slot stays null, and the next element call raises
            // the count from 0 again and so asks for a new try.
            if (!loadInto(bank, uint32_t(i), false, loadedBytes))
                e.main.uses = 0;
            loaded = true;
        }
    }
    if (loaded)
        return kind;
    for (int i = 0; i < entries; ++i) {
        PlexaBank::Entry& e = *bank.entry(i);
        if (e.alternate.uses > 0 && !e.alternate.block) {
            if (!loadInto(bank, uint32_t(i) | PlexaBank::AlternateId, false, loadedBytes))
                e.alternate.uses = 0;
            loaded = true;
        }
    }
    if (loaded)
        return kind + kLoadedAlternates;
    // The main tables loaded in an earlier step have raised these counts by now. The byte budget
    // is checked after each sample, so at least one is loaded per step and the rest follow in
    // later ones.
    for (int i = 1; i < bank.userSampleCount(); ++i) {
        PlexaBank::UserSample& u = *bank.userSample(i);
        if (u.loaded.uses > 0 && !u.loaded.block) {
            if (!loadInto(bank, uint32_t(i) | PlexaBank::UserSampleId, true, loadedBytes))
                u.loaded.uses = 0;
            loaded = true;
            if (loadedBytes >= ServiceLoadBytes)
                break;
        }
    }
    if (loaded)
        return kind + kLoadedUserSamples;
    // One sample per call, so a large bank is let go over many service calls.
    for (int i = 1; i < bank.userSampleCount(); ++i) {
        PlexaBank::UserSample& u = *bank.userSample(i);
        if (u.loaded.uses == 0 && u.loaded.block) {
            u.loaded.slot.store(nullptr, std::memory_order_release);
            m_memory -= u.loaded.block->data.size;
            Disposal node;
            node.block = std::move(u.loaded.block);
            dispose(std::move(node));
            return kind + kFreedUserSample;
        }
    }
    // Keeps unused entries in memory. Their tables stay loaded and go on counting their samples,
    // so those stay as well.
    if (m_keepLoaded)
        return 0;
    bool freed = false;
    for (int i = 0; i < entries; ++i) {
        PlexaBank::Entry& e = *bank.entry(i);
        if (e.alternate.uses == 0 && e.alternate.block) {
            freeLoaded(bank, i, true);
            freed = true;
        }
    }
    for (int i = 0; i < entries; ++i) {
        PlexaBank::Entry& e = *bank.entry(i);
        if (e.main.uses == 0 && e.main.block) {
            freeLoaded(bank, i, false);
            freed = true;
        }
    }
    return freed ? kind + kFreedUserSample : 0;
}

// Meant to be called again and again. Returns the memory total when there is nothing to do or when
// the pass lowered it, and 1 after any other pass that did work.
int QVPlexaContent::service()
{
    // 1. The dispose queue's head: freed on the fifth call, and only once
    // the audio thread has left the block it may have been reading it in.
    if (!m_disposeQueue.empty()) {
        // Only the head counts down and at most one item goes per call, so ten queued items need
        // about fifty calls.
        Disposal& head = m_disposeQueue.front();
        if (head.delay > 0) {
            --head.delay;
        } else if (clockPassed(head.retiredAt)) {
            m_disposeQueue.pop_front();
            if (m_listing)
                plexaLog("memory/fx dispose");
        }
    }
    // Banks of an earlier location go once nothing holds their entries.
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        bool held = false;
        // Both counts matter: a bank goes as a whole, with whatever its entries still have loaded.
        // service no longer visits it for single entries, as it is not in m_tables.
        for (int i = 0; i < it->bank->entryCount() && !held; ++i)
            held = it->bank->entry(i)->main.uses > 0 || it->bank->entry(i)->alternate.uses > 0;
        if (held) {
            ++it;
            continue;
        }
        // Goes through the queue like a single block, since the audio thread may have loaded the
        // bank's published pointer just before it was replaced.
        Disposal node;
        node.bank = std::move(it->bank);
        dispose(std::move(node));
        it = m_retired.erase(it);
    }

    if (m_requests == m_serviced)
        return m_memory;
    const int32_t before = m_memory;
    bool worked = false;
    for (const Kind kind : kServicedKinds) {
        for (auto& bank : m_tables->banks[int(kind) - 1]) {
            // Marked as serviced only when its step finds nothing left, so a bank is visited again
            // until all its stages are through.
            if (!bank || bank->pendingChanges == bank->serviced)
                continue;
            if (serviceBank(*bank) != 0)
                worked = true;
            else
                bank->serviced = bank->pendingChanges;
        }
    }
    // Counted even if nothing was done, as banks held back by requestGeneration wait for this
    // number.
    ++m_pass;
    if (!worked) {
        // Only a whole pass without work settles the requests; until then the early return above
        // is not taken.
        m_serviced = m_requests;
        if (m_listing)
            plexaLog("memory = %d", int(m_memory));
        return m_memory;
    }
    return m_memory < before ? m_memory : 1;
}

// -- Work buffers -------------------------------------------------------------------------------------------------

void QVPlexaContent::prepareBuffers(int frames)
{
    // Allocates, and every pointer buffer() gave before is invalid once the frame count changes.
    // With the same count the memory is kept, but it is cleared and the used marks are reset all
    // the same.
    if (frames <= 0) {
        m_buffers.reset();
        m_bufferFrames = 0;
    } else if (frames != m_bufferFrames) {
        m_buffers.reset(new float[size_t(BufferCount) * 2 * size_t(frames)]);
        m_bufferFrames = frames;
    }
    if (m_buffers)
        std::fill_n(m_buffers.get(), size_t(BufferCount) * 2 * size_t(m_bufferFrames), 0.0f);
    std::fill_n(m_bufferUsed, BufferCount, 0);
}

float* QVPlexaContent::buffer(int index) const
{
    if (!m_buffers || index < 0 || index >= BufferCount)
        return nullptr;
    // Each buffer is 2 x frames floats, one after the other: at 64 frames, buffer 3 starts at
    // float 384.
    return m_buffers.get() + size_t(index) * 2 * size_t(m_bufferFrames);
}
