#pragma once
// "SurroundPan": re-pans and rotates a 5.1 signal. A divergence network
// first spreads each input over its neighbours (left/centre/right mix,
// front, rear and front-rear divergence), the rotation then turns the five
// channels on their circle, the centre level folds the centre into left and
// right, and the master divergence blends the whole matrix towards an even
// spread. The LFE gets the sum of left and right at its own level on top of
// its input.

#include "panning/SurroundPanner.h"

class SurroundPan : public SurroundPanner
{
public:
    enum Parameter {
        LRCmix = 0, FrontDivergence, RearDivergence, FrontRearDivergence, Center, MasterDivergence,
        RearOrder, LFELevel, Rotate, Auto, Sync, Rate, ParameterCount
    };
    /// Gains: the 5 x 5 matrix, row = output, column = input (engine order
    /// L, R, Ls, Rs, C), then the LFE.
    static constexpr int Channels = 5;
    static constexpr int LfeGain = Channels * Channels;

    SurroundPan(qel::INode* parent, qvStreamInfo* streamInfo);
    ~SurroundPan() override;

protected:
    void designGains(float theta, float* targets) const override;
    void mix(const float* const* in, float* const* out, int frames) override;
};
