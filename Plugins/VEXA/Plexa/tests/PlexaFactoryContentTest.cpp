// The factory content: the committed files are what the generator makes,
// and each factory patch, loaded from the bank file as the plug-in loads it,
// plays at its pitch, with its shape, under full scale.
#include "PlexaFactoryContent.h"
#include "PlexaPlayRig.h"
#include "QVPlexa.h"
#include "QVPlexaContent.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>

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
        // Compared inside EXPECT_TRUE so that a mismatch prints the path rather than both files'
        // bytes; as an EXPECT it lets the loop go on and name every file that differs.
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
    // Sets up content, engine and sample rate before the patch is loaded, then alternates idle()
    // and empty renders so that loading can finish before the first note. Checks are EXPECTs
    // because gtest's ASSERT macros return from the function, which a constructor does not allow.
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

    // Sends one note-on at velocity 100 and no note-off, so the key stays down for the whole take.
    // Both sides are rendered but only the left is returned. A second call on the same object
    // would start with the earlier note still held.
    std::vector<float> play(int note, double seconds)
    {
        const uint8_t on[3] = {0x90, uint8_t(note), 100};
        m_engine->midi(on, false);
        std::vector<float> left(size_t(seconds * kRate));
        std::vector<float> right(left.size());
        for (size_t done = 0; done < left.size(); done += kBlock) {
            // The last block may be short: 2 s is 96000 frames, 187 blocks of 512 and one of 256.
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
        // Null outputs will do because the constructor asks for zero frames only; a caller wanting
        // sound needs real buffers, as in play().
        float* out[2] = {nullptr, nullptr};
        m_engine->render(out, frames, 0.0, 0);
    }
    // Declared before the engine, which keeps a pointer to it: members are destroyed in reverse
    // order, so the content outlives the engine.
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
    // Compares 50 to 250 ms with the last half second; a factor of 2 in RMS is about 6 dB of decay
    // while the key is held.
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
    // Stops on a silent pad, whose peak of zero would end the search below at the first sample and
    // blame the attack.
    ASSERT_GT(top, 0.01f);
    int reached = 0;
    // Finds the first sample at nine tenths of the peak; the size is tested first so the index
    // stays in range. The 100 ms limit below is 4800 frames.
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
    // The take lasts 1.1 s so that 4800 frames remain after the first second. The limit is -60 dB
    // of full scale, an amplitude of 0.001, and the tiny addend keeps the logarithm finite on pure
    // silence.
    EXPECT_LT(20.0 * std::log10(peak(x, 48000) + 1e-12), -60.0);
}

} // namespace
