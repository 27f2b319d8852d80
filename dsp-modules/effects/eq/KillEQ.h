#pragma once
// "KillEQ": a DJ-style three-band EQ. Per channel two allpass crossovers in
// series split the signal into low, mid and high bands that add back up to
// an allpass of the input, so with all bands at the same level the EQ only
// shifts phase; each band has a level and a kill switch. Band levels ramp;
// the crossover frequencies re-tune at the next block.
//
// Threads: setParameter on the control thread (it writes targets and the
// crossover frequencies, then bumps a change counter); prepare and process
// on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "K7Dsp/AllpassCrossover.h"
#include "common/EffectContract.h"

#include <atomic>

class KillEQ : public K7Effect
{
public:
    enum Parameter {
        Low = 0,
        Mid,
        High,
        LowGain,
        LowFreq,
        MidGain,
        HighFreq,
        HighGain,
        FreqOffset,
        Output,
        ParameterCount
    };

    KillEQ(qel::INode* parent, qvStreamInfo* streamInfo);
    ~KillEQ() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// The crossover frequencies, normalised to Nyquist, for tests.
    float lowCrossover() const { return m_lowFrequency; }
    float highCrossover() const { return m_highFrequency; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Band { LowBand = 0, MidBand, HighBand, BandCount };
    struct Channel
    {
        AllpassCrossover low;
        AllpassCrossover high;
    };

    void apply(int index);
    void applyBandGain(int band);
    void applyCrossover(int index);
    void tune();
    void renderStereo(float** in, float** out, int frames, int offset);

    Channel m_channels[2];
    K7Ramp m_gains[BandCount];
    K7RampFlag m_rampFlag;
    // Written before the counter is bumped (release); the audio thread reads
    // them after it has seen the new count (acquire).
    K7Relaxed<float> m_lowFrequency{0.0f};
    K7Relaxed<float> m_highFrequency{0.0f};
    std::atomic<unsigned> m_frequencyChanges{0};
    unsigned m_frequencyCopy = 0;
    K7Relaxed<float> m_outputFactor{1.0f};
};
