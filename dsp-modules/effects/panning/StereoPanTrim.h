#pragma once
// "StereoPanTrim": a 2 x 2 matrix of level, linear pan and polarity. Each
// input has a level (up to +12 dB) and a pan that divides it between the two
// outputs (the two gains add up to the level), and each of the four paths a
// polarity switch.
//
// Threads: setParameter on the control thread writes ramp targets; prepare
// and process on the audio thread.

#include "K7Engine/K7Effect.h"

#include "common/EffectContract.h"

class StereoPanTrim : public K7Effect
{
public:
    enum Parameter { LevelL = 0, PanL, PhaseLL, PhaseLR, LevelR, PanR, PhaseRL, PhaseRR, ParameterCount };
    /// The matrix gains: from left to left and right, from right to left and right.
    enum Path { LL = 0, LR, RL, RR, PathCount };

    StereoPanTrim(qel::INode* parent, qvStreamInfo* streamInfo);
    ~StereoPanTrim() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// A path's target gain (tests).
    float gainTarget(Path p) const { return m_gain[p].target.get(); }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void applyGroup(int first);

    K7Ramp m_gain[PathCount];
    K7RampFlag m_ramping;
};
