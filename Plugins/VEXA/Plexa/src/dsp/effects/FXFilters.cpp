/*
 * Sweeps three resonant filters, a four-stage ladder, a wah and a pair of vowel formants, over
 * stereo frames in place. Each render alternates two steps through controlRuns: a control step
 * that moves envelope, LFO and coefficients, and a run of frames that filters with those
 * coefficients held still. The runs add up the input level in a member, which the next control
 * step consumes and resets, so the sound steers the filter a few frames later. Filter states are
 * copied into locals for a run and written back after it. Sweep speeds are either free or derived
 * from the tempo.
 */
#include "FXFilters.h"

#include "FXLevels.h"
#include "PlexaValues.h"

#include "K7Engine/k7CLocale.h"
#include "qelBase/Clamp.h"

#include <algorithm>
#include <cmath>

using namespace plexafx;

namespace {

const char* pick(const char* const* names, int count, int index)
{
    // The clamp keeps an index from reading outside the table; the returned text belongs to the
    // table.
    return names[std::clamp(index, 0, count - 1)];
}

} // namespace

// -- What the three share ---------------------------------------------------------------------

bool FXSweptFilter::prepare(float)
{
    m_countdown = 1;
    return true;
}

float FXSweptFilter::freeRate() const
{
    // 0.05 Hz at 0, 1 Hz in the middle, 20 Hz at 1.
    return std::exp(5.991464f * m_values[2] - 2.995732f);
}

float FXSweptFilter::syncedStep(int period, double unitsPerBeat) const
{
    // The period in beats times the units each beat advances. At 22050 samples per beat, 32 frames
    // and 2 units per beat give a step of 0.0029.
    return float(double(period) / samplesPerBeat() * unitsPerBeat);
}

void FXSweptFilter::rateText(char* out, size_t size) const
{
    if (synced())
        plexa::beatLengthText(getParam(2), out, size);
    else
        k7FormatC(out, size, "%.2f Hz", freeRate());
}

// -- Vintage Filter ---------------------------------------------------------------------------

namespace {

// Every 16 frames the cutoff glides, the envelope and the LFO move.
constexpr int kFilterControl = 16;

// In the order of the cases in Ladder::tap; the value picks name and tap with the same scaling.
constexpr const char* kFilterModes[] = {"LP24", "LP18", "LP12", "LP6 ", "BP12", "HP12"};
// The order has to match Envelope, since parameterChanged casts the same index to it.
constexpr const char* kEnvelopeModes[] = {"Follow", "A-R", "A-S-R", "LFO Rate", "LFO+Env"};

float cubeAroundMiddle(float x)
{
    const float d = x - 0.5f;
    // Runs from -4 to 4 and is flat around the middle, so small depths are easy to set: 0.75 gives
    // only 0.5.
    return 32.0f * d * d * d;
}

} // namespace

FX_Filter::FX_Filter()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},       {1, "", Kind::Sync, 0.0f},          {2, "Cutoff", Kind::None, 0.5f},
        {3, "Reso", Kind::Depth, 0.5f},    {4, "Mode", Kind::None, 0.0f},      {5, "LFO Rate", Kind::None, 0.0f},
        {6, "LFO Depth", Kind::None, 0.0f}, {7, "Env Depth", Kind::None, 0.0f}, {8, "Env Mode", Kind::None, 0.0f},
        {9, "Attack", Kind::None, 0.0f},   {10, "Release", Kind::None, 0.0f},  {11, "Mode", Kind::None, 0.0f},
    };
    describe("Vintage Filter", kParameters);
}

bool FX_Filter::prepare(float rate)
{
    m_note = NoteState::Release;
    // updateTarget subtracts this, so it must be set before the cutoff value is applied for a new
    // rate.
    m_logRate = std::log(rate);
    m_ladder[0] = m_ladder[1] = Ladder{};
    m_energy = m_env = m_hold = m_lfoPhase = 0.0f;
    m_m = m_fb = 0.0f;
    // The cutoff glides towards a new target, but starts at the one the
    // values give once they are applied.
    m_startAtTarget = true;
    return FXSweptFilter::prepare(rate);
}

void FX_Filter::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
    // The stereo setting shifts the target as well, so both values recompute it.
    case 11:
        updateTarget();
        break;
    case 4:
        // Scaling by 5.9 instead of 6 keeps value 1 on the last index, 5, while giving the six
        // modes nearly equal shares.
        m_tap = std::clamp(plexa::scaled(x, 5.9f), 0, 5);
        break;
    case 5:
        // The phase advance for one control step: 2 pi * 16 frames is 32 pi. The rate runs from
        // 0.05 Hz to 200 Hz, the same curve that paramText prints.
        m_lfoStep = std::exp(8.29832f * x - 3.0f) * 32.0f * Pi * m_invRate;
        break;
    case 6:
        m_lfoDepth = cubeAroundMiddle(x);
        // The lower half of the knob selects sample and hold, the upper half the sine. The depth
        // is negative in the lower half, and the distance from the middle sets its strength.
        m_sampleAndHold = x < 0.5f;
        break;
    case 7:
        m_envDepth = cubeAroundMiddle(x);
        break;
    case 8:
        m_mode = Envelope(std::clamp(plexa::scaled(x, 4.9f), 0, 4));
        break;
    case 9:
        // Higher values are slower: the exponential falls from about 1808 at 0 to 4.5 at 1.
        // controlStep applies the result once per 16 frames, not per frame.
        m_attack = oneMinusExp(std::exp(7.5 - 6.0 * double(x)) * double(m_invRate));
        break;
    case 10:
        m_release = oneMinusExp(std::exp(7.0 - 6.0 * double(x)) * double(m_invRate));
        break;
    default:
        break;
    }
}

void FX_Filter::updateTarget()
{
    // The logarithm of the coefficient, so modulation adds up here and multiplies the cutoff. Mono
    // runs the ladder twice per frame and stereo once, so stereo needs double the step, which is
    // the added ln 2. Value 0.5 at 44.1 kHz gives -3.24, or 0.039, in mono.
    m_target = 6.9f * m_values[2] + 4.0f - m_logRate + (stereo() ? 0.6931472f : 0.0f);
}

void FX_Filter::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        // Both branches are one curve: -3.481 is 3.426 less ln 1000. The unit changes at the
        // middle of the knob, near 969 Hz, not at exactly 1 kHz.
        if (x < 0.5f)
            k7FormatC(out, size, "%.1f Hz", std::exp(6.9f * x + 3.426f));
        else
            k7FormatC(out, size, "%.2f kHz", std::exp(6.9f * x - 3.481f));
        break;
    case 4:
        plexa::copyText(pick(kFilterModes, 6, plexa::scaled(x, 5.9f)), out, size);
        break;
    case 5:
        k7FormatC(out, size, "%.2f Hz", std::exp(8.29832f * x - 3.0f));
        break;
    case 6:
        k7FormatC(out, size, "%s %.0f%%", x < 0.5f ? "S&H" : "Sine", std::fabs(200.0f * x - 100.0f));
        break;
    case 7:
        k7FormatC(out, size, "%.0f %%", 200.0f * x - 100.0f);
        break;
    case 8:
        plexa::copyText(pick(kEnvelopeModes, 5, plexa::scaled(x, 4.9f)), out, size);
        break;
    case 11:
        plexa::copyText(x > 0.5f ? "Stereo" : "Mono", out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

// Inlined: the two channels' ladders then run side by side.
[[gnu::always_inline]] inline float FX_Filter::Ladder::pass(float in, const Step& step)
{
    // The feedback comes from the last stage as the previous pass left it, which is what allows d
    // to be computed before any stage.
    float v = stage[3] + DenormalGuard;
    // v - v³/12 peaks at v = 2 with 4/3 and falls beyond it. Limiting v there makes the feedback
    // saturate instead of folding back.
    if (std::fabs(v) >= 2.0f)
        v = v > 0.0f ? 2.0f : -2.0f;
    // d = in - 1.0576 fb (v - v³/12), its products side by side.
    const float v2 = v * v;
    const float d = (in - step.feedback * v) + (step.feedbackCubic * v) * v2;
    // Each stage follows its input x and that input's value one pass
    // before: s += m (x + xPrevious - 2s) = a + m x, with a = (1 - 2m) s +
    // m xPrevious known before the pass. Stage k's new value is then the
    // sum of the a's below it, weighted by powers of m, plus m^k d: every
    // stage waits for d alone, not for the stage before it.
    const float m = step.m;
    // These four lines need the stages and the input of the previous pass, so all of them must
    // come before the first assignment to input or stage below.
    const float a1 = step.keep * stage[0] + m * input;
    const float a2 = step.keep * stage[1] + m * stage[0];
    const float a3 = step.keep * stage[2] + m * stage[1];
    const float a4 = step.keep * stage[3] + m * stage[2];
    const float b2 = a2 + m * a1;
    const float b3 = a3 + m * b2;
    const float b4 = a4 + m * b3;
    // What is kept is the input after feedback, since that is what the first stage actually
    // followed.
    input = d;
    stage[0] = a1 + m * d;
    stage[1] = b2 + step.m2 * d;
    stage[2] = b3 + step.m3 * d;
    stage[3] = b4 + step.m4 * d;
    return d;
}

// Call it after pass, with the d that pass returned. The low-pass modes read ever earlier stages
// for gentler slopes, the band-pass is a difference of two stages, and the high-pass is the first
// stage less its input, so its sign is inverted.
float FX_Filter::Ladder::tap(int index, float d) const
{
    switch (index) {
    case 0:
        return stage[3];
    case 1:
        return stage[2];
    case 2:
        return stage[1];
    case 3:
        return stage[0];
    case 4:
        return stage[3] - stage[1];
    default:
        return stage[0] - d;
    }
}

void FX_Filter::controlStep(float limit, float resonance)
{
    // One percent of the way per step, about 1600 frames to cover 63 % of a jump. Gliding the
    // logarithm makes equal musical intervals take equal time.
    m_logCutoff += 0.01f * (m_target - m_logCutoff);
    // Adding 1 makes silence give exactly 0 rather than minus infinity.
    const float u = std::log(m_energy + 1.0f);
    m_energy = 0.0f;
    float step = m_lfoStep;
    switch (m_mode) {
    case Envelope::AttackRelease:
        if (m_note == NoteState::Attack) {
            // Aims at 2 but turns round past 1.5, because an approach to the target itself would
            // never arrive. With m_attack at 0.5 the envelope goes 1, 1.5, 1.75 and then releases.
            m_env += m_attack * (2.0f - m_env);
            if (m_env > 1.5f)
                m_note = NoteState::Release;
        } else {
            m_env -= m_release * m_env;
        }
        break;
    // Here the note stays in Attack while it is held, so the envelope settles near 2 and falls
    // only after render reports no key.
    case Envelope::AttackSustainRelease:
        if (m_note == NoteState::Attack)
            m_env += m_attack * (2.0f - m_env);
        else
            m_env += m_release * (DenormalGuard - m_env);
        break;
    case Envelope::LfoRate:
    case Envelope::LfoAndEnvelope:
        // Uses the envelope of the previous step, since follow runs below. An envelope of 1 leaves
        // the LFO speed as set; at 0 and full depth it is slowed by e^-4. The sign of the depth
        // does not matter here.
        step *= std::exp(std::fabs(m_envDepth) * (m_env - 1.0f));
        [[fallthrough]];
    case Envelope::Follow:
        follow(m_env, u, m_attack, m_release);
        break;
    }
    // In the LFO Rate mode the envelope moves only the speed, so it must not shift the cutoff too.
    const float envelope = m_mode == Envelope::LfoRate ? 0.0f : m_envDepth * m_env;
    m_lfoPhase += step;
    if (m_lfoPhase > TwoPi) {
        // fmod rather than one subtraction, as a strong envelope can make a step longer than a
        // whole turn.
        m_lfoPhase = std::fmod(m_lfoPhase, TwoPi);
        const float r = plexa::random01(m_random);
        // Each new value takes the opposite sign of the last, so the held level crosses zero at
        // every turn.
        m_hold = m_hold >= 0.0f ? -r : r;
    }
    const float lfo = m_sampleAndHold ? m_hold : std::sin(m_lfoPhase);
    // The limit bounds the coefficient however far LFO, cutoff and envelope add up.
    const float g = std::min(std::exp(lfo * m_lfoDepth + m_logCutoff + envelope), limit);
    // Must stay below 1 so that each stage's factor 1 - 2m keeps a magnitude under 1. At the
    // limits, g = 0.5 gives 0.7 and g = 0.85 gives 0.952, a factor of -0.904.
    m_m = g * (1.0f + 0.8f * (1.0f - g));
    const float h = g - 0.366f;
    // The feedback needed varies with the cutoff; the factor 1 - g lowers it as the coefficient
    // grows.
    m_fb = (h * h * (20.0f * h * h + 7.0f) + 2.5f) * (1.0f - g) * resonance;
}

void FX_Filter::render(float* frames, int count, double)
{
    if (m_startAtTarget) {
        // Done here and not in prepare, where m_target could still belong to the old values or
        // rate.
        m_logCutoff = m_target;
        m_startAtTarget = false;
    }
    // Full resonance reaches 1 only while there is input. In silence it stays at 0.988 or below,
    // so less feedback sustains the ringing.
    const float resonance = 0.988f * m_values[3] + (inputSilent() ? 0.0f : 0.012f);
    if (sharedValues()) {
        // An attack starts only from NoKey, so a note that is still held after its release does
        // not start again, and all keys have to be up first.
        if (!noteHeld())
            m_note = NoteState::NoKey;
        else if (m_note == NoteState::NoKey)
            m_note = NoteState::Attack;
    }
    const bool isStereo = stereo();
    // Mono leaves the right ladder idle. Clearing it means a later switch to stereo does not start
    // from old states.
    if (!isStereo)
        m_ladder[1] = Ladder{};
    const float limit = isStereo ? 0.85f : 0.5f;
    // The 0.25 undoes the factor of 4 on the input, which drives the ladder harder into its
    // saturation. At mix 1 wet is 0.25 and dry 0; at mix 0 the input returns at its own level.
    const float wet = 0.25f * m_values[0];
    const float dry = 0.25f - wet;
    // Runs of frames between control steps, the ladders in locals: the
    // frames cannot be taken for them.
    controlRuns(count, kFilterControl, [&] { controlStep(limit, resonance); }, [&](int done, int run) {
        const float m = m_m;
        // The powers of m are worked out once per run, since m changes only in a control step. The
        // last entry is the 1/12 of the cubic term already multiplied by the feedback.
        const Ladder::Step ladderStep{m,     1.0f - 2.0f * m, m * m, m * m * m, m * m * m * m, 1.0576f * m_fb,
                                      1.0576f / 12.0f * m_fb};
        const int tapIndex = m_tap;
        Ladder left = m_ladder[0];
        Ladder right = m_ladder[1];
        float energy = 0.0f;
        float* f = frames + 2 * done;
        for (int i = 0; i < 2 * run; i += 2) {
            const float in = 4.0f * f[i];
            const float in2 = 4.0f * f[i + 1];
            energy += in * in + in2 * in2;
            if (isStereo) {
                const float dl = left.pass(in, ladderStep);
                const float dr = right.pass(in2, ladderStep);
                f[i] = wet * left.tap(tapIndex, dl) + dry * in;
                f[i + 1] = wet * right.tap(tapIndex, dr) + dry * in2;
            } else {
                // The same input goes through twice to run the ladder at double rate, and only the
                // second result is heard. The wet signal is made from the left input and sent to
                // both sides, while each side keeps its own dry signal.
                left.pass(in, ladderStep);
                const float d = left.pass(in, ladderStep);
                const float tap = wet * left.tap(tapIndex, d);
                f[i] = tap + dry * in;
                f[i + 1] = tap + dry * in2;
            }
        }
        m_ladder[0] = left;
        m_ladder[1] = right;
        // Added, not assigned: a control interval can span two blocks, and the next control step
        // is what resets the sum.
        m_energy += energy;
    });
    if (m_env < DenormalGuard)
        m_env = 0.0f;
    for (Ladder& ladder : m_ladder) {
        for (float& s : ladder.stage)
            flush(s);
        flush(ladder.input);
    }
}

// -- Wah Pedal --------------------------------------------------------------------------------

namespace {

constexpr int kWahControl = 32;
constexpr const char* kWahModes[] = {"Auto Wah", "Pedal Wah", "Mod Wah"};

} // namespace

FX_Wah::FX_Wah()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},   {1, "Sync", Kind::Sync, 0.0f},   {2, "Rate", Kind::Rate, 0.5f},
        {3, "Depth", Kind::Depth, 0.5f}, {4, "Pedal", Kind::Depth, 0.0f}, {5, "Mode", Kind::None, 0.0f},
        {6, "Reso", Kind::Depth, 0.0f},  {7, "Tracking", Kind::None, 0.0f},
    };
    describe("Wah Pedal", kParameters);
}

bool FX_Wah::prepare(float rate)
{
    m_env = m_energy = m_phase = 0.0f;
    m_channel[0] = m_channel[1] = Channel{};
    m_onePole = stableOnePole(8000.0f / rate);
    // The coefficient is about 2 pi f / rate, so position 0 lies near 270 Hz and position 1, at
    // 14900 / rate, near 2.4 kHz.
    m_minimum = 1700.0f / rate;
    m_span = 13200.0f / rate;
    m_smoothing = std::min(1500.0f / rate, 1.0f);
    m_coefficient = 0.1f;
    return FXSweptFilter::prepare(rate);
}

void FX_Wah::parameterChanged(int index)
{
    const float x = m_values[index];
    switch (index) {
    case 2:
        // Radians per beat: render multiplies the song position by it to get the phase.
        m_syncCycles = double(TwoPi) * double(plexa::beatLength(x));
        break;
    case 3:
        m_depth = 3.0f * x - 1.5f;
        break;
    case 4:
        m_pedal = x * x;
        break;
    case 5:
        m_mode = Mode(std::clamp(plexa::scaled(x, 2.9f), 0, 2));
        break;
    case 6:
        // From 0.415 down to 0.015; it must stay above 0, or the resonance would not die away.
        m_damping = 0.415f - 0.4f * x;
        break;
    case 7:
        m_tracking = 3.0f * x - 1.5f;
        m_trackingDecay = oneMinusExp((4000.0 * double(x) * double(x) + 50.0) * double(m_invRate));
        m_syncOffset = (x - 0.5f) * TwoPi + 4.5f;
        break;
    default:
        break;
    }
}

void FX_Wah::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        rateText(out, size);
        break;
    case 3:
    case 7:
        k7FormatC(out, size, "%4.0f %%", 200.0f * x - 100.0f);
        break;
    case 5:
        plexa::copyText(pick(kWahModes, 3, plexa::scaled(x, 2.9f)), out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

// Forgets the level only; the phase and the filter states stay as they are.
void FX_Wah::idle(int)
{
    m_env = 0.0f;
}

void FX_Wah::controlStep(float decay, float step, bool tempoSynced)
{
    const float g = std::log(m_energy + 0.1f) + 1.3f;
    // A peak follower: it jumps up to a louder level and decays towards 0. Silence makes g about
    // -1, which never wins, so the envelope stays at 0 or above.
    m_env = g > m_env ? g : m_env - decay * m_env;
    m_energy = 0.0f;
    const float speed = tempoSynced ? 1.0f : std::clamp(m_env * m_tracking + 1.0f, 0.5f, 2.0f);
    m_phase += speed * step;
    // 64 pi is 32 whole turns, so the cosine sees no jump, and the phase stays small enough for a
    // float to resolve its steps.
    if (m_phase > 64.0f * Pi)
        m_phase -= 64.0f * Pi;
    float position = m_pedal;
    if (m_mode == Mode::Auto)
        position += m_env * m_depth;
    else if (m_mode == Mode::Modulated)
        position += std::clamp(-std::cos(m_phase), -0.5f, 0.5f) * m_depth;
    position = std::clamp(position, 0.0f, 1.0f);
    // The coefficient follows the position gradually, so a jump of the pedal or the envelope does
    // not click.
    m_coefficient += (m_minimum + position * m_span - m_coefficient) * m_smoothing;
    m_stable = stableStateVariable(m_coefficient, m_damping);
}

void FX_Wah::render(float* frames, int count, double songPosition)
{
    // The tracking value sets the decay in Auto Wah only; elsewhere it steers the LFO speed, and a
    // fixed decay serves.
    const float decay = m_mode == Mode::Auto ? m_trackingDecay : std::min(150.0f * m_invRate, 1.0f);
    const bool isSynced = synced();
    float step;
    if (isSynced) {
        // Set anew from the song position at each block, so the sweep stays locked after a jump in
        // the song. The remainder is taken in double, before a large position could lose precision
        // as a float.
        m_phase = float(std::fmod(songPosition * m_syncCycles, double(TwoPi))) - Pi + m_syncOffset;
        step = syncedStep(kWahControl, m_syncCycles);
    } else {
        // 64 pi is 2 pi times the 32 frames of a control step, so this value has to change with
        // kWahControl.
        step = freeRate() * 64.0f * Pi * m_invRate;
    }
    const float mix = m_values[0];
    const float dryLow = powerDry(mix);
    const float onePole = m_onePole;
    const float damping = m_damping;
    // Runs of frames between control steps, the filters in locals.
    controlRuns(count, kWahControl, [&] { controlStep(decay, step, isSynced); }, [&](int done, int run) {
        const float c = m_stable;
        Channel ch[2] = {m_channel[0], m_channel[1]};
        float energy = 0.0f;
        float* f = frames + 2 * done;
        for (int i = 0; i < 2 * run; i += 2) {
            const float sum = f[i] + f[i + 1];
            energy += sum * sum;
            for (int k = 0; k < 2; ++k) {
                Channel& s = ch[k];
                const float x = f[i + k];
                // Splits half the input into a low part, s.lp, and the rest. Only the rest drives
                // the resonant filter, and the low part returns through dryLow below.
                const float hp = 0.5f * x - s.lp + DenormalGuard;
                s.lp += onePole * hp;
                // A positive low saturates: p - p² with p at most 0.5 (0.25
                // above it), chosen without a branch (noise would
                // mispredict one at every other frame).
                const float p = std::min(s.low, 0.5f);
                const float saturated = p - p * p;
                s.low = s.low > 0.0f ? saturated : s.low;
                s.low += c * s.band;
                s.band -= c * (s.low + hp + damping * s.band);
                // Written as a move from x towards the wet signal, so mix 0 leaves the input as it
                // was.
                f[i + k] = x + mix * (dryLow * s.lp + 4.0f * s.low - x);
            }
        }
        m_channel[0] = ch[0];
        m_channel[1] = ch[1];
        m_energy += energy;
    });
    for (Channel& s : m_channel) {
        flush(s.lp);
        flush(s.low);
        flush(s.band);
    }
}

// -- TalkBox ----------------------------------------------------------------------------------

namespace {

constexpr int kTalkControl = 32;
// Two entries per vowel name: nine names, eighteen entries.
constexpr int kVowelEntries = 18;
// Two formants per entry; the last repeats the first, so the glide wraps.
constexpr float kFormant1[kVowelEntries + 1] = {300, 350, 410, 540, 700, 780, 880, 650, 550, 410,
                                                300, 300, 360, 440, 520, 550, 450, 300, 300};
constexpr float kFormant2[kVowelEntries + 1] = {900,  800,  800,  850,  940,  1090, 1400, 1700, 1750, 2020,
                                                2450, 2020, 1760, 1350, 1030, 880,  680,  770,  900};
constexpr const char* kVowels[] = {"OO", "OU", "AH", "AA", "EH", "EE", "ER", "UH", "OH"};

float cubeHundred(float x)
{
    const float d = x - 0.5f;
    // From -12.5 to 12.5 table entries, flat around the middle for fine control.
    return 100.0f * d * d * d;
}

} // namespace

FX_TalkBox::FX_TalkBox()
{
    static constexpr Parameter kParameters[] = {
        {0, "Mix", Kind::Mix, 0.5f},      {1, "Sync", Kind::Sync, 0.0f},     {2, "Rate", Kind::Rate, 0.5f},
        {3, "Depth", Kind::Depth, 0.5f},  {4, "Vowel", Kind::None, 0.0f},    {5, "Env Mod", Kind::None, 0.0f},
        {6, "Env Att", Kind::Depth, 0.0f}, {7, "Env Rel", Kind::Depth, 0.0f},
    };
    describe("TalkBox", kParameters);
}

bool FX_TalkBox::prepare(float rate)
{
    m_env = m_sum = m_phase = 0.0f;
    m_channel[0] = m_channel[1] = Channel{};
    m_twoPiOverRate = TwoPi / rate;
    return FXSweptFilter::prepare(rate);
}

void FX_TalkBox::parameterChanged(int index)
{
    const float x = m_values[index];
    const auto follower = [this](float v) {
        const double a = 1.0 - double(v);
        // 126 at value 0 down to 1 at value 1, so higher values respond more slowly. The square
        // spreads out the slow settings.
        return stableOnePole(oneMinusExp((125.0 * a * a + 1.0) * double(m_twoPiOverRate)));
    };
    switch (index) {
    case 3:
        m_depth = cubeHundred(x);
        break;
    case 4:
        m_vowel = x;
        break;
    case 5:
        m_envMod = cubeHundred(x);
        break;
    case 6:
        m_attack = follower(x);
        break;
    case 7:
        m_release = follower(x);
        break;
    default:
        break;
    }
}

void FX_TalkBox::paramText(int index, char* out, size_t size) const
{
    const float x = getParam(index);
    switch (index) {
    case 2:
        rateText(out, size);
        break;
    case 3:
    case 5:
        plexa::signedPercentText(x, out, size);
        break;
    case 4:
        plexa::copyText(pick(kVowels, 9, plexa::scaled(x, 8.9f)), out, size);
        break;
    default:
        FX::paramText(index, out, size);
        break;
    }
}

void FX_TalkBox::idle(int)
{
    m_sum = 0.0f;
}

void FX_TalkBox::controlStep(float step)
{
    follow(m_env, m_sum, m_attack, m_release);
    m_sum = 0.0f;
    m_phase += step;
    // The phase runs from -1 to 1 and its magnitude is used below. That makes a triangle with no
    // jump at the wrap, since 1 and -1 have the same magnitude.
    if (m_phase > 1.0f)
        m_phase -= 2.0f;
    // In silence log(0.1) + 2.3 is almost 0, so the envelope leaves the vowel alone. The knob
    // covers entries 0 to 16; envelope and LFO can push the position past either end.
    float a = (std::log(m_env + 0.1f) + 2.3f) * m_envMod + 16.0f * m_vowel + std::fabs(m_phase) * m_depth;
    // Below the table it wraps round: the vowels form a circle.
    if (a < 0.0f)
        a = std::fmod(a, float(kVowelEntries)) + float(kVowelEntries);
    // NaN fails the comparison as well; it or a huge value must not reach the conversion to int,
    // which would be undefined.
    if (!(a < 1e6f))
        a = 0.0f;
    const int whole = int(a);
    const float f = a - float(whole);
    const int i = whole % kVowelEntries;
    m_position = float(i) + f;
    // i is at most 17, so i + 1 stays inside the 19 entries. Position 2.5 gives 410 + 0.5 * 130 =
    // 475 Hz here and 825 Hz for the second formant.
    m_c1 = (kFormant1[i] + f * (kFormant1[i + 1] - kFormant1[i])) * m_twoPiOverRate;
    m_c2 = (kFormant2[i] + f * (kFormant2[i + 1] - kFormant2[i])) * m_twoPiOverRate;
    // The 0.07 must equal the damping used in the frame loop of render, as the coefficient is
    // limited for that damping.
    m_stable1 = stableStateVariable(m_c1, 0.07f);
    m_stable2 = stableStateVariable(m_c2, 0.07f);
}

void FX_TalkBox::render(float* frames, int count, double songPosition)
{
    float step;
    if (synced()) {
        // Two units per cycle, because the phase covers a span of 2.
        const double units = 2.0 * double(plexa::beatLength(m_values[2]));
        // Can start as high as 1.5; the wrap in controlStep brings it back before it is used.
        m_phase = float(std::fmod(songPosition * units, 2.0)) - 0.5f;
        step = syncedStep(kTalkControl, units);
    } else {
        step = freeRate() * 10.0f * m_twoPiOverRate;
    }
    const float halfMix = 0.5f * m_values[0];
    const float dry = powerDry(m_values[0]);
    controlRuns(count, kTalkControl, [&] { controlStep(step); }, [&](int done, int run) {
        const float c1 = m_stable1;
        const float c2 = m_stable2;
        Channel ch[2] = {m_channel[0], m_channel[1]};
        float sum = 0.0f;
        float* f = frames + 2 * done;
        for (int i = 0; i < 2 * run; i += 2) {
            // Summed from the input before the loop below overwrites it, so the envelope follows
            // the sound that comes in and not the filtered one.
            sum += std::fabs(f[i] + f[i + 1]);
            for (int c = 0; c < 2; ++c) {
                Channel& s = ch[c];
                const float x = f[i + c];
                s.low1 += c1 * s.band1;
                s.band1 -= c1 * (s.low1 + 0.07f * s.band1 - x);
                s.low2 += c2 * s.band2;
                const float h2 = s.low2 + 0.07f * s.band2 - x;
                s.band2 -= c2 * h2;
                // h2 is the second filter's high-pass with its sign turned, so subtracting it adds
                // the part above the upper formant to the part below the lower one, each with its
                // resonant peak.
                f[i + c] = halfMix * (s.low1 - h2) + dry * x;
            }
        }
        m_channel[0] = ch[0];
        m_channel[1] = ch[1];
        m_sum += sum;
    });
    flush(m_env);
    for (Channel& s : m_channel) {
        flush(s.low1);
        flush(s.band1);
        flush(s.low2);
        flush(s.band2);
    }
}
