// The zones of a Sample element played through the plug-in's DSP object,
// its content and patch bank read from a folder as the program reads them:
// a multi-zone table sounds every zone that holds a note, each on its own
// keys; the sample roles' velocity layers split where the element's model
// and its bank's name say.
#include "PlexaDSP.h"
#include "PlexaZoneContent.h"

#include "K7Engine/qvStreamInfo.h"
#include "TestSupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace plexatest;

// Renders single notes offline and tells which zones sounded by measuring their sines' known
// pitches. ZonePatch loads one patch from a temporary folder and turns each play() into a buffer;
// pitchOf() gives the frequency to look for and levelAt() its amplitude. The tests hold these
// levels against tables of expected zones or layers. Notes of one patch share a DSP object, so
// play() silences each before the next.
constexpr int kBlock = 512;

/// The DSP object at 48 kHz over the zone content, with `patch` loaded and
/// its samples in.
class ZonePatch
{
public:
    explicit ZonePatch(const char* patch)
    {
        EXPECT_TRUE(writeZoneContent(m_dir.path()));
        m_stream.setSampleRate(float(kZoneRate));
        m_stream.setBlockSize(kBlock);
        m_dsp = new PlexaDSP(nullptr, "DSP", nullptr, "Plexa", &m_stream);
        m_dsp->prepare(&m_stream);
        m_dsp->setContent(m_dir.path() + "/");
        m_dsp->setPatch(QString::fromUtf8(patch));
        // Idle passes and audio blocks alternate for 60 rounds, 0.64 s of audio, so that loading
        // is over before the first note.
        for (int i = 0; i < 60; ++i) {
            m_dsp->idle();
            render(kBlock);
        }
    }

    /// The left output over `seconds` from a note-on; then the note ends
    /// and everything goes quiet.
    std::vector<float> play(int note, int velocity, double seconds)
    {
        send(0x90, note, velocity);
        const std::vector<float> x = render(int(seconds * kZoneRate));
        send(0x80, note, 0);
        // Controller 120 is MIDI's All Sound Off; the block rendered after it lets the voices end
        // before they are counted or another note starts.
        send(0xB0, 120, 0);
        render(kBlock);
        return x;
    }
    QVPlexa& engine() { return m_dsp->engine(); }

private:
    void send(int status, int a, int b)
    {
        const uint8_t m[3] = {uint8_t(status), uint8_t(a), uint8_t(b)};
        m_dsp->midi(m);
    }
    std::vector<float> render(int frames)
    {
        std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
        for (int done = 0; done < frames; done += kBlock) {
            const int n = std::min(kBlock, frames - done);
            float* out[2] = {left.data() + done, right.data() + done};
            unsigned flags = 0;
            m_dsp->process(0, nullptr, 2, out, n, &flags, 0);
        }
        return left;
    }

    // Members are destroyed in reverse order, so the DSP reference goes before the stream info and
    // the folder it was given.
    varnel::test::TempDir m_dir;
    qvStreamInfo m_stream;
    qel::refptr<PlexaDSP> m_dsp;
};

/// The amplitude of the component at `hz` in the last 19200 frames of x
/// (Hann window).
double levelAt(const std::vector<float>& x, double hz)
{
    // x must hold at least 19200 frames, or the start index turns negative. A 0.5 s note has
    // 24000, so its first 0.1 s is left out.
    const int n = 19200;
    const int from = int(x.size()) - n;
    double re = 0.0;
    double im = 0.0;
    double weights = 0.0;
    for (int i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPiD * i / n);
        const double phase = 2.0 * kPiD * hz * i / kZoneRate;
        re += w * x[size_t(from + i)] * std::cos(phase);
        im += w * x[size_t(from + i)] * std::sin(phase);
        weights += w;
    }
    // A sine of amplitude A sums to A/2 times the weights, hence the factor 2; joining both sums
    // makes the phase irrelevant.
    return 2.0 * std::sqrt(re * re + im * im) / weights;
}

// The frequency of a zone's sine at a key, counted in semitones from root key 69: 440 at key 57
// gives 220.
double pitchOf(int hz, int key)
{
    return hz * std::pow(2.0, (key - 69) / 12.0);
}

TEST(PlexaZonesTest, AFourZonePatchSoundsEachZoneOnItsOwnKeysAndLayersWhereTheyOverlap)
{
    ZonePatch patch("Four Zones");
    struct Case
    {
        int key, velocity;
        bool sounds[4];
    };
    // Key 127 is above the third zone's top key 126, and velocity 80 is below the fourth's 100, so
    // that note must stay silent.
    const Case cases[] = {
        {40, 80, {true, false, false, false}},  {50, 80, {true, true, false, false}},
        {65, 80, {false, true, true, false}},   {80, 80, {false, false, true, false}},
        {80, 110, {false, false, true, true}},  {45, 110, {true, false, false, true}},
        {127, 80, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "key " << c.key << " velocity " << c.velocity);
        const std::vector<float> x = patch.play(c.key, c.velocity, 0.5);
        double levels[4];
        double loudest = 0.0;
        for (int z = 0; z < 4; ++z) {
            levels[z] = levelAt(x, pitchOf(kFourZones[z].hz, c.key));
            loudest = std::max(loudest, levels[z]);
        }
        // Silent zones may reach 1 percent of the loudest; the 1e-6 floor keeps the bound above
        // zero when no zone sounds.
        for (int z = 0; z < 4; ++z) {
            if (c.sounds[z])
                EXPECT_GT(levels[z], 0.05) << "zone " << z;
            else
                EXPECT_LT(levels[z], std::max(0.01 * loudest, 1e-6)) << "zone " << z;
        }
        EXPECT_EQ(patch.engine().activeVoiceCount(), 0) << "every zone's voice ended";
    }
}

TEST(PlexaZonesTest, TheVelocityLayersOfASampleModelSplitWhereItsModelAndBankSay)
{
    struct Case
    {
        const char* patch;
        int velocity;
        int layer;
    };
    // Velocities sit on both sides of each split: 43 and 86 for Model 1, 64 and 108 for Model 2,
    // 56 and 100 for Model 1 Second.
    const Case cases[] = {
        {"Model 1", 1, 0},          {"Model 1", 42, 0},         {"Model 1", 43, 1},
        {"Model 1", 85, 1},         {"Model 1", 86, 2},         {"Model 1", 127, 2},
        {"Model 2", 63, 0},         {"Model 2", 64, 1},         {"Model 2", 107, 1},
        {"Model 2", 108, 2},        {"Model 1 Second", 55, 0},  {"Model 1 Second", 56, 1},
        {"Model 1 Second", 99, 1},  {"Model 1 Second", 100, 2},
    };
    for (const char* name : {"Model 1", "Model 2", "Model 1 Second"}) {
        ZonePatch patch(name);
        for (const Case& c : cases) {
            if (std::strcmp(c.patch, name) != 0)
                continue;
            SCOPED_TRACE(::testing::Message() << name << ", velocity " << c.velocity);
            // At root key 69 each layer sounds at its kLayerHz unchanged, so pitchOf() is not
            // needed.
            const std::vector<float> x = patch.play(69, c.velocity, 0.5);
            double levels[3];
            for (int layer = 0; layer < 3; ++layer)
                levels[layer] = levelAt(x, kLayerHz[layer]);
            for (int layer = 0; layer < 3; ++layer) {
                if (layer == c.layer)
                    EXPECT_GT(levels[layer], 0.005) << "layer " << layer + 1;
                else
                    EXPECT_LT(levels[layer], 1e-3 * levels[c.layer]) << "layer " << layer + 1;
            }
        }
    }
}

} // namespace
