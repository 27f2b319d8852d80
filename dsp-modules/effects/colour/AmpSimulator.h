#pragma once
// "AmpSimulator": a guitar amplifier. Two driven valve stages (each a cubic
// soft clip around a drifting grid bias, with a bright filter between them
// and an adjustable edge that skews the clipping), a power stage, a
// three-band tone stack, and a cabinet: a mid resonance with a two-tap comb
// (the reflections between cone and baffle), a high resonance and a low
// resonance. The output can feed back into the input after 1/220 s. Eleven
// stored cabinets set the cabinet's twelve values; each can be edited after.
//
// A cabinet is loaded only when Cab Model really changes: re-applying the
// same model (prepare re-applies every value) keeps the edited cabinet
// values, so a patch that stores them gets them back.
//
// Threads: setParameter on the control thread; prepare, process and
// setData('K7zz') on the audio thread. MIDI reaching the module is ignored
// (the base answers false).

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

#include <vector>

class AmpSimulator : public K7Effect
{
public:
    enum Parameter {
        Drive = 0,
        SoftClip,
        TopBoost,
        Bias,
        Feedback,
        Bass,
        Mid,
        MidFreq,
        Treble,
        Output,
        CabModel,
        Stereo,
        // The cabinet's values, which Cab Model loads.
        LowF,
        LowQ,
        MidF,
        MidQ,
        MidG,
        MidShelf,
        Comb1,
        Comb2,
        CombMix,
        HighF,
        HighQ,
        Trim,
        ParameterCount
    };
    static constexpr int AutomatableCount = CabModel + 2;
    static constexpr int CabinetCount = 11;
    static constexpr int CabinetValues = ParameterCount - LowF;

    AmpSimulator(qel::INode* parent, qvStreamInfo* streamInfo);
    ~AmpSimulator() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// 'K7zz': the feedback off until Feedback changes again.
    bool setData(int id, const void* data, int length) override;

    /// A stored cabinet's values (LowF ... Trim).
    static const float* cabinet(int model);
    int combDelay(int tap) const { return m_combDelay[tap]; }
    float feedbackGain() const { return m_feedback; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    enum Ramp { PreGain = 0, TopBoostGain, PowerGain, PowerCurve, OutputGain, RampCount };
    // A chain's states, which a block copies to a local: as members, which
    // the output might alias, every step went through memory.
    struct ChainState
    {
        float grid1 = 0.0f, stage1 = 0.0f; // first valve: bias state, low-pass
        float brightBand = 0.0f, brightLow = 0.0f;
        float grid2 = 0.0f, stage2 = 0.0f; // second valve
        float powerDc = 0.0f;
        float toneLow = 0.0f, midBand = 0.0f, midLow = 0.0f, trebleBand = 0.0f, trebleLow = 0.0f;
        float cabBand = 0.0f, cabLow = 0.0f;
        float highBand = 0.0f, highLow = 0.0f, previous = 0.0f;
        float lowBand = 0.0f, lowLow = 0.0f;
        int combWrite = 0;
    };
    struct Chain : ChainState
    {
        std::vector<float> comb;
    };
    // The values a block reads, taken once at its start.
    struct Block;

    void apply(int index);
    void applyDrive();
    void applyOutput();
    void applyCombs();
    void applyHigh();
    void loadCabinet(int model);
    void resetChain(Chain& c);
    void restChains();
    static float runValves(ChainState& c, float input, const Block& b, const float* v, float edge, float gc);
    static float runCabinet(ChainState& c, float* comb, int combSize, float in, const Block& b);

    K7Ramp m_ramps[RampCount];
    K7RampFlag m_rampFlag;
    float m_edge = 0.1f;
    K7Relaxed<float> m_edgeTarget{0.1f};
    float m_compensation = 1.0f;
    int m_loadedModel = -1;
    bool m_atRest = true;

    K7Relaxed<float> m_stageLowPass{0.0f};
    K7Relaxed<bool> m_powerLimit{false};
    K7Relaxed<float> m_feedback{0.0f};
    K7Relaxed<float> m_lowBandGain{0.0f}, m_lowBandCoefficient{0.0f};
    K7Relaxed<float> m_midGain{0.0f}, m_midCoefficient{0.0f}, m_trebleCoefficient{0.0f};
    K7Relaxed<float> m_lowResonance{0.0f}, m_lowDamping{0.0f};
    K7Relaxed<float> m_cabMid{0.0f}, m_cabDamping{0.0f}, m_cabBandGain{0.0f}, m_cabShelfGain{0.0f};
    K7Relaxed<int> m_combDelay[2] = {1, 1};
    K7Relaxed<float> m_combGain{0.0f};
    K7Relaxed<float> m_highCoefficient{0.0f}, m_highDamping{0.0f};
    K7Relaxed<bool> m_stereo{false};

    Chain m_chains[2];
    std::vector<float> m_feedbackRing;
    int m_feedbackWrite = 0;
    int m_feedbackDelay = 1;
    float m_feedbackFraction = 0.0f;
    float m_k60 = 0.0f;
    float m_k5500 = 0.0f;
};
