#pragma once
// One input route of a mixer channel: a source channel's output Buffer and
// one gain per source channel. The mixer-channel controller creates it (a
// channel's main route into the Master channels, an aux send, a Master's
// route into Out), writes the target gains, and hands it to the receiving
// channel's addInput; the receiving channel mixes it in every block.
//
// Gain ramps: the engine keeps the gains it applied last (current gains) and
// moves them towards the targets by the fraction frames x rampFactor of the
// remaining distance per block (a one-pole approach with a time constant of
// 1/32 s), landing exactly on a target once within 0.0001.
//
// Threads: the target gains are written by the GUI thread and read by the
// audio thread (each one atomic float: a single value, only ever displayed
// or ramped towards, so no ordering with other data is needed: relaxed).
// The current gains belong to the audio thread. The ramp factor is written
// by the GUI thread when a channel takes the route as an input and by the
// audio thread when a channel is prepared (relaxed: a lone value).

#include "qelBase/Refcounted.h"

#include <atomic>
#include <memory>

class Buffer;

class ChannelDelegate : public virtual qel::refcounted
{
public:
    /// Gains of a channel's main route (left, right).
    struct StereoGains
    {
        float left;
        float right;
    };

    /// GUI thread. Holds a reference to `source`; one target and one current
    /// gain per source channel, all 1.0; ramp factor 0 (gains do not move
    /// before the receiving channel is prepared).
    explicit ChannelDelegate(Buffer* source);
    ~ChannelDelegate() override;

    /// The pan law of the mixer-channel controller: the main route's gains
    /// for a linear volume and a pan position 0 (left) .. 1 (right). Centre
    /// gives both sides the volume (to 1e-5); a hard pan gives one side the
    /// volume times 1.4142137 (the float one step above sqrt 2), the other 0.
    /// A muted channel's gains are 0 and 0.
    static StereoGains panLaw(float volume, float pan);

    Buffer* source() const { return m_source.get(); }
    int numGains() const { return m_numGains; }

    /// Any thread: the target gain of source channel `index`; out-of-range
    /// indexes are ignored (set) or read 0 (gain).
    void setGain(int index, float gain);
    float gain(int index) const;

    float rampFactor() const { return m_rampFactor.load(std::memory_order_relaxed); }
    void setRampFactor(float factor) { m_rampFactor.store(factor, std::memory_order_relaxed); }

    // -- Audio thread -----------------------------------------------------------

    /// Adds source channel i times its gain into dst[i] for i below
    /// `channelCount` (and below the source's channels), ramping a gain that
    /// has not reached its target; a settled gain of 0 or less adds nothing.
    void mixInto(int channelCount, float* const* dst, int frames);
    /// Current gains := target gains: used while nothing audible reaches the
    /// route's channel, so that sound starts at the right level.
    void snapGains();
    /// The gain applied at the end of the last block (audio thread, or any
    /// thread while no audio runs).
    float currentGain(int index) const;

private:
    qel::refptr<Buffer> m_source;
    int m_numGains;
    std::unique_ptr<std::atomic<float>[]> m_targetGains;
    std::unique_ptr<float[]> m_currentGains;
    std::atomic<float> m_rampFactor{0.0f};
};
