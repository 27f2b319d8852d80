#pragma once
// "TuningReference": a reference tone at a chosen note and concert pitch,
// added to both outputs. The wave is p - p^3 over a phase p running -1..1
// (soft, with a few low harmonics), blended towards a pure sine as the pitch
// rises so that high notes do not alias.
//
// Threads: setParameter and setData on the control thread (targets only);
// prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

class TuningReference : public K7Effect
{
public:
    enum Parameter { Reference = 0, Note, Level, On, ParameterCount };

    TuningReference(qel::INode* parent, qvStreamInfo* streamInfo);
    ~TuningReference() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// 'K7zz' switches the tone off.
    bool setData(int id, const void* data, int length) override;

    /// The tone's frequency in Hz (tests).
    float frequency() const { return m_increment.get() * sampleRate * 0.5f; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void apply(int index);

    K7Relaxed<float> m_increment{0.0f};
    K7Relaxed<float> m_target{0.0f};
    float m_amplitude = 0.0f;
    float m_phase = 0.0f;
};
