// Sample voices: every format plays at pitch, the adaptive-delta decoder,
// 16-bit full scale, loops that raise the pitch per wrap, the mono flag on
// stereo samples, one-shots that end on their last value.
#include "PlexaPlayRig.h"
#include "PlexaSampleBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using plexatest::ElementKind;
using plexatest::PlayRig;
using plexatest::Sound;
using plexatest::ZoneRecord;

namespace {

using SampleFunction = std::function<double(int channel, int frame)>;

double sine440(int, int n)
{
    return 0.9 * std::sin(2.0 * plexatest::kPiD * n / 100.0);
}

/// An adaptive-delta block following `f`: each code is the one whose
/// decoded step lands closest, the decoder run as the player runs it; the
/// restart table holds the decoder's state at each start-point step's
/// offset.
std::vector<uint8_t> adpcmBlock(int channels, int frames, int rate, const SampleFunction& f, int startShift = 10)
{
    const int header = plexa::SampleHeaderBytes + plexa::RestartEntries * 4 * channels;
    std::vector<uint8_t> b(size_t(header + channels * frames), 0);
    std::fill_n(b.begin(), 4, plexa::IdleCode);
    qel::le::store<int32_t>(b.data() + 4, frames);
    qel::le::store<int32_t>(b.data() + 8, rate);
    b[12] = uint8_t(channels);
    b[13] = 0;
    b[14] = b[15] = uint8_t(startShift);
    for (int c = 0; c < channels; ++c) {
        double value = 0.0;
        int32_t shift = startShift;
        int k = 0;
        for (int n = 0; n < frames; ++n) {
            // The state a start at step k begins with.
            while (k < plexa::RestartEntries && (k == 0 ? 0 : int64_t(frames) * k * k / 4096) <= n) {
                const auto word = uint32_t(shift) << 24 | uint32_t(std::lround(value * 2097152.0) + 0x200000);
                qel::le::store<uint32_t>(b.data() + 16 + 4 * (channels * k + c), word);
                ++k;
            }
            int best = 0x40;
            double bestError = 1e9;
            for (int code = 0; code < 256; ++code) {
                int32_t s = shift;
                const double error = std::fabs(value + plexa::decodeAdpcm(uint8_t(code), s) - f(c, n + 1));
                if (error < bestError) {
                    bestError = error;
                    best = code;
                }
            }
            value += plexa::decodeAdpcm(uint8_t(best), shift);
            b[size_t(header + n * channels + c)] = uint8_t(best);
        }
    }
    return b;
}

Sound play(const std::vector<uint8_t>& block, const ZoneRecord& zone, int frames, int note = 69,
           bool mono = false)
{
    PlayRig rig;
    rig.setSample(block, zone);
    rig.setKind(ElementKind::Sample);
    if (mono)
        rig.set(QVPlexaElement::FirstKindSlot + 3, 1.0f);
    rig.noteOn(note, 100);
    return rig.render(frames);
}

/// The frequency of x between two frames, from its rising zeros.
double frequencyBetween(const std::vector<float>& x, int from, int to, double rate)
{
    std::vector<double> zeros;
    for (double z : plexatest::risingZeros(x)) {
        if (z >= from && z < to)
            zeros.push_back(z);
    }
    if (zeros.size() < 3)
        return 0.0;
    return double(zeros.size() - 1) * rate / (zeros.back() - zeros.front());
}

TEST(PlexaSampleTest, EveryFormatPlaysAtPitch)
{
    ZoneRecord looping;
    looping.loopLength = 4400;
    const SampleFunction sine = sine440;
    struct Case
    {
        const char* name;
        std::vector<uint8_t> block;
    };
    const Case cases[] = {
        {"16-bit mono", plexatest::makeSampleBlock(2, 1, 4400, 44000, sine)},
        {"16-bit stereo", plexatest::makeSampleBlock(2, 2, 4400, 44000, sine)},
        {"float mono", plexatest::makeSampleBlock(4, 1, 4400, 44000, sine)},
        {"float stereo", plexatest::makeSampleBlock(4, 2, 4400, 44000, sine)},
        {"looped 16-bit", plexatest::makeSampleBlock(5, 1, 4400, 44000, sine, 4400)},
        {"adaptive delta mono", adpcmBlock(1, 4400, 44000, sine)},
        {"adaptive delta stereo", adpcmBlock(2, 4400, 44000, sine)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Sound s = play(c.block, looping, 4096 + 16384);
        ASSERT_TRUE(plexatest::allFinite(s));
        EXPECT_GT(plexatest::peak(s.left), 0.05f);
        EXPECT_GT(plexatest::peak(s.right), 0.05f);
        const double hz = plexatest::strongestNear(s.left, 48000.0, 440.0, 4096);
        EXPECT_NEAR(plexatest::cents(hz, 440.0), 0.0, 2.0);
        const double right = plexatest::strongestNear(s.right, 48000.0, 440.0, 4096);
        EXPECT_NEAR(plexatest::cents(right, 440.0), 0.0, 2.0);
    }
}

TEST(PlexaSampleTest, TheDecoderStepsAndShiftsAsItsCodesSay)
{
    constexpr double unit = 1.0 / 2097152.0; // 2^-21
    struct Row
    {
        uint8_t code;
        int32_t shift;
        double step;
        int32_t shiftAfter;
    };
    const Row rows[] = {
        {0x40, 3, 0.0, 2},                   // no change; a positive shift falls
        {0x40, 0, 0.0, 0},                   // ... never below 0
        {0x20, 5, -32.0 * 32 * unit, 4},     // 0x20..0x5F lower the shift after use
        {0x5F, 5, 31.0 * 32 * unit, 4},
        {0x1F, 5, -33.0 * 32 * unit, 5},     // below 0x20: the shift stays
        {0x60, 5, 32.0 * 32 * unit, 5},      // above 0x5F: the shift stays
        {0x80, 0, -64.0 * 2 * unit, 1},      // 0x80 and over raise it first
        {0xC0, 4, 0.0, 5},
        {0xFF, 7, 63.0 * 256 * unit, 8},
        {0xFF, 15, 63.0 * 32768 * unit, 15}, // but never past 15
    };
    for (const Row& r : rows) {
        int32_t shift = r.shift;
        EXPECT_DOUBLE_EQ(plexa::decodeAdpcm(r.code, shift), r.step) << int(r.code) << " at " << r.shift;
        EXPECT_EQ(shift, r.shiftAfter) << int(r.code) << " at " << r.shift;
    }
    // A run of raising codes cannot push the step out of range.
    int32_t shift = 0;
    float value = 0.0f;
    for (int i = 0; i < 1000; ++i)
        value += plexa::decodeAdpcm(0xFF, shift);
    EXPECT_EQ(shift, plexa::MaxShift);
    EXPECT_TRUE(std::isfinite(value));
    float expected = 0.0f;
    for (int i = 0; i < 1000; ++i)
        expected += 63.0f * std::exp2(float(std::min(i + 1, plexa::MaxShift) - 21));
    EXPECT_FLOAT_EQ(value, expected);
}

TEST(PlexaSampleTest, AnAdaptiveDeltaShiftBeyondItsRangeIsTakenAtItsNearestEnd)
{
    // The header's starting shifts and the restart table's (read again at
    // every wrap of the loop) are bytes of the bank file. A block that
    // names a shift outside 0..15 plays as the block that names the nearest
    // end: finite, and sample for sample the same.
    ZoneRecord looping;
    looping.loopLength = 4400;
    const auto block = adpcmBlock(1, 4400, 44000, sine440, plexa::MaxShift);
    const auto shiftByte = [](std::vector<uint8_t> b, size_t at, uint8_t value) {
        b[at] = value;
        return b;
    };
    // The restart table's first entry of the one channel: its top byte.
    const size_t restartShift = plexa::SampleHeaderBytes + 3;
    const struct
    {
        const char* what;
        std::vector<uint8_t> named;
        std::vector<uint8_t> nearest;
    } rows[] = {
        {"header shift 24", shiftByte(block, 14, 24), block},
        {"restart shift 24", shiftByte(block, restartShift, 24), shiftByte(block, restartShift, 15)},
        {"restart shift -16", shiftByte(block, restartShift, 0xF0), shiftByte(block, restartShift, 0)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Past the first wrap (4400 source frames take 4800 at 48 kHz).
        const Sound named = play(row.named, looping, 12000);
        const Sound nearest = play(row.nearest, looping, 12000);
        ASSERT_TRUE(plexatest::allFinite(named));
        EXPECT_GT(plexatest::peak(nearest.left), 0.05f);
        EXPECT_EQ(named.left, nearest.left);
    }
}

TEST(PlexaSampleTest, TheLowest16BitSamplePlaysAsMinusOne)
{
    const ZoneRecord oneShot;
    const Sound low = play(plexatest::makeSampleBlock(2, 1, 4000, 48000, [](int, int) { return -1.0; }), oneShot, 2000);
    const Sound half = play(plexatest::makeSampleBlock(2, 1, 4000, 48000, [](int, int) { return 0.5; }), oneShot, 2000);
    const Sound full = play(plexatest::makeSampleBlock(4, 1, 4000, 48000, [](int, int) { return -1.0; }), oneShot, 2000);
    ASSERT_GT(std::fabs(half.left[1500]), 0.01f);
    EXPECT_NEAR(low.left[1500] / half.left[1500], -2.0f, 1e-5f);
    EXPECT_FLOAT_EQ(low.left[1500], full.left[1500]) << "-32768 is the float -1.0";
}

TEST(PlexaSampleTest, ALoopPitchStepOf12RaisesAnOctaveAtEachWrap)
{
    ZoneRecord zone;
    zone.loopLength = 4400;
    zone.loopPitchStep = 12.0f;
    // 4400 source frames at 44 kHz take 4800 frames at 48 kHz, then 2400,
    // then 1200.
    const Sound s = play(plexatest::sineSample(), zone, 8500);
    const double first = frequencyBetween(s.left, 300, 4700, 48000.0);
    const double second = frequencyBetween(s.left, 4900, 7100, 48000.0);
    const double third = frequencyBetween(s.left, 7300, 8300, 48000.0);
    EXPECT_NEAR(plexatest::cents(first, 440.0), 0.0, 5.0);
    EXPECT_NEAR(plexatest::cents(second, 880.0), 0.0, 5.0);
    EXPECT_NEAR(plexatest::cents(third, 1760.0), 0.0, 10.0);
}

TEST(PlexaSampleTest, AStereoSampleOnAMonoElementPlaysItsLeftChannel)
{
    ZoneRecord looping;
    looping.loopLength = 4400;
    const auto block = plexatest::makeSampleBlock(2, 2, 4400, 44000, [](int c, int n) {
        return c == 0 ? sine440(0, n) : 0.0;
    });
    const Sound stereo = play(block, looping, 4800);
    EXPECT_GT(plexatest::rms(stereo.left, 1000), 0.05);
    EXPECT_LT(plexatest::rms(stereo.right, 1000), 1e-6) << "the right channel is silent";
    const Sound mono = play(block, looping, 4800, 69, true);
    EXPECT_GT(plexatest::rms(mono.right, 1000), 0.05) << "the left channel, panned to the centre";
    EXPECT_NEAR(plexatest::rms(mono.right, 1000), plexatest::rms(mono.left, 1000), 1e-4);
}

TEST(PlexaSampleTest, AOneShotAdaptiveDeltaSampleHoldsItsLastValue)
{
    // A rise to 0.5 over 1000 frames, played at the engine's rate.
    const auto block = adpcmBlock(1, 1000, 48000, [](int, int n) { return 0.5 * std::min(n, 1000) / 1000.0; });
    PlayRig rig;
    rig.setSample(block, ZoneRecord());
    rig.setKind(ElementKind::Sample);
    rig.noteOn(69, 100);
    rig.render(3000);
    ASSERT_EQ(rig.engine().activeVoiceCount(), 1);
    const float held = rig.voiceAt(0).sample.value[0];
    EXPECT_NEAR(held, 0.5f, 0.01f);
    const Sound later = rig.render(2000);
    EXPECT_EQ(rig.voiceAt(0).sample.value[0], held) << "after its last code the value holds";
    EXPECT_GT(std::fabs(later.left[1999]), 0.1f);
    EXPECT_EQ(rig.voiceAt(0).sourceStep, 0);
}

} // namespace
