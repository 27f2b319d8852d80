// The content manager: locations, bank tables, acquire and release, the
// service pass, the dispose queue and its render clock, zone lookup, the
// listing. The content trees and containers are written by the test.
#include "PlexaBank.h"
#include "PlexaBankWriter.h"
#include "PlexaFX.h"
#include "PlexaLog.h"
#include "PlexaTestContent.h"
#include "QVPlexaContent.h"

#include "TestSupport/MessageCapture.h"
#include "TestSupport/TempDir.h"
#include "qelBase/ByteOrder.h"

#include <gtest/gtest.h>

#include <QFile>

#include <atomic>

namespace {

using Kind = QVPlexaContent::Kind;
using varnel::test::TempDir;

// With no name the result ends in a slash, the form that makes setLocation take the folder itself
// as its root. A name without a trailing slash is resolved differently, so the slash matters to
// each caller.
std::string at(const TempDir& dir, const QString& name = QString())
{
    return (dir.path() + "/" + name).toStdString();
}

// The entry name serves as both text arguments of addEntry. The default data is 64 bytes long, the
// length of one zone record, so an entry of kind Samples is not refused for its size.
QByteArray bankOf(Kind kind, const char* entryName, const QByteArray& data = QByteArray(64, '\1'))
{
    return PlexaBankWriter(int(kind)).addEntry(entryName, entryName, data).bytes();
}

/// A 16-bit mono sample block of `frames` frames.
QByteArray pcmSample(int frames, int16_t value = 1000)
{
    // A 16-byte header comes first, then two bytes per frame: 100 frames make 216 bytes. The tests
    // below count on these sizes for their totals.
    QByteArray b(16 + 2 * frames, '\0');
    qel::le::store<int32_t>(b.data() + 4, frames);
    qel::le::store<int32_t>(b.data() + 8, 44100);
    b[12] = 1;
    b[13] = 2;
    for (int i = 0; i < frames; ++i)
        qel::le::store<int16_t>(b.data() + 16 + 2 * i, value);
    return b;
}

/// A zone table of one record per user sample 1..n, keys 0..127.
QByteArray zones(int n)
{
    QByteArray t(64 * n, '\0');
    for (int i = 0; i < n; ++i) {
        // The bytes of this word, lowest first, are low velocity, low key, high velocity and high
        // key. 0x7F7F0000 therefore means 0 to 127 for both ranges, so each record matches any
        // note.
        qel::le::store<uint32_t>(t.data() + 64 * i, 0x7F7F0000u);
        qel::le::store<uint32_t>(t.data() + 64 * i + 4, 60);
        // User samples are numbered from 1, so record 0 names sample 1. This is the number
        // userSample() is asked for.
        qel::le::store<uint32_t>(t.data() + 64 * i + 8, uint32_t(i + 1));
    }
    return t;
}

// An index of -1 asks for the bank's own name. The buffer is not initialised here, so the
// comparisons with "" rely on entryName writing an empty string for an entry that does not exist.
std::string name(const QVPlexaContent& c, Kind kind, int bank, int index)
{
    char out[64];
    c.entryName(kind, bank, index, out, sizeof out);
    return out;
}

/// The content's log lines, at debug level, for a scope.
struct PlexaLines
{
    // The filter rules are global to the process, and each call replaces the whole set. Two of
    // these alive together would not nest: the first to end clears the rules for both.
    PlexaLines() { QLoggingCategory::setFilterRules("varnel.plexa.debug=true"); }
    ~PlexaLines() { QLoggingCategory::setFilterRules(QString()); }
    bool saw(const char* text) const { return log.saw(text); }
    varnel::test::MessageCapture log;
};

// Runs service passes until no loading is left, which is any result other than 1, and the dispose
// queue is empty too. Returns the number of passes. At the limit it gives up quietly, so a manager
// that never settles fails the caller's next expectation and does not hang the run.
int serviceUntilSettled(QVPlexaContent& c, int most = 50)
{
    int calls = 0;
    while (calls < most) {
        ++calls;
        if (c.service() != 1 && c.pendingDisposals() == 0)
            break;
    }
    return calls;
}

TEST(PlexaContentTest, ALocationIsAFolderOrTheFolderItNames)
{
    TempDir dir;
    dir.writeFile("Samples/000 Outer.bank", bankOf(Kind::Samples, "Outer"));
    dir.writeFile("Content/Samples/001 Inner.bank", bankOf(Kind::Samples, "Inner"));
    struct Case
    {
        const char* location;
        int bank;
    };
    // Without the trailing slash the last part of the path is dropped, so "Content" searches the
    // test folder itself and finds bank 0. With the slash it searches inside Content and finds
    // bank 1. The number 1 - c.bank is the bank of the other tree, which must stay out of sight.
    for (const Case c : {Case{"Content", 0}, Case{"Content/", 1}}) {
        SCOPED_TRACE(c.location);
        QVPlexaContent content;
        ASSERT_TRUE(content.setLocation(at(dir, c.location)));
        EXPECT_NE(content.bank(Kind::Samples, c.bank), nullptr);
        EXPECT_EQ(content.bank(Kind::Samples, 1 - c.bank), nullptr);
        EXPECT_EQ(content.location(), at(dir, c.location));
    }
}

TEST(PlexaContentTest, TheFirstBankOfANumberKeepsItAndSampleFoldersAreNoBanks)
{
    TempDir dir;
    // Both folders claim number 1, and Pads comes first by name.
    dir.writeFile("Patches/001 Pads/000 Warm.fxp", QByteArray(300, 'p'));
    dir.writeFile("Patches/001 Strings/000 Bowed.fxp", QByteArray(300, 's'));
    // Three things that must leave their numbers empty: a folder where a bank file is expected, a
    // bank file whose own kind is Patches, and a file with no bytes.
    dir.writeFile("Samples/005 Drums/000 Kick.bank", bankOf(Kind::Samples, "Kick"));
    dir.writeFile("Samples/006 Misplaced.bank", bankOf(Kind::Patches, "Wrong kind"));
    dir.writeFile("Samples/007 Empty.bank", QByteArray());
    dir.writeFile("Samples/A long name of thirty-two chars", bankOf(Kind::Samples, "Long"));
    QVPlexaContent content;
    ASSERT_TRUE(content.setLocation(at(dir)));
    EXPECT_EQ(name(content, Kind::Patches, 1, -1), "Pads");
    EXPECT_EQ(name(content, Kind::Patches, 1, 0), "Warm");
    char label[64];
    content.entryLabel(Kind::Patches, 1, 0, label, sizeof label);
    EXPECT_STREQ(label, "Pads: Warm");
    for (int b : {5, 6, 7})
        EXPECT_EQ(content.bank(Kind::Samples, b), nullptr) << b;
    // The losing folder is neither added to the entries of Pads nor moved on to the next number.
    EXPECT_EQ(name(content, Kind::Patches, 1, 1), "");
    EXPECT_EQ(name(content, Kind::Patches, 2, 0), "");
}

TEST(PlexaContentTest, AFailedLocationChangesNothing)
{
    TempDir dir;
    dir.writeFile("Samples/000 A.bank", bankOf(Kind::Samples, "A"));
    QVPlexaContent content;
    PlexaLines log;
    EXPECT_FALSE(content.setLocation(""));
    ASSERT_TRUE(content.setLocation(at(dir)));
    // The trailing slash is needed for the failure: without it the path would resolve to the test
    // folder, which does exist.
    EXPECT_FALSE(content.setLocation(at(dir, "missing/"), true));
    EXPECT_TRUE(log.saw("BW Content not found"));
    EXPECT_EQ(content.location(), at(dir));
    EXPECT_EQ(name(content, Kind::Samples, 0, 0), "A");
    // A count of zero shows that the old banks were kept in place, not retired and opened again.
    EXPECT_EQ(content.retiredBanks(), 0);
}

TEST(PlexaContentTest, AContainerHoldsTheWholeContent)
{
    TempDir dir;
    const QByteArray zip = plexa::writeStoredZip({{"Samples/002 Zipped.bank", bankOf(Kind::Samples, "Z")},
                                                  {"Patches/003 Keys.bank", bankOf(Kind::Patches, "EP")},
                                                  {"Patches/130 Far.bank", bankOf(Kind::Patches, "Far")}});
    dir.writeFile("all.zip", zip);
    QVPlexaContent content;
    varnel::test::MessageCapture log;
    ASSERT_TRUE(content.setLocation(at(dir, "all.zip"), true));
    EXPECT_EQ(name(content, Kind::Samples, 2, 0), "Z");
    EXPECT_EQ(name(content, Kind::Patches, 3, 0), "EP");
    // No service pass has run and nothing was acquired, so readElement fetches the bytes by
    // itself.
    EXPECT_EQ(content.readElement(Kind::Patches, 3, 0), QByteArray(64, '\1'));
    // The listing's name is the location with "content.txt" put straight after it. For a container
    // that gives a file beside it; for a folder ending in a slash, a file inside it.
    EXPECT_TRUE(QFile::exists(dir.filePath("all.zipcontent.txt")));
}

TEST(PlexaContentTest, AcquiredEntriesLoadInServiceAndFreeAfterTheirRelease)
{
    TempDir dir;
    PlexaBankWriter w{int(Kind::Samples)};
    w.addEntry("Two", "Two zones", zones(2), zones(1)).addUserSample(pcmSample(100)).addUserSample(pcmSample(50));
    dir.writeFile("Samples/004 Keys.bank", w.bytes());
    QVPlexaContent content;
    ASSERT_TRUE(content.setLocation(at(dir)));

    EXPECT_EQ(content.element(Kind::Samples, 4, 1, false), nullptr) << "no such entry";
    const QVPlexaDataSlot* slot = content.element(Kind::Samples, 4, 0, false);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->load(), nullptr) << "nothing is read before the service pass";
    // Loading takes a fixed run of passes: the first only lets the request age, the second reads
    // the zone table, the third reads the user samples the table names, and the fourth finds
    // nothing to do and returns the byte total. A result of 1 means there is more to come.
    EXPECT_EQ(content.service(), 1) << "the request is newer than this pass";
    EXPECT_EQ(content.service(), 1) << "the zone table";
    ASSERT_NE(slot->load(), nullptr);
    EXPECT_EQ(slot->load()->size, 128);
    EXPECT_EQ(content.userSample(Kind::Samples, 4, 1), nullptr);
    EXPECT_EQ(content.service(), 1) << "its user samples";
    const QVPlexaData* first = content.userSample(Kind::Samples, 4, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->size, 16 + 200);
    ASSERT_NE(content.userSample(Kind::Samples, 4, 2), nullptr);
    const int32_t loaded = content.service();
    // The zone table is 2 x 64 = 128 bytes, the samples 16 + 200 and 16 + 100, together 460. The
    // 64-byte alternate was not asked for and is not counted.
    EXPECT_EQ(loaded, 128 + 216 + 116) << "settled: the bytes loaded";

    content.release(Kind::Samples, 4, 0, false);
    // Only one acquire succeeded, so this release is surplus. It must not upset the count: the
    // memory still has to come back to exactly zero.
    content.release(Kind::Samples, 4, 0, false);
    serviceUntilSettled(content);
    // The slot outlives its data. A holder of the pointer sees null after the release, not a stale
    // block.
    EXPECT_EQ(slot->load(), nullptr);
    EXPECT_EQ(content.userSample(Kind::Samples, 4, 1), nullptr);
    EXPECT_EQ(content.memory(), 0);
}

TEST(PlexaContentTest, TheAlternateIsTheReducedData)
{
    TempDir dir;
    // The sizes tell which block was loaded: the full table of A is 128 bytes and its alternate
    // 64. B has no alternate, so its own 64 bytes have to serve for both.
    dir.writeFile("Samples/000 A.bank", PlexaBankWriter(int(Kind::Samples))
                                             .addEntry("A", "A", zones(2), zones(1))
                                             .addEntry("B", "B", zones(1))
                                             .bytes());
    QVPlexaContent content;
    ASSERT_TRUE(content.setLocation(at(dir)));
    const QVPlexaDataSlot* alt = content.element(Kind::Samples, 0, 0, true);
    const QVPlexaDataSlot* none = content.element(Kind::Samples, 0, 1, true);
    ASSERT_NE(alt, nullptr);
    ASSERT_NE(none, nullptr);
    serviceUntilSettled(content);
    ASSERT_NE(alt->load(), nullptr);
    EXPECT_EQ(alt->load()->size, 64);
    EXPECT_EQ(none->load()->size, 64) << "no alternate: the entry's data";
}

TEST(PlexaContentTest, UserSampleBanksArePackedFromBankAndItem)
{
    TempDir dir;
    dir.writeFile("UserSamples/00584 Pack.bank", bankOf(Kind::UserSamples, "Item"));
    dir.writeFile("UserSamples/00456 Other.bank", bankOf(Kind::UserSamples, "Other"));
    QVPlexaContent content;
    // This folder holds bank files directly, not the folders of each kind, so it is refused as a
    // location.
    ASSERT_TRUE(content.setLocation(at(dir, "UserSamples/")) == false);
    dir.writeFile("Samples/000 A.bank", bankOf(Kind::Samples, "A"));
    ASSERT_TRUE(content.setLocation(at(dir)));
    ASSERT_NE(content.bank(Kind::UserSamples, 584), nullptr);
    EXPECT_NE(content.element(Kind::UserSamples, 72, 4, false), nullptr) << "72 + 128 x 4 = 584";
    EXPECT_EQ(name(content, Kind::UserSamples, 72, 4), "Item");
    // 200 + 128 x 3 is also 584, a bank that exists. The null must therefore come from the range
    // check on the bank number; without that check this would return the entry of bank 72, item 4.
    EXPECT_EQ(content.element(Kind::UserSamples, 200, 3, false), nullptr) << "a bank past 127 is refused";
    EXPECT_EQ(content.element(Kind::UserSamples, 72, 128, false), nullptr);
}

TEST(PlexaContentTest, AnInvalidBlockIsNoData)
{
    TempDir dir;
    QByteArray shortSample = pcmSample(100);
    // The header still claims 100 frames, which need 216 bytes, and only 215 are left.
    shortSample.chop(1);
    dir.writeFile("Samples/000 A.bank", PlexaBankWriter(int(Kind::Samples))
                                             .addEntry("A", "A", zones(1))
                                             .addEntry("B", "B", QByteArray(63, '\0'))
                                             .addUserSample(shortSample)
                                             .bytes());
    QVPlexaContent content;
    ASSERT_TRUE(content.setLocation(at(dir)));
    const QVPlexaDataSlot* a = content.element(Kind::Samples, 0, 0, false);
    const QVPlexaDataSlot* b = content.element(Kind::Samples, 0, 1, false);
    serviceUntilSettled(content);
    // The refused sample does not take the zone table that names it down with it.
    ASSERT_NE(a->load(), nullptr);
    EXPECT_EQ(b->load(), nullptr) << "shorter than one zone record";
    EXPECT_EQ(content.userSample(Kind::Samples, 0, 1), nullptr) << "fewer bytes than its frames";
}

TEST(PlexaContentTest, ServiceLoadsAtMostEightMegabytesOfSamplesACall)
{
    TempDir dir;
    // Sizes chosen around the limit: two samples make about 6 MB, under it, and three about 9 MB,
    // over it.
    const int frames = 1500000; // 3 MB each
    PlexaBankWriter w{int(Kind::Samples)};
    w.addEntry("Big", "Big", zones(5));
    for (int i = 0; i < 5; ++i)
        w.addUserSample(pcmSample(frames));
    dir.writeFile("Samples/000 Big.bank", w.bytes());
    QVPlexaContent content;
    ASSERT_TRUE(content.setLocation(at(dir)));
    content.element(Kind::Samples, 0, 0, false);
    // These two passes go to the ageing of the request and to the zone table, so the third is the
    // first to read samples.
    content.service();
    content.service();
    auto loadedSamples = [&] {
        int n = 0;
        for (int i = 1; i <= 5; ++i)
            n += content.userSample(Kind::Samples, 0, i) != nullptr;
        return n;
    };
    EXPECT_EQ(loadedSamples(), 0);
    content.service();
    // The limit is tested after a sample is added, so a pass may overshoot it: 3, 6, then 9 MB and
    // stop. The remaining two follow in the next pass.
    EXPECT_EQ(loadedSamples(), 3) << "stops once 8 MB were added";
    content.service();
    EXPECT_EQ(loadedSamples(), 5);
}

TEST(PlexaContentTest, ADisposedObjectIsFreedByTheFifthService)
{
    QVPlexaContent content;
    // The count of live effects is shared by the whole process, so the tests compare with its
    // value at the start and not with zero.
    const int before = plexatest::TestEffect::alive().load();
    content.queueDispose(std::unique_ptr<FX>(plexatest::TestEffect::create(1)));
    for (int i = 0; i < 4; ++i) {
        content.service();
        EXPECT_EQ(plexatest::TestEffect::alive().load(), before + 1) << "after service " << i + 1;
    }
    content.service();
    EXPECT_EQ(plexatest::TestEffect::alive().load(), before);
}

TEST(PlexaContentTest, NothingIsFreedWhileTheBlockThatMayReadItRuns)
{
    QVPlexaContent content;
    // An odd clock means a block is running, an even one that none is. An object queued at 7 has
    // to wait until the clock moves on, however many passes go by.
    std::atomic<uint32_t> clock{7}; // a block is rendering
    content.setRenderClock(&clock);
    const int before = plexatest::TestEffect::alive().load();
    content.queueDispose(std::unique_ptr<FX>(plexatest::TestEffect::create(1)));
    // Twenty passes are far more than the five that suffice without a clock, so only the clock can
    // be holding the object back.
    for (int i = 0; i < 20; ++i)
        content.service();
    EXPECT_EQ(plexatest::TestEffect::alive().load(), before + 1) << "the block it was retired in still runs";
    clock.store(8);
    content.service();
    EXPECT_EQ(plexatest::TestEffect::alive().load(), before);

    // Retired between two blocks: no block can reach it.
    content.queueDispose(std::unique_ptr<FX>(plexatest::TestEffect::create(1)));
    // The clock stays at 8 throughout. As that is even, the count of passes alone decides and the
    // object is not held.
    for (int i = 0; i < 5; ++i)
        content.service();
    EXPECT_EQ(plexatest::TestEffect::alive().load(), before);
    // The clock is declared after the content and so is destroyed before it. Clearing the pointer
    // keeps the content's destructor from being left with a dangling clock.
    content.setRenderClock(nullptr);
}

TEST(PlexaContentTest, ANewLocationRetiresTheOldBanksOnceNothingHoldsThem)
{
    TempDir one, two;
    // The two tables differ in length, 64 and 128 bytes, so a slot's size tells which location its
    // data came from.
    one.writeFile("Samples/000 Old.bank", PlexaBankWriter(int(Kind::Samples)).addEntry("Old", "Old", zones(1)).bytes());
    two.writeFile("Samples/000 New.bank", PlexaBankWriter(int(Kind::Samples)).addEntry("New", "New", zones(2)).bytes());
    QVPlexaContent content;
    ASSERT_TRUE(content.setLocation(at(one)));
    const QVPlexaDataSlot* old = content.element(Kind::Samples, 0, 0, false);
    serviceUntilSettled(content);
    ASSERT_NE(old->load(), nullptr);

    ASSERT_TRUE(content.setLocation(at(two)));
    EXPECT_EQ(name(content, Kind::Samples, 0, 0), "New");
    EXPECT_EQ(content.retiredBanks(), 1);
    const QVPlexaDataSlot* fresh = content.element(Kind::Samples, 0, 0, false);
    for (int i = 0; i < 10; ++i)
        content.service();
    EXPECT_EQ(old->load()->size, 64) << "still held: still there";
    EXPECT_EQ(fresh->load()->size, 128);

    // The old holder lets go: the old bank goes, the new entry stays.
    content.release(Kind::Samples, 0, 0, false);
    // Both locations were acquired under the same kind, bank and index, and the release is counted
    // against the older holder. This pass then moves the old bank from the retired list to the
    // dispose queue, where it waits its passes like any other object. From here on the old slot is
    // not read again.
    content.service();
    EXPECT_EQ(content.retiredBanks(), 0);
    EXPECT_EQ(content.pendingDisposals(), 1);
    serviceUntilSettled(content);
    EXPECT_EQ(content.pendingDisposals(), 0);
    EXPECT_EQ(fresh->load()->size, 128);
}

TEST(PlexaContentTest, TuningsAndDrawbarsAreNeverReleased)
{
    TempDir dir;
    QByteArray tuning(4 * 129, '\0');
    // The first word holds 128, the number of 32-bit words that follow it.
    qel::le::store<int32_t>(tuning.data(), 128);
    dir.writeFile("Tunings/000 T.bank", bankOf(Kind::Tunings, "T", tuning));
    dir.writeFile("Samples/000 A.bank", bankOf(Kind::Samples, "A"));
    QVPlexaContent content;
    ASSERT_TRUE(content.setLocation(at(dir)));
    const QVPlexaDataSlot* slot = content.element(Kind::Tunings, 0, 0, false);
    serviceUntilSettled(content);
    ASSERT_NE(slot->load(), nullptr);
    // This balances the single acquire, which would free a sample entry. For a tuning the data
    // must stay loaded.
    content.release(Kind::Tunings, 0, 0, false);
    serviceUntilSettled(content);
    EXPECT_NE(slot->load(), nullptr);
}

TEST(PlexaContentTest, ZonesAreFoundInSearchedAndSortedTables)
{
    auto record = [](QByteArray& t, int i, int lowKey, int highKey, int lowVel, int highVel) {
        // Packs the four limits into the record's first word. Record 0 below, keys 0 to 59 and
        // velocities 1 to 127, becomes 0x3B7F0001.
        qel::le::store<uint32_t>(t.data() + 64 * i, uint32_t(lowVel) | uint32_t(lowKey) << 8
                                                        | uint32_t(highVel) << 16 | uint32_t(highKey) << 24);
    };
    QByteArray searched(64 * 4, '\0');
    record(searched, 0, 0, 59, 1, 127);
    record(searched, 1, 60, 127, 1, 63);
    record(searched, 2, 60, 127, 64, 127);
    record(searched, 3, 0, 127, 1, 127);
    // This mark in the first record has the table searched record by record, so its zones may
    // overlap. The other table has zeros here and relies on its records being in order of key,
    // then velocity.
    std::memcpy(searched.data() + 48, "ulov", 4);
    QByteArray sorted(64 * 4, '\0');
    record(sorted, 0, 0, 59, 1, 63);
    record(sorted, 1, 0, 59, 64, 127);
    record(sorted, 2, 60, 127, 1, 63);
    record(sorted, 3, 60, 127, 64, 127);
    // The view points into the array's own buffer. The later record() calls change what it shows,
    // because data() on an unshared QByteArray does not move the bytes. Taking a copy of the array
    // first would break that link.
    const QVPlexaData s{reinterpret_cast<const uint8_t*>(searched.constData()), searched.size()};
    const QVPlexaData o{reinterpret_cast<const uint8_t*>(sorted.constData()), sorted.size()};
    QVPlexaContent content;
    struct Case
    {
        const QVPlexaData* table;
        int key, velocity, from, zone;
    };
    // Key 70 at velocity 100 passes record 0, whose keys end at 59, and record 1, whose velocities
    // end at 63, and stops at 2. Starting at 3 finds the overlapping record 3, which is how a
    // caller collects layers. A start beyond the last record gives -1.
    const Case cases[] = {
        {&s, 40, 100, 0, 0}, {&s, 70, 30, 0, 1}, {&s, 70, 100, 0, 2},  {&s, 70, 100, 3, 3},
        {&o, 40, 30, 0, 0},  {&o, 40, 100, 0, 1}, {&o, 100, 30, 0, 2}, {&o, 100, 127, 0, 3},
        {&o, 100, 127, 4, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(content.findZone(*c.table, c.key, c.velocity, c.from), c.zone)
            << (c.table == &s ? "searched " : "sorted ") << c.key << "/" << c.velocity;
    // A record with both tops above 126 ends a searched table.
    record(searched, 0, 0, 10, 1, 10);
    record(searched, 1, 0, 127, 1, 127);
    record(searched, 2, 50, 60, 1, 127);
    // The end record stops a search that reaches it, not one that starts behind it: from 2 the
    // zone with keys 50 to 60 is still found, while from 1 the end record itself matches.
    EXPECT_EQ(content.findZone(s, 55, 5, 2), 2);
    EXPECT_EQ(content.findZone(s, 55, 5, 1), 1);
}

TEST(PlexaContentTest, TheListingNamesEveryBankAndEntry)
{
    TempDir dir;
    dir.writeFile("Samples/003 Drums.bank", PlexaBankWriter(int(Kind::Samples))
                                                 .addEntry("Kick", "Kick Drum", zones(1))
                                                 .addUserSample(pcmSample(4))
                                                 .bytes());
    QVPlexaContent content;
    PlexaLines log;
    ASSERT_TRUE(content.setLocation(at(dir), true));
    QFile listing(dir.filePath("content.txt"));
    ASSERT_TRUE(listing.open(QIODevice::ReadOnly));
    const QByteArray text = listing.readAll();
    // A kind without banks still gets its heading and a zero line.
    EXPECT_TRUE(text.startsWith("Patch Banks\n  (0 items of this type)\n\nSample Banks\n"));
    EXPECT_TRUE(text.contains("  003 Drums\t\t\t(1 items, 1 samples)\n    000 Kick\t\tKick Drum\n\n")) << text.constData();
    EXPECT_TRUE(text.endsWith("Total 1 items + 1 samples\n"));
    content.element(Kind::Samples, 3, 0, false);
    // The line is logged by the acquire itself; no service pass has run yet. Its last two numbers
    // are bank 3 and entry 0.
    EXPECT_TRUE(log.saw("load 2.3.0 Drums: Kick"));
}

} // namespace
