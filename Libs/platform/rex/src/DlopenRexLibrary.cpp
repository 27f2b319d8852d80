/*
 * Loads the REX library with dlopen from one absolute folder and wraps the handle in a module that
 * unloads it when destroyed. load() takes the loader's own folder or the shared configured one,
 * checks the file and hands the module to the caller. The module looks up functions by name and
 * reads its version from the file name its path resolves to.
 */
#include "platform/rex/DlopenRexLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

std::mutex g_folderMutex;
std::string g_folder; // guarded by g_folderMutex

class DlopenRexModule : public RexModule
{
public:
    DlopenRexModule(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
    // Function addresses obtained from entryPoint() must not be called after this.
    ~DlopenRexModule() override { dlclose(m_handle); }

    void* entryPoint(const char* name) override { return name ? dlsym(m_handle, name) : nullptr; }

    bool fileVersion(RexVersion* version) override
    {
        // The name the installed link leads to carries the version.
        char* resolved = realpath(m_path.c_str(), nullptr);
        if (!resolved)
            return false;
        std::string name(resolved);
        // realpath() allocated the buffer because it was given null, so it is released here.
        std::free(resolved);
        const size_t slash = name.rfind('/');
        return DlopenRexLibraryLoader::versionFromFileName(name.substr(slash + 1), version);
    }

private:
    void* m_handle;
    std::string m_path;
};

/// A decimal number of at most 9 digits at text[*at], *at moved past it.
bool readNumber(const std::string& text, size_t* at, int64_t* value)
{
    size_t i = *at;
    int64_t v = 0;
    // The limit of 9 digits rules out overflow. A tenth digit stays unread and makes
    // versionFromFileName() fail, since it expects a dot or the end there.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - *at < 9)
        v = v * 10 + (text[i++] - '0');
    if (i == *at)
        return false;
    *at = i;
    *value = v;
    return true;
}

} // namespace

void setRexLibraryFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(g_folderMutex);
    g_folder = folder;
}

std::string rexLibraryFolder()
{
    std::lock_guard<std::mutex> lock(g_folderMutex);
    return g_folder;
}

DlopenRexLibraryLoader::DlopenRexLibraryLoader(std::string folder) : m_fixedFolder(true), m_folder(std::move(folder))
{
}

RexLoadStatus DlopenRexLibraryLoader::load(std::unique_ptr<RexModule>* module)
{
    std::string folder = m_fixedFolder ? m_folder : rexLibraryFolder();
    // Only an absolute path keeps the dynamic loader from searching; a
    // relative folder would depend on the working folder.
    if (folder.empty() || folder[0] != '/')
        return RexLoadStatus::NotFound;
    if (folder.back() != '/')
        folder += '/';
    const std::string path = folder + kRexLibraryFileName;
    struct stat info;
    // stat() follows links, so a link whose target is gone counts as NotFound.
    if (stat(path.c_str(), &info) != 0)
        return errno == ENOMEM ? RexLoadStatus::OutOfMemory : RexLoadStatus::NotFound;
    if (!S_ISREG(info.st_mode))
        return RexLoadStatus::Failed;
    dlerror();
    // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL
    // keeps the library's symbols from serving libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return RexLoadStatus::Failed;
    module->reset(new DlopenRexModule(handle, path));
    return RexLoadStatus::Loaded;
}

bool DlopenRexLibraryLoader::versionFromFileName(const std::string& fileName, RexVersion* version)
{
    const size_t so = fileName.rfind(".so.");
    if (so == std::string::npos)
        return false;
    size_t at = so + 4;
    RexVersion v;
    // "X.so.1.6.0" gives 1, 6, 0; "X.so.1.6" and "X.so.1.6.0.2" are refused. *version is written
    // only when the whole name fits.
    if (!readNumber(fileName, &at, &v.major) || at >= fileName.size() || fileName[at++] != '.'
        || !readNumber(fileName, &at, &v.minor) || at >= fileName.size() || fileName[at++] != '.'
        || !readNumber(fileName, &at, &v.build) || at != fileName.size())
        return false;
    *version = v;
    return true;
}

} // namespace platform
