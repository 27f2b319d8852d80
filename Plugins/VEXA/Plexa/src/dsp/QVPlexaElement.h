#pragma once
// One element slot of the engine: slots 0 to 63 are the patch's elements,
// 64 to 67 its four effect slots. An element keeps 256 raw parameters
// (normalised 0..1, what the patch stores and the texts show) and the values
// the engine derives from them.
//
// So far an element derives what the engine's render loop reads of it: its
// kind, its mute, its aux-out mode and whether it receives the patch's
// controllers, plus the knob sources the globals feed; the rest of its
// parameters are stored. It holds no effect yet, so closing an effect slot
// runs none.
//
// Threads: raw values may be read and stored on any thread (single atomic
// floats); everything derived is the audio thread's; the name is the main
// thread's.

#include "QVH.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class QVPlexa;
class QVPlexaContent;

class QVPlexaElement : public QVH
{
public:
    static constexpr int ParameterCount = 256;
    static constexpr int NameSize = 32;

    enum class Kind : int { Effect = 0, Drawbar = 1, Sample = 2, Wavetable = 3, FM = 4, Analog = 5, Model = 6 };

    /// Parameter indexes the engine addresses by meaning.
    enum Parameter : int {
        Mute = 0,
        ElementType = 1,
        ReceiveControllers = 2,
        EcoMode = 3,
        KnobInput1 = 14,
        KnobInput2 = 15,
        /// The kind's data selector (effect code, sample, wavetable); 1.0
        /// releases what it holds.
        KindData = 19,
        /// Effect kind: where the element's mix goes besides the patch mix.
        AuxOut = 20,
        /// Rotary-speaker speeds of a single-element patch's knob 2.
        RotaryFast = 23,
        RotarySlow = 26,
        StartPoint = 67,
        MonoMode = 57,
        GlideTime = 78,
        LfoRate = 87,
        Wave = 98,
        Resonance = 104,
        Cutoff = 106,
        FilterEnvelope = 110,
        FilterAttack = 111,
        FilterDecay = 112,
        FilterSustain = 113,
        FilterRelease = 115,
        Attack = 126,
        Decay = 127,
        Sustain = 128,
        Release = 130,
        KnobSource1 = 145,
        KnobSource2 = 146,
    };

    QVPlexaElement(QVPlexaContent* content, QVPlexa* engine, float* context, int outputPairs);
    ~QVPlexaElement() override;
    QVPlexaElement(const QVPlexaElement&) = delete;
    QVPlexaElement& operator=(const QVPlexaElement&) = delete;

    // -- Any thread ----------------------------------------------------------------

    float raw(int index) const { return m_raw[index].load(std::memory_order_relaxed); }
    void storeRaw(int index, float value) { m_raw[index].store(value, std::memory_order_relaxed); }
    /// The knob (1 to 6) feeding knob input 1 or 2, from the raw sources; 0
    /// for none.
    int knobSource(int input) const;

    // -- Audio thread ----------------------------------------------------------------

    /// Stores and applies one parameter.
    void setParameter(int index, float value);
    /// Applies the stored raw value of `index` again.
    void applyParameter(int index);
    void setSampleRate(float rate);
    /// The patch's mono-mode override (0..4); Mono Mode is applied again.
    void setMonoOverride(int mode);
    /// Tempo for the element's effect.
    void setTempo(double tempo, double beatsPerSample);
    /// Runs the element's effect in place on `frames` interleaved stereo
    /// frames; an element without effect leaves the mix alone.
    void processEffect(float* mix, int frames, double position);

    /// 0 to 15; kinds above Model are stored but play nothing.
    Kind kind() const { return Kind(m_kindNumber); }
    bool muted() const { return m_muted; }
    bool receivesControllers() const { return m_receivesControllers; }
    /// Effect kind: 0 off, 1 split, n >= 2 the output n - 2 above the main
    /// pair.
    int auxOut() const { return m_auxOut; }
    int monoOverride() const { return m_monoOverride; }

    // -- Main thread -------------------------------------------------------------------

    const char* name() const { return m_name; }
    /// Copies `text`, cut to 31 bytes.
    void setName(const char* text);
    /// The display text of raw value `x` of parameter `index`.
    void parameterText(int index, float x, char* out, size_t size) const;

private:
    QVPlexaContent* m_content;
    QVPlexa* m_engine;
    float* m_context;
    int m_outputPairs;

    std::atomic<float> m_raw[ParameterCount];
    float m_sampleRate = 44100.0f;

    int m_kindNumber = 0;
    bool m_muted = true;
    bool m_receivesControllers = true;
    int m_auxOut = 0;
    int m_monoOverride = 0;

    char m_name[NameSize] = {};
};
