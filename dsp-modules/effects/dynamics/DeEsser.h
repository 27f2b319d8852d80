#pragma once
// "DeEsser": each channel is split by an allpass crossover (at 0.75 of the
// Tune frequency) into a low and a high band, and the high band of both
// channels is limited together to the threshold; Pressure raises the high
// band by up to 20 dB first, so that more of it reaches the limit. Key
// Listen plays the high band alone.
//
// Threads: setParameter on the control thread (or the audio thread for
// automation); prepare and process on the audio thread; getData (meter) on
// the user-interface thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "K7Dsp/AllpassCrossover.h"
#include "common/EffectContract.h"
#include "dynamics/DynamicsMeters.h"

class DeEsser : public K7Effect
{
public:
    enum Parameter { Mode = 0, Freq, Thresh, Pressure, ParameterCount };
    enum DataCode : int {
        /// The gain meter, one float (1 = no reduction); a read resets it.
        MeterData = 5,
    };

    DeEsser(qel::INode* parent, qvStreamInfo* streamInfo);
    ~DeEsser() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    const void* getData(int id, int& length) override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    /// What the block plays: the de-essed signal, the high band, or a fade
    /// between them.
    enum class Output { DeEssed, HighBand, Fading };

    void apply(int index);
    template <Output output>
    void render(float** in, float** out, int frames, int offset);

    // Written by setParameter, read by process at the start of each block.
    K7Ramp m_listen; // 0 de-essed, 1 high band
    K7RampFlag m_rampFlag;
    K7Relaxed<float> m_crossoverTarget{0.5f};
    K7Relaxed<float> m_thresholdFactor{1.0f}; // 1 / threshold
    K7Relaxed<float> m_pressure{1.0f};

    // Audio thread.
    AllpassCrossover m_crossovers[2];
    float m_crossoverCurrent = -1.0f;
    float m_attackCoefficient = 1.0f;
    float m_releaseCoefficient = 1.0f;
    float m_gain = 1.0f;

    DynGainMeter m_meter;
};
