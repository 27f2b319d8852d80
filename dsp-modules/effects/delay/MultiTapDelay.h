#pragma once
// "MultiTapDelay" (stereo) and "MultiTapSurround" (five channels): the
// input, summed to mono and band-limited, is written into a 4 s line that
// five taps read at fractions of one base delay (in seconds, or in
// sixteenths of the stream's tempo), each with a level and a pan (and in
// the surround module a rear share). One tap's output, filtered again, is
// fed back into the line at the input or at another tap's position.
//
// Two lines of equal length: line A carries the input plus the feedback,
// line B the input only. A tap reads line A when the feedback lands closer
// to the input than the tap reads (so everything it reads was complete when
// the block was written), else line B. Each module holds factory tap
// settings that a host reads with getData and applies itself.
//
// Changes crossfade: a tap's delay and gains over one smoothing period
// (rate / 32 frames), the feedback's source and landing positions likewise.
//
// Threads: setParameter (control thread, or the audio thread for
// assignments and tempo) writes targets; a tap's new gains are stored
// before its pending delay is published (release), and process takes the
// pending delay (acquire) before it reads them.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "common/EffectContract.h"
#include "delay/DelayParameterTypes.h"
#include "K7Dsp/EchoPath.h"

#include <atomic>
#include <memory>

class MultiTapDelay : public K7Effect
{
public:
    enum Parameter { Sync = 0, Delay, Feedback, From, To, LowCut, HighCut };
    /// A tap's parameters, at firstTap + stride x tap.
    enum TapParameter { TapOn = 0, TapDelay, TapLevel, TapPan, TapRear };
    static constexpr int TapCount = 5;

    // The stereo module's own layout.
    enum StereoParameter { Mix = 7, FirstTap = 8, TapStride = 4, Preset = 28, ParameterCount };
    /// getData ids: the current preset's row (20 floats: on, delay, level,
    /// pan per tap); whether the feedback loop has a positive length;
    /// whether a synced base fitted without halving. The two questions
    /// answer length 4 for yes and 0 for no.
    enum DataId { PresetRowId = 28, LoopId = 30, FitsId = 31 };

    MultiTapDelay(qel::INode* parent, qvStreamInfo* streamInfo);
    ~MultiTapDelay() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// With Sync on, any stream change re-derives the base from the tempo.
    void streamInfoChanged(int flags, double value) override;
    const void* getData(int id, int& length) override;
    /// The base and tap delays print in the units the instance's Sync and
    /// base delay give them.
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// The base delay in frames (tests).
    float baseFrames() const { return m_base; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

    struct Layout
    {
        const ParameterDescriptor* rows;
        int count;
        int automatable;
        int mixIndex;
        int centreIndex; // -1 when the module has none
        int firstTap;
        int tapStride;
        int presetIndex;
        const qvParameterTypeString* presetType;
        const float* presets; // one row of firstTap..presetIndex - 1 per preset
        int presetCount;
        int presetRowId;
        int loopId;
        int fitsId;
        int channels;
    };
    MultiTapDelay(qel::INode* parent, qvStreamInfo* streamInfo, const Layout& layout);

private:
    enum Gain { FrontLeft = 0, FrontRight, RearLeft, RearRight, GainCount };
    struct Tap
    {
        // Written by setParameter: gains first, then the pending offset.
        K7Relaxed<float> target[GainCount];
        std::atomic<int> pending{-1};
        // Audio thread.
        int offset = 0;
        int next = 0;
        float current[GainCount] = {};
        float start[GainCount] = {};
        float end[GainCount] = {};
        bool crossfading = false;
        float position = 0.0f; // of the crossfade, 0 ... 1
    };
    struct Block;

    void apply(int index);
    void applyBase();
    void applyFrom();
    void applyTo();
    void applyTap(int tap);
    int tapIndex(int tap, TapParameter p) const { return m_layout.firstTap + m_layout.tapStride * tap + p; }
    int tapDelayOffset(int tap) const;
    void snapAll();
    void renderTaps(Block& b);
    /// The line a tap reading `offset` frames back takes: A (with the
    /// feedback) when the feedback lands closer in, else B.
    const float* lineFor(int offset) const { return m_to < offset ? m_lineA.data : m_lineB.data; }
    template <bool Fading>
    void renderLine(Block& b);

    Layout m_layout;
    std::unique_ptr<qvParameterTypeDelay> m_baseType;
    std::unique_ptr<qvParameterTypeDelay> m_tapType;
    // Rows of the delay parameters pointing at this instance's types.
    ParameterDescriptor m_delayRows[1 + TapCount];

    K7Relaxed<bool> m_sync{true};
    K7Relaxed<float> m_base{0.0f};
    K7Relaxed<bool> m_fits{true};
    K7Relaxed<int> m_targetFrom{0};
    K7Relaxed<int> m_targetTo{0};
    K7Relaxed<float> m_wet{0.0f};
    K7Relaxed<float> m_highCut{1.0f};
    K7Relaxed<float> m_lowCut{0.0f};
    K7Ramp m_feedback;
    K7Ramp m_dry;
    std::atomic<bool> m_snapped{false};
    Tap m_taps[TapCount];

    // Audio thread.
    int m_from = 0, m_newFrom = 0;
    int m_to = 0, m_newTo = 0;
    float m_fade = 0.0f;
    float m_fadeStep = 0.0f;
    InputFade m_inputFade;
    K7FloatBuffer m_lineA;
    K7FloatBuffer m_lineB;
    int m_length = 0;
    int m_write = 0;
    EchoFilter m_inputFilter;
    EchoFilter m_feedbackFilter;
};

class MultiTapSurround : public MultiTapDelay
{
public:
    enum SurroundParameter { CentreOutput = 7, Mix = 8, FirstTap = 9, TapStride = 5, Preset = 34, ParameterCount };
    enum DataId { PresetRowId = 34, LoopId = 36, FitsId = 37 };

    MultiTapSurround(qel::INode* parent, qvStreamInfo* streamInfo);
    ~MultiTapSurround() override;
};
