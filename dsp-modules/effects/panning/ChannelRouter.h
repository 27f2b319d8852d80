#pragma once
// "ChannelRouter": each of the six 5.1 outputs takes any input channel, or
// silence. All sources of a frame are read before any output of it is
// written, so routing in place is exact (an exchange of left and right
// included). No tail: a silent input gives a silent output at once.
//
// Threads: setParameter on the control thread (a selection takes effect at
// the next block, without a fade); prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"

class ChannelRouter : public K7Effect
{
public:
    enum Parameter { OutL = 0, OutR, OutLs, OutRs, OutC, OutLFE, ParameterCount };
    /// Source steps: Off, then input channel step - 1.
    enum Source { Off = 0 };

    ChannelRouter(qel::INode* parent, qvStreamInfo* streamInfo);
    ~ChannelRouter() override;

    bool prepare(qvStreamInfo* info) override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;
};
