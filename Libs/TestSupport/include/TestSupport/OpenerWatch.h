#pragma once
// Watches the opener of outside files (qelBase/BoundedFile.h) at the moment
// it has found what a name leads to and has opened nothing yet: a test runs
// its own step there (a look at what is open, a swap of the name), and
// tells afterwards whether the opener came there at all.
//
//     varnel::test::AtFound found(name, [&] { held = varnel::test::openOn(target); });
//     ... whatever opens `name` through the opener ...
//     EXPECT_EQ(found.passes(), 1);
//
// `name` is the name as the opener is given it (a whole path, or a name in
// a folder for openRegularFileAt). One watch at a time; the step runs on
// the opener's thread, which may be another than the test's: what it leaves
// for the test, it leaves in atomics or behind a join. The watch's end
// waits for a step still running on another thread (up to the hand-over
// deadline of Gate.h), so that what the step holds of the test may go after
// it.

#include "TestSupport/Gate.h"

#include "qelBase/BoundedFile.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <atomic>
#include <functional>
#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace varnel::test {

/// Descriptors of this process open on `target` for reading or writing
/// (an O_PATH descriptor only names a file: it opens nothing).
inline int openOn(const QString& target)
{
    int count = 0;
    const QString canonical = QFileInfo(target).canonicalFilePath();
    for (const QString& fd : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System)) {
        if (QFile::symLinkTarget(QStringLiteral("/proc/self/fd/") + fd) != canonical)
            continue;
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : info.readAll().split('\n'))
            if (line.startsWith("flags:") && !(line.mid(6).trimmed().toInt(nullptr, 8) & O_PATH))
                ++count;
    }
    return count;
}

/// Whether a writer's open of the FIFO at `path` that does not wait fails
/// for want of a reader: nobody holds it open for reading.
inline bool noReaderOn(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    return fd < 0 && error == ENXIO;
}

/// While it lives, `act` runs on the opener's thread each time the opener
/// has found what `name` leads to and has not judged or opened it yet.
class AtFound
{
public:
    AtFound(const QString& name, std::function<void()> act)
        : m_name(QFile::encodeName(name)), m_act(std::move(act))
    {
        s_self.store(this);
        qel::PauseHook<qel::RegularFilePausePoint>::set(&AtFound::hook);
    }
    ~AtFound()
    {
        qel::PauseHook<qel::RegularFilePausePoint>::set(nullptr);
        s_self.store(nullptr);
        // A call counted itself in before it looked for the watch: it either
        // is counted here, or finds none.
        if (!spinUntil([] { return s_inside.load() == 0; }))
            ADD_FAILURE() << "the opener's step at a found name never ended";
    }
    AtFound(const AtFound&) = delete;
    AtFound& operator=(const AtFound&) = delete;
    int passes() const { return m_passes.load(); }

private:
    static void hook(qel::RegularFilePausePoint point, const void* object)
    {
        ++s_inside;
        AtFound* self = s_self.load();
        if (self && point == qel::RegularFilePausePoint::Found && self->m_name == static_cast<const char*>(object)) {
            self->m_act();
            ++self->m_passes;
        }
        --s_inside;
    }

    static inline std::atomic<AtFound*> s_self{nullptr};
    /// Calls of the hook under way, on any thread.
    static inline std::atomic<int> s_inside{0};
    const QByteArray m_name;
    const std::function<void()> m_act;
    std::atomic<int> m_passes{0};
};

} // namespace varnel::test
