/*
 * Yields one modulation value per control tick by walking a phase through half-cycles. start()
 * places the phase, startSegment() sets value and slope for the current half, and tick() follows
 * that slope until the phase passes 1, when nextSegment() sets up the next half. The value carries
 * over between segments, so setValue() has to come before start() to give the random shapes their
 * starting point.
 */
#include "PlexaLfo.h"

#include "PlexaValues.h"

#include <cmath>

namespace {

constexpr float kPi = 3.14159265f;

// A drift target moved past -1..1 folds back into it.
float foldIntoRange(float target)
{
    if (target > 1.0f)
        return 2.0f - target;
    if (target < -1.0f)
        return -2.0f - target;
    return target;
}

} // namespace

float PlexaLfo::start(float phase, int wave, float delaySamples, K7Rand15& random)
{
    m_wave = wave >= 0 && wave <= int(Wave::SlowDrift) ? Wave(wave) : Wave::Off;
    m_delay = std::isfinite(delaySamples) ? delaySamples : 0.0f;
    // Counted in half-cycles from here: a phase of 0.75 becomes 1.5, the second half at 0.5, where
    // the sine stands at -1.
    float p = 2.0f * (std::isfinite(phase) ? phase : 0.0f);
    // The triangle's segments run from its troughs and peaks, a quarter
    // cycle away from the sine's zero crossings.
    if (m_wave == Wave::Triangle)
        p += 0.5f;
    p = std::fmod(p, 2.0f);
    if (p < 0.0f)
        p += 2.0f;
    m_half = p >= 1.0f ? 1 : 0;
    m_phase = m_half ? p - 1.0f : p;
    m_slope = 0.0f;
    startSegment(random);
    return m_value;
}

void PlexaLfo::startSegment(K7Rand15& random)
{
    const float sign = m_half ? -1.0f : 1.0f;
    switch (m_wave) {
    case Wave::Off:
        m_value = 0.0f;
        break;
    case Wave::Constant:
        m_value = 1.0f;
        break;
    case Wave::Sine:
        m_value = sign * std::sin(kPi * m_phase);
        break;
    case Wave::Triangle:
        m_value = sign * (2.0f * m_phase - 1.0f);
        m_slope = 2.0f * sign;
        break;
    case Wave::Sawtooth:
        m_value = m_half ? -m_phase : 1.0f - m_phase;
        m_slope = -1.0f;
        break;
    case Wave::Square:
        m_value = sign;
        break;
    case Wave::SampleHoldRandom:
        break;
    case Wave::SampleHoldAlternate:
        if (m_half)
            m_value = -1.0f;
        break;
    case Wave::RandomDrift:
        // A full segment moves the phase by 1, so a slope equal to the distance ends on the drawn
        // target.
        m_slope = plexa::randomBipolar(random) - m_value;
        break;
    case Wave::SlowDrift:
        m_slope = foldIntoRange(m_value + 0.2f * plexa::randomBipolar(random)) - m_value;
        break;
    }
}

void PlexaLfo::nextSegment(K7Rand15& random)
{
    switch (m_wave) {
    case Wave::SampleHoldRandom:
        // A draw of 0.3 takes 0.9 to 1.7, which wraps to -0.3.
        m_value += plexa::random01(random) + 0.5f;
        if (m_value > 1.0f)
            m_value -= 2.0f;
        break;
    case Wave::SampleHoldAlternate:
        m_value = m_half ? -1.0f : plexa::random01(random);
        break;
    default:
        startSegment(random);
        break;
    }
}

float PlexaLfo::tick(float increment, K7Rand15& random)
{
    // A delay of 33 samples gives two silent ticks (33, 1, -31); phase and value stand still
    // meanwhile.
    if (m_delay > 0.0f) {
        m_delay -= 32.0f;
        return 0.0f;
    }
    // The negated test also turns a NaN increment into 0.
    if (!(increment > 0.0f))
        increment = 0.0f;
    m_phase += increment;
    if (m_wave == Wave::Sine) {
        while (m_phase >= 1.0f) {
            m_phase -= 1.0f;
            m_half ^= 1;
        }
        m_value = (m_half ? -1.0f : 1.0f) * std::sin(kPi * m_phase);
        return m_value;
    }
    if (m_phase < 1.0f) {
        m_value += m_slope * increment;
        return m_value;
    }
    // The half must flip before nextSegment() reads it. Several halves crossed in one tick still
    // start just one segment.
    while (m_phase >= 1.0f) {
        m_phase -= 1.0f;
        m_half ^= 1;
    }
    nextSegment(random);
    return m_value;
}
