// The vintage bassline: its oscillator's steps (square, saw with an octave
// step, the sub-octave), accent, slide measured as a pitch glide in the
// rendered sound, controller 84 and the NRPN values, and the display data.

#include "K7InstrumentsTest/InstrumentRig.h"

#include "bass/VintageBassline.h"
#include "randomizer/PatchRandomizers.h"

#include "K7Base/k7Random.h"
#include "K7Midi/K7MidiEvents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace basslinetest {

using k7instrumenttest::InstrumentRig;
using k7instrumenttest::Stereo;

constexpr int kRate = 48000;

// The heights of the oscillator's steps: with no ramp (w = 0) the running
// sum of its output moves only at the steps, so the sum between two edges
// less the sum between the two before is the step between them.
std::vector<float> stepHeights(float w, float subLevel, float increment, int frames)
{
    BasslineOscillator osc;
    osc.reset();
    osc.w = w;
    osc.subLevel = subLevel;
    std::vector<float> running(static_cast<std::size_t>(frames));
    double s = 0.0;
    for (int i = 0; i < frames; ++i) {
        s += osc.derivative(increment);
        running[std::size_t(i)] = float(s);
    }
    // Edges fall every half cycle; read the sum a quarter cycle after each.
    const int half = int(std::lround(0.5f / increment));
    std::vector<float> heights;
    for (int at = half / 2 + 16; at + half < frames; at += half)
        heights.push_back(running[std::size_t(at + half)] - running[std::size_t(at)]);
    return heights;
}

TEST(VintageBassline, TheOscillatorsSquareSawAndSubOctaveSteps)
{
    const float i = 1.0f / 200.0f; // a cycle of 200 frames
    struct Case
    {
        const char* what;
        float w;
        float sub;
        std::vector<float> heights; // from the first pulse edge on
    };
    const Case cases[] = {
        // Phase starts at 0.5: the pulse edge comes at once, before the
        // first read; the first step read is the first wrap.
        {"square: -1 at the pulse point, +1 at the wrap", 0.0f, 0.0f, {-1.0f, 1.0f, -1.0f, 1.0f, -1.0f}},
        {"square with the sub-octave: wraps of 1.71 and 0.29", 0.0f, 0.71f, {-1.0f, 1.71f, -1.0f, 0.29f, -1.0f, 1.71f}},
    };
    for (const Case& c : cases) {
        const std::vector<float> h = stepHeights(c.w, c.sub, i, 1400);
        ASSERT_GE(h.size(), c.heights.size() + 1) << c.what;
        // The first wrap has height 1 (the sub-octave starts from nothing);
        // compare from the next edge on.
        EXPECT_NEAR(h[0], 1.0f, 1e-3f) << c.what;
        for (std::size_t k = 0; k < c.heights.size(); ++k)
            EXPECT_NEAR(h[k + 1], c.heights[k], 1e-3f) << c.what << ", step " << k;
    }
    // A saw (w = 1): no pulse edge, one +1 step per cycle against a ramp of
    // -1 a cycle, and the pulse point stays in the middle.
    BasslineOscillator saw;
    saw.reset();
    saw.w = 1.0f;
    double total = 0.0;
    for (int n = 0; n < 2000; ++n) {
        total += saw.derivative(i);
        EXPECT_EQ(saw.pulsePoint, 0.5f);
    }
    EXPECT_NEAR(total, 0.0, 1.0) << "a saw has no DC build-up";
}

// The frequency between successive downward zero crossings, with the time
// of each measurement.
struct Pitch
{
    double t;
    double hz;
};
std::vector<Pitch> pitchTrack(const std::vector<float>& x)
{
    std::vector<Pitch> track;
    double last = -1.0;
    for (std::size_t n = 1; n < x.size(); ++n) {
        if (x[n - 1] > 0.0f && x[n] <= 0.0f) {
            const double at = double(n - 1) + double(x[n - 1]) / double(x[n - 1] - x[n]);
            if (last >= 0.0)
                track.push_back({(at + last) / 2.0 / kRate, kRate / (at - last)});
            last = at;
        }
    }
    return track;
}

struct Bass
{
    Bass() : rig("VintageBassline", float(kRate))
    {
        // A bright, plain saw: open filter, no envelope, no resonance.
        set(VintageBassline::Cutoff, 1.0f);
        set(VintageBassline::EnvMod, 0.0f);
        set(VintageBassline::Reso, 0.0f);
    }
    VintageBassline& module() { return static_cast<VintageBassline&>(rig.module()); }
    void set(int index, float x) { rig.module().setParameter(index, x); }
    InstrumentRig rig;
};

TEST(VintageBassline, ASecondHeldNoteSlidesAtTheGlideRateAndReleasingItSlidesBack)
{
    Bass b;
    b.set(VintageBassline::Glide, 1.0f); // time constant 1 / e^1.5 = 0.223 s
    const double tau = 1.0 / std::exp(1.5);
    b.rig.noteOn(81, 100); // 220 Hz, played an octave down: 110 Hz
    b.rig.render(kRate / 2);
    const float envelope = b.module().ampEnvelope();
    b.rig.noteOn(93, 100); // to 220 Hz
    EXPECT_LT(b.module().ampEnvelope(), 1.0f) << "the envelope does not restart";
    EXPECT_EQ(b.module().ampEnvelope(), envelope);
    const Stereo up = b.rig.render(kRate);
    const std::vector<Pitch> track = pitchTrack(up.left);
    ASSERT_GT(track.size(), 50u);
    EXPECT_NEAR(track.front().hz, 110.0, 6.0);
    const double settled = 220.0 - 110.0 * std::exp(-track.back().t / tau);
    EXPECT_NEAR(track.back().hz, settled, 1.5);
    // The pitch reaches 1 - 1/e of the way in one time constant.
    const double mark = 220.0 - 110.0 / std::exp(1.0);
    double reached = -1.0;
    for (const Pitch& p : track) {
        if (p.hz >= mark) {
            reached = p.t;
            break;
        }
    }
    EXPECT_NEAR(reached, tau, 0.1 * tau);
    b.rig.noteOff(93);
    const std::vector<Pitch> back = pitchTrack(b.rig.render(kRate).left);
    ASSERT_FALSE(back.empty());
    EXPECT_NEAR(back.back().hz, 110.0 + 110.0 * std::exp(-back.back().t / tau), 1.5) << "back to the held note";
    EXPECT_GT(b.module().ampEnvelope(), 0.01f) << "still sounding";
}

TEST(VintageBassline, VelocityAbove100AccentsAndController84GlidesFromItsKey)
{
    struct Case
    {
        int velocity;
        float amp;
    };
    // Accent Level 0.5: 1 + 3 x 0.5.
    for (const Case& c : {Case{100, 1.0f}, Case{101, 2.5f}, Case{127, 2.5f}, Case{30, 1.0f}}) {
        Bass b;
        b.rig.noteOn(69, c.velocity);
        EXPECT_EQ(b.module().ampEnvelope(), c.amp) << c.velocity;
    }
    {
        // An accented note is louder.
        Bass plain;
        Bass accented;
        plain.rig.noteOn(69, 100);
        accented.rig.noteOn(69, 110);
        auto peak = [](const Stereo& s) {
            float m = 0.0f;
            for (float v : s.left)
                m = std::max(m, std::fabs(v));
            return m;
        };
        EXPECT_GT(peak(accented.rig.render(kRate / 10)), 1.5f * peak(plain.rig.render(kRate / 10)));
    }
    {
        // Controller 84 with key 81, then a note with none held: it glides
        // up from key 81 (110 Hz as played) to key 93 (220 Hz).
        Bass b;
        b.set(VintageBassline::Glide, 1.0f);
        b.rig.controller(84, 81);
        b.rig.noteOn(93, 100);
        EXPECT_NEAR(b.module().phaseIncrement(), 110.0f / kRate, 1e-7f);
        EXPECT_NEAR(b.module().targetIncrement(), 440.0f / kRate, 1e-7f);
        const std::vector<Pitch> track = pitchTrack(b.rig.render(kRate / 2).left);
        ASSERT_GT(track.size(), 3u);
        EXPECT_NEAR(track[1].hz, 110.0 + 110.0 * (1.0 - std::exp(-track[1].t * std::exp(1.5))), 3.0);
        // Without it the next fresh note jumps.
        b.rig.noteOff(93);
        b.rig.render(kRate / 10);
        b.rig.noteOn(57, 100);
        EXPECT_NEAR(b.module().phaseIncrement(), 0.5f * 55.0f / kRate, 1e-7f);
    }
}

TEST(VintageBassline, DriveBelowOnePercentStaysLinearAndFullDriveClips)
{
    // An accent raises the level into the drive 2.5 times: the output follows
    // it without drive and far less with full Full drive.
    struct Case
    {
        const char* what;
        float drive;
        float type;
        float lowest;
        float highest;
    };
    const Case cases[] = {
        {"no drive", 0.0f, 0.0f, 2.2f, 2.8f},
        {"full drive, Full", 1.0f, 0.0f, 0.0f, 1.6f},
    };
    auto peak = [](const Stereo& s) {
        float m = 0.0f;
        for (float v : s.left)
            m = std::max(m, std::fabs(v));
        return m;
    };
    for (const Case& c : cases) {
        float peaks[2];
        for (int accent = 0; accent < 2; ++accent) {
            Bass b;
            b.set(VintageBassline::Drive, c.drive);
            b.set(VintageBassline::DriveType, c.type);
            b.set(VintageBassline::AccentDecay, 0.5f);
            b.set(VintageBassline::Decay, 1.0f);
            b.rig.render(512);
            b.rig.noteOn(81, accent ? 127 : 100);
            peaks[accent] = peak(b.rig.render(kRate / 50));
        }
        ASSERT_GT(peaks[0], 0.0f) << c.what;
        const float ratio = peaks[1] / peaks[0];
        EXPECT_GT(ratio, c.lowest) << c.what;
        EXPECT_LT(ratio, c.highest) << c.what;
    }
}

TEST(VintageBassline, NrpnValuesAreKeptAndTheDisplayAnswers)
{
    Bass b;
    b.rig.controller(98, 24); // slot 24 / 12 - 1 = 1
    b.rig.controller(6, 77);
    EXPECT_EQ(b.module().nrpnValue(1), 77);
    b.rig.controller(101, 0);
    b.rig.controller(6, 11);
    EXPECT_EQ(b.module().nrpnValue(1), 77) << "no NRPN selected";
    EXPECT_EQ(b.module().nrpnValue(0), 255);
    b.rig.controller(98, 12 * 7); // slot 6: none
    b.rig.controller(6, 5);
    for (int s = 2; s < 5; ++s)
        EXPECT_EQ(b.module().nrpnValue(s), 255);

    int n = 0;
    const auto* layout = static_cast<const int32_t*>(b.rig.module().getData(int(qvFourCC("CADi")), n));
    ASSERT_EQ(n, 20);
    EXPECT_EQ(std::vector<int32_t>(layout, layout + 5), (std::vector<int32_t>{1, 1, 1, 1, 4}));
    auto frame = [&] {
        const auto* f = static_cast<const int32_t*>(b.rig.module().getData(int(qvFourCC("CADs")), n));
        return f && n == 4 ? *f : -1;
    };
    EXPECT_EQ(frame(), 0);
    b.rig.noteOn(60, 100);
    b.rig.render(512);
    // Waveform 0.5: the middle row of frames (17 ... 32).
    EXPECT_GE(frame(), 17);
    EXPECT_LE(frame(), 32);
}

TEST(VintageBassline, RandomisesItsSoundThroughItsModelAndAnEditEndsTheRun)
{
    InstrumentRig rig("VintageBassline", 48000.0f);
    qvDSP& m = rig.module();
    int length = 0;
    auto* model = static_cast<AbstractRandomizerModel*>(const_cast<void*>(m.getData(int(qvFourCC("rand")), length)));
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(length, int(sizeof(VintageBasslineRandomizer)));

    // The filter group alone: parameters 3..5 move, the rest stays.
    model->setAllGroups(false);
    model->setGroupState(1, AbstractRandomizerModel::Enable);
    std::vector<float> base;
    for (int i = 0; i < VintageBassline::ParameterCount; ++i)
        base.push_back(m.getParameter(i));
    k7SeedRandom(3);
    model->randomize();
    std::vector<float> after;
    for (int i = 0; i < VintageBassline::ParameterCount; ++i) {
        after.push_back(m.getParameter(i));
        if (i < 3 || i > 5) {
            EXPECT_EQ(after.back(), base[std::size_t(i)]) << i;
        }
    }
    EXPECT_NE(after, base);
    EXPECT_TRUE(model->inRun());
    model->undo();
    for (int i = 0; i < VintageBassline::ParameterCount; ++i)
        EXPECT_EQ(m.getParameter(i), base[std::size_t(i)]) << i;
    model->redo();
    m.setParameter(0, 0.25f);
    EXPECT_FALSE(model->inRun());
}

} // namespace basslinetest
