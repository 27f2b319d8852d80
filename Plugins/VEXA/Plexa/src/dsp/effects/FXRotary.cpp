/*
 * Two rotary speaker simulations that share their speed handling. Parameter changes set target
 * speeds and filter coefficients. In render a clock interleaves controlStep, which moves the
 * rotors and aims the gains, sweeps and delays, with a per-frame part that splits the summed input
 * into drum lows and horn highs and mixes both with the dry signal. Speeds are phase advances per
 * control step, not per frame, so turnIdle has to convert. While idle no audio is computed, but
 * the horn keeps turning and its position is still published. prepare clears the state before the
 * first block.
 */
#include "FXRotary.h"

#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"

#include <cmath>

using namespace plexafx;

namespace {

/// How far the idle horn is eased towards its target speed over `count`
/// frames: their share of a second, at most a tenth.
float idleEase(int count, float invRate)
{
    // At 48 kHz a block of 480 frames gives 0.01; from 4800 frames on, the cap of 0.1 applies, so
    // a long block cannot overshoot the target.
    return std::min(float(count) * invRate, 0.1f);
}

// The plus flag prints a sign for positive values too, so 25 reads "+25 %".
void signedPercentText(float percent, char* out, size_t size)
{
    k7FormatC(out, size, "%+.0f %%", percent);
}

} // namespace

// -- The cabinets' shared part ------------------------------------------------------------------

void FXRotor::setSharedValues(float* block)
{
    FX::setSharedValues(block);
    // Only the pointer is kept, so the block has to stay valid for as long as the effect uses it.
    m_block = block;
}

// Parameter 1 sets no sound value here: it arms jump() for the next two rendered blocks. Derived
// effects must pass on the indices they don't handle themselves, or this is lost.
void FXRotor::parameterChanged(int index)
{
    if (index == 1)
        m_jumps = 2;
}

// Skips the acceleration: while jumps are armed, each call sets both speeds to their targets, uses
// up one jump and returns true, so the caller can also place the phases.
bool FXRotor::jump()
{
    if (m_jumps <= 0)
        return false;
    m_hornSpeed = m_hornTarget;
    m_drumSpeed = m_drumTarget;
    --m_jumps;
    return true;
}

// Stands in for the control steps of a silent block. The phase moves by speed times count /
// stepFrames, the number of steps the block would have had: 256 frames with steps of 32 make 8.
// Wrapping is left to the caller, as the two effects use different phase ranges, and the drum is
// not moved.
void FXRotor::turnIdle(int count, int stepFrames)
{
    m_hornSpeed += idleEase(count, m_invRate) * (m_hornTarget - m_hornSpeed);
    m_hornPhase += m_hornSpeed * float(count) / float(stepFrames);
}

// -- Rotary -----------------------------------------------------------------------------------

FX_Rotary::FX_Rotary()
{
    // The first number of each entry is the index that m_values and the switches below use. Index
    // 1 is not listed; FXRotor answers it.
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},      {2, "Rate", Kind::Rate, 0.5f},    {3, "Dirt", Kind::Depth, 0.5f},
        {4, "Lo/Hi", Kind::None, 0.0f},   {5, "Width", Kind::None, 0.0f},   {6, "Hi Spd", Kind::None, 0.0f},
        {7, "Lo Spd", Kind::None, 0.0f},  {8, "Hi Acc", Kind::None, 0.0f},  {9, "Lo Acc", Kind::None, 0.0f},
        {10, "Tone", Kind::None, 0.0f},
    };
    describe("Rotary", kParameters);
}

bool FX_Rotary::prepare(float rate)
{
    setTailLength(samplesOf(0.01f, rate));
    m_clock.reset();
    m_hornPhase = m_hornSpeed = m_drumPhase = m_drumSpeed = 0.0f;
    m_coefficient[0] = m_coefficient[1] = 0.0f;
    m_increment[0] = m_increment[1] = 0.0f;
    for (auto& chain : m_allpass)
        std::fill_n(chain, 5, 0.0f);
    m_crossBand = m_crossLow = m_toneBand = m_toneLow = 0.0f;
    m_drumGain[0] = m_drumGain[1] = 0.0f;
    // The all-pass target is m_u * phase * phase + m_v. At 48 kHz it runs from -0.8625 at phase 0
    // to 0.0125 at phase 1 or -1.
    m_u = 42000.0f * m_invRate;
    m_v = 6600.0f * m_invRate - 1.0f;
    m_doppler = 0.0003f * rate;
    m_read = 0;
    m_readFraction = 0.0f;
    // controlStep asks for at most three times m_doppler, 0.9 ms, which the 1 ms line has to hold.
    // Raising the Doppler depth means a longer line.
    return m_line.size(samplesOf(0.001f, rate), 1);
}

void FX_Rotary::updateSpeeds()
{
    // The two speed values scale by e^-1 to e^1, about 0.37 to 2.72, with 1 at the middle.
    const float h = 64.0f * m_invRate * std::exp(2.0f * (m_values[6] - 0.5f));
    const float g = 64.0f * m_invRate * std::exp(2.0f * (m_values[7] - 0.5f));
    // The factor 2.9 keeps the result at 2 even for a value of 1: below about 0.345 is stop, up to
    // about 0.69 slow, above that fast.
    switch (int(2.9f * m_values[2])) {
    case 0:
        m_hornTarget = m_drumTarget = 0.0f;
        break;
    case 1:
        m_hornTarget = 0.85f * h;
        m_drumTarget = 1.42f * g;
        break;
    default:
        // At 48 kHz and a middle setting this is 480 / 48000 = 0.01 per control step, so a horn
        // turn, 2 wide in phase, takes 200 steps.
        m_hornTarget = 7.5f * h;
        m_drumTarget = 6.63f * g;
        break;
    }
}

void FX_Rotary::parameterChanged(int index)
{
    const float x = m_values[index];
    // The corner and the acceleration are worked out for whichever index came in, but only the
    // cases that use them read them. The corner goes from 200 Hz at 0 over 800 Hz at 0.5 to 2600
    // Hz at 1; the acceleration factor from about 0.1 to 10.
    const float corner = 2.0f * Pi * (200.0f + 2400.0f * x * x) * m_invRate;
    const float acceleration = std::exp(4.6f * (x - 0.5f)) * m_invRate * m_invRate;
    switch (index) {
    case 0:
    case 3: {
        const float f = 0.5f * m_values[0];
        // Mix 0.5 gives f = 0.25 and a dry gain of 0.875; at full Mix the dry gain is still 0.5.
        // More Dirt lowers the wet gain, at full Mix from 0.35 to 0.2.
        m_dry = 1.0f - 2.0f * f * f;
        m_wet = f * (0.7f - 0.3f * m_values[3]);
        break;
    }
    case 2:
    case 6:
    case 7:
        updateSpeeds();
        break;
    case 4:
        m_crossK = stableSvf(corner);
        break;
    case 8:
        m_hornAccel = acceleration * 14000.0f;
        break;
    case 9:
        m_drumAccel = acceleration * 7000.0f;
        break;
    case 10:
        m_toneK = stableSvf(corner);
        break;
    default:
        FXRotor::parameterChanged(index);
        break;
    }
}

// Runs once per clock period. The horn phase stays within -1 to 1 and the drum phase within -2 to
// 2; one correction is enough because a step is far smaller than a turn. What is derived from them
// uses the square, cosine or absolute value, so both ends of a range match and the wrap makes no
// jump.
void FX_Rotary::controlStep()
{
    const float width = m_values[5];
    accelerate(m_hornSpeed, m_hornTarget, m_hornAccel);
    m_hornPhase += m_hornSpeed;
    if (m_hornPhase > 1.0f)
        m_hornPhase -= 2.0f;
    else if (m_hornPhase < -1.0f)
        m_hornPhase += 2.0f;

    // The horn sweeps an all-pass chain on each side, the right one Width
    // later in its turn.
    const float k = 1.0f / float(m_clock.period());
    float b = m_hornPhase + width;
    if (b > 1.0f)
        b -= 2.0f;
    const float targets[2] = {m_u * m_hornPhase * m_hornPhase + m_v, m_u * b * b + m_v};
    // The increment spreads the way to the target over one period; render adds it after each
    // frame.
    for (int c = 0; c < 2; ++c)
        m_increment[c] = (stableAllpass(targets[c]) - m_coefficient[c]) * k;

    // The Doppler delay follows the horn's distance.
    const float delay = m_doppler * (std::cos(Pi * (m_hornPhase + 0.5f * width)) + 2.0f);
    const int whole = int(delay);
    // Older frames lie at higher indices, so the delay is added to the write position, and render
    // counts m_read down to keep the delay constant until the next step.
    m_read = (m_line.write() + whole) % m_line.frames();
    m_readFraction = delay - float(whole);

    accelerate(m_drumSpeed, m_drumTarget, m_drumAccel);
    m_drumPhase += m_drumSpeed;
    if (m_drumPhase > 2.0f)
        m_drumPhase -= 4.0f;
    else if (m_drumPhase < -2.0f)
        m_drumPhase += 4.0f;
    const float p = width + m_drumPhase;
    // The gain runs from 0.7 at phase 0 to the cap of 2, reached from 1.3 on either side. For the
    // right side, a sum above 2 is folded back by a turn of 4: 3 counts as -1, so 1.
    m_drumGain[0] = std::min(std::fabs(m_drumPhase) + 0.7f, 2.0f);
    m_drumGain[1] = std::min((p > 2.0f ? std::fabs(p - 4.0f) : std::fabs(p)) + 0.7f, 2.0f);
}

void FX_Rotary::render(float* frames, int count, double)
{
    // The value falls as the horn turns and passes through 0 to 8 twice per turn: phase 0.25 and
    // phase -0.75 both give 6.
    publish(std::fmod(8.0f - 8.0f * m_hornPhase, 8.0f));
    // jump() must stand first, so that it is called, and uses up its count, even when the horn
    // isn't stopping.
    if (jump() && m_hornTarget == 0.0f)
        m_hornPhase = m_drumPhase = 0.5f * m_values[5];
    const float dirt = m_values[3];
    const float wet = m_wet, dry = m_dry;
    const float crossK = m_crossK, toneK = m_toneK;
    const int frames1 = m_line.frames();
    m_clock.run(count, [this] { controlStep(); },
                [&](int i) {
                    const float left = frames[i];
                    const float right = frames[i + 1];
                    const float s = left + right + DenormalGuard;
                    // The crossover: the drum takes the (inverted) lows, the
                    // horn the highs and the delayed, toned signal.
                    const float hp = s + m_crossLow + m_crossBand;
                    // With these signs a constant input s settles at m_crossLow = -s with hp and
                    // the band at 0. That is why the horn is subtracted in the output: both parts
                    // then carry the same inverted polarity.
                    m_crossBand -= crossK * hp;
                    m_crossLow += crossK * m_crossBand;
                    // The band clips once it passes 0.1 in size, whatever the Dirt, and Dirt sets
                    // the ceiling. As it is scaled by Dirt again below, a setting of 0.5 takes off
                    // at most 0.25.
                    const float grit = std::max(-dirt, std::min(10.0f * dirt * m_crossBand, dirt));
                    m_line.put(0, s);
                    m_line.advance();
                    const float delayed = m_line.read(m_read, m_readFraction);
                    if (--m_read < 0)
                        m_read = frames1 - 1;
                    const float toned = delayed - dirt * grit;
                    m_toneBand -= toneK * (toned + m_toneBand + m_toneLow);
                    m_toneLow += toneK * m_toneBand;
                    const float horn = hp + m_toneBand;
                    float y[2] = {horn, horn};
                    for (int c = 0; c < 2; ++c) {
                        // Both sides start from the same horn signal; only the coefficients
                        // differ, which makes the stereo image. Each section needs its own state.
                        for (float& state : m_allpass[c])
                            y[c] = lattice(state, m_coefficient[c], y[c]);
                    }
                    frames[i] = (m_drumGain[0] * m_crossLow - y[0]) * wet + left * dry;
                    frames[i + 1] = (m_drumGain[1] * m_crossLow - y[1]) * wet + right * dry;
                    m_coefficient[0] += m_increment[0];
                    m_coefficient[1] += m_increment[1];
                });
    flush(m_crossBand);
    flush(m_crossLow);
    flush(m_toneBand);
    flush(m_toneLow);
    for (auto& chain : m_allpass) {
        for (float& state : chain)
            flush(state);
    }
}

void FX_Rotary::idle(int count)
{
    publish(std::fmod(8.0f - 8.0f * m_hornPhase, 8.0f));
    turnIdle(count, m_clock.period());
    // A long block may move more than one turn, so fmod replaces the single subtraction of
    // controlStep: 3.4 becomes -0.6.
    if (m_hornPhase > 1.0f)
        m_hornPhase = std::fmod(m_hornPhase + 1.0f, 2.0f) - 1.0f;
}

void FX_Rotary::paramText(int index, char* out, size_t size) const
{
    static const char* const kSpeeds[] = {"Stop", "Slow", "Fast"};
    const float x = getParam(index);
    switch (index) {
    case 2:
        // Must split the value exactly as updateSpeeds does, or the text names a different speed
        // from the one running.
        plexa::copyText(kSpeeds[int(2.9f * x)], out, size);
        break;
    case 4:
    case 10:
        k7FormatC(out, size, "%.0f Hz", 200.0f + 2400.0f * x * x);
        break;
    case 5:
        // Width is added to a phase whose full turn is 2, so a value of 1 is half a turn.
        k7FormatC(out, size, "%.0f deg", 180.0f * x);
        break;
    case 6:
    case 7:
    case 8:
        signedPercentText(200.0f * x - 100.0f, out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

// -- Rotary Speaker 2 ---------------------------------------------------------------------------

namespace {

/// The horn's level over its turn, in 16 steps (the last repeats the first).
constexpr float kHornLevels[17] = {0.31f, 0.28f, 0.32f, 0.13f, 0.05f, 0.24f, 0.5f,  0.77f, 0.97f,
                                   0.67f, 0.33f, 0.28f, 0.21f, 0.28f, 0.16f, 0.38f, 0.31f};
/// The right horn's place in the table, behind the left one.
constexpr int kRightHornOffset = 3;

// Blends linearly between two entries; step must be 0 to 15, as the entry after it is read too.
// Step 8 with fraction 0.5 gives 0.82, halfway from 0.97 to 0.67.
float hornLevel(int step, float fraction)
{
    return kHornLevels[step] + fraction * (kHornLevels[step + 1] - kHornLevels[step]);
}

/// A triangle of phase 0..1: up to 0.5, back down.
float drumTriangle(float p)
{
    return p <= 0.5f ? p : 1.0f - p;
}

} // namespace

FX_Rotary2::FX_Rotary2()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},           {2, "Rate", Kind::Rate, 0.5f},       {3, "Drive", Kind::Depth, 0.5f},
        {4, "Lo/Hi Mix", Kind::None, 0.0f},    {5, "Width", Kind::None, 0.0f},      {6, "Freq Mod", Kind::None, 0.0f},
        {7, "Fast Spd", Kind::None, 0.0f},     {8, "Slow Spd", Kind::None, 0.0f},   {9, "Crossover", Kind::None, 0.0f},
        {10, "Horn Reso", Kind::None, 0.0f},   {11, "Boost", Kind::None, 0.0f},
    };
    describe("Rotary Speaker 2", kParameters);
}

// Depth in frames, about 65 at 48 kHz with Freq Mod at 1. The limit of 0.61 lies next to the point
// where updateSpeeds turns to fast, so the slow speeds get 85 % of the depth.
float FX_Rotary2::dopplerTarget() const
{
    const float depth = m_values[6] * m_rate * 0.00136f;
    return m_values[2] > 0.61f ? depth : 0.85f * depth;
}

bool FX_Rotary2::prepare(float rate)
{
    setTailLength(samplesOf(0.01f, rate));
    m_clock.reset();
    m_hornPhase = m_hornSpeed = m_drumPhase = m_drumSpeed = 0.0f;
    for (GlideTap& tap : m_tap)
        tap.clear();
    for (int c = 0; c < 2; ++c)
        m_hornGain[c] = m_hornIncrement[c] = m_drumGain[c] = 0.0f;
    m_residue = m_bandA = m_lowA = m_bandB = m_lowB = m_bandC = m_lowC = m_pole = 0.0f;
    m_hornAccel = 22000.0f * m_invRate * m_invRate;
    m_drumAccel = 300.0f * m_invRate * m_invRate;
    // Added to the Doppler depth, this bounds the delay: at 48 kHz the right tap reaches about 89
    // frames, well within the line's 2400.
    m_baseDelay = 0.0004f * rate + 1.0f;
    m_kA = stableSvf(20000.0f * m_invRate);
    m_kPole = std::min(1200.0f * m_invRate, 1.0f);
    // The values are applied again after this; the ones in use already
    // give the Doppler depth and the dry gain their start.
    m_doppler = dopplerTarget();
    m_dry = 1.0f - m_values[0];
    return m_line.size(samplesOf(0.05f, rate), 1);
}

void FX_Rotary2::updateSpeeds()
{
    // Gives 0 to 4: 0 and 1 are slow, 2 is stop (from about 0.41 to 0.61), 3 and 4 are fast.
    const int choice = int(4.9f * m_values[2]);
    if (choice == 2) {
        m_hornTarget = m_drumTarget = 0.0f;
        return;
    }
    const bool fast = choice > 2;
    // The speed setting scales by 0.25 to 1.75, with 1 at the middle.
    const float b = m_invRate * (1.5f * m_values[fast ? 7 : 8] + 0.25f);
    // A horn turn is 16 table steps, a drum turn 1, so the factors can't be compared directly. At
    // 48 kHz, fast and middle setting, the horn needs about 460 control steps per turn and the
    // drum about 520.
    m_hornTarget = (fast ? 1669.12f : 217.6f) * b;
    m_drumTarget = (fast ? 92.32f : 22.72f) * b;
}

// Mix, Lo/Hi Mix, Width, Horn Reso and Boost need no case, as render reads them anew in each
// block; Freq Mod is read by dopplerTarget.
void FX_Rotary2::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
    case 7:
    case 8:
        updateSpeeds();
        break;
    case 3:
        // The cap at 1 keeps the smoothing in render from overshooting at low sample rates.
        m_kDrive = std::min((3160.0f + 5000.0f * x * x) * m_invRate, 1.0f);
        break;
    case 9:
        m_kCross = stableSvf(std::exp(1.386f * x + 8.7f) * m_invRate);
        break;
    default:
        FXRotor::parameterChanged(index);
        break;
    }
}

// Takes the block's horn and drum levels and turns them into gains for the current rotor
// positions. The Doppler depth closes only a thousandth of its gap per step, so a change of Freq
// Mod or speed does not jump.
void FX_Rotary2::controlStep(float hornLevelScale, float drumLevelScale)
{
    m_doppler += (dopplerTarget() - m_doppler) * 0.001f;
    accelerate(m_hornSpeed, m_hornTarget, m_hornAccel);
    m_hornPhase += m_hornSpeed;
    if (m_hornPhase >= 16.0f)
        m_hornPhase -= 16.0f;
    else if (m_hornPhase < 0.0f)
        m_hornPhase += 16.0f;

    // The horn's level and distance over its turn, the right horn a few
    // steps behind.
    const int step = std::min(int(m_hornPhase), 15);
    const float r = m_hornPhase - float(step);
    const float e = hornLevel(step, r);
    // The mask wraps the offset step: 14 + 3 = 17 becomes 1.
    const float h = hornLevel((step + kRightHornOffset) & 15, r);
    const int period = m_clock.period();
    const float k = 1.0f / float(period);
    m_hornIncrement[0] = (hornLevelScale * (1.5f * e + 0.2f) - m_hornGain[0]) * k;
    m_hornIncrement[1] = (hornLevelScale * (1.5f * h + 0.2f) - m_hornGain[1]) * k;
    // The table value that sets a horn's level also sets its delay, so each horn is loudest where
    // its delay is longest. The right tap starts from a base a quarter longer, so the sides differ
    // even without Doppler depth.
    m_tap[0].aim(m_baseDelay + m_doppler * e, m_line, period);
    m_tap[1].aim(1.25f * m_baseDelay + m_doppler * h, m_line, period);

    accelerate(m_drumSpeed, m_drumTarget, m_drumAccel);
    m_drumPhase += m_drumSpeed;
    if (m_drumPhase > 1.0f)
        m_drumPhase -= 1.0f;
    // The left side runs a third of a turn ahead of the right, wrapped at 1: 0.8 becomes 0.13.
    const float p2 = m_drumPhase > 0.67f ? m_drumPhase - 0.67f : m_drumPhase + 0.33f;
    m_drumGain[0] = 0.7f * drumLevelScale * drumTriangle(p2) + 0.05f;
    m_drumGain[1] = 0.7f * drumLevelScale * drumTriangle(m_drumPhase) + 0.05f;
}

void FX_Rotary2::render(float* frames, int count, double)
{
    // Eight table steps are half a horn turn, so phases 5 and 13 both give 3, on the same 0 to 8
    // scale as FX_Rotary.
    publish(std::fmod(16.0f - m_hornPhase, 8.0f));
    const float mix = m_values[0];
    const float boost = m_values[11];
    // The share stays between 0.05 and 0.95, so neither rotor drops out at the ends of the
    // control.
    const float hornShare = 0.9f * m_values[4] + 0.05f;
    // mix * (2 - mix) rises quickly: 0.75 at half Mix, 1 at full.
    const float wetLevel = mix * (1.5f + 2.5f * boost) * (2.0f - mix);
    const float o = wetLevel * hornShare * 0.333f;
    const float t = 0.4f * o;
    const float drumLevel = wetLevel * (1.0f - hornShare);
    const float dryStep = glideStep(m_dry, 1.0f - mix, count);

    if (jump() && m_hornTarget == 0.0f) {
        m_hornPhase = 2.2f;
        m_drumPhase = 0.33f;
    }
    if (m_hornTarget == 0.0f) {
        // Stopped, the rotors glide on to their rest positions.
        const float k = idleEase(count, m_invRate);
        // Above 2.3 the horn aims past the end of the table, at 16.1 rather than 16, because
        // easing only approaches its goal. Once beyond 16, controlStep wraps it to near 0 and the
        // next block eases it up to 2.2, so it runs on forwards instead of turning back.
        m_hornPhase += k * ((m_hornPhase > 2.3f ? 16.1f : 2.2f) - m_hornPhase);
        m_drumPhase += k * (0.33f - m_drumPhase);
    }

    const float drive = m_values[3];
    const float preGain = 8.0f * drive;
    const float blend = drive * (2.0f - drive);
    const float damping = 0.6f - 0.35f * m_values[10];
    // Width 0 gives 0.5, which makes both wet sides their average, so mono. Near 0.77 the sides
    // stay as they are, and at 1 the -0.15 pushes them apart.
    const float spread = 0.5f - 0.65f * m_values[5];
    const float kA = m_kA, kB = 0.33f * m_kCross, kC = m_kCross;
    float dry = m_dry;
    m_clock.run(count, [&] { controlStep(o, drumLevel); },
                [&](int i) {
                    const float left = frames[i];
                    const float right = frames[i + 1];
                    const float s = 2.0f * (left + right) + DenormalGuard;
                    // The drive's residue: what the soft clip adds.
                    float w = preGain * s;
                    // The limit of 2 is where the curve w - w³/12 becomes flat, at 1.333, so the
                    // clipping sets in without a corner.
                    if (std::fabs(w) >= 2.0f)
                        w = w > 0.0f ? 2.0f : -2.0f;
                    // Only the difference from the input is smoothed. With Boost at 0 and full
                    // drive, slow signals become the clipped curve while s itself keeps its highs;
                    // with no drive, blend is 0 and s passes unchanged.
                    m_residue += m_kDrive * (w - w * w * w / 12.0f - s - s * boost - m_residue);
                    const float in = s + blend * (m_residue - s * boost);
                    m_bandA -= kA * (m_bandA + m_lowA + in);
                    m_lowA += kA * m_bandA;
                    // Follows the lows of m_lowA and is added to it below, which lifts the bass up
                    // to double.
                    m_pole += m_kPole * (m_lowA - m_pole);
                    // The crossover: the drum takes the lows, the horn the
                    // resonant band.
                    const float hp = m_lowA + m_pole - m_lowB - m_bandB;
                    m_bandB += kB * hp;
                    m_lowB += kB * m_bandB;
                    m_bandC -= kC * (m_lowC + hp + damping * m_bandC);
                    m_lowC += kC * m_bandC;
                    const float drum = m_lowB;
                    const float horn = m_bandC;
                    m_line.put(0, horn);
                    m_line.advance();
                    const float readLeft = m_tap[0].read(m_line);
                    const float readRight = m_tap[1].read(m_line);
                    m_tap[0].move(m_line);
                    m_tap[1].move(m_line);
                    // Each side hears its own tap plus the undelayed horn, whose changing distance
                    // in time moves the comb between them, and a steady 40 % share of the other
                    // side's tap.
                    const float lw = t * readRight + m_hornGain[0] * (readLeft + horn) + m_drumGain[0] * drum;
                    const float rw = t * readLeft + m_hornGain[1] * (readRight + horn) + m_drumGain[1] * drum;
                    const float v = spread * (rw - lw);
                    frames[i] = lw + v + left * dry;
                    frames[i + 1] = rw - v + right * dry;
                    dry += dryStep;
                    m_hornGain[0] += m_hornIncrement[0];
                    m_hornGain[1] += m_hornIncrement[1];
                });
    // Kept so that the next block's glide starts where this one ended.
    m_dry = dry;
    for (float* state : {&m_residue, &m_bandA, &m_lowA, &m_bandB, &m_lowB, &m_bandC, &m_lowC, &m_pole})
        flush(*state);
}

void FX_Rotary2::idle(int count)
{
    publish(std::fmod(16.0f - m_hornPhase, 8.0f));
    turnIdle(count, m_clock.period());
    // fmod keeps the sign of its argument, so a negative phase needs the extra turn to return to 0
    // to 16.
    m_hornPhase = std::fmod(m_hornPhase, 16.0f);
    if (m_hornPhase < 0.0f)
        m_hornPhase += 16.0f;
}

void FX_Rotary2::paramText(int index, char* out, size_t size) const
{
    static const char* const kSpeeds[] = {"Slow", "Slow", "Stop", "Fast", "Fast"};
    const float x = getParam(index);
    switch (index) {
    case 2:
        // Five names for the five results of updateSpeeds' split; both must use the same factor of
        // 4.9.
        plexa::copyText(kSpeeds[int(4.9f * x)], out, size);
        break;
    case 6:
        k7FormatC(out, size, "%.2f ms", 2.0f * x);
        break;
    case 7:
    case 8:
        signedPercentText(100.0f * (x - 0.5f), out, size);
        break;
    case 9:
        // Shows 400 Hz at 0, 800 Hz at 0.5 and 1600 Hz at 1, two octaves, the same ratio that
        // parameterChanged gives the coefficient.
        k7FormatC(out, size, "%.0f Hz", std::exp(1.386f * x + 5.992f));
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}
