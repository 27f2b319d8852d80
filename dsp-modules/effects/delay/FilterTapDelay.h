#pragma once
// "FilterTapDelay": the stereo input, summed to mono, optionally through a
// modulated delay stage (vibrato-like LFO shapes or a two-head pitch
// shifter), band-limited and written into a 4 s line that recirculates
// through a global feedback path. Eight taps read that line, each through
// its own state-variable filter (off, low-pass, band-pass or high-pass)
// with its own cutoff, resonance, level, polarity and pan. A global LFO
// sweeps every tap's cutoff; master Cutoff and Resonance offset all taps.
// The master delay and the feedback delay follow the tempo when synced; the
// feedback delay can be linked to the master delay.
//
// Threads: setParameter (control thread, or the audio thread for
// assignments and tempo) writes targets, each a relaxed atomic; process
// reads them at the start of a block and glides to them. Lines are sized in
// prepare. The sample-and-hold LFO draws from the instance's own generator,
// reseeded by prepare.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "K7Base/k7Random.h"
#include "common/EffectContract.h"
#include "K7Dsp/EchoPath.h"

class FilterTapDelay : public K7Effect
{
public:
    enum Parameter {
        Sync = 0,
        MasterDelay,
        Feedback,
        FeedbackDelay,
        LowCut,
        HighCut,
        ModMode,
        ModRate,
        ModDepth,
        MasterCutoff,
        CutoffRate,
        CutoffDepth,
        MasterReso,
        Mix,
        FirstTap,
        ParameterCount = FirstTap + 8 * 8
    };
    /// A tap's parameters, at FirstTap + TapStride x tap.
    enum TapParameter { TapOn = 0, TapDelay, TapLevel, TapPhase, TapPan, TapFilter, TapCutoff, TapReso, TapStride };
    enum Modulation { Off = 0, Sine, Square, SampleAndHold, Saw, Pitch };
    enum FilterType { Unfiltered = 0, Lowpass, Bandpass, Highpass };
    static constexpr int TapCount = 8;

    FilterTapDelay(qel::INode* parent, qvStreamInfo* streamInfo);
    ~FilterTapDelay() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    void streamInfoChanged(int flags, double value) override;
    /// 'K7zz' lowers the loop's feedback to 0.9 (the stored value stays).
    bool setData(int id, const void* data, int length) override;
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// The master delay and the feedback delay in frames (tests).
    float masterFrames() const { return m_master; }
    int feedbackFrames() const { return m_targetFeedbackDelay; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Tap
    {
        // Targets (setParameter).
        K7Relaxed<int> type{Unfiltered};
        K7Relaxed<int> offset{0};
        K7Relaxed<float> coefficient{0.0f};
        K7Relaxed<float> damping{1.0f};
        K7Relaxed<float> gain{0.0f};
        K7Relaxed<float> pan{0.5f};
        // Audio thread.
        int currentType = Unfiltered;
        int next = 0;
        int previous = 0;
        float low = 0.0f, band = 0.0f, lastInput = 0.0f;
        float currentGain = 0.0f;
        float currentPan = 0.5f;
        float position = 1.0f; // offset crossfade: 1 idle
        bool silent = false;
    };
    struct Block;

    void apply(int index);
    void applyMaster();
    void applyFeedbackDelay();
    void applyTapLevel(int tap);
    void applyTapCutoff(int tap);
    void applyTapReso(int tap);
    int tapIndex(int tap, TapParameter p) const { return FirstTap + TapStride * tap + p; }
    double beatsToFrames(int step) const;
    void resetTap(Tap& tap);
    struct TapLanes;
    /// A tap's block set-up (silence, filter change, glides); false when the
    /// tap is silent and skipped.
    bool beginTap(Tap& tap, TapLanes& lanes, int lane, int start);
    void renderTaps(const Block& b);
    template <bool Modulated>
    void renderLine(Block& b);

    K7Relaxed<bool> m_sync{true};
    K7Relaxed<float> m_master{0.0f};
    K7Relaxed<int> m_targetFeedbackDelay{0};
    K7Relaxed<int> m_mode{Off};
    K7Relaxed<float> m_highCut{1.0f};
    K7Relaxed<float> m_lowCut{0.0f};
    K7Relaxed<float> m_wetScale{0.0f};
    K7Relaxed<float> m_phaseIncrement{0.0f};
    K7Relaxed<float> m_pitchA{0.0f};
    K7Relaxed<float> m_pitchB{0.0f};
    K7Relaxed<float> m_cutoffIncrement{0.0f};
    K7Relaxed<float> m_cutoffDepth{0.0f};
    K7Relaxed<float> m_cutoffOffset{0.0f};
    K7Relaxed<float> m_resoBase{1.0f};
    K7Ramp m_feedback;
    K7Ramp m_dry;
    K7Ramp m_depth; // modulation depth in frames
    Tap m_taps[TapCount];

    // Audio thread.
    int m_feedbackDelay = 0;
    int m_previousFeedbackDelay = 0;
    float m_feedbackFade = 1.0f; // 1 idle
    InputFade m_inputFade;
    K7FloatBuffer m_modLine; // 1 s plus 2 samples copied behind the end
    int m_modLength = 0;
    int m_modWrite = 0;
    K7FloatBuffer m_line;
    int m_length = 0;
    int m_write = 0;
    EchoFilter m_filter;
    float m_phase = 0.0f;
    float m_held = 0.0f, m_nextHeld = 0.0f;
    float m_pitchPosition = 0.0f;
    int m_headSpacing = 1;
    float m_cutoffPhase = 0.0f;
    float m_cutoffMultiplier = 1.0f;
    K7Rand15 m_random;
};
