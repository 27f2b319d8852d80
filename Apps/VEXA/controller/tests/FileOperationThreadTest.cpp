/*
 * Runs copy and move jobs on a FileOperationThread over real files and checks what it reports and
 * what lies on disk afterwards. Jobs are posted to the worker as queued slot calls, and its
 * signals come back as queued calls into a Recorder, so a test sees nothing until waitForEnds()
 * runs the event loop. A test therefore posts, waits for the endings, and only then compares
 * events and files. Helpers lay links or fill a disk for the failing cases, and the cancel test
 * holds the worker inside a job through its pause hook.
 */
#include "SessionFileManager/FileOperationThread.h"

#include "TestSupport/Gate.h"
#include "TestSupport/LinkTraps.h"
#include "TestSupport/SmallFileSystem.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

// What the thread reported, in order, received on the test's thread.
struct Event
{
    // "added", "finished", "canceled" and "failed" come with the signal's text, "progress" with a
    // number instead.
    QString kind;
    QString text;
    // Stays -1 for events of the other kinds, a value no progress check expects.
    float progress = -1;
};

// Collects the worker's signals as one ordered list. The connections are queued with this object
// as receiver, so the handlers run on the thread that created it and the list needs no lock.
class Recorder : public QObject
{
public:
    // Connects at construction, so a recorder made before the thread starts misses no signal.
    explicit Recorder(FileOperationThread& thread)
    {
        // Builds one handler per kind, so the four signals that carry a text share the same code.
        const auto text = [this](const char* kind) {
            return [this, kind](const QString& t) { events.push_back({kind, t}); };
        };
        connect(&thread, &FileOperationThread::jobAdded, this, text("added"), Qt::QueuedConnection);
        connect(&thread, &FileOperationThread::jobFinished, this, text("finished"), Qt::QueuedConnection);
        connect(&thread, &FileOperationThread::jobCanceled, this, text("canceled"), Qt::QueuedConnection);
        connect(&thread, &FileOperationThread::jobFailed, this, text("failed"), Qt::QueuedConnection);
        connect(
            &thread, &FileOperationThread::progressUpdate, this,
            [this](float p) { events.push_back({"progress", QString(), p}); }, Qt::QueuedConnection);
    }

    std::vector<float> progress() const
    {
        std::vector<float> values;
        for (const Event& e : events)
            if (e.kind == "progress")
                values.push_back(e.progress);
        return values;
    }
    // Leaves out the progress reports, whose number depends on the file size, and keeps the order
    // of the rest.
    QStringList jobs() const
    {
        QStringList kinds;
        for (const Event& e : events)
            if (e.kind != "progress")
                kinds << e.kind;
        return kinds;
    }
    int count(const QString& kind) const
    {
        return int(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.kind == kind; }));
    }
    // Until `ended` jobs ended and the queue reported itself empty: every
    // emptied queue ends with two progress reports after the last ending.
    bool waitForEnds(int ended)
    {
        // Looks at the endings first, then counts progress reports backwards from the newest
        // event. With "finished", "progress", "progress" at the end of the list, one job has ended
        // and the count is 2, so the wait is over.
        const auto done = [&] {
            if (count("finished") + count("failed") + count("canceled") < ended)
                return false;
            int trailing = 0;
            for (auto e = events.rbegin(); e != events.rend() && e->kind == "progress"; ++e)
                ++trailing;
            // Waiting for both closing reports keeps them from arriving after a test clears the
            // list, where they would look like the next job's.
            return trailing >= 2;
        };
        // Bounds the wait at five seconds, so a job that never ends fails the test instead of
        // hanging it.
        QDeadlineTimer deadline(5000);
        // The queued signals are delivered only inside processEvents(), so sleeping here instead
        // would never make the condition true.
        while (!done() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    }

    // Tests that run several jobs clear this before each one, so that waitForEnds(1) counts only
    // the new job's ending.
    std::vector<Event> events;
};

class FileOperationThreadTest : public ::testing::Test
{
protected:
    // The thread has to be stopped before the members go, because destroying a QThread that still
    // runs ends the program. For a thread that was never started both calls return at once.
    ~FileOperationThreadTest() override
    {
        thread.quit();
        thread.wait();
    }

    QString path(const QString& name) const { return dir.filePath(name); }
    // Writes the file and returns its bytes for later comparison. The multiplier alone repeats
    // every 256 bytes; adding i / 251 shifts the pattern, so byte 0 is 0 and byte 4096 is 16. A
    // block copied twice or to the wrong place therefore shows up.
    QByteArray makeFile(const QString& name, int bytes)
    {
        QByteArray data(bytes, '\0');
        for (int i = 0; i < bytes; ++i)
            data[i] = char(i * 7 + i / 251);
        QFile file(path(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return data;
    }
    // Gives an empty array for a file that can't be opened, the same as for an empty file. Tests
    // where that matters check for existence separately.
    static QByteArray read(const QString& filePath)
    {
        QFile file(filePath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Posts the call by slot name and copies both strings into the event. The name and argument
    // types are matched at run time: a wrong one makes no job, and the wait for its ending runs
    // out.
    void request(const char* slot, const QString& from, const QString& to)
    {
        QMetaObject::invokeMethod(&thread, slot, Qt::QueuedConnection, Q_ARG(QString, from), Q_ARG(QString, to));
    }

    // Declaration order counts here: the recorder connects to the thread and so comes after it,
    // and the folder comes first so that it is removed last.
    QTemporaryDir dir;
    FileOperationThread thread;
    Recorder recorder{thread};
};

TEST_F(FileOperationThreadTest, TenThousandBytesReportProgressPerStep)
{
    const QByteArray data = makeFile("a.wav", 10000);
    QDir(dir.path()).mkdir("out");
    thread.start();
    request("copyFile", path("a.wav"), path("out/a.wav"));
    ASSERT_TRUE(recorder.waitForEnds(1));

    EXPECT_EQ(recorder.jobs(), QStringList({"added", "finished"}));
    // The text names the file and the destination's folder, not the full destination path.
    EXPECT_EQ(recorder.events.front().text, "Copying a.wav to " + path("out"));
    // The copy goes in steps of 4096 bytes: 4096 / 10000 is 0.4096, 8192 / 10000 is 0.8192, and
    // the last 1808 bytes reach 1. The final two reports are those of the emptied queue.
    const std::vector<float> expected{0.0f, 0.0f, 0.4096f, 0.8192f, 1.0f, 1.0f, 1.0f};
    const std::vector<float> got = recorder.progress();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
    EXPECT_EQ(read(path("out/a.wav")), data);
    EXPECT_EQ(read(path("a.wav")), data);
}

// One thread takes all the cases in turn, so a failed job must also leave it able to do the next.
TEST_F(FileOperationThreadTest, JobOutcomes)
{
    struct Case
    {
        const char* name;
        const char* slot;
        int bytes; // -1: no source
        const char* destination;
        const char* outcome;
        // Also false for the missing source, which was never there to be kept.
        bool sourceKept;
        bool destinationMade;
    };
    const Case cases[] = {
        {"empty copy", "copyFile", 0, "out/a", "finished", true, true},
        {"missing source", "copyFile", -1, "out/b", "failed", false, false},
        {"move", "moveFile", 5000, "out/c", "finished", false, true},
        {"copy into a missing folder", "copyFile", 5000, "none/d", "failed", true, false},
        {"move into a missing folder", "moveFile", 5000, "none/e", "failed", true, false},
    };
    // Only "out" is made. "none" stays missing, and a job must not create it.
    QDir(dir.path()).mkdir("out");
    thread.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Derives a separate source name for each case, "src_out_a" for "out/a", so no case finds
        // a file left by an earlier one.
        const QString source = path(QString("src_%1").arg(c.destination).replace('/', '_'));
        // Stays empty when the case has no source file.
        QByteArray data;
        if (c.bytes >= 0)
            data = makeFile(QFileInfo(source).fileName(), c.bytes);
        recorder.events.clear();
        request(c.slot, source, path(c.destination));
        ASSERT_TRUE(recorder.waitForEnds(1));
        EXPECT_EQ(recorder.jobs().last(), c.outcome);
        EXPECT_EQ(QFile::exists(source), c.sourceKept);
        if (c.sourceKept && c.bytes >= 0) {
            EXPECT_EQ(read(source), data);
        }
        // Existence is checked apart from the content, because read() couldn't tell the empty copy
        // from a missing one.
        EXPECT_EQ(QFile::exists(path(c.destination)), c.destinationMade);
        if (c.destinationMade) {
            EXPECT_EQ(read(path(c.destination)), data);
        }
    }
}

TEST_F(FileOperationThreadTest, ACopyReplacesALinkUnderItsNameAndNeverWritesThroughIt)
{
    // Save As into a package someone else made: links lie under the names
    // the session's media are copied to.
    const QByteArray data = makeFile("take.wav", 5000);
    QDir(dir.path()).mkpath("Song.vnsp/Audio Files");
    varnel::test::LinkTraps traps(path("Song.vnsp/Audio Files"));
    // Without the links in place the copies would succeed and prove nothing.
    ASSERT_TRUE(traps.laid());
    thread.start();
    for (const varnel::test::LinkTraps::Trap& trap : traps.all()) {
        recorder.events.clear();
        // The trap's name is used as it is, without path(), since the links were laid from a full
        // folder path.
        request("copyFile", path("take.wav"), trap.name);
        ASSERT_TRUE(recorder.waitForEnds(1)) << trap.kind;
        EXPECT_EQ(recorder.jobs().last(), "finished") << trap.kind;
        EXPECT_TRUE(varnel::test::LinkTraps::replacedByFile(trap.name)) << trap.kind;
        EXPECT_EQ(read(trap.name), data) << trap.kind;
        // Asked after every job, so a write through a link is reported with the kind of trap that
        // let it happen.
        EXPECT_TRUE(traps.untouched()) << trap.kind;
    }
}

TEST_F(FileOperationThreadTest, FinishedBytesStayInTheProgress)
{
    makeFile("a", 1000);
    makeFile("b", 1000);
    thread.start();
    request("copyFile", path("a"), path("a2"));
    ASSERT_TRUE(recorder.waitForEnds(1));
    // Drops the first job's events, so front() below is the first report of the second job.
    recorder.events.clear();
    request("copyFile", path("b"), path("b2"));
    ASSERT_TRUE(recorder.waitForEnds(1));
    ASSERT_FALSE(recorder.progress().empty());
    // The first job's 1000 bytes count as done among 2000 in total, so the second job starts at
    // one half instead of zero.
    EXPECT_FLOAT_EQ(recorder.progress().front(), 0.5f);
}

TEST_F(FileOperationThreadTest, ATransferThatHitsAFullDiskFailsAndLeavesNoPartOfItsCopy)
{
    // The refused bytes surface either in a write or only when the buffered
    // destination is flushed, after every write reported success. Either
    // way the job fails, the source stays whole, and the destination is as
    // it was: absent, or an earlier file of that name untouched. The disk
    // fills both ways: each file refused past a size, or a small file
    // system of the test's own whose room (in 4 KiB blocks) runs out.
    using varnel::test::FullDiskWay;
    struct Case
    {
        const char* name;
        const char* slot;
        // Bytes the disk still takes, always fewer than the 10000 of the source. 9999 is a single
        // byte short; 8192 is two blocks of 4 KiB where the file needs three.
        int room;
        bool earlierDestination;
        FullDiskWay way;
    };
    const Case cases[] = {
        {"copy, refused in a write", "copyFile", 5000, false, FullDiskWay::FileSizeLimit},
        {"copy, refused in the flush", "copyFile", 9999, false, FullDiskWay::FileSizeLimit},
        {"move, refused in a write", "moveFile", 5000, false, FullDiskWay::FileSizeLimit},
        {"move, refused in the flush", "moveFile", 9999, false, FullDiskWay::FileSizeLimit},
        {"copy over an earlier file", "copyFile", 5000, true, FullDiskWay::FileSizeLimit},
        {"copy onto a full disk", "copyFile", 8192, false, FullDiskWay::NoSpace},
        {"move onto a full disk", "moveFile", 8192, false, FullDiskWay::NoSpace},
        {"copy over an earlier file on a full disk", "copyFile", 4096, true, FullDiskWay::NoSpace},
    };
    thread.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        varnel::test::FullDisk disk(c.way);
        // The small disk's cases come last: the others have run.
        if (!disk.isValid())
            GTEST_SKIP() << disk.whyNot().toStdString();
        const QString copy = disk.filePath("copy.wav");
        // Written again for every case, so each one starts with a whole source.
        const QByteArray data = makeFile("take.wav", 10000);
        QByteArray earlier;
        if (c.earlierDestination) {
            // Put there before the disk is filled, and short enough to be told from any part of
            // the copy.
            earlier = QByteArray(300, 'e');
            QFile file(copy);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(earlier) == earlier.size());
        }
        recorder.events.clear();
        {
            // Lives only in this block, so the room is limited while the job runs and no longer
            // when the checks and the next case use the files.
            const auto full = disk.fill(c.room);
            ASSERT_TRUE(full);
            request(c.slot, path("take.wav"), copy);
            ASSERT_TRUE(recorder.waitForEnds(1));
        }
        // Exactly these two: a job that reported success and failed afterwards would show a
        // "finished" here.
        EXPECT_EQ(recorder.jobs(), QStringList({"added", "failed"}));
        EXPECT_EQ(read(path("take.wav")), data);
        EXPECT_EQ(QFileInfo::exists(copy), c.earlierDestination);
        if (c.earlierDestination) {
            EXPECT_EQ(read(copy), earlier);
        }
        // Nothing else is left in either folder (no temporary file).
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"take.wav"}));
        // Hidden files are listed too, so a temporary copy under a dotted name would be found.
        EXPECT_EQ(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden),
                  c.earlierDestination ? QStringList({"copy.wav"}) : QStringList());
    }
}

TEST_F(FileOperationThreadTest, CancelAll)
{
    struct Case
    {
        const char* name;
        bool firstJobRunning; // held after its opening step
    };
    for (const Case c : {Case{"both queued", false}, Case{"first running", true}}) {
        SCOPED_TRACE(c.name);
        // Each round uses its own worker instead of the fixture's, because the jobs must be posted
        // before the thread starts.
        FileOperationThread worker;
        Recorder seen(worker);
        const QByteArray a = makeFile("a", 100000);
        const QByteArray b = makeFile("b", 100000);
        // Guards `held` and `release`, which the test and the worker's hook both read and write.
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool release = false;
        if (c.firstJobRunning) {
            // The hook runs on the worker. Its first call reports that it holds and waits; as
            // `held` stays true, later calls return at once.
            worker.pauseSlot().set([&](FileOperationThread::PausePoint) {
                std::unique_lock<std::mutex> lock(mutex);
                if (held)
                    return;
                held = true;
                changed.notify_all();
                EXPECT_TRUE(varnel::test::waitAtHandOver(changed, lock, [&] { return release; }))
                    << "the job was never let go";
            });
        }
        // A check that fails lets the held job go and ends the worker while
        // what its hook uses is still there.
        const auto end = qScopeGuard([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                release = true;
            }
            changed.notify_all();
            worker.quit();
            worker.wait();
            worker.pauseSlot().set({});
        });
        const auto invoke = [&](const char* slot, const QString& from, const QString& to) {
            QMetaObject::invokeMethod(&worker, slot, Qt::QueuedConnection, Q_ARG(QString, from),
                                      Q_ARG(QString, to));
        };
        // Both jobs are posted before the thread starts, so their order in its queue is fixed.
        invoke("moveFile", path("a"), path("a2"));
        invoke("copyFile", path("b"), path("b2"));
        if (c.firstJobRunning) {
            worker.start();
            std::unique_lock<std::mutex> lock(mutex);
            EXPECT_TRUE(varnel::test::waitAtHandOver(changed, lock, [&] { return held; })) << "the first job never ran";
            // Opened, without the destination's name until the copy is whole.
            EXPECT_FALSE(QFile::exists(path("a2")));
            // Posted while the lock is still held. The hook can't return before this block ends,
            // so the cancel is already queued when the job goes on.
            QMetaObject::invokeMethod(&worker, "cancelAll", Qt::QueuedConnection);
            release = true;
            changed.notify_all();
        } else {
            // Also posted before the start, behind both jobs, so the worker meets two additions
            // and then the cancel.
            QMetaObject::invokeMethod(&worker, "cancelAll", Qt::QueuedConnection);
            worker.start();
        }
        ASSERT_TRUE(seen.waitForEnds(2));
        worker.quit();
        worker.wait();
        // Delivers what the worker sent up to its end, so a late "finished" would still be counted
        // below.
        QCoreApplication::processEvents();
        EXPECT_EQ(seen.count("canceled"), 2);
        EXPECT_EQ(seen.count("finished") + seen.count("failed"), 0);
        // Canceled work must not leave the progress hanging below full.
        EXPECT_FLOAT_EQ(seen.progress().back(), 1.0f);
        EXPECT_FALSE(QFile::exists(path("a2")));
        EXPECT_FALSE(QFile::exists(path("b2")));
        // Neither a destination nor a temporary file may remain, and the move must not have taken
        // its source.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"a", "b"}));
        EXPECT_EQ(read(path("a")), a);
        EXPECT_EQ(read(path("b")), b);
        worker.pauseSlot().set({});
    }
}

} // namespace
