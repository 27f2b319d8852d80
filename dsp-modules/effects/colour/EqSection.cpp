#include "colour/EqSection.h"

#include <algorithm>
#include <cmath>

namespace {

// The cross-fade position falls from 1 towards -0.2 by this share of the
// way per sample at 1 Hz (divided by the rate), clamped at 0: it arrives in
// about 1.79 / step samples, 20 ms at 44.1 kHz, and lands exactly.
constexpr float kParametricEqFadeRate = 89.37601f;
constexpr float kParametricEqFadeGoal = -0.2f;
constexpr float kParametricEqPi = 3.1415927f;
constexpr float kParametricEqHalfPi = 1.5707964f;
// States under this are dropped after a block (they would only decay into
// denormal numbers).
constexpr double kParametricEqStateFloor = 1e-15;

// The disabled form of a pole pair: zeros that cancel them.
EqCoefficients parametricEqUnity(float a1, float a2)
{
    EqCoefficients c;
    c.a1 = a1;
    c.a2 = a2;
    c.b0 = 1.0f;
    c.b1 = -a1;
    c.b2 = -a2;
    return c;
}

float parametricEqFirstOrder(float f)
{
    const float w = f * kParametricEqHalfPi;
    return (std::cos(w) - std::sin(w)) / (std::cos(w) + std::sin(w));
}

void parametricEqShelfTerms(float f, float d, float g, float& A, float& cw, float& beta)
{
    A = std::pow(10.0f, g / 40.0f);
    const float w = f * kParametricEqPi;
    cw = std::cos(w);
    beta = std::sqrt(A) * d * std::sin(w);
}

} // namespace

EqCoefficients EqSection::coefficients(float f, float d, float g, EqSectionType type, bool enabled)
{
    EqCoefficients c;
    switch (type) {
    case EqSectionType::LowPass1: {
        const float k = parametricEqFirstOrder(f);
        c.b0 = c.b1 = (1.0f - k) * 0.5f;
        c.a1 = k;
        break;
    }
    case EqSectionType::HighPass1: {
        const float k = parametricEqFirstOrder(f);
        c.b0 = (1.0f + k) * 0.5f;
        c.b1 = -c.b0;
        c.a1 = k;
        break;
    }
    case EqSectionType::LowPass2:
    case EqSectionType::HighPass2: {
        const float s = std::sin(f * kParametricEqPi);
        c.a2 = (s * d - 2.0f) / (s * d + 2.0f);
        c.a1 = (1.0f - c.a2) * std::cos(f * kParametricEqPi);
        c.b0 = type == EqSectionType::LowPass2 ? (1.0f - c.a1 - c.a2) * 0.25f : (1.0f + c.a1 - c.a2) * 0.25f;
        c.b1 = type == EqSectionType::LowPass2 ? 2.0f * c.b0 : -2.0f * c.b0;
        c.b2 = c.b0;
        break;
    }
    case EqSectionType::Bell: {
        if (g == 0.0f) {
            enabled = false;
            break;
        }
        const float A = std::pow(10.0f, g / 20.0f);
        const float h = std::sin(f * kParametricEqHalfPi) * d;
        const float k = A > 1.0f ? (h - 1.0f) / (h + 1.0f) : (h - A) / (h + A);
        c.a1 = (1.0f - k) * std::cos(f * kParametricEqPi);
        c.a2 = k;
        const float H = (A - 1.0f) * (1.0f + k) * 0.5f;
        c.b0 = 1.0f + H;
        c.b1 = -c.a1;
        c.b2 = -(H + k);
        break;
    }
    case EqSectionType::LowShelf: {
        if (g == 0.0f) {
            enabled = false;
            break;
        }
        float A, cw, beta;
        parametricEqShelfTerms(f, d, g, A, cw, beta);
        const float n = 1.0f / ((A + 1.0f) + (A - 1.0f) * cw + beta);
        c.b0 = A * ((A + 1.0f) - (A - 1.0f) * cw + beta) * n;
        c.b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * cw) * n;
        c.b2 = A * ((A + 1.0f) - (A - 1.0f) * cw - beta) * n;
        c.a1 = 2.0f * ((A - 1.0f) + (A + 1.0f) * cw) * n;
        c.a2 = -((A + 1.0f) + (A - 1.0f) * cw - beta) * n;
        break;
    }
    case EqSectionType::HighShelf: {
        if (g == 0.0f) {
            enabled = false;
            break;
        }
        float A, cw, beta;
        parametricEqShelfTerms(f, d, g, A, cw, beta);
        const float n = 1.0f / ((A + 1.0f) - (A - 1.0f) * cw + beta);
        c.b0 = A * ((A + 1.0f) + (A - 1.0f) * cw + beta) * n;
        c.b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * cw) * n;
        c.b2 = A * ((A + 1.0f) + (A - 1.0f) * cw - beta) * n;
        c.a1 = -2.0f * ((A - 1.0f) - (A + 1.0f) * cw) * n;
        c.a2 = -((A + 1.0f) - (A - 1.0f) * cw - beta) * n;
        break;
    }
    default: enabled = false; break;
    }
    if (!enabled)
        return parametricEqUnity(c.a1, c.a2);
    return c;
}

void EqSection::reset(float rate)
{
    m_rate = std::max(rate, 32000.0f);
    std::fill(m_s1, m_s1 + MaxChannels, 0.0);
    std::fill(m_s2, m_s2 + MaxChannels, 0.0);
    m_current = m_start = EqCoefficients();
    m_delta = EqCoefficients{0, 0, 0, 0, 0};
    m_currentEnabled = m_capturedEnabled = false;
    m_fading = false;
    m_position = 0.0f;
    m_step = kParametricEqFadeRate / m_rate;
    m_seenChanges = m_changes.load(std::memory_order_relaxed);
    m_smoothing = false;
    design(0.5f, 1.0f, 0.0f, EqSectionType::Off, false);
    m_smoothing = true;
}

void EqSection::design(float f, float d, float g, EqSectionType type, bool enabled)
{
    f = std::min(std::max(f, 0.0001f), 0.999f);
    d = std::min(std::max(d, 0.0004f), 5.0f);
    g = std::min(std::max(g, -48.0f), 48.0f);
    if (g > -0.1f && g < 0.1f)
        g = 0.0f;
    m_frequency = f;
    m_damping = d;
    m_gain = g;
    m_type = int(type);
    const EqCoefficients c = coefficients(f, d, g, type, enabled);
    // A band with no gain is designed disabled: the curve leaves it out too.
    const bool live = enabled && !(g == 0.0f && type >= EqSectionType::Bell) && type < EqSectionType::Off;
    if (!m_smoothing) {
        m_current = m_start = c;
        m_delta = EqCoefficients{0, 0, 0, 0, 0};
        std::fill(m_s1, m_s1 + MaxChannels, 0.0);
        std::fill(m_s2, m_s2 + MaxChannels, 0.0);
        m_currentEnabled = m_capturedEnabled = live;
        m_fading = false;
        m_target[0] = c.b0;
        m_target[1] = c.b1;
        m_target[2] = c.b2;
        m_target[3] = c.a1;
        m_target[4] = c.a2;
        m_targetEnabled = live;
        m_seenChanges = m_changes.load(std::memory_order_relaxed);
        return;
    }
    m_target[0] = c.b0;
    m_target[1] = c.b1;
    m_target[2] = c.b2;
    m_target[3] = c.a1;
    m_target[4] = c.a2;
    m_targetEnabled = live;
    m_changes.fetch_add(1, std::memory_order_release);
}

bool EqSection::isBusy() const
{
    return m_fading || m_changes.load(std::memory_order_acquire) != m_seenChanges;
}

std::atomic<EqSection::TargetPause> EqSection::targetPause{nullptr};

namespace {

/// a b + c, fused where the processor has it (the fused form also fixes
/// which product waits for which state).
inline double mulAdd(double a, double b, double c)
{
#if defined(__FMA__)
    return std::fma(a, b, c);
#else
    return a * b + c;
#endif
}

} // namespace

template <int Channels>
void EqSection::filter(float** buffers, int offset, int frames, const EqCoefficients& c)
{
    // The states' next values from the states themselves rather than from
    // the output, which waits for them: y = b0 in + s1 feeds neither, so a
    // frame waits only for the multiply-adds of the states (half the chain
    // of the textbook order, where each frame's states waited for its y).
    const double b0 = c.b0, a1 = c.a1, a2 = c.a2;
    const double c1 = c.a1 * c.b0 + c.b1;
    const double c2 = c.a2 * c.b0 + c.b2;
    for (int ch = 0; ch < Channels; ++ch) {
        float* x = buffers[ch] + offset;
        double s1 = m_s1[ch], s2 = m_s2[ch];
        for (int i = 0; i < frames; ++i) {
            const double in = x[i];
            const double t1 = mulAdd(c1, in, s2);
            const double t2 = c2 * in;
            const double y = mulAdd(b0, in, s1);
            s2 = mulAdd(a2, s1, t2);
            s1 = mulAdd(a1, s1, t1);
            x[i] = float(y);
        }
        m_s1[ch] = s1;
        m_s2[ch] = s2;
    }
}

template <int Channels>
void EqSection::crossFade(float** buffers, int offset, int frames)
{
    float position = m_position;
    for (int i = 0; i < frames; ++i) {
        position += (kParametricEqFadeGoal - position) * m_step;
        if (position < 0.0f)
            position = 0.0f;
        const double b0 = m_start.b0 + m_delta.b0 * position;
        const double b1 = m_start.b1 + m_delta.b1 * position;
        const double b2 = m_start.b2 + m_delta.b2 * position;
        const double a1 = m_start.a1 + m_delta.a1 * position;
        const double a2 = m_start.a2 + m_delta.a2 * position;
        for (int ch = 0; ch < Channels; ++ch) {
            float& x = buffers[ch][offset + i];
            const double in = x;
            const double y = b0 * in + m_s1[ch];
            m_s1[ch] = a1 * y + b1 * in + m_s2[ch];
            m_s2[ch] = a2 * y + b2 * in;
            x = float(y);
        }
    }
    m_position = position;
    if (position == 0.0f) {
        m_current = m_start;
        m_fading = false;
        m_currentEnabled = m_capturedEnabled;
    }
}

template <int Channels>
void EqSection::process(float** buffers, int offset, int frames)
{
    if (m_fading) {
        crossFade<Channels>(buffers, offset, frames);
    } else {
        if (m_currentEnabled)
            filter<Channels>(buffers, offset, frames, m_current);
        const int changes = m_changes.load(std::memory_order_acquire);
        if (changes != m_seenChanges) {
            m_seenChanges = changes;
            // Relaxed: the hook is set before the threads that pass here start.
            if (TargetPause pause = targetPause.load(std::memory_order_relaxed))
                pause(this);
            m_position = 1.0f;
            m_capturedEnabled = m_targetEnabled;
            m_start = EqCoefficients{m_target[0], m_target[1], m_target[2], m_target[3], m_target[4]};
            m_delta.b0 = m_current.b0 - m_start.b0;
            m_delta.b1 = m_current.b1 - m_start.b1;
            m_delta.b2 = m_current.b2 - m_start.b2;
            m_delta.a1 = m_current.a1 - m_start.a1;
            m_delta.a2 = m_current.a2 - m_start.a2;
            m_fading = true;
        }
    }
    flushStates();
}

void EqSection::flushStates()
{
    for (int ch = 0; ch < MaxChannels; ++ch) {
        if (std::fabs(m_s1[ch]) < kParametricEqStateFloor)
            m_s1[ch] = 0.0;
        if (std::fabs(m_s2[ch]) < kParametricEqStateFloor)
            m_s2[ch] = 0.0;
    }
}

template void EqSection::process<2>(float**, int, int);
template void EqSection::process<5>(float**, int, int);

bool EqSection::magnitude(const float* frequencies, float* out, int count) const
{
    if (!m_targetEnabled.get())
        return false;
    const bool halve = m_rate <= 96000.0f;
    const float scale = halve ? 0.5f : 1.0f;
    // A copy designed from the stored inputs: the running section stays as
    // it is.
    const EqCoefficients c = coefficients(m_frequency.get() * scale, m_damping.get(), m_gain.get(),
                                          EqSectionType(m_type.get()), true);
    for (int i = 0; i < count; ++i) {
        const double w = 3.14159265358979 * double(frequencies[i] * scale);
        const double c1 = std::cos(w), s1 = std::sin(w);
        const double c2 = std::cos(2.0 * w), s2 = std::sin(2.0 * w);
        const double nr = c.b0 + c.b1 * c1 + c.b2 * c2;
        const double ni = -(c.b1 * s1 + c.b2 * s2);
        const double dr = 1.0 - c.a1 * c1 - c.a2 * c2;
        const double di = c.a1 * s1 + c.a2 * s2;
        const double den = dr * dr + di * di;
        out[i] = den > 0.0 ? float(std::sqrt((nr * nr + ni * ni) / den)) : 1.0f;
    }
    return true;
}

void EqGainStage::reset(float rate)
{
    m_step = kParametricEqFadeRate / std::max(rate, 32000.0f);
    m_fading = false;
    m_position = 0.0f;
    m_seenChanges = m_changes.load(std::memory_order_relaxed);
    m_smoothing = false;
    setGain(0.0f);
    m_smoothing = true;
}

void EqGainStage::setGain(float dB)
{
    dB = std::min(std::max(dB, -48.0f), 48.0f);
    const bool enabled = !(dB > -0.1f && dB < 0.1f);
    if (!enabled)
        dB = 0.0f;
    const float gain = std::pow(10.0f, dB / 20.0f);
    if (!m_smoothing) {
        m_current = m_start = gain;
        m_delta = 0.0f;
        m_currentEnabled = m_capturedEnabled = enabled;
        m_fading = false;
        m_target = gain;
        m_targetEnabled = enabled;
        m_seenChanges = m_changes.load(std::memory_order_relaxed);
        return;
    }
    m_target = gain;
    m_targetEnabled = enabled;
    m_changes.fetch_add(1, std::memory_order_release);
}

bool EqGainStage::isBusy() const
{
    return m_fading || m_changes.load(std::memory_order_acquire) != m_seenChanges;
}

void EqGainStage::process(float** in, float** out, int channels, int offset, int frames)
{
    if (m_fading) {
        float position = m_position;
        for (int i = 0; i < frames; ++i) {
            position += (kParametricEqFadeGoal - position) * m_step;
            if (position < 0.0f)
                position = 0.0f;
            const float g = m_start + m_delta * position;
            for (int ch = 0; ch < channels; ++ch)
                out[ch][offset + i] = in[ch][offset + i] * g;
        }
        m_position = position;
        if (position == 0.0f) {
            m_current = m_start;
            m_fading = false;
            m_currentEnabled = m_capturedEnabled;
        }
        return;
    }
    for (int ch = 0; ch < channels; ++ch) {
        const float* x = in[ch] + offset;
        float* y = out[ch] + offset;
        if (m_currentEnabled) {
            const float g = m_current;
            for (int i = 0; i < frames; ++i)
                y[i] = x[i] * g;
        } else if (x != y) {
            std::copy(x, x + frames, y);
        }
    }
    const int changes = m_changes.load(std::memory_order_acquire);
    if (changes != m_seenChanges) {
        m_seenChanges = changes;
        m_position = 1.0f;
        m_capturedEnabled = m_targetEnabled;
        m_start = m_target;
        m_delta = m_current - m_start;
        m_fading = true;
    }
}
