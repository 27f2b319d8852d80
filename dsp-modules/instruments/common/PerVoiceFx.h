#pragma once
// The insert effects of a drum pad: 13 cheap sample-by-sample types (none,
// EQ, parametric EQ, filter, limiter, compressor, gate, autopan, phaser,
// clipper, tube, bit crusher, ring modulator), three slots per pad, run in
// place over the pad's summed stereo audio, 48 of them per block.
//
// PerVoiceFxParams holds one slot's type and the coefficients derived from
// its four parameters (p5 and p6 belong to no type); PerVoiceFxState runs
// the effect with its filter memories and ramped gains. The parameter
// values themselves live in the owning module's value array: the params
// only point at them.
//
// Threads: setType and setParameter on the control thread, prepare on the
// audio thread at a stream change (or at construction), process on the
// audio thread. Coefficients are relaxed atomics read once per block (or
// per frame): a block may combine an old and a new coefficient of the same
// slot, which for these one-pole and state-variable filters is a step in
// the sound, never an unstable filter. Costly maths (exp, cos, square
// roots) runs only on parameter changes, once per block for the ramps,
// every 32 frames (the filter's envelope) or every 100 frames (the LFOs).
// process allocates nothing.

#include "K7Base/k7Random.h"
#include "K7Engine/K7Relaxed.h"

#include <atomic>
#include <cstdint>

class qvParameterType;

enum class PerVoiceFxType : int32_t {
    None = 0,
    EQ,
    ParaEQ,
    Filter,
    Limiter,
    Comp,
    Gate,
    Autopan,
    Phaser,
    Clip,
    Tube,
    Crush,
    RingMod,
};

class PerVoiceFxParams
{
public:
    static constexpr int TypeCount = 13;
    static constexpr int ValueCount = 6;
    /// The slot type parameter's list text.
    static const char* const TypeList;

    struct ParameterInfo
    {
        const char* label;
        float defaultValue;
        const qvParameterType* type;
    };

    PerVoiceFxParams();
    virtual ~PerVoiceFxParams();

    /// inverseRate = 1 / sample rate. With values (the slot's six values in
    /// the module's value array) the pointer, the rate and the ramp step are
    /// taken; then every type's coefficients are computed from the values of
    /// this moment and the type is left at None: the owner sets the real
    /// type afterwards.
    void prepare(float inverseRate, int blockSize, const std::atomic<float>* values);
    /// Only the index: the new type runs with the coefficients computed for
    /// it last.
    void setType(PerVoiceFxType type);
    /// Recomputes what parameter index (0 ... 3) drives under the current
    /// type; other indexes and None do nothing.
    void setParameter(int index, float value);
    /// Label, default and display type of parameter index (0 ... 5) under
    /// the current type; an unused one is blank (empty label, default 0.5,
    /// a 0 ... 1 type that shows nothing).
    ParameterInfo parameterInfo(int index) const;
    static ParameterInfo parameterInfo(PerVoiceFxType type, int index);

    PerVoiceFxType type() const { return PerVoiceFxType(m_type.get()); }
    float inverseRate() const { return m_inverseRate.get(); }
    float rampStep() const { return m_rampStep.get(); }

    using R = K7Relaxed<float>;
    /// Per type, what its parameters derive (read by the state).
    struct Coefficients
    {
        struct
        {
            R lowGain, lowCoef, highGain, highCoef, midGain, damping, midCoef;
        } eq;
        struct
        {
            R gain, damping, coef;
        } paraEq;
        struct
        {
            R base, k, highPass, mix, envAmount;
        } filter;
        struct Dynamics
        {
            R drive, level, attack, release;
        } limiter, comp;
        struct
        {
            R threshold, range, attack, release, holdStep;
        } gate;
        struct
        {
            R phaseStep, depth, trem, width;
        } autopan;
        struct
        {
            R phaseStep, span, base, mix, feedback;
        } phaser;
        struct Drive
        {
            R drive, tone, level, thru, crossover;
        } clip, tube;
        struct
        {
            R step, random, levels, offset, mix;
        } crush;
        struct
        {
            R phaseStep, fmod, noise, mix;
        } ringMod;
        /// Type-independent: the filter's envelope follower and the
        /// crusher's DC tracking.
        R envelopeAttack, envelopeRelease, dcTracking;
    };
    const Coefficients& coefficients() const { return m_c; }

    /// The LFO types recompute their targets once per this many frames and
    /// move to them by the reciprocal per frame.
    static constexpr int ControlInterval = 100;

private:
    float valueOf(int index, int given, float givenValue) const;
    void derive(int index);

    K7Relaxed<int32_t> m_type{0};
    K7Relaxed<const std::atomic<float>*> m_values{nullptr};
    R m_inverseRate{1.0f / 44100.0f};
    R m_rampStep{32.0f / 44100.0f};
    Coefficients m_c;
};

class PerVoiceFxState
{
public:
    static constexpr int StateValues = 16;

    /// Binds to params (null keeps the current ones), takes their type,
    /// clears the memories and lets ramped values start at their targets.
    void reset(const PerVoiceFxParams* params);
    /// frames interleaved stereo frames in place. A type change since the
    /// last reset resets first; None leaves the audio as it is.
    void process(float* frames, int count);

    PerVoiceFxType type() const { return m_type; }

private:
    void processEq(float* x, int n);
    void processParaEq(float* x, int n);
    void processFilter(float* x, int n);
    void processLimiter(float* x, int n);
    void processComp(float* x, int n);
    void processGate(float* x, int n);
    void processAutopan(float* x, int n);
    void processPhaser(float* x, int n);
    void processClip(float* x, int n);
    void processTube(float* x, int n);
    void processCrush(float* x, int n);
    void processRingMod(float* x, int n);

    const PerVoiceFxParams* m_params = nullptr;
    PerVoiceFxType m_type = PerVoiceFxType::None;
    /// The type's memories, ramp currents and counters.
    float m_s[StateValues] = {};
    K7Rand15 m_random;
};
