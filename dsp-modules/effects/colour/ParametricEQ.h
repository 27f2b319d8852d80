#pragma once
// "ParametricEQ" (stereo) and "SurroundParametricEQ" (five channels): a
// six-band equaliser of cross-faded biquad sections: a low cut of 6 to
// 24 dB per octave (two sections), a low shelf or bell, two bells, a high
// shelf or bell, a high cut, and an output gain. The stereo module also
// draws its response curve, for the settings stored in the patch rather
// than the modulated ones it plays (through a display twin).
//
// Threads: setParameter from the control thread or from assignments on the
// audio thread; the curve (getData) on the control thread; prepare and
// process on the audio thread. The curve is computed from copies of the
// designs: it never touches the sections process runs.

#include "K7Engine/K7Effect.h"

#include "colour/EqSection.h"
#include "common/EffectContract.h"

#include <atomic>

class ParametricEqCore : public K7Effect
{
public:
    enum Parameter {
        LowCutFreq = 0,
        LowCutType,
        LowCutIn,
        LowFreq,
        LowGain,
        LowQ,
        LowType,
        LowIn,
        LowMidFreq,
        LowMidGain,
        LowMidQ,
        LowMidIn,
        HighMidFreq,
        HighMidGain,
        HighMidQ,
        HighMidIn,
        HighFreq,
        HighGain,
        HighQ,
        HighType,
        HighIn,
        HighCutFreq,
        HighCutType,
        HighCutIn,
        Gain,
        ParameterCount
    };
    /// Data codes (plain numbers).
    enum DataCode {
        /// set: int number of response points (1 ... MaxPoints); get: it.
        ResponsePoints = 26,
        /// get: the response in dB, points - 1 floats.
        ResponseCurve = 27,
        /// get (stereo module): the curve of the patch's own settings.
        TwinCurve = 28,
    };
    static constexpr int MaxPoints = 512;
    enum Section { LowCutA = 0, LowCutB, LowBand, LowMidBand, HighMidBand, HighBand, HighCutA, HighCutB, SectionCount };

    ~ParametricEqCore() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    /// Low and high band gain and Q rows follow this instance's band types.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    const EqSection& section(int s) const { return m_sections[s]; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

    ParametricEqCore(qel::INode* parent, qvStreamInfo* streamInfo, const ParameterDescriptor* table, int channels);

private:
    void apply(int index);
    void applyCut(int typeIndex, bool high);
    void applyShelfBand(bool high);
    void applyBell(Section section, int first);
    float hz(int index) const;
    void computeCurve();

    const ParameterDescriptor* m_table;
    int m_channels;
    EqGainStage m_gainStage;
    EqSection m_sections[SectionCount];
    ParameterDescriptor m_bandRows[4];
    int m_points = MaxPoints;
    float m_curve[MaxPoints] = {};
};

class ParametricEQ : public ParametricEqCore
{
public:
    ParametricEQ(qel::INode* parent, qvStreamInfo* streamInfo);
    ~ParametricEQ() override;

    bool prepare(qvStreamInfo* info) override;
    /// Forwards to the twin, when there is one, the patch's own value of
    /// the frequencies, gains and Qs and the given value of the others.
    void setParameter(int index, float value) override;
    const void* getData(int id, int& length) override;

    /// The twin, once made (tests).
    ParametricEQ* twin() const { return m_twin.load(std::memory_order_acquire); }

private:
    // Published with a release once made, so that setParameter on another
    // thread sees a whole object.
    std::atomic<ParametricEQ*> m_twin{nullptr};
};

class SurroundParametricEQ : public ParametricEqCore
{
public:
    SurroundParametricEQ(qel::INode* parent, qvStreamInfo* streamInfo);
    ~SurroundParametricEQ() override;
};
