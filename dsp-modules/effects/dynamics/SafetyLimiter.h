#pragma once
// "SafetyLimiter": a protection limiter without latency that keeps the
// output at or under full scale. A peak hold run backward over each block
// lets the gain fall ahead of a peak within the block (shaped by Attack);
// after it the envelope releases toward just under full scale, where the
// limiter lets go.
//
// Threads: setParameter on the control thread (or the audio thread for
// automation); prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

class SafetyLimiter : public K7Effect
{
public:
    enum Parameter { Attack = 0, Release, ParameterCount };

    SafetyLimiter(qel::INode* parent, qvStreamInfo* streamInfo);
    ~SafetyLimiter() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

protected:
    /// Blocks longer than the prepared block size are processed in pieces of
    /// that size.
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);
    void renderChunk(float** in, float** out, int frames, int offset);

    K7Relaxed<float> m_holdCoefficient{0.0f};
    K7Relaxed<float> m_releaseCoefficient{1.0f};

    // Audio thread.
    K7FloatBuffer m_held; // the backward-held peak of each sample of a piece
    int m_maxBlock = 0;
    float m_envelope = 0.0f;
};
