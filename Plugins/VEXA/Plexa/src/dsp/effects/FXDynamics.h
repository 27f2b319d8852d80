#pragma once
// Six level-controlling effects, each with one detector for both channels
// (one gain for the pair): the Limiter, Compressor, Multiband compressor,
// Punch, Maximizer (a look-ahead limiter) and Gate. Each keeps running for
// its tail after the input fell silent and clears the silent flag meanwhile;
// once the tail is over silent blocks pass untouched and the effects whose
// detectors would otherwise wake to a stale level clear them.

#include "FXBlocks.h"
#include "PlexaFX.h"

/// What the six share: their silent-flag handling, a tail in tenths of a
/// second, the text of row 0 (the output level, ±20 dB; the Maximizer's
/// row 0 is its drive) and the input level detectors.
class FXDynamics : public FX
{
public:
    void paramText(int index, char* out, size_t size) const override;

protected:
    /// The most detectors an effect keeps (the multiband's one per band).
    static constexpr int MaxDetectors = 3;

    explicit FXDynamics(int tailTenths = 1);
    /// Sets the tail and clears the detectors; an effect clears its other
    /// states and then calls it.
    bool prepare(float rate) override;
    /// Clears the detectors: after a silent stretch the next sound must not
    /// find them at the level the last one left.
    void idle(int count) override;

    /// The input level each detector follows (one for both channels). The
    /// Punch's and the Maximizer's followers are their own: they run down
    /// through silence unattended.
    float m_detector[MaxDetectors] = {};

private:
    int m_tailTenths;
};

/// Code 90, "Limiter".
class FX_Limiter : public FXDynamics
{
public:
    FX_Limiter();
    void paramText(int index, char* out, size_t size) const override;

protected:
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_output = 1.0f;
    float m_drive = 2.0f;
    float m_attack = 0.0f;
    float m_release = 0.0f;
};

/// Code 91, "Compressor".
class FX_Compressor : public FXDynamics
{
public:
    FX_Compressor();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_output = 1.0f;
    float m_threshold = 1.0f;
    float m_ratio = 0.0f;
    float m_attack = 0.0f;
    float m_releaseTarget = 1.0f;
    float m_multiplier = 1.0f;
};

/// Code 92, "Multiband": three bands split at about 40 Hz and 2.9 kHz, each
/// compressed by its own envelope.
class FX_MultiBand : public FXDynamics
{
public:
    FX_MultiBand();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    enum Band { High, Mid, Low, BandCount };
    static_assert(BandCount <= MaxDetectors, "a detector per band");
    void updateGains();

    float m_upper[2] = {};
    float m_lower[2] = {};
    float m_upperK = 0.0f;
    float m_lowerK = 0.0f;
    float m_gain[BandCount] = {};
    float m_attack = 0.0f;
    float m_release = 0.0f;
    float m_drive = 0.0f;
};

/// Code 93, "Punch": a peak compressor with make-up gain.
class FX_Punch : public FXDynamics
{
public:
    FX_Punch();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    void recompute();

    unsigned m_requested = 0;
    unsigned m_applied = ~0u;
    float m_threshold = 0.25f;
    float m_curve = 0.0f;  // t e
    float m_flat = 1.0f;   // 1 - e
    float m_makeUp = 1.0f;
    float m_output = 1.0f;
    float m_attack = 0.0f;
    float m_release = 0.0f;
    float m_decay = 1.0f;
    float m_env = 0.0f;
    float m_gain = 1.0f;
};

/// Code 94, "Maximizer": the input delayed by seven segments while the gain
/// ramps down ahead of the peaks coming.
class FX_Maximizer : public FXDynamics
{
public:
    FX_Maximizer();
    void paramText(int index, char* out, size_t size) const override;
    /// Frames between the input and its output.
    int delay() const { return 7 * m_segment; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    static constexpr int Peaks = 8;

    plexafx::Buffer m_buffer; // interleaved frames
    int m_frames = 0; // its length in frames
    int m_write = 0;
    int m_segment = 1;
    int m_counter = 0;
    float m_segmentPeak = 0.0f;
    float m_peaks[Peaks] = {};
    int m_ring = 0;
    float m_drive = 1.0f;
    float m_output = 1.0f;
    float m_target = 1.0f;
    float m_step = 0.0f;
    float m_ramp = 1.0f;
    float m_follower = 1.0f;
    float m_acceleration = 0.0f;
    float m_release = 0.0f;
};

/// Code 95, "Gate": opens above the threshold, and once open stays open
/// 50 ms after the level fell below 0.7 times it.
class FX_Gate : public FXDynamics
{
public:
    FX_Gate();
    void paramText(int index, char* out, size_t size) const override;

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    float m_open = 1.0f;
    float m_closed = 0.0f;
    float m_threshold = 0.0f;
    float m_attack = 0.0f;
    float m_release = 0.0f;
    int m_holdLength = 0;
    int m_hold = 0;
    float m_gain = 0.0f;
};
