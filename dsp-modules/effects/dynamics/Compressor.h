#pragma once
// "Compressor": a stereo-linked compressor. The detector squares the louder
// channel (optionally through low and high sensitivity shelves), smooths it
// (Peak: not at all, RMS: over about 1 ms, Opto: not at all but it sees its
// own gain, which closes the loop like an optical cell), and holds peaks
// against a programme-adaptive floor ("Punch", "Adapt"). The gain comes from
// a 32-entry table read through the float's exponent and mantissa: entry i
// is the gain at a detector level of 2^(i+1) times the threshold point,
// 3 dB apart, built from one of five knee shapes scaled by the ratio.
//
// Threads: setParameter on the control thread (or on the audio thread for
// automation); prepare and process on the audio thread; getData (meter and
// curve) on the user-interface thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/ParameterDescriptor.h"

#include "dynamics/DynamicsMeters.h"

class Compressor : public K7Effect
{
public:
    enum Parameter {
        Mode = 0,
        Knee,
        Threshold,
        Ratio,
        Attack,
        Release,
        LowSens,
        HighSens,
        Output,
        // Set by Mode; not automatable.
        Punch,
        Adapt,
        AdaptRate,
        ParameterCount
    };
    static constexpr int AutomatableCount = Punch;
    enum DetectorMode { PeakMode = 0, RmsMode, OptoMode };
    /// getData codes.
    enum DataCode : int {
        /// The transfer curve: CurvePoints floats, output dB at the input
        /// levels -18, -15, ... +30 dB around the threshold.
        CurveData = int(qvFourCC("KNEE")),
        /// The same by number.
        CurveDataNumber = 13,
        /// The gain meter, one float (1 = no reduction); a read resets it.
        MeterData = int(qvFourCC("metr")),
    };
    static constexpr int CurvePoints = 17;
    static constexpr int GainTableSize = 32;

    Compressor(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Compressor() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    const void* getData(int id, int& length) override;

    /// The gain the module applies now (before the output gain), for tests.
    float currentGain() const { return m_gain; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    /// What process reads of the parameters, copied once per block.
    struct Settings;

    void apply(int index);
    void applyMode(bool writePresets);
    void applyThreshold();
    void applySensitivity();
    void rebuildGainTable();
    void rest(int frames);
    template <bool sideChain, bool opto>
    void render(const Settings& s, float** in, float** out, int frames, int offset);

    // Written by setParameter, read by process at the start of each block.
    K7Relaxed<bool> m_opto{false};
    K7Relaxed<bool> m_sideChainActive{false};
    K7Relaxed<float> m_detectorCoefficient{1.0f};
    K7Relaxed<float> m_thresholdFactor{1.0f};
    K7Relaxed<float> m_attackCoefficient{1.0f};
    K7Relaxed<float> m_releaseCoefficient{1.0f};
    K7Relaxed<float> m_punchCoefficient{1.0f};
    K7Relaxed<float> m_adaptRateCoefficient{1.0f};
    K7Relaxed<float> m_adaptAmount{0.0f};
    K7Relaxed<float> m_lowGain{0.0f};
    K7Relaxed<float> m_highGain{0.0f};
    K7Relaxed<float> m_lowCoefficient{0.0f};
    K7Relaxed<float> m_highCoefficient{0.0f};
    K7Relaxed<float> m_outputTarget{1.0f};

    // The gain table as setParameter builds it and process reads it, entry
    // by entry (a block may meet a rebuild half done: its gains then come
    // from both tables, each one whole), and the curve it shows.
    K7Relaxed<float> m_table[GainTableSize];
    K7Relaxed<float> m_curve[CurvePoints];

    // Audio thread.
    float m_low[2] = {};  // side-chain low-pass state per channel
    float m_high[2] = {}; // side-chain high-band low-pass state per channel
    float m_detector = 0.0f;
    float m_adaptive = 0.0f;
    float m_hold = 0.0f;
    float m_gain = 1.0f;
    float m_outputGain = 1.0f;

    DynGainMeter m_meter;
    float m_curveAnswer[CurvePoints] = {}; // the reader's copy of the curve
};
