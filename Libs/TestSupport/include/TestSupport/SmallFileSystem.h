#pragma once
// A disk that is really full, for the tests of what the program does when
// a write is refused.
//
// SmallFileSystem mounts a file system of the test's own, a tmpfs of a
// given size on a fresh folder, so that a write past its room fails as on
// a user's full disk: ENOSPC, "No space left on device". The file-size
// limit (FileSizeLimit.h) fails a write with EFBIG, "File too large", and
// only for one file at a time; a full disk is every file at once, and a
// file system whose blocks are pages. Both ways are kept: FullDisk gives a
// test either, so one test body meets both.
//
// How it is mounted:
//   - with the right to mount (root, as here and in CI): mount(2) on the
//     folder, in the test program's own namespace, unmounted (detached, so
//     a file a failed test left open cannot keep it) when the object goes;
//   - else in a child process that made a user and mount namespace of its
//     own (an unprivileged user may mount a tmpfs there): the test reaches
//     the file system through /proc/<child>/root, and the child, and with
//     it the file system, ends when the object goes or the test program
//     dies (the child waits on a pipe only the test program holds open);
//   - else not at all: isValid() is false and whyNot() says why, for
//     GTEST_SKIP.
// A path through /proc/<child>/root is a magic link: code that resolves
// links (QFileInfo::canonicalFilePath) finds the empty folder of the test
// program's own namespace, not the file system.
//
// The test's own thread only.

#include <QString>
#include <QTemporaryDir>
#include <QtGlobal>

#include <sys/types.h>

#include <memory>

namespace varnel::test {

class SmallFileSystem
{
public:
    enum class Way {
        /// A mount of its own where it may, else a child's namespace.
        Any,
        /// A child's namespace (the helper's own test, as a user without
        /// the right to mount would have it).
        ChildNamespace,
        /// A mount in the test program's own namespace alone, for code
        /// that resolves the links in its paths (a path through
        /// /proc/<child>/root resolves to the empty folder beside it).
        Here,
    };

    /// A file system of `bytes` (rounded up to whole pages), empty.
    explicit SmallFileSystem(qint64 bytes, Way way = Way::Any);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool isValid() const { return !m_root.isEmpty(); }
    /// Why no file system could be made; empty when one was.
    QString whyNot() const { return m_whyNot; }
    /// An empty folder on it for the test's files (the fillers lie beside
    /// it, so a test that lists its folder finds only its own files).
    QString path() const { return m_root.isEmpty() ? QString() : m_root + QStringLiteral("/disk"); }
    QString filePath(const QString& name) const { return path() + QLatin1Char('/') + name; }
    /// Whether it is reached through a child's namespace.
    bool inChildNamespace() const { return m_child > 0; }
    /// The bytes files may still take: free blocks times their size.
    qint64 freeBytes() const;
    /// A file's bytes take whole blocks of this size.
    static qint64 blockSize();

    /// Fills it, outside path(), until only `room` bytes (rounded down to
    /// whole blocks) stay free, for as long as the answer is held; null
    /// when it holds less room than that or cannot be filled.
    [[nodiscard]] std::shared_ptr<void> fill(qint64 room);

private:
    bool mountHere(qint64 bytes);
    bool mountInChild(qint64 bytes);
    bool isTmpfs(const QString& path) const;

    QTemporaryDir m_mountPoint;
    /// Where the test reaches the file system's root; empty without one.
    QString m_root;
    QString m_whyNot;
    bool m_mountedHere = false;
    pid_t m_child = -1;
    /// The pipe end the child waits on: closing it ends the child.
    int m_holdChild = -1;
    int m_fillers = 0;
};

/// The two ways a test's disk fills.
enum class FullDiskWay {
    /// Each file refused past a size (FileSizeLimit): "File too large".
    FileSizeLimit,
    /// A small file system of the test's own runs out of room:
    /// "No space left on device".
    NoSpace,
};

/// A folder on a disk that fills one of the two ways, so that one test
/// body meets both (a value-parameterised suite over FullDiskWay, or a
/// loop). For the file-size limit the folder is a temporary one; for
/// NoSpace it lies on a SmallFileSystem of `bytes`.
///
///     varnel::test::FullDisk disk(GetParam());
///     if (!disk.isValid())
///         GTEST_SKIP() << disk.whyNot().toStdString();
///     ...
///     {
///         const auto full = disk.fill(64 * 1024);
///         ... the write that fails ...
///     }
///     EXPECT_EQ(told, path + ": " + disk.reason());
class FullDisk
{
public:
    /// `reach` is the SmallFileSystem's way of NoSpace (Here for code that
    /// resolves links).
    explicit FullDisk(FullDiskWay way, qint64 bytes = 8 << 20,
                      SmallFileSystem::Way reach = SmallFileSystem::Way::Any);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    FullDiskWay way() const { return m_way; }
    bool isValid() const;
    QString whyNot() const;
    QString path() const;
    QString filePath(const QString& name) const { return path() + QLatin1Char('/') + name; }
    /// What the system says of the write the disk refuses (strerror).
    QString reason() const;
    /// A name for the way, for test names and traces.
    static const char* nameOf(FullDiskWay way);

    /// For as long as the answer is held: past `room` bytes a write is
    /// refused (null when the disk could not be filled).
    /// The file-size limit counts each file's bytes; the small file system
    /// all the bytes written to it from now on, in whole blocks
    /// (SmallFileSystem::blockSize). For one file growing from nothing the
    /// two agree when `room` is a whole number of blocks.
    [[nodiscard]] std::shared_ptr<void> fill(qint64 room);

private:
    const FullDiskWay m_way;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<SmallFileSystem> m_fileSystem;
};

} // namespace varnel::test
