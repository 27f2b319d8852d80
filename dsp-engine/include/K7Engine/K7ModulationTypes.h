#pragma once
// Parameter types of the LFO blocks, the modulation matrix and the
// send/output stage, and the shared type objects built from them.

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/qvParameterType.h"

/// A level in dB whose normalised value is the linear gain relative to the
/// top: x = 1 is the top, x = 0.5 is top - 6.02 dB. Values below the floor
/// print as the below-minimum text ("-Inf").
class qvParameterTypeLin_dB : public qvParameterTypedB
{
public:
    qvParameterTypeLin_dB(float maxdB, const char* format, const char* belowMinimum, float mindB,
                          const char* unit);

    /// 20 log10(x) + top; -200 below 1e-20.
    float toValue(float x) const override;
    /// 0 below the floor, else 10^((min(dB, top) - top) / 20).
    float toNormalised(float dB) const override;
};

/// An exponential time whose top step means "forever": at or above 0.99 the
/// text is "inf" and the unit empty.
class qvParameterTypeExpInf : public qvParameterTypeExp
{
public:
    qvParameterTypeExpInf(float min, float max, const char* unit, const char* format);

    void format(char* out, float x) const override;
    void unit(char* out, float x) const override;

    static constexpr float InfiniteFrom = 0.99f;
};

namespace k7types {

extern const qvParameterTypeLfoRate lfoRate;     // 0.01..20 Hz, free-running LFO rate
extern const qvParameterTypeLfoRate lfoTime;     // 0..10 s, LFO delay and fade
extern const qvParameterTypeLin_dB sendLevel;    // top 0 dB, "-Inf" below -100
extern const qvParameterTypeExpInf modTime;      // 0.01..100 s, "inf" at the top

} // namespace k7types
