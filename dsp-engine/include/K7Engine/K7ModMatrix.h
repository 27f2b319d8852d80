#pragma once
// The modulation matrix of the synth modules (16 rows of source, via,
// amount, destination and depth), the per-sample modulation-row record the
// instrument voices evaluate.
//
// Threads: K7ModMatrix::setParameter runs on the control thread or the audio
// thread; voices read the rows on the audio thread when the change counter
// moved. Row evaluators run per sample on the audio thread and allocate
// nothing.

#include "K7Engine/K7Relaxed.h"

#include <cstdint>

class qvParameterType;

class K7ModMatrix
{
public:
    static constexpr int Rows = 16;
    static constexpr int FieldsPerRow = 5;
    static constexpr int ParameterCount = Rows * FieldsPerRow;

    /// Parameter fields of a row (index % 5).
    enum Field { SourceField = 0, ViaField, AmountField, DestinationField, DepthField };
    /// Entries of the source list; the via list continues with the functions.
    enum Source {
        NoSource = 0, Lfo1, Lfo2, Lfo3, Lfo4, FilterEnvelope, AmpEnvelope, PitchBend, Aftertouch,
        PolyPressure, ModWheel, Breath, Wheel3, Foot, Sustain, SoftPedal, Knob1, Knob2, Knob3,
        Knob4, Knob5, Knob6, BusA, BusB, Gate, Legato, Velocity, OffVelocity, Key, Pitch,
        Constant, Alternate, Random, SourceCount
    };
    enum Function {
        Switch = 33, Offset, Scale, ClipPlus, ClipMinus, Drive, Wrap, XFade, Curve, Exp, Quantize,
        SampleAndHold, Drift, FadeIn, FadeOut, Lag, Smooth, PeakHold, ViaCount
    };
    enum Destination {
        NoDestination = 0, DelayDestination, PitchDestination, CutoffDestination,
        ResonanceDestination, AmpDestination, PanDestination, FilterAttack, FilterHold,
        FilterDecay, FilterRelease, AmpAttack, AmpHold, AmpDecay, AmpRelease, Lfo3Rate, Lfo4Rate,
        BusADestination, BusBDestination, DestinationCount
    };
    /// Added to the evaluator code of an amplitude row with a function via.
    enum AmpCode { FunctionWithUnipolarSource = 256, FunctionWithBipolarSource = 512 };

    struct Row
    {
        int source = 0;
        int via = 0;
        float amount = 0.5f;
        int destination = 0;
        float depth = 0.0f;     // scaled to the destination
        int code = 0;           // evaluator code
        float rawDepth = 0.5f;
    };

    K7ModMatrix();

    /// row = index / 5, field = index % 5: source, via and destination take
    /// `step`, amount and raw depth take `value`. A destination or raw depth
    /// change rescales the depth; every call recomputes the row's code and the
    /// rows in use and increments the change counter. Answers 1, or 0 for an
    /// index outside the matrix.
    int setParameter(int index, float value, int step);
    /// Destinations a row may select: the list above, or more for a module
    /// whose list goes on with destinations of its own. Set once, before the
    /// rows (construction).
    void setDestinationCount(int count) { m_destinationCount = count < 1 ? 1 : count; }
    int destinationCount() const { return m_destinationCount; }
    /// The descriptor type of a matrix parameter (see the field enum).
    const qvParameterType* parameterType(int index) const;

    /// A copy of row r (0..15); the default row outside.
    Row row(int r) const;
    /// The highest row with a destination, plus one.
    int rowsInUse() const { return m_rowsInUse; }
    uint32_t changeCounter() const { return m_changes; }

    /// The depth for a raw depth d and a destination: pitch
    /// |d - 0.5| (d - 0.5) 2.7725887 (an octave either way in natural-log
    /// units), cutoff 3.80045 (a + sign(a) a^4) with a = 2d - 1, LFO 3/4 rate
    /// (d - 0.5) ln(100), any other 2d - 1.
    static float scaledDepth(int destination, float rawDepth);
    /// 1 for the bipolar sources (LFOs, buses, Random), 2 for the centred
    /// ones (pitch bend, key, pitch), 0 for the unipolar rest.
    static int polarity(int source);
    /// The evaluator code of a row: the via when it is a function (33 or
    /// more), else 0; for the amplitude destination adjusted by the polarity
    /// of source and via.
    static int evaluatorCode(int source, int via, int destination);

private:
    struct SharedRow
    {
        K7Relaxed<int> source{0};
        K7Relaxed<int> via{0};
        K7Relaxed<float> amount{0.5f};
        K7Relaxed<int> destination{0};
        K7Relaxed<float> depth{0.0f};
        K7Relaxed<int> code{0};
        K7Relaxed<float> rawDepth{0.5f};
    };

    SharedRow m_rows[Rows];
    K7Relaxed<int> m_rowsInUse{0};
    K7Relaxed<int> m_destinationCount{DestinationCount};
    K7Relaxed<uint32_t> m_changes{0};
};

/// One modulation row as a voice evaluates it per sample: t is changed from
/// the source s, the via v, coefficient k, depth g, base c and the states z
/// and w. The instrument fills it (its pointers stay valid while the voice
/// plays) and picks the evaluator with k7ModRowEvaluator.
struct K7ModRow
{
    using Evaluator = void (*)(K7ModRow& row);

    Evaluator evaluator = nullptr;
    const float* s = nullptr;
    const float* v = nullptr;
    float k = 0.0f;
    float g = 0.0f;
    float* t = nullptr;
    float z = 0.0f;
    float w = 0.0f;
    float c = 0.0f;

    void evaluate()
    {
        if (evaluator)
            evaluator(*this);
    }
};

/// Evaluator forms.
enum class K7ModForm {
    /// t += term.
    Additive,
    /// t <- t max(0, ...): destinations that multiply, such as amplitude.
    Scaling,
    /// The second scaling form of the LFO 1/2 vias: t max(0, (v k + g) s + 1),
    /// where Scaling gives t max(0, 1 - |v k + g| + (v k + g) s).
    ScalingCentred,
};

/// The evaluator for a via (1..4 the LFO vias, 33..50 the functions) in a
/// form; null where the form does not exist (the LFO vias have no additive
/// form) or the via has no evaluator.
K7ModRow::Evaluator k7ModRowEvaluator(int via, K7ModForm form);
