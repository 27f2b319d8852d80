#include "PlexaModRoute.h"

#include "PlexaValues.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kTwoPi = 6.2831853f;
// The floor a decaying hold falls towards: never exactly 0, never denormal.
constexpr float kFloor = 1e-10f;
// exp() of more than this would leave the float range.
constexpr float kMaxExponent = 80.0f;

// Per-tick step of a linear movement across a unit in `seconds`; 1 (a jump)
// for times under 1 us.
float linearStep(float seconds, float tickPeriod)
{
    return seconds >= 1e-6f ? std::min(tickPeriod / seconds, 1.0f) : 1.0f;
}

// The row's time parameter: the Param column's raw 0..1 value on the time
// curve, or, for the ramps, the magnitude of -1..1 (whose sign picks fading
// in or out).
float rowSeconds(float a)
{
    return plexa::timeCurve(0.5f * (a + 1.0f));
}

} // namespace

void PlexaRouteRow::compile(float tickPeriod)
{
    using namespace PlexaRoute;
    state = 0.0f;
    if (mod >= FirstFunction && mod <= Unnamed) {
        operation = mod == Unnamed ? Nothing : mod - 28;
        p = a;
        amount = depth;
        switch (mod) {
        case Add:
        case Multiply:
        case Drive:
            p = 10.0f * a * a * a;
            break;
        case ClipAbove:
            if (a < 0.0f)
                operation = BelowParameter;
            break;
        case ClipBelow:
            if (a > 0.0f)
                operation = AboveParameter;
            break;
        case Curve:
            if (a < 0.0f)
                p = 0.5847f * a;
            break;
        case Sine:
            // 8 pi a: a cycles of the sine over x from 0 to 1, times 4.
            p = 25.132742f * a;
            break;
        case Exp:
            p = 10.0f * std::fabs(a) * a;
            break;
        case Quantise1:
        case Quantise2: {
            // N steps across the source's -1..1, each 2 / N wide: "Quant 1"
            // rounds to the multiples of the step (0 among them), "Quant 2"
            // to the middles between them; both symmetric about 0.
            const float x = 0.5f * (a + 1.0f);
            const int steps = 2 + int(30.9f * x * x);
            p = 0.5f * float(steps);
            state = 1.0f / p;
            break;
        }
        case SampleHold:
        case Drift:
        case LinearLag:
            p = linearStep(rowSeconds(a), tickPeriod);
            break;
        case SineAmp:
        case SineFreq: {
            // 0.1 Hz at the bottom of the Param column, 10 Hz at its top.
            const float hertz = std::exp(4.6051702f * 0.5f * a);
            p = kTwoPi * hertz * tickPeriod;
            break;
        }
        case LogLag:
        case PeakHold:
        case DiffHold:
            p = plexa::onePoleCoefficient(rowSeconds(a), tickPeriod);
            break;
        default:
            if (mod >= LinearRamp && mod <= GateEnvelope) {
                // "+time" fades in, "-time" fades out.
                const float seconds = plexa::timeCurve(std::fabs(a));
                if (a <= 0.0f)
                    operation += FadeOutOffset;
                const int shape = operation % 100;
                if (shape == 21) {
                    p = plexa::onePoleCoefficient(seconds, tickPeriod);
                } else if (shape == 22) {
                    // From -60 dB up to full level in the time.
                    state = 0.001f;
                    p = seconds >= 1e-6f ? std::exp(6.9077553f * std::min(tickPeriod / seconds, 1.0f)) : 1000.0f;
                } else {
                    p = linearStep(seconds, tickPeriod);
                }
            }
            break;
        }
        return;
    }
    // A plain route: the depth, scaled by the Mod column's source when there
    // is one (a > 0 fades it in, a < 0 inverts the scaling).
    operation = Plain;
    if (mod == None) {
        p = depth;
        amount = 0.0f;
    } else {
        p = a <= 0.0f ? depth : (1.0f - a) * depth;
        amount = a * depth;
    }
    if (destination == Amplitude) {
        // Gains multiply; the performance controllers (0..1, the pitch bend
        // aside) swing around 1.
        const bool unipolar = source >= ModWheel && source <= Knob6 && source != PitchBend;
        operation = unipolar ? UnipolarGain : ScaledGain;
    }
}

void ModRoute::reset(const float* zero, float* scratch)
{
    source = zero;
    scale = zero;
    destination = scratch;
    p = 0.0f;
    amount = 0.0f;
    output = 0.0f;
    state = 0.0f;
    operation = PlexaRoute::Plain;
}

void ModRoute::load(const PlexaRouteRow& row)
{
    operation = row.operation;
    p = row.p;
    amount = row.amount;
    state = row.state;
    output = 0.0f;
}

void ModRoute::apply(K7Rand15& random)
{
    using namespace PlexaRoute;
    const float x = *source;
    switch (operation) {
    case Plain:
        output = (*scale * amount + p) * x;
        *destination += output;
        return;
    case 1:
        output = x + p;
        break;
    case 2:
        output = x * p;
        break;
    case 3:
        output = std::clamp(x * p, -1.0f, 1.0f);
        break;
    case 4:
        output = std::min(x, p);
        break;
    case 5:
        output = std::max(x, p);
        break;
    case 6:
        output = x > p ? 2.0f * p - x : x;
        break;
    case 7:
        output = x < p ? 2.0f * p - x : x;
        break;
    case 8:
        output = (p * x * x - p + 1.0f) * x;
        break;
    case 9:
        output = std::sin(x * p);
        break;
    case 10:
        output = std::exp(std::min(x * p, kMaxExponent));
        break;
    case 11:
        output = x + p > 0.0000454f ? std::log(x + p) : -10.0f;
        break;
    case 12:
        output = x > p ? 1.0f : 0.0f;
        break;
    case 13:
        output = std::floor(x * p + 0.5f) * state;
        break;
    case 14:
        output = (std::floor(x * p) + 0.5f) * state;
        break;
    case 15:
        state -= p;
        if (state < 0.0f) {
            state += 1.0f;
            output = x;
        }
        break;
    case 16: {
        // The state is the target the output drifts to.
        const bool rising = state > output;
        output += rising ? p : -p;
        if (rising ? output >= state : output <= state) {
            output = state;
            state = plexa::randomBipolar(random);
        }
        *destination += x * amount * output;
        return;
    }
    case 17:
        output = std::sin(state) * x;
        state += p;
        if (state >= kTwoPi)
            state = std::fmod(state, kTwoPi);
        break;
    case 18:
        output = std::sin(state);
        state += p * std::exp(std::min(2.3025851f * x, kMaxExponent));
        if (state >= kTwoPi)
            state = std::fmod(state, kTwoPi);
        break;
    case 19:
    case 119:
        // Linear ramp.
        if (state < 1.0f) {
            output = x * state;
            state += p;
        } else {
            output = x;
        }
        if (operation == 119)
            output = x - output;
        break;
    case 20:
    case 120:
        // Silent for the first half of its time, then a ramp over the second.
        if (state < 1.0f) {
            output = state > 0.5f ? x * (2.0f * state - 1.0f) : 0.0f;
            state += p;
        } else {
            output = x;
        }
        if (operation == 120)
            output = x - output;
        break;
    case 21:
    case 121:
        state += (1.0f - state) * p;
        output = operation == 21 ? x * state : x * (1.0f - state);
        break;
    case 22:
    case 122:
        if (state < 1.0f) {
            output = x * state;
            state *= p;
        } else {
            output = x;
        }
        if (operation == 122)
            output = x - output;
        break;
    case 23:
    case 123:
        // A triangle up to the time's middle and down again; then it holds.
        if (state < 1.0f) {
            const float rise = state < 0.5f ? 2.0f * x * state : 2.0f * x * (1.0f - state);
            output = operation == 23 ? rise : x - rise;
            state += p;
        }
        break;
    case 24:
    case 124:
        if (state < 1.0f) {
            output = operation == 24 ? x : 0.0f;
            state += p;
        } else {
            output = operation == 24 ? 0.0f : x;
        }
        break;
    case 25:
        output += (x - output) * p;
        break;
    case 26:
        output += std::clamp(x - output, -p, p);
        break;
    case 27:
        if (x > output)
            output = x;
        else
            output += (kFloor - output) * p;
        break;
    case 28:
        output = output + (kFloor - output) * p + x - state;
        state = x;
        break;
    case 29:
        output = -8.0f * (x - p) * (x - p);
        break;
    case BelowParameter:
        output = std::min(0.0f, x - p);
        break;
    case AboveParameter:
        output = std::max(0.0f, x - p);
        break;
    case ScaledGain:
        output = (*scale * amount + p) * x;
        *destination *= 1.0f + output;
        return;
    case UnipolarGain:
        output = 2.0f * x * p - p;
        *destination *= 1.0f + output;
        return;
    default:
        // No operation: the route adds nothing.
        return;
    }
    *destination += output * amount;
}
