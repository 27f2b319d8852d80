#pragma once
// "AudioInput": mixes the engine's live audio input into the chain at a set
// level and meters it. Each channel then passes a DC blocker of about 20 Hz.
// A surround input marks all surround channels as carrying signal.
//
// Threads: process on the audio thread (it stores the block's peak and
// announces a new meter value with a module event); setParameter and the
// meter request (getData 2) on the control thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"

class K7StreamManager;

class AudioInput : public K7Effect
{
public:
    enum Parameter { Level = 0, ParameterCount };
    enum DataCode { Meter = 2 };

    AudioInput(qel::INode* parent, qvStreamInfo* streamInfo);
    ~AudioInput() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// Meter: 4 bytes, the meter value (1 at full scale, 0 at about -58 dB,
    /// negative below); the same value until a new block has been metered.
    const void* getData(int id, int& length) override;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    void applyLevel();

    K7Ramp m_gain;
    float m_dcCoefficient = 0.0f;
    float m_dc[K7Surround::MaxChannels] = {};
    K7Relaxed<float> m_peak{0.0f};
    std::atomic<bool> m_peakWaiting{false};
    float m_meter = 0.0f;
    K7StreamManager* m_streams = nullptr;
};
