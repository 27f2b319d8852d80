#pragma once
// "NonLinearReverb": the two classic non-linear shapes.
//
// Gated: the diffused mono sum becomes a dense train of equal-level echoes
// that stops abruptly after the gate time - a boxcar built from the input
// minus itself gate-time later, summed by four recirculating combs.
// Reverse: a long cascade of allpass stages of growing length whose
// delayed output swells instead of decaying.
//
// Both share a stereo pre-delay line that also delays the dry signal by an
// amount of its own. The ring's positions move together, so they are kept
// as offsets from one write index. Changes of Time, Shape and Pre-Delay
// rebuild the layout once the wet signal has faded out (a Time change then
// keeps it muted for 1.2 x Time seconds); a Dry Delay change fades the dry
// signal out and back in around the switch.
//
// Threads: setParameter and setData on the control thread (or the audio
// thread, for assignments); prepare and process on the audio thread.

#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "reverb/ReverbMixDefault.h"
#include "reverb/SwitchingReverb.h"

class NonLinearReverb : public SwitchingReverb
{
public:
    enum Parameter {
        DryDelay = 0,
        PreDelay,
        RevTime,
        Diffusion,
        LowCut,
        HighCut,
        Width,
        Shape,
        Mix,
        ParameterCount
    };
    enum class Mode { Gated, Reverse };

    NonLinearReverb(qel::INode* parent, qvStreamInfo* streamInfo);
    ~NonLinearReverb() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// 'TRCC' makes this instance fully wet and its reset-to-defaults Mix
    /// 100 %; every other code is refused.
    bool setData(int id, const void* data, int length) override;
    int resetToDefaults() override;

    Mode mode() const { return m_mode; }
    /// The Gated layout's gate in samples (m x span); 0 in Reverse mode.
    int gateLength() const { return m_gate; }
    bool gateRunning() const { return m_gateWait == 0; }

private:
    static constexpr int Positions = 18;
    enum Gain { Dry = 0, Wet, Spread, GainCount };

    void switchAllPending() override;
    void switchFadedPending() override;
    void setGainTargets() override;
    void renderReverb(const float* inL, const float* inR, float* outL, float* outR, int n) override;
    void apply(int index);
    void buildLayout();
    void updateDryDelay();
    template <Mode M>
    void render(const float* inL, const float* inR, float* outL, float* outR, int n);

    // Line F: interleaved frames, left at odd and right at even slots.
    K7FloatBuffer m_line;
    int32_t m_lineSize = 2;
    int32_t m_lineWrite = 1;
    int32_t m_preDelay = 0; // slots, even
    int32_t m_dryDelay = 0; // slots, even
    // Ring G: Q + 1 floats.
    K7FloatBuffer m_ring;
    int32_t m_ringSize = 1;
    int32_t m_write = 0;
    int32_t m_offsets[Positions] = {};
    Mode m_mode = Mode::Gated;
    int32_t m_gate = 0;
    /// Frames until a rebuilt Gated layout's combs are flushed and the gate
    /// runs; 0 while it runs.
    int32_t m_gateWait = 0;
    float m_high1 = 0.0f, m_high2 = 0.0f, m_low = 0.0f;

    K7Relaxed<float> m_cHigh{1.0f};
    K7Relaxed<float> m_cLow{0.0f};
    K7Relaxed<float> m_dryTarget{1.0f};
    K7Relaxed<float> m_wetTarget{0.0f};
    K7Relaxed<float> m_widthTarget{0.25f};
    K7Ramp m_gains[GainCount];
    ReverbPendingChange m_rebuild;
    ReverbPendingChange m_dryChange;
    ReverbMixDefault m_mixDefault;
};
