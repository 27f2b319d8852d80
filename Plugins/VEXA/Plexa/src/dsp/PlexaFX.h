#pragma once
// An insert effect of the synth, as an Effect element drives it: created by
// code through createFX, then given the tempo, the engine's shared values,
// the sample rate and its twelve parameters, and run in place on
// interleaved stereo frames. The effects themselves derive from FX.
//
// Threads: an effect is built and configured on the main thread (setSampleRate
// allocates its buffers); once handed to the audio thread, only that thread
// calls it, except during a format change (setSampleRate in prepare).

#include <cstddef>
#include <cstdint>

class FX
{
public:
    static constexpr int ParameterCount = 12;

    FX() = default;
    virtual ~FX();
    FX(const FX&) = delete;
    FX& operator=(const FX&) = delete;

    /// Sizes and clears the effect's buffers for `rate`, then applies its
    /// twelve values again.
    virtual void setSampleRate(float rate);
    /// The engine's block of shared values (its first float the mono pitch);
    /// it outlives the effect.
    virtual void setSharedValues(float* block);
    virtual void setTempo(float beatsPerMinute, float beatsPerSample);
    /// Processes `count` interleaved stereo frames in place. `silent` says
    /// on entry whether the input is silence and on return whether the
    /// output is.
    virtual void process(float* frames, int count, double songPosition, uint8_t* silent);
    /// Stores value `index` (0..11) and derives what depends on it.
    virtual void setParam(int index, float value);
    float getParam(int index) const;
    /// The name of parameter `index`; index -1 gives the effect's title.
    /// Cut to `size` and terminated.
    virtual void paramName(int index, char* out, size_t size) const;
    /// The text of parameter `index`'s current value.
    virtual void paramText(int index, char* out, size_t size) const;

protected:
    float m_values[ParameterCount] = {};
};

/// The factory of the synth's effects. With `menuName`, writes the menu name
/// of `code` (cut to `size`) and creates nothing; without, creates the
/// effect of `code`. Null, and the name left as it was, for a code that has
/// no effect.
FX* createFX(int code, char* menuName = nullptr, size_t size = 0);

/// How an engine creates effects: createFX, unless a test gives another.
using PlexaEffectFactory = FX* (*)(int code);
