// The FFT against a direct DFT, and the overlap-add engine's round trip.
#include "K7Dsp/FourierTransform.h"
#include "K7DspTest/SineMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace fouriertransformtest {

// Checks the transform against a sum worked out from its definition, then drives the overlap-add
// engine with signals whose result is known. The engine is tested through two subclasses: process
// gathers input into overlapping frames and calls their spectrum hook for a completed frame, and
// the hook records or alters the bins before they are turned back into sound. A size must be set
// first, since without one process writes silence. Complex data is held throughout as alternating
// real and imaginary floats, so n points take 2 * n floats. Fixed seeds make the noise repeatable.
std::vector<float> randomComplex(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(std::size_t(2 * n));
    for (float& x : v)
        x = d(rng);
    return v;
}

// Sums in double precision so that its own rounding stays far below that of the float transform it
// judges. A sign of -1 is the forward direction and 1 the inverse; neither divides by n, which is
// the scaling expected of fourierTransform too. The work grows with n squared, so keep the lengths
// small.
std::vector<std::complex<double>> directDft(const std::vector<float>& x, int n, double sign)
{
    std::vector<std::complex<double>> out(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (int t = 0; t < n; ++t) {
            const double a = sign * 2.0 * M_PI * double(k) * t / n;
            sum += std::complex<double>(x[std::size_t(2 * t)], x[std::size_t(2 * t + 1)])
                   * std::complex<double>(std::cos(a), std::sin(a));
        }
        out[std::size_t(k)] = sum;
    }
    return out;
}

TEST(FourierTransform, MatchesTheDirectTransformBothWays)
{
    for (int n : {2, 8, 64, 512}) {
        for (int inverse : {0, 1}) {
            std::vector<float> x = randomComplex(n, unsigned(n + inverse));
            const auto expected = directDft(x, n, inverse ? 1.0 : -1.0);
            fourierTransform(x.data(), n, inverse);
            double worst = 0.0;
            for (int k = 0; k < n; ++k) {
                const std::complex<double> got(x[std::size_t(2 * k)], x[std::size_t(2 * k + 1)]);
                worst = std::max(worst, std::abs(got - expected[std::size_t(k)]));
            }
            // The bins of random input grow in size with the square root of n, so the limit grows
            // with them and stays equally strict at each length.
            EXPECT_LT(worst, 1e-4 * std::sqrt(double(n))) << "n " << n << " inverse " << inverse;
        }
    }
}

TEST(FourierTransform, ForwardThenBackwardGivesNTimesTheInput)
{
    const int n = 4096;
    const std::vector<float> x = randomComplex(n, 3);
    std::vector<float> y = x;
    fourierTransform(y.data(), n, 0);
    fourierTransform(y.data(), n, 1);
    // The result is n times the input, so this allows an error of 0.002 on the input's own scale.
    for (std::size_t i = 0; i < y.size(); ++i)
        ASSERT_NEAR(y[i], n * x[i], 2e-3f * n) << i;
}

TEST(FourierTransform, LeavesDataOfAnotherLengthAlone)
{
    // Twelve is not a power of two. The length of 0 and the null pointer must return without
    // touching memory, and the comparison is exact.
    std::vector<float> x = randomComplex(12, 4);
    const std::vector<float> before = x;
    fourierTransform(x.data(), 12, 0);
    fourierTransform(x.data(), 0, 0);
    fourierTransform(nullptr, 16, 0);
    EXPECT_EQ(x, before);
}

// An engine whose spectrum step does one of a few fixed things.
class TestFrames : public OverlapFFT
{
public:
    enum class Action { Keep, Silence, KeepBelowBin };
    Action action = Action::Keep;
    // Copied before the action changes any bins, so it shows what the engine's forward transform
    // produced.
    std::vector<float> firstSpectrum;
    int keepBelow = 0;
    int calls = 0;
    int lastLength = 0;

protected:
    void spectrum(float* bins, int length) override
    {
        ++calls;
        lastLength = length;
        if (firstSpectrum.empty())
            firstSpectrum.assign(bins, bins + 2 * length);
        for (int k = 0; k < length; ++k) {
            // A real signal has each frequency at bin k and again at length - k, and both must go
            // for it to vanish. With 2048 points and a limit of 40, bin 2009 has mirror 39 and
            // stays, while bin 2008 has mirror 40 and is zeroed. Bin 0 has no partner and counts
            // as itself.
            const int mirror = k == 0 ? 0 : length - k;
            const int bin = std::min(k, mirror);
            const bool keep = action == Action::Keep || (action == Action::KeepBelowBin && bin < keepBelow);
            if (!keep)
                bins[2 * k] = bins[2 * k + 1] = 0.0f;
        }
    }
};

// Feeds the input in blocks, the last one shorter if need be. The channel pointers stay at the
// start of the buffers and the last argument of process carries the position. The input is copied
// because process takes pointers to non-const floats.
std::vector<float> renderFrames(TestFrames& frames, const std::vector<float>& in, int block)
{
    std::vector<float> left(in.size());
    std::vector<float> right(in.size());
    std::vector<float> input = in;
    for (std::size_t done = 0; done < in.size(); done += std::size_t(block)) {
        const int n = int(std::min<std::size_t>(std::size_t(block), in.size() - done));
        float* ins[1] = {input.data()};
        float* outs[2] = {left.data(), right.data()};
        frames.process(ins, outs, n, int(done));
    }
    // One input channel must reach both outputs unchanged from each other.
    EXPECT_EQ(left, right);
    return left;
}

TEST(OverlapFFT, AnUnchangedSpectrumGivesTheInputBackOneFrameLater)
{
    const int n = 2048;
    for (int overlap : {3, 4}) {
        TestFrames frames;
        ASSERT_TRUE(frames.setSize(n, overlap));
        const double f = 440.0 / 48000.0;
        const std::vector<float> in = k7dsptest::sine(n * 8, f, 0.5);
        // Blocks of 100 do not divide 2048, so frames complete in the middle of a block.
        const std::vector<float> out = renderFrames(frames, in, 100);
        EXPECT_EQ(frames.lastLength, n);
        // Fully overlapped from two frames in: the input, n samples late.
        double worst = 0.0;
        for (int i = 3 * n; i < 8 * n; ++i)
            worst = std::max(worst, double(std::fabs(out[std::size_t(i)] - in[std::size_t(i - n)])));
        EXPECT_LT(worst, 0.01) << "overlap " << overlap;
    }
}

TEST(OverlapFFT, TheSpectrumIsTheTransformOfTheWindowedFrameBitForBit)
{
    // The engine transforms from tables made at setSize; they must give
    // exactly what fourierTransform gives.
    for (int n : {4, 64, 2048}) {
        TestFrames frames;
        // With an overlap of 1 the first frame completes after n samples and holds exactly the n
        // input samples. A higher overlap would complete its first frame sooner, before that much
        // input had arrived.
        ASSERT_TRUE(frames.setSize(n, 1));
        const std::vector<float> in = k7dsptest::sine(n, 1000.0 / 48000.0, 0.5);
        renderFrames(frames, in, 100);
        ASSERT_EQ(frames.calls, 1);
        std::vector<float> expected(2 * std::size_t(n), 0.0f);
        const double a = 0.7071 / std::sqrt(double(n));
        // The window value is worked out in double, rounded to float and then multiplied in float.
        // This order matters, because the comparison below allows no rounding difference at all.
        for (int i = 0; i < n; ++i)
            expected[2 * std::size_t(i)] = in[std::size_t(i)] * float(a * (1.0 - std::cos(2.0 * M_PI * i / n)));
        fourierTransform(expected.data(), n, 0);
        EXPECT_EQ(frames.firstSpectrum, expected) << n << " points";
    }
}

TEST(OverlapFFT, BinsRemovedInTheSpectrumAreGoneFromTheOutput)
{
    const int n = 2048;
    TestFrames frames;
    ASSERT_TRUE(frames.setSize(n, 3));
    frames.action = TestFrames::Action::KeepBelowBin;
    frames.keepBelow = 40; // bins under 937.5 Hz at 48 kHz
    const double low = 300.0 / 48000.0;
    const double high = 5000.0 / 48000.0;
    std::vector<float> in = k7dsptest::sine(n * 10, low, 0.3);
    const std::vector<float> hi = k7dsptest::sine(n * 10, high, 0.3);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] += hi[i];
    const std::vector<float> out = renderFrames(frames, in, 512);
    // Skips the start-up and measures samples 3 * n to 9 * n of the 10 * n rendered.
    const float* settled = out.data() + 3 * n;
    const int count = 6 * n;
    EXPECT_NEAR(k7dsptest::sineAmplitude(settled, count, low), 0.3, 0.01);
    // One hundredth of the 0.3 that went in, or 40 dB down.
    EXPECT_LT(k7dsptest::sineAmplitude(settled, count, high), 0.003);
    // Frames complete every n / 3 samples.
    EXPECT_NEAR(frames.calls, 10 * 3, 3);
}

TEST(OverlapFFT, RefusesSizesItCannotRunAndKeepsTheOldOne)
{
    TestFrames frames;
    // Refused for a length that is not a power of two, then for overlaps of 0 and 5.
    EXPECT_FALSE(frames.setSize(1000, 3));
    EXPECT_FALSE(frames.setSize(2048, 0));
    EXPECT_FALSE(frames.setSize(2048, 5));
    EXPECT_EQ(frames.size(), 0);
    // Without a size the output is silence.
    std::vector<float> in(64, 1.0f);
    // Filled with 7 so that silence has to be written, not merely left in place.
    std::vector<float> out(64, 7.0f);
    float* ins[1] = {in.data()};
    // The second output may be null; the engine then has just the left one to fill.
    float* outs[2] = {out.data(), nullptr};
    frames.process(ins, outs, 64, 0);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    ASSERT_TRUE(frames.setSize(256, 4));
    // A refusal after a good size must leave both the size and the overlap as they were.
    EXPECT_FALSE(frames.setSize(3, 4));
    EXPECT_EQ(frames.size(), 256);
    EXPECT_EQ(frames.overlap(), 4);
}

TEST(OverlapFFT, FramesStartAFractionOfAFrameApart)
{
    // Overlap 4: the buffers start a quarter frame apart, so a frame
    // completes every n / 4 samples; overlap 1: once per n.
    const int n = 64;
    // With n = 64 and an overlap of 4, 15 samples complete nothing, 16 complete one frame and 128
    // complete eight. The first frame is therefore done after a quarter of its length, the rest of
    // it holding no input.
    const struct
    {
        int overlap;
        int samples;
        int frames;
    } rows[] = {{4, n / 4 - 1, 0}, {4, n / 4, 1}, {4, n / 2, 2}, {4, 2 * n, 8}, {1, n - 1, 0}, {1, n, 1}, {1, 2 * n, 2}};
    for (const auto& row : rows) {
        TestFrames frames;
        ASSERT_TRUE(frames.setSize(n, row.overlap));
        std::vector<float> in(std::size_t(row.samples), 0.1f);
        renderFrames(frames, in, 16);
        EXPECT_EQ(frames.calls, row.frames) << row.overlap << " " << row.samples;
    }
}

// A spectrum step that turns the lower bins a quarter turn and leaves their
// mirror images: a spectrum no longer of a real signal, of which the output
// keeps the real part.
class QuarterTurn : public OverlapFFT
{
public:
    explicit QuarterTurn(Transform transform) : OverlapFFT(transform) {}
    std::vector<float> firstSpectrum;

protected:
    void spectrum(float* bins, int length) override
    {
        // Taken before the turn, so the two engines' forward transforms are compared on their own;
        // the outputs then also cover the way back.
        if (firstSpectrum.empty())
            firstSpectrum.assign(bins, bins + 2 * length);
        for (int k = 1; k < length / 4; ++k) {
            // Kept because the next line overwrites it. The pair is multiplied by i: 3 + 4i
            // becomes -4 + 3i.
            const float re = bins[2 * k];
            bins[2 * k] = -bins[2 * k + 1];
            bins[2 * k + 1] = re;
        }
    }
};

TEST(OverlapFFT, ThePackedTransformGivesTheExactOnesSpectrumAndOutputButForRounding)
{
    for (int n : {8, 64, 2048}) {
        QuarterTurn exact(OverlapFFT::Transform::Exact);
        QuarterTurn packed(OverlapFFT::Transform::Packed);
        ASSERT_TRUE(exact.setSize(n, 3));
        ASSERT_TRUE(packed.setSize(n, 3));
        std::vector<float> in = k7dsptest::sine(4 * n, 1000.0 / 48000.0, 0.5);
        // Twice n complex values are 4 * n floats, one for each input sample. The noise puts
        // energy in bins across the spectrum, where the sine alone would leave most nearly empty.
        const std::vector<float> noise = randomComplex(2 * n, 7);
        for (std::size_t i = 0; i < in.size(); ++i)
            in[i] += 0.2f * noise[i];
        std::vector<float> outExact(in.size()), outPacked(in.size());
        float* ins[1] = {in.data()};
        float* exactOuts[2] = {outExact.data(), nullptr};
        float* packedOuts[2] = {outPacked.data(), nullptr};
        exact.process(ins, exactOuts, int(in.size()), 0);
        packed.process(ins, packedOuts, int(in.size()), 0);

        ASSERT_EQ(packed.firstSpectrum.size(), exact.firstSpectrum.size());
        double peak = 0.0, worst = 0.0;
        for (std::size_t i = 0; i < exact.firstSpectrum.size(); ++i) {
            peak = std::max(peak, double(std::fabs(exact.firstSpectrum[i])));
            worst = std::max(worst, double(std::fabs(exact.firstSpectrum[i] - packed.firstSpectrum[i])));
        }
        // Measured against the largest part of the spectrum, since small bins carry rounding from
        // the large ones.
        EXPECT_LT(worst, 1e-5 * peak) << n << " points";
        double level = 0.0;
        worst = 0.0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            level = std::max(level, double(std::fabs(outExact[i])));
            worst = std::max(worst, double(std::fabs(outExact[i] - outPacked[i])));
        }
        // Guards the comparison below: two silent outputs would agree perfectly.
        EXPECT_GT(level, 0.1) << n << " points";
        EXPECT_LT(worst, 1e-5 * level) << n << " points";
    }
}

} // namespace fouriertransformtest
