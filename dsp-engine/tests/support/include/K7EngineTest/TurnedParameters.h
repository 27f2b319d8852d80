#pragma once
// A second setting of a module for tests that compare renders: every
// automatable parameter moved a third of the way from its default towards
// a value of its own (spread over 0..1 by the golden ratio, so that
// neighbouring rows differ). Every continuous row moves and switches mostly
// keep their state, so the module still sounds (a full turn silences
// several instruments).

#include "K7Engine/ParameterDescriptor.h"
#include "K7Engine/qvDSP.h"

#include <cmath>

namespace k7test {

/// Parameter p's turned value.
inline float turnedValue(qvDSP& m, int p)
{
    const double v = 0.61 + 0.6180339887 * p;
    const ParameterDescriptor* d = m.getParameterDescriptor(p);
    const float from = d ? d->defaultValue : 0.5f;
    return from + (float(v - std::floor(v)) - from) / 3.0f;
}

/// Every automatable parameter of `m` turned.
inline void turnParameters(qvDSP& m)
{
    for (int p = 0; p < m.getParameterCount(false); ++p)
        m.setParameter(p, turnedValue(m, p));
}

} // namespace k7test
