#pragma once
// "EconomyReverb": the light stereo reverb. The summed input is
// band-limited, diffused by six allpass stages and pre-delayed (all in one
// ring), then feeds a four-line feedback delay network whose taps make the
// stereo tail.
//
// The ring's eight positions move together, so they are kept as offsets
// from one write index; a change of Size or Pre-Delay rebuilds those
// offsets while the wet signal is muted (it fades out, the layout changes
// once it is under 0.01, and it stays muted for 0.5 s, or 0.2 s for
// Pre-Delay, from the change).
//
// Threads: setParameter on the control thread (or the audio thread, for
// assignments); prepare and process on the audio thread.

#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "reverb/SwitchingReverb.h"

class EconomyReverb : public SwitchingReverb
{
public:
    enum Parameter { PreDelay = 0, RevTime, LowCut, HighCut, Damping, Size, Width, Mix, ParameterCount };

    EconomyReverb(qel::INode* parent, qvStreamInfo* streamInfo);
    ~EconomyReverb() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// The ring offsets of p1 ... p8 from p1 (for tests).
    const int32_t* layout() const { return m_offsets; }
    /// The network's base length in samples.
    float baseLength() const { return m_base; }
    bool rebuildPending() const { return m_rebuild.pending(); }
    /// For tests that pause the audio thread as it takes a rebuild.
    ReverbPendingChange& rebuildRequest() { return m_rebuild; }

private:
    static constexpr int Positions = 8;
    enum Gain { Dry = 0, Wet, Spread, GainCount };

    void switchAllPending() override;
    void switchFadedPending() override;
    void setGainTargets() override;
    void renderReverb(const float* inL, const float* inR, float* outL, float* outR, int n) override;
    void apply(int index);
    void buildLayout();

    // Ring A: diffusion segments and the pre-delay.
    K7FloatBuffer m_ring;
    int32_t m_ringSize = 1; // R + 1
    int32_t m_write = 0;    // p1; the others at p1 + offset
    int32_t m_offsets[Positions] = {};
    // The network: four lines of one length, one write index.
    K7FloatBuffer m_lines[4];
    int32_t m_lineLength = 1;
    int32_t m_lineWrite = 0;
    float m_base = 1.0f;
    float m_damped[4] = {};
    float m_highState = 0.0f;
    float m_lowState = 0.0f;

    K7Relaxed<float> m_cHigh{1.0f};
    K7Relaxed<float> m_cLow{0.0f};
    K7Relaxed<float> m_cDamp{1.0f};
    K7Relaxed<float> m_g5{0.5f};
    K7Relaxed<float> m_g6{0.5f};
    K7Relaxed<float> m_feedback{0.0f};
    K7Relaxed<float> m_wetTarget{0.0f};
    K7Ramp m_gains[GainCount];
    ReverbPendingChange m_rebuild;
};
