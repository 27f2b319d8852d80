#include "K7ModRoute.h"

#include "K7Base/k7Random.h"
#include "K7Engine/k7Envelope.h"

#include <cmath>

const float K7ModRoute::Zero = 0.0f;

namespace {

// The centres of the X-Fade zones "1/2", "2/2", "1/3" ... "6/6": zone k of
// N parts sits at (k - 1) / (N - 1), the inner zones of four at 0.333 and
// 0.667 as the amount's list shows them.
struct Zone
{
    float centre;
    int parts;
};
constexpr Zone kZones[] = {
    {0.0f, 2}, {1.0f, 2},
    {0.0f, 3}, {0.5f, 3}, {1.0f, 3},
    {0.0f, 4}, {0.333f, 4}, {0.667f, 4}, {1.0f, 4},
    {0.0f, 5}, {0.25f, 5}, {0.5f, 5}, {0.75f, 5}, {1.0f, 5},
    {0.0f, 6}, {0.2f, 6}, {0.4f, 6}, {0.6f, 6}, {0.8f, 6}, {1.0f, 6},
};
constexpr int kZoneCount = int(sizeof(kZones) / sizeof(kZones[0]));

// The X-Fade term is 1 - x - x^2 up to x = 0.618, where it reaches 0.
constexpr float kXFadeReach = 0.618f;
// ln 100: "Exp" scales its source by up to +-2 ln 10.
constexpr float kExpRange = 4.60517f;

int nearest(float x)
{
    return int(std::floor(x + 0.5f));
}

} // namespace

void K7ModRoute::setup(const float* source, const float* modifier, float amount, float* destination,
                       float depth, int kind)
{
    if (std::isnan(amount))
        amount = 0.5f;
    if (std::isnan(depth))
        depth = 0.0f;
    s = source;
    t = destination;
    g = depth;
    const int operation = kind & 0xFF;
    const int form = (kind >> 8) & 0xFF;
    if (form == 1)
        c = depth < 0.0f ? 1.0f : 1.0f - depth;
    else if (form == 2)
        c = 1.0f - std::fabs(depth);

    const float h = 2.0f * amount - 1.0f;
    switch (operation) {
    case FixedRoute3:
    case FixedRoute4:
        // A fixed route whose modifier is none reads 0 there.
        v = modifier ? modifier : &Zero;
        k = (amount - 0.5f) * depth;
        if (operation == FixedRoute3) {
            w = -std::fabs(k);
            g = (1.0f - amount) * depth;
            c = 1.0f - std::fabs(g);
        } else {
            c = depth >= 0.0f ? 1.0f - 2.0f * depth * (1.0f - amount) : 1.0f;
            const float q = depth >= 0.0f ? depth * (2.5f - 3.0f * amount) : depth * (1.5f - amount);
            if (q > 0.0f) {
                z = q;
                g = 0.0f;
            } else {
                z = -q;
                g = 2.0f * q;
            }
        }
        evaluator = k7ModRowEvaluator(operation, K7ModForm::Scaling);
        return;
    default:
        break;
    }
    if (operation >= K7ModMatrix::Switch && operation < K7ModMatrix::ViaCount) {
        setupOperation(operation, amount, form);
        return;
    }
    // Plain and the two amplitude forms: the modifier shapes the depth. At
    // +100 % the effective depth is depth x modifier, at 0 % depth, at
    // -100 % depth x (1 - modifier).
    if (modifier) {
        v = modifier;
        k = h * depth;
        g = h > 0.0f ? (1.0f - h) * depth : depth;
    } else {
        v = &k;
        k = 0.0f;
    }
    if (operation == AmplitudeA)
        evaluator = k7ModRowEvaluator(K7ModMatrix::Lfo1, K7ModForm::Scaling);
    else if (operation == AmplitudeB)
        evaluator = k7ModRowEvaluator(K7ModMatrix::Lfo1, depth < 0.0f ? K7ModForm::ScalingCentred
                                                                       : K7ModForm::Scaling);
    else
        evaluator = nullptr;
}

void K7ModRoute::setupOperation(int operation, float a, int form)
{
    const K7ModRow::Evaluator additive = k7ModRowEvaluator(operation, K7ModForm::Additive);
    const K7ModRow::Evaluator scaling = k7ModRowEvaluator(operation, K7ModForm::Scaling);
    // A rebuild of a route that already runs this operation keeps its state.
    const bool running = evaluator && (evaluator == additive || evaluator == scaling);
    evaluator = form == 0 ? additive : scaling;
    v = &Zero; // operations do not read a modifier
    switch (operation) {
    case K7ModMatrix::Switch:
        k = 1.98f * a - 0.99f;
        break;
    case K7ModMatrix::Offset:
    case K7ModMatrix::ClipPlus:
    case K7ModMatrix::ClipMinus:
        k = 2.0f * a - 1.0f;
        break;
    case K7ModMatrix::Scale:
    case K7ModMatrix::Drive:
    case K7ModMatrix::Wrap:
        k = 1.0f + 9.0f * a * a;
        break;
    case K7ModMatrix::XFade: {
        int zone = nearest(19.0f * a);
        zone = zone < 0 ? 0 : (zone >= kZoneCount ? kZoneCount - 1 : zone);
        z = kZones[zone].centre;
        k = float(kZones[zone].parts - 1) * kXFadeReach;
        break;
    }
    case K7ModMatrix::Curve:
        z = a >= 0.5f ? 1.0f : 0.0f;
        k = std::fabs(2.0f * a - 1.0f);
        break;
    case K7ModMatrix::Exp:
        k = (a - 0.5f) * kExpRange;
        break;
    case K7ModMatrix::Quantize: {
        const int steps = nearest(30.0f * a) + 2;
        // Just under half the steps, so that a source of exactly 1 stays in
        // the top step.
        k = float(steps) / 2.0f - 0.000001f;
        z = steps % 2 ? 0.5f : 0.0f;
        g = 2.0f * g / float(steps - 1);
        break;
    }
    case K7ModMatrix::SampleAndHold:
        if (!running)
            z = 0.0f;
        k = k7EnvelopeCoefficient(a);
        break;
    case K7ModMatrix::Drift:
        if (!running)
            z = w = k7RandomBipolar();
        k = k7EnvelopeCoefficientLow(a);
        break;
    case K7ModMatrix::FadeIn:
        if (!running)
            z = 0.0f;
        k = k7EnvelopeCoefficient(a);
        break;
    case K7ModMatrix::FadeOut:
        if (!running)
            z = 1.0f;
        k = k7EnvelopeCoefficient(a);
        break;
    case K7ModMatrix::Lag:
    case K7ModMatrix::Smooth:
        if (!running)
            z = s ? *s : 0.0f;
        k = k7EnvelopeCoefficientLow(a);
        break;
    case K7ModMatrix::PeakHold:
        if (!running)
            z = s ? *s : 0.0f;
        k = 2.0f * k7EnvelopeCoefficientLow(a);
        break;
    default:
        break;
    }
}
