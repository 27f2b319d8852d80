#pragma once
// The four reverbs built on one plan: the two inputs summed to mono, shaped
// by a one-pole low-pass and high-pass, smeared by all-pass sections that
// share one buffer, and fed into a late network of delay lines tapped
// differently for the two outputs. Reverb, NuVerb and Plate Reverb use four
// lines coupled by a fixed sum-and-difference matrix; Hall Reverb six damped
// combs. Hall and Plate pre-delay their input and share their rows. Each
// runs with the output check and the base tail.

#include "FXBlocks.h"
#include "PlexaFX.h"

/// What the four share: the input filters, the diffuser and the lines.
class FXNetworkReverb : public FX
{
public:
    /// The length (samples) of diffuser section `section` or late line
    /// `line` at the rate and settings in use; 0 past the last.
    int diffuserLength(int section) const;
    int lineLength(int line) const;
    /// "Time" (the seconds the reverb takes to fall 60 dB) is the four's
    /// own text.
    void paramText(int index, char* out, size_t size) const override;
    /// The seconds the reverb takes to fall 60 dB at its settings, below
    /// 1 kHz (the damping shortens the top), whatever the rate: every
    /// length follows the rate.
    virtual double decaySeconds() const = 0;

protected:
    static constexpr int MaxSections = 6;
    static constexpr int MaxLines = 6;

    FXNetworkReverb() = default;
    /// Sizes the diffuser and `lineCount` lines of `lineBuffer` samples, and
    /// (with `preDelay` > 0) a pre-delay, and clears every state.
    bool sizeBuffers(int diffuser, int lineCount, int lineBuffer, int preDelay = 0);
    /// The low-pass, then the high-pass.
    float shapeInput(float mono)
    {
        return plexafx::highPass(m_hp, m_hpK, plexafx::lowPass(m_lp, m_lpK, mono));
    }
    /// The input through the diffuser's sections in series.
    float diffuse(float x);
    /// Writes `mono` into the pre-delay and reads it `m_preDelay` samples
    /// back (0: the sample just written).
    float preDelayed(float mono);
    /// The sample `line` held `m_lineLengths[line]` samples back.
    float lineTap(int line) const
    {
        return m_lines[line].data()[plexafx::wrap(m_lineWrite, m_lineLengths[line], m_lineBuffer)];
    }
    void flushStates();
    /// The feedback of the coupled lines by Time `x` in Reverb and NuVerb
    /// (the rendering in float, the decay's text in double).
    template <class T>
    static T coupledFeedback(T x)
    {
        return T(0.66) - T(0.5) * (T(1) - x) * (T(1) - x);
    }
    /// Their wet gain at Mix `m`: the louder the lines ring, the less.
    float coupledWet(float m) const { return m * 0.25f / (m_fb + 0.5f); }
    /// What the four coupled lines of Reverb and Plate Reverb give the
    /// outputs for one frame.
    struct Coupled
    {
        float y1, y2, d3, d4;
    };
    /// One frame of the four lines, each fed back by fb over the diffused
    /// input `a` and into the others by the sum-and-difference matrix.
    Coupled coupleLines(float a);
    /// The Hi/High EQ low-pass coefficient of the reverbs: 1 - e^(-(90000x³ + 10000) / sr).
    float dampCoefficient(float x, float top = 90000.0f, float floor = 10000.0f) const
    {
        return plexafx::poleCoefficient(top * x * x * x + floor, m_invRate);
    }
    /// The Low EQ high-pass coefficient: `span` x / sr.
    float lowCutCoefficient(float x, float span = 2000.0f) const { return span * x * m_invRate; }

    float m_lp = 0.0f;
    float m_hp = 0.0f;
    float m_lpK = 0.0f;
    float m_hpK = 0.0f;
    plexafx::Buffer m_diffuser;
    int m_diffuserWrite = 0;
    int m_sectionCount = 0;
    int m_sections[MaxSections] = {};
    float m_gains[MaxSections] = {};
    plexafx::Buffer m_lines[MaxLines];
    int m_lineCount = 0;
    int m_lineBuffer = 0;
    int m_lineWrite = 0;
    int m_lineLengths[MaxLines] = {};
    plexafx::Buffer m_pre;
    int m_preWrite = 0;
    int m_preDelay = 0;
    float m_fb = 0.0f;
    /// The coupled lines' outputs of the frame before.
    float m_y[4] = {};
};

/// Code 0, "Reverb".
class FX_Reverb : public FXNetworkReverb
{
public:
    FX_Reverb();
    double decaySeconds() const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;
};

/// Code 9, "NuVerb": a pre-delay inside the diffuser, and lines that carry
/// an all-pass each between an injection tap and their end.
class FX_NuVerb : public FXNetworkReverb
{
public:
    FX_NuVerb();
    double decaySeconds() const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void updateLengths();

    int m_base = 0;     // B
    int m_lineBase = 0; // T
    int m_taps[4] = {};
    float m_lineGain = 0.0f;
    float m_damp = 0.0f;
    float m_z[2] = {};
};

/// Hall Reverb and Plate Reverb: the input pre-delayed (up to 0.4 s), scaled
/// by 0.2 before the filters, a diffuser whose sections are parts of one
/// length, lines of up to a tenth of a second, and the same rows.
class FXPreDelayedReverb : public FXNetworkReverb
{
public:
    /// "Pre Del" in ms; the others as the network shows them.
    void paramText(int index, char* out, size_t size) const override;

protected:
    /// The rows: Mix, Time, Pre Del, HF Damp, Low EQ and Hi EQ; the two differ
    /// in the defaults of Pre Del and Hi EQ.
    FXPreDelayedReverb(const char* title, float preDelay, float highEq);
    /// The length the diffuser and the lines are measured in: 0.09 s.
    static double baseLength(float rate);
    /// Sets `count` diffuser sections at `ratios` of `share` × the base
    /// length, with `gains`, and sizes every buffer: `lineCount` lines of a
    /// tenth of a second, a pre-delay of four, a diffuser as long as its
    /// sections reach (at least a tenth). False when a buffer cannot be had.
    bool prepareNetwork(float rate, double share, const double* ratios, const float* gains, int count, int lineCount);
    /// Rows 3 (Pre Del), 5 (Low EQ) and 6 (Hi EQ); an effect derives its
    /// own rows and leaves the others to it.
    void parameterChanged(int index) override;
    /// What a frame gives the network: the pair summed, pre-delayed, scaled,
    /// shaped and diffused.
    float networkInput(float left, float right)
    {
        return diffuse(shapeInput(0.2f * preDelayed(left + right + plexafx::DenormalGuard)));
    }
};

/// Code 1, "Hall Reverb": six damped combs with negative feedback.
class FX_HallRev : public FXPreDelayedReverb
{
public:
    FX_HallRev();
    double decaySeconds() const override;
    /// The seconds the hall takes to fall 60 dB at Time `x` (Chorus +
    /// Reverb shows it for its inner hall).
    static double decayOf(float x);

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_damp = 0.0f;
    float m_z[6] = {};
};

/// Code 2, "Plate Reverb". Its "HF Damp" is kept and shown but damps
/// nothing.
class FX_PlateRev : public FXPreDelayedReverb
{
public:
    FX_PlateRev();
    double decaySeconds() const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;
};
