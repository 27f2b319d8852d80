/*
 * Runs four reverbs on a mono signal made from the input: chained all-pass sections smear it,
 * feedback lines with one common write position repeat it, and different lines feed the left and
 * right outputs. prepare derives lengths or their bases from the rate and sizes the buffers;
 * parameterChanged has to follow it, because the coefficients depend on the rate and the pre-delay
 * is limited by its buffer. decaySeconds models the same loops to give the Time value a text, so a
 * changed feedback formula or line length must be changed there too.
 */
#include "FXNetworkReverbs.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <algorithm>
#include <cmath>

using namespace plexafx;

namespace {

/// The seconds of the line bases: T of Reverb and NuVerb, H of Hall and
/// Plate (every length follows the rate).
constexpr double kLineBaseSeconds = 0.15331;
constexpr double kHallBaseSeconds = 0.09;

/// The mean of `count` lengths falling by `ratio` from `first`.
double meanOfFalling(double first, double ratio, int count)
{
    // For a first length of 1, a ratio of 0.79 and four lines: (1 + 0.79 + 0.624 + 0.493) / 4 =
    // 0.727. The count must not be 0.
    double sum = 0.0;
    for (int i = 0; i < count; ++i, first *= ratio)
        sum += first;
    return sum / count;
}

// The four coupled lines pass a frame on by the sum-and-difference matrix,
// which keeps √2 of it, and a pass takes their mean length. What the
// reverbs measure (the decay of a click below 1 kHz, from -5 to -35 dB)
// runs a little longer than that loop alone, and the diffuser, whose
// all-passes ring on by themselves, sets a floor: the factors and floors
// below are those measurements.
constexpr double kCoupledGain = 1.41421356;
constexpr double kReverbStretch = 1.125;
constexpr double kReverbDiffuserSeconds = 0.93;
constexpr double kPlateStretch = 1.047;
constexpr double kPlateDiffuserSeconds = 1.19;

/// The length bases of Reverb and NuVerb: B for the diffuser and the
/// pre-delay, T for the lines (2297 and 6760 at 44.1 kHz).
int diffuserBase(float rate)
{
    return int(std::floor(0.05209 * double(rate)));
}
int lineBase(float rate)
{
    return int(std::floor(0.15331 * double(rate)));
}

/// Sections or lines whose lengths fall by `ratio` from `first`: int(first),
/// int(ratio first), int(ratio² first), ...
void geometricLengths(double first, double ratio, int count, int* out)
{
    // The running length stays a double and only the stored copy is truncated, so the errors do
    // not add up: 2297 at ratio 0.787 gives 2297, 1807, 1422, 1119.
    double length = first;
    for (int i = 0; i < count; ++i) {
        out[i] = int(length);
        length *= ratio;
    }
}

} // namespace

// -- The shared plan ---------------------------------------------------------------------------

int FXNetworkReverb::diffuserLength(int section) const
{
    // An index outside the sections in use gives 0 rather than a stale or foreign length.
    return section >= 0 && section < m_sectionCount ? m_sections[section] : 0;
}

int FXNetworkReverb::lineLength(int line) const
{
    return line >= 0 && line < m_lineCount ? m_lineLengths[line] : 0;
}

void FXNetworkReverb::paramText(int index, char* out, size_t size) const
{
    // Time is shown as the decay the present settings give, so in NuVerb its text also depends on
    // Size and ER Length.
    if (index == 2)
        plexa::decayText(decaySeconds(), out, size);
    else
        FX::paramText(index, out, size);
}

bool FXNetworkReverb::sizeBuffers(int diffuser, int lineCount, int lineBuffer, int preDelay)
{
    m_lp = m_hp = 0.0f;
    std::fill_n(m_y, 4, 0.0f);
    // The positions go back to 0 because one kept from a longer buffer could lie past the end of a
    // new one.
    m_diffuserWrite = m_lineWrite = m_preWrite = 0;
    m_lineCount = lineCount;
    m_lineBuffer = lineBuffer;
    bool ok = m_diffuser.size(diffuser);
    // The call stands before "&& ok" so that the remaining lines are still sized after one has
    // failed. They all get the same size, which is what lets them share m_lineWrite; it has to
    // exceed the longest line length.
    for (int i = 0; i < lineCount; ++i)
        ok = m_lines[i].size(lineBuffer) && ok;
    // A pre-delay of 0 leaves m_pre as it is, for the reverbs that do not use it.
    if (preDelay > 0)
        ok = m_pre.size(preDelay) && ok;
    return ok;
}

float FXNetworkReverb::diffuse(float x)
{
    float* buffer = m_diffuser.data();
    const int length = m_diffuser.length();
    // The sections lie end to end in one buffer. The local position moves along them within the
    // frame, while m_diffuserWrite moves only once, after the last section.
    int position = m_diffuserWrite;
    for (int s = 0; s < m_sectionCount; ++s)
        x = allpass(buffer, length, position, m_sections[s], m_gains[s], x);
    advance(m_diffuserWrite, length);
    return x;
}

float FXNetworkReverb::preDelayed(float mono)
{
    float* buffer = m_pre.data();
    const int length = m_pre.length();
    // Written before it is read, so a pre-delay of 0 returns the present sample. The largest
    // usable delay is length - 1.
    buffer[m_preWrite] = mono;
    const float out = buffer[wrap(m_preWrite, m_preDelay, length)];
    advance(m_preWrite, length);
    return out;
}

void FXNetworkReverb::flushStates()
{
    flush(m_lp);
    flush(m_hp);
}

FXNetworkReverb::Coupled FXNetworkReverb::coupleLines(float a)
{
    const float fb = m_fb;
    // Each line's output is scaled and gets the input added; the sums and differences of these
    // four values then go back into the lines. As that mixing has a gain of √2, the loop decays
    // only while fb stays below 1/√2, about 0.707.
    const float d1 = lineTap(0), d2 = lineTap(1), d3 = lineTap(2), d4 = lineTap(3);
    const float y1 = fb * d1 + a;
    const float y2 = fb * d2 + a;
    const float y3 = fb * d3 + a;
    const float y4 = fb * d4 + a;
    const int w = m_lineWrite;
    // m_y still holds the previous frame's values here, so what comes from it enters its line one
    // frame later than the fresh y1, y2 and y3. Storing the new values before these writes would
    // change the loop.
    m_lines[0].data()[w] = m_y[1] + m_y[2];
    m_lines[1].data()[w] = y1 + m_y[3];
    m_lines[2].data()[w] = y1 - m_y[3];
    m_lines[3].data()[w] = y2 - y3;
    m_y[0] = y1;
    m_y[1] = y2;
    m_y[2] = y3;
    m_y[3] = y4;
    advance(m_lineWrite, m_lineBuffer);
    return {y1, y2, d3, d4};
}

// -- The pre-delayed two ----------------------------------------------------------------------

FXPreDelayedReverb::FXPreDelayedReverb(const char* title, float preDelay, float highEq)
{
    // Not static, unlike the other parameter tables: two of the defaults come from the derived
    // reverb.
    const Parameter parameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},         {2, "Time", Kind::Rate, 0.5f},   {3, "Pre Del", Kind::Depth, preDelay},
        {4, "HF Damp", Kind::HFDamp, 0.75f}, {5, "Low EQ", Kind::None, 0.0f}, {6, "Hi EQ", Kind::HFDamp, highEq},
    };
    describe(title, parameters);
}

void FXPreDelayedReverb::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 3)
        k7FormatC(out, size, "%.0f ms", 400.0f * x * x);
    else
        FXNetworkReverb::paramText(index, out, size);
}

double FXPreDelayedReverb::baseLength(float rate)
{
    // Left unrounded, 3969 at 44.1 kHz, because the callers multiply it further before they
    // truncate.
    return kHallBaseSeconds * double(rate);
}

bool FXPreDelayedReverb::prepareNetwork(float rate, double share, const double* ratios, const float* gains, int count,
                                        int lineCount)
{
    // A tenth of a second for each line, which leaves room for the longest one at 0.09 s: 4410
    // against 3969 frames at 44.1 kHz.
    const int n = int(0.1f * rate);
    const double c = share * baseLength(rate);
    m_sectionCount = count;
    int span = 0;
    for (int s = 0; s < count; ++s) {
        m_sections[s] = int(ratios[s] * c);
        m_gains[s] = gains[s];
        // At 44.1 kHz the Hall's four sections span 3629 frames and fit into n = 4410; the Plate's
        // six span 5148, so its buffer becomes 5149.
        span += m_sections[s];
    }
    // Sections that reach further back than the buffer would wrap onto the
    // first ones' samples and shorten them: the buffer holds them all.
    return sizeBuffers(std::max(n, span + 1), lineCount, n, 4 * n);
}

void FXPreDelayedReverb::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 3:
        // The square gives short delays more of the range. The factor 0.399 stays just inside the
        // 0.4 s buffer: at 44.1 kHz a value of 1 gives 17595 of 17640 frames. The limit catches
        // what rounding does at low rates, and a line without memory ends up at 0.
        m_preDelay = std::min(int(x * x * m_rate * 0.399f), std::max(m_pre.length() - 1, 0));
        break;
    case 5:
        m_hpK = lowCutCoefficient(x);
        break;
    case 6:
        m_lpK = dampCoefficient(x);
        break;
    default:
        break;
    }
}

// -- Reverb -----------------------------------------------------------------------------------

FX_Reverb::FX_Reverb()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},
        {2, "Time", Kind::Rate, 0.5f},
        {3, "Low EQ", Kind::Depth, 0.5f},
        {4, "High EQ", Kind::HFDamp, 0.75f},
    };
    describe("Reverb", kParameters);
}

bool FX_Reverb::prepare(float rate)
{
    m_sectionCount = 4;
    geometricLengths(diffuserBase(rate), 0.787, 4, m_sections);
    std::fill_n(m_gains, 4, 0.6f);
    geometricLengths(lineBase(rate), 0.79, 4, m_lineLengths);
    // The buffers are fixed shares of a second above what the lengths need: at 44.1 kHz the
    // sections span 6645 of 22050 frames and the longest line takes 6760 of 8820.
    return sizeBuffers(int(rate / 2.0f), 4, int(0.2f * rate));
}

void FX_Reverb::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        m_fb = coupledFeedback(x);
        break;
    case 3:
        m_hpK = lowCutCoefficient(x);
        break;
    case 4:
        m_lpK = dampCoefficient(x);
        break;
    default:
        break;
    }
}

double FX_Reverb::decaySeconds() const
{
    const double fb = coupledFeedback(double(m_values[2]));
    // The mean pass takes 0.15331 × 0.727 = 0.111 s, and each pass keeps √2 fb of the level.
    const double loop = kLineBaseSeconds * meanOfFalling(1.0, 0.79, 4);
    return decayInSeries(kReverbStretch * plexafx::decaySeconds(loop, kCoupledGain * fb), kReverbDiffuserSeconds);
}

void FX_Reverb::render(float* frames, int count, double)
{
    const float m = m_values[0];
    const float dry = powerDry(m);
    const float wet = coupledWet(m);
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const Coupled c = coupleLines(diffuse(shapeInput(left + right + DenormalGuard)));
        // The sides take different lines, and the right one is inverted. The diffused input inside
        // y1 and y2 therefore cancels when both outputs are added to mono.
        frames[i] = dry * left + wet * (c.y2 + c.d3);
        frames[i + 1] = dry * right - wet * (c.y1 + c.d4);
    }
    flushStates();
}

// -- NuVerb -----------------------------------------------------------------------------------

FX_NuVerb::FX_NuVerb()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},         {2, "Time", Kind::Rate, 0.5f},
        {3, "Pre Delay", Kind::Depth, 0.5f}, {4, "HF Damping", Kind::HFDamp, 0.75f},
        {5, "Low EQ", Kind::None, 0.0f},     {6, "High EQ", Kind::None, 0.0f},
        {7, "ER Length", Kind::None, 0.0f},  {8, "Diffusion", Kind::None, 0.0f},
        {9, "Size", Kind::None, 0.0f},
    };
    describe("NuVerb", kParameters);
    // Set once here, as prepare leaves the section count alone; the lengths follow from
    // updateLengths when the values are applied.
    m_sectionCount = 3;
    m_lineCount = 4;
}

bool FX_NuVerb::prepare(float rate)
{
    std::fill_n(m_y, 4, 0.0f);
    m_z[0] = m_z[1] = 0.0f;
    m_base = diffuserBase(rate);
    m_lineBase = lineBase(rate);
    return sizeBuffers(int(rate / 2.0f), 4, int(0.2f * rate));
}

void FX_NuVerb::updateLengths()
{
    // The diffuser first delays by the pre-delay, then its three sections
    // follow from the pre-delay tap.
    const double pre = (0.1 + 0.9 * double(m_values[3])) * m_base;
    // The pre-delay scales the sections as well. At 44.1 kHz a value of 0.5 gives 0.55 × 2297 =
    // 1263 frames of delay and sections of 923, 473 and 356.
    m_preDelay = int(pre);
    m_sections[0] = int(0.7309 * pre);
    m_sections[1] = int(0.5127 * 0.7309 * pre);
    m_sections[2] = int(0.7534 * 0.5127 * 0.7309 * pre);
    const double scale = (0.3 + 0.7 * double(m_values[9])) * m_lineBase;
    geometricLengths(scale, 0.78, 4, m_lineLengths);
    // ER Length moves each tap from 95% of its line down to 5%, so a tap stays short of the line's
    // end. The input enters at the tap, and so first leaves the line after the remaining 5% to
    // 95%.
    geometricLengths(scale * (0.95 - 0.9 * double(m_values[7])), 0.78, 4, m_taps);
}

void FX_NuVerb::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        m_fb = coupledFeedback(x);
        m_lineGain = 0.1f + 0.7f * x;
        break;
    case 3:
    // These three share one calculation, so whichever is applied last leaves lengths that agree
    // with all of them.
    case 7:
    case 9:
        updateLengths();
        break;
    case 4:
        m_damp = dampCoefficient(x, 95000.0f, 5000.0f);
        break;
    case 5:
        m_hpK = lowCutCoefficient(x, 4000.0f);
        break;
    case 6:
        m_lpK = dampCoefficient(x, 95000.0f, 5000.0f);
        break;
    case 8:
        std::fill_n(m_gains, 3, 0.8f * x);
        break;
    default:
        break;
    }
}

double FX_NuVerb::decaySeconds() const
{
    const double x = m_values[2];
    const double fb = coupledFeedback(x);
    // Each line's all-pass, from its tap to its end, holds a low frequency
    // (1 + ga) / (1 - ga) times as long as a plain line would.
    const double ga = 0.1 + 0.7 * x;
    // These repeat the formulas of updateLengths in seconds. With Time at 0.5, ga is 0.45 and the
    // stretch behind the tap counts 1.45 / 0.55 = 2.64 times.
    const double line = (0.3 + 0.7 * double(m_values[9])) * kLineBaseSeconds;
    const double tap = line * (0.95 - 0.9 * double(m_values[7]));
    const double loop = meanOfFalling(tap + (line - tap) * (1.0 + ga) / (1.0 - ga), 0.78, 4);
    return plexafx::decaySeconds(loop, kCoupledGain * fb);
}

void FX_NuVerb::render(float* frames, int count, double)
{
    const float m = m_values[0];
    const float dry = powerDry(m);
    const float wet = coupledWet(m);
    const float fb = m_fb;
    const float ga = m_lineGain;
    const float gd = m_gains[0];
    const float damp = m_damp;
    float* diffuser = m_diffuser.data();
    const int diffuserLength = m_diffuser.length();
    float y[4] = {m_y[0], m_y[1], m_y[2], m_y[3]};
    float z1 = m_z[0], z2 = m_z[1];
    float u[4];
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        diffuser[m_diffuserWrite] = shapeInput(left + right + DenormalGuard);
        int position = wrap(m_diffuserWrite, m_preDelay, diffuserLength);
        float a = diffuser[position];
        for (int s = 0; s < 3; ++s)
            a = allpass(diffuser, diffuserLength, position, m_sections[s], gd, a);
        advance(m_diffuserWrite, diffuserLength);

        const int w = m_lineWrite;
        float next[4];
        for (int k = 0; k < 4; ++k) {
            float* line = m_lines[k].data();
            const float r = line[wrap(w, m_lineLengths[k], m_lineBuffer)];
            const int tap = wrap(w, m_taps[k], m_lineBuffer);
            const float t = line[tap];
            // An all-pass built into the line between tap and end: u takes the end minus ga times
            // the tap, and the tap is rewritten with ga times u added. The diffused input joins
            // here too, not at the line's start.
            u[k] = r - ga * t;
            line[tap] = t + ga * u[k] + a;
            next[k] = fb * u[k];
            switch (k) {
            case 0:
                line[w] = y[1] + y[2];
                break;
            case 1:
                line[w] = y[3] + next[0];
                break;
            case 2:
                z1 += damp * (next[0] - y[3] - z1);
                line[w] = z1;
                break;
            default:
                z2 += damp * (next[1] - next[2] - z2);
                line[w] = z2;
                break;
            }
        }
        // Only after all four lines have read the old y.
        std::copy(next, next + 4, y);
        advance(m_lineWrite, m_lineBuffer);
        frames[i] = dry * left + wet * (a + u[3] + u[1]);
        frames[i + 1] = dry * right - wet * (u[0] + u[2] + a);
    }
    std::copy(y, y + 4, m_y);
    flush(z1);
    flush(z2);
    m_z[0] = z1;
    m_z[1] = z2;
    flushStates();
}

// -- Hall Reverb ------------------------------------------------------------------------------

FX_HallRev::FX_HallRev() : FXPreDelayedReverb("Hall Reverb", 0.5f, 0.0f) {}

bool FX_HallRev::prepare(float rate)
{
    std::fill_n(m_z, 6, 0.0f);
    // The combs: each length the truncated running product of the base.
    double product = baseLength(rate);
    const double steps[4] = {0.9231, 0.9444, 0.8971, 0.918};
    // At 44.1 kHz the six combs are 3969, 3663, 3460, 3104, 2849 and 2544 frames long. The uneven
    // steps keep their echoes from falling together at regular intervals.
    m_lineLengths[0] = int(product);
    for (int k = 0; k < 4; ++k) {
        product *= steps[k];
        m_lineLengths[k + 1] = int(product);
    }
    m_lineLengths[5] = int(0.8929 * product);
    static constexpr double kSections[4] = {0.3747, 0.2823, 0.7309, 1.0};
    static constexpr float kGains[4] = {0.833f, 0.833f, 0.65f, 0.65f};
    return prepareNetwork(rate, 0.383, kSections, kGains, 4, 6);
}

void FX_HallRev::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        // From -0.58 to -0.98: the size stays below 1, so the combs die away, and the negative
        // sign turns each repeat over, which keeps a constant input from building up.
        m_fb = -0.58f - 0.4f * x;
        break;
    case 4:
        m_damp = dampCoefficient(x);
        break;
    default:
        FXPreDelayedReverb::parameterChanged(index);
        break;
    }
}

double FX_HallRev::decayOf(float x)
{
    // Six independent combs: the longest rings longest; what is heard lies
    // between its decay and that of the combs' mean length.
    const double fb = 0.58 + 0.4 * double(x);
    const double steps[5] = {0.9231, 0.9444, 0.8971, 0.918, 0.8929};
    double length = kHallBaseSeconds;
    double sum = length;
    for (double step : steps) {
        length *= step;
        sum += length;
    }
    // Plain average of the two decays. The feedback enters by its size alone, since the sign of
    // m_fb does not affect how fast a comb fades.
    return 0.5 * (plexafx::decaySeconds(sum / 6.0, fb) + plexafx::decaySeconds(kHallBaseSeconds, fb));
}

double FX_HallRev::decaySeconds() const
{
    return decayOf(m_values[2]);
}

void FX_HallRev::render(float* frames, int count, double)
{
    const float m = m_values[0];
    const float fb = m_fb;
    const float damp = m_damp;
    float z[6];
    std::copy(m_z, m_z + 6, z);
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const float a = networkInput(left, right);
        float d[6];
        for (int k = 0; k < 6; ++k) {
            d[k] = lineTap(k);
            // The damping sits inside the loop, so each pass takes more of the highs, while slow
            // signals keep the full fb. The outputs below use the undamped taps of this frame,
            // even combs on the left and odd ones on the right.
            z[k] += damp * (fb * d[k] - z[k]);
            m_lines[k].data()[m_lineWrite] = a + z[k];
        }
        // Moved once, after all six combs have read and written at the same position.
        advance(m_lineWrite, m_lineBuffer);
        frames[i] = linearMix(left, a + fb * (d[0] + d[2] + d[4]), m);
        frames[i + 1] = linearMix(right, a + fb * (d[1] + d[3] + d[5]), m);
    }
    for (int k = 0; k < 6; ++k) {
        flush(z[k]);
        m_z[k] = z[k];
    }
    flushStates();
}

// -- Plate Reverb -----------------------------------------------------------------------------

FX_PlateRev::FX_PlateRev() : FXPreDelayedReverb("Plate Reverb", 0.25f, 0.25f) {}

bool FX_PlateRev::prepare(float rate)
{
    // 3969, 3611, 3286 and 2990 frames at 44.1 kHz.
    geometricLengths(baseLength(rate), 0.91, 4, m_lineLengths);
    // The six sections reach 1.3 tenths of a second back.
    static constexpr double kSections[6] = {0.3747, 0.2823, 0.7309, 0.15, 0.79, 1.0};
    static constexpr float kGains[6] = {0.833f, 0.833f, 0.65f, 0.65f, 0.65f, 0.65f};
    return prepareNetwork(rate, 0.39, kSections, kGains, 6, 4);
}

void FX_PlateRev::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        // Rises steeply at first and flattens towards the top: 0.16 at 0, 0.5975 at 0.5, 0.66 at
        // 1. Times the √2 of coupleLines the top is 0.933, still a decaying loop.
        m_fb = 0.66f - 0.5f * (1.0f - x) * (1.0f - x) * (1.0f - x);
        break;
    default:
        FXPreDelayedReverb::parameterChanged(index);
        break;
    }
}

double FX_PlateRev::decaySeconds() const
{
    const double x = m_values[2];
    // The curve of parameterChanged in double precision; the two must stay alike or the text no
    // longer fits the sound.
    const double fb = 0.66 - 0.5 * (1.0 - x) * (1.0 - x) * (1.0 - x);
    const double loop = kHallBaseSeconds * meanOfFalling(1.0, 0.91, 4);
    return decayInSeries(kPlateStretch * plexafx::decaySeconds(loop, kCoupledGain * fb), kPlateDiffuserSeconds);
}

void FX_PlateRev::render(float* frames, int count, double)
{
    const float m = m_values[0];
    for (int i = 0; i < 2 * count; i += 2) {
        const float left = frames[i];
        const float right = frames[i + 1];
        const float a = networkInput(left, right);
        const Coupled c = coupleLines(a);
        // Unlike in FX_Reverb both sides are added with the same sign, so the diffused input stays
        // in a mono sum.
        frames[i] = linearMix(left, a + c.y2 + c.d3, m);
        frames[i + 1] = linearMix(right, a + c.y1 + c.d4, m);
    }
    flushStates();
}

