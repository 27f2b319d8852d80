// DAW regions: mono segment files mixed into one sample at their positions.
#include "SampleTestSupport.h"

#include "K7Samples/TallyrigRegion.h"

#include "K7Base/K7WavWriter.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sampletest;

namespace tallyrigRegionTest {

// Each test writes its segment files to a temporary folder, builds a description and checks the
// sample that comes out. A description is byte 1, the rate and a name, then one line per segment:
// position, first frame, end frame (not included), a tab and the path.
class TallyrigRegionTest : public ::testing::Test
{
protected:
    /// A mono 16-bit WAV whose sample i is base + i (wrapping at 16 bits).
    std::string segmentFile(const QString& name, int frames, int base, int bits = 16)
    {
        const std::string path = m_dir.filePath(name).toStdString();
        K7WavWriter w;
        EXPECT_TRUE(w.open(path.c_str(), 48000, bits, 1));
        // The 16-bit ramp is written as integers, so tests can expect exact values. The 24-bit
        // ramp goes in as floats in steps of 1/2^23, one 24-bit unit each. The fixed seed keeps
        // the writer's random numbers the same on every run, and the tests allow such samples two
        // units of difference.
        if (bits == 16) {
            std::vector<int16_t> s(static_cast<size_t>(frames));
            for (int i = 0; i < frames; ++i)
                s[size_t(i)] = int16_t(base + i);
            EXPECT_TRUE(w.writeInt16(s.data(), frames));
        } else {
            std::vector<float> s(static_cast<size_t>(frames));
            for (int i = 0; i < frames; ++i)
                s[size_t(i)] = float(base + i) / 8388608.0f;
            w.random().setSeed(1);
            EXPECT_TRUE(w.writeInt24(s.data(), frames));
        }
        EXPECT_TRUE(w.finish());
        return path;
    }

    // The index counts interleaved samples, not frames: channel c of frame f in a stereo region is
    // at 2 * f + c. The cast holds only for 32-bit float data.
    static float at(const Sample& s, int64_t i) { return reinterpret_cast<const float*>(s.data)[i]; }

    varnel::test::TempDir m_dir;
};

TEST_F(TallyrigRegionTest, LeftAndRightSegmentsMakeAStereoSample)
{
    const std::string left = segmentFile("take.L.wav", 48000, 100);
    const std::string right = segmentFile("take.R.wav", 48000, -100);
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows it, so "\x0148000" would not be byte 1 and then a rate.
    const std::string description = "\x01" "48000 Take 1\n0 0 48000\t" + left + "\n0 0 48000\t" + right + "\n";
    TallyrigRegion region(nullptr, description.c_str());
    ASSERT_NE(region.data, nullptr);
    EXPECT_EQ(region.channels, 2);
    EXPECT_EQ(region.frames, 48000);
    EXPECT_EQ(region.bits, 32);
    EXPECT_EQ(region.fileBits, 32);
    EXPECT_FLOAT_EQ(region.sampleRate, 48000.0f);
    EXPECT_FLOAT_EQ(at(region, 0), 100.0f / 32768.0f);
    EXPECT_FLOAT_EQ(at(region, 1), -100.0f / 32768.0f);
    // Right channel of the last frame: 47999 - 100 = 47899, which wraps to 47899 - 65536 = -17637.
    EXPECT_FLOAT_EQ(at(region, 2 * 47999 + 1), float(int16_t(47999 - 100)) / 32768.0f); // the ramp wraps
}

TEST_F(TallyrigRegionTest, UnmarkedLineWithTheSameNumbersTakesTheOtherChannel)
{
    const std::string left = segmentFile("a.L.wav", 100, 1000);
    const std::string other = segmentFile("a-other.wav", 100, 2000);
    // Neither name has a right-channel mark, so only the equal numbers "10 0 100" pair the files.
    // The last line also ends without a newline and must still be read.
    const std::string description = "\x01" "44100 x\n10 0 100\t" + left + "\n10 0 100\t" + other;
    TallyrigRegion region(nullptr, description.c_str());
    ASSERT_EQ(region.channels, 2);
    EXPECT_EQ(region.frames, 100); // positions count from the smallest
    EXPECT_FLOAT_EQ(at(region, 0), 1000.0f / 32768.0f);
    EXPECT_FLOAT_EQ(at(region, 1), 2000.0f / 32768.0f);
}

TEST_F(TallyrigRegionTest, MonoSegmentsAddUpAtTheirPositions)
{
    const std::string a = segmentFile("a.wav", 50, 10);
    const std::string b = segmentFile("b.wav", 50, 24, 24);
    // a's frames 10..39 at 100; b's frames 0..49 at 120 (overlapping a by 10).
    const std::string description = "\x01" "96000 mix\n100 10 40\t" + a + "\n120 0 50\t" + b + "\n";
    TallyrigRegion region(nullptr, description.c_str());
    ASSERT_EQ(region.channels, 1);
    // The region runs from the smallest position, 100, to the end of b at 120 + 50 = 170.
    ASSERT_EQ(region.frames, 70);
    EXPECT_FLOAT_EQ(at(region, 0), 20.0f / 32768.0f);
    // Position 125 lies in the overlap: a gives its frame 10 + 25 = 35, worth 45 in 16-bit units,
    // and b its frame 5, worth 24 + 5 = 29 in 24-bit units.
    EXPECT_NEAR(at(region, 25), 45.0f / 32768.0f + 29.0f / 8388608.0f, 2.0 / 8388608.0);
    EXPECT_NEAR(at(region, 69), 73.0f / 8388608.0f, 2.0 / 8388608.0);
}

TEST_F(TallyrigRegionTest, SegmentPastItsFileEndReadsWhatThereIsAndSaysSo)
{
    const std::string a = segmentFile("short.wav", 30, 5);
    // The file has 30 frames where 100 are asked for, and the second line names a file that does
    // not exist.
    const std::string description = "\x01" "48000 s\n0 0 100\t" + a + "\n0 0 100\t" + m_dir.filePath("missing.wav").toStdString();
    testing::internal::CaptureStderr();
    TallyrigRegion region(nullptr, description.c_str());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("The number of frames given to us by Tallyrig exceeds the length of the file\n"
                           "Reading as much as possible\n"),
              std::string::npos);
    ASSERT_EQ(region.frames, 100);
    // Index 29 is frame 29 only in a mono sample, so the missing file must not have opened a
    // second channel, though its numbers match the first line's.
    EXPECT_FLOAT_EQ(at(region, 29), 34.0f / 32768.0f);
    EXPECT_EQ(at(region, 30), 0.0f);
    EXPECT_EQ(at(region, 99), 0.0f);
}

TEST_F(TallyrigRegionTest, HeaderlessSegmentIsBigEndianData)
{
    // The length is given because the data holds a zero byte, which would end a plain C string.
    // Read high byte first, the pairs are 0x0100 = 256 and 0xFFFE = -2; the other order would give
    // 1 and -257.
    const std::string path = writeBytes(m_dir.filePath("raw.pcm"), std::string("\x01\x00\xFF\xFE", 4));
    const std::string description = "\x01" "48000 raw\n0 0 2\t" + path;
    TallyrigRegion region(nullptr, description.c_str());
    ASSERT_EQ(region.frames, 2);
    EXPECT_FLOAT_EQ(at(region, 0), 256.0f / 32768.0f);
    EXPECT_FLOAT_EQ(at(region, 1), -2.0f / 32768.0f);
}

TEST_F(TallyrigRegionTest, AbsurdDescriptionsLeaveAnEmptySample)
{
    const std::string a = segmentFile("a.wav", 10, 0);
    // One broken rule per entry: no mark, a rate too low, a rate too high, no segments, too long,
    // too far apart, and a line that does not parse. In the far case the span is 4294967295 + 10
    // frames, more than 32 bits can hold.
    const std::string cases[] = {
        std::string("48000 no mark\n0 0 10\t") + a,
        "\x01" "39999 low\n0 0 10\t" + a,
        "\x01" "1000000000 absurd\n0 0 10\t" + a,
        "\x01" "48000 none\n",
        "\x01" "48000 long\n0 0 48000001\t" + a, // past 1000 seconds
        "\x01" "384000 far\n-2147483648 0 10\t" + a + "\n2147483647 0 10\t" + a, // 4 G frames apart
        "\x01" "48000 garbage\nthis is not a segment\n",
    };
    for (const std::string& description : cases) {
        TallyrigRegion region(nullptr, description.c_str());
        EXPECT_EQ(region.data, nullptr) << description;
        EXPECT_EQ(region.frames, 0) << description;
    }
    TallyrigRegion none(nullptr, nullptr);
    EXPECT_EQ(none.data, nullptr);
}

TEST(TallyrigRegionName, NameStaysInsideTheSessionFolder)
{
    // The name runs from the space after the rate to the end of the first line. Slashes,
    // backslashes and colons each become an underscore, while dots stay when other text is with
    // them.
    EXPECT_EQ(k7RegionFileName("\x01" "48000 Take 1\n0 0 1\tx"), "Take 1");
    EXPECT_EQ(k7RegionFileName("\x01" "48000 ../../etc/passwd\n"), ".._.._etc_passwd");
    EXPECT_EQ(k7RegionFileName("\x01" "48000 C:\\Windows\\x\n"), "C__Windows_x");
    EXPECT_EQ(k7RegionFileName("\x01" "48000 /abs\n"), "_abs");
    // A name of just two dots gives an empty result, as do a missing name, a missing mark and a
    // null description.
    EXPECT_EQ(k7RegionFileName("\x01" "48000 ..\n"), "");
    EXPECT_EQ(k7RegionFileName("\x01" "48000\n"), "");
    EXPECT_EQ(k7RegionFileName("48000 name"), "");
    EXPECT_EQ(k7RegionFileName(nullptr), "");
}

} // namespace tallyrigRegionTest
