/*
 * Turns a 0 to 1 envelope setting into a per-step coefficient of 100 / rate * 10^(-4x), with the
 * rate shared by all callers.
 */
#include "K7Engine/k7Envelope.h"

#include <atomic>
#include <cmath>

namespace {

// 44.1 kHz / 32 until a synth prepares.
std::atomic<float> g_rate{1378.125f};
std::atomic<float> g_logStep{std::log(100.0f / 1378.125f)};

} // namespace

void k7SetEnvelopeRate(float rate)
{
    if (!(rate > 0.0f) || !std::isfinite(rate))
        return;
    g_rate.store(rate, std::memory_order_relaxed);
    g_logStep.store(std::log(1.0f / (0.01f * rate)), std::memory_order_relaxed);
}

float k7EnvelopeRate()
{
    return g_rate.load(std::memory_order_relaxed);
}

float k7EnvelopeCoefficient(float x)
{
    if (x > 0.99f)
        return 0.0f;
    // 9.21034 is ln(10000): at 1378.125 steps a second, 0 gives 0.0726 and 0.5 gives 0.000726.
    return std::exp(g_logStep.load(std::memory_order_relaxed) - 9.21034f * x);
}

float k7EnvelopeCoefficientLow(float x)
{
    // Meets the plain curve at 0.25 and reaches -0.25 at 0, ten times faster.
    if (x < 0.25f)
        x = 2.0f * x - 0.25f;
    return k7EnvelopeCoefficient(x);
}
