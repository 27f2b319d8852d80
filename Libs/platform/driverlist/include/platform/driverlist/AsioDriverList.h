#pragma once
// The list of installed pro-audio drivers: a text file naming driver
// libraries, read once when the list is built. The list exists in the main
// program (device enumeration) and in the driver probe, and both must read
// the same file and show the same names, so both take them from here.
//
// File. One driver per line: the driver's name, a tab, the library's path
// (relative paths are taken from the file's folder). Empty lines and lines
// starting with '#' are skipped. The file is the one the environment
// variable VARNEL_AUDIO_DRIVER_LIST names, else "AudioDrivers.list" in
// $XDG_CONFIG_HOME/Varnel (~/.config/Varnel). No such file exists by
// default, so no driver is listed.
//
// Names. A name is read into a caller's buffer; one that does not fit (32
// characters or more in the usual 32-byte buffer) becomes its first
// size - 4 characters followed by "...". Every lookup by name compares this
// short form, fetched with NameBufferSize, so a long name is listed, probed
// and opened under the one same text.
//
// Not thread-safe: one thread builds and uses a list.

#include "platform/driverlist/AudioDriver.h"

#include <string>
#include <vector>

class AsioDriverList
{
public:
    /// The buffer size every lookup by name uses.
    static constexpr int NameBufferSize = 32;
    static constexpr char EnvironmentVariable[] = "VARNEL_AUDIO_DRIVER_LIST";

    /// Reads the default file (see above).
    AsioDriverList();
    /// Reads `listFile`; a missing or unreadable file lists nothing.
    explicit AsioDriverList(const std::string& listFile);
    /// Releases every driver still open and unloads its library.
    ~AsioDriverList();
    AsioDriverList(const AsioDriverList&) = delete;
    AsioDriverList& operator=(const AsioDriverList&) = delete;

    /// The path the default constructor reads.
    static std::string defaultListFile();

    int32_t asioGetNumDev() const;
    /// 0 and the name (shortened to fit, see above) for a listed index;
    /// non-zero otherwise or for a buffer under 4 bytes.
    int32_t asioGetDriverName(int32_t index, char* buffer, int32_t size) const;
    /// The name as NameBufferSize shows it; empty for an index not listed.
    std::string driverName(int32_t index) const;
    /// 0 and a new driver; non-zero when the index is not listed, its driver
    /// is open already, the library does not load or has no entry point, or
    /// the entry point returns null.
    int32_t asioOpenDriver(int32_t index, asio::AudioDriver** driver);
    /// Releases the driver of that index, if open, and unloads its library.
    int32_t asioCloseDriver(int32_t index);
    /// Why the last open failed; empty after a success.
    const std::string& lastError() const { return m_lastError; }

private:
    struct Entry
    {
        std::string name;
        std::string library;
        void* handle = nullptr;
        asio::AudioDriver* driver = nullptr;
    };
    void read(const std::string& listFile);

    std::vector<Entry> m_entries;
    std::string m_lastError;
};
