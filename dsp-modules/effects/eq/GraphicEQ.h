#pragma once
// "GraphicEQ": a stereo ten-band graphic equaliser, octave bands from 31 Hz
// to 16 kHz. Each channel runs a bank of parallel two-pole resonators, one
// per band, whose weighted sum with a low-frequency correction path is the
// output; there is no direct path. A band's weight follows its slider and,
// where a neighbour is cut, is pulled down with it, so neighbouring cuts
// interact as on an analogue graphic EQ.
//
// Only the weights change at run time (the resonators are fixed per sample
// rate), and they glide: one of the eleven gains (ten bands and the output)
// moves a step towards its target per sample, in rotation.
//
// Threads: setParameter on any thread (it writes targets only); prepare and
// process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include <atomic>

class GraphicEQ : public K7Effect
{
public:
    static constexpr int Bands = 10;
    enum Parameter {
        Band31 = 0,
        Band63,
        Band125,
        Band250,
        Band500,
        Band1k,
        Band2k,
        Band4k,
        Band8k,
        Band16k,
        Output,
        ParameterCount
    };

    GraphicEQ(qel::INode* parent, qvStreamInfo* streamInfo);
    ~GraphicEQ() override;

    /// Designs both banks for the rate, clears them and applies every
    /// parameter with the gains already at their targets.
    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// The row of the high-band correction table a rate uses: the rate is
    /// halved (2 rows on) while above 65 kHz, at most twice; one row more
    /// above 46 kHz.
    static int correctionRow(float sampleRate);
    /// Target weight of band i (Bands: the output), for tests and displays.
    float targetGain(int band) const;

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    // The bands of a bank side by side, padded to whole groups of four
    // lanes, so that the resonators run four at a time; the padding lanes
    // have zero coefficients, input and weight.
    static constexpr int Lanes = 12;
    struct Bank
    {
        alignas(16) float b[Lanes] = {};  // resonator: y = b y1 + a y2 + input
        alignas(16) float a[Lanes] = {};
        alignas(16) float y1[Lanes] = {};
        alignas(16) float y2[Lanes] = {};
        alignas(16) float gain[Lanes] = {}; // current weights
        float norm[Bands] = {};             // weight normalisation C
        K7Relaxed<float> target[Bands];
        float x1 = 0.0f, x2 = 0.0f;
        float lowState = 0.0f;
        float outGain = 0.0f;
        K7Relaxed<float> outTarget{0.0f};
    };

    void design(Bank& bank) const;
    void applyLevel(int index);
    float levelOf(int index) const;
    void snapGains();
    void render(const float* const* in, float* const* out, int frames);

    Bank m_banks[2];
    float m_lowCoefficient = 0.0f;
    float m_smoothing = 0.0f;
    // Gain of the low-frequency path: follows band 0 at once; the path's own
    // one-pole state smooths it.
    K7Relaxed<float> m_lowGain{0.0f};
    // Whether the glides were settled during the current silence: cleared
    // (release) by setParameter after it wrote new targets, taken (acquire)
    // by a silent block before it reads them.
    std::atomic<bool> m_targetsApplied{false};
};
