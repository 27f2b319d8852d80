#pragma once
// "FMSynth": a carrier phase-modulated by two modulators at whole-number
// ratios of its frequency (with a fine offset), their depths scaled by key
// and velocity; the second modulator's depth decays with the note (and ends
// at zero). Voices start at a zero crossing of the carrier, hold at full
// level until released and then fade by 0.99 a sample. Sine shapes are
// polynomials.
//
// Threads: MIDI, prepare and rendering on the audio thread; setParameter on
// the control or the audio thread (relaxed atomics and a change count that
// the voices follow at their next block).

#include "common/K7VoicedInstrument.h"

#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>

class FMSynth;

struct FMVoice : K7Voice
{
    uint32_t changesSeen = 0;
    int32_t note = 0;
    // Phases, -1 ... 1.
    float carrier = 0.0f;
    float modulator1 = 0.0f;
    float modulator2 = 0.0f;
    /// Twice the note's frequency over the rate (a cycle is 2).
    float baseIncrement = 0.0f;
    float increment1 = 0.0f;
    float increment2 = 0.0f;
    float depth1 = 0.0f;
    float depth2 = 0.0f;
    float keyVelocity1 = 0.0f;
    float keyVelocity2 = 0.0f;
    float envelope2 = 0.0f;
    float amplitude = 0.0f;
    /// 1 while held.
    float multiplier = 1.0f;

    float firstLevel() const override { return amplitude; }
    float secondLevel() const override { return amplitude; }
};

class FMSynth : public K7VoicedInstrument
{
public:
    enum Parameter {
        M1Ratio = 0, M1Fine, M1Depth, M1VelSens, M2Ratio, M2Fine, M2Depth, M2VelSens, ParameterCount
    };

    FMSynth(qel::INode* parent, qvStreamInfo* streamInfo);
    ~FMSynth() override;

    /// Frees every voice, then applies every parameter again.
    bool prepare(qvStreamInfo* info) override;
    /// 0x10, 0x60 and 0x90 with a velocity start a voice; 0x90 with
    /// velocity 0 and 0x80 release the voices of their note; All Sound Off
    /// and All Notes Off release every voice. Other events are not taken.
    bool receiveMidi(const uint8_t* event) override;

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;

private:
    void start(int note, int velocity);
    void releaseNote(int note, bool all);
    void follow(FMVoice& voice);
    bool renderVoice(FMVoice& voice, float* left, float* right, int frames);

    K7Relaxed<float> m_ratio[2];
    K7Relaxed<float> m_depth[2];
    std::atomic<uint32_t> m_changes{1};
};
