/*
 * Processes interleaved stereo frames in place with four effects that change gain, side signal,
 * phase or scanned delay. A constructor registers its parameter table, prepare() sizes and clears
 * the state for a sample rate, and render() carries filter states, phases and line positions from
 * one block to the next. Stereo Width and Stereo Enhancer turn values into cached settings in
 * parameterChanged(), while Pan / Tremolo and Scanner Vibrato read m_values as they run. The
 * paramText() methods repeat the scaling used for the sound, so a changed formula has to be
 * changed in both places.
 */
#include "FXStereo.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>

using namespace plexafx;

// -- Pan / Tremolo ----------------------------------------------------------------------------

FX_PanTrem::FX_PanTrem()
{
    // The first number of an entry is the index into m_values and the one paramText() receives;
    // the numbering skips 1, so it is not the position in the table.
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},
        {2, "Rate", Kind::Rate, 0.5f},
        {3, "Phase", Kind::Depth, 0.5f},
        {4, "Shape", Kind::None, 0.0f},
    };
    describe("Pan / Tremolo", kParameters);
}

bool FX_PanTrem::prepare(float rate)
{
    setTailLength(samplesOf(0.05f, rate));
    m_phase = 0.0f;
    // Unmoved until the first update sets the gains gliding.
    m_gain[0] = m_gain[1] = 1.0f;
    m_increment[0] = m_increment[1] = 0.0f;
    m_clock.reset();
    return true;
}

// With Shape at 0.25, s is 0 and the gain is 3t cut off at 1.5, reached at t = 0.5. With Shape at
// 1, s is 4.5: the line -4.5 + 7.5t stays at 0 up to t = 0.6 and meets the top of 2.0625 at t =
// 0.875. Mix then scales the distance from 1, so Mix 0 leaves the level unchanged.
float FX_PanTrem::shapedGain(float t) const
{
    // Shape bends the triangle: below its middle it clips the top off a
    // steeper triangle, above it also holds the bottom at 0 for longer.
    const float s = 6.0f * (m_values[4] - 0.25f);
    const float floor = s > 0.0f ? -s : 0.0f;
    const float top = s / 8.0f + 1.5f;
    const float v = std::max(0.0f, std::min(floor + (std::fabs(s) + 3.0f) * t, top));
    return (v - 1.0f) * m_values[0] + 1.0f;
}

void FX_PanTrem::update()
{
    // The clock's period is 256 frames and a full cycle spans 2 phase units, hence 512 times the
    // frequency. The factor has to follow if the period in the header changes.
    m_phase = wrapAt(m_phase + 512.0f * m_hz * m_invRate, 2.0f);
    // The right channel runs ahead by twice the Phase value: 0.5 gives 1 unit, half a cycle, which
    // paramText() shows as 180 deg.
    const float t[2] = {triangle(m_phase), triangle(wrapAt(m_phase + 2.0f * m_values[3], 2.0f))};
    const float k = 1.0f / float(m_clock.period());
    // The slope starts from the gain actually reached, not from the last target, so rounding
    // errors of the ramp do not pile up.
    for (int c = 0; c < 2; ++c)
        m_increment[c] = (shapedGain(t[c]) - m_gain[c]) * k;
}

void FX_PanTrem::render(float* frames, int count, double)
{
    m_clock.run(count, [this] { update(); },
                [&](int i) {
                    m_gain[0] += m_increment[0];
                    m_gain[1] += m_increment[1];
                    frames[i] *= m_gain[0];
                    frames[i + 1] *= m_gain[1];
                });
}

void FX_PanTrem::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 3)
        k7FormatC(out, size, "%.0f deg", 360.0f * x);
    else if (index == 4)
        k7FormatC(out, size, "%.0f %%", 200.0f * x - 100.0f);
    else
        FX::paramText(index, out, size);
}

// -- Stereo Width -----------------------------------------------------------------------------

FX_Stereo::FX_Stereo() : FX(TailPattern::Clearing)
{
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::Mix, 0.5f}, {2, "Delay", Kind::Rate, 0.5f}, {3, "Width", Kind::Depth, 0.5f},
        {4, "Low", Kind::None, 0.0f},   {5, "Mid", Kind::None, 0.0f},   {6, "High", Kind::None, 0.0f},
        {7, "Mode", Kind::None, 0.0f},
    };
    describe("Stereo Width", kParameters);
}

bool FX_Stereo::prepare(float rate)
{
    setTailLength(samplesOf(0.05f, rate));
    // Only the filter states and the write position are reset here; m_delay depends on m_rate and
    // m_length and is computed in parameterChanged().
    m_high = m_low = 0.0f;
    m_highK = poleCoefficient(15000.0f, m_invRate);
    m_lowK = poleCoefficient(2000.0f, m_invRate);
    m_length = samplesOf(0.02f, rate);
    m_write = 0;
    return m_line.size(m_length);
}

void FX_Stereo::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 0) {
        m_gain = std::exp(2.77588f * x - 2.07944f); // 0.125 .. 2, 0.5 in the middle
    } else if (index == 2) {
        // The longest delay is 16 ms, within the 20 ms line. While m_length is still 0 the clamp
        // yields 0, so the real delay needs a call after prepare().
        m_delay = std::min(int(x * x * m_rate * 0.016f), std::max(m_length - 1, 0));
    } else if (index == 7) {
        // The factor 3.9 keeps a value of 1 at mode 3, the last one; the modes change near 0.26,
        // 0.51 and 0.77.
        m_mode = Mode(int(3.9f * x));
    }
}

void FX_Stereo::render(float* frames, int count, double)
{
    // Adjust and Swap delay and weight the side; Comb and Haas make a side
    // of the delayed mid.
    const bool fromMid = m_mode == Mode::Comb || m_mode == Mode::Haas;
    // Width and a band at 0.5 give a weight of 4 × 0.5 × 0.5 = 1. With all bands there, no delay
    // and Output at 0.5, Adjust returns the input: 0.5 × ((L + R) + (L - R)) = L. The negative
    // sign of Swap exchanges left and right under the same settings.
    const float w = (m_mode == Mode::Swap ? -4.0f : 4.0f) * m_values[3];
    const float low = w * m_values[4], mid = w * m_values[5], high = w * m_values[6];
    const float g = m_gain;
    float* line = m_line.data();
    float a = m_high, b = m_low;
    for (int i = 0; i < 2 * count; i += 2) {
        const float m = frames[i] + frames[i + 1];
        const float s = frames[i] - frames[i + 1];
        // Written before the read below, so that a delay of 0 yields the current sample.
        line[m_write] = (fromMid ? m : s) + DenormalGuard;
        const float u = line[wrap(m_write, m_delay, m_length)];
        advance(m_write, m_length);
        a += (u - a) * m_highK;
        b += (a - b) * m_lowK;
        // The three bands u - a, a - b and b add up to u again, so equal band values only scale
        // the side and do not colour it.
        const float side = high * (u - a) + mid * (a - b) + low * b;
        if (m_mode == Mode::Haas) {
            // Haas sends the plain mid left and the delayed, band-weighted mid right. In the other
            // modes the side enters with opposite signs and cancels when both channels are summed.
            frames[i] = g * m;
            frames[i + 1] = g * side;
        } else {
            frames[i] = g * (m + side);
            frames[i + 1] = g * (m - side);
        }
    }
    flush(a);
    flush(b);
    m_high = a;
    m_low = b;
}

void FX_Stereo::paramText(int index, char* out, size_t size) const
{
    static const char* const kModes[] = {"Adjust", "Swap", "Comb", "Haas"};
    const float x = getParam(index);
    switch (index) {
    case 0:
        k7FormatC(out, size, "%+.1f dB", 24.0f * x - 12.0f);
        break;
    case 2:
        k7FormatC(out, size, "%.3f ms", 8.0f * x * x);
        break;
    case 3:
    case 4:
    case 5:
    case 6:
        k7FormatC(out, size, "%.0f %%", 200.0f * x);
        break;
    case 7:
        plexa::copyText(kModes[int(3.9f * x)], out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

// -- Stereo Enhancer --------------------------------------------------------------------------

namespace {

/// A stage's frequency: 100 e^(4.6052x) Hz shown, 1.5 times that tuned.
float stageHz(float x)
{
    return 100.0f * std::exp(4.6052f * x);
}

} // namespace

FX_StereoEnh::FX_StereoEnh() : FX(TailPattern::Clearing)
{
    static constexpr Parameter kParameters[] = {
        {0, "Width", Kind::Mix, 0.5f},     {2, "Stage 1", Kind::Rate, 0.5f}, {3, "Stage 2", Kind::Depth, 0.5f},
        {4, "Stage 3", Kind::None, 0.0f},  {5, "Stages", Kind::None, 0.0f},  {6, "Pan Trim", Kind::None, 0.0f},
    };
    describe("Stereo Enhancer", kParameters);
}

bool FX_StereoEnh::prepare(float rate)
{
    setTailLength(samplesOf(0.05f, rate));
    for (auto& channel : m_stage) {
        // This also zeroes the coefficient c, which only updateCoefficients() fills, so that
        // method has to run again after prepare().
        for (Stage& s : channel)
            s = Stage();
    }
    return true;
}

void FX_StereoEnh::parameterChanged(int index)
{
    // Gives 1 to 3 stages, with steps near 0.34 and 0.69; a value of 1 yields 1 + int(2.9) = 3,
    // the size of the stage array.
    if (index == 5)
        m_stages = 1 + int(2.9f * m_values[5]);
    else if (index == 0 || (index >= 2 && index <= 4))
        updateCoefficients();
}

// Width sets the ratio r between the right and left tuning, from 1 to 10 (3.25 at 0.5). At Width 0
// both channels get equal coefficients and thus the same phase shift. Since r enters every
// right-hand stage, all six coefficients are redone on any change.
void FX_StereoEnh::updateCoefficients()
{
    const float r = 9.0f * m_values[0] * m_values[0] + 1.0f;
    for (int k = 0; k < 3; ++k) {
        const float hz = 1.5f * stageHz(m_values[2 + k]);
        const float phi[2] = {hz * m_invRate, hz * r * m_invRate};
        for (int c = 0; c < 2; ++c) {
            // The limits keep the tangent's argument below a quarter turn and c between about
            // 0.984 and -0.995. With c inside ±1 the recursion in render() stays stable.
            const float t = std::tan(1.57f * std::max(0.005f, std::min(phi[c], 0.999f)));
            m_stage[c][k].c = (1.0f - t) / (1.0f + t);
        }
    }
}

void FX_StereoEnh::render(float* frames, int count, double)
{
    const int n = m_stages;
    // Stages not in use are held at zero, so one that is switched on later starts from silence
    // instead of an old sample.
    for (auto& channel : m_stage) {
        for (int k = n; k < 3; ++k)
            channel[k].x = channel[k].y = 0.0f;
    }
    // The two gains always sum to 2: Pan Trim 0.5 gives 1 and 1, while 0 gives 1.3 left and 0.7
    // right.
    const float p = 0.35f + 0.3f * m_values[6];
    const float gains[2] = {2.0f - 2.0f * p, 2.0f * p};
    for (int i = 0; i < 2 * count; i += 2) {
        for (int c = 0; c < 2; ++c) {
            float x = frames[i + c] + DenormalGuard;
            for (int k = 0; k < n; ++k) {
                Stage& s = m_stage[c][k];
                // First-order all-pass: the level is the same at every frequency and only the
                // phase turns. The old s.x and s.y are needed here, so they are overwritten
                // afterwards.
                const float y = s.c * (s.y - x) + s.x;
                s.x = x;
                s.y = y;
                x = y;
            }
            frames[i + c] = gains[c] * x;
        }
    }
    for (auto& channel : m_stage) {
        for (Stage& s : channel) {
            flush(s.x);
            flush(s.y);
        }
    }
}

void FX_StereoEnh::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 0)
        k7FormatC(out, size, "R x %.2f", 9.0f * x * x + 1.0f);
    else if (index >= 2 && index <= 4)
        k7FormatC(out, size, "%.0f Hz", stageHz(x));
    else if (index == 5)
        k7FormatC(out, size, "%ld", long(1 + int(2.9f * x)));
    else if (index == 6)
        k7FormatC(out, size, "%.0f", 100.0f * x - 50.0f);
    else
        FX::paramText(index, out, size);
}

// -- Scanner Vibrato --------------------------------------------------------------------------

namespace {

/// The scanner's delays (in units of the Depth scale) at its nine scan
/// positions, for the depths 1..3 of the vibrato and chorus modes.
constexpr float kScanRows[3][9] = {
    {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f},
    {0.0f, 1.0f, 2.0f, 4.0f, 6.0f, 8.0f, 9.0f, 10.0f, 12.0f},
    {0.0f, 3.4f, 3.0f, 7.8f, 9.6f, 12.0f, 13.0f, 14.0f, 15.0f},
};

/// The scanner's frequency (Hz) of a Rate value: 6.86667 × 2^(2x - 1).
float scanHz(float x)
{
    return 6.86667f * std::exp2(2.0f * x - 1.0f);
}

} // namespace

FX_ScannerVib::FX_ScannerVib() : FX(TailPattern::Clearing)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mode", Kind::Mix, 0.5f},  {2, "Rate", Kind::Rate, 0.5f},    {3, "Depth", Kind::Depth, 0.5f},
        {4, "Grit", Kind::None, 0.0f}, {5, "Amp Mod", Kind::None, 0.5f},
    };
    describe("Scanner Vibrato", kParameters);
}

int FX_ScannerVib::selectedMode() const
{
    // Seven steps from -3 to 3: negative is vibrato, 0 is OFF, positive is chorus. A value of 0.5
    // gives int(3.45) - 3 = 0.
    return std::min(int(6.9f * m_values[0]), 6) - 3;
}

bool FX_ScannerVib::prepare(float rate)
{
    setTailLength(samplesOf(0.01f, rate));
    m_read[0] = m_read[1] = 0;
    m_amp[0] = m_amp[1] = 0.0f;
    m_phase = 0.0f;
    m_counter = 0;
    m_low[0] = m_low[1] = 0.0f;
    m_weight = 0.0f;
    m_active = 0;
    return m_line.size(samplesOf(0.01f, rate), 2);
}

void FX_ScannerVib::render(float* frames, int count, double)
{
    // A new mode waits until the processed sound has faded out; then its row
    // plays and the sound fades back in (OFF fades out and stays out).
    const int selected = selectedMode();
    if (selected != m_active && m_weight < 0.01f)
        m_active = selected;
    float target = DenormalGuard;
    if (selected == m_active) {
        target = selected != 0 ? 1.0f : 0.0f;
        // The fade closes only a fraction of the gap per block and would not arrive at 1 by
        // itself, so the last hundredth is jumped.
        if (target == 1.0f && m_weight > 0.99f)
            m_weight = 1.0f;
    }
    // The step is fixed for the whole block. Below 1000 frames it covers count / 1000 of the gap,
    // from 1000 on exactly the whole gap, so the weight cannot overshoot. Blocks of 100 frames
    // shrink it to 0.9 each, and a fade from 1 to below 0.01 takes 44 blocks.
    const float weightStep = count >= 1000 ? (target - m_weight) / float(count) : (target - m_weight) * 0.001f;

    const int mode = m_active;
    // While OFF is active the scanner stands at the first position (no
    // delay); its sound has faded out by then.
    const float* row = kScanRows[std::max(std::abs(mode) - 1, 0)];
    const bool vibrato = mode < 1;
    const float level = vibrato ? 1.3f : 0.08f * float(mode) + 0.45f;
    const float clean = vibrato ? 0.0f : 1.875f;
    const float x = m_values[4];
    const float grit = 7.0f * x * x + 1.0f;
    // Frames per row unit: at 48 kHz and full Depth about 5.95, so the row value 8 becomes a delay
    // of 47 frames.
    const float unit = m_values[3] * m_rate * 0.000124f;
    // At most 0.054, so even the largest row value, 15, leaves an amplitude factor of 0.19 and the
    // sign never flips.
    const float ampMod = 0.054f * m_values[5];
    // A scan cycle has 16 steps and the phase covers one step, hence 16 times the scan frequency.
    const float phaseStep = 16.0f * scanHz(m_values[2]) * m_invRate;
    const float lowK = 8800.0f * m_invRate;
    const int lineFrames = m_line.frames();
    float weight = m_weight;
    for (int i = 0; i < 2 * count; i += 2) {
        m_phase += phaseStep;
        if (m_phase > 1.0f) {
            m_phase -= 1.0f;
            m_counter = (m_counter + 1) & 15;
            // Folds the 16 counts into a sweep there and back: 0 to 8, then 7 down to 1, so both
            // end positions are visited once per cycle.
            const int position = m_counter < 9 ? m_counter : 16 - m_counter;
            const float t = mode != 0 ? row[position] : 0.0f;
            // The old target becomes the start of the next fade. Grit is at least 1, so that fade
            // has finished by the time the phase wraps and the handover makes no jump.
            m_read[1] = m_read[0];
            m_amp[1] = m_amp[0];
            m_read[0] = m_line.wrapped(m_line.write(), std::min(int(t * unit), lineFrames - 1));
            m_amp[0] = 1.0f - t * ampMod;
        }
        // The step to the new position is crossfaded; Grit shortens the fade.
        float q = grit * m_phase;
        q = q > 1.0f ? 1.0f : q * q * (3.0f - 2.0f * q);
        m_line.put(0, frames[i]);
        m_line.put(1, frames[i + 1]);
        const float k = (m_amp[1] + q * (m_amp[0] - m_amp[1])) * level;
        for (int c = 0; c < 2; ++c) {
            const float in = frames[i + c];
            const float before = m_line.read(m_read[1], 0.0f, c);
            float p = before + q * (m_line.read(m_read[0], 0.0f, c) - before);
            if (std::fabs(p) > 10.0f)
                p = 0.0f;
            m_low[c] += (in + DenormalGuard - m_low[c]) * lowK;
            // At weight 0 the input passes unchanged, at 1 only the processed sound is left. In
            // chorus modes the clean part loses 0.68 of its lows: it enters at 0.32 × 1.875 = 0.6
            // at the bottom and rises towards 1.875 in the treble.
            frames[i + c] = in + weight * ((in - 0.68f * m_low[c]) * clean + k * p - in);
        }
        weight += weightStep;
        m_line.advance();
        // Both read positions move one frame per sample to keep pace with the line's advance;
        // standing still, they would change their delay on every frame.
        for (int& r : m_read) {
            if (--r < 0)
                r = lineFrames - 1;
        }
    }
    flush(weight);
    m_weight = weight;
    flush(m_low[0]);
    flush(m_low[1]);
}

void FX_ScannerVib::paramText(int index, char* out, size_t size) const
{
    static const char* const kModes[] = {"V3", "V2", "V1", "OFF", "C1", "C2", "C3"};
    const float x = getParam(index);
    if (index == 0)
        plexa::copyText(kModes[selectedMode() + 3], out, size);
    else if (index == 2)
        k7FormatC(out, size, "%.2f Hz", scanHz(x));
    else if (index == 3)
        k7FormatC(out, size, "%.2f ms", 2.0f * x);
    else
        FX::paramText(index, out, size);
}
