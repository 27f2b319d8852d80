/*
 * Shapes the sound in place: render drives each sample into a curve, a fold or a coarser grid and
 * then blends the result with the input linearly by Mix. FXDistortion gives the effects a short
 * tail and lets a block be skipped while Mix is 0. parameterChanged turns the knobs into the gains
 * and coefficients that render reads, several of them scaled by m_invRate and so tied to the
 * current rate. prepare clears filters, follower and hold, so that an effect starts from rest.
 */
#include "FXDistortion.h"

#include "FXBlocks.h"
#include "FXLevels.h"
#include "PlexaValues.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace plexafx;

FXDistortion::FXDistortion() : FX(TailPattern::Clearing) {}

bool FXDistortion::prepare(float rate)
{
    setTailLength(int(0.1f * rate));
    return true;
}

FX::BlockStart FXDistortion::startBlock()
{
    return idleWithoutMix() && m_values[0] <= 0.0f ? BlockStart::Skip : BlockStart::AsFlagged;
}

// -- Distortion -------------------------------------------------------------------------------

FX_Distort::FX_Distort()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f}, {2, "Drive", Kind::Depth, 0.5f}, {3, "Bias", Kind::None, 0.5f},
        {4, "Out", Kind::Depth, 0.0f}, {5, "Tone", Kind::None, 0.0f},
    };
    describe("Distortion", kParameters);
}

bool FX_Distort::prepare(float rate)
{
    std::fill_n(m_lp, 2, 0.0f);
    return FXDistortion::prepare(rate);
}

void FX_Distort::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        m_drive = std::exp(6.9f * x);
        break;
    case 3:
        // At c = ±1 the output is ±1 whatever the bias, which only bends the curve between. The
        // middle gives 1, a plain hard clip; 0.25 gives 0, the pure cube; the top gives 3, the
        // curve 3c - 2c³, which bulges to about 1.41.
        m_bias = 4.0f * x - 1.0f;
        break;
    case 4:
        m_output = 0.5f * x * x;
        break;
    case 5: {
        // From 0.49 to 0.51 the coefficient of 1 lets the input through unfiltered. Below that a
        // low-pass closes from a rate of about 35800 down to 500, above it a high-pass rises from
        // 50 to about 5930 at full Tone.
        const double d = double(x) - 0.51;
        m_highPass = x > 0.51f;
        if (m_highPass)
            m_toneK = poleCoefficient(float(50000.0 * d * d * d + 50.0), m_invRate);
        else if (x < 0.49f)
            m_toneK = poleCoefficient(300000.0f * x * x * x + 500.0f, m_invRate);
        else
            m_toneK = 1.0f;
        break;
    }
    default:
        break;
    }
}

void FX_Distort::paramText(int index, char* out, size_t size) const
{
    if (index == 3 || index == 5)
        plexa::signedPercentText(getParam(index), out, size);
    else
        FX::paramText(index, out, size);
}

void FX_Distort::render(float* frames, int count, double)
{
    const float mix = m_values[0];
    for (int i = 0; i < 2 * count; ++i) {
        float& lp = m_lp[i & 1];
        const float s = frames[i] + DenormalGuard;
        lp += (s - lp) * m_toneK;
        const float m = m_drive * (m_highPass ? lp - s : lp);
        const float c = std::clamp(m, -1.0f, 1.0f);
        const float c3 = c * c * c;
        const float y = c3 + (c - c3) * m_bias;
        frames[i] = s + (y * m_output - s) * mix;
    }
}

// -- Overdrive --------------------------------------------------------------------------------

FX_Overdrive::FX_Overdrive()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f}, {2, "Drive", Kind::Depth, 0.5f}, {3, "Bias", Kind::None, 0.5f},
        {4, "Out", Kind::Depth, 0.0f},
    };
    describe("Overdrive", kParameters);
}

bool FX_Overdrive::prepare(float rate)
{
    std::fill_n(m_state, 2, 0.0f);
    m_blockK = poleCoefficient(300.0f, 1.0f / rate);
    return FXDistortion::prepare(rate);
}

void FX_Overdrive::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        m_drive = std::exp(3.5f * x);
        break;
    case 3: {
        m_bias = x;
        const float y = x * x - 0.5f;
        // This is the curve of render at silence, where e is the bias alone: a bias of 1 gives y =
        // 0.5 and 0.5 - 0.25 = 0.25. A change to the curve there has to be made here too, or the
        // offset at rest is left for the slow blocker to remove.
        m_dc = y > 0.0f ? y - y * y : y;
        break;
    }
    case 4:
        m_output = x * x;
        break;
    default:
        break;
    }
}

void FX_Overdrive::paramText(int index, char* out, size_t size) const
{
    if (index == 3)
        plexa::signedPercentText(getParam(index), out, size);
    else
        FX::paramText(index, out, size);
}

void FX_Overdrive::render(float* frames, int count, double)
{
    const float mix = m_values[0];
    for (int i = 0; i < 2 * count; ++i) {
        float& state = m_state[i & 1];
        const float x = frames[i];
        const float e = x * m_drive + m_bias;
        // The square keeps f from falling below -0.5, and f - f² is level at f = 0.5 with the
        // value 0.25, so holding 0.25 from there on joins without a corner. The curve thus stays
        // within -0.5 and 0.25 however hard it is driven.
        float f = e * e - 0.5f;
        if (f > 0.0f)
            f = f > 0.5f ? 0.25f : f - f * f;
        f -= m_dc + state;
        state += f * m_blockK;
        frames[i] = x + (f * m_output - x) * mix;
    }
    for (float& s : m_state)
        flush(s);
}

// -- Waveshaper -------------------------------------------------------------------------------

FX_Waveshaper::FX_Waveshaper()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f}, {2, "Drive", Kind::Depth, 0.5f}, {3, "Rate", Kind::Depth, 0.5f},
        {4, "Out", Kind::Depth, 0.0f},
    };
    describe("Waveshaper", kParameters);
}

bool FX_Waveshaper::prepare(float rate)
{
    m_env = 0.0f;
    return FXDistortion::prepare(rate);
}

void FX_Waveshaper::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        m_drive = 33.0f * x * x * x + 0.5f;
        break;
    case 3:
        m_followK = exponentialFollower(12.0f, 24.0f, x, m_invRate);
        break;
    case 4:
        m_output = x * x;
        break;
    default:
        break;
    }
}

void FX_Waveshaper::render(float* frames, int count, double)
{
    const float mix = m_values[0];
    for (int i = 0; i < 2 * count; i += 2) {
        // The follower never falls below 0.01 of its way, so it is never 0
        // when it divides.
        m_env += m_followK * (std::max(std::fabs(frames[i]), std::fabs(frames[i + 1])) + 0.01f - m_env);
        // Dividing by the envelope makes the amount of folding depend on Drive rather than on
        // level, and the envelope is multiplied back in below. It has to be updated before this
        // line, as prepare leaves it at 0.
        const float scale = m_drive / m_env;
        for (int ch = 0; ch < 2; ++ch) {
            const float x = frames[i + ch];
            // Wrapped into [-1, 1): z mod 2, less 1.
            const float z = x * scale + 101.0f;
            // The odd offset puts silence on e = 101 - 100 - 1 = 0. A scaled sample of 1.5 gives z
            // = 102.5 and e = -0.5. The wrap from 1 to -1 makes no jump in the output, because e -
            // e³ is 0 at both ends.
            const float e = z - 2.0f * std::floor(0.5f * z) - 1.0f;
            frames[i + ch] = x + ((e - e * e * e) * m_env * m_output - x) * mix;
        }
    }
}

// -- Tube Drive -------------------------------------------------------------------------------

FX_TubeDrive::FX_TubeDrive()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 1.0f},    {2, "Drive", Kind::Depth, 0.0f},  {3, "Clip", Kind::Depth, 0.0f},
        {4, "Bias", Kind::Depth, 0.5f}, {5, "Hi Cut", Kind::Depth, 0.5f}, {6, "Lo Cut", Kind::Depth, 0.5f},
        {7, "Mode", Kind::None, 0.0f},
    };
    describe("Tube Drive", kParameters);
}

bool FX_TubeDrive::prepare(float rate)
{
    m_channel[0] = m_channel[1] = Channel{};
    m_snapDrive = true;
    return FXDistortion::prepare(rate);
}

void FX_TubeDrive::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        m_target = 100.0f * x * x * x + 8.0f;
        // Set up for a rate, the drive starts where it should be; later it
        // glides there.
        if (m_snapDrive) {
            m_gain = m_target;
            m_snapDrive = false;
        }
        break;
    case 3:
        m_soft = x > 0.5f;
        break;
    case 4:
        m_bias = -2.0f * x;
        break;
    case 5:
        m_hiK = stableOnePole((34000.0f * x + 10000.0f) * m_invRate);
        break;
    case 6:
        m_loK = stableOnePole((10000.0f * x * x + 20.0f) * m_invRate);
        break;
    case 7:
        m_stereo = x > 0.5f;
        break;
    default:
        break;
    }
}

void FX_TubeDrive::paramText(int index, char* out, size_t size) const
{
    if (index == 3)
        plexa::copyText(getParam(index) > 0.5f ? "Soft" : "Hard", out, size);
    else if (index == 7)
        plexa::copyText(getParam(index) > 0.5f ? "Stereo" : "Mono", out, size);
    else
        FX::paramText(index, out, size);
}

void FX_TubeDrive::idle(int)
{
    m_gain = m_target;
}

float FX_TubeDrive::shape(float u) const
{
    return m_soft ? 0.1875f * (u - u * u * u * (1.0f / 12.0f)) : 0.125f * u;
}

void FX_TubeDrive::render(float* frames, int count, double)
{
    // 0.0008 is 1/1250: a block of 100 frames covers 8% of the gap, one of 1250 all of it. Longer
    // blocks divide by their own count, as the fixed fraction would overshoot.
    const float step = (m_target - m_gain) * (count <= 1250 ? 0.0008f : 1.0f / float(count));
    const float dc = shape(m_bias);
    const float mix = m_values[0];
    const int channels = m_stereo ? 2 : 1;
    for (int i = 0; i < 2 * count; i += 2) {
        m_gain += step;
        for (int ch = 0; ch < channels; ++ch) {
            Channel& c = m_channel[ch];
            const float x = frames[i + ch];
            float u = m_bias + x * m_gain;
            if (std::fabs(u) >= 2.0f)
                u = u > 0.0f ? 2.0f : -2.0f;
            const float w = shape(u) - dc;
            // The state tracks the lows of w - x, not of w, so taking it away from w swaps the
            // shaped lows for those of the input instead of leaving them out.
            c.lo += m_loK * (w - x - c.lo);
            // Silence makes w exactly 0: the guard keeps the output
            // filter's state clear of denormal numbers.
            c.hi += m_hiK * (w - c.lo - c.hi + DenormalGuard);
            frames[i + ch] = x + mix * (c.hi - x);
        }
        if (!m_stereo)
            frames[i + 1] = frames[i];
    }
    if (std::fabs(m_target - m_gain) < 0.00001f)
        m_gain = m_target;
    for (Channel& c : m_channel) {
        flush(c.lo);
        flush(c.hi);
    }
}

// -- Bit Reduction ----------------------------------------------------------------------------

namespace {

/// `x` with its lowest `bits` bits of the float format cleared.
inline float clearLowBits(float x, uint32_t mask)
{
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= mask;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

} // namespace

FX_Degrade::FX_Degrade()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},       {2, "Rate", Kind::None, 0.5f}, {3, "Depth", Kind::None, 0.5f},
        {4, "Slew Rate", Kind::None, 0.0f}, {5, "Mode", Kind::None, 0.0f},
    };
    describe("Bit Reduction", kParameters);
}

bool FX_Degrade::prepare(float rate)
{
    // The hold restarts too, so the effect sounds as a new one would.
    m_counter = 1;
    std::fill_n(m_current, 2, 0.0f);
    std::fill_n(m_increment, 2, 0.0f);
    return FXDistortion::prepare(rate);
}

int FX_Degrade::holdLength() const
{
    const float x = m_values[2];
    // Adding 1 keeps the hold from being 0, which matters because it is used as a divisor. At 0.5
    // and 48000 Hz, 48000 / 7000 = 6.86 is cut to 6 and the hold is 7 frames.
    return int(m_rate / (48000.0f * x * x * x + 1000.0f)) + 1;
}

void FX_Degrade::updateMask()
{
    const float depth = m_values[3];
    int bits = 0;
    m_added = m_subtracted = 0.0f;
    if (depth > 0.1f) {
        if (m_values[5] > 0.5f) {
            bits = 14 + plexa::scaled(depth, 10.9f);
        } else {
            // Every sample moved into [8, 16): equal steps whatever its size.
            bits = 6 + plexa::scaled(depth, 10.9f);
            // Between 8 and 16 the last bit of a float is worth 2^-20, so clearing 11 bits leaves
            // steps of 2^-9, about 0.002. With such coarse steps the extra 0.0001 holds silence
            // and tiny negative samples at 12.5, where truncation would otherwise drop them a
            // whole step. Samples have to lie between -4.5 and 3.5 for this.
            m_added = 12.5001f;
            m_subtracted = 12.5f;
        }
    }
    // Shifting a 32-bit value by 32 or more is undefined in C++, hence the separate case.
    m_mask = bits >= 32 ? 0u : ~((uint32_t(1) << bits) - 1u);
}

void FX_Degrade::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        m_hold = holdLength();
        // With a hold of 7 each frame adds 1.5 / 7 = 0.214 of the gap, so the value ends half a
        // gap past its goal unless the slew limit cuts the step, and the next hold steers back.
        m_stepFactor = 1.5f / float(m_hold);
        break;
    case 3:
    case 5:
        updateMask();
        break;
    case 4:
        m_slew = x > 0.95f ? 10.0f : (19800.0f * x * x * x + 200.0f) * m_invRate;
        break;
    default:
        break;
    }
}

void FX_Degrade::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        k7FormatC(out, size, "%.0f Hz", 1.5f * m_rate / float(holdLength()));
        break;
    case 3:
        k7FormatC(out, size, "%ld bit", long(16 - plexa::scaled(x, 10.9f)));
        break;
    case 4: {
        const float a = 1.0f - x;
        k7FormatC(out, size, "%.3f ms", 4.95f * a * a * a + 0.05f);
        break;
    }
    case 5:
        plexa::copyText(x > 0.5f ? "Compand" : "Linear", out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

void FX_Degrade::render(float* frames, int count, double)
{
    const float mix = m_values[0];
    for (int i = 0; i < 2 * count; i += 2) {
        // The counter starts at 1, so the first frame after prepare already takes a sample. A
        // changed hold length counts from the next take on.
        if (--m_counter <= 0) {
            m_counter = m_hold;
            for (int ch = 0; ch < 2; ++ch) {
                const float q = clearLowBits(frames[i + ch] + m_added, m_mask) - m_subtracted;
                float step = std::clamp(m_stepFactor * (q - m_current[ch]), -m_slew, m_slew);
                if (std::fabs(step) < DenormalGuard)
                    step = 0.0f;
                m_increment[ch] = step;
            }
        }
        for (int ch = 0; ch < 2; ++ch) {
            m_current[ch] += m_increment[ch];
            frames[i + ch] += mix * (m_current[ch] - frames[i + ch]);
        }
    }
    for (float& c : m_current)
        flush(c);
}
