/*
 * Adds a drive colour and generated surface noise to a stereo signal that itself passes
 * unfiltered. Knob values become coefficients in apply, and renderBlock reads these once per
 * block. Input presence opens a gate that scales the clicks and pops and limits the crackle level;
 * the noise then reaches the output through a rumble filter and a tone filter. The random draws
 * come from one seeded generator, so adding, dropping or reordering a draw changes the noise after
 * it. The constructor must load the parameter defaults before it calls prepare, which derives the
 * coefficients from them.
 */
#include "colour/Vinyl.h"

#include "K7Engine/ParameterDescriptor.h"

#include "colour/ColourParameterTypes.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr ParameterDescriptor kVinylParameters[] = {
    {0, "Drive", 0, 0.0f, "Drive", &colPercentType, nullptr, 0},
    {1, "Freq", 0, 0.5f, "Freq", &colVinylFreqType, nullptr, 0},
    {2, "Reso", 0, 0.5f, "Reso", &colPercentType, nullptr, 0},
    {3, "Saturation", 0, 0.5f, "Saturation", &colPercentType, nullptr, 0},
    {4, "Wide", 0, 1.0f, "Wide", &colOnOffType, nullptr, 0},
    {5, "Noise", 0, 0.5f, "Noise Level", &colPercentType, nullptr, 0},
    {6, "Density", 0, 0.5f, "Density", &colPercentType, nullptr, 0},
    {7, "Tone", 0, 1.0f, "Tone", &colVinylToneType, nullptr, 0},
    {8, "Pops", 0, 0.33f, "Pops", &colPercentType, nullptr, 0},
    {9, "Hold", 0, 0.334f, "Hold", &colVinylTimeType, nullptr, 0},
    {10, "Release", 0, 0.667f, "Release", &colVinylTimeType, nullptr, 0},
};
// Catches a missing or extra row but not two swapped ones; the row order has to follow the enum by
// hand.
static_assert(sizeof(kVinylParameters) / sizeof(kVinylParameters[0]) == Vinyl::ParameterCount,
              "one row per parameter");

// Input above this (the two sides summed) opens the surface noise.
constexpr float kVinylPresence = 0.003f;
constexpr float kVinylCrackleGain = 40.0f;
constexpr uint32_t kVinylSeed = 1;

// Blends from |c| at shape 0 to 4c² at shape 1. The two curves meet at |c| = 0.25; at 0.5 they
// give 0.5 and 1. Both drop the sign of c.
inline float vinylColour(float c, float shape)
{
    const float a = std::fabs(c);
    return a + shape * (4.0f * c * c - a);
}

} // namespace

Vinyl::Vinyl(qel::INode* parent, qvStreamInfo* streamInfo) : K7Effect(parent, streamInfo)
{
    initParameters(kVinylParameters, ParameterCount, ParameterCount);
    Vinyl::prepare(streamInfo);
}

Vinyl::~Vinyl() = default;

bool Vinyl::prepare(qvStreamInfo* info)
{
    K7Effect::prepare(info);
    m_random.setSeed(kVinylSeed);
    for (int c = 0; c < 2; ++c)
        m_band[c] = m_low[c] = m_toneBand[c] = m_toneLow[c] = 0.0f;
    m_rumbleBand = m_rumbleLow = 0.0f;
    m_click = 0.0f;
    m_popCountdown = 0;
    m_popLeft = m_popRight = 1e-8f;
    m_rumbleRate = 500.0f * sampleRateReciprocal;
    m_clickDecay = 32.0f * sampleRateReciprocal;
    // Must precede the lines below, which copy the tone coefficient, hold length and noise level
    // it derives. The change flag it raises is dropped, as the pop countdown is already 0.
    for (int i = 0; i < ParameterCount; ++i)
        apply(i);
    m_changed = false;
    m_toneFilter = m_toneCoefficient;
    m_holdCounter = m_holdLength;
    m_gate = 0.0f;
    m_crackle = 0.25f * m_noiseLevel;
    m_clickCountdown = int(m_random.nextUnipolar() * sampleRate);
    m_followUp = -1;
    m_polarity = 0.0f;
    return true;
}

void Vinyl::setParameter(int index, float value)
{
    qvDSP::setParameter(index, value);
    apply(index);
}

void Vinyl::apply(int index)
{
    const float x = getParameter(index);
    switch (index) {
    case Drive:
    case Reso: {
        const float reso = getParameter(Reso);
        const float drive = getParameter(Drive);
        m_driveDamping = 1.0f - 0.7f * reso;
        m_drive = 16.0f * drive * drive * (1.0f - 0.3f * reso);
        break;
    }
    case Freq:
        m_driveCoefficient = std::min(1.0f, 6.2831855f * colVinylFreqType.toValue(x) * sampleRateReciprocal);
        break;
    case Saturation: m_shape = 1.0f - x * x; break;
    case Wide: m_rightSign = x >= 0.5f ? -1.0f : 1.0f; break;
    case Noise:
        // The two curves meet at 0.25 for x = 0.5; the upper one climbs to 2.75 at x = 1.
        m_noiseLevel = x < 0.5f ? x * x : 10.0f * (x - 0.5f) * (x - 0.5f) + 0.25f;
        m_changed = true;
        break;
    case Density:
        // The longest gap between pops in seconds: about 5.4 at x = 0, down to 0.05 at x = 1.
        m_popSpacing = std::exp(1.69f - 4.69f * x);
        m_crackleChance = 0.07f * x + 0.01f;
        break;
    case Tone: {
        const float t = colVinylToneType.toValue(x) * sampleRateReciprocal;
        m_toneCoefficient = t * (6.7f - 8.0f * t);
        m_toneDamping = 0.35f * (x + 1.0f);
        m_toneSpread = 0.5f * x + 0.16f;
        m_changed = true;
        break;
    }
    case Hold: m_holdLength = int(colVinylTimeType.toValue(x) * sampleRate); break;
    // The gate's factor per sample. Its time constant grows from about 4.3 ms at x = 0 to 4.3 s at
    // x = 1.
    case Release: m_release = std::exp(-std::exp(5.44f - 6.9077f * x) * sampleRateReciprocal); break;
    default: break;
    }
}

bool Vinyl::setData(int id, const void*, int)
{
    if (uint32_t(id) != qvFourCC("K7zz"))
        return false;
    m_holdLength = std::min(m_holdLength.get(), int(sampleRate));
    // A rate of 7.3 per second is what apply gives for Release at 0.5, so only longer releases
    // change. The parameters keep their values, and the next apply of Hold or Release replaces
    // these limits.
    if (getParameter(Release) > 0.5f)
        m_release = std::exp(-7.3f * sampleRateReciprocal);
    return true;
}

void Vinyl::renderBlock(float** in, float** out, int frames, unsigned& f, int offset)
{
    if (k7BeginEffectBlock(*this, f, frames) == K7EffectBlock::Silent) {
        // The surface sounds on until its gate has closed.
        if (m_gate < GateFloor)
            return;
        f &= ~unsigned(qelPlugin::OutputSilent);
    }
    const float rate = sampleRate;
    const float popSpacing = m_popSpacing;
    // After a Noise or Tone change, or when the countdown is longer than the present Density
    // allows, the first sample makes a pop. Within the loop, toneFilter is renewed only at a pop,
    // so a new Tone would otherwise wait for the old countdown.
    if (m_changed.exchange(false) || float(m_popCountdown) > rate * popSpacing)
        m_popCountdown = 0;
    m_crackle = std::min(m_crackle, 0.4f * m_gate);

    const float noise = m_noiseLevel;
    const int hold = m_holdLength;
    const float release = m_release;
    const float damping = m_driveDamping, drive = m_drive, fc = m_driveCoefficient, shape = m_shape;
    const float sign = m_rightSign;
    const float chance = m_crackleChance;
    const float toneBase = m_toneCoefficient, toneDamping = m_toneDamping, spread = m_toneSpread;
    const float pops = getParameter(Pops);
    const float popWeight = 4.0f * pops * pops;

    const float* inL = in[0] + offset;
    const float* inR = in[1] + offset;
    float* outL = out[0] + offset;
    float* outR = out[1] + offset;
    // The filter and noise states in locals: as members, which the outputs'
    // stores might alias, they went through memory every sample.
    float gate = m_gate, crackle = m_crackle, click = m_click, polarity = m_polarity;
    float rumbleBand = m_rumbleBand, rumbleLow = m_rumbleLow, toneFilter = m_toneFilter;
    const float clickDecay = m_clickDecay, rumbleRate = m_rumbleRate;
    float band[2] = {m_band[0], m_band[1]};
    float low[2] = {m_low[0], m_low[1]};
    float toneBand[2] = {m_toneBand[0], m_toneBand[1]};
    float toneLow[2] = {m_toneLow[0], m_toneLow[1]};
    for (int i = 0; i < frames; ++i) {
        const float h = inL[i] + k7DenormalGuard;
        const float l = inR[i] + k7DenormalGuard;
        float r = m_random.nextUnipolar();

        if (std::fabs(h + l) > kVinylPresence) {
            gate = noise;
            m_holdCounter = 0;
            if (0.2f * noise > crackle)
                crackle = 0.4f * noise;
        } else if (m_holdCounter < hold) {
            ++m_holdCounter;
        } else {
            gate *= release;
        }

        // cl is the input less the filter's damped band and low parts, its high-pass output, and
        // this is what feeds the drive colour. band is updated before low, which uses the new
        // value.
        const float cl = h - damping * band[0] - low[0];
        band[0] += cl * fc;
        low[0] += band[0] * fc;
        const float cr = l - damping * band[1] - low[1];
        band[1] += cr * fc;
        low[1] += band[1] * fc;
        float left = h + drive * vinylColour(cl, shape);
        float right = l + sign * drive * vinylColour(cr, shape);

        --m_clickCountdown;
        // A click fires when the countdown runs out and also when it reaches m_followUp, up to 30
        // ms earlier. The next countdown, 0.8 to 1.8 s, has to use r before it is redrawn.
        if (m_clickCountdown < 0 || m_clickCountdown == m_followUp) {
            click += (r - 0.5f) * popWeight * gate;
            if (m_clickCountdown < 0)
                m_clickCountdown = int((r + 0.8f) * rate);
            r = m_random.nextUnipolar();
            // With r = 0.5 at 44100 Hz this gives 882 samples. That is even, so polarity becomes 0
            // and the click goes to the tone filter; an odd count sends it through the rumble
            // filter.
            m_followUp = r > 0.75f ? -1 : int(r * 0.04f * rate + 0.02f);
            // -1 (no follow-up) counts as odd.
            polarity = (m_followUp & 1) ? 1.0f : 0.0f;
        }
        click += (1e-8f - click) * clickDecay;

        rumbleBand += ((click * polarity + (r - 0.5f)) * crackle + 1e-8f - rumbleBand - rumbleLow)
                        * rumbleRate;
        rumbleLow += rumbleBand * rumbleRate;
        left += rumbleLow;
        right += rumbleLow;

        float d = 1e-8f, e = 1e-8f;
        if (r < chance) {
            // s lies between -40 x chance and 0. Left gets s x (low + band) and right s x (low -
            // band), so the crackle differs between the sides.
            const float s = (r - chance) * kVinylCrackleGain;
            d = s * rumbleBand + rumbleLow * s;
            e = d - 2.0f * s * rumbleBand;
        }

        if (--m_popCountdown < 0) {
            toneFilter = ((r - 1.0f) * spread + 1.0f) * toneBase;
            crackle += (r * 0.4f * gate - crackle) * 0.33f;
            // The fourth power favours short gaps: r = 0.5 gives a sixteenth of the longest one.
            m_popCountdown = int(r * r * r * r * popSpacing * rate);
            const float r3 = m_random.nextUnipolar();
            const float r4 = m_random.nextUnipolar();
            e = r * r * gate;
            // Takes e before its own scaling below: both sides share r² x gate, then each gets a
            // separate random factor. The pop replaces any crackle of this sample.
            d = r3 * r3 * e;
            e *= r4 * r4;
        }

        const float clickOut = (1.0f - polarity) * click;
        toneBand[0] += (d + clickOut - toneDamping * toneBand[0] - toneLow[0]) * toneFilter;
        toneLow[0] += toneBand[0] * toneFilter;
        toneBand[1] += (e + clickOut - toneDamping * toneBand[1] - toneLow[1]) * toneFilter;
        toneLow[1] += toneBand[1] * toneFilter;
        outL[i] = left + toneLow[0];
        outR[i] = right + toneLow[1];
    }
    m_gate = gate;
    m_crackle = crackle;
    m_click = click;
    m_polarity = polarity;
    m_rumbleBand = rumbleBand;
    m_rumbleLow = rumbleLow;
    m_toneFilter = toneFilter;
    std::copy_n(band, 2, m_band);
    std::copy_n(low, 2, m_low);
    std::copy_n(toneBand, 2, m_toneBand);
    std::copy_n(toneLow, 2, m_toneLow);
}
