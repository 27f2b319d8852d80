/*
 * Turns the level of a stereo pair into one gain per frame, or per band in the multiband case, and
 * multiplies the frames by it in place. The parameterChanged methods turn the knob values into
 * linear thresholds, gains and per-frame follower coefficients, so that render needs no
 * exponentials for each frame. Attack and release coefficients contain the sample rate and hold
 * only for the rate they were computed at. The prepare methods reset the running states, which
 * otherwise carry over from block to block. The paramText methods work out the displayed figures
 * with formulas of their own, so a changed range has to be changed in both places.
 */
#include "FXDynamics.h"

#include "FXLevels.h"
#include "PlexaValues.h"

#include <algorithm>
#include <cmath>

using namespace plexafx;

namespace {

/// ±20 dB over the value, the output of most of them.
float outputDb(float x)
{
    // 0 gives -20 dB, 0.5 gives 0 dB and 1 gives +20 dB. The Punch takes its real output gain from
    // here, while the Compressor, Multiband and Gate use exp(4.6 x - 2.3), which runs nearly the
    // same course. A new range here must be matched there.
    return 40.0f * x - 20.0f;
}

/// 1 - e^(-hz / rate) for `hz` given in double precision.
float followerOf(double hz, float invRate)
{
    // For slow rates the exponential is very close to 1 and subtracting it would lose most digits:
    // 1 Hz at 48000 leaves about 0.00002. expm1 in double precision keeps them.
    return float(-std::expm1(-hz * double(invRate)));
}

} // namespace

FXDynamics::FXDynamics(int tailTenths) : FX(TailPattern::Clearing), m_tailTenths(tailTenths) {}

bool FXDynamics::prepare(float rate)
{
    std::fill_n(m_detector, MaxDetectors, 0.0f);
    // One tenth at 48000 gives 4800 frames; the Multiband's five give 24000, half a second.
    setTailLength(int(float(m_tailTenths) / 10.0f * rate));
    return true;
}

void FXDynamics::idle(int)
{
    std::fill_n(m_detector, MaxDetectors, 0.0f);
}

void FXDynamics::paramText(int index, char* out, size_t size) const
{
    if (index == 0)
        signedDecibelText(outputDb(getParam(0)), out, size);
    else
        FX::paramText(index, out, size);
}

// -- Limiter ----------------------------------------------------------------------------------

FX_Limiter::FX_Limiter()
{
    // The first number of a row is the index used by m_values, parameterChanged and paramText.
    // Index 1 is not declared here, so the cases go from 0 to 2.
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::None, 0.5f},  {2, "Drive", Kind::None, 0.5f},
        {3, "Attack", Kind::Depth, 0.5f}, {4, "Release", Kind::Depth, 0.0f},
    };
    describe("Limiter", kParameters);
}

void FX_Limiter::parameterChanged(int index)
{
    // Attack and release run backwards: a higher value makes a smaller, and so slower, rate. The
    // cube gives the slow end finer steps.
    const double a = 1.0 - double(m_values[index]);
    switch (index) {
    case 0:
        // At 0.5 this is about 0.5, which cancels the factor 2 that m_drive has at Drive 0, so
        // quiet sound then passes at about its own level.
        m_output = std::exp(4.6052f * m_values[0] - 3.0f);
        break;
    case 2:
        m_drive = 2.0f * std::exp(3.4539f * m_values[2]);
        break;
    case 3:
        // The rate runs from 50100 per second at 0 to 100 per second at 1. At 0.5 it is 50000 *
        // 0.125 + 100 = 6350, a time constant of about 0.16 ms.
        m_attack = followerOf(50000.0 * a * a * a + 100.0, m_invRate);
        break;
    case 4:
        // From 51 per second (about 20 ms) at 0 down to 1 per second (one second) at 1. The added
        // 1 keeps the level falling even at the slowest setting.
        m_release = followerOf(50.0 * a * a * a + 1.0, m_invRate);
        break;
    default:
        break;
    }
}

void FX_Limiter::paramText(int index, char* out, size_t size) const
{
    if (index == 2)
        signedDecibelText(30.0f * getParam(2), out, size);
    else
        FXDynamics::paramText(index, out, size);
}

void FX_Limiter::render(float* frames, int count, double)
{
    float& level = m_detector[0];
    for (int i = 0; i < 2 * count; i += 2) {
        const float l = m_drive * frames[i];
        const float r = m_drive * frames[i + 1];
        follow(level, peakOf(l, r), m_attack, m_release);
        // Measured after the drive, so the threshold is fixed at 1 and Drive decides how much
        // sound reaches it. A steady driven peak of 2 gets m_output / 2 and leaves at m_output.
        // The level needs the attack time to get there, so an onset can pass above that. Dividing
        // only above 1 also keeps a silent level out of the division.
        const float g = level > 1.0f ? m_output / level : m_output;
        frames[i] = l * g;
        frames[i + 1] = r * g;
    }
    flush(level);
}

// -- Compressor -------------------------------------------------------------------------------

namespace {

/// The gain law 1 / ((env / threshold) f + 1 - f) turns an input u times
/// the threshold into u / (f u + 1 - f) times it: rising with u while
/// f < 1, flat at 1, falling above (louder in, quieter out). Ratio's factor
/// 1.2 x³ keeps its course up to 0.8 (8.5 : 1); its last part, to 1.2, is
/// drawn into 0.8 .. 0.911, where the curve acts as 20 : 1 and still rises.
float compressorRatioFactor(float x)
{
    // At x = 0.5 the factor is 0.15. The bend begins at about x = 0.87, and x = 1 gives 0.8 +
    // 0.2775 * 0.4 = 0.911.
    const float f = 1.2f * x * x * x;
    return f <= 0.8f ? f : 0.8f + 0.2775f * (f - 0.8f);
}

/// The ratio the curve of factor `f` acts as over the 12 dB above the
/// threshold (the input rising 4 times, the output 4 / (1 + 3f) times).
/// The curve bends: nearer the threshold it is gentler, further above it
/// steeper.
float compressorRatio(float f)
{
    // With f = 0.15 an input rise of 4 times becomes 4 / 1.45 = 2.76 times, or 8.8 dB, which reads
    // as 1.4 : 1. The factor has to stay below 1, where the logarithm would reach zero.
    return 12.0f / (20.0f * std::log10(4.0f / (1.0f + 3.0f * f)));
}

void ratioText(float ratio, char* out, size_t size)
{
    // From 9.95 on, one decimal would round to 10.0, so the text changes to whole numbers there.
    k7FormatC(out, size, ratio < 9.95f ? "%.1f : 1" : "%.0f : 1", ratio);
}

} // namespace

FX_Compressor::FX_Compressor()
{
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::None, 0.5f},  {2, "Thresh", Kind::None, 0.5f},   {3, "Ratio", Kind::None, 0.5f},
        {4, "Attack", Kind::Depth, 0.0f}, {5, "Release", Kind::Depth, 0.0f},
    };
    describe("Compressor", kParameters);
}

bool FX_Compressor::prepare(float rate)
{
    m_multiplier = 1.0f;
    return FXDynamics::prepare(rate);
}

void FX_Compressor::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 0:
        m_output = std::exp(4.6f * x - 2.3f);
        break;
    case 2:
        m_threshold = std::exp(4.6f * x - 3.5f);
        break;
    case 3:
        m_ratio = compressorRatioFactor(x);
        break;
    case 4:
        m_attack = exponentialFollower(9.0f, 4.0f, x, m_invRate);
        break;
    case 5:
        // Kept as the factor the level is multiplied by in each frame, not as a follower
        // coefficient; a value nearer 1 means a slower release.
        m_releaseTarget = 1.0f - exponentialFollower(3.6f, 2.6f, x, m_invRate);
        break;
    default:
        break;
    }
}

void FX_Compressor::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 2)
        signedDecibelText(40.0f * x - 30.0f, out, size);
    else if (index == 3)
        ratioText(compressorRatio(compressorRatioFactor(x)), out, size);
    else
        FXDynamics::paramText(index, out, size);
}

void FX_Compressor::render(float* frames, int count, double)
{
    const float target = m_releaseTarget;
    float& level = m_detector[0];
    for (int i = 0; i < 2 * count; i += 2) {
        const float p = peakOf(frames[i], frames[i + 1]);
        if (p > level) {
            // A rising level also puts the multiplier back to 1, so each release starts again from
            // a standstill.
            level += (p - level) * m_attack;
            m_multiplier = 1.0f;
        } else {
            // The release starts slowly and speeds up towards its rate.
            level *= m_multiplier;
            // With a target of 0.999 the first release frame leaves the level alone and moves the
            // multiplier to 0.999999; from there it nears 0.999 exponentially. The level is not
            // drawn to the input but decays until a peak exceeds it again.
            m_multiplier += (1.0f - target) * (target - m_multiplier);
        }
        // At the threshold the divisor is exactly 1, so the gain does not jump there; above it the
        // divisor only grows. Four times the threshold with a factor of 0.15 gives 0.6 + 0.85 =
        // 1.45.
        const float g = level > m_threshold ? m_output / ((level / m_threshold) * m_ratio + 1.0f - m_ratio) : m_output;
        frames[i] *= g;
        frames[i + 1] *= g;
    }
    flush(level);
}

// -- Multiband --------------------------------------------------------------------------------

FX_MultiBand::FX_MultiBand() : FXDynamics(5)
{
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::None, 0.5f}, {2, "Drive", Kind::None, 0.5f},    {3, "Lo/Hi", Kind::None, 0.5f},
        {4, "Mid", Kind::Depth, 0.0f},   {5, "Attack", Kind::Depth, 0.0f}, {6, "Release", Kind::Depth, 0.0f},
    };
    describe("Multiband Comp", kParameters);
}

bool FX_MultiBand::prepare(float rate)
{
    std::fill_n(m_upper, 2, 0.0f);
    std::fill_n(m_lower, 2, 0.0f);
    // Both constants are angular frequencies: divided by 2 pi they give about 2865 and 40 Hz. At a
    // rate of 11025 the first quotient is already 1.63 while the second is 0.023, so just the
    // first goes through stableOnePole.
    m_upperK = stableOnePole(18000.0f / rate);
    m_lowerK = 250.0f / rate;
    return FXDynamics::prepare(rate);
}

void FX_MultiBand::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 0:
    case 2:
    case 3:
    case 4:
        updateGains();
        break;
    case 5:
        m_attack = exponentialFollower(9.0f, 4.0f, x, m_invRate);
        break;
    case 6:
        m_release = exponentialFollower(3.6f, 2.6f, x, m_invRate);
        break;
    default:
        break;
    }
}

void FX_MultiBand::updateGains()
{
    const float drive = m_values[2];
    // All three band gains share this factor, so a change to Output or Drive has to renew them
    // all. It also rises with Drive, up to 11 times, to make up for the compression. Output 0.5,
    // Drive 0, Lo/Hi 0.5 and a Mid value of 1 give a gain of 1 in each band.
    const float a = 2.0f * std::exp(4.6f * m_values[0] + 2.4f * drive - 2.3f);
    m_drive = 30.0f * drive * drive * drive;
    m_gain[High] = a * m_values[3];
    m_gain[Low] = a * (1.0f - m_values[3]);
    m_gain[Mid] = 0.5f * a * m_values[4];
}

void FX_MultiBand::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 2)
        signedDecibelText(30.0f * x, out, size);
    else if (index == 3)
        k7FormatC(out, size, "%.0f : %.0f", 100.0f - 100.0f * x, 100.0f * x);
    else
        FXDynamics::paramText(index, out, size);
}

void FX_MultiBand::render(float* frames, int count, double)
{
    for (int i = 0; i < 2 * count; i += 2) {
        float band[BandCount][2];
        for (int ch = 0; ch < 2; ++ch) {
            const float x = frames[i + ch];
            const float u = lowPass(m_upper[ch], m_upperK, x + DenormalGuard);
            const float w = lowPass(m_lower[ch], m_lowerK, u);
            // The second filter runs on the output of the first, and the bands are differences: (x
            // - u) + (u - w) + w is x again. With equal gains the split therefore leaves the sound
            // as it was, whatever the filters do to phase.
            band[High][ch] = x - u;
            band[Mid][ch] = u - w;
            band[Low][ch] = w;
        }
        float gain[BandCount];
        for (int b = 0; b < BandCount; ++b) {
            // The detector takes the sum of both channels, so 0.25 in each reads as 0.5.
            const float level = follow(m_detector[b], std::fabs(band[b][0] + band[b][1]), m_attack, m_release);
            // There is no threshold: the gain bends from silence upwards. At Drive 0.5 m_drive is
            // 3.75, so a level of 1 is divided by 4.75 while the shared factor is raised 3.3
            // times; quiet sound comes up and loud sound goes down.
            gain[b] = m_gain[b] / (level * m_drive + 1.0f);
        }
        for (int ch = 0; ch < 2; ++ch)
            frames[i + ch] = band[High][ch] * gain[High] + band[Mid][ch] * gain[Mid] + band[Low][ch] * gain[Low];
    }
    for (int b = 0; b < BandCount; ++b)
        flush(m_detector[b]);
}

// -- Punch ------------------------------------------------------------------------------------

namespace {

constexpr float kPunchCeiling = 15.848932f; // +24 dB

} // namespace

FX_Punch::FX_Punch()
{
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::None, 0.5f}, {2, "Drive", Kind::None, 0.5f},  {3, "Ratio", Kind::None, 0.5f},
        {4, "Attack", Kind::None, 0.0f}, {5, "Release", Kind::None, 0.0f},
    };
    describe("Punch", kParameters);
}

bool FX_Punch::prepare(float rate)
{
    m_env = 0.0f;
    m_gain = 1.0f;
    m_decay = 1.0f - 440.0f / rate;
    // Makes the two counters differ, so the next render recomputes the curve. Unsigned wrap-around
    // keeps this valid at 0.
    m_applied = m_requested - 1;
    return FXDynamics::prepare(rate);
}

void FX_Punch::parameterChanged(int index)
{
    const double x = double(m_values[index]);
    switch (index) {
    case 0:
    case 2:
    case 3:
        // Output, Drive and Ratio feed one joint curve. Counting the request lets several changes
        // between two blocks cost a single recompute.
        ++m_requested;
        break;
    case 4:
        // The time in milliseconds is the one paramText shows, and the gain covers 2.2 time
        // constants, about 89 % of its way, in it. At 0.5 that is 30.6 ms, or a coefficient of
        // 0.0015 at 48000. At 0 the time is 0.01 ms and the quotient would exceed 1, hence the
        // cap.
        m_attack = float(std::min(2200.0 / ((std::pow(1000.99, x) - 0.99) * double(m_rate)), 0.99));
        break;
    case 5:
        m_release = float(std::min(2200.0 / (std::pow(10000.0, x) * double(m_rate)), 0.99));
        break;
    default:
        break;
    }
}

void FX_Punch::recompute()
{
    m_applied = m_requested;
    const float b = std::min(-6.90775527898214f * m_values[2], -0.0001f);
    // Drive lowers the threshold from about 0.25 at 0 to 0.00025 at 1, a span of 60 dB.
    m_threshold = 0.25f * std::exp(b);
    // Dividing by 1 - m_threshold makes the gain at an envelope of 1 come out as exp(0.95 * ratio
    // * b). Drive and Ratio at 0.5 give b = -3.45 and a full-scale gain of 0.19.
    const float e = (1.0f - std::exp(0.95f * m_values[3] * b)) / (1.0f - m_threshold);
    m_curve = m_threshold * e;
    m_flat = 1.0f - e;
    m_output = decibels(outputDb(m_values[0]));
    // m_curve + m_flat is the curve's gain at an envelope of 1, so a full-scale peak ends up at
    // m_output once the gain has settled. A full-scale gain of 0.19 means a make-up of about 5.2
    // times the output.
    m_makeUp = m_output / (m_curve + m_flat);
}

void FX_Punch::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        signedDecibelText(60.0f * x, out, size);
        break;
    case 3:
        // The factor 0.95 keeps the divisor at 0.05 or more, so the scale ends at 20 : 1.
        k7FormatC(out, size, "%1.1f : 1", 1.0f / (1.0f - 0.95f * x));
        break;
    case 4:
        k7FormatC(out, size, "%1.2f ms", std::pow(1000.99, double(x)) - 0.99);
        break;
    case 5:
        k7FormatC(out, size, "%1.2f ms", std::pow(10000.0, double(x)) - 0.99);
        break;
    default:
        FXDynamics::paramText(index, out, size);
        break;
    }
}

void FX_Punch::render(float* frames, int count, double)
{
    if (m_applied != m_requested)
        recompute();
    for (int i = 0; i < 2 * count; i += 2) {
        // The peak feeds the envelope and also bounds the gain further down. The floor of 1e-30
        // there keeps a silent frame from dividing by zero; its huge ceiling then simply loses
        // against the normal gain.
        const float p = peakOf(frames[i], frames[i + 1]);
        holdPeak(m_env, p, m_decay);
        // At the threshold m_curve / m_env + m_flat is e + 1 - e = 1, so both branches meet. The
        // division happens only at or above the threshold, which is greater than zero.
        const float target = m_env < m_threshold ? 1.0f : m_curve / m_env + m_flat;
        // The gain rises as the release lets go, falls as the attack takes hold.
        follow(m_gain, target, m_release, m_attack);
        // The make-up assumes the gain has come down; while a slow attack
        // lets a loud onset through (up to 77 dB of make-up) it is held
        // 24 dB above the output level.
        const float g = std::min(m_gain * m_makeUp, kPunchCeiling * m_output / std::max(p, 1e-30f));
        frames[i] *= g;
        frames[i + 1] *= g;
    }
    flush(m_env);
    flush(m_gain);
}

// -- Maximizer --------------------------------------------------------------------------------

namespace {

/// The weight of a stored segment peak by its age (0 the newest): the
/// newest counts less, since the gain has a segment more to ramp towards it.
constexpr float kPeakWeights[8] = {2.0f / 7, 3.0f / 7, 4.0f / 7, 5.0f / 7, 6.0f / 7, 1.0f, 1.0f, 1.0f / 7};

} // namespace

FX_Maximizer::FX_Maximizer()
{
    static constexpr Parameter kParameters[] = {
        {0, "Drive", Kind::None, 0.5f},      {1, "Sync", Kind::Sync, 0.0f},      {2, "Output", Kind::None, 0.5f},
        {3, "Look-Ahead", Kind::None, 0.5f}, {4, "Release", Kind::Depth, 0.0f},
    };
    describe("Maximizer", kParameters);
}

bool FX_Maximizer::prepare(float rate)
{
    FXDynamics::prepare(rate);
    m_frames = std::max(int(0.025f * rate), 1);
    // Has to follow the base call, which sets a tail of a tenth of a second; this replaces it with
    // the length of the delay line, 1200 frames at 48000.
    setTailLength(m_frames);
    m_write = m_counter = m_ring = 0;
    m_segmentPeak = 0.0f;
    std::fill_n(m_peaks, Peaks, 0.0f);
    m_ramp = 1.0f;
    m_step = 0.0f;
    m_follower = 1.0f;
    m_acceleration = 0.0f;
    m_target = 1.0f;
    if (!m_buffer.size(2 * m_frames)) {
        // A length of 0 makes render return at once and leave the frames as they are, so the
        // missing buffer is not touched.
        m_frames = 0;
        return false;
    }
    return true;
}

void FX_Maximizer::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 0:
        m_drive = std::exp(3.45f * x);
        break;
    case 2:
        m_output = 2.0f * std::exp(2.3f * (x - 1.0f));
        break;
    case 3:
        // One eighth of the look-ahead shown. At 1 and 48000 that is 960 / 8 = 120 frames, and the
        // seven segments of delay, 840, fit the 1200 frames of the line. The lower limit of 1
        // protects the division by the segment length.
        m_segment = std::max(1, int(x * x * 0.02f * m_rate) / 8);
        break;
    case 4:
        m_release = exponentialFollower(4.0f, 4.0f, x, m_invRate);
        break;
    default:
        break;
    }
}

void FX_Maximizer::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 0:
        k7FormatC(out, size, "%.1f dB", 30.0f * x);
        break;
    case 2:
        k7FormatC(out, size, "%.1f dB", 20.0f * x - 20.0f);
        break;
    case 3:
        k7FormatC(out, size, "%.1f ms", 20.0f * x * x);
        break;
    default:
        FXDynamics::paramText(index, out, size);
        break;
    }
}

void FX_Maximizer::render(float* frames, int count, double)
{
    if (m_frames <= 0)
        return;
    float* line = m_buffer.data();
    // The line holds the sound scaled so that 1 is the output level; m_output is multiplied back
    // in at the end. Below the limit the result is thus the input times m_drive.
    const float k = m_drive / m_output;
    const int offset = std::min(7 * m_segment, m_frames - 1);
    // Derived anew from m_write in each block, so a changed look-ahead takes effect at the next
    // block without a read position to maintain.
    int read = m_write + offset;
    if (read >= m_frames)
        read -= m_frames;
    for (int i = 0; i < 2 * count; i += 2) {
        const float l = k * frames[i];
        const float r = k * frames[i + 1];
        line[2 * m_write] = l;
        line[2 * m_write + 1] = r;
        advance(m_write, m_frames);
        m_segmentPeak = std::max(m_segmentPeak, peakOf(l, r));
        // A shorter look-ahead may leave the counter past its new length.
        if (++m_counter >= m_segment) {
            m_counter = 0;
            m_peaks[m_ring] = m_segmentPeak;
            // The ring is filled downwards, so the newest peak sits at m_ring + 1 and age counts
            // up from there. After a write to slot 0 m_ring is 7, and age 0 finds (7 + 1) % 8 = 0.
            m_ring = m_ring == 0 ? Peaks - 1 : m_ring - 1;
            m_segmentPeak = 0.0f;
            float d = 0.0f;
            for (int age = 0; age < Peaks; ++age)
                d = std::max(d, m_peaks[(m_ring + 1 + age) % Peaks] * kPeakWeights[age]);
            // A lone peak of 2 yields the targets 1, 1, 0.875, 0.7, 0.58, 0.5, 0.5 and 1 as it
            // ages. Each target is reached at the end of its segment, so the full reduction is
            // there when the peak leaves the delay.
            m_target = d > 1.0f ? 1.0f / d : 1.0f;
            m_step = (m_target - m_ramp) / float(m_segment);
        }
        m_ramp += m_step;
        // Downwards the follower takes the ramp at once, since a lag would let the peak through.
        // Upwards it heads for 1 with a speed that starts at 0 and nears m_release, and the ramp
        // catches it whenever it gets ahead.
        if (m_ramp < m_follower) {
            m_follower = m_ramp;
            m_acceleration = 0.0f;
        } else {
            m_follower += (1.0f - m_follower) * m_acceleration;
            m_acceleration += m_release * (m_release - m_acceleration);
        }
        const float g = m_follower * m_output;
        frames[i] = g * line[2 * read];
        frames[i + 1] = g * line[2 * read + 1];
        advance(read, m_frames);
    }
}

// -- Gate -------------------------------------------------------------------------------------

FX_Gate::FX_Gate()
{
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::None, 0.5f},  {2, "Thresh", Kind::None, 0.5f},   {3, "Range", Kind::Depth, 0.5f},
        {4, "Attack", Kind::Depth, 0.0f}, {5, "Release", Kind::Depth, 0.0f},
    };
    describe("Gate", kParameters);
}

bool FX_Gate::prepare(float rate)
{
    m_holdLength = int(0.05f * rate);
    m_hold = 0;
    m_gain = 0.0f;
    return FXDynamics::prepare(rate);
}

void FX_Gate::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 0:
    case 3:
        m_open = std::exp(4.6f * m_values[0] - 2.3f);
        // Depends on m_open, so Output has to renew it as well. The tiny addition gives the
        // closing gain a target above zero, which keeps it from decaying into denormal numbers at
        // full Range.
        m_closed = m_open * (1.0f - m_values[3]) + 1e-10f;
        break;
    case 2:
        m_threshold = std::exp(4.6f * x - 4.6f);
        break;
    case 4:
        m_attack = exponentialFollower(8.0f, 7.0f, x, m_invRate);
        break;
    case 5:
        m_release = exponentialFollower(7.0f, 8.0f, x, m_invRate);
        break;
    default:
        break;
    }
}

void FX_Gate::paramText(int index, char* out, size_t size) const
{
    if (index == 2)
        signedDecibelText(40.0f * getParam(2) - 40.0f, out, size);
    else
        FXDynamics::paramText(index, out, size);
}

void FX_Gate::render(float* frames, int count, double)
{
    // The detector falls at a fifth of the release speed, so the level does not dip between the
    // peaks of a wave as quickly as the gain could follow.
    const float decay = 1.0f - 0.2f * m_release;
    const float reopen = 0.7f * m_threshold;
    float& level = m_detector[0];
    for (int i = 0; i < 2 * count; i += 2) {
        holdPeak(level, peakOf(frames[i], frames[i + 1]), decay);
        // Between the two limits the count stands still, so the gate keeps its state. With a
        // threshold of 0.1, a level of 0.08 neither opens a closed gate nor closes an open one;
        // below 0.07 the count runs down, 2400 frames at 48000, before the gain starts to fall.
        if (level > m_threshold)
            m_hold = m_holdLength;
        else if (level < reopen && m_hold > 0)
            --m_hold;
        if (m_hold > 0)
            m_gain += (m_open - m_gain) * m_attack;
        else
            m_gain += (m_closed - m_gain) * m_release;
        frames[i] *= m_gain;
        frames[i + 1] *= m_gain;
    }
    flush(level);
}
