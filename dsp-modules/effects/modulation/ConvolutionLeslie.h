#pragma once
// "ConvolutionLeslie": a rotary speaker by convolution. The mono sum of the
// input is convolved with one of a set of measured impulse responses, the
// set indexed by the rotor's angle; the result is added to both outputs,
// so in place the dry signal stays.
//
// The impulse set is content (a mono 32-bit float sample whose loop length
// is the impulse length and whose frames hold a whole number of impulses),
// loaded at construction through the installed K7ImpulseSource. A set that
// breaks any of these rules, or an impulse longer than the history, is
// treated as not loaded: the module then passes its input.
//
// Threads: construction, destruction and setParameter on the control thread;
// prepare and process on the audio thread.

#include "K7Engine/K7Effect.h"
#include "K7Engine/K7Relaxed.h"

#include "K7Base/k7Random.h"
#include "common/EffectContract.h"
#include "modulation/RotaryImpulses.h"

#include <memory>

class ConvolutionLeslie : public K7Effect
{
public:
    enum Parameter { Speed = 0, ParameterCount };
    /// The longest impulse the history holds.
    static constexpr int MaxImpulseLength = 1024;
    /// The content the module plays.
    static const char* const ImpulsePath;

    ConvolutionLeslie(qel::INode* parent, qvStreamInfo* streamInfo);
    ~ConvolutionLeslie() override;

    bool prepare(qvStreamInfo* info) override;
    void setParameter(int index, float value) override;

    /// Whether a usable impulse set was loaded.
    bool loaded() const { return m_impulses != nullptr; }
    int impulseLength() const { return m_length; }
    int impulseCount() const { return m_count; }
    /// The rotor angle, 0 ... impulse count (tests).
    double angle() const { return m_angle; }

    /// Whether a decoded set can be played: 32-bit float, one channel, a
    /// loop length of 1 ... MaxImpulseLength and a whole number of impulses.
    static bool usable(const K7ImpulseSet& set);

protected:
    void renderBlock(float** in, float** out, int frames, unsigned& flags, int offset) override;

private:
    /// Frames rendered per pass: the history takes this many new samples
    /// before the outputs are convolved.
    static constexpr int Chunk = 128;
    static constexpr int HistorySize = MaxImpulseLength + Chunk;
    /// Floats per aligned vector load, and so the number of history copies.
    static constexpr int Lanes = 8;
    /// One history copy: Lanes floats before index 0, then the history.
    static constexpr int CopyStride = Lanes + HistorySize;

    void render(const float* inL, const float* inR, float* outL, float* outR, int frames);
    void renderChunk(const float* inL, const float* inR, float* outL, float* outR, int frames);
    float* historyCopy(int shift) const { return m_copies + shift * CopyStride + Lanes; }

    K7ImpulseSource* m_source = nullptr;
    void* m_content = nullptr;
    const float* m_impulses = nullptr;
    int m_length = 0;
    int m_count = 0;
    // The impulses and the history copies, aligned for vector loads; made
    // with the impulse set.
    std::unique_ptr<float[]> m_storage;
    // Each impulse rotated left by one (the oldest sample of an output's
    // window meets the impulse's first value), rows m_stride apart.
    float* m_rotated = nullptr;
    int m_stride = 0;
    // The history, newest sample lowest: an output's window is history[w ...
    // w + length - 1], newest to oldest, w = m_write for the newest output.
    // Before the write position reaches the start, the newest length - 1
    // samples move to the end. Copy s holds the history s places lower
    // (copy s [j] = history[j + s]), so that every window starts on an
    // aligned address in one of them: a load that straddles two cache lines
    // costs about two.
    float* m_copies = nullptr;
    int m_write = 0;
    double m_angle = 0.0;
    K7Relaxed<double> m_increment{0.0};
    K7Rand15 m_random;
};
