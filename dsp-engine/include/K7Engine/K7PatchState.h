#pragma once
// The live values of a patch that its parts read on every block. The patch
// owns one block and sends its address to every part with the data message
// 'K7ps' (once when the part is created, again whenever the modulation state
// changed); parts keep the pointer.
//
// 29 words of four bytes, in this order (byte offsets in brackets):
// - [0..20] the six smart-knob values (normalised);
// - [24] change counter of the smart knobs;
// - [28] current keyswitch (-1 none);
// - [32] part sends enabled, [36] part outputs enabled (1.0 on, 0 off or
//   silenced);
// - [40] output-used word: the send/output stage of a part is prepared with
//   its address and sets it when the part wrote into the patch's output;
// - [44] patch level gain, [48] master volume gain;
// - [52] glide time in seconds, [56] mono/poly mode step (0 none, 1 poly,
//   2 mono), [60] glide mode step (0 none, else glide mode + 1);
// - [64..92] the two fixed LFO routes {source, modifier, destination,
//   kind}, in the synth modules' source and destination numbering; kind is
//   0 unless the destination is amplitude, then 3, or 4 when the route's
//   first source is the mod wheel (LFO 1) or aftertouch (LFO 2);
// - [96] LFO 1 source mix, [100] LFO 1 depth, [104] LFO 2 source mix,
//   [108] LFO 2 depth, [112] static pan offset.
//
// Threads: parameter changes write the fields from any thread, parts read
// them on the audio thread; every field is a relaxed atomic of four bytes.

#include "K7Engine/K7Relaxed.h"

#include <cstdint>

struct K7PatchLfoRoute
{
    K7Relaxed<int32_t> source{0};
    K7Relaxed<int32_t> modifier{0};
    K7Relaxed<int32_t> destination{0};
    K7Relaxed<int32_t> kind{0};
};

struct K7PatchState
{
    static constexpr int KnobCount = 6;

    K7Relaxed<float> knobValues[KnobCount]{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    K7Relaxed<int32_t> knobChangeCounter{0};
    K7Relaxed<int32_t> currentKeyswitch{-1};
    K7Relaxed<float> partSends{1.0f};
    K7Relaxed<float> partOutputs{1.0f};
    /// Set by the parts' send/output stages on the audio thread only.
    int32_t partOutputUsed = 0;
    K7Relaxed<float> levelGain{1.0f};
    K7Relaxed<float> masterGain{1.0f};
    K7Relaxed<float> glideTime{1.0f};
    K7Relaxed<int32_t> monoMode{0};
    K7Relaxed<int32_t> glideMode{0};
    K7PatchLfoRoute lfo1;
    K7PatchLfoRoute lfo2;
    K7Relaxed<float> lfo1Mix{1.0f};
    K7Relaxed<float> lfo1Depth{0.0f};
    K7Relaxed<float> lfo2Mix{1.0f};
    K7Relaxed<float> lfo2Depth{0.0f};
    K7Relaxed<float> panOffset{0.0f};

    // Names under which the instrument modules read the same fields.
    K7Relaxed<int32_t>& voiceModeOverride() { return monoMode; }
    K7Relaxed<int32_t>& glideModeOverride() { return glideMode; }
    K7Relaxed<float>& glideTimeScale() { return glideTime; }
    K7Relaxed<float>& sendsValue() { return partSends; }
    K7Relaxed<float>& separateOutputsValue() { return partOutputs; }
};

static_assert(sizeof(K7PatchState) == 116, "29 words of four bytes");
