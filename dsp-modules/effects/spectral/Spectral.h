#pragma once
// "Spectral": a gate, a ceiling and a band filter applied bin by bin to the
// spectrum of the left input (2048-point frames, three overlapping), with
// per-bin attack and release and the random muting ("dissolving") of bins.
// The result goes to both outputs, one frame (2048 samples) late.
//
// Threads: setParameter on the control thread; prepare and process (with
// the frames' spectrum step) on the audio thread.

#include "K7Dsp/FourierTransform.h"
#include "K7Base/k7Random.h"
#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

class Spectral : public K7Effect
{
public:
    enum Parameter { MinFreq = 0, MaxFreq, MinLev, MaxLev, Attack, Release, Dissolve, Sync, Rate, ParameterCount };
    static constexpr int FrameSize = 2048;
    static constexpr int Overlap = 3;
    static constexpr int Bins = FrameSize / 2;

    Spectral(qel::INode* parent, qvStreamInfo* streamInfo);
    ~Spectral() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// The smoothed gain of a bin (tests).
    float binGain(int bin) const { return m_gain[bin]; }

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    class Frames : public OverlapFFT
    {
    public:
        // Real frames and a spectrum kept Hermitian: the half-size transform
        // serves.
        explicit Frames(Spectral& owner) : OverlapFFT(Transform::Packed), m_owner(owner) {}

    protected:
        void spectrum(float* bins, int length) override { m_owner.shapeSpectrum(bins, length); }

    private:
        Spectral& m_owner;
    };

    void apply(int index);
    void shapeSpectrum(float* bins, int length);
    bool inBand(int index, int low, int high) const;

    Frames m_frames{*this};
    float m_gain[Bins] = {};
    float m_power[Bins] = {};
    bool m_muted[Bins] = {};
    float m_dissolvePhase = 0.0f;
    /// The dissolve's draws: K7Rand15's sequence from kSpectralSeed, its
    /// state kept here so that a frame with nothing to mute skips its draws
    /// in one jump.
    uint32_t m_randomState = 0;
    // Band limits as indices into the interleaved (re, im) bins: two per bin.
    K7Relaxed<int> m_low{0};
    K7Relaxed<int> m_high{0};
    K7Relaxed<float> m_gate{0.0f};
    K7Relaxed<float> m_ceiling{1.0f};
    K7Relaxed<float> m_attack{1.0f};
    K7Relaxed<float> m_release{1.0f};
    K7Relaxed<float> m_dissolve{0.0f};
    K7Relaxed<float> m_dissolveStep{1.0f};
};
