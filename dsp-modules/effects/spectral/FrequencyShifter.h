#pragma once
// "FrequencyShifter": single-sideband frequency shifting. Each channel runs
// through a Hilbert network (two chains of allpass sections whose outputs
// stand 90 degrees apart over the audio band); mixed with a quadrature
// oscillator they give the input moved up or down by the oscillator's
// frequency. Modes: Up, Down, Up & Down (ring modulation: both sidebands)
// and Stereo (left down, right up). The shifted output can be fed back into
// the network, so a tone climbs or falls in steps.
//
// A mode change fades the output to the dry signal, switches from cleared
// networks and fades back in.
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

#include <cstdint>

class FrequencyShifter : public K7Effect
{
public:
    enum Parameter { Mode = 0, Freq, Feedback, Mix, ParameterCount };
    enum class ShiftMode { Up = 0, Down, UpAndDown, Stereo };

    FrequencyShifter(qel::INode* parent, qvStreamInfo* streamInfo);
    ~FrequencyShifter() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// The mode the audio currently renders (tests).
    ShiftMode modeInUse() const { return m_modeInUse; }

    /// Two chains of six second-order allpass sections, y = a (x + y[n-2]) -
    /// x[n-2]. Chain A gives the in-phase output; chain B, one sample later
    /// and negated, the quadrature output (90 degrees behind).
    struct HilbertNetwork
    {
        static constexpr int Sections = 6;
        struct Section
        {
            float x1, x2, y1, y2;
        };
        Section a[Sections];
        Section b[Sections];
        float quadratureDelay;
        float bias;

        void reset();
        /// One input sample: the in-phase and quadrature outputs.
        void step(float x, float& inPhase, float& quadrature);
    };

    /// A 32-bit phase accumulator with polynomial sine and cosine outputs.
    struct QuadratureOscillator
    {
        uint32_t phase = 0;
        uint32_t increment = 0;
        /// f = twice the frequency over the rate.
        void setFrequency(float f);
        void step(float& cosine, float& sine);
    };

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void renderShift(const float* inL, const float* inR, float* outL, float* outR, int frames);
    void renderRing(const float* inL, const float* inR, float* outL, float* outR, int frames);
    void clearStates();

    K7Relaxed<int> m_modeTarget{0};
    ShiftMode m_modeInUse = ShiftMode::Up;
    K7Relaxed<uint32_t> m_oscillatorIncrement{0};
    K7Ramp m_feedback;
    K7Ramp m_mix;
    HilbertNetwork m_network[2];
    QuadratureOscillator m_oscillator;
    float m_previous[2] = {};
    float m_dc[2] = {};
    float m_dcCoefficient = 0.0f;
};
