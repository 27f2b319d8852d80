// The desktop loader of the REX library opens exactly one file, by its
// absolute path, from the configured folder; the version comes from the
// versioned name the file resolves to.
#include "platform/rex/DlopenRexLibrary.h"
#include "platform/rex/FakeRexLibrary.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <dlfcn.h>
#include <unistd.h>

#include <string>

namespace {

using platform::DlopenRexLibraryLoader;
using platform::RexLoadStatus;
using platform::RexModule;
using platform::RexVersion;

/// Installs a built test library into folder as the loader expects it: the
/// versioned file, and kRexLibraryFileName a link to it (none: a plain copy
/// under kRexLibraryFileName).
std::string install(const QString& folder, const char* built, const std::string& version)
{
    QDir().mkpath(folder);
    const QString link = folder + "/" + platform::kRexLibraryFileName;
    if (version.empty()) {
        EXPECT_TRUE(QFile::copy(built, link));
    } else {
        const QString file = link + "." + QString::fromStdString(version);
        EXPECT_TRUE(QFile::copy(built, file));
        EXPECT_EQ(symlink(file.toUtf8().constData(), link.toUtf8().constData()), 0);
    }
    // The folder, not the file: the loader adds the file name itself.
    return folder.toStdString();
}

/// Whether the library file at path is loaded in this process.
bool loadedByName(const char* name)
{
    // RTLD_NOLOAD answers a handle only for a library already in the process. That handle adds a
    // reference, so it is closed again; otherwise the probe itself would keep the library loaded.
    void* handle = dlopen(name, RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// The working folder belongs to the whole process, so the destructor puts the old one back even
// when a failed ASSERT leaves the test early.
class ScopedWorkingFolder
{
public:
    explicit ScopedWorkingFolder(const QString& folder) : m_previous(QDir::currentPath())
    {
        QDir::setCurrent(folder);
    }
    ~ScopedWorkingFolder() { QDir::setCurrent(m_previous); }

private:
    QString m_previous;
};

// Installs a loadable library and makes its folder the working folder, so a loader that accepted a
// relative path would find it and the test would fail.
TEST(RexLibraryLoader, FindsNothingUntilAnAbsoluteFolderIsConfigured)
{
    varnel::test::TempDir dir;
    const std::string folder = install(dir.path(), REX_TEST_LIBRARY, "1.6.0");
    // Declared after dir, so the working folder moves back out before dir is destroyed.
    ScopedWorkingFolder inLibraryFolder(dir.path());
    std::unique_ptr<RexModule> module;

    // The selected folder is shared by the process: this holds only while other tests put the
    // empty folder back, as the last line here does.
    ASSERT_EQ(platform::rexLibraryFolder(), "") << "no folder by default";
    EXPECT_EQ(platform::rexLibraryLoader().load(&module), RexLoadStatus::NotFound);
    // A relative folder would follow the working folder, where a library of
    // the right name lies now.
    for (const char* relative : {".", "./", "sub/..", ""}) {
        platform::setRexLibraryFolder(relative);
        EXPECT_EQ(platform::rexLibraryLoader().load(&module), RexLoadStatus::NotFound) << relative;
    }
    EXPECT_EQ(module, nullptr);
    // Asks the dynamic linker too, since a loader could answer NotFound and still have opened the
    // file.
    EXPECT_FALSE(loadedByName((folder + "/" + platform::kRexLibraryFileName).c_str()));

    // The same file loads by its absolute folder, so the refusals above came from the paths and
    // not from a bad installation.
    platform::setRexLibraryFolder(folder);
    EXPECT_EQ(platform::rexLibraryLoader().load(&module), RexLoadStatus::Loaded);
    ASSERT_NE(module, nullptr);
    platform::setRexLibraryFolder("");
}

// Follows one library from file to calls: load, version, binding, then calls through the bound
// table.
TEST(RexLibraryLoader, LoadsTheConfiguredFileAndBindsItsFunctions)
{
    varnel::test::TempDir dir;
    const std::string folder = install(dir.filePath("lib"), REX_TEST_LIBRARY, "1.6.1002");
    std::unique_ptr<RexModule> module;
    // The loader is a temporary that is gone after this line; the module has to work without it.
    ASSERT_EQ(DlopenRexLibraryLoader(folder).load(&module), RexLoadStatus::Loaded);

    RexVersion version;
    ASSERT_TRUE(module->fileVersion(&version));
    EXPECT_EQ(version.major, 1);
    EXPECT_EQ(version.minor, 6);
    EXPECT_EQ(version.build, 1002);

    platform::RexEntryPoints entry;
    ASSERT_TRUE(platform::bindRexEntryPoints(*module, &entry));
    EXPECT_EQ(entry.open(), 1);
    // Starts non-null so that the null seen below proves that the call reached REXCreate with its
    // arguments in place.
    platform::RexHandle handle = &version; // overwritten by the call
    EXPECT_EQ(entry.create(&handle, "x", 1, nullptr, nullptr), 106);
    EXPECT_EQ(handle, nullptr);
    entry.close();
    EXPECT_EQ(module->entryPoint("NoSuchFunction"), nullptr);
}

// Separates three outcomes: a file that loads but lacks a version or a function, something present
// that cannot be loaded (Failed), and nothing there at all (NotFound).
TEST(RexLibraryLoader, RefusesWhatIsNotAWholeVersionedLibrary)
{
    varnel::test::TempDir dir;
    std::unique_ptr<RexModule> module;

    // Installed without a versioned name: it loads, its version is unknown.
    const std::string plain = install(dir.filePath("plain"), REX_TEST_LIBRARY, "");
    ASSERT_EQ(DlopenRexLibraryLoader(plain).load(&module), RexLoadStatus::Loaded);
    RexVersion version;
    EXPECT_FALSE(module->fileVersion(&version));

    // One function short: binding fails and leaves the table as it was.
    const std::string incomplete = install(dir.filePath("incomplete"), REX_TEST_LIBRARY_INCOMPLETE, "1.6.0");
    ASSERT_EQ(DlopenRexLibraryLoader(incomplete).load(&module), RexLoadStatus::Loaded);
    platform::RexEntryPoints entry;
    EXPECT_FALSE(platform::bindRexEntryPoints(*module, &entry));
    // The incomplete library lacks the last name in the list while Open, the first, is found; a
    // binding that filled the caller's table as it went would leave open set here.
    EXPECT_EQ(entry.open, nullptr);
    // Emptied so that the null check at the end shows that the failed loads stored no module.
    module.reset();

    // Something under the library's name that is no library.
    dir.writeFile(QString("text/") + platform::kRexLibraryFileName, "not a library");
    EXPECT_EQ(DlopenRexLibraryLoader(dir.filePath("text").toStdString()).load(&module), RexLoadStatus::Failed);
    // A folder under the library's name: the path exists, so the answer is Failed and not
    // NotFound.
    QDir().mkpath(dir.filePath("folder/") + platform::kRexLibraryFileName);
    EXPECT_EQ(DlopenRexLibraryLoader(dir.filePath("folder").toStdString()).load(&module), RexLoadStatus::Failed);
    EXPECT_EQ(DlopenRexLibraryLoader(dir.filePath("missing").toStdString()).load(&module), RexLoadStatus::NotFound);
    EXPECT_EQ(module, nullptr);
}

// The version is exactly three numbers after ".so.": two parts, four parts, letters and an
// overlong number are each refused.
TEST(RexLibraryLoader, VersionFromTheFileName)
{
    struct Row
    {
        const char* name;
        bool readable;
        RexVersion version;
    };
    // 1234567890 would fit a 32-bit int, so the last row asks for a tighter limit than overflow.
    const Row rows[] = {
        {"REX Shared Library.so.1.6.0", true, {1, 6, 0}},
        {"REX Shared Library.so.2.0.17", true, {2, 0, 17}},
        {"x.so.0.9.999", true, {0, 9, 999}},
        {"REX Shared Library.so", false, {}},
        {"REX Shared Library.so.1.6", false, {}},
        {"REX Shared Library.so.1.6.0.4", false, {}},
        {"REX Shared Library.so.1.x.0", false, {}},
        {"REX Shared Library.so.1.6.0beta", false, {}},
        {"REX Shared Library.so.1234567890.0.0", false, {}},
    };
    for (const Row& row : rows) {
        // No row expects -1, so a part the parser left unwritten shows up as a mismatch.
        RexVersion v{-1, -1, -1};
        EXPECT_EQ(DlopenRexLibraryLoader::versionFromFileName(row.name, &v), row.readable) << row.name;
        if (row.readable) {
            EXPECT_EQ(v.major, row.version.major) << row.name;
            EXPECT_EQ(v.minor, row.version.minor) << row.name;
            EXPECT_EQ(v.build, row.version.build) << row.name;
        }
    }
}

// Checks that the fake is selected and deselected with the scope, and that a missing function is
// noticed after the module was loaded.
TEST(RexLibraryLoader, TheFakeIsSelectedForAScope)
{
    {
        platform::ScopedFakeRexLibrary scoped;
        // Declared after scoped, so it is destroyed first even on an early return; its destructor
        // counts the unload in the fake.
        std::unique_ptr<RexModule> module;
        EXPECT_EQ(&platform::rexLibraryLoader(), &scoped.fake);
        ASSERT_EQ(platform::rexLibraryLoader().load(&module), RexLoadStatus::Loaded);
        scoped.fake.missing.insert("REXRenderSlice");
        platform::RexEntryPoints entry;
        EXPECT_FALSE(platform::bindRexEntryPoints(*module, &entry));
        scoped.fake.missing.clear();
        EXPECT_TRUE(platform::bindRexEntryPoints(*module, &entry));
        module.reset();
        EXPECT_EQ(scoped.fake.unloads, 1);
    }
    // The pointer cast succeeds only if the desktop loader is selected again.
    EXPECT_NE(dynamic_cast<DlopenRexLibraryLoader*>(&platform::rexLibraryLoader()), nullptr);
}

} // namespace
