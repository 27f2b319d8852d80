#pragma once
// "VintageTremolo": amplitude modulation by a sine or by a square wave with
// a soft attack and release, as a tremolo (both sides together) or an
// auto-pan (the sides half a cycle apart). With Sync on, the rate is a note
// value and the phase is set from the song position at every block.
//
// Threads: setParameter and getParameterDescriptor on the control thread;
// prepare, process and streamInfoChanged on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class VintageTremolo : public K7Effect
{
public:
    enum Parameter { Depth = 0, Sync, Rate, Shape, SyncPhase, Mode, ParameterCount };

    VintageTremolo(qel::INode* parent, qvStreamInfo* streamInfo);
    ~VintageTremolo() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Re-derives the LFO rate (the tempo may have changed).
    void streamInfoChanged(int flags, double value) override;
    /// Rate shows a note value while this instance's Sync is on.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// The LFO phase, 0 ... 1 (tests).
    double lfoPhase() const { return m_phase; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void applyIncrement();
    double songPhase() const;
    void renderSquare(const float* inL, const float* inR, float* outL, float* outR, int frames);
    void renderSine(const float* inL, const float* inR, float* outL, float* outR, int frames);

    double m_phase = 1.0;
    K7Relaxed<double> m_increment{0.0};
    K7Relaxed<double> m_cyclesPerBeat{0.0};
    K7Relaxed<bool> m_sync{false};
    K7Relaxed<bool> m_square{true};
    K7Relaxed<double> m_syncOffset{0.0};
    K7Relaxed<float> m_panOffset{0.0f};
    // The square wave's envelope: attack toward 1 while the phase is under
    // the duty threshold, release toward the trough after it.
    K7Relaxed<float> m_attack{0.0f};
    K7Relaxed<float> m_release{0.0f};
    K7Relaxed<float> m_duty{0.0f};
    float m_sineDepth = 0.0f;
    float m_gain[2] = {1.0f, 1.0f};
};
