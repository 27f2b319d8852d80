#pragma once
// Three effects that sweep a resonant filter: the Vintage Filter (a
// saturating four-stage ladder moved by an LFO, an envelope of the input or
// the played notes), the Wah Pedal (a state-variable filter at a pedal
// position, moved by the input's envelope or an LFO) and the TalkBox (two
// formant resonators gliding through a table of vowels). Their slow state
// moves at control steps (every 16 or 32 frames), the filters every frame.
// All three clear the silent flag while their tail runs.

#include "FXBlocks.h"
#include "PlexaFX.h"

#include "K7Base/k7Random.h"

#include <algorithm>

/// What the three share: the clearing tail, and the control steps that move
/// their slow state, counted on across blocks; for the Wah Pedal and the
/// TalkBox also their LFO's Sync and Rate rows (1 and 2).
class FXSweptFilter : public FX
{
protected:
    FXSweptFilter() : FX(TailPattern::Clearing) {}
    /// Starts the control steps afresh: the next frame steps. An effect
    /// clears its own states and then calls it.
    bool prepare(float rate) override;

    /// Splits a block of `count` frames into runs between control steps: a
    /// control step every `period` frames, then `run(first, frames)` for the
    /// frames up to the next one, so the run can keep its filters in locals.
    template <class Control, class Run>
    void controlRuns(int count, int period, Control&& control, Run&& run)
    {
        for (int done = 0; done < count;) {
            if (--m_countdown <= 0) {
                m_countdown = period;
                control();
            }
            const int frames = std::min(count - done, m_countdown);
            run(done, frames);
            m_countdown -= frames - 1;
            done += frames;
        }
    }

    /// Whether the LFO follows the tempo (row 1).
    bool synced() const { return m_values[1] > 0.5f; }
    /// The free LFO's rate (row 2): 0.05 to 20 Hz.
    float freeRate() const;
    /// The synced LFO's phase advance per control step of `period` frames,
    /// for `unitsPerBeat` phase units a beat.
    float syncedStep(int period, double unitsPerBeat) const;
    /// Row 2's text: the beat length while synced, else the rate in Hz.
    void rateText(char* out, size_t size) const;

private:
    int m_countdown = 1;
};

/// Code 70, "Vintage Filter". Follows the engine's held notes through the
/// shared values (its envelope's A-R and A-S-R modes).
class FX_Filter : public FXSweptFilter
{
public:
    FX_Filter();
    void paramText(int index, char* out, size_t size) const override;
    /// The effect's own random numbers (the sample-and-hold LFO).
    K7Rand15& random() { return m_random; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;

private:
    /// One channel's ladder: four stages and the input of the last pass.
    struct Ladder
    {
        float stage[4] = {};
        float input = 0.0f;
        /// What a pass takes, fixed between control steps: the stage
        /// coefficient m, 1 - 2m, m² .. m⁴, and the feedback gain times
        /// 1.0576 and that over 12.
        struct Step
        {
            float m;
            float keep;
            float m2;
            float m3;
            float m4;
            float feedback;
            float feedbackCubic;
        };
        /// One pass on `in`; gives the input after the feedback.
        float pass(float in, const Step& step);
        /// The output the mode's tap index chooses, `d` the last pass's input.
        float tap(int index, float d) const;
    };
    enum class Envelope { Follow, AttackRelease, AttackSustainRelease, LfoRate, LfoAndEnvelope };
    /// The envelope's note state: attacking, released, or no key held.
    enum class NoteState { Attack, Release, NoKey };

    void controlStep(float limit, float resonance);
    void updateTarget();
    bool stereo() const { return m_values[11] > 0.5f; }

    Ladder m_ladder[2];
    float m_m = 0.0f;
    float m_fb = 0.0f;
    float m_target = 0.0f;
    float m_logCutoff = 0.0f;
    float m_logRate = 0.0f;
    float m_lfoPhase = 0.0f;
    float m_lfoStep = 0.0f;
    float m_hold = 0.0f;
    float m_lfoDepth = 0.0f;
    bool m_sampleAndHold = true;
    float m_envDepth = 0.0f;
    float m_env = 0.0f;
    NoteState m_note = NoteState::Release;
    Envelope m_mode = Envelope::Follow;
    float m_attack = 0.0f;
    float m_release = 0.0f;
    float m_energy = 0.0f;
    int m_tap = 0;
    bool m_startAtTarget = true;
    K7Rand15 m_random;
};

/// Code 71, "Wah Pedal". Its parameters start at the base's values.
class FX_Wah : public FXSweptFilter
{
public:
    FX_Wah();
    void paramText(int index, char* out, size_t size) const override;
    /// The filter coefficient the pedal has reached.
    float coefficient() const { return m_coefficient; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;
    void idle(int count) override;

private:
    enum class Mode { Auto, Pedal, Modulated };
    struct Channel
    {
        float lp = 0.0f;
        float low = 0.0f;
        float band = 0.0f;
    };

    void controlStep(float decay, float step, bool tempoSynced);

    Channel m_channel[2];
    Mode m_mode = Mode::Auto;
    float m_coefficient = 0.1f;
    // The coefficient the filter runs with: limited where a low rate would
    // make the section unstable.
    float m_stable = 0.1f;
    float m_minimum = 0.0f;
    float m_span = 0.0f;
    float m_smoothing = 0.0f;
    float m_onePole = 0.0f;
    float m_pedal = 0.0f;
    float m_depth = 0.0f;
    float m_damping = 0.0f;
    float m_tracking = 0.0f;
    float m_trackingDecay = 0.0f;
    float m_phase = 0.0f;
    float m_env = 0.0f;
    float m_energy = 0.0f;
    double m_syncCycles = 0.0;
    float m_syncOffset = 0.0f;
};

/// Code 72, "TalkBox".
class FX_TalkBox : public FXSweptFilter
{
public:
    FX_TalkBox();
    void paramText(int index, char* out, size_t size) const override;
    /// Where the last control step stood in the vowel table (0..18).
    float tablePosition() const { return m_position; }

protected:
    bool prepare(float rate) override;
    void render(float* frames, int count, double songPosition) override;
    void parameterChanged(int index) override;
    void idle(int count) override;

private:
    struct Channel
    {
        float low1 = 0.0f;
        float band1 = 0.0f;
        float low2 = 0.0f;
        float band2 = 0.0f;
    };

    void controlStep(float step);

    Channel m_channel[2];
    float m_twoPiOverRate = 0.0f;
    float m_phase = 0.0f;
    float m_depth = 0.0f;
    float m_vowel = 0.0f;
    float m_envMod = 0.0f;
    float m_env = 0.0f;
    float m_attack = 0.0f;
    float m_release = 0.0f;
    float m_sum = 0.0f;
    float m_c1 = 0.0f;
    float m_c2 = 0.0f;
    float m_stable1 = 0.0f;
    float m_stable2 = 0.0f;
    float m_position = 0.0f;
};
