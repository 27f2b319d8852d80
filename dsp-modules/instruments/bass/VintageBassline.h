#pragma once
// "VintageBassline": a monophonic acid bass. One band-limited oscillator
// morphs from a saw with an octave step (Waveform 0) through a saw (0.5) to
// a square (1); a square sub-octave rides on its wrap steps. A resonant
// two-pole low-pass with a decaying envelope, accent and slide taken from
// the notes themselves (velocity above 100 accents; a note pressed while
// another is held slides to it without restarting anything), a drive of
// two kinds, a DC blocker and a panner follow.
//
// The module plays its single voice itself: it takes no voice from the
// pool. Held notes live on a MonoNoteStack.
//
// Threads: setParameter on the control thread (or the audio thread); what it
// derives is kept in relaxed atomics the audio thread reads per block or per
// sample. receiveMidi, process and prepare run on the audio thread.

#include "common/K7Instrument.h"

#include "K7Dsp/BlepBuffer.h"
#include "K7Engine/K7Relaxed.h"
#include "K7Engine/MonoNoteStack.h"

#include <cstdint>

/// The oscillator alone: a phase that counts down from 1 to 0 per cycle,
/// a wrap step (carrying the sub-octave) and a pulse edge whose heights
/// follow the wave shape w (1.5 saw with an octave step, 1 saw, 0 square).
/// derivative() gives what the owner integrates: the band-limited steps
/// minus the ramp w x increment.
struct BasslineOscillator
{
    void reset();
    /// One sample at phase increment i (above 0).
    float derivative(float i);

    float w = 1.0f;
    /// 0.71 x Sub-Octave: the wrap steps then alternate 1 + s and 1 - s.
    float subLevel = 0.0f;
    float phase = 0.5f;
    float pulsePoint = 0.5f;
    /// Signed height of the next sub-octave step.
    float subState = 0.0f;
    /// The pulse edge of this cycle was placed.
    bool edgePlaced = false;
    BlepBuffer steps;
};

class VintageBassline : public K7Instrument
{
public:
    enum Parameter {
        Wave = 0, Sub, Glide, Cutoff, Reso, EnvMod, Invert, Decay, AccentDecay, AccentLevel, Drive, DriveType,
        Level, ParameterCount
    };
    enum class DriveKind { Full = 0, Bright = 1 };

    /// Velocities above this accent a note.
    static constexpr int AccentVelocity = 100;

    VintageBassline(qel::INode* parent, qvStreamInfo* streamInfo);
    ~VintageBassline() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;
    bool receiveMidi(const uint8_t* event) override;
    /// 'CADi' (five words), 'CADs' (the display frame); 'rand' answers
    /// nothing until randomizer models exist; others nothing.
    const void* getData(int id, int& length) override;

    /// What the audio thread last left (tests read them between blocks).
    float ampEnvelope() const { return m_a; }
    float filterEnvelope() const { return m_filterEnv; }
    /// Phase increment per sample of the oscillator now.
    float phaseIncrement() const { return m_current * m_pitchFactor; }
    float targetIncrement() const { return m_target; }
    /// The NRPN value slot 0 ... 4; 255 unset.
    int nrpnValue(int slot) const { return slot >= 0 && slot < 5 ? m_nrpnValues[slot] : -1; }

protected:
    bool render(const Block& block) override;

private:
    void apply(int index, float x);
    void noteOn(const uint8_t* event, int kind);
    void noteOff(int key);
    void releaseAll();
    void controller(int number, int value);
    float increment(float key) const;

    // Derived on the parameter's thread, read by the audio thread.
    K7Relaxed<float> m_inverseRate{1.0f / 44100.0f};
    K7Relaxed<float> m_w{1.0f};
    K7Relaxed<float> m_subLevel{0.0f};
    K7Relaxed<float> m_cutoff{0.0f};
    K7Relaxed<float> m_resonance{0.0f};
    K7Relaxed<float> m_envAmount{0.0f};
    K7Relaxed<float> m_decayFactor{0.0f};
    K7Relaxed<float> m_accentDecayFactor{0.0f};
    K7Relaxed<float> m_accentLevel{0.0f};
    K7Relaxed<float> m_drive{1.0f};
    K7Relaxed<float> m_driveLimit{40.0f};
    K7Relaxed<int> m_driveType{0};
    K7Relaxed<float> m_level{0.0f};
    K7Relaxed<float> m_glideFactor{0.0f};
    K7Relaxed<float> m_edgeFactor{0.0f};
    K7Relaxed<float> m_volume{1.0f};

    // Audio thread.
    MonoNoteStack m_notes;
    bool m_retrigger = false;
    bool m_gliding = false;
    int32_t m_nrpn = -1;
    bool m_nrpnWritten = false;
    uint8_t m_nrpnValues[5] = {255, 255, 255, 255, 255};
    BasslineOscillator m_osc;
    float m_pitchFactor = 0.5f;
    float m_target = 0.0f;
    float m_current = 0.0f;
    float m_integrator = 0.0f;
    float m_filterEnv = 0.0f;
    bool m_accentDecay = false;
    float m_band = 0.0f;
    float m_low = 0.0f;
    float m_previous = 0.0f;
    float m_smoother = 0.0f;
    float m_a = 0.0f;
    float m_ampDecay = 1.0f;
    float m_accentAmpDecay = 1.0f;
    float m_normalDecay = 1.0f;
    float m_ampSmoothing = 0.0f;
    float m_smoothedAmp = 0.0f;
    float m_panTarget = 0.5f;
    float m_pan = 0.5f;
    float m_panSpeed = 0.0f;
    float m_currentDrive = 1.0f;
    float m_dc = 0.0f;
    float m_leak = 0.0f;
    float m_currentLevel = 0.0f;
    float m_rampRate = 0.0f;
    float m_silence = 100.0f;
    std::atomic<int32_t> m_frame{0};
    int32_t m_frameAnswer = 0;
    int32_t m_display[5] = {1, 1, 1, 1, 4};
};
