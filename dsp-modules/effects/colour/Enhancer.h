#pragma once
// "Enhancer": bass and treble enhancement. A low band taken from both
// channels is added back to each; a high shelf lifts the top; and harmonics
// made by half-wave rectifying each channel's band above 1.5 kHz are
// filtered to the band above High Freq and added (in or out of phase).
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread, which re-tunes the high crossovers at the block after a
// High Freq change.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Dsp/AllpassCrossover.h"

#include "common/EffectContract.h"

class Enhancer : public K7Effect
{
public:
    enum Parameter { LowGain = 0, LowFreq, HighGain, HighFreq, Harmonics, HarmPhase, Output, ParameterCount };

    Enhancer(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Enhancer() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Ramp { LowLevel = 0, HighLevel, HarmonicsLevel, OutputLevel, RampCount };
    struct Channel
    {
        AllpassCrossover split;     // the band above 1.5 kHz
        AllpassCrossover harmonics; // the band above High Freq
        float band = 0.0f, low = 0.0f; // shelf
    };

    void apply(int index);
    void retune();
    template <bool Harmonics, bool Shelf, bool Low>
    void render(float** in, float** out, int frames, int offset, bool ramping);

    K7Ramp m_ramps[RampCount];
    K7RampFlag m_rampFlag;
    K7Relaxed<float> m_lowCoefficient{0.0f};
    K7Relaxed<int> m_frequencyChanges{0};
    int m_seenFrequencyChanges = 0;
    float m_shelf = 0.0f;
    float m_shelfDamping = 0.0f;
    float m_low1 = 0.0f, m_low2 = 0.0f;
    Channel m_channels[2];
};
