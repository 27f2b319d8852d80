#pragma once
// The sweeping combs and all-pass chains: Flanger (one tap on a sine over a
// stereo line with feedback), Step Flanger (a triangle sweep whose delay
// also jumps in steps, optionally on the song's beat), Phaser (four all-pass
// sections a channel), Bi-Phaser (two such chains in series) and Deep Phaser
// (twelve sections on the mono sum, whose sweep the input's envelope can
// push). All clear the silent flag while the base tail runs.

#include "FXModulation.h"

/// What the two flangers share: a stereo line, one tap for both channels,
/// the feedback of the tap's last values and the mix.
class FXFlange : public FXSweep
{
public:
    /// The delay the tap reads at (frames).
    float tapDelay() const { return m_tap.delay(m_line); }

protected:
    explicit FXFlange(int period) : m_clock(period) {}
    /// Sizes the line to `seconds` and clears the tap and the feedback.
    bool prepareLine(float seconds, float rate);
    void parameterChanged(int index) override;
    /// Writes a frame's inputs with the feedback into the line.
    void feed(float left, float right)
    {
        m_line.put(0, left + m_fb * m_y[0] + plexafx::DenormalGuard);
        m_line.put(1, right + m_fb * m_y[1] + plexafx::DenormalGuard);
    }
    /// The outputs from the inputs and the tap's values: dry 1 - m², the
    /// wet (2m - m²) / 2 subtracted.
    void mixInto(float* frame) const
    {
        const float m = m_values[0];
        const float wet = 0.5f * plexafx::powerWet(m), dry = plexafx::powerDry(m);
        frame[0] = dry * frame[0] - wet * m_y[0];
        frame[1] = dry * frame[1] - wet * m_y[1];
    }
    /// "%.2f ms" of 12x (Depth and Pre Del).
    static void millisecondsText(float x, char* out, size_t size);

    plexafx::ModLine m_line;
    plexafx::GlideTap m_tap;
    plexafx::UpdateClock m_clock;
    float m_y[2] = {};
    float m_fb = 0.0f;
};

/// Code 30, "Flanger".
class FX_Flanger : public FXFlange
{
public:
    FX_Flanger();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;

private:
    void update();

    float m_phase = 0.0f;
};

/// Code 31, "Step Flanger". Its parameter 1 is Sync, which locks the steps
/// to the song position.
class FX_StepFlange : public FXFlange
{
public:
    FX_StepFlange();
    void paramText(int index, char* out, size_t size) const override;
    /// The step offset the tap reads at now (frames), and the step phase.
    int stepOffset() const { return m_offset[0]; }
    float stepPhase() const { return m_stepPhase; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void update();

    float m_phase = 0.0f; // the triangle's, 0..4
    float m_stepPhase = 0.0f;
    int m_offset[2] = {}; // the current and the previous step's
    float m_crossfade = 0.0f;
    bool m_sync = false;
    float m_stepHz = 1.0f;
    float m_stepsPerBeat = 1.0f;
};

/// Code 40, "Phaser"; Bi-Phaser runs a second chain after it.
class FX_Phaser : public FXSweep
{
public:
    FX_Phaser();
    /// The all-pass coefficient of `channel` (0 left, 1 right) now.
    float coefficient(int channel) const { return m_channel[channel].coefficient; }

protected:
    FX_Phaser(const char* title, int chains);
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;

private:
    void update();
    template <int Chains>
    void run(float* frames, int count);

    struct Channel
    {
        float state[2][4];
        float coefficient;
        float increment;
        float y;
    };
    const int m_chains;
    Channel m_channel[2] = {};
    plexafx::UpdateClock m_clock{32};
    float m_phase = 0.0f; // -1..1
};

/// Code 42, "Bi-Phaser".
class FX_BiPhaser : public FX_Phaser
{
public:
    FX_BiPhaser();
};

/// Code 41, "Deep Phaser".
class FX_DeepPhaser : public FXSweep
{
public:
    FX_DeepPhaser();
    void paramText(int index, char* out, size_t size) const override;
    float coefficient(int channel) const { return m_coefficient[channel]; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void update();

    float m_state[13] = {}; // twelve on the sum, one more for the right
    float m_coefficient[2] = {};
    float m_increment[2] = {};
    float m_y = 0.0f;
    float m_phase = 0.0f;
    float m_envelope = 0.0f;
    float m_sum = 0.0f;
    float m_envelopeK = 0.0f;
    plexafx::UpdateClock m_clock{32};
};
