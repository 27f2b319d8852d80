#pragma once
// "SurroundDownmix": levels and widths of a 5.1 signal, with the surround
// pair, the centre and the LFE each either kept on their own channels or
// folded into left and right. Inputs are read before their outputs are
// written, so it works in place; folded channels are cleared and their
// presence bits dropped.
//
// Threads: setParameter on the control thread writes ramp targets and
// switches; prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class SurroundDownmix : public K7Effect
{
public:
    enum Parameter {
        LevelL = 0, LevelR, WidthLR, LevelLs, LevelRs, WidthLsRs, DownmixLsRs,
        LevelC, DownmixC, LevelLFE, DownmixLFE, Output, ParameterCount
    };
    /// The ramped values: six channel gains, then the front and rear width factors.
    enum Ramped { GainL = 0, GainR, GainLs, GainRs, GainC, GainLfe, WidthFront, WidthRear, RampedCount };

    SurroundDownmix(qel::INode* parent, qvStreamInfo* streamInfo);
    ~SurroundDownmix() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);

    K7Ramp m_ramp[RampedCount];
    K7RampFlag m_ramping;
    K7Relaxed<bool> m_foldRear{true};
    K7Relaxed<bool> m_foldCentre{true};
    K7Relaxed<bool> m_foldLfe{true};
};
