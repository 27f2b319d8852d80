#pragma once
// The reverbs that do not follow the network plan: the stereo room of four
// all-pass chains, the gated reverb, the swelling reverse reverb, two
// all-pass spaces and the tuned comb resonators. The room and the
// resonators run with the output check; the other four count their whole
// tail as sound (TailPattern::Clearing).

#include "FXBlocks.h"
#include "PlexaFX.h"

/// Code 3, "Room Reverb" (title "Fennverb"): four cross-fed chains of six
/// all-pass sections.
class FX_Fennverb : public FX
{
public:
    FX_Fennverb();
    /// "Time" shows the seconds the room takes to fall 60 dB below 1 kHz.
    void paramText(int index, char* out, size_t size) const override;
    double decaySeconds() const;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void setSize(float size);

    plexafx::Buffer m_pre[2];
    plexafx::Buffer m_chains[4];
    int m_length = 0;
    int m_write = 0;
    int m_preDelay = 0;
    int m_sections[4][6] = {};
    float m_size = -1.0f;
    int m_sizeCountdown = 0;
    bool m_processedSinceRate = false;
    float m_cross = 0.0f;
    float m_damp = 0.0f;
    float m_lpK = 0.0f;
    float m_hpK = 0.0f;
    float m_lp[2] = {};
    float m_hp[2] = {};
    float m_o[4] = {};
};

/// Code 5, "Non-Linear Reverb": a diffused input whose echoes five gate lines
/// cut off after a whole number of their periods.
class FX_NonLinRev : public FX
{
public:
    FX_NonLinRev();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    plexafx::Buffer m_diffuser;
    plexafx::Buffer m_gates[5];
    int m_diffuserWrite = 0;
    int m_gateWrite = 0;
    int m_sections[4] = {};
    int m_unit = 1;
    /// The Time that set the buffers' lengths; another one rebuilds them at
    /// the next block.
    float m_appliedTime = -1.0f;
    float m_lpK = 0.0f;
    float m_hpK = 0.0f;
    float m_lp = 0.0f;
    float m_hp = 0.0f;
};

/// Code 4, "Reverse Reverb": a reverb that swells into a delayed copy of the
/// input.
class FX_ReverseVerb : public FX
{
public:
    FX_ReverseVerb();
    void setTempo(float beatsPerMinute, float beatsPerSample) override;
    void paramText(int index, char* out, size_t size) const override;
    /// The length (samples) in use.
    int length() const { return m_length; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void updateTarget();
    void takeLength(int length);

    plexafx::Buffer m_history;
    plexafx::Buffer m_diffuser;
    int m_historyFrames = 0;
    int m_historyWrite = 0;
    int m_diffuserWrite = 0;
    int m_target = 0;
    int m_length = 0;
    int m_sections[12] = {};
    /// Grows by each block; a new length waits until it is positive.
    int m_changeCounter = 1;
    bool m_takeAtOnce = false;
    float m_g = 0.0f;
    float m_wetGain = 0.0f;
};

/// Codes 6 "Early Reflections" and 8 "Overheads": all-pass spaces.
class FX_EarlyRef : public FX
{
public:
    FX_EarlyRef();
    void paramText(int index, char* out, size_t size) const override;

protected:
    explicit FX_EarlyRef(bool overheads);
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

    const bool m_overheads;
    plexafx::Buffer m_diffuser;
    int m_write = 0;
    float m_base = 10.0f; // e
    float m_lpK = 0.0f;
    float m_hpK = 0.0f;
    float m_lp = 0.0f;
    float m_hp = 0.0f;

private:
    float m_k = 0.0f;
};

class FX_Overheads : public FX_EarlyRef
{
public:
    FX_Overheads();

protected:
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_w = 0.3f;
    float m_q = 0.75f;
};

/// Code 7, "Tuned Resonators": up to seven combs tuned to a root and a
/// scale, or to the held key.
class FX_Resonators : public FX
{
public:
    static constexpr int MaxBands = 7;

    FX_Resonators();
    void paramName(int index, char* out, size_t size) const override;
    void paramText(int index, char* out, size_t size) const override;
    /// How many resonators sound.
    int bands() const { return m_bands; }
    /// The left weight of resonator `band`.
    float leftWeight(int band) const { return m_pan[band]; }
    /// The period (samples) of resonator `band` before key tracking.
    float period(int band) const { return m_period[band]; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void updatePeriods();
    void updatePan();

    plexafx::Buffer m_lines[MaxBands];
    int m_lineLength = 0;
    int m_write = 0;
    int m_bands = 1;
    float m_period[MaxBands] = {};
    float m_pan[MaxBands] = {};
    float m_factor = 1.0f;
    float m_z[MaxBands] = {};
    float m_hp = 0.0f;
    float m_damp = 0.0f;
};
