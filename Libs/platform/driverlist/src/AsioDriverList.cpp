/*
 * Reads the list file into entries once, then loads and unloads one driver library per entry on
 * request. An entry's position in the vector is the index that naming, opening and closing share,
 * and it stays fixed because entries are added only during construction. Between calls an entry
 * has both its handle and its driver or neither: opening stores them after its last check, closing
 * clears them, and the destructor closes what is left.
 */
#include "platform/driverlist/AsioDriverList.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

std::string folderOf(const std::string& path)
{
    // A bare "drivers.list" gives ".", so "b.so" becomes "./b.so"; the slash makes dlopen take it
    // as a path and not search the library folders.
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace

AsioDriverList::AsioDriverList() : AsioDriverList(defaultListFile()) {}

AsioDriverList::AsioDriverList(const std::string& listFile)
{
    read(listFile);
}

AsioDriverList::~AsioDriverList()
{
    for (int32_t i = 0; i < int32_t(m_entries.size()); ++i)
        asioCloseDriver(i);
}

std::string AsioDriverList::defaultListFile()
{
    if (const char* path = std::getenv(EnvironmentVariable))
        return path;
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        config = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        config = std::string(home) + "/.config";
    else
        return {};
    return config + "/Varnel/AudioDrivers.list";
}

void AsioDriverList::read(const std::string& listFile)
{
    if (listFile.empty())
        return;
    std::ifstream in(listFile);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the '\n', so in a file with CRLF line ends the '\r' would become
        // part of the library's path.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const auto tab = line.find('\t');
        // Only the first tab separates. Requiring text on both sides of it also ensures that
        // library[0] below is a real character.
        if (tab == std::string::npos || tab == 0 || tab + 1 == line.size())
            continue;
        Entry entry;
        entry.name = line.substr(0, tab);
        entry.library = line.substr(tab + 1);
        if (entry.library[0] != '/')
            entry.library = folderOf(listFile) + '/' + entry.library;
        m_entries.push_back(std::move(entry));
    }
}

int32_t AsioDriverList::asioGetNumDev() const
{
    return int32_t(m_entries.size());
}

int32_t AsioDriverList::asioGetDriverName(int32_t index, char* buffer, int32_t size) const
{
    if (index < 0 || index >= asioGetNumDev() || !buffer || size < 4)
        return -1;
    const std::string& name = m_entries[size_t(index)].name;
    // The terminator needs a byte too: with size 32, a name of 31 characters is copied whole,
    // while one of 32 becomes 28 characters and "...".
    if (int32_t(name.size()) < size) {
        std::memcpy(buffer, name.c_str(), name.size() + 1);
    } else {
        // Too long: the start, then "..." and the terminator in the last four bytes.
        std::memcpy(buffer, name.data(), size_t(size - 4));
        std::memcpy(buffer + size - 4, "...", 4);
    }
    return 0;
}

std::string AsioDriverList::driverName(int32_t index) const
{
    char buffer[NameBufferSize];
    if (asioGetDriverName(index, buffer, NameBufferSize) != 0)
        return {};
    return buffer;
}

int32_t AsioDriverList::asioOpenDriver(int32_t index, asio::AudioDriver** driver)
{
    m_lastError.clear();
    if (driver)
        *driver = nullptr;
    if (index < 0 || index >= asioGetNumDev() || !driver) {
        m_lastError = "no such driver";
        return -1;
    }
    Entry& entry = m_entries[size_t(index)];
    if (entry.driver) {
        m_lastError = "driver is open already";
        return -1;
    }
    void* handle = dlopen(entry.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror reports the latest failure and then forgets it, so its text is copied before any
        // other dl call.
        const char* why = dlerror();
        m_lastError = why ? why : "cannot load the library";
        return -1;
    }
    auto create = reinterpret_cast<asio::CreateFunction>(dlsym(handle, asio::CreateSymbol));
    asio::AudioDriver* made = create ? create() : nullptr;
    if (!made) {
        m_lastError = create ? "the library made no driver" : "the library has no driver entry";
        dlclose(handle);
        return -1;
    }
    entry.handle = handle;
    entry.driver = made;
    *driver = made;
    return 0;
}

int32_t AsioDriverList::asioCloseDriver(int32_t index)
{
    if (index < 0 || index >= asioGetNumDev())
        return -1;
    Entry& entry = m_entries[size_t(index)];
    // release() runs code inside the library, so it has to come before dlclose. Clearing both
    // pointers lets the entry be opened again and makes a second close a harmless success.
    if (entry.driver) {
        entry.driver->release();
        entry.driver = nullptr;
    }
    if (entry.handle) {
        dlclose(entry.handle);
        entry.handle = nullptr;
    }
    return 0;
}
