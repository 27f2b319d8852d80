#pragma once
// "Vocoder": one input channel is the modulator (a voice), the other the
// carrier. The carrier's low band takes on the modulator's spectral
// envelope, either through a bank of 4 to 24 band-pass pairs whose levels
// follow the modulator's bands ("Analog"), or through an order-48
// linear-prediction filter computed from overlapping 720-sample frames of
// the modulator ("Digital", one frame late). Mixed in: the modulator's high
// band, the carrier's high band gated by the modulator's high-band
// envelope, and both inputs dry. The output is mono, on both channels.
//
// The band bank and the frames run at the rate divided by D = rate / 22000
// (2 at 44.1 and 48 kHz).
//
// Threads: setParameter on the control thread; prepare and process on the
// audio thread. The band layout is recomputed at the start of the block
// after a change.

#include "K7Dsp/AllpassCrossover.h"
#include "K7Dsp/FloatQuad.h"
#include "K7Dsp/LatticeFilter.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

#include <atomic>

class Vocoder : public K7Effect
{
public:
    enum Parameter {
        Modulator = 0,
        Mode,
        Bands,
        LowBand,
        HighBand,
        LogLin,
        Resonance,
        Attack,
        Release,
        Formant,
        ModMix,
        ModHigh,
        VocMix,
        VocHigh,
        CarMix,
        ParameterCount
    };
    static constexpr int MaxBands = 24;
    static constexpr int FrameLength = 720;
    static constexpr int LpcOrder = 48;

    Vocoder(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Vocoder() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// The envelope of band i (tests).
    float bandEnvelope(int i) const { return m_bands[i / 4].env[i % 4]; }
    /// The bands in use (tests).
    int activeBands() const { return m_activeBands; }
    /// The decimation factor D.
    int decimation() const { return m_decimation; }

    /// Four bands side by side, band 4q + lane in quad q: the bands are
    /// independent recursions, so one register per state steps four at once
    /// (each lane in the scalar order of operations). Lanes past the bands
    /// in use step along unheard; a band taken back into use starts cleared.
    struct BandQuad
    {
        K7FloatQuad k, k95;   // carrier pair coefficients
        K7FloatQuad m, m95;   // modulator pair coefficients
        K7FloatQuad damping, attack, release;
        K7FloatQuad e1, c1, e2, c2; // carrier pairs
        K7FloatQuad l1, g1, l2, g2; // modulator pairs
        K7FloatQuad env;

        void clearState(int lane);
        /// One decimated step; answers env x e2 per lane.
        K7FloatQuad step(K7FloatQuad a, K7FloatQuad b);
    };

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void layOutBands();
    float analogSample(float a, float b);
    float digitalSample(float h, float y);
    void analyseFrame(float* modulator, float* carrier);
    void clearAfterModeChange();

    int m_decimation = 1;
    int m_countdown = 1;
    static_assert(MaxBands % 4 == 0, "whole quads of bands");
    BandQuad m_bands[MaxBands / 4] = {};
    int m_activeBands = 0;
    /// Each band's sign in the alternating sum of the bands in use (0 past
    /// them); set with the layout.
    K7FloatQuad m_bandSigns[MaxBands / 4] = {};
    // Raised by setParameter, taken by the next block (release/acquire, so
    // the values written before the raise are seen by the block).
    std::atomic<bool> m_layoutPending{true};
    std::atomic<bool> m_clearPending{false};
    AllpassCrossover m_modulatorSplit;
    AllpassCrossover m_carrierSplit;
    AllpassCrossover m_outputSplit;
    float m_preEmphasisState = 0.0f;
    float m_highEnvelope = 0.0f;
    float m_held = 0.0f;
    float m_previousModulator = 0.0f;
    float m_previousCarrier = 0.0f;
    float m_dither = 1e-8f;
    float m_bandGain = 0.0f;

    // Digital mode.
    float m_frames[4][FrameLength] = {}; // modulator A, carrier A, modulator B, carrier B
    int m_positionA = 0;
    int m_positionB = FrameLength / 2;
    float m_window[FrameLength] = {};
    float m_scratch[FrameLength] = {};
    float m_reflection[LpcOrder] = {};
    float m_latticeGain = 0.0f;
    LatticeFilter m_lattice;
    int m_bandsToClear = 0;
    int m_samplesToClear = 0;
    bool m_digitalInUse = false;

    K7Relaxed<bool> m_rightModulates{false};
    K7Relaxed<bool> m_digital{false};
    K7Relaxed<int> m_bandCount{14};
    K7Relaxed<float> m_lowAngle{0.0f};
    K7Relaxed<float> m_highAngle{0.0f};
    K7Relaxed<float> m_linearShare{0.0f};
    K7Relaxed<float> m_damping{0.0f};
    K7Relaxed<float> m_attack{0.0f};
    K7Relaxed<float> m_release{0.0f};
    K7Relaxed<float> m_formantFactor{1.0f};
    K7Relaxed<float> m_preEmphasis{0.0f};
    // The mix gains glide (the vocoder gain is taken by the band bank and
    // the frame analysis as it stands at the block start).
    enum MixGain { DryModulator = 0, ModulatorHigh, VocoderGain, GatedHigh, DryCarrier, MixGainCount };
    K7Ramp m_gains[MixGainCount];
};
