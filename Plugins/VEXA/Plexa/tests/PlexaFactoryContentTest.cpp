// The factory content: the committed files are what the generator makes,
// and each factory patch, loaded from the bank file as the plug-in loads it,
// plays at its pitch, with its shape, under full scale.
#include "PlexaFactoryContent.h"
#include "PlexaPlayRig.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace plexatest;

QString committed(const QString& path)
{
    return QStringLiteral(PLEXA_CONTENT_DIR "/") + path;
}

TEST(PlexaFactoryContentTest, TheCommittedFilesAreWhatTheGeneratorMakes)
{
    const auto files = plexa::factoryContent();
    ASSERT_EQ(files.size(), 5u);
    for (const auto& [path, bytes] : files) {
        QFile file(committed(path));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        EXPECT_TRUE(file.readAll() == bytes) << path.toStdString() << " differs: run PlexaFactoryContent";
    }
    QFile piano(committed("Instrument/Patches/03 Keys/01 Acoustic Pianos/Grand Piano.xml"));
    ASSERT_TRUE(piano.open(QIODevice::ReadOnly));
    const QByteArray text = piano.readAll();
    EXPECT_TRUE(text.contains("<dsp type=\"Plexa\">"));
    EXPECT_TRUE(text.contains("<content path=\"vfs:/Plexa/Factory/\"/>"));
    EXPECT_TRUE(text.contains("<patch name=\"Grand Piano\"/>"));
}

/// An engine over the committed factory folder at 48 kHz.
class FactoryPatch
{
public:
    explicit FactoryPatch(int program)
    {
        const bool opened = m_content.setLocation((committed(plexa::kFactoryContentFolder)).toStdString());
        EXPECT_TRUE(opened);
        m_content.prepareBuffers(kBlock);
        m_engine = std::make_unique<QVPlexa>(&m_content, 1);
        m_engine->setSampleRate(kRate, kBlock);
        const QByteArray block = m_content.readElement(QVPlexaContent::Kind::Patches, 0, program);
        EXPECT_TRUE(m_engine->loadPatch(block));
        for (int i = 0; i < 40; ++i) {
            m_engine->idle();
            render(0);
        }
    }

    std::vector<float> play(int note, double seconds, int velocity = 100)
    {
        const uint8_t on[3] = {0x90, uint8_t(note), uint8_t(velocity)};
        m_engine->midi(on, false);
        return render(seconds);
    }
    void release(int note)
    {
        const uint8_t off[3] = {0x80, uint8_t(note), 0};
        m_engine->midi(off, false);
    }
    /// The left channel of `seconds` more.
    std::vector<float> render(double seconds)
    {
        std::vector<float> left(size_t(seconds * kRate));
        std::vector<float> right(left.size());
        for (size_t done = 0; done < left.size(); done += kBlock) {
            const int n = int(std::min<size_t>(kBlock, left.size() - done));
            float* out[2] = {left.data() + done, right.data() + done};
            m_engine->render(out, n, 0.0, 0);
        }
        return left;
    }

    static constexpr float kRate = 48000.0f;
    static constexpr int kBlock = 512;

private:
    void render(int frames)
    {
        float* out[2] = {nullptr, nullptr};
        m_engine->render(out, frames, 0.0, 0);
    }
    QVPlexaContent m_content;
    std::unique_ptr<QVPlexa> m_engine;
};

double ms(double frames)
{
    return 1000.0 * frames / FactoryPatch::kRate;
}

TEST(PlexaFactoryContentTest, ThePianoPlaysItsPitchAndDecays)
{
    FactoryPatch piano(0);
    const std::vector<float> x = piano.play(60, 2.0);
    EXPECT_NEAR(plexatest::cents(strongestNear(x, FactoryPatch::kRate, 261.63, 2400), 261.63), 0.0, 3.0);
    EXPECT_GT(rms(x, 2400, 12000), 2.0 * rms(x, 72000, 96000)) << "a struck string dies away";
    EXPECT_GT(rms(x, 2400, 12000), 0.01);
    EXPECT_LT(peak(x), 1.0f);
}

TEST(PlexaFactoryContentTest, TheBassPlaysItsPitch)
{
    FactoryPatch bass(1);
    const std::vector<float> x = bass.play(36, 0.5);
    EXPECT_NEAR(plexatest::cents(strongestNear(x, FactoryPatch::kRate, 65.41, 2400), 65.41), 0.0, 3.0);
    EXPECT_LT(peak(x), 1.0f);
}

TEST(PlexaFactoryContentTest, ThePadSwellsSlowly)
{
    FactoryPatch pad(2);
    const std::vector<float> x = pad.play(60, 1.5);
    const float top = peak(x);
    ASSERT_GT(top, 0.01f);
    int reached = 0;
    while (reached < int(x.size()) && std::fabs(x[size_t(reached)]) < 0.9f * top)
        ++reached;
    EXPECT_GT(ms(reached), 100.0) << "the attack is longer than 100 ms";
    EXPECT_LT(top, 1.0f);
}

TEST(PlexaFactoryContentTest, TheDrumIsGoneWithinASecond)
{
    FactoryPatch drum(3);
    const std::vector<float> x = drum.play(48, 1.1);
    EXPECT_GT(peak(x, 0, 4800), 0.01f);
    EXPECT_LT(peak(x), 1.0f);
    EXPECT_LT(20.0 * std::log10(peak(x, 48000) + 1e-12), -60.0);
}

/// The factory bank's patch names in order (an entry without data ends it).
std::vector<std::string> factoryPatchNames()
{
    QVPlexaContent content;
    content.setLocation(committed(plexa::kFactoryContentFolder).toStdString());
    std::vector<std::string> names;
    for (int program = 0; !content.readElement(QVPlexaContent::Kind::Patches, 0, program).isEmpty(); ++program) {
        char name[64] = "";
        content.entryName(QVPlexaContent::Kind::Patches, 0, program, name, sizeof name);
        names.emplace_back(name);
    }
    return names;
}

TEST(PlexaFactoryContentTest, EveryPatchStartsAndEndsWithoutAStepAndPlaysInTune)
{
    // The key each patch is played with and its pitch there (0: none of
    // its own); a patch not listed plays middle C, its pitch unchecked.
    struct Design
    {
        const char* name;
        int note;
        double hz;
    };
    const Design designs[] = {
        {"Grand Piano", 60, 261.626},
        {"Round Bass", 36, 65.406},
        {"Slow Pad", 60, 261.626},
        {"Tick Drum", 48, 0.0},
    };
    const std::vector<std::string> names = factoryPatchNames();
    ASSERT_FALSE(names.empty());
    const int edge = int(0.002 * FactoryPatch::kRate);
    const int near = int(0.05 * FactoryPatch::kRate);
    for (int program = 0; program < int(names.size()); ++program) {
        Design design{names[size_t(program)].c_str(), 60, 0.0};
        for (const Design& d : designs) {
            if (names[size_t(program)] == d.name)
                design = d;
        }
        for (int velocity : {50, 100}) {
            SCOPED_TRACE(names[size_t(program)] + " at velocity " + std::to_string(velocity));
            FactoryPatch patch(program);
            std::vector<float> x = patch.play(design.note, 0.6, velocity);
            const int held = int(x.size());
            patch.release(design.note);
            const std::vector<float> tail = patch.render(1.5);
            x.insert(x.end(), tail.begin(), tail.end());
            x.push_back(0.0f);
            auto largestStep = [&](int from, int to) {
                float m = 0.0f;
                for (int i = std::max(from, 0); i < std::min(to, int(x.size())); ++i)
                    m = std::max(m, std::fabs(x[size_t(i)] - (i > 0 ? x[size_t(i - 1)] : 0.0f)));
                return m;
            };
            // The end: the last moment within 20 dB of the loudest 2 ms.
            double loudest = 0.0;
            std::vector<double> level(x.size(), 0.0);
            for (int i = 0; i + edge <= int(x.size()); ++i) {
                level[size_t(i)] = rms(x, i, i + edge);
                loudest = std::max(loudest, level[size_t(i)]);
            }
            ASSERT_GT(loudest, 1e-3);
            int end = int(x.size()) - 1;
            while (end > 0 && level[size_t(end)] < 0.1 * loudest)
                --end;
            end += edge / 2;
            const float afterStart = largestStep(edge, edge + near);
            const float beforeEnd = largestStep(end - edge - near, end - edge);
            EXPECT_LE(std::fabs(x[0]), afterStart) << "the first frame";
            EXPECT_LE(largestStep(0, edge), 2.0f * afterStart) << "the start (own step " << afterStart << ")";
            EXPECT_LE(largestStep(end - edge, end + edge), 2.0f * beforeEnd)
                << "the end at " << end / FactoryPatch::kRate << " s (own step " << beforeEnd << ")";
            if (design.hz > 0.0) {
                const double hz = strongestNear(std::vector<float>(x.begin(), x.begin() + held), FactoryPatch::kRate,
                                                design.hz, 2400);
                EXPECT_NEAR(plexatest::cents(hz, design.hz), 0.0, 2.0) << hz << " Hz";
            }
        }
    }
}

} // namespace
