#pragma once
// The desktop loader of the REX library: one file, kRexLibraryFileName, in
// one configured folder, opened by its absolute path (so the dynamic loader
// searches nowhere for it).
//
// The version check of the engine needs the library file's version. A
// Linux shared object carries no version resource; the platform's own
// convention is the versioned file name ("X.so" a link to "X.so.1.6.0"),
// so the version is read from the name the library file resolves to. A
// library installed without a versioned name has an unreadable version.

#include "platform/rex/RexLibrary.h"

#include <string>

namespace platform {

/// The library's file name inside its folder.
constexpr const char* kRexLibraryFileName = "REX Shared Library.so";

/// The folder the default loader looks in. Empty (the default) means no
/// library; a folder that is not an absolute path is never looked in. Any
/// thread; read at every load.
void setRexLibraryFolder(const std::string& folder);
std::string rexLibraryFolder();

class DlopenRexLibraryLoader : public RexLibraryLoader
{
public:
    /// Looks in the configured folder at each load.
    DlopenRexLibraryLoader() = default;
    /// Looks only in `folder`.
    explicit DlopenRexLibraryLoader(std::string folder);

    /// NotFound without an absolute folder or without the file in it;
    /// Failed when the file is there but does not load.
    RexLoadStatus load(std::unique_ptr<RexModule>* module) override;

    /// The version in a file name ending in ".so.MAJOR.MINOR.BUILD"; false
    /// when the name has none.
    static bool versionFromFileName(const std::string& fileName, RexVersion* version);

private:
    bool m_fixedFolder = false;
    std::string m_folder;
};

} // namespace platform
