#pragma once
// "SpringReverb": a spring tank. The input's mono sum is pre-delayed,
// band-limited under 5.5 kHz, decimated to a third of 48 or 44.1 kHz and
// convolved with a short measured spring response (SpringTables.h), held
// and smoothed back to the full rate, shaped by a low-cut shelf, diffused
// by four allpass stages and fed into a four-line feedback network; the
// output is the spring signal plus two short taps of the network.
//
// A Pre Delay change mutes the wet signal for 0.1 s and switches the delay
// once it is under 0.0001.
//
// Threads: setParameter and setData on the control thread (or the audio
// thread, for assignments); prepare and process on the audio thread.

#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "K7Dsp/AllpassCrossover.h"
#include "reverb/ReverbMixDefault.h"
#include "reverb/SwitchingReverb.h"

class SpringReverb : public SwitchingReverb
{
public:
    enum Parameter { PreDelay = 0, RevTime, LowCut, Diffusion, Width, Mix, ParameterCount };

    SpringReverb(qel::INode* parent, qvStreamInfo* streamInfo);
    ~SpringReverb() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// 'TRCC' makes this instance fully wet and its reset-to-defaults Mix
    /// 100 %; every other code ('K7zz' too) is refused.
    bool setData(int id, const void* data, int length) override;
    int resetToDefaults() override;

    /// The FIR stage: runs every `decimation()` frames with `taps()` taps.
    int decimation() const { return m_decimation; }
    int taps() const { return m_taps; }
    int preDelay() const { return m_preDelay; }

private:
    // Slots of the FIR history; the first taps are mirrored past the end so
    // that the convolution reads one contiguous run.
    static constexpr int History = 1000;
    static constexpr int MaxTaps = 266;
    enum Ramp { AllpassA = 0, AllpassB, Feedback, ShelfCorner, ShelfMix, Spread, Wet, Dry, RampCount };

    void switchAllPending() override;
    void switchFadedPending() override;
    void setGainTargets() override;
    void renderReverb(const float* inL, const float* inR, float* outL, float* outR, int n) override;
    void apply(int index);
    void updatePreDelay();

    K7FloatBuffer m_ring; // O: input region and allpass region
    int32_t m_ringSize = 1;
    int32_t m_write = 0;
    int32_t m_preDelay = 0;
    AllpassCrossover m_bandLimit;  // X2, before the FIR
    AllpassCrossover m_smoothing;  // X1, after it
    float m_history[History + MaxTaps] = {};
    int32_t m_historyIndex = 1;
    int32_t m_countdown = 1;
    int32_t m_decimation = 3;
    const float* m_coefficients = nullptr;
    int32_t m_taps = 0;
    float m_held = 0.0f;
    float m_shelf = 0.0f;
    K7FloatBuffer m_lines[4];
    int32_t m_lineSize = 1; // L + 1
    int32_t m_lineWrite = 0;
    float m_feedback[4] = {}; // s1 .. s4
    float m_damping = 0.0f;

    K7Relaxed<float> m_wetTarget{0.0f};
    K7Ramp m_ramps[RampCount];
    ReverbPendingChange m_preDelayChange;
    ReverbMixDefault m_mixDefault;
};
