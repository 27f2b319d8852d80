#pragma once
// Two delays whose repeats are reshaped on their way back into the line:
// the Tape Delay (four playback heads, a feedback limiter, tape filtering
// and a drifting short delay for wow) and the Grain Delay (two crossfading
// grain readers that replay the line at another speed, with random,
// alternating, envelope or LFO modulation of pitch, delay and pan). Each
// draws its random values from a generator of its own. Both run with the
// output check and keep their tail for the line's length plus the base tail.

#include "FXBlocks.h"
#include "PlexaFX.h"

#include "K7Base/k7Random.h"

/// Code 13, "Tape Delay".
class FX_TapeDel : public FX
{
public:
    FX_TapeDel();
    void setTempo(float beatsPerMinute, float beatsPerSample) override;
    void paramText(int index, char* out, size_t size) const override;
    /// Where head `head` (0..3) reads, in samples back.
    int head(int head) const { return m_heads[head]; }
    /// The tape length D (samples).
    float tapeLength() const { return m_tape; }
    /// The effect's own random numbers; seeded alike, two tapes drift alike.
    K7Rand15& random() { return m_random; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    static constexpr int RingSize = 256;

    void updateHeads();
    void newWowStep();

    plexafx::Buffer m_line;
    int m_lineLength = 0;
    int m_write = 0;
    int m_heads[4] = {};
    float m_tape = 0.0f;
    float m_pan = 0.5f;
    float m_level34 = 0.0f;
    // The wow: a short ring read at a drifting distance behind its writes.
    float m_ring[RingSize + 2] = {};
    int m_ringWrite = RingSize - 1;
    int m_readIndex = 0;
    float m_readFraction = 0.0f;
    float m_readStep = 0.0f;
    float m_wowRange = 0.0f;
    float m_wowDepth = 0.0f;
    // The feedback limiter and the tape filters.
    float m_level = 1.0f;
    float m_levelK = 0.0f;
    float m_lpK = 0.0f;
    float m_hpK = 0.0f;
    float m_low = 0.0f;
    float m_high = 0.0f;
    K7Rand15 m_random;
};

/// Code 15, "Grain Delay".
class FX_GrainDel : public FX
{
public:
    FX_GrainDel();
    void setTempo(float beatsPerMinute, float beatsPerSample) override;
    void paramText(int index, char* out, size_t size) const override;
    /// The step of the newest grain (samples per frame: -1 plays at the
    /// speed it was written).
    double grainStep() const { return m_voice[0].step; }
    /// Grains started since the rate was set.
    long grainCount() const { return m_grains; }
    K7Rand15& random() { return m_random; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    struct Voice
    {
        double position = 0.0;
        double step = 0.0;
        float pan = 0.5f;
    };

    void updateDelay();
    void startGrain();
    float read(double position) const;

    plexafx::Buffer m_line;
    int m_lineLength = 0; // N; the word after it mirrors the first
    int m_write = 0;
    Voice m_voice[2]; // A (the newest), B
    float m_window = 0.0f;
    float m_decrement = 0.0f;
    int m_alternate = 0;
    long m_grains = 0;
    float m_delay = 0.0f; // seconds
    float m_lfoPhase = 0.0f;
    float m_lfoStep = 0.0f;
    float m_envelope = 0.0f;
    float m_envelopeK = 0.0f;
    float m_dc[2] = {};
    K7Rand15 m_random;
};
