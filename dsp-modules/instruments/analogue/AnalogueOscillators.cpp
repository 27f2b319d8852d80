#include "analogue/AnalogueOscillators.h"

#include "K7Base/k7Random.h"

namespace {

// The triangle's slope jumps by this much at the wrap and back at the half
// cycle.
constexpr float kSlopeStep = 6.0f;
// The integrators leak by a tenth of the increment a sample, which keeps
// them centred without touching the audible band.
constexpr float kLeak = 0.1f;

} // namespace

void AnalogueShape::set(float s)
{
    if (s < 0.0f) {
        slope = -s;
        saw = 1.0f;
        width = 0.5f;
    } else if (s < 1.0f) {
        slope = 0.0f;
        saw = 1.0f - s;
        width = 0.5f;
    } else {
        slope = 0.0f;
        saw = 0.0f;
        width = 0.5f * s;
    }
}

float AnalogueShape::value(float phase) const
{
    return saw * (0.5f - phase) + (1.0f - saw) * (phase < width ? 0.5f : -0.5f);
}

template <int N>
void AnalogueOscillatorCopies<N>::reset()
{
    for (int k = 0; k < N; ++k) {
        m_slopeRing[k].reset();
        m_edgeRing[k].reset();
        m_pulseHigh[k] = 0;
        m_slopeEdgeDue[k] = 0;
        m_phase[k] = 0.0f;
        m_output[k] = OutputAtReset;
        m_slope[k] = SlopeAtReset;
    }
}

template <int N>
float AnalogueOscillatorCopies<N>::run(const float* d, float* wrap)
{
    const float a = m_shape.saw;
    const float p = m_shape.width;
    const float t = m_shape.slope;
    float sum = 0.0f;
    for (int k = 0; k < N; ++k) {
        float& phase = m_phase[k];
        wrap[k] = -1.0f;
        phase += d[k];
        if (phase >= 1.0f) {
            wrap[k] = (d[k] + 1.0f - phase) / d[k];
            // A width beyond the wrap leaves the fall unwritten: it comes
            // first.
            if (m_pulseHigh[k] && a < 1.0f)
                m_edgeRing[k].addEdge((phase - p) / d[k], a - 1.0f);
            phase -= 1.0f;
            // The saw's reset and the pulse's rise together make a unit step.
            m_edgeRing[k].addUnitStep(phase / d[k]);
            m_slopeRing[k].addEdge(phase / d[k], kSlopeStep);
            m_pulseHigh[k] = 1;
            m_slopeEdgeDue[k] = 1;
        }
        // High and past the width, or low and before it once the width has
        // moved: the pulse changes side.
        if ((p <= phase) == bool(m_pulseHigh[k])) {
            m_edgeRing[k].addEdge((phase - p) / d[k], m_pulseHigh[k] ? a - 1.0f : 1.0f - a);
            m_pulseHigh[k] = !m_pulseHigh[k];
        }
        if (phase >= 0.5f && m_slopeEdgeDue[k]) {
            m_slopeRing[k].addEdge((phase - 0.5f) / d[k], -kSlopeStep);
            m_slopeEdgeDue[k] = 0;
        }
        const float gA = m_slopeRing[k].next();
        const float gB = m_edgeRing[k].next();
        m_slope[k] += gA - d[k] * m_slope[k];
        m_output[k] += (gB - d[k] * a) * (1.0f - t) - d[k] * t * m_slope[k] - kLeak * d[k] * m_output[k];
        sum += m_output[k];
    }
    return sum;
}

template class AnalogueOscillatorCopies<1>;
template class AnalogueOscillatorCopies<4>;

void AnalogueNoise::reset()
{
    phase = 1.0f;
    input = 0.0f;
    previous = 0.0f;
    current = 0.0f;
}

float AnalogueNoise::tick(float n)
{
    phase += rate;
    input = n;
    if (phase >= 1.0f) {
        phase -= 1.0f;
        previous = current;
        current = n;
    }
    return previous + (current - previous) * phase;
}

template <int N>
void AnalogueSyncCopies<N>::resetCopies(float output)
{
    for (int k = 0; k < N; ++k) {
        m_ring[k].reset();
        m_pulseHigh[k] = 1;
        m_phase[k] = 0.0f;
        m_output[k] = output;
    }
    m_noise.reset();
}

template <int N>
void AnalogueSyncCopies<N>::startCopy(int k, float phase)
{
    m_phase[k] = phase;
    m_output[k] = m_shape.value(phase);
    // The pulse starts on the side the value was taken from, so the first
    // sample writes no edge the integrator has already.
    m_pulseHigh[k] = phase < m_shape.width;
}

template <int N>
float AnalogueSyncCopies<N>::run(const float* d, float n, const float* c)
{
    const float a = m_shape.saw;
    const float p = m_shape.width;
    const float noise = m_noise.tick(n);
    float sum = 0.0f;
    for (int k = 0; k < N; ++k) {
        float& phase = m_phase[k];
        BlepBuffer& ring = m_ring[k];
        if (c[k] > -1.0f) {
            // Oscillator 1 wrapped (1 - c) of a sample ago: run up to that
            // instant, writing what happens before it at its own place, then
            // jump back to the start.
            const float sync = 1.0f - c[k];
            float o = phase + c[k] * d[k];
            if (o >= 1.0f) {
                if (m_pulseHigh[k] && a < 1.0f)
                    ring.addEdge(sync + (o - p) / d[k], a - 1.0f);
                ring.addUnitStep(sync + (o - 1.0f) / d[k]);
                m_pulseHigh[k] = 1;
                o -= 1.0f;
            }
            if ((p <= o) == bool(m_pulseHigh[k])) {
                ring.addEdge(sync + (o - p) / d[k], m_pulseHigh[k] ? a - 1.0f : 1.0f - a);
                m_pulseHigh[k] = !m_pulseHigh[k];
            }
            const float at = (m_pulseHigh[k] ? 0.5f : -0.5f) * (1.0f - a) + a * (0.5f - o);
            ring.addEdge(sync, 0.5f - at);
            m_pulseHigh[k] = 1;
            phase = d[k] * sync;
        } else {
            phase += d[k];
        }
        if (phase >= 1.0f) {
            if (m_pulseHigh[k] && a < 1.0f)
                ring.addEdge((phase - p) / d[k], a - 1.0f);
            phase -= 1.0f;
            ring.addUnitStep(phase / d[k]);
            m_pulseHigh[k] = 1;
        }
        if ((p <= phase) == bool(m_pulseHigh[k])) {
            ring.addEdge((phase - p) / d[k], m_pulseHigh[k] ? a - 1.0f : 1.0f - a);
            m_pulseHigh[k] = !m_pulseHigh[k];
        }
        const float g = ring.next();
        m_output[k] += g - d[k] * a - kLeak * d[k] * m_output[k];
        sum += m_output[k] + (noise - m_output[k]) * m_shape.slope;
    }
    return sum;
}

template class AnalogueSyncCopies<1>;
template class AnalogueSyncCopies<4>;

void AnalogueQuadSyncOscillator::start()
{
    for (int k = 0; k < 4; ++k)
        startCopy(k, 0.1f + 0.8f * k7Random());
}
