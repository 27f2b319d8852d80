#pragma once
// One hit of a drum pad: a DrumVoice in a pool record plays the pad's two
// sample layers at once, each through its own DrumLayerVoice (a reader
// that takes two half steps a frame, a pre-filter and a state-variable
// filter, curves for pitch, cutoff and level, a fade-in when playback
// starts inside the view), under one hold/release envelope for the pad.
// The voice adds into the module's interleaved stereo mix buffer; the
// module then runs the pad's effects, sends and output.
//
// DrumPad and DrumLayer hold what the control thread sets and the audio
// thread reads: relaxed atomics, the layer's sample through a
// SampleMapSlot, its curves through BreakpointCurve's hand-over. A pad's
// change counter tells its voices to compute their release again.
//
// Threads: the voice runs on the audio thread only.

#include "common/BreakpointCurve.h"
#include "common/PerVoiceFx.h"
#include "common/SampleMapSlot.h"

#include "K7Engine/K7Relaxed.h"
#include "K7Engine/K7VoiceManager.h"

#include <atomic>
#include <cstdint>
#include <string>

class Sample;

enum class DrumFilterMode : int32_t { LP = 0, BP, HP, EQ };

/// One sample layer of a pad.
struct DrumLayer
{
    explicit DrumLayer(content* manager) : sample(manager) {}

    K7Relaxed<float> start{0.0f};
    K7Relaxed<float> startVel{0.0f};
    K7Relaxed<float> end{1.0f};
    K7Relaxed<bool> startRandom{false};
    K7Relaxed<bool> reverse{false};
    K7Relaxed<float> pitch{0.0f};
    K7Relaxed<float> pitchEnvDepth{0.0f};
    K7Relaxed<float> pitchEnvVel{0.0f};
    K7Relaxed<float> pan{0.0f};
    K7Relaxed<float> cutoff{0.0f};
    K7Relaxed<float> filtEnvDepth{0.0f};
    K7Relaxed<float> filtEnvVel{0.0f};
    K7Relaxed<bool> filterOn{true};
    K7Relaxed<int32_t> filterMode{0};
    K7Relaxed<float> level{0.5f};
    K7Relaxed<float> levelVel{0.9f};
    /// The part of the sample the layer plays, as fractions 0 ... 1. Control
    /// thread; setView also publishes them to the audio thread.
    double viewStart = 0.0;
    double viewEnd = 1.0;
    void setView(double start, double end);
    /// Audio thread: the view as last set, start and end of the same change.
    void view(double& start, double& end) const;
    SampleMapSlot sample;
    BreakpointCurve pitchCurve{0.5f};
    BreakpointCurve filterCurve{0.5f};
    BreakpointCurve ampCurve{0.5f};

    // Control thread.
    std::string name;
    std::string waveInfo;

private:
    /// Start and end in one word, each in 31-bit fixed point (1.0 exact), so
    /// a hit never combines the start of one view with the end of another.
    static constexpr double ViewScale = 2147483648.0;
    K7Relaxed<uint64_t> m_view{uint64_t(ViewScale) << 32 | 0u};
};

/// One effect slot of a pad.
struct DrumSlot
{
    K7Relaxed<bool> on{true};
    PerVoiceFxParams params;
    // Audio thread.
    bool running = false;
    PerVoiceFxState state;
};

/// What every pad's voices and its mix stage read.
struct DrumPad
{
    explicit DrumPad(content* manager) : layers{DrumLayer(manager), DrumLayer(manager)} {}

    /// Raised on every change of the pad's rows and of the global rows.
    K7Relaxed<int32_t> changes{0};
    K7Relaxed<int32_t> poly{1};
    K7Relaxed<int32_t> group{0};
    K7Relaxed<int32_t> output{0};
    K7Relaxed<float> pitch{0.0f};
    K7Relaxed<float> cutoff{0.0f};
    K7Relaxed<float> reso{0.2f};
    /// Frames.
    K7Relaxed<float> hold{0.0f};
    K7Relaxed<float> release{1.0f};
    K7Relaxed<float> length{1.0f};
    K7Relaxed<float> envRateVel{0.0f};
    K7Relaxed<float> level{1.0f};
    K7Relaxed<float> pan{0.0f};
    K7Relaxed<float> send[2] = {K7Relaxed<float>{0.0f}, K7Relaxed<float>{0.0f}};
    DrumSlot slots[3];
    DrumLayer layers[2];

    // Audio thread: the mix stage.
    int32_t activity = 0;
    float currentLevel = 0.0f;
    float currentSend[2] = {};

    // Control thread.
    std::string lastPreset;
};

/// The module-wide values a voice reads, gathered once per block.
struct DrumContext
{
    float rate = 44100.0f;
    float globalPitch = 0.0f;
    float globalCutoff = 0.0f;
    float globalDecay = 1.0f;
    float bend = 0.0f;
    /// -32000 / rate: the release exponent at release 0.
    float releaseBase = -32000.0f / 44100.0f;
    /// 1024 / rate: the cutoff's glide per control update.
    float cutoffGlide = 1024.0f / 44100.0f;
    bool lengthOn = false;
};

/// A layer's values from the note that started it.
struct DrumNote
{
    int velocity = 100;
    /// Semitones.
    float pitch = 0.0f;
    float gain = 1.0f;
    /// Values of a note with values (0x60).
    bool hasValues = false;
    float pan = 0.5f;
    float cutoff = 1.0f;
    float reverse = 0.0f;
    /// 0 ... 1 when the start is random.
    float random = 0.0f;
};

class DrumLayerVoice
{
public:
    static constexpr int ControlInterval = 32;
    static constexpr float Semitone = 0.057762265f;

    void start(const DrumNote& note, const DrumContext& c, DrumPad& pad, DrumLayer& layer);
    /// Adds `frames` frames into `mix` (interleaved stereo); answers the level
    /// factor while the layer plays, 0 once it has stopped.
    float render(float* mix, int frames, const DrumContext& c);
    void setDecay(float multiplier) { m_decay = multiplier; }
    bool stopped() const { return m_stopped; }
    /// The sample it reads, null once silent or without one.
    const Sample* sample() const { return m_sampleItem; }
    /// Where it reads, as a fraction of the sample; -1 when not reading.
    float position() const;

private:
    void control(const DrumContext& c);
    bool advance();

    DrumPad* m_pad = nullptr;
    DrumLayer* m_layer = nullptr;
    BreakpointCurveReader m_pitchCurve;
    BreakpointCurveReader m_filterCurve;
    BreakpointCurveReader m_ampCurve;
    double m_curvePosition = 0.0;
    double m_curveStep = 0.0;
    /// Frames to the next control update (0: the next frame updates).
    int32_t m_countdown = 0;
    float m_pv = 1.0f;
    float m_fv = 1.0f;

    const Sample* m_sampleItem = nullptr;
    const void* m_data = nullptr;
    bool m_16bit = false;
    int32_t m_channels = 1;
    int32_t m_step = 0;
    int32_t m_index = 0;
    int32_t m_end = 0;
    int32_t m_loop = 0;
    int32_t m_frames = 0;
    float m_phase = 0.0f;
    float m_increment = 0.0f;
    float m_previous[2] = {};

    float m_basePitch = 0.0f;
    float m_smoothedCutoff = 0.0f;
    float m_eventCutoff = 0.0f;

    DrumFilterMode m_mode = DrumFilterMode::LP;
    float m_f = 0.0f;
    float m_k = 1.0f;
    float m_p = 1.0f;
    float m_h = 0.0f;
    float m_y[2] = {};
    float m_yPrevious[2] = {};
    float m_band[2] = {};
    float m_low[2] = {};

    float m_fade = 1.0f;
    float m_fadeStep = 0.0f;
    float m_levelFactor = 0.0f;
    float m_decay = 1.0f;
    float m_gain[2] = {};
    float m_gainStep[2] = {};
    float m_pan = 0.5f;
    bool m_stopped = true;
};

struct DrumVoice : K7Voice
{
    int32_t pad = 0;
    int32_t note = 0;
    int32_t changesSeen = 0;
    int32_t holdFrames = 0;
    float velocityFactor = 1.0f;
    float level = 0.0f;
    /// Fading fast after a steal or a cut, whatever the pad's settings.
    bool fading = false;
    DrumLayerVoice layers[2];

    void start(const DrumNote& note, float levelFactor, const DrumContext& c, DrumPad& pad);
    /// Adds into the mix; false once both layers have stopped.
    bool render(float* mix, int frames, const DrumContext& c, const DrumPad& pad);
    /// The hold ends; the release is computed again at the next render.
    void endHold();
    /// Both layers fade by 0.95 every 32 frames (a steal, a cut).
    void fadeFast();

    float firstLevel() const override { return level; }
    float secondLevel() const override { return level; }

private:
    float releaseMultiplier(const DrumContext& c, const DrumPad& pad) const;
};
