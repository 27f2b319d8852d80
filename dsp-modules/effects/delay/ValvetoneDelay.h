#pragma once
// "ValvetoneDelay": a simpler stereo echo on an 8 s interleaved line, with
// a ping-pong switch. Ping-pong on: the mono sum echoes on the right after
// half the time and on the left after the whole, so repeats alternate right,
// left, right at half-time intervals. Off: the two sides feed each other
// (cross-coupled), so a one-sided input alternates sides and a centred one
// echoes on both. The time scale is halved against Delay (the stored time
// is twice the echo heard). Changes crossfade between read positions as in
// Delay.
//
// The line is sized by the prepare that the host runs when it sets the
// stream format, never in process: until a prepare with a sample rate has
// sized it, process passes its input through. A MIDI "all sound off"
// (controller 120 on channel 1) clears the filters and the tail countdown;
// the echoes in the line stay.
//
// Threads as Delay: setParameter writes targets and counts the change
// (release); process reads them after seeing the count (acquire).

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "delay/EchoLine.h"

#include <atomic>

class ValvetoneDelay : public K7Effect
{
public:
    enum Parameter { Mode = 0, Sync, Time, Feedback, LowCut, HighCut, Mix, ParameterCount };

    ValvetoneDelay(qel::INode* parent, qvStreamInfo* streamInfo);
    ~ValvetoneDelay() override;

    /// With stream information: sizes the line (8 s), re-applies every
    /// parameter and restarts the fades. Without (the MIDI reset): clears the
    /// echo filters and the tail countdown only.
    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    void streamInfoChanged(int flags, double value) override;
    /// Controller 120 on MIDI channel 1 resets as prepare without stream
    /// information; every message is taken.
    bool receiveMidi(const uint8_t* event) override;
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// Target echo times in frames (tests): the left and right read offsets.
    int leftEchoFrames() const { return (m_target.left + 1) / 2; }
    int rightEchoFrames() const { return (m_target.right + 1) / 2; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Targets
    {
        K7Relaxed<int> left{0};
        K7Relaxed<int> right{-1};
        K7Relaxed<float> wet{0.0f};
        K7Relaxed<float> dry{1.0f};
        K7Relaxed<float> feedback{0.0f};
        K7Relaxed<float> crossMix{0.0f};
        K7Relaxed<float> highCut{1.0f};
        K7Relaxed<float> lowCut{0.0f};
        K7Relaxed<bool> pingPong{true};
    };
    struct Block;

    void apply(int index);
    void applyTime();
    void changed() { m_changes.fetch_add(1, std::memory_order_release); }
    /// The target gains (reads the targets).
    StereoEchoGains targetGains() const;
    void snapToTargets();
    template <bool PingPong, bool Fading>
    void render(Block& b);

    K7Relaxed<bool> m_sync{true};
    Targets m_target;
    std::atomic<unsigned> m_changes{0};

    // Audio thread.
    unsigned m_applied = 0;
    float m_fadeStep = 0.0f; // the crossfade's own copy of the smoothing step
    EchoLine m_line;
    StereoEcho m_echo;
};
