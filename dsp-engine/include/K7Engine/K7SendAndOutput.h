#pragma once
// The send/output stage of a patch or a part: mixes a signal into its
// output bus and the four send buses of the stream manager with level, pan
// and send gains. Gain changes ramp: each block moves a gain by
// (target - current) x ramp factor per sample, and a gain within 0.0001 of
// its target snaps to it.
//
// Threads: setParameter runs on the control thread or, driven by
// assignments, on the audio thread; prepare and process on the audio thread
// (prepare also while no stream runs). Targets are relaxed atomics; the
// current gains belong to the audio thread, which also carries out the jumps
// that a bus change asks for at its next block. Nothing here allocates or
// locks.

#include "K7Engine/K7Relaxed.h"

#include <cstdint>

class K7StreamManager;

class K7SendAndOutput
{
public:
    static constexpr int Sends = 4;
    /// Within this distance a ramping gain snaps to its target.
    static constexpr float SnapDistance = 0.0001f;

    /// setParameter indexes.
    enum Index {
        Level = 0,
        Pan = 1,
        OutputBus = 2,
        Send1On = 3, // send n: 3 + 3 (n - 1) on, + 1 pre, + 2 level
        SendsEnabled = 15,
        OutputsEnabled = 16,
        PartLevelGain = 17,
        MasterGain = 18,
        ParameterCount = 19,
    };
    enum Gain { Left = 0, Centre = 1, Right = 2 };

    K7SendAndOutput();

    /// Binds the stage to the stream manager's buses. outputUsed is null for
    /// a patch; a part passes the word its patch reads to learn that the part
    /// wrote into the patch's output. Reads whether an aux-effect patch
    /// renders the master bus, recomputes every target and makes every
    /// current gain jump to its target.
    void prepare(K7StreamManager* streamManager, float rampFactor, int32_t* outputUsed);
    /// 0 level (linear gain); 1 pan 0..1; 2 output bus (step of "None"/"Patch",
    /// "Out 1".."Out 32"); 3..14 per send: on, pre, level (linear); 15 sends
    /// enabled; 16 outputs enabled; 17 part-level gain; 18 master gain.
    /// Switches are on at 0.5 or more.
    void setParameter(int index, float value);
    /// Fixes the output to bus step 0 for good (a "Master" aux-effect patch);
    /// later bus changes are ignored.
    void fixOutputToMain();

    /// Adds `channels` buffers (frames samples from offset) into the sends
    /// and the output. Output bus step n > 0 goes to the stream manager's
    /// output n - 1; at step 0 a patch writes nothing, a part writes into
    /// outputBuffers (or the stream manager's main output when null) and sets
    /// its output-used word. Channels 0, 2, 6 take the left gain, 1, 3, 7 the
    /// right gain, 4 and 5 the centre gain.
    void process(float** buffers, int frames, int offset, int channels, float** outputBuffers);

    bool isPart() const { return m_outputUsed != nullptr; }
    int outputBusStep() const { return m_busStep; }
    float targetOutputGain(int which) const { return m_outputTarget[which]; }
    float currentOutputGain(int which) const { return m_outputCurrent[which]; }
    float targetSendGain(int send) const { return m_sendTarget[send]; }
    float currentSendGain(int send) const { return m_sendCurrent[send]; }

private:
    struct SendSettings
    {
        K7Relaxed<bool> on{false};
        K7Relaxed<bool> pre{false};
        K7Relaxed<float> level{0.0f};
    };

    void updateSendTargets();
    void updateOutputTargets();
    /// Per-sample gain step of a block ramping from current to target.
    float rampStep(float current, float target, int frames) const;
    /// The gain a block ends with, snapped to the target within SnapDistance.
    float gainAfter(float current, float target, int frames) const;
    /// dst += gain x src, the gain ramping from current to target.
    void mix(float* dst, const float* src, int frames, float current, float target) const;

    K7StreamManager* m_streams = nullptr;
    int32_t* m_outputUsed = nullptr;
    float m_rampFactor = 1.0f;

    K7Relaxed<bool> m_sendsEnabled{true};
    K7Relaxed<bool> m_outputsEnabled{true};
    K7Relaxed<bool> m_masterRendered{false};
    K7Relaxed<bool> m_outputFixed{false};
    SendSettings m_send[Sends];
    K7Relaxed<int> m_busStep{0};
    K7Relaxed<float> m_level{1.0f};
    K7Relaxed<float> m_pan{0.5f};
    K7Relaxed<float> m_partGain{1.0f};
    K7Relaxed<float> m_masterGain{1.0f};

    K7Relaxed<float> m_outputTarget[3];
    K7Relaxed<float> m_sendTarget[Sends];
    /// Raised by a bus change: the audio thread makes the output gains jump.
    K7Relaxed<uint32_t> m_jumpRequests{0};
    uint32_t m_jumpsDone = 0;

    // Audio thread.
    K7Relaxed<float> m_outputCurrent[3];
    K7Relaxed<float> m_sendCurrent[Sends];
};
