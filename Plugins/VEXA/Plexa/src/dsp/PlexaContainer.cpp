/*
 * Finds the bank members of an archive starting from its tail: the end record leads to the
 * directory, each directory entry to a local header, and that header to where the member's bytes
 * begin. A bad end record or directory position fails the whole call, a damaged directory entry
 * ends the walk and keeps the members found before it, and an unsuitable member is just skipped.
 * The members' own bytes are not read; callers get positions to seek to.
 */
#include "PlexaContainer.h"

#include "PlexaFile.h"
#include "PlexaLog.h"

#include "qelBase/ByteOrder.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <string>

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kDirectorySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr int kEndSize = 22;
constexpr int kDirectoryEntrySize = 46;
constexpr int kLocalHeaderSize = 30;
constexpr uint16_t kEncrypted = 0x0001;
constexpr uint16_t kStored = 0;
// The longest member name looked at.
constexpr int kLongestMemberName = 1024;
// The directory is read whole: a real one lists at most a few hundred banks
// (128 of each kind) in well under 100 KB.
constexpr uint32_t kLargestDirectory = 4 * 1024 * 1024;

// Checks no bounds: the caller must know that the bytes from offset on are there.
template <class T>
T at(const std::vector<uint8_t>& bytes, size_t offset)
{
    return qel::le::load<T>(bytes.data() + offset);
}

bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// The bank number after the name's last separator; -1 without one.
int bankNumber(const std::string& name)
{
    const size_t separator = name.find_last_of("/\\");
    // Needs three digits and at least one more character after the separator: "p/012 A" gives 12,
    // "p/012" gives -1.
    if (separator == std::string::npos || name.size() < separator + 5)
        return -1;
    const char* d = name.c_str() + separator + 1;
    if (!isDecimalDigit(d[0]) || !isDecimalDigit(d[1]) || !isDecimalDigit(d[2]))
        return -1;
    return (d[0] - '0') * 100 + (d[1] - '0') * 10 + (d[2] - '0');
}

void refuse(const std::string& name, const QString& why)
{
    qWarning().noquote() << QStringLiteral("Plexa: the content \"%1\" is not read (%2)")
                                .arg(QString::fromStdString(name), why);
}

} // namespace

bool readContainer(QVPlexaFile& file, const std::string& name, std::vector<PlexaContainerMember>& members)
{
    // Cleared first and filled only after the last failing return, so a false result leaves the
    // list empty.
    members.clear();
    const int32_t size = file.size();
    if (size < kEndSize)
        return false;
    std::vector<uint8_t> end(kEndSize);
    if (!file.seek(size - kEndSize) || file.read(end.data(), kEndSize) != kEndSize
        || at<uint32_t>(end, 0) != kEndSignature) {
        // Not an archive, or one with a comment after its end record.
        return false;
    }
    if (at<uint16_t>(end, 20) != 0) {
        plexaLog("container with a comment is not read");
        return false;
    }
    const uint16_t count = at<uint16_t>(end, 10);
    const uint32_t directorySize = at<uint32_t>(end, 12);
    const uint32_t directoryOffset = at<uint32_t>(end, 16);
    const uint32_t directoryEnd = uint32_t(size - kEndSize);
    // Subtracting after the first test cannot wrap, where adding offset and size could: with
    // directoryEnd 1000, offset 900 and size 200, 200 > 100 refuses. Passing also means that both
    // fit in int32_t for the casts below.
    if (directoryOffset > directoryEnd || directorySize > directoryEnd - directoryOffset) {
        refuse(name, QStringLiteral("its directory lies outside the file"));
        return false;
    }
    // Tested before the vector is allocated from a size the file gives.
    if (directorySize > kLargestDirectory) {
        refuse(name, QStringLiteral("its directory of %1 bytes is larger than %2 bytes")
                         .arg(directorySize)
                         .arg(kLargestDirectory));
        return false;
    }
    std::vector<uint8_t> directory(directorySize);
    if (directorySize > 0
        && (!file.seek(int32_t(directoryOffset))
            || file.read(directory.data(), int32_t(directorySize)) != int32_t(directorySize)))
        return false;

    size_t p = 0;
    for (int i = 0; i < count; ++i) {
        // p never exceeds the directory's size, as next is checked before p takes it over, so the
        // subtraction cannot wrap. An empty directory with a nonzero count ends here, and the call
        // still returns true.
        if (directory.size() - p < size_t(kDirectoryEntrySize) || at<uint32_t>(directory, p) != kDirectorySignature) {
            plexaLog("container directory ends after %d of %d members", i, int(count));
            break;
        }
        const uint16_t flags = at<uint16_t>(directory, p + 8);
        const uint16_t method = at<uint16_t>(directory, p + 10);
        const uint32_t packed = at<uint32_t>(directory, p + 20);
        const uint32_t unpacked = at<uint32_t>(directory, p + 24);
        const size_t nameLength = at<uint16_t>(directory, p + 28);
        const size_t extraLength = at<uint16_t>(directory, p + 30);
        const size_t commentLength = at<uint16_t>(directory, p + 32);
        const uint32_t local = at<uint32_t>(directory, p + 42);
        const size_t next = p + kDirectoryEntrySize + nameLength + extraLength + commentLength;
        // The walk has to stop, since the next entry's position depends on these lengths.
        if (next > directory.size()) {
            plexaLog("container member %d runs past the directory", i);
            break;
        }
        std::string memberName(reinterpret_cast<const char*>(directory.data() + p + kDirectoryEntrySize),
                               std::min<size_t>(nameLength, kLongestMemberName));
        // Moved on before the checks below, so that each continue goes to the next entry; the full
        // name length counts even where the copied name was cut.
        p = next;

        const int bank = bankNumber(memberName);
        // Names without a number, folders among them, are passed over without a log line.
        if (bank < 0 || (!memberName.empty() && (memberName.back() == '/' || memberName.back() == '\\')))
            continue;
        if (bank >= 128) {
            plexaLog("container member %s: bank number %d is not below 128", memberName.c_str(), bank);
            continue;
        }
        if (flags & kEncrypted) {
            plexaLog("container member %s is encrypted", memberName.c_str());
            continue;
        }
        if (method != kStored || packed != unpacked) {
            plexaLog("container member %s is compressed", memberName.c_str());
            continue;
        }
        std::vector<uint8_t> header(kLocalHeaderSize);
        if (local > directoryOffset || directoryOffset - local < uint32_t(kLocalHeaderSize) || !file.seek(int32_t(local))
            || file.read(header.data(), kLocalHeaderSize) != kLocalHeaderSize
            || at<uint32_t>(header, 0) != kLocalSignature) {
            plexaLog("container member %s has no local header", memberName.c_str());
            continue;
        }
        // The local header's own name and extra lengths count here, since they may differ from the
        // directory's. With local 0, a 9-character name and no extra field the bytes begin at 39;
        // 64 bits keep the sum from wrapping.
        const uint64_t data = uint64_t(local) + kLocalHeaderSize + at<uint16_t>(header, 26) + at<uint16_t>(header, 28);
        if (data > directoryOffset || packed > directoryOffset - data) {
            plexaLog("container member %s lies outside the file", memberName.c_str());
            continue;
        }
        PlexaContainerMember member;
        member.bank = bank;
        member.name = std::move(memberName);
        member.dataOffset = int32_t(data);
        member.size = int32_t(packed);
        members.push_back(std::move(member));
    }
    return true;
}
