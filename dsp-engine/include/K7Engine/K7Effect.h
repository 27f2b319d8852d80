#pragma once
// The base of the effect modules: the module base joined with the surround
// channel base, plus the rate-dependent values every effect needs.
//
// One entry point. Hosts call process, which no module overrides: it leaves
// a call with nothing to work on alone (no pointer arrays, no frames, or a
// missing channel of the block shape the module asked for), reads a null
// flags word as no flags, and only then hands the block to the module's
// renderBlock. The rate fields are usable from construction on (44.1 kHz
// until a stream with a positive, finite rate arrives), so neither
// renderBlock nor a module's prepare or setParameter needs a fallback rate of
// its own. A module implements renderBlock and nothing else of the call: the
// checks cannot be skipped, and each module's code starts at its own work.
// Each module family's base (instruments, MIDI modules) takes this form.
//
// prepare runs on the thread that sets the stream format; process reads the
// fields on the audio thread. Nothing here locks or allocates.

#include "K7Engine/K7Surround.h"
#include "K7Engine/qvDSP.h"

#include <cstdint>

/// The channels a block must have before an effect renders it.
enum class K7EffectChannels : uint8_t {
    /// The left and right channel of both the inputs and the outputs.
    Stereo,
    /// Only the two pointer arrays: a module of more channels checks the
    /// channels its layout uses itself.
    Layout,
};

class K7Effect : public qvDSP, public K7Surround
{
public:
    /// The rate the fields hold until a stream with a usable rate arrives:
    /// that of a default stream.
    static constexpr float FallbackSampleRate = 44100.0f;

    /// Builds both bases, then runs this class's prepare with `streamInfo`,
    /// so the fields are valid as soon as the object exists. `channels`: what
    /// process requires of a block.
    K7Effect(qel::INode* parent, qvStreamInfo* streamInfo,
             K7EffectChannels channels = K7EffectChannels::Stereo);
    ~K7Effect() override;

    /// The entry point (audio thread). A call without both pointer arrays,
    /// without frames, or (Stereo) without the left and right channel of
    /// each array is left alone, flags included. Otherwise renderBlock runs,
    /// with a null `flags` read as no flags.
    void process(float** in, float** out, int frames, unsigned* flags, int offset) final;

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
    int32_t tailLength = int32_t(FallbackSampleRate * 0.2f);
    /// Per-frame step of parameter ramps.
    float smoothingStep = 32.0f / FallbackSampleRate;
    /// Always positive and finite (see the class comment).
    float sampleRate = FallbackSampleRate;
    float sampleRateReciprocal = 1.0f / FallbackSampleRate;

protected:
    /// The module's work on one block that process has checked: channels
    /// in[c] + offset and out[c] + offset for `frames` (> 0) frames, in place
    /// when the arrays name the same buffers. `flags` is the host's flags
    /// word, or a local one when the host gave none.
    virtual void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) = 0;

private:
    K7EffectChannels m_channels;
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
