#pragma once
// "StereoSurroundPan": places a stereo signal in a 5.1 field. The two inputs
// become two images on a circle of five speakers; Input Width, the
// left-right and front-rear positions set where each image sits and how far
// apart the two are, the centre level and divergence soften the placement,
// and the whole field can be rotated by hand or automatically. The LFE gets
// the sum of the inputs at its own level; the surround inputs pass through.

#include "panning/SurroundPanner.h"

class StereoSurroundPan : public SurroundPanner
{
public:
    enum Parameter {
        InputWidth = 0, LeftRight, FrontRear, Center, Divergence, RearOrder,
        LFELevel, Rotate, Auto, Sync, Rate, ParameterCount
    };
    /// Gains: the left image's five channels (engine order L, R, Ls, Rs, C),
    /// the right image's, then the LFE.
    enum Gain { LeftImage = 0, RightImage = 5, LfeGain = 10, GainCount };

    StereoSurroundPan(qel::INode* parent, qvStreamInfo* streamInfo);
    ~StereoSurroundPan() override;

protected:
    void designGains(float theta, float* targets) const override;
    void mix(const float* const* in, float* const* out, int frames) override;
};
