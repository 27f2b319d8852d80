/*
 * Reads a bank of Plexa content, either one indexed file, alone or inside a container, or a folder
 * of loose element files, and hands out its elements as byte arrays. readFile or readFolder comes
 * first and fills the entry table; readElement then turns an id into a byte range or a loose file
 * and reads it from disk on each call. Ranges are tested when the index is read and again when an
 * element is. The plexa functions at the end parse bank names and tuning files and judge whether a
 * block's bytes fit its kind.
 */
#include "PlexaBank.h"

#include "PlexaFile.h"
#include "PlexaLog.h"
#include "PlexaSampleBlock.h"
#include "QVPlexaVoice.h"

#include "K7Engine/k7CLocale.h"
#include "qelBase/BoundedFile.h"
#include "qelBase/ByteOrder.h"

#include <QDebug>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

// data is a view into bytes, not a copy, so it holds only while bytes is neither changed nor
// replaced.
PlexaBlock::PlexaBlock(QByteArray content) : bytes(std::move(content))
{
    data.bytes = reinterpret_cast<const uint8_t*>(bytes.constData());
    data.size = int32_t(bytes.size());
}

namespace {

using Kind = QVPlexaContent::Kind;

// The longest entry name kept (a display text holds 63 bytes).
constexpr size_t kLongestName = 63;
// Folder banks: whole file names under 40 characters; patch files' display
// names at these bytes of their first 512.
constexpr size_t kLongestElementFile = 40;
// The probe has to reach past the further of the two names: 360 + 63 = 423, so 512 bytes hold
// either one whole.
constexpr int kPatchProbe = 512;
constexpr int kFxpNameAt = 188;
constexpr int kFxbNameAt = 360;
// The bytes loose patch files carry before their data.
constexpr int32_t kFxpSkip = 60;
constexpr int32_t kFxbSkip = 160;
// A folder bank's element file is read whole: the largest real one, a patch
// with every element, effect slot and phrase, is under 1 MB.
constexpr int32_t kLargestElementFile = 16 * 1024 * 1024;

uint32_t u32(const uint8_t* p)
{
    return qel::le::load<uint32_t>(p);
}

// A plain comparison, so a negative char from a non-ASCII file name is simply no digit and the
// locale has no say.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// Whether `offset` and `size` name bytes inside `available`.
bool inside(int64_t offset, int64_t size, int64_t available)
{
    // Subtracting instead of adding offset and size keeps the test free of overflow. With 100
    // bytes available and offset 90, size 10 fits and size 20 does not; an empty range at offset
    // 100 still counts as inside.
    return offset >= 0 && size >= 0 && offset <= available && size <= available - offset;
}

} // namespace

// Touches no file. readFolder goes by the kind given here, while readFile replaces it with the one
// in the bank's header.
PlexaBank::PlexaBank(QVPlexaContent::Kind kind, std::string path, std::string name)
    : m_kind(kind), m_path(std::move(path)), m_name(std::move(name))
{
}

PlexaBank::~PlexaBank() = default;

// Drops what a failed readIndex may have left half filled. Kind 0 lies outside the 1 to 7 that
// readFile accepts from a header.
void PlexaBank::clear()
{
    m_index.clear();
    m_entries.reset();
    m_entryCount = 0;
    m_userSamples.reset();
    m_userSampleCount = 0;
    m_extraSlot = -1;
    m_kind = Kind(0);
}

// Returns false at the first thing that does not fit. The bank's members are set only once the
// header has passed, and before readIndex runs, because that needs m_version to decode its
// records.
bool PlexaBank::readFile(const qvPlexaFileFactory& files, std::shared_ptr<QVPlexaFile> container, int32_t dataOffset,
                         int32_t memberSize)
{
    std::shared_ptr<QVPlexaFile> file = container;
    if (!file)
        file = files.open(m_path, "rb");
    if (!file || !file->isOpen())
        return false;
    const int32_t fileSize = file->size();
    int32_t available = fileSize;
    if (container) {
        if (!inside(dataOffset, memberSize, fileSize)) {
            plexaLog("bank %s lies outside its container", m_path.c_str());
            return false;
        }
        available = memberSize;
    } else {
        // Without a container the bank is the whole file, so the caller's offset and member size
        // are ignored.
        dataOffset = 0;
    }
    uint8_t header[HeaderSize];
    if (available < HeaderSize || !file->seek(dataOffset) || file->read(header, HeaderSize) != HeaderSize) {
        plexaLog("bank %s is too short for its header", m_path.c_str());
        return false;
    }
    // Three magics, each byte tested on its own.
    const bool magic = std::strchr("PDQ", header[0]) && std::strchr("loV", header[1]) && std::strchr("xvH", header[2])
                       && header[0] && header[1] && header[2] && header[41] == 'W';
    const int version = int8_t(header[50]);
    const int kind = int8_t(header[48]);
    // strchr also finds its string's closing zero, which is why magic asks for non-zero bytes as
    // well.
    if (!magic || version > MaxVersion || kind < 1 || kind > 7) {
        plexaLog("bank %s is not a bank (version %d, kind %d)", m_path.c_str(), version, kind);
        return false;
    }
    // Null for a bank in a file of its own: that file closes on return and readElement opens the
    // path again. A container stays open through this shared pointer.
    m_container = container;
    m_dataOffset = dataOffset;
    m_available = available;
    m_version = version;
    m_kind = Kind(kind);
    if (!readIndex(*file, dataOffset, available, u32(header + 84))) {
        plexaLog("bank %s has a damaged index", m_path.c_str());
        clear();
        return false;
    }
    const uint32_t extra = u32(header + 80);
    // extra is a position inside the index, and the byte found there is the slot. Position 0 means
    // none, and a slot of 16 or more is ignored.
    if (extra != 0 && extra < m_index.size() && m_index[extra] < 16) {
        m_extraSlot = m_index[extra];
        m_extraOffset = extra;
    }
    return true;
}

// Positions of names and of the user sample table count from the start of the index, element
// offsets from the start of the bank. The caller has already checked that available covers the
// header, so the room left after it is not negative. On false the tables may be half filled, and
// readFile clears them.
bool PlexaBank::readIndex(QVPlexaFile& file, int32_t base, int32_t available, uint32_t indexSize)
{
    // The index is read whole: never more than the bank has after its
    // header.
    if (indexSize < uint32_t(IndexHeaderSize) || indexSize > uint32_t(available - HeaderSize))
        return false;
    m_index.assign(indexSize, 0);
    if (!file.seek(base + HeaderSize) || file.read(m_index.data(), int32_t(indexSize)) != int32_t(indexSize))
        return false;
    const uint8_t* index = m_index.data();
    const uint32_t count = u32(index);
    m_nameBlock = u32(index + 4);
    const uint32_t userTable = u32(index + 8);
    const uint32_t userCount = u32(index + 12);
    // Dividing the room by the record size avoids count * EntrySize, which could wrap for a huge
    // count and pass.
    if (count > (indexSize - IndexHeaderSize) / EntrySize || m_nameBlock > indexSize)
        return false;
    // The table's position is tested first so that the subtraction cannot wrap. With no user
    // samples the position is never used and may hold anything.
    if (userCount > 0 && (userTable > indexSize || userCount > (indexSize - userTable) / UserSampleRecordSize))
        return false;

    const bool masked = m_version == MaskedVersion;
    // Only the masked version stores offsets and sizes XORed with a mask, and applying the same
    // mask again restores them. Counts and name positions are plain in every version.
    auto offsetAt = [&](const uint8_t* p) { return int32_t(masked ? u32(p) ^ OffsetMask : u32(p)); };
    auto sizeAt = [&](const uint8_t* p) { return int32_t(masked ? u32(p) ^ SizeMask : u32(p)); };

    m_entryCount = int32_t(count);
    m_entries = std::make_unique<Entry[]>(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* record = index + IndexHeaderSize + i * EntrySize;
        Entry& e = m_entries[i];
        e.name = nameAt(u32(record));
        e.label = nameAt(u32(record + 4));
        e.offset = offsetAt(record + 16);
        e.size = sizeAt(record + 20);
        e.alternateOffset = offsetAt(record + 32);
        e.alternateSize = sizeAt(record + 36);
        // Loose element files belong to folder banks; in a bank file such a
        // size names nothing.
        if (e.size >= Fxp && e.size <= Phr)
            e.size = 0;
        // Size 0 marks an empty entry, whose offset does not matter. A stored size of 2^31 or more
        // turns negative here and fails, and one bad range refuses the whole bank.
        if (e.size != 0 && !inside(e.offset, e.size, available))
            return false;
        if (e.alternateSize != 0 && !inside(e.alternateOffset, e.alternateSize, available))
            return false;
    }
    m_userSampleCount = int32_t(userCount);
    m_userSamples = std::make_unique<UserSample[]>(userCount);
    // Record 0 of the table is not read, so user sample 0 keeps its initial value.
    for (uint32_t i = 1; i < userCount; ++i) {
        const uint8_t* record = index + userTable + i * UserSampleRecordSize;
        UserSample& u = m_userSamples[i];
        u.offset = offsetAt(record + 8);
        u.size = sizeAt(record + 12);
        if (u.size != 0 && !inside(u.offset, u.size, available))
            return false;
    }
    return true;
}

// The sum is made in 64 bits so that it cannot wrap. With the name block at 1000 and offset 20,
// the length byte is at 1020 and the first character at 1021. A position past the index gives an
// empty name.
std::string PlexaBank::nameAt(uint32_t offset) const
{
    // A length byte, the name and a zero, inside the index.
    const uint64_t at = uint64_t(m_nameBlock) + offset;
    if (at >= m_index.size())
        return std::string();
    const size_t length = m_index[size_t(at)];
    const size_t first = size_t(at) + 1;
    // The nearest of three ends wins: the stated length, the end of the index, or 63 characters. A
    // length byte of 80 therefore yields at most 63.
    const size_t last = std::min({first + length, m_index.size(), first + kLongestName});
    std::string name;
    for (size_t i = first; i < last && m_index[i] != 0; ++i)
        name.push_back(char(m_index[i]));
    return name;
}

bool PlexaBank::readFolder(const qvPlexaFileFactory& files)
{
    if (m_kind != Kind::Patches && m_kind != Kind::Tunings && m_kind != Kind::Phrases)
        return false;
    m_folder = true;
    // A folder bank has its full number of slots whatever it holds; those without a file keep an
    // empty name.
    m_entryCount = FolderEntries;
    m_entries = std::make_unique<Entry[]>(FolderEntries);
    PlexaFolderLister lister;
    lister.open(m_path);
    std::string file;
    for (PlexaFolderLister::Entry kind; (kind = lister.next(file)) != PlexaFolderLister::End;) {
        if (kind != PlexaFolderLister::File || file.size() >= kLongestElementFile)
            continue;
        int number = 0;
        std::string name;
        if (!plexa::parseBankName(file, FolderEntries, false, number, name))
            continue;
        // parseBankName also accepts a name without an extension, but the extension's last letter
        // is needed below to tell the kind.
        const size_t dot = file.rfind('.');
        if (dot == std::string::npos || dot < 4)
            continue;
        Entry& e = m_entries[size_t(number)];
        // The first file listed for a number keeps the slot. An empty name can mark a free slot
        // because parseBankName never returns one.
        if (!e.name.empty())
            continue;
        e.name = name;
        e.file = file;
        // Only the last letter counts, in either case. In a folder bank size holds this kind
        // marker instead of a byte count; 0 leaves the slot named but without data. The cast is
        // needed because tolower is undefined for a negative char.
        switch (std::tolower(static_cast<unsigned char>(file.back()))) {
        case 'p':
            e.size = Fxp;
            break;
        case 'b':
            e.size = Fxb;
            break;
        case 'n':
            e.size = Tun;
            break;
        case 'r':
            e.size = Phr;
            break;
        default:
            e.size = 0;
            break;
        }
        if (m_kind == Kind::Patches && (e.size == Fxp || e.size == Fxb)) {
            // The display name stands in the file's first bytes.
            std::unique_ptr<QVPlexaFile> f = files.open(m_path + file, "rb");
            char probe[kPatchProbe + 1] = {};
            const int32_t got = f->isOpen() ? f->read(probe, kPatchProbe) : 0;
            const int at = e.size == Fxp ? kFxpNameAt : kFxbNameAt;
            // A file that ends before the name's place leaves the label empty, and the entry stays
            // usable.
            for (int i = at; i < got && probe[i] != 0 && e.label.size() < kLongestName; ++i)
                e.label.push_back(probe[i]);
        }
    }
    return true;
}

// The id carries an index in its low bits and flags that choose the user sample table or an
// entry's alternate data. Every failure comes back as an empty array, so callers cannot tell a
// missing element from an unreadable one.
QByteArray PlexaBank::readElement(uint32_t id, const qvPlexaFileFactory& files) const
{
    const int index = int(id & IndexMask);
    int32_t offset = 0;
    int32_t size = 0;
    if (id & UserSampleId) {
        const UserSample* u = userSample(index);
        if (!u)
            return QByteArray();
        offset = u->offset;
        size = u->size;
    } else {
        const Entry* e = entry(index);
        if (!e)
            return QByteArray();
        // An alternate that is asked for but absent falls back to the entry's main data.
        if ((id & AlternateId) && e->alternateSize != 0) {
            offset = e->alternateOffset;
            size = e->alternateSize;
        } else {
            offset = e->offset;
            size = e->size;
            // This has to come before the range test below, which would take the kind marker for a
            // byte count.
            if (m_folder)
                return size != 0 ? readLoose(*e, size, files) : QByteArray();
        }
    }
    if (size <= 0 || !inside(offset, size, m_available))
        return QByteArray();
    std::shared_ptr<QVPlexaFile> file = m_container;
    if (!file)
        file = files.open(m_path, "rb");
    // The file may have changed since the index was read.
    if (!file->isOpen() || int64_t(m_dataOffset) + offset + size > file->size()
        || !file->seek(m_dataOffset + offset))
        return QByteArray();
    QByteArray data(size, Qt::Uninitialized);
    // The buffer starts uninitialised, so a short read must return nothing rather than pass on
    // bytes that were never filled.
    if (file->read(data.data(), size) != size)
        return QByteArray();
    return data;
}

QByteArray PlexaBank::readLoose(const Entry& e, int32_t kind, const qvPlexaFileFactory& files) const
{
    // Tunings are text read line by line; patches and phrases need binary mode, where no line
    // ending is translated.
    std::unique_ptr<QVPlexaFile> file = files.open(m_path + e.file, kind == Tun ? "r" : "rb");
    if (!file->isOpen())
        return QByteArray();
    // Tested before any buffer is allocated. A file of exactly the limit is still read.
    if (file->size() > kLargestElementFile) {
        const char* what = kind == Tun ? "tuning" : kind == Phr ? "phrase" : "patch";
        qWarning().noquote() << QStringLiteral("Plexa: the %1 file \"%2\" is not read (%3)")
                                    .arg(QLatin1String(what), QString::fromStdString(m_path + e.file),
                                         qel::largerThan(kLargestElementFile));
        return QByteArray();
    }
    // A tuning comes back as the parsed table, not as the file's own bytes.
    if (kind == Tun)
        return plexa::parseTuning(*file);
    const int32_t skip = kind == Fxp ? kFxpSkip : kind == Fxb ? kFxbSkip : 0;
    // A 1060-byte Fxp file yields 1000 bytes of data, and one of 60 bytes or fewer yields nothing.
    // Phrases have no lead-in and are taken whole.
    const int32_t size = file->size() - skip;
    if (size <= 0 || !file->seek(skip))
        return QByteArray();
    QByteArray data(size, Qt::Uninitialized);
    if (file->read(data.data(), size) != size)
        return QByteArray();
    return data;
}

// -- Names, tunings, blocks -------------------------------------------------------------------

namespace plexa {

// Splits "012 Warm.fxp" into number 12 and name "Warm". The number may already be written when the
// slot test fails, so use the outputs only after true.
bool parseBankName(const std::string& entry, int slotCount, bool fiveDigits, int& number, std::string& name)
{
    // Names from 32 characters on are not banks.
    if (entry.size() >= 32 || entry.size() < 5)
        return false;
    size_t digits = 0;
    // Counting stops at the limit, so in the three-digit form "0123 Pad" stops before the 3, finds
    // no blank there and is refused.
    while (digits < entry.size() && isDigit(entry[digits]) && digits < (fiveDigits ? 5u : 3u))
        ++digits;
    if (digits < 3 || digits >= entry.size() || entry[digits] != ' ' || digits + 1 == entry.size())
        return false;
    // Three to five digits are certain here, so stoi can neither throw nor overflow.
    number = std::stoi(entry.substr(0, digits));
    if (number >= slotCount)
        return false;
    name = entry.substr(digits + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place is kept, so "001 .x" gives ".x" and the name is never empty.
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return true;
}

// The table is a count of 128 followed by 128 floats, 516 bytes in all. A note the file does not
// mention, or whose line does not parse, stays at 0, which is equal temperament.
QByteArray parseTuning(QVPlexaFile& file)
{
    QByteArray table(4 * 129, '\0');
    auto* words = reinterpret_cast<uint8_t*>(table.data());
    qel::le::store<int32_t>(words, 128);
    char line[256];
    while (!file.readLine(line, sizeof line)) {
        const char* p = line;
        const char* end = line + std::strlen(line);
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        if (end - p < 4 || std::strncmp(p, "note", 4) != 0)
            continue;
        p += 4;
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        int note = -1;
        auto parsed = std::from_chars(p, end, note);
        // The range test also guards the store below: note 127 fills bytes 512 to 515, the last of
        // the table.
        if (parsed.ec != std::errc() || note < 0 || note > 127)
            continue;
        p = parsed.ptr;
        if (p >= end || *p != '=')
            continue;
        ++p;
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        // from_chars does not accept a leading plus sign, so it is stepped over first.
        if (p < end && *p == '+')
            ++p;
        // The file counts cents from note 0: 6910 for note 69 is stored as 6910 - 6900 = 10.
        float cents = 0.0f;
        // Parsed without the process locale: the file's decimal point is '.'.
        if (std::from_chars(p, end, cents).ec != std::errc() || !std::isfinite(cents))
            continue;
        // The engine's tables hold cents off equal temperament.
        qel::le::store<float>(words + 4 + 4 * note, cents - 100.0f * float(note));
    }
    return table;
}

bool validBlock(QVPlexaContent::Kind kind, bool userSample, const QByteArray& bytes)
{
    const QVPlexaData data{reinterpret_cast<const uint8_t*>(bytes.constData()), int32_t(bytes.size())};
    switch (kind) {
    case Kind::Samples:
    case Kind::UserSamples: {
        // Without the user sample flag the block holds zone records, and it must have room for at
        // least one.
        if (!userSample)
            return data.size >= QVPlexaContent::ZoneRecordSize;
        SampleInfo info;
        return readSampleInfo(data, info);
    }
    case Kind::Wavetables:
        return data.size >= PlexaWavetableState::BlockSize;
    case Kind::Drawbars: {
        using D = PlexaDrawbarState;
        if (data.size < D::HeaderBytes)
            return false;
        // Starts and lengths in the header count 16-bit elements, not bytes.
        const int32_t elements = data.size / 2;
        for (int s = 0; s < 12; ++s) {
            const int32_t start = qel::le::load<int32_t>(data.bytes + 4 * (D::StartWord + s));
            const int32_t length = qel::le::load<int32_t>(data.bytes + 4 * (D::LengthWord + s));
            // Each of the twelve runs starts after the header, on a whole group of Lanes, and
            // leaves one more group free behind its end. As start is tested first, the last
            // subtraction cannot overflow.
            if (start < D::HeaderBytes / 2 || start % D::Lanes != 0 || length < D::MinimumLength
                || length % D::Lanes != 0 || length > elements - D::Lanes - start)
                return false;
        }
        return true;
    }
    case Kind::Tunings: {
        if (data.size < 4)
            return false;
        const int32_t count = qel::le::load<int32_t>(data.bytes);
        // The 516-byte table from parseTuning just passes: (516 - 4) / 4 = 128.
        return count > 0 && count <= (data.size - 4) / 4;
    }
    default:
        // Patches and phrases are read whole by their own readers, which
        // check them.
        return data.size > 0;
    }
}

// Compares four bytes without a terminator, so the record must reach at least four bytes past
// zone::Tag.
bool hasLoopTag(const uint8_t* record)
{
    return std::memcmp(record + zone::Tag, "ulov", 4) == 0;
}

// info is filled along the way, so after false it may hold part of a refused block and must not be
// used.
bool readSampleInfo(const QVPlexaData& data, SampleInfo& info)
{
    if (!data.bytes || data.size < SampleHeaderBytes)
        return false;
    const uint8_t* b = data.bytes;
    const uint32_t first = qel::le::load<uint32_t>(b);
    info.frames = qel::le::load<int32_t>(b + 4);
    info.rate = qel::le::load<int32_t>(b + 8);
    info.channels = b[12];
    switch (b[13]) {
    case 2:
        info.format = SampleFormat::Pcm16;
        break;
    case 4:
        info.format = SampleFormat::Float;
        break;
    case 5:
        info.format = SampleFormat::Looped;
        break;
    default:
        // A format byte not listed above is taken as Adpcm instead of being refused; the size test
        // at the end still applies.
        info.format = SampleFormat::Adpcm;
        break;
    }
    // The decoder's shift stays within 0..15 whatever the block says.
    info.initialShift[0] = std::min<int>(b[14], MaxShift);
    info.initialShift[1] = std::min<int>(b[15], MaxShift);
    if ((info.channels != 1 && info.channels != 2) || info.frames <= 0 || info.rate <= 0)
        return false;
    // Widened to 64 bits because frames can be near 2^31 and is still multiplied by channels and
    // bytes.
    const int64_t elements = int64_t(info.frames) * info.channels;
    int64_t bytesPerElement = 2;
    switch (info.format) {
    case SampleFormat::Pcm16:
    case SampleFormat::Float:
        info.dataOffset = first == 0 ? SampleHeaderBytes : 0;
        bytesPerElement = info.format == SampleFormat::Float ? 4 : 2;
        break;
    case SampleFormat::Looped:
        // The size is tested before the loop fields are read, since they lie beyond the plain
        // sample header.
        if (first != 0 || data.size < SampleHeaderBytes + LoopHeaderBytes)
            return false;
        info.dataOffset = SampleHeaderBytes + LoopHeaderBytes;
        info.loopEnd = qel::le::load<int32_t>(b + 16);
        info.loopFraction = qel::le::load<uint16_t>(b + 20);
        info.loopMode = qel::le::load<uint16_t>(b + 22);
        info.startPosition = qel::le::load<int32_t>(b + 24);
        // loopEnd counts frames and may equal their number, while startPosition is held against
        // elements, frames times channels, and must stay below them.
        if (info.loopEnd < 0 || info.loopEnd > info.frames || info.startPosition < 0
            || info.startPosition >= elements)
            return false;
        break;
    case SampleFormat::Adpcm:
        // A restart table of four-byte entries, one set per channel, stands between the header and
        // the data.
        info.dataOffset = SampleHeaderBytes + RestartEntries * 4 * info.channels;
        bytesPerElement = 1;
        break;
    }
    // For 1000 stereo Pcm16 frames this asks for 2000 elements of 2 bytes, so 4000 bytes after
    // dataOffset. Bytes beyond that are allowed.
    return int64_t(info.dataOffset) + elements * bytesPerElement <= int64_t(data.size);
}

} // namespace plexa
