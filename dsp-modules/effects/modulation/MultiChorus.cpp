/*
 * Parameters reach the sound in two hops: apply() turns normalised values into settings and
 * targets, then renderBlock() and update() pick these up on the audio side. render() splits each
 * input sample into a low band, which goes straight to the output, and a high band, which is
 * written to the delay lines and read back by moving heads. Every 32 samples it calls update(),
 * which steps the LFO and aims the heads through aimStandard() or aimCascade(). prepare() sizes
 * the lines and has to come before any rendering; the constructor runs it. Filter, ramp and head
 * states live in members between blocks and in locals inside render().
 */
#include "modulation/MultiChorus.h"

#include "modulation/ModulationCommon.h"
#include "modulation/ModulationParameterTypes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Rows must stand in the order of the Parameter enum, as apply() fetches values by those indices;
// the assertion below checks only the number of rows.
constexpr ParameterDescriptor kMultiChorusParameters[] = {
    {0, "Rate", 0, 0.5f, "Rate", &modLfoRateType, nullptr, 0},
    {1, "Depth", 0, 0.5f, "Depth", &modChorusTimeType, nullptr, 0},
    {2, "PreDelay", 0, 0.5f, "Delay", &modChorusTimeType, nullptr, 0},
    {3, "Width", 0, 1.0f, "Width", &modPercentType, nullptr, 0},
    {4, "LowCut", 0, 0.0f, "Low Cut", &modLowCutType, nullptr, 0},
    {5, "Mode", 0, 0.5f, "Voices", &modVoicesType, nullptr, 0},
    {6, "LfoWave", 0, 1.0f, "LFO Wave", &modTriSineType, nullptr, 0},
    {7, "Mix", 0, 0.5f, "Mix", &modPercentType, nullptr, 0},
};
static_assert(sizeof(kMultiChorusParameters) / sizeof(kMultiChorusParameters[0])
                  == MultiChorus::ParameterCount,
              "one row per parameter");

// The longest head sits 24 ms of pre-delay and 24 ms of depth behind.
constexpr float kMultiLineSeconds = 0.055f;
// The three-point read looks two samples ahead; the wrap needs a fourth.
constexpr int kMultiGuard = 4;
// Read index given to all heads by prepare(). It must lie inside the line, which holds int(2425.5)
// + 1 = 2426 samples at 44.1 kHz.
constexpr int kMultiHeadStart = 100;
// A one-pole coefficient above 1 gives y = 1.45 x - 0.45 y', which lifts the treble: the gain is 1
// at DC and 1.45 / 0.55 = 2.6 at Nyquist. It must stay below 2 to be stable.
constexpr float kMultiEmphasis = 1.45f;
// The shortest pre-delay keeps every head a sample behind the writer.
constexpr float kMultiShortestDelay = 1.01f;
// Triangle voices of the four- and six-voice settings sit 5 ms further back.
constexpr float kMultiVoiceOffsetSeconds = 0.005f;
// Low Cut at its bottom: the dry band below 5 Hz, i.e. nothing.
constexpr float kMultiLowCutOff = 0.01f;
constexpr float kMultiLowCutOffHz = 5.0f;
// The band under the low cut passes through a slow low-pass that rings on
// after the input stops: at 5 Hz it takes about 0.3 s to fall 80 dB.
constexpr float kMultiTailSeconds = 0.3f;

// Per voice setting: the LFO phase between neighbouring voices (sine,
// triangle) and the level of the second pair of heads.
struct MultiVoiceRow
{
    // Spreads are in phase units, where a whole LFO cycle is 2: 0.4 is a fifth of a cycle and 1.0
    // is half of one.
    float spreadSine;
    float spreadTriangle;
    // With three voices, heads 2 and 3 carry the same middle voice, one on each side, so each gets
    // half the level.
    float secondGain;
};
// Indexed by the Voices enum, so the rows must keep its order.
constexpr MultiVoiceRow kMultiVoiceRows[3] = {
    {0.33333334f, 0.5f, 0.5f},
    {0.4f, 1.0f, 1.0f},
    {0.2857143f, 1.0f, 1.0f},
};

// Depth shares of the sine voices: the second pair of the four-voice and
// six-voice settings and the third pair (20/23, 19/23, 17/23).
constexpr float kMultiFourSineDepth = 0.8695652f;
constexpr float kMultiSixSineDepth = 0.82608694f;
constexpr float kMultiThirdPairDepth = 0.73913044f;
// The cascade's second line takes the first line's two heads at -9 dB.
constexpr float kMultiCascadeGain = 0.3535f;

// The interpolation between y0, y1 and y2 at f (0 ... 1), at twice the level.
// Both halves are worked out and one is selected: which half applies changes
// unpredictably from sample to sample.
inline float multiRead(const float* line, const ModDelayHead& h)
{
    // The two halves meet without a jump: at f = 0.5 both give 0.5 y0 + 1.5 y1, and f = 1 gives
    // 1.5 y1 + 0.5 y2, which is what f = 0 gives one index further on. A head on the last sample
    // reads y1 and y2 from the guard.
    const float* y = line + h.index;
    const float f = h.fraction;
    const float first = 2.0f * (y[0] + (y[1] - y[0]) * (f + 0.25f));
    const float second = (1.0f - f) * y[0] + 1.5f * y[1] + (f - 0.5f) * y[2];
    return f <= 0.5f ? first : second;
}

} // namespace

MultiChorus::MultiChorus(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    // The parameters must exist before prepare(), which reads every one of them through apply().
    initParameters(kMultiChorusParameters, ParameterCount, ParameterCount);
    MultiChorus::prepare(streamInfo);
}

MultiChorus::~MultiChorus() = default;

bool MultiChorus::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    tailLength = int(kMultiTailSeconds * sampleRate);
    // The longest reach is head 1 of the cascade: 24 ms pre-delay, 24 ms depth and the 5 ms offset
    // make 53 ms, which fits in 55.
    m_size = int(kMultiLineSeconds * sampleRate) + 1;
    for (K7FloatBuffer& line : m_lines)
        line.resize(m_size, kMultiGuard);
    m_write = 0;
    for (ModDelayHead& h : m_heads)
        h = ModDelayHead{kMultiHeadStart, 0.0f, -1.0f};
    m_countdown = 1;
    m_phase = 0.0;
    // Depth, pre-delay and low cut move once per update instead of once per sample, so their step
    // is 32 times as large.
    m_control = float(UpdateInterval) * smoothingStep;
    for (int c = 0; c < 2; ++c)
        m_band[c] = m_low[c] = m_emphasis[c] = 0.0f;
    // Mode is applied before LfoWave and may pick its spread with the old wave; applying LfoWave
    // then runs Mode again with the right one.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    // Taking over the settings here keeps the next block from seeing a voice change and restarting
    // the wet signal.
    m_runVoices = m_voices.get();
    m_sine = m_sineSetting.get();
    m_spread = m_spreadSetting.get();
    m_secondGain = m_secondGainSetting.get();
    for (Smoothed* s : {&m_depth, &m_preDelay, &m_lowCut})
        s->value = s->target.get();
    m_width.snap();
    m_dry.snap();
    m_wet.snap();
    m_inputGain.target = 1.0f;
    m_inputGain.current = 0.0f; // the lines fill from silence
    m_rampFlag.raise();
    return true;
}

void MultiChorus::setParameter(int index, float value)
{
    // The value has to be stored first, since apply() reads it back with getParameter().
    qvDSP::setParameter(index, value);
    apply(index);
}

void MultiChorus::apply(int index)
{
    const float x = getParameter(index);
    const float samplesPerMs = 0.001f * sampleRate;
    switch (index) {
    case Rate:
        // Phase step per update: 1 Hz at 44.1 kHz gives 2 x 32 / 44100 = 0.00145. No ramp depends
        // on it, so this case returns without raising the flag.
        m_increment = double(modLfoRateType.toValue(x)) * 2.0 * UpdateInterval / double(sampleRate);
        return;
    case Depth: m_depth.target = modChorusTimeType.toValue(x) * samplesPerMs; break;
    case PreDelay:
        m_preDelay.target = std::max(modChorusTimeType.toValue(x) * samplesPerMs, kMultiShortestDelay);
        break;
    case Width:
        // Share of the side difference moved across: 0 at full width, 0.5 (mono) at none. The wet
        // level also depends on Width, hence the call for Mix.
        m_width.target = 0.5f - 0.5f * x;
        apply(Mix);
        break;
    case LowCut: {
        // The filter's corner sits an octave under its coefficient's.
        const float hz = x < kMultiLowCutOff ? kMultiLowCutOffHz : 2.0f * modLowCutType.toValue(x);
        m_lowCut.target = k7ShapeParameter(hz * sampleRateReciprocal);
        break;
    }
    case Mode: {
        // The step indexes the table unchecked, so modVoicesType may not have more than three
        // steps.
        const int voices = modStep(modVoicesType, x);
        const MultiVoiceRow& row = kMultiVoiceRows[voices];
        m_spreadSetting = m_sineSetting.get() ? row.spreadSine : row.spreadTriangle;
        m_secondGainSetting = row.secondGain;
        m_voices = voices;
        break;
    }
    case LfoWave:
        m_sineSetting = modStep(modTriSineType, x) != 0;
        apply(Mode);
        break;
    case Mix: {
        const float w = getParameter(Width);
        // The bend is zero at both ends and 0.207 at x = 0.5, which puts dry at 0.707 there: close
        // to an equal-power crossfade.
        const float bend = 0.8284f * (x - x * x);
        m_dry.target = (1.0f - x) + bend;
        m_wet.target = (1.0f - 0.293f * w) * 0.33f * (x + bend);
        break;
    }
    default: return;
    }
    m_rampFlag.raise();
}

void MultiChorus::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (!m_lines[0].data)
        return;
    const bool inputSilent = (f & qelPlugin::InputSilent) != 0;
    // A pending ramp also blocks the shortcut, so a parameter change made in silence is still
    // worked through by render().
    if (inputSilent && tailCountdown <= 0 && !m_rampFlag.pending()) {
        // The LFO keeps time: it takes the steps this block would have had.
        f |= qelPlugin::OutputSilent;
        const int steps = modStepsIn(m_countdown, frames, UpdateInterval);
        // Adding 1 before the fmod and taking it off afterwards wraps into -1 ... 1: phase 0.9
        // plus 0.2 of steps gives 2.1, then 0.1, then -0.9, as update() would.
        m_phase = std::fmod(m_phase + 1.0 + double(steps) * m_increment.get(), 2.0) - 1.0;
        for (Smoothed* s : {&m_depth, &m_preDelay, &m_lowCut})
            s->value = s->target.get();
        return;
    }
    if (inputSilent)
        tailCountdown -= frames;
    else
        tailCountdown = tailLength;

    const int voices = m_voices.get();
    const bool sine = m_sineSetting.get();
    if (voices != m_runVoices || sine != m_sine) {
        // Another voice layout: its heads start elsewhere, so the wet signal
        // starts from nothing.
        m_runVoices = voices;
        m_sine = sine;
        m_wet.current = 0.0f;
        m_rampFlag.raise();
    }
    m_spread = m_spreadSetting.get();
    m_secondGain = m_secondGainSetting.get();
    // While any ramp is moving the flag goes up again for the next block; once all rest, the
    // increments are zeroed. The |= matters: a short-circuiting || would skip later begin() calls.
    if (m_rampFlag.take()) {
        bool moving = m_inputGain.begin(smoothingStep);
        moving |= m_width.begin(smoothingStep);
        moving |= m_dry.begin(smoothingStep);
        moving |= m_wet.begin(smoothingStep);
        if (moving)
            m_rampFlag.raise();
    } else {
        m_inputGain.increment = m_width.increment = m_dry.increment = m_wet.increment = 0.0f;
    }
    float* const inL = in[0] + offset;
    float* const inR = in[1] + offset;
    float* const outL = out[0] + offset;
    float* const outR = out[1] + offset;
    if (m_runVoices == SixVoices && !m_sine)
        render<Layout::Cascade>(inL, inR, outL, outR, frames);
    else if (m_runVoices == SixVoices)
        render<Layout::StandardSix>(inL, inR, outL, outR, frames);
    else
        render<Layout::Standard>(inL, inR, outL, outR, frames);
    f &= ~unsigned(qelPlugin::OutputSilent);
}

float MultiChorus::shape(double v) const
{
    // Folds a phase of -1 ... 3 into a triangle of 0 ... 1, for example 1.5 to 0.5. The top is 3
    // because callers add up to twice a spread of 1.0.
    float s = float(v > 1.0 ? std::fabs(v - 2.0) : std::fabs(v));
    if (m_sine)
        s = s * s * (3.0f - 2.0f * s);
    return s;
}

void MultiChorus::update()
{
    for (Smoothed* s : {&m_depth, &m_preDelay, &m_lowCut})
        s->value += m_control * (s->target.get() - s->value);
    m_phase += m_increment.get();
    // One subtraction is enough as long as the increment stays below 2.
    if (m_phase > 1.0)
        m_phase -= 2.0;
    const double spread = double(m_spread);
    if (m_runVoices == SixVoices && !m_sine)
        aimCascade(float(std::fabs(m_phase)), shape(m_phase + spread), shape(m_phase + 2.0 * spread));
    else
        aimStandard(shape(m_phase), shape(m_phase + spread), shape(m_phase + 2.0 * spread));
}

// Even heads serve the left output and odd ones the right. With four or six voices the two heads
// of a pair move in opposition (a against 1 - a); with three, heads 0 and 1 take a and b while
// heads 2 and 3 share k.
void MultiChorus::aimStandard(float a, float k, float b)
{
    const float depth = m_depth.value, pre = m_preDelay.value;
    const bool three = m_runVoices == ThreeVoices;
    const float back = m_sine ? 0.0f : kMultiVoiceOffsetSeconds * sampleRate;
    const float n = m_runVoices == FourVoices && m_sine ? depth * kMultiFourSineDepth : depth;
    const float e = m_runVoices == SixVoices && m_sine ? depth * kMultiSixSineDepth : depth;
    // Only the four-voice triangle uses the offset: a 10 ms pre-delay puts its second pair at 5 +
    // 5 = 10 ms.
    const float second = m_runVoices == FourVoices && !m_sine ? back + 0.5f * pre : pre;
    const float third = kMultiThirdPairDepth * depth;
    const float targets[6] = {
        pre + a * n,
        pre + n * (three ? b : 1.0f - a),
        second + k * e,
        second + e * (three ? k : 1.0f - k),
        pre + b * third,
        pre + third * (1.0f - b),
    };
    for (int h = 0; h < 6; ++h)
        m_heads[h].aim(targets[h], m_write, m_size, 1, float(UpdateInterval));
}

void MultiChorus::aimCascade(float a, float l, float m)
{
    const float depth = m_depth.value, pre = m_preDelay.value;
    const float back = kMultiVoiceOffsetSeconds * sampleRate;
    // Heads 0 to 3 read the second line and heads 4 and 5 the first, so their delays add up. The
    // extra sample in head 2 keeps it behind the writer when half the shortest pre-delay is only
    // 0.505.
    const float targets[6] = {
        pre + depth * a,
        depth * (1.0f - a) + pre + back,
        0.5f * pre + 1.0f + depth * l,
        back + 0.5f * pre + depth * (1.0f - l),
        back + 0.5f * depth * m,
        back + 0.5f * depth * (1.0f - m),
    };
    for (int h = 0; h < 6; ++h)
        m_heads[h].aim(targets[h], m_write, m_size, 1, float(UpdateInterval));
}

template <MultiChorus::Layout layout>
void MultiChorus::render(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float* line1 = m_lines[0].data;
    float* line2 = m_lines[1].data;
    // The writer runs downwards from here to 0, so higher indices hold older samples.
    const int last = m_size - 1;
    float gain = m_inputGain.current, width = m_width.current, dry = m_dry.current, wet = m_wet.current;
    const float dGain = m_inputGain.increment, dWidth = m_width.increment;
    const float dDry = m_dry.increment, dWet = m_wet.increment;
    // The filter states in locals: as members, which the lines' stores might
    // alias, they went through memory every sample.
    float band[2] = {m_band[0], m_band[1]}, low[2] = {m_low[0], m_low[1]};
    float emphasis[2] = {m_emphasis[0], m_emphasis[1]};
    int write = m_write;
    for (int i = 0; i < frames;) {
        bool step;
        const int run = modRunToStep(m_countdown, UpdateInterval, frames - i, step);
        if (step) {
            // The heads are aimed relative to m_write, so the local position must be stored before
            // update().
            m_write = write;
            update();
        }
        const float secondGain = m_secondGain;
        const float c = m_lowCut.value;
        ModDelayHead heads[6];
        // Copied only after update(), so that the run starts with the new aims; the copy back
        // after the run lets the next update() carry on from where the heads got to.
        std::copy(m_heads, m_heads + 6, heads);
        for (const int end = i + run; i < end; ++i) {
            gain += dGain;
            width += dWidth;
            dry += dDry;
            wet += dWet;
            const float x[2] = {inL[i], inR[i]};
            float high[2];
            for (int ch = 0; ch < 2; ++ch) {
                // Two integrators in a loop: high feeds band, band feeds low. The damping of 2
                // keeps the corner free of resonance.
                high[ch] = x[ch] + k7DenormalGuard - 2.0f * band[ch] - low[ch];
                band[ch] += c * high[ch];
                low[ch] += c * band[ch];
            }
            float left, right;
            if (layout == Layout::Cascade) {
                line1[write] = 0.5f * gain * (high[0] + high[1]);
                // The order matters: the first line is written, then read by heads 4 and 5, whose
                // output goes into the second line before heads 0 to 3 read that.
                heads[4].advance(last);
                heads[5].advance(last);
                const float t4 = multiRead(line1, heads[4]);
                const float t5 = multiRead(line1, heads[5]);
                line2[write] = gain * kMultiCascadeGain * (high[0] + high[1] + t4 + t5);
                float t[4];
#pragma GCC unroll 4
                for (int h = 0; h < 4; ++h) {
                    heads[h].advance(last);
                    t[h] = multiRead(line2, heads[h]);
                }
                left = t[0] + t[2];
                right = t[1] + t[3];
            } else {
                line1[write] = gain * high[0];
                line2[write] = gain * high[1];
                float t[6];
                // Unrolled, each head's state stays in registers (as a loop
                // it went through memory every frame).
#pragma GCC unroll 6
                for (int h = 0; h < 6; ++h) {
                    heads[h].advance(last);
                    // In the Standard layout t[4] and t[5] stay unset, so nothing outside the
                    // StandardSix branch may use them.
                    if (h < 4 || layout == Layout::StandardSix)
                        t[h] = multiRead(h % 2 ? line2 : line1, heads[h]);
                }
                left = t[0] + secondGain * t[2];
                right = t[1] + secondGain * t[3];
                if (layout == Layout::StandardSix) {
                    left += t[4];
                    right += t[5];
                }
            }
            // On wrapping, the four newest samples are copied behind the end, so a head at index
            // last finds the contents of 0 and 1 in the places after it.
            if (--write < 0) {
                write = last;
                for (K7FloatBuffer& line : m_lines)
                    std::memcpy(line.data + m_size, line.data, sizeof(float) * kMultiGuard);
            }
            emphasis[0] += (left + k7DenormalGuard - emphasis[0]) * kMultiEmphasis;
            emphasis[1] += (right + k7DenormalGuard - emphasis[1]) * kMultiEmphasis;
            // At width 0.5, d is half the difference and both sides become (L + R) / 2; at 0 they
            // stay as they are.
            const float d = (emphasis[0] - emphasis[1]) * width;
            // The low band keeps full level at any Mix. Dry scales the exact remainder x - low, so
            // with dry at 1 and wet at 0 the input comes back unchanged.
            outL[i] = (emphasis[0] - d) * wet + low[0] + dry * (x[0] - low[0]);
            outR[i] = (emphasis[1] + d) * wet + low[1] + dry * (x[1] - low[1]);
        }
        std::copy(heads, heads + 6, m_heads);
    }
    m_write = write;
    m_band[0] = band[0];
    m_band[1] = band[1];
    m_low[0] = low[0];
    m_low[1] = low[1];
    m_emphasis[0] = emphasis[0];
    m_emphasis[1] = emphasis[1];
    // The next block's ramps continue from these values, so leaving one out would make that gain
    // jump.
    m_inputGain.current = gain;
    m_width.current = width;
    m_dry.current = dry;
    m_wet.current = wet;
}
