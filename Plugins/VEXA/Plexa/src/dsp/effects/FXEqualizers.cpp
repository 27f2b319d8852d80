/*
 * Turns parameter values from 0 to 1 into filter coefficients and runs interleaved stereo frames
 * through them in place. parameterChanged scales each value by m_invRate, so a coefficient fits
 * only the rate in force when it was computed, and render then reads it for both channels. The
 * Parametric EQ differs: it only counts changes there, and render designs the bands before the
 * next audio. Each prepare clears the filter states and hands over to the shared one for the tail.
 * Some texts come from the value alone, others are worked out from the coefficients in use.
 */
#include "FXEqualizers.h"

#include "FXBlocks.h"
#include "FXLevels.h"
#include "PlexaValues.h"

#include <algorithm>
#include <cmath>
#include <complex>

using namespace plexafx;

namespace {


/// ±12 dB over the value: the Shelf EQ's and Hi/Lo Filter's output, bass and
/// treble.
float twelveDb(float x)
{
    // The same range as the output gain exp(2.7631 x - 1.38155): 0 gives -12 dB (0.251), 0.5 gives
    // 0 dB (1) and 1 gives +12 dB (3.98). Change one and the text no longer matches the sound.
    return 24.0f * x - 12.0f;
}
/// ±20 dB over the value: the Parametric EQ's output and gains.
float twentyDb(float x)
{
    return 40.0f * x - 20.0f;
}

/// "%.0f Hz", or "%.2f kHz" from 1 kHz on.
void frequencyText(double hz, char* out, size_t size)
{
    if (hz > 1000.0)
        k7FormatC(out, size, "%.2f kHz", hz / 1000.0);
    else
        k7FormatC(out, size, "%.0f Hz", hz);
}

} // namespace

FXEqualizer::FXEqualizer() : FX(TailPattern::Clearing) {}

// The effects call this last, after clearing their own states, and return its result, so preparing
// them always succeeds.
bool FXEqualizer::prepare(float rate)
{
    // The tail is counted in frames: 22050 at 44.1 kHz.
    setTailLength(int(0.5f * rate));
    return true;
}

// -- Shelf EQ ---------------------------------------------------------------------------------

FX_ShelfEQ::FX_ShelfEQ()
{
    // Only values 0, 2 and 3 reach the sound; the unnamed slots fall to the default branch of
    // parameterChanged.
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::None, 0.5f}, {1, "", Kind::Sync, 0.0f},   {2, "Bass", Kind::None, 0.5f},
        {3, "Treble", Kind::None, 0.5f}, {4, "", Kind::None, 0.5f},   {5, "", Kind::None, 0.5f},
        {6, "", Kind::None, 0.5f},       {7, "", Kind::None, 0.5f},
    };
    describe("Shelf EQ", kParameters);
}

bool FX_ShelfEQ::prepare(float rate)
{
    std::fill_n(m_bass, 2, 0.0f);
    for (float* state : m_treble)
        std::fill_n(state, 2, 0.0f);
    return FXEqualizer::prepare(rate);
}

void FX_ShelfEQ::parameterChanged(int index)
{
    const float x = m_values[index];
    // Measured from the middle, so 0.5 gives both shelves a gain of 0 and neither adds anything.
    const float a = x - 0.5f;
    switch (index) {
    case 0:
        m_output = std::exp(2.7631f * x - 1.38155f);
        break;
    case 2:
        // Boost and cut use different corner speeds, so k jumps at the middle; the gain is 0
        // there, which hides the jump.
        m_bassK = stableOnePole((a > 0.0f ? 700.2f : 3500.0f) * m_invRate);
        // The gain is added to the direct signal's 1. Full boost: 12 * 0.25 = 3, so the lowest
        // frequencies are multiplied by 4 (+12 dB). Full cut: 1.9 * -0.5 = -0.95, which leaves
        // 0.05 (-26 dB) and never turns the sign.
        m_bassGain = a > 0.0f ? 12.0f * a * a : 1.9f * a;
        break;
    case 3:
        m_trebleK = stableOnePole((a > 0.0f ? 67000.0f : 17000.0f) * m_invRate);
        m_trebleGain = a > 0.0f ? 12.0f * a * a : 1.8f * a;
        // Must follow the two assignments above: the shelf is designed from trebleDb(), which
        // reads both members.
        setTrebleShelf();
        break;
    default:
        break;
    }
}

double FX_ShelfEQ::bassDb() const
{
    // 1 + gain k / (1 - (1 - k) z^-1), at 50 Hz.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * 50.0 * double(m_invRate));
    // The text shows less than the gain at 0 Hz, because 50 Hz already lies on the slope. With k =
    // 0.0159 and gain 3 at 44.1 kHz it gives about +11.3 dB, against +12 dB at 0 Hz.
    const double k = m_bassK;
    return 20.0 * std::log10(std::abs(1.0 + double(m_bassGain) * k / (1.0 - (1.0 - k) * z1)));
}

double FX_ShelfEQ::trebleDb() const
{
    // The value's gain: 1 + gain (1 - z^-1) / (1 - (1 - k) z^-1) at 10 kHz.
    // That first-order difference keeps rising above 10 kHz (+16.4 dB at
    // 16 kHz where it shows +11.1); the shelf that plays levels off there.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * 10000.0 * double(m_invRate));
    const double k = m_trebleK;
    return 20.0 * std::log10(std::abs(1.0 + double(m_trebleGain) * (1.0 - z1) / (1.0 - (1.0 - k) * z1)));
}

void FX_ShelfEQ::setTrebleShelf()
{
    // A second-order high shelf (the usual bilinear design) centred at
    // 3.5 kHz with a Q of 0.8: within 0.2 dB of its gain from 10 kHz up at
    // 44.1 and 48 kHz, and near the first-order curve below 5 kHz.
    constexpr double kCentreHz = 3500.0;
    constexpr double kQ = 0.8;
    // The square root of the shelf's amplitude, hence 40 and not 20: +12 dB gives a = 1.995, and
    // the shelf reaches a * a = 3.98.
    const double a = std::pow(10.0, trebleDb() / 40.0);
    const double w = 2.0 * M_PI * kCentreHz * double(m_invRate);
    const double c = std::cos(w);
    const double s = std::sqrt(a) * std::sin(w) / kQ;
    const double a0 = (a + 1.0) - (a - 1.0) * c + s;
    // Everything is divided by a0, so render needs no sixth coefficient. The gain works out as 1
    // at 0 Hz and a * a at half the rate. At 0 dB a is 1, b0 becomes 1 and the other b's equal the
    // a's, so the shelf passes its input unchanged.
    m_trebleShelf[0] = float(a * ((a + 1.0) + (a - 1.0) * c + s) / a0);
    m_trebleShelf[1] = float(-2.0 * a * ((a - 1.0) + (a + 1.0) * c) / a0);
    m_trebleShelf[2] = float(a * ((a + 1.0) + (a - 1.0) * c - s) / a0);
    m_trebleShelf[3] = float(2.0 * ((a - 1.0) - (a + 1.0) * c) / a0);
    m_trebleShelf[4] = float(((a + 1.0) - (a - 1.0) * c - s) / a0);
}

// The output text follows from the value alone, while the bass and treble texts read the members
// last set by parameterChanged and so also depend on the rate.
void FX_ShelfEQ::paramText(int index, char* out, size_t size) const
{
    if (index == 0)
        signedDecibelText(twelveDb(getParam(index)), out, size);
    else if (index == 2)
        signedDecibelText(float(bassDb()), out, size);
    else if (index == 3)
        signedDecibelText(float(trebleDb()), out, size);
    else
        FX::paramText(index, out, size);
}

void FX_ShelfEQ::render(float* frames, int count, double)
{
    for (int i = 0; i < 2 * count; i += 2) {
        for (int ch = 0; ch < 2; ++ch) {
            // The small offset keeps the recursive states from sinking into denormal numbers,
            // which are slow to compute, once the input is silent.
            const float s = frames[i + ch] + DenormalGuard;
            const float bass = lowPass(m_bass[ch], m_bassK, s);
            // The treble shelf (transposed direct form II), unity below it.
            const float* b = m_trebleShelf;
            float* state = m_treble[ch];
            const float shelved = b[0] * s + state[0];
            // Reads state[1] as the previous frame left it, so this line has to stay ahead of the
            // one that overwrites it.
            state[0] = b[1] * s - b[3] * shelved + state[1];
            state[1] = b[2] * s - b[4] * shelved;
            // Bass is taken from the input and added beside the treble shelf, not after it, so
            // neither control changes what the other one adds.
            frames[i + ch] = m_output * (shelved + bass * m_bassGain);
        }
    }
}

// -- Hi/Lo Filter -----------------------------------------------------------------------------

FX_HiLoFilter::FX_HiLoFilter()
{
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::None, 0.5f}, {1, "", Kind::Sync, 0.0f}, {2, "Lo Cut", Kind::Rate, 0.5f},
        {3, "Hi Cut", Kind::Depth, 0.5f}, {4, "Slope", Kind::None, 0.5f}, {5, "", Kind::None, 0.5f},
        {6, "", Kind::None, 0.5f},        {7, "", Kind::None, 0.5f},
    };
    describe("Hi/Lo Filter", kParameters);
}

bool FX_HiLoFilter::prepare(float rate)
{
    std::fill_n(m_low, 2, 0.0f);
    std::fill_n(m_high, 2, 0.0f);
    return FXEqualizer::prepare(rate);
}

void FX_HiLoFilter::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 0:
        m_output = std::exp(2.7631f * x - 1.38155f);
        break;
    case 2:
        // The square gives the low end more of the knob's travel, and the 20 keeps k above 0 at
        // value 0. At 0.5 and 44.1 kHz k is 5020 / 44100 = 0.114, which lowCutHz reports as about
        // 757 Hz.
        m_lowK = stableOnePole((20000.0f * x * x + 20.0f) * m_invRate);
        break;
    case 3:
        // The fourth power crowds the low cutoffs into the lower half: 0.5 gives 95000 / 16 + 2000
        // = 7937.5, while 1 gives 97000.
        m_highK = poleCoefficient(95000.0f * x * x * x * x + 2000.0f, m_invRate);
        break;
    default:
        break;
    }
}

// The low cut is h = x - s, s += k h: H(z) = (1 - z⁻¹) / (1 - p z⁻¹) with
// p = 1 - k, whose power is one half where cos w = (3 - p²) / (4 - 2p).
double FX_HiLoFilter::lowCutHz() const
{
    const double p = 1.0 - double(m_lowK);
    // The quotient cannot exceed 1, since 3 - p² <= 4 - 2p is the same as (p - 1)² >= 0, but it
    // reaches 1 as k nears 0. The clamp keeps a rounding error there from turning acos into NaN.
    const double c = std::clamp((3.0 - p * p) / (4.0 - 2.0 * p), -1.0, 1.0);
    return std::acos(c) * double(m_rate) / double(TwoPi);
}

// The high cut is y += k (x - y): |H|² = k² / (1 + p² - 2p cos w), one half
// where cos w = (1 + p² - 2k²) / 2p.
double FX_HiLoFilter::highCutHz() const
{
    const double k = double(m_highK);
    const double p = 1.0 - k;
    const double c = (1.0 + p * p - 2.0 * k * k) / (2.0 * p);
    // Written as a negated range so that NaN fails too, as does the minus infinity from p = 0 at k
    // = 1. With k = 0.5 c is 0.75, about 5.07 kHz at 44.1 kHz; above k = 0.828 c drops below -1
    // and there is no -3 dB point to report.
    if (!(c >= -1.0 && c <= 1.0))
        return 0.0;
    return std::acos(c) * double(m_rate) / double(TwoPi);
}

void FX_HiLoFilter::paramText(int index, char* out, size_t size) const
{
    switch (index) {
    case 0:
        signedDecibelText(twelveDb(getParam(index)), out, size);
        break;
    case 2:
        frequencyText(lowCutHz(), out, size);
        break;
    case 3:
        if (const double hz = highCutHz(); hz > 0.0)
            frequencyText(hz, out, size);
        else
            plexa::copyText("Off", out, size);
        break;
    case 4:
        // One slope is all the filter has, whatever the value.
        plexa::copyText("6dB/oct", out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

void FX_HiLoFilter::render(float* frames, int count, double)
{
    for (int i = 0; i < 2 * count; i += 2) {
        for (int ch = 0; ch < 2; ++ch) {
            // The guard on both filters' inputs: the low cut's output
            // decays to 0 in silence, and would take the high cut with it.
            const float h = highPass(m_low[ch], m_lowK, frames[i + ch] + DenormalGuard);
            frames[i + ch] = m_output * lowPass(m_high[ch], m_highK, h + DenormalGuard);
        }
    }
    for (int ch = 0; ch < 2; ++ch) {
        flush(m_high[ch]);
        flush(m_low[ch]);
    }
}

// -- Parametric EQ ----------------------------------------------------------------------------

namespace {

// The section coefficient by width step (rows) and frequency (columns, in
// steps of sr/20): rows 1 to 4 serve boosts, 4 to 7 cuts.
constexpr float kParaTable[8][9] = {
    {0, 0.314f, 0.612f, 0.907f, 1.169f, 1.416f, 1.621f, 1.777f, 1.898f},
    {0, 0.312f, 0.609f, 0.892f, 1.151f, 1.388f, 1.583f, 1.73f, 1.849f},
    {0, 0.31f, 0.603f, 0.885f, 1.132f, 1.355f, 1.545f, 1.686f, 1.795f},
    {0, 0.308f, 0.591f, 0.86f, 1.092f, 1.301f, 1.472f, 1.597f, 1.691f},
    {0, 0.3f, 0.568f, 0.817f, 1.016f, 1.192f, 1.327f, 1.426f, 1.508f},
    {0, 0.292f, 0.527f, 0.727f, 0.878f, 1.003f, 1.095f, 1.158f, 1.201f},
    {0, 0.269f, 0.455f, 0.587f, 0.672f, 0.734f, 0.772f, 0.8f, 0.81f},
    {0, 0.23f, 0.343f, 0.402f, 0.433f, 0.45f, 0.459f, 0.465f, 0.46f},
};

float paraFrequency(float x)
{
    // Nine octaves, from 31.25 Hz at 0 to about 16 kHz at 1, with 707 Hz in the middle.
    return std::exp(6.2383f * x + 3.442f);
}

/// The band's gain factor: negative for a boost.
float paraGain(float x)
{
    // At its centre a section's band state settles near -2 times the input, so adding gain * band
    // multiplies the signal by 1 - 2 * gain. Solving for the gain gives this line: +20 dB is a
    // factor of 10 and needs -4.5, -20 dB is 0.1 and needs 0.45.
    return (decibels(twentyDb(x)) - 1.0f) * -0.5f;
}

/// Table entry (row, column), 0 past its edges (weighted by 0 there).
float paraEntry(int row, int column)
{
    return row < 8 && column < 9 ? kParaTable[row][column] : 0.0f;
}

} // namespace

FX_ParaEQ::FX_ParaEQ()
{
    static constexpr Parameter kParameters[] = {
        {0, "Output", Kind::None, 0.5f},  {1, "", Kind::Sync, 0.0f},        {2, "Gain 1", Kind::None, 0.5f},
        {3, "Freq 1", Kind::None, 0.5f},  {4, "Width 1", Kind::None, 0.0f}, {5, "Gain 2", Kind::None, 0.0f},
        {6, "Freq 2", Kind::None, 0.0f},  {7, "Width 2", Kind::None, 0.0f},
    };
    describe("Parametric EQ", kParameters);
}

bool FX_ParaEQ::prepare(float rate)
{
    clearStages();
    // The gains restart at 0, which is flat, so a raised band glides in from there.
    m_band[0] = m_band[1] = Band{};
    m_active = 0;
    return FXEqualizer::prepare(rate);
}

void FX_ParaEQ::clearStages()
{
    for (auto& channel : m_stage)
        channel[0] = channel[1] = Stage{};
}

// Only marks the design as out of date. However many values move between two blocks, render
// recomputes once; m_applied starts different from m_changes, so the first render designs too.
void FX_ParaEQ::parameterChanged(int index)
{
    // From 0.1 at value 0 over 1 at 0.5 to 10 at value 1, the ±20 dB that twentyDb shows.
    if (index == 0)
        m_output = std::exp(4.6052f * m_values[0] - 2.3026f);
    // The output counts too: with no band raised it decides whether the
    // audio passes untouched.
    if (index == 0 || (index >= 2 && index <= 7))
        ++m_changes;
}

FX_ParaEQ::Band FX_ParaEQ::design(int first) const
{
    Band b;
    b.target = paraGain(m_values[first]);
    const bool boost = b.target < 0.0f;
    const float width = m_values[first + 2];
    // The frequency in table columns, each a twentieth of the rate: 1 kHz at 44.1 kHz is 0.45. The
    // cap of 8 is the last column, 0.4 of the rate.
    const float d = std::min(paraFrequency(m_values[first + 1]) * 20.0f * m_invRate, 8.0f);
    const float m = 3.0f * width;
    // Damping doubles with each third of the width: 1/16 to 1/2 for a boost, 1/2 to 4 for a cut. A
    // table row is one such doubling, so row and damping must be changed together; both ranges
    // meet at row 4.
    b.damping = std::exp(2.07944f * width - (boost ? 2.7726f : 0.69315f));
    const int row = (boost ? 1 : 4) + int(m);
    const int column = int(d);
    const float fr = m - float(int(m));
    const float fc = d - float(column);
    // Interpolates along the frequency in this row and the next, then between the two rows. For a
    // boost of width 0.5 at 1 kHz and 44.1 kHz: row 2 gives 0.45 * 0.31 = 0.141, row 3 gives
    // 0.140, and fr = 0.5 takes the middle.
    const float top = paraEntry(row, column) + fc * (fc > 0.0f ? paraEntry(row, column + 1) - paraEntry(row, column) : 0.0f);
    const float bottom = fr > 0.0f ? paraEntry(row + 1, column)
                                         + fc * (fc > 0.0f ? paraEntry(row + 1, column + 1) - paraEntry(row + 1, column) : 0.0f)
                                   : top;
    b.k = stableStateVariable(top + fr * (bottom - top), b.damping);
    return b;
}

void FX_ParaEQ::recompute()
{
    m_applied = m_changes;
    Band one = design(2);
    const Band two = design(5);
    // A target of 0.01 changes the centre by a factor of 1.02 at most, under 0.2 dB, and counts as
    // flat.
    const bool firstActive = std::fabs(one.target) > 0.01f;
    const bool secondActive = std::fabs(two.target) > 0.01f;
    int active = 0;
    if (firstActive)
        active = secondActive ? 2 : 1;
    else if (secondActive)
        active = 1;
    else if (std::fabs(m_output - 1.0f) > 0.01f)
        active = 1;
    // A band keeps the gain it has reached: a new target is approached.
    const Band& first = !firstActive && secondActive ? two : one;
    m_band[0] = {first.target, m_band[0].gain, first.damping, first.k};
    m_band[1] = {two.target, m_band[1].gain, two.damping, two.k};
    if (active != m_active) {
        // A section that starts or stops leaves no state to the other.
        clearStages();
        m_active = active;
    }
}

void FX_ParaEQ::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 0:
    case 2:
    case 5:
        signedDecibelText(twentyDb(x), out, size);
        break;
    case 3:
    case 6:
        frequencyText(double(paraFrequency(x)), out, size);
        break;
    case 4:
    case 7:
        // A quarter of an octave to two octaves, doubling with each third of the value just as the
        // damping does.
        k7FormatC(out, size, "%.2f oct", std::exp(2.0794f * x - 1.3863f));
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

void FX_ParaEQ::render(float* frames, int count, double)
{
    if (m_changes != m_applied)
        recompute();
    // Leaves before the output gain as well, so the frames stay bit for bit as they came.
    if (m_active == 0)
        return;
    for (int b = 0; b < m_active; ++b) {
        Band& band = m_band[b];
        // A tenth of the remaining distance per block, not per frame, so the glide's speed depends
        // on the block length: towards -4.5 it goes 0, -0.45, -0.855. Close to the target it
        // snaps, or it would creep on.
        band.gain += 0.1f * (band.target - band.gain);
        if (std::fabs(band.target - band.gain) < 0.001f)
            band.gain = band.target;
    }
    for (int i = 0; i < 2 * count; i += 2) {
        for (int ch = 0; ch < 2; ++ch) {
            float s = frames[i + ch] + DenormalGuard;
            for (int b = 0; b < m_active; ++b) {
                const Band& band = m_band[b];
                Stage& st = m_stage[ch][b];
                // A state-variable section driven by the sum of this input and the last. low must
                // be updated after band, from its new value.
                st.band -= band.k * (band.damping * (s + st.band + st.previous) + st.low);
                st.low += band.k * st.band;
                st.previous = s;
                // The changed s feeds the next band, so the two sections run in series.
                s += band.gain * st.band;
            }
            frames[i + ch] = m_output * s;
        }
    }
    // previous is left out: it is a copy of the input and does not feed back into itself.
    for (auto& channel : m_stage) {
        for (Stage& st : channel) {
            flush(st.band);
            flush(st.low);
        }
    }
}

// -- Enhancer ---------------------------------------------------------------------------------

FX_Enhancer::FX_Enhancer()
{
    static constexpr Parameter kParameters[] = {
        {0, "Hi Depth", Kind::None, 0.5f}, {1, "", Kind::Sync, 0.0f},      {2, "Hi Tune", Kind::None, 0.5f},
        {3, "Lo Depth", Kind::None, 0.5f}, {4, "Lo Tune", Kind::None, 0.0f},
    };
    describe("Enhancer", kParameters);
}

bool FX_Enhancer::prepare(float rate)
{
    m_channel[0] = m_channel[1] = Channel{};
    m_lp1 = m_lp2 = 0.0f;
    return FXEqualizer::prepare(rate);
}

void FX_Enhancer::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 0:
        m_hiDepth = std::exp(x) - 1.0f;
        break;
    case 2:
        // Falls from 1.8 at value 0 to 0.6 at value 1. It has to be set before the next line,
        // which limits m_hiK with it.
        m_damping = 1.2f * (1.0f - x) * (1.0f - x) + 0.6f;
        m_hiK = stableStateVariable((45000.0f * x + 15000.0f) * m_invRate, m_damping);
        m_tune = 1.0f - x;
        break;
    case 3:
        m_loDepth = std::exp(1.6f * x) - 1.0f;
        break;
    case 4:
        m_loK = stableOnePole((1600.0f * x * x + 400.0f) * m_invRate);
        break;
    default:
        break;
    }
}

// These texts are linear in the value and separate from the coefficients, so a change to the
// curves in parameterChanged does not show here.
void FX_Enhancer::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 0:
    case 3:
        signedDecibelText(18.0f * x, out, size);
        break;
    case 2:
        k7FormatC(out, size, "%.0f kHz", 10.0f * x + 2.0f);
        break;
    case 4:
        k7FormatC(out, size, "%.0f Hz", 80.0f * x + 40.0f);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

void FX_Enhancer::render(float* frames, int count, double)
{
    for (int i = 0; i < 2 * count; i += 2) {
        // Uses the low-pass states from before this frame, so the low band lags by one frame. The
        // same amount goes to both channels.
        const float o = m_loDepth * (m_lp2 - 0.15f * m_lp1);
        // Taken before the channel loop, which overwrites both samples.
        const float sum = frames[i] + frames[i + 1];
        for (int ch = 0; ch < 2; ++ch) {
            Channel& c = m_channel[ch];
            const float s = frames[i + ch];
            const float m = s + c.previous - c.low - m_damping * c.band + DenormalGuard;
            c.band += m_hiK * m;
            c.low += m_hiK * c.band;
            c.previous = s;
            // Tune blends what is added: with m_tune at 0 (value 1) it is the high-pass m alone,
            // with 1 it is 2s - low - 2 band. With both depths at 0 the frame comes out as s.
            frames[i + ch] = o + s + m_hiDepth * (m + m_tune * (2.0f * s - c.low - m) - 2.0f * m_tune * c.band);
        }
        m_lp1 += (sum - m_lp1) * m_loK;
        // Takes the new m_lp1, which makes the two one-pole filters a cascade.
        m_lp2 += (m_lp1 - m_lp2) * m_loK;
    }
    flush(m_lp1);
    flush(m_lp2);
    for (Channel& c : m_channel) {
        flush(c.band);
        flush(c.low);
    }
}
