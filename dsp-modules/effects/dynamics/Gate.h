#pragma once
// "Gate": a threshold gate. While the key (the input, or the input through
// a band-limiting key filter) is above the threshold the gain moves toward
// the open level at the attack rate; after the key falls it stays there for
// the hold time, then moves toward the closed level at the release rate.
// Range sets the two levels: above its middle the gate attenuates what is
// below the threshold, below its middle it attenuates what is above it (a
// ducker). Key Filter "Listen" plays the filtered key; switching to it or
// away from it fades over a few milliseconds.
//
// Threads: setParameter on the control thread (or the audio thread for
// automation); prepare and process on the audio thread; getData (state) on
// the user-interface thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "K7Dsp/AllpassCrossover.h"
#include "common/EffectContract.h"

#include <atomic>

class Gate : public K7Effect
{
public:
    enum Parameter { Thresh = 0, Attack, Hold, Release, Range, Highpass, Lowpass, KeyFilter, ParameterCount };
    enum KeyMode { KeyOut = 0, KeyIn, KeyListen };
    /// What the user interface shows, per block.
    enum State {
        /// Closed, or closing at the release rate.
        Closed = 0,
        /// The key has fallen under the threshold and the hold time runs.
        Holding = 1,
        /// The key was above the threshold in the block.
        Triggered = 2,
    };
    enum DataCode : int {
        /// The state of the last block, one int.
        StateData = 9,
    };

    Gate(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Gate() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    const void* getData(int id, int& length) override;

    /// The gain applied to the last sample, for tests.
    float currentGain() const { return m_gain; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct KeyChannel
    {
        float band = 0.0f;
        float low = 0.0f;
        AllpassCrossover crossover;
    };

    void apply(int index);
    void applyRange();
    void rest(int frames);
    void tuneKeyFilter();
    template <int mode, bool fading>
    bool render(float** in, float** out, int frames, int offset);

    // Written by setParameter, read by process at the start of each block.
    K7Relaxed<float> m_threshold{1.0f};
    K7Relaxed<float> m_attackCoefficient{1.0f};
    K7Relaxed<float> m_releaseCoefficient{1.0f};
    K7Relaxed<int> m_holdLength{0};
    K7Relaxed<float> m_lowpassCoefficient{1.0f};
    K7Relaxed<float> m_crossoverTarget{0.5f};
    K7Relaxed<int> m_keyMode{KeyOut};
    K7Ramp m_open;
    K7Ramp m_closed;
    K7Ramp m_listen; // 0 gated input, 1 key
    K7RampFlag m_rampFlag;

    // Audio thread.
    KeyChannel m_key[2];
    float m_crossoverCurrent = -1.0f;
    int m_holdCounter = 0;
    float m_gain = 0.0f;

    std::atomic<int> m_state{Closed};
    int m_stateAnswer = Closed; // the reader's copy
};
