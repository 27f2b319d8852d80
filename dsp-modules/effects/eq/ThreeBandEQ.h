#pragma once
// "ThreeBandEQ": a stereo three-band equaliser: a low shelf, a peaking mid
// band with its own Q and a high shelf. The mid band is a two-integrator
// band filter whose output is added to the signal (a boost) or, with twice
// the damping, subtracted (a cut); the shelves are one-pole filters around
// it. All eight derived values ramp, so every control can move while audio
// plays. The module also draws a sketch of its curve for the display.
//
// Threads: setParameter and the display data (setData/getData 9, 10, 11) on
// the control thread; prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"

#include "common/EffectContract.h"

class ThreeBandEQ : public K7Effect
{
public:
    enum Parameter {
        LowGain = 0,
        LowFreq,
        MidGain,
        MidFreq,
        MidQ,
        HighGain,
        HighFreq,
        Output,
        ParameterCount
    };
    /// Data codes of the display.
    enum DataCode {
        /// set: int number of display points (1 ... MaxDisplayPoints);
        /// get: that number.
        DisplayPoints = 9,
        /// get: the curve, points - 1 floats in dB.
        DisplayCurve = 10,
        /// get: six ints placing the frequency labels on the curve.
        DisplayMarks = 11,
    };
    static constexpr int MaxDisplayPoints = 512;
    /// Gain range of the three bands in dB.
    static constexpr float GainRange = 15.0f;

    ThreeBandEQ(qel::INode* parent, qvStreamInfo* streamInfo);
    ~ThreeBandEQ() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// DisplayPoints only; a count outside 1 ... MaxDisplayPoints (the
    /// curve buffer) is refused.
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;

    /// Targets, for tests: the mid damping and the mid gain term.
    float midDampingTarget() const { return m_ramps[MidDamping].target; }
    float midGainTermTarget() const { return m_ramps[MidGainTerm].target; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    // The ramped values.
    enum Ramp {
        LowCoefficient = 0,
        LowGainTerm,
        MidCoefficient,
        MidGainTerm,
        MidDamping,
        HighCoefficient,
        HighGainTerm,
        OutputGain,
        RampCount
    };
    struct Channel
    {
        float band = 0.0f, low = 0.0f, previousInput = 0.0f; // mid band filter
        float lowShelf = 0.0f, highShelf = 0.0f, previousMid = 0.0f;
    };
    enum class MidStage { Ramping, Steady, Bypassed };

    void applyLow();
    void applyMid();
    void applyHigh();
    void applyOutput();
    void apply(int index);
    template <MidStage stage>
    void render(float** in, float** out, int frames, int offset);
    void computeCurve();

    K7Ramp m_ramps[RampCount];
    K7RampFlag m_rampFlag;
    Channel m_channels[2];
    int m_displayPoints = MaxDisplayPoints;
    float m_curve[MaxDisplayPoints] = {};
    int m_marks[6] = {};
};
