#pragma once
// The base of the effect modules: the module base joined with the surround
// channel base, plus the rate-dependent values every effect needs.
//
// prepare runs on the thread that sets the stream format; process reads the
// fields on the audio thread. Nothing here locks or allocates.

#include "K7Engine/K7Surround.h"
#include "K7Engine/qvDSP.h"

class K7Effect : public qvDSP, public K7Surround
{
public:
    /// Builds both bases, then runs this class's prepare with `streamInfo`,
    /// so the fields are valid as soon as the object exists.
    K7Effect(qel::INode* parent, qvStreamInfo* streamInfo);
    ~K7Effect() override;

    /// With stream information: the rate and its reciprocal, the smoothing
    /// step (32 / rate, or 1 / maximum block size when 32 / rate would cross
    /// a whole block) and a tail of 0.2 s. In every case the tail countdown
    /// restarts at 0. Then the base keeps the information; answers true.
    /// Information with a rate that is not a positive number changes nothing
    /// but the countdown.
    bool prepare(qvStreamInfo* info) override;

    /// True when no sample channels[c][offset + i] (c < channelCount,
    /// i < frames) has a magnitude above 1e-6; a NaN counts as sound. Null
    /// channels are skipped.
    static bool isSilent(float** channels, int frames, int offset, int channelCount);

    /// Frames of output still due after the input fell silent.
    int32_t tailCountdown = 0;
    /// The tail a silent input still produces; modules with a longer tail
    /// overwrite it in their prepare.
    int32_t tailLength = 0;
    /// Per-frame step of parameter ramps.
    float smoothingStep = 0.0f;
    float sampleRate = 0.0f;
    float sampleRateReciprocal = 0.0f;
};

/// The one-pole coefficient curve: x (2 pi + 17.7 (x^2 - x)) for a frequency x
/// in cycles per sample. A cubic stand-in for the exact coefficient
/// 1 - e^(-2 pi x): the same slope 2 pi at 0, a second-order term of 17.7
/// against the exact (2 pi)^2 / 2 = 19.7, and the cubic term keeps it
/// rising (to 0.93) up to x = 0.5.
inline float k7ShapeParameter(float x)
{
    return x * (6.2831855f + 17.7f * (x * x - x));
}

/// Sets count floats to 0.
void k7ZeroFloats(float* p, int count);
