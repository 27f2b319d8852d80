#pragma once
// "SurroundTester": identifies the channels of a surround set-up by ear. It
// plays one second of a soft tone on each of the eight engine channels in
// turn, each a step higher ((step + 1) x 250 Hz: 250 Hz on left up to
// 2000 Hz on the second extra channel), then one silent second, and starts
// again. The tone is added to what passes through. It has no tail rule: it
// sounds whatever the input flags say.
//
// Threads: prepare and process on the audio thread; no parameters.

#include "K7Engine/K7Effect.h"

class SurroundTester : public K7Effect
{
public:
    SurroundTester(qel::INode* parent, qvStreamInfo* streamInfo);
    ~SurroundTester() override;

    bool prepare(qvStreamInfo* info) override;

    /// 0..7 the channel sounding, 8 the silent second (tests).
    int step() const { return m_step; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    int m_counter = 0;
    int m_second = 0;
    int m_step = 0;
    float m_phase = 0.0f;
};
