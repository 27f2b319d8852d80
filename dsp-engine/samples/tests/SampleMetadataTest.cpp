// Stored analyses attached to a sample, the sample's one-line description,
// and samples written back to WAV files.
#include "SampleTestSupport.h"

#include "K7Samples/PitchAnalysis.h"

#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <cmath>
#include <vector>

using namespace sampletest;

namespace sampleMetadataTest {

/// A stored "PitA" table of n entries {period, confidence}.
std::vector<PitchAnalysis::Entry> table(std::initializer_list<PitchAnalysis::Entry> entries) { return entries; }

// The length in bytes, as addMetadata takes it; an entry is two floats, 8 bytes.
int bytes(const std::vector<PitchAnalysis::Entry>& t) { return int(t.size() * sizeof(PitchAnalysis::Entry)); }

// Has a length but no path and no data, which is enough for the tests that need the fields alone.
// A writer has to refuse it.
std::unique_ptr<Sample> emptySample(int frames)
{
    auto s = std::make_unique<Sample>(nullptr, nullptr, 0, nullptr);
    s->frames = frames;
    return s;
}

TEST(SampleMetadata, StoredPitchTableAttachesOnceAndOnlyWhenItFitsTheLength)
{
    // 600 frames: 600 / 256 + 2 = 4 stored entries.
    const auto first = table({{100, 0.9f}, {110, -0.8f}, {140, 0.7f}, {140, 0.7f}});
    // Of the right length, so that the second addMetadata can be turned down only because a table
    // is already attached.
    const auto second = table({{50, 1}, {50, 1}, {50, 1}, {50, 1}});
    auto sample = emptySample(600);

    // 8 bytes are one entry: three instead of four do not fit 600 frames, and the table is not
    // attached.
    sample->addMetadata(PitchAnalysis::kId, bytes(first) - 8, first.data(), false); // one entry short
    EXPECT_EQ(sample->metadata(PitchAnalysis::kId), nullptr);
    sample->addMetadata(0x53745069 /* 'StPi' */, bytes(first), first.data(), false);
    EXPECT_EQ(sample->metadataList, nullptr);

    sample->addMetadata(PitchAnalysis::kId, bytes(first), first.data(), false);
    // The first table stays. The values tested below are those of `first`, and `next` is null
    // because no second item was added to the list.
    sample->addMetadata(PitchAnalysis::kId, bytes(second), second.data(), false);
    const auto* pitch = dynamic_cast<const PitchAnalysis*>(sample->metadata(PitchAnalysis::kId));
    ASSERT_NE(pitch, nullptr);
    EXPECT_EQ(pitch->next, nullptr);
    // Four entries are stored; the last one closes the range and is not counted.
    EXPECT_EQ(pitch->entryCount, 3);
    // Entries stand 256 frames apart, so frame 128 is halfway between 100 and 110. The next check
    // is halfway between 110 and 140, but the negative confidence of entry 1 holds its pitch until
    // entry 2.
    EXPECT_FLOAT_EQ(pitch->pitchAt(128), 100.0f + 0.5f * 10.0f);
    EXPECT_FLOAT_EQ(pitch->pitchAt(384), 110.0f); // entry 1 marks a jump: no interpolation
    EXPECT_FLOAT_EQ(pitch->pitchAt(640), 140.0f);
    // Frame 300 falls in entry 1, stored as -0.8: the sign is the jump mark and is taken off the
    // answer.
    EXPECT_FLOAT_EQ(pitch->confidenceAt(300), 0.8f);
    // The range ends at 3 * 256 = 768, which is already outside. 1e300 and NaN must be turned away
    // before they are converted to an index, as that conversion is undefined in C++.
    for (double outside : {-1.0, 768.0, 1e300, std::nan("")}) {
        EXPECT_EQ(pitch->pitchAt(outside), 0.0f) << outside;
        EXPECT_EQ(pitch->confidenceAt(outside), 0.0f) << outside;
    }

    int id = 0;
    int length = 0;
    // Gives back the table as it was stored, with all four entries and the negative sign, so that
    // writing a sample loses nothing.
    const void* stored = pitch->serialize(&id, &length);
    EXPECT_EQ(id, PitchAnalysis::kId);
    ASSERT_EQ(length, bytes(first));
    EXPECT_EQ(0, std::memcmp(stored, first.data(), size_t(length)));
}

TEST(SampleMetadata, StoredPitchTableInTheOtherByteOrderIsSwapped)
{
    auto t = table({{100, 0.5f}, {100, 0.5f}});
    for (auto& e : t) {
        // The words are swapped as integers, because the swapped bits are not meaningful floats.
        uint32_t* words = reinterpret_cast<uint32_t*>(&e);
        words[0] = __builtin_bswap32(words[0]);
        words[1] = __builtin_bswap32(words[1]);
    }
    auto sample = emptySample(10);
    // The last argument says that the table is in the other byte order. 10 frames need 10 / 256 +
    // 2 = 2 entries.
    sample->addMetadata(PitchAnalysis::kId, bytes(t), t.data(), true);
    const auto* pitch = dynamic_cast<const PitchAnalysis*>(sample->metadata(PitchAnalysis::kId));
    ASSERT_NE(pitch, nullptr);
    EXPECT_FLOAT_EQ(pitch->pitchAt(10), 100.0f);
    EXPECT_FLOAT_EQ(pitch->confidenceAt(10), 0.5f);
}

TEST(SampleMetadata, DescribeGivesOneLine)
{
    auto sample = emptySample(88200);
    sample->fileBits = 24;
    sample->channels = 2;
    sample->sampleRate = 44100.0f;
    sample->tempo = 120.0f;
    // Allocated with new[] because describe puts a longer text in its place, and the test releases
    // the last one with delete[].
    char* text = new char[4]{'o', 'l', 'd', 0};
    sample->describe(&text);
    EXPECT_STREQ(text, "24 bit, 2 channel, 44100 Hz, 2.0 sec (88200 frames), 120.0 bpm");

    // A quiet load counts the frames it cut in the length; no tempo, no bpm.
    sample->tempo = 0.0f;
    // (44100 + 22050) / 22050.4 is just under 3 and is printed as 3.0, while the frame count in
    // brackets is that of the kept frames. The rate is printed as a whole number.
    sample->frames = 44100;
    sample->framesCut = 22050;
    sample->sampleRate = 22050.4f;
    sample->describe(&text);
    EXPECT_STREQ(text, "24 bit, 2 channel, 22050 Hz, 3.0 sec (44100 frames)");
    delete[] text;
}

TEST(SampleMetadata, SampleAnswersItsOwnZoneForEveryKey)
{
    auto sample = emptySample(0);
    EXPECT_TRUE(sample->isSample);
    // A plain sample stands in for a set of zones: zoneFor gives the address of the sample's own
    // zone for the lowest, a middle and the highest key.
    for (int key : {0, 60, 127})
        EXPECT_EQ(sample->zoneFor(key, 100), &sample->zone);
    EXPECT_EQ(sample->zone.sample, sample.get());
    EXPECT_EQ(sample->zone.rootKey, 60);
    EXPECT_EQ(sample->zone.highKey, 127);
}

// Writes samples made in memory to WAV files and reads them back with the decoder, so that a
// mistake in either shows as a difference.
class SampleToWav : public ::testing::Test
{
protected:
    /// A sample of the given depth holding a ramp in each of two channels.
    static std::unique_ptr<Sample> ramp(int bits, int frames)
    {
        const int count = 2 * frames;
        char* data = new char[size_t(count) * size_t(bits / 8)];
        // With the 1001 frames used below, the integers run from -3000 to 11007 and fit 16 bits;
        // the floats run from -0.5 to just under 0.5. Neighbouring values differ, so swapped
        // channels or a shift by one sample show.
        for (int i = 0; i < count; ++i) {
            if (bits == 16)
                reinterpret_cast<int16_t*>(data)[i] = int16_t(i * 7 - 3000);
            else
                reinterpret_cast<float*>(data)[i] = float(i - frames) / float(count);
        }
        auto s = std::make_unique<Sample>("memory", data, count * (bits / 8), nullptr);
        s->bits = s->fileBits = int8_t(bits);
        s->channels = 2;
        s->frames = frames;
        // Not a whole number, to show that the writer rounds the rate: it reads back as 48000.
        s->sampleRate = 47999.6f;
        return s;
    }

    varnel::test::TempDir m_dir;
};

TEST_F(SampleToWav, WrittenSamplesReadBackAsTheyWere)
{
    // fileBits is the expected depth in the file and also part of its name, so it has to differ
    // from case to case. The 24-bit case may be off by two steps of 2^-23; the others must match
    // exactly.
    struct Case { int bits; K7FloatFormat format; int fileBits; double tolerance; };
    const Case cases[] = {
        {16, K7FloatFormat::Float32, 16, 0.0},
        {32, K7FloatFormat::Float32, 32, 0.0},
        {32, K7FloatFormat::Int24, 24, 2.0 / 8388608.0}, // dithered
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileBits);
        auto sample = ramp(c.bits, 1001);
        const std::string path = m_dir.filePath(QString("out%1.wav").arg(c.fileBits)).toStdString();
        // With Remember the written path becomes the sample's own path, which the next line tests.
        ASSERT_TRUE(k7WriteSampleToWav(sample.get(), path.c_str(), K7SamplePath::Remember, c.format));
        EXPECT_STREQ(sample->path, path.c_str());

        const Decoded back = decodeFile(path);
        ASSERT_TRUE(back.usable) << back.error;
        EXPECT_EQ(back.sample->fileBits, c.fileBits);
        EXPECT_EQ(back.sample->frames, 1001);
        EXPECT_FLOAT_EQ(back.sample->sampleRate, 48000.0f);
        EXPECT_EQ(back.sample->tempo, 0.0f); // no slices, no "acid"
        for (int i = 0; i < 2002; ++i) {
            if (c.bits == 16)
                ASSERT_EQ(back.int16()[i], reinterpret_cast<const int16_t*>(sample->data)[i]) << i;
            else
                ASSERT_NEAR(back.floats()[i], reinterpret_cast<const float*>(sample->data)[i], c.tolerance) << i;
        }
    }
}

TEST_F(SampleToWav, SlicedSampleCarriesItsTempoAndSoxReadsTheFile)
{
    auto sample = ramp(16, 400);
    sample->sliceCount = 1;
    // One slice needs two entries, the second being the end at frame 400.
    sample->slices = new Sample::Slice[2]{{0, 0.0f}, {400, 1.0f}};
    // Unrelated to the slices on purpose: one beat in 400 frames would be about 7200 bpm, so 98.5
    // can come back only if the tempo itself was stored.
    sample->tempo = 98.5f;
    const std::string path = m_dir.filePath("sliced.wav").toStdString();
    ASSERT_TRUE(k7WriteSampleToWav(sample.get(), path.c_str(), false, false));
    EXPECT_STREQ(sample->path, "memory");
    const Decoded back = decodeFile(path);
    ASSERT_TRUE(back.usable);
    EXPECT_FLOAT_EQ(back.sample->tempo, 98.5f);

    // Comes after the checks that need no outside program, so these have run even where sox is
    // absent.
    if (QStringLiteral(VARNEL_SOX).isEmpty())
        GTEST_SKIP() << "sox was not found when the build was configured";
    QProcess sox;
    sox.start(QStringLiteral(VARNEL_SOX), {QString::fromStdString(path), "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-"});
    ASSERT_TRUE(sox.waitForFinished(30000));
    const QByteArray raw = sox.readAllStandardOutput();
    // 400 frames * 2 channels * 2 bytes. Asserted first, since memcmp reads 1600 bytes from both
    // sides.
    ASSERT_EQ(raw.size(), 1600);
    EXPECT_EQ(0, std::memcmp(raw.constData(), sample->data, 1600));
}

TEST_F(SampleToWav, UnwritableSamplesAreRefused)
{
    const std::string path = m_dir.filePath("x.wav").toStdString();
    // Frames, depth and channels are set, so the missing data is what is left to refuse.
    auto noData = emptySample(10);
    noData->bits = 16;
    noData->channels = 1;
    EXPECT_FALSE(k7WriteSampleToWav(noData.get(), path.c_str(), false, false));
    auto badRate = ramp(16, 10);
    badRate->sampleRate = std::nanf("");
    EXPECT_FALSE(k7WriteSampleToWav(badRate.get(), path.c_str(), false, false));
    auto ok = ramp(16, 10);
    // The sample is valid here; the folder does not exist, so opening the file fails and the
    // writer must report that.
    EXPECT_FALSE(k7WriteSampleToWav(ok.get(), m_dir.filePath("missing/folder/x.wav").toUtf8().constData(), false, false));
}

} // namespace sampleMetadataTest
