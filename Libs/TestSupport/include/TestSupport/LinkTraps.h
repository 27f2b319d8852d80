#pragma once
// Links planted under the names a writer is about to write, as a package
// from someone else may hold them: one that leads nowhere yet (a write
// through it would create its target) and one to a file that exists (a
// write through it would change that file). Both targets lie in a folder
// of the object's own (removed with it), outside the folder written into.
// After the write, a target
// that was not written is as it was: the missing one still missing, the
// existing one unchanged.
//
//     varnel::test::LinkTraps traps(dir.path());
//     for (const auto& trap : traps.all()) {
//         ... write trap.name ...
//         EXPECT_TRUE(traps.untouched()) << traps.what();
//     }

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTemporaryDir>

#include <vector>

namespace varnel::test {

class LinkTraps
{
public:
    struct Trap
    {
        /// What the trap is, for a test's message.
        const char* kind;
        /// The link: a name in the folder written into.
        QString name;
        /// Where the link leads.
        QString target;
    };

    /// Lays both links in `folder` (made when missing) under the names given.
    explicit LinkTraps(const QString& folder, const QString& dangling = QStringLiteral("dangling.wav"),
                       const QString& existing = QStringLiteral("existing.wav"))
    {
        QDir().mkpath(folder);
        const QString outside = m_outside.path();
        m_dangling = {"a link that leads nowhere", QDir(folder).filePath(dangling), outside + "/Autostart.desktop"};
        m_existing = {"a link to a file that exists", QDir(folder).filePath(existing), outside + "/Kept.txt"};
        QFile kept(m_existing.target);
        if (kept.open(QIODevice::WriteOnly))
            kept.write(kKept);
        kept.close();
        m_laid = m_outside.isValid() && QFile::link(m_dangling.target, m_dangling.name) && QFile::link(m_existing.target, m_existing.name);
    }

    bool laid() const { return m_laid; }
    const Trap& dangling() const { return m_dangling; }
    const Trap& existing() const { return m_existing; }
    std::vector<Trap> all() const { return {m_dangling, m_existing}; }

    /// Neither target was written: the missing one is still missing, the
    /// existing one holds what it held.
    bool untouched() const
    {
        QFile kept(m_existing.target);
        const bool same = kept.open(QIODevice::ReadOnly) && kept.readAll() == kKept;
        return !QFileInfo::exists(m_dangling.target) && !QFileInfo(m_dangling.target).isSymLink() && same;
    }

    /// Whether `name` is now a file of its own (the link replaced by it).
    static bool replacedByFile(const QString& name)
    {
        const QFileInfo info(name);
        return !info.isSymLink() && info.isFile();
    }

    static constexpr const char* kKept = "the user's own file";

private:
    QTemporaryDir m_outside;
    Trap m_dangling;
    Trap m_existing;
    bool m_laid = false;
};

} // namespace varnel::test
