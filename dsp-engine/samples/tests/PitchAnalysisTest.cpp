// Pitch analysis: the period tracker on its own, the analysis of signals made
// here (sines at the common rates, harmonic tones, a glide, silence, noise,
// the low-rate path) and of files made by sox, and an analysis stored in a
// file's "Qvoo" chunk read back unchanged.
#include "SampleFileBuilder.h"
#include "SampleTestSupport.h"

#include "K7Samples/K7PitchTracker.h"
#include "K7Samples/PitchAnalysis.h"

#include "TestSupport/AllocationCounter.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

using namespace sampletest;

namespace pitchAnalysisTest {

constexpr double kTwoPi = 6.283185307179586;

/// n samples of f(t) with t in seconds.
std::vector<float> signal(int n, double rate, const std::function<double(double)>& f)
{
    std::vector<float> out(size_t(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        out[size_t(i)] = float(f(i / rate));
    return out;
}

std::function<double(double)> sine(double hz, double amplitude = 0.5)
{
    return [=](double t) { return amplitude * std::sin(kTwoPi * hz * t); };
}

/// A fundamental with the next harmonics falling off as 1/k.
std::function<double(double)> harmonics(double hz, int count)
{
    return [=](double t) {
        double s = 0.0;
        for (int k = 1; k <= count; ++k)
            s += 0.3 / k * std::sin(kTwoPi * k * hz * t + k);
        return s;
    };
}

/// A sine whose frequency rises linearly from f0 to f1 over seconds.
std::function<double(double)> glide(double f0, double f1, double seconds)
{
    return [=](double t) { return 0.5 * std::sin(kTwoPi * (f0 * t + 0.5 * (f1 - f0) / seconds * t * t)); };
}

/// The entries measured from the audio: the table less its last 0.2 s,
/// where the analysis windows (up to 510 decimated samples, and the long
/// tracker only on every eighth entry) stop fitting and the entries repeat
/// the last measurement.
std::vector<PitchAnalysis::Entry> measured(const PitchAnalysis& a, double rate)
{
    const int tail = int(0.2 * rate) / PitchAnalysis::kFramesPerEntry + 1;
    return {a.table, a.table + std::max(a.entryCount - tail, 1)};
}

TEST(K7PitchTracker, FindsThePeriodOfASineWithoutAllocating)
{
    K7PitchTracker tracker;
    tracker.setSize(85, 75);
    // 16.7 samples: 440 Hz at 44.1 kHz decimated by 6.
    const std::vector<float> x = signal(160, 1.0, sine(1.0 / 16.7));
    const std::vector<float> quiet(160, 0.0f);
    float confidence = -1.0f;
    float period = 0.0f;
    float silentPeriod = 0.0f;
    float silentConfidence = -1.0f;
    {
        varnel::test::CountAllocations counted;
        period = tracker.detect(x.data(), 3, 75, &confidence);
        silentPeriod = tracker.detect(quiet.data(), 3, 75, &silentConfidence);
        EXPECT_EQ(counted.count(), 0);
    }
    EXPECT_NEAR(period, 16.7f, 0.05f);
    EXPECT_GT(confidence, 0.95f);
    EXPECT_LE(confidence, 1.0f);
    EXPECT_EQ(silentPeriod, 75.0f);
    EXPECT_EQ(silentConfidence, 0.0f);
    EXPECT_EQ(varnel::test::uncountedAllocationKinds(), "");
}

TEST(K7PitchTracker, PrefersTheFundamentalToItsSubOctaves)
{
    // Strong correlation also at 2 and 3 periods: the shortest one wins.
    K7PitchTracker tracker;
    tracker.setSize(270, 240);
    const std::vector<float> x = signal(510, 1.0, harmonics(1.0 / 37.3, 6));
    float confidence = 0.0f;
    EXPECT_NEAR(tracker.detect(x.data(), 3, 240, &confidence), 37.3f, 0.2f);
    EXPECT_GT(confidence, 0.9f);
}

struct PitchCase
{
    const char* name;
    double rate;
    double seconds;
    std::function<double(double)> signal;
    double period; // frames
    double tolerance;
};

TEST(PitchAnalysis, PeriodsOfSteadyTonesAtEachRate)
{
    const PitchCase cases[] = {
        // Decimated by 6, short tracker.
        {"sine 440 Hz at 44.1 kHz", 44100, 1.0, sine(440), 44100.0 / 440, 0.3},
        // Below 98 Hz the long tracker stays on.
        {"sine 82.4 Hz at 44.1 kHz", 44100, 1.0, sine(82.4), 44100.0 / 82.4, 1.5},
        {"sine 1000 Hz at 48 kHz", 48000, 0.5, sine(1000), 48.0, 0.2},
        // Decimated by 13.
        {"sine 220 Hz at 96 kHz", 96000, 0.5, sine(220), 96000.0 / 220, 1.5},
        // Decimated by 3.
        {"sine 300 Hz at 22.05 kHz", 22050, 0.5, sine(300), 22050.0 / 300, 0.3},
        {"harmonic tone 150 Hz at 44.1 kHz", 44100, 1.0, harmonics(150, 8), 44100.0 / 150, 1.0},
        {"harmonic tone 55 Hz at 48 kHz", 48000, 1.0, harmonics(55, 12), 48000.0 / 55, 4.0},
        // The direct search below 15 kHz.
        {"sine 200 Hz at 8 kHz", 8000, 1.0, sine(200), 40.0, 0.2},
        {"harmonic tone 120 Hz at 11.025 kHz", 11025, 1.0, harmonics(120, 5), 11025.0 / 120, 0.5},
    };
    for (const PitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int frames = int(c.rate * c.seconds);
        const std::vector<float> x = signal(frames, c.rate, c.signal);
        const PitchAnalysis a(x.data(), frames, float(c.rate), nullptr);
        ASSERT_TRUE(a.isValid());
        EXPECT_EQ(a.entryCount, frames / 256 + 1);
        const auto entries = measured(a, c.rate);
        ASSERT_GT(entries.size(), 10u);
        for (size_t e = 0; e < entries.size(); ++e) {
            ASSERT_NEAR(entries[e].period, c.period, c.tolerance) << "entry " << e;
            ASSERT_GT(entries[e].confidence, 0.85f) << "entry " << e;
        }
        // The extra last entry repeats the one before it.
        EXPECT_EQ(a.table[a.entryCount].period, a.table[a.entryCount - 1].period);
        EXPECT_EQ(a.table[a.entryCount].confidence, a.table[a.entryCount - 1].confidence);
    }
}

TEST(PitchAnalysis, UnpitchedAudioKeepsThePreviousPeriodWithoutConfidence)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-0.5, 0.5);
    const std::vector<float> noise = signal(44100, 44100, [&](double) { return uniform(random); });
    const std::vector<float> silence(44100, 0.0f);
    const std::vector<float> silence8k(8000, 0.0f);

    const PitchAnalysis quiet(silence.data(), 44100, 44100.0f, nullptr);
    for (int e = 0; e <= quiet.entryCount; ++e) {
        ASSERT_EQ(quiet.table[e].period, 3.0f) << e;
        ASSERT_EQ(quiet.table[e].confidence, 0.0f) << e;
    }
    // The direct search starts from 1/1100 s.
    const PitchAnalysis quiet8k(silence8k.data(), 8000, 8000.0f, nullptr);
    for (int e = 0; e <= quiet8k.entryCount; ++e) {
        ASSERT_FLOAT_EQ(quiet8k.table[e].period, 8000.0f / 1100.0f) << e;
        ASSERT_EQ(quiet8k.table[e].confidence, 0.0f) << e;
    }

    // White noise correlates with itself only by chance: low confidence,
    // and the period stays in the tracker's range.
    const PitchAnalysis hiss(noise.data(), 44100, 44100.0f, nullptr);
    int confident = 0;
    for (int e = 0; e <= hiss.entryCount; ++e) {
        const float period = hiss.table[e].period;
        ASSERT_TRUE(period == 3.0f || (period >= 18.0f && period <= 1440.0f)) << e << ": " << period;
        confident += std::fabs(hiss.table[e].confidence) > 0.5f;
    }
    EXPECT_LT(confident, hiss.entryCount / 10);
}

TEST(PitchAnalysis, ShortAudioGivesOneEntry)
{
    // 10 frames at 8 kHz: the longest period of the direct search, 8000 /
    // 70 truncated, without confidence.
    const std::vector<float> tiny = signal(10, 8000, sine(440));
    const PitchAnalysis direct(tiny.data(), 10, 8000.0f, nullptr);
    EXPECT_EQ(direct.entryCount, 1);
    for (int e : {0, 1}) {
        EXPECT_EQ(direct.table[e].period, 114.0f);
        EXPECT_EQ(direct.table[e].confidence, 0.0f);
    }
    // Too short for one decimated window: the short tracker's longest
    // period, 75 decimated samples.
    const PitchAnalysis decimated(tiny.data(), 10, 44100.0f, nullptr);
    EXPECT_EQ(decimated.table[0].period, 75.0f * 6);
    EXPECT_EQ(decimated.table[1].period, 75.0f * 6);
    // No audio at all, or a rate that leaves nothing to search, still gives
    // a table that fits the length.
    const PitchAnalysis none(nullptr, 5000, 44100.0f, nullptr);
    EXPECT_EQ(none.entryCount, 1);
    const std::vector<float> long8k(20000, 0.25f);
    for (float rate : {0.0f, -44100.0f, std::nanf(""), 500.0f, 3e38f, INFINITY}) {
        const PitchAnalysis odd(long8k.data(), 20000, rate, nullptr);
        EXPECT_EQ(odd.entryCount, 20000 / 256 + 1) << rate;
        for (int e = 0; e <= odd.entryCount; ++e)
            ASSERT_TRUE(std::isfinite(odd.table[e].period)) << rate;
    }
}

TEST(PitchAnalysis, GlideIsFollowedAndItsJumpsMarked)
{
    // 200 Hz to 400 Hz in 2 s: each entry's period is the one at its window.
    const double rate = 44100;
    const int frames = int(2 * rate);
    const std::vector<float> x = signal(frames, rate, glide(200, 400, 2.0));
    const PitchAnalysis a(x.data(), frames, float(rate), nullptr);
    const auto entries = measured(a, rate);
    for (size_t e = 0; e < entries.size(); ++e) {
        // The short window (85 decimated samples) is centred 42 samples on.
        const double t = (double(e) * 256 + 42 * 6) / rate;
        const double expected = rate / (200 + 100 * t);
        ASSERT_NEAR(entries[e].period, expected, 0.02 * expected) << "entry " << e;
        ASSERT_GT(entries[e].confidence, 0.8f) << "entry " << e;
    }

    // A step of a fifth between two notes marks the entry before it (whose
    // window already reaches into the second note).
    std::vector<float> step = signal(22050, rate, sine(220));
    const std::vector<float> fifth = signal(22050, rate, sine(330));
    step.insert(step.end(), fifth.begin(), fifth.end());
    const PitchAnalysis s(step.data(), int(step.size()), float(rate), nullptr);
    int marks = 0;
    for (int e = 0; e < s.entryCount; ++e) {
        if (s.table[e].confidence < 0.0f) {
            ++marks;
            // Its measurement (85 + 75 decimated samples from its frame)
            // holds the step.
            EXPECT_LT(e * 256, 22050);
            EXPECT_GT(e * 256 + 160 * 6, 22050);
            EXPECT_NEAR(s.table[e].period, rate / 220, 5.0) << e;
            EXPECT_LT(s.table[e + 1].period, 0.8f * s.table[e].period) << e;
            EXPECT_NEAR(s.table[e + 2].period, rate / 330, 0.5) << e;
            // No interpolation across the jump.
            EXPECT_EQ(s.pitchAt(e * 256.0 + 128.0), s.table[e].period);
        }
    }
    EXPECT_EQ(marks, 1);
}

class PitchOfFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (QStringLiteral(VARNEL_SOX).isEmpty())
            GTEST_SKIP() << "sox was not found when the build was configured";
    }

    /// Makes a file with sox (format options, then what to synthesise) and
    /// decodes it with the sample reader.
    Decoded soxFile(const char* name, const QStringList& format, const QStringList& synth)
    {
        const QString path = m_dir.filePath(name);
        QProcess sox;
        sox.start(QStringLiteral(VARNEL_SOX), QStringList("-n") + format + QStringList(path) + synth);
        EXPECT_TRUE(sox.waitForFinished(30000) && sox.exitCode() == 0) << sox.readAllStandardError().toStdString();
        return decodeFile(path.toStdString());
    }

    /// The first channel of a decoded sample as floats.
    static std::vector<float> firstChannel(const Sample& s)
    {
        std::vector<float> out(size_t(s.frames));
        for (int i = 0; i < s.frames; ++i) {
            const int64_t at = int64_t(i) * s.channels;
            out[size_t(i)] = s.bits == 16 ? reinterpret_cast<const int16_t*>(s.data)[at] / 32768.0f
                                          : reinterpret_cast<const float*>(s.data)[at];
        }
        return out;
    }

    varnel::test::TempDir m_dir;
};

TEST_F(PitchOfFiles, FilesMadeBySoxGiveTheirPitch)
{
    struct Case { const char* name; QStringList format; QStringList synth; double period; double tolerance; };
    const Case cases[] = {
        {"sine.wav", {"-r", "44100", "-c", "1"}, {"synth", "1", "sine", "440"}, 44100.0 / 440, 0.3},
        {"saw.aiff", {"-r", "48000", "-c", "2", "-b", "24"}, {"synth", "1", "sawtooth", "110", "gain", "-6"}, 48000.0 / 110, 1.5},
        {"square.wav", {"-r", "11025", "-c", "1"}, {"synth", "1", "square", "245"}, 11025.0 / 245, 0.3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded d = soxFile(c.name, c.format, c.synth);
        ASSERT_TRUE(d.usable) << d.error;
        const std::vector<float> x = firstChannel(*d.sample);
        const PitchAnalysis a(x.data(), d.sample->frames, d.sample->sampleRate, nullptr);
        const auto entries = measured(a, d.sample->sampleRate);
        ASSERT_GT(entries.size(), 10u);
        for (size_t e = 0; e < entries.size(); ++e) {
            ASSERT_NEAR(entries[e].period, c.period, c.tolerance) << "entry " << e;
            ASSERT_GT(std::fabs(entries[e].confidence), 0.85f) << "entry " << e;
        }
    }
}

TEST_F(PitchOfFiles, StoredAnalysisReadsBackAsComputed)
{
    // Measure a glide with a step in it (so the table has jump marks), store
    // the table as the "PitA" record of a "Qvoo" chunk, and read the file.
    const double rate = 44100;
    std::vector<float> x = signal(44100, rate, glide(150, 300, 1.0));
    const std::vector<float> high = signal(11025, rate, sine(700));
    x.insert(x.end(), high.begin(), high.end());
    const int frames = int(x.size());
    const PitchAnalysis computed(x.data(), frames, float(rate), nullptr);
    int id = 0;
    int length = 0;
    const void* stored = computed.serialize(&id, &length);
    ASSERT_EQ(length, (frames / 256 + 2) * 8);
    EXPECT_TRUE(std::any_of(computed.table, computed.table + computed.entryCount,
                            [](const PitchAnalysis::Entry& e) { return e.confidence < 0.0f; }));

    Bytes pcm = le();
    for (float v : x)
        pcm.u16(uint16_t(int16_t(std::lrint(v * 32767.0f))));
    Bytes qvoo = le();
    qvoo.tag("PitA").u32(uint32_t(length)).raw(std::string(static_cast<const char*>(stored), size_t(length))).u32(0).u32(0);
    const std::string file = riff(chunk("fmt ", fmtBody(1, 1, 44100, 16)) + chunk("data", pcm) + chunk("Qvoo", qvoo));
    for (ReadPath how : {ReadPath::Memory, ReadPath::Pieces}) {
        const Decoded d = decodeFile(writeBytes(m_dir.filePath("stored.wav"), file), how);
        ASSERT_TRUE(d.usable) << d.error;
        const auto* back = dynamic_cast<const PitchAnalysis*>(d.sample->metadata(PitchAnalysis::kId));
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(back->entryCount, computed.entryCount);
        EXPECT_EQ(0, std::memcmp(back->table, computed.table, size_t(length)));
        for (double frame = 0; frame < frames; frame += 97.5) {
            ASSERT_EQ(back->pitchAt(frame), computed.pitchAt(frame)) << frame;
            ASSERT_EQ(back->confidenceAt(frame), computed.confidenceAt(frame)) << frame;
        }
    }
}

} // namespace pitchAnalysisTest
