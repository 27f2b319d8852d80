// The FFT and the pitch-class profile with its triad detection.
#include "K7Dsp/Chromagram.h"
#include "K7Dsp/FourierTransform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace chromagramtest {

// Builds known signals and hand-set spectra, runs them through the transform and the pitch-class
// profile, and checks the numbers that come out. The chord test goes the whole way: sines to a
// windowed spectrum in spectrumOf, then accumulate, then detectChord. The other profile tests hand
// accumulate its magnitudes directly, with a bin width chosen to put given bins on given notes.
// Classes count from C as 0, and both bin limits passed to accumulate are counted.
constexpr int kPoints = 2048;
constexpr double kRate = 8000.0; // the chord display's decimated rate at 48 kHz

// Magnitudes 0..n/2 of a Hann-windowed sum of sines at the given MIDI notes.
std::vector<float> spectrumOf(const std::vector<int>& notes)
{
    // Real and imaginary parts alternate. The imaginary parts stay 0, so the upper half of the
    // spectrum mirrors the lower and bins 0 to 1023 are enough to return.
    std::vector<float> frame(2 * kPoints, 0.0f);
    for (int i = 0; i < kPoints; ++i) {
        double s = 0.0;
        for (int note : notes)
            s += 0.3 * std::sin(2.0 * M_PI * 440.0 * std::pow(2.0, (note - 69) / 12.0) * i / kRate);
        frame[std::size_t(2 * i)] = float(s * (0.5 - 0.5 * std::cos(2.0 * M_PI * i / kPoints)));
    }
    fourierTransform(frame.data(), kPoints, 0);
    std::vector<float> magnitudes(kPoints / 2);
    for (int k = 0; k < kPoints / 2; ++k)
        magnitudes[std::size_t(k)] = std::hypot(frame[std::size_t(2 * k)], frame[std::size_t(2 * k + 1)]);
    return magnitudes;
}

TEST(Fourier, ForwardFindsTheBinAndInverseRestoresTimesN)
{
    std::vector<float> data(2 * 64);
    for (int i = 0; i < 64; ++i)
        data[std::size_t(2 * i)] = float(std::cos(2.0 * M_PI * 5.0 * i / 64.0));
    const std::vector<float> original = data;
    fourierTransform(data.data(), 64, 0);
    EXPECT_NEAR(data[10], 32.0f, 1e-4f);   // bin 5, real part
    EXPECT_NEAR(data[2 * 59], 32.0f, 1e-4f); // its mirror
    EXPECT_NEAR(data[12], 0.0f, 1e-4f);
    fourierTransform(data.data(), 64, 1);
    for (std::size_t i = 0; i < data.size(); ++i)
        ASSERT_NEAR(data[i], 64.0f * original[i], 1e-3f) << i;
}

TEST(Chromagram, ClassesFollowEqualTemperamentFromC)
{
    Chromagram c(12);
    std::vector<float> flat(1024, 1.0f);
    // One bin per call: 440 Hz is A (9), 261.6 Hz is C (0), 277.2 Hz C# (1).
    const struct
    {
        float hz;
        int cls;
    } rows[] = {{440.0f, 9}, {261.63f, 0}, {277.18f, 1}, {70.0f, 1}, {1975.5f, 11}};
    for (const auto& row : rows) {
        // The profile object is reused, so a row passes only if accumulate replaces the previous
        // profile. 70 Hz is nearest to MIDI note 37, and 37 % 12 gives class 1.
        c.accumulate(flat.data(), 1, 1, row.hz);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(c.value(i), i == row.cls ? 1.0f : 0.0f) << row.hz << " class " << i;
    }
}

TEST(Chromagram, EveryMajorAndMinorTriadInRootPositionIsNamed)
{
    Chromagram c(12);
    for (int root = 0; root < 12; ++root) {
        for (bool isMinor : {false, true}) {
            const int base = 48 + root; // around C3
            const std::vector<int> notes = {base, base + (isMinor ? 3 : 4), base + 7};
            const std::vector<float> m = spectrumOf(notes);
            // A bin is 3.90625 Hz wide, so bins 18 (17.92 rounded) to 819 span about 70 Hz to 3.2
            // kHz.
            c.accumulate(m.data(), int(143360.0 / kRate + 0.5), 819, float(kRate / kPoints));
            // Starts as the wrong answer, so a flag left unwritten fails the test.
            bool minor = !isMinor;
            EXPECT_EQ(c.detectChord(&minor), root) << root << (isMinor ? "m" : "");
            EXPECT_EQ(minor, isMinor) << root;
            // Without the flag pointer the root is numbered from A as 0: C (0) gives 3 and A (9)
            // gives 0.
            EXPECT_EQ(c.detectChord(nullptr), (root + 3) % 12);
        }
    }
}

TEST(Chromagram, PeakNormalisesToOne)
{
    Chromagram c(12);
    std::vector<float> m(1024, 2.0f);
    // Both bins are class A, at 440 and about 441.5 Hz. Magnitudes of 2 reach 16, or 8 a bin, as
    // the product 2 * 2 * 2 of a bin with those at half and a quarter of its index does.
    c.accumulate(m.data(), 300, 301, 440.0f / 300.0f);
    EXPECT_FLOAT_EQ(c.peak(), 16.0f);
    EXPECT_FLOAT_EQ(c.value(9), 1.0f);
    EXPECT_EQ(c.value(12), 0.0f);
    Chromagram empty(12);
    EXPECT_EQ(empty.peak(), 0.0f);
}

TEST(Chromagram, EqualTriadProfilesNameTheirChord)
{
    // One bin per note at 1 Hz per bin: C4 (bin 261), E4 (329), G4 (392),
    // A4 (440), each with its two sub-octave bins below the range counted.
    const struct
    {
        std::vector<int> bins;
        int root;
        bool minor;
    } rows[] = {{{}, 0, false}, {{261, 329, 392}, 0, false}, {{261, 329, 440}, 9, true}};
    for (const auto& row : rows) {
        std::vector<float> m(1024, 0.0f);
        // Bin 261 also sets 130 and 65, which lie under the first counted bin and so support the
        // note without being notes themselves.
        for (int k : row.bins)
            m[std::size_t(k)] = m[std::size_t(k / 2)] = m[std::size_t(k / 4)] = 1.0f;
        Chromagram c(12);
        c.accumulate(m.data(), 261, 440, 1.0f);
        bool minor = !row.minor;
        EXPECT_EQ(c.detectChord(&minor), row.root) << row.bins.size();
        EXPECT_EQ(minor, row.minor) << row.root;
        EXPECT_EQ(c.peak(), row.bins.empty() ? 0.0f : 1.0f);
    }
}

} // namespace chromagramtest
