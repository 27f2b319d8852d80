/*
 * Chops stereo input into steps on a song-locked grid, each with its own gate length, level, pan
 * and filter setting taken from one of the stored patterns. renderBlock takes a waiting groove and
 * the filter mode, then runBlock moves a position from 0 to 1 through the step and calls startStep
 * when it gets there. startStep fixes the new step's length, level and filter coefficients and
 * keeps the old step as a fading tail, so two filters run side by side. setData writes the
 * patterns that startStep reads. Through silence the clock still runs, but no output is written.
 */
#include "colour/TranceGate.h"

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvStreamInfo.h"

#include "colour/ColourParameterTypes.h"
#include "colour/TranceGatePatterns.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Pattern n sits at row 12 + n, so Pattern1 is row 13 and Pattern32 is row 44. These rows carry
// pattern data through setData and getData, not a number.
#define TRANCE_GATE_PATTERN_ROW(n) \
    {13 + n - 1, "Pattern" #n, ParameterDescriptor::Text, 0.0f, nullptr, nullptr, nullptr, 0}

constexpr ParameterDescriptor kTranceGateParameters[] = {
    {0, "Pattern", 0, 0.0f, "Pattern", &colPatternNumberType, nullptr, ParameterDescriptor::StructureFlags},
    {1, "Rate", 0, 0.58f, "Rate", &colGateRateType, nullptr, ParameterDescriptor::StructureFlags},
    {2, "Swing", 0, 0.0f, "Swing", &colSwingType, nullptr, 0},
    {3, "Attack", 0, 0.25f, "Attack", &colPercentType, nullptr, 0},
    {4, "Gate", 0, 0.5f, "Hold", &colPercentType, nullptr, 0},
    {5, "Release", 0, 0.25f, "Release", &colPercentType, nullptr, 0},
    {6, "FilterMode", 0, 0.25f, "Filter Mode", &colGateFilterType, nullptr, ParameterDescriptor::StructureFlags},
    {7, "Cutoff", 0, 0.5f, "Cutoff", &colBiPercentType, nullptr, 0},
    {8, "Reso", 0, 0.5f, "Resonance", &colBiPercentType, nullptr, 0},
    {9, "EnvMod", 0, 0.5f, "Env Mod", &colBiPercentType, nullptr, 0},
    {10, "LfoMod", 0, 0.0f, "LFO Mod", &colPercentType, nullptr, 0},
    {11, "LfoSteps", 0, 0.0f, "LFO Wave", &colLfoStepsType, nullptr, ParameterDescriptor::StructureFlags},
    {12, "Mix", 0, 1.0f, "Mix", &colPercentType, nullptr, 0},
    TRANCE_GATE_PATTERN_ROW(1),  TRANCE_GATE_PATTERN_ROW(2),  TRANCE_GATE_PATTERN_ROW(3),
    TRANCE_GATE_PATTERN_ROW(4),  TRANCE_GATE_PATTERN_ROW(5),  TRANCE_GATE_PATTERN_ROW(6),
    TRANCE_GATE_PATTERN_ROW(7),  TRANCE_GATE_PATTERN_ROW(8),  TRANCE_GATE_PATTERN_ROW(9),
    TRANCE_GATE_PATTERN_ROW(10), TRANCE_GATE_PATTERN_ROW(11), TRANCE_GATE_PATTERN_ROW(12),
    TRANCE_GATE_PATTERN_ROW(13), TRANCE_GATE_PATTERN_ROW(14), TRANCE_GATE_PATTERN_ROW(15),
    TRANCE_GATE_PATTERN_ROW(16), TRANCE_GATE_PATTERN_ROW(17), TRANCE_GATE_PATTERN_ROW(18),
    TRANCE_GATE_PATTERN_ROW(19), TRANCE_GATE_PATTERN_ROW(20), TRANCE_GATE_PATTERN_ROW(21),
    TRANCE_GATE_PATTERN_ROW(22), TRANCE_GATE_PATTERN_ROW(23), TRANCE_GATE_PATTERN_ROW(24),
    TRANCE_GATE_PATTERN_ROW(25), TRANCE_GATE_PATTERN_ROW(26), TRANCE_GATE_PATTERN_ROW(27),
    TRANCE_GATE_PATTERN_ROW(28), TRANCE_GATE_PATTERN_ROW(29), TRANCE_GATE_PATTERN_ROW(30),
    TRANCE_GATE_PATTERN_ROW(31), TRANCE_GATE_PATTERN_ROW(32),
};
#undef TRANCE_GATE_PATTERN_ROW
static_assert(sizeof(kTranceGateParameters) / sizeof(kTranceGateParameters[0]) == TranceGate::ParameterCount,
              "one row per parameter");
// The Pattern row once the factory patterns are loaded: their names.
constexpr ParameterDescriptor kTranceGateNamedPattern = {0, "Pattern", 0, 0.0f, "Pattern", &colPatternNameType,
                                                         nullptr, ParameterDescriptor::StructureFlags};

// Rows from FirstPatternRow on are left out of the apply loop in prepare and refused by
// setParameter.
constexpr int kTranceGateAutomatable = TranceGate::FirstPatternRow;
constexpr int kTranceGateIdleInterval = 10;
constexpr uint32_t kTranceGateSeed = 1;
// A step starts up to this many beats before its grid point.
constexpr double kTranceGateEarly = 0.05;
// ln(10000): an energy of 1e-4 gives an envelope of 0.
constexpr double kTranceGateEnvelopeOffset = 9.21034;
// A pattern byte of 75 reads as 0.5 and 150 as 1.0.
constexpr float kTranceGateByte = 1.0f / 150.0f;

// Accepts digits and capital letters; any other character, lower-case letters included, counts as
// 0.
int tranceGateHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

} // namespace

// Clears the filter memories but keeps the coefficients, so a filter can restart from rest with
// its tuning unchanged.
void TranceGate::StepFilter::clearStates()
{
    for (int c = 0; c < 2; ++c) {
        band[c] = low[c] = 0.0f;
        for (int j = 0; j < 6; ++j)
            stageIn[c][j] = stageOut[c][j] = 0.0f;
    }
}

TranceGate::TranceGate(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    // The patterns are filled before prepare so that a valid step count is in place before any
    // step can start.
    for (int k = 0; k < Patterns; ++k)
        freshPattern(k);
    initParameters(kTranceGateParameters, kTranceGateAutomatable, ParameterCount);
    TranceGate::prepare(streamInfo);
}

TranceGate::~TranceGate() = default;

// Sets 16 steps and fills the step bytes with the neutral value. Clearing the modified mark makes
// getData answer null for this pattern's own row.
void TranceGate::freshPattern(int k)
{
    m_patterns[k][0] = uint8_t(16);
    for (int b = 1; b < PatternBytes; ++b)
        m_patterns[k][b] = Neutral;
    m_modified[k] = false;
}

double TranceGate::beatsPerSample() const
{
    const qvStreamInfo* info = streamInfo();
    if (info && info->beatsPerSample() > 0.0)
        return info->beatsPerSample();
    return 2.0 * double(sampleRateReciprocal); // 120 BPM
}

bool TranceGate::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    const qvStreamInfo* s = streamInfo();
    m_groove.setLength(s && s->barLength() > 0.0 ? s->barLength() : 4.0);
    m_random.setSeed(kTranceGateSeed);
    m_beat = s ? s->position() : 0.0;
    m_resync = false;
    // Position and increment of 1 make the very first sample pass the end of a step, so startStep
    // runs at once and takes its timing from the grid.
    m_position = 1.0;
    m_increment = 1.0;
    m_attackEnvelope = 1.0f;
    m_energy = 1e-8;
    m_level = m_pan = m_gateLength = m_tail = m_previousPan = 0.0f;
    m_current = StepFilter();
    m_previous = StepFilter();
    m_previousInput[0] = m_previousInput[1] = 0.0f;
    // Natural logarithm of the angular frequency of 100 Hz per sample; startStep adds its sweep to
    // it before taking the exponential.
    m_phaserBase = std::log(6.2831855f * 100.0f * sampleRateReciprocal);
    for (int i = 0; i < kTranceGateAutomatable; ++i)
        apply(i);
    // Comes after the loop, which sets the mix target.
    m_mix.snap();
    m_stepIndex = 0;
    return true;
}

void TranceGate::setParameter(int index, float value)
{
    if (index >= FirstPatternRow)
        return; // data rows carry no value
    qvDSP::setParameter(index, value);
    apply(index);
}

// Rate, swing, hold, cutoff, resonance and the modulation depths are read when a step starts, so a
// change waits for the next one. Attack, release and mix are picked up at the next block.
void TranceGate::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Pattern: {
        const int p = colourStep(colPatternNumberType, x); // 0 ... 31
        // Compared before the new value is stored, so rewriting the same pattern number does not
        // count as a change.
        if (p != m_pattern.get())
            m_changes.increment();
        m_pattern = std::min(std::max(p, 0), Patterns - 1);
        break;
    }
    case Rate: m_stepsPerBeat = colGateStepsPerBeat(colourStep(colGateRateType, x)); break;
    case Swing: m_swing = x / 6.0f; break;
    // Speed relative to the step length: at x = 1 it is 1 and the ramp fills the whole step, at
    // the default 0.25 it is about 48, a ramp of some 2 % of the step.
    case Attack: m_attackSpeed = std::exp(6.9f * (1.0f - x) * (1.0f - x)); break;
    case Gate: m_hold = 2.0f * x - 1.0f; break;
    case Release: {
        // The lowest tenth is stretched down to y = -0.3 and meets the rest at 0.1. The decay
        // constant is then about 0.3 ms at x = 0, 3.4 ms at 0.1 and 1 s at 1.
        const float y = x < 0.1f ? 4.0f * x - 0.3f : x;
        m_release = std::exp(-std::exp(6.3f - 6.3f * y) * sampleRateReciprocal);
        break;
    }
    case FilterMode: m_mode = colourStep(colGateFilterType, x); break;
    // An offset to the logarithmic sweep, from -8 to 8, with finer control near the middle: x =
    // 0.5 gives 0 and x = 1 gives 0.5 x 16 = 8.
    case Cutoff: m_cutoff = (x - 0.5f) * (24.0f * std::fabs(x - 0.5f) + 4.0f); break;
    // Runs backwards, from 1 down to -1, because startStep uses the result as damping: a higher
    // setting means less damping and a sharper filter.
    case Reso: m_reso = 1.0f - 2.0f * x; break;
    case EnvMod: m_envMod = 3.0f * (x - 0.5f); break;
    case LfoMod: m_lfoMod = 4.0f * x * x; break;
    case LfoSteps: m_lfoSteps = colGateLfoSteps(colourStep(colLfoStepsType, x)); break;
    case Mix: m_mix.target = x; break;
    default: break;
    }
}

const ParameterDescriptor* TranceGate::getParameterDescriptor(int index) const
{
    if (index == Pattern && m_factoryNames.get())
        return &kTranceGateNamedPattern;
    return qvDSP::getParameterDescriptor(index);
}

void TranceGate::streamInfoChanged(int flags, double)
{
    const qvStreamInfo* s = streamInfo();
    if (!s)
        return;
    if (flags & 0x40)
        m_groove.setLength(s->barLength());
    // Just the song position moves here. A running step keeps its length, and the new position
    // counts when the next step starts.
    if (flags & (2 | 4 | 8))
        m_beat = s->position();
}

void TranceGate::idle()
{
    qvDSP::idle();
    // The parent is asked for its groove once in ten idle calls.
    if (--m_idleCountdown > 0)
        return;
    m_idleCountdown = kTranceGateIdleInterval;
    qvDSP_Parent* parent = dspParent();
    if (!parent)
        return;
    int length = 0;
    const void* data = parent->getData(int(qvFourCC("grve")), length);
    // A groove is 16 floats; anything shorter is not one.
    if (!data || length < GrooveBytes)
        return;
    float offsets[16];
    // Copied out first, so that the parent's bytes need no particular alignment.
    std::memcpy(offsets, data, sizeof offsets);
    for (int i = 0; i < 16; ++i)
        m_grooveIn[i] = offsets[i];
    // Raised after the values are stored; renderBlock clears it when it takes them over.
    m_groovePending = true;
}

bool TranceGate::setData(int id, const void* data, int length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Loads the factory set over all patterns, edited ones included, and ignores data and length.
    // Two hex characters make one byte, so "4B" becomes 4 x 16 + 11 = 75.
    if (uint32_t(id) == qvFourCC("TRCC")) {
        for (int k = 0; k < Patterns; ++k) {
            const char* hex = kTranceGateFactoryPatterns[k];
            for (int b = 0; b < PatternBytes; ++b)
                m_patterns[k][b] = uint8_t(tranceGateHexDigit(hex[2 * b]) * 16 + tranceGateHexDigit(hex[2 * b + 1]));
            m_modified[k] = false;
        }
        m_factoryNames = true;
        // The Pattern row now has a different descriptor, so observers are told although its value
        // is unchanged.
        notify(qvObserver::ParameterChanged, Pattern, getParameter(Pattern));
        return true;
    }
    if (id >= FirstPatternRow && id < FirstPatternRow + Patterns) {
        const int k = id - FirstPatternRow;
        // Missing data or fewer than two bytes resets the pattern. Otherwise byte 0 has to be a
        // valid step count, and bytes beyond a short block keep their earlier contents.
        if (length < 2 || !bytes) {
            freshPattern(k);
        } else {
            if (bytes[0] < 1 || bytes[0] > MaxSteps || length > PatternBytes)
                return false;
            for (int b = 0; b < length; ++b)
                m_patterns[k][b] = bytes[b];
            m_modified[k] = true;
        }
        m_changes.increment();
        return true;
    }
    const int current = m_pattern;
    switch (id) {
    case StepCountCode:
        // The step engine reads count x 5 bytes and takes indices modulo
        // the count: only 1 ... 32 is a count.
        if (!bytes || length < 1 || bytes[0] < 1 || bytes[0] > MaxSteps)
            return false;
        m_patterns[current][0] = bytes[0];
        m_modified[current] = true;
        m_changes.increment();
        return true;
    case MarkModified:
        m_modified[current] = true;
        m_changes.increment();
        return true;
    default: return false;
    }
}

const void* TranceGate::getData(int id, int& length)
{
    length = 0;
    int k = -1;
    if (id >= FirstPatternRow && id < FirstPatternRow + Patterns) {
        k = id - FirstPatternRow;
        // A pattern's own row answers only once it is modified, while the AnyPattern codes return
        // the bytes in either case.
        if (!m_modified[k])
            return nullptr;
    } else if (id >= AnyPattern && id < AnyPattern + Patterns) {
        k = id - AnyPattern;
    }
    if (k >= 0) {
        // Both pattern requests share m_out, so the caller has to use the bytes before asking
        // again.
        for (int b = 0; b < PatternBytes; ++b)
            m_out[b] = m_patterns[k][b];
        length = PatternBytes;
        return m_out;
    }
    switch (id) {
    case StepCountCode: m_answer = m_patterns[m_pattern.get()][0]; break;
    case CurrentStep: m_answer = m_stepIndex; break;
    case ChangeCounter: m_answer = m_changes; break;
    default: return nullptr;
    }
    length = int(sizeof(int));
    return &m_answer;
}

// A new step at sample i of the block: the finished step becomes the tail,
// the new one's timing, gain, pan and filter come from the grid and the
// pattern.
void TranceGate::startStep(int i, double blockBeat, float& level)
{
    // The old filter is copied with its memories so that its tail rings on under its old tuning,
    // while the new one starts from rest.
    m_previous = m_current;
    m_current.clearStates();
    m_tail = level;
    m_previousPan = m_pan;
    // The increment is about one over the step's length in samples, so this product is the mean
    // square of the finished step. A mean square of 0.01 gives ln(0.01) + 9.21 = 4.6, and 0.0001
    // or less gives 0.
    const double meanSquare = m_energy * m_increment;
    const double env = meanSquare > 0.0001 ? std::log(meanSquare) + kTranceGateEnvelopeOffset : 0.0;
    m_energy = 1e-8;

    const qvStreamInfo* s = streamInfo();
    const double bps = beatsPerSample();
    const double samplesPerBeat = 1.0 / bps;
    const double stepsPerBeat = m_stepsPerBeat;
    const double b = blockBeat + double(i) * bps - (s ? s->beatOrigin() : 0.0);
    // With 4 steps per beat and b = 0.99, (0.99 + 0.05) x 4 = 4.16 gives step 4, not a sliver of
    // step 3. Its end u is 1.25, so it lasts 0.26 beats before groove and swing.
    const double t = std::floor((b + kTranceGateEarly) * stepsPerBeat);
    const double u = (t + 1.0) / stepsPerBeat;
    const double g = m_groove.offsetAt(u);
    const double swing = m_swing;
    const bool odd = std::fmod(std::fabs(t), 2.0) == 1.0;
    // The groove shifts the end point, and swing makes even steps longer and odd ones shorter.
    // Each length is measured to the grid from where the step really starts, so a swung step does
    // not add up to a drift.
    double increment = 1.0 / ((g + u - b) * samplesPerBeat) * (odd ? 1.0 + swing : 1.0 - swing);
    // Written as a negated comparison so that NaN is caught too. Without a positive increment the
    // position would not reach 1 and the gate would stick; 0.01 gives a step of about 100 samples.
    if (!(increment > 0.0) || !std::isfinite(increment))
        increment = 0.01;
    m_increment = increment;
    m_position = 0.0;
    m_attackEnvelope = 0.0f;

    const int pattern = m_pattern;
    int count = m_patterns[pattern][0];
    if (count < 1 || count > MaxSteps)
        count = 16;
    // The step number follows the song position, so a jump lands on the matching step. Before the
    // origin the remainder is negative and is wrapped up: -1 of 16 becomes 15.
    long long index = (long long)(t) % count;
    if (index < 0)
        index += count;
    m_stepIndex = int(index);
    const int at = 1 + 5 * int(index);
    const float gate = float(m_patterns[pattern][at]) * kTranceGateByte;
    const float offset = float(m_patterns[pattern][at + 1]) * kTranceGateByte;
    const float resonance = float(m_patterns[pattern][at + 2]) * kTranceGateByte;
    const float lvl = float(m_patterns[pattern][at + 3]) * kTranceGateByte;
    const float pan = float(m_patterns[pattern][at + 4]) * kTranceGateByte;
    // With level and pan bytes of 75 this is 4 x 0.5 x 1 = 2, and runBlock's pan factor of 0.5
    // brings each side back to 1. At pan 0 the left side gets 1.5 and the right side nothing.
    level = 4.0f * lvl * (1.0f - (pan - 0.5f) * (pan - 0.5f));
    m_pan = pan;
    const float hold = m_hold;
    // A hold of 0 keeps the pattern's gate, negative values shrink it towards 0 and positive ones
    // stretch it towards the whole step: a gate of 0.5 becomes 0.25 at -0.5 and 0.75 at 0.5.
    m_gateLength = hold < 0.0f ? gate * (hold + 1.0f) : gate + hold * (1.0f - gate);
    const float reso = m_reso;
    const float x = reso < 0.0f ? resonance * (reso + 1.0f) : resonance + reso * (1.0f - resonance);

    const int steps = m_lfoSteps;
    float lfo;
    // A cosine cycle spread over the given number of steps, starting at its lowest point: four
    // steps give -1, 0, 1, 0. With no step count each step draws a random value instead.
    if (steps > 0) {
        const double n = double(steps);
        double phase = std::fmod(t, n);
        if (phase < 0.0)
            phase += n;
        lfo = float(-std::cos(6.283185307179586 * phase / n));
    } else {
        lfo = float(m_random.next()) * 2.0f / 32767.0f - 1.0f;
    }
    // The sweep is a natural logarithm, so offset, cutoff, LFO and envelope add up as frequency
    // ratios: 0.69 more doubles k below.
    const float sweep = 6.9f * offset + m_cutoff + lfo * m_lfoMod + m_envMod * float(env);

    float a = 1.0f - std::exp(sweep + m_phaserBase - 1.9f);
    // The exponential keeps a below 1 and this bound keeps it above -1, as a first-order all-pass
    // needs to be stable.
    m_current.allpass = std::max(a, -0.99f);
    // Feedback is strongest at a sweep of 3.9 and fades to nothing about 3.2 to either side.
    const float w = std::max(0.0f, 1.0f - 0.1f * (sweep - 3.9f) * (sweep - 3.9f));
    m_current.feedback = 0.9f * (x - 1.0f) * w;
    m_current.blend = 0.5f - 0.175f * m_current.feedback;

    // Damping runs from 0.07 at x = 0 to 1.4 at x = 1. Below a sweep of 0 the frequency stays put
    // and the damping rises instead: k = 0.5 adds 0.5 to q and is set to 1.
    float q = 1.4f - 1.33f * (1.0f - x * x);
    float k = std::exp(sweep);
    if (k < 1.0f) {
        q += 1.0f - k;
        k = 1.0f;
    }
    float f = 100.0f * k * sampleRateReciprocal;
    // The two-pole filter becomes unstable when frequency and damping are high together. At q =
    // 1.4 the limit is 0.83; f = 1.33 exceeds it by 0.5, so q moves halfway to 0.74, giving 1.07,
    // and f is cut to the new limit of 1.094.
    const float limit = 1.95f - 0.8f * q;
    if (f > limit) {
        const float excess = f - limit;
        if (m_mode.get() == HighPass)
            level /= 1.0f + excess;
        q += (0.74f - q) * std::min(excess, 1.0f);
        f = std::min(f, 1.95f - 0.8f * q);
    }
    m_current.f = f;
    m_current.q = q;
}

// With write false the input counts as zero and the filters, mix and outputs are skipped, but
// position, level, tail and song position advance as usual, so the gate is in step when sound
// returns.
void TranceGate::runBlock(float** in, float** out, int frames, int offset, bool write, Filter mode)
{
    const float r = m_release;
    const float attackSpeed = m_attackSpeed;
    const bool ramping = write && m_mix.begin(smoothingStep);
    float mix = m_mix.current;
    float level = m_level;
    const double blockBeat = m_beat;
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    for (int i = 0; i < frames; ++i) {
        float a;
        m_position += m_increment;
        if (m_position >= 1.0) {
            m_level = level;
            startStep(i, blockBeat, level);
            a = 0.0f;
        } else {
            m_attackEnvelope += float(m_increment) * attackSpeed;
            a = std::min(1.0f, m_attackEnvelope);
        }
        const float x0 = write ? inL[i] : 0.0f;
        const float x1 = write ? inR[i] : 0.0f;
        m_energy += double(x0 * x0 + x1 * x1);
        // The tiny constant keeps the decay from sinking into denormal numbers, which are slow to
        // compute on many processors.
        m_tail = r * m_tail + 1e-8f;
        const float position = float(m_position);
        if (position > m_gateLength)
            level = r * level + 1e-8f;
        if (!write)
            continue;
        if (ramping)
            mix += m_mix.increment;
        // Besides its own release, the tail fades linearly over the new step, so it has all but
        // vanished before startStep replaces it.
        const float fade = m_tail * (1.0f - position);
        const float tailL = fade * (1.0f - m_previousPan);
        const float tailR = fade * m_previousPan;
        const float nowL = a * level * (1.0f - m_pan);
        const float nowR = a * level * m_pan;
        switch (mode) {
        case Off:
            // Equals the input at mix 0 and the gated signal at mix 1.
            outL[i] = x0 * (1.0f + mix * (nowL + tailL - 1.0f));
            outR[i] = x1 * (1.0f + mix * (nowR + tailR - 1.0f));
            break;
        case Phaser: {
            float wet[2], wetTail[2];
            const float inputs[2] = {x0 + 1e-8f, x1 + 1e-8f};
            for (int c = 0; c < 2; ++c) {
                for (StepFilter* sf : {&m_current, &m_previous}) {
                    // Feedback takes the last stage's output from the previous sample, so the loop
                    // can be computed stage by stage.
                    float v = inputs[c] - sf->feedback * sf->stageOut[c][5];
                    for (int j = 0; j < 6; ++j) {
                        // First-order all-pass: the previous input plus the coefficient times the
                        // difference of the previous output and the present input. Both memories
                        // are read here before they are overwritten.
                        const float y = sf->stageIn[c][j] + sf->allpass * (sf->stageOut[c][j] - v);
                        sf->stageIn[c][j] = v;
                        sf->stageOut[c][j] = y;
                        v = y;
                    }
                    const float w = inputs[c] + sf->blend * (v - inputs[c]);
                    (sf == &m_current ? wet : wetTail)[c] = w;
                }
            }
            outL[i] = x0 + mix * (tailL * wetTail[0] + nowL * wet[0] - x0);
            outR[i] = x1 + mix * (tailR * wetTail[1] + nowR * wet[1] - x1);
            break;
        }
        default: {
            float y[2], yTail[2];
            const float inputs[2] = {x0, x1};
            for (int c = 0; c < 2; ++c) {
                // Adding the previous input cancels the signal at half the sample rate, where this
                // filter is least well behaved. It also doubles low frequencies, which the factor
                // 0.5 in the output takes back.
                const float sum = inputs[c] + m_previousInput[c];
                for (StepFilter* sf : {&m_current, &m_previous}) {
                    const float h = sum - sf->q * sf->band[c] - sf->low[c];
                    // The band value is updated before the low one, which uses the new band value;
                    // the stability limit in startStep depends on this order.
                    sf->band[c] += sf->f * (h + 1e-8f);
                    sf->low[c] += sf->f * sf->band[c];
                    const float v = mode == LowPass ? sf->low[c] : mode == BandPass ? sf->band[c] : h;
                    (sf == &m_current ? y : yTail)[c] = v;
                }
                // Stored after both filters have run, because they share the same previous input.
                m_previousInput[c] = inputs[c];
            }
            outL[i] = x0 + mix * ((tailL * yTail[0] + nowL * y[0]) * 0.5f - x0);
            outR[i] = x1 + mix * ((tailR * yTail[1] + nowR * y[1]) * 0.5f - x1);
            break;
        }
        }
    }
    m_level = level;
    if (ramping)
        m_mix.current = mix;
    // Counted on from the block's start; streamInfoChanged replaces it when the transport reports
    // a new position.
    m_beat = blockBeat + double(frames) * beatsPerSample();
}

void TranceGate::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (m_groovePending.exchange(false)) {
        float offsets[16];
        for (int i = 0; i < 16; ++i)
            offsets[i] = m_grooveIn[i];
        m_groove.setPattern(offsets);
    }
    // Clamped before the cast so that the value is a valid filter mode.
    const Filter mode = Filter(std::min(std::max(m_mode.get(), 0), int(Phaser)));
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // The step clock runs on; nothing is written.
        m_mix.snap();
        runBlock(in, out, frames, offset, false, mode);
        // Skipped input would leave old memories behind, which would sound when the signal
        // returns.
        m_current.clearStates();
        m_previous.clearStates();
        m_previousInput[0] = m_previousInput[1] = 0.0f;
        return;
    }
    runBlock(in, out, frames, offset, true, mode);
    // The filters of the other family start from rest when switched to.
    if (mode == Off || mode == Phaser) {
        for (StepFilter* sf : {&m_current, &m_previous}) {
            for (int c = 0; c < 2; ++c)
                sf->band[c] = sf->low[c] = 0.0f;
        }
        m_previousInput[0] = m_previousInput[1] = 0.0f;
    }
    // Off clears both families, here and above, so either starts from rest.
    if (mode != Phaser) {
        for (StepFilter* sf : {&m_current, &m_previous}) {
            for (int c = 0; c < 2; ++c) {
                for (int j = 0; j < 6; ++j)
                    sf->stageIn[c][j] = sf->stageOut[c][j] = 0.0f;
            }
        }
    }
}
