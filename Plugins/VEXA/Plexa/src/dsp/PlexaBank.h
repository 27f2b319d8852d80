#pragma once
// One bank of the content: up to 128 entries of one kind (patches, sample
// zone tables, wavetables, tunings, drawbar sets, phrases) and, for sample
// banks, user samples, read from a bank file, a folder of element files or
// a bank inside the content's container.
//
// A bank file is an 88-byte header and an index that the bank keeps; the
// entries' data stay in the file and are read on demand (readElement).
// Every offset and size the file gives is checked against the index or the
// file before use: a bank whose index does not fit is not read, and an
// element that does not fit reads as nothing. Nothing is cast onto the
// bytes; every field is read little-endian.
//
// The run-time part of each entry (its loaded data, the slot the engine
// reads it through, its use counts) belongs to the content manager, which
// drives loading and freeing; the bank only keeps them.
//
// Main thread, except the slots, which the audio thread loads (acquire).

#include "QVPlexaContent.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QVPlexaFile;
class qvPlexaFileFactory;

/// A block of loaded element data, and the view of it the engine reads.
struct PlexaBlock
{
    explicit PlexaBlock(QByteArray content);
    PlexaBlock(const PlexaBlock&) = delete;
    PlexaBlock& operator=(const PlexaBlock&) = delete;
    QByteArray bytes;
    QVPlexaData data;
};

class PlexaBank
{
public:
    /// Element ids: the index in bits 0..19, the alternate data, a user
    /// sample instead of an entry.
    static constexpr uint32_t IndexMask = 0xFFFFF;
    static constexpr uint32_t AlternateId = 0x1000000;
    static constexpr uint32_t UserSampleId = 0x2000000;
    static constexpr int HeaderSize = 88;
    static constexpr int EntrySize = 48;
    static constexpr int IndexHeaderSize = 16;
    static constexpr int UserSampleRecordSize = 32;
    static constexpr int MaxVersion = 20;
    /// Format version whose offsets and sizes are stored masked.
    static constexpr int MaskedVersion = 13;
    static constexpr uint32_t OffsetMask = 0x5A3C96E1;
    static constexpr uint32_t SizeMask = 0x2D4B7887;
    /// Entries of a folder bank, and the size words naming loose files.
    static constexpr int FolderEntries = 128;
    enum LooseFile : int32_t { Fxp = 1, Fxb = 2, Tun = 3, Phr = 4 };

    struct Loaded
    {
        /// What the engine reads (null while nothing is loaded); stored with
        /// release.
        QVPlexaDataSlot slot{nullptr};
        std::unique_ptr<PlexaBlock> block;
        int uses = 0;
    };
    struct Entry
    {
        std::string name;
        std::string label;
        /// A folder bank's element file.
        std::string file;
        int32_t offset = 0;
        int32_t size = 0;
        int32_t alternateOffset = 0;
        int32_t alternateSize = 0;
        Loaded main;
        Loaded alternate;
    };
    struct UserSample
    {
        int32_t offset = 0;
        int32_t size = 0;
        Loaded loaded;
    };

    PlexaBank(QVPlexaContent::Kind kind, std::string path, std::string name);
    ~PlexaBank();
    PlexaBank(const PlexaBank&) = delete;
    PlexaBank& operator=(const PlexaBank&) = delete;

    /// Reads the bank file at the bank's path, or the bank at `dataOffset`
    /// of `container` (its member of `memberSize` bytes). The kind comes
    /// from the header; false, with the bank empty, when it is not a bank or
    /// does not fit.
    bool readFile(const qvPlexaFileFactory& files, std::shared_ptr<QVPlexaFile> container = nullptr,
                  int32_t dataOffset = 0, int32_t memberSize = 0);
    /// Reads the folder at the bank's path (ending in '/') as a bank of
    /// element files: kinds Patches, Tunings and Phrases only.
    bool readFolder(const qvPlexaFileFactory& files);

    /// A copy of element `id`'s data; empty when there is none or it cannot
    /// be read whole, and, with a warning naming the file, when a folder
    /// bank's element file is larger than any real one.
    QByteArray readElement(uint32_t id, const qvPlexaFileFactory& files) const;

    QVPlexaContent::Kind kind() const { return m_kind; }
    const std::string& path() const { return m_path; }
    /// The name from the bank's file or folder name, and its display name.
    const std::string& name() const { return m_name; }
    const std::string& label() const { return m_label; }
    bool isFolder() const { return m_folder; }
    int version() const { return m_version; }
    int entryCount() const { return int(m_entryCount); }
    Entry* entry(int index) { return index >= 0 && index < m_entryCount ? &m_entries[size_t(index)] : nullptr; }
    const Entry* entry(int index) const
    {
        return index >= 0 && index < m_entryCount ? &m_entries[size_t(index)] : nullptr;
    }
    /// User-sample records, record 0 unused.
    int userSampleCount() const { return int(m_userSampleCount); }
    UserSample* userSample(int index)
    {
        return index >= 1 && index < m_userSampleCount ? &m_userSamples[size_t(index)] : nullptr;
    }
    const UserSample* userSample(int index) const
    {
        return index >= 1 && index < m_userSampleCount ? &m_userSamples[size_t(index)] : nullptr;
    }
    /// The extra record's slot number (-1 for none) and bytes.
    int extraSlot() const { return m_extraSlot; }
    const uint8_t* extraRecord() const { return m_extraSlot >= 0 ? m_index.data() + m_extraOffset : nullptr; }

    // The content manager's bookkeeping of pending loads and unloads.
    int requestGeneration = 0;
    int pendingChanges = 0;
    int serviced = 0;

private:
    bool readIndex(QVPlexaFile& file, int32_t base, int32_t available, uint32_t indexSize);
    std::string nameAt(uint32_t offset) const;
    QByteArray readLoose(const Entry& entry, int32_t kind, const qvPlexaFileFactory& files) const;
    void clear();

    QVPlexaContent::Kind m_kind;
    std::string m_path;
    std::string m_name;
    std::string m_label;
    bool m_folder = false;
    int m_version = 0;
    int32_t m_dataOffset = 0;
    /// The bytes of the bank available to offsets: its file or member size.
    int32_t m_available = 0;
    std::shared_ptr<QVPlexaFile> m_container;
    std::vector<uint8_t> m_index;
    uint32_t m_nameBlock = 0;
    int32_t m_entryCount = 0;
    std::unique_ptr<Entry[]> m_entries;
    int32_t m_userSampleCount = 0;
    std::unique_ptr<UserSample[]> m_userSamples;
    int m_extraSlot = -1;
    uint32_t m_extraOffset = 0;
};

namespace plexa {

/// A bank's number and name from its entry name in a kind folder: three
/// digits (up to five for user-sample banks), a blank and a name; a name
/// with an extension names a file. False for names of 32 characters or
/// more, numbers not below `slotCount`, and names that do not match.
bool parseBankName(const std::string& entry, int slotCount, bool fiveDigits, int& number, std::string& name);

/// The tuning table of a ".tun" text: 129 little-endian 32-bit words, the
/// count 128 and, for each note, its offset in cents from equal temperament
/// (float, 0 where no line sets it). Lines "note <n>=<cents>" with n in
/// 0..127 set note n; other lines are ignored.
QByteArray parseTuning(QVPlexaFile& file);

/// Whether a loaded block of `kind` holds what the engine reads from it:
/// zone tables (at least one record), sample blocks (readSampleInfo),
/// wavetables (the whole table), drawbar sets (every semitone's table
/// inside the block), tunings (the count's entries).
bool validBlock(QVPlexaContent::Kind kind, bool userSample, const QByteArray& bytes);

} // namespace plexa
