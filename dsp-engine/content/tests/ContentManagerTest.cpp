// The content manager: one decode per path shared by every load, aging over
// idle passes, the answers to bad files, renaming, regions rendered
// into the session folder, and what destruction unloads.
#include "ContentTestSupport.h"

#include "K7Samples/Sample.h"
#include "SampleFileBuilder.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

using namespace contenttest;

namespace contentManagerTest {

// googletest builds a new fixture for each test, so the path settings, the captured log and the
// temporary folder belong to one test. A test with several rows shares one fixture among them.
class ContentManagerTest : public ::testing::Test
{
protected:
    // Only builds a name inside the temporary folder and creates no file, so it also serves for
    // files that must be missing.
    std::string path(const char* name) const { return m_dir.filePath(name).toStdString(); }

    ScopedTestPaths m_paths;
    LogCapture m_log;
    varnel::test::TempDir m_dir;
};

TEST_F(ContentManagerTest, TwoLoadsOfOnePathShareOneDecode)
{
    const std::string wav = writeWav(m_dir.filePath("a.wav"), 1000);
    RecordingListener listener; // outlives the manager, which tells it of its end
    content manager;
    manager.setListener(&listener);

    K7ContentItem* first = manager.load(wav.c_str(), K7Sharing::Shared, K7LoadMode::Normal);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->isSample);
    EXPECT_EQ(static_cast<Sample*>(first)->frames, 1000);
    // Cleared so that the sharing line looked for below can only come from the second load.
    m_log.clear();
    K7ContentItem* second = manager.load(wav.c_str(), true, false);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->uses(), 2);
    EXPECT_EQ(TestPaths::opens, 1) << "the second load reads nothing";
    EXPECT_TRUE(m_log.saw("    content already loaded - will be shared"));
    // A private load of a shared path is answered from the shared list too.
    EXPECT_EQ(manager.load(wav.c_str(), K7Sharing::Private, K7LoadMode::Normal), first);
    EXPECT_EQ(first->uses(), 3);

    EXPECT_EQ(first->owner, &manager);
    EXPECT_EQ(sharedOf(manager), std::vector<K7ContentItem*>{first});
    // 1000 frames at two bytes each, counted once although three loads hold the item.
    EXPECT_EQ(manager.totalBytes(), 2000);
    // Three loads, one event: a load answered from the shared list is not told again.
    EXPECT_EQ(listener.events, (std::vector<Event>{{K7ContentEvent::Loaded, wav}}));

    // An unshared load of another file belongs to its caller alone.
    const std::string other = writeWav(m_dir.filePath("b.wav"), 10);
    // Its owner stays null and the shared list keeps its one entry, so the test has to release the
    // item itself.
    K7ContentItem* own = manager.load(other.c_str(), K7Sharing::Private, K7LoadMode::Normal);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->owner, nullptr);
    EXPECT_EQ(sharedOf(manager).size(), 1u);
    own->release();
}

// An item released to zero uses is revived by a load up to its fourth aging
// pass; from count -4 on the path reads as a new item, and the fifth pass
// unloads the old one.
TEST_F(ContentManagerTest, ReleasedItemsAgeOverIdlePassesAndUnloadOnTheFifth)
{
    const std::string wav = writeWav(m_dir.filePath("a.wav"), 100);
    struct Row
    {
        int passes;
        bool sameItem;
        bool unloadedBeforeReload;
    };
    // The count after the passes is minus their number: at -3 the load revives the item, at -4 it
    // decodes the file again while the old item still stands in the list, and after the fifth pass
    // the old item is already gone.
    const Row rows[] = {{0, true, false}, {1, true, false}, {3, true, false}, {4, false, false}, {5, false, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.passes);
        RecordingListener listener; // outlives the manager, which tells it of its end
        content manager;
        manager.setListener(&listener);
        K7ContentItem* item = manager.load(wav.c_str(), true, false);
        ASSERT_NE(item, nullptr);
        item->release();
        EXPECT_EQ(item->uses(), 0);
        for (int i = 0; i < row.passes; ++i)
            manager.idle();
        // One event is the load; a second means the idle passes unloaded the item. From then on
        // the pointer is dangling, so the count is read only when that did not happen.
        const bool unloaded = listener.events.size() == 2;
        EXPECT_EQ(unloaded, row.unloadedBeforeReload);
        if (!unloaded) {
            EXPECT_EQ(item->uses(), -row.passes);
        }
        m_log.clear();

        K7ContentItem* again = manager.load(wav.c_str(), true, false);
        ASSERT_NE(again, nullptr);
        // Pointers are not compared when a new item is expected, because after an unload the
        // allocator may hand out the same address again.
        if (row.sameItem) {
            EXPECT_EQ(again, item);
        }
        EXPECT_EQ(again->uses(), 1);
        EXPECT_EQ(TestPaths::opens, row.sameItem ? 1 : 2);
        if (row.sameItem) {
            EXPECT_EQ(sharedOf(manager).size(), 1u);
            EXPECT_EQ(manager.totalBytes(), 200);
        }
        if (row.passes == 4) {
            // Both stand in the list until the next pass unloads the old one.
            EXPECT_EQ(sharedOf(manager).size(), 2u);
            EXPECT_EQ(manager.totalBytes(), 400);
            // This is the old item's fifth pass: it is unloaded, which leaves the 200 bytes of the
            // new one.
            manager.idle();
            EXPECT_TRUE(m_log.saw("  unload shared content: " + wav));
            EXPECT_EQ(sharedOf(manager), std::vector<K7ContentItem*>{again});
            EXPECT_EQ(manager.totalBytes(), 200);
        }
        // Used again: nothing ages it.
        for (int i = 0; i < 10; ++i)
            manager.idle();
        EXPECT_EQ(sharedOf(manager), std::vector<K7ContentItem*>{again});
        again->release();
        // The fixture lives through all rows, so the counter is set back for the next one.
        TestPaths::opens = 0;
    }
}

TEST_F(ContentManagerTest, AQuietLoadKeepsTwentySecondsAndIsToldToTheListenerLater)
{
    // 60 s at 8 kHz: a quiet load keeps a preview that is never shared.
    const std::string longWav = writeWav(m_dir.filePath("long.wav"), 60 * 8000, 1, 8000);
    const std::string shortWav = writeWav(m_dir.filePath("short.wav"), 8000, 1, 8000);
    RecordingListener listener; // outlives the manager, which tells it of its end
    content manager;
    manager.setListener(&listener);

    K7ContentItem* preview = manager.load(longWav.c_str(), K7Sharing::Shared, K7LoadMode::Quiet);
    ASSERT_NE(preview, nullptr);
    // 160000 of the 480000 frames are kept. Such a cut item must stay off the shared list, or the
    // normal load below would get 20 seconds in place of the whole file.
    EXPECT_EQ(static_cast<Sample*>(preview)->frames, 20 * 8000);
    EXPECT_EQ(preview->owner, nullptr);
    EXPECT_EQ(manager.sharedItems(), nullptr);
    K7ContentItem* whole = manager.load(longWav.c_str(), K7Sharing::Shared, K7LoadMode::Normal);
    ASSERT_NE(whole, nullptr);
    EXPECT_NE(whole, preview);
    EXPECT_EQ(static_cast<Sample*>(whole)->frames, 60 * 8000);
    EXPECT_EQ(listener.events, (std::vector<Event>{{K7ContentEvent::Loaded, longWav}}));
    preview->release();

    // A quiet load that keeps everything is shared, and the listener hears of
    // it when a normal load asks for it.
    K7ContentItem* quiet = manager.load(shortWav.c_str(), K7Sharing::Shared, K7LoadMode::Quiet);
    ASSERT_NE(quiet, nullptr);
    EXPECT_EQ(quiet->owner, &manager);
    // The postponed event is kept as a flag on the item: a second quiet load leaves the listener
    // untold, and the first normal load sends the event and clears the flag.
    EXPECT_TRUE(quiet->notifyPending);
    EXPECT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(manager.load(shortWav.c_str(), K7Sharing::Shared, K7LoadMode::Quiet), quiet);
    EXPECT_EQ(listener.events.size(), 1u);
    EXPECT_EQ(manager.load(shortWav.c_str(), K7Sharing::Shared, K7LoadMode::Normal), quiet);
    EXPECT_FALSE(quiet->notifyPending);
    EXPECT_EQ(listener.events.back(), (Event{K7ContentEvent::Loaded, shortWav}));
    EXPECT_EQ(listener.events.size(), 2u);
}

TEST_F(ContentManagerTest, FilesThatAreNoAudioBecomeItemsOfTheirBytes)
{
    // The letters repeat every 26 bytes, so a copy shifted by a few bytes would not compare equal.
    std::string text(2000, 'x');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char('a' + i % 26);
    const std::string notes = m_dir.writeFile("notes.txt", QByteArray::fromStdString(text)).toStdString();
    content manager;
    K7ContentItem* item = manager.load(notes.c_str(), true, false);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isSample);
    ASSERT_EQ(item->size, 2000);
    EXPECT_EQ(std::string(item->data, 2000), text);
    EXPECT_EQ(manager.totalBytes(), 2000);
}

// Each bad file answers null with its log line and its event, and the
// manager stays as it was.
TEST_F(ContentManagerTest, BadFilesAnswerNullAndLeaveTheManagerUnchanged)
{
    using sampletest::chunk;
    const std::string adpcm = sampletest::riff(chunk("fmt ", sampletest::fmtBody(2, 1, 44100, 4))
                                               + chunk("data", sampletest::le().zeros(100)));
    m_dir.writeFile("adpcm.wav", QByteArray::fromStdString(adpcm));
    m_dir.writeFile("empty.txt", QByteArray());
    // The line is skipped as a comment, so k7ReadScala() would still be waiting for the
    // description at the end of such a text and answer null.
    m_dir.writeFile("nocount.scl", "! only a comment\n");
    // A comment and a section line but no note line: for such a text k7ReadTun() ends with its
    // highest note at -1 and answers null.
    m_dir.writeFile("nonote.tun", "; a tuning without notes\n[Tuning]\n");
    {
        QFile big(m_dir.filePath("big.bin"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // resize() gives the file its length without the test having to write 12 million bytes.
        ASSERT_TRUE(big.resize(12000000));
    }

    struct Row
    {
        const char* name;
        K7LoadMode mode;
        const char* logLine; // null: none of the manager's own lines
        bool event;
        K7ContentEvent expected;
    };
    // missing.wav stands here twice: a quiet load logs the failure like a normal one but sends no
    // event. The size limit and the two tuning files send none even in a normal load.
    const Row rows[] = {
        {"missing.wav", K7LoadMode::Normal, "Could not open file", true, K7ContentEvent::OpenFailed},
        {"missing.wav", K7LoadMode::Quiet, "Could not open file", false, {}},
        {"adpcm.wav", K7LoadMode::Normal, "Unsupported data format (2)", true, K7ContentEvent::DecodeFailed},
        {"big.bin", K7LoadMode::Normal, "File is too big", false, {}},
        {"empty.txt", K7LoadMode::Normal, "Invalid file length", true, K7ContentEvent::DecodeFailed},
        {"nocount.scl", K7LoadMode::Normal, nullptr, false, {}},
        {"nonote.tun", K7LoadMode::Normal, nullptr, false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingListener listener; // outlives the manager, which tells it of its end
        content manager;
        manager.setListener(&listener);
        m_log.clear();
        const std::string p = path(row.name);
        EXPECT_EQ(manager.load(p.c_str(), K7Sharing::Shared, row.mode), nullptr);
        const auto lines = m_log.take();
        // Where no line is expected, the load's own opening line must be the whole log, so any
        // further report fails the row.
        if (row.logLine)
            EXPECT_NE(std::find(lines.begin(), lines.end(), row.logLine), lines.end());
        else
            EXPECT_EQ(lines, std::vector<std::string>{"  content::load " + p});
        if (row.event)
            EXPECT_EQ(listener.events, (std::vector<Event>{{row.expected, p}}));
        else
            EXPECT_TRUE(listener.events.empty());
        EXPECT_EQ(manager.sharedItems(), nullptr);
        EXPECT_EQ(manager.totalBytes(), 0);
    }
    content manager;
    EXPECT_EQ(manager.load(nullptr, true, false), nullptr);
    EXPECT_EQ(manager.load("", true, false), nullptr);
}

TEST_F(ContentManagerTest, PathsUseSlashesAndOnlyAbsoluteOnesAreMapped)
{
    writeWav(m_dir.filePath("sub/a.wav"), 10);
    // Names under /virtual/ are now mapped into the temporary folder, where the only real copy of
    // the file lies.
    TestPaths::mapFrom = "/virtual/";
    TestPaths::mapTo = m_dir.path().toStdString() + "/";
    content manager;

    const std::string windowsStyle = m_dir.path().toStdString() + "\\sub\\a.wav";
    K7ContentItem* item = manager.load(windowsStyle.c_str(), true, false);
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->path, path("sub/a.wav").c_str());

    // The handler maps the absolute name onto the same file: shared.
    EXPECT_EQ(manager.load("/virtual/sub/a.wav", true, false), item);
    EXPECT_EQ(TestPaths::opens, 1);
    // A relative name is used as it is (and is not there).
    EXPECT_EQ(manager.load("virtual/sub/a.wav", true, false), nullptr);
}

TEST_F(ContentManagerTest, RenamingNeedsNoListener)
{
    const std::string wav = writeWav(m_dir.filePath("old.wav"), 10);
    const std::string renamed = path("new.wav"); // no file: only the item has it
    RecordingListener listener;
    content manager;
    K7ContentItem* item = manager.load(wav.c_str(), true, false);
    ASSERT_NE(item, nullptr);

    EXPECT_FALSE(manager.rename(wav.c_str(), nullptr));
    EXPECT_FALSE(manager.rename("elsewhere.wav", renamed.c_str()));
    // The item's own path as the old name: it is copied before it is freed.
    EXPECT_TRUE(manager.rename(item->path, renamed.c_str()));
    EXPECT_STREQ(item->path, renamed.c_str());
    const int opens = TestPaths::opens;
    // No file has the new name, so only the shared list can answer this load. It also raises the
    // count to 2.
    EXPECT_EQ(manager.load(renamed.c_str(), true, false), item) << "the new name shares the item";
    EXPECT_EQ(TestPaths::opens, opens);

    manager.setListener(&listener);
    // To a listener, a rename is the end of the old name followed by the arrival of the new one.
    EXPECT_TRUE(manager.rename(renamed.c_str(), wav.c_str()));
    EXPECT_EQ(listener.events,
              (std::vector<Event>{{K7ContentEvent::Unloaded, renamed}, {K7ContentEvent::Loaded, wav}}));

    // An item about to be unloaded keeps its name.
    item->release();
    item->release();
    for (int i = 0; i < 4; ++i)
        manager.idle();
    EXPECT_FALSE(manager.rename(wav.c_str(), renamed.c_str()));
}

TEST_F(ContentManagerTest, TheSizeIsReportedEveryFiftyOnePassesWhenItChanged)
{
    const std::string wav = writeWav(m_dir.filePath("a.wav"), 1000);
    content manager;
    ASSERT_NE(manager.load(wav.c_str(), true, false), nullptr);
    m_log.clear();
    for (int i = 0; i < 50; ++i)
        manager.idle();
    EXPECT_TRUE(m_log.take().empty());
    manager.idle();
    // The 51st pass writes the report and names the size reported before, which starts at 0. The
    // next 51 passes find 2000 again and write nothing.
    EXPECT_EQ(m_log.take(), std::vector<std::string>{"  content = 2000 bytes (was: 0)"});
    for (int i = 0; i < 51; ++i)
        manager.idle();
    EXPECT_TRUE(m_log.take().empty()) << "unchanged: no report";
}

TEST_F(ContentManagerTest, DestructionUnloadsEverySharedItemWhateverItsCount)
{
    const std::string a = writeWav(m_dir.filePath("a.wav"), 10);
    const std::string b = writeWav(m_dir.filePath("b.wav"), 10);
    RecordingListener listener;
    std::string address;
    {
        content manager;
        manager.setListener(&listener);
        char text[32];
        // Taken as text while the manager lives, because the destructor's log line names this
        // address and is checked after the manager is gone.
        std::snprintf(text, sizeof text, "%p", static_cast<void*>(&manager));
        address = text;
        manager.load(a.c_str(), true, false);
        // b is left with a count of 0 and a with 1, so both an unused and a used item meet the
        // destructor.
        manager.load(b.c_str(), true, false)->release();
        listener.events.clear();
        m_log.clear();
    }
    // b, loaded last, goes first here, and the manager's own end is told after its items, so a
    // listener has heard of every unload by then.
    EXPECT_EQ(listener.events, (std::vector<Event>{{K7ContentEvent::Unloaded, b},
                                                   {K7ContentEvent::Unloaded, a},
                                                   {K7ContentEvent::ManagerDestroyed, "(null)"}}));
    EXPECT_EQ(m_log.take(), (std::vector<std::string>{"~content " + address, "  unload shared content: " + b,
                                                      "  unload shared content: " + a}));
}

// ---------------------------------------------------------------------------
// DAW regions

class RegionTest : public ContentManagerTest
{
protected:
    /// A stereo region of two 1000-frame segments, named name.
    std::string description(const std::string& name)
    {
        const std::string left = writeWav(m_dir.filePath("seg/x.L.wav"), 1000, 1, 44100, 100);
        const std::string right = writeWav(m_dir.filePath("seg/x.R.wav"), 1000, 1, 44100, -100);
        // The literal is split after the hex escape because such an escape takes all hex digits
        // that follow and would swallow 44100. The first line holds the rate and the name, the two
        // after it one segment file each.
        return "\x01" "44100 " + name + "\n0 0 1000\t" + left + "\n0 0 1000\t" + right + "\n";
    }
    // Reads the bit depth at byte 34 of a WAV file: 12 bytes of RIFF header, 8 of chunk header and
    // 14 into the format fields, which holds when the fmt chunk comes first. The low byte is
    // enough for depths below 256. The answer is 0 for a file that cannot be opened or is too
    // short.
    static int wavBits(const std::string& file)
    {
        QFile f(QString::fromStdString(file));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray header = f.read(36);
        return header.size() == 36 ? uint8_t(header[34]) : 0;
    }
};

TEST_F(RegionTest, ARegionIsRenderedIntoTheSessionFolderUnderAFreeName)
{
    TestPaths::session = m_dir.filePath("session").toStdString();
    QDir().mkpath(QString::fromStdString(TestPaths::session));
    RecordingListener listener; // outlives the manager, which tells it of its end
    content manager;
    manager.setListener(&listener);
    const std::string text = description("My Take");

    K7ContentItem* item = manager.load(text.c_str(), true, false);
    ASSERT_NE(item, nullptr);
    const std::string first = TestPaths::session + "/My Take.wav";
    // The item carries the path of the rendered file, not the description it was loaded from.
    EXPECT_STREQ(item->path, first.c_str());
    ASSERT_TRUE(item->isSample);
    EXPECT_EQ(static_cast<Sample*>(item)->channels, 2);
    EXPECT_EQ(static_cast<Sample*>(item)->frames, 1000);
    EXPECT_EQ(wavBits(first), 32) << "float data as float";
    EXPECT_EQ(listener.events, (std::vector<Event>{{K7ContentEvent::Loaded, first}}));

    manager.setAcceptFloat(false);
    // The same description is rendered again instead of sharing the first item. My Take.wav is
    // taken, so .1 goes in before the extension, and with float data not accepted the file gets 24
    // bits.
    K7ContentItem* second = manager.load(text.c_str(), false, false);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->path, (TestPaths::session + "/My Take.1.wav").c_str());
    EXPECT_EQ(wavBits(second->path), 24);
    EXPECT_EQ(second->owner, nullptr);
    second->release();
}

TEST_F(RegionTest, ANameFromTheDescriptionNeverLeavesTheSessionFolder)
{
    // Two levels below the temporary folder, so that ../../escape, if followed, would land where
    // the checks after the first loop look for it.
    TestPaths::session = m_dir.filePath("deep/session/").toStdString();
    QDir().mkpath(QString::fromStdString(TestPaths::session));
    content manager;
    for (const char* name : {"../../escape", "/etc/escape", "..\\escape"}) {
        SCOPED_TRACE(name);
        K7ContentItem* item = manager.load(description(name).c_str(), false, false);
        ASSERT_NE(item, nullptr);
        const QFileInfo written(item->path);
        EXPECT_EQ(written.absolutePath() + "/", QString::fromStdString(TestPaths::session));
        EXPECT_TRUE(written.exists());
        item->release();
    }
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("escape.wav")));
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("deep/escape.wav")));

    // Nothing usable is left of these names: the log shows the session path followed directly by
    // .wav, and the load answers null.
    for (const char* name : {"..", "."}) {
        m_log.clear();
        EXPECT_EQ(manager.load(description(name).c_str(), true, false), nullptr) << name;
        EXPECT_TRUE(m_log.saw("Render TR regions: Could not create " + TestPaths::session + ".wav")) << name;
    }
    EXPECT_EQ(manager.sharedItems(), nullptr);
}

TEST_F(RegionTest, WithoutASessionFolderNothingIsRendered)
{
    content manager;
    EXPECT_EQ(manager.load(description("Take").c_str(), true, false), nullptr);
    EXPECT_TRUE(m_log.saw("Render TR regions: No session path"));
    EXPECT_EQ(manager.load("\x01" "44100 Empty\n", true, false), nullptr) << "no frames";

    // A session folder that cannot be written to.
    TestPaths::session = m_dir.filePath("missing-folder").toStdString();
    // The session folder is named but was not created. The render does not create it either, so
    // the output file cannot be made and no item is listed.
    content another;
    EXPECT_EQ(another.load(description("Take").c_str(), true, false), nullptr);
    EXPECT_TRUE(m_log.saw("Render TR regions: Could not create " + TestPaths::session + "/Take.wav"));
    EXPECT_EQ(another.sharedItems(), nullptr);
}

} // namespace contentManagerTest
