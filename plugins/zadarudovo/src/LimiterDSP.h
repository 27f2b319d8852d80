#pragma once
// The master limiter ("Limiter"), the last DSP of the program's output
// channel: MasterLimiterAlgo with its user parameters as states.
//
// States, in this order: "Threshold" (-40 .. 0 dB, -1.5), "SoftKnee" (0.1 ..
// 20.1 dB, 0.8), "MakeUpGain" (0 .. 40 dB, 0), "Release" (0.001 .. 199.999
// ms, 30), all normalised floats kept in sessions; "Activation" (on/off, on);
// "GainReduction", a meter the DSP writes: the gain reduction in steps of
// 8 dB to full scale, falling back by 0.08 per idle pass.
//
// Threads. The values reach the audio thread as ParameterDSP hands them
// over: at the next block start, and all again after a prepare (for the new
// rate); the audio thread never reads a state. Switching "Activation"
// from off to on is a request the audio thread carries out at its next block
// (the detector starts empty and the knee ramps up from 0 dB): a counter
// the GUI thread raises with release after posting the value, which the
// audio thread loads with acquire before taking the values. The audio
// thread leaves the gain reduction of each block in a relaxed atomic, which
// idle (GUI) turns into the meter reading.

#include "MasterLimiterAlgo.h"
#include "ParameterDSP.h"

#include "qelBase/PausePoint.h"

#include <atomic>

/// Where the audio thread may be held inside a block, for tests.
enum class LimiterPausePoint {
    /// The block has taken the posted values and requests and not rendered
    /// yet.
    RequestsTaken,
};
QEL_PAUSE_HOOK_DECLARE(LimiterPausePoint);

namespace limiter {
enum Parameter { Threshold = 0, SoftKnee, MakeUpGain, Release, Activation, ParameterCount };
} // namespace limiter

class LimiterDSP : public ParameterDSP<limiter::ParameterCount>
{
public:
    using Pause = qel::PauseHook<LimiterPausePoint>;

    LimiterDSP(qel::INode* parent, const QString& name, StateMap* map, const QString& typeName, qvStreamInfo* info);
    ~LimiterDSP() override;

    /// GUI thread: the meter.
    void idle() override;
    void stateChanged(Property* property) override;

protected:
    bool prepareStream(qvStreamInfo* info) override;
    void render(float** in, float** out, int frames, unsigned& flags, int offset) override;
    /// Without a usable stream the limiter cannot run; the output still
    /// never exceeds the ceiling: the input clamped to it, without delay
    /// (a broken sample as silence).
    void renderUnprepared(float** in, float** out, int frames) override;

    void apply(const float (&values)[limiter::ParameterCount]) override;

private:
    MasterLimiterAlgo m_algo;
    /// Activation switched from off to on (GUI to audio thread).
    std::atomic<unsigned> m_restartsRequested{0};
    unsigned m_restartsDone = 0;
    /// The gain reduction of the last block (audio to GUI thread).
    std::atomic<float> m_reduction{1.0f};

    // GUI thread.
    qel::refptr<Property> m_gainReduction;
    float m_meterLevel = 0.0f;
    bool m_activeShown = true;
};
