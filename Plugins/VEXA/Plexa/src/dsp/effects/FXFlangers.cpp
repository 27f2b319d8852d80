/*
 * Turns interleaved stereo frames into flanged or phased ones, in place. Each effect splits its
 * work in two: update() runs once per clock period, advances the LFO and sets a target for the
 * delay tap or the all-pass coefficients, and the per-frame lambda glides towards that target
 * while it filters, feeds back and mixes. The LFO steps in update() hard-code the clock's period
 * (256, 64 or 32 frames), so a period and its step constant must change together. prepare() clears
 * the states and restarts the clock.
 */
#include "FXFlangers.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>

using namespace plexafx;

namespace {

/// A phaser's coefficients: the centre C = ((29.5x)³ + 500) / sr - 1 and the
/// depth D = (160x)² / sr of the sweep C + D p², p the LFO in -1..1.
float phaserCentre(float x, float invRate)
{
    // With x = 0.5 at 48 kHz: 14.75³ + 500 = 3709, over 48000 is 0.077, so the centre is -0.923.
    // The cube spends most of the control's travel on low values.
    const float c = 29.5f * x;
    return (c * c * c + 500.0f) * invRate - 1.0f;
}
float phaserDepth(float x, float invRate)
{
    // With x = 0.5 at 48 kHz this is 6400 / 48000 = 0.133, so a centre of -0.923 sweeps up to
    // -0.789 at p = ±1.
    return 160.0f * x * 160.0f * x * invRate;
}

/// The LFO of the phasers, -1..1: advanced by `step`, dropped by 2 above 1.
float advanceBipolar(float phase, float step)
{
    // A loop rather than one subtraction, so a step longer than a whole cycle still ends within
    // range: 0.9 + 0.3 gives 1.2, which becomes -0.8.
    phase += step;
    while (phase > 1.0f)
        phase -= 2.0f;
    return phase;
}

} // namespace

// -- The flangers' shared part ------------------------------------------------------------------

bool FXFlange::prepareLine(float seconds, float rate)
{
    // The last tap values feed the next frame's input, so they are cleared along with the tap;
    // otherwise old sound would re-enter the fresh line. The result is that of sizing the line,
    // which prepare() passes on.
    m_tap.clear();
    m_y[0] = m_y[1] = 0.0f;
    m_clock.reset();
    return m_line.size(samplesOf(seconds, rate), 2);
}

// The feedback is negative and stays within 0 to -0.95, so each trip round the line loses level
// and the loop dies away. The default of 0.75 gives -0.7125.
void FXFlange::parameterChanged(int index)
{
    if (index == 4)
        m_fb = -0.95f * m_values[4];
    else
        FXSweep::parameterChanged(index);
}

void FXFlange::millisecondsText(float x, char* out, size_t size)
{
    k7FormatC(out, size, "%.2f ms", 12.0f * x);
}

// -- Flanger ----------------------------------------------------------------------------------

FX_Flanger::FX_Flanger() : FXFlange(256)
{
    // The first number of a row is its index in m_values, which update(), mixInto() and
    // paramText() use directly. Row 1 is left out because this flanger has no Sync.
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},           {2, "Rate", Kind::Rate, 0.5f},      {3, "Depth", Kind::Depth, 0.5f},
        {4, "Feedback", Kind::Feedback, 0.75f}, {5, "Pre Del", Kind::None, 0.5f},
    };
    describe("Flanger", kParameters);
}

bool FX_Flanger::prepare(float rate)
{
    m_phase = 0.0f;
    return prepareLine(0.025f, rate);
}

void FX_Flanger::update()
{
    // One update covers 256 frames, hence the factor: at 0.5 Hz and 48 kHz the phase moves about
    // 0.0168 radians.
    m_phase = wrapAt(m_phase + TwoPi * 256.0f * m_hz * m_invRate, TwoPi);
    // Depth and Pre Del each reach 12 ms, so the longest delay is 24 ms, which the 25 ms line from
    // prepare() has to hold. At their defaults the delay swings between 0 and 12 ms.
    const float a = 0.012f * m_rate * m_values[3];
    const float p = 0.012f * m_rate * m_values[5];
    // The sine's excursion below the pre-delay folds back: the delay never
    // goes negative.
    m_tap.aim(std::fabs(std::sin(m_phase) * a + p), m_line, m_clock.period());
}

void FX_Flanger::render(float* frames, int count, double)
{
    // The order within a frame matters: feed() needs the dry input and the previous tap values, so
    // it runs before the read replaces m_y and before mixInto() overwrites the frame.
    m_clock.run(count, [this] { update(); },
                [&](int i) {
                    feed(frames[i], frames[i + 1]);
                    m_y[0] = m_tap.read(m_line, 0);
                    m_y[1] = m_tap.read(m_line, 1);
                    mixInto(frames + i);
                    m_line.advance();
                    m_tap.move(m_line);
                });
}

void FX_Flanger::paramText(int index, char* out, size_t size) const
{
    if (index == 3 || index == 5)
        millisecondsText(m_values[index], out, size);
    else
        FX::paramText(index, out, size);
}

// -- Step Flanger -----------------------------------------------------------------------------

FX_StepFlange::FX_StepFlange() : FXFlange(64)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},           {1, "Sync", Kind::Sync, 0.0f},     {2, "Rate", Kind::Rate, 0.5f},
        {3, "Depth", Kind::Depth, 0.5f},       {4, "Feedback", Kind::Feedback, 0.75f},
        {5, "Pre Del", Kind::None, 0.5f},      {6, "Step Rate", Kind::Rate, 0.0f}, {7, "Step Depth", Kind::Mix, 0.0f},
    };
    describe("Step Flanger", kParameters);
}

bool FX_StepFlange::prepare(float rate)
{
    m_phase = m_stepPhase = m_crossfade = 0.0f;
    m_offset[0] = m_offset[1] = 0;
    // Two guard frames: a step offset reads past the tap.
    return prepareLine(0.012f, rate);
}

void FX_StepFlange::parameterChanged(int index)
{
    const float x = m_values[index];
    if (index == 1) {
        m_sync = x > 0.5f;
    } else if (index == 6) {
        // Both the free rate and the beat-based one are kept up to date whatever Sync says, so
        // switching Sync needs no recalculation. The 0.75x + 0.25 mapping must match the one in
        // paramText().
        m_stepHz = rateHz(x);
        m_stepsPerBeat = plexa::beatLength(0.75f * x + 0.25f);
    } else if (index == 2) {
        m_hz = rateHz(x);
    } else {
        FXFlange::parameterChanged(index);
    }
}

void FX_StepFlange::update()
{
    // A cycle is 4 units long, and 64 frames times 4 gives the 256. The next line folds it into a
    // triangle from 0 to 2 and back: phase 3 gives t = 1, the middle of the sweep.
    m_phase = wrapAt(m_phase + 256.0f * m_hz * m_invRate, 4.0f);
    const float t = m_phase <= 2.0f ? m_phase : 4.0f - m_phase;
    const float a = 0.004f * m_rate * m_values[3];
    const float p = 0.004f * m_rate * m_values[5];
    const float h = std::fabs((t - 1.0f) * a + p);
    const float x = m_values[7];
    // Splits the delay h between a held jump and a glide. With Step Depth 0.5 the share is 0.75,
    // so h = 200 frames gives a jump of 150 and a tap aimed at 50. At 0 the jump is 0 and the
    // sweep is smooth.
    const float depth = 2.0f * x - x * x;
    m_stepPhase += 64.0f * m_stepHz * m_invRate;
    if (m_stepPhase > 1.0f) {
        // A new step: the delay jumps by a share of the sweep, and the jump
        // is crossfaded over one period.
        m_stepPhase -= 1.0f;
        // The old offset must be saved before it is replaced, since render() fades out from it.
        m_offset[1] = m_offset[0];
        m_offset[0] = std::min(int(h * depth), m_line.frames() - 1);
        m_crossfade = 1.0f;
    }
    m_tap.aim(h * (1.0f - depth), m_line, m_clock.period());
}

void FX_StepFlange::render(float* frames, int count, double songPosition)
{
    if (m_sync) {
        // Steps on the song's beat: the phase re-aligned at every block, one
        // just past a step boundary kept above 1 so the next update steps.
        const double steps = double(m_stepsPerBeat) * songPosition;
        // For example, a running phase of 0.98 against a song phase of 0.02 differs by 0.96, so
        // the phase becomes 1.02 instead of 0.02. Without that, the block's re-alignment would
        // swallow the step.
        float phase = float(steps - std::floor(steps));
        if (m_stepPhase - phase > 0.9f)
            phase += 1.0f;
        m_stepPhase = phase;
    }
    // m_crossfade is the weight of the previous step's tap, falling from 1 to 0 in 64 frames.
    const float fade = 1.0f / float(m_clock.period());
    m_clock.run(count, [this] { update(); },
                [&](int i) {
                    feed(frames[i], frames[i + 1]);
                    const int at = m_line.wrapped(m_tap.position, m_offset[0]);
                    float y[2] = {m_line.read(at, m_tap.fraction, 0), m_line.read(at, m_tap.fraction, 1)};
                    if (m_crossfade > 0.0f) {
                        m_crossfade = std::max(0.0f, m_crossfade - fade);
                        const int before = m_line.wrapped(m_tap.position, m_offset[1]);
                        for (int c = 0; c < 2; ++c)
                            y[c] += (m_line.read(before, m_tap.fraction, c) - y[c]) * m_crossfade;
                    }
                    // The crossfaded values are what gets stored, so the feedback passes through a
                    // step without a jump as well.
                    m_y[0] = y[0];
                    m_y[1] = y[1];
                    mixInto(frames + i);
                    m_line.advance();
                    m_tap.move(m_line);
                });
}

void FX_StepFlange::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    if (index == 3 || index == 5)
        millisecondsText(x, out, size);
    else if (index == 6 && m_sync)
        plexa::beatLengthText(0.75f * x + 0.25f, out, size);
    else if (index == 6)
        k7FormatC(out, size, "%.2f Hz", rateHz(x));
    else
        FX::paramText(index, out, size);
}

// -- Phaser and Bi-Phaser -----------------------------------------------------------------------

FX_Phaser::FX_Phaser() : FX_Phaser("Phaser", 1) {}

// The number of chains is fixed for the object's life and only selects which run() the render
// uses; parameters, LFO and coefficients are the same for both.
FX_Phaser::FX_Phaser(const char* title, int chains) : m_chains(chains)
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},         {2, "Rate", Kind::Rate, 0.5f},  {3, "Depth", Kind::Depth, 0.5f},
        {4, "Feedback", Kind::Feedback, 0.0f}, {5, "Stereo", Kind::Phase, 0.5f}, {6, "Centre", Kind::None, 0.5f},
    };
    describe(title, kParameters);
}

FX_BiPhaser::FX_BiPhaser() : FX_Phaser("Bi-Phaser", 2) {}

bool FX_Phaser::prepare(float)
{
    // Channel has no default member values, so the empty parentheses are what zero it. The
    // coefficients therefore start at 0 and glide to their first target over one period.
    for (Channel& c : m_channel)
        c = Channel();
    m_phase = 0.0f;
    m_clock.reset();
    return true;
}

void FX_Phaser::update()
{
    // The phase spans 2 units a cycle, so 32 frames need a factor of 64. It jumps from 1 to -1,
    // but the sweep uses its square, which is 1 on both sides, so the coefficient doesn't jump.
    m_phase = advanceBipolar(m_phase, 64.0f * m_hz * m_invRate);
    const float c = phaserCentre(m_values[6], m_invRate);
    const float d = phaserDepth(m_values[3], m_invRate);
    // Stereo shifts the right channel by up to a full cycle: 0.5 puts it half a cycle away, while
    // 0 and 1 both line it up with the left. The sum is at most 3, so one subtraction is enough.
    float q = m_phase + 2.0f * m_values[5];
    if (q > 1.0f)
        q -= 2.0f;
    const float p[2] = {m_phase, q};
    const float k = 1.0f / float(m_clock.period());
    for (int ch = 0; ch < 2; ++ch) {
        Channel& channel = m_channel[ch];
        // The step is measured from the coefficient actually reached, so rounding errors don't
        // build up. The target passes through stableAllpass because the sum can leave the ±1
        // range: at 22050 Hz with Centre and Depth at 1 it reaches about 1.35.
        channel.increment = (stableAllpass(c + d * p[ch] * p[ch]) - channel.coefficient) * k;
    }
}

// The chain count is a template argument so that the per-frame test for the second chain is
// settled at compile time. Mix and feedback are read once per block.
template <int Chains>
void FX_Phaser::run(float* frames, int count)
{
    const float m = m_values[0];
    const float wet = powerWet(m), dry = powerDry(m);
    const float fb = 0.97f * m_values[4];
    m_clock.run(count, [this] { update(); },
                [&](int i) {
                    for (int ch = 0; ch < 2; ++ch) {
                        Channel& c = m_channel[ch];
                        const float in = frames[i + ch];
                        c.coefficient += c.increment;
                        const float a = c.coefficient;
                        // All-pass sections leave the level unchanged, so the loop's gain is fb
                        // itself, at most 0.97, and it decays.
                        float y = in + fb * c.y + DenormalGuard;
                        for (float& s : c.state[0])
                            y = lattice(s, a, y);
                        c.y = y;
                        float out = dry * in + wet * y;
                        if (Chains == 2) {
                            // The first stage's output through a second chain
                            // of the same coefficient, without feedback.
                            float y2 = out;
                            for (float& s : c.state[1])
                                y2 = lattice(s, a, y2);
                            out = dry * out + wet * y2;
                        }
                        frames[i + ch] = out;
                    }
                });
    for (Channel& c : m_channel) {
        for (auto& chain : c.state) {
            for (float& s : chain)
                flush(s);
        }
        flush(c.y);
    }
}

void FX_Phaser::render(float* frames, int count, double)
{
    if (m_chains == 2)
        run<2>(frames, count);
    else
        run<1>(frames, count);
}

// -- Deep Phaser ------------------------------------------------------------------------------

FX_DeepPhaser::FX_DeepPhaser()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},          {2, "Rate", Kind::Rate, 0.5f},      {3, "Depth", Kind::Depth, 0.5f},
        {4, "Feedback", Kind::Feedback, 0.0f}, {5, "Centre", Kind::Phase, 0.5f},   {6, "Env Mod", Kind::None, 0.5f},
        {7, "Env Rate", Kind::None, 0.0f},
    };
    describe("Deep Phaser", kParameters);
}

bool FX_DeepPhaser::prepare(float)
{
    std::fill_n(m_state, 13, 0.0f);
    m_coefficient[0] = m_coefficient[1] = 0.0f;
    m_increment[0] = m_increment[1] = 0.0f;
    m_y = m_phase = m_envelope = m_sum = 0.0f;
    m_clock.reset();
    return true;
}

void FX_DeepPhaser::parameterChanged(int index)
{
    // The squared curve hands poleCoefficient 5010 at Env Rate 0, 1260 at the middle and 10 at 1.
    if (index == 7) {
        const float r = 1.0f - m_values[7];
        m_envelopeK = poleCoefficient(r * r * 5000.0f + 10.0f, m_invRate);
    } else {
        FXSweep::parameterChanged(index);
    }
}

void FX_DeepPhaser::update()
{
    m_phase = advanceBipolar(m_phase, 64.0f * m_hz * m_invRate);
    // m_sum is the total, not the average, of the rectified input over the previous period. It has
    // to be used here before it is cleared for the next one.
    m_envelope += (m_sum - m_envelope) * m_envelopeK;
    flush(m_envelope);
    m_sum = 0.0f;
    const float c = phaserCentre(m_values[5], m_invRate);
    const float d = phaserDepth(m_values[3], m_invRate);
    const float v = d * m_phase * m_phase + c;
    // Env Mod below the middle pulls the left sweep down towards -1 as the
    // input grows, above it pushes it up towards 20 kHz.
    const float u = m_values[6] - 0.5f;
    // Both branches give v when u or e is 0, so the control has no jump at its middle. With v =
    // -0.9, e = 2 and 48 kHz, u = -0.5 gives -0.963 and u = 0.5 gives -0.068.
    const float e = m_envelope;
    float left;
    if (u < 0.0f) {
        left = std::exp(e * u) * (v + 1.0f) - 1.0f;
    } else {
        const float g = 20000.0f * m_invRate;
        left = g + std::exp(-e * u) * (v - g);
    }
    // The right sweep runs half a cycle away from the left and ignores the envelope.
    float q = m_phase + 1.0f;
    if (q > 1.0f)
        q -= 2.0f;
    const float right = c + d * q * q;
    const float k = 1.0f / float(m_clock.period());
    m_increment[0] = (stableAllpass(left) - m_coefficient[0]) * k;
    m_increment[1] = (stableAllpass(right) - m_coefficient[1]) * k;
}

void FX_DeepPhaser::render(float* frames, int count, double)
{
    const float m = m_values[0];
    // The wet gain is half of the phaser's, as the chain is fed the sum of both channels rather
    // than one.
    const float wet = m - 0.5f * m * m, dry = powerDry(m);
    const float fb = 0.8f * m_values[4];
    m_clock.run(count, [this] { update(); },
                [&](int i) {
                    const float left = frames[i];
                    const float right = frames[i + 1];
                    m_sum += std::fabs(left + right);
                    m_coefficient[0] += m_increment[0];
                    m_coefficient[1] += m_increment[1];
                    const float a = m_coefficient[0];
                    float y = left + right + DenormalGuard - fb * m_y;
                    // Ends up holding the twelfth section's input. The right output takes it
                    // through the thirteenth section, so the channels share eleven sections and
                    // differ only in the last one's coefficient; the feedback comes from the
                    // left's.
                    float y11 = 0.0f;
                    for (int s = 0; s < 12; ++s) {
                        y11 = y;
                        y = lattice(m_state[s], a, y);
                    }
                    // The sweep keeps a ripple of the guard running
                    // through the loop in silence; where it crosses 0 it
                    // must not land on a denormal.
                    y = dropTiny(y);
                    m_y = y;
                    const float z = dropTiny(lattice(m_state[12], m_coefficient[1], y11));
                    frames[i] = dry * left + wet * y;
                    frames[i + 1] = dry * right + wet * z;
                });
    for (float& s : m_state)
        flush(s);
    flush(m_y);
}

void FX_DeepPhaser::paramText(int index, char* out, size_t size) const
{
    // Shows the middle position, where the envelope has no effect, as 0 %, and the ends as -100 %
    // and 100 %.
    if (index == 6)
        k7FormatC(out, size, "%.0f %%", 200.0f * m_values[6] - 100.0f);
    else
        FX::paramText(index, out, size);
}
