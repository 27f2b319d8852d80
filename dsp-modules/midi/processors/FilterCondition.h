#pragma once
// One condition of the filter group: a quantity measured on the events
// that pass (a key, a controller, the time since a key was struck, ...),
// and a band over it with soft edges that maps the measured value to a
// level 0..1. The bounds are kept normalised (0..1, as the parameters give
// them) and converted into the quantity's units when a value is measured.
//
// A band whose high bound lies below its low bound is inverted: it passes
// what lies outside the two bounds and excludes what lies between them.
//
// Plain data of the audio thread.

#include <cstdint>

namespace filtergroup {

/// What a condition measures, in the order of its parameter list.
enum class Quantity : int32_t {
    Key,
    Velocity,
    ModWheel,
    SustainPedal,
    SoftPedal,
    PlayingSpeed,
    LegatoInterval,
    HeldNotes,
    RandomValue,
    SmartKnob1,
    SmartKnob6 = SmartKnob1 + 5,
    Keyswitch,
};
constexpr int QuantityCount = int(Quantity::Keyswitch) + 1;

/// A normalised bound in the quantity's units: keys and controller values
/// 0..127, seconds of playing speed (0.01..100, 0 below 0.01), a legato
/// interval -24..24, held notes 0..10, keyswitches 0..32, and the plain
/// value for random values and smart knobs.
double boundInUnits(Quantity quantity, float normalised);
/// A measured value as the condition reports it for display (0..1).
float reportedValue(Quantity quantity, double measured);

struct Condition
{
    /// The band's level at a value measured in the quantity's units. A
    /// fade of no width (in those units) is a step: the edge belongs to
    /// the band. Always 0..1, never NaN.
    float levelAt(double x) const;

    void setLow(float value);
    void setHigh(float value);
    void setFadeLow(float value);
    void setFadeHigh(float value);

    /// The last level measured.
    float level = 0.0f;
    bool active = false;
    Quantity type = Quantity::Key;
    float low = 0.0f;
    float high = 1.0f;
    float fadeLow = 0.0f;
    float fadeHigh = 0.0f;
    /// min(1, low + fadeLow): the level reaches 1 here.
    float riseEnd = 0.0f;
    /// max(0, high - fadeHigh): the level starts to fall here.
    float fallStart = 1.0f;
    int controller = 0;
    /// The key of the last note event the condition saw (playing speed).
    int lastKey = -1;
};

} // namespace filtergroup
