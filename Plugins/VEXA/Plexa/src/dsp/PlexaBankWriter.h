#pragma once
// Writes bank files in the form PlexaBank reads: the 88-byte header, the
// index (entries, name block, user-sample table) and the entries' data
// after it. The engine never writes banks; the tests and the factory-bank
// generator do. Also writes the stored-only ZIP container that holds a
// whole content set in one file.

#include <QByteArray>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class PlexaBankWriter
{
public:
    enum class Magic { Plx, Dov, Qvh };

    explicit PlexaBankWriter(int kind, int version = 1, Magic magic = Magic::Plx);

    /// Appends entry number entryCount(): its name, display name, data and
    /// (when not empty) the reduced alternate data.
    PlexaBankWriter& addEntry(const std::string& name, const std::string& label, const QByteArray& data,
                              const QByteArray& alternate = QByteArray());
    /// Appends user sample number userSampleCount() (the first is 1).
    PlexaBankWriter& addUserSample(const QByteArray& data);
    /// An extra record whose first byte is `slot`.
    PlexaBankWriter& setExtraSlot(int slot);
    int entryCount() const { return int(m_entries.size()); }
    int userSampleCount() const { return int(m_userSamples.size()) + 1; }

    /// The whole bank file.
    QByteArray bytes() const;

private:
    struct Entry
    {
        std::string name;
        std::string label;
        QByteArray data;
        QByteArray alternate;
    };
    int m_kind;
    int m_version;
    Magic m_magic;
    int m_extraSlot = -1;
    std::vector<Entry> m_entries;
    std::vector<QByteArray> m_userSamples;
};

namespace plexa {

/// A ZIP archive of `members` ({name, bytes}), every member stored as it
/// is, with no archive comment.
QByteArray writeStoredZip(const std::vector<std::pair<std::string, QByteArray>>& members);

} // namespace plexa
