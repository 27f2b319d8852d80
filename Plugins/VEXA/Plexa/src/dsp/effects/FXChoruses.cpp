/*
 * Implements a family of chorus effects on one plan: a slow oscillator sets the delays of taps on
 * a short line, and the delayed copies are mixed with the dry input. In each class prepare sizes
 * the line and resets the phases, and update moves the phases on and aims the taps. render hands
 * update and a per-frame function to the clock; the latter stores the input and reads the taps,
 * then advances the line and moves the taps. The last class sends its chorus output on through a
 * reverb.
 */
#include "FXChoruses.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>

using namespace plexafx;

namespace {

/// The sine choruses' depth (samples): sr min(0.02 / f, 0.024) x² / divisor,
/// so a fast LFO sweeps a shorter stretch of the line.
float sineDepth(float rate, float hz, float x, float divisor)
{
    // Up to about 0.83 Hz the cap of 0.024 s holds; at 2 Hz 0.01 s is left, which is 441 samples
    // at 44.1 kHz before x² and the divisor.
    return rate * std::min(0.02f / hz, 0.024f) * x * x / divisor;
}

/// The triangle choruses' depth (samples): x² (0.048 - 0.032 Rate) sr.
float triangleDepth(float rate, float rateValue, float x)
{
    // Rate 0 allows a sweep of 48 ms and Rate 1 one of 16 ms. For a triangle that peaks at 1, the
    // longest pre-delay of 24 ms brings this to 72 ms, inside the 100 ms lines of the effects that
    // use it.
    return x * x * (0.048f - 0.032f * rateValue) * rate;
}

/// The pre-delay (samples) of a Pre Del value: up to 24 ms, at least one
/// sample.
float preDelay(float rate, float x)
{
    return x * 0.024f * rate + 1.0f;
}

void preDelayText(float x, char* out, size_t size)
{
    k7FormatC(out, size, "%4.1f ms", 24.0f * x);
}

// How many sweeps a second each chorus's (first) LFO makes per hertz of the
// Rate value's nominal frequency: its step per update over the update
// period and a cycle (2 pi for the sines, 2 for the triangles).
constexpr double kChorusSweeps = 677.298828125 / (256.0 * 6.283185307179586);
constexpr double kQuadChorusSweeps = 108.8 / (256.0 * 2.0);
constexpr double kSpaceChorusSweeps = 116.352 / (256.0 * 2.0);
// Matches the step of 32 * 2 pi * 0.842152 in this effect's update, with an update every 32
// frames; a change to one must be made in the other.
constexpr double kEnsembleSweeps = 0.842152;
constexpr double kChoRevSweeps = 256.0 / (256.0 * 2.0);

/// "Rate" as the sweep runs: its cycles a second, or seconds a cycle.
void sweepRateText(float x, double sweepsPerHz, char* out, size_t size)
{
    // A nominal 1 Hz in Chorus reads as about 0.42 sweeps a second; its second oscillator, at
    // about 0.59, is not shown.
    plexa::cycleText(sweepsPerHz * double(rateHz(x)), out, size);
}

/// The power law's gains: wet (2m - m²) times the effect's scale, dry 1 - m².
struct PowerGains
{
    // At m = 0.5 both laws give 0.75, so wet and dry together exceed 1 before the scale. The scale
    // makes up for wet signals that sum both channels and several taps.
    explicit PowerGains(float m, float wetScale = 1.0f) : wet(powerWet(m) * wetScale), dry(powerDry(m)) {}
    float wet;
    float dry;
};

} // namespace

// -- Chorus -----------------------------------------------------------------------------------

FX_Chorus::FX_Chorus()
{
    // The first number of each entry is the index into m_values, which paramText also tests; 1 is
    // left out.
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},
        {2, "Rate", Kind::Rate, 0.5f},
        {3, "Depth", Kind::Depth, 0.5f},
        {4, "Pre Del", Kind::None, 0.0f},
    };
    describe("Chorus", kParameters);
}

void FX_Chorus::targets(float& wet, float& dry) const
{
    // One tap reads left plus right, so 0.5 brings equal channels back to their own level.
    const PowerGains g(m_values[0], 0.5f);
    wet = g.wet;
    dry = g.dry;
}

bool FX_Chorus::prepare(float rate)
{
    m_phase[0] = m_phase[1] = 0.0f;
    for (GlideTap& tap : m_tap)
        tap.clear();
    m_clock.reset();
    // The gains start at their targets, so the first block does not glide from old values.
    targets(m_wet, m_dry);
    // Full depth at a slow rate and full pre-delay need 24 + 24 ms and one sample, about 2118 of
    // the 2205 samples at 44.1 kHz; a deeper sweep would need a longer line.
    return m_line.size(samplesOf(0.05f, rate), 1);
}

void FX_Chorus::update()
{
    const float step = 677.298828125f * m_hz * m_invRate;
    m_phase[0] = wrapAt(m_phase[0] + step, TwoPi);
    // At 1.41 times the speed the right sweep keeps drifting against the left, so the sides do not
    // move in step.
    m_phase[1] = wrapAt(m_phase[1] + 1.41f * step, TwoPi);
    const float a = sineDepth(m_rate, m_hz, m_values[3], 2.0f);
    const float p = preDelay(m_rate, m_values[4]);
    // Adding 1 keeps the sweep from going below zero, so the delay stays between p and p + 2a.
    m_tap[0].aim((std::sin(m_phase[0]) + 1.0f) * a + p, m_line, m_clock.period());
    m_tap[1].aim((std::cos(m_phase[1]) + 1.0f) * a + p, m_line, m_clock.period());
}

void FX_Chorus::render(float* frames, int count, double)
{
    float wetTarget, dryTarget;
    targets(wetTarget, dryTarget);
    // In blocks of up to 1000 frames each frame closes a thousandth of the gap: 512 frames cover
    // 51.2 %, and the next block starts again from what is left.
    const float wetStep = glideStep(m_wet, wetTarget, count);
    const float dryStep = glideStep(m_dry, dryTarget, count);
    float wet = m_wet, dry = m_dry;
    m_clock.run(count, [this] { update(); },
              [&](int i) {
                  wet += wetStep;
                  dry += dryStep;
                  const float left = frames[i];
                  const float right = frames[i + 1];
                  frames[i] = wet * m_tap[0].read(m_line) + dry * left;
                  frames[i + 1] = wet * m_tap[1].read(m_line) + dry * right;
                  m_line.put(0, left + right);
                  m_line.advance();
                  m_tap[0].move(m_line);
                  m_tap[1].move(m_line);
              });
    m_wet = wet;
    m_dry = dry;
}

void FX_Chorus::paramText(int index, char* out, size_t size) const
{
    if (index == 2)
        sweepRateText(m_values[2], kChorusSweeps, out, size);
    else if (index == 4)
        preDelayText(m_values[4], out, size);
    else
        FX::paramText(index, out, size);
}

// -- Quad Chorus ------------------------------------------------------------------------------

FX_QuadChorus::FX_QuadChorus()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},       {2, "Rate", Kind::Rate, 0.5f}, {3, "Depth", Kind::Depth, 0.5f},
        {4, "Pre Del", Kind::None, 0.0f},  {5, "Tone", Kind::None, 0.0f}, {6, "Feedback", Kind::None, 0.0f},
    };
    describe("Quad Chorus", kParameters);
}

bool FX_QuadChorus::prepare(float rate)
{
    m_phase[0] = m_phase[1] = 0.0f;
    for (GlideTap& tap : m_tap)
        tap.clear();
    m_band = m_low = 0.0f;
    m_clock.reset();
    return m_line.size(samplesOf(0.1f, rate), 1);
}

void FX_QuadChorus::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 5) {
        // Above the middle the feedback keeps what a high-pass lets through,
        // from the middle down what a low-pass does.
        m_highs = x > 0.5f;
        // Around the middle nearly everything passes on either side of the switch: the low-pass
        // stands at 44000 Hz at 0.5, the high-pass at 50 Hz just above. The ends are 4000 Hz at 0
        // and 8050 Hz at 1.
        const float hz = m_highs ? 50.0f + 32000.0f * (x - 0.5f) * (x - 0.5f) : 4000.0f + 160000.0f * x * x;
        m_g = stableSvf(hz * m_invRate);
    } else if (index == 6) {
        // Negative, so the feedback is inverted, from -0.01 to -0.24. render sums four taps, which
        // makes at most 0.96 of the line's level on the way into the filter.
        m_fb = -0.01f - 0.23f * x;
    } else {
        FXSweep::parameterChanged(index);
    }
}

void FX_QuadChorus::update()
{
    const float step = 108.8f * m_hz * m_invRate;
    m_phase[0] = wrapAt(m_phase[0] + step, 2.0f);
    m_phase[1] = wrapAt(m_phase[1] + 1.41f * step, 2.0f);
    const float t1 = triangle(m_phase[0]);
    const float t2 = triangle(m_phase[1]);
    const float a = triangleDepth(m_rate, m_values[2], m_values[3]);
    const float p = preDelay(m_rate, m_values[4]);
    const int k = m_clock.period();
    // The two taps of a side move against each other: their delays add up to a + 2p at any phase,
    // so one shortens while the other lengthens.
    m_tap[0].aim(t1 * a + p, m_line, k);
    m_tap[1].aim((1.0f - t1) * a + p, m_line, k);
    m_tap[2].aim(t2 * a + p, m_line, k);
    m_tap[3].aim((1.0f - t2) * a + p, m_line, k);
}

void FX_QuadChorus::render(float* frames, int count, double)
{
    // Each side adds two taps of the summed input, four times one channel when both are equal,
    // hence a quarter.
    const PowerGains gains(m_values[0], 0.25f);
    const float g = m_g, fb = m_fb;
    float band = m_band, low = m_low;
    m_clock.run(count, [this] { update(); },
              [&](int i) {
                  const float left = frames[i];
                  const float right = frames[i + 1];
                  const float hl = m_tap[0].read(m_line) + m_tap[1].read(m_line);
                  const float hr = m_tap[2].read(m_line) + m_tap[3].read(m_line);
                  frames[i] = gains.dry * left + gains.wet * hl;
                  frames[i + 1] = gains.dry * right + gains.wet * hr;
                  // Input and feedback both pass this filter, so Tone colours the first repeat as
                  // well as the later ones. Its damping is 1.
                  const float h = left + right + DenormalGuard - low - band + (hl + hr) * fb;
                  band += g * h;
                  low += g * band;
                  m_line.put(0, m_highs ? h : low);
                  m_line.advance();
                  for (GlideTap& tap : m_tap)
                      tap.move(m_line);
              });
    flush(band);
    flush(low);
    m_band = band;
    m_low = low;
}

void FX_QuadChorus::paramText(int index, char* out, size_t size) const
{
    if (index == 2)
        sweepRateText(m_values[2], kQuadChorusSweeps, out, size);
    else if (index == 4)
        preDelayText(m_values[4], out, size);
    else if (index == 5)
        k7FormatC(out, size, "%.0f %%", 200.0f * m_values[5] - 100.0f);
    else
        FX::paramText(index, out, size);
}

// -- Space Chorus -----------------------------------------------------------------------------

FX_SpaceChorus::FX_SpaceChorus()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},      {2, "Rate", Kind::Rate, 0.5f},      {3, "Depth", Kind::Depth, 0.5f},
        {4, "Pre Del", Kind::None, 0.0f}, {5, "Crossover", Kind::None, 0.0f},
    };
    describe("Space Chorus", kParameters);
}

bool FX_SpaceChorus::prepare(float rate)
{
    m_phase = 0.0f;
    for (GlideTap& tap : m_tap)
        tap.clear();
    for (int c = 0; c < 2; ++c)
        m_band[c] = m_low[c] = 0.0f;
    m_clock.reset();
    // The wet gain here is Mix itself, not the power law's 2m - m²: at 0.5 wet is 0.5 and dry
    // 0.75. render glides towards the same pair.
    m_wet = m_values[0];
    m_dry = powerDry(m_values[0]);
    return m_line.size(samplesOf(0.1f, rate), 2);
}

void FX_SpaceChorus::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 5)
        m_c = stableSvf((10000.0f * x * x + 50.0f) * m_invRate);
    else
        FXSweep::parameterChanged(index);
}

void FX_SpaceChorus::update()
{
    m_phase = wrapAt(m_phase + 116.352f * m_hz * m_invRate, 2.0f);
    const float t = triangle(m_phase);
    const float a = triangleDepth(m_rate, m_values[2], m_values[3]);
    const float p = preDelay(m_rate, m_values[4]);
    m_tap[0].aim(t * a + p, m_line, m_clock.period());
    m_tap[1].aim((1.0f - t) * a + p, m_line, m_clock.period());
}

void FX_SpaceChorus::render(float* frames, int count, double)
{
    const float m = m_values[0];
    const float wetStep = glideStep(m_wet, m, count);
    const float dryStep = glideStep(m_dry, powerDry(m), count);
    float wet = m_wet, dry = m_dry;
    const float c = m_c;
    m_clock.run(count, [this] { update(); },
              [&](int i) {
                  wet += wetStep;
                  dry += dryStep;
                  // Each channel's highs enter its line; its lows stay dry.
                  for (int ch = 0; ch < 2; ++ch) {
                      // frames still holds the unprocessed input here, so both channels must be
                      // filtered before the outputs are written below.
                      const float h = frames[i + ch] + DenormalGuard - m_low[ch] - m_band[ch];
                      m_band[ch] += c * h;
                      m_low[ch] += c * m_band[ch];
                      m_line.put(ch, h);
                  }
                  const float g = m_tap[0].read(m_line, 0);
                  const float f = m_tap[1].read(m_line, 1);
                  // The delayed highs enter the two sides with opposite signs, so they cancel when
                  // left and right are summed, leaving the lows and the dry signal.
                  frames[i] = (f - g + m_low[0]) * wet + frames[i] * dry;
                  frames[i + 1] = (g - f + m_low[1]) * wet + frames[i + 1] * dry;
                  m_line.advance();
                  m_tap[0].move(m_line);
                  m_tap[1].move(m_line);
              });
    m_wet = wet;
    m_dry = dry;
    for (int ch = 0; ch < 2; ++ch) {
        flush(m_band[ch]);
        flush(m_low[ch]);
    }
}

void FX_SpaceChorus::paramText(int index, char* out, size_t size) const
{
    if (index == 2)
        sweepRateText(m_values[2], kSpaceChorusSweeps, out, size);
    else if (index == 4)
        preDelayText(m_values[4], out, size);
    else
        FX::paramText(index, out, size);
}

// -- Ensemble ---------------------------------------------------------------------------------

FX_Ensemble::FX_Ensemble()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},      {2, "Rate", Kind::Rate, 0.5f},  {3, "Depth", Kind::Depth, 0.5f},
        {4, "Shimmer", Kind::None, 0.0f}, {5, "Width", Kind::None, 0.0f},
    };
    describe("Ensemble", kParameters);
}

bool FX_Ensemble::prepare(float rate)
{
    m_phase = 0.0f;
    for (GlideTap& tap : m_tap)
        tap.clear();
    m_clock.reset();
    // Depth and Shimmer at full give a delay of 3a, at most 18 ms, well within the 50 ms line.
    return m_line.size(samplesOf(0.05f, rate), 1);
}

void FX_Ensemble::update()
{
    m_phase = wrapAt(m_phase + 32.0f * TwoPi * 0.842152f * m_hz * m_invRate, TwoPi);
    const float a = sineDepth(m_rate, m_hz, m_values[3], 4.0f);
    const float s = m_values[4] * m_values[4] / 4.0f;
    // Each tap on the slow sine plus a fast multiple of it (the shimmer),
    // the three a third of the slow cycle apart.
    const float phi = m_phase, phi2 = m_phase + 2.0f, phi3 = m_phase + 4.0f;
    const int k = m_clock.period();
    // The fast factors 9, 8 and 7 are whole numbers, so the shimmer stays continuous when m_phase
    // wraps at 2 pi; a fractional factor would make the delay jump there.
    m_tap[0].aim(a * ((std::sin(9.0f * phi) + 1.0f) * s + std::sin(phi) + 1.5f), m_line, k);
    m_tap[1].aim(a * ((std::sin(8.0f * phi2) + 1.0f) * s + std::sin(phi2) + 1.5f), m_line, k);
    m_tap[2].aim(a * ((std::sin(7.0f * phi3) + 1.0f) * s + std::sin(phi3) + 1.0f), m_line, k);
}

void FX_Ensemble::render(float* frames, int count, double)
{
    const PowerGains gains(m_values[0], 0.2f);
    const float width = 1.2f * m_values[5];
    m_clock.run(count, [this] { update(); },
              [&](int i) {
                  const float left = frames[i];
                  const float right = frames[i + 1];
                  // Stored before the taps are read, unlike in Chorus: with Depth at 0 all three
                  // delays are 0 and ask for this very frame.
                  m_line.put(0, left + right);
                  const float w = m_tap[0].read(m_line);
                  const float e = m_tap[1].read(m_line);
                  const float j = m_tap[2].read(m_line);
                  const float sum = w + e + j;
                  // Width 0 gives both sides the same wet signal. At 1 the factor is 1.2, so the
                  // left takes 2.2w - 0.2e + j and the right -0.2w + 2.2e + j.
                  const float difference = (w - e) * width;
                  frames[i] = (sum + difference) * gains.wet + gains.dry * left;
                  frames[i + 1] = (sum - difference) * gains.wet + gains.dry * right;
                  m_line.advance();
                  for (GlideTap& tap : m_tap)
                      tap.move(m_line);
              });
}

void FX_Ensemble::paramText(int index, char* out, size_t size) const
{
    if (index == 2)
        sweepRateText(m_values[2], kEnsembleSweeps, out, size);
    else
        FX::paramText(index, out, size);
}

// -- Chorus + Reverb --------------------------------------------------------------------------

FX_ChoRev::FX_ChoRev()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},        {2, "Rate", Kind::Rate, 0.5f},      {3, "Depth", Kind::Depth, 0.5f},
        {4, "Cho<>Rev", Kind::None, 0.0f},  {5, "Rev Time", Kind::None, 0.0f},  {6, "Pre Del", Kind::None, 0.0f},
        {7, "Damping", Kind::HFDamp, 0.0f}, {8, "Lo Cut", Kind::None, 0.0f},    {9, "Hi Cut", Kind::HFDamp, 0.0f},
    };
    describe("Cho+Rev", kParameters);
}

float FX_ChoRev::chorusAmount() const
{
    const float cr = m_values[4];
    // The reverb's own mix is cr times Mix: with both at 0.5 the chorus gets 0.375 and the reverb
    // 0.25. At cr = 1 the chorus is off.
    return (1.0f - cr * cr) * m_values[0];
}

bool FX_ChoRev::prepare(float rate)
{
    m_reverb.setSampleRate(rate);
    m_phase = 0.0f;
    for (GlideTap& tap : m_tap)
        tap.clear();
    m_clock.reset();
    // A fixed 6 ms and one sample, because Pre Del in this effect goes to the reverb.
    m_base = 0.006f * rate + 1.0f;
    return m_line.size(samplesOf(0.05f, rate), 1) && m_reverb.isPrepared();
}

void FX_ChoRev::parameterChanged(int index)
{
    const float x = m_values[index];
    // Both values enter the product, so a change of either must send it anew.
    if (index == 0 || index == 4)
        m_reverb.setParam(0, m_values[4] * m_values[0]);
    else if (index >= 5 && index <= 9)
        m_reverb.setParam(index - 3, x); // Time, Pre Del, HF Damp, Low EQ, Hi EQ
    else
        FXSweep::parameterChanged(index);
}

void FX_ChoRev::update()
{
    m_phase = wrapAt(m_phase + 256.0f * m_hz * m_invRate, 2.0f);
    const float t = triangle(m_phase);
    const float a = sineDepth(m_rate, m_hz, m_values[3], 2.0f);
    m_tap[0].aim(t * a + m_base, m_line, m_clock.period());
    m_tap[1].aim(a - t * a + m_base, m_line, m_clock.period());
}

void FX_ChoRev::render(float* frames, int count, double songPosition)
{
    const PowerGains gains(chorusAmount(), 0.5f);
    m_clock.run(count, [this] { update(); },
              [&](int i) {
                  const float left = frames[i];
                  const float right = frames[i + 1];
                  frames[i] = gains.wet * m_tap[0].read(m_line) + gains.dry * left;
                  frames[i + 1] = gains.wet * m_tap[1].read(m_line) + gains.dry * right;
                  m_line.put(0, left + right);
                  m_line.advance();
                  m_tap[0].move(m_line);
                  m_tap[1].move(m_line);
              });
    // The reverb runs whenever the chorus does: its block is never silent.
    uint8_t silent = 0;
    // Works in place on the chorus output, so the two run in series and the reverb also takes in
    // the dry part.
    m_reverb.process(frames, count, songPosition, &silent);
}

void FX_ChoRev::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 2)
        sweepRateText(x, kChoRevSweeps, out, size);
    else if (index == 5)
        plexa::decayText(FX_HallRev::decayOf(x), out, size);
    else if (index == 6)
        k7FormatC(out, size, "%.0f ms", 400.0f * x * x);
    else
        FX::paramText(index, out, size);
}
