#pragma once
// "TapeDelay": a tape echo with four playback heads. The input goes through
// a soft-saturating record stage onto a circular tape whose speed is the
// Tape Speed setting, drifted by wow (a slow periodic swing) and flutter
// (smoothed random jitter). The heads sit at fixed distances (in tape
// samples) behind the record head, so a slower tape stretches every echo
// and bends its pitch down, as on a real machine. Each head has a switch,
// a distance, a level, a pan and a feedback share; head outputs and the
// feedback are band-limited by crossovers tuned to the tape speed.
//
// The tape runs at an internal rate R: the stream's rate halved until it is
// at most 65 kHz, so 96 kHz runs the tape as 48 kHz does.
//
// Threads: setParameter (control thread, or the audio thread for
// assignments and tempo) writes ramp targets and settings, each a relaxed
// atomic; process reads them at the start of a block. The tape is sized in
// prepare. The flutter noise comes from the instance's own generator,
// reseeded by prepare, so a prepared module always renders the same way.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7FloatBuffer.h"
#include "K7Engine/K7Relaxed.h"

#include "K7Dsp/AllpassCrossover.h"
#include "K7Dsp/AllpassCrossoverPair.h"
#include "common/EffectContract.h"

#include <vector>

class TapeDelay : public K7Effect
{
public:
    enum Parameter {
        Sync = 0,
        Time,
        Speed,
        Input,
        Output,
        Feedback,
        Highpass,
        Lowpass,
        FlutRate,
        Flutter,
        WowRate,
        Wow,
        Mix,
        FirstHead,
        Preset = 33,
        ParameterCount
    };
    /// A head's parameters, at FirstHead + HeadStride x head.
    enum HeadParameter { HeadOn = 0, HeadDelay, HeadMix, HeadPan, HeadFeedback, HeadStride };
    static constexpr int HeadCount = 4;
    /// getData id of the current preset's row (20 floats: on, delay, mix,
    /// pan, feedback per head).
    static constexpr int PresetRowId = 33;

    TapeDelay(qel::INode* parent, qvStreamInfo* streamInfo);
    ~TapeDelay() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    /// A tempo change re-derives a synced time and the head distances.
    void streamInfoChanged(int flags, double value) override;
    /// 'K7zz' limits every head's feedback to 0.25 either way.
    bool setData(int id, const void* data, int length) override;
    const void* getData(int id, int& length) override;
    const ParameterDescriptor* getParameterDescriptor(int index) const override;

    /// The tape's rate and the base time in tape samples (tests).
    float tapeRate() const { return m_tapeRate; }
    float baseTime() const { return m_baseTime; }
    float headFeedbackTarget(int head) const { return m_heads[head].feedback.target; }
    /// Whether blocks may run on AVX2 where the processor has it (the
    /// default): tests turn it off to hear the plain x86-64 build.
    static void allowWideLanes(bool allowed);

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    struct Head
    {
        K7Ramp distance; // tape samples behind the record head
        K7Ramp gain;
        K7Ramp pan;
        K7Ramp feedback;
    };
    // One stage's one-pole low-cut (a high-pass): y = x - s; s += c y.
    struct LowCut
    {
        float state = 0.0f;
        float step(float x, float c)
        {
            const float y = x - state;
            state += c * y;
            return y;
        }
    };

    void apply(int index);
    void applyTime();
    void applyLevels();
    void applyFeedbacks();
    void applyHeadLevel(int head);
    void applyHeadDistance(int head);
    void applyFlutterDepth();
    int head(int index) const { return (index - FirstHead) / HeadStride; }
    int headParameter(int head, HeadParameter p) const { return FirstHead + HeadStride * head + p; }
    void snapAll();
    void beginRamps();
    struct Run;
    struct Stages;
    /// The staged blocks' arrays in m_scratch.
    Stages stages();

    K7Relaxed<bool> m_sync{false};
    K7Relaxed<float> m_tapeRate{44100.0f};
    K7Relaxed<float> m_baseTime{0.0f};
    K7Relaxed<float> m_wet{0.0f};
    K7Relaxed<float> m_highCut{0.7f};
    K7Relaxed<float> m_lowCut{0.0f};
    K7Relaxed<float> m_flutterIncrement{0.0f};
    K7Relaxed<float> m_flutterDepth{0.0f};
    K7Relaxed<float> m_wowIncrement{0.0f};
    K7Relaxed<float> m_wowDepth{0.0f};
    K7Ramp m_speed;
    K7Ramp m_inputGain;
    K7Ramp m_dry;
    Head m_heads[HeadCount];

    // Audio thread.
    K7FloatBuffer m_tape; // L samples plus 2 copied behind the end
    int m_tapeLength = 0;
    int m_recordIndex = 0;
    float m_recordPhase = 0.0f;
    float m_history[3] = {}; // record stage output, newest first
    float m_flutter = 1.0f;
    float m_wowPhase = 0.0f;
    float m_tunedFrequency = -1.0f;
    AllpassCrossover m_recordFilter;
    AllpassCrossover m_feedbackFilter;
    // Both outputs run through one design: its coefficients here, the two
    // channels' state side by side.
    AllpassCrossover m_outputTuning;
    AllpassCrossoverPair m_outputFilters;
    LowCut m_recordLowCut;
    LowCut m_outputLowCuts[2];
    uint32_t m_noiseState = 1; // the flutter noise generator's state
    K7FloatBuffer m_scratch;
    std::vector<int> m_scratchIndices;
    int m_scratchFrames = 1;
};
