// The personality folder through the factory, with its listing held where
// it is handed back: a folder of any size is listed off the GUI thread (the
// window answers while the listing is held) and within one budget of
// entries for the whole folder; and a document or its sub-folder swapped
// for a link or a FIFO after the listing, before the document is read, is
// refused without being opened.
#include "TactilinkRig.h"

#include "controller/Tactilink/PersonalityFolder.h"

#include "TestSupport/FifoRescue.h"
#include "TestSupport/Gate.h"
#include "TestSupport/MessageCapture.h"
#include "TestSupport/OpenerWatch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tactilinkTest;

namespace personalityfoldertest {

namespace PersonalityFolder = qel::Tactilink::PersonalityFolder;

namespace {

/// The listing held at PersonalityFolder::PausePoint::Listed, the first
/// time it passes, until the test lets it go. The hook is a plain function:
/// it finds the hold through a pointer the hold sets and clears, and the
/// hold waits until the listing thread has left the hook before it goes.
class HeldListing
{
public:
    HeldListing()
    {
        s_current.store(this);
        PersonalityFolder::Pause::set(&pass);
    }
    ~HeldListing()
    {
        m_release.open();
        PersonalityFolder::Pause::set(nullptr);
        s_current.store(nullptr);
        while (s_inside.load() != 0)
            QThread::yieldCurrentThread();
    }
    HeldListing(const HeldListing&) = delete;
    HeldListing& operator=(const HeldListing&) = delete;

    /// Until the listing is held (true), or the hand-over deadline.
    bool waitHeld() { return m_held.wait(); }
    void release() { m_release.open(); }
    /// Whether it was held on the GUI thread.
    bool heldOnTheGuiThread() const { return m_onGuiThread.load(); }

private:
    static void pass(PersonalityFolder::PausePoint, const void*)
    {
        ++s_inside;
        if (HeldListing* self = s_current.load(); self && !self->m_held.isOpen()) {
            self->m_onGuiThread.store(QThread::currentThread() == QCoreApplication::instance()->thread());
            self->m_held.open();
            // Held on the GUI thread, the window could not answer: the test
            // fails at once rather than wait out its deadline.
            if (!self->m_onGuiThread.load())
                EXPECT_TRUE(self->m_release.wait()) << "the listing was never let go";
        }
        --s_inside;
    }

    static std::atomic<HeldListing*> s_current;
    static std::atomic<int> s_inside;
    varnel::test::Gate m_held;
    varnel::test::Gate m_release;
    std::atomic<bool> m_onGuiThread{false};
};

std::atomic<HeldListing*> HeldListing::s_current{nullptr};
std::atomic<int> HeldListing::s_inside{0};

/// `count` empty files in the folder `folder`, made by their names alone.
void emptyFiles(const QString& folder, int count)
{
    QDir().mkpath(folder);
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << folder.toStdString();
    for (int i = 0; i < count; ++i) {
        const QByteArray name = "entry" + QByteArray::number(i);
        const int file = ::openat(fd, name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
    }
    ::close(fd);
}

/// The failures the running test has had so far.
int failureCount()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

QStringList tablePatterns(const TactilinkFactory& factory)
{
    QStringList patterns;
    for (const auto& entry : factory.personalities())
        patterns << entry.first;
    return patterns;
}

} // namespace

// Folders past the budget of entries: 100 sub-folders of plain files, more
// than the budget together though each holds far less, one that uses the
// budget up exactly before the last sub-folder, and 12,000 empty
// sub-folders. Loading returns with the listing held, and the window
// answers meanwhile; once let go, the listing stops at the budget (the
// document in the sub-folder listed last is never reached), with one
// warning for the whole folder.
TEST(PersonalityFolderListing, AFolderOfAnySizeIsListedOffTheGuiThreadWithinOneBudget)
{
    struct Case
    {
        const char* what;
        int folders;
        int entriesEach;
        /// Whether a document listed before the budget runs out loads.
        bool firstLoads;
    };
    const Case cases[] = {
        {"100 sub-folders of plain files", 100, PersonalityFolder::kMaxEntries / 100 + 1, true},
        // The budget runs out on the last entry of the one sub-folder before
        // "Z" (the root's three entries, "A"'s document and these): "Z" is
        // skipped all the same, and said.
        {"a sub-folder ending at the budget", 1, PersonalityFolder::kMaxEntries - 4, true},
        // The root alone is past the budget: which of its entries are
        // looked at is the listing's order, not the names'.
        {"12,000 sub-folders", 12000, 0, false},
    };
    for (const Case& c : cases) {
        FactoryRig rig;
        ManyEntriesFolder folder;
        folder.write("A/first.qml", personality("First"));
        for (int i = 0; i < c.folders; ++i) {
            const QString sub = folder.filePath(QStringLiteral("F%1").arg(i, 5, 10, QLatin1Char('0')));
            if (c.entriesEach > 0)
                emptyFiles(sub, c.entriesEach);
            else
                ASSERT_TRUE(QDir().mkdir(sub)) << c.what;
        }
        folder.write("Z/last.qml", personality("Last"));

        varnel::test::MessageCapture log;
        HeldListing listing;
        rig.factory->loadPersonalities(folder.path());
        ASSERT_TRUE(listing.waitHeld()) << c.what << ": the folder was never listed";
        EXPECT_FALSE(listing.heldOnTheGuiThread()) << c.what << ": listed on the GUI thread";
        bool answered = false;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [&answered] { answered = true; }, Qt::QueuedConnection);
        EXPECT_TRUE(varnel::test::processEventsUntil([&] { return answered; }))
            << c.what << ": the window did not answer while the listing was held";
        EXPECT_TRUE(rig.factory->isLoading()) << c.what;
        listing.release();

        ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !rig.factory->isLoading(); }, 120000))
            << c.what;
        EXPECT_EQ(log.matching({"holds more than", QString::number(PersonalityFolder::kMaxEntries)}).size(), 1)
            << c.what << ":\n" << log.warnings().mid(0, 5).join('\n').toStdString();
        const QStringList patterns = tablePatterns(*rig.factory);
        EXPECT_FALSE(patterns.contains("Last")) << c.what << ": listed past the budget";
        if (c.firstLoads)
            EXPECT_EQ(patterns, QStringList{"First"}) << c.what;
    }
}

// A document the listing took as a regular file, swapped before it is read
// for a link to a personality outside the folder, for a link to a terminal
// master (whose open makes a new terminal) or for a FIFO, or its sub-folder
// swapped for a link to a folder outside holding such a document: the read
// refuses it, what the document's name leads to is found without being
// opened (held there, the FIFO has no reader and the terminal master is
// open nowhere), and the personality outside never loads.
TEST(PersonalityFolderListing, ADocumentSwappedForALinkAfterTheListingIsNotFollowed)
{
    struct Case
    {
        const char* what;
        const char* says;
        /// Swaps what was listed at `document`; what the reader must find
        /// there and never open (none when the reader finds nothing).
        std::function<std::optional<QString>(const QString& document, const QString& outside)> swap;
    };
    const auto linkTo = [](const QString& target, const QString& document) {
        EXPECT_TRUE(QFile::remove(document));
        EXPECT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(document).constData()), 0);
    };
    std::vector<Case> cases = {
        {"the document", "it is a link",
         [&](const QString& document, const QString& outside) -> std::optional<QString> {
             linkTo(outside + "/Keys/keys.qml", document);
             return outside + "/Keys/keys.qml";
         }},
        {"its sub-folder", "its folder is a link",
         [](const QString& document, const QString& outside) -> std::optional<QString> {
             const QString folder = QFileInfo(document).path();
             EXPECT_TRUE(QDir().rename(folder, folder + ".listed"));
             EXPECT_EQ(::symlink(QFile::encodeName(outside + "/Keys").constData(),
                                 QFile::encodeName(folder).constData()),
                       0);
             return std::nullopt;
         }},
        {"the document made a FIFO", "it is a FIFO",
         [](const QString& document, const QString&) -> std::optional<QString> {
             EXPECT_TRUE(QFile::remove(document));
             EXPECT_EQ(::mkfifo(QFile::encodeName(document).constData(), 0600), 0);
             return document;
         }},
    };
    if (QFileInfo::exists("/dev/ptmx"))
        cases.push_back({"the document a link to /dev/ptmx", "it is a link",
                         [&](const QString& document, const QString&) -> std::optional<QString> {
                             linkTo("/dev/ptmx", document);
                             return QStringLiteral("/dev/ptmx");
                         }});
    for (const Case& c : cases) {
        FactoryRig rig;
        varnel::test::TempDir outside;
        outside.writeFile("Keys/keys.qml", personality("Outside"));
        const QString document = rig.write("Keys/keys.qml", personality("Inside"));
        // The links go before the folders do.
        const auto unlink = qScopeGuard([&] {
            ::unlink(QFile::encodeName(document).constData());
            ::unlink(QFile::encodeName(QFileInfo(document).path()).constData());
        });

        varnel::test::MessageCapture log;
        std::optional<QString> neverOpened;
        std::atomic<int> heldOpen{-1};
        std::atomic<bool> noReader{false};
        {
            // The document's name in its sub-folder, as the reader finds it.
            varnel::test::AtFound found(QFileInfo(document).fileName(), [&] {
                struct stat status = {};
                const QByteArray target = QFile::encodeName(neverOpened.value_or(document));
                const bool fifo = ::stat(target.constData(), &status) == 0 && S_ISFIFO(status.st_mode);
                heldOpen = varnel::test::openOn(neverOpened.value_or(document));
                noReader = !fifo || varnel::test::noReaderOn(document);
            });
            varnel::test::FifoRescue rescue(document);
            {
                HeldListing listing;
                rig.factory->loadPersonalities(rig.folder.path());
                ASSERT_TRUE(listing.waitHeld()) << c.what;
                const int failures = failureCount();
                neverOpened = c.swap(document, outside.path());
                ASSERT_EQ(failureCount(), failures) << c.what << ": the swap failed";
                listing.release();
            }
            ASSERT_TRUE(varnel::test::processEventsUntil([&] { return !rig.factory->isLoading(); })) << c.what;
            EXPECT_FALSE(rescue.stop()) << c.what << ": the read waited on a FIFO";
            EXPECT_EQ(found.passes(), neverOpened ? 1 : 0) << c.what << ": not found by the opener";
        }
        if (neverOpened) {
            EXPECT_EQ(heldOpen.load(), 0) << c.what << ": what the name leads to was opened";
            EXPECT_TRUE(noReader.load()) << c.what << ": the FIFO was opened for reading";
        }
        EXPECT_TRUE(rig.factory->personalities().empty())
            << c.what << ": " << tablePatterns(*rig.factory).join(' ').toStdString();
        EXPECT_EQ(log.matching({"Failed to load personality at:", document, c.says}).size(), 1)
            << c.what << ":\n" << log.messages().join('\n').toStdString();
    }
}

} // namespace personalityfoldertest
