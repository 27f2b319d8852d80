/*
 * Gathers a bank's entries, user samples and extra slot through chained calls and lays them out as
 * file bytes when bytes() runs, which changes nothing, so more can be added and bytes() called
 * again. Index and data grow in separate buffers, because data offsets count past the finished
 * index: the names and the extra record have to be complete before the first block is placed.
 * writeStoredZip works apart from the class and wraps finished blocks into an archive that
 * readContainer can walk.
 */
#include "PlexaBankWriter.h"

#include "PlexaBank.h"

#include "qelBase/ByteOrder.h"

#include <cstring>

namespace {

// Overwrites four bytes already in the buffer and does not grow it, so the buffer must hold at
// least offset + 4 bytes.
void put32(QByteArray& out, int offset, uint32_t value)
{
    qel::le::store<uint32_t>(out.data() + offset, value);
}

void append16(QByteArray& out, uint16_t value)
{
    char b[2];
    qel::le::store<uint16_t>(b, value);
    out.append(b, 2);
}

void append32(QByteArray& out, uint32_t value)
{
    char b[4];
    qel::le::store<uint32_t>(b, value);
    out.append(b, 4);
}

/// The CRC-32 of ZIP members (reflected, polynomial 0xEDB88320).
uint32_t crc32(const QByteArray& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        crc ^= uint8_t(c);
        // The subtraction gives a mask of all ones when the lowest bit is 1 and 0 otherwise, so
        // the polynomial is applied just for a 1 shifted out.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

} // namespace

PlexaBankWriter::PlexaBankWriter(int kind, int version, Magic magic)
    : m_kind(kind), m_version(version), m_magic(magic)
{
}

PlexaBankWriter& PlexaBankWriter::addEntry(const std::string& name, const std::string& label, const QByteArray& data,
                                           const QByteArray& alternate)
{
    m_entries.push_back({name, label, data, alternate});
    return *this;
}

PlexaBankWriter& PlexaBankWriter::addUserSample(const QByteArray& data)
{
    m_userSamples.push_back(data);
    return *this;
}

PlexaBankWriter& PlexaBankWriter::setExtraSlot(int slot)
{
    m_extraSlot = slot;
    return *this;
}

QByteArray PlexaBankWriter::bytes() const
{
    // A mask of 0 leaves values as they are under XOR, so the code below serves both forms.
    const bool masked = m_version == PlexaBank::MaskedVersion;
    const uint32_t offsetMask = masked ? PlexaBank::OffsetMask : 0;
    const uint32_t sizeMask = masked ? PlexaBank::SizeMask : 0;

    // The name block: four zero bytes, then each name as a length byte, the
    // name and a zero.
    QByteArray names(4, '\0');
    // The length byte limits a name to 255 bytes; the rest is cut off. The result counts from the
    // start of the name block: a first entry named "A" has its name at 4 and its label at 7.
    auto addName = [&](const std::string& name) {
        const uint32_t at = uint32_t(names.size());
        const size_t length = std::min<size_t>(name.size(), 255);
        names.append(char(length));
        names.append(name.data(), int(length));
        names.append('\0');
        return at;
    };
    const int count = int(m_entries.size());
    // One record more than there are samples, as record 0 stays unused; without samples there is
    // no table at all.
    const int userCount = m_userSamples.empty() ? 0 : int(m_userSamples.size()) + 1;
    const int entriesEnd = PlexaBank::IndexHeaderSize + count * PlexaBank::EntrySize;
    const int userTable = entriesEnd;
    const int nameBlock = userTable + userCount * PlexaBank::UserSampleRecordSize;
    QByteArray index(nameBlock, '\0');

    // Data offsets count from the bank's start: the header, the index, then
    // the data in entry order.
    QByteArray data;
    std::vector<uint32_t> nameAt(static_cast<size_t>(count)), labelAt(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        nameAt[size_t(i)] = addName(m_entries[size_t(i)].name);
        labelAt[size_t(i)] = addName(m_entries[size_t(i)].label);
    }
    int extraAt = 0;
    // extraAt counts from the start of the index, unlike the name offsets, and stays 0 without a
    // record.
    if (m_extraSlot >= 0) {
        extraAt = nameBlock + names.size();
        names.append(char(m_extraSlot));
        names.append(QByteArray(15, '\0'));
    }
    index.append(names);
    // The index must have its final size here. One entry "A" with label "B" and nothing else gives
    // 16 + 48 + 10 = 74 index bytes, so the data begin at 88 + 74 = 162.
    const uint32_t dataStart = uint32_t(PlexaBank::HeaderSize + index.size());
    auto place = [&](const QByteArray& bytes) {
        const uint32_t at = dataStart + uint32_t(data.size());
        data.append(bytes);
        return at;
    };
    put32(index, 0, uint32_t(count));
    put32(index, 4, uint32_t(nameBlock));
    put32(index, 8, userCount > 0 ? uint32_t(userTable) : 0);
    put32(index, 12, uint32_t(userCount));
    for (int i = 0; i < count; ++i) {
        const Entry& e = m_entries[size_t(i)];
        const int r = PlexaBank::IndexHeaderSize + i * PlexaBank::EntrySize;
        put32(index, r, nameAt[size_t(i)]);
        put32(index, r + 4, labelAt[size_t(i)]);
        if (!e.data.isEmpty()) {
            put32(index, r + 16, place(e.data) ^ offsetMask);
            put32(index, r + 20, uint32_t(e.data.size()) ^ sizeMask);
        } else if (masked) {
            // An absent element must read as offset 0 and size 0 after unmasking, and 0 XOR mask
            // is the mask; unmasked banks have these zeros already from the fill of the index.
            put32(index, r + 16, offsetMask);
            put32(index, r + 20, sizeMask);
        }
        if (!e.alternate.isEmpty()) {
            put32(index, r + 32, place(e.alternate) ^ offsetMask);
            put32(index, r + 36, uint32_t(e.alternate.size()) ^ sizeMask);
        } else if (masked) {
            put32(index, r + 32, offsetMask);
            put32(index, r + 36, sizeMask);
        }
    }
    // Sample i - 1 goes to record i. An empty sample still gets an offset, with size 0.
    for (int i = 1; i < userCount; ++i) {
        const QByteArray& sample = m_userSamples[size_t(i - 1)];
        const int r = userTable + i * PlexaBank::UserSampleRecordSize;
        put32(index, r + 8, place(sample) ^ offsetMask);
        put32(index, r + 12, uint32_t(sample.size()) ^ sizeMask);
    }

    QByteArray out(PlexaBank::HeaderSize, '\0');
    static const char* const magics[] = {"Plx", "Dov", "QVH"};
    // The table's order has to follow the Magic enum, whose value is the index.
    std::memcpy(out.data(), magics[int(m_magic)], 3);
    out[41] = 'W';
    out[48] = char(m_kind);
    out[50] = char(m_version);
    put32(out, 80, uint32_t(extraAt));
    put32(out, 84, uint32_t(index.size()));
    out.append(index);
    out.append(data);
    return out;
}

namespace plexa {

QByteArray writeStoredZip(const std::vector<std::pair<std::string, QByteArray>>& members)
{
    QByteArray out;
    QByteArray directory;
    for (const auto& member : members) {
        // References, not structured bindings: a C++17 lambda cannot
        // capture a binding.
        const std::string& name = member.first;
        const QByteArray& bytes = member.second;
        // Taken before the header is appended: the directory entry points back to this position.
        const uint32_t local = uint32_t(out.size());
        const uint32_t crc = crc32(bytes);
        // Both headers share these 26 bytes, so they cannot disagree; with its 4-byte signature
        // the local header has 30 bytes, the size readContainer expects.
        auto common = [&](QByteArray& to) {
            append16(to, 10);                    // version needed
            append16(to, 0);                     // flags
            append16(to, 0);                     // stored
            append16(to, 0);                     // time
            append16(to, 0x21);                  // date
            append32(to, crc);
            append32(to, uint32_t(bytes.size())); // packed
            append32(to, uint32_t(bytes.size())); // unpacked
            append16(to, uint16_t(name.size()));
            append16(to, 0);                     // extra field
        };
        append32(out, 0x04034b50);
        common(out);
        out.append(name.data(), int(name.size()));
        out.append(bytes);

        append32(directory, 0x02014b50);
        append16(directory, 20); // made by
        common(directory);
        append16(directory, 0);  // comment
        append16(directory, 0);  // disk
        append16(directory, 0);  // internal attributes
        append32(directory, 0);  // external attributes
        append32(directory, local);
        directory.append(name.data(), int(name.size()));
    }
    const uint32_t directoryOffset = uint32_t(out.size());
    out.append(directory);
    // The end record comes to exactly 22 bytes, which is where readContainer looks for it.
    append32(out, 0x06054b50);
    append16(out, 0);
    append16(out, 0);
    append16(out, uint16_t(members.size()));
    append16(out, uint16_t(members.size()));
    append32(out, uint32_t(directory.size()));
    append32(out, directoryOffset);
    append16(out, 0); // no comment
    return out;
}

} // namespace plexa
