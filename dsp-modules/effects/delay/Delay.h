#pragma once
// "Delay" and "DynamicDelay": stereo echoes on an interleaved line. Left and
// right times come from one time (in ms, or a note length at the stream's
// tempo) and a left/right ratio; the echo path has a high cut and a low cut;
// three routings (Mono: the longer echo feeds back into both sides; Stereo;
// Cross: each side's echo feeds the other) and a stereo width. A change to
// any parameter crossfades between the old and the new read positions over
// one smoothing period (rate / 32 frames), so times move without a pitch
// glide or a click; gains follow within the same crossfade. The echo input
// fades in after prepare.
//
// DynamicDelay adds an envelope follower on the input that lowers the
// feedback and the echo level while the input is loud.
//
// Threads: setParameter on the control thread, or on the audio thread for
// assignments and tempo changes; it writes targets, then counts the change
// (release). process and streamInfoChanged run on the audio thread, which
// starts a crossfade when it sees a new count (acquire) and then reads the
// targets. prepare sizes the line (4 s) and runs when the format changes.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "delay/EchoLine.h"

#include <atomic>

class qvParameterTypeDelayTime;

class Delay : public K7Effect
{
public:
    enum Parameter {
        Mode = 0,
        Sync,
        Time,
        Feedback,
        Ratio,
        Width,
        LowCut,
        HighCut,
        Mix,
        ParameterCount
    };
    enum Routing { Mono = 0, Stereo, Cross };

    Delay(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Delay() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// With Sync on, any stream change re-derives the time from the tempo.
    void streamInfoChanged(int flags, double value) override;
    /// Time shows the note list while Sync is on, else milliseconds.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// Target echo times in frames (tests).
    int leftEchoFrames() const { return (m_target.left + 1) / 2; }
    int rightEchoFrames() const { return (m_target.right + 1) / 2; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

    /// What differs between the two module types.
    struct Layout
    {
        const ParameterDescriptor* rows;
        /// The Time row shown while Sync is on.
        const ParameterDescriptor* syncedTimeRow;
        const qvParameterTypeDelayTime* timeType;
        int count;
        int mixIndex;
        bool dynamic;
    };
    Delay(qel::INode* parent, qvStreamInfo* streamInfo, const Layout& layout);

    // DynamicDelay's envelope parameters.
    enum EnvelopeParameter { EnvFbk = 8, EnvMix, EnvRate };

private:
    // Values setParameter derives; the audio thread reads them at a block
    // start after it has seen the change count move.
    struct Targets
    {
        K7Relaxed<int> left{0};
        K7Relaxed<int> right{-1};
        K7Relaxed<float> wet{0.0f};
        K7Relaxed<float> dry{1.0f};
        K7Relaxed<float> feedbackLeft{0.0f};
        K7Relaxed<float> feedbackRight{0.0f};
        K7Relaxed<float> crossMix{0.0f};
        K7Relaxed<float> crossAmount{0.0f};
        K7Relaxed<float> highCut{1.0f};
        K7Relaxed<float> lowCut{0.0f};
        K7Relaxed<int> routing{Mono};
    };
    // DynamicDelay's follower: settings from setParameter, state of the
    // audio thread.
    struct Envelope
    {
        K7Relaxed<float> feedbackScale{0.0f};
        K7Relaxed<float> feedbackBase{1.0f};
        K7Relaxed<float> mixScale{0.0f};
        K7Relaxed<float> mixBase{1.0f};
        K7Relaxed<float> coefficient{0.0f};
        float peak = 0.0f;
        float level = 0.0f;
    };
    struct Block;

    void apply(int index);
    void applyTime();
    void applyFeedback();
    void applyEnvelope(int index);
    void changed() { m_changes.fetch_add(1, std::memory_order_release); }
    /// The target gains (reads the targets).
    StereoEchoGains targetGains() const;
    void snapToTargets();
    template <bool Dynamic, bool Fading>
    void render(Block& b);

    Layout m_layout;
    K7Relaxed<bool> m_sync{true};
    Targets m_target;
    Envelope m_envelope;
    std::atomic<unsigned> m_changes{0};

    // Audio thread.
    unsigned m_applied = 0;
    EchoLine m_line;
    StereoEcho m_echo;
};

class DynamicDelay : public Delay
{
public:
    enum Parameter { Mix = 11, ParameterCount };

    DynamicDelay(qel::INode* parent, qvStreamInfo* streamInfo);
    ~DynamicDelay() override;

    /// 'TRCC' switches Sync off; every other code is refused.
    bool setData(int id, const void* data, int length) override;
};
