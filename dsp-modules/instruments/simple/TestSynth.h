#pragma once
// "TestSynth": one oscillator per note at a level set by its velocity,
// held until released and then fading by 0.99 a sample, and a count of the
// blocks it has rendered that it announces after each one ("nRen", a
// module event), so that a host can see that its instrument runs.
//
// Threads: MIDI, prepare and rendering on the audio thread; setParameter on
// the control or the audio thread; getData("nRen") on any thread.

#include "common/K7VoicedInstrument.h"

#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>

struct TestSynthVoice : K7Voice
{
    int32_t note = 0;
    /// -1 ... 1, a cycle is 2.
    float phase = 0.0f;
    float increment = 0.0f;
    float amplitude = 0.0f;
    /// 1 while held.
    float multiplier = 1.0f;

    float firstLevel() const override { return amplitude; }
    float secondLevel() const override { return amplitude; }
};

class TestSynth : public K7VoicedInstrument
{
public:
    enum Parameter { Level = 0, ParameterCount };

    TestSynth(qel::INode* parent, qvStreamInfo* streamInfo);
    ~TestSynth() override;

    bool prepare(qvStreamInfo* info) override;
    /// 0x10 and 0x90 with a velocity start a voice; 0x80 and 0x90 with
    /// velocity 0 release the note's voices; All Sound Off and All Notes Off
    /// release every voice; other controllers and pitch events are taken
    /// without effect.
    bool receiveMidi(const uint8_t* event) override;
    /// "nRen": the block count, 4 bytes.
    const void* getData(int id, int& length) override;
    /// Fades the voice out by 0.99 a sample.
    K7Voice* stealVoice(K7Voice* voice, float* out) override;

    int blocksRendered() const { return m_blocks.load(std::memory_order_relaxed); }

protected:
    bool render(const Block& block) override;
    void applyParameter(int index, float x) override;

private:
    void start(const uint8_t* event);
    void releaseNote(int note, bool all, bool fast);

    K7Relaxed<float> m_gain{1.0f};
    std::atomic<int32_t> m_blocks{0};
    int32_t m_blocksAnswered = 0;
};
