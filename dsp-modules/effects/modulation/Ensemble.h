#pragma once
// "Ensemble": a string-ensemble chorus. One mono delay line, three read
// heads that glide toward LFO-driven delays (each head at its own phase,
// with a faster "shimmer" wobble on top), a little feedback of the three
// heads, and a width control that spreads the first two heads across the
// stereo image.
//
// The LFO and the heads' targets are worked out every 64 samples; between
// those updates every head moves at a constant speed. Silence: the module
// keeps rendering silent input while a ramp still moves.
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "modulation/ModDelayHead.h"

class Ensemble : public K7Effect
{
public:
    enum Parameter { Rate = 0, Depth, Delay, Shimmer, Width, Mix, ParameterCount };

    Ensemble(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Ensemble() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// The LFO phase, -1 ... 1 (tests).
    double lfoPhase() const { return m_phase; }
    /// Head h's delay in samples (tests).
    float headDelay(int h) const { return m_heads[h].delay(m_write, m_line.size, 0); }

    /// Samples between LFO updates.
    static constexpr int UpdateInterval = 64;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Smoothed
    {
        K7Relaxed<float> target{0.0f};
        float value = 0.0f;
    };

    void apply(int index);
    void update();
    void render(const float* inL, const float* inR, float* outL, float* outR, int frames);

    K7FloatBuffer m_line;
    int m_write = 0;
    ModDelayHead m_heads[3];
    double m_phase = 0.0;
    K7Relaxed<double> m_increment{0.0};
    int m_countdown = 1;
    Smoothed m_depth;
    Smoothed m_delay;
    Smoothed m_shimmer;
    K7RampFlag m_rampFlag;
    K7Ramp m_width;
    K7Ramp m_dry;
    K7Ramp m_wet;
};
