/*
 * Changes the width of a stereo pair in one of three ways: Adjust scales three bands of the side
 * signal, Comb adds a delayed copy of the sum with opposite signs, Phase sends each side through
 * its own allpass chain. Parameter changes become targets and raise m_ramping; the next block
 * takes the flag and sets the increments, and the renderer of the running mode steps them and
 * stores what it reached. The modes share one delay line and the output gains, so a mode switch
 * first fades the output out. prepare has to size the line before anything renders.
 */
#include "panning/StereoWidth.h"

#include "panning/PanningCommon.h"
#include "panning/PanningParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kStereoWidthParameters[] = {
    {0, "Mode", 0, 0.0f, "Mode", &panWidthModeType, nullptr, 0},
    {1, "Width", 0, 0.5f, "Width", &panWidthType, nullptr, 0},
    {2, "Low", 0, 0.5f, "Low", &panWidthType, nullptr, 0},
    {3, "Mid", 0, 0.5f, "Mid", &panWidthType, nullptr, 0},
    {4, "High", 0, 0.5f, "High", &panWidthType, nullptr, 0},
    {5, "Delay", 0, 0.0f, "Delay", &panDelayType, nullptr, 0},
    {6, "LevelTrim", 0, 0.5f, "Level Trim", &panTrimLevelType, nullptr, 0},
    {7, "PanTrim", 0, 0.5f, "Pan Trim", &panPositionType, nullptr, 0},
};
static_assert(sizeof(kStereoWidthParameters) / sizeof(kStereoWidthParameters[0]) == StereoWidth::ParameterCount,
              "one row per parameter");
// In Phase mode the band values are section frequencies.
constexpr ParameterDescriptor kStereoWidthPhaseRows[] = {
    {2, "Low", 0, 0.5f, "Low", &panAllpassLowType, nullptr, 0},
    {3, "Mid", 0, 0.5f, "Mid", &panAllpassType, nullptr, 0},
    {4, "High", 0, 0.5f, "High", &panAllpassType, nullptr, 0},
};

// Above this a band value sets its section to pass the signal.
constexpr float kWidthAllpassOff = 0.99f;
constexpr float kWidthAllpassPass = -0.999f;
// Section frequency 150 x 100^x Hz (x 9 w^2 + 1 on the right).
constexpr float kWidthAllpassBase = 150.0f;
// The comb's shortest delay as a Delay value (2 samples at 44.1 and 48 kHz).
constexpr float kWidthCombMinimumDelay = 0.076f;
constexpr float kWidthDelayMs = 8.0f;
// The delay position glides at 0.3 of the ramp step and snaps within 0.01.
constexpr float kWidthDelayGlide = 0.3f;
constexpr float kWidthDelaySnap = 0.01f;
// A mode switch waits until both outputs are under 1 % of their targets.
constexpr float kWidthFadeFloor = 0.01f;
// Pan trim: -4.7 dB at the centre relative to the sides' sum, constant-ish power.
constexpr float kWidthPanLaw = 0.5858f;

// Coefficient of a first-order allpass from a band value. At x = 0.5, scale 1 and 48 kHz the
// frequency is 1500 Hz, t about 0.049 and the result about 0.906. The 0.999 limit keeps the angle
// under a quarter turn, where the tangent would jump to negative values; a high band with a large
// scale does reach it.
float widthAllpass(float x, float scale, float rate)
{
    if (x > kWidthAllpassOff)
        return kWidthAllpassPass;
    const float t = std::tan(1.57f * std::min(0.999f, kWidthAllpassBase * scale * std::pow(100.0f, x) / rate));
    return (1.0f - t) / (1.0f + t);
}

} // namespace

StereoWidth::StereoWidth(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    // The stored values come first, because prepare derives its targets from them.
    initParameters(kStereoWidthParameters, ParameterCount, ParameterCount);
    StereoWidth::prepare(streamInfo);
}

StereoWidth::~StereoWidth() = default;

bool StereoWidth::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    // Ten milliseconds hold the longest delay, 8 ms, and the older neighbour that delayed() reads
    // for its fraction: about 480 samples at 48 kHz against 384.
    m_line.assign(std::size_t(int(0.01f * sampleRate) + 1), 0.0f);
    m_write = 0;
    m_c280 = k7ShapeParameter(280.0f * sampleRateReciprocal);
    m_c3600 = k7ShapeParameter(3600.0f * sampleRateReciprocal);
    m_delayGlide = kWidthDelayGlide * smoothingStep;
    m_bandN = m_bandO = 0.0f;
    for (int c = 0; c < 2; ++c) {
        for (int s = 0; s < Sections; ++s)
            m_apIn[c][s] = m_apOut[c][s] = 0.0f;
    }
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    // Everything takes its target at once, without fade or glide. The flag is cleared last because
    // each apply above has raised it.
    m_mode = m_modeTarget.get();
    m_delay = m_delayTarget.get();
    m_delayGliding = false;
    for (K7Ramp& r : m_ramp)
        r.snap();
    for (OutputGain& g : m_gain)
        g.current = g.target.get();
    m_ramping.clear();
    return true;
}

void StereoWidth::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
    if (index == Mode) {
        // The band rows change their type with the mode, so observers are told to read the three
        // values again although the numbers are the same.
        for (int i = Low; i <= High; ++i)
            notify(qvObserver::ParameterChanged, i, getParameter(i));
    }
}

const ParameterDescriptor* StereoWidth::getParameterDescriptor(int index) const
{
    if (index >= Low && index <= High && m_descriptors && m_modeTarget.get() == Phase)
        return &kStereoWidthPhaseRows[index - Low];
    return qvDSP::getParameterDescriptor(index);
}

void StereoWidth::applyBand(int index)
{
    const float x = getParameter(index);
    const float w = getParameter(Width);
    const int section = index - Low;
    // Width gains and allpass coefficients are both set whatever the mode, so a later switch finds
    // them up to date. Width and band at 0.5 give a gain of 1, both at 1 give 4. The right side's
    // sections are scaled by Width: 3.25 times the left's frequency at 0.5.
    m_ramp[LowWidth + section].target = 4.0f * w * x;
    m_ramp[FirstAllpass + section].target = widthAllpass(x, 1.0f, sampleRate);
    m_ramp[FirstAllpass + Sections + section].target = widthAllpass(x, m_scale.get(), sampleRate);
}

void StereoWidth::apply(int index)
{
    if (!isValidIndex(index))
        return;
    const float x = getParameter(index);
    switch (index) {
    case Mode:
        // Stored before the calls below, since the Delay case reads it to decide on the comb's
        // minimum.
        m_modeTarget = panWidthModeType.toStep(x);
        for (int i : {int(Delay), int(Low), int(Mid), int(High), int(Width)})
            apply(i);
        break;
    case Width:
        m_scale = 9.0f * x * x + 1.0f;
        for (int i = Low; i <= High; ++i)
            applyBand(i);
        // Falls as Width raises the band gains: 1 at Width 0, 0.4375 at 0.5, 0.25 at 1.
        m_ramp[CombGain].target = 1.0f - 0.75f * (2.0f * x - x * x);
        break;
    case Low:
    case Mid:
    case High: applyBand(index); break;
    case Delay: {
        const float d = m_modeTarget.get() == Comb ? std::max(x, kWidthCombMinimumDelay) : x;
        // Rounded down to whole samples, so a settled delay reads the line without interpolation:
        // Delay 0.5 is 2 ms, 96 samples at 48 kHz.
        m_delayTarget = std::floor(kWidthDelayMs * d * d * 0.001f * sampleRate);
        break;
    }
    case LevelTrim:
    case PanTrim: {
        const float lt = getParameter(LevelTrim);
        const float pan = getParameter(PanTrim);
        // Level Trim 0.5 gives 0.5 on each side at the centre, and 0.707 against 0 at either end.
        // Half is unity here, because the renderers produce twice the input.
        const float g = 4.0f * lt * lt * (1.0f - kWidthPanLaw * std::fabs(pan - 0.5f));
        m_gain[1].target = pan * g;
        m_gain[0].target = (1.0f - pan) * g;
        break;
    }
    default: break;
    }
    m_ramping.raise();
}

void StereoWidth::beginBlock(float gainStep[2])
{
    gainStep[0] = gainStep[1] = 0.0f;
    if (!m_ramping.take())
        return;
    bool moving = false;
    // The mode switches once both outputs have faded out.
    if (m_mode != m_modeTarget.get()) {
        // The small constant lets a target of 0 pass: with Level Trim at 0 or the pan at one end,
        // 0 < 0 would fail for good and the mode would never change. Once the switch is made,
        // switching below is false and the gains start to rise in the same block.
        if (m_gain[0].current < kWidthFadeFloor * m_gain[0].target.get() + 1e-6f
            && m_gain[1].current < kWidthFadeFloor * m_gain[1].target.get() + 1e-6f)
            m_mode = m_modeTarget.get();
        else
            moving = true;
    }
    const bool switching = m_mode != m_modeTarget.get();
    const float delayTarget = m_delayTarget.get();
    m_delayGliding = std::fabs(delayTarget - m_delay) >= kWidthDelaySnap;
    if (!m_delayGliding)
        m_delay = delayTarget;
    moving = moving || m_delayGliding;
    // The allpass ramps are started only when Phase runs, since no other renderer steps them.
    const int ramped = m_mode == Phase ? RampedCount : FirstAllpass;
    for (int k = 0; k < ramped; ++k)
        moving = m_ramp[k].begin(smoothingStep) || moving;
    for (int c = 0; c < 2; ++c) {
        const float goal = switching ? 0.0f : m_gain[c].target.get();
        gainStep[c] = (goal - m_gain[c].current) * smoothingStep;
        if (std::fabs(gainStep[c]) < K7Ramp::SnapBelow) {
            m_gain[c].current = goal;
            gainStep[c] = 0.0f;
        } else {
            moving = true;
        }
    }
    if (moving)
        m_ramping.raise();
}

float StereoWidth::delayed(float position) const
{
    // int(position) behind the sample just written, towards the next older
    // one by the fraction.
    const int size = int(m_line.size());
    const int whole = int(position);
    const float fraction = position - float(whole);
    // One wrap is enough while the position stays below the line's length. With m_write at 0 and a
    // whole part of 2, the index is size - 3.
    int a = m_write - 1 - whole;
    if (a < 0)
        a += size;
    const int b = a > 0 ? a - 1 : size - 1;
    return m_line[std::size_t(a)] + fraction * (m_line[std::size_t(b)] - m_line[std::size_t(a)]);
}

void StereoWidth::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (panning::beginMatrixBlock(*this, f, frames, m_ramping.pending()) == K7EffectBlock::Silent)
        return;
    // Comes before the switch, as it may change m_mode.
    beginBlock(m_gainStep);
    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    switch (m_mode) {
    case Comb: renderComb(inL, inR, outL, outR, frames); break;
    case Phase: renderPhase(inL, inR, outL, outR, frames); break;
    default: renderAdjust(inL, inR, outL, outR, frames); break;
    }
    // renderAdjust does not step the comb gain, so it is moved to its target here; otherwise it
    // would lag behind when Comb takes over.
    if (m_mode == Adjust)
        m_ramp[CombGain].snap();
    // Phase then starts from empty sections instead of samples left from its last use.
    if (m_mode != Phase) {
        for (int c = 0; c < 2; ++c) {
            for (int s = 0; s < Sections; ++s)
                m_apIn[c][s] = m_apOut[c][s] = 0.0f;
        }
    } else {
        // The same for the band and comb gains, which renderPhase leaves alone.
        for (int k = LowWidth; k <= CombGain; ++k)
            m_ramp[k].snap();
    }
}

// Two one-pole lowpasses in series split the side signal: o is the low band, n - o the middle, s -
// n the top. With the three gains at 1 they add up to s again, so the outputs are 2l and 2r before
// the gain; at 0 both carry l + r. Only the right output passes through the delay.
void StereoWidth::renderAdjust(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float low = m_ramp[LowWidth].current, mid = m_ramp[MidWidth].current, high = m_ramp[HighWidth].current;
    const float dLow = m_ramp[LowWidth].increment, dMid = m_ramp[MidWidth].increment,
                dHigh = m_ramp[HighWidth].increment;
    float gL = m_gain[0].current, gR = m_gain[1].current;
    float n = m_bandN, o = m_bandO;
    for (int i = 0; i < frames; ++i) {
        low += dLow;
        mid += dMid;
        high += dHigh;
        gL += m_gainStep[0];
        gR += m_gainStep[1];
        stepDelay();
        const float l = inL[i], r = inR[i];
        const float s = l - r;
        n += m_c3600 * (s + k7DenormalGuard - n);
        o += m_c280 * (n - o);
        const float side = mid * (n - o) + low * o + high * (s - n);
        const float m = l + r;
        writeDelay(m - side);
        outL[i] = gL * (m + side);
        outR[i] = gR * delayed(m_delay);
    }
    m_ramp[LowWidth].current = low;
    m_ramp[MidWidth].current = mid;
    m_ramp[HighWidth].current = high;
    m_gain[0].current = gL;
    m_gain[1].current = gR;
    m_bandN = n;
    m_bandO = o;
}

// The band-weighted sum goes through the delay and enters the outputs with opposite signs, so that
// a frequency raised on one side is lowered on the other. At Width 0 the band gains settle at 0
// and comb at 1, which leaves 2l and 2r before the output gain.
void StereoWidth::renderComb(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    float low = m_ramp[LowWidth].current, mid = m_ramp[MidWidth].current, high = m_ramp[HighWidth].current;
    const float dLow = m_ramp[LowWidth].increment, dMid = m_ramp[MidWidth].increment,
                dHigh = m_ramp[HighWidth].increment;
    float comb = m_ramp[CombGain].current;
    const float dComb = m_ramp[CombGain].increment;
    float gL = m_gain[0].current, gR = m_gain[1].current;
    float n = m_bandN, o = m_bandO;
    for (int i = 0; i < frames; ++i) {
        low += dLow;
        mid += dMid;
        high += dHigh;
        comb += dComb;
        gL += m_gainStep[0];
        gR += m_gainStep[1];
        stepDelay();
        const float l = inL[i], r = inR[i];
        const float om = comb * (l + r);
        n += m_c3600 * (om + k7DenormalGuard - n);
        o += m_c280 * (n - o);
        writeDelay(mid * (n - o) + low * o + high * (om - n));
        const float u = delayed(m_delay) + comb * (l - r);
        outL[i] = gL * (om + u);
        outR[i] = gR * (om - u);
    }
    m_ramp[LowWidth].current = low;
    m_ramp[MidWidth].current = mid;
    m_ramp[HighWidth].current = high;
    m_ramp[CombGain].current = comb;
    m_gain[0].current = gL;
    m_gain[1].current = gR;
    m_bandN = n;
    m_bandO = o;
}

void StereoWidth::renderPhase(const float* inL, const float* inR, float* outL, float* outR, int frames)
{
    constexpr int kCoefficients = 2 * Sections;
    float a[kCoefficients], da[kCoefficients];
    for (int k = 0; k < kCoefficients; ++k) {
        a[k] = m_ramp[FirstAllpass + k].current;
        da[k] = m_ramp[FirstAllpass + k].increment;
    }
    float gL = m_gain[0].current, gR = m_gain[1].current;
    for (int i = 0; i < frames; ++i) {
        for (int k = 0; k < kCoefficients; ++k)
            a[k] += da[k];
        gL += m_gainStep[0];
        gR += m_gainStep[1];
        stepDelay();
        // Doubled to match the level of the other two renderers, which share the same output
        // gains.
        float x[2] = {2.0f * inL[i] + k7DenormalGuard, 2.0f * inR[i] + k7DenormalGuard};
        for (int c = 0; c < 2; ++c) {
            for (int s = 0; s < Sections; ++s) {
                // y[n] = x[n-1] + a (y[n-1] - x[n]): with a near -1 this comes close to y = x, the
                // Off setting. Coefficients 0 to 2 belong to the left, 3 to 5 to the right, the
                // order in which applyBand fills them.
                const float y = m_apIn[c][s] + a[c * Sections + s] * (m_apOut[c][s] - x[c]);
                m_apIn[c][s] = x[c];
                m_apOut[c][s] = y;
                x[c] = y;
            }
        }
        writeDelay(x[1]);
        outL[i] = gL * x[0];
        outR[i] = gR * delayed(m_delay);
    }
    for (int k = 0; k < kCoefficients; ++k)
        m_ramp[FirstAllpass + k].current = a[k];
    m_gain[0].current = gL;
    m_gain[1].current = gR;
}
