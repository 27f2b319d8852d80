// SFZ and HALion maps made by the tests, read through the content manager:
// the zones they make and the zone that answers a key and a velocity.
#include "ContentTestSupport.h"

#include "K7ContentManager/SampleMaps.h"
#include "K7Samples/Sample.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>

#include <cmath>
#include <cstring>
#include <limits>

using namespace contenttest;

namespace sampleMapTest {

/// What a test expects of one zone; the sample by the end of its path.
struct ZoneFacts
{
    std::string sample;
    int lowKey;
    int highKey;
    int lowVelocity;
    int highVelocity;
    int rootKey;
    float tune;
    float gain;
};

void expectZones(ZonedSampleMap* map, const std::vector<ZoneFacts>& expected)
{
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->zoneCount(), int(expected.size()));
    const SampleZone* z = map->zones();
    for (const ZoneFacts& e : expected) {
        SCOPED_TRACE(e.sample);
        ASSERT_NE(z->sample, nullptr);
        const std::string path = z->sample->path;
        EXPECT_EQ(path.substr(path.size() - std::min(path.size(), e.sample.size())), e.sample);
        EXPECT_EQ(z->lowKey, e.lowKey);
        EXPECT_EQ(z->highKey, e.highKey);
        EXPECT_EQ(z->lowVelocity, e.lowVelocity);
        EXPECT_EQ(z->highVelocity, e.highVelocity);
        EXPECT_EQ(z->rootKey, e.rootKey);
        EXPECT_NEAR(z->tune, e.tune, 1e-5);
        EXPECT_NEAR(z->gain, e.gain, 1e-5);
        z = z->next;
    }
}

class SampleMapTest : public ::testing::Test
{
protected:
    SampleMapTest()
    {
        for (const char* name : {"maps/Piano C0.wav", "maps/a.wav", "maps/b.wav", "maps/sub/c.wav", "elsewhere/d.wav", "d.wav"})
            writeWav(m_dir.filePath(name), 16);
        m_dir.writeFile("maps/text.txt", "not audio");
    }

    /// Writes text into the maps folder under a name not used before (the
    /// manager shares by path) ending in name, and loads it.
    ZonedSampleMap* loadMap(const char* name, const std::string& text)
    {
        const QString file = m_dir.writeFile(QString("maps/%1-%2").arg(++m_maps).arg(name),
                                             QByteArray::fromStdString(text));
        return dynamic_cast<ZonedSampleMap*>(m_manager.load(file.toUtf8().constData(), true, false));
    }

    std::string path(const char* name) const { return m_dir.filePath(name).toStdString(); }

    varnel::test::TempDir m_dir;
    ScopedTestPaths m_paths;
    content m_manager;
    int m_maps = 0;
};

// ---------------------------------------------------------------------------
// SFZ

TEST_F(SampleMapTest, SfzOpcodesMakeZones)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::vector<ZoneFacts> zones;
    };
    const float halfGain = 0.5f;
    const std::vector<Case> cases = {
        {"a sample name with a space, then an opcode on the same line",
         "sample=Piano C0.wav lokey=c4\n",
         {{"/maps/Piano C0.wav", 60, 127, 0, 127, 60, 0.0f, 1.0f}}},
        {"key sets both ends and the root",
         "<region> sample=a.wav key=a3",
         {{"/maps/a.wav", 57, 57, 0, 127, 57, 0.0f, 1.0f}}},
        {"transpose and tune add up", "<region>sample=a.wav transpose=-12 tune=50",
         {{"/maps/a.wav", 0, 127, 0, 127, 60, -11.5f, 1.0f}}},
        {"no key tracking: root 0", "<region> sample=a.wav pitch_keytrack=0 pitch_keycenter=72",
         {{"/maps/a.wav", 0, 127, 0, 127, 0, 0.0f, 1.0f}}},
        {"volume in decibels", "<region> sample=a.wav volume=-6.0205999",
         {{"/maps/a.wav", 0, 127, 0, 127, 60, 0.0f, halfGain}}},
        {"group opcodes reach every region of the group",
         "<group> lovel=64\n<region> sample=a.wav\n<region> sample=b.wav hikey=d#1 // comment\n",
         {{"/maps/a.wav", 0, 127, 64, 127, 60, 0.0f, 1.0f}, {"/maps/b.wav", 0, 27, 64, 127, 60, 0.0f, 1.0f}}},
        {"a new group starts from the defaults",
         "<group> lovel=64 <region> sample=a.wav <group> hivel=20 <region> sample=b.wav",
         {{"/maps/b.wav", 0, 127, 0, 20, 60, 0.0f, 1.0f}, {"/maps/a.wav", 0, 127, 64, 127, 60, 0.0f, 1.0f}}},
        {"note names: sharps, flats, octave -1, out of range",
         "<region> sample=a.wav lokey=C#4 hikey=Cb5\n<region> sample=b.wav lokey=c-1 hikey=200 lovel=-5\n",
         {{"/maps/b.wav", 0, 127, 0, 127, 60, 0.0f, 1.0f}, {"/maps/a.wav", 61, 71, 0, 127, 60, 0.0f, 1.0f}}},
        {"comments, a folder and a backslash in the sample path",
         "// a piano\n<region>\n  sample=sub\\c.wav // the only one\n/ one slash also comments: sample=a.wav\n",
         {{"/maps/sub/c.wav", 0, 127, 0, 127, 60, 0.0f, 1.0f}}},
        {"regions without a sample that loads are skipped",
         "<region> sample=missing.wav <region> sample=text.txt <region> key=1 <region> sample=b.wav",
         {{"/maps/b.wav", 0, 127, 0, 127, 60, 0.0f, 1.0f}}},
        {"an absolute sample path is used as it is", "sample=" + path("elsewhere/d.wav") + "\r\n",
         {{"/elsewhere/d.wav", 0, 127, 0, 127, 60, 0.0f, 1.0f}}},
        {"pitch offsets are limited to what a key can reach",
         "<region> sample=a.wav transpose=-2147483648 tune=50\n<region> sample=b.wav lokey=1 transpose=300",
         {{"/maps/a.wav", 0, 127, 0, 127, 60, -127.0f, 1.0f}, {"/maps/b.wav", 1, 127, 0, 127, 60, 127.0f, 1.0f}}},
        {"other headers and unknown opcodes change nothing",
         "<control> default_path=x/ <region> sample=a.wav loop_mode=one_shot <global> hikey=70",
         {{"/maps/a.wav", 0, 70, 0, 127, 60, 0.0f, 1.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectZones(loadMap("map.sfz", c.text), c.zones);
    }
}

TEST_F(SampleMapTest, ZonesAnswerByKeyAndVelocity)
{
    ZonedSampleMap* map = loadMap("split.sfz",
                                  "<region> sample=a.wav lokey=60 hikey=71 hivel=63\n"
                                  "<region> sample=b.wav lokey=60 hikey=71 lovel=64\n"
                                  "<region> sample=sub/c.wav lokey=0 hikey=59\n");
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->zoneCount(), 3);
    struct Probe
    {
        int key;
        int velocity;
        const char* sample; // null: no zone
    };
    const Probe probes[] = {{0, 1, "c.wav"},    {59, 127, "c.wav"}, {60, 63, "a.wav"}, {60, 64, "b.wav"},
                            {71, 127, "b.wav"}, {72, 100, nullptr}, {65, 0, "a.wav"},  {-1, 64, nullptr}};
    for (const Probe& p : probes) {
        SampleZone* zone = map->zoneFor(p.key, p.velocity);
        if (!p.sample) {
            EXPECT_EQ(zone, nullptr) << p.key << "/" << p.velocity;
            continue;
        }
        ASSERT_NE(zone, nullptr) << p.key << "/" << p.velocity;
        const std::string path = zone->sample->path;
        EXPECT_EQ(path.substr(path.rfind('/') + 1), p.sample) << p.key << "/" << p.velocity;
    }
}

TEST_F(SampleMapTest, AMapHoldsItsSamplesAndIsRefusedWithoutAny)
{
    EXPECT_EQ(loadMap("empty.sfz", "<region> sample=missing.wav\n<region> lokey=3\n"), nullptr);
    EXPECT_EQ(m_manager.sharedItems(), nullptr);

    ZonedSampleMap* map = loadMap("two.sfz", "<region> sample=a.wav <region> sample=a.wav lokey=64");
    ASSERT_NE(map, nullptr);
    K7ContentItem* sample = map->zones()->sample;
    EXPECT_EQ(map->zones()->next->sample, sample) << "one shared sample";
    EXPECT_EQ(sample->uses(), 2) << "one use per zone";
    EXPECT_EQ(map->size, 0);
    EXPECT_EQ(map->data, nullptr);
    EXPECT_EQ(sharedOf(m_manager), (std::vector<K7ContentItem*>{map, sample}));

    // Released and aged out, the map gives its samples back; they follow.
    map->release();
    for (int pass = 0; pass < 12; ++pass)
        m_manager.idle();
    EXPECT_EQ(m_manager.sharedItems(), nullptr);
}

// ---------------------------------------------------------------------------
// HALion

/// One sample record of a HALion program, as the test wants it.
struct HalionZoneSpec
{
    uint32_t version = 4000;
    std::string path = "C:\\Library\\Piano\\a.wav";
    /// A second text after the path; empty: none, so the byte after the
    /// path's zero must be zero too (it is in records below version 4111).
    std::string second = "Piano A";
    uint8_t lowKey = 0;
    uint8_t highKey = 127;
    uint8_t lowVelocity = 0;
    uint8_t highVelocity = 127;
    uint8_t rootKey = 60;
    uint32_t keyTrackingOff = 0;
    int32_t octave = 5;
    int32_t coarse = 0;
    float fine = 0.5f; // with octave 5 and coarse 0: no tuning
    double gain = 1.0;
    /// The record's data size; -1: just large enough for the fields.
    int64_t size = -1;
};

void putBigEndian(std::string& s, size_t at, uint64_t v, int n)
{
    if (at + size_t(n) > s.size())
        return; // a field outside the record is simply not written
    for (int i = 0; i < n; ++i)
        s[at + size_t(i)] = char(v >> (8 * (n - 1 - i)));
}

std::string bigEndian32(uint32_t v)
{
    std::string s(4, '\0');
    putBigEndian(s, 0, v, 4);
    return s;
}

std::string halionRecord(const HalionZoneSpec& z)
{
    std::string data = bigEndian32(z.version) + std::string(4, '\0') + z.path + '\0';
    if (!z.second.empty())
        data += z.second + '\0';
    const size_t base = data.size();
    const bool compact = z.version >= SampleMapHalion::kCompactVersion;
    const size_t size = z.size >= 0 ? size_t(z.size) : compact ? 1312 : base + 776;
    data.resize(size, '\0');
    const int64_t keys = compact ? int64_t(int16_t(uint16_t(size & 0xFFFF))) - 1312 + 1157 : int64_t(base) + 687;
    if (keys >= 0) {
        const uint8_t bytes[] = {z.lowKey, z.highKey, z.lowVelocity, z.highVelocity};
        for (int i = 0; i < 4; ++i)
            putBigEndian(data, size_t(keys) + 4 * size_t(i), bytes[i], 1);
    }
    uint32_t fine;
    std::memcpy(&fine, &z.fine, 4);
    uint64_t gain;
    std::memcpy(&gain, &z.gain, 8);
    putBigEndian(data, base + (compact ? 39 : 715), z.rootKey, 1);
    putBigEndian(data, base + (compact ? 52 : 764), z.keyTrackingOff, 4);
    putBigEndian(data, base + (compact ? 40 : 700), uint32_t(z.octave), 4);
    putBigEndian(data, base + (compact ? 44 : 772), uint32_t(z.coarse), 4);
    putBigEndian(data, base + (compact ? 48 : 616), fine, 4);
    putBigEndian(data, base + (compact ? 0 : 584), gain, 8);
    return "HaSm" + bigEndian32(uint32_t(size)) + data;
}

/// An ".fxp" program: the chunk header, "HaPa" at 60, the records from 68
/// on, and the 1000 bytes the record walk wants after the last record.
std::string halionProgram(const std::vector<std::string>& records)
{
    std::string file = "CcnK" + std::string(56, '\0') + "HaPa" + bigEndian32(0);
    for (const std::string& r : records)
        file += r;
    return file + std::string(1000, '\0');
}

TEST_F(SampleMapTest, HalionSampleRecordsMakeZones)
{
    HalionZoneSpec older; // C:\Library\Piano\a.wav, found as maps/a.wav
    older.second.clear();  // the path alone: a zero byte follows it
    older.lowKey = 60;
    older.highKey = 71;
    older.highVelocity = 100;
    older.rootKey = 64;
    older.octave = 4;
    older.coarse = 3;
    older.fine = 0.25f; // (4 - 5) x 12 + 3 + 0.5 - 1 = -9.5
    older.gain = 0.5;
    HalionZoneSpec compact;
    compact.version = 4111;
    compact.path = "D:/x/samples/b.wav"; // a "samples" folder adds nothing
    compact.lowKey = 0;
    compact.highKey = 59;
    compact.lowVelocity = 10;
    compact.rootKey = 50;
    compact.keyTrackingOff = 1;
    compact.gain = 2.0;
    const std::string other = "HaXx" + bigEndian32(3) + "abc"; // another record kind, skipped

    ZonedSampleMap* map = loadMap("prog.fxp", halionProgram({halionRecord(older), other, halionRecord(compact)}));
    expectZones(map, {{"/maps/b.wav", 0, 59, 10, 127, 0, 0.0f, 2.0f}, {"/maps/a.wav", 60, 71, 0, 100, 64, -9.5f, 0.5f}});
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->zoneFor(65, 50), map->zones()->next);
    EXPECT_EQ(map->zoneFor(65, 101), nullptr);
    EXPECT_EQ(map->zoneFor(10, 5), nullptr);
}

// Every field is read inside its record: a record too short for its fields,
// or one whose size puts the keys before its start, gives no zone. So do
// zones that cannot play.
TEST_F(SampleMapTest, HalionRecordsThatCannotBeReadOrPlayedAreDropped)
{
    struct Case
    {
        const char* name;
        HalionZoneSpec spec;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, auto change) {
        HalionZoneSpec s;
        change(s);
        cases.push_back({name, s});
    };
    add("fields past the record's end", [](HalionZoneSpec& s) { s.size = 700; });
    add("compact record whose keys lie before it", [](HalionZoneSpec& s) {
        s.version = 4111;
        s.size = 100;
    });
    add("compact record with a negative size word", [](HalionZoneSpec& s) {
        s.version = 4111;
        s.size = 0x18000; // low 16 bits read as -32768
    });
    add("path without its terminator", [](HalionZoneSpec& s) {
        s.second.clear();
        s.size = 20; // cut inside the path
    });
    add("highest velocity 0", [](HalionZoneSpec& s) { s.highVelocity = 0; });
    add("gain 0", [](HalionZoneSpec& s) { s.gain = 0.0; });
    add("gain not a number", [](HalionZoneSpec& s) { s.gain = std::numeric_limits<double>::quiet_NaN(); });
    add("a sample that is nowhere", [](HalionZoneSpec& s) { s.path = "missing.wav"; });
    // Its last folder and name would be "../d.wav", a file beside the maps
    // folder: only "d.wav" in the maps folder is looked for.
    add("a sample named outside the map's folder", [](HalionZoneSpec& s) { s.path = "C:\\x\\..\\d.wav"; });
    add("a sample name that is a folder", [](HalionZoneSpec& s) { s.path = "Samples/.."; });

    HalionZoneSpec good;
    good.path = "b.wav";
    good.lowKey = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = halionRecord(c.spec);
        ZonedSampleMap* map = loadMap("bad.fxp", halionProgram({record, halionRecord(good)}));
        // The good record after it is still found: the walk goes on.
        expectZones(map, {{"/maps/b.wav", 100, 127, 0, 127, 60, 0.0f, 1.0f}});
        if (map)
            map->release();
        EXPECT_EQ(loadMap("alone.fxp", halionProgram({record})), nullptr);
    }

    std::string notHalion = halionProgram({halionRecord(good)});
    notHalion[61] = 'x';
    EXPECT_EQ(loadMap("other.fxp", notHalion), nullptr);
    EXPECT_EQ(loadMap("short.fxp", "HaPa"), nullptr);
    // A record that claims more bytes than the file has ends the walk.
    std::string cut = halionProgram({halionRecord(good)});
    putBigEndian(cut, 72, 0x7FFFFFFF, 4);
    EXPECT_EQ(loadMap("cut.fxp", cut), nullptr);
}

// A record's sample is looked for in the map's folder as folder/file,
// Samples/folder/file, file and Samples/file, starting with the form that
// found the last sample.
TEST_F(SampleMapTest, HalionSampleLookupStartsWithTheFormThatWorkedLast)
{
    writeWav(m_dir.filePath("maps/Kit/first.wav"), 16);
    writeWav(m_dir.filePath("maps/Samples/kick.wav"), 16);
    writeWav(m_dir.filePath("maps/Samples/snare.wav"), 16);
    auto program = [](const char* path) {
        HalionZoneSpec z;
        z.path = path;
        return halionProgram({halionRecord(z)});
    };
    struct Step
    {
        const char* samplePath;
        const char* found;
        int opens; // files tried, the map's own included
    };
    const Step steps[] = {
        // Only the first form finds it, wherever the search starts.
        {"C:\\Kits\\Kit\\first.wav", "/maps/Kit/first.wav", -1},
        // Forms 1 and 2 fail, form 3 (Samples/file) finds it.
        {"C:\\Kits\\Drums\\kick.wav", "/maps/Samples/kick.wav", 1 + 4},
        // The next search starts with form 3.
        {"C:\\Kits\\Drums\\snare.wav", "/maps/Samples/snare.wav", 1 + 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.samplePath);
        TestPaths::opens = 0;
        ZonedSampleMap* map = loadMap("kit.fxp", program(s.samplePath));
        expectZones(map, {{s.found, 0, 127, 0, 127, 60, 0.0f, 1.0f}});
        if (s.opens >= 0) {
            EXPECT_EQ(TestPaths::opens, s.opens);
        }
        if (map)
            map->release();
        for (int pass = 0; pass < 6; ++pass)
            m_manager.idle();
    }
}

// A map loads its zones' samples while it is being built: a zone that names
// the map itself (also by another spelling of its path) or another map is
// refused with a warning, and the rest of the map loads.
TEST_F(SampleMapTest, AMapThatNamesItselfLoadsWithoutThatZone)
{
    HalionZoneSpec itself;
    itself.path = "C:\\Library\\self.fxp";
    HalionZoneSpec played;
    played.path = "a.wav";
    played.lowKey = 61;
    played.highKey = 61;
    const std::string halionSelf = halionProgram({halionRecord(itself), halionRecord(played)});

    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files; // the first is loaded
        std::string warning; // how the warning ends
    };
    const std::vector<Case> cases = {
        {"an SFZ map naming itself", {{"self.sfz", "<region> sample=self.sfz key=60\n<region> sample=a.wav lokey=61 hikey=61\n"}},
         "self.sfz names itself: zone refused"},
        {"by another spelling of its path",
         {{"alias.sfz", "<region> sample=sub/../alias.sfz key=60 <region> sample=a.wav lokey=61 hikey=61"}},
         "alias.sfz names itself: zone refused"},
        {"two maps naming each other: the second is no zone's sample",
         {{"ping.sfz", "<region> sample=pong.sfz key=60 <region> sample=a.wav lokey=61 hikey=61"},
          {"pong.sfz", "<region> sample=ping.sfz <region> sample=b.wav"}},
         "pong.sfz inside a sample map: zone refused"},
        {"a HALion program whose record names the program", {{"self.fxp", halionSelf}},
         "self.fxp names itself: zone refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& file : c.files)
            m_dir.writeFile(QString("maps/") + file.first, QByteArray::fromStdString(file.second));
        LogCapture log;
        auto* map = dynamic_cast<ZonedSampleMap*>(
            m_manager.load(path((std::string("maps/") + c.files.front().first).c_str()).c_str(), true, false));
        expectZones(map, {{"/maps/a.wav", 61, 61, 0, 127, 60, 0.0f, 1.0f}});
        const std::vector<std::string> lines = log.take();
        const std::string& warning = c.warning;
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.rfind("Sample map ", 0) == 0 && line.size() >= warning.size()
                   && line.compare(line.size() - warning.size(), warning.size(), warning) == 0;
        })) << warning;
        if (map)
            map->release();
        for (int pass = 0; pass < 12; ++pass)
            m_manager.idle();
        EXPECT_EQ(m_manager.sharedItems(), nullptr) << "the refused zone kept nothing";
    }
}

} // namespace sampleMapTest
