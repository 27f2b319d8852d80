// Patch blocks: what the loader reads, what it refuses (checked whole before
// anything is applied), and how a refused patch leaves the engine and the
// DSP object's "Patch" as they were.
#include "PlexaPatch.h"
#include "PlexaLog.h"
#include "PlexaTestRig.h"
#include "QVPlexa.h"

#include "TestSupport/MessageCapture.h"
#include "qelBase/ByteOrder.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using plexatest::EngineRig;

// Builds patch blocks in memory, spoils some of them and checks what the reader and the engine
// make of them. makePatch fills a PlexaPatch and writePatch turns it into bytes, which the tests
// load as they are or first change at fixed offsets, so a change of the block layout has to be
// followed here. The format tests call the reader and writer alone; the fixture's tests go through
// load(), which also runs the rounds that carry a patch to the audio side. Engine index 0 is the
// patch itself, elements count from 1 and effect slots from 65.
constexpr int kRecord = PlexaPatchRecord::Bytes;

/// A patch of `elements` elements whose values tell them apart.
PlexaPatch makePatch(int elements, int32_t version = 200100000)
{
    PlexaPatch p;
    p.version = version;
    plexa::setPatchText(p.name, sizeof p.name, "Test Patch");
    plexa::setPatchText(p.texts[0], 64, "by us");
    plexa::setPatchText(p.knobNames[0], 16, "Bright");
    for (int i = 0; i < 256; ++i)
        p.globals[i] = 0.25f;
    p.globals[PlexaGlobal::ControllerModel] = 0.33333334f;
    p.elements.resize(size_t(elements));
    for (int e = 0; e < elements; ++e) {
        plexa::setPatchText(p.elements[size_t(e)].name, 32, ("Layer " + std::to_string(e + 1)).c_str());
        // The values shift by 7 from one element to the next: value 19 is 0.19 in the first
        // element and 0.26 in the second, so a record read from the wrong place shows.
        for (int i = 0; i < 256; ++i)
            p.elements[size_t(e)].values[i] = float((e * 7 + i) % 100) / 100.0f;
        p.elements[size_t(e)].values[1] = 0.0f;
    }
    return p;
}

struct PatchLog
{
    // Filter rules hold for the whole process, so the destructor sets them again and the object
    // should live only as long as its lines are counted. The capture is a member, so it exists
    // before the rules change and until after they are set again.
    PatchLog() { QLoggingCategory::setFilterRules("varnel.plexa.debug=true"); }
    ~PatchLog() { QLoggingCategory::setFilterRules(QString()); }
    varnel::test::MessageCapture log;
};

std::string nameOf(const QVPlexa& engine, int index)
{
    // getName has to end the name with a zero, because the returned string is read up to the first
    // one.
    char out[160];
    engine.getName(index, out, sizeof out);
    return out;
}

class PlexaPatchTest : public ::testing::Test
{
protected:
    bool load(const QByteArray& block)
    {
        // The rounds below run after a refusal as well, so a step queued by mistake would reach
        // the engine before the caller looks at it.
        const bool ok = rig.engine->loadPatch(block);
        // A whole patch is more than the queue holds: the rest waits in the
        // backlog that idle moves on, as the main thread's timer does.
        for (int i = 0; i < 40; ++i) {
            rig.engine->idle();
            rig.drain();
        }
        return ok;
    }
    QVPlexa& engine() { return *rig.engine; }
    EngineRig rig;
};

TEST(PlexaPatchFormatTest, WriteLoadWriteGivesTheSameBytes)
{
    PlexaPatch p = makePatch(3);
    p.slotPresent[1] = p.slotPresent[3] = true;
    plexa::setPatchText(p.slotRecords[1].name, 32, "Hall");
    p.endMark = PlexaPatch::WithMap;
    p.controllerMap[1] = 14;
    QByteArray phrase(12, '\0');
    qel::le::store<int32_t>(reinterpret_cast<uint8_t*>(phrase.data()), 12);
    // An empty array stands for a phrase without a block; it is written as a size field of 0 and
    // nothing more.
    p.phrases = {QByteArray(), phrase};
    p.presetHeader = QByteArray(60, 'h');
    const QByteArray first = plexa::writePatch(p);
    PlexaPatch read;
    std::string why;
    ASSERT_TRUE(plexa::readPatch(first, read, why)) << why;
    // Comparing bytes instead of members covers whatever the writer stores, with no list of fields
    // to keep up to date.
    EXPECT_EQ(plexa::writePatch(read), first);
    // Preset header 60, fixed part 1568, three elements and two slot records, end mark 4,
    // controller map 256, top phrase index 4, the size field of empty phrase 0, then the 12 bytes
    // of phrase 1.
    EXPECT_EQ(first.size(), 60 + 1568 + 5 * kRecord + 4 + 256 + 4 + 4 + 12);
}

/// Each row damages a good block; every one is refused and leaves the
/// patch the engine had.
struct RefusalRow
{
    const char* what;
    // Built only when its row runs. The lambdas hold the good block by reference, so the table
    // must not outlive it.
    std::function<QByteArray()> block;
};

QByteArray withInt(QByteArray b, int at, int32_t v)
{
    // The block comes in by value, so the write goes to a copy and the caller's good block stays
    // good for the next row.
    qel::le::store<int32_t>(reinterpret_cast<uint8_t*>(b.data()) + at, v);
    return b;
}

// Gives a one-element block whose phrase part is written by hand: the top phrase index, the size
// of phrase 0, then `extra` zero bytes. With a top index of 65 there are 66 phrases, so 4 * 65
// zero bytes supply the other 65 sizes and only the index itself is out of range.
QByteArray mapped(int highest, int32_t firstSize, int extra)
{
    PlexaPatch p = makePatch(1);
    p.endMark = PlexaPatch::WithMap;
    QByteArray b = plexa::writePatch(p);
    b.chop(4); // the writer's "no phrases"
    char word[4];
    qel::le::store<int32_t>(reinterpret_cast<uint8_t*>(word), highest);
    b.append(word, 4);
    qel::le::store<int32_t>(reinterpret_cast<uint8_t*>(word), firstSize);
    b.append(word, 4);
    b.append(QByteArray(extra, '\0'));
    return b;
}

TEST_F(PlexaPatchTest, ABlockThatIsNotWholeIsRefusedAndThePatchStaysWhole)
{
    const QByteArray good = plexa::writePatch(makePatch(2));
    // The offsets follow the block: version at 4, element count at 20, one byte per effect slot
    // from 24, patch name at 32, the sixth knob name at 448 + 80, then 256 floats from 544 up to
    // the first element at 1568. The "no tag" row spoils byte 60 too, where a tag would stand
    // behind a 60-byte preset header.
    const RefusalRow rows[] = {
        {"65 elements", [&] { return withInt(good, 20, 65); }},
        {"a negative element count", [&] { return withInt(good, 20, -1); }},
        {"version 220000000", [&] { return withInt(good, 4, 220000000); }},
        {"no tag", [&] { QByteArray b = good; b[60] = 'X'; b[0] = 'S'; b[1] = 'S'; b[2] = 'S'; b[3] = 'S'; return b; }},
        {"cut inside the globals", [&] { return good.left(1000); }},
        {"cut inside an element", [&] { return good.left(1568 + kRecord + 10); }},
        {"no end mark", [&] { return good.left(good.size() - 2); }},
        {"an element name without its end", [&] { QByteArray b = good; b.replace(1568, 32, QByteArray(32, 'n')); return b; }},
        {"a patch name without its end", [&] { QByteArray b = good; b.replace(32, 32, QByteArray(32, 'n')); return b; }},
        {"a knob name without its end", [&] { QByteArray b = good; b.replace(448 + 80, 16, QByteArray(16, 'k')); return b; }},
        {"a slot record past the end", [&] { QByteArray b = good; b[24 + 2] = 1; return b; }},
        {"top phrase index 65", [&] { return mapped(65, 0, 4 * 65); }},
        {"a phrase past the end", [&] { return mapped(0, 100, 20); }},
        {"a phrase size of 2", [&] { return mapped(0, 2, 20); }},
        {"a controller map cut short", [&] { return mapped(0, 0, 0).left(1568 + kRecord + 4 + 100); }},
    };
    // Level is 0.6 here against 0.25 in the damaged blocks, and there is one element where the
    // blocks made from `good` have two, so a load that got partway would show.
    PlexaPatch before = makePatch(1);
    before.globals[PlexaGlobal::Level] = 0.6f;
    ASSERT_TRUE(load(plexa::writePatch(before)));
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.what);
        // A new capture for each row, so the count of one "refused" line belongs to this row
        // alone.
        PatchLog log;
        EXPECT_FALSE(load(row.block()));
        EXPECT_EQ(log.log.matching({"refused"}).size(), 1);
        EXPECT_EQ(engine().elementCount(), 1);
        EXPECT_EQ(nameOf(engine(), 0), "Test Patch");
        EXPECT_EQ(nameOf(engine(), 2), "");
        EXPECT_FLOAT_EQ(engine().getParameter(0, PlexaGlobal::Level), 0.6f);
        EXPECT_FLOAT_EQ(engine().getParameter(1, 19), before.elements[0].values[19])
            << "not even the first step of a load";
    }
}

TEST(PlexaPatchFormatTest, ARecordCutShortIsRefusedForWhatItIs)
{
    // The bytes past the cut are there in memory (the block is a view of a
    // whole one), so only the record's own length check can tell.
    PlexaPatch p = makePatch(2);
    p.slotPresent[0] = true;
    plexa::setPatchText(p.slotRecords[0].name, 32, "Hall");
    const QByteArray whole = plexa::writePatch(p);
    // `cut` is the number of bytes kept, 8 less than the end of the record named, so the record's
    // name is still whole and its last two floats are missing. The slot record follows both
    // elements, hence three records.
    const struct
    {
        const char* what;
        int cut;
        const char* why;
    } rows[] = {
        {"the last element", 1568 + 2 * kRecord - 8, "an element record cut short or unnamed"},
        {"the effect slot", 1568 + 3 * kRecord - 8, "an effect-slot record cut short or unnamed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // fromRawData copies nothing, so `whole` has to stay alive and unchanged while `cut` is in
        // use.
        const QByteArray cut = QByteArray::fromRawData(whole.constData(), row.cut);
        PlexaPatch read;
        std::string why;
        EXPECT_FALSE(plexa::readPatch(cut, read, why));
        EXPECT_EQ(why, row.why);
    }
}

TEST_F(PlexaPatchTest, ThePresetHeaderAndTheVersionLimit)
{
    PlexaPatch p = makePatch(1, 219999999);
    // The other tag setting and 60 bytes ahead of the block must not keep the highest accepted
    // version from loading.
    p.tagStSS = false;
    p.presetHeader = QByteArray(60, 'x');
    EXPECT_TRUE(load(plexa::writePatch(p)));
    EXPECT_EQ(nameOf(engine(), 0), "Test Patch");
    p.version = 220000000;
    // The name changes together with the version, so a refused block that was applied in part
    // would show up as "Too New".
    plexa::setPatchText(p.name, 32, "Too New");
    EXPECT_FALSE(load(plexa::writePatch(p)));
    EXPECT_EQ(nameOf(engine(), 0), "Test Patch");
}

TEST_F(PlexaPatchTest, GlobalsAreFixedUpOrSkippedAsTheirVersionAndRangeSay)
{
    struct Row
    {
        int32_t version;
        int index;
        float stored;
        float applied;
        bool warned;
    };
    // An older version has global 24 replaced by 0.5, while a later one keeps its 0.9. Quality is
    // replaced only at exactly 1.0. Values outside 0 to 1 are skipped, with a warning for Level
    // and Pan but none for global 24.
    const Row rows[] = {
        {200000000, 24, 0.9f, 0.5f, false},  {200050508, 24, 0.9f, 0.9f, false},
        {200050508, PlexaGlobal::Quality, 1.0f, 0.5f, false},
        {200050508, PlexaGlobal::Quality, 0.99f, 0.99f, false},
        {200050508, PlexaGlobal::Level, -0.1f, 0.7f, true},   {200050508, 24, -0.1f, 0.7f, false},
        {200050508, PlexaGlobal::Pan, 1.5f, 0.7f, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.index);
        // 0.7 is neither stored nor a fix-up result in the table, so reading it back means that
        // the load skipped this global.
        engine().setParameter(0, row.index, 0.7f);
        PlexaPatch p = makePatch(1, row.version);
        p.globals[row.index] = row.stored;
        PatchLog log;
        ASSERT_TRUE(load(plexa::writePatch(p)));
        EXPECT_FLOAT_EQ(engine().getParameter(0, row.index), row.applied);
        // The value is matched with four decimals, so -0.1 has to be logged as -0.1000.
        const QString warning = QString("Warning - Patch parameter %1 = %2").arg(row.index).arg(double(row.stored), 0, 'f', 4);
        EXPECT_EQ(log.log.matching({warning}).size(), row.warned ? 1 : 0);
    }
}

TEST_F(PlexaPatchTest, SlotBytesSayWhichEffectRecordsFollow)
{
    // Slots count from 0 here and from 65 in the engine, so slots 1 and 3 arrive at 66 and 68.
    // Their records follow each other with no gap for slot 2.
    PlexaPatch p = makePatch(2);
    p.slotPresent[1] = p.slotPresent[3] = true;
    plexa::setPatchText(p.slotRecords[1].name, 32, "Second");
    plexa::setPatchText(p.slotRecords[3].name, 32, "Fourth");
    p.slotRecords[3].values[5] = 0.75f;
    QByteArray b = plexa::writePatch(p);
    b[24 + 3] = 3; // any non-zero byte marks a record
    engine().setName(65, "Kept");
    ASSERT_TRUE(load(b));
    EXPECT_EQ(nameOf(engine(), 65), "Kept") << "slot 1 had no record";
    EXPECT_EQ(nameOf(engine(), 66), "Second");
    EXPECT_EQ(nameOf(engine(), 68), "Fourth");
    EXPECT_FLOAT_EQ(engine().getParameter(68, 5), 0.75f);
    EXPECT_EQ(engine().elementCount(), 2);
    EXPECT_EQ(nameOf(engine(), 3), "");
    EXPECT_FLOAT_EQ(engine().getParameter(3, 0), 1.0f) << "elements past the count are muted";
}

TEST_F(PlexaPatchTest, TheControllerMapAndThePhrasesComeWithEndMarkTwo)
{
    PlexaPatch p = makePatch(1);
    p.endMark = PlexaPatch::WithMap;
    p.controllerMap[1] = 14;
    // 775 needs both bytes of an entry, and the engine still has to put Level in its place.
    p.controllerMap[95] = 3 * 256 + 7;
    QByteArray phrase(12, 'p');
    qel::le::store<int32_t>(reinterpret_cast<uint8_t*>(phrase.data()), 12);
    p.phrases = {QByteArray(), phrase};
    ASSERT_TRUE(load(plexa::writePatch(p)));
    EXPECT_EQ(engine().controllerMapping(1), 14);
    EXPECT_EQ(engine().controllerMapping(95), PlexaGlobal::Level) << "whatever the block stored";
    EXPECT_EQ(engine().phrase(0), nullptr) << "a size-0 block is skipped";
    ASSERT_NE(engine().phrase(1), nullptr);
    EXPECT_EQ(*engine().phrase(1), phrase) << "kept whole with its size field";
    EXPECT_EQ(engine().highestPhrase(), 1);

    // A plain end mark keeps the map but for CC 95.
    PlexaPatch plain = makePatch(1);
    ASSERT_TRUE(load(plexa::writePatch(plain)));
    EXPECT_EQ(engine().controllerMapping(1), 14);
    EXPECT_EQ(engine().controllerMapping(95), PlexaGlobal::Level);
}

TEST_F(PlexaPatchTest, TheEmptyPatchClearsNamesCountAndPhrases)
{
    PlexaPatch p = makePatch(2);
    p.endMark = PlexaPatch::WithMap;
    // Phrase 0 carries one arpeggiator event (list at 504, one entry).
    QByteArray phrase(516, '\0');
    // All writes through this pointer come before the phrase is copied into p.phrases; after that
    // the two arrays share their bytes.
    auto* bytes = reinterpret_cast<uint8_t*>(phrase.data());
    qel::le::store<int32_t>(bytes, 516);
    qel::le::store<int32_t>(bytes + 496, 504);
    qel::le::store<int32_t>(bytes + 500, 1);
    bytes[512] = 0x90;
    bytes[513] = 61;
    bytes[514] = 100;
    p.phrases = {phrase};
    ASSERT_TRUE(load(plexa::writePatch(p)));
    ASSERT_NE(engine().phrase(0), nullptr);
    EXPECT_EQ(engine().arpeggiator().phraseEventCount(), 1) << "the current phrase is the arpeggiator's";
    // A block of no bytes counts as a valid, empty patch and returns true, unlike a block that was
    // cut short.
    EXPECT_TRUE(load(QByteArray()));
    EXPECT_EQ(engine().arpeggiator().phraseEventCount(), 0);
    EXPECT_EQ(engine().elementCount(), 0);
    EXPECT_EQ(nameOf(engine(), 0), "");
    EXPECT_EQ(nameOf(engine(), -6), "");
    EXPECT_EQ(engine().phrase(0), nullptr);
    engine().idle(); // frees what came back
}

} // namespace
