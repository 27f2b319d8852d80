#pragma once
// "GrainCloud": a 16-second stereo history with feedback, from which up to
// eight grains at a time are played: each a short enveloped reading of the
// history at its own pitch, pan, delay and direction, started by a trigger
// at the grain rate with a given probability. The grains' sum passes a
// high cut and a low cut, and is fed back into the history.
//
// The tail lasts as long as the cloud is audible: the countdown restarts
// while a silent input still gives sound, up to the history's length.
//
// Threads: setParameter and streamInfoChanged on the control thread or the
// audio thread; prepare and process on the audio thread. Random draws come
// from the module's own generator, seeded at prepare.

#include "K7Base/k7Random.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

#include <memory>

class GrainCloud : public K7Effect
{
public:
    enum Parameter {
        RateSync = 0,
        Rate,
        Length,
        Attack,
        Direction,
        Probability,
        RandomPan,
        Pitch,
        RandomPitch,
        PitchQuantize,
        DelaySync,
        Delay,
        RandomDelay,
        AltDelay,
        Feedback,
        FeedbackDelay,
        LowCut,
        HighCut,
        Mix,
        ParameterCount
    };
    enum class GrainDirection { Forwards = 0, Reverse, Alternating, Random };
    static constexpr int MaxGrains = 8;
    static constexpr float HistorySeconds = 16.0f;

    GrainCloud(qel::INode* parent, qvStreamInfo* streamInfo);
    ~GrainCloud() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Any change recomputes the delay lengths.
    void streamInfoChanged(int flags, double value) override;

    /// Grains sounding now (tests).
    int runningGrains() const;
    /// Grains started since prepare (tests).
    long grainsStarted() const { return m_started; }
    /// The quantised semitones of a pitch offset p (-12 ... 12) by a
    /// quantise row (1 ... 6); row 0 leaves p as it is.
    static float quantisePitch(int row, float p);

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Grain
    {
        float envelope;
        float increment;
        float releaseIncrement;
        float fraction;
        float step;
        float gainL;
        float gainR;
        int index;
    };

    void apply(int index);
    void applyDelays();
    void startGrain(Grain& grain);
    void renderGrain(Grain& grain, float& sumL, float& sumR);
    int wrap(int index) const;
    float draw() { return m_random.nextUnipolar(); }
    float drawBipolar() { return 2.0f * float(m_random.next()) / 32767.0f - 1.0f; }

    std::unique_ptr<float[]> m_ring;
    int m_ringFloats = 0; // without the guard pair
    int m_write = 0;
    K7Rand15 m_random;
    Grain m_grains[MaxGrains] = {};
    int m_nextSlot = 0;
    bool m_toggle = false;
    double m_triggerPhase = 0.0;
    long m_started = 0;
    float m_hc[2] = {};
    float m_lc[2] = {};
    K7Ramp m_wet;
    K7Ramp m_dry;

    K7Relaxed<double> m_triggerIncrement{0.0};
    K7Relaxed<float> m_grainLength{0.0f};
    K7Relaxed<float> m_feedbackGain{0.0f};
    K7Relaxed<float> m_attackShare{0.0f};
    K7Relaxed<int> m_direction{0};
    K7Relaxed<float> m_probability{0.0f};
    K7Relaxed<float> m_randomPan{0.0f};
    K7Relaxed<float> m_pitch{0.0f};
    K7Relaxed<float> m_randomPitch{0.0f};
    K7Relaxed<int> m_quantise{0};
    K7Relaxed<float> m_delay{0.0f};
    K7Relaxed<int> m_feedbackDelay{2};
    K7Relaxed<float> m_randomDelay{0.0f};
    K7Relaxed<float> m_altDelay{0.0f};
    K7Relaxed<float> m_lowCut{0.0f};
    K7Relaxed<float> m_highCut{1.0f};
};
