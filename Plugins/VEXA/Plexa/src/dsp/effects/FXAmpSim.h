#pragma once
// Code 103, "Amp Simulator": a guitar or bass amplifier with its cabinet.
// An asymmetric clipping input stage, a two-tap comb for the cabinet's
// reflections, two cabinet filters, a treble control and a feedback loop
// tuned to the held note's period, so that a held note sustains like an
// amplifier close to its speaker. Eight models set the filter and comb
// constants.
//
// It follows the engine's mono pitch (the first shared value): while a key
// is held it processes every block, silent or not, so the loop rings on. At
// Mix 0 it does nothing at all.

#include "FXBlocks.h"
#include "PlexaFX.h"

class FX_AmpSim : public FX
{
public:
    FX_AmpSim();
    void paramText(int index, char* out, size_t size) const override;

    /// The input stage's clipper: positive excursions stop at 0.6, negative
    /// ones at -0.3.
    static float clip(float x);
    /// Writes `v` into the left comb line and gives what the cabinet hears
    /// of it: v and the model's two taps. The line then moves on a frame.
    float combStep(float v);
    /// The feedback loop's delay in samples, whole and fraction.
    int loopDelay() const { return m_delay; }
    float loopFraction() const { return m_fraction; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;
    BlockStart startBlock() override;

private:
    struct Model
    {
        const char* name;
        float inputHz;
        float inputDamping;
        float tap1Seconds;
        float tap1Gain;
        float tap2Seconds;
        float tap2Gain;
        float cabinetHz;
        float cabinetDamping;
        float outputK;
    };
    struct Channel
    {
        float band1 = 0.0f, low1 = 0.0f;
        float band2 = 0.0f, low2 = 0.0f, previous = 0.0f;
        float band3 = 0.0f, low3 = 0.0f;
    };
    static const Model Models[8];

    int modelIndex() const;
    void updateModel();
    /// One channel from its loop sum `k` to its output y; `comb` its line.
    float amp(Channel& c, float* comb, float k, float& h);
    float tap(const float* comb) const;

    plexafx::Buffer m_loop;   // int(0.05 sr) + a guard entry
    plexafx::Buffer m_comb[2];
    int m_loopLength = 1;
    int m_combLength = 1;
    int m_loopWrite = 0;
    int m_combWrite = 0;
    int m_delay = 1;
    float m_fraction = 0.0f;
    float m_recirculation = 0.0f;
    float m_lastPitch = -10.0f;
    float m_lowPass = 0.0f;
    float m_lowPassK = 0.0f;
    Channel m_channel[2];

    float m_drive = 1.0f;
    float m_feedback = 0.0f;
    float m_treble = 0.0f;
    bool m_stereo = false;
    float m_k1 = 0.0f, m_damping1 = 0.0f;
    int m_tap1 = 0, m_tap2 = 0;
    float m_gain1 = 0.0f, m_gain2 = 0.0f;
    float m_k2 = 0.0f, m_damping2 = 0.0f;
    float m_k3 = 0.0f;
};
