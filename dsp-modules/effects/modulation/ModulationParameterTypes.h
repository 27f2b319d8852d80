#pragma once
// The parameter types of the modulation effects (choruses, flangers,
// phasers, tremolo, rotary speakers). Each is one process-wide object built
// by static initialisation from constants only and never changed; the
// modules' descriptor tables point at them, and modules whose types are the
// same share one object.

#include "K7Engine/K7EffectParameterTypes.h"
#include "K7Engine/qvParameterType.h"

/// A low:high share over 0..100, shown as "70:30" (100 - 100x and 100x);
/// the rotary speaker's balance between drum and horn.
class qvParameterTypeLoHiBal : public qvParameterTypeFloat
{
public:
    qvParameterTypeLoHiBal();

    void format(char* out, float x) const override;
    /// "a:b" reads the high share b (a alone, without a colon, is the low
    /// share); text without a number keeps current.
    float parse(const char* text, float current) const override;
};

/// LFO rate, 0.01 ... 10 Hz with 1 Hz at the middle.
extern const qvParameterTypeLfoRate modLfoRateType;
/// Delay times and depths of the choruses, 0 ... 24 ms, squared.
extern const qvParameterTypeSquared modChorusTimeType;
/// Delay times and depths of the flanger, 0 ... 12 ms, squared.
extern const qvParameterTypeSquared modFlangerTimeType;
extern const qvParameterTypePercent modPercentType;        // "%.0f"
extern const qvParameterTypeBiPercent modBiPercentType;    // "%+.0f"
/// Left/right LFO phase offset, -180 ... +180 degrees.
extern const qvParameterTypeFloat modDegreeType;
/// The high-pass in a feedback path or below the effect, 20 ... 1000 Hz.
extern const qvParameterTypeExp modLowCutType;
extern const qvParameterTypeOnOff modOnOffType;
extern const qvParameterTypeString modTriSineType;         // "Tri|Sine"

/// Note values of a synced LFO, longest first; step i lasts 1 / (cycles
/// per beat) beats, see modCyclesPerBeat.
extern const qvParameterTypeString modNoteValueType;
/// The number of note values.
constexpr int modNoteValueCount = 16;
/// LFO cycles per beat of note-value step `step` (limited to the table).
double modCyclesPerBeat(int step);

// Chorus family.
extern const qvParameterTypeString modVoicesType;          // "3|4|6"

// Phaser.
extern const qvParameterTypeExp modCentreType;             // 100 ... 10000 Hz
extern const qvParameterTypeString modPolesType;           // "2|4|6|8"

// Vintage units.
extern const qvParameterTypeFloat modVintageChorusRateType;   // 0.4 ... 3.2 Hz
extern const qvParameterTypeSquared modVintageChorusDepthType; // 0 ... 10 ms
extern const qvParameterTypeExp modVintageFlangerRateType;    // 0.016 ... 10 Hz
extern const qvParameterTypeFloat modHeadroomType;            // -20 ... 0 dB FS
extern const qvParameterTypeExp modVintagePhaserRateType;     // 0.1 ... 10 Hz
/// The right LFO's rate as a share of the left's, 25 ... 400 %.
extern const qvParameterTypeExp modRateOffsetType;
extern const qvParameterTypeString modOffsetKindType;         // "Phase|Rate"
extern const qvParameterTypeString modPhaserModelType;        // "Vibe|Stone|Ninety|Tron"
extern const qvParameterTypeExp modTremoloRateType;           // 0.25 ... 13 Hz
extern const qvParameterTypeString modTremoloShapeType;       // "Sine|Square"
extern const qvParameterTypeString modTremoloModeType;        // "Trem|Pan"

// Rotary speaker.
extern const qvParameterTypeString modRotorSpeedType;         // "Slow|Stop|Fast"
extern const qvParameterTypeFloat modSlowSpeedType;           // 0.5 ... 1.5 Hz
extern const qvParameterTypeFloat modFastSpeedType;           // 3 ... 9 Hz
extern const qvParameterTypeExp modCrossoverType;             // 400 ... 1600 Hz
extern const qvParameterTypeLoHiBal modBalanceType;
extern const qvParameterTypeString modRotaryModelType;        // "A|B"
