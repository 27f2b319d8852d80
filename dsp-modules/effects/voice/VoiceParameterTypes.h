#pragma once
// The parameter types of the voice effects (talk box, vocoder, harmonizer).
// Each is one process-wide object built by static initialisation from
// constants only and never changed; the descriptor tables point at them.
// The talk box's LFO rate and note values are the modulation effects'.

#include "K7Engine/qvParameterType.h"

/// A vowel position 0 ... 1 shown as the vowel it stands nearest
/// ("OO", "OU", "AU", ... "OH", "OO" again: the sweep is cyclic).
class qvParameterTypeVowel : public qvParameterTypeFloat
{
public:
    qvParameterTypeVowel();

    void format(char* out, float x) const override;
    /// A vowel name reads as the start of its stretch of the sweep; a number
    /// as the position itself; anything else keeps current.
    float parse(const char* text, float current) const override;

    /// The vowel names in sweep order (13, the last repeating the first).
    static constexpr int VowelCount = 13;
    static const char* vowelName(float x);
};

extern const qvParameterTypeVowel voxVowelType;
extern const qvParameterTypePercent voxPercentType;      // "%.0f"
extern const qvParameterTypeBiPercent voxBiPercentType;  // "%+.0f"
extern const qvParameterTypeOnOff voxOnOffType;
/// Formant shift, -12 ... +12 semitones without a unit.
extern const qvParameterTypeFloat voxFormantType;        // "%.2f"
extern const qvParameterTypeFloat voxSignedFormantType;  // "%+.2f"

// TalkBox.
extern const qvParameterTypeString voxLfoWaveType;       // "Sine|Tri|Saw|Square|S&H|Random"
extern const qvParameterTypeFloat voxThresholdType;      // -60 ... 0 dB
extern const qvParameterTypeExp voxEnvelopeTimeType;     // 0.1 ... 10 s

// Vocoder.
extern const qvParameterTypeString voxSideType;          // "Left|Right"
extern const qvParameterTypeString voxVocoderModeType;   // "Digital|Analog"
extern const qvParameterTypeInt voxBandsType;            // 4 ... 24
extern const qvParameterTypeExp voxLowBandType;          // 50 ... 800 Hz
extern const qvParameterTypeExp voxHighBandType;         // 2 ... 8 kHz
extern const qvParameterTypedB voxLevelType;             // -Inf ... +12 dB

// Harmonizer.
extern const qvParameterTypedB voxThruType;              // -Inf ... 0 dB
extern const qvParameterTypeString voxPitchModeType;     // "Relative|Absolute"
