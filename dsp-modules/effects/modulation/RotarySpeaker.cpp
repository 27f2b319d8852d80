/*
 * Turns the stereo input into a drum and a horn heard by two microphones. setParameter stores a
 * value and apply derives targets and rate-scaled coefficients from it; renderBlock starts the
 * ramps, settles stopped rotors and calls render. render filters sample by sample and calls update
 * once per UpdateInterval samples, which moves the rotors and sets the gains, head delays and
 * mixes that the next samples use. prepare has to come first: it sizes the delay line, without
 * which renderBlock returns at once, and reapplies the parameters at the new rate. Blocks reported
 * silent skip render.
 */
#include "modulation/RotarySpeaker.h"

#include "modulation/ModulationCommon.h"
#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kRotaryParameters[] = {
    {0, "Speed", 0, 1.0f, "Speed", &modRotorSpeedType, nullptr, 0},
    {1, "Slow", 0, 0.5f, "Slow Speed", &modSlowSpeedType, nullptr, 0},
    {2, "Fast", 0, 0.5f, "Fast Speed", &modFastSpeedType, nullptr, 0},
    {3, "Xover", 0, 0.5f, "Crossover", &modCrossoverType, nullptr, 0},
    {4, "Balance", 0, 0.5f, "Lo/Hi Balance", &modBalanceType, nullptr, 0},
    {5, "Drive", 0, 0.2f, "Overdrive", &modPercentType, nullptr, 0},
    {6, "Width", 0, 1.0f, "Width", &modPercentType, nullptr, 0},
    {7, "Mix", 0, 1.0f, "Mix", &modPercentType, nullptr, 0},
    {8, "Model", 0, 0.0f, "Model", &modRotaryModelType, nullptr, 0},
    {9, "Chorus", 0, 0.5f, "Chorus", &modPercentType, nullptr, 0},
    {10, "FlaDepth", 0, 0.45f, "Fla Mix", &modPercentType, nullptr, 0},
    {11, "ChoDepth", 0, 0.5f, "Cho Mix", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kRotaryParameters) / sizeof(kRotaryParameters[0]) == RotarySpeaker::ParameterCount,
              "one row per parameter");

// The horn's level around its turn, in 16 steps (the 17th closes the circle).
constexpr float kHornDirectivity[17] = {0.31f, 0.28f, 0.32f, 0.13f, 0.05f, 0.24f, 0.5f, 0.77f, 0.97f,
                                        0.67f, 0.33f, 0.28f, 0.21f, 0.28f, 0.16f, 0.38f, 0.31f};
// The right microphone hears the horn 5/16 of a turn later than the left.
constexpr int kHornRightSteps = 5;

// Horn model B: a 20th-order lattice fitted to a horn, for reduced rates up
// to 46 kHz and above.
constexpr int kHornLatticeOrder = 20;
constexpr float kHornLatticeLowGain = 0.3556f;
constexpr float kHornLatticeLow[kHornLatticeOrder] = {
    -0.486413f, 0.418845f, 0.190945f, 0.295647f, 0.014368f, 0.232066f, 0.268487f,
    0.156058f,  0.275748f, 0.212702f, 0.108999f, 0.026464f, 0.236691f, 0.23234f,
    -0.0814f,   0.179234f, 0.069965f, 0.258535f, -0.078043f, 0.236505f};
constexpr float kHornLatticeHighGain = 0.4028f;
constexpr float kHornLatticeHigh[kHornLatticeOrder] = {
    -0.470516f, 0.273727f, 0.270388f, 0.210434f, 0.149565f, 0.047009f, 0.272814f,
    0.213043f,  0.108029f, 0.314345f, 0.127739f, 0.153639f, -0.043008f, 0.209059f,
    0.216511f,  0.004638f, -0.030756f, 0.149969f, 0.039422f, 0.152509f};
constexpr float kHornLatticeSplitRate = 46000.0f;
// The lattice runs at the rate halved until it is at most 64 kHz, with three
// interleaved state sets per halving step.
constexpr float kHornLatticeTopRate = 64000.0f;
constexpr int kHornLatticeSets = 3;

// Rotor speeds, in angle steps per update times the rate, per unit of
// (setting + 0.5): the horn's 16 steps per turn, the drum's 1.
constexpr float kHornSlow = 217.6f;
// The rate cancels out, so the speed is the same at each sample rate: at a setting of 0.5 the fast
// horn makes 1669.12 / (16 x 16) = 6.52 turns a second, the slow one 217.6 / 256 = 0.85.
constexpr float kHornFast = 1669.12f;
constexpr float kRotaryDrumSlow = 22.72f;
// With one angle unit per turn only the update interval divides: 92.32 / 16 = 5.77 turns a second
// when fast, 22.72 / 16 = 1.42 when slow.
constexpr float kRotaryDrumFast = 92.32f;
// Rotor inertia: speed change per update, times the rate squared. The horn
// goes from slow to fast in about 1.06 s, the drum in about 3.7 s.
constexpr float kHornInertia = 22000.0f;
constexpr float kRotaryDrumInertia = 300.0f;

constexpr float kRotaryLineSeconds = 0.05f;
// The heads sit 0.4 ms (plus a sample) behind the horn and swing by Chorus.
constexpr float kRotaryBaseDelaySeconds = 0.0004f;
constexpr float kRotaryChorusSeconds = 0.00136f;
// The settling of a stopped rotor: at most a tenth of the way per block.
constexpr float kRotarySettleLimit = 0.1f;
// Past this angle a stopping horn goes on round rather than back.
constexpr float kHornRestTurnBack = 2.3f;
// Lies just past a full turn on purpose. The settling only ever covers a part of the remaining
// way, so aiming at 16 would never get there; aiming at 16.1 crosses 16, update wraps the angle to
// near 0, and from there the target is HornRest.
constexpr float kHornRestAhead = 16.1f;

// Interpolates linearly between two table entries. The step must be 0 ... 15, since step + 1 is
// read as well; step 15 uses the 17th entry.
inline float rotaryDirectivity(int step, float fraction)
{
    return kHornDirectivity[step] + fraction * (kHornDirectivity[step + 1] - kHornDirectivity[step]);
}

// Triangle 0 ... 0.5 ... 0 over a drum turn.
inline float rotaryTriangle(float x)
{
    return x <= 0.5f ? x : 1.0f - x;
}

// Moves by at most `step` and stops exactly on the target, so a rotor never overshoots its speed.
// `step` must not be negative.
inline float rotaryToward(float value, float target, float step)
{
    return value < target ? std::min(value + step, target) : std::max(value - step, target);
}

} // namespace

RotarySpeaker::RotarySpeaker(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    // The parameters are set up before prepare, whose apply calls read them.
    initParameters(kRotaryParameters, AutomatableCount, ParameterCount);
    RotarySpeaker::prepare(streamInfo);
}

RotarySpeaker::~RotarySpeaker() = default;

bool RotarySpeaker::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    float reduced = sampleRate;
    int sets = kHornLatticeSets;
    // Each halving doubles the state sets, so the lattice keeps working near the rate it was
    // fitted for. 44.1 kHz takes the low table with 3 sets, 48 kHz the high table with 3, and 96
    // kHz is halved to 48 kHz and takes the high table with 6.
    while (reduced > kHornLatticeTopRate) {
        reduced *= 0.5f;
        sets *= 2;
    }
    const bool high = reduced > kHornLatticeSplitRate;
    m_lattice.configure(high ? kHornLatticeHigh : kHornLatticeLow, kHornLatticeOrder,
                        high ? &kHornLatticeHighGain : &kHornLatticeLowGain, sets);
    m_lattice.clear();

    m_hornAngle = m_hornSpeed = m_drumAngle = m_drumSpeed = 0.0f;
    // Speeds are per update and already carry one division by the rate; a change of speed per
    // update carries a second, which keeps the run-up time in seconds independent of the rate.
    m_hornAcceleration = kHornInertia * sampleRateReciprocal * sampleRateReciprocal;
    m_drumAcceleration = kRotaryDrumInertia * sampleRateReciprocal * sampleRateReciprocal;
    // A countdown of 1 makes the first rendered sample call update, so gains and head delays are
    // set before they are used.
    m_countdown = 1;
    m_lineLength = int(kRotaryLineSeconds * sampleRate);
    m_line.resize(m_lineLength, 2);
    m_write = 0;
    for (ModDelayHead& h : m_heads)
        h = ModDelayHead{};
    m_baseDelay = kRotaryBaseDelaySeconds * sampleRate + 1.0f;
    for (int c = 0; c < 2; ++c)
        m_hornGain[c] = m_hornGainStep[c] = m_drumGain[c] = m_drumGainTarget[c] = 0.0f;
    m_chorusMix = m_flangerMix = 0.0f;
    m_band = m_low = 0.0f;
    m_modelA[0] = m_modelA[1] = m_modelA[2] = 0.0f;
    m_modelACoefficient = 20000.0f * sampleRateReciprocal;
    m_modelALow = 1200.0f * sampleRateReciprocal;
    m_hornBand = m_hornLow = m_hornPrevious = 0.0f;
    m_driveState = 0.0f;
    // The coefficients depend on the sample rate, so all of them are derived again. This also
    // raises the ramp flag, which is why the ramps are snapped and the flag cleared only
    // afterwards.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_mix.snap();
    m_drive.snap();
    m_driveMix.snap();
    m_rampFlag.clear();
    m_balance = m_balanceTarget.get();
    // Counts rendered blocks only: silent ones return before the counter is touched.
    m_jumps = 2;
    return true;
}

void RotarySpeaker::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

// Runs for a change of any of the three speed parameters, as the selected step decides whether
// Slow or Fast counts. A setting of 0 ... 1 scales the nominal speed by 0.5 ... 1.5. Only targets
// are set here; update approaches them with the rotors' inertia.
void RotarySpeaker::applySpeeds()
{
    switch (modStep(modRotorSpeedType, getParameter(Speed))) {
    case SlowSpeed: {
        const float v = getParameter(Slow) + 0.5f;
        m_hornTarget = v * kHornSlow * sampleRateReciprocal;
        m_drumTarget = v * kRotaryDrumSlow * sampleRateReciprocal;
        break;
    }
    case FastSpeed: {
        const float v = getParameter(Fast) + 0.5f;
        m_hornTarget = v * kHornFast * sampleRateReciprocal;
        m_drumTarget = v * kRotaryDrumFast * sampleRateReciprocal;
        break;
    }
    default:
        m_hornTarget = 0.0f;
        m_drumTarget = 0.0f;
        break;
    }
}

void RotarySpeaker::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Speed:
    case Slow:
    case Fast: applySpeeds(); break;
    // 6 ... 24 kHz over the rate: the crossover's corner at about 400 ... 1600 Hz.
    case Xover: m_crossover = std::exp(1.386f * x + 8.7f) * sampleRateReciprocal; break;
    // The small offset only matters at 0: the smoothed balance then levels out at 1e-8 instead of
    // shrinking on into denormal numbers.
    case Balance: m_balanceTarget = x + 1e-8f; break;
    // One knob moves three things: the boost before the clip, the low-pass on the added
    // distortion, and its share. At 0.2 these are 1.6, 3360 / rate and 0.18; at 1 they are 8, 8160
    // / rate and 0.5.
    case Drive:
        m_drive.target = 8.0f * x;
        m_driveFilter = (5000.0f * x * x + 3160.0f) * sampleRateReciprocal;
        m_driveMix.target = x - 0.5f * x * x;
        m_rampFlag.raise();
        break;
    // The factor on (right - left) in render. At Width 0 it is 0.5 and both sides become their
    // mean, so mono; at about 0.77 it is 0 and changes nothing; at 1 it is -0.15 and pushes the
    // sides apart.
    case Width: m_widthFactor = 0.5f - 0.65f * x; break;
    case Mix:
        m_mix.target = x;
        m_rampFlag.raise();
        break;
    case Model: m_modelB = x >= 0.5f; break;
    case Chorus: m_chorusDepth = x * kRotaryChorusSeconds * sampleRate; break;
    // FlaDepth works in two places: here it lowers the damping of horn model A, which makes it
    // more resonant, and update reads it as the level of the crossed taps.
    case FlaDepth: m_damping = 0.6f - 0.35f * x; break;
    default: break; // ChoDepth is read at the updates
    }
}

// Undoes the per-update scaling: rate / 16 updates a second, 16 angle units per turn.
double RotarySpeaker::hornTurnsPerSecond() const
{
    return double(m_hornSpeed) * sampleRate / (UpdateInterval * HornTurn);
}

double RotarySpeaker::drumTurnsPerSecond() const
{
    return double(m_drumSpeed) * sampleRate / UpdateInterval;
}

double RotarySpeaker::hornTargetTurnsPerSecond() const
{
    return double(m_hornTarget.get()) * sampleRate / (UpdateInterval * HornTurn);
}

double RotarySpeaker::drumTargetTurnsPerSecond() const
{
    return double(m_drumTarget.get()) * sampleRate / UpdateInterval;
}

void RotarySpeaker::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_line.data)
        return;
    const float hornTarget = m_hornTarget.get();
    const float settle = std::min(float(frames) * sampleRateReciprocal, kRotarySettleLimit);
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // The horn keeps turning (and speeding up or slowing down) unheard.
        m_hornSpeed += settle * (hornTarget - m_hornSpeed);
        // Many turns can fit in one long block, hence fmod rather than a single subtraction. The
        // division turns a per-update speed into a per-sample one.
        m_hornAngle = std::fmod(m_hornAngle + float(frames) * m_hornSpeed / float(UpdateInterval), HornTurn);
        if (m_hornAngle < 0.0f)
            m_hornAngle += HornTurn;
        m_mix.snap();
        m_drive.snap();
        m_driveMix.snap();
        m_balance = m_balanceTarget.get();
        return;
    }
    // The flag is taken before the ramps begin, so a parameter change arriving meanwhile raises it
    // again and is picked up in the next block. It is also raised here while a ramp has not
    // arrived, to carry it on.
    if (m_rampFlag.take()) {
        bool moving = m_mix.begin(smoothingStep);
        moving |= m_drive.begin(smoothingStep);
        moving |= m_driveMix.begin(smoothingStep);
        if (moving)
            m_rampFlag.raise();
    } else {
        // render adds the increments on every sample without a test, so resting ramps need them at
        // zero.
        m_mix.increment = m_drive.increment = m_driveMix.increment = 0.0f;
    }

    if (m_jumps > 0) {
        // Right after prepare the rotors start at their speeds (or at rest).
        --m_jumps;
        m_hornSpeed = hornTarget;
        m_drumSpeed = m_drumTarget.get();
        if (hornTarget == 0.0f) {
            m_hornAngle = HornRest;
            m_drumAngle = DrumRest;
        }
    }
    if (hornTarget == 0.0f) {
        // Stopping: the rotors settle at their resting angles, the horn the
        // short way round.
        const float rest = m_hornAngle > kHornRestTurnBack ? kHornRestAhead : HornRest;
        m_hornAngle += settle * (rest - m_hornAngle);
        m_drumAngle += settle * (DrumRest - m_drumAngle);
    }
    render(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, frames);
}

// Called from render between two samples. The values it sets hold, or are ramped, until the next
// call 16 samples later.
void RotarySpeaker::update()
{
    m_hornSpeed = rotaryToward(m_hornSpeed, m_hornTarget.get(), m_hornAcceleration);
    m_hornAngle += m_hornSpeed;
    if (m_hornAngle >= HornTurn)
        m_hornAngle -= HornTurn;
    if (m_hornAngle < 0.0f)
        m_hornAngle += HornTurn;
    // The limit covers rounding: a tiny negative angle plus 16 can become exactly 16, which would
    // read past the table. It then gives step 15 with fraction 1.
    const int step = std::min(int(m_hornAngle), int(HornTurn) - 1);
    const float fraction = m_hornAngle - float(step);
    const float c = rotaryDirectivity(step, fraction);
    const float e = rotaryDirectivity((step + kHornRightSteps) % int(HornTurn), fraction);

    const float u = m_balance * 0.333f;
    const float step16 = 1.0f / float(UpdateInterval);
    // A linear ramp that reaches the new gain just as the next update is due. For a directivity of
    // 0.97 at balance 0.5 the goal is 0.1665 x (1.455 + 0.2) = 0.276.
    m_hornGainStep[0] = (u * (1.5f * c + 0.2f) - m_hornGain[0]) * step16;
    m_hornGainStep[1] = (u * (1.5f * e + 0.2f) - m_hornGain[1]) * step16;

    const float depth = m_chorusDepth.get();
    // The directivity also steers the delay, so level and pitch move together. At 44.1 kHz with
    // Chorus at 0.5 the first head swings between about 20 and 48 samples; the second sits a
    // quarter of the base delay further back.
    m_heads[0].aim(c * depth + m_baseDelay, m_write, m_lineLength, 0, float(UpdateInterval));
    m_heads[1].aim(e * depth + 1.25f * m_baseDelay, m_write, m_lineLength, 0, float(UpdateInterval));

    m_drumSpeed = rotaryToward(m_drumSpeed, m_drumTarget.get(), m_drumAcceleration);
    m_drumAngle += m_drumSpeed;
    if (m_drumAngle > 1.0f)
        m_drumAngle -= 1.0f;
    if (m_drumAngle < 0.0f)
        m_drumAngle += 1.0f;

    // One percent of the way per update, a time constant of about 1600 samples.
    m_balance += (m_balanceTarget.get() - m_balance) * 0.01f;
    const float low = 1.0f - m_balance;
    float quarter = m_drumAngle + 0.25f;
    if (quarter > 1.0f)
        quarter -= 1.0f;
    // The left side runs a quarter turn ahead of the right. At balance 0.5 each gain target moves
    // between 0.05 and 0.225, and render smooths the steps.
    m_drumGainTarget[1] = low * rotaryTriangle(m_drumAngle) * 0.7f + 0.05f;
    m_drumGainTarget[0] = low * rotaryTriangle(quarter) * 0.7f + 0.05f;
    m_chorusMix = 0.333f * m_balance * getParameter(ChoDepth);
    m_flangerMix = 0.333f * m_balance * getParameter(FlaDepth);
}

void RotarySpeaker::render(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float* line = m_line.data;
    const int last = m_lineLength - 1;
    const float c = m_crossover.get();
    const float k = m_driveFilter.get();
    const float damping = m_damping.get();
    const float width = m_widthFactor.get();
    const bool modelB = m_modelB.get();
    float mix = m_mix.current, drive = m_drive.current, driveMix = m_driveMix.current;
    const float dMix = m_mix.increment, dDrive = m_drive.increment, dDriveMix = m_driveMix.increment;
    // The filter states in locals: as members, which the line's and the
    // outputs' stores might alias, they went through memory every sample.
    float driveState = m_driveState, band = m_band, low = m_low;
    float hornBand = m_hornBand, hornLow = m_hornLow, hornPrevious = m_hornPrevious;
    float modelA[3] = {m_modelA[0], m_modelA[1], m_modelA[2]};
    // Only states that update neither reads nor writes may live in locals. m_hornGain and m_write
    // stay members because update reads them in the middle of a block.
    float drumGain[2] = {m_drumGain[0], m_drumGain[1]};
    for (int i = 0; i < frames; ++i) {
        if (--m_countdown <= 0) {
            m_countdown = UpdateInterval;
            update();
        }
        mix += dMix;
        drive += dDrive;
        driveMix += dDriveMix;
        const float l = inL[i];
        const float r = inR[i];

        // Overdrive: the clean sum plus a low-passed share of what a soft
        // clip of the boosted sum adds to it.
        float a = 2.0f * (l + r);
        // The limit of 2 is where the cubic b - b^3 / 12 peaks, at 1.33 with slope zero, so the
        // curve runs into the clipped part without a corner.
        const float b = std::max(-2.0f, std::min(2.0f, a * drive));
        driveState += k * (b - b * b * b * (1.0f / 12.0f) - a - driveState + k7DenormalGuard);
        a += driveMix * driveState;

        if (!modelB) {
            float& d = modelA[0];
            float& e = modelA[1];
            float& g = modelA[2];
            // This filter comes ahead of the crossover and so colours drum and horn alike. It
            // inverts: for a steady input e settles at -a and g follows it, giving -2a, while
            // higher up g drops out and the lows stand out.
            d -= m_modelACoefficient * (d + e + a + k7DenormalGuard);
            e += m_modelACoefficient * d;
            g += m_modelALow * (e - g);
            a = g + e;
        }

        // `high` uses the previous states and `low` the band just updated; the order is part of
        // the filter.
        const float high = a - band - low;
        band += 0.33f * c * high;
        low += 0.33f * c * band;

        float horn;
        if (!modelB) {
            hornBand -= c * (damping * hornBand + high + hornLow + k7DenormalGuard);
            hornLow += c * hornBand;
            horn = hornBand;
        } else {
            const float p = hornPrevious;
            // Adding the old and the new state puts a zero at Nyquist behind the one-pole before
            // the signal enters the lattice.
            hornPrevious += c * (high + k7DenormalGuard - hornPrevious);
            horn = m_lattice.processSample(p + hornPrevious);
        }

        line[m_write] = horn;
        // The line is written downwards, so older samples lie at higher indices. On the wrap the
        // newly written first sample is copied behind the last one, where a read between two
        // samples may reach.
        if (--m_write < 0) {
            line[last + 1] = line[0];
            m_write = last;
        }
        const float tap1 = m_heads[0].read(line);
        m_heads[0].advance(last);
        const float tap2 = m_heads[1].read(line);
        m_heads[1].advance(last);

        drumGain[0] += (m_drumGainTarget[0] - drumGain[0]) * 0.002f;
        drumGain[1] += (m_drumGainTarget[1] - drumGain[1]) * 0.002f;
        // Each side takes its own head, the undelayed horn for a chorus effect, its drum share,
        // and the other side's head at a level that does not follow the horn's turn.
        const float left = m_hornGain[0] * (tap1 + m_chorusMix * horn) + drumGain[0] * low
                           + m_flangerMix * tap2;
        const float right = m_hornGain[1] * (tap2 + m_chorusMix * horn) + drumGain[1] * low
                            + m_flangerMix * tap1;
        const float n = (right - left) * width;
        // Both inputs were read before either output is written, so processing in place works.
        outL[i] = l + mix * (left + n - l);
        outR[i] = r + mix * (right - n - r);
        m_hornGain[0] += m_hornGainStep[0];
        m_hornGain[1] += m_hornGainStep[1];
    }
    m_mix.current = mix;
    m_drive.current = drive;
    m_driveMix.current = driveMix;
    m_driveState = driveState;
    m_band = band;
    m_low = low;
    m_hornBand = hornBand;
    m_hornLow = hornLow;
    m_hornPrevious = hornPrevious;
    for (int j = 0; j < 3; ++j)
        m_modelA[j] = modelA[j];
    m_drumGain[0] = drumGain[0];
    m_drumGain[1] = drumGain[1];
}
