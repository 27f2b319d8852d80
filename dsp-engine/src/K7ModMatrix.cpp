/*
 * Stores the rows of a modulation matrix and supplies the functions that evaluate them.
 * setParameter writes one field of a row and then refreshes what depends on it: the scaled depth,
 * the evaluator code, the number of rows in use and the change counter. k7ModRowEvaluator picks a
 * function by via and form; such a function reads the source through the row's s pointer and adds
 * to or multiplies the value behind t. Some keep running state in the row's z and w, so they must
 * be called at a steady pace, once per step.
 */
#include "K7Engine/K7ModMatrix.h"

#include "K7Engine/EngineParameterTypes.h"
#include "K7Engine/K7ModulationTypes.h"

#include "K7Base/k7Random.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------------------
// K7ModMatrix

K7ModMatrix::K7ModMatrix() = default;

// The middle of the knob, 0.5, gives 0 for every destination. For pitch the squared distance with
// its sign kept makes small moves finer: 0.75 gives 0.173, a quarter of an octave.
float K7ModMatrix::scaledDepth(int destination, float d)
{
    switch (destination) {
    case PitchDestination:
        // 2.7725887 = 4 ln 2: the ends are an octave up or down.
        return std::fabs(d - 0.5f) * (d - 0.5f) * 2.7725887f;
    case CutoffDestination: {
        // 3.80045 = ln(2000) / 2: at the ends a + a^4 is 2, so the cutoff is
        // multiplied by 2000 or 1/2000 (about eleven octaves); the a^4 term
        // keeps the middle of the knob fine-grained.
        const float a = 2.0f * d - 1.0f;
        const float a4 = a * a * a * a;
        // The fourth power loses the sign of a, so it is put back here to keep the two halves of
        // the knob symmetrical.
        return (a + (a < 0.0f ? -a4 : a4)) * 3.80045f;
    }
    case Lfo3Rate:
    case Lfo4Rate:
        // 4.60517 = ln 100: the ends multiply the rate by 10 or 1/10.
        return (d - 0.5f) * 4.60517f;
    default:
        return 2.0f * d - 1.0f;
    }
}

// The results are distinct bits, 1 and 2, or 0 for a unipolar source, so that evaluatorCode can
// combine two of them with |.
int K7ModMatrix::polarity(int source)
{
    switch (source) {
    case Lfo1:
    case Lfo2:
    case Lfo3:
    case Lfo4:
    case BusA:
    case BusB:
    case Random:
        return 1;
    case PitchBend:
    case Key:
    case Pitch:
        return 2;
    default:
        return 0;
    }
}

int K7ModMatrix::evaluatorCode(int source, int via, int destination)
{
    // Numbers below Switch are plain modifiers without a function of their own.
    int code = via >= Switch ? via : 0;
    if (destination != AmpDestination)
        return code;
    if (code != 0)
        return code + (polarity(source) != 0 ? FunctionWithBipolarSource : FunctionWithUnipolarSource);
    const int ps = polarity(source);
    const int pv = polarity(via);
    // True when at least one of the two has polarity 2 and neither has 1. Key with a unipolar via
    // gives 0, Key with Lfo1 gives 1, and two unipolar ones give 2.
    if ((ps | pv) == 2)
        return 0;
    return (ps != 0 || pv != 0) ? 1 : 2;
}

int K7ModMatrix::setParameter(int index, float value, int step)
{
    if (index < 0 || index >= ParameterCount)
        return 0;
    // The quotient of the index is the row and the remainder the field. Source, via and
    // destination are read from step, amount and depth from value.
    SharedRow& r = m_rows[index / FieldsPerRow];
    if (std::isnan(value))
        value = 0.0f;
    switch (index % FieldsPerRow) {
    case SourceField:
        r.source = std::min(int(SourceCount) - 1, std::max(0, step));
        break;
    case ViaField:
        r.via = std::min(int(ViaCount) - 1, std::max(0, step));
        break;
    case AmountField:
        r.amount = value;
        break;
    case DestinationField:
        r.destination = std::min(m_destinationCount.get() - 1, std::max(0, step));
        // The scaling depends on the destination, so the depth is worked out again from the raw
        // knob value, which is kept for this purpose.
        r.depth = scaledDepth(r.destination, r.rawDepth);
        break;
    case DepthField:
        r.rawDepth = value;
        r.depth = scaledDepth(r.destination, value);
        break;
    }
    // Refreshed after any field, as source, via and destination all feed into it.
    r.code = evaluatorCode(r.source, r.via, r.destination);
    int inUse = 0;
    // Searched from the end, so empty rows between used ones are included: with rows 0 and 3 in
    // use the result is 4.
    for (int i = Rows - 1; i >= 0; --i) {
        if (m_rows[i].destination != NoDestination) {
            inUse = i + 1;
            break;
        }
    }
    m_rowsInUse = inUse;
    // Comes last, once the row and the count are up to date.
    m_changes.increment();
    return 1;
}

K7ModMatrix::Row K7ModMatrix::row(int i) const
{
    Row out;
    // An index out of range gives a default-constructed row.
    if (i < 0 || i >= Rows)
        return out;
    const SharedRow& r = m_rows[i];
    out.source = r.source;
    out.via = r.via;
    out.amount = r.amount;
    out.destination = r.destination;
    out.depth = r.depth;
    out.code = r.code;
    out.rawDepth = r.rawDepth;
    return out;
}

const qvParameterType* K7ModMatrix::parameterType(int index) const
{
    if (index < 0 || index >= ParameterCount)
        return nullptr;
    // The types of amount and depth follow the row's current via and destination, so the answer
    // for the same index can change after setParameter.
    const SharedRow& r = m_rows[index / FieldsPerRow];
    switch (index % FieldsPerRow) {
    case SourceField:
        return &k7types::modSource;
    case ViaField:
        return &k7types::modModifier;
    case AmountField:
        switch (r.via) {
        case Scale:
        case Drive:
        case Wrap:
            return &k7types::modFactor;
        case XFade:
            return &k7types::modifierSetting;
        case Quantize:
            return &k7types::modSteps;
        default:
            // Relies on the order of the via numbers: those from SampleAndHold on take a time as
            // their amount.
            if (r.via >= SampleAndHold)
                return &k7types::modTime;
            return &k7types::modAmount;
        }
    case DestinationField:
        return &k7types::modMatrixDestination;
    default:
        return r.destination == PitchDestination ? static_cast<const qvParameterType*>(&k7types::pitchAmount)
                                                 : &k7types::modAmount;
    }
}

// ---------------------------------------------------------------------------
// Row evaluators

namespace {

using Row = K7ModRow;

/// t <- t y, or 0 when y is not above 0.
inline void scale(Row& r, float y)
{
    *r.t = y > 0.0f ? *r.t * y : 0.0f;
}

// Via LFO forms (scaling only).
void viaLfoScaling(Row& r)
{
    const float d = *r.v * r.k + r.g;
    // With s in -1..1 the factor peaks at 1, so this form only lowers the target. For d = 0.5 it
    // runs from 0 at s = -1 to 1 at s = 1.
    scale(r, 1.0f - std::fabs(d) + d * *r.s);
}
void viaLfoCentred(Row& r)
{
    // Swings to both sides of 1 instead: for a depth of 0.5 the factor runs from 0.5 to 1.5.
    scale(r, (*r.v * r.k + r.g) * *r.s + 1.0f);
}
void viaLfo3(Row& r)
{
    scale(r, (r.k * *r.v + r.g) * *r.s + r.c + *r.v * r.w);
}
void viaLfo4(Row& r)
{
    const float s = *r.s;
    // Here z is the coefficient of s squared, not running state as it is in LagF.
    scale(r, s * r.g + r.c + s * s * r.z + s * *r.v * r.k);
}

// Functions: each term w is added as g w, or applied as c + g w, unless the
// function says otherwise. `update` advances the row state first.
struct SwitchF
{
    static float term(Row& r) { return *r.s > r.k ? 1.0f : 0.0f; }
};
struct OffsetF
{
    static float term(Row& r) { return *r.s + r.k; }
};
struct ScaleF
{
    static float term(Row& r) { return *r.s * r.k; }
};
struct ClipPlusF
{
    static float term(Row& r) { return std::min(*r.s, r.k); }
};
struct ClipMinusF
{
    static float term(Row& r) { return std::max(*r.s, r.k); }
};
struct DriveF
{
    static float term(Row& r) { return std::min(1.0f, std::max(-1.0f, *r.s * r.k)); }
};
struct WrapF
{
    static float term(Row& r)
    {
        // Folds the product back into -1..1 as a triangle. 101 leaves 1 after division by 4, so
        // values within -1..1 pass unchanged; 1.5 becomes 102.5, then 2.5, and comes out as 0.5.
        float x = std::fmod(*r.s * r.k + 101.0f, 4.0f);
        if (x < 0.0f) // a source far below -101 / k
            x += 4.0f;
        return x < 2.0f ? x - 1.0f : 3.0f - x;
    }
};
struct XFadeF
{
    // 0.618 is where 1 - x - x^2 reaches 0.
    static float term(Row& r)
    {
        // z is the centre, where the term is 1; it falls off to either side, to 0.25 at a scaled
        // distance of 0.5.
        const float x = std::fabs((*r.s - r.z) * r.k);
        return x > 0.618f ? 0.0f : 1.0f - x - x * x;
    }
};
struct CurveF
{
    static float term(Row& r)
    {
        const float s = *r.s;
        // z chooses the shape and k how much of it is mixed in. At s = 0.5 and k = 1, z = 0 gives
        // the plain cube 0.125, and any other z bends towards the end, to 0.875.
        const float b = r.z == 0.0f ? 0.0f : (s > 0.0f ? 1.0f : -1.0f);
        const float d = s - b;
        return s + (b + d * d * d - s) * r.k;
    }
};
struct ExpF
{
    static float term(Row& r) { return std::exp(*r.s * r.k) - 1.0f; }
};
struct QuantizeF
{
    // With z = 0.5 this rounds to the nearest step, so a product of 1.3 gives 1; with z = 0 it
    // gives the middle of the step, 1.5.
    static float term(Row& r) { return std::floor(*r.s * r.k + r.z) + 0.5f - r.z; }
};
struct SampleAndHoldF
{
    static float term(Row& r)
    {
        r.z -= r.k;
        if (r.z <= 0.0f) {
            // Adding 1 instead of setting it keeps the remainder, so the timing does not slip. A k
            // of 0.25 takes a new sample every fourth call.
            r.z += 1.0f;
            r.w = *r.s;
        }
        return r.w;
    }
};
struct DriftF
{
    static float term(Row& r)
    {
        // w glides towards the random target z, and a new target is drawn once it is within 0.1,
        // so it keeps wandering without jumps.
        r.w += (r.z - r.w) * r.k;
        if (std::fabs(r.z - r.w) < 0.1f)
            r.z = k7RandomBipolar();
        return *r.s * r.w;
    }
};
struct LagF
{
    static float term(Row& r)
    {
        const float d = *r.s - r.z;
        // Within one step of the source the state lands on it exactly, which avoids overshooting
        // and hunting around it.
        if (std::fabs(d) <= r.k)
            r.z = *r.s;
        else
            r.z += d > 0.0f ? r.k : -r.k;
        return r.z;
    }
};
struct SmoothF
{
    // 1e-8 keeps the state off denormals when the source rests at 0.
    static float term(Row& r)
    {
        r.z += (*r.s + 1e-8f - r.z) * r.k;
        return r.z;
    }
};
struct PeakHoldF
{
    static float term(Row& r)
    {
        // Rises at once and falls back gradually, by the share k of the remaining distance per
        // call.
        if (*r.s > r.z)
            r.z = *r.s;
        else
            r.z += (*r.s + 1e-8f - r.z) * r.k;
        return r.z;
    }
};

template <class F>
void additive(Row& r)
{
    *r.t += r.g * F::term(r);
}

template <class F>
void scaling(Row& r)
{
    // scale turns a factor that is not above 0 into silence, so the target cannot flip its sign.
    scale(r, r.c + r.g * F::term(r));
}

void switchAdditive(Row& r)
{
    if (*r.s > r.k)
        *r.t += r.g;
}

void wrapScaling(Row& r)
{
    const float y = r.c + r.g * WrapF::term(r);
    // Only lowers the target: a factor of 1 or more leaves it as it is.
    if (y < 1.0f)
        scale(r, y);
}

void expScaling(Row& r)
{
    // The constant is 1 here and not c, so a source at 0 leaves the target unchanged.
    scale(r, ExpF::term(r) * r.g + 1.0f);
}

template <int Direction>
float fadeState(Row& r)
{
    // z moves in a straight line and stops at 1 or 0. The square returned makes the low end
    // gentler: halfway, the fade stands at 0.25.
    if (Direction > 0)
        r.z = std::min(1.0f, r.z + r.k);
    else
        r.z = std::max(0.0f, r.z - r.k);
    return r.z * r.z;
}

template <int Direction>
void fadeAdditive(Row& r)
{
    const float z2 = fadeState<Direction>(r);
    *r.t += r.g * z2 * *r.s;
}

template <int Direction>
void fadeScaling(Row& r)
{
    const float z2 = fadeState<Direction>(r);
    // Blends from a factor of 1 when the fade is at 0 to the full c + g s when it is at 1.
    scale(r, (*r.s * r.g + r.c - 1.0f) * z2 + 1.0f);
}

struct EvaluatorPair
{
    K7ModRow::Evaluator additive;
    K7ModRow::Evaluator scaling;
};

// Indexed by function - Switch.
const EvaluatorPair kFunctions[] = {
    {switchAdditive, scaling<SwitchF>},
    {additive<OffsetF>, scaling<OffsetF>},
    {additive<ScaleF>, scaling<ScaleF>},
    {additive<ClipPlusF>, scaling<ClipPlusF>},
    {additive<ClipMinusF>, scaling<ClipMinusF>},
    {additive<DriveF>, scaling<DriveF>},
    {additive<WrapF>, wrapScaling},
    {additive<XFadeF>, scaling<XFadeF>},
    {additive<CurveF>, scaling<CurveF>},
    {additive<ExpF>, expScaling},
    {additive<QuantizeF>, scaling<QuantizeF>},
    {additive<SampleAndHoldF>, scaling<SampleAndHoldF>},
    {additive<DriftF>, scaling<DriftF>},
    {fadeAdditive<1>, fadeScaling<1>},
    {fadeAdditive<-1>, fadeScaling<-1>},
    {additive<LagF>, scaling<LagF>},
    {additive<SmoothF>, scaling<SmoothF>},
    {additive<PeakHoldF>, scaling<PeakHoldF>},
};
// Checks the number of pairs only; their order must also follow the via numbers from Switch on.
static_assert(sizeof(kFunctions) / sizeof(kFunctions[0])
                  == K7ModMatrix::ViaCount - K7ModMatrix::Switch,
              "one pair per function");

} // namespace

// Returns null where no row function exists: for an LFO via in additive form, and for other
// numbers outside Switch up to ViaCount. Callers have to handle that case.
K7ModRow::Evaluator k7ModRowEvaluator(int via, K7ModForm form)
{
    switch (via) {
    case K7ModMatrix::Lfo1:
    case K7ModMatrix::Lfo2:
        if (form == K7ModForm::Additive)
            return nullptr;
        return form == K7ModForm::ScalingCentred ? viaLfoCentred : viaLfoScaling;
    case K7ModMatrix::Lfo3:
        return form == K7ModForm::Additive ? nullptr : viaLfo3;
    case K7ModMatrix::Lfo4:
        return form == K7ModForm::Additive ? nullptr : viaLfo4;
    default:
        break;
    }
    if (via < K7ModMatrix::Switch || via >= K7ModMatrix::ViaCount)
        return nullptr;
    const EvaluatorPair& pair = kFunctions[via - K7ModMatrix::Switch];
    // The functions make no difference between the two scaling forms; only Lfo1 and Lfo2 have a
    // centred version.
    return form == K7ModForm::Additive ? pair.additive : pair.scaling;
}
